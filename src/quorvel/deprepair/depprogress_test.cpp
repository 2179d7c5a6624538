// Progress records of dependency jobs: emits and their snapshots, the
// capped and masked log, package-source notes and the network cause, job
// listeners, the task diagnostic projection, and the evidence buffers.
#include "quorvel/deprepair/depprogress.h"

#include "core/hashing.h"
#include "quorvel/base/testenv.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace quorvel;
using namespace quorvel::depprogress;

namespace {

class Progress : public quorvel::testing::TempFolders {
 protected:
  void SetUp() override {
    TempFolders::SetUp();
    project_ = root_ / "proj";
    fs::create_directories(project_);
    deprepair::reset_state();
    clear_missing_dependency_evidence();
  }
  void TearDown() override {
    set_diagnostics_hooks({});
    deprepair::reset_state();
    clear_missing_dependency_evidence();
    TempFolders::TearDown();
  }
  EmitArgs failed(const std::string& code, const std::string& message) {
    EmitArgs a;
    a.code = code;
    a.error = message;
    return a;
  }
  fs::path project_;
};

}  // namespace

TEST_F(Progress, EmitsKeepTheRecord) {
  EXPECT_EQ(progress("dp-unknown"), idle_record());
  std::vector<Json> seen;
  Callback cb = [&](const Json& s) { seen.push_back(s); };
  EmitArgs with_result;
  with_result.result = Json{{"activated", true}};
  emit("dp-a", deprepair::STATE_PREPARING, cb, with_result);
  emit("dp-a", deprepair::STATE_INSTALLING, cb);
  EXPECT_EQ(progress("dp-a")["result"], (Json{{"activated", true}})) << "an emit without a result keeps it";
  EXPECT_EQ(progress("dp-a")["stage"], "installing");
  emit("dp-a", deprepair::STATE_FAILED, cb, failed("dependency_conflict", "冲突"));
  EXPECT_EQ(progress("dp-a")["code"], "dependency_conflict");
  emit("dp-a", deprepair::STATE_PREPARING, cb);
  EXPECT_EQ(progress("dp-a")["code"], "");
  EXPECT_TRUE(progress("dp-a")["error"].is_null());
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[2]["stage"], "installing") << "the stage stays at the end";
  EXPECT_FALSE(seen[0].contains("flow")) << "a record that is no joint preparation has no flow";
  deprepair::mark_committed("dp-a");
  EXPECT_EQ(emit("dp-a", deprepair::STATE_VERIFYING, nullptr)["committed"], true);
}

TEST_F(Progress, NetworkCauseFollowsTheLastSource) {
  struct Case {
    std::string source, code, cause;
  };
  for (const auto& c : std::vector<Case>{{"user_config", "dependency_install_timeout", "user_source"},
                                         {"user_config", "dependency_network_unavailable", "user_source"},
                                         {"sorvik", "dependency_install_timeout", "official_and_mirror"},
                                         {"pypi", "dependency_network_unavailable", ""},
                                         {"sorvik", "dependency_not_found", ""}}) {
    const std::string id = "dp-" + c.source + c.code;
    emit(id, deprepair::STATE_INSTALLING, nullptr);
    note_source(id, c.source, nullptr);
    Json r = emit(id, deprepair::STATE_FAILED, nullptr, failed(c.code, "x"));
    EXPECT_EQ(r.value("net_cause", ""), c.cause) << c.source << " " << c.code;
  }
}

TEST_F(Progress, LogIsMaskedAndCapped) {
  std::vector<Json> seen;
  Callback cb = [&](const Json& s) { seen.push_back(s); };
  append_log("dp-none", "dropped", cb);
  note_mirror("dp-none", "http://m/simple", cb);
  EXPECT_TRUE(seen.empty()) << "an id without a record takes no note";
  EXPECT_EQ(progress("dp-none"), idle_record());
  emit("dp-log", deprepair::STATE_INSTALLING, cb);
  append_log("dp-log", "Looking in indexes: https://alice:s3cret@pypi.example.edu/simple\n", cb);
  append_log("dp-log", "Collecting x\n", cb);
  EXPECT_EQ(progress("dp-log")["log"], "Looking in indexes: <index>\nCollecting x\n");
  note_mirror("dp-log", "http://127.0.0.1:1/simple", cb);
  EXPECT_EQ(emit("dp-log", deprepair::STATE_INSTALLING, cb)["pypi_mirror"], "http://127.0.0.1:1/simple")
      << "every later snapshot carries the mirror";
  std::string big;
  for (int i = 0; i < 3000; ++i) big += "行" + std::to_string(i % 10) + "xxxxxx\n";
  append_log("dp-log", big, cb);
  const std::string log = progress("dp-log")["log"];
  size_t chars = 0;
  for (unsigned char c : log) chars += (c & 0xC0) != 0x80;
  EXPECT_EQ(chars, LOG_MAX);
  EXPECT_EQ(log.substr(log.size() - 10), big.substr(big.size() - 10)) << "the tail is kept";
  EXPECT_EQ(seen.back()["log"], log) << "every snapshot carries the whole capped log";
  EXPECT_EQ(seen.back().find("s3cret"), seen.back().end());
}

