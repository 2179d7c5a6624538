#include "acl.h"

#include <gtest/gtest.h>

#include <set>

namespace quorvel::shell::acl {
namespace {

// The access table as the product defines it, row by row: main local,
// main remote, remote local, remote remote. Written out here rather than
// derived from the grant groups the code declares.
struct Row {
  const char* key;
  const char* grants;  // four of 'y' / '-'
};

const Row TABLE[] = {
    {"arm_close_guard", "yy-y"},
    {"codex_integration", "yy--"},
    {"connect_remote", "--y-"},
    {"current_engine_exit", "yy--"},
    {"current_fullscreen", "yy--"},
    {"desktop_update_check", "yy--"},
    {"desktop_update_download", "yy--"},
    {"desktop_update_install", "yy--"},
    {"host_integration", "yy--"},
    {"native_file_drop", "yy--"},
    {"plugin:dialog|open", "yy--"},
    {"plugin:event|emit", "yy--"},
    {"plugin:event|emit_to", "yy--"},
    {"plugin:event|listen", "yy-y"},
    {"plugin:event|unlisten", "yy-y"},
    {"plugin:process|restart", "yy--"},
    {"plugin:window|close", "yy--"},
    {"plugin:window|internal_toggle_maximize", "yy--"},
    {"plugin:window|is_maximized", "yy--"},
    {"plugin:window|minimize", "yy--"},
    {"plugin:window|start_dragging", "yy--"},
    {"plugin:window|toggle_maximize", "yy--"},
    {"rescue_diag_preview", "y---"},
    {"rescue_diag_save", "y---"},
    {"rescue_diag_send", "y---"},
    {"rescue_reinstall", "y---"},
    {"rescue_retry", "y---"},
    {"rescue_status", "y---"},
    {"rescue_update_check", "y---"},
    {"rescue_update_install", "y---"},
    {"resolve_close_request", "yy-y"},
    {"restart_engine", "yy--"},
    {"reveal_export", "yy--"},
    {"reveal_project_dir", "yy--"},
    {"screen_ppi", "yy--"},
    {"set_menu_locale", "yy--"},
    {"show_app_menu", "yy--"},
    {"take_previous_exit", "yy--"},
};

constexpr uint16_t ENGINE_PORT = 24567;
constexpr uint16_t REMOTE_PORT = 25111;

Caller origin(int column) {
  switch (column) {
    case 0: return {MAIN, MAIN, "quorvel://localhost/splash.html?lang=zh-CN", ENGINE_PORT};
    case 1: return {MAIN, MAIN, "http://127.0.0.1:24567/?open=fig%5F1#dnonce=abc", ENGINE_PORT};
    case 2: return {REMOTE, REMOTE, "quorvel://localhost/connect.html?lang=en-US&product=Quorvel", REMOTE_PORT};
    default: return {REMOTE, REMOTE, "http://127.0.0.1:25111/#dnonce=xyz", REMOTE_PORT};
  }
}

TEST(AccessTable, EveryKeyFromEveryOrigin) {
  const AccessTable& t = access_table();
  ASSERT_EQ(t.allow.size(), 38u);
  EXPECT_TRUE(t.deny.empty());
  EXPECT_TRUE(t.own_commands);
  size_t grants = 0, per_column[4] = {0, 0, 0, 0};
  for (const auto& [key, list] : t.allow) grants += list.size();
  EXPECT_EQ(grants, 71u);
  for (const Row& row : TABLE) {
    ASSERT_TRUE(t.allow.count(row.key)) << row.key;
    for (int col = 0; col < 4; ++col) {
      bool expected = row.grants[col] == 'y';
      per_column[col] += expected;
      EXPECT_EQ(judge(t, row.key, origin(col)).has_value(), expected) << row.key << " column " << col;
    }
  }
  EXPECT_EQ(per_column[0], 37u);
  EXPECT_EQ(per_column[1], 29u);
  EXPECT_EQ(per_column[2], 1u);
  EXPECT_EQ(per_column[3], 4u);
}

TEST(AccessTable, GrantsStandInGroupOrder) {
  const auto& list = access_table().allow.at("arm_close_guard");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_TRUE(list[0].local);
  EXPECT_EQ(list[0].windows, std::vector<std::string>{"main"});
  EXPECT_FALSE(list[1].local);
  EXPECT_EQ(list[1].url_pattern, REMOTE_PATTERN);
  EXPECT_EQ(list[2].windows, std::vector<std::string>{"remote"});
  for (const auto& [key, grants] : access_table().allow)
    for (const Grant& g : grants) {
      EXPECT_TRUE(g.webviews.empty());
      EXPECT_FALSE(g.scope);
      EXPECT_EQ(g.windows.size(), 1u);
    }
}

// Keys, labels and addresses that no grant admits.
TEST(AccessTable, OddCallersAreRefused) {
  const AccessTable& t = access_table();
  struct Odd {
    const char* key;
    Caller caller;
  } cases[] = {
      // Labels other than the two windows', whatever the page.
      {"restart_engine", {"Main", "Main", "quorvel://localhost/splash.html", ENGINE_PORT}},
      {"restart_engine", {"main ", "main ", "quorvel://localhost/splash.html", ENGINE_PORT}},
      {"restart_engine", {"other", "other", "http://127.0.0.1:24567/", ENGINE_PORT}},
      {"restart_engine", {"", "", "quorvel://localhost/splash.html", ENGINE_PORT}},
      {"plugin:event|listen", {"remote2", "remote2", "http://127.0.0.1:25111/", REMOTE_PORT}},
      // Loopback in other spellings, other schemes and hosts.
      {"restart_engine", {MAIN, MAIN, "https://127.0.0.1:24567/", ENGINE_PORT}},
      {"restart_engine", {MAIN, MAIN, "http://localhost:24567/", ENGINE_PORT}},
      {"restart_engine", {MAIN, MAIN, "http://[::1]:24567/", ENGINE_PORT}},
      {"restart_engine", {MAIN, MAIN, "http://127.0.0.2:24567/", ENGINE_PORT}},
      {"restart_engine", {MAIN, MAIN, "http://127.0.0.1/", ENGINE_PORT}},
      {"restart_engine", {MAIN, MAIN, "http://127.0.0.1:24567@evil.example/", ENGINE_PORT}},
      {"restart_engine", {MAIN, MAIN, "https://example.com/", ENGINE_PORT}},
      {"restart_engine", {MAIN, MAIN, "file:///tmp/splash.html", ENGINE_PORT}},
      {"restart_engine", {MAIN, MAIN, "about:blank", ENGINE_PORT}},
      {"restart_engine", {MAIN, MAIN, "quorvel://elsewhere/splash.html", ENGINE_PORT}},
      {"restart_engine", {MAIN, MAIN, "", ENGINE_PORT}},
      // Another loopback port than the window's own engine: another
      // user's server on this machine gets nothing.
      {"restart_engine", {MAIN, MAIN, "http://127.0.0.1:24568/", ENGINE_PORT}},
      {"arm_close_guard", {REMOTE, REMOTE, "http://127.0.0.1:24567/", REMOTE_PORT}},
      {"restart_engine", {MAIN, MAIN, "http://127.0.0.1:24567/", std::nullopt}},
      // The engine's page in main may not reach the rescue page's commands.
      {"rescue_status", {MAIN, MAIN, "http://127.0.0.1:24567/", ENGINE_PORT}},
      // The connect page may not listen.
      {"plugin:event|listen", {REMOTE, REMOTE, "quorvel://localhost/connect.html", REMOTE_PORT}},
      // The other engine's page in remote.
      {"plugin:event|emit", {REMOTE, REMOTE, "http://127.0.0.1:25111/", REMOTE_PORT}},
      {"plugin:window|close", {REMOTE, REMOTE, "http://127.0.0.1:25111/", REMOTE_PORT}},
      {"plugin:dialog|open", {REMOTE, REMOTE, "http://127.0.0.1:25111/", REMOTE_PORT}},
      {"connect_remote", {REMOTE, REMOTE, "http://127.0.0.1:25111/", REMOTE_PORT}},
      {"connect_remote", {MAIN, MAIN, "quorvel://localhost/splash.html", ENGINE_PORT}},
      // Keys that are not in the table, or differ by case or a blank.
      {"plugin:window|set_title", {MAIN, MAIN, "quorvel://localhost/splash.html", ENGINE_PORT}},
      {"plugin:opener|open_url", {MAIN, MAIN, "quorvel://localhost/splash.html", ENGINE_PORT}},
      {"plugin:updater|check", {MAIN, MAIN, "quorvel://localhost/splash.html", ENGINE_PORT}},
      {"plugin:window-state|save_window_state", {MAIN, MAIN, "quorvel://localhost/splash.html", ENGINE_PORT}},
      {"RESTART_ENGINE", {MAIN, MAIN, "quorvel://localhost/splash.html", ENGINE_PORT}},
      {"restart_engine ", {MAIN, MAIN, "quorvel://localhost/splash.html", ENGINE_PORT}},
      {"no_such_command", {MAIN, MAIN, "quorvel://localhost/splash.html", ENGINE_PORT}},
  };
  for (const Odd& c : cases) EXPECT_FALSE(judge(t, c.key, c.caller)) << c.key << " " << c.caller.window << " " << c.caller.url;
  EXPECT_EQ(refusal("restart_engine "), "Command restart_engine  not allowed by ACL");
}

TEST(AccessTable, EnginePageWithAnyPathQueryAndFragment) {
  for (const char* url : {"http://127.0.0.1:24567/", "http://127.0.0.1:24567", "http://127.0.0.1:24567/index.html",
                          "http://127.0.0.1:24567/?lang=en-US#dnonce=abc", "http://user@127.0.0.1:24567/x?y#z"})
    EXPECT_TRUE(judge(access_table(), "restart_engine", {MAIN, MAIN, url, ENGINE_PORT})) << url;
}

TEST(PermissionManifest, AnAllowAndADenyForEachOwnCommand) {
  const Manifest& m = app_manifest();
  EXPECT_EQ(m.name, "__app-acl__");
  EXPECT_FALSE(m.default_set);
  ASSERT_EQ(m.permissions.size(), 52u);
  for (size_t i = 0; i < 26; ++i) {
    const Permission& allow = m.permissions[i];
    const Permission& deny = m.permissions[26 + i];
    EXPECT_EQ(allow.commands_allow, std::vector<std::string>{OWN_COMMANDS[i]});
    EXPECT_TRUE(allow.commands_deny.empty());
    EXPECT_EQ(deny.commands_deny, std::vector<std::string>{OWN_COMMANDS[i]});
    EXPECT_TRUE(deny.commands_allow.empty());
    if (i) EXPECT_LT(m.permissions[i - 1].identifier, allow.identifier);
  }
  EXPECT_EQ(m.permissions[23].identifier, "allow-set-menu-locale");
  EXPECT_EQ(m.permissions[49].identifier, "deny-set-menu-locale");
  // Every own command is a key of the table; no other key is unprefixed.
  std::set<std::string> own(OWN_COMMANDS.begin(), OWN_COMMANDS.end());
  for (const auto& [key, grants] : access_table().allow)
    EXPECT_TRUE(own.count(key) || key.rfind("plugin:", 0) == 0) << key;
}

}  // namespace
}  // namespace quorvel::shell::acl
