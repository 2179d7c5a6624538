#include "quorvel/rendercore/codecs/tiffwrite.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "core/makefolders.h"
#include "quorvel/rendercore/codecs/deflate.h"

namespace quorvel::rendercore::tiffwrite {

namespace fs = std::filesystem;

class OrderedPoolHolder {
 public:
  explicit OrderedPoolHolder(int threads) : pool(threads) {}
  deflate::OrderedPool pool;
};

namespace {

void put16(std::string& s, uint32_t v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>((v >> 8) & 0xff));
}
void put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void check_shape(int width, int height, int channels) {
  if (width <= 0 || height <= 0)
    throw TiffWriteError("尺寸必须为正：" + std::to_string(width) + "×" + std::to_string(height));
  if (channels != 3 && channels != 4)
    throw TiffWriteError("只写 RGB / RGBA（3 或 4 通道），收到 " + std::to_string(channels));
}

void check_samples(int width, int rows, int channels, std::string_view samples, size_t stride) {
  size_t row_bytes = static_cast<size_t>(width) * channels;
  if (stride < row_bytes)
    throw TiffWriteError("stride " + std::to_string(stride) + " 小于一行的 " + std::to_string(row_bytes) + " 字节");
  size_t need = stride * static_cast<size_t>(rows - 1) + row_bytes;
  if (samples.size() < need)
    throw TiffWriteError("samples 只有 " + std::to_string(samples.size()) + " 字节，" + std::to_string(width) + "×" +
                         std::to_string(rows) + "×" + std::to_string(channels) + " 需要 " + std::to_string(need));
}

std::pair<uint32_t, uint32_t> rational(double v) {
  if (v == std::floor(v) && v < 4294967295.0) return {static_cast<uint32_t>(v), 1};
  return {static_cast<uint32_t>(std::nearbyint(v * 1000.0)), 1000};
}

struct Entry {
  uint16_t tag, type;
  uint32_t count;
  std::string value;  // the value bytes
};

// The IFD with its out-of-line values, placed at `at`.
std::string build_ifd(uint64_t at, int width, int height, int channels, size_t rps,
                      const std::vector<uint32_t>& offsets, const std::vector<uint32_t>& counts,
                      std::optional<double> dpi, std::optional<double> dpi_y) {
  auto shorts = [](std::vector<uint32_t> v) {
    std::string s;
    for (auto x : v) put16(s, x);
    return s;
  };
  auto longs = [](const std::vector<uint32_t>& v) {
    std::string s;
    for (auto x : v) put32(s, x);
    return s;
  };
  bool known = dpi && *dpi > 0;
  double xr = known ? *dpi : 1.0;
  double yr = known ? (dpi_y && *dpi_y > 0 ? *dpi_y : *dpi) : 1.0;
  auto rat = [&](double v) {
    auto [n, d] = known ? rational(v) : std::pair<uint32_t, uint32_t>{1, 1};
    std::string s;
    put32(s, n);
    put32(s, d);
    return s;
  };
  std::vector<Entry> e;
  e.push_back({256, 4, 1, longs({static_cast<uint32_t>(width)})});
  e.push_back({257, 4, 1, longs({static_cast<uint32_t>(height)})});
  e.push_back({258, 3, static_cast<uint32_t>(channels), shorts(std::vector<uint32_t>(channels, 8))});
  e.push_back({259, 3, 1, shorts({DEFLATE_COMPRESSION})});
  e.push_back({262, 3, 1, shorts({RGB_PHOTOMETRIC})});
  e.push_back({273, 4, static_cast<uint32_t>(offsets.size()), longs(offsets)});
  e.push_back({277, 3, 1, shorts({static_cast<uint32_t>(channels)})});
  e.push_back({278, 4, 1, longs({static_cast<uint32_t>(rps)})});
  e.push_back({279, 4, static_cast<uint32_t>(counts.size()), longs(counts)});
  e.push_back({282, 5, 1, rat(xr)});
  e.push_back({283, 5, 1, rat(yr)});
  e.push_back({284, 3, 1, shorts({1})});
  e.push_back({296, 3, 1, shorts({static_cast<uint32_t>(known ? UNIT_INCH : UNIT_NONE)})});
  std::string sw(PRODUCT_NAME);
  sw.push_back('\0');
  e.push_back({305, 2, static_cast<uint32_t>(sw.size()), sw});
  if (channels == 4) e.push_back({338, 3, 1, shorts({UNASSOCIATED_ALPHA})});

  size_t head = 2 + 12 * e.size() + 4;
  std::string ifd, tail;
  put16(ifd, static_cast<uint32_t>(e.size()));
  uint64_t value_at = at + head;
  for (auto& en : e) {
    put16(ifd, en.tag);
    put16(ifd, en.type);
    put32(ifd, en.count);
    if (en.value.size() <= 4) {
      std::string v = en.value;
      v.resize(4, '\0');
      ifd += v;
    } else {
      put32(ifd, static_cast<uint32_t>(value_at + tail.size()));
      tail += en.value;
      if (tail.size() % 2) tail.push_back('\0');
    }
  }
  put32(ifd, 0);
  return ifd + tail;
}

// Size of the IFD block, which does not depend on the values.
size_t ifd_size(int channels, size_t strips) {
  std::string dummy = build_ifd(0, 1, 1, channels, 1, std::vector<uint32_t>(strips, 0),
                                std::vector<uint32_t>(strips, 0), 1.5, 1.5);
  return dummy.size();
}

core::Json facts(int w, int h, int channels, size_t strips, std::optional<double> dpi) {
  core::Json f = core::Json::object();
  f["px_w"] = w;
  f["px_h"] = h;
  f["channels"] = channels;
  f["strips"] = strips;
  f["compression"] = "deflate";
  if (dpi && *dpi > 0)
    f["dpi"] = *dpi;
  else
    f["dpi"] = nullptr;
  return f;
}

void write_all(std::FILE* f, std::string_view data) {
  if (!data.empty() && std::fwrite(data.data(), 1, data.size(), f) != data.size())
    throw std::system_error(errno ? errno : EIO, std::generic_category(), "TIFF write failed");
}

}  // namespace

