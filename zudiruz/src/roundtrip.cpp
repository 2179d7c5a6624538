/*
 * Sends one command to a session's worker and waits until it is answered, dies, breaks the
 * protocol or runs out of time. The session's generation and a fresh request id go into the
 * envelope, and the same two values decide which incoming events and replies belong to this
 * exchange. The worker sits in a slot shared with the code that cancels and closes sessions, so
 * the slot is touched under worker_mu and the cancel flag under state_mu. Each outcome is a value:
 * the reply's result fields or an ErrorInfo.
 */
#include "roundtrip.h"

#include "core/patchcanon.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdio>

namespace quorvel::zudiruz {

namespace {

// Keeps ids distinct within the process even when two are made at the same clock reading.
std::atomic<std::uint64_t> g_request_counter{0};

// A 64-bit value needs at most 16 hex digits and the terminator, which fits the 20 bytes.
std::string hex(std::uint64_t n) {
  char buf[20];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(n));
  return buf;
}

// No log path and a failed stat both read as 0. Callers compare sizes only for a difference, so a
// log that first appears with content counts as activity.
std::uint64_t log_size(const WorkerSpawnSpec& spec) {
  if (!spec.log_path) return 0;
  struct stat st;
  if (::stat(spec.log_path->c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

// The first `limit` code points of a UTF-8 text.
std::string first_chars(const std::string& text, size_t limit) {
  // Bytes of the form 10xxxxxx continue a code point and are not counted. The cut falls just
  // before the start of code point limit + 1, so no character is split: "éa" with limit 1 returns
  // the two bytes of "é".
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == limit) return text.substr(0, i);
      ++count;
    }
  }
  return text;
}

// After a mismatch the pairing of requests and replies on this pipe is lost, so the worker is
// killed and its slot emptied before the retryable error is returned.
ErrorInfo protocol_mismatch(SessionShared& session, const std::string& detail) {
  take_and_kill_worker(session);
  return ErrorInfo::make_owned("protocol_mismatch", true, "渲染会话协议错乱（" + detail + "）。会话已重启，可以重试。");
}

}  // namespace

// With a clock reading of 255 ns and a counter of 10 the id is "r-ff-a". A clock set before the
// epoch contributes 0.
std::string make_worker_request_id() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  std::uint64_t t = ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
  return "r-" + hex(t) + "-" + hex(g_request_counter.fetch_add(1));
}

std::string canonical_patch_hash(const Value& patches) {
  try {
    return patchspec::patch_hash(rawjson::to_json(patches));
  } catch (const std::exception&) {
    // Text read by the strict reader is always valid UTF-8, so this is not
    // reached; a list that cannot be hashed counts as no patches.
    return patchspec::patch_hash(core::Json::array());
  }
}

Envelope encode_worker_envelope(const std::string& cmd, std::uint64_t generation, std::uint64_t render_revision,
                                const std::string& request_id, const std::optional<std::string>& stem,
                                const Value& payload) {
  // The hash goes both into the line for the worker and into the returned struct, from which
  // worker_round_trip copies it into the result. A payload without "patches" has no hash at all,
  // which differs from the hash of an empty list.
  Envelope env;
  Value obj = Value::object();
  if (payload.is_object()) {
    if (const Value* patches = payload.find("patches")) {
      env.canonical_patch_hash = canonical_patch_hash(*patches);
      obj.set("canonical_patch_hash", Value::string(*env.canonical_patch_hash));
    }
  }
  obj.set("cmd", Value::string(cmd));
  obj.set("payload", payload);
  obj.set("protocol_version", Value::number(WORKER_PROTOCOL_VERSION));
  obj.set("render_revision", Value::number(render_revision));
  obj.set("request_id", Value::string(request_id));
  if (stem && !stem->empty()) obj.set("stem", Value::string(*stem));
  obj.set("worker_generation", Value::number(generation));
  // A failed write is reported as an empty line, not as an error value.
  if (!rawjson::write_compact(obj, env.line)) env.line.clear();
  return env;
}

