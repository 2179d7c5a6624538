#include "core/process.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace quorvel::core {

Environment current_environment() {
  Environment env;
  for (char** p = environ; p && *p; ++p) {
    std::string_view kv(*p);
    auto eq = kv.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  return env;
}

std::optional<std::string> env_get(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> env_nonempty(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

namespace {

void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// The read end of a pipe whose write end this process holds until it
// ends; it reads end-of-file in a keeper once this process is gone.
// A process forked from this one (without exec) makes its own, since it
// shares this one's write end.
int lifeline_read_end() {
  static std::mutex lock;
  static int read_end = -1;
  static pid_t owner = 0;
  std::lock_guard<std::mutex> g(lock);
  if (owner != ::getpid()) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    read_end = fds[0];  // the write end stays open for the life of the process
    owner = ::getpid();
  }
  return read_end;
}

volatile pid_t g_kept = 0;

// ---- a process's descendants, with async-signal-safe calls only (a keeper
// runs them between fork and exit)

// The live processes of /proc with their parents, and which of them are
// descendants of the root in question. Large enough for a desktop's
// processes; one that holds more is read in part, and a later round reads
// the rest once the first ones have gone.
struct ProcTable {
  static constexpr int CAP = 32768;
  int n = 0;
  int members = 0;
  pid_t pid[CAP];
  pid_t ppid[CAP];
  pid_t member[CAP];
};

struct Dirent64 {
  unsigned long long d_ino;
  long long d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[1];
};

pid_t pid_of_name(const char* s) {
  if (!*s) return 0;
  long v = 0;
  for (; *s; ++s) {
    if (*s < '0' || *s > '9') return 0;
    v = v * 10 + (*s - '0');
    if (v > (1L << 30)) return 0;
  }
  return static_cast<pid_t>(v);
}

// The parent of a live process (/proc/<pid>/stat); -1 for one that is gone,
// unreadable, a zombie or dead.
pid_t live_parent_of(pid_t pid) {
  char path[48] = "/proc/";
  char digits[16];
  int nd = 0;
  for (long v = pid; v > 0 && nd < 15; v /= 10) digits[nd++] = static_cast<char>('0' + v % 10);
  int len = 6;
  while (nd > 0) path[len++] = digits[--nd];
  for (const char* t = "/stat"; *t; ++t) path[len++] = *t;
  path[len] = 0;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[1024];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return -1;
  buf[n] = 0;
  const char* close = nullptr;
  for (ssize_t i = 0; i < n; ++i)
    if (buf[i] == ')') close = buf + i;
  if (!close) return -1;
  const char* q = close + 1;
  while (*q == ' ') ++q;
  const char state = *q;
  if (!state || state == 'Z' || state == 'X' || state == 'x') return -1;
  ++q;
  while (*q == ' ') ++q;
  long v = 0;
  bool any = false;
  for (; *q >= '0' && *q <= '9'; ++q, any = true) v = v * 10 + (*q - '0');
  return any ? static_cast<pid_t>(v) : -1;
}

bool listed_member(const ProcTable& t, pid_t pid) {
  for (int i = 0; i < t.members; ++i)
    if (t.member[i] == pid) return true;
  return false;
}

// Reads the table and finds the live descendants of `root`; how many.
int find_descendants(ProcTable& t, pid_t root) {
  t.n = t.members = 0;
  const int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return 0;
  alignas(8) char buf[8192];
  while (true) {
    const long got = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (got <= 0) break;
    for (long off = 0; off < got;) {
      const auto* d = reinterpret_cast<const Dirent64*>(buf + off);
      off += d->d_reclen;
      const pid_t pid = pid_of_name(d->d_name);
      if (pid <= 0 || pid == root || t.n >= ProcTable::CAP) continue;
      const pid_t parent = live_parent_of(pid);
      if (parent <= 0) continue;
      t.pid[t.n] = pid;
      t.ppid[t.n] = parent;
      ++t.n;
    }
  }
  ::close(dir);
  // Children of the root first, then whoever's parent is one, until no
  // round adds any.
  for (bool added = true; added;) {
    added = false;
    for (int i = 0; i < t.n; ++i) {
      if (t.pid[i] == 0) continue;
      if (t.ppid[i] == root || listed_member(t, t.ppid[i])) {
        t.member[t.members++] = t.pid[i];
        t.pid[i] = 0;
        added = true;
      }
    }
  }
  return t.members;
}

// SIGKILL to each descendant found, each still one when signalled: its pid
// is held (pidfd) and its parent read again, so that a pid taken over by
// another process meanwhile is left alone.
void kill_found(const ProcTable& t, pid_t root) {
  for (int i = 0; i < t.members; ++i) {
    const pid_t pid = t.member[i];
    const int held = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (held < 0) {
      if (errno == ENOSYS) ::kill(pid, SIGKILL);
      continue;
    }
    const pid_t parent = live_parent_of(pid);
    if (parent == root || listed_member(t, parent)) ::syscall(SYS_pidfd_send_signal, held, SIGKILL, nullptr, 0);
    ::close(held);
  }
}

// The keepers' table: a keeper is a single-threaded copy of this process.
ProcTable g_keeper_table;

[[noreturn]] void exit_as(bool known, int ws) {
  if (!known) ::_exit(137);
  if (WIFEXITED(ws)) ::_exit(WEXITSTATUS(ws));
  const int sig = WIFSIGNALED(ws) ? WTERMSIG(ws) : SIGKILL;
  struct sigaction dfl;
  memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  ::sigaction(sig, &dfl, nullptr);
  ::kill(::getpid(), sig);
  ::_exit(128 + sig);
}

// The keeper of a container (descriptors: the lifeline on 3, the request
// to end on 4, the report of the program's end on 5): reaps every process
// that comes back to it, reports the program's status when it ends, and
// from then on, or once asked, or once the spawning process is gone, kills
// every descendant until it has none left; then exits as the program did.
[[noreturn]] void keep_container(pid_t kept, int lifeline, int control, int report) {
  const pid_t self = ::getpid();
  // A report nobody reads any more must not end the keeper.
  struct sigaction ign;
  memset(&ign, 0, sizeof ign);
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, nullptr);
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, kept, 0));
  bool ending = false, known = false;
  int kept_status = 0;
  int pause = 5;
  while (true) {
    struct pollfd p[3] = {{lifeline, POLLIN, 0}, {control, POLLIN, 0}, {pidfd, POLLIN, 0}};
    // Orphans that end are reaped within the pause; an ending container
    // is gone through quickly, and one that a process resists (stuck in
    // the kernel) is tried again less and less often.
    const int n = ::poll(p, 3, ending ? pause : 200);
    if (n > 0 && (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      ending = true;
      lifeline = -1;
    }
    if (n > 0 && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      char c;
      const ssize_t got = ::read(control, &c, 1);
      if (got == 1) ending = true;
      else if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) control = -1;
    }
    int ws;
    pid_t r;
    while ((r = ::waitpid(-1, &ws, WNOHANG)) > 0) {
      if (r != kept) continue;
      known = true;
      kept_status = ws;
      ending = true;
      if (pidfd >= 0) ::close(pidfd);
      pidfd = -1;
      if (report >= 0) {
        ssize_t w = ::write(report, &ws, sizeof ws);
        (void)w;
      }
    }
    if (r < 0 && errno == ECHILD) exit_as(known, kept_status);
    if (ending && find_descendants(g_keeper_table, self) > 0) {
      kill_found(g_keeper_table, self);
      if (pause < 200) pause += pause / 4 + 1;
    }
  }
}

