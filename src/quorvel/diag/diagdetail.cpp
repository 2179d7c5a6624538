// The scrubber, the key rules and the stripping of traceback source lines
// of the detail files (the collectors, quotas and fit are in
// diagdetail_collect.cpp).
#include "quorvel/diag/diagdetail.h"

#include "core/secretshapes.h"
#include "core/strutil.h"
#include "quorvel/maker/diagnostictext.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>
#include <unordered_map>

namespace quorvel::diagdetail {

namespace {

// ----------------------------------------------------------- characters

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_alnum(char c) { return ascii_alpha(c) || ascii_digit(c); }
bool hex_char(char c) { return ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The code point at i and its length (a bad byte counts as one U+FFFD).
// Every rule walks its text character by character: ASCII, most of any
// log, is answered inline.
inline char32_t cp_at(std::string_view s, size_t i, size_t* len) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    *len = 1;
    return c;
  }
  size_t j = i;
  long cp = core::decode_utf8(s, j);
  if (cp < 0) {
    *len = 1;
    return 0xFFFD;
  }
  *len = j - i;
  return static_cast<char32_t>(cp);
}

// The code point that ends right before i (none at the start).
std::optional<char32_t> cp_before(std::string_view s, size_t i) {
  if (i == 0) return std::nullopt;
  size_t j = i - 1;
  while (j > 0 && i - j < 4 && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) --j;
  size_t len = 0;
  char32_t cp = cp_at(s, j, &len);
  if (j + len != i) return static_cast<char32_t>(0xFFFD);
  return cp;
}

// A word character as diagnostictext::is_word_char, for ASCII.
inline bool ascii_word(unsigned char c) { return ascii_alnum(static_cast<char>(c)) || c == '_'; }

inline bool word_at(std::string_view s, size_t i) {
  if (i >= s.size()) return false;
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return ascii_word(c);
  size_t len;
  return diagnostictext::is_word_char(cp_at(s, i, &len));
}
inline bool word_before(std::string_view s, size_t i) {
  if (i == 0) return false;
  const unsigned char c = static_cast<unsigned char>(s[i - 1]);
  if (c < 0x80) return ascii_word(c);  // no sequence ends in an ASCII byte
  auto cp = cp_before(s, i);
  return cp && diagnostictext::is_word_char(*cp);
}

// The separator spaces of the key-value rule; the byte length at i or 0.
size_t sep_space_at(std::string_view s, size_t i) {
  if (i >= s.size()) return 0;
  if (s[i] == ' ' || s[i] == '\t') return 1;
  size_t len;
  char32_t cp = cp_at(s, i, &len);
  if (cp == 0xA0 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x202F || cp == 0x205F || cp == 0x3000) return len;
  return 0;
}

// Whether t begins with the literal (a fixed-length compare the compiler
// writes out in place).
template <size_t N>
inline bool has_prefix(std::string_view t, const char (&lit)[N]) {
  return t.size() >= N - 1 && std::memcmp(t.data(), lit, N - 1) == 0;
}

bool is_blank_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::string lf_line_ends(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size();) {
    const size_t cr = in.find('\r', i);
    if (cr == std::string_view::npos) {
      out.append(in.substr(i));
      break;
    }
    out.append(in.substr(i, cr - i));
    out += '\n';
    i = cr + 1;
    if (i < in.size() && in[i] == '\n') ++i;
  }
  return out;
}

namespace {

size_t line_end(std::string_view s, size_t i) {
  size_t e = s.find('\n', i);
  return e == std::string::npos ? s.size() : e;
}

bool ieq_at(std::string_view s, size_t i, std::string_view word) {
  if (i + word.size() > s.size()) return false;
  for (size_t k = 0; k < word.size(); ++k)
    if (lower(s[i + k]) != lower(word[k])) return false;
  return true;
}

// ------------------------------------------------------------ key words

const std::set<std::string> SHORT_SECRET_WORDS = {"pw", "dsn", "otp", "pin", "pwd", "pass"};
const std::vector<std::string> SECRET_KEY_PARTS = {
    "mnemonic", "seedphrase", "connectionstring", "databaseurl", "密码",       "口令",      "密钥",
    "秘钥",     "令牌",       "uploadurl",        "apikey",      "token",      "secret",    "password",
    "passwd",   "pwd",        "passphrase",       "passcode",    "cookie",     "nonce",     "credential",
    "signature", "sessionid", "sessionkey",       "privatekey",  "accesskey",  "bearer"};
const std::set<std::string> COUNT_WORDS = {"age",   "idx",   "len",    "max",    "min",     "ttl",
                                           "bits",  "size",  "used",   "count",  "index",   "limit",
                                           "expiry", "length", "expires", "retries", "timeout", "version"};
const std::set<std::string> COUNT_PREFIXES = {"max", "min", "num"};
const std::set<std::string> GENERIC_USERS = {"root", "test", "user", "admin", "guest", "default", "administrator"};

std::vector<std::string> key_words(std::string_view key) {
  std::vector<std::string> words;
  std::string cur;
  for (size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (!ascii_alnum(c)) {
      if (!cur.empty()) words.push_back(cur);
      cur.clear();
      continue;
    }
    if (!cur.empty() && c >= 'A' && c <= 'Z') {
      char p = cur.back();
      if ((p >= 'a' && p <= 'z') || ascii_digit(p)) {
        words.push_back(cur);
        cur.clear();
      }
    }
    cur += c;
  }
  if (!cur.empty()) words.push_back(cur);
  for (auto& w : words) w = core::to_lower_ascii(w);
  return words;
}

// The key lower-cased with only ASCII letters, digits and CJK ideographs.
std::string normalised_key(std::string_view key) {
  std::string out;
  for (size_t i = 0; i < key.size();) {
    size_t len;
    char32_t cp = cp_at(key, i, &len);
    if (cp < 128) {
      if (ascii_alnum(static_cast<char>(cp))) out += lower(static_cast<char>(cp));
    } else if (cp >= 0x4E00 && cp <= 0x9FFF) {
      out.append(key.substr(i, len));
    }
    i += len;
  }
  return out;
}

bool hex_run(std::string_view s, size_t i, size_t min, size_t max, size_t* end) {
  size_t j = i;
  while (j < s.size() && hex_char(s[j]) && j - i < max) ++j;
  if (j - i < min) return false;
  *end = j;
  return true;
}

}  // namespace

