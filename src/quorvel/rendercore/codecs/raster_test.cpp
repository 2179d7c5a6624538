/*
 * Checks the raster buffer, the PNG and TIFF writers and the area resampling, mostly against other
 * implementations: libpng and libtiff read the files back, and zlib supplies a reference stream. A
 * synthetic gradient provides the pixels, with marked fill bytes where rows are padded. Streamed
 * output is compared with the output of the whole-image encoder for the same pixels, with bands
 * cut at places that need not match the blocks or strips inside.
 */
#include "quorvel/rendercore/codecs/raster.h"

#include "quorvel/rendercore/codecs/tiffwrite.h"

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>
// After tiffwrite.h: libtiff's macros share names with its constants.
#include <tiffio.h>

#include "quorvel/rendercore/rendercore_testsupport.h"

using namespace quorvel::rendercore;

namespace {

// Fill bytes keep the value 0x7e, so code that took them for pixels would show up in the
// comparisons. Values wrap at 256; with seed 0, x = 1, y = 2 and k = 1 give 7 + 6 + 50 = 63.
// `stride` must be at least w × c.
std::string gradient(int w, int h, int c, size_t stride, unsigned seed = 0) {
  std::string s(stride * h, '\x7e');
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int k = 0; k < c; ++k) s[y * stride + x * c + k] = static_cast<char>((x * 7 + y * 3 + k * 50 + seed) & 0xff);
  return s;
}

// Decodes with libpng, which shares no code with the encoder.
std::string png_decode(const std::string& bytes, int& w, int& h, int& c) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  EXPECT_TRUE(png_image_begin_read_from_memory(&img, bytes.data(), bytes.size())) << img.message;
  c = (img.format & PNG_FORMAT_FLAG_ALPHA) ? 4 : 3;
  // Set before the size is computed, because PNG_IMAGE_SIZE depends on the format. The row stride
  // of 0 passed below asks for rows without padding, which compare directly with packed().
  img.format = c == 4 ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  w = img.width;
  h = img.height;
  std::string out(PNG_IMAGE_SIZE(img), '\0');
  EXPECT_TRUE(png_image_finish_read(&img, nullptr, out.data(), 0, nullptr)) << img.message;
  return out;
}

// Starts after the 8-byte signature and steps over 12 bytes (length, type, CRC) plus the data for
// each chunk. The CRC is not checked here; that is left to the libpng decode.
std::vector<std::pair<std::string, std::string>> chunks(const std::string& png) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t at = 8;
  while (at + 8 <= png.size()) {
    uint32_t n = (uint8_t(png[at]) << 24) | (uint8_t(png[at + 1]) << 16) | (uint8_t(png[at + 2]) << 8) | uint8_t(png[at + 3]);
    out.push_back({png.substr(at + 4, 4), png.substr(at + 8, n)});
    at += 12 + n;
  }
  return out;
}

// Joins the data of all IDAT chunks, so streams compare equal however they were divided into
// chunks.
std::string idat_of(const std::string& png) {
  std::string d;
  for (auto& [t, data] : chunks(png))
    if (t == "IDAT") d += data;
  return d;
}

}  // namespace

TEST(RasterBuffer, InvariantsAtTheExactLength) {
  // Row bytes are 9 and the stride 12, so 12 + 9 = 21 bytes are exactly enough. One byte fewer is
  // refused in the next check, and so is a stride of 8, which is shorter than a row.
  auto ok = RasterBuffer::from_bytes(3, 2, 3, std::string(12 + 9, '\0'), 12);
  EXPECT_EQ(ok.row_bytes(), 9u);
  EXPECT_THROW(RasterBuffer::from_bytes(3, 2, 3, std::string(12 + 8, '\0'), 12), RasterError);
  EXPECT_THROW(RasterBuffer::from_bytes(3, 2, 3, std::string(100, '\0'), 8), RasterError);
  EXPECT_THROW(RasterBuffer::from_bytes(0, 2, 3, std::string(100, '\0')), RasterError);
  EXPECT_THROW(RasterBuffer::from_bytes(2, 2, 2, std::string(100, '\0')), RasterError);
  EXPECT_THROW(ok.pixel(3, 0), std::out_of_range);
  auto [rgb, alpha] = ok.split_alpha();
  // Two rows of 9 bytes: the 3 fill bytes between them are gone.
  EXPECT_EQ(rgb.size(), 18u);
  EXPECT_FALSE(alpha);
  auto rgba = RasterBuffer::from_bytes(1, 1, 4, std::string("\x01\x02\x03\x04", 4));
  auto [c, a] = rgba.split_alpha();
  EXPECT_EQ(c, std::string("\x01\x02\x03", 3));
  EXPECT_EQ(*a, std::string("\x04", 1));
}

