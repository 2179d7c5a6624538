/*
 * Runs the Windows, macOS and native branches of the path helpers on one host. ScopedOs switches
 * the platform for a block, and the same calls are then checked against that platform's rules,
 * with real files where a lookup needs them.
 */
#include "quorvel/ai/agents/agentplatform.h"

#include "core/testtemp.h"
#include "quorvel/ai/agents/testagents.h"
#include "quorvel/base/testenv.h"

#include <gtest/gtest.h>

namespace {

namespace ap = quorvel::agentplatform;

TEST(AgentPlatform, PathsFollowThePredicate) {
  {
    ap::ScopedOs os(ap::Os::Windows);
    EXPECT_TRUE(ap::windows());
    EXPECT_EQ(ap::join("C:\\Users\\u\\", {"AppData", "\\Roaming"}), "C:\\Users\\u\\AppData\\Roaming");
    EXPECT_EQ(ap::join("/tmp/x", {"npm", "codex.cmd"}), "/tmp/x/npm/codex.cmd");  // a folder of this machine
    EXPECT_EQ(ap::dirname("C:\\npm\\codex.cmd"), "C:\\npm");
    EXPECT_EQ(ap::basename("C:/npm\\codex.cmd"), "codex.cmd");
    EXPECT_EQ(ap::list_sep(), ';');
    EXPECT_EQ(ap::path_entries("C:\\a;;C:\\b"), (std::vector<std::string>{"C:\\a", "C:\\b"}));
    {
      // Leaving the inner scope must bring back Windows, not the running system.
      ap::ScopedOs nested(ap::Os::Macos);
      EXPECT_TRUE(ap::macos());
    }
    EXPECT_TRUE(ap::windows());
  }
  EXPECT_FALSE(ap::windows());
  EXPECT_EQ(ap::join("/usr/", {"local", "bin"}), "/usr/local/bin");
  EXPECT_EQ(ap::dirname("/codex"), "/");
  EXPECT_EQ(ap::dirname("codex"), "");
  EXPECT_EQ(ap::basename("a\\b"), "a\\b");  // a plain character off Windows
}

TEST(AgentPlatform, ExecutablesInAFolder) {
  quorvel::testing::SavedEnv saved({"PATHEXT", "HOME"});
  // Clears PATHEXT so that the built-in extension list applies, whatever the host has set.
  unsetenv("PATHEXT");
  const auto dir = quorvel::core::test_temp_dir("agent-platform");
  quorvel::ai_testing::write_script(dir / "codex", "exit 0\n");
  quorvel::atomicio::write_bytes(dir / "claude", "not executable");
  quorvel::atomicio::write_bytes(dir / "claude.cmd", "@echo off");
  EXPECT_EQ(ap::find_in_dir(dir.string(), "codex"), (dir / "codex").string());
  // The file exists but lacks the execute permission, so it is not found until the Windows rules
  // apply and claude.cmd matches.
  EXPECT_EQ(ap::find_in_dir(dir.string(), "claude"), "");
  setenv("HOME", "/home/h", 1);
  EXPECT_EQ(ap::expand_home("~/x"), "/home/h/x");
  EXPECT_EQ(ap::expand_home("~user/x"), "~user/x");
  // The same folder is searched again under Windows rules, and the two answers swap.
  ap::ScopedOs os(ap::Os::Windows);
  EXPECT_EQ(ap::find_in_dir(dir.string(), "claude"), (dir / "claude.cmd").string());
  EXPECT_EQ(ap::find_in_dir(dir.string(), "codex"), "");  // no extension: not a Windows program
}

}  // namespace
