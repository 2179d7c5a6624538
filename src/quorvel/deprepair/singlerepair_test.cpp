// Single-package repair with real parts: the offer for missing modules, a
// plan into a project venv of the system Python (its pip), installed from a
// PEP 503 index on 127.0.0.1 that serves a wheel written here, confirmed by
// the echoed digest, run once.
#include "quorvel/deprepair/singlerepair.h"

#include "quorvel/base/testenv.h"
#include "quorvel/deprepair/deprepair.h"
#include "quorvel/deprepair/jointprep.h"
#include "quorvel/deprepair/pipindex_testsupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace fs = std::filesystem;
using quorvel::core::Json;
namespace sr = quorvel::singlerepair;
namespace dr = quorvel::deprepair;

namespace {

// The parent folders are made first because an ofstream does not create them. Binary mode keeps
// the newlines as given, and the temporary stream closes at the end of its statement, so the file
// is complete on return.
void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Turns a refusal into a comparable string. A call that throws nothing gives "", so an expected
// code also fails when the call unexpectedly succeeds. Exceptions of other types pass through and
// fail the test.
std::string code_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const dr::RepairError& e) {
    return e.code();
  }
  return "";
}

// Gives each test its own project folder. Plans, claims and progress are looked up by id alone,
// with no store passed in, so the shared state is reset on both sides of a test.
class SingleRepair : public quorvel::testing::TempFolders {
 protected:
  void SetUp() override {
    TempFolders::SetUp();
    dr::reset_state();
    project_ = root_ / "proj";
    // The script imports two modules but requirements.txt declares only qvdemo. That line is where
    // the "qvdemo>=1.0" expected in later plans comes from, since those calls pass no version
    // themselves.
    write_text(project_ / "fig.py", "import qvdemo\nimport matplotlib.pyplot as plt\n");
    write_text(project_ / "requirements.txt", "qvdemo>=1.0\n");
  }
  void TearDown() override {
    dr::reset_state();
    TempFolders::TearDown();
  }
  // The final progress record of a started install.
  Json wait_final(const std::string& id) {
    // The install runs on its own thread, so its record is polled: 1200 rounds of 100 ms, about
    // two minutes. On a timeout the latest, non-terminal record is returned and the caller's check
    // of the state fails with it.
    for (int i = 0; i < 1200; ++i) {
      Json p = sr::progress(id);
      if (dr::is_terminal(quorvel::core::json_str(p, "state"))) return p;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return sr::progress(id);
  }
  fs::path project_;
};

}  // namespace