TEST(RasterBuffer, AViewKeepsItsOwnerAlive) {
  // Pixels in a buffer that only the raster holds: its copies (a new
  // density among them) share it, and it lives until the last of them.
  std::weak_ptr<const std::string> watch;
  std::optional<RasterBuffer> dense;
  {
    auto owner = std::make_shared<const std::string>(std::string("\x01\x02\x03\x00\x04\x05\x06\x00", 8));
    watch = owner;
    // With stride 4 the zeros at offsets 3 and 7 are fill, and row 1 starts at offset 4.
    auto view = RasterBuffer::from_view(1, 2, 3, owner, std::string_view(*owner), 4, 300);
    dense = view.with_dpi(600);
    EXPECT_EQ(view.pixel(0, 1), (std::vector<uint8_t>{4, 5, 6}));
    // The view needs 4 + 3 = 7 bytes, so 6 are one too few. The line after it shows that a null
    // owner is refused even when the bytes themselves would do.
    EXPECT_THROW(RasterBuffer::from_view(1, 2, 3, owner, std::string_view(*owner).substr(0, 6), 4), RasterError);
    EXPECT_THROW(RasterBuffer::from_view(1, 1, 3, nullptr, std::string_view(*owner)), RasterError);
  }
  // `owner` and `view` have left scope, so only `dense` still holds the pixels. Resetting it must
  // release them.
  ASSERT_FALSE(watch.expired());
  EXPECT_EQ(dense->dpi(), 600);
  EXPECT_EQ(dense->packed(), std::string("\x01\x02\x03\x04\x05\x06", 6));
  dense.reset();
  EXPECT_TRUE(watch.expired());
}

TEST(PngEncoder, ValidStableAndIndependentOfStrideAndThreads) {
  const int w = 1001, h = 700;  // several row blocks
  // A row has 3003 bytes and the stride is 3004, so each row ends in one fill byte that must not
  // reach the file.
  auto padded = RasterBuffer::from_bytes(w, h, 3, gradient(w, h, 3, 3004), 3004);
  auto packed = RasterBuffer::from_bytes(w, h, 3, padded.packed());
  std::string a = encode_png(padded, 1), b = encode_png(packed, 8);
  // One comparison covers both claims: the inputs differ in stride and the calls in thread count.
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, encode_png(padded));
  EXPECT_EQ(a.substr(0, 8), std::string(PNG_SIGNATURE));
  int dw, dh, dc;
  EXPECT_EQ(png_decode(a, dw, dh, dc), packed.packed());
  EXPECT_EQ(dw, w);
  EXPECT_EQ(dc, 3);
  std::vector<std::string> types;
  for (auto& [t, d] : chunks(a)) types.push_back(t);
  // A buffer without density gets no pHYs chunk, and encode_png joins all its data into one IDAT.
  EXPECT_EQ(types, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
  // Only 4 × 17 = 68 bytes with the filter bytes, small enough that the encoder's stream must
  // equal what zlib makes in a single call at the same level, 6.
  auto sm = RasterBuffer::from_bytes(4, 4, 4, gradient(4, 4, 4, 16));
  uLongf n = 1000;
  std::string filtered;
  for (int y = 0; y < 4; ++y) filtered += '\0' + std::string(sm.row(y));
  std::string z(n, '\0');
  compress2(reinterpret_cast<Bytef*>(z.data()), &n, reinterpret_cast<const Bytef*>(filtered.data()), filtered.size(), 6);
  // compress2 put the real length into `n`, which held the buffer's capacity before the call.
  z.resize(n);
  EXPECT_EQ(idat_of(encode_png(sm)), z);
}

