/*
 * Exercises the render IR from the outside: matrix and colour helpers, operation listing, backend
 * capabilities, tree walking, validation and the JSON form. Most page tests start from square()
 * and ir_page_of(), change a field or two and compare the result. check() folds a validation
 * outcome into one string, so that code, position path and message are asserted together. The
 * message texts are compared literally, so rewording one in the validator or the reader means
 * changing the expectation here or in the JSON fixture too.
 */
#include "quorvel/rendercore/ir/ir.h"
#include "testpaths.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "quorvel/rendercore/ir/irjson.h"

namespace ir = quorvel::rendercore::ir;
using quorvel::core::Json;

namespace {

// Parentheses matter here: with braces, std::string would take 64 and 'a' as two characters
// instead of a count and a character.
const std::string IR_SHA(64, 'a');

// With the defaults the corners are (0,0), (10,0) and (10,10), and Z closes the outline back to
// the start. There is a fill but no stroke, so resetting fill leaves a path that paints nothing.
ir::Path square(double x = 0, double y = 0, double s = 10) {
  ir::Path p;
  p.segments = {{"M", {x, y}}, {"L", {x + s, y}}, {"L", {x + s, y + s}}, {"Z", {}}};
  p.fill = ir::Paint{{1, 0, 0}, 1.0};
  return p;
}

// The three keys F, pdf and png are what the tests' runs and placements refer to. The pdf entry
// carries no SVG digest; UnsupportedFor replaces it with one that does.
ir::Page ir_page_of(std::vector<ir::Node> children) {
  ir::Page p;
  p.width_pt = 100;
  p.height_pt = 50;
  p.children = std::move(children);
  p.resources.set("F", ir::FontResource{"f", IR_SHA, "serif", false, false, "truetype", "X", 1000, 0});
  p.resources.set("pdf", ir::FileResource{"fig", "pdf", IR_SHA, "static", "s", std::nullopt});
  p.resources.set("png", ir::FileResource{"img", "png", IR_SHA, "execution", "s", std::nullopt});
  return p;
}

// Validates and gives "code|path|message", or "ok".
std::string check(const ir::Page& page) {
  // IRError is the one type caught, so any other exception escapes and fails the test instead of
  // being compared as text.
  try {
    ir::validate(page);
    return "ok";
  } catch (const ir::IRError& e) {
    return e.code() + "|" + e.path() + "|" + e.detail();
  }
}

void expect_matrix(const ir::Matrix& m, std::array<double, 6> want) {
  EXPECT_NEAR(m.a, want[0], 1e-12);
  EXPECT_NEAR(m.b, want[1], 1e-12);
  EXPECT_NEAR(m.c, want[2], 1e-12);
  EXPECT_NEAR(m.d, want[3], 1e-12);
  EXPECT_NEAR(m.e, want[4], 1e-12);
  EXPECT_NEAR(m.f, want[5], 1e-12);
}

}  // namespace

TEST(Ir, Transforms) {
  // The first argument acts first: the translation (1, 2) is then scaled by (2, 3), which gives
  // the offset (2, 6). The opposite order would leave the offset at (1, 2).
  expect_matrix(ir::compose(ir::translate(1, 2), ir::scale(2, 3)), {2, 0, 0, 3, 2, 6});
  // The point lies one unit along +x from the centre (1, 1); a positive quarter turn takes it to
  // one unit along +y, (1, 2).
  auto [x, y] = ir::apply(ir::rotate_about(90, 1, 1), 2, 1);
  EXPECT_NEAR(x, 1, 1e-12);
  EXPECT_NEAR(y, 2, 1e-12);
  ir::Matrix m{2, 1, -1, 3, 5, 7};
  expect_matrix(ir::compose(m, ir::invert(m)), {1, 0, 0, 1, 0, 0});
  // 2*3 - 1*(-1) = 7. It is not zero, so the inverse used above exists.
  EXPECT_DOUBLE_EQ(ir::determinant(m), 7);
}

