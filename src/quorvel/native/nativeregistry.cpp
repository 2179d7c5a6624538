/*
 * Decides whether a native run may start, which session answers for a figure, and what has to be
 * stopped. A desktop start is tracked by a ticket from begin_start to end_start and its session
 * enters through adopt, while a terminal run enters through attach. Session events come back
 * through handle_change, which drops the routes of an ended session before passing the event on.
 * Cancels and shutdown mark tickets and copy pointers under mu_, then stop processes after
 * releasing it. Project folders are compared by the result of real_root, so a link and its target
 * count as one project.
 */
#include "quorvel/native/nativeregistry.h"

#include "core/log.h"
#include "core/strutil.h"
#include "quorvel/native/nativerelay.h"
#include "quorvel/native/runcodes.h"
#include "quorvel/workers/pool/envlease.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

namespace quorvel::nativeregistry {

namespace fs = std::filesystem;
using nativesession::NativeSession;
using runcodes::RunError;

std::string real_root(const std::string& root) {
  if (root.empty()) return "";
  std::error_code ec;
  // Links are resolved in the part of the path that exists and the rest is only normalised, so a
  // folder that is not there still gets a stable key.
  fs::path p = fs::weakly_canonical(fs::path(root), ec);
  return ec ? root : p.string();
}

void StartTicket::set_done() {
  {
    // The flag changes under mu, so a waiter that has just tested it cannot fall asleep and miss
    // the notification.
    std::lock_guard<std::mutex> g(mu);
    done = true;
  }
  cv.notify_all();
}

// Returns whether the ticket was done in time. A negative timeout counts as 0, which only reads
// the flag; 0.1 becomes 100000 microseconds.
bool StartTicket::wait_done(double timeout_s) {
  std::unique_lock<std::mutex> g(mu);
  return cv.wait_for(g, std::chrono::microseconds(static_cast<long long>(std::max(0.0, timeout_s) * 1e6)),
                     [&] { return done; });
}

namespace {

// Runs each job on its own named thread and joins each for at most
// `join_s`; failures are swallowed, and a job that hangs is left behind.
void run_parallel(const std::vector<std::function<void()>>& jobs, const char* name, double join_s) {
  // Shared between the caller and the job's thread, because a detached thread that hangs can
  // outlive this call and still needs the flag when it ends.
  struct Flag {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  std::vector<std::shared_ptr<Flag>> flags;
  for (const auto& job : jobs) {
    auto f = std::make_shared<Flag>();
    flags.push_back(f);
    // The job is copied into the thread, and with it the session or owner pointer it captured.
    // name is kept as a bare pointer, so it has to outlive the thread, as a string literal does.
    std::thread([job, f, name] {
      pthread_setname_np(pthread_self(), name);
      try {
        job();
      } catch (const std::exception& e) {
        log::info("native", "结束原生运行失败: %s", e.what());
      } catch (...) {
      }
      {
        std::lock_guard<std::mutex> g(f->mu);
        f->done = true;
      }
      f->cv.notify_all();
    }).detach();
  }
  // All jobs are already running when the first wait begins. The limit applies to each wait
  // separately and is not a total for the whole list.
  for (auto& f : flags) {
    std::unique_lock<std::mutex> g(f->mu);
    f->cv.wait_for(g, std::chrono::microseconds(static_cast<long long>(join_s * 1e6)), [&] { return f->done; });
  }
}

// Without a bound everything passes. With one, the order must be known and strictly smaller: for
// bound 7, order 6 passes, while 7 and a missing order do not.
bool order_passes(std::optional<long long> order, std::optional<long long> bound) {
  if (!bound) return true;
  return order && *order < *bound;
}

}  // namespace

NativeSessionRegistry& registry() {
  // Allocated once and never destroyed, so a thread still running during process exit can go on
  // using it.
  static NativeSessionRegistry& r = *new NativeSessionRegistry;
  return r;
}

bool NativeSessionRegistry::owner_unfinished(const SessionPtr& s) {
  auto o = s->owner();
  return o && !o->finished();
}

void NativeSessionRegistry::set_on_change(OnChange cb) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  on_change_ = std::move(cb);
}

// Called for the events of a registered session, and once by adopt. Routes of a session in a
// terminal state go first, so the callback already finds them gone when it asks route_for.
void NativeSessionRegistry::handle_change(const SessionPtr& s, const Json& event) {
  OnChange cb;
  if (nativesession::TERMINAL_STATES.count(core::json_str(event, "state"))) {
    std::lock_guard<std::recursive_mutex> g(mu_);
    for (auto it = routes_.begin(); it != routes_.end();)
      it = it->second == s->session_id ? routes_.erase(it) : std::next(it);
  }
  {
    std::lock_guard<std::recursive_mutex> g(mu_);
    // Copied out so that it runs without mu_. A callback replaced at this moment may therefore
    // still receive this one event.
    cb = on_change_;
  }
  if (cb) cb(s, event);
}

void NativeSessionRegistry::register_session(const SessionPtr& s) {
  // The session's callback holds a plain pointer to the registry, so the registry must outlive the
  // events, or the callback must be cleared first.
  s->set_on_change([this](const SessionPtr& session, const Json& event) { handle_change(session, event); });
}

SessionPtr NativeSessionRegistry::attach(const Json& record) {
  const std::string sid = "native-" + core::json_str(record, "native_id");
  {
    std::lock_guard<std::recursive_mutex> g(mu_);
    auto it = sessions_.find(sid);
    // Only a living session blocks the id; an ended one under the same id is replaced further
    // down.
    if (it != sessions_.end() && it->second->alive()) throw RunError(runcodes::NATIVE_SESSION_CONFLICT);
  }
  const Json meta = record.value("metadata", Json::object());
  const std::string interpreter = core::json_str(meta, "interpreter");
  // The interpreter is leased before the connect and given back if the connect throws. After a
  // successful attach the lease stays held under this session id.
  if (!interpreter.empty()) envlease::acquire_native(interpreter, sid);
  int fd = -1;
  try {
    const Json relay = record.value("relay", Json::object());
    std::string host = core::json_str(relay, "host", nativerelay::DEFAULT_HOST);
    if (host.empty()) host = nativerelay::DEFAULT_HOST;
    // A port that is missing or not an integer becomes 0 instead of raising a JSON type error.
    int port = relay.value("attach_port", Json(0)).is_number_integer() ? relay["attach_port"].get<int>() : 0;
    fd = nativerelay::attach(host, port, core::json_str(record, "attach_token"), ATTACH_TIMEOUT);
  } catch (...) {
    if (!interpreter.empty()) envlease::release_native(interpreter, sid);
    throw;
  }
  Json descriptor{{"native_id", core::json_str(record, "native_id")},
                  {"out_dir", core::json_str(record, "out_dir")},
                  {"metadata", meta}};
  SessionPtr s = NativeSession::create(sid, descriptor);
  // The callback is in place before the transport starts, so no event from the reader can pass the
  // registry by.
  register_session(s);
  auto t = s->make_transport(fd);
  {
    // The session can be found by id before its first state change and before any data is read.
    std::lock_guard<std::recursive_mutex> g(mu_);
    sessions_[sid] = s;
  }
  s->enter(nativesession::STARTING_PYTHON);
  t->start();
  return s;
}

// Adopting the same session again is accepted. Another session under that id is replaced only once
// it is dead and its owner, if it has one, has finished.
void NativeSessionRegistry::adopt(const SessionPtr& s) {
  {
    std::lock_guard<std::recursive_mutex> g(mu_);
    // Tested in the same locked section as the insert: shutdown_all either finds this session in
    // its snapshot or has already made this call fail.
    if (closing_) throw RunError(runcodes::NATIVE_REGISTRY_CLOSING);
    auto it = sessions_.find(s->session_id);
    if (it != sessions_.end() && it->second != s && (it->second->alive() || owner_unfinished(it->second)))
      throw RunError(runcodes::NATIVE_SESSION_CONFLICT);
    register_session(s);
    sessions_[s->session_id] = s;
  }
  // Events from before the callback was installed never reached the registry, so the latest one is
  // replayed. A session that ended early thus still loses its routes. The callback must tolerate
  // seeing an event twice, since a new one may arrive in between.
  Json last = s->last_event();
  if (!last.is_null()) handle_change(s, last);
}

// Expects mu_ to be held. The cancel check runs under that lock, so it must not wait for another
// thread that needs the registry. An empty root skips both project tests, and a missing epoch
// skips only the comparison of epochs.
void NativeSessionRegistry::refuse_locked(const std::string& root, std::optional<long long> epoch,
                                          const CancelCheck& cancel) {
  if (closing_) throw RunError(runcodes::NATIVE_REGISTRY_CLOSING);
  if (cancel && cancel()) throw RunError(runcodes::NATIVE_REGISTRY_CLOSING);
  if (!root.empty()) {
    const std::string real = real_root(root);
    if (closed_projects_.count(real)) throw RunError(runcodes::NATIVE_REGISTRY_CLOSING);
    auto it = epochs_.find(real);
    long long current = it == epochs_.end() ? 0 : it->second;
    // Catches a start planned before a close even if the project has been reopened since: planned
    // at epoch 0, closed to 1, reopened, and 0 no longer matches 1.
    if (epoch && *epoch != current) throw RunError(runcodes::NATIVE_REGISTRY_CLOSING);
  }
}

// Test and insert share one locked section, so of two callers with the same launch id just one
// succeeds. The id stays taken until unreserve, and a session that is alive or has an unfinished
// owner blocks it as well.
void NativeSessionRegistry::reserve(const std::string& launch_id, const std::string& project_root,
                                    std::optional<long long> epoch, CancelCheck cancel) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  refuse_locked(project_root, epoch, cancel);
  if (reserved_.count(launch_id)) throw RunError(runcodes::NATIVE_SESSION_CONFLICT);
  for (const auto& [id, s] : sessions_)
    if (s->launch_id == launch_id && (s->alive() || owner_unfinished(s))) throw RunError(runcodes::NATIVE_SESSION_CONFLICT);
  reserved_.insert(launch_id);
}

