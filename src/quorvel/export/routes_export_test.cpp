// The export routes in process with a real project: a request whose
// selected sources are refused after its job was registered answers 409
// artifact_source_unavailable and leaves no job in the table.
#include "core/json.h"
#include "quorvel/base/config.h"
#include "quorvel/base/testenv.h"
#include "quorvel/export/exportjob.h"
#include "quorvel/export/routes.h"
#include "quorvel/http/app.h"
#include "quorvel/http/errors.h"
#include "quorvel/project/open/projects.h"
#include "quorvel/rendercore/codecs/raster.h"
#include "quorvel/workers/render/panel_door.h"
#include "quorvel/workers/render/sourceadmit.h"

#include <gtest/gtest.h>

#include <fstream>

namespace fs = std::filesystem;
using namespace quorvel;
using quorvel::core::Json;

namespace {

// Each test runs with one open project whose folder holds only fig.png, and with an empty job
// table. Requests go straight into app_.handle, so status and body come from the registered routes
// and error handlers without a socket.
class ExportRoutes : public quorvel::testing::TempFolders {
 protected:
  void SetUp() override {
    TempFolders::SetUp();
    http::ProjectTable::instance().clear();
    exportjob::clear_jobs();
    dir_ = root_ / "figs";
    fs::create_directories(dir_);
    // The buffer holds 4 * 3 * 3 = 36 bytes of 0xff, which has to agree with the three dimensions
    // given to from_bytes below.
    std::string white(4 * 3 * 3, static_cast<char>(0xff));
    std::ofstream(dir_ / "fig.png", std::ios::binary)
        << rendercore::encode_png(rendercore::RasterBuffer::from_bytes(4, 3, 3, white));
    pj_ = http::open_project(dir_.string())["id"].get<std::string>();
    panel_door::install_source_host([](const fs::path&) { return false; });
    http::install_error_handlers(app_);
    exportroutes::register_export_routes(app_);
  }
  void TearDown() override {
    exportjob::clear_jobs();
    sourceadmit::set_host({});
    http::reset_projects(false);
    TempFolders::TearDown();
  }
  http::Response post(const std::string& path, const Json& body) {
    http::Request req;
    req.method = "POST";
    req.path = path;
    // The project is named in the query only when pj_ is set; a test clears pj_ to send a request
    // that names no project.
    if (!pj_.empty()) req.query.emplace("pj", pj_);
    req.headers.emplace("Content-Type", "application/json");
    req.body = body.dump();
    http::Response res;
    app_.handle(req, res);
    return res;
  }
  // The given members are laid over a default panel, so a test states only what differs. The
  // default lies inside the page: 5 + 40 = 45 of 60 mm across and 5 + 30 = 35 of 40 mm down.
  static Json canvas(const Json& panel) {
    Json objects = Json::array({Json{{"type", "panel"}, {"x_mm", 5}, {"y_mm", 5}, {"w_mm", 40}, {"h_mm", 30}}});
    objects[0].update(panel);
    return Json{{"scope", "canvas"},
                {"formats", {"pdf"}},
                {"filename", "refused"},
                {"canvas", {{"page_w_mm", 60}, {"page_h_mm", 40}, {"objects", objects}}}};
  }
  fs::path dir_;
  std::string pj_;
  http::App app_;
};

TEST_F(ExportRoutes, ARefusedSelectedSourceLeavesNoJobBehind) {
  // This cannot describe fig.png by accident: the eight byte signature of a PNG alone is longer
  // than the size of 3 claimed here.
  const Json expected_other{{"bytes_sha256", std::string(64, 'a')}, {"size_bytes", 3}};
  struct Case {
    const char* what;
    Json panel;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"bytes changed since the interface saw them",
       {{"id", "fig.png"}, {"source_policy", "selected-artifact-v1"}, {"expected_source", expected_other}},
       "source_changed"},
      {"selected file missing", {{"id", "gone.png"}, {"source_policy", "selected-artifact-v1"}}, "source_unreadable"},
  };
  for (const char* route : {"/api/export", "/api/export/start"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(route) + ": " + c.what);
      http::Response res = post(route, canvas(c.panel));
      // A wrong status ends the test here, so the lines below read only an error answer.
      ASSERT_EQ(res.status, 409) << res.body;
      Json answer = Json::parse(res.body);
      EXPECT_EQ(answer["code"], "artifact_source_unavailable");
      EXPECT_EQ(answer["params"]["reason"], c.reason) << res.body;
      // Counted after each request rather than once at the end, so that a job left behind is
      // reported under the route and case that left it.
      EXPECT_EQ(exportjob::snapshot()["count"], 0) << exportjob::snapshot().dump();
    }
  }
}

