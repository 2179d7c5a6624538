// Conda activation launcher: an interpreter that lives in an environment of
// the user's own Conda installation is started directly by the engine, with
// the variables that `conda activate` would set (its `activate.d` hooks
// included) captured once through `conda run` and merged into the child's
// environment. The launch decision depends only on the interpreter path and
// the file system; activation fails closed (LauncherUnavailable, code
// conda_launcher_unavailable), is never cached as a failure, and the
// captured variables live in this process's memory only.
//
// Also: the launch-context key that partitions every per-interpreter cache,
// the DLL folders of Conda-shaped prefixes that are not activated
// (Windows), the clean-up of capture files and the no-capture scope that the
// pool holds while it starts sessions under its lock.
#pragma once

#include "core/json.h"
#include "core/process.h"
#include "quorvel/envs/runtime.h"

#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::launcher {

namespace fs = std::filesystem;
using core::Environment;
using core::Json;

inline constexpr const char* KIND_DIRECT = "direct";
inline constexpr const char* KIND_CONDA = "conda";
inline constexpr const char* ENV_DISABLE = "QUORVEL_CONDA_ACTIVATION";
inline constexpr const char* UNAVAILABLE_CODE = "conda_launcher_unavailable";
inline constexpr double CAPTURE_TIMEOUT = 60.0;
inline constexpr double STALE_RESULT_AGE = 180.0;
inline constexpr double KILL_BUDGET = 1.0;
inline constexpr const char* RESULTS_DIRNAME = "probe-results";

// How to start one interpreter through activation: paths only.
struct CondaLauncher {
  // Throws std::invalid_argument when either path is empty.
  CondaLauncher(std::string conda_exe, std::string prefix);
  std::string conda_exe;
  std::string prefix;
  std::string kind = KIND_CONDA;
  // {kind, conda_exe, prefix}: a fact to store, never read back to execute.
  Json public_json() const;
};

// Every activation failure.
class LauncherUnavailable : public runtime::ActivationUnavailable {
 public:
  explicit LauncherUnavailable(const std::string& message) : runtime::ActivationUnavailable(message) {}
};
// A cache miss inside a no-capture scope: capture outside the lock, retry.
class CaptureDeferred : public LauncherUnavailable {
 public:
  explicit CaptureDeferred(const std::string& message) : LauncherUnavailable(message) {}
};

// Variable → value, or nothing where activation removed the variable.
using Delta = std::map<std::string, std::optional<std::string>>;

// The switch is "0", "no", "off" or "false" (trimmed, any case).
bool disabled();
// The Conda prefix holding an interpreter (its folder's parent holds
// conda-meta), links not resolved; nothing otherwise.
std::optional<std::string> conda_prefix_of(const std::string& python);
// The prefix state of the interpreter's Conda prefix, or empty.
std::string env_state_of(const std::string& python);
// 16 hexadecimal digits over the metadata activation depends on, or empty
// when none of it can be read. Contains no path.
std::string prefix_state(const std::string& prefix);
// The installation roots of the user's Conda installations, in order.
std::vector<std::string> installation_roots();
// The absolute conda executable that owns a prefix, or nothing.
std::optional<std::string> find_conda_exe(const std::string& prefix);
// The launcher of an interpreter, or nothing (start it directly).
std::optional<CondaLauncher> launcher_for_interpreter(const std::string& python);
// The prefix of a Conda-shaped interpreter that will not be activated.
std::optional<std::string> unlocated_conda_prefix(const std::string& python);
// Throws LauncherUnavailable for such an interpreter.
void raise_if_unlocated(const std::string& python);
// Throws LauncherUnavailable when the interpreter lies in an environment of
// a Conda installation whose conda executable is not usable now.
void raise_if_trusted_root_unusable(const std::string& python);
// "conda|exe|prefix|state", "direct|state" or "direct".
std::string context_key(const std::string& python);

// The activation delta, from the cache or one capture. Throws
// LauncherUnavailable or CaptureDeferred. Timeout in seconds (nothing: 60).
Delta activated_delta(const std::string& python, const CondaLauncher& launcher,
                      std::optional<double> timeout = std::nullopt);
// The child environment: nothing means the engine's own environment.
std::optional<Environment> merge_env(const std::optional<CondaLauncher>& launcher, const std::string& python,
                                     const std::optional<Environment>& base,
                                     std::optional<double> timeout = std::nullopt);
// The one entry for the environment of any child of a target interpreter.
std::optional<Environment> activate_env(const std::string& python, const std::optional<Environment>& base,
                                        std::optional<double> timeout = std::nullopt);
// activate_env as the activation callback of a runtime probe.
runtime::EnvFor activating();
// activate_env within a budget: the environment and the seconds left.
std::pair<std::optional<Environment>, double> activate_within(const std::string& python,
                                                              const std::optional<Environment>& base,
                                                              double budget);
// Captures ahead of time; nothing to do without activation.
void prewarm(const std::string& python, std::optional<double> timeout = std::nullopt);

// While alive, the current thread may only use cached deltas. Nests.
class NoCapture {
 public:
  NoCapture();
  ~NoCapture();
  NoCapture(const NoCapture&) = delete;
  NoCapture& operator=(const NoCapture&) = delete;

 private:
  bool previous_;
};
bool in_no_capture();

// Whether a CaptureDeferred is anywhere along the error's chain of nested
// causes.
bool is_capture_deferred(const std::exception_ptr& error);
// The verdict's code is conda_launcher_unavailable.
bool is_unavailable(const Json& verdict);

// DLL folders of a Conda-shaped prefix that is not activated (Windows only;
// empty elsewhere). The platform flag lets tests exercise both layouts.
std::vector<std::string> prefix_dll_dirs(const std::string& python, std::optional<bool> windows = std::nullopt);
std::optional<Environment> with_prefix_dll_path(const std::string& python, const std::optional<Environment>& base,
                                                bool delta = false, std::optional<bool> windows = std::nullopt);

// Start-up housekeeping: sweeps stale capture files, schedules one later
// sweep and removes remembered capture files at exit. Idempotent.
void startup();
// Removes the entries of probe-results older than 180 s.
void sweep_stale();

// Test seams: drop the capture cache; count the captures run.
void reset_for_tests();
int captures_run_for_tests();

}  // namespace quorvel::launcher
