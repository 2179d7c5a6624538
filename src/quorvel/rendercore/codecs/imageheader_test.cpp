/*
 * Builds minimal PNG, GIF, JPEG and WebP headers byte by byte and checks the size that
 * image_dimensions reads from them. The helpers nest like the formats do, chunks inside riff and
 * sof inside segment, and fill in the length fields, so damaged cases are made by cutting or
 * altering a well-formed result.
 */
#include "quorvel/rendercore/codecs/imageheader.h"

#include <gtest/gtest.h>

#include <string>

namespace ih = quorvel::rendercore::imageheader;

namespace {

std::string be32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
std::string le32(uint32_t v) { return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }
std::string le16(uint32_t v) { return {char(v), char(v >> 8)}; }

// Stops after the IHDR data without a checksum, 29 bytes in all. Cut to 23 it lacks the last byte
// of the height.
std::string png(uint32_t w, uint32_t h) {
  return std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + "IHDR" + be32(w) + be32(h) + std::string(5, '\0');
}

// The size counts the WEBP tag and the chunks, but not the RIFF tag or the size field itself.
std::string riff(const std::string& chunks) { return "RIFF" + le32(4 + chunks.size()) + "WEBP" + chunks; }
std::string chunk(const std::string& kind, const std::string& data) {
  std::string c = kind + le32(data.size()) + data;
  // The pad byte is not counted in the size field: abc has size 3 but fills 12 bytes with its
  // header.
  if (data.size() % 2) c.push_back('\0');
  return c;
}

std::string segment(unsigned char marker, const std::string& body) {
  // The big-endian length includes its own two bytes, so the body JFIF gives 6.
  return std::string{'\xff', char(marker)} + char((body.size() + 2) >> 8) + char(body.size() + 2) + body;
}
std::string sof(unsigned char marker, uint16_t w, uint16_t h) {
  // Precision, height, width and component count, then 9 zero bytes for three components: a body
  // of 15 and a length of 17.
  return segment(marker, std::string{8, char(h >> 8), char(h), char(w >> 8), char(w), 3} + std::string(9, '\0'));
}

using Dims = std::optional<std::pair<int64_t, int64_t>>;
Dims dims(int64_t w, int64_t h) { return std::make_pair(w, h); }

}  // namespace

TEST(ImageHeader, Table) {
  const std::string soi("\xff\xd8", 2);
  // Exactly the 10 bytes the reader requires. The braces keep the leading zero bytes, which a
  // string literal would end at.
  std::string vp8 = std::string{'\x00', '\x00', '\x00', '\x9d', '\x01', '\x2a'} + le16(640) + le16(480);
  std::string vp8_inter = vp8;
  // Setting the lowest bit marks a frame that is not a key frame and so carries no size.
  vp8_inter[0] = 1;
  struct Case {
    const char* name;
    std::string data;
    Dims want;
  } cases[] = {
      {"png", png(640, 480), dims(640, 480)},
      {"png truncated IHDR", png(640, 480).substr(0, 23), std::nullopt},
      {"gif", "GIF89a" + le16(12) + le16(34), dims(12, 34)},
      {"gif zero width", "GIF87a" + le16(0) + le16(5), std::nullopt},
      {"jpeg baseline", soi + segment(0xE0, "JFIF") + sof(0xC0, 300, 200), dims(300, 200)},
      {"jpeg progressive", soi + sof(0xC2, 30, 20), dims(30, 20)},
      {"jpeg fill bytes", soi + "\xff\xff" + sof(0xC1, 7, 9), dims(7, 9)},
      {"jpeg SOS before SOF", soi + segment(0xDA, "xx") + sof(0xC0, 1, 1), std::nullopt},
      {"jpeg segment past end", soi + segment(0xE0, "JFIF").substr(0, 5), std::nullopt},
      {"webp VP8X", riff(chunk("VP8X", std::string(4, '\0') + std::string("\x3f\x01\x00\xef\x00\x00", 6))), dims(320, 240)},
      {"webp VP8L", riff(chunk("VP8L", "\x2f" + le32((99u) | (49u << 14)))), dims(100, 50)},
      {"webp VP8 key frame", riff(chunk("VP8 ", vp8)), dims(640, 480)},
      {"webp VP8 inter frame", riff(chunk("VP8 ", vp8_inter)), std::nullopt},
      {"webp skips unknown chunks", riff(chunk("ICCP", "abc") + chunk("VP8 ", vp8)), dims(640, 480)},
      {"webp truncated", riff(chunk("ICCP", "abc")).substr(0, 23), std::nullopt},
      {"unknown", "hello world!", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ih::image_dimensions(c.data), c.want) << c.name;
}

TEST(ImageHeader, OddChunkWhosePadLiesPastTheEnd) {
  // The RIFF size covers the odd chunk but not its pad byte.
  std::string body = "WEBP" + std::string("ICCP") + le32(3) + "abc";
  // The chunk's data starts at 20, so with its pad it would end at 20 + 3 + 1 = 24, past the RIFF
  // end of 15 + 8 = 23. The trailing zeros keep the buffer itself long enough, so the RIFF size is
  // what decides.
  std::string data = "RIFF" + le32(body.size()) + body + std::string(20, '\0');
  EXPECT_EQ(ih::image_dimensions(data), std::nullopt);
}
