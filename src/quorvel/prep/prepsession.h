// Preparation sessions: the resumable, confirmable way of bringing one
// target of a project (a script, or a known panel) to a successful run.
// One session per (project, target key), in memory only. A session holds
// the current immutable plan, the execution attempts made under it, the
// dependency preparations it started or joined, the actions the backend
// issued (opaque ids, bound to the config revision and the impact shown)
// and their outcomes.
//
// Identity layers: the session id; the config revision (rises only when
// what would run changes); the observation sequence (moves on every
// observable change); the attempt id (the plan id of one execution). The
// phase is never stored: every report derives it (`derive`, a pure
// function of the facts). A claim runs under the session lock as one step:
// compare the revision, check the plan still holds, claim, hand over.
#pragma once

#include "core/json.h"
#include "quorvel/prep/execpolicy.h"
#include "quorvel/prep/preparation.h"
#include "quorvel/prep/prepfollow.h"
#include "quorvel/prep/runintent.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::prepsession {

using core::Json;
namespace fs = std::filesystem;

inline constexpr int SESSION_VERSION = 1;
inline constexpr size_t MAX_SESSIONS = 64;
inline constexpr double IDLE_TTL_S = 1800;
inline constexpr size_t MAX_CONSUMED_ACTIONS = 32;
inline constexpr size_t MAX_DEP_ATTEMPTS = 16;
inline constexpr double REPLAN_WAIT_S = 30.0;
inline constexpr size_t PINNED_MISSING_LIMIT = 8;

extern const std::vector<std::string> PHASES;
extern const std::vector<std::string> OUTCOME_KINDS;
extern const std::vector<std::string> CHECK_STATUSES;
extern const std::vector<std::string> ACTION_KINDS;

// A refusal with its code, message, HTTP status and params.
class SessionError : public std::runtime_error {
 public:
  SessionError(std::string code, const std::string& message, int status, Json params = Json::object())
      : std::runtime_error(message), code(std::move(code)), status(status), params(std::move(params)) {}
  std::string code;
  int status;
  Json params;
};

// ------------------------------------------------------- pure functions

Json checks_of(const preparation::PreparationPlan& plan);
Json origin_facts(const Json& offer);
// The static argument schema of a script target (complete or partial), or null.
Json arguments_schema(const preparation::PreparationPlan& plan);
Json requirements_of(const preparation::PreparationPlan& plan, const Json& checks, const Json& runtime_missing = nullptr,
                     const Json& missing_input = nullptr, const Json& workdir_hint = nullptr);
// The public form of an attempt's missing-dependency record: what installing
// the module would take, or why it cannot be offered and what the user may
// do instead; null for no record.
Json public_missing(const Json& record);
// {phase, outcome{kind, code?, reason?}, runnable, execution_finished, figure_captured}.
Json derive(const Json& facts);
bool attempt_running(const Json& attempt_fact);
Json failed_figures_of(const Json& registration);
std::string target_key(const Json& target);
Json public_target(const Json& target);
execpolicy::SpecKey spec_key_of(const preparation::PreparationPlan& plan);
std::string fingerprint_of(const preparation::PreparationPlan& plan);

// ------------------------------------------------------------- records

struct Attempt {
  std::string attempt_id, action_id;
  long long config_revision = 0;
  double created_at = 0;
  bool finalized = false;
  Json finalize = nullptr;
  Json missing = nullptr;
  std::string profile = "safe";
  std::optional<long long> epoch;
  // A retry with another entry: the attempt it replaced and its code; the
  // cause that stands when such a retry itself picked a wrong entry.
  std::string entry_origin, entry_origin_code, cause_override;
};

struct DepAttempt {
  std::string plan_id, action_id;
  long long config_revision = 0;
  double created_at = 0;
  Json impact = nullptr;
  std::string impact_digest, module;
  bool joined = false;
  Json finished = nullptr;  // {state, code, retryable, committed}
  bool absorbed = false;
  // The (state, stage) pair of the last change notice, under its own lock:
  // progress events compare it without the session lock.
  std::shared_ptr<std::mutex> notice_mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::pair<std::string, std::string>> last_notified =
      std::make_shared<std::pair<std::string, std::string>>();
  Json progress = nullptr;
};

struct Action {
  std::string id, kind;
  long long config_revision = 0;
  std::optional<std::string> attempt_id;  // none while unclaimed; for cancel, the work it cancels
  Json impact = Json::object();
  std::string impact_digest;
  Json impact_core = Json::object();
  std::string module, target_kind, scope_policy;
  // confirm_native_run: its one-time token and the attempt it is bound to.
  std::string confirm_token, bound_attempt;
  bool open() const { return kind == "cancel" || !attempt_id; }
};

