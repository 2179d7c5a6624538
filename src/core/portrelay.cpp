/*
 * Runs a program as a child process and, while it lives, carries TCP connections made to a
 * loopback port over to a Unix socket. relay_words builds the command line whose tail relay_main
 * reads back. relay_main opens the listener and forks; the child sets the system call filter on
 * itself and becomes the program, while the parent gives each accepted connection a thread that
 * calls connect_unix and then pump. The filter belongs in the child alone, because the parent must
 * still create Unix sockets. When the child ends, the parent ends the same way, through exit_like.
 */
#include "core/portrelay.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace quorvel::core::portrelay {

bool send_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that could end
    // the process.
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // send may take only part of the data, so the loop goes on with the rest.
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

namespace {

// Ends this process as the child ended, so that whoever waits for it sees the same exit code or
// signal. The signal's default action is restored first, since an ignored one would not end the
// process; 128 + sig is the exit code if the signal still does not.
[[noreturn]] void exit_like(int ws) {
  if (WIFEXITED(ws)) ::_exit(WEXITSTATUS(ws));
  const int sig = WIFSIGNALED(ws) ? WTERMSIG(ws) : SIGKILL;
  ::signal(sig, SIG_DFL);
  ::kill(::getpid(), sig);
  ::_exit(128 + sig);
}

}  // namespace

// Fills in an address even for a path too long for sun_path, by opening its folder and naming the
// socket through that descriptor: with descriptor 7, a long folder followed by /s becomes
// /proc/self/fd/7/s. The caller must keep dir_fd open until the address has been used and then
// close it; it is -1 when the path fitted or the call failed.
bool unix_address(const std::string& path, sockaddr_un& addr, socklen_t& len, int& dir_fd) {
  dir_fd = -1;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::string shown = path;
  if (shown.size() >= sizeof addr.sun_path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return false;
    const std::string dir = slash == 0 ? "/" : path.substr(0, slash);
    // O_PATH is enough here, as the folder is only a starting point for the lookup and is never
    // read.
    dir_fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return false;
    shown = "/proc/self/fd/" + std::to_string(dir_fd) + path.substr(slash);
    if (shown.size() >= sizeof addr.sun_path) {
      ::close(dir_fd);
      dir_fd = -1;
      return false;
    }
  }
  memcpy(addr.sun_path, shown.c_str(), shown.size() + 1);
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + shown.size() + 1);
  return true;
}

int connect_unix(const std::string& path) {
  sockaddr_un addr;
  socklen_t len = 0;
  int dir_fd = -1;
  if (!unix_address(path, addr, len, dir_fd)) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    ::close(fd);
    fd = -1;
  }
  // Closed only after connect, which resolves the path through this descriptor.
  if (dir_fd >= 0) ::close(dir_fd);
  return fd;
}

// Copies both ways until both directions have ended, an error occurs, or `stop` reports an event;
// a negative `stop` is left out of the poll. It closes neither socket, which stays with the
// caller.
void pump(int a, int b, int stop) {
  std::string buf(65536, '\0');
  bool a_open = true, b_open = true;  // a to b, b to a
  while (a_open || b_open) {
    pollfd p[3];
    int n = 0, ia = -1, ib = -1, is = -1;
    if (a_open) p[ia = n++] = {a, POLLIN, 0};
    if (b_open) p[ib = n++] = {b, POLLIN, 0};
    if (stop >= 0) p[is = n++] = {stop, POLLIN, 0};
    const int r = ::poll(p, static_cast<nfds_t>(n), -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (is >= 0 && p[is].revents) return;
    // Returns whether to carry on. End of input closes only this direction and passes the end on
    // with a shutdown, so a client that has finished sending can still receive its answer. A
    // failed send or receive ends both directions.
    auto move = [&](int idx, int from, int to, bool& open) {
      if (idx < 0 || !(p[idx].revents & (POLLIN | POLLHUP | POLLERR))) return true;
      const ssize_t got = ::recv(from, buf.data(), buf.size(), 0);
      if (got > 0) return send_all(to, buf.data(), static_cast<size_t>(got));
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) return true;
      open = false;
      ::shutdown(to, SHUT_WR);
      return got == 0;
    };
    if (!move(ia, a, b, a_open) || !move(ib, b, a, b_open)) return;
  }
}

std::vector<std::string> relay_words(const std::string& executable, const std::string& socket, int port,
                                     const std::vector<std::string>& program_words) {
  // relay_main takes the words after FLAG: the socket is its args[0], the port args[1], "--"
  // args[2], and the program starts at args[3].
  std::vector<std::string> w = {executable, FLAG, socket, std::to_string(port), "--"};
  w.insert(w.end(), program_words.begin(), program_words.end());
  return w;
}

