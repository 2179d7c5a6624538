// The shell's HTTP client with TLS, over the libcurl multi interface: the
// transfers of one task run interleaved on that task's thread, and the
// task waits on the first of them to end (or a time-out). Certificates are
// always verified, against the CA file and folder that SSL_CERT_FILE and
// SSL_CERT_DIR name when they are set (each replaces its half of the
// system store, as for the curl tool), else against the system store.
// Redirects are the shell's own rule per request: followed up to a count,
// followed only to the same host and port as a given address, or never
// (then the redirect answer is the response). The proxy variables of the
// environment are honoured.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::shell::httpclient {

enum class Redirects { Follow, SameHostAndPort, Never };

struct Request {
  std::string url;
  // "Name: value" lines.
  std::vector<std::string> headers;
  std::string user_agent;
  std::chrono::milliseconds connect_timeout{10000};
  // Over every hop of the request; none: no total limit.
  std::optional<std::chrono::milliseconds> total_timeout;
  Redirects redirects = Redirects::Follow;
  // SameHostAndPort: the address whose host and port a followed redirect keeps.
  std::string redirect_base;
  // Follow: the longest chain; a longer one fails the request.
  int max_redirects = 10;
  bool https_only = false;
};

struct Error {
  // Timeout: the request timed out; Status: an error status; Decode: the
  // body could not be decoded; Other: connecting, sending, the redirect
  // chain, reading the body, a stop asked by the receiver.
  enum class Class { Timeout, Status, Decode, Other };
  Class cls = Class::Other;
  std::string text;
};

// The head of the final response.
struct Head {
  long status = 0;
  std::optional<uint64_t> content_length;
  std::string url;
};

// What a transfer tells its receiver, always on the task's thread.
class Receiver {
 public:
  virtual ~Receiver() = default;
  // False stops the transfer before its body.
  virtual bool on_head(const Head& head) = 0;
  // A piece of the final response's body as it arrived; false stops it.
  virtual bool on_body(std::string_view piece) = 0;
  // Once, at the end: nothing for a complete body, else the error (a stop
  // asked by the receiver ends with Class::Other).
  virtual void on_end(const std::optional<Error>& error) = 0;
};

class Transfer;

// One task's transfers.
class Loop {
 public:
  Loop();
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Starts a request; the receiver must outlive the transfer. Dropping the
  // transfer abandons it (the receiver hears nothing more); every transfer
  // is dropped before its loop, and never from a receiver's call. A
  // request that cannot start calls on_end before this returns.
  std::unique_ptr<Transfer> start(const Request& request, Receiver& receiver);
  // Moves every transfer on; waits at most `wait` for the network when none
  // ended. Receivers are called from here.
  void run_once(std::chrono::milliseconds wait);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

class Transfer {
 public:
  ~Transfer();
  bool ended() const;

  struct State;

 private:
  friend class Loop;
  explicit Transfer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The value of a Content-Length header when it is visible ASCII (or tab)
// and a plain unsigned 64-bit decimal with at most one leading "+".
std::optional<uint64_t> parse_content_length(std::string_view value);

}  // namespace quorvel::shell::httpclient
