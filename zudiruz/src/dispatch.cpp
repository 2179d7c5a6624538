/*
 * Each request is matched by its op and either answered on the spot or handed to a session; an
 * empty result means the reply comes from the session's side. Supervisor holds the shared state:
 * sessions maps ids to handles, and spec_index maps a spawn spec's hash to the id of the session
 * opened for it, so equal specs share one session. close_session and evict_idle_sessions take a
 * session out of both maps before posting its close request. The functions here take no lock on
 * the Supervisor, so calls on one must not overlap.
 */
#include "dispatch.h"

#include <unistd.h>

#include <variant>

namespace quorvel::zudiruz {

namespace {

SupervisorResponse bad_request(const SupervisorRequest& req, std::string message) {
  return SupervisorResponse::failure(req.request_id, ErrorInfo::make_owned("bad_request", false, std::move(message)));
}

SupervisorResponse answer(const SupervisorRequest& req, Value fields) {
  return SupervisorResponse::success(req.request_id, std::move(fields));
}

// The index is keyed by hash, so finding an id means walking all of it. The id must not refer to
// the key inside sup.sessions, because it is still read after that entry is erased.
void forget_session(Supervisor& sup, const std::string& id) {
  sup.sessions.erase(id);
  for (auto it = sup.spec_index.begin(); it != sup.spec_index.end();) {
    if (it->second == id) it = sup.spec_index.erase(it);
    else ++it;
  }
}

// Settings are applied before the reply is built, so the reply reports the values in force. A
// max_sessions of 0 becomes 1, and a value that as_u64 cannot read leaves the old one. A lowered
// limit closes nothing here; eviction runs when the next new session is opened.
SupervisorResponse hello(Supervisor& sup, const SupervisorRequest& req) {
  const Value& p = req.payload;
  if (p.is_object() && p.size() > 0) {
    if (const Value* v = p.find("max_sessions")) {
      if (auto n = v->as_u64()) sup.max_sessions = *n == 0 ? 1 : *n;
    }
    if (const Value* v = p.find("max_queue")) {
      if (auto n = v->as_u64()) sup.max_queue = *n == 0 ? 1 : *n;
    }
    if (const Value* v = p.find("acquire_lease_ms")) {
      if (auto n = v->as_u64()) sup.lease = std::chrono::milliseconds(*n);
    }
  }
  Value f = Value::object();
  f.set("zudiruz_version", Value::string(ZUDIRUZ_VERSION));
  f.set("worker_protocol_version", Value::number(WORKER_PROTOCOL_VERSION));
  f.set("pid", Value::number(static_cast<std::uint64_t>(::getpid())));
  f.set("max_sessions", Value::number(sup.max_sessions));
  f.set("max_queue", Value::number(sup.max_queue));
  f.set("acquire_lease_ms", Value::number(static_cast<std::uint64_t>(sup.lease.count())));
  Value caps = Value::array();
  for (const char* c : CAPABILITIES) caps.push_back(Value::string(c));
  f.set("capabilities", std::move(caps));
  return answer(req, std::move(f));
}

std::optional<SupervisorResponse> open_session(Supervisor& sup, const SupervisorRequest& req) {
  auto parsed = parse_spawn_spec(req.payload);
  if (auto* message = std::get_if<std::string>(&parsed)) return bad_request(req, *message);
  WorkerSpawnSpec spec = std::get<WorkerSpawnSpec>(std::move(parsed));
  // Taken now, because the spec is moved into the new session below.
  std::string hash = spawn_spec_hash(spec);
  if (auto it = sup.spec_index.find(hash); it != sup.spec_index.end()) {
    // An index hit counts only if its session is still in the table; otherwise a new session is
    // opened and the entry overwritten.
    if (auto s = sup.sessions.find(it->second); s != sup.sessions.end()) {
      SessionHandle session = s->second;
      // Paired with release_reference in close_session, which leaves the session open when that
      // call returns false.
      acquire_reference(*session);
      Value f = Value::object();
      f.set("session_id", Value::string(session->session_id));
      f.set("spec_hash", Value::string(hash));
      f.set("reused", Value::boolean(true));
      f.set("worker_protocol_version", Value::number(WORKER_PROTOCOL_VERSION));
      SupervisorResponse r = answer(req, std::move(f));
      r.with_session(session->session_id, session->shared->generation.load());
      return r;
    }
  }
  // The number goes up even if opening fails, so an id such as "s-4" is not handed out twice.
  ++sup.next_session_number;
  std::string id = "s-" + std::to_string(sup.next_session_number);
  std::string error;
  SessionHandle session =
      open_render_session(id, std::move(spec), sup.response_sender, sup.max_queue, sup.lease, req.request_id, error);
  if (!session) {
    return SupervisorResponse::failure(req.request_id,
                                       ErrorInfo::make_owned("spawn_failed", false, "会话线程起不来: " + error));
  }
  sup.spec_index[hash] = id;
  sup.sessions[id] = session;
  // The new session is protected from the eviction it causes: with a limit of 3, a fourth session
  // can only push out one of the other three.
  evict_idle_sessions(sup, id);
  return std::nullopt;
}

std::optional<SupervisorResponse> close_session(Supervisor& sup, const SupervisorRequest& req) {
  if (!req.session_id) return bad_request(req, "close_session 需要 session_id");
  auto it = sup.sessions.find(*req.session_id);
  // Closing an unknown session gets a normal answer with known false, not an error, so a close can
  // be repeated.
  if (it == sup.sessions.end()) {
    Value f = Value::object();
    f.set("closed", Value::boolean(false));
    f.set("known", Value::boolean(false));
    return answer(req, std::move(f));
  }
  SessionHandle session = it->second;
  const Value* force_member = req.payload.find("force");
  bool force = force_member && force_member->is_bool() && force_member->as_bool();
  // With force, release_reference is not even called and the session closes despite other holders.
  if (!force && !release_reference(*session)) {
    Value f = Value::object();
    f.set("closed", Value::boolean(false));
    f.set("released", Value::boolean(true));
    return answer(req, std::move(f));
  }
  // Forgotten first, so that a later open_session with the same spec starts a new session instead
  // of joining the closing one. The handle copied above outlives the table entry.
  forget_session(sup, *req.session_id);
  auto wait = req.timeout_ms ? std::chrono::milliseconds(req.timeout_ms) : DEFAULT_CLOSE_WAIT;
  post_close_request(*session, req.request_id, force, wait);
  return std::nullopt;
}

// Asks the named session, or the sessions in turn when none is named, and stops at the first
// outcome other than "unknown". A session id that is not in the table leaves no candidates and so
// also gives "unknown".
SupervisorResponse cancel(Supervisor& sup, const SupervisorRequest& req) {
  const Value* target_member = req.payload.find("target_request_id");
  if (!target_member || !target_member->is_string()) return bad_request(req, "cancel 需要 payload.target_request_id");
  const std::string target = target_member->text();
  std::vector<SessionHandle> candidates;
  if (req.session_id) {
    if (auto it = sup.sessions.find(*req.session_id); it != sup.sessions.end()) candidates.push_back(it->second);
  } else {
    for (const auto& [id, s] : sup.sessions) candidates.push_back(s);
  }
  std::string outcome = "unknown";
  for (const auto& s : candidates) {
    outcome = cancel_request(*s, target);
    if (outcome != "unknown") break;
  }
  Value f = Value::object();
  f.set("outcome", Value::string(outcome));
  f.set("target_request_id", Value::string(target));
  return answer(req, std::move(f));
}

SupervisorResponse shutdown(Supervisor& sup, const SupervisorRequest& req) {
  std::vector<SessionHandle> all;
  for (const auto& [id, s] : sup.sessions) all.push_back(s);
  sup.sessions.clear();
  sup.spec_index.clear();
  for (const auto& s : all) post_close_request(*s, std::nullopt, true, std::chrono::milliseconds(0));
  sup.shutting_down = true;
  Value f = Value::object();
  f.set("closed_sessions", Value::number(static_cast<std::uint64_t>(all.size())));
  return answer(req, std::move(f));
}

}  // namespace

std::optional<SupervisorResponse> handle_request(Supervisor& sup, const SupervisorRequest& req) {
  const std::string& op = req.op;
  if (op == "hello") return hello(sup, req);
  if (op == "ping") {
    if (req.session_id) return route_to_session(sup, req, op, false);
    Value f = Value::object();
    f.set("pong", Value::boolean(true));
    f.set("sessions", Value::number(static_cast<std::uint64_t>(sup.sessions.size())));
    return answer(req, std::move(f));
  }
  if (op == "sessions") {
    Value list = Value::array();
    for (const auto& [id, s] : sup.sessions) list.push_back(session_info(*s));
    Value f = Value::object();
    f.set("sessions", std::move(list));
    return answer(req, std::move(f));
  }
  if (op == "open_session") return open_session(sup, req);
  if (op == "close_session") return close_session(sup, req);
  if (op == "cancel") return cancel(sup, req);
  if (op == "shutdown") return shutdown(sup, req);
  if (op == "render") return route_to_session(sup, req, op, true);
  if (op == "build" || op == "render_png" || op == "preview_png" || op == "export")
    return route_to_session(sup, req, op, false);
  return SupervisorResponse::failure(req.request_id, ErrorInfo::make_owned("unknown_op", false, "未知操作: " + op));
}

std::optional<SupervisorResponse> route_to_session(Supervisor& sup, const SupervisorRequest& req,
                                                   const std::string& op, bool merge) {
  if (!req.session_id) return bad_request(req, op + " 需要 session_id");
  auto it = sup.sessions.find(*req.session_id);
  if (it == sup.sessions.end()) {
    // Retryable, since the client can open the session again and resend.
    return SupervisorResponse::failure(
        req.request_id, ErrorInfo::make_owned("unknown_session", true,
                                              "会话 " + *req.session_id + " 不存在（zudiruz 可能重启过），请重新打开"));
  }
  SessionHandle session = it->second;
  QueuedRequest q;
  q.request_id = req.request_id;
  q.stem = req.stem;
  // Renders are keyed by stem: two with stem "a" carry the same key, and those without a stem
  // share the empty key.
  if (merge) {
    q.merge_key.kind = MergeKey::Kind::Key;
    q.merge_key.key = req.stem.value_or("");
  }
  q.op = op;
  q.timeout = req.timeout_ms ? std::chrono::milliseconds(req.timeout_ms) : DEFAULT_REQUEST_TIMEOUT;
  if (req.idle_timeout_ms) q.idle_timeout = std::chrono::milliseconds(req.idle_timeout_ms);
  q.payload = req.payload;
  if (auto refused = enqueue_request(*session, std::move(q))) {
    SupervisorResponse r = SupervisorResponse::failure(req.request_id, std::move(*refused));
    r.with_session(*req.session_id, session->shared->generation.load());
    return r;
  }
  return std::nullopt;
}

// Closes the least recently used evictable session until the table fits. When none can be evicted,
// it returns with the table still over the limit.
void evict_idle_sessions(Supervisor& sup, const std::optional<std::string>& protected_id) {
  while (sup.sessions.size() > sup.max_sessions) {
    const std::string* victim = nullptr;
    Clock::time_point victim_used{};
    for (const auto& [id, s] : sup.sessions) {
      if (protected_id && id == *protected_id) continue;
      if (!is_evictable(*s)) continue;
      Clock::time_point used = last_used_at(*s);
      if (!victim || used < victim_used) {
        victim = &id;
        victim_used = used;
      }
    }
    if (!victim) return;
    // victim points at the key inside the map entry that forget_session erases, so the id and the
    // handle are copied first.
    std::string id = *victim;
    SessionHandle session = sup.sessions[id];
    forget_session(sup, id);
    post_close_request(*session, std::nullopt, true, std::chrono::milliseconds(0));
  }
}

void close_all_sessions(Supervisor& sup) {
  std::map<std::string, SessionHandle> all;
  // The swap empties the table before the first close is posted.
  all.swap(sup.sessions);
  for (auto& [id, s] : all) post_close_request(*s, std::nullopt, true, std::chrono::milliseconds(0));
  all.clear();
  sup.spec_index.clear();
}

}  // namespace quorvel::zudiruz
