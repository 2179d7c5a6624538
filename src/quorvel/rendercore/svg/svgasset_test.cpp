/*
 * Exercises the SVG boundary from outside: builders at the top compose small documents as strings,
 * and the tests compare the refusal code or the measured size that comes back with a stated one.
 * Reading goes by several routes, from memory, from a file in chunks, as an asset and in one pass
 * without a tree, and many tests run the same bytes through two of them and demand one answer. To
 * compare routes that return or throw different things, helpers first flatten each result to a
 * string. Tests that touch the disk write to a temporary place and remove it at their end.
 */
#include "quorvel/rendercore/svg/svgasset.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "core/hashing.h"
#include "quorvel/rendercore/rendercore_testsupport.h"

using namespace quorvel::rendercore::svgasset;
namespace fs = std::filesystem;

namespace {

// The xlink prefix is bound here so that a case can write xlink:href without declaring it; an
// unbound prefix would make the document unparseable and hide the check under test.
const std::string NS = "xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\"";

// The default root is 10 by 10 user units, which measures 7.5 by 7.5 points, the size many later
// tables expect. Passing an empty root_attrs leaves the root with nothing but its namespace
// declarations, which suits tests that count attribute characters and fails only when a size is
// asked for.
std::string doc(const std::string& inner, const std::string& root_attrs = "width=\"10\" height=\"10\"") {
  return "<svg " + NS + " " + root_attrs + ">" + inner + "</svg>";
}

// The refusal code of parse_svg, or "" when the document passes.
std::string verdict(const std::string& bytes, const SVGBudget& budget = {}) {
  // Only SVGError is turned into a result. Another exception type leaves the helper and fails the
  // test, so a wrong kind of refusal can't pass as a code.
  try {
    parse_svg(bytes, budget);
    return "";
  } catch (const SVGError& e) {
    return e.code();
  }
}

// Builds only the start of a PNG: the 8-byte signature, then an IHDR chunk with length 13, the two
// sides, five format bytes and four zero bytes where the checksum stands. That is 8 + 4 + 4 + 8 +
// 5 + 4 = 33 bytes, with no pixel data, and the table below expects it to be accepted. Pieces with
// NUL bytes give their length, as a plain literal would end at the first NUL.
std::string png_data_uri(uint32_t w, uint32_t h) {
  std::string b = "\x89PNG\r\n\x1a\n";
  b += std::string("\0\0\0\x0d", 4) + "IHDR";
  // PNG stores numbers with the high byte first, so the shift runs 24, 16, 8, 0: a width of 4
  // becomes 00 00 00 04.
  for (uint32_t v : {w, h})
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<char>((v >> s) & 0xFF));
  b += std::string("\x08\x06\0\0\0", 5) + std::string(4, '\0');
  return "data:image/png;base64," + quorvel::core::base64_encode(b);
}

// The parameter is the second byte of the frame marker, so one builder yields different JPEG
// processes: 0xC2 is progressive and is accepted below, 0xC3 is lossless and is refused as
// svg_invalid_image.
std::string jpeg_data_uri(uint8_t sof) {
  // SOI, an APP0 segment, a frame header of 3 x 2 pixels, EOI.
  std::string b = "\xFF\xD8";
  // The segment length 00 04 counts its own two bytes, so two bytes of payload follow.
  b += std::string("\xFF\xE0\x00\x04\x00\x00", 6);
  // The frame header has length 11 (00 0B), again counting itself, then 8-bit samples, the height
  // 2 before the width 3, and one component.
  b += std::string("\xFF") + static_cast<char>(sof) + std::string("\x00\x0B\x08\x00\x02\x00\x03\x01\x01\x11\x00", 11);
  b += "\xFF\xD9";
  return "data:image/jpeg;base64," + quorvel::core::base64_encode(b);
}

// Must stay above MPL, which is built from it: objects in one source file are initialised in the
// order they are defined. The line break between the two identifiers matters too, since the CRLF
// test below rewrites exactly that place.
const std::string MPL_DOCTYPE =
    "<!DOCTYPE svg PUBLIC \"-//W3C//DTD SVG 1.1//EN\"\n  \"http://www.w3.org/Graphics/SVG/1.1/DTD/svg11.dtd\">";

// What matplotlib writes, in small.
const std::string MPL =
    "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"no\"?>\n" + MPL_DOCTYPE +
    "\n<svg xmlns:xlink=\"http://www.w3.org/1999/xlink\" width=\"460.8pt\" height=\"345.6pt\" "
    "viewBox=\"0 0 460.8 345.6\" xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\">\n"
    " <metadata>\n  <rdf:RDF xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
    "xmlns:cc=\"http://creativecommons.org/ns#\" xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
    "   <cc:Work><dc:type rdf:resource=\"http://purl.org/dc/dcmitype/StillImage\"/>"
    "<dc:date>2024-01-01T00:00:00</dc:date></cc:Work>\n  </rdf:RDF>\n </metadata>\n"
    " <defs>\n  <style type=\"text/css\">*{stroke-linejoin: round; stroke-linecap: butt}</style>\n </defs>\n"
    " <g id=\"figure_1\">\n  <g id=\"patch_1\">\n   <path d=\"M 0 345.6 L 460.8 345.6 z\" "
    "style=\"fill: #ffffff\"/>\n  </g>\n  <defs><clipPath id=\"p1a2b3c\"><rect x=\"57.6\" y=\"41.47\" "
    "width=\"357.12\" height=\"266.112\"/></clipPath></defs>\n"
    "  <g clip-path=\"url(#p1a2b3c)\"><use xlink:href=\"#patch_1\" x=\"1\" style=\"fill: rgb(10, 20, 30)\"/></g>\n"
    " </g>\n</svg>\n";

// Builds a small document that grows tenfold per level when its references are followed. Group g0
// holds one rect and each later group uses the one before it ten times, so g5 draws 100,000 rects
// and g6 draws 1,000,000. References point backwards only, so there is no cycle and the expansion
// budget alone decides.
std::string nested_uses(int groups) {
  std::string s = "<g id=\"g0\"><rect width=\"1\" height=\"1\"/></g>";
  for (int i = 1; i < groups; ++i) {
    s += "<g id=\"g" + std::to_string(i) + "\">";
    for (int k = 0; k < 10; ++k) s += "<use href=\"#g" + std::to_string(i - 1) + "\"/>";
    s += "</g>";
  }
  return doc(s);
}

}  // namespace

