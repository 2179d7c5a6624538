// The task driver: one task through its phases to one outcome, with the
// budget, the cancel-versus-commit gate, correction rounds and the trace.
#include "quorvel/ai/tasks/tasks.h"

#include "core/error.h"
#include "core/strutil.h"
#include "quorvel/export/observation.h"

#include <algorithm>
#include <chrono>
#include <set>

namespace quorvel::ai_tasks {

namespace {

double steady_seconds() { return core::monotonic_seconds(); }

// Accepts a lower-case letter followed by lower-case letters, digits or underscores. The empty
// string is refused first, because the next test reads s[0].
bool lower_word(std::string_view s) {
  if (s.empty() || !(s[0] >= 'a' && s[0] <= 'z')) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

// The failure's type name, as verifier and executor errors name it.
std::string type_name(const std::exception& e) { return observation::error_type(e); }

// The text before the first colon, so "executor_error:some_type" gives "executor_error". Without a
// colon, find returns npos and substr keeps the whole string.
std::string code_part(const std::string& error) { return error.substr(0, error.find(':')); }

// Guards the table below. The helpers take it for one map operation at a time, and cancel releases
// it before taking a run's commit gate, so the two locks are not held together.
std::mutex g_table_mu;
// Callers must hold g_table_mu. The map is allocated once and never freed, so a call during
// process exit cannot meet a destroyed map.
std::map<std::string, TaskRunPtr>& running() {
  static auto* table = new std::map<std::string, TaskRunPtr>();
  return *table;
}

// From here on cancel can find the run. An entry already stored under the same id is replaced.
void put_running(const TaskRunPtr& run) {
  std::lock_guard<std::mutex> g(g_table_mu);
  running()[run->task_id] = run;
}

// After this, cancel returns false for the id. Erasing an absent id does nothing, and others that
// hold the shared pointer keep the run alive.
void drop_running(const std::string& task_id) {
  std::lock_guard<std::mutex> g(g_table_mu);
  running().erase(task_id);
}

// An unknown verdict does not pass, so a check that could not decide blocks like a failed one.
bool passes(const CheckResult& c) { return c.verdict == "verified" || c.verdict == "not_applicable"; }

std::vector<CheckResult> failing_precommit(const std::vector<CheckResult>& checks) {
  std::vector<CheckResult> out;
  for (const auto& c : checks)
    if (c.stage == "precommit" && !passes(c)) out.push_back(c);
  return out;
}

// The sorted (id, reason or verdict) pairs of the failing pre-commit checks.
Json failure_signature(const std::vector<CheckResult>& checks) {
  // The set sorts the pairs and drops duplicates, so two rounds failing the same checks in a
  // different order give equal JSON. admit_correction relies on this when it compares a round with
  // earlier attempts.
  std::set<std::pair<std::string, std::string>> sig;
  for (const auto& c : failing_precommit(checks)) sig.insert({c.id, c.reason_code ? *c.reason_code : c.verdict});
  Json out = Json::array();
  for (const auto& [id, reason] : sig) out.push_back(Json::array({id, reason}));
  return out;
}

// Sorted and without duplicates. These codes go into trace attributes, so they pass through
// check_code rather than using the raw check ids.
std::vector<std::string> kept_codes(const std::vector<CheckResult>& checks) {
  std::set<std::string> codes;
  for (const auto& c : failing_precommit(checks)) codes.insert(check_code(c));
  return {codes.begin(), codes.end()};
}

// The answer to whether another correction round may start. Non-null feedback means yes. A refusal
// means no, with an item to report. With neither, correction was not on offer, and nothing is
// added to the unmet items.
struct Admission {
  Json feedback = nullptr;
  std::optional<UnmetItem> refusal;
};

}  // namespace

// How a drive ended. timed_out is set by halted alone, when time ran out before the commit; a
// timeout noticed after the commit has the error "timeout" but leaves timed_out false, so the
// session status becomes "done".
struct DriveResult {
  std::string outcome;
  std::vector<CheckResult> checks;
  std::vector<UnmetItem> unmet;
  std::optional<std::string> error;
  bool timed_out = false;
};

// The drive and what it does to the run's private state.
struct Drive {
  Drive(TaskAdapter& a, Executor& e, TaskRun& r, const ai_history::DbPath& path)
      : adapter(a), executor(e), run(r), db(path) {}
  // These are references, so the adapter, executor, run and path must outlive the Drive. Both
  // callers hold the adapter's shared pointer in a local for that time.
  TaskAdapter& adapter;
  Executor& executor;
  TaskRun& run;
  const ai_history::DbPath& db;
  std::vector<CheckResult> checks;
  CandidatePtr candidate;
  // Turned true once executor.commit has returned. It stops discard from touching a committed
  // candidate, selects the post-commit span name and decides how errors are turned into an
  // outcome.
  bool committed = false;

