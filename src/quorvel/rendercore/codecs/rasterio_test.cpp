/*
 * Builds small PNG, JPEG and TIFF files with libpng, libjpeg and libtiff, so that the pixels,
 * densities and headers are known in advance, and checks what the raster functions make of them.
 * Each fixture starts as a spec struct whose defaults describe a valid image; a make function
 * turns it into the bytes the calls under test take. Refusals are compared as code strings through
 * a wrapper that lets other exceptions escape. The last test reuses the same builders, damages
 * their output with a seeded generator and accepts only a normal return or a coded refusal.
 */
#include "quorvel/rendercore/codecs/rasterio.h"

#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdio>
#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>

#include <random>

#include "quorvel/rendercore/rendercore_testsupport.h"
#include "quorvel/rendercore/codecs/tiffprobe.h"

using namespace quorvel::rendercore;
using namespace quorvel::rendercore::rasterio;
namespace fs = std::filesystem;

namespace {

// ---- fixtures written with the platform libraries

struct PngSpec {
  int w = 2, h = 2, colour = PNG_COLOR_TYPE_RGB, depth = 8;
  // The length must be a multiple of h, since the writer derives the row size from it.
  std::string rows;  // PNG row layout without filter bytes (16-bit big-endian)
  std::vector<png_color> palette;
  // One alpha per palette index, from index 0; a list shorter than the palette leaves the later
  // entries opaque.
  std::vector<uint8_t> trns;
  std::optional<std::pair<uint32_t, uint32_t>> phys;  // pixels per metre
};

// Write callback for libpng, called repeatedly with pieces of the file; the io pointer is the
// output string registered in make_png.
void png_append(png_structp p, png_bytep d, size_t n) {
  static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<char*>(d), n);
}

