/*
 * Small made-up manifests go through detect, and the tests compare the issues found, their order,
 * texts and measurements. The helpers take boxes in millimetres on a 100 x 100 mm figure, so a
 * number in a test is both a position in millimetres and a percentage of the figure. Most
 * expectations can therefore be worked out by subtracting box edges. The last test takes its
 * expected pairs from a plain double loop over pseudo-random boxes.
 */
#include "quorvel/publication/interference.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace quorvel::testing {
namespace {

using core::Json;
namespace itf = quorvel::interference;
using issue::Issue;

// One entry of an element's `editable` list; the tests set `position` and `visible` this way, and
// detect reads them from there.
Json itf_prop(const char* name, Json value) { return Json{{"prop", name}, {"value", std::move(value)}}; }

// An element with a box in millimetres of a 100 x 100 mm figure.
Json el(const std::string& gid, const std::string& role, double x, double y, double w, double h,
        Json editable = Json::array()) {
  // Dividing by 100 turns millimetres into figure fractions, which holds only together with the
  // size that fig() sets.
  return Json{{"gid", gid}, {"role", role}, {"bbox", Json::array({x / 100, y / 100, w / 100, h / 100})},
              {"editable", std::move(editable)}};
}

// The non-null `position` entry is what makes this a top-level plot area; el() with role "axes"
// and no such entry stands for an inset.
Json axes(const std::string& gid, double x, double y, double w, double h) {
  return el(gid, "axes", x, y, w, h, Json::array({itf_prop("position", Json::array({x, y, w, h}))}));
}

Json fig(Json elements) { return Json{{"size_mm", Json::array({100, 100})}, {"elements", std::move(elements)}}; }

std::vector<std::string> ids_of(const std::vector<Issue>& issues) {
  std::vector<std::string> out;
  for (const Issue& i : issues) out.push_back(i.id);
  return out;
}

// A long row of labels, each reaching 0.5 mm over the next one: one finding
// per neighbouring pair, in the order of the labels, whatever the number
// of findings (many are judged in parts side by side).
TEST(Interference, ManyOverlapsComeInTheOrderOfTheLabels) {
  for (int count : {50, 12001}) {
    Json els = Json::array();
    // Labels start every 2 mm and are 2.5 mm wide, so label k meets k + 1 by 0.5 mm and ends
    // before k + 2 begins. The last one ends at count * 2 + 5.5, inside the width W: 105.5 of 110
    // mm for 50 labels.
    const double W = count * 2.0 + 10;
    for (int k = 0; k < count; ++k) {
      char gid[64];
      // The zero padding makes the text order of the gids equal to the order of the labels, also
      // for 12001 of them.
      std::snprintf(gid, sizeof gid, "axes_0.xticklabels_%05d", k);
      els.push_back(Json{{"gid", gid}, {"role", "ticklabel"}, {"label", std::string("L") + std::to_string(k)},
                         {"bbox", Json::array({(5 + k * 2.0) / W, 0.1, 2.5 / W, 0.02})}});
    }
    const Json m{{"size_mm", Json::array({W, 100})}, {"elements", std::move(els)}};
    const auto found = itf::detect(m, Json::object(), "p");
    // A row of n labels has n - 1 neighbouring pairs: 49 and 12000 findings here.
    ASSERT_EQ(found.size(), static_cast<size_t>(count - 1)) << count;
    for (int k = 0; k + 1 < count; ++k) {
      const Issue& i = found[static_cast<size_t>(k)];
      char a[64], b[64];
      std::snprintf(a, sizeof a, "axes_0.xticklabels_%05d", k);
      std::snprintf(b, sizeof b, "axes_0.xticklabels_%05d", k + 1);
      ASSERT_EQ(i.gids, (std::vector<std::string>{a, b})) << k;
      ASSERT_EQ(i.text, "文字互相重叠 0.5×2.0 mm（L" + std::to_string(k) + " 与 L" + std::to_string(k + 1) + "）") << k;
      ASSERT_EQ(i.message.params, Json({{"a", a}, {"b", b}, {"w", "0.5"}, {"h", "2.0"}})) << k;
      ASSERT_EQ(i.severity, "warn");
      ASSERT_EQ(i.object_ids, std::vector<std::string>{"p"});
    }
  }
}

TEST(Interference, TextOverlapNeedsAQuarterMillimetreBothWays) {
  struct Case {
    double dx, dy;
    bool hit;
  };
  // The second label starts where the first's overlap is dx by dy mm.
  for (const Case& c : std::vector<Case>{{0.3, 0.2, false}, {0.3, 0.3, true}, {0.25, 0.25, true}, {0.24, 5, false}}) {
    // The first label spans 10 to 15 mm across and 10 to 12 mm down. An overlap of 0.3 by 0.2
    // fails on its height alone, while 0.25 by 0.25 lies exactly on the limit and counts.
    const Json m = fig(Json::array({el("axes_0.xticklabels_0", "ticklabel", 10, 10, 5, 2),
                                    el("axes_0.xticklabels_1", "ticklabel", 15 - c.dx, 12 - c.dy, 5, 2)}));
    const auto issues = itf::detect(m);
    ASSERT_EQ(issues.size(), c.hit ? 1u : 0u) << c.dx << "x" << c.dy;
    if (!c.hit) continue;
    EXPECT_EQ(issues[0].id, "text-overlap");
    EXPECT_EQ(issues[0].severity, "warn");
    EXPECT_EQ(issues[0].object_ids, std::vector<std::string>{"figure"});
    EXPECT_EQ(issues[0].gids, (std::vector<std::string>{"axes_0.xticklabels_0", "axes_0.xticklabels_1"}));
    EXPECT_EQ(issues[0].detail["basis"], "bbox");
  }
  // "b" spans 10 to 15 mm and "a" 12 to 17 mm, at the same height of 2 mm, which gives 3 by 2 mm
  // and an area of 6. "b" stands first in the manifest, yet the finding names "a" first.
  const Json m = fig(Json::array({el("b", "text", 10, 10, 5, 2), el("a", "title", 12, 10, 5, 2)}));
  // The profile maps a check id to a severity and so replaces the default `warn`.
  const auto issues = itf::detect(m, Json{{"severity", Json{{"text-overlap", "error"}}}}, "p1");
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].gids, (std::vector<std::string>{"a", "b"}));  // gid order
  EXPECT_EQ(issues[0].text, "文字互相重叠 3.0×2.0 mm（a 与 b）");
  EXPECT_EQ(issues[0].detail["overlap_mm2"], 6.0);
  EXPECT_EQ(issues[0].severity, "error");
  EXPECT_EQ(issues[0].object_ids, std::vector<std::string>{"p1"});
  EXPECT_EQ(itf::measure(issues[0]), 6.0);
}

