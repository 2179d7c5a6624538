/*
 * Checks text layout from settings to positioned pieces: families and defaults, line breaking,
 * alignment and baselines, inline styles, scripts, face fallback, character expansion and
 * formulas. The helpers build a face set from one shared provider, measure text at 10 pt and make
 * a small text object, and the tests pass these to break_lines or layout_text. Expected positions
 * are mostly computed from the same faces' measured widths and ascenders rather than written as
 * literals, so the checks are about relations between values and not about one font's metrics.
 */
#include "quorvel/rendercore/text/typography.h"

#include <gtest/gtest.h>

#include <cmath>

#include "quorvel/rendercore/text/text_testsupport.h"

namespace ty = quorvel::rendercore::typography;
using quorvel::core::Json;

namespace {

ty::HbLayoutProvider& typo_layout_provider() {
  // Built on first use and then shared by the tests. It keeps a reference to the provider it is
  // given, so that provider has to outlive it.
  static ty::HbLayoutProvider p(rctext::provider());
  return p;
}

ty::FaceSet faces(const std::string& family = "serif", bool bold = false, bool italic = false) {
  return ty::faces_for(typo_layout_provider(), family, bold, italic);
}

// Joins the drawn text of a line, not its logical text, so an expanded character shows up as what
// is drawn.
std::string line_text(const ty::Unit& line) {
  std::string out;
  for (const auto& seg : line) out += ty::to_utf8(seg.text);
  return out;
}

std::vector<std::string> lines_of(const std::string& text, const ty::FaceSet& fs, double box,
                                  const std::string& format = "") {
  std::vector<std::string> out;
  // The size is fixed at 10, so a box computed with width() must use that function's default size
  // to match.
  for (const auto& l : ty::break_lines(text, fs, 10, box, "auto", format)) out.push_back(line_text(l));
  return out;
}

double width(const std::string& text, const ty::FaceSet& fs, double size = 10) {
  return ty::mixed_width(text, fs, size);
}

Json text_object(const std::string& text, Json extra = Json::object()) {
  Json o = {{"type", "text"}, {"id", "t"}, {"text", text}, {"x_mm", 10}, {"y_mm", 20},
            {"w_mm", 60}, {"h_mm", 30}, {"size_pt", 10}};
  // Keys in `extra` replace the defaults above, so a test can override the position or size as
  // well as add settings.
  for (auto& [k, v] : extra.items()) o[k] = v;
  return o;
}

// Points per millimetre, from 72 points and 25.4 mm to the inch; the 60 mm box is about 170.08 pt
// wide.
constexpr double TYPO_MM = 72.0 / 25.4;

}  // namespace

TEST(Typography, LatinFamilyAndDefaults) {
  EXPECT_EQ(ty::latin_family_value(Json("monospace")), "monospace");
  EXPECT_EQ(ty::latin_family_value(Json("Arial")), "serif");
  EXPECT_EQ(ty::latin_family_value(Json(3)), "serif");
  // A line height of zero counts as unset and gives 1.25; an empty interpretation below likewise
  // falls back to "auto".
  auto p = ty::text_params(Json{{"line_height", 0}}, nullptr);
  EXPECT_EQ(p.size, 9);
  EXPECT_EQ(p.line_height, 1.25);
  EXPECT_EQ(p.padding, 0);
  EXPECT_EQ(p.interpretation, "auto");
  auto q = ty::text_params(Json{{"size_pt", 12}, {"line_height", 1.5}, {"padding_mm", 2}, {"interpretation", ""}},
                           nullptr);
  EXPECT_EQ(q.size, 12);
  EXPECT_EQ(q.line_height, 1.5);
  EXPECT_NEAR(q.padding, 2 * TYPO_MM, 1e-12);
  EXPECT_EQ(q.interpretation, "auto");
  // The length 7 is needed because the key holds a NUL: five letters, the NUL and "x". Without it
  // the string would end after "serif".
  EXPECT_EQ(ty::math_key("x", "serif"), std::string("serif\0x", 7));
}

