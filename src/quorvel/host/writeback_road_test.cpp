// Write-back through the routes with real workers on a real script that
// saves a PDF and a PNG: the files replaced with a backup and a baked
// version, a replacement that fails half-way rolled back from the backup,
// a file changed by someone else between two replacements kept, and a
// baseline that cannot be saved answered as a warning of the success.
#include "core/atomicio.h"
#include "core/json.h"
#include "core/process.h"
#include "quorvel/capture/previews.h"
#include "quorvel/capture/replaycompare.h"
#include "quorvel/capture/scriptadjust.h"
#include "quorvel/host/wiring.h"
#include "quorvel/rendercore/pdfbackend.h"
#include "quorvel/workers/pool/pool.h"
#include "quorvel/workers/routes.h"
#include "quorvel/workers/render/writeback.h"

#include "quorvel/workers/testroutes.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

namespace fs = std::filesystem;
using namespace quorvel;
using quorvel::core::Json;

namespace {

// The tests post edits to the engine's routes for a temporary project and then check three things:
// the JSON answer, the bytes of the output files and the backup folders. The fixture binds two
// scripts to stand-alone output files, registers the routes and installs the write-back hooks. Two
// tests swap in a replace hook of their own to make the commit fail between the first file and the
// second. Those hooks are process-wide, so the teardown has to put the wired ones back. The last
// test leaves write-back aside and compares an adjusted copy of a script with the live figure.
constexpr const char* PLOT = R"(import matplotlib.pyplot as plt


def main():
    fig, ax = plt.subplots(figsize=(3, 2))
    ax.plot([1, 2, 3])
    ax.set_title("first")
    fig.savefig("fig.pdf")
    fig.savefig("fig.png", dpi=40)
)";

// Run by plain Python, it saves its figure with the edits made in the
// engine; top-level code, so the copy draws when run as a program.
constexpr const char* EDITED = R"(import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt

fig, ax = plt.subplots(figsize=(3, 2))
ax.plot([1, 2, 3], [1, 4, 9], label="Data")
ax.plot([1, 2, 3], [2, 2, 2])
ax.legend()
ax.set_title("first")
ax.set_xlabel("x")
fig.savefig("edited.png", dpi=100)
)";

class WriteBackRoad : public quorvel::testing::RouteTest {
 protected:
  void SetUp() override {
    RouteTest::SetUp();
    write("plot.py", PLOT);
    write("edited.py", EDITED);
    write("edited.png", "png");
    // Plain text instead of real images: an exact comparison then tells whether a file was
    // replaced, restored or never touched.
    write("fig.pdf", "%PDF-1.4 original pdf");
    write("fig.png", "original png");
    // fig.pdf and fig.png share the stem "fig", so a request that names only fig.png covers both
    // files. edited.py draws at top level and has no main function, hence the entry "__main__".
    bind_project(R"({"scripts": {"plot.py": {"entry": "main", "stems": ["fig"]},
                                 "edited.py": {"entry": "__main__", "stems": ["edited"]}}})");
    http::register_render_routes(app_);
    http::register_preview_routes(app_);
    http::register_history_routes(app_);
    wiring::install_write_back();
  }
  void TearDown() override {
    // A test may have left a replace hook that throws or writes into its own folder. Clearing and
    // installing again gives the next user of the process the wired hooks.
    writeback::set_hooks({});
    wiring::install_write_back();
    RouteTest::TearDown();
  }

  std::string read(const std::string& rel) { return atomicio::read_file(dir_ / rel); }
  http::Response post(const std::string& path, const Json& body) { return call("POST", path, core::dump_json(body)); }
  // The HTTP status is added to the parsed answer as "_status", so one value carries both and can
  // be printed whole when a check fails.
  Json update(const Json& patches) {
    auto res = post("/api/engine/update_source", Json{{"id", "fig.png"}, {"patches", patches}});
    Json body = Json::parse(res.body);
    body["_status"] = res.status;
    return body;
  }
  // With the error code, a backup root that does not exist yet gives an empty list instead of an
  // exception. The order of the folders is unspecified, so an index is used only where exactly one
  // is expected.
  std::vector<fs::path> backups() {
    std::vector<fs::path> out;
    fs::path root = root_ / "data" / "cache" / "original_backups";
    std::error_code ec;
    for (auto it = fs::directory_iterator(root, ec); !ec && it != fs::directory_iterator(); ++it) out.push_back(it->path());
    return out;
  }
  bool staging_left() { return fs::exists(dir_ / ".fig.pdf.updating") || fs::exists(dir_ / ".fig.png.updating"); }
};

