// The task contract, the evidence rules and the adapter registry.
#include "quorvel/ai/tasks/tasks.h"

#include <gtest/gtest.h>

namespace {

using namespace quorvel::ai_tasks;

// Checks the task contract, the rules that turn check results into an outcome, and the adapter
// registry by calling them directly, without driving a task. Contract cases start from this valid
// wire object, change one member with tasks_with and reduce the result to a word with
// tasks_refusal, so a table can pair inputs with codes. The agent lookup and the registry are
// state shared by the whole process: the fixture sets and clears the lookup, and the registry test
// removes what it registered.
Json tasks_wire() {
  return Json{{"schema_version", 1},
              {"task_type", "figure_edit"},
              {"project_ref", {{"project_key", "/work/proj"}}},
              {"user_intent", "make the title bold"},
              {"execution_policy", {{"executor", "deterministic"}}}};
}

// The wire form with one member replaced (or removed when `value` is
// "<remove>") at a path of keys.
Json tasks_with(std::vector<std::string> path, Json value) {
  Json w = tasks_wire();
  Json* at = &w;
  // Stops at the parent of the last key: for execution_policy and render it takes one step and
  // leaves render to the lines below. A missing parent would be created by operator[]. The path
  // must not be empty, since its last key is read.
  for (size_t i = 0; i + 1 < path.size(); ++i) at = &(*at)[path[i]];
  if (value == "<remove>") at->erase(path.back());
  else (*at)[path.back()] = std::move(value);
  return w;
}

// Gives the code of the refusal or the word "accepted". Exceptions of other types pass through and
// fail the test.
std::string tasks_refusal(const Json& wire) {
  try {
    TaskEnvelope::from_json(wire);
  } catch (const ContractError& e) {
    return e.code();
  }
  return "accepted";
}

class AiTasksContract : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two agent ids are known, so an executor other than these and "deterministic" is refused.
    set_agent_lookup([](const std::string& id) { return id == "codex" || id == "builtin"; });
  }
  // Clearing matters to AiTasksAgents, which uses no fixture and expects that no lookup is set.
  void TearDown() override { set_agent_lookup(nullptr); }
};

TEST_F(AiTasksContract, AValidEnvelopeRoundTripsWithTheIntentLeftOutOfTheStoredCopy) {
  Json w = tasks_wire();
  w["client_request_id"] = "req-0000001";
  // The segment here is "..x", a plain name and not a step to the parent, so the path rule must
  // let it through.
  w["input_refs"] = Json::array({{{"kind", "data_file"}, {"size", 12}, {"path_rel", "sub/..x"}}});
  // 3600 is the highest time limit accepted. max_agent_runs is left out, so the value of 1 read
  // below is the default.
  w["budget"] = {{"max_wall_s", 3600}, {"max_corrections", 2}};
  w["output_contract"] = {{"allowed_writes", {"fig/new.py"}}, {"new_figures", true}};
  w["execution_policy"]["executor"] = "codex";
  auto e = TaskEnvelope::from_json(w);
  EXPECT_EQ(e.executor, "codex");
  EXPECT_EQ(e.budget.max_wall_s, 3600.0);
  EXPECT_EQ(e.budget.max_corrections, 2);
  EXPECT_EQ(e.budget.max_agent_runs, 1);
  // The argument false leaves out user_intent.
  Json stored = e.to_json(false);
  std::vector<std::string> keys;
  for (const auto& [k, v] : stored.items()) keys.push_back(k);
  // Compared as a list, so the order counts too. Optional members that the wire form did not have,
  // such as constraints, are written as well.
  EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "task_type", "project_ref", "client_request_id",
                                            "input_refs", "target_refs", "base_revision", "constraints",
                                            "output_contract", "execution_policy", "verification_policy", "budget",
                                            "privacy_policy", "parent_task_id"}));
  // The wire form named no render policy, so this is the default, written out.
  EXPECT_EQ(stored["execution_policy"]["render"], "safe");
  const Json whole = e.to_json();
  EXPECT_EQ(whole.items().begin().key(), "schema_version");
  // The intent comes last, so leaving it out does not move the other members.
  EXPECT_EQ(std::prev(whole.end()).key(), "user_intent");
  EXPECT_EQ(whole["user_intent"], "make the title bold");
  // The written form reads back as the same contract.
  EXPECT_EQ(TaskEnvelope::from_json(e.to_json()).to_json(), e.to_json());
}

