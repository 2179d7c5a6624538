// The repair core: the impact record and its digest (checked against
// Python's own JSON writer and hashlib), the delta, fingerprints of real
// venvs, rounds and their reset, claims and the project guard, scope
// conflicts against a managed ledger, and the interpreter pin.
#include "quorvel/deprepair/deprepair.h"

#include "core/process.h"
#include "quorvel/base/testenv.h"
#include "quorvel/depanalysis/depplan.h"
#include "quorvel/deprepair/managedenv.h"
#include "quorvel/deprepair/pipindex_testsupport.h"
#include "quorvel/workers/pool/envlease.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace fs = std::filesystem;
using namespace quorvel;
using namespace quorvel::deprepair;

namespace {

// Fixture with a project folder below the temporary root. The repair tables live in process memory
// and outlast a test, so they are emptied both before and after each one; a claim or round left
// behind would change the results of the next test.
class Repair : public quorvel::testing::TempFolders {
 protected:
  void SetUp() override {
    TempFolders::SetUp();
    // Needs the base set-up to have run first, because the path is built on root_.
    project_ = root_ / "proj";
    fs::create_directories(project_);
    reset_state();
  }
  void TearDown() override {
    reset_state();
    TempFolders::TearDown();
  }

  // Python's digest of the same record: json.dumps with sorted keys,
  // compact separators and ASCII escapes, then SHA-256.
  static std::string python_digest(const Json& record) {
    // Hands the script over as an argument and the record over standard input, so quotes and line
    // breaks in the record need no shell or argument escaping. The exit status is not looked at: a
    // Python that fails prints no digest, and the comparison in the caller fails instead.
    core::SpawnOptions o;
    o.argv = {QUORVEL_TEST_PYTHON, "-c",
              "import hashlib, json, sys\n"
              "v = json.loads(sys.stdin.read())\n"
              "t = json.dumps(v, sort_keys=True, separators=(',', ':'), ensure_ascii=True)\n"
              "print(hashlib.sha256(t.encode()).hexdigest()[:32])\n"};
    auto r = core::run_process(o, std::chrono::seconds(30), core::dump_compact(record));
    return core::trim(r.out);
  }

  // Builds the same inputs for either target, so that records differ by target alone. The
  // requirements are unsorted on purpose of the order checks, and one group name is non-ASCII to
  // exercise the escaping in the digest.
  ImpactInputs inputs(const std::string& target) const {
    ImpactInputs in;
    in.target_kind = target;
    in.requirements = {"seaborn>=0.13", "attrs"};
    in.constraints = {"numpy<3"};
    in.adapter = {"matplotlib>=3.5"};
    in.groups = {"plots", "分析"};
    in.fingerprint = "fp";
    return in;
  }

  fs::path project_;
};

}  // namespace

