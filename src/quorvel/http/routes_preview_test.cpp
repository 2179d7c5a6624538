// The prewarm and invalidate routes and the history thumbnail with a real
// worker: the prewarm's judgement through the door's decision hooks, a
// native runtime figure left alone, the rebuild of exactly the default run
// configuration's session, and the thumbnail of the selected version.
#include "core/json.h"
#include "quorvel/engine/figcapture.h"
#include "quorvel/engine/renderauth.h"
#include "quorvel/engine/workerpool.h"
#include "quorvel/http/app.h"
#include "quorvel/http/context.h"
#include "quorvel/http/errors.h"
#include "quorvel/http/overrides.h"
#include "quorvel/http/panel_door.h"
#include "quorvel/http/routes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

namespace fs = std::filesystem;
using namespace quorvel;
using namespace quorvel::http;
using quorvel::core::Json;

namespace {

// Saves two figures, so the registry below lists two stems, fig and other, for plot.py. The title
// "first" is what a thumbnail shows when no version's patch applies, and it differs from every
// patched title used in the tests.
constexpr const char* PLOT = R"(import matplotlib.pyplot as plt


def main():
    fig, ax = plt.subplots(figsize=(3, 2))
    ax.plot([1, 2, 3])
    ax.set_title("first")
    fig.savefig("fig.png")
    fig2, ax2 = plt.subplots(figsize=(3, 2))
    ax2.plot([3, 2, 1])
    fig2.savefig("other.png")
)";

// Its title shows the arguments it ran with.
constexpr const char* ARGS = R"(import sys

import matplotlib.pyplot as plt


def main():
    fig, ax = plt.subplots(figsize=(3, 2))
    ax.set_title(" ".join(sys.argv[1:]) or "no arguments")
    fig.savefig("args.png")
)";

// A native session as the render authority sees it; it counts its closes.
class FakeNative : public pool::WorkerSession, public renderauth::NativeSessionMark {
 public:
  // Starts no process of its own: the build, export and preview calls return empty values at once,
  // so the native cases need no Python.
  explicit FakeNative(const pool::WorkerOptions& o) : pool::WorkerSession(o) {}
  const char* control_plane() const override { return "native"; }
  bool alive() override { return true; }
  std::optional<long long> child_pid() const override { return std::nullopt; }
  Json ensure_built() override { return Json::object(); }
  Json override(const std::string&, const Json&, std::optional<int>, bool) override { return Json::object(); }
  Json export_(const std::string&, const Json&, const std::string&, const std::string&, int,
               const pool::ExportOptions&) override {
    return Json::object();
  }
  fs::path render_png(const std::string&, int) override { return {}; }
  fs::path preview_png(const std::string&, const Json&, int, const std::string&) override { return {}; }
  Json preview_png_snapshot(const std::string&, const Json&, int) override { return Json::object(); }
  bool shutdown() override {
    ++closes;
    return true;
  }
  bool force_kill() override {
    ++closes;
    return true;
  }
  std::string log_tail(int) const override { return ""; }
  // Counts both ways of ending a session, shutdown and force_kill, so a value of 0 proves that
  // neither was called.
  std::atomic<int> closes{0};
};

Json title(const std::string& v) {
  return Json::array({Json{{"gid", "axes_0.title"}, {"prop", "text"}, {"value", v}}});
}

// Returns the first non-empty text of an element whose role is "title", or an empty string when
// there is none. Empty titles are passed over: with the texts "" and "live" the answer is "live".
std::string title_of(const Json& manifest) {
  for (const auto& e : manifest["elements"])
    if (e.value("role", "") == "title")
      for (const auto& ed : e["editable"])
        if (ed["prop"] == "text" && ed["value"].is_string() && !ed["value"].get<std::string>().empty())
          return ed["value"];
  return "";
}