size_t rows_per_strip(size_t row_bytes) { return std::max<size_t>(1, STRIP_TARGET_BYTES / row_bytes); }

std::string encode_tiff(int width, int height, std::string_view samples, int channels,
                        std::optional<size_t> stride_opt, std::optional<double> dpi, std::optional<double> dpi_y,
                        int threads) {
  check_shape(width, height, channels);
  size_t row_bytes = static_cast<size_t>(width) * channels;
  size_t stride = stride_opt.value_or(row_bytes);
  check_samples(width, height, channels, samples, stride);
  size_t rps = rows_per_strip(row_bytes);
  std::vector<std::string> chunks;
  for (size_t y = 0; y < static_cast<size_t>(height); y += rps) {
    size_t n = std::min(rps, static_cast<size_t>(height) - y);
    std::string strip;
    if (stride == row_bytes) {
      strip.assign(samples.data() + y * stride, n * row_bytes);
    } else {
      strip.reserve(n * row_bytes);
      for (size_t r = 0; r < n; ++r) strip.append(samples.data() + (y + r) * stride, row_bytes);
    }
    chunks.push_back(std::move(strip));
  }
  std::vector<std::string_view> views(chunks.begin(), chunks.end());
  auto strips = deflate::compress_each(views, DEFLATE_LEVEL, threads).collect();
  size_t isz = ifd_size(channels, strips.size());
  std::vector<uint32_t> offsets, counts;
  uint64_t pos = 8 + isz;
  for (auto& s : strips) {
    offsets.push_back(static_cast<uint32_t>(pos));
    counts.push_back(static_cast<uint32_t>(s.size()));
    pos += s.size() + (s.size() % 2);
  }
  std::string out(MAGIC_LE);
  put32(out, 8);
  out += build_ifd(8, width, height, channels, rps, offsets, counts, dpi, dpi_y);
  for (auto& s : strips) {
    out += s;
    if (s.size() % 2) out.push_back('\0');
  }
  return out;
}

core::Json write_tiff(const std::string& path, int width, int height, std::string_view samples, int channels,
                      std::optional<size_t> stride, std::optional<double> dpi, std::optional<double> dpi_y,
                      int threads) {
  std::string bytes = encode_tiff(width, height, samples, channels, stride, dpi, dpi_y, threads);
  fs::path p(path);
  if (p.has_parent_path()) core::makefolders::make(p.parent_path());
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw std::system_error(errno, std::generic_category(), "cannot open " + path);
  try {
    write_all(f, bytes);
  } catch (...) {
    std::fclose(f);
    throw;
  }
  if (std::fclose(f) != 0) throw std::system_error(errno, std::generic_category(), "cannot close " + path);
  size_t row_bytes = static_cast<size_t>(width) * channels;
  size_t rps = rows_per_strip(row_bytes);
  return facts(width, height, channels, (height + rps - 1) / rps, dpi);
}

TiffStreamWriter::TiffStreamWriter(const std::string& path, int width, int height, int channels,
                                   std::optional<double> dpi, int threads, bool ifd_first)
    : width_(width), height_(height), channels_(channels), dpi_(dpi), ifd_first_(ifd_first) {
  check_shape(width, height, channels);
  rps_ = rows_per_strip(static_cast<size_t>(width) * channels);
  fs::path p(path);
  if (p.has_parent_path()) core::makefolders::make(p.parent_path());
  file_ = std::fopen(path.c_str(), "wb");
  if (!file_) throw std::system_error(errno, std::generic_category(), "cannot open " + path);
  pool_ = std::make_unique<OrderedPoolHolder>(threads);
  if (ifd_first_) return;  // everything is written at close
  std::string head(MAGIC_LE);
  put32(head, 0);
  write_all(file_, head);
}

