// What the engine's assembly puts together: the order of its exit steps,
// and a reset before exit that, through the wired hooks, leaves no worker
// process and no render host behind (with a real worker).
#include "quorvel/host/wiring.h"

#include "testpaths.h"

#include "core/json.h"
#include "core/scopedtree.h"
#include "core/strutil.h"
#include "quorvel/base/shutdown.h"
#include "quorvel/base/taskdiag.h"
#include "quorvel/deprepair/depprogress.h"
#include "quorvel/export/exportjob.h"
#include "quorvel/prep/prepfollow.h"
#include "quorvel/base/testenv.h"
#include "quorvel/envs/envadvice.h"
#include "quorvel/export/exportcallbacks.h"
#include "quorvel/host/hookledger.h"
#include "quorvel/http/errors.h"
#include "quorvel/inputs/inputpending.h"
#include "quorvel/inputs/inputremap.h"
#include "quorvel/inputs/scriptedit.h"
#include "quorvel/project/trial/probe.h"
#include "quorvel/project/routes.h"
#include "quorvel/project/open/context.h"
#include "quorvel/project/open/projects.h"
#include "quorvel/project/scan/rasterhint.h"
#include "quorvel/rendercore/child/renderhost.h"
#include "quorvel/workers/session/failures.h"
#include "quorvel/workers/pool/pool.h"
#include "quorvel/workers/testroutes.h"
#include "quorvel/workers/session/worker_services.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>

namespace fs = std::filesystem;
using namespace quorvel;
using namespace quorvel::http;

