// The `mcp` subcommand: an AI host starts `quorvel-cli mcp` as its stdio
// MCP server. Standard output is taken over before anything that might
// print runs; every diagnostic goes to standard error.
#pragma once

#include <string>
#include <vector>

namespace quorvel::mcp::mcpserve {

inline constexpr const char* USAGE = "用法：quorvel mcp   （stdio MCP 服务；宿主配置里写这条命令）";

// The arguments after `mcp` → exit code (0 for help, self-check and every
// end of serving).
int cli(const std::vector<std::string>& args);

}  // namespace quorvel::mcp::mcpserve
