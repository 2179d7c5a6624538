// JSON values and the one JSON text writer of the project.
//
// Values are nlohmann::ordered_json: keys keep their insertion order, and
// integers, floats and booleans stay distinct kinds through a read and a
// write. The writer reproduces Python's json.dumps layouts byte for byte
// (separators, indentation, ensure_ascii, sort_keys, float repr) so that
// files and hashes match what Python computes for the same value.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::core {

using Json = nlohmann::ordered_json;

struct DumpOptions {
  enum class Separators { Python, Compact };  // ", " ": "  versus  "," ":"
  Separators separators = Separators::Python;
  // Spaces per level; negative means one line. With an indent, items are
  // separated by "," at the line end (Python's rule) and keys by ": ".
  int indent = -1;
  bool ensure_ascii = false;
  bool sort_keys = false;
};

// Raised when a value to be written holds NaN or an infinity.
class NonFiniteNumber : public std::runtime_error {
 public:
  NonFiniteNumber() : std::runtime_error("non_finite_number") {}
};

// Raised by parse_json on text that is not strict JSON.
class JsonParseError : public std::runtime_error {
 public:
  explicit JsonParseError(const std::string& what) : std::runtime_error(what) {}
};

// Arrays and objects nested deeper than this are refused by the readers
// below: values are copied, written and destroyed recursively, so an
// unbounded depth from outside would overflow a thread's stack.
inline constexpr size_t JSON_MAX_DEPTH = 127;

// Raised by parse_json on a number too large for a double (1e400): the text
// is JSON, but no value here can hold it.
class JsonNumberOverflow : public JsonParseError {
 public:
  explicit JsonNumberOverflow(const std::string& what) : JsonParseError(what) {}
};

// Raised by parse_json on text nested deeper than its limit.
class JsonTooDeep : public JsonParseError {
 public:
  explicit JsonTooDeep(size_t limit)
      : JsonParseError("nesting deeper than " + std::to_string(limit) + " levels") {}
};

// Raised by parse_json on text whose strings are no valid Unicode text:
// bytes that are not UTF-8, or a `\u` escape of a surrogate without its
// partner. The value could never be written back as strict JSON.
class JsonTextInvalid : public JsonParseError {
 public:
  explicit JsonTextInvalid(const std::string& what) : JsonParseError(what) {}
};

// Whether a text (JSON or not) holds bytes that are not UTF-8 or a `\u`
// escape of a lone surrogate.
bool json_text_invalid(std::string_view text);

// The deepest nesting of arrays and objects in a JSON text, counting up to
// `stop` (texts in strings are skipped); the text need not be valid JSON.
size_t json_nesting_depth(std::string_view text, size_t stop = SIZE_MAX);

// Writes a value as JSON text with the given layout. Throws NonFiniteNumber.
std::string dump_json(const Json& value, const DumpOptions& options = {});
// The same text appended to `out` (what was appended before a throw stays).
void append_json(std::string& out, const Json& value, const DumpOptions& options = {});

// Writes one value a part at a time, laid out exactly as dump_json lays out
// the whole value with the same options: for large records that are written
// member by member without being built as values first. `level` is how deep
// the value stands in a text being written with the same layout (its lines
// are indented to match). Calls must form one value: in an object each
// member is `key` then one value (`value`, `string` or an opened container);
// `end` closes the innermost open object or array. Members go out in the
// order they are given (`sort_keys` orders the objects inside a `value`).
// Throws NonFiniteNumber.
class JsonPartsWriter {
 public:
  JsonPartsWriter(std::string& out, const DumpOptions& options, int level = 0);
  void begin_object();
  void begin_array();
  void end();
  void key(std::string_view key);
  void value(const Json& value);
  void string(std::string_view text);

 private:
  void before_value();
  void newline(int level);
  struct Open {
    bool object;
    bool empty;
  };
  std::string& out_;
  DumpOptions options_;
  int level_;
  std::vector<Open> open_;
  bool after_key_ = false;
};

// Shortcuts for the layouts the system uses most.
inline std::string dump_compact(const Json& v) {
  return dump_json(v, {DumpOptions::Separators::Compact, -1, false, false});
}
inline std::string dump_indent(const Json& v, int indent) {
  return dump_json(v, {DumpOptions::Separators::Python, indent, false, false});
}

// Python's repr() of a float: shortest round-trip digits, fixed notation for
// decimal exponents -4..15, otherwise "1e-05" / "1e+16"; "1.0" keeps ".0".
std::string python_float_repr(double value);

// Python's repr() of a float with "nan", "inf", "-inf" for non-finite values.
std::string python_float_repr_any(double value);

