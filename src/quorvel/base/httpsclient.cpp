/*
 * Carries out one HTTP or HTTPS request per call through libcurl and returns the answer or throws.
 * `perform` sets up a fresh handle and a Sink, `run_transfer` drives the handle, and the callbacks
 * fill the Sink meanwhile. `perform` then looks at the Sink's flags before it reports libcurl's
 * result code, because a deliberate abort also comes back as an error. A transfer can be ended
 * early through an Interrupt, whose mutex guards the pointer to the running multi handle, or by
 * `keep_going`, which the callbacks ask.
 */
#include "quorvel/base/httpsclient.h"

#include "core/strutil.h"

#include <curl/curl.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>

namespace quorvel::httpsclient {

// With no transfer registered this only sets the flag, which `run_transfer` finds on its first
// turn. The lock is held across the wakeup so that InterruptScope cannot withdraw the multi
// handle, and `run_transfer` free it, during the call.
void Interrupt::stop() {
  std::lock_guard<std::mutex> g(m_);
  stopped_ = true;
  if (multi_) curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

// Makes a running transfer known to its Interrupt for as long as it runs.
class InterruptScope {
 public:
  InterruptScope(Interrupt& i, CURLM* multi) : i_(i) {
    std::lock_guard<std::mutex> g(i_.m_);
    i_.multi_ = multi;
  }
  ~InterruptScope() {
    std::lock_guard<std::mutex> g(i_.m_);
    i_.multi_ = nullptr;
  }

 private:
  Interrupt& i_;
};

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State of one transfer, kept on `perform`'s stack and given to the callbacks as their user
// pointer. The flags record why a callback ended the transfer: a full body and a refusal by
// `on_body` both reach `perform` as the same write error.
struct Sink {
  std::string body;
  size_t limit = 0;
  bool capped = false;
  CURL* handle = nullptr;
  const Request* request = nullptr;
  bool stopped = false;
  std::vector<std::pair<std::string, std::string>> headers;
  std::exception_ptr reader_error;
};

// The next piece of a streamed request body; an exception of the reader
// aborts the transfer and is kept for perform to rethrow.
size_t on_read(char* buf, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  try {
    return sink->request->body_reader(buf, size * count);
  } catch (...) {
    sink->reader_error = std::current_exception();
    return CURL_READFUNC_ABORT;
  }
}

// Keeps the headers of the last answer: a status line starts a new set
// (an interim 100, a redirect that is followed).
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    sink->headers.clear();
    return n;
  }
  auto colon = line.find(':');
  // The blank line that ends a header block has no colon and is passed over. It still returns n,
  // because any other count makes libcurl abort the transfer.
  if (colon == std::string_view::npos || colon == 0) return n;
  sink->headers.emplace_back(core::to_lower_ascii(line.substr(0, colon)), core::trim(line.substr(colon + 1)));
  return n;
}

size_t on_data(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * count;
  if (sink->request->on_body) {
    // Only a 2xx answer is streamed to `on_body`. The text of a 404, say, falls through to the
    // bounded buffer below, so that `perform` can attach it to the error.
    long status = 0;
    curl_easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && status <= 299) {
      if ((sink->request->keep_going && !sink->request->keep_going()) ||
          !sink->request->on_body(std::string_view(data, n))) {
        sink->stopped = true;
        return 0;
      }
      return n;
    }
  }
  // The body never grows past `limit`, so this cannot wrap. With a limit of 10 and 8 bytes held, a
  // piece of 5 has room for 2: those are kept and the transfer is cut. A body of exactly 10 bytes
  // is not capped.
  size_t room = sink->limit - sink->body.size();
  if (n > room) {
    sink->body.append(data, room);
    sink->capped = true;
    return 0;  // stops the transfer; the kept bytes are the answer
  }
  sink->body.append(data, n);
  return n;
}

// The coarse name callers get for a failure. Codes not listed end as OSError, among them the
// CURLE_OUT_OF_MEMORY that `run_transfer` gives when a multi call fails.
std::string type_name_of(CURLcode code) {
  switch (code) {
    case CURLE_PEER_FAILED_VERIFICATION:
      return "SSLCertVerificationError";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_USE_SSL_FAILED:
      return "SSLError";
    case CURLE_OPERATION_TIMEDOUT:
      return "TimeoutError";
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "NameResolutionError";
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_WEIRD_SERVER_REPLY:
      return "ConnectionError";
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_TOO_MANY_REDIRECTS:
      return "URLError";
    default:
      return "OSError";
  }
}

