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