void forward_signal(int sig) {
  if (g_kept > 0) ::kill(g_kept, sig);
}

// The keeper (after fork, so async-signal-safe calls only): passes the
// stop signals on to the program `kept` and keeps its container.
[[noreturn]] void keep_group(pid_t kept, int lifeline, int control, int report, int max_fd) {
  g_kept = kept;
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = forward_signal;
  sa.sa_flags = SA_RESTART;
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2}) ::sigaction(s, &sa, nullptr);
  // Only the lifeline and the container's two pipes stay open: the keeper
  // holds none of the program's pipes, so their ends see the program's end
  // as before.
  const int kept_fds[3] = {lifeline, control, report};
  int high[3] = {-1, -1, -1};
  for (int i = 0; i < 3; ++i)
    if (kept_fds[i] >= 0) high[i] = ::fcntl(kept_fds[i], F_DUPFD, 10);
  for (int i = 0; i < 3; ++i)
    if (high[i] >= 0) ::dup2(high[i], 3 + i);
  for (int fd = 0; fd < 3; ++fd) ::close(fd);
  if (::syscall(SYS_close_range, 6U, ~0U, 0U) != 0)
    for (int fd = 6; fd < max_fd; ++fd) ::close(fd);  // a kernel without close_range
  keep_container(kept, 3, 4, 5);
}

