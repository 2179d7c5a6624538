/*
 * Checks the path builders through concrete coordinates, segment counts and stroke settings,
 * mostly by feeding small JSON objects to shape_paths and arrow_paths. The expected numbers follow
 * from the inset of half a line width and from head sizes that scale with the stroke. Several
 * cases feed odd input on purpose: a zero stroke, extreme side counts, an unknown kind, and arrows
 * with equal or missing end points.
 */
#include "quorvel/rendercore/ir/geometry.h"

#include <gtest/gtest.h>

using namespace quorvel::rendercore;
using quorvel::core::Json;

namespace {

std::vector<double> xy(const ir::Segment& s) { return s.args; }

}  // namespace

TEST(Geometry, RectInsetAndCornerRadiusClamp) {
  auto plain = geometry::shape_paths(Json{{"shape", "rect"}, {"stroke_pt", 2}, {"id", "r1"}}, 10, 10);
  ASSERT_EQ(plain.size(), 1u);
  const auto& segs = plain[0].segments;
  ASSERT_EQ(segs.size(), 5u);
  // A 2 pt stroke gives an inset of 1, so the 10 pt box leaves an 8 pt square from (1, 1) to (9,
  // 9).
  EXPECT_EQ(xy(segs[0]), (std::vector<double>{1, 1}));
  EXPECT_EQ(xy(segs[2]), (std::vector<double>{9, 9}));
  EXPECT_EQ(plain[0].object_id, "r1");
  EXPECT_EQ(plain[0].stroke->join, "round");
  EXPECT_FALSE(plain[0].fill.has_value());

  auto rounded = geometry::shape_paths(
      Json{{"shape", "rect"}, {"stroke_pt", 2}, {"corner_radius_mm", 100}, {"fill", "#ff0000"}, {"fill_opacity", 0.5}},
      10, 10);
  const auto& r = rounded[0].segments;
  // M (x + r, y) with r clamped to half of the 8 pt side.
  EXPECT_DOUBLE_EQ(r[0].args[0], 5.0);
  EXPECT_DOUBLE_EQ(r[0].args[1], 1.0);
  ASSERT_TRUE(rounded[0].fill.has_value());
  EXPECT_DOUBLE_EQ(rounded[0].fill->alpha, 0.5);
  EXPECT_DOUBLE_EQ(rounded[0].fill->rgb.r, 1.0);
}

TEST(Geometry, StrokeFloorAndDashPatterns) {
  // "line" has no branch of its own in shape_paths and takes the fallback; a stroke of 0 is raised
  // to the 0.05 floor.
  auto p = geometry::shape_paths(Json{{"shape", "line"}, {"stroke_pt", 0}, {"dash", "dotted"}}, 10, 10);
  EXPECT_DOUBLE_EQ(p[0].stroke->width, 0.05);
  struct Case {
    std::string dash;
    double width;
    std::vector<double> want;
  };
  // Any name other than "dashed" or "dotted", the empty one included, means a solid line and an
  // empty pattern.
  for (const auto& c : std::vector<Case>{{"dotted", 1, {0.01, 2}},
                                         {"dotted", 3, {0.03, 6}},
                                         {"dashed", 1, {4, 2.5}},
                                         {"solid", 1, {}},
                                         {"", 2, {}}})
    EXPECT_EQ(geometry::dash_pattern(c.dash, c.width), c.want) << c.dash << " " << c.width;
}

TEST(Geometry, PolygonSidesAreClampedAndStartAtTheTop) {
  EXPECT_EQ(geometry::polygon_points(20, 10, 10, 1).size(), 12u);
  EXPECT_EQ(geometry::polygon_points(2, 10, 10, 1).size(), 3u);
  auto first = geometry::polygon_points(6, 10, 20, 1)[0];
  // The cosine of -π/2 is not exactly 0 in floating point, hence the tolerance.
  EXPECT_NEAR(first.first, 5.0, 1e-12);
  EXPECT_NEAR(first.second, 1.0, 1e-12);
  auto sides0 = geometry::shape_paths(Json{{"shape", "polygon"}, {"sides", 0}}, 10, 10);
  // Six vertices plus the closing Z.
  EXPECT_EQ(sides0[0].segments.size(), 6u + 1u) << "absent or 0 sides means 6";
}