bool is_count_key(std::string_view key) {
  auto words = key_words(key);
  if (words.empty()) return false;
  return COUNT_WORDS.count(words.back()) > 0 || COUNT_PREFIXES.count(words.front()) > 0;
}

bool is_secret_key(std::string_view key) {
  if (is_count_key(key)) return false;
  for (const auto& w : key_words(key))
    if (SHORT_SECRET_WORDS.count(w)) return true;
  const std::string n = normalised_key(key);
  if (n == "key") return true;
  for (size_t p = n.find("auth"); p != std::string::npos; p = n.find("auth", p + 1)) {
    std::string_view rest = std::string_view(n).substr(p + 4);
    if (core::starts_with(rest, "ority")) continue;
    if (core::starts_with(rest, "or") && !core::starts_with(rest, "oriz")) continue;
    return true;
  }
  for (const auto& part : SECRET_KEY_PARTS)
    if (n.find(part) != std::string::npos) return true;
  return false;
}

bool is_harmless_value(std::string_view token) {
  std::string_view t = token;
  if (!t.empty() && (t.front() == '"' || t.front() == '\'')) t.remove_prefix(1);
  if (!t.empty() && (t.back() == '"' || t.back() == '\'')) t.remove_suffix(1);
  const std::string l = core::to_lower_ascii(t);
  static const std::set<std::string> plain = {"",      "true",    "false", "none", "null", "<redacted>",
                                              "***",   "<user>",  "<email>", "~",  "...",  "…"};
  if (plain.count(l)) return true;
  size_t end = 0;
  if (core::starts_with(l, "<project:") && hex_run(l, 9, 4, 64, &end) && end + 1 == l.size() && l[end] == '>')
    return true;
  for (const char* prefix : {"seg:", "str:", "file:", "mod:", "url:", "acct:"}) {
    const size_t n = std::string_view(prefix).size();
    if (!core::starts_with(l, prefix) || !hex_run(l, n, 4, 64, &end)) continue;
    if (end == l.size()) return true;
    if (l[end] != '.') continue;
    size_t k = end + 1;
    while (k < l.size() && (ascii_alnum(l[k]) || l[k] == '_')) ++k;
    if (k == l.size() && k - end - 1 >= 1 && k - end - 1 <= 8) return true;
  }
  return false;
}

bool is_harmless_container(std::string_view v) {
  std::string word;
  auto ok = [&] {
    if (word.empty()) return true;
    const std::string l = core::to_lower_ascii(word);
    word.clear();
    return l == "none" || l == "null" || l == "true" || l == "false";
  };
  for (char c : v) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '[' || c == ']' || c == '(' || c == ')' ||
        c == '{' || c == '}' || c == ',' || c == ':') {
      if (!ok()) return false;
    } else {
      word += c;
    }
  }
  return ok();
}

// ------------------------------------------------------- value scanning