// Names the file system cannot hold are refused with the reason the
// dialog gives, on every route, before anything is written; the longest name
// that fits is exported.
TEST_F(ExportRoutes, NamesAreCountedInTheBytesAFileNameHolds) {
  auto cjk = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "图";
    return s;
  };
  auto body = [&](const std::string& name) {
    Json b = canvas(Json{{"id", "fig.png"}});
    b["filename"] = name;
    return b;
  };
  // The three names meet two limits. 78 characters make 234 bytes and 120 make 360, both too many
  // bytes, while 121 letters are only 121 bytes, fewer than the 231 accepted below, and are
  // refused for their number of characters.
  for (const std::string& name : {cjk(120), cjk(78), std::string(121, 'x')}) {
    SCOPED_TRACE(name.size());
    Json v = Json::parse(post("/api/export/validate", body(name)).body);
    EXPECT_EQ(v["ok"], false);
    EXPECT_EQ(v["error"]["code"], "bad_filename");
    EXPECT_EQ(v["error"]["params"]["reason"], "too_long");
    for (const char* route : {"/api/export", "/api/export/start"}) {
      http::Response res = post(route, body(name));
      EXPECT_EQ(res.status, 400) << route << ": " << res.body;
      EXPECT_EQ(Json::parse(res.body)["params"]["reason"], "too_long") << route;
    }
  }
  EXPECT_EQ(exportjob::snapshot()["count"], 0);
  // 77 characters of three bytes and the longest suffix fit.
  Json ok = body(cjk(77));
  ok["include_style_check_report"] = true;
  ok["style_check_report"] = Json{{"issues", Json::array()}};
  ok["overwrite"] = "rename";
  // The second round sends the same name again with overwrite set to rename, so it meets the files
  // of the first round and must still end with files that exist.
  for (int round = 0; round < 2; ++round) {
    http::Response res = post("/api/export", ok);
    ASSERT_EQ(res.status, 200) << res.body;
    Json job = Json::parse(res.body);
    EXPECT_EQ(job["status"], "done") << res.body;
    for (const auto& f : job["files"]) EXPECT_TRUE(fs::exists(config::project_export_dir(dir_) / f["name"].get<std::string>())) << f;
  }
}

// A background export checks its body before it asks for a project: a bad
// body is 400 with or without one, a good one without a project is 409, and
// neither leaves a job behind.
TEST_F(ExportRoutes, StartChecksTheRequestBeforeTheProject) {
  // Both steps are needed: the first empties the project table, the second stops post() from
  // naming a project.
  http::reset_projects(false);
  pj_.clear();
  // This request is wrong in two ways, with an unsupported format and no project. The code
  // unsupported_format in the answer shows which check ran first.
  http::Response bad = post("/api/export/start", Json{{"scope", "canvas"}, {"formats", {"gif"}}, {"filename", "x"}});
  EXPECT_EQ(bad.status, 400) << bad.body;
  EXPECT_EQ(Json::parse(bad.body)["code"], "unsupported_format");
  http::Response good = post("/api/export/start", canvas(Json{{"id", "fig.png"}}));
  EXPECT_EQ(good.status, 409) << good.body;
  EXPECT_EQ(Json::parse(good.body)["code"], "no_project");
  EXPECT_EQ(exportjob::snapshot()["count"], 0) << exportjob::snapshot().dump();
}

}  // namespace
