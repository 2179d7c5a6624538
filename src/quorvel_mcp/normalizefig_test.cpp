/*
 * Pins the replay comparison and the user-facing report text to exact results, using small inline
 * JSON documents and no figure rendering. The replay tests feed two manifests to the comparison
 * and check the hashes, the element count and the exact list of differences. The report tests feed
 * a finished or failed answer to report_lines and compare whole Chinese lines, so a change of
 * wording, order or number format there shows up here. The tests share no state: manifest() parses
 * a new document at each call.
 */
#include "quorvel_mcp/normalizefig.h"

#include <gtest/gtest.h>

namespace quorvel::mcp::normalizefig {
namespace {

// Element order matters to the cases below, which reach elements by index: 0 is ax0, 1 the legend,
// 2 the title. The title has neither bbox nor anchor, so the comparison also meets an element that
// carries just a gid.
Json manifest() {
  return Json::parse(R"({"size_mm": [89, 60], "elements": [
      {"gid": "ax0", "bbox": [0.1, 0.1, 0.9, 0.9]},
      {"gid": "ax0.legend", "bbox": [0.6, 0.6, 0.8, 0.8], "anchor": [0.7, 0.7]},
      {"gid": "fig.title"}]})");
}

TEST(ReplayCheck, AnUnchangedFigureComparesEveryElement) {
  Json a = replay_answer("s-1", "Fig1", "h", manifest(), manifest());
  EXPECT_EQ(a["ok"], true);
  EXPECT_EQ(a["compared_elements"], 3);
  EXPECT_EQ(a["hot_manifest_hash"], a["fresh_manifest_hash"]);
  // rfind with start position 0 can match nowhere but at the very beginning, so a result of 0
  // means the hash starts with the prefix.
  EXPECT_EQ(a["hot_manifest_hash"].get<std::string>().rfind("sha256:", 0), 0u);
}

TEST(ReplayCheck, EachDivergenceIsNamedByGidAndField) {
  struct Case {
    std::string name;
    std::function<void(Json&)> change;
    Json want;  // the divergence list
  };
  // The tolerance case moves the width by 0.009 mm and expects no divergence, while 0.01 on a bbox
  // item is reported. A renamed gid yields two entries, the lost one first, because elements are
  // matched by gid and not by position.
  for (const auto& c : std::vector<Case>{
           {"size within tolerance", [](Json& m) { m["size_mm"][0] = 89.009; }, Json::array()},
           {"size", [](Json& m) { m["size_mm"][1] = 61; },
            Json::parse(R"([{"gid": "figure", "field": "size_mm.h", "hot": 60, "fresh": 61}])")},
           {"box item", [](Json& m) { m["elements"][0]["bbox"][2] = 0.91; },
            Json::parse(R"([{"gid": "ax0", "field": "bbox[2]", "hot": 0.9, "fresh": 0.91}])")},
           {"anchor of another length is not compared", [](Json& m) { m["elements"][1]["anchor"] = {0.1}; }, Json::array()},
           {"element gone and new", [](Json& m) { m["elements"][2]["gid"] = "fig.suptitle"; },
            Json::parse(R"([{"gid": "fig.title", "field": "missing_in_fresh", "hot": "present", "fresh": null},
                            {"gid": "fig.suptitle", "field": "missing_in_hot", "hot": null, "fresh": "present"}])")}}) {
    SCOPED_TRACE(c.name);
    Json fresh = manifest();
    c.change(fresh);
    EXPECT_EQ(compare_manifests(manifest(), fresh).first, c.want);
  }
}

}  // namespace
}  // namespace quorvel::mcp::normalizefig

