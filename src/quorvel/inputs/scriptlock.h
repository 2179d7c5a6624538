// Script locks and the only two ways engine code writes the bytes of a
// user's script. Every writer takes the script's guard and keeps it from its
// check (the bytes the user saw, no agent busy, a name still free) to its
// write; `write_script` and `create_script` refuse to run unless the calling
// thread holds that guard, so the rule holds at the moment of writing.
//
// The key of a script is its real path (links resolved, "." and ".."
// collapsed; for a file not there yet the existing part resolved and the
// rest appended), compared as the file system compares names. The guards
// are in-process; a compare-and-write that other engines (other
// configuration and data folders) on the same project may race also takes
// the script's project lock, a file lock inside the project. A caller that
// also takes locks of its own takes the script guard first.
#pragma once

#include "core/filelock.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::scriptlock {

namespace fs = std::filesystem;

// Writing without the guard: "写用户脚本必须持有它的 script_guard：<file name>".
class GuardRequired : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};
// `create_script` found something at the path (file, folder, link).
class AlreadyExists : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// `script_guards` could not hold every lock in time: "scripts are busy".
class Busy : public std::runtime_error {
 public:
  Busy() : std::runtime_error("scripts are busy") {}
};

std::string script_key(const fs::path& script_path);

// Holds one script's lock: blocks without a time limit; re-entrant.
class ScriptGuard {
 public:
  explicit ScriptGuard(const fs::path& script_path);
  ~ScriptGuard();
  ScriptGuard(const ScriptGuard&) = delete;
  ScriptGuard& operator=(const ScriptGuard&) = delete;

 private:
  std::string key_;
  std::recursive_mutex* lock_;
};

// Holds several scripts' locks at once or none: tries every lock in key
// order without waiting, backs off 50 ms and tries again until `timeout_s`
// has passed (at least one attempt), then throws Busy.
class ScriptGuards {
 public:
  explicit ScriptGuards(const std::vector<fs::path>& script_paths, double timeout_s = 30);
  ~ScriptGuards();
  ScriptGuards(const ScriptGuards&) = delete;
  ScriptGuards& operator=(const ScriptGuards&) = delete;

 private:
  std::vector<std::pair<std::string, std::recursive_mutex*>> held_;
};

// The cross-process side of one script's compare-and-write: one of 64 lock
// files `<lock_dir>/<stripe>.lock` (the stripe chosen by the script's key),
// so that engines of other data folders that share the project order their
// check and write of the script too. Taken inside the script's guard, one
// at a time per thread; waits up to `timeout_s`, then throws quorvel::Error
// `lock_timeout` (`lock_failed` when the file cannot be opened or locked).
inline constexpr int PROJECT_LOCK_STRIPES = 64;
inline constexpr double PROJECT_LOCK_TIMEOUT_S = 300;
int project_lock_stripe(const fs::path& script_path);
class ProjectScriptLock {
 public:
  ProjectScriptLock(const fs::path& lock_dir, const fs::path& script_path,
                    double timeout_s = PROJECT_LOCK_TIMEOUT_S);
  ProjectScriptLock(const ProjectScriptLock&) = delete;
  ProjectScriptLock& operator=(const ProjectScriptLock&) = delete;

 private:
  core::FileLock file_;
};

// Whether the calling thread holds the script's guard.
bool held(const fs::path& script_path);

// Replaces the script's bytes atomically (temporary file, sync, rename,
// folder sync); `mode`: the permission bits the new file gets before it
// takes the script's place. The atomic writer's failures pass through
// (`dir_fsync_failed`: the bytes are in place, their folder entry may not
// be durable); a script whose folder is gone is not written and its
// folder not made again (`write_failed`). Throws GuardRequired without the
// guard.
void write_script(const fs::path& script_path, std::string_view data, std::optional<unsigned> mode = std::nullopt);
// Creates a new script with exactly `data`, never overwriting: throws
// AlreadyExists when anything is at the path; removes the file again when
// a later step fails. Throws GuardRequired without the guard.
void create_script(const fs::path& script_path, std::string_view data);

}  // namespace quorvel::scriptlock
