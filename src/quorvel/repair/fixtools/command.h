// The repair tool of last resort, `run_command`: one program with the
// model's arguments, never through a shell, after the user saw exactly
// what runs on a card. The default tier runs it inside the hardened
// sandbox (writes only to its scratch folder, where pip and conda cache
// too, and the session's writable environments; credentials, the engine's
// secrets and the project's key files unreadable; the network only through
// the engine's proxy); the second tier runs it
// outside after a separate card marked dangerous, with every project script
// backed up under its lock and put back when the command changed it.
//
// Also the pure word handling (splitting, home expansion, the words as the
// card shows them, the hard block that refuses dangerous programs and
// arguments before any card) and the process runner (cleaned environment,
// time limit, bounded merged output, everything the command started ended
// with it in one container).
#pragma once

#include "core/process.h"
#include "quorvel/repair/fixtools/base.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::fixtools::command {

inline constexpr size_t COMMAND_TOKENS_MAX = 64;
inline constexpr size_t COMMAND_TOKEN_CHARS = 4096;
inline constexpr double COMMAND_TIMEOUT_DEFAULT_S = 60;
inline constexpr double COMMAND_TIMEOUT_MAX_S = 300;
inline constexpr size_t CARD_COMMAND_CHARS = 8000;
inline constexpr size_t REASON_MAX_CHARS = 300;
inline constexpr size_t SCRIPTS_MAX_FILES = 1000;
inline constexpr unsigned long long SCRIPTS_MAX_BYTES = 33554432;
inline constexpr size_t WALK_ENTRIES_MAX = 200000;
inline constexpr double SCRIPTS_LOCK_WAIT_S = 30;
inline constexpr size_t OUTPUT_LINES = 200;
inline constexpr double TREE_REAP_S = 5;

// ---- words

// POSIX shell word splitting without any expansion; nothing on unbalanced
// quotes or a final lone backslash.
std::optional<std::vector<std::string>> split_posix(const std::string& line);
// The Windows rules: a word opened by a quote runs to the matching quote,
// other quotes are ordinary, then each word loses its end quotes.
std::optional<std::vector<std::string>> split_windows(const std::string& line);
// A leading `~` of a whole word (`~`, `~/…`, `~\…`) made the home folder.
std::string expand_home(const FixContext& ctx, const std::string& word);
// The words as a POSIX shell (or the Windows C runtime) reads them back.
std::string shown_posix(const std::vector<std::string>& words);
std::string shown_windows(const std::vector<std::string>& words);
// The last path component, lower-cased, without a final `.exe`.
std::string program_name(const std::string& word);
// One program the words would start, read through the programs that run
// another one (the wrappers `env`, `nice`, `timeout`, `xargs` and their
// kin, each by its own options; `busybox`; `find -exec`; a shell's `-c`
// text; `conda run`), with the folder it runs in (nothing: not known, as
// under `find -execdir`). `implied` are the paths that `find` hands to the
// program through `{}`; `more_operands`: it may get operands the words do
// not show (from xargs, or from a program the block does not know);
// `scanned`: found by taking the words of a program the block could not
// read as commands; `names`: every name its program goes by (the word's
// own, that of each link on the way, that of the file it reaches on the
// search path the command gets).
struct CommandRun {
  std::vector<std::string> argv;
  std::optional<fs::path> cwd;
  std::vector<std::string> implied;
  std::optional<fs::path> implied_cwd;  // the folder `find` itself runs in
  bool more_operands = false;
  bool scanned = false;
  std::vector<std::string> names;
  bool setid = false;         // its program takes its owner's or group's rights
  bool listed_shell = false;  // its program is one of the system's login shells
};
struct CommandReading {
  std::vector<CommandRun> runs;  // the words themselves first
  bool unreadable = false;       // a form the reading could not follow
  // A program whose words the reading does not know to be data: one it
  // does not know, code (`python -c`, a script), an option or environment
  // change it cannot read.
  bool opaque = false;
};
CommandReading read_command(const FixContext& ctx, const std::vector<std::string>& argv, const fs::path& cwd);
// The targets of a recursive delete or permission change (`rm -r`,
// `chmod -R`, `find ... -delete`, the same through `busybox` or a wrapper
// such as `nice`), or nothing when the words are no such form. The hard
// block refuses these forms on the root, a drive or the home folder; the
// approval card marks every other one as dangerous.
std::optional<std::vector<std::string>> recursive_change_targets(const FixContext& ctx,
                                                                 const std::vector<std::string>& argv);
