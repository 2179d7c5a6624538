// Dependency repair, its shared core: the closed vocabularies (install
// targets, progress states, error codes, impact and scope words), the error
// type RepairError, the repair lock and the in-process tables every flow of
// the repair uses (single-package repair, joint preparation, package jobs,
// the pre-run gate), and the small shared mechanisms: environment keys and
// fingerprints, repair rounds and the attempted set, plan ids, claims of
// running jobs with the project guard `unless_installing`, cancel flags and
// commit marks, the impact record with its digest and delta, the dependency
// scope checks of managed environments, the pinned base interpreter with its
// background warm-up, the supported Python range and the reset of it all.
//
// Two install targets only: the project's own virtual environment (changed
// in place) and the engine's managed per-project environment (a new
// generation per change). Everything here lives in process memory.
//
// The pip runner is `piprunner`, the checks after pip `depverify`, the
// progress records and their events `depprogress`; plan types of the flows
// (single-package plans, joint preparation plans, package jobs) live in
// their own modules, which register a reset step here (`add_reset_step`).
#pragma once

#include "core/error.h"
#include "core/json.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace quorvel::envlease {
class EnvironmentBusy;
}
namespace quorvel::depplan {
struct JointPlan;
}

namespace quorvel::deprepair {

namespace fs = std::filesystem;
using core::Json;

inline constexpr const char* LOGGER = "quorvel.deprepair";

// ------------------------------------------------------------- vocabulary

inline constexpr const char* TARGET_PROJECT_VENV = "project_venv";
inline constexpr const char* TARGET_MANAGED = "quorvel_managed";
inline constexpr const char* TARGET_SYSTEM = "system_interpreter";  // offer-only, never an install target
extern const std::vector<std::string> TARGETS;                      // project_venv, quorvel_managed

inline constexpr const char* STATE_IDLE = "idle";  // a progress id without a record
inline constexpr const char* STATE_PREPARING = "preparing";
inline constexpr const char* STATE_DOWNLOADING_PYTHON = "downloading_python";
inline constexpr const char* STATE_CREATING_ENV = "creating_env";
inline constexpr const char* STATE_INSTALLING = "installing";
inline constexpr const char* STATE_VERIFYING = "verifying";
inline constexpr const char* STATE_DONE = "done";
inline constexpr const char* STATE_FAILED = "failed";
inline constexpr const char* STATE_CANCELLED = "cancelled";
extern const std::vector<std::string> STAGES;           // the five non-terminal states in order
extern const std::vector<std::string> TERMINAL_STATES;  // done, failed, cancelled
bool is_terminal(const std::string& state);

inline constexpr const char* FLOW_SINGLE = "single";
inline constexpr const char* FLOW_JOINT = "joint";

inline constexpr int IMPACT_VERSION = 2;
inline constexpr const char* SCOPE_PROJECT_VENV_IN_PLACE = "project_venv_in_place";
inline constexpr const char* SCOPE_MANAGED_GENERATION = "managed_generation";
inline constexpr const char* ROLLBACK_NONE = "none_partial_changes_possible";
inline constexpr const char* ROLLBACK_GENERATION_ATOMIC = "generation_atomic";
inline constexpr const char* TRUST_USER_SPECIFIED_UNVERIFIED = "user_specified_unverified";
inline constexpr const char* TRIGGER_DEPENDENCY_REPAIR = "dependency_repair";
inline constexpr const char* SCOPE_POLICY_SWITCH = "switch";

inline constexpr int MAX_DEPENDENCY_REPAIR_ROUNDS = 3;
inline constexpr double PLAN_TTL_S = 600;
inline constexpr double INSTALL_TIMEOUT_S = 900;
inline constexpr double PIP_PROBE_TIMEOUT_S = 60;
inline constexpr double SELFTEST_TIMEOUT_S = 180;
inline constexpr const char* PLAN_ID_PREFIX = "dp-";
inline constexpr const char* LEGACY_REBUILD_PROGRESS_ID = "managed-rebuild";
// Exactly 32 lowercase hexadecimal digits.
bool is_rebuild_progress_id(const std::string& id);

// Error codes of the repair.
inline constexpr const char* ERROR_UNRESOLVED = "dependency_unresolved";
inline constexpr const char* ERROR_NOT_ALLOWED = "dependency_install_not_allowed";
inline constexpr const char* ERROR_ALREADY_ATTEMPTED = "dependency_already_attempted";
inline constexpr const char* ERROR_ALREADY_PRESENT = "dependency_already_present";
inline constexpr const char* ERROR_INTERPRETER_PINNED = "dependency_interpreter_pinned";
inline constexpr const char* ERROR_CANCELLED = "dependency_install_cancelled";
inline constexpr const char* ERROR_INSTALL_FAILED = "dependency_install_failed";
inline constexpr const char* ERROR_INSTALL_TIMEOUT = "dependency_install_timeout";
inline constexpr const char* ERROR_REQUIRES_BUILD = "dependency_requires_build";
inline constexpr const char* ERROR_NOT_FOUND = "dependency_not_found";
inline constexpr const char* ERROR_NETWORK = "dependency_network_unavailable";
inline constexpr const char* ERROR_CONFLICT = "dependency_conflict";
inline constexpr const char* ERROR_IMPORT_STILL_FAILED = "dependency_import_still_failed";
inline constexpr const char* ERROR_SELFTEST_FAILED = "dependency_worker_selftest_failed";
inline constexpr const char* ERROR_REQUIREMENT_INVALID = "package_requirement_invalid";
inline constexpr const char* ERROR_PIP_UNAVAILABLE = "pip_unavailable";
inline constexpr const char* ERROR_MANAGED_UNAVAILABLE = "managed_env_unavailable";
inline constexpr const char* ERROR_MANAGED_CREATE_FAILED = "managed_env_create_failed";
inline constexpr const char* ERROR_MANAGED_BROKEN = "managed_env_broken";
inline constexpr const char* ERROR_MANAGED_WRITE_FAILED = "managed_env_write_failed";
inline constexpr const char* ERROR_PLAN_STALE = "repair_plan_stale";
inline constexpr const char* ERROR_BUSY = "dependency_install_busy";
inline constexpr const char* ERROR_NATIVE_SESSION = "environment_in_use_by_native_session";
inline constexpr const char* ERROR_ROUNDS_EXHAUSTED = "dependency_repair_rounds_exhausted";
inline constexpr const char* ERROR_IMPACT_CHANGED = "dependency_impact_changed";
inline constexpr const char* ERROR_IMPACT_REQUIRED = "dependency_impact_required";
inline constexpr const char* ERROR_INVALID_PROGRESS_ID = "invalid_progress_id";
inline constexpr const char* ERROR_CONSISTENCY_FAILED = "dependency_consistency_failed";
inline constexpr const char* ERROR_HASH_MISMATCH = "dependency_hash_mismatch";
inline constexpr const char* ERROR_PLAN_BLOCKED = "dependency_plan_blocked";
inline constexpr const char* ERROR_PREPARATION_REQUIRED = "dependency_preparation_required";
inline constexpr const char* ERROR_USER_ENV_UNVERIFIABLE = "user_environment_unverifiable";
// Codes of neighbouring modules that travel as a RepairError.
inline constexpr const char* CODE_ENVIRONMENT_MUTATING = "environment_mutating";
inline constexpr const char* CODE_PROJECT_ENV_NOT_FOUND = "project_env_not_found";
inline constexpr const char* CODE_CONDA_UNAVAILABLE = "conda_launcher_unavailable";
// Every ERROR_ value above, in that order.
extern const std::vector<std::string> ERROR_CODES;
// ERROR_CODES joined with the private Python runtime's codes: the codes a
// log line or a task diagnostic may carry in the clear.
const std::set<std::string>& logged_error_codes();

// A failure of a repair flow with a stable code, a message (the code when
// empty) and named extra fields (`pinned`, `health`, `impact`,
// `impact_digest`, `joint`, `imports`, `not_found`, ...). The HTTP routes
// decide the status; 409 is only the default.
class RepairError : public Error {
 public:
  RepairError(const std::string& code, const std::string& message = "", Json extra = Json::object(),
              int status = 409);
  const Json& extra() const { return extra_; }

