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

// The ring of recent requests: method, route rule, status, milliseconds
// (null when the start time was never taken) and the error code.
struct RequestRecord {
  std::string method, rule;
  int status;
  std::optional<long long> ms;
  std::optional<std::string> code;
};
std::deque<RequestRecord> recent_requests();
// Adds the hooks that take each request's start time, record it into the
// ring and write its access-log line (the target with masked_target).
void install_request_log(App& app);

// The query parameters whose values never reach a log: credentials by
// their name (compared without regard to case).
extern const std::vector<std::string> SECRET_PARAMETERS;
// The request target as the access log writes it: the value of every query
// parameter named in SECRET_PARAMETERS, and of every one whose value (as
// sent or percent-decoded) is one of `secrets`, replaced by "***".
std::string masked_target(const std::string& target, const std::vector<std::string>& secrets);

}  // namespace quorvel::http
