/*
 * Runs texts through the parse and the document check in turn and compares the outcome, then
 * checks the reserved names. The document cases share one table, with refusal() folding code,
 * status and message into one string.
 */
#include "quorvel/base/layoutdoc.h"

#include <gtest/gtest.h>

using namespace quorvel::layoutdoc;

namespace {
// Only DocumentError is caught; another exception would leave the helper and fail the test.
std::string refusal(const std::string& text) {
  try {
    validate_document(loads_document(text));
    return "ok";
  } catch (const DocumentError& e) {
    return e.code() + "|" + std::to_string(e.status()) + "|" + e.message();
  }
}
}  // namespace

TEST(LayoutDoc, SchemaGate) {
  struct {
    const char* text;
    const char* want;
  } cases[] = {
      {R"({"schema": 2})", "ok"},
      {R"({"schema": 3, "canvases": [{}]})", "ok"},
      {R"({"schema": 3, "canvases": []})", "invalid_document|400|一份排版至少要有一张画布"},
      {R"({"schema": 4})", "schema_too_new|400|这份排版来自更新的 Quorvel（schema 4），请升级后再打开"},
      {R"({"schema": "3"})", "invalid_document|400|无效的排版（需要 schema 2 或 3）"},
      {R"({"canvases": [1]})", "invalid_document|400|无效的排版（需要 schema 2 或 3）"},
      {R"({"schema": 2.5})", "invalid_document|400|无效的排版（需要 schema 2 或 3）"},
      {R"([1, 2])", "invalid_document|400|无效的排版（需要一个 JSON 对象）"},
      {R"({"schema": 2, "x": NaN})",
       "non_finite_on_disk|400|这份排版里含有 NaN——它不是合法的 JSON，浏览器读不出来（Quorvel 没有改动这个文件）"},
      {R"({"schema": 2, "x": -Infinity})",
       "non_finite_on_disk|400|这份排版里含有 -Infinity——它不是合法的 JSON，浏览器读不出来（Quorvel 没有改动这个文件）"},
      {R"({"schema": 2, "label": "NaN is fine in text", "x": 1e400})", "ok"},
  };
  // The text is printed on a mismatch, since the rows share this one line.
  for (auto& c : cases) EXPECT_EQ(refusal(c.text), c.want) << c.text;
}

TEST(LayoutDoc, ReservedNames) {
  EXPECT_FALSE(is_user_document_stem("_styles"));
  EXPECT_FALSE(is_user_document_stem("_script_inputs"));
  EXPECT_TRUE(is_user_document_stem("figure1"));
  try {
    require_user_document_stem("_styles");
    // Reached only when nothing was thrown; without it the test would then pass with the checks in
    // the handler never run.
    FAIL();
  } catch (const DocumentError& e) {
    EXPECT_EQ(e.status(), 409);
    EXPECT_EQ(e.code(), "reserved_name");
  }
}
