// The task core of AI work: the contract a task must meet (TaskEnvelope
// with its Budget), the evidence of verification (CheckResult) and the
// rules that turn evidence into an outcome, the closed sets of the core,
// the protocols of task adapters and executors with the adapter registry,
// and the driver that takes one task through its phases to one outcome.
//
// A task is one row of the AI history database (`sessions`): its request's
// idempotency is the ledger reservation, its recovery after a restart the
// closing of dead owners, its facts the task columns of that row. The
// verdicts are the artifact inspector's four; `unknown` never counts as
// `verified`, an agent that exits normally is not a completed task, and a
// task with an unmet item is never `completed`. The task core never
// rewrites an existing user script by itself: only the session bridge
// drives an executor that writes existing user files.
#pragma once

#include "core/json.h"
#include "quorvel/ai/history/history.h"
#include "quorvel/base/exectrace.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>


namespace quorvel::ai_tasks {

using core::Json;

constexpr int SCHEMA_VERSION = 1;

inline constexpr std::array<std::string_view, 6> OUTCOMES = {"completed", "partial",   "needs_input",
                                                             "failed",    "cancelled", "interrupted"};
inline constexpr std::array<std::string_view, 6> PHASES = {"planning",        "executing", "verifying", "correcting",
                                                           "ready_to_commit", "committing"};
inline constexpr std::array<std::string_view, 5> LAYERS = {"L1", "L2", "L3", "L4", "L5"};
inline constexpr std::array<std::string_view, 2> VERIFICATION_KINDS = {"figure", "persistence"};
inline constexpr std::array<std::string_view, 2> STAGES = {"precommit", "postcommit"};
inline constexpr std::array<std::string_view, 3> ROLES = {"goal", "preserve", "integrity"};
inline constexpr std::array<std::string_view, 3> BUDGET_KEYS = {"agent_runs", "renders", "corrections"};
inline constexpr const char* DETERMINISTIC = "deterministic";

// The constraint ids and reason codes that may stand in clear in the
// session-end log line and in diagnostics. Adapters and verifiers may use
// others; those are hashed there.
extern const std::array<std::string_view, 29> UNMET_CONSTRAINT_IDS;
extern const std::array<std::string_view, 56> UNMET_REASON_CODES;

// --------------------------------------------------------------- errors

// The contract does not hold; raised before any session is registered, so
// the task certainly did not run. what() is the code, then ": " and the
// detail when there is one.
class ContractError : public std::invalid_argument {
 public:
  ContractError(std::string code, std::string detail = "");
  const std::string& code() const { return code_; }
  const std::string& detail() const { return detail_; }

 private:
  std::string code_, detail_;
};

// A failure with a stable code reported by an executor or an adapter.
class TaskError : public std::runtime_error {
 public:
  TaskError(std::string code, std::string detail = "");
  const std::string& code() const { return code_; }
  const std::string& detail() const { return detail_; }

 private:
  std::string code_, detail_;
};

// The user must decide or look first; the candidate is dropped and nothing
// is committed.
class NeedsInput : public TaskError {
 public:
  explicit NeedsInput(std::string reason = "", std::string reason_code = "needs_input", Json data = nullptr);
  const std::string& reason() const { return reason_; }
  const std::string& reason_code() const { return reason_code_; }
  const Json& data() const { return data_; }

 private:
  std::string reason_, reason_code_;
  Json data_;
};

// A counted budget would be exceeded.
class BudgetExceeded : public TaskError {
 public:
  explicit BudgetExceeded(std::string key);
  const std::string& key() const { return key_; }

 private:
  std::string key_;
};

// -------------------------------------------------------------- contract

struct Budget {
  long long max_agent_runs = 1;
  long long max_renders = 2;
  double max_wall_s = 900.0;
  long long max_corrections = 0;

  // Validates a wire object (null or missing: the defaults); throws
  // ContractError.
  static Budget from_json(const Json& wire);
  Json to_json() const;
  // The limit of a budget key (agent_runs, renders, corrections).
  long long limit_of(std::string_view key) const;
};

// The contract frozen when a task request is accepted.
struct TaskEnvelope {
  std::string task_type;
  std::string project_key;
  std::string user_intent;
  std::string executor;
  std::optional<std::string> client_request_id;
  Json input_refs = Json::array();
  Json target_refs = Json::array();
  Json base_revision = Json::object();
  Json constraints = Json::object();
  std::vector<std::string> allowed_writes;
  bool new_figures = false;
  std::vector<std::string> required_checks;
  std::vector<std::string> send_to_model;
  Budget budget;
  std::optional<std::string> parent_task_id;
  int schema_version = SCHEMA_VERSION;

