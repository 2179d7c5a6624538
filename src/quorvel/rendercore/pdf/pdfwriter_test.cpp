/*
 * Writes small IR pages to temporary PDF files and checks the facts the writer reports against the
 * saved bytes and what qpdf reads back from them. The write helper carries most cases: it saves
 * the page, opens the file again and collects the decoded content stream, the ToUnicode maps and
 * the image counts. Tests either look for exact operator strings in that content or compare whole
 * files byte for byte across threads, levels and options. Object names and number formatting are
 * therefore part of what is fixed here, and changing either in the writer breaks these strings.
 */
#include "quorvel/rendercore/pdf/pdfwriter.h"
#include "testpaths.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>

#include "core/hashing.h"
#include "quorvel/rendercore/codecs/raster.h"
#include "quorvel/rendercore/rendercore_testsupport.h"
#include "quorvel/rendercore/text/text_testsupport.h"

namespace pw = quorvel::rendercore::pdfwriter;
namespace ir = quorvel::rendercore::ir;
namespace fs = std::filesystem;
using quorvel::core::Json;

namespace {

const fs::path FIXTURES = fs::path(QUORVEL_SOURCE_DIR) / "tests" / "fixtures" / "ir";

// The reported facts beside what is found by reading the saved file, so a test can hold one
// against the other.
struct Written {
  pw::WriteFacts facts;
  std::string bytes;
  std::string content;  // the page's decoded content stream
  std::string tounicode;  // every ToUnicode stream, joined
  // These count image objects in the file, not the places where they are drawn. The second counts
  // those with a /Filter of any kind, the third those whose filter is the single name /DCTDecode.
  int images = 0, filtered_images = 0, dct = 0;
};

// Exceptions from the writer pass straight through, which the failure tests rely on to read the
// error code.
Written write(const ir::Page& page, pw::Files files = {}, int threads = 0, int level = pw::DEFLATE_LEVEL) {
  // The counter and directory live for the whole run, so each call gets its own file name. Two
  // calls on the same page thus write to different paths, and equal bytes also show that the path
  // does not enter the file.
  static int n = 0;
  static fs::path dir = rctest::make_temp_dir("pdfw");
  fs::path out = dir / ("p" + std::to_string(++n) + ".pdf");
  Written w;
  pw::WriteOptions options;
  options.threads = threads;
  options.level = level;
  w.facts = pw::write_pdf(page, out, rctext::provider(), files, options);
  w.bytes = rctest::read_all(out);
  QPDF q;
  q.processFile(out.c_str());
  auto pages = QPDFPageDocumentHelper(q).getAllPages();
  // Decoding removes the compression, so tests compare operators whatever Deflate level was used.
  // The entry is read as a single stream object.
  auto data = pages.at(0).getObjectHandle().getKey("/Contents").getStreamData(qpdf_dl_all);
  w.content.assign(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
  for (auto obj : q.getAllObjects()) {
    if (!obj.isStream()) continue;
    auto d = obj.getDict();
    if (d.hasKey("/Subtype") && d.getKey("/Subtype").isName() && d.getKey("/Subtype").getName() == "/Image") {
      ++w.images;
      if (d.hasKey("/Filter")) ++w.filtered_images;
      if (d.hasKey("/Filter") && d.getKey("/Filter").getName() == "/DCTDecode") ++w.dct;
      // Image data is only counted, never searched for a character map.
      continue;
    }
    auto s = obj.getStreamData(qpdf_dl_all);
    std::string text(reinterpret_cast<const char*>(s->getBuffer()), s->getSize());
    // The maps are found by their content rather than through the font dictionaries, and joined in
    // qpdf's object order.
    if (text.find("begincmap") != std::string::npos) w.tounicode += text;
  }
  return w;
}

ir::Page base_page() {
  ir::Page p;
  p.width_pt = 200;
  p.height_pt = 100;
  return p;
}

// Registers the face under the fixed key "F", the one text_of puts in its run. A page holding such
// text without this resource does not pass the IR check.
std::string add_font(ir::Page& p, const quorvel::rendercore::hbshaper::HbFace& face) {
  p.resources.set("F", face.resource());
  return "F";
}

ir::ShapedText text_of(std::vector<ir::Glyph> glyphs, double alpha = 1) {
  ir::ShapedText t;
  t.x = 10;
  t.y = 50;
  t.paint = ir::Paint{{0, 0, 0}, alpha};
  t.runs = {ir::GlyphRun{"F", 12, std::move(glyphs)}};
  return t;
}

// The search resumes one character after each hit, so overlapping matches count too.
int count(const std::string& hay, const std::string& needle) {
  int n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// The digest is taken from the bytes given, so the writer's identity check passes only when the
// same bytes are later supplied under that resource's key.
ir::FileResource file_res(const std::string& bytes, const std::string& kind) {
  return ir::FileResource{"src-" + kind, kind, quorvel::core::sha256_hex(bytes), "static", "s", std::nullopt};
}

}  // namespace

TEST(PdfWriter, NumberFormat) {
  EXPECT_EQ(pw::fmt(1.5), "1.5");
  EXPECT_EQ(pw::fmt(2.0), "2");
  EXPECT_EQ(pw::fmt(-0.00001), "0");
  // The double nearest 0.12345 lies slightly above the halfway point, so correct rounding to four
  // decimals goes up to 0.1235.
  EXPECT_EQ(pw::fmt(0.12345), "0.1235");
  EXPECT_EQ(pw::fmt(-12.5), "-12.5");
  EXPECT_THROW(pw::fmt(std::numeric_limits<double>::quiet_NaN()), std::logic_error);
}

// Covers how glyph codes and text are kept apart: a glyph has one ToUnicode text, and wherever the
// text of a cluster differs from it the writer wraps the glyphs in an ActualText span.
TEST(PdfWriter, ClustersSpansAndToUnicode) {
  auto face = rctext::provider().face_for("serif");
  uint32_t a = face->record().info.cmap.glyph('a').value(), e = face->record().info.cmap.glyph('e').value();
  uint32_t acute = face->record().info.cmap.glyph(0x0301).value(), f = face->record().info.cmap.glyph('f').value();
  ir::Page p = base_page();
  add_font(p, *face);
  // A ligature-like glyph carrying "fi"; e with a combining acute as two
  // glyphs; the glyph of "a" reused for "b"; glyph 0.
  p.children = {text_of({{f, "fi", 500}, {e, "e\u0301", 444}, {acute, "", 0}, {a, "a", 444}, {a, "b", 444},
                         {0, "\ue000", 500}}),
                text_of({{e, "5", 300}}, 0.25)};
  // Text set on the run takes the place of the glyph's own: the glyph carries "5", but the span
  // must hold FEFF2075, the byte order mark followed by the superscript five.
  std::get<ir::ShapedText>(p.children[1].value).runs[0].actual_text = "\u2075";
  auto w = write(p);
  EXPECT_EQ(w.facts.actualtext_spans, 3);  // the mark cluster, the conflicting "b", the actual text
  EXPECT_EQ(w.facts.notdef_codes, 1);
  EXPECT_NE(w.content.find("/Span <</ActualText <FEFF00650301>>> BDC"), std::string::npos);
  EXPECT_NE(w.content.find("/Span <</ActualText <FEFF0062>>> BDC"), std::string::npos);
  EXPECT_NE(w.content.find("/Span <</ActualText <FEFF2075>>> BDC"), std::string::npos);
  // The name spells two alphas in thousandths, so 0.25 for both gives 0250 0250.
  EXPECT_NE(w.content.find("/GS02500250 gs"), std::string::npos);
  EXPECT_EQ(count(w.tounicode, "> <00660069>"), 1);  // one code for the two letters
  EXPECT_EQ(count(w.tounicode, "> <0061>"), 1);      // the glyph of a keeps its first text
  EXPECT_EQ(count(w.tounicode, "> <0062>"), 0);
  EXPECT_EQ(count(w.tounicode, "> <>"), 1);          // the mark
  EXPECT_EQ(count(w.tounicode, "> <E000>"), 1);      // glyph 0 keeps its text
  // With no space ever before it and three in all, each EMC has to stand at the start of its line,
  // as the pattern below also expects.
  EXPECT_EQ(count(w.content, " EMC"), 0);
  EXPECT_EQ(count(w.content, "EMC"), 3);
  // The span holds exactly one TJ.
  std::regex span(R"(BDC\n\[[^\]]*\] TJ\nEMC)");
  EXPECT_EQ(std::distance(std::sregex_iterator(w.content.begin(), w.content.end(), span), std::sregex_iterator()), 3);
  auto fonts = w.facts.fonts;
  ASSERT_EQ(fonts.size(), 1u);
  // Seven glyphs are drawn but only five differ: f, e, the acute, a and glyph 0. The second a and
  // the second e add nothing.
  EXPECT_EQ(fonts[0].at("used_glyphs"), 5);
  EXPECT_EQ(fonts[0].at("tounicode_entries"), 4);
  EXPECT_TRUE(std::regex_match(fonts[0].at("base_font").get<std::string>(), std::regex("[A-Z]{6}\\+LiberationSerif")));
}

TEST(PdfWriter, PathsGroupsAndStates) {
  ir::Page p = base_page();
  ir::Path square;
  square.segments = {{"M", {0, 0}}, {"L", {10, 0}}, {"L", {10, 10}}, {"Z", {}}};
  square.fill = ir::Paint{{1, 0, 0}, 0.5};
  ir::Group plain;
  plain.children = {square};
  ir::Group faded;
  faded.opacity = 0.5;
  faded.transform = {2, 0, 0, 2, 10, 10};
  faded.children = {square};
  p.children = {plain, faded, square};
  auto w = write(p);
  // The 29 characters are the white page background, filled over the full 200 by 100 before any
  // object.
  EXPECT_EQ(w.content.substr(0, 29), "q 1 1 1 rg 0 0 200 100 re f Q");
  // The plain group is written in place between its own q and Q. The path's state is named 0500
  // 1000: fill alpha 0.5, and 1 for the stroke it does not have.
  EXPECT_NE(w.content.find("\nq\nq /GS05001000 gs 1 0 0 rg 0 0 m 10 0 l 10 10 l h f Q\nQ\n"), std::string::npos);
  // Opacity on a group must act on the group as a whole, so its content moves into a form that is
  // drawn once under the state for 0.5.
  EXPECT_NE(w.content.find("q /GS05000500 gs /Grp1 Do Q"), std::string::npos);
  EXPECT_EQ(w.facts.groups, 2);
  EXPECT_EQ(w.facts.paths, 3);
  EXPECT_EQ(w.facts.transparency_groups, 1);
  // One ExtGState object per alpha pair however often it is used.
  EXPECT_EQ(count(w.bytes, "/Type /ExtGState"), 2);
  EXPECT_EQ(write(p).bytes, w.bytes);
  EXPECT_EQ(write(p, {}, 1).bytes, write(p, {}, 8).bytes);
}

TEST(PdfWriter, ImagesAreEmbeddedOnceAndJpegPassesThrough) {
  // 4 by 4 pixels of 3 bytes make 48 bytes, below COMPRESS_MIN_BYTES, which is why the bitmap is
  // expected without a filter.
  std::string rgb(48, '\0');
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<char>(i * 5);
  std::string png = quorvel::rendercore::encode_png(quorvel::rendercore::RasterBuffer::from_bytes(4, 4, 3, rgb));
  std::string jpg = rctest::read_all(FIXTURES / "photo.jpg");
  ir::Page p = base_page();
  p.background.reset();
  p.resources.set("png", file_res(png, "png"));
  p.resources.set("jpg", file_res(jpg, "jpg"));
  ir::Image im;
  im.resource = "png";
  im.rect = {0, 0, 20, 20};
  p.children = {im, im, im};
  im.resource = "jpg";
  im.opacity = 0.5;
  p.children.push_back(im);
  pw::Files files{{"png", std::make_shared<const std::string>(png)}, {"jpg", std::make_shared<const std::string>(jpg)}};
  auto w = write(p, files);
  EXPECT_EQ(w.images, 2);           // one PNG object, one JPEG object
  EXPECT_EQ(w.filtered_images, 1);  // the 48-byte bitmap stays unfiltered; the JPEG keeps only DCTDecode
  EXPECT_EQ(w.dct, 1);
  // Each placement has its own name, four in all, though the first three point to the same image
  // object.
  for (const char* name : {"/Im1 Do", "/Im2 Do", "/Im3 Do", "/Im4 Do"}) EXPECT_NE(w.content.find(name), std::string::npos);
  ASSERT_EQ(w.facts.images.size(), 4u);
  EXPECT_EQ(w.facts.images[3].at("encoding"), "dct");
  // The fact names the bitmap route as opposed to the JPEG one; it reads "flate" even for this
  // stream, which is too short to be compressed.
  EXPECT_EQ(w.facts.images[0].at("encoding"), "flate");

  // Bytes that are not the resource's fail by their codes.
  pw::Files wrong{{"png", std::make_shared<const std::string>(jpg)}, {"jpg", files["jpg"]}};
  // Returns the writer's error code, or "ok" if the write succeeds. Only WriterError is caught, so
  // an IR error would fail the test instead of being taken for a code.
  auto code = [&](pw::Files f) {
    try {
      write(p, f);
    } catch (const pw::WriterError& e) {
      return e.code();
    }
    return std::string("ok");
  };
  EXPECT_EQ(code(wrong), "source_identity");
  EXPECT_EQ(code({{"jpg", files["jpg"]}}), "source_bytes_missing");
}

TEST(PdfWriter, ImportedPagesAreFormsWithTheirOwnSourceStream) {
  std::string fig = rctest::read_all(FIXTURES / "figure.pdf");
  ir::Page p = base_page();
  p.resources.set("fig", file_res(fig, "pdf"));
  ir::ImportedPage ip;
  ip.resource = "fig";
  ip.rect = {0, 0, 100, 60};
  ip.opacity = 0.5;
  ir::ImportedPage again = ip;
  again.opacity = 1;
  p.children = {ip, again};
  auto w = write(p, {{"fig", std::make_shared<const std::string>(fig)}});
  // Half opacity needs a transparency group around the figure's form, while the opaque copy is
  // drawn directly. The numbers 2 and 3 show that the count runs on across groups and forms.
  EXPECT_NE(w.content.find("q /GS05000500 gs /Grp2 Do Q"), std::string::npos);
  EXPECT_NE(w.content.find("/Fm3 Do Q"), std::string::npos);
  EXPECT_EQ(w.facts.transparency_groups, 1);
  EXPECT_EQ(w.facts.imported_pages[0].at("group"), "Grp2");
  // The page was converted and copied once: one form holding the figure.
  EXPECT_EQ(count(w.bytes, "/Subtype /Form"), 2);  // the figure's form and the group wrapper
  ir::ImportedPage missing = again;
  missing.page_index = 3;
  p.children = {missing};
  try {
    write(p, {{"fig", std::make_shared<const std::string>(fig)}});
    FAIL();
  } catch (const pw::WriterError& e) {
    EXPECT_EQ(e.code(), "source_unreadable");
    EXPECT_EQ(e.params().at("why"), "page_index");
  }
}

// The CFF subset is made while the content stream is written: the file is
// the same with one thread and with many, and the font program and its
// facts are those of the subset.
TEST(PdfWriter, ACffSubsetMadeBesideTheContentIsTheSubset) {
  auto latin = rctext::provider().face_for("serif");
  auto cjk = rctext::provider().cjk_face("serif", false);
  ASSERT_EQ(cjk->kind(), "cff-cid");
  ir::Page p = base_page();
  p.resources.set("F", latin->resource());
  p.resources.set("G", cjk->resource());
  std::set<uint32_t> cjk_gids;
  for (int i = 0; i < 40; ++i) {
    std::vector<ir::Glyph> latin_glyphs, cjk_glyphs;
    for (char32_t c : std::u32string(U"signal ") + static_cast<char32_t>(U'0' + i % 10))
      latin_glyphs.push_back({latin->record().info.cmap.glyph(c).value(), std::string(1, static_cast<char>(c)), 500});
    for (char32_t c : {U'样', U'本', U'数', U'据', static_cast<char32_t>(0x4E00 + i)}) {
      uint32_t g = cjk->record().info.cmap.glyph(c).value();
      // The ids go into a set because the first four characters repeat in every row; the same set
      // is used below to build the expected subset directly from the face.
      cjk_gids.insert(g);
      cjk_glyphs.push_back({g, "\u6837", 1000});
    }
    ir::ShapedText t = text_of(latin_glyphs);
    t.y = 2 + i * 2;
    t.runs.push_back(ir::GlyphRun{"G", 8, cjk_glyphs});
    p.children.push_back(t);
  }
  auto one = write(p, {}, 1), many = write(p, {}, 0);
  EXPECT_EQ(one.bytes, many.bytes);
  // The facts include the file's digest and size, so this also holds those equal across thread
  // counts.
  EXPECT_EQ(one.facts.to_json().dump(), many.facts.to_json().dump());
  auto sub = cjk->subset(cjk_gids);
  ASSERT_EQ(many.facts.fonts.size(), 2u);
  // Picks the CJK font by its face id, so the test does not depend on the order in which fonts
  // were built.
  const Json& fact = many.facts.fonts[0].at("face_id") == cjk->resource().face_id ? many.facts.fonts[0] : many.facts.fonts[1];
  EXPECT_EQ(fact.at("glyphs_in_subset"), sub.glyph_count);
  EXPECT_EQ(fact.at("font_program_bytes"), static_cast<int64_t>(sub.program.size()));
  fs::path out = rctest::make_temp_dir("pdfw-cff") / "p.pdf";
  pw::write_pdf(p, out, rctext::provider(), {}, {0});
  QPDF q;
  q.processFile(out.c_str());
  int programs = 0;
  for (auto obj : q.getAllObjects()) {
    if (!obj.isStream() || !obj.getDict().hasKey("/Subtype") ||
        obj.getDict().getKey("/Subtype").getName() != "/CIDFontType0C")
      continue;
    auto data = obj.getStreamData(qpdf_dl_all);
    // The decoded program must equal the face's own subset byte for byte, which holds only if the
    // writer collected exactly the glyphs used in the rows.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data->getBuffer()), data->getSize()), sub.program);
    ++programs;
  }
  // Forty runs use the face, yet its program is embedded once.
  EXPECT_EQ(programs, 1);
}

TEST(PdfWriter, TheFastestLevelChangesOnlyHowTheStreamsAreCompressed) {
  auto face = rctext::provider().face_for("serif");
  const uint32_t a = face->record().info.cmap.glyph('a').value();
  ir::Page p = base_page();
  add_font(p, *face);
  std::vector<ir::Glyph> glyphs;
  for (int i = 0; i < 400; ++i) glyphs.push_back({a, "a", 444});
  for (int row = 0; row < 20; ++row) p.children.push_back(text_of(glyphs));
  // Twenty rows of 400 equal glyphs give the compressor long repeats, enough for levels 6 and 1 to
  // differ in output and size.
  const Written usual = write(p), fast = write(p, {}, 0, 1);
  EXPECT_NE(usual.bytes, fast.bytes);  // the streams are compressed otherwise
  EXPECT_EQ(usual.content, fast.content);
  EXPECT_EQ(usual.tounicode, fast.tounicode);
  // Only the font facts are compared, since the digest and byte count of the whole file must
  // differ.
  EXPECT_EQ(usual.facts.fonts, fast.facts.fonts);
  EXPECT_LT(usual.facts.bytes, fast.facts.bytes);
}

TEST(PdfWriter, APageCheckedAlreadyIsCheckedBesideTheEmissionToTheSameBytes) {
  // The page compiler's page has passed the IR check: the writer's own check
  // then runs beside the emission (page_checked) and the file is the same.
  ir::Page p;
  p.width_pt = 200;
  p.height_pt = 100;
  ir::Path path;
  path.segments = {{"M", {10, 10}}, {"L", {190, 10}}, {"L", {100, 90}}, {"Z", {}}};
  path.fill = ir::Paint{{0.2, 0.4, 0.6}, 0.5};
  p.children.push_back(path);
  ir::ShapedText t;
  t.x = 20;
  t.y = 50;
  t.runs.push_back(ir::GlyphRun{"font:missing", 8, {ir::Glyph{3, "a", 500, 0, 0}}});
  // Copied before the text is added, so p stays valid for the two writes below.
  ir::Page invalid = p;
  invalid.children.push_back(t);  // names a font the page does not hold
  fs::path dir = rctest::make_temp_dir("pdfw-check");
  std::string bytes[2];
  for (bool checked : {false, true}) {
    pw::WriteOptions o;
    o.page_checked = checked;
    fs::path out = dir / (checked ? "beside.pdf" : "first.pdf");
    pw::write_pdf(p, out, rctext::provider(), {}, o);
    // The flag serves as the index: false fills slot 0 and true slot 1.
    bytes[checked] = rctest::read_all(out);
  }
  EXPECT_EQ(bytes[0], bytes[1]);
  // Not checked yet: refused before anything is saved.
  EXPECT_THROW(pw::write_pdf(invalid, dir / "invalid.pdf", rctext::provider(), {}, {}), ir::IRError);
  // The check has to finish before the output is opened, otherwise an empty or partial file would
  // be left here.
  EXPECT_FALSE(fs::exists(dir / "invalid.pdf"));
}
