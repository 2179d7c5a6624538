/*
 * Exercises the facade's probes, conversions, canvas, text calls and annotation, and the banded
 * rasteriser beneath them, on real files in temporary folders. The sample PDFs come from one
 * shared set, so a case that changes a figure works on its own copy. Expected failures are reduced
 * to a short code by one helper, and outputs are often compared byte for byte with a second route
 * to the same result. Some cases start outside programs (qpdf, pdfinfo, Python with Pillow), and
 * some count requests or starts of a render host to prove that work was not repeated.
 */
#include "quorvel/rendercore/facade.h"
#include "testpaths.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "core/atomicio.h"

#include "quorvel/rendercore/banded.h"
#include "quorvel/rendercore/codecs/raster.h"
#include "quorvel/rendercore/codecs/rasterio.h"
#include "quorvel/rendercore/rendercore_testsupport.h"

using namespace quorvel::rendercore;
using quorvel::core::Json;
namespace fs = std::filesystem;

namespace {

// Turns the outcome of a call into a string: the code of a quorvel::Error, a fixed word for two
// standard exceptions, or "" when nothing is thrown. Any other exception passes through and fails
// the test.
std::string facade_code_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const quorvel::Error& e) {
    return e.code();
  } catch (const std::invalid_argument&) {
    return "invalid_argument";
  } catch (const std::runtime_error&) {
    return "runtime_error";
  }
  return "";
}

}  // namespace

TEST(Facade, ProbesAreMemoisedFreshCopiesWithPagesOnlyWhenAsked) {
  const auto& p = rctest::pdfs();
  Json a = facade::probe_asset(p.three, "pdf");
  EXPECT_FALSE(a.contains("pages"));
  EXPECT_DOUBLE_EQ(a["w_pt"].get<double>(), 144.0);
  Json b = facade::probe_asset(p.three, "pdf", true);
  EXPECT_EQ(b["pages"], 3);
  // Changes the returned value and probes again. The answer must still be 144, which shows that a
  // caller holds a copy and not the remembered entry.
  b["w_pt"] = 1;
  EXPECT_DOUBLE_EQ(facade::probe_asset(p.three, "pdf", true)["w_pt"].get<double>(), 144.0);
}

TEST(Facade, BatchedPdfProbesAreTheSingleProbes) {
  // Good, broken and missing files, one twice: each gives what probe_asset
  // gives it (or the message it throws), memoised or not.
  const auto& p = rctest::pdfs();
  // The order matters, since the checks after the loop use positions: 1 is broken, 2 is missing
  // and 3 is the userunit file. The first and last are the same file.
  const std::vector<fs::path> files = {p.figure, p.notpdf, p.dir / "missing.pdf", p.userunit, p.three, p.figure};
  // The second round asks again for files that have already been probed, so remembered answers are
  // compared as well as fresh ones.
  for (int round = 0; round < 2; ++round) {
    const std::vector<facade::PdfProbe> got = facade::probe_pdf_assets(files);
    ASSERT_EQ(got.size(), files.size());
    for (size_t i = 0; i < files.size(); ++i) {
      SCOPED_TRACE(files[i].string() + " round " + std::to_string(round));
      try {
        // The single probe may throw, and the handler then expects the batch to have stored the
        // same message instead of throwing.
        Json alone = facade::probe_asset(files[i], "pdf");
        ASSERT_TRUE(got[i].probe);
        EXPECT_EQ(*got[i].probe, alone);
      } catch (const std::exception& e) {
        EXPECT_FALSE(got[i].probe);
        EXPECT_EQ(got[i].error, e.what());
      }
    }
    EXPECT_FALSE(got[1].probe);
    EXPECT_FALSE(got[2].probe);
    ASSERT_TRUE(got[3].probe);
    // A literal width is checked too, because comparing the two probes would also pass if both
    // were wrong in the same way.
    EXPECT_DOUBLE_EQ((*got[3].probe)["w_pt"].get<double>(), 576.0);
  }
}

