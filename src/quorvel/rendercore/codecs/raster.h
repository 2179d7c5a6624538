// Raster buffers: the one shape of a block of 8-bit sRGB pixels (RGB or RGBA
// with straight alpha) wherever pixels cross a module boundary, with the PNG
// encoder (whole image and band by band), area resampling and the shared
// pixel budgets.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace quorvel::rendercore {

namespace deflate {
class ZlibStreamer;
}

constexpr int64_t SOURCE_MAX_PIXELS = 64000000;
constexpr int64_t DOCUMENT_MAX_PIXELS = 160000000;
constexpr int64_t RESAMPLE_MAX_SOURCE_PIXELS = 16000000;
constexpr std::string_view PNG_SIGNATURE{"\x89PNG\r\n\x1a\n", 8};
constexpr int PNG_DEFLATE_LEVEL = 6;

// A malformed buffer, a misused stream writer or a refused resampling.
class RasterError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Rounds to the nearest whole number, ties to the even one.
int64_t round_half_even(double v);

class RasterBuffer {
 public:
  // Checks every invariant; throws RasterError. `samples` is shared, never
  // copied.
  RasterBuffer(int width, int height, int channels, std::shared_ptr<const std::string> samples,
               std::optional<size_t> stride = std::nullopt, std::optional<double> dpi = std::nullopt,
               std::optional<double> dpi_y = std::nullopt, int bit_depth = 8,
               std::string colorspace = "srgb", bool premultiplied = false);
  static RasterBuffer from_bytes(int width, int height, int channels, std::string samples,
                                 std::optional<size_t> stride = std::nullopt,
                                 std::optional<double> dpi = std::nullopt,
                                 std::optional<double> dpi_y = std::nullopt);
  // Pixels held by `owner` (a file mapping, say), used in place: `bytes`
  // stays valid as long as the owner lives.
  static RasterBuffer from_view(int width, int height, int channels, std::shared_ptr<const void> owner,
                                std::string_view bytes, std::optional<size_t> stride = std::nullopt,
                                std::optional<double> dpi = std::nullopt);

  int width() const { return width_; }
  int height() const { return height_; }
  int channels() const { return channels_; }
  size_t stride() const { return stride_; }
  size_t row_bytes() const { return static_cast<size_t>(width_) * channels_; }
  bool has_alpha() const { return channels_ == 4; }
  std::optional<double> dpi() const { return dpi_; }
  std::optional<double> dpi_y() const { return dpi_y_; }
  std::string_view samples() const { return bytes_; }

  // Row y (from the top) without fill bytes.
  std::string_view row(int y) const;
  // The image as rows without fill.
  std::string packed() const;
  // Packed RGB and, for 4 channels, packed alpha.
  std::pair<std::string, std::optional<std::string>> split_alpha() const;
  // Channel values at column x, row y; std::out_of_range outside.
  std::vector<uint8_t> pixel(int x, int y) const;
  // The same pixels with another density.
  RasterBuffer with_dpi(std::optional<double> dpi, std::optional<double> dpi_y = std::nullopt) const;

 private:
  RasterBuffer(int width, int height, int channels, std::shared_ptr<const void> owner, std::string_view bytes,
               std::optional<size_t> stride, std::optional<double> dpi, std::optional<double> dpi_y, int bit_depth,
               const std::string& colorspace, bool premultiplied);

  int width_, height_, channels_;
  size_t stride_;
  std::shared_ptr<const void> owner_;  // keeps bytes_ alive; shared, never copied
  std::string_view bytes_;
  std::optional<double> dpi_, dpi_y_;
};

// A complete PNG file of the buffer.
std::string encode_png(const RasterBuffer& buf, int threads = 0);

// Writes a PNG band by band; the joined IDAT data equals encode_png's. Each
// compressed piece is its own IDAT chunk; with `single_idat` the pieces go
// into one IDAT whose length is written at close (the file must be
// seekable), so the file is byte for byte what encode_png gives for the
// same pixels.
class PngStreamWriter {
 public:
  PngStreamWriter(const std::string& path, int width, int height, int channels,
                  std::optional<double> dpi = std::nullopt, int threads = 0, bool single_idat = false);
  ~PngStreamWriter();
  PngStreamWriter(const PngStreamWriter&) = delete;
  PngStreamWriter& operator=(const PngStreamWriter&) = delete;
  void feed(const RasterBuffer& band);
  // Facts px_w, px_h, channels.
  core::Json close();
  void abort();

 private:
  void write_chunk(const char* type, std::string_view data);
  void write_piece(std::string_view data);
  void flush_block();
  std::FILE* file_ = nullptr;
  bool single_idat_ = false;
  long idat_at_ = 0;         // offset of the single IDAT's length field
  uint64_t idat_bytes_ = 0;  // data bytes of the single IDAT so far
  unsigned long idat_crc_ = 0;
  int width_, height_, channels_;
  size_t rows_per_block_;
  int rows_ = 0;
  size_t pending_rows_ = 0;
  std::string pending_;
  std::unique_ptr<deflate::ZlibStreamer> z_;
  bool done_ = false;
};

// Writes the buffer as a TIFF file (tiffwrite.h) and gives its facts.
core::Json write_tiff(const RasterBuffer& buf, const std::string& path);

// Area-average downsampling to exactly width × height.
RasterBuffer resample_area(const RasterBuffer& buf, int width, int height,
                           std::optional<double> dpi = std::nullopt,
                           std::optional<double> dpi_y = std::nullopt);

// Pieces of the PNG layout, shared with the writers.
std::string png_chunk(const char* type, std::string_view data);
std::string png_ihdr(int width, int height, int channels);
std::optional<std::string> png_phys(std::optional<double> dpi, std::optional<double> dpi_y);

}  // namespace quorvel::rendercore
