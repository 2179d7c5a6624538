/*
 * Exercises the SVG writer from the outside: a test builds a small page in memory, has it written
 * to a real file, and compares the file's text and the reported facts with exact expectations.
 * Successful writes go through svg_write, and refused ones are wrapped in svg_code_of, which turns
 * the thrown error into a string that can be compared. The tests share no state but a temporary
 * directory and its file counter, so they can run in any order. Inside a test the order matters,
 * because several of them change one page or one set of inputs step by step.
 */
#include "quorvel/rendercore/svg/svgwriter.h"
#include "testpaths.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>

#include "core/hashing.h"
#include "quorvel/rendercore/codecs/raster.h"
#include "quorvel/rendercore/rendercore_testsupport.h"
#include "quorvel/rendercore/svg/svgasset.h"
#include "quorvel/rendercore/text/text_testsupport.h"

namespace sw = quorvel::rendercore::svgwriter;
namespace ir = quorvel::rendercore::ir;
namespace svg = quorvel::rendercore::svgasset;
namespace fs = std::filesystem;
using quorvel::core::Json;

namespace {

const fs::path SVG_FIXTURES = fs::path(QUORVEL_SOURCE_DIR) / "tests" / "fixtures" / "ir";

// The text is read back from disk after the write, so the checks see the bytes of the finished
// file and not an intermediate buffer.
struct SvgWritten {
  sw::WriteFacts facts;
  std::string text;
};

// The two statics live as long as the test process: one directory, and a counter that gives each
// call its own file, p1.svg, then p2.svg. The counter moves before the write, so a write that
// throws uses up its number and a later call never meets its path. Errors pass through to the
// caller, which is what svg_code_of relies on.
SvgWritten svg_write(const ir::Page& page, const sw::Inputs& inputs = {}) {
  static int n = 0;
  static fs::path dir = rctest::make_temp_dir("svgw");
  fs::path out = dir / ("p" + std::to_string(++n) + ".svg");
  SvgWritten w;
  w.facts = sw::write_svg(page, out, rctext::provider(), inputs);
  w.text = rctest::read_all(out);
  return w;
}

// Joins the error code with the params "reason" and "why" where they exist, so a hairline refusal
// reads "unsupported_capability:svg_hairline_unsupported" while a plain bad argument reads
// "invalid_argument". A call that does not throw gives "ok", which makes a missing failure show up
// as a mismatch. Exceptions of other types are not caught and fail the test by themselves.
std::string svg_code_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const quorvel::Error& e) {
    return e.code() + (e.params().contains("reason") ? ":" + e.params()["reason"].get<std::string>() : "") +
           (e.params().contains("why") ? ":" + e.params()["why"].get<std::string>() : "");
  }
  return "ok";
}

// The search resumes one character after each hit, not after the whole needle, so overlapping hits
// count: "aa" is found twice in "aaa". The needles used here cannot overlap themselves, so each
// count is a number of elements or attributes.
int svg_count(const std::string& hay, const std::string& needle) {
  int n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// The page keeps its default background, which the writer draws as a white rectangle; a test that
// wants none has to reset it. The height of 100 is the number to remember when reading the
// expected matrices, since it is the offset of the vertical flip.
ir::Page svg_base_page() {
  ir::Page p;
  p.width_pt = 200;
  p.height_pt = 100;
  return p;
}

// One black, opaque run of size 12 with its origin at (10, 50). The key must be the one under
// which the face was set in the page's resources. The expected strings depend on these numbers:
// the origin reappears in the matrices, and the size divided by the face's units per em is the
// glyph scale.
ir::ShapedText text_node(const std::string& key, std::vector<ir::Glyph> glyphs) {
  ir::ShapedText t;
  t.x = 10;
  t.y = 50;
  t.paint = ir::Paint{{0, 0, 0}, 1};
  t.runs = {ir::GlyphRun{key, 12, std::move(glyphs)}};
  return t;
}

// The hash is taken from the bytes handed in, so the resource matches its source as long as the
// test supplies the same bytes in Inputs. The identity tests break exactly this link.
ir::FileResource svg_file_res(const std::string& bytes, const std::string& kind) {
  return ir::FileResource{"src-" + kind, kind, quorvel::core::sha256_hex(bytes), "static", "s", std::nullopt};
}

}  // namespace

