// Preparation plans and their execution. A plan (immutable) says how one
// target would run: interpreter and its evidence, declared dependency
// intents, launch context, working-directory grant and decision, data
// binding, run configuration, `safe` or `native`, budgets. Planning only
// reads decisions other parts own; it runs no user code and installs
// nothing. A result says what actually happened; only the plan's execution
// thread and cancellation write it, under the entry's lock, and readers get
// copies taken under that lock.
//
// The service (`service()`) registers plans, runs each on its own thread
// ("quorvel-prep-" and the plan id's last 8 characters) through a runner
// the HTTP layer gives, checks the plan once more right before executing,
// answers queries, and carries out cancellation (one plan, a project's
// plans, supersession).
//
// What later subsystems decide for planning (the environment decision, the
// pre-run gate and the dependency offer of dependency repair, declared
// intents, the native project epoch) comes through `Services`.
#pragma once

#include "core/json.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quorvel::preparation {

using core::Json;
namespace fs = std::filesystem;

inline constexpr int PLAN_VERSION = 1;
inline constexpr double FINISHED_KEEP_S = 900;
inline constexpr double BUILD_IDLE_TIMEOUT_S = 1200.0;
inline constexpr double BUILD_HARD_TIMEOUT_S = 14400.0;
inline constexpr const char* ERROR_STALE = "preparation_plan_stale";
inline constexpr const char* TARGET_ASSET = "asset";
inline constexpr const char* TARGET_SCRIPT = "script";

extern const std::vector<std::string> STATUSES;       // pending, running, ready, error, cancelled, static_source_available, needs_input
extern const std::vector<std::string> TERMINAL;       // ready, error, cancelled, static_source_available, needs_input
extern const std::vector<std::string> STALE_REASONS;  // grant_changed, environment_changed, data_binding_changed, script_changed
std::string stale_message(const std::string& reason);
bool terminal(const std::string& status);

// A run selection as plans carry it: {config_id, argv, sensitive}.
using RunSel = std::optional<Json>;

struct PreparationPlan {
  std::string plan_id;
  std::string project_id;
  std::string project_root;  // private
  std::string interpreter;   // private; empty when none resolved
  std::string asset_id;
  std::string stem;
  std::optional<std::string> script;
  std::optional<std::string> entry;
  Json static_source = nullptr;
  Json environment = Json::object();
  Json python_requirement = Json{{"declared", false}};
  Json dependency_intents = Json::array();
  Json dependency_conflicts = Json::array();
  Json launch_context = nullptr;
  Json grant = Json::object();
  Json budget = Json::object();
  double created_at = 0;
  Json workdir_decision = nullptr;
  Json required_input = nullptr;
  Json dependency_preparation = nullptr;
  Json binding = nullptr;
  std::string target = TARGET_ASSET;
  RunSel run;
  std::optional<long long> input_remap_generation;
  std::optional<std::string> script_revision;
  std::string execution = "safe";
  Json native_spec = nullptr;  // private
  std::string environment_state;
  Json environment_overlay = nullptr;
  std::optional<std::string> retry_of;
  std::string retry_cause;
  std::vector<std::string> retry_changed;
  Json route = nullptr;
  std::optional<long long> project_epoch;
  std::optional<long long> launch_order;

  // The public payload: no machine path, no argv text.
  Json to_payload() const;
  std::string run_config() const;  // the run selection's id, or ""
};
using PlanPtr = std::shared_ptr<const PreparationPlan>;

struct PreparationResult {
  std::string status = "pending";
  Json existing_runtime = nullptr;
  bool created_runtime = false;
  Json receipt = nullptr;  // the receipt's public payload
  Json error = nullptr;
  Json required_input = nullptr;
  std::optional<double> started_at, finished_at, cancel_requested_at;
  std::string note;
  Json trace = Json::array();  // phase marks {phase, status, facts}
  // Private.
  Json captured = nullptr;
  Json missing_input = nullptr;
  Json workdir_hint = nullptr;
  Json input_facts = nullptr;
  Json to_payload() const;
};

// --------------------------------------------------------------- planning

