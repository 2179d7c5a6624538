/*
 * Compares interpreters as texts: same_python normalises both names and matches the results, and
 * an absent or empty name equals nothing, not even another one.
 */
#include "quorvel/envs/interpreterpath.h"

#include "core/process.h"
#include "quorvel/base/config.h"

#include <filesystem>

namespace quorvel::interpreterpath {

namespace fs = std::filesystem;

std::string normalize(const std::string& path) {
  try {
    std::string p = path;
    // Expands "~" and "~/x" but leaves "~bob/x", which then counts as a relative path.
    if (!p.empty() && p[0] == '~' && (p.size() == 1 || p[1] == '/')) {
      if (auto home = core::env_nonempty("HOME")) p = *home + p.substr(1);
    }
    return config::normal_path(fs::absolute(p).string());
  } catch (...) {
    return path;
  }
}

bool same_python(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (!a || !b || a->empty() || b->empty()) return false;
  return normalize(*a) == normalize(*b);
}

}  // namespace quorvel::interpreterpath