// The probe of a raster whose bytes were read already answers what the
// file's probe answers (or fails with its words): real and made images of
// every raster kind, names whose extension is not the content's, damaged
// and empty files.
TEST(Facade, RasterProbesOfBytesReadAlreadyAreTheFileProbes) {
  auto dir = rctest::make_temp_dir("rasterbytes");
  const fs::path fixtures = fs::path(QUORVEL_SOURCE_DIR) / "tests" / "fixtures";
  auto copy = [&](const fs::path& from, const std::string& name) {
    fs::copy_file(from, dir / name, fs::copy_options::overwrite_existing);
    return dir / name;
  };
  auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return dir / name;
  };
  // The explicit length of 12 is needed because the literal contains zero bytes, at which the
  // string would otherwise end. Two rows of three four-byte pixels make 24 bytes, 12 from each
  // part.
  const std::string rgba = std::string("\xff\0\0\x80\0\xff\0\xff\0\0\xff\0", 12) + std::string(12, '\x7f');
  const RasterBuffer buf = RasterBuffer::from_bytes(3, 2, 4, rgba);
  const RasterBuffer rgb = RasterBuffer::from_bytes(2, 2, 3, std::string(12, '\x40'));
  write_tiff(rgb, (dir / "made.tif").string());
  // Read once here so that its first 40 bytes can serve below as a damaged PNG. Signature and
  // header chunk take 33 bytes, so the size is readable while the image data is cut off.
  const std::string badge = quorvel::atomicio::read_file(fixtures / "ir" / "badge.png");
  const std::vector<fs::path> files = {
      copy(fixtures / "ir" / "photo.jpg", "photo.jpg"),
      copy(fixtures / "ir" / "photo.jpg", "photo.JPEG"),
      copy(fixtures / "ir" / "badge.png", "badge.png"),
      copy(fixtures / "canvas" / "figures" / "quadrants.png", "quadrants.png"),
      write("made.png", encode_png(buf)),
      dir / "made.tif",
      copy(fixtures / "ir" / "badge.png", "png_named.jpg"),
      write("cut.png", badge.substr(0, 40)),
      write("text.png", "not an image"),
      write("empty.jpg", ""),
  };
  // Each file is probed by path first, keeping either the answer or the error text, and then by
  // its bytes. Both routes must succeed with equal values or fail with equal words.
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.filename().string());
    const std::string bytes = quorvel::atomicio::read_file(file);
    std::optional<Json> alone;
    std::string error;
    try {
      alone = facade::probe_asset(file, "raster");
    } catch (const std::exception& e) {
      error = e.what();
    }
    try {
      const Json got = facade::probe_raster_bytes(bytes, file);
      // This assertion returns from the test rather than throwing, so it does not land in the
      // handler below.
      ASSERT_TRUE(alone) << "the file's probe failed: " << error;
      // Comparing the dumped text also covers the order and spelling of the values, which equality
      // alone may not.
      EXPECT_EQ(got.dump(), alone->dump());
      EXPECT_EQ(got, *alone);
      // Value for value of the same type (a width read back from text is
      // unsigned), so that no caller can tell the two apart.
      ASSERT_EQ(got.size(), alone->size());
      for (auto it = got.begin(); it != got.end(); ++it) EXPECT_EQ(it->type(), alone->at(it.key()).type()) << it.key();
    } catch (const std::exception& e) {
      EXPECT_FALSE(alone) << "only the probe of the bytes failed: " << e.what();
      EXPECT_EQ(e.what(), error);
    }
  }
}

