#include "core/threadcache.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

using namespace quorvel::core;

namespace {

// Waits until the kept threads that wait for work are at least `n`.
bool idle_reaches(size_t n) {
  for (int i = 0; i < 500; ++i) {
    if (kept_threads_idle() >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

size_t process_threads() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

std::string own_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

}  // namespace

TEST(ThreadCache, ANewJobTakesAThreadThatWaitsAndRunsUnderItsOwnName) {
  const size_t waiting = kept_threads_idle();
  std::promise<std::string> first;
  run_on_kept_thread([&] { first.set_value(own_name()); }, "first-job-name-that-is-long");
  EXPECT_EQ(first.get_future().get(), "first-job-name-");
  // The thread that ran it waits again (a new one, or one that was waiting).
  ASSERT_TRUE(idle_reaches(std::max<size_t>(waiting, 1)));
  const size_t threads = process_threads();
  std::promise<std::string> second;
  run_on_kept_thread([&] { second.set_value(own_name()); }, "second");
  EXPECT_EQ(second.get_future().get(), "second");
  EXPECT_EQ(process_threads(), threads);
}

TEST(ThreadCache, JobsThatRunAtOnceEachGetAThread) {
  // Each job waits until all have started: a job queued behind a busy
  // thread would never start and the wait would run out.
  const int n = 12;
  std::mutex m;
  std::condition_variable cv;
  int started = 0;
  std::set<std::thread::id> ids;
  std::atomic<int> met{0};
  std::atomic<int> done{0};
  for (int i = 0; i < n; ++i)
    run_on_kept_thread(
        [&] {
          std::unique_lock<std::mutex> lk(m);
          ++started;
          ids.insert(std::this_thread::get_id());
          cv.notify_all();
          if (cv.wait_for(lk, std::chrono::seconds(10), [&] { return started == n; })) ++met;
          ++done;
          cv.notify_all();
        },
        "together");
  std::unique_lock<std::mutex> lk(m);
  ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(20), [&] { return done == n; }));
  EXPECT_EQ(met, n);
  EXPECT_EQ(ids.size(), static_cast<size_t>(n));
}

TEST(ThreadCache, AJobsCapturesAreLetGoWhenItEnds) {
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> watch = held;
  std::promise<void> ran;
  run_on_kept_thread([held = std::move(held), &ran] { ran.set_value(); }, "captures");
  ran.get_future().get();
  for (int i = 0; i < 500 && !watch.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(watch.expired());
}

namespace {

// Says on stderr that it was freed, a while after it was asked to be.
struct SlowToFree {
  ~SlowToFree() {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::fputs("value freed\n", stderr);
  }
};

}  // namespace

TEST(ThreadCache, AProcessEndsOnlyAfterTheValuesItHandedOffAreFreed) {
  // The exit starts while the kept thread is still freeing the value: the
  // process waits for it instead of ending its statics under it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        release_on_kept_thread(std::make_unique<SlowToFree>());
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "value freed");
}
