/*
 * Checks vertical layout from single code points up to whole blocks, using real faces from the
 * test support provider. The layout tests build a text object with vobject, run it through
 * layout_text and compare positions in points with values worked out from the box in millimetres.
 * Glyph metrics are read from the faces, not written as constants, so those expectations follow
 * the fonts in use.
 */
#include "quorvel/rendercore/text/vertical.h"

#include <gtest/gtest.h>

#include "quorvel/rendercore/text/text_testsupport.h"

namespace ty = quorvel::rendercore::typography;
namespace vt = quorvel::rendercore::vertical;
using quorvel::core::Json;

namespace {

// The layout provider is static, so it is built once and is still alive while the tests use the
// returned face sets.
ty::FaceSet vertical_faces() {
  static ty::HbLayoutProvider p(rctext::provider());
  return ty::faces_for(p, "serif", false, false);
}

// A 30 by 40 mm box at (10, 10) mm with 10 pt text. Entries in extra are written last, so they
// replace defaults of the same name.
Json vobject(const std::string& text, Json extra = Json::object()) {
  Json o = {{"type", "text"}, {"id", "v"}, {"text", text}, {"x_mm", 10}, {"y_mm", 10}, {"w_mm", 30},
            {"h_mm", 40}, {"size_pt", 10}, {"writing_mode", "vertical"}};
  for (auto& [k, v] : extra.items()) o[k] = v;
  return o;
}

// Points per millimetre: the 40 mm box height is about 113.39 pt.
constexpr double VERTICAL_MM = 72.0 / 25.4;

}  // namespace

// Several cases sit just past a range's end (0x2FE0, 0xFF61, 0x40000), where an off-by-one in the
// lookup would show. 'A' and '1' lie below the first range and take the early return.
TEST(Vertical, Orientation) {
  struct Case {
    char32_t cp;
    bool upright;
  } cases[] = {
      {U'图', true},   {0xFF0C, true},  {0x3002, true},  {0x00D7, true},  {0x00B1, true},  {0x00A7, true},
      {0x3042, true},  {0xAC00, true},  {0x20000, true}, {0x3FFFF, true}, {'A', false},    {'1', false},
      {0x2026, false}, {0x2014, false}, {0x00B0, false}, {0x40000, false}, {0x2FE0, false}, {0xFF61, false},
  };
  // The cast makes a failure print the code point as a hex number.
  for (const auto& c : cases) EXPECT_EQ(vt::is_upright(c.cp), c.upright) << std::hex << uint32_t(c.cp);
  // "abc" and "12" are both sideways but stay separate runs, because the upright comma stands
  // between them.
  auto runs = vt::split_orientation(U"中文abc，12");
  ASSERT_EQ(runs.size(), 4u);
  // No logical text was passed, so each run's logical part equals its text.
  EXPECT_EQ(runs[0], (vt::OrientedRun{U"中文", U"中文", true}));
  EXPECT_EQ(runs[1], (vt::OrientedRun{U"abc", U"abc", false}));
  EXPECT_EQ(runs[2], (vt::OrientedRun{U"，", U"，", true}));
  EXPECT_EQ(runs[3], (vt::OrientedRun{U"12", U"12", false}));
}

TEST(Vertical, LaysOutColumns) {
  auto fs = vertical_faces();
  auto block = vt::layout_text(vobject("中文Latin，^{5}"), fs, nullptr);
  ASSERT_TRUE(block);
  // A vertical block fills columns and leaves lines empty.
  EXPECT_TRUE(block->lines.empty());
  ASSERT_EQ(block->columns.size(), 1u);
  const auto& col = block->columns[0];
  // The box's right edge is at 40 mm, 113.39 pt. Half a pitch of 12.5 less gives 107.14, which
  // relies on the default line height of 1.25 and no padding.
  EXPECT_NEAR(col.cx, 10 * VERTICAL_MM + 30 * VERTICAL_MM - 0.5 * 10 * 1.25, 1e-9);
  double asc = fs.primary->ascender(), desc = fs.primary->descender();
  EXPECT_NEAR(col.side_x, col.cx - 10 * (asc + desc) / 2, 1e-9);
  // Without "align" the offset is zero, so the column starts at the top of the box.
  EXPECT_NEAR(col.top, 10 * VERTICAL_MM, 1e-9);
  // 中 and 文 upright (one item each: upright items never merge), Latin
  // sideways as one run, ， upright with its vertical form, ^{5} sideways
  // at 0.62 of the size.
  ASSERT_EQ(col.items.size(), 5u);
  EXPECT_EQ(col.items[0].kind, "upright");
  EXPECT_EQ(col.items[0].face->resource(), fs.cjk->resource());
  EXPECT_EQ(col.items[1].kind, "upright");
  EXPECT_EQ(col.items[2].kind, "side");
  EXPECT_EQ(col.items[2].piece->text, "Latin");
  EXPECT_EQ(col.items[3].kind, "upright");
  auto horizontal = fs.cjk->shape("，");
  ASSERT_EQ(col.items[3].glyphs.size(), 1u);
  EXPECT_NE(col.items[3].glyphs[0].gid, horizontal[0].gid) << "the vert feature gives the vertical comma";
  EXPECT_EQ(col.items[4].kind, "side");
  EXPECT_NEAR(col.items[4].piece->size, 6.2, 1e-12);
  EXPECT_NEAR(col.items[4].piece->rise, 4.2, 1e-12);
  // Items follow each other along the column.
  for (size_t i = 1; i < col.items.size(); ++i)
    EXPECT_NEAR(col.items[i].pos, col.items[i - 1].pos + col.items[i - 1].length, 1e-9);
  // The column's length ends with its last item, with no trailing space added.
  EXPECT_NEAR(col.length, col.items.back().pos + col.items.back().length, 1e-9);
  // The logical text keeps the superscript's character but not its markup.
  EXPECT_EQ(col.logical, "中文Latin，5");
}

