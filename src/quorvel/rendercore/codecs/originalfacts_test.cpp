/*
 * Checks the density readers and the asset specs against images assembled byte by byte in memory.
 * The helpers build PNG chunks, JPEG segments and TIFF directories, and Dir writes the result to a
 * temporary folder so that raster_dpi and asset_spec read real files. The first test pins
 * densities to numbers, the second compares the overload taking bytes with the one reading the
 * file, and the rest cover the assumed densities and the dumped JSON text. Pixel sizes come from
 * the probe, so the images need no valid pixel data.
 */
#include "quorvel/rendercore/codecs/originalfacts.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/hashing.h"

using namespace quorvel::originalfacts;
using quorvel::core::Json;
namespace fs = std::filesystem;

namespace {

std::string be16(uint32_t v) { return {char(v >> 8 & 0xff), char(v & 0xff)}; }
std::string facts_be32(uint32_t v) { return be16(v >> 16) + be16(v & 0xffff); }
std::string facts_le16(uint32_t v) { return {char(v & 0xff), char(v >> 8 & 0xff)}; }
std::string facts_le32(uint32_t v) { return facts_le16(v & 0xffff) + facts_le16(v >> 16); }

// A PNG chunk; the reader never checks CRCs, so they are left zero.
std::string facts_chunk(const std::string& type, const std::string& data) { return facts_be32(data.size()) + type + data + facts_be32(0); }

// Puts pHYs between IHDR and IDAT, where the reader looks for it. filler_before inserts a tEXt
// chunk ahead of it, so 5000 pushes pHYs beyond the 4096 bytes raster_dpi reads of a PNG.
std::string png(uint32_t w, uint32_t h, std::optional<std::tuple<uint32_t, uint32_t, int>> phys,
                size_t filler_before = 0) {
  std::string s = std::string("\x89PNG\r\n\x1a\n", 8) + facts_chunk("IHDR", facts_be32(w) + facts_be32(h) + std::string("\x08\x02\0\0\0", 5));
  if (filler_before) s += facts_chunk("tEXt", std::string(filler_before, 'x'));
  if (phys) s += facts_chunk("pHYs", facts_be32(std::get<0>(*phys)) + facts_be32(std::get<1>(*phys)) + char(std::get<2>(*phys)));
  return s + facts_chunk("IDAT", "....") + facts_chunk("IEND", "");
}

// The length field counts itself, hence the + 2: 14 bytes of JFIF data are announced as 16. Data
// must stay within 65533 bytes to fit the field.
std::string facts_segment(uint8_t marker, const std::string& data) { return std::string{'\xff', char(marker)} + be16(data.size() + 2) + data; }

// Seven bytes of name and version put the units at offset 7 and the densities at 8 and 10, where
// jpeg_dpi reads them.
std::string jfif(int units, uint32_t x, uint32_t y) {
  return facts_segment(0xE0, std::string("JFIF\0\x01\x02", 7) + char(units) + be16(x) + be16(y) + std::string("\0\0", 2));
}

// An Exif APP1 with X/YResolution as RATIONAL and an optional unit.
std::string exif(uint32_t num, uint32_t den, std::optional<int> unit, bool little = true) {
  auto u16 = little ? facts_le16 : be16;
  auto u32 = little ? facts_le32 : facts_be32;
  int entries = unit ? 3 : 2;
  // Offset of the first rational from the TIFF header: 8 of header, 2 of entry count, 12 per
  // entry, 4 for the next directory. With three entries that is 50, and the Y value follows at 58.
  uint32_t values = 8 + 2 + 12 * entries + 4;
  std::string t = (little ? std::string("II") : std::string("MM")) + u16(42) + u32(8) + u16(entries);
  t += u16(282) + u16(5) + u32(1) + u32(values);
  t += u16(283) + u16(5) + u32(1) + u32(values + 8);
  if (unit) t += u16(296) + u16(3) + u32(1) + u16(*unit) + u16(0);
  t += u32(0) + u32(num) + u32(den) + u32(num) + u32(den);
  return facts_segment(0xE1, std::string("Exif\0\0", 6) + t);
}

// Wraps the segments between the start marker and a frame header, scan and end marker. They must
// precede the scan, since jpeg_dpi stops there. The wrapping adds 26 bytes, on which the case of
// exactly 4096 bytes relies.
std::string jpeg(const std::string& segments) {
  return std::string("\xff\xd8", 2) + segments + facts_segment(0xC0, std::string("\x08\x00\x10\x00\x10\x03", 6)) +
         facts_segment(0xDA, std::string(8, '\0')) + std::string("\xff\xd9", 2);
}

// A classic little-endian TIFF header with an IFD of the given entries
// (tag, type, count, value or offset) and extra bytes after it.
std::string tiff(const std::vector<std::tuple<int, int, uint32_t, uint32_t>>& entries, const std::string& extra = "") {
  std::string s = std::string("II*\0", 4) + facts_le32(8) + facts_le16(entries.size());
  for (auto [tag, type, count, value] : entries) {
    s += facts_le16(tag) + facts_le16(type) + facts_le32(count);
    s += type == 3 ? facts_le16(value) + facts_le16(0) : facts_le32(value);
  }
  return s + facts_le32(0) + extra;
}

// ImageWidth, ImageLength, RGB 8-bit, resolution 300/1 in the given unit.
std::string tiff_with_resolution(int unit) {
  // Seven entries put the extra bytes at 8 + 2 + 84 + 4 = 98, so X is read at 98 and Y at 106.
  // Changing the number of entries below means changing the 7.
  uint32_t extra_at = 8 + 2 + 12 * 7 + 4;
  std::string rational = facts_le32(300) + facts_le32(1);
  return tiff({{256, 3, 1, 10}, {257, 3, 1, 10}, {262, 3, 1, 2}, {277, 3, 1, 3},
               {282, 5, 1, extra_at}, {283, 5, 1, extra_at + 8}, {296, 3, 1, uint32_t(unit)}},
              rational + rational);
}

struct Dir {
  fs::path dir = fs::temp_directory_path() / ("quorvel-originalfacts-" + quorvel::core::random_hex(6));
  Dir() { fs::create_directories(dir); }
  ~Dir() {
    // The error code keeps remove_all from throwing out of a destructor, which would end the
    // program.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path write(const std::string& name, const std::string& bytes) {
    // The temporary stream is destroyed at the end of this statement, so the bytes are flushed and
    // the file closed before the path is returned.
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return dir / name;
  }
};

}  // namespace

