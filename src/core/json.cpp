#include "core/json.h"

#include "core/strutil.h"
#include "core/threadcache.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace quorvel::core {

namespace {

// Decodes one UTF-8 sequence at text[i]; returns the code point and advances
// i, or -1 on a malformed sequence.

void append_u_escape(std::string& out, unsigned v) {
  static constexpr char HEX[] = "0123456789abcdef";
  const char buf[6] = {'\\', 'u', HEX[(v >> 12) & 0xF], HEX[(v >> 8) & 0xF], HEX[(v >> 4) & 0xF], HEX[v & 0xF]};
  out.append(buf, sizeof buf);
}

void append_string(std::string& out, std::string_view s, bool ensure_ascii) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    // A run of characters written as they are goes out in one piece.
    size_t run = i;
    while (run < s.size()) {
      const unsigned char c = static_cast<unsigned char>(s[run]);
      if (c < 0x20 || c == '"' || c == '\\' || c >= 0x7F) break;
      ++run;
    }
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      if (i == s.size()) break;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          // Python's ASCII mode escapes DEL too; its UTF-8 mode does not.
          if (c < 0x20 || (c == 0x7F && ensure_ascii)) append_u_escape(out, c);
          else out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    size_t start = i;
    long cp = decode_utf8(s, i, true);
    if (cp < 0) throw std::invalid_argument("invalid UTF-8 in JSON string");
    if (!ensure_ascii) {
      out.append(s.substr(start, i - start));
    } else if (cp >= 0x10000) {
      long v = cp - 0x10000;
      append_u_escape(out, 0xD800 + static_cast<unsigned>(v >> 10));
      append_u_escape(out, 0xDC00 + static_cast<unsigned>(v & 0x3FF));
    } else {
      append_u_escape(out, static_cast<unsigned>(cp));
    }
  }
  out += '"';
}

template <class Int>
void append_integer(std::string& out, Int v) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// Python's repr() of a finite float, appended: the shortest digits that
// read back as the value, in fixed notation for decimal exponents -4..15,
// otherwise as "1e-05" / "1.5e+16"; a whole number keeps ".0".
void append_float_repr(std::string& out, double value) {
  if (!std::isfinite(value)) throw NonFiniteNumber();
  char sci[32];
  const auto res = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  // sci: [-]d[.ddd]e[+-]XX
  const char* p = sci;
  char buf[48];
  size_t n = 0;
  if (*p == '-') {
    buf[n++] = '-';
    ++p;
  }
  char digits[24];
  int nd = 0;
  for (; *p != 'e'; ++p)
    if (*p != '.') digits[nd++] = *p;
  ++p;
  const bool neg_exp = *p == '-';
  ++p;
  int exp = 0;
  for (; p < res.ptr; ++p) exp = exp * 10 + (*p - '0');
  if (neg_exp) exp = -exp;
  // The shortest form has no trailing zeros but "0e+00" keeps its digit.
  while (nd > 1 && digits[nd - 1] == '0') --nd;
  auto put = [&](const char* from, int count) {
    std::memcpy(buf + n, from, static_cast<size_t>(count));
    n += static_cast<size_t>(count);
  };
  if (exp >= -4 && exp < 16) {
    if (exp < 0) {
      put("0.", 2);
      for (int k = 0; k < -exp - 1; ++k) buf[n++] = '0';
      put(digits, nd);
    } else if (exp + 1 >= nd) {
      put(digits, nd);
      for (int k = 0; k < exp + 1 - nd; ++k) buf[n++] = '0';
      put(".0", 2);
    } else {
      put(digits, exp + 1);
      buf[n++] = '.';
      put(digits + exp + 1, nd - exp - 1);
    }
  } else {
    buf[n++] = digits[0];
    if (nd > 1) {
      buf[n++] = '.';
      put(digits + 1, nd - 1);
    }
    buf[n++] = 'e';
    buf[n++] = exp < 0 ? '-' : '+';
    const int a = exp < 0 ? -exp : exp;
    if (a < 10) buf[n++] = '0';
    const auto r = std::to_chars(buf + n, buf + sizeof buf, a);
    n = static_cast<size_t>(r.ptr - buf);
  }
  out.append(buf, n);
}

struct Writer {
  const DumpOptions& o;
  std::string& out;

  void newline(int level) {
    out += '\n';
    out.append(static_cast<size_t>(o.indent) * level, ' ');
  }

  const char* item_sep() const {
    if (o.indent >= 0) return ",";
    return o.separators == DumpOptions::Separators::Compact ? "," : ", ";
  }
  const char* key_sep() const {
    return o.separators == DumpOptions::Separators::Compact ? ":" : ": ";
  }

