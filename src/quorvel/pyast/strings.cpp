/*
 * Turns the text of number and string literals into values. parse_number drops underscores, picks
 * complex, float or int from the spelling, and falls back on to_decimal for integers that do not
 * fit in 63 bits; decode_string_body copies a body while replacing escapes, and asks
 * lookup_unicode_name for \N{...}. Both report failure by returning false with a message in
 * *error. The input is expected to have the shape the tokenizer lets through, since digits are not
 * validated again here.
 */
#include "quorvel/pyast/strings.h"

#include "quorvel/pyast/unicode.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace quorvel::pyast {

namespace {

// Gives -1 for anything that is not a hex digit, which the escape loops use as their stop test.
int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Both positions are byte offsets in the body and inclusive. For the body ab\x4 the escape starts
// at 2 and its last character is at 4, so the text says 2-4.
std::string unicode_error(size_t s, size_t e, const char* what) {
  return "(unicode error) 'unicodeescape' codec can't decode bytes in position " + std::to_string(s) + "-" +
         std::to_string(e) + ": " + what;
}

}  // namespace

// Each digit multiplies the whole number by the base and adds itself, with the carry running from
// the lowest limb up. Digits must be valid and without prefix or underscores, because a -1 from
// hexval would become a huge carry.
std::string to_decimal(std::string_view digits, int base) {
  // Little-endian limbs of 10^9.
  std::vector<uint32_t> limbs{0};
  for (char c : digits) {
    uint64_t carry = static_cast<uint64_t>(hexval(c));
    for (uint32_t& l : limbs) {
      uint64_t v = static_cast<uint64_t>(l) * base + carry;
      l = static_cast<uint32_t>(v % 1000000000u);
      carry = v / 1000000000u;
    }
    while (carry) {
      limbs.push_back(static_cast<uint32_t>(carry % 1000000000u));
      carry /= 1000000000u;
    }
  }
  std::string out = std::to_string(limbs.back());
  // Every limb below the top one stands for exactly nine digits and needs its leading zeros:
  // 1000000005 is held as {5, 1} and printed as "1" followed by "000000005".
  for (size_t k = limbs.size() - 1; k-- > 0;) {
    std::string part = std::to_string(limbs[k]);
    out += std::string(9 - part.size(), '0') + part;
  }
  return out;
}

bool parse_number(std::string_view text, Arena& arena, Value* out, std::string* error) {
  std::string s;
  s.reserve(text.size());
  for (char c : text)
    if (c != '_') s += c;
  // The text must hold at least one character besides underscores, or back() has nothing to read.
  const char last = s.back();
  if (last == 'j' || last == 'J') {
    s.pop_back();
    out->type = Value::Type::Complex;
    out->imag = std::strtod(s.c_str(), nullptr);
    out->real = 0;
    return true;
  }
  int base = 10;
  size_t off = 0;
  if (s.size() > 1 && s[0] == '0') {
    char b = static_cast<char>(s[1] | 0x20);
    if (b == 'x') { base = 16; off = 2; }
    else if (b == 'o') { base = 8; off = 2; }
    else if (b == 'b') { base = 2; off = 2; }
  }
  // The base is tested first because e is also a hex digit: 0x1e is the integer 30, not a float.
  if (base == 10 && s.find_first_of(".eE") != std::string::npos) {
    out->type = Value::Type::Float;
    out->real = std::strtod(s.c_str(), nullptr);
    return true;
  }
  out->type = Value::Type::Int;
  std::string_view digits(s.data() + off, s.size() - off);
  while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
  // Fits in 63 bits?
  uint64_t v = 0;
  bool fits = true;
  // The test runs before the multiplication, so v cannot overflow. In base 10, with v at
  // 922337203685477580, a next digit 7 gives exactly INT64_MAX and fits, while 8 lowers the
  // quotient to 922337203685477579 and ends the loop.
  for (char c : digits) {
    uint64_t d = static_cast<uint64_t>(hexval(c));
    if (v > (static_cast<uint64_t>(INT64_MAX) - d) / base) { fits = false; break; }
    v = v * base + d;
  }
  if (fits) {
    out->i = static_cast<int64_t>(v);
    return true;
  }
  std::string dec = base == 10 ? std::string(digits) : to_decimal(digits, base);
  // Only a decimal literal fails on the digit limit. In the other bases the value is kept and true
  // returned although the message is filled in, so callers must go by the return value.
  if (dec.size() > 4300) {
    *error = "Exceeds the limit (4300 digits) for integer string conversion: value has " + std::to_string(dec.size()) +
             " digits; use sys.set_int_max_str_digits() to increase the limit - Consider hexadecimal for huge integer literals to avoid decimal conversion limits.";
    if (base != 10) { out->big = true; out->text = arena.copy(dec); return true; }
    return false;
  }
  out->big = true;
  out->text = arena.copy(dec);
  return true;
}