TEST_F(AiTasksContract, EachBrokenRuleHasItsCode) {
  // The character takes three bytes in UTF-8. The loop stops at 6,826 of them, 20,478 bytes, and
  // the two letters reach the limit exactly. A count of characters would be far below it, so the
  // refusal of one more byte shows that bytes are counted.
  std::string intent;
  while (intent.size() + 3 <= 20480) intent += "图";
  intent += "ab";  // 20,480 bytes
  // Limits are tried from both sides where it matters: a task type of 40 letters passes and 41
  // fail. Types are strict: true is no number, and 1.0 is no whole count, although max_wall_s
  // takes 0.5. A path is refused for a parent step with either slash, a drive prefix or a leading
  // slash. A null request id counts as absent. Rows break a single rule, so the expected code does
  // not depend on the order of the checks.
  const std::pair<Json, std::string> cases[] = {
      {Json::array(), "contract_type"},
      {tasks_with({"extra"}, 1), "contract_unknown_field"},
      {tasks_with({"execution_policy"}, "<remove>"), "contract_missing_field"},
      {tasks_with({"budget"}, {{"max_turns", 3}}), "contract_unknown_field"},
      {tasks_with({"input_refs"}, Json::array({{{"kind", "figure"}, {"colour", "red"}}})), "contract_unknown_field"},
      {tasks_with({"schema_version"}, 2), "contract_version"},
      {tasks_with({"task_type"}, "a"), "contract_task_type"},
      {tasks_with({"task_type"}, std::string(41, 'a')), "contract_task_type"},
      {tasks_with({"task_type"}, std::string(40, 'a')), "accepted"},
      {tasks_with({"task_type"}, "Figure_edit"), "contract_task_type"},
      {tasks_with({"project_ref", "project_key"}, ""), "contract_type"},
      {tasks_with({"project_ref", "other"}, "x"), "contract_unknown_field"},
      {tasks_with({"user_intent"}, "   \n\t"), "contract_type"},
      {tasks_with({"user_intent"}, intent), "accepted"},
      {tasks_with({"user_intent"}, intent + "x"), "contract_intent_too_large"},
      {tasks_with({"client_request_id"}, "req-001"), "contract_request_id"},
      {tasks_with({"client_request_id"}, "req.00001"), "contract_request_id"},
      {tasks_with({"client_request_id"}, nullptr), "accepted"},
      {tasks_with({"execution_policy", "render"}, "native"), "contract_render_policy"},
      {tasks_with({"execution_policy", "render"}, "safe"), "accepted"},
      {tasks_with({"execution_policy", "executor"}, "claude"), "contract_executor"},
      {tasks_with({"execution_policy", "executor"}, "builtin"), "accepted"},
      {tasks_with({"output_contract"}, {{"new_figures", "yes"}}), "contract_type"},
      {tasks_with({"output_contract"}, {{"allowed_writes", {"a.py", 3}}}), "contract_type"},
      {tasks_with({"verification_policy"}, {{"required", "render.figure"}}), "contract_type"},
      {tasks_with({"privacy_policy"}, {{"send_to_model", {"x"}}, {"log", true}}), "contract_unknown_field"},
      {tasks_with({"constraints"}, Json::array()), "contract_type"},
      {tasks_with({"parent_task_id"}, 12), "contract_type"},
      {tasks_with({"input_refs"}, {{"kind", "figure"}}), "contract_type"},
      {tasks_with({"input_refs"}, Json::array({{{"kind", "axes"}}})), "contract_ref_kind"},
      {tasks_with({"target_refs"}, Json::array({{{"kind", "axes"}, {"gid", 5}}})), "contract_type"},
      {tasks_with({"input_refs"}, Json::array({{{"kind", "data_file"}, {"path_rel", "sub/../x"}}})), "contract_path"},
      {tasks_with({"input_refs"}, Json::array({{{"kind", "data_file"}, {"path_rel", "sub\\..\\x"}}})), "contract_path"},
      {tasks_with({"input_refs"}, Json::array({{{"kind", "data_file"}, {"path_rel", "C:data.csv"}}})), "contract_path"},
      {tasks_with({"input_refs"}, Json::array({{{"kind", "data_file"}, {"path_rel", "/etc/passwd"}}})), "contract_path"},
      {tasks_with({"target_refs"}, Json::array({{{"kind", "script"}, {"path_rel", "..\\x.py"}}})), "contract_path"},
      {tasks_with({"budget"}, {{"max_corrections", 11}}), "contract_budget"},
      {tasks_with({"budget"}, {{"max_renders", true}}), "contract_budget"},
      {tasks_with({"budget"}, {{"max_agent_runs", 1.0}}), "contract_budget"},
      {tasks_with({"budget"}, {{"max_agent_runs", -1}}), "contract_budget"},
      {tasks_with({"budget"}, {{"max_wall_s", 0}}), "contract_budget"},
      {tasks_with({"budget"}, {{"max_wall_s", 3601}}), "contract_budget"},
      {tasks_with({"budget"}, {{"max_wall_s", false}}), "contract_budget"},
      {tasks_with({"budget"}, {{"max_wall_s", 0.5}}), "accepted"},
  };
  // The text shown on a mismatch is cut to 160 bytes, because some rows carry an intent of 20 KB.
  for (const auto& [wire, code] : cases) EXPECT_EQ(tasks_refusal(wire), code) << wire.dump().substr(0, 160);
}