  void write(const Json& v, int level) {
    switch (v.type()) {
      case Json::value_t::null: out += "null"; break;
      case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
      case Json::value_t::number_integer: append_integer(out, v.get<int64_t>()); break;
      case Json::value_t::number_unsigned: append_integer(out, v.get<uint64_t>()); break;
      case Json::value_t::number_float: append_float_repr(out, v.get<double>()); break;
      case Json::value_t::string: append_string(out, v.get_ref<const std::string&>(), o.ensure_ascii); break;
      case Json::value_t::array: {
        if (v.empty()) {
          out += "[]";
          break;
        }
        out += '[';
        bool first = true;
        for (const auto& item : v) {
          if (!first) out += item_sep();
          first = false;
          if (o.indent >= 0) newline(level + 1);
          write(item, level + 1);
        }
        if (o.indent >= 0) newline(level);
        out += ']';
        break;
      }
      case Json::value_t::object: {
        if (v.empty()) {
          out += "{}";
          break;
        }
        out += '{';
        bool first = true;
        auto member = [&](const std::string& k, const Json& val) {
          if (!first) out += item_sep();
          first = false;
          if (o.indent >= 0) newline(level + 1);
          append_string(out, k, o.ensure_ascii);
          out += key_sep();
          write(val, level + 1);
        };
        if (o.sort_keys) {
          std::vector<std::pair<const std::string*, const Json*>> items;
          items.reserve(v.size());
          for (auto it = v.begin(); it != v.end(); ++it) items.emplace_back(&it.key(), &it.value());
          // Python sorts str keys by code point; UTF-8 byte order is the same.
          std::stable_sort(items.begin(), items.end(),
                           [](const auto& a, const auto& b) { return *a.first < *b.first; });
          for (const auto& [k, val] : items) member(*k, *val);
        } else {
          for (const auto& [k, val] : v.get_ref<const Json::object_t&>()) member(k, val);
        }
        if (o.indent >= 0) newline(level);
        out += '}';
        break;
      }
      case Json::value_t::binary: throw std::invalid_argument("binary values have no JSON form");
      case Json::value_t::discarded: throw std::invalid_argument("discarded value has no JSON form");
    }
  }
};

}  // namespace

std::string python_float_repr(double value) {
  if (std::isnan(value) || std::isinf(value)) throw NonFiniteNumber();
  std::string out;
  append_float_repr(out, value);
  return out;
}

std::string python_float_repr_any(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  return python_float_repr(value);
}

std::string dump_json(const Json& value, const DumpOptions& options) {
  std::string out;
  append_json(out, value, options);
  return out;
}

void append_json(std::string& out, const Json& value, const DumpOptions& options) {
  Writer w{options, out};
  w.write(value, 0);
}

JsonPartsWriter::JsonPartsWriter(std::string& out, const DumpOptions& options, int level)
    : out_(out), options_(options), level_(level) {}

void JsonPartsWriter::newline(int level) {
  out_ += '\n';
  out_.append(static_cast<size_t>(options_.indent) * static_cast<size_t>(level), ' ');
}

void JsonPartsWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (open_.empty()) return;
  Open& o = open_.back();
  if (o.object) throw std::logic_error("a member's value without its key");
  Writer w{options_, out_};
  if (!o.empty) out_ += w.item_sep();
  o.empty = false;
  if (options_.indent >= 0) newline(level_ + static_cast<int>(open_.size()));
}

void JsonPartsWriter::begin_object() {
  before_value();
  out_ += '{';
  open_.push_back({true, true});
}

void JsonPartsWriter::begin_array() {
  before_value();
  out_ += '[';
  open_.push_back({false, true});
}

void JsonPartsWriter::end() {
  if (open_.empty() || after_key_) throw std::logic_error("nothing to close");
  const Open o = open_.back();
  open_.pop_back();
  if (!o.empty && options_.indent >= 0) newline(level_ + static_cast<int>(open_.size()));
  out_ += o.object ? '}' : ']';
}

void JsonPartsWriter::key(std::string_view key) {
  if (open_.empty() || !open_.back().object || after_key_) throw std::logic_error("a key outside an object");
  Open& o = open_.back();
  Writer w{options_, out_};
  if (!o.empty) out_ += w.item_sep();
  o.empty = false;
  if (options_.indent >= 0) newline(level_ + static_cast<int>(open_.size()));
  append_string(out_, key, options_.ensure_ascii);
  out_ += w.key_sep();
  after_key_ = true;
}

void JsonPartsWriter::value(const Json& value) {
  before_value();
  Writer w{options_, out_};
  w.write(value, level_ + static_cast<int>(open_.size()));
}

void JsonPartsWriter::string(std::string_view text) {
  before_value();
  append_string(out_, text, options_.ensure_ascii);
}

size_t json_nesting_depth(std::string_view text, size_t stop) {
  size_t depth = 0, deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > deepest) {
          deepest = depth;
          if (deepest >= stop) return deepest;
        }
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return deepest;
}

