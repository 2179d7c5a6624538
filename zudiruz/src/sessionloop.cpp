#include "sessionloop.h"

#include "roundtrip.h"

#include <cmath>
#include <thread>

namespace quorvel::zudiruz {

namespace {

// Milliseconds as whole seconds, a tie going to the even neighbour.
std::string seconds_text(std::uint64_t ms) {
  double s = std::nearbyint(static_cast<double>(ms) / 1000.0);  // default rounding: to nearest, ties to even
  return std::to_string(static_cast<long long>(s));
}

SupervisorResponse answer_of(const std::string& request_id, RoundTripResult result) {
  if (auto* fields = std::get_if<Value>(&result)) return SupervisorResponse::success(request_id, std::move(*fields));
  return SupervisorResponse::failure(request_id, std::get<ErrorInfo>(std::move(result)));
}

// Starts and greets a new worker; the error when that fails.
std::optional<ErrorInfo> start_worker(SessionShared& sh, EventSender& events_tx, EventReceiver& events_rx) {
  while (events_rx.try_recv()) {
  }
  const std::uint64_t gen = sh.generation.fetch_add(1) + 1;
  sh.render_revision.store(0);
  std::string error;
  std::unique_ptr<WorkerProcess> worker = spawn_worker(sh.spec, gen, events_tx, error);
  if (!worker) {
    std::string program = sh.spec.argv.empty() ? std::string() : sh.spec.argv[0];
    return ErrorInfo::make_owned("spawn_failed", false, "渲染进程启动失败: " + error + "（命令 " + program + "）");
  }
  std::unique_ptr<WorkerProcess> old;
  {
    std::lock_guard<std::mutex> lock(sh.worker_mu);
    old = std::move(sh.worker_slot);
    sh.worker_slot = std::move(worker);
  }
  old.reset();  // an exited worker: reaped here
  RoundTripResult hs = worker_round_trip(sh, events_rx, "ping", std::nullopt, Value::object(),
                                         std::chrono::milliseconds(sh.spec.handshake_timeout_ms), std::nullopt);
  if (std::holds_alternative<Value>(hs)) return std::nullopt;
  ErrorInfo e = std::get<ErrorInfo>(std::move(hs));
  if (e.code == "worker_timeout") {
    e = ErrorInfo::make_owned("handshake_timeout", true,
                              "渲染进程在 " + seconds_text(sh.spec.handshake_timeout_ms) + " 秒内没有应答握手，已终止");
  }
  take_and_kill_worker(sh);
  return e;
}

void close_session(SessionShared& sh, std::unique_lock<std::mutex>& lock) {
  sh.accepting = false;
  std::deque<QueuedRequest> pending;
  pending.swap(sh.queue);
  CloseRequest close = std::move(*sh.close_request);
  sh.close_request.reset();
  lock.unlock();

  for (const auto& entry : pending) {
    sh.send_stamped(SupervisorResponse::failure(entry.request_id,
                                                ErrorInfo::make("session_dead", true, "渲染会话已关闭，请重新打开")));
  }
  if (!close.force) {
    bool sent = false;
    {
      std::lock_guard<std::mutex> wlock(sh.worker_mu);
      if (sh.worker_slot) {
        Envelope env = encode_worker_envelope("shutdown", sh.generation.load(), 0, make_worker_request_id(),
                                              std::nullopt, Value::object());
        send_line(*sh.worker_slot, env.line);
        sent = true;
      }
    }
    if (sent) {
      auto deadline = Clock::now() + close.wait;
      while (Clock::now() < deadline) {
        {
          std::lock_guard<std::mutex> wlock(sh.worker_mu);
          if (!sh.worker_slot || !is_running(*sh.worker_slot)) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  }
  take_and_kill_worker(sh);
  if (close.reply_request_id) {
    Value fields = Value::object();
    fields.set("closed", Value::boolean(true));
    sh.send_stamped(SupervisorResponse::success(*close.reply_request_id, std::move(fields)));
  }
}

}  // namespace

void session_loop(std::shared_ptr<SessionShared> shared, EventSender events_tx, EventReceiver events_rx) {
  SessionShared& sh = *shared;
  while (true) {
    std::unique_lock<std::mutex> lock(sh.state_mu);
    sh.wakeup.wait(lock, [&] { return sh.close_request.has_value() || !sh.queue.empty(); });
    if (sh.close_request) {
      close_session(sh, lock);
      return;
    }
    QueuedRequest entry = std::move(sh.queue.front());
    sh.queue.pop_front();
    sh.in_flight_id = entry.request_id;
    sh.cancel_in_flight = false;
    lock.unlock();

    bool running;
    {
      std::lock_guard<std::mutex> wlock(sh.worker_mu);
      running = sh.worker_slot && is_running(*sh.worker_slot);
    }
    std::optional<SupervisorResponse> answer;
    if (!running) {
      if (auto failure = start_worker(sh, events_tx, events_rx))
        answer = SupervisorResponse::failure(entry.request_id, std::move(*failure));
    }
    if (!answer) {
      if (entry.is_open_entry()) {
        Value fields = Value::object();
        fields.set("session_id", Value::string(sh.session_id));
        fields.set("spec_hash", Value::string(spawn_spec_hash(sh.spec)));
        std::uint64_t pid = 0;
        {
          std::lock_guard<std::mutex> wlock(sh.worker_mu);
          if (sh.worker_slot) pid = sh.worker_slot->pid();
        }
        fields.set("pid", Value::number(pid));
        fields.set("worker_protocol_version", Value::number(WORKER_PROTOCOL_VERSION));
        answer = SupervisorResponse::success(entry.request_id, std::move(fields));
      } else {
        RoundTripResult result = worker_round_trip(sh, events_rx, entry.op, entry.stem, entry.payload, entry.timeout,
                                                   entry.idle_timeout);
        if (std::holds_alternative<Value>(result) && entry.op == "render") sh.render_revision.fetch_add(1);
        answer = answer_of(entry.request_id, std::move(result));
      }
    }

    lock.lock();
    sh.in_flight_id.reset();
    sh.last_used = Clock::now();
    if (entry.is_open_entry() && answer->ok && sh.queue.empty()) sh.lease_until = sh.last_used + sh.lease;
    lock.unlock();
    sh.send_stamped(std::move(*answer));
  }
}

}  // namespace quorvel::zudiruz
