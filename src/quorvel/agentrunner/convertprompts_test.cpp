#include "quorvel/agentrunner/convertprompts.h"

#include "core/strutil.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

using core::Json;
namespace cp = convertprompts;

std::vector<std::string> prompt_lines(const cp::PromptRequest& r) { return core::split(cp::convert_prompt(r), '\n'); }

TEST(ConvertPrompts, EveryTemplateUsesExactlyItsPlaceholdersAndNoStrayBrace) {
  ASSERT_EQ(cp::templates().size(), cp::template_placeholders().size());
  for (const auto& [name, text] : cp::templates()) {
    const auto& want = cp::template_placeholders().at(name);
    std::set<std::string> used;
    std::string rest;
    size_t at = 0;
    for (const auto& p : cp::placeholders(text)) {
      used.insert(p.name);
      rest.append(text, at, p.pos - at);
      at = p.pos + p.len;
    }
    rest.append(text, at, std::string::npos);
    EXPECT_EQ(used, std::set<std::string>(want.begin(), want.end())) << name;
    EXPECT_EQ(rest.find_first_of("{}"), std::string::npos) << name;
  }
  // The stop rules carry the marker.
  for (const char* name : {"pillow_table", "svg_table", "rule_foreign_mapping_r", "rule_foreign_needs_input"})
    EXPECT_NE(cp::templates().at(name).find(cp::NEEDS_INPUT_MARKER), std::string::npos) << name;
}

TEST(ConvertPrompts, ThePromptsRulesAreNumberedPerSourceLanguage) {
  cp::PromptRequest py{"pil.py", "pil_matplotlib.py", "Pillow", std::nullopt, "/p", "python", false, false};
  auto lines = prompt_lines(py);
  EXPECT_EQ(lines[0], cp::render("intro", {{"library", "Pillow"}}));
  EXPECT_EQ(lines[1], "原脚本：pil.py（当前工作目录里的只读副本，不要修改它）。请新建且只新建一个文件：pil_matplotlib.py。");
  // The Pillow table follows the rules, the note closes.
  auto table = std::find(lines.begin(), lines.end(), core::split(cp::render("pillow_table"), '\n')[0]);
  ASSERT_NE(table, lines.end());
  EXPECT_EQ(*(table - 2), "5. " + cp::render("rule_write_fail"));
  EXPECT_EQ(lines.back(), cp::render("note", {{"project_root", "/p"}}));

  cp::PromptRequest svg = py;
  svg.library = "SVG";
  svg.write_tool = true;
  svg.reference = "ref.png";
  const std::string s = cp::convert_prompt(svg);
  EXPECT_NE(s.find(cp::render("svg_table")), std::string::npos);
  EXPECT_NE(s.find("5. " + cp::render("rule_write_tool", {{"tool", "write_conversion_target"}})), std::string::npos);
  EXPECT_NE(s.find(cp::render("reference", {{"reference", "ref.png"}})), std::string::npos);
  EXPECT_EQ(s.find(cp::render("pillow_table")), std::string::npos);

  cp::PromptRequest m{"fig.m", "fig_matplotlib.py", "pillow", std::nullopt, "/p", "matlab", false, true};
  const std::string ms = cp::convert_prompt(m);
  EXPECT_EQ(ms.rfind(cp::render("intro_foreign", {{"language", "MATLAB"}}), 0), 0u);
  EXPECT_NE(ms.find("\n4. 图必须用 matplotlib 生成"), std::string::npos);
  EXPECT_NE(ms.find("\n5. 根据已知信息"), std::string::npos);
  EXPECT_NE(ms.find("\n6. 不要运行脚本"), std::string::npos);
  EXPECT_NE(ms.find("\n7. " + cp::render("rule_foreign_no_search", {{"language", "MATLAB"}})), std::string::npos);
  EXPECT_NE(ms.find("\n9. " + cp::render("rule_windows_shell") + "\n\n"), std::string::npos);
  EXPECT_EQ(ms.find(cp::render("pillow_table")), std::string::npos);
  EXPECT_EQ(ms.find(cp::render("rule_keep_data")), std::string::npos);

  cp::PromptRequest r = m;
  r.source_language = "r";
  r.windows = false;
  const std::string rs = cp::convert_prompt(r);
  EXPECT_NE(rs.find(cp::render("rule_foreign_mapping_r")), std::string::npos);
  EXPECT_NE(rs.find("\n8. " + cp::render("rule_write_fail") + "\n\n"), std::string::npos);

  r.source_language = "julia";
  try {
    cp::convert_prompt(r);
    ADD_FAILURE() << "julia accepted";
  } catch (const cp::PackError& e) {
    EXPECT_STREQ(e.what(), "未知的来源语言：'julia'");
  }
}

TEST(ConvertPrompts, CorrectableConversionFailuresHaveASentence) {
  EXPECT_EQ(cp::convert_fix_text("candidate.matplotlib", "no_matplotlib_import", Json::object()),
            "新文件 里没有 import matplotlib；改成用 matplotlib 绘图。");
  EXPECT_EQ(cp::convert_fix_text("candidate.target", "target_missing", {{"target", "a_matplotlib.py"}}),
            "新文件 a_matplotlib.py 没有写出来（或是空的）；在当前工作目录里创建它。");
  EXPECT_EQ(cp::convert_fix_text("candidate.tree", "other_file_changed", {{"files", {"a.csv", "b.py"}}}),
            "工作目录里除了新文件还改动了 ['a.csv', 'b.py']；把它们恢复成原样，只写那一个新文件。");
  auto long_run = cp::convert_fix_text("render.capture", "run_failed", {{"target", "t.py"}, {"detail", std::string(500, 'x')}});
  ASSERT_TRUE(long_run);
  EXPECT_EQ(*long_run, "t.py 运行时出错：" + std::string(300, 'x') + "。修正它（数据读取沿用原脚本的写法）。");
  EXPECT_EQ(cp::convert_fix_text("render.capture", "run_failed", {{"code", "worker_crashed"}}),
            "新文件 运行时出错：worker_crashed。修正它（数据读取沿用原脚本的写法）。");
  EXPECT_EQ(cp::convert_fix_text("candidate.syntax", "syntax_error", Json::object()), std::nullopt);
  // A value's braces are never rendered again.
  EXPECT_EQ(cp::render("fix_no_figure", {{"target", "{detail}"}}),
            "{detail} 跑完后没有捕获到任何 Matplotlib 图；确认它用 matplotlib.pyplot 创建了 Figure 并 savefig 了。");
  EXPECT_THROW(cp::render("fix_run_failed", {{"target", "x"}}), cp::PackError);
}

}  // namespace
}  // namespace quorvel