// Number formatting comes first because every expected string below is built from it. The value
// -1e-12 is the subtle case: at nine decimals it rounds to -0.000000000, trimming leaves "-0", and
// that must come out as "0".
TEST(SvgWriter, NumbersAndEmptyPages) {
  EXPECT_EQ(sw::num(1.0), "1");
  EXPECT_EQ(sw::num(-0.0), "0");
  EXPECT_EQ(sw::num(0.1234567891), "0.123456789");
  EXPECT_EQ(sw::num(-1e-12), "0");
  EXPECT_EQ(sw::num(12.5), "12.5");
  EXPECT_THROW(sw::num(std::numeric_limits<double>::infinity()), quorvel::Error);

  auto w = svg_write(svg_base_page());
  // The background lies outside the flipped group, and the group maps a page point (x, y) to (x,
  // 100 - y), since page coordinates grow upwards and SVG ones downwards. With nothing to
  // reference, the xlink namespace is not declared.
  EXPECT_EQ(w.text,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" "
            "width=\"200pt\" height=\"100pt\" viewBox=\"0 0 200 100\"><defs/><rect x=\"0\" y=\"0\" width=\"200\" "
            "height=\"100\" fill=\"rgb(100%,100%,100%)\"/><g transform=\"matrix(1 0 0 -1 0 100)\"/></svg>\n");
  ir::Page clear = svg_base_page();
  clear.background.reset();
  EXPECT_EQ(svg_write(clear).text.find("<rect"), std::string::npos);
  // The fourth member of Inputs is the text policy; the three empty maps only fill the places
  // before it.
  EXPECT_EQ(svg_code_of([&] { svg_write(svg_base_page(), sw::Inputs{{}, {}, {}, "glyphs"}); }), "invalid_argument");
}

TEST(SvgWriter, PathsGroupsClipsAndHairlines) {
  ir::Page p = svg_base_page();
  ir::Path path;
  path.segments = {{"M", {0, 0}}, {"L", {10, 0}}, {"Z", {}}};
  path.fill = ir::Paint{{0.5, 0.5, 0.5}, 0.25};
  ir::Stroke s;
  s.width = 2;
  s.dash = {3, 1};
  path.stroke = s;
  ir::Group g;
  // The group takes its own copy of the path, so the later change to path.stroke does not reach
  // this group.
  g.children = {path};
  g.opacity = 0.5;
  g.clip = ir::Path{{{"M", {0, 0}}, {"L", {5, 0}}, {"L", {5, 5}}, {"Z", {}}}, std::nullopt, std::nullopt, "evenodd", ""};
  p.children = {g};
  auto w = svg_write(p);
  EXPECT_NE(w.text.find("<path d=\"M0 0 L10 0 Z\" fill=\"rgb(50%,50%,50%)\" stroke=\"rgb(0%,0%,0%)\" "
                        "fill-rule=\"nonzero\" fill-opacity=\"0.25\" stroke-opacity=\"1\" stroke-width=\"2\" "
                        "stroke-linecap=\"butt\" stroke-linejoin=\"miter\" stroke-miterlimit=\"10\" "
                        "stroke-dasharray=\"3 1\" stroke-dashoffset=\"0\"/>"),
            std::string::npos)
      << w.text;
  EXPECT_NE(w.text.find("<clipPath id=\"quorvel-clip-1\" clipPathUnits=\"userSpaceOnUse\"><path d=\"M0 0 L5 0 L5 5 Z\" "
                        "clip-rule=\"evenodd\"/></clipPath>"),
            std::string::npos);
  EXPECT_NE(w.text.find("<g transform=\"matrix(1 0 0 1 0 0)\" opacity=\"0.5\" clip-path=\"url(#quorvel-clip-1)\">"),
            std::string::npos);
  EXPECT_EQ(w.facts.groups, 1);
  EXPECT_EQ(w.facts.transparency_groups, 1);
  // The clip outline is also written as a path element, but only the drawn path is counted.
  EXPECT_EQ(w.facts.paths, 1);
  // A stroke of width zero is refused with a reason, not dropped or given some small width. The
  // stroke is assigned again because the path holds a copy of it.
  s.width = 0;
  path.stroke = s;
  p.children = {path};
  EXPECT_EQ(svg_code_of([&] { svg_write(p); }), "unsupported_capability:svg_hairline_unsupported");
}

