/*
 * Builds small PNG, PDF, SVG and EPS files in a temporary folder, runs them through the inspector
 * and through artifactcheck, and compares the returned JSON with expected verdicts. Inspector
 * tests mostly go through the manifest helper, which turns a policy and a profile into Options;
 * tests that need a run id or an SVG budget fill Options themselves. The size, density and text
 * figures are picked to fall just inside or just outside a limit, so a changed tolerance or
 * rounding rule shows up as a changed verdict. Tests share one folder, so a reused file name
 * overwrites the earlier file.
 */
#include "quorvel/export/inspector.h"

#include <gtest/gtest.h>

#include "quorvel/export/artifactcheck.h"
#include "quorvel/export/export_testsupport.h"

using namespace quorvel;
using core::Json;
namespace fs = std::filesystem;

namespace {

// The folder is created on the first call and then shared by all tests of this program, through
// the function-local static.
fs::path inspector_dir() {
  static fs::path d = extest::temp_dir("insp");
  return d;
}

// Holds attributes only: a caller writes the opening svg tag before it and a space or the closing
// bracket after it.
const std::string INSPECTOR_NS = "xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\"";

// The default nullptr becomes a JSON null, which is how Options spells "no profile". Budgets,
// probe and run id keep their defaults, so tests of those fill Options directly.
Json manifest(const fs::path& p, const std::string& fmt, const Json& plan, const std::string& policy = "standard",
              const Json& profile = nullptr) {
  inspector::Options o;
  o.policy = policy;
  o.profile = profile;
  return inspector::inspect(p, fmt, plan, o);
}

// A PDF page of 288 × 216 pt with a line of text in an embedded TrueType
// font, or only an image.
fs::path text_pdf(const std::string& name, const std::string& text, bool undecodable = false) {
  // F1 is a simple TrueType font with no ToUnicode map, so its ASCII bytes are read as they stand.
  // F2 is a Type0 font with no map, whose codes cannot be turned into text. Both are declared on
  // the page in either case, but F2 is selected only when undecodable is set.
  extest::PdfBuilder b;
  // Both fonts point at this one descriptor. The observer looks for the FontFile2 key and does not
  // parse the font program, so placeholder bytes are enough for a verified embedding.
  std::string desc = b.obj("<< /Type /FontDescriptor /FontName /Arial /FontFile2 " +
                           b.stream("font program") + " >>");
  std::string font = b.obj("<< /Type /Font /Subtype /TrueType /BaseFont /Arial /FontDescriptor " + desc + " >>");
  std::string cid = b.obj("<< /Type /Font /Subtype /Type0 /BaseFont /X /DescendantFonts [<< /FontDescriptor " + desc +
                          " >>] >>");
  std::string content = "BT /F1 12 Tf (" + text + ") Tj ET";
  // One two-byte code shown in F2 adds one undecodable run, which turns a missing text from failed
  // into unknown.
  if (undecodable) content += " BT /F2 12 Tf <0001> Tj ET";
  b.page(content, "<< /Font << /F1 " + font + " /F2 " + cid + " >> >>");
  return b.write(inspector_dir() / name);
}

}  // namespace

