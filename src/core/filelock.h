// Cross-process exclusive locks on a lock file (flock), taken with a
// deadline. They fail closed: a lock that cannot be had is an error, never
// a silent pass.
#pragma once

#include "core/error.h"

#include <chrono>
#include <filesystem>

namespace quorvel::core {

class FileLock {
 public:
  // Opens (creating, 0600) the lock file and takes an exclusive lock,
  // waiting up to `deadline`. Throws quorvel::Error with code
  // `lock_timeout` (deadline passed) or `lock_failed` (the file cannot be
  // opened or locked).
  static FileLock acquire(const std::filesystem::path& path, std::chrono::milliseconds deadline);
  // Non-blocking attempt; a held lock gives an unlocked object.
  static FileLock try_acquire(const std::filesystem::path& path);

  FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { release(); }

  bool locked() const { return fd_ >= 0; }
  void release();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace quorvel::core
