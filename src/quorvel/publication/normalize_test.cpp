/*
 * Pins down how the normalize functions read targets, build a contract, plan patches, authorize
 * edits and compare a redrawn figure with its baseline. The nz_ helpers and fonts_figure build
 * small manifests, and most tests turn one into a contract with build_contract, change a copy of
 * it and look at the exit or the lists that compare returns. Elements and their editable props are
 * reached by position, so adding or reordering entries in the shared figure shifts the indices
 * used further down. Expected strings and JSON are compared exactly, including key order and the
 * wording of notes.
 */
#include "quorvel/publication/normalize.h"

#include <gtest/gtest.h>

namespace quorvel::testing {
namespace {

using core::Json;
namespace nz = quorvel::normalize;

// Keeps the order of the list it is given, and the tests rely on that: editable[1] of a title
// built with fontsize and fontfamily is the family. A pair pushed later lands at the next free
// index.
Json nz_ed(std::initializer_list<std::pair<const char*, Json>> props) {
  Json out = Json::array();
  for (auto& [k, v] : props) out.push_back(Json{{"prop", k}, {"value", v}});
  return out;
}

// The bbox key is written just when a box is passed, so an element without one lacks the key
// instead of holding null.
Json nz_el(const std::string& gid, const std::string& role, Json editable, Json bbox = nullptr) {
  Json e = {{"gid", gid}, {"role", role}, {"editable", editable}};
  if (!bbox.is_null()) e["bbox"] = bbox;
  return e;
}

// The default page is 100 by 80 mm, which makes fractions easy to read: 0.02 across is 2 mm and
// 0.02 down is 1.6 mm.
Json nz_manifest(Json elements, double w = 100, double h = 80) {
  return Json{{"size_mm", Json::array({w, h})}, {"elements", elements}};
}

// Folds a refusal into one string so that a table can compare it: the code, then the key and the
// unknown names where extra holds them, as in bad_targets:width_mm. Another exception type passes
// through and fails the test.
std::string code_of(const Json& raw) {
  try {
    nz::normalize_targets(raw);
  } catch (const nz::NormalizeError& e) {
    return e.code() + (e.extra().contains("key") ? ":" + e.extra()["key"].get<std::string>() : "") +
           (e.extra().contains("unknown") ? ":" + core::dump_compact(e.extra()["unknown"]) : "");
  }
  return "ok";
}

// Fixes several rules at once. A null value counts as a target not given, so it ends in no_targets
// and not bad_targets. A boolean or a quoted number is no number. Unknown names are listed in
// sorted order, dpi before zz, and they refuse the request even beside a valid width. A uniform
// size of 8 with a minimum of 8 is allowed, while 7 is not.
TEST(NormalizeTargets, TableOfRefusalsAndPasses) {
  struct Case {
    const char* raw;
    const char* want;
  } cases[] = {
      {R"({})", "no_targets"},
      {R"([])", "bad_targets"},
      {R"({"width_mm":0})", "bad_targets:width_mm"},
      {R"({"width_mm":true})", "bad_targets:width_mm"},
      {R"({"width_mm":"90"})", "bad_targets:width_mm"},
      {R"({"dpi":300})", R"(bad_targets:["dpi"])"},
      {R"({"zz":1,"dpi":300,"width_mm":5})", R"(bad_targets:["dpi","zz"])"},
      {R"({"font_family":"  "})", "bad_targets:font_family"},
      {R"({"font_size_pt":7,"min_font_pt":8})", "bad_targets:font_size_pt"},
      {R"({"font_size_pt":8,"min_font_pt":8})", "ok"},
      {R"({"width_mm":null})", "no_targets"},
      {R"({"height_mm":12.5})", "ok"},
  };
  for (auto& c : cases) EXPECT_EQ(code_of(core::parse_json(c.raw)), c.want) << c.raw;
  EXPECT_EQ(nz::normalize_targets(Json{{"font_family", " Arial "}})["font_family"], "Arial");
  // That this input throws is already covered by the table, so the block looks at the wording
  // alone, which quotes the offending value in single quotes.
  try {
    nz::normalize_targets(Json{{"width_mm", "90"}});
  } catch (const nz::NormalizeError& e) {
    EXPECT_EQ(e.message(), "width_mm 必须是正数: '90'");
  }
}

// An entry is identified by gid and prop together. The new value 3 for a/x takes the slot of the
// old one at the front, and c/z, which the base does not have, goes to the end.
TEST(NormalizeMerge, LaterValueKeepsFirstPlace) {
  Json base = core::parse_json(R"([{"gid":"a","prop":"x","value":1},{"gid":"b","prop":"y","value":2}])");
  Json extra = core::parse_json(R"([{"gid":"a","prop":"x","value":3},{"gid":"c","prop":"z","value":4}])");
  EXPECT_EQ(core::dump_compact(nz::merge_patches(base, extra)),
            R"([{"gid":"a","prop":"x","value":3},{"gid":"b","prop":"y","value":2},{"gid":"c","prop":"z","value":4}])");
  // Merging the result again never duplicates an entry.
  Json once = nz::merge_patches(base, extra);
  EXPECT_EQ(nz::merge_patches(once, extra), once);
}

// Shared figure of 80 by 60 mm. Its positions are used as indices elsewhere: 0 figure, 1 axes, 2
// title, 3 x label, 4 x ticks, 5 legend, so elements that a test appends start at 6. The title at
// 6.94 and the label at 6.96 lie on either side of the rounding tolerance for a 7 pt minimum.
Json fonts_figure() {
  return nz_manifest(Json::array({
      nz_el("figure", "figure", nz_ed({{"size_mm", Json::array({80, 60})}})),
      nz_el("axes_0", "axes", nz_ed({{"position", Json::array({0.1, 0.1, 0.8, 0.8})}}), Json::array({0.1, 0.1, 0.8, 0.8})),
      nz_el("axes_0.title", "title", nz_ed({{"fontsize", 6.94}, {"fontfamily", "DejaVu Sans"}})),
      nz_el("axes_0.xlabel", "axis_label", nz_ed({{"fontsize", 6.96}, {"fontfamily", "DejaVu Sans"}})),
      nz_el("axes_0.xticks", "ticks", nz_ed({{"tick_fontsize", 5.0}, {"major_mode", "auto"}})),
      nz_el("axes_0.legend", "legend",
         nz_ed({{"loc", "upper right"}, {"loc_anchor", nullptr}, {"fontsize", 8}, {"title", "T"}})),
  }), 80, 60);
}

TEST(NormalizePlan, SizeAndFontsAndNotes) {
  Json m = fonts_figure();
  // Only the width is given, so the height follows the ratio of the baseline: 120 * 60 / 80 = 90.
  Json c = nz::build_contract(m, Json{{"width_mm", 120}});
  Json plan = nz::plan_patches(c, m);
  EXPECT_EQ(plan["size_mm"], Json::array({120.0, 90.0}));
  EXPECT_EQ(plan["patches"][0], (Json{{"gid", "figure"}, {"prop", "size_mm"}, {"value", Json::array({120.0, 90.0})}}));
  EXPECT_EQ(plan["notes"][0], "只指定了宽度：高度按原图长宽比推为 90 mm");
  // Minimum: 6.96 stays, 6.94 and 5 become 7; everything else keeps its size.
  c = nz::build_contract(m, Json{{"min_font_pt", 7}});
  plan = nz::plan_patches(c, m);
  // The tolerance below the minimum therefore lies between 0.04 and 0.06 pt. The legend at 8 is
  // above the minimum and gets no patch.
  EXPECT_EQ(core::dump_compact(plan["patches"]),
            R"([{"gid":"axes_0.title","prop":"fontsize","value":7.0},{"gid":"axes_0.xticks","prop":"tick_fontsize","value":7.0}])");
  // Both size targets: every size becomes the uniform one.
  c = nz::build_contract(m, Json{{"min_font_pt", 7}, {"font_size_pt", 9}});
  plan = nz::plan_patches(c, m);
  // The uniform size wins over the minimum: title, label, tick group and legend all get 9,
  // including the legend that the minimum alone left at 8.
  EXPECT_EQ(plan["patches"].size(), 4u);
  for (const Json& p : plan["patches"]) EXPECT_EQ(p["value"], 9.0);
  // A family: the legend with a title but no fontfamily is unsupported.
  c = nz::build_contract(m, Json{{"font_family", "Arial"}});
  plan = nz::plan_patches(c, m);
  // Title and x label carry a fontfamily and are patched. Neither the legend nor the tick group
  // has that prop, yet the legend is what the unsupported list begins with.
  EXPECT_EQ(plan["patches"].size(), 2u);
  EXPECT_EQ(plan["unsupported"][0]["reason"], "no_override_for_role");
  EXPECT_EQ(plan["notes"][0], "字体族 Arial：2 个文字元素（含刻度组）");
  // No width at B0: no height can be derived.
  Json flat = nz_manifest(Json::array(), 0, 50);
  // Building the contract must succeed with a page width of 0. The refusal comes from the planning
  // step, where the ratio is needed.
  c = nz::build_contract(flat, Json{{"width_mm", 120}});
  EXPECT_THROW(nz::plan_patches(c, flat), nz::NormalizeError);
}

TEST(NormalizeContract, AllowedAndAdjustSets) {
  Json m = fonts_figure();
  Json c = nz::build_contract(m, Json{{"width_mm", 100}, {"min_font_pt", 7}},
                              {nullptr, Json::array({Json{{"gid", "axes_0"}, {"prop", "xlim"}, {"value", 1}}})});
  EXPECT_EQ(c["contract_id"].get<std::string>().size(), 14u);
  // The allowed pairs cover each size prop and not just those needing a patch: the label at 6.96
  // and the legend at 8 are listed although a 7 pt minimum leaves them alone.
  EXPECT_EQ(core::dump_compact(c["allowed"]),
            R"([["figure","size_mm"],["axes_0.title","fontsize"],["axes_0.xlabel","fontsize"],["axes_0.xticks","tick_fontsize"],["axes_0.legend","fontsize"]])");
  // Moves that help to make room, the axes position and the legend location, are kept in a list
  // apart from the targets themselves.
  EXPECT_EQ(core::dump_compact(c["allowed_adjust"]), R"([["axes_0","position"],["axes_0.legend","loc"]])");
  // rfind with start 0 can match at the very beginning only, so this is a prefix test.
  EXPECT_EQ(c["baseline"]["manifest_hash"].get<std::string>().rfind("sha256:", 0), 0u);
}

TEST(NormalizeAuthorize, CarriedEditsPassWithinTolerance) {
  Json m = fonts_figure();
  Json base = Json::array({Json{{"gid", "axes_0"}, {"prop", "xlim"}, {"value", Json::array({0, 10})}}});
  Json c = nz::build_contract(m, Json{{"min_font_pt", 7}}, {nullptr, base});
  // Each entry passes for a different reason: the first repeats a carried edit up to a tiny
  // numeric difference, the second is an allowed target, the third is an allowed adjustment. The
  // value of the last one is no valid box, so authorization looks at the pair and not at the
  // value.
  Json same = Json::array({Json{{"gid", "axes_0"}, {"prop", "xlim"}, {"value", Json::array({0, 10.0000001})}},
                           Json{{"gid", "axes_0.title"}, {"prop", "fontsize"}, {"value", 9}},
                           Json{{"gid", "axes_0"}, {"prop", "position"}, {"value", 1}}});
  EXPECT_TRUE(nz::authorize(c, same).empty());
  // Two refusals are expected: 11 is no longer the carried limit of 10, and color is not among the
  // pairs this contract allows.
  Json changed = Json::array({Json{{"gid", "axes_0"}, {"prop", "xlim"}, {"value", Json::array({0, 11})}},
                              Json{{"gid", "axes_0.title"}, {"prop", "color"}, {"value", "red"}}});
  EXPECT_EQ(nz::authorize(c, changed).size(), 2u);
}

Json issue(const std::string& id, Json gids, Json detail, const std::string& severity = "warn") {
  return Json{{"id", id}, {"severity", severity}, {"gids", gids}, {"detail", detail}};
}

// Classification tolerances: relative 1.15 and absolute 0.2.
TEST(NormalizeCompare, IssueClassificationTolerances) {
  Json m = fonts_figure();
  // Whichever tolerance is wider decides. From 1.0 the absolute step reaches 1.2 and the relative
  // one 1.15, so 1.2 is unchanged and 1.21 worsened. From 10.0 the relative limit 11.5 beats 10.2.
  // Downwards, 0.8 is still unchanged and 0.79 improved.
  struct Case {
    double before, after;
    const char* bucket;
  } cases[] = {{1.0, 1.2, "unchanged"}, {1.0, 1.21, "worsened"}, {10.0, 11.5, "unchanged"},
               {10.0, 11.51, "worsened"}, {1.0, 0.79, "improved"}, {1.0, 0.8, "unchanged"}};
  for (auto& cs : cases) {
    Json before = Json::array({issue("font-too-small", Json::array({"g"}), Json{{"count", cs.before}})});
    Json after = Json::array({issue("font-too-small", Json::array({"g"}), Json{{"count", cs.after}})});
    // The issues from before travel inside the contract, and those from after arrive through
    // CompareOptions. The two lists are matched at compare time.
    Json c = nz::build_contract(m, Json::object(), {nullptr, Json::array(), before});
    nz::CompareOptions o;
    o.profile_issues = after;
    Json v = nz::compare(c, m, o);
    EXPECT_EQ(v["profile_issues"][cs.bucket].size(), 1u) << cs.before << " -> " << cs.after;
  }
  // Gone from the after list: improved with after null.
  Json before = Json::array({issue("x", Json::array({"b", "a"}), Json{{"count", 2}})});
  Json c = nz::build_contract(m, Json::object(), {nullptr, Json::array(), before});
  Json v = nz::compare(c, m);
  EXPECT_EQ(v["profile_issues"]["improved"][0]["after"], nullptr);
  EXPECT_EQ(v["profile_issues"]["improved"][0]["before"], 2.0);
}

TEST(NormalizeCompare, BlockingConflictsAndRepairKinds) {
  Json m = fonts_figure();
  Json c = nz::build_contract(m, Json{{"width_mm", 80}});
  nz::CompareOptions o;
  // The three certain overlaps block, in input order. One between two axes is repaired through
  // margins, one inside a single axes has no repair, and one touching a legend entry is repaired
  // through the legend, which leaves two repairable. The uncertain legend overlap and the
  // suggestion do not block, and the page-width error goes to the profile conflicts.
  o.profile_issues = Json::array({
      issue("page-width", Json::array(), Json::object(), "error"),
      issue("text-overlap", Json::array({"axes_0.title", "axes_1.title"}), Json{{"certain", true}}),
      issue("text-overlap", Json::array({"axes_0.title", "axes_0.xlabel"}), Json{{"certain", true}}),
      issue("text-overlap", Json::array({"axes_0.legend.texts_0", "axes_0.title"}), Json{{"certain", true}}),
      issue("legend-over-data", Json::array({"axes_0.legend"}), Json{{"certain", false}}),
      issue("font-size-recommended", Json::array({"axes_0.title"}), Json::object(), "suggestion"),
  });
  Json v = nz::compare(c, m, o);
  EXPECT_EQ(v["exit"], "constraint_conflict");
  ASSERT_EQ(v["blocking"].size(), 3u);
  EXPECT_EQ(v["blocking"][0]["repair"], "margins");
  EXPECT_EQ(v["blocking"][1]["repair"], "");
  EXPECT_EQ(v["blocking"][2]["repair"], "legend");
  EXPECT_EQ(v["repairable"].size(), 2u);
  ASSERT_EQ(v["profile_conflicts"].size(), 1u);
  EXPECT_EQ(v["profile_conflicts"][0]["id"], "page-width");
}

TEST(NormalizeCompare, ProtectedChangesStructureAndTicks) {
  Json m = fonts_figure();
  // The three appended elements take the indices 6, 7 and 8. The x ticks of the shared figure are
  // in auto mode, while the y ticks added here are fixed, and this difference decides the two
  // label swaps below.
  m["elements"].push_back(nz_el("axes_0.xticklabels_0", "ticklabel", nz_ed({{"text", "0"}})));
  m["elements"].push_back(nz_el("axes_0.yticks", "ticks", nz_ed({{"major_mode", "fixed"}})));
  m["elements"].push_back(nz_el("axes_0.yticklabels_0", "ticklabel", nz_ed({{"text", "0"}})));
  Json c = nz::build_contract(m, Json{{"min_font_pt", 5}});
  // The smallest size in the figure is exactly 5, so an untouched figure already meets the
  // minimum.
  EXPECT_EQ(nz::compare(c, m)["exit"], "done");
  // Auto tick labels come and go freely.
  Json m2 = m;
  m2["elements"][6] = nz_el("axes_0.xticklabels_1", "ticklabel", nz_ed({{"text", "5"}}));
  EXPECT_EQ(nz::compare(c, m2)["exit"], "done");
  // In a fixed group the same is a structure change.
  Json m3 = m;
  m3["elements"][8] = nz_el("axes_0.yticklabels_1", "ticklabel", nz_ed({{"text", "5"}}));
  Json v = nz::compare(c, m3);
  EXPECT_EQ(v["exit"], "protected_changed");
  EXPECT_EQ(v["structure"]["missing"], Json::array({"axes_0.yticklabels_0"}));
  // A protected property changed; a property that disappeared is not one.
  Json m4 = m;
  m4["elements"][2]["editable"][1]["value"] = "Arial";  // title fontfamily: not allowed here
  // The label loses its fontfamily here. The single expected change below is the one in the title.
  m4["elements"][3]["editable"] = nz_ed({{"fontsize", 6.96}});
  v = nz::compare(c, m4);
  EXPECT_EQ(v["exit"], "protected_changed");
  ASSERT_EQ(v["protected_changes"].size(), 1u);
  EXPECT_EQ(v["protected_changes"][0]["gid"], "axes_0.title");
  // The allowed size moved: fine; the floor is still missed: conflict.
  Json m5 = m;
  m5["elements"][2]["editable"][0]["value"] = 7.0;
  // The title reached 7, but the tick labels are still at 5, so the floor as a whole is missed.
  v = nz::compare(nz::build_contract(m, Json{{"min_font_pt", 7}}), m5);
  EXPECT_EQ(v["targets_met"]["font_floor"], false);
  EXPECT_EQ(v["exit"], "constraint_conflict");
}

TEST(NormalizeCompare, PlacesADrawDerivesAreNotProtected) {
  // An axis label that matplotlib moves clear of grown tick labels, and the
  // corner of a legend at a preset location whose box grew, move with the
  // draw; a legend placed at a point keeps its corner where it is.
  Json m = fonts_figure();
  // Pushed props land behind the existing ones: pos_frac at index 2 of the label and loc_frac at
  // index 4 of the legend, which is how the drawn copy reaches them.
  m["elements"][3]["editable"].push_back(Json{{"prop", "pos_frac"}, {"value", Json::array({0.5, 0.97})}});
  m["elements"][5]["editable"].push_back(Json{{"prop", "loc_frac"}, {"value", Json::array({0.7, 0.6})}});
  m["elements"].push_back(nz_el("axes_1.legend", "legend",
                             nz_ed({{"loc", Json::array({0.1, 0.2})}, {"loc_frac", Json::array({0.15, 0.25})}})));
  Json c = nz::build_contract(m, Json{{"min_font_pt", 7}});
  Json drawn = m;
  drawn["elements"][3]["editable"][2]["value"] = Json::array({0.5, 0.99});
  drawn["elements"][5]["editable"][4]["value"] = Json::array({0.66, 0.55});
  // Looks at the protected changes and not at the exit, because the 7 pt floor is still missed in
  // this copy.
  EXPECT_EQ(nz::compare(c, drawn)["protected_changes"], Json::array());
  // The loc of this legend is a pair of numbers, a fixed point, so a moved corner cannot come from
  // the draw and counts as a change.
  drawn["elements"][6]["editable"][1]["value"] = Json::array({0.2, 0.25});
  Json v = nz::compare(c, drawn);
  EXPECT_EQ(v["exit"], "protected_changed");
  ASSERT_EQ(v["protected_changes"].size(), 1u);
  EXPECT_EQ(v["protected_changes"][0]["gid"], "axes_1.legend");
  EXPECT_EQ(v["protected_changes"][0]["prop"], "loc_frac");
}

TEST(NormalizeCompare, LegendEntriesAndRelocation) {
  Json m = fonts_figure();
  // The order stays [0, 1] in this test. What changes later is the options list, the entries which
  // those numbers refer to.
  m["elements"][5]["editable"].push_back(Json{{"prop", "entry_order"}, {"value", Json::array({0, 1})},
                                              {"options", Json::array({"a", "b"})}});
  Json c = nz::build_contract(m, Json{{"min_font_pt", 5}});
  Json moved = m;
  moved["elements"][5]["editable"][0]["value"] = "upper left";
  EXPECT_EQ(nz::compare(c, moved)["exit"], "protected_changed");
  nz::CompareOptions o;
  // Naming the legend here excuses its new loc and nothing else: the reordered entries below are
  // refused with the same options.
  o.relocated_legends = {"axes_0.legend"};
  EXPECT_EQ(nz::compare(c, moved, o)["exit"], "done");
  Json reordered = m;
  reordered["elements"][5]["editable"][4]["options"] = Json::array({"b", "a"});
  Json v = nz::compare(c, reordered, o);
  EXPECT_EQ(v["exit"], "protected_changed");
  EXPECT_EQ(v["structure"]["legend_entries_changed"].size(), 1u);
}

// With a width of 100 mm, a step of 0.01 in a position is exactly 1 mm, so the budget limits can
// be read straight from the fractions.
Json axes_figure(double width_mm, Json pos0, Json pos1) {
  return nz_manifest(Json::array({nz_el("axes_0", "axes", nz_ed({{"position", pos0}})),
                               nz_el("axes_1", "axes", nz_ed({{"position", pos1}}))}),
                  width_mm, 100);
}

TEST(NormalizeCompare, BudgetEdgesAndKeepRatio) {
  Json b0 = axes_figure(100, Json::array({0.1, 0.1, 0.5, 0.8}), Json::array({0.7, 0.1, 0.2, 0.8}));
  Json c = nz::build_contract(b0, Json{{"width_mm", 100}});
  // The first pair tests the edge shift: left from 0.1 to 0.25 is 15 mm and still inside, 0.2501
  // is over. The second pair tests the kept width: 0.3 of 0.5 is 0.6 and passes, 0.2999 does not,
  // while its edges move by about 10 mm and stay within the shift limit.
  struct Case {
    double left;
    double w;
    bool over;
  } cases[] = {{0.25, 0.5, false}, {0.2501, 0.5, true}, {0.2, 0.3, false}, {0.2, 0.2999, true}};
  for (auto& cs : cases) {
    Json now = axes_figure(100, Json::array({cs.left, 0.1, cs.w, 0.8}), Json::array({0.7, 0.1, 0.2, 0.8}));
    // Judged: the list in force moves axes_0.
    nz::CompareOptions o;
    o.patches = Json::array({Json{{"gid", "axes_0"}, {"prop", "position"}, {"value", 0}}});
    Json v = nz::compare(c, now, o);
    EXPECT_EQ(!v["budget"]["over"].empty(), cs.over) << cs.left << " " << cs.w;
    // Moved by the figure's own layout engine: reported, never judged.
    o.patches = Json::array();
    v = nz::compare(c, now, o);
    EXPECT_TRUE(v["budget"]["over"].empty());
    EXPECT_EQ(v["budget"]["axes"][0]["judged"], false);
  }
  // A uniformly scaled figure shifts nothing.
  Json bigger = axes_figure(200, Json::array({0.1, 0.1, 0.5, 0.8}), Json::array({0.7, 0.1, 0.2, 0.8}));
  // The fractions are the same on a page twice as wide. The left edge goes from 10 to 20 mm and
  // still counts as no shift, so shifts are measured relative to the page scale.
  Json v = nz::compare(c, bigger);
  EXPECT_EQ(v["budget"]["max_edge_shift_mm"], 0.0);
  // A missed size and a budget overrun: the size decides.
  Json far = axes_figure(120, Json::array({0.5, 0.1, 0.2, 0.8}), Json::array({0.7, 0.1, 0.2, 0.8}));
  EXPECT_EQ(nz::compare(c, far)["exit"], "constraint_conflict");
}

TEST(NormalizeFamily, Matching) {
  // Arial also accepts a longer name that begins with it, and blanks in the request do not matter
  // for Times New Roman. A generic family in lower case and a blank request give no verdict at
  // all, whereas Sans-Serif with capitals is read as a real name and fails.
  struct Case {
    Json req, face;
    int want;  // -1 none, 0 false, 1 true
  } cases[] = {{"Times New Roman", "TimesNewRomanPSMT", 1}, {"Arial", "Arial Unicode MS", 1},
               {"Helvetica", "Nimbus Sans", 0},           {"sans-serif", "DejaVu Sans", -1},
               {"Sans-Serif", "DejaVu Sans", 0},          {"Arial", "ArialMT", 1},
               {"Arial", nullptr, 0},                      {"  ", "Arial", -1}};
  for (auto& cs : cases) {
    auto r = nz::family_matches(cs.req, cs.face);
    EXPECT_EQ(r ? (*r ? 1 : 0) : -1, cs.want) << cs.req << " / " << cs.face;
  }
}

TEST(NormalizeCompare, FontFamilyTargetAndPrecedence) {
  Json m = fonts_figure();
  m["elements"][2]["face"] = "DejaVuSans";
  Json c = nz::build_contract(m, Json{{"font_family", "Arial"}});
  Json now = m;
  // The title gets both the new value and a matching face. The x label gets the value alone, so
  // setting the prop is not enough to satisfy the target.
  now["elements"][2]["editable"][1]["value"] = "Arial";
  now["elements"][2]["face"] = "ArialMT";
  now["elements"][3]["editable"][1]["value"] = "Arial";
  Json v = nz::compare(c, now);
  // The axis label has no face: it cannot satisfy a named family.
  EXPECT_EQ(v["exit"], "font_unavailable");
  EXPECT_EQ(v["font_unresolved"][0]["gid"], "axes_0.xlabel");
  // With a protected change as well, that change decides.
  now["elements"][1]["editable"][0]["value"] = Json::array({0.2, 0.1, 0.8, 0.8});
  nz::CompareOptions o;
  o.patches = Json::array();
  now["elements"][5]["editable"][3]["value"] = "other title";
  EXPECT_EQ(nz::compare(c, now, o)["exit"], "protected_changed");
}

TEST(NormalizeClipping, OneIssuePerElementAndGeometryOrder) {
  // The figure element reaches far outside but is no candidate, and the invisible label is
  // skipped. The title sticks out 0.02 * 100 = 2 mm on the left, the y label (0.97 + 0.05 - 1) *
  // 80 = 1.6 mm at the bottom.
  Json m = nz_manifest(Json::array({
      nz_el("figure", "figure", nz_ed({}), Json::array({-1, -1, 3, 3})),
      nz_el("axes_0.title", "title", nz_ed({}), Json::array({-0.02, 0.1, 0.2, 0.05})),
      nz_el("axes_0.xlabel", "axis_label", nz_ed({{"visible", false}}), Json::array({-0.2, 0.1, 0.2, 0.05})),
      nz_el("axes_0.ylabel", "axis_label", nz_ed({}), Json::array({0.5, 0.97, 0.2, 0.05})),
  }));
  Json issues = nz::per_element_clipping(m);
  ASSERT_EQ(issues.size(), 2u);
  EXPECT_EQ(issues[0]["gids"], Json::array({"axes_0.title"}));
  EXPECT_EQ(issues[0]["detail"]["overflow_mm"], 2.0);
  EXPECT_EQ(issues[0]["text"], "元素超出图幅 2 mm（left），导出时超出的部分会被裁掉");
  EXPECT_EQ(issues[1]["detail"]["side"], "bottom");
  EXPECT_EQ(issues[1]["severity"], "error");
  // Without size_mm a fraction cannot be turned into millimetres, so the result is an empty list
  // and no error.
  EXPECT_TRUE(nz::per_element_clipping(Json{{"elements", m["elements"]}}).empty());
}

TEST(NormalizeCandidates, BetterNeedsStrictlyFewerBlocking) {
  // Carries just the lists that the comparison reads. Equal counts are not better, one blocking
  // issue against two is, and a missing element outweighs that advantage.
  Json a = {{"protected_changes", Json::array()}, {"budget", {{"over", Json::array()}}},
            {"structure", {{"missing", Json::array()}}}, {"blocking", Json::array({1})}};
  Json b = a;
  EXPECT_FALSE(nz::better_candidate(a, b));
  b["blocking"] = Json::array({1, 2});
  EXPECT_TRUE(nz::better_candidate(a, b));
  a["structure"]["missing"] = Json::array({"x"});
  EXPECT_FALSE(nz::better_candidate(a, b));
}

}  // namespace
}  // namespace quorvel::testing
