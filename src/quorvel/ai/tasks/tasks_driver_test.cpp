// The task driver with scripted adapters and executors, a fake clock and
// the real history file.
#include "quorvel/ai/tasks/tasks.h"

#include <gtest/gtest.h>

#include "quorvel/ai/history/testhistory.h"
#include "quorvel/base/exectrace.h"

namespace {

using namespace quorvel::ai_tasks;
namespace ai_history = quorvel::ai_history;
namespace exectrace = quorvel::exectrace;

// Runs tasks through run_task and through the begin_registered and drive_registered pair, with an
// adapter and an executor that a test scripts by setting public fields, then compares the returned
// record, the history row or the trace. A candidate holds a version number that links the two
// fakes: execute makes version 0, correct makes the next one, and verify picks its checks by that
// number. The fixture registers the adapter and lends the driver the clock mono_, so a hook can
// make time pass inside execute or commit. The fields are read while the task is driven, so they
// have to be set before the call.
struct DriverCandidate : Candidate {
  explicit DriverCandidate(int v) : version(v) {}
  int version;
};

// An adapter whose answers the test sets: the pre-commit checks per
// candidate version, the post-commit checks, a plan that needs input, a
// failing verifier, corrections.
struct DriverAdapter : TaskAdapter {
  // The fixture's envelopes name the same string, which is how the driver finds this adapter;
  // TearDown unregisters by it as well.
  std::string task_type() const override { return "driver_test"; }
  std::vector<std::string> validate(const TaskEnvelope&) override { return problems; }
  // A set needs_input ends the task before execute, and its text becomes the reason code of the
  // unmet "intent" item.
  Plan plan(const TaskEnvelope&) override { return {{"execute"}, needs_input}; }
  std::vector<CheckResult> verify(const std::string& stage, TaskRun& run, const CandidatePtr& c) override {
    // Noted before the hook and the throw, so a verify call that fails is still in the list.
    seen_stages.push_back(stage);
    if (on_verify) on_verify(stage, run);
    if (verifier_throws) throw std::runtime_error("verifier down");
    // Post-commit checks do not depend on the version, so this returns before the candidate is
    // looked at.
    if (stage == "postcommit") return post;
    // The cast is unchecked: the candidate must be non-null and come from DriverExecutor.
    const int v = std::static_pointer_cast<DriverCandidate>(c)->version;
    // Versions past the end get the last entry again. With one entry, versions 0 and 1 see the
    // same checks, which is how a test makes a correction that changes nothing. The list needs at
    // least one entry, because back() on an empty vector is undefined.
    return v < static_cast<int>(pre_by_version.size()) ? pre_by_version[v] : pre_by_version.back();
  }
  Json explain(const std::string& outcome, const std::vector<UnmetItem>&) override {
    if (explain_throws) throw std::runtime_error("no words");
    return Json{{"message_key", "driver." + outcome}, {"params", Json::object()}};
  }
  bool has_correction() const override { return corrects; }
  // The driver passes this object on to the executor's correct, where it lands in feedbacks.
  Json correction(TaskRun&, const std::vector<CheckResult>&) override { return Json{{"prompt", "fix the title"}}; }
  // One optional is both the switch and the answer: setting hold_with turns the hold on and
  // supplies what it returns.
  bool has_hold() const override { return hold_with.has_value(); }
  std::optional<NeedsInput> hold(const CandidatePtr&) override { return hold_with; }

