/*
 * Checks when a run intent may install, follow a re-check or launch, and how it ends. Two fixtures
 * supply the neutral starting point: an impact that the grant accepts, and a set of fingerprint
 * parts used as both the old and the new plan. The table-driven tests copy a fixture, let one case
 * alter it, and compare the returned reason, with an empty string meaning permitted. The last two
 * tests drive a RunIntent with made-up times passed as arguments, so no real clock is involved and
 * the order of the calls decides the result.
 */
#include "quorvel/prep/runintent.h"

#include "core/hashing.h"

#include <gtest/gtest.h>

#include <functional>

namespace quorvel::runintent {
namespace {

// An impact that passes every test of the grant with two packages. Each refusal case spoils a copy
// of it, so a new condition in the grant needs a passing value here too, or the two accepted cases
// fail.
Json managed_impact() {
  return Json{{"impact_version", 1},
              {"target_kind", "quorvel_managed"},
              {"scope", "managed_generation"},
              {"installs", {"numpy", "pandas"}},
              {"modifies_user_environment", false},
              {"rollback", "generation_atomic"},
              {"drops", Json::array()},
              {"changes", Json::array()},
              {"user_specified", Json::array()}};
}

TEST(InstallGrant, ContractAndDigest) {
  const Json c = GRANT.contract();
  // The keys are collected in iteration order and compared with an unsorted list, so Json has to
  // keep insertion order. The digest text below is sorted instead, and the two orders must not be
  // confused.
  std::vector<std::string> keys;
  for (auto it = c.begin(); it != c.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"grant_version", "target_kind", "scope", "rollback",
                                            "modifies_user_environment", "installs_from", "user_specified_packages",
                                            "drops_or_changes_existing", "max_packages", "max_installs"}));
  // The digest is taken over the sorted compact text, as Python's
  // json.dumps(sort_keys=True, separators=(",", ":")) writes it.
  const std::string text =
      "{\"drops_or_changes_existing\":false,\"grant_version\":1,\"installs_from\":\"project_declarations\","
      "\"max_installs\":1,\"max_packages\":16,\"modifies_user_environment\":false,\"rollback\":\"generation_atomic\","
      "\"scope\":\"managed_generation\",\"target_kind\":\"quorvel_managed\",\"user_specified_packages\":false}";
  // The text is written out by hand rather than built from contract(), so a changed value, key or
  // separator shows up as a different digest.
  EXPECT_EQ(GRANT.digest(), core::sha256_hex(text).substr(0, 32));
  EXPECT_EQ(GRANT.digest().size(), 32u);
}

// Each case names the one reason expected. Where several conditions fail together, the case fixes
// which is reported first, so reordering the checks changes results.
TEST(InstallGrant, RefusalGivesTheFirstReasonThatApplies) {
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    std::string scope_policy;
    size_t installs;
    std::string want;
  };
  // Seventeen names are one more than max_packages, and the first sixteen of them sit exactly on
  // the limit, so the pair pins the comparison: 16 is accepted and 17 gives package_count.
  std::vector<std::string> many;
  for (int i = 0; i < 17; ++i) many.push_back("pkg" + std::to_string(i));
  std::vector<std::string> sixteen(many.begin(), many.begin() + 16);
  // "budget before everything" breaks the target kind, the scope policy and the installation count
  // at once and still expects install_budget. "not a record" replaces the whole impact with a
  // string, which must be refused as target_kind instead of throwing.
  const std::vector<Case> cases = {
      {"within the grant", [](Json&) {}, "", 0, ""},
      {"sixteen packages", [&](Json& i) { i["installs"] = sixteen; }, "", 0, ""},
      {"second installation", [](Json&) {}, "", 1, "install_budget"},
      {"budget before everything", [](Json& i) { i["target_kind"] = "project_venv"; }, "switch", 1,
       "install_budget"},
      {"a scope switch", [](Json&) {}, "switch", 0, "scope_policy"},
      {"project venv", [](Json& i) { i["target_kind"] = "project_venv"; }, "", 0, "target_kind"},
      {"in place", [](Json& i) { i["scope"] = "project_venv_in_place"; }, "", 0, "user_environment"},
      {"touches the user's environment", [](Json& i) { i["modifies_user_environment"] = true; }, "", 0,
       "user_environment"},
      {"partial rollback", [](Json& i) { i["rollback"] = "none_partial_changes_possible"; }, "", 0, "no_rollback"},
      {"drops a package", [](Json& i) { i["drops"] = {"six"}; }, "", 0, "drops_or_changes"},
      {"changes a package", [](Json& i) { i["changes"] = {Json{{"name", "numpy"}}}; }, "", 0, "drops_or_changes"},
      {"user specified", [](Json& i) { i["user_specified"] = {"mypkg"}; }, "", 0, "user_specified"},
      {"seventeen packages", [&](Json& i) { i["installs"] = many; }, "", 0, "package_count"},
      {"not a record", [](Json& i) { i = "x"; }, "", 0, "target_kind"},
  };
  for (const auto& c : cases) {
    // A fresh impact for each case keeps one case's change from reaching the next.
    Json impact = managed_impact();
    c.change(impact);
    EXPECT_EQ(GRANT.refusal(impact, c.scope_policy, c.installs), c.want) << c.name;
  }
}

