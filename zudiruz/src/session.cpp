/*
 * Holds the operations that other threads perform on a render session, while a detached thread per
 * session runs session_loop over the same SessionShared. Requests enter a bounded queue under
 * state_mu, and the loop is woken through wakeup. The worker has its own lock, worker_mu, so that
 * a cancel or a forced close can kill it while the loop is waiting for its reply. The error
 * builders at the end turn worker replies and timeouts into the ErrorInfo that clients see.
 */
#include "session.h"

#include "sessionloop.h"

#include <system_error>
#include <thread>

namespace quorvel::zudiruz {

// The generation is read at sending time, so the stamp shows the worker generation current then,
// not the one at the time of queuing.
void SessionShared::send_stamped(SupervisorResponse response) {
  response.with_session(session_id, generation.load());
  response_sender.send(std::move(response));
}

// Returns before the worker is up: opening is itself the first queued request. Null means the
// session thread could not be started, with the reason in error.
SessionHandle open_render_session(const std::string& session_id, WorkerSpawnSpec spec, ResponseSender sender,
                                  std::uint64_t max_queue, std::chrono::milliseconds lease,
                                  const std::string& open_request_id, std::string& error) {
  auto shared = std::make_shared<SessionShared>();
  shared->response_sender = std::move(sender);
  shared->session_id = session_id;
  shared->lease = lease;
  shared->max_queue = max_queue;
  // Queued before the thread exists, so it needs no lock and runs ahead of any later request. Its
  // timeout must be taken before spec is moved away below.
  QueuedRequest open;
  open.request_id = open_request_id;
  open.merge_key.kind = MergeKey::Kind::Open;
  open.op = "open_session";
  open.timeout = std::chrono::milliseconds(spec.handshake_timeout_ms);
  shared->queue.push_back(std::move(open));
  shared->spec = std::move(spec);

  auto session = std::make_shared<RenderSession>();
  session->session_id = session_id;
  session->spec_hash = spawn_spec_hash(shared->spec);
  session->label = shared->spec.label;
  session->shared = shared;

  auto [events_tx, events_rx] = make_channel<WorkerEvent>();
  try {
    // The thread holds its own shared_ptr, so the shared state outlives a dropped RenderSession
    // until the loop returns. It also owns both ends of the event channel.
    std::thread([shared, tx = std::move(events_tx), rx = std::move(events_rx)]() mutable {
      set_thread_name("zudiruz-session-" + shared->session_id);
      session_loop(std::move(shared), std::move(tx), std::move(rx));
    }).detach();
  } catch (const std::system_error& e) {
    error = e.what();
    return nullptr;
  }
  return session;
}

std::optional<ErrorInfo> enqueue_request(RenderSession& session, QueuedRequest request) {
  SessionShared& sh = *session.shared;
  std::optional<std::string> superseded;
  {
    std::lock_guard<std::mutex> lock(sh.state_mu);
    if (!sh.accepting)
      return ErrorInfo::make_owned("session_dead", true, "渲染会话 " + sh.session_id + " 已关闭，请重新打开");
    sh.last_used = Clock::now();
    // A real request ends the grace period granted by acquire_reference; from here on the queue
    // and the in-flight id keep the session from eviction.
    sh.lease_until.reset();
    // A newer request with the same key takes over the older one's place in the queue. With A(k1),
    // B(k2) waiting, C(k1) gives C, B and A is answered as superseded. The length stays the same,
    // so this works on a full queue too, and the loop needs no wakeup because the queue was not
    // empty.
    if (request.merge_key.kind == MergeKey::Kind::Key) {
      for (auto& entry : sh.queue) {
        if (entry.merge_key.kind == MergeKey::Kind::Key && entry.merge_key.key == request.merge_key.key) {
          // The old id must be saved before the entry is overwritten, as it is needed for the
          // answer sent after the lock is released.
          superseded = entry.request_id;
          entry = std::move(request);
          break;
        }
      }
    }
    if (!superseded) {
      if (sh.queue.size() >= sh.max_queue)
        return ErrorInfo::make_owned("queue_full", true,
                                     "渲染队列已满（" + std::to_string(sh.max_queue) + " 条在排队），请稍后重试");
      sh.queue.push_back(std::move(request));
      sh.wakeup.notify_one();
      return std::nullopt;
    }
  }
  sh.send_stamped(SupervisorResponse::failure(
      *superseded, ErrorInfo::make("queue_superseded", false, "同一张图上有更新的渲染请求，这一条已被顶替")));
  return std::nullopt;
}

// A waiting request is removed and answered here. For a running one only the worker is killed;
// worker_round_trip then sees the end of output and gives the answer.
std::string cancel_request(RenderSession& session, const std::string& target) {
  SessionShared& sh = *session.shared;
  {
    std::unique_lock<std::mutex> lock(sh.state_mu);
    for (auto it = sh.queue.begin(); it != sh.queue.end(); ++it) {
      if (it->request_id == target) {
        sh.queue.erase(it);
        lock.unlock();
        sh.send_stamped(SupervisorResponse::failure(target, ErrorInfo::make("cancelled", false, "请求在排队时被取消")));
        return "queued_removed";
      }
    }
    if (sh.in_flight_id != target) return "unknown";
    // Set before the kill, since worker_round_trip reads the flag when the output ends; in the
    // other order it could report a dead session instead of a cancellation.
    sh.cancel_in_flight = true;
  }
  kill_worker_now(sh);
  return "in_flight_killed";
}

void post_close_request(RenderSession& session, std::optional<std::string> reply_request_id, bool force,
                        std::chrono::milliseconds wait) {
  SessionShared& sh = *session.shared;
  {
    std::lock_guard<std::mutex> lock(sh.state_mu);
    sh.accepting = false;
    // The first close request stays in force with its reply id and wait. A later forced one can
    // still kill the worker below.
    if (!sh.close_request) sh.close_request = CloseRequest{std::move(reply_request_id), force, wait};
  }
  if (force) kill_worker_now(sh);
  sh.wakeup.notify_all();
}

// The lease covers the gap between opening a session and its first request, when it would
// otherwise look idle and could be evicted.
std::uint64_t acquire_reference(RenderSession& session) {
  auto until = Clock::now() + session.shared->lease;
  {
    std::lock_guard<std::mutex> lock(session.shared->state_mu);
    session.shared->lease_until = until;
  }
  std::lock_guard<std::mutex> lock(session.refs_mu);
  return ++session.refs;
}

bool release_reference(RenderSession& session) {
  std::lock_guard<std::mutex> lock(session.refs_mu);
  std::uint64_t r = session.refs;
  session.refs = r > 0 ? r - 1 : 0;
  // True when no reference remains: 2 becomes 1 and gives false, 1 becomes 0 and gives true. A
  // count of 0 stays 0 and also gives true.
  return r <= 1;
}

Value session_info(RenderSession& session) {
  SessionShared& sh = *session.shared;
  Value obj = Value::object();
  std::lock_guard<std::mutex> lock(sh.state_mu);
  obj.set("session_id", Value::string(session.session_id));
  obj.set("spec_hash", Value::string(session.spec_hash));
  obj.set("label", Value::string(session.label));
  obj.set("generation", Value::number(sh.generation.load()));
  obj.set("queued", Value::number(static_cast<std::uint64_t>(sh.queue.size())));
  obj.set("in_flight", sh.in_flight_id ? Value::string(*sh.in_flight_id) : Value());
  // Taken while state_mu is held; code that needs both locks must keep this order to avoid a
  // deadlock.
  std::lock_guard<std::mutex> refs_lock(session.refs_mu);
  obj.set("refs", Value::number(session.refs));
  return obj;
}

// The reference count plays no part here: an idle session with an empty queue and no running lease
// may go even while it is referenced.
bool is_evictable(RenderSession& session) {
  SessionShared& sh = *session.shared;
  std::lock_guard<std::mutex> lock(sh.state_mu);
  return !sh.in_flight_id && sh.queue.empty() && (!sh.lease_until || *sh.lease_until <= Clock::now());
}

Clock::time_point last_used_at(RenderSession& session) {
  std::lock_guard<std::mutex> lock(session.shared->state_mu);
  return session.shared->last_used;
}

// Leaves the dead worker in its slot, so that the waiting round trip can still collect it and
// describe its exit.
void kill_worker_now(SessionShared& sh) {
  std::lock_guard<std::mutex> lock(sh.worker_mu);
  if (sh.worker_slot) kill_and_reap_worker(*sh.worker_slot);
}

// Empties the slot as well, so the next round trip finds no worker and reports a dead session.
void take_and_kill_worker(SessionShared& sh) {
  std::lock_guard<std::mutex> lock(sh.worker_mu);
  std::unique_ptr<WorkerProcess> worker = std::move(sh.worker_slot);
  worker.reset();  // kills and reaps
}

// Starts from defaults and takes over each member only if it has the right type. An error of
// {"code":"x","message":5,"step":3} keeps the default message and yields code "x" and an extra of
// {"step":3}.
ErrorInfo worker_error_info(const Value& reply) {
  ErrorInfo e = ErrorInfo::make("internal", false, "worker 错误");
  auto reply_traceback = [&]() -> std::string {
    if (!reply.is_object()) return {};
    const Value* tb = reply.find("traceback");
    return tb && tb->is_string() ? tb->text() : std::string();
  };
  const Value* err = reply.is_object() ? reply.find("error") : nullptr;
  if (err && err->is_object()) {
    if (const Value* v = err->find("code"); v && v->is_string()) e.code = v->text();
    if (const Value* v = err->find("message"); v && v->is_string()) e.message = v->text();
    if (const Value* v = err->find("retryable"); v && v->is_bool()) e.retryable = v->as_bool();
    if (const Value* v = err->find("traceback"); v && v->is_string()) e.traceback = v->text();
    Value extra = Value::object();
    for (const auto& [key, val] : err->members()) {
      if (key == "code" || key == "retryable" || key == "message" || key == "traceback") continue;
      extra.set(key, val);
    }
    // Without further members extra stays null, the form ErrorInfo uses for nothing to merge.
    if (extra.size() > 0) e.extra = std::move(extra);
  } else if (err && err->is_string()) {
    e.message = err->text();
    e.traceback = reply_traceback();
  } else {
    e.traceback = reply_traceback();
  }
  return e;
}

ErrorInfo timeout_error(SessionShared& sh, std::uint64_t elapsed_seconds, Clock::duration silent,
                        std::optional<std::chrono::milliseconds> idle_limit) {
  bool reached;
  {
    std::lock_guard<std::mutex> lock(sh.worker_mu);
    // Must be read before the worker is taken below. It tells a script that hangs from a request
    // that never got into the pipe; an empty slot counts as reached.
    reached = !sh.worker_slot || sh.worker_slot->written();
  }
  take_and_kill_worker(sh);
  std::string message;
  if (!idle_limit) {
    message = "渲染超时（等了 " + std::to_string(elapsed_seconds) + " 秒）。" +
              (reached ? "脚本可能陷入死循环，或这一步本身极慢" : "请求还没写进渲染进程的管道，它很可能已经不在读 stdin 了") +
              "；渲染会话已重启，可以重试。";
  } else if (silent >= *idle_limit) {
    // Whole minutes, rounded down: 150 s of silence is shown as 2.
    auto minutes = std::chrono::duration_cast<std::chrono::seconds>(silent).count() / 60;
    message = "脚本连着 " + std::to_string(minutes) +
              " 分钟没有任何输出，当作卡住处理，渲染会话已重启。展开输出看它最后停在哪一步；如果它本来就要静默算很久，在那一段里打一行进度输出，Quorvel 就会一直等下去。";
  } else {
    message = "脚本已经跑了 " + std::to_string(elapsed_seconds / 3600) +
              " 小时还没结束，到了上限，渲染会话已重启。它一直有输出，所以不是卡死——多半是循环停不下来。展开输出看它在重复什么。";
  }
  return ErrorInfo::make_owned("worker_timeout", true, std::move(message));
}

}  // namespace quorvel::zudiruz
