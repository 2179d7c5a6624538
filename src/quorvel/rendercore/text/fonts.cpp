/*
 * Loads the list of approved font faces, parses font files by hand, and pairs the two by file
 * digest. Control runs through discover: it takes a checked allowlist, walks a folder, hashes the
 * candidate files in parallel, then one by one looks up the digest, parses the face with read_sfnt
 * and compares its kind with the registered format. Parsing goes through a bounds-checked view, so
 * a short file ends in SfntError rather than a stray read. What a file fails on is recorded as a
 * rejection, while a bad allowlist throws. The lookups at the end only read the finished registry;
 * a plain family lookup throws on a miss, the CJK one returns null.
 */
#include "quorvel/rendercore/text/fonts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <system_error>
#include <thread>

#include "core/hashing.h"
#include "core/mappedfile.h"
#include "core/parallel.h"
#include "core/process.h"
#include "core/strutil.h"
#include "quorvel/base/locate.h"

namespace quorvel::rendercore::fonts {

namespace fs = std::filesystem;
using core::Json;

// ----------------------------------------------------------------- records

const ApprovedFace* Allowlist::face(std::string_view face_id) const {
  for (const auto& f : faces)
    if (f.face_id == face_id) return &f;
  return nullptr;
}

// The pointers refer to elements of faces, so the map is valid only while this Allowlist lives and
// its vector is not changed. If two entries shared a digest, emplace would keep the earlier one.
std::map<std::string, const ApprovedFace*> Allowlist::by_sha256() const {
  std::map<std::string, const ApprovedFace*> out;
  for (const auto& f : faces) out.emplace(f.sha256, &f);
  return out;
}

// Binary search, which relies on entries_ being sorted by code point with no repeats;
// sorted_first_wins establishes both before a Cmap is built from a file.
std::optional<uint32_t> Cmap::glyph(uint32_t cp) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), cp,
                             [](const std::pair<uint32_t, uint32_t>& e, uint32_t v) { return e.first < v; });
  // lower_bound stops at the first entry not below cp, so a hit still needs the equality test.
  // With entries for 65 and 70, a query for 67 lands on 70 and has to give no glyph.
  if (it == entries_.end() || it->first != cp) return std::nullopt;
  return it->second;
}

// Identity and style come from the allowlist entry, while the PostScript name and units per em
// come from the parsed file. The initialiser is positional, so its order must follow the fields of
// ir::FontResource.
ir::FontResource FaceRecord::resource() const {
  return ir::FontResource{approved.face_id, approved.sha256,   approved.family,   approved.bold, approved.italic,
                          approved.format,  info.postscript_name, info.units_per_em, face_index};
}


// --------------------------------------------------------------- allowlist

fs::path allowlist_path() { return locate::shipped_resource("fonts_allowlist.json"); }