TEST(PngEncoder, PhysChunk) {
  auto buf = RasterBuffer::from_bytes(2, 2, 3, std::string(12, '\0'));
  auto none = chunks(encode_png(buf));
  EXPECT_EQ(none[1].first, "IDAT");
  auto c = chunks(encode_png(buf.with_dpi(300, 150)));
  ASSERT_EQ(c[1].first, "pHYs");
  EXPECT_EQ(c[1].second, std::string("\x00\x00\x2e\x23\x00\x00\x17\x12\x01", 9));  // 11811, 5906, metre
  // Rounded, not truncated: 72 / 0.0254 = 2834.6 gives 2835, and 96 gives 3779.5 and so 3780. Each
  // value is below 65536, so the two low bytes of the big-endian field suffice.
  for (auto [dpi, ppm] : std::vector<std::pair<double, uint32_t>>{{72, 2835}, {96, 3780}, {600, 23622}}) {
    auto p = chunks(encode_png(buf.with_dpi(dpi)))[1].second;
    EXPECT_EQ((uint8_t(p[2]) << 8) | uint8_t(p[3]), static_cast<int>(ppm)) << dpi;
  }
}

TEST(PngStreamWriter, BandsGiveTheSameStreamAsTheWholeImage) {
  const int w = 700, h = 1500;
  auto whole = RasterBuffer::from_bytes(w, h, 4, gradient(w, h, 4, w * 4, 9), std::nullopt, 300);
  auto dir = rctest::make_temp_dir("pngstream");
  auto path = (dir / "s.png").string();
  PngStreamWriter sw(path, w, h, 4, 300);
  // The bands have unequal heights, 400 + 700 + 400 = 1500 rows, so the writer has to carry
  // unfinished blocks from one band to the next.
  for (auto [y0, n] : std::vector<std::pair<int, int>>{{0, 400}, {400, 700}, {1100, 400}}) {
    auto band = RasterBuffer::from_bytes(w, n, 4, std::string(whole.samples().substr(size_t(y0) * w * 4, size_t(n) * w * 4)));
    sw.feed(band);
  }
  auto facts = sw.close();
  EXPECT_EQ(facts["px_h"], h);
  std::string streamed = rctest::read_all(path);
  std::string one = encode_png(whole);
  // Only the joined data can match here, because the writer gives each compressed piece its own
  // chunk.
  EXPECT_EQ(idat_of(streamed), idat_of(one));
  auto cs = chunks(streamed);
  // IHDR and pHYs come first, so index 2 is the first IDAT. Its two bytes are the zlib header,
  // which arrives as a piece of its own.
  ASSERT_EQ(cs[2].first, "IDAT");
  EXPECT_EQ(cs[2].second.size(), 2u);
  int dw, dh, dc;
  EXPECT_EQ(png_decode(streamed, dw, dh, dc), whole.packed());

  PngStreamWriter shortw((dir / "short.png").string(), 4, 4, 3);
  shortw.feed(RasterBuffer::from_bytes(4, 2, 3, std::string(24, '\0')));
  // Two rows are in, and three more would make 5 of 4. Neither this refusal nor the one for the
  // wrong width counts any row, so close still finds 2 of 4 and throws.
  EXPECT_THROW(shortw.feed(RasterBuffer::from_bytes(4, 3, 3, std::string(36, '\0'))), RasterError);
  EXPECT_THROW(shortw.feed(RasterBuffer::from_bytes(5, 1, 3, std::string(15, '\0'))), RasterError);
  EXPECT_THROW(shortw.close(), RasterError);
  EXPECT_THROW(PngStreamWriter((dir / "bad.png").string(), 0, 4, 3), RasterError);
}

