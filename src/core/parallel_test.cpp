#include "core/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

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