namespace {

// Accepts lowercase digits only, so callers pass the text through lower first. Digests are later
// compared as plain strings, where a difference in case would be a mismatch.
bool hex64(const std::string& s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Changes ASCII letters only and ignores the locale, which suits hex digests and file extensions;
// other bytes pass through unchanged.
std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Gives every allowlist failure the same code and puts the path first in the message. Being
// noreturn, it lets callers go on without an else branch.
[[noreturn]] void invalid(const fs::path& path, const std::string& what) {
  throw FontsUnavailable("allowlist_invalid", path.string() + ": " + what);
}

// Throws invalid_argument rather than FontsUnavailable, because the caller catches it and adds the
// path and face id that are not known here.
std::string req_text(const Json& e, const char* key) {
  if (!e.contains(key)) throw std::invalid_argument(std::string("缺字段 ") + key);
  if (!e.at(key).is_string()) throw std::invalid_argument(std::string(key) + " 不是字符串");
  return e.at(key).get<std::string>();
}

// Numbers count as truth values too: 0 is false and any other number is true. Text such as "true"
// is refused.
bool req_bool(const Json& e, const char* key) {
  if (!e.contains(key)) throw std::invalid_argument(std::string("缺字段 ") + key);
  const Json& v = e.at(key);
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  throw std::invalid_argument(std::string(key) + " 不是真假值");
}

}  // namespace

// All or nothing: the first bad face or licence record throws, and no partly filled list is
// returned. Faces are read before licences because the cross-check between them needs both
// complete.
Allowlist load_allowlist(const std::optional<fs::path>& given) {
  fs::path path = given ? *given : allowlist_path();
  Json doc;
  try {
    std::ifstream in(path, std::ios::binary);
    // A failed stream open need not set errno, so ENOENT stands in for zero and the error never
    // carries a success code.
    if (!in) throw std::system_error(errno ? errno : ENOENT, std::generic_category(), "cannot open");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    doc = core::parse_json(text);
  } catch (const std::exception& e) {
    invalid(path, e.what());
  }
  // The type is tested before the value is read, and the comparison is made in double, so both 1
  // and 1.0 are accepted.
  if (!doc.is_object() || !doc.contains("schema") || !doc.at("schema").is_number() ||
      doc.at("schema").get<double>() != ALLOWLIST_SCHEMA)
    invalid(path, "schema 不是 1");
  Allowlist out;
  const Json faces = doc.value("faces", Json::object());
  if (!faces.is_object()) invalid(path, "faces 不是对象");
  std::set<std::string> seen;
  for (auto it = faces.begin(); it != faces.end(); ++it) {
    const std::string& id = it.key();
    ApprovedFace f;
    f.face_id = id;
    try {
      const Json& e = it.value();
      if (!e.is_object()) throw std::invalid_argument("不是对象");
      f.file = req_text(e, "file");
      // Lowered here and checked for shape after the try block, so an upper-case digest in the
      // list is accepted and stored in lower case.
      f.sha256 = lower(req_text(e, "sha256"));
      f.family = req_text(e, "family");
      f.bold = req_bool(e, "bold");
      f.italic = req_bool(e, "italic");
      f.format = req_text(e, "format");
      f.license = req_text(e, "license");
      f.license_file = req_text(e, "license_file");
      if (!e.contains("source") || !e.at("source").is_object()) throw std::invalid_argument("source 不是对象");
      f.source = e.at("source");
      f.notice = req_text(e, "notice");
      // The only optional key of a face. When it is absent the index stays 0, the value that
      // read_sfnt requires for a file that is not a collection.
      if (e.contains("face_index")) {
        const Json& fi = e.at("face_index");
        if (!fi.is_number_integer() || fi.get<int64_t>() < 0 || fi.get<int64_t>() > 1023)
          throw std::invalid_argument("face_index 不是 0 到 1023 的整数");
        f.face_index = fi.get<int64_t>();
      }
    } catch (const std::exception& e) {
      invalid(path, id + ": " + e.what());
    }
    if (!hex64(f.sha256)) invalid(path, id + ": sha256 不合形状");
    // One digest may belong to one entry only, since discover maps a file's digest to a single
    // entry. Two faces of the same collection file therefore cannot both be listed.
    if (!seen.insert(f.sha256).second) invalid(path, id + ": sha256 重复");
    out.faces.push_back(std::move(f));
  }
  if (out.faces.empty()) invalid(path, "没有任何脸");
  const Json lic = doc.value("license_files", Json::object());
  if (!lic.is_object()) invalid(path, "license_files 不是对象");
  for (auto it = lic.begin(); it != lic.end(); ++it) {
    const Json& v = it.value();
    std::string sha = v.is_object() && v.contains("file_sha256") && v.at("file_sha256").is_string()
                          ? lower(v.at("file_sha256").get<std::string>())
                          : "";
    if (!hex64(sha)) invalid(path, "许可证 " + it.key() + " 缺 file_sha256");
    Json copy = v;
    // The stored copy keeps the other keys of the record and replaces only the digest with its
    // lowercase form.
    copy["file_sha256"] = sha;
    out.license_files[it.key()] = std::move(copy);
  }
  // Runs after all licences are loaded, so a face that names an unregistered licence fails the
  // load.
  for (const auto& f : out.faces)
    if (!out.license_files.contains(f.license_file)) invalid(path, f.face_id + " 指向没登记的许可证 " + f.license_file);
  // Handled more leniently than the rest: a value that is not an array is ignored, and array items
  // that are not strings are skipped without an error.
  const Json obligations = doc.value("obligations", Json::array());
  if (obligations.is_array())
    for (const auto& o : obligations)
      if (o.is_string()) out.obligations.push_back(o.get<std::string>());
  return out;
}

fs::path fonts_dir() {
  auto env = core::env_get(FONTS_DIR_ENV);
  if (env && !env->empty()) return fs::path(*env);
  return allowlist_path().parent_path() / "fonts";
}

std::string sha256_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::system_error(errno ? errno : ENOENT, std::generic_category(), path.string());
  core::Sha256 h;
  std::string buf(65536, '\0');
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    std::streamsize n = in.gcount();
    if (n > 0) h.update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  // Only bad marks a real read error here; fail is also set by a normal end of file. Without this
  // test, a digest of a half-read file would be returned as if complete.
  if (in.bad()) throw std::system_error(EIO, std::generic_category(), path.string());
  return h.hex_digest();
}

