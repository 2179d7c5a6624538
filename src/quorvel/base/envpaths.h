// Path containment for user-given paths inside a project: the one way by
// which such a path reaches the file system or a child process.
#pragma once

#include <filesystem>
#include <optional>

namespace quorvel::envpaths {

namespace fs = std::filesystem;

// Process-creation flag for a console child without a window (0 off Windows).
constexpr unsigned CREATE_NO_WINDOW = 0;

// Resolves the root with all links, joins the candidate (relative or
// absolute) to it and resolves that with all links and `..` steps; the
// resolved path when it is the root or lies below it, else nothing (also
// for a path that holds a NUL). Never throws.
std::optional<fs::path> contained_path(const fs::path& root, const fs::path& candidate);

}  // namespace quorvel::envpaths
