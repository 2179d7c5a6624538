#include "quorvel/agentrunner/media.h"

#include "core/hashing.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

// A PNG header declaring the size, padded to `bytes` (the header is all the
// image functions read).
std::string media_png(uint32_t w, uint32_t h, size_t bytes = 64) {
  std::string s("\x89PNG\r\n\x1a\n", 8);
  s += std::string("\0\0\0\x0dIHDR", 8);
  for (uint32_t v : {w, h})
    for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>((v >> shift) & 0xff);
  s += std::string("\x08\x06\0\0\0", 5);
  s += std::string(4, '\0');
  if (s.size() < bytes) s += std::string(bytes - s.size(), '\0');
  return s;
}

TEST(Media, TheTokenEstimateFollowsTheDeclaredSize) {
  EXPECT_EQ(media::from_bytes(media_png(1000, 1000))->estimated_tokens, 4931);
  EXPECT_EQ(media::from_bytes(media_png(100, 100))->estimated_tokens, 4096);
  auto gif = media::from_bytes("GIF89a");  // a signature without a size
  ASSERT_TRUE(gif);
  EXPECT_EQ(gif->mime_type, "image/gif");
  EXPECT_EQ(gif->estimated_tokens, 65536);
}

TEST(Media, OnlyTheFourKindsBySignatureAndAtMostFourMiB) {
  EXPECT_EQ(media::from_bytes("\xFF\xD8\xFF\xE0 jpeg")->mime_type, "image/jpeg");
  EXPECT_EQ(media::from_bytes(std::string("RIFF\0\0\0\0WEBPVP8 ", 16))->mime_type, "image/webp");
  EXPECT_FALSE(media::from_bytes("plain text"));
  EXPECT_FALSE(media::from_bytes(""));
  EXPECT_TRUE(media::from_bytes(media_png(10, 10, media::MAX_IMAGE_BYTES)));
  EXPECT_FALSE(media::from_bytes(media_png(10, 10, media::MAX_IMAGE_BYTES + 1)));
  auto img = media::from_bytes(media_png(2, 2), std::string(300, 'L'));
  EXPECT_EQ(img->label.size(), 200u);
  EXPECT_EQ(img->url().rfind("data:image/png;base64,", 0), 0u);
  EXPECT_EQ(img->as_dict(), (core::Json{{"mime_type", "image/png"}, {"data", img->data}, {"label", img->label}}));
}

TEST(Media, CheckRepliesAreValidatedAgain) {
  auto item = [](const std::string& bytes, const std::string& mime, const std::string& label = "") {
    return core::Json{{"mime_type", mime}, {"data", core::base64_encode(bytes)}, {"label", label}};
  };
  EXPECT_TRUE(media::from_wire(core::Json("not a list")).empty());
  // A GIF named a PNG, a non-object, bad base64 and a label of the wrong
  // type are dropped; the rest pass in order.
  core::Json reply = core::Json::array({item("GIF89a....", "image/png"), 7,
                                        core::Json{{"mime_type", "image/png"}, {"data", "@@@"}},
                                        core::Json{{"mime_type", "image/png"}, {"data", core::base64_encode(media_png(3, 3))}, {"label", 5}},
                                        item(media_png(4, 4), "image/png", "panel a")});
  auto images = media::from_wire(reply);
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0].label, "panel a");
  // Three images of 2 MiB: the first two fill the 4 MiB of one check.
  const std::string two = media_png(8, 8, 2 * 1024 * 1024);
  auto big = media::from_wire(core::Json::array({item(two, "image/png", "1"), item(two, "image/png", "2"),
                                                 item(two, "image/png", "3")}));
  ASSERT_EQ(big.size(), 2u);
  EXPECT_EQ(big[1].label, "2");
  // Only the first 16 items are looked at.
  core::Json many = core::Json::array();
  for (int i = 0; i < 17; ++i) many.push_back(i < 16 ? core::Json(1) : item(media_png(1, 1), "image/png"));
  EXPECT_TRUE(media::from_wire(many).empty());
}

}  // namespace
}  // namespace quorvel
