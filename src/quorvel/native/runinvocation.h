// The one command-line shape `quorvel-cli run` accepts, turned into a
// checked `RunRequest` before any line of the user's code runs:
//   quorvel run [own options] -- <python> <script.py> [script args...]
//   quorvel run [own options] -- <python> -m <module> [script args...]
// Also the command's fixed texts (usage, banner), the identities of an
// invocation (`command_fingerprint`, `permission_key`) and its
// machine-readable status file. Failures are `runcodes::RunError`s, all of
// them with exit status 2; nothing is started but the interpreter probe.
#pragma once

#include "core/json.h"

#include <array>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::runinvocation {

namespace fs = std::filesystem;
using core::Json;

inline constexpr int PYTHON_MIN_MAJOR = 3;
inline constexpr int PYTHON_MIN_MINOR = 10;
inline constexpr int MAX_PARENTS = 3;
inline constexpr double PROBE_TIMEOUT = 30.0;
inline constexpr const char* TARGET_SCRIPT = "script";
inline constexpr const char* TARGET_MODULE = "module";
inline constexpr int PERMISSION_SCHEMA = 1;
inline constexpr int STATUS_SCHEMA = 1;
inline constexpr const char* PRODUCT = "quorvel run";

// The values of `session_result` in the status file.
inline constexpr const char* RESULT_OK = "ok";
inline constexpr const char* RESULT_NO_FIGURE = "no_figure_captured";
inline constexpr const char* RESULT_INVOCATION_REJECTED = "invocation_rejected";
inline constexpr const char* RESULT_DESKTOP_UNAVAILABLE = "desktop_unavailable";
inline constexpr const char* RESULT_ATTACH_FAILED = "attach_failed";
inline constexpr const char* RESULT_RELAY_FAILED = "relay_failed";

// The command's own options (the words left of `--`).
struct RunOptions {
  std::string project;      // --project as typed
  bool quiet = false;       // --quiet
  std::string status_file;  // --status-file as typed; empty: none
};

using Version = std::array<int, 3>;

struct RunRequest {
  std::string interpreter;       // absolute path
  std::string interpreter_word;  // as typed
  std::string target_kind;       // script | module
  std::string raw_target;        // script path as typed, or the module name
  std::vector<std::string> user_argv;
  std::string cwd;               // absolute working directory
  std::string project_root;      // absolute project folder
  RunOptions options;
  Version python_version{0, 0, 0};

  // "python -m <module>", or the script's file name.
  std::string target_display() const;
  // 32 hex digits of the invocation's public parts (never argument values).
  std::string command_fingerprint() const;
  // 32 hex digits binding the project and the interpreter.
  std::string permission_key() const;
  // "3.12.1".
  std::string python_version_text() const;
};

// The JSON object behind command_fingerprint ({argv_count, cwd, interpreter,
// project_root, target, target_kind}, real paths) and permission_key
// ({interpreter, project_root, schema}), and the identity of such an
// object: the first 32 hex digits of the SHA-256 of its text with sorted
// keys, ", " and ": ", non-ASCII as itself.
Json fingerprint_object(const RunRequest& request);
Json permission_object(const RunRequest& request);
std::string identity_of(const Json& object);

// Cuts at the first `--` (dropped): (own words, invocation). A later `--`
// belongs to the invocation; without any, the invocation is empty.
std::pair<std::vector<std::string>, std::vector<std::string>> split_argv(const std::vector<std::string>& words);

// Whether the last path component (backslashes count as slashes) matches
// ^python(\d+(\.\d+)?)?(\.exe)?$, case-insensitively.
bool looks_like_interpreter(const std::string& word);

struct Invocation {
  std::string interpreter_word;
  std::string target_kind;
  std::string raw_target;
  std::vector<std::string> user_argv;
};
// Syntax only: run_command_missing, unsupported_run_command,
// invalid_module_name, unsupported_python_option.
Invocation parse_invocation(const std::vector<std::string>& words);

// A word with a slash is a path (relative to `cwd`, default the process's);
// any other word is looked up on PATH. interpreter_not_found,
// interpreter_not_executable.
std::string resolve_interpreter(const std::string& word, const std::string& cwd = {});

struct ProbeFacts {
  Version version{0, 0, 0};
  std::string implementation;
  std::string executable;
  std::string prefix;
};
// Runs the interpreter's read-only probe (30 s). interpreter_not_executable,
// unsupported_python_implementation, unsupported_python_version.
ProbeFacts probe_interpreter(const std::string& interpreter);

// The project folder: --project (project_root_invalid, project_unreadable),
// else the working folder for a module, else the nearest of the script's
// folder and its MAX_PARENTS parents that holds a project registry, else
// the script's folder.
std::string resolve_project_root(const std::string& explicit_project, const std::string& target_kind,
                                 const std::string& script_abs, const std::string& cwd);

// Parse, resolve, probe, check the target, settle the project, in that
// order. Every code of this module.
RunRequest build_request(const RunOptions& options, const std::vector<std::string>& invocation,
                         const std::string& cwd = {});

// The status file's object; the request keys only when a request is given.
// An empty error code is written as null.
Json status_payload(const RunRequest* request, std::optional<int> script_exit_code = std::nullopt,
                    std::optional<int> figures_captured = std::nullopt, const std::string& session_result = {},
                    const std::string& error_code = {});
// The text of the status file: sorted keys, ", " and ": ", non-ASCII as
// itself, no line feed.
std::string status_text(const Json& payload);
// Writes the status file whole (relative paths against the process's
// working folder; missing folders are made). Throws std::system_error.
void write_status_file(const std::string& path, const Json& payload);

std::string usage_text();
std::string stderr_banner(const RunRequest& request);
// Writes the text and a line feed (unless it ends with one) and flushes;
// nothing when quiet.
void eprint(const std::string& text, bool quiet = false, std::FILE* stream = stderr);

}  // namespace quorvel::runinvocation
