// Supervised worker sessions through the real quorvel-zudiruz of this build,
// with the real worker program under /usr/bin/python3 and matplotlib.
#include "quorvel/workers/pool/supervised_session.h"
#include "testpaths.h"
#include "quorvel/workers/session/direct_session.h"
#include "quorvel/workers/wire/worker_error.h"
#include "quorvel/workers/session/worker_services.h"
#include "quorvel/workers/wire/sessionlog.h"

#include "core/atomicio.h"
#include "core/patchcanon.h"
#include "core/process.h"
#include "core/scopedtree.h"
#include "quorvel/base/testenv.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace quorvel::pool {
namespace {

using zudiruz_client::CallOptions;
using zudiruz_client::ZudiruzClient;

const char* SUPERVISED_PLOT = R"PY(
import matplotlib.pyplot as plt
fig, ax = plt.subplots()
ax.plot([0, 1, 2], [0, 1, 4], label="a")
ax.set_title("orig")
fig.savefig("plot.png")
)PY";

// The font list matplotlib writes on its first import, made once for the
// program and copied into each test's data folder. Left to the workers,
// those a test starts together all build it and wait on its lock file,
// which matplotlib gives up on after a few seconds: on a loaded machine
// that failed a worker before its script ran.
const fs::path& prebuilt_font_cache() {
  static const fs::path dir = [] {
    fs::path d = quorvel::core::new_temp_dir("qv-zworker-mpl");
    quorvel::core::SpawnOptions o;
    o.argv = {"/usr/bin/env", "MPLCONFIGDIR=" + d.string(), std::string(QUORVEL_BUILD_DIR) + "/runtime/bin/python3",
              "-c", "import matplotlib.font_manager"};
    quorvel::core::RunResult r = quorvel::core::run_process(o, std::chrono::milliseconds(-1));
    if (r.status != 0) ADD_FAILURE() << "building matplotlib's font list failed: " << r.err;
    return d;
  }();
  static const quorvel::core::ScopedTree removed_at_exit(dir);
  return dir;
}