struct Session {
  std::string session_id, project_id, project_root;
  Json target;
  preparation::PlanPtr plan;
  std::string fingerprint;
  double created_at = 0;
  std::atomic<double> touched_at{0};
  long long config_revision = 1;
  long long observation_seq = 0;
  std::vector<Attempt> attempts;
  std::vector<DepAttempt> dep_attempts;
  Json dependency_delta = nullptr;
  std::vector<Action> actions;  // issue order
  Json stale = nullptr;          // {reason}
  std::string signature;
  execpolicy::AttemptLedger ledger;
  // Set by the user or a project close without the session lock.
  std::atomic<bool> cancel_requested{false};
  // Set with cancel_requested: stops an automatic Python change.
  std::shared_ptr<std::atomic<bool>> python_change_cancel = std::make_shared<std::atomic<bool>>(false);
  // The last attempt's id and script, readable without the session lock
  // (the project cancel listener may not take it).
  std::pair<std::string, std::string> last_attempt() const;
  void set_last_attempt(const std::string& id, const std::string& script);
  // The script of the session's run intent, beside intent_until.
  std::string intent_script() const;
  void set_intent_script(const std::string& script);
  // Follow-ups of a run (entry retry, native fallback, Python change).
  std::optional<runintent::RunIntent> intent;
  // The deadline of an active intent, else 0: other sessions' conflict
  // test reads it without this session's lock.
  std::atomic<double> intent_until{0};
  void sync_intent_flag() { intent_until = intent && intent->active() ? intent->deadline : 0; }
  std::optional<prepfollow::PyChange> python_change;
  long entry_retry_run = 0, python_change_run = 0;
  // The remedy shown and its inputs' caches.
  Json last_remedy = nullptr;
  std::string last_remedy_attempt;
  Json last_ai_edit = nullptr;
  std::optional<std::string> last_ai_edit_key;
  std::map<std::string, Json> no_figure_hint;  // attempt plan id -> hint or null
  std::recursive_mutex lock;

 private:
  mutable std::mutex tail_mu_;
  std::string tail_, tail_script_, intent_script_;
};
using SessionPtr = std::shared_ptr<Session>;

// The impact a run shows: it executes the user's script, installs nothing.
Json run_impact(const Session& s, const preparation::PreparationPlan& plan);

// ----------------------------------------------------------- providers

// Hands a registered plan to the service's execution thread with the
// completion callback as its on-done hook; may throw.
using Launch = std::function<void(const preparation::PlanPtr& plan, const preparation::OnDone& on_done)>;
// Registers a successful script attempt's figures: {registered, code?,
// unlinked_stems, partial, failed_figures}.
using Finalize =
    std::function<Json(const preparation::PlanPtr& plan, const preparation::PreparationResult& result)>;
// Starts or joins a confirmed dependency job: {plan_id, started, joined,
// progress}; throws SessionError-like failures as quorvel::Error.
using Prepare = std::function<Json(const fs::path& project_root, const std::string& script,
                                   const std::string& impact_digest, const std::string& target_kind,
                                   const std::string& module, const std::string& scope_policy,
                                   const std::function<void(const Json& snapshot)>& on_event)>;

struct ActArgs {
  Launch launch;
  Finalize finalize;
  std::optional<std::string> impact_digest;
  Prepare prepare;
  bool desktop_initiated = false;
  bool page_confirmed = false;
  std::optional<std::string> confirm_token;
  std::optional<std::string> transfer_from;
};
struct ActResult {
  SessionPtr session;
  bool claimed = false;
  std::string kind;
};

// What the dependency layer answers about jobs; waiting until dependency
// repair is built.
struct DependencyJobs {
  std::function<bool(const std::string& plan_id)> is_running;
  std::function<Json(const std::string& plan_id)> cancel_status;
};

class SessionService {
 public:
  using Clock = std::function<double()>;
  explicit SessionService(preparation::PreparationService* svc = nullptr, size_t max_sessions = MAX_SESSIONS,
                          double idle_ttl_s = IDLE_TTL_S, Clock clock = nullptr);

  SessionPtr get(const std::string& session_id, const std::string& project_id);
  // Throws SessionError preparation_session_not_found.
  SessionPtr session(const std::string& session_id, const std::string& project_id);
  // Creates or reuses; never runs user code. Gives (session, created).
  std::pair<SessionPtr, bool> check(const std::string& project_id, const fs::path& project_root, const Json& target,
                                    bool force = false);
  // Throws SessionError; a launch failure passes through unchanged.
  ActResult act(const std::string& session_id, const std::string& project_id, const std::string& action_id,
                std::optional<long long> expected_revision, const ActArgs& args);
  Json report(const SessionPtr& s, bool awaiting_input = false, const Json& runtime_input = nullptr,
              bool expose_confirm = false);
  size_t size();
  // Advances a session's run intent by one step; never creates one.
  void advance(const SessionPtr& s);
  // The fix journeys of a project's sessions that have made an attempt.
  Json fix_journeys(const std::string& project_id);

  // Change notices {session_id, project_id, target, config_revision}.
  std::function<void(const Json& notice)> notifier;
  std::function<bool()> ai_connected;
  std::function<Json(const fs::path&, const std::string&)> ai_edit_lookup;
  DependencyJobs jobs;

