// The project routes in process: the answers of a failed opening, and the
// place of the watcher stop in the engine's ordered exit.
#include "core/json.h"
#include "quorvel/host/shutdown.h"
#include "quorvel/host/testenv.h"
#include "quorvel/http/app.h"
#include "quorvel/http/context.h"
#include "quorvel/http/errors.h"
#include "quorvel/http/projects.h"
#include "quorvel/http/routes.h"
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

class OpenRoute : public quorvel::testing::TempFolders {
 protected:
  void SetUp() override {
    TempFolders::SetUp();
    ProjectTable::instance().clear();
    install_error_handlers(app_);
    register_project_routes(app_);
  }
  void TearDown() override {
    ProjectTable::instance().clear();
    TempFolders::TearDown();
  }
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

TEST_F(OpenRoute, AFailedOpeningAnswersOpenProjectFailedWithItsReason) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;  // prepares the project folder; none: no folder
    const char* message_start;
  };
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
    fs::path dir = root_ / ("p" + std::to_string(n++));
    if (c.make) {
      fs::create_directories(dir);
      c.make(dir);
    }
    Response res = open(dir);
    ASSERT_EQ(res.status, 400) << c.what << ": " << res.body;
    Json body = Json::parse(res.body);
    EXPECT_EQ(body["code"], "open_project_failed") << c.what;
    std::string message = body["error"].get<std::string>();
    EXPECT_EQ(message.rfind(c.message_start, 0), 0u) << c.what << ": " << message;
    EXPECT_FALSE(message.empty()) << c.what;
    EXPECT_EQ(body["params"], Json({{"reason", message}})) << c.what;
    EXPECT_TRUE(ProjectTable::instance().snapshot().empty()) << c.what;
  }
  // The invalid file is left as it was.
  std::ifstream in(root_ / "p0" / "quorvel_registry.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{not json");
}

// The engine's own assembly registers its exit steps; the watchers must stop
// before the workers shut down. Assembling installs process-wide hooks, so
// it happens in a child process of its own.
TEST(ExitSteps, WatchersStopBeforeTheWorkers) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        app();
        auto names = shutdown::step_names();
        auto watchers = std::find(names.begin(), names.end(), "watchers");
        auto workers = std::find(names.begin(), names.end(), "workers");
        std::exit(watchers != names.end() && workers != names.end() && watchers < workers ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
