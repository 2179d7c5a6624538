/*
 * Sorts agent error codes into 400 and 409 and fills the gaps of the base Error: AgentError with
 * code x, null params and no message carries an empty object, message x and status 409.
 */
#include "quorvel/ai/agents/agenterror.h"

#include <algorithm>

namespace quorvel::agenterror {

int AgentError::status_for(std::string_view code) {
  return std::find(AGENT_REQUEST_ERRORS.begin(), AGENT_REQUEST_ERRORS.end(), code) != AGENT_REQUEST_ERRORS.end() ? 400
                                                                                                             : 409;
}

AgentError::AgentError(const std::string& code, core::Json params, const std::string& message)
    : Error(code, message.empty() ? code : message, status_for(code),
            params.is_object() ? std::move(params) : core::Json::object()) {}

}  // namespace quorvel::agenterror