TEST_F(Progress, PlansListenersAndCounters) {
  deprepair::note_attempted(project_, "/v/bin/python", "seaborn");
  SinglePlanView plan{"seaborn", "seaborn", "project_venv", "plot.py", {"seaborn"},
                      deprepair::project_fp(project_), "seaborn", Json{{"installs", {"seaborn"}}}, "abc"};
  EmitArgs a = failed("dependency_install_failed", "x");
  a.plan = &plan;
  Json r = emit("dp-plan", deprepair::STATE_FAILED, nullptr, a);
  EXPECT_EQ(r["retryable"], false) << "the same requirement was already installed in this round";
  EXPECT_EQ(r["import_name"], "seaborn");
  EXPECT_EQ(r["impact_digest"], "abc");
  EXPECT_EQ(diagnostic_projection(r)["target"]["flow"], "single");

  JointPlanView joint{"quorvel_managed", "plot.py", {"attrs"}, nullptr, ""};
  EmitArgs j;
  j.joint = &joint;
  j.impact = Json{{"impact_version", 2}, {"installs", {"attrs"}}};
  ASSERT_TRUE(deprepair::claim("dp-joint", deprepair::project_fp(project_), "d", "."));
  std::vector<std::string> calls;
  ASSERT_TRUE(deprepair::add_listener("dp-joint", [&](const Json&) { throw std::runtime_error("listener broke"); }));
  ASSERT_TRUE(deprepair::add_listener("dp-joint", [&](const Json& s) { calls.push_back(s["state"]); }));
  Json s = emit("dp-joint", deprepair::STATE_INSTALLING, nullptr, j);
  EXPECT_EQ(s["flow"], "joint");
  EXPECT_EQ(s["impact_digest"], deprepair::impact_digest(*j.impact));
  auto [ids, counts] = project_progress(project_);
  EXPECT_EQ(ids, std::vector<std::string>{"dp-joint"});
  EXPECT_EQ(counts, std::vector<long long>{1});
  append_log("dp-joint", "x\n", nullptr);
  EXPECT_EQ(project_progress(project_).second, std::vector<long long>{2});
  EXPECT_TRUE(project_progress(root_ / "other").first.empty());
  emit("dp-joint", deprepair::STATE_DONE, nullptr, j);
  emit("dp-joint", deprepair::STATE_DONE, nullptr, j);
  EXPECT_EQ(calls, (std::vector<std::string>{"installing", "done"})) << "a failing listener stops no other; "
                                                                         "listeners end with the terminal emit";
  EXPECT_FALSE(deprepair::add_listener("dp-joint", [](const Json&) {})) << "terminal";
  deprepair::release("dp-joint");
  EXPECT_TRUE(project_progress(project_).first.empty());
}

TEST_F(Progress, TaskDiagnosticProjection) {
  std::vector<Json> stored;
  DiagnosticsHooks h;
  h.record = [&](const std::string& project_id, const std::string& kind, const std::string& ref, const Json& proj,
                 const std::string& outcome, bool failed, const Json& subject) {
    stored.push_back(Json{{"project_id", project_id}, {"kind", kind}, {"ref", ref}, {"projection", proj},
                          {"outcome", outcome}, {"failed", failed}, {"subject", subject}});
  };
  set_diagnostics_hooks(h);
  emit("dp-t", deprepair::STATE_INSTALLING, nullptr);
  note_source("dp-t", "sorvik", nullptr);
  note_mirror("dp-t", "http://mirror/simple", nullptr);
  EmitArgs a = failed("dependency_install_timeout", "slow");
  a.impact = Json{{"impact_version", 2}, {"scope", "managed_generation"}, {"installs", {"seaborn"}},
                  {"constraints", Json::array()}, {"private_python", nullptr}, {"rollback", "generation_atomic"},
                  {"creates_environment", true}};
  Json snap = emit("dp-t", deprepair::STATE_FAILED, event_sink("project-7"), a);
  ASSERT_EQ(stored.size(), 1u);
  const Json& p = stored[0]["projection"];
  EXPECT_EQ(stored[0]["project_id"], "project-7");
  EXPECT_EQ(stored[0]["failed"], true);
  EXPECT_EQ(p["attempt_id"], "dp-t");
  EXPECT_EQ(p["outcome"], "failed");
  EXPECT_EQ(p["error"]["code"], "dependency_install_timeout");
  EXPECT_EQ(p["stage"]["last"], "installing");
  EXPECT_EQ(p["package_source"], (Json{{"source", "sorvik"}, {"mirror_used", true}}));
  EXPECT_EQ(p["impact"]["installs"], 1);
  EXPECT_EQ(p["impact"]["private_python_download"], false);
  EXPECT_EQ(p["impact"]["digest"], snap["impact_digest"]);
  EXPECT_EQ(core::dump_compact(p).find("seaborn"), std::string::npos) << "no package name";
  EXPECT_EQ(core::dump_compact(p).find("mirror/simple"), std::string::npos) << "no address";
  // An empty code leaves no code; a plan id of the wrong shape is not stored.
  Json done = emit("dp-u", deprepair::STATE_DONE, nullptr);
  EXPECT_FALSE(diagnostic_projection(done)["error"].contains("code"));
  Json odd = emit("_odd", deprepair::STATE_CANCELLED, nullptr);
  EXPECT_FALSE(diagnostic_projection(odd).contains("attempt_id"));
  record_task_diagnostic("project-7", odd);
  record_task_diagnostic("project-7", emit("dp-v", deprepair::STATE_INSTALLING, nullptr));
  EXPECT_EQ(stored.size(), 1u) << "only terminal snapshots with a usable id";
}

