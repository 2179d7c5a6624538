// Python values out of a tree: literal evaluation with the rules of
// `ast.literal_eval`, their repr() and str(), and folding of `%` and
// `str.format` on constant texts (an error of Python's means no fold).
#pragma once

#include "quorvel/pyast/ast.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::pyast {

struct PyObj {
  enum class Type : uint8_t { None, Bool, Int, Float, Complex, Str, Bytes, Ellipsis, Tuple, List, Set, Dict };
  Type type = Type::None;
  bool b = false;
  int64_t i = 0;           // Int that fits
  bool big = false;        // Int held as decimal text (with '-' when negative)
  double real = 0, imag = 0;
  std::string text;        // Str (UTF-8), Bytes, big Int digits
  std::vector<PyObj> items;   // Tuple, List, Set; Dict keys
  std::vector<PyObj> values;  // Dict values

  static PyObj none() { return PyObj{}; }
  static PyObj boolean(bool v) { PyObj o; o.type = Type::Bool; o.b = v; return o; }
  static PyObj integer(int64_t v) { PyObj o; o.type = Type::Int; o.i = v; return o; }
  static PyObj floating(double v) { PyObj o; o.type = Type::Float; o.real = v; return o; }
  static PyObj str(std::string v) { PyObj o; o.type = Type::Str; o.text = std::move(v); return o; }
  static PyObj from_value(const Value& v);
};

struct EvalError {
  std::string type;     // Python's exception class: ValueError, TypeError, SyntaxError
  std::string message;
  int lineno = 0;
};

// ast.literal_eval on a node (an expression, or an Expression tree).
std::optional<PyObj> literal_eval(const Node* node, EvalError* error = nullptr);
// ast.literal_eval on a text: parsed in eval mode after leading spaces and tabs.
std::optional<PyObj> literal_eval_text(std::string_view text, EvalError* error = nullptr);

std::string repr(const PyObj& v);
std::string str(const PyObj& v);
// Python's == between two values (1 == 1.0 == True).
bool py_equal(const PyObj& a, const PyObj& b);

// `fmt % args` for a str format; nothing when Python would raise.
std::optional<std::string> fold_percent(std::string_view fmt, const PyObj& args);
// `fmt.format(*args, **kwargs)`; nothing when Python would raise or a field
// needs an attribute lookup.
std::optional<std::string> fold_format(std::string_view fmt, const std::vector<PyObj>& args,
                                       const std::vector<std::pair<std::string, PyObj>>& kwargs);
// format(value, spec) of the format-spec mini-language for str, int, float.
std::optional<std::string> format_value(const PyObj& v, std::string_view spec);

}  // namespace quorvel::pyast