// One fact per row that passes, fails or cannot be checked, and what the
// verdict makes of it.
TEST(Inspector, ArtifactFactTable) {
  // 2400 pixels across 288 pt (4 inches) give an effective 600 ppi. The declared 23622 pixels per
  // metre times 0.0254 is 599.9988, which the observer rounds to 600.0.
  fs::path png = extest::write(inspector_dir() / "panel.png", extest::png(2400, 1800, 23622));  // 600 dpi declared
  fs::path bare_png = extest::write(inspector_dir() / "bare.png", extest::png(2400, 1800));
  // The three spaces are deliberate input: the plan asks for the words with a single space, so
  // matching has to treat a run of spaces as one.
  fs::path pdf = text_pdf("text.pdf", "Hello   world");
  fs::path pdf_undecodable = text_pdf("undec.pdf", "Hello", true);
  fs::path pdf_100_2 = [] {
    extest::PdfBuilder b;
    b.page("", "<< >>", "/MediaBox [0 0 100.2 100]");
    return b.write(inspector_dir() / "p100_2.pdf");
  }();
  fs::path svg = extest::write(inspector_dir() / "a.svg", "<svg " + INSPECTOR_NS + " width=\"288pt\" height=\"216pt\" viewBox=\"0 0 288 216\">"
                                                 "<path d=\"M0 0 L1 1\" stroke=\"black\"/></svg>");
  Json page{{"page_pt", Json::array({288, 216})}};
  struct Case {
    const char* name;
    fs::path path;
    std::string fmt;
    Json plan;
    std::string policy;
    Json profile;
    std::string check;
    std::string verdict_of_check;
    std::string decision;
  };
  // Profiles at 600 and 601 bracket the panel's effective density of 600, so the same image passes
  // one and fails the other.
  Json profile600{{"profile_id", "journal-x"}, {"min_raster_dpi", 600}};
  Json profile601{{"profile_id", "journal-x"}, {"min_raster_dpi", 601}};
  Json raster_plan{{"page_pt", Json::array({288, 216})}, {"px", Json::array({2400, 1800})}, {"ppi", 600}};
  // 30 mm at 300 ppi is 354.3 pixels: rendered as 354, it keeps the density
  // within half a pixel; 353 would not.
  Json profile300{{"profile_id", "journal-x"}, {"min_raster_dpi", 300}};
  // 30 mm in points, about 85.04; at 300 ppi that is 85.04 / 72 * 300 = 354.33 pixels.
  const double mm30 = 30 * 72 / 25.4;
  // 354 pixels over that page are about 299.7 ppi and 353 about 298.9. Both lie below 300, and
  // only the first is explained by rounding to whole pixels.
  fs::path png354 = extest::write(inspector_dir() / "p354.png", extest::png(354, 354, 11811));
  fs::path png353 = extest::write(inspector_dir() / "p353.png", extest::png(353, 353, 11811));
  // The planned pixels are set to the file's own, so the two rows that use this plan differ in
  // density and not in a size mismatch.
  auto plan30 = [&](int px) {
    return Json{{"page_pt", Json::array({mm30, mm30})}, {"px", Json::array({px, px})}, {"ppi", 300}};
  };
  // Failures weigh differently by format. Under standard, a failed carrier, text_layer or clipping
  // check leaves a PDF accepted, while a failed carrier rejects an SVG. The text rows fix the
  // matching rule: "lo wo" is found inside "Hello world", order and repeats do not matter, but
  // "Helloworld" is not found, so spaces are folded and not dropped.
  const std::vector<Case> cases = {
      {"png size passes", png, "png", raster_plan, "standard", nullptr, "size", "verified", "accepted"},
      {"png size off by two", png, "png", Json{{"px", Json::array({2402, 1800})}}, "standard", nullptr, "size", "failed",
       "rejected"},
      {"png size unplanned", png, "png", Json::object(), "standard", nullptr, "size", "unknown", "accepted"},
      {"png size unplanned, strict", png, "png", Json::object(), "strict", profile600, "size", "unknown", "rejected"},
      {"declared density matches", png, "png", raster_plan, "standard", nullptr, "dpi_tag", "verified", "accepted"},
      {"declared density differs", png, "png", Json{{"ppi", 300}}, "standard", nullptr, "dpi_tag", "failed", "accepted"},
      {"no declared density", bare_png, "png", raster_plan, "standard", nullptr, "dpi_tag", "unknown", "accepted"},
      {"density meets 600", png, "png", raster_plan, "strict", profile600, "raster_density", "verified", "accepted"},
      {"density below 601", png, "png", raster_plan, "strict", profile601, "raster_density", "failed", "rejected"},
      {"density without profile", png, "png", raster_plan, "strict", nullptr, "raster_density", "unknown", "rejected"},
      {"density of a rounded page", png354, "png", plan30(354), "strict", profile300, "raster_density", "verified",
       "accepted"},
      {"density a pixel short", png353, "png", plan30(353), "strict", profile300, "raster_density", "failed",
       "rejected"},
      {"pdf page size", pdf, "pdf", page, "standard", nullptr, "size", "verified", "accepted"},
      // 100.2 - 100 is 0.20000000000000284 in doubles: still within 0.2 pt.
      {"pdf page size 0.2 off", pdf_100_2, "pdf", Json{{"page_pt", Json::array({100, 100})}}, "standard", nullptr,
       "size", "verified", "accepted"},
      {"pdf page size 0.21 off", pdf_100_2, "pdf", Json{{"page_pt", Json::array({99.99, 100})}}, "standard", nullptr,
       "size", "failed", "rejected"},
      {"pdf page size off", pdf, "pdf", Json{{"page_pt", Json::array({288.3, 216})}}, "standard", nullptr, "size",
       "failed", "rejected"},
      {"pdf text found across spaces", pdf, "pdf", Json{{"page_pt", Json::array({288, 216})}, {"text", {"Hello world"}}},
       "standard", nullptr, "text_layer", "verified", "accepted"},
      {"pdf text asked out of order and twice", pdf, "pdf", Json{{"text", {"world", "Hello", "world", "lo wo"}}},
       "standard", nullptr, "text_layer", "verified", "accepted"},
      {"pdf text run together", pdf, "pdf", Json{{"text", {"Helloworld"}}}, "standard", nullptr, "text_layer", "failed",
       "accepted"},
      {"pdf text missing, undecodable run", pdf_undecodable, "pdf", Json{{"text", {"Goodbye"}}}, "standard", nullptr,
       "text_layer", "unknown", "accepted"},
      {"pdf text unplanned", pdf, "pdf", page, "standard", nullptr, "text_layer", "unknown", "accepted"},
      {"pdf fonts embedded", pdf, "pdf", page, "standard", nullptr, "fonts_embedded", "verified", "accepted"},
      {"pdf vector as planned", pdf, "pdf", Json{{"vector", true}}, "standard", nullptr, "carrier", "verified", "accepted"},
      {"pdf vector planned raster", pdf, "pdf", Json{{"vector", false}}, "standard", nullptr, "carrier", "failed",
       "accepted"},
      {"pdf box 0.2 past the edge", pdf, "pdf",
       Json{{"object_boxes", {{{"id", "a"}, {"bbox", {0, 0, 288.2, 216}}}}}}, "standard", nullptr, "clipping", "verified",
       "accepted"},
      {"pdf box 0.21 past the edge", pdf, "pdf",
       Json{{"object_boxes", {{{"id", "a"}, {"bbox", {0, 0, 288.21, 216}}}}}}, "standard", nullptr, "clipping", "failed",
       "accepted"},
      {"pdf no images", pdf, "pdf", page, "strict", profile600, "image_ppi", "not_applicable", "rejected"},
      {"svg size", svg, "svg", Json{{"page_pt", Json::array({288, 216})}, {"vector", true}}, "standard", nullptr, "size",
       "verified", "accepted"},
      {"svg carrier unplanned", svg, "svg", page, "standard", nullptr, "carrier", "unknown", "accepted"},
      {"svg planned raster", svg, "svg", Json{{"page_pt", Json::array({288, 216})}, {"vector", false}}, "standard",
       nullptr, "carrier", "failed", "rejected"},
      {"svg outlined text", svg, "svg", page, "standard", nullptr, "text_layer", "not_applicable", "accepted"},
  };
  // The single verdict and the overall decision are compared separately, since a failed check may
  // go with an accepted file. The dumped notes and checks appear when a row fails and show which
  // other check drove the decision.
  for (const auto& c : cases) {
    Json m = manifest(c.path, c.fmt, c.plan, c.policy, c.profile);
    EXPECT_EQ(m["checks"][c.check], c.verdict_of_check) << c.name << "\n" << m["notes"].dump();
    EXPECT_EQ(m["policy"]["verdict"], c.decision) << c.name << "\n" << m["checks"].dump();
  }
}

