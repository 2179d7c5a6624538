/*
 * Keeps a process-wide map from a composed key to a source path, plus one active key per thread. A
 * Shadow fills both for its lifetime; lookup asks the map with a full key from any thread, while
 * lookup_active starts from the calling thread's key and needs no roots key. Both sides must
 * normalise paths through the same helpers, or the keys never meet.
 */
#include "quorvel/workers/runs/shadowscript.h"

#include <filesystem>
#include <map>
#include <mutex>

namespace quorvel::shadowscript {

namespace fs = std::filesystem;

namespace {

std::mutex mu;
std::map<std::string, std::string> registry;
// A thread started inside a Shadow scope begins with no active key of its own.
thread_local std::optional<std::string> active;

// Real path of the project folder (case-normalised on Windows only).
std::string norm_project(const std::string& figures_dir) {
  std::error_code ec;
  fs::path real = fs::weakly_canonical(fs::absolute(figures_dir), ec);
  if (ec) real = fs::absolute(figures_dir).lexically_normal();
  return real.string();
}

// Makes spellings of one path equal: `figs\.\a.py` and `figs/a.py` give the same key.
std::string norm_rel(std::string rel) {
  for (auto& c : rel)
    if (c == '\\') c = '/';
  return fs::path(rel).lexically_normal().generic_string();
}

// NUL cannot occur in a path, so ("ab", "c") and ("a", "bc") stay different keys, and
// lookup_active can split the key again.
std::string make_key(const std::string& project, const std::string& rel, const std::string& roots_key) {
  std::string k;
  k += project;
  k.push_back('\0');
  k += rel;
  k.push_back('\0');
  k += roots_key;
  return k;
}

}  // namespace

Shadow::Shadow(const std::string& figures_dir, const std::string& rel, const std::string& source,
               const std::string& roots_key)
    : key_(make_key(norm_project(figures_dir), norm_rel(rel), roots_key)), previous_(active) {
  {
    std::lock_guard<std::mutex> lk(mu);
    registry[key_] = source;
  }
  active = key_;
}

// Nested scopes must end in reverse order on the thread that opened them, since each puts back the
// key it found.
Shadow::~Shadow() {
  active = previous_;
  std::lock_guard<std::mutex> lk(mu);
  registry.erase(key_);
}

std::optional<std::string> lookup(const std::string& figures_dir, const std::string& rel,
                                  const std::string& roots_key) {
  if (roots_key.empty()) return std::nullopt;
  std::string key = make_key(norm_project(figures_dir), norm_rel(rel), roots_key);
  std::lock_guard<std::mutex> lk(mu);
  auto it = registry.find(key);
  if (it == registry.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> lookup_active(const std::string& figures_dir, const std::string& script) {
  if (!active) return std::nullopt;
  std::string project, rel;
  try {
    project = norm_project(figures_dir);
    // Joining an absolute path replaces the left side, so both forms of `script` work here.
    fs::path joined = fs::path(project) / script;
    std::error_code ec;
    fs::path real = fs::weakly_canonical(joined, ec);
    if (ec) return std::nullopt;
    fs::path r = real.lexically_relative(project);
    if (r.empty()) return std::nullopt;
    rel = norm_rel(r.generic_string());
  } catch (...) {
    return std::nullopt;
  }
  auto first = active->find('\0');
  auto second = active->find('\0', first + 1);
  if (active->substr(0, first) != project || active->substr(first + 1, second - first - 1) != rel)
    return std::nullopt;
  std::lock_guard<std::mutex> lk(mu);
  auto it = registry.find(*active);
  if (it == registry.end()) return std::nullopt;
  return it->second;
}

}  // namespace quorvel::shadowscript