TEST_F(SingleRepair, OfferForMissingModules) {
  // The import name differs from the distribution name here, so the offer has to map one to the
  // other. With no environment report and no venv, the managed environment is the one target left.
  Json o = sr::offer(project_, "fig.py", "sklearn", nullptr);
  EXPECT_EQ(o["import_name"], "sklearn");
  EXPECT_EQ(o["requirement"]["distribution"], "scikit-learn");
  EXPECT_EQ(o["rounds_remaining"], 3);
  ASSERT_EQ(o["targets"].size(), 1u);
  EXPECT_EQ(o["targets"][0]["kind"], "quorvel_managed");
  EXPECT_EQ(o["targets"][0]["creates_environment"], true);
  EXPECT_FALSE(o.contains("code"));
  EXPECT_EQ(o["python_supported"], (Json{{"min", "3.10"}, {"max", "3.14"}}));

  // A declared project package, with the project's own venv that lacks it.
  const std::string py = quorvel::testing::make_venv(project_ / ".venv");
  // This plays the worker's report of a failed import. The venv is named relative to the project,
  // as the offer's own paths are.
  Json detail{{"code", "project_env_module_missing"}, {"venv", ".venv"}, {"system", Json::array()}};
  o = sr::offer(project_, "fig.py", "qvdemo", detail);
  EXPECT_EQ(o["requirement"]["requirement"], "qvdemo>=1.0");
  ASSERT_EQ(o["targets"].size(), 2u);
  // The whole object is compared, so an added, renamed or missing key fails as well as a wrong
  // value.
  EXPECT_EQ(o["targets"][0], (Json{{"kind", "project_venv"},
                                   {"venv", ".venv"},
                                   {"python", ".venv/bin/python"},
                                   {"modifies_user_environment", true},
                                   {"creates_environment", false},
                                   {"available", true},
                                   {"reason", ""}}));
  EXPECT_EQ(o["targets"][1]["kind"], "quorvel_managed");

  // A module no index can give, and one nobody can map.
  o = sr::offer(project_, "fig.py", "ROOT", nullptr);
  EXPECT_EQ(o["code"], "dependency_unresolved");
  EXPECT_TRUE(o["requirement"].is_null());
  EXPECT_TRUE(o["not_pip_installable"].is_object());
  // The same finding surfaces in two ways: offer returns the code inside its payload, while
  // create_plan throws it.
  EXPECT_EQ(code_of([&] { sr::create_plan(project_, "fig.py", "ROOT", "quorvel_managed"); }), "dependency_unresolved");
  o = sr::offer(project_, "fig.py", "qv_nobody_knows", nullptr);
  EXPECT_EQ(o["code"], "dependency_unresolved");
  EXPECT_TRUE(o["targets"].empty());
  EXPECT_EQ(code_of([&] { sr::create_plan(project_, "fig.py", "qv_nobody_knows", "quorvel_managed"); }),
            "dependency_unresolved");
  // qvdemo is declared and resolves, so this refusal comes from the target kind alone.
  EXPECT_EQ(code_of([&] { sr::create_plan(project_, "fig.py", "qvdemo", "system_interpreter"); }),
            "dependency_install_not_allowed");
  EXPECT_EQ(code_of([&] { sr::create_plan(project_, "fig.py", "qv;demo", "quorvel_managed"); }),
            "dependency_unresolved");
  // Given to pip, this text would be an option that reads another file, not a package name. It has
  // to be refused while the plan is formed.
  EXPECT_EQ(code_of([&] { sr::create_plan(project_, "fig.py", "qvdemo", "quorvel_managed", "-r ../x.txt"); }),
            "package_requirement_invalid");
}

