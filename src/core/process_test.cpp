#include "core/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

using namespace quorvel::core;
using namespace std::chrono_literals;

TEST(Process, RunCollectsOutputsStatusAndInput) {
  SpawnOptions o;
  o.argv = {"/bin/sh", "-c", "cat; echo err >&2; exit 3"};
  RunResult r = run_process(o, 10s, "hello");
  ASSERT_TRUE(r.started);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "hello");
  EXPECT_EQ(r.err, "err\n");
}

TEST(Process, EnvironmentAndWorkingFolderAreTheGivenOnes) {
  SpawnOptions o;
  o.argv = {"/bin/sh", "-c", "echo \"$ONLY:$HOME\"; pwd"};
  o.env = Environment{{"ONLY", "x"}, {"PATH", "/usr/bin:/bin"}};
  o.cwd = "/tmp";
  RunResult r = run_process(o, 10s);
  EXPECT_EQ(r.out, "x:\n/tmp\n");
}

TEST(Process, NegativeTimeOutWaitsForTheEnd) {
  SpawnOptions o;
  o.argv = {"/bin/sh", "-c", "sleep 1; echo late; echo err >&2; exit 4"};
  o.stdin_mode = Stdio::Null;
  RunResult r = run_process(o, std::chrono::milliseconds(-1));
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.out, "late\n");
  EXPECT_EQ(r.err, "err\n");
}

// The child waits on its open input after its first line; the caller sees
// it running then (here: the program the kernel runs for it), and its input
// closes once the caller says so.
TEST(Process, ARunWithLinesKeepsTheInputOpenUntilALineSaysSo) {
  SpawnOptions o;
  o.argv = {"/bin/sh", "-c", "echo first; echo second; cat; echo after; echo err >&2"};
  std::vector<std::string> lines;
  pid_t child = 0;
  std::string running;
  RunResult r = run_process_lines(
      o, 10s,
      [&](std::string_view line) {
        lines.emplace_back(line);
        if (line != "second") return false;
        char buf[4096];
        const ssize_t n = ::readlink(("/proc/" + std::to_string(child) + "/exe").c_str(), buf, sizeof buf);
        if (n > 0) running.assign(buf, static_cast<size_t>(n));
        return true;
      },
      [&](pid_t pid) { child = pid; });
  ASSERT_TRUE(r.started);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "first\nsecond\nafter\n");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_EQ(lines, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(running, std::filesystem::canonical("/bin/sh").string());
}

TEST(Process, MissingProgramIsAStartFailure) {
  SpawnOptions o;
  o.argv = {"/nonexistent/program"};
  RunResult r = run_process(o, 1s);
  EXPECT_FALSE(r.started);
  EXPECT_FALSE(r.start_error.empty());
  o.argv = {"no-such-program-anywhere"};
  EXPECT_THROW(Process::spawn(o), std::system_error);
}

TEST(Process, TimeOutKillsTheWholeTree) {
  SpawnOptions o;
  // The grandchild writes its pid, then both sleep.
  o.argv = {"/bin/sh", "-c", "sleep 30 & echo $!; wait"};
  auto start = std::chrono::steady_clock::now();
  RunResult r = run_process(o, 500ms);
  EXPECT_TRUE(r.timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  long grandchild = std::stol(r.out);
  // Gone, or a zombie waiting for its reaper: no longer running.
  bool running = true;
  for (int i = 0; i < 100 && running; ++i) {
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = content.rfind(')');
    running = !content.empty() && close != std::string::npos && content.substr(close + 2, 1) != "Z";
    if (running) std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(running);
}

TEST(Process, StatusOfASignalledChildIsNegative) {
  SpawnOptions o;
  o.argv = {"/bin/sh", "-c", "kill -TERM $$"};
  RunResult r = run_process(o, 5s);
  EXPECT_EQ(r.status, -SIGTERM);
}

TEST(Process, LineReaderGivesLinesEofAndTimeouts) {
  SpawnOptions o;
  o.argv = {"/bin/sh", "-c", "printf 'a\\nb'; sleep 0.3; printf '\\nc'"};
  Process p = Process::spawn(o);
  LineReader lr(p.stdout_fd());
  std::string line;
  EXPECT_EQ(lr.read_line(line, 5s), LineReader::Status::Line);
  EXPECT_EQ(line, "a");
  EXPECT_EQ(lr.read_line(line, 50ms), LineReader::Status::Timeout);
  EXPECT_EQ(lr.read_line(line, 5s), LineReader::Status::Line);
  EXPECT_EQ(line, "b");
  EXPECT_EQ(lr.read_line(line, 5s), LineReader::Status::Line);
  EXPECT_EQ(line, "c");
  EXPECT_EQ(lr.read_line(line, 5s), LineReader::Status::Eof);
  EXPECT_EQ(p.wait(), 0);
}

TEST(Process, WritingToAGoneChildFailsWithoutSigpipe) {
  SpawnOptions o;
  o.argv = {"/bin/true"};
  o.stdout_mode = Stdio::Null;
  o.stderr_mode = Stdio::Null;
  Process p = Process::spawn(o);
  p.wait();
  // With SIGPIPE's default action the test process itself would end here.
  EXPECT_FALSE(p.write_stdin("line\n"));
  EXPECT_FALSE(write_no_sigpipe(-1, "x"));
}

TEST(Process, Liveness) {
  EXPECT_EQ(pid_alive(0), false);
  EXPECT_EQ(pid_alive(-5), false);
  EXPECT_EQ(pid_alive(getpid()), true);
  EXPECT_EQ(pid_alive(1), true);  // exists, perhaps under another user
  // An ended child that nobody has reaped yet is no longer alive.
  pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  for (int i = 0; i < 500 && pid_alive(child) != false; ++i) usleep(10000);
  EXPECT_EQ(pid_alive(child), false);
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, 0), child);
}

