/*
 * Checks the byte budgets on results made to a known size. open_result builds a figure-opening
 * result whose svg and manifest sizes the test picks; the fit functions shorten it in place, and
 * the expectations compare it with serialized_bytes and with the elided record.
 */
#include "quorvel_mcp/budgets.h"

#include <gtest/gtest.h>

namespace quorvel::mcp::budgets {
namespace {

// Sizes are raw filler bytes; the JSON around them adds a little more, so tests stay well clear of
// the limits.
Json open_result(size_t svg_bytes, size_t manifest_bytes) {
  return Json{{"content", Json::array({Json{{"type", "text"}, {"text", "已打开 Fig1（会话 s-000000000000）"}}})},
              {"structuredContent",
               {{"ok", true},
                {"session_id", "s-000000000000"},
                {"svg", std::string(svg_bytes, 's')},
                {"manifest", {{"elements", std::string(manifest_bytes, 'm')}}},
                {"preflight", {{"counts", {{"error", 0}}}, {"warnings", Json::array()}}}}}};
}

TEST(Budgets, WithinTheBudgetNothingIsTouched) {
  // 512000 + 1000 filler bytes lie under the 786432-byte budget.
  Json r = open_result(500 * 1024, 1000);
  Json before = r;
  fit_inline_budget(r);
  EXPECT_EQ(r, before);
}

TEST(Budgets, TheLargestFieldsGoFirstAndAreNamed) {
  // 409600 + 512000 filler bytes exceed 786432. The svg goes although the manifest is larger, so
  // the order does not follow size; dropping it is enough and the manifest stays.
  Json r = open_result(400 * 1024, 500 * 1024);
  size_t before = serialized_bytes(r);
  fit_inline_budget(r);
  const Json& e = r["structuredContent"]["elided"];
  EXPECT_EQ(e["fields"], Json::array({"svg"}));
  EXPECT_EQ(e["inline_bytes"], before);
  EXPECT_EQ(e["final_bytes"], serialized_bytes(r));
  EXPECT_LE(serialized_bytes(r), CANVAS_INLINE_BUDGET_BYTES - INLINE_ELISION_RESERVE_BYTES);
  EXPECT_TRUE(r["structuredContent"].contains("manifest"));
  EXPECT_NE(r["content"][0]["text"].get<std::string>().find("已省略 svg"), std::string::npos);
}

TEST(Budgets, HandleOnlyWhenRemovableFieldsAreNotEnough) {
  Json r = open_result(10, 10);
  // huge holds 921600 bytes and is not among the removable fields, so the result falls back to its
  // handle and the preflight shrinks to its counts.
  r["structuredContent"]["huge"] = std::string(900 * 1024, 'h');
  r["structuredContent"]["preflight"]["report"] = "x";
  fit_inline_budget(r);
  const Json& sc = r["structuredContent"];
  EXPECT_TRUE(sc["elided"]["handle_only"].get<bool>());
  EXPECT_FALSE(sc.contains("huge"));
  EXPECT_EQ(sc["preflight"], (Json{{"counts", {{"error", 0}}}}));
  EXPECT_EQ(sc["session_id"], "s-000000000000");
  EXPECT_EQ(sc["elided"]["final_bytes"], serialized_bytes(r));
}

TEST(Budgets, ErrorResultsShortenDiagnosticsButKeepCodeAndRequirements) {
  Json payload{{"ok", false}, {"code", "render_failed"}, {"error", "坏了"}, {"traceback", std::string(200 * 1024, 't')},
               {"requirements", Json::array({Json{{"kind", "workdir"}}})}};
  Json r{{"isError", true}, {"content", Json::array({Json{{"type", "text"}, {"text", "坏了"}}})}, {"structuredContent", payload}};
  fit_error_budget(r);
  const Json& sc = r["structuredContent"];
  EXPECT_LE(serialized_bytes(r), ERROR_RESULT_BUDGET_BYTES);
  EXPECT_EQ(sc["code"], "render_failed");
  EXPECT_EQ(sc["requirements"], payload["requirements"]);
  // A shortened field is listed as elided although its key remains.
  EXPECT_EQ(sc["elided"]["fields"], Json::array({"traceback"}));
  EXPECT_EQ(sc["elided"]["counts"], Json::object());
  EXPECT_TRUE(sc["elided"]["diagnostics_unavailable"].get<bool>());
  EXPECT_NE(sc["traceback"].get<std::string>().find("…（诊断已截断）…"), std::string::npos);
  // Protected keys stay even when the result cannot fit.
  Json big = r;
  // 200 entries of 1024 bytes exceed the 65536-byte budget by themselves.
  big["structuredContent"]["requirements"] = Json::array();
  for (int i = 0; i < 200; ++i) big["structuredContent"]["requirements"].push_back(std::string(1024, 'r'));
  fit_error_budget(big);
  EXPECT_EQ(big["structuredContent"]["requirements"].size(), 200u);
}

TEST(Budgets, PersonTextAndShortenedText) {
  EXPECT_EQ(human_error(Json{{"error", "e"}, {"recovery", "r"}}), "e\n下一步：r");
  // A recovery already contained in the error is not repeated.
  EXPECT_EQ(human_error(Json{{"error", "e r"}, {"recovery", "r"}}), "e r");
  EXPECT_EQ(human_error(Json{{"error", "e"}, {"recovery", {"a", "b"}}}), "e\n恢复步骤：\n- a\n- b");
  // Both cuts fall in ASCII, so the Chinese characters drop out whole.
  std::string t = bounded_error_text(std::string(300, 'a') + "中文" + std::string(300, 'b'), 256);
  EXPECT_EQ(t, std::string(256, 'a') + "…（诊断已截断）…" + std::string(256, 'b'));
}

}  // namespace
}  // namespace quorvel::mcp::budgets