TEST_F(SingleRepair, InPlaceIntoTheProjectVenvOnceAfterTheDigest) {
  // Locals are destroyed in reverse order, so the pip environment scope ends before the index it
  // points to.
  quorvel::testing::PipIndex index(root_ / "index");
  index.add_wheel({"qvdemo", "1.0", "qvdemo", "VALUE = 7\n"});
  quorvel::testing::PipEnvScope pip(
      {{"PIP_INDEX_URL", index.simple_url()}, {"QUORVEL_PYPI_DEFAULT_INDEX", index.simple_url()}});
  // This must run before make_venv below: the same call succeeds once the venv exists.
  EXPECT_EQ(code_of([&] { sr::create_plan(project_, "fig.py", "qvdemo", "project_venv"); }), "project_env_not_found");
  const std::string py = quorvel::testing::make_venv(project_ / ".venv");

  auto plan = sr::create_plan(project_, "fig.py", "qvdemo", "project_venv");
  ASSERT_TRUE(plan);
  // The plan keeps the absolute interpreter path for the install, while the payload shows the
  // project-relative one.
  EXPECT_EQ(plan->python, (project_ / ".venv" / "bin" / "python").string());
  Json payload = plan->to_payload();
  EXPECT_EQ(payload["python"], ".venv/bin/python");
  EXPECT_EQ(payload["requirements"], Json::array({"qvdemo>=1.0"}));
  EXPECT_EQ(payload["joint"], false);
  EXPECT_EQ(payload["modifies_user_environment"], true);
  EXPECT_EQ(payload["impact_digest"].get<std::string>().size(), 32u);
  EXPECT_EQ(payload["plan_id"].get<std::string>().rfind("dp-", 0), 0u);
  // Searching the serialized payload also covers nested fields, the impact included.
  EXPECT_EQ(payload.dump().find(root_.string()), std::string::npos) << "no absolute path";

  // Without the digest, or with another one, nothing starts.
  EXPECT_EQ(code_of([&] { sr::install_async(plan->plan_id, nullptr, nullptr); }), "dependency_impact_required");
  // A digest that differs has another code than a missing one. Neither refusal uses up the plan,
  // which is started just below.
  EXPECT_EQ(code_of([&] { sr::install_async(plan->plan_id, nullptr, Json(std::string(32, '0'))); }),
            "dependency_impact_changed");
  std::vector<std::string> states;
  std::mutex mu;
  // Snapshots come from the install thread, so both the callback and the later checks take the
  // mutex. The vector and mutex are captured by reference and must outlive the last callback.
  auto cb = [&](const Json& snap) {
    std::lock_guard<std::mutex> g(mu);
    states.push_back(quorvel::core::json_str(snap, "state"));
  };
  EXPECT_TRUE(sr::install_async(plan->plan_id, cb, Json(plan->impact_digest())));
  // The digest is right this time, so the existing claim is what makes this return false instead
  // of throwing.
  EXPECT_FALSE(sr::install_async(plan->plan_id, cb, Json(plan->impact_digest()))) << "a second click starts nothing";
  Json final = wait_final(plan->plan_id);
  ASSERT_EQ(final["state"], "done") << final.dump();
  EXPECT_EQ(final["result"]["version"], "1.0");
  EXPECT_EQ(final["result"]["distribution"], "qvdemo");
  EXPECT_EQ(final["result"]["target_kind"], "project_venv");
  {
    std::lock_guard<std::mutex> g(mu);
    // Only the first and last states are pinned. The ones between are searched for, because other
    // snapshots may lie around them.
    EXPECT_EQ(states.front(), "preparing");
    EXPECT_NE(std::find(states.begin(), states.end(), "installing"), states.end());
    EXPECT_NE(std::find(states.begin(), states.end(), "verifying"), states.end());
    EXPECT_EQ(states.back(), "done");
  }
  // The venv imports it now (checked by its own interpreter).
  quorvel::core::SpawnOptions o;
  o.argv = {py, "-c", "import qvdemo; print(qvdemo.VALUE)"};
  auto r = quorvel::core::run_process(o, std::chrono::seconds(30));
  EXPECT_EQ(quorvel::core::trim(r.out), "7");
  // One install costs one round: 3 before, 2 now.
  EXPECT_EQ(dr::rounds_remaining(project_, "fig.py"), 2);
  EXPECT_FALSE(sr::get_plan(plan->plan_id)) << "a plan runs once";
  // The call that formed the plan earlier is refused now, because the venv already has the module.
  EXPECT_EQ(code_of([&] { sr::create_plan(project_, "fig.py", "qvdemo", "project_venv"); }),
            "dependency_already_present");
}

// The flow the joint preparation runs for one module answers the plan it
// formed by name: its id, impact and digest (the preview a session shows
// and the digest a claim must echo).
TEST_F(SingleRepair, TheRegisteredFlowAnswersThePlanItFormed) {
  quorvel::testing::make_venv(project_ / ".venv");
  // Registration has to come before the preview, which reaches this flow through joint
  // preparation.
  sr::install_flow();
  const Json preview = quorvel::jointprep::preview_impact(project_, "fig.py", "qvdemo", "project_venv");
  ASSERT_TRUE(preview["impact"].is_object()) << preview.dump();
  EXPECT_EQ(preview["impact"]["installs"], Json::array({"qvdemo>=1.0"}));
  EXPECT_EQ(preview["impact"]["target_kind"], "project_venv");
  // Recomputing the digest from the returned impact shows that the two belong together, so echoing
  // one confirms the other.
  EXPECT_EQ(preview["impact_digest"], dr::impact_digest(preview["impact"]));
  EXPECT_EQ(preview["impact_digest"].get<std::string>().size(), 32u);
}

