// Tests of the small modules: usage properties, the journal catalogue's
// agent side, the guide and the canvas resource.
#include "core/testtemp.h"
#include "quorvel_mcp/guide.h"
#include "quorvel_mcp/journalsel.h"
#include "quorvel_mcp/testsupport.h"
#include "quorvel_mcp/usage.h"
#include "quorvel_mcp/widget.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace quorvel::mcp {
namespace {

namespace fs = std::filesystem;
using core::Json;

TEST(Usage, ClosedSets) {
  // Codes are matched whole here: render_failed is a render error but render_failed_x falls to
  // other, as do the empty string and a null code.
  const std::vector<std::pair<Json, std::string>> classes = {
      {"workspace_roots_no_response", "workspace"}, {"path_out_of_scope", "workspace"}, {"path_denied", "other"},
      {"preflight_blocked", "needs_input"},         {"bad_dpi", "request"},              {"engine_too_old", "environment"},
      {"render_failed", "render"},                  {"render_failed_x", "other"},        {"", "other"},
      {nullptr, "other"}};
  for (const auto& [code, cls] : classes) EXPECT_EQ(usage::error_class(code), cls) << code;
  // Each bucket includes its lower bound and excludes its upper one: 0.99 is still lt_1s, 1 is
  // already 1_5s, and exactly 120 counts as gt_120s.
  EXPECT_EQ(usage::duration_bucket(0.99), "lt_1s");
  EXPECT_EQ(usage::duration_bucket(1), "1_5s");
  EXPECT_EQ(usage::duration_bucket(5), "5_30s");
  EXPECT_EQ(usage::duration_bucket(119.9), "30_120s");
  EXPECT_EQ(usage::duration_bucket(120), "gt_120s");
  EXPECT_EQ(usage::host_kind(std::string("Codex CLI")), "codex");
  EXPECT_EQ(usage::host_kind(std::string("claude-code")), "claude");
  EXPECT_EQ(usage::host_kind(std::nullopt), "other");
  // workspace_x still classes as workspace, unlike render_failed_x above, which lost its class
  // with the suffix. elided is reported true although its object is empty, so presence is what
  // counts, and the guide tool's name is reduced to other.
  Json result{{"isError", true}, {"structuredContent", {{"code", "workspace_x"}, {"elided", Json::object()}}}};
  Json p = usage::properties("quorvel_guide", "tool_error", 2.0, std::string("Claude"), &result);
  EXPECT_EQ(p, (Json{{"tool", "other"}, {"outcome", "tool_error"}, {"error_class", "workspace"},
                     {"duration_bucket", "1_5s"}, {"host", "claude"}, {"elided", true}}));
  EXPECT_EQ(usage::properties("quorvel_export", "ok", 0, std::nullopt, nullptr)["error_class"], "none");
}

TEST(JournalSel, ClientSlugAndType) {
  // A slug is lowercase, with each run of other characters turned into one hyphen, none at the
  // ends, and at most 31 characters. In the fifth case 30 characters precede the hyphen, so the
  // cut at 31 leaves it trailing and it is dropped, giving 30. A name with nothing usable, or one
  // that is not a string, has no slug.
  const std::vector<std::pair<Json, std::optional<std::string>>> cases = {
      {" Claude Code ", "claude-code"},
      {"***", std::nullopt},
      {"Visual Studio Code — Insiders!", "visual-studio-code-insiders"},
      {std::string(40, 'a'), std::string(31, 'a')},
      {"abcdefghijklmnopqrstuvwxyz1234-x", "abcdefghijklmnopqrstuvwxyz1234"},
      {5, std::nullopt}};
  for (const auto& [name, slug] : cases) EXPECT_EQ(journalsel::client_slug(name), slug) << name;
  roots::RootAuthority a("");
  journalsel::observe_mcp_client(a, "2025-11-25", Json::object(), Json{{"name", "Claude Code"}});
  EXPECT_EQ(journalsel::client_type(), "agent-claude-code");
  EXPECT_EQ(a.diagnostics()["client"]["name"], "Claude Code");
  // A name without a slug falls back to the generic type and also replaces the type noted by the
  // earlier call.
  journalsel::observe_mcp_client(a, "2025-11-25", Json::object(), Json{{"name", "!!"}});
  EXPECT_EQ(journalsel::client_type(), "agent-mcp");
}

TEST(JournalSel, QuotaWording) {
  EXPECT_EQ(journalsel::quota_message(90),
            "这本期刊今天的下载额度用完了，约 1 分钟后再试；不要换设备令牌重试，也不要凭记忆编这本期刊的规范。");
  // 30.0 is worded as one minute just like 90, while null and 12.5 below get the wording without a
  // number.
  EXPECT_EQ(journalsel::quota_message(30.0).find("约 1 分钟后再试") != std::string::npos, true);
  EXPECT_NE(journalsel::quota_message(nullptr).find("，稍后再试；"), std::string::npos);
  EXPECT_NE(journalsel::quota_message(12.5).find("，稍后再试；"), std::string::npos);
}

TEST(JournalSel, SelectionFromTheSeedCatalogue) {
  testing::EnvScope env;
  env.set("QUORVEL_NO_JOURNAL_SYNC", "1");
  fs::path dir = core::test_temp_dir("mcp-journals");
  // Fresh config and data directories keep catalogues already on this machine out of the result.
  env.set("QUORVEL_CONFIG_DIR", (dir / "config").string());
  env.set("QUORVEL_DATA_DIR", (dir / "data").string());
  auto plain = journalsel::journal_selection("p1", nullptr, nullptr);
  EXPECT_EQ(plain.profile_id, "p1");
  EXPECT_TRUE(plain.journal_ref.is_null());
  try {
    journalsel::journal_selection("p1", nullptr, "nature");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), "journal_id_conflict");
  }
  // A journal no catalogue of this machine lists is unknown, with the
  // service switched off and with it out of reach alike.
  for (const char* how : {"sync off", "service unreachable"}) {
    SCOPED_TRACE(how);
    if (std::string(how) == "service unreachable") {
      // Lifts the switch set above, so this pass gets past the sync-off case and meets the
      // unusable URL instead.
      env.set("QUORVEL_NO_JOURNAL_SYNC", std::nullopt);
      env.set("QUORVEL_JOURNAL_CATALOG_URL", "http://127.0.0.1:1/v1/");  // plain http: no service at all
    }
    try {
      journalsel::journal_selection(nullptr, nullptr, "no-such-journal-anywhere");
      ADD_FAILURE();
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), "journal_unknown") << e.message();
    }
  }
  // The loop's second pass left sync on, so it is switched off again before the catalogue is
  // listed.
  env.set("QUORVEL_NO_JOURNAL_SYNC", "1");
  Json list = journalsel::list_journals(nullptr);
  ASSERT_TRUE(list["journals"].is_array());
  ASSERT_FALSE(list["journals"].empty());
  EXPECT_TRUE(list.contains("catalog_rev"));
}

