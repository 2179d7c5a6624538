/*
 * Maps the glyph indexes of a CID-keyed CFF font inside an OpenType wrapper to CIDs, working on
 * the raw bytes. glyph_cids finds the CFF table with sfnt_table, then opens a second Reader on
 * that table alone, so offsets inside it count from its own start. From there the order is fixed
 * by the format: the header gives the place of the Name INDEX, whose end is the start of the Top
 * DICT INDEX, whose first entry gives the offsets of CharStrings and charset. CharStrings supplies
 * the glyph count and charset the CIDs. A read that fails or a structure that does not fit gives
 * no table rather than a partial one.
 */
#include "quorvel/rendercore/child/cffcid.h"

namespace quorvel::rendercore::cffcid {

namespace {

// Bounds-checked big-endian reads of one byte string; a read past its end
// marks the reader failed and yields 0.
struct Reader {
  std::string_view b;
  // Stays set once a read fails, so a caller may do several reads and test it once before using
  // the values.
  bool bad = false;
  uint32_t u(size_t at, int n) {
    // Testing `at` against the size first keeps the subtraction from wrapping, and no sum is
    // formed that could overflow.
    if (n < 1 || n > 4 || at > b.size() || b.size() - at < static_cast<size_t>(n)) {
      bad = true;
      return 0;
    }
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    return v;
  }
};

// One INDEX at `at`: its entries as [begin, end) offsets into the CFF, and
// the offset just past it.
struct Index {
  std::vector<std::pair<size_t, size_t>> entries;
  size_t end = 0;
};

std::optional<Index> read_index(Reader& r, size_t at) {
  Index out;
  uint32_t count = r.u(at, 2);
  if (r.bad) return std::nullopt;
  // An empty INDEX is the two count bytes alone, with no offset size or offset array after them.
  if (count == 0) {
    out.end = at + 2;
    return out;
  }
  int off_size = static_cast<int>(r.u(at + 2, 1));
  if (r.bad || off_size < 1 || off_size > 4) return std::nullopt;
  const size_t offsets = at + 3;
  // Offsets count from 1, so the base is the byte before the data. With at = 4, count = 2 and
  // one-byte offsets, the array fills bytes 7 to 9 and data is 9; offsets 1, 4, 6 give the entries
  // [10, 13) and [13, 15).
  const size_t data = offsets + (static_cast<size_t>(count) + 1) * off_size - 1;
  size_t prev = 0;
  for (uint32_t i = 0; i <= count; ++i) {
    size_t off = r.u(offsets + static_cast<size_t>(i) * off_size, off_size);
    // Offsets may repeat, which gives an empty entry, but may not fall. The last is therefore the
    // largest, and the one check of `end` below bounds all the entries.
    if (r.bad || off < 1 || (i > 0 && off < prev)) return std::nullopt;
    if (i > 0) out.entries.emplace_back(data + prev, data + off);
    prev = off;
  }
  out.end = data + prev;
  if (out.end > r.b.size()) return std::nullopt;
  return out;
}

struct TopDict {
  std::optional<int64_t> charset, charstrings;
  bool ros = false;
};

// The operators of a Top DICT that matter here (charset, CharStrings,
// ROS); nothing when it does not parse.
std::optional<TopDict> read_top_dict(std::string_view d) {
  TopDict out;
  std::vector<int64_t> operands;
  size_t i = 0;
  while (i < d.size()) {
    unsigned b0 = static_cast<unsigned char>(d[i]);
    // Holds `i` by reference, so `k` counts from the start of the token being read.
    auto byte = [&](size_t k) -> std::optional<unsigned> {
      if (i + k >= d.size()) return std::nullopt;
      return static_cast<unsigned char>(d[i + k]);
    };
    if (b0 <= 21) {
      int op = static_cast<int>(b0);
      if (b0 == 12) {
        auto b1 = byte(1);
        if (!b1) return std::nullopt;
        // Two-byte operators are moved to 1200 and up, clear of the one-byte codes 0 to 21; ROS,
        // bytes 12 30, becomes 1230.
        op = 1200 + static_cast<int>(*b1);
        i += 2;
      } else {
        i += 1;
      }
      if (op == 15 && !operands.empty()) out.charset = operands.back();
      if (op == 17 && !operands.empty()) out.charstrings = operands.back();
      if (op == 1230) out.ros = true;
      // Operands precede their operator and belong to it alone; left in place, they could pass for
      // those of the next one.
      operands.clear();
    } else if (b0 == 28) {
      auto b1 = byte(1), b2 = byte(2);
      if (!b1 || !b2) return std::nullopt;
      // The cast restores the sign: bytes ff ff give -1, not 65535.
      operands.push_back(static_cast<int16_t>((*b1 << 8) | *b2));
      i += 3;
    } else if (b0 == 29) {
      uint32_t v = 0;
      for (size_t k = 1; k <= 4; ++k) {
        auto bk = byte(k);
        if (!bk) return std::nullopt;
        v = (v << 8) | *bk;
      }
      operands.push_back(static_cast<int32_t>(v));
      i += 5;
    } else if (b0 == 30) {
      // A real number: nibbles up to the end nibble 0xf. Its value is
      // never one of the offsets read here.
      ++i;
      bool done = false;
      while (i < d.size() && !done) {
        unsigned v = static_cast<unsigned char>(d[i++]);
        done = (v >> 4) == 0xf || (v & 0xf) == 0xf;
      }
      if (!done) return std::nullopt;
      // The 0 holds the operand's place; as a charset or CharStrings offset it is refused by
      // glyph_cids.
      operands.push_back(0);
    } else if (b0 >= 32 && b0 <= 246) {
      operands.push_back(static_cast<int64_t>(b0) - 139);
      i += 1;
    } else if (b0 >= 247 && b0 <= 250) {
      auto b1 = byte(1);
      if (!b1) return std::nullopt;
      // Covers 108 (bytes 247, 0) to 1131 (bytes 250, 255); the next branch mirrors it for -108 to
      // -1131.
      operands.push_back((static_cast<int64_t>(b0) - 247) * 256 + *b1 + 108);
      i += 2;
    } else if (b0 >= 251 && b0 <= 254) {
      auto b1 = byte(1);
      if (!b1) return std::nullopt;
      operands.push_back(-(static_cast<int64_t>(b0) - 251) * 256 - *b1 - 108);
      i += 2;
    } else {
      return std::nullopt;  // 22-27, 31 and 255 are reserved
    }
  }
  return out;
}

// The table with this tag of an sfnt: (offset, length) inside the file.
std::optional<std::pair<size_t, size_t>> sfnt_table(Reader& r, const char* tag) {
  uint32_t tables = r.u(4, 2);
  if (r.bad) return std::nullopt;
  for (uint32_t t = 0; t < tables; ++t) {
    // Table records of 16 bytes follow the 12-byte sfnt header; within one, the offset is at byte
    // 8 and the length at byte 12.
    size_t rec = 12 + static_cast<size_t>(t) * 16;
    if (rec + 16 > r.b.size()) return std::nullopt;
    if (r.b.substr(rec, 4) != std::string_view(tag, 4)) continue;
    size_t off = r.u(rec + 8, 4), len = r.u(rec + 12, 4);
    if (r.bad || off > r.b.size() || r.b.size() - off < len) return std::nullopt;
    return std::make_pair(off, len);
  }
  return std::nullopt;
}

}  // namespace

bool is_opentype_cff(std::string_view font) { return font.size() >= 12 && font.substr(0, 4) == "OTTO"; }

std::optional<std::vector<uint16_t>> glyph_cids(std::string_view font) {
  if (!is_opentype_cff(font)) return std::nullopt;
  Reader sf{font};
  auto table = sfnt_table(sf, "CFF ");
  if (!table) return std::nullopt;
  Reader r{font.substr(table->first, table->second)};
  uint32_t major = r.u(0, 1), hdr = r.u(2, 1);
  if (r.bad || major != 1 || hdr < 4) return std::nullopt;
  auto names = read_index(r, hdr);
  if (!names) return std::nullopt;
  auto tops = read_index(r, names->end);
  if (!tops || tops->entries.empty()) return std::nullopt;
  auto [b, e] = tops->entries.front();
  auto top = read_top_dict(r.b.substr(b, e - b));
  if (!top || !top->ros || !top->charset || !top->charstrings) return std::nullopt;
  // This also keeps negative operands from turning into huge offsets in the size_t casts below.
  if (*top->charstrings <= 0 || *top->charset <= 2) return std::nullopt;  // CID fonts have no predefined charset
  auto strings = read_index(r, static_cast<size_t>(*top->charstrings));
  if (!strings || strings->entries.empty()) return std::nullopt;
  const size_t glyphs = strings->entries.size();
  // The charset leaves out glyph 0, so its CID stays at this 0 and filling starts at glyph 1.
  std::vector<uint16_t> cids(glyphs, 0);
  size_t at = static_cast<size_t>(*top->charset);
  const uint32_t format = r.u(at++, 1);
  size_t gid = 1;
  if (format == 0) {
    for (; gid < glyphs && !r.bad; ++gid, at += 2) cids[gid] = static_cast<uint16_t>(r.u(at, 2));
  } else if (format == 1 || format == 2) {
    const int left_size = format == 1 ? 1 : 2;
    while (gid < glyphs && !r.bad) {
      uint32_t first = r.u(at, 2), left = r.u(at + 2, left_size);
      at += 2 + left_size;
      if (r.bad) break;
      // `left` counts the glyphs after the first, hence <=: first = 100 and left = 2 give CIDs
      // 100, 101 and 102 to three glyphs. A range reaching past the last glyph is cut there.
      for (uint32_t k = 0; k <= left && gid < glyphs; ++k, ++gid) {
        // The sum is kept in 32 bits so that 65535 + 1 is seen as out of range instead of wrapping
        // to CID 0.
        uint32_t cid = first + k;
        if (cid > 0xffff) return std::nullopt;
        cids[gid] = static_cast<uint16_t>(cid);
      }
    }
  } else {
    return std::nullopt;
  }
  // Both formats leave their loops on a short read with the remaining entries still 0, so the
  // table must be dropped here.
  if (r.bad) return std::nullopt;
  return cids;
}

}  // namespace quorvel::rendercore::cffcid