// The baseline for both sides of a transition. The null and false values matter, because cases
// show a part becoming known by setting it. There is no "execution" key, so one case can add a
// part that the old plan lacked.
Json parts() {
  return Json{{"target", "script"},      {"script", "plot.py"},   {"entry", nullptr},
              {"asset", ""},             {"stem", ""},            {"interpreter", "/usr/bin/python3"},
              {"env_generation", nullptr}, {"env_needs_decision", false}, {"cwd_mode", "script_dir"},
              {"cwd_decided", true},     {"grant", Json::object()}, {"binding", "b1"},
              {"input_remap", 0},        {"required", nullptr},   {"run", nullptr},
              {"env_error", nullptr},    {"deps", Json{{"status", "blocked"}}},
              {"dependency_intents", Json::array()}, {"dependency_conflicts", Json::array()},
              {"deps_impact", "d1"},     {"deps_switch", nullptr}};
}

TEST(RunIntent, ClassifyTransition) {
  struct Case {
    const char* name;
    std::function<void(Transition&)> setup;
    std::string want;
  };
  // Most cases set a flag saying what the user or the engine has just done, then move parts of the
  // new plan. A flag excuses only the parts that belong to it; the others still give
  // external_change.
  const std::vector<Case> cases = {
      {"nothing changed", [](Transition&) {}, ""},
      {"stale for another reason", [](Transition& t) { t.stale_reason = "environment_changed"; }, "external_change"},
      {"stale because dependencies were prepared", [](Transition& t) { t.stale_reason = "dependencies_prepared"; },
       ""},
      {"script edited", [](Transition& t) { t.new_script_revision = "rev-2"; }, "source_changed"},
      {"stale wins over an edit",
       [](Transition& t) {
         // Both reasons apply here, and the stale reason has to be the one reported.
         t.stale_reason = "grant_changed";
         t.new_script_revision = "rev-2";
       },
       "external_change"},
      {"environment moved without a reason", [](Transition& t) { t.new_parts["env_generation"] = "g2"; },
       "external_change"},
      {"environment and dependencies after an owned install",
       [](Transition& t) {
         // An installation owned by the intent may move the environment and the dependency parts
         // together: the generation goes from null to g2, the interpreter path follows it, and the
         // impact is cleared.
         t.dep_done_pending = true;
         t.new_parts["env_generation"] = "g2";
         t.new_parts["interpreter"] = "/data/envs/g2/bin/python";
         t.new_parts["deps"] = Json{{"status", "nothing_needed"}};
         t.new_parts["deps_impact"] = nullptr;
       },
       ""},
      {"an owned install does not allow a workdir change",
       [](Transition& t) {
         t.dep_done_pending = true;
         t.new_parts["cwd_mode"] = "sandbox";
       },
       "external_change"},
      {"working folder answered",
       [](Transition& t) {
         // cwd_mode, grant and binding really move here. cwd_decided is already true in the
         // baseline, so setting it changes nothing.
         t.workdir_needed_action = true;
         t.had_dependency_offer = true;
         t.new_parts["cwd_mode"] = "sandbox";
         t.new_parts["cwd_decided"] = true;
         t.new_parts["grant"] = Json{{"root", "data"}};
         t.new_parts["binding"] = "b2";
       },
       ""},
      {"working folder answered, offer already shown, dependencies moved",
       [](Transition& t) {
         // This case and the next make the same move, from d1 to d2, and differ only in
         // had_dependency_offer. An offer already shown must not change unnoticed, while one that
         // first appears after the answer is expected.
         t.workdir_needed_action = true;
         t.had_dependency_offer = true;
         t.new_parts["deps_impact"] = "d2";
       },
       "external_change"},
      {"working folder answered before any offer, dependencies appear",
       [](Transition& t) {
         t.workdir_needed_action = true;
         t.new_parts["deps_impact"] = "d2";
       },
       ""},
      {"working folder answered, the environment generation becomes known",
       [](Transition& t) {
         // The generation was null before, so this is a first value and not a replacement.
         t.workdir_needed_action = true;
         t.new_parts["cwd_mode"] = "project_root";
         t.new_parts["env_generation"] = "g1";
       },
       ""},
      {"working folder answered does not allow another interpreter",
       [](Transition& t) {
         // Unlike the generation above, the interpreter already had a value, and answering the
         // working folder does not excuse replacing it.
         t.workdir_needed_action = true;
         t.new_parts["interpreter"] = "/other/python";
       },
       "external_change"},
      {"environment answered",
       [](Transition& t) {
         // Answering the environment question excuses a new interpreter even though an offer had
         // been shown; the dependency parts stay as they were.
         t.env_needed_action = true;
         t.had_dependency_offer = true;
         t.new_parts["env_needs_decision"] = true;
         t.new_parts["interpreter"] = "/home/u/venv/bin/python";
       },
       ""},
      {"environment answered does not allow a new run configuration",
       [](Transition& t) {
         t.env_needed_action = true;
         t.new_parts["run"] = "cfg-2";
       },
       "external_change"},
      {"execution part appears", [](Transition& t) { t.new_parts["execution"] = "native"; }, "external_change"},
      {"required input moved after an owned install",
       [](Transition& t) {
         // "required" goes from null to a value, which the finished installation accounts for.
         t.dep_done_pending = true;
         t.new_parts["required"] = "dependency_preparation_required";
       },
       ""},
  };
  for (const auto& c : cases) {
    // Both sides start equal, revisions included, so any reason returned comes from the case's own
    // change.
    Transition t;
    t.old_parts = parts();
    t.new_parts = parts();
    t.old_script_revision = "rev-1";
    t.new_script_revision = "rev-1";
    c.setup(t);
    EXPECT_EQ(classify_transition(t), c.want) << c.name;
  }
}

