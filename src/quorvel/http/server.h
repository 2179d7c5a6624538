// The state the HTTP server keeps for the whole process: the session state
// that the guard reads, the desktop flag, and the ring of recent requests
// with the hooks that time, record and log every request.
#pragma once

#include "core/json.h"

#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::http {

class App;
class SessionState;

// The session state that the guard reads; nothing switches security off.
void set_session_state(std::shared_ptr<SessionState> state);
std::shared_ptr<SessionState> session_state();
void set_desktop_mode(bool on);
bool desktop_mode();

// The ring of the engine's last 400 requests (the problem report's
// request records): the time recorded, method, route rule (never the
// concrete path, the query or the body), status, milliseconds (null when
// the start time was never taken) and an error code that passed the code
// rule. Requests of the problem-report send routes are never recorded.
constexpr size_t RING_CAPACITY = 400;
class RequestRing {
 public:
  explicit RequestRing(size_t capacity = RING_CAPACITY) : capacity_(capacity) {}
  // Builds and appends a record; the oldest goes when the ring is full.
  void record(const std::string& method, const std::string& rule, int status, std::optional<long long> ms,
              const core::Json& code = nullptr);
  // A copy of the records, oldest first, each {t, method, rule, status,
  // ms, code}.
  std::vector<core::Json> snapshot() const;
  size_t capacity() const { return capacity_; }

 private:
  size_t capacity_;
  mutable std::mutex lock_;
  std::deque<core::Json> records_;
};
// The process's ring.
RequestRing& request_ring();
// Whether an error code may be recorded: a lowercase letter, then at most
// 63 lowercase letters, digits or underscores.
bool recordable_code(const core::Json& code);
// Adds the hooks that take each request's start time, record it into the
// ring and write its access-log line (the target with masked_target).
void install_request_log(App& app);

// The query parameters whose values never reach a log: credentials by
// their name (compared without regard to case).
extern const std::vector<std::string> SECRET_PARAMETERS;
// The request target as the access log writes it: the value of every query
// parameter named in SECRET_PARAMETERS, and of every one whose value (as
// sent or percent-decoded) holds one of `secrets`, replaced by "***"; in the
// path, every segment that (percent-decoded) holds one of `secrets` or a
// `name=value` pair of such a name (an address whose "#" was sent encoded)
// becomes "***".
std::string masked_target(const std::string& target, const std::vector<std::string>& secrets);

}  // namespace quorvel::http