TEST_F(Repair, ImpactRecordAndDigest) {
  Json venv = impact_of(inputs(deprepair::TARGET_PROJECT_VENV));
  EXPECT_EQ(venv["impact_version"], 2);
  EXPECT_EQ(venv["scope"], "project_venv_in_place");
  EXPECT_EQ(venv["writes"], Json::array({"user_environment"}));
  EXPECT_EQ(venv["rollback"], "none_partial_changes_possible");
  EXPECT_EQ(venv["modifies_user_environment"], true);
  EXPECT_EQ(venv["installs"], Json::array({"attrs", "seaborn>=0.13"})) << "lists are sorted";
  EXPECT_EQ(venv["network_required"], true);
  // The environment fingerprint enters the record hashed, as the first 16 hex digits of its
  // SHA-256, not in its raw form.
  EXPECT_EQ(venv["environment_ref"], core::sha256_hex("fp").substr(0, 16));
  // None of these inputs contains a slash, so one found in the record would have been brought in
  // by impact_of.
  EXPECT_FALSE(core::dump_compact(venv).find('/') != std::string::npos) << "no path of the machine";

  Json managed = impact_of(inputs(deprepair::TARGET_MANAGED));
  EXPECT_EQ(managed["scope"], "managed_generation");
  EXPECT_EQ(managed["writes"], Json::array({"quorvel_managed_environment"}));
  EXPECT_EQ(managed["rollback"], "generation_atomic");
  EXPECT_EQ(managed["modifies_user_environment"], false);

  // Inputs in another order give the same record and digest.
  ImpactInputs shuffled = inputs(deprepair::TARGET_MANAGED);
  // Reverses the two lists with more than one entry; constraints and adapter hold one each and
  // have no order to lose. Without sorting in impact_of, the same plan would get another digest
  // and look like a changed impact.
  std::reverse(shuffled.requirements.begin(), shuffled.requirements.end());
  std::reverse(shuffled.groups.begin(), shuffled.groups.end());
  EXPECT_EQ(impact_of(shuffled), managed);
  const std::string d = impact_digest(managed);
  EXPECT_EQ(d.size(), 32u);
  EXPECT_EQ(d, impact_digest(impact_of(shuffled)));
  // The non-ASCII group name is digested as its \u escape, as Python does.
  EXPECT_EQ(d, python_digest(managed));
  ImpactInputs with_user = inputs(deprepair::TARGET_PROJECT_VENV);
  // The entries come as yy, xx and must leave as xx, yy. The requirement holds a slash, a quote
  // and a line break because JSON writers differ there: Python leaves the slash bare and escapes
  // the other two, and the digests agree only if the C++ writer does likewise.
  with_user.user_specified = {Json{{"import_name", "yy"}, {"requirement", "b"}}, Json{{"import_name", "xx"}, {"requirement", "a/\"q\"\n"}}};
  Json u = impact_of(with_user);
  EXPECT_EQ(u["user_specified"][0]["import_name"], "xx");
  EXPECT_EQ(u["user_specified"][0]["trust"], "user_specified_unverified");
  EXPECT_EQ(impact_digest(u), python_digest(u));

  // The private Python section.
  ImpactInputs p = inputs(deprepair::TARGET_MANAGED);
  // An offer that is not required leaves the section null. Once required, the section drops the
  // flag itself and reports 0 for the download size that the payload lacks.
  p.private_python = Json{{"id", "cpython-3.12"}, {"version", "3.12.8"}, {"origin", "download"}, {"required", false}};
  EXPECT_TRUE(impact_of(p)["private_python"].is_null());
  p.private_python = Json{{"id", "cpython-3.12"}, {"version", "3.12.8"}, {"origin", "download"}, {"required", true}};
  EXPECT_EQ(impact_of(p)["private_python"],
            (Json{{"id", "cpython-3.12"}, {"version", "3.12.8"}, {"origin", "download"}, {"download_bytes", 0}}));
}

TEST_F(Repair, ImpactDelta) {
  Json venv = impact_of(inputs(deprepair::TARGET_PROJECT_VENV));
  // With no earlier record both requirements count as added. There is no former target, so
  // target_changed stays false, yet the step from nothing to the user's own environment counts as
  // widening.
  Json first = impact_delta(nullptr, venv);
  EXPECT_EQ(first["added"], Json::array({"attrs", "seaborn>=0.13"}));
  EXPECT_EQ(first["target_changed"], false);
  EXPECT_EQ(first["scope_widened"], true);
  ImpactInputs less = inputs(deprepair::TARGET_MANAGED);
  less.requirements = {"attrs", "pandas"};
  // The delta compares two records and looks at no environment. From {attrs, seaborn>=0.13} to
  // {attrs, pandas}: pandas is new, attrs is in both, and seaborn>=0.13, gone from the later
  // record, is reported as already installed. Moving from the venv to the managed target changes
  // the target but widens nothing.
  Json d = impact_delta(venv, impact_of(less));
  EXPECT_EQ(d["added"], Json::array({"pandas"}));
  EXPECT_EQ(d["already_installed"], Json::array({"seaborn>=0.13"}));
  EXPECT_EQ(d["unchanged"], Json::array({"attrs"}));
  EXPECT_EQ(d["target_changed"], true);
  EXPECT_EQ(d["scope_widened"], false);
  EXPECT_EQ(impact_delta(venv, nullptr)["scope_widened"], false);
}