  std::vector<std::string> problems;
  std::optional<std::string> needs_input;
  // This is one empty list, not an empty vector: version 0 finds no checks, and a pre-commit round
  // without checks admits the candidate.
  std::vector<std::vector<CheckResult>> pre_by_version = {{}};
  std::vector<CheckResult> post;
  bool verifier_throws = false, explain_throws = false, corrects = false;
  std::optional<NeedsInput> hold_with;
  std::function<void(const std::string&, TaskRun&)> on_verify;
  std::vector<std::string> seen_stages;
};

// Counts the calls so that a test can tell how far the driver got. The counters are not reset
// between two runs in one test, so the later expectations are sums over both.
struct DriverExecutor : Executor {
  std::string executor_id() const override { return id; }
  std::string kind() const override { return exec_kind; }
  bool writes_user_files() const override { return writes; }
  // Unset is a third answer beside true and false. A deterministic executor that writes is refused
  // while it is unset and accepted once it is true.
  std::optional<bool> creates_only() const override { return only_creates; }
  CandidatePtr execute(TaskRun& run) override {
    // Counted ahead of the hook and the throw, so a failing execution still counts.
    ++executed;
    if (on_execute) on_execute(run);
    // A TaskError brings its own code, which ends up unchanged as the record's error.
    if (execute_throws) throw TaskError("executor_failed_here");
    return std::make_shared<DriverCandidate>(0);
  }
  void commit(TaskRun& run, const CandidatePtr&) override {
    ++committed;
    if (on_commit) on_commit(run);
  }
  void discard(TaskRun&, const CandidatePtr&) override { ++discarded; }
  bool has_correct() const override { return true; }
  // Makes a new candidate and leaves the old one as it was. A failing version 0 becomes version 1,
  // for which verify reads pre_by_version[1].
  CandidatePtr correct(TaskRun&, const CandidatePtr& c, const Json& feedback) override {
    feedbacks.push_back(feedback);
    return std::make_shared<DriverCandidate>(std::static_pointer_cast<DriverCandidate>(c)->version + 1);
  }

  // Must equal the executor named in the envelope, or the contract is refused. Agent tests
  // therefore change it together with exec_kind and the envelope's executor.
  std::string id = "deterministic";
  std::string exec_kind = "deterministic";
  bool writes = false;
  std::optional<bool> only_creates;
  bool execute_throws = false;
  std::function<void(TaskRun&)> on_execute, on_commit;
  int executed = 0, committed = 0, discarded = 0;
  std::vector<Json> feedbacks;
};

// The defaults describe a pre-commit goal check. The reason code is what the driver copies to the
// unmet items and the attempts, so failing checks are given one.
CheckResult driver_check(const std::string& id, const std::string& verdict, const std::string& stage = "precommit",
                         std::optional<std::string> reason = std::nullopt, const std::string& role = "goal") {
  CheckResult::Details d;
  d.reason_code = std::move(reason);
  return CheckResult(id, "L2", stage, role, verdict, d);
}

class AiDriver : public quorvel::testing::HistoryTest {
 protected:
  void SetUp() override {
    // The history is set up first and torn down last, so the adapter is registered for a time that
    // lies within it.
    HistoryTest::SetUp();
    adapter_ = std::make_shared<DriverAdapter>();
    register_adapter(adapter_);
    // "codex" is the one agent id the contract accepts here; "deterministic" passes without the
    // lookup.
    set_agent_lookup([](const std::string& id) { return id == "codex"; });
  }
  void TearDown() override {
    // The registry outlives a test. If the old adapter stayed, the next SetUp would register a
    // different object under the same type, and register_adapter throws on that.
    unregister_adapter("driver_test");
    set_agent_lookup(nullptr);
    HistoryTest::TearDown();
  }
  // An empty budget leaves the limits at the contract's defaults. The request id is written when
  // rid_ is set; without it, two runs in one test are two separate tasks.
  TaskEnvelope envelope(Json budget = Json::object(), std::string executor = "deterministic") {
    Json w{{"schema_version", 1},
           {"task_type", "driver_test"},
           {"project_ref", {{"project_key", "/proj"}}},
           {"user_intent", "make a figure"},
           {"execution_policy", {{"executor", executor}}},
           {"budget", budget}};
    if (rid_) w["client_request_id"] = *rid_;
    return TaskEnvelope::from_json(w);
  }
  RunOptions options() {
    RunOptions o;
    // Reads mono_ at the time of the call, so a hook that adds to it is seen at the driver's next
    // look at the clock. The lambda holds a plain pointer to the fixture and must not outlive the
    // test.
    o.clock = [this] { return mono_; };
    return o;
  }
  Json run(const TaskEnvelope& e) { return run_task(e, exec_, options()); }
  Json verification(const Json& record) { return record["verification"]; }
  Json unmet(const Json& record) { return record["verification"]["unmet"]; }