TEST(OriginalFacts, DeclaredDensities) {
  Dir d;
  struct Case {
    const char* name;
    std::string file, bytes;
    std::optional<Density> want;
  };
  // PNG densities are in pixels per metre: 3780 * 0.0254 = 96.012 and 5906 * 0.0254 = 150.0124 lie
  // within 0.02 of a whole number and snap, while 4000 gives 101.6 and does not. JFIF per
  // centimetre is converted without snapping, so 118 * 2.54 stays 299.72. The damaged TIFF has its
  // directory offset at 65535 in a file of 8 bytes.
  std::vector<Case> cases = {
      {"png 300 snapped", "a.png", png(10, 10, std::make_tuple(11811, 11811, 1)), Density{300.0, 300.0}},
      {"png 96 and 72", "a.png", png(10, 10, std::make_tuple(3780, 2835, 1)), Density{96.0, 72.0}},
      {"png 300 × 150", "a.png", png(10, 10, std::make_tuple(11811, 5906, 1)), Density{300.0, 150.0}},
      {"png fractional, only rounded", "a.png", png(10, 10, std::make_tuple(10000, 10000, 1)), Density{254.0, 254.0}},
      {"png fractional far from whole", "a.png", png(10, 10, std::make_tuple(4000, 4000, 1)), Density{101.6, 101.6}},
      {"png unit 0", "a.png", png(10, 10, std::make_tuple(11811, 11811, 0)), std::nullopt},
      {"png without pHYs", "a.png", png(10, 10, std::nullopt), std::nullopt},
      {"png pHYs after 4096 bytes", "a.png", png(10, 10, std::make_tuple(11811, 11811, 1), 5000), std::nullopt},
      {"png pHYs after IDAT", "a.png",
       std::string("\x89PNG\r\n\x1a\n", 8) + facts_chunk("IDAT", "..") + facts_chunk("pHYs", facts_be32(11811) + facts_be32(11811) + '\x01'),
       std::nullopt},
      {"png short pHYs", "a.png", std::string("\x89PNG\r\n\x1a\n", 8) + facts_chunk("pHYs", facts_be32(11811) + facts_be32(11811)),
       std::nullopt},
      {"jfif per cm, not snapped", "a.jpg", jpeg(jfif(2, 118, 118)), Density{299.72, 299.72}},
      {"jfif inches", "a.jpg", jpeg(jfif(1, 72, 96)), Density{72.0, 96.0}},
      {"jfif units 0 then exif 72", "a.jpg", jpeg(jfif(0, 1, 1) + exif(72, 1, 2)), Density{72.0, 72.0}},
      {"exif without unit is inches", "a.jpg", jpeg(exif(300, 1, std::nullopt, false)), Density{300.0, 300.0}},
      {"exif in cm", "a.jpg", jpeg(exif(100, 1, 3)), Density{254.0, 254.0}},
      {"exif unit 1", "a.jpg", jpeg(exif(72, 1, 1)), std::nullopt},
      {"exif zero denominator", "a.jpg", jpeg(exif(72, 0, 2)), std::nullopt},
      {"jfif wins over an earlier exif", "a.jpg", jpeg(exif(72, 1, 2) + jfif(1, 300, 300)), Density{300.0, 300.0}},
      {"jpeg without density", "a.jpg", jpeg(""), std::nullopt},
      {"tiff inches", "a.tif", tiff_with_resolution(2), Density{300.0, 300.0}},
      {"tiff centimetres", "a.tif", tiff_with_resolution(3), Density{762.0, 762.0}},
      {"tiff no absolute unit", "a.tif", tiff_with_resolution(1), std::nullopt},
      {"bigtiff", "a.tif", std::string("II+\0\x08\0\0\0", 8) + std::string(64, '\0'), std::nullopt},
      {"damaged tiff", "a.tif", std::string("II*\0\xff\xff\0\0", 8), std::nullopt},
      {"text", "a.png", "hello", std::nullopt},
      {"empty", "a.png", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = raster_dpi(d.write(c.file, c.bytes));
    // ASSERT rather than EXPECT, since the lines below dereference want when got has a value; a
    // mismatch ends the test here.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      EXPECT_NEAR(got->first, c.want->first, 1e-9) << c.name;
      EXPECT_NEAR(got->second, c.want->second, 1e-9) << c.name;
    }
  }
  EXPECT_FALSE(raster_dpi(d.dir / "missing.png"));
  EXPECT_FALSE(raster_dpi(d.dir));
  // The in-memory PNG reader answers the same, and is not limited to 4 KiB.
  EXPECT_EQ(png_dpi(png(10, 10, std::make_tuple(11811, 11811, 1), 5000)), (Density{300.0, 300.0}));
}

