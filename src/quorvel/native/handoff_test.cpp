#include "quorvel/native/handoff.h"

#include "quorvel/base/testenv.h"

#include <gtest/gtest.h>

namespace quorvel::handoff {
namespace {

struct Case {
  const char* xdg_data_home;  // nullptr: unset
  const char* home;
  const char* expected;       // nullptr: none
};

TEST(SidecarLogPath, FollowsTheShellsLogFolderRule) {
  const Case cases[] = {
      {"/x/data", "/home/u", "/x/data/com.quorvel.quorvel/logs/sidecar.log"},
      {"/x/data//", "/home/u", "/x/data/com.quorvel.quorvel/logs/sidecar.log"},
      {nullptr, "/home/u/", "/home/u/.local/share/com.quorvel.quorvel/logs/sidecar.log"},
      {nullptr, "/home/u", "/home/u/.local/share/com.quorvel.quorvel/logs/sidecar.log"},
      {"", "/home/u", "/home/u/.local/share/com.quorvel.quorvel/logs/sidecar.log"},
      {"relative/data", "/home/u", "/home/u/.local/share/com.quorvel.quorvel/logs/sidecar.log"},
      {nullptr, "", nullptr},
      {nullptr, nullptr, nullptr},
  };
  testing::SavedEnv saved({"XDG_DATA_HOME", "HOME"});
  for (const Case& c : cases) {
    if (c.xdg_data_home) ::setenv("XDG_DATA_HOME", c.xdg_data_home, 1);
    else ::unsetenv("XDG_DATA_HOME");
    if (c.home) ::setenv("HOME", c.home, 1);
    else ::unsetenv("HOME");
    auto got = sidecar_log_path();
    if (!c.expected) {
      EXPECT_FALSE(got) << *got;
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->string(), c.expected);
    }
  }
}

}  // namespace
}  // namespace quorvel::handoff