TEST(Interference, LegendEntriesOfOneLegendNeverCollide) {
  const Json m = fig(Json::array({
      el("axes_0.legend", "legend", 10, 10, 20, 10),
      el("axes_0.legend.texts_0", "legend_text", 11, 11, 10, 3),
      el("axes_0.legend.texts_1", "legend_text", 11, 12, 10, 3),
      el("axes_1.legend_1.texts_0", "legend_text", 12, 12, 10, 3),  // another legend's entry
  }));
  const auto issues = itf::detect(m);
  std::vector<std::vector<std::string>> pairs;
  for (const Issue& i : issues) pairs.push_back(i.gids);
  // Four boxes make six pairs. The three inside axes_0.legend, its frame with each entry and the
  // entries with each other, are dropped; the entry of the other legend is reported against all
  // three.
  EXPECT_EQ(pairs, (std::vector<std::vector<std::string>>{{"axes_0.legend", "axes_1.legend_1.texts_0"},
                                                          {"axes_0.legend.texts_0", "axes_1.legend_1.texts_0"},
                                                          {"axes_0.legend.texts_1", "axes_1.legend_1.texts_0"}}));
}

TEST(Interference, TextOverForeignAxesButNotInsets) {
  Json inset = el("axes_2", "axes", 60, 10, 20, 20);  // no position: an inset of axes_1
  const Json m = fig(Json::array({
      axes("axes_0", 0, 0, 45, 45),
      axes("axes_1", 50, 0, 45, 45),
      inset,
      el("axes_0.xticklabels_3", "ticklabel", 44, 20, 8, 2),  // reaches into axes_1
      el("axes_0.title", "title", 58, 5, 3, 3),               // into axes_1, also over the inset
      el("axes_2.xticklabels_0", "ticklabel", 62, 29, 4, 2),  // inset label over its parent
      el("axes_0.note", "text", 44, 30, 8, 2),                // annotations are exempt
  }));
  // The tick label spans 44 to 52 mm and axes_1 begins at 50, hence 2.0 mm. Its reach into its own
  // axes_0 is no finding, nor is the inset's label over axes_1. The title is reported first
  // although it stands later in the manifest.
  const auto issues = itf::detect(m);
  ASSERT_EQ(ids_of(issues), (std::vector<std::string>{"text-over-axes", "text-over-axes"}));
  EXPECT_EQ(issues[0].gids, (std::vector<std::string>{"axes_0.title", "axes_1"}));
  EXPECT_EQ(issues[1].gids, (std::vector<std::string>{"axes_0.xticklabels_3", "axes_1"}));
  EXPECT_EQ(issues[1].text, "axes_0.xticklabels_3 压进了 axes_1 的绘图区 2.0×2.0 mm");
  EXPECT_EQ(issues[1].detail["roles"], Json::array({"ticklabel", "axes"}));
}

