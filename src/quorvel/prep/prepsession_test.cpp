/*
 * Checks the session code at two levels: pure functions such as derive and target_key against
 * literal values, and the session service against a real preparation service with a fake planner,
 * ports and runner. The service tests share one fixture: a check creates a session, its report
 * lists actions, and act claims one by the id and configuration revision from that report. A
 * launched runner waits until the test or the cancel port releases it, which holds a run open as
 * long as a test needs. Time in the registry is a number the tests set by hand.
 */
#include "quorvel/prep/prepsession.h"

#include "core/hashing.h"
#include "core/strutil.h"
#include "quorvel/base/testenv.h"
#include "quorvel/workers/runs/databinding.h"
#include "quorvel/workers/pool/pool.h"
#include "quorvel/workers/runs/workdir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <thread>

namespace quorvel::prepsession {
namespace {

using preparation::PlanPtr;
using preparation::PreparationPlan;
using preparation::PreparationResult;

Json ok_checks() {
  return Json::array({Json{{"id", "target"}, {"status", "ok"}}, Json{{"id", "environment"}, {"status", "ok"}},
                      Json{{"id", "workdir"}, {"status", "ok"}}, Json{{"id", "dependencies"}, {"status", "ok"}},
                      Json{{"id", "data"}, {"status", "ok"}}});
}

// The checks are taken by value, so calls can be nested to change several of them. An id that is
// not present changes nothing, and an empty code leaves the check without one, which is how the
// cases for default codes are made.
Json with_status(Json checks, const std::string& id, const std::string& status, const std::string& code = "") {
  for (auto& c : checks)
    if (c["id"] == id) {
      c["status"] = status;
      if (!code.empty()) c["code"] = code;
    }
  return checks;
}

Json facts(Json attempt = nullptr, Json checks = ok_checks()) {
  return Json{{"target_kind", "script"}, {"has_script", true},      {"checks", checks}, {"stale", nullptr},
              {"attempt", attempt},      {"awaiting_input", false}, {"dependency", nullptr}, {"python_change", nullptr}};
}

// By default an attempt has been finalized and captured one figure. With finalized false an error
// status still counts as running, which one case below relies on.
Json attempt(const std::string& status, bool finalized = true, Json error = nullptr, Json finalize = nullptr,
             Json captured = 1) {
  return Json{{"status", status},        {"error", error},         {"required_input_code", ""},
              {"finalized", finalized},  {"finalize", finalize},   {"captured_count", captured},
              {"cancel_requested", false}, {"missing_installable", false}};
}

// The derivation as a table: (facts, phase, outcome).
TEST(Derive, Table) {
  // finished and captured have three states: null where no answer is given, and true or false once
  // the attempt or target settles it. A failed script gives false and false; a run that drew
  // nothing gives true and false.
  struct Case {
    std::string name;
    Json facts;
    std::string phase;
    Json outcome;
    Json finished, captured;
  };
  Json no_script = facts();
  no_script["has_script"] = false;
  no_script["checks"] = Json::array();
  // The same stale mark is put on a finished and on a running attempt: it replaces the outcome of
  // the first and stays hidden behind the second.
  Json stale_done = facts(attempt("ready"));
  stale_done["stale"] = Json{{"reason", "script_changed"}};
  Json stale_running = facts(attempt("running", false));
  stale_running["stale"] = Json{{"reason", "script_changed"}};
  Json dep_failed = facts();
  dep_failed["dependency"] = Json{{"running", false}, {"state", "failed"}, {"code", ""}, {"joined", false}};
  // The job is done but still marked running, because the re-check that follows it has not ended;
  // the phase stays preparing_environment.
  Json dep_done = facts();
  dep_done["dependency"] =
      Json{{"running", true}, {"state", "done"}, {"code", ""}, {"joined", false}, {"reason", "rechecking"}};
  Json dep_joined = facts();
  dep_joined["dependency"] = Json{{"running", true}, {"state", "running"}, {"code", ""}, {"joined", true}};
  Json waiting = facts(attempt("running", false));
  waiting["awaiting_input"] = true;
  // A count of 0 captured figures makes the outcome partial for a script but not for an asset
  // target.
  Json asset_nothing = facts(attempt("ready", true, nullptr, Json{{"registered", true}}, 0));
  asset_nothing["target_kind"] = "asset";
  // In the first blocked row, environment needs_action stands before dependencies blocked, yet the
  // outcome names dependency_blocked, so the search must not stop at the first check that is not
  // ok. Where a check has no code, its id and status form one, as in environment_blocked and
  // data_unknown.
  const std::vector<Case> cases = {
      {"ready", facts(), "ready_to_run", {{"kind", "pending"}}, nullptr, nullptr},
      {"no script", no_script, "completed", {{"kind", "static_source"}}, nullptr, false},
      {"blocked wins over an earlier needs_action",
       facts(nullptr, with_status(with_status(ok_checks(), "environment", "needs_action", "environment_choice_required"),
                                  "dependencies", "blocked", "dependency_blocked")),
       "action_required", {{"kind", "blocked"}, {"code", "dependency_blocked"}}, nullptr, nullptr},
      {"blocked without code", facts(nullptr, with_status(ok_checks(), "environment", "blocked")), "action_required",
       {{"kind", "blocked"}, {"code", "environment_blocked"}}, nullptr, nullptr},
      {"workdir question", facts(nullptr, with_status(ok_checks(), "workdir", "needs_action", "workdir_confirmation_required")),
       "awaiting_configuration", {{"kind", "pending"}, {"code", "workdir_confirmation_required"}}, nullptr, nullptr},
      {"unknown data", facts(nullptr, with_status(ok_checks(), "data", "unknown")), "action_required",
       {{"kind", "unknown"}, {"code", "data_unknown"}}, nullptr, nullptr},
      {"error not landed is running", facts(attempt("error", false, Json{{"code", "script_error"}})), "running",
       {{"kind", "running"}}, nullptr, nullptr},
      {"awaiting input", waiting, "awaiting_runtime_input", {{"kind", "running"}}, nullptr, nullptr},
      {"cancelled at once", facts(attempt("cancelled", false)), "cancelled", {{"kind", "cancelled"}}, false, false},
      {"stale after the attempt", stale_done, "action_required",
       {{"kind", "stale"}, {"code", "preparation_plan_stale"}, {"reason", "script_changed"}}, nullptr, nullptr},
      {"stale hidden while running", stale_running, "running", {{"kind", "running"}}, nullptr, nullptr},
      {"script error", facts(attempt("error", true, Json{{"code", "script_error"}})), "action_required",
       {{"kind", "failed"}, {"code", "script_error"}}, false, false},
      {"error without code", facts(attempt("error", true, Json::object())), "action_required",
       {{"kind", "failed"}, {"code", "worker_error"}}, false, false},
      {"nothing captured", facts(attempt("error", true, Json{{"code", "no_figures_captured"}})), "partial",
       {{"kind", "execution_finished_no_figure"}, {"code", "no_figures_captured"}}, true, false},
      {"registration failed",
       facts(attempt("ready", true, nullptr, Json{{"registered", false}, {"error", Json{{"code", "multiple_stem_conflict"}}}})),
       "partial", {{"kind", "failed"}, {"code", "multiple_stem_conflict"}}, true, true},
      {"script captured no stem", facts(attempt("ready", true, nullptr, Json{{"registered", true}}, 0)), "partial",
       {{"kind", "execution_finished_no_figure"}}, true, false},
      {"asset with no stem list is complete", asset_nothing, "completed", {{"kind", "succeeded"}}, true, true},
      {"per-figure failures",
       facts(attempt("ready", true, nullptr,
                     Json{{"registered", true}, {"failed_figures", Json::array({Json{{"stem", "a"}, {"code", "x"}}})}})),
       "partial", {{"kind", "succeeded"}}, true, true},
      {"success", facts(attempt("ready", true, nullptr, Json{{"registered", true}})), "completed",
       {{"kind", "succeeded"}}, true, true},
      {"dependency failed without code", dep_failed, "action_required",
       {{"kind", "failed"}, {"code", "dependency_install_failed"}, {"reason", "dependency_preparation"}}, nullptr,
       nullptr},
      {"dependency done, rechecking", dep_done, "preparing_environment", {{"kind", "running"}, {"reason", "rechecking"}},
       nullptr, nullptr},
      {"joined job", dep_joined, "preparing_environment", {{"kind", "running"}, {"reason", "joined_existing"}}, nullptr,
       nullptr},
  };
  for (const auto& c : cases) {
    Json d = derive(c.facts);
    EXPECT_EQ(d["phase"], c.phase) << c.name;
    // Whole objects are compared, so a surplus key such as an empty code or reason fails the case
    // too.
    EXPECT_EQ(d["outcome"], c.outcome) << c.name;
    EXPECT_EQ(d["runnable"].get<bool>(), c.phase == "ready_to_run") << c.name;
    EXPECT_EQ(d["execution_finished"], c.finished) << c.name;
    EXPECT_EQ(d["figure_captured"], c.captured) << c.name;
  }
}

// What the report shows of a missing module: the install it would take, or
// why none is offered and what the user may do instead.
TEST(PublicMissing, Table) {
  const Json requirement{{"import_name", "sklearn"}, {"requirement", "scikit-learn"}};
  struct Case {
    const char* name;
    Json record, expect;
  };
  // An installable record keeps its impact and digest; the others get a route, a code and options
  // instead. A standard module of another platform gets no options, and a record without route or
  // code falls back to unresolvable and an empty code.
  const std::vector<Case> cases = {
      {"none", nullptr, nullptr},
      {"installable",
       Json{{"module", "sklearn"}, {"installable", true}, {"requirement", requirement}, {"rounds_remaining", 3},
            {"impact", {{"installs", {"scikit-learn"}}}}, {"impact_digest", "d1"}},
       Json{{"module", "sklearn"}, {"installable", true}, {"requirement", requirement}, {"rounds_remaining", 3},
            {"impact", {{"installs", {"scikit-learn"}}}}, {"impact_digest", "d1"}, {"rerun_required", true}}},
      {"standard module",
       Json{{"module", "_pyrepl"}, {"installable", false}, {"code", "stdlib_module_missing"}, {"route", "stdlib_missing"}},
       Json{{"module", "_pyrepl"}, {"installable", false}, {"route", "stdlib_missing"}, {"code", "stdlib_module_missing"},
            {"options", {"specify_package", "choose_environment"}}, {"rerun_required", true}}},
      {"other platform",
       Json{{"module", "winreg"}, {"installable", false}, {"code", "stdlib_module_missing"}, {"route", "unsupported_platform"}},
       Json{{"module", "winreg"}, {"installable", false}, {"route", "unsupported_platform"}, {"code", "stdlib_module_missing"},
            {"options", Json::array()}, {"rerun_required", true}}},
      {"no module named", Json{{"module", ""}, {"installable", false}},
       Json{{"module", ""}, {"installable", false}, {"route", "unresolvable"}, {"code", ""},
            {"options", {"specify_package", "choose_environment"}}, {"rerun_required", true}}},
  };
  for (const auto& c : cases) EXPECT_EQ(public_missing(c.record), c.expect) << c.name;
}

TEST(Identities, TargetKeys) {
  Json script{{"kind", "script"}, {"script", "a/b.py"}, {"execution", "auto"}};
  EXPECT_EQ(target_key(script), "auto|script:a/b.py");
  // The execution value auto is written as a prefix, safe is left out, and the run configuration's
  // id follows after ~. Two configurations of one script therefore have different keys, while the
  // argv tokens stay out of the key.
  script["run"] = Json{{"config_id", "rc_0123456789ab"}, {"argv", {"x"}}};
  script["execution"] = "safe";
  EXPECT_EQ(target_key(script), "script:a/b.py~rc_0123456789ab");
  EXPECT_EQ(target_key(Json{{"kind", "asset"}, {"asset_id", "p.png"}}), "asset:p.png");
  Json pub = public_target(script);
  EXPECT_EQ(pub["argv_count"], 1);
  EXPECT_TRUE(pub["asset_id"].is_null());
  EXPECT_FALSE(pub.dump().find("\"x\"") != std::string::npos);  // never an argv token
}

// ------------------------------------------------- the state machine

// A planner that reads nothing but the temporary project; a launcher that
// hands the plan to the service with a runner the test controls.
class Machine : public quorvel::testing::TempFolders {
 protected:
  void SetUp() override {
    TempFolders::SetUp();
    project_ = root_ / "proj";
    fs::create_directories(project_);
    std::ofstream(project_ / "plot.py") << "print(1)\n";
    pool::PoolHooks h;
    // No interpreter is looked up on the machine; the path serves as a label, as the runner here
    // starts no process.
    h.resolve_worker_python = [](const std::string&, const std::string&) {
      return pool::ResolvedInterpreter{"/usr/bin/python3", "test"};
    };
    pool::set_pool_hooks(h);
    preparation::ExecutionPort port;
    // Passes the stems of the runner's reply through as captured figures, so the reply decides
    // whether a run counts as having drawn one.
    port.receipt_of = [](const PreparationPlan&, const preparation::RunnerOutcome& out) {
      return Json{{"captured", Json{{"stems", out.reply.value("stems", Json::array())}, {"descriptors", Json::array()}}},
                  {"receipt", Json{{"profile", "safe"}}}};
    };
    port.map_failure = [](const PreparationPlan&, std::exception_ptr) {
      return Json{{"error", Json{{"code", "script_error"}, {"message", "boom"}}}};
    };
    // Stands in for closing the worker: it wakes the waiting runner, so a cancelled run ends at
    // once and not after the 20-second wait.
    port.force_cancel = [this](const PreparationPlan&, const std::shared_ptr<void>&) {
      release();
      return std::string("closed");
    };
    preparation::set_execution_port(port);
    svc_ = std::make_unique<preparation::PreparationService>();
    // Room for 3 sessions and an idle limit of 100 on the test's clock; the sweep and eviction
    // tests count on both numbers.
    reg_ = std::make_unique<SessionService>(svc_.get(), 3, 100, [this] { return now_.load(); });
    reg_->planner = [this](const preparation::PlanArgs& a) {
      PreparationPlan p;
      // Each call gives a new plan id, so a re-check that finds nothing changed has to recognise
      // that from the other parts of the plan.
      p.plan_id = "prep-" + core::random_hex(16);
      p.project_id = a.project_id;
      p.project_root = a.project_root.string();
      p.interpreter = "/usr/bin/python3";
      p.script = a.script;
      p.entry = a.entry;
      p.target = a.target;
      p.execution = "safe";
      p.environment = Json{{"source", "test"}, {"error", nullptr}};
      p.grant = workdir::grant_for(p.project_root);
      p.workdir_decision = Json{{"mode", "sandbox"}, {"decided", false}, {"needs_confirmation", false}};
      p.dependency_preparation = Json{{"plan", Json{{"status", "nothing_needed"}}}};
      if (a.script) p.binding = databinding::binding_for(a.project_root / *a.script, a.project_root, "sandbox");
      return p;
    };
    launches_ = 0;
  }
  // release comes before join_all, which would otherwise wait for blocked runners until their time
  // limit. The pool hooks are global, so they are reset for the tests that follow.
  void TearDown() override {
    release();
    svc_->join_all();
    pool::set_pool_hooks(pool::PoolHooks{});
    TempFolders::TearDown();
  }
  // released_ is set under the lock so that a runner between its test and its wait cannot miss the
  // wake-up. It is not reset, so runs started later in the same test pass straight through.
  void release() {
    std::lock_guard<std::mutex> g(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Builds the callables that go with a claim. launches_ counts calls of the launcher and
  // finalized_ counts registrations, so the tests can tell a claim that was merely answered from
  // one that started or registered something.
  ActArgs args(bool fail = false) {
    ActArgs a;
    a.launch = [this, fail](const PlanPtr& plan, const preparation::OnDone& done) {
      launches_++;
      svc_->start(
          plan->plan_id,
          [this, fail](const PlanPtr& p, const std::function<void()>&) -> preparation::RunnerOutcome {
            auto session = std::make_shared<int>(1);
            svc_->note_owner(p->plan_id, session, true);
            std::unique_lock<std::mutex> lk(mu_);
            // The predicate covers a release that came before the wait, and the 20 seconds bound a
            // test that does not release.
            cv_.wait_for(lk, std::chrono::seconds(20), [this] { return released_; });
            if (fail) throw std::runtime_error("boom");
            return preparation::RunnerOutcome{session, Json{{"stems", {"fig"}}}, true};
          },
          nullptr, done);
    };
    a.finalize = [this](const PlanPtr&, const PreparationResult&) {
      finalized_++;
      return Json{{"registered", true}};
    };
    return a;
  }
  Json script_target(const std::string& script = "plot.py") {
    return Json{{"kind", "script"}, {"script", script}, {"entry", "__main__"}, {"asset_id", ""}, {"stem", ""},
                {"execution", "safe"}};
  }
  // Gives an empty string when the report has no such action; tests use that to show that an
  // action is withheld.
  std::string action_of(const Json& report, const std::string& kind) {
    for (const auto& a : report["actions"])
      if (a["kind"] == kind) return a["id"];
    return "";
  }
  // Asks up to 400 times, 25 ms apart, so for about 10 seconds. On a timeout the last report is
  // returned, and the caller's own assertion then shows the phase it got stuck in.
  Json wait_for(const SessionPtr& s, const std::string& phase) {
    for (int i = 0; i < 400; i++) {
      Json r = reg_->report(s);
      if (r["phase"] == phase) return r;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return reg_->report(s);
  }

  fs::path project_;
  std::unique_ptr<preparation::PreparationService> svc_;
  // Holds a raw pointer to svc_, so it is declared after it and destroyed first.
  std::unique_ptr<SessionService> reg_;
  std::atomic<double> now_{1000};
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::atomic<int> launches_{0}, finalized_{0};
};

// Two claims of one action must give one launch. The second answers with claimed false rather than
// an error, so a repeated click does not fail.
TEST_F(Machine, DoubleClaimStartsOneAttempt) {
  auto [s, created] = reg_->check("pj1", project_, script_target());
  EXPECT_TRUE(created);
  Json r = reg_->report(s);
  ASSERT_EQ(r["phase"], "ready_to_run") << r["checks"].dump();
  // observation_seq counts changes, not reports: it stays 1 over the second report and has risen
  // by the end of the run.
  EXPECT_EQ(r["observation_seq"], 1);
  const std::string run = action_of(r, "run");
  // A second report changes nothing.
  Json r2 = reg_->report(s);
  EXPECT_EQ(r2["observation_seq"], 1);
  EXPECT_EQ(action_of(r2, "run"), run);
  auto first = reg_->act(s->session_id, "pj1", run, 1, args());
  EXPECT_TRUE(first.claimed);
  auto second = reg_->act(s->session_id, "pj1", run, 1, args());
  EXPECT_FALSE(second.claimed);
  EXPECT_EQ(launches_.load(), 1);
  // The revision test comes before the "already claimed" answer.
  try {
    reg_->act(s->session_id, "pj1", run, 2, args());
    FAIL();
  } catch (const SessionError& e) {
    EXPECT_EQ(e.code, "preparation_config_revision_changed");
    EXPECT_EQ(e.params["config_revision"], 1);
  }
  // A check during the run returns the session as it is.
  auto [again, created2] = reg_->check("pj1", project_, script_target());
  EXPECT_EQ(again, s);
  EXPECT_FALSE(created2);
  EXPECT_EQ(reg_->report(s)["phase"], "running");
  release();
  Json done = wait_for(s, "completed");
  EXPECT_EQ(done["outcome"], (Json{{"kind", "succeeded"}}));
  EXPECT_EQ(finalized_.load(), 1);
  EXPECT_EQ(done["attempt_history"].size(), 1u);
  EXPECT_EQ(done["attempt_history"][0]["outcome"], "succeeded");
  EXPECT_GT(done["observation_seq"].get<long>(), 1);
}

// The runner returns a normal result with a figure once it is woken, so this also shows that a
// requested cancel wins over a late success and that nothing is registered then.
TEST_F(Machine, CancelDuringARun) {
  auto [s, created] = reg_->check("pj1", project_, script_target());
  Json r = reg_->report(s);
  reg_->act(s->session_id, "pj1", action_of(r, "run"), 1, args());
  Json running = reg_->report(s);
  EXPECT_EQ(running["phase"], "running");
  const std::string cancel = action_of(running, "cancel");
  ASSERT_FALSE(cancel.empty()) << running["actions"].dump();
  EXPECT_TRUE(action_of(running, "run").empty());
  EXPECT_TRUE(reg_->act(s->session_id, "pj1", cancel, 1, args()).claimed);
  // A cancel action may be claimed again.
  EXPECT_TRUE(reg_->act(s->session_id, "pj1", cancel, 1, args()).claimed);
  Json done = wait_for(s, "cancelled");
  EXPECT_EQ(done["outcome"], (Json{{"kind", "cancelled"}}));
  EXPECT_EQ(done["result"]["status"], "cancelled");
  EXPECT_EQ(finalized_.load(), 0);
  EXPECT_TRUE(s->cancel_requested.load());
}

// The launcher throws before it reaches the preparation service, so the claim has to roll back
// what it had recorded. The caller still gets the runtime_error, the history stays empty, and the
// action opens again under its old id.
TEST_F(Machine, FailedLaunchIsUndone) {
  auto [s, created] = reg_->check("pj1", project_, script_target());
  Json r = reg_->report(s);
  const std::string run = action_of(r, "run");
  ActArgs a = args();
  a.launch = [](const PlanPtr&, const preparation::OnDone&) { throw std::runtime_error("no thread"); };
  EXPECT_THROW(reg_->act(s->session_id, "pj1", run, 1, a), std::runtime_error);
  Json after = reg_->report(s);
  EXPECT_EQ(after["provider"]["attempts"], 0);
  EXPECT_EQ(after["attempt_history"], Json::array());
  EXPECT_EQ(action_of(after, "run"), run);  // the same action may be claimed again
  EXPECT_TRUE(reg_->act(s->session_id, "pj1", run, 1, args()).claimed);
}

// With room for three, a is created at 1000, b at 1001 and c at 1002. d then needs a place at
// 1003: a is oldest but running, so b goes. At 1200 c and d have been idle for more than 100 and
// are swept, which leaves a and the new session for b.py.
TEST_F(Machine, SweepAndEvictionSpareRetainedSessions) {
  for (const char* name : {"a.py", "b.py", "c.py", "d.py"}) std::ofstream(project_ / name) << "print(1)\n";
  auto a = reg_->check("pj1", project_, script_target("a.py")).first;
  Json ra = reg_->report(a);
  reg_->act(a->session_id, "pj1", action_of(ra, "run"), 1, args());  // a runs: retained
  now_ = 1001;
  auto b = reg_->check("pj1", project_, script_target("b.py")).first;
  now_ = 1002;
  auto c = reg_->check("pj1", project_, script_target("c.py")).first;
  // Full: the least recently touched session that is not retained goes.
  now_ = 1003;
  auto d = reg_->check("pj1", project_, script_target("d.py")).first;
  EXPECT_EQ(reg_->size(), 3u);
  EXPECT_NE(reg_->get(a->session_id, "pj1"), nullptr);
  EXPECT_EQ(reg_->get(b->session_id, "pj1"), nullptr);
  EXPECT_NE(reg_->get(d->session_id, "pj1"), nullptr);
  // Another project's id never finds it.
  EXPECT_EQ(reg_->get(d->session_id, "pj2"), nullptr);
  try {
    reg_->session(d->session_id, "pj2");
    FAIL();
  } catch (const SessionError& e) {
    EXPECT_EQ(e.code, "preparation_session_not_found");
    EXPECT_EQ(e.status, 404);
    EXPECT_EQ(e.params["reason"], "unknown_or_restarted");
  }
  // Idle past the time-to-live: swept at the next check, the running one kept.
  now_ = 1200;
  reg_->check("pj1", project_, script_target("b.py"));
  EXPECT_NE(reg_->get(a->session_id, "pj1"), nullptr);
  EXPECT_EQ(reg_->get(c->session_id, "pj1"), nullptr);
  EXPECT_EQ(reg_->get(d->session_id, "pj1"), nullptr);
  EXPECT_EQ(reg_->size(), 2u);
}

// Running sessions cannot be evicted, so a fourth check has no place to take. It is refused with
// 429, and the three sessions stay.
TEST_F(Machine, FullWhenEveryoneIsRetained) {
  for (const char* name : {"a.py", "b.py", "c.py", "d.py"}) std::ofstream(project_ / name) << "print(1)\n";
  for (const char* name : {"a.py", "b.py", "c.py"}) {
    auto s = reg_->check("pj1", project_, script_target(name)).first;
    reg_->act(s->session_id, "pj1", action_of(reg_->report(s), "run"), 1, args());
  }
  try {
    reg_->check("pj1", project_, script_target("d.py"));
    FAIL();
  } catch (const SessionError& e) {
    EXPECT_EQ(e.code, "preparation_sessions_full");
    EXPECT_EQ(e.status, 429);
  }
  EXPECT_EQ(reg_->size(), 3u);
}

// A re-check that finds the same plan keeps revision 1 and the run action's id, so a report
// fetched earlier can still be acted on. After a real change the revision is 2 and the action has
// a new id.
TEST_F(Machine, RecheckKeepsIdsUnlessThePlanChanged) {
  auto s = reg_->check("pj1", project_, script_target()).first;
  Json r = reg_->report(s);
  const std::string run = action_of(r, "run");
  reg_->act(s->session_id, "pj1", action_of(r, "recheck"), 1, args());
  Json same = reg_->report(s);
  EXPECT_EQ(same["config_revision"], 1);
  EXPECT_EQ(action_of(same, "run"), run);
  // The grant changed: the forced recheck replaces the plan.
  workdir::set_mode(project_.string(), "project");
  reg_->act(s->session_id, "pj1", action_of(same, "recheck"), 1, args());
  Json changed = reg_->report(s);
  EXPECT_EQ(changed["config_revision"], 2);
  EXPECT_NE(action_of(changed, "run"), run);
  try {
    // The old id is sent with the new revision 2, so the revision test passes and the refusal
    // comes from the id.
    reg_->act(s->session_id, "pj1", run, 2, args());
    FAIL();
  } catch (const SessionError& e) {
    EXPECT_EQ(e.code, "preparation_action_unknown");
  }
}

TEST_F(Machine, DependencyClaimsBindTheDigest) {
  // The fixture's planner is copied into the capture before it is replaced; the wrapper adds an
  // open dependency question with digest d1 to its plan.
  reg_->planner = [inner = reg_->planner](const preparation::PlanArgs& a) {
    PreparationPlan p = inner(a);
    p.required_input = Json{{"code", "dependency_preparation_required"}, {"impact_digest", "d1"}};
    p.dependency_preparation = Json{{"code", "dependency_preparation_required"},
                                    {"plan", Json{{"status", "ready"}}},
                                    {"impact", Json{{"installs", {"numpy"}}}},
                                    {"impact_digest", "d1"},
                                    {"target_kind", "quorvel_managed"}};
    return p;
  };
  auto s = reg_->check("pj1", project_, script_target()).first;
  Json r = reg_->report(s);
  EXPECT_EQ(r["phase"], "awaiting_confirmation");
  const std::string prep = action_of(r, "prepare_dependencies");
  ASSERT_FALSE(prep.empty()) << r["actions"].dump();
  EXPECT_TRUE(action_of(r, "run").empty());
  ActArgs a = args();
  // Keeps the job's event callback, so the test can report the end of the job itself at a chosen
  // moment.
  std::function<void(const Json&)> events;
  a.prepare = [&](const fs::path&, const std::string&, const std::string& digest, const std::string& kind,
                  const std::string&, const std::string&, const std::function<void(const Json&)>& on_event) {
    EXPECT_EQ(digest, "d1");
    EXPECT_EQ(kind, "quorvel_managed");
    events = on_event;
    return Json{{"plan_id", "job-1"}, {"started", true}, {"joined", false}, {"progress", Json{{"state", "installing"}}}};
  };
  // No digest and an outdated digest are refused with different codes. Neither refusal uses up the
  // action: the same id is claimed below with d1.
  for (auto [digest, code] : std::vector<std::pair<std::optional<std::string>, std::string>>{
           {std::nullopt, "preparation_impact_unconfirmed"}, {std::string("old"), "preparation_impact_changed"}}) {
    a.impact_digest = digest;
    try {
      reg_->act(s->session_id, "pj1", prep, 1, a);
      FAIL() << code;
    } catch (const SessionError& e) {
      EXPECT_EQ(e.code, code);
    }
  }
  a.impact_digest = "d1";
  EXPECT_TRUE(reg_->act(s->session_id, "pj1", prep, 1, a).claimed);
  Json busy = reg_->report(s);
  EXPECT_EQ(busy["phase"], "preparing_environment");
  EXPECT_EQ(busy["provider"]["dependency"]["plan_id"], "job-1");
  // The event's empty code is replaced by dependency_install_failed in the outcome, the same
  // default that the derivation table has for a failed job.
  events(Json{{"plan_id", "job-1"}, {"state", "failed"}, {"code", ""}});
  Json failed = reg_->report(s);
  EXPECT_EQ(failed["outcome"],
            (Json{{"kind", "failed"}, {"code", "dependency_install_failed"}, {"reason", "dependency_preparation"}}));
}

}  // namespace
}  // namespace quorvel::prepsession
