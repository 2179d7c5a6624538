// Child processes: spawn with pipes, environment, working folder and a
// process group of their own; wait with a time-out; kill the whole tree.
// Also process liveness and a line reader over a pipe with a deadline.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::core {

using Environment = std::map<std::string, std::string>;

// The current process environment as a map.
Environment current_environment();
// getenv as an optional text; unset gives nothing.
std::optional<std::string> env_get(const char* name);
// Set and not empty.
std::optional<std::string> env_nonempty(const char* name);

// AppendFile: the file named by SpawnOptions::stderr_file, opened for
// appending and created when missing; the null device when it cannot be
// opened (standard error only). Descriptor: the caller's open descriptor
// SpawnOptions::stdout_fd or stderr_fd (standard output and error only).
enum class Stdio { Inherit, Pipe, Null, AppendFile, Descriptor };

struct SpawnOptions {
  std::vector<std::string> argv;      // argv[0] is the program (searched on PATH when it has no '/')
  std::optional<Environment> env;     // the whole environment; nothing means inherit
  std::string cwd;                    // empty means inherit
  Stdio stdin_mode = Stdio::Pipe;
  Stdio stdout_mode = Stdio::Pipe;
  Stdio stderr_mode = Stdio::Pipe;
  bool stderr_to_stdout = false;      // merge standard error into the stdout pipe
  bool new_process_group = true;      // so the whole tree can be killed
  std::string stderr_file;            // with stderr_mode AppendFile
  int stdout_fd = -1;                 // with stdout_mode Descriptor
  int stderr_fd = -1;                 // with stderr_mode Descriptor
  // The child starts a session of its own (and so a process group led by
  // itself, without a controlling terminal).
  bool new_session = false;
  // The child gets SIGKILL when the spawning thread ends (PR_SET_PDEATHSIG),
  // and ends at once if its parent is already gone when that is set. Spawn
  // from a thread that lives as long as the child should.
  bool die_with_parent = false;
  // The child and every descendant of it end when this process ends,
  // however it ends, whichever thread spawned it, and when the program
  // itself has ended, whatever they do to their group or session: a small
  // keeper process leads a session of its own, runs the program as its
  // child, passes the usual stop signals on to it and is the subreaper
  // (PR_SET_CHILD_SUBREAPER) of all it starts, so that an orphan comes back
  // to it and never to the system. The keeper ends them all once the
  // program has ended, when asked (`end_contained`) and when this process
  // is gone, and exits, as the program did, only once none of them is
  // left. `pid()` is then the keeper's, which is also the group id.
  // Implies `new_session`.
  bool contain_descendants = false;
  // The program gets standard input, output and error only: every other
  // descriptor of this process (its sockets among them, whether or not
  // they were opened close-on-exec: the HTTP library's connections are
  // not) is closed as it starts. False passes the others on too.
  bool only_stdio = true;
  // These descriptors of this process are passed on too, under their own
  // numbers, even when opened close-on-exec (a pipe the program answers
  // on).
  std::vector<int> pass_fds;
};

// Marks every descriptor from `first` up close-on-exec, so that a program
// executed next keeps only those below it. Async-signal-safe, for use
// between fork and exec; `max_fd` bounds the loop on a kernel without
// close_range.
void close_on_exec_from(int first, int max_fd) noexcept;

// A started child. Not copyable; moving keeps ownership. The destructor
// closes the pipes and reaps the child if it has already ended, but never
// kills it: callers decide about the child's life.
class Process {
 public:
  // Throws std::system_error when the program cannot be started (the
  // errno of the failed exec is reported).
  static Process spawn(const SpawnOptions& options);

  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  pid_t pid() const { return pid_; }
  int stdin_fd() const { return in_; }
  int stdout_fd() const { return out_; }
  int stderr_fd() const { return err_; }

  // Writes everything to the child's standard input; false when the pipe
  // is closed (the child has gone). Never raises SIGPIPE.
  bool write_stdin(std::string_view data);
  void close_stdin();
  // Gives up ownership of a pipe (the caller closes it).
  int release_stdin();
  int release_stdout();
  int release_stderr();

  // Waits up to `timeout` for the child; gives its status (the exit code,
  // or minus the signal number that ended it) or nothing on time-out.
  std::optional<int> wait_for(std::chrono::milliseconds timeout);
  int wait();
  // Non-blocking: the status when the child has ended.
  std::optional<int> poll();
  bool exited() const { return status_.has_value(); }
  std::optional<int> status() const { return status_; }

