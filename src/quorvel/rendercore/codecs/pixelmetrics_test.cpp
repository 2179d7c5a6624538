#include "quorvel/rendercore/codecs/pixelmetrics.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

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

// Within a radius, a pixel differs only by how far it lies outside what its
// neighbours hold in the other picture, both ways.
TEST(PixelMetrics, WithinARadiusAnEdgeMovedLessThanItDiffersInNothing) {
  const int w = 9, h = 5;
  // A vertical edge from white to dark at column `at`, with one grey column
  // of antialiasing of the given level before it.
  auto picture = [&](int at, int grey, std::array<unsigned char, 3> ink) {
    std::string px(static_cast<size_t>(w) * h * 4, '\xff');
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        unsigned char* p = reinterpret_cast<unsigned char*>(&px[(static_cast<size_t>(y) * w + x) * 4]);
        if (x == at - 1) p[0] = p[1] = p[2] = static_cast<unsigned char>(grey);
        if (x >= at) p[0] = ink[0], p[1] = ink[1], p[2] = ink[2];
      }
    return px;
  };
  const std::array<unsigned char, 3> black{0, 0, 0}, red{214, 39, 40};
  const std::string edge = picture(5, 200, black);
  struct Case {
    const char* name;
    std::string other;
    int radius;
    long long changed;
  };
  const std::vector<Case> cases{
      {"the same", edge, 1, 0},
      {"antialiased a fraction apart", picture(5, 90, black), 1, 0},
      {"a whole pixel apart", picture(4, 200, black), 1, 0},
      {"a fraction apart, judged strictly", picture(5, 90, black), 0, 5},
      {"two pixels apart", picture(3, 200, black), 1, 15},
      {"another colour", picture(5, 200, red), 1, 20},
  };
  for (const auto& c : cases) {
    auto m = pm::rgba_metrics_within(edge, c.other, {w, h}, {w, h}, c.radius);
    EXPECT_EQ(m["changed_pixels"], c.changed) << c.name;
    EXPECT_EQ(m["ok"], true) << c.name;
  }
  auto sizes = pm::rgba_metrics_within(edge, edge, {w, h}, {h, w}, 1);
  EXPECT_EQ(sizes["reason"], "size_mismatch");
}
