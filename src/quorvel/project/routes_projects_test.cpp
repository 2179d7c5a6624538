// The project routes in process: the answers of a failed opening, the
// pinned and recent lists, per-project settings, save-as refusals, and the
// place of the watcher stop in the engine's ordered exit.
#include "core/json.h"
#include "quorvel/project/open/projectcopy.h"
#include "quorvel/base/config.h"
#include "quorvel/base/shutdown.h"
#include "quorvel/base/testenv.h"
#include "quorvel/http/app.h"
#include "quorvel/project/open/context.h"
#include "quorvel/http/errors.h"
#include "quorvel/project/open/projects.h"
#include "quorvel/project/routes.h"
#include "quorvel/http/server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>

namespace fs = std::filesystem;
using namespace quorvel;
using namespace quorvel::http;
using quorvel::core::Json;

namespace {

// Drives the routes in process through App::handle, without a socket. The project table is shared
// by the whole process, so it is emptied before and after each test to keep one test's projects
// out of the next.
class OpenRoute : public quorvel::testing::TempFolders {
 protected:
  void SetUp() override {
    TempFolders::SetUp();
    ProjectTable::instance().clear();
    // The routes refuse by throwing, so these handlers are needed for a refusal to come back as
    // the status and JSON body that the tests read.
    install_error_handlers(app_);
    register_project_routes(app_);
  }
  void TearDown() override {
    ProjectTable::instance().clear();
    TempFolders::TearDown();
  }
  // Sends the path as given, without "create" or "default", so the folder is not made and a
  // success would become the default project.
  Response open(const fs::path& path) {
    Request req;
    req.method = "POST";
    req.path = "/api/projects/open";
    req.body = core::dump_json(Json{{"path", path.string()}});
    Response res;
    app_.handle(req, res);
    return res;
  }
  App app_;
};

// Four different causes must share one code and one status, with the cause's own text both as the
// message and as the reason parameter.
TEST_F(OpenRoute, AFailedOpeningAnswersOpenProjectFailedWithItsReason) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;  // prepares the project folder; none: no folder
    const char* message_start;
  };
  // The empty start in the third case matches any message, since that text comes from a failed
  // write; the separate check that the message isn't empty still covers it.
  const std::vector<Case> cases = {
      {"registry that is not JSON",
       [](const fs::path& d) { std::ofstream(d / "quorvel_registry.json") << "{not json"; }, "注册表不是合法 JSON: "},
      {"registry without a scripts table",
       [](const fs::path& d) { std::ofstream(d / "quorvel_registry.json") << R"({"figures": {}})"; },
       "注册表缺少 scripts 表: "},
      {"draft that cannot be written (a folder holds the registry's name)",
       [](const fs::path& d) { fs::create_directories(d / "quorvel_registry.json" / "x"); }, ""},
      {"missing folder", nullptr, "目录不存在: "},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The folders are numbered in case order, which is why the check after the loop finds the
    // first case's file under p0.
    fs::path dir = root_ / ("p" + std::to_string(n++));
    // The nullptr of the last case makes an empty function, which tests false, so its folder is
    // never created.
    if (c.make) {
      fs::create_directories(dir);
      c.make(dir);
    }
    Response res = open(dir);
    ASSERT_EQ(res.status, 400) << c.what << ": " << res.body;
    Json body = Json::parse(res.body);
    EXPECT_EQ(body["code"], "open_project_failed") << c.what;
    std::string message = body["error"].get<std::string>();
    // rfind with position 0 can match at the start alone, which makes this a prefix test.
    EXPECT_EQ(message.rfind(c.message_start, 0), 0u) << c.what << ": " << message;
    EXPECT_FALSE(message.empty()) << c.what;
    EXPECT_EQ(body["params"], Json({{"reason", message}})) << c.what;
    // A failed opening must leave no half-open project in the table.
    EXPECT_TRUE(ProjectTable::instance().snapshot().empty()) << c.what;
  }
  // The invalid file is left as it was.
  std::ifstream in(root_ / "p0" / "quorvel_registry.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{not json");
}

