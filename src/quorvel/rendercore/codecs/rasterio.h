// Decoding of raster assets (PNG, JPEG, TIFF) into 8-bit sRGB RGB or RGBA
// buffers with straight alpha on the file's own pixel grid; sizes and alpha
// from headers without decoding; the JPEG pass-through test for writers that
// embed baseline JPEGs unchanged; small previews of raster assets.
// Pixel budgets are charged from headers before any large allocation, and
// the decoders' own guard against decompression bombs stays on.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "quorvel/rendercore/codecs/raster.h"

namespace quorvel::rendercore::rasterio {

constexpr std::array<const char*, 3> RASTER_DECODE_CODES = {"raster_unreadable", "raster_kind_mismatch",
                                                            "raster_too_large"};

// The decoders' guard against decompression bombs: images declaring more
// pixels than this are refused whatever budget the caller gives.
constexpr int64_t DECODER_MAX_PIXELS = 178956970;

// A raster asset that cannot be decoded; `code` from RASTER_DECODE_CODES.
class RasterDecodeError : public quorvel::Error {
 public:
  RasterDecodeError(const std::string& code, const std::string& message) : quorvel::Error(code, message, 422) {}
};

struct HeaderInfo {
  int width = 0, height = 0;
  bool alpha = false;  // an alpha channel or a transparency entry
};

// The frame header of a JPEG that may be embedded unchanged.
struct JpegFrame {
  int width = 0, height = 0;
  int components = 0;  // 1 or 3
  int bit_depth = 8;
};

// The asset kind: the extension, lower case, without the dot, "jpeg" as
// "jpg".
std::string kind_of(const std::filesystem::path& path);

std::pair<int, int> header_size(std::string_view bytes, const std::string& kind);
HeaderInfo header_info(std::string_view bytes, const std::string& kind);
// The whole image, compact rows, with the density the file declares.
RasterBuffer decode(std::string_view bytes, const std::string& kind, std::optional<int64_t> budget = std::nullopt);
// The image scaled to `width` (Lanczos), on white unless `transparent`.
RasterBuffer preview(std::string_view bytes, const std::string& kind, int width, bool transparent = false,
                     std::optional<int64_t> budget = std::nullopt);
// The frame header when the bytes are a baseline 8-bit grey or RGB JPEG
// that decodes in full; none otherwise.
std::optional<JpegFrame> jpeg_passthrough(std::string_view bytes, const std::string& kind,
                                          std::optional<int64_t> budget = std::nullopt);
bool verified_jpeg(std::string_view bytes, const JpegFrame& frame);

// Separable Lanczos (a = 3) resampling to exactly width × height; RGBA is
// filtered premultiplied so that transparent pixels do not bleed colour.
RasterBuffer resize_lanczos(const RasterBuffer& buf, int width, int height);

}  // namespace quorvel::rendercore::rasterio
