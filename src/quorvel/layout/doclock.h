// The document lock: 64 stripes, each an in-process lock (not re-entrant)
// paired with a cross-process file lock in the canonical state folder. A
// stripe is chosen by the file name on disk only (NFC, case-folded, NFC,
// CRC-32 modulo 64), so every process that reaches one file, through any
// alias or letter case, takes the same lock. One 30 s deadline covers both
// steps; a lock that cannot be had raises SessionStateUnavailable and
// nothing has been written.
#pragma once

#include "core/filelock.h"

#include <filesystem>
#include <optional>

namespace quorvel::doclock {

constexpr int STRIPES = 64;
constexpr double DOCUMENT_LOCK_TIMEOUT_S = 30.0;

int lock_stripe(const std::filesystem::path& path);

class DocumentLock {
 public:
  // Takes the stripe of `path`.
  explicit DocumentLock(const std::filesystem::path& path);
  ~DocumentLock();
  DocumentLock(const DocumentLock&) = delete;
  DocumentLock& operator=(const DocumentLock&) = delete;
  int stripe() const { return stripe_; }
  // Whether this process holds the stripe's in-process lock (self-checks).
  static bool locked(int stripe);

 private:
  int stripe_;
  std::optional<core::FileLock> file_;
};

}  // namespace quorvel::doclock
