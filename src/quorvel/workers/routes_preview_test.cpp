// The prewarm and invalidate routes and the history thumbnail with a real
// worker: the prewarm's judgement through the door's decision hooks, a
// native runtime figure left alone, the rebuild of exactly the default run
// configuration's session, and the thumbnail of the selected version.
#include "core/json.h"
#include "core/process.h"
#include "quorvel/capture/figcapture.h"
#include "quorvel/workers/render/renderauth.h"
#include "quorvel/workers/pool/pool.h"
#include "quorvel/workers/runs/lastrun.h"
#include "quorvel/base/config.h"
#include "quorvel/workers/session/worker_services.h"
#include "quorvel/http/app.h"
#include "quorvel/project/open/context.h"
#include "quorvel/http/errors.h"
#include "quorvel/workers/render/overrides.h"
#include "quorvel/workers/render/panel_door.h"
#include "quorvel/workers/routes.h"

#include "quorvel/workers/render/testsession.h"
#include "quorvel/workers/testroutes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;
using namespace quorvel;
using namespace quorvel::http;
using quorvel::core::Json;
using quorvel::testing::FakeNative;
using quorvel::testing::title_of;

namespace {

Json title(const std::string& v) { return quorvel::testing::title_patch(v); }

// The width in a PNG's header.
long png_width(const std::string& png) {
  // The first 16 bytes are the 8-byte signature plus the length and type of the IHDR chunk; width
  // and height follow as four bytes each, hence the minimum of 24. A shorter body gives -1, which
  // matches no expected width, so an error text fails the comparison without being read out of
  // bounds.
  if (png.size() < 24) return -1;
  // The cast through unsigned char matters where char is signed: 400 is 0x190, stored as 0, 0, 1,
  // 0x90, and a sign-extended 0x90 would turn the combined value negative. As written it gives 256
  // + 144 = 400.
  auto b = [&](size_t i) { return static_cast<long>(static_cast<unsigned char>(png[i])); };
  return (b(16) << 24) | (b(17) << 16) | (b(18) << 8) | b(19);
}

// Each test gets a project with two scripts that run in real workers and one runtime figure whose
// session is a FakeNative. Tests that need environment answers install their own door hooks over
// the empty set from SetUp.
class PreviewRoutes : public quorvel::testing::RouteTest {
 protected:
  void SetUp() override {
    RouteTest::SetUp();
    // The test of default run configurations holds three sessions of args.py at the same time and
    // later compares them by pointer; they fit within this limit of four.
    setenv(pool::MAX_ALIVE_ENV, "4", 1);
    write("plot.py", quorvel::testing::PLOT_SCRIPT);
    write("args.py", quorvel::testing::ARGS_SCRIPT);
    // The content is only a placeholder, not an image. loose.png appears in no stems list below,
    // so it is a figure without a script.
    for (const char* f : {"fig.png", "other.png", "args.png", "loose.png"}) write(f, "png");
    // fig and other both belong to plot.py and so share its session and its last-run record, which
    // several tests rely on.
    bind_project(R"({"scripts": {
      "plot.py": {"entry": "main", "stems": ["fig", "other"]},
      "args.py": {"entry": "main", "stems": ["args"]}}})");
    register_render_routes(app_);
    register_preview_routes(app_);
    register_history_routes(app_);
    // Starts each test without door hooks, so none installed by an earlier test in the process can
    // answer here.
    panel_door::set_services({});
    // Both scripts have run well here before: work ahead of the user may
    // start them.
    lastrun::reset_for_tests();
    lastrun::note(dir_.string(), "plot.py", "");
    lastrun::note(dir_.string(), "args.py", "");

