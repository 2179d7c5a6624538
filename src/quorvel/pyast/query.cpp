/*
 * Answers questions about single tree nodes by testing the node's kind and then reading a field
 * that kind has. A null node gets the same empty answer as one of the wrong kind, so lookups can
 * be nested without tests in between; has_starred_arg and has_double_star are the exception and
 * need a real Call. Nothing here changes the tree, and the views and node pointers handed out
 * refer to the tree's own data.
 */
#include "quorvel/pyast/query.h"

#include <algorithm>
#include <cstdint>

namespace quorvel::pyast {

std::optional<std::string_view> str_constant(const Node* n) {
  if (!n || n->kind != Kind::Constant) return std::nullopt;
  const Value* v = n->value(Constant_f::value);
  if (!v || v->type != Value::Type::Str) return std::nullopt;
  return v->text.view();
}

std::optional<bool> bool_constant(const Node* n) {
  if (!n || n->kind != Kind::Constant) return std::nullopt;
  const Value* v = n->value(Constant_f::value);
  if (!v) return std::nullopt;
  if (v->type == Value::Type::True) return true;
  if (v->type == Value::Type::False) return false;
  return std::nullopt;
}

std::optional<bool> constant_truth(const Node* n) {
  if (!n || n->kind != Kind::Constant) return std::nullopt;
  const Value* v = n->value(Constant_f::value);
  if (!v) return std::nullopt;
  using T = Value::Type;
  switch (v->type) {
    case T::None:
    case T::False: return false;
    case T::True:
    case T::Ellipsis: return true;
    // A big integer keeps its digits in text and not in i. parse_number sets big only for values
    // above INT64_MAX, so big alone means non-zero.
    case T::Int: return v->big || v->i != 0;
    case T::Float: return v->real != 0.0;
    case T::Complex: return v->real != 0.0 || v->imag != 0.0;
    case T::Str:
    case T::Bytes: return v->text.len != 0;
    default: return std::nullopt;
  }
}

std::string_view name_id(const Node* n) {
  return n && n->kind == Kind::Name ? n->ident(Name_f::id) : std::string_view();
}

std::string_view attr_name(const Node* n) {
  return n && n->kind == Kind::Attribute ? n->ident(Attribute_f::attr) : std::string_view();
}

std::optional<std::vector<std::string>> dotted_parts(const Node* n) {
  // The walk goes from the outermost attribute inwards, so a.b.c is collected as c, b, a and
  // reversed at the end. For f().b it stops at the Call, and what was collected is dropped.
  std::vector<std::string> parts;
  while (n && n->kind == Kind::Attribute) {
    parts.emplace_back(n->ident(Attribute_f::attr));
    n = n->node(Attribute_f::value);
  }
  if (!n || n->kind != Kind::Name) return std::nullopt;
  parts.emplace_back(n->ident(Name_f::id));
  std::reverse(parts.begin(), parts.end());
  return parts;
}

const Node* call_arg(const Node* call, size_t position, std::initializer_list<std::string_view> keywords) {
  if (!call || call->kind != Kind::Call) return nullptr;
  const NodeList& args = call->list(Call_f::args);
  // A starred item at this position stands for an unknown number of arguments, so the search goes
  // on among the keywords.
  if (position != SIZE_MAX && position < args.size && args[position]->kind != Kind::Starred) return args[position];
  for (const Node* kw : call->list(Call_f::keywords)) {
    // A `**mapping` entry has no name to compare.
    if (!kw->has_ident(keyword_f::arg)) continue;
    const std::string_view name = kw->ident(keyword_f::arg);
    for (std::string_view k : keywords)
      if (name == k) return kw->node(keyword_f::value);
  }
  return nullptr;
}

const Node* keyword_value(const Node* call, std::string_view name) {
  if (!call || call->kind != Kind::Call) return nullptr;
  for (const Node* kw : call->list(Call_f::keywords))
    if (kw->has_ident(keyword_f::arg) && kw->ident(keyword_f::arg) == name) return kw->node(keyword_f::value);
  return nullptr;
}

// The call is read without a check: pass a non-null Call node.
bool has_starred_arg(const Node* call) {
  for (const Node* a : call->list(Call_f::args))
    if (a->kind == Kind::Starred) return true;
  return false;
}

bool has_double_star(const Node* call) {
  for (const Node* kw : call->list(Call_f::keywords))
    if (!kw->has_ident(keyword_f::arg)) return true;
  return false;
}

bool is_sys_argv_tail(const Node* n) {
  if (!n || n->kind != Kind::Subscript) return false;
  const Node* base = n->node(Subscript_f::value);
  // attr_name gives "argv" only for an Attribute, so base is known to be non-null and of that kind
  // before its value is read.
  if (attr_name(base) != "argv" || name_id(base->node(Attribute_f::value)) != "sys") return false;
  const Node* s = n->node(Subscript_f::slice);
  if (!s || s->kind != Kind::Slice || s->node(Slice_f::upper) || s->node(Slice_f::step)) return false;
  const Node* lower = s->node(Slice_f::lower);
  if (!lower || lower->kind != Kind::Constant) return false;
  const Value* v = lower->value(Constant_f::value);
  return v && v->type == Value::Type::Int && !v->big && v->i == 1;
}

}  // namespace quorvel::pyast
