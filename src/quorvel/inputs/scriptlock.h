// Script locks and the only two ways engine code writes the bytes of a
// user's script. Every writer takes the script's guard and keeps it from its
// check (the bytes the user saw, no agent busy, a name still free) to its
// write; `write_script` and `create_script` refuse to run unless the calling
// thread holds that guard, so the rule holds at the moment of writing.
//
// The key of a script is its real path (links resolved, "." and ".."
// collapsed; for a file not there yet the existing part resolved and the
// rest appended), compared as the file system compares names. The locks are
// in-process only. A caller that also takes locks of its own takes the
// script guard first.
#pragma once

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

// Whether the calling thread holds the script's guard.
bool held(const fs::path& script_path);

// Replaces the script's bytes atomically (temporary file, sync, rename,
// folder sync); `mode`: the permission bits the new file gets before it
// takes the script's place. The atomic writer's failures pass through
// (`dir_fsync_failed`: the bytes are in place, their folder entry may not
// be durable). Throws GuardRequired without the guard.
void write_script(const fs::path& script_path, std::string_view data, std::optional<unsigned> mode = std::nullopt);
// Creates a new script with exactly `data`, never overwriting: throws
// AlreadyExists when anything is at the path; removes the file again when
// a later step fails. Throws GuardRequired without the guard.
void create_script(const fs::path& script_path, std::string_view data);

}  // namespace quorvel::scriptlock