int status_from_wait(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) return -WTERMSIG(wstatus);
  return -1;
}

}  // namespace

std::string which(const std::string& program, const std::optional<std::string>& path) {
  if (program.find('/') != std::string::npos) {
    return ::access(program.c_str(), X_OK) == 0 ? program : std::string();
  }
  std::string search = path ? *path : env_get("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  size_t start = 0;
  while (start <= search.size()) {
    size_t end = search.find(':', start);
    if (end == std::string::npos) end = search.size();
    std::string dir = search.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string cand = dir + "/" + program;
    struct stat st;
    if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(cand.c_str(), X_OK) == 0) return cand;
    start = end + 1;
  }
  return {};
}

std::string self_executable() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

void close_on_exec_from(int first, int max_fd) noexcept {
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, CLOSE_RANGE_CLOEXEC) != 0)
    for (int fd = first; fd < max_fd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);  // a kernel without it
}

Process Process::spawn(const SpawnOptions& o) {
  if (o.argv.empty()) throw std::system_error(EINVAL, std::generic_category(), "empty argv");
  std::string prog = o.argv[0];
  if (prog.find('/') == std::string::npos) {
    std::optional<std::string> path;
    if (o.env) {
      auto it = o.env->find("PATH");
      if (it != o.env->end()) path = it->second;
    }
    std::string found = which(prog, path);
    if (found.empty()) throw std::system_error(ENOENT, std::generic_category(), "program not found: " + prog);
    prog = found;
  }
  // Everything the child needs is prepared before fork: only
  // async-signal-safe calls run between fork and exec.
  std::vector<char*> argv;
  for (const auto& a : o.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_store;
  std::vector<char*> envp;
  if (o.env) {
    for (const auto& [k, v] : *o.env) env_store.push_back(k + "=" + v);
    for (auto& s : env_store) envp.push_back(s.data());
    envp.push_back(nullptr);
  }

  const bool keeper = o.contain_descendants;
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1}, exec_pipe[2] = {-1, -1};
  int control_pipe[2] = {-1, -1}, report_pipe[2] = {-1, -1};
  auto cleanup = [&] {
    for (int* p : {in_pipe, out_pipe, err_pipe, exec_pipe, control_pipe, report_pipe}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  if ((o.stdin_mode == Stdio::Pipe && ::pipe2(in_pipe, O_CLOEXEC) != 0) ||
      (o.stdout_mode == Stdio::Pipe && ::pipe2(out_pipe, O_CLOEXEC) != 0) ||
      (o.stderr_mode == Stdio::Pipe && !o.stderr_to_stdout && ::pipe2(err_pipe, O_CLOEXEC) != 0) ||
      ::pipe2(exec_pipe, O_CLOEXEC) != 0 || (keeper && ::pipe2(control_pipe, O_CLOEXEC) != 0) ||
      (keeper && ::pipe2(report_pipe, O_CLOEXEC) != 0)) {
    int e = errno;
    cleanup();
    throw std::system_error(e, std::generic_category(), "pipe");
  }
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  int err_file = -1;
  if (o.stderr_mode == Stdio::AppendFile && !o.stderr_to_stdout && !o.stderr_file.empty())
    err_file = ::open(o.stderr_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  const pid_t parent = ::getpid();
  const int lifeline = keeper ? lifeline_read_end() : -1;
  const long open_max = ::sysconf(_SC_OPEN_MAX);
  const int max_fd = open_max > 0 && open_max < 65536 ? static_cast<int>(open_max) : 65536;
  if (keeper && lifeline < 0) {
    int e = errno;
    cleanup();
    if (devnull >= 0) ::close(devnull);
    if (err_file >= 0) ::close(err_file);
    throw std::system_error(e, std::generic_category(), "pipe");
  }
  const char* cwd = o.cwd.empty() ? nullptr : o.cwd.c_str();

  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    cleanup();
    if (devnull >= 0) ::close(devnull);
    if (err_file >= 0) ::close(err_file);
    throw std::system_error(e, std::generic_category(), "fork");
  }
  if (pid == 0) {
    if (o.new_session || keeper) ::setsid();
    else if (o.new_process_group) ::setpgid(0, 0);
    if (o.die_with_parent) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(1);
    }
    // Restore default signal handling for the child (a program of ours that
    // answers a file-size limit with EFBIG ignores SIGXFSZ itself).
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_DFL;
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGCHLD, SIGHUP, SIGXFSZ}) ::sigaction(s, &sa, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (keeper) {
      if (::getppid() != parent) ::_exit(1);
      // Whatever the program starts comes back to the keeper when its
      // parent ends, in whichever group or session it is.
      if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        const int e = errno;
        ssize_t w = ::write(exec_pipe[1], &e, sizeof e);
        (void)w;
        ::_exit(127);
      }
      const pid_t kept = ::fork();
      if (kept < 0) {
        const int e = errno;
        ssize_t w = ::write(exec_pipe[1], &e, sizeof e);
        (void)w;
        ::_exit(127);
      }
      if (kept > 0) {
        // The parent learns of the program's start through exec_pipe: the
        // keeper holds no end of it.
        ::close(exec_pipe[1]);
        keep_group(kept, lifeline, control_pipe[0], report_pipe[1], max_fd);
      }
    }
    auto fail = [&](int e) {
      ssize_t w = ::write(exec_pipe[1], &e, sizeof e);
      (void)w;
      ::_exit(127);
    };
    if (o.stdin_mode == Stdio::Pipe) {
      if (::dup2(in_pipe[0], 0) < 0) fail(errno);
    } else if (o.stdin_mode == Stdio::Null && devnull >= 0) {
      ::dup2(devnull, 0);
    }
    if (o.stdout_mode == Stdio::Pipe) {
      if (::dup2(out_pipe[1], 1) < 0) fail(errno);
    } else if (o.stdout_mode == Stdio::Descriptor) {
      if (::dup2(o.stdout_fd, 1) < 0) fail(errno);
    } else if (o.stdout_mode == Stdio::Null && devnull >= 0) {
      ::dup2(devnull, 1);
    }
    if (o.stderr_to_stdout) {
      ::dup2(1, 2);
    } else if (o.stderr_mode == Stdio::Pipe) {
      if (::dup2(err_pipe[1], 2) < 0) fail(errno);
    } else if (o.stderr_mode == Stdio::Descriptor) {
      if (::dup2(o.stderr_fd, 2) < 0) fail(errno);
    } else if (o.stderr_mode == Stdio::AppendFile) {
      ::dup2(err_file >= 0 ? err_file : devnull, 2);
    } else if (o.stderr_mode == Stdio::Null && devnull >= 0) {
      ::dup2(devnull, 2);
    }
    if (cwd && ::chdir(cwd) != 0) fail(errno);
    if (o.only_stdio) close_on_exec_from(3, max_fd);
    for (const int fd : o.pass_fds) {
      const int flags = ::fcntl(fd, F_GETFD);
      if (flags < 0 || ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) < 0) fail(errno);
    }
    if (o.env) ::execve(prog.c_str(), argv.data(), envp.data());
    else ::execv(prog.c_str(), argv.data());
    fail(errno);
  }
  if (devnull >= 0) ::close(devnull);
  if (err_file >= 0) ::close(err_file);
  close_fd(exec_pipe[1]);
  close_fd(in_pipe[0]);
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  close_fd(control_pipe[0]);
  close_fd(report_pipe[1]);
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(exec_pipe[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  close_fd(exec_pipe[0]);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    int ws;
    ::waitpid(pid, &ws, 0);
    close_fd(in_pipe[1]);
    close_fd(out_pipe[0]);
    close_fd(err_pipe[0]);
    close_fd(control_pipe[1]);
    close_fd(report_pipe[0]);
    throw std::system_error(child_errno, std::generic_category(), "cannot start " + o.argv[0]);
  }
  Process p;
  p.pid_ = pid;
  p.own_group_ = o.new_process_group || o.new_session || keeper;
  p.in_ = in_pipe[1];
  p.out_ = out_pipe[0];
  p.err_ = err_pipe[0];
  p.control_ = control_pipe[1];
  p.report_ = report_pipe[0];
  if (p.report_ >= 0) ::fcntl(p.report_, F_SETFL, ::fcntl(p.report_, F_GETFL) | O_NONBLOCK);
  return p;
}

