/*
 * Checks the render plan by compiling small JSON canvases and comparing the resulting pages,
 * problems and errors with values worked out from the same millimetre boxes. The helpers build
 * panel and text objects with one fixed box, and the tests change single members of them and
 * compile them on a page of 100 × 80 mm. Faces come from one shared layout provider and files from
 * the fixture folder; tests about refused faces bring their own provider. One test goes further:
 * it writes the compiled page as a PDF, has mutool read it back and compares glyph positions with
 * those of the text layouts.
 */
#include "quorvel/rendercore/plan/plan.h"
#include "testpaths.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <regex>

#include "core/process.h"
#include "core/strutil.h"
#include "quorvel/rendercore/ir/irjson.h"
#include "quorvel/rendercore/pdf/pdfwriter.h"
#include "quorvel/rendercore/text/text_testsupport.h"
#include "quorvel/rendercore/text/vertical.h"

namespace pl = quorvel::rendercore::plan;
namespace ir = quorvel::rendercore::ir;
namespace ty = quorvel::rendercore::typography;
namespace src = quorvel::rendercore::sources;
namespace sf = quorvel::rendercore::sourcefont;
using quorvel::core::Json;

namespace {

// Points per millimetre, about 2.8346: a box at x_mm 10 starts at 28.35 pt.
constexpr double MM = 72.0 / 25.4;

// Built on first use and kept for the whole process, so its address can serve as a default
// argument and stay valid in every CompileServices that holds it.
ty::HbLayoutProvider& layout_provider() {
  static ty::HbLayoutProvider p(rctext::provider());
  return p;
}

// Looks files up in the fixture folder, which is why panel ids in these tests are plain file names
// such as badge.png.
const src::StaticSourceResolver& resolver() {
  static src::StaticSourceResolver r(std::filesystem::path(QUORVEL_SOURCE_DIR) / "tests" / "fixtures" / "ir");
  return r;
}

// Stands in for both the shape and the arrow geometry. It reads only the object's id, so a shape
// name nobody knows still compiles, and its points are in the box's own space with the origin at
// the top left.
std::vector<ir::Path> one_rect(const Json& obj, double w, double h) {
  ir::Path p;
  p.segments = {{"M", {0, 0}}, {"L", {w, 0}}, {"L", {w, h}}, {"Z", {}}};
  p.stroke = ir::Stroke{};
  p.stroke->width = 1;
  p.object_id = obj.value("id", "");
  return {p};
}

// The result keeps pointers to the faces and the formula layouts and owns neither: both must
// outlive every compile that uses it.
pl::CompileServices services(ty::FaceProvider* faces = &layout_provider(), const Json* math = nullptr) {
  pl::CompileServices s;
  s.sources = &resolver();
  s.faces = faces;
  s.math = math;
  s.shape_paths = one_rect;
  s.arrow_paths = one_rect;
  return s;
}

// The file name doubles as the object's id. Members of `extra` replace those of the same key, so a
// test can spoil one value, or set it to null, and leave the rest of the box valid.
Json panel(const std::string& file, Json extra = Json::object()) {
  Json o = {{"type", "panel"}, {"id", file}, {"x_mm", 10}, {"y_mm", 20}, {"w_mm", 40}, {"h_mm", 30}};
  for (auto& [k, v] : extra.items()) o[k] = v;
  return o;
}

Json text(const std::string& t, Json extra = Json::object()) {
  Json o = {{"type", "text"}, {"id", "t1"}, {"text", t}, {"x_mm", 10}, {"y_mm", 20}, {"w_mm", 40}, {"h_mm", 30}};
  for (auto& [k, v] : extra.items()) o[k] = v;
  return o;
}

// Reads each frozen source's bytes into a map under the resource key the page's nodes refer to, so
// the writer can find a panel's file by its resource.
void rendercore_write(const pl::CompiledPage& page, const std::filesystem::path& out) {
  quorvel::rendercore::pdfwriter::Files files;
  for (const auto& [key, frozen] : page.sources)
    files[key] = std::make_shared<const std::string>(src::read_frozen(frozen));
  quorvel::rendercore::pdfwriter::write_pdf(page.page, out, rctext::provider(), files);
}

// The page is 80 mm high, so the helpers' box (y 20, height 30) has its lower edge 30 mm above the
// page bottom; the expected y values below rest on this.
pl::CompiledPage compile(const Json& objects, const pl::CompileServices& s = services()) {
  return pl::compile_page(100, 80, objects, s);
}

// Gives the code of the error thrown, or an empty string when nothing is thrown, so an expected
// code of "" means the call must succeed. Exceptions of other types pass through and fail the
// test.
template <typename F>
std::string plan_code_of(F&& f) {
  try {
    f();
  } catch (const quorvel::Error& e) {
    return e.code();
  }
  return "";
}

// A provider whose user faces are refused with a fixed reason, counting asks.
struct RefusingFaces : ty::HbLayoutProvider {
  RefusingFaces() : ty::HbLayoutProvider(rctext::provider()) {}
  std::string reason = "not_found";
  int asked = 0;
  ty::FacePtr user_face(const sf::FaceRef&) override {
    // Counted before the throw, so refused requests are included in the total.
    ++asked;
    throw sf::UserFontUnavailable(reason);
  }
};

}  // namespace