void NativeSessionRegistry::unreserve(const std::string& launch_id) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  reserved_.erase(launch_id);
}

TicketPtr NativeSessionRegistry::begin_start(const std::string& launch_id, const std::string& project_root,
                                             const std::string& script, std::optional<long long> epoch,
                                             std::optional<long long> order, CancelCheck cancel) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  refuse_locked(project_root, epoch, cancel);
  auto t = std::make_shared<StartTicket>();
  t->launch_id = launch_id;
  // Stored in resolved form, because cancel_project compares this text directly with its own
  // resolved root.
  t->project_root = real_root(project_root);
  t->script = script;
  t->order = order;
  t->cancel_check = std::move(cancel);
  // A second start with the same launch id takes over the entry; the earlier ticket then lives on
  // only through the pointers held elsewhere.
  tickets_[launch_id] = t;
  return t;
}

// Lets a start under way find out between its steps that it should give up. A project closed
// through close_project shows here as the cancelled flag that cancel_project sets on the ticket.
void NativeSessionRegistry::check_start(const TicketPtr& t) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  if (closing_ || t->cancelled || (t->cancel_check && t->cancel_check()))
    throw RunError(runcodes::NATIVE_REGISTRY_CLOSING);
}

void NativeSessionRegistry::attach_owner(const TicketPtr& t, std::shared_ptr<ProcessOwner> owner) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  // When this throws, the ticket has not taken the owner and the stoppers here will not reach its
  // process, so ending it is left to the caller.
  if (closing_ || t->cancelled) throw RunError(runcodes::NATIVE_REGISTRY_CLOSING);
  t->owner = std::move(owner);
}

