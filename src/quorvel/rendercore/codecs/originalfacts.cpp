/*
 * Turns a probe's sizes and the density declared in an asset file into a JSON spec of physical
 * size. asset_spec hands spec_of a callback that runs raster_dpi, so a vector kind never opens the
 * file. raster_dpi takes a bounded head of the file or of the caller's bytes, and dpi_of_head
 * picks the PNG, JPEG or TIFF reader by signature. Trouble with the file or its format ends as no
 * density, and spec_of then assumes one by extension; a probe without the needed sizes throws
 * instead.
 */
#include "quorvel/rendercore/codecs/originalfacts.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <stdexcept>

#include "core/strutil.h"
#include "quorvel/rendercore/codecs/tiffprobe.h"

namespace quorvel::originalfacts {

namespace fs = std::filesystem;

namespace {

constexpr size_t HEAD_BYTES = 4096;
constexpr size_t JPEG_MORE_BYTES = 262144;

// Rounds to three decimals from the exact binary value, ties to even:
// printf's "%.3f" (which std::to_chars with a precision is defined to
// write), read back.
double round3(double v) {
  char buf[400];  // the largest double written in full, with three decimals
  const auto written = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 3);
  if (written.ec != std::errc()) {
    std::snprintf(buf, sizeof buf, "%.3f", v);
    return std::strtod(buf, nullptr);
  }
  double out = 0;
  if (std::from_chars(buf, written.ptr, out).ec != std::errc()) return std::strtod(buf, nullptr);
  return out;
}

// pHYs stores whole pixels per metre, so 300 dpi reads back as 299.9994:
// within 0.02 of a whole number the density can only come from it.
double snap(double dpi) {
  // A stored 11811 gives 299.9994 and becomes 300, while 4000 gives 101.6, which is 0.4 from a
  // whole number and is merely rounded to three decimals.
  double n = std::nearbyint(dpi);
  return std::fabs(dpi - n) <= 0.02 ? n : round3(dpi);
}

uint32_t be16(std::string_view b, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(b[at])) << 8 | static_cast<uint8_t>(b[at + 1]);
}
uint32_t be32(std::string_view b, size_t at) { return be16(b, at) << 16 | be16(b, at + 2); }

// The resolution of the TIFF structure inside an Exif segment.
std::optional<Density> exif_dpi(std::string_view data) {
  if (data.size() < 6 || data.substr(0, 6) != std::string_view("Exif\0\0", 6)) return std::nullopt;
  std::string_view t = data.substr(6);
  if (t.size() < 8) return std::nullopt;
  bool le;
  if (t.substr(0, 2) == "II") le = true;
  else if (t.substr(0, 2) == "MM") le = false;
  else return std::nullopt;
  auto u16 = [&](size_t at) -> uint32_t {
    uint32_t a = static_cast<uint8_t>(t[at]), b = static_cast<uint8_t>(t[at + 1]);
    return le ? (a | b << 8) : (a << 8 | b);
  };
  auto u32 = [&](size_t at) -> uint32_t { return le ? (u16(at) | u16(at + 2) << 16) : (u16(at) << 16 | u16(at + 2)); };
  // Offsets are held in 64 bits so that a stored value near 2^32 plus a small constant cannot wrap
  // around and pass the bounds checks.
  uint64_t ifd = u32(4);
  if (ifd + 2 > t.size()) return std::nullopt;
  uint32_t count = u16(static_cast<size_t>(ifd));
  double x = 0, y = 0;
  std::optional<uint32_t> unit;
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t e = ifd + 2 + 12ull * i;
    if (e + 12 > t.size()) break;
    uint32_t tag = u16(e), type = u16(e + 2), n = u32(e + 4);
    // Tags 282 and 283 are the X and Y resolution. Type 5 is a rational, eight bytes that do not
    // fit the entry, so the entry holds their offset, counted from the TIFF header and not from
    // the segment.
    if ((tag == 282 || tag == 283) && type == 5 && n == 1) {
      uint64_t off = u32(e + 8);
      if (off + 8 > t.size()) continue;
      uint32_t num = u32(off), den = u32(off + 4);
      if (den == 0) continue;
      (tag == 282 ? x : y) = static_cast<double>(num) / den;
    } else if (tag == 296 && type == 3) {
      unit = u16(e + 8);
    }
  }
  // Zero also stands for an axis that was not found or had a zero denominator, so both axes must
  // be given.
  if (x == 0 || y == 0) return std::nullopt;
  // Unit 3 is per centimetre, so 100 becomes 254 dpi; no unit tag means inches, and other units
  // give no density.
  if (unit && *unit == 3) return Density{x * 2.54, y * 2.54};
  if (!unit || *unit == 2) return Density{x, y};
  return std::nullopt;
}