TEST(RunIntent, EndingsAreFinal) {
  RunIntent in;
  in.intent_id = new_intent_id();
  in.created_at = 100;
  in.deadline = 100 + BUDGET_S;
  // Any non-null pointer serves, since the test only looks at whether consume() lets go of it.
  in.callables = std::make_shared<int>(1);
  // "intent-" is 7 characters, followed by 32 hex digits.
  EXPECT_EQ(in.intent_id.size(), 7u + 32u);
  EXPECT_TRUE(in.live(200));
  EXPECT_TRUE(in.consume("prep-a", 210));
  EXPECT_EQ(in.status, "launched");
  EXPECT_EQ(in.steps, 1);
  EXPECT_FALSE(in.callables);
  // Nothing brings it back or ends it again.
  EXPECT_FALSE(in.end("revoked", "budget_exhausted", 220));
  // A second claim is refused and prep-b is not recorded, so the count of attempts below depends
  // on the follow-ups alone.
  EXPECT_FALSE(in.consume("prep-b", 230));
  EXPECT_EQ(in.status, "launched");
  // Follow-ups are still recorded after the launch, but only behind a known attempt. prep-c joins
  // prep-a, prep-d is ignored because prep-x is unknown, and so attempts is 2 while attempt_id
  // stays prep-a.
  in.follow_up("prep-a", "prep-c", "fallback", 240);
  in.follow_up("prep-x", "prep-d", "fallback", 250);  // not one of its attempts
  const Json pub = in.to_public();
  EXPECT_EQ(pub["attempt_id"], "prep-a");
  EXPECT_EQ(pub["attempts"], 2);
  EXPECT_EQ(pub["max_steps"], 2);
  EXPECT_EQ(pub["waiting_on"], "");
  EXPECT_EQ(pub["transferred"], false);
  EXPECT_EQ(in.ledger.back()["kind"], "fallback");
}

TEST(RunIntent, ExpiresAtItsDeadlineAndKeepsSixteenNotes) {
  RunIntent in;
  in.deadline = 500;
  // Notes 0 to 19 are written and the oldest four fall out, which leaves 4 as the first.
  for (int i = 0; i < 20; ++i) in.note("arm", std::to_string(i), i);
  EXPECT_EQ(in.ledger.size(), MAX_NOTES);
  EXPECT_EQ(in.ledger.front()["ref"], "4");
  EXPECT_TRUE(in.live(499.9));
  // The deadline itself already counts as expired: 499.9 is live and 500 is not. Asking is what
  // revokes the intent, so the status, reason and ledger are checked after this call.
  EXPECT_FALSE(in.live(500));
  EXPECT_EQ(in.status, "revoked");
  EXPECT_EQ(in.reason, "budget_exhausted");
  EXPECT_EQ(in.ledger.back()["kind"], "revoked");
  EXPECT_EQ(in.ledger.back()["ref"], "budget_exhausted");
}

}  // namespace
}  // namespace quorvel::runintent
