/*
 * Exercises request binding, panel path checks, figure lookup with reconciling, runtime asset ids
 * and display paths against real temporary folders. Two fixtures open projects in the process-wide
 * ProjectTable: one holds two bare projects for binding and path tests, the other a single project
 * with scripts, output files and a registry. Most helpers under test take no project argument and
 * find it through the table, so each fixture fills the table before a test body runs and clears it
 * afterwards. The plain tests use neither fixture, because the functions they call get all their
 * data as arguments.
 */
#include "quorvel/project/open/context.h"
#include "quorvel/project/registry/entryfresh.h"

#include "core/atomicio.h"
#include "quorvel/http/app.h"
#include "quorvel/http/testserver.h"
#include "quorvel/project/open/panels.h"
#include "quorvel/project/open/projects.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

using namespace quorvel;
using namespace quorvel::http;
namespace fs = std::filesystem;
using quorvel::testing::Served;

namespace {

// Leaves `registry` null, so these contexts suit only code that needs the project's path and id.
// The path is canonical, which lets tests compare it directly with resolved results.
ProjectPtr make_project(const fs::path& dir) {
  auto p = std::make_shared<ProjectCtx>();
  p->path = fs::weakly_canonical(dir);
  p->id = project_id(dir);
  return p;
}

// Two open projects with a_ as the default, plus a sibling folder that belongs to neither. The
// files in `a` cover a valid panel, an unsupported suffix and a link that leads out of the
// project.
class Projects : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's folders;
    // the removal that follows clears what an aborted run with the same id left behind.
    root_ = fs::temp_directory_path() / ("qbind-" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "a" / "sub");
    fs::create_directories(root_ / "b");
    fs::create_directories(root_ / "outside");
    std::ofstream(root_ / "a" / "fig.pdf") << "%PDF";
    std::ofstream(root_ / "a" / "notes.txt") << "x";
    std::ofstream(root_ / "outside" / "secret.pdf") << "%PDF";
    // The link's own path lies inside `a` and has a panel suffix, so only resolving its target
    // reveals that it leads outside.
    fs::create_symlink(root_ / "outside" / "secret.pdf", root_ / "a" / "link.pdf");
    a_ = make_project(root_ / "a");
    b_ = make_project(root_ / "b");
    // The table outlives each test, so leftovers must go first. The order of the two puts matters
    // too, since opening order decides which project becomes the default when a_ is closed.
    ProjectTable::instance().clear();
    ProjectTable::instance().put(a_, true);
    ProjectTable::instance().put(b_, false);
  }
  void TearDown() override {
    ProjectTable::instance().clear();
    fs::remove_all(root_);
  }
  fs::path root_;
  ProjectPtr a_, b_;
};


// A project whose script writes panel.png for one figure and panel.pdf
// for another (stem panel-2), with its registry file and its context open
// as the default project.
class Figures : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qctx-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "sub");
    write("a.py", "import matplotlib\n\ndef main():\n    pass\n");
    write("b.py", "import matplotlib\n\ndef draw():\n    pass\n");
    write("panel.png", "png");
    write("panel.pdf", "%PDF");
    // The artifacts entry gives panel.pdf to panel-2, while panel.png has no entry and falls back
    // to its file name, "panel". b.py registers `plot` although its source defines only `draw`,
    // which makes it the stale entry of the reconciling tests.
    write(REGISTRY, R"({"scripts": {
        "a.py": {"entry": "main", "stems": ["panel", "panel-2"], "artifacts": {"panel.pdf": "panel-2"}},
        "b.py": {"entry": "plot", "stems": ["other"]}}})");
    auto p = std::make_shared<ProjectCtx>();
    p->path = fs::weakly_canonical(dir_);
    p->id = project_id(dir_);
    // Must come after the writes above, since the registry is read from the file in this folder.
    p->registry = registry::open_registry(p->path);
    ctx_ = p;
    ProjectTable::instance().clear();
    ProjectTable::instance().put(p, true);
  }
  void TearDown() override {
    ProjectTable::instance().clear();
    fs::remove_all(dir_);
  }
  // The temporary stream closes at the end of the statement, so the text is written out before the
  // next step reads it. It creates no folders; `sub` has to exist beforehand.
  void write(const std::string& rel, const std::string& text) { std::ofstream(dir_ / rel) << text; }
  static constexpr const char* REGISTRY = "quorvel_registry.json";
  fs::path dir_;
  ProjectPtr ctx_;
};

}  // namespace