void NativeSessionRegistry::end_start(const TicketPtr& t) {
  {
    std::lock_guard<std::recursive_mutex> g(mu_);
    auto it = tickets_.find(t->launch_id);
    // The pointer is compared as well as the id, so the end of a displaced ticket does not remove
    // the one that replaced it.
    if (it != tickets_.end() && it->second == t) tickets_.erase(it);
  }
  // Done even for a displaced ticket, since shutdown_all may be waiting on it.
  t->set_done();
}

long long NativeSessionRegistry::project_epoch(const std::string& root) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  auto it = epochs_.find(real_root(root));
  return it == epochs_.end() ? 0 : it->second;
}

void NativeSessionRegistry::mark_project_closed(const std::string& root) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  const std::string real = real_root(root);
  // insert reports whether the project was open until now, so closing it twice raises the epoch
  // once. reopen_project leaves the epoch as it is, which keeps older plans refused.
  if (closed_projects_.insert(real).second) epochs_[real] += 1;
}

void NativeSessionRegistry::reopen_project(const std::string& root) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  closed_projects_.erase(real_root(root));
}

int NativeSessionRegistry::close_project(const std::string& root) {
  // Marking comes first: a start that registered earlier is in tickets_ for the cancel to find,
  // and a later one is refused.
  mark_project_closed(root);
  return cancel_project(root);
}

