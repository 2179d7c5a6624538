/*
 * Compares two RGBA buffers and reports how much and where they differ, as JSON. rgba_metrics
 * feeds the difference of each pixel pair into a Tally, whose record turns the sums into rounded
 * ratios and means. rgba_metrics_within does the same with a tolerance for small shifts and hands
 * the trivial cases to rgba_metrics. diff_extent applies no tolerance and gives the count and
 * bounding box of unequal pixels. A buffer whose length does not match its size throws, except
 * where the two sizes already differ.
 */
#include "quorvel/rendercore/codecs/pixelmetrics.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quorvel::rendercore::pixelmetrics {

using core::Json;

double round_to(double value, int digits) {
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.*f", digits, value);  // glibc rounds the exact binary value, ties to even
  return std::strtod(buf, nullptr);
}

namespace {

void check_length(std::string_view buf, Size size) {
  // Signs are tested first, since a negative number cast to unsigned would become huge. A 2 by 3
  // image must have 24 bytes.
  if (size.first < 0 || size.second < 0 ||
      static_cast<uint64_t>(buf.size()) != 4ull * static_cast<uint64_t>(size.first) * static_cast<uint64_t>(size.second))
    throw BufferSizeError();
}

inline int pixel_diff(const unsigned char* p, const unsigned char* q) {
  int d = 0;
  // The largest channel difference counts, not the sum, and alpha is treated like a colour.
  for (int c = 0; c < 4; ++c) d = std::max(d, std::abs(int(p[c]) - int(q[c])));
  return d;
}

// The differences of a comparison, pixel by pixel, and the record they make.
struct Tally {
  int64_t changed = 0, signal = 0, raw = 0;
  int max = 0;
  void add(int d) {
    if (d == 0) return;
    raw += d;
    max = std::max(max, d);
    // A difference at or below the floor still enters raw and max, but not the changed count or
    // the mean made from signal.
    if (d > PNG_NOISE_FLOOR) {
      ++changed;
      signal += d;
    }
  }
  Json record(int64_t total) const {
    const double t = static_cast<double>(total);
    if (total == 0) return record_of(0.0, 0.0, 0.0, total);
    return record_of(round_to(changed / t, 6), round_to(signal / t, 4), round_to(raw / t, 4), total);
  }
  Json record_of(double ratio, double mean, double raw_mean, int64_t total) const {
    return Json{{"ok", true},          {"changed_pixel_ratio", ratio}, {"mean_abs_diff", mean},
                {"max_abs_diff", max}, {"changed_pixels", changed},    {"total_pixels", total},
                {"raw_mean_abs_diff", raw_mean}};
  }
};

}  // namespace

Json rgba_metrics(std::string_view a, std::string_view b, Size size_a, Size size_b) {
  // Unequal sizes are an answer, not an error: the ratio and differences are the largest there can
  // be, and the buffer lengths are not checked.
  if (size_a != size_b)
    return Json{{"ok", false},
                {"reason", "size_mismatch"},
                {"baseline_size", Json::array({size_a.first, size_a.second})},
                {"candidate_size", Json::array({size_b.first, size_b.second})},
                {"changed_pixel_ratio", 1.0},
                {"mean_abs_diff", 255.0},
                {"max_abs_diff", 255}};
  check_length(a, size_a);
  check_length(b, size_b);
  int64_t total = size_a.first * size_a.second;
  Tally tally;
  if (total == 0 || a == b) return tally.record(total);
  const auto* p = reinterpret_cast<const unsigned char*>(a.data());
  const auto* q = reinterpret_cast<const unsigned char*>(b.data());
  for (int64_t i = 0; i < total; ++i, p += 4, q += 4) tally.add(pixel_diff(p, q));
  return tally.record(total);
}