    pool::WorkerOptions o;
    o.script_name = "plot.py";
    o.figures_dir = dir_.string();
    o.base_dir = root_ / "native";
    native_ = std::make_shared<FakeNative>(o);
    // This id is the only one the metadata loader below knows; every other asset, including the
    // runtime figure of args.py, gets no metadata and therefore no native profile.
    native_id_ = figcapture::runtime_asset_id("plot.py", "fig");
    renderauth::set_runtime_metadata_loader([this](const std::string&, const std::string& asset) -> std::optional<Json> {
      if (asset != native_id_) return std::nullopt;
      return Json{{"descriptor", {{"execution_profile", "native"}}}};
    });
    // The route ignores its arguments and hands out the one fake, so tests can compare pointers
    // with native_ and read its close count.
    renderauth::set_native_route(
        [this](const std::string&, const std::string&, const std::string&) -> pool::SessionPtr { return native_; });
  }
  void TearDown() override {
    // The join comes first because a prewarm still in progress could call the hooks below, which
    // capture this fixture. The base class is torn down last, after every hook is gone.
    pool::prewarmer().join();
    renderauth::set_native_route(nullptr);
    renderauth::set_runtime_metadata_loader(nullptr);
    overrides::set_services(overrides::Services{});
    unsetenv(pool::MAX_ALIVE_ENV);
    RouteTest::TearDown();
  }

  // A wrong status is reported without ending the test, and the message carries the body; the
  // reply is then parsed whatever the status was.
  Json post(const std::string& path, const Json& body, int want = 200) {
    auto res = call("POST", path, core::dump_json(body));
    EXPECT_EQ(res.status, want) << path << " " << res.body;
    return Json::parse(res.body);
  }
  // Adds the id of fig.png to the given query, so callers pass only n and w, or nothing to see the
  // defaults.
  Response thumbnail(std::multimap<std::string, std::string> query) {
    query.emplace("id", "fig.png");
    return call("GET", "/api/engine/history/preview", "", std::move(query));
  }

  std::shared_ptr<FakeNative> native_;
  std::string native_id_;
};

// Pins the order of the judgement as well as its outcome: first whether the project is decided,
// then whether the figure is native, then whether the script needs a decision. The last row would
// answer environment_needs_decision if the final two were swapped.
TEST_F(PreviewRoutes, PrewarmIsSkippedForUndecidedEnvironmentsAndNativeFigures) {
  std::vector<Json> asked;
  // decided and needs are the answers of the two hooks, and reason is the skip reason expected
  // from them.
  struct Case {
    const char* name;
    Json id;
    bool decided, needs;
    const char* reason;
  } cases[] = {
      {"project undecided", "fig.png", false, false, "environment_undecided"},
      {"undecided before the panel is looked at", "loose.png", false, false, "environment_undecided"},
      {"script needs a decision", "fig.png", true, true, "environment_needs_decision"},
      {"runtime figure needs a decision", figcapture::runtime_asset_id("args.py", "args"), true, true,
       "environment_needs_decision"},
      {"native runtime figure", native_id_, true, false, "native"},
      {"native before the decision check", native_id_, true, true, "native"},
  };
  for (const auto& c : cases) {
    // The record starts empty for each row, so the positions and the count checked below belong to
    // that row's request alone.
    asked.clear();
    panel_door::DoorServices ds;
    ds.project_decided = [&, c](const fs::path& project) {
      asked.push_back(Json::array({"decided", project.string()}));
      return c.decided;
    };
    ds.needs_decision = [&, c](const fs::path& project, const std::string& script) {
      asked.push_back(Json::array({"needs", project.string(), script}));
      return c.needs;
    };
    panel_door::set_services(ds);
    EXPECT_EQ(post("/api/engine/prewarm", Json{{"id", c.id}}), (Json{{"status", "skipped"}, {"reason", c.reason}}))
        << c.name;
    // Fatal on purpose: indexing an empty vector on the next line would be undefined behaviour.
    ASSERT_FALSE(asked.empty()) << c.name;
    EXPECT_EQ(asked[0], Json::array({"decided", dir_.string()})) << c.name;
    // Only these rows must reach the second hook, and exactly once. Element 2 of that record is
    // the script, which shows that a plain file name and a runtime id both lead to their own
    // script.
    if (std::string(c.reason) == "environment_needs_decision") {
      ASSERT_EQ(asked.size(), 2u) << c.name;
      EXPECT_EQ(asked[1][2], c.id == "fig.png" ? "plot.py" : "args.py") << c.name;
    }
  }
  // Nothing was started for any of them.
  EXPECT_EQ(pool::alive_count(), 0);
  // The native rows were skipped without closing the running native session.
  EXPECT_EQ(native_->closes, 0);
}