TEST(Facade, PdfFontsDropSubsetPrefixes) {
  auto dir = rctest::make_temp_dir("fonts");
  // Two font entries naming one face (one with a subset prefix), and a
  // prefix that is not six characters.
  rctest::write_text(dir / "f.qdf",
                     "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
                     "2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
                     "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 100 100]/Resources<</Font<<"
                     "/F1<</Type/Font/Subtype/TrueType/BaseFont/ABCDEF+LiberationSerif>>"
                     "/F2<</Type/Font/Subtype/TrueType/BaseFont/LiberationSerif>>"
                     "/F3<</Type/Font/Subtype/TrueType/BaseFont/AB+X>>>>>>>>endobj\n"
                     "trailer<</Root 1 0 R>>\n%%EOF\n");
  // The hand-written file has no cross-reference table, so qpdf is used to rebuild it into a
  // complete PDF. The exit status is not checked, since qpdf reports such repairs as warnings with
  // a nonzero status.
  quorvel::core::SpawnOptions so;
  so.argv = {"qpdf", (dir / "f.qdf").string(), (dir / "f.pdf").string()};
  quorvel::core::run_process(so, std::chrono::seconds(60));
  // F1 loses its six-letter prefix and then coincides with F2, so the face is listed once. The
  // "AB+" of F3 is too short to be a subset prefix and stays.
  EXPECT_EQ(facade::pdf_fonts(dir / "f.pdf"), (std::vector<std::string>{"LiberationSerif", "AB+X"}));
}

TEST(Facade, ConcatAndOriginals) {
  const auto& p = rctest::pdfs();
  auto dir = rctest::make_temp_dir("orig");
  // One path given three times gives three pages, although the file is opened once.
  EXPECT_EQ(facade::concat_pdf({p.figure, p.figure, p.figure}, dir / "three.pdf"), 3);
  EXPECT_EQ(facade::probe_asset(dir / "three.pdf", "pdf", true)["pages"], 3);
  try {
    // The first input is valid, so the error has to come from the second, and its message must
    // name that file and the expected count.
    facade::concat_pdf({p.figure, p.three}, dir / "x.pdf");
    ADD_FAILURE();
  } catch (const facade::PdfConcatError& e) {
    EXPECT_NE(std::string(e.what()).find("three.pdf"), std::string::npos);
    EXPECT_NE(std::string(e.what()).find("expected 1"), std::string::npos);
  }
  EXPECT_THROW(facade::concat_pdf({}, dir / "x.pdf"), facade::PdfConcatError);

  Json facts = facade::original_pdf(p.three, dir / "one.pdf");
  // The facts report the three pages of the source, while the written copy is probed next and
  // holds one.
  EXPECT_EQ(facts["pages"], 3);
  EXPECT_EQ(facade::probe_asset(dir / "one.pdf", "pdf", true)["pages"], 1);

  // A PNG source is copied byte for byte; a JPEG keeps its pixel grid.
  RasterBuffer px = RasterBuffer::from_bytes(7, 5, 3, std::string(7 * 5 * 3, '\x40'));
  rctest::write_text(dir / "in.png", encode_png(px));
  // The folder "out" does not exist yet, so this also checks that the parent is created.
  Json png = facade::original_png(dir / "in.png", dir / "out" / "o.png");
  EXPECT_EQ(png["transcoded"], false);
  EXPECT_EQ(rctest::read_all(dir / "in.png"), rctest::read_all(dir / "out" / "o.png"));
  // The JPEG is made by Pillow so that the input does not come from the code under test.
  rctest::run_ok({"/usr/bin/python3", "-c",
                  "import sys; from PIL import Image; Image.new('RGB', (9, 4), (200, 10, 10)).save(sys.argv[1])",
                  (dir / "in.jpg").string()});
  Json jpg = facade::original_png(dir / "in.jpg", dir / "j.png");
  EXPECT_EQ(jpg["transcoded"], true);
  EXPECT_EQ(jpg["px_w"], 9);
  EXPECT_EQ(jpg["px_h"], 4);
  // A raster source without a page size must be refused before anything is written, which the next
  // check confirms.
  EXPECT_EQ(facade_code_of([&] { facade::original_pdf(dir / "in.png", dir / "never.pdf"); }), "invalid_argument");
  EXPECT_FALSE(fs::exists(dir / "never.pdf"));
  EXPECT_EQ(facade_code_of([&] { facade::original_png(p.figure, dir / "never.png"); }), "invalid_argument");

  Json tiff = facade::original_tiff(p.figure, dir / "f.tiff", 150);
  // The figure is 288 × 216 pt, that is 4 × 3 inches, so 150 ppi gives 600 × 450 pixels.
  EXPECT_EQ(tiff["px_w"], 600);
  EXPECT_EQ(tiff["px_h"], 450);
}