bool decode_string_body(std::string_view body, bool raw, bool bytes, bool fmid, std::string* out, std::string* error) {
  out->clear();
  out->reserve(body.size());
  const size_t n = body.size();
  if (raw || body.find('\\') == std::string_view::npos) {
    if (!fmid) {
      out->assign(body);
      return true;
    }
    // A doubled brace is pushed once and its twin skipped; a single one is copied as it is.
    for (size_t k = 0; k < n; ++k) {
      out->push_back(body[k]);
      if ((body[k] == '{' || body[k] == '}') && k + 1 < n && body[k + 1] == body[k]) ++k;
    }
    return true;
  }
  for (size_t k = 0; k < n;) {
    char c = body[k];
    if (c != '\\') {
      out->push_back(c);
      if (fmid && (c == '{' || c == '}') && k + 1 < n && body[k + 1] == c) ++k;
      ++k;
      continue;
    }
    // A body can end in a lone backslash: the tokenizer cuts f-string text before a brace, so in
    // f"\{x}" the text part is just the backslash.
    if (k + 1 >= n) {
      out->push_back('\\');
      ++k;
      continue;
    }
    const size_t s = k;
    char e = body[k + 1];
    k += 2;
    switch (e) {
      case '\n': break;
      case '\\': out->push_back('\\'); break;
      case '\'': out->push_back('\''); break;
      case '"': out->push_back('"'); break;
      case 'a': out->push_back('\a'); break;
      case 'b': out->push_back('\b'); break;
      case 'f': out->push_back('\f'); break;
      case 'n': out->push_back('\n'); break;
      case 'r': out->push_back('\r'); break;
      case 't': out->push_back('\t'); break;
      case 'v': out->push_back('\v'); break;
      // At most three octal digits count, the first already taken: \101 is 1*64 + 0*8 + 1 = 65,
      // "A". A value such as \777 (511) is cut to its low byte in bytes but is U+01FF in a str.
      case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
        uint32_t v = static_cast<uint32_t>(e - '0');
        for (int d = 0; d < 2 && k < n && body[k] >= '0' && body[k] <= '7'; ++d, ++k) v = v * 8 + (body[k] - '0');
        if (bytes) out->push_back(static_cast<char>(v & 0xFF));
        else append_utf8(*out, v);
        break;
      }
      case 'x': {
        uint32_t v = 0;
        int d = 0;
        for (; d < 2 && k < n && hexval(body[k]) >= 0; ++d, ++k) v = v * 16 + hexval(body[k]);
        if (d < 2) {
          if (bytes) *error = "(value error) invalid \\x escape at position " + std::to_string(s);
          else *error = unicode_error(s, k - 1, "truncated \\xXX escape");
          return false;
        }
        if (bytes) out->push_back(static_cast<char>(v));
        else append_utf8(*out, v);
        break;
      }
      case 'u': case 'U': case 'N': {
        // These three escapes mean nothing in bytes, so backslash and letter are both kept.
        if (bytes) {
          out->push_back('\\');
          out->push_back(e);
          break;
        }
        if (e == 'N') {
          if (k >= n || body[k] != '{') {
            *error = unicode_error(s, k - 1, "malformed \\N character escape");
            return false;
          }
          size_t close = body.find('}', k);
          if (close == std::string_view::npos || close == k + 1) {
            *error = unicode_error(s, close == std::string_view::npos ? n - 1 : close, "malformed \\N character escape");
            return false;
          }
          long cp = lookup_unicode_name(body.substr(k + 1, close - k - 1));
          if (cp < 0) {
            *error = unicode_error(s, close, "unknown Unicode character name");
            return false;
          }
          append_utf8(*out, static_cast<uint32_t>(cp));
          k = close + 1;
          break;
        }
        const int want = e == 'u' ? 4 : 8;
        uint32_t v = 0;
        int d = 0;
        for (; d < want && k < n && hexval(body[k]) >= 0; ++d, ++k) v = v * 16 + hexval(body[k]);
        if (d < want) {
          *error = unicode_error(s, k - 1, e == 'u' ? "truncated \\uXXXX escape" : "truncated \\UXXXXXXXX escape");
          return false;
        }
        if (v > 0x10FFFF) {
          *error = unicode_error(s, k - 1, "illegal Unicode character");
          return false;
        }
        append_utf8(*out, v);
        break;
      }
      // An unknown escape keeps its backslash. Stepping back to the next character lets the main
      // loop handle it, so a brace there is still seen as a possible double.
      default:
        out->push_back('\\');
        k = s + 1;  // the character after the backslash is kept as it is
        break;
    }
  }
  return true;
}

