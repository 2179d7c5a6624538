/*
 * Joins two local TCP connections, one from the desktop and one from the child, and forwards bytes
 * between them after each has shown its own token. The constructor opens both listeners;
 * wait_for_desktop and wait_for_child accept one peer each through authenticated_accept, and
 * start_pump then runs one thread per direction. adopt_child instead hands the child's socket to
 * the caller, with no desktop. cancel wakes a blocked accept through a pipe, and close also ends
 * the pumps. The free function attach is the connecting side of the desktop handshake.
 */
#include "quorvel/native/nativerelay.h"

#include "core/hashing.h"
#include "core/strutil.h"
#include "quorvel/native/runcodes.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <algorithm>
#include <system_error>
#include <vector>

namespace quorvel::nativerelay {

using runcodes::RunError;

namespace {

double mono() { return core::monotonic_seconds(); }

// Rounds up, so that a short remainder does not become 0 and turn the caller's loop into a busy
// one: 0.0001 s gives 1 ms. Very long waits are capped at 2000000000 ms, which still fits an int.
int poll_ms(double seconds) {
  if (seconds <= 0) return 0;
  double ms = seconds * 1000.0;
  return ms > 2e9 ? 2000000000 : static_cast<int>(ms + 0.999);
}

// Resetting the descriptor to -1 makes a second close harmless, even if the system has given the
// number to something else.
void quiet_close(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

sockaddr_in address_of(const std::string& host, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  // Only dotted IPv4 text is accepted and no name is looked up, so "localhost" throws.
  if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1)
    throw std::system_error(EINVAL, std::generic_category(), "not an IPv4 address: " + host);
  return a;
}

int open_listener(const std::string& host, int& port) {
  // Port 0 lets the system pick a free port, which getsockname reads back below for the caller.
  sockaddr_in a = address_of(host, 0);
  if (a.sin_addr.s_addr == htonl(INADDR_ANY))
    throw std::system_error(EINVAL, std::generic_category(), "the relay never listens on a wildcard address");
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(fd);
    throw std::system_error(e, std::generic_category(), "cannot listen on " + host);
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// 32 random bytes give 43 characters without padding, all of which can stand in a JSON string
// unescaped.
std::string token() { return core::base64url_nopad(core::random_bytes(32)); }

// The reply lines, in the layout peers compare byte for byte.
std::string reply_line(const Json& obj) { return core::dump_json(obj) + "\n"; }

Json handshake_object(const std::optional<HandshakeLine>& line) {
  // A line cut off at the limit is refused, but a shorter one that ended with the stream instead
  // of a line feed is still parsed. Each refusal gives an empty object, which has no token and so
  // fails authentication.
  if (!line || !line->complete && line->text.size() >= HANDSHAKE_LIMIT) return Json::object();
  if (!core::is_valid_utf8(line->text)) return Json::object();
  auto j = core::try_parse_json(line->text);
  if (!j || !j->is_object()) return Json::object();
  return *j;
}

// Signals sent to the process are then delivered to its other threads and do not interrupt the
// forwarding.
void block_signals_of_this_thread() {
  sigset_t all;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

}  // namespace

// Reads single bytes because whatever follows the line feed belongs to the frames and must stay in
// the socket. Gives nothing on timeout, wake-up or socket error; at the end of the stream or at
// the limit it returns the text so far with complete left false.
std::optional<HandshakeLine> read_line_bytewise(int fd, double timeout_s, size_t limit, int wake_fd) {
  HandshakeLine out;
  // One deadline covers the whole line, so a peer sending a byte now and then cannot stretch it.
  const double deadline = mono() + timeout_s;
  while (out.text.size() < limit) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    // Without a wake descriptor only the first entry is polled.
    int rc = ::poll(p, wake_fd >= 0 ? 2 : 1, poll_ms(deadline - mono()));
    if (rc < 0 && errno == EINTR) {
      if (mono() >= deadline) return std::nullopt;
      continue;
    }
    if (rc <= 0) return std::nullopt;
    if (wake_fd >= 0 && (p[1].revents & POLLIN)) return std::nullopt;
    char c;
    ssize_t n = ::recv(fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    if (c == '\n') {
      out.complete = true;
      return out;
    }
    out.text.push_back(c);
  }
  return out;
}

// Repeats after partial sends until everything is handed over. MSG_NOSIGNAL turns a closed peer
// into a false result instead of a SIGPIPE that could end the process.
bool send_all(int fd, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Returns a connected, authenticated socket in blocking mode that the caller must close. timeout_s
// limits the connect alone; the handshake has its own limit.
int attach(const std::string& host, int port, const std::string& tok, double timeout_s) {
  sockaddr_in a = address_of(host.empty() ? DEFAULT_HOST : host, port);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw RunError(runcodes::NATIVE_ATTACH_FAILED);
  // Closes the socket and builds the error, so each failing exit after this point releases the
  // descriptor.
  auto failed = [&](const char* code) -> RunError {
    ::close(fd);
    return RunError(code);
  };
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (errno != EINPROGRESS) throw failed(runcodes::NATIVE_ATTACH_FAILED);
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    // A failed connect also makes the socket writable, so SO_ERROR has to tell success from
    // refusal.
    if (::poll(&p, 1, poll_ms(timeout_s)) != 1 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err)
      throw failed(runcodes::NATIVE_ATTACH_FAILED);
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  Json hello = Json::object();
  hello[ATTACH_KEY] = 1;
  hello["token"] = tok;
  if (!send_all(fd, reply_line(hello))) throw failed(runcodes::NATIVE_ATTACH_FAILED);
  // Read bytewise, so a frame sent right behind the answer is still there for the caller.
  auto line = read_line_bytewise(fd, HANDSHAKE_TIMEOUT);
  if (!line) throw failed(runcodes::NATIVE_ATTACH_FAILED);
  const std::string text = core::trim(core::decode_utf8_lossy(line->text));
  // An empty answer, for instance when the peer just closes, becomes an empty object and ends as
  // an authentication failure; text that is not JSON ends as an attach failure.
  auto answer = text.empty() ? std::optional<Json>(Json::object()) : core::try_parse_json(text);
  if (!answer) throw failed(runcodes::NATIVE_ATTACH_FAILED);
  if (!answer->is_object() || answer->value("ok", Json(false)) != Json(true)) throw failed(runcodes::NATIVE_AUTH_FAILED);
  return fd;
}

NativeRelay::NativeRelay(const std::string& host) : host_(host), attach_token_(token()), child_token_(token()) {
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  try {
    attach_listener_ = open_listener(host_, attach_port_);
    child_listener_ = open_listener(host_, child_port_);
  } catch (...) {
    // The destructor does not run when a constructor throws, so whatever was opened is closed
    // here.
    quiet_close(attach_listener_);
    quiet_close(wake_[0]);
    quiet_close(wake_[1]);
    throw;
  }
}

NativeRelay::~NativeRelay() {
  // The pipe is closed after this, because close may still write to it through cancel.
  close();
  quiet_close(wake_[0]);
  quiet_close(wake_[1]);
}

void NativeRelay::close_listener(int& fd) {
  // Keeps cancel from shutting down a descriptor number that is being freed at the same moment.
  std::lock_guard<std::mutex> lk(fd_mu_);
  quiet_close(fd);
}

namespace {

// A connection accepted on a listener whose handshake line is still being
// read; each has its own deadline, so that one that sends nothing delays
// no other.
struct PendingHandshake {
  int fd;
  double deadline;
  HandshakeLine line;
  bool failed = false;  // a socket error or the deadline: no line
  bool ended = false;   // line feed, end of stream, limit, or failed
};

// Reads what has arrived, one byte at a time and never past the line feed.
void read_available(PendingHandshake& p) {
  while (!p.ended && p.line.text.size() < HANDSHAKE_LIMIT) {
    char c;
    ssize_t n = ::recv(p.fd, &c, 1, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    // Nothing more has arrived: the text so far is kept and the next poll round continues it.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n < 0) {
      p.failed = p.ended = true;
      return;
    }
    // The end of the stream is not a failure; the text received so far is still judged by
    // handshake_object.
    if (n == 0) {
      p.ended = true;
      return;
    }
    if (c == '\n') {
      p.line.complete = true;
      p.ended = true;
      return;
    }
    p.line.text.push_back(c);
  }
  p.ended = true;
}

}  // namespace

// Accepts connections until one sends the expected token, then returns its socket and its
// handshake. Wrong ones are answered, counted and closed without extending the deadline.
// accept_mu_ is held throughout, so a second accept waits, and close() has to cancel before it can
// take that lock.
NativeRelay::Accepted NativeRelay::authenticated_accept(int& listener, const std::string& expected, const char* side,
                                                        double timeout_s, const char* reply_key,
                                                        const std::string& timeout_code, const Watch& watch) {
  std::lock_guard<std::mutex> lk(accept_mu_);
  std::atomic<int>& rejected = std::strcmp(side, "desktop") == 0 ? rejected_desktop_ : rejected_child_;
  const double deadline = mono() + timeout_s;
  // Every connection is read on its own: a local client that connects and
  // sends nothing holds up only itself, until its own handshake deadline.
  std::vector<PendingHandshake> pending;
  // Closes the unfinished connections on each way out, whether by return or by exception.
  struct ClosePending {
    std::vector<PendingHandshake>& list;
    ~ClosePending() {
      for (auto& p : list) ::close(p.fd);
    }
  } close_pending{pending};
  while (true) {
    if (cancelled_ || listener < 0) throw RelayClosed("relay 已取消");
    const double now = mono();
    const double left = deadline - now;
    if (left <= 0)
      throw RunError(timeout_code, {{"seconds", static_cast<long long>(timeout_s)}, {"rejected", rejected.load()}});
    // Wakes at the latest after ACCEPT_POLL seconds, or earlier when a pending handshake runs out,
    // so its deadline is kept without traffic.
    double wait = left < ACCEPT_POLL ? left : ACCEPT_POLL;
    for (const auto& p : pending) wait = std::min(wait, std::max(0.0, p.deadline - now));
    std::vector<pollfd> fds = {{listener, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    for (const auto& p : pending) fds.push_back({p.fd, POLLIN, 0});
    int rc = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), poll_ms(wait));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) throw RelayClosed(std::string("listener 已关闭: ") + std::strerror(errno));
    // Called only when a slice passed with no activity. An exception it throws ends the wait, and
    // the pending connections are closed on the way.
    if (rc == 0 && watch) watch();
    if (fds[1].revents & POLLIN) continue;  // cancelled: the loop's head says so
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL))
      throw RelayClosed("listener 已关闭: " + std::string(std::strerror(EINVAL)));
    // Handshakes that arrived or ran out of time, in the order they came.
    for (size_t i = 0; i < pending.size(); ++i) {
      PendingHandshake& p = pending[i];
      // Entries 0 and 1 are the listener and the wake pipe, so pending connection i is entry i +
      // 2. New connections are added further down, which keeps the two lists in step.
      if (fds[i + 2].revents) read_available(p);
      if (!p.ended && mono() >= p.deadline) p.failed = p.ended = true;
    }
    for (auto it = pending.begin(); it != pending.end();) {
      if (!it->ended) {
        ++it;
        continue;
      }
      const int conn = it->fd;
      Json hs = handshake_object(it->failed ? std::nullopt : std::optional<HandshakeLine>(it->line));
      // Taken off the list before it is answered, so the cleanup guard cannot close a socket that
      // is about to be returned.
      it = pending.erase(it);
      const Json tok = hs.value("token", Json());
      // The comparison takes the same time wherever the texts differ, so timing does not reveal
      // how much of a token was right.
      if (!tok.is_string() || !core::constant_time_equal(tok.get<std::string>(), expected)) {
        rejected.fetch_add(1);
        send_all(conn, reply_line(Json{{"ok", false}, {"code", runcodes::NATIVE_AUTH_FAILED}}));
        ::close(conn);
        continue;
      }
      Json accepted = Json::object();
      accepted[reply_key] = 1;
      accepted["ok"] = true;
      send_all(conn, reply_line(accepted));
      // Frames are forwarded as they come: no waiting to fill a segment.
      int one = 1;
      ::setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // The handshake travels on, from the child even to the desktop, and must not carry the token
      // along.
      hs.erase("token");
      return {conn, hs};
    }
    if (fds[0].revents & POLLIN) {
      int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) {
        // The peer gave up before it was accepted; the listener itself still works.
        if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
        throw RelayClosed(std::string("listener 已关闭: ") + std::strerror(errno));
      }
      pending.push_back(PendingHandshake{conn, mono() + HANDSHAKE_TIMEOUT, {}});
    }
  }
}