TEST(Inspector, EffectiveDensityAndManifestShape) {
  // Written without a density, so the 600.0 expected below can come only from pixels over planned
  // page size: 2400 / (288 / 72).
  fs::path png = extest::write(inspector_dir() / "p600.png", extest::png(2400, 1800));
  Json plan{{"page_pt", Json::array({288, 216})}, {"plan_identity", "sha256:" + std::string(64, 'a')}};
  inspector::Options o;
  o.run_id = "job-1";
  // The format goes in as upper-case PNG and is expected back in lower case; uninspected, tested
  // further down, keeps the spelling it was given.
  Json m = inspector::inspect(png, "PNG", plan, o);
  EXPECT_EQ(m["observed"]["effective_ppi"], 600.0);
  EXPECT_EQ(m["format"], "png");
  std::vector<std::string> keys;
  for (auto it = m.begin(); it != m.end(); ++it) keys.push_back(it.key());
  // Comparing with a vector fixes the order as well as the set of members: one added, dropped or
  // moved in the manifest fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"manifest_version", "format", "artifact", "identity", "provenance", "plan",
                                            "observed", "checks", "policy", "notes", "scope"}));
  EXPECT_EQ(m["identity"]["artifact"], m["artifact"]["sha256"]);
  EXPECT_EQ(m["identity"]["run"], "job-1");
  // The semantic identity is the plan's own identity passed through, while the artifact identity
  // is the hash of the file's bytes.
  EXPECT_EQ(m["identity"]["semantic"], plan["plan_identity"]);
  EXPECT_EQ(m["policy"]["required"], Json::array({"integrity", "size"}));
  // No density is declared and no profile is given, so these two checks have nothing to compare
  // with. Standard lists them as optional and still unknown.
  EXPECT_EQ(m["policy"]["optional_unknown"], Json::array({"dpi_tag", "raster_density"}));
  EXPECT_EQ(m["scope"]["budget"]["max_ops"], 500000);
  inspector::Options lenient;
  lenient.policy = "lenient";
  EXPECT_THROW(inspector::inspect(png, "png", plan, lenient), quorvel::Error);
}

