// The refusal of the agent flows (capabilities, sessions, installs,
// sign-ins): a stable `code`, `params` (always an object) and a message
// that defaults to the code. Routes answer it with `error`, `code` and
// `params`: 400 for the codes that mean a malformed request
// (ai_agent_unknown, ai_agent_install_unsupported, ai_agent_login_unsupported),
// 409 for every other code (a conflict with the current state).
#pragma once

#include "core/error.h"
#include "core/json.h"

#include <array>
#include <string>
#include <string_view>

namespace quorvel::agenterror {

inline constexpr std::array<std::string_view, 3> AGENT_REQUEST_ERRORS = {
    "ai_agent_unknown", "ai_agent_install_unsupported", "ai_agent_login_unsupported"};

class AgentError : public Error {
 public:
  AgentError(const std::string& code, core::Json params = core::Json::object(), const std::string& message = "");
  // 400 or 409 by the rule above.
  static int status_for(std::string_view code);
};

}  // namespace quorvel::agenterror
