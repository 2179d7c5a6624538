// Desktop-owned native runs with the real native runner in /usr/bin/python3
// and matplotlib: a question answered over the control connection, the
// figures built at the barrier, the run let go on to its end; a cancel that
// is confirmed only once the run's process group is empty (checked with
// pgrep -g), with the environment lease held until then and installs
// refused meanwhile; a kill whose delayed KILL outlives every other holder
// of the owner; and the launch identity's checks.
#include "quorvel/native/desktopproc.h"

#include "core/process.h"
#include "core/strutil.h"
#include "quorvel/base/testenv.h"
#include "quorvel/native/testrunerror.h"
#include "quorvel/workers/pool/envlease.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <thread>

namespace dp = quorvel::desktopproc;
namespace ns = quorvel::nativesession;
namespace nr = quorvel::nativeregistry;
namespace es = quorvel::execsetup;
using quorvel::core::Json;
using quorvel::testing::run_error_of;

namespace {

constexpr const char* PYTHON = "/usr/bin/python3";

const char* const ASKS = R"PY(import matplotlib
import matplotlib.pyplot as plt
import subprocess, sys
name = input("title? ")
child = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)"])
fig, ax = plt.subplots(figsize=(3, 2))
ax.set_title(name)
plt.show()
print("done", name)
)PY";

