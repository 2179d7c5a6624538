// The runner of native preparation plans with the real native runner in
// /usr/bin/python3 and matplotlib: a script that draws and stops at its
// barrier is built once and its figures bound; a script that raises is a
// script_error with its traceback; a plan without a launch identity is refused before anything starts.
#include "quorvel/native/nativeprep.h"

#include "core/hashing.h"
#include "quorvel/base/testenv.h"
#include "quorvel/native/desktopproc.h"
#include "quorvel/workers/envlease.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace quorvel::nativeprep {
namespace {

const char* const DRAWS = R"PY(import matplotlib
import matplotlib.pyplot as plt
fig, ax = plt.subplots(figsize=(3, 2))
ax.plot([0, 1], [1, 0])
fig.savefig("drawn.png")
plt.show()
)PY";

const char* const FAILS = R"PY(import matplotlib
raise FileNotFoundError("no data here")
)PY";

class NativePlan : public quorvel::testing::TempFolders {
 protected:
  void SetUp() override {
    TempFolders::SetUp();
    envlease::reset_for_tests();
    project_ = root_ / "proj";
    std::filesystem::create_directories(project_);
    std::ofstream(project_ / "draws.py") << DRAWS;
    std::ofstream(project_ / "fails.py") << FAILS;
    reg_ = std::make_unique<nativeregistry::NativeSessionRegistry>();
  }
  void TearDown() override {
    reg_->shutdown_all();
    TempFolders::TearDown();
  }
  preparation::PlanPtr plan(const std::string& script, bool identity = true) {
    preparation::PreparationPlan p;
    p.plan_id = "prep-" + core::random_hex(16);
    p.project_id = "pj";
    p.project_root = project_.string();
    p.interpreter = "/usr/bin/python3";
    p.script = script;
    p.entry = "__main__";
    p.target = preparation::TARGET_SCRIPT;
    p.execution = "native";
    if (identity) p.native_spec = core::Json{{"profile", "native"}, {"cwd_mode", "project_root"}};
    return std::make_shared<const preparation::PreparationPlan>(p);
  }
  std::filesystem::path project_;
  std::unique_ptr<nativeregistry::NativeSessionRegistry> reg_;
};

TEST_F(NativePlan, BuiltAtTheBarrierAndEnded) {
  auto out = run(plan("draws.py"), nullptr, reg_.get());
  EXPECT_TRUE(out.created);
  ASSERT_TRUE(out.reply["stems"].contains("drawn")) << out.reply.dump();
  auto s = std::dynamic_pointer_cast<nativesession::NativeSession>(std::static_pointer_cast<pool::WorkerSession>(out.session));
  ASSERT_TRUE(s);
  EXPECT_EQ(reg_->route_for(project_.string(), "draws.py", "drawn"), s);
  end_session(s);
  auto owner = std::dynamic_pointer_cast<desktopproc::DesktopProcess>(s->owner());
  ASSERT_TRUE(owner);
  EXPECT_TRUE(owner->wait(60));
}

TEST_F(NativePlan, AScriptErrorAtTheBarrierEndsTheRun) {
  try {
    run(plan("fails.py"), nullptr, reg_.get());
    FAIL() << "no failure";
  } catch (const pool::WorkerError& e) {
    EXPECT_EQ(e.code(), "script_error");
    EXPECT_NE(e.traceback_text.find("no data here"), std::string::npos) << e.traceback_text;
    EXPECT_EQ(e.message(), "no data here");
  }
}

TEST_F(NativePlan, NoLaunchIdentityStartsNothing) {
  try {
    run(plan("draws.py", false), nullptr, reg_.get());
    FAIL() << "no failure";
  } catch (const pool::WorkerError& e) {
    EXPECT_EQ(e.code(), "desktop_run_launch_invalid");
  }
  EXPECT_TRUE(reg_->list().empty());
}

}  // namespace
}  // namespace quorvel::nativeprep
