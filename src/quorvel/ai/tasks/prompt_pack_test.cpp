/*
 * Exercises the pack through its public calls: `load` on damaged copies of the built-in data,
 * `figure_edit_prompt` on two requests, and `fix_text` with `correction_prompt` on failed checks.
 * The expected texts are written out in full, down to blank lines and punctuation, so a change of
 * wording in the pack or of a loader message has to be made here as well. The tests read the
 * shared built-in pack and never alter it, so they can run in any order.
 */
#include "quorvel/ai/tasks/prompt_pack.h"

#include <gtest/gtest.h>

#include <functional>

namespace quorvel::ai_prompt_pack {
namespace {

TEST(PromptPack, the_loader_refuses_every_pack_outside_the_schema_with_its_message) {
  struct Case {
    const char* what;
    // Edits a fresh copy in place; the first case replaces the whole value instead of one field.
    std::function<void(Json&)> spoil;
    std::string message;
  };
  // The messages keep types apart: the text "1" appears in quotes as '1' while the number 2
  // appears bare.
  const std::vector<Case> cases = {
      {"not an object", [](Json& d) { d = Json::array(); }, "pack 不是对象"},
      {"extra top-level key", [](Json& d) { d["sandbox"] = "off"; }, "未知字段：['sandbox']"},
      {"schema 2", [](Json& d) { d["schema_version"] = 2; }, "schema_version=2"},
      {"schema as text", [](Json& d) { d["schema_version"] = "1"; }, "schema_version='1'"},
      {"blank pack id", [](Json& d) { d["pack_id"] = "  "; }, "pack_id 不是非空字符串"},
      {"source missing", [](Json& d) { d.erase("source"); }, "source 不是非空字符串"},
      {"version true", [](Json& d) { d["version"] = true; }, "version=True"},
      {"version 0", [](Json& d) { d["version"] = 0; }, "version=0"},
      {"version 1.5", [](Json& d) { d["version"] = 1.5; }, "version=1.5"},
      {"templates a list", [](Json& d) { d["templates"] = Json::array(); }, "templates 不是对象"},
      {"a template missing and one extra",
       [](Json& d) {
         // One name goes and one comes, so the number of templates stays at 21. A loader that
         // merely counted them would accept this; the message has to name both sides.
         d["templates"].erase("intro");
         d["templates"]["argv"] = "--yolo";
       },
       "templates 未知 ['argv'] / 缺 ['intro']"},
      {"nested field", [](Json& d) { d["templates"]["request"] = Json{{"text", "x"}}; }, "request 不是字符串"},
      {"upper-case placeholder", [](Json& d) { d["templates"]["request"] = "用户需求：{USER_PROMPT}"; },
       "request 含不合法的花括号"},
      {"dashed placeholder", [](Json& d) { d["templates"]["request"] = "{user-prompt}"; }, "request 含不合法的花括号"},
      {"conversion flag", [](Json& d) { d["templates"]["request"] = "{user_prompt} {x!r}"; },
       "request 含不合法的花括号"},
      {"lone brace", [](Json& d) { d["templates"]["intro"] = "改图 {"; }, "intro 含不合法的花括号"},
      {"foreign placeholder", [](Json& d) { d["templates"]["intro"] = "{script}"; },
       "intro 用了不允许的占位符：['script']"},
      {"placeholder left out", [](Json& d) { d["templates"]["context_element"] = "选中：{gid}"; },
       "context_element 没用全它的占位符：缺 ['label']"},
  };
  for (const auto& c : cases) {
    // `v1_data` returns a reference to shared data, so the copy keeps one case's damage out of the
    // next.
    Json data = v1_data();
    c.spoil(data);
    try {
      load(data);
      // Reached when `load` did not throw. ADD_FAILURE does not end the test, so the remaining
      // cases still run and `what` tells which one was accepted.
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const PackError& e) {
      EXPECT_EQ(e.what(), c.message) << c.what;
    }
  }
  // The undamaged data must load, otherwise the refusals above could come from a fault common to
  // all cases.
  EXPECT_EQ(load(v1_data())->version(), 1);
  EXPECT_EQ(default_pack().pack_id(), "figure_edit");
  EXPECT_EQ(default_pack().templates().size(), 21u);
}

TEST(PromptPack, a_request_reaches_the_agent_literally_and_context_lines_follow_their_values) {
  const auto& pack = default_pack();
  // The request itself holds the names of two placeholders. If inserted values were scanned again,
  // its {script} would turn into plot.py.
  const std::string prompt = figure_edit_prompt(pack, "plot.py", "把 {script} 的标题改成粗体 {user_prompt}",
                                                Json{{"label", "标题"}, {"overrides", Json::array({"a"})}}, false);
  EXPECT_NE(prompt.find("目标脚本：plot.py（在当前工作目录中）。"), std::string::npos);
  EXPECT_NE(prompt.find("用户需求：把 {script} 的标题改成粗体 {user_prompt}"), std::string::npos);
  EXPECT_EQ(prompt.find("选中的元素"), std::string::npos);  // a label without a gid
  EXPECT_EQ(prompt.find("paper_style.py"), std::string::npos);
  // With `shared_style` false the style sentence leaves no empty line behind: rule 3 follows
  // directly.
  EXPECT_NE(prompt.find("保持既有输出文件名（stem）与出图数量不变。\n3. 只修改目标脚本"), std::string::npos);
  EXPECT_NE(prompt.find("\n\n用户已在界面上做了这些非破坏性修改（渲染时叠加的 override，代表期望状态，供参考）：['a']\n\n用户需求"),
            std::string::npos);

  // A `gid` without a `label` still gives the selection line, with empty brackets; the reverse
  // case above gives no line.
  const std::string full = figure_edit_prompt(pack, "plot.py", "加粗", Json{{"stem", "Fig1"}, {"gid", "title"}}, true);
  EXPECT_NE(full.find("不要修改 paper_style.py 本身。\n\n用户当前编辑的是该脚本的输出面板：Fig1。\n用户在界面上选中的元素：title（）。\n\n用户需求：加粗"),
            std::string::npos);
  EXPECT_THROW(pack.render("target"), PackError);
  try {
    pack.render("fix_stems", {{"after", "x"}});
  } catch (const PackError& e) {
    // `after` was supplied, so the message lists `before` alone.
    EXPECT_STREQ(e.what(), "fix_stems 缺占位符的值：['before']");
  }
}

TEST(PromptPack, correctable_failures_give_their_sentences_and_others_none) {
  const auto& pack = default_pack();
  struct Case {
    std::string id, reason;
    Json observed;
    std::optional<std::string> sentence;
  };
  // Line number 0 and an absent `detail` both fall back to general words, and null is written as
  // None. The last case joins an id and a reason that each occur in correctable failures, but not
  // as a pair, so there is no sentence.
  const std::vector<Case> cases = {
      {"candidate.syntax", "syntax_error", {{"lineno", 12}, {"detail", "invalid syntax"}},
       "目标脚本第 12 行有语法错误（invalid syntax），改成能被 Python 解析的代码。"},
      {"candidate.syntax", "syntax_error", {{"lineno", 0}}, "目标脚本脚本里有语法错误（SyntaxError），改成能被 Python 解析的代码。"},
      {"candidate.stems", "stems_changed", {{"before", {"Fig1", "Fig2"}}, {"after", nullptr}},
       "脚本输出的图名变了（原来 ['Fig1', 'Fig2']，现在 None）；保持原来的输出文件名。"},
      {"candidate.tree", "other_file_changed", {{"files", {"paper_style.py"}}},
       "除目标脚本外还改了 ['paper_style.py']；把它们恢复成原样（原件在原项目目录里，只读参考），只改目标脚本。"},
      {"candidate.target", "target_missing", Json::object(),
       "目标脚本在工作副本里不见了；按原项目里的同名脚本恢复它，再在它上面做用户要求的修改。"},
      {"project.untouched", "project_files_changed", {{"files", {"a.csv"}}}, std::nullopt},
      {"candidate.syntax", "stems_changed", Json::object(), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fix_text(pack, c.id, c.reason, c.observed), c.sentence) << c.id << " " << c.reason;
    // The two functions must agree: a sentence exists exactly when the pair is correctable.
    EXPECT_EQ(is_correctable(c.id, c.reason), c.sentence.has_value()) << c.id;
  }
  // Each sentence becomes one bullet on its own line, with no newline after the last.
  EXPECT_EQ(correction_prompt(pack, {"甲", "乙"}),
            pack.render("correction_header") + "\n- 甲\n- 乙");
}

}  // namespace
}  // namespace quorvel::ai_prompt_pack
