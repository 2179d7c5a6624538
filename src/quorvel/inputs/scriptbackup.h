// Script backups: the base of every engine change of a user's script. It
// decides which file may be changed at all, backs the script's current bytes
// up in two places (inside the project, `quorvelfile/script-backups/<slug>/`,
// and in the data folder, `script_backups/<project id>/<slug>/`), and only
// when both copies are durable replaces the script atomically, keeping its
// permission bits; it lists and loads backups with their state against the
// disk. Two read-only facts for the edit preview: the script's git state
// (bounded, git optional) and the checksum manifests that mention it.
//
// One script at a time, no journal: a crash between backup and replace
// leaves one backup too many, listed with state `before`. Every failure
// before the replace leaves the script byte for byte as it was.
#pragma once

#include "core/error.h"
#include "core/json.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::scriptbackup {

namespace fs = std::filesystem;
using core::Json;

inline constexpr int KEEP_RECENT = 20;
inline constexpr const char* PROJECT_DIRNAME = "script-backups";
// Beside PROJECT_DIRNAME: the lock files of the scripts' compare-and-write.
inline constexpr const char* PROJECT_LOCK_DIRNAME = "script-locks";
inline constexpr size_t SLUG_READABLE_MAX_BYTES = 96;
inline constexpr const char* ORIGINAL_NAME = "original.py";
inline constexpr const char* META_NAME = "meta.json";
inline constexpr double GIT_TIMEOUT_S = 3;
inline constexpr double GIT_KILL_WAIT_S = 1;
inline constexpr size_t CHECKSUM_MAX_ENTRIES = 500;
inline constexpr std::uintmax_t CHECKSUM_MAX_BYTES = 1000000;
// script_busy, script_not_found, script_is_symlink, script_hardlinked,
// script_readonly, script_changed_since_preview, script_backup_failed,
// script_replace_failed, script_backup_unknown, script_backup_unsafe
extern const std::vector<std::string> ERROR_CODES;

// The failure of backups, confirmed edits and the path rewrite: 403 for
// script_edit_needs_ui, 409 for every other code; `params` always an object.
class ScriptEditError : public Error {
 public:
  ScriptEditError(const std::string& code, const std::string& message, Json params = Json::object())
      : Error(code, message, code == "script_edit_needs_ui" ? 403 : 409,
              params.is_object() ? std::move(params) : Json::object()) {}
};

// One project's two backup places.
struct Store {
  fs::path root;         // the project's figures folder
  fs::path project_dir;  // <root>/quorvelfile/script-backups
  fs::path mirror_dir;   // <data folder>/script_backups/<project id>
};

// A project's two places: `store_dir` (the project's own store folder, else
// <root>/quorvelfile) holds script-backups, and the data folder's mirror.
Store store_of(const fs::path& root, const std::optional<fs::path>& store_dir, const std::string& project_id);

// 64 lowercase hexadecimal digits.
std::string sha256(std::string_view data);
// The one-level folder name of a script's backups.
std::string slug_of(const std::string& script);
// The real path of a script that may be changed; ScriptEditError otherwise.
fs::path resolve(const fs::path& root, const std::string& script);

// What writers that were killed left in the project's backups: half-built
// stamp folders in both places and the temporary files beside every script
// they back up, once each writer is gone. Run when the project is opened;
// gives the paths removed.
std::vector<std::string> sweep_interrupted(const Store& store);

// Backs up and replaces under the script's guard; gives the record with
// `id` and `durable`. `expect_before`: the digest the caller prepared the
// change from. `meta`: the caller's keys.
Json replace(const Store& store, const std::string& script, std::string_view new_bytes, const std::string& kind,
             const std::string& expect_before, const Json& meta = Json::object());

// Whether the current bytes let a record's edits be reverted alone.
using UndoableTest = std::function<bool(std::string_view current, const Json& record)>;
// History entries (records with `state`, `current_sha256`, `undoable`),
// newest first; the whole project without a script.
Json history(const Store& store, const std::optional<std::string>& script, const UndoableTest& undoable = nullptr);
// The record and the original bytes of a backup id; ScriptEditError
// script_backup_unknown for an id that names no valid, bound backup.
std::pair<Json, std::string> load(const Store& store, const Json& backup_id);

// {tracked, dirty} of the script in git, or nothing (no git, not started,
// timed out, not a repository). Bounded: 3 s, then 1 s after a kill.
std::optional<Json> git_state(const fs::path& script_path);
// The names of the checksum manifests in the script's folder that mention
// its file name.
std::vector<std::string> checksum_manifests(const fs::path& script_path);

}  // namespace quorvel::scriptbackup
