// The PDF rasterising child process: `quorvel-cli --render-child` serves its
// line protocol on standard input and output.
#pragma once

#include <string>
#include <vector>

namespace quorvel::rendercore {

// Runs the child's main loop with the arguments after --render-child and
// gives the process exit status.
int render_child_main(const std::vector<std::string>& args);

}  // namespace quorvel::rendercore