TEST_F(Progress, EvidenceBuffers) {
  Json targets = Json::array();
  targets.push_back(Json{{"kind", "quorvel_managed"}, {"available", nullptr}, {"reason", "managed_env_unavailable"}});
  targets.push_back(Json{{"kind", "elsewhere"}, {"reason", "odd reason"}});
  Json offer{{"code", "some_new_code"},
             {"requirement", {{"resolution_source", "curated"}, {"installable", true}}},
             {"rounds_remaining", 2},
             {"pinned", {{"source", "configured"}}},
             {"targets", targets}};
  Json env{{"code", "project_env_not_found"},
           {"system", Json::array({Json{{"python", "/usr/bin/python3"}, {"ok", true}, {"requested_module_ok", false}}, 7})}};
  note_missing_dependency(project_, "plot.py", "seaborn", "system", env, offer);
  auto recs = recent_missing_dependencies(project_);
  ASSERT_EQ(recs.size(), 1u);
  const Json& r = recs[0];
  EXPECT_EQ(r["project_env_code"], "project_env_not_found");
  EXPECT_EQ(r["system"].size(), 1u);
  EXPECT_EQ(r["system"][0]["requested_module_ok"], false);
  EXPECT_EQ(r["offer"]["code"], "str:" + core::sha1_hex("some_new_code").substr(0, 10));
  EXPECT_EQ(r["offer"]["resolution_source"], "curated");
  EXPECT_EQ(r["offer"]["pinned_source"], "configured");
  EXPECT_EQ(r["offer"]["targets"][0]["reason"], "managed_env_unavailable");
  EXPECT_EQ(r["offer"]["targets"][1]["kind"], "str:" + core::sha1_hex("elsewhere").substr(0, 10));
  EXPECT_TRUE(r["offer"]["targets"][0]["available"].is_null());
  // A ninth record of another project pushes out this project's oldest.
  for (int i = 0; i < 8; ++i) note_missing_dependency(root_ / "other", "p.py", "m" + std::to_string(i), "", nullptr, nullptr);
  EXPECT_TRUE(recent_missing_dependencies(project_).empty());
  EXPECT_EQ(recent_missing_dependencies(root_ / "other").size(), 8u);

  EXPECT_TRUE(note_missing_dependency_of(
      project_, Json{{"code", "missing_dependency"}, {"module", "cv2"}, {"script", "a.py"}}, "", nullptr));
  EXPECT_EQ(recent_missing_dependencies(project_)[0]["script"], "a.py");
  EXPECT_FALSE(note_missing_dependency_of(project_, Json{{"code", "script_error"}, {"module", "cv2"}}));
  EXPECT_FALSE(note_missing_dependency_of(project_, Json{{"code", "missing_dependency"}}));

  const std::string long_name(300, 'g');
  EXPECT_TRUE(note_missing_command_of(
      project_, Json{{"extra", {{"missing_command", {{"command", long_name}, {"on_path", false}, {"path_has", 3},
                                                      {"found_in", {"/opt/x", 4}}, {"keg_present", nullptr},
                                                      {"scan_truncated", true}}}}}}));
  EXPECT_FALSE(note_missing_command_of(project_, Json{{"extra", Json::object()}}));
  auto cmds = recent_missing_commands(project_);
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0]["command"], std::string(128, 'g'));
  EXPECT_EQ(cmds[0]["path_has"], Json::object());
  EXPECT_EQ(cmds[0]["found_in"], Json::array({"/opt/x"}));
  EXPECT_TRUE(cmds[0]["keg_present"].is_null());
  EXPECT_EQ(cmds[0]["scan_truncated"], true);
  deprepair::reset_state();
  EXPECT_EQ(recent_missing_commands(project_).size(), 1u) << "only their own clear empties the buffers";
  clear_missing_dependency_evidence();
  EXPECT_TRUE(recent_missing_commands(project_).empty());
}
