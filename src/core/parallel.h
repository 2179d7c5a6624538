// A loop over indexes spread over a few threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include <sched.h>

namespace quorvel::core {

// The processors this thread may run on (its affinity, as `taskset` or a
// container's CPU set leaves it), at least 1: the most threads that can
// work at once. std::thread::hardware_concurrency counts every processor
// of the machine.
inline size_t usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// A processor set aside, while this is held, for a process this one has
// started and waits for while it starts alone (an interpreter loading its
// modules): work spread over threads meanwhile (threads_beside_held)
// leaves it free. A hold lapses by itself after `longest`, so that one
// whose process is never waited for takes nothing from later work.
class CpuHold {
 public:
  explicit CpuHold(std::chrono::steady_clock::duration longest = std::chrono::seconds(2)) {
    std::lock_guard<std::mutex> g(mu());
    at_ = holds().insert(holds().end(), std::chrono::steady_clock::now() + longest);
  }
  ~CpuHold() {
    std::lock_guard<std::mutex> g(mu());
    holds().erase(at_);
  }
  CpuHold(const CpuHold&) = delete;
  CpuHold& operator=(const CpuHold&) = delete;

  // The holds that have not lapsed.
  static size_t count() {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> g(mu());
    size_t n = 0;
    for (const auto& until : holds()) n += until > now ? 1 : 0;
    return n;
  }

 private:
  using Holds = std::list<std::chrono::steady_clock::time_point>;
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static Holds& holds() {
    static Holds h;
    return h;
  }
  Holds::iterator at_;
};

// The threads for work that would take `want`: as many while nothing is
// held, else no more than the usable processors left beside the held ones
// (at least 1).
inline size_t threads_beside_held(size_t want) {
  const size_t held = CpuHold::count();
  if (held == 0) return want;
  const size_t usable = usable_cpus();
  return std::max<size_t>(1, std::min(want, usable > held ? usable - held : 1));
}

// Runs body(i) once for every i in [0, count), on up to `threads` threads
// (the calling one among them), each taking the next index not yet taken;
// returns when every call has ended. When a call throws, the indexes not yet
// taken are skipped and the first exception is rethrown here, after every
// thread has ended.
template <class Body>
void parallel_for(size_t count, size_t threads, Body&& body) {
  std::atomic<size_t> next{0};
  std::exception_ptr first;
  std::mutex first_mu;
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < count;) {
      try {
        body(i);
      } catch (...) {
        std::lock_guard<std::mutex> g(first_mu);
        if (!first) first = std::current_exception();
        next.store(count);
      }
    }
  };
  std::vector<std::thread> pool;
  for (size_t t = 1; t < std::min(threads, count); ++t) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
  if (first) std::rethrow_exception(first);
}

}  // namespace quorvel::core