TEST_F(SingleRepair, CancelBeforePipAndAStaleTarget) {
  quorvel::testing::PipIndex index(root_ / "index");
  index.add_wheel({"qvdemo", "1.0", "qvdemo", "VALUE = 7\n"});
  quorvel::testing::PipEnvScope pip(
      {{"PIP_INDEX_URL", index.simple_url()}, {"QUORVEL_PYPI_DEFAULT_INDEX", index.simple_url()}});
  quorvel::testing::make_venv(project_ / ".venv");

  // The venv's pyvenv.cfg rewritten between plan and install: stale.
  auto plan = sr::create_plan(project_, "fig.py", "qvdemo", "project_venv");
  // The pause gives the appended file a later modification time than the one seen at planning; the
  // added line also changes its size.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::ofstream(project_ / ".venv" / "pyvenv.cfg", std::ios::app) << "# touched\n";
  // The digest still matches, so the changed target alone stops the install. The stale plan is
  // then dropped, and a retry needs a new one.
  EXPECT_EQ(code_of([&] { sr::install(plan->plan_id, nullptr, false, Json(plan->impact_digest())); }),
            "repair_plan_stale");
  EXPECT_FALSE(sr::get_plan(plan->plan_id));

  // A cancel accepted before the install thread reaches pip.
  plan = sr::create_plan(project_, "fig.py", "qvdemo", "project_venv");
  // The claim is made by hand and install is later called with claimed set to true on this thread.
  // The cancel therefore lands before pip every time, with no race against an install thread. The
  // cancel must be registered before it can be requested.
  ASSERT_TRUE(dr::claim(plan->plan_id, plan->project_id, plan->impact_digest(), ".", dr::FLOW_SINGLE));
  dr::register_cancel(plan->plan_id);
  EXPECT_TRUE(sr::cancel(plan->plan_id));
  Json out = sr::install(plan->plan_id, nullptr, true, Json(plan->impact_digest()));
  EXPECT_EQ(out["code"], "dependency_install_cancelled");
  EXPECT_EQ(out["health_ok"], false);
  // A cancelled install is returned as an outcome, not thrown, and it still reports the module as
  // missing.
  EXPECT_EQ(out["health_code"], "project_env_module_missing");
  EXPECT_EQ(sr::progress(plan->plan_id)["state"], "cancelled");
  EXPECT_EQ(index.requests(), 0u) << "pip never ran";
  // Neither the stale attempt nor the cancelled one used a round, so all 3 remain.
  EXPECT_EQ(dr::rounds_remaining(project_, "fig.py"), 3);
}

TEST_F(SingleRepair, RebuildProgressIdsAreClaimedOnce) {
  EXPECT_EQ(sr::claim_rebuild_progress_id(std::nullopt), "managed-rebuild");
  EXPECT_EQ(sr::progress("managed-rebuild")["state"], "preparing") << "reads as started before the thread runs";
  // A repeated claim without an id means a rebuild is already under way, hence
  // environment_mutating. Reusing an explicit id is instead reported below as a bad id.
  EXPECT_EQ(code_of([] { sr::claim_rebuild_progress_id(std::nullopt); }), "environment_mutating");
  const std::string id = sr::new_rebuild_progress_id();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(sr::claim_rebuild_progress_id(id), id);
  EXPECT_EQ(code_of([&] { sr::claim_rebuild_progress_id(id); }), "invalid_progress_id");
  // This id was never claimed, so it is refused for its form, not as a duplicate.
  EXPECT_EQ(code_of([] { sr::claim_rebuild_progress_id(std::string("not-hex")); }), "invalid_progress_id");
  EXPECT_FALSE(sr::resolve_rebuild_offer("", nullptr, nullptr)) << "no private Python asked for";
}
