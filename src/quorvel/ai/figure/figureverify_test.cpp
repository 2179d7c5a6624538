/*
 * Builds small JSON manifests by hand and feeds after/baseline pairs to the figureverify
 * functions, asserting on the verdict, reason code and observed values of the returned records.
 * The helpers below make single elements, and `manifest` wraps them behind a figure element, so a
 * test states only what differs between the two sides. Element gids tie the sides together, while
 * the digest string stands in for the plotted data and the identity for the label. Nothing is
 * drawn and no worker runs.
 */
#include "quorvel/ai/figure/figureverify.h"

#include <gtest/gtest.h>

namespace quorvel::figureverify {
namespace {

Json fp(const std::string& sha, int n = 3) {
  // The digest is whatever short string the test passes, so "a" and "b" simply mean different
  // data. The shape is n rows by 2, which is why expected digests elsewhere must say {3, 2} to
  // match the default.
  return Json{{"status", "ok"}, {"parts", {{"xy", {{"sha256", sha}, {"shape", {n, 2}}}}}}};
}

Json line(const std::string& gid, const std::string& label, const std::string& sha, const std::string& color = "#1f77b4") {
  Json e{{"gid", gid},
         {"role", "line"},
         {"label", label},
         {"editable", Json::array({{{"prop", "label"}, {"value", label}}, {{"prop", "color"}, {"value", color}}})},
         {"data_fingerprint", fp(sha)}};
  // Only a non-empty label that does not start with an underscore gives the line an identity.
  // Without one the element has no `identity` key at all, so renames and swaps cannot be told from
  // it.
  if (!label.empty() && label[0] != '_') e["identity"] = "id:" + label;
  return e;
}

Json axes(const std::string& gid, Json xlim = Json::array({0, 1}), bool autoscale = true, Json expected = nullptr) {
  Json e{{"gid", gid}, {"role", "axes"}, {"editable", Json::array({{{"prop", "xlim"}, {"value", xlim}}})}};
  // `expected` starts as an empty object and gains an x range only when the caller passes one. An
  // axes built with the defaults therefore autoscales but carries no range to compare its limits
  // with.
  e["autoscale"] = {{"x", autoscale}, {"y", true}, {"expected", Json::object()}, {"peers", {{"x", Json::array()}}}};
  if (!expected.is_null()) e["autoscale"]["expected"]["x"] = expected;
  return e;
}

Json text(const std::string& gid, const std::string& role, const std::string& t, double size = 10,
          Json bbox = Json::array({0.1, 0.1, 0.2, 0.05})) {
  return Json{{"gid", gid},
              {"role", role},
              {"bbox", bbox},
              {"editable", Json::array({{{"prop", "text"}, {"value", t}}, {{"prop", "fontsize"}, {"value", size}}})}};
}

Json manifest(std::vector<Json> els, double w_mm = 101.6) {
  Json f{{"gid", "figure"}, {"role", "figure"}, {"editable", Json::array({{{"prop", "size_mm"}, {"value", {w_mm, 76.2}}}})}};
  // The figure element always takes index 0, so the first element a test passes sits at index 1.
  // The width is written both in the figure's editable `size_mm` and at the top level, and the two
  // must agree.
  Json m{{"elements", Json::array({f})}, {"size_mm", {w_mm, 76.2}}};
  for (auto& e : els) m["elements"].push_back(e);
  return m;
}

// Returns a reference into the vector passed in, often a temporary that dies at the end of the
// full expression. Read a field at once, or keep a copy with `const auto r`; binding the result to
// a reference would leave it dangling.
const CheckResult& only(const std::vector<CheckResult>& v) {
  EXPECT_EQ(v.size(), 1u);
  return v.front();
}

TEST(FigureVerifyData, RenameSwapRemoveAndChange) {
  const Json base = manifest({axes("axes_0"), line("axes_0.lines_0", "A", "a"), line("axes_0.lines_1", "B", "b")});
  // A renamed to C, same data: verified with relabeled.
  auto r = data_unchanged(manifest({axes("axes_0"), line("axes_0.lines_0", "C", "a"), line("axes_0.lines_1", "B", "b")}), base);
  // One record per baseline line, in manifest order, and none for the axes, which has no
  // fingerprint. The fatal assertion stops the test before r[0] and r[1] are indexed on a shorter
  // result.
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].id, "data.axes_0.lines_0");
  EXPECT_EQ(r[0].verdict, "verified");
  EXPECT_EQ(r[0].observed["relabeled"], (Json{{"from_identity", "id:A"}, {"to_identity", "id:C"}}));
  // A now called B (taken from lines_1): label_swapped.
  r = data_unchanged(manifest({axes("axes_0"), line("axes_0.lines_0", "B", "a"), line("axes_0.lines_1", "D", "b")}), base);
  // The digest of lines_0 is still "a", so the data alone would pass. It fails because identity
  // id:B belonged to lines_1 in the baseline, and a reader would now take one series for the
  // other.
  EXPECT_EQ(r[0].reason_code, "label_swapped");
  EXPECT_EQ(r[0].observed["taken_from"], Json::array({"axes_0.lines_1"}));
  // Removed, and changed data.
  r = data_unchanged(manifest({axes("axes_0"), line("axes_0.lines_1", "B", "changed")}), base);
  EXPECT_EQ(r[0].reason_code, "subject_removed");
  EXPECT_EQ(r[1].reason_code, "data_changed");
  EXPECT_EQ(r[1].observed["parts"], Json::array({"xy"}));
  // Another identity with other data: replaced, failed as removed.
  r = data_unchanged(manifest({axes("axes_0"), line("axes_0.lines_0", "Z", "z"), line("axes_0.lines_1", "B", "b")}), base);
  // Compare with the rename above: there the label changed and digest "a" stayed, here both
  // changed, so nothing links the new line to the old one and it counts as gone rather than as
  // changed data.
  EXPECT_EQ(r[0].reason_code, "subject_removed");
  // Over budget: not measured.
  Json over = manifest({line("axes_0.lines_0", "A", "a")});
  // Index 1 is the line, since the figure comes first. The whole fingerprint is replaced, leaving
  // a status other than ok and no parts to compare.
  over["elements"][1]["data_fingerprint"] = {{"status", "over_budget"}};
  EXPECT_EQ(data_unchanged(over, manifest({line("axes_0.lines_0", "A", "a")}))[0].reason_code, "not_measured");
  // An axes that vanished yields no record here, because only subjects with a data fingerprint in
  // the baseline are judged.
  EXPECT_TRUE(data_unchanged(manifest({}), manifest({axes("axes_0")})).empty());
}