  // Validates the wire form in a fixed order; the first failure raises
  // ContractError.
  static TaskEnvelope from_json(const Json& wire);
  // The wire form; the copy stored with a session leaves the intent out.
  Json to_json(bool include_intent = true) const;
};

// Whether a task type has the shape [a-z][a-z0-9_]{1,39}.
bool valid_task_type(std::string_view task_type);

// What the contract asks of the agent registry: whether an executor id
// names a known agent (the internal built-in one counts). The wiring
// installs the adapters' registry (ai_agents::get_agent); without a lookup
// only the deterministic executor passes.
void set_agent_lookup(std::function<bool(const std::string& executor)> lookup);
const std::function<bool(const std::string&)>& installed_agent_lookup();

// -------------------------------------------------------------- evidence

// One piece of verification evidence; construction refuses a layer, stage,
// role, verdict or kind outside its set (std::invalid_argument naming the
// field and the value).
struct CheckResult {
  struct Details {
    std::string claim;
    std::string method;
    std::string kind = "figure";
    std::optional<std::string> reason_code;
    Json observed = Json::object();
    std::vector<std::string> not_covered;
  };
  CheckResult(std::string id, std::string layer, std::string stage, std::string role, std::string verdict,
              Details details);
  CheckResult(std::string id, std::string layer, std::string stage, std::string role, std::string verdict)
      : CheckResult(std::move(id), std::move(layer), std::move(stage), std::move(role), std::move(verdict),
                    Details{}) {}

  std::string id, layer, stage, role, verdict, claim, method, kind;
  std::optional<std::string> reason_code;
  Json observed;
  std::vector<std::string> not_covered;

  // {id, layer, stage, role, kind, verdict, claim, method, reason_code,
  // observed, not_covered}
  Json to_json() const;
};

struct UnmetItem {
  UnmetItem(std::string id, std::string reason, std::string detail_text = "", Json data_map = nullptr)
      : constraint_id(std::move(id)),
        reason_code(std::move(reason)),
        detail(std::move(detail_text)),
        data(std::move(data_map)) {}
  std::string constraint_id;
  std::string reason_code;
  std::string detail;  // left out of the JSON form when empty
  Json data = nullptr;  // left out when null or empty
  Json to_json() const;
  bool operator==(const UnmetItem& o) const {
    return constraint_id == o.constraint_id && reason_code == o.reason_code && detail == o.detail && data == o.data;
  }
};
Json unmet_json(const std::vector<UnmetItem>& items);

// What an adapter's planning gives.
struct Plan {
  std::vector<std::string> steps;
  std::optional<std::string> needs_input;  // a reason code: ask the user, execute nothing
};

// not_applicable left out; nothing left: not_applicable; else failed over
// unknown over verified.
std::string aggregate_verdict(const std::vector<std::string>& verdicts);
// {figure: {verdict, checks}, persistence: {verdict, checks}}
Json verification_summary(const std::vector<CheckResult>& checks);
// Every pre-commit check verified or not applicable.
bool precommit_admits(const std::vector<CheckResult>& checks);
// The outcome and the unmet items of the evidence.
std::pair<std::string, std::vector<UnmetItem>> derive_outcome(bool committed, const std::vector<CheckResult>& checks,
                                                              const std::vector<std::string>& required);

// ----------------------------------------------------- adapters, executors

class TaskRun;

// What an executor makes: a candidate the adapter judges and the executor
// commits or discards.
struct Candidate {
  virtual ~Candidate() = default;
};
using CandidatePtr = std::shared_ptr<Candidate>;

// Turns one kind of task into a plan and judges its candidates. The
// optional operations are offered through the has_ questions.
class TaskAdapter {
 public:
  virtual ~TaskAdapter() = default;
  virtual std::string task_type() const = 0;
  virtual std::vector<std::string> validate(const TaskEnvelope& envelope) = 0;
  virtual Plan plan(const TaskEnvelope& envelope) = 0;
  virtual std::vector<CheckResult> verify(const std::string& stage, TaskRun& run, const CandidatePtr& candidate) = 0;
  // {message_key, params}
  virtual Json explain(const std::string& outcome, const std::vector<UnmetItem>& unmet) = 0;

