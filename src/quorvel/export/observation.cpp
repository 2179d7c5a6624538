/*
 * Turns the bytes of a PNG, TIFF, PDF or SVG file into a JSON record of measured facts. Each
 * observer starts from a record whose integrity is failed and sets it to verified only once its
 * structural checks are through, so an early return with a problem code always reports a failure.
 * For a PDF the first page goes to PdfWalk, whose Reader follows the content operators and calls
 * back into the walk for nested forms; fonts, counters and budgets are shared across that
 * recursion. A spent budget or unparseable content ends the walk through Stop, and the facts
 * gathered so far are kept. Files that cannot be opened, and a few malformed fields, raise
 * exceptions instead of problem codes.
 */
#include "quorvel/export/observation.h"

#include <qpdf/Pl_Discard.hh>
#include <qpdf/Pl_String.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cxxabi.h>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "core/atomicio.h"
#include "core/strutil.h"
#include "quorvel/export/pdfcontent.h"
#include "quorvel/export/svgmeasure.h"

namespace quorvel::observation {

namespace fs = std::filesystem;
using core::Json;
namespace svg = rendercore::svgasset;

namespace {

// Opens the file once just to learn whether it can be opened, so that a missing or forbidden file
// keeps its own error code, while a system error in the read itself is reported as EIO.
std::string read_whole(const fs::path& path) {
  {
    std::ifstream in(path, std::ios::binary);
    // The stream may fail without setting errno; ENOENT then stands in, because a zero code would
    // mean success.
    if (!in) throw std::system_error(errno ? errno : ENOENT, std::generic_category(), "cannot open file");
  }
  try {
    return atomicio::read_file(path);  // one read into a string of the file's size
  } catch (const std::system_error&) {
    throw std::system_error(EIO, std::generic_category(), "cannot read file");
  }
}

double round_to(double v, int decimals) { return core::round_places(v, decimals); }

// Integrity begins as failed, so an observer that returns early needs to add only a problem code.
Json start(const char* format, int64_t bytes) {
  return Json{{"format", format}, {"bytes", bytes}, {"integrity", "failed"}, {"problems", Json::array()}};
}

// Hands the same record back so that an observer can add a code and return in one statement.
Json& problem(Json& obs, const std::string& code) {
  obs["problems"].push_back(code);
  return obs;
}

// Does no bounds check: the caller must know that four bytes exist at this offset. The uint8_t
// casts keep bytes of 0x80 and above from being sign-extended into the higher bits.
uint32_t be32(std::string_view b, size_t at) {
  return (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) | (uint32_t(uint8_t(b[at + 2])) << 8) |
         uint32_t(uint8_t(b[at + 3]));
}

// A chunk type as the problem codes write it: b'IDAT', unprintable bytes
// as \xNN.
std::string chunk_label(std::string_view type) {
  // Backslash and quote are escaped as well, so two different types cannot produce the same label.
  // The bytes I, D, A and zero become b'IDA\x00'.
  std::string out = "b'";
  static const char* HEX = "0123456789abcdef";
  for (char ch : type) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7f && c != '\\' && c != '\'') {
      out.push_back(static_cast<char>(c));
    } else if (c == '\\' || c == '\'') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else {
      out += "\\x";
      out.push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 15]);
    }
  }
  return out + "'";
}

}  // namespace

// The reference keeps the dynamic type, so a handler for std::exception still learns the derived
// class. Namespaces are cut off: std::runtime_error becomes runtime_error.
std::string error_type(const std::exception& e) {
  int status = 0;
  const char* mangled = typeid(e).name();
  // The demangler returns memory from malloc, so the pointer is released with free and not with
  // delete.
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  std::string full = status == 0 && name ? name.get() : mangled;
  size_t colon = full.rfind("::");
  return colon == std::string::npos ? full : full.substr(colon + 2);
}

// ------------------------------------------------------------------ PNG

Json observe_png(const fs::path& path) {
  std::string b = read_whole(path);
  Json obs = start("png", static_cast<int64_t>(b.size()));
  static const char SIG[] = "\x89PNG\r\n\x1a\n";
  // Both the size test and the explicit length of eight matter: a shorter file is refused before
  // any chunk offset is formed.
  if (b.size() < 8 || b.compare(0, 8, SIG, 8) != 0) return problem(obs, "not_png_signature");
  bool ihdr = false, iend = false, alpha_trns = false, phys = false;
  uint32_t width = 0, height = 0;
  int bit_depth = 0, color_type = 0;
  double dpi = 0;
  bool dpi_known = false;
  std::string dpi_unit;
  size_t off = 8;
  // A chunk header takes eight bytes. Fewer left over end the loop quietly, and the missing IEND
  // is then reported below.
  while (off + 8 <= b.size()) {
    uint32_t len = be32(b, off);
    std::string_view type(b.data() + off + 4, 4);
    // Twelve is the length, type and CRC fields of four bytes each. The sum is made in 64 bits, so
    // a declared length near 4 GiB cannot wrap round and pass. All reads of this chunk below rely
    // on this test.
    if (static_cast<uint64_t>(off) + 12 + len > b.size()) return problem(obs, "truncated_chunk:" + chunk_label(type));
    std::string_view data(b.data() + off + 8, len);
    uLong crc = crc32(0L, Z_NULL, 0);
    // The CRC covers the type and the data but not the length field, hence the start at off + 4
    // and the extra four bytes.
    crc = crc32(crc, reinterpret_cast<const Bytef*>(b.data() + off + 4), static_cast<uInt>(len + 4));
    if (crc != be32(b, off + 8 + len)) return problem(obs, "bad_crc:" + chunk_label(type));
    if (type == "IHDR") {
      // Only the first ten bytes are used, so that is what is required. A shorter chunk with a
      // correct CRC raises an exception and gives no record.
      if (data.size() < 10) throw std::runtime_error("IHDR chunk shorter than its fields");
      ihdr = true;
      width = be32(data, 0);
      height = be32(data, 4);
      bit_depth = uint8_t(data[8]);
      color_type = uint8_t(data[9]);
    } else if (type == "pHYs") {
      if (data.size() < 9) throw std::runtime_error("pHYs chunk shorter than its fields");
      phys = true;
      // Unit 1 means pixels per metre. The horizontal value alone is taken: 11811 * 0.0254 =
      // 299.9994, rounded to 300.0. With another unit the numbers give just a ratio, so dpi stays
      // null while dpi_unit says unknown.
      if (uint8_t(data[8]) == 1) {
        dpi_unit = "meter";
        dpi = round_to(be32(data, 0) * 0.0254, 2);
        dpi_known = true;
      } else {
        dpi_unit = "unknown";
      }
    } else if (type == "tRNS") {
      alpha_trns = true;
    } else if (type == "IEND") {
      iend = true;
      break;
    }
    off += 12 + len;
  }
  // A file cut off cleanly between two chunks passes the length and CRC tests; the absent IEND is
  // what reveals it.
  if (!ihdr || !iend) return problem(obs, "missing_ihdr_or_iend");
  obs["integrity"] = "verified";
  obs["px"] = Json::array({width, height});
  obs["bit_depth"] = bit_depth;
  obs["color_type"] = color_type;
  // Colour types 4 and 6 have an alpha channel of their own; other types can gain transparency
  // through a tRNS chunk.
  obs["alpha"] = color_type == 4 || color_type == 6 || alpha_trns;
  obs["dpi"] = dpi_known ? Json(dpi) : Json(nullptr);
  // The dpi member is present in each verified record, possibly null, while dpi_unit appears only
  // when the file has a pHYs chunk.
  if (phys) obs["dpi_unit"] = dpi_unit;
  return obs;
}