// -------------------------------------------------------------- sfnt reader

namespace {

// Bounds-checked big-endian reads over the whole file.
class Bytes {
 public:
  explicit Bytes(std::string_view d) : d_(d) {}
  size_t size() const { return d_.size(); }
  // The second test subtracts instead of adding, because at + n could wrap for huge values. The
  // first test guarantees that the subtraction cannot go below zero.
  void need(uint64_t at, uint64_t n) const {
    if (at > d_.size() || n > d_.size() - at) throw SfntError("truncated", "字体文件被截断");
  }
  uint32_t u8(uint64_t at) const {
    need(at, 1);
    return static_cast<unsigned char>(d_[at]);
  }
  uint32_t u16(uint64_t at) const {
    need(at, 2);
    return static_cast<uint32_t>(static_cast<unsigned char>(d_[at]) << 8 | static_cast<unsigned char>(d_[at + 1]));
  }
  // The 16 bits are reinterpreted as two's complement: 0xFF38 reads as -200, as a typical
  // descender would.
  int32_t s16(uint64_t at) const { return static_cast<int16_t>(u16(at)); }
  uint32_t u32(uint64_t at) const { return u16(at) << 16 | u16(at + 2); }
  // Returns a window onto the underlying bytes, not a copy, so it must not outlive the buffer or
  // mapping behind this object.
  std::string_view view(uint64_t at, uint64_t n) const {
    need(at, n);
    return d_.substr(at, n);
  }

 private:
  std::string_view d_;
};

struct Table {
  uint64_t offset = 0, length = 0;
};

void append_utf8(std::string& out, uint32_t cp) { core::append_utf8(out, static_cast<char32_t>(cp)); }

// Decodes big-endian UTF-16 and does not fail on bad input: a lone surrogate or a trailing odd
// byte becomes U+FFFD.
std::string utf16be(std::string_view s) {
  std::string out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    uint32_t u = static_cast<unsigned char>(s[i]) << 8 | static_cast<unsigned char>(s[i + 1]);
    if (u >= 0xD800 && u < 0xDC00 && i + 3 < s.size()) {
      uint32_t l = static_cast<unsigned char>(s[i + 2]) << 8 | static_cast<unsigned char>(s[i + 3]);
      if (l >= 0xDC00 && l < 0xE000) {
        // Joins a surrogate pair. For D83D DE00 this is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        // The extra step of 2 then skips the low half, which would otherwise be decoded again as a
        // lone surrogate.
        append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (l - 0xDC00));
        i += 2;
        continue;
      }
    }
    append_utf8(out, (u >= 0xD800 && u < 0xE000) ? 0xFFFD : u);
  }
  if (s.size() % 2) append_utf8(out, 0xFFFD);
  return out;
}

// Mac OS Roman, bytes 0x80 to 0xFF.
constexpr uint16_t MAC_ROMAN[128] = {
    0x00C4, 0x00C5, 0x00C7, 0x00C9, 0x00D1, 0x00D6, 0x00DC, 0x00E1, 0x00E0, 0x00E2, 0x00E4, 0x00E3, 0x00E5,
    0x00E7, 0x00E9, 0x00E8, 0x00EA, 0x00EB, 0x00ED, 0x00EC, 0x00EE, 0x00EF, 0x00F1, 0x00F3, 0x00F2, 0x00F4,
    0x00F6, 0x00F5, 0x00FA, 0x00F9, 0x00FB, 0x00FC, 0x2020, 0x00B0, 0x00A2, 0x00A3, 0x00A7, 0x2022, 0x00B6,
    0x00DF, 0x00AE, 0x00A9, 0x2122, 0x00B4, 0x00A8, 0x2260, 0x00C6, 0x00D8, 0x221E, 0x00B1, 0x2264, 0x2265,
    0x00A5, 0x00B5, 0x2202, 0x2211, 0x220F, 0x03C0, 0x222B, 0x00AA, 0x00BA, 0x03A9, 0x00E6, 0x00F8, 0x00BF,
    0x00A1, 0x00AC, 0x221A, 0x0192, 0x2248, 0x2206, 0x00AB, 0x00BB, 0x2026, 0x00A0, 0x00C0, 0x00C3, 0x00D5,
    0x0152, 0x0153, 0x2013, 0x2014, 0x201C, 0x201D, 0x2018, 0x2019, 0x00F7, 0x25CA, 0x00FF, 0x0178, 0x2044,
    0x20AC, 0x2039, 0x203A, 0xFB01, 0xFB02, 0x2021, 0x00B7, 0x201A, 0x201E, 0x2030, 0x00C2, 0x00CA, 0x00C1,
    0x00CB, 0x00C8, 0x00CD, 0x00CE, 0x00CF, 0x00CC, 0x00D3, 0x00D4, 0xF8FF, 0x00D2, 0x00DA, 0x00DB, 0x00D9,
    0x0131, 0x02C6, 0x02DC, 0x00AF, 0x02D8, 0x02D9, 0x02DA, 0x00B8, 0x02DD, 0x02DB, 0x02C7};

