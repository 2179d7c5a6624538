// The reader of the JSON form of a tree, as a target interpreter's own `ast`
// prints it (worker/astjson.py writes it), so one C++ analysis runs on trees
// of any Python version.
//
// The form: a node is an object {"_type": CLASS, FIELD: VALUE, ...,
// "lineno": N, "col_offset": N, "end_lineno": N, "end_col_offset": N} with
// CPython's class and field names; a child is an object, a list of children
// an array (null for a missing entry, as in Dict keys and kw_defaults), an
// identifier or string a JSON string, an int field a JSON integer. A
// constant (Constant.value, MatchSingleton.value) is null, true, false, a
// JSON integer that fits in 64 bits, a finite JSON number for a float, a JSON
// string for a str without lone surrogates, or a tagged object:
//   {"_const": "int", "value": DECIMAL}     or {"_const": "int", "hex": "0x..."} (any size)
//   {"_const": "float", "value": "inf" | "-inf" | "nan"}
//   {"_const": "complex", "real": FLOAT, "imag": FLOAT}   (FLOAT as above)
//   {"_const": "str", "code_points": [N, ...]}           (a str with lone surrogates)
//   {"_const": "bytes", "hex": "00ff..."}
//   {"_const": "Ellipsis"}
// Fields missing in an older version's tree take their defaults (empty list,
// None, 0; positions 0). Node kinds of older versions are mapped: Num, Str,
// Bytes, NameConstant and Ellipsis to Constant, Index to its value, ExtSlice
// to a Tuple. Kinds this model lacks (TemplateStr, Interpolation of newer
// versions, or anything unknown) are refused, as is nesting deeper than
// kMaxJsonDepth.
#pragma once

#include "core/json.h"
#include "quorvel/pyast/ast.h"

#include <memory>
#include <string>
#include <string_view>

namespace quorvel::pyast {

constexpr int kMaxJsonDepth = 4000;

// The tree of a JSON form, or null with the reason in `error`.
std::unique_ptr<Tree> read_json_tree(const core::Json& form, std::string* error);
std::unique_ptr<Tree> read_json_tree_text(std::string_view text, std::string* error);

}  // namespace quorvel::pyast
