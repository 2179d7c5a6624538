// The engine's HTTP application, assembled once per process: session
// security first, the request hooks, the error handlers, and every route
// group.
#pragma once

#include "core/json.h"

#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quorvel::http {

class App;
class SessionState;

// The application of this process (assembled at first use).
App& app();

// The session state that the guard reads; nothing switches security off.
void set_session_state(std::shared_ptr<SessionState> state);
std::shared_ptr<SessionState> session_state();
void set_desktop_mode(bool on);
bool desktop_mode();

// The folder of the web user interface's files.
std::filesystem::path web_dist();
// The version answer: {build, version, features}.
core::Json version_info();

// The ring of recent requests: method, route rule, status, milliseconds
// (null when the start time was never taken) and the error code.
struct RequestRecord {
  std::string method, rule;
  int status;
  std::optional<long long> ms;
  std::optional<std::string> code;
};
std::deque<RequestRecord> recent_requests();

}  // namespace quorvel::http
