#include "core/threadcache.h"

#include <pthread.h>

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

// Never destroyed: kept threads may still wait on it while the process
// ends.
struct Cache {
  std::mutex m;
  std::condition_variable cv;
  std::deque<Job> jobs;
  size_t idle = 0;
};

Cache* g_cache = nullptr;
struct Releases;
Releases* g_releases = nullptr;

// A child made by fork() has none of the parent's threads: it starts with
// a cache and a count of its own (the parent's copies may be mid-use and
// are left alone), so that a job handed over there starts a thread instead
// of waking one that does not exist.
void fresh_after_fork();

Cache& cache() {
  static Cache* c = [] {
    g_cache = new Cache;
    ::pthread_atfork(nullptr, nullptr, fresh_after_fork);
    return g_cache;
  }();
  (void)c;
  return *g_cache;
}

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

// Releases handed over and not yet returned. Never destroyed, like the
// cache: the exit step and the kept threads use it while the process ends.
struct Releases {
  std::mutex m;
  std::condition_variable cv;
  size_t pending = 0;
};

Releases& releases() {
  static Releases* r = [] {
    cache();  // its fork handler renews the count too
    g_releases = new Releases;
    return g_releases;
  }();
  (void)r;
  return *g_releases;
}

void finish_release() {
  Releases& r = releases();
  std::lock_guard<std::mutex> g(r.m);
  if (--r.pending == 0) r.cv.notify_all();
}

void wait_at_exit() { wait_for_releases(10.0); }

void fresh_after_fork() {
  g_cache = new Cache;
  if (g_releases) g_releases = new Releases;
}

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