// ----------------------------------------------------------------- TIFF

namespace {

// Reads numbers in the file's byte order from a view, so the string behind it must outlive the
// reader. A read past the end throws Truncated, which observe_tiff turns into one problem code.
struct TiffReader {
  std::string_view b;
  bool little = true;
  struct Truncated {};

  uint32_t u16(size_t at) const {
    if (at + 2 > b.size()) throw Truncated{};
    auto x = uint8_t(b[at]), y = uint8_t(b[at + 1]);
    return little ? (x | (y << 8)) : ((x << 8) | y);
  }
  uint32_t u32(size_t at) const {
    if (at + 4 > b.size()) throw Truncated{};
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      // Bytes are taken from the most significant down, so a little-endian value is read backwards
      // from at + 3. The bytes 2A 00 00 00 give 42.
      uint32_t byte = uint8_t(b[at + (little ? 3 - i : i)]);
      v = (v << 8) | byte;
    }
    return v;
  }
};

// The flags tell a tag of another type from one with no values. A rational with a zero denominator
// is kept as an empty optional, so the positions of the others do not shift.
struct TiffValue {
  std::vector<int64_t> ints;              // SHORT, LONG
  std::vector<std::optional<double>> rationals;
  bool is_ints = false, is_rational = false;
};

// Bytes per element by TIFF field type. Types not listed count as one byte, which still lets their
// extent be tested against the file.
int type_size(uint32_t type) {
  switch (type) {
    case 3: case 8: return 2;
    case 4: case 9: case 11: return 4;
    case 5: case 10: case 12: return 8;
    default: return 1;
  }
}

}  // namespace

Json observe_tiff(const fs::path& path) {
  std::string data = read_whole(path);
  Json obs = start("tiff", static_cast<int64_t>(data.size()));
  TiffReader r{data};
  if (data.size() < 4 || !(data.compare(0, 2, "II") == 0 || data.compare(0, 2, "MM") == 0))
    return problem(obs, "not_tiff_signature");
  r.little = data[0] == 'I';
  std::unordered_map<uint32_t, TiffValue> tags;
  try {
    if (r.u16(2) != 42) return problem(obs, "bad_magic");
    uint32_t ifd = r.u32(4);
    uint32_t count = r.u16(ifd);
    for (uint32_t k = 0; k < count; ++k) {
      // Directory entries are twelve bytes each and follow the two-byte count: entry 2 of a
      // directory at offset 8 starts at 8 + 2 + 24 = 34.
      size_t entry = static_cast<size_t>(ifd) + 2 + 12 * static_cast<size_t>(k);
      uint32_t tag = r.u16(entry), type = r.u16(entry + 2), n = r.u32(entry + 4);
      uint64_t size = static_cast<uint64_t>(type_size(type)) * n;
      size_t at = entry + 8;
      // Up to four bytes of values sit in the entry itself, and larger ones are replaced by an
      // offset. Two SHORTs (4 bytes) are inline, three (6 bytes) are elsewhere.
      if (size > 4) {
        at = r.u32(entry + 8);
        // The whole extent is tested before any value is read, so a huge count is refused here and
        // the loops below never collect more than the file holds.
        if (static_cast<uint64_t>(at) + size > data.size()) return problem(obs, "tag_out_of_file:" + std::to_string(tag));
      } else if (at + 4 > data.size()) {
        throw TiffReader::Truncated{};
      }
      TiffValue v;
      if (type == 3 || type == 4) {
        v.is_ints = true;
        for (uint32_t i = 0; i < n; ++i) v.ints.push_back(type == 3 ? r.u16(at + 2 * i) : r.u32(at + 4 * i));
      } else if (type == 5) {
        v.is_rational = true;
        for (uint32_t i = 0; i < n; ++i) {
          uint32_t num = r.u32(at + 8 * i), den = r.u32(at + 8 * i + 4);
          v.rationals.push_back(den == 0 ? std::nullopt : std::optional<double>(double(num) / den));
        }
      }
      // If a tag is repeated, the later entry replaces the earlier one.
      tags[tag] = std::move(v);
    }
  } catch (const TiffReader::Truncated&) {
    return problem(obs, "truncated_ifd");
  }
  // Absent, of another type and empty all come back as nullopt, so callers need one test.
  auto first_int = [&](uint32_t tag) -> std::optional<int64_t> {
    auto it = tags.find(tag);
    if (it == tags.end() || !it->second.is_ints || it->second.ints.empty()) return std::nullopt;
    return it->second.ints.front();
  };
  auto w = first_int(256), h = first_int(257);
  if (!w || !h || *w <= 0 || *h <= 0) return problem(obs, "bad_dimensions");
  auto offsets = tags.find(273), counts = tags.find(279);
  // Strip offsets and byte counts belong together by index, so they must both be integers and
  // equally many; the loop below depends on it.
  if (offsets == tags.end() || counts == tags.end() || !offsets->second.is_ints || !counts->second.is_ints ||
      offsets->second.ints.size() != counts->second.ints.size())
    return problem(obs, "bad_strips");
  // The stored values are at most 32 bits wide and are added in 64, so the sum cannot overflow
  // before it is compared with the file size.
  for (size_t i = 0; i < offsets->second.ints.size(); ++i)
    if (offsets->second.ints[i] + counts->second.ints[i] > static_cast<int64_t>(data.size()))
      return problem(obs, "strip_out_of_file");
  obs["integrity"] = "verified";
  obs["px"] = Json::array({*w, *h});
  auto bps = tags.find(258);
  if (bps != tags.end() && bps->second.is_ints) obs["bits_per_sample"] = bps->second.ints;
  else obs["bits_per_sample"] = nullptr;
  // One sample per pixel is the value when the tag is absent.
  obs["samples_per_pixel"] = first_int(277).value_or(1);
  auto compression = first_int(259);
  obs["compression"] = compression ? Json(*compression) : Json(nullptr);
  auto extra = first_int(338);
  // Only the first extra sample is considered. Value 1 is alpha already multiplied into the
  // colours, value 2 is independent alpha, and others do not count as alpha.
  obs["alpha"] = extra && (*extra == 1 || *extra == 2);
  obs["alpha_premultiplied"] = extra && *extra == 1;
  auto unit = first_int(296);
  std::optional<double> xres;
  if (auto it = tags.find(282); it != tags.end() && it->second.is_rational && !it->second.rationals.empty())
    xres = it->second.rationals.front();
  // Only a resolution per inch is reported, and only the horizontal one. A file in centimetres has
  // a null dpi with the unit cm, so the value is never silently in another unit.
  obs["dpi"] = unit && *unit == 2 && xres && *xres != 0 ? Json(round_to(*xres, 2)) : Json(nullptr);
  obs["dpi_unit"] = !unit ? "unknown" : *unit == 1 ? "none" : *unit == 2 ? "inch" : *unit == 3 ? "cm" : "unknown";
  obs["strips"] = offsets->second.ints.size();
  return obs;
}