Json rgba_metrics_within(std::string_view a, std::string_view b, Size size_a, Size size_b, int radius) {
  // These cases need no search, and their record carries no within_pixels.
  if (size_a != size_b || radius <= 0 || a == b) return rgba_metrics(a, b, size_a, size_b);
  check_length(a, size_a);
  check_length(b, size_b);
  const int64_t w = size_a.first, h = size_a.second, total = w * h;
  if (total == 0) return rgba_metrics(a, b, size_a, size_b);
  const auto* p = reinterpret_cast<const unsigned char*>(a.data());
  const auto* q = reinterpret_cast<const unsigned char*>(b.data());
  // How far each channel of `one` at (x, y) lies outside the range of that
  // channel within the radius in `other`, the largest over the channels.
  auto outside = [&](const unsigned char* one, const unsigned char* other, int64_t x, int64_t y) {
    // Starts as an inverted range that the first pixel replaces. The window is clipped to the
    // image but always holds (x, y) itself, so the range is never left inverted; with radius 1 a
    // corner looks at up to 2 by 2 pixels.
    int lo[4] = {255, 255, 255, 255}, hi[4] = {0, 0, 0, 0};
    for (int64_t yy = std::max<int64_t>(0, y - radius); yy <= std::min<int64_t>(h - 1, y + radius); ++yy)
      for (int64_t xx = std::max<int64_t>(0, x - radius); xx <= std::min<int64_t>(w - 1, x + radius); ++xx) {
        const unsigned char* o = other + (yy * w + xx) * 4;
        for (int c = 0; c < 4; ++c) {
          lo[c] = std::min<int>(lo[c], o[c]);
          hi[c] = std::max<int>(hi[c], o[c]);
        }
      }
    const unsigned char* v = one + (y * w + x) * 4;
    int d = 0;
    // With a range of 50 to 180 a value of 200 gives 20, and 100 gives 0.
    for (int c = 0; c < 4; ++c) d = std::max(d, v[c] < lo[c] ? lo[c] - v[c] : v[c] > hi[c] ? v[c] - hi[c] : 0);
    return d;
  };
  Tally tally;
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x) {
      const int64_t i = (y * w + x) * 4;
      // A pixel equal to its counterpart lies within any range around it.
      if (std::memcmp(p + i, q + i, 4) == 0) continue;
      // Both directions are needed. For a black dot on white present in q alone, the white of p
      // lies within q's local range and gives 0, but the dot lies 255 outside p's.
      tally.add(std::max(outside(p, q, x, y), outside(q, p, x, y)));
    }
  Json out = tally.record(total);
  out["within_pixels"] = radius;
  return out;
}

Json diff_extent(std::string_view a, std::string_view b, Size size) {
  check_length(a, size);
  check_length(b, size);
  int64_t total = size.first * size.second;
  Json out{{"differing_pixels", 0}, {"total_pixels", total}, {"differing_ratio", 0.0}};
  if (total == 0 || a == b) return out;
  const size_t row = 4 * static_cast<size_t>(size.first);
  int64_t count = 0, x0 = size.first, x1 = -1, y0 = -1, y1 = -1;
  for (int64_t y = 0; y < size.second; ++y) {
    const char* pa = a.data() + y * row;
    const char* pb = b.data() + y * row;
    if (std::memcmp(pa, pb, row) == 0) continue;
    for (int64_t x = 0; x < size.first; ++x) {
      uint32_t wa, wb;
      std::memcpy(&wa, pa + 4 * x, 4);
      std::memcpy(&wb, pb + 4 * x, 4);
      if (wa == wb) continue;
      ++count;
      x0 = std::min(x0, x);
      x1 = std::max(x1, x);
      if (y0 < 0) y0 = y;
      y1 = y;
    }
  }
  out["differing_pixels"] = count;
  out["differing_ratio"] = static_cast<double>(count) / static_cast<double>(total);
  // The right and bottom edges are exclusive: a single pixel at (3, 5) gives [3, 5, 4, 6]. Without
  // differences there is no bbox key.
  if (count > 0) out["bbox"] = Json::array({x0, y0, x1 + 1, y1 + 1});
  return out;
}

}  // namespace quorvel::rendercore::pixelmetrics