 private:
  Json extra_;
};

// ------------------------------------------------------- lock and tables

// The repair lock: one re-entrant lock over every table of the repair
// (these below and the plan tables of the flows). Held only for table
// reads and writes, never across a process, a probe or a network call.
std::recursive_mutex& repair_lock();

// A cancel flag, set by another thread and polled by pip's executor.
class CancelEvent {
 public:
  void set() { flag_.store(true); }
  bool is_set() const { return flag_.load(); }

 private:
  std::atomic<bool> flag_{false};
};
using CancelHandle = std::shared_ptr<CancelEvent>;

// A progress listener joined to a job; called outside the lock.
using ProgressListener = std::function<void(const Json& snapshot)>;

// One claimed job: who it belongs to and what it will change.
struct ActiveJob {
  std::string project;  // project fingerprint
  std::string digest;   // impact digest
  std::string scope;    // dependency scope (scope_of)
  std::string flow = FLOW_JOINT;
};

// The tables of the core. Read and written only under repair_lock().
struct State {
  std::map<std::string, Json> progress;                                 // progress id -> record
  std::map<std::string, long long> progress_seq;                        // progress id -> write count
  std::map<std::string, CancelHandle> cancels;                          // progress id -> flag
  std::map<std::string, double> committed;                              // progress id -> wall time of commit
  std::set<std::string> running;                                        // claimed ids
  std::map<std::string, ActiveJob> active_jobs;                         // claimed id -> facts
  std::map<std::tuple<std::string, std::string, std::string>, std::string> joined;  // (fp, scope, digest) -> id
  std::map<std::string, std::vector<ProgressListener>> listeners;       // progress id -> listeners
  std::map<std::pair<std::string, std::string>, int> rounds;            // (fp, script) -> successes
  std::set<std::tuple<std::string, std::string, std::string>> attempted;  // (fp, env key, requirement)
  std::set<std::pair<std::string, std::string>> gate_skipped;          // (fp, script)
  std::vector<Json> missing_evidence;                                   // depprogress
  std::vector<Json> missing_commands;                                   // depprogress
};
State& state();

// A flow's own tables join the reset: the step runs under the repair lock
// with the project fingerprint, or nothing for a full reset. Registered
// once per module (at static initialisation).
using ResetStep = std::function<void(const std::optional<std::string>& project_fp)>;
void add_reset_step(ResetStep step);

// ------------------------------------------------- keys, fingerprints, ids

// The project fingerprint of the managed environments (16 hex digits).
std::string project_fp(const fs::path& project);
// The key of the environment lease and of the attempted set: the
// interpreter's absolute, normalised path; without one the target kind, a
// colon and the project fingerprint.
std::string env_key(const std::string& target_kind, const std::string& python, const fs::path& project);
// The managed fingerprint for the managed target, else the venv
// fingerprint of the interpreter.
std::string fingerprint(const std::string& target_kind, const std::string& python, const fs::path& project);
// 16 hex digits over the interpreter path and the time and size of the
// interpreter file and of pyvenv.cfg ("-" for a file that cannot be read).
std::string fingerprint_project_venv(const std::string& python);
// "absent" without a managed interpreter, else created_at:generation:venv fingerprint.
std::string fingerprint_managed(const fs::path& project);
// "dp-" and 32 URL-safe Base64 characters of 24 random bytes.
std::string new_plan_id();
// The first 16 hex digits of the SHA-256 of the text.
std::string opaque(const std::string& text);

// (mode, path in case-normal form, automatic), or nothing for no record or
// a record written by a repair.
using SelectionSignature = std::optional<std::tuple<std::string, std::string, bool>>;
SelectionSignature selection_signature(const fs::path& project);
// Throws repair_plan_stale "形成计划期间项目的解释器选择变了，请重新开始"
// when the project's signature is no longer `earlier`.
void selection_unchanged(const fs::path& project, const SelectionSignature& earlier);

// ------------------------------------------------ rounds, attempts, marks

int rounds_used(const fs::path& project, const std::string& script);
int rounds_remaining(const fs::path& project, const std::string& script);
void note_round(const fs::path& project, const std::string& script);

void note_attempted(const fs::path& project, const std::string& env_key, const std::string& requirement);
bool was_attempted(const fs::path& project, const std::string& env_key, const std::string& requirement);
// Whether any environment of the project holds the requirement as attempted.
bool attempted_anywhere(const fs::path& project, const std::string& requirement);

void mark_gate_skipped(const fs::path& project, const std::string& script);
bool gate_skipped(const fs::path& project, const std::string& script);
void clear_gate_skipped(const fs::path& project, const std::string& script);

// Cancel flags by progress id: registered at the start of a job, set by a
// cancel route, dropped at its end.
CancelHandle register_cancel(const std::string& id);
// Sets the flag; false when the id has none.
bool request_cancel(const std::string& id);
CancelHandle cancel_handle(const std::string& id);
void drop_cancel(const std::string& id);

// The commit point of a job was passed (its next emits carry `committed`).
void mark_committed(const std::string& id);
bool is_committed(const std::string& id);
// Drops commit marks older than PLAN_TTL_S.
void prune_commit_marks();

// ---------------------------------------------------------------- claims

// Claims the id for one running job; false when it is already claimed.
// With a project and a digest the joined index (project, scope, digest)
// points at it.
bool claim(const std::string& id, const std::string& project_fp = "", const std::string& digest = "",
           const std::string& scope = "", const std::string& flow = FLOW_JOINT);
// Ends a claim: the running set, the write counter, the active entry and a
// joined pointer that still names the id.
void release(const std::string& id);
bool is_running(const std::string& id);
// The running job of (project fingerprint, scope, digest), or nothing.
std::optional<std::string> joined_job(const std::string& project_fp, const std::string& scope,
                                      const std::string& digest);
// Whether a claimed job belongs to the project.
bool installing(const fs::path& project);
// Runs `action` under the repair lock when no claimed job belongs to the
// project; otherwise throws envlease::EnvironmentBusy environment_mutating
// "这个项目上有依赖安装正在进行中，请等它结束再改环境。". The action is short
// and never calls back into the repair.
void unless_installing(const fs::path& project, const std::function<void()>& action);
// Joins a listener to a claimed job whose record is not terminal; false
// otherwise (the caller then reads the final record itself).
bool add_listener(const std::string& id, ProgressListener listener);

// ---------------------------------------------------------------- impact

// Everything pip receives for a plan; disclosure and execution both
// derive from it.
struct PipInputs {
  std::vector<std::string> requirements;
  std::vector<std::string> constraints;
  std::map<std::string, std::vector<std::string>> hashes;
  bool require_hashes = false;
  std::vector<std::string> adapter;
};

// The arguments of impact_of, by name.
struct ImpactInputs {
  std::string target_kind;
  std::vector<std::string> requirements, constraints;
  bool require_hashes = false;
  std::vector<std::string> adapter, groups;
  bool creates_environment = false;
  std::optional<Json> private_python;  // the private Python offer payload, or nothing
  std::string fingerprint;             // the environment fingerprint
  std::string scope_policy;            // "" or "switch"
  std::vector<std::string> drops, changes;
  std::vector<Json> user_specified;  // {import_name, requirement}
};
// The impact record (version 2): every list sorted, no path of the machine.
Json impact_of(const ImpactInputs& in);
// 32 hex digits of SHA-256 over compact JSON, keys sorted, non-ASCII escaped.
std::string impact_digest(const Json& impact);
// {added, already_installed, unchanged, target_changed, scope_widened};
// either record may be null.
Json impact_delta(const Json& previous, const Json& current);

struct ManagedScope {
  bool creates_environment = false;
  std::optional<Json> private_python;
  std::string bound_python;  // the managed interpreter, "" when none
};
// Throws RepairError managed_env_unavailable, or the private Python's
// disk-space error.
ManagedScope managed_scope(const fs::path& root, const std::string& target_kind);
// The (drops, changes) of a scope switch; empty unless the policy is "switch".
std::pair<std::vector<std::string>, std::vector<std::string>> effects(const fs::path& root,
                                                                      const std::vector<std::string>& requirements,
                                                                      const std::vector<std::string>& constraints,
                                                                      const std::string& scope_policy);
// The impact shown for a joint plan, or nothing when the managed
// environment or the private Python cannot serve it.
std::optional<Json> offer_impact(const fs::path& root, const depplan::JointPlan& joint,
                                 const std::string& target_kind, const std::string& python,
                                 const std::string& scope_policy = "");

// ----------------------------------------------------------------- scope

// The project-relative directory of the script ("." at the root).
std::string scope_of(const std::string& script);
// At most 20 conflicts of the planned set with the ledger of other scopes.
std::vector<Json> scope_conflicts(const fs::path& root, const std::string& script, const depplan::JointPlan& joint);
depplan::JointPlan with_scope_check(const fs::path& root, const std::string& script, const depplan::JointPlan& joint,
                                    const std::string& target_kind, const std::string& scope_policy);
std::pair<std::vector<std::string>, std::vector<std::string>> switch_effects(
    const fs::path& root, const std::vector<std::string>& requirements,
    const std::vector<std::string>& constraints = {});

// ------------------------------------------------------ base interpreter

// True or false once known; nothing while unknown (a background probe on
// the thread quorvel-base-python is started, never waited for).
std::optional<bool> managed_available();
// The pinned base of this thread, else the cached answer, else a probe.
std::optional<std::string> base_python();
// Pins the base interpreter of the calling thread for its lifetime.
class PinnedBase {
 public:
  explicit PinnedBase(const std::string& python);
  ~PinnedBase();
  PinnedBase(const PinnedBase&) = delete;
  PinnedBase& operator=(const PinnedBase&) = delete;

 private:
  std::optional<std::string> previous_;
};
std::string pinned_base_python();
bool base_python_cached();
// Records a base interpreter that exists now (the private Python runtime
// just provisioned), so that the next plan in this process builds on it.
void note_base_python(const std::string& python);
// {min: "3.10", max: "3.14"}.
Json supported_python_range();

// ----------------------------------------------------------- shared bits

// {python, source, variable} when a global explicit render interpreter is
// in force, else nothing.
std::optional<Json> pinned_payload();
// Throws dependency_interpreter_pinned with extra `pinned` under a pin.
void refuse_if_pinned();
// Nothing when a base interpreter exists; else the private Python offer
// payload; throws managed_env_unavailable or the disk-space error.
std::optional<Json> private_python_offer();
// environment_in_use_by_native_session or dependency_install_busy, with
// the lease's message.
RepairError busy_error(const envlease::EnvironmentBusy& busy);

// Forgets the project's plans, gate skips, rounds and attempted entries
// (and the pool's unreadable-install marks); without a project every
// table, the base interpreter cache, and a new epoch.
void reset_state(const std::optional<fs::path>& project = std::nullopt);

}  // namespace quorvel::deprepair
