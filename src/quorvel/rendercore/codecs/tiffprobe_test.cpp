/*
 * Tests the probe on two kinds of input: TIFFs assembled byte by byte with make_tiff, which allows
 * broken counts, types and offsets, and pictures written by libtiff, whose file layout the tests
 * do not control. rgb8 gives an accepted base and with edits single tags of it, so a case differs
 * from a good file only in the tags it lists. tiff_code_of reduces check to a code or "ok" for the
 * tables; other tests catch UnsupportedTiff to look at its message and params, or read TiffHeader
 * fields directly.
 */
#include "quorvel/rendercore/codecs/tiffprobe.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <tiffio.h>

#include <algorithm>
#include <map>

#include "quorvel/rendercore/rendercore_testsupport.h"

using namespace quorvel::rendercore::tiffprobe;
namespace fs = std::filesystem;

namespace {

// One IFD entry of a hand-made TIFF: values are written inline or after the
// IFD as their size demands; `count` overrides the count field only.
struct E {
  uint16_t tag, type;
  // A RATIONAL takes two items, numerator then denominator, so {300, 1} is one value.
  std::vector<uint32_t> values;
  std::optional<uint32_t> count = std::nullopt;
};

// Appends the low 16 bits of v: 258 becomes 02 01 little-endian and 01 02 big-endian.
void put16(std::string& s, uint32_t v, bool le) {
  if (le) s += {char(v & 0xff), char(v >> 8 & 0xff)};
  else s += {char(v >> 8 & 0xff), char(v & 0xff)};
}
// The halves swap along with the bytes inside them: 8 becomes 08 00 00 00 or 00 00 00 08.
void put32(std::string& s, uint32_t v, bool le) {
  if (le) { put16(s, v & 0xffff, le); put16(s, v >> 16, le); }
  else { put16(s, v >> 16, le); put16(s, v & 0xffff, le); }
}

// A classic TIFF whose first IFD starts at offset 8.
std::string make_tiff(const std::vector<E>& entries, bool le = true) {
  std::string out = le ? std::string("II*\0", 4) : std::string("MM\0*", 4);
  put32(out, 8, le);
  std::string ifd, extra;
  // Header 8, entry count 2, 12 per entry, next-IFD offset 4. For the six entries of rgb8 that is
  // 86, where its three BitsPerSample values start.
  size_t extra_at = 8 + 2 + 12 * entries.size() + 4;
  put16(ifd, static_cast<uint32_t>(entries.size()), le);
  for (const auto& e : entries) {
    put16(ifd, e.tag, le);
    put16(ifd, e.type, le);
    put32(ifd, e.count.value_or(static_cast<uint32_t>(e.type == 5 ? e.values.size() / 2 : e.values.size())), le);
    std::string data;
    // Only type 3 is written in 16 bits. Every other type takes 32 bits per item, which suits LONG
    // and both halves of a RATIONAL.
    for (uint32_t v : e.values) (e.type == 3) ? put16(data, v, le) : put32(data, v, le);
    if (data.size() <= 4) {
      // The padding follows the data because inline values are left-aligned in the field in both
      // byte orders: a big-endian SHORT 4 is 00 04 00 00.
      data.resize(4, '\0');
      ifd += data;
    } else {
      // Offsets count from the start of the file, so this relies on extra being appended directly
      // after the IFD.
      put32(ifd, static_cast<uint32_t>(extra_at + extra.size()), le);
      extra += data;
    }
  }
  put32(ifd, 0, le);
  return out + ifd + extra;
}

// An 8-bit RGB picture of 4 × 3 pixels, uncompressed.
std::vector<E> rgb8() {
  return {{256, 3, {4}}, {257, 3, {3}}, {258, 3, {8, 8, 8}}, {259, 3, {1}}, {262, 3, {2}}, {277, 3, {3}}};
}

// Drops tags first, then replaces the entry with the same tag or adds a new one, and sorts by tag,
// the order TIFF asks of an IFD. Because it replaces, a change never produces a duplicate tag.
std::vector<E> with(std::vector<E> base, const std::vector<E>& changes, const std::vector<uint16_t>& drop = {}) {
  for (uint16_t t : drop)
    base.erase(std::remove_if(base.begin(), base.end(), [&](const E& e) { return e.tag == t; }), base.end());
  for (const auto& c : changes) {
    auto it = std::find_if(base.begin(), base.end(), [&](const E& e) { return e.tag == c.tag; });
    if (it != base.end()) *it = c;
    else base.push_back(c);
  }
  std::sort(base.begin(), base.end(), [](const E& a, const E& b) { return a.tag < b.tag; });
  return base;
}

struct TiffDir {
  fs::path dir = rctest::make_temp_dir("tiffprobe");
  fs::path write(const std::string& name, const std::string& bytes) {
    rctest::write_text(dir / name, bytes);
    return dir / name;
  }
};

// Other exception types are not caught and so fail the test, which holds check to refusing with
// UnsupportedTiff alone.
std::string tiff_code_of(const fs::path& p) {
  try {
    check(p);
    return "ok";
  } catch (const UnsupportedTiff& e) {
    return e.code();
  }
}

// Writes a real file with libtiff: width 8, height 4, the given layout.
fs::path libtiff_file(const fs::path& p, int photometric, int samples, int bits, int compression,
                      int planar = PLANARCONFIG_CONTIG, int sample_format = SAMPLEFORMAT_UINT) {
  TIFF* t = TIFFOpen(p.c_str(), "w");
  EXPECT_NE(t, nullptr);
  const int w = 8, h = 4;
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, samples);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bits);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, photometric);
  TIFFSetField(t, TIFFTAG_COMPRESSION, compression);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, planar);
  TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, sample_format);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, h);
  // This pseudo-tag belongs to the JPEG codec, so the compression has to be set before it. It lets
  // the rows be passed in as RGB while the file stores YCbCr.
  if (photometric == PHOTOMETRIC_YCBCR) TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
  if (samples == 4 && photometric == PHOTOMETRIC_RGB) {
    uint16_t extra = EXTRASAMPLE_UNASSALPHA;
    TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &extra);
  }
  // The row size follows from the fields set above: 8 pixels of three 16-bit samples take 48
  // bytes, while one separate 8-bit plane takes 8.
  std::vector<uint8_t> row(static_cast<size_t>(TIFFScanlineSize(t)), 0x55);
  // Separate planes are written one by one, so three samples mean 3 * 4 = 12 scanlines instead of
  // 4.
  int planes = planar == PLANARCONFIG_SEPARATE ? samples : 1;
  for (int s = 0; s < planes; ++s)
    for (int y = 0; y < h; ++y) EXPECT_EQ(TIFFWriteScanline(t, row.data(), y, s), 1);
  // Closing flushes the directory to disk; until then the file has no finished IFD to probe.
  TIFFClose(t);
  return p;
}

}  // namespace

