// Source text of a tree, as `ast.unparse` of this machine's Python (3.11)
// writes it; type parameters and type aliases as 3.13 writes them.
#pragma once

#include "quorvel/pyast/ast.h"

#include <optional>
#include <string>

namespace quorvel::pyast {

// Nothing (with Python's reason in `error`) where ast.unparse raises, as for
// a backslash that an f-string expression cannot avoid.
std::optional<std::string> unparse(const Node* node, std::string* error = nullptr);

}  // namespace quorvel::pyast