RoundTripResult worker_round_trip(SessionShared& session, EventReceiver& events, const std::string& cmd,
                                  const std::optional<std::string>& stem, const Value& payload,
                                  std::chrono::milliseconds hard_limit,
                                  std::optional<std::chrono::milliseconds> silence_limit) {
  // Read once, so that the envelope and the event filter below agree on the generation even if the
  // session's value changes during the wait.
  const std::uint64_t gen = session.generation.load();
  const std::uint64_t rev = session.render_revision.load();
  const std::string request_id = make_worker_request_id();
  Envelope env = encode_worker_envelope(cmd, gen, rev, request_id, stem, payload);
  {
    // The lock is held across the send, so that a cancel or close on another thread cannot empty
    // the slot while the worker is in use.
    std::lock_guard<std::mutex> lock(session.worker_mu);
    if (!session.worker_slot) return ErrorInfo::make("session_dead", true, "渲染进程已退出，会话需要重建");
    send_line(*session.worker_slot, env.line);
  }

  const auto start = Clock::now();
  const auto deadline = start + hard_limit;
  std::uint64_t last_size = silence_limit ? log_size(session.spec) : 0;
  auto last_activity = start;

  auto timed_out = [&](Clock::duration silent) -> RoundTripResult {
    auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
    return timeout_error(session, static_cast<std::uint64_t>(elapsed), silent, silence_limit);
  };

  while (true) {
    auto now = Clock::now();
    // The hard limit is tested first. The silence is passed along because timeout_error picks its
    // message by comparing it with the limit.
    if (now >= deadline) return timed_out(silence_limit ? now - last_activity : Clock::duration::zero());
    auto remaining = deadline - now;
    Clock::duration slice = remaining;
    if (silence_limit) {
      auto silent = now - last_activity;
      if (silent >= *silence_limit) return timed_out(silent);
      // Wakes at least every 2 seconds to look at the log, and earlier when a limit is nearer:
      // with 60 s remaining, a 10 s silence limit and 9 s of silence, the slice is 1 s.
      slice = std::min({remaining, Clock::duration(std::chrono::seconds(2)), Clock::duration(*silence_limit - silent)});
    }
    WorkerEvent ev;
    RecvStatus status = events.recv_for(slice, ev);
    if (status == RecvStatus::Timeout) {
      // Without a watchdog the slice was all the remaining time, so this timeout is the hard
      // limit.
      if (!silence_limit) return timed_out(Clock::duration::zero());
      std::uint64_t size = log_size(session.spec);
      if (size != last_size) {
        last_size = size;
        last_activity = Clock::now();
      }
      continue;
    }
    if (status == RecvStatus::Closed) {
      // The loop holds a sender for its whole life, so this does not happen;
      // treat it as the end of the worker's output.
      ev.kind = WorkerEvent::Kind::End;
      ev.generation = gen;
    }
    // An event left over from an earlier worker must not be taken for this one's. Looping back
    // rechecks both limits, so a run of such events cannot extend the wait.
    if (ev.generation != gen) continue;

    if (ev.kind == WorkerEvent::Kind::Unreadable) {
      take_and_kill_worker(session);
      ErrorInfo e = ErrorInfo::make("protocol_mismatch", true, "渲染进程往协议管道里写了非 JSON 的内容，会话已重启。");
      e.traceback = first_chars(ev.text, 400);
      return e;
    }

    if (ev.kind == WorkerEvent::Kind::End) {
      bool cancelled;
      {
        // Reading and clearing the flag in one locked step uses up the cancellation, so it cannot
        // mark the next request as cancelled.
        std::lock_guard<std::mutex> lock(session.state_mu);
        cancelled = session.cancel_in_flight;
        session.cancel_in_flight = false;
      }
      std::unique_ptr<WorkerProcess> worker;
      {
        // The worker is moved out first because the exit wait below may take 1.5 s, and other
        // threads should not be held up on worker_mu for that long.
        std::lock_guard<std::mutex> lock(session.worker_mu);
        worker = std::move(session.worker_slot);
      }
      if (cancelled) {
        worker.reset();
        return ErrorInfo::make("cancelled", false, "请求已取消（渲染进程被终止）");
      }
      std::string exit_text = "退出状态未知";
      Value extra = Value::object();
      if (worker) {
        ExitDescription exit = wait_exit_deadline(*worker, std::chrono::milliseconds(1500));
        worker.reset();
        exit_text = exit_status_text(exit);
        extra.set("exit", exit_info(exit));
      } else {
        extra.set("exit", Value());
      }
      ErrorInfo e = ErrorInfo::make_owned("session_dead", true, "渲染进程退出了（" + exit_text + "），会话需要重建");
      e.extra = std::move(extra);
      return e;
    }

    // A reply of this worker.
    const Value& reply = ev.value;
    const Value* id = reply.is_object() ? reply.find("request_id") : nullptr;
    const std::string* got_id = id && id->is_string() ? &id->text() : nullptr;
    const Value* version_member = reply.is_object() ? reply.find("protocol_version") : nullptr;
    std::optional<std::uint64_t> version = version_member ? version_member->as_u64() : std::nullopt;
    // The id is checked before the version. A missing or non-string id is reported as None.
    if (!got_id || *got_id != request_id) {
      std::string detail = "request_id=" + (got_id ? "Some(" + quoted_literal(*got_id) + ")" : std::string("None")) +
                           "，期待 " + quoted_literal(request_id);
      return protocol_mismatch(session, detail);
    }
    if (version != WORKER_PROTOCOL_VERSION) {
      return protocol_mismatch(session,
                               "protocol_version=" + (version ? "Some(" + std::to_string(*version) + ")" : std::string("None")));
    }
    const Value* ok = reply.find("ok");
    // Only the boolean true is success; a missing "ok" or the string "true" is handled as a worker
    // error.
    if (ok && ok->is_bool() && ok->as_bool()) {
      Value fields = Value::object();
      for (const auto& [key, val] : reply.members()) {
        if (key == "ok" || key == "request_id" || key == "protocol_version" || key == "worker_generation" ||
            key == "render_revision")
          continue;
        fields.set(key, val);
      }
      if (env.canonical_patch_hash) fields.set("canonical_patch_hash", Value::string(*env.canonical_patch_hash));
      return fields;
    }
    return worker_error_info(reply);
  }
}

}  // namespace quorvel::zudiruz
