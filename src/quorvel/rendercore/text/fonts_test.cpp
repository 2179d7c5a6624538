/*
 * Exercises font loading and the glyph plan against both handmade and shipped data. The font tests
 * feed edited allowlist JSON, temporary folders and in-memory sfnt bytes to the loader, the
 * registry and the reader, and recognise a failure by its code and message text. The glyph plan
 * tests start from small lambda predicates and end by comparing the shipped coverage table with
 * what the registered faces really cover. Several checks depend on the registered set being 16
 * faces, 12 Latin and 4 CJK, so a change to that set also changes the counts here.
 */
#include "quorvel/rendercore/text/fonts.h"
#include "testpaths.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/hashing.h"
#include "quorvel/rendercore/rendercore_testsupport.h"
#include "quorvel/rendercore/text/glyphplan.h"
#include "quorvel/rendercore/text/text_testsupport.h"

namespace fonts = quorvel::rendercore::fonts;
namespace gp = quorvel::rendercore::glyphplan;
namespace fs = std::filesystem;
using quorvel::core::Json;

namespace {

fs::path allowlist_file() { return fs::path(QUORVEL_RESOURCES_DIR) / "fonts_allowlist.json"; }

Json allowlist_json() { return Json::parse(rctest::read_all(allowlist_file())); }

// Flattens the outcome of f into one string, so a test can search code and message together. Only
// FontsUnavailable is caught; another exception type escapes and fails the test. A call that does
// not throw gives "ok", which contains none of the fragments the tests look for.
std::string fonts_code_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const fonts::FontsUnavailable& e) {
    return e.code() + ": " + e.message();
  }
  return "ok";
}

// Appends the low 16 bits of v, high byte first, because sfnt fields are big-endian: 1000 (0x03E8)
// is written as 03 E8. fonts_be32 sends its upper half through here before its lower half.
void be16(std::string& s, uint32_t v) {
  s.push_back(char(v >> 8));
  s.push_back(char(v));
}
void fonts_be32(std::string& s, uint32_t v) {
  be16(s, v >> 16);
  be16(s, v & 0xFFFF);
}

// A minimal sfnt with the five required tables and the given cmap table.
std::string tiny_sfnt(const std::string& cmap) {
  std::string head(54, '\0'), os2(78, '\0'), maxp(6, '\0'), name(6, '\0');
  head[18] = 0x03;  // units per em 1000
  head[19] = char(0xE8);
  // Low byte of the big-endian glyph count, so the font declares 9 glyphs.
  maxp[5] = 9;
  std::vector<std::pair<std::string, std::string>> tables = {
      {"OS/2", os2}, {"cmap", cmap}, {"head", head}, {"maxp", maxp}, {"name", name}};
  std::string out;
  fonts_be32(out, 0x00010000);
  be16(out, tables.size());
  be16(out, 0);
  be16(out, 0);
  be16(out, 0);
  // Table data starts after the 12-byte header and one 16-byte directory record per table: 12 + 16
  // * 5 = 92. OS/2 lands at 92, and its 78 bytes are padded to 80, so cmap starts at 172.
  uint32_t off = 12 + 16 * tables.size();
  std::string body;
  for (auto& [tag, data] : tables) {
    out += tag;
    // The checksum is left at 0. The length written below is the unpadded one, while body grows to
    // a multiple of 4 so that the next table's offset stays aligned.
    fonts_be32(out, 0);
    fonts_be32(out, off + body.size());
    fonts_be32(out, data.size());
    body += data;
    while (body.size() % 4) body.push_back('\0');
  }
  return out + body;
}