TEST(Process, IdentityOutlivesNoPidReuse) {
  auto me = process_identity(getpid());
  ASSERT_TRUE(me);
  EXPECT_GT(me->start_ticks, 0u);
  EXPECT_FALSE(me->boot_id.empty());
  EXPECT_TRUE(identity_alive(*me));
  ProcessIdentity other = *me;
  other.start_ticks += 1;  // the same pid started at another time
  EXPECT_FALSE(identity_alive(other));
  other = *me;
  other.boot_id = "another-boot";
  EXPECT_FALSE(identity_alive(other));
  pid_t child = fork();
  if (child == 0) {
    pause();
    _exit(0);
  }
  auto theirs = process_identity(child);
  ASSERT_TRUE(theirs);
  EXPECT_TRUE(identity_alive(*theirs));
  ::kill(child, SIGKILL);
  for (int i = 0; i < 500 && identity_alive(*theirs); ++i) usleep(10000);
  EXPECT_FALSE(identity_alive(*theirs));
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, 0), child);
  EXPECT_FALSE(process_identity(child));
}

namespace {

bool still_running(long pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = content.rfind(')');
  return !content.empty() && close != std::string::npos && content.substr(close + 2, 1) != "Z";
}

// A parent process (a fork of this one) that spawns the program with its
// standard output on a pipe and waits to be killed; the pipe's read end in
// `out`.
pid_t spawn_in_a_parent(SpawnOptions o, int& out) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t parent = ::fork();
  if (parent == 0) {
    ::close(fds[0]);
    o.stdout_mode = Stdio::Descriptor;
    o.stdout_fd = fds[1];
    Process p = Process::spawn(o);
    ::pause();
    ::_exit(0);
  }
  ::close(fds[1]);
  out = fds[0];
  return parent;
}

// Whether all of them have ended, waiting a while (a limit, not a
// measurement) for the last.
bool all_end(const std::vector<long>& pids) {
  auto running = [&] {
    return std::any_of(pids.begin(), pids.end(), [](long pid) { return still_running(pid); });
  };
  for (int i = 0; i < 2000 && running(); ++i) std::this_thread::sleep_for(10ms);
  return !running();
}

}  // namespace

TEST(Process, AKeptGroupReportsLikeTheProgramAndEndsWithItsParent) {
  // Exit codes, signals and the stop signal sent to the keeper alone pass
  // through the keeper as if it were the program.
  struct Case {
    const char* script;
    bool term_keeper;
    int status;
  };
  for (const Case& c : {Case{"exit 3", false, 3}, Case{"kill -KILL $$", false, -SIGKILL},
                        Case{"echo up; sleep 30", true, -SIGTERM}}) {
    SpawnOptions o;
    o.argv = {"/bin/sh", "-c", c.script};
    o.contain_descendants = true;
    Process p = Process::spawn(o);
    if (c.term_keeper) {
      LineReader lines(p.stdout_fd());
      std::string line;
      ASSERT_EQ(lines.read_line(line, 10s), LineReader::Status::Line) << c.script;
      ASSERT_EQ(line, "up");
      ::kill(p.pid(), SIGTERM);
    }
    auto status = p.wait_for(20s);
    ASSERT_TRUE(status) << c.script;
    EXPECT_EQ(*status, c.status) << c.script;
  }
  // A program that cannot start is a start failure, as without a keeper.
  {
    SpawnOptions o;
    o.argv = {"/"};  // a folder: exec refuses it
    o.contain_descendants = true;
    EXPECT_THROW(Process::spawn(o), std::system_error);
  }
  // A parent that is killed takes the program's whole group with it: the
  // grandchild that the program started as well.
  SpawnOptions o;
  o.argv = {"/bin/sh", "-c", "sleep 30 & echo $$ $!; wait"};
  o.contain_descendants = true;
  int out = -1;
  const pid_t parent = spawn_in_a_parent(o, out);
  ASSERT_GE(parent, 0);
  LineReader lines(out);
  std::string both;
  ASSERT_EQ(lines.read_line(both, 10s), LineReader::Status::Line);
  ::kill(parent, SIGKILL);
  ::waitpid(parent, nullptr, 0);
  const auto space = both.find(' ');
  ASSERT_NE(space, std::string::npos) << both;
  EXPECT_TRUE(all_end({std::stol(both.substr(0, space)), std::stol(both.substr(space + 1))}));
  ::close(out);
}