TEST(TiffProbe, Signatures) {
  // The explicit length keeps the NUL inside the signature; a string built from the plain literal
  // would end before it.
  EXPECT_TRUE(is_tiff(std::string("II*\0", 4)));
  EXPECT_TRUE(is_tiff(std::string("MM\0*", 4)));
  EXPECT_TRUE(is_tiff(std::string("II+\0", 4)));
  EXPECT_TRUE(is_tiff(std::string("MM\0+", 4)));
  EXPECT_FALSE(is_tiff("\x89PNG"));
  // Three bytes are too few for a signature, even though they match as far as they go.
  EXPECT_FALSE(is_tiff("II*"));
}

TEST(TiffProbe, SupportRangeOfHandMadeHeaders) {
  struct Case {
    const char* name;
    std::vector<E> entries;
    const char* code;
  };
  // Rows expecting tiff_unreadable are refused in parse; the other refusals come from
  // unsupported_reason. "grey1 g4" leaves out BitsPerSample and SamplesPerPixel and passes through
  // their defaults of 1, while "rgb1" shows that 1 bit does not extend to three samples.
  std::vector<Case> cases = {
      {"rgb8", rgb8(), "ok"},
      {"rgb16 lzw", with(rgb8(), {{258, 3, {16, 16, 16}}, {259, 3, {5}}}), "ok"},
      {"rgba8", with(rgb8(), {{258, 3, {8, 8, 8, 8}}, {277, 3, {4}}}), "ok"},
      {"rgb32", with(rgb8(), {{258, 3, {32, 32, 32}}}), "tiff_bit_depth"},
      {"float", with(rgb8(), {{339, 3, {3, 3, 3}}}), "tiff_sample_format"},
      {"cmyk", with(rgb8(), {{262, 3, {5}}, {277, 3, {4}}, {258, 3, {8, 8, 8, 8}}}), "tiff_color_space"},
      {"planes", with(rgb8(), {{284, 3, {2}}}), "tiff_planar"},
      {"zstd", with(rgb8(), {{259, 3, {50000}}}), "tiff_compression"},
      {"compression 0 is none", with(rgb8(), {{259, 3, {0}}}), "ok"},
      {"grey1 g4", {{256, 3, {4}}, {257, 3, {3}}, {259, 3, {4}}, {262, 3, {0}}}, "ok"},
      {"rgb1", with(rgb8(), {{258, 3, {1, 1, 1}}}), "tiff_bit_depth"},
      {"palette4", {{256, 3, {4}}, {257, 3, {3}}, {258, 3, {4}}, {262, 3, {3}}}, "tiff_bit_depth"},
      {"palette8", {{256, 3, {4}}, {257, 3, {3}}, {258, 3, {8}}, {262, 3, {3}}}, "ok"},
      {"grey alpha 16", {{256, 3, {4}}, {257, 3, {3}}, {258, 3, {16, 16}}, {262, 3, {1}}, {277, 3, {2}}}, "ok"},
      {"mixed depths", with(rgb8(), {{258, 3, {8, 16, 8}}}), "tiff_bit_depth"},
      {"ycbcr jpeg", with(rgb8(), {{262, 3, {6}}, {259, 3, {7}}}), "ok"},
      {"ycbcr lzw", with(rgb8(), {{262, 3, {6}}, {259, 3, {5}}}), "tiff_color_space"},
      {"no photometric", with(rgb8(), {}, {262}), "tiff_color_space"},
      {"rgb with 2 samples", with(rgb8(), {{277, 3, {2}}, {258, 3, {8, 8}}}), "tiff_color_space"},
      {"compression checked first", with(rgb8(), {{259, 3, {50000}}, {262, 3, {5}}}), "tiff_compression"},
      {"strip offsets with 4294967295 values", with(rgb8(), {{273, 4, {8, 8}, 4294967295u}}), "tiff_unreadable"},
      {"unknown type is never bounded", with(rgb8(), {{273, 99, {8}, 4294967295u}}), "ok"},
      {"no width", with(rgb8(), {}, {256}), "tiff_unreadable"},
      {"zero height", with(rgb8(), {{257, 3, {0}}}), "tiff_unreadable"},
      {"samples as BYTE", with(rgb8(), {{277, 1, {3}}}), "tiff_unreadable"},
      {"17 samples", with(rgb8(), {{277, 3, {17}}}), "tiff_unreadable"},
  };
  TiffDir d;
  for (const auto& c : cases) {
    EXPECT_EQ(tiff_code_of(d.write("case.tif", make_tiff(c.entries))), c.code) << c.name;
    // The same entries in the other byte order must give the same code.
    EXPECT_EQ(tiff_code_of(d.write("case.tif", make_tiff(c.entries, false))), c.code) << c.name << " (big-endian)";
  }
}