// Bytes below 0x80 are ASCII and map to themselves; the others index the table from 0x80. Byte
// 0x8E takes entry 14, which is U+00E9.
std::string mac_roman(std::string_view s) {
  std::string out;
  for (unsigned char c : s) append_utf8(out, c < 0x80 ? c : MAC_ROMAN[c - 0x80]);
  return out;
}

// Fills family from name ID 1 and psname from name ID 6, and leaves an argument untouched when no
// usable record exists, so that read_sfnt can fall back to the file name.
void read_names(const Bytes& b, const Table& t, std::string& family, std::string& psname) {
  uint32_t count = b.u16(t.offset + 2);
  uint64_t storage = t.offset + b.u16(t.offset + 4);
  // Indexed directly by name ID, so seven slots are enough for IDs 1 and 6.
  std::optional<std::string> names[7];
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t r = t.offset + 6 + 12ull * i;
    uint32_t platform = b.u16(r), encoding = b.u16(r + 2), language = b.u16(r + 4), id = b.u16(r + 6);
    uint32_t length = b.u16(r + 8), offset = b.u16(r + 10);
    if (id != 1 && id != 6) continue;
    // The first accepted record of an ID wins, whether it is a Windows or a Mac one, so the order
    // in the table decides.
    if (names[id]) continue;
    // Language 1033 is US English. Windows strings are decoded as UTF-16, Mac ones as Mac Roman.
    bool windows = platform == 3 && (encoding == 0 || encoding == 1 || encoding == 10) && language == 1033;
    bool mac = platform == 1 && encoding == 0;
    if (!windows && !mac) continue;
    std::string_view raw = b.view(storage + offset, length);
    names[id] = windows ? utf16be(raw) : mac_roman(raw);
  }
  if (names[1]) family = *names[1];
  if (names[6]) psname = *names[6];
}

using Entries = std::vector<std::pair<uint32_t, uint32_t>>;

// Called with the size a range claims, before it is expanded, so an oversized claim costs no
// memory. A single range 0 to 0x10FFFF is exactly 0x110000 entries and passes; one more entry
// throws.
void cap_check(size_t have, uint64_t more) {
  if (have + more > MAX_CMAP_ENTRIES)
    throw SfntError("cmap_cap", "cmap 映射超过 " + std::to_string(MAX_CMAP_ENTRIES) + " 个码位的上限");
}