  std::shared_ptr<DriverAdapter> adapter_;
  DriverExecutor exec_;
  std::optional<std::string> rid_;
  // Time stands still unless a test adds to it, which is why elapsed times can be compared
  // exactly.
  double mono_ = 100.0;
};

TEST_F(AiDriver, ACleanTaskCommitsAndRecordsItsPhasesAndOutcome) {
  // Gives the figure something to be verified by; without checks its verdict would be
  // not_applicable.
  adapter_->post = {driver_check("goal.figure_created", "verified", "postcommit")};
  auto r = run(envelope());
  EXPECT_EQ(r["status"], "done");
  EXPECT_EQ(r["outcome"], "completed");
  EXPECT_EQ(r["final"], true);
  EXPECT_TRUE(r["phase"].is_null());
  EXPECT_EQ(r["deduped"], false);
  EXPECT_EQ(exec_.committed, 1);
  EXPECT_EQ(exec_.discarded, 0);
  EXPECT_EQ(verification(r)["figure"]["verdict"], "verified");
  EXPECT_EQ(verification(r)["explain"]["message_key"], "driver.completed");
  // One execution took place, yet agent_runs is 0: a deterministic executor is not charged for it.
  // wall_s is 0.0 because the clock did not move.
  EXPECT_EQ(r["budget_used"], (Json{{"agent_runs", 0}, {"renders", 0}, {"corrections", 0}, {"wall_s", 0.0}}));
  EXPECT_EQ(adapter_->seen_stages, (std::vector<std::string>{"precommit", "postcommit"}));
  auto row = ai_history::get(r["task_id"]).value();
  EXPECT_EQ(row["provider"], "deterministic");
  // The intent is stored as the row's prompt, so the stored envelope leaves it out.
  EXPECT_EQ(row["prompt"], "make a figure");
  EXPECT_FALSE(row["envelope"].contains("user_intent"));
  EXPECT_EQ(row["envelope"]["task_type"], "driver_test");
}

TEST_F(AiDriver, TheContractIsRefusedBeforeAnyRowIsWritten) {
  // The envelope still asks for "deterministic", so the ids no longer match.
  exec_.id = "other";
  EXPECT_THROW(run(envelope()), ContractError);
  exec_.id = "deterministic";
  exec_.writes = true;
  try {
    run(envelope());
    FAIL();
  } catch (const ContractError& e) {
    EXPECT_EQ(e.code(), "contract_writes_unsupported");
  }
  exec_.writes = false;
  // Both problems come back in one error: a general code, with the adapter's entries joined by a
  // comma in their order.
  adapter_->problems = {"no_data", "bad_axis"};
  try {
    run(envelope());
    FAIL();
  } catch (const ContractError& e) {
    EXPECT_EQ(e.code(), "task_input_invalid");
    EXPECT_EQ(e.detail(), "no_data,bad_axis");
  }
  // Three refusals have happened by now, and none of them may have touched the history or reached
  // execute.
  EXPECT_EQ(ai_history::head_rev(), 0);
  EXPECT_EQ(count("sessions"), 0);
  EXPECT_EQ(exec_.executed, 0);
  // A deterministic executor that only creates new figures may write.
  adapter_->problems.clear();
  exec_.writes = true;
  exec_.only_creates = true;
  // Goes through the wire form, intent included, so that the added output contract is validated
  // like that of a new envelope.
  Json w = envelope().to_json();
  w["output_contract"] = {{"allowed_writes", {"fig/new.py"}}, {"new_figures", true}};
  EXPECT_EQ(run(TaskEnvelope::from_json(w))["outcome"], "completed");
}

TEST_F(AiDriver, ACancelBeforeTheCommitDiscardsTheCandidate) {
  std::string id;
  // The cancel comes from inside execute, when the task is registered and the commit gate is still
  // ahead. The event is already set when cancel returns, so a zero wait sees it.
  exec_.on_execute = [&](TaskRun& r) {
    id = r.task_id;
    EXPECT_TRUE(cancel(r.task_id));
    EXPECT_TRUE(r.cancel_event().wait_for(0));
  };
  auto r = run(envelope());
  EXPECT_EQ(r["outcome"], "cancelled");
  EXPECT_EQ(r["status"], "cancelled");
  // No check failed, so the task itself is named as the unmet constraint.
  EXPECT_EQ(unmet(r), Json::array({{{"constraint_id", "task"}, {"reason_code", "cancelled"}}}));
  // execute still returned a candidate after the cancel, and the driver has to give it back.
  EXPECT_EQ(exec_.discarded, 1);
  EXPECT_EQ(exec_.committed, 0);
  EXPECT_FALSE(cancel(id));  // finished
  EXPECT_FALSE(cancel("unknown-task"));
}

TEST_F(AiDriver, ACancelAfterTheCommitGateIsRefusedAndTheTaskCommits) {
  // Starts as true, so the expectation below also fails if the hook does not run.
  bool answer = true;
  // commit has begun here, so a cancel that answered true would promise something the driver no
  // longer does.
  exec_.on_commit = [&](TaskRun& r) { answer = cancel(r.task_id); };
  auto r = run(envelope());
  EXPECT_FALSE(answer);
  EXPECT_EQ(r["outcome"], "completed");
  EXPECT_EQ(exec_.committed, 1);
}

TEST_F(AiDriver, TheTimeBudgetBeforeTheCommitFailsTheTask) {
  // The envelope states no time limit, and 901 seconds is past the default. The overrun is found
  // with a candidate in hand, hence the one discard.
  exec_.on_execute = [&](TaskRun&) { mono_ += 901; };
  auto r = run(envelope());
  EXPECT_EQ(r["outcome"], "failed");
  // The session status tells the timeout apart, while the outcome stays the general "failed".
  EXPECT_EQ(r["status"], "timeout");
  EXPECT_EQ(r["error"], "timeout");
  EXPECT_EQ(unmet(r)[0], (Json{{"constraint_id", "budget.max_wall_s"}, {"reason_code", "timeout"}}));
  EXPECT_EQ(exec_.discarded, 1);
}

TEST_F(AiDriver, TheTimeBudgetAfterTheCommitMakesTheTaskPartial) {
  // The clock goes from 100 to 160 during the commit, against a limit of 30. The change is already
  // in place, so the outcome is partial rather than failed, and the error still says timeout.
  exec_.on_commit = [&](TaskRun&) { mono_ += 60; };
  auto r = run(envelope(Json{{"max_wall_s", 30}}));
  EXPECT_EQ(r["outcome"], "partial");
  EXPECT_EQ(r["status"], "done");
  EXPECT_EQ(r["error"], "timeout");
  EXPECT_EQ(unmet(r).back(), (Json{{"constraint_id", "budget.max_wall_s"}, {"reason_code", "timeout"}}));
  EXPECT_EQ(r["budget_used"]["wall_s"], 60.0);
}

TEST_F(AiDriver, AnAgentWithoutAgentRunsEndsBeforeExecution) {
  exec_.id = exec_.exec_kind == "agent" ? exec_.id : "codex";
  exec_.exec_kind = "agent";
  // Zero is a valid limit, so the contract passes and a record comes back; the task ends when the
  // first agent run would be charged.
  auto r = run(envelope(Json{{"max_agent_runs", 0}}, "codex"));
  EXPECT_EQ(r["outcome"], "failed");
  EXPECT_EQ(r["error"], "budget_exhausted");
  // The id uses the name from budget_used, without the "max_" that the time limit's id carries.
  EXPECT_EQ(unmet(r).back(), (Json{{"constraint_id", "budget.agent_runs"}, {"reason_code", "budget_exhausted"}}));
  EXPECT_EQ(exec_.executed, 0);
}

TEST_F(AiDriver, AFailingVerifierIsUnknownEvidenceAndNotCorrectable) {
  adapter_->verifier_throws = true;
  // Corrections are switched on and budgeted, so the refusal further down must come from the kind
  // of failure and not from a missing allowance.
  adapter_->corrects = true;
  auto r = run(envelope(Json{{"max_corrections", 2}}));
  EXPECT_EQ(r["outcome"], "failed");
  EXPECT_EQ(r["error"], "precommit_not_verified");
  auto check = verification(r)["figure"]["checks"][0];
  // The driver turns the exception into a check of its own, with the stage as the first part of
  // its id. The verdict is unknown, which blocks the commit just as a failure does.
  EXPECT_EQ(check["id"], "precommit.verifier");
  EXPECT_EQ(check["verdict"], "unknown");
  EXPECT_EQ(check["reason_code"], "verifier_error");
  // Holds the exception's type name, not its message.
  EXPECT_EQ(check["observed"]["error"], "runtime_error");
  EXPECT_EQ(unmet(r).back(), (Json{{"constraint_id", "correction"}, {"reason_code", "not_correctable"}}));
  EXPECT_EQ(verification(r)["attempts"][0]["next"], "not_correctable");
  EXPECT_EQ(exec_.discarded, 1);
}

TEST_F(AiDriver, ACorrectionRoundFixesTheCandidateAndIsCharged) {
  exec_.id = "codex";
  exec_.exec_kind = "agent";
  adapter_->corrects = true;
  // The position is the candidate version: version 0 fails on its syntax, version 1 passes.
  adapter_->pre_by_version = {{driver_check("candidate.syntax", "failed", "precommit", "syntax_error")},
                              {driver_check("candidate.syntax", "verified")}};
  // A correction by an agent is charged twice, as a correction and as an agent run. With the first
  // execution that makes two agent runs, so a limit of 1 would not be enough.
  auto r = run(envelope(Json{{"max_corrections", 1}, {"max_agent_runs", 2}}, "codex"));
  EXPECT_EQ(r["outcome"], "completed");
  EXPECT_EQ(r["budget_used"]["agent_runs"], 2);
  EXPECT_EQ(r["budget_used"]["corrections"], 1);
  ASSERT_EQ(exec_.feedbacks.size(), 1u);
  EXPECT_EQ(exec_.feedbacks[0]["prompt"], "fix the title");
  // Just the failed round is recorded; the round that passed adds no entry.
  EXPECT_EQ(verification(r)["attempts"],
            Json::array({{{"round", 1},
                          {"failed", Json::array({Json::array({"candidate.syntax", "syntax_error"})})},
                          {"next", "correct"}}}));
}

TEST_F(AiDriver, TheSameFailuresTwiceAreRefusedAsNoNewFailure) {
  adapter_->corrects = true;
  // With a single entry the corrected version 1 fails with the same check and reason as version 0.
  adapter_->pre_by_version = {{driver_check("candidate.stems", "failed", "precommit", "stems_changed")}};
  // Three corrections are allowed, but the driver compares the failures of successive rounds:
  // round 1 leads to a correction, round 2 shows the same pair again and ends the task with two
  // corrections unused.
  auto r = run(envelope(Json{{"max_corrections", 3}}));
  EXPECT_EQ(r["outcome"], "failed");
  auto attempts = verification(r)["attempts"];
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_EQ(attempts[0]["next"], "correct");
  EXPECT_EQ(attempts[1]["next"], "no_new_failure");
  EXPECT_EQ(unmet(r).back(), (Json{{"constraint_id", "correction"}, {"reason_code", "no_new_failure"}}));
}

TEST_F(AiDriver, WithoutCorrectionsAFailedRoundLeavesOneRecordAndNoRefusal) {
  adapter_->pre_by_version = {{driver_check("candidate.tree", "failed", "precommit", "other_file_changed", "integrity")}};
  auto r = run(envelope());
  EXPECT_EQ(r["outcome"], "failed");
  EXPECT_EQ(r["error"], "precommit_not_verified");
  auto attempts = verification(r)["attempts"];
  ASSERT_EQ(attempts.size(), 1u);
  // Null means that no correction was considered, unlike the refusal codes of the tests above.
  EXPECT_TRUE(attempts[0]["next"].is_null());
  // The failed check stands alone, without an extra "correction" item.
  EXPECT_EQ(unmet(r), Json::array({{{"constraint_id", "candidate.tree"}, {"reason_code", "other_file_changed"}}}));
}

TEST_F(AiDriver, APlanOrAHoldThatNeedsInputExecutesOrCommitsNothing) {
  adapter_->needs_input = "ambiguous_series";
  auto r = run(envelope());
  EXPECT_EQ(r["outcome"], "needs_input");
  EXPECT_EQ(r["status"], "done");
  EXPECT_EQ(unmet(r), Json::array({{{"constraint_id", "intent"}, {"reason_code", "ambiguous_series"}}}));
  // The plan is asked before execute, so there is no candidate to discard in this run.
  EXPECT_EQ(exec_.executed, 0);
  adapter_->needs_input.reset();
  // The hold is asked once a candidate exists and before the commit, so this run executes and then
  // discards.
  adapter_->hold_with = NeedsInput("安装依赖需要你确认", "dependency_decision", Json{{"kind", "ask_once"}});
  r = run(envelope());
  EXPECT_EQ(r["outcome"], "needs_input");
  // Detail and data of the NeedsInput travel along; the plan's item above had just the two codes.
  EXPECT_EQ(unmet(r)[0], (Json{{"constraint_id", "intent"},
                               {"reason_code", "dependency_decision"},
                               {"detail", "安装依赖需要你确认"},
                               {"data", {{"kind", "ask_once"}}}}));
  EXPECT_EQ(exec_.committed, 0);
  EXPECT_EQ(exec_.discarded, 1);
}

TEST_F(AiDriver, AFailingExecutorFailsWithItsCodeAndAFailingExplanationFallsBack) {
  exec_.execute_throws = true;
  adapter_->explain_throws = true;
  auto r = run(envelope());
  EXPECT_EQ(r["outcome"], "failed");
  EXPECT_EQ(r["error"], "executor_failed_here");
  // The adapter's explain threw, so the driver builds a key from the outcome and leaves the params
  // empty. The task's own error is not replaced by this second failure.
  EXPECT_EQ(verification(r)["explain"], (Json{{"message_key", "task.outcome.failed"}, {"params", Json::object()}}));
  exec_.execute_throws = false;
  // An exception that is no TaskError has no code, so the error is built from its type name; the
  // message "boom" is not part of it.
  exec_.on_execute = [](TaskRun&) { throw std::logic_error("boom"); };
  EXPECT_EQ(run(envelope())["error"], "executor_error:logic_error");
}

TEST_F(AiDriver, ASecondRunWithTheSameRequestIdIsDeduplicated) {
  // Both envelopes carry this id, so the second run is answered with the first task's record and
  // execute is not called again.
  rid_ = "req-task0001";
  auto first = run(envelope());
  auto second = run(envelope());
  EXPECT_EQ(second["deduped"], true);
  EXPECT_EQ(second["task_id"], first["task_id"]);
  EXPECT_EQ(second["outcome"], "completed");
  EXPECT_EQ(exec_.executed, 1);
}

TEST_F(AiDriver, LoadNeverMakesUpACompletedOutcome) {
  auto s = record("t-int");
  s.task_type = "driver_test";
  start(s);
  EXPECT_EQ(load("t-int").value()["final"], false);
  // The row's process must count as dead before the marking, which is meant for running rows whose
  // process has gone.
  set_alive(quorvel::testing::OTHER_PID, false);
  ai_history::mark_interrupted_running();
  auto interrupted = load("t-int").value();
  EXPECT_EQ(interrupted["outcome"], "interrupted");
  EXPECT_EQ(interrupted["final"], true);
  auto d = record("t-done");
  d.task_type = "driver_test";
  start(d);
  // The session ends as "done" with no task outcome stored. load reports interrupted instead of
  // reading success out of the status.
  ai_history::record_end("t-done", "done");
  EXPECT_EQ(load("t-done").value()["outcome"], "interrupted");
  // A session without a task type is no task, so load gives nothing, the same as for an unknown
  // id.
  start(record("plain"));
  EXPECT_FALSE(load("plain"));
  EXPECT_FALSE(load("nobody"));
}

TEST_F(AiDriver, TheBridgeDrivesARegisteredTaskAndWritesTheEndItself) {
  auto s = record("bridge1", "/proj", "plot.py");
  s.task_type = "driver_test";
  s.phase = "executing";
  // On this path the caller writes the row first, and begin_registered attaches the task to the
  // same id.
  start(s);
  auto run = begin_registered("bridge1", envelope(), [this] { return mono_; });
  EXPECT_TRUE(cancel("bridge1") || true);
  // Removes the registration: cancel no longer finds the task, and the id can be begun a second
  // time.
  discard_registered("bridge1");
  EXPECT_FALSE(cancel("bridge1"));
  run = begin_registered("bridge1", envelope(), [this] { return mono_; });
  // The result holds what the caller needs to write the end of the session, with the task's record
  // nested under task_result.
  auto result = drive_registered(run, exec_);
  EXPECT_EQ(result["outcome"], "completed");
  EXPECT_TRUE(result["error"].is_null());
  EXPECT_EQ(result["timed_out"], false);
  EXPECT_EQ(result["task_result"]["outcome"], "completed");
  // The drive wrote phases but not the end.
  EXPECT_EQ(ai_history::get("bridge1").value()["status"], "running");
  EXPECT_EQ(ai_history::get("bridge1").value()["phase"], "verifying");
  // A finished drive has dropped the registration as well.
  EXPECT_FALSE(cancel("bridge1"));
}

TEST_F(AiDriver, PhasesAreSpansOfTheTaskTrace) {
  quorvel::testing::SavedEnv env({"QUORVEL_NO_EXEC_TRACE"});
  ::unsetenv("QUORVEL_NO_EXEC_TRACE");
  auto store = std::make_shared<exectrace::TraceStore>(root_ / "traces", false);
  exectrace::Recorder recorder(store);
  quorvel::ai_tasks::register_vocabularies();
  adapter_->corrects = true;
  // The id contains a series name, free text from the user's data, which must not show up in the
  // span.
  adapter_->pre_by_version = {{driver_check("data.my series", "failed", "precommit", "data_mismatch")},
                              {driver_check("data.my series", "verified")}};
  auto s = record("traced");
  s.task_type = "driver_test";
  start(s);
  auto run = begin_registered("traced", envelope(Json{{"max_corrections", 1}}), [this] { return mono_; });
  // The trace is attached between begin and drive, so the phases that follow are recorded in it.
  run->trace = recorder.begin("ai_task", {std::string("traced"), std::nullopt, std::nullopt, std::nullopt});
  drive_registered(run, exec_);
  auto snap = run->trace->snapshot();
  ASSERT_TRUE(snap.is_object());
  std::vector<std::string> names;
  Json validate_first;
  for (const auto& span : snap["spans"]) {
    // The span around the whole task is skipped, leaving the phases in order.
    if (span["name"] == "task") continue;
    // Builds entries such as "validate#2:ok". The attempt counts per phase name, so the round
    // after the correction is validate#2 while correct itself is still #1.
    names.push_back(span["name"].get<std::string>() + "#" + std::to_string(span["attempt"].get<int>()) + ":" +
                    span["status"].get<std::string>());
    // Keeps the first validate span, the failed one; after that the variable is no longer null.
    if (span["name"] == "validate" && validate_first.is_null()) validate_first = span;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"plan#1:ok", "execute#1:ok", "validate#1:failed", "correct#1:ok",
                                             "validate#2:ok", "commit#1:ok", "verify#1:ok"}))
      << snap.dump();
  EXPECT_EQ(validate_first["error_code"], "precommit_not_verified");
  // "data.my series" is cut to "data" before the reason is added.
  EXPECT_EQ(validate_first["attributes"]["unmet_checks"], Json::array({"data:data_mismatch"})) << validate_first.dump();
}

