#include "quorvel/publication/preflight.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>

namespace quorvel::testing {
namespace {

using core::Json;
namespace pf = quorvel::preflight;
using issue::Issue;

// A profile with the fields the checks read; tests override what they
// judge.
Json pf_base_profile() {
  return Json{{"profile_id", "t"},
              {"version", "1"},
              {"widths_mm", Json{{"single", 89}, {"double", 183}, {"tolerance_mm", 0.5}}},
              {"allowed_aspect_ratios", Json::array()},
              {"font_family", Json::object()},
              {"cjk_fallback", Json{{"required", false}}},
              {"min_effective_font_size_pt", 7},
              {"absolute_min_font_size_pt", 5},
              {"min_raster_dpi", 300},
              {"line_widths_pt", Json::array()},
              {"axis_policy", Json::object()},
              {"legend_policy", Json::object()},
              {"palette_policy", Json::object()},
              {"severity", Json::object()}};
}

Json pf_prop(const char* name, Json value) { return Json{{"prop", name}, {"value", std::move(value)}}; }

Json element(const std::string& gid, const std::string& role, Json editable = Json::array(), Json extra = Json::object()) {
  Json e{{"gid", gid}, {"role", role}, {"editable", std::move(editable)}};
  for (auto it = extra.begin(); it != extra.end(); ++it) e[it.key()] = it.value();
  return e;
}

Json text_el(const std::string& gid, double size, const std::string& role = "ticklabel") {
  return element(gid, role, Json::array({pf_prop("fontsize", size)}));
}

Json manifest(Json elements, Json size = Json::array({89, 60})) {
  return Json{{"size_mm", std::move(size)}, {"stem", "fig"}, {"elements", std::move(elements)}};
}

// A spec of vector panels (one per manifest) that fit on an 89 mm page.
Json canvas(std::vector<Json> manifests, double scale = 1) {
  Json spec{{"page", Json{{"w_mm", 89}, {"h_mm", 60}, {"margin_mm", 0}}},
            {"panels", Json::array()},
            {"texts", Json::array()},
            {"objects", Json::array()}};
  for (size_t i = 0; i < manifests.size(); ++i)
    spec["panels"].push_back(Json{{"id", "p" + std::to_string(i + 1)}, {"kind", "pdf"}, {"scale", scale},
                                  {"manifest", manifests[i]}});
  return spec;
}

const Issue* find(const std::vector<Issue>& issues, const std::string& id) {
  for (const Issue& i : issues)
    if (i.id == id) return &i;
  return nullptr;
}

std::vector<std::string> pf_ids_of(const std::vector<Issue>& issues) {
  std::vector<std::string> out;
  for (const Issue& i : issues) out.push_back(i.id);
  return out;
}

TEST(Preflight, TwoPanelsBelowTheMinimumGiveOneIssueWordedAfterTheFirstWorstText) {
  Json profile = pf_base_profile();
  const Json m = manifest(Json::array({text_el("axes_0.xticklabels_0", 6), text_el("axes_0.xticklabels_1", 5.5)}));
  const auto issues = pf::run(canvas({m, m}), profile);
  ASSERT_EQ(pf_ids_of(issues), std::vector<std::string>{"font-too-small"});
  const Issue& i = issues[0];
  EXPECT_EQ(i.text, "图内文字的最终有效字号 5.50pt 低于规范下限 7pt");
  EXPECT_EQ(i.object_ids, (std::vector<std::string>{"p1", "p2"}));
  EXPECT_EQ(i.gids, (std::vector<std::string>{"axes_0.xticklabels_0", "axes_0.xticklabels_1"}));
  EXPECT_EQ(i.message.key, "fontTooSmall");
  EXPECT_EQ(i.message.params, (Json{{"effective", "5.50"}, {"min", "7"}}));
  EXPECT_EQ(i.detail, (Json{{"effective_pt", 5.5}, {"min_pt", 7}}));
  EXPECT_EQ(i.severity, "warn");
  EXPECT_FALSE(pf::summarize(issues)["blocking"].get<bool>());

  profile["severity"]["font-too-small"] = "error";
  const auto blocking = pf::run(canvas({m, m}), profile);
  EXPECT_EQ(blocking[0].severity, "error");
  EXPECT_TRUE(pf::summarize(blocking)["blocking"].get<bool>());
}

// The report written issue by issue is the text of the whole tree, for
// empty lists, every severity (one the summary does not bucket included),
// nested params and texts with escapes and line feeds.
TEST(Preflight, ReportTextIsTheIndentedTreeByteForByte) {
  auto issue_of = [](const char* id, const char* sev, Json params, Json detail) {
    Issue i;
    i.id = id;
    i.severity = sev;
    i.text = std::string("图内 \"") + id + "\"\n\t\\ end";
    i.message = issue::Message{std::string("key.") + id, std::move(params)};
    i.object_ids = {"p1"};
    i.gids = {"axes_0.title", "axes_0.xlabel"};
    i.detail = std::move(detail);
    return i;
  };
  const std::vector<Issue> all{
      issue_of("font-too-small", "error", Json{{"size", "5.5"}, {"nested", Json{{"a", Json::array({1, 2.5})}}}},
               Json{{"worst_pt", 5.5}}),
      issue_of("overlap", "warn", Json::object(), Json::object()),
      issue_of("text-overlap", "warn", Json{{"n", 3}}, Json{{"overlap_mm2", 0.12}, {"empty", Json::array()}}),
      issue_of("raster-dpi", "not_verifiable", Json::object(), Json{{"dpi", nullptr}}),
      issue_of("hint", "suggestion", Json{{"x", true}}, Json::object()),
      issue_of("odd", "info", Json::object(), Json{{"obj", Json::object()}})};
  const Json profile{{"profile_id", "t"}, {"version", "1"}, {"resolved", Json{{"a", Json::array()}, {"b", 1}}}};
  const std::vector<std::vector<Issue>> cases{
      {}, {all[1]}, {all[0]}, all, {all[5], all[4], all[5]}};
  for (const auto& issues : cases) {
    Json tree = Json::object();
    tree["profile"] = profile;
    tree["issues"] = issue::to_json(issues);
    tree["summary"] = pf::summarize(issues);
    EXPECT_EQ(pf::report_text(profile, issues), core::dump_indent(tree, 2)) << issues.size();
  }
  EXPECT_EQ(pf::report_text(Json::object(), {}), core::dump_indent(Json{{"profile", Json::object()},
                                                                         {"issues", Json::array()},
                                                                         {"summary", pf::summarize(std::vector<Issue>{})}},
                                                                        2));
}

// The report handed out in pieces is the report text, also when it is long
// enough to come in several pieces and to be written in parts side by
// side; that text is the indented tree's.
TEST(Preflight, ReportInPiecesIsTheReportText) {
  std::vector<Issue> issues;
  for (int k = 0; k < 9000; ++k) {
    Issue i;
    i.id = k % 3 ? "text-overlap" : "font-too-small";
    i.severity = k % 5 ? "warn" : "error";
    i.text = "文字互相重叠 0.4×1.0 mm（axes_" + std::to_string(k) + ".xticklabels_0 与 \"b\"）";
    i.message = issue::Message{"textOverlap", Json{{"a", "axes_" + std::to_string(k)}, {"w", "0.4"}}};
    i.object_ids = {"dense"};
    i.gids = {"axes_" + std::to_string(k) + ".xticklabels_0", "axes_" + std::to_string(k) + ".xticklabels_1"};
    i.detail = Json{{"overlap_mm", Json::array({0.4, 1.0})}, {"overlap_mm2", 0.4}, {"certain", true}};
    issues.push_back(std::move(i));
  }
  const Json profile{{"profile_id", "t"}, {"version", "1"}};
  for (size_t n : {size_t{0}, size_t{1}, size_t{70}, issues.size()}) {
    const std::vector<Issue> some(issues.begin(), issues.begin() + static_cast<long>(n));
    std::string joined;
    int pieces = 0;
    pf::write_report(profile, some, [&](std::string_view piece) {
      joined.append(piece);
      ++pieces;
    });
    const std::string whole = pf::report_text(profile, some);
    EXPECT_EQ(joined, whole) << n;
    if (n != issues.size()) continue;
    EXPECT_GT(pieces, 2) << whole.size();
    Json tree = Json::object();
    tree["profile"] = profile;
    tree["issues"] = issue::to_json(some);
    tree["summary"] = pf::summarize(some);
    EXPECT_EQ(whole, core::dump_indent(tree, 2));
  }
}

// The fixed-point texts and rounded values of findings are those of
// printf's "%.*f" and strtod, for halves and near-halves, negative and
// signed zeros, very large and very small values, and what is no number.
TEST(Preflight, FixedTextsAndRoundedValuesAreThoseOfPrintf) {
  std::vector<double> values = {0.0, -0.0, 0.05, 0.15, 0.25, 0.35, 1.0005, 2.675, 0.125, 0.375, -0.125, 1e-7, -1e-7,
                                5e-324, 1.7976931348623157e308, 123456789.125, 0.4 * 1.0, 184.0 / 3.0, 1e21, 1e22,
                                std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                                std::numeric_limits<double>::quiet_NaN()};
  uint64_t x = 88172645463325252ull;
  for (int k = 0; k < 2000; ++k) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    values.push_back(static_cast<double>(x % 2000001) / 1000.0 - 1000.0);  // thousandths, most of them ties at 2
    values.push_back(static_cast<double>(x >> 11) * 0x1.0p-53 * 400.0);
  }
  for (double v : values)
    for (int decimals : {0, 1, 2, 3, 6}) {
      char buf[400];
      std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
      EXPECT_EQ(issue::fixed(v, decimals), buf) << v << " " << decimals;
      const double want = std::isfinite(v) ? std::strtod(buf, nullptr) : v;
      const double got = issue::rounded(v, decimals);
      if (std::isnan(want))
        EXPECT_TRUE(std::isnan(got));
      else
        EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << v << " " << decimals;
    }
}

TEST(Preflight, FontSizeThresholdsAtTheirTolerance) {
  struct Case {
    double size, scale, floor, strict;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {6, 1, 8, 8, {"font-below-absolute-floor"}},  // defaults: below the floor only
      {6, 1, 0, 8, {"font-too-small"}},             // no floor
      {6.996, 1, 5, 7, {}},                         // less than 0.005 below
      {6.994, 1, 5, 7, {"font-too-small"}},         // more than 0.005 below
      {12, 0.6, 5, 7, {}},                          // judged at 7.2
      {10, 0.6, 5, 7, {"font-too-small"}},          // 6.0
      {10, 8, 5, 7, {"font-too-large"}},            // 80 > 72
      {4.996, 1, 5, 7, {"font-too-small"}},         // within the floor's tolerance
  };
  for (const Case& c : cases) {
    Json profile = pf_base_profile();
    profile.erase("min_effective_font_size_pt");
    profile.erase("absolute_min_font_size_pt");
    if (c.floor != 8) profile["absolute_min_font_size_pt"] = c.floor;
    if (c.strict != 8) profile["min_effective_font_size_pt"] = c.strict;
    const auto issues = pf::run(canvas({manifest(Json::array({text_el("t", c.size, "text")}))}, c.scale), profile);
    EXPECT_EQ(pf_ids_of(issues), c.want) << c.size << " at " << c.scale;
  }
}

TEST(Preflight, FontTooLargeIsWordedAfterTheLargestText) {
  Json profile = pf_base_profile();
  profile["max_font_size_pt"] = 12;
  const auto issues =
      pf::run(canvas({manifest(Json::array({text_el("a", 13, "title"), text_el("b", 20, "title"), text_el("c", 12, "title")}))}),
              profile);
  ASSERT_EQ(pf_ids_of(issues), std::vector<std::string>{"font-too-large"});
  EXPECT_EQ(issues[0].text, "图内文字的最终有效字号 20.00pt 超过 12pt，通常大于正文字号");
  EXPECT_EQ(issues[0].gids, (std::vector<std::string>{"a", "b"}));
}

TEST(Preflight, JournalAdviceJudgesEveryTextAgainstTheBodyMinimum) {
  Json profile = pf_base_profile();
  profile["min_effective_font_size_pt"] = 5;
  profile["advisories"] = Json::array(
      {Json{{"check", "font-size-recommended"}, {"role", "script_min"}, {"value_pt", 5}, {"journal", "J"}, {"quote", "five"}},
       Json{{"check", "font-size-recommended"}, {"role", "body_min"}, {"value_pt", 7}, {"journal", "J"}, {"quote", "seven"}}});
  Json spec = canvas({manifest(Json::array({text_el("t", 6, "text")}))});
  spec["texts"] = Json::array({Json{{"id", "c1"}, {"text", "x"}, {"size_pt", 6.5}}});
  const auto issues = pf::run(spec, profile);
  const Issue* i = find(issues, "font-size-recommended");
  ASSERT_TRUE(i);
  EXPECT_EQ(i->message.key, "fontSizeAdvisedBoth");
  EXPECT_EQ(i->text, "J 说明 7 pt 为正文最小字号，5 pt 为上下标最小字号（原文：seven … five）");
  EXPECT_EQ(i->object_ids, (std::vector<std::string>{"p1", "c1"}));
  EXPECT_EQ(i->detail["effective_pt"], 6.0);
  EXPECT_EQ(i->detail["body_min_pt"], 7);

  profile["advisories"][1].erase("quote");
  EXPECT_THROW(pf::run(spec, profile), pf::PreflightError);
}

TEST(Preflight, FamiliesFacesGlyphsAndWeights) {
  Json profile = pf_base_profile();
  profile["font_family"] = Json{{"latin", "Arial"},
                                {"latin_accepted", Json::array({"Arial", "Helvetica"})},
                                {"latin_substitutes_flagged", Json::array({"DejaVu Sans"})}};
  profile["cjk_fallback"] = Json{{"required", true}, {"accepted", Json::array({"Noto Sans CJK SC"})}};
  profile["text_weight_policy"] = Json{{"title", "bold"}};
  const Json els = Json::array({
      element("a", "text", Json::array({pf_prop("fontfamily", "arial"), pf_prop("text", "中文")}), Json{{"cjk_family", "SimSun"}}),
      element("b", "text", Json::array({pf_prop("fontfamily", "dejavu sans")})),
      element("c", "text", Json::array({pf_prop("text", "中文")})),  // no family: not judged for CJK
      element("d", "title", Json::array({pf_prop("weight", "semibold")}), Json{{"glyphs_missing", Json::array({"☃", "✓"})}}),
      element("e", "text", Json::array({pf_prop("fontfamily", "Arial")}), Json{{"glyphs_fallback", Json::array({"α"})}}),
  });
  const auto issues = pf::run(canvas({manifest(els)}), profile);
  EXPECT_EQ(pf_ids_of(issues), (std::vector<std::string>{"cjk-fallback-missing", "font-family-substituted", "glyph-missing",
                                                       "text-weight-policy", "glyph-substituted"}));
  const Issue* cjk = find(issues, "cjk-fallback-missing");
  EXPECT_EQ(cjk->message.key, "cjkFallbackUnaccepted");
  EXPECT_EQ(cjk->text, "含中日韩字符的文字由 SimSun 画出（正文字体 arial），它不在规范接受的中文字体里");
  const Issue* fam = find(issues, "font-family-substituted");
  EXPECT_EQ(fam->message.key, "fontFamilySubstitutedKnown");
  EXPECT_EQ(fam->text, "图内文字用的是 dejavu sans，规范要求 Arial（该字体是常见的替代品，说明目标字体没装上）");
  const Issue* glyph = find(issues, "glyph-missing");
  EXPECT_EQ(glyph->message.params, (Json{{"chars", "☃✓"}, {"count", "2"}}));
  EXPECT_EQ(find(issues, "text-weight-policy")->text, "规范建议 title 的字重为 bold（当前 semibold）");
}

TEST(Preflight, WeightPolicyCoversEveryTextRole) {
  struct Case {
    const char* role;
    bool judged;
  };
  const Case cases[] = {{"text", true},   {"title", true},  {"axis_label", true}, {"legend_text", true},
                        {"ticklabel", true}, {"ticks", true}, {"legend", true},     {"colorbar", true},
                        {"line", false},  {"axes", false}};
  for (const Case& c : cases) {
    Json profile = pf_base_profile();
    profile["text_weight_policy"] = Json{{c.role, "normal"}};
    const Json els = Json::array({element("g", c.role, Json::array({pf_prop("weight", "bold")}))});
    const auto issues = pf::run(canvas({manifest(els)}), profile);
    EXPECT_EQ(find(issues, "text-weight-policy") != nullptr, c.judged) << c.role;
  }
}

TEST(Preflight, AHiddenLegendHidesItsEntries) {
  Json profile = pf_base_profile();
  profile["legend_policy"] = Json{{"frame", false}, {"min_font_size_pt", 6}, {"max_font_size_pt", 9}};
  profile["line_widths_pt"] = Json::array({1.0});
  const Json els = Json::array({
      element("axes_0.legend", "legend", Json::array({pf_prop("visible", false), pf_prop("frameon", true)})),
      element("axes_0.legend.texts_0", "legend_text", Json::array({pf_prop("fontsize", 3), pf_prop("handle_linewidth", 3)})),
  });
  EXPECT_TRUE(pf::run(canvas({manifest(els)}), profile).empty());
  EXPECT_TRUE(pf::legend_entry_sizes(manifest(els)).empty());
}

TEST(Preflight, LegendEntriesOutsideTheIntervalWordTheFarthest) {
  Json profile = pf_base_profile();
  profile["min_effective_font_size_pt"] = 0;
  profile["absolute_min_font_size_pt"] = 0;
  profile["legend_policy"] = Json{{"min_font_size_pt", 6}, {"max_font_size_pt", 9}};
  const Json els = Json::array({
      element("axes_0.legend", "legend", Json::array({pf_prop("fontsize", 30)})),
      text_el("axes_0.legend.texts_0", 10, "legend_text"),
      text_el("axes_0.legend.texts_1", 20, "legend_text"),
      text_el("axes_0.legend.title", 40, "legend_text"),
  });
  const auto issues = pf::run(canvas({manifest(els)}, 0.5), profile);
  const Issue* i = find(issues, "legend-font-size");
  ASSERT_TRUE(i);
  EXPECT_EQ(i->text, "图例字号最终有效值 5.00pt 不在规范的 6–9pt 之间");
  EXPECT_EQ(i->gids, std::vector<std::string>{"axes_0.legend"});
  EXPECT_EQ(pf::legend_entry_sizes(manifest(els)).at("axes_0.legend"), (std::vector<double>{10, 20}));
}

TEST(Preflight, LineWidthsShareOneIssueWordedAfterTheFarthest) {
  Json profile = pf_base_profile();
  profile["line_widths_pt"] = Json::array({0.5, 1, 1.5});
  profile["line_width_tolerance_pt"] = 0.08;
  profile["axis_policy"] = Json{{"frame_linewidth_pt", Json::array({1, 1.5})}};
  const Json els = Json::array({
      element("axes_0", "axes", Json::array({pf_prop("spine_linewidth", 2)})),
      element("axes_0.line_0", "line", Json::array({pf_prop("linewidth", 0.6)})),
      element("axes_0.line_1", "line", Json::array({pf_prop("linewidth", 0.92)})),  // at the tolerance
      element("axes_0.line_2", "line", Json::array({pf_prop("linewidth", 0)})),     // not judged
  });
  const auto issues = pf::run(canvas({manifest(els)}), profile);
  const Issue* i = find(issues, "line-width-off-preset");
  ASSERT_TRUE(i);
  EXPECT_EQ(i->gids, (std::vector<std::string>{"axes_0", "axes_0.line_0"}));
  EXPECT_EQ(i->message.key, "frameWidthOffPreset");
  EXPECT_EQ(i->text, "外框线宽最终有效值 2.00pt 不在规范档位 1/1.5pt 上");
}

TEST(Preflight, BarredSeriesAreJudgedByTheirBars) {
  Json profile = pf_base_profile();
  profile["line_widths_pt"] = Json::array({1});
  const Json els = Json::array({
      element("axes_0.bars_0", "bar_series", Json::array({pf_prop("linewidth", 3)})),
      element("axes_0.bars_0.bar_0", "bar", Json::array({pf_prop("linewidth", 2)})),
  });
  const auto issues = pf::run(canvas({manifest(els)}), profile);
  EXPECT_EQ(find(issues, "line-width-off-preset")->gids, std::vector<std::string>{"axes_0.bars_0.bar_0"});
  EXPECT_EQ(find(issues, "bar-without-errorbar")->gids, std::vector<std::string>{"axes_0"});
}

TEST(Preflight, AxesStyleChecks) {
  Json profile = pf_base_profile();
  profile["axis_policy"] = Json{{"tick_direction", "out"},
                                {"enclosed_spines", true},
                                {"max_tick_labels", 2},
                                {"label_format_regex", "[^()]+ \\("},
                                {"label_format", "量 (单位)"}};
  profile["palette_policy"] = Json{{"discouraged_colormaps", Json::array({"jet"})},
                                   {"by_semantic", Json{{"sequential", Json::array({"viridis"})}}},
                                   {"url", "https://u"}};
  Json els = Json::array({
      element("axes_2", "axes", Json::array({pf_prop("spine_top", false), pf_prop("spine_right", false)})),
      element("axes_2.xticks", "ticks", Json::array({pf_prop("direction", "in")})),
      element("axes_2.xlabel", "axis_label", Json::array({pf_prop("text", "  Time (s)")})),
      element("axes_2.ylabel", "axis_label", Json::array({pf_prop("text", "Voltage")})),
      element("axes_2.image_0", "image", Json::array({pf_prop("cmap", "Jet")})),
      element("axes_2.image_1", "image", Json::array({pf_prop("cmap", "magma")})),
  });
  for (int i = 0; i < 3; ++i) els.push_back(element("axes_2.xticklabels_" + std::to_string(i), "ticklabel"));
  for (int i = 0; i < 3; ++i)
    els.push_back(element("axes_10.xticklabels_" + std::to_string(i), "ticklabel", Json::array({pf_prop("visible", false)})));
  const auto issues = pf::run(canvas({manifest(els)}), profile);
  EXPECT_EQ(pf_ids_of(issues), (std::vector<std::string>{"spines-not-enclosed", "tick-direction", "axis-label-format",
                                                       "discouraged-colormap", "palette-semantic", "tick-label-count"}));
  EXPECT_EQ(find(issues, "spines-not-enclosed")->detail["missing"], Json::array({"top", "right"}));
  EXPECT_EQ(find(issues, "axis-label-format")->text, "坐标轴标题「Voltage」不是规范的「量 (单位)」形式");
  EXPECT_EQ(find(issues, "discouraged-colormap")->text, "色谱 Jet 不是感知均匀的，规范推荐 Scientific colour maps");
  EXPECT_EQ(find(issues, "discouraged-colormap")->message.params["recommended"], nullptr);
  // Groups in code-point order: axes_10 before axes_2; hidden labels count.
  const Issue* ticks = find(issues, "tick-label-count");
  EXPECT_EQ(ticks->gids, (std::vector<std::string>{"axes_10.xticklabels", "axes_2.xticklabels"}));
  EXPECT_EQ(ticks->text, "axes_10.xticklabels 有 3 个刻度标签，规范建议控制在 2 个以内");

  profile["axis_policy"]["label_format_regex"] = "(";
  EXPECT_THROW(pf::run(canvas({manifest(els)}), profile), pf::PreflightError);
}

TEST(Preflight, GroupChecksOfCurvesAndFits) {
  const Json profile = pf_base_profile();
  auto line = [](const std::string& gid, const char* style, Json label = "") {
    return element(gid, "line", Json::array({pf_prop("linestyle", style), pf_prop("label", std::move(label))}));
  };
  const Json els = Json::array({
      line("axes_0.line_0", "-"), line("axes_0.line_1", "--"),                  // distinct styles: pass
      line("axes_1.line_0", "-", "Linear fit"), line("axes_1.line_1", "-"),     // fit, two solid
      line("axes_2.line_0", "-", "回归"), element("axes_2.fill_0", "fill"),      // fit with a band
  });
  const auto issues = pf::run(canvas({manifest(els)}), profile);
  EXPECT_EQ(pf_ids_of(issues), (std::vector<std::string>{"fit-without-ci", "palette-line-markers"}));
  EXPECT_EQ(find(issues, "fit-without-ci")->gids, std::vector<std::string>{"axes_1"});
  EXPECT_EQ(find(issues, "palette-line-markers")->message.params["count"], 2);
}

TEST(Preflight, ElementOverflow) {
  struct Case {
    Json el;
    double w_mm;
    std::optional<std::pair<std::string, double>> want;
  };
  const auto box = [](Json bbox, Json clip = nullptr, const char* role = "text") {
    Json e = element("g", role, Json::array(), Json{{"bbox", std::move(bbox)}});
    if (!clip.is_null()) e["clip_bbox"] = std::move(clip);
    return e;
  };
  using Side = std::pair<std::string, double>;
  const std::vector<Case> cases = {
      {box(Json::array({-0.003, 0.1, 0.1, 0.1})), 100, std::nullopt},  // 0.3 mm: not reported
      {box(Json::array({-0.004, 0.1, 0.1, 0.1})), 100, Side("left", 0.4)},
      {box(Json::array({-0.25, 0.1, 1.5, 0.1})), 4, Side("left", 1.0)},  // 1 mm on both sides: left
      {box(Json::array({0.5, 0.75, 0.25, 0.5})), 100, Side("bottom", 25.0)},
      {box(Json::array({-0.5, 0.1, 0.1, 0.1}), Json::array({0.0, 0.0, 1.0, 1.0})), 100, std::nullopt},  // wholly clipped
      {box(Json::array({-0.5, 0.1, 0.6, 0.1}), Json::array({0.0, 0.0, 1.0, 1.0})), 100, std::nullopt},  // cut to the figure
      {box(Json::array({-0.5, 0.1, 0.6, 0.1}), Json::array({0, 0, true, 1})), 100, Side("left", 50.0)},  // bad clip
      {box(Json::array({-0.5, 0.1, 0.1})), 100, std::nullopt},  // bad box
      {box(Json::array({-0.5, 0.1, 0.1, 0.1}), nullptr, "ticks"), 100, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(pf::element_overflow(c.el, c.w_mm, 100), c.want) << c.el.dump();

  Json m = manifest(Json::array({box(Json::array({-0.004, 0.1, 0.1, 0.1}))}), Json::array({100, 100}));
  auto issues = pf::run(canvas({m}), pf_base_profile());
  ASSERT_EQ(pf_ids_of(issues), std::vector<std::string>{"element-outside-figure"});
  EXPECT_EQ(issues[0].text, "元素超出图幅 0.4 mm（left），导出时超出的部分会被裁掉");
  m.erase("size_mm");
  EXPECT_TRUE(pf::run(canvas({m}), pf_base_profile()).empty());
}

TEST(Preflight, PageWidthAndAspect) {
  struct Case {
    double w, h;
    Json tolerance;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {89.5, 60, nullptr, {}},                  // exactly 0.5 mm off: passes
      {89.6, 60, nullptr, {"page-width"}},
      {89.1, 60, 0, {"page-width"}},            // tolerance 0: exact
      {89, 89 / 1.54, nullptr, {}},              // 3:2 at 2.7 %
      {89, 40, nullptr, {"page-aspect"}},        // 2.225: closest 2:1 at 11 %
  };
  for (const Case& c : cases) {
    Json profile = pf_base_profile();
    if (!c.tolerance.is_null()) profile["widths_mm"]["tolerance_mm"] = c.tolerance;
    profile["allowed_aspect_ratios"] = Json::array({Json{{"id", "3:2"}, {"w", 3}, {"h", 2}},
                                                    Json{{"w", 0}, {"h", 1}}, Json{{"id", "2:1"}, {"w", 2}, {"h", 1}}});
    Json spec{{"page", Json{{"w_mm", c.w}, {"h_mm", c.h}}}};
    EXPECT_EQ(pf_ids_of(pf::run(spec, profile)), c.want) << c.w << "x" << c.h;
  }
  Json profile = pf_base_profile();
  profile["allowed_aspect_ratios"] = Json::array({Json{{"id", "2:1"}, {"w", 2}, {"h", 1}}});
  const auto issues = pf::run(Json{{"page", Json{{"h_mm", 40}}}}, profile);
  ASSERT_EQ(pf_ids_of(issues), std::vector<std::string>{"page-width"});  // no width: 0, no aspect
  EXPECT_EQ(issues[0].text, "页面宽 0mm 不是规范里的栏宽（单栏 89 / 双栏 183 mm）");
  EXPECT_EQ(issues[0].message.params["columns"], "单栏 (Single column) 89 / 双栏 (Double column) 183");

  const auto aspect = pf::run(Json{{"page", Json{{"w_mm", 89}, {"h_mm", 60}}}}, profile);
  ASSERT_EQ(pf_ids_of(aspect), std::vector<std::string>{"page-aspect"});
  EXPECT_EQ(aspect[0].text, "页面比例 1.483（89×60mm）不在规范允许的 2:1 之内");
  EXPECT_EQ(aspect[0].detail, (Json{{"aspect", 1.48}, {"closest", "2:1"}}));
}

TEST(Preflight, AspectAndLegendIntervalAtTheirTolerances) {
  Json profile = pf_base_profile();
  profile["widths_mm"]["tolerance_mm"] = 1000;
  profile["aspect_tolerance"] = 0.25;
  profile["allowed_aspect_ratios"] = Json::array({Json{{"id", "1:1"}, {"w", 1}, {"h", 1}}});
  // 1.25 is exactly 0.25 from 1:1 (exact in binary): passes; 1.26 does not.
  EXPECT_TRUE(pf::run(Json{{"page", Json{{"w_mm", 125}, {"h_mm", 100}}}}, profile).empty());
  EXPECT_EQ(pf_ids_of(pf::run(Json{{"page", Json{{"w_mm", 126}, {"h_mm", 100}}}}, profile)),
            std::vector<std::string>{"page-aspect"});

  profile = pf_base_profile();
  profile["min_effective_font_size_pt"] = 0;
  profile["absolute_min_font_size_pt"] = 0;
  profile["legend_policy"] = Json{{"min_font_size_pt", 6}, {"max_font_size_pt", 9}};
  for (const auto& [size, hit] : std::vector<std::pair<double, bool>>{{6, false}, {9, false}, {5.99, true}, {9.01, true}}) {
    const Json els = Json::array({element("axes_0.legend", "legend"), text_el("axes_0.legend.texts_0", size, "legend_text")});
    EXPECT_EQ(find(pf::run(canvas({manifest(els)}), profile), "legend-font-size") != nullptr, hit) << size;
  }
}

TEST(Preflight, PanelStateRasterAndMissingManifest) {
  Json spec{{"page", Json{{"w_mm", 89}, {"h_mm", 60}}},
            {"panels", Json::array({
                           Json{{"id", "r1"}, {"kind", "raster"}, {"rect_mm", Json::array({0, 0, 25.4, 10})}, {"px_w", 300}},
                           Json{{"id", "r2"}, {"kind", "raster"}, {"rect_mm", Json::array({0, 0, 25.4, 10})}, {"px_w", 200}},
                           Json{{"id", "r3"}, {"kind", "raster"}},
                           Json{{"id", "v1"}, {"kind", "pdf"}, {"missing", true}, {"stale", true},
                                {"render_error", std::string(300, 'x')}, {"unapplied_overrides", 3.7}},
                           Json{{"id", "v2"}, {"kind", "pdf"}, {"unapplied_overrides", 0.9}},
                           Json{{"id", "h"}, {"kind", "pdf"}, {"hidden", true}, {"missing", true}},
                       })}};
  const auto issues = pf::run(spec, pf_base_profile());
  EXPECT_EQ(pf_ids_of(issues), (std::vector<std::string>{"raster-text-not-verifiable", "raster-dpi", "missing-asset",
                                                       "render-error", "stale-render", "unapplied-override",
                                                       "panel-text-not-verifiable"}));
  const Issue* dpi = find(issues, "raster-dpi");
  EXPECT_EQ(dpi->object_ids, std::vector<std::string>{"r2"});
  EXPECT_EQ(dpi->text, "位图面板的等效分辨率 200dpi 低于规范的 300dpi");
  EXPECT_EQ(dpi->message.params, (Json{{"dpi", "200"}, {"min", "300"}}));
  EXPECT_EQ(find(issues, "render-error")->detail["error"].get<std::string>().size(), 200u);
  EXPECT_EQ(find(issues, "unapplied-override")->message.params["count"], 3);
  EXPECT_EQ(find(issues, "panel-text-not-verifiable")->object_ids, (std::vector<std::string>{"v1", "v2"}));

  spec["panels"][4]["unapplied_overrides"] = "many";
  EXPECT_THROW(pf::run(spec, pf_base_profile()), pf::PreflightError);
}

TEST(Preflight, Placement) {
  auto obj = [](const std::string& id, Json rect, bool hidden = false, const char* type = "panel") {
    return Json{{"id", id}, {"type", type}, {"rect_mm", std::move(rect)}, {"hidden", hidden}};
  };
  Json spec{{"page", Json{{"w_mm", 89}, {"h_mm", 60}, {"margin_mm", 2}}},
            {"objects", Json::array({
                            obj("edge", Json::array({-0.05, 5, 10, 10})),   // on the page, inside no margin
                            obj("out", Json::array({-0.06, 45, 10, 10})),   // out, not also under margin
                            obj("a", Json::array({20, 20, 10, 10})),
                            obj("b", Json::array({29, 29, 10, 10})),        // overlaps a by exactly 1 mm2
                            obj("c", Json::array({28, 28, 10, 10})),        // overlaps a and b
                            obj("t", Json::array({20, 20, 10, 10}), false, "text"),
                            obj("h", Json::array({0, 0, 1, 1}), true),
                        })}};
  const auto issues = pf::run(spec, pf_base_profile());
  EXPECT_EQ(pf_ids_of(issues), (std::vector<std::string>{"out-of-page", "outside-margin", "overlap", "hidden"}));
  EXPECT_EQ(find(issues, "out-of-page")->object_ids, std::vector<std::string>{"out"});
  EXPECT_EQ(find(issues, "outside-margin")->object_ids, std::vector<std::string>{"edge"});
  EXPECT_EQ(find(issues, "outside-margin")->text, "对象越过了 2mm 安全区页边距");
  EXPECT_EQ(find(issues, "overlap")->object_ids, (std::vector<std::string>{"a", "c", "b"}));
  EXPECT_EQ(find(issues, "hidden")->object_ids, std::vector<std::string>{"h"});

  spec["objects"][0]["rect_mm"] = Json::array({0, 0, 1});
  EXPECT_THROW(pf::run(spec, pf_base_profile()), pf::PreflightError);
}

TEST(Preflight, CanvasTexts) {
  Json profile = pf_base_profile();
  profile["cjk_fallback"] = Json{{"required", true}, {"accepted", Json::array()}};
  profile["font_family"] = Json{{"latin_accepted", Json::array({"Arial"})}};
  const std::string long_src = "\\frac{a}{b}  +\n" + std::string(40, 'c');
  Json spec{{"page", Json{{"w_mm", 89}}},
            {"texts", Json::array({
                          Json{{"id", "t1"}, {"text", "中文"}, {"size_pt", 8}, {"source_font_in_use", true},
                               {"source_font_missing", Json{{"family", "Fancy"}, {"reason", "weird"}}}},
                          Json{{"id", "t2"}, {"text", "x"}},  // no size: 0 pt, below the floor
                          Json{{"id", "t3"}, {"text", "y"}, {"size_pt", 8}, {"font_family", "Comic"},
                               {"math_errors", Json::array({Json{{"src", long_src}, {"why", "  bad\n  brace "}},
                                                            Json{{"why", "no src"}}})}},
                          Json{{"id", "t4"}, {"text", "z"}, {"size_pt", 1}, {"hidden", true}},
                      })}};
  const auto issues = pf::run(spec, profile);
  EXPECT_EQ(pf_ids_of(issues), (std::vector<std::string>{"cjk-fallback-missing", "source-font-unavailable",
                                                       "font-below-absolute-floor", "font-family-substituted",
                                                       "math-unrenderable"}));
  const Issue* sf = find(issues, "source-font-unavailable");
  EXPECT_EQ(sf->message.key, "textSourceFontUnreadable");
  EXPECT_EQ(sf->text, "画布文字用的字体 Fancy 在这台电脑上用不了（weird），导出按 serif 画");
  EXPECT_EQ(find(issues, "font-below-absolute-floor")->text, "画布文字 0pt 低于绝对下限 5pt");
  const Issue* math = find(issues, "math-unrenderable");
  const std::string shown = "$\\frac{a}{b} + " + std::string(26, 'c') + "…$";
  EXPECT_EQ(math->message.params, (Json{{"count", "1"}, {"src", shown}, {"why", "bad brace"}}));
  EXPECT_EQ(math->text, "画布文字里有 1 个公式排不出来，导出时按源码原样画：" + shown);
}

TEST(Preflight, CanvasTextGlyphCoverage) {
  Json spec{{"page", Json{{"w_mm", 89}}}, {"texts", Json::array({Json{{"id", "t1"}, {"text", "A\xF0\x9F\x80\x80"}, {"size_pt", 8}}})}};
  const auto issues = pf::run(spec, pf_base_profile());
  const Issue* missing = find(issues, "glyph-missing");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->message.key, "textGlyphMissing");
  EXPECT_EQ(missing->detail["chars"], Json::array({"\xF0\x9F\x80\x80"}));
}

TEST(Preflight, Summarize) {
  const Json empty = pf::summarize(std::vector<Issue>{});
  EXPECT_EQ(empty["counts"], (Json{{"error", 0}, {"warn", 0}, {"not_verifiable", 0}, {"suggestion", 0}}));
  EXPECT_FALSE(empty["blocking"].get<bool>());
  const Json issues = Json::array({Json{{"id", "a"}, {"severity", "info"}}, Json{{"id", "b"}, {"severity", "error"}}});
  const Json s = pf::summarize(issues);
  EXPECT_EQ(s["counts"]["info"], 1);
  EXPECT_EQ(s["errors"].size(), 1u);
  EXPECT_TRUE(s["blocking"].get<bool>());
  for (const char* k : {"warnings", "not_verifiable", "suggestions"}) EXPECT_TRUE(s[k].empty());
  EXPECT_THROW(pf::summarize(Json::array({Json{{"id", "a"}}})), pf::PreflightError);
}

TEST(Preflight, SpecFromManifestAtHalfScale) {
  Json m = manifest(Json::array({text_el("t", 12, "text")}), Json::array({89.00006, 60}));
  const Json spec = pf::spec_from_manifest(m, "fig", "pdf", 0.5);
  EXPECT_EQ(spec["page"], (Json{{"w_mm", 44.5}, {"h_mm", 30.0}, {"margin_mm", 0}}));
  EXPECT_EQ(spec["panels"][0]["rect_mm"], Json::array({0, 0, 44.50003, 30.0}));
  EXPECT_EQ(spec["panels"][0]["name"], "fig");
  EXPECT_EQ(spec["objects"][0]["id"], "fig");
  // 12 pt at half size is 6 pt: below a minimum of 7.
  EXPECT_EQ(find(pf::run(spec, pf_base_profile()), "font-too-small")->detail["effective_pt"], 6.0);
  m["size_mm"] = Json::array({89});
  EXPECT_THROW(pf::spec_from_manifest(m), pf::PreflightError);
  // No size: a page 0 mm wide, and nothing else to judge.
  EXPECT_EQ(pf_ids_of(pf::run(pf::spec_from_manifest(Json::object()), pf_base_profile())),
            std::vector<std::string>{"page-width"});
}

TEST(Preflight, HasCjk) {
  EXPECT_TRUE(pf::has_cjk("a中"));
  EXPECT_TRUE(pf::has_cjk("ｶ"));
  EXPECT_FALSE(pf::has_cjk("。"));     // U+3002, CJK punctuation
  EXPECT_FALSE(pf::has_cjk("한"));     // Hangul
  EXPECT_FALSE(pf::has_cjk(Json(3)));
}

}  // namespace
}  // namespace quorvel::testing
