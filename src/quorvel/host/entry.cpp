#include "quorvel/host/entry.h"

#include <cstdio>

namespace quorvel::entry {

const std::vector<std::string> COMMANDS = {"open", "run", "doctor", "codex", "fix-mcp",
                                           "agent-run", "mcp", "hosts", "skill-script"};

std::optional<int> dispatch(const std::vector<std::string>& args) {
  (void)args;
  return std::nullopt;
}

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto rc = dispatch(args)) return *rc;
  std::fprintf(stderr, "server start-up is not available yet\n");
  return 1;
}

}  // namespace quorvel::entry
