/*
 * Tests the dump names, the pruning, the writing of a record and the signal handler. The first
 * three call the functions directly on temporary folders. The handler can only be seen by letting
 * a process die, so those tests install it and crash inside in_child, then judge the wait status
 * and the files left behind. The handler's state is process-wide and set once, and forking keeps
 * it out of the test process, so each child starts without an installation.
 */
#include "crashdump.h"
#include "testsupport.h"

#include "core/testtemp.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace quorvel::shell::crashdump {
namespace {

using testsupport::slurp;
using testsupport::write;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Directory order is unspecified; sorting lets a test compare with a fixed list.
  std::sort(out.begin(), out.end());
  return out;
}

// Runs `body` in a forked child that leaves no core file; answers the
// child's wait status.
template <class Fn>
int in_child(Fn body) {
  // The child gets a copy of the parent's memory, so what it installs or changes in variables is
  // lost with it. Only its files and its status come back.
  pid_t pid = ::fork();
  if (pid == 0) {
    // The children die of real signals, which could otherwise leave core files behind.
    struct rlimit none {0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    // A body that returns ends in _exit with 0, so the child does not go on into the remaining
    // tests or run exit handlers.
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // This is the raw status: a caller asks WIFSIGNALED or WIFEXITED before reading the signal or
  // the exit code.
  return status;
}

TEST(CrashDumpNames, OnlyTheShellsOwnDumpsCount) {
  struct Case {
    std::string name;
    bool counts;
  };
  // The accepted names have one or two runs of digits. The others each break one rule: a third
  // number, an empty run, a character that is no digit, another case, a wrong ending, another
  // program or a byte that is not UTF-8.
  const std::vector<Case> cases = {
      {"Quorvel.exe.4242.1234567.dmp", true},
      {"Quorvel.exe.4242.dmp", true},
      {"Quorvel.exe.0.0.dmp", true},
      {"Quorvel.exe.1.2.3.dmp", false},
      {"Quorvel.exe..1.dmp", false},
      {"Quorvel.exe.1..dmp", false},
      {"Quorvel.exe..dmp", false},
      {"Quorvel.exe.12a.5.dmp", false},
      {"Quorvel.exe.+1.5.dmp", false},
      {"quorvel.exe.1.5.dmp", false},
      {"Quorvel.exe.1.5.DMP", false},
      {"Quorvel.exe.1.5.dmp.tmp", false},
      {"Other.exe.1.5.dmp", false},
      {"Quorvel.exe.1.5", false},
      {"Quorvel.exe.1\xff.dmp", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_shell_dump_name(c.name, PROGRAM_NAME), c.counts) << c.name;
}

TEST(CrashDumpNames, NameIsComposedInTheFixedBuffer) {
  char buf[64];
  // The largest 64-bit counter shows that all 20 digits fit. The name has 44 characters, well
  // inside the 64 bytes.
  ASSERT_TRUE(compose_dump_name(buf, sizeof buf, "/d/Quorvel.exe.", 4242, 18446744073709551615ull));
  EXPECT_STREQ(buf, "/d/Quorvel.exe.4242.18446744073709551615.dmp");
  // One byte short of the zero: nothing fits.
  const size_t exact = std::string("/d/Quorvel.exe.1.2.dmp").size() + 1;
  // The name has 22 characters, so 23 bytes are just enough. With 22 the final "p" would take the
  // place of the zero, and the call reports failure.
  EXPECT_TRUE(compose_dump_name(buf, exact, "/d/Quorvel.exe.", 1, 2));
  EXPECT_FALSE(compose_dump_name(buf, exact - 1, "/d/Quorvel.exe.", 1, 2));
}

TEST(CrashDumpPrune, TheFiveNewestDumpsRemainAndOtherNamesAreNeverTouched) {
  const fs::path dir = core::test_temp_dir("shell-crash-prune");
  // The dumps get times from one to seven hours after this base, which leaves them all in the
  // past. The times are set by hand because files written in quick succession could share one.
  const auto base = fs::file_time_type::clock::now() - std::chrono::hours(10);
  // Seven dumps, written out of order; the oldest two go.
  const std::vector<std::pair<std::string, int>> dumps = {
      {"Quorvel.exe.10.500.dmp", 5}, {"Quorvel.exe.11.100.dmp", 1}, {"Quorvel.exe.12.700.dmp", 7},
      {"Quorvel.exe.13.dmp", 2},     {"Quorvel.exe.14.300.dmp", 3}, {"Quorvel.exe.15.600.dmp", 6},
      {"Quorvel.exe.16.400.dmp", 4},
  };
  for (const auto& [name, hour] : dumps) {
    write(dir / name, "x");
    fs::last_write_time(dir / name, base + std::chrono::hours(hour));
  }
  // Older than every dump, but not dumps of the shell.
  for (const char* name : {"Quorvel.exe.1.2.3.dmp", "Quorvel.exe.1a.dmp", "quorvel.exe.1.2.dmp",
                           "Quorvel.exe.1.2.DMP", "Quorvel.exe..2.dmp", "notes.txt"}) {
    write(dir / name, "keep");
    // Being the oldest files in the folder, these would be the first to go if pruning looked at
    // age without checking the name.
    fs::last_write_time(dir / name, base - std::chrono::hours(5));
  }
  prune_crash_dumps(dir, PROGRAM_NAME, KEEP);
  // Hours 1 and 2 are gone, that is "Quorvel.exe.11.100.dmp" and "Quorvel.exe.13.dmp". The list is
  // in byte order, where a dot sorts before digits and capitals before small letters.
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{
                               "Quorvel.exe..2.dmp", "Quorvel.exe.1.2.3.dmp", "Quorvel.exe.1.2.DMP",
                               "Quorvel.exe.10.500.dmp", "Quorvel.exe.12.700.dmp", "Quorvel.exe.14.300.dmp",
                               "Quorvel.exe.15.600.dmp", "Quorvel.exe.16.400.dmp", "Quorvel.exe.1a.dmp",
                               "notes.txt", "quorvel.exe.1.2.dmp"}));
  // At or below the number to keep, nothing goes; a missing folder is no error.
  prune_crash_dumps(dir, PROGRAM_NAME, KEEP);
  // Five dumps kept plus the six other files.
  EXPECT_EQ(names_in(dir).size(), 11u);
  prune_crash_dumps(dir / "missing", PROGRAM_NAME, KEEP);
}

TEST(CrashDumpWrite, TakenNamesMoveTheCounterOnAndTheDumpHoldsNoMemory) {
  const fs::path dir = core::test_temp_dir("shell-crash-write");
  const std::string prefix = (dir / "Quorvel.exe.").string();
  write(dir / "Quorvel.exe.77.1000.dmp", "earlier");
  // A link under the next name is not followed.
  fs::create_symlink(dir / "elsewhere", dir / "Quorvel.exe.77.1001.dmp");
  // The addresses are made up: the writer prints the pointers and does not read what they point
  // to. The null entry must appear as a frame like the others.
  void* frames[3] = {reinterpret_cast<void*>(0x1234), reinterpret_cast<void*>(0xabcdef), nullptr};
  Record r;
  r.signal = SIGBUS;
  r.code = 2;
  r.address = 0xdead0;
  r.thread = 3141;
  r.frames = frames;
  r.frame_count = 3;
  // Counter 1000 is taken by a file and 1001 by the link, so the dump lands on 1002.
  ASSERT_TRUE(write_dump(prefix.c_str(), 77, 1000, r));
  EXPECT_EQ(slurp(dir / "Quorvel.exe.77.1000.dmp"), "earlier");
  // The link's target doesn't exist, so opening through the link would have created it.
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
  EXPECT_EQ(slurp(dir / "Quorvel.exe.77.1002.dmp"),
            "quorvel-crash-dump 1\nsignal 7\ncode 2\naddress 0xdead0\nthread 3141\n"
            "frame 0x1234\nframe 0xabcdef\nframe 0x0\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "Quorvel.exe.77.1002.dmp").c_str(), &st), 0);
  // The mask includes the set-id and sticky bits, so the mode must be exactly 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Four names taken: nothing is written.
  write(dir / "Quorvel.exe.77.1003.dmp", "x");
  // 1000 to 1003 are now all taken, and a fifth try at 1004 must not happen.
  EXPECT_FALSE(write_dump(prefix.c_str(), 77, 1000, r));
  EXPECT_FALSE(fs::exists(dir / "Quorvel.exe.77.1004.dmp"));
  // An unwritable folder: no dump, no error.
  EXPECT_FALSE(write_dump((dir / "missing" / "Quorvel.exe.").c_str(), 77, 1000, r));
}

// The one dump in `dir`, its name and text.
std::pair<std::string, std::string> only_dump(const fs::path& dir) {
  auto names = names_in(dir);
  // EXPECT only records the failure and goes on, so the count is tested again before the first
  // name is used.
  EXPECT_EQ(names.size(), 1u);
  if (names.size() != 1) return {};
  return {names[0], slurp(dir / names[0])};
}

// A real fault, not a sanitizer's report of one: its checks are left out
// here.
__attribute__((no_sanitize("address", "undefined"), noinline)) void crash_by_null_store() {
  // The pointer itself is volatile, so the compiler can't assume that it is null and drop or
  // replace the store.
  int* volatile nowhere = nullptr;
  *nowhere = 1;
}

TEST(CrashDumpHandler, ACrashLeavesOneDumpAndTheProcessStillDiesOfItsSignal) {
  const fs::path root = core::test_temp_dir("shell-crash-handler");
  // Neither "share" nor "CrashDumps" exists yet, so the installation has to make both.
  const fs::path dir = root / "share" / "CrashDumps";
  int status = in_child([&] {
    install_crash_dumps(dir, PROGRAM_NAME);
    // A second installation keeps the first one's folder.
    install_crash_dumps(root / "other", PROGRAM_NAME);
    crash_by_null_store();
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  // Shows that the handler restored the default action: the process ends by the signal, not by an
  // exit.
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  auto [name, text] = only_dump(dir);
  EXPECT_TRUE(is_shell_dump_name(name, PROGRAM_NAME)) << name;
  EXPECT_NE(name.find('.', std::string(PROGRAM_NAME).size() + 1), std::string::npos) << "pid and counter: " << name;
  // The kernel raised this signal, so its code is positive and the faulting address, here null, is
  // recorded.
  EXPECT_EQ(text.rfind("quorvel-crash-dump 1\nsignal 11\ncode 1\naddress 0x0\nthread ", 0), 0u) << text;
  EXPECT_NE(text.find("\nframe 0x"), std::string::npos) << text;
  // The second call does make its folder before it finds the handler installed, so the folder can
  // be listed and must be empty.
  EXPECT_TRUE(names_in(root / "other").empty());
}

TEST(CrashDumpHandler, TwoThreadsCrashingTogetherLeaveOneDump) {
  const fs::path dir = core::test_temp_dir("shell-crash-threads") / "CrashDumps";
  int status = in_child([&] {
    install_crash_dumps(dir, PROGRAM_NAME);
    std::atomic<int> ready{0};
    auto crash = [&] {
      // Each thread waits until both have arrived, so the two signals are raised as close together
      // as possible. One handler writes while the other waits for it.
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      ::raise(SIGSEGV);
    };
    std::thread a(crash), b(crash);
    // The joins keep the child alive until a handler ends it; they are not expected to return.
    a.join();
    b.join();
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  auto [name, text] = only_dump(dir);
  // Sent by the process to itself: a code of its own, no address.
  EXPECT_EQ(text.rfind("quorvel-crash-dump 1\nsignal 11\ncode -6\naddress 0x0\n", 0), 0u) << text;
}

TEST(CrashDumpHandler, AnAbortIsDumpedTooAndWithoutAFolderNothingIsInstalled) {
  const fs::path root = core::test_temp_dir("shell-crash-abort");
  int status = in_child([&] {
    install_crash_dumps(root / "CrashDumps", PROGRAM_NAME);
    std::abort();
  });
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  EXPECT_EQ(only_dump(root / "CrashDumps").second.rfind("quorvel-crash-dump 1\nsignal 6\n", 0), 0u);

  // Nothing installed: the handler stays the one the process had (the
  // default, or a sanitizer's own).
  status = in_child([&] {
    // The child compares the SIGSEGV action before and after and reports through its exit code,
    // where 0 means unchanged.
    struct sigaction before {}, now {};
    ::sigaction(SIGSEGV, nullptr, &before);
    install_crash_dumps(std::nullopt, PROGRAM_NAME);
    ::sigaction(SIGSEGV, nullptr, &now);
    ::_exit(now.sa_handler == before.sa_handler ? 0 : 1);
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // A file where the folder should be: no handler either.
  write(root / "blocked", "x");
  // Here mkdir fails with EEXIST, and the check for a directory then ends the installation before
  // a handler is set.
  status = in_child([&] {
    struct sigaction before {}, now {};
    ::sigaction(SIGSEGV, nullptr, &before);
    install_crash_dumps(root / "blocked", PROGRAM_NAME);
    ::sigaction(SIGSEGV, nullptr, &now);
    ::_exit(now.sa_handler == before.sa_handler ? 0 : 1);
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace quorvel::shell::crashdump
