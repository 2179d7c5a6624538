// The runner of native preparation plans with the real native runner in
// /usr/bin/python3 and matplotlib: a script that draws and stops at its
// barrier is built once and its figures bound; a script that raises is a
// script_error with its traceback; one that exits with a status of its own
// is script_exited with that status and its standard error; a plan
// without a launch identity is refused before anything starts.
#include "quorvel/native/nativeprep.h"

#include "core/hashing.h"
#include "quorvel/base/testenv.h"
#include "quorvel/native/desktopproc.h"
#include "quorvel/workers/pool/envlease.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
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

// Exit with a status of their own, at the end of the script (the runner
// still stands at its end) and at once, before the runner could say so.
const char* const EXITS = R"PY(import sys
sys.stderr.write("table is empty\n")
raise SystemExit(3)
)PY";
const char* const LEAVES = R"PY(import os, sys
sys.stderr.write("leaving now\n")
sys.stderr.flush()
os._exit(4)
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
    std::ofstream(project_ / "exits.py") << EXITS;
    std::ofstream(project_ / "leaves.py") << LEAVES;
    // Kept for the process: the runs happen in child processes.
    reg_ = new nativeregistry::NativeSessionRegistry;
  }
  void TearDown() override { TempFolders::TearDown(); }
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
  nativeregistry::NativeSessionRegistry* reg_ = nullptr;
};

// Each real run lives in a child process of the test program (a death
// test's re-executed child), so the run's threads and descriptors end with
// it and never reach the tests that follow in this program.
TEST_F(NativePlan, BuiltAtTheBarrierAndEnded) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto out = run(plan("draws.py"), nullptr, reg_);
        auto s = std::dynamic_pointer_cast<nativesession::NativeSession>(
            std::static_pointer_cast<pool::WorkerSession>(out.session));
        bool ok = out.created && out.reply["stems"].contains("drawn") && s &&
                  reg_->route_for(project_.string(), "draws.py", "drawn") == s;
        end_session(s);
        auto owner = s ? std::dynamic_pointer_cast<desktopproc::DesktopProcess>(s->owner()) : nullptr;
        ok = ok && owner && owner->wait(60);
        std::fprintf(stderr, "%s\n", ok ? "built-and-ended" : out.reply.dump().c_str());
        std::fflush(stderr);
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "built-and-ended");
}

TEST_F(NativePlan, AScriptErrorAtTheBarrierEndsTheRun) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::string got = "no failure";
        try {
          run(plan("fails.py"), nullptr, reg_);
        } catch (const pool::WorkerError& e) {
          got = e.code() + "|" + e.message() + "|" +
                (e.traceback_text.find("no data here") != std::string::npos ? "traceback" : "no traceback");
        }
        std::fprintf(stderr, "%s\n", got.c_str());
        std::fflush(stderr);
        std::_Exit(got == "script_error|no data here|traceback" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "script_error");
}

TEST_F(NativePlan, AScriptsOwnExitStatusIsTheFailureWithItsStderr) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::string got;
        for (const char* script : {"exits.py", "leaves.py"}) {
          try {
            run(plan(script), nullptr, reg_);
            got += std::string(script) + ": no failure;";
          } catch (const pool::WorkerError& e) {
            got += e.code() + "|" + e.message() + "|" + e.extra.value("exit_code", core::Json(nullptr)).dump() + "|" +
                   e.traceback_text + ";";
          }
        }
        std::fprintf(stderr, "%s\n", got.c_str());
        std::fflush(stderr);
        std::_Exit(got == "script_exited|脚本以退出码 3 结束|3|table is empty\n;"
                          "script_exited|脚本以退出码 4 结束|4|leaving now\n;"
                       ? 0
                       : 1);
      },
      ::testing::ExitedWithCode(0), "script_exited");
}

TEST_F(NativePlan, NoLaunchIdentityStartsNothing) {
  try {
    run(plan("draws.py", false), nullptr, reg_);
    FAIL() << "no failure";
  } catch (const pool::WorkerError& e) {
    EXPECT_EQ(e.code(), "desktop_run_launch_invalid");
  }
  EXPECT_TRUE(reg_->list().empty());
}

}  // namespace
}  // namespace quorvel::nativeprep