void NativeSessionRegistry::reopen() {
  std::lock_guard<std::recursive_mutex> g(mu_);
  closing_ = false;
  closed_projects_.clear();
  epochs_.clear();
}

SessionPtr NativeSessionRegistry::get(const std::string& id) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) throw RunError(runcodes::NATIVE_SESSION_UNKNOWN);
  return it->second;
}

std::vector<SessionPtr> NativeSessionRegistry::list(const std::optional<std::string>& root) {
  std::vector<SessionPtr> out;
  {
    std::lock_guard<std::recursive_mutex> g(mu_);
    const std::string real = root ? real_root(*root) : "";
    for (const auto& [id, s] : sessions_)
      if (!root || real_root(s->project_root) == real) out.push_back(s);
  }
  // Sorted on the copy, outside the lock. Sessions with equal start times keep the id order of the
  // map.
  std::stable_sort(out.begin(), out.end(), [](const SessionPtr& a, const SessionPtr& b) { return a->started_at < b->started_at; });
  return out;
}

RouteKey NativeSessionRegistry::route_key(const std::string& root, const std::string& script, const std::string& stem) {
  return {real_root(root), script, stem};
}

// Binds all figures of the last build or none, and returns the stems held by other living
// sessions. If a live session holds "fig" and this one brings "other" and "fig", the result is
// {"fig"} and "other" stays unbound. Routes of a dead or unknown session are taken over.
std::vector<std::string> NativeSessionRegistry::bind_assets(const SessionPtr& s) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  std::vector<std::string> rejected;
  std::vector<RouteKey> claimed;
  for (const auto& d : s->last_build_descriptors) {
    if (!d.is_object()) continue;
    RouteKey key = route_key(s->project_root, core::json_str(d, "script"), core::json_str(d, "stem"));
    auto it = routes_.find(key);
    if (it != routes_.end() && it->second != s->session_id) {
      auto other = sessions_.find(it->second);
      if (other != sessions_.end() && other->second->alive()) {
        rejected.push_back(core::json_str(d, "stem"));
        continue;
      }
    }
    claimed.push_back(key);
  }
  if (rejected.empty())
    for (const auto& k : claimed) routes_[k] = s->session_id;
  return rejected;
}

SessionPtr NativeSessionRegistry::route_for(const std::string& root, const std::string& script, const std::string& stem) {
  SessionPtr s;
  {
    std::lock_guard<std::recursive_mutex> g(mu_);
    auto it = routes_.find(route_key(root, script, stem));
    if (it == routes_.end()) return nullptr;
    auto si = sessions_.find(it->second);
    if (si == sessions_.end()) return nullptr;
    s = si->second;
  }
  // A session can be dead while its route still stands, because handle_change has yet to run. It
  // is therefore asked here, after mu_ is released.
  return s->alive() ? s : nullptr;
}

bool NativeSessionRegistry::script_route_conflict(const std::string& root, const std::string& script,
                                                  const std::string& exclude) {
  // Routes are matched by exact script text, so another spelling would find no conflict; it is
  // refused loudly instead.
  if (!nativesession::canonical_script(script))
    throw std::invalid_argument("script_route_conflict: not a canonical script: " + script);
  std::lock_guard<std::recursive_mutex> g(mu_);
  const std::string real = real_root(root);
  for (const auto& [key, sid] : routes_) {
    if (std::get<0>(key) != real || std::get<1>(key) != script || sid == exclude) continue;
    auto it = sessions_.find(sid);
    if (it != sessions_.end() && it->second->alive()) return true;
  }
  return false;
}

