// Threads kept for short jobs that would otherwise each start and end a
// thread of their own (a connection, a poll that lasts one request).
//
// Starting a thread here costs about a tenth of a millisecond with its
// first use of the random source and its stack given back at its end; a
// kept thread takes the next job in a few microseconds.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <system_error>
#include <string>
#include <type_traits>
#include <utility>

namespace quorvel::core {

// How long a kept thread waits for another job before it ends.
inline constexpr double THREAD_CACHE_IDLE_SECONDS = 30.0;

// Runs `job` on a kept thread that is waiting for work, or else on a new
// thread, which waits for further jobs once this one has returned. Each job
// runs under the thread name `name` (the system keeps its first 15 bytes);
// a job that throws ends the process, as it would on a thread of its own.
// Throws std::system_error when no thread can be started.
void run_on_kept_thread(std::function<void()> job, const std::string& name);

// A job started on a kept thread: get() waits for its end and gives its
// value or raises what it threw. Destroying or replacing it waits for the
// job too, which may still use what its starter holds.
template <class T>
class KeptJob {
 public:
  KeptJob() = default;
  explicit KeptJob(std::future<T> end) : end_(std::move(end)) {}
  KeptJob(KeptJob&&) = default;
  KeptJob& operator=(KeptJob&& other) {
    wait();
    end_ = std::move(other.end_);
    return *this;
  }
  ~KeptJob() { wait(); }
  bool valid() const { return end_.valid(); }
  T get() { return end_.get(); }
  void wait() const {
    if (end_.valid()) end_.wait();
  }

 private:
  std::future<T> end_;
};

// Starts `job` on a kept thread (run_on_kept_thread), or runs it here when
// no thread can be started.
template <class F>
KeptJob<std::invoke_result_t<F&>> start_on_kept_thread(F job, const std::string& name) {
  using T = std::invoke_result_t<F&>;
  auto task = std::make_shared<std::packaged_task<T()>>(std::move(job));
  KeptJob<T> started(task->get_future());
  try {
    run_on_kept_thread([task] { (*task)(); }, name);
  } catch (const std::system_error&) {
    (*task)();
  }
  return started;
}

// The number of kept threads waiting for a job (for tests).
size_t kept_threads_idle();

// Runs `release` (the end of a value's life) on a kept thread and counts it
// as pending until it has returned. The first call registers an exit step
// that waits for every pending release, so that the process's own static
// objects (a library's globals that a freed value still uses) are not torn
// down under a release that is still running. Where no thread can be
// started, it runs here.
void run_release_on_kept_thread(std::function<void()> release);

// Ends `value`'s life on a kept thread: a large value (a parsed request, a
// compiled page) whose freeing would otherwise hold up an answer.
template <class T>
void release_on_kept_thread(T&& value) {
  auto held = std::make_shared<std::decay_t<T>>(std::forward<T>(value));
  run_release_on_kept_thread([held = std::move(held)]() mutable { held.reset(); });
}

// Waits until every release handed to run_release_on_kept_thread has
// returned, at most `seconds`; true when none is left. The exit step calls
// it with a bound of 10 s.
bool wait_for_releases(double seconds);

// Declared first in a program's `main`: waits (at most 10 s) for the
// releases still running when `main` returns, before the exit steps. The
// exit step alone runs after the destruction of every static object made
// after its registration, among them those a release makes on its first
// use of a library (qpdf's own, while a document is freed), so a release
// still running at exit would use them destroyed.
struct DrainReleasesOnReturn {
  DrainReleasesOnReturn() = default;
  DrainReleasesOnReturn(const DrainReleasesOnReturn&) = delete;
  DrainReleasesOnReturn& operator=(const DrainReleasesOnReturn&) = delete;
  ~DrainReleasesOnReturn() { wait_for_releases(10.0); }
};

}  // namespace quorvel::core