std::string make_png(const PngSpec& s) {
  std::string out;
  png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(p);
  png_set_write_fn(p, &out, png_append, nullptr);
  png_set_IHDR(p, info, s.w, s.h, s.depth, s.colour, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (!s.palette.empty()) png_set_PLTE(p, info, s.palette.data(), static_cast<int>(s.palette.size()));
  // The bytes go in as palette alphas and the colour key stays null, so trns is meant for palette
  // images. The const_cast is there only because libpng takes a non-const pointer.
  if (!s.trns.empty())
    png_set_tRNS(p, info, const_cast<png_bytep>(s.trns.data()), static_cast<int>(s.trns.size()), nullptr);
  if (s.phys) png_set_pHYs(p, info, s.phys->first, s.phys->second, PNG_RESOLUTION_METER);
  png_write_info(p, info);
  // Bytes per row come from the data, not from depth and colour: three 1-bit pixels are one byte,
  // one 16-bit RGBA pixel is eight.
  size_t row = s.rows.size() / s.h;
  for (int y = 0; y < s.h; ++y) png_write_row(p, reinterpret_cast<png_const_bytep>(s.rows.data() + row * y));
  png_write_end(p, info);
  png_destroy_write_struct(&p, &info);
  return out;
}

// A flat image: every sample is 0x40, so each pixel reads back as (64, 64, 64), which the preview
// test relies on.
std::string rgb_png(int w, int h, std::optional<std::pair<uint32_t, uint32_t>> phys = std::nullopt) {
  PngSpec s;
  s.w = w, s.h = h, s.phys = phys;
  s.rows.assign(static_cast<size_t>(w) * h * 3, '\x40');
  return make_png(s);
}

// The space is that of the rows handed to libjpeg, not of the stored file: RGB input is stored as
// YCbCr by default. components must match the space: 1 for grey, 3 for RGB, 4 for CMYK.
struct JpegSpec {
  int w = 16, h = 8;
  J_COLOR_SPACE space = JCS_RGB;
  int components = 3;
  bool progressive = false;
  // JFIF density unit: 0 gives only an aspect ratio, 1 means dots per inch, 2 dots per centimetre.
  uint8_t unit = 0;
  uint16_t xd = 1, yd = 1;
};

std::string make_jpeg(const JpegSpec& s) {
  jpeg_compress_struct c;
  jpeg_error_mgr e;
  c.err = jpeg_std_error(&e);
  jpeg_create_compress(&c);
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &mem, &size);
  c.image_width = s.w;
  c.image_height = s.h;
  c.input_components = s.components;
  c.in_color_space = s.space;
  // Needs the input space and component count already set. It also resets the density and the scan
  // script, so progression and density have to be set after it.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 95, TRUE);
  if (s.progressive) jpeg_simple_progression(&c);
  c.density_unit = s.unit;
  c.X_density = s.xd;
  c.Y_density = s.yd;
  jpeg_start_compress(&c, TRUE);
  std::vector<uint8_t> row(static_cast<size_t>(s.w) * s.components);
  // A ramp that wraps at 256: sample 19 is 247, sample 20 is 260 - 256 = 4. All rows are the same,
  // so the picture varies only from left to right.
  for (int x = 0; x < s.w * s.components; ++x) row[x] = static_cast<uint8_t>(x * 13);
  // libjpeg advances next_scanline itself as rows are written, which is what ends the loop.
  while (c.next_scanline < c.image_height) {
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  // Flushes the last data and sets the final mem and size, so the copy into the string has to come
  // after it.
  jpeg_finish_compress(&c);
  std::string out(reinterpret_cast<char*>(mem), size);
  jpeg_destroy_compress(&c);
  // The memory destination allocates with malloc and leaves the buffer to the caller; destroying
  // the compressor does not release it.
  free(mem);
  return out;
}

// The defaults describe a 4 × 2 RGB image, which needs 4 × 2 × 3 = 24 bytes of rows. Designated
// initialisers must follow the order of the fields here.
struct TiffSpec {
  int w = 4, h = 2;
  int photometric = PHOTOMETRIC_RGB, samples = 3, bits = 8, compression = COMPRESSION_NONE;
  std::vector<uint16_t> extra = {};  // ExtraSamples values
  std::string rows = {};        // packed rows, native byte order for 16-bit
  std::vector<uint16_t> cmap = {};  // 3 × 256 entries for palettes
  std::optional<std::pair<float, float>> res = std::nullopt;
  int unit = RESUNIT_INCH;
  // TIFF requires tile sides that are multiples of 16.
  int tile = 0;  // tile size, 0 for strips
};

// Writes through a temporary file, because TIFFOpen works on a path, then returns the bytes and
// removes the directory.
std::string make_tiff(const TiffSpec& s) {
  fs::path dir = rctest::make_temp_dir("rasterio-tiff");
  fs::path p = dir / "f.tif";
  TIFF* t = TIFFOpen(p.c_str(), "w");
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, s.w);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, s.h);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, s.samples);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, s.bits);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, s.photometric);
  TIFFSetField(t, TIFFTAG_COMPRESSION, s.compression);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  if (!s.extra.empty()) TIFFSetField(t, TIFFTAG_EXTRASAMPLES, static_cast<uint16_t>(s.extra.size()), s.extra.data());
  // libtiff takes the colour map as three separate planes, so the one vector holds 256 reds, then
  // 256 greens, then 256 blues.
  if (!s.cmap.empty()) TIFFSetField(t, TIFFTAG_COLORMAP, s.cmap.data(), s.cmap.data() + 256, s.cmap.data() + 512);
  if (s.res) {
    TIFFSetField(t, TIFFTAG_XRESOLUTION, s.res->first);
    TIFFSetField(t, TIFFTAG_YRESOLUTION, s.res->second);
    TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, s.unit);
  }
  if (s.photometric == PHOTOMETRIC_YCBCR) {
    // These two tags belong to the JPEG codec and exist only once the compression is set to JPEG.
    // The RGB mode lets the caller hand over RGB rows, which libtiff converts to YCbCr itself.
    TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    TIFFSetField(t, TIFFTAG_JPEGQUALITY, 100);
  }
  size_t row = s.rows.size() / s.h;
  if (s.tile) {
    TIFFSetField(t, TIFFTAG_TILEWIDTH, s.tile);
    TIFFSetField(t, TIFFTAG_TILELENGTH, s.tile);
    // Bytes per pixel, 3 × 8 / 8 = 3 for RGB. A 1-bit image would give 0, so tiles suit only
    // pixels of whole bytes.
    size_t bpp = static_cast<size_t>(s.samples) * s.bits / 8;
    // The size is computed from the tags, so the tile dimensions must be set before this call.
    std::vector<uint8_t> tile(static_cast<size_t>(TIFFTileSize(t)));
    for (int ty = 0; ty < s.h; ty += s.tile)
      for (int tx = 0; tx < s.w; tx += s.tile) {
        // The buffer is reused, so without this the padding of an edge tile would hold pixels of
        // the tile before. A 20 × 17 image with tiles of 16 takes four tiles, the last with only 4
        // × 1 real pixels.
        std::fill(tile.begin(), tile.end(), 0);
        // Copies the part of the tile that lies inside the image. Pixel (17, 16) comes from byte
        // 16 × 60 + 17 × 3 = 1011 of the rows and lands at byte (0 × 16 + 1) × 3 = 3 of the tile
        // at (16, 16).
        for (int y = ty; y < std::min(s.h, ty + s.tile); ++y)
          for (int x = tx; x < std::min(s.w, tx + s.tile); ++x)
            std::memcpy(&tile[((y - ty) * s.tile + (x - tx)) * bpp], s.rows.data() + y * row + x * bpp, bpp);
        TIFFWriteTile(t, tile.data(), tx, ty, 0, 0);
      }
  } else {
    // The whole image becomes one strip.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, s.h);
    for (int y = 0; y < s.h; ++y) TIFFWriteScanline(t, const_cast<char*>(s.rows.data() + row * y), y, 0);
  }
  // Closing flushes the strip and writes the directory; read earlier, the file would be
  // incomplete.
  TIFFClose(t);
  std::string bytes = rctest::read_all(p);
  fs::remove_all(dir);
  return bytes;
}