Process::Process(Process&& other) noexcept { *this = std::move(other); }

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    close_all();
    pid_ = other.pid_;
    own_group_ = other.own_group_;
    in_ = other.in_;
    out_ = other.out_;
    err_ = other.err_;
    control_ = other.control_;
    report_ = other.report_;
    status_ = other.status_;
    program_status_ = other.program_status_;
    other.pid_ = -1;
    other.in_ = other.out_ = other.err_ = other.control_ = other.report_ = -1;
  }
  return *this;
}

Process::~Process() {
  close_all();
  if (pid_ > 0 && !status_) poll();
}

void Process::close_all() {
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
  close_fd(control_);
  close_fd(report_);
}

bool Process::write_stdin(std::string_view data) {
  if (in_ < 0) return false;
  // A child that has gone must not end this process with SIGPIPE.
  return write_no_sigpipe(in_, data);
}

void Process::close_stdin() { close_fd(in_); }

int Process::release_stdin() {
  int fd = in_;
  in_ = -1;
  return fd;
}

int Process::release_stdout() {
  int fd = out_;
  out_ = -1;
  return fd;
}

int Process::release_stderr() {
  int fd = err_;
  err_ = -1;
  return fd;
}

std::optional<int> Process::poll() {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  int ws;
  pid_t r = ::waitpid(pid_, &ws, WNOHANG);
  if (r == pid_) status_ = status_from_wait(ws);
  else if (r < 0 && errno == ECHILD) status_ = -1;
  return status_;
}