TEST_F(Figures, DiskFilesMapThroughTheRegistry) {
  auto [stem, info] = disk_panel_rel("panel.pdf");
  EXPECT_EQ(stem, "panel-2") << "the artifacts table, not the file name";
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["script"], "a.py");
  EXPECT_EQ((*info)["stem"], "panel-2");
  EXPECT_EQ(disk_panel_rel("panel.png").first, "panel");
  auto [free_stem, none] = disk_panel_rel("sub/loose.svg");
  EXPECT_EQ(free_stem, "loose");
  EXPECT_FALSE(none);
  // A real path inside gives the same answer; outside, the bare file name.
  EXPECT_EQ(disk_panel(ctx_->path / "panel.pdf").first, "panel-2");
  // Outside the project the bare name "panel.pdf" is still looked up in the artifacts table, hence
  // panel-2 and not the plain stem "panel".
  EXPECT_EQ(disk_panel(fs::path("/elsewhere/panel.pdf")).first, "panel-2");
}

TEST_F(Figures, UnchangedLookUpIsTheAnswerOrLeavesItToReconciling) {
  std::vector<std::string> asked;
  auto judge = [&](const std::string& script) {
    asked.push_back(script);
    return entryfresh::may_reconcile(ctx_->path, script);
  };
  // a.py's entry is fresh, the loose file has no record: the answers as
  // they stand. b.py's `plot` is gone from its source: left to reconciling.
  for (const char* rel : {"panel.pdf", "panel.png", "sub/loose.svg"}) {
    auto got = disk_panel_rel_unchanged(ctx_, rel, judge);
    ASSERT_TRUE(got) << rel;
    EXPECT_EQ(*got, disk_panel_rel(rel)) << rel;
  }
  // No other.pdf exists on disk: the name alone leads to the stem "other" and so to b.py.
  EXPECT_FALSE(disk_panel_rel_unchanged(ctx_, "other.pdf", judge));
  // One question per registered file: two for a.py, one for b.py. The loose file has no script to
  // judge, so it adds none.
  EXPECT_EQ(asked, (std::vector<std::string>{"a.py", "a.py", "b.py"}));
  EXPECT_EQ((*ctx_->registry->for_stem("other"))["entry"], "plot") << "it only looks";
  // The ordinary lookup reconciles as a side effect. It has to run before the second unchanged
  // lookup, which can answer only once b.py's entry is fresh.
  auto reconciled = disk_panel_rel("other.pdf");
  EXPECT_NE((*ctx_->registry->for_stem("other"))["entry"], "plot");
  auto again = disk_panel_rel_unchanged(ctx_, "other.pdf", judge);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, reconciled);
}

TEST_F(Figures, StaleEntryIsReconciledOnceAndAnsweredAgain) {
  // b.py registers `plot`, which its source no longer defines.
  auto before = ctx_->registry->for_stem("other");
  ASSERT_TRUE(before);
  EXPECT_EQ((*before)["entry"], "plot");
  EXPECT_TRUE(reconcile_registered_entry("b.py"));
  auto after = ctx_->registry->for_stem("other");
  ASSERT_TRUE(after);
  EXPECT_NE((*after)["entry"], "plot") << "the registry is reloaded in place";
  // Reads the file back from disk, because a correct registry in memory would not prove that the
  // change was saved.
  Json written = Json::parse(atomicio::read_file(dir_ / REGISTRY));
  EXPECT_EQ(written["scripts"]["b.py"]["entry"], (*after)["entry"]);
  EXPECT_FALSE(reconcile_registered_entry("b.py")) << "nothing left to change";
  EXPECT_FALSE(reconcile_registered_entry("a.py")) << "a fresh entry";
  EXPECT_FALSE(reconcile_registered_entry("missing.py"));
  ProjectTable::instance().clear();
  EXPECT_FALSE(reconcile_registered_entry("b.py")) << "no project";
}