struct PlanArgs {
  std::string project_id;
  fs::path project_root;
  std::string asset_id;
  std::string stem;
  std::optional<std::string> script;
  std::optional<std::string> entry;
  std::optional<std::string> original_artifact;
  std::optional<fs::path> original_path;
  std::string target = TARGET_ASSET;
  RunSel run;
  std::string execution = "safe";  // safe, native or auto
};
// Reads only; throws std::invalid_argument for another execution value.
PreparationPlan plan_for(const PlanArgs& args);
// The pair (reason, detail) when the plan no longer holds; never throws.
std::optional<std::pair<std::string, Json>> stale_reason(const PreparationPlan& plan, bool source = true);
// Whether a grant change is the one a run's adoption of the user's own
// interpreter implies and nothing else: the old grant expressed nothing, the
// project has still not decided its working directory, and the new grant is
// the user-interpreter default that the project reads now. Reads only.
bool implied_grant_absorbable(const fs::path& project_root, const Json& old_grant, const Json& new_grant);
// The one-click switch a cache-denied interpreter of this source offers:
// "global", "project", "both" or "" (none). With a project root and an
// interpreter, "global" becomes "both" when the project remembers that same
// interpreter by a choice of its own.
std::string cache_denied_switch(const std::string& source, const std::optional<fs::path>& project_root = std::nullopt,
                                const std::string& python = "");
// The source revision of a project script: sha256 hex, ":", schema digest;
// "unreadable" when it cannot be read.
std::string script_revision(const fs::path& project_root, const std::string& script);

// What planning asks of later subsystems.
struct Services {
  // The environment decision of (project, script); `project_exec` false:
  // candidates the project controls are not measured. Throws
  // pool::WorkerError.
  std::function<Json(const fs::path& project, const std::string& script, bool project_exec)> decide_environment;
  // The pre-run gate's payload (code dependency_preparation_required) or null.
  std::function<Json(const fs::path& project, const std::string& script)> gate;
  // The dependency offer of a plan ({plan, impact, impact_digest, ...}) or null.
  std::function<Json(const fs::path& project, const std::string& script)> preparation_offer;
  // {intents: [...], conflicts: [...]} of the script's declared dependencies.
  std::function<Json(const fs::path& project, const std::string& script)> dependency_intents;
  // The project's closing epoch of native sessions.
  std::function<long long(const fs::path& project)> project_epoch;
  // Whether an interpreter the project controls that might run the script
  // (judged on this joint plan) waits for the user's run to be checked.
  std::function<bool(const fs::path& project, const std::string& script, const Json& joint_plan)> project_check_pending;
  // The script's static joint plan payload, or null.
  std::function<Json(const fs::path& project, const std::string& script)> static_joint_plan;
};
void set_services(Services s);
Services services();

// ---------------------------------------------------------------- service

// The runner's answer: the session (opaque), the build reply, created.
struct RunnerOutcome {
  std::shared_ptr<void> session;
  Json reply = Json::object();
  bool created = false;
};
// What the retry hook raises instead of letting the second execution run:
// the plan, planned again for the interpreter the pool switched to, needs
// an answer first; or the plan no longer holds.
struct RetryNeedsInput : std::runtime_error {
  explicit RetryNeedsInput(Json input) : std::runtime_error("retry_needs_input"), required_input(std::move(input)) {}
  Json required_input;
};
struct RetryStale : std::runtime_error {
  RetryStale(std::string why, Json what)
      : std::runtime_error("retry_stale"), reason(std::move(why)), detail(std::move(what)) {}
  std::string reason;
  Json detail;
};
// The runner: takes the plan and the retry hook, which it calls once after
// the pool switched interpreters and before it executes again (the hook may
// throw RetryNeedsInput or RetryStale); throws pool::WorkerError for worker
// failures.
using Runner = std::function<RunnerOutcome(const PlanPtr& plan, const std::function<void()>& before_retry)>;
using OnDone = std::function<void(const PlanPtr& plan, const PreparationResult& result)>;
using Bind = std::function<std::shared_ptr<void>()>;

