#include "core/threadcache.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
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

// A value whose end takes a while and then says so on a pipe.
struct SlowToEnd {
  explicit SlowToEnd(int to) : fd(to) {}
  SlowToEnd(const SlowToEnd&) = delete;
  int fd;
  ~SlowToEnd() {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const char done = 'd';
    (void)!::write(fd, &done, 1);
  }
};

}  // namespace

// Run in a process of its own (the test below starts this program again
// for it): a fork of a process that already holds kept threads would see
// them counted as waiting while they do not exist in the copy.
TEST(ThreadCache, ExitWithAReleaseRunning) {
  const char* fd = std::getenv("THREADCACHE_TEST_EXIT_FD");
  if (!fd) GTEST_SKIP() << "only as the child of the test below";
  release_on_kept_thread(std::make_unique<SlowToEnd>(std::atoi(fd)));
  std::exit(0);  // the exit steps run: the release must finish first
}

namespace {

// What one of the child tests above, run as a program of its own, writes
// on its pipe (named by `fd_variable`), and how it ended.
struct ChildSaid {
  ssize_t n = 0;
  char got = 0;
  int status = 0;
};

ChildSaid run_child(const char* test, const char* fd_variable, const char* extra_variable = nullptr) {
  ChildSaid said;
  int fds[2];
  if (::pipe(fds) != 0) return said;
  const pid_t pid = ::fork();
  if (pid < 0) return said;
  if (pid == 0) {
    ::close(fds[0]);
    const std::string fd = std::to_string(fds[1]);
    ::setenv(fd_variable, fd.c_str(), 1);
    if (extra_variable) ::setenv(extra_variable, "1", 1);
    const std::string filter = std::string("--gtest_filter=ThreadCache.") + test;
    ::execl("/proc/self/exe", "core_tests", filter.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(fds[1]);
  said.n = ::read(fds[0], &said.got, 1);
  ::close(fds[0]);
  ::waitpid(pid, &said.status, 0);
  return said;
}

}  // namespace

TEST(ThreadCache, AProcessThatEndsWaitsForTheReleasesStillRunning) {
  ChildSaid said = run_child("ExitWithAReleaseRunning", "THREADCACHE_TEST_EXIT_FD");
  EXPECT_EQ(said.n, 1);
  EXPECT_EQ(said.got, 'd');
  EXPECT_TRUE(WIFEXITED(said.status) && WEXITSTATUS(said.status) == 0);
}

namespace {

// Made on its first use, inside a release: its end is registered after the
// exit step that waits for releases, so it comes before that step.
struct MadeInARelease {
  std::atomic<bool> ended{false};
  ~MadeInARelease() { ended = true; }
};

MadeInARelease& made_in_a_release() {
  static MadeInARelease value;
  return value;
}

}  // namespace

// As above, with a release that makes a static object and is still using
// it when `main` ends. THREADCACHE_TEST_DRAIN chooses whether `main`
// drains the releases on its return.
TEST(ThreadCache, ExitWithAReleaseUsingAStaticItMade) {
  const char* fd = std::getenv("THREADCACHE_TEST_STATIC_FD");
  if (!fd) GTEST_SKIP() << "only as the child of the test below";
  const int out = std::atoi(fd);
  const bool drain = std::getenv("THREADCACHE_TEST_DRAIN") != nullptr;
  {
    std::optional<DrainReleasesOnReturn> drained;
    if (drain) drained.emplace();
    auto made = std::make_shared<std::promise<void>>();
    auto made_f = made->get_future();
    run_release_on_kept_thread([made, out] {
      MadeInARelease& v = made_in_a_release();
      made->set_value();
      // Still in use a while later; an exit that has ended it by then shows.
      for (int i = 0; i < 300 && !v.ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      const char said = v.ended ? 'x' : 'd';
      (void)!::write(out, &said, 1);
    });
    made_f.wait();
  }
  std::exit(0);
}

TEST(ThreadCache, AProgramThatDrainsItsReleasesKeepsTheirStaticsUntilTheyEnd) {
  for (bool drain : {true, false}) {
    SCOPED_TRACE(drain ? "drained on return" : "exit step only");
    ChildSaid said = run_child("ExitWithAReleaseUsingAStaticItMade", "THREADCACHE_TEST_STATIC_FD",
                               drain ? "THREADCACHE_TEST_DRAIN" : nullptr);
    EXPECT_EQ(said.n, 1);
    // Drained, the release ends before the static; left to the exit step,
    // the static is destroyed under the release that still uses it.
    EXPECT_EQ(said.got, drain ? 'd' : 'x');
  }
}

TEST(ThreadCache, WaitingForReleasesAnswersOnceTheyHaveEnded) {
  std::promise<void> go;
  auto gate = go.get_future().share();
  run_release_on_kept_thread([gate] { gate.wait(); });
  EXPECT_FALSE(wait_for_releases(0.05));
  go.set_value();
  EXPECT_TRUE(wait_for_releases(20.0));
}

TEST(ThreadCache, AForkedChildRunsItsJobsOnThreadsOfItsOwn) {
  // The parent has a kept thread waiting: the child has none of it. The
  // child, whose own kept thread then waits, forks again: so does the
  // grandchild. Exit 1: a thread counted as waiting that does not exist;
  // 2: a job or a release that never ran.
  run_on_kept_thread([] {}, "before-fork");
  ASSERT_TRUE(idle_reaches(1));
  const auto in_child = [] {
    if (kept_threads_idle() != 0) ::_exit(1);
    std::promise<void> ran;
    auto done = ran.get_future();
    run_on_kept_thread([&ran] { ran.set_value(); }, "in-child");
    bool released = false;
    run_release_on_kept_thread([&released] { released = true; });
    const bool ok = done.wait_for(std::chrono::seconds(60)) == std::future_status::ready && wait_for_releases(60) &&
                    released;
    if (!ok) ::_exit(2);
  };
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    in_child();
    if (!idle_reaches(1)) ::_exit(3);
    const pid_t grandchild = ::fork();
    if (grandchild < 0) ::_exit(4);
    if (grandchild == 0) {
      in_child();
      ::_exit(0);
    }
    int status = 0;
    if (::waitpid(grandchild, &status, 0) != grandchild || !WIFEXITED(status)) ::_exit(5);
    ::_exit(WEXITSTATUS(status) == 0 ? 0 : 10 + WEXITSTATUS(status));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10 and more: the grandchild's code plus 10";
}

// A started job gives its value, or raises what it threw, through get();
// a job whose handle is dropped unasked has ended by then.
TEST(ThreadCache, AStartedJobGivesItsEndAndIsWaitedFor) {
  auto value = start_on_kept_thread([] { return own_name(); }, "kept-value");
  EXPECT_EQ(value.get(), "kept-value");
  auto failing = start_on_kept_thread([]() -> int { throw std::runtime_error("no"); }, "kept-throw");
  EXPECT_THROW(failing.get(), std::runtime_error);
  std::atomic<bool> ended{false};
  {
    auto slow = start_on_kept_thread(
        [&ended] {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          ended = true;
        },
        "kept-slow");
  }
  EXPECT_TRUE(ended);
  KeptJob<void> replaced = start_on_kept_thread([&ended] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ended = false;
  }, "kept-slow");
  replaced = start_on_kept_thread([] {}, "kept-next");
  EXPECT_FALSE(ended);
  replaced.get();
  EXPECT_FALSE(replaced.valid());
}