TEST_F(OpenRoute, AFileIsNamedAsAFileWhenOpenedOrBrowsedAsAFolder) {
  const fs::path file = root_ / "figure.pdf";
  std::ofstream(file) << "%PDF-1.4\n";
  Response res = open(file);
  ASSERT_EQ(res.status, 400) << res.body;
  Json body = Json::parse(res.body);
  EXPECT_EQ(body["code"], "not_a_folder");
  // The open route reports the path as it was sent, whereas the browse route below resolves it
  // first.
  EXPECT_EQ(body["params"], Json({{"path", file.string()}}));
  EXPECT_EQ(body["error"].get<std::string>().rfind("这是一个文件，不是文件夹: ", 0), 0u) << body;
  EXPECT_TRUE(ProjectTable::instance().snapshot().empty());

  Request req;
  req.method = "GET";
  req.path = "/api/projects/browse";
  req.query.emplace("path", file.string());
  Response browse;
  app_.handle(req, browse);
  ASSERT_EQ(browse.status, 400) << browse.body;
  body = Json::parse(browse.body);
  EXPECT_EQ(body["code"], "not_a_folder") << body;
  // The expected parent is canonical because browse resolves links, and the temporary root may
  // itself be reached through one.
  EXPECT_EQ(body["nearest"], fs::canonical(root_).string());
}

// Like the fixture above, with the save-as route added and with projects that really open, so its
// teardown resets the projects before the temporary folders go.
class ProjectRoutes : public quorvel::testing::TempFolders {
 protected:
  void SetUp() override {
    TempFolders::SetUp();
    ProjectTable::instance().clear();
    install_error_handlers(app_);
    register_project_routes(app_);
    register_saveas_route(app_);
  }
  void TearDown() override {
    reset_projects(false);
    TempFolders::TearDown();
  }
  // {status, body} of one request.
  std::pair<int, Json> call(const std::string& method, const std::string& path, const Json& body) {
    Request req;
    req.method = method;
    req.path = path;
    req.body = core::dump_json(body);
    Response res;
    app_.handle(req, res);
    auto parsed = core::try_parse_json(res.body);
    // A body that isn't JSON is returned as a JSON string, so a failing comparison still prints
    // what came back.
    return {res.status, parsed ? *parsed : Json(res.body)};
  }
  // Makes a folder with one plotting script and opens it. The canonical path is returned, to be
  // compared with the stored lists.
  fs::path project(const std::string& name) {
    fs::path dir = root_ / name;
    fs::create_directories(dir);
    std::ofstream(dir / "plot.py") << "import matplotlib.pyplot as plt\nplt.savefig('fig.pdf')\n";
    auto [status, body] = call("POST", "/api/projects/open", Json{{"path", dir.string()}});
    // EXPECT is used because a gtest ASSERT returns without a value, which a function returning a
    // path can't do.
    EXPECT_EQ(status, 200) << body;
    return fs::weakly_canonical(dir);
  }
  static std::vector<std::string> paths_of(const Json& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e["path"].get<std::string>());
    return out;
  }
  App app_;
};

TEST_F(ProjectRoutes, PinningStopsAtFiftyAndWritesNothingThen) {
  auto pin = [&](const std::string& op, const fs::path& p) {
    return call("POST", "/api/projects/pinned", Json{{"op", op}, {"path", p.string()}});
  };
  // Pins p0 to p49. None of these folders is created, so this also shows that pinning doesn't
  // require the path to exist.
  for (int i = 0; i < config::PINNED_KEEP; ++i) ASSERT_EQ(pin("add", root_ / ("p" + std::to_string(i))).first, 200) << i;
  const auto full = paths_of(config::pinned_projects());
  ASSERT_EQ(full.size(), 50u);
  // The fifty-first path must be refused and the stored list must stay the same, order included.
  auto [status, body] = pin("add", root_ / "p50");
  EXPECT_EQ(status, 409);
  EXPECT_EQ(body, (Json{{"error", "收藏最多 50 个"}, {"code", "pinned_full"}, {"params", {{"max", 50}}}}));
  EXPECT_EQ(paths_of(config::pinned_projects()), full);
  // A path already pinned is no new entry; after a removal there is room.
  EXPECT_EQ(pin("add", root_ / "p7").first, 200);
  // This leaves 49 pins, so the next add brings the list back to 50 with p50 at its end.
  EXPECT_EQ(pin("remove", root_ / "p7").first, 200);
  auto [added, list] = pin("add", root_ / "p50");
  EXPECT_EQ(added, 200) << list;
  EXPECT_EQ(list["pinned"].size(), 50u);
  EXPECT_EQ(list["pinned"].back()["path"], (root_ / "p50").string());
}

