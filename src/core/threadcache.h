// Threads kept for short jobs that would otherwise each start and end a
// thread of their own (a connection, a poll that lasts one request).
//
// Starting a thread here costs about a tenth of a millisecond with its
// first use of the random source and its stack given back at its end; a
// kept thread takes the next job in a few microseconds.
#pragma once

#include <functional>
#include <memory>
#include <system_error>
#include <string>

namespace quorvel::core {

// How long a kept thread waits for another job before it ends.
inline constexpr double THREAD_CACHE_IDLE_SECONDS = 30.0;

// Runs `job` on a kept thread that is waiting for work, or else on a new
// thread, which waits for further jobs once this one has returned. Each job
// runs under the thread name `name` (the system keeps its first 15 bytes);
// a job that throws ends the process, as it would on a thread of its own.
// Throws std::system_error when no thread can be started.
void run_on_kept_thread(std::function<void()> job, const std::string& name);

// The number of kept threads waiting for a job (for tests).
size_t kept_threads_idle();

namespace threadcache_detail {
void release_begins();
void release_ends();
// Waits until no value handed to release_on_kept_thread is still being freed.
void wait_for_releases();
struct ReleasesEndFirst {
  ~ReleasesEndFirst() { wait_for_releases(); }
};
}  // namespace threadcache_detail

// Ends `value`'s life on a kept thread: a large value (a parsed request, a
// compiled page) whose freeing would otherwise hold up an answer. Where no
// thread can be started, it ends here.
//
// The process ends only after such a value is gone: its destructor may use
// objects that end with the process (a library's own state, a registry of
// this program), and a value freed while they end crashes the exit. A
// waiter for each kind of value is made at its first release, after what
// that kind's destructor relies on, and so ends before it.
template <class T>
void release_on_kept_thread(T&& value) {
  static threadcache_detail::ReleasesEndFirst wait_at_exit;
  auto held = std::make_shared<std::decay_t<T>>(std::forward<T>(value));
  threadcache_detail::release_begins();
  try {
    run_on_kept_thread(
        [held = std::move(held)]() mutable {
          held.reset();
          threadcache_detail::release_ends();
        },
        "release");
  } catch (const std::system_error&) {
    threadcache_detail::release_ends();
  }
}

}  // namespace quorvel::core