  // ---------------------------------------------------------- the trace

  static std::optional<std::string> span_name(const std::string& phase, bool after_commit) {
    // "ready_to_commit" has no span of its own: entering it closes the open validate span and
    // starts nothing until "committing".
    if (phase == "planning") return "plan";
    if (phase == "executing") return "execute";
    if (phase == "verifying") return after_commit ? "verify" : "validate";
    if (phase == "correcting") return "correct";
    if (phase == "committing") return "commit";
    return std::nullopt;
  }

  Json unmet_checks_attribute() const { return Json(run.kept_codes_); }

  // Closes the span of the previous phase and opens one for the new phase. It must run after
  // kept_codes_ is updated, since a validate span that leads to a correction is closed as failed
  // with those codes.
  void observe(const std::string& phase) {
    try {
      const auto next = span_name(phase, committed);
      if (run.open_span_) {
        // These names refer into open_span_, so the reset has to wait until end_span has used
        // them.
        const auto& [name, id] = *run.open_span_;
        exectrace::Opts o;
        if (name == "validate" && next == std::string("correct")) {
          o.error_code = "precommit_not_verified";
          if (!run.kept_codes_.empty()) o.attributes = Json{{"unmet_checks", unmet_checks_attribute()}};
          run.trace->end_span(id, exectrace::STATUS_FAILED, o);
        } else {
          run.trace->end_span(id, exectrace::STATUS_OK, o);
        }
        run.open_span_.reset();
      }
      if (next) {
        exectrace::Opts o;
        // Counts starts per span name, so the first validate has attempt 1 and the validate after
        // one correction has attempt 2.
        o.attempt = ++run.span_counts_[*next];
        const char* kind = (*next == "validate" || *next == "verify") ? "verify" : "phase";
        run.open_span_ = std::make_pair(*next, run.trace->start_span(*next, kind, o));
      }
    } catch (...) {
      // Observation never affects the task.
    }
  }

  // Closes the span left open when the drive ended, with a status taken from the result. Without
  // an open span it does nothing, so a second call is harmless.
  static void settle_span(TaskRun& run, const DriveResult& r) {
    try {
      if (!run.open_span_) return;
      // A copy, unlike in observe, because open_span_ is reset before the values are used.
      const auto [name, id] = *run.open_span_;
      run.open_span_.reset();
      exectrace::Opts o;
      o.attributes = Json{{"outcome", r.outcome}};
      if (name == "validate" && !run.kept_codes_.empty()) o.attributes["unmet_checks"] = Json(run.kept_codes_);
      std::string status;
      // The order matters: timeout wins over the other cases, then cancellation, then any error,
      // and the bare outcome comes last. A task that committed but ran over its time therefore
      // closes this span as a timeout, although its outcome may be "partial".
      if (r.timed_out || r.error == std::string("timeout")) {
        status = exectrace::STATUS_TIMEOUT;
        o.error_code = "timeout";
      } else if (r.outcome == "cancelled") {
        status = exectrace::STATUS_CANCELLED;
      } else if (r.error) {
        status = exectrace::STATUS_FAILED;
        o.error_code = code_part(*r.error);
      } else if (r.outcome == "completed" || r.outcome == "partial" || r.outcome == "needs_input") {
        status = exectrace::STATUS_OK;
      } else {
        status = exectrace::STATUS_FAILED;
        o.error_code = r.outcome;
      }
      run.trace->end_span(id, status, o);
    } catch (...) {
    }
  }

