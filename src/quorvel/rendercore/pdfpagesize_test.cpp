/*
 * Builds one-page PDFs in memory with exact cross-reference offsets, adds the shared fixtures and
 * damaged, compressed and encrypted variants, and runs first_page on them all. Each file is paired
 * with a flag saying whether first_page must answer. Where it does, the render child is asked for
 * the same file and the two sizes must be equal as doubles. A few absolute sizes are then checked.
 */
#include "quorvel/rendercore/pdfpagesize.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorvel/rendercore/child/renderhost.h"
#include "quorvel/rendercore/rendercore_testsupport.h"

using namespace quorvel::rendercore;
namespace fs = std::filesystem;

namespace {

// A one-page PDF with the given entries in its /Pages and /Page dictionaries
// and a correct cross-reference table.
std::string one_page_pdf_with(const std::string& pages_extra, const std::string& page_extra) {
  // The references in these bodies are fixed numbers, so the order matters: catalog 1, page tree
  // 2, page 3, contents 4.
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 " + pages_extra + " >>",
      "<< /Type /Page /Parent 2 0 R " + page_extra + " /Contents 4 0 R >>",
      "<< /Length 0 >>\nstream\n\nendstream",
  };
  std::string out = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    // Taken before the object's header is appended, since a table entry points at the first byte
    // of "n 0 obj".
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = out.size();
  // One more than the objects, for the free entry 0: four objects give "0 5".
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t at : offsets) {
    char line[32];
    // An entry of a classic table is exactly 20 bytes, the line end included, which is why a space
    // stands before the newline.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", at);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

struct PageBoxCase {
  // Also the file's stem in the temporary directory, so the lookups at the end of the test depend
  // on it.
  const char* name;
  std::string pages_extra, page_extra;
  bool read_here;  // whether this process reads it (else the child must)
};

}  // namespace

// Wherever this process reads a first page's size, it is the render child's
// answer to the last bit: boxes inherited, reversed, fractional, cropped,
// turned, scaled, empty; what it does not read plainly it leaves alone.
TEST(PdfPageSize, EqualsTheRenderChildWhereItAnswers) {
  const auto& p = rctest::pdfs();
  const fs::path dir = rctest::make_temp_dir("pagesize");
  // In fractional_crop the visible box runs from 10.3 to 400.31 and from 20.7 to 250.77, so
  // subtracting in another order or precision than the child shows up in the last bits.
  const std::vector<PageBoxCase> cases = {
      {"own", "", "/MediaBox [0 0 200 100]", true},
      {"inherited", "/MediaBox [0 0 300 150]", "", true},
      {"reversed", "", "/MediaBox [200 100 0 0]", true},
      {"fractional_crop", "", "/MediaBox [10.3 20.7 431.28 287.52] /CropBox [0 0 400.31 250.77]", true},
      {"crop_outside", "", "/MediaBox [0 0 200 100] /CropBox [300 300 400 400]", true},
      {"turned", "", "/MediaBox [0 0 200 100] /Rotate 270", true},
      {"turned_inherited", "/Rotate -90", "/MediaBox [0 0 200 100]", true},
      {"empty_media", "", "/MediaBox [0 0 0 0]", true},
      {"user_unit", "", "/MediaBox [0 0 200 100] /UserUnit 1.5", true},
      {"short_box", "", "/MediaBox [0 0 200]", false},
      {"real_rotation", "", "/MediaBox [0 0 200 100] /Rotate 45.5", false},
      {"no_box", "", "", false},
  };
  std::vector<std::pair<fs::path, bool>> files;
  for (const PageBoxCase& c : cases) {
    const fs::path f = dir / (std::string(c.name) + ".pdf");
    rctest::write_text(f, one_page_pdf_with(c.pages_extra, c.page_extra));
    files.emplace_back(f, c.read_here);
  }
  const std::string figure = rctest::read_all(p.figure);
  std::string bad_xref = figure;
  // Skips "startxref" and its newline (10 characters) and overwrites the first three digits of the
  // offset, so that it no longer leads to the table.
  bad_xref.replace(bad_xref.rfind("startxref") + 10, 3, "999");
  rctest::write_text(dir / "bad_xref.pdf", bad_xref);
  rctest::write_text(dir / "half.pdf", figure.substr(0, figure.size() / 2));
  // A table that claims more entries than the file holds.
  std::string claims = one_page_pdf_with("", "/MediaBox [0 0 200 100]");
  claims.replace(claims.find("xref\n0 5"), 9, "xref\n0 4000000");
  rctest::write_text(dir / "claims.pdf", claims);
  // Object streams bring a cross-reference stream in place of the classic table, so first_page
  // must decline.
  rctest::run_ok({"qpdf", "--object-streams=generate", p.figure.string(), (dir / "streams.pdf").string()});
  rctest::run_ok({"qpdf", "--encrypt", "", "owner", "256", "--", p.figure.string(), (dir / "locked.pdf").string()});
  for (auto [f, here] : std::vector<std::pair<fs::path, bool>>{
           {p.figure, true}, {p.three, true}, {p.wide, true}, {p.rotated, true}, {p.userunit, true},
           {p.clear, true}, {p.dense, true}, {dir / "streams.pdf", false}, {dir / "bad_xref.pdf", false},
           {dir / "half.pdf", false}, {dir / "claims.pdf", false}, {dir / "locked.pdf", false}, {p.notpdf, false}, {dir / "missing.pdf", false}})
    files.emplace_back(f, here);

  auto host = RenderHost::shared();
  for (const auto& [f, here] : files) {
    SCOPED_TRACE(f.filename().string());
    const std::optional<pdfpagesize::PageSize> got = pdfpagesize::first_page(f);
    // Stops the whole test at the first wrong decision; the trace names the file.
    ASSERT_EQ(got.has_value(), here);
    // Declined files are not sent to the child, so the broken and missing ones raise no error
    // there.
    if (!got) continue;
    const quorvel::core::Json child = host->size(f.string());
    // Plain equality on purpose: a tolerance would hide a difference in the last bit.
    EXPECT_EQ(got->w_pt, child.at("width_pt").get<double>());
    EXPECT_EQ(got->h_pt, child.at("height_pt").get<double>());
  }
  // Fixed numbers catch an error that both readers share: 270 degrees makes 200 by 100 into 100
  // wide, an empty media box falls back to Letter height, and 200 times a unit of 1.5 is 300.
  EXPECT_EQ(pdfpagesize::first_page(dir / "own.pdf")->w_pt, 200.0);
  EXPECT_EQ(pdfpagesize::first_page(dir / "turned.pdf")->w_pt, 100.0);
  EXPECT_EQ(pdfpagesize::first_page(dir / "empty_media.pdf")->h_pt, 792.0);
  EXPECT_EQ(pdfpagesize::first_page(dir / "user_unit.pdf")->w_pt, 300.0);
}