TEST_F(Repair, FingerprintsOfRealVenvs) {
  const std::string python = quorvel::testing::make_venv(root_ / "venv");
  const std::string a = fingerprint_project_venv(python);
  EXPECT_EQ(a.size(), 16u);
  EXPECT_EQ(a, fingerprint(deprepair::TARGET_PROJECT_VENV, python, project_));
  // Lets the clock move on so that the rewritten pyvenv.cfg gets a later time. The appended line
  // also makes the file longer, and the fingerprint covers both time and size.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::ofstream(root_ / "venv" / "pyvenv.cfg", std::ios::app) << "# rewritten\n";
  const std::string b = fingerprint_project_venv(python);
  EXPECT_NE(a, b);
  fs::remove_all(root_ / "venv");
  // Both files are gone now and each counts as "-", so the call still returns a fingerprint
  // instead of failing.
  const std::string c = fingerprint_project_venv(python);
  EXPECT_NE(b, c) << "a vanished environment changes its fingerprint";
  EXPECT_EQ(fingerprint(deprepair::TARGET_MANAGED, "", project_), "absent");
  EXPECT_EQ(env_key(deprepair::TARGET_MANAGED, "", project_), "quorvel_managed:" + managedenv::project_fingerprint(project_));
  // The venv was removed above, so the path has to be normalised without the file existing:
  // v/../venv/bin/python becomes venv/bin/python. Two spellings of one interpreter must share a
  // key, or they would get separate leases and attempted entries.
  EXPECT_EQ(env_key(deprepair::TARGET_PROJECT_VENV, root_.string() + "/v/../venv/bin/python", project_),
            (root_ / "venv" / "bin" / "python").string());
}

TEST_F(Repair, IdsRangesAndErrors) {
  const std::string id = new_plan_id();
  // Three characters of prefix plus 32 of Base64, since 24 bytes encode to exactly 32 characters
  // without padding.
  EXPECT_EQ(id.size(), 35u);
  EXPECT_EQ(id.rfind("dp-", 0), 0u);
  EXPECT_NE(id, new_plan_id());
  EXPECT_TRUE(is_rebuild_progress_id(std::string(32, 'a')));
  EXPECT_FALSE(is_rebuild_progress_id(std::string(32, 'A')));
  EXPECT_FALSE(is_rebuild_progress_id("managed-rebuild"));
  EXPECT_EQ(supported_python_range(), (Json{{"min", "3.10"}, {"max", "3.14"}}));
  RepairError bare(ERROR_PLAN_BLOCKED);
  // Without a message the code takes its place, and the extra fields are an empty object, not
  // null.
  EXPECT_EQ(bare.message(), "dependency_plan_blocked");
  EXPECT_TRUE(bare.extra().is_object());
  EXPECT_TRUE(logged_error_codes().count("dependency_install_timeout"));
  EXPECT_TRUE(logged_error_codes().count("private_python_offline"));
  EXPECT_FALSE(logged_error_codes().count("qvdemo"));
  EXPECT_EQ(scope_of("plot.py"), ".");
  EXPECT_EQ(scope_of("analysis/fig/plot.py"), "analysis/fig");
  // A backslash separates folders on each platform, so a script path written the Windows way gets
  // the same scope.
  EXPECT_EQ(scope_of("analysis\\plot.py"), "analysis");
}

TEST_F(Repair, RoundsAttemptsAndReset) {
  // Uses up MAX_DEPENDENCY_REPAIR_ROUNDS for one script. The count is kept per project and script,
  // so other.py still has its full three.
  for (int i = 0; i < 3; ++i) note_round(project_, "plot.py");
  EXPECT_EQ(rounds_remaining(project_, "plot.py"), 0);
  EXPECT_EQ(rounds_remaining(project_, "other.py"), 3);
  note_attempted(project_, "/v/bin/python", "seaborn");
  EXPECT_TRUE(was_attempted(project_, "/v/bin/python", "seaborn"));
  // An attempt belongs to one environment: the same requirement may still be tried under another
  // interpreter, while attempted_anywhere ignores the environment key.
  EXPECT_FALSE(was_attempted(project_, "/w/bin/python", "seaborn"));
  EXPECT_TRUE(attempted_anywhere(project_, "seaborn"));
  mark_gate_skipped(project_, "plot.py");
  const fs::path other = root_ / "other";
  note_round(other, "plot.py");
  reset_state(project_);
  EXPECT_EQ(rounds_remaining(project_, "plot.py"), 3);
  EXPECT_FALSE(attempted_anywhere(project_, "seaborn"));
  EXPECT_FALSE(gate_skipped(project_, "plot.py"));
  EXPECT_EQ(rounds_used(other, "plot.py"), 1) << "another project keeps its rounds";
  reset_state();
  EXPECT_EQ(rounds_used(other, "plot.py"), 0);
}

