/*
 * Turns the bytes of a PDF content stream into a flat list of objects, by a strict one-pass reader
 * or from objects qpdf has parsed. Reader moves one cursor through the bytes, and its helpers
 * append to the shared Content, while a stack of indices tracks open brackets. It gives up at the
 * first thing it does not take and leaves partial output, which must be cleared before append_qpdf
 * fills the same Content. Strings and names may stay as views into the input, so those bytes must
 * outlive the result.
 */
#include "quorvel/export/pdfcontent.h"

#include <qpdf/QPDFObjectHandle.hh>

#include <limits>

namespace quorvel::pdfcontent {

namespace {

bool is_space(unsigned char c) { return c == 0 || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
bool is_delimiter(unsigned char c) {
  return c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' || c == '}' || c == '/' ||
         c == '%';
}
bool is_regular(unsigned char c) { return !is_space(c) && !is_delimiter(c); }
bool is_letter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
int hex_digit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// [+-]? (digits ('.' digits*)? | '.' digits+), at most 15 digits; its value.
// With at most 15 digits the digits make an integer below 2^53 and the
// power of ten is exact, so one division gives the correctly rounded value
// (what a full decimal reader gives).
bool number_of(std::string_view w, double& value) {
  static constexpr double POW10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                     1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  size_t i = 0;
  bool negative = false;
  if (i < w.size() && (w[i] == '+' || w[i] == '-')) negative = w[i++] == '-';
  size_t digits = 0, point = 0, decimals = 0;
  int64_t mantissa = 0;
  for (; i < w.size(); ++i) {
    char c = w[i];
    if (c >= '0' && c <= '9') {
      // Leading zeros count towards the 15 digits too. The limit also keeps decimals within POW10,
      // whose last index is 15.
      if (++digits > 15) return false;
      mantissa = mantissa * 10 + (c - '0');
      if (point) ++decimals;
    } else if (c == '.' && ++point == 1) {
      continue;
    } else {
      return false;
    }
  }
  if (digits == 0) return false;
  if (point == 0) {  // an integer: no negative zero
    value = static_cast<double>(negative ? -mantissa : mantissa);
    return true;
  }
  // For "-.75" the mantissa is 75 with 2 decimals, giving 0.75 and then -0.75. Negating after the
  // division keeps the sign of "-0.0", whereas "-0" took the integer path and became plain zero.
  double v = static_cast<double>(mantissa) / POW10[decimals];
  value = negative ? -v : v;
  return true;
}

class Reader {
 public:
  Reader(std::string_view data, Content& out) : d_(data), out_(out) {}

  bool run(int64_t max_operators) {
    // Offsets and sizes are stored in 32 bits, so longer input is refused before any cast could
    // wrap.
    if (d_.size() > std::numeric_limits<uint32_t>::max()) return false;
    int64_t operators = 0;
    size_t n = d_.size();
    while (true) {
      skip();
      if (i_ >= n) break;
      unsigned char c = static_cast<unsigned char>(d_[i_]);
      if (c == '/') {
        if (!name()) return false;
      } else if (c == '(') {
        if (!literal()) return false;
      } else if (c == '<') {
        // One byte of lookahead tells a dictionary from a hexadecimal string. A lone '<' at the
        // end goes to hex, which refuses it.
        if (i_ + 1 < n && d_[i_ + 1] == '<') {
          open(Object::Dict);
          i_ += 2;
        } else if (!hex()) {
          return false;
        }
      } else if (c == '>') {
        if (i_ + 1 >= n || d_[i_ + 1] != '>' || !close(Object::Dict)) return false;
        i_ += 2;
      } else if (c == '[') {
        open(Object::Array);
        ++i_;
      } else if (c == ']') {
        if (!close(Object::Array)) return false;
        ++i_;
      } else if (is_regular(c)) {
        size_t j = i_;
        while (j < n && is_regular(static_cast<unsigned char>(d_[j]))) ++j;
        std::string_view w = d_.substr(i_, j - i_);
        Object o;
        o.at = static_cast<uint32_t>(i_);
        o.size = static_cast<uint32_t>(j - i_);
        i_ = j;
        if (w == "true" || w == "false") {
          o.kind = Object::Bool;
          o.flag = w == "true";
        } else if (w == "null") {
          o.kind = Object::Null;
        } else if (number_of(w, o.number)) {
          o.kind = Object::Number;
        } else {
          // Operators: letters, '*', quotes; inline images and anything
          // else go to qpdf's parser.
          for (char ch : w)
            if (!is_letter(static_cast<unsigned char>(ch)) && ch != '*' && ch != '\'' && ch != '"') return false;
          // Refusing operators inside brackets also means that the early return below never leaves
          // an array or dictionary open.
          if (w == "BI" || w == "ID" || w == "EI" || !open_.empty()) return false;
          o.kind = Object::Operator;
          out_.objects.push_back(o);
          // The operator is stored before the count is tested, so the last one allowed is kept and
          // nothing after it is examined. The continue then skips the shared push, which would
          // store it twice.
          if (++operators >= max_operators) return true;
          continue;
        }
        out_.objects.push_back(o);
      } else {
        return false;  // ')', '{', '}'
      }
    }
    // Operands left over at the end are accepted; an unclosed bracket is not.
    return open_.empty();
  }