TEST(Facade, AnOriginalPdfKeepsTheDocumentInformationItsWriterGaveIt) {
  const auto& p = rctest::pdfs();
  auto dir = rctest::make_temp_dir("info");
  // Reads the document information with an independent program and returns it as a map from label
  // to value.
  auto info = [](const fs::path& pdf) {
    quorvel::core::SpawnOptions so;
    so.argv = {"pdfinfo", "-enc", "UTF-8", pdf.string()};
    auto r = quorvel::core::run_process(so, std::chrono::seconds(60));
    EXPECT_EQ(r.status, 0) << r.err;
    std::map<std::string, std::string> out;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      // Splits at the first colon only, so a value that contains colons, such as a time, stays
      // whole.
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      size_t v = line.find_first_not_of(' ', colon + 1);
      // An entry with nothing after the colon is kept as an empty string, which differs from an
      // entry that is absent.
      out[line.substr(0, colon)] = v == std::string::npos ? "" : line.substr(v);
    }
    return out;
  };
  fs::path titled = p.dir / "titled.pdf", untitled = p.dir / "untitled.pdf";
  facade::original_pdf(titled, dir / "copy.pdf");
  auto copy = info(dir / "copy.pdf");
  EXPECT_EQ(copy["Title"], "Temperature \xe6\xb8\xa9\xe5\xba\xa6");
  EXPECT_EQ(copy["Author"], "Ann Author");
  EXPECT_EQ(copy["Creator"], "own script");
  // A redraw without the script's metadata takes the missing entries from
  // the figure's own file and keeps its own Creator.
  facade::original_pdf(untitled, dir / "redraw.pdf", std::nullopt, titled);
  auto redraw = info(dir / "redraw.pdf");
  EXPECT_EQ(redraw["Title"], "Temperature \xe6\xb8\xa9\xe5\xba\xa6");
  EXPECT_EQ(redraw["Author"], "Ann Author");
  EXPECT_EQ(redraw["Creator"].rfind("Matplotlib", 0), 0u) << redraw["Creator"];
  // Nothing is invented: a source and a fallback without a title give none.
  facade::original_pdf(untitled, dir / "plain.pdf", std::nullopt, dir / "missing.pdf");
  // Uses count because indexing the map would insert an empty title.
  EXPECT_EQ(info(dir / "plain.pdf").count("Title"), 0u);
}

TEST(Facade, CompareExtentRefusesDifferentSizes) {
  auto dir = rctest::make_temp_dir("cmp");
  rctest::write_text(dir / "a.png", encode_png(RasterBuffer::from_bytes(2, 2, 3, std::string(12, '\0'))));
  rctest::write_text(dir / "b.png", encode_png(RasterBuffer::from_bytes(3, 2, 3, std::string(18, '\0'))));
  // The images are 2 × 2 and 3 × 2, all zero bytes, so the size is the one difference that can be
  // reported.
  Json r = facade::compare_png_extent(dir / "a.png", dir / "b.png");
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["reason"], "size_mismatch");
  Json same = facade::compare_png_extent(dir / "a.png", dir / "a.png");
  EXPECT_EQ(same["ok"], true);
  EXPECT_EQ(same["differing_pixels"], 0);
}

TEST(Facade, CanvasRefusesPlacingAfterClose) {
  auto c = facade::compose(100, 50);
  EXPECT_DOUBLE_EQ(c->size_pt().first, ir::mm2pt(100));
  c->close();
  // The second call checks that closing twice is harmless; the destructor will call it a third
  // time.
  c->close();
  // The object would be acceptable on an open canvas, so the error can only come from the closed
  // state.
  EXPECT_EQ(facade_code_of([&] { c->place(Json{{"type", "text"}}); }), "runtime_error");
}