// Builds a whole cmap table holding one format 12 subtable; each group is {first code point, last
// code point, glyph of the first}. The subtable is built first because its length field, 16 + 12
// per group, covers its own header.
std::string cmap12(std::vector<std::array<uint32_t, 3>> groups) {
  std::string sub;
  be16(sub, 12);
  be16(sub, 0);
  fonts_be32(sub, 16 + 12 * groups.size());
  fonts_be32(sub, 0);
  fonts_be32(sub, groups.size());
  for (auto& g : groups) {
    fonts_be32(sub, g[0]);
    fonts_be32(sub, g[1]);
    fonts_be32(sub, g[2]);
  }
  std::string t;
  be16(t, 0);
  be16(t, 1);
  be16(t, 3);
  be16(t, 10);
  // Offset of the subtable from the start of the table: 4 bytes of header plus one 8-byte encoding
  // record.
  fonts_be32(t, 12);
  return t + sub;
}

}  // namespace

// Each case starts from a fresh copy of the shipped allowlist and breaks one thing, so the message
// found can only come from that change. The cases share one file name and overwrite each other,
// which works because each file is loaded right after it is written.
TEST(Fonts, AllowlistRules) {
  auto dir = rctest::make_temp_dir("allow");
  auto write = [&](const Json& j) {
    fs::path p = dir / "a.json";
    rctest::write_text(p, j.dump());
    return p;
  };
  Json upper = allowlist_json();
  std::string first = upper["faces"].begin().key();
  std::string sha = upper["faces"][first]["sha256"];
  for (auto& c : sha) c = static_cast<char>(std::toupper(c));
  upper["faces"][first]["sha256"] = sha;
  // The digest was written in upper case and must come back equal to the untouched file's, so the
  // loader has to normalise case. Comparing with front() also requires that faces keep the order
  // in which the JSON object iterates.
  EXPECT_EQ(fonts::load_allowlist(write(upper)).faces.front().sha256, allowlist_json()["faces"][first]["sha256"]);
  Json twice = allowlist_json();
  auto it = twice["faces"].begin();
  std::string sha0 = (*it)["sha256"];
  (*std::next(it))["sha256"] = sha0;
  EXPECT_NE(fonts_code_of([&] { fonts::load_allowlist(write(twice)); }).find("allowlist_invalid: "), std::string::npos);
  EXPECT_NE(fonts_code_of([&] { fonts::load_allowlist(write(twice)); }).find("sha256 重复"), std::string::npos);
  Json schema = allowlist_json();
  schema["schema"] = 2;
  EXPECT_NE(fonts_code_of([&] { fonts::load_allowlist(write(schema)); }).find("schema 不是 1"), std::string::npos);
  Json none = allowlist_json();
  none["faces"] = Json::object();
  EXPECT_NE(fonts_code_of([&] { fonts::load_allowlist(write(none)); }).find("没有任何脸"), std::string::npos);
  Json lic = allowlist_json();
  lic["faces"][first]["license_file"] = "licenses/nowhere";
  EXPECT_NE(fonts_code_of([&] { fonts::load_allowlist(write(lic)); }).find("指向没登记的许可证"), std::string::npos);
  rctest::write_text(dir / "broken.json", "{");
  // rfind with position 0 is a prefix test: a JSON syntax error has to surface under the allowlist
  // code, not as a parser exception.
  EXPECT_EQ(fonts_code_of([&] { fonts::load_allowlist(dir / "broken.json"); }).rfind("allowlist_invalid: ", 0), 0u);
  fs::remove_all(dir);
}

