/*
 * Reads JSON text into a tree of values that keeps numbers as their source text, writes such a
 * tree back in compact form, and converts it to the shared Json type. The parser is a recursive
 * descent over one position in the text: the first failure records a message with its place, and
 * false then travels up to the top. Object members stay sorted by key bytes with no key twice;
 * lookup, insertion and removal are binary searches that rely on this, so writing gives members in
 * key order and not in source order.
 */
#include "core/rawjson.h"

#include "core/json.h"
#include "core/strutil.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <limits>

namespace quorvel::rawjson {

Value Value::boolean(bool b) {
  Value v;
  v.kind_ = Kind::Bool;
  v.bool_ = b;
  return v;
}

// The text is taken unchecked and `write_compact` puts it out unchanged, so it must already be a
// valid JSON number. In return 1.50 stays 1.50, and long integers keep all their digits.
Value Value::number_text(std::string text) {
  Value v;
  v.kind_ = Kind::Number;
  v.text_ = std::move(text);
  return v;
}

Value Value::number(std::uint64_t n) { return number_text(std::to_string(n)); }
Value Value::number(std::int64_t n) { return number_text(std::to_string(n)); }

// The bytes are not checked here; text that is not strict UTF-8 is refused only when it is
// written.
Value Value::string(std::string s) {
  Value v;
  v.kind_ = Kind::String;
  v.text_ = std::move(s);
  return v;
}

Value Value::array() {
  Value v;
  v.kind_ = Kind::Array;
  return v;
}

Value Value::object() {
  Value v;
  v.kind_ = Kind::Object;
  return v;
}

// Accepts digits only, so -1, 1.0 and 1e3 give nothing. 18446744073709551615 is the largest that
// fits; one more makes from_chars report overflow, which gives nothing too.
std::optional<std::uint64_t> Value::as_u64() const {
  if (kind_ != Kind::Number || text_.empty()) return std::nullopt;
  for (char c : text_)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t n = 0;
  auto res = std::from_chars(text_.data(), text_.data() + text_.size(), n);
  if (res.ec != std::errc() || res.ptr != text_.data() + text_.size()) return std::nullopt;
  return n;
}

namespace {

// Gives the first member whose key is not less than `key`, which may be the end or a different
// key, so callers still compare for equality. Correct only while the members are sorted by the
// same byte order.
auto lower_bound_key(const std::vector<Value::Member>& members, std::string_view key) {
  return std::lower_bound(members.begin(), members.end(), key,
                          [](const Value::Member& m, std::string_view k) { return std::string_view(m.first) < k; });
}

}  // namespace

const Value* Value::find(std::string_view key) const {
  auto it = lower_bound_key(members_, key);
  if (it == members_.end() || it->first != key) return nullptr;
  return &it->second;
}

void Value::set(std::string key, Value v) {
  // The search takes a const vector and so gives a const iterator; going through an offset turns
  // it into one that can be assigned through. When the key is absent, the same position is where
  // the insertion keeps the order.
  auto pos = lower_bound_key(members_, key) - members_.begin();
  auto it = members_.begin() + pos;
  if (it != members_.end() && it->first == key) {
    it->second = std::move(v);
  } else {
    members_.insert(it, Member(std::move(key), std::move(v)));
  }
}

bool Value::set_if_absent(std::string key, Value v) {
  if (find(key)) return false;
  set(std::move(key), std::move(v));
  return true;
}

void Value::erase(std::string_view key) {
  auto it = lower_bound_key(members_, key);
  if (it != members_.end() && it->first == key) members_.erase(it);
}

bool is_strict_utf8(std::string_view text) { return core::is_utf8(text); }

std::string decode_lossy(std::string_view bytes) { return core::decode_utf8_lossy(bytes); }

// Between calls, `pos_` is the next unread byte and only moves forward. A parse step expects it on
// the first byte of its construct and leaves it just past the last. False means that `error_` is
// set and parsing must stop, except from `digits`, which leaves the message to its caller.
class Parser {
 public:
  Parser(std::string_view text, size_t max_depth) : s_(text), max_depth_(max_depth) {}

