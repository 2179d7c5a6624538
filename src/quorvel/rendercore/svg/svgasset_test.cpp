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

const std::string NS = "xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\"";

std::string doc(const std::string& inner, const std::string& root_attrs = "width=\"10\" height=\"10\"") {
  return "<svg " + NS + " " + root_attrs + ">" + inner + "</svg>";
}

// The refusal code of parse_svg, or "" when the document passes.
std::string verdict(const std::string& bytes, const SVGBudget& budget = {}) {
  try {
    parse_svg(bytes, budget);
    return "";
  } catch (const SVGError& e) {
    return e.code();
  }
}

std::string png_data_uri(uint32_t w, uint32_t h) {
  std::string b = "\x89PNG\r\n\x1a\n";
  b += std::string("\0\0\0\x0d", 4) + "IHDR";
  for (uint32_t v : {w, h})
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<char>((v >> s) & 0xFF));
  b += std::string("\x08\x06\0\0\0", 5) + std::string(4, '\0');
  return "data:image/png;base64," + quorvel::core::base64_encode(b);
}

std::string jpeg_data_uri(uint8_t sof) {
  // SOI, an APP0 segment, a frame header of 3 x 2 pixels, EOI.
  std::string b = "\xFF\xD8";
  b += std::string("\xFF\xE0\x00\x04\x00\x00", 6);
  b += std::string("\xFF") + static_cast<char>(sof) + std::string("\x00\x0B\x08\x00\x02\x00\x03\x01\x01\x11\x00", 11);
  b += "\xFF\xD9";
  return "data:image/jpeg;base64," + quorvel::core::base64_encode(b);
}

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

TEST(SvgBoundary, RefusalTable) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string code;
  };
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
  auto outcome = [](const auto& run) -> std::string {
    try {
      return run().dump();
    } catch (const UnsupportedSVG& e) {
      return e.reason();
    }
  };
  for (const auto& c : cases) {
    rctest::write_text(dir / "a.svg", c.bytes);
    const std::string full = outcome([&] { return read(dir / "a.svg").facts(); });
    EXPECT_EQ(outcome([&] { return measure(dir / "a.svg"); }), full) << c.name;
    if (!c.code.empty() && c.code != "svg_dtd_forbidden") EXPECT_EQ(full, c.code) << c.name;
  }
  fs::remove_all(dir);
}

TEST(SvgBoundary, BudgetsStopAtTheFirstExcess) {
  SVGBudget small;
  small.max_bytes = 200;
  std::string base = doc("");
  std::string exact = base + std::string(200 - base.size(), ' ');
  EXPECT_EQ(verdict(exact, small), "");
  EXPECT_EQ(verdict(exact + " ", small), "svg_resource_limit");
  SVGBudget shallow;
  shallow.max_depth = 3;
  EXPECT_EQ(verdict(doc("<g><g/></g>"), shallow), "");
  EXPECT_EQ(verdict(doc("<g><g><g/></g></g>"), shallow), "svg_resource_limit");
  SVGBudget few;
  few.max_text_chars = 3;
  EXPECT_EQ(verdict(doc("<text>abc</text>"), few), "");
  EXPECT_EQ(verdict(doc("<text>abcd</text>"), few), "svg_resource_limit");
}

// A document parsed again (the writer's check, then the inspection) is
// handed over only for the same bytes under the same budget: a smaller
// budget still refuses, and a file gives the document its bytes give.
TEST(SvgBoundary, ParsingAgainKeepsEveryBudget) {
  std::string text = doc("<g><g><g/></g></g>");
  auto first = parse_svg(text);
  SVGBudget shallow;
  shallow.max_depth = 3;
  EXPECT_EQ(verdict(text, shallow), "svg_resource_limit");
  auto again = parse_svg(text);
  ASSERT_EQ(again->elements.size(), first->elements.size());
  fs::path file = fs::temp_directory_path() / ("svgasset-again-" + std::to_string(::getpid()) + ".svg");
  std::ofstream(file, std::ios::binary) << text;
  auto from_file = parse_svg_file(file, SVGBudget{}, 7);
  fs::remove(file);
  ASSERT_EQ(from_file->elements.size(), first->elements.size());
  for (size_t i = 0; i < first->elements.size(); ++i) EXPECT_EQ(from_file->elements[i].name, first->elements[i].name);
  SVGBudget few;
  few.max_elements = 2;
  parse_svg(text);
  EXPECT_EQ(verdict(text, few), "svg_resource_limit");
  // Bytes of the same length that differ in one place, or a prefix, are
  // judged on their own.
  std::string other = text;
  other.replace(other.find("<g/>"), 4, "<q/>");
  parse_svg(text);
  EXPECT_EQ(verdict(other), "svg_unsafe_element");
  parse_svg(text);
  EXPECT_EQ(verdict(text.substr(0, text.size() - 7)), "svg_unparseable");
  // Read from a file in small chunks, the first difference may come late:
  // the bytes before it are still judged.
  const std::string with_dtd = text.substr(0, text.size() - 6) + "<!DOCTYPE x></svg>";
  const std::string bad_utf8 = text.substr(0, text.size() - 6) + "\xC3(</svg>";
  const std::pair<std::string, std::string> late[] = {
      {other, "svg_unsafe_element"}, {with_dtd, "svg_dtd_forbidden"}, {bad_utf8, "svg_encoding_unsupported"}, {text, ""}};
  for (const auto& [bytes, code] : late) {
    for (size_t chunk : {1, 5, 4096}) {
      std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
      parse_svg(text);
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
  crlf.replace(crlf.find("EN\"\n"), 4, "EN\"\r\n");
  EXPECT_EQ(verdict(strip_matplotlib_doctype(crlf)), "");
  const std::string subset = "<!DOCTYPE svg [<!ENTITY a \"b\">]>" + doc("");
  EXPECT_EQ(strip_matplotlib_doctype(subset), subset);
  // The line break after the declaration stays.
  std::string stripped = strip_matplotlib_doctype(MPL);
  EXPECT_NE(stripped.find("?>\n\n<svg"), std::string::npos);
}

TEST(SvgAsset, ReadMeasuresAndRefuses) {
  fs::path dir = rctest::make_temp_dir("svgasset");
  struct Case {
    std::string root;
    double w, h;  // 0: refused with svg_dimensions
  };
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
        ADD_FAILURE() << c.root << " passed";
      } catch (const UnsupportedSVG& e) {
        EXPECT_EQ(e.reason(), "svg_dimensions") << c.root;
        EXPECT_EQ(e.code(), "svg_asset_unsupported");
        EXPECT_EQ(e.params()["reason"], "svg_dimensions");
      }
      continue;
    }
    Asset a = read(f);
    EXPECT_NEAR(a.w_pt, c.w, 1e-3) << c.root;
    EXPECT_NEAR(a.h_pt, c.h, 1e-3) << c.root;
  }
  // matplotlib's own output is served without its DOCTYPE.
  rctest::write_text(dir / "mpl.svg", MPL);
  Asset a = read(dir / "mpl.svg");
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
  EXPECT_THROW(read(dir / "missing.svg"), std::system_error);
  fs::remove_all(dir);
}