namespace quorvel::mcp::normalizefig {
namespace {

// The document combines several failure reasons so that their order in the report is fixed too.
// The text-overlap issue has four gids and the expected line names three, a, b and c.
TEST(NormalizeReport, AnExitNamesEveryReasonAndTheSmallestConstraintToRelax) {
  Json a = Json::parse(R"({"ok": false, "exit": "constraint_conflict",
    "contract": {"targets": {"width_mm": 30.0}},
    "plan": {"notes": ["只指定了宽度：高度按原图长宽比推为 20 mm"],
             "unsupported": [{"gid": "ax0.legend", "prop": "fontfamily", "reason": "no_override_for_role"}]},
    "baseline": {"size_mm": [89, 60], "original_artifact": {"path": "fig.pdf", "size_mm": [100, 60], "mismatch": true}},
    "adjustments": [],
    "rounds": [{"round": 1, "step": "margins", "conflict": {"reason": "刻度标签太宽", "needed_mm": 31.5, "available_mm": 30}}],
    "verdict": {"blocking": [{"id": "element-outside-figure", "text": "元素超出图幅 1.2 mm（left）"}],
                "protected_changes": [{"gid": "ax0.title", "prop": "text", "before": "a", "after": "b"}],
                "structure": {"missing": ["ax1"], "extra": [], "role_changed": []},
                "font_unresolved": [], "budget": {"over": []}, "profile_conflicts": [],
                "issues": {"geometry_issues": {"unchanged": [{"id": "text-overlap", "gids": ["a", "b", "c", "d"]}]},
                           "profile_issues": {}}}})");
  EXPECT_EQ(report_lines(a), (std::vector<std::string>{
      "规范化**未完成**（constraint_conflict）：会话已回到基准 B0，没有写出任何文件。",
      "· 只指定了宽度：高度按原图长宽比推为 20 mm",
      "· 不支持：ax0.legend 的 fontfamily（no_override_for_role），未改",
      "! 原始文件 fig.pdf 的页面 100×60 mm 与脚本重跑的图幅 89×60 mm 不一致（常见原因：原件是别的机器或别的 matplotlib "
      "存的、或脚本在存盘之后改过）。规范化以脚本重跑结果为基准，原始文件未被替换。",
      "原图已有、本次未加重的问题（保留，未顺手修）：text-overlap[a、b、c]",
      "  ✗ 元素超出图幅 1.2 mm（left）",
      "  ✗ 受保护属性被改动：ax0.title.text a → b",
      "  ✗ 结构变化（missing）：ax1",
      "  ✗ 装不下：刻度标签太宽（需要 31.5 mm，只有 30 mm）——要放宽的最小约束：更大的宽度，或用户明确允许缩小字号 / 减少刻度",
      "没有擅自放宽任何约束：要继续，请让用户明确选择（更大的尺寸 / 缩小字号 / 其它字体 / 允许改结构）后重新发起。"}));
}

TEST(NormalizeReport, AMarginShiftIsSignedWithTwoDecimals) {
  Json a = Json::parse(R"({"ok": true, "exit": "done", "contract": {"targets": {"width_mm": 45}},
    "size_mm": [45, 32.143], "patches": [1, 2], "patch_hash": "sha256:0123456789abcdef0123",
    "adjustments": [{"gid": "ax0", "prop": "position", "reason": "margins",
                     "shift_mm": {"left": 3.436, "right": -1.1, "top": 0}}],
    "files": [{"status": "done", "path": "/e/f.pdf"}], "proof_path": "/e/f_proof.json"})");
  auto lines = report_lines(a);
  ASSERT_GE(lines.size(), 3u);
  // The hash is cut to twelve digits after its prefix, and the override count 2 is the length of
  // patches.
  EXPECT_EQ(lines[0], "规范化完成：width_mm=45；最终尺寸 45×32.143 mm，2 条 override（hash sha256:0123456789ab…）");
  // Shifts are rounded to two decimals, so 3.436 becomes +3.44 and -1.1 becomes -1.10. The input
  // has no bottom shift, and it is still printed, as +0.00.
  EXPECT_EQ(lines[2], "  - ax0 边距：左 +3.44 / 右 -1.10 / 下 +0.00 / 上 +0.00 mm（因 margins）");
  EXPECT_EQ(lines[3], "已导出并通过最终产物验收：/e/f.pdf");
}

}  // namespace
}  // namespace quorvel::mcp::normalizefig
