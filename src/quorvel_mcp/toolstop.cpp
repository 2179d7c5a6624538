/*
 * Keeps one callback behind a mutex; stop takes it out and runs it, so a second stop finds
 * nothing.
 */
#include "quorvel_mcp/toolstop.h"

#include <mutex>

namespace quorvel::mcp::toolstop {

namespace {

std::mutex& mu() {
  // Never destroyed, so a thread still running at exit can lock it.
  static std::mutex& m = *new std::mutex;
  return m;
}
std::function<void()>& noted() {
  static std::function<void()>& f = *new std::function<void()>;
  return f;
}

}  // namespace

void set(std::function<void()> stop) {
  std::lock_guard<std::mutex> g(mu());
  noted() = std::move(stop);
}

void clear() {
  std::lock_guard<std::mutex> g(mu());
  noted() = nullptr;
}

bool stop() {
  std::function<void()> f;
  {
    std::lock_guard<std::mutex> g(mu());
    // Taken under the lock but run after its release, so the callback may itself call set or clear
    // without deadlock.
    f.swap(noted());
  }
  if (!f) return false;
  try {
    f();
  } catch (...) {
  }
  return true;
}

}  // namespace quorvel::mcp::toolstop
