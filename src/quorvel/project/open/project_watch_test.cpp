#include "quorvel/project/open/project_watch.h"

#include "core/atomicio.h"
#include "core/json.h"
#include "quorvel/project/registry/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvel::project_watch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Moves a file's modification time, so that a rewrite of the same size
// is seen whatever the file system's time resolution.
void bump(const fs::path& p, int seconds = 3) {
  fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(seconds));
}

const char* SCRIPT = "import matplotlib.pyplot as plt\n\n\ndef main():\n    plt.savefig('fig1.pdf')\n";

std::string registry_text(const std::vector<std::string>& scripts) {
  core::Json entries = core::Json::object();
  for (const auto& s : scripts)
    entries[s] = core::Json{{"entry", "main"}, {"cost", "medium"}, {"notes", ""},
                            {"stems", {fs::path(s).stem().string()}}};
  return core::dump_indent(core::Json{{"version", 1}, {"scripts", entries}}, 1);
}

// What reached the sink and the pool, with a condition variable to wait on.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<std::string>> refreshes;
  std::vector<double> refresh_times;
  std::vector<std::vector<std::string>> script_changes;
  std::vector<std::string> errors;
  std::vector<std::pair<std::string, size_t>> invalidated;  // script, number of targets
  std::vector<size_t> project_invalidations;             // number of targets
  std::function<void(const std::vector<std::string>&)> on_refresh;
  const double* clock = nullptr;

  WatchSink sink() {
    WatchSink s;
    s.refresh = [this](const std::vector<std::string>& paths) {
      if (on_refresh) on_refresh(paths);
      std::lock_guard<std::mutex> g(mu);
      refreshes.push_back(paths);
      refresh_times.push_back(clock ? *clock : 0);
      cv.notify_all();
    };
    s.script_changed = [this](const std::vector<std::string>& scripts) {
      std::lock_guard<std::mutex> g(mu);
      script_changes.push_back(scripts);
      cv.notify_all();
    };
    s.error = [this](const std::string& code, const core::Json&) {
      std::lock_guard<std::mutex> g(mu);
      errors.push_back(code);
      cv.notify_all();
    };
    return s;
  }
  bool wait_for(const std::function<bool()>& pred) {
    std::unique_lock<std::mutex> g(mu);
    return cv.wait_for(g, 30s, pred);
  }
};

class Watch : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    id_ = "watch-test-" + std::to_string(rd());
    root_ = fs::temp_directory_path() / id_;
    fs::create_directories(root_);
    root_ = fs::canonical(root_);
    write(root_ / "fig1.py", SCRIPT);
    write(root_ / "fig2.py", SCRIPT);
    write(root_ / "fig1.pdf", "%PDF-1.4\n");
    write(root_ / registry::REGISTRY_NAME, registry_text({"fig1.py", "fig2.py"}));
    reg_ = std::make_shared<registry::Registry>();
    reg_->load(root_);
    workers_ = {{"fig1.py", std::make_shared<int>(1)}, {"fig2.py", std::make_shared<int>(2)}};

    Services s;
    s.invalidation_targets = [this](const std::optional<std::string>& script, const fs::path&) {
      // One worker per script; all of them for the whole project.
      std::vector<WorkerTarget> out;
      for (const auto& name : {"fig1.py", "fig2.py"})
        if (!script || *script == name) out.push_back(WorkerTarget{name, workers_[name], 1});
      if (!script) out.push_back(WorkerTarget{"fig2.py", workers_["fig2.py"], 1});  // kept once
      return out;
    };
    s.invalidate = [this](const std::string& script, const fs::path&, const std::vector<WorkerTarget>& t) {
      std::lock_guard<std::mutex> g(rec_.mu);
      rec_.invalidated.emplace_back(script, t.size());
    };
    s.invalidate_project = [this](const fs::path&, const std::vector<WorkerTarget>& t) {
      std::lock_guard<std::mutex> g(rec_.mu);
      rec_.project_invalidations.push_back(t.size());
    };
    s.set_cold_acquire_observer = [this](ColdAcquireObserver o) { observer_installed_ = static_cast<bool>(o); };
    set_services(s);
    rec_.clock = &now_;
  }
  void TearDown() override {
    stop();
    set_services(default_services());
    project_refresh::forget_state(id_);
    std::error_code ec;
    fs::remove_all(root_, ec);
    fs::remove_all(fs::path(root_.string() + ".away"), ec);
  }

  ProjectRef ctx() { return ProjectRef{root_, id_, reg_}; }
  // A watcher driven poll by poll on a clock of the test's own.
  std::unique_ptr<ProjectWatcher> driven() {
    WatchOptions o;
    o.clock = [this] { return now_; };
    auto w = std::make_unique<ProjectWatcher>(ctx(), rec_.sink(), o);
    w->prime();
    return w;
  }
  void poll_at(ProjectWatcher& w, double t) {
    now_ = t;
    w.poll();
  }

  std::string id_;
  fs::path root_;
  std::shared_ptr<registry::Registry> reg_;
  std::map<std::string, std::shared_ptr<void>> workers_;
  Recorder rec_;
  double now_ = 0;
  bool observer_installed_ = false;
};

