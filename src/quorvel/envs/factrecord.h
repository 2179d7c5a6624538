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
//   really ran (the program the kernel runs, the name it gives itself, the
//   file that resolves to, its pyvenv.cfg);
// - where the path led (`leads`): the program the kernel named for the
//   measuring process while it ran (/proc/<pid>/exe, read by the engine,
//   not what the process says of itself) and the executable the interpreter
//   reported. A path that leads to another program, or that a launcher
//   starts under another name (`exec -a`), is a launcher, whose record holds
//   only while it still leads there: asked with one short child, or, in the
//   engine, checked with what the next worker on it reports.
// A record that cannot be read is no record; a record that cannot be written
// is only lost.
#pragma once

#include "core/json.h"
#include "core/process.h"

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
// them) of the interpreter that runs it (the program the kernel runs,
// sys.executable, its resolved file, its pyvenv.cfg) and, with `folders`, of
// every folder it would read packages from (import path entries, site
// folders, the user site folder, the folders named by the .pth files of the
// site folders), present or not. A measuring child calls it before it reads
// anything. It also defines `_said(obj)`, which a measuring child calls with
// its answer: one JSON line with its process id, after which it waits (a
// few seconds at most) for its input to close, so that run_probe can read
// which program it is.
const std::string& watch_program();

// A measuring child run to its end, standard input a pipe that it closes
// once the child said its answer (see `_said`); `ran` is the program the
// kernel named for the process that said it, read while that process
// waited, or empty when it could not be read (the process is not of the
// child's process group, /proc cannot be read, nothing was said).
struct Probed {
  core::RunResult run;
  std::string ran;
};
Probed run_probe(const core::SpawnOptions& options, std::chrono::milliseconds timeout);

// The program the kernel runs for `pid` (/proc/<pid>/exe) when that process
// belongs to process group `group`; empty otherwise.
std::string executable_in_group(long pid, long group);

// Where an interpreter path led when it was measured: the program the
// kernel ran and the executable the interpreter reported.
Json leads(const std::string& ran, const std::string& executable);

// Whether `python` is a launcher of what it led to: the kernel ran another
// file, or the interpreter named itself by another file (a launcher's
// `exec -a`, or a name it leads to); unknown counts as a launcher.
bool is_launcher(const std::string& python, const Json& leads);

// How a launcher's record is checked in this process: by asking the
// launcher (one short child; the default), or by what the next worker on
// it reports (the engine, which starts that worker anyway).
enum class LauncherCheck { Ask, Reported };
void set_launcher_check(LauncherCheck check);

// The identity a record of `python` is kept under: `before` (identity(),
// taken before the child started), what the child said it watched
// (`said`'s `watched`) and where the path led (the kernel's `ran`, the
// executable `said` reports). Null when the child did not say what it
// watched or the kernel could not name what ran: such facts are not
// recorded.
Json recorded_identity(const Json& before, const Json& said, const Probed& probed);

// Whether a record's identity still holds for `python`: its interpreter
// part equals identity(python, folders) now, every state it watched is as
// it was, and the path still leads where it led (still_leads).
bool identity_holds(const std::string& python, const Json& identity, const std::vector<std::string>& folders = {},
                    bool may_start = true);

// Whether `python` still leads where `leads` says. Always for a path that
// is not a launcher. For a launcher: what a worker on it reported in this
// process answers; else, asked with one short child when `may_start` (and
// checks are asked), or taken until a worker on it reports when checks are
// reported.
bool still_leads(const std::string& python, const Json& leads, bool may_start = true);

// A worker started on `python` reports what it runs (the kernel's `ran`,
// its own `executable`; `ran` empty when the kernel could not be asked).
// False when that contradicts where a record of `python` taken without
// asking led, or cannot be compared: every record of `python` is then
// dropped (and the observers told), and nothing recorded of it is taken
// until it is measured again. True otherwise.
bool reported(const std::string& python, const std::string& ran, const std::string& executable);

// Told with the interpreter whose records `reported` dropped, so that the
// caches of what was taken from them go too.
void on_dropped(std::function<void(const std::string& python)> observer);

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
