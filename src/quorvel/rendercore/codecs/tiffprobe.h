// Decides whether a TIFF file can be used as a panel asset, from its header
// and first IFD alone, without decoding a pixel; reports the density that a
// TIFF declares. Outside the support range a file is refused with a stable
// code instead of being drawn wrongly. Only the first page is looked at.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace quorvel::rendercore::tiffprobe {

constexpr std::array<const char*, 7> ERROR_CODES = {"tiff_unreadable",  "tiff_bigtiff",       "tiff_compression",
                                                    "tiff_color_space", "tiff_bit_depth",     "tiff_sample_format",
                                                    "tiff_planar"};

// None, CCITT Group 3 and 4, LZW, JPEG, Deflate (both codes), PackBits.
constexpr std::array<int64_t, 8> SUPPORTED_COMPRESSION = {1, 3, 4, 5, 7, 8, 32946, 32773};

// A refusal: `code` from ERROR_CODES, the message begins with the file's
// bare name, params {file}. Answered 422 at the HTTP boundary.
class UnsupportedTiff : public quorvel::Error {
 public:
  UnsupportedTiff(const std::string& code, const std::string& message, const std::string& file);
  const std::string& file() const { return file_; }

 private:
  std::string file_;
};

struct Resolution {
  double x = 0, y = 0;
  int64_t unit = 2;
};

// The facts of the first IFD, defaults applied.
struct TiffHeader {
  int64_t width = 0, height = 0;
  std::vector<int64_t> bits;
  int64_t samples = 1;
  std::optional<int64_t> photometric;
  int64_t compression = 1;
  std::vector<int64_t> sample_format;
  int64_t planar = 1;
  std::optional<Resolution> resolution;
};

// True for the classic and BigTIFF signatures in either byte order.
bool is_tiff(std::string_view first_bytes);
// The header of the first IFD; UnsupportedTiff tiff_bigtiff or
// tiff_unreadable, and nothing else.
TiffHeader read_header(const std::filesystem::path& path);
// The same for a file whose whole bytes are `bytes`; refusals name `name`
// as they name the file.
TiffHeader read_header(std::string_view bytes, const std::string& name);
// The first refusal code that applies, or none.
std::optional<std::string> unsupported_reason(const TiffHeader& header);
// read_header, then unsupported_reason; a refusal raises UnsupportedTiff.
TiffHeader check(const std::filesystem::path& path);
// The declared density (x, y) in pixels per inch, or none.
std::optional<std::pair<double, double>> density(const TiffHeader& header);

}  // namespace quorvel::rendercore::tiffprobe
