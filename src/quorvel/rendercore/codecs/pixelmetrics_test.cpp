#include "quorvel/rendercore/codecs/pixelmetrics.h"

#include <gtest/gtest.h>

#include <string>

namespace pm = quorvel::rendercore::pixelmetrics;

TEST(PixelMetrics, NoiseFloorAndAlpha) {
  std::string a("\x10\x20\x30\xff", 4);
  std::string b = a;
  b[0] = 0x13;  // 3 in red: noise
  auto m = pm::rgba_metrics(a, b, {1, 1}, {1, 1});
  EXPECT_EQ(m.at("changed_pixels"), 0);
  EXPECT_EQ(m.at("changed_pixel_ratio"), 0.0);
  EXPECT_EQ(m.at("mean_abs_diff"), 0.0);
  EXPECT_EQ(m.at("max_abs_diff"), 3);
  EXPECT_EQ(m.at("raw_mean_abs_diff"), 3.0);
  b = a;
  b[3] = static_cast<char>(0xfb);  // 4 in alpha: a change
  m = pm::rgba_metrics(a, b, {1, 1}, {1, 1});
  EXPECT_EQ(m.at("changed_pixels"), 1);
  EXPECT_EQ(m.at("changed_pixel_ratio"), 1.0);
  EXPECT_EQ(m.at("mean_abs_diff"), 4.0);
  EXPECT_EQ(m.at("ok"), true);
}

TEST(PixelMetrics, RoundingAndMismatch) {
  // 1 changed pixel of 3, difference 10: ratio 0.333333, mean 3.3333.
  std::string a(12, '\0'), b(12, '\0');
  b[0] = 10;
  auto m = pm::rgba_metrics(a, b, {3, 1}, {3, 1});
  EXPECT_EQ(m.at("changed_pixel_ratio"), 0.333333);
  EXPECT_EQ(m.at("mean_abs_diff"), 3.3333);
  EXPECT_EQ(pm::round_to(2.675, 2), 2.67);  // the binary value is below the tie
  EXPECT_EQ(pm::round_to(0.125, 2), 0.12);  // an exact tie goes to even
  // Different sizes: the record without reading the (empty) bytes.
  auto mm = pm::rgba_metrics("", "", {10, 10}, {10, 11});
  EXPECT_EQ(mm.dump(), R"({"ok":false,"reason":"size_mismatch","baseline_size":[10,10],"candidate_size":[10,11],)"
                       R"("changed_pixel_ratio":1.0,"mean_abs_diff":255.0,"max_abs_diff":255})");
  EXPECT_THROW(pm::rgba_metrics("abc", "abcd", {1, 1}, {1, 1}), pm::BufferSizeError);
}

TEST(PixelMetrics, DiffExtent) {
  std::string a(100 * 100 * 4, '\x7f'), b = a;
  b[(42 * 100 + 7) * 4 + 3] = '\x80';  // one alpha step at (7, 42)
  auto e = pm::diff_extent(a, b, {100, 100});
  EXPECT_EQ(e.at("differing_pixels"), 1);
  EXPECT_EQ(e.at("differing_ratio"), 0.0001);
  EXPECT_EQ(e.at("bbox"), quorvel::core::Json::array({7, 42, 8, 43}));
  auto same = pm::diff_extent(a, a, {100, 100});
  EXPECT_FALSE(same.contains("bbox"));
  EXPECT_EQ(same.at("differing_pixels"), 0);
  try {
    pm::diff_extent(a, b, {100, 99});
    FAIL();
  } catch (const pm::BufferSizeError& err) {
    EXPECT_STREQ(err.what(), "buffer length does not match the declared size");
  }
}