 private:
  void skip() {
    size_t n = d_.size();
    while (i_ < n) {
      unsigned char c = static_cast<unsigned char>(d_[i_]);
      if (is_space(c)) {
        ++i_;
      } else if (c == '%') {
        while (i_ < n && d_[i_] != '\n' && d_[i_] != '\r') ++i_;
      } else {
        break;
      }
    }
  }

  bool name() {
    size_t j = i_ + 1;
    for (; j < d_.size(); ++j) {
      unsigned char c = static_cast<unsigned char>(d_[j]);
      if (!is_regular(c)) break;
      // An escape or a byte outside printable ASCII would need decoding, and a name here is a
      // plain view of the input, slash included.
      if (c == '#' || c < 0x21 || c > 0x7e) return false;
    }
    Object o;
    o.kind = Object::Name;
    o.at = static_cast<uint32_t>(i_);
    o.size = static_cast<uint32_t>(j - i_);
    out_.objects.push_back(o);
    i_ = j;
    return true;
  }

  bool literal() {
    size_t n = d_.size(), j = i_ + 1;
    int depth = 1;
    bool decoding = false;
    size_t arena_at = out_.arena.size();
    // A string without escapes stays a view of the input. At the first backslash the part already
    // passed is copied to the arena, and from then on each byte kept is appended there.
    auto start_decoding = [&](size_t upto) {
      if (decoding) return;
      decoding = true;
      out_.arena.append(d_.data() + i_ + 1, upto - (i_ + 1));
    };
    for (; j < n; ++j) {
      char c = d_[j];
      if (c == '\\') {
        start_decoding(j);
        if (++j >= n) return false;
        char e = d_[j];
        switch (e) {
          case 'n': out_.arena.push_back('\n'); break;
          case 'r': out_.arena.push_back('\r'); break;
          case 't': out_.arena.push_back('\t'); break;
          case 'b': out_.arena.push_back('\b'); break;
          case 'f': out_.arena.push_back('\f'); break;
          case '(': case ')': case '\\': out_.arena.push_back(e); break;
          case '\n': break;  // a line continued
          default: {
            if (e < '0' || e > '7') return false;
            int v = 0, k = 0;
            // Takes up to three octal digits: "\0612" gives 061, the character 1, and then a plain
            // 2.
            while (k < 3 && j < n && d_[j] >= '0' && d_[j] <= '7') {
              v = v * 8 + (d_[j] - '0');
              ++j;
              ++k;
            }
            // The loop stopped one past the last digit and the outer for advances again, so
            // without this step a character would be lost.
            --j;
            if (v > 255) return false;
            out_.arena.push_back(static_cast<char>(v));
          }
        }
        continue;
      }
      // A raw carriage return cannot be kept as it stands, since PDF reads an end of line in a
      // string as a line feed.
      if (c == '\r') return false;
      if (c == '(') {
        ++depth;
      } else if (c == ')') {
        // Escaped parentheses never get here, so the depth counts bare ones only. Inner pairs
        // belong to the text; the closing one ends the loop before it is appended.
        if (--depth == 0) break;
      }
      if (decoding) out_.arena.push_back(c);
    }
    if (j >= n) return false;
    Object o;
    o.kind = Object::String;
    if (decoding) {
      o.in_arena = true;
      o.at = static_cast<uint32_t>(arena_at);
      o.size = static_cast<uint32_t>(out_.arena.size() - arena_at);
    } else {
      o.at = static_cast<uint32_t>(i_ + 1);
      o.size = static_cast<uint32_t>(j - (i_ + 1));
    }
    out_.objects.push_back(o);
    i_ = j + 1;
    return true;
  }

  bool hex() {
    size_t n = d_.size(), j = i_ + 1;
    size_t arena_at = out_.arena.size();
    int high = -1;
    for (; j < n && d_[j] != '>'; ++j) {
      unsigned char c = static_cast<unsigned char>(d_[j]);
      if (is_space(c)) continue;
      int v = hex_digit(c);
      if (v < 0) return false;
      if (high < 0) {
        high = v;
      } else {
        out_.arena.push_back(static_cast<char>(high * 16 + v));
        high = -1;
      }
    }
    if (j >= n) return false;
    // An odd last digit counts as the high half: <abc> gives the bytes AB C0.
    if (high >= 0) out_.arena.push_back(static_cast<char>(high * 16));
    Object o;
    o.kind = Object::String;
    o.in_arena = true;
    o.at = static_cast<uint32_t>(arena_at);
    o.size = static_cast<uint32_t>(out_.arena.size() - arena_at);
    out_.objects.push_back(o);
    i_ = j + 1;
    return true;
  }