TEST(PngStreamWriter, OneIdatGivesTheBytesOfTheWholeImageEncoder) {
  // RGB rows padded to 4 bytes, several Deflate blocks, bands that cut
  // across blocks; libpng reads the file.
  const int w = 999, h = 1300;
  // Rounds up to a multiple of 4: 2997 bytes per row become 3000, leaving 3 fill bytes.
  const size_t stride = (size_t(w) * 3 + 3) & ~size_t(3);
  auto whole = RasterBuffer::from_bytes(w, h, 3, gradient(w, h, 3, stride, 5), stride, 600);
  auto dir = rctest::make_temp_dir("pngone");
  for (int threads : {1, 3}) {
    auto path = (dir / ("one" + std::to_string(threads) + ".png")).string();
    PngStreamWriter sw(path, w, h, 3, 600, threads, true);
    for (auto [y0, n] : std::vector<std::pair<int, int>>{{0, 512}, {512, 512}, {1024, 276}})
      sw.feed(RasterBuffer::from_bytes(w, n, 3, std::string(whole.samples().substr(size_t(y0) * stride, size_t(n) * stride)),
                                       stride));
    EXPECT_EQ(sw.close()["px_h"], h);
    std::string streamed = rctest::read_all(path);
    // Compares whole files, so the IDAT length written at close and the running CRC have to be
    // right as well.
    EXPECT_EQ(streamed, encode_png(whole)) << threads << " threads";
    int dw, dh, dc;
    EXPECT_EQ(png_decode(streamed, dw, dh, dc), whole.packed());
  }
}

TEST(ResampleArea, MeansTransparencyAndRefusals) {
  // The terms in x / 2 and y / 2 are constant within each 2×2 block, so only (x % 2) × 2 varies
  // there and adds 1 to the mean. Block (1, 1) in channel 0 holds 110 and 112 and must give 111.
  std::string px;
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x)
      for (int k = 0; k < 3; ++k) px.push_back(static_cast<char>((x / 2) * 100 + (y / 2) * 10 + (x % 2) * 2 + k));
  auto src = RasterBuffer::from_bytes(4, 4, 3, px);
  auto r = resample_area(src, 2, 2, 150);
  EXPECT_EQ(r.pixel(0, 0), (std::vector<uint8_t>{1, 2, 3}));  // mean of 0,2 / 1,3 / 2,4
  EXPECT_EQ(r.pixel(1, 1), (std::vector<uint8_t>{111, 112, 113}));
  // The density comes from the argument; the source has none.
  EXPECT_EQ(r.dpi(), 150.0);
  std::string clear(4 * 4 * 4, '\0');
  for (size_t i = 0; i < clear.size(); i += 4) clear[i] = char(200);  // colour without alpha
  auto t = resample_area(RasterBuffer::from_bytes(4, 4, 4, clear), 2, 2);
  EXPECT_EQ(t.pixel(0, 0), (std::vector<uint8_t>{0, 0, 0, 0}));
  // Enlarging one side is enough for a refusal, even though the other keeps its size.
  EXPECT_THROW(resample_area(src, 5, 4), RasterError);
  EXPECT_THROW(resample_area(src, 0, 4), RasterError);
}

// ---------------------------------------------------------------- TIFF

namespace {
// The top byte is widened to unsigned before the shift, since an int shifted by 24 could reach the
// sign bit for bytes of 128 and more.
uint32_t raster_le32(const std::string& s, size_t at) {
  return uint8_t(s[at]) | (uint8_t(s[at + 1]) << 8) | (uint8_t(s[at + 2]) << 16) | (uint32_t(uint8_t(s[at + 3])) << 24);
}
uint16_t raster_le16(const std::string& s, size_t at) { return uint8_t(s[at]) | (uint8_t(s[at + 1]) << 8); }
}  // namespace

TEST(TiffWriter, LayoutOfTheSmallestFiles) {
  std::string rgb = tiffwrite::encode_tiff(1, 1, std::string("\x01\x02\x03", 3), 3);
  // Offset 4 of the header points to the directory at 8, which opens with its entry count. Entries
  // of 12 bytes follow from offset 10, so entry n (from 0) is at 10 + n × 12 and its value field 8
  // bytes further on.
  EXPECT_EQ(raster_le32(rgb, 4), 8u);
  EXPECT_EQ(raster_le16(rgb, 8), 14);
  // StripOffsets is the sixth entry; its value is inline for one strip.
  EXPECT_EQ(raster_le16(rgb, 10 + 5 * 12), 273);
  // The directory ends at 8 + 2 + 14 × 12 + 4 = 182. Values too long for their entries follow, and
  // the pixel data starts at 212.
  EXPECT_EQ(raster_le32(rgb, 10 + 5 * 12 + 8), 212u);
  std::string rgba = tiffwrite::encode_tiff(1, 1, std::string("\x01\x02\x03\x04", 4), 4);
  EXPECT_EQ(raster_le16(rgba, 8), 15);
  // The fifteenth entry is ExtraSamples, present here because of the fourth channel; with it the
  // pixel data starts 14 bytes later, at 226.
  EXPECT_EQ(raster_le16(rgba, 10 + 14 * 12), 338);
  EXPECT_EQ(raster_le32(rgba, 10 + 5 * 12 + 8), 226u);
  EXPECT_THROW(tiffwrite::encode_tiff(0, 1, "", 3), tiffwrite::TiffWriteError);
  EXPECT_THROW(tiffwrite::encode_tiff(1, 1, "abc", 2), tiffwrite::TiffWriteError);
  // Four RGB pixels need 12 bytes.
  EXPECT_THROW(tiffwrite::encode_tiff(2, 2, std::string(8, '\0'), 3), tiffwrite::TiffWriteError);
  EXPECT_EQ(tiffwrite::rows_per_strip(30000), 34u);
}

