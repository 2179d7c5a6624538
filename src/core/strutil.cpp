#include "core/strutil.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <cmath>

#include <chrono>
#include <clocale>
#include <cwctype>
#include <ctime>

namespace quorvel::core {

std::string trim(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t' || s[a] == '\n' || s[a] == '\r' || s[a] == '\f' || s[a] == '\v')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\n' || s[b - 1] == '\r' || s[b - 1] == '\f' || s[b - 1] == '\v')) --b;
  return std::string(s.substr(a, b - a));
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view x) {
  return s.size() >= x.size() && s.substr(s.size() - x.size()) == x;
}

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      break;
    }
    out.emplace_back(s.substr(start, p - start));
    start = p + 1;
  }
  return out;
}

std::optional<uint64_t> parse_u64_decimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string to_lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

bool is_unicode_space(char32_t c) {
  return (c >= 9 && c <= 13) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

namespace {

// Calls `fn(start, end, is_space)` for each character of a UTF-8 text; a
// malformed byte is one character that is not a space.
template <class Fn>
void each_char(std::string_view s, Fn fn) {
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    long cp = decode_utf8(s, i);
    if (cp < 0) i = start + 1;
    fn(start, i, cp >= 0 && is_unicode_space(static_cast<char32_t>(cp)));
  }
}

}  // namespace

std::string trim_unicode(std::string_view s) {
  size_t first = std::string_view::npos, last = 0;
  each_char(s, [&](size_t a, size_t b, bool space) {
    if (space) return;
    if (first == std::string_view::npos) first = a;
    last = b;
  });
  if (first == std::string_view::npos) return {};
  return std::string(s.substr(first, last - first));
}

std::string trim_unicode_end(std::string_view s) {
  size_t last = 0;
  each_char(s, [&](size_t, size_t b, bool space) {
    if (!space) last = b;
  });
  return std::string(s.substr(0, last));
}

std::vector<std::string> split_unicode_space(std::string_view s) {
  std::vector<std::string> out;
  size_t piece = std::string_view::npos;
  each_char(s, [&](size_t a, size_t b, bool space) {
    if (space) {
      if (piece != std::string_view::npos) out.emplace_back(s.substr(piece, a - piece));
      piece = std::string_view::npos;
    } else if (piece == std::string_view::npos) {
      piece = a;
    }
  });
  if (piece != std::string_view::npos) out.emplace_back(s.substr(piece));
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string to_lower_unicode(std::string_view s) {
  static bool locale_set = [] {
    std::setlocale(LC_CTYPE, "C.UTF-8");
    return true;
  }();
  (void)locale_set;
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    const long cp = decode_utf8(s, i, true);
    if (cp < 0) {
      out += s[i++];  // a malformed byte stays as it is
      continue;
    }
    append_utf8(out, static_cast<char32_t>(std::towlower(static_cast<wint_t>(cp))));
  }
  return out;
}

std::string utc_iso_seconds() {
  std::time_t t = std::time(nullptr);
  std::tm tm;
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string local_stamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%m%d_%H%M%S", &tm);
  return buf;
}

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double round_places(double v, int places) {
  const double scale = std::pow(10.0, places);
  return std::round(v * scale) / scale;
}

namespace {

constexpr uint64_t POW10[] = {1,      10,      100,      1000,      10000,
                              100000, 1000000, 10000000, 100000000, 1000000000};

// |v| × 10^decimals rounded to an integer, exactly (the double's binary
// value, ties to even), as printf's fixed notation rounds it. For finite v
// below 10^15 in magnitude and at most 9 decimals, where the product of the
// 53-bit mantissa and the power of ten fits in 128 bits.
unsigned __int128 scaled_rounded(double v, int decimals, bool& negative) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  negative = (bits >> 63) != 0;
  int biased = static_cast<int>((bits >> 52) & 0x7FF);
  uint64_t mantissa = bits & ((uint64_t{1} << 52) - 1);
  if (biased == 0) biased = 1;  // subnormal
  else mantissa |= uint64_t{1} << 52;
  const int e = biased - 1075;  // |v| = mantissa × 2^e
  const unsigned __int128 p = static_cast<unsigned __int128>(mantissa) * POW10[decimals];
  if (e >= 0) return p << e;
  const int k = -e;
  if (k >= 127) return 0;  // p < 2^83: below half of 2^k
  const unsigned __int128 q = p >> k;
  const unsigned __int128 rest = p - (q << k);
  const unsigned __int128 half = static_cast<unsigned __int128>(1) << (k - 1);
  return q + ((rest > half || (rest == half && (q & 1))) ? 1 : 0);
}

}  // namespace