TEST(Facade, TextCallsUseTheFamilyFaces) {
  EXPECT_GT(facade::text_width("Aa", 10), 0.0);
  // A family name of "fantasy" must measure the same as the default family.
  EXPECT_DOUBLE_EQ(facade::text_width("Aa", 10, false, false, "fantasy"), facade::text_width("Aa", 10));
  auto plan = facade::text_plan("A图");
  // The Latin letter and the Chinese character need different faces, so the text splits into two
  // runs, the second in the cjk layer.
  ASSERT_EQ(plan.size(), 2u);
  EXPECT_EQ(plan[1].layer, "cjk");
  // U+E000 is a private-use character with no standard glyph, so it is reported while the A beside
  // it is not.
  EXPECT_EQ(facade::missing_glyphs("A\ue000"), (std::vector<std::string>{"\ue000"}));
}

TEST(Banded, BudgetsAreCheckedBeforeAnyBand) {
  RenderHostOptions o;
  o.command = {"/bin/false"};  // never started: every case fails first
  RenderHost host(o);
  EXPECT_EQ(banded::band_rows(host, 10000), 1600);
  banded::BandedRequest r;
  r.pdf = "/nonexistent.pdf";
  // 625 million pixels in total. The later case has 100 million but is 10 million pixels wide, and
  // it is refused as well.
  r.size_px = {25000, 25000};
  EXPECT_EQ(facade_code_of([&] { banded::write_banded(host, r); }), "pixel_budget_exceeded");
  r.size_px = {10000000, 10};
  EXPECT_EQ(facade_code_of([&] { banded::write_banded(host, r); }), "pixel_budget_exceeded");
  // A count of zero shows that the refusals came before any render process was started.
  EXPECT_EQ(host.starts(), 0);
  // The limit of one whole render lies between these two pages: 90 million pixels need bands, and
  // about 34.8 million do not.
  EXPECT_TRUE(banded::needs_bands(host, {10000, 9000}));
  EXPECT_FALSE(banded::needs_bands(host, {4961, 7016}));
}

TEST(Banded, PagesAboveTheBudgetAreCutByTheRuleAndRerunsMatch) {
  const auto& p = rctest::pdfs();
  auto dir = rctest::make_temp_dir("bands");
  RenderHostOptions small;
  // The page has 480,000 pixels, more than twice this budget, so it cannot be rendered whole.
  small.max_pixels = 200000;  // an 800 × 600 page needs bands of 242 rows
  RenderHost host(small);
  std::vector<std::string> pngs, tiffs;
  // The same request runs twice into different files, so that the bytes of the two runs can be
  // compared afterwards.
  for (int run = 0; run < 2; ++run) {
    banded::BandedRequest r;
    r.pdf = p.figure;
    r.dpi = 200;
    r.size_px = renderchild::dpi_size(288, 216, 200);
    r.page_size_pt = {288, 216};
    r.png = dir / ("b" + std::to_string(run) + ".png");
    r.tiff = dir / ("b" + std::to_string(run) + ".tiff");
    Json facts = banded::write_rasters(host, r);
    EXPECT_EQ(facts["px"], Json::array({800, 600}));
    // Two full bands cover 484 of the 600 rows and a third takes the remaining 116.
    EXPECT_EQ(facts["bands"], 3);
    EXPECT_EQ(facts["band_rows"], 242);
    pngs.push_back(rctest::read_all(*r.png));
    tiffs.push_back(rctest::read_all(*r.tiff));
  }
  EXPECT_EQ(pngs[0], pngs[1]);
  EXPECT_EQ(tiffs[0], tiffs[1]);
  host.close();
  // Within the budget the page is rendered whole, once: the PNG is the
  // encoding of that one buffer.
  RenderHost whole_host;
  banded::BandedRequest r;
  r.pdf = p.figure;
  r.dpi = 200;
  r.size_px = {800, 600};
  r.page_size_pt = {288, 216};
  r.png = dir / "whole.png";
  EXPECT_EQ(banded::write_rasters(whole_host, r)["bands"], 1);
  RenderOptions o;
  o.dpi = 200;
  // Renders the page directly and encodes it, which must give exactly the bytes that write_rasters
  // put in the file.
  EXPECT_EQ(encode_png(whole_host.render(p.figure.string(), o)), rctest::read_all(dir / "whole.png"));
  whole_host.close();
}