// Returns "ok" when the call succeeds, which is none of the decode codes. Exceptions of other
// types are not caught and fail the test.
std::string rasterio_code_of(const std::function<void()>& f) {
  try {
    f();
    return "ok";
  } catch (const RasterDecodeError& e) {
    return e.code();
  }
}

// Widens the samples to int so that they compare with plain number lists and print as numbers
// rather than characters.
std::vector<int> px(const RasterBuffer& b, int x, int y) {
  auto v = b.pixel(x, y);
  return std::vector<int>(v.begin(), v.end());
}

// Keeps the host byte order, as libtiff expects 16-bit samples in memory.
std::string u16s(std::initializer_list<uint16_t> v) {
  std::string s;
  for (uint16_t x : v) s.append(reinterpret_cast<const char*>(&x), 2);
  return s;
}

}  // namespace

// Only "jpeg" is rewritten; "tif" stays as it is, and a name without a dot gives an empty kind.
TEST(RasterIo, KindOf) {
  EXPECT_EQ(kind_of("a/b/Panel.JPEG"), "jpg");
  EXPECT_EQ(kind_of("x.Tif"), "tif");
  EXPECT_EQ(kind_of("x.png"), "png");
  EXPECT_EQ(kind_of("noext"), "");
}

// The content is recognised first and then compared with the kind. Bytes of a known format under
// another known kind are a mismatch, bytes of no known format are unreadable whatever the kind,
// and a kind outside the three formats accepts the format found.
TEST(RasterIo, FormatTestsAndUnreadableBytes) {
  std::string png = rgb_png(3, 2), jpg = make_jpeg({}), tif = make_tiff({.rows = std::string(24, 'x')});
  struct Case {
    const char* name;
    std::string bytes, kind, code;
  };
  std::vector<Case> cases = {
      {"png as jpg", png, "jpg", "raster_kind_mismatch"},
      {"jpeg as png", jpg, "png", "raster_kind_mismatch"},
      {"tiff as jpeg", tif, "jpeg", "raster_kind_mismatch"},
      {"png as tiff", png, "tiff", "raster_kind_mismatch"},
      {"text as png", "just some text", "png", "raster_unreadable"},
      {"text of another kind", "just some text", "gif", "raster_unreadable"},
      {"png signature only", png.substr(0, 12), "png", "raster_unreadable"},
      {"png", png, "png", "ok"},
      {"jpg", jpg, "jpg", "ok"},
      {"tif", tif, "tif", "ok"},
      {"png of an unfixed kind", png, "bin", "ok"},
  };
  // The header call must give the same code as the full decode for each case.
  for (const auto& c : cases) {
    EXPECT_EQ(rasterio_code_of([&] { decode(c.bytes, c.kind); }), c.code) << c.name;
    EXPECT_EQ(rasterio_code_of([&] { header_info(c.bytes, c.kind); }), c.code) << c.name;
  }
  // The table above already proves that this call throws. Here the message must start with the
  // caller's kind and name the format actually found.
  try {
    decode(png, "jpg");
  } catch (const RasterDecodeError& e) {
    EXPECT_NE(e.message().find("PNG"), std::string::npos) << e.message();
    EXPECT_EQ(e.message().rfind("jpg: ", 0), 0u) << e.message();
  }
}

TEST(RasterIo, BudgetsAreChargedFromTheHeader) {
  // A 5,000 × 5,000 PNG whose image data is cut off right after it starts:
  // the budget refuses it before any pixel is decoded.
  std::string head = std::string(PNG_SIGNATURE) + png_ihdr(5000, 5000, 3) + std::string("\0\0\0\x10IDAT", 8);
  // 5,000 × 5,000 is 25,000,000 pixels, over this budget but under the decoder's own limit.
  // Without a budget the call therefore goes on and fails on the missing image data instead.
  EXPECT_EQ(rasterio_code_of([&] { decode(head, "png", 20000000); }), "raster_too_large");
  EXPECT_EQ(rasterio_code_of([&] { decode(head, "png"); }), "raster_unreadable");
  // The size comes from the header alone, so the missing image data does not matter.
  EXPECT_EQ(header_size(head, "png"), std::make_pair(5000, 5000));
  try {
    decode(head, "png", 20000000);
  } catch (const RasterDecodeError& e) {
    EXPECT_EQ(e.message(), "5000×5000 > 像素预算 20000000");
  }
  // The decoder's own guard refuses a header past its limit without a budget.
  std::string bomb = std::string(PNG_SIGNATURE) + png_ihdr(20000, 20000, 3) + std::string("\0\0\0\x10IDAT", 8);
  // 20,000 × 20,000 is 400,000,000 pixels, above DECODER_MAX_PIXELS, so even asking for the size
  // is refused.
  EXPECT_EQ(rasterio_code_of([&] { header_size(bomb, "png"); }), "raster_too_large");
  // 100 × 100 is 10,000 pixels, one more than the budget.
  EXPECT_EQ(rasterio_code_of([&] { decode(make_jpeg({.w = 100, .h = 100}), "jpg", 9999); }), "raster_too_large");
  EXPECT_EQ(rasterio_code_of([&] { decode(make_tiff({.w = 100, .h = 100, .rows = std::string(30000, 'x')}), "tif", 9999); }),
            "raster_too_large");
}

