// A loop over indexes spread over a few threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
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
