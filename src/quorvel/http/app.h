// The engine's HTTP application: one router of rule patterns
// ("/api/versions/<doc_id>", "/assets/<path:name>"), request hooks, the
// mapping of escaping exceptions to JSON error records, strict JSON bodies,
// and a loopback server that gives every connection its own thread.
#pragma once

#include "core/json.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::http {

using core::Json;

// How long a request may take to arrive whole, from the connection's start
// or the end of the previous answer on it; past it the connection is cut.
inline constexpr double REQUEST_ARRIVAL_DEADLINE_S = 10.0;
// Open connections that are not event streams; a request past the cap is
// answered 503 `server_busy` and its connection closed.
inline constexpr int MAX_CONNECTIONS = 128;
// The events stream, which lives long by design and is never capped.
inline constexpr const char* EVENTS_PATH = "/api/events";

// One file of a multipart/form-data upload.
struct FormFile {
  std::string filename;
  std::string content_type;
  std::string content;
};

// The refusal of a JSON body whose strings hold bytes that are not UTF-8
// or a lone surrogate escape.
inline constexpr const char* BAD_TEXT_CODE = "bad_request";
// The answer (400) of a route that needs a body and was sent none.
inline constexpr const char* BODY_REQUIRED_CODE = "body_required";
inline constexpr const char* BAD_TEXT_MESSAGE = "请求体里有无效的文字（不是 UTF-8，或有落单的代理码）";

struct Request {
  std::string method;
  std::string path;
  std::string target;  // the path with its query, as sent (empty when not from a connection)
  std::multimap<std::string, std::string> query;
  std::multimap<std::string, std::string> headers;  // names as sent
  std::string body;
  std::multimap<std::string, FormFile> files;  // multipart/form-data fields by name
  // The body ran past its route's limit: `body` (or the upload's parts)
  // holds the limit plus one byte and the rest was read past, never kept.
  bool body_over_limit = false;
  std::string rule;                          // the matched route rule, or UNMATCHED_RULE
  std::map<std::string, std::string> args;  // path parameters
  double start_time = 0;                     // set by the timing hook; 0 when not taken

  // Header lookup ignoring case; empty when absent.
  std::string header(const std::string& name) const;
  bool has_header(const std::string& name) const;
  // First query value; empty when absent.
  std::string param(const std::string& name) const;
  bool has_param(const std::string& name) const;
  // Whether the request carries no body (nothing but white space, no
  // uploaded parts).
  bool body_blank() const;
  // The body as JSON; an empty object when there is no body; nothing when
  // it is not JSON. Throws quorvel::Error
  // (400) `json_too_deep`, and BAD_TEXT_CODE for JSON whose strings are no
  // valid text.
  std::optional<Json> json() const;
};

// Writes one chunk of a streamed body; false when the client has gone.
using ChunkSink = std::function<bool(const std::string&)>;

struct Response {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::multimap<std::string, std::string> headers;
  // A streamed body: called once on the connection's thread; it writes
  // through the sink until it returns.
  std::function<void(const ChunkSink&)> stream;
  bool plain_page = false;  // a bare status page of the server, not JSON

  void set_json(const Json& value, int status_code = 200);
  void set_header(const std::string& name, const std::string& value);
};

// Marks an SVG that a user's script may have written as an image only:
// opened as a document it runs no script and reaches nothing of this
// origin, and it is never sniffed as another type.
inline constexpr const char* UNTRUSTED_SVG_CSP = "sandbox; default-src 'none'; img-src data:; style-src 'unsafe-inline'";
void mark_untrusted_svg(Response& res);
// Marks an answer that no cache may keep.
void no_store(Response& res);

using Handler = std::function<void(Request&, Response&)>;

// An HTTP status that ends a request with the server's plain page (the bare
// 403 and 404 refusals of the panel file routes).
struct HttpAbort {
  int status;
};

