/*
 * Walks syntax trees and compares them, with explicit stacks and queues in place of recursion.
 * child_nodes reads a node's field table and is the one source of children for both walks, for
 * start_of and for Parents. The source-order walk and Parents leave out the shared singleton
 * nodes, while the breadth-first walk passes them on. equal_ignoring_positions reads the field
 * tables itself, because it also has to compare names, numbers and constants.
 */
#include "quorvel/pyast/walk.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <utility>

namespace quorvel::pyast {

// Appends to out without clearing it, so callers that reuse a vector clear it first. The node must
// not be null.
void child_nodes(const Node* node, std::vector<const Node*>* out) {
  const KindInfo& ki = node->info();
  const Field* f = node->fields();
  for (int k = 0; k < ki.field_count; ++k) {
    switch (ki.fields[k].type) {
      case FieldType::Node: case FieldType::OptNode:
        if (f[k].node) out->push_back(f[k].node);
        break;
      case FieldType::Nodes:
        for (const Node* c : f[k].list)
          if (c) out->push_back(c);
        break;
      default: break;
    }
  }
}

// A false from fn ends the whole walk; it does not merely skip the node's subtree. Shared nodes
// are passed once for each place they occur, since nothing records which were seen.
void walk_breadth_first(const Node* root, const std::function<bool(const Node*)>& fn) {
  if (!root) return;
  std::deque<const Node*> queue{root};
  std::vector<const Node*> kids;
  while (!queue.empty()) {
    const Node* n = queue.front();
    queue.pop_front();
    kids.clear();
    child_nodes(n, &kids);
    queue.insert(queue.end(), kids.begin(), kids.end());
    if (!fn(n)) return;
  }
}

namespace {

bool has_position(const Node* n) { return n->info().attrs != Attrs::None; }

// Where a node starts: its own position, or for one without (arguments,
// comprehension, withitem, match_case) its first positioned descendant's.
std::pair<int, int> start_of(const Node* n) {
  std::vector<const Node*> stack{n}, kids;
  // Stays at this maximum when nothing below has a position, as for the empty arguments of def
  // f(), so such a node sorts after its positioned siblings.
  std::pair<int, int> best{INT32_MAX, INT32_MAX};
  while (!stack.empty()) {
    const Node* x = stack.back();
    stack.pop_back();
    if (has_position(x)) {
      best = std::min(best, std::make_pair(static_cast<int>(x->lineno), static_cast<int>(x->col_offset)));
      continue;
    }
    kids.clear();
    child_nodes(x, &kids);
    stack.insert(stack.end(), kids.begin(), kids.end());
  }
  return best;
}

}  // namespace

void walk_source_order(const Node* root, const std::function<bool(const Node*)>& fn) {
  if (!root) return;
  std::vector<const Node*> stack{root}, kids;
  std::vector<std::pair<std::pair<int, int>, const Node*>> keyed;
  while (!stack.empty()) {
    const Node* n = stack.back();
    stack.pop_back();
    // Children of singleton kinds are filtered out below, so the kind check matters only for the
    // root. Nodes without a position, such as Module, do reach fn.
    if (!is_singleton_kind(n->kind) && !fn(n)) return;
    kids.clear();
    child_nodes(n, &kids);
    keyed.clear();
    for (const Node* c : kids)
      if (!is_singleton_kind(c->kind)) keyed.emplace_back(start_of(c), c);
    // For {a: b, **c, d: e} child_nodes gives a, d, b, c, e; their columns 1, 12, 4, 9, 15 sort
    // them into a, b, c, d, e. The sort is stable, so equal starts keep field order.
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // Pushed last to first, so that the earliest child is popped next and its whole subtree is
    // done before its sibling.
    for (auto it = keyed.rbegin(); it != keyed.rend(); ++it) stack.push_back(it->second);
  }
}

Parents::Parents(const Node* root) {
  if (!root) return;
  std::vector<const Node*> stack{root}, kids;
  while (!stack.empty()) {
    const Node* n = stack.back();
    stack.pop_back();
    kids.clear();
    child_nodes(n, &kids);
    for (const Node* c : kids) {
      if (is_singleton_kind(c->kind)) continue;  // shared: they have no one parent
      parent_[c] = n;
      stack.push_back(c);
    }
  }
}

// Gives nullptr for the root, for singleton nodes and for nodes of another tree, as none of them
// has an entry; chain relies on this to end.
const Node* Parents::parent(const Node* node) const {
  auto it = parent_.find(node);
  return it == parent_.end() ? nullptr : it->second;
}

std::vector<const Node*> Parents::chain(const Node* node) const {
  std::vector<const Node*> out;
  for (const Node* p = parent(node); p; p = parent(p)) out.push_back(p);
  return out;
}

bool equal_values(const Value& a, const Value& b) {
  if (a.type != b.type) return false;
  switch (a.type) {
    case Value::Type::Int:
      if (a.big != b.big) return false;
      return a.big ? a.text.view() == b.text.view() : a.i == b.i;
    // Equal bits let a NaN match itself, and == lets 0.0 match -0.0.
    case Value::Type::Float: return std::memcmp(&a.real, &b.real, sizeof(double)) == 0 || a.real == b.real;
    case Value::Type::Complex:
      return (a.real == b.real || (std::isnan(a.real) && std::isnan(b.real))) &&
             (a.imag == b.imag || (std::isnan(a.imag) && std::isnan(b.imag)));
    case Value::Type::Str: case Value::Type::Bytes: return a.text.view() == b.text.view();
    default: return true;
  }
}

bool equal_ignoring_positions(const Node* a, const Node* b) {
  std::vector<std::pair<const Node*, const Node*>> stack{{a, b}};
  while (!stack.empty()) {
    auto [x, y] = stack.back();
    stack.pop_back();
    if (!x || !y) {
      if (x != y) return false;
      continue;
    }
    if (x->kind != y->kind) return false;
    const KindInfo& ki = x->info();
    const Field* f = x->fields();
    const Field* g = y->fields();
    for (int k = 0; k < ki.field_count; ++k) {
      switch (ki.fields[k].type) {
        case FieldType::Node: case FieldType::OptNode: stack.emplace_back(f[k].node, g[k].node); break;
        case FieldType::Nodes:
          // Sizes are compared first, so that index i is valid in both lists.
          if (f[k].list.size != g[k].list.size) return false;
          for (uint32_t i = 0; i < f[k].list.size; ++i) stack.emplace_back(f[k].list[i], g[k].list[i]);
          break;
        case FieldType::Ident: case FieldType::OptIdent: case FieldType::OptStr: case FieldType::Str:
          // A missing string differs from an empty one, which comparing the views alone would not
          // show.
          if ((f[k].str.ptr == nullptr) != (g[k].str.ptr == nullptr)) return false;
          if (f[k].str.view() != g[k].str.view()) return false;
          break;
        case FieldType::Idents:
          if (f[k].idents.size != g[k].idents.size) return false;
          for (uint32_t i = 0; i < f[k].idents.size; ++i)
            if (f[k].idents[i].view() != g[k].idents[i].view()) return false;
          break;
        case FieldType::Int: case FieldType::OptInt:
          if (f[k].num != g[k].num) return false;
          break;
        case FieldType::Const:
          if (!equal_values(*f[k].value, *g[k].value)) return false;
          break;
      }
    }
  }
  return true;
}

}  // namespace quorvel::pyast