TEST(Process, AChildGetsNoneOfTheParentsOtherDescriptorsUnlessAsked) {
  // A descriptor opened without close-on-exec (as the HTTP library's
  // connections are) reaches a child only where the spawn asks for the
  // parent's descriptors, with or without a keeper.
  const int open_fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(open_fd, 3);
  const std::string probe = "test -e /proc/self/fd/" + std::to_string(open_fd) + " && echo held || echo gone";
  for (const std::optional<bool> only : {std::optional<bool>(), std::optional<bool>(false), std::optional<bool>(true)})
    for (const bool kept : {false, true}) {
      SpawnOptions o;
      o.argv = {"/bin/sh", "-c", probe};
      if (only) o.only_stdio = *only;
      o.contain_descendants = kept;
      RunResult r = run_process(o, 10s);
      EXPECT_EQ(r.out, only == false ? "held\n" : "gone\n") << only.has_value() << only.value_or(true) << kept;
    }
  ::close(open_fd);
}

namespace {

// The parent recorded in /proc/<pid>/stat.
long parent_of(long pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = content.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(content.substr(close + 2));
  std::string state;
  long parent = -1;
  rest >> state >> parent;
  return parent;
}

// A program that leaves a child in a session of its own and an orphaned
// grandchild (its parent has ended), says their pids, then does `then`.
std::vector<std::string> leaving(const std::string& then) {
  return {"/bin/sh", "-c", "setsid sleep 300 & echo $!; sh -c 'sleep 301 & echo $!'; echo ready; " + then};
}

struct Left {
  long session_child = 0, orphan = 0;
};

Left read_left(int fd) {
  LineReader lines(fd);
  std::string a, b, ready;
  EXPECT_EQ(lines.read_line(a, 20s), LineReader::Status::Line);
  EXPECT_EQ(lines.read_line(b, 20s), LineReader::Status::Line);
  EXPECT_EQ(lines.read_line(ready, 20s), LineReader::Status::Line);
  EXPECT_EQ(ready, "ready");
  return {std::stol(a), std::stol(b)};
}

}  // namespace

TEST(Process, AContainerEndsEveryDescendantWithTheProgramWhenAskedAndWithItsParent) {
  // Whatever leaves the program's group or loses its parent stays in the
  // container and ends with it; the keeper ends once nothing is left, and
  // the program's own status comes first.
  struct Case {
    const char* name;
    const char* then;
    bool ask;
    int status;
  };
  for (const Case& c : {Case{"the program ends", "exit 4", false, 4},
                        Case{"asked to end", "sleep 300", true, -SIGKILL}}) {
    SpawnOptions o;
    o.argv = leaving(c.then);
    o.contain_descendants = true;
    o.stdin_mode = Stdio::Null;
    Process p = Process::spawn(o);
    const Left left = read_left(p.stdout_fd());
    // The orphan came back to the keeper, not to the system.
    EXPECT_EQ(parent_of(left.orphan), p.pid()) << c.name;
    EXPECT_TRUE(still_running(left.session_child)) << c.name;
    if (c.ask) p.end_contained();
    EXPECT_EQ(p.wait_program_for(20s), std::optional<int>(c.status)) << c.name;
    ASSERT_TRUE(p.wait_for(20s)) << c.name;
    EXPECT_TRUE(p.program_reported()) << c.name;
    EXPECT_EQ(p.status(), std::optional<int>(c.status)) << c.name;
    // The keeper ended after the last of them.
    EXPECT_FALSE(still_running(left.session_child)) << c.name;
    EXPECT_FALSE(still_running(left.orphan)) << c.name;
  }

  // A parent killed with SIGKILL: its keeper ends the container.
  SpawnOptions o;
  o.argv = leaving("sleep 300");
  o.contain_descendants = true;
  o.stdin_mode = Stdio::Null;
  int out = -1;
  const pid_t parent = spawn_in_a_parent(o, out);
  ASSERT_GE(parent, 0);
  const Left left = read_left(out);
  ::kill(parent, SIGKILL);
  ::waitpid(parent, nullptr, 0);
  EXPECT_TRUE(all_end({left.session_child, left.orphan}));
  ::close(out);
}