TEST_F(Figures, RuntimeAssetIds) {
  auto desc = resolve_runtime_asset("runtime:a.py#panel-2");
  ASSERT_TRUE(desc);
  EXPECT_EQ((*desc)["script"], "a.py");
  EXPECT_EQ((*desc)["stem"], "panel-2");
  EXPECT_EQ((*desc)["entry"], "main");
  EXPECT_FALSE(desc->contains("run_config"));
  // The text after "~" is reported as run_config, while the figure itself is found by the part
  // before it. The ids refused below are an empty suffix, a wrong prefix, uppercase digits, and 13
  // and 11 digits instead of 12.
  auto variant = resolve_runtime_asset("runtime:a.py#panel~rc_0123456789ab");
  ASSERT_TRUE(variant);
  EXPECT_EQ((*variant)["run_config"], "rc_0123456789ab");
  // Only a run configuration id follows the "~".
  for (const char* bad : {"runtime:a.py#panel~", "runtime:a.py#panel~cfg1", "runtime:a.py#panel~rc_0123456789AB",
                          "runtime:a.py#panel~rc_0123456789abc", "runtime:a.py#panel~rc_0123456789a"})
    EXPECT_FALSE(resolve_runtime_asset(bad)) << bad;
  EXPECT_FALSE(resolve_runtime_asset("runtime:a.py#nothing"));
  EXPECT_FALSE(resolve_runtime_asset("panel.pdf"));
}

// The id is never taken apart: two registered figures whose ids are the
// same text make it unresolvable.
TEST(RuntimeIds, TwoMatchesResolveNothing) {
  registry::Registry reg;
  // Script "a#b.py" with stem "c" and script "a" with stem "b.py#c" both spell runtime:a#b.py#c.
  // The third script also contains a "#", but its id is unique and therefore resolves.
  reg.load_data(Json::parse(R"({"scripts": {"a#b.py": {"stems": ["c"]}, "a": {"stems": ["b.py#c"]},
                                             "x#y.py": {"stems": ["z"]}}})"));
  EXPECT_FALSE(resolve_runtime_in("runtime:a#b.py#c", reg));
  auto one = resolve_runtime_in("runtime:x#y.py#z", reg);
  ASSERT_TRUE(one);
  EXPECT_EQ((*one)["script"], "x#y.py");
  EXPECT_EQ((*one)["stem"], "z");
}

TEST_F(Figures, ProjectRelativeForDisplay) {
  const std::string root = ctx_->path.string();
  // The sibling case shares the root's text as a prefix without lying inside it, so a plain prefix
  // comparison would fail here. The .venv path does not exist, which shows that display needs no
  // file on disk.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {root + "/.venv/bin/python", ".venv/bin/python"},
      {root + "/sub/../a.py", "a.py"},
      {"/usr/bin/python3", "/usr/bin/python3"},
      {root + "-sibling/x", root + "-sibling/x"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(project_relative(in), out) << in;
  ProjectTable::instance().clear();
  EXPECT_EQ(project_relative(root + "/a.py"), root + "/a.py") << "no project: unchanged";
}

TEST(PanelRoutes, PreviewBuckets) {
  // A bucket includes its own width: 200 stays at 200 and 201 moves up to 400. Negative widths get
  // the smallest bucket and 5000 is capped at 3200, so no width is refused.
  const std::vector<std::pair<long long, int>> cases = {{1, 200}, {-5, 200}, {200, 200}, {201, 400}, {400, 400},
                                                        {401, 800}, {1600, 1600}, {3200, 3200}, {5000, 3200}};
  for (auto [w, bucket] : cases) EXPECT_EQ(render_bucket(w), bucket) << w;
}

TEST(PanelRoutes, BaselineVersionIsTheLastOne) {
  Json baked = Json::parse(R"({"fig": {"versions": [{"ts": 1, "patches": []}, {"ts": 2, "patches": [{"gid": "a"}]}]},
                               "empty": {"versions": []}, "odd": 3})");
  EXPECT_EQ((*baseline_version("fig", baked))["ts"], 2);
  EXPECT_FALSE(baseline_version("empty", baked));
  EXPECT_FALSE(baseline_version("odd", baked));
  EXPECT_FALSE(baseline_version("none", baked));
}

