// The way back from every change a repair session makes: a snapshot of the
// project's run settings exactly as they are, the packages of each touched
// environment and the active managed generation, kept per session under
// cache/fix_snapshots/, and the rollback that restores one (settings
// exactly, a key that was absent removed again; packages by difference,
// through the same installer and uninstaller as forward changes, then
// whatever was added to the environments' site folders since removed).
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
// environments' site folders, managed_changed}; null for an unknown id.
Json changes_since(FixContext& ctx, const std::string& id);
// Registers the snapshot's environments (its ids and interpreters) in a
// context that does not know them, such as one rebuilt after a restart.
void adopt_environments(FixContext& ctx, const std::string& id);
// The handler of the `rollback` tool.
ToolResult rollback(FixContext& ctx, const Json& args);
// Puts a user script back to the given bytes (and permission bits) under
// its guard, atomically; false on a file-system failure.
bool restore_script(const fs::path& path, const std::string& bytes, std::optional<unsigned> mode = std::nullopt);
// The tool record (registered with the change tools).
FixTool rollback_tool();

}  // namespace quorvel::fixtools::snapshots