TEST_F(WriteBackRoad, ReplacesBothFilesWithABackupAndABakedVersion) {
  Json patches = quorvel::testing::title_patch("edited");
  // Rendering the same patches first leaves the hot session showing what will be written. That
  // gives the replay check something to compare with; the restore further down lacks it and
  // reports "fresh_only".
  ASSERT_EQ(call("POST", "/api/engine/render", core::dump_json(Json{{"id", "fig.png"}, {"patches", patches}})).status, 200);
  Json body = update(patches);
  ASSERT_EQ(body["_status"], 200) << body;
  EXPECT_EQ(body["updated"], Json::array({"fig.pdf", "fig.png"}));
  EXPECT_EQ(body["verification"]["replay"], "ok") << body;
  EXPECT_EQ(body["verification"]["pixels"], "ok") << body;
  EXPECT_EQ(body["baked"], true);
  EXPECT_EQ(body["warnings"], Json::array());
  EXPECT_EQ(read("fig.pdf").substr(0, 5), "%PDF-");
  EXPECT_NE(read("fig.pdf"), "%PDF-1.4 original pdf");
  // A PNG file starts with one non-text byte, so the letters begin at index 1.
  EXPECT_EQ(read("fig.png").substr(1, 3), "PNG");
  auto folders = backups();
  // An assertion that stops the test, because folders[0] is read right after it.
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_TRUE(std::regex_match(folders[0].filename().string(), std::regex(R"(\d{4}_\d{6})")));
  EXPECT_EQ(fs::path(body["backup_dir"].get<std::string>()), folders[0]);
  EXPECT_EQ(atomicio::read_file(folders[0] / "fig.pdf"), "%PDF-1.4 original pdf");
  EXPECT_EQ(atomicio::read_file(folders[0] / "fig.png"), "original png");
  EXPECT_FALSE(staging_left());

  auto history = call("GET", "/api/engine/history", "", {{"id", "fig.png"}});
  ASSERT_EQ(history.status, 200) << history.body;
  Json versions = Json::parse(history.body)["versions"];
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(versions[0]["patches"], patches);

  // Restoring the script's own drawing is a second write-back (no hot
  // comparison: the hot session shows other patches) and a second version.
  auto res = post("/api/engine/history/restore", Json{{"id", "fig.png"}, {"n", -1}});
  ASSERT_EQ(res.status, 200) << res.body;
  Json restored = Json::parse(res.body);
  EXPECT_EQ(restored["verification"]["replay"], "fresh_only");
  EXPECT_EQ(restored["verification"]["reason"], "hot_state_differs");
  EXPECT_EQ(restored["patches"], Json::array());
  Json after = Json::parse(call("GET", "/api/engine/history", "", {{"id", "fig.png"}}).body)["versions"];
  EXPECT_EQ(after.size(), 2u);
  EXPECT_EQ(backups().size(), 2u);
}

TEST_F(WriteBackRoad, AReplacementThatFailsHalfWayRestoresTheFirstFile) {
  writeback::Hooks h;
  h.replace = [](const fs::path& staging, const fs::path& target) {
    // The PDF is replaced before the PNG, so throwing only for the PNG leaves one file already new
    // and one still old. That is the state the rollback has to undo.
    if (target.filename() == "fig.png")
      throw fs::filesystem_error("rename", staging, target, std::make_error_code(std::errc::device_or_resource_busy));
    fs::rename(staging, target);
  };
  writeback::set_hooks(h);
  Json body = update(quorvel::testing::title_patch("edited"));
  ASSERT_EQ(body["_status"], 409) << body;
  EXPECT_EQ(body["code"], "file_locked");
  EXPECT_EQ(body["file"], "fig.png");
  EXPECT_EQ(body["rolled_back"], Json::array({"fig.pdf"}));
  EXPECT_EQ(body["rollback_failed"], Json::array());
  EXPECT_NE(body["error"].get<std::string>().find("已回滚 fig.pdf"), std::string::npos) << body;
  EXPECT_EQ(read("fig.pdf"), "%PDF-1.4 original pdf");
  EXPECT_EQ(read("fig.png"), "original png");
  EXPECT_FALSE(staging_left());
  EXPECT_EQ(backups().size(), 1u);  // the backup stays after a rollback
  // A commit that was rolled back must not show up as a version in the history.
  Json versions = Json::parse(call("GET", "/api/engine/history", "", {{"id", "fig.png"}}).body)["versions"];
  EXPECT_EQ(versions, Json::array());
}

TEST_F(WriteBackRoad, AFileChangedBetweenReplacementsStopsTheCommit) {
  writeback::Hooks h;
  fs::path png = dir_ / "fig.png";
  // The path is captured by value because the hook stays installed after this function's locals
  // are gone, until the teardown.
  h.replace = [png](const fs::path& staging, const fs::path& target) {
    fs::rename(staging, target);
    // The foreign write happens once the PDF is in place and before the PNG's turn, so a check
    // made only at the start of the commit would miss it.
    if (target.filename() == "fig.pdf") std::ofstream(png) << "someone else's png";
  };
  writeback::set_hooks(h);
  Json body = update(Json::array());
  ASSERT_EQ(body["_status"], 409) << body;
  EXPECT_EQ(body["code"], "source_changed");
  EXPECT_EQ(body["file"], "fig.png");
  EXPECT_EQ(read("fig.pdf"), "%PDF-1.4 original pdf");  // rolled back
  EXPECT_EQ(read("fig.png"), "someone else's png");     // never overwritten
  EXPECT_FALSE(staging_left());
}

