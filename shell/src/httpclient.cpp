/*
 * Runs HTTP GET transfers over one curl multi handle, following redirects by its own rule instead
 * of curl's. Loop::start builds a Transfer::State and adds its easy handle to the multi handle;
 * run_once then drives the network, during which curl calls on_header and on_write with that
 * State. on_header decides at the end of each response head whether this is the final answer or a
 * hop to follow, and leaves the decision in the State. When curl reports a hop done, finish reads
 * it and either sets up the next hop on the same easy handle or calls on_end.
 */
#include "httpclient.h"

#include "core/strutil.h"

#include <curl/curl.h>

#include <cstdlib>
#include <map>
#include <mutex>

namespace quorvel::shell::httpclient {

namespace {

using Clock = std::chrono::steady_clock;

// Loops may be created on several threads, so the process-wide curl setup goes through call_once
// and later callers wait for it to complete.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct HostPort {
  std::string host;
  std::string port;
};

// CURLU_DEFAULT_PORT fills in the scheme's port when the address names none, so an https address
// without a port and one with :443 compare equal. The host is lowercased for the same reason.
std::optional<HostPort> host_port(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<HostPort> out;
  char* host = nullptr;
  char* port = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK)
    out = HostPort{core::to_lower_ascii(host), port};
  // These run on the failure paths too: a part that was never fetched is still null, which
  // curl_free accepts.
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(u);
  return out;
}

// A Location header's target, resolved against the address it answered.
std::optional<std::string> resolve(const std::string& base, const std::string& location) {
  if (location.empty()) return std::nullopt;
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<std::string> out;
  char* full = nullptr;
  // Setting a relative address on a handle that already holds one resolves it: base path /x/y with
  // location "z" gives /x/z. An absolute location replaces the base.
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK)
    out = full;
  curl_free(full);
  curl_url_cleanup(u);
  return out;
}

}  // namespace

std::optional<uint64_t> parse_content_length(std::string_view value) {
  // Checked before trimming, so a control character or a non-ASCII byte at either end refuses the
  // value. on_header therefore strips the line ending first.
  for (char c : value) {
    unsigned char u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u < 0x7f))) return std::nullopt;
  }
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return core::parse_u64_decimal(value);
}

// Everything one request needs across its hops. curl keeps raw pointers to this object and to
// errbuf, so it lives on the heap and must not move while the easy handle exists.
struct Transfer::State {
  Loop::Impl* loop = nullptr;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  Request request;
  Receiver* receiver = nullptr;
  // Set once in Loop::start and not per hop, so that total_timeout covers the whole chain.
  Clock::time_point started;
  // The address of the current hop; request.url stays the one first asked for.
  std::string url;
  int hops = 0;
  bool in_multi = false;
  bool ended = false;
  // The response now arriving.
  std::optional<uint64_t> content_length;
  // The raw header value, resolved against url only when the head is complete.
  std::optional<std::string> location;
  bool final_head = false;
  // Not empty means the current response is a redirect being followed: its body is dropped and
  // finish starts the next hop.
  std::string redirect_to;
  bool stopped = false;
  // An error found by this code. It takes precedence over the curl result, which would only show
  // an aborted callback.
  std::optional<Error> failure;
  char errbuf[CURL_ERROR_SIZE] = {0};

  ~State();
  bool setup_hop();
  void finish(CURLcode code);
};

struct Loop::Impl {
  CURLM* multi = nullptr;
  // Finds the State behind a finished easy handle. An entry exists exactly while that State's
  // in_multi is true.
  std::map<CURL*, Transfer::State*> live;
};