  // ---------------------------------------------------------- the steps

  void phase(const std::string& name) {
    // The row is written before the trace. A failure to write it propagates and ends the drive
    // through the handlers in drive, whereas a trace failure is swallowed.
    ai_history::record_task_phase(run.task_id, name, db);
    observe(name);
  }

  // Cancellation is tested before the time limit, so a run that is both cancelled and expired is
  // reported as cancelled.
  std::optional<std::string> stop() const {
    if (run.cancelled()) return "cancelled";
    if (run.expired()) return "timeout";
    return std::nullopt;
  }

  // Does nothing before a candidate exists or after a commit. Exceptions are swallowed so that a
  // failed clean-up does not replace the outcome being reported.
  void discard() {
    if (!candidate || committed) return;
    try {
      executor.discard(run, candidate);
    } catch (...) {
    }
  }

  // Drops the candidate and builds the result for a reason given by stop. Any reason other than
  // "cancelled" is treated as the timeout.
  DriveResult halted(const std::string& why) {
    discard();
    if (why == "cancelled") return {"cancelled", checks, {{"task", "cancelled"}}, std::nullopt, false};
    return {"failed", checks, {{"budget.max_wall_s", "timeout"}}, std::string("timeout"), true};
  }

  // A verifier that throws yields a single integrity check with the verdict "unknown". Before the
  // commit this blocks it, since unknown does not pass; after the commit it becomes part of the
  // evidence.
  std::vector<CheckResult> guarded_verify(const std::string& stage) {
    try {
      return adapter.verify(stage, run, candidate);
    } catch (const std::exception& e) {
      CheckResult::Details d;
      d.reason_code = "verifier_error";
      d.observed = Json{{"error", type_name(e)}};
      return {CheckResult(stage + ".verifier", "L1", stage, "integrity", "unknown", d)};
    } catch (...) {
      CheckResult::Details d;
      d.reason_code = "verifier_error";
      d.observed = Json{{"error", "unknown"}};
      return {CheckResult(stage + ".verifier", "L1", stage, "integrity", "unknown", d)};
    }
  }

  // Verifies, then asks the adapter whether the user must decide first. A hold leaves by throwing
  // NeedsInput, which drive turns into the outcome "needs_input" after discarding the candidate.
  std::vector<CheckResult> verify_precommit() {
    auto pre = guarded_verify("precommit");
    if (!adapter.has_hold()) return pre;
    // On a cancelled run the hold is normally skipped, so the next stop reports the cancellation.
    // If the adapter settles the hold with true, hold is still asked, and a hold then takes
    // precedence over the cancellation.
    if (run.cancelled()) {
      bool keep = false;
      if (adapter.has_settle_hold_on_cancel()) {
        try {
          keep = adapter.settle_hold_on_cancel(candidate);
        } catch (...) {
          keep = false;
        }
      }
      if (!keep) return pre;
    }
    std::optional<NeedsInput> held;
    try {
      held = adapter.hold(candidate);
    } catch (...) {
      // A hold that throws counts as no hold, and the checks alone decide.
      held.reset();
    }
    if (held) throw *held;
    return pre;
  }