TEST(Typography, BreaksLines) {
  auto mono = faces("monospace");
  auto serif = faces();
  // With one width per character, a box of n * c plus a little slack holds exactly n characters.
  // At 5 * c + 0.5 the long word is cut into "veryl" and "ongwo", and its rest "rd " still has
  // room for "x". The slack keeps rounding in the summed widths from forcing an early break.
  double c = width("a", mono);  // every monospace character has this width
  struct Case {
    std::string name, text;
    ty::FaceSet fs;
    double box;
    std::vector<std::string> want;
    std::string format = "";
  } cases[] = {
      {"space stays with the word", "a b", serif, width("a", serif) + 0.01, {"a", "b"}},
      {"long word split by character",
       "ab verylongword x",
       mono,
       5 * c + 0.5,
       {"ab", "veryl", "ongwo", "rd x"}},
      {"fits on one line", "one two", serif, 1000, {"one two"}},
      {"CJK characters are units", "图表", serif, 5, {"图", "表"}},
      {"a letter wider than the box stands alone", "W", serif, 1, {"W"}},
      {"CJK punctuation may begin a line", "图，", serif, width("图", serif) + 0.01, {"图", "，"}},
      {"mixed Latin and CJK", "ab图表cd", mono, width("ab图", mono) + 0.001, {"ab图", "表cd"}},
      {"blank line kept", "a\n\nb", serif, 100, {"a", "", "b"}},
      {"only spaces", "   ", serif, 100, {""}},
      {"legacy lines parsed apart", "x^{2\n}", serif, 100, {"x^{2", "}"}},
      {"latex group continues across lines", "\\textbf{a\nb}", serif, 100, {"a", "b"}, "latex"},
      {"no-break space does not break", "a\u00a0b c", mono, 3 * c + 0.1, {"a\u00a0b", "c"}},
  };
  for (const auto& cs : cases) EXPECT_EQ(lines_of(cs.text, cs.fs, cs.box, cs.format), cs.want) << cs.name;
  // The style of a group continues on the next line.
  auto lines = ty::break_lines("\\textbf{a\nb}", serif, 10, 100, "auto", "latex");
  // Stops the test here on a wrong count, since the next line indexes the second line.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[1][0].style.bold);
}

TEST(Typography, LaysOutLines) {
  auto fs = faces();
  double asc = fs.primary->ascender(), desc = fs.primary->descender();
  auto block = ty::layout_text(text_object("first\n\nthird"), fs, nullptr);
  ASSERT_TRUE(block);
  ASSERT_EQ(block->lines.size(), 2u);
  // The part of the line height not taken by ascender and descender is split evenly above and
  // below. With an ascender of 0.9 and a descender of -0.3, for instance, the baseline would lie
  // 10 * (0.025 + 0.9) = 9.25 pt below the box top.
  double first = 20 * TYPO_MM + 10 * ((1.25 - (asc - desc)) / 2 + asc);
  EXPECT_NEAR(block->lines[0].baseline, first, 1e-9);
  // The blank line yields no entry in `lines` but still takes its height, so "third" sits two
  // steps of 12.5 pt below "first".
  EXPECT_NEAR(block->lines[1].baseline, first + 2 * 10 * 1.25, 1e-9);
  EXPECT_NEAR(block->lines[0].x, 10 * TYPO_MM, 1e-9);
  EXPECT_EQ(block->lines[0].logical, "first");
  EXPECT_EQ(block->size, 10);
  EXPECT_EQ(block->color, "#000000");
  EXPECT_NEAR(block->box.w, 60 * TYPO_MM, 1e-9);
  // Measuring and drawing agree: the line width is the sum of its pieces.
  double sum = 0;
  for (const auto& p : block->lines[0].pieces) sum += p.width();
  EXPECT_NEAR(block->lines[0].width, sum, 1e-9);

  // Right alignment ignores trailing spaces; centre splits the rest.
  auto right = ty::layout_text(text_object("ab   ", {{"align", "right"}, {"padding_mm", 1}}), fs, nullptr);
  ASSERT_TRUE(right);
  // Padding of 1 mm moves the left edge to 11 mm and leaves 58 mm of the 60 for the text.
  EXPECT_NEAR(right->lines[0].x, 11 * TYPO_MM + (58 * TYPO_MM - width("ab", fs)), 1e-9);
  auto centre = ty::layout_text(text_object("ab", {{"align", "center"}}), fs, nullptr);
  EXPECT_NEAR(centre->lines[0].x, 10 * TYPO_MM + (60 * TYPO_MM - width("ab", fs)) / 2, 1e-9);

  // break_lines returns one empty line for spaces, but layout_text returns no block at all, so
  // callers must test the result before using it.
  EXPECT_FALSE(ty::layout_text(text_object(" \n  \n"), fs, nullptr));
  EXPECT_THROW(ty::layout_text(text_object("a", {{"writing_mode", "vertical"}}), fs, nullptr), std::invalid_argument);
}

