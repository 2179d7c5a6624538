// Import folders a project has chosen to ignore: a private dependency folder
// that a script puts at the front of its import path (built for another
// Python) stops taking effect for this project, without touching the script
// or the folder. The decisions live in the project's settings under
// `ignored_import_paths`; every script run takes them from `paths_for`.
//
// A failing run registers its folder here and hands the failure card an
// opaque token instead of the path; only the token comes back. The project
// root and its ancestors never take effect.
#pragma once

#include "core/error.h"
#include "core/json.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::pathignore {

using core::Json;

constexpr const char* SETTINGS_KEY = "ignored_import_paths";
constexpr int MAX_PATHS = 16;
constexpr size_t MAX_RECORDS = 64;
constexpr double TOKEN_TTL = 3600.0;
constexpr double LATEST_TTL = 3600.0;

constexpr const char* ERROR_TOKEN_INVALID = "path_ignore_token_invalid";
constexpr const char* ERROR_REJECTED = "path_ignore_rejected";
extern const std::vector<std::string> ERROR_CODES;

class IgnoreError : public Error {
 public:
  explicit IgnoreError(const std::string& code, int status = 0)
      : Error(code, code, status ? status : (code == ERROR_TOKEN_INVALID ? 410 : 403)) {}
};

// The absolute folders in stored order, without duplicates, leaving out the
// project root and its ancestors; empty for an empty project.
std::vector<std::string> paths_for(const std::string& project);
// {paths: [...]}: project-relative POSIX paths for folders under the
// project, else the folder's base name. Never an absolute path.
Json state(const std::string& project);
// Adds a folder in one configuration transaction (reading, extending and
// writing the list under the one lock, so concurrent additions are never
// lost); answers the view. Throws IgnoreError path_ignore_rejected.
Json ignore_folder(const std::string& project, const std::string& path);
// The single entry point for adding: `on_changed` runs only when the
// effective list changed.
Json remember(const std::string& project, const std::string& path, const std::function<void()>& on_changed);
// Undo: without a path the setting goes; with one, its entries go.
Json forget(const std::string& project, const std::optional<std::string>& path = std::nullopt);

// Registers a failing folder; a new token, or nothing (no button).
std::optional<std::string> issue(const std::string& project, const std::string& path);
// The folder of a valid token of this project; throws path_ignore_token_invalid.
std::string path_of_token(const std::string& token, const std::string& project);
void consume_token(const std::string& token);
// The project's latest registered folder when at most an hour old.
std::optional<std::string> latest_path(const std::string& project);
void reset();
// Tests: the monotonic clock in seconds (nothing restores the real one).
void set_clock_for_tests(std::function<double()> clock);

}  // namespace quorvel::pathignore