namespace {

// The engine's own assembly registers its exit steps; the watchers must stop
// before the workers shut down. Assembling installs process-wide hooks, so
// it happens in a child process of its own.
TEST(ExitSteps, WatchersStopBeforeTheWorkers) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        wiring::app();
        auto names = shutdown::step_names();
        auto watchers = std::find(names.begin(), names.end(), "watchers");
        auto workers = std::find(names.begin(), names.end(), "workers");
        std::exit(watchers != names.end() && workers != names.end() && watchers < workers ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The recorders of finished attempts reach the process's task diagnostics
// store, and a ready preparation is amended there into a failure.
bool wiring_test_attempts_recorded() {
  wiring::app();
  const core::Json snap = {{"snapshot_version", 1}, {"outcome", "x"}};
  const core::Json body = {{"scope", "canvas"},
                           {"formats", {"pdf"}},
                           {"filename", "f"},
                           {"document_id", "doc1"},
                           {"canvas", {{"page_w_mm", 10}, {"page_h_mm", 10}, {"objects", core::Json::array()}}}};
  auto job = exportjob::prepare(body, fs::temp_directory_path() / "never-written", exportreq::FORMATS,
                                std::string("pj1"));
  exportjob::installed_diagnostics_hooks().record(*job, snap);
  registry_route_services().record_diagnostic("pj1", "run1", snap, "error", true, {{"script", "a.py"}});
  depprogress::installed_diagnostics_hooks().record("pj1", "dependency", "dep1", snap, "failed", true,
                                                    {{"script", "a.py"}});
  auto& store = taskdiag::store();
  store.record("pj1", "preparation", "plan1", snap, {"ready", false, {{"script", "a.py"}}});
  prepfollow::services().amend_diagnostic("pj1", "plan1", "registration_failed");
  auto exported = store.get("pj1", "export", job->id).entry;
  return exported && exported->subject.count({"doc", "doc1"}) && store.get("pj1", "script_run", "run1").entry &&
         store.get("pj1", "dependency", "dep1").entry &&
         store.get("pj1", "preparation", "plan1").entry->outcome == "error" &&
         store.attempted_scripts("pj1").size() == 1;
}

TEST(TaskDiagnostics, TheAssembledRecordersKeepEachFinishedAttempt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(wiring_test_attempts_recorded() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

// The assembled engine agrees with the ledger of hooks: everything the
// ledger says the wiring fills is filled (the assembly would throw
// otherwise), among them the package's figure snapshots and the sketches'
// rich-text glances, and what waits names who fills it.
TEST(HookLedger, TheAssembledEngineFillsEveryHookTheLedgerSaysItFills) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        wiring::app();
        bool ok = hookledger::faults().empty();
        for (const auto& w : hookledger::waiting()) ok = ok && !w["waits_on"].get<std::string>().empty();
        // Every hook left unfilled is listed as waiting (so are hooks the
        // wiring fills with a stand-in until their subsystem exists); once
        // every subsystem is built, none is left.
        std::set<std::string> listed;
        for (const auto& w : hookledger::waiting()) listed.insert(w["name"].get<std::string>());
        for (const auto& e : hookledger::entries())
          if (e.fill == hookledger::Fill::Waiting || e.fill == hookledger::Fill::Unbuilt)
            ok = ok && listed.count(e.name) > 0;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The assembly is one ordered table whose steps name their wiring files:
// every wiring file of host/ holds at least one step, and every hook the
// ledger says the wiring fills names one of those files in its note.
TEST(HookLedger, EveryHookTheWiringFillsNamesItsWiringFile) {
  std::set<std::string> files_of_steps;
  for (const auto& step : wiring::assembly_steps()) {
    EXPECT_FALSE(step.name.empty());
    files_of_steps.insert(step.file);
  }
  std::set<std::string> files_on_disk;
  for (const auto& e : fs::directory_iterator(fs::path(QUORVEL_SOURCE_DIR) / "src/quorvel/host")) {
    const std::string name = e.path().filename().string();
    if (name.rfind("wiring", 0) == 0 && e.path().extension() == ".cpp" && name != "wiring_test.cpp")
      files_on_disk.insert(name);
  }
  EXPECT_EQ(files_of_steps, files_on_disk);
  for (const auto& e : hookledger::entries()) {
    if (e.fill != hookledger::Fill::Wiring) continue;
    const auto colon = e.note.find(": ");
    const std::string file = colon == std::string::npos ? e.note : e.note.substr(0, colon);
    EXPECT_TRUE(files_of_steps.count(file)) << e.name << ": " << e.note;
  }
}

// The check sees a hook left at its default: with the defaults taken and
// nothing installed, every hook the wiring fills is reported.
TEST(HookLedger, AHookLeftAtItsDefaultIsReported) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        hookledger::take_defaults();
        auto faults = hookledger::faults();
        auto names = [&](const std::string& hook) {
          return std::any_of(faults.begin(), faults.end(),
                             [&](const std::string& f) { return f.rfind(hook + ": not installed", 0) == 0; });
        };
        bool thrown = false;
        try {
          hookledger::check();
        } catch (const std::logic_error&) {
          thrown = true;
        }
        std::exit(thrown && names("layouts::set_services.package_snapshots") &&
                          names("layouts::set_services.glance_text") &&
                          names("diagnostics::set_services.repair_audit") && !names("layouts::set_services.write_json")
                      ? 0
                      : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The script-input broker reaches the project's windows, and trial-run
// diagnostics its projection of input facts, only through the assembly.
TEST(ScriptInputs, TheAssemblySetsTheBrokersWindowsAndTheFactsProjection) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        wiring::app();
        std::exit(inputpending::frontend_installed() && probe::input_facts_projection_installed() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The pool's classification of an import that failed on an unreadable
// folder of the given module: "code module install_route", or "none".
std::string unreadable(const std::string& module) {
  Json err = Json::object();
  err["unreadable_folder"] = Json{{"folder", "lib"}, {"module", module}};
  auto e = pool::classify_known("PermissionError: [Errno 13] Permission denied", "", err, "/nonexistent/p", "", "");
  return e ? e->code() + " " + e->module + " " + e->install_route : std::string("none");
}

// The worker pool's failure conversion asks the static dependency analysis
// which missing modules an install can fix and which are standard modules.
TEST(DependencyFacts, ThePoolAsksTheImportResolution) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        wiring::app();
        const auto& s = pool::services();
        bool ok = s.mappable_to_distribution("PIL") && s.mappable_to_distribution("numpy") &&
                  !s.mappable_to_distribution("my_lab_tools") && !s.mappable_to_distribution("ROOT") &&
                  s.host_stdlib().count("os") && s.host_stdlib().count("_pyrepl") && !s.host_stdlib().count("numpy");
        // Through the classification itself: an import that failed because a
        // folder could not be read is a missing dependency only when a
        // trusted source names an installable distribution for it.
        ok = ok && unreadable("yaml") == "missing_dependency yaml " &&
             unreadable("my_lab_tools") == "import_folder_unreadable  " &&
             unreadable("ROOT") == "import_folder_unreadable  ";
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The raster-output hints follow the script's local modules through the
// import scan, and environment advice measures the imports the static plan
// says a script needs: both only through the assembly.
bool hints_and_advice_read_the_scan() {
  const fs::path root = quorvel::core::new_temp_dir("quorvel-wired-scan");
  auto write = [&](const std::string& rel, const std::string& text) { std::ofstream(root / rel) << text; };
  write("main.py", "import drawing\nimport my_lab_tools\nimport numpy\ndrawing.card()\n");
  write("drawing.py", "from PIL import Image\nimport pandas\ndef card():\n    Image.new('L', (9, 9)).save('card.png')\n");
  const double start = core::now_seconds() - 5;
  write("card.png", "x");
  wiring::app();
  // The script-only scan would see the local import and stay silent.
  auto hint = rasterhint::detect(root, "main.py", "project_root", start, std::nullopt);
  auto names = envadvice::services()->script_import_names(root, "main.py");
  fs::remove_all(root);
  const std::vector<std::string> want = {"PIL", "numpy", "pandas", "my_lab_tools"};
  return hint && (*hint)["library"] == "pillow" && (*hint)["path"] == "card.png" && names && *names == want;
}

TEST(DependencyFacts, TheHintsAndTheAdviceReadTheImportScan) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(hints_and_advice_read_the_scan() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

// Every result made under a project's data remap rules lands with the
// generation the assembly gives out: renders and write-backs through the
// pool's landing, exports through their commit guard, registrations through
// the trial run's landing. A change of the rules refuses all of them.
class RemapLandings : public quorvel::testing::TempFolders {};

TEST_F(RemapLandings, EveryCommitTakesTheProjectsGeneration) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const fs::path project = root_ / "figs";
  fs::create_directories(project / "moved");
  std::ofstream(project / "moved" / "x.csv") << "1\n";
  EXPECT_EXIT(
      {
        wiring::app();
        int failures = 0;
        auto refused = [&](const std::function<void()>& commit) {
          bool ran = false;
          try {
            commit();
            ran = true;
          } catch (const http::RemapChanged&) {
            return true;
          }
          return !ran;
        };
        const long long g = inputremap::generation(project);
        failures += pool::pool_hooks().remap_generation(project.string()) != g;
        failures += inputremap::snapshot(project).first != g;
        // The export's guard is taken when the job starts.
        auto guard = exportcallbacks::commit_guard(project, {});
        failures += !guard;
        bool landed = false;
        pool::remap_landing(project, {g}, [&] { landed = true; });
        failures += !landed;
        inputremap::add_rule(project, core::Json{{"kind", "file"}, {"from", "data/x.csv"},
                                           {"to", (project / "moved" / "x.csv").string()}});
        failures += inputremap::generation(project) != g + 1;
        failures += pool::pool_hooks().remap_generation(project.string()) != g + 1;
        failures += !refused([&] { pool::remap_landing(project, {g}, [] {}); });
        failures += !refused([&] { guard(); });
        failures += !refused([&] { probe::pool_port().remap_landing(project, g, [] {}); });
        landed = false;
        probe::pool_port().remap_landing(project, g + 1, [&] { landed = true; });
        failures += !landed;
        // The confirmed edits' busy check is installed.
        failures += !scriptedit::services_complete();
        std::exit(failures == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A worker's process is running (not gone, not a zombie).
bool running(long long pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

class ProjectReset : public quorvel::testing::TempFolders {
 protected:
  void SetUp() override {
    TempFolders::SetUp();
    dir_ = fs::weakly_canonical(root_ / "figs");
    fs::create_directories(dir_);
    std::ofstream(dir_ / "plot.py") << quorvel::testing::PLOT_SCRIPT;
    std::ofstream(dir_ / "quorvel_registry.json") << R"({"scripts": {"plot.py": {"entry": "main", "stems": ["fig"]}}})";
    http::ProjectTable::instance().clear();
    wiring::install_pool_wiring();
    setenv("QUORVEL_RUNTIME_DIR", (std::string(QUORVEL_BUILD_DIR) + "/runtime").c_str(), 1);
    pool::Services s;
    s.worker_script = [] { return fs::path(QUORVEL_BUILD_DIR) / "worker.py"; };
    pool::set_services(s);
  }
  void TearDown() override {
    pool::shutdown_all(std::nullopt, true);
    pool::set_services(pool::Services{});
    rendercore::RenderHost::shutdown_shared();
    unsetenv("QUORVEL_RUNTIME_DIR");
    http::ProjectTable::instance().clear();
    TempFolders::TearDown();
  }
  fs::path dir_;
};

TEST_F(ProjectReset, ResetBeforeExitLeavesNoWorkerAndNoRenderHost) {
  // A session whose project is no longer open (closed without waiting, as
  // the close route does): closing the open projects does not reach it.
  pool::AcquireArgs args;
  args.script_name = "plot.py";
  args.figures_dir = dir_.string();
  args.entry = "main";
  auto session = pool::get(args);
  session->ensure_built();
  auto pid = session->child_pid();
  ASSERT_TRUE(pid);
  ASSERT_TRUE(running(*pid));
  auto host = rendercore::RenderHost::shared();

  reset_projects(false);
  EXPECT_TRUE(running(*pid)) << "a reset that does not wait leaves the pool alone";
  EXPECT_EQ(rendercore::RenderHost::shared(), host);

  reset_projects(true);
  EXPECT_FALSE(running(*pid));
  EXPECT_EQ(pool::alive_count(), 0);
  EXPECT_NE(rendercore::RenderHost::shared(), host) << "the shared render host was closed";
}

}  // namespace