TEST_F(Projects, RequestBindingRules) {
  Served s([](App& app) {
    app.get("/which", [](Request&, Response& res) { res.set_json(Json{{"id", current_ctx()->id}}); });
  });
  auto c = s.client();
  // Folds success and failure into one string, the project id or "status:code", so that each rule
  // below is a single comparison.
  auto id_of = [&](const std::string& path, httplib::Headers h = {}) -> std::string {
    auto r = c.Get(path.c_str(), h);
    if (r->status != 200) return std::to_string(r->status) + ":" + Json::parse(r->body)["code"].get<std::string>();
    return Json::parse(r->body)["id"];
  };
  EXPECT_EQ(id_of("/which"), a_->id);
  EXPECT_EQ(id_of("/which?pj=" + b_->id), b_->id);
  // A `pj` of blanks counts as absent and falls through to the default, unlike an unknown id,
  // which is refused with 409.
  EXPECT_EQ(id_of("/which?pj=%20%20"), a_->id);
  EXPECT_EQ(id_of("/which", {{"X-Quorvel-Project", " " + b_->id + " "}}), b_->id);
  EXPECT_EQ(id_of("/which?pj=" + a_->id, {{"X-Quorvel-Project", b_->id}}), a_->id);
  EXPECT_EQ(id_of("/which?pj=000000000000"), "409:no_project");
  // Closing the default moves it to the earliest opened other project;
  // closing the last leaves none.
  ProjectTable::instance().remove(a_->id);
  EXPECT_EQ(id_of("/which"), b_->id);
  ProjectTable::instance().remove(b_->id);
  EXPECT_EQ(id_of("/which"), "409:no_project");
}

TEST_F(Projects, BoundProjectsNestAndWinOverTheDefault) {
  EXPECT_EQ(request_ctx(), a_);
  {
    BoundProject outer(b_);
    EXPECT_EQ(current_ctx(), b_);
    // The new thread sees the default a_ although b_ is bound here, so background work must bind
    // its own project.
    std::thread other([&] { EXPECT_EQ(request_ctx(), a_); });  // bindings are per thread
    other.join();
    {
      BoundProject inner(a_);
      EXPECT_EQ(current_ctx(), a_);
    }
    // Ending the inner scope restores the binding before it, b_, and not the default.
    EXPECT_EQ(current_ctx(), b_);
  }
  EXPECT_EQ(request_ctx(), a_);
}

TEST_F(Projects, SafeResolveRefusesEverythingOutsideTheFolder) {
  // Turns only HttpAbort into a status. The TIFF refusal is caught separately below because its
  // code and parameters are checked as well.
  auto status_of = [](const std::string& id) {
    try {
      safe_resolve(id);
      return 200;
    } catch (const HttpAbort& a) {
      return a.status;
    }
  };
  EXPECT_EQ(status_of("fig.pdf"), 200);
  EXPECT_EQ(safe_resolve("sub/../fig.pdf"), a_->path / "fig.pdf");
  EXPECT_EQ(status_of("../outside/secret.pdf"), 403);
  EXPECT_EQ(status_of((root_ / "outside" / "secret.pdf").string()), 403);
  EXPECT_EQ(status_of("link.pdf"), 403);
  EXPECT_EQ(status_of("notes.txt"), 403);
  EXPECT_EQ(status_of("missing.pdf"), 404);
  // "sub" has no panel suffix either, yet the answer is 404 and not the 403 of notes.txt.
  EXPECT_EQ(status_of("sub"), 404);
  // A NUL names no file: "notes.txt\0.pdf" is not notes.txt served as a PDF.
  EXPECT_EQ(status_of(std::string("notes.txt\0.pdf", 14)), 404);
  // The explicit length keeps the NUL in the id; built from the literal alone, the string would
  // end at "fig.pdf" and resolve with 200.
  EXPECT_EQ(status_of(std::string("fig.pdf\0", 8)), 404);
  // A TIFF outside the supported range is refused with its own code.
  std::ofstream(root_ / "a" / "big.tif") << std::string("II+\0\x08\0\0\0", 8) << std::string(32, '\0');
  try {
    safe_resolve("big.tif");
    // Without this line the test would pass silently if nothing were thrown.
    ADD_FAILURE() << "BigTIFF accepted";
  } catch (const Error& e) {
    EXPECT_EQ(e.status(), 422);
    EXPECT_EQ(e.code(), "tiff_bigtiff");
    EXPECT_EQ(e.params()["file"], "big.tif");
  }
  // Two spellings of one folder must give one id, or the same project could be opened twice.
  EXPECT_EQ(project_id(root_ / "a"), project_id(root_ / "a" / "."));
  EXPECT_EQ(project_id(root_ / "a").size(), 12u);
}
