/*
 * Decides whether a path given by a user stays inside a root folder once links and `..` steps are
 * resolved.
 */
#include "quorvel/base/envpaths.h"

#include <string>

namespace quorvel::envpaths {

std::optional<fs::path> contained_path(const fs::path& root, const fs::path& candidate) {
  // A NUL names no file; the system calls would read the path up to it.
  if (root.native().find('\0') != std::string::npos || candidate.native().find('\0') != std::string::npos)
    return std::nullopt;
  std::error_code ec;
  fs::path real_root = fs::weakly_canonical(fs::absolute(root, ec), ec);
  if (ec || real_root.empty()) return std::nullopt;
  fs::path joined = candidate.is_absolute() ? candidate : real_root / candidate;
  fs::path real = fs::weakly_canonical(joined, ec);
  if (ec || real.empty()) return std::nullopt;
  const std::string r = real_root.string();
  const std::string p = real.string();
  if (p == r) return real;
  // The trailing slash keeps siblings out: for root /a/proj the path /a/project does not start
  // with "/a/proj/". The root "/" already ends in one and gets no second.
  const std::string prefix = (!r.empty() && r.back() == '/') ? r : r + "/";
  if (p.compare(0, prefix.size(), prefix) == 0) return real;
  return std::nullopt;
}

}  // namespace quorvel::envpaths