// The refusal reason of the hard block, or nothing. `cwd` is the folder
// the command runs in (relative words are judged there and against the
// project); nothing means the project folder.
std::optional<std::string> hard_block_reason(const FixContext& ctx, const std::vector<std::string>& argv,
                                             const std::string& text,
                                             const std::optional<fs::path>& cwd = std::nullopt);
// The hard block's answer and whether the command was read whole: every
// program it starts known, and every word known to be data. A card shows
// any other command as dangerous.
struct CommandVerdict {
  std::optional<std::string> refused;
  bool read_whole = false;
};
CommandVerdict judge_command(const FixContext& ctx, const std::vector<std::string>& argv, const std::string& text,
                             const std::optional<fs::path>& cwd = std::nullopt);
// The text with every character a page would not show as itself (controls
// but the line break, format and bidirectional controls, invisible and
// non-ASCII space characters, line and paragraph separators) written as
// an escape (`\u202e`, `\U000e0041`); `changed` says whether any was.
std::string visible_text(const std::string& text, bool* changed = nullptr);
// The command as its card shows it (secrets masked, the characters a page
// would not show as themselves escaped) and the kinds of the values masked
// there (`readscope::scrub_kinds`), none when the card shows it as it runs;
// `invisible`: it held characters the card shows as escapes.
struct CardCommand {
  std::string text;
  std::vector<std::string> hidden;
  bool invisible = false;
};
CardCommand card_command(const std::string& shown);
std::vector<std::string> hidden_kinds(const std::string& shown);

// ---- the runner

struct RunOutcome {
  ToolResult result;
  std::optional<int> exit_code;  // none: not started, or stopped by the limit
};
// Runs the words behind the sandbox prefix (empty outside) with the
// cleaned environment, the scratch folder as TMPDIR and the project's path
// in QUORVEL_PROJECT, in a container that ends with the words' program (and
// with the engine): the result says `processes_left` unless its keeper
// confirmed that nothing of it was left.
// `extra_env` is set over that environment.
RunOutcome run_one(const FixContext& ctx, const std::vector<std::string>& words, const fs::path& scratch,
                   const fs::path& cwd, const std::vector<std::string>& sandbox_prefix, double timeout_s,
                   const fs::path& project, const core::Environment& extra_env = {});
// Whether a live (not zombie) process of the group is left; nothing when
// /proc cannot be read.
std::optional<bool> group_has_live_members(pid_t group);

// ---- the tool

// (real prefix, interpreter) of the environments the session may change.
std::vector<std::pair<fs::path, std::string>> writable_envs(FixContext& ctx);
// The writable environment prefixes, and no package cache: conda links
// the files of its cache into every environment made from it, so a write
// to the cache would change them all (a bind mount does not separate hard
// links), and a wheel planted in pip's cache would later be installed
// outside the sandbox. Inside it pip and conda cache in the scratch folder.
std::vector<fs::path> command_writable_dirs(FixContext& ctx);
// The folders inside the writable ones that stay read-only: the `envs`
// folder of a writable conda installation (its other environments) and its
// package cache `pkgs`.
std::vector<fs::path> command_kept_readonly(const std::vector<fs::path>& writable);
// The project's user scripts (real paths, sorted), or nothing past a
// limit.
std::optional<std::vector<fs::path>> list_scripts(const FixContext& ctx);
// What the hardened sandbox makes unreadable: the credential locations
// under the home folder, the engine's own secret files, the project's
// files whose names the read scope denies, and the other names (hard
// links) of denied files that the read scope found.
std::vector<fs::path> hidden_paths(const FixContext& ctx);

ToolResult run_command(FixContext& ctx, const Json& args);
FixTool tool();

// The wait for the scripts' locks before a command outside the sandbox
// (SCRIPTS_LOCK_WAIT_S); a test of a lock held throughout sets a shorter one,
// nothing puts the default back.
void set_scripts_lock_wait_for_tests(std::optional<double> seconds);

}  // namespace quorvel::fixtools::command
