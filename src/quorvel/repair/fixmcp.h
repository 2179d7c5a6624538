// `quorvel-cli fix-mcp`: the small MCP server over standard input and
// output that a coding-agent program starts for its tools. It executes
// nothing itself. Fix mode relays the tool list and each tool call to the
// engine's fix-session callback routes on 127.0.0.1; convert mode offers
// one tool, `write_conversion_target`, whose content it posts to the
// conversion's target route. The token comes only from the environment.
#pragma once

#include "core/json.h"

#include <cstddef>
#include <functional>
#include <map>
#include <variant>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace quorvel::fixmcp {

using core::Json;

inline constexpr const char* ENV_TOKEN = "QUORVEL_FIX_TOKEN";
inline constexpr const char* TOKEN_HEADER = "X-Quorvel-Fix-Token";
inline constexpr const char* SERVER_NAME = "quorvel_fix";
inline constexpr const char* PROTOCOL_VERSION = "2025-06-18";
inline constexpr const char* CONVERT_SERVER_NAME = "quorvel_convert";
inline constexpr const char* CONVERT_TOKEN_ENV = "QUORVEL_CONVERT_TOKEN";
inline constexpr const char* CONVERT_TOKEN_HEADER = "X-Quorvel-Convert-Token";
inline constexpr const char* CONVERT_TOOL_NAME = "write_conversion_target";
inline constexpr double CALL_TIMEOUT = 660.0;
inline constexpr double LIST_TIMEOUT = 30.0;
inline constexpr size_t MAX_ANSWER_BYTES = 1048576;
inline constexpr const char* USAGE_LINE = "quorvel fix-mcp: missing token or non-loopback url\n";

// The conversion tool's fixed definition.
Json convert_tool();

// The port of "http://127.0.0.1:<port>" with an empty path or "/", else nothing.
std::optional<int> loopback_port(const std::string& url);

// One callback to the engine: (method, path, body or none, headers,
// time-out) -> (status, body); throws std::runtime_error when unreachable.
struct Answer {
  int status = 0;
  std::string body;
};
using Transport = std::function<Answer(const std::string& path, const std::optional<std::string>& body,
                                       const std::map<std::string, std::string>& headers, double timeout)>;

// The callbacks over loopback HTTP to 127.0.0.1 at the port.
Transport loopback_transport(int port);

class Relay {
 public:
  // mode: "fix" or "convert".
  Relay(std::string mode, std::string id, std::string token, Transport transport);
  // The answer to one input line, or nothing when none is due.
  std::optional<Json> handle_line(const std::string& line);
  // Serves until the input ends.
  void serve(std::istream& in, std::ostream& out);

 private:
  // The callback's object answer, or its failure code.
  std::variant<Json, std::string> callback(const std::string& path, const std::optional<Json>& body, double timeout);
  Json handle(const Json& msg);
  std::string mode_, id_, token_;
  Transport transport_;
};

// The subcommand: arguments after `fix-mcp`; the exit code.
int cli(const std::vector<std::string>& args);

}  // namespace quorvel::fixmcp
