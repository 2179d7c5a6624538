// The wiring of the MCP server's folder: the figure tools of `quorvel-cli
// mcp` run the engine's modules in that process, assembled at the first
// figure operation.
#include "quorvel/host/wiring.h"
#include "quorvel_mcp/bridge.h"

namespace quorvel::wiring {

void install_mcp_command() {
  mcp::bridge::set_engine_assembly([] { app(); });
}

}  // namespace quorvel::wiring
