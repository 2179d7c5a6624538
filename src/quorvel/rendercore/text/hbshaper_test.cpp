/*
 * Checks the shaping adapter against real faces from the shared test provider. One test runs the
 * hb-shape command-line tool on the same font file and text and compares its answer with shape()
 * glyph by glyph, so hb-shape must be installed and able to read the face's path. The others pin
 * down cluster text, the shape cache, vertical forms, subsetting, descriptor values and the lookup
 * of a face by its resource. Expected glyph counts and flags depend on the fonts that the provider
 * resolves for each family.
 */
#include "quorvel/rendercore/text/hbshaper.h"

#include <gtest/gtest.h>

#include <regex>

#include "core/process.h"
#include "quorvel/rendercore/text/glyphplan.h"
#include "quorvel/rendercore/text/text_testsupport.h"

namespace hb = quorvel::rendercore::hbshaper;
namespace ir = quorvel::rendercore::ir;
namespace fonts = quorvel::rendercore::fonts;

namespace {

// hb-shape's own answer: "gid=cluster@x,y+advance" per glyph.
std::string hb_shape(const hb::HbFace& face, const std::string& text) {
  quorvel::core::SpawnOptions so;
  // A font size equal to the em keeps the tool's numbers in font units, the unit shape() returns,
  // and numeric glyph ids are what the pattern in the test below can read.
  so.argv = {"hb-shape", "--no-glyph-names", "--font-size=" + std::to_string(face.upem()),
             "--face-index=" + std::to_string(face.record().face_index), face.record().path.string(), text};
  auto r = quorvel::core::run_process(so, std::chrono::seconds(30));
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

}  // namespace

// Shaping equals HarfBuzz's own command-line answer: kerning, a ligature,
// a CJK run and a right-to-left run.
TEST(HbShaper, MatchesHarfBuzzOutput) {
  auto& p = rctext::provider();
  struct Case {
    hb::FacePtr face;
    std::string text;
    bool rtl;
  } cases[] = {
      {p.face_for("serif"), "AV Ta", false},
      {p.cjk_face("sans-serif"), "office", false},
      {p.cjk_face("serif"), "图表混排", false},
      {p.face_for("sans-serif"), "\u05e9\u05dc\u05d5\u05dd", true},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.face);
    auto glyphs = c.face->shape(c.text);
    std::string want = hb_shape(*c.face, c.text);
    // Compare glyph ids, advances and offsets glyph by glyph.
    std::regex item(R"((\d+)=(\d+)(?:@(-?\d+),(-?\d+))?\+(-?\d+))");
    // Each entry holds glyph id, x offset, y offset and advance. The tool leaves out the @x,y part
    // when both offsets are zero, so an unmatched group counts as 0: "36=0+1400" becomes {36, 0,
    // 0, 1400}.
    std::vector<std::array<long, 4>> theirs;
    for (std::sregex_iterator it(want.begin(), want.end(), item), end; it != end; ++it)
      theirs.push_back({std::stol((*it)[1]), (*it)[3].matched ? std::stol((*it)[3]) : 0,
                        (*it)[4].matched ? std::stol((*it)[4]) : 0, std::stol((*it)[5])});
    // Must be the fatal form, because the loop below indexes both lists with one counter.
    ASSERT_EQ(theirs.size(), glyphs.size()) << c.text << " " << want;
    for (size_t i = 0; i < glyphs.size(); ++i) {
      EXPECT_EQ(glyphs[i].gid, theirs[i][0]) << c.text << " #" << i;
      EXPECT_EQ(glyphs[i].x_offset, theirs[i][1]) << c.text << " #" << i;
      EXPECT_EQ(glyphs[i].y_offset, theirs[i][2]) << c.text << " #" << i;
      EXPECT_EQ(glyphs[i].x_advance, theirs[i][3]) << c.text << " #" << i;
    }
  }
  // The kerned pair is tighter than the two advances.
  auto serif = p.face_for("serif");
  auto av = serif->shape("AV");
  EXPECT_LT(av[0].x_advance, serif->advance(static_cast<uint32_t>(av[0].gid)));
  // The ligature carries all its letters; RTL glyphs come in visual order
  // with each cluster's text on its glyph.
  auto liga = p.cjk_face("sans-serif")->shape("office");
  // Six letters give four glyphs: o, the ffi ligature, c and e.
  ASSERT_EQ(liga.size(), 4u);
  EXPECT_EQ(liga[1].text, "ffi");
  auto heb = p.face_for("sans-serif")->shape("\u05e9\u05dc\u05d5\u05dd");
  EXPECT_EQ(heb.front().text, "\u05dd");
  EXPECT_EQ(heb.back().text, "\u05e9");
}