// Hostile documents that try to make the reader do unbounded work or reach
// outside the file.
TEST(SvgBoundary, HostileDocuments) {
  const std::string laughs =
      "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">"
      "<!ENTITY lol2 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">"
      "<!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\">]>" +
      doc("<text>&lol3;</text>");
  const std::string external_entity =
      "<!DOCTYPE svg [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>" + doc("<text>&x;</text>");
  const std::string spaced_doctype = "< !DOCTYPE svg>" + doc("");
  std::string deep;
  for (int i = 0; i < 128; ++i) deep += "<g>";
  for (int i = 0; i < 128; ++i) deep += "</g>";
  std::string deep_ok;
  for (int i = 0; i < 127; ++i) deep_ok += "<g>";
  for (int i = 0; i < 127; ++i) deep_ok += "</g>";
  std::string many_attrs = "<rect";
  for (int i = 0; i < 65; ++i) many_attrs += " a" + std::to_string(i) + "=\"1\"";
  many_attrs += "/>";
  std::string many_elements;
  for (int i = 0; i < 200000; ++i) many_elements += "<g/>";  // with the root: one too many
  struct Case {
    const char* name;
    std::string bytes;
    std::string code;
  };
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
  const std::string rect = "<rect fill=\"" + std::string(10, 'a') + "\"/>";  // 14 characters
  EXPECT_EQ(verdict(doc(rect + rect, ""), small), "");
  EXPECT_EQ(verdict(doc(rect + rect + rect, ""), small), "svg_resource_limit");
  const std::string huge_attr = doc("<desc title=\"" + std::string(25165824, 'a') + "\"/>", "");
  EXPECT_EQ(verdict(huge_attr), "svg_resource_limit");
}

TEST(SvgBoundary, ByteBudgetAtItsEdge) {
  std::string base = doc("");
  std::string exact = base + std::string(33554432 - base.size(), ' ');
  EXPECT_EQ(verdict(exact), "");
  EXPECT_EQ(verdict(exact + " "), "svg_resource_limit");
}

TEST(SvgBoundary, CanonicalDigestIgnoresDateAndSaltedIds) {
  auto save = [](const std::string& date, const std::string& salt, const std::string& x) {
    std::string s = MPL;
    s.replace(s.find("2024-01-01T00:00:00"), 19, date);
    for (size_t at = s.find("p1a2b3c"); at != std::string::npos; at = s.find("p1a2b3c", at + salt.size()))
      s.replace(at, 7, salt);
    s.replace(s.find("x=\"57.6\""), 8, "x=\"" + x + "\"");
    return s;
  };
  std::string a = canonical_digest(save("2024-01-01T00:00:00", "p1a2b3c", "57.6"));
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a, canonical_digest(save("2025-06-30T12:34:56", "p9f8e7d", "57.6")));
  EXPECT_NE(a, canonical_digest(save("2024-01-01T00:00:00", "p1a2b3c", "57.7")));
  // Text placement between children is part of the drawing.
  EXPECT_NE(canonical_digest(doc("<text>a<tspan>b</tspan></text>")),
            canonical_digest(doc("<text><tspan>b</tspan>a</text>")));
  EXPECT_THROW(canonical_digest(doc("<script/>")), SVGError);
}

// A file read in chunks gets the verdict of the same bytes read whole,
// wherever the chunk boundaries fall.
TEST(SvgBoundary, ChunkedFilesGetTheSameVerdict) {
  fs::path dir = rctest::make_temp_dir("svgchunks");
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
  EXPECT_THROW(parse_svg_file(big, small, 16), SVGError);
  EXPECT_THROW(parse_svg_file(dir / "missing.svg"), std::system_error);
}