Json NativeRelay::wait_for_desktop(double timeout_s, const Watch& watch) {
  Accepted a = authenticated_accept(attach_listener_, attach_token_, "desktop", timeout_s, ATTACH_KEY,
                                    runcodes::NATIVE_ATTACH_TIMEOUT, watch);
  std::lock_guard<std::mutex> lk(accept_mu_);
  attach_sock_ = a.fd;
  // One desktop is enough: with the listener gone, no later connection can take its place.
  close_listener(attach_listener_);
  return a.handshake;
}

Json NativeRelay::wait_for_child(double timeout_s, const Watch& watch) {
  Accepted a = authenticated_accept(child_listener_, child_token_, "child", timeout_s, HELLO_KEY,
                                    runcodes::NATIVE_ATTACH_TIMEOUT, watch);
  std::lock_guard<std::mutex> lk(accept_mu_);
  child_sock_ = a.fd;
  close_listener(child_listener_);
  // Passes the child's hello to the desktop. start_pump needs accept_mu_ and a child socket, so
  // this line goes out ahead of any forwarded byte.
  if (attach_sock_ >= 0) send_all(attach_sock_.load(), reply_line(a.handshake));
  return a.handshake;
}

// The socket returned belongs to the caller. It is not stored in child_sock_, so state() does not
// report it and close() does not end it.
std::pair<int, Json> NativeRelay::adopt_child(double timeout_s, const Watch& watch, const std::string& timeout_code) {
  {
    std::lock_guard<std::mutex> lk(accept_mu_);
    close_listener(attach_listener_);
  }
  Accepted a = authenticated_accept(child_listener_, child_token_, "child", timeout_s, HELLO_KEY, timeout_code, watch);
  std::lock_guard<std::mutex> lk(accept_mu_);
  close_listener(child_listener_);
  return {a.fd, a.handshake};
}