// Stops the starts and owned sessions of a project, optionally only those of one script or
// launched before a bound, and returns how many it picked. A ticket counts even when it has no
// owner yet.
int NativeSessionRegistry::cancel_project(const std::string& root, const std::optional<std::string>& script,
                                          std::optional<long long> bound) {
  std::vector<TicketPtr> taken;
  {
    std::lock_guard<std::recursive_mutex> g(mu_);
    const std::string real = real_root(root);
    for (auto& [id, t] : tickets_) {
      if (t->project_root != real) continue;
      if (script && t->script != *script) continue;
      if (!order_passes(t->order, bound)) continue;
      // Once this is set under mu_, attach_owner refuses. The owner read below is therefore the
      // final one: either it was stored before, or it never will be.
      t->cancelled = true;
      taken.push_back(t);
    }
  }
  std::vector<std::function<void()>> jobs;
  for (const auto& t : taken) {
    std::shared_ptr<ProcessOwner> o;
    {
      std::lock_guard<std::recursive_mutex> g(mu_);
      o = t->owner;
    }
    if (o) jobs.push_back([o] { o->terminate_sync(); });
  }
  int victims = 0;
  for (const auto& s : list(root)) {
    // Sessions without an owner, such as terminal runs, are left alone, as are those whose process
    // has finished.
    if (!owner_unfinished(s)) continue;
    if (script && (!s->spec || (*s->spec)->target != *script)) continue;
    if (!order_passes(s->launch_order(), bound)) continue;
    ++victims;
    jobs.push_back([s] { s->cancel_owned(); });
  }
  run_parallel(jobs, "quorvel-owned-stop", STOPPER_JOIN);
  return victims + static_cast<int>(taken.size());
}

int NativeSessionRegistry::shutdown_all() {
  std::vector<SessionPtr> sessions;
  std::vector<TicketPtr> tickets;
  {
    std::lock_guard<std::recursive_mutex> g(mu_);
    // Set together with the snapshot, so no start can register between the two and be overlooked.
    closing_ = true;
    for (const auto& [id, s] : sessions_) sessions.push_back(s);
    for (const auto& [id, t] : tickets_) {
      t->cancelled = true;
      tickets.push_back(t);
    }
  }
  for (const auto& s : sessions) {
    try {
      s->shutdown();
    } catch (const std::exception& e) {
      log::info("native", "原生会话没有放开: %s", e.what());
    }
  }
  std::vector<std::function<void()>> jobs;
  for (const auto& t : tickets) {
    std::shared_ptr<ProcessOwner> o;
    {
      std::lock_guard<std::recursive_mutex> g(mu_);
      o = t->owner;
    }
    if (o) jobs.push_back([o] { o->terminate_sync(); });
  }
  // Unlike cancel_project, this also calls cancel_owned for owners that have already finished.
  for (const auto& s : sessions)
    if (s->owner()) jobs.push_back([s] { s->cancel_owned(); });
  run_parallel(jobs, "quorvel-owned-stop", STOPPER_JOIN);
  // One deadline is shared by all tickets: if the first takes 20 of the 30 seconds, the others
  // have 10 left together. Past it, each ticket is only checked without waiting.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(START_WAIT);
  for (const auto& t : tickets) {
    double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
    t->wait_done(std::max(0.0, left));
  }
  // Sessions that had ended before count too, since nothing removes them from sessions_ when they
  // end.
  return static_cast<int>(sessions.size() + tickets.size());
}

void NativeSessionRegistry::reset_for_tests() {
  // The change callback stays installed, and waiters on the dropped tickets are not woken.
  std::lock_guard<std::recursive_mutex> g(mu_);
  sessions_.clear();
  routes_.clear();
  reserved_.clear();
  closed_projects_.clear();
  epochs_.clear();
  tickets_.clear();
  closing_ = false;
}

}  // namespace quorvel::nativeregistry
