// Identity of interpreter paths: whether two paths name the same
// interpreter. Links are never resolved: a virtual environment's
// interpreter and the base interpreter it links to are different ones.
#pragma once

#include <optional>
#include <string>

namespace quorvel::interpreterpath {

// The path with a leading "~" expanded, made absolute against the current
// folder, "." / ".." / repeated separators folded (on Windows also
// lower-cased with "\" separators). Unchanged when it cannot be normalised.
std::string normalize(const std::string& path);
bool same_python(const std::optional<std::string>& a, const std::optional<std::string>& b);

}  // namespace quorvel::interpreterpath
