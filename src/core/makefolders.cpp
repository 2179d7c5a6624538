/*
 * Creates folders, treating paths below a registered "kept" folder differently from the rest. For
 * those, the deepest kept folder is opened and the missing levels are made one by one relative to
 * open descriptors; other paths go to the standard library. The kept list only grows, is guarded
 * by one mutex, and holds normalized paths because matching compares path components as text.
 */
#include "core/makefolders.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

namespace quorvel::core::makefolders {

namespace fs = std::filesystem;

namespace {

std::mutex g_mutex;
std::vector<fs::path> g_kept;

// Works on the text alone, without resolving links: "/a/b/../c/" becomes "/a/c".
fs::path normal(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  fs::path out = (ec ? p : abs).lexically_normal();
  // "a/b/" and "a/b" are one folder.
  if (out.has_relative_path() && out.filename().empty()) out = out.parent_path();
  return out;
}

// Compares whole components, so "/srv/app" holds itself and "/srv/app/x" but not "/srv/apple".
bool holds(const fs::path& root, const fs::path& path) {
  auto r = root.begin(), p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

void add_kept(const fs::path& p) {
  for (const fs::path& k : g_kept)
    if (k == p) return;
  g_kept.push_back(p);
}

}  // namespace

void keep(const fs::path& folder) {
  if (folder.empty()) return;
  const fs::path lexical = normal(folder);
  std::error_code ec;
  // The folder is stored under its resolved name too, so a path spelled either way finds it. If
  // resolving fails, only the textual form is kept.
  const fs::path real = fs::weakly_canonical(lexical, ec);
  std::lock_guard<std::mutex> lk(g_mutex);
  add_kept(lexical);
  if (!ec && !real.empty()) add_kept(normal(real));
}

std::optional<fs::path> kept_above(const fs::path& path) {
  const fs::path p = normal(path);
  std::lock_guard<std::mutex> lk(g_mutex);
  std::optional<fs::path> best;
  for (const fs::path& k : g_kept) {
    if (!holds(k, p)) continue;
    // More components means deeper: with "/srv" and "/srv/app" kept, "/srv/app/x" gets "/srv/app".
    if (!best || std::distance(k.begin(), k.end()) > std::distance(best->begin(), best->end())) best = k;
  }
  return best;
}

// True means at least one folder was created; false with a clear error code means there was
// nothing to make.
bool make(const fs::path& path, std::error_code& ec) {
  ec.clear();
  if (path.empty()) return false;
  const std::optional<fs::path> root = kept_above(path);
  if (!root) return fs::create_directories(path, ec);
  // The kept folder is opened as it is found now (a link to it is
  // followed, as the user's own path to the project may be one); what lies
  // below is made inside the folder opened, never by its old path again.
  int fd = ::open(root->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  // The kept folder itself is not created here, so a missing one is reported as an error.
  if (fd < 0) {
    ec.assign(errno, std::generic_category());
    return false;
  }
  bool made = false;
  for (const fs::path& part : normal(path).lexically_relative(*root)) {
    if (part.empty() || part == ".") continue;
    if (::mkdirat(fd, part.c_str(), 0777) == 0) {
      // An existing name is accepted at this point; if it is not a folder, the open below fails
      // because of O_DIRECTORY.
      made = true;
    } else if (errno != EEXIST) {
      ec.assign(errno, std::generic_category());
      ::close(fd);
      return false;
    }
    int next = ::openat(fd, part.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (next < 0) {
      // The error is saved before close, which may change errno.
      ec.assign(errno, std::generic_category());
      ::close(fd);
      return false;
    }
    ::close(fd);
    fd = next;
  }
  ::close(fd);
  return made;
}

bool make(const fs::path& path) {
  std::error_code ec;
  bool made = make(path, ec);
  if (ec) throw fs::filesystem_error("cannot make folder", path, ec);
  return made;
}

// Does not consult the kept list, so it can also create a kept folder that is missing.
bool make_asked(const fs::path& path, std::error_code& ec) { return fs::create_directories(path, ec); }

}  // namespace quorvel::core::makefolders