// Six nodes use variants of the same word. The plain, raised and bold runs stay live text, while
// the other three fall back to outlines, which gives the 3 and 3 checked below. Each variant is an
// independent copy of the shaped glyphs, so one change does not leak into the next.
TEST(SvgWriter, RunsAsTextOrOutlines) {
  auto face = rctext::provider().face_for("serif");
  ir::Page p = svg_base_page();
  p.resources.set("F", face->resource());
  auto hello = face->shape("Hi");
  auto bold = rctext::provider().face_for("serif", true);
  p.resources.set("B", bold->resource());
  std::vector<ir::Node> nodes;
  nodes.push_back(text_node("F", hello));                                   // text
  auto cont = hello;
  cont[0].text.clear();
  nodes.push_back(text_node("F", cont));                                    // starts inside a cluster
  auto notdef = hello;
  notdef[1].gid = 0;
  nodes.push_back(text_node("F", notdef));                                  // .notdef
  auto pua = hello;
  pua[0].text = "\xEE\x80\x80";
  nodes.push_back(text_node("F", pua));                                     // U+E000
  auto raised = hello;
  // A vertical offset alone does not force outlines; it is carried by a list of y values. That
  // attribute follows xml:space directly, so the needle counted below finds this run and none of
  // the others.
  raised[1].y_offset = 100;
  nodes.push_back(text_node("F", raised));                                  // a y list
  nodes.push_back(text_node("B", bold->shape("Hi")));                       // bold face
  p.children = nodes;
  auto w = svg_write(p);
  EXPECT_EQ(w.facts.text_objects, 6);
  EXPECT_EQ(w.facts.text_runs, 3);
  EXPECT_EQ(w.facts.text_fallback_runs, 3);
  EXPECT_EQ(w.facts.notdef_codes, 1);
  EXPECT_EQ(svg_count(w.text, "<text "), 3);
  EXPECT_EQ(svg_count(w.text, "preserve\" y=\""), 1) << w.text;
  EXPECT_NE(w.text.find("font-family=\"'Liberation Serif', 'Times New Roman', Times, serif\""), std::string::npos)
      << w.text;
  EXPECT_EQ(svg_count(w.text, "font-weight=\"700\""), 1);
  EXPECT_NE(w.text.find("xml:space=\"preserve\">Hi</text>"), std::string::npos);
  EXPECT_NE(w.text.find("xlink:href=\"#quorvel-glyph-"), std::string::npos);
  // One entry per face, not per run. The first face served both live text and fallback outlines,
  // so both flags are true at once. Nothing is embedded, because live text names its family and
  // leaves finding the font to the viewer.
  ASSERT_EQ(w.facts.fonts.size(), 2u);
  EXPECT_EQ(w.facts.fonts[0]["as_text"], true);
  EXPECT_EQ(w.facts.fonts[0]["outlined"], true);
  EXPECT_EQ(w.facts.fonts[0]["embedded"], false);

  // Outlines everywhere; synthetic italic and bold on the glyph uses.
  ir::Page q = svg_base_page();
  q.resources.set("F", face->resource());
  auto t = text_node("F", hello);
  t.runs[0].synth_italic = true;
  t.runs[0].synth_bold = true;
  q.children = {t};
  // Under this policy outlines are the requested form, so the run is not counted as a fallback
  // even though no live text is written.
  auto o = svg_write(q, sw::Inputs{{}, {}, {}, "outlines"});
  EXPECT_EQ(o.facts.text_runs, 0);
  EXPECT_EQ(o.facts.text_fallback_runs, 0);
  EXPECT_EQ(o.facts.outlined_glyphs, 2);
  // The scale turns font units into points. Synthetic italic is a shear of a quarter of that
  // scale, in the third matrix entry, so a point moves right by 0.25 of its height. The glyph
  // matrix has no flip of its own: outlines grow upwards like the page, and the page group flips
  // both together.
  double s = 12.0 / face->upem();
  EXPECT_NE(o.text.find("transform=\"matrix(" + sw::num(s) + " 0 " + sw::num(s * 0.25) + " " + sw::num(s) + " 10 50)\""),
            std::string::npos)
      << o.text;
  EXPECT_NE(o.text.find("stroke-linejoin=\"round\""), std::string::npos);
  EXPECT_EQ(o.text.find("<text"), std::string::npos);

  // The same page and inputs give the same bytes.
  EXPECT_EQ(svg_write(p).text, w.text);
}