TEST_F(Watch, SnapshotKindsAndMissingFolder) {
  write(root_ / "sub" / "panel.png", "png");
  write(root_ / "_cache" / "skip.pdf", "%PDF");
  write(root_ / "fig1.png", "shadowed by fig1.pdf");
  auto snap = take_snapshot(root_, reg_);
  ASSERT_TRUE(snap);
  std::vector<std::string> scripts, regs, assets;
  for (const auto& [k, v] : snap->scripts) scripts.push_back(k);
  for (const auto& [k, v] : snap->registry) regs.push_back(k);
  for (const auto& [k, v] : snap->assets) assets.push_back(k);
  EXPECT_EQ(scripts, (std::vector<std::string>{"fig1.py", "fig2.py"}));
  EXPECT_EQ(regs, (std::vector<std::string>{"quorvel_registry.json"}));
  EXPECT_EQ(assets, (std::vector<std::string>{"fig1.pdf", "sub/panel.png"}));
  EXPECT_EQ(snap->scripts["fig1.py"].size, static_cast<long long>(std::string(SCRIPT).size()));
  EXPECT_FALSE(take_snapshot(root_ / "nope"));
}

// The light check an idle watcher runs instead of a snapshot: it must see
// every change that makes a new snapshot differ, and nothing when idle.
TEST_F(Watch, TheLightCheckSeesEveryChangeASnapshotWouldSee) {
  const fs::path away = fs::path(root_.string() + ".away");
  fs::create_directories(root_ / "empty");
  fs::create_directories(root_ / "scripts");
  fs::create_directories(away);
  fs::create_symlink(away / "later.pdf", root_ / "linked.pdf");  // no target yet
  struct Case {
    const char* what;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"script rewritten", [&] { write(root_ / "fig1.py", std::string(SCRIPT) + "# more\n"); }},
      {"asset touched", [&] { bump(root_ / "fig1.pdf"); }},
      {"asset in an empty folder", [&] { write(root_ / "empty" / "new.svg", "<svg/>"); }},
      {"script in a folder only scripts are looked for in", [&] { write(root_ / "scripts" / "s.py", SCRIPT); }},
      {"asset removed", [&] { fs::remove(root_ / "fig1.pdf"); }},
      {"link gains its target", [&] { write(away / "later.pdf", "%PDF-1.4\n"); }},
      {"legacy registry appears", [&] { write(root_ / registry::LEGACY_REGISTRY_NAME, "{}"); }},
      {"registry loaded again", [&] { reg_->load(root_); }},
  };
  auto light_sees = [](ProjectWatcher& w) {
    bool seen = false;
    for (size_t i = 0; i < w.light_slices(); ++i) seen = w.light_changed(i) || seen;
    return seen;
  };
  auto w = driven();
  EXPECT_FALSE(light_sees(*w));
  double t = 0;
  for (const auto& c : cases) {
    c.change();
    EXPECT_TRUE(light_sees(*w)) << c.what;
    poll_at(*w, t += 10);  // a round takes the new snapshot
    EXPECT_FALSE(light_sees(*w)) << "after " << c.what;
  }
}

