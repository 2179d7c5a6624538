/*
 * Runs the render job end to end against small IR pages and checks the produced items, their
 * manifests and the files left in the staging folder. Planning is bypassed: each test builds a
 * plan with plan_of_page and installs a compiler that returns it unchanged, so no canvas request
 * is compiled. The helpers run and run_panel wrap that setup for a drawn triangle and for a placed
 * PDF figure, while the cancellation and ordering tests build the JobContext themselves to hook
 * its callbacks. Checks on items go by position, because produce answers in the order the formats
 * were requested.
 */
#include "quorvel/rendercore/job.h"

#include <gtest/gtest.h>

#include "quorvel/rendercore/rendercore_testsupport.h"

using namespace quorvel::rendercore;
using quorvel::core::Json;
namespace fs = std::filesystem;

namespace {

// A page of 72 × 36 pt, that is 1 × 0.5 inch, so pixel sizes follow directly from the density: 100
// × 50 at 100 ppi, 300 × 150 at 300 ppi. Several expectations below depend on these numbers. When
// the page is not transparent, the background keeps the default of ir::Page.
ir::Page small_page(bool transparent) {
  ir::Page page;
  page.width_pt = 72;
  page.height_pt = 36;
  if (transparent) page.background = std::nullopt;
  ir::Path p;
  p.segments = {{"M", {10, 10}}, {"L", {60, 10}}, {"L", {60, 30}}, {"Z", {}}};
  p.fill = ir::Paint{ir::RGB{1, 0, 0}, 1.0};
  // This id comes back as the first node of the manifest's plan, which the formats test looks up.
  p.object_id = "tri";
  page.children = {p};
  return page;
}

// Runs one job over the small page and returns its items. A band_rows of 0 leaves the band height
// to the width rule, and a null host selects the shared render host.
std::vector<job::Produced> run(const std::vector<std::string>& formats, const fs::path& staging, bool transparent = false,
                               int64_t band_rows = 0, double ppi = 100, std::shared_ptr<RenderHost> host = nullptr) {
  job::Plan plan = job::plan_of_page(small_page(transparent), formats, ppi);
  job::JobContext ctx;
  // Formats and ppi go into both the plan and the request. The fixed compiler never reads the
  // request, so nothing else keeps the two in agreement.
  ctx.request = Json{{"formats", formats}, {"ppi", ppi}};
  job::ProduceOptions o;
  // The options hold only a raw pointer to this resolver, so it has to stay alive until produce
  // returns.
  sources::StaticSourceResolver resolver(staging);
  o.resolver = &resolver;
  // The plan is captured by value, so the compiler owns its copy and hands out a fresh one on each
  // call.
  o.compiler = [plan](const Json&, const sources::SourceResolver&, hbshaper::HbFaceProvider&,
                      const facade::FormulaLayouts*) { return plan; };
  o.band_rows = band_rows;
  o.host = host;
  return job::produce(ctx, staging, o);
}

}  // namespace

TEST(RenderJob, RasterAloneStillWritesTheCanonicalPdf) {
  auto dir = rctest::make_temp_dir("job-png");
  auto items = run({"png"}, dir);
  // A fatal assertion on the count, since the indexed reads after it would run past the end of a
  // shorter list.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(items[0].error_code.empty()) << items[0].error_params.dump();
  EXPECT_TRUE(fs::exists(dir / "out.pdf"));
  // 72 pt is one inch, giving 100 px at 100 ppi; 36 pt gives 50 px.
  EXPECT_EQ(items[0].width_px, 100);
  EXPECT_EQ(items[0].height_px, 50);
  EXPECT_EQ(items[0].manifest["plan"]["ppi"], 100.0);
}