TEST(Ir, Hex2RgbCases) {
  // Three digits are doubled, and leading # signs are all dropped. Five digits split as 12, 34 and
  // a lone 5, digits after the sixth are ignored, and empty, four-digit or non-hex input gives
  // black.
  struct Case {
    const char* in;
    ir::RGB want;
  } cases[] = {
      {"#abc", {0xaa / 255.0, 0xbb / 255.0, 0xcc / 255.0}},
      {"abc", {0xaa / 255.0, 0xbb / 255.0, 0xcc / 255.0}},
      {"", {0, 0, 0}},
      {"#1234", {0, 0, 0}},
      {"xyzxyz", {0, 0, 0}},
      {"#12345", {0x12 / 255.0, 0x34 / 255.0, 0x05 / 255.0}},
      {"##ff0000", {1, 0, 0}},
      {"#ff000080", {1, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(ir::hex2rgb(c.in), c.want) << c.in;
}

// The factor is 1/24 up to size 9 and 1/32 at 36, with a linear blend between. 22.5 is halfway, so
// its factor is 1/24 - 1/192 = 7/192, the mean of the two ends.
TEST(Ir, SynthBoldAndUnits) {
  EXPECT_DOUBLE_EQ(ir::synth_bold_width(9), 0.375);
  EXPECT_DOUBLE_EQ(ir::synth_bold_width(36), 1.125);
  EXPECT_NEAR(ir::synth_bold_width(22.5), 22.5 * (1.0 / 24 - 1.0 / 192), 1e-15);
  EXPECT_DOUBLE_EQ(ir::synth_bold_width(4), 4.0 / 24);
  EXPECT_DOUBLE_EQ(ir::mm2pt(25.4), 72);
}

TEST(Ir, OperationsOf) {
  ir::ImportedPage ip;
  ip.resource = "pdf";
  ip.opacity = 0.5;
  ip.flip_h = true;
  // Opacity on an imported page counts as group_opacity, whereas on a path or an image it is
  // object_alpha.
  EXPECT_EQ(ir::operations_of(ip), (std::vector<std::string>{"imported_page", "group_opacity", "flip"}));
  ir::Path p = square();
  p.fill->alpha = 0.5;
  p.stroke = ir::Stroke{ir::Paint{{0, 0, 0}, 0.5}, 1};
  // Fill and stroke are both half transparent, yet object_alpha is listed once, where it first
  // occurs.
  EXPECT_EQ(ir::operations_of(p), (std::vector<std::string>{"path_fill", "object_alpha", "path_stroke"}));
  ir::Group g;
  EXPECT_TRUE(ir::operations_of(g).empty());
  ir::Image im;
  im.opacity = 0.2;
  EXPECT_EQ(ir::operations_of(im), (std::vector<std::string>{"image", "object_alpha"}));
}

TEST(Ir, UnsupportedFor) {
  ir::Path a = square();
  a.stroke = ir::Stroke{ir::Paint{{0, 0, 0}, 1}, 1};
  ir::Page page = ir_page_of({a, a});
  auto eps = ir::unsupported_for(page, "eps");
  // Two identical paths still give three entries, because a repeated operation is reported once.
  // The page background is never set here, but its default counts as an operation and comes first.
  ASSERT_EQ(eps.size(), 3u);
  EXPECT_EQ(eps[0].operation, "page_background");
  EXPECT_EQ(eps[1].operation, "path_fill");
  EXPECT_EQ(eps[2].operation, "path_stroke");
  EXPECT_EQ(eps[0].reason, "没有 PostScript 写入器；EPS 只有 worker 的 matplotlib 写得出");
  EXPECT_TRUE(ir::unsupported_for(page, "pdf").empty());

  ir::Page svg = ir_page_of({});
  svg.resources.set("pdf", ir::FileResource{"fig", "pdf", IR_SHA, "static", "s", IR_SHA});
  ir::ImportedPage ip;
  ip.resource = "pdf";
  ip.rect = {0, 0, 1, 1};
  ip.object_id = "p0";
  svg.children = {ip};
  EXPECT_TRUE(ir::unsupported_for(svg, "svg").empty());
  // The SVG digest vouches for page 0 alone: with the same resource, index 1 is already
  // unsupported.
  ip.page_index = 1;
  svg.children = {ip};
  auto r = ir::unsupported_for(svg, "svg");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].operation, "imported_page");
  EXPECT_EQ(r[0].object_id, "p0");
  EXPECT_EQ(r[0].reason, "A static PDF requires a verified same-Figure SVG representation");
  EXPECT_EQ(ir::capability("png", "text").level, ir::CAP_RASTERIZED);
  EXPECT_THROW(ir::capability("gif", "text"), std::out_of_range);
}

// Depth counts from 1 for the page's own children, and a group is listed before its children.
TEST(Ir, WalkIsPreOrderInPaintOrder) {
  ir::Group inner;
  inner.children = {square(), square()};
  ir::Group outer;
  outer.children = {square(), inner};
  ir::Page page = ir_page_of({outer, square()});
  std::vector<std::string> paths;
  for (const auto& it : ir::walk(page)) paths.push_back(it.path + "@" + std::to_string(it.depth));
  EXPECT_EQ(paths, (std::vector<std::string>{"children[0]@1", "children[0].children[0]@2",
                                             "children[0].children[1]@2", "children[0].children[1].children[0]@3",
                                             "children[0].children[1].children[1]@3", "children[1]@1"}));
}

TEST(Ir, ValidatorEdgeCases) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A clip without paint is valid; the same path as a node is not.
  ir::Path bare = square();
  bare.fill.reset();
  ir::Group clipped;
  clipped.clip = bare;
  clipped.children = {square()};
  EXPECT_EQ(check(ir_page_of({clipped})), "ok");
  EXPECT_EQ(check(ir_page_of({bare})), "bad_path|children[0]|既不填充也不描边的路径画不出任何东西");

  ir::Path stroked = bare;
  stroked.stroke = ir::Stroke{ir::Paint{{0, 0, 0}, 1}, 0};
  EXPECT_EQ(check(ir_page_of({stroked})), "ok");  // width 0
  // A dash list of zeros is refused, while a single zero next to a positive length, as in {0, 2}
  // below, is accepted.
  stroked.stroke->dash = {0, 0};
  EXPECT_EQ(check(ir_page_of({stroked})), "bad_path|children[0]|dash 段长不能为负、也不能全 0: (0.0, 0.0)");
  stroked.stroke->dash = {0, 2};
  EXPECT_EQ(check(ir_page_of({stroked})), "ok");
  stroked.stroke->dash = {};
  stroked.stroke->dash_phase = nan;
  EXPECT_EQ(check(ir_page_of({stroked})), "ok");  // the phase of a solid line is not read

  ir::Image im;
  im.resource = "png";
  im.rect = {0, 0, 10, 10};
  // The crop may overshoot 1 by a rounding error such as 5e-10; the next one reaches 0.5 + 0.6 =
  // 1.1 and is refused.
  im.crop = ir::Rect{0, 0, 1.0000000005, 1};
  EXPECT_EQ(check(ir_page_of({im})), "ok");
  im.crop = ir::Rect{0.5, 0, 0.6, 1};
  EXPECT_EQ(check(ir_page_of({im})), "non_positive_size|children[0]|crop 必须落在 [0,1]² 里且宽高为正: (0.5, 0.0, 0.6, 1.0)");

  // Sixteen nested groups pass, seventeen fail at the seventeenth.
  auto nest = [](int levels) {
    // nest(n) wraps one path in n groups, so the path sits at level n + 1. nest(15) therefore uses
    // all sixteen levels, and with nest(16) it is the path at level 17 that is named in the error.
    ir::Node n = square();
    for (int i = 0; i < levels; ++i) {
      ir::Group g;
      g.children = {n};
      n = g;
    }
    return n;
  };
  EXPECT_EQ(check(ir_page_of({nest(15)})), "ok");
  std::string deep = "children[0]";
  for (int i = 0; i < 16; ++i) deep += ".children[0]";
  EXPECT_EQ(check(ir_page_of({nest(16)})), "bad_node|" + deep + "|嵌套超过 16 层");

  // An unused resource with an upper-case digest still fails.
  ir::Page upper = ir_page_of({});
  upper.resources.set("X", ir::FileResource{"x", "png", std::string(64, 'A'), "static", "s", std::nullopt});
  EXPECT_EQ(check(upper), "unknown_resource|resources['X']|文件资源的 sha256 不合形状: '" + std::string(64, 'A') + "'");

  // A text without runs draws nothing but is still valid, unlike a path without paint.
  ir::ShapedText empty;
  empty.paint = ir::Paint{{0, 0, 0}, 1};
  EXPECT_EQ(check(ir_page_of({empty})), "ok");
}