namespace {

// Builds the same value as nlohmann's own reader, but gathers an object's
// members where they can move and makes the object once at its final size:
// the ordered object's members cannot move (their key is const), so its own
// reader copies every member already read, with all it holds, each time the
// object grows. A repeated key keeps its first place and takes the last
// value, as there.
class MovingReader {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  Json result;

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(Json(v)); }
  bool string(string_t& v) { return put(Json(std::move(v))); }
  bool binary(binary_t& v) { return put(Json::binary(std::move(v))); }
  bool start_object(std::size_t) {
    Frame& f = push();
    f.object = true;
    return true;
  }
  bool key(string_t& k) {
    frames_[depth_ - 1].members.emplace_back(std::move(k), Json());
    return true;
  }
  bool end_object() {
    Frame& f = frames_[--depth_];
    Json obj(Json::value_t::object);
    auto& map = obj.get_ref<Json::object_t&>();
    // The room that growing member by member leaves, so that a value adds
    // its next members as cheaply as one the library read.
    map.reserve(std::bit_ceil(f.members.size()));
    using Members = Json::object_t::Container;
    if (f.members.size() <= 16) {
      for (auto& [k, v] : f.members) {
        auto [it, inserted] = map.emplace(std::move(k), std::move(v));
        if (!inserted) it->second = std::move(v);
      }
    } else {
      std::unordered_map<std::string_view, size_t> at;
      at.reserve(f.members.size());
      for (auto& [k, v] : f.members) {
        auto [it, inserted] = at.emplace(std::string_view(k), map.size());
        if (inserted) static_cast<Members&>(map).emplace_back(k, std::move(v));
        else static_cast<Members&>(map)[it->second].second = std::move(v);
      }
    }
    f.members.clear();  // keeps its room for the next object at this depth
    return put(std::move(obj));
  }
  bool start_array(std::size_t) {
    Frame& f = push();
    f.value = Json::array();
    return true;
  }
  bool end_array() {
    Json arr = std::move(frames_[--depth_].value);
    return put(std::move(arr));
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    throw ex;
  }

 private:
  struct Frame {
    bool object = false;
    Json value;                                     // an array being read
    std::vector<std::pair<std::string, Json>> members;  // an object being read
  };
  // The frames of the values being read, frames_[0 .. depth_): a frame left
  // keeps its members' room for the next value read at its depth.
  std::vector<Frame> frames_;
  size_t depth_ = 0;

  Frame& push() {
    if (depth_ == frames_.size()) frames_.emplace_back();
    Frame& f = frames_[depth_++];
    f.object = false;
    return f;
  }

  bool put(Json v) {
    if (depth_ == 0) result = std::move(v);
    else if (Frame& f = frames_[depth_ - 1]; f.object) f.members.back().second = std::move(v);
    else f.value.get_ref<Json::array_t&>().push_back(std::move(v));
    return true;
  }
};

}  // namespace

namespace {
// The code unit of a `\uXXXX` escape at `i` (the backslash), or -1.
long escape_unit(std::string_view text, size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  long v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    const int h = hex_digit_value(text[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}
}  // namespace

bool json_text_invalid(std::string_view text) {
  if (!is_utf8(text)) return true;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') continue;
    const long unit = escape_unit(text, i);
    if (unit < 0) {
      ++i;  // another escape: its next character is not a backslash of its own
      continue;
    }
    if (unit >= 0xDC00 && unit <= 0xDFFF) return true;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const long low = escape_unit(text, i + 6);
      if (low < 0xDC00 || low > 0xDFFF) return true;
      i += 11;
      continue;
    }
    i += 5;
  }
  return false;
}

Json parse_json(std::string_view text, size_t max_depth) {
  if (json_nesting_depth(text, max_depth + 1) > max_depth) throw JsonTooDeep(max_depth);
  try {
    // nlohmann refuses NaN/Infinity literals and comments by default.
    MovingReader reader;
    Json::sax_parse(text.begin(), text.end(), &reader, Json::input_format_t::json, true, false);
    return std::move(reader.result);
  } catch (const Json::parse_error& e) {
    // The parser's message ends with the text it read last, which may be
    // anything the file holds (an answer a user typed, a path): only the
    // place and the kind of the fault are kept.
    std::string what = e.what();
    if (size_t cut = what.find("; last read:"); cut != std::string::npos) what.resize(cut);
    if (json_text_invalid(text)) throw JsonTextInvalid(what);
    throw JsonParseError(what);
  } catch (const Json::out_of_range& e) {
    throw JsonNumberOverflow(e.what());
  }
}