std::optional<int> Process::wait_for(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::milliseconds(1);
  while (true) {
    if (auto s = poll()) return s;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::milliseconds(20)) pause *= 2;
  }
}

int Process::wait() {
  if (status_) return *status_;
  int ws;
  while (true) {
    pid_t r = ::waitpid(pid_, &ws, 0);
    if (r == pid_) {
      status_ = status_from_wait(ws);
      break;
    }
    if (r < 0 && errno != EINTR) {
      status_ = -1;
      break;
    }
  }
  return *status_;
}

void Process::signal_tree(int sig) {
  if (pid_ <= 0 || status_) return;
  if (own_group_) {
    if (::kill(-pid_, sig) != 0) ::kill(pid_, sig);
  } else {
    ::kill(pid_, sig);
  }
}

void Process::kill_tree() {
  if (pid_ <= 0) return;
  if (control_ >= 0) {
    end_contained();
    // A descendant stuck in the kernel holds the keeper; its kill is
    // pending, and the caller is not held with it.
    if (!wait_for(std::chrono::seconds(10))) {
      signal_tree(SIGKILL);
      wait();
    }
    return;
  }
  if (!status_) {
    signal_tree(SIGKILL);
    wait();
  } else if (own_group_) {
    // The leader is gone; members of its group may remain.
    ::kill(-pid_, SIGKILL);
  }
}

std::optional<int> Process::program_status() {
  if (program_status_ || report_ < 0) return program_status_;
  int ws = 0;
  ssize_t n;
  do {
    n = ::read(report_, &ws, sizeof ws);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof ws)) program_status_ = status_from_wait(ws);
  if (n >= 0) close_fd(report_);  // the status, or a keeper gone without one
  return program_status_;
}

std::optional<int> Process::wait_program_for(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::milliseconds(1);
  while (true) {
    if (auto s = program_status()) return s;
    if (poll()) return program_status();
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::milliseconds(20)) pause *= 2;
  }
}

void Process::end_contained() {
  // A keeper that reads no more has ended, and its container with it.
  if (control_ >= 0) write_no_sigpipe(control_, "K");
  else signal_tree(SIGKILL);
}