// The kind of the deepest cause, finer than the type name: what the
// operating system or the TLS library said below libcurl's code.
std::string root_kind_of(CURLcode code, long os_errno, const std::string& message) {
  // Refines a general code by the system's error number: CURLE_COULDNT_CONNECT with ECONNREFUSED
  // gives ConnectionRefusedError, while an errno not listed here leaves the fallback,
  // ConnectionError.
  auto by_errno = [&](const char* fallback) -> std::string {
    switch (os_errno) {
      case ECONNREFUSED: return "ConnectionRefusedError";
      case ECONNRESET: return "ConnectionResetError";
      case ECONNABORTED: return "ConnectionAbortedError";
      case EPIPE: return "BrokenPipeError";
      case ETIMEDOUT: return "TimeoutError";
      default: return fallback;
    }
  };
  const std::string lower = core::to_lower_ascii(message);
  switch (code) {
    case CURLE_PEER_FAILED_VERIFICATION:
      return "SSLCertVerificationError";
    case CURLE_SSL_CONNECT_ERROR:
      if (lower.find("unexpected eof") != std::string::npos) return "SSLEOFError";
      if (lower.find("ssl_error_syscall") != std::string::npos) return by_errno("SSLSyscallError");
      if (lower.find("zero_return") != std::string::npos || lower.find("close notify") != std::string::npos)
        return "SSLZeroReturnError";
      return "SSLError";
    case CURLE_OPERATION_TIMEDOUT:
      return "TimeoutError";
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "NameResolutionError";
    case CURLE_COULDNT_CONNECT:
      return by_errno("ConnectionError");
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return by_errno("ConnectionError");
    case CURLE_GOT_NOTHING:
      return "RemoteDisconnected";
    case CURLE_PARTIAL_FILE:
      return "IncompleteRead";
    case CURLE_WEIRD_SERVER_REPLY:
      return "BadStatusLine";
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
      return "HTTPException";
    default:
      return type_name_of(code);
  }
}

// Runs the prepared transfer; with an Interrupt through a multi handle
// whose wait stop() wakes, so that a stop ends it at once.
CURLcode run_transfer(CURL* h, const Request& request, bool* interrupted) {
  if (!request.interrupt) return curl_easy_perform(h);
  Interrupt& stop = *request.interrupt;
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), curl_multi_cleanup);
  if (!multi) return CURLE_OUT_OF_MEMORY;
  curl_multi_add_handle(multi.get(), h);
  CURLcode rc = CURLE_OK;
  {
    InterruptScope scope(stop, multi.get());
    int running = 1;
    while (true) {
      // Tested before each step, so a stop made before the transfer began ends it before anything
      // is sent. Once `running` is 0 the loop ends without another test, and a later stop does not
      // discard the finished result.
      if (stop.stopped()) {
        *interrupted = true;
        break;
      }
      if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
        rc = CURLE_OUT_OF_MEMORY;
        break;
      }
      if (running == 0) break;
      // Waits for socket activity, a libcurl timer, a wakeup or one second at most. A wakeup sent
      // between the test above and this call is not lost, since libcurl then lets the next poll
      // return at once.
      if (curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr) != CURLM_OK) {
        rc = CURLE_OUT_OF_MEMORY;
        break;
      }
    }
  }
  // The multi calls report only their own failures. The transfer's result arrives as a message,
  // which must be read before the handle is removed.
  if (!*interrupted && rc == CURLE_OK) {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left))
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) rc = msg->data.result;
  }
  curl_multi_remove_handle(multi.get(), h);
  return rc;
}

// libcurl calls this about once a second even when no data moves, so `keep_going` can also end a
// transfer that is waiting for the server. A nonzero return aborts it.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* sink = static_cast<Sink*>(user);
  if (sink->request->keep_going && !sink->request->keep_going()) {
    sink->stopped = true;
    return 1;
  }
  return 0;
}

}  // namespace

std::string Response::header(std::string_view name) const {
  // The comparison is exact and `on_header` stores names in lower case, so ask for "content-type".
  // Of repeated headers the first wins; an absent header and an empty one both give "".
  for (const auto& [k, v] : headers)
    if (k == name) return v;
  return "";
}