// Each case isolates one rule, so that its code can only come from that rule. A change in the
// order of the checks shows up where a case could be refused for two reasons.
TEST(SvgBoundary, RefusalTable) {
  // An empty code means that the document is accepted; the name only labels a failure.
  struct Case {
    const char* name;
    std::string bytes;
    std::string code;
  };
  // The document with a NUL gives its length, 16, because the literal would otherwise stop at the
  // NUL (6 + 3 + 7 characters). The DOCTYPE inside a comment is refused although XML would ignore
  // it there. The oversized picture claims 20000 x 20000 = 400,000,000 pixels against a budget of
  // 100,000,000, with only a header to back the claim.
  const std::vector<Case> cases = {
      {"plain drawing", doc("<rect width=\"1\" height=\"1\" fill=\"red\"/>"), ""},
      {"bom before declaration", "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + doc(""), ""},
      {"latin-1 declared", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + doc(""), "svg_encoding_unsupported"},
      {"utf8 spelling", "<?xml version=\"1.0\" encoding=\"utf8\"?>" + doc(""), ""},
      {"invalid utf-8", doc("<text>\xC3\x28</text>"), "svg_encoding_unsupported"},
      {"nul character", doc(std::string("<text>a\0b</text>", 16)), "svg_encoding_unsupported"},
      {"stock doctype unstripped", MPL, "svg_dtd_forbidden"},
      {"doctype in a comment", doc("<!-- <!DOCTYPE x> -->"), "svg_dtd_forbidden"},
      {"entity declaration", "<!ENTITY x \"y\">" + doc(""), "svg_dtd_forbidden"},
      {"processing instruction", doc("<?php echo 1 ?>"), "svg_processing_instruction_forbidden"},
      {"not well-formed", "<svg " + NS + "><g></svg>", "svg_unparseable"},
      {"html root", "<html xmlns=\"http://www.w3.org/1999/xhtml\"/>", "svg_invalid_root"},
      {"script element", doc("<script>alert(1)</script>"), "svg_unsafe_element"},
      {"foreignObject", doc("<foreignObject/>"), "svg_unsafe_element"},
      {"xhtml element", doc("<h:p xmlns:h=\"http://www.w3.org/1999/xhtml\"/>"), "svg_foreign_namespace"},
      {"onload attribute", doc("", "width=\"1\" height=\"1\" onload=\"alert(1)\""), "svg_unsafe_attribute"},
      {"xml:base", doc("<g xml:base=\"http://x/\"/>"), "svg_unsafe_attribute"},
      {"foreign attribute", doc("<g xmlns:e=\"urn:e\" e:x=\"1\"/>"), "svg_foreign_namespace"},
      {"bad id", doc("<g id=\"1a\"/>"), "svg_invalid_id"},
      {"duplicate id", doc("<g id=\"a\"/><g id=\"a\"/>"), "svg_invalid_id"},
      {"missing local fill", doc("<rect fill=\"url(#nope)\"/>"), "svg_missing_reference"},
      {"external fill", doc("<rect fill=\"url(http://evil/x.svg#a)\"/>"), "svg_external_resource"},
      {"external use", doc("<use xlink:href=\"http://evil/x.svg#a\"/>"), "svg_external_resource"},
      {"external image", doc("<image href=\"file:///etc/passwd\"/>"), "svg_external_resource"},
      {"upper-case data type", doc("<image href=\"data:image/PNG;base64,AAAA\"/>"), "svg_external_resource"},
      {"rgb colour", doc("<rect fill=\"rgb(1, 2, 3)\"/>"), ""},
      {"calc function", doc("<rect stroke-width=\"calc(1px + 2px)\"/>"), "svg_unsafe_css"},
      {"javascript in style", doc("<rect style=\"fill: javascript:alert(1)\"/>"), "svg_external_resource"},
      {"unknown property in style", doc("<rect style=\"behavior: x\"/>"), "svg_unsafe_css"},
      {"matplotlib stylesheet", doc("<style>*{stroke-linejoin: round; stroke-linecap: butt}</style>"), ""},
      {"pseudo-class", doc("<style>a:hover{fill: red}</style>"), "svg_unsafe_css"},
      {"at-rule", doc("<style>@import url(x.css);</style>"), "svg_unsafe_css"},
      {"use of own ancestor", doc("<g id=\"a\"><use href=\"#a\"/></g>"), "svg_reference_cycle"},
      {"use without href", doc("<use/>"), "svg_missing_reference"},
      {"six nested groups", nested_uses(7), "svg_resource_limit"},
      {"five nested groups", nested_uses(6), ""},
      {"embedded png", doc("<image href=\"" + png_data_uri(4, 3) + "\"/>"), ""},
      {"embedded progressive jpeg", doc("<image href=\"" + jpeg_data_uri(0xC2) + "\"/>"), ""},
      {"embedded lossless jpeg", doc("<image href=\"" + jpeg_data_uri(0xC3) + "\"/>"), "svg_invalid_image"},
      {"zero-size png", doc("<image href=\"" + png_data_uri(0, 3) + "\"/>"), "svg_invalid_image"},
      {"too many pixels", doc("<image href=\"" + png_data_uri(20000, 20000) + "\"/>"), "svg_resource_limit"},
      {"metadata namespaces", doc("<metadata><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"/>"
                                  "</metadata>"),
       ""},
      {"rdf outside metadata", doc("<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"/>"),
       "svg_foreign_namespace"},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict(c.bytes), c.code) << c.name;

  // A listing measures each file and lets its document go: the verdict and
  // the size are those of a full read of the same file (style sheets are
  // still checked, the stock DOCTYPE is stripped by both).
  fs::path dir = rctest::make_temp_dir("svgmeasure");
  // Reduces either route to one string, the dumped facts or the reason, so that a success and a
  // refusal compare alike. An SVGError that came through without being turned into UnsupportedSVG
  // isn't caught here and fails the test.
  auto outcome = [](const auto& run) -> std::string {
    try {
      return run().dump();
    } catch (const UnsupportedSVG& e) {
      return e.reason();
    }
  };
  for (const auto& c : cases) {
    // One path is rewritten for each case, so both routes have to look at the present content of
    // the file and not at what the path held before.
    rctest::write_text(dir / "a.svg", c.bytes);
    const std::string full = outcome([&] { return read(dir / "a.svg").facts(); });
    EXPECT_EQ(outcome([&] { return measure(dir / "a.svg"); }), full) << c.name;
    // Compares with the table only where it holds for files too. Accepted cases give facts instead
    // of a code, and a DOCTYPE case may turn out differently because read removes the stock
    // declaration before it checks: MPL is refused by parse_svg but accepted here.
    if (!c.code.empty() && c.code != "svg_dtd_forbidden") EXPECT_EQ(full, c.code) << c.name;
  }
  fs::remove_all(dir);
}

TEST(SvgBoundary, BudgetsStopAtTheFirstExcess) {
  SVGBudget small;
  small.max_bytes = 200;
  std::string base = doc("");
  // White space after the root is legal XML, so the padding changes the length and nothing else.
  // The base must be shorter than 200 bytes, or the unsigned subtraction would wrap round to a
  // huge count.
  std::string exact = base + std::string(200 - base.size(), ' ');
  EXPECT_EQ(verdict(exact, small), "");
  EXPECT_EQ(verdict(exact + " ", small), "svg_resource_limit");
  SVGBudget shallow;
  // The root counts as level 1, so svg, g, g is depth 3 and passes, while one more g makes 4 and
  // is refused.
  shallow.max_depth = 3;
  EXPECT_EQ(verdict(doc("<g><g/></g>"), shallow), "");
  EXPECT_EQ(verdict(doc("<g><g><g/></g></g>"), shallow), "svg_resource_limit");
  SVGBudget few;
  // A budget is the largest amount still accepted: three characters pass under a limit of 3 and
  // the fourth is refused.
  few.max_text_chars = 3;
  EXPECT_EQ(verdict(doc("<text>abc</text>"), few), "");
  EXPECT_EQ(verdict(doc("<text>abcd</text>"), few), "svg_resource_limit");
}

// A document parsed again (the writer's check, then the inspection) is
// handed over only for the same bytes under the same budget: a smaller
// budget still refuses, and a file gives the document its bytes give.
TEST(SvgBoundary, ParsingAgainKeepsEveryBudget) {
  // Four nested elements, svg included, so the document fits the default budget but breaks a depth
  // of 3 and an element count of 2.
  std::string text = doc("<g><g><g/></g></g>");
  auto first = parse_svg(text);
  SVGBudget shallow;
  shallow.max_depth = 3;
  // The same bytes were accepted a moment ago under the default budget; that verdict must not
  // carry over to a stricter one.
  EXPECT_EQ(verdict(text, shallow), "svg_resource_limit");
  auto again = parse_svg(text);
  ASSERT_EQ(again->elements.size(), first->elements.size());
  // The process id in the name keeps test processes that run at the same time from writing to each
  // other's file.
  fs::path file = fs::temp_directory_path() / ("svgasset-again-" + std::to_string(::getpid()) + ".svg");
  std::ofstream(file, std::ios::binary) << text;
  // Chunks of 7 bytes split tags in the middle. The file is removed straight afterwards, so the
  // comparisons below also show that the document doesn't depend on it.
  auto from_file = parse_svg_file(file, SVGBudget{}, 7);
  fs::remove(file);
  ASSERT_EQ(from_file->elements.size(), first->elements.size());
  for (size_t i = 0; i < first->elements.size(); ++i) EXPECT_EQ(from_file->elements[i].name, first->elements[i].name);
  SVGBudget few;
  few.max_elements = 2;
  // Accepts the text once more right before the stricter call, so that the latest successful parse
  // is of these very bytes. The calls further down repeat this step for the same reason.
  parse_svg(text);
  EXPECT_EQ(verdict(text, few), "svg_resource_limit");
  // Bytes of the same length that differ in one place, or a prefix, are
  // judged on their own.
  std::string other = text;
  // Both strings are four characters long, so the length stays the same and a single byte differs,
  // near the middle of the document.
  other.replace(other.find("<g/>"), 4, "<q/>");
  parse_svg(text);
  EXPECT_EQ(verdict(other), "svg_unsafe_element");
  parse_svg(text);
  // Taking off 7 characters removes the whole root end tag and the last character of the end tag
  // before it, which leaves a true prefix that stops inside a tag.
  EXPECT_EQ(verdict(text.substr(0, text.size() - 7)), "svg_unparseable");
  // Read from a file in small chunks, the first difference may come late:
  // the bytes before it are still judged.
  const std::string with_dtd = text.substr(0, text.size() - 6) + "<!DOCTYPE x></svg>";
  // The byte C3 opens a two-byte sequence, but the parenthesis after it can't continue one, so the
  // text stops being UTF-8 at that point.
  const std::string bad_utf8 = text.substr(0, text.size() - 6) + "\xC3(</svg>";
  const std::pair<std::string, std::string> late[] = {
      {other, "svg_unsafe_element"}, {with_dtd, "svg_dtd_forbidden"}, {bad_utf8, "svg_encoding_unsupported"}, {text, ""}};
  for (const auto& [bytes, code] : late) {
    // The sizes give one byte at a time, a few bytes at a time, and the whole document in one
    // chunk, since it is far shorter than 4096 bytes.
    for (size_t chunk : {1, 5, 4096}) {
      std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
      // The accepted text is parsed from memory before each file is read, so a file that differs
      // only near its end always follows a successful parse of a nearly identical document.
      parse_svg(text);
      // Stays empty when nothing is thrown, which matches the empty code of the unchanged text in
      // the last row.
      std::string got;
      try {
        parse_svg_file(file, SVGBudget{}, chunk);
      } catch (const SVGError& e) {
        got = e.code();
      }
      EXPECT_EQ(got, code) << code << ", chunks of " << chunk;
    }
  }
  fs::remove(file);
}

TEST(SvgBoundary, StripsOnlyTheStockDoctype) {
  EXPECT_EQ(verdict(strip_matplotlib_doctype(MPL)), "");
  std::string crlf = MPL;
  // Changes only the line break between the two identifiers of the declaration, so the stock
  // DOCTYPE must be recognised with either kind of line ending.
  crlf.replace(crlf.find("EN\"\n"), 4, "EN\"\r\n");
  EXPECT_EQ(verdict(strip_matplotlib_doctype(crlf)), "");
  // A DOCTYPE with an internal subset can declare entities, so it has to come back untouched, for
  // the parser to refuse.
  const std::string subset = "<!DOCTYPE svg [<!ENTITY a \"b\">]>" + doc("");
  EXPECT_EQ(strip_matplotlib_doctype(subset), subset);
  // The line break after the declaration stays.
  std::string stripped = strip_matplotlib_doctype(MPL);
  // One line break stood before the declaration and one after it, so two in a row remain once it
  // is gone.
  EXPECT_NE(stripped.find("?>\n\n<svg"), std::string::npos);
}

TEST(SvgAsset, ReadMeasuresAndRefuses) {
  fs::path dir = rctest::make_temp_dir("svgasset");
  struct Case {
    std::string root;
    double w, h;  // 0: refused with svg_dimensions
  };
  // One user unit is 0.75 points, so a view box 200 wide measures 150. With a width alone, the
  // view box supplies the ratio: 10mm is 10 * 72 / 25.4 = 28.3465 points, and the height is half
  // of that. The unit q is a quarter of a millimetre, 101.6 to the inch. Refused are percentages,
  // upper-case units, negative lengths, sides over MAX_SIDE_PT, a lone width with no view box and
  // a view box of zero width.
  const std::vector<Case> cases = {
      {"width=\"10mm\" viewBox=\"0 0 200 100\"", 28.3465, 14.1732},
      {"viewBox=\"0,0,200,100\"", 150, 75},
      {"width=\"2in\" height=\"72pt\"", 144, 72},
      {"width=\"40\" height=\"8q\"", 30, 8 * 72 / 101.6},
      {"width=\"50%\" height=\"10\"", 0, 0},
      {"width=\"10PX\" height=\"10\"", 0, 0},
      {"width=\"-5\" height=\"10\"", 0, 0},
      {"width=\"200000pt\" height=\"10\"", 0, 0},
      {"width=\"10\"", 0, 0},
      {"width=\"10\" viewBox=\"0 0 0 5\"", 0, 0},
  };
  for (const auto& c : cases) {
    fs::path f = dir / "a.svg";
    rctest::write_text(f, doc("", c.root));
    if (c.w == 0) {
      try {
        read(f);
        // Records the failure without leaving the test, so the remaining rows still run.
        ADD_FAILURE() << c.root << " passed";
      } catch (const UnsupportedSVG& e) {
        EXPECT_EQ(e.reason(), "svg_dimensions") << c.root;
        // The code is the same for each refused asset; what went wrong is in the reason, which
        // callers can also find in the params.
        EXPECT_EQ(e.code(), "svg_asset_unsupported");
        EXPECT_EQ(e.params()["reason"], "svg_dimensions");
      }
      continue;
    }
    Asset a = read(f);
    // The table gives the converted sizes to four decimals, so the tolerance must be wider than
    // that rounding.
    EXPECT_NEAR(a.w_pt, c.w, 1e-3) << c.root;
    EXPECT_NEAR(a.h_pt, c.h, 1e-3) << c.root;
  }
  // matplotlib's own output is served without its DOCTYPE.
  rctest::write_text(dir / "mpl.svg", MPL);
  Asset a = read(dir / "mpl.svg");
  // The returned bytes are exactly the ones that were validated. Handing back the file's own
  // content would bring the DOCTYPE with it.
  EXPECT_EQ(a.bytes, strip_matplotlib_doctype(MPL));
  EXPECT_EQ(a.facts()["kind"], "svg");
  EXPECT_NEAR(a.w_pt, 460.8, 1e-9);
  // A script is refused with the checker's own code as the reason.
  rctest::write_text(dir / "bad.svg", doc("<script>alert(1)</script>"));
  try {
    read(dir / "bad.svg");
    ADD_FAILURE() << "script passed";
  } catch (const UnsupportedSVG& e) {
    EXPECT_EQ(e.reason(), "svg_unsafe_element");
  }
  // A missing file is a failure of the operating system and not a refusal of content, so it has to
  // arrive as a different exception type.
  EXPECT_THROW(read(dir / "missing.svg"), std::system_error);
  fs::remove_all(dir);
}

// Hostile documents that try to make the reader do unbounded work or reach
// outside the file.
TEST(SvgBoundary, HostileDocuments) {
  // Each level multiplies by ten: lol2 is 30 characters long and lol3 is 300. The expected code is
  // that of the declaration, not that of a text budget, so the refusal doesn't depend on how far
  // the entities would grow.
  const std::string laughs =
      "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">"
      "<!ENTITY lol2 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">"
      "<!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\">]>" +
      doc("<text>&lol3;</text>");
  const std::string external_entity =
      "<!DOCTYPE svg [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>" + doc("<text>&x;</text>");
  // With the space, this is neither a declaration nor a legal tag, so the code expected is the XML
  // parser's.
  const std::string spaced_doctype = "< !DOCTYPE svg>" + doc("");
  std::string deep;
  // These 128 groups sit inside the root, which makes depth 129, one over the default; the 127
  // groups below reach exactly 128.
  for (int i = 0; i < 128; ++i) deep += "<g>";
  for (int i = 0; i < 128; ++i) deep += "</g>";
  std::string deep_ok;
  for (int i = 0; i < 127; ++i) deep_ok += "<g>";
  for (int i = 0; i < 127; ++i) deep_ok += "</g>";
  std::string many_attrs = "<rect";
  // The names run from a0 to a64 and must differ, because XML forbids a repeated attribute and the
  // document would then be unparseable before the count of 65 mattered.
  for (int i = 0; i < 65; ++i) many_attrs += " a" + std::to_string(i) + "=\"1\"";
  many_attrs += "/>";
  std::string many_elements;
  for (int i = 0; i < 200000; ++i) many_elements += "<g/>";  // with the root: one too many
  struct Case {
    const char* name;
    std::string bytes;
    std::string code;
  };
  // Where two rules could apply, the table fixes which one answers: foreignObject is refused for
  // itself and not for the XHTML inside it. In the CSS escape case, \75 stands for the letter u
  // and so spells url(x), yet the code is svg_unsafe_css and not the one for an external resource.
  // The upper-case ONCLICK shows that event attributes are caught in either case.
  const std::vector<Case> cases = {
      {"billion laughs", laughs, "svg_dtd_forbidden"},
      {"external entity", external_entity, "svg_dtd_forbidden"},
      {"undeclared entity", doc("<text>&x;</text>"), "svg_unparseable"},
      {"doctype after a space is not markup", spaced_doctype, "svg_unparseable"},
      {"xlink:href to a file", doc("<image xlink:href=\"file:///etc/passwd\"/>"), "svg_external_resource"},
      {"xlink:href to a url", doc("<use xlink:href=\"https://example.com/a.svg#x\"/>"), "svg_external_resource"},
      {"href to a relative file", doc("<image href=\"panel.png\"/>"), "svg_external_resource"},
      {"foreignObject with html", doc("<foreignObject><div xmlns=\"http://www.w3.org/1999/xhtml\"/></foreignObject>"),
       "svg_unsafe_element"},
      {"script in cdata", doc("<script><![CDATA[alert(1)]]></script>"), "svg_unsafe_element"},
      {"animate", doc("<rect><set attributeName=\"fill\" to=\"red\"/></rect>"), "svg_unsafe_element"},
      {"event attribute upper case", doc("<rect ONCLICK=\"x()\"/>"), "svg_unsafe_attribute"},
      {"css url in style element", doc("<style>rect{fill: url(http://x/y)}</style>"), "svg_external_resource"},
      {"css escape", doc("<rect style=\"fill: \\75rl(x)\"/>"), "svg_unsafe_css"},
      {"depth 129", doc(deep), "svg_resource_limit"},
      {"depth 128", doc(deep_ok), ""},
      {"65 attributes", doc(many_attrs), "svg_resource_limit"},
      {"200,001 elements", doc(many_elements), "svg_resource_limit"},
      {"data src attribute", doc("<rect src=\"x\"/>"), "svg_external_resource"},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict(c.bytes), c.code) << c.name;

  // Attribute characters summed over the document, under a small budget so
  // that the test stays quick; the default is checked at its edge below.
  SVGBudget small;
  small.max_attribute_chars = 40;
  // The count covers name and value, 4 + 10 characters. Two rects make 28 and fit into 40, three
  // make 42 and don't. The root's namespace declarations are longer than 40 characters on their
  // own, so the passing case also shows that they aren't counted.
  const std::string rect = "<rect fill=\"" + std::string(10, 'a') + "\"/>";  // 14 characters
  EXPECT_EQ(verdict(doc(rect + rect, ""), small), "");
  EXPECT_EQ(verdict(doc(rect + rect + rect, ""), small), "svg_resource_limit");
  // The value alone equals the default attribute budget and the five letters of its name go past
  // it. The document is still well under the byte budget, so the refusal comes from the attribute
  // count.
  const std::string huge_attr = doc("<desc title=\"" + std::string(25165824, 'a') + "\"/>", "");
  EXPECT_EQ(verdict(huge_attr), "svg_resource_limit");
}

TEST(SvgBoundary, ByteBudgetAtItsEdge) {
  std::string base = doc("");
  // Repeats the default max_bytes as a plain number, so it has to change together with that
  // default.
  std::string exact = base + std::string(33554432 - base.size(), ' ');
  EXPECT_EQ(verdict(exact), "");
  EXPECT_EQ(verdict(exact + " "), "svg_resource_limit");
}

TEST(SvgBoundary, CanonicalDigestIgnoresDateAndSaltedIds) {
  // Produces the text of another save of the same figure: a copy of MPL with its own date, id salt
  // and clip rectangle position.
  auto save = [](const std::string& date, const std::string& salt, const std::string& x) {
    std::string s = MPL;
    s.replace(s.find("2024-01-01T00:00:00"), 19, date);
    // Renames the id in its definition and in the reference to it, as a half-renamed document
    // would not resolve. The search goes on behind the inserted salt; starting again at the same
    // place would never end when the salt equals the original, as in the first call.
    for (size_t at = s.find("p1a2b3c"); at != std::string::npos; at = s.find("p1a2b3c", at + salt.size()))
      s.replace(at, 7, salt);
    s.replace(s.find("x=\"57.6\""), 8, "x=\"" + x + "\"");
    return s;
  };
  std::string a = canonical_digest(save("2024-01-01T00:00:00", "p1a2b3c", "57.6"));
  // SHA-256 yields 32 bytes, which are 64 hexadecimal digits.
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a, canonical_digest(save("2025-06-30T12:34:56", "p9f8e7d", "57.6")));
  EXPECT_NE(a, canonical_digest(save("2024-01-01T00:00:00", "p1a2b3c", "57.7")));
  // Text placement between children is part of the drawing.
  EXPECT_NE(canonical_digest(doc("<text>a<tspan>b</tspan></text>")),
            canonical_digest(doc("<text><tspan>b</tspan>a</text>")));
  // The digest is taken only of a document that passes the boundary, so a refused one throws
  // instead of getting a digest.
  EXPECT_THROW(canonical_digest(doc("<script/>")), SVGError);
}

// A file read in chunks gets the verdict of the same bytes read whole,
// wherever the chunk boundaries fall.
TEST(SvgBoundary, ChunkedFilesGetTheSameVerdict) {
  fs::path dir = rctest::make_temp_dir("svgchunks");
  // No codes are stated here: the verdict on the whole bytes is the reference. The first text
  // holds UTF-8 sequences of two, three and four bytes, which small chunks cut apart. Others put
  // the XML declaration, a DOCTYPE keyword in mixed case, or an incomplete sequence across chunk
  // boundaries.
  const std::vector<std::string> docs = {
      doc("<text>\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80 ok</text>"),
      "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + doc(""),
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + doc(""),
      "   <?xml version=\"1.0\"   encoding='utf8' ?>" + doc(""),
      doc("<text>\xC3\x28</text>"),
      doc("<text>\xE4\xB8</text>"),
      doc(std::string("<text>a\0b</text>", 16)),
      MPL,
      strip_matplotlib_doctype(MPL),
      doc("<!-- <!   DocType x> -->"),
      doc("<!-- <!doctypes are words> -->"),
      doc("<!-- <!entity") + "",
      "<!ENTITY x \"y\">" + doc(""),
      doc("<?php echo 1 ?>"),
      "<svg " + NS + "><g></svg>",
      doc("<script>alert(1)</script>"),
      doc("<image href=\"" + png_data_uri(4, 3) + "\"/>"),
      nested_uses(6),
      nested_uses(7),
      doc("<g id=\"a\"><use href=\"#a\"/></g>"),
      doc("<text>&amp;&#x4e2d;</text>"),
      MPL + "<!-- \xC3\x28 -->",  // an encoding fault after a DOCTYPE still comes first
      "<?xml version=\"1.0\" encoding=\"latin1\"?><!DOCTYPE svg>" + doc(""),
  };
  for (size_t i = 0; i < docs.size(); ++i) {
    fs::path p = dir / ("d" + std::to_string(i) + ".svg");
    rctest::write_text(p, docs[i]);
    std::string whole = verdict(docs[i]);
    // Chunks of one byte put a boundary at each position, and the largest size, which is also the
    // default, takes each of these documents in one piece.
    for (size_t chunk : {1, 2, 3, 5, 7, 64, 1048576}) {
      std::string got;
      try {
        parse_svg_file(p, {}, chunk);
      } catch (const SVGError& e) {
        got = e.code();
      }
      EXPECT_EQ(got, whole) << "document " << i << ", chunks of " << chunk;
    }
  }
  SVGBudget small;
  small.max_bytes = 100;
  fs::path big = dir / "big.svg";
  rctest::write_text(big, doc(std::string(200, ' ')));
  // The document is more than twice the size of the budget, so the limit is passed while chunks
  // are still being read.
  EXPECT_THROW(parse_svg_file(big, small, 16), SVGError);
  EXPECT_THROW(parse_svg_file(dir / "missing.svg"), std::system_error);
}

namespace {

// What the tree check gives for the bytes: the refusal code, or the size.
std::string tree_outcome(const std::string& bytes, const SVGBudget& budget) {
  try {
    // The returned pointer has to stay in a variable, because root() gives a reference into the
    // document it owns.
    auto doc = parse_svg(bytes, budget);
    auto [w, h] = size_pt(doc->root());
    // std::to_string writes six decimals, which is why the tables spell sizes as 7.500000 x
    // 7.500000. Refusal codes contain no spaces, so the two kinds of outcome can't be confused.
    return std::to_string(w) + " x " + std::to_string(h);
  } catch (const SVGError& e) {
    return e.code();
  } catch (const UnsupportedSVG& e) {
    return e.reason();
  }
}

// The same from the one-pass check.
std::string one_pass_outcome(const std::string& bytes, const SVGBudget& budget) {
  try {
    // The text must be formed exactly as in tree_outcome, since the tests compare the two strings;
    // sizes therefore count as equal when they agree to six decimals.
    auto [w, h] = measure_svg(bytes, budget);
    return std::to_string(w) + " x " + std::to_string(h);
  } catch (const SVGError& e) {
    return e.code();
  } catch (const UnsupportedSVG& e) {
    return e.reason();
  }
}

// Changes one limit and leaves the rest at their defaults, so the result can be stored as a
// constant. The parameter is a plain function pointer, so only lambdas without captures fit.
SVGBudget budget_with(void (*set)(SVGBudget&)) {
  SVGBudget b;
  set(b);
  return b;
}

}  // namespace

// The one-pass check that the listing measures with gives the tree check's
// verdict and size, whichever fault comes first and wherever it stands:
// a check's refusal early in a document still loses to a budget, a
// declaration or a parse error after it, and a style element's sheet is
// judged before its own attributes.
TEST(SvgOnePass, AgreesWithTheTreeCheck) {
  const SVGBudget normal;
  // The root and the script already use two of the four elements, so the groups after them go
  // over.
  const SVGBudget few_elements = budget_with([](SVGBudget& b) { b.max_elements = 4; });
  const SVGBudget little_text = budget_with([](SVGBudget& b) { b.max_text_chars = 8; });
  // In the case that uses it, href and its value make 4 + 9 = 13 characters and the fill makes 4 +
  // 50 = 54. Together they are 67, while neither passes 60 alone.
  const SVGBudget few_attr_chars = budget_with([](SVGBudget& b) { b.max_attribute_chars = 60; });
  // With two groups the document draws ten rects through its references and fits; with three it
  // draws a hundred and can't.
  const SVGBudget small_expansion = budget_with([](SVGBudget& b) { b.max_expanded_elements = 40; });
  // One picture from png_data_uri is 33 bytes and fits; two make 66, so the limit must hold for
  // their sum.
  const SVGBudget small_images = budget_with([](SVGBudget& b) { b.max_image_bytes = 60; });
  const SVGBudget shallow = budget_with([](SVGBudget& b) { b.max_depth = 3; });
  // A text budget as long as the document in bytes (which its text can never
  // pass), and one byte shorter (which it is checked against).
  const std::string texts = doc("<style>*{fill: url(#gone)}</style><text>&#x1F600;&amp;" + std::string(40, 't') + "</text>");
  // The document is 325 bytes long, so its budget below is 324. Its 200 characters of text fit,
  // while the later case with 600 goes past it.
  const std::string mostly_text = doc("<text>" + std::string(200, 't') + "</text>");
  SVGBudget text_as_long = normal, text_shorter = normal, text_as_long_as_most = normal;
  text_as_long.max_text_chars = static_cast<int64_t>(texts.size());
  text_shorter.max_text_chars = static_cast<int64_t>(texts.size()) - 1;
  text_as_long_as_most.max_text_chars = static_cast<int64_t>(mostly_text.size()) - 1;
  // The budget is held as a pointer, so the budgets above must outlive the table.
  struct Case {
    const char* name;
    std::string bytes;
    const SVGBudget* budget;
    std::string expected;  // the tree check's outcome, stated so that the table shows what it covers
  };
  const std::string png = png_data_uri(4, 3);
  // The pairs fix which fault wins. Among the checks' own refusals the earlier one in the document
  // counts, as with script and the bad id in either order. A wrong root beats anything inside it,
  // a missing reference beats a cycle, and the size is judged last. The prefixed xlink:width isn't
  // a width, so that drawing takes its width from the height 5 and a square view box: 5 units, or
  // 3.75 points.
  const std::vector<Case> cases = {
      {"matplotlib, stripped", strip_matplotlib_doctype(MPL), &normal, "460.800000 x 345.600000"},
      {"matplotlib with its doctype", MPL, &normal, "svg_dtd_forbidden"},
      {"empty", "", &normal, "svg_unparseable"},
      {"only white space", "  \n", &normal, "svg_unparseable"},
      {"only a byte-order mark", "\xEF\xBB\xBF", &normal, "svg_unparseable"},
      {"unsafe element, then a parse error", doc("<script/>") + "<", &normal, "svg_unparseable"},
      {"unsafe element, then a processing instruction", doc("<script/><?x y?>"), &normal,
       "svg_processing_instruction_forbidden"},
      {"unsafe element, then too many elements", doc("<script/><g/><g/><g/><g/>"), &few_elements, "svg_resource_limit"},
      {"bad id, then too much text", doc("<g id=\"1\"/><text>123456789</text>"), &little_text, "svg_resource_limit"},
      {"external reference, then too many attribute characters",
       doc("<use href=\"http://x/\"/><rect fill=\"" + std::string(50, 'a') + "\"/>", ""), &few_attr_chars,
       "svg_resource_limit"},
      {"too deep after a fault", doc("<script/><g><g><g/></g></g>"), &shallow, "svg_resource_limit"},
      {"unsafe element before a bad id", doc("<script/><g id=\"1\"/>"), &normal, "svg_unsafe_element"},
      {"bad id before an unsafe element", doc("<g id=\"1\"/><script/>"), &normal, "svg_invalid_id"},
      {"foreign root", "<svg xmlns=\"urn:x\"><script/></svg>", &normal, "svg_invalid_root"},
      {"root named otherwise, with a fault inside", "<g " + NS + "><script/></g>", &normal, "svg_invalid_root"},
      {"root without namespace", "<svg width=\"3\" height=\"4\"/>", &normal, "2.250000 x 3.000000"},
      {"style sheet before the style's own attribute", doc("<style onload=\"x\">a:hover{fill: red}</style>"), &normal,
       "svg_unsafe_css"},
      {"style's own attribute after a good sheet", doc("<style onload=\"x\">*{fill: red}</style>"), &normal,
       "svg_unsafe_attribute"},
      {"style of another type", doc("<style type=\"text/javascript\" onclick=\"x\">*{fill: red}</style>"), &normal,
       "svg_unsafe_css"},
      {"style with an element inside", doc("<style><script/>*{fill: red}</style>"), &normal, "svg_unsafe_css"},
      {"style with a fault after it", doc("<style>*{fill: red}</style><script/>"), &normal, "svg_unsafe_element"},
      {"style in cdata with a comment", doc("<style><![CDATA[*{fill: red}]]><!-- c --></style>"), &normal,
       "7.500000 x 7.500000"},
      {"style text with an entity", doc("<style>*{fill: red}&#64;import</style>"), &normal, "svg_unsafe_css"},
      {"style sheet text counts against the text budget", doc("<style>*{fill: red}</style>"), &little_text,
       "svg_resource_limit"},
      {"sheet reference resolves", doc("<style>*{fill: url(#a)}</style><linearGradient id=\"a\"/>"), &normal,
       "7.500000 x 7.500000"},
      {"sheet reference is missing", doc("<style>*{fill: url(#b)}</style><linearGradient id=\"a\"/>"), &normal,
       "svg_missing_reference"},
      {"style's own attribute reference", doc("<style style=\"fill: url(#z)\">*{fill: red}</style>"), &normal,
       "svg_missing_reference"},
      {"style inside metadata", doc("<metadata><style>*{fill: red}</style></metadata>"), &normal,
       "7.500000 x 7.500000"},
      {"two styles, one nested in a group", doc("<style>*{fill: red}</style><g><style>a{b: c}</style></g>"), &normal,
       "svg_unsafe_css"},
      {"foreign element inside metadata",
       doc("<metadata><x:y xmlns:x=\"urn:x\"/></metadata>"), &normal, "svg_foreign_namespace"},
      {"rdf attribute outside metadata",
       doc("<g xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\" rdf:about=\"x\"/>"), &normal,
       "svg_foreign_namespace"},
      {"rdf attribute inside metadata",
       doc("<metadata><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\" rdf:about=\"x\"/></metadata>"),
       &normal, "7.500000 x 7.500000"},
      {"xml:id", doc("<g xml:id=\"a\"/>"), &normal, "svg_unsafe_attribute"},
      {"xlink:id", doc("<g xlink:id=\"a\"/>"), &normal, "svg_invalid_id"},
      {"duplicate id, one in metadata", doc("<metadata><title id=\"a\"/></metadata><g id=\"a\"/>"), &normal,
       "svg_invalid_id"},
      {"url in metadata attribute", doc("<metadata><title x=\"url(http://a)\"/></metadata>"), &normal,
       "7.500000 x 7.500000"},
      {"url in an unknown attribute", doc("<g x=\"url(http://a)\"/>"), &normal, "svg_external_resource"},
      {"self reference through style", doc("<g id=\"a\" style=\"fill: url(#a)\"/>"), &normal, "svg_reference_cycle"},
      {"cycle of two uses", doc("<g id=\"a\"><use href=\"#b\"/></g><g id=\"b\"><use href=\"#a\"/></g>"), &normal,
       "svg_reference_cycle"},
      {"reference into a later sibling", doc("<use href=\"#b\"/><g id=\"b\"><rect/></g>"), &normal,
       "7.500000 x 7.500000"},
      {"expansion within its budget", nested_uses(2), &small_expansion, "7.500000 x 7.500000"},
      {"expansion past its budget", nested_uses(3), &small_expansion, "svg_resource_limit"},
      {"cycle and missing reference: the missing one first",
       doc("<g id=\"a\"><use href=\"#a\"/></g><use href=\"#nope\"/>"), &normal, "svg_missing_reference"},
      {"two images over their total", doc("<image href=\"" + png + "\"/><image href=\"" + png + "\"/>"), &small_images,
       "svg_resource_limit"},
      {"image without href", doc("<image/>"), &normal, "svg_missing_reference"},
      {"textPath with a reference", doc("<path id=\"p\"/><text><textPath href=\"#p\">a</textPath></text>"), &normal,
       "7.500000 x 7.500000"},
      {"fault after the size would fail", doc("<script/>", "width=\"-1\" height=\"1\""), &normal, "svg_unsafe_element"},
      {"size refused after a clean check", doc("", "width=\"1\""), &normal, "svg_dimensions"},
      {"size from the view box", doc("", "viewBox=\"0 0 40 20\""), &normal, "30.000000 x 15.000000"},
      {"width with a view box", doc("", "width=\"2in\" viewBox=\"0 0 40 20\""), &normal, "144.000000 x 72.000000"},
      {"namespaced width is not the width", doc("", "xlink:width=\"5\" height=\"5\" viewBox=\"0 0 10 10\""), &normal,
       "3.750000 x 3.750000"},
      {"undeclared prefix", doc("<a:b/>"), &normal, "svg_unparseable"},
      {"entity in an attribute", doc("<rect fill=\"&amp;\"/>"), &normal, "7.500000 x 7.500000"},
      {"character reference to NUL", doc("<text>&#0;</text>"), &normal, "svg_unparseable"},
      {"text after the root", doc("") + "x", &normal, "svg_unparseable"},
      {"a second root", doc("") + "<svg/>", &normal, "svg_unparseable"},
      {"deep after a clean start", doc("<g><g/></g><g><g><g/></g></g>"), &shallow, "svg_resource_limit"},
      {"text budget the document's length: the sheet is still judged", texts, &text_as_long, "svg_missing_reference"},
      {"text budget a byte shorter: the sheet is still judged", texts, &text_shorter, "svg_missing_reference"},
      {"text within a budget a byte shorter than the document", mostly_text, &text_as_long_as_most,
       "7.500000 x 7.500000"},
      {"text past a budget a byte shorter than the document", doc("<text>" + std::string(600, 't') + "</text>"),
       &text_as_long_as_most, "svg_resource_limit"},
  };
  for (const auto& c : cases) {
    const std::string tree = tree_outcome(c.bytes, *c.budget);
    // The tree check is held to the stated outcome first; otherwise both checks could agree on a
    // wrong answer and pass.
    EXPECT_EQ(tree, c.expected) << c.name;
    EXPECT_EQ(one_pass_outcome(c.bytes, *c.budget), tree) << c.name;
  }
}

// Faults put at every tag boundary of matplotlib's document: the two checks
// agree wherever a fault stands, alone or beside a second one.
TEST(SvgOnePass, AgreesWhereverAFaultStands) {
  // The DOCTYPE has to go first, or each variant would be refused for it and the inserted faults
  // would never be compared.
  const std::string base = strip_matplotlib_doctype(MPL);
  // Not all of these are wrong on their own: the small image is valid and the last style sheet
  // refers to an id the document has. Others depend on where they land, such as a lone end tag or
  // a second patch_1.
  const std::vector<std::string> faults = {
      "<script/>",         "<?pi x?>",           "<g id=\"patch_1\"/>", "<use/>",          "</g>",
      "<g>",               "<style>a{b: c}</style>", "<g style=\"fill: url(#none)\"/>", "<!ENTITY x \"y\">",
      "<g onclick=\"x\"/>", "<image href=\"" + png_data_uri(1, 1) + "\"/>", "\xC3(", "<g id=\"c\"><use href=\"#c\"/></g>",
      "<text>&x;</text>",  "<style>*{fill: url(#p1a2b3c)}</style>"};
  const SVGBudget normal;
  // The base document has 16 elements, so a limit of 20 stands just above it, and each variant is
  // judged close to a budget as well as far from one.
  SVGBudget tight;
  tight.max_elements = 20;
  tight.max_text_chars = 200;
  size_t compared = 0;
  // Stops at each opening bracket, which covers start tags, end tags and the XML declaration at
  // position 0, so some faults also land before the root or ahead of the declaration.
  for (size_t at = base.find('<'); at != std::string::npos; at = base.find('<', at + 1)) {
    for (size_t f = 0; f < faults.size(); ++f) {
      std::string one = base;
      one.insert(at, faults[f]);
      // The cast gives both entries the same type, since a braced list in a range-based for needs
      // one element type and tight isn't const.
      for (const SVGBudget* b : {&normal, static_cast<const SVGBudget*>(&tight)}) {
        EXPECT_EQ(one_pass_outcome(one, *b), tree_outcome(one, *b)) << faults[f] << " at " << at;
        ++compared;
      }
      // A second fault at the end of the document.
      std::string two = one;
      // The last end tag belongs to the root, so the second fault is its last child unless the
      // first one has upset the nesting. Moving on by five in a list of fifteen always picks a
      // different fault; script, for example, is paired with an unclosed g.
      two.insert(two.rfind("</svg>"), faults[(f + 5) % faults.size()]);
      EXPECT_EQ(one_pass_outcome(two, normal), tree_outcome(two, normal)) << faults[f] << " at " << at << " and more";
      ++compared;
    }
  }
  // Guards against a loop that hardly runs. The base has 29 opening brackets, and 15 faults with
  // three comparisons at each give 1305.
  EXPECT_GT(compared, 1000u);
}

// What matplotlib really writes (lines, markers, glyphs as paths and as
// text, clip paths, hatches, an embedded image, a legend), and each of
// those files cut short: both checks give the same verdict and size.
TEST(SvgOnePass, AgreesOnMatplotlibFiles) {
  fs::path dir = rctest::make_temp_dir("svgonepass");
  const std::string script = R"PY(
import sys
import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt
import numpy as np
d = sys.argv[1]
fig, ax = plt.subplots(figsize=(3, 2))
ax.plot([1, 3, 2], "o-", label="a line")
ax.bar([0, 1], [1, 2], hatch="//", label="bars")
ax.set_title(r"Title $\alpha^2$")
ax.legend()
fig.savefig(d + "/lines.svg")
fig, ax = plt.subplots(figsize=(2, 2))
ax.imshow(np.arange(16).reshape(4, 4))
fig.savefig(d + "/image.svg")
plt.rcParams["svg.fonttype"] = "none"
fig, ax = plt.subplots(figsize=(2, 1))
ax.text(0.1, 0.5, "text <&> \u6e29\u5ea6")
fig.savefig(d + "/text.svg")
)PY";
  rctest::write_text(dir / "make.py", script);
  // The test needs this interpreter with matplotlib and numpy installed; the script gets the
  // output directory as its only argument.
  rctest::run_ok({"/usr/bin/python3", (dir / "make.py").string(), dir.string()});
  const SVGBudget normal;
  for (const char* name : {"lines.svg", "image.svg", "text.svg"}) {
    // parse_svg and measure_svg refuse a DOCTYPE, so the stock one is removed by hand here;
    // measure further down is given the file as it was saved.
    const std::string bytes = strip_matplotlib_doctype(rctest::read_all(dir / name));
    const std::string tree = tree_outcome(bytes, normal);
    // Only a size contains this separator, so the line makes sure that the files are accepted and
    // the two checks don't merely agree on a refusal.
    EXPECT_NE(tree.find(" x "), std::string::npos) << name << ": " << tree;
    EXPECT_EQ(one_pass_outcome(bytes, normal), tree) << name;
    // The file as measured by a listing.
    const auto facts = measure(dir / name);
    // Formats the numbers from the facts as tree_outcome does, so the file route is compared with
    // the size measured from memory.
    EXPECT_EQ(std::to_string(facts["w_pt"].get<double>()) + " x " + std::to_string(facts["h_pt"].get<double>()), tree)
        << name;
    // Starts with the empty document and grows by 97 bytes, so that cuts fall inside tags,
    // attribute values, image data and text. The code isn't stated, only that both checks give the
    // same one.
    for (size_t cut = 0; cut < bytes.size(); cut += 97) {
      const std::string part = bytes.substr(0, cut);
      EXPECT_EQ(one_pass_outcome(part, normal), tree_outcome(part, normal)) << name << " cut at " << cut;
    }
  }
  fs::remove_all(dir);
}