// Walks the marker segments up to the scan data. A usable JFIF density returns at once, even after
// an Exif one; the Exif density is kept aside and returned when the walk ends without a JFIF one.
std::optional<Density> jpeg_dpi(std::string_view b) {
  std::optional<Density> exif;
  size_t i = 2, n = b.size();
  while (n >= 4 && i <= n - 4) {
    if (static_cast<uint8_t>(b[i]) != 0xFF) break;
    uint8_t m = static_cast<uint8_t>(b[i + 1]);
    if (m == 0xD8 || m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
      i += 2;
      continue;
    }
    if (m == 0xDA || m == 0xD9) break;
    size_t len = be16(b, i + 2);
    size_t start = i + 4;
    // The length counts its own two bytes. A value below 2 gives empty data, and the step at the
    // loop's end still moves at least two bytes on, so the walk terminates.
    size_t data_len = len >= 2 ? len - 2 : 0;
    std::string_view data = start <= n ? b.substr(start, std::min(data_len, n - start)) : std::string_view();
    if (m == 0xE0 && data.size() >= 12 && data.substr(0, 5) == std::string_view("JFIF\0", 5)) {
      // Units 0 give an aspect ratio without a scale, so the walk goes on and an Exif segment may
      // still supply the density.
      uint8_t units = static_cast<uint8_t>(data[7]);
      double xd = be16(data, 8), yd = be16(data, 10);
      if (units == 1 && xd != 0 && yd != 0) return Density{xd, yd};
      if (units == 2 && xd != 0 && yd != 0) return Density{xd * 2.54, yd * 2.54};
    } else if (m == 0xE1 && !exif) {
      exif = exif_dpi(data);
    }
    i += len + 2;
  }
  return exif;
}

// The density of a TIFF read from the file, or from its whole bytes when
// the caller has them.
std::optional<Density> tiff_dpi(const fs::path& path, std::optional<std::string_view> file_bytes) {
  try {
    namespace tp = rendercore::tiffprobe;
    return tp::density(file_bytes ? tp::read_header(*file_bytes, path.filename().string()) : tp::read_header(path));
  } catch (const rendercore::tiffprobe::UnsupportedTiff&) {
    return std::nullopt;
  }
}

double number(const core::Json& probe, const char* key) {
  if (!probe.is_object() || !probe.contains(key) || !probe[key].is_number() || probe[key].is_boolean())
    throw std::invalid_argument(std::string("the probe has no ") + key);
  return probe[key].get<double>();
}

// The probe's alpha as a boolean; null when the probe does not say.
core::Json alpha_of(const core::Json& probe) {
  if (!probe.contains("alpha") || probe["alpha"].is_null()) return nullptr;
  const auto& a = probe["alpha"];
  if (a.is_boolean()) return a.get<bool>();
  if (a.is_number()) return a.get<double>() != 0;
  return !a.empty();
}

}  // namespace

// Steps from chunk to chunk by length: four bytes of length, four of type, the data, four of CRC.
// The first eight bytes are skipped as the signature without being compared; dpi_of_head does that
// before it calls.
std::optional<Density> png_dpi(std::string_view b) {
  size_t i = 8, n = b.size();
  while (n >= 8 && i <= n - 8) {
    uint64_t len = be32(b, i);
    std::string_view type = b.substr(i + 4, 4);
    if (type == "pHYs") {
      if (len < 9 || i + 8 + len > n) return std::nullopt;
      uint32_t x = be32(b, i + 8), y = be32(b, i + 12);
      uint8_t unit = static_cast<uint8_t>(b[i + 16]);
      if (unit != 1 || x == 0 || y == 0) return std::nullopt;
      return Density{snap(x * METRES_PER_INCH), snap(y * METRES_PER_INCH)};
    }
    // pHYs has to come before the image data, so reaching IDAT settles that there is none to use.
    if (type == "IDAT" || type == "IEND") return std::nullopt;
    uint64_t next = i + 8 + len + 4;
    // In a 4096-byte head a long chunk before pHYs ends the search here.
    if (next > n) return std::nullopt;
    i = static_cast<size_t>(next);
  }
  return std::nullopt;
}

namespace {

bool is_png(std::string_view head) { return head.size() >= 8 && head.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8); }
bool is_jpeg(std::string_view head) {
  return head.size() >= 2 && static_cast<uint8_t>(head[0]) == 0xFF && static_cast<uint8_t>(head[1]) == 0xD8;
}