namespace {

// Eight bytes of a text as one word.
inline uint64_t load8(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Whether none of eight bytes is a control byte, '"', '\\' or past ASCII:
// each a byte a JSON string holds and the writer writes as it is (a word
// with such a byte may also be refused; its bytes then go one by one).
inline bool plain8(uint64_t w) {
  constexpr uint64_t ONES = 0x0101010101010101ull, HIGH = 0x8080808080808080ull;
  auto zero_byte = [](uint64_t v) { return (v - ONES) & ~v & HIGH; };
  const uint64_t below_space = (w - 0x20 * ONES) & ~w & HIGH;
  return ((w & HIGH) | below_space | zero_byte(w ^ ('"' * ONES)) | zero_byte(w ^ ('\\' * ONES))) == 0;
}

// One pass of rewrite_json: reads the text and writes what the writer would
// write for its value; any doubt ends it (`ok` false).
class Rewriter {
 public:
  // Reads from `from` on.
  Rewriter(std::string_view text, const DumpOptions& o, size_t max_depth, std::vector<JsonMemberSpan>* top,
           JsonSink* sink, size_t from = 0)
      : t_(text), i_(from), max_depth_(max_depth), top_(top), sink_(sink), options_(o),
        spaced_(o.separators != DumpOptions::Separators::Compact) {
    // Room for the text and a separator's space after some of its commas
    // and colons; more is made when needed.
    const size_t left = text.size() - from;
    buf_.resize(left + left / 8 + 64);
  }

  std::optional<std::string> run() {
    skip_ws();
    if (!value(0)) return std::nullopt;
    skip_ws();
    if (i_ != t_.size()) return std::nullopt;
    if (sink_ && handed_ < n_) sink_->piece(std::string_view(buf_.data() + handed_, n_ - handed_));
    buf_.resize(n_);
    return std::move(buf_);
  }

 private:
  std::string_view t_;
  size_t i_ = 0;
  size_t max_depth_;
  std::vector<JsonMemberSpan>* top_;
  JsonSink* sink_;
  DumpOptions options_;
  // The answer's bytes before handed_ went to the sink.
  size_t handed_ = 0;
  // Python's separators (", " and ": ") rather than the compact ones.
  bool spaced_;
  // The answer is the first n_ bytes of buf_.
  std::string buf_;
  size_t n_ = 0;
  // Per depth, where the keys of the object being read lie in the answer
  // (kept for the next object at that depth), with a fingerprint of each:
  // its length and first and last eight bytes.
  struct KeyAt {
    size_t begin, end;
    uint64_t head, tail;
    // One of 64 bits chosen by the fingerprint: a key whose bit no earlier
    // key of its object has is no repeat.
    uint64_t bit() const {
      const uint64_t h = (head ^ (tail * 0x9E3779B97F4A7C15ull) ^ (end - begin)) * 0xFF51AFD7ED558CCDull;
      return uint64_t{1} << (h >> 58);
    }
  };
  std::vector<std::vector<KeyAt>> key_stack_;
  std::string scratch_;

  [[gnu::always_inline]] char* room(size_t k) {
    if (buf_.size() - n_ < k) [[unlikely]]
      grow(k);
    return buf_.data() + n_;
  }
  [[gnu::noinline]] void grow(size_t k) { buf_.resize(std::max(buf_.size() * 2, n_ + k)); }
  [[gnu::always_inline]] void put(char c) {
    *room(1) = c;
    ++n_;
  }
  [[gnu::always_inline]] void put(std::string_view s) {
    std::memcpy(room(s.size()), s.data(), s.size());
    n_ += s.size();
  }
  [[gnu::always_inline]] void put_separator(char c) {
    char* p = room(2);
    p[0] = c;
    p[1] = ' ';
    n_ += spaced_ ? 2 : 1;
  }
  // The text's bytes from `begin` to `end`: a short piece is copied as
  // sixteen bytes at once where the text and the answer both hold them.
  [[gnu::always_inline]] void put_text(size_t begin, size_t end) {
    const size_t len = end - begin;
    if (len <= 16 && begin + 16 <= t_.size()) {
      std::memcpy(room(16), t_.data() + begin, 16);
      n_ += len;
      return;
    }
    put(t_.substr(begin, len));
  }

  void skip_ws() {
    while (i_ < t_.size()) {
      const char c = t_[i_];
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') break;
      ++i_;
    }
  }

  bool literal(std::string_view word) {
    if (t_.substr(i_, word.size()) != word) return false;
    put(word);
    i_ += word.size();
    return true;
  }

  // `items`, when given and the value is an array, receives where its
  // items lie in the answer.
  bool value(size_t depth, std::vector<JsonSpan>* items = nullptr) {
    if (i_ >= t_.size()) return false;
    switch (t_[i_]) {
      case '{': return object(depth + 1);
      case '[': return array(depth + 1, items);
      case '"': return string();
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }

  KeyAt key_at(size_t begin, size_t end) const {
    const char* p = buf_.data() + begin;
    const size_t len = end - begin;
    KeyAt k{begin, end, 0, 0};
    if (len >= 8) {
      k.head = load8(p);
      k.tail = load8(p + len - 8);
    } else {
      for (size_t b = 0; b < len; ++b) k.head |= uint64_t{static_cast<unsigned char>(p[b])} << (8 * b);
    }
    return k;
  }

  bool object(size_t depth) {
    if (depth > max_depth_) return false;
    ++i_;
    skip_ws();
    if (i_ < t_.size() && t_[i_] == '}') {
      ++i_;
      put("{}");
      return true;
    }
    put('{');
    // Where each key of this object lies in the answer (its text between
    // the quotes): the written form of a key is one-to-one with the key, so
    // two equal written forms are a repeated key. Past 32 keys they are
    // looked up in a set.
    if (key_stack_.size() < depth) key_stack_.resize(depth);
    key_stack_[depth - 1].clear();
    std::optional<std::unordered_set<std::string>> many;
    uint64_t seen = 0;
    for (;;) {
      // Fetched anew each time: reading a value may grow the stack.
      auto& keys = key_stack_[depth - 1];
      if (i_ >= t_.size() || t_[i_] != '"') return false;
      if (!keys.empty()) put_separator(',');
      const size_t kb = n_ + 1;
      if (!string()) return false;
      const size_t ke = n_ - 1;
      const KeyAt key = key_at(kb, ke);
      const std::string_view written(buf_.data() + kb, ke - kb);
      if (keys.size() < 32) {
        const uint64_t bit = key.bit();
        if (seen & bit)
          for (const auto& k : keys)
            if (k.head == key.head && k.tail == key.tail && k.end - k.begin == written.size() &&
                std::memcmp(buf_.data() + k.begin, written.data(), written.size()) == 0)
              return false;
        seen |= bit;
        if (keys.size() == 31) {
          many.emplace();
          for (const auto& k : keys) many->emplace(buf_.data() + k.begin, k.end - k.begin);
        }
      }
      if (keys.size() >= 31 && !many->emplace(written).second) return false;
      keys.push_back(key);
      skip_ws();
      if (i_ >= t_.size() || t_[i_] != ':') return false;
      ++i_;
      skip_ws();
      put_separator(':');
      const size_t vb = n_;
      if (depth == 1 && top_) {
        JsonMemberSpan m{std::string(buf_.data() + kb, ke - kb), vb, 0, {}};
        if (!value(depth, &m.items)) return false;
        m.end = n_;
        top_->push_back(std::move(m));
      } else if (!value(depth)) {
        return false;
      }
      skip_ws();
      if (i_ >= t_.size()) return false;
      if (t_[i_] == '}') {
        ++i_;
        put('}');
        return true;
      }
      if (t_[i_] != ',') return false;
      ++i_;
      skip_ws();
    }
  }

  // The rest of a long array read on another thread, from a place where
  // one of its items seems to begin. What it wrote is taken only when this
  // pass, reading on, comes to that very place as the start of an item of
  // the array: from there both read the same bytes the same way. (A third
  // reader measured slower than two.)
  struct Ahead {
    size_t from = 0;
    std::atomic<bool> stop{false};
    std::unique_ptr<Rewriter> reader;
    std::vector<JsonSpan> items;
    bool ok = false;
    core::KeptJob<void> job;
    ~Ahead() {
      stop = true;
      job.wait();
    }
  };

  // An array at least this long from its start has its second half read
  // ahead.
  static constexpr size_t READ_AHEAD_MIN = 128 * 1024;

  // A reader started where an item of an array of objects seems to begin
  // past the middle of what is left: after "}," and spaces, at a '{'.
  std::unique_ptr<Ahead> read_ahead(size_t depth) {
    size_t at = i_ + (t_.size() - i_) / 2;
    const size_t look = std::min(t_.size(), at + 16 * 1024);
    for (;;) {
      const size_t close = t_.find("},", at);
      if (close == std::string_view::npos || close >= look) return nullptr;
      at = close + 2;
      while (at < t_.size() && (t_[at] == ' ' || t_[at] == '\n' || t_[at] == '\r' || t_[at] == '\t')) ++at;
      if (at < t_.size() && t_[at] == '{') break;
    }
    auto ahead = std::make_unique<Ahead>();
    ahead->from = at;
    ahead->reader = std::make_unique<Rewriter>(t_, options_, max_depth_, nullptr, nullptr, at);
    Ahead* a = ahead.get();
    try {
      ahead->job = core::start_on_kept_thread(
          [a, depth] { a->ok = a->reader->read_items(depth, &a->items, nullptr, &a->stop); }, "json-ahead");
    } catch (const std::system_error&) {
      return nullptr;
    }
    return ahead;
  }

  // Takes what was read ahead (this pass is at its place, after a comma):
  // false when it gave way, and this pass reads on by itself.
  bool take(Ahead& ahead, std::vector<JsonSpan>* items) {
    ahead.job.get();
    if (!ahead.ok) return false;
    put_separator(',');
    Rewriter& r = *ahead.reader;
    const size_t offset = n_;
    put(std::string_view(r.buf_.data(), r.n_));
    i_ = r.i_;
    for (const JsonSpan& item : ahead.items) {
      const JsonSpan moved{item.begin + offset, item.end + offset};
      if (items) items->push_back(moved);
      if (sink_ && moved.end - handed_ >= sink_->piece_size) {
        sink_->piece(std::string_view(buf_.data() + handed_, moved.end - handed_));
        handed_ = moved.end;
      }
    }
    return true;
  }

  bool array(size_t depth, std::vector<JsonSpan>* items) {
    if (depth > max_depth_) return false;
    const size_t open = i_;
    ++i_;
    skip_ws();
    if (i_ < t_.size() && t_[i_] == ']') {
      ++i_;
      put("[]");
      return true;
    }
    put('[');
    std::unique_ptr<Ahead> ahead;
    if (items && t_.size() - open >= READ_AHEAD_MIN) ahead = read_ahead(depth);
    return read_items(depth, items, std::move(ahead), nullptr);
  }

  // An array's items and its ']', from its first item on, or, with `stop`,
  // from where a reading ahead begins (stopping when told).
  bool read_items(size_t depth, std::vector<JsonSpan>* items, std::unique_ptr<Ahead> ahead,
                  const std::atomic<bool>* stop) {
    for (bool first = true;; first = false) {
      if (stop && stop->load(std::memory_order_relaxed)) return false;
      if (!first) put_separator(',');
      const size_t vb = n_;
      if (!value(depth)) return false;
      if (items) items->push_back({vb, n_});
      if (sink_ && n_ - handed_ >= sink_->piece_size) [[unlikely]] {
        sink_->piece(std::string_view(buf_.data() + handed_, n_ - handed_));
        handed_ = n_;
      }
      skip_ws();
      if (i_ >= t_.size()) return false;
      if (t_[i_] == ']') {
        ++i_;
        put(']');
        return true;
      }
      if (t_[i_] != ',') return false;
      ++i_;
      skip_ws();
      if (ahead && i_ >= ahead->from) [[unlikely]] {
        if (i_ == ahead->from && take(*ahead, items)) return true;
        ahead.reset();
      }
    }
  }

  int hex4(size_t at) const {
    if (at + 4 > t_.size()) return -1;
    int v = 0;
    for (size_t k = at; k < at + 4; ++k) {
      const int h = hex_digit_value(t_[k]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  }

  // A code point read from an escape, written as the writer writes it.
  void put_code_point(long cp) {
    if (cp < 0x80) {
      switch (cp) {
        case '"': put("\\\""); return;
        case '\\': put("\\\\"); return;
        case '\n': put("\\n"); return;
        case '\r': put("\\r"); return;
        case '\t': put("\\t"); return;
        case '\b': put("\\b"); return;
        case '\f': put("\\f"); return;
        default:
          if (cp < 0x20) {
            scratch_.clear();
            append_u_escape(scratch_, static_cast<unsigned>(cp));
            put(scratch_);
          } else {
            put(static_cast<char>(cp));
          }
          return;
      }
    }
    scratch_.clear();
    append_utf8(scratch_, static_cast<char32_t>(cp));
    put(scratch_);
  }

  bool string() {
    ++i_;  // the opening quote
    put('"');
    for (;;) {
      // A run of bytes written as they are goes out in one piece: eight at
      // a time while a word holds none that ends the run, then one by one.
      size_t run = i_;
      while (run + 8 <= t_.size() && plain8(load8(t_.data() + run))) run += 8;
      while (run < t_.size()) {
        const unsigned char c = static_cast<unsigned char>(t_[run]);
        if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
        ++run;
      }
      put_text(i_, run);
      i_ = run;
      if (i_ >= t_.size()) return false;
      const unsigned char c = static_cast<unsigned char>(t_[i_]);
      if (c == '"') {
        ++i_;
        put('"');
        return true;
      }
      if (c < 0x20) return false;  // a raw control character: not JSON
      if (c >= 0x80) {
        const size_t start = i_;
        if (decode_utf8(t_, i_) < 0) return false;
        put_text(start, i_);
        continue;
      }
      // An escape.
      if (i_ + 1 >= t_.size()) return false;
      const char e = t_[i_ + 1];
      i_ += 2;
      switch (e) {
        case '"':
        case '\\':
        case '/': put_code_point(e); break;
        case 'b': put_code_point('\b'); break;
        case 'f': put_code_point('\f'); break;
        case 'n': put_code_point('\n'); break;
        case 'r': put_code_point('\r'); break;
        case 't': put_code_point('\t'); break;
        case 'u': {
          long cp = hex4(i_);
          if (cp < 0) return false;
          i_ += 4;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a lone low surrogate
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i_ + 1 >= t_.size() || t_[i_] != '\\' || t_[i_ + 1] != 'u') return false;
            const long low = hex4(i_ + 2);
            if (low < 0xDC00 || low > 0xDFFF) return false;
            i_ += 6;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          put_code_point(cp);
          break;
        }
        default: return false;
      }
    }
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // Whether a number token with a fraction and no exponent is already the
  // float's repr(): no trailing zero but a lone ".0", a decimal exponent
  // from -4 to 15, and at most 15 significant digits (two texts of 15
  // digits never read as the same double, so no shorter text reads as this
  // one). `whole` and `frac` are the digits before and after the point.
  static bool is_float_repr(std::string_view whole, std::string_view frac) {
    if (frac.size() > 1 && frac.back() == '0') return false;
    if (whole != "0") {
      // Exponent whole.size() - 1; significant digits: the whole part's
      // and the fraction's unless it is the lone ".0".
      const size_t digits = whole.size() + (frac == "0" ? 0 : frac.size());
      return whole.size() <= 16 && digits <= 15;
    }
    if (frac == "0") return true;  // 0.0 and -0.0
    const size_t lead = frac.find_first_not_of('0');
    return lead != std::string_view::npos && lead < 4 && frac.size() - lead <= 15;
  }

  bool number() {
    const size_t start = i_;
    if (i_ < t_.size() && t_[i_] == '-') ++i_;
    const size_t whole_begin = i_;
    if (i_ >= t_.size() || !is_digit(t_[i_])) return false;
    if (t_[i_] == '0') ++i_;
    else
      while (i_ < t_.size() && is_digit(t_[i_])) ++i_;
    const size_t whole_end = i_;
    size_t frac_begin = i_;
    bool fraction = false, exponent = false;
    if (i_ < t_.size() && t_[i_] == '.') {
      fraction = true;
      frac_begin = ++i_;
      if (i_ >= t_.size() || !is_digit(t_[i_])) return false;
      while (i_ < t_.size() && is_digit(t_[i_])) ++i_;
    }
    const size_t frac_end = i_;
    if (i_ < t_.size() && (t_[i_] == 'e' || t_[i_] == 'E')) {
      exponent = true;
      ++i_;
      if (i_ < t_.size() && (t_[i_] == '+' || t_[i_] == '-')) ++i_;
      if (i_ >= t_.size() || !is_digit(t_[i_])) return false;
      while (i_ < t_.size() && is_digit(t_[i_])) ++i_;
    }
    const std::string_view token = t_.substr(start, i_ - start);
    if (!fraction && !exponent) {
      // Written back digit for digit when it fits the reader's integers;
      // "-0" reads as 0, and a longer one as a double: left to the parse.
      if (token == "-0") return false;
      if (token.size() <= 18) {  // fits either way
        put_text(start, i_);
        return true;
      }
      if (token[0] == '-') {
        int64_t v;
        const auto r = std::from_chars(token.data(), token.data() + token.size(), v);
        if (r.ec != std::errc() || r.ptr != token.data() + token.size()) return false;
      } else {
        uint64_t v;
        const auto r = std::from_chars(token.data(), token.data() + token.size(), v);
        if (r.ec != std::errc() || r.ptr != token.data() + token.size()) return false;
      }
      put_text(start, i_);
      return true;
    }
    if (!exponent && is_float_repr(t_.substr(whole_begin, whole_end - whole_begin),
                                   t_.substr(frac_begin, frac_end - frac_begin))) {
      put_text(start, i_);
      return true;
    }
    double d;
    const auto r = std::from_chars(token.data(), token.data() + token.size(), d);
    if (r.ec != std::errc() || r.ptr != token.data() + token.size() || !std::isfinite(d)) return false;
    scratch_.clear();
    append_float_repr(scratch_, d);
    put(scratch_);
    return true;
  }
};

}  // namespace

std::optional<std::string> rewrite_json(std::string_view text, const DumpOptions& options, size_t max_depth,
                                        std::vector<JsonMemberSpan>* top, JsonSink* sink) {
  if (options.indent >= 0 || options.ensure_ascii || options.sort_keys) return std::nullopt;
  std::vector<JsonMemberSpan> members;
  auto out = Rewriter(text, options, max_depth, top ? &members : nullptr, sink).run();
  if (out && top) *top = std::move(members);
  return out;
}

namespace {
constexpr const char* INF_MARK = "\x01quorvel:+inf\x01";
constexpr const char* NINF_MARK = "\x01quorvel:-inf\x01";
constexpr const char* INF_MARK_JSON = "\"\\u0001quorvel:+inf\\u0001\"";
constexpr const char* NINF_MARK_JSON = "\"\\u0001quorvel:-inf\\u0001\"";

void restore_infinities(Json& v) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s == INF_MARK) v = std::numeric_limits<double>::infinity();
    else if (s == NINF_MARK) v = -std::numeric_limits<double>::infinity();
  } else if (v.is_array() || v.is_object()) {
    for (auto& item : v) restore_infinities(item);
  }
}
}  // namespace

Json parse_json_overflow_inf(std::string_view text) {
  try {
    return parse_json(text);
  } catch (const JsonNumberOverflow&) {
  }
  // Replace every number token outside strings that overflows a double by
  // a marker string, parse, and put the infinities back.
  std::string copy;
  copy.reserve(text.size());
  bool in_string = false;
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    if (in_string) {
      copy += c;
      if (c == '\\' && i + 1 < text.size()) copy += text[++i];
      else if (c == '"') in_string = false;
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = true;
      copy += c;
      ++i;
      continue;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      size_t j = i + 1;
      while (j < text.size() && (std::isdigit(static_cast<unsigned char>(text[j])) || text[j] == '.' ||
                                 text[j] == 'e' || text[j] == 'E' || text[j] == '+' || text[j] == '-'))
        ++j;
      std::string tok(text.substr(i, j - i));
      double d = std::strtod(tok.c_str(), nullptr);
      bool is_float = tok.find_first_of(".eE") != std::string::npos;
      if (is_float && std::isinf(d)) copy += d > 0 ? INF_MARK_JSON : NINF_MARK_JSON;
      else copy += tok;
      i = j;
      continue;
    }
    copy += c;
    ++i;
  }
  Json v;
  v = parse_json(copy);
  restore_infinities(v);
  return v;
}