// ------------------------------------------------------------ ToUnicode

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a character that is_hex has accepted. The order of the tests uses ASCII, where digits
// come before upper case and upper case before lower case.
int hex_value(char c) {
  if (c <= '9') return c - '0';
  if (c >= 'a') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The hex strings and brackets of a section, in order: "<digits>" as the
// digits, "[" and "]" as themselves.
std::vector<std::string> section_tokens(std::string_view s) {
  // The leading bracket stays on a hex token as its marker, so callers test the first character
  // and then strip it. An empty pair of brackets yields the marker alone; names, numbers and
  // operators between tokens are skipped.
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == '[' || c == ']') {
      out.emplace_back(1, c);
      ++i;
    } else if (c == '<') {
      size_t end = s.find('>', i + 1);
      if (end == std::string_view::npos) break;
      std::string digits;
      bool ok = true;
      for (char d : s.substr(i + 1, end - i - 1)) {
        if (is_hex(d)) digits.push_back(d);
        else if (!(d == ' ' || d == '\t' || d == '\n' || d == '\r' || d == '\f')) ok = false;
      }
      if (ok) out.push_back("<" + digits);
      i = end + 1;
    } else {
      ++i;
    }
  }
  return out;
}

// The results are views into the input and last only as long as it does. A section with no end
// keyword is left out and ends the search.
std::vector<std::string_view> sections(std::string_view s, std::string_view begin, std::string_view end) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while ((at = s.find(begin, at)) != std::string_view::npos) {
    size_t from = at + begin.size();
    size_t to = s.find(end, from);
    if (to == std::string_view::npos) break;
    out.push_back(s.substr(from, to - from));
    at = to + end.size();
  }
  return out;
}

// No digits give 0. Beyond sixteen digits the leading ones are shifted out, since the value has 64
// bits.
uint64_t code_of(const std::string& digits) {
  uint64_t v = 0;
  for (char c : digits) v = (v << 4) | static_cast<uint64_t>(hex_value(c));
  return v;
}

// UTF-16BE digits as code points, invalid sequences as U+FFFD.
std::vector<uint32_t> utf16_points(const std::string& digits) {
  // Half a byte cannot be interpreted. The exception passes through parse_tounicode, so the font's
  // whole map becomes unusable, not just this entry.
  if (digits.size() % 2) throw std::invalid_argument("odd hex digits in a destination");
  std::vector<uint32_t> units;
  for (size_t i = 0; i + 3 < digits.size(); i += 4) units.push_back(static_cast<uint32_t>(code_of(digits.substr(i, 4))));
  std::vector<uint32_t> out;
  for (size_t i = 0; i < units.size(); ++i) {
    uint32_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      // A valid pair of surrogates makes one code point: D83D DE00 gives 0x10000 + (0x3D << 10) +
      // 0x200 = 0x1F600. The extra step over the second unit keeps it from being read again as a
      // lone surrogate.
      out.push_back(0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      out.push_back(0xFFFD);
    } else {
      out.push_back(u);
    }
  }
  if ((digits.size() / 2) % 2) out.push_back(0xFFFD);  // a lone trailing byte
  return out;
}

std::string utf8_of(const std::vector<uint32_t>& points) {
  std::string s;
  for (uint32_t p : points) core::append_utf8(s, static_cast<char32_t>(p));
  return s;
}

}  // namespace

// Takes the code length from the codespace section, then the single mappings, then the ranges. The
// order decides conflicts: a range entry replaces a single one for the same code.
ToUnicode parse_tounicode(std::string_view cmap) {
  ToUnicode tu;
  int64_t entries = 0;
  // Counts entries as they are written, duplicates included, so the cap limits work as well as
  // memory. Passing it throws, and the caller then discards the whole map.
  auto count = [&](int64_t n) {
    entries += n;
    if (entries > MAX_TOUNICODE_ENTRIES) throw std::length_error("ToUnicode map exceeds its entry cap");
  };
  auto spaces = sections(cmap, "begincodespacerange", "endcodespacerange");
  if (!spaces.empty()) {
    auto tokens = section_tokens(spaces.front());
    for (const auto& t : tokens)
      if (t[0] == '<') {
        // The first hex string sets the length for the whole map: four digits mean two bytes per
        // code. The minimum of one keeps an empty string from giving a step of zero.
        tu.code_length = std::max<int>(1, static_cast<int>((t.size() - 1) / 2));
        break;
      }
  }
  for (auto sec : sections(cmap, "beginbfchar", "endbfchar")) {
    std::vector<std::string> hex;
    for (auto& t : section_tokens(sec))
      if (t[0] == '<') hex.push_back(t.substr(1));
    // Strings are taken in pairs of code and destination; an odd one at the end is ignored.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      count(1);
      tu.map[static_cast<uint32_t>(code_of(hex[i]))] = utf8_of(utf16_points(hex[i + 1]));
    }
  }
  for (auto sec : sections(cmap, "beginbfrange", "endbfrange")) {
    auto tokens = section_tokens(sec);
    size_t i = 0;
    while (i + 2 < tokens.size()) {
      // A range must begin with two hex strings. Anything else moves on by a single token, so
      // reading can pick up again at the next valid pair.
      if (tokens[i][0] != '<' || tokens[i + 1][0] != '<') {
        ++i;
        continue;
      }
      uint64_t low = code_of(tokens[i].substr(1)), high = code_of(tokens[i + 1].substr(1));
      i += 2;
      std::vector<std::string> dests;
      bool array = false;
      if (tokens[i] == "[") {
        array = true;
        ++i;
        // The array is consumed in full before the range is judged, so that a rejected range
        // leaves the index at the next one.
        while (i < tokens.size() && tokens[i] != "]") {
          if (tokens[i][0] == '<') dests.push_back(tokens[i].substr(1));
          ++i;
        }
        ++i;
      } else if (tokens[i][0] == '<') {
        dests.push_back(tokens[i].substr(1));
        ++i;
      } else {
        ++i;
        continue;
      }
      // Reversed ranges and ranges of more than 65536 codes are skipped without failing the map.
      // 0000 to FFFF has a difference of 65535 and is still accepted.
      if (high < low || high - low > 65535) continue;
      if (array) {
        // The shorter side decides: surplus destinations are ignored, and codes without one stay
        // unmapped.
        for (uint64_t k = 0; k <= high - low && k < dests.size(); ++k) {
          count(1);
          tu.map[static_cast<uint32_t>(low + k)] = utf8_of(utf16_points(dests[k]));
        }
      } else {
        auto points = utf16_points(dests.front());
        if (points.empty()) continue;
        // Charged for the whole range before the first entry is made, so a range that passes the
        // cap is not partly expanded.
        count(static_cast<int64_t>(high - low + 1));
        for (uint64_t k = 0; k <= high - low; ++k) {
          auto p = points;
          // Only the last code point advances. With low 0 and destination 0041, code 3 becomes
          // 0044, the letter D; a destination of several characters keeps its earlier ones.
          p.back() += static_cast<uint32_t>(k);
          tu.map[static_cast<uint32_t>(low + k)] = utf8_of(p);
        }
      }
    }
  }
  return tu;
}

