#include "quorvel/http/app.h"

#include "core/error.h"
#include "core/strutil.h"
#include "core/threadcache.h"
#include "quorvel/base/logsafe.h"

#include <httplib.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

// The library keeps its per-connection handler private. The server below
// overrides it to register each connection, then runs the library's own
// handler through the symbol the shared library exports (Itanium C++ ABI:
// the object is the first argument).
extern bool httplib_server_process_and_close_socket(httplib::Server* server, socket_t sock) __asm__(
    "_ZN7httplib6Server24process_and_close_socketEi");

namespace quorvel::http {

namespace {

// The connections of one server. Every connection gets its own thread: an
// events stream holds its thread for its whole life and a render may wait
// long, so a fixed pool could be starved by a few open windows. What keeps
// that safe: each request must arrive whole within a deadline (a client
// that trickles its headers is cut off), connections other than event
// streams are capped (past the cap a request is answered 503 at once), and
// the owner can wait for the threads before the process tears down.
struct Connections {
  struct Conn {
    int fd = -1;             // a duplicate of the socket, so a cut never hits a reused number
    double armed_at = 0;     // when the wait for the next request began
    bool in_handler = false; // a request arrived and is being answered
    bool long_lived = false; // an event stream: no deadline, not counted
    bool counted = false;    // counts against the cap
    bool over_cap = false;
    bool cut = false;
  };

  std::mutex m;
  std::condition_variable cv;
  int threads = 0;
  int counted = 0;
  uint64_t next_id = 1;
  std::map<uint64_t, Conn> conns;
  std::thread watchdog;
  bool stopping = false;
  double deadline_s = REQUEST_ARRIVAL_DEADLINE_S;
  int cap = MAX_CONNECTIONS;

  ~Connections() {
    {
      std::lock_guard<std::mutex> g(m);
      stopping = true;
    }
    cv.notify_all();
    if (watchdog.joinable()) watchdog.join();
    for (auto& [id, c] : conns)
      if (c.fd >= 0) ::close(c.fd);
  }

  static double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }

  uint64_t open(int sock) {
    std::lock_guard<std::mutex> g(m);
    Conn c;
    c.fd = ::dup(sock);
    c.armed_at = now();
    c.over_cap = counted >= cap;
    c.counted = !c.over_cap;
    if (c.counted) ++counted;
    uint64_t id = next_id++;
    conns.emplace(id, c);
    if (!watchdog.joinable()) watchdog = std::thread([this] { watch(); });
    return id;
  }

  void close(uint64_t id) {
    std::lock_guard<std::mutex> g(m);
    auto it = conns.find(id);
    if (it == conns.end()) return;
    if (it->second.counted) --counted;
    if (it->second.fd >= 0) ::close(it->second.fd);
    conns.erase(it);
  }

  // A request has arrived on the connection: whether it came past the cap.
  bool enter(uint64_t id) {
    std::lock_guard<std::mutex> g(m);
    auto it = conns.find(id);
    if (it == conns.end()) return false;
    it->second.in_handler = true;
    return it->second.over_cap;
  }

  // The answer is handed over; the next request's wait begins.
  void leave(uint64_t id) {
    std::lock_guard<std::mutex> g(m);
    auto it = conns.find(id);
    if (it == conns.end()) return;
    it->second.in_handler = false;
    it->second.armed_at = now();
  }

  void make_long_lived(uint64_t id) {
    std::lock_guard<std::mutex> g(m);
    auto it = conns.find(id);
    if (it == conns.end() || it->second.long_lived) return;
    it->second.long_lived = true;
    if (it->second.counted) {
      it->second.counted = false;
      --counted;
    }
  }

  void watch() {
    std::unique_lock<std::mutex> lk(m);
    while (!stopping) {
      cv.wait_for(lk, std::chrono::milliseconds(200));
      const double t = now();
      for (auto& [id, c] : conns) {
        if (c.in_handler || c.long_lived || c.cut || c.fd < 0 || t - c.armed_at < deadline_s) continue;
        // The blocked read fails at once and the connection's thread ends.
        ::shutdown(c.fd, SHUT_RDWR);
        c.cut = true;
      }
    }
  }