TEST(Interference, LegendOverData) {
  // The box covers the whole figure, so it meets the legend in any case and the drawn points alone
  // decide whether the curve is a hit.
  auto line = [](const std::string& gid, Json points, const char* role = "line") {
    Json e = el(gid, role, 0, 0, 100, 100);
    e["geometry"] = Json{{"paths", Json::array({Json{{"points", std::move(points)}, {"closed", false}}})}};
    return e;
  };
  const Json legend = el("axes_0.legend", "legend", 60, 60, 20, 20);
  // A segment crossing the legend, one passing beside it, and error bars
  // known only by their box.
  const Json crossing = line("axes_0.line_0", Json::array({Json::array({0.5, 0.7}), Json::array({0.9, 0.7})}));
  // This diagonal ends at 50 mm, short of the legend that spans 60 to 80 mm both ways, while the
  // crossing line runs through it from 50 to 90 mm with neither end inside.
  const Json beside = line("axes_0.line_1", Json::array({Json::array({0.1, 0.1}), Json::array({0.5, 0.5})}));
  const Json bars = el("axes_0.errorbar_0", "errorbar", 55, 55, 10, 10);
  // Same points as the crossing line but owned by axes_1, so it must not show up against the
  // legend of axes_0.
  const Json other = line("axes_1.line_0", Json::array({Json::array({0.5, 0.7}), Json::array({0.9, 0.7})}));

  auto issues = itf::detect(fig(Json::array({legend, crossing, beside, bars, other})));
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].id, "legend-over-data");
  EXPECT_EQ(issues[0].message.key, "legendOverData");
  EXPECT_EQ(issues[0].gids, (std::vector<std::string>{"axes_0.legend", "axes_0.line_0"}));
  EXPECT_EQ(issues[0].detail["risk_only"], Json::array({"axes_0.errorbar_0"}));
  EXPECT_EQ(issues[0].detail["basis"], "geometry");
  EXPECT_EQ(issues[0].detail["legend_rect_mm"], Json::array({60.0, 60.0, 20.0, 20.0}));
  EXPECT_EQ(itf::measure(issues[0]), 1.0);

  // Without the crossing line no drawn geometry is hit. The error bars' box, 55 to 65 mm, still
  // meets the legend, so the finding remains but changes to the risk message and the basis "bbox".
  issues = itf::detect(fig(Json::array({legend, beside, bars})));
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].message.key, "legendOverDataRisk");
  EXPECT_EQ(issues[0].text, "图例可能压住数据（只有包围盒相交，量不到几何：axes_0.errorbar_0）");
  EXPECT_EQ(issues[0].detail["basis"], "bbox");

  // A single point inside, and a closed path whose closing edge crosses.
  const Json dot = line("axes_0.scatter_0", Json::array({Json::array({0.7, 0.7})}), "scatter");
  // The two open edges run along x = 50 mm and below y = 90 mm, outside the legend. The closing
  // edge from (95, 95) back to (50, 50) passes straight through it, so setting `closed` alone
  // turns no finding into one.
  Json tri = line("axes_0.patch_0",
                  Json::array({Json::array({0.5, 0.5}), Json::array({0.5, 0.9}), Json::array({0.95, 0.95})}), "patch");
  EXPECT_EQ(itf::detect(fig(Json::array({legend, dot})))[0].detail["targets"], Json::array({"axes_0.scatter_0"}));
  EXPECT_TRUE(itf::detect(fig(Json::array({legend, tri}))).empty());
  tri["geometry"]["paths"][0]["closed"] = true;
  EXPECT_EQ(itf::detect(fig(Json::array({legend, tri}))).size(), 1u);
}