TEST_F(Repair, ClaimsGuardTheProjectsInterpreter) {
  const std::string fp = project_fp(project_);
  ASSERT_TRUE(claim("dp-one", fp, "d1", ".", FLOW_JOINT));
  // An id can be claimed once, even with identical facts. A caller that wants to share the running
  // job finds it through joined_job.
  EXPECT_FALSE(claim("dp-one", fp, "d1", "."));
  EXPECT_TRUE(is_running("dp-one"));
  EXPECT_TRUE(installing(project_));
  EXPECT_EQ(joined_job(fp, ".", "d1"), std::optional<std::string>("dp-one"));
  bool ran = false;
  try {
    unless_installing(project_, [&] { ran = true; });
    ADD_FAILURE() << "the change must wait for the install";
  } catch (const envlease::EnvironmentBusy& e) {
    EXPECT_EQ(e.code(), "environment_mutating");
    EXPECT_EQ(e.message(), "这个项目上有依赖安装正在进行中，请等它结束再改环境。");
  }
  EXPECT_FALSE(ran);
  unless_installing(root_ / "other", [&] { ran = true; });
  EXPECT_TRUE(ran) << "another project is not held";
  // The job is claimed but has no progress record yet, and that counts as not terminal, so the
  // listener is accepted.
  EXPECT_TRUE(add_listener("dp-one", [](const Json&) {}));
  EXPECT_FALSE(add_listener("dp-none", [](const Json&) {}));
  // Release must also clear the joined pointer; otherwise a later request with the same digest
  // would join a job that has ended.
  release("dp-one");
  EXPECT_FALSE(installing(project_));
  EXPECT_FALSE(joined_job(fp, ".", "d1"));
  ran = false;
  unless_installing(project_, [&] { ran = true; });
  EXPECT_TRUE(ran);
  // Cancel flags and commit marks.
  auto flag = register_cancel("dp-two");
  EXPECT_TRUE(request_cancel("dp-two"));
  EXPECT_TRUE(flag->is_set());
  EXPECT_FALSE(request_cancel("dp-none"));
  // Marks and cancel flags need no claim: dp-two was never claimed. The mark does not depend on
  // the flag, which is dropped next.
  mark_committed("dp-two");
  EXPECT_TRUE(is_committed("dp-two"));
  drop_cancel("dp-two");
  EXPECT_FALSE(cancel_handle("dp-two"));
}

