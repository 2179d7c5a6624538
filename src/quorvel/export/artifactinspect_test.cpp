#include "quorvel/export/artifactinspect.h"

#include <gtest/gtest.h>

#include "quorvel/export/export_testsupport.h"
#include "quorvel/rendercore/svg/svgasset.h"

using namespace quorvel;
namespace fs = std::filesystem;

namespace {

const std::string NS = "xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\"";
const std::string PNG_URI =
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGNgYGD4DwABBAEAwS2OUAAAAABJRU5ErkJggg==";
const std::string STOCK =
    "<!DOCTYPE svg PUBLIC \"-//W3C//DTD SVG 1.1//EN\"\n  \"http://www.w3.org/Graphics/SVG/1.1/DTD/svg11.dtd\">\n";

fs::path dir() {
  static fs::path d = extest::temp_dir("ai");
  return d;
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

TEST(ArtifactInspect, VectorClassification) {
  auto vec = [&](const std::string& body) {
    return artifactinspect::svg_vector(extest::write(dir() / "v.svg", "<svg " + NS + ">" + body + "</svg>"));
  };
  EXPECT_FALSE(vec("<image width=\"1\" height=\"1\" href=\"" + PNG_URI + "\"/>"));
  EXPECT_TRUE(vec("<text>a</text>"));
  EXPECT_TRUE(vec(""));
  // Definitions that nothing paints do not count; a use that paints does.
  EXPECT_FALSE(vec("<defs><path id=\"p\" d=\"M0 0\"/></defs><image href=\"" + PNG_URI + "\"/>"));
  EXPECT_TRUE(vec("<defs><path id=\"p\" d=\"M0 0\"/></defs><image href=\"" + PNG_URI + "\"/><use href=\"#p\"/>"));
  EXPECT_THROW(vec("<script/>"), rendercore::svgasset::SVGError);
}

TEST(ArtifactInspect, WorkerSvgNormalisation) {
  const std::string body = "<svg " + NS + " width=\"1pt\" height=\"1pt\"><path d=\"M0 0\"/></svg>\n";
  const std::string decl = "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"no\"?>\n";
  fs::path clean = extest::write(dir() / "clean.svg", decl + body);
  auto before = fs::last_write_time(clean);
  artifactinspect::normalize_worker_svg(clean);
  EXPECT_EQ(read(clean), decl + body);
  EXPECT_EQ(fs::last_write_time(clean), before);

  fs::path stock = extest::write(dir() / "stock.svg", decl + STOCK + body);
  artifactinspect::normalize_worker_svg(stock);
  EXPECT_EQ(read(stock), decl + "\n" + body);

  std::string other = STOCK;
  other[other.find("1.1//EN")] = '2';
  fs::path near = extest::write(dir() / "near.svg", decl + other + body);
  try {
    artifactinspect::normalize_worker_svg(near);
    ADD_FAILURE() << "a changed DOCTYPE passed";
  } catch (const rendercore::svgasset::SVGError& e) {
    EXPECT_EQ(e.code(), "svg_dtd_forbidden");
  }
  EXPECT_EQ(read(near), decl + other + body);

  fs::path described = extest::write(dir() / "desc.svg", decl + body);
  artifactinspect::Expected wrong{core::sha256_hex(decl + body), 1};
  try {
    artifactinspect::normalize_worker_svg(described, wrong);
    ADD_FAILURE() << "a changed companion passed";
  } catch (const quorvel::Error& e) {
    EXPECT_EQ(e.code(), "export_render_failed");
    EXPECT_EQ(e.params()["reason"], "source_changed");
  }
  artifactinspect::Expected right{core::sha256_hex(decl + body), static_cast<int64_t>((decl + body).size())};
  EXPECT_NO_THROW(artifactinspect::normalize_worker_svg(described, right));
}

namespace {

std::shared_ptr<exportjob::ExportJob> job_of(const std::string& mode, const std::string& profile = "",
                                             core::Json formats = core::Json::array({"png", "svg", "pdf"})) {
  core::Json body{{"filename", "fig"}, {"formats", formats}, {"page_w_mm", 101.6}, {"page_h_mm", 76.2}, {"ppi", 600}};
  body["inspection"] = core::Json{{"mode", mode}};
  if (!profile.empty()) body["inspection"]["profile_id"] = profile;
  return std::make_shared<exportjob::ExportJob>("job-7", exportreq::normalize(body), dir());
}

exportjob::Produced item(const std::string& format, const fs::path& path, bool vector = true) {
  exportjob::Produced p;
  p.format = format;
  p.tmp_path = path;
  p.vector = vector;
  p.width_mm = 101.6;
  p.height_mm = 76.2;
  return p;
}

}  // namespace

TEST(ArtifactInspect, InspectionHookTable) {
  fs::path png = extest::write(dir() / "h.png", extest::png(2400, 1800, 23622));
  fs::path svg_ok = extest::write(dir() / "ok.svg", "<svg " + NS + " width=\"288pt\" height=\"216pt\"><path d=\"M0 0\"/></svg>");
  fs::path svg_small = extest::write(dir() / "small.svg", "<svg " + NS + " width=\"100pt\" height=\"216pt\"><path d=\"M0 0\"/></svg>");
  extest::PdfBuilder b;
  b.page("0 0 m 1 1 l S", "<< >>", "/MediaBox [0 0 288 216]");
  fs::path pdf = b.write(dir() / "h.pdf");
  extest::PdfBuilder small;
  small.page("0 0 m 1 1 l S", "<< >>", "/MediaBox [0 0 100 216]");
  fs::path pdf_small = small.write(dir() / "small.pdf");

  auto job = job_of("standard");
  exportjob::Produced failed_item;
  failed_item.format = "eps";
  failed_item.error_code = "format_failed";
  exportjob::Produced script;
  script.format = "script";
  script.tmp_path = dir() / "edited.py";
  std::vector<exportjob::Produced> items = {item("png", png, false), item("svg", svg_ok), item("pdf", pdf),
                                            item("svg", svg_small), item("pdf", pdf_small), failed_item, script};
  // The plan says vector for the SVG; without it the SVG's carrier is
  // unknown, which blocks an SVG (with the failed size) but not a PDF.
  items[3].vector = false;
  items[3].manifest = core::Json{{"plan", {{"page_pt", {288, 216}}}}};
  items[4].manifest = core::Json{{"plan", {{"page_pt", {288, 216}}}}};
  auto out = artifactinspect::inspect_produced(*job, items, "rendercore");
  ASSERT_EQ(out.size(), 7u);
  EXPECT_FALSE(out[0].error_code);
  EXPECT_EQ(out[0].manifest["verdict"], "accepted");
  EXPECT_EQ(out[0].manifest["checks"]["dpi_tag"], "verified");
  EXPECT_EQ(out[0].manifest["backend"], "rendercore");
  EXPECT_FALSE(out[1].error_code);
  EXPECT_FALSE(out[2].error_code);
  EXPECT_EQ(out[2].manifest["identity"]["run"], "job-7");
  ASSERT_TRUE(out[3].error_code);
  EXPECT_EQ(*out[3].error_code, "artifact_rejected");
  EXPECT_EQ(out[3].error_params["failed"], "size, carrier");
  EXPECT_EQ(out[3].error_params["policy"], "standard");
  EXPECT_FALSE(out[3].tmp_path);
  EXPECT_EQ(out[3].manifest["verdict"], "rejected");
  EXPECT_EQ(out[4].error_params["failed"], "size");
  EXPECT_EQ(*out[5].error_code, "format_failed");
  EXPECT_EQ(out[6].format, "script");
  EXPECT_TRUE(out[6].manifest.is_null());
}

TEST(ArtifactInspect, MergedPagesAndStrictProfiles) {
  extest::PdfBuilder good;
  good.page("0 0 m 1 1 l S", "<< >>", "/MediaBox [0 0 288 216]");
  fs::path p_good = good.write(dir() / "pg.pdf");
  extest::PdfBuilder bad;
  bad.page("0 0 m 1 1 l S", "<< >>", "/MediaBox [0 0 10 10]");
  fs::path p_bad = bad.write(dir() / "pb.pdf");
  auto job = job_of("standard", "", core::Json::array({"pdf"}));
  exportjob::Produced merged = item("pdf", p_good);
  merged.parts = {item("pdf", p_good), item("pdf", p_good), item("pdf", p_bad), item("pdf", p_bad)};
  auto out = artifactinspect::inspect_produced(*job, {merged}, "rendercore");
  ASSERT_TRUE(out[0].error_code);
  EXPECT_EQ(out[0].error_params["failed"], "page 3: size");
  EXPECT_TRUE(out[0].manifest.is_null());

  // Strict: the profile comes from the store only; an unknown id fails the
  // hook before any file is read, and standard never asks.
  artifactinspect::services().resolve_spec = [](const std::optional<std::string>& id) -> core::Json {
    if (id && *id == "journal-x") return core::Json{{"profile_id", "journal-x"}, {"min_raster_dpi", 300}};
    throw std::runtime_error("unknown profile");
  };
  try {
    artifactinspect::inspect_produced(*job_of("strict", "nope"), {item("pdf", p_good)}, "rendercore");
    ADD_FAILURE() << "an unknown profile passed";
  } catch (const quorvel::Error& e) {
    EXPECT_EQ(e.code(), "bad_inspection");
    EXPECT_EQ(e.params()["value"], "nope");
  }
  EXPECT_NO_THROW(artifactinspect::inspect_produced(*job_of("standard", "nope"), {item("pdf", p_good)}, "rendercore"));
  fs::path png = extest::write(dir() / "s.png", extest::png(2400, 1800, 23622));
  auto raster = item("png", png, false);
  raster.width_px = 2400;
  raster.height_px = 1800;
  auto strict = artifactinspect::inspect_produced(*job_of("strict", "journal-x", core::Json::array({"png"})), {raster},
                                                  "rendercore");
  EXPECT_FALSE(strict[0].error_code) << strict[0].error_params.dump();
  EXPECT_EQ(strict[0].manifest["checks"]["raster_density"], "verified");
  artifactinspect::services().resolve_spec = nullptr;
}
