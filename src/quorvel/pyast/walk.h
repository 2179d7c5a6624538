// Walks over a tree and tree equality. None of them recurses on the C++
// stack: deep trees (also ones read from JSON) cannot overflow it.
#pragma once

#include "quorvel/pyast/ast.h"

#include <functional>
#include <unordered_map>
#include <vector>

namespace quorvel::pyast {

// The children of a node in field order (lists in their order, null entries
// left out), as ast.iter_child_nodes gives them; context and operator nodes
// included.
void child_nodes(const Node* node, std::vector<const Node*>* out);

// Every node breadth-first in field order, the root first, as ast.walk does.
// `fn` returns false to stop the walk.
void walk_breadth_first(const Node* root, const std::function<bool(const Node*)>& fn);

// Every node with a position depth-first in source order: a node before its
// children, the children ordered by where they start in the text (a dict's
// keys and values interleaved, a conditional expression's body before its
// test, keywords before a later *args, decorators before the definition).
// Context and operator nodes are left out. `fn` returns false to stop.
void walk_source_order(const Node* root, const std::function<bool(const Node*)>& fn);

// Parent links of a tree, for the chain of enclosing nodes of a node.
class Parents {
 public:
  explicit Parents(const Node* root);
  const Node* parent(const Node* node) const;
  // The enclosing nodes of `node`, nearest first, the root last.
  std::vector<const Node*> chain(const Node* node) const;

 private:
  std::unordered_map<const Node*, const Node*> parent_;
};

// Whether two trees are equal in kinds and fields, positions ignored.
bool equal_ignoring_positions(const Node* a, const Node* b);
bool equal_values(const Value& a, const Value& b);

}  // namespace quorvel::pyast
