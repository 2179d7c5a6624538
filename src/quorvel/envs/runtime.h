// The built-in render runtime and the start conventions of child
// interpreters: where the runtime lies and whether it is sound, with which
// interpreter arguments and environment a child interpreter starts (the
// built-in runtime, interpreters the engine created, the user's own), the
// import names of the runtime's distributions and the host platform. Keeps
// no state; every call looks at the disk afresh. Apart from the package
// probe it starts no process.
#pragma once

#include "core/error.h"
#include "core/json.h"
#include "core/process.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::runtime {

namespace fs = std::filesystem;
using core::Environment;
using core::Json;

inline constexpr const char* RUNTIME_DIR_NAME = "runtime";
inline constexpr const char* MANIFEST_NAME = "runtime-manifest.json";
inline constexpr int MANIFEST_SCHEMA = 2;
inline constexpr int PROBE_TIMEOUT_S = 60;
inline constexpr int FONT_DIR_TIMEOUT_S = 30;
inline constexpr const char* CODE_MISSING = "bundled_runtime_missing";
inline constexpr const char* CODE_INVALID = "bundled_runtime_invalid";
inline constexpr unsigned CREATE_NO_WINDOW = 0;  // 0x08000000 on Windows only
inline constexpr unsigned INHERIT_CONSOLE = 0;
inline constexpr unsigned CREATE_NEW_CONSOLE = 16;
inline constexpr const char* PRIVATE_PYTHON_BUNDLE_DIR_NAME = "private-python";
inline constexpr const char* PRIVATE_PYTHON_BUNDLE_ENV = "QUORVEL_PRIVATE_PYTHON_BUNDLE";
inline constexpr const char* WORKER_BYTECODE_XOPTION = "quorvel_project_bytecode";
extern const std::vector<std::string> OWNED_ENV_DIRNAMES;  // environments, worker-env, private-python
inline constexpr const char* PLUGIN_RUNTIME_DIRNAME = "mcp-runtime";
inline constexpr const char* MPL_LINKED_CONFIG_DIRNAME = "mpl-userconfig";
// Removed from the environment of every child of the built-in runtime
// (PYTHONPYCACHEPREFIX is removed too and never set).
extern const std::vector<std::string> HOSTILE_VARIABLES;

// The seven fields of `status`.
struct Status {
  bool present = false;
  bool valid = false;
  std::optional<std::string> root;
  std::optional<std::string> python;
  std::optional<Json> manifest;
  std::string code;
  std::optional<std::string> error;
  Json to_json() const;
};

// A transient failure to obtain an activated environment.
class ActivationUnavailable : public Error {
 public:
  explicit ActivationUnavailable(const std::string& message)
      : Error("conda_launcher_unavailable", message, 503, nullptr, true) {}
};

bool is_frozen();
// Whether this engine runs on Windows: the layout of interpreters and
// installations follows it.
bool host_windows();
// File-status tests that never throw: false on any error (links followed).
bool is_dir(const fs::path& path);
bool is_file(const fs::path& path);
bool ships_bundled_runtime();
std::string normalize_arch(const std::optional<std::string>& name);
std::string host_arch();

// Candidate runtime folders in order of trust, duplicates dropped.
std::vector<fs::path> candidate_dirs();
// The interpreter inside a folder (python.exe, bin/python3, bin/python3.*), or nothing.
std::optional<fs::path> interpreter_in(const fs::path& folder);
std::optional<fs::path> runtime_root();
std::optional<Json> read_manifest(const fs::path& root);
std::optional<Json> manifest();
std::string platform_mismatch(const Json& manifest);
Status status();
std::optional<std::string> bundled_python();
std::string repair_hint();
std::vector<fs::path> private_python_bundle_dirs();

// Activation callback of a probe: (interpreter, environment or nothing, time limit) → environment.
using EnvFor = std::function<std::optional<Environment>(const std::string&, const std::optional<Environment>&,
                                                        std::chrono::milliseconds)>;
// Import name → version text (or "unknown"), or nothing when the import failed.
std::map<std::string, std::optional<std::string>> probe_packages(
    const std::string& python, const std::optional<std::vector<std::string>>& names = std::nullopt,
    bool bundled = false, const EnvFor& env_for = nullptr);
// The folder of matplotlib's own fonts as the interpreter reports it
// (matplotlib is imported in a child started like a probe, with the
// environment `env_for` gives, within FONT_DIR_TIMEOUT_S); nothing when
// it cannot say or the folder does not exist.
std::optional<fs::path> matplotlib_font_dir(const std::string& python, bool bundled = false,
                                            const EnvFor& env_for = nullptr);
std::string import_name_of(const std::string& distribution);
std::vector<std::string> default_packages();

std::vector<std::string> child_args();
std::vector<std::string> worker_args(bool bundled);
std::vector<std::string> probe_args(bool bundled = false);
// With a base the result starts from it (an empty base gives only what is
// set); without one from the engine's own environment.
Environment child_env(const std::optional<Environment>& base = std::nullopt);
std::optional<Environment> owned_env(const std::string& python, const std::optional<Environment>& base = std::nullopt);
std::optional<Environment> probe_env(const std::string& python, bool bundled = false);
std::optional<Environment> pip_child_env(const std::string& python, const std::optional<Environment>& env);
bool is_owned_python(const std::string& python);
// The cache root of an owned interpreter, or nothing.
std::optional<fs::path> owned_cache_root(const std::string& python);

}  // namespace quorvel::runtime