TEST(RenderJob, OneRenderForBothRastersAndFormatsFailAlone) {
  auto dir = rctest::make_temp_dir("job-all");
  auto items = run({"pdf", "png", "tiff", "eps", "webp"}, dir);
  ASSERT_EQ(items.size(), 5u);
  EXPECT_TRUE(items[0].vector);
  // A vector item has no pixel parameters, so px is null. That also fits the checks below: both
  // rasters share one render identity, and the PDF's differs from it.
  EXPECT_EQ(items[0].manifest["plan"]["px"], nullptr);
  EXPECT_EQ(items[1].manifest["plan"]["render_identity"], items[2].manifest["plan"]["render_identity"]);
  EXPECT_NE(items[0].manifest["plan"]["render_identity"], items[1].manifest["plan"]["render_identity"]);
  EXPECT_EQ(items[1].width_px, items[2].width_px);
  // The two failures take different routes: eps has a code of its own, while an unknown format
  // gets the general format_failed and is named in the error text. Neither disturbs the three
  // items before them.
  EXPECT_EQ(items[3].error_code, "eps_not_for_canvas");
  EXPECT_EQ(items[4].error_code, "format_failed");
  EXPECT_NE(items[4].error_params["error"].get<std::string>().find("webp"), std::string::npos);
  EXPECT_EQ(items[0].manifest["plan"]["nodes"][0]["id"], "tri");
  EXPECT_EQ(items[0].manifest["plan"]["backend"], "rendercore");
}

TEST(RenderJob, TransparencyBandsAndReruns) {
  auto a = rctest::make_temp_dir("job-a"), b = rctest::make_temp_dir("job-b"), c = rctest::make_temp_dir("job-c"),
       d = rctest::make_temp_dir("job-d");
  RenderHostOptions small;
  // The limit forces banding: the full raster has 300 × 150 = 45000 pixels, over 20000. At 58 rows
  // a band, 150 rows split into 58 + 58 + 34, hence the three bands expected below.
  small.max_pixels = 20000;  // 300 × 150 px: bands of 58 rows
  auto banded_host = std::make_shared<RenderHost>(small);
  // Folders a and c use the shared host and b and d the banded one, so each pair differs only in
  // its folder. Bytes are compared within a pair, never between whole and banded output.
  auto ia = run({"png", "tiff"}, a, true, 0, 300);
  auto ic = run({"png", "tiff"}, c, true, 0, 300);
  auto ib = run({"png", "tiff"}, b, true, 0, 300, banded_host);
  auto id = run({"png", "tiff"}, d, true, 0, 300, banded_host);
  // Channel and band counts are read from error_params, the field that otherwise describes a
  // failure. The fourth channel is the alpha of the transparent page.
  EXPECT_EQ(ia[0].error_params["channels"], 4);
  EXPECT_EQ(ia[0].error_params["bands"], 1);
  EXPECT_EQ(ib[0].error_params["bands"], 3);
  // Two runs give the same files, whole or in bands.
  EXPECT_EQ(rctest::read_all(a / "out.png"), rctest::read_all(c / "out.png"));
  EXPECT_EQ(rctest::read_all(a / "out.tiff"), rctest::read_all(c / "out.tiff"));
  EXPECT_EQ(rctest::read_all(b / "out.png"), rctest::read_all(d / "out.png"));
  EXPECT_EQ(rctest::read_all(b / "out.tiff"), rctest::read_all(d / "out.tiff"));
  // The render identity names the stack and the pixel parameters, not the
  // band cut.
  EXPECT_EQ(ia[0].manifest["plan"]["render_identity"], ib[0].manifest["plan"]["render_identity"]);
  EXPECT_EQ(ia[1].manifest["plan"]["render_identity"], ic[1].manifest["plan"]["render_identity"]);
  banded_host->close();
}

TEST(RenderJob, CancellationStopsTheJob) {
  auto dir = rctest::make_temp_dir("job-cancel");
  job::Plan plan = job::plan_of_page(small_page(false), {"pdf"}, 100);
  job::JobContext ctx;
  ctx.request = Json{{"formats", {"pdf"}}};
  int checks = 0;
  ctx.check_cancelled = [&] {
    // Throws on the third check only, so the test also requires produce to check at least three
    // times for a lone PDF. The exception must leave produce as it is, not become a failed item.
    if (++checks == 3) throw std::runtime_error("cancelled");
  };
  job::ProduceOptions o;
  sources::StaticSourceResolver resolver(dir);
  o.resolver = &resolver;
  o.compiler = [plan](const Json&, const sources::SourceResolver&, hbshaper::HbFaceProvider&,
                      const facade::FormulaLayouts*) { return plan; };
  EXPECT_THROW(job::produce(ctx, dir, o), std::runtime_error);
}

