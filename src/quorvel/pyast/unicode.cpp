/*
 * Classifies code points for Python identifiers and printable text, and normalizes identifier
 * spelling. Strings are walked by decode_utf8, which hands back a code point and the bytes it
 * took, and the predicates then look that code point up. ASCII is answered by direct comparison,
 * the rest by binary search in the included tables, which therefore have to stay sorted.
 */
#include "quorvel/pyast/unicode.h"

#include "core/strutil.h"

#include <algorithm>

namespace quorvel::pyast {


size_t decode_utf8(std::string_view s, size_t pos, uint32_t* cp) {
  size_t next = pos;
  const long v = core::decode_utf8(s, next, true);
  if (v < 0) {
    // A malformed byte stands for itself.
    *cp = static_cast<unsigned char>(s[pos]);
    // Returning 1 keeps callers that advance by the result moving past bad input; pos must be
    // below s.size().
    return 1;
  }
  *cp = static_cast<uint32_t>(v);
  return next - pos;
}

void append_utf8(std::string& out, uint32_t cp) { core::append_utf8(out, static_cast<char32_t>(cp)); }

namespace {
#include "quorvel/pyast/unicode_tables.inc"

// Both ends of a row are inclusive. With rows {10,20} and {30,40}, 35 hits the second row at once,
// while 25 narrows to an empty range and gives false.
template <size_t N>
bool in_ranges(const uint32_t (&table)[N][2], uint32_t cp) {
  size_t lo = 0, hi = N;
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (cp < table[mid][0]) hi = mid;
    else if (cp > table[mid][1]) lo = mid + 1;
    else return true;
  }
  return false;
}
}  // namespace

bool is_xid_start(uint32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || cp == '_';
  return in_ranges(kXidStart, cp);
}

bool is_xid_continue(uint32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || cp == '_' || (cp >= '0' && cp <= '9');
  return in_ranges(kXidContinue, cp);
}

bool is_printable(uint32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  // The table lists the exceptions, so a code point absent from it counts as printable.
  return !in_ranges(kNonPrintable, cp);
}

bool is_identifier(std::string_view s) {
  if (s.empty()) return false;
  for (size_t pos = 0; pos < s.size();) {
    uint32_t cp = 0;
    size_t n = decode_utf8(s, pos, &cp);
    // The first code point faces the stricter start test, so "a1" passes and "1a" fails.
    if (pos == 0 ? !(cp == '_' || is_xid_start(cp)) : !is_xid_continue(cp)) return false;
    pos += n;
  }
  return true;
}

std::string nfkc_identifier(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t k = 0; k < s.size();) {
    uint32_t cp;
    size_t n = decode_utf8(s, k, &cp);
    const NfkcRow* lo = kNfkc;
    const NfkcRow* hi = kNfkc + sizeof(kNfkc) / sizeof(kNfkc[0]);
    const NfkcRow* it = std::lower_bound(lo, hi, cp, [](const NfkcRow& r, uint32_t c) { return r.cp < c; });
    // lower_bound yields the first row not below cp, which may be a different code point or the
    // end, hence both checks. Without a match the source bytes are copied as they are.
    if (it != hi && it->cp == cp) out += it->utf8;
    else out.append(s.substr(k, n));
    k += n;
  }
  return out;
}

}  // namespace quorvel::pyast