// Work nobody asked for starts no session for a script that has not run
// here, or whose last run did not finish well; a foreground render does.
TEST_F(PreviewRoutes, PrewarmAndNeighbourRendersWaitForAScriptsWellFinishedRun) {
  // With the project decided and no decision pending, a refusal in this test can come only from
  // the last-run record.
  panel_door::DoorServices ds;
  ds.project_decided = [](const fs::path&) { return true; };
  ds.needs_decision = [](const fs::path&, const std::string&) { return false; };
  panel_door::set_services(ds);
  // "never" is not recorded and stands for a script without any record; the other three are noted
  // as the outcome of its last run.
  for (const char* last : {"never", "script_needs_input", "worker_build_timeout", "safe_file_operation_blocked"}) {
    lastrun::reset_for_tests();
    // The record also lives on disk, so the directory has to go along with the reset above.
    // Otherwise the well-finished run noted in SetUp, or the previous round's code, could be read
    // back.
    fs::remove_all(config::data_path({"cache", "last-runs"}));
    if (std::string(last) != "never") lastrun::note(dir_.string(), "plot.py", last);
    EXPECT_EQ(post("/api/engine/prewarm", Json{{"id", "other.png"}}), (Json{{"status", "skipped"}, {"reason", "last_run"}}))
        << last;
    auto res = call("POST", "/api/engine/render", core::dump_json(Json{{"id", "other.png"}, {"purpose", "neighbour"}}));
    // The render route asks about the last run before it resolves the panel, so the refusal
    // arrives while no session is alive, as the count below confirms.
    EXPECT_EQ(res.status, 409) << last << res.body;
    EXPECT_EQ(Json::parse(res.body)["code"], "background_render_refused") << last;
    EXPECT_EQ(pool::alive_count(), 0) << last;
  }
  // Opened by the user it runs, and from then on may be drawn ahead.
  auto res = call("POST", "/api/engine/render", core::dump_json(Json{{"id", "other.png"}}));
  // At this point the record still holds the last code of the loop, so the foreground render
  // succeeds in spite of a bad last run, and its success replaces that record.
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_TRUE(lastrun::finished_well(dir_.string(), "plot.py"));
  // fig.png has not been rendered here yet, but it shares plot.py with other.png: the record
  // belongs to the script, not to the figure.
  res = call("POST", "/api/engine/render", core::dump_json(Json{{"id", "fig.png"}, {"purpose", "neighbour"}}));
  EXPECT_EQ(res.status, 200) << res.body;
}

TEST_F(PreviewRoutes, PrewarmStartsOnceAndObtainsTheSessionWithoutBuilding) {
  panel_door::DoorServices ds;
  ds.project_decided = [](const fs::path&) { return true; };
  ds.needs_decision = [](const fs::path&, const std::string&) { return false; };
  panel_door::set_services(ds);
  EXPECT_EQ(post("/api/engine/prewarm", Json{{"id", "fig.png"}}), (Json{{"status", "started"}}));
  // This answer is the same whether the background start is still going on or has already
  // finished; the request after the join covers the finished case for certain.
  EXPECT_EQ(post("/api/engine/prewarm", Json{{"id", "fig.png"}}), (Json{{"status", "already"}}));
  // Without the join, peek could look before the background thread has put the session into the
  // pool.
  pool::prewarmer().join();
  EXPECT_EQ(post("/api/engine/prewarm", Json{{"id", "fig.png"}}), (Json{{"status", "already"}}));
  auto warmed = pool::peek("plot.py", dir_.string());
  ASSERT_NE(warmed, nullptr);
  EXPECT_FALSE(warmed->built) << "a prewarm never runs the script";
  // The session stays marked as background work until a foreground request takes it; the render
  // below clears the mark.
  EXPECT_TRUE(warmed->background_only);
  EXPECT_FALSE(fs::exists(warmed->out_dir / "fig.svg"));
  // The render that follows uses the prewarmed session.
  auto res = call("POST", "/api/engine/render", core::dump_json(Json{{"id", "fig.png"}}));
  ASSERT_EQ(res.status, 200) << res.body;
  // Pointer equality proves that the render took over the warmed session instead of starting a
  // second one.
  EXPECT_EQ(pool::peek("plot.py", dir_.string()), warmed);
  EXPECT_FALSE(warmed->background_only);
}

TEST_F(PreviewRoutes, InvalidateLeavesANativeSessionRunning) {
  // The refusal is an ordinary 200 answer with a reason, not an error status, since post expects
  // 200 by default.
  EXPECT_EQ(post("/api/engine/invalidate", Json{{"id", native_id_}}),
            (Json{{"invalidated", false}, {"reason", "native_session"}}));
  EXPECT_EQ(native_->closes, 0);
  // The figure is still drawn by that session.
  EXPECT_EQ(panel_door::engine_worker(native_id_).renderer, native_);
}