// Opening walks the assets once for the inventory baseline and the first
// snapshot: over trees of every kind of entry the walk meets, what each
// takes from that walk is what its own walk gives.
TEST_F(Watch, TheOpeningWalkGivesWhatEachWalkOfItsOwnGives) {
  const fs::path away = fs::path(root_.string() + ".away");
  struct Case {
    const char* what;
    std::function<void()> make;
  };
  const std::vector<Case> cases = {
      {"scripts, registry and one PDF", [] {}},
      {"nested folders", [&] {
         write(root_ / "a" / "b" / "c" / "deep.svg", "<svg/>");
         write(root_ / "a" / "x.png", "png");
       }},
      {"a raster behind its PDF, another alone", [&] {
         write(root_ / "fig1.png", "shadowed");
         write(root_ / "sub" / "fig1.png", "not shadowed in another folder");
       }},
      {"pruned and hidden folders", [&] {
         write(root_ / "_cache" / "skip.pdf", "%PDF");
         write(root_ / ".hidden" / "skip.svg", "<svg/>");
         write(root_ / ".dot.png", "hidden file");
       }},
      {"links: to a file, to nothing, to a folder", [&] {
         write(away / "target.pdf", "%PDF-1.4\n");
         fs::create_directories(away / "dir");
         write(away / "dir" / "inside.png", "png");
         fs::create_symlink(away / "target.pdf", root_ / "linked.pdf");
         fs::create_symlink(away / "none.pdf", root_ / "dangling.pdf");
         fs::create_symlink(away / "dir", root_ / "linkdir");
       }},
      {"other kinds and names", [&] {
         write(root_ / "t.tif", "tiff");
         write(root_ / "j.jpeg", "jpeg");
         write(root_ / "notes.txt", "not an asset");
         write(root_ / "two.dots.pdf", "%PDF");
       }},
  };
  auto keys = [](const SignatureMap& m) {
    std::vector<std::string> out;
    for (const auto& [k, v] : m) out.push_back(k + " " + std::to_string(v.size) + " " + std::to_string(v.mtime_ns));
    return out;
  };
  auto rows = [](const project_refresh::AssetInventory& inv) {
    std::vector<std::string> out;
    for (const auto& [id, st] : inv)
      out.push_back(id + " " + st.kind + " " + std::to_string(st.size) + " " + std::to_string(st.mtime_ns));
    std::sort(out.begin(), out.end());
    return out;
  };
  for (const auto& c : cases) {
    c.make();
    // The resolved root, and one whose file paths are not root / relative path.
    for (const fs::path& root : {root_, root_ / "."}) {
      const auto scan = project_refresh::scan_assets(root, reg_);
      ASSERT_TRUE(scan) << c.what;
      ASSERT_EQ(scan->ids.size(), scan->files.size()) << c.what;
      ASSERT_EQ(scan->stats.size(), scan->files.size()) << c.what;
      EXPECT_EQ(rows(project_refresh::asset_inventory(*scan)), rows(project_refresh::asset_inventory(root))) << c.what;
      const auto own = take_snapshot(root, reg_);
      ASSERT_TRUE(own) << c.what;
      const Snapshot shared = take_snapshot(root, *scan);
      EXPECT_EQ(keys(shared.assets), keys(own->assets)) << c.what;
      EXPECT_EQ(keys(shared.scripts), keys(own->scripts)) << c.what;
      EXPECT_EQ(keys(shared.registry), keys(own->registry)) << c.what;
    }
  }
  // A folder that cannot be read: no scan, as the strict snapshot gives none.
  fs::create_directories(root_ / "locked");
  write(root_ / "locked" / "in.pdf", "%PDF");
  fs::permissions(root_ / "locked", fs::perms::none);
  const bool unreadable = ::access((root_ / "locked").c_str(), R_OK) != 0;  // root reads everything
  if (unreadable) {
    EXPECT_FALSE(project_refresh::scan_assets(root_, reg_));
    EXPECT_FALSE(take_snapshot(root_, reg_));
  }
  fs::permissions(root_ / "locked", fs::perms::owner_all);
}