// The reported density is the horizontal one in dots per inch: 11811 per metre × 0.0254 =
// 299.9994, whatever the vertical value, and 118 per centimetre × 2.54 = 299.72. Units without an
// absolute length give none, and so does a declared 1 dpi.
TEST(RasterIo, DeclaredDensity) {
  struct Case {
    const char* name;
    std::string bytes, kind;
    std::optional<double> dpi;
  };
  std::vector<Case> cases = {
      {"png without pHYs", rgb_png(2, 2), "png", std::nullopt},
      {"png 300 × 150", rgb_png(2, 2, std::make_pair(11811u, 5906u)), "png", 299.9994},
      {"png 96", rgb_png(2, 2, std::make_pair(3780u, 3780u)), "png", 96.012},
      {"jpeg without density", make_jpeg({}), "jpg", std::nullopt},
      {"jpeg jfif unit 0", make_jpeg({.unit = 0, .xd = 2, .yd = 3}), "jpg", std::nullopt},
      {"jpeg jfif 72 dpi", make_jpeg({.unit = 1, .xd = 72, .yd = 72}), "jpg", 72.0},
      {"jpeg jfif per cm", make_jpeg({.unit = 2, .xd = 118, .yd = 118}), "jpg", 299.72},
      {"tiff without resolution", make_tiff({.rows = std::string(24, 'x')}), "tif", std::nullopt},
      {"tiff 300 dpi", make_tiff({.rows = std::string(24, 'x'), .res = std::make_pair(300.f, 300.f)}), "tif", 300.0},
      {"tiff per cm", make_tiff({.rows = std::string(24, 'x'), .res = std::make_pair(118.11f, 118.11f),
                                 .unit = RESUNIT_CENTIMETER}), "tif", 299.9994},
      {"tiff no absolute unit", make_tiff({.rows = std::string(24, 'x'), .res = std::make_pair(300.f, 300.f),
                                           .unit = RESUNIT_NONE}), "tif", std::nullopt},
      {"tiff 1 dpi", make_tiff({.rows = std::string(24, 'x'), .res = std::make_pair(1.f, 1.f)}), "tif", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = decode(c.bytes, c.kind).dpi();
    // Fatal on purpose: past this point a value in got guarantees one in the expectation, which is
    // dereferenced below.
    ASSERT_EQ(got.has_value(), c.dpi.has_value()) << c.name;
    if (got) {
      EXPECT_NEAR(*got, *c.dpi, 0.001) << c.name;
    }
  }
}

TEST(RasterIo, PngNormalisation) {
  // 16-bit grey keeps the high byte: 0x1234 is 18 in all three channels.
  PngSpec g16;
  g16.w = 1, g16.h = 1, g16.colour = PNG_COLOR_TYPE_GRAY, g16.depth = 16, g16.rows = std::string("\x12\x34", 2);
  auto b = decode(make_png(g16), "png");
  EXPECT_EQ(b.channels(), 3);
  EXPECT_EQ(px(b, 0, 0), (std::vector<int>{18, 18, 18}));
  // A palette with a transparency entry gives RGBA, and the header says so.
  PngSpec pal;
  // The explicit length keeps the leading zero byte, which would otherwise end the string.
  pal.w = 2, pal.h = 1, pal.colour = PNG_COLOR_TYPE_PALETTE, pal.rows = std::string("\x00\x01", 2);
  pal.palette = {{255, 0, 0}, {0, 0, 255}};
  // Index 0 becomes fully transparent; index 1 has no entry and stays at alpha 255.
  pal.trns = {0};
  std::string pb = make_png(pal);
  EXPECT_TRUE(header_info(pb, "png").alpha);
  auto pd = decode(pb, "png");
  EXPECT_EQ(pd.channels(), 4);
  EXPECT_EQ(px(pd, 0, 0), (std::vector<int>{255, 0, 0, 0}));
  EXPECT_EQ(px(pd, 1, 0), (std::vector<int>{0, 0, 255, 255}));
  // Two pixels of four bytes, with no padding at the end of the row.
  EXPECT_EQ(pd.stride(), 8u);
  // 16-bit RGBA keeps high bytes and straight alpha; 1-bit grey expands.
  PngSpec rgba16;
  rgba16.w = 1, rgba16.h = 1, rgba16.colour = PNG_COLOR_TYPE_RGBA, rgba16.depth = 16;
  // Big-endian pairs of which only the first byte counts: ff00 gives 255, 80ff 128, 0100 1 and
  // 7fff 127. Dividing by 257 instead would turn ff00 into 254.
  rgba16.rows = std::string("\xff\x00\x80\xff\x01\x00\x7f\xff", 8);
  EXPECT_EQ(px(decode(make_png(rgba16), "png"), 0, 0), (std::vector<int>{255, 128, 1, 127}));
  PngSpec bw;
  // 0xa0 is 1010 0000 in binary, so the three pixels are 1, 0, 1 and the other five bits are
  // padding.
  bw.w = 3, bw.h = 1, bw.colour = PNG_COLOR_TYPE_GRAY, bw.depth = 1, bw.rows = std::string("\xa0", 1);
  auto bwd = decode(make_png(bw), "png");
  EXPECT_EQ(px(bwd, 0, 0), (std::vector<int>{255, 255, 255}));
  EXPECT_EQ(px(bwd, 1, 0), (std::vector<int>{0, 0, 0}));
  EXPECT_FALSE(header_info(make_png(bw), "png").alpha);
  // Data cut off in the middle of the pixels fails, never a partial picture.
  std::string whole = rgb_png(64, 64);
  // The last 30 bytes hold the 12-byte IEND chunk, the 4-byte checksum of the image data and the
  // last 14 bytes of that data.
  EXPECT_EQ(rasterio_code_of([&] { decode(whole.substr(0, whole.size() - 30), "png"); }), "raster_unreadable");
}

TEST(RasterIo, TiffNormalisation) {
  struct Case {
    const char* name;
    TiffSpec spec;
    std::vector<int> first, last;  // pixels (0, 0) and (w-1, h-1)
    // Stays 0 for the lossless cases; only the JPEG-compressed one needs room.
    int tolerance = 0;
  };
  // White-is-zero samples are inverted, so 0xf0 gives 255 - 240 = 15. Associated alpha is divided
  // out: 64 × 255 / 128 = 127.5 becomes 128 and 32 becomes 64, while the same bytes with straight
  // alpha stay 64 and 32.
  std::vector<Case> cases = {
      {"rgb16 lzw", {.w = 2, .h = 1, .bits = 16, .compression = COMPRESSION_LZW,
                     .rows = u16s({0x1234, 0xff00, 0x00ff, 0x8000, 0x7fff, 0x0100})},
       {18, 255, 0}, {128, 127, 1}},
      {"grey8 white is zero", {.w = 2, .h = 1, .photometric = PHOTOMETRIC_MINISWHITE, .samples = 1,
                               .rows = std::string("\x00\xf0", 2)},
       {255, 255, 255}, {15, 15, 15}},
      {"grey1 g4", {.w = 16, .h = 2, .photometric = PHOTOMETRIC_MINISWHITE, .samples = 1, .bits = 1,
                    .compression = COMPRESSION_CCITTFAX4, .rows = std::string("\x80\x00\x00\x01", 4)},
       {0, 0, 0}, {0, 0, 0}},
      {"grey1 black is zero packbits", {.w = 8, .h = 1, .photometric = PHOTOMETRIC_MINISBLACK, .samples = 1,
                                        .bits = 1, .compression = COMPRESSION_PACKBITS, .rows = std::string("\x01", 1)},
       {0, 0, 0}, {255, 255, 255}},
      {"palette", {.w = 2, .h = 1, .photometric = PHOTOMETRIC_PALETTE, .samples = 1,
                   .rows = std::string("\x00\x02", 2), .cmap = [] {
                     std::vector<uint16_t> m(768, 0);
                     // Index 0 is full red. Index 2 has green 0x8000 and blue 0x1234, whose high
                     // bytes are 128 and 18.
                     m[0] = 0xffff, m[256 + 2] = 0x8000, m[512 + 2] = 0x1234;
                     return m;
                   }()},
       {255, 0, 0}, {0, 128, 18}},
      {"rgba associated", {.w = 1, .h = 1, .samples = 4, .extra = {EXTRASAMPLE_ASSOCALPHA},
                           .rows = std::string("\x40\x20\x00\x80", 4)},
       {128, 64, 0, 128}, {128, 64, 0, 128}},
      {"rgba straight deflate", {.w = 1, .h = 1, .samples = 4, .compression = COMPRESSION_ADOBE_DEFLATE,
                                 .extra = {EXTRASAMPLE_UNASSALPHA}, .rows = std::string("\x40\x20\x00\x80", 4)},
       {64, 32, 0, 128}, {64, 32, 0, 128}},
      {"grey alpha 16", {.w = 1, .h = 1, .photometric = PHOTOMETRIC_MINISBLACK, .samples = 2, .bits = 16,
                         .extra = {EXTRASAMPLE_UNASSALPHA}, .rows = u16s({0x1234, 0xfe00})},
       {18, 18, 18, 254}, {18, 18, 18, 254}},
      {"tiled rgb", {.w = 20, .h = 17, .rows = [] {
                       std::string r(20 * 17 * 3, '\0');
                       // A period of 251 does not fit the 60-byte rows or the tiles, so a
                       // misplaced tile changes the values. The last pixel starts at 1017, and
                       // 1017 % 251 = 13, giving 13, 14, 15.
                       for (size_t i = 0; i < r.size(); ++i) r[i] = static_cast<char>(i % 251);
                       return r;
                     }(), .tile = 16},
       {0, 1, 2}, {(20 * 17 * 3 - 3) % 251, (20 * 17 * 3 - 2) % 251, (20 * 17 * 3 - 1) % 251}},
      {"ycbcr jpeg", {.w = 16, .h = 16, .photometric = PHOTOMETRIC_YCBCR, .compression = COMPRESSION_JPEG,
                      .rows = [] {
                        std::string r;
                        for (int i = 0; i < 256; ++i) r += std::string("\xc8\x32\x32", 3);
                        return r;
                      }()},
       {200, 50, 50}, {200, 50, 50}, 12},
  };
  for (const auto& c : cases) {
    std::string bytes = make_tiff(c.spec);
    RasterBuffer b = decode(bytes, "tif");
    ASSERT_EQ(b.width(), c.spec.w) << c.name;
    // The comparison loop indexes both pixels by the expected channel count, so a different count
    // must stop the test here.
    ASSERT_EQ(b.channels(), static_cast<int>(c.first.size())) << c.name;
    EXPECT_EQ(header_info(bytes, "tif").alpha, c.first.size() == 4) << c.name;
    auto a = px(b, 0, 0), z = px(b, c.spec.w - 1, c.spec.h - 1);
    for (size_t k = 0; k < c.first.size(); ++k) {
      EXPECT_NEAR(a[k], c.first[k], c.tolerance) << c.name << " first, channel " << k;
      EXPECT_NEAR(z[k], c.last[k], c.tolerance) << c.name << " last, channel " << k;
    }
  }
  // Strip data cut short is a decoding failure.
  std::string big = make_tiff({.w = 64, .h = 64, .compression = COMPRESSION_LZW, .rows = [] {
                                 std::string r(64 * 64 * 3, '\0');
                                 for (size_t i = 0; i < r.size(); ++i) r[i] = static_cast<char>(i * 7919 % 256);
                                 return r;
                               }()});
  // Bytes 4 to 7 of a classic TIFF header hold the offset of the first directory, in host order
  // because libtiff writes that way by default.
  uint32_t ifd;
  std::memcpy(&ifd, big.data() + 4, 4);  // libtiff writes the strips first, then the IFD
  std::string cut = big;
  // Spares the 8-byte header and the directory, so the file still opens with valid tags and only
  // the strip data is bad.
  std::fill(cut.begin() + 8, cut.begin() + ifd, '\xff');  // corrupt LZW codes
  EXPECT_EQ(rasterio_code_of([&] { decode(cut, "tif"); }), "raster_unreadable");
}

TEST(RasterIo, JpegDecodingAndPassThrough) {
  std::string rgb = make_jpeg({}), grey = make_jpeg({.space = JCS_GRAYSCALE, .components = 1}),
              cmyk = make_jpeg({.space = JCS_CMYK, .components = 4}), prog = make_jpeg({.progressive = true});
  auto f = jpeg_passthrough(rgb, "jpg");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->components, 3);
  EXPECT_EQ(f->width, 16);
  EXPECT_EQ(f->height, 8);
  EXPECT_EQ(f->bit_depth, 8);
  ASSERT_TRUE(jpeg_passthrough(grey, "jpeg"));
  EXPECT_EQ(jpeg_passthrough(grey, "jpeg")->components, 1);
  // Progressive files pass as well, CMYK does not, and a kind other than JPEG gives none rather
  // than an error.
  EXPECT_TRUE(jpeg_passthrough(prog, "jpg"));
  EXPECT_FALSE(jpeg_passthrough(cmyk, "jpg"));
  EXPECT_FALSE(jpeg_passthrough(rgb, "png"));
  // A 12-bit frame header never passes (the scan refuses it before decoding).
  std::string twelve = rgb;
  size_t sof = twelve.find("\xff\xc0");
  ASSERT_NE(sof, std::string::npos);
  // The marker and the segment length take two bytes each, so the sample precision is the fifth
  // byte.
  twelve[sof + 4] = 12;
  EXPECT_FALSE(jpeg_passthrough(twelve, "jpg"));
  // Cut after the frame header: no pass-through, and decode refuses it.
  size_t sos = rgb.find("\xff\xda");
  // Keeps the 14 bytes of the scan marker and its header plus 26 bytes of compressed data.
  std::string cut = rgb.substr(0, sos + 40);
  EXPECT_EQ(header_size(cut, "jpg"), std::make_pair(16, 8));
  EXPECT_FALSE(jpeg_passthrough(cut, "jpg"));
  EXPECT_EQ(rasterio_code_of([&] { decode(cut, "jpg"); }), "raster_unreadable");
  // 16 × 8 is 128 pixels. Going over the budget throws, unlike an unsuitable JPEG, which gives
  // none.
  EXPECT_EQ(rasterio_code_of([&] { jpeg_passthrough(rgb, "jpg", 100); }), "raster_too_large");
  // Decoding: grey and CMYK become RGB, a JPEG has no alpha.
  auto g = decode(grey, "jpg");
  EXPECT_EQ(g.channels(), 3);
  auto gp = px(g, 3, 0);
  // Only equality of the channels is checked, since lossy compression makes the exact grey
  // uncertain.
  EXPECT_EQ(gp[0], gp[1]);
  EXPECT_EQ(gp[1], gp[2]);
  EXPECT_EQ(decode(cmyk, "jpg").channels(), 3);
  EXPECT_FALSE(header_info(rgb, "jpg").alpha);
  EXPECT_TRUE(verified_jpeg(rgb, *f));
  // One column wider than the real image; the next check has the right size but claims three
  // components for a grey file.
  EXPECT_FALSE(verified_jpeg(rgb, JpegFrame{17, 8, 3, 8}));
  EXPECT_FALSE(verified_jpeg(grey, JpegFrame{16, 8, 3, 8}));
}