namespace {

#if defined(__x86_64__)
constexpr unsigned NATIVE_ARCH = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned NATIVE_ARCH = AUDIT_ARCH_AARCH64;
#else
#error "the sandbox's socket rule knows this architecture's system calls only for x86-64 and AArch64"
#endif
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the rule reads the low half of an argument");

// The program and all it starts create no Unix socket: whatever listens on
// this computer by a path (an agent's socket in the home folder, a
// desktop's in a folder the sandbox shows) or by an abstract name is out of
// reach, and the relay's port is the one way out. A connected pair of
// them (socketpair, as asyncio and multiprocessing use) stays possible:
// it reaches nothing else. A system call of another ABI (the 32-bit ones,
// whose socketcall hides the family, x32) and io_uring (which makes
// sockets of its own) are refused too. Also keeps the program from gaining
// privileges (no_new_privs), which the rule needs.
bool refuse_unix_sockets() {
  // A refused call fails with EACCES and the program runs on, instead of being killed.
  constexpr unsigned EACCES_RET = SECCOMP_RET_ERRNO | (EACCES & SECCOMP_RET_DATA);
  // The last two numbers of a jump are how many instructions to skip when it holds and when it
  // does not. The architecture comes first, since call numbers mean nothing without it. The socket
  // check comes last because loading the family overwrites the call number; any other call skips 3
  // instructions, straight to the allow.
  sock_filter rule[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, NATIVE_ARCH, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, EACCES_RET),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
#if defined(__x86_64__)
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000U, 0, 1),  // x32
      BPF_STMT(BPF_RET | BPF_K, EACCES_RET),
#endif
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, EACCES_RET),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_UNIX, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, EACCES_RET),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(sizeof rule / sizeof rule[0]), rule};
  // Both settings survive fork and exec, so they also bind whatever the program starts.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) == 0;
}

}  // namespace

int relay_main(const std::vector<std::string>& args) {
  if (args.size() < 4 || args[2] != "--") {
    std::fputs("usage: --sandbox-port-relay SOCKET PORT -- PROGRAM [ARGS...]\n", stderr);
    return 2;
  }
  // The strings in args are not copied below: argv points into them, so args must stay unchanged
  // until execvp.
  const std::string socket_path = args[0];
  const int port = std::atoi(args[1].c_str());
  std::vector<char*> argv;
  for (size_t i = 3; i < args.size(); ++i) argv.push_back(const_cast<char*>(args[i].c_str()));
  argv.push_back(nullptr);

  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<uint16_t>(port));
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int yes = 1;
  if (listener >= 0) ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  // A port that is not a number becomes 0 through atoi and is caught here. A failure is reported
  // but not fatal: the program still runs, without the relay.
  if (listener < 0 || port <= 0 || port > 65535 || ::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      ::listen(listener, 64) != 0) {
    std::fprintf(stderr, "quorvel: the sandbox's network could not start (127.0.0.1:%d: %s); the command runs without it\n",
                 port, strerror(errno));
    if (listener >= 0) ::close(listener);
    listener = -1;
  }
  // Output still buffered at the fork would otherwise be in both processes and could be written
  // twice.
  std::fflush(nullptr);
  // The fork comes before any relay thread is started, and before SIGPIPE is ignored, a setting
  // the program would otherwise inherit through exec.
  const pid_t child = ::fork();
  if (child < 0) return 127;
  if (child == 0) {
    if (!refuse_unix_sockets()) {
      std::fprintf(stderr, "quorvel: the sandbox's socket rule could not be set (%s); the command does not run\n",
                   strerror(errno));
      ::_exit(127);
    }
    ::execvp(argv[0], argv.data());
    // Reached only when execvp failed, as on success it does not return.
    std::fprintf(stderr, "quorvel: cannot run %s: %s\n", argv[0], strerror(errno));
    ::_exit(127);
  }
  ::signal(SIGPIPE, SIG_IGN);
  // The pidfd becomes readable when the child ends, which wakes the poll. If it cannot be opened,
  // the poll times out every 100 ms so that waitpid still notices the end.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  while (true) {
    // poll skips negative descriptors, so a missing listener or pidfd needs no case of its own.
    pollfd p[2] = {{listener, POLLIN, 0}, {pidfd, POLLIN, 0}};
    const int r = ::poll(p, 2, pidfd >= 0 ? -1 : 100);
    if (r > 0 && listener >= 0 && (p[0].revents & POLLIN)) {
      const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn >= 0)
        std::thread([conn, socket_path] {
          const int out = connect_unix(socket_path);
          if (out >= 0) {
            pump(conn, out);
            ::close(out);
          }
          ::close(conn);
        }).detach();
    }
    int ws;
    const pid_t w = ::waitpid(child, &ws, WNOHANG);
    // Leaving here also ends the detached relay threads, and with them any connection still open.
    if (w == child) exit_like(ws);
    if (w < 0 && errno != EINTR) ::_exit(127);
  }
}

}  // namespace quorvel::core::portrelay