TEST(Fonts, RegistryMatchesByDigestOnly) {
  auto allow = fonts::load_allowlist(allowlist_file());
  const auto& real = rctext::provider().registry();
  EXPECT_TRUE(real.missing().empty()) << real.to_payload().dump();
  EXPECT_EQ(real.faces().size(), 16u);
  const auto* sc = real.cjk_record("monospace", true);
  ASSERT_TRUE(sc);
  EXPECT_EQ(sc->approved.face_id, "noto-sans-sc-bold");
  EXPECT_EQ(sc->face_index, 2);
  EXPECT_EQ(sc->info.postscript_name, "NotoSansCJKsc-Bold");
  EXPECT_EQ(real.cjk_record("serif")->approved.family, "cjk-serif");
  EXPECT_NE(fonts_code_of([&] { real.record_for("fantasy"); }).find("face_missing: "), std::string::npos);

  // A folder with a renamed approved file, a look-alike with other bytes,
  // a second copy and an unreadable font.
  auto dir = rctest::make_temp_dir("reg");
  const auto& serif = real.record_for("serif");
  fs::create_directories(dir / "a");
  // The odd name and upper-case extension must not matter, since the bytes still have the approved
  // digest.
  fs::copy_file(serif.path, dir / "a" / "anything.TTF");
  fs::copy_file(serif.path, dir / "b-copy.ttf");
  std::string bytes = rctest::read_all(serif.path);
  // Flipping one bit of the last byte changes the digest and nothing else, so an approved-looking
  // file name is shown to count for nothing.
  bytes[bytes.size() - 1] ^= 1;
  rctest::write_text(dir / "LiberationSans-Regular.ttf", bytes);
  rctest::write_text(dir / "tiny.otf", "OTTO");
  auto reg = fonts::FontRegistry::discover(dir, allow);
  ASSERT_EQ(reg.faces().size(), 1u);
  EXPECT_EQ(reg.faces()[0].second.path, dir / "a" / "anything.TTF");  // first in sorted path order
  std::map<std::string, std::string> reasons;
  for (const auto& r : reg.rejected()) reasons[r.file] = r.reason;
  EXPECT_EQ(reasons.size(), 2u);  // the second copy is neither used nor rejected
  EXPECT_EQ(reasons["LiberationSans-Regular.ttf"], "not_in_allowlist");
  EXPECT_EQ(reasons["tiny.otf"], "not_in_allowlist");
  // Of the 16 approved faces only the serif one was found, which leaves 15.
  EXPECT_EQ(reg.missing().size(), 15u);
  EXPECT_NE(fonts_code_of([&] { reg.record_for("sans-serif"); }).find("face_missing"), std::string::npos);
  // Discovery in a folder that does not exist returns a registry with everything missing instead
  // of throwing. The error comes on the first lookup, with a code that tells an absent folder from
  // an absent face.
  auto gone = fonts::FontRegistry::discover(dir / "nope", allow);
  EXPECT_EQ(gone.missing().size(), 16u);
  EXPECT_EQ(fonts_code_of([&] { gone.record_for("serif"); }).rfind("fonts_dir_missing: ", 0), 0u);
  EXPECT_EQ(reg.to_payload().at("faces").begin().value().at("file"), "a/anything.TTF");
  fs::remove_all(dir);
}