  // Decides on a correction round without charging any budget. The tests run from capability,
  // through the verdicts and the adapter's feedback, to repetition and budget, and the first one
  // that refuses names the reason.
  Admission admit_correction(const std::vector<CheckResult>& pre) {
    if (run.envelope.budget.max_corrections == 0 || !adapter.has_correction() || !executor.has_correct()) return {};
    const auto failing = failing_precommit(pre);
    const UnmetItem not_correctable{"correction", "not_correctable"};
    // Correction needs definite failures. One "unknown" among the failing checks, such as the one
    // from a verifier that threw, refuses the whole round.
    if (std::any_of(failing.begin(), failing.end(), [](const CheckResult& c) { return c.verdict != "failed"; }))
      return {nullptr, not_correctable};
    Json feedback;
    try {
      feedback = adapter.correction(run, failing);
    } catch (...) {
      return {nullptr, not_correctable};
    }
    if (!feedback.is_object() || !feedback.contains("prompt") || !feedback["prompt"].is_string())
      return {nullptr, not_correctable};
    const Json sig = failure_signature(pre);
    // Compares with all earlier rounds, not just the last. If round 1 failed on A, round 2 on B
    // and round 3 on A again, the third is refused as "no_new_failure", which stops the task from
    // going back and forth.
    for (const auto& a : run.attempts)
      if (a["failed"] == sig) return {nullptr, UnmetItem{"correction", "no_new_failure"}};
    // An agent's correction is also an agent run. With the default max_agent_runs of 1, the first
    // execution has used it up (1 >= 1), so even with max_corrections at 1 the refusal is
    // "budget.agent_runs". An agent needs a limit of at least 2 for one correction.
    std::vector<std::string> keys = {"corrections"};
    if (executor.kind() == "agent") keys.push_back("agent_runs");
    for (const auto& k : keys)
      if (run.used(k) >= run.envelope.budget.limit_of(k)) return {nullptr, UnmetItem{"budget." + k, "budget_exhausted"}};
    return {feedback, std::nullopt};
  }

  static void append(std::vector<CheckResult>& to, const std::vector<CheckResult>& more) {
    to.insert(to.end(), more.begin(), more.end());
  }