class DesktopRun : public quorvel::testing::TempFolders {
 protected:
  void SetUp() override {
    TempFolders::SetUp();
    quorvel::envlease::reset_for_tests();
    project_ = root_ / "proj";
    std::filesystem::create_directories(project_);
    std::ofstream(project_ / "asks.py") << ASKS;
    reg_ = std::make_unique<nr::NativeSessionRegistry>();
  }
  void TearDown() override {
    if (reg_) reg_->shutdown_all();
    TempFolders::TearDown();
  }
  es::ExecutionSetup spec(const std::string& stdin_mode = es::STDIN_BRIDGE) {
    es::NativeArgs a;
    a.interpreter = PYTHON;
    a.cwd = project_.string();
    a.project_root = project_.string();
    a.stdin_mode = stdin_mode;
    return es::desktop_native_spec((project_ / "asks.py").string(), a);
  }
  Json wait_question(const ns::SessionPtr& s) {
    for (int i = 0; i < 600; ++i) {
      if (auto p = s->pending_input()) return *p;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "no question came: " << s->public_state().dump();
    return nullptr;
  }
  static std::string group_members(long long pgid) {
    auto r = quorvel::core::run_process({{"pgrep", "-g", std::to_string(pgid)}}, std::chrono::seconds(10));
    return quorvel::core::trim(r.out);
  }
  std::filesystem::path project_;
  std::unique_ptr<nr::NativeSessionRegistry> reg_;
};

TEST_F(DesktopRun, AQuestionIsAnsweredTheFiguresBuiltAndTheRunEnds) {
  auto s = dp::start(dp::OwnedLaunch(spec(), "prep-" + std::string(32, 'a')), reg_.get());
  EXPECT_EQ(s->public_state()["owner"], "desktop");
  EXPECT_TRUE(s->child_pid().has_value());
  Json q = wait_question(s);
  EXPECT_EQ(q["prompt"], "title? ");
  EXPECT_EQ(s->answer_input(q["request_id"], Json("from the page")), Json({{"answered", true}, {"request_id", q["request_id"]}}));
  ASSERT_EQ(s->wait_for_state({ns::BARRIER}, 60), ns::BARRIER);
  Json built = s->ensure_built();
  ASSERT_TRUE(built["stems"].contains("asks"));
  EXPECT_TRUE(s->last_build_descriptors[0]["execution_profile"] == "native");
  // While it holds the interpreter, an install is refused and the run goes on.
  try {
    quorvel::envlease::Mutating m("/usr", std::string(PYTHON));
    ADD_FAILURE() << "an install was let in";
  } catch (const quorvel::envlease::EnvironmentBusy& e) {
    EXPECT_EQ(e.code(), "environment_in_use_by_native_session");
    EXPECT_EQ(e.native_sessions(), std::vector<std::string>{s->session_id});
  }
  s->resume();
  ASSERT_EQ(s->wait_for_state({ns::BARRIER}, 60), ns::BARRIER);  // the end of the script
  s->resume();
  auto owner = std::dynamic_pointer_cast<dp::DesktopProcess>(s->owner());
  ASSERT_TRUE(owner);
  // The child left behind in the group is ended before the end is confirmed.
  ASSERT_TRUE(owner->wait(60));
  EXPECT_EQ(group_members(owner->pid()), "");
  EXPECT_EQ(s->state(), ns::ENDED);
  EXPECT_EQ(s->public_state()["exit_code"], 0);
  EXPECT_NE(owner->stdout_tail().text().find("done from the page"), std::string::npos);
  EXPECT_TRUE(quorvel::envlease::native_sessions_on(PYTHON).empty());
  // Once the registry and the session are let go, so is the owner.
  std::weak_ptr<dp::DesktopProcess> watch = owner;
  owner.reset();
  s.reset();
  reg_->shutdown_all();
  reg_.reset();
  for (int i = 0; i < 600 && !watch.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(watch.expired()) << "the owner of an ended run is kept";
}

TEST_F(DesktopRun, ACancelIsConfirmedOnlyOnceTheGroupIsEmpty) {
  auto s = dp::start(dp::OwnedLaunch(spec(), "L2"), reg_.get());
  wait_question(s);
  auto owner = std::dynamic_pointer_cast<dp::DesktopProcess>(s->owner());
  ASSERT_TRUE(owner);
  EXPECT_NE(group_members(owner->pid()), "");
  EXPECT_EQ(quorvel::envlease::native_sessions_on(PYTHON).size(), 1u);
  // A disconnect is no end: the lease stays while the process runs.
  s->shutdown();
  EXPECT_EQ(s->state(), ns::DETACHED);
  EXPECT_EQ(quorvel::envlease::native_sessions_on(PYTHON).size(), 1u);
  auto r = s->cancel_owned();
  EXPECT_TRUE(r.confirmed);
  EXPECT_EQ(r.scope, "process_group");
  EXPECT_EQ(::kill(-static_cast<pid_t>(owner->pid()), 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_EQ(group_members(owner->pid()), "");
  EXPECT_TRUE(s->public_state()["cancelled"].get<bool>());
  EXPECT_TRUE(quorvel::envlease::native_sessions_on(PYTHON).empty());
  // A second cancel answers the same at once; the launch id is free again.
  EXPECT_TRUE(s->cancel_owned().confirmed);
  EXPECT_EQ(run_error_of([&] { reg_->reserve("L2"); }), "ok");
}

TEST_F(DesktopRun, ARunnerThatNeverConnectsOrExitsAtOnceFailsWithItsCode) {
  const auto fake = [&](const std::string& name, const std::string& body) {
    const auto path = root_ / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    es::NativeArgs a;
    a.interpreter = path.string();
    a.cwd = project_.string();
    a.project_root = project_.string();
    return es::desktop_native_spec((project_ / "asks.py").string(), a);
  };
  dp::OwnedPolicy quick;
  quick.connect_timeout = 1.0;
  quick.term_grace = 0.5;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(run_error_of([&] { dp::start(dp::OwnedLaunch(fake("gone", "exit 3"), "G", 200, quick), reg_.get()); }, true),
            "bridge_child_exited {\"code\":3}");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(run_error_of([&] { dp::start(dp::OwnedLaunch(fake("mute", "exec sleep 30"), "M", 200, quick), reg_.get()); }),
            "desktop_run_connect_timeout");
  // The process was stopped; the lease goes once its group is empty.
  for (int i = 0; i < 200 && !quorvel::envlease::native_sessions_on((root_ / "mute").string()).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(quorvel::envlease::native_sessions_on((root_ / "mute").string()).empty());
  EXPECT_EQ(run_error_of([&] { reg_->reserve("M"); }), "ok");
}

TEST_F(DesktopRun, AKillThatWaitsOutTheGraceKeepsItsOwnerUntilItHasRun) {
  // A run that ignores TERM, whose owner was never started: nothing but
  // the kill's own thread holds the owner once the caller lets go.
  const auto ready = root_ / "ignores-term";
  quorvel::core::SpawnOptions so;
  so.argv = {"/bin/sh", "-c", "trap '' TERM; : > \"$1\"; exec sleep 60", "sh", ready.string()};
  so.stdin_mode = so.stdout_mode = so.stderr_mode = quorvel::core::Stdio::Null;
  so.new_session = true;
  dp::OwnedPolicy policy;
  policy.term_grace = 0.2;
  auto owner = std::make_shared<dp::DesktopProcess>(quorvel::core::Process::spawn(so), policy, nullptr, nullptr, false);
  const pid_t pid = static_cast<pid_t>(owner->pid());
  std::weak_ptr<dp::DesktopProcess> watch = owner;
  for (int i = 0; i < 600 && !std::filesystem::exists(ready); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(std::filesystem::exists(ready));
  owner->kill_now();
  owner.reset();
  EXPECT_FALSE(watch.expired()) << "the kill's thread waits on an owner nobody holds";
  // It escalates to KILL, then lets the owner go.
  int status = 0;
  const pid_t reaped = ::waitpid(pid, &status, 0);
  if (reaped == pid) EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  else EXPECT_EQ(errno, ECHILD) << "reaped by the owner's end, which comes after the kill";
  for (int i = 0; i < 600 && !watch.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(watch.expired());
}

TEST_F(DesktopRun, TheLaunchIdentityIsChecked) {
  EXPECT_EQ(run_error_of([&] { dp::OwnedLaunch(spec(), "prep-" + std::string(32, '0')); }), "ok");
  EXPECT_EQ(dp::OwnedLaunch(spec(), "").launch_id.size(), 16u);
  for (const std::string& bad : std::vector<std::string>{"a/b", std::string(65, 'x')})
    EXPECT_EQ(run_error_of([&] { dp::OwnedLaunch(spec(), bad); }, true),
              "desktop_run_launch_invalid {\"reason\":\"launch_id 只能是 1–64 位字母、数字、下划线、连字符\"}");
  es::NativeArgs a;
  a.interpreter = PYTHON;
  a.cwd = project_.string();
  a.project_root = project_.string();
  EXPECT_EQ(run_error_of([&] { dp::OwnedLaunch(es::native_spec((project_ / "asks.py").string(), a)); }, true),
            "desktop_run_launch_invalid {\"reason\":\"不是桌面拥有的 native 启动身份\"}");
  a.cwd = (root_ / "missing").string();
  EXPECT_EQ(run_error_of([&] { dp::start(dp::OwnedLaunch(es::desktop_native_spec((project_ / "asks.py").string(), a)), reg_.get()); }, true),
            "desktop_run_launch_invalid {\"reason\":\"cwd 不是一个目录\"}");
  EXPECT_TRUE(quorvel::envlease::native_sessions_on(PYTHON).empty());
}

}  // namespace