namespace {

// Past the string that starts at `i` (its opening quote).
size_t written_string_end(std::string_view t, size_t i) {
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') ++i;
    else if (t[i] == '"') return i + 1;
  }
  return t.size();
}

// Past the value that starts at `i`.
size_t written_value_end(std::string_view t, size_t i) {
  if (i >= t.size()) return i;
  if (t[i] == '"') return written_string_end(t, i);
  if (t[i] != '{' && t[i] != '[') {
    while (i < t.size() && t[i] != ',' && t[i] != ']' && t[i] != '}') ++i;
    return i;
  }
  size_t depth = 0;
  while (i < t.size()) {
    const char c = t[i];
    if (c == '"') {
      i = written_string_end(t, i);
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    else if ((c == '}' || c == ']') && --depth == 0) return i + 1;
    ++i;
  }
  return i;
}

size_t skip_written_space(std::string_view t, size_t i) {
  while (i < t.size() && t[i] == ' ') ++i;
  return i;
}

}  // namespace

std::vector<JsonSpan> written_array_items(std::string_view t, size_t at) {
  std::vector<JsonSpan> out;
  if (at >= t.size() || t[at] != '[') return out;
  size_t i = skip_written_space(t, at + 1);
  while (i < t.size() && t[i] != ']') {
    const size_t end = written_value_end(t, i);
    out.push_back({i, end});
    i = skip_written_space(t, end);
    if (i < t.size() && t[i] == ',') i = skip_written_space(t, i + 1);
  }
  return out;
}

