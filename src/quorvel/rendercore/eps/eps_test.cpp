#include <gtest/gtest.h>

#include "quorvel/rendercore/eps/epsfile.h"
#include "quorvel/rendercore/eps/epsoverlay.h"
#include "quorvel/rendercore/eps/epswriter.h"
#include "quorvel/rendercore/rendercore_testsupport.h"
#include "quorvel/rendercore/text/hbshaper.h"

using namespace quorvel::rendercore;

namespace {

hbshaper::HbFaceProvider& prov() {
  static hbshaper::HbFaceProvider p;
  return p;
}

ir::Path stroked_line() {
  ir::Path p;
  p.segments = {{"M", {0, 0}}, {"L", {10, 0}}};
  p.stroke = ir::Stroke{};
  p.stroke->width = 1;
  p.object_id = "l";
  return p;
}

ir::Page page_of(std::vector<ir::Node> nodes) {
  ir::Page page;
  page.width_pt = 100;
  page.height_pt = 50;
  page.background = std::nullopt;
  page.children = std::move(nodes);
  return page;
}

bool has_line(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

}  // namespace

TEST(EpsWriter, NumbersAndPathsAndGroups) {
  EXPECT_EQ(epswriter::fmt(1.0), "1");
  EXPECT_EQ(epswriter::fmt(-0.0000001), "0");
  EXPECT_EQ(epswriter::fmt(0.1234567), "0.123457");
  EXPECT_EQ(epswriter::fmt(2.5), "2.5");
  EXPECT_THROW(epswriter::fmt(std::nan("")), epswriter::OverlayError);
  ir::Group g;
  g.children = {stroked_line()};
  auto [ps, facts] = epswriter::overlay_ps(page_of({g}), prov());
  EXPECT_TRUE(has_line(ps, "gsave [1 0 0 1 0 0] concat")) << ps;
  EXPECT_TRUE(has_line(ps, "grestore")) << ps;
  EXPECT_NE(ps.find("[] 0 setdash"), std::string::npos) << ps;
  EXPECT_EQ(facts.groups, 1);
  EXPECT_EQ(facts.paths, 1);
  EXPECT_EQ(ps.back(), '\n');
}

TEST(EpsWriter, RefusesWhatPostScriptCannotShow) {
  ir::Path alpha = stroked_line();
  alpha.stroke->paint.alpha = 0.5;
  ir::Group faded;
  faded.opacity = 0.5;
  faded.children = {stroked_line()};
  faded.object_id = "g";
  struct Case {
    ir::Node node;
    std::string operation, object_id;
  };
  for (const auto& c : std::vector<Case>{{alpha, "object_alpha", "l"}, {faded, "group_opacity", "g"}}) {
    try {
      epswriter::overlay_ps(page_of({c.node}), prov());
      ADD_FAILURE() << c.operation;
    } catch (const epswriter::UnsupportedCapability& e) {
      EXPECT_EQ(e.operation(), c.operation);
      EXPECT_EQ(e.object_id(), c.object_id);
      EXPECT_EQ(e.code(), "unsupported_capability");
    }
  }
}

TEST(EpsWriter, GlyphProceduresAreDefinedOnceAndInvisibleRunsOnlyMoveThePen) {
  auto face = prov().face_for("serif");
  ir::Page page = page_of({});
  page.resources.set("F", face->resource());
  ir::ShapedText t;
  t.x = 5;
  t.y = 10;
  auto glyphs = face->shape("AA");
  ir::GlyphRun hidden{"F", 10, face->shape("B")};
  hidden.invisible = true;
  t.runs = {ir::GlyphRun{"F", 10, glyphs}, hidden};
  page.children = {t};
  auto [ps, facts] = epswriter::overlay_ps(page, prov(), "pmu");
  EXPECT_EQ(facts.outlined_glyphs, 2);
  size_t defs = 0;
  for (size_t p = ps.find("} bind def"); p != std::string::npos; p = ps.find("} bind def", p + 1)) ++defs;
  EXPECT_EQ(defs, 1u) << ps;
  EXPECT_NE(ps.find("/pmu0 { newpath"), std::string::npos);
  EXPECT_EQ(facts.fonts.size(), 1u);
}

TEST(EpsOverlay, ComposeBoxesAndGuards) {
  const std::string inner =
      "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: (atend)\n%%HiResBoundingBox: 0 0 0 0\nnewpath\n"
      "%%Trailer\n%%BoundingBox: 10 20 110 70\n";
  auto bb = epsoverlay::embedded_bbox(inner);
  ASSERT_TRUE(bb.has_value());
  EXPECT_EQ((*bb)[0], 10);
  auto hires = epsoverlay::embedded_hires_bbox(inner);
  EXPECT_DOUBLE_EQ((*hires)[2], 110.0) << "a degenerate HiRes box falls back to the integer box";
  std::string out = epsoverlay::compose(inner, "OVER\n", 595.2755905511812, 100.0000004);
  EXPECT_TRUE(has_line(out, "%%BoundingBox: 0 0 596 100")) << out;
  EXPECT_TRUE(has_line(out, "%%HiResBoundingBox: 0 0 595.275591 100.000000"));
  EXPECT_TRUE(has_line(out, "gsave -10 -20 translate newpath 10 20 100 50 rectclip"));
  EXPECT_LT(out.find("%%BeginDocument: figure.eps"), out.find("OVER"));
  EXPECT_EQ(out.substr(out.size() - 15), "showpage\n%%EOF\n");
  EXPECT_THROW(epsoverlay::compose("not eps", "", 1, 1), epsoverlay::EpsOverlayError);
  EXPECT_THROW(epsoverlay::compose("%!PS-Adobe-3.0\n%%BoundingBox: 0 0 0 5\n", "", 1, 1), epsoverlay::EpsOverlayError);
  epsoverlay::ComposeOptions o;
  o.offset_pt = std::make_pair(5.0, 6.0);
  o.clip_page = true;
  std::string clipped = epsoverlay::compose(inner, "", 200, 100, o);
  EXPECT_TRUE(has_line(clipped, "gsave newpath 0 0 200 100 rectclip"));
  EXPECT_TRUE(has_line(clipped, "gsave -5 -14 translate newpath 10 20 100 50 rectclip"));
}

TEST(EpsFile, ProbeReadsHeadAndTail) {
  auto dir = rctest::make_temp_dir("epsfile");
  std::string body(20000, '%');
  rctest::write_text(dir / "a.eps", "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 10 20\n" + body +
                                        "\n%%HiResBoundingBox: 0 0 10.5 20.25\n");
  auto box = epsfile::bounding_box_pt(dir / "a.eps");
  ASSERT_TRUE(box.has_value());
  EXPECT_DOUBLE_EQ(box->first, 10.5);
  EXPECT_TRUE(epsfile::is_eps(dir / "a.eps"));
  rctest::write_text(dir / "b.eps", "%!PS-Adobe-3.0\n%%BoundingBox: 5 5 5 9\n");
  EXPECT_FALSE(epsfile::bounding_box_pt(dir / "b.eps").has_value());
  EXPECT_FALSE(epsfile::bounding_box_pt(dir / "missing.eps").has_value());
  EXPECT_FALSE(epsfile::is_eps(dir / "missing.eps"));
}