TEST(Inspector, UnreadableAndUnknownFormats) {
  // No observer reads EPS, so integrity stays unknown. Standard accepts that with a note, and
  // strict refuses it because integrity is a required check.
  fs::path eps = extest::write(inspector_dir() / "f.eps", "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 10 10\n");
  EXPECT_EQ(manifest(eps, "eps", Json::object(), "standard")["policy"]["verdict"], "accepted");
  Json strict = manifest(eps, "eps", Json::object(), "strict");
  EXPECT_EQ(strict["policy"]["verdict"], "rejected");
  EXPECT_EQ(strict["policy"]["unknown"], Json::array({"integrity"}));
  EXPECT_EQ(strict["notes"], Json::array({"eps：本模块没有这个格式的读取器"}));

  // An SVG over the byte budget is still hashed whole and refused.
  rendercore::svgasset::SVGBudget small;
  // The file built below is over 200 bytes long, well past 64, so the observer stops at its size
  // test before any parsing.
  small.max_bytes = 64;
  std::string big = "<svg " + INSPECTOR_NS + " width=\"1pt\" height=\"1pt\">" + std::string(200, ' ') + "</svg>";
  fs::path svg = extest::write(inspector_dir() / "big.svg", big);
  // Standard does not soften this case: the observer leaves integrity at failed when the byte
  // budget is passed, which is more than an unknown.
  for (const char* policy : {"standard", "strict"}) {
    inspector::Options o;
    o.policy = policy;
    o.svg_budget = small;
    Json m = inspector::inspect(svg, "svg", Json{{"page_pt", {1, 1}}, {"vector", true}}, o);
    // The hash has to cover the whole file even though its contents were not parsed.
    EXPECT_EQ(m["artifact"]["sha256"], core::sha256_hex(big));
    EXPECT_EQ(m["observed"]["problems"], Json::array({"svg_resource_limit"}));
    EXPECT_EQ(m["policy"]["verdict"], "rejected") << policy;
    EXPECT_EQ(m["scope"]["budget"]["max_bytes"], 64);
  }

  fs::path png = extest::write(inspector_dir() / "u.png", extest::png(2, 2));
  // The PNG itself is sound; the unknown verdicts come from calling uninspected, which reports a
  // failed inspection and does not judge the bytes.
  Json u = inspector::uninspected(png, "PNG", Json::object(), "standard", "boom");
  EXPECT_EQ(u["policy"]["verdict"], "accepted");
  // The check list is still the raster one although the format was passed in upper case, so
  // choosing the list ignores case.
  EXPECT_EQ(u["checks"], (Json{{"integrity", "unknown"}, {"size", "unknown"}, {"dpi_tag", "unknown"},
                               {"raster_density", "unknown"}}));
  EXPECT_EQ(u["format"], "PNG");
  EXPECT_EQ(u["notes"], Json::array({"检查器异常，所有项未核验：boom"}));
  // An SVG is refused even under standard when it was not inspected, unlike the PNG above.
  EXPECT_EQ(inspector::uninspected(svg, "svg", Json::object(), "standard", "x")["policy"]["verdict"], "rejected");
  EXPECT_EQ(inspector::uninspected(png, "png", Json::object(), "strict", "x")["policy"]["verdict"], "rejected");
}