// Parses strict JSON (RFC 8259). NaN and Infinity literals are refused, and
// so is nesting deeper than `max_depth`. Throws JsonParseError (JsonTooDeep
// for the depth, JsonNumberOverflow for a number past a double,
// JsonTextInvalid for strings that are no valid text).
Json parse_json(std::string_view text, size_t max_depth = JSON_MAX_DEPTH);

// Parses strict JSON in which a number too large for a double (1e400)
// reads as an infinity, as Python's reader gives it, instead of failing.
// The strict writer refuses such a value later. Throws JsonParseError.
Json parse_json_overflow_inf(std::string_view text);

// The bytes dump_json(parse_json(text, max_depth), options) gives, made in
// one pass over the text without building the value (for a large body
// that is only checked and stored). Nothing where that pass cannot be sure
// to agree with the parse: text that is not strict JSON, nesting deeper
// than max_depth, a repeated key, a number not written back as read (an
// integer past 64 bits, "-0", one past a double), or options other than
// one line in Python's or the compact separators without sorting or ASCII
// escapes. The caller then parses, which gives the value or the error.
// `top`, when given, receives each member of a top-level object: its key,
// where its value lies in the answer and, when that value is an array,
// where its items lie.
struct JsonSpan {
  size_t begin = 0, end = 0;
};
struct JsonMemberSpan {
  std::string key;
  size_t begin = 0, end = 0;
  std::vector<JsonSpan> items;  // only from rewrite_json's `top`
};
// `sink`, when given, receives the answer in pieces while it is written:
// each after an item of an array once `piece_size` bytes are waiting, and
// the rest once the pass has succeeded. The pieces, in order, make the
// answer; a pass that gives nothing leaves them of no use (the last never
// comes).
struct JsonSink {
  size_t piece_size = 64 * 1024;
  virtual ~JsonSink() = default;
  // `piece` is valid during the call only.
  virtual void piece(std::string_view piece) = 0;
};
std::optional<std::string> rewrite_json(std::string_view text, const DumpOptions& options,
                                        size_t max_depth = JSON_MAX_DEPTH,
                                        std::vector<JsonMemberSpan>* top = nullptr, JsonSink* sink = nullptr);

// In a text that dump_json or rewrite_json wrote on one line, where the
// items of the array, or the members of the object, that starts at `at`
// lie (keys as written between the quotes). The text is trusted to be such
// an answer; nothing is checked.
std::vector<JsonSpan> written_array_items(std::string_view text, size_t at);
std::vector<JsonMemberSpan> written_object_members(std::string_view text, size_t at);
// The same into `out` (cleared first), each key a view into the text.
struct JsonMemberView {
  std::string_view key;
  size_t begin = 0, end = 0;
};
void written_object_members(std::string_view text, size_t at, std::vector<JsonMemberView>& out);

// Parses JSON, or gives nothing on any error.
std::optional<Json> try_parse_json(std::string_view text);

// Whether the value holds NaN or an infinity anywhere.
bool contains_non_finite(const Json& value);

// Whether the text is valid UTF-8.
bool is_valid_utf8(std::string_view text);

// JSON string literal of a UTF-8 text (with the quotes).
std::string json_quote(std::string_view text, bool ensure_ascii = false);
// The same literal appended to `out` (what was appended before a throw stays).
void append_json_quote(std::string& out, std::string_view text, bool ensure_ascii = false);

// Convenience accessors that never throw: the member as the wanted kind or
// the fallback.
std::string json_str(const Json& obj, const char* key, const std::string& fallback = "");
// The member, or nothing when the value is no object or lacks the key.
// Neither form ever inserts: the non-const one is for changing a member in
// place that may be absent (a non-const `obj["k"]` on a missing key adds it,
// which moves every member of `obj`).
const Json* json_member(const Json& obj, const char* key);
Json* json_member(Json& obj, const char* key);
// The member, or a null value when the value is no object or lacks the key.
const Json& json_at(const Json& obj, const char* key);
// The member when it is a string, else nothing.
std::optional<std::string> json_text(const Json& obj, const char* key);
bool json_bool(const Json& obj, const char* key, bool fallback = false);
// Python's truth value of a JSON value: false for null, false, zero and
// empty texts, arrays and objects; true otherwise.
bool truthy(const Json& value);
// The string items of an array, in order; other items and non-arrays give none.
std::vector<std::string> json_strings(const Json& value);
// Adds a member that the caller knows `object` does not hold yet at its end,
// without the search for the key that operator[] and emplace make (filling
// an object of n members through those costs n*n/2 key comparisons). A
// null value becomes an object first.
void append_new_member(Json& object, std::string key, Json value);

}  // namespace quorvel::core
