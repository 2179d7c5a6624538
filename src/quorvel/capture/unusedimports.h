// Imports a script makes under an alias and never uses: a missing package
// of that kind must not block the figure. The judgement reads the script's
// syntax tree alone and reports a module only when every condition is
// proven; anything unclear excludes it. The engine's import scan leaves
// such names out of what a script needs; the worker (worker/unusedimports.py)
// judges the same way and lets exactly those imports succeed with a
// placeholder. Also whether a local module can reach the script's own
// namespace, which voids the judgement. Pure functions of a tree.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::pyast {
struct Node;
}

namespace quorvel::unusedimports {

// The packages whose import changes nothing else in the process.
extern const std::vector<std::string> SIDE_EFFECT_FREE_IMPORTS;
// Names through which a script can reach its names dynamically.
extern const std::vector<std::string> OPAQUE_NAMES;
// Names of the frame machinery a module could read the caller's globals with.
extern const std::vector<std::string> FRAME_NAMES;

// The top-level module names that the script (its Module node) imports only
// under an alias, outside `try` and `with`, and provably never uses.
std::set<std::string> unused_imports(const pyast::Node* module);
// Whether a local module (its Module node) might reach the namespace of
// the script whose stem is given: it imports "__main__" or the stem, uses
// the frame machinery, or names either in a string that is no main guard.
bool reaches_main(const pyast::Node* module, std::string_view stem);

}  // namespace quorvel::unusedimports
