/*
 * Replaces private details in diagnostic text with short tokens: secret values, the install id,
 * known folders, the user name, cloud storage accounts and e-mail addresses. redact_text applies
 * the steps in a fixed order, each to the result of the one before, and several depend on that
 * order. The e-mail step comes last and goes line by line; a line that parses as JSON is changed
 * only inside its string literals, any other as one piece. Addresses are judged on code points, by
 * tokens between spaces, while the other replacements work on UTF-8 bytes. A byte that does not
 * decode counts as one character.
 */
#include "quorvel/maker/diagnostictext.h"

#include "core/hashing.h"
#include "core/json.h"
#include "core/secretshapes.h"
#include "core/strutil.h"
#include "quorvel/maker/telemetryid.h"
#include "quorvel/pyast/unicode.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>

namespace quorvel::diagnostictext {

namespace {

// ------------------------------------------------------------ characters

// The scans below step through whole logs a character at a time: ASCII
// is answered inline.
inline char32_t cp_at(std::string_view s, size_t p) {
  // Past the end the answer is 0, which is no word character, space or separator. A byte that does
  // not decode is returned as its own value, so the scans can go on over broken UTF-8.
  if (p >= s.size()) return 0;
  if (static_cast<unsigned char>(s[p]) < 0x80) return static_cast<unsigned char>(s[p]);
  size_t i = p;
  long cp = core::decode_utf8(s, i);
  return cp < 0 ? static_cast<unsigned char>(s[p]) : static_cast<char32_t>(cp);
}

// Steps back over at most three continuation bytes to a possible first byte. The decoded character
// must end exactly at p; otherwise the last byte stands alone. For "é" (C3 A9) and p = 2, the step
// goes from A9 to C3 and the decode ends at 2.
inline char32_t cp_before(std::string_view s, size_t p) {
  if (p == 0) return 0;
  if (static_cast<unsigned char>(s[p - 1]) < 0x80) return static_cast<unsigned char>(s[p - 1]);
  size_t start = p - 1;
  while (start > 0 && p - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  size_t i = start;
  long cp = core::decode_utf8(s, i);
  if (cp < 0 || i != p) return static_cast<unsigned char>(s[p - 1]);
  return static_cast<char32_t>(cp);
}

// The length in bytes of the character at p (1 for a stray byte).
inline size_t char_len(std::string_view s, size_t p) {
  if (static_cast<unsigned char>(s[p]) < 0x80) return 1;
  size_t i = p;
  return core::decode_utf8(s, i) < 0 ? 1 : i - p;
}

inline bool ascii_word(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
// Outside the text nothing is a word character, so a word at the very start or end has a boundary
// there.
inline bool word_at(std::string_view s, size_t p) {
  if (p < s.size() && static_cast<unsigned char>(s[p]) < 0x80) return ascii_word(static_cast<unsigned char>(s[p]));
  return p < s.size() && is_word_char(cp_at(s, p));
}
inline bool word_before(std::string_view s, size_t p) {
  if (p > 0 && static_cast<unsigned char>(s[p - 1]) < 0x80) return ascii_word(static_cast<unsigned char>(s[p - 1]));
  return p > 0 && is_word_char(cp_before(s, p));
}
// A word boundary at p, as \b of a regular expression over Unicode text.
bool boundary(std::string_view s, size_t p) { return word_before(s, p) != word_at(s, p); }

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// ------------------------------------------------------------- replacing

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // An empty search text would match at each position without moving forward, and the loop would
  // not end.
  if (from.empty()) return;
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t hit = s.find(from, pos);
    if (hit == std::string::npos) break;
    // The search goes on after the match in the source text, so a replacement that contains the
    // search text is not replaced again.
    out.append(s, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  // Each match moves pos past at least one byte, so 0 means that nothing was found and the text
  // stays untouched.
  if (pos == 0) return;
  out.append(s, pos, std::string::npos);
  s = std::move(out);
}

// Every occurrence of `word` that stands between word boundaries.
void replace_whole_word(std::string& s, std::string_view word, std::string_view to) {
  if (word.empty()) return;
  std::string out;
  // pos is how far the text has been copied and from is where the next search starts. They part
  // when a match is rejected, which is why a separate flag records a replacement.
  size_t pos = 0, from = 0;
  bool any = false;
  for (;;) {
    size_t hit = s.find(word, from);
    if (hit == std::string::npos) break;
    // For the word "sam", "/home/sam/" matches and "sample" does not, since "p" follows without a
    // boundary.
    if (boundary(s, hit) && boundary(s, hit + word.size())) {
      out.append(s, pos, hit - pos);
      out.append(to);
      pos = from = hit + word.size();
      any = true;
    } else {
      // Moving by one byte and not by the whole word keeps an overlapping later occurrence within
      // reach.
      from = hit + 1;
    }
  }
  if (!any) return;
  out.append(s, pos, std::string::npos);
  s = std::move(out);
}

// Adds the separators U+001C to U+001F, which Python's str.isspace counts as space too.
bool is_text_space(char32_t cp) { return core::is_unicode_space(cp) || (cp >= 0x1C && cp <= 0x1F); }

// The length 15 is "acct:" plus the ten lowercase hexadecimal digits that digest returns; the two
// must change together.
bool is_acct_token(std::string_view account) {
  if (account.size() != 15 || account.substr(0, 5) != "acct:") return false;
  return std::all_of(account.begin() + 5, account.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
}

// After "CloudStorage" and a separator: provider, hyphen, account. An
// account already reduced to its token stays as it is.
void redact_cloud_accounts(std::string& s) {
  static constexpr std::string_view KEY = "CloudStorage";
  if (s.find(KEY) == std::string::npos) return;
  std::string out;
  size_t pos = 0, from = 0;
  for (;;) {
    size_t hit = s.find(KEY, from);
    if (hit == std::string::npos) break;
    size_t p = hit + KEY.size();
    // Set before the checks, so that each continue below resumes the search behind this
    // occurrence.
    from = hit + 1;
    if (p >= s.size() || (s[p] != '/' && s[p] != '\\')) continue;
    size_t prov = p + 1, q = prov;
    while (q < s.size()) {
      char32_t cp = cp_at(s, q);
      // The provider ends at the first hyphen, and a space, quote or separator before it means no
      // match. In "CloudStorage/Drive-a-b/file" the provider is "Drive" and the account "a-b",
      // which may hold further hyphens and spaces.
      if (cp == '/' || cp == '\\' || cp == '"' || cp == '\'' || cp == '-' || is_text_space(cp)) break;
      q += char_len(s, q);
    }
    if (q == prov || q >= s.size() || s[q] != '-') continue;
    size_t acct = q + 1, e = acct;
    while (e < s.size() && s[e] != '/' && s[e] != '\\' && s[e] != '"' && s[e] != '\'') ++e;
    if (e == acct) continue;
    std::string_view account(s.data() + acct, e - acct);
    // Leaving a finished token alone makes a second pass give the same text; otherwise the digest
    // would itself be digested.
    if (is_acct_token(account)) {
      from = e;
      continue;
    }
    // Copies up to but not including the hyphen, which "-acct:" brings along. Equal accounts get
    // equal tokens, so lines about one account can still be matched.
    out.append(s, pos, q - pos);
    out += "-acct:";
    out += digest(account);
    pos = from = e;
  }
  if (pos == 0) return;
  out.append(s, pos, std::string::npos);
  s = std::move(out);
}

// ---------------------------------------------------------------- e-mail

using U32 = std::u32string;

U32 to_u32(std::string_view s) {
  U32 out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t j = i;
    long cp = core::decode_utf8(s, j);
    if (cp < 0) {
      // A stray byte travels as a private marker and comes back unchanged.
      out.push_back(0x110000 + static_cast<unsigned char>(s[i]));
      ++i;
    } else {
      out.push_back(static_cast<char32_t>(cp));
      i = j;
    }
  }
  return out;
}

std::string to_utf8(const U32& s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t cp : s) {
    if (cp >= 0x110000) out.push_back(static_cast<char>(cp - 0x110000));
    else core::append_utf8(out, cp);
  }
  return out;
}

bool hex32(char32_t c) { return c < 128 && hex_digit(static_cast<char>(c)); }

// The length of an at mark at i, or 0: "@", U+FF20, the JSON escapes of
// either, or "%40".
size_t mark_at(const U32& s, size_t i) {
  char32_t c = s[i];
  if (c == U'@' || c == 0xFF20) return 1;
  if (c == U'%' && i + 2 < s.size() && s[i + 1] == U'4' && s[i + 2] == U'0') return 3;
  // An escape is six characters long, so i + 5 must still be inside the text before the digits are
  // read.
  if (c == U'\\' && i + 5 < s.size() && s[i + 1] == U'u') {
    auto f = [](char32_t x) { return x == U'f' || x == U'F'; };
    if (s[i + 2] == U'0' && s[i + 3] == U'0' && s[i + 4] == U'4' && s[i + 5] == U'0') return 6;
    if (f(s[i + 2]) && f(s[i + 3]) && s[i + 4] == U'2' && s[i + 5] == U'0') return 6;
  }
  return 0;
}

bool has_mark(std::string_view s) {
  return s.find('@') != std::string::npos || s.find("\xEF\xBC\xA0") != std::string::npos ||
         s.find("%40") != std::string::npos || s.find("\\u") != std::string::npos;
}

// Opening punctuation (Unicode category Ps) that is not a quotation mark.
bool is_opener(char32_t c) {
  // The binary search below needs this table in ascending order, and the array size must match the
  // number of entries, or zeros at the end would break that order.
  static constexpr std::array<char32_t, 75> PS = {
      0x0028, 0x005B, 0x007B, 0x0F3A, 0x0F3C, 0x169B, 0x2045, 0x207D, 0x208D, 0x2308, 0x230A, 0x2329, 0x2768,
      0x276A, 0x276C, 0x276E, 0x2770, 0x2772, 0x2774, 0x27C5, 0x27E6, 0x27E8, 0x27EA, 0x27EC, 0x27EE, 0x2983,
      0x2985, 0x2987, 0x2989, 0x298B, 0x298D, 0x298F, 0x2991, 0x2993, 0x2995, 0x2997, 0x29D8, 0x29DA, 0x29FC,
      0x2E22, 0x2E24, 0x2E26, 0x2E28, 0x2E55, 0x2E57, 0x2E59, 0x2E5B, 0x3008, 0x300A, 0x300C, 0x300E, 0x3010,
      0x3014, 0x3016, 0x3018, 0x301A, 0xFD3F, 0xFE17, 0xFE35, 0xFE37, 0xFE39, 0xFE3B, 0xFE3D, 0xFE3F, 0xFE41,
      0xFE43, 0xFE47, 0xFE59, 0xFE5B, 0xFE5D, 0xFF08, 0xFF3B, 0xFF5B, 0xFF5F, 0xFF62};
  return std::binary_search(PS.begin(), PS.end(), c);
}

// The ASCII, ideographic, fullwidth and halfwidth full stops, the four that internationalized
// domain names accept between labels.
bool is_full_stop(char32_t c) { return c == U'.' || c == 0x3002 || c == 0xFF0E || c == 0xFF61; }

// "\u" and four hexadecimal digits decoded to their character.
U32 decode_u_escapes(const U32& s) {
  U32 out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == U'\\' && i + 5 < s.size() && s[i + 1] == U'u' && hex32(s[i + 2]) &&
        hex32(s[i + 3]) && hex32(s[i + 4]) && hex32(s[i + 5])) {
      char32_t v = 0;
      for (int k = 2; k < 6; ++k) {
        char32_t d = s[i + k];
        // Setting bit 0x20 turns A to F into lowercase, so "F" and "f" both give 15. A surrogate
        // pair comes out as two separate values, which is enough because the result is only judged
        // and not put into the output.
        v = v * 16 + (d <= U'9' ? d - U'0' : (d | 0x20) - U'a' + 10);
      }
      out.push_back(v);
      i += 5;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool ascii_digit32(char32_t c) { return c >= U'0' && c <= U'9'; }

// A package at a version: an optional "v", digits, groups of "." and
// digits, then optionally "-" or "+" and a run of letters, digits, ".",
// "+" and "-".
bool is_version(const U32& d) {
  // Accepts "1.2.3", "v4" and "2.0.0-rc.1"; refuses "1.", "1.x" and "1.2-". This keeps a package
  // name with its version from being taken for an address.
  size_t i = 0;
  if (i < d.size() && d[i] == U'v') ++i;
  size_t start = i;
  while (i < d.size() && ascii_digit32(d[i])) ++i;
  if (i == start) return false;
  while (i < d.size() && d[i] == U'.') {
    size_t g = ++i;
    while (i < d.size() && ascii_digit32(d[i])) ++i;
    if (i == g) return false;
  }
  if (i == d.size()) return true;
  if (d[i] != U'-' && d[i] != U'+') return false;
  size_t tail = ++i;
  while (i < d.size() && ((d[i] < 128 && ascii_alnum(static_cast<char>(d[i]))) || d[i] == U'.' || d[i] == U'+' ||
                          d[i] == U'-'))
    ++i;
  return i > tail && i == d.size();
}

bool is_address(const U32& local_raw, const U32& domain_raw) {
  const U32 local = decode_u_escapes(local_raw);
  U32 domain = decode_u_escapes(domain_raw);
  if (std::all_of(local.begin(), local.end(), is_opener)) return false;  // also the empty local part
  // A domain in square brackets is the literal IP form of a mail address and is accepted without
  // counting labels.
  if (!domain.empty() && domain[0] == U'[') return true;
  // Full stops at the end are dropped first, so an address that closes a sentence is not refused
  // for an empty last label.
  U32 labels = domain;
  while (!labels.empty() && is_full_stop(labels.back())) labels.pop_back();
  size_t count = 1;
  bool empty_label = labels.empty();
  size_t run = 0;
  for (char32_t c : labels) {
    if (is_full_stop(c)) {
      if (run == 0) empty_label = true;
      ++count;
      run = 0;
    } else {
      ++run;
    }
  }
  if (run == 0) empty_label = true;
  // At least two labels are needed and none may be empty: "a@b" and "a@b..c" are not addresses.
  if (count < 2 || empty_label) return false;
  // Only the part before a path is tested as a version. For "1.2.3/index.js" that is "1.2.3";
  // without a separator both finds give npos and the whole domain is taken. Closing punctuation
  // goes next, so "1.2.3)," is still seen as a version.
  U32 head = domain.substr(0, std::min(domain.find(U'/'), domain.find(U'\\')));
  static const U32 TRAILING = U",;:)]}>\"'";
  while (!head.empty() && (is_full_stop(head.back()) || TRAILING.find(head.back()) != U32::npos)) head.pop_back();
  return !is_version(head);
}

// Markers for stray bytes lie above the code points and are not space, so they stay inside a
// token.
bool space32(char32_t c) { return c < 0x110000 && is_text_space(c); }

// The token redaction of one piece of text.
U32 redact_tokens(const U32& s) {
  // All marks are found first, because judging one mark needs the position of the marks before and
  // after it in the same token.
  std::vector<std::pair<size_t, size_t>> marks;  // (start, end)
  for (size_t i = 0; i < s.size();) {
    size_t n = mark_at(s, i);
    if (n) {
      marks.emplace_back(i, i + n);
      i += n;
    } else {
      ++i;
    }
  }
  if (marks.empty()) return s;
  U32 out;
  size_t copied = 0, last = 0;  // copied up to; end of the last replacement
  for (size_t m = 0; m < marks.size(); ++m) {
    const auto [ms, me] = marks[m];
    // The last replacement took its whole token, including this mark.
    if (ms < last) continue;
    size_t ts = ms;
    while (ts > last && !space32(s[ts - 1])) --ts;
    size_t te = me;
    while (te < s.size() && !space32(s[te])) ++te;
    // A quoted local part: an odd number of double quotes before the mark.
    size_t quotes = static_cast<size_t>(std::count(s.begin() + static_cast<long>(ts), s.begin() + static_cast<long>(ms), U'"'));
    // A quoted local part may hold spaces. In "a b"@c.d, with the quotes part of the text, the
    // token first found starts at b and has one quote before the mark. The start then moves back
    // to the opening quote, and on to the beginning of whatever is attached to it.
    if (quotes % 2 == 1 && ts > last) {
      size_t q = U32::npos;
      for (size_t k = ts; k > last; --k)
        if (s[k - 1] == U'"') {
          q = k - 1;
          break;
        }
      // The opening quote counts only when no line feed lies between it and the token; find
      // returning ts means there is none.
      if (q != U32::npos && std::find(s.begin() + static_cast<long>(q), s.begin() + static_cast<long>(ts), U'\n') ==
                                s.begin() + static_cast<long>(ts)) {
        ts = q;
        while (ts > last && !space32(s[ts - 1])) --ts;
      }
    }
    // Every mark of the token judged with its local part and domain.
    std::vector<std::pair<size_t, size_t>> inside;
    for (const auto& mk : marks)
      if (mk.first >= ts && mk.second <= te) inside.push_back(mk);
    bool address = false;
    for (size_t k = 0; k < inside.size() && !address; ++k) {
      size_t ls = k == 0 ? ts : inside[k - 1].second;
      size_t de = k + 1 < inside.size() ? inside[k + 1].first : te;
      address = is_address(s.substr(ls, inside[k].first - ls), s.substr(inside[k].second, de - inside[k].second));
    }
    if (!address) continue;
    // The token is replaced up to the spaces around it, so brackets or commas attached to the
    // address disappear with it.
    out.append(s, copied, ts - copied);
    out += U"<email>";
    copied = last = te;
  }
  if (copied == 0 && out.empty()) return s;
  out.append(s, copied, U32::npos);
  return out;
}

std::string redact_piece(std::string_view piece) {
  if (!has_mark(piece)) return std::string(piece);
  return to_utf8(redact_tokens(to_u32(piece)));
}

// A JSON line: only the raw contents of its string literals change.
std::string redact_json_line(std::string_view line) {
  std::string out;
  size_t i = 0, copied = 0;
  while (i < line.size()) {
    if (line[i] != '"') {
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < line.size() && line[j] != '"') j += line[j] == '\\' ? 2 : 1;
    // An escape moves j by two, which keeps \" from closing the literal but can carry j past the
    // end of the line.
    if (j > line.size()) j = line.size();
    // Copies the opening quote too. The closing quote at j is left for the next copy, and i goes
    // behind it so that it is not taken for an opening one.
    out.append(line, copied, i + 1 - copied);
    out += redact_piece(line.substr(i + 1, j - i - 1));
    copied = j;
    i = j + 1;
  }
  out.append(line, copied, std::string::npos);
  return out;
}

// The length of the line break at p, or 0 (the breaks str.splitlines knows).
size_t break_at(std::string_view s, size_t p) {
  unsigned char c = static_cast<unsigned char>(s[p]);
  // "\r\n" is one break of two bytes, so no empty line appears between them.
  if (c == '\r') return p + 1 < s.size() && s[p + 1] == '\n' ? 2 : 1;
  if (c == '\n' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D || c == 0x1E) return 1;
  // C2 85 is U+0085, and E2 80 A8 and E2 80 A9 are U+2028 and U+2029. C2 and E2 only begin
  // characters in valid UTF-8, so the caller may step byte by byte.
  if (c == 0xC2 && p + 1 < s.size() && static_cast<unsigned char>(s[p + 1]) == 0x85) return 2;
  if (c == 0xE2 && p + 2 < s.size() && static_cast<unsigned char>(s[p + 1]) == 0x80 &&
      (static_cast<unsigned char>(s[p + 2]) == 0xA8 || static_cast<unsigned char>(s[p + 2]) == 0xA9))
    return 3;
  return 0;
}

std::string redact_line(std::string_view line) {
  size_t end = line.size();
  while (end > 0 && (line[end - 1] == '\r' || line[end - 1] == '\n')) --end;
  // The line ending is kept aside and put back unchanged, so redaction does not alter how the text
  // divides into lines.
  std::string_view body = line.substr(0, end), tail = line.substr(end);
  if (!has_mark(body)) return std::string(line);
  std::string_view lead = core::py_lstrip(body);
  // The first character decides whether a full parse is worth trying. A line that only looks like
  // JSON falls through and is treated as plain text.
  if (!lead.empty() && (lead[0] == '{' || lead[0] == '[' || lead[0] == '"') && core::try_parse_json(body))
    return redact_json_line(body) + std::string(tail);
  return redact_piece(body) + std::string(tail);
}

std::string env_text(const char* name) {
  // getenv returns null for an unset name, which must not reach std::string; unset and empty
  // therefore read the same.
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

bool is_word_char(char32_t cp) {
  if (cp < 128) return ascii_alnum(static_cast<char>(cp)) || cp == '_';
  // Beyond ASCII the Unicode property for characters that continue an identifier decides, so
  // accented letters and ideographs count as part of a word.
  return pyast::is_xid_continue(cp);
}

// Ten digits keep 40 bits of the SHA-1: enough to tell accounts in a log apart, and the length
// is_acct_token expects.
std::string digest(std::string_view text) { return core::sha1_hex(text).substr(0, 10); }

bool has_secret_value(std::string_view text) {
  // The same word test is passed here and to the masking below, so that finding and masking agree
  // on where words end.
  return core::secretshapes::has_shape(text, {.word_char = is_word_char});
}

std::string mask_secret_values(std::string_view text) {
  return core::secretshapes::mask(text, "***", {.word_char = is_word_char});
}

std::string install_id() {
  // A failed lookup and a missing id both give an empty text, which redact_text skips, so writing
  // a diagnostic does not fail over this.
  try {
    return telemetryid::current().value_or("");
  } catch (...) {
    return "";
  }
}

Facts Facts::current() {
  Facts f;
  f.install_id = diagnostictext::install_id();
  f.home = env_text("HOME");
  f.user = env_text("USER");
  // USER is the usual name on Unix and USERNAME the one on Windows.
  if (f.user.empty()) f.user = env_text("USERNAME");
  return f;
}

std::string redact_emails(std::string_view text) {
  if (!has_mark(text)) return std::string(text);
  std::string out;
  size_t start = 0;
  for (size_t p = 0; p < text.size();) {
    size_t n = break_at(text, p);
    if (!n) {
      ++p;
      continue;
    }
    // The piece includes its break, so the joined output keeps each line ending.
    out += redact_line(text.substr(start, p + n - start));
    p += n;
    start = p;
  }
  // A last line without a break is handled here; text ending in a break leaves nothing over.
  if (start < text.size()) out += redact_line(text.substr(start));
  return out;
}

std::string redact_text(std::string_view text, const Roots& roots, const Facts& facts) {
  std::string s = mask_secret_values(text);
  if (!facts.install_id.empty()) replace_all(s, facts.install_id, "***");
  // Roots come before the home folder, because a root inside it would no longer match once its
  // beginning had become "~". They are applied in the order given, so a longer root has to precede
  // one that is its prefix.
  for (const auto& pair : roots)
    if (!pair.spelling.empty()) replace_all(s, pair.spelling, pair.token);
  // A home of "/" would turn each slash in the text into "~".
  if (!facts.home.empty() && facts.home != "/" && facts.home != "\\") {
    replace_all(s, facts.home, "~");
    std::string forward = facts.home;
    // A Windows home is often logged with forward slashes as well, so that spelling is replaced
    // too. Where the home has no backslash both are equal and the second pass is skipped.
    std::replace(forward.begin(), forward.end(), '\\', '/');
    if (forward != facts.home) replace_all(s, forward, "~");
  }
  // Very short names would match ordinary words. The length is in characters, so two accented
  // letters do not pass as four bytes. This runs after the home folder, whose path usually
  // contains the name and would no longer match.
  if (core::utf8_code_points(facts.user) >= 3) replace_whole_word(s, facts.user, "<user>");
  // Must run before the e-mail step: an account is often an address, and that step would replace
  // the whole path around it instead of only the account.
  redact_cloud_accounts(s);
  return redact_emails(s);
}

std::string redact_text(std::string_view text) { return redact_text(text, {}, Facts::current()); }

}  // namespace quorvel::diagnostictext