// A watcher primed with the opening's walk starts from what that walk saw:
// a change made after the walk and before the watcher started is seen by
// its light check and by its first round, as a change after the start is.
TEST_F(Watch, APrimedWatcherSeesWhatChangedSinceTheOpeningWalk) {
  fs::create_directories(root_ / "empty");
  write(root_ / "sub" / "old.png", "png");
  struct Case {
    const char* what;
    std::function<void()> change;
    std::string asset;  // the asset a round then finds changed
  };
  const std::vector<Case> cases = {
      {"nothing", [] {}, ""},
      {"asset added at the root", [&] { write(root_ / "new.svg", "<svg/>"); }, "new.svg"},
      {"asset added in an empty folder", [&] { write(root_ / "empty" / "e.pdf", "%PDF"); }, "empty/e.pdf"},
      {"asset removed", [&] { fs::remove(root_ / "sub" / "old.png"); }, "sub/old.png"},
      {"asset rewritten", [&] { write(root_ / "fig1.pdf", "%PDF-1.5 longer\n"); }, "fig1.pdf"},
  };
  auto light_sees = [](ProjectWatcher& w) {
    bool seen = false;
    for (size_t i = 0; i < w.light_slices(); ++i) seen = w.light_changed(i) || seen;
    return seen;
  };
  for (const auto& c : cases) {
    auto scan = project_refresh::scan_assets(root_, reg_);
    ASSERT_TRUE(scan);
    // Folder times change only as fast as the file system's clock ticks.
    std::this_thread::sleep_for(20ms);
    c.change();
    WatchOptions o;
    o.clock = [this] { return now_; };
    o.primed = std::make_shared<const project_refresh::AssetScan>(std::move(*scan));
    ProjectWatcher w(ctx(), rec_.sink(), o);
    w.prime();
    EXPECT_FALSE(w.options().primed) << c.what;  // dropped once primed
    ASSERT_TRUE(w.snapshot()) << c.what;
    EXPECT_EQ(light_sees(w), !c.asset.empty()) << c.what;
    poll_at(w, now_ + 1);
    const std::set<std::string> changed = w.pending().assets;
    EXPECT_EQ(changed, c.asset.empty() ? std::set<std::string>{} : std::set<std::string>{c.asset}) << c.what;
    // After that round the watcher is idle.
    poll_at(w, now_ + 10);
    EXPECT_FALSE(light_sees(w)) << "after " << c.what;
  }
}

// A file added to a folder after a round's walk listed that folder, but
// before the round finished, is not in the new snapshot: the light check
// must still see it (the folder's times are read before the walk), or the
// watcher would never report the file.
TEST_F(Watch, AFileAddedWhileARoundWalksIsSeenByTheNextCheck) {
  write(root_ / "sub" / "a.png", "png");
  bool armed = false;
  WatchOptions o;
  o.clock = [this] { return now_; };
  o.after_snapshot = [&] {
    if (!armed) return;
    armed = false;
    // Folder times change only as fast as the file system's clock ticks.
    std::this_thread::sleep_for(20ms);
    write(root_ / "sub" / "late.png", "png");
  };
  ProjectWatcher w(ctx(), rec_.sink(), o);
  w.prime();
  std::this_thread::sleep_for(20ms);
  write(root_ / "sub" / "b.png", "png");
  armed = true;
  poll_at(w, 1);
  EXPECT_EQ(w.pending().assets, (std::set<std::string>{"sub/b.png"}));
  bool seen = false;
  for (size_t i = 0; i < w.light_slices(); ++i) seen = w.light_changed(i) || seen;
  EXPECT_TRUE(seen);
  poll_at(w, 1.1);
  EXPECT_EQ(w.pending().assets, (std::set<std::string>{"sub/b.png", "sub/late.png"}));
}

TEST_F(Watch, DebounceAndBatches) {
  // Two saves between two polls: one batch, one refresh, at the next poll.
  auto w = driven();
  write(root_ / "fig1.py", std::string(SCRIPT) + "# one\n");
  write(root_ / "fig1.py", std::string(SCRIPT) + "# two two\n");
  poll_at(*w, 2);
  EXPECT_TRUE(rec_.refreshes.empty());
  EXPECT_EQ(w->pending().scripts, std::set<std::string>{"fig1.py"});
  poll_at(*w, 2.3);  // not quiet yet
  EXPECT_TRUE(rec_.refreshes.empty());
  poll_at(*w, 4);
  ASSERT_EQ(rec_.refreshes.size(), 1u);
  EXPECT_EQ(rec_.refreshes[0], std::vector<std::string>{"fig1.py"});
  EXPECT_EQ(rec_.invalidated, (std::vector<std::pair<std::string, size_t>>{{"fig1.py", 1}}));
  EXPECT_EQ(rec_.script_changes, std::vector<std::vector<std::string>>{{"fig1.py"}});
  EXPECT_TRUE(w->pending().empty());
  poll_at(*w, 6);
  EXPECT_EQ(rec_.refreshes.size(), 1u);

  // Saved at every poll for 10 s: a batch goes out at least every 6 s.
  double first = 0;
  for (int i = 0; i < 6; ++i) {
    bump(root_ / "fig2.py", i + 1);
    double t = 8 + 2 * i;
    if (i == 0) first = t;
    poll_at(*w, t);
  }
  ASSERT_EQ(rec_.refreshes.size(), 2u);
  EXPECT_LE(rec_.refresh_times[1] - first, 6.0);
  EXPECT_GE(rec_.refresh_times[1] - first, DEFAULT_MAX_BATCH);
}

