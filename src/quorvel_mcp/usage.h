// The properties of the anonymous usage event of one MCP tool call, folded
// into closed sets: no argument, path, name or message ever enters them.
#pragma once

#include "core/json.h"

#include <optional>
#include <string>
#include <vector>

namespace quorvel::mcp::usage {

using core::Json;

// The tool names an event may carry; every other name is "other".
extern const std::vector<std::string> TOOLS;

std::string error_class(const Json& code);
std::string duration_bucket(double seconds);
std::string host_kind(const std::optional<std::string>& client_name);
Json properties(const std::string& tool, const std::string& outcome, double seconds,
                const std::optional<std::string>& client_name, const Json* result);

}  // namespace quorvel::mcp::usage