TEST(Plan, EmptyPagesAndScope) {
  auto white = compile(Json::array());
  EXPECT_TRUE(white.page.children.empty());
  EXPECT_EQ(white.page.background, (ir::RGB{1, 1, 1}));
  EXPECT_NEAR(white.page.width_pt, 100 * MM, 1e-9);
  pl::PlanRequest req;
  req.canvas = Json{{"page_w_mm", 100}, {"page_h_mm", 80}, {"objects", Json::array()}};
  req.background = "transparent";
  // The gaps are listed per format in request order, so index 1 below is eps.
  req.formats = {"pdf", "eps"};
  auto plan = pl::compile_plan(req, services());
  EXPECT_FALSE(plan.page.background);
  ASSERT_EQ(plan.unsupported.size(), 2u);
  EXPECT_TRUE(plan.unsupported[1].second.empty()) << "a transparent page has no background gap";
  req.background = "white";
  plan = pl::compile_plan(req, services());
  ASSERT_FALSE(plan.unsupported[1].second.empty());
  EXPECT_EQ(plan.unsupported[1].second[0].operation, "page_background");
  // The canvas is still set here, so the scope alone causes the refusal; the request after it has
  // the default scope and no canvas, and gets the same code.
  req.scope = "original";
  EXPECT_EQ(plan_code_of([&] { pl::compile_plan(req, services()); }), "scope_not_compiled");
  pl::PlanRequest none;
  EXPECT_EQ(plan_code_of([&] { pl::compile_plan(none, services()); }), "scope_not_compiled");
}