// \textmd asks for a normal weight, yet "a" stays bold because inline styles only add to the
// object's; \textit then gives "b" both bold and italic.
TEST(Typography, InlineStylesAddToTheObjectsOwn) {
  auto bold = faces("serif", true, false);
  auto block = ty::layout_text(text_object("\\textmd{a}\\textit{b}", {{"text_format", "latex"}, {"bold", true}}),
                               bold, nullptr);
  ASSERT_TRUE(block);
  const auto& pieces = block->lines[0].pieces;
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_TRUE(pieces[0].face->resource().bold);
  EXPECT_FALSE(pieces[0].face->resource().italic);
  EXPECT_TRUE(pieces[1].face->resource().bold);
  EXPECT_TRUE(pieces[1].face->resource().italic);
}

TEST(Typography, ScriptsAndCjkFace) {
  auto fs = faces();
  auto block = ty::layout_text(text_object("cm^{-1}"), fs, nullptr);
  ASSERT_TRUE(block);
  const auto& pieces = block->lines[0].pieces;
  ASSERT_EQ(pieces.size(), 2u);
  // At a body size of 10 pt the superscript is drawn at 0.62 of it and raised by 0.42 of it.
  EXPECT_NEAR(pieces[1].size, 6.2, 1e-12);
  EXPECT_NEAR(pieces[1].rise, 4.2, 1e-12);
  EXPECT_NEAR(block->lines[0].piece_x[1], block->lines[0].x + pieces[0].width(), 1e-9);

  // A character below U+2E80 that only the CJK face has stays in its word
  // and is reported as drawn with the CJK face.
  ASSERT_FALSE(fs.primary->covers(0x2501));
  ASSERT_TRUE(fs.cjk->covers(0x2501));
  // The box just fits the three-character word, so a break at the face change inside it would show
  // as an extra line.
  EXPECT_EQ(lines_of("x a\u2501b", fs, width("a\u2501b", fs) + 0.01), (std::vector<std::string>{"x", "a\u2501b"}));
  auto cjk = ty::layout_text(text_object("a\u2501b 图"), fs, nullptr);
  EXPECT_EQ(cjk->cjk_chars, (std::vector<std::string>{"\u2501", "图"}));
  EXPECT_EQ(cjk->lines[0].pieces[1].layer, "cjk");

  // A character no face has is drawn as .notdef and reported.
  auto missing = ty::layout_text(text_object("a\U0001F600"), fs, nullptr);
  EXPECT_EQ(missing->missing, (std::vector<std::string>{"\U0001F600"}));
  EXPECT_EQ(missing->lines[0].pieces.back().glyphs[0].gid, 0);
  EXPECT_EQ(missing->lines[0].pieces.back().logical, "\U0001F600");
}

