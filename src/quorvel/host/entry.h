// Engine entry: routes the first command-line argument to an internal mode
// (render child, self-tests), a subcommand, or the server start-up.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quorvel::entry {

constexpr const char* RENDER_CHILD_FLAG = "--render-child";

// Subcommands, in dispatch order.
extern const std::vector<std::string> COMMANDS;

int main(int argc, char** argv);

// Runs the subcommand named by args[0]; nothing when args is empty or its
// first element is no subcommand.
std::optional<int> dispatch(const std::vector<std::string>& args);

}  // namespace quorvel::entry
