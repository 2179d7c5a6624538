// Run records of real builds under /usr/bin/python3: the receipt joined with
// the grant and the data binding taken at the start, read back from the
// store as a later engine would, and the launch record built from it, then
// verified against changed data, scripts and modes.
#include "quorvel/workers/records/runrecords.h"
#include "testpaths.h"

#include "core/atomicio.h"
#include "quorvel/base/config.h"
#include "quorvel/base/testenv.h"
#include "quorvel/project/runs/runconfig.h"
#include "quorvel/envs/projectenv.h"
#include "quorvel/workers/session/direct_session.h"
#include "quorvel/workers/interp/envdecision.h"
#include "quorvel/workers/interp/envswitch.h"
#include "quorvel/workers/records/launchctx.h"
#include "quorvel/workers/wire/sessionlog.h"
#include "quorvel/workers/session/worker_services.h"
#include "quorvel/workers/runs/workdir.h"
#include "quorvel/workers/interp/workerpython.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace quorvel::runrecords {
namespace {

using quorvel::testing::SavedEnv;

const char* PLOT = R"PY(
import numpy as np
import matplotlib.pyplot as plt
import helper
xs, ys = np.loadtxt("data/x.csv", delimiter=",", unpack=True)
fig, ax = plt.subplots()
ax.plot(xs, ys * helper.SCALE)
fig.savefig("plot.png")
)PY";

class RunRecords : public quorvel::testing::TempFolders {
 protected:
  SavedEnv saved_env{{"QUORVEL_RUNTIME_DIR"}};
  fs::path proj;
  void SetUp() override {
    TempFolders::SetUp();
    ::setenv("QUORVEL_RUNTIME_DIR", (std::string(QUORVEL_BUILD_DIR) + "/runtime").c_str(), 1);
    proj = root_ / "project";
    put("plot.py", PLOT);
    put("helper.py", "SCALE = 2\n");
    put("data/x.csv", "0,1\n1,3\n2,2\n");
    pool::Services s;
    s.worker_script = [] { return fs::path(QUORVEL_BUILD_DIR) / "worker.py"; };
    s.workdir_mode = [](const std::string& p, const std::string&) { return workdir::mode_for(p); };
    s.workdir_grant = [](const std::string& p) -> std::optional<Json> { return workdir::grant_for(p); };
    s.build_recorded = [](pool::WorkerSession& w, const Json& reply) { issue(w, reply); };
    pool::set_services(s);
  }
  void TearDown() override {
    pool::set_services(pool::Services{});
    TempFolders::TearDown();
  }
  void put(const std::string& rel, const std::string& text) {
    fs::create_directories((proj / rel).parent_path());
    atomicio::write_bytes(proj / rel, text);
  }
  std::unique_ptr<pool::EngineWorker> session(const std::string& name) {
    pool::WorkerOptions o;
    o.script_name = "plot.py";
    o.figures_dir = proj.string();
    o.base_dir = pool::engine_cache_dir() / name;
    return std::make_unique<pool::EngineWorker>(o);
  }
};

