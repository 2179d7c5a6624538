/*
 * Recognises the format by its leading signature and reads the size from fixed offsets (PNG, GIF)
 * or by walking chunks or segments (WebP, JPEG). Once a signature matches, no other format is
 * tried, and data too short or malformed on the way to the size gives none. Zero sizes are refused
 * in one place at the end.
 */
#include "quorvel/rendercore/codecs/imageheader.h"

namespace quorvel::rendercore::imageheader {

namespace {

using Dims = std::optional<std::pair<int64_t, int64_t>>;

// These readers do not check bounds; callers compare sizes first. The unsigned cast stops bytes
// from 0x80 up from being sign-extended.
uint32_t u8(std::string_view d, size_t at) { return static_cast<unsigned char>(d[at]); }
uint32_t be16(std::string_view d, size_t at) { return u8(d, at) << 8 | u8(d, at + 1); }
uint32_t be32(std::string_view d, size_t at) { return be16(d, at) << 16 | be16(d, at + 2); }
uint32_t le16(std::string_view d, size_t at) { return u8(d, at) | u8(d, at + 1) << 8; }
uint32_t le24(std::string_view d, size_t at) { return le16(d, at) | u8(d, at + 2) << 16; }
uint32_t le32(std::string_view d, size_t at) { return le24(d, at) | u8(d, at + 3) << 24; }

Dims webp(std::string_view d) {
  // The RIFF size leaves out its first 8 bytes. 64-bit sums cannot wrap for 32-bit sizes. The
  // minimum of 20 is the file header plus one chunk header.
  uint64_t end = uint64_t(le32(d, 4)) + 8;
  if (end > d.size() || end < 20) return std::nullopt;
  uint64_t at = 12;
  while (at + 8 <= end) {
    std::string_view kind = d.substr(at, 4);
    uint64_t size = le32(d, at + 4);
    uint64_t data = at + 8;
    // Chunks are padded to even length: size 3 takes 4 bytes.
    uint64_t next = data + size + (size & 1);
    if (next > end) return std::nullopt;
    if (kind == "VP8X") {
      if (size < 10) return std::nullopt;
      // Sizes are stored minus one, in 24 bits: 3F 01 00 is 319, giving 320.
      return std::make_pair(int64_t(1) + le24(d, data + 4), int64_t(1) + le24(d, data + 7));
    }
    if (kind == "VP8L") {
      if (size < 5 || u8(d, data) != 0x2F) return std::nullopt;
      // Width and height minus one take 14 bits each; the top three bits are the version, which
      // must be 0.
      uint32_t v = le32(d, data + 1);
      if (v >> 29) return std::nullopt;
      return std::make_pair(int64_t(1) + (v & 0x3FFF), int64_t(1) + ((v >> 14) & 0x3FFF));
    }
    if (kind == "VP8 ") {
      if (size < 10 || (u8(d, data) & 1) || d.substr(data + 3, 3) != "\x9d\x01\x2a") return std::nullopt;
      // The upper two bits of each field are a scaling hint, not size.
      return std::make_pair(int64_t(le16(d, data + 6) & 0x3FFF), int64_t(le16(d, data + 8) & 0x3FFF));
    }
    at = next;
  }
  return std::nullopt;
}

Dims jpeg(std::string_view d) {
  size_t at = 2;
  while (at + 4 <= d.size() && u8(d, at) == 0xFF) {
    uint32_t m = u8(d, at + 1);
    // Fill byte: advance by one so that the next 0xFF can start the marker.
    if (m == 0xFF) {
      at += 1;
      continue;
    }
    if (m == 0xD9 || m == 0xDA) return std::nullopt;
    if (m == 0xD8 || m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
      at += 2;
      continue;
    }
    uint32_t len = be16(d, at + 2);
    // The length counts its own two bytes, so a smaller value is invalid.
    if (len < 2 || at + 2 + len > d.size()) return std::nullopt;
    bool sof = (m >= 0xC0 && m <= 0xCF) && m != 0xC4 && m != 0xC8 && m != 0xCC;
    // Height precedes width in the segment, hence the swapped offsets.
    if (sof && len >= 7) return std::make_pair(int64_t(be16(d, at + 7)), int64_t(be16(d, at + 5)));
    at += 2 + len;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::pair<int64_t, int64_t>> image_dimensions(std::string_view d) {
  Dims r;
  if (d.size() >= 8 && d.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) {
    if (d.size() >= 24 && d.substr(12, 4) == "IHDR") r = std::make_pair(int64_t(be32(d, 16)), int64_t(be32(d, 20)));
  } else if (d.size() >= 6 && (d.substr(0, 6) == "GIF87a" || d.substr(0, 6) == "GIF89a")) {
    if (d.size() >= 10) r = std::make_pair(int64_t(le16(d, 6)), int64_t(le16(d, 8)));
  } else if (d.size() >= 12 && d.substr(0, 4) == "RIFF" && d.substr(8, 4) == "WEBP") {
    r = webp(d);
  } else if (d.size() >= 2 && u8(d, 0) == 0xFF && u8(d, 1) == 0xD8) {
    r = jpeg(d);
  }
  if (r && (r->first == 0 || r->second == 0)) return std::nullopt;
  return r;
}

}  // namespace quorvel::rendercore::imageheader
