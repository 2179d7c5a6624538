// Interpreter health probe: a short child of the candidate interpreter
// reports which Python it is, whether matplotlib and the engine's worker
// script load in it, whether it may create folders under the data folder and
// whether given modules are present; the engine turns the report into a
// verdict {ok, code, support, ...}. The probe measures only: it never runs a
// user's script, never writes into the probed environment (-B) and never
// fails by exception.
#pragma once

#include "core/json.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::healthprobe {

namespace fs = std::filesystem;
using core::Json;

inline constexpr int PYTHON_MIN_MINOR = 10;            // 3.10
inline constexpr int PYTHON_MAX_EXCLUSIVE_MINOR = 15;  // 3.15
extern const std::vector<int> PYTHON_TESTED_MINORS;    // 10..14
inline constexpr int MPL_MIN_MINOR = 8;                // 3.8
inline constexpr int MPL_MAX_EXCLUSIVE_MINOR = 12;     // 3.12
inline constexpr double PROBE_TIME_LIMIT = 120.0;
inline constexpr size_t DETAIL_CUT = 400;

inline constexpr const char* SUPPORT_VERIFIED = "verified";
inline constexpr const char* SUPPORT_UNVERIFIED = "unverified_but_compatible";
inline constexpr const char* SUPPORT_UNSUPPORTED = "unsupported";

inline constexpr const char* CODE_UNUSABLE = "project_env_unusable";
inline constexpr const char* CODE_UNSUPPORTED_PYTHON = "project_env_unsupported_python";
inline constexpr const char* CODE_CACHE_DENIED = "interpreter_cache_denied";
inline constexpr const char* CODE_NO_MATPLOTLIB = "project_env_no_matplotlib";
inline constexpr const char* CODE_WORKER_IMPORT = "project_env_worker_import_failed";
inline constexpr const char* CODE_MODULE_MISSING = "project_env_module_missing";
inline constexpr const char* CODE_CONDA = "conda_launcher_unavailable";

struct ProbeArgs {
  std::string python;
  std::optional<std::string> module;  // decides `ok` when given
  std::vector<std::string> modules;   // reported only
  bool bundled = false;               // the built-in runtime
  std::optional<double> timeout;      // the caller's remaining budget, seconds
  std::string import_mode = "import"; // or "spec"
  std::string project_root;           // spec mode only
  Json env_overlay = nullptr;         // a ROOT overlay record
  // The folder that holds worker.py; empty: beside the engine executable.
  std::string engine_folder;
};

// The verdict; never throws.
Json probe_environment(const ProbeArgs& args);
bool valid_module_name(const std::string& name);
// Whether (major, minor, ...) lies in the supported Python versions.
bool python_in_window(const std::vector<int>& version_info);
// The tier from (major, minor) and a matplotlib version text.
std::string support_status(const std::vector<int>& version_info, const std::string& matplotlib_version);

struct NoteShape {
  bool isolated = false;
  bool spec_mode = false;
  std::optional<std::string> module;
  std::vector<std::string> modules;
};
// What the probe really executed (see the verdict's `execution`).
Json execution_note(const NoteShape& shape, bool started, const Json& report, bool activation_ran);

// A fresh empty folder under cache/probe ("p-…"), else in the temporary
// folder ("quorvel-probe-…"); throws std::system_error when both fail.
fs::path make_scratch_dir();

// Test seam: the probe's time limit (the 120 s), nothing restores it.
void set_time_limit_for_tests(std::optional<double> seconds);

}  // namespace quorvel::healthprobe