class ZudiruzWorkerTest : public ::testing::Test {
 protected:
  fs::path tmp;
  std::shared_ptr<ZudiruzClient> client;
  quorvel::testing::SavedEnv saved_env{{"QUORVEL_DATA_DIR", "QUORVEL_RUNTIME_DIR"}};
  void SetUp() override {
    tmp = quorvel::core::new_temp_dir("qv-zworker");
    ::setenv("QUORVEL_DATA_DIR", (tmp / "data").c_str(), 1);
    ::setenv("QUORVEL_RUNTIME_DIR", (std::string(QUORVEL_BUILD_DIR) + "/runtime").c_str(), 1);
    fs::create_directories(tmp / "data" / "cache" / "mpl");
    for (const auto& e : fs::directory_iterator(prebuilt_font_cache()))
      if (e.path().filename().string().rfind("fontlist-", 0) == 0)
        fs::copy_file(e.path(), tmp / "data" / "cache" / "mpl" / e.path().filename());
    fs::create_directories(tmp / "project");
    std::ofstream(tmp / "project" / "plot.py") << SUPERVISED_PLOT;
    set_budgets({});
    Services s;
    s.worker_script = [] { return fs::path(QUORVEL_BUILD_DIR) / "worker.py"; };
    set_services(s);
    zudiruz_client::Tuning t;
    t.log_path = tmp / "zudiruz.log";
    client = std::make_shared<ZudiruzClient>((std::string(QUORVEL_BUILD_DIR) + "/quorvel-zudiruz"), t);
  }
  void TearDown() override {
    client.reset();
    set_services(Services{});
    set_budgets({});
    set_supervised_launch_checks({});
    std::error_code ec;
    fs::remove_all(tmp, ec);
  }
  WorkerOptions options(const std::string& script = "plot.py", const std::string& name = "s1") {
    WorkerOptions o;
    o.script_name = script;
    o.figures_dir = (tmp / "project").string();
    o.base_dir = engine_cache_dir() / name;
    return o;
  }
  std::unique_ptr<ZudiruzWorker> session(const std::string& script = "plot.py", const std::string& name = "s1") {
    return std::make_unique<ZudiruzWorker>(options(script, name), client);
  }
  static std::string cmdline(long long pid) {
    std::string raw = atomicio::read_file("/proc/" + std::to_string(pid) + "/cmdline");
    return raw;
  }
  // The command line of the worker's program: read before the child has
  // started it, /proc shows the forking parent's, or nothing while exec
  // replaces it.
  static std::string worker_cmdline(long long pid) {
    std::string raw;
    for (int i = 0; i < 600; ++i) {
      raw = cmdline(pid);
      if (raw.find("worker.py") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return raw;
  }
  static WorkerError error_of(const std::function<void()>& f) {
    try {
      f();
    } catch (const WorkerError& e) {
      return e;
    }
    ADD_FAILURE() << "no WorkerError";
    return WorkerError("");
  }
};

// A value with its object members in key order: the supervisor writes
// every object sorted by key, the worker in its own order.
nlohmann::json unordered(const Json& v) { return nlohmann::json::parse(v.dump()); }

Json supervised_element(const Json& manifest, const std::string& gid) {
  for (const auto& e : manifest["elements"])
    if (e["gid"] == gid) return e;
  return nullptr;
}

TEST_F(ZudiruzWorkerTest, FullSessionGivesTheDirectSessionsAnswers) {
  Json patches = Json::array({{{"gid", "axes_0.title"}, {"prop", "text"}, {"value", "新标题"}},
                              {{"gid", "axes_0.lines_0"}, {"prop", "color"}, {"value", "#ff0000"}}});
  // The direct session first, in the same folder, for its command line and answers.
  Json direct_manifest;
  std::string direct_cmdline;
  {
    EngineWorker d(options());
    direct_cmdline = worker_cmdline(*d.child_pid());
    d.ensure_built();
    direct_manifest = d.override("plot", patches)["manifest"];
    d.shutdown();
  }

  auto w = session();
  EXPECT_STREQ(w->control_plane(), "zudiruz");
  EXPECT_FALSE(w->session_id().empty());
  ASSERT_TRUE(w->child_pid());
  // The worker starts with the very command line of the direct session.
  EXPECT_EQ(worker_cmdline(*w->child_pid()), direct_cmdline);
  Json spec = w->spawn_spec();
  EXPECT_EQ(spec["label"], "plot.py::__main__");
  EXPECT_EQ(spec["handshake_timeout_ms"], 60000);
  EXPECT_EQ(spec["log_path"], w->log_path.string());

  w->ensure_built();
  ASSERT_TRUE(w->built);
  ASSERT_EQ(w->last_build_descriptors.size(), 1u);
  EXPECT_EQ(w->last_build_descriptors[0]["stem"], "plot");
  ASSERT_TRUE(w->last_build_runtime);
  EXPECT_EQ((*w->last_build_runtime)["pid"], *w->child_pid());

  Json r = w->override("plot", patches);
  EXPECT_EQ(w->rev, 1);
  EXPECT_EQ(w->last_patch_hash_by_stem["plot"], patchspec::patch_hash(patches));
  EXPECT_EQ(r["canonical_patch_hash"], patchspec::patch_hash(patches));
  EXPECT_EQ(unordered(r["manifest"]), unordered(direct_manifest));
  EXPECT_EQ(supervised_element(r["manifest"], "axes_0.title")["gid"], "axes_0.title");
  EXPECT_TRUE(r["timings"].contains("total_ms"));
  EXPECT_TRUE(r["timings"].contains("queue_wait_ms"));

  fs::path pdf = w->export_dir / "plot.pdf";
  w->export_("plot", patches, pdf.string());
  EXPECT_EQ(atomicio::read_file(pdf).substr(0, 5), "%PDF-");
  EXPECT_EQ(w->read_png(w->render_png("plot", 300)).substr(1, 3), "PNG");
  EXPECT_EQ(w->read_png(w->preview_png("plot", Json::array(), 200, "t1")).substr(1, 3), "PNG");
  EXPECT_TRUE(w->preview_png_snapshot("plot", patches, 200)["manifest"].contains("elements"));
  EXPECT_EQ(error_of([&] { w->override("nope", Json::array()); }).code(), "unknown_stem");
  EXPECT_TRUE(w->alive());

  long long pid = *w->child_pid();
  EXPECT_TRUE(w->shutdown());
  EXPECT_FALSE(w->alive());
  // Confirmed means the worker is gone.
  EXPECT_EQ(core::pid_alive(pid), false);
  // Closing again is harmless: the supervisor no longer knows the session.
  EXPECT_TRUE(w->force_kill());
}

TEST_F(ZudiruzWorkerTest, EvictedSessionReopensOnceForARender) {
  auto w = session();
  w->ensure_built();
  std::string first = w->session_id();
  // The supervisor forgets the session behind the engine's back.
  CallOptions c;
  c.session_id = first;
  c.payload = Json{{"force", true}};
  c.timeout_s = 5;
  client->call("close_session", c);

  Json patches = Json::array({{{"gid", "axes_0.title"}, {"prop", "text"}, {"value", "again"}}});
  Json r = w->override("plot", patches);
  EXPECT_NE(w->session_id(), first);
  EXPECT_FALSE(w->built);
  EXPECT_EQ(w->rev, 1);
  EXPECT_EQ(w->last_patch_hash_by_stem["plot"], patchspec::patch_hash(patches));
  EXPECT_EQ(supervised_element(r["manifest"], "axes_0.title")["gid"], "axes_0.title");

  // An export that must not rerun the script fails instead of reopening.
  w->ensure_built();
  c.session_id = w->session_id();
  client->call("close_session", c);
  ExportOptions eo;
  eo.require_built = true;
  WorkerError e = error_of([&] { w->export_("plot", Json::array(), (w->export_dir / "x.svg").string(), "svg", 72, eo); });
  EXPECT_EQ(e.code(), "svg_source_unavailable");
  EXPECT_FALSE(w->alive());
}

// A session the pool retired is not reopened when the supervisor no longer
// knows it: the request is refused as not run.
TEST_F(ZudiruzWorkerTest, RetiredSessionIsNotReopened) {
  auto w = session();
  w->ensure_built();
  const std::string first = w->session_id();
  w->retired = true;
  CallOptions c;
  c.session_id = first;
  c.payload = Json{{"force", true}};
  c.timeout_s = 5;
  client->call("close_session", c);
  Json patches = Json::array({{{"gid", "axes_0.title"}, {"prop", "text"}, {"value", "again"}}});
  WorkerError e = error_of([&] { w->override("plot", patches); });
  EXPECT_EQ(e.code(), "session_dead");
  EXPECT_EQ(e.extra.value("retired", false), true);
  EXPECT_EQ(w->session_id(), first);
  EXPECT_EQ(w->rev, 0);
}

// A worker that ends under a session in service may say the interpreter
// broke: the verdict that it gives matplotlib is judged again. One that ends
// under a session the pool has taken out of service (closing it at exit or
// for its project) says nothing of the interpreter, and the verdict stays.
TEST_F(ZudiruzWorkerTest, OnlyASessionInServiceThatDiesForgetsTheInterpretersVerdict) {
  std::ofstream(tmp / "project" / "quit.py") << "import os\nos._exit(0)\n";
  int forgotten = 0;
  Services s = services();
  s.forget_python_verdict = [&](const std::string&) { ++forgotten; };
  set_services(s);
  struct Case {
    const char* what;
    std::function<void(ZudiruzWorker&)> before;
    int forgotten;
  };
  const std::vector<Case> cases = {
      {"in service", [](ZudiruzWorker&) {}, 1},
      {"retired", [](ZudiruzWorker& w) { w.retired = true; }, 0},
      {"evicted", [](ZudiruzWorker& w) { w.evicted = true; }, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    forgotten = 0;
    auto w = session("quit.py", "quit" + std::to_string(++n));
    c.before(*w);
    WorkerError e = error_of([&] { w->ensure_built(); });
    EXPECT_EQ(e.code(), "session_dead") << c.what;
    EXPECT_EQ(forgotten, c.forgotten) << c.what;
  }
}

TEST_F(ZudiruzWorkerTest, SharedSessionCloseIsConfirmedOnlyByTheLastHolder) {
  auto a = session();
  auto b = session();
  EXPECT_EQ(a->session_id(), b->session_id());
  EXPECT_FALSE(a->shutdown());  // released one holder; the worker still runs
  EXPECT_TRUE(b->alive());
  b->ensure_built();
  EXPECT_TRUE(b->shutdown());
}

// A worker ended between two requests (by another program) is replaced by
// the supervisor inside the same session when the next request comes: the
// session stays alive, and the first worker's process id, which now names
// nothing, no longer makes the pool throw the new, built worker away.
TEST_F(ZudiruzWorkerTest, AWorkerTheSupervisorStartsAgainKeepsTheSessionAlive) {
  auto w = session();
  w->ensure_built();
  ASSERT_TRUE(w->child_pid());
  const long long first = *w->child_pid();
  ASSERT_EQ(::kill(static_cast<pid_t>(first), SIGKILL), 0);
  // Ended for certain before the request goes: a zombie until the
  // supervisor reaps it.
  for (int i = 0; i < 500; ++i) {
    std::string stat = atomicio::read_file("/proc/" + std::to_string(first) + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string sid = w->session_id();
  Json patches = Json::array({{{"gid", "axes_0.title"}, {"prop", "text"}, {"value", "again"}}});
  Json r = w->override("plot", patches);
  EXPECT_EQ(w->session_id(), sid);
  EXPECT_EQ(supervised_element(r["manifest"], "axes_0.title")["gid"], "axes_0.title");
  EXPECT_NE(w->child_pid(), std::optional<long long>(first));
  EXPECT_TRUE(w->alive());
  // And the session goes on answering on its new worker.
  EXPECT_EQ(w->read_png(w->render_png("plot", 200)).substr(1, 3), "PNG");
  EXPECT_TRUE(w->alive());
}

TEST_F(ZudiruzWorkerTest, ForceKillEndsTheWorker) {
  auto w = session();
  long long pid = *w->child_pid();
  EXPECT_TRUE(w->force_kill());
  EXPECT_FALSE(w->fenced);
  EXPECT_FALSE(w->alive());
  EXPECT_EQ(core::pid_alive(pid), false);
}

TEST_F(ZudiruzWorkerTest, SupervisorFailuresBecomeWorkerErrors) {
  // A build past its hard limit: the supervisor's time-out is a build time-out.
  std::ofstream(tmp / "project" / "slow.py") << "import time\ntime.sleep(60)\n";
  Budgets b;
  b.build_hard_s = 1;
  set_budgets(b);
  auto slow = session("slow.py", "slow");
  WorkerError e = error_of([&] { slow->ensure_built(); });
  EXPECT_EQ(e.code(), "worker_build_timeout");
  EXPECT_FALSE(slow->alive());
  EXPECT_TRUE(slow->build_failed);
  set_budgets({});

  // A script that ends the worker process: session_dead with the exit explained.
  std::ofstream(tmp / "project" / "quit.py") << "import os\nos._exit(0)\n";
  auto quit = session("quit.py", "quit");
  e = error_of([&] { quit->ensure_built(); });
  EXPECT_EQ(e.code(), "session_dead");
  EXPECT_EQ(e.message().rfind("渲染进程退出了：自己以退出码 0 结束了", 0), 0u) << e.message();
  EXPECT_EQ(e.extra["exit"]["code"], 0);
  EXPECT_EQ(e.extra["request_sent"], true);
  EXPECT_FALSE(quit->alive());

  // Failure replies go through the same classification as on the direct
  // path, log tail included, and keep the session.
  struct Case {
    std::string source, code, in_traceback;
  };
  std::vector<Case> cases = {{"import rdkit_absent_for_test\n", "missing_dependency", ""},
                             {"print('no data here')\n", "no_figures_captured", "no data here"}};
  int n = 0;
  for (const auto& c : cases) {
    std::string name = "f" + std::to_string(++n) + ".py";
    std::ofstream(tmp / "project" / name) << c.source;
    auto w = session(name, "f" + std::to_string(n));
    e = error_of([&] {
      w->ensure_built();
      w->override("f", Json::array());
    });
    EXPECT_EQ(e.code(), c.code) << e.message();
    EXPECT_EQ(e.script_name, name);
    EXPECT_NE(e.traceback_text.find(c.in_traceback), std::string::npos) << e.traceback_text;
    if (c.code == "missing_dependency") {
      EXPECT_EQ(e.module, "rdkit_absent_for_test");
    }
    EXPECT_TRUE(w->alive());
    EXPECT_TRUE(w->shutdown());
  }
}

TEST_F(ZudiruzWorkerTest, SessionsTheSupervisorCannotTake) {
  SupervisedLaunchChecks checks;
  checks.needs_conda_activation = [](const std::string&, const std::string&) { return true; };
  set_supervised_launch_checks(checks);
  try {
    session();
    ADD_FAILURE() << "opened";
  } catch (const ZudiruzUnavailable& e) {
    EXPECT_EQ(e.message(), "该解释器需要 Conda 激活启动，zudiruz 不接");
  }
  checks = {};
  checks.has_root_overlay = [](const std::string&, const std::string&) { return true; };
  set_supervised_launch_checks(checks);
  EXPECT_THROW(session(), ZudiruzUnavailable);
  set_supervised_launch_checks({});

  // No supervisor program: the process-wide client is absent.
  const char* saved = ::getenv("QUORVEL_ZUDIRUZ");
  std::optional<std::string> keep = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("QUORVEL_ZUDIRUZ", "off", 1);
  zudiruz_client::reset_client();
  try {
    ZudiruzWorker w(options());
    ADD_FAILURE() << "opened";
  } catch (const ZudiruzUnavailable& e) {
    EXPECT_EQ(e.message(), "zudiruz 不可用");
  }
  if (keep) ::setenv("QUORVEL_ZUDIRUZ", keep->c_str(), 1);
  else ::unsetenv("QUORVEL_ZUDIRUZ");
  zudiruz_client::reset_client();
}

TEST(ZudiruzCloseConfirmed, Answers) {
  EXPECT_TRUE(zudiruz_close_confirmed(Json{{"closed", true}}));
  EXPECT_TRUE(zudiruz_close_confirmed(Json{{"closed", false}, {"known", false}}));
  EXPECT_FALSE(zudiruz_close_confirmed(Json{{"closed", false}, {"released", true}}));
  EXPECT_FALSE(zudiruz_close_confirmed(Json{{"closed", 1}}));
  EXPECT_FALSE(zudiruz_close_confirmed(Json{{"known", 0}}));
  EXPECT_FALSE(zudiruz_close_confirmed(Json::array()));
}

}  // namespace
}  // namespace quorvel::pool