TEST(RenderJob, SvgIsWrittenBesideThePdf) {
  auto dir = rctest::make_temp_dir("job-svg");
  auto items = run({"svg", "pdf"}, dir);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_TRUE(items[0].error_code.empty()) << items[0].error_params.dump();
  EXPECT_TRUE(fs::exists(dir / "out.svg"));
  EXPECT_EQ(items[0].manifest["plan"]["text_policy"], "text");
  // Unlike a raster, the SVG shares the PDF's render identity.
  EXPECT_EQ(items[0].manifest["plan"]["render_identity"], items[1].manifest["plan"]["render_identity"]);
  EXPECT_NE(rctest::read_all(dir / "out.svg").find("<svg"), std::string::npos);
}

namespace {

// One panel: a PDF figure of the given origin, placed without a same-figure
// SVG; the job may carry warnings from the producer that resolved it.
std::vector<job::Produced> run_panel(const std::string& origin, const fs::path& staging,
                                     const std::vector<std::string>& warnings) {
  const fs::path pdf = rctest::pdfs().figure;
  const std::string bytes = rctest::read_all(pdf);
  ir::Page page;
  page.width_pt = 200;
  page.height_pt = 150;
  ir::FileResource res;
  res.source_id = "fig1.pdf";
  res.kind = "pdf";
  // The digest is taken from the real file and repeated in the frozen artifact below, because the
  // job checks the bytes it reads against it. The semantic identity is only a well-formed filler.
  res.sha256 = quorvel::core::sha256_hex(bytes);
  res.origin = origin;
  res.semantic_identity = "sha256:" + std::string(64, 'a');
  page.resources.set("r1", res);
  ir::ImportedPage ip;
  ip.resource = "r1";
  ip.rect = ir::Rect{0, 0, 200, 150};
  ip.object_id = "fig1.pdf";
  page.children = {ip};
  sources::FrozenSource frozen;
  frozen.artifact.source_id = "fig1.pdf";
  frozen.artifact.origin = origin;
  frozen.artifact.kind = "pdf";
  frozen.artifact.bytes_sha256 = res.sha256;
  frozen.artifact.size_bytes = static_cast<long long>(bytes.size());
  frozen.path = pdf;
  // The key r1 ties three things together: the page's resource entry, the imported page that draws
  // it, and the frozen source holding the file. No ppi is needed, as only SVG is asked for.
  job::Plan plan = job::plan_of_page(page, {"svg"}, std::nullopt, {{"r1", frozen}});
  job::JobContext ctx;
  ctx.request = Json{{"formats", {"svg"}}};
  ctx.warnings = warnings;
  job::ProduceOptions o;
  sources::StaticSourceResolver resolver(staging);
  o.resolver = &resolver;
  o.compiler = [plan](const Json&, const sources::SourceResolver&, hbshaper::HbFaceProvider&,
                      const facade::FormulaLayouts*) { return plan; };
  return job::produce(ctx, staging, o);
}

}  // namespace

TEST(RenderJob, AFigureWithoutItsOwnSvgIsNamedWithWhyItHasNone) {
  auto dir = rctest::make_temp_dir("job-svg-exec");
  // The first warning concerns another figure and must be passed over; only the text after the
  // matching figure's prefix becomes the reason.
  auto items = run_panel("execution", dir, {"other: SVG unavailable: not this one",
                                            "fig1.pdf: SVG unavailable: the worker is gone"});
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].error_code, "svg_figure_unavailable") << items[0].error_params.dump();
  EXPECT_EQ(items[0].error_params["figure"], "fig1.pdf");
  EXPECT_EQ(items[0].error_params["reason"], "the worker is gone");
  EXPECT_EQ(items[0].error_params["unsupported"][0]["operation"], "imported_page");

  auto plain = run_panel("execution", rctest::make_temp_dir("job-svg-exec2"), {});
  EXPECT_EQ(plain[0].error_code, "svg_figure_unavailable");
  // With no matching warning the code stays the same and the reason is empty rather than absent.
  EXPECT_EQ(plain[0].error_params["reason"], "");

  // A static file has no script that could draw it again.
  auto still = run_panel("static", rctest::make_temp_dir("job-svg-static"), {});
  EXPECT_EQ(still[0].error_code, "svg_source_unsupported") << still[0].error_params.dump();
  EXPECT_EQ(still[0].error_params["id"], "fig1.pdf");
}

