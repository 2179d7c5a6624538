// The one platform predicate of the coding-agent code (discovery, spawn
// environment, command lines, the managed installation) and the plain-text
// path helpers that follow it, so that the branches of every platform run
// on any host: a test sets the platform for its scope and the same code
// takes the Windows or macOS road over real files of this machine.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::agentplatform {

enum class Os { Linux, Macos, Windows, Other };

// The platform the agent code acts for: the running system's, unless a
// ScopedOs replaced it.
Os os();
// The predicate: the agent code takes its Windows branches.
bool windows();
bool macos();

// "\\" on Windows, "/" elsewhere.
char sep();
// ";" on Windows, ":" elsewhere.
char list_sep();

// Joins the parts to the folder as plain text with one platform separator
// between each two (empty parts skipped). A folder written with
// forward slashes only keeps them on Windows too (the system accepts both):
// a test's folder stays a real path of this machine.
std::string join(const std::string& folder, std::initializer_list<std::string_view> parts);
// The folder part of a path (both separators on Windows); empty for a bare
// name.
std::string dirname(const std::string& path);
// The last component (both separators on Windows).
std::string basename(const std::string& path);

// The user's home folder: USERPROFILE (else HOME) on Windows, HOME
// elsewhere; empty when unknown.
std::string home();
// A leading "~" (alone or before a separator) replaced by home().
std::string expand_home(const std::string& path);

// PATH split at the platform's list separator, empty entries dropped.
std::vector<std::string> path_entries(const std::optional<std::string>& path_value);

// The executable `name` in `folder` alone: on Windows the name with each
// extension of PATHEXT (default .COM;.EXE;.BAT;.CMD; lower case first) that
// is an existing file; elsewhere the name when it is an existing file the
// user may execute. Empty when none.
std::string find_in_dir(const std::string& folder, const std::string& name);

// Replaces the platform for its life (tests).
class ScopedOs {
 public:
  explicit ScopedOs(Os os);
  ~ScopedOs();
  ScopedOs(const ScopedOs&) = delete;
  ScopedOs& operator=(const ScopedOs&) = delete;

 private:
  std::optional<Os> saved_;
};

}  // namespace quorvel::agentplatform
