// The Python switch a remedy proposes after a version failure, with the
// engine's own wiring: the environment check of the environment route
// probes a real venv of the system Python, and the switch target names that
// venv when its version meets the project's declared `requires-python`, and
// only the version when it does not or a global interpreter pins the choice.
#include "core/json.h"
#include "quorvel/envs/envadvice.h"
#include "quorvel/envs/routes.h"
#include "quorvel/host/wiring.h"
#include "quorvel/prep/prepfollow.h"

#include "quorvel/deprepair/pipindex_testsupport.h"
#include "quorvel/workers/testroutes.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace fs = std::filesystem;
using namespace quorvel;
using quorvel::core::Json;

namespace {

class PythonSwitchRoad : public quorvel::testing::RouteTest {
 protected:
  void SetUp() override {
    RouteTest::SetUp();
    saved_advice_ = *envadvice::services();
    saved_follow_ = prepfollow::services();
    unsetenv("QUORVEL_WORKER_PYTHON");
    write("fig.py", "import matplotlib.pyplot as plt\nplt.plot([1, 2])\nplt.savefig('fig.png')\n");
    bind_project(R"({"scripts": {}})");
    http::register_environment_routes(app_);
    wiring::install_pool_wiring();
    wiring::install_environment_services();
    wiring::install_prep_followups();
    envadvice::reset_cache();
  }
  void TearDown() override {
    unsetenv("QUORVEL_WORKER_PYTHON");
    envadvice::reset_cache();
    envadvice::set_services(saved_advice_);
    prepfollow::set_services(saved_follow_);
    RouteTest::TearDown();
  }
  void declare(const std::string& requires_python) {
    write("pyproject.toml", "[project]\nname = \"figs\"\nrequires-python = \"" + requires_python + "\"\n");
  }
  // What the remedy asks after an attempt failed on a Python 3.9.
  Json target() {
    const Json error{{"code", "project_env_unsupported_python"}, {"params", {{"version", "3.9.18"}}}};
    return prepfollow::services().python_switch_target(dir_, "fig.py", error, Json::array(), "");
  }
  envadvice::Services saved_advice_;
  prepfollow::Services saved_follow_;
};

}  // namespace

TEST_F(PythonSwitchRoad, AHealthyVenvOfAFittingVersionIsProposed) {
  quorvel::testing::make_venv(dir_ / ".venv");
  // Before any check the venv is only a hint: the version alone.
  declare(">=3.11,<3.12");
  EXPECT_EQ(target(), (Json{{"to", "3.11"}, {"env", nullptr}}));

  auto checked = call("POST", "/api/engine/environment/check", R"({"scope": "project"})");
  ASSERT_EQ(checked.status, 200) << checked.body;
  const Json rec = core::parse_json(checked.body)["recommendation"];
  Json venv = nullptr;
  for (const auto& c : rec["candidates"])
    if (c["name"] == ".venv") venv = c;
  ASSERT_TRUE(venv.is_object()) << rec.dump();
  ASSERT_EQ(venv["status"], "healthy") << venv.dump();
  const std::string version = venv["health"]["python_version"];
  ASSERT_EQ(version.rfind("3.11.", 0), 0u) << version;

  // (declared requirement, global interpreter, expected target)
  struct Case {
    std::string requires_python;
    bool pinned;
    Json want;
  };
  const Json env{{"id", venv["id"]}, {"generation", venv["generation"]}, {"name", ".venv"}, {"version", version}};
  const std::vector<Case> cases = {
      {">=3.11,<3.12", false, Json{{"to", "3.11"}, {"env", env}}},
      {">=3.10", false, Json{{"to", "3.11"}, {"env", env}}},
      {">=3.12", false, Json{{"to", "3.14"}, {"env", nullptr}}},      // the venv does not fit
      {"==" + version, false, Json{{"to", "3.11"}, {"env", env}}},     // its full version meets the patch clause
      {">=3.11,!=" + version, false, Json{{"to", "3.14"}, {"env", nullptr}}},
      {">=3.11,<3.12", true, Json{{"to", "3.11"}, {"env", nullptr}}},  // pinned: only the version
  };
  for (const auto& c : cases) {
    declare(c.requires_python);
    if (c.pinned) setenv("QUORVEL_WORKER_PYTHON", QUORVEL_TEST_PYTHON, 1);
    EXPECT_EQ(target(), c.want) << c.requires_python << (c.pinned ? " pinned" : "");
    unsetenv("QUORVEL_WORKER_PYTHON");
  }
}
