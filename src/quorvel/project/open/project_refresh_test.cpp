/*
 * Runs the project refresh against a small real project in the temporary folder and compares its
 * result, events and worker hook calls with what was changed on disk. The fixture writes the
 * files, drafts and opens a registry, and drops any remembered state, so a test's first refresh is
 * a baseline unless the test seeds the state itself. Later refreshes are then judged by their
 * difference from that baseline. Worker hooks and refresh state live outside the fixture object,
 * so tests that install hooks also clear them, and both setup and teardown forget the state.
 */
#include "quorvel/project/open/project_refresh.h"

#include "core/atomicio.h"
#include "quorvel/project/registry/discover.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <thread>

using namespace quorvel;
using namespace quorvel::project_refresh;
namespace fs = std::filesystem;

namespace {

// The project holds one script with its PDF and raster twin, one SVG, and three PDFs placed where
// the walk must not look: under scripts, in a dot folder and behind a dot name.
class Refresh : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time in separate folders.
    root_ = fs::temp_directory_path() / ("qrefresh-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "scripts");
    fs::create_directories(root_ / ".hidden");
    write("fig1.py", "import matplotlib.pyplot as plt\n\ndef main():\n    fig, ax = plt.subplots()\n    fig.savefig('fig1.pdf')\n");
    write("fig1.pdf", "%PDF-1.4");
    write("fig1.png", "png");  // hidden by the PDF of the same figure
    write("other.svg", "<svg/>");
    write("scripts/inner.pdf", "%PDF");
    write(".hidden/x.pdf", "%PDF");
    write(".dot.pdf", "%PDF");
    // The draft is built from the files on disk, so it has to follow the writes above for fig1.py
    // to be registered, and the config must exist before open_registry reads it below.
    discover::write_config(root_, discover::build_draft(root_).registry, true);
    ref_ = {root_, "p" + std::to_string(getpid()), registry::open_registry(root_)};
    // The id depends on the process alone, so tests run in one process share it. State left under
    // it would turn the first refresh from a baseline into a comparison.
    forget_state(ref_.id);
  }
  void TearDown() override {
    forget_state(ref_.id);
    fs::remove_all(root_);
  }
  void write(const std::string& rel, const std::string& text) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << text;
  }
  // Each call builds fresh options. Events are appended, so a vector passed to two runs holds the
  // events of both; without a vector no sink is set.
  Json run(bool merge = false, std::vector<std::pair<std::string, Json>>* events = nullptr, Json reason = "manual") {
    RefreshOptions o;
    o.reason = reason;
    o.allow_static_merge = merge;
    if (events) o.sink = [events](const std::string& n, const Json& d) { events->emplace_back(n, d); };
    return refresh_project_index(ref_, o);
  }
  fs::path root_;
  ProjectRef ref_;
};

}  // namespace

TEST(RefreshRules, ReasonsKindsAndPrunedFolders) {
  // The reason is trimmed and lower-cased before it is looked up; unknown text, empty text and a
  // value that is not a string all fall back to "manual".
  EXPECT_EQ(normalize_reason(" WATCHER "), "watcher");
  EXPECT_EQ(normalize_reason("nonsense"), "manual");
  EXPECT_EQ(normalize_reason(""), "manual");
  EXPECT_EQ(normalize_reason(3), "manual");
  EXPECT_EQ(asset_kind("a.PDF"), "pdf");
  EXPECT_EQ(asset_kind("a.tiff"), "raster");
  EXPECT_EQ(asset_kind("a.png", true), "");
  EXPECT_EQ(asset_kind(".a.pdf"), "");
  EXPECT_EQ(asset_kind("a.py"), "");
  EXPECT_TRUE(is_inventoried("sub/a.pdf"));
  EXPECT_FALSE(is_inventoried("quorvelfile/a.pdf"));
  EXPECT_FALSE(is_inventoried(".git\\a.pdf"));
  EXPECT_FALSE(is_inventoried("./"));
}

TEST_F(Refresh, AssetWalkHidesTheRasterTwinAndPrunedFiles) {
  std::vector<std::string> ids;
  WalkOptions walk;
  walk.reg = ref_.registry;
  for (const auto& [file, kind] : iter_assets(root_, walk))
    ids.push_back(file.lexically_relative(root_).string() + ":" + kind);
  // fig1.png is missing because fig1.pdf shows the same figure; the three PDFs in pruned places
  // are missing whatever their kind.
  EXPECT_EQ(ids, (std::vector<std::string>{"fig1.pdf:pdf", "other.svg:svg"}));
  walk.include_shadowed = true;
  auto all = iter_assets(root_, walk);
  // Only fig1.png joins the two assets above. Asking for shadowed files does not bring back the
  // pruned ones.
  EXPECT_EQ(all.size(), 3u);
}