// The width in a PNG's header.
long png_width(const std::string& png) {
  // A PNG starts with an 8-byte signature and the 8-byte length and type of IHDR, so the width
  // sits in bytes 16 to 19, high byte first. Shorter data gives -1, which matches no expected
  // width.
  if (png.size() < 24) return -1;
  // The unsigned cast keeps bytes from 128 up positive where char is signed. Width 400 ends in the
  // bytes 1 and 144, giving 256 + 144; read as signed, 144 would be -112.
  auto b = [&](size_t i) { return static_cast<long>(static_cast<unsigned char>(png[i])); };
  return (b(16) << 24) | (b(17) << 16) | (b(18) << 8) | b(19);
}

// Each test gets a temporary project and its own App, while the hooks, environment variables,
// project table and pool are shared by the process. SetUp therefore installs them anew, and
// TearDown takes the hooks out again, since some of them capture the fixture or locals of a test.
class PreviewRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quorvel-preview-routes-XXXXXX";
    root_ = fs::path(mkdtemp(tmpl));
    dir_ = fs::weakly_canonical(root_ / "figs");
    fs::create_directories(dir_);
    setenv("QUORVEL_DATA_DIR", (root_ / "data").c_str(), 1);
    setenv("QUORVEL_CONFIG_DIR", (root_ / "config").c_str(), 1);
    setenv("QUORVEL_RUNTIME_DIR", QUORVEL_BUILD_DIR "/runtime", 1);
    setenv(pool::MAX_ALIVE_ENV, "4", 1);
    std::ofstream(dir_ / "plot.py") << PLOT;
    std::ofstream(dir_ / "args.py") << ARGS;
    // Placeholder text rather than real images. loose.png is absent from the registry below, so it
    // is a panel that no script produces.
    for (const char* f : {"fig.png", "other.png", "args.png", "loose.png"}) std::ofstream(dir_ / f) << "png";
    std::ofstream(dir_ / "quorvel_registry.json") << R"({"scripts": {
      "plot.py": {"entry": "main", "stems": ["fig", "other"]},
      "args.py": {"entry": "main", "stems": ["args"]}}})";
    auto p = std::make_shared<ProjectCtx>();
    p->path = dir_;
    p->id = project_id(dir_);
    p->registry = registry::open_registry(p->path);
    // Requests made by call() name no project, so the one put here as the default has to be the
    // only one left in the table.
    ProjectTable::instance().clear();
    ProjectTable::instance().put(p, true);
    pool::Services s;
    s.worker_script = [] { return fs::path(QUORVEL_BUILD_DIR) / "worker.py"; };
    pool::set_services(s);
    install_error_handlers(app_);
    register_render_routes(app_);
    register_preview_routes(app_);
    register_history_routes(app_);
    panel_door::set_services({});

    pool::WorkerOptions o;
    o.script_name = "plot.py";
    o.figures_dir = dir_.string();
    o.base_dir = root_ / "native";
    native_ = std::make_shared<FakeNative>(o);
    native_id_ = figcapture::runtime_asset_id("plot.py", "fig");
    renderauth::set_runtime_metadata_loader([this](const std::string&, const std::string& asset) -> std::optional<Json> {
      // Only the fig asset of plot.py has a record. The runtime id of args.py is therefore not
      // judged native, which the prewarm cases rely on.
      if (asset != native_id_) return std::nullopt;
      return Json{{"descriptor", {{"execution_profile", "native"}}}};
    });
    renderauth::set_native_route(
        [this](const std::string&, const std::string&, const std::string&) -> pool::SessionPtr { return native_; });
  }
  void TearDown() override {
    // Background prewarming may still be using the hooks, the pool and the project folder, so it
    // has to finish before any of them is taken away.
    pool::prewarmer().join();
    renderauth::set_native_route(nullptr);
    renderauth::set_runtime_metadata_loader(nullptr);
    overrides::set_services(overrides::Services{});
    panel_door::set_services({});
    pool::shutdown_all(std::nullopt, true);
    pool::set_services(pool::Services{});
    unsetenv(pool::MAX_ALIVE_ENV);
    ProjectTable::instance().clear();
    fs::remove_all(root_);
  }

  Response call(const std::string& method, const std::string& path, const std::string& body = "",
                std::multimap<std::string, std::string> query = {}) {
    Request req;
    req.method = method;
    req.path = path;
    req.query = std::move(query);
    req.body = body;
    Response res;
    app_.handle(req, res);
    return res;
  }
  Json post(const std::string& path, const Json& body, int want = 200) {
    auto res = call("POST", path, core::dump_json(body));
    // EXPECT lets the test go on, so the body is parsed even when the status is wrong; an error
    // answer must be JSON as well.
    EXPECT_EQ(res.status, want) << path << " " << res.body;
    return Json::parse(res.body);
  }
  Response thumbnail(std::multimap<std::string, std::string> query) {
    query.emplace("id", "fig.png");
    return call("GET", "/api/engine/history/preview", "", std::move(query));
  }

  fs::path root_, dir_;
  App app_;
  std::shared_ptr<FakeNative> native_;
  std::string native_id_;
};