TEST(TiffProbe, MalformedFilesAndBigTiff) {
  TiffDir d;
  std::string good = make_tiff(rgb8());
  std::string far = good;
  far[4] = '\xff';  // IFD offset beyond the end
  // Ten bytes: the IFD offset 8 points at an entry count that fits exactly, so the refusal comes
  // from the count being 0 and not from its position.
  std::string empty_ifd = std::string("II*\0\x08\0\0\0\0\0", 10);
  // The entry count of 6 survives the cut, but the table would have to reach 8 + 2 + 72 = 82
  // bytes.
  std::string truncated = good.substr(0, 20);
  struct Case {
    const char* name;
    std::string bytes;
    const char* code;
    // nullptr leaves the exact text open; the code, name prefix, params and status are still
    // compared.
    const char* message;
  };
  std::vector<Case> cases = {
      {"bigtiff with damage", std::string("II+\0\x08\0", 6), "tiff_bigtiff", "x.tif: BigTIFF 不在支持范围内"},
      {"bigtiff big-endian", std::string("MM\0+", 4), "tiff_bigtiff", "x.tif: BigTIFF 不在支持范围内"},
      {"png", "\x89PNG\r\n\x1a\n....", "tiff_unreadable", "x.tif: 不是 TIFF 文件"},
      {"short", std::string("II*\0", 4), "tiff_unreadable", "x.tif: 不是 TIFF 文件"},
      {"ifd beyond the end", far, "tiff_unreadable", nullptr},
      {"entry count 0", empty_ifd, "tiff_unreadable", "x.tif: TIFF 头不成形（IFD 没有条目）"},
      {"ifd cut short", truncated, "tiff_unreadable", nullptr},
  };
  for (const auto& c : cases) {
    fs::path p = d.write("x.tif", c.bytes);
    // The file, and its bytes read whole, are refused alike.
    std::string refusal[2];
    for (bool from_bytes : {false, true}) {
      try {
        if (from_bytes) read_header(c.bytes, "x.tif");
        else read_header(p);
        ADD_FAILURE() << c.name << ": accepted";
      } catch (const UnsupportedTiff& e) {
        EXPECT_EQ(e.code(), c.code) << c.name;
        if (c.message) {
          EXPECT_EQ(e.message(), c.message) << c.name;
        }
        // rfind with position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(e.message().rfind("x.tif: ", 0), 0u) << c.name;
        EXPECT_EQ(e.params(), (quorvel::core::Json{{"file", "x.tif"}})) << c.name;
        EXPECT_EQ(e.status(), 422);
        // Indexed by the bool: 0 holds the refusal of the file, 1 that of the bytes.
        refusal[from_bytes] = e.message();
      }
    }
    EXPECT_EQ(refusal[0], refusal[1]) << c.name;
  }
  // A file that cannot be opened is unreadable too, named by its bare name.
  try {
    check(d.dir / "missing.tiff");
    ADD_FAILURE();
  } catch (const UnsupportedTiff& e) {
    EXPECT_EQ(e.code(), "tiff_unreadable");
    // The text after the bracket comes from strerror and depends on the system, so only the prefix
    // is compared.
    EXPECT_EQ(e.message().rfind("missing.tiff: 读不出文件（", 0), 0u) << e.message();
    EXPECT_EQ(e.params()["file"], "missing.tiff");
  }
}

