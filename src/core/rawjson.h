// JSON values that keep every number as its source text.
//
// A program that passes numbers on (the worker supervisor forwards request
// payloads to its workers) must write 1.50 back as 1.50 and 1e3 as 1e3, and
// must be able to tell an integer from a float by its text. The reader here
// keeps the text of every number, integers included; objects are held with
// their members sorted by the bytes of their keys, a repeated key keeping
// its last value. The reader is strict: only space, tab, carriage return and
// line feed around tokens, no NaN or Infinity, no lone surrogate escapes, no
// invalid UTF-8, and a bound on nesting.
#pragma once

#include "core/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::rawjson {

enum class Kind { Null, Bool, Number, String, Array, Object };

class Value {
 public:
  using Member = std::pair<std::string, Value>;

  Value() = default;  // null
  static Value boolean(bool b);
  // `text` must follow the JSON number grammar.
  static Value number_text(std::string text);
  static Value number(std::uint64_t n);
  static Value number(std::int64_t n);
  static Value string(std::string s);
  static Value array();
  static Value object();

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_bool() const { return kind_ == Kind::Bool; }
  bool is_number() const { return kind_ == Kind::Number; }
  bool is_string() const { return kind_ == Kind::String; }
  bool is_array() const { return kind_ == Kind::Array; }
  bool is_object() const { return kind_ == Kind::Object; }

  // The boolean; false for other kinds.
  bool as_bool() const { return kind_ == Kind::Bool && bool_; }
  // The text of a string, or the source text of a number.
  const std::string& text() const { return text_; }
  // The string, or nothing for other kinds.
  const std::string* as_string() const { return kind_ == Kind::String ? &text_ : nullptr; }
  // A number written as a plain non-negative decimal integer (no sign, no
  // fraction, no exponent) that fits in 64 bits; nothing otherwise.
  std::optional<std::uint64_t> as_u64() const;

  const std::vector<Value>& items() const { return items_; }
  void push_back(Value v) { items_.push_back(std::move(v)); }

  // Members in key order.
  const std::vector<Member>& members() const { return members_; }
  const Value* find(std::string_view key) const;
  // Inserts in key order, or replaces the value of an existing key.
  void set(std::string key, Value v);
  // Inserts only when the key is not there yet; true when inserted.
  bool set_if_absent(std::string key, Value v);
  void erase(std::string_view key);
  size_t size() const { return kind_ == Kind::Array ? items_.size() : members_.size(); }

 private:
  friend class Parser;
  Kind kind_ = Kind::Null;
  bool bool_ = false;
  std::string text_;
  std::vector<Value> items_;
  std::vector<Member> members_;
};

struct ParseResult {
  std::optional<Value> value;
  // One line naming the fault with its line and column (1-based).
  std::string error;
};

inline constexpr size_t DEFAULT_MAX_DEPTH = 127;

// Parses one JSON text. Arrays and objects nested deeper than `max_depth`
// levels (the outermost being the first) are refused.
ParseResult parse(std::string_view text, size_t max_depth = DEFAULT_MAX_DEPTH);

// Compact text (no white space), members in key order, numbers as their
// source text; in strings \" \\ \b \t \n \f \r are escaped, other characters
// below U+0020 as \u00xx, everything else (U+007F and non-ASCII included) is
// written as its UTF-8 bytes. Gives false, leaving `out` partly written,
// when a string is not valid UTF-8.
bool write_compact(const Value& value, std::string& out);
// Appends a quoted, escaped string under the same rules; false when the text
// is not valid UTF-8.
bool write_string(std::string_view text, std::string& out);

// Strict UTF-8: no overlong forms, no encoded surrogates, nothing above
// U+10FFFF.
bool is_strict_utf8(std::string_view text);
// Decodes UTF-8, replacing each invalid sequence by U+FFFD.
std::string decode_lossy(std::string_view bytes);

// How a number's text reads: a signed 64-bit integer when it has no
// fraction and no exponent and fits, an integer out of range when it has
// none but does not fit, else a double (correctly rounded; 1e400 reads as an
// infinity).
enum class NumberClass { Integer, IntegerOutOfRange, Double };
struct NumberReading {
  NumberClass cls = NumberClass::Double;
  std::int64_t integer = 0;
  double real = 0.0;
};
NumberReading classify_number(const std::string& text);

// The value as a core::Json for code that works on those: integers as
// integers, doubles as floats (an out-of-range double as an infinity), and
// an integer out of the signed 64-bit range as the largest unsigned value,
// which such code refuses as out of range, like the original.
core::Json to_json(const Value& value);

}  // namespace quorvel::rawjson
