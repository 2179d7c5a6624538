// The text form of `ast.dump(tree, include_attributes=True)`, and Python's
// repr() of constants.
#pragma once

#include "quorvel/pyast/ast.h"

#include <string>
#include <string_view>

namespace quorvel::pyast {

struct DumpOptions {
  // Python 3.11 knows no type parameters: its layout leaves out the fields
  // that came later (type_params, default_value); the 3.13 layout has them.
  enum class Layout { Py311, Py313 };
  Layout layout = Layout::Py311;
  bool include_attributes = true;
  // Print -1 for the positions of f-string parts (literal pieces, each
  // FormattedValue, the JoinedStr of a format spec), which 3.11 gives the
  // span of the whole string: comparisons with 3.11 mask them on both sides.
  bool mask_fstring_parts = false;
};

std::string dump(const Node* node, const DumpOptions& options = {});

// repr() of a constant, of a str (UTF-8 with surrogates in 3-byte forms) and
// of bytes.
std::string repr_value(const Value& v);
std::string repr_str(std::string_view s);
std::string repr_bytes(std::string_view s);
std::string repr_float(double d);
std::string repr_complex(double real, double imag);

}  // namespace quorvel::pyast
