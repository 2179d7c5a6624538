// The validation run of converted and edited scripts on the engine's own
// road: the assembled engine, the project's trial run in a real worker of
// the built-in runtime (Debian's python3 with matplotlib), the shadow of the
// adopted name, the write tripwire with the project's writes redirected
// into the workspace, and the render hooks' runner. Only the dependency
// decision is played by the test. The assembly fills process-wide hooks, so
// the scenarios run in a child process of this test program
// (ConvertRunAssembled), started by ConvertRun.
#include "core/atomicio.h"
#include "core/hashing.h"
#include "core/process.h"
#include "core/strutil.h"
#include "quorvel/ai/convert/convert.h"
#include "quorvel/ai/figure/figure_edit.h"
#include "quorvel/ai/figure/render_hooks.h"
#include "quorvel/ai/tasks/convertrunner.h"
#include "quorvel/base/testenv.h"
#include "quorvel/host/wiring.h"
#include "quorvel/project/open/context.h"
#include "quorvel/project/open/projects.h"
#include "quorvel/workers/pool/pool.h"
#include "testpaths.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

namespace {

using namespace quorvel;
using core::Json;
namespace fs = std::filesystem;

const char* const CONVERT_RUN_CHILD_ENV = "QUORVEL_TEST_CONVERT_RUN_CHILD";
const std::string SID = "0a1b2c3d4e5f";

const std::string PIL_SOURCE =
    "from PIL import Image, ImageDraw\nim = Image.new('RGB', (40, 20), 'white')\n"
    "ImageDraw.Draw(im).line((0, 0, 40, 20), fill='black')\nim.save('pil.png')\n";

// A script that draws one figure titled with its own file name; `extra`
// runs first and may use HERE, the script's own folder (the default safe
// run works in a scratch folder, so only writes aimed at the script's
// folder reach the project).
std::string drawing(const std::string& extra, const std::string& savefig = "fig.savefig('pil.png')\n") {
  return "import os\nimport matplotlib.pyplot as plt\nHERE = os.path.dirname(os.path.abspath(__file__))\n" + extra +
         "fig, ax = plt.subplots(figsize=(4, 2))\nax.plot([1, 2, 3])\n"
         "ax.set_title(os.path.basename(__file__))\n" +
         savefig;
}

class ConvertRunAssembled : public quorvel::testing::TempFolders {
 protected:
  void SetUp() override {
    if (!core::env_nonempty(CONVERT_RUN_CHILD_ENV)) GTEST_SKIP() << "run in a child by ConvertRun";
    TempFolders::SetUp();
    setenv("QUORVEL_RUNTIME_DIR", (std::string(QUORVEL_BUILD_DIR) + "/runtime").c_str(), 1);
    // Outside the project, the workspace and every temporary folder.
    outside_ = fs::path(QUORVEL_BUILD_DIR) / ("convert-run-outside-" + std::to_string(::getpid()) + ".txt");
    unsetenv("QUORVEL_WORKER_PYTHON");
    figs_ = fs::weakly_canonical(root_ / "figs");
    fs::create_directories(figs_);
    write("pil.py", PIL_SOURCE);
    write("pil_matplotlib.py", "# adopted earlier\n");
    write("other.py", "import matplotlib.pyplot as plt\nplt.plot([1])\nplt.savefig('taken.png')\n");
    write("plot.py", "import matplotlib.pyplot as plt\nfig, ax = plt.subplots()\nax.set_title('before')\n"
                     "fig.savefig('fig.png')\n");
    write("quorvel_registry.json",
          R"({"scripts": {"other.py": {"entry": "__main__", "stems": ["taken_matplotlib_)" + SID +
              R"("]}, "plot.py": {"entry": "__main__", "stems": ["fig"]}}})");
    wiring::app();
    http::open_project(figs_.string(), true);
    ctx_ = http::ProjectTable::instance().default_project();
    ASSERT_TRUE(ctx_);
    runner_ = convertrunner::make_runner(ctx_, "pil.py");
  }
  void TearDown() override {
    http::ProjectTable::instance().clear();
    if (!outside_.empty()) {
      std::error_code ec;
      fs::remove(outside_, ec);
    }
    if (core::env_nonempty(CONVERT_RUN_CHILD_ENV)) TempFolders::TearDown();
  }
  // A result without its SVG text, for messages.
  static std::string brief(Json r) {
    if (r.is_object()) r.erase("svg");
    return r.dump();
  }
  void write(const std::string& rel, const std::string& text) {
    fs::create_directories((figs_ / rel).parent_path());
    std::ofstream(figs_ / rel, std::ios::binary) << text;
  }
  ai_convert::CandidatePtr candidate(const std::string& target) {
    ai_convert::CreateArgs a;
    a.library = "pillow";
    auto c = ai_convert::create_candidate(SID, figs_ / "pil.py", figs_, "pil.py", a);
    atomicio::write_bytes(c->target(), target);
    c->new_bytes = target;
    c->runner = runner_;
    return c;
  }
  static bool waits_for(const fs::path& p) {
    for (int i = 0; i < 2400 && !fs::exists(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return fs::exists(p);
  }

  fs::path figs_, outside_;
  http::ProjectPtr ctx_;
  convertrunner::RunnerPtr runner_;
};

TEST_F(ConvertRunAssembled, AConvertedScriptRunsAsItsAdoptedNameAndItsProjectWritesAreRedirected) {
  auto c = candidate(drawing("with open(os.path.join(HERE, 'out.csv'), 'w') as f:\n    f.write('1,2\\n')\n"));
  const Json r = ai_convert::run_validation(*c, *runner_);
  ASSERT_EQ(r["status"], "ok") << brief(r);
  // Its outputs have names of their own; it ran as the name adoption takes.
  EXPECT_EQ(r["stems"], Json::array({"pil_matplotlib_" + SID}));
  ASSERT_TRUE(r["svg"].is_string());
  EXPECT_NE(r["svg"].get<std::string>().find("pil_matplotlib_2.py"), std::string::npos);
  EXPECT_TRUE(r["size_mm"].is_array());
  EXPECT_NE(c->new_bytes->find("_matplotlib_" + SID), std::string::npos);
  EXPECT_EQ(atomicio::read_file(c->target()), *c->new_bytes);
  // The project's write landed in the workspace; the project gained nothing.
  EXPECT_EQ(atomicio::read_file(c->dir / "redirected" / "out.csv"), "1,2\n");
  for (const char* gone : {"out.csv", "pil_matplotlib_2.py", "pil.png"}) EXPECT_FALSE(fs::exists(figs_ / gone)) << gone;
  EXPECT_EQ(atomicio::read_file(figs_ / "pil.py"), PIL_SOURCE);
  // The run retired its worker.
  EXPECT_FALSE(pool::peek("pil_matplotlib_2.py", figs_.string(), std::nullopt, std::nullopt,
                          ai_convert::validation_roots(*c)));
  // A second run starts from an empty redirect area.
  atomicio::write_bytes(c->dir / "redirected" / "stale.txt", "x");
  ASSERT_EQ(ai_convert::run_validation(*c, *runner_)["status"], "ok");
  EXPECT_FALSE(fs::exists(c->dir / "redirected" / "stale.txt"));
  EXPECT_TRUE(fs::exists(c->dir / "redirected" / "out.csv"));
}

TEST_F(ConvertRunAssembled, RunsThatCannotBeAcceptedAnswerTheirResult) {
  const fs::path outside = outside_;
  struct Case {
    std::string name, target, status, code;
  };
  const std::vector<Case> cases = {
      {"writes outside", drawing("open(" + core::dump_json(Json(outside.string())) + ", 'w').write('x')\n"), "error",
       "write_outside_roots"},
      {"fails", "import matplotlib.pyplot as plt\nraise RuntimeError('no data today')\n", "error", ""},
      {"draws nothing", "import matplotlib.pyplot as plt\nx = 1\n", "no_figure", "script_no_figure"},
      {"takes another script's name", drawing("", "fig.savefig('taken.png')\n"), "error", "multiple_stem_conflict"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = candidate(k.target);
    const Json r = ai_convert::run_validation(*c, *runner_);
    EXPECT_EQ(r["status"], k.status) << brief(r);
    if (!k.code.empty()) EXPECT_EQ(r["code"], k.code) << brief(r);
    if (k.code == "write_outside_roots") {
      const std::string m = r["message"];
      EXPECT_NE(m.find("\nRejected write: {"), std::string::npos) << m;
      EXPECT_NE(m.find(outside.filename().string()), std::string::npos) << m;
      EXPECT_FALSE(fs::exists(outside));
      EXPECT_EQ(ai_convert::failure_check(r, "precommit").reason_code, "run_failed");
    }
    if (k.name == "fails") {
      EXPECT_NE(r["code"], "ok");
      const auto [ok, report] = ai_convert::agent_check(*c);
      EXPECT_FALSE(ok);
      EXPECT_EQ(report.rfind("check failed (error): ", 0), 0u) << report;
    }
    ai_convert::remove_dir(c->dir);
  }
}

TEST_F(ConvertRunAssembled, TheCheckAnswerRunsTheCandidateAndAttachesItsImage) {
  auto c = candidate(drawing(""));
  std::vector<media::Image> evidence;
  const auto [ok, report] = ai_convert::agent_check(*c, &evidence);
  EXPECT_TRUE(ok) << report;
  EXPECT_EQ(report.rfind("check passed: 1 figure(s) captured; 1 rendered preview(s) attached in capture order. "
                         "This runtime result does not certify fidelity.",
                         0),
            0u)
      << report;
  ASSERT_EQ(evidence.size(), 1u);
  EXPECT_EQ(evidence[0].mime_type, "image/png");
  EXPECT_EQ(evidence[0].label, "Captured figure 1: pil_matplotlib_" + SID);
  const auto [plain_ok, plain] = ai_convert::agent_check(*c);
  EXPECT_TRUE(plain_ok);
  EXPECT_EQ(plain.find("preview"), std::string::npos) << plain;
}

TEST_F(ConvertRunAssembled, AModuleMissingAtRunTimeIsInstalledOnceAndRunOnceMore) {
  auto c = candidate(drawing("import qv_absent_module\n"));
  std::vector<std::vector<std::string>> asked;
  c->dep.deps = [&](const fs::path& root, const std::string& display, const convertrunner::CancelSignal&,
                    const std::vector<std::string>& modules) -> Json {
    EXPECT_EQ(root, figs_);
    EXPECT_EQ(display, "pil_matplotlib_2.py");
    asked.push_back(modules);
    if (modules.empty()) return Json{{"status", "none"}};
    return Json{{"status", "installed"}, {"installed", {"qv-absent"}}};
  };
  Json r = ai_convert::run_validation(*c, *runner_);
  EXPECT_EQ(r["status"], "error");
  EXPECT_EQ(r["code"], "missing_dependency") << brief(r);
  EXPECT_EQ(r["module"], "qv_absent_module");
  EXPECT_EQ(asked, (std::vector<std::vector<std::string>>{{}, {"qv_absent_module"}}));
  EXPECT_EQ(c->dep.installed, std::vector<std::string>{"qv-absent"});
  EXPECT_TRUE(c->dep.runtime_retried);
  // The retry was used: the next run asks once and reports what it meets.
  r = ai_convert::run_validation(*c, *runner_);
  EXPECT_EQ(r["code"], "missing_dependency");
  EXPECT_EQ(asked.size(), 3u);
  EXPECT_EQ(ai_convert::failure_check(r, "precommit").reason_code, "missing_dependency");
}

TEST_F(ConvertRunAssembled, TheDependencyDecisionCanHoldOrStopTheRunBeforeItStarts) {
  struct Case {
    Json answer;
    bool cancel;
    Json want;
  };
  const std::vector<Case> cases = {
      {Json{{"status", "hold"}, {"card", {{"kind", "ask_once"}}}, {"code", "dependency_impact_changed"}}, false,
       Json{{"status", "error"}, {"code", "convert_dependency_decision"}, {"message", ""}}},
      {Json{{"status", "failed"}, {"code", "dependency_not_found"}, {"missing", {"qvx"}}}, false,
       Json{{"status", "error"},
            {"code", "convert_dependency_install_failed"},
            {"message", ""},
            {"installer_code", "dependency_not_found"},
            {"packages", {"qvx"}}}},
      {Json{{"status", "cancelled"}}, false, Json{{"status", "cancelled"}}},
      {Json{{"status", "installed"}, {"installed", {"qvx"}}}, true, Json{{"status", "installed_stopped"}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.answer.dump());
    auto c = candidate(drawing("open(os.path.join(HERE, 'ran.txt'), 'w').write('1')\n"));
    c->dep.cancel = std::make_shared<std::atomic<bool>>(k.cancel);
    c->dep.deps = [&](const fs::path&, const std::string&, const convertrunner::CancelSignal&,
                      const std::vector<std::string>&) { return k.answer; };
    EXPECT_EQ(ai_convert::run_validation(*c, *runner_), k.want);
    EXPECT_FALSE(fs::exists(c->dir / "redirected" / "ran.txt"));  // the script never ran
    if (core::json_str(k.answer, "status") == "hold")
      EXPECT_EQ(c->hold, (Json{{"kind", "ask_once"}, {"notice", "dependency_impact_changed"}}));
    ai_convert::remove_dir(c->dir);
  }
}

TEST_F(ConvertRunAssembled, ACancelDuringTheRunStopsTheWorkerAtOnce) {
  auto c = candidate(drawing("import time\nopen(os.path.join(HERE, 'started.txt'), 'w').write('1')\ntime.sleep(600)\n"));
  c->dep.cancel = std::make_shared<std::atomic<bool>>(false);
  std::thread canceller([&] {
    EXPECT_TRUE(waits_for(c->dir / "redirected" / "started.txt"));
    c->dep.cancel->store(true);
  });
  const Json r = ai_convert::run_validation(*c, *runner_);
  canceller.join();
  EXPECT_EQ(r, (Json{{"status", "cancelled"}}));
  EXPECT_EQ(ai_convert::failure_check(r, "precommit").verdict, "unknown");
}

TEST_F(ConvertRunAssembled, TheFigureEditHooksValidateACandidateWithItsManifestsAndSourceDigest) {
  const auto hooks = ai_render_hooks::task_hooks(ctx_, "plot.py");
  ASSERT_TRUE(hooks.runner);
  ASSERT_TRUE(hooks.dependency_plan);
  EXPECT_TRUE(hooks.runner->requires_source_identity);
  auto fc = ai_figure_edit::create_candidate("00aa11bb22cc", figs_ / "plot.py", figs_, "plot.py");
  const std::string edited = "import matplotlib.pyplot as plt\nfig, ax = plt.subplots()\nax.set_title('after')\n"
                             "import os\nopen(os.path.join(os.path.dirname(os.path.abspath(__file__)), 'log.txt'), 'w').write('x')\n"
                             "fig.savefig('fig.png')\n";
  fc->new_bytes = edited;
  const Json r = ai_convert::run_validation(*fc, *hooks.runner);
  ASSERT_EQ(r["status"], "ok") << brief(r);
  EXPECT_EQ(r["stems"], Json::array({"fig"}));
  EXPECT_EQ(r["source_sha256"], core::sha256_hex(edited));
  ASSERT_TRUE(r["manifests"].contains("fig")) << brief(r);
  EXPECT_NE(core::dump_json(r["manifests"]["fig"]).find("after"), std::string::npos);
  // The project's script and folder are untouched; its write is in the candidate.
  EXPECT_EQ(atomicio::read_file(figs_ / "plot.py").find("after"), std::string::npos);
  EXPECT_FALSE(fs::exists(figs_ / "log.txt"));
  EXPECT_TRUE(fs::exists(fc->dir / "redirected" / "log.txt"));
  EXPECT_EQ(atomicio::read_file(fc->target()), edited);
  ai_figure_edit::remove_candidate(fc->dir);
}

TEST_F(ConvertRunAssembled, TheContextSnapshotReadsThroughTheRepairReadScope) {
  write("style/colors.py", "# palette\nAPI_KEY = 'sk-live-4f9a8b7c6d5e4f3a2b1c0d9e8f7a6b5c'\nCOLORS = 'colors.csv'\n");
  write("style/colors.csv", "red,#ff0000\n");
  write("keys/service.key", "-----BEGIN PRIVATE KEY-----\n");
  const std::string src = "S = 'style/colors.py'\nK = 'keys/service.key'\n" + PIL_SOURCE;
  write("pil.py", src);
  ai_convert::CreateArgs a;
  a.library = "pillow";
  auto c = ai_convert::create_candidate(SID, figs_ / "pil.py", figs_, "pil.py", a);
  std::map<std::string, Json> files;
  for (const auto& f : c->context["files"]) files[f["path"]] = f;
  ASSERT_EQ(files.size(), 2u) << c->context.dump();
  EXPECT_EQ(files["style/colors.csv"]["redacted"], false);
  EXPECT_EQ(files["style/colors.py"]["redacted"], true);
  const std::string copy = atomicio::read_file(c->dir / "project_context" / "style" / "colors.py");
  EXPECT_EQ(copy.find("sk-live-4f9a8b7c6d5e4f3a2b1c0d9e8f7a6b5c"), std::string::npos) << copy;
  EXPECT_NE(copy.find("COLORS = 'colors.csv'"), std::string::npos);
  EXPECT_EQ(c->context["omitted"], Json::array({Json{{"path", "keys/service.key"}, {"reason", "sensitive_path"}}}));
  EXPECT_FALSE(fs::exists(c->dir / "project_context" / "keys"));
}

TEST(ConvertRun, RunThroughTheAssembledEngineInAChild) {
  if (core::env_nonempty(CONVERT_RUN_CHILD_ENV)) GTEST_SKIP() << "this is the child";
  auto env = core::current_environment();
  env[CONVERT_RUN_CHILD_ENV] = "1";
  core::SpawnOptions opt;
  opt.argv = {fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=ConvertRunAssembled.*"};
  opt.env = env;
  opt.stdin_mode = core::Stdio::Null;
  opt.stdout_mode = core::Stdio::Inherit;
  opt.stderr_mode = core::Stdio::Inherit;
  auto child = core::Process::spawn(opt);
  EXPECT_EQ(child.wait(), 0) << "a scenario of ConvertRunAssembled failed (its output is above)";
}

}  // namespace