  bool wait_threads(double seconds) {
    std::unique_lock<std::mutex> lk(m);
    return cv.wait_for(lk, std::chrono::duration<double>(seconds), [this] { return threads == 0; });
  }
};

thread_local uint64_t t_connection = 0;

// Every connection is served on a thread of its own, for as long as it
// lasts (an events stream lasts for hours); the thread is a kept one, so
// that a client that opens a connection per request does not pay for
// starting and ending a thread each time. Connection threads carry the
// name of the thread that listens, as threads it started would.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  explicit ThreadPerConnection(std::shared_ptr<Connections> c) : c_(std::move(c)) {
    char name[16] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof name) == 0) name_ = name;
  }
  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard<std::mutex> g(c_->m);
      ++c_->threads;
    }
    auto serve = [c = c_, fn = std::move(fn)] {
      fn();
      {
        std::lock_guard<std::mutex> g(c->m);
        --c->threads;
      }
      c->cv.notify_all();
    };
    try {
      core::run_on_kept_thread(std::move(serve), name_);
    } catch (...) {
      std::lock_guard<std::mutex> g(c_->m);
      --c_->threads;
      throw;
    }
  }
  void shutdown() override {
    // Idle keep-alive connections end within moments of the listener's
    // close; requests still being answered are the owner's to wait for
    // (App::drain), after the work they wait on has been stopped.
    c_->wait_threads(1.0);
  }

 private:
  std::shared_ptr<Connections> c_;
  std::string name_;
};

// The library's server with every connection registered for the deadline
// and the cap while its thread serves it.
class TrackedServer : public httplib::Server {
 public:
  explicit TrackedServer(std::shared_ptr<Connections> c) : c_(std::move(c)) {}
  bool process_and_close_socket(socket_t sock) override {
    t_connection = c_->open(sock);
    bool ok = httplib_server_process_and_close_socket(this, sock);
    c_->close(t_connection);
    t_connection = 0;
    return ok;
  }

 private:
  std::shared_ptr<Connections> c_;
};

bool iequals(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::vector<std::string> split_rule(const std::string& rule) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < rule.size()) {
    size_t lt = rule.find('<', i);
    if (lt == std::string::npos) {
      parts.push_back(rule.substr(i));
      break;
    }
    if (lt > i) parts.push_back(rule.substr(i, lt - i));
    size_t gt = rule.find('>', lt);
    parts.push_back(rule.substr(lt, gt - lt + 1));
    i = gt + 1;
  }
  return parts;
}

const char* reason_of(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 422: return "Unprocessable Entity";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

thread_local const Request* t_current = nullptr;

struct CurrentRequest {
  const Request* previous;
  explicit CurrentRequest(const Request* r) : previous(t_current) { t_current = r; }
  ~CurrentRequest() { t_current = previous; }
};

}  // namespace

const Request* current_request() { return t_current; }

struct App::Impl {
  std::shared_ptr<Connections> connections = std::make_shared<Connections>();
  TrackedServer server{connections};
  int listen_fd = -1;
  std::atomic<bool> bound{false};
  std::atomic<bool> stop_requested{false};
  std::atomic<bool> serving{false};
};

std::string Request::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return {};
}

bool Request::has_header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return true;
  return false;
}

std::string Request::param(const std::string& name) const {
  auto it = query.find(name);
  return it == query.end() ? std::string() : it->second;
}

bool Request::has_param(const std::string& name) const { return query.count(name) > 0; }

bool Request::body_blank() const {
  return files.empty() && body.find_first_not_of(" \t\r\n") == std::string::npos;
}

