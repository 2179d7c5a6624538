/*
 * Builds the render child's errors and works out how a page is sized and cut into bands. An
 * error's code is looked up in ERROR_CODES before the base class is built, and the same code picks
 * its status. The band arithmetic is integer division, so the same width, height and budget give
 * the same bands each time.
 */
#include "quorvel/rendercore/child/renderchild.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <thread>

#include "core/process.h"

namespace quorvel::rendercore::renderchild {

bool is_error_code(std::string_view code) {
  return std::find(ERROR_CODES.begin(), ERROR_CODES.end(), code) != ERROR_CODES.end();
}

namespace {
int status_for(const std::string& code) {
  if (code == "bad_request") return 400;
  if (code == "render_queue_full") return 503;
  if (code == "pixel_budget_exceeded") return 422;
  if (code == diskfull::CODE) return diskfull::STATUS;
  return 500;
}
// Runs inside the base-class initialiser, so an unknown code throws before the error object
// exists.
const std::string& checked(const std::string& code) {
  if (!is_error_code(code)) throw std::logic_error("RenderChildError with unknown code " + code);
  return code;
}
}  // namespace

RenderChildError::RenderChildError(const std::string& code, const std::string& message)
    : quorvel::Error(checked(code), message, status_for(code)), text_(code + ": " + message) {}

std::vector<std::string> child_argv() { return {core::self_executable(), "--render-child"}; }

int draw_threads() {
  // The standard library may return 0 when the processor count is unknown.
  unsigned n = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp<unsigned>(n == 0 ? 1 : n, 1, 8));
}

int64_t band_rows_for(int64_t width_px) { return std::max<int64_t>(1, BAND_PIXELS / std::max<int64_t>(1, width_px)); }

std::vector<std::pair<int64_t, int64_t>> bands_for(int64_t width, int64_t height, int64_t max_pixels) {
  if (width * height <= max_pixels) return {{0, height}};
  int64_t rows = band_rows_for(width);
  // The budget must also hold the overlap rows above and below a band: 100000 pixels at width
  // 10000 make 10 rows, less 8, leaving 2.
  int64_t fit = max_pixels / std::max<int64_t>(1, width) - 2 * BAND_OVERLAP;
  if (fit < 1)
    throw RenderChildError("pixel_budget_exceeded", "宽 " + std::to_string(width) + " px 无法分带（" +
                                                        std::to_string(max_pixels) + " 像素上限）");
  rows = std::min(rows, fit);
  std::vector<std::pair<int64_t, int64_t>> out;
  for (int64_t y = 0; y < height; y += rows) out.push_back({y, std::min(rows, height - y)});
  return out;
}

std::pair<int64_t, int64_t> dpi_size(double w_pt, double h_pt, double dpi) {
  auto px = [&](double pt) { return std::max<int64_t>(1, static_cast<int64_t>(std::nearbyint(pt * dpi / 72.0))); };
  return {px(w_pt), px(h_pt)};
}

}  // namespace quorvel::rendercore::renderchild