namespace {

// curl calls this for each header line, the status line and the closing blank line included.
// Returning anything but n aborts the transfer with CURLE_WRITE_ERROR.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* s = static_cast<Transfer::State*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  // A status line opens a new response, for example the real one after a 100, so values from the
  // previous head must not carry over.
  if (line.rfind("HTTP/", 0) == 0) {
    s->content_length.reset();
    s->location.reset();
    return n;
  }
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(s->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200) return n;  // an interim answer; the real head follows
    std::optional<std::string> target;
    // A redirect without a Location, or with one that cannot be resolved, leaves target empty and
    // is delivered as the final response.
    if (status >= 300 && status < 400 && s->location) target = resolve(s->url, *s->location);
    if (target) {
      const std::string& location = *target;
      bool follow = false;
      if (s->request.redirects == Redirects::Follow) {
        follow = true;
      } else if (s->request.redirects == Redirects::SameHostAndPort) {
        auto base = host_port(s->request.redirect_base);
        auto to = host_port(location);
        follow = base && to && base->host == to->host && base->port == to->port;
      }
      if (follow) {
        // hops counts redirects already followed: with max_redirects 10, the tenth is followed at
        // hops 9 and the eleventh fails at hops 10.
        if (s->request.redirects == Redirects::Follow && s->hops >= s->request.max_redirects) {
          s->failure = Error{Error::Class::Other, "too many redirects (" + std::to_string(s->request.max_redirects) +
                                                      ") for url (" + s->request.url + ")"};
          return 0;
        }
        s->redirect_to = location;
        return n;
      }
    }
    s->final_head = true;
    if (!s->receiver->on_head(Head{status, s->content_length, s->url})) {
      s->stopped = true;
      return 0;
    }
    return n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos &&
      core::to_lower_ascii(line.substr(0, colon)) == "content-length") {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.remove_suffix(1);
    // A value that does not parse leaves the length empty, which the receiver sees as unknown.
    s->content_length = parse_content_length(value);
  } else if (colon != std::string_view::npos && core::to_lower_ascii(line.substr(0, colon)) == "location") {
    s->location = core::trim(line.substr(colon + 1));
  }
  return n;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* s = static_cast<Transfer::State*>(user);
  const size_t n = size * count;
  if (!s->redirect_to.empty()) return n;  // the body of a redirect that is followed
  if (s->stopped || !s->final_head) return 0;
  if (!s->receiver->on_body(std::string_view(data, n))) {
    s->stopped = true;
    return 0;
  }
  return n;
}

}  // namespace

Transfer::State::~State() {
  if (easy) {
    // The handle must leave the multi handle before its cleanup, and the header list is freed last
    // because the easy handle refers to it. on_end is not called here, so a dropped transfer ends
    // silently.
    if (in_multi) {
      curl_multi_remove_handle(loop->multi, easy);
      loop->live.erase(easy);
    }
    curl_easy_cleanup(easy);
  }
  if (headers) curl_slist_free_all(headers);
}

// Prepares the easy handle for url and adds it to the multi handle, for the first request and for
// each followed redirect. On false, failure is set and the handle is not in the multi handle.
bool Transfer::State::setup_hop() {
  content_length.reset();
  location.reset();
  final_head = false;
  redirect_to.clear();
  errbuf[0] = 0;
  long total_ms = 0;
  if (request.total_timeout) {
    auto left = *request.total_timeout -
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    // A spent budget must end here, since curl reads a time-out of 0 as no limit. With a total of
    // 30000 ms and 12000 ms used, the next hop gets 18000 ms.
    if (left.count() <= 0) {
      failure = Error{Error::Class::Timeout, "operation timed out for url (" + url + ")"};
      return false;
    }
    total_ms = static_cast<long>(left.count());
  }
  CURL* h = easy;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  const char* protocols = request.https_only ? "https" : "http,https";
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // The CA file and folder the environment names, each replacing its own
  // half of the system store; verification itself is never turned off.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) curl_easy_setopt(h, CURLOPT_CAINFO, file);
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) curl_easy_setopt(h, CURLOPT_CAPATH, dir);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, total_ms);
  // curl must hand over each redirect answer as it is, because on_header applies the request's
  // redirect rule.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Without this the proxy's answer to CONNECT would reach on_header, and its 200 would pass for
  // the final head.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 128L * 1024L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  if (!request.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, request.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  if (curl_multi_add_handle(loop->multi, h) != CURLM_OK) {
    failure = Error{Error::Class::Other, "cannot start the request for url (" + url + ")"};
    return false;
  }
  in_multi = true;
  loop->live[h] = this;
  return true;
}