TEST_F(Refresh, FirstRefreshIsABaselineThenChangesAreReported) {
  std::vector<std::pair<std::string, Json>> events;
  // With no earlier state there is nothing to compare with, so the existing assets are recorded
  // but neither listed as added nor published.
  Json r = run(false, &events);
  EXPECT_TRUE(r["assets"]["baseline"].get<bool>());
  EXPECT_TRUE(r["assets"]["added"].empty());
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(r["published"].empty());
  write("new.pdf", "%PDF");
  r = run(false, &events, " Watcher ");
  EXPECT_EQ(r["reason"], "watcher");
  EXPECT_EQ(r["assets"]["added"], Json::array({"new.pdf"}));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "assets.changed");
  EXPECT_EQ(events[0].second["pj"], ref_.id);
  EXPECT_EQ(r["published"], Json::array({"assets.changed"}));
}

// Closing the project forgets its state while a refresh still works on it:
// the refresh finishes on the state it holds, and the project opened again
// starts from a fresh baseline.
TEST_F(Refresh, AProjectClosedDuringARefreshLeavesTheRefreshItsState) {
  run();
  write("new.pdf", "%PDF");
  Json cfg = core::parse_json(atomicio::read_file(root_ / "quorvel_registry.json"));
  // The cost change makes the refresh call the invalidate hook, which gives the test a point in
  // the middle of a refresh at which to forget the state.
  cfg["scripts"][cfg["scripts"].begin().key()]["cost"] = "heavy";
  discover::write_config(root_, cfg);
  int closed = 0;
  WorkerHooks h;
  h.invalidate = [&](const std::string&, const std::string&, const std::vector<WorkerTarget>&) {
    forget_state(ref_.id);
    ++closed;
  };
  set_worker_hooks(h);
  Json r = run();
  // The installed hooks capture locals of this test by reference, so they are removed before those
  // locals go out of scope.
  set_worker_hooks({});
  ASSERT_EQ(closed, 1);
  // The file is still reported against the old baseline although the hook dropped the state
  // midway; the run after it finds no state and is a baseline again.
  EXPECT_EQ(r["assets"]["added"], Json::array({"new.pdf"}));
  EXPECT_TRUE(run()["assets"]["baseline"].get<bool>());
}

TEST_F(Refresh, SeededStateReportsFilesAddedSinceOpening) {
  // Seeding records the files present now, so the first refresh already has something to compare
  // with and reports later.svg instead of taking it into a baseline.
  seed_state(ref_);
  write("later.svg", "<svg/>");
  Json r = run();
  EXPECT_FALSE(r["assets"]["baseline"].get<bool>());
  EXPECT_EQ(r["assets"]["added"], Json::array({"later.svg"}));
}

TEST_F(Refresh, ACostChangeIsAChangedScriptAndInvalidatesItsWorkers) {
  run();
  std::vector<std::string> invalidated;
  WorkerHooks h;
  h.invalidate = [&](const std::string&, const std::string& s, const std::vector<WorkerTarget>&) {
    invalidated.push_back(s);
  };
  set_worker_hooks(h);
  Json cfg = core::parse_json(atomicio::read_file(root_ / "quorvel_registry.json"));
  auto key = cfg["scripts"].begin().key();
  cfg["scripts"][key]["cost"] = "heavy";
  discover::write_config(root_, cfg);
  std::vector<std::pair<std::string, Json>> events;
  Json r = run(false, &events);
  set_worker_hooks({});
  EXPECT_EQ(r["registry"]["changed_scripts"], Json::array({key}));
  EXPECT_EQ(r["registry"]["script_changes"][key], Json::array({"cost"}));
  EXPECT_EQ(invalidated, std::vector<std::string>{key});
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].first, "registry.changed");
  EXPECT_EQ(events[0].second["script"], key);
}

TEST_F(Refresh, AnInvalidRegistryFailsAndChangesNothing) {
  run();
  size_t before = ref_.registry->all_scripts().size();
  // The text is cut off JSON, so the reload must fail before the refresh touches the open registry
  // or the asset baseline.
  std::ofstream(root_ / "quorvel_registry.json") << "{broken";
  write("new.pdf", "%PDF");
  try {
    run();
    // Reached only when run() does not throw. FAIL returns from the test, so the checks after the
    // catch block rely on the refresh having failed.
    FAIL();
  } catch (const RefreshError& e) {
    EXPECT_EQ(e.code(), "registry_reload_failed");
    EXPECT_EQ(e.status(), 400);
  }
  EXPECT_EQ(ref_.registry->all_scripts().size(), before);
  // The asset baseline did not advance: a later valid refresh reports the file.
  discover::write_config(root_, discover::build_draft(root_).registry, true);
  EXPECT_EQ(run()["assets"]["added"], Json::array({"new.pdf"}));
}