TEST(Ir, NonFiniteIsRefusedEverywhere) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  ir::Page base = ir_page_of({});
  // Works on a copy of base, so a bad number from one case cannot leak into the next.
  auto with = [&](ir::Node n) {
    ir::Page p = base;
    p.children = {std::move(n)};
    return p;
  };
  std::vector<std::pair<ir::Page, std::string>> cases;
  {
    ir::Page p = base;
    p.width_pt = nan;
    cases.push_back({p, "page|宽 不是有限数: nan"});
    p = base;
    p.background = ir::RGB{1, inf, 1};
    cases.push_back({p, "page.background|颜色分量 不是有限数: inf"});
  }
  // The path is rebuilt before each change, so that a single non-finite number is present and the
  // expected message is unambiguous.
  ir::Path path = square();
  path.segments[1].args[0] = -inf;
  cases.push_back({with(path), "children[0]|路径坐标 不是有限数: -inf"});
  path = square();
  path.stroke = ir::Stroke{ir::Paint{{0, 0, 0}, 1}, nan};
  cases.push_back({with(path), "children[0]|线宽 不是有限数: nan"});
  path = square();
  path.fill->alpha = nan;
  cases.push_back({with(path), "children[0]|alpha 不是有限数: nan"});
  ir::Group g;
  g.transform.e = inf;
  cases.push_back({with(g), "children[0]|矩阵分量 不是有限数: inf"});
  ir::ShapedText t;
  t.y = nan;
  cases.push_back({with(t), "children[0]|y 不是有限数: nan"});
  t = ir::ShapedText{};
  // The trailing nan is the run's rise; size and advance stay finite, so the error must name rise.
  t.runs = {ir::GlyphRun{"F", 12, {ir::Glyph{1, "a", 500}}, nan}};
  cases.push_back({with(t), "children[0].runs[0]|rise 不是有限数: nan"});
  ir::Image im;
  im.resource = "png";
  im.rect = {0, 0, 10, 10};
  im.rotate_cw_deg = inf;
  cases.push_back({with(im), "children[0]|rotate_cw_deg 不是有限数: inf"});
  for (const auto& [page, want] : cases) EXPECT_EQ(check(page), "non_finite|" + want);
}