TEST(TiffProbe, OnlyRegularFilesAreRead) {
  TiffDir d;
  fs::path fifo = d.dir / "pipe.tif";
  // Asserted, because without the FIFO the path would be missing and give the same
  // tiff_unreadable, and the next check would prove nothing. Nobody opens the writing end, so a
  // blocking open would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(tiff_code_of(fifo), "tiff_unreadable");
  // A directory can be opened read-only, so this refusal comes from the file type test and not
  // from open.
  EXPECT_EQ(tiff_code_of(d.dir), "tiff_unreadable");
}

TEST(TiffProbe, RangeRefusalMessageAndParams) {
  TiffDir d;
  // This header parses, so the refusal comes from check itself and carries the range_texts
  // wording.
  fs::path p = d.write("scan.tiff", make_tiff(with(rgb8(), {{284, 3, {2}}})));
  try {
    check(p);
    ADD_FAILURE();
  } catch (const UnsupportedTiff& e) {
    EXPECT_EQ(e.code(), "tiff_planar");
    EXPECT_EQ(e.message(), "scan.tiff: 各通道按平面分开存放（只支持交错存放）");
    EXPECT_EQ(e.params(), (quorvel::core::Json{{"file", "scan.tiff"}}));
  }
}

TEST(TiffProbe, HeaderFactsAndDensity) {
  TiffDir d;
  auto h = check(d.write("a.tif", make_tiff(with(rgb8(), {{282, 5, {300, 1}}, {283, 5, {300, 1}}, {296, 3, {2}}}))));
  EXPECT_EQ(h.width, 4);
  EXPECT_EQ(h.height, 3);
  EXPECT_EQ(h.bits, (std::vector<int64_t>{8, 8, 8}));
  EXPECT_EQ(h.sample_format, (std::vector<int64_t>{1, 1, 1}));
  EXPECT_EQ(h.samples, 3);
  EXPECT_EQ(density(h), std::make_pair(300.0, 300.0));

  struct Case {
    std::vector<E> res;
    std::optional<std::pair<double, double>> want;
  };
  // 118.11 per centimetre times 2.54 is 299.9994. Unit 1 names no physical length and gives none;
  // unit 0 and a missing unit count as inches. A single axis or a zero denominator also gives
  // none.
  std::vector<Case> cases = {
      {{{282, 5, {11811, 100}}, {283, 5, {11811, 100}}, {296, 3, {3}}}, std::make_pair(299.9994, 299.9994)},
      {{{282, 5, {300, 1}}, {283, 5, {300, 1}}, {296, 3, {1}}}, std::nullopt},
      {{{282, 5, {300, 1}}, {283, 5, {300, 1}}, {296, 3, {0}}}, std::make_pair(300.0, 300.0)},
      {{{282, 5, {300, 1}}, {283, 5, {300, 1}}}, std::make_pair(300.0, 300.0)},
      {{{282, 5, {300, 1}}}, std::nullopt},
      {{{282, 5, {300, 0}}, {283, 5, {300, 1}}}, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string bytes = make_tiff(with(rgb8(), c.res));
    auto hh = read_header(d.write("r.tif", bytes));
    auto got = density(hh);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      // The tolerance covers the multiplication by 2.54, which has no exact binary form.
      EXPECT_NEAR(got->first, c.want->first, 1e-9);
      EXPECT_NEAR(got->second, c.want->second, 1e-9);
    }
    // File and bytes go through the same arithmetic, so exact equality is expected here.
    EXPECT_EQ(density(read_header(bytes, "r.tif")), got);
  }
  // A later entry with the same tag replaces the earlier one.
  auto base = with(rgb8(), {});
  // Appended by hand because with would overwrite the width of 4. The IFD then holds tag 256
  // twice, and the 9 at the end counts.
  base.push_back({256, 3, {9}});
  EXPECT_EQ(read_header(d.write("dup.tif", make_tiff(base))).width, 9);
}