// Three placements of two sources give two embedded images and three uses, so repeating a picture
// does not repeat its data.
TEST(SvgWriter, ImagesAreEmbeddedOnceAndChecked) {
  // 48 bytes are 4 by 4 pixels of 3 channels, and the largest value, 47 * 5 = 235, still fits in
  // one byte.
  std::string rgb(48, '\0');
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<char>(i * 5);
  std::string png = quorvel::rendercore::encode_png(quorvel::rendercore::RasterBuffer::from_bytes(4, 4, 3, rgb));
  std::string jpg = rctest::read_all(SVG_FIXTURES / "photo.jpg");
  ir::Page p = svg_base_page();
  p.resources.set("png", svg_file_res(png, "png"));
  p.resources.set("jpg", svg_file_res(jpg, "jpg"));
  ir::Image im;
  im.resource = "png";
  im.rect = {0, 0, 20, 20};
  p.children = {im, im};
  im.resource = "jpg";
  p.children.push_back(im);
  sw::Inputs in;
  in.files = {{"png", std::make_shared<const std::string>(png)}, {"jpg", std::make_shared<const std::string>(jpg)}};
  auto w = svg_write(p, in);
  EXPECT_EQ(svg_count(w.text, "<image "), 2);
  EXPECT_EQ(svg_count(w.text, "<use xlink:href=\"#quorvel-image-"), 3);
  EXPECT_EQ(svg_count(w.text, "data:image/jpeg;base64,"), 1);
  // The facts list placements and not distinct sources, in drawing order: entries 0 and 1 are the
  // same PNG and entry 2 is the JPEG, which keeps its own encoding.
  ASSERT_EQ(w.facts.images.size(), 3u);
  EXPECT_EQ(w.facts.images[0]["encoding"], "image/png");
  EXPECT_EQ(w.facts.images[2]["encoding"], "image/jpeg");
  EXPECT_EQ(w.facts.images[0]["width"], 4);
  sw::Inputs wrong = in;
  // The bytes are a valid image but hash differently from what the page declares for this key.
  // Copying Inputs copies the map, so the original entry stays intact for the next case.
  wrong.files["png"] = in.files["jpg"];
  EXPECT_EQ(svg_code_of([&] { svg_write(p, wrong); }), "source_identity");
  sw::Inputs missing = in;
  missing.files.erase("png");
  EXPECT_EQ(svg_code_of([&] { svg_write(p, missing); }), "source_bytes_missing");
}

// Follows one figure through the states of its representation: none declared, declared with other
// bytes, matching, and matching but containing text.
TEST(SvgWriter, ImportedPagesGoThroughTheirRepresentation) {
  std::string pdf = rctest::read_all(rctest::pdfs().figure);
  const std::string rep =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" width=\"40pt\" "
      "height=\"20pt\" viewBox=\"0 0 40 20\"><style>#a{fill: red} .b{stroke: blue}</style>"
      "<defs><clipPath id=\"c\"><rect width=\"5\" height=\"5\"/></clipPath></defs>"
      "<path id=\"a\" d=\"M0 0 L1 1\" clip-path=\"url(#c)\"/><use xlink:href=\"#a\"/></svg>";
  ir::Page p = svg_base_page();
  auto res = svg_file_res(pdf, "pdf");
  p.resources.set("fig", res);
  ir::ImportedPage ip;
  ip.resource = "fig";
  ip.rect = {0, 0, 80, 40};
  p.children = {ip, ip};
  sw::Inputs in;
  in.files = {{"fig", std::make_shared<const std::string>(pdf)}};
  EXPECT_EQ(svg_code_of([&] { svg_write(p, in); }), "unsupported_capability:svg_source_unavailable");
  res.svg_sha256 = quorvel::core::sha256_hex(rep);
  p.resources.set("fig", res);
  // One trailing space leaves the drawing the same but changes the hash, so the check is on exact
  // bytes.
  in.imported_svgs = {{"fig", std::make_shared<const std::string>(rep + " ")}};
  EXPECT_EQ(svg_code_of([&] { svg_write(p, in); }), "source_identity");
  in.imported_svgs = {{"fig", std::make_shared<const std::string>(rep)}};
  auto w = svg_write(p, in);
  // Two copies, each under its own wrapper, ids and rules scoped to it.
  EXPECT_EQ(svg_count(w.text, "<svg "), 3);
  // Ids come from one counter shared with the clips: the first placement takes clip 1 and source
  // 2, the second clip 3 and source 4. Ids inside the figure get the wrapper's prefix and so do
  // the references to them, otherwise both copies would define "a". Class rules keep their name
  // but are limited by the wrapper's id, so ".b" cannot style the rest of the page.
  for (const char* s : {"id=\"quorvel-source-2-a\"", "id=\"quorvel-source-4-a\"", "url(#quorvel-source-2-c)",
                        "xlink:href=\"#quorvel-source-4-a\"", "#quorvel-source-2 #quorvel-source-2-a{fill: red}",
                        "#quorvel-source-4 .b{stroke: blue}"})
    EXPECT_NE(w.text.find(s), std::string::npos) << s << "\n" << w.text;
  EXPECT_EQ(w.facts.imported_pages.size(), 2u);
  // A representation with text cannot go out under the outlines policy.
  std::string with_text = rep.substr(0, rep.size() - 6) + "<text>t</text></svg>";
  res.svg_sha256 = quorvel::core::sha256_hex(with_text);
  p.resources.set("fig", res);
  in.imported_svgs = {{"fig", std::make_shared<const std::string>(with_text)}};
  EXPECT_EQ(svg_write(p, in).facts.imported_text_elements, 1);  // counted once per representation
  in.text_policy = "outlines";
  EXPECT_EQ(svg_code_of([&] { svg_write(p, in); }), "unsupported_capability:svg_source_text_not_outlined");
}