  void open(Object::Kind kind) {
    Object o;
    o.kind = kind;
    // An index is kept because a pointer would dangle when the vector grows. It is taken before
    // the push, so it names the container itself.
    open_.push_back(out_.objects.size());
    out_.objects.push_back(o);
  }

  // Closes the innermost array or dictionary; a dictionary must hold
  // pairs of a name and a value, each name once.
  bool close(Object::Kind kind) {
    if (open_.empty()) return false;
    size_t at = open_.back();
    Object& o = out_.objects[at];
    if (o.kind != kind) return false;
    open_.pop_back();
    o.end = static_cast<uint32_t>(out_.objects.size());
    if (kind == Object::Dict) {
      std::vector<std::string_view> keys;
      bool key = true;
      // Stepping with next relies on inner containers having their end set, which holds because
      // they close first. A nested value therefore counts as one item in the key and value
      // alternation.
      for (size_t k = at + 1; k < o.end; k = out_.next(k)) {
        if (key) {
          if (out_.objects[k].kind != Object::Name) return false;
          std::string_view name = out_.text(out_.objects[k]);
          for (auto seen : keys)
            if (seen == name) return false;
          keys.push_back(name);
        }
        key = !key;
      }
      if (!key) return false;
    }
    return true;
  }

  std::string_view d_;
  Content& out_;
  // Next unread byte. Names and strings move it only on success.
  size_t i_ = 0;
  std::vector<size_t> open_;
};

void append_text(Content& out, Object& o, const std::string& text) {
  o.in_arena = true;
  // The offset must be taken before the text is appended.
  o.at = static_cast<uint32_t>(out.arena.size());
  o.size = static_cast<uint32_t>(text.size());
  out.arena += text;
}

}  // namespace

const Object* Content::lookup(size_t dict, std::string_view key) const {
  const Object& d = objects[dict];
  if (d.kind != Object::Dict) return nullptr;
  // Steps over values, so in << /A /B /B 1 >> a search for /B skips the value of /A and finds 1. A
  // stored null gives a Null object, not nullptr. The pointer lasts only until objects grows.
  for (size_t k = dict + 1; k < d.end;) {
    size_t value = next(k);
    if (value >= d.end) break;
    if (text(objects[k]) == key) return &objects[value];
    k = next(value);
  }
  return nullptr;
}

bool read_fast(std::string_view data, Content& out, int64_t max_operators) {
  // Content::clear leaves data alone, so the new view is set here.
  out.clear();
  out.data = data;
  // About one object per four bytes of a drawing's content.
  out.objects.reserve(data.size() / 4 + 16);
  return Reader(data, out).run(max_operators);
}

void append_qpdf(const QPDFObjectHandle& object, Content& out) {
  QPDFObjectHandle h = object;
  size_t at = out.objects.size();
  // Reserves the container's place ahead of its items. The object is built in a local and stored
  // last, since the recursive calls may reallocate the vector. For [1 2] at index 0 the items take
  // 1 and 2, and end becomes 3.
  out.objects.emplace_back();
  Object o;
  if (h.isBool()) {
    o.kind = Object::Bool;
    o.flag = h.getBoolValue();
  } else if (h.isNull()) {
    o.kind = Object::Null;
  } else if (h.isNumber()) {
    o.kind = Object::Number;
    o.number = h.getNumericValue();
  } else if (h.isName()) {
    o.kind = Object::Name;
    append_text(out, o, h.getName());
  } else if (h.isString()) {
    o.kind = Object::String;
    append_text(out, o, h.getStringValue());
  } else if (h.isOperator()) {
    o.kind = Object::Operator;
    append_text(out, o, h.getOperatorValue());
  } else if (h.isInlineImage()) {
    o.kind = Object::InlineImage;
  } else if (h.isArray()) {
    o.kind = Object::Array;
    for (const auto& item : h.getArrayAsVector()) append_qpdf(item, out);
  } else if (h.isDictionary()) {
    o.kind = Object::Dict;
    for (const auto& key : h.getKeys()) {
      Object k;
      k.kind = Object::Name;
      append_text(out, k, key);
      out.objects.push_back(k);
      append_qpdf(h.getKey(key), out);
    }
  } else {
    o.kind = Object::Other;
  }
  o.end = static_cast<uint32_t>(out.objects.size());
  out.objects[at] = o;
}

}  // namespace quorvel::pdfcontent
