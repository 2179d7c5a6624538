/*
 * Builds small PNG, TIFF, PDF and SVG files and ToUnicode maps, some of them damaged in one chosen
 * place, and checks the JSON or the map made from them. File tests write their bytes under one
 * shared temporary directory and hand the path to an observer. A rejected file is expected to come
 * back as an entry in problems, while the ToUnicode parser throws. Some file names are reused,
 * which works because each observation is finished before the next write.
 */
#include "quorvel/export/observation.h"

#include <gtest/gtest.h>

#include "quorvel/export/export_testsupport.h"

using namespace quorvel;
using core::Json;
namespace fs = std::filesystem;

namespace {

// The static local makes temp_dir run once, on the first call, so the tests here share one
// directory and could overwrite each other's files.
fs::path observation_dir() {
  static fs::path d = extest::temp_dir("obs");
  return d;
}

// Gives an empty string when there are no problems, so a table can use that for a good file. The
// problems key must exist: operator[] on a const Json is undefined for an absent key.
std::string first_problem(const Json& obs) { return obs["problems"].empty() ? "" : obs["problems"][0].get<std::string>(); }

}  // namespace

TEST(ObservePng, StructureAndDensityTable) {
  std::string good = extest::png(4, 3, 11811);
  // Keeps the chunk's type and four more bytes. The length field in front still promises the full
  // chunk, so the data ends inside it.
  std::string idat_cut = good.substr(0, good.find("IDAT") + 8);
  std::string bad_crc = good;
  // The type takes four bytes, so offset 5 is the second data byte. The stored CRC stays as it was
  // and no longer matches, while all lengths remain valid.
  bad_crc[good.find("IDAT") + 5] ^= 0x01;
  // Four bytes before the type is where the chunk's length starts. Cutting there ends the file on
  // a chunk boundary, so a missing IEND is reported and not a truncated chunk.
  std::string no_iend = good.substr(0, good.rfind("IEND") - 4);
  struct Case {
    const char* name;
    std::string bytes;
    std::string problem;
  };
  const std::vector<Case> cases = {
      {"good", good, ""},
      {"garbage after IEND", good + "garbage!", ""},
      {"not a png", "GIF89a" + good.substr(6), "not_png_signature"},
      {"last chunk cut short", idat_cut, "truncated_chunk:b'IDAT'"},
      {"one byte changed in IDAT", bad_crc, "bad_crc:b'IDAT'"},
      {"no IEND", no_iend, "missing_ihdr_or_iend"},
  };
  for (const auto& c : cases) {
    Json obs = observation::observe_png(extest::write(observation_dir() / "case.png", c.bytes));
    EXPECT_EQ(first_problem(obs), c.problem) << c.name;
    EXPECT_EQ(obs["integrity"], c.problem.empty() ? "verified" : "failed") << c.name;
    if (!c.problem.empty()) {
      EXPECT_FALSE(obs.contains("px")) << c.name;
    }
  }
  // PNG density is in pixels per metre: 11811 × 0.0254 = 299.9994, reported as 300.0. One less
  // gives 299.974, reported as 299.97 below, so a near miss is not snapped to 300.
  Json obs = observation::observe_png(extest::write(observation_dir() / "d.png", good));
  EXPECT_EQ(obs["px"], Json::array({4, 3}));
  EXPECT_EQ(obs["dpi"], 300.0);
  EXPECT_EQ(obs["dpi_unit"], "meter");
  EXPECT_EQ(obs["alpha"], false);
  obs = observation::observe_png(extest::write(observation_dir() / "d.png", extest::png(4, 3, 11810)));
  EXPECT_EQ(obs["dpi"], 299.97);
  // A density with unit 0 gives an unknown unit, while a file made without a density has no
  // dpi_unit key; dpi is null in both.
  obs = observation::observe_png(extest::write(observation_dir() / "d.png", extest::png(4, 3, 11810, 0)));
  EXPECT_TRUE(obs["dpi"].is_null());
  EXPECT_EQ(obs["dpi_unit"], "unknown");
  obs = observation::observe_png(extest::write(observation_dir() / "d.png", extest::png(4, 3)));
  EXPECT_TRUE(obs["dpi"].is_null());
  EXPECT_FALSE(obs.contains("dpi_unit"));
}