TEST(Banded, PagesWithinTheBudgetAreCutOnStripsAndKeepTheWholeRendersBytes) {
  // A budget that the page just fits leaves bands of one strip; the files
  // are still the encoders' bytes of one whole render: RGB rows padded to 4
  // bytes, and RGBA.
  const auto& p = rctest::pdfs();
  auto dir = rctest::make_temp_dir("strips");
  RenderHost whole_host;
  struct Case {
    fs::path pdf;
    double dpi;
    bool transparent;
    std::pair<double, double> pt;
  };
  // At 250.25 dpi the first page is 1001 pixels wide, so an RGB row has 3003 bytes and needs one
  // byte of padding. The second is 800 × 800 with alpha, whose rows need none.
  for (const Case& c : {Case{p.figure, 250.25, false, {288, 216}}, Case{p.clear, 400, true, {144, 144}}}) {
    auto size = renderchild::dpi_size(c.pt.first, c.pt.second, c.dpi);
    RenderHostOptions fit;
    // The budget equals the page's pixel count exactly, which tests that a page at the limit still
    // counts as fitting.
    fit.max_pixels = size.first * size.second;
    RenderHost host(fit);
    ASSERT_FALSE(banded::needs_bands(host, size));
    ASSERT_EQ(banded::whole_page_band_rows(host, size), renderchild::STRIP_ROWS);
    banded::BandedRequest r;
    r.pdf = c.pdf;
    r.dpi = c.dpi;
    r.size_px = size;
    r.page_size_pt = c.pt;
    r.transparent = c.transparent;
    r.png = dir / "s.png";
    r.tiff = dir / "s.tiff";
    Json facts = banded::write_rasters(host, r);
    // Rounds up, so a last strip with fewer rows still counts as a band.
    EXPECT_EQ(facts["bands"], (size.second + renderchild::STRIP_ROWS - 1) / renderchild::STRIP_ROWS);
    // Guards the comparison below: with a single band it would show nothing about joining strips.
    EXPECT_GE(facts["bands"].get<int>(), 2);
    RenderOptions o;
    o.dpi = c.dpi;
    o.transparent = c.transparent;
    RasterBuffer whole = whole_host.render(c.pdf.string(), o);
    ASSERT_EQ(whole.height(), size.second);
    EXPECT_EQ(rctest::read_all(*r.png), encode_png(whole)) << c.pdf;
    // The TIFF encoder writes to a path, so the whole render goes to a file of its own before the
    // bytes are compared.
    write_tiff(whole, (dir / "w.tiff").string());
    EXPECT_EQ(rctest::read_all(*r.tiff), rctest::read_all(dir / "w.tiff")) << c.pdf;
    host.close();
  }
  whole_host.close();
  // A failed render leaves the earlier files as they were and nothing else.
  rctest::write_text(dir / "s.png", "earlier");
  banded::BandedRequest bad;
  bad.pdf = dir / "missing.pdf";
  bad.dpi = 72;
  bad.size_px = {288, 216};
  bad.page_size_pt = {288, 216};
  bad.png = dir / "s.png";
  bad.tiff = dir / "s.tiff";
  RenderHost host;
  EXPECT_EQ(facade_code_of([&] { banded::write_rasters(host, bad); }), "render_failed");
  host.close();
  EXPECT_EQ(rctest::read_all(dir / "s.png"), "earlier");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Directory entries come in no fixed order, so the names are sorted before comparing. An extra
  // name would be a temporary file left by the failed render.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"s.png", "s.tiff", "w.tiff"}));
}