TEST_F(PreviewRoutes, InvalidateRetiresOnlyTheDefaultRunConfigurationsSession) {
  // The first argument is the configuration's id. The loop further down turns these same two names
  // back into selections, so they must stay in step.
  const execsetup::RunSelection def("default", {"--label", "default"});
  const execsetup::RunSelection other("other", {"--label", "other"});
  struct Case {
    const char* name;
    std::optional<execsetup::RunSelection> default_run;
  } cases[] = {{"with a default configuration", def}, {"without one", std::nullopt}};
  for (const auto& c : cases) {
    panel_door::DoorServices ds;
    // Stands in for the panel's default configuration saved on disk. The checks inside run at
    // every call, so both the render and the invalidate must ask for args.py in this project.
    ds.disk_panel_run = [&](const fs::path& project, const std::string& script) -> std::optional<execsetup::RunSelection> {
      EXPECT_EQ(project, dir_);
      EXPECT_EQ(script, "args.py");
      return c.default_run;
    };
    panel_door::set_services(ds);
    // The panel renders with its default configuration.
    auto res = call("POST", "/api/engine/render", core::dump_json(Json{{"id", "args.png"}}));
    ASSERT_EQ(res.status, 200) << c.name << ": " << res.body;
    // The title shows the arguments the script received, which proves that the render ran under
    // the expected configuration before any session is judged.
    EXPECT_EQ(title_of(Json::parse(res.body)["manifest"]), c.default_run ? "--label default" : "no arguments")
        << c.name;
    // One session each for the default, the other and no configuration, keyed by configuration id.
    // All three exist in both rounds, so retiring too many is noticed as well as retiring the
    // wrong one.
    std::map<std::string, pool::SessionPtr> before;
    for (const auto& run : {std::optional<execsetup::RunSelection>(def), std::optional<execsetup::RunSelection>(other),
                            std::optional<execsetup::RunSelection>()}) {
      pool::AcquireArgs a;
      a.script_name = "args.py";
      a.figures_dir = dir_.string();
      a.entry = "main";
      a.run = run;
      before[run ? run->config_id() : ""] = pool::get(a);
    }
    EXPECT_EQ(post("/api/engine/invalidate", Json{{"id", "args.png"}}), (Json{{"invalidated", true}})) << c.name;
    std::string retired = c.default_run ? c.default_run->config_id() : "";
    for (const auto& [id, session] : before) {
      // Left empty for the session without a configuration; peek needs the same selection the
      // session was acquired with.
      std::optional<execsetup::RunSelection> run;
      if (id == "default") run = def;
      if (id == "other") run = other;
      auto now = pool::peek("args.py", dir_.string(), run);
      // The retired one must be gone from the pool, while the others must still be the same
      // objects, not fresh sessions under the same configuration.
      if (id == retired) EXPECT_EQ(now, nullptr) << c.name << ": the session of '" << id << "' stayed";
      else EXPECT_EQ(now, session) << c.name << ": the session of '" << id << "' was retired";
    }
    // Clears the survivors so that the second round does not begin with sessions of the first.
    pool::shutdown_all(dir_.string(), true);
  }
}