// The density declared in a file's first bytes: HEAD_BYTES of them, and
// for a JPEG that fills them JPEG_MORE_BYTES more (a TIFF is read by its
// own probe, from the file or from its whole bytes when they are given).
std::optional<Density> dpi_of_head(std::string_view head, const fs::path& path,
                                   std::optional<std::string_view> file_bytes = std::nullopt) {
  if (is_png(head)) return png_dpi(head);
  if (is_jpeg(head)) return jpeg_dpi(head);
  if (rendercore::tiffprobe::is_tiff(head)) return tiff_dpi(path, file_bytes);
  return std::nullopt;
}

}  // namespace

std::optional<Density> raster_dpi(const fs::path& path) {
  try {
    // Only regular files: opening a FIFO would wait for a writer.
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string head(HEAD_BYTES, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<size_t>(in.gcount()));
    // A short file sets eof and fail but not bad, so it goes on with the bytes gcount reported.
    if (in.bad()) return std::nullopt;
    // A head that is not full already holds the whole file. A full one left the stream good, so
    // the next read goes on at byte 4096, for up to 266240 bytes in all.
    if (is_jpeg(head) && head.size() == HEAD_BYTES) {
      std::string more(JPEG_MORE_BYTES, '\0');
      in.read(more.data(), static_cast<std::streamsize>(more.size()));
      if (in.bad()) return std::nullopt;
      head.append(more.data(), static_cast<size_t>(in.gcount()));
    }
    return dpi_of_head(head, path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<Density> raster_dpi(const fs::path& path, std::string_view file_bytes, bool regular_file) {
  try {
    std::error_code ec;
    if (!regular_file && !fs::is_regular_file(path, ec)) return std::nullopt;
    std::string_view head = file_bytes.substr(0, std::min(HEAD_BYTES, file_bytes.size()));
    // The same window as in the overload that reads the file, so a density beyond it is ignored
    // here too and both give one answer.
    if (is_jpeg(head) && head.size() == HEAD_BYTES)
      head = file_bytes.substr(0, std::min(HEAD_BYTES + JPEG_MORE_BYTES, file_bytes.size()));
    return dpi_of_head(head, path, file_bytes);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

double assumed_dpi(const std::string& extension) {
  return core::to_lower_ascii(extension) == ".png" ? ASSUMED_DPI_PNG : ASSUMED_DPI_DEFAULT;
}

namespace {

// The spec with the density read by `declared_dpi` (asked only for a raster).
core::Json spec_of(const fs::path& path, const std::string& kind, const core::Json& probe,
                   const std::function<std::optional<Density>()>& declared_dpi) {
  // Keys keep the order of assignment in the dumped text, which the tests compare, so both
  // branches assign them in the same order.
  core::Json spec = core::Json::object();
  std::string k = core::to_lower_ascii(kind);
  if (k == "pdf" || k == "svg") {
    double w = number(probe, "w_pt"), h = number(probe, "h_pt");
    spec["source_kind"] = "vector";
    spec["logical_w_mm"] = round3(w * MM_PER_PT);
    spec["logical_h_mm"] = round3(h * MM_PER_PT);
    spec["px_w"] = nullptr;
    spec["px_h"] = nullptr;
    spec["dpi"] = nullptr;
    spec["dpi_source"] = "unknown";
    spec["viewport_pt"] = core::Json::array({round3(w), round3(h)});
    spec["transparent"] = nullptr;
    return spec;
  }
  double pw = number(probe, "px_w"), ph = number(probe, "px_h");
  auto declared = declared_dpi();
  double assumed = assumed_dpi(path.extension().string());
  Density d = declared.value_or(Density{assumed, assumed});
  spec["source_kind"] = "raster";
  spec["logical_w_mm"] = round3(pw / d.first * 25.4);
  spec["logical_h_mm"] = round3(ph / d.second * 25.4);
  // Copied from the probe rather than from pw, so 2480 stays an integer in the output.
  spec["px_w"] = probe["px_w"];
  spec["px_h"] = probe["px_h"];
  // A single dpi is given when the axes agree; 300 by 150 yields null here, although the sizes
  // above used both.
  spec["dpi"] = std::fabs(d.first - d.second) <= 1e-6 ? core::Json(round3(d.first)) : core::Json(nullptr);
  spec["dpi_source"] = declared ? "metadata" : "assumed";
  spec["viewport_pt"] = nullptr;
  spec["transparent"] = alpha_of(probe);
  return spec;
}

}  // namespace

core::Json asset_spec(const fs::path& path, const std::string& kind, const core::Json& probe) {
  return spec_of(path, kind, probe, [&] { return raster_dpi(path); });
}

core::Json asset_spec(const fs::path& path, const std::string& kind, const core::Json& probe,
                      std::string_view file_bytes, bool regular_file) {
  return spec_of(path, kind, probe, [&] { return raster_dpi(path, file_bytes, regular_file); });
}

}  // namespace quorvel::originalfacts