TEST_F(AiTasksContract, TheTextOfAContractErrorIsTheCodeAndItsDetail) {
  try {
    // The unknown keys are given as zz, aa and reported as aa, zz: they are sorted, so the message
    // does not depend on the sender's order.
    TaskEnvelope::from_json(tasks_with({"budget"}, {{"zz", 1}, {"aa", 2}}));
    FAIL();
  } catch (const ContractError& e) {
    EXPECT_EQ(std::string(e.what()), "contract_unknown_field: budget: aa, zz");
  }
  // Without a detail the text is the bare code, with no colon after it.
  EXPECT_EQ(std::string(ContractError("contract_version").what()), "contract_version");
  // The code is fixed for this type; the argument names the budget that ran out.
  EXPECT_EQ(std::string(BudgetExceeded("renders").what()), "budget_exhausted: renders");
}

TEST(AiTasksAgents, WithoutAnAgentRegistryOnlyTheDeterministicExecutorPasses) {
  // The same name is accepted under the fixture, so the refusal comes from the missing lookup.
  EXPECT_EQ(tasks_refusal(tasks_with({"execution_policy", "executor"}, "codex")), "contract_executor");
  EXPECT_EQ(tasks_refusal(tasks_wire()), "accepted");
}

// The stage defaults to postcommit, which the outcome cases need; a check meant for the commit
// gate has to name its stage.
CheckResult tasks_check(std::string id, std::string role, std::string verdict, std::string stage = "postcommit",
                        std::optional<std::string> reason = std::nullopt) {
  CheckResult::Details d;
  d.reason_code = std::move(reason);
  return CheckResult(std::move(id), "L2", std::move(stage), std::move(role), std::move(verdict), d);
}

