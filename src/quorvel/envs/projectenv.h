// Project environments and the remembered record: finds a project's own
// virtual environments (.venv, venv, env) from the script's folder up to the
// project folder, never outside it and never through a link; keeps the one
// decision per project about which interpreter renders it (the project
// setting `environment`, written only by remember, remember_default and
// forget); the adoption mode; the once-per-process first-open candidate;
// the candidates offered when an interpreter lacks a module; the stat-based
// identity of interpreter paths; and the in-process caches with their reset.
// It decides no priority: the worker pool's resolution reads the record.
#pragma once

#include "core/json.h"

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::scanbudget {
class Budget;
}

namespace quorvel::projectenv {

namespace fs = std::filesystem;
using core::Json;

extern const std::vector<std::string> VENV_NAMES;  // .venv, venv, env
inline constexpr const char* SETTING_KEY = "environment";
inline constexpr const char* MODE_DEFAULT = "default";
inline constexpr int SYSTEM_PROBE_LIMIT = 8;
inline constexpr const char* CODE_NOT_FOUND = "project_env_not_found";
inline constexpr const char* CODE_CONFIRMATION_REQUIRED = "environment_confirmation_required";
inline constexpr const char* TRIGGER_MISSING_DEPENDENCY = "missing_dependency";
inline constexpr const char* TRIGGER_FIRST_OPEN = "first_open";
inline constexpr const char* TRIGGER_RECOMMENDED = "recommended";
inline constexpr const char* TRIGGER_AUTO_DETECTED = "auto_detected";
inline constexpr const char* TRIGGER_USER_SELECTED = "user_selected";
inline constexpr const char* MODE_DETECT = "detect";
inline constexpr const char* MODE_CONFIRM = "confirm";
inline constexpr const char* MODE_LEGACY = "legacy";
inline constexpr const char* ADOPTION_ENV = "QUORVEL_ENV_ADOPTION";
inline constexpr const char* USER_ENV_DISCOVERY_ENV = "QUORVEL_USER_ENV_DISCOVERY";

// ---------------------------------------------------------- containment

// The resolved candidate when it is the resolved root or below it.
std::optional<fs::path> contained_path(const fs::path& root, const fs::path& candidate);
// The parent pinned with contained_path, the final name appended unresolved.
std::optional<fs::path> contained_file(const fs::path& root, const fs::path& candidate);
bool within(const fs::path& root, const fs::path& path);

// ------------------------------------------------------------ discovery

// The interpreter inside a venv folder (pyvenv.cfg must be a file), or nothing.
std::optional<fs::path> interpreter_of(const fs::path& venv_dir, const std::optional<fs::path>& root);
// Venv folders, nearest layer first, then .venv, venv, env.
std::vector<fs::path> discover(const fs::path& figures_dir, const std::optional<std::string>& script = std::nullopt,
                               scanbudget::Budget* budget = nullptr);
// Forward-slash path relative to the project, or empty when outside.
std::string project_relative(const fs::path& figures_dir, const std::string& python);

// ------------------------------------------------------------- identity

// Absolute, case-normalised for the platform, links not resolved.
std::string executable_key(const std::string& python);
bool same_executable(const std::string& a, const std::string& b);
// (folder, real path of the file).
std::pair<std::string, std::string> env_key(const std::string& python);
// 16 hexadecimal digits; the overlay's identity key appended when given.
std::string env_id(const std::string& python, const Json& env_overlay = nullptr);
// While a read scope lives on this thread, the file status, real path and
// environment key of each path are read from the disk once and answered
// from memory afterwards: one answer assembled from many interpreters
// sees each file once and in one state. Nothing outlives the scope; a
// scope opened inside another shares the outer one. Only for pure reads:
// code that compares a state before and after some work must run outside.
class ReadScope {
 public:
  ReadScope();
  ~ReadScope();
  ReadScope(const ReadScope&) = delete;
  ReadScope& operator=(const ReadScope&) = delete;

 private:
  bool owner_;
};
// Three file-status records as JSON (null where unreadable).
Json interpreter_fingerprint(const std::string& python);
// 16 hexadecimal digits, or empty when the interpreter cannot be read.
std::string environment_generation(const std::string& python);

// ------------------------------------------------------------ the record

// The stored record plus `path` and `exists` (and `redirected` in no-follow
// reading), or null.
Json remembered_record(const fs::path& figures_dir, bool no_follow = false);
// The remembered interpreter when it is an existing file; cached.
std::optional<std::string> remembered(const fs::path& figures_dir);
Json remembered_overlay(const fs::path& figures_dir, const std::optional<std::string>& python = std::nullopt);

struct RememberArgs {
  std::string python;
  bool automatic = false;
  std::string trigger;
  std::string module;
  Json health = nullptr;      // a probe verdict: versions and tier copied
  Json env_overlay = nullptr; // absent: any old overlay dropped
  std::function<bool(const Json& current)> only_if;
};
// Records a decision; false when refused or not written.
bool remember(const fs::path& figures_dir, const RememberArgs& args);
void remember_default(const fs::path& figures_dir);
bool uses_default_chain(const fs::path& figures_dir);
// Whether the project has an interpreter decision of its own: a stored
// record that is not the default chain; also a record that cannot be read
// as one (it may name an interpreter that nobody can check).
bool has_own_decision(const fs::path& figures_dir);
void forget(const fs::path& figures_dir);
bool record_allows_auto_adopt(const Json& record);
// none, confirmed, auto_detected or legacy_auto.
std::string consent_of(const Json& record);
bool generation_changed(const Json& record);
// The project's decision for the status route, without a probe.
Json state(const fs::path& figures_dir);
// The re-entrant lock held across a read of the record and its rewrite.
std::recursive_mutex& decision_lock();

// ------------------------------------------------------------- adoption

std::string adoption_mode();
bool silent_adoption_enabled();
bool legacy_adoption_enabled();
bool auto_adoption_off();

// --------------------------------------------------------- missing module

// A (path, source label) pair of the machine's interpreters.
using Candidate = std::pair<std::string, std::string>;
Json resolve_for_missing_dependency(const fs::path& figures_dir, const std::optional<std::string>& script,
                                    const std::string& module,
                                    const std::optional<std::vector<Candidate>>& system = std::nullopt,
                                    const std::string& excluded = "");
Json probe_system_candidates(const std::vector<Candidate>& candidates, const std::string& module,
                             const std::string& excluded = "");
Json reprobe_system_candidate(const Json& entry, const std::string& module);
Json healthy_system_candidate(const Json& table);
Json auto_adoptable_system_candidate(const Json& table);
Json rejected_system_candidates(const Json& table);

// ------------------------------------------------------ first open, caches

Json first_open_candidate(const fs::path& figures_dir, const std::optional<std::string>& script = std::nullopt);
Json cached_first_open(const fs::path& figures_dir);
// False when the pair was registered before.
bool mark_attempted(const fs::path& figures_dir, const std::string& script);
// Drops conclusions of one project (or of all), clears the system-candidate
// cache and runs the reset hooks.
void reset_cache(const std::optional<fs::path>& figures_dir = std::nullopt);
void add_reset_hook(std::function<void()> hook);
size_t reset_hook_count();

// The project key: resolved path, case-normalised for the platform.
std::string project_key(const fs::path& figures_dir);

// Test seam: the health probe used by first open and the missing-module
// resolution (nothing restores the real one). Also the folder that holds
// worker.py for those probes.
void set_probe_for_tests(std::function<Json(const std::string& python, const std::optional<std::string>& module)> probe);
void set_engine_folder(const std::string& folder);

}  // namespace quorvel::projectenv
