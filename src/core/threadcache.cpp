#include "core/threadcache.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace quorvel::core {

namespace {

struct Job {
  std::function<void()> run;
  std::string name;
};

// The forks this process has seen since its start, counted in the child
// by the fork handler below. Between fork and exec only async-signal-safe
// work may run (a lock another thread held at the fork stays taken in the
// child, the allocator's among them), so the handler only counts: the
// cache and the releases are renewed at their next use in the child.
std::atomic<unsigned long> g_forks{0};
static_assert(std::atomic<unsigned long>::is_always_lock_free);

void count_fork_in_child() { g_forks.fetch_add(1, std::memory_order_relaxed); }

// Registered while the program starts, before it can fork: no lock or
// allocation is needed on first use to make sure the handler is in place.
const bool g_fork_handler = ::pthread_atfork(nullptr, nullptr, count_fork_in_child) == 0;

// The state of one process, made on its first use there. A child made by
// fork() has none of its parent's threads: it gets a state of its own
// (the parent's copy may have been mid-use and is left alone), so that a
// job handed over there starts a thread instead of waking one that does
// not exist. Never destroyed: kept threads may still use it while the
// process ends.
template <class State>
State& current(std::atomic<State*>& slot) {
  (void)g_fork_handler;
  const unsigned long forks = g_forks.load(std::memory_order_acquire);
  State* s = slot.load(std::memory_order_acquire);
  while (!s || s->forks != forks) {
    auto* fresh = new State;
    fresh->forks = forks;
    if (slot.compare_exchange_strong(s, fresh, std::memory_order_acq_rel)) return *fresh;
    delete fresh;  // another thread made it first: s is now its state
  }
  return *s;
}

struct Cache {
  unsigned long forks = 0;
  std::mutex m;
  std::condition_variable cv;
  std::deque<Job> jobs;
  size_t idle = 0;
};

std::atomic<Cache*> g_cache{nullptr};

Cache& cache() { return current(g_cache); }

void serve(Job job) {
  Cache& c = cache();
  const auto idle_for = std::chrono::duration<double>(THREAD_CACHE_IDLE_SECONDS);
  for (;;) {
    pthread_setname_np(pthread_self(), job.name.substr(0, 15).c_str());
    job.run();
    job = Job{};  // what the job holds is let go before the wait
    std::unique_lock<std::mutex> lk(c.m);
    ++c.idle;
    const bool got = c.cv.wait_for(lk, idle_for, [&] { return !c.jobs.empty(); });
    --c.idle;
    if (!got) return;
    job = std::move(c.jobs.front());
    c.jobs.pop_front();
  }
}

}  // namespace

void run_on_kept_thread(std::function<void()> job, const std::string& name) {
  Cache& c = cache();
  {
    std::lock_guard<std::mutex> g(c.m);
    // Each queued job has a waiting thread of its own to take it.
    if (c.idle > c.jobs.size()) {
      c.jobs.push_back(Job{std::move(job), name});
      c.cv.notify_one();
      return;
    }
  }
  std::thread(serve, Job{std::move(job), name}).detach();
}

namespace {

// Releases handed over and not yet returned, per process like the cache:
// the exit step and the kept threads use it while the process ends.
struct Releases {
  unsigned long forks = 0;
  std::mutex m;
  std::condition_variable cv;
  size_t pending = 0;
};

std::atomic<Releases*> g_releases{nullptr};

Releases& releases() { return current(g_releases); }

void finish_release() {
  Releases& r = releases();
  std::lock_guard<std::mutex> g(r.m);
  if (--r.pending == 0) r.cv.notify_all();
}

void wait_at_exit() { wait_for_releases(10.0); }

}  // namespace

void run_release_on_kept_thread(std::function<void()> release) {
  static const bool registered = [] { return std::atexit(wait_at_exit) == 0; }();
  (void)registered;
  Releases& r = releases();
  {
    std::lock_guard<std::mutex> g(r.m);
    ++r.pending;
  }
  auto counted = std::make_shared<std::function<void()>>(std::move(release));
  try {
    run_on_kept_thread(
        [counted] {
          (*counted)();
          *counted = nullptr;
          finish_release();
        },
        "release");
  } catch (const std::system_error&) {
    if (*counted) (*counted)();
    *counted = nullptr;
    finish_release();
  }
}

bool wait_for_releases(double seconds) {
  Releases& r = releases();
  std::unique_lock<std::mutex> lk(r.m);
  return r.cv.wait_for(lk, std::chrono::duration<double>(seconds), [&] { return r.pending == 0; });
}

size_t kept_threads_idle() {
  Cache& c = cache();
  std::lock_guard<std::mutex> g(c.m);
  return c.idle - std::min(c.idle, c.jobs.size());
}

}  // namespace quorvel::core