TEST(FigureVerifyData, MatchesExpected) {
  const Json m = manifest({line("axes_0.lines_0", "T", "abc"), line("axes_0.lines_1", "U", "u"), line("axes_0.lines_2", "U", "u")});
  // The items cover, in order, an equal digest, a different digest and shape, a label carried by
  // two lines, and a part the fingerprint lacks. Results come back in the same order, so r[i]
  // answers item i.
  const Json items = Json::array({{{"label", "T"}, {"part", "xy"}, {"digest", {{"sha256", "abc"}, {"shape", {3, 2}}}}},
                                  {{"label", "T"}, {"part", "xy"}, {"digest", {{"sha256", "abd"}, {"shape", {4, 2}}}}},
                                  {{"label", "U"}, {"part", "xy"}, {"digest", {{"sha256", "u"}, {"shape", {3, 2}}}}},
                                  {{"label", "T"}, {"part", "bars"}, {"digest", {{"sha256", "abc"}, {"shape", {3, 2}}}}}});
  const auto r = data_matches_expected(m, items);
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].verdict, "verified");
  EXPECT_EQ(r[1].reason_code, "data_mismatch");
  EXPECT_EQ(r[1].observed["expected_shape"], Json::array({4, 2}));
  EXPECT_EQ(r[2].reason_code, "series_missing");
  // Both lines labelled U hold the expected digest, yet the item is not verified: a label must
  // name exactly one series, and the count of 2 reports why this one does not.
  EXPECT_EQ(r[2].observed["matches"], 2);
  // A missing `bars` part is unknown, not failed, although the sha256 and shape given equal those
  // of `xy`; digests are compared only within the named part.
  EXPECT_EQ(r[3].verdict, "unknown");
}