// Copies one direction until the source ends, a send fails or the relay is cancelled. Then only
// the writing half of dst is shut: the peer sees the end of the stream while the other direction
// can go on.
void NativeRelay::pump(int src, int dst, std::atomic<long long>& counter, bool child_side) {
  block_signals_of_this_thread();
  std::string buf(CHUNK_SIZE, '\0');
  while (!cancelled_) {
    ssize_t n = ::recv(src, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!send_all(dst, std::string_view(buf.data(), static_cast<size_t>(n)))) break;
    counter.fetch_add(n);
  }
  ::shutdown(dst, SHUT_WR);
  std::lock_guard<std::mutex> lk(pump_mu_);
  (child_side ? c2d_done_ : d2c_done_) = true;
  pump_cv_.notify_all();
}

void NativeRelay::start_pump() {
  std::lock_guard<std::mutex> lk(accept_mu_);
  if (attach_sock_ < 0 || child_sock_ < 0) throw RelayClosed("两侧都连上之后才能转发");
  // A repeated call changes nothing.
  if (d2c_.joinable() || c2d_.joinable()) return;
  // The threads get their own copies of the numbers, because close() sets the members to -1 after
  // joining them.
  const int a = attach_sock_, c = child_sock_;
  d2c_ = std::thread([this, a, c] { pump(a, c, bytes_to_child_, false); });
  // Thread names are cut to Linux's 15 bytes.
  ::pthread_setname_np(d2c_.native_handle(), std::string("quorvel-relay-d2c").substr(0, 15).c_str());
  c2d_ = std::thread([this, a, c] { pump(c, a, bytes_to_desktop_, true); });
  ::pthread_setname_np(c2d_.native_handle(), std::string("quorvel-relay-c2d").substr(0, 15).c_str());
}

