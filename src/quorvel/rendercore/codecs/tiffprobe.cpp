/*
 * Reads the 8-byte header and first IFD of a TIFF through File, which serves a file on disk and a
 * byte buffer alike, and turns them into a TiffHeader with defaults filled in. Inner code throws a
 * plain code string, Malformed or ReadFailure; header_of turns each into UnsupportedTiff carrying
 * the file's name, so both read_header overloads refuse in the same form. check adds the support
 * range on top: unsupported_reason picks a code and range_texts supplies its wording. density
 * works on an already parsed header.
 */
#include "quorvel/rendercore/codecs/tiffprobe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

namespace quorvel::rendercore::tiffprobe {

namespace fs = std::filesystem;

UnsupportedTiff::UnsupportedTiff(const std::string& code, const std::string& message, const std::string& file)
    : quorvel::Error(code, message, 422, core::Json{{"file", file}}), file_(file) {}

namespace {

// Equals the largest SamplesPerPixel that parse accepts, so a per-sample tag can yield a value for
// each sample; a longer array is cut here instead of being loaded.
constexpr size_t MAX_VALUES = 16;

// Needs an entry for every code unsupported_reason can return: check looks the code up with at(),
// which throws std::out_of_range on a missing key.
const std::map<std::string, std::string>& range_texts() {
  static const std::map<std::string, std::string> t = {
      {"tiff_compression", "压缩方式不在支持范围内"},
      {"tiff_color_space", "颜色模型不在支持范围内（只支持灰度 / RGB / 调色板）"},
      {"tiff_sample_format", "像素是浮点数或有符号整数（只支持无符号整数）"},
      {"tiff_bit_depth", "位深不在支持范围内（只支持 8 / 16 位，1 位仅限灰度）"},
      {"tiff_planar", "各通道按平面分开存放（只支持交错存放）"},
  };
  return t;
}

// Bytes per value of the known field types; 0 for an unknown type.
uint64_t type_size(uint16_t type) {
  switch (type) {
    case 1: case 2: case 6: case 7: return 1;
    case 3: case 8: return 2;
    case 4: case 9: case 11: case 13: return 4;
    case 5: case 10: case 12: return 8;
    default: return 0;
  }
}

// Only these tags reach vals in parse, so a tag newly looked up through first() must be listed
// here or it will seem absent.
bool is_wanted(uint16_t tag) {
  switch (tag) {
    case 256: case 257: case 258: case 259: case 262: case 277:
    case 282: case 283: case 284: case 296: case 339: return true;
    default: return false;
  }
}

// Why the header is not well-formed; becomes tiff_unreadable.
struct Malformed {
  std::string detail;
};

// Cannot open or read the file; becomes tiff_unreadable.
struct ReadFailure {
  std::string reason;
};

// A file on disk, or bytes already read whole.
class File {
 public:
  explicit File(std::string_view bytes) : bytes_(bytes), in_memory_(true), size_(bytes.size()) {}
  explicit File(const fs::path& p) {
    // Non-blocking, so that a FIFO under a TIFF's name cannot hold the
    // caller; only regular files are read.
    fd_ = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0) throw ReadFailure{std::strerror(errno)};
    struct stat st;
    if (::fstat(fd_, &st) != 0) throw ReadFailure{std::strerror(errno)};
    if (S_ISDIR(st.st_mode)) throw ReadFailure{std::strerror(EISDIR)};
    if (!S_ISREG(st.st_mode)) throw ReadFailure{"不是普通文件"};
    size_ = static_cast<uint64_t>(st.st_size);
  }
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  uint64_t size() const { return size_; }
  // Up to n bytes at offset; fewer only at the end of the file.
  std::string read(uint64_t offset, size_t n) const {
    // The offset test comes first because string_view::substr throws when the start lies past the
    // end; here that reads as empty, as pread does.
    if (in_memory_) return offset < size_ ? std::string(bytes_.substr(static_cast<size_t>(offset), n)) : std::string();
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
      // pread takes its own offset, so const reads move no file position. A short count continues
      // from got, an interrupted call is repeated, and 0 marks the end.
      ssize_t r = ::pread(fd_, out.data() + got, n - got, static_cast<off_t>(offset + got));
      if (r < 0) {
        if (errno == EINTR) continue;
        throw ReadFailure{std::strerror(errno)};
      }
      if (r == 0) break;
      got += static_cast<size_t>(r);
    }
    out.resize(got);
    return out;
  }

