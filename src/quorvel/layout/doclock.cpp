/*
 * Threads of one process queue on a timed mutex before the winner goes for the file lock, with one
 * deadline running through both waits.
 */
#include "quorvel/layout/doclock.h"

#include "quorvel/layout/docnames.h"
#include "quorvel/layout/layoutsession.h"

#include <zlib.h>

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>

namespace quorvel::doclock {

namespace {

struct Stripe {
  std::timed_mutex mutex;
  // Lets locked() answer without touching the mutex.
  std::atomic<bool> held{false};
};

std::array<Stripe, STRIPES>& stripes() {
  static std::array<Stripe, STRIPES> s;
  return s;
}

}  // namespace

int lock_stripe(const std::filesystem::path& path) {
  // Equal names in different folders share a stripe, as do colliding CRCs, so a thread holding one
  // DocumentLock must not take another on the same stripe.
  const std::string key = docnames::nfc_casefold(path.filename().string());
  const uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(key.data()), static_cast<uInt>(key.size()));
  return static_cast<int>(crc % STRIPES);
}

DocumentLock::DocumentLock(const std::filesystem::path& path) : stripe_(lock_stripe(path)) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(DOCUMENT_LOCK_TIMEOUT_S));
  Stripe& s = stripes()[stripe_];
  if (!s.mutex.try_lock_until(deadline))
    throw layoutsession::SessionStateUnavailable("文档锁被本进程的另一个请求占着超过 30 秒");
  s.held = true;
  // A throwing constructor skips the destructor, so the mutex is given back here.
  try {
    file_ = layoutsession::acquire_file_lock(layoutsession::doclock_path(stripe_), deadline);
  } catch (...) {
    s.held = false;
    s.mutex.unlock();
    throw;
  }
}

DocumentLock::~DocumentLock() {
  if (file_) layoutsession::release_file_lock(*file_);
  Stripe& s = stripes()[stripe_];
  // Cleared before the unlock, or it could overwrite the next owner's true.
  s.held = false;
  s.mutex.unlock();
}

bool DocumentLock::locked(int stripe) { return stripe >= 0 && stripe < STRIPES && stripes()[stripe].held; }

}  // namespace quorvel::doclock