  // The normal path from plan to post-commit verification. Stops are tested between long actions,
  // so an executor that wants to end early inside one has to watch the run itself. Exceptions are
  // left to drive.
  DriveResult steps() {
    // Only the trace is told here; run_task has already stored the planning phase when it reserved
    // the row.
    observe("planning");
    run.plan = adapter.plan(run.envelope);
    if (run.plan.needs_input)
      return {"needs_input", checks, {{"intent", *run.plan.needs_input}}, std::nullopt, false};
    if (auto s = stop()) return halted(*s);

    phase("executing");
    // Charged before the agent starts, so a limit of 0 ends the drive without running it.
    if (executor.kind() == "agent") run.charge("agent_runs");
    candidate = executor.execute(run);
    if (auto s = stop()) return halted(*s);

    phase("verifying");
    auto pre = verify_precommit();
    // Each pass handles one failed verification: it is recorded in attempts, then either ends the
    // task or leads to a corrected candidate that is verified afresh. Checks of a corrected round
    // are not added to checks; their signature remains in attempts.
    while (!precommit_admits(pre)) {
      // Must be set before phase("correcting") or settle_span, because both read these codes when
      // closing the validate span.
      run.kept_codes_ = kept_codes(pre);
      if (auto s = stop()) {
        append(checks, pre);
        return halted(*s);
      }
      // Must come before this round is pushed to attempts; otherwise the round would match its own
      // signature and be refused as a repeat.
      Admission admission = admit_correction(pre);
      Json next = nullptr;
      if (!admission.feedback.is_null()) next = "correct";
      else if (admission.refusal) next = admission.refusal->reason_code;
      run.attempts.push_back(Json{{"round", static_cast<long long>(run.attempts.size()) + 1},
                                  {"failed", failure_signature(pre)},
                                  {"next", next}});
      if (admission.feedback.is_null()) {
        append(checks, pre);
        discard();
        auto [outcome, unmet] = derive_outcome(false, checks, run.envelope.required_checks);
        if (admission.refusal) unmet.push_back(*admission.refusal);
        return {outcome, checks, unmet, std::string("precommit_not_verified"), false};
      }
      // The adapter's correction call may have taken time, so the run is tested again before
      // budget is charged.
      if (auto s = stop()) {
        append(checks, pre);
        return halted(*s);
      }
      phase("correcting");
      if (executor.kind() == "agent") run.charge("agent_runs");
      run.charge("corrections");
      // If this throws, the assignment does not happen, and the handlers discard the previous
      // candidate.
      candidate = executor.correct(run, candidate, admission.feedback);
      if (auto s = stop()) {
        append(checks, pre);
        return halted(*s);
      }
      phase("verifying");
      pre = verify_precommit();
    }
    append(checks, pre);
    phase("ready_to_commit");
    std::optional<std::string> s;
    {
      // The last stop test and the setting of committing_ form one step under the gate. cancel
      // takes the same gate, so either its flag is seen here and nothing is committed, or it finds
      // committing_ set and returns false.
      std::lock_guard<std::mutex> g(run.commit_gate_);
      s = stop();
      if (!s) run.committing_ = true;
    }
    // Done outside the gate, so a slow discard does not block a caller of cancel.
    if (s) return halted(*s);
    phase("committing");
    executor.commit(run, candidate);
    // If commit throws, this line is not reached: the candidate is discarded and the outcome is
    // "failed".
    committed = true;
    phase("verifying");
    append(checks, guarded_verify("postcommit"));
    auto [outcome, unmet] = derive_outcome(true, checks, run.envelope.required_checks);
    // The work is already committed, so running over time cannot undo it. It lowers "completed" to
    // "partial" and leaves other outcomes as derived.
    if (run.expired()) {
      unmet.push_back({"budget.max_wall_s", "timeout"});
      if (outcome == "completed") outcome = "partial";
      return {outcome, checks, unmet, std::string("timeout"), false};
    }
    return {outcome, checks, unmet, std::nullopt, false};
  }

  // For failures with a code. Before a commit the outcome is "failed" whatever the evidence says;
  // after one, the evidence decides, since the result is in place.
  DriveResult derived_with(const std::string& error) {
    discard();
    auto [outcome, unmet] = derive_outcome(committed, checks, run.envelope.required_checks);
    if (!committed) outcome = "failed";
    return {outcome, checks, unmet, error, false};
  }

  // Turns exceptions from the steps into a result. BudgetExceeded and NeedsInput derive from
  // TaskError, so their handlers must stand before its handler or they would never be reached.
  DriveResult drive() {
    try {
      return steps();
    } catch (const BudgetExceeded& e) {
      discard();
      auto [outcome, unmet] = derive_outcome(committed, checks, run.envelope.required_checks);
      unmet.push_back({"budget." + e.key(), "budget_exhausted"});
      if (committed && outcome == "completed") outcome = "partial";
      return {outcome, checks, unmet, std::string("budget_exhausted"), false};
    } catch (const NeedsInput& e) {
      discard();
      return {"needs_input", checks, {{"intent", e.reason_code(), e.reason(), e.data()}}, std::nullopt, false};
    } catch (const TaskError& e) {
      return derived_with(e.code());
    } catch (const std::exception& e) {
      return derived_with("executor_error:" + type_name(e));
    } catch (...) {
      return derived_with("executor_error:unknown");
    }
  }

  // Falls back to a generic message key, such as "task.outcome.failed", when the adapter throws or
  // returns something other than an object.
  Json explain(const DriveResult& r) {
    try {
      Json e = adapter.explain(r.outcome, r.unmet);
      if (e.is_object()) return e;
    } catch (...) {
    }
    return Json{{"message_key", "task.outcome." + r.outcome}, {"params", Json::object()}};
  }