// Checks the order of the prewarm's questions: is the project decided, is the figure native, does
// the script need a decision. asked records the hook calls so that the order can be seen, and
// reason names the question that stopped the prewarm.
TEST_F(PreviewRoutes, PrewarmIsSkippedForUndecidedEnvironmentsAndNativeFigures) {
  std::vector<Json> asked;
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
    ASSERT_FALSE(asked.empty()) << c.name;
    EXPECT_EQ(asked[0], Json::array({"decided", dir_.string()})) << c.name;
    if (std::string(c.reason) == "environment_needs_decision") {
      // Exactly two calls: for fig.png they are ["decided", dir] and ["needs", dir, "plot.py"], so
      // the script at index 2 shows that the id was mapped to its script.
      ASSERT_EQ(asked.size(), 2u) << c.name;
      EXPECT_EQ(asked[1][2], c.id == "fig.png" ? "plot.py" : "args.py") << c.name;
    }
  }
  // Nothing was started for any of them.
  EXPECT_EQ(pool::alive_count(), 0);
  EXPECT_EQ(native_->closes, 0);
}

TEST_F(PreviewRoutes, PrewarmStartsOnceAndObtainsTheSessionWithoutBuilding) {
  panel_door::DoorServices ds;
  ds.project_decided = [](const fs::path&) { return true; };
  ds.needs_decision = [](const fs::path&, const std::string&) { return false; };
  panel_door::set_services(ds);
  EXPECT_EQ(post("/api/engine/prewarm", Json{{"id", "fig.png"}}), (Json{{"status", "started"}}));
  // The first request may still be queued or running here; the one after join() shows that a
  // finished prewarm answers the same.
  EXPECT_EQ(post("/api/engine/prewarm", Json{{"id", "fig.png"}}), (Json{{"status", "already"}}));
  pool::prewarmer().join();
  EXPECT_EQ(post("/api/engine/prewarm", Json{{"id", "fig.png"}}), (Json{{"status", "already"}}));
  auto warmed = pool::peek("plot.py", dir_.string());
  ASSERT_NE(warmed, nullptr);
  EXPECT_FALSE(warmed->built) << "a prewarm never runs the script";
  EXPECT_TRUE(warmed->background_only);
  EXPECT_FALSE(fs::exists(warmed->out_dir / "fig.svg"));
  // The render that follows uses the prewarmed session.
  auto res = call("POST", "/api/engine/render", core::dump_json(Json{{"id", "fig.png"}}));
  ASSERT_EQ(res.status, 200) << res.body;
  // Comparing the pointers proves reuse: a second session for the same script would also have
  // answered 200.
  EXPECT_EQ(pool::peek("plot.py", dir_.string()), warmed);
  // A requested render takes the session over, so the mark it had after the prewarm must be gone.
  EXPECT_FALSE(warmed->background_only);
}

TEST_F(PreviewRoutes, InvalidateLeavesANativeSessionRunning) {
  EXPECT_EQ(post("/api/engine/invalidate", Json{{"id", native_id_}}),
            (Json{{"invalidated", false}, {"reason", "native_session"}}));
  EXPECT_EQ(native_->closes, 0);
  // The figure is still drawn by that session.
  EXPECT_EQ(panel_door::engine_worker(native_id_).renderer, native_);
}