TEST_F(ProjectRoutes, RemovingFromTheRecentListKeepsTheFolderAndThePins) {
  const fs::path dir = project("figs");
  ASSERT_EQ(call("POST", "/api/projects/pinned", Json{{"op", "add"}, {"path", dir.string()}}).first, 200);
  // A second recent entry shows that the removal takes out the one path and doesn't empty the
  // list.
  config::touch_recent((root_ / "elsewhere").string());
  struct Case {
    fs::path path;
    bool ok;
  };
  // The same folder comes twice: the first removal finds it, the second has nothing left to
  // remove. An unknown path answers the same way, with status 200.
  const std::vector<Case> cases = {{dir, true}, {dir, false}, {root_ / "never-opened", false}};
  for (const auto& c : cases) {
    auto [status, body] = call("POST", "/api/projects/remove", Json{{"path", c.path.string()}});
    EXPECT_EQ(status, 200) << c.path;
    EXPECT_EQ(body, (Json{{"ok", c.ok}})) << c.path;
  }
  EXPECT_EQ(paths_of(config::recent_projects()), std::vector<std::string>{(root_ / "elsewhere").string()});
  EXPECT_EQ(paths_of(config::pinned_projects()), std::vector<std::string>{dir.string()});
  EXPECT_TRUE(fs::is_regular_file(dir / "plot.py")) << "the folder is never deleted";
  EXPECT_TRUE(ProjectTable::instance().get(project_id(dir))) << "the open project stays open";
}

TEST_F(ProjectRoutes, ASettingsFolderThatCannotBeMadeSavesNothing) {
  const fs::path dir = project("figs");
  const fs::path out = root_ / "out";
  auto [status, body] = call("PATCH", "/api/project/settings", Json{{"export_dir", out.string()}});
  ASSERT_EQ(status, 200) << body;
  // This saved state is the reference: after each refused patch the settings must equal it.
  const Json saved = config::project_settings(dir.string());
  std::ofstream(root_ / "a-file") << "x";
  // A path below a regular file can't be created as a folder, so this fails whatever the
  // permissions are.
  const std::string blocked = (root_ / "a-file" / "sub").string();
  struct Case {
    Json patch;
    const char* key;
  };
  // In the second case export_dir is handled first and succeeds, then backup_dir fails. Neither
  // the good folder nor allow_write_back may reach the stored settings.
  const std::vector<Case> cases = {
      {Json{{"export_dir", blocked}}, "export_dir"},
      {Json{{"export_dir", (root_ / "other").string()}, {"backup_dir", blocked}, {"allow_write_back", true}},
       "backup_dir"},
  };
  for (const auto& c : cases) {
    auto [s, b] = call("PATCH", "/api/project/settings", c.patch);
    EXPECT_EQ(s, 400) << c.key << ": " << b;
    EXPECT_EQ(b["code"], "settings_dir_unusable") << c.key;
    EXPECT_EQ(b["params"]["key"], c.key);
    const std::string reason = b["params"]["reason"].get<std::string>();
    EXPECT_FALSE(reason.empty()) << c.key;
    EXPECT_EQ(b["error"], std::string(c.key) + " 不可用: " + reason);
    EXPECT_EQ(config::project_settings(dir.string()), saved) << c.key << ": nothing is saved";
  }
}

TEST_F(ProjectRoutes, SaveAsAnswersACopyErrorWithItsCodeAndStatus) {
  const fs::path dir = project("Figures");
  const fs::path crowded = root_ / "crowded", empty = root_ / "empty";
  fs::create_directories(crowded / "Figures");
  // Together with the plain "Figures" this takes 99 names, up to "Figures 99"; the test ends by
  // checking that "Figures 100" wasn't tried.
  for (int n = 2; n <= 99; ++n) fs::create_directories(crowded / ("Figures " + std::to_string(n)));
  fs::create_directories(empty);
  struct Case {
    const char* what;
    std::function<void()> prepare;
    fs::path parent;
    int status;
    Json body;
  };
  const std::vector<Case> cases = {
      {"every name taken", [] {}, crowded, 400,
       Json{{"error", "目标位置已有太多同名文件夹"}, {"code", "project_copy_dest_invalid"}, {"params", {{"name", "Figures"}}}}},
      // A sparse file: 2 GiB and one byte that cost no disk.
      {"2 GiB and one byte",
       [&] {
         std::ofstream(dir / "big.bin");
         // The file is made in the second case's own preparation, so the first case still copies a
         // small project and fails on the names rather than on the size.
         fs::resize_file(dir / "big.bin", projectcopy::MAX_BYTES + 1);
       },
       empty, 413,
       Json{{"error", "项目文件夹太大，没有另存"}, {"code", "project_copy_too_large"}, {"params", {{"limit_mb", 2048}}}}},
  };
  for (const auto& c : cases) {
    c.prepare();
    auto [status, body] = call("POST", "/api/project/save-as", Json{{"parent", c.parent.string()}});
    EXPECT_EQ(status, c.status) << c.what << ": " << body;
    EXPECT_EQ(body, c.body) << c.what;
  }
  // The size refusal must come before anything is written at the destination.
  EXPECT_TRUE(fs::is_empty(empty)) << "nothing was created";
  EXPECT_FALSE(fs::exists(crowded / "Figures 100"));
}


}  // namespace