// Height follows the aspect ratio, 500 × 400 / 1000 = 200 here. The budget check covers the result
// as well as the source: 1 × 100,000 scaled to 3,200 wide would be 320,000,000 rows high.
TEST(RasterIo, Preview) {
  // 1,000 × 500 RGBA: left half opaque red, right half fully transparent.
  PngSpec s;
  s.w = 1000, s.h = 500, s.colour = PNG_COLOR_TYPE_RGBA;
  s.rows.resize(1000 * 500 * 4);
  for (int y = 0; y < 500; ++y)
    for (int x = 0; x < 1000; ++x) {
      char* p = &s.rows[(y * 1000 + x) * 4];
      bool left = x < 500;
      // The transparent half stores pure blue under alpha 0, so any colour leaking out of it would
      // show against the expected red and white.
      p[0] = left ? '\xff' : '\x00', p[1] = '\0', p[2] = left ? '\0' : '\xff', p[3] = left ? '\xff' : '\0';
    }
  std::string png = make_png(s);
  auto white = preview(png, "png", 400);
  EXPECT_EQ(white.width(), 400);
  EXPECT_EQ(white.height(), 200);
  EXPECT_EQ(white.channels(), 3);
  EXPECT_FALSE(white.dpi());
  // Both sample points lie far from the edge at x = 200, where the filter mixes the two halves.
  EXPECT_EQ(px(white, 50, 100), (std::vector<int>{255, 0, 0}));
  EXPECT_EQ(px(white, 350, 100), (std::vector<int>{255, 255, 255}));
  auto clear = preview(png, "png", 400, true);
  EXPECT_EQ(clear.channels(), 4);
  EXPECT_EQ(px(clear, 50, 100), (std::vector<int>{255, 0, 0, 255}));
  // Only alpha is checked, because the colour under a fully transparent pixel does not show.
  EXPECT_EQ(px(clear, 350, 100)[3], 0);
  // Upscaling too, the height rounded; width 0 counts as 1.
  auto up = preview(rgb_png(3, 2), "png", 7);
  EXPECT_EQ(up.width(), 7);
  EXPECT_EQ(up.height(), 5);  // 2 × 7 / 3 = 4.67
  // A flat image has to stay flat, edges included, which holds only if the filter weights add up
  // to one.
  EXPECT_EQ(px(up, 3, 2), (std::vector<int>{64, 64, 64}));
  EXPECT_EQ(preview(rgb_png(3, 2), "png", 0).width(), 1);
  // A thin, tall image scaled wide would be far larger than decoding it.
  EXPECT_EQ(rasterio_code_of([&] { preview(rgb_png(1, 100000), "png", 3200); }), "raster_too_large");
}