// The timeout applies to each direction in turn, so 5 seconds can add up to 10. Directions that
// were never started are skipped, and the caller learns nothing about whether the time ran out.
void NativeRelay::wait_pumps(std::optional<double> timeout_s) {
  std::unique_lock<std::mutex> lk(pump_mu_);
  for (bool* done : {&d2c_done_, &c2d_done_}) {
    bool started = done == &d2c_done_ ? d2c_.joinable() : c2d_.joinable();
    if (!started) continue;
    if (timeout_s) pump_cv_.wait_for(lk, std::chrono::duration<double>(*timeout_s), [done] { return *done; });
    else pump_cv_.wait(lk, [done] { return *done; });
  }
}

// True once the child-to-desktop pump has ended, which covers a failed send as well as the end of
// the child's stream; false on timeout or if forwarding never began.
bool NativeRelay::wait_child_drained(double timeout_s) {
  std::unique_lock<std::mutex> lk(pump_mu_);
  if (!c2d_.joinable()) return false;
  return pump_cv_.wait_for(lk, std::chrono::duration<double>(timeout_s), [this] { return c2d_done_; });
}

void NativeRelay::cancel() {
  // Only the first call acts, so a single byte goes into the pipe. Nothing here reads it, which
  // keeps the wake end readable for later polls too.
  if (cancelled_.exchange(true)) return;
  if (wake_[1] >= 0) {
    ssize_t w = ::write(wake_[1], "x", 1);
    (void)w;
  }
  // Listeners are only shut here (which refuses new connections and ends a
  // blocked accept); their descriptors are freed by the accepting thread or
  // by close(), never under a poll of another thread.
  std::lock_guard<std::mutex> lk(fd_mu_);
  if (attach_listener_ >= 0) ::shutdown(attach_listener_, SHUT_RDWR);
  if (child_listener_ >= 0) ::shutdown(child_listener_, SHUT_RDWR);
}