TEST(Vertical, BreaksAlignsAndMixesFaces) {
  auto fs = vertical_faces();
  // A 40 mm column holds about 11 CJK characters at 10 pt; 30 characters
  // need three columns going leftwards, a blank line leaves a gap.
  std::string many;
  for (int i = 0; i < 30; ++i) many += "字";
  auto block = vt::layout_text(vobject(many + "\n\n字"), fs, nullptr);
  ASSERT_TRUE(block);
  ASSERT_EQ(block->columns.size(), 4u);
  // Size 10 times the default line height of 1.25.
  double pitch = 12.5;
  EXPECT_NEAR(block->columns[0].cx - block->columns[1].cx, pitch, 1e-9);
  // The blank line is column index 3 and is left out of the block, so the stored columns 2 and 3
  // have indices 2 and 4, two pitches apart.
  EXPECT_NEAR(block->columns[2].cx - block->columns[3].cx, 2 * pitch, 1e-9);
  for (const auto& c : block->columns) EXPECT_LE(c.length, 40 * VERTICAL_MM + 1e-9);

  auto centre = vt::layout_text(vobject("字", {{"align", "center"}}), fs, nullptr);
  // In a column "right" pushes the text to the bottom, so the top moves down by all the free
  // space; "center" moves it by half.
  auto bottom = vt::layout_text(vobject("字", {{"align", "right"}}), fs, nullptr);
  double len = centre->columns[0].length;
  EXPECT_NEAR(centre->columns[0].top, 10 * VERTICAL_MM + (40 * VERTICAL_MM - len) / 2, 1e-9);
  EXPECT_NEAR(bottom->columns[0].top, 10 * VERTICAL_MM + 40 * VERTICAL_MM - len, 1e-9);

  // An upright run mixing body and CJK faces becomes one item per face.
  auto mixed = vt::layout_text(vobject("\u00d7字"), fs, nullptr);
  ASSERT_EQ(mixed->columns[0].items.size(), 2u);
  EXPECT_EQ(mixed->columns[0].items[0].face->resource(), fs.primary->resource());
  EXPECT_EQ(mixed->columns[0].items[1].face->resource(), fs.cjk->resource());
  // × stands upright too, but only the character needing the CJK face is reported.
  EXPECT_EQ(mixed->cjk_chars, (std::vector<std::string>{"字"}));
  // Two spaces are white space only, so there is no block at all.
  EXPECT_FALSE(vt::layout_text(vobject("  "), fs, nullptr));
}

TEST(Vertical, FaceWithoutVerticalShapingGetsCells) {
  // A face that offers no vertical shaping is measured one cell per glyph.
  struct Flat : ty::Face {
    ty::FacePtr inner;
    const quorvel::rendercore::ir::FontResource& resource() const override { return inner->resource(); }
    double ascender() const override { return inner->ascender(); }
    double descender() const override { return inner->descender(); }
    bool covers(char32_t cp) const override { return inner->covers(cp); }
    std::vector<quorvel::rendercore::ir::Glyph> shape(std::string_view t) const override { return inner->shape(t); }
    int64_t advance(uint32_t gid) const override { return inner->advance(gid); }
  } flat;
  // Must be set before flat is used, as its overrides go through inner.
  flat.inner = vertical_faces().cjk;
  auto v = vt::vglyphs(flat, "字");
  ASSERT_EQ(v.size(), 1u);
  double upem = double(flat.resource().units_per_em);
  EXPECT_EQ(v[0].y_advance, int64_t(std::nearbyint((flat.ascender() - flat.descender()) * upem)));
  EXPECT_EQ(v[0].y_offset, -int64_t(std::nearbyint(flat.ascender() * upem)));
  // Whole-number division matches the floor in vglyphs as long as the advance is not negative: 501
  // gives 250 both ways.
  EXPECT_EQ(v[0].x_offset, -int64_t(flat.shape("字")[0].x_advance / 2));
}
