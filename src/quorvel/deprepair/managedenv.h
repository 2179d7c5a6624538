// Managed environments: one virtual environment per project that the engine
// creates and owns, under `environments/<fp>/` of the data folder (never
// inside the project, never shared between projects), built in
// generations. Every install builds a complete new environment in a folder
// of its own (`envs/<generation>/`), and activation, one whole write of the
// manifest `environment.json`, is the commit point. The manifest keeps the
// generations, the active pointer and the ledger of what the engine
// installed. This module runs no pip command: installers register, mark,
// activate and retire generations through it.
//
// A manifest of another schema (a later engine's) counts as absent for
// every reader, and no writer replaces it: registration then fails with a
// write failure.
#pragma once

#include "core/childrecord.h"
#include "core/error.h"
#include "core/json.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::managedenv {

namespace fs = std::filesystem;
using core::Json;

inline constexpr const char* LOGGER = "quorvel.managedenv";
inline constexpr const char* ENVIRONMENTS_DIR = "environments";
inline constexpr const char* MANIFEST_NAME = "environment.json";
inline constexpr const char* REASON_MISSING = "missing_dependency";
inline constexpr const char* REASON_USER = "user_requested";
inline constexpr const char* STATE_INCOMPLETE = "incomplete";
inline constexpr const char* STATE_READY = "ready";
// An in-place change of the active generation was cut short (the engine
// ended while it ran) and the check afterwards did not pass, or has not
// passed yet: the environment is not used until it is repaired.
inline constexpr const char* STATE_NEEDS_REPAIR = "needs_repair";
// The folder beside the manifest that names the children writing into the
// environment while they run.
inline constexpr const char* RUNNING_DIR = "running";
inline constexpr const char* LEGACY = "legacy";
inline constexpr size_t SNAPSHOT_LIMIT = 12;
inline constexpr size_t LEDGER_LIMIT = 64;
inline constexpr size_t REASON_CHARS = 200;
inline constexpr int VENV_TIMEOUT_S = 300;
inline constexpr int CHECK_TIMEOUT_S = 60;
inline constexpr int64_t MIN_FREE_BYTES = 209715200;
inline constexpr const char* CODE_WRITE_FAILED = "managed_env_write_failed";
inline constexpr const char* CODE_CREATE_FAILED = "managed_env_create_failed";
inline constexpr const char* CODE_UNAVAILABLE = "managed_env_unavailable";

// A strict manifest write that failed (or was refused over a manifest of
// another schema): code managed_env_write_failed.
class WriteFailed : public Error {
 public:
  explicit WriteFailed(const std::string& message) : Error(CODE_WRITE_FAILED, message, 500) {}
};
// An id of the wrong shape, re-registering an active or ready generation,
// activating an unregistered one: code invalid_argument.
class InvalidArgument : public Error {
 public:
  explicit InvalidArgument(const std::string& message) : Error("invalid_argument", message, 400) {}
};

// First 16 hex digits of SHA-256 of the project's identity text.
std::string project_fingerprint(const fs::path& project);
fs::path environments_root();
fs::path env_dir(const fs::path& project);
fs::path manifest_path(const fs::path& project);
fs::path snapshot_dir(const fs::path& project);
// Throws InvalidArgument unless the id is lowercase letters, digits and '-'.
void check_generation_id(const std::string& generation);
fs::path generation_dir(const fs::path& project, const std::string& generation);
fs::path generation_python(const fs::path& project, const std::string& generation);
// The given generation, else the active one, else `legacy`.
fs::path venv_dir(const fs::path& project, const std::optional<std::string>& generation = std::nullopt);
fs::path venv_python(const fs::path& project, const std::optional<std::string>& generation = std::nullopt);
std::string base_interpreter_fingerprint(const fs::path& python);

// The manifest, or nothing when missing, unreadable, not an object, of
// another schema or without the creation mark.
std::optional<Json> read_manifest(const fs::path& project);
Json new_manifest(const fs::path& project, const fs::path& base);
// Whole and atomic; strict throws WriteFailed, else a warning and false.
// Never writes over a manifest of another schema.
bool write_manifest(const fs::path& project, const Json& manifest, bool strict);
std::optional<Json> update_manifest(const fs::path& project, const Json& fields);
void touch(const fs::path& project);
void mark_incomplete(const fs::path& project, const std::string& reason);
void mark_ready(const fs::path& project);

// id -> record, in manifest order (a `legacy` record for the old layout).
std::vector<std::pair<std::string, Json>> generations(const fs::path& project);
std::optional<std::string> active_generation(const fs::path& project);
std::string fresh_generation(const fs::path& project, const std::string& identity);
void register_generation(const fs::path& project, const std::string& generation,
                         const std::vector<std::string>& requirements, const std::vector<std::string>& constraints,
                         const std::string& identity, const fs::path& base, const std::string& runtime_id = "");
// (ok, detail).
std::pair<bool, std::string> create_generation_venv(const fs::path& project, const std::string& generation,
                                                    const fs::path& base);
std::pair<bool, std::string> create_venv(const fs::path& project, const fs::path& base);
void mark_generation(const fs::path& project, const std::string& generation, const std::string& state,
                     const std::string& reason = "");
