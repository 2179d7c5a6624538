#include "core/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

using quorvel::core::GrowingFor;
using quorvel::core::parallel_for;
using quorvel::core::CpuHold;
using quorvel::core::threads_beside_held;

TEST(ParallelFor, EveryIndexOnceOnSeveralThreads) {
  for (size_t count : {0u, 1u, 3u, 1000u}) {
    std::vector<int> calls(count, 0);
    std::mutex mu;
    std::set<std::thread::id> threads;
    parallel_for(count, 4, [&](size_t i) {
      ++calls[i];  // each index belongs to one call only
      std::lock_guard<std::mutex> g(mu);
      threads.insert(std::this_thread::get_id());
    });
    for (size_t i = 0; i < count; ++i) EXPECT_EQ(calls[i], 1) << count << " " << i;
    EXPECT_LE(threads.size(), std::min<size_t>(4, std::max<size_t>(count, 1)));
  }
}

TEST(ParallelFor, TheFirstFailureIsRethrownAfterEveryThreadEnded) {
  std::atomic<int> running{0}, ran{0};
  std::atomic<bool> thrown{false};
  try {
    parallel_for(10000, 4, [&](size_t i) {
      ++running;
      ++ran;
      if (i == 3) {
        --running;
        thrown = true;
        throw std::runtime_error("index 3");
      }
      // Later indexes wait for the failure, so that no thread can run
      // through the whole range before it happens, and each takes a
      // millisecond: the failing thread, even if it is descheduled between
      // its throw and the failure being recorded, lets the others take only
      // a few more indexes, not the rest of the range.
      for (int k = 0; i > 3 && !thrown && k < 10000; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (i > 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      --running;
    });
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "index 3");
  }
  EXPECT_EQ(running.load(), 0);
  EXPECT_LT(ran.load(), 1000);  // the indexes not yet taken were skipped
}

// Indexes handed out while they are taken: each runs once, on no more
// threads than asked, none before it was published; helpers start only
// once enough indexes were published for them.
TEST(GrowingFor, EveryPublishedIndexOnceNeverEarly) {
  struct Case {
    size_t count, threads, per_thread, step;
  };
  for (const Case& c : {Case{0, 4, 8, 1}, Case{1, 4, 8, 1}, Case{5, 4, 8, 2}, Case{3000, 4, 8, 16}, Case{3000, 1, 8, 7},
                        Case{3000, 3, 100000, 16}}) {
    std::vector<std::atomic<int>> calls(c.count);
    std::atomic<size_t> published{0};
    std::atomic<bool> early{false};
    std::mutex mu;
    std::set<std::thread::id> threads;
    {
      GrowingFor loop(c.threads, c.per_thread, [&](size_t i) {
        if (i >= published.load()) early = true;
        ++calls[i];
        std::lock_guard<std::mutex> g(mu);
        threads.insert(std::this_thread::get_id());
      });
      for (size_t n = c.step; n < c.count; n += c.step) {
        published = n;
        loop.publish(n);
      }
      published = c.count;
      loop.finish(c.count);
    }
    for (size_t i = 0; i < c.count; ++i) EXPECT_EQ(calls[i].load(), 1) << c.count << " " << i;
    EXPECT_FALSE(early) << c.count;
    const size_t most = std::min(c.threads, std::max<size_t>(1, c.count / c.per_thread));
    EXPECT_LE(threads.size(), std::max<size_t>(1, most)) << c.count << " " << c.threads;
  }
}

TEST(GrowingFor, TheFirstFailureIsRethrownAndTheRestSkipped) {
  // How many calls ran when index 3 failed, with the given threads; each
  // later index takes `pause` milliseconds.
  auto ran_with = [](size_t threads, int pause) {
    std::atomic<int> ran{0};
    try {
      GrowingFor loop(threads, 1, [&](size_t i) {
        ++ran;
        if (i == 3) throw std::runtime_error("index 3");
        if (i > 3) std::this_thread::sleep_for(std::chrono::milliseconds(pause));
      });
      loop.publish(50);
      loop.finish(10000);
      ADD_FAILURE() << "no failure rethrown";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "index 3");
    }
    return ran.load();
  };
  // Alone, the caller stops at the failure.
  EXPECT_EQ(ran_with(1, 0), 4);
  // With helpers, the indexes not yet taken when it fails are skipped (each
  // later one takes a millisecond, so that none runs through them).
  EXPECT_LT(ran_with(4, 1), 1000);
}

// Ended without finish (its caller failed): the calls under way end, the
// rest are never made.
TEST(GrowingFor, EndedWithoutFinishSkipsWhatIsLeft) {
  std::atomic<int> ran{0}, running{0};
  {
    GrowingFor loop(4, 1, [&](size_t) {
      ++running;
      ++ran;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      --running;
    });
    loop.publish(100000);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(running.load(), 0);
  EXPECT_LT(ran.load(), 100000);
}

// A thread pinned to one processor (as `taskset -c N` pins a program)
// counts one usable processor, not the machine's.
TEST(UsableCpus, FollowTheThreadsAffinity) {
  EXPECT_GE(quorvel::core::usable_cpus(), 1u);
  std::thread pinned([] {
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    int first = 0;
    while (!CPU_ISSET(first, &all)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(quorvel::core::usable_cpus(), 1u);
  });
  pinned.join();
}

// While a processor is held, work spread over threads leaves it free (one
// thread at least); a hold given up, or one that has lapsed, takes nothing.
TEST(CpuHold, WorkBesideLeavesTheHeldProcessorsFree) {
  const size_t usable = quorvel::core::usable_cpus();
  EXPECT_EQ(threads_beside_held(4), 4u);
  {
    CpuHold hold;
    EXPECT_EQ(CpuHold::count(), 1u);
    EXPECT_EQ(threads_beside_held(4), std::max<size_t>(1, std::min<size_t>(4, usable - 1)));
    EXPECT_EQ(threads_beside_held(1), 1u);
    {
      CpuHold second;
      EXPECT_EQ(threads_beside_held(64), std::max<size_t>(1, usable > 2 ? usable - 2 : 1));
    }
    EXPECT_EQ(CpuHold::count(), 1u);
  }
  EXPECT_EQ(CpuHold::count(), 0u);
  EXPECT_EQ(threads_beside_held(4), 4u);
  CpuHold brief(std::chrono::milliseconds(20));
  EXPECT_EQ(CpuHold::count(), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  EXPECT_EQ(CpuHold::count(), 0u);
  EXPECT_EQ(threads_beside_held(4), 4u);
}