TEST(Inspector, ProjectionsLeaveTheLargePartsBehind) {
  // The word Secret serves as a marker: it enters through both the page text and the plan, so
  // finding it in a projection shows a leak from either side.
  fs::path pdf = text_pdf("proj.pdf", "Secret research line");
  // The plan claims outlined text while the page holds live text. The summary is expected to say
  // false, so the plan's claim is not simply copied into it.
  Json plan{{"page_pt", {288, 216}}, {"text", {"Secret research line"}}, {"text_outlined", "yes"},
            {"backend", "rendercore"}, {"sources", {{{"source_id", "panel-a"}, {"origin", "static"}, {"kind", "png"}}}}};
  Json m = manifest(pdf, "pdf", plan);
  Json s = inspector::summary(m);
  // The observation keeps an object for each font; the summary reduces these to names.
  EXPECT_EQ(s["fonts_used"], Json::array({"Arial"}));
  EXPECT_EQ(s["text_outlined"], false);
  EXPECT_EQ(s["backend"], "rendercore");
  EXPECT_EQ(s["sha256"], m["artifact"]["sha256"]);
  // The quotes make this a search for the key. The observed census has a key of that name too, so
  // neither the image list nor the census may appear in the summary.
  EXPECT_EQ(s.dump().find("\"images\""), std::string::npos);
  EXPECT_EQ(s.dump().find("text_lines"), std::string::npos);
  Json p = inspector::public_projection(m);
  std::string text = p.dump();
  EXPECT_EQ(text.find("Secret"), std::string::npos);
  EXPECT_EQ(text.find("panel-a"), std::string::npos);
  EXPECT_EQ(text.find("notes"), std::string::npos);
  // The source id is dropped, and hashes the plan did not give appear as null, so a reader of the
  // projection finds the same keys for each source.
  EXPECT_EQ(p["sources"][0], (Json{{"origin", "static"}, {"kind", "png"}, {"bytes_sha256", nullptr},
                                   {"receipt_identity", nullptr}, {"patch_hash", nullptr}}));
  EXPECT_TRUE(p["trace"].is_null());
  EXPECT_TRUE(p["reproducibility"].contains("byte"));
}