  virtual bool has_hold() const { return false; }
  virtual std::optional<NeedsInput> hold(const CandidatePtr& candidate);
  virtual bool has_settle_hold_on_cancel() const { return false; }
  virtual bool settle_hold_on_cancel(const CandidatePtr& candidate);
  virtual bool has_correction() const { return false; }
  // A mapping with a text `prompt`, or null to decline.
  virtual Json correction(TaskRun& run, const std::vector<CheckResult>& failing);
};
using AdapterPtr = std::shared_ptr<TaskAdapter>;

// Makes the candidate and commits or discards it.
class Executor {
 public:
  virtual ~Executor() = default;
  virtual std::string executor_id() const = 0;
  virtual std::string kind() const = 0;  // "agent" or "deterministic"
  virtual bool writes_user_files() const = 0;
  virtual std::optional<bool> creates_only() const { return std::nullopt; }
  virtual CandidatePtr execute(TaskRun& run) = 0;
  virtual void commit(TaskRun& run, const CandidatePtr& candidate) = 0;
  virtual void discard(TaskRun& run, const CandidatePtr& candidate) = 0;
  virtual bool has_correct() const { return false; }
  virtual CandidatePtr correct(TaskRun& run, const CandidatePtr& candidate, const Json& feedback);
};

// The process-wide registry of task adapters by task type. Registering
// another object under a taken type, or a type of the wrong shape, throws
// std::invalid_argument; the same object again changes nothing.
void register_adapter(const AdapterPtr& adapter);
void unregister_adapter(const std::string& task_type);
// Throws ContractError task_type_unknown.
AdapterPtr get_adapter(const std::string& task_type);

// ---------------------------------------------------------------- driver

// A flag that is set once; long actions of an executor may wait on it.
class CancelEvent {
 public:
  void set();
  bool is_set() const;
  // Waits until it is set or the time has passed; whether it is set.
  bool wait_for(double seconds) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ = false;
};

// The context of one task execution, made only by the driver. The drive
// runs on one thread; `cancel` and the cancel flag may come from others.
class TaskRun {
 public:
  TaskRun(std::string task_id, TaskEnvelope envelope, std::function<double()> clock = {});
  TaskRun(const TaskRun&) = delete;
  TaskRun& operator=(const TaskRun&) = delete;

  const std::string task_id;
  const TaskEnvelope envelope;
  Plan plan;
  // The execution trace of the task: a null trace until a caller sets one.
  exectrace::TracePtr trace = exectrace::null_trace();
  // Correction-round records {round, failed, next}, in order.
  Json attempts = Json::array();

  // Adds n to a counted budget, or throws BudgetExceeded (recording
  // nothing) when the limit would be passed.
  void charge(std::string_view key, long long n = 1);
  long long used(std::string_view key) const;
  double elapsed() const;
  double remaining() const;
  bool expired() const;
  bool cancelled() const { return cancel_.is_set(); }
  const CancelEvent& cancel_event() const { return cancel_; }
  // {agent_runs, renders, corrections, wall_s}
  Json budget_used() const;

 private:
  friend struct Drive;
  friend bool cancel(const std::string& task_id);
  std::function<double()> clock_;
  double start_;
  CancelEvent cancel_;
  std::mutex commit_gate_;
  bool committing_ = false;  // under the commit gate
  mutable std::mutex used_mu_;
  std::map<std::string, long long, std::less<>> used_ = {{"agent_runs", 0}, {"renders", 0}, {"corrections", 0}};
  // The trace's open phase span, the spans started per name and the codes
  // of the latest failing pre-commit checks.
  std::optional<std::pair<std::string, std::optional<std::string>>> open_span_;
  std::map<std::string, long long> span_counts_;
  std::vector<std::string> kept_codes_;
};
using TaskRunPtr = std::shared_ptr<TaskRun>;

// The session status of an outcome: timeout when the drive timed out, else
// cancelled, interrupted, failed, and done for completed, partial and
// needs_input.
std::string session_status(const std::string& outcome, bool timed_out);
// The trace code of a failing check: its id (reduced to stable codes, never
// names) and its reason.
std::string check_code(const CheckResult& check);

struct RunOptions {
  ai_history::DbPath db;
  std::function<double()> clock;  // monotonic seconds; none: the steady clock
};

// Self-contained: validates, reserves and registers the task, drives it on
// the calling thread and writes the final state. Only a deterministic
// executor that creates new files may write user files this way. The task
// status record plus `deduped`; ContractError before anything is
// registered.
Json run_task(const TaskEnvelope& envelope, Executor& executor, const RunOptions& options = {});

// Registered by the session bridge, which reserved and registered the row
// itself and writes the final state: the run, now cancellable; then the
// drive, which gives {outcome, error, timed_out, task_result}; or, when
// the start failed in between, the discard.
TaskRunPtr begin_registered(const std::string& task_id, const TaskEnvelope& envelope,
                            std::function<double()> clock = {});
Json drive_registered(const TaskRunPtr& run, Executor& executor, const ai_history::DbPath& db = {});
void discard_registered(const std::string& task_id);

// True when the cancel is accepted: the task will certainly not commit.
bool cancel(const std::string& task_id);

// {schema_version, task_id, task_type, status, phase, outcome,
// verification, budget_used, error, parent_task_id, final}, or none when
// the session is unknown or no task.
std::optional<Json> load(const std::string& task_id, const ai_history::DbPath& db = {});

// Registers the outcome vocabulary with the execution trace; done once, on
// first use of the driver.
void register_vocabularies();

}  // namespace quorvel::ai_tasks