TEST(Fonts, SfntReaderBoundsAndCollections) {
  const auto& real = rctext::provider().registry();
  const auto& cjk = *real.cjk_record("serif");
  auto info = fonts::read_sfnt(cjk.path, 2);
  EXPECT_EQ(info.postscript_name, "NotoSerifCJKsc-Regular");
  EXPECT_EQ(fonts::font_kind(info.tables), "cff-cid");
  EXPECT_THROW(fonts::read_sfnt(cjk.path, 5), fonts::SfntError);  // the collection holds 5 faces (0..4)
  // A file with a single face accepts index 0 only.
  EXPECT_THROW(fonts::read_sfnt(real.record_for("serif").path, 1), fonts::SfntError);
  // An fvar table, the mark of a variable font, makes the kind unsupported even though glyf is
  // present.
  EXPECT_EQ(fonts::font_kind({"glyf", "fvar"}), std::nullopt);
  EXPECT_EQ(fonts::font_kind({"glyf"}), "truetype");
  EXPECT_EQ(fonts::cjk_family_of("monospace"), "cjk");

  std::string ok = tiny_sfnt(cmap12({{0x41, 0x43, 7}}));
  // The bytes are passed in, so the path serves only as a name and need not exist.
  auto tiny = fonts::read_sfnt("/x/Tiny-Face.ttf", 0, ok);
  EXPECT_EQ(tiny.units_per_em, 1000);
  EXPECT_EQ(tiny.family_name, "Tiny-Face");  // no name records: the file name
  // The group maps 0x41 to glyph 7, so 'B' (0x42) is 7 + 1 = 8.
  EXPECT_EQ(tiny.cmap.glyph('B'), 8u);
  EXPECT_EQ(tiny.cmap.size(), 3u);
  // The file is 284 bytes long. The cuts fall inside the 12-byte header, inside the directory that
  // ends at 92, and at 254, inside the head table that runs from 212 to 266.
  for (size_t cut : {size_t(11), size_t(40), ok.size() - 30})
    EXPECT_THROW(fonts::read_sfnt("/x/t.ttf", 0, std::string_view(ok).substr(0, cut)), fonts::SfntError) << cut;
  // A crafted group claiming every 32-bit code point is refused, not expanded.
  try {
    fonts::read_sfnt("/x/t.ttf", 0, tiny_sfnt(cmap12({{0, 0xFFFFFFF0u, 1}})));
    FAIL();
  } catch (const fonts::SfntError& e) {
    EXPECT_EQ(e.why(), "cmap_cap");
  }
}

TEST(GlyphPlan, LayersAndRanges) {
  // The fallback predicate stays empty, which must read as "holds nothing" rather than fail when
  // asked.
  gp::Coverage c;
  c.primary = [](char32_t cp) { return cp < 0x80; };
  c.cjk = [](char32_t cp) { return cp == U'图' || cp == 0x2500 || cp == 0x2E80; };
  EXPECT_EQ(gp::plan("Ab图", c), (std::vector<gp::GlyphRun>{{"Ab", "primary"}, {"图", "cjk"}}));
  EXPECT_STREQ(gp::layer_of(0x2500, c), "cjk");  // box drawing: step 4
  // U+2E80 equals CJK_START, and the early CJK step needs a greater value, so this too is decided
  // by the last CJK step.
  EXPECT_STREQ(gp::layer_of(0x2E80, c), "cjk");
  EXPECT_EQ(gp::missing_chars("x☃y☃", c), (std::vector<std::string>{"☃"}));
  EXPECT_TRUE(gp::substituted_chars("☃图a", c).empty());
  EXPECT_TRUE(gp::plan("", c).empty());
  // 35 breaks the run, and the upper bound 40 is exclusive, so the result is {32, 34} and {36,
  // 36}.
  auto r = gp::ranges_of([](char32_t cp) { return cp <= 34 || cp == 36; }, 32, 40);
  EXPECT_EQ(r, (std::vector<gp::Range>{{32, 34}, {36, 36}}));
  auto in = gp::in_ranges(r);
  EXPECT_TRUE(in(33));
  EXPECT_FALSE(in(35));
  EXPECT_FALSE(gp::in_ranges({})(5));
  // 22270 is 0x56FE, the code point of 图. The primary range 65 to 90 holds only A to Z, so 'q'
  // (113) ends up missing.
  auto table = gp::coverage_from_table(Json::parse(R"({"layers":{"primary":[[65,90]],"cjk":[[22270,22270]],"fallback":[]}})"));
  EXPECT_STREQ(gp::layer_of('Q', table), "primary");
  EXPECT_STREQ(gp::layer_of(U'图', table), "cjk");
  EXPECT_STREQ(gp::layer_of('q', table), "missing");
  EXPECT_THROW(gp::coverage_from_table(Json::parse(R"({"layers":{"primary":[[5,1]],"cjk":[],"fallback":[]}})")),
               std::invalid_argument);
  // The literal is split because "\xffb" would be read as one longer hex escape.
  EXPECT_EQ(gp::decode_utf8("a\xff" "b"), std::u32string(U"a\uFFFDb"));
}