TEST_F(Watch, WhatEachChangeCauses) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    std::vector<std::string> refreshed;
    std::vector<std::pair<std::string, size_t>> invalidated;
    std::vector<size_t> project_invalidations;
    std::vector<std::vector<std::string>> script_changes;
  };
  const std::vector<Case> cases = {
      {"new unregistered script",
       [](const fs::path& r) { write(r / "fig3.py", SCRIPT); },
       {"fig3.py"},
       {},
       {},
       {}},
      {"registered script deleted",
       [](const fs::path& r) { fs::remove(r / "fig2.py"); },
       {"fig2.py"},
       {{"fig2.py", 1}},
       {},
       {}},
      {"unregistered style module",
       [](const fs::path& r) { write(r / "lib" / "paper_style_colors.py", "COLORS = []\n"); },
       {"lib/paper_style_colors.py"},
       {},
       {2},
       {}},
      {"new asset", [](const fs::path& r) { write(r / "new.svg", "<svg/>"); }, {"new.svg"}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rec_.refreshes.clear();
    rec_.invalidated.clear();
    rec_.project_invalidations.clear();
    rec_.script_changes.clear();
    auto w = driven();
    c.change(root_);
    poll_at(*w, now_ + 2);
    poll_at(*w, now_ + 2);
    EXPECT_EQ(rec_.refreshes, std::vector<std::vector<std::string>>{c.refreshed});
    EXPECT_EQ(rec_.invalidated, c.invalidated);
    EXPECT_EQ(rec_.project_invalidations, c.project_invalidations);
    EXPECT_EQ(rec_.script_changes, c.script_changes);
  }
}

TEST_F(Watch, RegisteredStyleModuleInvalidatesTheProjectOnly) {
  write(root_ / "paper_style.py", "X = 1\n");
  write(root_ / registry::REGISTRY_NAME, registry_text({"fig1.py", "paper_style.py"}));
  reg_->load(root_);
  auto w = driven();
  write(root_ / "paper_style.py", "X = 22\n");
  poll_at(*w, 2);
  poll_at(*w, 4);
  EXPECT_EQ(rec_.project_invalidations, std::vector<size_t>{2});
  EXPECT_TRUE(rec_.invalidated.empty());
  EXPECT_EQ(rec_.script_changes, std::vector<std::vector<std::string>>{{"paper_style.py"}});
}