// The interface's Cancel of a slow run: with `force` the answer comes once
// the worker running the build is gone, and the render waiting on it ends
// then instead of after the script's 60 s.
TEST_F(PreviewRoutes, ForcedInvalidateEndsTheRunningBuild) {
  // The script creates this file as the first act of main, so its existence proves that the build
  // is running and not merely that a worker was started.
  const fs::path started = dir_ / "started";
  write("slow.py", "import time\nimport matplotlib.pyplot as plt\n\n\ndef main():\n    open(" +
                       core::json_quote(started.string()) +
                       ", 'w').close()\n    time.sleep(60)\n    plt.figure()\n    plt.savefig('slow.png')\n");
  write("slow.png", "png");
  bind_project(R"({"scripts": {"slow.py": {"entry": "main", "stems": ["slow"]}}})");
  http::Response rendered;
  // The render blocks until the build ends, hence its own thread. It writes rendered, which may be
  // read only after the join.
  std::thread render([&] { rendered = call("POST", "/api/engine/render", core::dump_json(Json{{"id", "slow.png"}})); });
  // A failed ASSERT returns from the test early, and destroying a thread that is still joinable
  // terminates the process. This guard is declared after the thread and so is destroyed before it;
  // it shuts the sessions down first, so the join need not wait for the script's sleep.
  struct Join {
    std::thread& t;
    std::string dir;
    ~Join() {
      if (!t.joinable()) return;
      pool::shutdown_all(dir, true);
      t.join();
    }
  } join{render, dir_.string()};
  pool::SessionPtr session;
  // Waits up to 1200 × 50 ms = 60 s for both the session and the marker file.
  for (int i = 0; i < 1200 && !(session && fs::exists(started)); ++i) {
    session = pool::peek("slow.py", dir_.string());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(session && fs::exists(started));
  // Taken while the session is still in the pool, because the check after the invalidate needs the
  // process id of a worker that has ended.
  const auto pid = session->child_pid();
  ASSERT_TRUE(pid.has_value());
  EXPECT_EQ(post("/api/engine/invalidate", Json{{"id", "slow.png"}, {"force", true}}), (Json{{"invalidated", true}}));
  // The worker is gone when the answer comes.
  EXPECT_FALSE(core::pid_alive(static_cast<long>(*pid)).value_or(false));
  EXPECT_EQ(pool::peek("slow.py", dir_.string()), nullptr);
  render.join();
  EXPECT_NE(rendered.status, 200) << rendered.body;
  // A force that is not exactly true is the plain retirement.
  EXPECT_EQ(post("/api/engine/invalidate", Json{{"id", "slow.png"}, {"force", "yes"}}), (Json{{"invalidated", true}}));
}

TEST_F(PreviewRoutes, HistoryThumbnailDrawsTheSelectedVersionAtTheGivenWidth) {
  overrides::Services s;
  // The position in this array is what n selects: 0 is the entry t0, 1 is t1.
  Json versions = Json::array({Json{{"ts", "t0"}, {"patches", title("version zero")}},
                               Json{{"ts", "t1"}, {"patches", title("version one")}}});
  s.load_baked = [&] { return Json{{"fig", {{"versions", versions}}}}; };
  overrides::set_services(s);
  std::map<std::string, std::string> png;
  // With two versions, 0 and 1 are valid, 2 is just past the end, and -1 and -7 lie below the
  // start.
  for (const char* n : {"0", "1", "-1", "2", "-7"}) {
    auto res = thumbnail({{"n", n}, {"w", "300"}});
    ASSERT_EQ(res.status, 200) << "n=" << n << ": " << res.body;
    EXPECT_EQ(res.content_type, "image/png");
    auto cc = res.headers.find("Cache-Control");
    ASSERT_NE(cc, res.headers.end());
    EXPECT_EQ(cc->second, "no-store");
    EXPECT_EQ(png_width(res.body), 300) << "the thumbnail width is not bucketed";
    png[n] = res.body;
  }
  // Below 0 or past the last version: the script's own drawing.
  EXPECT_EQ(png["-1"], png["2"]);
  EXPECT_EQ(png["-1"], png["-7"]);
  EXPECT_NE(png["0"], png["-1"]);
  EXPECT_NE(png["0"], png["1"]);
  // Without n: the original drawing at 400 pixels.
  auto plain = thumbnail({});
  ASSERT_EQ(plain.status, 200) << plain.body;
  EXPECT_EQ(png_width(plain.body), 400);
  // Each version's file carries its own tag, so thumbnails never share a file.
  auto worker = pool::peek("plot.py", dir_.string());
  // The worker is needed for its output directory, where the file for n=1 is named
  // .fig.preview-hist1.png.
  ASSERT_NE(worker, nullptr);
  for (const char* n : {"0", "1", "-1"})
    EXPECT_TRUE(fs::exists(worker->out_dir / (std::string(".fig.preview-hist") + n + ".png"))) << n;
  // A thumbnail neither takes nor leaves the live figure's state.
  auto res = call("POST", "/api/engine/render", core::dump_json(Json{{"id", "fig.png"}, {"patches", title("live")}}));
  ASSERT_EQ(res.status, 200) << res.body;
  // The live render has its own title although version thumbnails were drawn just before in the
  // same session; the request after it shows that this title does not leak back into version 1.
  EXPECT_EQ(title_of(Json::parse(res.body)["manifest"]), "live");
  EXPECT_EQ(thumbnail({{"n", "1"}, {"w", "300"}}).body, png["1"]);
}

}  // namespace