void written_object_members(std::string_view t, size_t at, std::vector<JsonMemberView>& out) {
  out.clear();
  if (at >= t.size() || t[at] != '{') return;
  size_t i = skip_written_space(t, at + 1);
  while (i < t.size() && t[i] == '"') {
    const size_t key_end = written_string_end(t, i);
    JsonMemberView m;
    m.key = t.substr(i + 1, key_end - i - 2);
    i = skip_written_space(t, key_end);
    if (i < t.size() && t[i] == ':') ++i;
    m.begin = skip_written_space(t, i);
    m.end = written_value_end(t, m.begin);
    i = skip_written_space(t, m.end);
    out.push_back(m);
    if (i < t.size() && t[i] == ',') i = skip_written_space(t, i + 1);
  }
}

std::vector<JsonMemberSpan> written_object_members(std::string_view t, size_t at) {
  std::vector<JsonMemberView> views;
  written_object_members(t, at, views);
  std::vector<JsonMemberSpan> out;
  out.reserve(views.size());
  for (const auto& v : views) out.push_back({std::string(v.key), v.begin, v.end, {}});
  return out;
}

std::optional<Json> try_parse_json(std::string_view text) {
  try {
    return parse_json(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool contains_non_finite(const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_float: return !std::isfinite(value.get<double>());
    case Json::value_t::array:
    case Json::value_t::object:
      for (const auto& item : value)
        if (contains_non_finite(item)) return true;
      return false;
    default: return false;
  }
}

bool is_valid_utf8(std::string_view text) { return is_utf8(text, true); }

std::string json_quote(std::string_view text, bool ensure_ascii) {
  std::string out;
  append_string(out, text, ensure_ascii);
  return out;
}

void append_json_quote(std::string& out, std::string_view text, bool ensure_ascii) {
  append_string(out, text, ensure_ascii);
}

std::string json_str(const Json& obj, const char* key, const std::string& fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

const Json* json_member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

Json* json_member(Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

const Json& json_at(const Json& obj, const char* key) {
  static const Json null = nullptr;
  const Json* v = json_member(obj, key);
  return v ? *v : null;
}

std::optional<std::string> json_text(const Json& obj, const char* key) {
  const Json* v = json_member(obj, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

bool json_bool(const Json& obj, const char* key, bool fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_boolean()) return fallback;
  return it->get<bool>();
}

std::vector<std::string> json_strings(const Json& v) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const auto& x : v)
    if (x.is_string()) out.push_back(x.get<std::string>());
  return out;
}

void append_new_member(Json& object, std::string key, Json value) {
  if (object.is_null()) object = Json::object();
  using Members = Json::object_t::Container;
  static_cast<Members&>(object.get_ref<Json::object_t&>()).emplace_back(std::move(key), std::move(value));
}

bool truthy(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<long long>() != 0;
  if (v.is_number_unsigned()) return v.get<unsigned long long>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return true;
}

}  // namespace quorvel::core