TEST(Geometry, OtherKindsAreLinesAndBracesAreOpen) {
  auto line = geometry::shape_paths(Json{{"shape", "zigzag"}}, 100, 20);
  ASSERT_EQ(line[0].segments.size(), 2u);
  // The default end points sit at half the height, and the line is not inset, so x runs the full 0
  // to 100.
  EXPECT_EQ(xy(line[0].segments[0]), (std::vector<double>{0, 10}));
  EXPECT_EQ(xy(line[0].segments[1]), (std::vector<double>{100, 10}));
  EXPECT_EQ(line[0].stroke->join, "miter");
  auto brace = geometry::shape_paths(Json{{"shape", "brace"}}, 10, 100);
  EXPECT_NE(brace[0].segments.back().op, "Z");
  EXPECT_FALSE(brace[0].fill.has_value());
  auto ell = geometry::shape_paths(Json{{"shape", "ellipse"}, {"fill", "#00f"}}, 10, 10);
  // One M, four quarter arcs and the closing Z.
  EXPECT_EQ(ell[0].segments.size(), 6u);
}

TEST(Geometry, ArrowHeadsAndShaft) {
  struct Case {
    Json arrow;
    std::string start, end;
    size_t paths;
  };
  // The path count is the shaft plus one for each head that is not "none". The last two rows use
  // the newer keys, where an unnamed or empty side gets no head.
  const std::vector<Case> cases = {
      {Json{{"head", "both"}}, "triangle", "triangle", 3},
      {Json::object(), "none", "triangle", 2},
      {Json{{"head", "none"}}, "none", "none", 1},
      {Json{{"head_end", "open"}}, "none", "open", 2},
      {Json{{"head_start", "bar"}, {"head_end", ""}}, "bar", "none", 2},
  };
  // Each case is copied because the loop adds the keys that all arrows share, and the table is
  // const.
  for (auto c : cases) {
    c.arrow["start"] = Json{{"rx", 0}, {"ry", 0}};
    c.arrow["end"] = Json{{"rx", 1}, {"ry", 0}};
    c.arrow["stroke_pt"] = 1;
    c.arrow["id"] = "a";
    auto [s, e] = geometry::arrow_heads(c.arrow);
    EXPECT_EQ(s, c.start) << c.arrow.dump();
    EXPECT_EQ(e, c.end) << c.arrow.dump();
    auto paths = geometry::arrow_paths(c.arrow, 100, 10);
    EXPECT_EQ(paths.size(), c.paths) << c.arrow.dump();
    for (const auto& p : paths) EXPECT_EQ(p.object_id, "a");
  }
  Json both{{"head", "both"}, {"start", {{"rx", 0}, {"ry", 0}}}, {"end", {{"rx", 1}, {"ry", 0}}}, {"stroke_pt", 1}};
  auto paths = geometry::arrow_paths(both, 100, 10);
  // Shaft pulled in by 0.75 × 4 sw = 3 at both ends; the end head first.
  EXPECT_EQ(xy(paths[0].segments[0]), (std::vector<double>{3, 0}));
  // The box is 100 wide, so the shortened end lies at 100 - 3 = 97, while the head's tip in the
  // next path stays at the true end point.
  EXPECT_EQ(xy(paths[0].segments[1]), (std::vector<double>{97, 0}));
  EXPECT_EQ(xy(paths[1].segments[0]), (std::vector<double>{100, 0}));
  EXPECT_EQ(xy(paths[2].segments[0]), (std::vector<double>{0, 0}));
  EXPECT_TRUE(paths[1].fill.has_value());
  // A triangle head is filled only; a stroke would make it larger than the computed size.
  EXPECT_FALSE(paths[1].stroke.has_value());
}

TEST(Geometry, DegenerateAndMalformedArrows) {
  Json same{{"start", {{"rx", 0.5}, {"ry", 0.5}}}, {"end", {{"rx", 0.5}, {"ry", 0.5}}}, {"head", "both"}};
  // Zero length gives a zero direction and normal, so the shaft and the corners of both heads must
  // all land on (5, 5). A NaN from dividing by the length would fail here too.
  for (const auto& p : geometry::arrow_paths(same, 10, 10))
    for (const auto& s : p.segments)
      for (size_t i = 0; i + 1 < s.args.size(); i += 2) {
        EXPECT_DOUBLE_EQ(s.args[i], 5.0);
        EXPECT_DOUBLE_EQ(s.args[i + 1], 5.0);
      }
  // Arrows have no default position: a missing start object throws, whereas shape_paths would fall
  // back to mid-height.
  EXPECT_THROW(geometry::arrow_paths(Json{{"end", {{"rx", 1}, {"ry", 1}}}}, 10, 10), std::invalid_argument);
}