 private:
  int fd_ = -1;
  std::string_view bytes_;
  bool in_memory_ = false;
  uint64_t size_ = 0;
};

// value stays undecoded because its meaning depends on type and count: up to 4 bytes of data sit
// there directly, anything larger leaves a file offset there.
struct Entry {
  uint16_t tag, type;
  uint32_t count;
  std::string value;  // the 4 value bytes
};

// A value read from a wanted tag.
struct Value {
  bool integer;  // SHORT, LONG or BYTE
  int64_t whole;
  double real;
};

class Parser {
 public:
  Parser(const File& f, bool little) : f_(f), little_(little) {}

  // Goes through uint8_t because plain char may be signed, and a byte of 0x80 or more would spread
  // sign bits over the result. The caller guarantees that two bytes exist at `at`. Bytes 01 02
  // give 513 in II order and 258 in MM order.
  uint32_t u16(std::string_view b, size_t at) const {
    auto c = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(b[at + i])); };
    return little_ ? (c(0) | c(1) << 8) : (c(0) << 8 | c(1));
  }
  uint32_t u32(std::string_view b, size_t at) const {
    auto c = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(b[at + i])); };
    return little_ ? (c(0) | c(1) << 8 | c(2) << 16 | c(3) << 24) : (c(0) << 24 | c(1) << 16 | c(2) << 8 | c(3));
  }

  // A count of 0, or a type other than BYTE, SHORT, LONG or RATIONAL, gives an empty list, which
  // parse treats as a missing tag.
  std::vector<Value> values(const Entry& e) const {
    uint64_t size = type_size(e.type);
    if (e.count == 0 || !(e.type == 1 || e.type == 3 || e.type == 4 || e.type == 5)) return {};
    size_t n = std::min<size_t>(e.count, MAX_VALUES);
    std::string data;
    // Uses the full count, not n, since that decides where the data lies: two SHORTs take 4 bytes
    // and stay inline, three take 6 and live at an offset.
    if (size * e.count <= 4) {
      data = e.value.substr(0, size * n);
    } else {
      uint64_t off = u32(e.value, 0);
      data = f_.read(off, size * n);
    }
    if (data.size() < size * n) throw Malformed{"tag " + std::to_string(e.tag) + " 的值读不全"};
    std::vector<Value> out;
    for (size_t i = 0; i < n; ++i) {
      switch (e.type) {
        case 1: out.push_back({true, static_cast<uint8_t>(data[i]), 0}); break;
        case 3: out.push_back({true, u16(data, i * 2), 0}); break;
        case 4: out.push_back({true, u32(data, i * 4), 0}); break;
        case 5: {
          uint32_t num = u32(data, i * 8), den = u32(data, i * 8 + 4);
          // A zero denominator becomes 0.0, which density later turns down as not positive.
          out.push_back({false, 0, den == 0 ? 0.0 : static_cast<double>(num) / den});
          break;
        }
      }
      if (out.back().integer) out.back().real = static_cast<double>(out.back().whole);
    }
    return out;
  }

 private:
  const File& f_;
  bool little_;
};

// A RATIONAL is accepted where it is whole: 8/1 gives 8, 3/2 is refused. The range tests precede
// the cast because converting a double that does not fit int64_t is undefined.
int64_t whole_of(const Value& v, uint16_t tag) {
  if (v.integer) return v.whole;
  if (v.real >= 0 && v.real <= 4294967295.0 && v.real == static_cast<double>(static_cast<int64_t>(v.real)))
    return static_cast<int64_t>(v.real);
  throw Malformed{"tag " + std::to_string(tag) + " 不是整数"};
}

std::vector<int64_t> wholes_of(const std::vector<Value>& vs, uint16_t tag) {
  std::vector<int64_t> out;
  for (const auto& v : vs) out.push_back(whole_of(v, tag));
  return out;
}