TEST_F(Watch, EnginesOwnRegistryWritesCauseNoSecondRefresh) {
  // The sink runs the real refresh: its static merge registers a new
  // script and writes the registry, which the next poll sees.
  std::vector<std::string> events;
  rec_.on_refresh = [&](const std::vector<std::string>& paths) {
    project_refresh::RefreshOptions o;
    o.reason = "watcher";
    o.changed_paths = paths;
    o.sink = [&](const std::string& name, const core::Json&) { events.push_back(name); };
    project_refresh::refresh_project_index(ctx(), o);
  };
  project_refresh::seed_state(ctx());
  auto w = driven();
  const fs::path reg_file = root_ / registry::REGISTRY_NAME;
  const auto before = atomicio::content_revision(reg_file);
  write(root_ / "fig3.py", "import matplotlib.pyplot as plt\n\n\ndef main():\n    plt.savefig('fig3.pdf')\n");
  poll_at(*w, 2);
  poll_at(*w, 4);
  ASSERT_EQ(rec_.refreshes.size(), 1u);
  ASSERT_NE(atomicio::content_revision(reg_file), before) << "the merge was expected to write the registry";
  const auto scripts = reg_->all_scripts();
  ASSERT_NE(std::find(scripts.begin(), scripts.end(), "fig3.py"), scripts.end());
  EXPECT_TRUE(project_refresh::is_self_written(ctx()));
  poll_at(*w, 6);  // sees the refresh's own write
  poll_at(*w, 8);
  EXPECT_EQ(rec_.refreshes.size(), 1u);

  // Bytes a trial-run registration published count as the engine's own
  // too, until the refresh that follows has loaded them.
  write(reg_file, registry_text({"fig1.py", "fig2.py", "fig3.py"}));
  {
    auto held = project_refresh::state_of(id_);
    auto& state = *held;
    std::lock_guard<std::recursive_mutex> g(state.lock);
    state.publication_revision = atomicio::content_revision(reg_file);
  }
  EXPECT_TRUE(project_refresh::is_self_written(ctx()));
  poll_at(*w, 10);
  poll_at(*w, 12);
  EXPECT_EQ(rec_.refreshes.size(), 1u);

  // The user's edit of the registry is refreshed.
  write(reg_file, registry_text({"fig1.py"}));
  bump(reg_file);
  EXPECT_FALSE(project_refresh::is_self_written(ctx()));
  events.clear();
  poll_at(*w, 14);
  poll_at(*w, 16);
  ASSERT_EQ(rec_.refreshes.size(), 2u);
  EXPECT_EQ(rec_.refreshes[1], std::vector<std::string>{"quorvel_registry.json"});
  EXPECT_EQ(events, std::vector<std::string>{"registry.changed"});
}

TEST(SelfWritten, NeedsAKnownRevisionOfTheFileOnDisk) {
  const fs::path root = fs::temp_directory_path() / ("self-written-" + std::to_string(std::random_device{}()));
  fs::create_directories(root);
  ProjectRef ctx{root, "self-written-" + root.filename().string(), std::make_shared<registry::Registry>()};
  const fs::path file = root / registry::REGISTRY_NAME;
  EXPECT_FALSE(project_refresh::is_self_written(ctx));  // nothing known, no file
  write(file, "{}\n");
  EXPECT_FALSE(project_refresh::is_self_written(ctx));  // a file, but nothing known
  project_refresh::seed_state(ctx);
  EXPECT_TRUE(project_refresh::is_self_written(ctx));
  EXPECT_FALSE(project_refresh::is_self_written(ctx, root / "other.json"));  // another file, missing
  fs::remove(file);
  EXPECT_FALSE(project_refresh::is_self_written(ctx));  // the known file is gone
  project_refresh::forget_state(ctx.id);
  fs::remove_all(root);
}

TEST_F(Watch, FailedRefreshReportsAndRecovers) {
  auto held = project_refresh::state_of(id_);
  auto& state = *held;
  bool fail = true;
  rec_.on_refresh = [&](const std::vector<std::string>&) {
    if (fail) throw project_refresh::RefreshError("registry_reload_failed", "注册表读不回来: x");
  };
  auto w = driven();
  write(root_ / registry::REGISTRY_NAME, "{broken");
  poll_at(*w, 2);
  poll_at(*w, 4);
  EXPECT_EQ(rec_.errors, std::vector<std::string>{"registry_reload_failed"});
  EXPECT_TRUE(w->errored());
  EXPECT_TRUE(rec_.refreshes.empty());

  // Even a registry change that looks like the engine's own write
  // refreshes while the last refresh failed.
  fail = false;
  write(root_ / registry::REGISTRY_NAME, registry_text({"fig1.py"}));
  {
    std::lock_guard<std::recursive_mutex> g(state.lock);
    state.registry_revision = atomicio::content_revision(root_ / registry::REGISTRY_NAME);
  }
  poll_at(*w, 6);
  poll_at(*w, 8);
  ASSERT_EQ(rec_.refreshes.size(), 1u);
  EXPECT_EQ(rec_.refreshes[0], std::vector<std::string>{"quorvel_registry.json"});
  EXPECT_FALSE(w->errored());
}

TEST_F(Watch, FolderAwayAndBack) {
  auto w = driven();
  const fs::path away = root_.string() + ".away";
  fs::rename(root_, away);
  poll_at(*w, 2);
  EXPECT_TRUE(w->missing());
  poll_at(*w, 4);
  poll_at(*w, 6);
  EXPECT_TRUE(rec_.refreshes.empty());
  EXPECT_TRUE(w->pending().empty());
  write(away / "late.pdf", "%PDF-1.4\n");
  fs::rename(away, root_);
  poll_at(*w, 8);
  EXPECT_FALSE(w->missing());
  poll_at(*w, 10);
  EXPECT_EQ(rec_.refreshes, std::vector<std::vector<std::string>>{{"late.pdf"}});
  EXPECT_TRUE(rec_.invalidated.empty());
}