// Reads a segment-mapped subtable for 16-bit code points. The output follows segment order and may
// hold repeats; sorted_first_wins settles that later.
Entries format4(const Bytes& b, uint64_t at) {
  Entries out;
  // This field holds twice the segment count, which is also the byte length of each parallel
  // array. The starts lie 2 bytes further on because a padding word follows the ends.
  uint32_t s = b.u16(at + 6);
  uint64_t ends = at + 14, starts = at + 16 + s, deltas = at + 16 + 2ull * s, ranges = at + 16 + 3ull * s;
  for (uint32_t k = 0; k < s / 2; ++k) {
    uint32_t start = b.u16(starts + 2ull * k), end = b.u16(ends + 2ull * k);
    uint32_t delta = b.u16(deltas + 2ull * k), range = b.u16(ranges + 2ull * k);
    // A segment starting at 0xFFFF is the closing marker of the table and carries no character.
    if (start == 0xFFFF) continue;
    if (end >= start) cap_check(out.size(), uint64_t(end) - start + 1);
    for (uint32_t cp = start; cp <= end && cp <= 0xFFFF; ++cp) {
      uint32_t gid;
      if (range == 0) {
        // The delta works modulo 65536, which is how negative shifts are stored: 0x41 + 0xFFC4 =
        // 0x10005, masked to glyph 5.
        gid = (cp + delta) & 0xFFFF;
      } else {
        // The range value is a byte distance from its own slot in the array. For segment 2 with
        // range 8 and the fourth code point, the address is ranges + 4 + 8 + 6.
        gid = b.u16(ranges + 2ull * k + range + 2ull * (cp - start));
        // Zero read from the array means no glyph and must stay zero; adding the delta first would
        // turn it into a false mapping.
        if (gid != 0) gid = (gid + delta) & 0xFFFF;
      }
      if (gid != 0) out.emplace_back(cp, gid);
    }
  }
  return out;
}

Entries format12(const Bytes& b, uint64_t at) {
  Entries out;
  uint32_t groups = b.u32(at + 12);
  // Checks the whole group array at once, so an inflated group count fails before any group is
  // expanded.
  b.need(at + 16, 12ull * groups);
  for (uint32_t i = 0; i < groups; ++i) {
    uint64_t g = at + 16 + 12ull * i;
    uint32_t start = b.u32(g), end = b.u32(g + 4), glyph = b.u32(g + 8);
    if (end < start) continue;
    cap_check(out.size(), uint64_t(end) - start + 1);
    // The counter is 64 bits wide because end may be 0xFFFFFFFF; a 32-bit counter would wrap to 0
    // and never pass it.
    for (uint64_t cp = start; cp <= end; ++cp) {
      uint64_t gid = glyph + (cp - start);
      if (gid != 0 && gid <= 0xFFFFFFFFull) out.emplace_back(static_cast<uint32_t>(cp), static_cast<uint32_t>(gid));
    }
  }
  return out;
}

// The stable sort keeps equal code points in table order, so the loop retains the mapping that
// came first. From (65,3), (66,4), (65,9) the result is (65,3), (66,4).
Cmap sorted_first_wins(Entries e) {
  std::stable_sort(e.begin(), e.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  Entries out;
  out.reserve(e.size());
  for (const auto& p : e)
    if (out.empty() || out.back().first != p.first) out.push_back(p);
  return Cmap(std::move(out));
}

// Chooses one subtable and never merges two. Format 12 is preferred whenever it yields an entry,
// since it can reach code points above 0xFFFF; with no usable subtable the map is empty, which is
// not an error.
Cmap read_cmap(const Bytes& b, const Table& t) {
  uint32_t count = b.u16(t.offset + 2);
  std::optional<Entries> f4, f12;
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t r = t.offset + 4 + 8ull * i;
    uint32_t platform = b.u16(r);
    if (platform != 0 && platform != 3) continue;
    uint64_t at = t.offset + b.u32(r + 4);
    uint32_t format = b.u16(at);
    if (format == 4 && !f4) {
      Entries e = format4(b, at);
      // An empty result leaves the slot unset, so a later subtable of the same format still gets
      // its chance.
      if (!e.empty()) f4 = std::move(e);
    } else if (format == 12 && !f12) {
      Entries e = format12(b, at);
      if (!e.empty()) f12 = std::move(e);
    }
  }
  if (f12) return sorted_first_wins(std::move(*f12));
  if (f4) return sorted_first_wins(std::move(*f4));
  return Cmap();
}

}  // namespace