void append_fixed_trimmed(std::string& out, double v, int decimals, size_t max_chars) {
  if (decimals >= 0 && decimals <= 9 && max_chars >= 32 && std::fabs(v) < 1e15) {
    // At most 26 characters: never cut.
    bool negative = false;
    const unsigned __int128 q = scaled_rounded(v, decimals, negative);
    if (q == 0) {
      out.push_back('0');
      return;
    }
    const uint64_t whole = static_cast<uint64_t>(q / POW10[decimals]);
    uint64_t frac = static_cast<uint64_t>(q % POW10[decimals]);
    char buf[48];
    char* end = buf;
    if (negative) *end++ = '-';
    end = std::to_chars(end, buf + sizeof buf, whole).ptr;
    if (frac != 0) {
      int digits = decimals;
      while (frac % 10 == 0) {
        frac /= 10;
        --digits;
      }
      *end++ = '.';
      for (int i = digits - 1; i >= 0; --i) {
        end[i] = static_cast<char>('0' + frac % 10);
        frac /= 10;
      }
      end += digits;
    }
    out.append(buf, static_cast<size_t>(end - buf));
    return;
  }
  char buf[1024];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  if (r.ec != std::errc()) throw std::invalid_argument("a number too long for fixed notation");
  size_t n = std::min(static_cast<size_t>(r.ptr - buf), max_chars);
  if (std::memchr(buf, '.', n)) {
    while (n > 0 && buf[n - 1] == '0') --n;
    if (n > 0 && buf[n - 1] == '.') --n;
  }
  if (n == 0 || (n == 2 && buf[0] == '-' && buf[1] == '0')) out.push_back('0');
  else out.append(buf, n);
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

long decode_utf8(std::string_view s, size_t& i, bool allow_surrogates) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  int len;
  long cp;
  if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
  } else {
    return -1;
  }
  if (i + len > s.size()) return -1;
  for (int k = 1; k < len; ++k) {
    const unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (cc & 0x3F);
  }
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
    return -1;
  if (!allow_surrogates && cp >= 0xD800 && cp <= 0xDFFF) return -1;
  i += len;
  return cp;
}

namespace {

// The first index from i whose eight-byte word holds a byte that is not
// ASCII, or past which fewer than eight bytes are left: ASCII, the bulk of
// most texts, is stepped over eight bytes at a time.
size_t past_ascii_words(std::string_view s, size_t i) {
  while (i + 8 <= s.size()) {
    uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    if (word & 0x8080808080808080ULL) break;
    i += 8;
  }
  return i;
}

}  // namespace

bool is_utf8(std::string_view s, bool allow_surrogates) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    i = past_ascii_words(s, i);
    if (i >= n) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    if (decode_utf8(s, i, allow_surrogates) < 0) return false;
  }
  return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const size_t n = bytes.size();
  size_t i = 0, run = 0;  // bytes[run, i) is valid and not yet copied
  while (i < n) {
    // Valid text is copied a run at a time.
    i = past_ascii_words(bytes, i);
    if (i >= n) break;
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t start = i;
    if (decode_utf8(bytes, i) >= 0) continue;
    out.append(bytes.substr(run, start - run));
    i = start + 1;
    const unsigned char c = static_cast<unsigned char>(bytes[start]);
    int want = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    while (want-- > 0 && i < n && (static_cast<unsigned char>(bytes[i]) & 0xC0) == 0x80) ++i;
    out += "\xEF\xBF\xBD";
    run = i;
  }
  out.append(bytes.substr(run));
  return out;
}