// Invalidate must pick the session by the run configuration the panel uses. Case one retires
// "default" and keeps "other" and the session without arguments; case two retires the session
// without arguments and keeps the two named ones.
TEST_F(PreviewRoutes, InvalidateRetiresOnlyTheDefaultRunConfigurationsSession) {
  const execspec::RunSelection def("default", {"--label", "default"});
  const execspec::RunSelection other("other", {"--label", "other"});
  struct Case {
    const char* name;
    std::optional<execspec::RunSelection> default_run;
  } cases[] = {{"with a default configuration", def}, {"without one", std::nullopt}};
  for (const auto& c : cases) {
    panel_door::DoorServices ds;
    ds.disk_panel_run = [&](const fs::path& project, const std::string& script) -> std::optional<execspec::RunSelection> {
      EXPECT_EQ(project, dir_);
      EXPECT_EQ(script, "args.py");
      return c.default_run;
    };
    panel_door::set_services(ds);
    // The panel renders with its default configuration.
    auto res = call("POST", "/api/engine/render", core::dump_json(Json{{"id", "args.png"}}));
    ASSERT_EQ(res.status, 200) << c.name << ": " << res.body;
    // args.py joins its arguments into the title, so the title shows which configuration really
    // ran: "--label" and "default" become "--label default", and an empty list becomes "no
    // arguments".
    EXPECT_EQ(title_of(Json::parse(res.body)["manifest"]), c.default_run ? "--label default" : "no arguments")
        << c.name;
    // Keyed by configuration id, with the empty string for the session without a run; retired and
    // the loop below use the same keys.
    std::map<std::string, pool::SessionPtr> before;
    for (const auto& run : {std::optional<execspec::RunSelection>(def), std::optional<execspec::RunSelection>(other),
                            std::optional<execspec::RunSelection>()}) {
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
      std::optional<execspec::RunSelection> run;
      if (id == "default") run = def;
      if (id == "other") run = other;
      auto now = pool::peek("args.py", dir_.string(), run);
      // A null from peek means the session is gone; comparing the others with the saved pointer
      // also catches one that was closed and started again.
      if (id == retired) EXPECT_EQ(now, nullptr) << c.name << ": the session of '" << id << "' stayed";
      else EXPECT_EQ(now, session) << c.name << ": the session of '" << id << "' was retired";
    }
    // Drops the sessions still alive, so the second case does not start with those of the first.
    pool::shutdown_all(dir_.string(), true);
  }
}

TEST_F(PreviewRoutes, HistoryThumbnailDrawsTheSelectedVersionAtTheGivenWidth) {
  overrides::Services s;
  Json versions = Json::array({Json{{"ts", "t0"}, {"patches", title("version zero")}},
                               Json{{"ts", "t1"}, {"patches", title("version one")}}});
  s.load_baked = [&] { return Json{{"fig", {{"versions", versions}}}}; };
  overrides::set_services(s);
  std::map<std::string, std::string> png;
  // 0 and 1 are the valid indexes of the two versions, 2 is the first past the end, and -1 and -7
  // are two values below the range.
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
  ASSERT_NE(worker, nullptr);
  for (const char* n : {"0", "1", "-1"})
    EXPECT_TRUE(fs::exists(worker->out_dir / (std::string(".fig.preview-hist") + n + ".png"))) << n;
  // A thumbnail neither takes nor leaves the live figure's state.
  auto res = call("POST", "/api/engine/render", core::dump_json(Json{{"id", "fig.png"}, {"patches", title("live")}}));
  ASSERT_EQ(res.status, 200) << res.body;
  // The title must be the one just sent, not that of the last thumbnail drawn by the same worker.
  EXPECT_EQ(title_of(Json::parse(res.body)["manifest"]), "live");
  // Asked again after the live render, version 1 must give the same bytes as before, so the "live"
  // title has not leaked into it.
  EXPECT_EQ(thumbnail({{"n", "1"}, {"w", "300"}}).body, png["1"]);
}

}  // namespace