TEST(TiffWriter, ReadBackByLibtiffWithResolutionAndStrips) {
  auto dir = rctest::make_temp_dir("tiff");
  const int w = 10000, h = 100;
  // The stride leaves 4 fill bytes per row. At 30000 bytes per row a strip takes 34 rows, so 100
  // rows need 3 strips: 34, 34 and 32.
  auto buf = RasterBuffer::from_bytes(w, h, 3, gradient(w, h, 3, w * 3 + 4), w * 3 + 4, 300);
  auto facts = write_tiff(buf, (dir / "a.tif").string());
  EXPECT_EQ(facts["strips"], 3);
  EXPECT_EQ(facts["dpi"], 300.0);
  std::string bytes = rctest::read_all(dir / "a.tif");
  auto packed = RasterBuffer::from_bytes(w, h, 3, buf.packed(), std::nullopt, 300);
  // The file made from padded rows must equal the one encoded in memory from packed rows, so
  // neither the stride nor the thread setting may leave a trace.
  EXPECT_EQ(bytes, tiffwrite::encode_tiff(w, h, packed.samples(), 3, std::nullopt, 300, std::nullopt, 1));
  TIFF* t = TIFFOpen((dir / "a.tif").c_str(), "r");
  ASSERT_NE(t, nullptr);
  float xr = 0, yr = 0;
  uint16_t unit = 0, comp = 0;
  uint32_t rps = 0;
  TIFFGetField(t, TIFFTAG_XRESOLUTION, &xr);
  TIFFGetField(t, TIFFTAG_YRESOLUTION, &yr);
  TIFFGetField(t, TIFFTAG_RESOLUTIONUNIT, &unit);
  TIFFGetField(t, TIFFTAG_COMPRESSION, &comp);
  TIFFGetField(t, TIFFTAG_ROWSPERSTRIP, &rps);
  EXPECT_EQ(xr, 300.0f);
  EXPECT_EQ(yr, 300.0f);
  EXPECT_EQ(unit, RESUNIT_INCH);
  EXPECT_EQ(comp, COMPRESSION_ADOBE_DEFLATE);
  EXPECT_EQ(rps, 34u);
  std::string line(TIFFScanlineSize(t), '\0');
  // An ASSERT ends the test at the first bad row, where an EXPECT could report a hundred of them.
  for (int y = 0; y < h; ++y) {
    ASSERT_EQ(TIFFReadScanline(t, line.data(), y), 1);
    ASSERT_EQ(line, std::string(buf.row(y)));
  }
  TIFFClose(t);
  // No density: 1/1 and no absolute unit.
  auto nodpi = tiffwrite::encode_tiff(1, 1, std::string(3, '\0'), 3);
  // The thirteenth entry is the resolution unit, a short stored inline. The horizontal resolution
  // lies outside the directory, 6 bytes after its end at 182, as a numerator and a denominator of
  // 4 bytes each.
  EXPECT_EQ(raster_le16(nodpi, 10 + 12 * 12 + 8), 1);
  EXPECT_EQ(raster_le32(nodpi, 182 + 6), 1u);
  EXPECT_EQ(raster_le32(nodpi, 182 + 10), 1u);
  // A fractional density is kept as a ratio: 72.25 is stored as 72250 / 1000.
  auto frac = tiffwrite::encode_tiff(1, 1, std::string(3, '\0'), 3, std::nullopt, 72.25);
  EXPECT_EQ(raster_le32(frac, 182 + 6), 72250u);
  EXPECT_EQ(raster_le32(frac, 182 + 10), 1000u);
}