TEST(Interference, HiddenAndClippedElementsNeverCollide) {
  Json a = el("a", "text", 10, 10, 5, 5);
  Json b = el("b", "text", 11, 11, 5, 5, Json::array({itf_prop("visible", false)}));
  Json c = el("c", "text", 11, 11, 5, 5);
  c["clip_bbox"] = Json::array({0.5, 0.5, 0.1, 0.1});
  // By their boxes "b" and "c" would each overlap "a" by 4 by 4 mm. "b" is hidden, and the clip
  // box of "c" starts at 50 mm, beyond its right edge at 16, so the cut leaves nothing.
  EXPECT_TRUE(itf::detect(fig(Json::array({a, b, c}))).empty());
  EXPECT_FALSE(itf::visible_rect(b));
  EXPECT_FALSE(itf::visible_rect(c));
  EXPECT_TRUE(itf::detect(Json{{"size_mm", Json::array({0, 50})}, {"elements", Json::array({a, el("d", "text", 10, 10, 5, 5)})}})
                  .empty());
  Json bad = el("e", "text", 10, 10, 5, 5);
  // A boolean in the box does not count as a number, so the box as a whole is invalid.
  bad["bbox"][2] = true;
  EXPECT_FALSE(itf::visible_rect(bad));
}

TEST(Interference, GidHelpers) {
  EXPECT_EQ(itf::owner_axes("axes_3.legend.texts_0"), "axes_3");
  EXPECT_EQ(itf::owner_axes("axes_3"), "axes_3");
  EXPECT_EQ(itf::owner_axes("suptitle"), "");
  EXPECT_EQ(itf::legend_of("axes_0.legend.texts_1"), "axes_0.legend");
  EXPECT_EQ(itf::legend_of("legend_2.texts_0"), "legend_2");
  // Only a `texts_` entry belongs to a legend here; the legend's title yields an empty text.
  EXPECT_EQ(itf::legend_of("axes_0.legend.title"), "");
  EXPECT_EQ(itf::legend_of("axes_0.texts_1"), "");
  Issue i;
  i.id = "x";
  i.gids = {"b", "a"};
  EXPECT_EQ(itf::issue_key(i), (std::pair<std::string, std::vector<std::string>>{"x", {"a", "b"}}));
  EXPECT_FALSE(itf::measure(i));
  // `overflow_mm` comes before `count` in the search but is no number here, so it is passed over
  // and 3 is taken.
  i.detail = Json{{"overflow_mm", true}, {"count", 3}};
  EXPECT_EQ(itf::measure(i), 3.0);
}

// The grid pairing finds exactly what the plain pairwise walk finds.
TEST(Interference, GridPairingMatchesThePairwiseWalk) {
  Json elements = Json::array();
  unsigned seed = 7;
  auto rnd = [&] {
    // The fixed seed and the wrapping unsigned arithmetic repeat the same sequence in each run;
    // the shift leaves out the low bits, and the results lie between 0 and 99.99.
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % 10000 / 100.0;
  };
  // Numbering from 1000 gives all gids four digits, so their text order is the element order and
  // the lists can be compared with their order. No element is a plot area or a legend, which
  // leaves text overlaps as the only possible findings.
  for (int i = 0; i < 300; ++i)
    elements.push_back(el("t" + std::to_string(1000 + i), i % 3 ? "ticklabel" : "title", rnd(), rnd(), 1 + rnd() / 20,
                          0.5 + rnd() / 50));
  const auto issues = itf::detect(fig(elements));
  std::vector<std::vector<std::string>> want;
  for (size_t i = 0; i < elements.size(); ++i)
    for (size_t j = i + 1; j < elements.size(); ++j) {
      // The rectangles are dereferenced unchecked because el() gives each element a valid box and
      // nothing here is hidden or clipped.
      const auto a = itf::visible_rect(elements[i]), b = itf::visible_rect(elements[j]);
      const double w = (std::min((*a)[2], (*b)[2]) - std::max((*a)[0], (*b)[0])) * 100;
      const double h = (std::min((*a)[3], (*b)[3]) - std::max((*a)[1], (*b)[1])) * 100;
      if (w > 0 && h > 0 && w >= 0.25 && h >= 0.25) want.push_back({elements[i]["gid"], elements[j]["gid"]});
    }
  std::vector<std::vector<std::string>> got;
  for (const Issue& i : issues) got.push_back(i.gids);
  // Two empty lists would also be equal, so this makes sure that the comparison below has
  // something to compare.
  EXPECT_FALSE(want.empty());
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace quorvel::testing