TEST_F(Watch, AbsorbedWritesAreNotDispatchedAgain) {
  auto w = driven();
  write(root_ / "fig1.py", std::string(SCRIPT) + "# AI edit\n");
  EXPECT_EQ(w->absorb({"fig1.py"}), std::vector<std::string>{"fig1.py"});
  poll_at(*w, 2);
  poll_at(*w, 4);
  EXPECT_TRUE(rec_.refreshes.empty());

  // Seen and dispatched by the watcher first: nothing fresh is left.
  write(root_ / "fig2.py", std::string(SCRIPT) + "# user edit\n");
  poll_at(*w, 6);
  poll_at(*w, 8);
  ASSERT_EQ(rec_.refreshes.size(), 1u);
  EXPECT_TRUE(w->absorb({"fig2.py"}).empty());

  // Seen but still pending: fresh, and taken out of the batch.
  write(root_ / "fig2.py", std::string(SCRIPT) + "# again, longer\n");
  poll_at(*w, 10);
  EXPECT_EQ(w->absorb({"fig2.py"}), std::vector<std::string>{"fig2.py"});
  EXPECT_TRUE(w->pending().empty());
  poll_at(*w, 12);
  EXPECT_EQ(rec_.refreshes.size(), 1u);

  EXPECT_FALSE(absorb(root_, {"fig1.py"}));  // no watcher started for the folder
}

TEST_F(Watch, ColdAcquireSettlesOnlyTheRelevantScripts) {
  auto w = driven();
  write(root_ / "fig1.py", std::string(SCRIPT) + "# edited\n");
  write(root_ / "fresh.pdf", "%PDF-1.4\n");
  w->before_acquire("fig1.py");
  EXPECT_EQ(rec_.invalidated, (std::vector<std::pair<std::string, size_t>>{{"fig1.py", 1}}));
  EXPECT_EQ(rec_.refreshes, std::vector<std::vector<std::string>>{{"fig1.py"}});
  // The asset keeps its own debounce.
  poll_at(*w, 2);
  EXPECT_EQ(w->pending().assets, std::set<std::string>{"fresh.pdf"});
  EXPECT_TRUE(w->pending().scripts.empty());
  poll_at(*w, 4);
  ASSERT_EQ(rec_.refreshes.size(), 2u);
  EXPECT_EQ(rec_.refreshes[1], std::vector<std::string>{"fresh.pdf"});
  // Nothing pending: nothing to settle.
  w->before_acquire("fig1.py");
  EXPECT_EQ(rec_.refreshes.size(), 2u);
}

// An edit that keeps the size and the modification time (`touch -r`,
// `cp -p`, an unpacker) is seen by the light check, a round and a cold
// acquisition alike, for a shared style module and a figure script.
TEST_F(Watch, AnEditThatKeepsSizeAndModificationTimeIsSeen) {
  write(root_ / "paper_style.py", "LABEL = 0\n");
  write(root_ / "fig1.py", "LABEL = 0\n");
  int edit = 0;
  for (const char* key : {"paper_style.py", "fig1.py"}) {
    for (const bool cold : {false, true}) {
      SCOPED_TRACE(std::string(key) + (cold ? ", before a cold acquisition" : ", in a round"));
      rec_.refreshes.clear();
      rec_.invalidated.clear();
      rec_.project_invalidations.clear();
      auto w = driven();
      const fs::path file = root_ / key;
      struct stat before {};
      ASSERT_EQ(::stat(file.c_str(), &before), 0);
      write(file, "LABEL = " + std::to_string(++edit) + "\n");
      const struct timespec times[2] = {before.st_atim, before.st_mtim};
      ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
      struct stat after {};
      ASSERT_EQ(::stat(file.c_str(), &after), 0);
      ASSERT_EQ(after.st_size, before.st_size);
      ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
      bool seen = false;
      for (size_t i = 0; i < w->light_slices(); ++i) seen = w->light_changed(i) || seen;
      EXPECT_TRUE(seen);
      if (cold) {
        w->before_acquire("fig1.py");
      } else {
        poll_at(*w, now_ + 2);
        poll_at(*w, now_ + 2);
      }
      EXPECT_EQ(rec_.refreshes, std::vector<std::vector<std::string>>{{key}});
      if (is_style_module(key)) {
        EXPECT_EQ(rec_.project_invalidations, std::vector<size_t>{2});
      } else {
        EXPECT_EQ(rec_.invalidated, (std::vector<std::pair<std::string, size_t>>{{key, 1}}));
      }
    }
  }
}