// A file already read whole gives the density and the original-file facts
// that reading the file again gives: the densities above, and JPEGs whose density sits
// inside and beyond the part a file read takes.
TEST(OriginalFacts, BytesReadAlreadyGiveWhatTheFileGives) {
  Dir d;
  std::string fillers;
  // Each segment takes 60004 bytes, so five put what follows past byte 300000, beyond the 266240 a
  // JPEG read covers; two leave it inside.
  for (int i = 0; i < 5; ++i) fillers += facts_segment(0xE2, std::string(60000, 'f'));
  struct Case {
    const char* name;
    std::string file, bytes;
  };
  // Several cases sit around the limits of the window. The JPEG of 4096 bytes is 26 of wrapping, 4
  // of segment header and 4066 of filler: it fills the head exactly, so the file reader tries a
  // second read that finds nothing.
  std::vector<Case> cases = {
      {"png 300", "a.png", png(10, 10, std::make_tuple(11811, 11811, 1))},
      {"png without pHYs", "a.png", png(10, 10, std::nullopt)},
      {"png pHYs after 4096 bytes", "a.png", png(10, 10, std::make_tuple(11811, 11811, 1), 5000)},
      {"png cut in its signature", "a.png", std::string("\x89PNG\r\n", 6)},
      {"jfif inches", "a.jpg", jpeg(jfif(1, 72, 96))},
      {"jfif units 0 then exif 72", "a.jpg", jpeg(jfif(0, 1, 1) + exif(72, 1, 2))},
      {"exif in cm", "a.jpg", jpeg(exif(100, 1, 3))},
      {"jpeg without density", "a.jpg", jpeg("")},
      {"jfif after 5000 bytes", "a.jpg", jpeg(facts_segment(0xE2, std::string(5000, 'f')) + jfif(1, 150, 150))},
      {"jfif just inside the part read", "a.jpg",
       jpeg(facts_segment(0xE2, std::string(60000, 'f')) + facts_segment(0xE2, std::string(60000, 'f')) + jfif(1, 150, 150))},
      {"jfif beyond the part read", "a.jpg", jpeg(fillers + jfif(1, 150, 150))},
      {"jpeg of exactly 4096 bytes", "a.jpg",
       jpeg(facts_segment(0xE2, std::string(4096 - 30, 'f')))},
      {"tiff inches", "a.tif", tiff_with_resolution(2)},
      {"tiff no absolute unit", "a.tif", tiff_with_resolution(1)},
      {"damaged tiff", "a.tif", std::string("II*\0\xff\xff\0\0", 8)},
      {"text", "a.png", "hello"},
      {"empty", "a.jpg", ""},
  };
  auto text = [](const std::optional<Density>& v) {
    return v ? std::to_string(v->first) + " " + std::to_string(v->second) : std::string("none");
  };
  Json probe{{"px_w", 640}, {"px_h", 480}, {"alpha", false}};
  for (const auto& c : cases) {
    const fs::path file = d.write(c.file, c.bytes);
    // Without the flag the path is still asked whether it is a regular file; with true that
    // question is skipped, and the answer must not change.
    EXPECT_EQ(text(raster_dpi(file, c.bytes)), text(raster_dpi(file))) << c.name;
    EXPECT_EQ(text(raster_dpi(file, c.bytes, true)), text(raster_dpi(file))) << c.name;
    EXPECT_EQ(asset_spec(file, "raster", probe, c.bytes).dump(), asset_spec(file, "raster", probe).dump()) << c.name;
    EXPECT_EQ(asset_spec(file, "raster", probe, c.bytes, true).dump(), asset_spec(file, "raster", probe).dump())
        << c.name;
  }
  // The loop shows that two readers agree, not that they are right, so the outcome on either side
  // of the limit is pinned here.
  EXPECT_EQ(text(raster_dpi(d.write("big.jpg", jpeg(fillers + jfif(1, 150, 150))))), "none");
  EXPECT_EQ(text(raster_dpi(d.write("mid.jpg", jpeg(facts_segment(0xE2, std::string(5000, 'f')) + jfif(1, 150, 150))))),
            text(Density{150.0, 150.0}));
  // What is no regular file declares nothing, whatever bytes come with it.
  fs::create_directories(d.dir / "folder.png");
  // The bytes would give 300 dpi by themselves; regular_file stays false, so the folder is noticed
  // and the bytes are not parsed.
  EXPECT_FALSE(raster_dpi(d.dir / "folder.png", png(10, 10, std::make_tuple(11811, 11811, 1))));
}

