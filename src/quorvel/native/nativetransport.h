// The engine's end of one authenticated control connection to a native
// runner: one JSON object per line both ways, one reader thread
// (`quorvel-native-reader`), responses matched to their requests by
// request id, events and hellos handed to `on_event`. A request that timed
// out, or an answer that came back out of step, poisons the transport:
// every later request fails unsent, since a channel that lost its step
// could hand one figure's answer to another figure's request.
//
// Lock order: the send lock before the waiter lock, never the other way.
#pragma once

#include "core/json.h"
#include "quorvel/native/runcodes.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace quorvel::nativetransport {

using core::Json;

// Why a transport or a session ended: a run error code and a detail text.
struct Reason {
  std::string code;
  std::string detail;
  Json to_json() const { return Json{{"code", code}, {"detail", detail}}; }
};

// A request failure of the transport: its run error, and whether the
// request's bytes may have reached the runner without a valid answer
// (the runner may then have released its barrier).
class TransportError : public runcodes::RunError {
 public:
  TransportError(const std::string& code, bool outcome_unknown, std::string detail = "")
      : RunError(code), outcome_unknown(outcome_unknown), detail(std::move(detail)) {}
  bool outcome_unknown;
  std::string detail;
};

// Made with std::make_shared: the reader thread holds a reference.
class NativeTransport : public std::enable_shared_from_this<NativeTransport> {
 public:
  using OnEvent = std::function<void(const Json& frame)>;
  using OnClose = std::function<void(const std::optional<Reason>& reason)>;

  // Takes the connected socket over (it closes it in the end).
  NativeTransport(int fd, OnEvent on_event, OnClose on_close);
  ~NativeTransport();
  NativeTransport(const NativeTransport&) = delete;
  NativeTransport& operator=(const NativeTransport&) = delete;

  // Starts the reader thread, once.
  void start();
  // Sends one request envelope of `fields` ({cmd, stem?, args...}) and
  // waits up to `timeout_s` for its answer frame. TransportError
  // (native_relay_failed, native_session_disconnected) or
  // pool::WorkerError for an answer with `ok` false.
  Json request(const Json& fields, long long generation, long long revision, double timeout_s);
  // One envelope without an answer; a send failure is ignored.
  void send_oneway(const Json& fields, long long generation, long long revision);
  // One non-envelope line; native_session_disconnected when closed or
  // when the send fails.
  void send_line(const Json& object);
  // Shuts the socket down both ways; the transport ends with no reason.
  void close();
  // Waits up to `timeout_s` for the reader to finish; never on itself.
  void join_reader(double timeout_s);
  // Poisons the transport unless it already is.
  void poison_with(const Reason& reason);

  bool closed() const;
  std::optional<Reason> poison() const;
  long long orphan_responses() const { return orphans_.load(); }

 private:
  struct Slot {
    bool woken = false;
    std::optional<Json> frame;
  };
  void reader_loop();
  void die(const std::optional<Reason>& reason);
  void set_poison_locked(const Reason& reason, bool replace);

  int fd_;
  OnEvent on_event_;
  OnClose on_close_;
  std::mutex send_mu_;
  mutable std::mutex waiter_mu_;
  std::condition_variable waiter_cv_;
  std::map<std::string, std::shared_ptr<Slot>> waiters_;
  bool closed_ = false;
  bool dead_ = false;
  std::optional<Reason> poison_;
  std::atomic<long long> orphans_{0};
  std::thread reader_;
  std::atomic<bool> started_{false};
  std::mutex done_mu_;
  std::condition_variable done_cv_;
  bool reader_done_ = false;
};

}  // namespace quorvel::nativetransport