// ------------------------------------------------------------------ PDF

namespace {

// What is known of one font. The embedded member holds verdict words (verified, failed, unknown),
// and code_length is the number of bytes that make up one character code.
struct FontRecord {
  std::string name, subtype;
  std::string embedded;
  bool subset = false, type3 = false;
  int code_length = 2;
  std::optional<ToUnicode> tounicode;
  bool unreadable_map = false;  // a ToUnicode that could not be used (damaged or over the cap)
  // The map is reported only as present or not, so a font with an unreadable map looks the same
  // here as one without any; the difference shows in the undecodable runs.
  Json entry() const {
    return Json{{"name", name},     {"subtype", subtype},          {"embedded", embedded},
                {"subset", subset}, {"tounicode", tounicode.has_value()}, {"type3", type3}};
  }
};

// The six numbers of a PDF matrix, with the identity as default; e and f are the shift.
struct Mat {
  double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;
};
// m first, then n (row vectors).
Mat mul(const Mat& m, const Mat& n) {
  // The order matters: with m a scale by 2 and n a shift by 10, x = 1 goes to 2 and then to 12,
  // not to 22.
  return {m.a * n.a + m.b * n.c,         m.a * n.b + m.b * n.d,         m.c * n.a + m.d * n.c,
          m.c * n.b + m.d * n.d,         m.e * n.a + m.f * n.c + n.e,   m.e * n.b + m.f * n.d + n.f};
}

// Ends the walk from any depth, and its reason becomes budget_exceeded. It is not derived from
// std::exception, so the handlers that translate parser faults do not catch it.
struct Stop {
  std::string reason;
};

double num(QPDFObjectHandle h) { return h.isNumber() ? h.getNumericValue() : 0.0; }

std::optional<std::array<double, 4>> box_of(QPDFObjectHandle h) {
  if (!h.isArray() || h.getArrayNItems() != 4) return std::nullopt;
  std::array<double, 4> v{};
  for (int i = 0; i < 4; ++i) {
    auto item = h.getArrayItem(i);
    if (!item.isNumber()) return std::nullopt;
    v[i] = item.getNumericValue();
  }
  // Any two opposite corners may be given, so they are sorted: [100 50 0 0] becomes 0, 0, 100, 50.
  // The intersection in observe_pdf needs this order.
  return std::array<double, 4>{std::min(v[0], v[2]), std::min(v[1], v[3]), std::max(v[0], v[2]), std::max(v[1], v[3])};
}

// One walk serves one page together with the forms drawn on it. The counters belong to the walk
// and not to a stream, so budgets apply to the total.
class PdfWalk {
 public:
  explicit PdfWalk(const Budget& budget) : budget_(budget) {}

  std::unordered_map<std::string, std::shared_ptr<FontRecord>> fonts;  // by object identity
  std::vector<std::shared_ptr<FontRecord>> used;
  Json images = Json::array();
  Json text_lines = Json::array();
  int64_t paths = 0, texts = 0, image_count = 0, shadings = 0, forms = 0, ops = 0, undecodable = 0;
  // Empty means that the walk reached the end. It is filled by the caller that catches Stop.
  std::string exceeded;