Response perform(const Request& request) {
  global_init();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) throw TransportError("OSError", "cannot create an HTTP client handle");
  CURL* h = curl.get();

  Sink sink;
  sink.limit = request.max_body;
  sink.handle = h;
  sink.request = &request;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers)
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  // No "Expect: 100-continue" round trip for small bodies.
  headers = curl_slist_append(headers, "Expect:");
  // libcurl keeps a pointer to this list instead of a copy, so the guard has to live until the
  // transfer is over. The same holds for the resolve list below.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_guard(headers, curl_slist_free_all);

  curl_slist* resolve = nullptr;
  for (const auto& entry : request.resolve) resolve = curl_slist_append(resolve, entry.c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> resolve_guard(resolve, curl_slist_free_all);

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  if (resolve) curl_easy_setopt(h, CURLOPT_RESOLVE, resolve);
  if (request.no_proxy) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  const char* protocols = request.https_only ? "https" : "http,https";
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
  // Redirects get the same limit, so an `https_only` request fails rather than follow one to plain
  // http.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // The request's own authority, else the CA file and folder the
  // environment names (each replaces its own half of the system store, as
  // the curl tool reads them), else the system store. Verification itself
  // is never turned off.
  if (!request.ca_file.empty() || !request.ca_dir.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, request.ca_file.empty() ? nullptr : request.ca_file.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, request.ca_dir.empty() ? nullptr : request.ca_dir.c_str());
  } else {
    if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) curl_easy_setopt(h, CURLOPT_CAINFO, file);
    if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) curl_easy_setopt(h, CURLOPT_CAPATH, dir);
  }
  // A positive `timeout_ms` replaces `timeout_s`. The connect limit falls back to the overall one:
  // 1500 ms with no `connect_timeout_s` allows 1500 ms for both, and with `connect_timeout_s` 1
  // the connection gets one second of it.
  if (request.timeout_ms > 0) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, request.timeout_ms);
    if (request.connect_timeout_s > 0) curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, request.connect_timeout_s);
    else curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, request.timeout_ms);
  } else {
    curl_easy_setopt(h, CURLOPT_TIMEOUT, request.timeout_s);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT,
                     request.connect_timeout_s > 0 ? request.connect_timeout_s : request.timeout_s);
  }
  if (request.read_timeout_s > 0) {
    // Ends the transfer as a timeout when it stays below 1 byte per second for `read_timeout_s`
    // seconds, which catches a stalled server before the overall limit does.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, request.read_timeout_s);
  }
  if (request.on_body) curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 65536L);
  if (request.keep_going) {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &sink);
  }
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &sink);
  if (request.body_reader) {
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // This makes libcurl send a body; a custom method such as PUT only replaces the word in the
    // request line. As no POSTFIELDS is set here, the bytes come from `on_read`.
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(h, CURLOPT_READDATA, &sink);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body_length));
  } else if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl reads the body in place, so `request` must stay unchanged during the call. The
    // explicit size below lets it contain zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }

  bool interrupted = false;
  CURLcode rc = run_transfer(h, request, &interrupted);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // A capped body counts as success and goes on to the status check. The reader's own exception
  // and a stop are dealt with before `rc`, which would otherwise turn them into a TransportError.
  if (rc == CURLE_WRITE_ERROR && sink.capped) rc = CURLE_OK;
  if (sink.reader_error) std::rethrow_exception(sink.reader_error);
  if (sink.stopped || interrupted) throw Stopped();
  if (rc != CURLE_OK) {
    std::string message = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    long os_errno = 0;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
    if (rc == CURLE_PEER_FAILED_VERIFICATION) {
      long verify = 0;
      curl_easy_getinfo(h, CURLINFO_SSL_VERIFYRESULT, &verify);
      TransportError e(type_name_of(rc), message, true, verify);
      e.set_root_kind(root_kind_of(rc, os_errno, message));
      throw e;
    }
    TransportError e(type_name_of(rc), message);
    e.set_root_kind(root_kind_of(rc, os_errno, message));
    throw e;
  }
  // A redirect that is not followed, such as a 302, also counts as an error unless `any_status` is
  // set. The error takes the body with it, up to `max_body` bytes.
  if ((status < 200 || status > 299) && !request.any_status) {
    TransportError e("HTTPError", "HTTP Error " + std::to_string(status), false, 0, status);
    e.set_body(std::move(sink.body));
    throw e;
  }
  char* effective = nullptr;
  curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
  // The effective URL belongs to the handle, which is freed on return, so it is copied into the
  // Response.
  return Response{status, std::move(sink.body), effective ? std::string(effective) : request.url,
                  std::move(sink.headers)};
}

}  // namespace quorvel::httpsclient