void activate(const fs::path& project, const std::string& generation,
              const std::optional<std::string>& python_version = std::nullopt,
              const std::optional<std::vector<Json>>& ledger = std::nullopt);
// The active interpreter when it is usable now; starts nothing.
std::optional<fs::path> python_of(const fs::path& project);
bool is_managed_python(const fs::path& project, const fs::path& python);
// The full version the interpreter reports, or empty.
std::string python_version_of(const fs::path& python);

Json ledger_entry(const std::string& import_name, const std::string& distribution,
                  const std::string& requested_specifier, const std::string& resolved_version,
                  const std::string& reason, const std::string& scope = "");
void record_install(const fs::path& project, const Json& entry);
bool forget_install(const fs::path& project, const std::string& distribution);
std::vector<Json> ledger_entries(const fs::path& project);
std::optional<Json> installed_entry(const fs::path& project, const std::string& distribution);
std::vector<std::string> installed_requirements(const fs::path& project);

std::optional<fs::path> record_snapshot(const fs::path& project, const std::string& label, const std::string& text);
std::vector<std::string> list_snapshots(const fs::path& project);

// The public view; starts nothing. `exists` is true when the environment
// is usable now (python_of), and also when its active generation was cut
// short in a change in place (needs_repair) while its interpreter is still
// there: an environment that exists and needs repair, not one to create.
Json state(const fs::path& project);
bool remove(const fs::path& project);

// A half-open minor range ((low major, low minor), (high major, high minor)).
using MinorRange = std::pair<std::pair<int, int>, std::pair<int, int>>;
// (interpreter, major.minor) or nothing: the one place a base is chosen.
std::optional<std::pair<fs::path, std::string>> base_pick(const std::optional<MinorRange>& range = std::nullopt,
                                                          bool with_version = true,
                                                          const std::string& patch_specifier = "");
std::optional<fs::path> base_python(const std::optional<MinorRange>& range = std::nullopt,
                                    const std::string& patch_specifier = "");
std::vector<std::string> rejected_python_versions();
std::vector<std::string> referenced_base_runtimes();
std::vector<std::string> retire_unused(const fs::path& project, const std::function<bool(const fs::path&)>& in_use);

// The take-over of a project's folder from an older packaged install's
// private area, tried once per folder before its first use: adopt_dir
// copies `environments/<fp>` in when the copy passes the check, and
// base_runtime_available says whether a base interpreter folder is there
// (adopting an engine-owned private runtime first). Installed by the
// wiring; without it (the developer program) nothing is taken over.
struct Adoption {
  std::function<bool(const std::vector<std::string>& parts, const std::function<bool(const fs::path&)>& check)>
      adopt_dir;
  std::function<bool(const std::string& home)> base_runtime_available;
};
void set_adoption(Adoption adoption);
// The check a copied candidate folder must pass: a valid manifest, the
// active generation's (else `venv/`) interpreter and pyvenv.cfg, and a
// `home` the base check accepts.
bool adoption_check(const fs::path& candidate, const std::function<bool(const std::string& home)>& base_available);

// Throws package_disk_low when the managed folder's volume has less than
// MIN_FREE_BYTES free.
void require_free_disk(const fs::path& project);

// ---- changes cut short by the end of the engine
//
// Children that write into a managed environment (pip, `python -m venv`,
// the worker self-test) run in a process group of their own and die with
// the thread that started them; while one runs, `ChildRecord` names it in
// `<environment folder>/running/<pid>.json` with its identity and the
// engine's, so that a restarted engine ends a stale child's group (its own
// children included) before it touches that environment.
class ChildRecord {
 public:
  // `folder`: an environment folder (`environments/<fp>`); nothing is
  // recorded for an empty one.
  ChildRecord(const fs::path& folder, long pid);
  ChildRecord(const ChildRecord&) = delete;
  ChildRecord& operator=(const ChildRecord&) = delete;

 private:
  core::ChildRecord record_;
};
// The environment folder of a managed environment's interpreter (any
// generation); empty for any other interpreter.
fs::path folder_of_python(const fs::path& python);
// Ends the process group of every child recorded in the folder whose
// engine is gone and which still runs, and drops records of ended ones;
// the number of groups ended.
int end_stale_children(const fs::path& folder);

// Before a package job changes the active generation in place it marks the
// manifest (`mutating`: the generation, the operation, the distribution and
// the engine that runs it; a strict write, so that no change starts
// unmarked) and removes the mark when the job ended by itself.
void mark_mutating(const fs::path& project, const std::string& op, const std::string& distribution);
void clear_mutating(const fs::path& project);

// A generation whose in-place change was cut short.
struct Interrupted {
  fs::path folder;          // the environment folder
  std::string generation;   // the generation changed in place
  fs::path python;          // its interpreter
  std::string op;           // install, update or uninstall
  std::string distribution;
};
// At start-up, for every environment folder: the stale children ended, and
// when the manifest still carries the mark of an engine that is gone, the
// generation is marked needs_repair with a reason naming the package
// (never ready) and given back to be verified.
std::vector<Interrupted> take_interrupted();
// After the verification of `i`: when it passed the generation is ready
// again, else it stays needs_repair with `detail` in its reason; the mark
// is removed either way.
void settle_interrupted(const Interrupted& i, bool verified, const std::string& detail);

}  // namespace quorvel::managedenv