TEST(TiffWriter, StreamedFileHoldsTheSameStrips) {
  auto dir = rctest::make_temp_dir("tiffstream");
  const int w = 3000, h = 500;
  std::string px = gradient(w, h, 4, w * 4, 3);
  std::string whole = tiffwrite::encode_tiff(w, h, px, 4, std::nullopt, 600);
  tiffwrite::TiffStreamWriter sw((dir / "s.tif").string(), w, h, 4, 600, 3);
  // Row 123 falls inside the second strip (rows 87 to 173), so that strip is put together from
  // both bands.
  sw.feed(std::string_view(px).substr(0, size_t(w) * 4 * 123), 123);
  sw.feed(std::string_view(px).substr(size_t(w) * 4 * 123), h - 123);
  auto facts = sw.close();
  rctest::write_text(dir / "w.tif", whole);
  // The same strips, byte for byte, in both files.
  auto raw_strips = [](const std::filesystem::path& p) {
    std::vector<std::string> out;
    TIFF* t = TIFFOpen(p.c_str(), "r");
    EXPECT_NE(t, nullptr);
    for (tstrip_t k = 0; k < TIFFNumberOfStrips(t); ++k) {
      std::string b(TIFFRawStripSize(t, k), '\0');
      TIFFReadRawStrip(t, k, b.data(), b.size());
      out.push_back(b);
    }
    std::string line(TIFFScanlineSize(t), '\0');
    std::string all;
    for (uint32_t y = 0; y < 500; ++y) {
      EXPECT_EQ(TIFFReadScanline(t, line.data(), y), 1);
      all += line;
    }
    out.push_back(all);
    TIFFClose(t);
    return out;
  };
  auto a = raw_strips(dir / "s.tif"), b = raw_strips(dir / "w.tif");
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.back(), px);
  // Rounds up: 500 rows at 87 per strip are five full strips and one of 65 rows, 6 in all.
  EXPECT_EQ(facts["strips"], int((h + 87 - 1) / 87));

  // With the IFD first the file is write_tiff's, byte for byte, whatever
  // the bands; an RGB stride with padding is read as rows.
  for (int threads : {1, 4}) {
    tiffwrite::TiffStreamWriter first((dir / "f.tif").string(), w, h, 4, 600, threads, true);
    first.feed(std::string_view(px).substr(0, size_t(w) * 4 * 300), 300);
    first.feed(std::string_view(px).substr(size_t(w) * 4 * 300), h - 300);
    EXPECT_EQ(first.close(), facts);
    EXPECT_EQ(rctest::read_all(dir / "f.tif"), whole) << threads << " threads";
  }
  // Reads the file left by the last pass of the loop; its strips must match although they lie
  // elsewhere than in the first streamed file.
  EXPECT_EQ(raw_strips(dir / "f.tif"), b);
  // Rows of 21 bytes with 3 fill bytes each; the stride goes to feed so that the writer can step
  // over them.
  const size_t stride = 3 * 7 + 3;
  std::string rgb = gradient(7, 5, 3, stride, 1);
  tiffwrite::TiffStreamWriter padded((dir / "p.tif").string(), 7, 5, 3, std::nullopt, 0, true);
  padded.feed(rgb, 5, stride);
  padded.close();
  EXPECT_EQ(rctest::read_all(dir / "p.tif"), tiffwrite::encode_tiff(7, 5, rgb, 3, stride));

  tiffwrite::TiffStreamWriter bad((dir / "b.tif").string(), 2, 2, 3);
  // Three rows exceed the height of 2 and are refused. The single row fed next is accepted but
  // leaves the image one row short, so close must throw too.
  EXPECT_THROW(bad.feed(std::string(18, '\0'), 3), tiffwrite::TiffWriteError);
  bad.feed(std::string(6, '\0'), 1);
  EXPECT_THROW(bad.close(), tiffwrite::TiffWriteError);
}
