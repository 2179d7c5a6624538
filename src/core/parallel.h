// A loop over indexes spread over a few threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <list>
#include <mutex>
#include <system_error>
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

// Runs body(i) once for every index the caller hands out while it is still
// making the later ones: `publish(n)` says that [0, n) may be taken, and
// helper threads are started as the published indexes grow (one more for
// every `per_thread` of them, up to `threads` with the caller); `finish(n)`
// says that n is the count, takes part in what is left, waits for every
// call to end and rethrows the first exception. As in parallel_for, a call
// that throws makes the indexes not yet taken be skipped. An object ended
// without `finish` (the caller failed) lets the calls under way end and
// skips the rest. `publish` throws nothing (a helper that cannot be started
// leaves its share to the others).
class GrowingFor {
 public:
  GrowingFor(size_t threads, size_t per_thread, std::function<void(size_t)> body)
      : threads_(std::max<size_t>(1, threads)), per_thread_(std::max<size_t>(1, per_thread)), body_(std::move(body)) {}
  GrowingFor(const GrowingFor&) = delete;
  GrowingFor& operator=(const GrowingFor&) = delete;
  ~GrowingFor() {
    {
      std::lock_guard<std::mutex> g(mu_);
      closed_ = true;
      next_ = published_;
    }
    cv_.notify_all();
    join();
  }

  void publish(size_t count) {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (count <= published_) return;
      published_ = count;
    }
    cv_.notify_all();
    // A thread that cannot be started leaves its share to the others.
    try {
      while (pool_.size() + 1 < threads_ && count >= (pool_.size() + 1) * per_thread_)
        pool_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
    }
  }

  void finish(size_t count) {
    publish(count);
    {
      std::lock_guard<std::mutex> g(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    work();
    join();
    if (first_) std::rethrow_exception(first_);
  }

 private:
  void work() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return next_ < published_ || closed_; });
      if (first_) next_ = published_;  // after a failure the rest is skipped
      if (next_ >= published_) {
        if (closed_) return;
        continue;
      }
      // A few indexes at a time, fewer when few are waiting.
      const size_t begin = next_;
      const size_t end = begin + std::clamp<size_t>((published_ - begin) / threads_, 1, 16);
      next_ = end;
      lock.unlock();
      std::exception_ptr failure;
      for (size_t i = begin; i < end && !failure; ++i) {
        try {
          body_(i);
        } catch (...) {
          failure = std::current_exception();
        }
      }
      lock.lock();
      if (failure && !first_) first_ = failure;
    }
  }
  void join() {
    for (auto& t : pool_)
      if (t.joinable()) t.join();
  }

  const size_t threads_, per_thread_;
  const std::function<void(size_t)> body_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t published_ = 0, next_ = 0;
  bool closed_ = false;
  std::exception_ptr first_;
  std::vector<std::thread> pool_;
};

}  // namespace quorvel::core
