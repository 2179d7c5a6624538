// How the repair tools start Python in a user's environment: scratch
// folders in the engine's cache (never the system's temporary folder),
// their removal and later sweep, output capture within one byte budget per
// child, killing only the child's own process group, children in a
// container that ends everything they started, the plain trial sandbox
// (writes only to the trial folder) and `run_python`, the one entry for
// every guarded trial child: the write-root tripwire and a refusal of
// process creation are installed before site initialisation, and the
// child's verdict comes back over an inherited pipe, never through a file
// the target could overwrite.
#pragma once

#include "core/childrecord.h"
#include "core/json.h"
#include "core/process.h"
#include "quorvel/repair/fixtools/base.h"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::fixtools::trial {

namespace fs = std::filesystem;
using core::Json;

inline constexpr size_t OUTPUT_TAIL_BYTES = 65536;
inline constexpr size_t OUTPUT_LIMIT_BYTES = 8388608;
inline constexpr int CLEANUP_ATTEMPTS = 4;
inline constexpr double CLEANUP_DELAY_S = 0.5;
inline constexpr double STALE_TRIAL_AGE_S = 3600;
inline constexpr const char* PENDING_MARKER = ".cleanup_pending";
inline constexpr int GUARD_EXIT_CODE = 97;
inline constexpr double IMPORT_TIMEOUT_S = 40;
inline constexpr double INSPECT_TIMEOUT_S = 40;

// <data dir>/cache/fix_trials and <data dir>/cache/fix_commands.
fs::path trial_root();
fs::path commands_root();

// The session id with every character outside [A-Za-z0-9_-] as `_`, cut
// to 40, or "s" when nothing is left.
std::string safe_id(const std::string& session_id);
// A new trial folder `<root>/<safe id>-<8 random>` with work, tmp, mpl and
// out; throws std::filesystem::filesystem_error.
fs::path make_trial_dir(const std::string& session_id, const std::optional<fs::path>& root = std::nullopt);
// Whether the tree is gone; after the last failed attempt the folder is
// marked `.cleanup_pending` for a later sweep.
bool remove_tree(const fs::path& path, int attempts = CLEANUP_ATTEMPTS, double delay_s = CLEANUP_DELAY_S);
// Removes stale folders directly under the root (marked, or older than the
// age); gives how many went.
int sweep_stale_trials(double max_age_s = STALE_TRIAL_AGE_S,
                       std::optional<std::filesystem::file_time_type> now = std::nullopt,
                       const std::optional<fs::path>& root = std::nullopt);

// The byte budget the streams of one child share.
struct Budget {
  explicit Budget(size_t limit = OUTPUT_LIMIT_BYTES, std::function<void()> on_overflow = nullptr)
      : limit(limit), on_overflow(std::move(on_overflow)) {}
  size_t limit;
  std::function<void()> on_overflow;
  std::mutex mu;
  size_t used = 0;
  bool overflowed = false;
};

// Reads one stream of a child on a thread of its own from construction,
// keeping the last OUTPUT_TAIL_BYTES. Owns the descriptor.
class Capture {
 public:
  Capture(int fd, std::shared_ptr<Budget> budget);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  // Waits for the reader up to the time, then stops it; true when it had
  // reached the end of its stream by itself.
  bool join(std::chrono::milliseconds wait);
  std::string text() const;  // the tail, UTF-8 with replacements
  std::string bytes() const; // the raw tail
  size_t total() const { return total_; }

 private:
  void run();
  int fd_;
  std::shared_ptr<Budget> budget_;
  std::vector<std::string> chunks_;
  size_t tail_ = 0;
  std::atomic<size_t> total_{0};
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
  mutable std::mutex mu_;
  std::thread thread_;
};

// SIGKILL to the process group a child of ours leads (or to the child
// alone); never a lookup by name.
void kill_own(pid_t pid);

// A child in a container of its own (core::SpawnOptions::contain_descendants,
// which this sets): whatever it starts, in whichever group or session,
// ends with it, when it is stopped and with the engine however the engine
// ends; while it runs it is recorded for a restarted engine, which ends
// what a keeper killed with the engine could not.
class Contained {
 public:
  // Throws std::system_error when the program cannot be started.
  explicit Contained(core::SpawnOptions options);
  Contained(const Contained&) = delete;
  Contained& operator=(const Contained&) = delete;
  ~Contained();
  core::Process& process() { return proc_; }
  // Ends the program and everything it started; safe from any thread.
  void stop() { proc_.end_contained(); }
  // Waits up to `limit` for the program and, when the limit passes, stops
  // it and waits up to 5 s more: the program's status (nothing when not
  // known) and whether the limit passed.
  std::pair<std::optional<int>, bool> wait(std::chrono::milliseconds limit);
  // Ends whatever the program left and waits up to `bound` for its keeper,
  // which ends last: whether it confirmed that nothing was left (a keeper
  // killed from outside vouches for nothing).
  bool end(std::chrono::milliseconds bound);