std::optional<Json> Request::json() const {
  // No body at all is an empty object: a route whose body is optional
  // reads its defaults, one that needs members refuses their absence.
  if (body_blank()) return Json::object();
  try {
    return core::parse_json(body);
  } catch (const core::JsonTooDeep&) {
    throw Error("json_too_deep",
                "请求体的 JSON 嵌套过深（最多 " + std::to_string(core::JSON_MAX_DEPTH) + " 层）", 400,
                Json{{"max_depth", core::JSON_MAX_DEPTH}});
  } catch (const core::JsonTextInvalid&) {
    // JSON whose strings are no text (lone surrogates, bytes that are not
    // UTF-8) is refused as such, never read as "no body".
    throw Error(BAD_TEXT_CODE, BAD_TEXT_MESSAGE, 400);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void mark_untrusted_svg(Response& res) {
  res.set_header("Content-Security-Policy", UNTRUSTED_SVG_CSP);
  res.set_header("X-Content-Type-Options", "nosniff");
}

void no_store(Response& res) { res.set_header("Cache-Control", "no-store"); }

void Response::set_json(const Json& value, int status_code) {
  // Strict: a non-finite number refuses the whole body (the caller's error
  // handling turns that into internal_error).
  body = core::dump_json(value);
  content_type = "application/json";
  status = status_code;
}

void Response::set_header(const std::string& name, const std::string& value) {
  for (auto it = headers.begin(); it != headers.end();) {
    if (iequals(it->first, name)) it = headers.erase(it);
    else ++it;
  }
  headers.emplace(name, value);
}

bool is_api_path(const std::string& path) { return path == "/api" || core::starts_with(path, "/api/"); }

void unmatched_api_answer(Response& res, bool method_mismatch) {
  if (method_mismatch)
    res.set_json(Json{{"error", "这个地址不接受这种请求方法"}, {"code", UNMATCHED_METHOD_CODE}}, 405);
  else
    res.set_json(Json{{"error", "没有这个接口"}, {"code", UNMATCHED_ROUTE_CODE}}, 404);
}

void plain_status_page(Response& res, int status) {
  res.status = status;
  res.content_type = "text/html; charset=utf-8";
  std::string reason = reason_of(status);
  res.body = "<!doctype html>\n<html lang=en>\n<title>" + std::to_string(status) + " " + reason + "</title>\n<h1>" +
             reason + "</h1>\n";
  res.plain_page = true;
  res.stream = nullptr;
}

namespace {

// What reading a request's body came to.
struct BodyRead {
  bool complete = true;     // the stream was read to the body's end
  bool beyond_cap = false;  // it ran past the server's cap and was cut off
};

// Reads a body in the pieces the stream gives (a chunked body arrives in
// pieces of any size), keeping at most `limit` plus one byte; the rest is
// read and dropped so the answer reaches a client that sends its whole
// body first, up to the server's `cap`, past which the connection ends.
BodyRead read_body(const httplib::Request& hreq, const httplib::ContentReader& reader, size_t limit, size_t cap,
                   Request& req) {
  BodyRead out;
  size_t total = 0;
  const size_t keep = limit + 1;
  auto count = [&](size_t n) {
    total += n;
    if (total > limit) req.body_over_limit = true;
    if (total > cap) {
      out.beyond_cap = true;
      return false;
    }
    return true;
  };
  auto room = [&](size_t held) { return held >= keep ? 0 : keep - held; };
  if (hreq.is_multipart_form_data()) {
    std::multimap<std::string, FormFile>::iterator cur = req.files.end();
    size_t held = 0;
    constexpr int MAX_PARTS = 1024;
    int parts = 0;
    out.complete = reader(
        [&](const httplib::MultipartFormData& f) {
          if (++parts > MAX_PARTS) return false;
          cur = req.files.emplace(f.name, FormFile{f.filename, f.content_type, ""});
          return true;
        },
        [&](const char* data, size_t n) {
          const size_t take = std::min(n, room(held));
          if (take && cur != req.files.end()) cur->second.content.append(data, take);
          held += take;
          return count(n);
        });
  } else if (!hreq.has_header("Content-Length") && !hreq.has_header("Transfer-Encoding")) {
    // A request that declares neither a length nor a chunked body has no
    // body (RFC 9112 6.3): nothing is read, rather than refusing it.
    return out;
  } else {
    // A declared length is taken in one allocation (never past what is kept).
    if (hreq.has_header("Content-Length")) {
      const std::string declared = hreq.get_header_value("Content-Length");
      size_t n = 0;
      const auto r = std::from_chars(declared.data(), declared.data() + declared.size(), n);
      if (r.ec == std::errc() && r.ptr == declared.data() + declared.size()) req.body.reserve(std::min(n, keep));
    }
    out.complete = reader([&](const char* data, size_t n) {
      req.body.append(data, std::min(n, room(req.body.size())));
      return count(n);
    });
    const std::string type = hreq.get_header_value("Content-Type");
    if (out.complete && !req.body_over_limit && core::starts_with(type, "application/x-www-form-urlencoded")) {
      httplib::Params params;
      httplib::detail::parse_query_text(req.body, params);
      for (const auto& [k, v] : params) req.query.emplace(k, v);
    }
  }
  return out;
}

}  // namespace

App::App() : impl_(std::make_unique<Impl>()) {
  auto& s = impl_->server;
  s.new_task_queue = [c = impl_->connections] { return new ThreadPerConnection(c); };
  // Address reuse only: a port left in TIME_WAIT counts as free while a port
  // that another socket listens on still refuses the bind. Port sharing
  // (SO_REUSEPORT) would let two engines serve one port.
  s.set_socket_options([impl = impl_.get()](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    impl->listen_fd = sock;
  });
  s.set_keep_alive_timeout(5);
  // Headers and body go out in separate writes; without this, Nagle and the
  // peer's delayed acknowledgement add 40 ms to every small answer.
  s.set_tcp_nodelay(true);
  auto bridge = [this](const httplib::Request& hreq, httplib::Response& hres, const httplib::ContentReader* reader) {
    Request req;
    req.method = hreq.method;
    req.path = hreq.path;
    req.target = hreq.target;
    for (const auto& [k, v] : hreq.params) req.query.emplace(k, v);
    for (const auto& [k, v] : hreq.headers) req.headers.emplace(k, v);
    Response res;
    if (!reader) req.body = hreq.body;
    if (reader) {
      // A request that may carry a body: read it here, within its route's
      // limit; one that could not be read whole ends the connection.
      const BodyRead read = read_body(hreq, *reader, body_limit_of(hreq.method, hreq.path), max_body_, req);
      if (!read.complete) {
        plain_status_page(res, hres.status == 413 || read.beyond_cap ? 413 : 400);
        hres.status = res.status;
        hres.set_header("Connection", "close");
        hres.set_content(res.body, res.content_type);
        return;
      }
    }
    const uint64_t conn = t_connection;
    const bool over_cap = conn && impl_->connections->enter(conn);
    if (over_cap && req.path != EVENTS_PATH) {
      res.set_json(Json{{"error", "同时打开的连接太多，请稍后重试"}, {"code", "server_busy"}}, 503);
      res.set_header("Retry-After", "1");
      res.set_header("Connection", "close");
    } else {
      handle(req, res);
    }
    if (conn) {
      if (res.stream) impl_->connections->make_long_lived(conn);
      else impl_->connections->leave(conn);
    }
    hres.status = res.status;
    for (const auto& [k, v] : res.headers) hres.set_header(k, v);
    if (res.stream) {
      auto stream = res.stream;
      hres.set_chunked_content_provider(res.content_type, [stream](size_t, httplib::DataSink& sink) {
        stream([&sink](const std::string& chunk) {
          if (sink.is_writable && !sink.is_writable()) return false;
          return sink.write(chunk.data(), chunk.size());
        });
        sink.done();
        return true;
      });
    } else {
      // The body is handed over rather than copied (a large panel listing
      // is megabytes): the content type is set as set_content sets it.
      hres.set_content("", 0, res.content_type);
      hres.body = std::move(res.body);
    }
  };
  // Bodies are read by the bridge itself (never by the library, which
  // would keep any body up to its cap whole).
  auto plain = [bridge](const httplib::Request& hreq, httplib::Response& hres) { bridge(hreq, hres, nullptr); };
  auto with_body = [bridge](const httplib::Request& hreq, httplib::Response& hres,
                            const httplib::ContentReader& reader) { bridge(hreq, hres, &reader); };
  s.Get(".*", plain);
  s.Post(".*", with_body);
  s.Put(".*", with_body);
  s.Patch(".*", with_body);
  s.Delete(".*", with_body);
  s.Options(".*", plain);
  s.set_payload_max_length(max_body_);
}

App::~App() {
  stop();
}

std::optional<std::string> matched_rule(const std::string& rule) {
  if (rule.empty() || rule == UNMATCHED_RULE) return std::nullopt;
  return rule;
}

void App::route(const std::string& method, const std::string& rule, Handler h, size_t body_limit) {
  logsafe::note_route_rule(rule);
  routes_.push_back(Route{method, rule, split_rule(rule), std::move(h), body_limit});
}

size_t App::body_limit_of(const std::string& method, const std::string& path) const {
  std::map<std::string, std::string> args;
  bool mismatch;
  const Route* r = match(method, path, args, mismatch);
  return r && r->body_limit ? std::min(r->body_limit, max_body_) : max_body_;
}

const App::Route* App::match(const std::string& method, const std::string& path,
                             std::map<std::string, std::string>& args, bool& method_mismatch) const {
  method_mismatch = false;
  for (const auto& r : routes_) {
    std::map<std::string, std::string> found;
    size_t pos = 0;
    bool ok = true;
    for (size_t i = 0; i < r.parts.size() && ok; ++i) {
      const std::string& part = r.parts[i];
      if (part.empty() || part[0] != '<') {
        if (path.compare(pos, part.size(), part) != 0) ok = false;
        else pos += part.size();
        continue;
      }
      bool any_path = core::starts_with(part, "<path:");
      std::string name = part.substr(any_path ? 6 : 1, part.size() - (any_path ? 7 : 2));
      // A parameter runs to the next literal part (or the end); a plain one
      // never crosses a "/".
      size_t end;
      if (i + 1 < r.parts.size()) {
        end = any_path ? path.rfind(r.parts[i + 1]) : path.find(r.parts[i + 1], pos);
        if (end == std::string::npos || end < pos) {
          ok = false;
          break;
        }
      } else {
        end = path.size();
      }
      std::string value = path.substr(pos, end - pos);
      if (value.empty() || (!any_path && value.find('/') != std::string::npos)) ok = false;
      found[name] = value;
      pos = end;
    }
    if (!ok || pos != path.size()) continue;
    if (r.method != method && !(method == "HEAD" && r.method == "GET")) {
      method_mismatch = true;
      continue;
    }
    args = std::move(found);
    return &r;
  }
  return nullptr;
}

std::optional<std::string> App::route_rule_of(const std::string& method, const std::string& path) const {
  std::map<std::string, std::string> args;
  bool mismatch;
  const Route* r = match(method, path, args, mismatch);
  if (!r) return std::nullopt;
  return r->rule;
}

void App::handle(Request& req, Response& res) const {
  CurrentRequest scope(&req);
  bool mismatch = false;
  std::map<std::string, std::string> args;
  const Route* r = match(req.method, req.path, args, mismatch);
  req.rule = r ? r->rule : UNMATCHED_RULE;
  req.args = args;
  auto run_errors = [&](std::exception_ptr ep) {
    res = Response();
    for (const auto& h : errors_) {
      try {
        if (h(req, ep, res)) return;
      } catch (...) {
      }
    }
    res.set_json(Json{{"error", "internal error"}, {"code", "internal_error"}}, 500);
  };
  try {
    bool answered = false;
    for (const auto& h : before_) {
      if (h(req, res)) {
        answered = true;
        break;
      }
    }
    if (!answered) {
      if (r) r->handler(req, res);
      else if (is_api_path(req.path)) unmatched_api_answer(res, mismatch);
      else plain_status_page(res, mismatch ? 405 : 404);
    }
  } catch (const HttpAbort& a) {
    res = Response();
    if (a.status == 400 && req.body_blank() && req.method != "GET" && req.method != "HEAD")
      // Refused for want of a body: said as a record, not the plain page.
      res.set_json(Json{{"error", "这个请求需要 JSON 请求体"}, {"code", BODY_REQUIRED_CODE}}, 400);
    else
      plain_status_page(res, a.status);
  } catch (...) {
    run_errors(std::current_exception());
  }
  for (const auto& h : after_) {
    try {
      h(req, res);
    } catch (...) {
    }
  }
}

int App::bind(const std::string& host, int port) {
  auto& s = impl_->server;
  s.set_payload_max_length(max_body_);
  errno = 0;
  if (port == 0) {
    int p = s.bind_to_any_port(host);
    if (p <= 0) throw std::system_error(errno ? errno : EADDRINUSE, std::generic_category(), "bind");
    port_ = p;
  } else {
    if (!s.bind_to_port(host, port)) throw std::system_error(errno ? errno : EADDRINUSE, std::generic_category(), "bind");
    port_ = port;
  }
  // The library listens with a backlog of 5; a burst of connects past it
  // waits a second for the SYN to be sent again. The largest value asks
  // for the system's maximum (the kernel caps it at its own limit).
  if (impl_->listen_fd >= 0) ::listen(impl_->listen_fd, std::numeric_limits<int>::max());
  impl_->bound = true;
  return port_;
}

void App::serve() {
  if (!impl_->bound) throw std::logic_error("serve before bind");
  // A stop that arrives before the serve loop runs must still end it: the
  // flags are written before they are read on both sides.
  impl_->serving = true;
  if (!impl_->stop_requested) impl_->server.listen_after_bind();
  impl_->serving = false;
}

void App::stop() {
  if (!impl_) return;
  impl_->stop_requested = true;
  if (!impl_->bound) return;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (impl_->serving && !impl_->server.is_running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  impl_->server.stop();
}

bool App::running() const { return impl_->server.is_running(); }

bool App::drain(double seconds) { return impl_->connections->wait_threads(seconds); }

int App::connection_threads() const {
  std::lock_guard<std::mutex> g(impl_->connections->m);
  return impl_->connections->threads;
}

void App::set_connection_limits(double arrival_deadline_s, int max_connections) {
  std::lock_guard<std::mutex> g(impl_->connections->m);
  impl_->connections->deadline_s = arrival_deadline_s;
  impl_->connections->cap = max_connections;
}

}  // namespace quorvel::http