// The table of invalid IR documents shared with the command-line tests.
TEST(Ir, InvalidDocumentTable) {
  std::ifstream in(std::string(QUORVEL_SOURCE_DIR) + "/tests/fixtures/ir/invalid_cases.json");
  ASSERT_TRUE(in) << "fixture missing";
  Json cases = Json::parse(in);
  // Guards against an emptied fixture, with which the loop below would pass without testing
  // anything.
  ASSERT_GE(cases.size(), 20u);
  for (const auto& c : cases) {
    std::string got;
    try {
      // Reading and validating share one try, so a case may be refused by either stage. A document
      // that passes gives "ok", which can never equal the expected text because that contains a
      // bar.
      ir::validate(ir::page_from_json(c.at("page")));
      got = "ok";
    } catch (const ir::IRError& e) {
      got = e.code() + "|" + e.what();
    }
    EXPECT_EQ(got, c.at("code").get<std::string>() + "|" + c.at("error").get<std::string>()) << c.at("name");
  }
}

TEST(Ir, JsonRoundTrip) {
  ir::Group g;
  g.transform = {1, 0, 0, 1, 5, 5};
  g.clip = square();
  g.clip->fill.reset();
  g.opacity = 0.5;
  ir::ShapedText t;
  t.x = 1;
  t.y = 2;
  t.paint = ir::Paint{{0, 0, 1}, 0.25};
  // The second glyph has empty text, no advance and a negative offset, values that a careless
  // writer or reader could drop or change.
  t.runs = {ir::GlyphRun{"F", 12, {ir::Glyph{3, "fi", 556, 0, 0}, ir::Glyph{4, "", 0, 10, -5}}, 1.5, "x", true}};
  ir::ImportedPage ip;
  ip.resource = "pdf";
  ip.rect = {0, 0, 20, 10};
  ip.crop = ir::Rect{0, 0, 0.5, 0.5};
  ip.page_index = 2;
  g.children = {t, ip};
  ir::Page page = ir_page_of({g, square()});
  // An unset background must be written as null; if the key were left out, it would read back as
  // the default colour.
  page.background.reset();
  Json j = ir::page_to_json(page);
  EXPECT_EQ(ir::page_from_json(j), page);
  EXPECT_EQ(ir::page_from_json_text(j.dump()), page);
}