TEST(AiTasksEvidence, ACheckOutsideItsSetsCannotBeMade) {
  // Starting from valid arguments, these lines break one at a time: verdict, layer, stage and
  // role. The constructor throws, so code that receives a CheckResult can rely on its sets.
  EXPECT_THROW(CheckResult("x", "L1", "precommit", "goal", "passed"), std::invalid_argument);
  EXPECT_THROW(CheckResult("x", "L6", "precommit", "goal", "verified"), std::invalid_argument);
  EXPECT_THROW(CheckResult("x", "L1", "later", "goal", "verified"), std::invalid_argument);
  EXPECT_THROW(CheckResult("x", "L1", "precommit", "aim", "verified"), std::invalid_argument);
  // The kind is passed in the details, so its bad value needs a step of its own.
  CheckResult::Details d;
  d.kind = "layout";
  EXPECT_THROW(CheckResult("x", "L1", "precommit", "goal", "verified", d), std::invalid_argument);
  std::vector<std::string> keys;
  // Kept in a variable because items() refers to the object it is called on; a temporary in the
  // loop header would be gone before the loop reads it.
  const Json form = CheckResult("x", "L1", "precommit", "goal", "verified").to_json();
  for (const auto& [k, v] : form.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "layer", "stage", "role", "kind", "verdict", "claim", "method",
                                            "reason_code", "observed", "not_covered"}));
}

TEST(AiTasksEvidence, VerdictsAggregateWithUnknownNeverVerified) {
  // No verdicts at all is not_applicable, so missing evidence does not pass for verified.
  EXPECT_EQ(aggregate_verdict({}), "not_applicable");
  EXPECT_EQ(aggregate_verdict({"not_applicable", "not_applicable"}), "not_applicable");
  // The order of weight is failed, unknown, verified; not_applicable gives way to the others.
  EXPECT_EQ(aggregate_verdict({"verified", "unknown"}), "unknown");
  EXPECT_EQ(aggregate_verdict({"unknown", "failed"}), "failed");
  EXPECT_EQ(aggregate_verdict({"verified", "not_applicable"}), "verified");
  CheckResult::Details persistence;
  // Checks of this kind are summed up apart from the figure's, so an unknown here leaves the
  // figure verified.
  persistence.kind = "persistence";
  auto summary = verification_summary(
      {tasks_check("a", "goal", "verified"), CheckResult("b", "L1", "postcommit", "integrity", "unknown", persistence)});
  EXPECT_EQ(summary["figure"]["verdict"], "verified");
  EXPECT_EQ(summary["persistence"]["verdict"], "unknown");
  EXPECT_EQ(summary["persistence"]["checks"][0]["id"], "b");
  EXPECT_EQ(verification_summary({})["figure"], (Json{{"verdict", "not_applicable"}, {"checks", Json::array()}}));
  // An empty list admits the candidate: the gate blocks on evidence against it and does not ask
  // for evidence in favour.
  EXPECT_TRUE(precommit_admits({}));
  // The failed check has the default stage postcommit and so has no say at this gate; the
  // pre-commit one is not_applicable and does not block.
  EXPECT_TRUE(precommit_admits({tasks_check("a", "goal", "failed"), tasks_check("b", "goal", "not_applicable", "precommit")}));
  // Unknown blocks as well, so a verifier that broke down cannot let a candidate through.
  EXPECT_FALSE(precommit_admits({tasks_check("v", "integrity", "unknown", "precommit", "verifier_error")}));
}

