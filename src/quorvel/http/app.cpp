#include "quorvel/http/app.h"

#include "core/strutil.h"

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace quorvel::http {

namespace {

// Every connection gets its own thread: an events stream holds its thread
// for its whole life and a render may wait long, so a fixed pool could be
// starved by a few open windows.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard<std::mutex> g(m_);
      ++active_;
    }
    std::thread([this, fn = std::move(fn)] {
      fn();
      std::lock_guard<std::mutex> g(m_);
      --active_;
      cv_.notify_all();
    }).detach();
  }
  void shutdown() override {
    // Connections end on their own once the listener is closed (idle
    // keep-alive connections time out within seconds); wait for them so
    // that no thread outlives the server object.
    std::unique_lock<std::mutex> lk(m_);
    cv_.wait_for(lk, std::chrono::seconds(10), [this] { return active_ == 0; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int active_ = 0;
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
  httplib::Server server;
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

std::optional<Json> Request::json() const { return core::try_parse_json(body); }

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

void plain_status_page(Response& res, int status) {
  res.status = status;
  res.content_type = "text/html; charset=utf-8";
  std::string reason = reason_of(status);
  res.body = "<!doctype html>\n<html lang=en>\n<title>" + std::to_string(status) + " " + reason + "</title>\n<h1>" +
             reason + "</h1>\n";
  res.plain_page = true;
  res.stream = nullptr;
}

App::App() : impl_(std::make_unique<Impl>()) {
  auto& s = impl_->server;
  s.new_task_queue = [] { return new ThreadPerConnection(); };
  // Address reuse only: a port left in TIME_WAIT counts as free while a port
  // that another socket listens on still refuses the bind. Port sharing
  // (SO_REUSEPORT) would let two engines serve one port.
  s.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  s.set_keep_alive_timeout(5);
  // Headers and body go out in separate writes; without this, Nagle and the
  // peer's delayed acknowledgement add 40 ms to every small answer.
  s.set_tcp_nodelay(true);
  auto bridge = [this](const httplib::Request& hreq, httplib::Response& hres) {
    Request req;
    req.method = hreq.method;
    req.path = hreq.path;
    for (const auto& [k, v] : hreq.params) req.query.emplace(k, v);
    for (const auto& [k, v] : hreq.headers) req.headers.emplace(k, v);
    req.body = hreq.body;
    for (const auto& [k, f] : hreq.files) req.files.emplace(k, FormFile{f.filename, f.content_type, f.content});
    Response res;
    handle(req, res);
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
      hres.set_content(res.body, res.content_type.c_str());
    }
  };
  s.Get(".*", bridge);
  s.Post(".*", bridge);
  s.Put(".*", bridge);
  s.Patch(".*", bridge);
  s.Delete(".*", bridge);
  s.Options(".*", bridge);
  s.set_payload_max_length(max_body_);
}

App::~App() {
  stop();
}

void App::route(const std::string& method, const std::string& rule, Handler h) {
  routes_.push_back(Route{method, rule, split_rule(rule), std::move(h)});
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
  req.rule = r ? r->rule : "<unmatched>";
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
      if (!r) plain_status_page(res, mismatch ? 405 : 404);
      else r->handler(req, res);
    }
  } catch (const HttpAbort& a) {
    res = Response();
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

}  // namespace quorvel::http
