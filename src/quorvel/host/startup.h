// Server start-up: the engine's browser mode and desktop sidecar mode.
#pragma once

#include <string>
#include <vector>

namespace quorvel::startup {

// Runs the engine server for a command line that names no subcommand;
// gives the process exit status.
int main(const std::vector<std::string>& args);

}  // namespace quorvel::startup