namespace {

// run_process and run_process_lines: with `on_line`, standard input stays
// open (and empty) until `on_line` answers true for a line of output.
RunResult run_to_end(const SpawnOptions& options, std::chrono::milliseconds timeout, std::string_view input,
                     const std::function<void(pid_t)>& on_started,
                     const std::function<bool(std::string_view)>& on_line) {
  RunResult result;
  SpawnOptions o = options;
  if (o.stdin_mode == Stdio::Inherit) o.stdin_mode = Stdio::Null;
  std::optional<Process> proc;
  try {
    proc.emplace(Process::spawn(o));
  } catch (const std::system_error& e) {
    result.start_error = e.what();
    return result;
  }
  result.started = true;
  if (on_started) on_started(proc->pid());
  const bool forever = timeout.count() < 0;
  auto deadline = std::chrono::steady_clock::now() + (forever ? std::chrono::milliseconds(0) : timeout);
  int in = proc->stdin_fd();
  size_t in_off = 0;
  const bool held = on_line && in >= 0;
  if (in >= 0 && input.empty() && !held) {
    proc->close_stdin();
    in = -1;
  }
  if (in >= 0) ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) | O_NONBLOCK);
  size_t scanned = 0;  // stdout bytes already split into lines
  bool holding = held;
  int out = proc->stdout_fd(), err = proc->stderr_fd();
  char buf[65536];
  while (out >= 0 || err >= 0 || (in >= 0 && !holding)) {
    auto now = std::chrono::steady_clock::now();
    if (!forever && now >= deadline) {
      result.timed_out = true;
      break;
    }
    int ms = forever ? -1
                     : static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count()) + 1;
    struct pollfd fds[3];
    int nf = 0;
    int idx_out = -1, idx_err = -1, idx_in = -1;
    if (out >= 0) { idx_out = nf; fds[nf++] = {out, POLLIN, 0}; }
    if (err >= 0) { idx_err = nf; fds[nf++] = {err, POLLIN, 0}; }
    if (in >= 0 && !holding) { idx_in = nf; fds[nf++] = {in, POLLOUT, 0}; }
    int r = ::poll(fds, static_cast<nfds_t>(nf), ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    auto drain = [&](int idx, int& fd, std::string& sink) {
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) sink.append(buf, static_cast<size_t>(n));
      else if (n == 0 || (errno != EINTR && errno != EAGAIN)) fd = -1;
    };
    drain(idx_out, out, result.out);
    drain(idx_err, err, result.err);
    if (holding) {
      for (size_t nl; holding && (nl = result.out.find('\n', scanned)) != std::string::npos; scanned = nl + 1)
        if (on_line(std::string_view(result.out).substr(scanned, nl - scanned))) holding = false;
      if (!holding || out < 0) {
        proc->close_stdin();
        in = -1;
        holding = false;
      }
    }
    if (idx_in >= 0 && (fds[idx_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = ::write(in, input.data() + in_off, input.size() - in_off);
      if (n > 0) in_off += static_cast<size_t>(n);
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || in_off >= input.size()) {
        proc->close_stdin();
        in = -1;
      }
    }
  }
  if (result.timed_out) {
    proc->kill_tree();
    result.status = proc->status().value_or(-9);
    return result;
  }
  auto left = deadline - std::chrono::steady_clock::now();
  std::optional<int> st = forever ? std::optional<int>(proc->wait())
                                  : proc->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(left));
  if (!st) {
    result.timed_out = true;
    proc->kill_tree();
    result.status = proc->status().value_or(-9);
  } else {
    result.status = *st;
    // Members of the group that outlived the leader do not survive the run.
    proc->kill_tree();
  }
  return result;
}

}  // namespace

RunResult run_process(const SpawnOptions& options, std::chrono::milliseconds timeout, std::string_view input,
                      const std::function<void(pid_t)>& on_started) {
  return run_to_end(options, timeout, input, on_started, nullptr);
}

RunResult run_process_lines(const SpawnOptions& options, std::chrono::milliseconds timeout,
                            const std::function<bool(std::string_view)>& on_line,
                            const std::function<void(pid_t)>& on_started) {
  return run_to_end(options, timeout, {}, on_started, on_line);
}

bool write_no_sigpipe(int fd, std::string_view data) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  bool ok = fd >= 0;
  int err = ok ? 0 : EBADF;
  while (ok && !data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      ok = false;
      break;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (!ok) {
    struct timespec zero = {0, 0};
    while (sigtimedwait(&block, nullptr, &zero) > 0) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return ok;
}

std::optional<bool> pid_alive(long pid) {
  if (pid <= 0) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) {
    // A process that has ended but is not reaped yet still answers the
    // signal test; its state in /proc tells.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (stat && std::getline(stat, text)) {
      auto close = text.rfind(')');
      if (close != std::string::npos && close + 2 < text.size()) {
        char state = text[close + 2];
        if (state == 'Z' || state == 'X') return false;
      }
    }
    return true;
  }
  if (errno == ESRCH) return false;
  if (errno == EPERM) return true;
  return std::nullopt;
}