  ParseResult run() {
    ParseResult result;
    skip_ws();
    Value v;
    if (!parse_value(v, 0)) {
      result.error = error_;
      return result;
    }
    skip_ws();
    if (pos_ != s_.size()) {
      fail("trailing characters after the value");
      result.error = error_;
      return result;
    }
    result.value = std::move(v);
    return result;
  }

 private:
  std::string_view s_;
  size_t max_depth_;
  size_t pos_ = 0;
  std::string error_;

  // Keeps the first message and returns false, so that callers can return its result directly.
  // Line and column start at 1 and are counted from the start of the text, only on failure;
  // columns count bytes, so a two-byte character advances them by two.
  bool fail(const std::string& what, size_t at) {
    if (!error_.empty()) return false;
    size_t line = 1, col = 1;
    for (size_t i = 0; i < at && i < s_.size(); ++i) {
      if (s_[i] == '\n') {
        ++line;
        col = 1;
      } else {
        ++col;
      }
    }
    error_ = what + " at line " + std::to_string(line) + " column " + std::to_string(col);
    return false;
  }
  bool fail(const std::string& what) { return fail(what, pos_); }

  void skip_ws() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\r' || s_[pos_] == '\n')) ++pos_;
  }

  bool literal(std::string_view word) {
    // substr stops at the end of the text, so a cut-off `nul` compares unequal instead of reading
    // past it. Nothing checks what follows the word: `nullx` passes here and fails as trailing
    // characters.
    if (s_.substr(pos_, word.size()) != word) return fail("expected value");
    pos_ += word.size();
    return true;
  }

  // Skips no white space itself; callers do that first. `depth` is the number of arrays and
  // objects around this value, and only those add to it: with a limit of 1, `[1]` is accepted and
  // `[[1]]` is refused.
  bool parse_value(Value& out, size_t depth) {
    if (pos_ >= s_.size()) return fail("EOF while parsing a value");
    char c = s_[pos_];
    switch (c) {
      case 'n':
        if (!literal("null")) return false;
        out = Value();
        return true;
      case 't':
        if (!literal("true")) return false;
        out = Value::boolean(true);
        return true;
      case 'f':
        if (!literal("false")) return false;
        out = Value::boolean(false);
        return true;
      case '"': {
        std::string text;
        if (!parse_string(text)) return false;
        out = Value::string(std::move(text));
        return true;
      }
      case '[':
        return parse_array(out, depth + 1);
      case '{':
        return parse_object(out, depth + 1);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return parse_number(out);
        return fail("expected value");
    }
  }

  bool digits() {
    size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }

  bool parse_number(Value& out) {
    size_t start = pos_;
    if (s_[pos_] == '-') ++pos_;
    if (pos_ >= s_.size()) return fail("EOF while parsing a number");
    // A leading zero is the whole integer part, as JSON demands: `01` is read as 0, and the caller
    // then fails on the 1.
    if (s_[pos_] == '0') {
      ++pos_;
    } else if (!digits()) {
      return fail("invalid number");
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (!digits()) return fail("invalid number");
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digits()) return fail("invalid number");
    }
    out = Value::number_text(std::string(s_.substr(start, pos_ - start)));
    return true;
  }

  // Reads exactly four hex digits, the first as the highest: `00e9` gives 0xE9. The position moves
  // only after all four are good, and an error points at the offending digit.
  bool hex4(unsigned& v) {
    if (pos_ + 4 > s_.size()) return fail("EOF while parsing a string escape");
    v = 0;
    for (int k = 0; k < 4; ++k) {
      char h = s_[pos_ + k];
      v <<= 4;
      if (h >= '0' && h <= '9') v |= static_cast<unsigned>(h - '0');
      else if (h >= 'a' && h <= 'f') v |= static_cast<unsigned>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F') v |= static_cast<unsigned>(h - 'A' + 10);
      else return fail("invalid \\u escape", pos_ + k);
    }
    pos_ += 4;
    return true;
  }

  bool parse_string(std::string& out) {
    ++pos_;  // opening quote
    while (true) {
      if (pos_ >= s_.size()) return fail("EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      // JSON allows these bytes in a string only as escapes, so a raw newline or tab ends the
      // parse.
      if (c < 0x20) return fail("control character in string");
      if (c == '\\') {
        // Remembers the backslash, so that errors found after the escape has been read still point
        // at its start.
        size_t esc_at = pos_;
        ++pos_;
        if (pos_ >= s_.size()) return fail("EOF while parsing a string");
        char e = s_[pos_++];
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            unsigned hi = 0;
            if (!hex4(hi)) return false;
            // A low surrogate is valid only as the second half of a pair, which the next branch
            // reads, so one that comes first is an error.
            if (hi >= 0xDC00 && hi <= 0xDFFF) return fail("lone surrogate in \\u escape", esc_at);
            if (hi >= 0xD800 && hi <= 0xDBFF) {
              if (s_.substr(pos_, 2) != "\\u") return fail("lone surrogate in \\u escape", esc_at);
              pos_ += 2;
              unsigned lo = 0;
              if (!hex4(lo)) return false;
              if (lo < 0xDC00 || lo > 0xDFFF) return fail("lone surrogate in \\u escape", esc_at);
              core::append_utf8(out, 0x10000 + ((static_cast<unsigned long>(hi) - 0xD800) << 10) + (lo - 0xDC00));
            } else {
              core::append_utf8(out, hi);
            }
            break;
          }
          default:
            return fail("invalid escape", esc_at);
        }
        continue;
      }
      size_t start = pos_;
      // Decoding advances `pos_` past one character and serves as the validity check; the source
      // bytes are then copied unchanged.
      if (core::decode_utf8(s_, pos_) < 0) return fail("invalid UTF-8 in string", start);
      out.append(s_.substr(start, pos_ - start));
    }
  }

  bool parse_array(Value& out, size_t depth) {
    if (depth > max_depth_) return fail("nesting deeper than " + std::to_string(max_depth_) + " levels");
    ++pos_;
    out = Value::array();
    skip_ws();
    // The empty array is handled only here. After a comma the loop demands a value, so `[1,]`
    // fails with "expected value".
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return true;
    }
    while (true) {
      skip_ws();
      Value item;
      if (!parse_value(item, depth)) return false;
      out.items_.push_back(std::move(item));
      skip_ws();
      if (pos_ >= s_.size()) return fail("EOF while parsing a list");
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == ']') {
        ++pos_;
        return true;
      }
      return fail("expected `,` or `]`");
    }
  }

  bool parse_object(Value& out, size_t depth) {
    if (depth > max_depth_) return fail("nesting deeper than " + std::to_string(max_depth_) + " levels");
    ++pos_;
    out = Value::object();
    // Collected in source order, because which of several repeated keys wins depends on that
    // order.
    std::vector<Value::Member> members;
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return true;
    }
    while (true) {
      skip_ws();
      if (pos_ >= s_.size()) return fail("EOF while parsing an object");
      // Also what refuses a comma before the closing brace: in `{"a":1,}` the brace stands where a
      // key must start.
      if (s_[pos_] != '"') return fail("key must be a string");
      std::string key;
      if (!parse_string(key)) return false;
      skip_ws();
      if (pos_ >= s_.size()) return fail("EOF while parsing an object");
      if (s_[pos_] != ':') return fail("expected `:`");
      ++pos_;
      skip_ws();
      Value v;
      if (!parse_value(v, depth)) return false;
      members.emplace_back(std::move(key), std::move(v));
      skip_ws();
      if (pos_ >= s_.size()) return fail("EOF while parsing an object");
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == '}') {
        ++pos_;
        break;
      }
      return fail("expected `,` or `}`");
    }
    // Sort by key bytes; among repeated keys the last one stays.
    std::stable_sort(members.begin(), members.end(),
                     [](const Value::Member& a, const Value::Member& b) { return a.first < b.first; });
    // Skips a member when the next one has the same key. `{"b":1,"a":2,"b":3}` sorts to a:2, b:1,
    // b:3 and leaves a:2, b:3; this works only because the sort is stable. The comparison looks
    // ahead, so it does not touch members already moved out.
    for (size_t i = 0; i < members.size(); ++i) {
      if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
      out.members_.push_back(std::move(members[i]));
    }
    return true;
  }
};