TEST(RasterIo, DamagedFilesFailCleanly) {
  // Valid files of every decoder path, then the same bytes with flipped
  // bytes, cut short or with a stretch overwritten: every answer is a
  // picture or a coded refusal, never a crash or another error.
  PngSpec pal;
  pal.w = 9, pal.h = 5, pal.colour = PNG_COLOR_TYPE_PALETTE, pal.rows = std::string(45, '\x01');
  pal.palette = {{255, 0, 0}, {0, 0, 255}};
  pal.trns = {0};
  PngSpec g16;
  g16.w = 7, g16.h = 3, g16.colour = PNG_COLOR_TYPE_GRAY_ALPHA, g16.depth = 16, g16.rows = std::string(7 * 3 * 4, '\x33');
  std::string tile_rows(20 * 17 * 3, '\x21');
  std::vector<std::pair<std::string, std::string>> originals = {
      {make_png(pal), "png"},
      {make_png(g16), "png"},
      {rgb_png(33, 17, std::make_pair(11811u, 11811u)), "png"},
      {make_jpeg({}), "jpg"},
      {make_jpeg({.progressive = true}), "jpg"},
      {make_jpeg({.space = JCS_CMYK, .components = 4}), "jpg"},
      {make_tiff({.w = 20, .h = 17, .compression = COMPRESSION_LZW, .rows = tile_rows}), "tif"},
      {make_tiff({.w = 20, .h = 17, .rows = tile_rows, .tile = 16}), "tif"},
      {make_tiff({.w = 16, .h = 2, .photometric = PHOTOMETRIC_MINISWHITE, .samples = 1, .bits = 1,
                  .compression = COMPRESSION_CCITTFAX4, .rows = std::string("\x80\x00\x00\x01", 4)}),
       "tif"},
      {make_tiff({.w = 16, .h = 16, .photometric = PHOTOMETRIC_YCBCR, .compression = COMPRESSION_JPEG,
                  .rows = std::string(16 * 16 * 3, '\x50')}),
       "tif"},
  };
  fs::path dir = rctest::make_temp_dir("damaged");
  // The fixed seed repeats the same damage for the same fixture bytes, so a reported round can be
  // replayed.
  std::mt19937 rng(12345);
  int refused = 0, decoded = 0;
  for (const auto& [good, kind] : originals) {
    // The undamaged bytes must decode first; otherwise the refusals below would say nothing about
    // the damage.
    ASSERT_NO_THROW(decode(good, kind, SOURCE_MAX_PIXELS)) << kind;
    for (int round = 0; round < 150; ++round) {
      std::string bad = good;
      switch (round % 3) {
        case 0:
          // The bound is drawn anew on each pass, so between one and four writes happen, with low
          // counts more likely.
          for (int k = 0; k < 1 + static_cast<int>(rng() % 4); ++k) bad[rng() % bad.size()] = static_cast<char>(rng());
          break;
        // The new length runs from 0 to one less than the old, so the file may end up empty but is
        // always shorter.
        case 1: bad.resize(rng() % bad.size()); break;
        default: {
          // One to sixteen bytes, clipped so that the stretch ends within the file.
          size_t at = rng() % bad.size(), n = std::min<size_t>(bad.size() - at, 1 + rng() % 16);
          for (size_t k = 0; k < n; ++k) bad[at + k] = static_cast<char>(0xff);
        }
      }
      // Each step has its own try, so a refusal in one does not skip the others.
      for (auto step : {0, 1, 2}) {
        try {
          if (step == 0) header_info(bad, kind);
          if (step == 1) decode(bad, kind, SOURCE_MAX_PIXELS);
          if (step == 2) jpeg_passthrough(bad, kind, SOURCE_MAX_PIXELS);
          // Counts calls that returned, including a pass-through test that answered none.
          ++decoded;
        } catch (const RasterDecodeError&) {
          ++refused;
        } catch (const std::exception& e) {
          // Not fatal, so the remaining rounds still run, and the message names the one to replay.
          ADD_FAILURE() << kind << " round " << round << " step " << step << ": " << e.what();
        }
      }
      // The probe reads from a path, so the damaged bytes go to disk first; UnsupportedTiff is the
      // one refusal it may give.
      if (kind == "tif") {
        rctest::write_text(dir / "x.tif", bad);
        try {
          tiffprobe::check(dir / "x.tif");
        } catch (const tiffprobe::UnsupportedTiff&) {
        } catch (const std::exception& e) {
          ADD_FAILURE() << "probe round " << round << ": " << e.what();
        }
      }
    }
  }
  // Both outcomes must have occurred; with only one of them the loop would have exercised half of
  // what it is meant to cover.
  EXPECT_GT(refused, 0);
  EXPECT_GT(decoded, 0);
}