  // Sends a signal to the child's process group (or to the child alone when
  // it has none).
  void signal_tree(int sig);
  // SIGKILL to the tree, then reaps the child. A contained child's keeper
  // ends its container instead (and exits once it is empty).
  void kill_tree();

  // A contained child (SpawnOptions::contain_descendants): the program's
  // own status once it has ended, while its keeper may still be ending
  // what the program left behind; the keeper's own end (`poll`,
  // `wait_for`) then means that nothing of the program is left. Nothing
  // while the program runs, nor for a child that is not contained.
  std::optional<int> program_status();
  // Waits up to `timeout` for the program's status (above), or for the
  // keeper to end without giving one (it was killed): nothing on time-out.
  std::optional<int> wait_program_for(std::chrono::milliseconds timeout);
  // Whether the keeper reported the program's end: a keeper that has
  // ended after that left nothing of the program behind.
  bool program_reported() const { return program_status_.has_value(); }
  // Asks the keeper of a contained child to end the program and every
  // descendant now; safe from any thread while the child is owned here.
  // SIGKILL to the group of any other child.
  void end_contained();

 private:
  Process() = default;
  void close_all();
  pid_t pid_ = -1;
  bool own_group_ = false;
  int in_ = -1, out_ = -1, err_ = -1;
  // A contained child's keeper: the request to end its container, and the
  // program's status when it ended.
  int control_ = -1, report_ = -1;
  std::optional<int> status_;
  std::optional<int> program_status_;
};

struct RunResult {
  bool started = false;
  std::string start_error;   // why the program could not be started
  bool timed_out = false;
  int status = -1;           // exit code, or minus the signal
  std::string out;
  std::string err;
};

// Runs a program to its end, feeding `input` to its standard input (which
// is then closed) and collecting both outputs; kills the tree after
// `timeout` (a negative one waits for ever). `on_started`, when given, gets
// the child's pid once it runs. Never throws for a failed start.
RunResult run_process(const SpawnOptions& options, std::chrono::milliseconds timeout,
                      std::string_view input = {}, const std::function<void(pid_t)>& on_started = nullptr);

// Runs a program to its end as run_process does, with an empty standard
// input that stays open until `on_line`, called with each complete line of
// standard output as it arrives, answers true (or the output ends): the
// child can wait there while its caller looks at it. `on_started` as for
// run_process.
RunResult run_process_lines(const SpawnOptions& options, std::chrono::milliseconds timeout,
                            const std::function<bool(std::string_view line)>& on_line,
                            const std::function<void(pid_t)>& on_started = nullptr);

// Whether a process id is alive: true, false, or nothing when it cannot be
// told. A pid of 0 or below is dead; a permission refusal means alive.
std::optional<bool> pid_alive(long pid);

// A running process named across pid reuse and reboots: its pid, its start
// time in clock ticks after boot (/proc/<pid>/stat) and the boot's id.
struct ProcessIdentity {
  long pid = 0;
  unsigned long long start_ticks = 0;
  std::string boot_id;
};
// The identity of a live process; nothing when it is gone or unreadable.
std::optional<ProcessIdentity> process_identity(long pid);
// Whether the very process an identity names still runs (a zombie does not).
bool identity_alive(const ProcessIdentity& identity);
// The live processes (zombies left out) whose process group is `pgid`.
std::vector<ProcessIdentity> process_group_members(long pgid);
// SIGKILL to every descendant of `root` (whatever their groups or
// sessions), round after round until none is left or `bound` has passed;
// whether none was left. `root` itself is not signalled.
bool end_descendants(pid_t root, std::chrono::milliseconds bound);

// Reads lines from a file descriptor with deadlines. Owns nothing.
class LineReader {
 public:
  explicit LineReader(int fd, size_t max_line = 64 * 1024 * 1024) : fd_(fd), max_line_(max_line) {}
  enum class Status { Line, Eof, Timeout, TooLong, Error };
  // Reads one line (without the newline) into `line`. A negative timeout
  // waits for ever.
  Status read_line(std::string& line, std::chrono::milliseconds timeout);
  int fd() const { return fd_; }

 private:
  int fd_;
  size_t max_line_;
  std::string buf_;
  bool eof_ = false;
};

// Writes all of `data` to a pipe or file descriptor, retrying on EINTR,
// without letting a closed reader raise SIGPIPE in this process (the signal
// is blocked for the calling thread and a pending one consumed). False when
// the write failed; errno tells why.
bool write_no_sigpipe(int fd, std::string_view data);

// Looks a program up on PATH (or the given search path); empty when absent.
std::string which(const std::string& program, const std::optional<std::string>& path = std::nullopt);

// The path of the running executable.
std::string self_executable();

}  // namespace quorvel::core
