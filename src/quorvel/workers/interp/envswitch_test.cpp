// The switch after a missing module, with real venvs and real probes: only
// recommended in the confirm mode; a project without a venv adopts a
// machine interpreter that has the module; a project whose venv lacks it
// keeps its venv.
#include "quorvel/workers/interp/envswitch.h"
#include "testpaths.h"

#include "core/strutil.h"
#include "quorvel/base/config.h"
#include "quorvel/base/testenv.h"
#include "quorvel/envs/projectenv.h"
#include "quorvel/workers/interp/workerpython.h"

#include <gtest/gtest.h>

#include <fstream>

namespace quorvel::envswitch {
namespace {

namespace fs = std::filesystem;

class EnvSwitch : public quorvel::testing::TempFolders {
 protected:
  quorvel::testing::SavedEnv saved{{projectenv::ADOPTION_ENV, projectenv::USER_ENV_DISCOVERY_ENV}};
  fs::path project;
  void SetUp() override {
    TempFolders::SetUp();
    ::unsetenv(projectenv::ADOPTION_ENV);
    ::unsetenv(projectenv::USER_ENV_DISCOVERY_ENV);
    project = root_ / "paper";
    fs::create_directories(project);
    projectenv::set_engine_folder(std::string(QUORVEL_SOURCE_DIR) + "/worker");
    workerpython::reset_worker_python();
  }
  void TearDown() override {
    projectenv::set_engine_folder("");
    workerpython::reset_worker_python();
    TempFolders::TearDown();
  }
  // A venv over Debian's interpreter with one module of its own.
  void venv_with(const std::string& module) {
    fs::path v = project / ".venv";
    ASSERT_EQ(std::system(("/usr/bin/python3 -m venv --without-pip --system-site-packages " + v.string()).c_str()), 0);
    for (const auto& e : fs::directory_iterator(v / "lib"))
      std::ofstream(e.path() / "site-packages" / (module + ".py")) << "MARK = 1\n";
  }
};

TEST_F(EnvSwitch, TheConfirmModeOnlyRecommends) {
  venv_with("qvonly");
  ::setenv(projectenv::ADOPTION_ENV, "confirm", 1);
  Json out = switch_environment(project.string(), "fig.py", "qvonly");
  EXPECT_FALSE(out["ok"].get<bool>()) << out.dump();
  EXPECT_EQ(out["code"], projectenv::CODE_CONFIRMATION_REQUIRED);
  EXPECT_EQ(out["recommended"]["id"].get<std::string>().size(), 16u);
  EXPECT_EQ(out["recommended"]["script"], "fig.py");
  EXPECT_TRUE(projectenv::remembered_record(project).is_null());
}

TEST_F(EnvSwitch, TheDetectModeAdoptsTheVenvThatHasTheModule) {
  venv_with("qvonly");
  Json out = switch_environment(project.string(), "fig.py", "qvonly");
  ASSERT_TRUE(out["ok"].get<bool>()) << out.dump();
  Json record = projectenv::remembered_record(project);
  EXPECT_EQ(record["trigger"], "missing_dependency");
  EXPECT_EQ(record["module"], "qvonly");
  EXPECT_EQ(record["python_relative"], ".venv/bin/python");
}

TEST_F(EnvSwitch, AVenvThatLacksTheModuleIsKept) {
  venv_with("qvother");
  Json out = switch_environment(project.string(), "fig.py", "qvonly");
  EXPECT_FALSE(out["ok"].get<bool>());
  EXPECT_EQ(out["code"], "project_env_module_missing") << out.dump();
  EXPECT_FALSE(out.contains("adopted"));
  EXPECT_TRUE(projectenv::remembered_record(project).is_null());
}

TEST_F(EnvSwitch, AProjectWithoutAVenvAdoptsAMachineInterpreterWithTheModule) {
  // Debian's interpreter has numpy; the machine's interpreters are probed
  // in chain order and the first one that has it is adopted.
  Json out = switch_environment(project.string(), "fig.py", "numpy");
  if (!core::json_bool(out, "ok")) GTEST_SKIP() << "no interpreter here has numpy: " << out.dump();
  EXPECT_EQ(out["adopted"], "system");
  Json record = projectenv::remembered_record(project);
  EXPECT_EQ(record["automatic"], true);
  EXPECT_EQ(record["trigger"], "missing_dependency");
  EXPECT_EQ(record["python"], out["python"]);
  EXPECT_TRUE(user_interpreter_in_effect(project.string()));
  // The user's explicit default chain is never switched by the machine.
  projectenv::remember_default(project);
  EXPECT_FALSE(machine_chosen_interpreter(project.string()));
  projectenv::reset_cache(project);
  Json again = switch_environment(project.string(), "fig.py", "numpy");
  EXPECT_FALSE(again["ok"].get<bool>()) << again.dump();
}

}  // namespace
}  // namespace quorvel::envswitch
