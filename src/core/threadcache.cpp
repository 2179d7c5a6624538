#include "core/threadcache.h"

#include <pthread.h>

#include <chrono>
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
  // Values being freed by release_on_kept_thread, and the wait for none.
  size_t releasing = 0;
  std::condition_variable released;
};

Cache& cache() {
  static Cache* c = new Cache;
  return *c;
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

namespace threadcache_detail {

void release_begins() {
  Cache& c = cache();
  std::lock_guard<std::mutex> g(c.m);
  ++c.releasing;
}

void release_ends() {
  Cache& c = cache();
  std::lock_guard<std::mutex> g(c.m);
  if (--c.releasing == 0) c.released.notify_all();
}

void wait_for_releases() {
  Cache& c = cache();
  std::unique_lock<std::mutex> lk(c.m);
  c.released.wait(lk, [&] { return c.releasing == 0; });
}

}  // namespace threadcache_detail

size_t kept_threads_idle() {
  Cache& c = cache();
  std::lock_guard<std::mutex> g(c.m);
  return c.idle - std::min(c.idle, c.jobs.size());
}

}  // namespace quorvel::core