TEST(Facade, CanvasCompilesOnceAndRastersOncePerResolution) {
  auto dir = rctest::make_temp_dir("canvas");
  auto c = facade::compose(60, 30);
  c->place(Json{{"type", "shape"}, {"id", "box"}, {"shape", "rect"}, {"x_mm", 5}, {"y_mm", 5}, {"w_mm", 20},
                {"h_mm", 10}, {"fill", "#ff0000"}});
  c->place(Json{{"type", "text"}, {"id", "t"}, {"text", "Canvas"}, {"x_mm", 30}, {"y_mm", 5}, {"w_mm", 25},
                {"h_mm", 10}, {"font_size_pt", 10}});
  // A hidden object is dropped by place, so it needs no position or size here.
  c->place(Json{{"type", "text"}, {"id", "ghost"}, {"text", "x"}, {"hidden", true}});
  c->save_pdf(dir / "c.pdf");
  auto host = RenderHost::shared();
  // The shared host also serves other tests, so the number of requests is compared by difference
  // and not as an absolute count.
  int before = host->requests();
  c->save_png(dir / "c.png", 100);
  Json tiff = c->save_tiff(dir / "c.tiff", 100);
  EXPECT_EQ(host->requests() - before, 1) << "PNG and TIFF of one resolution render once";
  // 60 mm at 100 dpi is 60 / 25.4 × 100 = 236.2, which gives 236 pixels.
  EXPECT_EQ(tiff["px_w"], 236);
  Json text = host->inspect((dir / "c.pdf").string());
  EXPECT_NE(text["text"].get<std::string>().find("Canvas"), std::string::npos);
  // Placing this arrow discards the compiled page, the PDF and the cached pixels, although the dpi
  // asked for next is the same as before.
  c->place(Json{{"type", "arrow"}, {"id", "a"}, {"x_mm", 0}, {"y_mm", 0}, {"w_mm", 10}, {"h_mm", 10},
                {"start", {{"rx", 0}, {"ry", 0}}}, {"end", {{"rx", 1}, {"ry", 1}}}});
  before = host->requests();
  c->save_png(dir / "d.png", 100);
  EXPECT_EQ(host->requests() - before, 1) << "a new object compiles and renders again";
  c->close();
}

TEST(Facade, AnnotationsAreDrawnIntoTheFigure) {
  const auto& p = rctest::pdfs();
  auto dir = rctest::make_temp_dir("annotate");
  // annotate_asset overwrites the PDF it is given, so it works on a copy and the shared figure
  // stays as it was.
  fs::copy_file(p.figure, dir / "fig.pdf");
  Json objects = Json::array({Json{{"type", "text"}, {"id", "note"}, {"text", "Annotated"}, {"x_mm", 10}, {"y_mm", 10},
                                   {"w_mm", 40}, {"h_mm", 10}, {"font_size_pt", 12}}});
  // At 72 dpi one point is one pixel, which is why the PNG checked below measures 288 × 216.
  facade::annotate_asset(dir / "fig.pdf", dir / "fig.png", objects, 72);
  Json text = facade::host()->inspect((dir / "fig.pdf").string());
  EXPECT_NE(text["text"].get<std::string>().find("Annotated"), std::string::npos);
  // Finding both texts shows that the overlay was added to the page and did not replace its
  // content.
  EXPECT_NE(text["text"].get<std::string>().find("Hello"), std::string::npos) << "the figure's own text stays";
  EXPECT_EQ(facade::probe_asset(dir / "fig.pdf", "pdf", true)["pages"], 1);
  auto png = rasterio::header_size(rctest::read_all(dir / "fig.png"), "png");
  EXPECT_EQ(png, std::make_pair(288, 216));
  Json panel = Json::array({Json{{"type", "panel"}, {"id", "x.png"}, {"x_mm", 1}, {"y_mm", 1}, {"w_mm", 5}, {"h_mm", 5}}});
  // Only the fact of a failure is checked here, since any code other than "" passes.
  EXPECT_NE(facade_code_of([&] { facade::annotate_asset(dir / "fig.pdf", std::nullopt, panel); }), "");
}