// The shipped table is the faces' own coverage: its primary layer is what
// every approved Latin face draws, its cjk layer what every CJK face draws,
// and the engine reads it from beside the allowlist.
TEST(GlyphPlan, ShippedTableIsTheApprovedFacesCoverage) {
  const auto& reg = rctext::provider().registry();
  std::vector<const fonts::FaceRecord*> latin, cjk;
  for (const auto& [id, rec] : reg.faces())
    (rec.approved.family.rfind("cjk", 0) == 0 ? cjk : latin).push_back(&rec);
  ASSERT_EQ(latin.size(), 12u);
  ASSERT_EQ(cjk.size(), 4u);
  // Holds where every face in the list covers the code point. The returned lambda keeps a
  // reference to the list, so latin and cjk must outlive the predicate.
  auto all_of = [](const std::vector<const fonts::FaceRecord*>& faces) {
    return [&faces](char32_t cp) {
      for (const auto* f : faces)
        if (!f->covers(cp)) return false;
      return true;
    };
  };
  auto table = Json::parse(rctest::read_all(fs::path(QUORVEL_RESOURCES_DIR) / "canvas_coverage.json"));
  auto as_ranges = [](const Json& list) {
    std::vector<gp::Range> out;
    for (const auto& r : list) out.push_back({r[0].get<char32_t>(), r[1].get<char32_t>()});
    return out;
  };
  // ranges_of joins neighbouring code points, so the table must store maximal ranges: [1,2],[3,4]
  // would differ from [1,4] although both cover the same characters. 0x110000 is one past the last
  // code point.
  EXPECT_EQ(gp::ranges_of(all_of(latin), 0, 0x110000), as_ranges(table["layers"]["primary"]));
  EXPECT_EQ(gp::ranges_of(all_of(cjk), 0, 0x110000), as_ranges(table["layers"]["cjk"]));
  EXPECT_TRUE(table["layers"]["fallback"].empty());

  auto shipped = gp::canvas_coverage();
  EXPECT_STREQ(gp::layer_of('A', shipped), "primary");
  EXPECT_STREQ(gp::layer_of(U'图', shipped), "cjk");
  EXPECT_STREQ(gp::layer_of(0x1F600, shipped), "missing");  // no approved face has emoji
  EXPECT_TRUE(gp::substituted_chars("Ab图\u2500", shipped).empty());
}

// Diagnostics measure what is drawn: markup removed, formulas skipped,
// Unicode scripts folded, line feeds never reported.
TEST(GlyphPlan, TextDiagnosticsMeasureTheDrawnText) {
  namespace gp = quorvel::rendercore::glyphplan;
  gp::Coverage ascii;
  ascii.primary = [](char32_t cp) { return cp < 0x80; };
  gp::Coverage no_b = ascii;
  no_b.primary = [](char32_t cp) { return cp < 0x80 && cp != 'b'; };
  // Bold text is measured with a face that lacks 'b', which lets the cases tell the coverage of a
  // styled run from that of plain text.
  auto styled = [&](bool, bool bold) { return bold ? no_b : ascii; };
  // Worked through: in the third case the superscripts fold to plain digits while the degree sign
  // stays and is reported. In the fourth the CJK character sits in a formula, and the 'b' lies
  // outside the bold part, so nothing is missing. In the last the 'b' itself is bold and is
  // reported.
  struct Case {
    std::string text, format;
    std::vector<std::string> missing;
  } cases[] = {
      {"a\nb", "", {}},
      {"x\u00b2 cm^{-1}", "", {}},
      {"x\u00b2\u2074\u00b0", "", {"\u00b0"}},
      {"$\u4e00$ \\textbf{a}b", "latex", {}},
      {"\u4e00\u4e00", "", {"\u4e00"}},
      {"a\\textbf{b}", "latex", {"b"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(gp::text_diagnostics(c.text, ascii, "auto", c.format, styled).first, c.missing) << c.text;
}
