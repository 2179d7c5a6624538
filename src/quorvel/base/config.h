// The engine's two folders on the user's machine (configuration and data),
// the one user configuration file config.json, and project identity.
#pragma once

#include "core/error.h"
#include "core/json.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::config {

namespace fs = std::filesystem;
using core::Json;

constexpr int RECENT_KEEP = 20;
constexpr int PINNED_KEEP = 50;
constexpr const char* PROJECT_STORE_DIRNAME = "quorvelfile";
constexpr const char* CONVERT_UNSANDBOXED_KEY = "convert_unsandboxed_windows";
// The top-level sections that config.json keeps; any other key is dropped.
extern const std::vector<std::string> SECTIONS;
extern const std::vector<std::string> PINNED_OPS;

// Folders, computed afresh from the environment on every call.
fs::path config_dir();
fs::path config_path();
fs::path data_dir();
// Creates the data folder owner-only (0700), and takes group and other
// rights off one that exists: it holds logs with project paths and script
// output. Never throws; a folder that cannot be made is left to its users.
void ensure_private_data_dir();
// Parts joined under the data folder; creates nothing.
fs::path data_path(std::initializer_list<std::string> parts);

// The platform's normal spelling of a path: separators unified, "." parts,
// ".." against a named part, repeated and trailing separators removed.
// Neither made absolute nor case-folded.
std::string normal_path(const std::string& path);

bool path_is_case_insensitive(const fs::path& path);
// The identity text of a project path: as given, lower-cased when its
// volume compares names without case.
std::string normalize_path_identity(const std::string& path);
// The identity of a project folder: its absolute, normalised path through
// `normalize_path_identity`. Per-project stores in the data folder and the
// project id are keyed by it.
std::string project_identity(const fs::path& folder);

fs::path project_store_dir(const fs::path& project);
// The export folder of a project (or the fallback, default data/exports).
fs::path project_export_dir(const std::optional<fs::path>& project,
                            const std::optional<fs::path>& fallback = std::nullopt);

// The whole configuration with every section present; never raises.
Json load();
// Writes the whole record; only for use inside the configuration lock.
void save(const Json& cfg);
// The only read-modify-write entry: takes the in-process lock and the
// cross-process lock file beside config.json, loads, runs the block, and
// saves when it returns normally. Nothing is written when it throws.
void transaction(const std::function<void(Json&)>& block);
// Runs a block under the same two locks as `transaction`, for a writer that
// reads and writes the configuration file itself (the migration, whose file
// layout is its own).
void with_lock(const std::function<void()>& block);
// The path of the cross-process lock file.
fs::path lock_path();

bool experiment_enabled(const std::string& name);

// Recent and pinned projects.
void touch_recent(const std::string& path, const std::optional<std::string>& name = std::nullopt);
bool remove_recent(const std::string& path);
Json recent_projects();
Json pinned_projects();
std::optional<std::string> last_project();

class PinnedFullError : public Error {
 public:
  PinnedFullError()
      : Error("pinned_full", "pinned list is full", 409, Json{{"limit", PINNED_KEEP}}) {}
  int limit() const { return PINNED_KEEP; }
};

struct PinnedMove {
  std::optional<long> delta;
  std::optional<std::string> to_path;
};
// One operation (add, remove, move) on the pinned list as stored now;
// returns the resulting list. Throws PinnedFullError or
// std::invalid_argument for an unknown operation.
Json edit_pinned(const std::string& op, const std::string& path, const PinnedMove& move = {});

// Per-project settings.
Json project_settings(const std::string& project);
Json set_project_settings(const std::string& project, const Json& patch);

// Worker and AI accessors.
std::optional<std::string> worker_python();
void set_worker_python(const std::optional<std::string>& path);
std::string environment_adoption();
Json ai_settings();
Json ai_agent_settings();
Json set_ai_agent_settings(const std::string& agent, const Json& patch);
// Runs `fn` under the lock with a copy of the ai section; merges the record
// it returns, top-level key by key (null removes the key).
Json update_ai_settings(const std::function<Json(Json)>& fn);
Json set_ai_settings(const Json& patch);
bool convert_unsandboxed_windows();
bool set_convert_unsandboxed_windows(bool value);

// Whether the ai section holds former per-agent path keys.
bool is_legacy_agent_key(const std::string& key);

}  // namespace quorvel::config
