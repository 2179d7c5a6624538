// Test helper for tests that fork: a child forked while another thread of
// the process is inside the allocator inherits its lock held for good (the
// sanitizers' allocator has no fork handlers), so such a test forks only
// while every other thread is asleep (waiting on a condition, say).
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace quorvel::testing {

// Whether every thread of this process but the calling one is asleep now.
inline bool others_asleep() {
  const std::string self = std::to_string(::syscall(SYS_gettid));
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string tid = it->path().filename().string();
    if (tid == self) continue;
    std::ifstream stat(it->path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;  // ended meanwhile
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) return false;
    if (line[close + 2] != 'S') return false;
  }
  return !ec;
}

// Waits up to `seconds` for a moment at which every other thread has been
// asleep at two looks 20 ms apart; whether one came.
inline bool quiet_for_fork(int seconds = 30) {
  for (int i = 0; i < seconds * 50; ++i) {
    if (others_asleep()) {
      ::usleep(20000);
      if (others_asleep()) return true;
    } else {
      ::usleep(20000);
    }
  }
  return false;
}

}  // namespace quorvel::testing
