// The relay of a terminal-owned native run: it lives in the `quorvel-cli
// run` process and joins the engine of the desktop (the desktop side) to
// the native runner inside the user's Python (the child side). Each side
// has its own loopback listener and its own one-time token, so the engine's
// credential never reaches the user's process. The relay reads exactly one
// handshake line per side, forwards the child's handshake (without its
// token) to the desktop side, and from then on copies bytes both ways
// without reading them.
//
// Wire format of a handshake: one JSON object on one line ended by a line
// feed. The desktop side sends {"native_attach": 1, "token": T}, the runner
// {"bridge_hello": 1, "token": T, "pid": P, "protocol_version": 1}; an
// accepted side reads {"<its key>": 1, "ok": true}, a refused one
// {"ok": false, "code": "native_auth_failed"} and is closed, while the wait
// goes on. Handshake lines are read one byte at a time and never past the
// line feed: what follows belongs to the protocol stream.
//
// A desktop-owned run uses the child side alone (`adopt_child`) and takes
// the authenticated connection over.
#pragma once

#include "core/json.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace quorvel::nativerelay {

using core::Json;

inline constexpr const char* ATTACH_KEY = "native_attach";
inline constexpr const char* HELLO_KEY = "bridge_hello";
inline constexpr size_t CHUNK_SIZE = 65536;
inline constexpr size_t HANDSHAKE_LIMIT = 8192;
inline constexpr double ACCEPT_POLL = 0.25;
inline constexpr double HANDSHAKE_TIMEOUT = 15.0;
inline constexpr double CONNECT_TIMEOUT = 15.0;
inline constexpr const char* DEFAULT_HOST = "127.0.0.1";

// The relay was cancelled or closed, a listener failed, or pumping was
// started too early.
class RelayClosed : public std::runtime_error {
 public:
  explicit RelayClosed(const std::string& message) : std::runtime_error(message) {}
};

// Called after every accept poll that timed out; it aborts the wait by
// throwing (its error passes up unchanged).
using Watch = std::function<void()>;

// One line read from a connected socket one byte at a time: up to the line
// feed (not kept), the end of the stream or `limit` bytes, within
// `timeout_s`. Nothing on a socket error or the time-out; the flag
// `complete` tells whether a line feed ended it.
struct HandshakeLine {
  std::string text;
  bool complete = false;
};
std::optional<HandshakeLine> read_line_bytewise(int fd, double timeout_s, size_t limit = HANDSHAKE_LIMIT,
                                                int wake_fd = -1);
// Writes the whole text, never raising SIGPIPE; false on failure.
bool send_all(int fd, std::string_view data);

// The desktop side's handshake: connects to host:port (CONNECT_TIMEOUT),
// sends {"native_attach": 1, "token": token}, reads the answer line and
// gives the connected socket, in blocking mode (the caller owns it). The
// next line on it is the runner's hello. native_attach_failed when the
// connection, the send or the read fails or the answer is no JSON;
// native_auth_failed when the answer is not an object with a true `ok`.
int attach(const std::string& host, int port, const std::string& token, double timeout_s = CONNECT_TIMEOUT);

class NativeRelay {
 public:
  // Draws both tokens (32 random bytes each, URL-safe Base64 without
  // padding) and opens both listeners on `host` (never a wildcard address)
  // with ports the system picks. Socket errors throw std::system_error.
  explicit NativeRelay(const std::string& host = DEFAULT_HOST);
  ~NativeRelay();
  NativeRelay(const NativeRelay&) = delete;
  NativeRelay& operator=(const NativeRelay&) = delete;

  const std::string& host() const { return host_; }
  int attach_port() const { return attach_port_; }
  int child_port() const { return child_port_; }
  const std::string& attach_token() const { return attach_token_; }
  const std::string& child_token() const { return child_token_; }

  // Authenticated accept on the attach listener; keeps the connection,
  // closes the listener and gives the desktop's handshake without `token`.
  // native_attach_timeout (fields seconds, rejected), RelayClosed, or what
  // the watch throws.
  Json wait_for_desktop(double timeout_s, const Watch& watch = nullptr);
  // The same on the child listener; then forwards the handshake without
  // its token to the desktop side when that is attached (a failure to send
  // is ignored) and gives it.
  Json wait_for_child(double timeout_s, const Watch& watch = nullptr);
  // Closes the attach listener, accepts the child side as above, closes the
  // child listener and hands the connection over: the relay keeps no
  // reference to it.
  std::pair<int, Json> adopt_child(double timeout_s, const Watch& watch = nullptr,
                                   const std::string& timeout_code = "native_attach_timeout");
  // Starts the two pump threads (quorvel-relay-d2c, quorvel-relay-c2d).
  // RelayClosed "两侧都连上之后才能转发" unless both sides are attached.
  void start_pump();
  // Joins each pump in turn, each waiting at most `timeout_s` (for ever
  // when not given).
  void wait_pumps(std::optional<double> timeout_s = std::nullopt);
  // Waits at most `timeout_s` until the child side's stream has ended and
  // everything it sent was forwarded; whether it had.
  bool wait_child_drained(double timeout_s);
  // Any thread: sets the cancel flag and shuts the listeners, so that a
  // pending accept ends with RelayClosed.
  void cancel();
  // Idempotent, any thread: cancels, shuts both connections down in both
  // directions (which wakes blocked receives and sends the end of stream to
  // each peer), waits for the pumps and closes every descriptor it holds.
  void close();
  // host, desktop_attached, child_attached, rejected {desktop, child},
  // bytes_to_child, bytes_to_desktop, closed; never a token.
  Json state() const;

 private:
  struct Accepted {
    int fd;
    Json handshake;
  };
  Accepted authenticated_accept(int& listener, const std::string& token, const char* side, double timeout_s,
                                const char* reply_key, const std::string& timeout_code, const Watch& watch);
  void close_listener(int& fd);
  void pump(int src, int dst, std::atomic<long long>& counter, bool child_side);

  std::string host_;
  std::string attach_token_, child_token_;
  int attach_listener_ = -1, child_listener_ = -1;
  int attach_port_ = 0, child_port_ = 0;
  std::atomic<int> attach_sock_{-1}, child_sock_{-1};
  int wake_[2] = {-1, -1};  // written once by cancel(): wakes every poll of the relay
  std::atomic<int> rejected_desktop_{0}, rejected_child_{0};
  std::atomic<bool> cancelled_{false}, closed_{false};
  std::atomic<long long> bytes_to_child_{0}, bytes_to_desktop_{0};
  // Held by the thread inside an accept, so that close() never frees a
  // descriptor that an accept or a handshake read still uses.
  std::mutex accept_mu_;
  std::mutex close_mu_;
  // Guards the listeners' descriptors between cancel() and their closing.
  std::mutex fd_mu_;
  std::thread d2c_, c2d_;
  std::mutex pump_mu_;
  std::condition_variable pump_cv_;
  bool d2c_done_ = false, c2d_done_ = false;
};

}  // namespace quorvel::nativerelay