namespace {

// A one-strip TIFF of 2 × 2 grey pixels, little- or big-endian.
std::string tiff(bool big, uint16_t unit = 2, bool tiled = false, uint16_t magic = 42) {
  auto u16 = [&](uint32_t v) {
    std::string s(2, '\0');
    s[big ? 1 : 0] = static_cast<char>(v & 0xFF);
    s[big ? 0 : 1] = static_cast<char>((v >> 8) & 0xFF);
    return s;
  };
  auto u32 = [&](uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[big ? 3 - i : i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
  };
  struct Entry {
    uint16_t tag, type;
    uint32_t count, value;
  };
  std::vector<Entry> entries = {{256, 3, 1, 2}, {257, 3, 1, 2}, {258, 3, 1, 8}, {259, 3, 1, 1}, {262, 3, 1, 1}};
  // Header 8, IFD at 8: 2 + n*12 + 4, then XResolution (8 bytes), then pixels.
  size_t n = entries.size() + (tiled ? 2 : 3) + 2;  // XResolution and ResolutionUnit too
  // The offsets go into entries before the list is complete, so n must equal the final number of
  // entries. For strips it is 5 + 3 + 2 = 10: the directory ends at 8 + 2 + 120 + 4 = 134, and the
  // pixels start at 142.
  uint32_t ifd_end = 8 + 2 + static_cast<uint32_t>(n) * 12 + 4;
  uint32_t xres_at = ifd_end, pixels_at = ifd_end + 8;
  if (tiled) {
    entries.push_back({322, 3, 1, 16});
    entries.push_back({324, 4, 1, pixels_at});
  } else {
    entries.push_back({273, 4, 1, pixels_at});
    entries.push_back({277, 3, 1, 1});
    entries.push_back({279, 4, 1, 4});
  }
  entries.push_back({282, 5, 1, xres_at});
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
  entries.push_back({296, 3, 1, unit});
  std::string s = big ? "MM" : "II";
  s += u16(magic) + u32(8) + u16(static_cast<uint32_t>(entries.size()));
  for (const auto& e : entries) {
    s += u16(e.tag) + u16(e.type) + u32(e.count);
    // A 16-bit value sits at the start of its four-byte field in both byte orders, hence the
    // padding after it. Writing it with u32 would put it in the wrong half of a big-endian file.
    s += e.type == 3 ? u16(e.value) + std::string(2, '\0') : u32(e.value);
  }
  s += u32(0);
  s.resize(xres_at, '\0');
  s += u32(300) + u32(1);
  s += std::string(4, '\x80');
  return s;
}

}  // namespace

TEST(ObserveTiff, ByteOrdersAndRefusals) {
  Json le = observation::observe_tiff(extest::write(observation_dir() / "le.tif", tiff(false)));
  Json be = observation::observe_tiff(extest::write(observation_dir() / "be.tif", tiff(true)));
  EXPECT_EQ(le["integrity"], "verified") << le.dump();
  for (const Json* obs : {&le, &be}) {
    EXPECT_EQ((*obs)["px"], Json::array({2, 2}));
    EXPECT_EQ((*obs)["dpi"], 300.0);
    EXPECT_EQ((*obs)["dpi_unit"], "inch");
    EXPECT_EQ((*obs)["strips"], 1);
    EXPECT_EQ((*obs)["bits_per_sample"], Json::array({8}));
  }
  // Unit 3 means centimetres. The 300 is not converted: dpi is null and the unit is named.
  Json cm = observation::observe_tiff(extest::write(observation_dir() / "cm.tif", tiff(false, 3)));
  EXPECT_TRUE(cm["dpi"].is_null());
  EXPECT_EQ(cm["dpi_unit"], "cm");
  EXPECT_EQ(first_problem(observation::observe_tiff(extest::write(observation_dir() / "bt.tif", tiff(false, 2, false, 43)))),
            "bad_magic");
  EXPECT_EQ(first_problem(observation::observe_tiff(extest::write(observation_dir() / "tl.tif", tiff(false, 2, true)))), "bad_strips");
  EXPECT_EQ(first_problem(observation::observe_tiff(extest::write(observation_dir() / "no.tif", "PK\x03\x04"))), "not_tiff_signature");
  // Forty bytes are the 8-byte header, the 2-byte count and two and a half of the ten entries
  // announced, so the cut falls inside the directory.
  std::string cut = tiff(false).substr(0, 40);
  EXPECT_EQ(first_problem(observation::observe_tiff(extest::write(observation_dir() / "cut.tif", cut))), "truncated_ifd");
}

TEST(ToUnicode, ParsesCharsRangesAndRefusesOddDestinations) {
  const std::string cmap =
      "begincodespacerange <0000> <FFFF> endcodespacerange\n"
      "2 beginbfchar <0003> <0041> <0004> <D83DDE00> endbfchar\n"
      "2 beginbfrange <0010> <0012> <0061> <0020> <0021> [<0058> <0059>] endbfrange\n"
      "1 beginbfrange <0003> <0003> <0042> endbfrange\n";
  auto tu = observation::parse_tounicode(cmap);
  EXPECT_EQ(tu.code_length, 2);
  EXPECT_EQ(tu.map.at(3), "B");  // ranges are applied after chars
  EXPECT_EQ(tu.map.at(4), "\xF0\x9F\x98\x80");
  // The range starts at code 0x10 with U+0061, so 0x12 gives U+0063. The next range lists its
  // destinations in an array, so 0x21 takes the second one, U+0059.
  EXPECT_EQ(tu.map.at(0x12), "c");
  EXPECT_EQ(tu.map.at(0x21), "Y");
  EXPECT_EQ(observation::parse_tounicode("beginbfchar <01> <0041> endbfchar").code_length, 2);
  EXPECT_EQ(observation::parse_tounicode("begincodespacerange <00> <FF> endcodespacerange").code_length, 1);
  EXPECT_THROW(observation::parse_tounicode("beginbfchar <01> <041> endbfchar"), std::invalid_argument);
}

TEST(ToUnicode, EntriesAreCapped) {
  // Five full ranges of 65,536 codes: past the cap, the map is not read.
  std::string cmap = "beginbfrange\n";
  // The ranges repeat the same codes, so a map would never hold more than 65,536 keys although the
  // entries add up to 327,680. The limit has to count entries, not map size, and still let the
  // single full range below pass.
  for (int i = 0; i < 5; ++i) cmap += "<00000000> <0000FFFF> <0041>\n";
  cmap += "endbfrange";
  EXPECT_THROW(observation::parse_tounicode(cmap), std::length_error);
  std::string small = "beginbfrange <0000> <FFFF> <0041> endbfrange";
  EXPECT_EQ(observation::parse_tounicode(small).map.size(), 65536u);
}

namespace {

const std::string IMAGE_DICT = "<< /Type /XObject /Subtype /Image /Width 10 /Height 10 /ColorSpace /DeviceGray "
                               "/BitsPerComponent 8 >>";

Json pdf_obs(extest::PdfBuilder& b, const std::string& name, const observation::Budget& budget = {}) {
  return observation::observe_pdf(b.write(observation_dir() / name), budget);
}

}  // namespace

TEST(ObservePdf, CarrierCensusAndImageDensity) {
  {
    extest::PdfBuilder b;
    std::string img = b.stream(std::string(100, '\x80'), IMAGE_DICT);
    // The matrix spreads 10 pixels over 2.4 points: 10 × 72 / 2.4 = 300 pixels per inch on both
    // axes.
    b.page("q 2.4 0 0 2.4 10 10 cm /Im0 Do Q", "<< /XObject << /Im0 " + img + " >> >>");
    Json obs = pdf_obs(b, "raster.pdf");
    EXPECT_EQ(obs["integrity"], "verified") << obs.dump();
    EXPECT_EQ(obs["carrier"], "raster");
    ASSERT_EQ(obs["images"].size(), 1u);
    EXPECT_EQ(obs["images"][0]["ppi"], Json::array({300.0, 300.0}));
    EXPECT_EQ(obs["images"][0]["inline"], false);
    EXPECT_EQ(obs["size_pt"], Json::array({288.0, 216.0}));
  }
  {
    extest::PdfBuilder b;
    std::string img = b.stream(std::string(100, '\x80'), IMAGE_DICT);
    b.page("0 0 m 10 10 l S q 72 0 0 72 0 0 cm /Im0 Do Q", "<< /XObject << /Im0 " + img + " >> >>");
    EXPECT_EQ(pdf_obs(b, "mixed.pdf")["carrier"], "mixed");
  }
  {
    extest::PdfBuilder b;
    // UserUnit doubles the 100 × 200 box to 200 × 400, and the quarter turn swaps the sides to 400
    // × 200. The rotation of -90 is reported as 270.
    b.page("", "<< >>", "/MediaBox [0 0 100 200] /Rotate -90 /UserUnit 2");
    Json obs = pdf_obs(b, "empty.pdf");
    EXPECT_EQ(obs["carrier"], "empty");
    EXPECT_EQ(obs["rotate"], 270);
    EXPECT_EQ(obs["size_pt"], Json::array({400.0, 200.0}));
  }
  {
    extest::PdfBuilder b;
    b.page("q 20 0 0 10 0 0 cm BI /W 2 /H 2 /CS /G /BPC 8 ID \x80\x80\x80\x80 EI Q");
    Json obs = pdf_obs(b, "inline.pdf");
    ASSERT_EQ(obs["images"].size(), 1u) << obs.dump();
    EXPECT_EQ(obs["images"][0]["inline"], true);
    EXPECT_TRUE(obs["images"][0]["ppi"].is_null());
    // Four operators fit q, cm, the inline image taken as one, and Q, although BI, ID and EI are
    // separate words in the stream.
    EXPECT_EQ(obs["census"]["ops"], 4);
  }
}

TEST(ObservePdf, FormBudgets) {
  {
    extest::PdfBuilder b;
    // A form that invokes itself.
    auto h = QPDFObjectHandle::newStream(&b.q, "/F0 Do");
    h.getDict().replaceKey("/Subtype", QPDFObjectHandle::newName("/Form"));
    h.getDict().replaceKey("/BBox", QPDFObjectHandle::parse("[0 0 10 10]"));
    h.getDict().replaceKey("/Resources", QPDFObjectHandle::parse("<< /XObject << >> >>"));
    // The stream is an indirect object, so this entry is a reference back to it and closes the
    // loop.
    h.getDict().getKey("/Resources").getKey("/XObject").replaceKey("/F0", h);
    b.page("/F0 Do", "<< >>");
    auto page = QPDFPageDocumentHelper(b.q).getAllPages().at(0).getObjectHandle();
    page.replaceKey("/Resources", QPDFObjectHandle::parse("<< /XObject << >> >>"));
    page.getKey("/Resources").getKey("/XObject").replaceKey("/F0", h);
    Json obs = pdf_obs(b, "selfform.pdf");
    EXPECT_EQ(obs["budget_exceeded"], "depth") << obs.dump();
    // The walk ends at the ninth nested invocation. The carrier is then unknown, yet integrity
    // stays verified: a spent budget is not a defect of the file.
    EXPECT_EQ(obs["census"]["forms"], 9);
    EXPECT_EQ(obs["carrier"], "unknown");
    EXPECT_EQ(obs["integrity"], "verified");
  }
  {
    extest::PdfBuilder b;
    std::string form = b.stream("0 0 m 1 1 l S", "<< /Type /XObject /Subtype /Form /BBox [0 0 1 1] >>");
    std::string content;
    for (int i = 0; i < 257; ++i) content += "/F0 Do\n";
    b.page(content, "<< /XObject << /F0 " + form + " >> >>");
    Json obs = pdf_obs(b, "forms.pdf");
    EXPECT_EQ(obs["budget_exceeded"], "forms");
    observation::Budget few;
    // The page alone has 257 Do operators, so a limit of 100 is passed before the form count
    // matters.
    few.max_ops = 100;
    EXPECT_EQ(pdf_obs(b, "forms2.pdf", few)["budget_exceeded"], "ops");
  }
}

TEST(ObservePdf, FontsAndTextLayer) {
  extest::PdfBuilder b;
  std::string tt = b.obj("<< /Type /Font /Subtype /TrueType /BaseFont /ABCDEF+Arial >>");
  std::string type0 = b.obj(
      "<< /Type /Font /Subtype /Type0 /BaseFont /NotoSans /Encoding /Identity-H /DescendantFonts [<< /Type /Font "
      "/Subtype /CIDFontType2 /BaseFont /NotoSans /FontDescriptor << /Type /FontDescriptor /FontFile2 1 0 R >> >>] >>");
  std::string t3 = b.obj("<< /Type /Font /Subtype /Type3 /FontBBox [0 0 1 1] /FontMatrix [1 0 0 1 0 0] >>");
  b.page(
      "BT /F1 12 Tf (Hello) Tj ET\n"
      "BT /F2 12 Tf <00010002> Tj ET\n"
      "BT /Span << /ActualText (Actual) >> BDC /F1 12 Tf (a) Tj (b) Tj [(c)] TJ EMC ET\n"
      "BT /F3 12 Tf (x) Tj ET\n",
      "<< /Font << /F1 " + tt + " /F2 " + type0 + " /F3 " + t3 + " >> >>");
  Json obs = pdf_obs(b, "fonts.pdf");
  // ActualText replaces the pieces a, b and c shown inside its span, so the second line is not
  // abc.
  EXPECT_EQ(obs["text_lines"], Json::array({"Hello", "Actual"})) << obs.dump();
  EXPECT_EQ(obs["undecodable_runs"], 2);  // the Type 0 and Type 3 runs without ToUnicode
  ASSERT_EQ(obs["fonts_used"].size(), 3u);
  // The six-letter tag is cut from the name and reported as subset. With no descriptor the font
  // counts as not embedded, a FontFile2 entry makes the second one verified, and Type 3 stays
  // unknown.
  EXPECT_EQ(obs["fonts_used"][0]["name"], "Arial");
  EXPECT_EQ(obs["fonts_used"][0]["subset"], true);
  EXPECT_EQ(obs["fonts_used"][0]["embedded"], "failed");
  EXPECT_EQ(obs["fonts_used"][1]["embedded"], "verified");
  EXPECT_EQ(obs["fonts_used"][2]["embedded"], "unknown");
  EXPECT_EQ(obs["fonts_declared"], Json::array({"Arial", "NotoSans", "/F3"}));
}

TEST(ObservePdf, EncryptedAndBroken) {
  extest::PdfBuilder b;
  b.page("0 0 m 1 1 l S");
  fs::path enc = observation_dir() / "enc.pdf";
  {
    // The inner scope destroys the writer before the file is read back. The user password is not
    // empty, so opening without one fails.
    QPDFWriter w(b.q, enc.c_str());
    w.setR6EncryptionParameters("user", "owner", true, true, true, true, true, true, qpdf_r3p_full, true);
    w.write();
  }
  Json obs = observation::observe_pdf(enc);
  EXPECT_EQ(obs["problems"], Json::array({"encrypted"}));
  EXPECT_EQ(obs["integrity"], "failed");
  EXPECT_FALSE(obs.contains("pages"));
  Json broken = observation::observe_pdf(extest::write(observation_dir() / "broken.pdf", "%PDF-1.4\nnot a pdf at all\n"));
  EXPECT_EQ(broken["integrity"], "failed");
  ASSERT_FALSE(broken["problems"].empty());
  std::string p = broken["problems"][0];
  // How far qpdf gets with such a file decides the message, so three forms are accepted. Calling
  // rfind with position 0 tests for a prefix.
  EXPECT_TRUE(p.rfind("unreadable:", 0) == 0 || p.rfind("qpdf:", 0) == 0 || p == "no_pages") << p;
}

TEST(ObserveSvg, CensusFollowsWhatPaints) {
  const std::string ns = "xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\"";
  auto obs_of = [&](const std::string& body, const std::string& attrs = "width=\"72pt\" height=\"36pt\"") {
    return observation::observe_svg(extest::write(observation_dir() / "c.svg", "<svg " + ns + " " + attrs + ">" + body + "</svg>"));
  };
  Json o = obs_of("<defs><path id=\"p\" d=\"M0 0\"/><path id=\"q\" d=\"M0 0\"/></defs><use xlink:href=\"#p\"/>"
                  "<text>a<tspan>b</tspan>c</text>");
  // Two paths are defined but use draws one. The tspan belongs to its text element, so there is
  // one text, read as abc.
  EXPECT_EQ(o["census"], (Json{{"paths", 1}, {"text", 1}, {"images", 0}}));
  EXPECT_EQ(o["text_lines"], Json::array({"abc"}));
  EXPECT_EQ(o["text_mode"], "text");
  EXPECT_EQ(o["carrier"], "vector");
  EXPECT_EQ(o["size_pt"][0].get<double>(), 72.0);
  // Neither the id text_1 nor the font name in the comment may count as text or as a font.
  o = obs_of("<g id=\"text_1\"><path d=\"M0 0\"/></g><!-- DejaVu Sans -->");
  EXPECT_EQ(o["text_mode"], "outlines_or_absent");
  EXPECT_EQ(o["fonts_used"], Json::array());
  // The viewBox is 3 to 1 against a size of 2 to 1. That fails the structure check but still
  // leaves a carrier, while the script element below suppresses the census.
  o = obs_of("", "width=\"72pt\" height=\"36pt\" viewBox=\"0 0 30 10\"");
  EXPECT_EQ(o["structure"], "failed");
  EXPECT_EQ(o["problems"], Json::array({"svg_invalid_viewbox"}));
  EXPECT_EQ(o["carrier"], "empty");
  o = obs_of("<script/>");
  EXPECT_EQ(o["integrity"], "failed");
  EXPECT_EQ(o["problems"], Json::array({"svg_unsafe_element"}));
  EXPECT_FALSE(o.contains("census"));
}