// The SVG is written while the canonical PDF is; what each format answers,
// in the order asked, and the job's trace are those of writing one after
// the other: the SVG writer's refusal fails the SVG alone and leaves no
// trace, and a job cancelled while the SVG is being written still ends.
TEST(RenderJob, SvgBesideThePdfAnswersInTheOrderAsked) {
  // The triangle page plus a line of zero stroke width, which the SVG writer refuses and the PDF
  // writer accepts.
  ir::Page hairline = small_page(false);
  ir::Path line;
  line.segments = {{"M", {5, 5}}, {"L", {30, 5}}};
  line.stroke = ir::Stroke{};
  line.stroke->width = 0;
  line.object_id = "hair";
  hairline.children.push_back(line);
  struct Case {
    const char* name;
    bool hair;
    std::vector<std::string> formats;
    std::vector<std::string> answers;  // format and error code ("ok") in order
    int cancel_at = 0;                 // the cancellation check that throws, or 0
  };
  const std::vector<Case> cases = {
      {"svg alone", false, {"svg"}, {"svg ok"}},
      {"svg then pdf", false, {"svg", "pdf"}, {"svg ok", "pdf ok"}},
      {"pdf then svg", false, {"pdf", "svg"}, {"pdf ok", "svg ok"}},
      {"refused svg alone", true, {"svg"}, {"svg format_failed unsupported_capability"}},
      {"refused svg, then pdf", true, {"svg", "pdf"}, {"svg format_failed unsupported_capability", "pdf ok"}},
      {"pdf, then refused svg", true, {"pdf", "svg"}, {"pdf ok", "svg format_failed unsupported_capability"}},
      {"cancelled before the svg is taken", false, {"pdf", "svg"}, {}, 4},
  };
  for (const auto& c : cases) {
    // The closing check for out.pdf means something only if this folder starts empty, since every
    // case writes that same name.
    auto dir = rctest::make_temp_dir("job-svg-order");
    job::Plan plan = job::plan_of_page(c.hair ? hairline : small_page(false), c.formats, 100);
    job::JobContext ctx;
    ctx.request = Json{{"formats", c.formats}};
    std::vector<std::string> trace;
    ctx.mark = [&](const std::string& phase, const Json&) { trace.push_back("mark " + phase); };
    ctx.fail = [&](const std::string& phase, const std::string& code) { trace.push_back("fail " + phase + " " + code); };
    int checks = 0;
    ctx.check_cancelled = [&] {
      // The count is raised before the comparison and so starts at 1; a cancel_at of 0 therefore
      // never throws.
      if (++checks == c.cancel_at) throw std::runtime_error("cancelled");
    };
    job::ProduceOptions o;
    sources::StaticSourceResolver resolver(dir);
    o.resolver = &resolver;
    o.compiler = [plan](const Json&, const sources::SourceResolver&, hbshaper::HbFaceProvider&,
                        const facade::FormulaLayouts*) { return plan; };
    if (c.cancel_at) {
      EXPECT_THROW(job::produce(ctx, dir, o), std::runtime_error) << c.name;
      // A cancelled job returns no items, so its answers and trace are not compared.
      continue;
    }
    std::vector<std::string> answers;
    for (const auto& p : job::produce(ctx, dir, o)) {
      std::string a = p.format + " " + (p.error_code.empty() ? "ok" : p.error_code);
      // A refused SVG yields three words, such as "svg format_failed unsupported_capability":
      // format, error code, then the writer's own code.
      if (!p.error_code.empty() && p.error_params.contains("svg_code"))
        a += " " + p.error_params["svg_code"].get<std::string>();
      answers.push_back(a);
    }
    EXPECT_EQ(answers, c.answers) << c.name;
    // The whole trace is compared, so a fail entry for a refused SVG would break the match.
    EXPECT_EQ(trace, (std::vector<std::string>{"mark compile", "mark compose"})) << c.name;
    EXPECT_TRUE(fs::exists(dir / "out.pdf")) << c.name << ": the canonical PDF is written whatever the formats";
  }
}
