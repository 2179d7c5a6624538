// Small questions about tree nodes that the static analyses of scripts ask
// again and again: constants, names, dotted chains and the arguments of a
// call as Python binds them by position or keyword.
#pragma once

#include "quorvel/pyast/ast.h"

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::pyast {

// The text of a str constant.
std::optional<std::string_view> str_constant(const Node* n);
// Whether the node is the constant True or False, and which.
std::optional<bool> bool_constant(const Node* n);
// The truth value Python gives a constant (None, booleans, numbers,
// strings, bytes, Ellipsis); nothing for any other node.
std::optional<bool> constant_truth(const Node* n);
// The identifier of a Name, or "" for any other node.
std::string_view name_id(const Node* n);
// The attribute of an Attribute, or "" for any other node.
std::string_view attr_name(const Node* n);
// The parts of a Name or of a chain of attributes on a Name
// (`a.b.c` gives a, b, c); nothing for any other expression.
std::optional<std::vector<std::string>> dotted_parts(const Node* n);

// The argument of a call at a position, when that position holds a
// non-starred argument; otherwise the value of the first keyword with one
// of the names. Nothing when neither is given. SIZE_MAX: keywords only.
const Node* call_arg(const Node* call, size_t position, std::initializer_list<std::string_view> keywords = {});
// The value of the first keyword of that name.
const Node* keyword_value(const Node* call, std::string_view name);
bool has_starred_arg(const Node* call);
bool has_double_star(const Node* call);
// Whether the slice `sys.argv[1:]` is exactly this node: the attribute
// `argv` of the name `sys`, sliced from the constant 1 without end or step.
bool is_sys_argv_tail(const Node* n);

}  // namespace quorvel::pyast
