// The environment lease table: installs, native sessions, adoptions and
// retain leases refuse each other in the documented directions.
#include "quorvel/workers/pool/envlease.h"

#include <gtest/gtest.h>

namespace quorvel::envlease {
namespace {

// The table is global to the process, so it is cleared on both sides of a test. code_of turns a
// refusal into its code and gives an empty string when nothing was thrown; other exceptions pass
// through.
class EnvLeaseTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_for_tests(); }
  void TearDown() override { reset_for_tests(); }
  static std::string code_of(const std::function<void()>& f) {
    try {
      f();
    } catch (const EnvironmentBusy& e) {
      return e.code();
    }
    return "";
  }
};

const std::string PY = "/envs/a/bin/python";

TEST_F(EnvLeaseTest, SecondInstallIsRefusedUntilTheFirstEnds) {
  {
    Mutating first("managed:a", PY);
    EXPECT_TRUE(is_mutating(PY));
    EXPECT_TRUE(is_mutating_key("managed:a"));
    EXPECT_EQ(code_of([] { Mutating again("other", PY); }), CODE_MUTATING);
    // Even the same key is refused a second time. Because the constructor throws, no destructor
    // runs that would sweep away the entries of `first`, which have the same owner.
    EXPECT_EQ(code_of([] { Mutating again("managed:a"); }), CODE_MUTATING);
    EXPECT_EQ(code_of([] { acquire_native(PY, "n1"); }), CODE_MUTATING);
    EXPECT_EQ(code_of([] { Inspecting i(PY); }), CODE_MUTATING);
    EXPECT_EQ(code_of([] { unless_mutating([] {}); }), CODE_MUTATING);
    // Added under the owner "managed:a", so it must disappear together with `first` at the end of
    // the block.
    note_mutating_python("managed:a", "/envs/new/bin/python");
    EXPECT_TRUE(is_mutating("/envs/new/bin/python"));
  }
  EXPECT_FALSE(is_mutating(PY));
  EXPECT_FALSE(is_mutating("/envs/new/bin/python"));
  try {
    Mutating m("k", PY);
    throw std::runtime_error("install failed");
  } catch (const std::runtime_error&) {
  }
  // The temporary ends with the statement, so its entries are gone before unless_mutating is
  // called below.
  EXPECT_NO_THROW(Mutating("k", PY));
  bool ran = false;
  unless_mutating([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST_F(EnvLeaseTest, NativeSessionsBlockInstallsAndAreNeverKilled) {
  acquire_native(PY, "s2");
  // The ".." folds away in normalisation, so both sessions land under one key; the lists below
  // come out sorted, not in order of arrival.
  acquire_native("/envs/a/bin/../bin/python", "s1");
  try {
    Mutating m("k", PY);
    FAIL();
  } catch (const EnvironmentBusy& e) {
    EXPECT_EQ(e.code(), CODE_NATIVE);
    EXPECT_EQ(e.message(), "这个 Python 环境正在被 Quorvel Run 使用。请先结束正在运行的脚本，再安装依赖。");
    EXPECT_EQ(e.native_sessions(), (std::vector<std::string>{"s1", "s2"}));
  }
  EXPECT_EQ(native_sessions_on(PY), (std::vector<std::string>{"s1", "s2"}));
  // Releasing an unknown session, or the same one twice, changes nothing.
  release_native(PY, "never");
  release_native(PY, "s1");
  release_native(PY, "s1");
  EXPECT_EQ(native_sessions_on(PY), (std::vector<std::string>{"s2"}));
  EXPECT_EQ(state_of(PY, 3), "native_sessions");
  release_native(PY, "s2");
  EXPECT_EQ(state_of(PY, 3), "safe_workers");
  EXPECT_EQ(state_of(PY), "idle");
}

TEST_F(EnvLeaseTest, AdoptionsRunTogetherAndBlockInstalls) {
  {
    Inspecting a(PY), b(PY);
    EXPECT_EQ(code_of([] { Mutating m("k", PY); }), CODE_MUTATING);
    EXPECT_EQ(state_of(PY), "idle");
  }
  EXPECT_NO_THROW(Mutating("k", PY));
}

TEST_F(EnvLeaseTest, RetainLeasesRefuseNothing) {
  acquire_retain(PY, "fix:2");
  acquire_retain(PY, "fix:1");
  EXPECT_EQ(retained_on(PY), (std::vector<std::string>{"fix:1", "fix:2"}));
  {
    Mutating m("k", PY);
    // Another environment is free to start a native session while this one is being changed.
    acquire_native("/envs/b/bin/python", "other");
    EXPECT_EQ(state_of(PY, 2), "mutating");
  }
  release_retain(PY, "fix:1");
  release_retain(PY, "fix:2");
  EXPECT_TRUE(retained_on(PY).empty());
}

TEST_F(EnvLeaseTest, GlobalChangeWaitsForAnyInstall) {
  Mutating m("other-env", std::string("/envs/z/bin/python"));
  try {
    unless_mutating([] {});
    FAIL();
  } catch (const EnvironmentBusy& e) {
    // The message names the first key of the ordered map, and "/" sorts before "o", so the path
    // appears and not "other-env".
    EXPECT_EQ(e.message(), "有安装正在进行中，暂时不能改渲染解释器: /envs/z/bin/python");
  }
}

}  // namespace
}  // namespace quorvel::envlease