TEST(AiTasksEvidence, TheOutcomeFollowsTheEvidence) {
  using Items = std::vector<UnmetItem>;
  EXPECT_EQ(derive_outcome(true, {}, {}), std::make_pair(std::string("completed"), Items{}));
  // The third argument lists required check ids. One without a result is unmet with the reason
  // "not_run", which lowers a completed task to partial.
  EXPECT_EQ(derive_outcome(true, {}, {"render.figure"}),
            std::make_pair(std::string("partial"), Items{{"render.figure", "not_run"}}));
  // One goal of two is reached, so the outcome is partial, and the unmet list names g2 with its
  // own reason.
  auto half = derive_outcome(true, {tasks_check("g1", "goal", "verified"), tasks_check("g2", "goal", "failed", "postcommit", "data_mismatch")}, {});
  EXPECT_EQ(half.first, "partial");
  EXPECT_EQ(half.second, (Items{{"g2", "data_mismatch"}}));
  // With no goal verified, failed goals make the whole task failed.
  EXPECT_EQ(derive_outcome(true, {tasks_check("g1", "goal", "failed"), tasks_check("g2", "goal", "failed")}, {}).first,
            "failed");
  // A failed preserve check outweighs the verified goal: the result is failed, not partial. The
  // check has no reason code, so its verdict fills the unmet item.
  auto kept = derive_outcome(true, {tasks_check("g", "goal", "verified"), tasks_check("p", "preserve", "failed")}, {});
  EXPECT_EQ(kept.first, "failed");
  EXPECT_EQ(kept.second, (Items{{"p", "failed"}}));
  // Unknown evidence after the commit gives partial, for a goal and for an integrity check alike:
  // it proves neither success nor damage.
  EXPECT_EQ(derive_outcome(true, {tasks_check("u", "goal", "unknown")}, {}).first, "partial");
  EXPECT_EQ(derive_outcome(true, {tasks_check("u", "integrity", "unknown")}, {}).first, "partial");
  // With false as the first argument, even a verified goal cannot save the outcome.
  EXPECT_EQ(derive_outcome(false, {tasks_check("g", "goal", "verified")}, {}).first, "failed");
  // A required id is met by a verified check of the same id, so nothing is listed as not_run.
  EXPECT_EQ(derive_outcome(true, {tasks_check("g", "goal", "verified")}, {"g"}).first, "completed");
}

// The smallest adapter the interface allows. The registry tests need just its type string; the
// other answers are empty or fixed.
struct TasksNamedAdapter : TaskAdapter {
  explicit TasksNamedAdapter(std::string t) : type(std::move(t)) {}
  std::string task_type() const override { return type; }
  std::vector<std::string> validate(const TaskEnvelope&) override { return {}; }
  Plan plan(const TaskEnvelope&) override { return {{"execute"}, std::nullopt}; }
  std::vector<CheckResult> verify(const std::string&, TaskRun&, const CandidatePtr&) override { return {}; }
  Json explain(const std::string&, const std::vector<UnmetItem>&) override { return Json::object(); }
  std::string type;
};

TEST(AiTasksRegistry, OneAdapterPerTaskType) {
  auto a = std::make_shared<TasksNamedAdapter>("figure_edit_test");
  register_adapter(a);
  // Registering the same object again is accepted. The throw below is for a different object under
  // a type already taken, so an adapter cannot be replaced unnoticed.
  register_adapter(a);
  EXPECT_EQ(get_adapter("figure_edit_test"), a);
  EXPECT_THROW(register_adapter(std::make_shared<TasksNamedAdapter>("figure_edit_test")), std::invalid_argument);
  // The capital letter breaks the form of a task type, the same rule that refuses "Figure_edit" in
  // an envelope.
  EXPECT_THROW(register_adapter(std::make_shared<TasksNamedAdapter>("Bad")), std::invalid_argument);
  unregister_adapter("figure_edit_test");
  // Removing a type that is no longer there does nothing, so clean-up code need not check first.
  unregister_adapter("figure_edit_test");
  try {
    // Throws instead of returning null, with the code for an unknown type and the requested name
    // as detail, so callers handle it like other contract refusals.
    get_adapter("figure_edit_test");
    FAIL();
  } catch (const ContractError& e) {
    EXPECT_EQ(e.code(), "task_type_unknown");
    EXPECT_EQ(e.detail(), "figure_edit_test");
  }
}

}  // namespace