TEST(FigureVerifyAssertions, Table) {
  const Json base = manifest({axes("axes_0"), text("axes_0.title", "title", "Old", 10),
                              line("axes_0.lines_0", "A", "a"), axes("axes_1"), axes("axes_2")});
  // The small offsets probe the tolerances. A size of 10.004 is 0.004 from 10, inside 0.006, but
  // 0.014 from 9.99, outside it. The width grows by 0.05 mm, about 0.00197 in, which is under the
  // 0.0039 in allowed for figure sizes. The upper-case colour must equal its lower-case form.
  const Json now = manifest({axes("axes_0"), text("axes_0.title", "title", "New title", 10.004),
                             line("axes_0.lines_0", "A", "a", "#FF0000"), axes("axes_1"), axes("axes_2")},
                            101.6 + 0.05);
  struct Case {
    Json a;
    const char* verdict;
    // An empty string means the record has no reason code, because the loop reads it through
    // `value_or("")`.
    const char* reason;
  } cases[] = {
      {{{"kind", "fontsize"}, {"axes", 0}, {"which", "title"}, {"expected", 10}}, "verified", ""},
      {{{"kind", "fontsize"}, {"axes", 0}, {"which", "title"}, {"expected", 9.99}}, "failed", "assertion_failed"},
      {{{"kind", "text_contains"}, {"axes", 0}, {"which", "title"}, {"expected", "New"}}, "verified", ""},
      {{{"kind", "text_unchanged"}, {"axes", 0}, {"which", "title"}}, "failed", "assertion_failed"},
      {{{"kind", "line_property"}, {"axes", 0}, {"series", "A"}, {"prop", "color"}, {"expected", "#ff0000"}}, "verified", ""},
      {{{"kind", "line_property"}, {"axes", 0}, {"series", "A"}, {"prop", "alpha"}, {"expected", 1}}, "unknown", "not_observable"},
      {{{"kind", "line_property"}, {"axes", 0}, {"series", "Q"}, {"prop", "color"}, {"expected", "#ff0000"}}, "unknown", "subject_not_found"},
      {{{"kind", "series_data_unchanged"}, {"axes", 0}, {"series", "A"}}, "verified", ""},
      {{{"kind", "fig_size"}, {"dim", "width"}, {"expected", 4.0}}, "verified", ""},
      {{{"kind", "fig_size_unchanged"}, {"dim", "width"}}, "verified", ""},
      {{{"kind", "shared_x"}}, "unknown", "not_observable"},
      {{{"kind", "errorbar_linewidth"}}, "unknown", "not_observable"},
      {{{"kind", "made_up"}}, "unknown", "not_observable"},
      {{{"kind", "axes_count_unchanged"}}, "verified", ""},
      {{{"kind", "line_label"}, {"axes", 0}, {"index", "zero"}, {"expected", "A"}}, "unknown", "subject_not_found"},
  };
  for (const auto& c : cases) {
    const auto r = check(c.a, now, base, "goal");
    EXPECT_EQ(r.verdict, c.verdict) << c.a.dump();
    EXPECT_EQ(r.reason_code.value_or(""), c.reason) << c.a.dump();
  }
  // An unrecognised kind still gets a full record with a layer, and an assertion with no kind gets
  // the id "?", so malformed input produces an answer instead of an exception.
  EXPECT_EQ(check(Json{{"kind", "made_up"}}, now, base, "goal").layer, "L3");
  EXPECT_EQ(check(Json::object(), now, base, "goal").id, "?");
  // A renamed line: found-by-label kinds fail as removed, the two
  // rename-aware kinds evaluate.
  const Json renamed = manifest({axes("axes_0"), line("axes_0.lines_0", "B", "a")});
  const Json b2 = manifest({axes("axes_0"), line("axes_0.lines_0", "A", "a")});
  EXPECT_EQ(check(Json{{"kind", "line_property_unchanged"}, {"axes", 0}, {"series", "A"}, {"prop", "color"}}, renamed, b2,
                  "preserve").reason_code, "subject_removed");
  // This assertion addresses the line by index, so the lookup does not depend on the old label and
  // the new one can be compared.
  EXPECT_EQ(check(Json{{"kind", "line_label"}, {"axes", 0}, {"index", 0}, {"expected", "B"}}, renamed, b2, "goal").verdict,
            "verified");
  // A subplot removed before axes 1: renumbered.
  const Json two = manifest({axes("axes_0"), text("axes_1.title", "title", "Old"), axes("axes_1")});
  const Json three = manifest({axes("axes_0"), axes("axes_1"), text("axes_1.title", "title", "Old"), axes("axes_2")});
  EXPECT_EQ(check(Json{{"kind", "text_unchanged"}, {"axes", 1}, {"which", "title"}}, two, three, "preserve").reason_code,
            "subject_renumbered");
}

