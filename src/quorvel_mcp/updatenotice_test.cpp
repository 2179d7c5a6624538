/*
 * Checks the notice from end to end and in parts. The first test runs the real driver against a
 * cache file in a temporary config folder with the network switched off, while the others call
 * notice_of and how_started_in directly. The state is shared by the whole process, so a test that
 * goes through notice must reset it first.
 */
#include "quorvel_mcp/updatenotice.h"

#include "core/strutil.h"
#include "core/testtemp.h"
#include "quorvel_mcp/testsupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace quorvel::mcp::updatenotice {
namespace {

namespace fs = std::filesystem;

// The skill script's cache, as a refresh left it.
void write_cache(const fs::path& config, const std::string& latest) {
  fs::create_directories(config / "quorvel" / "skill");
  Json cache{{"fetched_at", core::now_seconds()}, {"manifest", {{"latest_version", latest}}}};
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before a child reads it.
  std::ofstream(config / "quorvel" / "skill" / "update_check.json") << cache.dump();
}

TEST(UpdateNotice, ACachedNewerVersionGivesTheNoticeWithoutTheNetwork) {
  testing::EnvScope env;
  fs::path config = core::test_temp_dir("mcp-update");
  env.set("XDG_CONFIG_HOME", config.string());
  // Keeps current() from starting a refresh thread, so the cache file alone decides the result.
  env.set("QUORVEL_NO_UPDATE_CHECK", "1");
  env.set("QUORVEL_CONFIG_DIR", (config / "engine").string());
  write_cache(config, "9.9.9");
  reset_for_testing();
  auto n = notice("0.21.1");
  ASSERT_TRUE(n);
  EXPECT_EQ((*n)["latest_version"], "9.9.9");
  EXPECT_EQ((*n)["current_version"], "0.21.1");
  EXPECT_EQ((*n)["message"],
            "Quorvel 有新版本 9.9.9（当前 0.21.1）。请用户更新 Quorvel 后新开一个会话。任务照常完成，收尾时转述一次即可，不要自己执行升级。");
  EXPECT_TRUE(notice("0.21.1"));  // health may carry it every time
  EXPECT_TRUE(notice_once("0.21.1"));
  EXPECT_FALSE(notice_once("0.21.1"));  // export only once per process
  EXPECT_FALSE(notice("0"));
  // Each call reads the cache again in a new child. No refresh ran, so no result in memory can
  // override the older 0.20.0.
  write_cache(config, "0.20.0");
  EXPECT_FALSE(notice("0.21.1"));
}

// One result worded for two kinds of start: the upgrade command must show for the plug-in and stay
// out for the desktop.
TEST(UpdateNotice, Wording) {
  Json r{{"status", "available"}, {"latest_version", "1.2"}, {"upgrade_command", "codex plugin update quorvel"},
         {"release_notes_url", "https://example.invalid/notes"}};
  auto desktop = notice_of(r, "1.1", std::string("desktop"));
  ASSERT_TRUE(desktop);
  EXPECT_FALSE(desktop->contains("upgrade_command"));
  EXPECT_NE((*desktop)["message"].get<std::string>().find("请用户打开 Quorvel 桌面版更新"), std::string::npos);
  auto plugin = notice_of(r, "1.1", std::string("codex_plugin"));
  EXPECT_EQ((*plugin)["upgrade_command"], "codex plugin update quorvel");
  EXPECT_NE((*plugin)["message"].get<std::string>().find("在 Codex 里更新插件：codex plugin update quorvel，"),
            std::string::npos);
  EXPECT_FALSE(notice_of(Json{{"status", "current"}}, "1.1", std::nullopt));
}

TEST(UpdateNotice, AServerStartedInThePluginsFolderWasStartedByTheCodexPlugin) {
  fs::path root = core::test_temp_dir("mcp-how");
  EXPECT_EQ(how_started_in(root.string()), std::nullopt);
  fs::create_directories(root / ".codex-plugin");
  std::ofstream(root / ".codex-plugin" / "plugin.json") << "{\"name\": \"quorvel\"}";
  EXPECT_EQ(how_started_in(root.string()), std::optional<std::string>("codex_plugin"));
  // Inside .codex-plugin the test would look for .codex-plugin/.codex-plugin/plugin.json, so only
  // the root counts.
  EXPECT_EQ(how_started_in((root / ".codex-plugin").string()), std::nullopt);
}

}  // namespace
}  // namespace quorvel::mcp::updatenotice
