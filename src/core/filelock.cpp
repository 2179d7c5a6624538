#include "core/filelock.h"

#include "core/makefolders.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include <thread>

namespace quorvel::core {

namespace {
int open_lock_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (!path.parent_path().empty()) core::makefolders::make(path.parent_path(), ec);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    throw Error("lock_failed", std::string("cannot open lock file: ") + std::strerror(errno), 500, nullptr, true);
  }
  return fd;
}
}  // namespace

FileLock FileLock::acquire(const std::filesystem::path& path, std::chrono::milliseconds deadline) {
  int fd = open_lock_file(path);
  auto end = std::chrono::steady_clock::now() + deadline;
  auto pause = std::chrono::milliseconds(2);
  while (true) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return FileLock(fd);
    int e = errno;
    if (e != EWOULDBLOCK && e != EINTR) {
      ::close(fd);
      throw Error("lock_failed", std::string("cannot lock: ") + std::strerror(e), 500, nullptr, true);
    }
    if (std::chrono::steady_clock::now() >= end) {
      ::close(fd);
      throw Error("lock_timeout", "lock is held by another process", 503, nullptr, true);
    }
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::milliseconds(50)) pause *= 2;
  }
}

FileLock FileLock::try_acquire(const std::filesystem::path& path) {
  int fd = open_lock_file(path);
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return FileLock(fd);
  ::close(fd);
  return FileLock(-1);
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void FileLock::release() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace quorvel::core