TEST(FigureVerifyOutside, ForgivesOnlyDerivedChanges) {
  // `source_gid` links the legend entry to its line; this link is what lets a changed handle
  // colour count as a consequence of recolouring that line.
  auto legend_text = [](const std::string& src, const std::string& handle) {
    return Json{{"gid", "axes_0.legend.texts_0"},
                {"role", "legend_text"},
                {"legend_entry", {{"source_gid", src}}},
                {"editable", Json::array({{{"prop", "handle_color"}, {"value", handle}}})}};
  };
  const Json base = manifest({axes("axes_0", {0, 1}, true, {0, 1}), line("axes_0.lines_0", "A", "a"),
                              legend_text("axes_0.lines_0", "#1f77b4"), axes("axes_1", {0, 5}, false)});
  // Colour inside the target with its legend handle: verified.
  Json now = manifest({axes("axes_0", {0, 1}, true, {0, 1}), line("axes_0.lines_0", "A", "a", "#ff0000"),
                       legend_text("axes_0.lines_0", "#ff0000"), axes("axes_1", {0, 5}, false)});
  EXPECT_EQ(only(changes_outside_target(now, base, "element", std::string("axes_0.lines_0"))).verdict, "verified");
  // The same change seen from a target elsewhere: outside.
  const auto r = only(changes_outside_target(now, base, "element", std::string("axes_1")));
  EXPECT_EQ(r.reason_code, "changes_outside_target");
  // The gids are listed in sorted order, legend text before line, although the manifest holds the
  // line first.
  EXPECT_EQ(r.observed["elements"], Json::array({"axes_0.legend.texts_0", "axes_0.lines_0"}));
  // An autoscaled range that follows a change inside its axes is forgiven;
  // an explicit range of another axes is not.
  now = manifest({axes("axes_0", {0, 2}, true, {0, 2}), line("axes_0.lines_0", "A", "a", "#ff0000"),
                  legend_text("axes_0.lines_0", "#ff0000"), axes("axes_1", {0, 6}, false)});
  const auto r2 = only(changes_outside_target(now, base, "element", std::string("axes_0.lines_0")));
  // axes_0 moved to {0, 2}, which equals its autoscale expectation, and the target line lies
  // inside it, so it is left out. axes_1 went from {0, 5} to {0, 6} with autoscale off, so nothing
  // derives that change.
  EXPECT_EQ(r2.observed["elements"], Json::array({"axes_1"}));
  EXPECT_EQ(r2.observed["total"], 1);
  // Scope axes covers everything under the axes of the target.
  EXPECT_EQ(only(changes_outside_target(now, base, "axes", std::string("axes_1.lines_0"))).observed["elements"],
            Json::array({"axes_0", "axes_0.legend.texts_0", "axes_0.lines_0"}));
  EXPECT_EQ(only(changes_outside_target(now, base, "figure", std::nullopt)).verdict, "not_applicable");
  // An element scope without a gid names no element, so there is no outside to judge; the reason
  // code tells this apart from an explicit figure scope.
  EXPECT_EQ(only(changes_outside_target(now, base, "element", std::nullopt)).reason_code, "whole_figure_target");
  // More than 20 changes: 20 listed, total all.
  std::vector<Json> many_b, many_a;
  for (int i = 0; i < 25; ++i) {
    many_b.push_back(text("figure.texts_" + std::to_string(10 + i), "text", "a"));
    many_a.push_back(text("figure.texts_" + std::to_string(10 + i), "text", "b"));
  }
  // With scope none no element belongs to a target, so all 25 text changes count as outside. The
  // list is capped while `total` keeps the full count, so use `total` for the number of changes.
  const auto r3 = only(changes_outside_target(manifest(many_a), manifest(many_b), "none", std::nullopt));
  EXPECT_EQ(r3.observed["elements"].size(), 20u);
  EXPECT_EQ(r3.observed["total"], 25);
}

