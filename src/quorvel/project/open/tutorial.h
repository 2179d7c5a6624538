// The offline tutorial project: the read-only resources shipped beside the
// engine, their manifest and digest, the static validation of them, and the
// writable copy in the data folder (made, repaired or reset under a
// cross-process lock, always published whole by renames).
#pragma once

#include "core/error.h"
#include "core/json.h"

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::tutorial {

namespace fs = std::filesystem;
using core::Json;

constexpr int META_SCHEMA = 1;
constexpr const char* META_FILENAME = "tutorial_meta.json";
constexpr const char* REGISTRY_FILENAME = "quorvel_registry.json";
constexpr long long MAX_FILE_BYTES = 262144;
constexpr long long MAX_TOTAL_BYTES = 524288;
constexpr int TUTORIAL_LOCK_TIMEOUT_S = 30;

// Codes: tutorial_resources_missing, tutorial_resources_invalid,
// tutorial_copy_failed, tutorial_locked, tutorial_layouts_changed (and
// tutorial_reset_incomplete of the routes).
class TutorialError : public Error {
 public:
  TutorialError(const std::string& code, const std::string& message) : Error(code, message, 500) {}
};

struct TutorialProject {
  fs::path path;  // the copy's project folder
  long long version = 0;
  std::string resource_digest;
  bool created = false;
  bool reset = false;
  std::vector<std::string> repaired;
  Json metadata;
};

// The resources folder: `resources/tutorial_project` beside the engine
// program or in one of the folders above it (a build folder in the source
// tree). A root set for tests wins.
fs::path resource_root();
void set_resource_root_for_tests(const std::optional<fs::path>& root);

// Every regular file (hidden names, __pycache__, .pyc and .pyo left out),
// keyed by its relative path with forward slashes, in key order.
std::map<std::string, fs::path> resource_files(const std::optional<fs::path>& root = std::nullopt);
// Relative path -> SHA-256 (lowercase hex) of its bytes.
std::map<std::string, std::string> resource_manifest(const std::optional<fs::path>& root = std::nullopt);
// First 12 hex digits of the SHA-256 over "path\0sha\n" in key order.
std::string resource_digest(const std::optional<std::map<std::string, std::string>>& manifest = std::nullopt);

// The problems of a metadata value, in check order; empty when it is good.
std::vector<std::string> check_metadata(const Json& meta);
// The checked metadata; throws TutorialError.
Json tutorial_metadata();

fs::path tutorial_root();
std::string version_dirname(long long version, const std::string& digest);
fs::path tutorial_version_dir(const std::optional<Json>& meta = std::nullopt,
                              const std::optional<std::string>& digest = std::nullopt);
fs::path tutorial_destination(const std::optional<Json>& meta = std::nullopt,
                              const std::optional<std::string>& digest = std::nullopt);
fs::path cleanup_pending_path();
fs::path tutorial_lock_path();

// Whether a path is the tutorial root or lies under it; false on any error.
bool is_tutorial_path(const fs::path& path);

// The in-process tutorial lock: held around every tutorial operation and
// around opening a project in the tutorial tree.
std::recursive_mutex& tutorial_lock();

// The user's saved layouts in a copy (sorted), or nothing when they could
// not all be counted. Never throws.
std::optional<std::vector<std::string>> saved_layouts(const fs::path& dest, const Json& meta);

// `exists`, `complete`, `missing`, `registry_ok`, `layouts`, `version`,
// `resource_digest`. Read-only.
Json copy_status(const std::optional<Json>& meta = std::nullopt);

// Makes, repairs or (with `reset`) replaces the writable copy; throws
// TutorialError.
TutorialProject ensure_tutorial_copy(bool reset = false,
                                     const std::optional<std::vector<std::string>>& expected_layouts = std::nullopt);

// The problems of one tutorial script's text.
std::vector<std::string> script_problems(const std::string& rel, const std::string& text);
// The problems of the resources (or of another folder), empty when valid.
// File-system errors propagate.
std::vector<std::string> validate_tutorial_resources(const std::optional<fs::path>& root = std::nullopt);

// What clearing the tutorial's fixed-id local state asks of the layout
// session. `delete_slot` removes the autosave slot file under the session's
// cross-process lock, adding the deleted file's name to `cleared`, and
// answers whether the slot is gone; it throws std::system_error when the
// session state is unavailable. `forget_project` drops a project's last and
// pending layouts and its ownership of the document. Until the layout
// session registers its own, the slot file is deleted directly and nothing
// is forgotten.
struct LayoutSessionPort {
  std::function<bool(const fs::path& slot, std::vector<std::string>& cleared)> delete_slot;
  std::function<void(const std::string& project_key, const std::string& document_id)> forget_project;
};
void set_layout_session_port(LayoutSessionPort port);
LayoutSessionPort layout_session_port();

}  // namespace quorvel::tutorial