TEST(Guide, SectionsAndRefusals) {
  auto dir = guide::skill_dir();
  ASSERT_TRUE(dir) << "the skill tree ships in resources/skills";
  Json main = guide::read_guide(nullptr);
  ASSERT_EQ(main["ok"], true);
  EXPECT_EQ(main["section"], "SKILL");
  auto names = guide::sections(*dir);
  ASSERT_FALSE(names.empty());
  // The .md ending is accepted and stripped from the reported section name.
  Json one = guide::read_guide(names[0] + ".md");
  EXPECT_EQ(one["ok"], true);
  EXPECT_EQ(one["section"], names[0]);
  // Path-like names get the same refusal as an unknown one, and the answer lists the valid
  // sections so the caller can choose again.
  for (Json bad : {Json("../SKILL"), Json("references/../../x"), Json("nope")}) {
    Json r = guide::read_guide(bad);
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["code"], "guide_section_unknown");
    EXPECT_EQ(r["sections"], Json(names));
  }
}

TEST(Widget, EmptyPageIsNotAvailable) {
  testing::EnvScope env;
  fs::path dir = core::test_temp_dir("mcp-widget");
  std::ofstream(dir / "empty.html").flush();
  // The spaces around the path must be trimmed: the reason below quotes the path directly after
  // the fixed text.
  env.set(widget::WIDGET_ENV, " " + (dir / "empty.html").string() + " ");
  EXPECT_FALSE(widget::available());
  EXPECT_NE(widget::missing_reason().find("QUORVEL_MCP_WIDGET 指向的 " + (dir / "empty.html").string()),
            std::string::npos);
  // It names how the page is made here, never a tool this checkout lacks.
  EXPECT_EQ(widget::missing_reason().find(".py"), std::string::npos) << widget::missing_reason();
  // The variable is unchanged and only the file's content differs, so available has to look at the
  // file again, not remember its first answer.
  std::ofstream(dir / "empty.html") << "<p>x</p>";
  EXPECT_TRUE(widget::available());
  EXPECT_EQ(widget::resource_descriptor()["_meta"], widget::resource_contents()["_meta"]);
}

}  // namespace
}  // namespace quorvel::mcp

namespace quorvel::mcp {
namespace {

TEST(JournalSel, ResolveProfile) {
  testing::EnvScope env;
  env.set("QUORVEL_NO_JOURNAL_SYNC", "1");
  fs::path dir = core::test_temp_dir("mcp-profiles");
  env.set("QUORVEL_CONFIG_DIR", (dir / "config").string());
  env.set("QUORVEL_DATA_DIR", (dir / "data").string());
  Json session{{"profile_id", "session-own"}, {"marker", 1}};
  // With no override the session's own profile comes back whole, marker included.
  EXPECT_EQ(journalsel::resolve_profile(session, nullptr, nullptr, nullptr), session);
  // A journal id given with the call outweighs the profile the session holds.
  Json by_journal = journalsel::resolve_profile(session, nullptr, nullptr, "nature");
  EXPECT_EQ(by_journal["journal_ref"]["id"], "nature");
  try {
    journalsel::resolve_profile(nullptr, "no-such-profile-id", nullptr, nullptr);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), "unknown_profile");
  }
}

}  // namespace
}  // namespace quorvel::mcp
