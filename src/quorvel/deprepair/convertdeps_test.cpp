#include "quorvel/deprepair/convertdeps.h"

#include "core/atomicio.h"
#include "quorvel/base/config.h"
#include "quorvel/base/testenv.h"

#include <gtest/gtest.h>

#include <mutex>

namespace quorvel::convertdeps {
namespace {

// The joint preparation as a conversion sees it, played by the test: the
// plan it would form, the interpreter that would run the script, and a run
// that honours a cancel registered before it starts.
struct FakeJoint {
  // The defaults form a ready plan with two allow-listed packages in a project environment, so
  // each test changes only what it examines.
  std::string status = depplan::STATUS_READY;
  // Version specifiers are allowed here; results and cards carry bare names, so "pandas>=2" is
  // reported as "pandas".
  std::vector<std::string> requirements = {"pandas>=2", "statsmodels"};
  std::vector<std::string> unknown;
  std::vector<Json> blocked, not_pip;
  std::string python = "/tmp/qv-none/.venv/bin/python";
  std::string source = "project_venv";
  std::string target = "project_venv";
  // create_plan answers with this, while plan_for answers with the fields above. A test that
  // changes the packages of a plan meant to be bound must change both requirement lists to keep
  // them consistent. "d1gest" is the digest a click has to echo.
  BoundPlan bound{"dp-1", {"pandas>=2", "statsmodels"}, "d1gest", "project_venv", false, false, 0, false};
  std::optional<std::string> refuse_code;
  bool commit_before_cancel = false;  // the run is past its commit point when the cancel arrives

  // Held by each callback that touches the counters or cancel_asked. prepare keeps it for its
  // whole body, so a cancel changes the outcome only if it took the lock first. The tests read the
  // counters without it, after the entry point has returned.
  std::mutex mu;
  int plans = 0, discarded = 0, prepared = 0, removed = 0;
  bool cancel_asked = false;
  std::string echoed;