TEST_F(Watch, StoppedWatcherDispatchesNothing) {
  auto w = driven();
  write(root_ / "fig3.py", SCRIPT);
  poll_at(*w, 2);
  w->stop();
  EXPECT_TRUE(w->pending().empty());
  poll_at(*w, 4);
  EXPECT_TRUE(rec_.refreshes.empty());
}

TEST(WatchParts, DeltaMergeAndThreadName) {
  auto worker = std::make_shared<int>(1);
  Delta a, b;
  a.scripts = {"a.py"};
  a.targets["a.py"] = {WorkerTarget{"k", worker, 1}};
  b.scripts = {"a.py"};
  b.assets = {"x.pdf"};
  b.registry = {"zr_registry.json"};
  b.targets["a.py"] = {WorkerTarget{"other key", worker, 1}, WorkerTarget{"k", worker, 2}};
  a.merge(b);
  EXPECT_EQ(a.targets["a.py"].size(), 2u);  // same worker and generation counts as present
  EXPECT_EQ(a.paths(), (std::vector<std::string>{"a.py", "x.pdf", "zr_registry.json"}));
  EXPECT_TRUE(a);
  EXPECT_FALSE(Delta{});

  EXPECT_EQ(thread_name("/home/u/papers/short"), "quorvel-project-watch-/home/u/papers/short");
  EXPECT_EQ(thread_name("/data/projects/abcdefghijklmnopqrstuvwxyz"),
            "quorvel-project-watch-cdefghijklmnopqrstuvwxyz");
  EXPECT_EQ(thread_name("/data/论文图表/第三章图/第三章的图表和数据都在这里了真好"),
            "quorvel-project-watch-图表/第三章图/第三章的图表和数据都在这里了真好");

  EXPECT_TRUE(is_style_module("paper_style.py"));
  EXPECT_TRUE(is_style_module("lib/paper_style_v2.py"));
  EXPECT_FALSE(is_style_module("my_paper_style.py"));
}

TEST_F(Watch, ThreadedWatcherReplacesAndStops) {
  WatchOptions o;
  o.interval = 0.02;
  o.debounce = 0;
  WatcherPtr first = start(ctx(), rec_.sink(), o);
  EXPECT_TRUE(observer_installed_);
  WatcherPtr second = start(ctx(), rec_.sink(), o);
  EXPECT_TRUE(first->wait_finished(30s));
  EXPECT_FALSE(second->stopped());
  EXPECT_EQ(watched_dirs(), std::vector<std::string>{project_key(root_)});
  EXPECT_EQ(watcher_of(root_), second);

  write(root_ / "fig1.py", std::string(SCRIPT) + "# saved in the editor\n");
  ASSERT_TRUE(rec_.wait_for([&] { return !rec_.script_changes.empty(); }));
  {
    std::lock_guard<std::mutex> g(rec_.mu);
    EXPECT_EQ(rec_.script_changes[0], std::vector<std::string>{"fig1.py"});
    EXPECT_EQ(rec_.refreshes[0], std::vector<std::string>{"fig1.py"});
  }

  // The system thread name is the first 15 bytes of the full name.
  int named = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    if (comm == thread_name(project_key(root_)).substr(0, 15)) ++named;
  }
  EXPECT_GE(named, 1);

  // The module-level absorb reaches the watcher of the folder.
  auto absorbed = absorb(root_, {"fig1.py"});
  ASSERT_TRUE(absorbed);
  EXPECT_TRUE(absorbed->empty());

  stop(root_);
  EXPECT_TRUE(second->wait_finished(30s));
  EXPECT_TRUE(watched_dirs().empty());
  EXPECT_FALSE(observer_installed_);
  EXPECT_FALSE(watcher_of(root_));
}

}  // namespace
}  // namespace quorvel::project_watch
