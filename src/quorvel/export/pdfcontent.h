// A PDF content stream as the artifact inspector reads it: a flat list of
// operands and operators. The common, well-formed part of the syntax
// (numbers, names without escapes, literal and hexadecimal strings, arrays,
// dictionaries, booleans, null, operators made of letters and `*`, `'`,
// `"`, comments) is read here in one pass over the decoded bytes, with no
// object per token. Whatever falls outside it (inline images, escaped
// names, unusual numbers or escapes, unbalanced brackets) makes the fast
// reader give up, and the inspector reads that stream with qpdf's own
// parser, converted into the same form; the result must be the same either
// way, which the tests check against qpdf.
//
// The module shares no code with the PDF writer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class QPDFObjectHandle;

namespace quorvel::pdfcontent {

struct Object {
  enum Kind : uint8_t { Null, Bool, Number, Name, String, Array, Dict, Operator, InlineImage, Other };
  Kind kind = Null;
  bool in_arena = false;  // text lives in Content::arena (decoded), else in Content::data
  bool flag = false;      // a Bool's value
  uint32_t at = 0, size = 0;  // the text: a name with its slash, an operator, a string's bytes
  uint32_t end = 0;           // Array, Dict: index one past the last object inside
  double number = 0;
};

// The objects of one stream. An array or dictionary is followed by its
// items (a dictionary's as key, value, key, value...), up to its `end`.
struct Content {
  std::string_view data;
  std::string arena;
  std::vector<Object> objects;

  std::string_view text(const Object& o) const {
    return o.in_arena ? std::string_view(arena).substr(o.at, o.size) : data.substr(o.at, o.size);
  }
  // The next object at the same level after the one at `i`.
  size_t next(size_t i) const {
    const Object& o = objects[i];
    return o.kind == Object::Array || o.kind == Object::Dict ? o.end : i + 1;
  }
  // A dictionary's value for a key (a name with its slash), or none.
  const Object* lookup(size_t dict, std::string_view key) const;
  void clear() {
    arena.clear();
    objects.clear();
  }
};

// Reads `data` in one pass into `out` (which then refers to `data`). Stops
// after `max_operators` operators. False when the stream uses anything the
// fast reader does not take, and `out` must be read another way.
bool read_fast(std::string_view data, Content& out, int64_t max_operators);

// Appends one object parsed by qpdf (with what it holds) to `out`; its text
// is copied into the arena.
void append_qpdf(const QPDFObjectHandle& object, Content& out);

}  // namespace quorvel::pdfcontent