  // The callbacks capture this fake by pointer, so it must be alive for every call made through
  // the installed joint.
  Joint joint() {
    Joint j;
    j.plan_for = [this](const fs::path&, const std::string&, const std::vector<std::string>&) {
      depplan::JointPlan p;
      p.status = status;
      p.requirements = requirements;
      p.unknown = unknown;
      p.blocked = blocked;
      p.not_pip_installable = not_pip;
      return p;
    };
    j.worker_python = [this](const fs::path&, const std::string&) { return pool::ResolvedInterpreter{python, source}; };
    j.target_for = [this](const fs::path&, const std::string&) { return target; };
    j.create_plan = [this](const fs::path&, const std::string&, const std::string&, const std::vector<std::string>&) {
      // Thrown before the count, so a refused binding leaves plans at 0 and there is no plan to
      // prepare.
      if (refuse_code) throw Error(*refuse_code, "refused", 409);
      std::lock_guard<std::mutex> g(mu);
      ++plans;
      return bound;
    };
    j.discard_plan = [this](const std::string&) {
      std::lock_guard<std::mutex> g(mu);
      ++discarded;
    };
    j.register_cancel = [](const std::string&) {};
    j.remove_cancel = [this](const std::string&) {
      std::lock_guard<std::mutex> g(mu);
      ++removed;
    };
    j.cancel = [this](const std::string&) {
      std::lock_guard<std::mutex> g(mu);
      cancel_asked = true;
      return Json{{"cancelling", !commit_before_cancel}};
    };
    j.prepare = [this](const std::string&, const std::string& digest) {
      std::lock_guard<std::mutex> g(mu);
      ++prepared;
      echoed = digest;
      // Past the commit point a cancel no longer counts: cancel answers cancelling false and this
      // run still ends ok.
      if (cancel_asked && !commit_before_cancel) return Json{{"ok", false}, {"code", "dependency_install_cancelled"}};
      return Json{{"ok", true}};
    };
    return j;
  }
};

class ConvertDeps : public testing::TempFolders {
 protected:
  void SetUp() override {
    TempFolders::SetUp();
    // A switch inherited from the shell would turn every ensure below into a skip.
    unsetenv(SWITCH_ENV);
    // A missing file leaves just the seeds, so these tests do not depend on what the shipped list
    // holds.
    reset_allowlist_for_tests(root_ / "no-such-list.txt");
  }
  void TearDown() override {
    // Drops the callbacks that point into the finished test's fake.
    set_joint(Joint{});
    reset_allowlist_for_tests();
    TempFolders::TearDown();
  }
  Json run_ensure(FakeJoint& f, const CancelSignal& c = nullptr) {
    set_joint(f.joint());
    return ensure(root_, "fig_converted.py", c);
  }
  Json run_resolve(FakeJoint& f, const std::optional<std::string>& digest) {
    set_joint(f.joint());
    return resolve(root_, "fig_converted.py", digest);
  }
  testing::SavedEnv env_{{SWITCH_ENV}};
};

TEST_F(ConvertDeps, ProjectVenvAsksOnceThenInstallsInPlace) {
  FakeJoint f;
  // The card's name comes from the end of this path: bin is dropped, and paper/.venv remains.
  // Nothing has to exist there.
  f.python = (root_ / "paper" / ".venv" / "bin" / "python").string();
  Json first = run_ensure(f);
  EXPECT_EQ(first["status"], STATUS_HOLD);
  EXPECT_EQ(first["reason"], CARD_ASK_ONCE);
  EXPECT_EQ(first["card"]["action"], ACTION_INSTALL);
  EXPECT_EQ(first["card"]["env"], (Json{{"kind", "project_venv"}, {"name", "paper/.venv"}}));
  EXPECT_EQ(first["card"]["packages"], (Json{"pandas", "statsmodels"}));
  EXPECT_EQ(first["missing"], (Json{"pandas", "statsmodels"}));
  EXPECT_EQ(f.prepared, 0);
  // A hold keeps no bound plan. The card carries the digest but no plan id, and the click binds a
  // new plan and compares digests.
  EXPECT_EQ(f.discarded, 1);
  EXPECT_FALSE(first["card"].contains("plan_id"));

  Json click = run_resolve(f, std::string("d1gest"));
  EXPECT_EQ(click["status"], STATUS_INSTALLED);
  EXPECT_EQ(click["installed"], (Json{"pandas", "statsmodels"}));
  EXPECT_EQ(f.echoed, "d1gest");
  const std::string key = env_key(f.python);
  EXPECT_TRUE(has_consent(key));
  EXPECT_EQ(consented_envs(), (Json::array({Json{{"key", key}, {"kind", "project_venv"}, {"name", "paper/.venv"}}})));

  Json again = run_ensure(f);
  EXPECT_EQ(again["status"], STATUS_INSTALLED);
  // One run from the click and one from the second ensure; the hold before them added none.
  EXPECT_EQ(f.prepared, 2);
}

// The decision without a click, by environment and plan.
TEST_F(ConvertDeps, DecisionTable) {
  struct Case {
    const char* what;
    std::string source, python;
    bool creates, downloads;
    std::vector<std::string> reqs;
    std::string status, reason, action;
  };
  const std::string conda = (root_ / "miniconda" / "envs" / "lab" / "bin" / "python").string();
  // The conda-meta folder is what makes the path below a conda environment, so it must exist
  // before the case runs.
  fs::create_directories(root_ / "miniconda" / "envs" / "lab" / "conda-meta");
  // The managed environment goes in silently only if nothing must be created or downloaded; either
  // flag alone brings the ask_once card. One package off the list holds the whole plan: pandas
  // with qvtoy==1.0 gives the uncommon card and installs neither. System, built-in and conda
  // interpreters get install_managed, as their installs land elsewhere.
  const std::vector<Case> cases = {
      {"managed, allow-listed", "managed_project_env", "/data/g1/bin/python", false, false, {"pandas"},
       STATUS_INSTALLED, "", ""},
      {"managed, first environment", "managed_project_env", "/data/g1/bin/python", true, false, {"pandas"},
       STATUS_HOLD, CARD_ASK_ONCE, ACTION_INSTALL},
      {"managed, private python download", "managed_project_env", "/data/g1/bin/python", false, true, {"pandas"},
       STATUS_HOLD, CARD_ASK_ONCE, ACTION_INSTALL},
      {"system interpreter", "system", "/usr/bin/python3", true, false, {"pandas"}, STATUS_HOLD, CARD_ASK_ONCE,
       ACTION_INSTALL_MANAGED},
      {"built-in runtime", "bundled", "/opt/q/python/bin/python3", true, false, {"pandas"}, STATUS_HOLD,
       CARD_ASK_ONCE, ACTION_INSTALL_MANAGED},
      {"conda, first time", "configured", conda, false, false, {"pandas"}, STATUS_HOLD, CARD_ASK_ONCE,
       ACTION_INSTALL_MANAGED},
      {"off the list in the managed one", "managed_project_env", "/data/g1/bin/python", false, false,
       {"pandas", "qvtoy==1.0"}, STATUS_HOLD, CARD_UNCOMMON, ACTION_INSTALL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new fake for each row, so that prepared starts at 0.
    FakeJoint f;
    f.source = c.source;
    f.python = c.python;
    f.requirements = c.reqs;
    f.bound.requirements = c.reqs;
    f.bound.creates_environment = c.creates;
    f.bound.downloads_python = c.downloads;
    Json r = run_ensure(f);
    EXPECT_EQ(r["status"], c.status);
    EXPECT_EQ(r["reason"], c.reason);
    // Waiting for a press is not an error, so the code stays empty.
    EXPECT_EQ(r["code"], "");
    if (c.status == STATUS_HOLD) {
      EXPECT_EQ(r["card"]["action"], c.action);
      EXPECT_EQ(f.prepared, 0);
    } else {
      EXPECT_EQ(f.prepared, 1);
      EXPECT_FALSE(r.contains("card"));
    }
  }
}

TEST_F(ConvertDeps, ClicksRecordConsentOnlyForUserEnvironmentsWithListedPackages) {
  // Conda: the click records {kind conda, the label}, the next ensure goes in.
  const fs::path prefix = root_ / "miniconda" / "envs" / "lab";
  fs::create_directories(prefix / "conda-meta");
  FakeJoint conda;
  conda.source = "configured";
  conda.python = (prefix / "bin" / "python").string();
  EXPECT_EQ(run_resolve(conda, std::string("d1gest"))["status"], STATUS_INSTALLED);
  // The consent is filed under the conda interpreter's own key, although the card's action
  // installs into the managed environment.
  EXPECT_EQ(consented_envs(),
            (Json::array({Json{{"key", env_key(conda.python)}, {"kind", "conda"}, {"name", "lab"}}})));
  EXPECT_EQ(run_ensure(conda)["status"], STATUS_INSTALLED);

  // A system interpreter: installs into the managed environment, no consent.
  FakeJoint sys;
  sys.source = "system";
  sys.python = "/usr/bin/python3";
  EXPECT_EQ(run_resolve(sys, std::string("d1gest"))["status"], STATUS_INSTALLED);
  EXPECT_FALSE(has_consent(env_key("/usr/bin/python3")));

  // Off the list: installs once, no consent.
  FakeJoint odd;
  odd.source = "configured";
  odd.python = (root_ / "other" / "bin" / "python").string();
  odd.bound.requirements = {"qvtoy"};
  odd.requirements = {"qvtoy"};
  Json card = run_ensure(odd);
  EXPECT_EQ(card["card"]["outside_list"], Json{"qvtoy"});
  EXPECT_EQ(run_resolve(odd, std::string("d1gest"))["status"], STATUS_INSTALLED);
  EXPECT_FALSE(has_consent(env_key(odd.python)));
  // A press for an unlisted package covers that install only, so the same plan is held again.
  EXPECT_EQ(run_ensure(odd)["status"], STATUS_HOLD);
}

TEST_F(ConvertDeps, SkipsAndRefusals) {
  struct Case {
    const char* what;
    std::function<void(FakeJoint&)> set;
    std::string status, reason, code;
    Json missing;
  };
  // One entry in unknown, blocked or not_pip is enough to skip, even with a ready status. A blank
  // requirement yields no name and counts as blocked, not as nothing needed. Only the last row
  // lists missing packages, because there the names were settled before binding was refused.
  const std::vector<Case> cases = {
      {"nothing needed", [](FakeJoint& f) { f.status = depplan::STATUS_NOTHING_NEEDED; }, STATUS_NONE, "", "",
       Json::array()},
      {"blocked plan", [](FakeJoint& f) { f.status = depplan::STATUS_BLOCKED; }, STATUS_SKIPPED, SKIP_PLAN_BLOCKED,
       "", Json::array()},
      {"unknown import", [](FakeJoint& f) { f.unknown = {"qvmystery"}; }, STATUS_SKIPPED, SKIP_PLAN_BLOCKED, "",
       Json::array()},
      {"blocked entry", [](FakeJoint& f) { f.blocked = {Json{{"import", "x"}}}; }, STATUS_SKIPPED,
       SKIP_PLAN_BLOCKED, "", Json::array()},
      {"not pip-installable", [](FakeJoint& f) { f.not_pip = {Json{{"import", "cv2"}}}; }, STATUS_SKIPPED,
       SKIP_PLAN_BLOCKED, "", Json::array()},
      {"no names", [](FakeJoint& f) { f.requirements = {"  "}; }, STATUS_SKIPPED, SKIP_PLAN_BLOCKED, "",
       Json::array()},
      {"rounds used up", [](FakeJoint& f) { f.refuse_code = "dependency_repair_limit"; }, STATUS_SKIPPED,
       SKIP_PLAN_REFUSED, "dependency_repair_limit", Json{"pandas", "statsmodels"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeJoint f;
    c.set(f);
    Json r = run_ensure(f);
    EXPECT_EQ(r["status"], c.status);
    EXPECT_EQ(r["reason"], c.reason);
    EXPECT_EQ(r["code"], c.code);
    EXPECT_EQ(r["missing"], c.missing);
    EXPECT_FALSE(r.contains("card"));
    EXPECT_EQ(f.prepared, 0);
  }
  // Without the joint preparation installed: skipped, never a failure.
  set_joint(Joint{});
  Json r = ensure(root_, "fig_converted.py");
  EXPECT_EQ(r["status"], STATUS_SKIPPED);
  EXPECT_EQ(r["reason"], SKIP_PLAN_UNAVAILABLE);
}

TEST_F(ConvertDeps, SwitchDigestAndCancel) {
  setenv(SWITCH_ENV, "1", 1);
  FakeJoint f;
  // The managed environment would need no card, so only the switch can stop this run.
  f.source = "managed_project_env";
  EXPECT_EQ(run_ensure(f)["reason"], SKIP_DISABLED);
  EXPECT_EQ(run_resolve(f, std::string("d1gest"))["status"], STATUS_INSTALLED);
  // The variable is looked at before the setting and would hide the checks that follow.
  unsetenv(SWITCH_ENV);

  config::set_ai_settings(Json{{"convert", Json{{"auto_install", false}}}});
  EXPECT_FALSE(enabled());
  // Only a real false turns installs off; the number 0 leaves them on, which the ensure calls
  // below rely on.
  config::set_ai_settings(Json{{"convert", Json{{"auto_install", 0}}}});
  EXPECT_TRUE(enabled());

  FakeJoint changed;
  Json r = run_resolve(changed, std::string("an-older-digest"));
  EXPECT_EQ(r["status"], STATUS_HOLD);
  EXPECT_EQ(r["code"], "dependency_impact_changed");
  // The new card carries the digest of the plan formed now, so pressing it again can succeed. A
  // missing digest is treated like an outdated one.
  EXPECT_EQ(r["card"]["impact_digest"], "d1gest");
  EXPECT_EQ(changed.prepared, 0);
  EXPECT_EQ(run_resolve(changed, std::nullopt)["code"], "dependency_impact_changed");

  FakeJoint early;
  early.source = "managed_project_env";
  // Already set before the call, so the cancel does not depend on timing.
  auto signal = std::make_shared<std::atomic<bool>>(true);
  r = run_ensure(early, signal);
  EXPECT_EQ(r["status"], STATUS_CANCELLED);
  EXPECT_EQ(r["code"], "dependency_install_cancelled");
  EXPECT_EQ(r["missing"], (Json{"pandas", "statsmodels"}));
  // The cancel handle is removed on the cancelled path too.
  EXPECT_EQ(early.removed, 1);

  FakeJoint late;
  late.source = "managed_project_env";
  late.commit_before_cancel = true;
  r = run_ensure(late, std::make_shared<std::atomic<bool>>(true));
  // The packages are in by then, so the record says installed despite the signal.
  EXPECT_EQ(r["status"], STATUS_INSTALLED);
}

TEST_F(ConvertDeps, ConsentsAndAllowList) {
  EXPECT_FALSE(revoke("0123456789abcdef"));
  // Revoking an unknown key must not leave an empty section in the settings.
  EXPECT_FALSE(config::ai_settings().contains("convert"));
  grant(EnvDescriptor{"conda", "lab", "00000000000000aa"});
  Json convert = config::ai_settings()["convert"];
  // A neighbouring setting, to show that revoking the last consent removes the consent list but
  // keeps the rest of the section.
  convert["auto_install"] = true;
  config::set_ai_settings(Json{{"convert", convert}});
  EXPECT_TRUE(revoke("00000000000000aa"));
  convert = config::ai_settings()["convert"];
  EXPECT_FALSE(convert.contains(CONSENT_KEY));
  EXPECT_EQ(convert["auto_install"], true);

  // The missing file leaves exactly the seeds.
  EXPECT_EQ(allowlist().size(), 14u);
  // Names match regardless of case and of the separator used, so this finds "scikit-learn".
  EXPECT_TRUE(in_allowlist("Scikit_Learn"));
  EXPECT_FALSE(in_allowlist("requests"));
  atomicio::write_bytes(root_ / "list.txt", "# comment\n\nRequests  # http\nmy.pkg\n");
  reset_allowlist_for_tests(root_ / "list.txt");
  EXPECT_TRUE(in_allowlist("requests"));
  EXPECT_TRUE(in_allowlist("My_Pkg"));
  // The file adds to the seeds: 14 plus requests and my.pkg.
  EXPECT_EQ(allowlist().size(), 16u);

  // The list shipped beside the engine: more than the seeds, no packaging tools.
  reset_allowlist_for_tests();
  // A lower bound, so the shipped list can grow without changing this test.
  EXPECT_GT(allowlist().size(), 14u);
  EXPECT_TRUE(in_allowlist("seaborn"));
  EXPECT_FALSE(in_allowlist("pip"));
  EXPECT_FALSE(in_allowlist("setuptools"));
}

TEST_F(ConvertDeps, EnvironmentDescriptions) {
  EXPECT_TRUE(is_system_interpreter("/usr/bin/python3"));
  const fs::path marked = root_ / "pep668";
  // The marker is looked for below the prefix, in lib/python3.12 here. No interpreter is created,
  // since the path and the marker decide.
  fs::create_directories(marked / "lib" / "python3.12");
  atomicio::write_bytes(marked / "lib" / "python3.12" / "EXTERNALLY-MANAGED", "[externally-managed]\n");
  EXPECT_TRUE(is_system_interpreter((marked / "bin" / "python3").string()));
  EXPECT_FALSE(is_system_interpreter((root_ / "paper" / ".venv" / "bin" / "python").string()));

  EnvDescriptor d = describe_env((root_ / "paper" / ".venv" / "bin" / "python").string(), "configured");
  // The source decides here: the folder looks like a virtual environment, but "configured" does
  // not make it the project's own.
  EXPECT_EQ(d.kind, KIND_OTHER);
  EXPECT_EQ(d.name, "paper/.venv");
  EXPECT_EQ(d.key.size(), 16u);
  EXPECT_EQ(describe_env((marked / "bin" / "python3").string(), "configured").kind, KIND_SYSTEM);
  // The source wins over the location: the same path counts as system when it comes from
  // elsewhere.
  EXPECT_EQ(describe_env("/usr/bin/python3", "current_process").kind, KIND_BUILTIN);
  fs::create_directories(root_ / "conda" / "conda-meta");
  d = describe_env((root_ / "conda" / "bin" / "python").string(), "");
  EXPECT_EQ(d.kind, KIND_CONDA);
  // A conda prefix that is not under envs is the base one; miniconda/envs/lab is named "lab".
  EXPECT_EQ(d.name, "base");
  EXPECT_EQ(prefix_of("/x/y/Scripts/python.exe"), fs::path("/x/y"));
}

}  // namespace
}  // namespace quorvel::convertdeps
