/*
 * Checks only the first argument for a help flag; otherwise the arguments pass unchanged to
 * server::main, whose result is the exit code.
 */
#include "quorvel_mcp/mcpserve.h"

#include "quorvel_mcp/rpc.h"
#include "quorvel_mcp/server.h"

#include <cstdio>

namespace quorvel::mcp::mcpserve {

int cli(const std::vector<std::string>& args) {
  if (!args.empty() && (args[0] == "-h" || args[0] == "--help")) {
    std::fputs(USAGE, stderr);
    std::fputc('\n', stderr);
    return 0;
  }
  rpc::hijack_stdout();
  return server::main(args);
}

}  // namespace quorvel::mcp::mcpserve
