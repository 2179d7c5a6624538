// The render child's protocol, shared by the child and its host: constants,
// the closed sets of operations and error codes, the error type, the child's
// command line and the band rule. Loads no PDF library.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/diskfull.h"
#include "core/error.h"

namespace quorvel::rendercore::renderchild {

constexpr int64_t DEFAULT_MAX_PIXELS = 64000000;
constexpr int64_t DEFAULT_MAX_TOTAL_PIXELS = 512000000;
constexpr int64_t BAND_PIXELS = 16000000;
constexpr int BAND_OVERLAP = 4;
constexpr int64_t DEFAULT_MEMORY_LIMIT_BYTES = 2147483648LL;
// The child draws every render in strips of STRIP_ROWS rows counted from the
// top of the page (each strip with its own overlap rows), spread over
// draw_threads() threads. A strip's pixels depend only on its first row and
// row count, so a band that starts on a strip boundary and spans whole
// strips (or ends at the bottom of the page) has exactly the pixels of the
// same rows of a whole-page render.
constexpr int64_t STRIP_ROWS = 512;

constexpr std::array<std::string_view, 6> OPS = {"ping", "probe", "size", "render", "inspect", "close"};

constexpr std::array<std::string_view, 10> ERROR_CODES = {
    "render_child_timeout", "render_child_died", "render_child_spawn_failed",
    "render_child_protocol", "render_queue_full", "pixel_budget_exceeded",
    "render_failed", "bad_request", "render_child_unavailable", diskfull::CODE};

bool is_error_code(std::string_view code);

// An error of the child or of its host. Its text is "code: message".
class RenderChildError : public quorvel::Error {
 public:
  // A code outside ERROR_CODES is a programming fault (std::logic_error).
  RenderChildError(const std::string& code, const std::string& message);
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

// The command that starts a child: the engine's own executable and
// --render-child.
std::vector<std::string> child_argv();

// Threads that draw the strips of one render: the processor count, at least
// 1 and at most 8.
int draw_threads();

// Band height for a page width in pixels.
int64_t band_rows_for(int64_t width_px);

// The bands (first row, row count) of a page that does not fit max_pixels in
// one piece; throws pixel_budget_exceeded when the width cannot be banded.
std::vector<std::pair<int64_t, int64_t>> bands_for(int64_t width_px, int64_t height_px,
                                                   int64_t max_pixels = DEFAULT_MAX_PIXELS);

// Pixel size of a page of w_pt × h_pt points at dpi (nearest, ties to even,
// at least 1).
std::pair<int64_t, int64_t> dpi_size(double w_pt, double h_pt, double dpi);

}  // namespace quorvel::rendercore::renderchild