void Transfer::State::finish(CURLcode code) {
  // Done first, because a handle still in the multi handle cannot be added again by setup_hop.
  curl_multi_remove_handle(loop->multi, easy);
  loop->live.erase(easy);
  in_multi = false;
  if (!failure && !stopped && !redirect_to.empty() && (code == CURLE_OK || code == CURLE_WRITE_ERROR)) {
    ++hops;
    url = redirect_to;
    if (setup_hop()) return;
  }
  ended = true;
  // Precedence matters: a stop or a redirect failure also makes curl report a write error, which
  // would hide the real cause.
  std::optional<Error> error = failure;
  if (!error && stopped) error = Error{Error::Class::Other, "the transfer was stopped by its receiver"};
  if (!error && code != CURLE_OK) {
    std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(code);
    Error::Class cls = code == CURLE_OPERATION_TIMEDOUT     ? Error::Class::Timeout
                       : code == CURLE_BAD_CONTENT_ENCODING ? Error::Class::Decode
                                                            : Error::Class::Other;
    error = Error{cls, "error sending request for url (" + url + "): " + detail};
  }
  receiver->on_end(error);
}

Transfer::Transfer(std::unique_ptr<State> state) : state_(std::move(state)) {}
Transfer::~Transfer() = default;
bool Transfer::ended() const { return state_->ended; }

Loop::Loop() : impl_(std::make_unique<Impl>()) {
  global_init();
  impl_->multi = curl_multi_init();
}

Loop::~Loop() {
  // Transfers still alive are the callers'; they must be gone first.
  if (impl_->multi) curl_multi_cleanup(impl_->multi);
}

std::unique_ptr<Transfer> Loop::start(const Request& request, Receiver& receiver) {
  auto s = std::make_unique<Transfer::State>();
  s->loop = impl_.get();
  s->easy = curl_easy_init();
  s->request = request;
  s->receiver = &receiver;
  s->started = Clock::now();
  s->url = request.url;
  for (const std::string& h : request.headers) s->headers = curl_slist_append(s->headers, h.c_str());
  Transfer::State* raw = s.get();
  // The Transfer owns the State before anything can fail, so the early endings below are cleaned
  // up in the same way; raw stays valid through it.
  std::unique_ptr<Transfer> t(new Transfer(std::move(s)));
  if (!raw->easy) raw->failure = Error{Error::Class::Other, "cannot create an HTTP client handle"};
  if (raw->failure || !raw->setup_hop()) {
    // A request that cannot start ends at once.
    raw->ended = true;
    std::optional<Error> error = raw->failure;
    raw->receiver->on_end(error);
  }
  return t;
}

void Loop::run_once(std::chrono::milliseconds wait) {
  // Handles the finished hops and answers whether a whole transfer ended. One that went on to a
  // redirect does not count.
  auto drain = [this] {
    bool any = false;
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(impl_->multi, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      auto it = impl_->live.find(m->easy_handle);
      if (it == impl_->live.end()) continue;
      Transfer::State* s = it->second;
      // The result is passed by value and m is not touched afterwards, since removing the handle
      // in finish invalidates the message.
      s->finish(m->data.result);
      any = any || s->ended;
    }
    return any;
  };
  int running = 0;
  curl_multi_perform(impl_->multi, &running);
  // An ended transfer returns to the caller at once instead of waiting on the others.
  if (drain()) return;
  if (wait.count() > 0) {
    curl_multi_poll(impl_->multi, nullptr, 0, static_cast<int>(std::min<long long>(wait.count(), 1 << 30)), nullptr);
    curl_multi_perform(impl_->multi, &running);
    drain();
  }
}

}  // namespace quorvel::shell::httpclient