void NativeRelay::close() {
  // A second caller waits here until the first has finished and then returns at once.
  std::lock_guard<std::mutex> cl(close_mu_);
  if (closed_.exchange(true)) return;
  // Must precede taking accept_mu_: a thread waiting in authenticated_accept holds that lock and
  // lets go only once it is woken.
  cancel();
  std::lock_guard<std::mutex> lk(accept_mu_);
  // Shut down before closing: a close alone wakes no receive blocked in a
  // pump, and sends no end of stream to the peers.
  if (attach_sock_ >= 0) ::shutdown(attach_sock_, SHUT_RDWR);
  if (child_sock_ >= 0) ::shutdown(child_sock_, SHUT_RDWR);
  // Both pumps have to be gone before the descriptors are closed, or one could read from a number
  // that has been reused.
  if (d2c_.joinable()) d2c_.join();
  if (c2d_.joinable()) c2d_.join();
  close_listener(attach_listener_);
  close_listener(child_listener_);
  int a = attach_sock_.exchange(-1), c = child_sock_.exchange(-1);
  quiet_close(a);
  quiet_close(c);
}

// Takes no lock, so the values can stem from slightly different moments. After close() both
// attached flags are false, while the byte and rejection counts remain.
Json NativeRelay::state() const {
  Json s = Json::object();
  s["host"] = host_;
  s["desktop_attached"] = attach_sock_ >= 0;
  s["child_attached"] = child_sock_ >= 0;
  s["rejected"] = Json{{"desktop", rejected_desktop_.load()}, {"child", rejected_child_.load()}};
  s["bytes_to_child"] = bytes_to_child_.load();
  s["bytes_to_desktop"] = bytes_to_desktop_.load();
  s["closed"] = closed_.load();
  return s;
}

}  // namespace quorvel::nativerelay
