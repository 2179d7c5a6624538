// The export routes in process with a real project: a request whose
// selected sources are refused after its job was registered answers 409
// artifact_source_unavailable and leaves no job in the table.
#include "core/json.h"
#include "quorvel/base/testenv.h"
#include "quorvel/export/exportjob.h"
#include "quorvel/export/routes.h"
#include "quorvel/http/app.h"
#include "quorvel/http/errors.h"
#include "quorvel/project/projects.h"
#include "quorvel/rendercore/codecs/raster.h"
#include "quorvel/workers/panel_door.h"
#include "quorvel/workers/sourceadmit.h"

#include <gtest/gtest.h>

#include <fstream>

namespace fs = std::filesystem;
using namespace quorvel;
using quorvel::core::Json;

namespace {

class ExportRoutes : public quorvel::testing::TempFolders {
 protected:
  void SetUp() override {
    TempFolders::SetUp();
    http::ProjectTable::instance().clear();
    exportjob::clear_jobs();
    dir_ = root_ / "figs";
    fs::create_directories(dir_);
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
    req.query.emplace("pj", pj_);
    req.headers.emplace("Content-Type", "application/json");
    req.body = body.dump();
    http::Response res;
    app_.handle(req, res);
    return res;
  }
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
      ASSERT_EQ(res.status, 409) << res.body;
      Json answer = Json::parse(res.body);
      EXPECT_EQ(answer["code"], "artifact_source_unavailable");
      EXPECT_EQ(answer["params"]["reason"], c.reason) << res.body;
      EXPECT_EQ(exportjob::snapshot()["count"], 0) << exportjob::snapshot().dump();
    }
  }
}

}  // namespace
