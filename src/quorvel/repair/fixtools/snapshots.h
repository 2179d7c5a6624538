// The way back from every change a repair session makes: a snapshot of the
// project's run settings exactly as they are, the packages of each touched
// environment and the active managed generation, kept per session under
// cache/fix_snapshots/, and the rollback that restores one (settings
// exactly, a key that was absent removed again; packages by difference,
// through the same installer and uninstaller as forward changes, then the
// environments' start-up, program and record files by content: changed
// ones get their bytes back, added ones go, removed ones come back).
#pragma once

#include "quorvel/repair/fixtools/base.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::fixtools::snapshots {

inline constexpr size_t KEEP_PER_SESSION = 30;
inline constexpr size_t LISTING_MAX = 200;
// Most entries of one site folder a snapshot lists.
inline constexpr size_t SITE_ENTRIES_MAX = 20000;
// The files of an environment a command may change to act later outside
// any sandbox (the top level of the environment, `pyvenv.cfg`, `bin/` or
// `Scripts/`, `conda-meta/`, the top level of `lib/pythonX.Y` and of each
// site folder, `.pth` files included) are kept by content: at most this
// many entries per environment (a folder past it is left out whole), the
// bytes of files up to ENV_FILE_BYTES_MAX and of at most ENV_BYTES_MAX in
// all; a larger file is only recognised as changed, never put back.
inline constexpr size_t ENV_ENTRIES_MAX = 20000;
inline constexpr unsigned long long ENV_FILE_BYTES_MAX = 16ull << 20;
inline constexpr unsigned long long ENV_BYTES_MAX = 64ull << 20;
extern const std::vector<std::string> PROTECTED;  // pip, wheel, setuptools

const std::vector<std::string>& settings_keys();
bool valid_id(const std::string& id);
fs::path snapshot_root(const std::string& session_id);
// PEP 503 name -> version of the plain `name==version` lines.
std::map<std::string, std::string> parse_freeze(const std::string& text);
std::optional<std::string> default_freezer(const std::string& python);

// The id (also put into call_meta["snapshot"]), or nothing when the
// snapshot could not be written.
std::optional<std::string> take(FixContext& ctx, const std::string& tool, const std::vector<std::string>& env_ids);
std::optional<Json> load(const FixContext& ctx, const std::string& id);
std::vector<std::string> list_ids(const FixContext& ctx);
// What differs now from a snapshot, as far as it is seen without running
// anything: {settings: changed keys, site_files: paths added to the
// environments' site folders, env_files: the other paths of the recorded
// environment files that were changed, added or removed, managed_changed};
// null for an unknown id.
Json changes_since(FixContext& ctx, const std::string& id);
// Registers the snapshot's environments (its ids and interpreters) in a
// context that does not know them, such as one rebuilt after a restart.
void adopt_environments(FixContext& ctx, const std::string& id);
// What a rollback could not put back of the environment of `python` if a
// command changed it, as it stands now: the folders past ENV_ENTRIES_MAX
// (ending in `/`) and the files too large to keep a copy of.
std::vector<std::string> not_covered(const std::string& python);
// The handler of the `rollback` tool.
ToolResult rollback(FixContext& ctx, const Json& args);
// Puts a user script back to the given bytes (and permission bits) under
// its guard, atomically; false on a file-system failure.
bool restore_script(const fs::path& path, const std::string& bytes, std::optional<unsigned> mode = std::nullopt);
// The tool record (registered with the change tools).
FixTool rollback_tool();

}  // namespace quorvel::fixtools::snapshots
