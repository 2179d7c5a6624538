// Interpreter facts recorded in the data folder (cache/interpreter-facts.json)
// so that a later engine process on the same data folder (a new MCP server,
// the next start) takes what an earlier one measured instead of starting the
// interpreter again. A record answers only while everything its answer was
// read from is shown unchanged:
// - the interpreter's own files (the path, the file it links to and its
//   pyvenv.cfg: inode, times, size, mode), its launch context and the
//   environment variables that decide where it looks, taken before the
//   measuring child starts (a change while it runs is seen next time);
// - the folders the child would read, as the child itself found them before
//   it read them: every import-path entry, the site folders and the user
//   site folder, each recorded as absent when it does not exist (a user site
//   made later, an install while the child runs), and the interpreter it
//   really ran (sys.executable, the file it resolves to, its pyvenv.cfg);
// - for a launcher that leads to another interpreter (a version manager's
//   shim), the interpreter it leads to now, asked of the launcher with one
//   short child.
// A record that cannot be read is no record; a record that cannot be written
// is only lost.
#pragma once

#include "core/json.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::factrecord {

using core::Json;

inline constexpr const char* FILE_NAME = "interpreter-facts.json";
inline constexpr size_t MAX_RECORDS = 64;

// [path, inode, modification ns, change ns, size], or [path] when the path
// does not exist.
Json path_state(const std::string& path);

// The states of the paths named first in each of `states` (as path_state
// gives them now); anything else in the list gives null.
Json states_now(const Json& states);

// The identity of an interpreter (its files, launch context and the
// environment variables that decide where it looks), with the state of
// `folders`. Taken before a measuring child starts.
Json identity(const std::string& python, const std::vector<std::string>& folders = {});

// Python text defining `_watched(folders)`: the states (as path_state gives
// them) of the interpreter that runs it (sys.executable, its resolved file,
// its pyvenv.cfg) and, with `folders`, of every folder it would read
// packages from (import path entries, site folders, the user site folder,
// the folders named by the .pth files of the site folders), present or not.
// A measuring child calls it before it reads anything.
const std::string& watch_program();

// Whether `python` is a launcher of another interpreter: the interpreter
// that ran reported `executable`, which is neither the path itself nor the
// same file.
bool is_launcher(const std::string& python, const std::string& executable);

// Whether `python` still leads to `executable`: always for an interpreter
// that is not a launcher; for a launcher, by asking it (one short child).
bool still_leads_to(const std::string& python, const std::string& executable);

// The facts of (kind, python) when `holds(facts, identity)` says the
// identity recorded with them still holds.
std::optional<Json> recall(const std::string& kind, const std::string& python,
                           const std::function<bool(const Json& facts, const Json& identity)>& holds);

// Records the facts of (kind, python) under `identity` (replacing an older
// record; the oldest go past MAX_RECORDS).
void remember(const std::string& kind, const std::string& python, const Json& identity, const Json& facts);

// Drops the record of (kind, python); without a python every record of
// the kind.
void forget(const std::string& kind, const std::optional<std::string>& python = std::nullopt);

}  // namespace quorvel::factrecord