TiffStreamWriter::~TiffStreamWriter() {
  if (!done_) abort();
}

void TiffStreamWriter::write_strip(const std::string& strip) {
  if (ifd_first_) {
    held_.push_back(strip);
    return;
  }
  if (pos_ + strip.size() + 1 > 4294967295ULL) throw TiffWriteError("超过经典 TIFF 的 4 GiB 偏移上限");
  offsets_.push_back(static_cast<uint32_t>(pos_));
  counts_.push_back(static_cast<uint32_t>(strip.size()));
  write_all(file_, strip);
  pos_ += strip.size();
  if (strip.size() % 2) {
    write_all(file_, std::string_view("\0", 1));
    pos_ += 1;
  }
}

void TiffStreamWriter::submit_pending() {
  auto data = std::make_shared<std::string>(std::move(pending_));
  pending_.clear();
  pending_rows_ = 0;
  for (auto& s : pool_->pool.put([data] { return deflate::zlib_oneshot(*data, DEFLATE_LEVEL); })) write_strip(s);
}

void TiffStreamWriter::feed(std::string_view samples, int rows, std::optional<size_t> stride_opt) {
  if (done_) throw TiffWriteError("TIFF 写入器已经结束");
  size_t row_bytes = static_cast<size_t>(width_) * channels_;
  size_t stride = stride_opt.value_or(row_bytes);
  if (rows <= 0) return;
  check_samples(width_, rows, channels_, samples, stride);
  if (rows_ + rows > height_)
    throw TiffWriteError("行数超出：已有 " + std::to_string(rows_) + " 行，再加 " + std::to_string(rows) + " 行超过高度 " +
                         std::to_string(height_));
  for (int r = 0; r < rows; ++r) {
    pending_.append(samples.data() + static_cast<size_t>(r) * stride, row_bytes);
    ++pending_rows_;
    ++rows_;
    if (pending_rows_ == rps_) submit_pending();
  }
}

core::Json TiffStreamWriter::close() {
  if (done_) throw TiffWriteError("TIFF 写入器已经结束");
  try {
    if (rows_ != height_)
      throw TiffWriteError("只收到 " + std::to_string(rows_) + " 行，高度是 " + std::to_string(height_));
    if (pending_rows_ > 0) submit_pending();
    for (auto& s : pool_->pool.finish()) write_strip(s);
    if (ifd_first_) {
      write_held();
      std::FILE* f = file_;
      file_ = nullptr;
      done_ = true;
      if (std::fclose(f) != 0) throw std::system_error(errno, std::generic_category(), "close failed");
      return facts(width_, height_, channels_, held_.size(), dpi_);
    }
    std::string ifd = build_ifd(pos_, width_, height_, channels_, rps_, offsets_, counts_, dpi_, dpi_);
    write_all(file_, ifd);
    std::string off;
    put32(off, static_cast<uint32_t>(pos_));
    if (std::fseek(file_, 4, SEEK_SET) != 0) throw std::system_error(errno, std::generic_category(), "seek failed");
    write_all(file_, off);
    std::FILE* f = file_;
    file_ = nullptr;
    done_ = true;
    if (std::fclose(f) != 0) throw std::system_error(errno, std::generic_category(), "close failed");
  } catch (...) {
    abort();
    throw;
  }
  return facts(width_, height_, channels_, offsets_.size(), dpi_);
}

void TiffStreamWriter::write_held() {
  // The layout of encode_tiff: header, IFD at offset 8, then the strips,
  // each padded to an even length.
  uint64_t pos = 8 + ifd_size(channels_, held_.size());
  for (const auto& s : held_) {
    if (pos + s.size() + 1 > 4294967295ULL) throw TiffWriteError("超过经典 TIFF 的 4 GiB 偏移上限");
    offsets_.push_back(static_cast<uint32_t>(pos));
    counts_.push_back(static_cast<uint32_t>(s.size()));
    pos += s.size() + (s.size() % 2);
  }
  std::string head(MAGIC_LE);
  put32(head, 8);
  head += build_ifd(8, width_, height_, channels_, rps_, offsets_, counts_, dpi_, dpi_);
  write_all(file_, head);
  for (auto& s : held_) {
    write_all(file_, s);
    if (s.size() % 2) write_all(file_, std::string_view("\0", 1));
    std::string().swap(s);
  }
}

void TiffStreamWriter::abort() {
  if (pool_) pool_->pool.abort();
  if (file_) std::fclose(file_);
  file_ = nullptr;
  done_ = true;
}

}  // namespace quorvel::rendercore::tiffwrite