namespace {

enum class ScanMode { WholeLine, FirstValue };

bool opening(char c) { return c == '(' || c == '[' || c == '{'; }
bool closing(char c) { return c == ')' || c == ']' || c == '}'; }
char partner(char c) { return c == ')' ? '(' : c == ']' ? '[' : '{'; }
bool prefix_letter(char c) {
  c = lower(c);
  return c == 'b' || c == 'r' || c == 'u' || c == 'f';
}
bool name_char(std::string_view s, size_t i) {
  // A letter, digit or underscore (any script's letters count).
  return word_at(s, i);
}

// Whether a quote at q opens a string of a value starting at `start`.
bool quote_opens(std::string_view s, size_t start, size_t q) {
  if (q == start) return true;
  if (!word_before(s, q)) return true;
  // One or two prefix letters right before, standing at the value start or
  // after a character that is not a name character.
  size_t k = q;
  int letters = 0;
  while (k > start && letters < 2 && prefix_letter(s[k - 1])) {
    --k;
    ++letters;
    if (k == start || !word_before(s, k)) return true;
  }
  return false;
}

// The end of a value starting at `start`.
size_t scan_value(std::string_view s, size_t start, ScanMode mode) {
  std::vector<char> stack;
  char quote = 0;
  bool triple = false;
  size_t i = start;
  while (i < s.size()) {
    const char c = s[i];
    if (quote) {
      if (c == '\\') {
        i += 2;
        continue;
      }
      if (c == quote) {
        if (triple) {
          if (i + 2 < s.size() && s[i + 1] == quote && s[i + 2] == quote) {
            quote = 0;
            i += 3;
            if (mode == ScanMode::FirstValue && stack.empty()) return i;
            continue;
          }
        } else {
          quote = 0;
          ++i;
          if (mode == ScanMode::FirstValue && stack.empty()) return i;
          continue;
        }
      }
      ++i;
      continue;
    }
    if (c == '\\') {
      i += 2;
      continue;
    }
    if ((c == '"' || c == '\'') && quote_opens(s, start, i)) {
      quote = c;
      triple = i + 2 < s.size() && s[i + 1] == c && s[i + 2] == c;
      i += triple ? 3 : 1;
      continue;
    }
    if (opening(c)) {
      stack.push_back(c);
      ++i;
      continue;
    }
    if (closing(c)) {
      if (stack.empty()) {
        if (mode == ScanMode::FirstValue) return i;
        ++i;  // closes an outer structure that was not tracked
        continue;
      }
      if (stack.back() != partner(c)) return s.size();
      stack.pop_back();
      ++i;
      if (mode == ScanMode::FirstValue && stack.empty()) return i;
      continue;
    }
    if (mode == ScanMode::WholeLine) {
      if (c == '\n' && stack.empty()) return i;
    } else if (stack.empty() && (c == ' ' || c == '\t' || c == ',' || c == ';' || c == '&')) {
      return i;
    }
    ++i;
  }
  return s.size();
}

// Node properties (&anchor, !tag) at i; the position after them and
// their blanks.
size_t skip_node_properties(std::string_view s, size_t i, size_t limit) {
  while (i < limit && (s[i] == '&' || s[i] == '!')) {
    while (i < limit && s[i] != ' ' && s[i] != '\t') ++i;
    while (i < limit && (s[i] == ' ' || s[i] == '\t')) ++i;
  }
  return i;
}

struct Indent {
  size_t width = 0;
  bool tabs = false;
};
Indent indent_of(std::string_view line) {
  Indent in;
  for (char c : line) {
    if (c == ' ')
      ++in.width;
    else if (c == '\t') {
      in.width += 8;
      in.tabs = true;
    } else
      break;
  }
  return in;
}

// The end of a block value of the key line [line_start, ...) whose value
// starts at `value`; nothing when the value is no block value.
// Whether [i, end) is a YAML block indicator ("|" or ">", then "-", "+"
// and digits, blanks, an optional comment); looks at its head only.
bool block_indicator_at(std::string_view s, size_t i, size_t end) {
  if (i >= end || (s[i] != '|' && s[i] != '>')) return false;
  ++i;
  while (i < end && (s[i] == '-' || s[i] == '+' || ascii_digit(s[i]))) ++i;
  while (i < end && (s[i] == ' ' || s[i] == '\t')) ++i;
  return i == end || s[i] == '#';
}

// The end of a block value of the key line [line_start, ...) whose value
// starts at `value`; nothing when the value is no block value. `key_line_end`
// is the end of the value's line.
std::optional<size_t> block_end(std::string_view s, size_t line_start, size_t value, size_t key_line_end) {
  size_t last = key_line_end;
  while (last > value && (s[last - 1] == ' ' || s[last - 1] == '\t' || s[last - 1] == '\r')) --last;
  const bool continuation = last > value && s[key_line_end - 1] == '\\';
  size_t head = value;
  while (head < last && (s[head] == ' ' || s[head] == '\t')) ++head;
  head = skip_node_properties(s, head, last);
  const bool empty = head >= last || s[head] == '#';
  if (!empty && !block_indicator_at(s, head, last) && !continuation) return std::nullopt;
  const Indent key_indent = indent_of(s.substr(line_start, value - line_start));
  bool prev_backslash = continuation;
  size_t last_end = std::string::npos;
  size_t pos = key_line_end;
  while (pos < s.size()) {
    const size_t start = pos + 1;
    if (start > s.size()) break;
    const size_t end = line_end(s, start);
    std::string_view line = s.substr(start, end - start);
    pos = end;
    if (core::trim(line).empty()) {
      if (end >= s.size()) break;
      continue;
    }
    const Indent in = indent_of(line);
    bool belongs = prev_backslash || in.width > key_indent.width || (in.width > 0 && in.tabs != key_indent.tabs);
    if (!belongs && empty && !continuation && in.width == key_indent.width) {
      size_t k = 0;
      while (k < line.size() && (line[k] == ' ' || line[k] == '\t')) ++k;
      belongs = k < line.size() && line[k] == '-' && (k + 1 == line.size() || line[k + 1] == ' ' || line[k + 1] == '\t');
    }
    if (!belongs) break;
    last_end = end;
    prev_backslash = !line.empty() && line.back() == '\\';
    if (end >= s.size()) break;
  }
  if (last_end == std::string::npos) {
    if (empty && !continuation) return std::nullopt;
    return key_line_end;
  }
  return last_end;
}

// The first token of a value: an optional quote, up to a stop character,
// an optional quote.
size_t first_token_end(std::string_view s, size_t i) {
  size_t j = i;
  if (j < s.size() && (s[j] == '"' || s[j] == '\'')) ++j;
  while (j < s.size()) {
    char c = s[j];
    if (is_blank_ws(c) || c == '"' || c == '\'' || c == ',' || c == ';' || c == '&' || closing(c)) break;
    ++j;
  }
  if (j < s.size() && (s[j] == '"' || s[j] == '\'')) ++j;
  return j;
}

bool token_stop(std::string_view s, size_t j) {
  if (j >= s.size()) return true;
  char c = s[j];
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == ';' || c == '&' || closing(c);
}

// The source-mode end of a value, or nothing (the value is kept).
std::optional<size_t> source_end(std::string_view s, size_t v) {
  for (const char* w : {"bearer", "basic", "token"}) {
    const size_t n = std::string_view(w).size();
    if (!ieq_at(s, v, w)) continue;
    size_t j = v + n;
    size_t k = j;
    while (k < s.size() && (s[k] == ' ' || s[k] == '\t')) ++k;
    if (k == j) continue;
    size_t r = k;
    const size_t cap = std::min(s.size(), v + 4096);
    while (r < cap) {
      char c = s[r];
      if (c == ' ' || c == '\t' || c == '\n' || c == '"' || c == '\'' || c == ',' || c == ';' || c == '&' ||
          closing(c))
        break;
      ++r;
    }
    if (r > k) return r;
  }
  size_t q = v;
  while (q < s.size() && q - v < 2 && prefix_letter(s[q])) ++q;
  if (q < s.size() && (s[q] == '"' || s[q] == '\'')) {
    const size_t end = scan_value(s, v, ScanMode::FirstValue);
    if (end - v >= 8) return end;
    return std::nullopt;
  }
  if (v < s.size() && opening(s[v])) {
    const size_t end = scan_value(s, v, ScanMode::FirstValue);
    std::string_view inner = s.substr(v, end - v);
    if (inner.find('"') != std::string_view::npos || inner.find('\'') != std::string_view::npos) return end;
  }
  return std::nullopt;
}

// Whether a bracketed value closes every bracket it opens, each by its
// own kind.
bool properly_closed(std::string_view v) {
  std::vector<char> stack;
  for (char c : v) {
    if (opening(c)) {
      stack.push_back(c);
    } else if (closing(c)) {
      if (stack.empty() || stack.back() != partner(c)) return false;
      stack.pop_back();
    }
  }
  return stack.empty() && !v.empty();
}

struct KeyMatch {
  size_t start, value;
  std::string_view key;
  bool colon;
};

// The standard key pattern from i on: the next match, or nothing.
std::optional<KeyMatch> next_key(std::string_view s, size_t i) {
  auto key_char = [&](size_t p) { return p < s.size() && (s[p] == '.' || s[p] == '-' || word_at(s, p)); };
  while (i < s.size()) {
    const size_t start = i;
    const bool free_start = !(start > 0 && (s[start - 1] == '.' || s[start - 1] == '-' || s[start - 1] == '\\' ||
                                            word_before(s, start)));
    size_t p = start;
    while (p < s.size() && s[p] == '\\') ++p;
    bool quoted = false;
    if (p < s.size() && (s[p] == '"' || s[p] == '\'')) {
      ++p;
      quoted = true;
    } else {
      p = start;
    }
    if (!free_start || !key_char(p)) {
      // Skip the whole run: no start inside it is free.
      if (key_char(i)) {
        while (key_char(i)) {
          size_t len;
          cp_at(s, i, &len);
          i += len;
        }
      } else {
        size_t len;
        cp_at(s, i, &len);
        i += len;
      }
      continue;
    }
    const size_t key_start = p;
    while (key_char(p)) {
      size_t len;
      cp_at(s, p, &len);
      p += len;
    }
    const size_t key_end = p;
    size_t q = p;
    while (q < s.size() && s[q] == '\\') ++q;
    if (q < s.size() && (s[q] == '"' || s[q] == '\''))
      p = q + 1;
    (void)quoted;
    while (size_t n = sep_space_at(s, p)) p += n;
    bool colon = false, sep = false;
    if (p < s.size() && (s[p] == ':' || s[p] == '=')) {
      colon = s[p] == ':';
      ++p;
      sep = true;
    } else if (has_prefix(s.substr(p), "：")) {
      colon = true;
      p += 3;
      sep = true;
    } else if (has_prefix(s.substr(p), "＝")) {
      p += 3;
      sep = true;
    }
    if (!sep) {
      i = key_end;
      continue;
    }
    while (size_t n = sep_space_at(s, p)) p += n;
    return KeyMatch{start, p, s.substr(key_start, key_end - key_start), colon};
  }
  return std::nullopt;
}

// Line bounds of positions that only move forward: each query costs the
// distance moved since the last one, so a long line with many keys stays
// linear.
class LineBounds {
 public:
  explicit LineBounds(std::string_view s) : s_(s) {}
  size_t start_of(size_t i) {
    for (; scanned_ < i; ++scanned_)
      if (s_[scanned_] == '\n') start_ = scanned_ + 1;
    return start_;
  }
  size_t end_of(size_t i) {
    if (end_ == std::string::npos || end_ < i) end_ = line_end(s_, i);
    return end_;
  }