// A ToUnicode map past its entry cap is not read, so the text of that font
// cannot be checked: the text layer is unknown, never verified.
TEST(Inspector, OversizeToUnicodeAnswersUnknown) {
  extest::PdfBuilder b;
  std::string cmap = "begincodespacerange <0000> <FFFF> endcodespacerange\nbeginbfrange\n";
  // Each range spans 65536 codes, so five of them ask for 327680 entries. They rewrite the same
  // codes, but the cap counts entries written and not distinct codes, so repeats still use it up.
  for (int i = 0; i < 5; ++i) cmap += "<0000> <FFFF> <0041>\n";
  cmap += "endbfrange\n";
  std::string desc = b.obj("<< /Type /FontDescriptor /FontFile2 " + b.stream("font") + " >>");
  std::string font = b.obj("<< /Type /Font /Subtype /TrueType /BaseFont /Arial /FontDescriptor " + desc +
                           " /ToUnicode " + b.stream(cmap) + " >>");
  b.page("BT /F1 12 Tf (Hello) Tj ET", "<< /Font << /F1 " + font + " >> >>");
  fs::path pdf = b.write(inspector_dir() / "bigmap.pdf");
  Json m = manifest(pdf, "pdf", Json{{"text", {"Hello"}}});
  // The cap discards the whole map, so the font reports no ToUnicode at all, not a partly filled
  // one.
  EXPECT_EQ(m["observed"]["fonts_used"][0]["tounicode"], false);
  EXPECT_EQ(m["observed"]["undecodable_runs"], 1);
  // Hello is plain ASCII in the page and would be readable if the font had no map. A map that
  // exists but could not be read blocks that fallback, because it might assign other characters.
  EXPECT_EQ(m["checks"]["text_layer"], "unknown");
}