TiffHeader parse(const File& f) {
  std::string head = f.read(0, 8);
  auto sig = [&](const char* s) { return head.size() >= 4 && std::memcmp(head.data(), s, 4) == 0; };
  // Tested before the 8-byte length check, so a BigTIFF cut down to 4 bytes still gets its own
  // code.
  if (sig("II+\0") || sig("MM\0+")) throw std::string("tiff_bigtiff");
  if (head.size() < 8 || !(sig("II*\0") || sig("MM\0*"))) throw std::string("tiff_unreadable");
  bool little = head[0] == 'I';
  Parser p(f, little);
  // Held in 64 bits so that the bounds sums below cannot wrap: offset 4294967295 plus 2 would be 1
  // in 32 bits and seem to lie inside the file.
  uint64_t ifd = p.u32(head, 4);
  uint64_t file_size = f.size();

  std::string count_bytes = ifd + 2 <= file_size ? f.read(ifd, 2) : std::string();
  if (count_bytes.size() < 2) throw Malformed{"IFD 的位置在文件之外"};
  uint64_t count = p.u16(count_bytes, 0);
  if (count == 0) throw Malformed{"IFD 没有条目"};
  // count comes from 16 bits, so the table is at most 65535 * 12 = 786420 bytes. The next-IFD
  // offset after it is neither required nor read.
  if (ifd + 2 + 12 * count > file_size) throw Malformed{"IFD 超出了文件末尾"};
  std::string table = f.read(ifd + 2, static_cast<size_t>(12 * count));
  if (table.size() < 12 * count) throw Malformed{"IFD 读不全"};

  std::map<uint16_t, Entry> entries;
  for (uint64_t i = 0; i < count; ++i) {
    Entry e{static_cast<uint16_t>(p.u16(table, i * 12)), static_cast<uint16_t>(p.u16(table, i * 12 + 2)),
            p.u32(table, i * 12 + 4), table.substr(i * 12 + 8, 4)};
    // Bounds every entry, even for tags not used later. An unknown type has size 0 and is passed
    // over, as its extent cannot be computed. A LONG array of 4294967295 values needs 17179869180
    // bytes, which fits only in 64 bits.
    uint64_t size = type_size(e.type);
    if (size != 0 && size * e.count > 4) {
      uint64_t off = p.u32(e.value, 0);
      if (off + size * e.count > file_size)
        throw Malformed{"tag " + std::to_string(e.tag) + " 的值超出了文件末尾"};
    }
    entries[e.tag] = e;  // a later entry with the same tag wins
  }

  std::map<uint16_t, std::vector<Value>> vals;
  for (const auto& [tag, e] : entries) {
    if (!is_wanted(tag)) continue;
    auto v = p.values(e);
    if (!v.empty()) vals[tag] = std::move(v);
  }

  TiffHeader h;
  auto first = [&](uint16_t tag) -> std::optional<int64_t> {
    auto it = vals.find(tag);
    if (it == vals.end()) return std::nullopt;
    return whole_of(it->second.front(), tag);
  };
  auto w = first(256), hgt = first(257);
  if (!w || *w == 0) throw Malformed{"没有宽度"};
  if (!hgt || *hgt == 0) throw Malformed{"没有高度"};
  h.width = *w;
  h.height = *hgt;

  // Looks in entries, not vals: an ASCII SamplesPerPixel decodes to nothing and would otherwise
  // fall back to 1 unnoticed.
  auto spp = entries.find(277);
  if (spp != entries.end() && spp->second.type != 3 && spp->second.type != 4)
    throw Malformed{"SamplesPerPixel 的类型不对"};
  h.samples = first(277).value_or(1);
  if (h.samples < 1 || h.samples > 16) throw Malformed{"每像素样本数 " + std::to_string(h.samples) + " 不在 1 到 16 之间"};

  // The fallback vectors are sized by samples, so the 1 to 16 test must stay above them. Three
  // samples without BitsPerSample give {1, 1, 1}.
  h.bits = vals.count(258) ? wholes_of(vals[258], 258) : std::vector<int64_t>(static_cast<size_t>(h.samples), 1);
  h.sample_format =
      vals.count(339) ? wholes_of(vals[339], 339) : std::vector<int64_t>(static_cast<size_t>(h.samples), 1);
  h.photometric = first(262);
  h.compression = first(259).value_or(1);
  if (h.compression == 0) h.compression = 1;
  h.planar = first(284).value_or(1);
  if (h.planar == 0) h.planar = 1;
  // With only one axis present, resolution stays empty and the unit is not looked at.
  if (vals.count(282) && vals.count(283)) {
    int64_t unit = first(296).value_or(2);
    if (unit == 0) unit = 2;
    h.resolution = Resolution{vals[282].front().real, vals[283].front().real, unit};
  }
  return h;
}

}  // namespace