 private:
  std::string_view s_;
  size_t scanned_ = 0, start_ = 0, end_ = std::string::npos;
};

std::string key_value_rule(std::string_view s, bool source_mode) {
  std::string out;
  size_t copied = 0;
  size_t i = 0;
  LineBounds lines(s);
  // A log repeats the same few keys on every line: each is judged once
  // (up to a bound, so that a text of ever new keys stays small).
  std::unordered_map<std::string_view, bool> judged;
  auto secret = [&judged](std::string_view key) {
    if (auto it = judged.find(key); it != judged.end()) return it->second;
    const bool verdict = is_secret_key(key);
    if (judged.size() < 4096) judged.emplace(key, verdict);
    return verdict;
  };
  while (auto m = next_key(s, i)) {
    i = m->value;
    if (m->value >= s.size()) break;  // a key at the very end
    if (!secret(m->key)) continue;
    const size_t v = m->value;
    std::optional<size_t> end;
    bool keep = false;
    if (!source_mode) {
      if (auto b = block_end(s, lines.start_of(m->start), v, lines.end_of(v))) {
        end = std::max(*b, scan_value(s, v, ScanMode::WholeLine));
      }
    }
    if (!end && (s[v] == '&' || s[v] == '!') && m->colon) {
      const size_t le = line_end(s, v);
      const size_t after = skip_node_properties(s, v, le);
      if (after < le && s[after] != '#') {
        end = scan_value(s, after, ScanMode::WholeLine);
      } else {
        keep = true;
      }
    }
    if (!end && !keep) {
      const size_t t = first_token_end(s, v);
      if (is_harmless_value(s.substr(v, t - v)) && token_stop(s, t)) keep = true;
    }
    if (!end && !keep) {
      if (source_mode) {
        end = source_end(s, v);
        if (!end) keep = true;
      } else {
        if (opening(s[v])) {
          const size_t fe = scan_value(s, v, ScanMode::FirstValue);
          if (properly_closed(s.substr(v, fe - v)) && is_harmless_container(s.substr(v, fe - v))) keep = true;
        }
        if (!keep) end = scan_value(s, v, ScanMode::WholeLine);
      }
    }
    if (keep || !end) continue;
    out.append(s.substr(copied, v - copied));
    out += REDACTED;
    copied = *end;
    i = std::max(*end, v);
  }
  if (copied == 0) return std::string(s);
  out.append(s.substr(copied));
  return out;
}

// "Bearer <value>" and "Basic <value>" at a word start.
std::string authorisation_rule(std::string_view s) {
  std::string out;
  size_t copied = 0;
  for (size_t i = 0; i < s.size();) {
    if (lower(s[i]) != 'b') {  // both words begin with it
      ++i;
      continue;
    }
    bool hit = false;
    for (const char* w : {"bearer", "basic"}) {
      const size_t n = std::string_view(w).size();
      if (!ieq_at(s, i, w) || word_before(s, i)) continue;
      size_t j = i + n, k = j;
      while (k < s.size() && is_blank_ws(s[k])) ++k;
      if (k == j) continue;
      size_t r = k;
      while (r < s.size() && (ascii_alnum(s[r]) || std::string_view("._~+/=-").find(s[r]) != std::string_view::npos))
        ++r;
      if (r - k < 8) continue;
      out.append(s.substr(copied, i - copied));
      out.append(s.substr(i, n));
      out += " <redacted>";
      copied = r;
      i = r;
      hit = true;
      break;
    }
    if (!hit) ++i;
  }
  if (copied == 0) return std::string(s);
  out.append(s.substr(copied));
  return out;
}

bool scheme_char(char c) { return ascii_alnum(c) || c == '+' || c == '.' || c == '-'; }

std::string url_userinfo_rule(std::string_view s) {
  std::string out;
  size_t copied = 0;
  size_t i = 0;
  while (true) {
    const size_t sep = s.find("://", i);
    if (sep == std::string::npos) break;
    size_t b = sep;
    while (b > 0 && sep - b <= 32 && scheme_char(s[b - 1])) --b;
    const size_t len = sep - b;
    const size_t body = sep + 3;
    if (len < 1 || len > 32 || !ascii_alpha(s[b])) {
      i = body;
      continue;
    }
    size_t e = body;
    while (e < s.size() && !is_blank_ws(s[e]) && s[e] != '"' && s[e] != '\'' && s[e] != '<' && s[e] != '>') ++e;
    const size_t at = s.substr(body, e - body).rfind('@');
    if (at != std::string_view::npos) {
      out.append(s.substr(copied, body - copied));
      out += REDACTED;
      copied = body + at;
    }
    i = std::max(e, body);
  }
  if (copied == 0) return std::string(s);
  out.append(s.substr(copied));
  return out;
}

bool b64url(char c) { return ascii_alnum(c) || c == '_' || c == '-'; }

std::string jwt_rule(std::string_view s) {
  std::string out;
  size_t copied = 0;
  for (size_t i = s.find("eyJ"); i != std::string::npos; i = s.find("eyJ", i + 1)) {
    if (i < copied || word_before(s, i)) continue;
    size_t p = i + 3, a = p;
    while (p < s.size() && b64url(s[p])) ++p;
    // Every later start inside this run reaches the same ends: skip it.
    const size_t run_end = p;
    auto skip = [&] { i = run_end > i + 1 ? run_end - 1 : i; };
    if (p - a < 8 || p >= s.size() || s[p] != '.') {
      skip();
      continue;
    }
    size_t b = ++p;
    while (p < s.size() && b64url(s[p])) ++p;
    if (p - b < 4 || p >= s.size() || s[p] != '.') {
      skip();
      continue;
    }
    size_t c = ++p;
    while (p < s.size() && b64url(s[p])) ++p;
    // Back off to a word end.
    size_t end = p;
    while (end >= c + 4 && !(word_before(s, end) != word_at(s, end))) --end;
    if (end < c + 4) {
      skip();
      continue;
    }
    out.append(s.substr(copied, i - copied));
    out += REDACTED;
    copied = end;
    i = end - 1;
  }
  if (copied == 0) return std::string(s);
  out.append(s.substr(copied));
  return out;
}

std::string upper_collapsed(std::string_view label) {
  std::string out;
  bool space = false;
  for (char c : label) {
    if (c == ' ' || c == '\t') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return out;
}

// An armour marker "-----<word> LABEL-----" at i: the label and the end.
std::optional<std::pair<std::string, size_t>> armour_at(std::string_view s, size_t i, std::string_view word) {
  if (s.substr(i, 5) != "-----" || !ieq_at(s, i + 5, word)) return std::nullopt;
  size_t p = i + 5 + word.size(), k = p;
  while (k < s.size() && (s[k] == ' ' || s[k] == '\t')) ++k;
  if (k == p || k >= s.size() || !ascii_alnum(s[k])) return std::nullopt;
  size_t e = k;
  while (e < s.size() && e - k < 61 && (ascii_alnum(s[e]) || s[e] == ' ' || s[e] == '\t')) ++e;
  if (s.substr(e, 5) != "-----") return std::nullopt;
  return std::make_pair(upper_collapsed(s.substr(k, e - k)), e + 5);
}

bool secret_label(const std::string& label) {
  if (label.find("PUBLIC") != std::string::npos) return false;
  for (const char* w : {"PRIVATE", "SECRET", "ENCRYPTED", "KEY BLOCK", "OPENSSH", "PUTTY"})
    if (label.find(w) != std::string::npos) return true;
  return false;
}

std::string putty_rule(std::string_view s) {
  std::string out;
  size_t copied = 0;
  size_t ls = 0;
  while (ls < s.size()) {
    const size_t le = line_end(s, ls);
    if (ls >= copied && ieq_at(s, ls, "private-lines:")) {
      size_t p = ls + 14;
      while (p < le && (s[p] == ' ' || s[p] == '\t')) ++p;
      size_t d = p;
      while (d < le && ascii_digit(s[d])) ++d;
      size_t t = d;
      while (t < le && (s[t] == ' ' || s[t] == '\t')) ++t;
      if (d > p && d - p <= 6 && t == le && le < s.size()) {
        long count = std::stol(std::string(s.substr(p, d - p)));
        size_t from = le + 1, to = from;
        for (long n = 0; n < count && to < s.size(); ++n) {
          const size_t e = line_end(s, to);
          to = e < s.size() ? e + 1 : e;
        }
        if (count > 0 && to > from) {
          out.append(s.substr(copied, from - copied));
          out += REDACTED;
          if (s[to - 1] == '\n') out += '\n';
          copied = to;
          ls = to;
          continue;
        }
      }
    }
    ls = le + 1;
  }
  if (copied == 0) return std::string(s);
  out.append(s.substr(copied));
  return out;
}

std::string armour_rule(std::string_view s) {
  std::string out;
  size_t copied = 0;
  size_t i = 0;
  while ((i = s.find("-----", i)) != std::string::npos) {
    auto begin = armour_at(s, i, "BEGIN");
    if (!begin || !secret_label(begin->first)) {
      i = begin ? begin->second : i + 1;
      continue;
    }
    size_t end = s.size();
    for (size_t j = s.find("-----", begin->second); j != std::string::npos; j = s.find("-----", j + 1)) {
      auto fin = armour_at(s, j, "END");
      if (fin && fin->first == begin->first) {
        end = fin->second;
        break;
      }
    }
    out.append(s.substr(copied, i - copied));
    out += REDACTED;
    copied = end;
    i = end;
  }
  if (copied == 0) return std::string(s);
  out.append(s.substr(copied));
  return out;
}

// The token shapes of the one table, each not preceded by an ASCII letter
// or digit; the long hexadecimal runs follow with the secret-value pass.
std::string vendor_rule(std::string_view s) { return core::secretshapes::mask(s, REDACTED, {.tokens_only = true}); }

// Every occurrence of one of `words` (longest first) replaced; `bounded`:
// only where no word character touches it on either side.
std::string replace_alternation(std::string_view s, const std::vector<std::string>& words, const char* with,
                                bool bounded) {
  if (words.empty()) return std::string(s);
  // Only a position holding a word's first byte can begin a match. Every
  // position that is not a UTF-8 continuation byte is one the walk below
  // reaches character by character, so when no word begins with such a
  // byte the walk may jump from one candidate to the next.
  bool first[256] = {};
  bool jump = true;
  for (const auto& w : words) {
    if (w.empty()) {
      jump = false;
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(w[0]);
    first[c] = true;
    if ((c & 0xC0) == 0x80) jump = false;
  }
  std::string out;
  size_t copied = 0;
  for (size_t i = 0; i < s.size();) {
    if (jump && !first[static_cast<unsigned char>(s[i])]) {
      ++i;
      while (i < s.size() && !first[static_cast<unsigned char>(s[i])]) ++i;
      if (i >= s.size()) break;
    }
    bool hit = false;
    if (!bounded || !word_before(s, i)) {
      for (const auto& w : words) {
        if (s[i] != w[0] || (w.size() > 1 && (i + 1 >= s.size() || s[i + 1] != w[1]))) continue;
        if (s.compare(i, w.size(), w) != 0) continue;
        if (bounded && word_at(s, i + w.size())) continue;
        out.append(s.substr(copied, i - copied));
        out += with;
        i += w.size();
        copied = i;
        hit = true;
        break;
      }
    }
    if (!hit) {
      size_t len;
      cp_at(s, i, &len);
      i += len;
    }
  }
  if (copied == 0) return std::string(s);
  out.append(s.substr(copied));
  return out;
}

void sort_longest_first(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  std::stable_sort(v.begin(), v.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

}  // namespace

// ------------------------------------------------------------- Scrubber

Scrubber::Identity Scrubber::current_identity() {
  Identity id;
  auto add = [&](const char* v) {
    if (v && *v) id.homes.emplace_back(v);
  };
  if (const passwd* pw = ::getpwuid(::getuid())) {
    add(pw->pw_dir);
    if (pw->pw_name) id.users.emplace_back(pw->pw_name);
  }
  add(std::getenv("HOME"));
  add(std::getenv("USERPROFILE"));
  if (const char* login = ::getlogin()) id.users.emplace_back(login);
  for (const char* k : {"USER", "USERNAME", "LOGNAME"})
    if (const char* v = std::getenv(k); v && *v) id.users.emplace_back(v);
  id.install_id = diagnostictext::install_id();
  return id;
}

Scrubber::Scrubber(bool source_mode) : Scrubber(current_identity(), source_mode) {}

Scrubber::Scrubber(const Identity& identity, bool source_mode) : source_mode_(source_mode) {
  std::vector<std::string> candidates;
  for (const auto& h : identity.homes) {
    if (h.empty() || h == "/" || h == "\\") continue;
    candidates.push_back(h);
    std::error_code ec;
    auto real = fs::canonical(h, ec);
    if (!ec && real.string() != h) candidates.push_back(real.string());
  }
  for (const auto& c : candidates) {
    std::string fwd = c, back = c, doubled;
    std::replace(fwd.begin(), fwd.end(), '\\', '/');
    std::replace(back.begin(), back.end(), '/', '\\');
    for (char ch : c) {
      doubled += ch;
      if (ch == '\\') doubled += '\\';
    }
    for (const auto& s : {c, fwd, back, doubled})
      if (core::utf8_code_points(s) >= 3) homes_.push_back(s);
  }
  sort_longest_first(homes_);
  std::vector<std::string> names = identity.users;
  for (const auto& c : candidates) {
    std::string fwd = c;
    std::replace(fwd.begin(), fwd.end(), '\\', '/');
    while (fwd.size() > 1 && fwd.back() == '/') fwd.pop_back();
    names.push_back(fwd.substr(fwd.rfind('/') + 1));
  }
  for (const auto& n : names)
    if (core::utf8_code_points(n) >= 3 && !GENERIC_USERS.count(core::to_lower_ascii(n))) users_.push_back(n);
  sort_longest_first(users_);
  install_id_ = identity.install_id;
}

std::string Scrubber::key_values(std::string_view in) const { return key_value_rule(in, source_mode_); }

std::string Scrubber::key_blocks(std::string_view in) { return armour_rule(putty_rule(in)); }

std::string Scrubber::text(std::string_view in) const {
  std::string s = lf_line_ends(in);
  s = key_value_rule(s, source_mode_);
  s = authorisation_rule(s);
  s = url_userinfo_rule(s);
  s = jwt_rule(s);
  s = key_blocks(s);
  s = vendor_rule(s);
  s = diagnostictext::mask_secret_values(s);
  if (!install_id_.empty()) s = replace_alternation(s, {install_id_}, "***", false);
  s = replace_alternation(s, homes_, "~", false);
  s = replace_alternation(s, users_, "<user>", true);
  return s;
}

Json Scrubber::obj(const Json& value) const {
  if (value.is_string()) return text(value.get<std::string>());
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& e : value) out.push_back(obj(e));
    return out;
  }
  if (!value.is_object()) return value;
  Json out = Json::object();
  for (auto it = value.begin(); it != value.end(); ++it) {
    std::string key = text(it.key());
    if (out.contains(key)) {
      for (int n = 2;; ++n) {
        std::string k = key + "#" + std::to_string(n);
        if (!out.contains(k)) {
          key = k;
          break;
        }
      }
    }
    const Json& v = it.value();
    if (is_secret_key(it.key())) {
      bool keep = v.is_null() || v.is_boolean() || (v.is_string() && is_harmless_value(v.get<std::string>())) ||
                  ((v.is_object() || v.is_array()) && is_harmless_container(core::dump_compact(v)));
      out[key] = keep ? v : Json(REDACTED);
    } else {
      out[key] = obj(v);
    }
  }
  return out;
}

std::string Scrubber::json_or_text(std::string_view in) const {
  auto parsed = core::try_parse_json(std::string(in));
  if (parsed && (parsed->is_object() || parsed->is_array())) return json_form(obj(*parsed));
  return text(in);
}

// ------------------------------------------------ source-line stripping

namespace {

std::string without_escapes(std::string_view line) {
  if (line.find('\x1b') == std::string_view::npos) return std::string(line);
  std::string out;
  for (size_t i = 0; i < line.size();) {
    if (line[i] != '\x1b' || i + 1 >= line.size()) {
      out += line[i++];
      continue;
    }
    const char n = line[i + 1];
    if (n == '[') {
      size_t j = i + 2;
      while (j < line.size() && line[j] >= 0x30 && line[j] <= 0x3F) ++j;
      while (j < line.size() && line[j] >= 0x20 && line[j] <= 0x2F) ++j;
      if (j < line.size() && line[j] >= '@' && line[j] <= '~') {
        i = j + 1;
        continue;
      }
      out += line[i++];
    } else if (n == ']') {
      size_t j = i + 2;
      while (j < line.size() && line[j] != '\x07' && !(line[j] == '\x1b' && j + 1 < line.size() && line[j + 1] == '\\'))
        ++j;
      i = j < line.size() ? (line[j] == '\x07' ? j + 1 : j + 2) : j;
    } else if (n >= '@' && n <= '_') {
      i += 2;
    } else {
      out += line[i++];
    }
  }
  return out;
}

bool group_separator(std::string_view l) {
  size_t i = 0;
  while (i < l.size() && (l[i] == ' ' || l[i] == '|')) ++i;
  if (i >= l.size() || l[i] != '+') return false;
  ++i;
  size_t run = i;
  while (i < l.size() && (l[i] == '-' || l[i] == '+')) ++i;
  if (i == run) return false;
  // An optional number between the hyphens, blanks around it.
  size_t k = i;
  while (k < l.size() && l[k] == ' ') ++k;
  if (k < l.size() && ascii_digit(l[k]) && l[i - 1] == '-') {
    while (k < l.size() && ascii_digit(l[k])) ++k;
    while (k < l.size() && l[k] == ' ') ++k;
    if (k >= l.size() || l[k] != '-') return false;
    i = k;
  }
  while (i < l.size() && (l[i] == '-' || l[i] == '+' || l[i] == ' ')) ++i;
  return i == l.size();
}

// The length of the exception-group decoration at the line start.
size_t decoration(std::string_view l) {
  size_t i = 0;
  while (true) {
    size_t j = i;
    while (j < l.size() && l[j] == ' ') ++j;
    if (j == i || j >= l.size()) break;
    if (l[j] == '|') {
      ++j;
      if (j < l.size() && l[j] == ' ') ++j;
    } else if (l[j] == '+' && j + 1 < l.size() && l[j + 1] == ' ') {
      j += 2;
    } else {
      break;
    }
    i = j;
  }
  return i;
}

bool frame_line(std::string_view core) {
  size_t i = 0;
  while (i < core.size() && is_blank_ws(core[i])) ++i;
  if (core.substr(i, 6) != "File \"") return false;
  size_t q = core.find('"', i + 6);
  if (q == std::string_view::npos) return false;
  // The name may itself hold quotes: take the last ", line " after it.
  size_t l = core.find("\", line ", i + 5);
  if (l == std::string_view::npos) return false;
  size_t d = l + 8, e = d;
  while (e < core.size() && ascii_digit(core[e])) ++e;
  if (e == d) return false;
  return e == core.size() || core.substr(e, 5) == ", in ";
}

bool warning_head(std::string_view core) {
  if (core.empty() || is_blank_ws(core[0])) return false;
  // ...:<digits>: <Word>Warning
  for (size_t c = core.find(':'); c != std::string_view::npos; c = core.find(':', c + 1)) {
    size_t d = c + 1, e = d;
    while (e < core.size() && ascii_digit(core[e])) ++e;
    if (e == d || e + 1 >= core.size() || core[e] != ':' || core[e + 1] != ' ') continue;
    size_t w = e + 2, we = w;
    while (we < core.size() && (ascii_alnum(core[we]) || core[we] == '_')) ++we;
    if (we - w >= 7 && core.substr(we - 7, 7) == "Warning") return true;
  }
  return false;
}

bool repeated_frames(std::string_view t) {
  if (!core::starts_with(t, "[Previous line repeated ") || t.back() != ']') return false;
  size_t i = 24, d = i;
  while (i < t.size() && ascii_digit(t[i])) ++i;
  if (i == d) return false;
  std::string_view rest = t.substr(i);
  return rest == " more time]" || rest == " more times]";
}

}  // namespace

std::string strip_source_lines(std::string_view text, bool uncertain_start) {
  const std::string s = lf_line_ends(text);
  bool inside = uncertain_start;
  std::string out;
  out.reserve(s.size());
  size_t start = 0;
  bool first = true;
  auto emit = [&](const std::string& line) {
    if (!first) out += '\n';
    first = false;
    out += line;
  };
  while (start <= s.size()) {
    size_t end = s.find('\n', start);
    if (end == std::string::npos) end = s.size();
    const std::string line = without_escapes(std::string_view(s).substr(start, end - start));
    start = end + 1;
    const bool last = end == s.size();
    if (group_separator(line)) {
      emit(line);
    } else {
      const size_t deco = decoration(line);
      std::string_view core_text = std::string_view(line).substr(deco);
      const std::string trimmed = core::trim(core_text);
      if (trimmed == "Traceback (most recent call last):" ||
          trimmed == "Exception Group Traceback (most recent call last):" || frame_line(core_text) ||
          warning_head(core_text)) {
        inside = true;
        emit(line);
      } else if (!inside) {
        emit(line);
      } else if (trimmed.empty()) {
        emit(line);
      } else if (core_text[0] == ' ' || core_text[0] == '\t') {
        if (trimmed == "..." || repeated_frames(trimmed)) emit(line);
      } else {
        inside = false;
        emit(line);
      }
    }
    if (last) break;
  }
  return out;
}

}  // namespace quorvel::diagdetail