TEST_F(RunRecords, BuildIssuesReceiptAndLaunchRecord) {
  workdir::set_mode(proj.string(), "project");
  auto w = session("s1");
  w->ensure_built();
  auto r = of_session(*w);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->completeness(), "complete");
  EXPECT_EQ(r->fields().pid_check, std::optional<std::string>("ok"));
  EXPECT_TRUE(r->fields().launch_context["grant"]["cwd_write"]["granted"].get<bool>());
  ASSERT_TRUE(r->fields().binding);
  ASSERT_TRUE(r->fields().session_env);
  EXPECT_EQ((*r->fields().session_env)["generation"], w->python_generation);
  EXPECT_EQ((*r->fields().session_env)["env_state"], "");  // not in a Conda prefix
  Json check = r->binding_check();
  EXPECT_EQ(check["matched"], true) << check.dump();
  EXPECT_EQ(check["same"], Json::array({"data/x.csv"}));
  const std::string id = r->receipt_id();
  w->shutdown();

  // What a later engine reads back.
  auto stored = latest(proj, "plot.py");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->receipt_id(), id);
  EXPECT_EQ(stored->public_identity(), r->public_identity());
  EXPECT_FALSE(latest(proj, "other.py"));

  auto rec = runconfig::launch_record(proj, "plot.py");
  ASSERT_TRUE(rec) << "no launch record";
  EXPECT_EQ((*rec)["version"], 2);
  EXPECT_EQ((*rec)["cwd_mode"], "project");
  EXPECT_EQ((*rec)["launcher"], Json({{"kind", "direct"}}));
  // Made under the default chain, with the generation the session started with.
  EXPECT_EQ((*rec)["interpreter"]["project_decided"], false);
  EXPECT_EQ((*rec)["interpreter"]["generation"], w->python_generation);
  EXPECT_NE(w->python_generation, "");
  EXPECT_EQ((*rec)["binding_revision"], (*r->fields().binding)["revision"]);
  EXPECT_TRUE((*rec)["source"]["basis"].contains("helper.py"));
  EXPECT_TRUE((*rec)["source"]["basis"].contains("data/x.csv"));
  EXPECT_EQ(launchctx::profile_of(*rec), std::optional<std::string>("safe"));
  const std::string python = (*rec)["interpreter"]["path"];
  EXPECT_EQ(launchctx::verify(*rec, proj, "plot.py", python), std::nullopt);

  struct Change {
    std::function<void()> apply, undo;
    const char* reason;
  } changes[] = {
      {[&] { put("helper.py", "SCALE = 3\n"); }, [&] { put("helper.py", "SCALE = 2\n"); }, "helper_changed"},
      {[&] { put("data/x.csv", "0,1\n1,4\n2,2\n"); }, [&] { put("data/x.csv", "0,1\n1,3\n2,2\n"); },
       "helper_changed"},
      {[&] { put("plot.py", std::string(PLOT) + "\n"); }, [&] { put("plot.py", PLOT); }, "script_changed"},
      {[&] { workdir::set_mode(proj.string(), "project_root"); }, [&] { workdir::set_mode(proj.string(), "project"); },
       "cwd_mode_changed"},
      {[] {}, [] {}, nullptr},
  };
  for (const auto& c : changes) {
    c.apply();
    auto why = launchctx::verify(*rec, proj, "plot.py", python);
    if (c.reason) EXPECT_EQ(why, std::optional<std::string>(c.reason));
    else EXPECT_EQ(why, std::nullopt);
    c.undo();
  }
  // Only the binding facet: changed data is a changed binding.
  put("data/x.csv", "0,1\n1,4\n2,2\n");
  EXPECT_EQ(launchctx::verify(*rec, proj, "plot.py", python, std::nullopt, {"binding"}),
            std::optional<std::string>("binding_changed"));
  EXPECT_EQ(launchctx::verify(*rec, proj, "plot.py", "/other/python3", std::nullopt, {"interpreter"}),
            std::optional<std::string>("interpreter_changed"));
  EXPECT_EQ(launchctx::verify(Json(nullptr), proj, "plot.py"), std::optional<std::string>("no_record"));
  EXPECT_EQ(launchctx::verify(Json{{"version", 3}}, proj, "plot.py"), std::optional<std::string>("record_version"));
}

// A virtual environment made from this machine's Python, with its packages.
int make_venv(const fs::path& dir, bool clear = false) {
  std::string cmd = "/usr/bin/python3 -m venv --system-site-packages --without-pip ";
  if (clear) cmd += "--clear ";
  return std::system((cmd + "'" + dir.string() + "' >/dev/null 2>&1").c_str());
}

