// The user's own Python interpreters, found without starting any of them:
// hint files inside the project (an editor's settings, `.python-version`,
// `environment.yml`, the script's first line), conda's and pyenv's records
// on disk, the Windows registry's Python entries, and on request the
// user's interactive login shell. Every machine path passes the local-path
// rule and the path walker before it is touched; a candidate under the
// project that crosses a link is refused. Candidates come back
// deduplicated by environment identity and in priority order.
#pragma once

#include "core/json.h"

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::scanbudget {
class Budget;
}

namespace quorvel::userenvs {

namespace fs = std::filesystem;
using core::Json;

// One interpreter found on the machine. `python` is the path exactly as
// its source wrote it (links never resolved).
struct Candidate {
  std::string python;
  std::string source;
  std::string label;
  bool operator==(const Candidate& o) const {
    return python == o.python && source == o.source && label == o.label;
  }
};

// Source codes; SOURCES lists the first nine in order.
inline constexpr const char* SRC_PROJECT_VENV = "project_venv";
inline constexpr const char* SRC_VSCODE = "vscode";
inline constexpr const char* SRC_PYTHON_VERSION_FILE = "python_version_file";
inline constexpr const char* SRC_ENVIRONMENT_YML = "environment_yml";
inline constexpr const char* SRC_SHEBANG = "shebang";
inline constexpr const char* SRC_LOGIN_SHELL = "login_shell";
inline constexpr const char* SRC_CONDA = "conda";
inline constexpr const char* SRC_PYENV = "pyenv";
inline constexpr const char* SRC_WINDOWS_REGISTRY = "windows_registry";
inline constexpr const char* SRC_ROOT_OVERLAY = "root_overlay";
inline constexpr const char* SRC_SYSTEM = "system";
extern const std::vector<std::string> SOURCES;
extern const std::vector<std::string> PROJECT_SOURCES;       // the five tier-0 hints
extern const std::vector<std::string> PROJECT_PATH_SOURCES;  // project_venv, vscode, shebang

inline constexpr long long MAX_HINT_BYTES = 1048576;
inline constexpr int HINT_FOLDER_CHAIN = 64;
inline constexpr int SHEBANG_BYTES = 512;
inline constexpr double LOGIN_SHELL_TIMEOUT_S = 8.0;
inline constexpr double EMPTY_LOGIN_SHELL_TTL_S = 30.0;
inline constexpr int CONDARC_MAX_ITEMS = 32;
inline constexpr int REGISTRY_MAX_COMPANIES = 64;
inline constexpr int REGISTRY_MAX_TAGS = 64;
inline constexpr int REGISTRY_MAX_VALUES = 32;
inline constexpr const char* LOGIN_SHELL_MARKER = "__QUORVEL_PY__";

// How `discover` uses the login shell: ask it when no valid answer is
// cached, merge only an answer already cached, or leave it out.
enum class LoginShell { Ask, CachedOnly, Never };

struct DiscoverOptions {
  std::optional<std::string> script;  // a path inside the project
  LoginShell login_shell = LoginShell::Ask;
  bool no_follow = false;                   // read hint files without following any link
  scanbudget::Budget* budget = nullptr;     // bounds enumeration and collects issues
};

// The candidates in priority order. Never fails on the machine's state.
std::vector<Candidate> discover(const fs::path& figures_dir, const DiscoverOptions& options = {});

// Login shell: the paths it resolves for `python3` and `python`.
std::vector<std::string> login_shell_pythons();
std::vector<std::string> cached_login_shell_pythons();
bool login_shell_needs_ask();
void forget_empty_login_shell();
// The user's login shell (SHELL, else the password database), or nothing.
std::optional<std::string> login_shell_path();
// The marked answers in one shell output, python3's first.
std::vector<std::string> parse_login_shell_output(const std::string& out);

// The old chain's system interpreters as candidates (source `system`).
// Filled by the wiring from the worker interpreter resolution; nothing
// until then.
using SystemCandidates = std::function<std::vector<std::string>(scanbudget::Budget* budget)>;
void set_system_candidates(SystemCandidates f);
SystemCandidates installed_system_candidates();
std::vector<Candidate> system_candidates(scanbudget::Budget* budget = nullptr);

bool is_project_controlled(const Candidate& candidate, const fs::path& project_root);
int source_tier(const Candidate& candidate, const std::string& project_name = "");
std::vector<Candidate> static_order(std::vector<Candidate> candidates, const std::string& project_name = "");

// Empties the login-shell cache and runs every hook added with `on_reset`
// (the probe cache of candidate evaluation adds its own).
void reset_cache();
void on_reset(std::function<void()> hook);

// The path rules every source obeys.
bool local_path_ok(const std::string& path);
// A prefix's interpreter (python.exe / Scripts\python.exe on Windows,
// bin/python3 / bin/python elsewhere) that passes the file test, or nothing.
std::optional<std::string> prefix_interpreter(const std::string& prefix);

// Conda settings files: the two list keys this reader understands.
struct CondaRc {
  std::vector<std::string> envs_dirs;
  std::vector<std::string> pkgs_dirs;
};
CondaRc parse_condarc(const std::string& text);
// The environment folders conda knows, in order, deduplicated.
std::vector<std::string> conda_prefixes(scanbudget::Budget* budget = nullptr);

// Test seams.
void set_login_shell_timeout_for_tests(double seconds);

}  // namespace quorvel::userenvs