// `max_depth` also bounds the parser's recursion, since it calls itself once per nested array or
// object. The result owns its strings, so `text` need not outlive the call.
ParseResult parse(std::string_view text, size_t max_depth) { return Parser(text, max_depth).run(); }

// Strings are escaped by the shared JSON writer; the raw reader only adds
// its stricter UTF-8 rule (no encoded surrogates).
bool write_string(std::string_view s, std::string& out) {
  // Checked before anything is appended, so a refused string leaves `out` as it was.
  if (!is_strict_utf8(s)) return false;
  out += core::json_quote(s, false);
  return true;
}

// Appends to `out` without spaces. False means that some string or key was not strict UTF-8; what
// was written before it stays in `out`, so the caller must discard that.
bool write_compact(const Value& v, std::string& out) {
  switch (v.kind()) {
    case Kind::Null: out += "null"; return true;
    case Kind::Bool: out += v.as_bool() ? "true" : "false"; return true;
    case Kind::Number: out += v.text(); return true;
    case Kind::String: return write_string(v.text(), out);
    case Kind::Array: {
      out += '[';
      bool first = true;
      for (const auto& item : v.items()) {
        if (!first) out += ',';
        first = false;
        if (!write_compact(item, out)) return false;
      }
      out += ']';
      return true;
    }
    case Kind::Object: {
      out += '{';
      bool first = true;
      for (const auto& [key, val] : v.members()) {
        if (!first) out += ',';
        first = false;
        if (!write_string(key, out)) return false;
        out += ':';
        if (!write_compact(val, out)) return false;
      }
      out += '}';
      return true;
    }
  }
  return false;
}

NumberReading classify_number(const std::string& t) {
  NumberReading r;
  size_t start = (!t.empty() && t[0] == '-') ? 1 : 0;
  // Needs at least one digit after an optional minus. A fraction or exponent makes the text a
  // double even when its value is whole: 1e3 is a Double, 1000 an Integer.
  bool plain = t.size() > start;
  for (size_t i = start; i < t.size() && plain; ++i)
    if (t[i] < '0' || t[i] > '9') plain = false;
  if (plain) {
    std::int64_t n = 0;
    auto res = std::from_chars(t.data(), t.data() + t.size(), n);
    // The range is that of a signed 64-bit integer: 9223372036854775807 fits and
    // 9223372036854775808 does not, although `as_u64` accepts the latter.
    if (res.ec == std::errc() && res.ptr == t.data() + t.size()) {
      r.cls = NumberClass::Integer;
      r.integer = n;
    } else {
      r.cls = NumberClass::IntegerOutOfRange;
    }
    return r;
  }
  r.cls = NumberClass::Double;
  // strtod rounds correctly and gives an infinity on overflow (ERANGE),
  // which is what the text means.
  const char* begin = t.c_str();
  char* end = nullptr;
  errno = 0;
  double d = std::strtod(begin, &end);
  // Text that strtod does not use up entirely, such as a lone minus, gives NaN. Empty text needs
  // its own test, because there the end pointer equals the start and would look like a full read.
  if (t.empty() || end != begin + t.size()) d = std::numeric_limits<double>::quiet_NaN();
  r.real = d;
  return r;
}

core::Json to_json(const Value& v) {
  switch (v.kind()) {
    case Kind::Null: return nullptr;
    case Kind::Bool: return v.as_bool();
    case Kind::Number: {
      NumberReading r = classify_number(v.text());
      switch (r.cls) {
        case NumberClass::Integer: return r.integer;
        // Integers outside the signed 64-bit range all become this one value, whatever their sign
        // or size; their digits remain only in the source tree.
        case NumberClass::IntegerOutOfRange: return std::numeric_limits<std::uint64_t>::max();
        case NumberClass::Double: return r.real;
      }
      return nullptr;
    }
    case Kind::String: return v.text();
    case Kind::Array: {
      core::Json a = core::Json::array();
      for (const auto& item : v.items()) a.push_back(to_json(item));
      return a;
    }
    case Kind::Object: {
      core::Json o = core::Json::object();
      // Keys are unique in the source tree, so no assignment here replaces an earlier one.
      for (const auto& [key, val] : v.members()) o[key] = to_json(val);
      return o;
    }
  }
  return nullptr;
}

}  // namespace quorvel::rawjson
