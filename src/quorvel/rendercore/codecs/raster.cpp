/*
 * Holds 8-bit RGB or RGBA pixels in checked, shared buffers and turns them into PNG, TIFF or a
 * smaller image. The public constructor and the factories end in the private constructor, whose
 * checks let the row methods index without testing lengths again. The whole-image PNG encoder and
 * the stream writer cut rows into Deflate blocks by the same rule and share the chunk builders, so
 * their compressed data can agree. The stream writer gathers rows from bands, compresses each full
 * block, and needs exactly the declared number of rows before close; its failures end in abort.
 */
#include "quorvel/rendercore/codecs/raster.h"

#include <zlib.h>

#include <cerrno>
#include <cmath>
#include <system_error>

#include "quorvel/rendercore/codecs/deflate.h"
#include "quorvel/rendercore/codecs/tiffwrite.h"

namespace quorvel::rendercore {

// nearbyint follows the thread's current rounding mode; the default one sends ties to the even
// number, so 2.5 gives 2 and 3.5 gives 4.
int64_t round_half_even(double v) { return static_cast<int64_t>(std::nearbyint(v)); }

// A null `samples` becomes an empty view here, so it reaches the checks below and is refused there
// instead of being dereferenced.
RasterBuffer::RasterBuffer(int width, int height, int channels, std::shared_ptr<const std::string> samples,
                           std::optional<size_t> stride, std::optional<double> dpi, std::optional<double> dpi_y,
                           int bit_depth, std::string colorspace, bool premultiplied)
    : RasterBuffer(width, height, channels, samples, samples ? std::string_view(*samples) : std::string_view(),
                   stride, dpi, dpi_y, bit_depth, colorspace, premultiplied) {}

RasterBuffer::RasterBuffer(int width, int height, int channels, std::shared_ptr<const void> owner,
                           std::string_view bytes, std::optional<size_t> stride, std::optional<double> dpi,
                           std::optional<double> dpi_y, int bit_depth, const std::string& colorspace,
                           bool premultiplied)
    : width_(width), height_(height), channels_(channels), owner_(std::move(owner)), bytes_(bytes), dpi_(dpi),
      dpi_y_(dpi_y) {
  // Sizes and channels come first because the arithmetic further down relies on them: a height of
  // 0 would make `height - 1` wrap around once cast to size_t.
  if (width <= 0 || height <= 0)
    throw RasterError("RasterBuffer 尺寸必须为正：" + std::to_string(width) + "×" + std::to_string(height));
  if (channels != 3 && channels != 4) throw RasterError("RasterBuffer 通道数只能是 3 或 4：" + std::to_string(channels));
  if (bit_depth != 8) throw RasterError("RasterBuffer 位深只能是 8：" + std::to_string(bit_depth));
  if (premultiplied) throw RasterError("RasterBuffer 的 alpha 必须是直通（不预乘）");
  if (colorspace != "srgb") throw RasterError("RasterBuffer 颜色空间只能是 srgb：" + colorspace);
  size_t rb = row_bytes();
  stride_ = stride.value_or(rb);
  if (stride_ < rb)
    throw RasterError("RasterBuffer stride " + std::to_string(stride_) + " 小于 row_bytes " + std::to_string(rb));
  if (!owner_) throw RasterError("RasterBuffer 没有 samples");
  // The last row needs no fill bytes after it. For 5×3 RGB with stride 16 that is 16 × 2 + 15 = 47
  // bytes, not 48. A longer buffer is accepted.
  size_t need = stride_ * static_cast<size_t>(height - 1) + rb;
  if (bytes_.size() < need)
    throw RasterError("RasterBuffer samples 只有 " + std::to_string(bytes_.size()) + " 字节，需要 " +
                      std::to_string(need));
}

RasterBuffer RasterBuffer::from_view(int width, int height, int channels, std::shared_ptr<const void> owner,
                                     std::string_view bytes, std::optional<size_t> stride,
                                     std::optional<double> dpi) {
  return RasterBuffer(width, height, channels, std::move(owner), bytes, stride, dpi, std::nullopt, 8, "srgb", false);
}

RasterBuffer RasterBuffer::from_bytes(int width, int height, int channels, std::string samples,
                                      std::optional<size_t> stride, std::optional<double> dpi,
                                      std::optional<double> dpi_y) {
  return RasterBuffer(width, height, channels, std::make_shared<const std::string>(std::move(samples)), stride, dpi,
                      dpi_y);
}

// Expects 0 ≤ y < height. The view points into the shared bytes, so it is valid only while some
// buffer still holds the owner.
std::string_view RasterBuffer::row(int y) const {
  return bytes_.substr(static_cast<size_t>(y) * stride_, row_bytes());
}

std::string RasterBuffer::packed() const {
  size_t rb = row_bytes();
  // Without fill one copy is enough; the substr drops whatever the buffer holds past the last row.
  if (stride_ == rb) return std::string(bytes_.substr(0, rb * height_));
  std::string out;
  out.reserve(rb * height_);
  for (int y = 0; y < height_; ++y) out.append(row(y));
  return out;
}

std::pair<std::string, std::optional<std::string>> RasterBuffer::split_alpha() const {
  // Three channels give no alpha at all, which a caller can tell apart from an alpha plane that is
  // fully opaque.
  if (channels_ == 3) return {packed(), std::nullopt};
  std::string rgb, a;
  rgb.reserve(static_cast<size_t>(width_) * height_ * 3);
  a.reserve(static_cast<size_t>(width_) * height_);
  for (int y = 0; y < height_; ++y) {
    auto r = row(y);
    for (int x = 0; x < width_; ++x) {
      rgb.append(r.data() + x * 4, 3);
      a.push_back(r[x * 4 + 3]);
    }
  }
  return {rgb, a};
}

std::vector<uint8_t> RasterBuffer::pixel(int x, int y) const {
  if (x < 0 || y < 0 || x >= width_ || y >= height_)
    throw std::out_of_range("pixel (" + std::to_string(x) + ", " + std::to_string(y) + ") outside " +
                            std::to_string(width_) + "×" + std::to_string(height_));
  auto r = row(y);
  std::vector<uint8_t> v;
  for (int c = 0; c < channels_; ++c) v.push_back(static_cast<uint8_t>(r[x * channels_ + c]));
  return v;
}

// Shares the owner and bytes, so no pixel is copied. Both densities are replaced: leaving out
// `dpi_y` clears an earlier vertical density instead of keeping it.
RasterBuffer RasterBuffer::with_dpi(std::optional<double> dpi, std::optional<double> dpi_y) const {
  return RasterBuffer(width_, height_, channels_, owner_, bytes_, stride_, dpi, dpi_y, 8, "srgb", false);
}

// ---------------------------------------------------------------- PNG

namespace {
// PNG stores its integers with the most significant byte first: 300 becomes 00 00 01 2c.
void put_be32(std::string& s, uint32_t v) {
  for (int i = 3; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
// Each row costs one byte more than its pixels, for the filter type. The minimum of 1 matters for
// rows longer than a block: the division gives 0, and the row loop in encode_png would never
// advance.
size_t png_rows_per_block(size_t row_bytes) { return std::max<size_t>(1, deflate::BLOCK / (row_bytes + 1)); }
}  // namespace

// The length field counts the data alone, while the CRC covers the type and the data, hence the
// joined `body`. `type` must have four characters; empty data gives a 12-byte chunk.
std::string png_chunk(const char* type, std::string_view data) {
  std::string out;
  put_be32(out, static_cast<uint32_t>(data.size()));
  std::string body(type, 4);
  body.append(data);
  out += body;
  put_be32(out, static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(body.data()),
                                             static_cast<uInt>(body.size()))));
  return out;
}

std::string png_ihdr(int width, int height, int channels) {
  std::string d;
  put_be32(d, static_cast<uint32_t>(width));
  put_be32(d, static_cast<uint32_t>(height));
  // Bit depth 8, then colour type 6 (RGBA) or 2 (RGB), then zeros for the compression method, the
  // filter method and no interlacing.
  d.push_back(8);
  d.push_back(channels == 4 ? 6 : 2);
  d.push_back(0);
  d.push_back(0);
  d.push_back(0);
  return png_chunk("IHDR", d);
}

std::optional<std::string> png_phys(std::optional<double> dpi, std::optional<double> dpi_y) {
  // Written as a negated comparison so that NaN is turned away along with zero and negative
  // densities; the chunk is then left out.
  if (!dpi || !(*dpi > 0)) return std::nullopt;
  // The chunk holds pixels per metre: 300 dpi is 300 / 0.0254 = 11811.02, stored as 11811. A
  // missing or non-positive vertical density falls back to the horizontal one, and the closing 1
  // names the metre as unit.
  auto ppm = [](double d) { return static_cast<uint32_t>(round_half_even(d / 0.0254)); };
  std::string d;
  put_be32(d, ppm(*dpi));
  put_be32(d, ppm(dpi_y && *dpi_y > 0 ? *dpi_y : *dpi));
  d.push_back(1);
  return png_chunk("pHYs", d);
}

std::string encode_png(const RasterBuffer& buf, int threads) {
  std::string out(PNG_SIGNATURE);
  out += png_ihdr(buf.width(), buf.height(), buf.channels());
  if (auto p = png_phys(buf.dpi(), buf.dpi_y())) out += *p;
  size_t rb = buf.row_bytes();
  size_t per = png_rows_per_block(rb);
  deflate::ZlibStreamer z(PNG_DEFLATE_LEVEL, 0, threads);
  std::string idat;
  try {
    // Blocks start at row 0 and hold `per` rows, as in PngStreamWriter. Another split here could
    // change the compressed bytes and break their equality with the streamed ones.
    for (int y = 0; y < buf.height(); y += static_cast<int>(per)) {
      int n = static_cast<int>(std::min<size_t>(per, buf.height() - y));
      std::string block;
      block.reserve(n * (rb + 1));
      for (int r = 0; r < n; ++r) {
        // Filter type 0: the row is stored as it is. The byte is part of the compressed data, one
        // before each row.
        block.push_back('\0');
        block.append(buf.row(y + r));
      }
      for (auto& p : z.feed(std::move(block))) idat += p;
    }
    idat += z.close();
  } catch (...) {
    z.abort();
    throw;
  }
  out += png_chunk("IDAT", idat);
  out += png_chunk("IEND", {});
  return out;
}

PngStreamWriter::PngStreamWriter(const std::string& path, int width, int height, int channels,
                                 std::optional<double> dpi, int threads, bool single_idat)
    : single_idat_(single_idat), width_(width), height_(height), channels_(channels) {
  if (width <= 0 || height <= 0 || (channels != 3 && channels != 4))
    throw RasterError("PNG 写入器不收 " + std::to_string(width) + "×" + std::to_string(height) + "×" +
                      std::to_string(channels));
  rows_per_block_ = png_rows_per_block(static_cast<size_t>(width) * channels);
  file_ = std::fopen(path.c_str(), "wb");
  if (!file_) throw std::system_error(errno, std::generic_category(), "cannot open " + path);
  z_ = std::make_unique<deflate::ZlibStreamer>(PNG_DEFLATE_LEVEL, 0, threads);
  std::string head(PNG_SIGNATURE);
  head += png_ihdr(width, height, channels);
  if (auto p = png_phys(dpi, std::nullopt)) head += *p;
  if (single_idat_) {
    // The IDAT's length is not known yet: four bytes held for it, then the
    // type, which starts the chunk's CRC.
    idat_at_ = static_cast<long>(head.size());
    head.append(4, '\0');
    head += "IDAT";
    idat_crc_ = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>("IDAT"), 4);
  }
  if (std::fwrite(head.data(), 1, head.size(), file_) != head.size()) {
    // A constructor that throws gets no destructor call, so the open file has to be closed here.
    abort();
    throw std::system_error(errno ? errno : EIO, std::generic_category(), "PNG write failed");
  }
}