// What execution asks of the worker pool (filled by the HTTP layer).
struct ExecutionPort {
  // The live session of (script, project, run) without creating anything:
  // {generation, built, control_plane} or null.
  std::function<Json(const PreparationPlan& plan)> peek;
  // The reuse road: the remembered build reply of a built, matching live
  // session {receipt, captured, workdir_hint, binding_matched}, or null.
  std::function<Json(const PreparationPlan& plan)> reuse;
  // After the runner: {receipt, captured, input_facts, binding_matched,
  // changed, workdir_hint, stem_error} of the session and reply.
  std::function<Json(const PreparationPlan& plan, const RunnerOutcome& out)> receipt_of;
  // A worker failure (the pool's error, rethrown inside) to its error
  // record {code, message, ...} and its private fields
  // {missing_input, workdir_hint, input_facts, confirmation, dependency}.
  std::function<Json(const PreparationPlan& plan, std::exception_ptr failure)> map_failure;
  // Force-cancels a session this plan created: "closed", "fenced" or "replaced".
  std::function<std::string(const PreparationPlan& plan, const std::shared_ptr<void>& session)> force_cancel;
  // Invalidates the sessions of the plan's script and run, forcing.
  std::function<void(const PreparationPlan& plan)> invalidate;
};
void set_execution_port(ExecutionPort port);

class PreparationService {
 public:
  PreparationService();
  ~PreparationService();
  PreparationResult register_plan(const PreparationPlan& plan, bool force_rebuild = false,
                                  std::optional<long long> project_epoch = std::nullopt);
  // Throws std::out_of_range for an unknown plan id.
  void start(const std::string& plan_id, Runner runner, Bind bind = nullptr, OnDone on_done = nullptr);
  // A copy of the plan and result, or nothing (unknown, another project).
  std::optional<std::pair<PlanPtr, PreparationResult>> get(const std::string& plan_id, const std::string& project_id);
  // {accepted, reason}
  Json cancel(const std::string& plan_id, const std::string& project_id);
  int cancel_project(const std::string& project_id, const std::optional<std::string>& script = std::nullopt,
                     const std::optional<std::string>& keep = std::nullopt);
  bool cancel_plan(const std::string& plan_id);
  void note_owner(const std::string& plan_id, const std::shared_ptr<void>& session, bool created);
  std::set<std::string> older_than(const std::string& plan_id);
  bool superseded(const std::string& plan_id, const std::set<std::string>& ignoring = {});
  bool launch_blocked(const std::string& plan_id);
  void add_project_cancel_listener(
      std::function<void(const std::string&, const std::optional<std::string>&, const std::optional<std::string>&)> l);
  // Waits for every started thread (tests, shutdown).
  void join_all();
  // The clock of the sweep (tests).
  void set_clock_for_tests(std::function<double()> clock);

 private:
  struct Entry;
  std::shared_ptr<Entry> entry_of(const std::string& plan_id);
  void execute(const std::shared_ptr<Entry>& e, const Runner& runner);
  void finish(const std::shared_ptr<Entry>& e, const std::string& status, const std::string& note);
  // Under the entry's lock: sets the terminal status; false when it already was.
  bool finish_locked(const std::shared_ptr<Entry>& e, const std::string& status, const std::string& note);
  // After the lock: closes the execution trace and records the task diagnostic.
  void terminal_record(const std::shared_ptr<Entry>& e);
  void cancel_session(const std::shared_ptr<Entry>& e, const std::shared_ptr<void>& owned);
  // Plans the entry's target again and lets the fresh plan take over the
  // entry's identity; nothing when it may not (the old plan stays).
  PlanPtr replan_in_place(const std::shared_ptr<Entry>& e);
  void before_retry(const std::shared_ptr<Entry>& e);
  std::mutex mu_;
  std::vector<std::string> order_;
  std::map<std::string, std::shared_ptr<Entry>> entries_;
  long long counter_ = 0;
  std::vector<std::function<void(const std::string&, const std::optional<std::string>&,
                                 const std::optional<std::string>&)>>
      listeners_;
  std::vector<std::thread> threads_;
  std::function<double()> clock_;
};

// The process-wide service.
PreparationService& service();

// The whitelisted diagnostic snapshot of a finished plan.
Json diagnostic_projection(const PreparationPlan& plan, const PreparationResult& result);

}  // namespace quorvel::preparation
