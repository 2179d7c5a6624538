// Render sessions: the record that the session table holds, the queue of
// requests that the session thread serves one at a time, and the
// operations the dispatcher uses on it (enqueue with supersede, cancel,
// close, sharing by reference count with a lease, listing, eviction test),
// plus the error records of worker replies and time-outs.
#pragma once

#include "channel.h"
#include "protocol.h"
#include "workerproc.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quorvel::zudiruz {

using Clock = std::chrono::steady_clock;
using ResponseSender = Sender<SupervisorResponse>;

struct MergeKey {
  enum class Kind { None, Key, Open };
  Kind kind = Kind::None;
  std::string key;
};

struct QueuedRequest {
  std::string request_id;
  std::optional<std::string> stem;
  MergeKey merge_key;
  std::string op;
  std::chrono::milliseconds timeout{0};
  std::optional<std::chrono::milliseconds> idle_timeout;
  Value payload = Value::object();

  bool is_open_entry() const { return merge_key.kind == MergeKey::Kind::Open; }
};

struct CloseRequest {
  std::optional<std::string> reply_request_id;
  bool force = false;
  std::chrono::milliseconds wait{0};
};

struct SessionShared {
  ResponseSender response_sender;
  std::string session_id;
  WorkerSpawnSpec spec;
  std::chrono::milliseconds lease{0};
  std::uint64_t max_queue = 1;

  std::mutex state_mu;
  std::condition_variable wakeup;
  std::deque<QueuedRequest> queue;
  std::optional<std::string> in_flight_id;
  std::optional<CloseRequest> close_request;
  Clock::time_point last_used = Clock::now();
  std::optional<Clock::time_point> lease_until;
  bool cancel_in_flight = false;
  bool accepting = true;

  std::atomic<std::uint64_t> generation{0};
  std::atomic<std::uint64_t> render_revision{0};

  std::mutex worker_mu;
  std::unique_ptr<WorkerProcess> worker_slot;

  // Sends a response stamped with this session's id and current generation;
  // a closed channel drops it.
  void send_stamped(SupervisorResponse response);
};

struct RenderSession {
  std::string session_id;
  std::string spec_hash;
  std::string label;
  std::shared_ptr<SessionShared> shared;
  std::mutex refs_mu;
  std::uint64_t refs = 1;
};

using SessionHandle = std::shared_ptr<RenderSession>;

// Starts the session thread; nothing and the system error when it cannot.
SessionHandle open_render_session(const std::string& session_id, WorkerSpawnSpec spec, ResponseSender sender,
                                  std::uint64_t max_queue, std::chrono::milliseconds lease,
                                  const std::string& open_request_id, std::string& error);

// Nothing when accepted, else the refusal.
std::optional<ErrorInfo> enqueue_request(RenderSession& session, QueuedRequest request);
// "queued_removed", "in_flight_killed" or "unknown".
std::string cancel_request(RenderSession& session, const std::string& target_request_id);
void post_close_request(RenderSession& session, std::optional<std::string> reply_request_id, bool force,
                        std::chrono::milliseconds wait);
std::uint64_t acquire_reference(RenderSession& session);
// True when the released reference was the last.
bool release_reference(RenderSession& session);
Value session_info(RenderSession& session);
bool is_evictable(RenderSession& session);
Clock::time_point last_used_at(RenderSession& session);

void kill_worker_now(SessionShared& shared);
void take_and_kill_worker(SessionShared& shared);

ErrorInfo worker_error_info(const Value& reply);
ErrorInfo timeout_error(SessionShared& shared, std::uint64_t elapsed_seconds, Clock::duration silent,
                        std::optional<std::chrono::milliseconds> idle_limit);

}  // namespace quorvel::zudiruz