namespace {
std::string read_boot_id() {
  std::ifstream f("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(f, id);
  return id;
}

// The fields of /proc/<pid>/stat after the command's closing parenthesis:
// the state (field 3) first, the group (field 5) third, the start time
// (field 22) twentieth; nothing for a process that is gone, unreadable, a
// zombie or dead.
std::optional<std::vector<std::string>> stat_fields(long pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!stat || !std::getline(stat, text)) return std::nullopt;
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string> fields;
  size_t i = close + 1;
  while (i < text.size() && fields.size() < 20) {
    while (i < text.size() && text[i] == ' ') ++i;
    size_t j = i;
    while (j < text.size() && text[j] != ' ') ++j;
    if (j > i) fields.push_back(text.substr(i, j - i));
    i = j;
  }
  if (fields.size() < 20 || fields[0] == "Z" || fields[0] == "X") return std::nullopt;
  return fields;
}

std::optional<ProcessIdentity> identity_from(long pid, const std::vector<std::string>& fields) {
  ProcessIdentity id;
  id.pid = pid;
  try {
    id.start_ticks = std::stoull(fields[19]);
  } catch (...) {
    return std::nullopt;
  }
  static const std::string boot = read_boot_id();
  id.boot_id = boot;
  return id;
}
}  // namespace

std::optional<ProcessIdentity> process_identity(long pid) {
  if (pid <= 0) return std::nullopt;
  const auto fields = stat_fields(pid);
  return fields ? identity_from(pid, *fields) : std::nullopt;
}

std::vector<ProcessIdentity> process_group_members(long pgid) {
  std::vector<ProcessIdentity> out;
  if (pgid <= 0) return out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const long pid = std::strtol(name.c_str(), nullptr, 10);
    const auto fields = stat_fields(pid);
    if (!fields || (*fields)[2] != std::to_string(pgid)) continue;
    if (auto id = identity_from(pid, *fields)) out.push_back(*id);
  }
  return out;
}

bool end_descendants(pid_t root, std::chrono::milliseconds bound) {
  if (root <= 0) return true;
  auto table = std::make_unique<ProcTable>();
  const auto until = std::chrono::steady_clock::now() + bound;
  while (true) {
    if (find_descendants(*table, root) == 0) return true;
    kill_found(*table, root);
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool identity_alive(const ProcessIdentity& identity) {
  auto now = process_identity(identity.pid);
  return now && now->start_ticks == identity.start_ticks && now->boot_id == identity.boot_id;
}

LineReader::Status LineReader::read_line(std::string& line, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t scanned = 0;
  while (true) {
    auto nl = buf_.find('\n', scanned);
    if (nl != std::string::npos) {
      if (nl + 1 == buf_.size()) {
        // The whole buffer is the line (a long answer is not copied).
        line.swap(buf_);
        line.pop_back();
        buf_.clear();
      } else {
        line.assign(buf_, 0, nl);
        buf_.erase(0, nl + 1);
      }
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return Status::Line;
    }
    scanned = buf_.size();
    if (buf_.size() > max_line_) {
      buf_.clear();
      return Status::TooLong;
    }
    if (eof_) {
      if (!buf_.empty()) {
        line.swap(buf_);
        buf_.clear();
        return Status::Line;
      }
      return Status::Eof;
    }
    int ms = -1;
    if (timeout.count() >= 0) {
      auto left = deadline - std::chrono::steady_clock::now();
      ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count());
      if (ms <= 0) return Status::Timeout;
    }
    struct pollfd pfd = {fd_, POLLIN, 0};
    int r = ::poll(&pfd, 1, ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Status::Error;
    }
    if (r == 0) return Status::Timeout;
    char tmp[65536];
    ssize_t n = ::read(fd_, tmp, sizeof tmp);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Status::Error;
    }
    if (n == 0) eof_ = true;
    else buf_.append(tmp, static_cast<size_t>(n));
  }
}

}  // namespace quorvel::core