PngStreamWriter::~PngStreamWriter() {
  if (!done_) abort();
}

void PngStreamWriter::write_chunk(const char* type, std::string_view data) {
  std::string c = png_chunk(type, data);
  if (std::fwrite(c.data(), 1, c.size(), file_) != c.size())
    throw std::system_error(errno ? errno : EIO, std::generic_category(), "PNG write failed");
}

// In single-IDAT mode the bytes go out bare while the CRC and the byte count grow with them; close
// needs both. Otherwise each piece becomes a complete chunk, and the empty check avoids chunks
// without data.
void PngStreamWriter::write_piece(std::string_view data) {
  if (data.empty()) return;
  if (!single_idat_) return write_chunk("IDAT", data);
  if (std::fwrite(data.data(), 1, data.size(), file_) != data.size())
    throw std::system_error(errno ? errno : EIO, std::generic_category(), "PNG write failed");
  idat_crc_ = crc32(idat_crc_, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
  idat_bytes_ += data.size();
}

void PngStreamWriter::flush_block() {
  std::string block = std::move(pending_);
  // A moved-from string has an unspecified value, so it is cleared before new rows are appended.
  pending_.clear();
  pending_rows_ = 0;
  for (auto& p : z_->feed(std::move(block))) write_piece(p);
}

// Bands may have any height, since rows are regrouped into blocks. The three checks run before any
// row is taken, so a refused band leaves the writer as it was and a correct one can follow.
void PngStreamWriter::feed(const RasterBuffer& band) {
  if (done_) throw RasterError("PNG 写入器已经结束");
  if (band.width() != width_ || band.channels() != channels_)
    throw RasterError("行带 " + std::to_string(band.width()) + "×" + std::to_string(band.channels()) + " 与写入器的 " +
                      std::to_string(width_) + "×" + std::to_string(channels_) + " 不符");
  if (rows_ + band.height() > height_)
    throw RasterError("行数超出：已有 " + std::to_string(rows_) + " 行，再加 " + std::to_string(band.height()) +
                      " 行超过高度 " + std::to_string(height_));
  for (int y = 0; y < band.height(); ++y) {
    pending_.push_back('\0');
    pending_.append(band.row(y));
    ++pending_rows_;
    ++rows_;
    if (pending_rows_ == rows_per_block_) flush_block();
  }
}

core::Json PngStreamWriter::close() {
  if (done_) throw RasterError("PNG 写入器已经结束");
  // Too few rows would leave an image shorter than its header says. The writer is aborted and
  // finished; the partial file is not removed from disk.
  if (rows_ < height_) {
    abort();
    throw RasterError("只收到 " + std::to_string(rows_) + " 行，高度是 " + std::to_string(height_));
  }
  try {
    // The last block is usually short, so it is flushed by hand before the compressor is closed
    // for its final bytes.
    if (pending_rows_ > 0) flush_block();
    write_piece(z_->close());
    if (single_idat_) {
      // The limit applies to one chunk, so it is tested only when all the data shares a single
      // IDAT.
      if (idat_bytes_ > 0x7fffffffULL) throw RasterError("IDAT 超过 PNG 块长度上限 2^31 − 1 字节");
      std::string crc, len;
      put_be32(crc, static_cast<uint32_t>(idat_crc_));
      put_be32(len, static_cast<uint32_t>(idat_bytes_));
      if (std::fwrite(crc.data(), 1, 4, file_) != 4)
        throw std::system_error(errno ? errno : EIO, std::generic_category(), "PNG write failed");
      write_chunk("IEND", {});
      // The length goes in last, over the four zero bytes held for it, because only now is the
      // count final. IEND is already written, so nothing has to return to the end of the file.
      if (std::fseek(file_, idat_at_, SEEK_SET) != 0 || std::fwrite(len.data(), 1, 4, file_) != 4)
        throw std::system_error(errno ? errno : EIO, std::generic_category(), "PNG write failed");
    } else {
      write_chunk("IEND", {});
    }
    std::FILE* f = file_;
    // Cleared before fclose: the stream is gone even when fclose fails, and abort in the handler
    // below must not close it again.
    file_ = nullptr;
    done_ = true;
    if (std::fclose(f) != 0) throw std::system_error(errno, std::generic_category(), "PNG close failed");
  } catch (...) {
    abort();
    throw;
  }
  core::Json facts = core::Json::object();
  facts["px_w"] = width_;
  facts["px_h"] = height_;
  facts["channels"] = channels_;
  return facts;
}

// Can be called more than once: the file pointer is cleared after closing, and `done_` makes later
// calls to feed and close throw.
void PngStreamWriter::abort() {
  if (z_) z_->abort();
  if (file_) std::fclose(file_);
  file_ = nullptr;
  done_ = true;
}

// Passes the samples together with their stride, so padded rows need not be packed first.
core::Json write_tiff(const RasterBuffer& buf, const std::string& path) {
  return tiffwrite::write_tiff(path, buf.width(), buf.height(), buf.samples(), buf.channels(), buf.stride(),
                               buf.dpi(), buf.dpi_y());
}

// ---------------------------------------------------------------- resampling

namespace {
struct Tap {
  int j;
  double w;
};
// For each target position, the source positions it covers and the share each contributes; the
// shares add up to 1 apart from rounding. From 3 to 2 the step is 1.5: target 0 takes 2/3 of
// source 0 and 1/3 of source 1, target 1 takes 1/3 of source 1 and 2/3 of source 2.
std::vector<std::vector<Tap>> weights(int src, int dst) {
  double s = static_cast<double>(src) / dst;
  std::vector<std::vector<Tap>> out(dst);
  for (int i = 0; i < dst; ++i) {
    double lo = i * s, hi = (i + 1) * s;
    int j0 = static_cast<int>(std::floor(lo));
    int j1 = std::min(src, static_cast<int>(std::ceil(hi)));
    for (int j = j0; j < j1; ++j) {
      double w = (std::min(hi, j + 1.0) - std::max(lo, static_cast<double>(j))) / s;
      // Drops sources that floating-point rounding at the edges brought in without any overlap.
      if (w > 0) out[i].push_back({j, w});
    }
  }
  return out;
}
uint8_t cap255(double v) {
  int64_t r = round_half_even(v);
  return static_cast<uint8_t>(r > 255 ? 255 : r < 0 ? 0 : r);
}
}  // namespace

// Averages vertically into `rowacc`, then horizontally, in doubles throughout, so rounding happens
// once per output channel. Equal sizes are allowed. The source's density is not carried over; the
// result has only what the caller passes.
RasterBuffer resample_area(const RasterBuffer& buf, int width, int height, std::optional<double> dpi,
                           std::optional<double> dpi_y) {
  if (width <= 0 || height <= 0 || width > buf.width() || height > buf.height())
    throw RasterError("只做缩小：" + std::to_string(buf.width()) + "×" + std::to_string(buf.height()) + " → " +
                      std::to_string(width) + "×" + std::to_string(height));
  if (static_cast<int64_t>(buf.width()) * buf.height() > RESAMPLE_MAX_SOURCE_PIXELS)
    throw RasterError("重采样的源 " + std::to_string(buf.width()) + "×" + std::to_string(buf.height()) + " 超过 " +
                      std::to_string(RESAMPLE_MAX_SOURCE_PIXELS));
  const int C = buf.channels();
  const bool alpha = C == 4;
  auto wy = weights(buf.height(), height);
  auto wx = weights(buf.width(), width);
  const int W = buf.width();
  std::string out(static_cast<size_t>(width) * height * C, '\0');
  std::vector<double> rowacc(static_cast<size_t>(W) * C);
  for (int ty = 0; ty < height; ++ty) {
    std::fill(rowacc.begin(), rowacc.end(), 0.0);
    for (auto& tap : wy[ty]) {
      auto r = buf.row(tap.j);
      for (int x = 0; x < W; ++x) {
        const auto* p = reinterpret_cast<const uint8_t*>(r.data()) + x * C;
        double* acc = &rowacc[static_cast<size_t>(x) * C];
        if (alpha) {
          double a = p[3];
          // Colour is weighted by its alpha, so transparent pixels do not tint their neighbours.
          // Averaging an opaque 200 with a clear 0 gives colour 100 and alpha 127.5; the division
          // further down restores 100 × 255 / 127.5 = 200.
          for (int c = 0; c < 3; ++c) acc[c] += p[c] * (a / 255.0) * tap.w;
          acc[3] += a * tap.w;
        } else {
          for (int c = 0; c < 3; ++c) acc[c] += p[c] * tap.w;
        }
      }
    }
    for (int tx = 0; tx < width; ++tx) {
      double v[4] = {0, 0, 0, 0};
      for (auto& tap : wx[tx])
        for (int c = 0; c < C; ++c) v[c] += rowacc[static_cast<size_t>(tap.j) * C + c] * tap.w;
      auto* o = reinterpret_cast<uint8_t*>(&out[(static_cast<size_t>(ty) * width + tx) * C]);
      if (!alpha) {
        for (int c = 0; c < 3; ++c) o[c] = cap255(v[c]);
      } else {
        double a = v[3];
        // An alpha of 0 has no colour to restore and would divide by zero, so the pixel becomes
        // all zeros.
        for (int c = 0; c < 3; ++c) o[c] = a > 0 ? cap255(v[c] * (255.0 / a)) : 0;
        o[3] = cap255(a);
      }
    }
  }
  return RasterBuffer::from_bytes(width, height, C, std::move(out), std::nullopt, dpi, dpi_y);
}

}  // namespace quorvel::rendercore