// A hook that runs before routing; it may answer the request itself by
// setting the response and returning true.
using BeforeHook = std::function<bool(Request&, Response&)>;
using AfterHook = std::function<void(const Request&, const Response&)>;
// Maps an exception that escaped a route to a response; returns false when
// it does not handle that exception.
using ErrorHandler = std::function<bool(const Request&, std::exception_ptr, Response&)>;

// The rule of a request that no route matched.
inline constexpr const char* UNMATCHED_RULE = "<unmatched>";
// A request's rule as the log-safe marks take it: nothing when no route
// matched.
std::optional<std::string> matched_rule(const std::string& rule);

class App {
 public:
  App();
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // `body_limit`: the most of a request body the route keeps (0: the
  // server's own cap). A longer body is read on without being kept, so the
  // route sees the limit plus one byte and `body_over_limit`, whether or
  // not a Content-Length said so.
  void route(const std::string& method, const std::string& rule, Handler h, size_t body_limit = 0);
  void get(const std::string& rule, Handler h) { route("GET", rule, std::move(h)); }
  void post(const std::string& rule, Handler h, size_t body_limit = 0) {
    route("POST", rule, std::move(h), body_limit);
  }
  void before(BeforeHook h) { before_.push_back(std::move(h)); }
  void after(AfterHook h) { after_.push_back(std::move(h)); }
  void on_error(ErrorHandler h) { errors_.push_back(std::move(h)); }

  // The rule that serves a method and path, or nothing.
  std::optional<std::string> route_rule_of(const std::string& method, const std::string& path) const;
  // How much of a body to that method and path is kept: its route's limit,
  // else the server's cap.
  size_t body_limit_of(const std::string& method, const std::string& path) const;
  size_t route_count() const { return routes_.size(); }

  // Runs one request through hooks, routing and error handling.
  void handle(Request& req, Response& res) const;

  // Binds 127.0.0.1:port and listens (SO_REUSEADDR only, never a port
  // shared with another listener); port 0 picks a free port. Throws
  // std::system_error when the bind fails.
  int bind(const std::string& host, int port);
  // Serves until stop(); returns when the server has stopped.
  void serve();
  void stop();
  bool running() const;
  // Waits until every connection's thread has ended, at most `seconds`;
  // whether they all ended. For the end of the process, after the work
  // that requests wait on has been stopped.
  bool drain(double seconds);
  int connection_threads() const;
  // The arrival deadline and the connection cap (tests shorten them).
  void set_connection_limits(double arrival_deadline_s, int max_connections);
  int port() const { return port_; }
  size_t max_body_bytes() const { return max_body_; }
  void set_max_body_bytes(size_t n) { max_body_ = n; }

  struct Impl;

 private:
  struct Route {
    std::string method;
    std::string rule;
    std::vector<std::string> parts;  // "" literal parts kept as text; "<name>" and "<path:name>"
    Handler handler;
    size_t body_limit = 0;
  };
  const Route* match(const std::string& method, const std::string& path, std::map<std::string, std::string>& args,
                     bool& method_mismatch) const;

  std::vector<Route> routes_;
  std::vector<BeforeHook> before_;
  std::vector<AfterHook> after_;
  std::vector<ErrorHandler> errors_;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  size_t max_body_ = 64 * 1024 * 1024;
};

// The request the calling thread is handling, or nothing (set by
// App::handle for the request's life).
const Request* current_request();

// The plain page of a status ("<h1>Not Found</h1>" and the like).
void plain_status_page(Response& res, int status);
// Whether a path belongs to the JSON API (`/api` and below).
bool is_api_path(const std::string& path);
// The answer to an API path that no route serves: the JSON error record,
// 404 `not_found`, or 405 `method_not_allowed` when a route serves the path
// with another method.
inline constexpr const char* UNMATCHED_ROUTE_CODE = "not_found";
inline constexpr const char* UNMATCHED_METHOD_CODE = "method_not_allowed";
void unmatched_api_answer(Response& res, bool method_mismatch);

}  // namespace quorvel::http
