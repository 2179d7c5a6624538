/*
 * Exchanges JSON lines with the runner over one socket, with callers on their own threads and a
 * single reader thread. A request registers a slot under its id, writes its line and sleeps; the
 * reader hands event frames to the handler, fills the slot that matches a reply, and counts other
 * frames as orphans. `waiter_mu_` guards the slots, the closed flag and the poison, while
 * `send_mu_` keeps lines whole and is taken first where both are needed. After a timeout or a
 * broken reply the poison makes every later request fail before it is sent. The end passes through
 * `die`, which wakes all waiters and calls `on_close` once.
 */
#include "quorvel/native/nativetransport.h"

#include "core/log.h"
#include "core/process.h"
#include "quorvel/workers/wire/protocol.h"
#include "quorvel/workers/wire/worker_error.h"

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>

namespace quorvel::nativetransport {

namespace {

std::string line_of(const Json& value) { return core::dump_compact(value) + "\n"; }

bool blank(const std::string& s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\f' && c != '\v') return false;
  return true;
}

}  // namespace

// Takes over `fd`. It is closed only in the destructor; everything else just shuts the socket
// down, so the number cannot be reused while the reader still holds it.
NativeTransport::NativeTransport(int fd, OnEvent on_event, OnClose on_close)
    : fd_(fd), on_event_(std::move(on_event)), on_close_(std::move(on_close)) {}

NativeTransport::~NativeTransport() {
  close();
  if (reader_.joinable()) {
    // The reader's own reference may be the last one, and then this runs on the reader thread.
    // Joining itself would fail, so it detaches.
    if (reader_.get_id() == std::this_thread::get_id()) reader_.detach();
    else reader_.join();
  }
  if (fd_ >= 0) ::close(fd_);
}

void NativeTransport::start() {
  // A second call does nothing. The object must already be held by a `shared_ptr`, or
  // `shared_from_this` throws.
  if (started_.exchange(true)) return;
  // The reader keeps the transport alive until it has finished.
  auto self = shared_from_this();
  reader_ = std::thread([self] {
    pthread_setname_np(pthread_self(), "quorvel-native-reader");
    self->reader_loop();
  });
}

bool NativeTransport::closed() const {
  std::lock_guard<std::mutex> g(waiter_mu_);
  return closed_;
}

std::optional<Reason> NativeTransport::poison() const {
  std::lock_guard<std::mutex> g(waiter_mu_);
  return poison_;
}

void NativeTransport::set_poison_locked(const Reason& reason, bool replace) {
  // The first reason is kept, since later failures mostly follow from it; `replace` is for a
  // broken reply.
  if (!poison_ || replace) poison_ = reason;
}

void NativeTransport::poison_with(const Reason& reason) {
  std::lock_guard<std::mutex> g(waiter_mu_);
  set_poison_locked(reason, false);
}

void NativeTransport::reader_loop() {
  core::LineReader reader(fd_);
  std::optional<Reason> reason;
  std::string line;
  while (true) {
    auto st = reader.read_line(line, std::chrono::milliseconds(-1));
    if (st == core::LineReader::Status::Eof) break;
    if (st != core::LineReader::Status::Line) {
      reason = Reason{runcodes::NATIVE_SESSION_DISCONNECTED,
                      st == core::LineReader::Status::TooLong ? "帧太长" : "读取控制连接失败"};
      break;
    }
    if (blank(line)) continue;
    Json frame;
    try {
      frame = core::parse_json(line);
    } catch (const std::exception& e) {
      reason = Reason{runcodes::NATIVE_RELAY_FAILED, std::string("坏帧: ") + e.what()};
      break;
    }
    if (!frame.is_object()) {
      reason = Reason{runcodes::NATIVE_RELAY_FAILED, "帧不是 JSON 对象"};
      break;
    }
    if (frame.contains("bridge_event") || frame.contains("bridge_hello")) {
      // The handler runs on the reader thread with no lock held. It must not wait for a request's
      // answer, because only this thread could deliver it. An exception is logged and reading goes
      // on.
      if (on_event_) {
        try {
          on_event_(frame);
        } catch (const std::exception& e) {
          log::warning("native", "控制帧处理失败: %s", e.what());
        }
      }
      continue;
    }
    std::shared_ptr<Slot> slot;
    {
      std::lock_guard<std::mutex> g(waiter_mu_);
      auto rid = frame.find("request_id");
      if (rid != frame.end() && rid->is_string()) {
        auto it = waiters_.find(rid->get<std::string>());
        if (it != waiters_.end()) {
          slot = it->second;
          // Taken out under the lock, so a second reply with the same id becomes an orphan. The
          // caller still shares the slot.
          waiters_.erase(it);
          slot->frame = std::move(frame);
          slot->woken = true;
        }
      }
      if (!slot) orphans_.fetch_add(1);
    }
    // All requests sleep on one condition variable, so all are woken and each checks its own slot.
    if (slot) waiter_cv_.notify_all();
  }
  die(reason);
  // Finished: every frame was handled and `on_close` has returned.
  {
    std::lock_guard<std::mutex> g(done_mu_);
    reader_done_ = true;
  }
  done_cv_.notify_all();
}

void NativeTransport::die(const std::optional<Reason>& reason) {
  {
    std::lock_guard<std::mutex> g(waiter_mu_);
    // `dead_` is separate from `closed_` because `close` sets the latter first, and the waiters
    // must still be woken afterwards.
    if (dead_) return;
    dead_ = true;
    closed_ = true;
    if (reason) set_poison_locked(*reason, false);
    // Woken without a frame, a request knows that the connection ended.
    for (auto& [id, slot] : waiters_) slot->woken = true;
    waiters_.clear();
  }
  waiter_cv_.notify_all();
  ::shutdown(fd_, SHUT_RDWR);
  // Called without the lock, so the callback can use `closed` or `poison`, which take it.
  if (on_close_) {
    try {
      on_close_(reason);
    } catch (const std::exception& e) {
      log::warning("native", "控制连接关闭处理失败: %s", e.what());
    }
  }
}

Json NativeTransport::request(const Json& fields, long long generation, long long revision, double timeout_s) {
  {
    std::lock_guard<std::mutex> g(waiter_mu_);
    if (poison_) throw TransportError(runcodes::NATIVE_RELAY_FAILED, false, poison_->detail);
    if (closed_) throw TransportError(runcodes::NATIVE_SESSION_DISCONNECTED, false);
  }
  const Json env = pool::build_envelope(fields, generation, revision);
  const std::string rid = env["request_id"].get<std::string>();
  const std::string line = line_of(env);
  auto slot = std::make_shared<Slot>();
  {
    std::lock_guard<std::mutex> s(send_mu_);
    {
      // Checked again because another thread may have closed or poisoned the transport during the
      // wait for `send_mu_`. The slot is registered before the write, as the reply can arrive
      // before the write returns.
      std::lock_guard<std::mutex> g(waiter_mu_);
      if (poison_) throw TransportError(runcodes::NATIVE_RELAY_FAILED, false, poison_->detail);
      if (closed_) throw TransportError(runcodes::NATIVE_SESSION_DISCONNECTED, false);
      waiters_[rid] = slot;
    }
    // Part of the line may have gone out, so the outcome is unknown and later requests are
    // refused.
    if (!core::write_no_sigpipe(fd_, line)) {
      std::lock_guard<std::mutex> g(waiter_mu_);
      waiters_.erase(rid);
      set_poison_locked({runcodes::NATIVE_SESSION_DISCONNECTED, "请求发送失败，执行结果未知"}, false);
      throw TransportError(runcodes::NATIVE_SESSION_DISCONNECTED, true, "请求发送失败，执行结果未知");
    }
  }
  Json frame;
  {
    std::unique_lock<std::mutex> g(waiter_mu_);
    // The time starts after the write, so waiting for other senders does not count. A negative
    // timeout becomes zero.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::microseconds(static_cast<long long>(std::max(0.0, timeout_s) * 1e6));
    if (!waiter_cv_.wait_until(g, deadline, [&] { return slot->woken; })) {
      waiters_.erase(rid);
      const std::string detail = "请求超时（" + std::to_string(static_cast<long long>(timeout_s)) + "s）";
      set_poison_locked({runcodes::NATIVE_RELAY_FAILED, detail}, false);
      throw TransportError(runcodes::NATIVE_RELAY_FAILED, true, detail);
    }
    if (!slot->frame) throw TransportError(runcodes::NATIVE_SESSION_DISCONNECTED, true, "控制连接已断开");
    frame = std::move(*slot->frame);
  }
  // Always throws, so the code after each check can rely on it having held. It overwrites an
  // earlier poison.
  auto bad = [&](const std::string& detail) {
    {
      std::lock_guard<std::mutex> g(waiter_mu_);
      set_poison_locked({runcodes::NATIVE_RELAY_FAILED, detail}, true);
    }
    throw TransportError(runcodes::NATIVE_RELAY_FAILED, true, detail);
  };
  const Json got_id = frame.value("request_id", Json(nullptr));
  const Json got_version = frame.value("protocol_version", Json(nullptr));
  const bool version_ok = got_version.is_number_integer() && got_version.get<long long>() == pool::PROTOCOL_VERSION;
  if (got_id != Json(rid) || !version_ok)
    bad("回显对不上: " + core::dump_json(got_id) + " " + core::dump_json(got_version));
  auto ok = frame.find("ok");
  if (ok == frame.end() || !ok->is_boolean()) bad("响应缺少有效的成功或失败结果");
  Json error = frame.value("error", Json(nullptr));
  // A failure the runner reports itself is a valid reply, so it does not poison.
  if (!ok->get<bool>()) {
    if (!(error.is_null() || error.is_object())) bad("响应缺少有效的成功或失败结果");
    if (error.is_null()) error = Json::object();
    // The type is tested first because reading a non-string as a string would throw. Such a field
    // becomes empty.
    std::string message = error.value("message", Json("")).is_string() ? error.value("message", "") : "";
    std::string tb = error.value("traceback", Json("")).is_string() ? error.value("traceback", "") : "";
    std::string code = error.value("code", Json("")).is_string() ? error.value("code", "") : "";
    if (message.empty()) message = "native bridge 错误";
    pool::WorkerError we(message, tb, code);
    we.extra = error;
    throw we;
  }
  return frame;
}

void NativeTransport::send_oneway(const Json& fields, long long generation, long long revision) {
  // Best effort: failures are swallowed and no slot is registered, so a reply would count as an
  // orphan. Only `closed` is checked, so a poisoned transport can still send this.
  try {
    const std::string line = line_of(pool::build_envelope(fields, generation, revision));
    std::lock_guard<std::mutex> s(send_mu_);
    if (closed()) return;
    core::write_no_sigpipe(fd_, line);
  } catch (const std::exception&) {
  }
}

void NativeTransport::send_line(const Json& object) {
  // Sends the object as it is, without an envelope. A failed write throws but leaves no poison.
  const std::string line = line_of(object);
  std::lock_guard<std::mutex> s(send_mu_);
  if (closed()) throw TransportError(runcodes::NATIVE_SESSION_DISCONNECTED, false);
  if (!core::write_no_sigpipe(fd_, line)) throw TransportError(runcodes::NATIVE_SESSION_DISCONNECTED, false);
}

void NativeTransport::close() {
  {
    std::lock_guard<std::mutex> g(waiter_mu_);
    if (closed_) return;
    closed_ = true;
  }
  ::shutdown(fd_, SHUT_RDWR);
  // With no reader running, nobody else would call `die`. Otherwise the reader does so after the
  // shutdown, possibly after this has returned.
  if (!started_.load()) die(std::nullopt);
}

void NativeTransport::join_reader(double timeout_s) {
  // On the reader's own thread this would wait for itself. Running out of time is not reported,
  // and the thread itself is joined only in the destructor.
  if (!started_.load() || reader_.get_id() == std::this_thread::get_id()) return;
  std::unique_lock<std::mutex> g(done_mu_);
  done_cv_.wait_for(g, std::chrono::microseconds(static_cast<long long>(std::max(0.0, timeout_s) * 1e6)),
                    [&] { return reader_done_; });
}

}  // namespace quorvel::nativetransport