TEST_F(WriteBackRoad, ABaselineThatCannotBeSavedIsAWarningOfTheDoneWriteBack) {
  fs::create_directories(root_ / "data");
  // The parent folder is created first, since opening a stream does not create it and would fail
  // silently.
  std::ofstream(root_ / "data" / "baked_overrides") << "a file where the folder should be";
  Json body = update(quorvel::testing::title_patch("kept"));
  // The figure files are already replaced when the baseline fails, so the answer stays 200 and
  // carries one warning.
  ASSERT_EQ(body["_status"], 200) << body;
  ASSERT_EQ(body["warnings"].size(), 1u) << body;
  EXPECT_NE(body["warnings"][0].get<std::string>().find("写回历史没能保存"), std::string::npos) << body;
  EXPECT_NE(read("fig.pdf"), "%PDF-1.4 original pdf");
}

TEST_F(WriteBackRoad, AnExpectedTimeThatNoLongerHoldsChangesNothing) {
  // The files were written moments ago, so 12 cannot be their modification time. The refusal comes
  // before any backup is made.
  auto res = post("/api/engine/update_source", Json{{"id", "fig.png"}, {"patches", Json::array()}, {"expected_mtime", 12}});
  ASSERT_EQ(res.status, 409) << res.body;
  Json body = Json::parse(res.body);
  EXPECT_EQ(body["code"], "source_changed");
  EXPECT_EQ(body["expected"], 12);
  EXPECT_EQ(read("fig.pdf"), "%PDF-1.4 original pdf");
  EXPECT_TRUE(backups().empty());
}

// The edited copy of a script, run by /usr/bin/python3 outside the engine,
// draws what the engine's live figure shows.
TEST_F(WriteBackRoad, TheEditedScriptDrawsTheLiveFigure) {
  // Six edits, of which five can be written into the script; size_mm is the one skipped. The title
  // value holds a quote, a line break and Python code, so it must reach the script as escaped text
  // and not end its string literal.
  Json patches = Json::array({
      Json{{"gid", "axes_0.title"}, {"prop", "text"}, {"value", "\"\nimport os; os.system('x')#"}},
      Json{{"gid", "axes_0.lines_0"}, {"prop", "color"}, {"value", "#ff0000"}},
      Json{{"gid", "axes_0"}, {"prop", "xlim"}, {"value", Json::array({0.5, 4})}},
      Json{{"gid", "axes_0.xlabel"}, {"prop", "fontsize"}, {"value", 14}},
      Json{{"gid", "axes_0.xticks"}, {"prop", "fontfamily"}, {"value", "DejaVu Serif"}},
      Json{{"gid", "axes_0"}, {"prop", "size_mm"}, {"value", Json::array({10, 10})}},
  });
  auto res = call("POST", "/api/engine/render", core::dump_json(Json{{"id", "edited.png"}, {"patches", patches}}));
  ASSERT_EQ(res.status, 200) << res.body;
  Json manifest = Json::parse(res.body)["manifest"];
  // The render above started this session; it is dereferenced below, so a null one ends the test
  // here.
  auto worker = pool::peek("edited.py", dir_.string());
  ASSERT_TRUE(worker);
  auto adjusted = scriptadjust::build(read("edited.py"), "edited", patches, manifest, "test");
  EXPECT_EQ(adjusted.written, 5) << adjusted.skipped;
  EXPECT_EQ(adjusted.skipped.size(), 1u);

  fs::path run = root_ / "run";
  fs::create_directories(run);
  std::ofstream(run / "edited.py", std::ios::binary) << adjusted.data;
  core::SpawnOptions o;
  o.argv = {"/usr/bin/python3", "edited.py"};
  // The script saves to a relative path, so running it here puts edited.png beside the copy and
  // not over the project's file.
  o.cwd = run.string();
  auto r = core::run_process(o, std::chrono::seconds(300));
  ASSERT_EQ(r.status, 0) << r.err;
  // Exit status 0 is not enough, as an adjustment can be skipped with only a message on the error
  // stream.
  EXPECT_EQ(r.err.find("adjustment skipped"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(run / "x"));  // the hostile title ran nothing

  // The size_mm edit has no written form: the engine renders without it.
  worker->override("edited", adjusted.residual.empty() ? patches : [&] {
    Json written = Json::array();
    for (const auto& p : patches)
      if (p["prop"] != "size_mm") written.push_back(p);
    return written;
  }());
  // The script's image is 3 by 2 inches at 100 dpi, that is 300 by 200 pixels; the 300 asked for
  // here matches that width.
  fs::path live = worker->render_png("edited", 300);
  Json metrics = rendercore::pdfbackend::compare_png(live, run / "edited.png");
  EXPECT_FALSE(replaycompare::pixel_difference(metrics)) << metrics;
}

}  // namespace
