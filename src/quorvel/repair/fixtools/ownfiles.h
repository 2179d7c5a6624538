// The files of the folders a command may write that share their data with a
// name outside them. conda (and uv) hard-link a package's files from their
// cache into every environment made from it, so a write in place to such a
// file would change the cache and every other environment made from it as
// well, whatever the sandbox binds. Before a command runs, each such file is
// replaced by a copy of its own (the same bytes, mode and times): what the
// command writes then stays in its folders.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::fixtools::ownfiles {

namespace fs = std::filesystem;

struct Outcome {
  size_t copied = 0;
  unsigned long long bytes = 0;
  // The first file that could not be made its own, and why (errno); the
  // files copied before it stay copied, the rest stay as they were.
  std::optional<fs::path> failed;
  int error = 0;
};

// Every regular file below `writable` (links not followed, the
// `kept_readonly` folders left out) that the command could write and that
// has a name outside the walked folders becomes a file of its own. Names of
// one file that all lie inside the walked folders are left linked.
Outcome make_own(const std::vector<fs::path>& writable, const std::vector<fs::path>& kept_readonly = {});

}  // namespace quorvel::fixtools::ownfiles