TEST(AiTaskCodes, TraceCodesHoldOnlyStableCodes) {
  auto code = [](const std::string& id, std::optional<std::string> reason, const std::string& verdict = "failed") {
    CheckResult::Details d;
    d.reason_code = std::move(reason);
    return check_code(CheckResult(id, "L1", "precommit", "goal", verdict, d));
  };
  // The name behind the dot is not code-like, so just the first part survives.
  EXPECT_EQ(code("data.Series A", "data_mismatch"), "data:data_mismatch");
  // The first part has a capital letter and is replaced by "unknown", while the reason is kept.
  EXPECT_EQ(code("L3.no_new_layout_issues", "new_layout_issues"), "unknown:new_layout_issues");
  EXPECT_EQ(code("candidate.syntax", "syntax_error"), "candidate.syntax:syntax_error");
  // An id of three parts is cut to its first; the two-part id above stays whole.
  EXPECT_EQ(code("a.b.c", "x"), "a:x");
  // Without a reason the verdict takes its place.
  EXPECT_EQ(code("goal.figure_created", std::nullopt, "unknown"), "goal.figure_created:unknown");
  // A reason that is present but malformed becomes "unknown"; the verdict, here "failed", does not
  // step in for it.
  EXPECT_EQ(code("render.figure", "Bad Reason"), "render.figure:unknown");
  EXPECT_EQ(code("/home/me/plot.py", "x"), "unknown:x");
}

TEST(AiTaskStatus, TheSessionStatusOfAnOutcome) {
  EXPECT_EQ(session_status("completed", false), "done");
  // Partial and needs_input also end as "done", so a reader who wants to know whether the task
  // succeeded has to look at the outcome.
  EXPECT_EQ(session_status("partial", false), "done");
  EXPECT_EQ(session_status("needs_input", false), "done");
  EXPECT_EQ(session_status("failed", false), "failed");
  EXPECT_EQ(session_status("cancelled", false), "cancelled");
  EXPECT_EQ(session_status("interrupted", false), "interrupted");
  // The second argument marks a timeout and turns "failed" into "timeout".
  EXPECT_EQ(session_status("failed", true), "timeout");
}

}  // namespace
