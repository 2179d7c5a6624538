#include "quorvel/repair/fixtools/ownfiles.h"

#include "core/atomicio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>
#include <utility>

#ifdef __linux__
#include <sys/syscall.h>
#endif

namespace quorvel::fixtools::ownfiles {

namespace {

struct Linked {
  nlink_t links = 0;
  std::set<fs::path> names;
};

bool inside(const fs::path& p, const fs::path& dir) {
  auto d = dir.begin();
  for (auto it = p.begin(); d != dir.end(); ++it, ++d)
    if (it == p.end() || *it != *d) return false;
  return true;
}

// The command runs as this user: it may write a file it owns (it can
// change the file's mode first) or one it has the right to write.
bool writable_by_us(const fs::path& p, const struct stat& st) {
  return st.st_uid == ::geteuid() || ::access(p.c_str(), W_OK) == 0;
}

int copy_bytes(int in, int out, off_t size) {
  off_t done = 0;
#ifdef __linux__
  while (done < size) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, static_cast<size_t>(size - done), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) break;
      return errno;
    }
    if (n == 0) break;
    done += n;
  }
#endif
  if (::lseek(in, done, SEEK_SET) < 0 || ::lseek(out, done, SEEK_SET) < 0) return errno;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    for (ssize_t off = 0; off < n;) {
      const ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      off += w;
    }
  }
}

// A copy of `name` beside it, then renamed over it; 0 or the errno of the
// step that failed (the copy is then removed).
int replace_with_copy(const fs::path& name, dev_t dev, ino_t ino, unsigned long long& bytes) {
  const int in = ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return errno == ENOENT ? 0 : errno;
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    const int e = errno;
    ::close(in);
    return e;
  }
  // Changed since the walk: another name now, judged on the next run.
  if (st.st_dev != dev || st.st_ino != ino || !S_ISREG(st.st_mode)) {
    ::close(in);
    return 0;
  }
  // A short name beside it, whatever the length of its own.
  const fs::path tmp = atomicio::next_tmp_path(name.parent_path() / ".quorvel-own");
  const int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    const int e = errno;
    ::close(in);
    return e;
  }
  int e = copy_bytes(in, out, st.st_size);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (e == 0 && ::fchmod(out, st.st_mode & 07777) != 0) e = errno;
  if (e == 0 && ::futimens(out, times) != 0) e = errno;
  if (::close(out) != 0 && e == 0) e = errno;
  ::close(in);
  if (e == 0 && ::rename(tmp.c_str(), name.c_str()) != 0) e = errno;
  if (e != 0) {
    ::unlink(tmp.c_str());
    return e;
  }
  bytes += static_cast<unsigned long long>(st.st_size);
  return 0;
}

}  // namespace

Outcome make_own(const std::vector<fs::path>& writable, const std::vector<fs::path>& kept_readonly) {
  Outcome out;
  std::map<std::pair<dev_t, ino_t>, Linked> linked;
  for (const auto& root : writable) {
    // A kept folder that holds this root is not this root's to leave out:
    // a writable folder inside a kept one is writable again.
    std::vector<fs::path> skipped;
    for (const auto& k : kept_readonly)
      if (!inside(root, k)) skipped.push_back(k);
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      const fs::path& p = it->path();
      bool kept = false;
      for (const auto& k : skipped) kept = kept || inside(p, k);
      if (kept) {
        it.disable_recursion_pending();
        continue;
      }
      struct stat st {};
      if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink < 2) continue;
      if (!writable_by_us(p, st)) continue;
      auto& l = linked[{st.st_dev, st.st_ino}];
      l.links = st.st_nlink;
      l.names.insert(p);
    }
  }
  for (const auto& [id, l] : linked) {
    // Every name of the file is in the command's own folders.
    if (l.names.size() >= l.links) continue;
    for (const auto& name : l.names) {
      const int e = replace_with_copy(name, id.first, id.second, out.bytes);
      if (e != 0) {
        out.failed = name;
        out.error = e;
        return out;
      }
      ++out.copied;
    }
  }
  return out;
}

}  // namespace quorvel::fixtools::ownfiles
