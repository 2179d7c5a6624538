#include "core/filelock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

using namespace quorvel::core;
using namespace std::chrono_literals;

TEST(FileLock, ExcludesAnotherProcessUntilReleased) {
  auto dir = std::filesystem::temp_directory_path() / ("qlock-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto path = dir / "x.lock";
  auto lock = FileLock::acquire(path, 1s);
  ASSERT_TRUE(lock.locked());
  pid_t child = fork();
  if (child == 0) {
    // flock locks belong to the open file description: a new open in the
    // child competes like another process would.
    try {
      FileLock::acquire(path, 100ms);
      _exit(1);
    } catch (const quorvel::Error& e) {
      _exit(e.code() == "lock_timeout" ? 0 : 2);
    }
  }
  int st;
  waitpid(child, &st, 0);
  EXPECT_EQ(WEXITSTATUS(st), 0);
  lock.release();
  auto again = FileLock::acquire(path, 1s);
  EXPECT_TRUE(again.locked());
  std::filesystem::remove_all(dir);
}

TEST(FileLock, UnopenableLockFileFailsClosed) {
  try {
    FileLock::acquire("/proc/no/such/dir/x.lock", 100ms);
    FAIL() << "expected an error";
  } catch (const quorvel::Error& e) {
    EXPECT_EQ(e.code(), "lock_failed");
  }
}
