// The one measure of the difference between two renders (interleaved 8-bit
// RGBA, rows top to bottom, no padding): the comparator of the write-back
// pixel gate and of the render facade's comparisons. Numbers only; the
// thresholds and verdicts belong to the callers.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "core/json.h"

namespace quorvel::rendercore::pixelmetrics {

// A pixel whose largest channel difference is at most this is noise.
constexpr int PNG_NOISE_FLOOR = 3;

using Size = std::pair<int64_t, int64_t>;  // (width, height)

// A buffer that is not exactly 4 × width × height bytes.
class BufferSizeError : public std::invalid_argument {
 public:
  BufferSizeError() : std::invalid_argument("buffer length does not match the declared size") {}
};

// {ok, changed_pixel_ratio, mean_abs_diff, max_abs_diff, changed_pixels,
// total_pixels, raw_mean_abs_diff}; for different sizes {ok false, reason
// "size_mismatch", baseline_size, candidate_size, 1.0, 255.0, 255} without
// reading the bytes. Throws BufferSizeError for a buffer of the wrong length.
core::Json rgba_metrics(std::string_view a, std::string_view b, Size size_a, Size size_b);

// rgba_metrics, where a pixel differs only by how far each of its channels
// lies outside the range that channel takes within `radius` pixels of the
// same place in the other render, judged both ways: an edge drawn a fraction
// of a pixel apart (text a layout placed again) differs in nothing, while a
// mark of another colour, one gone or one added still does.
core::Json rgba_metrics_within(std::string_view a, std::string_view b, Size size_a, Size size_b, int radius);

// {differing_pixels, total_pixels, differing_ratio, bbox [x0, y0, x1, y1]
// (exclusive ends; absent when nothing differs)}; any differing byte counts.
core::Json diff_extent(std::string_view a, std::string_view b, Size size);

// Rounds to `digits` decimals, to the nearest and ties to even on the exact
// binary value (Python's round).
double round_to(double value, int digits);

}  // namespace quorvel::rendercore::pixelmetrics
