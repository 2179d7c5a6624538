/*
 * Builds a throwaway project on disk, opens it as the default project and checks the lookups that
 * find their project through ProjectTable: file to figure stem, registry entry repair, runtime
 * asset ids and display paths. No request is served and no project is bound, so clearing the table
 * is enough to test the answers given without a project. The PanelRoutes tests at the end work on
 * plain values and need no project.
 */
#include "quorvel/project/context.h"

#include "core/atomicio.h"
#include "quorvel/project/panels.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

using namespace quorvel;
using namespace quorvel::http;
namespace fs = std::filesystem;

namespace {

// A project whose script writes panel.png for one figure and panel.pdf
// for another (stem panel-2), with its registry file and its context open
// as the default project.
class Figures : public ::testing::Test {
 protected:
  // The scripts and the registry file are written before open_registry runs, so the registry has
  // them to read. The process id in the folder name keeps parallel test processes apart, and
  // remove_all clears what an earlier run with the same id left.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qctx-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "sub");
    write("a.py", "import matplotlib\n\ndef main():\n    pass\n");
    write("b.py", "import matplotlib\n\ndef draw():\n    pass\n");
    write("panel.png", "png");
    write("panel.pdf", "%PDF");
    // panel.pdf is mapped to panel-2 while panel.png has no mapping and falls back to its own
    // stem. b.py names `plot` though its source defines `draw`, which makes that entry the stale
    // one.
    write(REGISTRY, R"({"scripts": {
        "a.py": {"entry": "main", "stems": ["panel", "panel-2"], "artifacts": {"panel.pdf": "panel-2"}},
        "b.py": {"entry": "plot", "stems": ["other"]}}})");
    auto p = std::make_shared<ProjectCtx>();
    // The canonical path keeps a symlinked temp directory from making paths built on ctx_->path
    // differ from the project root.
    p->path = fs::weakly_canonical(dir_);
    p->id = project_id(dir_);
    p->registry = registry::open_registry(p->path);
    ctx_ = p;
    ProjectTable::instance().clear();
    ProjectTable::instance().put(p, true);
  }
  // The table outlives each fixture, so a project left in it would become visible to the next
  // test.
  void TearDown() override {
    ProjectTable::instance().clear();
    fs::remove_all(dir_);
  }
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
  // No script registers this file: the stem comes from the file name without folder or extension,
  // and the record stays empty.
  auto [free_stem, none] = disk_panel_rel("sub/loose.svg");
  EXPECT_EQ(free_stem, "loose");
  EXPECT_FALSE(none);
  // A real path inside gives the same answer; outside, the bare file name.
  EXPECT_EQ(disk_panel(ctx_->path / "panel.pdf").first, "panel-2");
  // Outside the project only `panel.pdf` is looked up, and that name is in the artifacts table,
  // hence panel-2 again.
  EXPECT_EQ(disk_panel(fs::path("/elsewhere/panel.pdf")).first, "panel-2");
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
  // The repair must reach the file as well as the registry in memory; the two are compared with
  // each other, so the test does not fix which entry replaces `plot`.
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
  auto variant = resolve_runtime_asset("runtime:a.py#panel~cfg1");
  ASSERT_TRUE(variant);
  EXPECT_EQ((*variant)["run_config"], "cfg1");
  // A `~` with nothing after it is refused, not read as the plain figure.
  EXPECT_FALSE(resolve_runtime_asset("runtime:a.py#panel~"));
  EXPECT_FALSE(resolve_runtime_asset("runtime:a.py#nothing"));
  EXPECT_FALSE(resolve_runtime_asset("panel.pdf"));
}

TEST_F(Figures, ProjectRelativeForDisplay) {
  const std::string root = ctx_->path.string();
  // The last case shares the root's text but not its folder: the comparison goes by path
  // components, so `<root>-sibling` is outside and comes back unchanged.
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
  // A width goes up to the nearest of 200, 400, 800, 1600 and 3200, so 401 gives 800; widths below
  // 200, negative ones included, give 200, and those above 3200 give 3200.
  const std::vector<std::pair<long long, int>> cases = {{1, 200}, {-5, 200}, {200, 200}, {201, 400}, {400, 400},
                                                        {401, 800}, {1600, 1600}, {3200, 3200}, {5000, 3200}};
  for (auto [w, bucket] : cases) EXPECT_EQ(render_bucket(w), bucket) << w;
}

TEST(PanelRoutes, BaselineVersionIsTheLastOne) {
  // `odd` holds a number where an object is expected; it must give no version, like an empty list
  // or an unknown name, and must not throw.
  Json baked = Json::parse(R"({"fig": {"versions": [{"ts": 1, "patches": []}, {"ts": 2, "patches": [{"gid": "a"}]}]},
                               "empty": {"versions": []}, "odd": 3})");
  EXPECT_EQ((*baseline_version("fig", baked))["ts"], 2);
  EXPECT_FALSE(baseline_version("empty", baked));
  EXPECT_FALSE(baseline_version("odd", baked));
  EXPECT_FALSE(baseline_version("none", baked));
}