TEST(Typography, LetterlikeExpansion) {
  auto fs = faces();
  auto shipped = quorvel::rendercore::glyphplan::canvas_coverage();
  // The expansion is only seen when the body face lacks the single character but has the degree
  // sign, so other fonts skip the test.
  if (shipped.primary(0x2103) || !shipped.primary(0xB0)) GTEST_SKIP() << "the approved faces draw U+2103";
  auto block = ty::layout_text(text_object("x \u2103"), fs, nullptr);
  ASSERT_TRUE(block);
  const auto& line = block->lines[0];
  std::string drawn, actual;
  for (const auto& p : line.pieces) {
    drawn += p.text;
    // A piece without actual text stands for its own drawn text, so the fallback rebuilds what a
    // reader would copy from the page.
    actual += p.actual_text().value_or(p.text);
  }
  EXPECT_EQ(drawn, "x \u00b0C");
  EXPECT_EQ(actual, "x \u2103");
  EXPECT_EQ(line.logical, "x \u2103");
  // The list follows the face that draws the text: both replacement characters come from the body
  // face, so nothing is reported.
  EXPECT_TRUE(block->cjk_chars.empty());
  // Never broken between the degree sign and the C.
  auto mono = faces("monospace");
  // The box of 1 pt is far narrower than the two glyphs, yet they stay on one line.
  auto lines = ty::break_lines("\u2103", mono, 10, 1, "auto");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(line_text(lines[0]), "\u00b0C");
}

TEST(Typography, Formulas) {
  auto fs = faces();
  Json math = {{ty::math_key("x^2", "serif"), {{"ok", true}, {"width", 1.5}, {"segments", Json::array()}}},
               {ty::math_key("bad", "serif"), {{"ok", false}, {"error", "no_runtime"}}},
               {ty::math_key("\u4e00", "serif"), {{"ok", true}, {"width", 2.0}, {"segments", Json::array()}}}};
  auto block = ty::layout_text(
      text_object("$x^2$ and $x^2$ $bad$ $bad$ $y$ $\u4e00$z", {{"text_format", "latex"}}), fs, &math);
  ASSERT_TRUE(block);
  const auto& line = block->lines[0];
  // Only the good results become placements: "x^2" twice and the last formula. "bad" and "y" stay
  // in the line as text.
  ASSERT_EQ(line.math.size(), 3u);
  EXPECT_EQ(line.math[0].source, "x^2");
  EXPECT_EQ(line.math[1].source, "x^2");
  // A repeated failure is listed once, with the error from its result; a formula absent from the
  // table gets "not_typeset".
  EXPECT_EQ(block->math_failures,
            (std::vector<std::pair<std::string, std::string>>{{"bad", "no_runtime"}, {"y", "not_typeset"}}));
  // The formula's invisible text layer spans exactly the formula's width.
  const auto& layer = line.pieces[0];
  EXPECT_TRUE(layer.invisible);
  EXPECT_EQ(layer.actual_text(), "$x^2$");
  // Formula widths are in ems, so 1.5 at 10 pt gives 15 pt.
  EXPECT_NEAR(layer.width(), 15, 10.0 / 2048);
  // A failing formula is drawn as its source.
  EXPECT_NE(line.logical.find("$bad$"), std::string::npos);
  // A formula whose text layer would hold .notdef has none; the next text
  // starts after its full width.
  const auto& last = line.math[2];
  EXPECT_EQ(last.source, "\u4e00");
  const auto& z = line.pieces.back();
  EXPECT_EQ(z.text, "z");
  // A width of 2.0 em at 10 pt moves the next text on by 20 pt, even though no text-layer piece
  // fills that space.
  EXPECT_NEAR(line.piece_x.back(), last.x + 20, 1e-9);
  EXPECT_FALSE(line.pieces[line.pieces.size() - 2].invisible && line.pieces[line.pieces.size() - 2].text == "$\u4e00$");
  // Without formula results, formulas are their source and not reported.
  auto plain = ty::layout_text(text_object("$x^2$", {{"text_format", "latex"}}), fs, nullptr);
  EXPECT_EQ(plain->lines[0].logical, "$x^2$");
  EXPECT_TRUE(plain->math_failures.empty());
}
