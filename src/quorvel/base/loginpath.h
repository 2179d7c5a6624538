// The command search path a macOS terminal would have. A desktop app started
// from the Finder inherits only the window system's minimal PATH; the
// folders that /etc/paths and /etc/paths.d list (read here, never run) are
// appended so that the engine's children find what a terminal finds. On
// other platforms the search path is left as it is.
#pragma once

#include "core/process.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::loginpath {

constexpr const char* DEFAULT_ROOT = "/etc";

// The running platform's name: "darwin", "win32" or "linux".
std::string current_platform();

// The folders listed by <root>/paths and then the regular files of
// <root>/paths.d in name order, one per line; blank and "#" lines skipped.
std::vector<std::string> listed_folders(const std::filesystem::path& root = DEFAULT_ROOT);

// The search path with every listed, existing folder that it lacks appended
// (macOS only); otherwise the current value exactly as given.
std::optional<std::string> augmented_path(const std::optional<std::string>& current,
                                          const std::filesystem::path& root = DEFAULT_ROOT,
                                          const std::optional<std::string>& platform = std::nullopt);

// Sets PATH in `env` (the process environment when null) to the augmented
// value when it differs; answers whether anything changed.
bool apply_to_environ(core::Environment* env = nullptr, const std::filesystem::path& root = DEFAULT_ROOT,
                      const std::optional<std::string>& platform = std::nullopt);

}  // namespace quorvel::loginpath