bool is_tiff(std::string_view b) {
  if (b.size() < 4) return false;
  // memcmp with a fixed length is needed because the signatures contain a NUL, where a C string
  // comparison would stop.
  auto sig = [&](const char* s) { return std::memcmp(b.data(), s, 4) == 0; };
  return sig("II*\0") || sig("MM\0*") || sig("II+\0") || sig("MM\0+");
}

namespace {

// The header parsed from `open()`'s file; refusals name `name`.
template <class Open>
TiffHeader header_of(const std::string& name, Open&& open) {
  try {
    // open() runs inside the try so that a ReadFailure from File's constructor is translated too.
    // The File temporary lives until parse returns, and TiffHeader keeps no reference to it.
    return parse(open());
  } catch (const std::string& code) {
    if (code == "tiff_bigtiff") throw UnsupportedTiff(code, name + ": BigTIFF 不在支持范围内", name);
    throw UnsupportedTiff(code, name + ": 不是 TIFF 文件", name);
  } catch (const Malformed& m) {
    throw UnsupportedTiff("tiff_unreadable", name + ": TIFF 头不成形（" + m.detail + "）", name);
  } catch (const ReadFailure& r) {
    throw UnsupportedTiff("tiff_unreadable", name + ": 读不出文件（" + r.reason + "）", name);
  } catch (const std::bad_alloc&) {
    throw UnsupportedTiff("tiff_unreadable", name + ": 读不出文件（内存不足）", name);
  }
}

}  // namespace

TiffHeader read_header(const fs::path& path) {
  return header_of(path.filename().string(), [&] { return File(path); });
}

TiffHeader read_header(std::string_view bytes, const std::string& name) {
  return header_of(name, [&] { return File(bytes); });
}

// The order of the tests decides which code is reported when several apply. A 32-bit float image
// breaks both the format and the depth rule, and gets tiff_sample_format because that test comes
// first.
std::optional<std::string> unsupported_reason(const TiffHeader& h) {
  if (std::find(SUPPORTED_COMPRESSION.begin(), SUPPORTED_COMPRESSION.end(), h.compression) ==
      SUPPORTED_COMPRESSION.end())
    return "tiff_compression";
  if (!h.photometric) return "tiff_color_space";
  int64_t ph = *h.photometric, n = h.samples;
  bool samples_ok = false;
  switch (ph) {
    case 0: case 1: samples_ok = n == 1 || n == 2; break;
    case 2: samples_ok = n == 3 || n == 4; break;
    case 3: samples_ok = n == 1; break;
    case 6: samples_ok = n == 3; break;
    default: samples_ok = false;
  }
  if (!samples_ok) return "tiff_color_space";
  if (ph == 6 && h.compression != 7) return "tiff_color_space";
  // A single sample has just one plane, so its planar value makes no difference.
  if (n > 1 && h.planar != 1) return "tiff_planar";
  for (int64_t f : h.sample_format)
    if (f != 1) return "tiff_sample_format";
  // parse never leaves bits empty, but a caller can fill a TiffHeader itself, and front() below
  // needs an element.
  if (h.bits.empty()) return "tiff_bit_depth";
  for (int64_t b : h.bits)
    if (b != h.bits.front()) return "tiff_bit_depth";
  int64_t b = h.bits.front();
  if (ph == 3) return b == 8 ? std::nullopt : std::optional<std::string>("tiff_bit_depth");
  if (b == 1) return (ph == 0 || ph == 1) && n == 1 ? std::nullopt : std::optional<std::string>("tiff_bit_depth");
  if (b != 8 && b != 16) return "tiff_bit_depth";
  return std::nullopt;
}

TiffHeader check(const fs::path& path) {
  TiffHeader h = read_header(path);
  if (auto reason = unsupported_reason(h)) {
    std::string name = path.filename().string();
    throw UnsupportedTiff(*reason, name + ": " + range_texts().at(*reason), name);
  }
  return h;
}

std::optional<std::pair<double, double>> density(const TiffHeader& h) {
  if (!h.resolution || !(h.resolution->x > 0) || !(h.resolution->y > 0)) return std::nullopt;
  if (h.resolution->unit == 2) return std::make_pair(h.resolution->x, h.resolution->y);
  // Unit 3 counts per centimetre: 118.11 * 2.54 = 299.9994 per inch.
  if (h.resolution->unit == 3) return std::make_pair(h.resolution->x * 2.54, h.resolution->y * 2.54);
  return std::nullopt;
}

}  // namespace quorvel::rendercore::tiffprobe