  std::shared_ptr<FontRecord> record(QPDFObjectHandle font) {
    // An indirect font is identified by object and generation number, a direct one by its written
    // form, so equal direct dictionaries share one record. The used list compares pointers and
    // needs that sharing.
    std::string key = font.isIndirect() ? font.getObjGen().unparse(' ') : "direct:" + font.unparse();
    auto it = fonts.find(key);
    if (it != fonts.end()) return it->second;
    auto rec = std::make_shared<FontRecord>();
    auto subtype = font.getKey("/Subtype");
    rec->subtype = subtype.isName() ? subtype.getName().substr(1) : "";
    auto base = font.getKey("/BaseFont");
    std::string name = base.isName() ? base.getName().substr(1) : base.isString() ? base.getUTF8Value() : "";
    size_t plus = name.find('+');
    // A subset tag is six characters and a plus sign: in ABCDEF+Arial the plus is at index 6 and
    // Arial remains. A plus elsewhere belongs to the name.
    if (plus == 6) {
      rec->subset = true;
      name = name.substr(plus + 1);
    }
    rec->name = name;
    rec->type3 = rec->subtype == "Type3";
    QPDFObjectHandle desc = font.getKey("/FontDescriptor");
    // A Type0 font has no descriptor of its own; the one that names the font file belongs to its
    // descendant.
    if (rec->subtype == "Type0") {
      auto descendants = font.getKey("/DescendantFonts");
      desc = QPDFObjectHandle::newNull();
      if (descendants.isArray() && descendants.getArrayNItems() > 0)
        desc = descendants.getArrayItem(0).getKey("/FontDescriptor");
    }
    // Type3 glyphs are drawn by content streams, so there is no font file to look for and the
    // answer is unknown. For the rest, a missing descriptor counts as not embedded.
    if (rec->type3) rec->embedded = "unknown";
    else if (!desc.isDictionary()) rec->embedded = "failed";
    else if (desc.hasKey("/FontFile") || desc.hasKey("/FontFile2") || desc.hasKey("/FontFile3")) rec->embedded = "verified";
    else rec->embedded = "failed";
    static const char* ONE_BYTE[] = {"Type1", "TrueType", "Type3", "MMType1"};
    // Simple fonts use one byte per code and composite ones are assumed to use two. A readable
    // ToUnicode map replaces this with its own code length.
    rec->code_length = std::find(std::begin(ONE_BYTE), std::end(ONE_BYTE), rec->subtype) != std::end(ONE_BYTE) ? 1 : 2;
    auto tu = font.getKey("/ToUnicode");
    if (tu.isStream()) {
      try {
        auto data = tu.getStreamData(qpdf_dl_generalized);
        std::string_view text(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
        rec->tounicode = parse_tounicode(text);
        rec->code_length = rec->tounicode->code_length;
      } catch (const std::exception&) {
        // The flag has to outlast the lost map: with it decode refuses the font's strings, and
        // without it a simple font would be read as plain ASCII.
        rec->tounicode.reset();
        rec->unreadable_map = true;
      }
    }
    fonts.emplace(key, rec);
    return rec;
  }

  // The page's own font dictionary as declared names.
  Json declared(QPDFObjectHandle resources) {
    Json out = Json::array();
    if (!resources.isDictionary()) return out;
    auto dict = resources.getKey("/Font");
    if (!dict.isDictionary()) return out;
    for (const auto& key : dict.getKeys()) {
      auto font = dict.getKey(key);
      if (!font.isDictionary()) continue;
      auto rec = record(font);
      // A font without a name is listed under its resource key, such as /F1.
      out.push_back(rec->name.empty() ? key : rec->name);
    }
    return out;
  }

  // Walks one content stream (the page's, or a form's) with its resources.
  // The stream is read by the fast reader when it can, else by qpdf's
  // parser; either way the same objects reach the same reader.
  void walk(QPDFObjectHandle content, QPDFObjectHandle resources, const Mat& ctm, int depth, bool page,
            QPDFPageObjectHelper* helper) {
    // The page is at depth 0 and each nested form adds one, which also ends a form that draws
    // itself.
    if (depth > budget_.max_depth) throw Stop{"depth"};
    Reader reader(*this, resources, ctm, depth);
    std::string data;
    try {
      Pl_String pipe("content", nullptr, data);
      if (page) {
        helper->pipeContents(&pipe);
      } else {
        std::string description;
        content.pipeContentStreams(&pipe, "form", description);
      }
    } catch (const std::exception& e) {
      // A stream that cannot be decoded ends the walk like a spent budget, so the page size and
      // the facts found so far stay in the record.
      throw Stop{"unparseable:" + error_type(e)};
    }
    pdfcontent::Content objects;
    // The limit passed on is the rest of the operator budget plus one: with 500000 allowed and 100
    // spent, 499901. Nested forms therefore draw on what the page has left.
    if (pdfcontent::read_fast(data, objects, budget_.max_ops - ops + 1)) {
      try {
        for (size_t i = 0; i < objects.objects.size(); i = objects.next(i)) reader.object(objects, i);
      } catch (const Stop&) {
        throw;
      } catch (const std::exception& e) {
        throw Stop{"unparseable:" + error_type(e)};
      }
      return;
    }
    QpdfObjects cb(reader);
    try {
      if (page) helper->parseContents(&cb);
      else QPDFObjectHandle::parseContentStream(content, &cb);
    } catch (const Stop&) {
      throw;
    } catch (const std::exception& e) {
      throw Stop{"unparseable:" + error_type(e)};
    }
    // The callback stored its Stop instead of throwing it through the parser; it is thrown here,
    // once parsing has ended.
    if (cb.stop) throw *cb.stop;
  }

 private:
  // One marked-content span. If it has ActualText, that text stands for all strings shown in it,
  // and consumed makes sure it is added once.
  struct Scope {
    std::optional<std::string> actual;
    bool consumed = false;
  };

  // What the walk keeps while reading one stream: the graphics state it
  // follows, the operands of the next operator, the text line being read.
  class Reader {
   public:
    Reader(PdfWalk& w, QPDFObjectHandle resources, const Mat& ctm, int depth)
        : w_(w), resources_(resources), ctm_(ctm), depth_(depth) {
      // Without a resource dictionary both handles stay uninitialized; the later isDictionary
      // tests then fail, and fonts and images are simply not found.
      if (resources_.isDictionary()) {
        font_dict_ = resources_.getKey("/Font");
        xobjects_ = resources_.getKey("/XObject");
      }
    }

    // One object at the top level of the stream (an operand, an operator
    // or an inline image). Throws Stop at a budget.
    void object(const pdfcontent::Content& c, size_t at) {
      const pdfcontent::Object& obj = c.objects[at];
      bool is_operator = obj.kind == pdfcontent::Object::Operator;
      // Between BI and EI come the image's parameters and data, which must not be taken for
      // operands. The whole group costs one instruction, counted at EI.
      if (in_inline_) {
        if (is_operator && c.text(obj) == "EI") {
          in_inline_ = false;
          instruction();
          add_image(nullptr);
        }
        return;
      }
      if (obj.kind == pdfcontent::Object::InlineImage) {  // an inline image without BI framing
        instruction();
        add_image(nullptr);
        return;
      }
      if (!is_operator) {
        // Stores a position and not a copy, so the content must stay unchanged until the operator
        // has run.
        operands_.push_back(at);
        return;
      }
      std::string_view op = c.text(obj);
      Args args{c, operands_};
      if (op == "BI") {
        in_inline_ = true;
        operands_.clear();
        return;
      }
      // Counted before it runs, and whether or not run knows the operator, so the budget also
      // limits streams of meaningless operators.
      instruction();
      run(op, args);
      // Done here, not in run, because several branches of run return early; operands left behind
      // would be read by the next operator.
      operands_.clear();
    }

    // Whether operands wait for their operator.
    bool pending() const { return !operands_.empty(); }

   private:
    // A view of the waiting operands that copies nothing; it is valid only until operands_ is
    // cleared. A non-numeric operand reads as 0.
    struct Args {
      const pdfcontent::Content& c;
      const std::vector<size_t>& at;
      size_t size() const { return at.size(); }
      bool empty() const { return at.empty(); }
      const pdfcontent::Object& operator[](size_t i) const { return c.objects[at[i]]; }
      double num(size_t i) const {
        const auto& o = (*this)[i];
        return o.kind == pdfcontent::Object::Number ? o.number : 0.0;
      }
      bool is(size_t i, pdfcontent::Object::Kind k) const { return (*this)[i].kind == k; }
      std::string text(size_t i) const { return std::string(c.text((*this)[i])); }
    };

    void instruction() {
      // The count goes up first, so exactly max_ops instructions are allowed and the next one
      // stops the walk.
      if (++w_.ops > w_.budget_.max_ops) throw Stop{"ops"};
    }

    void add_image(QPDFObjectHandle* xobject) {
      // An image fills the unit square, so the lengths of the transformed unit vectors are its
      // printed sides. With 288 0 0 216 it measures 288 by 216 pt, and a rotation does not change
      // that.
      double wpt = std::hypot(ctm_.a, ctm_.b), hpt = std::hypot(ctm_.c, ctm_.d);
      Json entry{{"inline", xobject == nullptr}, {"width_pt", round_to(wpt, 3)}, {"height_pt", round_to(hpt, 3)}};
      if (!xobject) {
        entry["px"] = nullptr;
        entry["ppi"] = nullptr;
      } else {
        auto dict = xobject->getDict();
        int64_t pw = dict.getKey("/Width").isInteger() ? dict.getKey("/Width").getIntValue() : 0;
        int64_t ph = dict.getKey("/Height").isInteger() ? dict.getKey("/Height").getIntValue() : 0;
        entry["px"] = Json::array({pw, ph});
        // Pixels per inch on each axis: 1200 pixels over 288 pt are 1200 / 4 = 300. A missing
        // pixel size or a side collapsed to almost nothing gives null, which also avoids a
        // division by zero.
        if (pw > 0 && ph > 0 && wpt > 1e-9 && hpt > 1e-9)
          entry["ppi"] = Json::array({round_to(pw / (wpt / 72.0), 1), round_to(ph / (hpt / 72.0), 1)});
        else
          entry["ppi"] = nullptr;
        auto mask = dict.getKey("/ImageMask");
        entry["mask"] = mask.isBool() && mask.getBoolValue();
        entry["smask"] = dict.hasKey("/SMask") && !dict.getKey("/SMask").isNull();
      }
      w_.images.push_back(std::move(entry));
      ++w_.image_count;
    }

    // A shown string's text through the font's ToUnicode map, appended to
    // the line; false when it cannot be decoded.
    bool decode(const FontRecord& f, std::string_view bytes) {
      if (f.unreadable_map) return false;
      if (!f.tounicode) {
        if (f.subtype == "Type1" || f.subtype == "TrueType" || f.subtype == "MMType1") {
          // With no map, only ASCII is taken as it stands; the meaning of higher bytes depends on
          // the font's encoding. The test covers the whole string before anything is added to the
          // line.
          for (char c : bytes)
            if (static_cast<unsigned char>(c) >= 128) return false;
          line_ += bytes;
          return true;
        }
        return false;
      }
      // Text is gathered apart from the line, so a string with one unmapped code adds nothing
      // instead of a fragment.
      decoded_.clear();
      size_t n = static_cast<size_t>(std::max(1, f.code_length));
      // Codes are built from n bytes, the first being the highest: 00 41 with n = 2 is code 0x41.
      // Leftover bytes shorter than a code are ignored.
      for (size_t i = 0; i + n <= bytes.size(); i += n) {
        uint32_t code = 0;
        for (size_t k = 0; k < n; ++k) code = (code << 8) | uint8_t(bytes[i + k]);
        auto it = f.tounicode->map.find(code);
        if (it == f.tounicode->map.end()) return false;
        decoded_ += it->second;
      }
      line_ += decoded_;
      return true;
    }

    void show(const Args& args) {
      // Counted before any decoding, so text that cannot be read still shows in the census and in
      // the choice of carrier.
      ++w_.texts;
      // Only the innermost span is asked. Its replacement text is added at the first string, and
      // later strings in the span are dropped as already covered.
      if (!scopes_.empty() && scopes_.back().actual) {
        if (!scopes_.back().consumed) {
          line_ += *scopes_.back().actual;
          scopes_.back().consumed = true;
        }
        return;
      }
      if (!font_) {
        ++w_.undecodable;
        return;
      }
      auto piece = [&](const pdfcontent::Object& o) {
        if (!decode(*font_, args.c.text(o))) ++w_.undecodable;
      };
      if (args.empty()) return;
      // The string or array is the last operand. This matters for the double-quote operator, which
      // has two spacing numbers in front of it.
      size_t last = args.at.back();
      const auto& o = args.c.objects[last];
      if (o.kind == pdfcontent::Object::Array) {
        // Numbers between the strings of a TJ array are skipped, so kerning adds no space to the
        // text; each string that fails counts as a run of its own.
        for (size_t k = last + 1; k < o.end; k = args.c.next(k))
          if (args.c.objects[k].kind == pdfcontent::Object::String) piece(args.c.objects[k]);
      } else if (o.kind == pdfcontent::Object::String) {
        piece(o);
      }
    }

    void run(std::string_view op, const Args& args) {
      using K = pdfcontent::Object;
      if (op == "q") {
        stack_.push_back(ctm_);
      } else if (op == "Q") {
        // A Q without a matching q is ignored and the matrix stays as it is.
        if (!stack_.empty()) {
          ctm_ = stack_.back();
          stack_.pop_back();
        }
      } else if (op == "cm") {
        // The new matrix is applied before the current one, so the transformations nest. Any other
        // number of operands leaves the matrix alone.
        if (args.size() == 6)
          ctm_ = mul({args.num(0), args.num(1), args.num(2), args.num(3), args.num(4), args.num(5)}, ctm_);
      } else if (op == "S" || op == "s" || op == "f" || op == "F" || op == "f*" || op == "B" || op == "B*" || op == "b" ||
                 op == "b*") {
        // One painting operator counts once, however many subpaths it paints.
        ++w_.paths;
      } else if (op == "sh") {
        ++w_.shadings;
      } else if (op == "BT") {
        in_text_ = true;
        line_.clear();
      } else if (op == "ET") {
        // All strings between BT and ET form one line, joined without a separator. Empty text
        // objects leave no entry.
        if (in_text_ && !line_.empty()) w_.text_lines.push_back(line_);
        in_text_ = false;
        line_.clear();
      } else if (op == "Tf") {
        // The old font is dropped first. If the new one is not found, later strings count as
        // undecodable instead of being read through the wrong map.
        font_.reset();
        QPDFObjectHandle font;
        if (!args.empty() && args.is(0, K::Name) && font_dict_.isDictionary()) font = font_dict_.getKey(args.text(0));
        if (!font.isDictionary()) {
          ++w_.undecodable;
          return;
        }
        font_ = w_.record(font);
        if (std::find(w_.used.begin(), w_.used.end(), font_) == w_.used.end()) w_.used.push_back(font_);
      } else if (op == "BDC") {
        if (args.size() == 2 && args.is(1, K::Dict)) {
          Scope s;
          const K* at = args.c.lookup(args.at[1], "/ActualText");
          // The round trip through a qpdf string converts PDF text encoding, UTF-16 included, to
          // UTF-8.
          if (at && at->kind == K::String)
            s.actual = QPDFObjectHandle::newString(std::string(args.c.text(*at))).getUTF8Value();
          scopes_.push_back(s);
        }
      } else if (op == "EMC") {
        if (!scopes_.empty()) scopes_.pop_back();
      } else if (op == "Tj" || op == "'" || op == "\"" || op == "TJ") {
        show(args);
      } else if (op == "Do") {
        if (args.empty() || !args.is(0, K::Name) || !xobjects_.isDictionary()) return;
        auto x = xobjects_.getKey(args.text(0));
        if (!x.isStream()) return;
        auto subtype = x.getDict().getKey("/Subtype");
        if (subtype.isName() && subtype.getName() == "/Image") {
          add_image(&x);
        } else if (subtype.isName() && subtype.getName() == "/Form") {
          // Counts drawings and not distinct forms: one form drawn ten times uses ten of the
          // budget.
          ++w_.forms;
          if (w_.forms > w_.budget_.max_forms) throw Stop{"forms"};
          Mat m = ctm_;
          auto fm = x.getDict().getKey("/Matrix");
          if (fm.isArray() && fm.getArrayNItems() == 6) {
            Mat f{num(fm.getArrayItem(0)), num(fm.getArrayItem(1)), num(fm.getArrayItem(2)),
                  num(fm.getArrayItem(3)), num(fm.getArrayItem(4)), num(fm.getArrayItem(5))};
            // The form's own matrix acts first and then the matrix in force where it is drawn, so
            // images inside get their true printed size.
            m = mul(f, ctm_);
          }
          auto res = x.getDict().getKey("/Resources");
          // A form without resources of its own looks up names in those of the stream that draws
          // it. It gets its own Reader, so its changes to matrix or font do not reach the caller.
          w_.walk(x, res.isDictionary() ? res : resources_, m, depth_ + 1, false, nullptr);
        }
      }
    }

    PdfWalk& w_;
    QPDFObjectHandle resources_, font_dict_, xobjects_;
    Mat ctm_;
    int depth_;
    std::vector<Mat> stack_;
    std::vector<size_t> operands_;
    bool in_inline_ = false, in_text_ = false;
    std::string line_, decoded_;
    std::shared_ptr<FontRecord> font_;
    std::vector<Scope> scopes_;
  };

  // qpdf's parser feeding the reader, one top-level object at a time.
  class QpdfObjects : public QPDFObjectHandle::ParserCallbacks {
   public:
    explicit QpdfObjects(Reader& r) : r_(r) {}
    std::optional<Stop> stop;

    void handleObject(QPDFObjectHandle obj) override {
      // Objects that still arrive after the walk has stopped must not be counted or read.
      if (stop) return;
      try {
        size_t at = c_.objects.size();
        pdfcontent::append_qpdf(obj, c_);
        r_.object(c_, at);
        // Waiting operands are stored as positions in this content, so it may be emptied only when
        // none are left. Emptying it keeps memory from growing with the stream.
        if (!r_.pending()) c_.clear();
      } catch (const Stop& s) {
        stop = s;
        terminateParsing();
      }
    }
    void handleEOF() override {}

   private:
    Reader& r_;
    pdfcontent::Content c_;
  };

  // Held by reference, so the budget must outlive the walk.
  const Budget& budget_;
};

}  // namespace

Json observe_pdf(const fs::path& path, const Budget& budget) {
  // Declared ahead of the QPDF object because qpdf reads from this buffer without copying it; the
  // buffer must be destroyed last.
  std::string bytes = read_whole(path);
  Json obs = start("pdf", static_cast<int64_t>(bytes.size()));
  QPDF q;
  q.setSuppressWarnings(true);
  try {
    q.processMemoryFile("artifact", bytes.data(), bytes.size());
  } catch (const QPDFExc& e) {
    if (e.getErrorCode() == qpdf_e_password) return problem(obs, "encrypted");
    return problem(obs, "unreadable:" + error_type(e));
  } catch (const std::exception& e) {
    return problem(obs, "unreadable:" + error_type(e));
  }
  // An encrypted file may open without an error, and it is refused just like one that demands a
  // password.
  if (q.isEncrypted()) return problem(obs, "encrypted");
  // The whole-file syntax check: every object read and every stream
  // decoded once, as a write to nowhere.
  try {
    Pl_Discard discard;
    QPDFWriter w(q);
    w.setOutputPipeline(&discard);
    w.setDecodeLevel(qpdf_dl_generalized);
    w.write();
  } catch (const std::exception& e) {
    return problem(obs, "check_failed:" + error_type(e));
  }
  auto warnings = q.getWarnings();
  // A single warning is enough to leave integrity at failed. At most five are recorded, each cut
  // to 120 bytes, which bounds the record's size.
  if (!warnings.empty()) {
    for (size_t i = 0; i < warnings.size() && i < 5; ++i)
      obs["problems"].push_back("qpdf:" + core::utf8_prefix(warnings[i].what(), 120));
    return obs;
  }
  auto pages = QPDFPageDocumentHelper(q).getAllPages();
  obs["pages"] = pages.size();
  if (pages.empty()) return problem(obs, "no_pages");
  // Size, fonts, images and text are taken from the first page; the others enter only through the
  // page count.
  auto& page = pages.front();
  auto pobj = page.getObjectHandle();
  auto media = box_of(page.getAttribute("/MediaBox", false));
  if (!media) throw std::runtime_error("damaged page box");
  auto crop = box_of(pobj.getKey("/CropBox"));
  if (!crop) crop = media;
  // The visible area is where the two boxes overlap. Boxes that do not meet would give a negative
  // width or height, which the max with 0.0 below turns into zero.
  double x0 = std::max((*media)[0], (*crop)[0]), y0 = std::max((*media)[1], (*crop)[1]);
  double x1 = std::min((*media)[2], (*crop)[2]), y1 = std::min((*media)[3], (*crop)[3]);
  double w = std::max(0.0, x1 - x0), h = std::max(0.0, y1 - y0);
  auto rot_obj = page.getAttribute("/Rotate", false);
  int64_t rotate = rot_obj.isInteger() ? rot_obj.getIntValue() : 0;
  // Brings negative and large angles into 0 to 359: -90 becomes 270 and 450 becomes 90. A quarter
  // turn then swaps width and height.
  rotate = ((rotate % 360) + 360) % 360;
  if (rotate == 90 || rotate == 270) std::swap(w, h);
  auto uu = pobj.getKey("/UserUnit");
  double user_unit = uu.isNumber() ? uu.getNumericValue() : 1.0;
  // UserUnit scales the page: 288 units at 2.0 are 576 pt. The two boxes below are recorded
  // unscaled and unrotated.
  obs["size_pt"] = Json::array({round_to(w * user_unit, 3), round_to(h * user_unit, 3)});
  obs["media_box"] = Json::array({(*media)[0], (*media)[1], (*media)[2], (*media)[3]});
  obs["crop_box"] = Json::array({(*crop)[0], (*crop)[1], (*crop)[2], (*crop)[3]});
  obs["rotate"] = rotate;
  obs["user_unit"] = user_unit;
  // Set before the walk on purpose of order: a spent budget is reported on its own and does not
  // undo the verdict on the file's structure.
  obs["integrity"] = "verified";

  PdfWalk walk(budget);
  auto resources = pobj.getKey("/Resources");
  obs["fonts_declared"] = walk.declared(resources);
  try {
    walk.walk(pobj.getKey("/Contents"), resources, Mat{}, 0, true, &page);
  } catch (const Stop& s) {
    walk.exceeded = s.reason;
  }
  obs["budget_exceeded"] = walk.exceeded.empty() ? Json(nullptr) : Json(walk.exceeded);
  obs["census"] = Json{{"paths", walk.paths},   {"text", walk.texts},   {"images", walk.image_count},
                       {"shadings", walk.shadings}, {"forms", walk.forms}, {"ops", walk.ops}};
  // Forms are left out because what they draw is already in these counters.
  bool drawn = walk.paths || walk.texts || walk.shadings;
  std::string carrier;
  // A walk that was cut short may have missed an image or a path, so no carrier is claimed.
  // Otherwise one image and one path give mixed, and an image alone gives raster.
  if (!walk.exceeded.empty()) carrier = "unknown";
  else if (walk.image_count && !drawn) carrier = "raster";
  else if (walk.image_count) carrier = "mixed";
  else if (drawn) carrier = "vector";
  else carrier = "empty";
  obs["carrier"] = carrier;
  Json used = Json::array();
  for (const auto& f : walk.used) used.push_back(f->entry());
  obs["fonts_used"] = used;
  obs["images"] = walk.images;
  obs["text_lines"] = walk.text_lines;
  obs["undecodable_runs"] = walk.undecodable;
  return obs;
}

// Knows only the signature and the page size that the probe returns. The remaining members keep
// the shape of the full record, but their empty values are not findings.
Json observe_pdf_basic(const fs::path& path, const Probe& probe) {
  std::string bytes = read_whole(path);
  Json obs = start("pdf", static_cast<int64_t>(bytes.size()));
  if (bytes.compare(0, 5, "%PDF-") != 0) return problem(obs, "not_pdf_signature");
  double w = 0, h = 0;
  try {
    Json facts = probe(path, "pdf");
    w = facts.at("w_pt").get<double>();
    h = facts.at("h_pt").get<double>();
  } catch (const std::exception& e) {
    return problem(obs, "unreadable:" + error_type(e));
  }
  // Written as a negated comparison so that a NaN is refused along with zero and negative sizes.
  if (!(w > 0) || !(h > 0)) return problem(obs, "empty_page_box");
  obs["integrity"] = "verified";
  obs["pages"] = nullptr;
  obs["size_pt"] = Json::array({round_to(w, 3), round_to(h, 3)});
  // Marks the contents as unread, so the empty lists below are not taken for a page without fonts
  // or images.
  obs["budget_exceeded"] = "no_reader";
  obs["carrier"] = "unknown";
  obs["fonts_declared"] = Json::array();
  obs["fonts_used"] = Json::array();
  obs["images"] = Json::array();
  obs["text_lines"] = Json::array();
  obs["undecodable_runs"] = 0;
  obs["reader"] = "probe";
  return obs;
}

Json observe_pdf_any(const fs::path& path, const Probe&, const Budget& budget) {
  // qpdf is part of every build, so the full reader always answers.
  return observe_pdf(path, budget);
}

// ------------------------------------------------------------------ SVG

Json observe_svg(const fs::path& path, const svg::SVGBudget& budget) {
  int64_t size = static_cast<int64_t>(fs::file_size(path));
  Json obs = start("svg", size);
  // Tested on the size from the file system, so an oversized file is not loaded at all. A missing
  // file already throws at file_size.
  if (size > budget.max_bytes) return problem(obs, "svg_resource_limit");
  std::shared_ptr<const svg::Document> doc;
  try {
    doc = svg::parse_svg_file(path, budget);
  } catch (const svg::SVGError& e) {
    return problem(obs, e.code());
  }
  auto m = svgmeasure::measure(*doc);
  if (m.size_mm) {
    obs["size_mm"] = Json::array({(*m.size_mm)[0], (*m.size_mm)[1]});
    // Millimetres to points: 101.6 / 25.4 * 72 = 288.
    obs["size_pt"] = Json::array({(*m.size_mm)[0] / 25.4 * 72.0, (*m.size_mm)[1] / 25.4 * 72.0});
  } else {
    obs["size_mm"] = nullptr;
    obs["size_pt"] = nullptr;
  }
  // Integrity says that the document was parsed; a bad viewBox is a fault of structure and is
  // judged separately. An absent answer about the viewBox does not count as bad.
  obs["integrity"] = "verified";
  bool bad_box = m.viewbox_ok.has_value() && !*m.viewbox_ok;
  obs["structure"] = bad_box ? "failed" : "verified";
  if (bad_box) obs["problems"].push_back("svg_invalid_viewbox");
  obs["viewbox_ok"] = m.viewbox_ok ? Json(*m.viewbox_ok) : Json(nullptr);
  obs["fonts_used"] = Json::array();
  int64_t paths = 0, texts = 0, images = 0;
  Json lines = Json::array();
  svgmeasure::walk_painted(*doc, [&](size_t at, const std::string& tag) {
    if (tag == "line" || tag == "path" || tag == "rect" || tag == "circle" || tag == "ellipse" || tag == "polygon" ||
        tag == "polyline") {
      ++paths;
    } else if (tag == "image") {
      ++images;
    } else if (tag == "text") {
      ++texts;
      // The text element's content is collected as one line, so its nested parts need no count of
      // their own.
      lines.push_back(svgmeasure::itertext(*doc, at));
    }
    return true;
  });
  obs["census"] = Json{{"paths", paths}, {"text", texts}, {"images", images}};
  bool vec = paths || texts;
  obs["carrier"] = vec && images ? "mixed" : vec ? "vector" : images ? "raster" : "empty";
  obs["text_lines"] = lines;
  // Without text elements it cannot be told whether letters were drawn as paths or there were
  // none, and the value says as much.
  obs["text_mode"] = texts ? "text" : "outlines_or_absent";
  return obs;
}

}  // namespace quorvel::observation