TEST(OriginalFacts, AssumedDensities) {
  EXPECT_EQ(assumed_dpi(".png"), 600.0);
  EXPECT_EQ(assumed_dpi(".PNG"), 600.0);
  EXPECT_EQ(assumed_dpi(".jpg"), 300.0);
  EXPECT_EQ(assumed_dpi(".tiff"), 300.0);
  EXPECT_EQ(assumed_dpi(""), 300.0);
}

TEST(OriginalFacts, AssetSpecs) {
  Dir d;
  auto spec = [&](const std::string& name, const std::string& bytes, const Json& probe) {
    // The extension without its dot serves as the kind; png, jpg and tif all take the raster
    // branch. The name needs an extension, because substr(1) of an empty string throws.
    std::string kind = fs::path(name).extension().string().substr(1);
    return asset_spec(d.write(name, bytes), kind, probe).dump();
  };
  Json probe300{{"px_w", 2480}, {"px_h", 3508}, {"alpha", false}};
  // With 299.9994 instead of the snapped 300 the width would come out as 209.974 and the dpi as
  // 299.999.
  EXPECT_EQ(spec("a4.png", png(2480, 3508, std::make_tuple(11811, 11811, 1)), probe300),
            R"({"source_kind":"raster","logical_w_mm":209.973,"logical_h_mm":297.011,"px_w":2480,"px_h":3508,)"
            R"("dpi":300.0,"dpi_source":"metadata","viewport_pt":null,"transparent":false})");
  Json probe{{"px_w", 1200}, {"px_h", 900}, {"alpha", true}};
  // No pHYs, so the 600 dpi assumed for .png applies: 1200 / 600 * 25.4 = 50.8. The same pixels as
  // a .jpg below are taken at 300 dpi and come out twice as large.
  EXPECT_EQ(spec("plain.png", png(1200, 900, std::nullopt), probe),
            R"({"source_kind":"raster","logical_w_mm":50.8,"logical_h_mm":38.1,"px_w":1200,"px_h":900,)"
            R"("dpi":600.0,"dpi_source":"assumed","viewport_pt":null,"transparent":true})");
  Json no_alpha{{"px_w", 1200}, {"px_h", 900}};
  EXPECT_EQ(spec("plain.jpg", jpeg(""), no_alpha),
            R"({"source_kind":"raster","logical_w_mm":101.6,"logical_h_mm":76.2,"px_w":1200,"px_h":900,)"
            R"("dpi":300.0,"dpi_source":"assumed","viewport_pt":null,"transparent":null})");
  // Different densities per axis: no single dpi, each axis sized with its own.
  Json sq{{"px_w", 300}, {"px_h", 300}, {"alpha", false}};
  EXPECT_EQ(spec("mixed.png", png(300, 300, std::make_tuple(11811, 5906, 1)), sq),
            R"({"source_kind":"raster","logical_w_mm":25.4,"logical_h_mm":50.8,"px_w":300,"px_h":300,)"
            R"("dpi":null,"dpi_source":"metadata","viewport_pt":null,"transparent":false})");
  // A BigTIFF declares nothing the engine can read: the assumed density.
  EXPECT_EQ(Json::parse(spec("big.tif", std::string("II+\0", 4) + std::string(60, '\0'), sq))["dpi_source"], "assumed");
  // Vector sources: points to millimetres, no pixels, no density.
  Json page{{"w_pt", 595.28}, {"h_pt", 841.89}};
  // page.pdf is never written, as the vector branch works from the probe alone. 595.28 points are
  // 210.0016 mm, rounded to 210.002.
  EXPECT_EQ(asset_spec(d.dir / "page.pdf", "pdf", page).dump(),
            R"({"source_kind":"vector","logical_w_mm":210.002,"logical_h_mm":297.0,"px_w":null,"px_h":null,)"
            R"("dpi":null,"dpi_source":"unknown","viewport_pt":[595.28,841.89],"transparent":null})");
  EXPECT_THROW(asset_spec(d.dir / "page.pdf", "pdf", Json{{"w_pt", 10}}), std::invalid_argument);
  // x.png does not exist, yet the outcome is the exception, because the sizes are read before the
  // file.
  EXPECT_THROW(asset_spec(d.dir / "x.png", "png", Json::object()), std::invalid_argument);
}