TEST(HbShaper, ClustersCacheAndVertical) {
  auto& p = rctext::provider();
  auto serif = p.face_for("serif");
  // A base letter with a mark the face draws as two glyphs: text on the first.
  auto g = serif->shape("q\u0301");
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g[0].text, "q\u0301");
  EXPECT_EQ(g[1].text, "");
  EXPECT_EQ(serif->shape("AV Ta"), serif->shape("AV Ta"));
  // 4200 distinct texts are more than the 4096 entries of SHAPE_CACHE_ENTRIES, so the cache is
  // emptied at least once on the way.
  for (int i = 0; i < 4200; ++i) serif->shape("t" + std::to_string(i));  // the cache starts again, still right
  EXPECT_EQ(serif->shape("AV Ta")[0].gid, serif->record().info.cmap.glyph('A').value());
  auto cjk = p.cjk_face("sans-serif");
  auto h = cjk->shape("，");
  auto v = cjk->shape_vertical("，");
  ASSERT_EQ(v.size(), 1u);
  EXPECT_NE(v[0].gid, h[0].gid);  // the vert form
  EXPECT_GT(v[0].y_advance, 0);
}

TEST(HbShaper, SubsetCidAndMetrics) {
  auto& p = rctext::provider();
  auto serif = p.face_for("serif");
  auto a = serif->subset({5});
  auto b = serif->subset({5});
  // One requested glyph gives two, since .notdef is added and keeps id 0; glyph 5 is renumbered to
  // 1.
  EXPECT_EQ(a.glyph_count, 2);
  EXPECT_EQ(a.remap, (std::map<uint32_t, uint32_t>{{0, 0}, {5, 1}}));
  EXPECT_EQ(a.program, b.program);
  auto cjk = p.cjk_face("serif");
  uint32_t gid = cjk->record().info.cmap.glyph(U'图').value();
  EXPECT_GT(cjk->cid_of(gid), 0u);
  EXPECT_EQ(cjk->cid_of(0), 0u);
  auto sub = cjk->subset({gid});
  EXPECT_EQ(sub.program.substr(0, 1), std::string("\x01", 1));  // a bare CFF table (major version 1)
  auto m = serif->descriptor_metrics();
  EXPECT_EQ(m.flags, 4 + 2);  // symbolic, serif
  auto italic = p.face_for("sans-serif", false, true)->descriptor_metrics();
  // 64 is the italic bit of the PDF descriptor flags, added to the symbolic bit 4.
  EXPECT_EQ(italic.flags, 4 + 64);
  EXPECT_LT(italic.italic_angle, 0);
  EXPECT_GT(m.cap_height, 0);
  EXPECT_EQ(m.stem_v, 80);
  EXPECT_EQ(serif->reverse_cmap().at(serif->record().info.cmap.glyph('A').value()), uint32_t('A'));
}

TEST(HbShaper, FaceByResourceNeedsTheExactIdentity) {
  auto& p = rctext::provider();
  auto serif = p.face_for("serif");
  EXPECT_EQ(p.face_by_resource(serif->resource()), serif);
  ir::FontResource renamed = serif->resource();
  // The two altered copies differ from the loaded face in one field each, the name or the hash,
  // and either difference alone must be enough for a refusal.
  renamed.postscript_name = "Other";
  ir::FontResource other = serif->resource();
  other.sha256 = std::string(64, '0');
  for (const auto& r : {renamed, other}) {
    try {
      p.face_by_resource(r);
      FAIL();
    } catch (const fonts::FontsUnavailable& e) {
      EXPECT_EQ(e.code(), "face_missing");
    }
  }
  // One known name in the list must not hide the unknown one.
  EXPECT_THROW(hb::require({"harfbuzz", "nonesuch"}), quorvel::rendercore::CandidatePackagesMissing);
  EXPECT_EQ(hb::versions().at("qpdf"), "11.3.0");
}