  Json task_result(const DriveResult& r) {
    Json verification = verification_summary(r.checks);
    verification["unmet"] = unmet_json(r.unmet);
    verification["explain"] = explain(r);
    verification["attempts"] = run.attempts;
    return Json{{"outcome", r.outcome}, {"verification", verification}, {"budget_used", run.budget_used()}};
  }
};

// ------------------------------------------------------------ cancel event

void CancelEvent::set() {
  {
    std::lock_guard<std::mutex> g(mu_);
    set_ = true;
  }
  // Notifying after the lock is released lets a woken waiter take the mutex at once.
  cv_.notify_all();
}

bool CancelEvent::is_set() const {
  std::lock_guard<std::mutex> g(mu_);
  return set_;
}

bool CancelEvent::wait_for(double seconds) const {
  std::unique_lock<std::mutex> g(mu_);
  // The predicate absorbs spurious wake-ups and returns at once if the flag was set before the
  // wait began.
  cv_.wait_for(g, std::chrono::duration<double>(seconds), [this] { return set_; });
  return set_;
}

// ------------------------------------------------------------------ run

TaskRun::TaskRun(std::string id, TaskEnvelope env, std::function<double()> clock)
    : task_id(std::move(id)),
      envelope(std::move(env)),
      clock_(clock ? std::move(clock) : std::function<double()>(steady_seconds)),
      start_(clock_()) {}

// The test and the addition happen under one lock, so concurrent charges cannot pass the limit
// together. With a limit of 2 and 1 used, charging 1 succeeds and charging 2 throws, leaving the
// count at 1. An unknown key is an invalid_argument, not a budget failure.
void TaskRun::charge(std::string_view key, long long n) {
  std::lock_guard<std::mutex> g(used_mu_);
  auto it = used_.find(key);
  if (it == used_.end()) throw std::invalid_argument("unknown budget key: " + std::string(key));
  if (it->second + n > envelope.budget.limit_of(key)) throw BudgetExceeded(std::string(key));
  it->second += n;
}

long long TaskRun::used(std::string_view key) const {
  std::lock_guard<std::mutex> g(used_mu_);
  auto it = used_.find(key);
  return it == used_.end() ? 0 : it->second;
}

// Measured from the construction of the run, so in the registered path the time between
// begin_registered and drive_registered counts as well.
double TaskRun::elapsed() const { return clock_() - start_; }
double TaskRun::remaining() const { return envelope.budget.max_wall_s - elapsed(); }
// Reaching the limit exactly already counts as expired, so a max_wall_s of 0 stops at the first
// test.
bool TaskRun::expired() const { return remaining() <= 0; }

Json TaskRun::budget_used() const {
  return Json{{"agent_runs", used("agent_runs")},
              {"renders", used("renders")},
              {"corrections", used("corrections")},
              {"wall_s", core::round_places(elapsed(), 3)}};
}

// ------------------------------------------------------------ the rules

std::string session_status(const std::string& outcome, bool timed_out) {
  if (timed_out) return "timeout";
  if (outcome == "cancelled" || outcome == "interrupted" || outcome == "failed") return outcome;
  return "done";
}

std::string check_code(const CheckResult& c) {
  std::string id;
  const std::string& raw = c.id;
  // Splits at the first dot only. "layout.overlap" is kept whole, "layout.My Plot" becomes
  // "layout", and an id starting with "data" is cut to "data", since the rest may carry a name.
  // With no usable first part the id is "unknown".
  const auto dot = raw.find('.');
  const bool data = raw.rfind("data", 0) == 0;
  const bool whole =
      !data && (dot == std::string::npos ? lower_word(raw)
                                         : lower_word(std::string_view(raw).substr(0, dot)) &&
                                               lower_word(std::string_view(raw).substr(dot + 1)));
  if (whole) id = raw;
  else if (data) id = "data";
  else if (lower_word(std::string_view(raw).substr(0, dot))) id = raw.substr(0, dot);
  else id = "unknown";
  std::string reason = c.reason_code ? *c.reason_code : c.verdict;
  if (!lower_word(reason)) reason = "unknown";
  return id + ":" + reason;
}

void register_vocabularies() {
  static std::once_flag once;
  std::call_once(once, [] {
    try {
      exectrace::register_vocabulary("outcome", std::span<const std::string_view>(OUTCOMES));
    } catch (...) {
    }
  });
}

// ------------------------------------------------------------ the driver

namespace {

std::string trace_status(const std::string& session) {
  if (session == "done") return exectrace::STATUS_OK;
  if (session == "failed") return exectrace::STATUS_FAILED;
  if (session == "cancelled") return exectrace::STATUS_CANCELLED;
  if (session == "timeout") return exectrace::STATUS_TIMEOUT;
  if (session == "interrupted") return exectrace::STATUS_INTERRUPTED;
  return exectrace::STATUS_UNKNOWN;
}

// Builds the public record from a stored row. A finished row without an outcome still gets one:
// "cancelled" and "interrupted" repeat the status, and any other status, "timeout" for example,
// gives "interrupted". A running row keeps its null outcome.
Json status_record(const Json& row) {
  const std::string status = row.value("status", "");
  Json outcome = row["outcome"];
  if ((outcome.is_null() || outcome == "") && status != "running")
    outcome = (status == "cancelled" || status == "interrupted") ? status : "interrupted";
  return Json{{"schema_version", SCHEMA_VERSION},
              {"task_id", row["id"]},
              {"task_type", row["task_type"]},
              {"status", status},
              {"phase", status == "running" ? row["phase"] : Json(nullptr)},
              {"outcome", outcome},
              {"verification", row["verification"]},
              {"budget_used", row["budget_used"]},
              {"error", row["error"]},
              {"parent_task_id", row["parent_task_id"]},
              {"final", status != "running"}};
}

}  // namespace

// All contract checks come before record_start, so a ContractError leaves no row behind. The row
// is then reserved, the run made cancellable, driven and closed with record_end.
Json run_task(const TaskEnvelope& envelope, Executor& executor, const RunOptions& options) {
  register_vocabularies();
  AdapterPtr adapter = get_adapter(envelope.task_type);
  if (executor.executor_id() != envelope.executor) throw ContractError("contract_executor", executor.executor_id());
  if (executor.writes_user_files() || !envelope.allowed_writes.empty()) {
    // An executor that leaves creates_only unanswered (nullopt) is refused like one that answers
    // false.
    const bool creates_only = executor.creates_only() == std::optional<bool>(true);
    if (!creates_only || executor.kind() != DETERMINISTIC || !envelope.new_figures)
      throw ContractError("contract_writes_unsupported");
  }
  const auto problems = adapter->validate(envelope);
  if (!problems.empty()) throw ContractError("task_input_invalid", core::join(problems, ","));

  const std::string task_id = ai_history::new_session_id();
  ai_history::StartRecord start;
  start.id = task_id;
  start.project = envelope.project_key;
  start.provider = envelope.executor;
  start.prompt = envelope.user_intent;
  start.client_request_id = envelope.client_request_id;
  start.task_type = envelope.task_type;
  start.phase = "planning";
  start.envelope = envelope.to_json(false);
  start.parent_task_id = envelope.parent_task_id;
  auto [reserved, holder] = ai_history::record_start(start, options.db);
  // The request is already held by another session. Nothing is driven; the caller gets that
  // session's record, or a minimal one with its id when it cannot be loaded as a task.
  if (!reserved) {
    Json record = Json{{"task_id", holder}, {"outcome", nullptr}, {"final", nullptr}};
    if (auto stored = load(holder, options.db)) record = *stored;
    record["deduped"] = true;
    return record;
  }

  auto run = std::make_shared<TaskRun>(task_id, envelope, options.clock);
  put_running(run);
  exectrace::BeginArgs args;
  args.task_ref = task_id;
  args.scope = exectrace::scope_for(envelope.project_key);
  run->trace = exectrace::begin("ai_task", args);

  Drive d{*adapter, executor, *run, options.db};
  DriveResult r;
  try {
    r = d.drive();
  } catch (...) {
    drop_running(task_id);
    throw;
  }
  // The entry is dropped before the final state is written, so a cancel arriving now returns false
  // instead of being accepted for a finished drive.
  drop_running(task_id);
  Drive::settle_span(*run, r);
  const std::string status = session_status(r.outcome, r.timed_out);
  try {
    exectrace::Opts o;
    if (r.error) o.error_code = code_part(*r.error);
    o.attributes = Json{{"outcome", r.outcome}};
    run->trace->finish(trace_status(status), o);
  } catch (...) {
  }
  const Json result = d.task_result(r);
  ai_history::EndRecord end;
  end.error = r.error;
  end.task = ai_history::TaskResult{result["outcome"], result["verification"], result["budget_used"]};
  ai_history::record_end(task_id, status, end, options.db);
  Json record = load(task_id, options.db).value_or(Json{{"task_id", task_id}});
  record["deduped"] = false;
  return record;
}

// Writes no row itself. After it returns, the entry stays in the table until drive_registered or
// discard_registered removes it, so the caller must reach one of them.
TaskRunPtr begin_registered(const std::string& task_id, const TaskEnvelope& envelope, std::function<double()> clock) {
  register_vocabularies();
  AdapterPtr adapter = get_adapter(envelope.task_type);
  const auto problems = adapter->validate(envelope);
  if (!problems.empty()) throw ContractError("task_input_invalid", core::join(problems, ","));
  auto run = std::make_shared<TaskRun>(task_id, envelope, std::move(clock));
  put_running(run);
  return run;
}

Json drive_registered(const TaskRunPtr& run, Executor& executor, const ai_history::DbPath& db) {
  AdapterPtr adapter;
  try {
    // Looked up again because the adapter may have been unregistered since begin_registered. In
    // that case the entry is dropped before the exception goes on.
    adapter = get_adapter(run->envelope.task_type);
  } catch (...) {
    drop_running(run->task_id);
    throw;
  }
  Drive d{*adapter, executor, *run, db};
  DriveResult r;
  try {
    r = d.drive();
  } catch (...) {
    drop_running(run->task_id);
    throw;
  }
  drop_running(run->task_id);
  Drive::settle_span(*run, r);
  return Json{{"outcome", r.outcome},
              {"error", r.error ? Json(*r.error) : Json(nullptr)},
              {"timed_out", r.timed_out},
              {"task_result", d.task_result(r)}};
}

void discard_registered(const std::string& task_id) { drop_running(task_id); }

bool cancel(const std::string& task_id) {
  TaskRunPtr run;
  {
    std::lock_guard<std::mutex> g(g_table_mu);
    auto it = running().find(task_id);
    if (it == running().end()) return false;
    // The shared copy keeps the run alive after the table lock is released, even if the drive ends
    // and drops its entry meanwhile.
    run = it->second;
  }
  // May wait briefly while the drive makes its last stop test. Setting the flag under the gate is
  // what makes a true answer binding. Repeating an accepted cancel before the run is dropped
  // returns true again.
  std::lock_guard<std::mutex> gate(run->commit_gate_);
  if (run->committing_) return false;
  run->cancel_.set();
  return true;
}

std::optional<Json> load(const std::string& task_id, const ai_history::DbPath& db) {
  auto row = ai_history::get(task_id, db);
  // Sessions without a task type are not tasks and give the same empty result as an unknown id.
  if (!row || !(*row)["task_type"].is_string() || (*row)["task_type"] == "") return std::nullopt;
  return status_record(*row);
}

}  // namespace quorvel::ai_tasks
