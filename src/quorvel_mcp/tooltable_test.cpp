/*
 * Pins the published tool list. The first test builds it for all four switch combinations and
 * collects which tools carry origin, _meta and journal_id; the second spot-checks schemas and
 * texts with both switches on. Lists are compared with their order, so moving a tool, or one of a
 * tool's top-level keys, in build fails here as surely as removing one.
 */
#include "quorvel_mcp/tooltable.h"

#include <gtest/gtest.h>

namespace quorvel::mcp::tooltable {
namespace {

TEST(ToolTable, SwitchesShapeTheList) {
  const std::vector<std::string> eleven = {
      "quorvel_health",        "quorvel_open_figure",   "quorvel_apply_overrides", "quorvel_normalize_figure",
      "quorvel_preflight",     "quorvel_export",        "quorvel_verify_replay",   "quorvel_refresh_project",
      "quorvel_session_state", "quorvel_close_session", "quorvel_guide"};
  for (bool canvas : {false, true})
    for (bool journals : {false, true}) {
      // A failure is labelled with two digits, so 01 means canvas off and journals on.
      SCOPED_TRACE(std::to_string(canvas) + std::to_string(journals));
      Json tools = build(canvas, journals);
      auto n = names(tools);
      std::vector<std::string> want = eleven;
      if (journals) want.push_back("quorvel_list_journals");
      EXPECT_EQ(n, want);
      std::vector<std::string> with_origin, with_meta, with_journal_id;
      for (const auto& t : tools) {
        std::vector<std::string> keys;
        for (auto it = t.begin(); it != t.end(); ++it) keys.push_back(it.key());
        // Json keeps keys in insertion order, and this comparison depends on it.
        std::vector<std::string> order = {"name", "title", "description", "inputSchema"};
        if (t.contains("_meta")) order.push_back("_meta");
        EXPECT_EQ(keys, order);
        EXPECT_EQ(t["inputSchema"]["type"], "object");
        EXPECT_EQ(t["inputSchema"]["additionalProperties"], false);
        const Json& props = t["inputSchema"]["properties"];
        if (props.contains("origin")) {
          with_origin.push_back(t["name"]);
          EXPECT_EQ(props["origin"]["enum"], Json::array({"canvas"}));
        }
        if (props.contains("journal_id")) with_journal_id.push_back(t["name"]);
        if (t.contains("_meta")) with_meta.push_back(t["name"]);
      }
      // Names come in table order, not in the order of build's marking loop, which starts with
      // quorvel_session_state.
      EXPECT_EQ(with_origin, (std::vector<std::string>{"quorvel_apply_overrides", "quorvel_preflight", "quorvel_export",
                                                       "quorvel_session_state"}));
      const std::vector<std::string> meta_tools = {"quorvel_open_figure", "quorvel_apply_overrides"};
      const std::vector<std::string> journal_tools = {"quorvel_open_figure", "quorvel_normalize_figure",
                                                      "quorvel_preflight", "quorvel_export"};
      EXPECT_EQ(with_meta, canvas ? meta_tools : std::vector<std::string>());
      EXPECT_EQ(with_journal_id, journals ? journal_tools : std::vector<std::string>());
      // A second build with the same switches must match, so no call may leave a trace in the
      // next.
      EXPECT_EQ(build(canvas, journals), tools);
    }
}

TEST(ToolTable, SchemasThatHostsRelyOn) {
  Json tools = build(true, true);
  // Returns a reference into tools; with a plain auto return it would be a copy, and apply below
  // would refer into a destroyed temporary. An unknown name throws and fails the test.
  auto by_name = [&](const std::string& n) -> const Json& {
    for (const auto& t : tools)
      if (t["name"] == n) return t;
    throw std::runtime_error(n);
  };
  // Spelled out here instead of taken from EXPORT_FORMATS, so that a change to the constant is
  // noticed.
  Json fmts = Json::array({"pdf", "png", "svg", "eps", "tiff"});
  EXPECT_EQ(by_name("quorvel_export")["inputSchema"]["properties"]["formats"]["items"]["enum"], fmts);
  EXPECT_EQ(by_name("quorvel_normalize_figure")["inputSchema"]["properties"]["formats"]["items"]["enum"], fmts);
  const Json& apply = by_name("quorvel_apply_overrides")["inputSchema"];
  EXPECT_EQ(apply["required"], Json::array({"session_id", "patches"}));
  EXPECT_EQ(apply["properties"]["patches"]["items"]["required"], Json::array({"gid", "prop", "value"}));
  EXPECT_EQ(apply["properties"]["summary"]["default"], false);
  EXPECT_EQ(by_name("quorvel_open_figure")["inputSchema"]["properties"]["argv"]["maxItems"], 256);
  // The key must be absent altogether; an empty array would fail here.
  EXPECT_FALSE(by_name("quorvel_open_figure")["inputSchema"].contains("required"));
  EXPECT_EQ(by_name("quorvel_close_session")["description"], "释放引擎会话。用户的项目数据一个字节都不动。");
  EXPECT_EQ(by_name("quorvel_open_figure")["_meta"]["openai/toolInvocation/invoking"], "正在打开 Quorvel 画布…");
  EXPECT_EQ(by_name("quorvel_apply_overrides")["_meta"]["openai/toolInvocation/invoked"], "已更新");
  EXPECT_EQ(by_name("quorvel_apply_overrides")["_meta"]["ui"]["visibility"], Json::array({"model", "app"}));
}

}  // namespace
}  // namespace quorvel::mcp::tooltable