TEST(TiffProbe, FilesWrittenByLibtiff) {
  TiffDir d;
  struct Case {
    const char* name;
    int photometric, samples, bits, compression, planar, format;
    const char* code;
  };
  // The float row is 32 bits deep and so breaks the depth rule as well; expecting
  // tiff_sample_format pins the order of the tests. The planes and cmyk rows use supported
  // compressions, so that the refusal can only come from the layout or colour model.
  std::vector<Case> cases = {
      {"rgb16 lzw", PHOTOMETRIC_RGB, 3, 16, COMPRESSION_LZW, PLANARCONFIG_CONTIG, SAMPLEFORMAT_UINT, "ok"},
      {"rgba8 deflate", PHOTOMETRIC_RGB, 4, 8, COMPRESSION_ADOBE_DEFLATE, PLANARCONFIG_CONTIG, SAMPLEFORMAT_UINT, "ok"},
      {"grey1 g4", PHOTOMETRIC_MINISWHITE, 1, 1, COMPRESSION_CCITTFAX4, PLANARCONFIG_CONTIG, SAMPLEFORMAT_UINT, "ok"},
      {"ycbcr jpeg", PHOTOMETRIC_YCBCR, 3, 8, COMPRESSION_JPEG, PLANARCONFIG_CONTIG, SAMPLEFORMAT_UINT, "ok"},
      {"float", PHOTOMETRIC_MINISBLACK, 1, 32, COMPRESSION_NONE, PLANARCONFIG_CONTIG, SAMPLEFORMAT_IEEEFP,
       "tiff_sample_format"},
      {"planes", PHOTOMETRIC_RGB, 3, 8, COMPRESSION_PACKBITS, PLANARCONFIG_SEPARATE, SAMPLEFORMAT_UINT, "tiff_planar"},
      {"cmyk", PHOTOMETRIC_SEPARATED, 4, 8, COMPRESSION_NONE, PLANARCONFIG_CONTIG, SAMPLEFORMAT_UINT,
       "tiff_color_space"},
  };
  for (const auto& c : cases) {
    fs::path p = libtiff_file(d.dir / (std::string(c.name) + ".tif"), c.photometric, c.samples, c.bits,
                              c.compression, c.planar, c.format);
    EXPECT_EQ(tiff_code_of(p), c.code) << c.name;
  }
}
