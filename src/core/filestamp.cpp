#include "core/filestamp.h"

#include "core/hashing.h"

#include <fcntl.h>
#include <nettle/sha2.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <thread>
#include <vector>

namespace quorvel::core {

namespace {

long long ns_of(const struct timespec& t) { return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec; }

// The look at a file: the clock read before it is opened (an edit right
// after the clock was read counts as unsettled), the open file when it is a
// regular one (opened without waiting: a named pipe or a device is never
// read) and the stamp of that very file.
struct Look {
  long long at_ns = 0;
  int fd = -1;
  std::optional<FileStamp> stamp;
  explicit Look(const std::filesystem::path& file) : at_ns(stamp_clock_ns()) {
    fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) stamp = file_stamp(st);
  }
  ~Look() {
    if (fd >= 0) ::close(fd);
  }
  Look(const Look&) = delete;
  Look& operator=(const Look&) = delete;

  std::optional<std::string> sha256() const {
    sha256_ctx ctx;
    sha256_init(&ctx);
    std::vector<uint8_t> buf(65536);
    for (;;) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::nullopt;
      }
      sha256_update(&ctx, static_cast<size_t>(n), buf.data());
    }
    uint8_t out[SHA256_DIGEST_SIZE];
    sha256_digest(&ctx, SHA256_DIGEST_SIZE, out);
    return to_hex(std::string_view(reinterpret_cast<const char*>(out), SHA256_DIGEST_SIZE));
  }

  std::optional<FileStamp> settled(double settle_s) const {
    if (stamp && stamp_settled(*stamp, at_ns, settle_s)) return stamp;
    return std::nullopt;
  }
};

}  // namespace

long long stamp_clock_ns() {
  struct timespec t {};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return ns_of(t);
}

long long file_clock_ns() {
  struct timespec t {};
#if defined(CLOCK_REALTIME_COARSE)
  ::clock_gettime(CLOCK_REALTIME_COARSE, &t);
#else
  ::clock_gettime(CLOCK_REALTIME, &t);
#endif
  return ns_of(t);
}

long long file_clock_after_now() {
  const long long asked = file_clock_ns();
  for (int i = 0; i < 50 && file_clock_ns() <= asked; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return file_clock_ns();
}

bool stamp_settled(const FileStamp& stamp, long long looked_ns, double settle_s) {
  return std::max(stamp.mtime_ns, stamp.ctime_ns) < looked_ns - static_cast<long long>(settle_s * 1e9);
}

FileStamp file_stamp(const struct stat& st) {
  return FileStamp{static_cast<long long>(st.st_size), ns_of(st.st_mtim), ns_of(st.st_ctim),
                   static_cast<unsigned long long>(st.st_ino), static_cast<unsigned long long>(st.st_dev)};
}

std::optional<FileStamp> stamp_of(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return file_stamp(st);
}

std::optional<FileStamp> stamp_at(int dirfd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, 0) != 0) return std::nullopt;
  return file_stamp(st);
}

Content compare_content(const std::filesystem::path& file, SeenContent& seen, double settle_s) {
  const Look l(file);
  if (!l.stamp) return Content::unreadable;
  if (seen.trusted && *seen.trusted == *l.stamp) return Content::same;
  auto digest = l.sha256();
  if (!digest) return Content::unreadable;
  const Content verdict = *digest == seen.sha256 ? Content::same : Content::changed;
  seen.sha256 = std::move(*digest);
  seen.trusted = l.settled(settle_s);
  return verdict;
}

std::optional<SeenContent> see_content(const std::filesystem::path& file, double settle_s) {
  const Look l(file);
  if (!l.stamp) return std::nullopt;
  auto digest = l.sha256();
  if (!digest) return std::nullopt;
  return SeenContent{std::move(*digest), l.settled(settle_s)};
}

}  // namespace quorvel::core