TEST(ArtifactCheck, SizesFontsAndFormats) {
  using artifactcheck::check_file;
  using S = artifactcheck::SizeMM;
  // Each call overwrites the same ac.svg, so a result has to be taken before the next call.
  auto svg = [&](const std::string& attrs, const std::string& body = "") {
    return extest::write(inspector_dir() / "ac.svg", "<svg " + INSPECTOR_NS + " " + attrs + ">" + body + "</svg>");
  };
  // 150 mm is 150 / 25.4 * 72 = 425.196852 pt and 100 mm is 283.464567 pt, so the size matches in
  // both directions.
  Json r = check_file(svg("width=\"425.196852pt\" height=\"283.464567pt\""), "svg", S{{150, 100}}, std::nullopt,
                      std::nullopt);
  EXPECT_EQ(r["size_ok"], true) << r.dump();
  EXPECT_EQ(r["ok"], true);
  // A percentage gives no absolute width, so the size can be neither confirmed nor refuted: null,
  // and listed as unverified.
  r = check_file(svg("width=\"100%\" height=\"283.464567pt\""), "svg", S{{150, 100}}, std::nullopt, std::nullopt);
  EXPECT_TRUE(r["size_ok"].is_null());
  EXPECT_EQ(r["unverified"], Json::array({"size_ok"}));
  // 400 by 300 is a ratio of 1.33 and the viewBox 300 by 200 one of 1.5. The mismatch alone makes
  // ok false, with no size requested.
  r = check_file(svg("width=\"400pt\" height=\"300pt\" viewBox=\"0 0 300 200\""), "svg", std::nullopt, std::nullopt,
                 std::nullopt);
  EXPECT_EQ(r["viewbox_ok"], false);
  EXPECT_EQ(r["ok"], false);
  // The text group holds only a path, so there is no live font to compare and font_ok is null, not
  // false.
  r = check_file(svg("width=\"1pt\" height=\"1pt\"", "<g id=\"text_1\"><path d=\"M0 0\"/></g>"), "svg", std::nullopt,
                 std::nullopt, std::string("Arial"));
  EXPECT_EQ(r["text_outlined"], true);
  EXPECT_TRUE(r["font_ok"].is_null());
  // The family has to be taken out of the font shorthand, without its size and quotes.
  r = check_file(svg("width=\"1pt\" height=\"1pt\"", "<text style=\"font: 10px 'Liberation Sans'\">a</text>"), "svg",
                 std::nullopt, std::nullopt, std::string("Liberation Sans"));
  EXPECT_EQ(r["fonts"], Json::array({"Liberation Sans"}));
  EXPECT_EQ(r["font_ok"], true);

  EXPECT_EQ(artifactcheck::font_names_match("Times New Roman", {"TimesNewRomanPSMT"}), true);
  // One matching name is not enough: the additional Arial turns the answer to false.
  EXPECT_EQ(artifactcheck::font_names_match("Times New Roman", {"TimesNewRomanPSMT", "Arial"}), false);
  EXPECT_EQ(artifactcheck::font_names_match(std::nullopt, {"Arial"}), std::nullopt);

  // 75 mm at 600 dpi is 1771.65 pixels and 50 mm is 1181.1, rounded to 1772 by 1181. The declared
  // 11811 pixels per metre is 300 dpi, so the pixel size agrees with the request while the density
  // tag does not.
  fs::path png = extest::write(inspector_dir() / "ac.png", extest::png(1772, 1181, 11811));
  r = check_file(png, "png", S{{75, 50}}, 600, std::nullopt);
  EXPECT_EQ(r["expected_px"], Json::array({1772, 1181}));
  EXPECT_EQ(r["size_ok"], true);
  EXPECT_EQ(r["dpi_meta"], Json::array({300.0, 300.0}));
  EXPECT_EQ(r["dpi_ok"], false);
  EXPECT_EQ(check_file(png, "png", S{{75, 50}}, 300, std::nullopt)["dpi_ok"], true);
  // Two pixels over the expected 1772 is already outside the size tolerance.
  fs::path wide = extest::write(inspector_dir() / "wide.png", extest::png(1774, 1181));
  EXPECT_EQ(check_file(wide, "png", S{{75, 50}}, 600, std::nullopt)["size_ok"], false);

  // A bounding box in whole points cannot hold 425.197 by 283.465 exactly. The expected pass means
  // up to 0.465 pt of rounding has to be tolerated. The font is named twice in the file but listed
  // once.
  fs::path eps = extest::write(inspector_dir() / "ac.eps", "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 425 283\n"
                                                 "%%BeginFont: Helvetica\n/FontName /Helvetica def\n");
  r = check_file(eps, "eps", S{{150, 100}}, std::nullopt, std::string("Helvetica"));
  EXPECT_EQ(r["size_ok"], true) << r.dump();
  EXPECT_EQ(r["fonts"], Json::array({"Helvetica"}));
  EXPECT_EQ(r["font_ok"], true);
  // The format argument decides and the contents do not: a readable EPS passed as jpg is an
  // unknown format.
  r = check_file(eps, "jpg", std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(r["error"], "unknown_format");
  EXPECT_EQ(r["ok"], false);

  // 210.04 mm passes against 210 mm, 210.06 fails.
  for (auto [w_mm, ok] : {std::pair{210.04, true}, std::pair{210.06, false}}) {
    extest::PdfBuilder b;
    // Millimetres become points: 210.04 mm is about 595.389 pt. The six decimals of to_string are
    // far finer than the 0.02 mm between the two cases.
    double w_pt = w_mm / 25.4 * 72, h_pt = 297.0 / 25.4 * 72;
    b.page("", "<< >>", "/MediaBox [0 0 " + std::to_string(w_pt) + " " + std::to_string(h_pt) + "]");
    fs::path pdf = b.write(inspector_dir() / "a4.pdf");
    r = check_file(pdf, "pdf", S{{210, 297}}, std::nullopt, std::string("Times New Roman"));
    EXPECT_EQ(r["size_ok"], ok) << w_mm << r.dump();
    // The page uses no font, so the requested one cannot be checked. That is reported as
    // unverified and does not pull ok down; ok follows the size alone.
    EXPECT_TRUE(r["font_ok"].is_null());
    EXPECT_EQ(r["unverified"], Json::array({"font_ok"}));
    EXPECT_EQ(r["ok"], ok);
  }
  // A file that does not exist comes back as a result with an error member, not as an exception.
  r = check_file(inspector_dir() / "missing.pdf", "pdf", std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(r["ok"], false);
  EXPECT_TRUE(r.contains("error"));
}