size_t utf8_code_points(std::string_view utf8) {
  // Every byte but the continuation bytes (10xxxxxx) starts a code point;
  // those are counted eight bytes at a time: a byte's top bit set and the
  // bit below it clear.
  constexpr uint64_t TOP = 0x8080808080808080ULL, ONES = 0x0101010101010101ULL;
  size_t continuation = 0, i = 0;
  for (; i + 8 <= utf8.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, utf8.data() + i, sizeof w);
    const uint64_t marks = (w & ~(w << 1) & TOP) >> 7;  // one per continuation byte, in its lowest bit
    continuation += static_cast<size_t>((marks * ONES) >> 56);
  }
  for (; i < utf8.size(); ++i)
    if ((static_cast<unsigned char>(utf8[i]) & 0xC0) == 0x80) ++continuation;
  return utf8.size() - continuation;
}

std::string utf8_prefix(std::string_view utf8, size_t n) {
  size_t count = 0, i = 0;
  for (; i < utf8.size(); ++i) {
    if ((static_cast<unsigned char>(utf8[i]) & 0xC0) != 0x80) {
      if (count == n) break;
      ++count;
    }
  }
  return std::string(utf8.substr(0, i));
}

std::string utf8_suffix(std::string_view utf8, size_t n) {
  if (n == 0) return "";
  size_t count = 0, i = utf8.size();
  while (i > 0) {
    --i;
    if ((static_cast<unsigned char>(utf8[i]) & 0xC0) != 0x80 && ++count == n) break;
  }
  return std::string(utf8.substr(i));
}

bool py_space_at(std::string_view s, size_t i, size_t* len) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  *len = 1;
  if (c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f)) return true;
  if (c < 0x80) return false;
  size_t j = i;
  long cp = decode_utf8(s, j);
  if (cp < 0) return false;
  *len = j - i;
  return cp == 0x85 || cp == 0xa0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 ||
         cp == 0x2029 || cp == 0x202f || cp == 0x205f || cp == 0x3000;
}

std::string_view py_lstrip(std::string_view s) {
  size_t b = 0, len = 0;
  while (b < s.size() && py_space_at(s, b, &len)) b += len;
  return s.substr(b);
}

std::string_view py_rstrip(std::string_view s) {
  size_t e = s.size(), len = 0;
  while (e > 0) {
    // Step back to the start of the last character.
    size_t k = e - 1;
    while (k > 0 && (static_cast<unsigned char>(s[k]) & 0xc0) == 0x80 && e - k < 4) --k;
    if (!py_space_at(s, k, &len) || k + len != e) break;
    e = k;
  }
  return s.substr(0, e);
}

std::string_view py_strip(std::string_view s) { return py_rstrip(py_lstrip(s)); }

std::vector<std::string_view> py_splitlines(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0, i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t brk = 0;
    if (c == '\r') brk = (i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1;
    else if (c == '\n' || c == 0x0b || c == 0x0c || (c >= 0x1c && c <= 0x1e)) brk = 1;
    else if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) brk = 2;
    else if (c == 0xe2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
             (static_cast<unsigned char>(s[i + 2]) == 0xa8 || static_cast<unsigned char>(s[i + 2]) == 0xa9))
      brk = 3;
    if (brk) {
      out.push_back(s.substr(start, i - start));
      i += brk;
      start = i;
    } else {
      ++i;
    }
  }
  if (start < s.size()) out.push_back(s.substr(start));
  return out;
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(s);
  std::string out;
  out.reserve(s.size());
  size_t pos = 0, at;
  while ((at = s.find(from, pos)) != std::string_view::npos) {
    out.append(s, pos, at - pos);
    out.append(to);
    pos = at + from.size();
  }
  out.append(s, pos, std::string_view::npos);
  return out;
}

}  // namespace quorvel::core