// When data is given, path serves only for the fallback names and the file is not opened.
// Otherwise the mapping made here lives until return, which is enough because SfntInfo holds its
// own strings and entries.
SfntInfo read_sfnt(const fs::path& path, int64_t face_index, std::optional<std::string_view> data) {
  std::unique_ptr<core::MappedFile> mapped;
  if (!data) {
    mapped = std::make_unique<core::MappedFile>(path);
    data = mapped->bytes();
  }
  Bytes b(*data);
  if (b.size() < 12) throw SfntError("truncated", "字体文件不足 12 字节");
  uint64_t offset = 0;
  if (data->substr(0, 4) == "ttcf") {
    if (b.size() < 16) throw SfntError("truncated", "字体集合头被截断");
    uint32_t count = b.u32(8);
    if (face_index < 0 || face_index >= count)
      throw SfntError("face_index", "字体集合只有 " + std::to_string(count) + " 个脸，没有第 " +
                                        std::to_string(face_index) + " 个");
    // The face offsets form an array of 4-byte values after the 12-byte collection header, so face
    // 2 has its offset at byte 20.
    b.need(12 + 4ull * face_index, 4);
    offset = b.u32(12 + 4ull * face_index);
    if (offset + 12 > b.size()) throw SfntError("truncated", "字体集合的脸偏移越界");
  } else if (face_index != 0) {
    throw SfntError("face_index", "单脸字体文件没有第 " + std::to_string(face_index) + " 个脸");
  }
  std::string_view sig = b.view(offset, 4);
  if (sig != std::string_view("\x00\x01\x00\x00", 4) && sig != "OTTO" && sig != "true")
    throw SfntError("signature", "不认识的字体签名");
  uint32_t num_tables = b.u16(offset + 4);
  std::map<std::string, Table> tables;
  for (uint32_t i = 0; i < num_tables; ++i) {
    uint64_t r = offset + 12 + 16ull * i;
    std::string tag(b.view(r, 4));
    Table t{b.u32(r + 8), b.u32(r + 12)};
    // Each listed table must lie within the file, even one that is never read here.
    b.need(t.offset, t.length);
    tables[tag] = t;  // a repeated tag keeps its last record
  }
  // The required tables are confirmed first, so the bracket lookups below find existing entries
  // and cannot insert blank ones.
  for (const char* need : {"head", "OS/2", "name", "cmap", "maxp"})
    if (!tables.count(need)) throw SfntError("missing_table", std::string("缺少 ") + need + " 表");
  SfntInfo info;
  const Table head = tables["head"], os2 = tables["OS/2"], maxp = tables["maxp"];
  info.units_per_em = static_cast<int>(b.u16(head.offset + 18));
  // A zero has to be refused here because FaceRecord divides the ascender and descender by this
  // value.
  if (info.units_per_em == 0) throw SfntError("units_per_em", "units_per_em 为 0");
  info.mac_style = static_cast<int>(b.u16(head.offset + 44));
  info.fs_type = static_cast<int>(b.u16(os2.offset + 8));
  info.fs_selection = static_cast<int>(b.u16(os2.offset + 62));
  info.ascender = b.s16(os2.offset + 68);
  info.descender = b.s16(os2.offset + 70);
  info.num_glyphs = static_cast<int>(b.u16(maxp.offset + 4));
  read_names(b, tables["name"], info.family_name, info.postscript_name);
  std::string stem = path.stem().string();
  if (info.family_name.empty()) info.family_name = stem;
  if (info.postscript_name.empty()) info.postscript_name = stem;
  info.cmap = read_cmap(b, tables["cmap"]);
  for (const auto& [tag, t] : tables) info.tables.insert(tag);
  return info;
}

// The excluded tables are tested first, since a variable or colour font may well contain glyf too
// and would otherwise pass as truetype.
std::optional<std::string> font_kind(const std::set<std::string>& t) {
  for (const char* bad : {"fvar", "CFF2", "CBDT", "COLR", "sbix", "SVG "})
    if (t.count(bad)) return std::nullopt;
  if (t.count("glyf")) return "truetype";
  if (t.count("CFF ")) return "cff-cid";
  return std::nullopt;
}

