// Follow-ups of a finished attempt at the session layer's seams: a runner
// whose failures the test chooses, a planner that reads only the temporary
// project, and a fake Python version change.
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
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>

namespace quorvel::prepsession {
namespace {

using preparation::PlanPtr;
using preparation::PreparationPlan;
using preparation::PreparationResult;

// Each execution takes the next code from a queue: empty means success.
class FollowUps : public quorvel::testing::TempFolders {
 protected:
  void SetUp() override {
    TempFolders::SetUp();
    // The base SetUp has to run first, because it prepares root_, which the project folder is
    // built under.
    project_ = root_ / "proj";
    fs::create_directories(project_);
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before the planner computes a binding from it.
    std::ofstream(project_ / "plot.py") << "print(1)\n";
    pool::PoolHooks h;
    // The project's interpreter is the new one once a change went through.
    h.resolve_worker_python = [this](const std::string&, const std::string&) {
      // The flag is read on each call, not when the hook is installed, so a change made in the
      // middle of a run is seen by the next lookup. The planner below picks between the same two
      // paths, which keeps the plan and the pool in agreement.
      return pool::ResolvedInterpreter{changed_python_ ? "/usr/bin/python3.12" : "/usr/bin/python3", "test"};
    };
    pool::set_pool_hooks(h);
    preparation::ExecutionPort port;
    port.receipt_of = [](const PreparationPlan&, const preparation::RunnerOutcome&) {
      return Json{{"captured", Json{{"stems", {"fig"}}, {"descriptors", Json::array()}}},
                  {"receipt", Json{{"profile", "safe"}}}};
    };
    // Turns the text of the thrown exception into the error code. A queued "script_error" is
    // thrown by the runner as a runtime_error and comes out here as {"code": "script_error",
    // "message": "failed"}, so a test chooses a failure just by queueing its code.
    port.map_failure = [](const PreparationPlan&, std::exception_ptr e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        return Json{{"error", Json{{"code", x.what()}, {"message", "failed"}}}};
      }
    };
    port.force_cancel = [](const PreparationPlan&, const std::shared_ptr<void>&) { return std::string("closed"); };
    preparation::set_execution_port(port);
    svc_ = std::make_unique<preparation::PreparationService>();
    // The session service is handed a raw pointer to svc_, so svc_ has to outlive it. TearDown
    // resets reg_ first, and the member order gives the same sequence on destruction.
    reg_ = std::make_unique<SessionService>(svc_.get());
    reg_->planner = [this](const preparation::PlanArgs& a) {
      PreparationPlan p;
      p.plan_id = "prep-" + core::random_hex(16);
      p.project_id = a.project_id;
      p.project_root = a.project_root.string();
      p.interpreter = changed_python_ ? "/usr/bin/python3.12" : "/usr/bin/python3";
      p.script = a.script;
      p.entry = a.entry;
      p.target = a.target;
      // Whatever is not exactly "native" is planned as "safe", so an empty or unknown profile
      // never yields a native plan.
      p.execution = a.execution == "native" ? "native" : "safe";
      if (p.execution == "native") {
        p.native_spec = Json::object();
        // Called while the native plan is still being built, before it can be launched. This gives
        // a test a fixed point between a blocked safe run and its fallback, with no timing
        // involved.
        if (on_native_plan_) on_native_plan_();
      }
      p.environment = Json{{"source", "test"}, {"error", nullptr}};
      p.grant = workdir::grant_for(p.project_root);
      p.workdir_decision = Json{{"mode", "sandbox"}, {"decided", false}, {"needs_confirmation", false}};
      p.dependency_preparation = Json{{"plan", Json{{"status", "nothing_needed"}}}};
      // Without a script there is no file to bind, so the plan keeps its default binding.
      if (a.script) p.binding = databinding::binding_for(a.project_root / *a.script, a.project_root, "sandbox");
      return p;
    };
  }
  // Attempts are joined before anything is taken apart, since the planner, the launch callback and
  // the tests' services refer to the fixture or to test locals. The global services and pool hooks
  // are then replaced with empty ones so that no callback into this fixture reaches the next test.
  void TearDown() override {
    svc_->join_all();
    reg_.reset();
    prepfollow::set_services(prepfollow::Services{});
    pool::set_pool_hooks(pool::PoolHooks{});
    TempFolders::TearDown();
  }
  // Builds the two origins a run can have: a desktop run is desktop_initiated without page
  // confirmation, a browser run the reverse. Tests that need another mix edit the returned value.
  ActArgs args(bool desktop) {
    ActArgs a;
    a.desktop_initiated = desktop;
    a.page_confirmed = !desktop;
    // The code is taken at launch and copied into the runner, so codes match attempts in launch
    // order however the runners are scheduled. profiles_ grows by one entry per launch, which lets
    // tests prove that an attempt was never started. The lock is released before the service is
    // called.
    a.launch = [this](const PlanPtr& plan, const preparation::OnDone& done) {
      std::string code;
      {
        std::lock_guard<std::mutex> g(mu_);
        profiles_.push_back(plan->execution);
        if (!codes_.empty()) {
          code = codes_.front();
          codes_.pop_front();
        }
      }
      svc_->start(
          plan->plan_id,
          [code](const PlanPtr&, const std::function<void()>&) -> preparation::RunnerOutcome {
            if (!code.empty()) throw std::runtime_error(code);
            return preparation::RunnerOutcome{std::make_shared<int>(1), Json{{"stems", {"fig"}}}, true};
          },
          nullptr, done);
    };
    a.finalize = [](const PlanPtr&, const PreparationResult&) { return Json{{"registered", true}}; };
    return a;
  }
  Json target() {
    return Json{{"kind", "script"}, {"script", "plot.py"}, {"entry", "__main__"}, {"asset_id", ""}, {"stem", ""},
                {"execution", "safe"}};
  }
  // Returns the id of the first action of that kind, or an empty string when the report offers
  // none; tests use the empty result to check that an action is absent.
  std::string action_of(const Json& report, const std::string& kind) {
    for (const auto& a : report["actions"])
      if (a["kind"] == kind) return a["id"];
    return "";
  }
  // Runs the session's run action and waits until every attempt has landed.
  Json run(const SessionPtr& s, bool desktop) {
    Json r = reg_->report(s);
    reg_->act(s->session_id, "pj1", action_of(r, "run"), r["config_revision"].get<long long>(), args(desktop));
    // One join is not enough, because completing an attempt may launch a follow-up. The loop joins
    // again until the session has at least one attempt and all of them are finalized. The sleeps
    // add up to about 4 seconds (400 times 10 ms); after that it falls through and the caller's
    // assertions show what is missing.
    for (int i = 0; i < 400; i++) {
      svc_->join_all();
      {
        // Attempts are read under the session's lock because completion may still be changing
        // them; the inner scope frees it before the sleep.
        std::lock_guard<std::recursive_mutex> g(s->lock);
        bool landed = !s->attempts.empty();
        for (const auto& a : s->attempts) landed = landed && a.finalized;
        if (landed) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    svc_->join_all();
    // The last argument mirrors page_confirmed, so a browser run's report can list actions that
    // need the page.
    return reg_->report(s, false, nullptr, !desktop);
  }

  fs::path project_;
  std::unique_ptr<preparation::PreparationService> svc_;
  std::unique_ptr<SessionService> reg_;
  std::mutex mu_;
  std::deque<std::string> codes_;
  std::vector<std::string> profiles_;
  // Atomic because a change can be applied on a different thread from the one that plans or
  // resolves the interpreter.
  std::atomic<bool> changed_python_{false};
  std::function<void()> on_native_plan_;
};

TEST_F(FollowUps, APythonVersionFailureChangesPythonOnceAndReruns) {
  std::atomic<int> applied{0};
  SessionPtr session;
  Json during = nullptr;  // the report's history while the change runs
  prepfollow::Services f;
  f.python_failure = [](const std::string& script, const Json& error, const Json&) -> Json {
    // A null answer means the failure is not about the Python version. Both queued codes pass this
    // check, so the fake itself does not limit the change to one.
    if (core::json_str(error, "code") != "python_out_of_range") return nullptr;
    return Json{{"code", "python_out_of_range"}, {"script", script}, {"env_python", "3.9"}};
  };
  f.plan_python_change = [](const Json&, const fs::path&) -> Json {
    return Json{{"from", "3.9"}, {"to", "3.12"}, {"base", "system"}, {"download_bytes", 0}};
  };
  f.apply_python_change = [&](const Json& plan, const std::function<void(const Json&)>& progress,
                              const std::shared_ptr<std::atomic<bool>>&) {
    applied++;
    progress(Json{{"stage", "installing"}, {"done", 1}, {"total", 2}});
    // Reports from inside the change, the only moment its entry can be seen as pending. This needs
    // session to be set before run() starts.
    if (session) during = reg_->report(session)["attempt_history"];
    // Set before success is returned, so the rerun is planned with the 3.12 interpreter.
    changed_python_ = true;
    return Json{{"ok", true}, {"code", ""}, {"to", plan["to"]}};
  };
  prepfollow::set_services(f);
  // Two failures cover the first attempt and its rerun. A third launch would find the queue empty,
  // succeed and lengthen the history, so the size check below would catch it.
  codes_ = {"python_out_of_range", "python_out_of_range"};
  auto s = reg_->check("pj1", project_, target()).first;
  session = s;
  Json r = run(s, true);
  EXPECT_EQ(applied.load(), 1);
  // While it ran, the ledger showed the change pending after the failed attempt.
  ASSERT_EQ(during.size(), 2u) << during.dump();
  EXPECT_EQ((std::vector<Json>{during[1]["kind"], during[1]["from"], during[1]["to"], during[1]["outcome"]}),
            (std::vector<Json>{"python_changed", "3.9", "3.12", "pending"}));
  const Json& hist = r["attempt_history"];
  // The three entries are the failed attempt, the change and the rerun. The change keeps its one
  // entry, which moves from pending to succeeded.
  ASSERT_EQ(hist.size(), 3u) << hist.dump();
  EXPECT_EQ(hist[0]["outcome"], "failed");
  EXPECT_EQ(hist[1]["outcome"], "succeeded");
  EXPECT_EQ(hist[1]["to"], "3.12");
  EXPECT_EQ((std::vector<Json>{hist[2]["cause"], hist[2]["changed"], hist[2]["outcome"]}),
            (std::vector<Json>{"python_changed", Json::array({"interpreter"}), "failed"}));
  // The second failure of the run changed nothing: no third attempt.
  EXPECT_EQ(r["python_change"]["state"], "done");
  EXPECT_EQ(r["python_change"]["to"], "3.12");
  EXPECT_EQ(r["python_change"]["stage"], "installing");
  auto held = svc_->get(hist[2]["attempt_id"], "pj1");
  ASSERT_TRUE(held);
  EXPECT_EQ(held->first->retry_cause, "python_changed");
  EXPECT_EQ(held->first->retry_changed, std::vector<std::string>{"interpreter"});
}

TEST_F(FollowUps, ABrowserRunNeverChangesPython) {
  std::atomic<int> applied{0};
  prepfollow::Services f;
  // Every failure counts as a Python failure here and a change is always on offer, so only the
  // browser origin can keep applied at 0.
  f.python_failure = [](const std::string&, const Json&, const Json&) -> Json { return Json{{"code", "x"}}; };
  f.plan_python_change = [](const Json&, const fs::path&) -> Json { return Json{{"to", "3.12"}}; };
  f.apply_python_change = [&](const Json&, const std::function<void(const Json&)>&,
                              const std::shared_ptr<std::atomic<bool>>&) {
    applied++;
    return Json{{"ok", true}};
  };
  // The remedy proposes the existing environment the switch target names.
  const Json env{{"id", "0123456789abcdef"}, {"generation", "g1"}, {"name", ".venv"}, {"version", "3.11.2"}};
  f.python_switch_target = [&](const fs::path&, const std::string& script, const Json& error, const Json&,
                               const std::string&) -> Json {
    if (script != "plot.py" || core::json_str(error, "code") != "python_out_of_range") return nullptr;
    return Json{{"to", "3.11"}, {"env", env}};
  };
  prepfollow::set_services(f);
  codes_ = {"python_out_of_range"};
  auto s = reg_->check("pj1", project_, target()).first;
  Json r = run(s, false);
  EXPECT_EQ(applied.load(), 0);
  EXPECT_EQ(r["attempt_history"].size(), 1u);
  EXPECT_TRUE(r["python_change"].is_null());
  EXPECT_EQ(r["remedy"], (Json{{"kind", "change_python"}, {"from", ""}, {"to", "3.11"}, {"env", env}}));
}

TEST_F(FollowUps, AProjectCloseBetweenTheBlockAndTheFallbackDeclinesIt) {
  codes_ = {"safe_file_operation_blocked"};
  // The project closes while the completion step plans the native run.
  on_native_plan_ = [this] { svc_->cancel_project("pj1"); };
  auto s = reg_->check("pj1", project_, target()).first;
  Json r = run(s, true);
  const Json& hist = r["attempt_history"];
  ASSERT_EQ(hist.size(), 1u) << hist.dump();
  EXPECT_EQ(hist[0]["outcome"], "blocked");
  EXPECT_EQ(hist[0]["declined"], "cancelled");
  // The fallback was planned but never launched; a launch would have added "native" here.
  EXPECT_EQ(profiles_, std::vector<std::string>{"safe"});
}

TEST_F(FollowUps, TheDesktopFallsBackOnceAndFixJourneysKeepOnlyCodes) {
  codes_ = {"safe_file_operation_blocked", "script_error"};
  auto s = reg_->check("pj1", project_, target()).first;
  Json r = run(s, true);
  const Json& hist = r["attempt_history"];
  ASSERT_EQ(hist.size(), 2u) << hist.dump();
  EXPECT_EQ(profiles_, (std::vector<std::string>{"safe", "native"}));
  EXPECT_EQ(hist[1]["changed"], Json::array({"profile"}));
  EXPECT_EQ(hist[1]["outcome"], "failed");
  // One switch tried in the run: the remedy moves on to the later rules.
  EXPECT_EQ(r["remedy"], (Json{{"kind", "connect_ai"}}));
  const Json journeys = reg_->fix_journeys("pj1");
  ASSERT_EQ(journeys.size(), 1u);
  EXPECT_EQ(journeys[0]["tried"], Json::array({"switch_native"}));
  EXPECT_EQ(journeys[0]["remedy"], r["remedy"]);
  // The failure was mapped with the message "failed", yet the journey holds null: only the code is
  // kept.
  EXPECT_EQ(journeys[0]["last_error"], (Json{{"code", "script_error"}, {"message", nullptr}}));
  EXPECT_EQ(journeys[0]["attempts"].size(), 2u);
  EXPECT_TRUE(reg_->fix_journeys("another").empty());
}

TEST_F(FollowUps, ABrowserBlockOffersTheConfirmationOnly) {
  codes_ = {"safe_file_operation_blocked"};
  auto s = reg_->check("pj1", project_, target()).first;
  Json r = run(s, false);
  EXPECT_EQ(r["attempt_history"][0]["declined"], "not_desktop_initiated");
  EXPECT_EQ(r["remedy"], (Json{{"kind", "switch_native"}, {"silent", false}}));
  const std::string confirm = action_of(r, "confirm_native_run");
  ASSERT_FALSE(confirm.empty()) << r["actions"].dump();
  // Without the page's cookie, and with a wrong token, nothing is spent.
  ActArgs a = args(false);
  a.page_confirmed = false;
  try {
    reg_->act(s->session_id, "pj1", confirm, r["config_revision"], a);
    // FAIL() returns from the test, so an act() that does not throw ends it here.
    FAIL();
  } catch (const SessionError& e) {
    EXPECT_EQ(e.code, "native_confirm_requires_page");
    EXPECT_EQ(e.status, 403);
  }
  a.page_confirmed = true;
  // With the page confirmed, the call gets past the first refusal and is turned down for its token
  // instead, hence the different code.
  a.confirm_token = std::string(43, 'A');
  try {
    reg_->act(s->session_id, "pj1", confirm, r["config_revision"], a);
    FAIL();
  } catch (const SessionError& e) {
    EXPECT_EQ(e.code, "native_confirm_invalid");
  }
  Json again = reg_->report(s, false, nullptr, true);
  // The same id is still offered, so neither refusal used up the confirmation.
  EXPECT_EQ(action_of(again, "confirm_native_run"), confirm);
  EXPECT_TRUE(action_of(reg_->report(s), "confirm_native_run").empty());  // not listed without the page
  EXPECT_EQ(profiles_, std::vector<std::string>{"safe"});
}

}  // namespace
}  // namespace quorvel::prepsession
