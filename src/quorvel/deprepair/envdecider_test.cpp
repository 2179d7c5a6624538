// The environment decision with real parts: the adoption modes, a user's
// own choice that detection never touches, and the pending project check.
#include "quorvel/deprepair/envdecider.h"

#include "quorvel/base/testenv.h"
#include "quorvel/deprepair/deprepair.h"
#include "quorvel/deprepair/pipindex_testsupport.h"
#include "quorvel/deprepair/prerungate.h"
#include "quorvel/envs/projectenv.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using quorvel::core::Json;
namespace ed = quorvel::envdecider;

namespace {

// Creates the parent folders first, because opening a file stream never creates them and the write
// would then fail without a sign.
void write_decider_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Gives each test a project whose only script imports seaborn, with both environment variables
// unset and the repair state reset, so a test starts in the default adoption mode unless it sets
// another one itself.
class Decider : public quorvel::testing::TempFolders {
 protected:
  void SetUp() override {
    TempFolders::SetUp();
    // Built before the two variables are unset; a saver made later would find them already gone.
    env_ = std::make_unique<quorvel::testing::SavedEnv>(
        std::vector<std::string>{"QUORVEL_WORKER_PYTHON", "QUORVEL_ENV_ADOPTION"});
    ::unsetenv("QUORVEL_WORKER_PYTHON");
    ::unsetenv("QUORVEL_ENV_ADOPTION");
    quorvel::deprepair::reset_state();
    project_ = root_ / "proj";
    write_decider_text(project_ / "fig.py", "import seaborn\nimport matplotlib.pyplot as plt\n");
  }
  void TearDown() override {
    quorvel::deprepair::reset_state();
    env_.reset();
    TempFolders::TearDown();
  }
  // Creates the project's venv and records it the way a user's choice is recorded; the returned
  // interpreter path is what the decision must pin.
  std::string choose_venv() {
    const std::string py = quorvel::testing::make_venv(project_ / ".venv");
    quorvel::projectenv::RememberArgs ra;
    ra.python = py;
    ra.trigger = "user_selected";
    EXPECT_TRUE(quorvel::projectenv::remember(project_, ra));
    return py;
  }
  std::unique_ptr<quorvel::testing::SavedEnv> env_;
  fs::path project_;
};

}  // namespace

TEST_F(Decider, ConfirmModeDecidesNothing) {
  ::setenv("QUORVEL_ENV_ADOPTION", "confirm", 1);
  EXPECT_EQ(ed::decide_environment_pinned(project_.string(), "fig.py"), Json::object());
  EXPECT_TRUE(ed::environment_decision_is_noop(project_.string(), "fig.py"));
  EXPECT_FALSE(ed::project_check_pending(project_.string(), "fig.py", Json{{"unknown", {"seaborn"}}}));
  ::setenv("QUORVEL_ENV_ADOPTION", "legacy", 1);
  // Only the mode differs from the checks above, so this shows that the no-op answer came from the
  // confirm mode and not from the project. It relies on the variable being read again on each
  // call.
  EXPECT_FALSE(ed::environment_decision_is_noop(project_.string(), "fig.py"));
}

TEST_F(Decider, AUsersChoiceIsPinnedAndNeverReplaced) {
  const std::string py = choose_venv();
  EXPECT_TRUE(ed::environment_decision_is_noop(project_.string(), "fig.py"));
  Json d = ed::decide_environment_pinned(project_.string(), "fig.py");
  EXPECT_EQ(d["python"], py) << d.dump();
  EXPECT_TRUE(d["adopted"].is_null());
  EXPECT_EQ(d["rejected"], Json::array()) << "no candidate was evaluated";
  EXPECT_EQ(quorvel::projectenv::remembered_record(project_)["trigger"], "user_selected");
}

TEST_F(Decider, APendingCheckOfTheProjectsVenvBeforeTheClick) {
  // A project venv without a cached result is never started before the
  // user clicks run: the check is pending.
  quorvel::testing::make_venv(project_ / ".venv");
  auto st = quorvel::prerungate::static_plan_payload(project_, "fig.py");
  // The payload is dereferenced below, so the test has to stop here when no plan could be formed.
  ASSERT_TRUE(st);
  EXPECT_TRUE(ed::project_check_pending(project_.string(), "fig.py", *st));
  EXPECT_FALSE(ed::project_check_pending(project_.string(), "fig.py", Json::object())) << "nothing to provide";
}