// Copies the face's header and table records, then lays its tables out again from the start of a
// new file. Only the offset in each record is rewritten; tag, checksum and length stay as read.
std::string single_face_file(std::string_view d, int64_t index) {
  auto u16 = [&](size_t o) -> uint32_t {
    if (o + 2 > d.size()) throw SfntError("truncated", "collection truncated");
    return (uint32_t(uint8_t(d[o])) << 8) | uint8_t(d[o + 1]);
  };
  auto u32 = [&](size_t o) -> uint32_t { return (u16(o) << 16) | u16(o + 2); };
  if (d.size() < 12 || d.substr(0, 4) != "ttcf") throw SfntError("signature", "not a font collection");
  uint32_t count = u32(8);
  if (index < 0 || static_cast<uint64_t>(index) >= count) throw SfntError("face_index", "no such face in the collection");
  size_t base = u32(12 + 4 * static_cast<size_t>(index));
  uint32_t n = u16(base + 4);
  struct Table {
    std::string record;
    size_t off, len;
  };
  std::vector<Table> tables;
  for (uint32_t i = 0; i < n; ++i) {
    size_t rec = base + 12 + 16 * size_t(i);
    if (rec + 16 > d.size()) throw SfntError("truncated", "collection truncated");
    size_t off = u32(rec + 8), len = u32(rec + 12);
    if (off + len > d.size()) throw SfntError("truncated", "table past the end of the collection");
    tables.push_back({std::string(d.substr(rec, 16)), off, len});
  }
  auto put32 = [](std::string& s, size_t at, uint32_t v) {
    for (int k = 0; k < 4; ++k) s[at + k] = static_cast<char>((v >> (24 - 8 * k)) & 0xFF);
  };
  std::string out(d.substr(base, 12));
  // Table data begins right after the 12-byte header and the 16-byte records. With 10 tables that
  // is byte 172; if the first table has 54 bytes it is padded to 56, and the second starts at 228.
  size_t data_at = 12 + 16 * tables.size();
  std::string body;
  for (auto& t : tables) {
    std::string rec = t.record;
    // Must be computed before the table is appended, while the body size still marks where this
    // table begins.
    put32(rec, 8, static_cast<uint32_t>(data_at + body.size()));
    out += rec;
    body.append(d.substr(t.off, t.len));
    while (body.size() % 4) body.push_back('\0');
  }
  return out + body;
}

std::string cjk_family_of(std::string_view family) { return family == "serif" ? "cjk-serif" : "cjk"; }

// ----------------------------------------------------------------- registry

namespace {

bool font_extension(const fs::path& p) {
  std::string ext = lower(p.extension().string());
  return ext == ".ttf" || ext == ".otf" || ext == ".ttc" || ext == ".otc";
}

}  // namespace