// Everything the writer produces passes the boundary it is checked against.
TEST(SvgWriter, OutputPassesTheBoundary) {
  auto face = rctext::provider().face_for("sans-serif");
  ir::Page p = svg_base_page();
  p.resources.set("F", face->resource());
  // Text content needs & and < escaped, while quotation marks may stay as they are because they
  // only end attribute values.
  p.children = {text_node("F", face->shape("a & b < c \"quoted\""))};
  auto w = svg_write(p);
  EXPECT_NO_THROW(svg::parse_svg(w.text));
  EXPECT_NE(w.text.find("a &amp; b &lt; c \"quoted\""), std::string::npos) << w.text;
}

// The whole document of a page with every kind of element, byte for byte:
// attribute order, escaping, empty elements closed with "/>", definitions
// before the drawing, ids in emission order. Glyph outlines are compared
// with their path data left out (it is the font's).
TEST(SvgWriter, EveryKindOfElementKeepsItsBytes) {
  auto face = rctext::provider().face_for("serif");
  std::string rgb(12, '\0');
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<char>(i * 20);
  std::string png = quorvel::rendercore::encode_png(quorvel::rendercore::RasterBuffer::from_bytes(2, 2, 3, rgb));
  std::string pdf = rctest::read_all(rctest::pdfs().figure);
  // The line break between the elements and the loose word "tail" are there on purpose: character
  // data in a representation must survive the rewriting of its ids.
  const std::string rep =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" width=\"40pt\" "
      "height=\"20pt\" viewBox=\"0 0 40 20\"><path id=\"a\" d=\"M0 0 L1 1\"/>\n<use xlink:href=\"#a\"/>tail</svg>";
  ir::Page p = svg_base_page();
  p.resources.set("F", face->resource());
  p.resources.set("png", svg_file_res(png, "png"));
  auto res = svg_file_res(pdf, "pdf");
  res.svg_sha256 = quorvel::core::sha256_hex(rep);
  p.resources.set("fig", res);

  ir::Path dashed;
  dashed.segments = {{"M", {0.5, -1.25}}, {"C", {1, 2, 3, 4, 5, 6}}, {"Z", {}}};
  ir::Stroke s;
  s.width = 0.75;
  s.dash = {2, 1.5};
  s.dash_phase = 0.25;
  dashed.stroke = s;
  ir::Path filled;
  filled.segments = {{"M", {1, 1}}, {"L", {2, 2}}};
  filled.fill = ir::Paint{{1, 0.25, 0.125}, 0.5};
  filled.fill_rule = "evenodd";
  // A group without children is still written, closed with "/>" and carrying its own transform.
  ir::Group empty;
  empty.transform = {2, 0, 0, 2, 1, 1};
  ir::Group g;
  g.children = {dashed, filled, empty};
  g.opacity = 0.75;
  g.clip = ir::Path{{{"M", {0, 0}}, {"L", {50, 0}}, {"L", {50, 50}}, {"Z", {}}}, std::nullopt, std::nullopt, "nonzero", ""};

  auto raised = face->shape("a<&\"b");
  // The offset is in font units: 120 * 12 / 2048 = 0.703125 points. It appears as -0.703125
  // because live text sits in its own flipped matrix, where up is negative. The rise of 1.5 goes
  // into that matrix instead, as 50 + 1.5 = 51.5.
  raised[1].y_offset = 120;
  auto t = text_node("F", raised);
  t.runs[0].synth_bold = true;
  t.runs[0].synth_italic = true;
  t.runs[0].rise = 1.5;
  auto hidden = text_node("F", face->shape("x"));
  // An invisible run leaves only the empty group of its text object, with no text element and no
  // outlines.
  hidden.runs[0].invisible = true;

  ir::Image im;
  im.resource = "png";
  im.rect = {10, 10, 30, 20};
  im.rotate_cw_deg = 90;
  im.flip_h = true;
  im.opacity = 0.5;
  ir::ImportedPage ip;
  ip.resource = "fig";
  ip.rect = {100, 10, 80, 40};
  p.children = {g, t, hidden, im, ip};
  sw::Inputs in;
  in.files = {{"png", std::make_shared<const std::string>(png)}, {"fig", std::make_shared<const std::string>(pdf)}};
  in.imported_svgs = {{"fig", std::make_shared<const std::string>(rep)}};
  auto w = svg_write(p, in);
  // Ids run in the order of emission: clip 1, image 2, image clip 3, figure clip 4, figure wrapper
  // 5. The image matrix sends the unit square's corner (1, 1) to (40, 30), so the turned and
  // mirrored picture fills its rectangle exactly. The figure is 40 by 20 in a rectangle of 80 by
  // 40, hence the scale of 2. Its nested root loses the unit from its size and its namespace
  // declarations, which the outer root already has.
  EXPECT_EQ(w.text, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\""
            "http://www.w3.org/1999/xlink\" version=\"1.1\" width=\"200pt\" height=\"100pt\" viewBox=\"0 0 200 10"
            "0\"><defs><clipPath id=\"quorvel-clip-1\" clipPathUnits=\"userSpaceOnUse\"><path d=\"M0 0 L50 0 L50 "
            "50 Z\" clip-rule=\"nonzero\"/></clipPath><image id=\"quorvel-image-2\" x=\"0\" y=\"0\" width=\"1\" h"
            "eight=\"1\" preserveAspectRatio=\"none\" xlink:href=\"data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAA"
            "AAIAAAACCAIAAAD91JpzAAAAFklEQVR4nGNgENGwCUhhqOhZsOXEHQAXkgUpQMSsZQAAAABJRU5ErkJggg==\"/><clipPath id"
            "=\"quorvel-clip-3\" clipPathUnits=\"userSpaceOnUse\"><path d=\"M0 0 L1 0 L1 1 L0 1 Z\" clip-rule=\"n"
            "onzero\"/></clipPath><clipPath id=\"quorvel-clip-4\" clipPathUnits=\"userSpaceOnUse\"><path d=\"M0 0"
            " L40 0 L40 20 L0 20 Z\" clip-rule=\"nonzero\"/></clipPath></defs><rect x=\"0\" y=\"0\" width=\"200\""
            " height=\"100\" fill=\"rgb(100%,100%,100%)\"/><g transform=\"matrix(1 0 0 -1 0 100)\"><g transform=\""
            "matrix(1 0 0 1 0 0)\" opacity=\"0.75\" clip-path=\"url(#quorvel-clip-1)\"><path d=\"M0.5 -1.25 C1 2 "
            "3 4 5 6 Z\" fill=\"none\" stroke=\"rgb(0%,0%,0%)\" fill-rule=\"nonzero\" stroke-opacity=\"1\" stroke"
            "-width=\"0.75\" stroke-linecap=\"butt\" stroke-linejoin=\"miter\" stroke-miterlimit=\"10\" stroke-da"
            "sharray=\"2 1.5\" stroke-dashoffset=\"0.25\"/><path d=\"M1 1 L2 2\" fill=\"rgb(100%,25%,12.5%)\" str"
            "oke=\"none\" fill-rule=\"evenodd\" fill-opacity=\"0.5\"/><g transform=\"matrix(2 0 0 2 1 1)\" opacit"
            "y=\"1\"/></g><g fill=\"rgb(0%,0%,0%)\" fill-opacity=\"1\"><text transform=\"matrix(1 0 0 -1 10 51.5)"
            "\" x=\"0\" font-family=\"'Liberation Serif', 'Times New Roman', Times, serif\" font-size=\"12\" text"
            "-rendering=\"geometricPrecision\" xml:space=\"preserve\" y=\"0 -0.703125 0 0 0\" font-weight=\"700\""
            " font-style=\"italic\">a&lt;&amp;\"b</text></g><g fill=\"rgb(0%,0%,0%)\" fill-opacity=\"1\"/><g tran"
            "sform=\"matrix(0 20 30 0 10 10)\" opacity=\"0.5\" clip-path=\"url(#quorvel-clip-3)\"><use xlink:href"
            "=\"#quorvel-image-2\" transform=\"matrix(1 0 0 -1 0 1)\"/></g><g transform=\"matrix(2 0 0 2 100 10)\""
            " opacity=\"1\" clip-path=\"url(#quorvel-clip-4)\"><g id=\"quorvel-source-5\" transform=\"matrix(1 0 "
            "0 -1 0 20)\"><svg width=\"40\" height=\"20\" viewBox=\"0 0 40 20\" x=\"0\" y=\"0\" preserveAspectRat"
            "io=\"none\"><path id=\"quorvel-source-5-a\" d=\"M0 0 L1 1\"/>\n<use xlink:href=\"#quorvel-source-5-a"
            "\"/>tail</svg></g></g></g></svg>\n") << w.text;

  ir::Page q = svg_base_page();
  q.resources.set("F", face->resource());
  // The private-use character at the end sends the whole run to outlines, including the two
  // ordinary letters before it.
  auto o = text_node("F", face->shape("Hi\xEE\x80\x80"));
  o.runs[0].synth_bold = true;
  q.children = {o};
  // Only paths with an id directly followed by d match, which here means the glyph definitions.
  // The id is kept, so the numbering is still compared.
  std::string outlined = std::regex_replace(svg_write(q).text, std::regex("<path id=\"([^\"]*)\" d=\"[^\"]*\"/>"),
                                            "<path id=\"$1\" d=\"...\"/>");
  // Each use moves on by the advances before it: 1479 units * 0.005859375 = 8.666015625 takes the
  // second glyph from 10 to 18.666015625. The bold stroke width is in font units too, so 82.963
  // becomes about 0.486 points on the page.
  EXPECT_EQ(outlined, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\""
            "http://www.w3.org/1999/xlink\" version=\"1.1\" width=\"200pt\" height=\"100pt\" viewBox=\"0 0 200 10"
            "0\"><defs><path id=\"quorvel-glyph-1\" d=\"...\"/><path id=\"quorvel-glyph-2\" d=\"...\"/><path id=\""
            "quorvel-glyph-3\" d=\"...\"/></defs><rect x=\"0\" y=\"0\" width=\"200\" height=\"100\" fill=\"rgb(10"
            "0%,100%,100%)\"/><g transform=\"matrix(1 0 0 -1 0 100)\"><g fill=\"rgb(0%,0%,0%)\" fill-opacity=\"1\""
            "><use xlink:href=\"#quorvel-glyph-1\" transform=\"matrix(0.005859375 0 0 0.005859375 10 50)\" stroke"
            "=\"rgb(0%,0%,0%)\" stroke-opacity=\"1\" stroke-width=\"82.962962963\" stroke-linejoin=\"round\"/><us"
            "e xlink:href=\"#quorvel-glyph-2\" transform=\"matrix(0.005859375 0 0 0.005859375 18.666015625 50)\" "
            "stroke=\"rgb(0%,0%,0%)\" stroke-opacity=\"1\" stroke-width=\"82.962962963\" stroke-linejoin=\"round\""
            "/><use xlink:href=\"#quorvel-glyph-3\" transform=\"matrix(0.005859375 0 0 0.005859375 22 50)\" strok"
            "e=\"rgb(0%,0%,0%)\" stroke-opacity=\"1\" stroke-width=\"82.962962963\" stroke-linejoin=\"round\"/></"
            "g></g></svg>\n") << outlined;
}