TEST(Plan, RefusesBadObjects) {
  struct Case {
    std::string name;
    Json object;
    // The expected code; empty for an object that must compile, as the shape of zero height does
    // while a text or panel with an empty side is refused.
    std::string code;
  } cases[] = {
      {"not a map", Json(3), "bad_object"},
      {"unknown type", Json{{"type", "blob"}, {"id", "b"}}, "bad_object"},
      {"text of zero width", text("a", {{"w_mm", 0}}), "bad_object"},
      {"panel of zero height", panel("badge.png", {{"h_mm", 0}}), "bad_object"},
      {"negative width", text("a", {{"w_mm", -1}}), "bad_object"},
      {"missing box", Json{{"type", "text"}, {"id", "t"}, {"text", "a"}}, "bad_object"},
      {"box as text", text("a", {{"x_mm", "3"}}), "bad_object"},
      {"missing file", panel("nope.png"), "source"},
      {"shape of zero height", Json{{"type", "shape"}, {"id", "s"}, {"x_mm", 1}, {"y_mm", 1}, {"w_mm", 5}, {"h_mm", 0}},
       ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(plan_code_of([&] { compile(Json::array({c.object})); }), c.code) << c.name;
  // The same three objects were shown to throw by the table above, so the blocks from here on only
  // look at the details the error carries.
  try {
    compile(Json::array({text("a", {{"w_mm", 0}})}));
  } catch (const pl::PlanError& e) {
    EXPECT_EQ(e.params()["id"], "t1");
    EXPECT_EQ(std::string(e.what()), "t1: w_mm/h_mm 必须为正（0 × 30）");
  }
  try {
    compile(Json::array({Json(3)}));
  } catch (const pl::PlanError& e) {
    EXPECT_EQ(e.params()["reason"], "not_an_object");
  }
  try {
    compile(Json::array({panel("nope.png")}));
  } catch (const pl::PlanError& e) {
    // A file that cannot be resolved has the plan's own code, "source"; the resolver's code
    // travels in the params beside the object's id.
    EXPECT_EQ(e.params()["source_code"], "source_missing");
    EXPECT_EQ(e.params()["id"], "nope.png");
  }
  // A crop outside the unit square, or one without its numbers, is the
  // object's own fault.
  EXPECT_EQ(plan_code_of([&] { compile(Json::array({panel("badge.png", {{"crop", {{"x", 0.5}, {"y", 0}, {"w", 0.7}, {"h", 1}}}})})); }),
            "bad_object");
  // Only x is given. The crop above it has all four numbers, but 0.5 + 0.7 = 1.2 passes the right
  // edge.
  EXPECT_EQ(plan_code_of([&] { compile(Json::array({panel("badge.png", {{"crop", {{"x", 0}}}})})); }), "bad_object");
}

// The check of one object is the plan's own: what it refuses, compiling
// refuses with the same words and params, and what it lets pass compiles.
TEST(Plan, TheObjectCheckIsWhatCompilingRefuses) {
  // Flat on purpose: a horizontal arrow has a box of height 0 and must still be drawable.
  Json arrow = {{"type", "arrow"}, {"id", "a"}, {"x_mm", 1}, {"y_mm", 1}, {"w_mm", 10}, {"h_mm", 0},
                {"start", {{"rx", 0}, {"ry", 0}}}, {"end", {{"rx", 1}, {"ry", 0}}}};
  Json shape = {{"type", "shape"}, {"id", "s"}, {"shape", "rect"}, {"x_mm", 1}, {"y_mm", 1}, {"w_mm", 10}, {"h_mm", 5}};
  // Takes the object by value, so the base objects stay valid for the following rows.
  auto with = [](Json o, Json extra) {
    for (auto& [k, v] : extra.items()) o[k] = v;
    return o;
  };
  auto without = [](Json o, const char* key) {
    o.erase(key);
    return o;
  };
  struct Case {
    // Some rows differ only in context. A fill_opacity of 1.5 is refused beside a fill, while 7 or
    // "half" passes on a shape without one. A rotation of "45" is refused, yet an empty string
    // passes. And 1e308 is a finite number of millimetres, but about 2.83 times as many points no
    // longer fits a double.
    Json object;
    std::string field, reason;  // empty: drawable
  } cases[] = {
      {Json(3), "", "not_an_object"},
      {Json{{"type", "group"}, {"id", "g"}, {"x_mm", 1}, {"y_mm", 1}, {"w_mm", 3}, {"h_mm", 3}}, "type", "unknown_type"},
      {Json{{"id", "g"}, {"x_mm", 1}, {"y_mm", 1}, {"w_mm", 3}, {"h_mm", 3}}, "type", "unknown_type"},
      {without(panel("badge.png"), "id"), "id", "missing_id"},
      {with(panel("badge.png"), {{"id", 7}}), "id", "missing_id"},
      {without(panel("badge.png"), "w_mm"), "w_mm", "missing_box"},
      {without(text("a"), "x_mm"), "x_mm", "missing_box"},
      {with(text("a"), {{"y_mm", true}}), "y_mm", "missing_box"},
      {with(text("a"), {{"x_mm", 1e308}}), "x_mm", "bad_box"},
      {with(text("a"), {{"h_mm", 0}}), "h_mm", "empty_box"},
      {with(shape, {{"w_mm", -2}}), "w_mm", "empty_box"},
      {with(text("a"), {{"rotation_deg", "45"}}), "rotation_deg", "bad_rotation"},
      {with(shape, {{"rotation_deg", Json::array({90})}}), "rotation_deg", "bad_rotation"},
      {with(panel("badge.png"), {{"rotation", "left"}}), "rotation", "bad_rotation"},
      {with(panel("badge.png"), {{"crop", {{"x", 0}, {"y", 0}, {"w", "1"}, {"h", 1}}}}), "crop", "bad_crop"},
      {with(panel("badge.png"), {{"crop", {{"x", 0.5}, {"y", 0}, {"w", 0.7}, {"h", 1}}}}), "crop", "bad_crop"},
      {with(text("a"), {{"size_pt", 0}}), "size_pt", "bad_size"},
      {with(text("a"), {{"size_pt", -5}}), "size_pt", "bad_size"},
      {without(arrow, "start"), "start", "missing_end"},
      {with(arrow, {{"end", "right"}}), "end", "missing_end"},
      {with(shape, {{"fill", "#ff0000"}, {"fill_opacity", 1.5}}), "fill_opacity", "bad_opacity"},
      // Drawable: values the plan reads leniently, zero-sized shapes and
      // arrows, hidden objects (never drawn).
      {with(text("a"), {{"size_pt", "large"}, {"rotation_deg", ""}, {"font_family", 3}}), "", ""},
      {with(shape, {{"fill_opacity", 7}}), "", ""},
      {arrow, "", ""},
      {with(shape, {{"w_mm", 0}, {"shape", "no-such-shape"}, {"fill_opacity", "half"}}), "", ""},
      {with(panel("badge.png"), {{"rotation", nullptr}, {"crop", "none"}, {"opacity", "x"}}), "", ""},
      {Json{{"type", "group"}, {"hidden", true}}, "", ""},
  };
  for (const auto& c : cases) {
    // The whole object serves as the label of a failure, since the rows have no names.
    std::string name = c.object.dump();
    if (c.reason.empty()) {
      // A drawable object has to pass twice: the check alone must not refuse it, and neither may
      // the full compile with its sources, fonts and geometry.
      EXPECT_NO_THROW(pl::check_object(c.object)) << name;
      EXPECT_NO_THROW(compile(Json::array({c.object}))) << name;
      continue;
    }
    // Filled by two separate calls on the same object and then compared whole, so a param or word
    // that appears on one side only fails the test.
    Json checked, compiled;
    std::string checked_words, compiled_words;
    try {
      pl::check_object(c.object);
    } catch (const pl::PlanError& e) {
      checked = e.params();
      checked_words = e.what();
    }
    try {
      compile(Json::array({c.object}));
    } catch (const pl::PlanError& e) {
      EXPECT_EQ(e.code(), "bad_object") << name;
      compiled = e.params();
      compiled_words = e.what();
    }
    EXPECT_EQ(checked.value("field", "?"), c.field) << name;
    EXPECT_EQ(checked.value("reason", "?"), c.reason) << name;
    // Ties the table to the published list: a reason used by the plan has to be one that callers
    // can look up in OBJECT_PROBLEMS.
    EXPECT_NE(std::find(pl::OBJECT_PROBLEMS.begin(), pl::OBJECT_PROBLEMS.end(), c.reason), pl::OBJECT_PROBLEMS.end());
    EXPECT_EQ(compiled, checked) << name;
    EXPECT_EQ(compiled_words, checked_words) << name;
  }
}

TEST(Plan, HiddenObjectsCostNothing) {
  // Each object would be refused if it were drawn: an unknown type, a missing file, a text without
  // box or id. The number 1 counts as hidden just as true does.
  auto page = compile(Json::array({Json{{"type", "blob"}, {"id", "x"}, {"hidden", true}},
                                   panel("nope.png", {{"hidden", 1}}), Json{{"type", "text"}, {"hidden", true}}}));
  EXPECT_TRUE(page.page.children.empty());
  // Hidden objects are reported in paint order, and one without an id leaves an empty string
  // rather than being left out.
  EXPECT_EQ(page.dropped_hidden, (std::vector<std::string>{"x", "nope.png", ""}));
}

TEST(Plan, Panels) {
  struct Case {
    // Halves go to the even quarter: 135 / 90 = 1.5 becomes 2, hence 180, and 225 / 90 = 2.5 also
    // becomes 2. 315 / 90 = 3.5 becomes 4, which is 360 and wraps to 0.
    double rotation, want;
  } cases[] = {{45, 0}, {135, 180}, {225, 180}, {315, 0}, {-90, 270}, {90, 90}, {450, 90}};
  for (const auto& c : cases) EXPECT_EQ(pl::snap_rotation(c.rotation), c.want) << c.rotation;
  auto page = compile(Json::array({panel("badge.png", {{"rotation", 135}, {"flip_h", true}, {"opacity", 3},
                                                       {"crop", {{"x", 0.1}, {"y", 0.2}, {"w", 0.5}, {"h", 0.5}}}}),
                                   panel("badge.png", {{"id", "badge.png"}, {"x_mm", 50}}),
                                   panel("figure.pdf", {{"rotation", ""}})}));
  ASSERT_EQ(page.page.children.size(), 3u);
  const auto* img = page.page.children[0].as<ir::Image>();
  ASSERT_TRUE(img);
  EXPECT_EQ(img->rotate_cw_deg, 180);
  EXPECT_TRUE(img->flip_h);
  // The opacity of 3 was cut to the upper limit instead of refusing the panel.
  EXPECT_EQ(img->opacity, 1);
  EXPECT_NEAR(img->rect.x, 10 * MM, 1e-9);
  // The IR measures from the page bottom to the box's lower edge: 80 - 20 - 30 = 30 mm, about
  // 85.04 pt.
  EXPECT_NEAR(img->rect.y, 80 * MM - 20 * MM - 30 * MM, 1e-9);
  // The crop stays in fractions of the source, untouched by the half turn and the flip recorded
  // beside it.
  EXPECT_EQ(img->crop, (ir::Rect{0.1, 0.2, 0.5, 0.5}));
  // Two panels of one file share one resource and one frozen source.
  EXPECT_EQ(page.page.children[1].as<ir::Image>()->resource, img->resource);
  // One for badge.png, used by two panels, and one for figure.pdf. The order is that of first use,
  // so the badge comes first.
  ASSERT_EQ(page.sources.size(), 2u);
  EXPECT_EQ(page.sources[0].first, img->resource);
  EXPECT_EQ(img->resource.rfind("file:", 0), 0u);
  EXPECT_EQ(img->resource.size(), 5 + 16 + 1 + 16);
  const auto* pdf = page.page.children[2].as<ir::ImportedPage>();
  ASSERT_TRUE(pdf);
  // An empty rotation is read as no rotation.
  EXPECT_EQ(pdf->rotate_cw_deg, 0);
  EXPECT_EQ(pdf->page_index, 0);
  // An SVG export lists the static PDF panel without SVG representation.
  auto gaps = ir::unsupported_for(page.page, "svg");
  ASSERT_EQ(gaps.size(), 1u);
  EXPECT_EQ(gaps[0].operation, "imported_page");
  EXPECT_EQ(gaps[0].object_id, "figure.pdf");
}

TEST(Plan, ShapesAndRotation) {
  Json shape = {{"type", "shape"}, {"id", "s"}, {"x_mm", 10}, {"y_mm", 20}, {"w_mm", 40}, {"h_mm", 30},
                {"rotation_deg", 90}};
  auto page = compile(Json::array({shape, text("x", {{"rotation_deg", 90}})}));
  const double H = 80 * MM;
  double x = 10 * MM, y = 20 * MM, w = 40 * MM, h = 30 * MM;
  const auto* g = page.page.children[0].as<ir::Group>();
  ASSERT_TRUE(g);
  // The box's flip and shift come first, because the rotation turns about a centre given in page
  // points. The angle is negative since y grows up in the IR, where a positive turn runs
  // counterclockwise.
  ir::Matrix want = ir::compose(ir::Matrix{1, 0, 0, -1, x, H - y},
                                ir::rotate_about(-90, x + w / 2, H - (y + h / 2)));
  EXPECT_EQ(g->transform, want);
  const auto* t = page.page.children[1].as<ir::Group>();
  ASSERT_TRUE(t);
  // Text is already placed in page points, so its group carries the rotation alone, without the
  // flip a shape needs.
  EXPECT_EQ(t->transform, ir::rotate_about(-90, x + w / 2, H - (y + h / 2)));
  // The box's top-left corner turns clockwise onto its top-right corner.
  auto [px, py] = ir::apply(t->transform, x, H - y);
  // In millimetres, the corner (10, 20) turns about the centre (30, 35) and lands at x = 10 + 20 +
  // 15 = 45 and, measured from the page bottom, at y = 80 - 35 + 20 = 65.
  EXPECT_NEAR(px, x + w / 2 + h / 2, 1e-9);
  EXPECT_NEAR(py, H - (y + h / 2) + w / 2, 1e-9);
}

TEST(Plan, TextNodes) {
  auto page = compile(Json::array(
      {text("Hello 图", {{"bg", "#ff0000"}, {"border_color", "#00f"}, {"border_pt", 0}, {"underline", true},
                        {"color", "#336699"}, {"size_pt", 12}}),
       text("b", {{"id", "t2"}, {"border_color", "#000"}, {"border_pt", 0.01}}),
       text("   ", {{"id", "blank"}})}));
  ASSERT_EQ(page.page.children.size(), 2u) << "a blank text gives no node";
  const auto* g = page.page.children[0].as<ir::Group>();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->object_id, "t1");
  // The order of children is the paint order: the box's fill and border lie below the text, and
  // the underline comes last.
  const auto* deco = g->children[0].as<ir::Path>();
  ASSERT_TRUE(deco);
  EXPECT_EQ(deco->fill->rgb, (ir::RGB{1, 0, 0}));
  // A border_pt of 0 beside a border colour gives the default width, not an invisible border; the
  // 0.01 of the second text is raised to the minimum of 0.05 instead.
  EXPECT_EQ(deco->stroke->width, 0.75);
  const auto* st = g->children[1].as<ir::ShapedText>();
  ASSERT_TRUE(st);
  EXPECT_NEAR(st->paint.rgb.r, 0x33 / 255.0, 1e-12);
  EXPECT_NEAR(st->x, 10 * MM, 1e-9);
  ASSERT_EQ(st->runs.size(), 2u) << "Latin and CJK runs continue one text";
  EXPECT_NE(st->runs[0].font, st->runs[1].font);
  const auto* under = g->children.back().as<ir::Path>();
  ASSERT_TRUE(under && under->stroke);
  // Six hundredths of the text size, with a floor of 0.3 pt: at 12 pt this is 0.72, so the floor
  // would matter only below 5 pt.
  EXPECT_NEAR(under->stroke->width, std::max(0.06 * 12, 0.3), 1e-12);
  const auto* thin = page.page.children[1].as<ir::Group>()->children[0].as<ir::Path>();
  EXPECT_EQ(thin->stroke->width, 0.05);
  // Without a bg member the box has a border and no fill.
  EXPECT_FALSE(thin->fill);
  // The CJK face is reported, and every face used is a page resource.
  ASSERT_EQ(page.problems.size(), 1u);
  EXPECT_EQ(page.problems[0]["code"], "cjk_face");
  EXPECT_EQ(page.problems[0]["chars"], Json::array({"图"}));
  EXPECT_TRUE(page.page.resources.find(st->runs[0].font));
  EXPECT_EQ(st->runs[0].font.rfind("font:", 0), 0u);
}

TEST(Plan, VerticalTextAndFormulas) {
  // Holds a layout for the formula x in serif and none for y, so one formula of the second text
  // can be drawn and the other has to become a problem.
  Json math = {{ty::math_key("x", "serif"),
                {{"ok", true}, {"width", 0.5}, {"segments", Json::array({Json::array({"M", 0, 0}), Json::array({"L", 0.5, 0.5}),
                                                                         Json::array({"Z"})})}}}};
  auto s = services(&layout_provider(), &math);
  auto page = compile(Json::array({text("中a", {{"writing_mode", "vertical"}}),
                                   text("$x$ $y$", {{"id", "m"}, {"text_format", "latex"}})}),
                      s);
  const auto* v = page.page.children[0].as<ir::Group>();
  ASSERT_TRUE(v);
  // One child for the upright character and one for the sideways Latin letter.
  ASSERT_EQ(v->children.size(), 2u);
  const auto* upright = v->children[0].as<ir::ShapedText>();
  ASSERT_TRUE(upright);
  ASSERT_EQ(upright->runs.size(), 1u);
  EXPECT_EQ(upright->runs[0].glyphs.size(), 1u);
  const auto* side = v->children[1].as<ir::Group>();
  ASSERT_TRUE(side) << "a sideways run is turned in a group";
  // The b member of a clockwise quarter turn is the sine of -90 degrees.
  EXPECT_NEAR(side->transform.b, -1, 1e-12);
  const auto* m = page.page.children[1].as<ir::Group>();
  bool has_formula = false, has_layer = false;
  for (const auto& c : m->children) {
    // The formula is drawn as a filled path with the three segments of its layout: M, L and Z.
    if (const auto* p = c.as<ir::Path>()) has_formula = p->fill.has_value() && p->segments.size() == 3;
    if (const auto* t = c.as<ir::ShapedText>())
      for (const auto& r : t->runs) has_layer = has_layer || (r.invisible && r.actual_text == "$x$");
  }
  EXPECT_TRUE(has_formula);
  EXPECT_TRUE(has_layer);
  // Problems follow the order of the objects: the CJK face of the first text, then the missing
  // formula of the second.
  ASSERT_EQ(page.problems.size(), 2u);
  EXPECT_EQ(page.problems[0]["code"], "cjk_face");
  EXPECT_EQ(page.problems[1]["code"], "math_unrenderable");
  EXPECT_EQ(page.problems[1]["object_id"], "m");
  EXPECT_EQ(page.problems[1]["chars"], Json::array({"$y$"}));
  EXPECT_EQ(page.problems[1]["why"], "not_typeset");
}

TEST(Plan, SourceFontProblems) {
  RefusingFaces faces;
  auto s = services(&faces);
  // Digests of the proper length, 64 hex digits; the malformed reference below fails on its
  // sha256.
  std::string h1(64, 'a'), h2(64, 'b');
  // A malformed reference: one problem, reason invalid, no family.
  auto bad = compile(Json::array({text("a", {{"source_font", {{"family", "X"}, {"sha256", "nope"}}}})}), s);
  ASSERT_EQ(bad.problems.size(), 1u);
  EXPECT_EQ(bad.problems[0]["reason"], "invalid");
  EXPECT_EQ(bad.problems[0]["chars"], Json::array({"invalid"}));
  EXPECT_EQ(bad.problems[0]["font"], "");
  // A refused face is reported once per identity, and a blank text keeps
  // its problems; the approved face draws.
  Json ref = {{"family", "Fira"}, {"sha256", h1},
              {"siblings", Json::array({Json{{"sha256", h2}, {"bold", true}}})}};
  faces.reason = "embedding_restricted";
  auto page = compile(Json::array({text("a\\textbf{b}", {{"source_font", ref}, {"text_format", "latex"}}),
                                   text(" ", {{"id", "blank"}, {"source_font", ref}})}),
                      s);
  std::vector<std::string> seen;
  for (const auto& p : page.problems) seen.push_back(p["object_id"].get<std::string>() + " " + p["chars"][0].get<std::string>());
  // Two entries for t1 with the same words, because the named face and its bold sibling are two
  // identities sharing one family name.
  EXPECT_EQ(seen, (std::vector<std::string>{"t1 Fira (embedding_restricted)", "t1 Fira (embedding_restricted)",
                                            "blank Fira (embedding_restricted)"}));
  // The count runs over the whole test, so it also shows that the malformed reference never
  // reached the provider. The blank text asks for the named face anew.
  EXPECT_EQ(faces.asked, 3) << "the named face and the bold sibling for t1, the named face for blank";
  const auto* g = page.page.children[0].as<ir::Group>();
  const auto* st = g->children[0].as<ir::ShapedText>();
  auto font = std::get<ir::FontResource>(*page.page.resources.find(st->runs[0].font));
  // With the user faces refused, the text is drawn in the serif face instead of failing.
  EXPECT_EQ(font.family, "serif");
}

TEST(Plan, UserFacesAreChosenAndSynthesised) {
  // The provider admits only the named face (upright, regular); a bold
  // inline run uses it with synthetic bold.
  struct OneFace : ty::HbLayoutProvider {
    OneFace() : ty::HbLayoutProvider(rctext::provider()) {}
    std::vector<std::string> asked;
    ty::FacePtr user_face(const sf::FaceRef& ref) override {
      // The first digit of the digest is enough to tell the faces apart: a is the named one, c the
      // italic sibling.
      asked.push_back(ref.sha256.substr(0, 1));
      if (ref.sha256[0] == 'a') return face_for("sans-serif", false, false);
      throw sf::UserFontUnavailable("not_found");
    }
  } faces;
  auto s = services(&faces);
  Json ref = {{"family", "Mine"}, {"sha256", std::string(64, 'a')},
              {"siblings", Json::array({Json{{"sha256", std::string(64, 'c')}, {"italic", true}}})}};
  auto page = compile(Json::array({text("a\\textbf{b}\\textit{c}", {{"source_font", ref}, {"text_format", "latex"}})}), s);
  const auto* st = page.page.children[0].as<ir::Group>()->children[0].as<ir::ShapedText>();
  ASSERT_EQ(st->runs.size(), 3u);
  auto font = std::get<ir::FontResource>(*page.page.resources.find(st->runs[0].font));
  EXPECT_EQ(font.family, "sans-serif");
  EXPECT_FALSE(st->runs[0].synth_bold);
  // The reference lists no bold sibling, so the bold run has nothing else to ask for and thickens
  // the named face.
  EXPECT_TRUE(st->runs[1].synth_bold);
  EXPECT_TRUE(st->runs[2].synth_italic) << "the italic sibling is asked first, refused, then the named face";
  // The named face is asked for once although all three runs end up using it.
  EXPECT_EQ(faces.asked, (std::vector<std::string>{"a", "c"}));
  // The refused sibling is reported even though the text was drawn with the user's own face.
  ASSERT_EQ(page.problems.size(), 1u);
  EXPECT_EQ(page.problems[0]["reason"], "not_found");
}

namespace {

struct Origin {
  std::string c;
  double x, y;
};

// Every character's drawing origin as MuPDF reads the written PDF (y down).
std::vector<Origin> mutool_origins(const std::filesystem::path& pdf) {
  quorvel::core::SpawnOptions so;
  // Needs mutool on the path. Its structured text gives positions in points from the page's top
  // left, the same space as the layouts, so they compare without conversion.
  so.argv = {"mutool", "draw", "-F", "stext", "-o", "-", pdf.string(), "1"};
  auto r = quorvel::core::run_process(so, std::chrono::seconds(60));
  // A fatal assertion cannot be used in a function that returns a value; on failure the error
  // output is shown and the list may stay empty.
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<Origin> out;
  std::regex ch(R"re(<char [^>]*?x="([-\d.]+)" y="([-\d.]+)"[^>]*? c="([^"]*)")re");
  for (std::sregex_iterator it(r.out.begin(), r.out.end(), ch), end; it != end; ++it) {
    std::string c = (*it)[3];
    if (c == "&amp;") c = "&";
    if (c.rfind("&#x", 0) == 0) {
      c.clear();
      // Skips the three characters "&#x"; the parse in base 16 then stops by itself at the closing
      // semicolon. For example &#x56fe; becomes 图.
      quorvel::core::append_utf8(c, char32_t(std::stoul(std::string((*it)[3]).substr(3), nullptr, 16)));
    }
    out.push_back({c, std::stod((*it)[1]), std::stod((*it)[2])});
  }
  return out;
}

// A cluster may hold several code points while the comparison is made on one character, so only
// the first is kept; an empty cluster gives an empty string.
std::string first_char(const std::string& cluster) {
  auto cps = quorvel::rendercore::glyphplan::decode_utf8(cluster);
  return cps.empty() ? "" : ty::to_utf8(cps.substr(0, 1));
}

}  // namespace

// The written page draws every glyph where the layouts put it: horizontal
// pieces along their baselines (raised runs raised), upright vertical
// glyphs at their pen positions, sideways runs turned down the column.
TEST(Plan, GlyphsLandWhereTheLayoutSays) {
  Json horizontal = text("\\textbf{Bold} m\\textsuperscript{2} 图表\nright line", {{"align", "right"},
                                                                                   {"text_format", "latex"},
                                                                                   {"size_pt", 11}});
  Json vertical = text("竖排ab文字", {{"id", "v"}, {"writing_mode", "vertical"}, {"x_mm", 60}, {"w_mm", 20},
                                    {"size_pt", 12}});
  auto page = compile(Json::array({horizontal, vertical}));
  auto fs = ty::faces_for(layout_provider(), "serif", false, false);
  // Laid out a second time, apart from the compiled page, so what is compared is the way from a
  // layout through the plan and the PDF writer.
  auto hblock = ty::layout_text(horizontal, fs, nullptr);
  auto vblock = quorvel::rendercore::vertical::layout_text(vertical, fs, nullptr);
  ASSERT_TRUE(hblock && vblock);
  std::vector<Origin> want;
  for (const auto& line : hblock->lines) {
    for (size_t k = 0; k < line.pieces.size(); ++k) {
      const auto& p = line.pieces[k];
      // Glyph metrics are in font units; this factor turns them into points. With 1000 units per
      // em at 11 pt it is 0.011, so an advance of 500 moves the pen 5.5 pt.
      double kf = p.size / double(p.face->resource().units_per_em), pen = line.piece_x[k];
      for (const auto& g : p.glyphs) {
        // Rise and y offset point up while the layout's y grows down, so both are subtracted. A
        // glyph without text is not compared, yet its advance below still moves the pen.
        if (!g.text.empty()) want.push_back({first_char(g.text), pen + g.x_offset * kf, line.baseline - p.rise - g.y_offset * kf});
        pen += g.x_advance * kf;
      }
    }
  }
  for (const auto& col : vblock->columns) {
    for (const auto& item : col.items) {
      double pen = col.top + item.pos;
      if (item.kind == "upright") {
        double kf = item.size / double(item.face->resource().units_per_em);
        for (const auto& g : item.glyphs) {
          want.push_back({first_char(g.text), col.cx + g.x_offset * kf, pen - g.y_offset * kf});
          // The pen runs down the column here, so the vertical advance is added.
          pen += g.y_advance * kf;
        }
      } else if (item.kind == "side") {
        const auto& p = *item.piece;
        double kf = p.size / double(p.face->resource().units_per_em), along = pen;
        for (const auto& g : p.glyphs) {
          // Turned clockwise, the text's up becomes the page's right and its direction of reading
          // becomes down: rise and y offset therefore go into x, the x offset and advance into y.
          want.push_back({first_char(g.text), col.side_x + p.rise + g.y_offset * kf, along + g.x_offset * kf});
          along += g.x_advance * kf;
        }
      }
    }
  }
  // Keeps the loop below from passing on an empty list.
  ASSERT_GT(want.size(), 20u);
  // The process id keeps test processes running at the same time out of each other's folder.
  auto dir = std::filesystem::temp_directory_path() / ("quorvel-plan-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  rendercore_write(page, dir / "page.pdf");
  auto got = mutool_origins(dir / "page.pdf");
  std::filesystem::remove_all(dir);
  for (const auto& w : want) {
    // Matches by character and position, within 0.01 pt on each axis, because the PDF may list its
    // characters in another order than the layouts.
    bool found = std::any_of(got.begin(), got.end(), [&](const Origin& o) {
      return o.c == w.c && std::fabs(o.x - w.x) <= 0.01 && std::fabs(o.y - w.y) <= 0.01;
    });
    EXPECT_TRUE(found) << w.c << " at " << w.x << ", " << w.y;
  }
}

// Many text objects are laid out ahead on several threads; the page, its
// problems and the first failure are those of laying them out one by one
// (a provider that does not allow threads gets the one-by-one road).
TEST(Plan, TextLaidOutAheadIsTheTextLaidOutInOrder) {
  struct Faces : ty::HbLayoutProvider {
    explicit Faces(bool threads) : ty::HbLayoutProvider(rctext::provider()), threads_(threads) {}
    bool thread_safe() const override { return threads_; }
    ty::FacePtr face_for(std::string_view family, bool bold, bool italic) override {
      // Only text both bold and italic meets this error. The plan passes it on under its own code
      // "fonts", which is what the table below expects.
      if (bold && italic) throw quorvel::Error("face_missing", "no bold italic face", 422);
      return ty::HbLayoutProvider::face_for(family, bold, italic);
    }
    ty::FacePtr user_face(const sf::FaceRef&) override { throw sf::UserFontUnavailable("not_found"); }
    bool threads_;
  };
  Json math = {{ty::math_key("x", "serif"),
                {{"ok", true}, {"width", 0.5}, {"segments", Json::array({Json::array({"M", 0, 0}), Json::array({"L", 0.5, 0.5}),
                                                                         Json::array({"Z"})})}}}};
  // The five texts repeat so that plain, CJK, formula, vertical and blank ones are mixed on a
  // page, and `edit` runs last so that it can override whatever was set before it.
  auto page_of = [&](int n, const std::function<void(int, Json&)>& edit) {
    Json objects = Json::array();
    for (int i = 0; i < n; ++i) {
      const char* texts[] = {"alpha beta gamma delta", "样本数据 12", "$x$ and $y$", "中a", "   "};
      Json o = text(texts[i % 5], {{"id", "t" + std::to_string(i)}, {"y_mm", 1 + i % 50}});
      if (i % 5 == 2) o["text_format"] = "latex";
      if (i % 5 == 3) o["writing_mode"] = "vertical";
      if (i % 7 == 0) o["bold"] = true;
      if (i == 11) o["hidden"] = true;
      // The provider refuses every user face, so this object adds a font problem to the page.
      if (i == 13) o["source_font"] = Json{{"family", "Fira"}, {"sha256", std::string(64, 'a')}};
      edit(i, o);
      objects.push_back(o);
    }
    return objects;
  };
  // Turns either result, page or error, into one Json value, so that the two ways can be compared
  // with a single equality. Each call gets a fresh provider, so no run finds faces cached by
  // another.
  auto outcome = [&](const Json& objects, bool threads) {
    Faces faces(threads);
    try {
      auto page = compile(objects, services(&faces, &math));
      return Json{{"page", ir::page_to_json(page.page)}, {"problems", page.problems}, {"hidden", page.dropped_hidden}};
    } catch (const quorvel::Error& e) {
      return Json{{"error", e.code()}, {"message", e.what()}};
    }
  };
  struct Case {
    const char* name;
    int objects;
    std::function<void(int, Json&)> edit;
    const char* error;  // the code of the first failure, or empty
  };
  const std::vector<Case> cases = {
      {"a whole page", 60, [](int, Json&) {}, ""},
      {"a few objects (one by one)", 8, [](int, Json&) {}, ""},
      {"a face refused in the middle", 60, [](int i, Json& o) { if (i == 40 || i == 50) o["italic"] = o["bold"] = true; }, "fonts"},
      {"a bad box before the refused face", 60,
       [](int i, Json& o) {
         if (i == 40) o["italic"] = o["bold"] = true;
         if (i == 30) o.erase("w_mm");
       },
       "bad_object"},
  };
  for (const auto& c : cases) {
    Json objects = page_of(c.objects, c.edit);
    Json one_by_one = outcome(objects, false), ahead = outcome(objects, true);
    EXPECT_EQ(ahead, one_by_one) << c.name;
    EXPECT_EQ(ahead.value("error", ""), c.error) << c.name;
    if (!*c.error) {
      // Makes sure that the equality above compared real problems and not two empty lists.
      EXPECT_FALSE(ahead["problems"].empty()) << c.name;
      // The hidden object has index 11, so the page of 8 objects does not contain it.
      EXPECT_EQ(ahead["hidden"], c.objects > 11 ? Json::array({"t11"}) : Json::array()) << c.name;
    } else {
      EXPECT_NE(ahead["message"].get<std::string>().find(c.error == std::string("fonts") ? "t40" : "t30"), std::string::npos)
          << c.name << ": " << ahead["message"];
    }
  }
}