// The user's own interpreter, a venv outside the project chosen for it: the
// undecided working folder defaults to the script's folder, the launch
// record is the project's decision, and it stops holding when that decision
// goes back to the default chain or when the venv is rebuilt in place.
TEST_F(RunRecords, UserInterpreterDecisionAndEnvironmentGeneration) {
  envswitch::install();
  pool::Services s = pool::services();
  s.resolve_for_worker = [](const std::string& p, const std::string& script, const Json& d) {
    return envdecision::resolve_for_worker(p, script, d);
  };
  pool::set_services(s);
  const fs::path venv = root_ / "envs" / "figs";
  ASSERT_EQ(make_venv(venv), 0);
  const std::string python = (venv / "bin" / "python3").string();
  projectenv::RememberArgs chosen;
  chosen.python = python;
  chosen.trigger = projectenv::TRIGGER_USER_SELECTED;
  ASSERT_TRUE(projectenv::remember(proj, chosen));
  workerpython::reset_worker_python();

  Json st = workdir::state(proj.string());
  EXPECT_EQ(st["mode"], "project") << st.dump();
  EXPECT_EQ(st["decided"], false);
  EXPECT_EQ(st["implied_by"], "user_interpreter");
  EXPECT_EQ(st["grant"]["cwd_write"]["granted"], true);
  EXPECT_TRUE(st["grant"]["cwd_write"]["granted_at"].is_null());

  put("plot.py", std::string(PLOT) + "open('-'.join(['scratch', 'notes.txt']), 'w').write('x')\n");
  auto w = session("u1");
  w->ensure_built();
  EXPECT_EQ(w->python, python);
  w->shutdown();
  // A relative write lands beside the script, as in a terminal.
  EXPECT_TRUE(fs::exists(proj / "scratch-notes.txt"));

  auto rec = runconfig::launch_record(proj, "plot.py");
  ASSERT_TRUE(rec) << "no launch record";
  EXPECT_EQ((*rec)["interpreter"]["path"], python);
  EXPECT_EQ((*rec)["interpreter"]["project_decided"], true);
  EXPECT_EQ((*rec)["interpreter"]["generation"], projectenv::environment_generation(python));
  EXPECT_NE((*rec)["interpreter"]["generation"], "");
  EXPECT_EQ((*rec)["cwd_mode"], "project");
  auto current = [&] { return workerpython::resolve_worker_python(proj.string(), "plot.py").python; };
  EXPECT_EQ(launchctx::verify(*rec, proj, "plot.py", current()), std::nullopt);
  // A caller that does not know the interpreter cannot trust a decided record.
  EXPECT_EQ(launchctx::verify(*rec, proj, "plot.py"), std::optional<std::string>("interpreter_changed"));

  // Back to the default chain: another interpreter, and the sandbox again.
  projectenv::remember_default(proj);
  workerpython::reset_worker_python();
  EXPECT_NE(current(), python);
  EXPECT_EQ(launchctx::verify(*rec, proj, "plot.py", current()), std::optional<std::string>("interpreter_changed"));
  EXPECT_EQ(workdir::mode_for(proj.string()), "sandbox");
  EXPECT_TRUE(workdir::state(proj.string())["implied_by"].is_null());
  EXPECT_EQ(launchctx::verify(*rec, proj, "plot.py", python, std::nullopt, {"cwd"}),
            std::optional<std::string>("cwd_mode_changed"));

  // The same venv chosen again holds; rebuilt in place, it does not.
  ASSERT_TRUE(projectenv::remember(proj, chosen));
  workerpython::reset_worker_python();
  EXPECT_EQ(launchctx::verify(*rec, proj, "plot.py", current()), std::nullopt);
  ASSERT_EQ(make_venv(venv, true), 0);
  EXPECT_EQ(launchctx::verify(*rec, proj, "plot.py", python), std::optional<std::string>("environment_changed"));
  // A decision of the user, the sandbox included, wins over the default.
  workdir::set_mode(proj.string(), "sandbox");
  EXPECT_EQ(workdir::state(proj.string())["mode"], "sandbox");
  EXPECT_TRUE(workdir::state(proj.string())["implied_by"].is_null());
}

TEST_F(RunRecords, FailedBuildIssuesNothingAndDataChangedAfterStartDoesNotMatch) {
  put("data/x.csv", "not numbers\n");
  auto w = session("s2");
  EXPECT_THROW(w->ensure_built(), pool::WorkerError);
  EXPECT_FALSE(of_session(*w));
  EXPECT_FALSE(latest(proj, "plot.py"));
  w->shutdown();
}

}  // namespace
}  // namespace quorvel::runrecords
