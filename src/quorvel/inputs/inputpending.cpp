/*
 * Holds the questions that wait for a person in one process-wide table and lets whoever removes an
 * entry first close it. A question comes in through `add`; `answer` claims its rendezvous slot,
 * remembers the text where allowed, removes the entry, writes the reply and announces the close,
 * while `discard` just removes, counts and announces. The question's guard is taken before the
 * table's lock, and the table's lock is held only for short look-ups and edits. The front end sits
 * behind a separate lock and is copied out before use, so its callbacks run outside that lock.
 */
#include "quorvel/inputs/inputpending.h"

#include "core/hashing.h"
#include "core/log.h"
#include "quorvel/inputs/rendezvous.h"
#include "quorvel/inputs/scriptanswers.h"

#include <chrono>
#include <map>

namespace quorvel::inputpending {

const std::vector<std::string> CLOSE_REASONS = {"answered", "timed_out", "stopped", "finished"};

namespace {

constexpr const char* LOGGER = "quorvel.inputbroker";

std::mutex& table_lock() {
  static std::mutex m;
  return m;
}
std::map<std::string, PendingPtr>& table() {
  static std::map<std::string, PendingPtr> t;
  return t;
}

std::mutex& frontend_lock() {
  static std::mutex m;
  return m;
}
Frontend& frontend_slot() {
  static Frontend f;
  return f;
}
// Hands out a copy, so a callback may take its time, or call `set_frontend` itself, without
// holding up others.
Frontend frontend() {
  std::lock_guard<std::mutex> g(frontend_lock());
  return frontend_slot();
}

Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Removes the question from the table; false when it was gone already.
bool take(const PendingPtr& p) {
  // The pointer is compared as well as the id: a different question stored under the same id stays
  // in the table, and the caller learns that its own is gone.
  std::lock_guard<std::mutex> g(table_lock());
  auto it = table().find(p->id);
  if (it == table().end() || it->second != p) return false;
  table().erase(it);
  return true;
}

// The result can be outdated on return unless the caller holds the question's guard, as `answer`
// does, which keeps `discard` out.
bool waiting(const PendingPtr& p) {
  std::lock_guard<std::mutex> g(table_lock());
  auto it = table().find(p->id);
  return it != table().end() && it->second == p;
}

void count(const PendingPtr& p, const std::string& key) {
  if (p->facts) p->facts->count(key);
}

// Called after a successful `take`. The done signal comes before the event, so threads in
// `wait_closed` need not wait for the windows.
void closed(const PendingPtr& p, const std::string& reason) {
  p->mark_done();
  publish(EVENT_CLOSED, p->project_root, Json{{"id", p->id}, {"reason", reason}});
}

}  // namespace

InputFacts::InputFacts() {
  facts_ = Json::object();
  // Counters start at 0 because `count` reads the present value as a number before adding to it.
  for (const char* k : {"asked", "shown", "answered", "eof", "autofilled", "replayed", "timed_out", "stopped", "secret"})
    facts_[k] = 0;
  facts_["no_answer"] = nullptr;
  facts_["transcript"] = nullptr;
}

void InputFacts::count(const std::string& key, long long delta) {
  std::lock_guard<std::mutex> g(mu_);
  facts_[key] = facts_[key].get<long long>() + delta;
}

void InputFacts::set_no_answer(const std::string& reason) {
  std::lock_guard<std::mutex> g(mu_);
  facts_["no_answer"] = reason;
}

void InputFacts::set_transcript(const std::string& id) {
  std::lock_guard<std::mutex> g(mu_);
  facts_["transcript"] = id;
}

Json InputFacts::payload() const {
  std::lock_guard<std::mutex> g(mu_);
  return facts_;
}

Json Pending::event_payload() const {
  return Json{{"id", id},
              {"script", script},
              {"index", index},
              {"input_kind", kind},
              {"prompt", prompt},
              {"stdout_tail", stdout_tail},
              {"secret", secret()},
              {"suggestion", secret() ? Json(nullptr) : opt(suggestion)},
              {"recheck", opt(recheck)}};
}

Json Pending::public_view() const {
  return Json{{"id", id}, {"index", index}, {"input_kind", kind}, {"secret", secret()}};
}

bool Pending::wait_closed(double seconds) const {
  std::unique_lock<std::mutex> lk(done_mu_);
  // The predicate covers a close that happened before the wait began and ignores spurious
  // wake-ups.
  return done_cv_.wait_for(lk, std::chrono::duration<double>(seconds), [&] { return done_; });
}

void Pending::mark_done() {
  {
    // The flag changes under the mutex, so a waiter cannot test it, miss the notification and then
    // sleep.
    std::lock_guard<std::mutex> g(done_mu_);
    done_ = true;
  }
  done_cv_.notify_all();
}

void set_frontend(Frontend f) {
  std::lock_guard<std::mutex> g(frontend_lock());
  frontend_slot() = std::move(f);
}

bool frontend_installed() {
  Frontend f = frontend();
  return f.publish && f.has_answerer;
}

void publish(const std::string& event, const fs::path& project, const Json& payload) {
  Frontend f = frontend();
  if (!f.publish) {
    log::warning(LOGGER, "脚本输入事件发送失败: %s", event);
    return;
  }
  try {
    f.publish(event, project, payload);
  } catch (const std::exception&) {
    log::warning(LOGGER, "脚本输入事件发送失败: %s", event);
  }
}

bool has_answerer(const fs::path& project) {
  Frontend f = frontend();
  return f.has_answerer && f.has_answerer(project);
}

void add(const PendingPtr& p) {
  if (p->id.empty()) p->id = core::random_hex(16);
  // The id is settled before the entry is stored, as it is the key; a question added under an id
  // already in use replaces the earlier entry.
  std::lock_guard<std::mutex> g(table_lock());
  table()[p->id] = p;
}

PendingPtr answer(const std::string& id, const std::optional<std::string>& text) {
  PendingPtr p = get_pending(id);
  if (!p) return nullptr;
  {
    std::unique_lock<std::mutex> guard(p->guard);
    // Checked again under the guard, since another answer or a discard may have closed the
    // question after the look-up above.
    if (!waiting(p)) return nullptr;
    bool won = false;
    try {
      // Claimed before the text is remembered, so an answer that lost to the time-out leaves no
      // trace for later runs.
      won = rendezvous::claim(p->directory, p->index, rendezvous::CLAIM_ANSWER);
    } catch (const std::exception&) {
      won = false;  // the folder is gone: the build is over
    }
    if (!won) {
      // The worker's time-out came first: the late answer is neither
      // delivered nor remembered.
      if (!take(p)) return nullptr;
      count(p, "timed_out");
      // Released first because `closed` calls into the front end; a callback touching this
      // question again would block on its own guard.
      guard.unlock();
      closed(p, "timed_out");
      return nullptr;
    }
    // End of input carries no text to remember, and secrets and private runs are left out.
    if (text && !p->secret() && !p->private_run) {
      try {
        scriptanswers::remember(p->project_root, p->script, p->index, p->prompt, *text, p->kind, p->context,
                                p->run_config);
      } catch (...) {
        // The entry is still in the table at this point, so giving the claim back is enough to let
        // a second `answer` succeed.
        rendezvous::release(p->directory, p->index);  // the question keeps waiting
        throw;
      }
    }
    if (!take(p)) return nullptr;
  }
  // Counted before the reply is written: once the worker has it, the build
  // may end and take its facts at once.
  const std::string counter = text ? "answered" : "eof";
  count(p, counter);
  try {
    rendezvous::write_reply(p->directory, p->index, text ? Json{{"answer", *text}} : Json{{"eof", true}},
                            p->private_run || p->secret());
  } catch (...) {
    // Takes back the count made above, as no reply was delivered.
    if (p->facts) p->facts->count(counter, -1);
    throw;
  }
  log::info(LOGGER, "脚本输入：第 %s 问已作答", std::to_string(p->index));
  closed(p, "answered");
  return p;
}

PendingPtr discard(const std::string& id, const std::string& reason) {
  PendingPtr p = get_pending(id);
  if (!p) return nullptr;
  {
    std::lock_guard<std::mutex> guard(p->guard);
    if (!take(p)) return nullptr;
  }
  // A reason such as `finished` closes the question without touching a counter.
  if (reason == "stopped" || reason == "timed_out") count(p, reason);
  closed(p, reason);
  return p;
}

// Returns a snapshot: the shared pointers stay valid without the lock, but a listed question may
// be closed by the time the caller looks at it.
std::vector<PendingPtr> pending() {
  std::lock_guard<std::mutex> g(table_lock());
  std::vector<PendingPtr> out;
  for (const auto& [id, p] : table()) out.push_back(p);
  return out;
}

PendingPtr get_pending(const std::string& id) {
  std::lock_guard<std::mutex> g(table_lock());
  auto it = table().find(id);
  return it == table().end() ? nullptr : it->second;
}

std::vector<PendingPtr> of_folder(const fs::path& folder) {
  std::lock_guard<std::mutex> g(table_lock());
  std::vector<PendingPtr> out;
  for (const auto& [id, p] : table())
    if (p->directory == folder) out.push_back(p);
  return out;
}

std::vector<PendingPtr> of_project(const fs::path& project_root) {
  // A root that cannot be resolved, for example a deleted folder, is compared by its tidied text.
  // Resolving touches the disk, so it works on the snapshot from `pending` and not under the
  // table's lock.
  auto real = [](const fs::path& p) {
    std::error_code ec;
    fs::path r = fs::canonical(p, ec);
    return ec ? p.lexically_normal() : r;
  };
  const fs::path root = real(project_root);
  std::vector<PendingPtr> out;
  for (const auto& p : pending())
    if (real(p->project_root) == root) out.push_back(p);
  return out;
}

}  // namespace quorvel::inputpending