TEST_F(Refresh, StaticMergeWritesOnlyWhenBytesChange) {
  run(true);
  // Taken after the first merge, which may itself write the file; only the second merge has to
  // leave it alone.
  auto t0 = fs::last_write_time(root_ / "quorvel_registry.json");
  // The pause makes a needless rewrite visible: without it a second write could fall on the same
  // time stamp and the comparison would still pass.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  Json r = run(true);
  EXPECT_EQ(fs::last_write_time(root_ / "quorvel_registry.json"), t0);
  EXPECT_TRUE(r["registry"]["conflicts"].is_object());
  write("fig2.py", "import matplotlib.pyplot as plt\n\ndef main():\n    fig, ax = plt.subplots()\n    fig.savefig('fig2.pdf')\n");
  r = run(true);
  EXPECT_EQ(r["registry"]["added_scripts"], Json::array({"fig2.py"}));
}

namespace {

// A trial run registers a probed script: the refresh that follows spares
// the worker whose execution produced the registration, and only it.
TEST_F(Refresh, ATrialRunRegistrationSparesItsWorkerOnce) {
  run();
  // The first row meets every condition for sparing the worker; each later row breaks exactly one
  // of them, so a failing row names the condition that is not honoured.
  struct Case {
    const char* name;
    bool start_target = true;       // the worker is a current target when the registration starts
    const char* build_id = "E1";    // the worker's last build execution
    const char* later_id = nullptr; // an execution recorded after the registration
    const char* entry = nullptr;    // the worker's entry (nothing: the registered one)
    bool edited_after = false;      // the registry changed again before the refresh
    bool spared;
  } cases[] = {
      {"all hold", true, "E1", nullptr, nullptr, false, true},
      {"not a target at the start", false, "E1", nullptr, nullptr, false, false},
      {"built by another execution", true, "E0", nullptr, nullptr, false, false},
      {"ran again since", true, "E1", "E2", nullptr, false, false},
      {"another entry", true, "E1", nullptr, "other_entry", false, false},
      {"edited after the registration", true, "E1", nullptr, nullptr, true, false},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string n = std::to_string(++round);
    // Each round starts from a new baseline, so that a publication or a change of the round before
    // cannot influence this one.
    forget_state(ref_.id);
    run();
    Json cfg = core::parse_json(atomicio::read_file(root_ / "quorvel_registry.json"));
    const std::string script = cfg["scripts"].begin().key();
    const std::string entry = cfg["scripts"][script].value("entry", "main");
    auto worker = std::make_shared<int>(1);
    WorkerTarget target{"key-1", worker, 3};
    WorkerFacts facts{script, c.entry ? c.entry : entry, true, std::string(c.build_id), std::string(c.build_id)};
    // One entry per invalidate call for the script, holding the targets that call was told to
    // keep.
    std::vector<std::vector<WorkerTarget>> preserved;
    // Decides whether the worker is reported as a target. It is read through the hook, so setting
    // it to true after the registration leaves only the start of the registration without the
    // target.
    bool listed = c.start_target;
    WorkerHooks h;
    h.invalidate = [&](const std::string&, const std::string& s, const std::vector<WorkerTarget>& keep) {
      if (s == script) preserved.push_back(keep);
    };
    h.invalidation_targets = [&](const std::string&) {
      return listed ? std::vector<WorkerTarget>{target} : std::vector<WorkerTarget>{};
    };
    h.worker_facts = [&](const std::shared_ptr<void>&) { return facts; };
    h.max_alive = [] { return 4; };
    set_worker_hooks(h);

    publishing_execution(ref_, worker, "E1", [&](const Published& published) {
      // The round number makes the stems differ from those the previous round left on disk: round
      // 2 replaces fig1_extra1 with fig1_extra2. Equal stems would make the registration no change
      // at all.
      cfg["scripts"][script]["stems"] = Json::array({"fig1", "fig1_extra" + n});
      discover::write_config(root_, cfg);
      published(*atomicio::content_revision(root_ / "quorvel_registry.json"), cfg);
    });
    listed = true;
    // The engine's own write is no outside change for the watcher.
    EXPECT_TRUE(is_self_written(ref_));
    // The facts hook returns this object by reference capture, so the refresh below sees the later
    // execution.
    if (c.later_id) facts.execution_id = std::string(c.later_id);
    if (c.edited_after) {
      // This write comes after the published revision, so the registry on disk is no longer the
      // one the execution produced.
      cfg["scripts"][script]["notes"] = "edited " + n;
      discover::write_config(root_, cfg);
    }
    run(false, nullptr, "probe");
    ASSERT_EQ(preserved.size(), 1u);
    ASSERT_EQ(preserved[0].size(), c.spared ? 1u : 0u);
    if (c.spared) {
      EXPECT_TRUE(same_target(preserved[0][0], target));
    }
    // The publication is used up: the next change restarts the worker.
    cfg["scripts"][script]["notes"] = "again " + n;
    // Same worker, same facts, but a second change: the keep list must now be empty in the spared
    // case too.
    discover::write_config(root_, cfg);
    run(false, nullptr, "probe");
    ASSERT_EQ(preserved.size(), 2u);
    EXPECT_TRUE(preserved[1].empty());
    // The hooks refer to variables of this round and must not outlive it.
    set_worker_hooks({});
  }
}

}  // namespace