// A missing folder does not throw here: the result has no faces and lists every allowlisted id as
// missing. record_for reports the absent folder when a face is asked for.
FontRegistry FontRegistry::discover(const std::optional<fs::path>& folder, const std::optional<Allowlist>& allowlist) {
  FontRegistry reg;
  reg.allowlist_ = allowlist ? *allowlist : load_allowlist();
  reg.root_ = folder ? *folder : fonts_dir();
  std::error_code ec;
  if (fs::is_directory(reg.root_, ec)) {
    std::vector<fs::path> files;
    for (auto it = fs::recursive_directory_iterator(reg.root_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      std::error_code fec;
      if (font_extension(it->path()) && fs::is_regular_file(it->path(), fec)) files.push_back(it->path());
    }
    // Directory order is unspecified, so sorting makes the face order, the rejection order and the
    // choice between identical copies repeatable.
    std::sort(files.begin(), files.end());
    // The collections are large: they are mapped and hashed on a few
    // threads (leaving a processor to a child process that is starting
    // meanwhile), then checked one after the other in path order.
    struct Hashed {
      std::unique_ptr<core::MappedFile> mapped;
      std::string sha, error;
    };
    std::vector<Hashed> hashed(files.size());
    // hardware_concurrency may return 0, so at least 1 is passed on, and at most 4.
    const size_t threads = core::threads_beside_held(std::max(1u, std::min(4u, std::thread::hardware_concurrency())));
    // Each task writes only its own element of a vector that was sized beforehand, so no lock is
    // needed. Exceptions are caught inside the task, so one unreadable file does not stop the
    // others.
    core::parallel_for(files.size(), threads, [&](size_t i) {
      try {
        hashed[i].mapped = std::make_unique<core::MappedFile>(files[i]);
        hashed[i].sha = core::sha256_hex(hashed[i].mapped->bytes());
      } catch (const std::exception& e) {
        hashed[i].mapped.reset();
        hashed[i].error = e.what();
      }
    });
    // Points into the allowlist held by reg, so that list must not change while the loop runs.
    auto by_sha = reg.allowlist_.by_sha256();
    for (size_t fi = 0; fi < files.size(); ++fi) {
      const fs::path& file = files[fi];
      std::string rel = fs::relative(file, reg.root_, ec).generic_string();
      if (!hashed[fi].mapped) {
        reg.rejected_.push_back({rel, "", "unreadable: " + hashed[fi].error});
        continue;
      }
      // Taking ownership here unmaps the file at the end of this iteration, so mappings are let go
      // one by one as the files are checked.
      std::unique_ptr<core::MappedFile> mapped = std::move(hashed[fi].mapped);
      std::string sha = std::move(hashed[fi].sha);
      auto hit = by_sha.find(sha);
      if (hit == by_sha.end()) {
        reg.rejected_.push_back({rel, sha, "not_in_allowlist"});
        continue;
      }
      const ApprovedFace& entry = *hit->second;
      SfntInfo info;
      try {
        info = read_sfnt(file, entry.face_index, mapped->bytes());
      } catch (const SfntError& e) {
        reg.rejected_.push_back({rel, sha, std::string("unreadable: ") + e.what()});
        continue;
      }
      auto kind = font_kind(info.tables);
      // An empty kind is unequal to any string, so an unsupported font is rejected whatever format
      // its entry names.
      if (kind != entry.format) {
        reg.rejected_.push_back(
            {rel, sha, "format_mismatch: 登记为 " + entry.format + "，文件是 " + kind.value_or("不支持的格式")});
        continue;
      }
      bool taken = std::any_of(reg.faces_.begin(), reg.faces_.end(),
                               [&](const auto& f) { return f.first == entry.face_id; });
      // A second file with the same bytes is passed over without a rejection record; the copy
      // first in path order keeps the id.
      if (taken) continue;
      FaceRecord rec;
      rec.approved = entry;
      rec.path = file;
      rec.info = std::move(info);
      rec.face_index = entry.face_index;
      reg.faces_.emplace_back(entry.face_id, std::move(rec));
    }
  }
  // An id counts as missing both when no file has its digest and when a matching file was rejected
  // for its content.
  for (const auto& f : reg.allowlist_.faces)
    if (std::none_of(reg.faces_.begin(), reg.faces_.end(), [&](const auto& x) { return x.first == f.face_id; }))
      reg.missing_.push_back(f.face_id);
  std::sort(reg.missing_.begin(), reg.missing_.end());
  return reg;
}

// The returned reference points into this registry and is valid only while it lives. The folder is
// examined only after a miss, to tell an absent directory from an absent face.
const FaceRecord& FontRegistry::record_for(std::string_view family, bool bold, bool italic) const {
  for (const auto& [id, rec] : faces_)
    if (rec.approved.family == family && rec.approved.bold == bold && rec.approved.italic == italic) return rec;
  std::error_code ec;
  if (!fs::is_directory(root_, ec))
    throw FontsUnavailable("fonts_dir_missing", "字体目录不存在: " + root_.string(),
                           Json{{"folder", root_.string()}});
  std::string missing;
  for (const auto& m : missing_) missing += (missing.empty() ? "" : ", ") + m;
  throw FontsUnavailable("face_missing",
                         "没有批准的字体: family=" + std::string(family) + " bold=" + (bold ? "true" : "false") +
                             " italic=" + (italic ? "true" : "false") + "（目录 " + root_.string() + "；缺: " +
                             (missing.empty() ? "无" : missing) + "）",
                         Json{{"family", family}, {"bold", bold}, {"italic", italic}, {"missing", missing_}});
}

// Italic is not part of the match, and a missing weight gives null rather than the other weight,
// so callers must test the result.
const FaceRecord* FontRegistry::cjk_record(std::string_view family, bool bold) const {
  std::string cjk = cjk_family_of(family);
  for (const auto& [id, rec] : faces_)
    if (rec.approved.family == cjk && rec.approved.bold == bold) return &rec;
  return nullptr;
}

Json FontRegistry::to_payload() const {
  // Sorts pointers, which avoids copying records with their character maps and leaves faces_ in
  // discovery order.
  std::vector<const std::pair<std::string, FaceRecord>*> sorted;
  for (const auto& f : faces_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
  Json faces = Json::object();
  std::error_code ec;
  for (const auto* f : sorted) {
    const FaceRecord& r = f->second;
    faces[f->first] = Json{{"file", fs::relative(r.path, root_, ec).generic_string()},
                           {"sha256", r.approved.sha256},
                           {"postscript_name", r.info.postscript_name},
                           {"units_per_em", r.info.units_per_em},
                           {"glyphs", r.info.num_glyphs},
                           {"license", r.approved.license}};
  }
  Json rejected = Json::array();
  for (const auto& r : rejected_) rejected.push_back(Json{{"file", r.file}, {"sha256", r.sha256}, {"reason", r.reason}});
  return Json{{"root", root_.string()}, {"faces", faces}, {"missing", missing_}, {"rejected", rejected}};
}

}  // namespace quorvel::rendercore::fonts