TEST_F(Repair, ScopeConflictsAgainstTheManagedLedger) {
  managedenv::register_generation(project_, "g0123456789ab", {}, {}, "0123456789abcdef", QUORVEL_TEST_PYTHON);
  std::vector<Json> ledger = {
      managedenv::ledger_entry("seaborn", "seaborn", ">=0.12", "0.12.2", "missing_dependency", "analysis"),
      managedenv::ledger_entry("cv2", "opencv-python", "", "4.8.0", "missing_dependency", "analysis"),
      managedenv::ledger_entry("attrs", "attrs", "", "23.1", "missing_dependency"),  // no scope
  };
  fs::create_directories(managedenv::generation_python(project_, "g0123456789ab").parent_path());
  // A managed interpreter must exist at the generation's path before activation is checked, so a
  // small executable script is put there; without an interpreter the managed fingerprint would be
  // "absent".
  std::ofstream(managedenv::generation_python(project_, "g0123456789ab")) << "#!/bin/sh\n";
  fs::permissions(managedenv::generation_python(project_, "g0123456789ab"), fs::perms::owner_all);
  managedenv::activate(project_, "g0123456789ab", std::nullopt, ledger);
  EXPECT_NE(fingerprint_managed(project_), "absent");

  depplan::JointPlan joint;
  joint.status = depplan::STATUS_READY;
  // The script at the root has scope ".", the ledger entries "analysis". Installed seaborn 0.12.2
  // misses >=0.13 and is reported twice, from the satisfied row and from the requirement. The
  // headless OpenCV package would replace opencv-python, which provides cv2 there. attrs<20
  // contradicts 23.1, but that entry has no scope.
  joint.requirements = {"seaborn>=0.13", "attrs<20", "opencv-python-headless"};
  joint.satisfied = {Json{{"distribution", "seaborn"}, {"installed_version", "0.12.2"}, {"specifiers", {">=0.13"}},
                          {"matches_declared", false}}};
  auto conflicts = scope_conflicts(project_, "plot.py", joint);
  // Asserted rather than expected, because the lines below index the first three entries.
  ASSERT_EQ(conflicts.size(), 3u) << core::dump_compact(Json(conflicts));
  EXPECT_EQ(conflicts[0]["via"], "installed");
  EXPECT_EQ(conflicts[0]["installed_for"], "analysis");
  EXPECT_EQ(conflicts[0]["wanted_for"], ".");
  EXPECT_EQ(conflicts[1]["via"], "requirement");
  EXPECT_EQ(conflicts[1]["wanted"], ">=0.13");
  EXPECT_EQ(conflicts[2]["via"], "provider");
  EXPECT_EQ(conflicts[2]["name"], "opencv-python");
  EXPECT_EQ(conflicts[2]["replaced_by"], "opencv-python-headless");
  // The same scope is never a conflict; a ledger entry without a scope
  // never is either (attrs).
  EXPECT_TRUE(scope_conflicts(project_, "analysis/plot.py", joint).empty());
  auto blocked = with_scope_check(project_, "plot.py", joint, deprepair::TARGET_MANAGED, "");
  EXPECT_EQ(blocked.status, depplan::STATUS_BLOCKED);
  EXPECT_EQ(blocked.blocked.back()["code"], "dependency_scope_conflict");
  EXPECT_EQ(blocked.blocked.back()["count"], 3);
  // The scope check concerns the managed environment; a plan for the project's own venv passes
  // through with its status unchanged.
  EXPECT_EQ(with_scope_check(project_, "plot.py", joint, deprepair::TARGET_PROJECT_VENV, "").status, depplan::STATUS_READY);
  depplan::JointPlan nothing = joint;
  nothing.status = depplan::STATUS_NOTHING_NEEDED;
  // Under the switch policy the same conflicts do not block, and a plan with nothing to install
  // becomes ready, because the switch itself still has work to do.
  EXPECT_EQ(with_scope_check(project_, "plot.py", nothing, deprepair::TARGET_MANAGED, "switch").status, depplan::STATUS_READY);
  // A switch drops ledger packages that the new requirements don't name. A constraint does not
  // keep a package, so attrs goes despite attrs<20, and its missing scope does not spare it
  // either. seaborn stays but is changed, since 0.12.2 does not meet >=0.13.
  auto [drops, changes] = switch_effects(project_, {"seaborn>=0.13"}, {"attrs<20"});
  EXPECT_EQ(drops, (std::vector<std::string>{"attrs", "opencv-python"}));
  EXPECT_EQ(changes, std::vector<std::string>{"seaborn"});
}

TEST_F(Repair, PinnedInterpretersAndBase) {
  {
    // The inner block ends the life of the saved variables before the base interpreter is examined
    // below.
    quorvel::testing::SavedEnv saved({"QUORVEL_WORKER_PYTHON", "ZR_WORKER_PYTHON"});
    ::setenv("QUORVEL_WORKER_PYTHON", QUORVEL_TEST_PYTHON, 1);
    auto p = pinned_payload();
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, (Json{{"python", QUORVEL_TEST_PYTHON}, {"source", "env_override"}, {"variable", "QUORVEL_WORKER_PYTHON"}}));
    try {
      refuse_if_pinned();
      ADD_FAILURE();
    } catch (const RepairError& e) {
      EXPECT_EQ(e.code(), "dependency_interpreter_pinned");
      EXPECT_EQ(e.message(), std::string("渲染解释器已固定为 ") + QUORVEL_TEST_PYTHON + "，为项目安装的环境不会被使用");
      // The error carries the same payload as pinned_payload, so a caller can show which variable
      // holds the pin.
      EXPECT_EQ(e.extra()["pinned"], *p);
    }
  }
  {
    PinnedBase pin("/opt/base/python3");
    // The pin wins over the cache and over a probe, and its path is returned as given. It also
    // counts as a known answer for base_python_cached.
    EXPECT_EQ(base_python(), std::optional<std::string>("/opt/base/python3"));
    EXPECT_TRUE(base_python_cached());
    EXPECT_EQ(pinned_base_python(), "/opt/base/python3");
    // The project has no managed environment yet, so a plan for that target has to create one; the
    // pin supplies the base without a probe.
    EXPECT_TRUE(managed_scope(project_, deprepair::TARGET_MANAGED).creates_environment);
  }
  // Leaving the block restores the pin that was in force before, here none.
  EXPECT_EQ(pinned_base_python(), "");
  EXPECT_FALSE(managed_scope(project_, deprepair::TARGET_PROJECT_VENV).creates_environment);
}
