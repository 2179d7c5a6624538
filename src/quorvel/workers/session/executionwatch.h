// Whether a request entered the user's code, and the per-worker execution
// facts the pool keeps from it.
//
// Two independent facts tell the engine that a request ran the user's code:
// the reply (or the `error` object of a failed reply, or a supervisor
// error's extra data) carrying an `execution_id`, and the marker file the
// worker writes into its output folder the moment that code is entered
// (executionfact.h). Each request of an executing command is wrapped in an
// `ExecutionWatch`, which names the marker in the payload
// (`execution_watch`), polls it while the request runs, and reads the reply.
// When a request that went out may have entered the user's code and neither
// fact came, the worker is marked as not knowing
// (`execution_observation_unknown`); it never concludes that nothing ran.
//
// The facts only move forward in start time: a later execution replaces an
// earlier one, never the reverse, and clears the unknown mark when it
// started after the last unknown dispatch. Every newly recorded execution
// of a safe worker goes to the one registered observer, outside the
// worker's lock, possibly on the polling thread and before the request that
// triggered it has ended; a request ends only after its observer call.
#pragma once

#include "quorvel/workers/session/worker_session.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::pool {

// The commands that may run the user's code ("override" is "render" on the wire).
extern const std::vector<std::string> EXECUTING_COMMANDS;
// Error codes after which the request certainly did not run.
extern const std::vector<std::string> NOTHING_RAN_CODES;
inline constexpr double EXECUTION_POLL_INTERVAL = 0.05;
inline constexpr double EXECUTION_JOIN_WAIT = 1.0;
inline constexpr const char* EXECUTION_POLL_THREAD = "quorvel-execution-observe";

struct ExecutionSnapshot {
  std::optional<std::string> execution_id;
  long long execution_started_ns = 0;
  bool execution_observation_unknown = false;
  long long execution_unknown_started_ns = 0;
};
ExecutionSnapshot execution_facts(WorkerSession& worker);

// Called with the worker and the id of every newly recorded execution of a
// safe worker; an exception is logged and swallowed.
using ExecutionObserver = std::function<void(WorkerSession& worker, const std::string& execution_id)>;
void register_execution_observer(ExecutionObserver observer);  // an empty function clears it
ExecutionObserver installed_execution_observer();

// The start time of an execution id (ns of the shared monotonic clock);
// consumers order executions by it, never by session generations.
long long execution_started_ns(const std::string& execution_id);
// Reads every live marker of the worker and returns its latest execution.
std::optional<std::string> refresh_execution(WorkerSession& worker);
// Whether a dispatch that may be running the user's code still lacks both facts.
bool execution_inflight_unobserved(WorkerSession& worker);
// The stop hook, when a worker is shut down or killed: reads every live
// marker, then marks every live dispatch that is still without a fact.
void stopped_execution(WorkerSession& worker);
// Records an execution id on the worker by the forward-only rule; true when
// it became the worker's latest (the observer was then called).
bool record_execution(WorkerSession& worker, const std::string& execution_id);

// One request's watch, for the scope of the request. With a key (an
// executing command on a worker with an output folder) the watch is live
// in the worker's map and polled every 0.05 s on a thread of its own while it lasts (a kept
// thread, core/threadcache.h).
class ExecutionWatch {
 public:
  ExecutionWatch(WorkerSession& worker, const std::string& command);
  ~ExecutionWatch();
  ExecutionWatch(const ExecutionWatch&) = delete;
  ExecutionWatch& operator=(const ExecutionWatch&) = delete;

  // The key that goes into the payload as `execution_watch`.
  const std::optional<std::string>& key() const { return key_; }
  // Whether the request may enter the user's code: a direct worker that has
  // not built yet, or any supervised worker (the supervisor may have
  // reopened it, so that any request rebuilds first).
  bool can_start() const { return can_start_; }
  // Right before the request goes out.
  void sent();
  // A reply, a reply's `error` object or a supervisor error's extra data:
  // an `execution_id` that is null or an id acknowledges the request; an id
  // is also recorded.
  void acknowledge(const Json& data);
  // Ends the watch (the destructor does it too): stops the poller, reads the
  // marker once more, marks the dispatch unknown unless the request failed
  // with a code that proves nothing ran, and deletes the marker.
  void finish(const std::optional<std::string>& error_code = std::nullopt);

 private:
  friend std::optional<std::string> refresh_execution(WorkerSession& worker);
  friend bool execution_inflight_unobserved(WorkerSession& worker);
  friend void stopped_execution(WorkerSession& worker);
  struct Poller;
  // An id read from the marker of `key`: the watch (when still live) has
  // observed it, and it is recorded.
  static void observe(WorkerSession& worker, const std::string& key, const std::string& execution_id);
  void stop_poller();
  void refresh();
  void mark_unknown();  // under the worker's execution lock

  WorkerSession& worker_;
  std::optional<std::string> key_;
  bool can_start_ = false;
  // Under the worker's execution lock.
  bool sent_ = false;
  long long sent_ns_ = 0;
  bool acknowledged_ = false;
  bool observed_ = false;
  bool finished_ = false;
  std::shared_ptr<Poller> poller_;
};

}  // namespace quorvel::pool