  // Test seams: the planner (default preparation::plan_for).
  std::function<preparation::PreparationPlan(const preparation::PlanArgs&)> planner;

 private:
  preparation::PreparationService& svc();
  void sweep();
  bool retained(const SessionPtr& s);
  bool active_locked(Session& s);
  void notify(const SessionPtr& s);
  preparation::PreparationPlan plan_of(const fs::path& root, const std::string& project_id, Json& target);
  Json observe_locked(Session& s, bool awaiting_input, Json& attempt_fact, Json& facts, Json& pending_missing);
  void sync_actions(Session& s, bool attempt_is_running, bool dep_running, const Json& pending_missing,
                    const Json& attempt_fact, const Json& checks);
  void withdraw_unclaimed(Session& s);
  void mark_stale(Session& s, const std::string& reason);
  bool claim_run(const SessionPtr& s, Action& action, const ActArgs& args);
  bool claim_prepare(const SessionPtr& s, Action& action, const ActArgs& args, bool& apply_end,
                     std::string& job_id);
  void claim_cancel(const SessionPtr& s, Action& action);
  void dependency_event(const SessionPtr& s, const std::string& plan_id, const Json& snapshot);
  void replan_after_dependency(SessionPtr s, std::string plan_id);
  // What follows an attempt (entry retry, native fallback, Python change)
  // and the run intent, in prepsession_followups.cpp and
  // prepsession_intent.cpp; the remedy in prepsession_remedy.cpp.
  struct FollowUp {
    preparation::PlanPtr plan;
    execpolicy::SpecKey key;
    bool entry_retry = false;
    std::string cause;
  };
  preparation::OnDone completion_of(const SessionPtr& s, const std::string& attempt_id, const ActArgs& args);
  void complete_attempt(const SessionPtr& s, const std::string& attempt_id, const ActArgs& args,
                        const preparation::PlanPtr& plan, const preparation::PreparationResult& result);
  Json observe_missing(const Session& s, const preparation::PlanPtr& plan, const preparation::PreparationResult& r);
  std::optional<FollowUp> plan_entry_retry(const SessionPtr& s, const preparation::PlanPtr& plan,
                                           const preparation::PreparationResult& r, const std::string& code);
  std::optional<FollowUp> plan_fallback(const SessionPtr& s, const std::string& attempt_id,
                                        const preparation::PlanPtr& plan, const preparation::PreparationResult& r,
                                        const std::string& cause, const std::optional<std::string>& entry,
                                        bool desktop, bool confirmed);
  bool start_fallback(const SessionPtr& s, const std::string& finished, const FollowUp& f, const ActArgs& args,
                      bool confirmed);
  Json plan_python_change(const SessionPtr& s, const preparation::PlanPtr& plan,
                          const preparation::PreparationResult& r, bool desktop);
  std::optional<FollowUp> change_python_and_replan(const SessionPtr& s, const Json& change,
                                                   const std::shared_ptr<std::atomic<bool>>& cancel);
  void start_python_rerun(const SessionPtr& s, const std::string& finished, const FollowUp& f, const ActArgs& args);
  bool native_confirm_offered(Session& s);
  // The attempt a report shows: the last one, or the attempt an entry
  // retry replaced when that retry itself picked a wrong entry.
  std::string shown_attempt(Session& s);
  void sync_follow_up_actions(Session& s, bool attempt_is_running, bool dep_running, const Json& pending_missing,
                              const Json& attempt_fact, const Json& checks);
  bool claim_confirm_native(const SessionPtr& s, Action& action, const ActArgs& args);
  void on_project_cancel(const std::string& project_id, const std::optional<std::string>& script,
                         const std::optional<std::string>& keep);
  bool follow_up_planned_for_cause(Session& s, const std::string& cause, const execpolicy::SpecKey& next,
                                   bool desktop, bool confirmed, bool cancelled, execpolicy::Decision& d);
  // Run intents.
  void claim_arm(const SessionPtr& s, Action& action, const SessionPtr& older, const ActArgs& args);
  void advance_locked(const SessionPtr& s, bool& apply_end, std::string& job_id);
  void follow_intent(Session& s, const preparation::PreparationPlan& old_plan, const Json& old_stale);
  void consume_intent(Session& s, const std::string& attempt_id);
  bool intent_live(Session& s, bool expire = true);
  // The remedy of a report.
  Json remedy_of(Session& s, const Json& derived, const Json& pending_missing, const preparation::PlanPtr& shown_plan,
                 const preparation::PreparationResult* shown);
  std::mutex arm_mu_;

  preparation::PreparationService* svc_;
  size_t max_sessions_;
  double idle_ttl_s_;
  Clock clock_;
  std::mutex mu_;  // the two maps only
  std::map<std::string, SessionPtr> by_id_;
  std::map<std::pair<std::string, std::string>, SessionPtr> by_key_;
};

// The process-wide registry.
SessionService& sessions();

}  // namespace quorvel::prepsession
