// The TIFF encoder: baseline little-endian TIFF 6.0, one page, RGB or RGBA
// (straight alpha) at 8 bits, lossless Deflate strips compressed in
// parallel. The same pixels and density always give the same strip bytes.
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

namespace quorvel::rendercore::tiffwrite {

constexpr std::string_view MAGIC_LE{"II*\0", 4};
// Tag values of the files this writes. Not named as libtiff's macros: a
// source that includes <tiff.h> before this one in a unity batch would turn
// them into libtiff's numbers (its COMPRESSION_DEFLATE is the old 32946).
constexpr int DEFLATE_COMPRESSION = 8;
constexpr int RGB_PHOTOMETRIC = 2;
constexpr int UNIT_NONE = 1;
constexpr int UNIT_INCH = 2;
constexpr int UNASSOCIATED_ALPHA = 2;
constexpr size_t STRIP_TARGET_BYTES = 1048576;
constexpr int DEFLATE_LEVEL = 6;
constexpr const char* PRODUCT_NAME = "Quorvel";

// Input that is not well-formed, or a streamed file past the 4 GiB offsets.
class TiffWriteError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Rows per strip for a row length in bytes.
size_t rows_per_strip(size_t row_bytes);

// Writes the whole file (parent folders created) and gives the facts
// px_w, px_h, channels, strips, compression, dpi.
core::Json write_tiff(const std::string& path, int width, int height, std::string_view samples, int channels,
                      std::optional<size_t> stride = std::nullopt, std::optional<double> dpi = std::nullopt,
                      std::optional<double> dpi_y = std::nullopt, int threads = 0);

// The file bytes that write_tiff writes.
std::string encode_tiff(int width, int height, std::string_view samples, int channels,
                        std::optional<size_t> stride = std::nullopt, std::optional<double> dpi = std::nullopt,
                        std::optional<double> dpi_y = std::nullopt, int threads = 0);

class OrderedPoolHolder;

// Compresses strips as rows arrive. By default each strip is written at
// once and the IFD at the end; with `ifd_first` the compressed strips are
// held until close, which writes the file in encode_tiff's layout (header,
// IFD, strips), byte for byte what write_tiff gives for the same pixels.
class TiffStreamWriter {
 public:
  TiffStreamWriter(const std::string& path, int width, int height, int channels,
                   std::optional<double> dpi = std::nullopt, int threads = 0, bool ifd_first = false);
  ~TiffStreamWriter();
  TiffStreamWriter(const TiffStreamWriter&) = delete;
  TiffStreamWriter& operator=(const TiffStreamWriter&) = delete;
  void feed(std::string_view samples, int rows, std::optional<size_t> stride = std::nullopt);
  core::Json close();
  void abort();

 private:
  void submit_pending();
  void write_strip(const std::string& strip);
  void write_held();
  std::FILE* file_ = nullptr;
  int width_, height_, channels_;
  std::optional<double> dpi_;
  size_t rps_;
  int rows_ = 0;
  size_t pending_rows_ = 0;
  std::string pending_;
  std::unique_ptr<OrderedPoolHolder> pool_;
  uint64_t pos_ = 8;
  std::vector<uint32_t> offsets_, counts_;
  bool ifd_first_ = false;
  std::vector<std::string> held_;  // compressed strips, with ifd_first
  bool done_ = false;
};

}  // namespace quorvel::rendercore::tiffwrite