long lookup_unicode_name(std::string_view name) {
  // The table is filled on the first call, once even with several threads, and never freed. A file
  // that cannot be opened adds no entries; the names computed below still work then.
  static std::once_flag once;
  static std::unordered_map<std::string, long>* table = nullptr;
  std::call_once(once, [] {
    table = new std::unordered_map<std::string, long>();
    auto load = [](const char* path, bool aliases) {
      std::ifstream in(path);
      std::string line;
      while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        size_t a = line.find(';');
        if (a == std::string::npos) continue;
        size_t b = line.find(';', a + 1);
        std::string nm = line.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
        // Entries in angle brackets, such as <control>, are labels and not character names.
        if (nm.empty() || nm[0] == '<') continue;
        long cp = std::strtol(line.substr(0, a).c_str(), nullptr, 16);
        // emplace leaves an existing entry alone, so an alias cannot displace a name from the main
        // file loaded before it.
        if (aliases) table->emplace(nm, cp);
        else (*table)[nm] = cp;
      }
    };
    load("/usr/share/unicode/UnicodeData.txt", false);
    load("/usr/share/unicode/NameAliases.txt", true);
  });
  std::string up;
  // Table names are upper case, so raising ASCII letters makes this lookup ignore case.
  for (char c : name) up += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  auto it = table->find(up);
  if (it != table->end()) return it->second;
  static const std::string hangul = "HANGUL SYLLABLE ";
  // The algorithmic names are matched as written (upper case), as CPython does.
  if (name.substr(0, hangul.size()) == hangul) {
    // Names of the Hangul syllables are made of their jamo's short names.
    static const char* const L[] = {"G", "GG", "N", "D", "DD", "R", "M", "B", "BB", "S", "SS", "", "J", "JJ", "C", "K", "T", "P", "H"};
    static const char* const V[] = {"A", "AE", "YA", "YAE", "EO", "E", "YEO", "YE", "O", "WA", "WAE", "OE", "YO", "U", "WEO", "WE", "WI", "YU", "EU", "YI", "I"};
    static const char* const T[] = {"", "G", "GG", "GS", "N", "NJ", "NH", "D", "L", "LG", "LM", "LB", "LS", "LT", "LP", "LH", "M", "B", "BS", "S", "SS", "NG", "J", "C", "K", "T", "P", "H"};
    // The loops try all 19*21*28 combinations. HAN is H (18), A (0), N (4), so 0xAC00 + (18*21 +
    // 0)*28 + 4 = 0xD55C. The empty entry in L serves syllables that start with a vowel.
    const std::string rest(name.substr(hangul.size()));
    for (int l = 0; l < 19; ++l)
      for (int v = 0; v < 21; ++v)
        for (int t = 0; t < 28; ++t)
          if (rest == std::string(L[l]) + V[v] + T[t]) return 0xAC00 + (l * 21 + v) * 28 + t;
    return -1;
  }
  static const std::string cjk = "CJK UNIFIED IDEOGRAPH-";
  if (name.substr(0, cjk.size()) == cjk && (name.size() == cjk.size() + 4 || name.size() == cjk.size() + 5)) {
    const std::string hex(name.substr(cjk.size()));
    for (char c : hex)
      if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return -1;
    long cp = std::strtol(hex.c_str(), nullptr, 16);
    // Only code points inside the unified ideograph blocks have such names.
    const bool ideograph = (cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0x4E00 && cp <= 0x9FFF) ||
                           (cp >= 0x20000 && cp <= 0x2A6DF) || (cp >= 0x2A700 && cp <= 0x2EBEF) ||
                           (cp >= 0x30000 && cp <= 0x323AF);
    return ideograph ? cp : -1;
  }
  return -1;
}

}  // namespace quorvel::pyast