 private:
  core::Process proc_;
  std::unique_ptr<core::ChildRecord> record_;
};

// The sandbox tool of a kind ("bwrap": on the search path; on macOS
// "macos-sandbox-exec"), or nothing.
std::optional<std::string> find_tool(const std::string& kind);
// The words a probe runs inside a sandbox; empty when there are none.
std::vector<std::string> probe_command();
// The real paths among these that lie in /tmp, each once and none inside
// another: what a sandbox with an empty /tmp must bind back read-only so
// that a run still finds its interpreter, engine files and program when
// they live there.
std::vector<fs::path> under_tmp(const std::vector<fs::path>& paths);
// The folders an interpreter runs from: its prefix, the prefix of its real
// path, and the base interpreter's of a virtual environment (pyvenv.cfg
// `home`).
std::vector<fs::path> interpreter_roots(const std::string& python);
// What the probe command runs from.
std::vector<fs::path> probe_roots();
// The plain trial form: writes only into the trial folder; the needed
// paths that lie in /tmp are bound back read-only over the empty /tmp.
std::vector<std::string> plain_bwrap_args(const std::string& tool, const fs::path& trial_dir,
                                          const std::vector<fs::path>& needed = {});
// ("none", {}) or (kind, prefix words) for the first kind whose tool is
// found and whose plain probe succeeded (once per kind and tool for the
// life of the process).
std::pair<std::string, std::vector<std::string>> os_sandbox_prefix(const fs::path& trial_dir,
                                                                   const std::vector<fs::path>& needed = {});
// Runs the probe command behind a sandbox prefix built for a new trial
// folder of that name (20 s at most); true on exit code 0.
bool probe_in(const std::string& folder_name, const std::function<std::vector<std::string>(const fs::path&)>& prefix);
// Runs the probe once per key under its own flag and keeps the answer.
bool probe_once(const std::string& key, const std::function<bool()>& probe);

struct RunArgs {
  std::string python;
  double timeout = IMPORT_TIMEOUT_S;
  std::optional<std::string> code;    // written to out/target.py
  std::optional<std::string> script;  // a path
  std::vector<std::string> argv;
  std::string session_id = "fixtool";
  std::optional<fs::path> trial_dir;  // the caller's, left alone
  core::Environment extra_env;
  // Data-path remap rules [{kind, from, to}] applied inside the child.
  Json input_remap = Json::array();
  // Where writetripwire.py and readrescue.py lie; beside the engine when
  // empty.
  fs::path engine_dir;
};

// The result record; never throws.
Json run_python(const RunArgs& args);

std::string guard_note(const Json& res, bool with_sandbox = true);
std::string sandbox_note(const Json& res);

// The bootstrap program the child runs with -c.
extern const char* const BOOTSTRAP;

// ------------------------------------------------------------ trial tools

inline constexpr double RUN_TIMEOUT_DEFAULT_S = 90;
inline constexpr double RUN_TIMEOUT_MIN_S = 5;
inline constexpr double RUN_TIMEOUT_MAX_S = 300;
inline constexpr size_t ERROR_TAIL_LINES = 40;
inline constexpr unsigned long long COPY_MAX_BYTES = 67108864;
inline constexpr size_t COPY_MAX_FILES = 5000;
inline constexpr size_t COPY_MAX_ENTRIES = 4 * COPY_MAX_FILES;

// A dotted Python module name of at most 200 characters.
bool valid_dotted_module(const std::string& name);

// What a copy of the script's folder left out, relative to that folder.
struct Skipped {
  std::vector<std::string> files, dirs, special;
};
struct FolderCopy {
  bool ok = false;         // false: copy_failed
  bool whole = false;      // false: only the script itself was copied
  std::string script;      // the script's name inside the copy
  Skipped skipped;
  std::vector<std::string> link_reads;  // real paths whose content was copied
};
// Copies the script's folder into `work` (folder links never followed,
// links checked with the session's read scope, only regular files copied);
// only the script when the folder is too big.
FolderCopy copy_script_folder(const FixContext& ctx, const fs::path& source, const fs::path& script,
                              const fs::path& work);

// The project's remap rules for a run inside the copy `work` of the source
// folders: every rule as it is, plus each absolute rule moved to the same
// place under the copy (a prefix rule above a source folder points the
// copy root at that folder's target).
Json trial_remap_rules(const Json& rules, const std::vector<std::string>& src_dirs, const std::string& work);

ToolResult try_import(FixContext& ctx, const Json& args);
ToolResult try_run(FixContext& ctx, const Json& args);
// The trial group, in registry order.
std::vector<FixTool> tools();

}  // namespace quorvel::fixtools::trial