TEST(FigureVerifyOutside, TheLegendFollowsARenamedSeries) {
  auto legend = [](const std::string& loc, Json order, Json frac) {
    return Json{{"gid", "axes_0.legend"},
                {"role", "legend"},
                {"editable", Json::array({{{"prop", "loc"}, {"value", loc}},
                                          {{"prop", "loc_frac"}, {"value", frac}},
                                          {{"prop", "entry_order"}, {"value", order}}})}};
  };
  auto entry = [](int j, const std::string& src, const std::string& t) {
    Json e = text("axes_0.legend.texts_" + std::to_string(j), "legend_text", t);
    e["legend_entry"] = {{"source_gid", src}};
    return e;
  };
  auto figure = [&](const std::string& a, const std::string& loc, Json frac, Json order = nullptr) {
    // Without an explicit order the entry list follows the labels, so renaming A also changes
    // `entry_order`. Passing an order changes the list while the labels stay the same, which is
    // the reorder case.
    if (order.is_null()) order = Json::array({a, "B"});
    return manifest({axes("axes_0"), line("axes_0.lines_0", a, "a"), line("axes_0.lines_1", "B", "b"),
                     legend(loc, order, frac), entry(0, "axes_0.lines_0", a), entry(1, "axes_0.lines_1", "B")});
  };
  const Json base = figure("A", "best", {0.7, 0.1});
  struct Case {
    const char* name;
    Json now;
    std::string target;
    Json outside;  // null: verified
  };
  // Each case is compared with the same base, so only the arguments that differ from it matter.
  // The first two share one manifest and differ in target: the legend's changes are forgiven only
  // when the renamed line is itself the target.
  const std::vector<Case> cases = {
      // The new label moves the entry list and the place "best" finds.
      {"renamed, placed best", figure("Amplitude (mV)", "best", {0.55, 0.1}), "axes_0.lines_0", nullptr},
      {"renamed, seen from the other series", figure("Amplitude (mV)", "best", {0.55, 0.1}), "axes_0.lines_1",
       Json::array({"axes_0.legend", "axes_0.legend.texts_0", "axes_0.lines_0"})},
      // A legend moved by hand, or reordered, does not follow a label.
      {"renamed and moved", figure("Amplitude (mV)", "upper left", {0.05, 0.1}), "axes_0.lines_0",
       Json::array({"axes_0.legend"})},
      {"reordered only", figure("A", "best", {0.7, 0.1}, Json::array({"B", "A"})), "axes_0.lines_0",
       Json::array({"axes_0.legend"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = only(changes_outside_target(c.now, base, "element", c.target));
    if (c.outside.is_null())
      EXPECT_EQ(r.verdict, "verified") << r.observed.dump();
    else
      EXPECT_EQ(r.observed["elements"], c.outside);
  }
}

TEST(FigureVerifyLayout, OnlyNewIssuesCount) {
  const Json clean = manifest({text("axes_0.title", "title", "A", 10, {0.1, 0.1, 0.2, 0.05})});
  // Boxes are x, y, width, height. The title spans x 0.1 to 0.3 and y 0.1 to 0.15, the added text
  // x 0.15 to 0.35 and y 0.11 to 0.16, so they share an area of 0.15 by 0.04.
  const Json overlap = manifest({text("axes_0.title", "title", "A", 10, {0.1, 0.1, 0.2, 0.05}),
                                 text("figure.texts_0", "text", "B", 10, {0.15, 0.11, 0.2, 0.05})});
  // An empty object is not null, so the check does not fall back to the profile in force and the
  // result does not depend on settings outside the test.
  const Json profile = Json::object();
  const auto fresh = layout_regressions(overlap, clean, profile);
  EXPECT_EQ(fresh.id, "L3.no_new_layout_issues");
  EXPECT_EQ(fresh.verdict, "failed");
  EXPECT_EQ(fresh.reason_code, "new_layout_issues");
  // The same overlap on both sides is not new, so it passes.
  EXPECT_EQ(layout_regressions(overlap, overlap, profile).verdict, "verified");
  // A baseline whose fields have the wrong types gives nothing to compare with, so the overlap can
  // be called neither new nor old.
  EXPECT_EQ(layout_regressions(overlap, Json{{"elements", 1}, {"size_mm", "x"}}, profile).verdict, "unknown");
}

}  // namespace
}  // namespace quorvel::figureverify
