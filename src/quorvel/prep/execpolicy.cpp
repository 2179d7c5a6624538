/*
 * Decides whether a blocked attempt may be tried again in native mode, and keeps the record of
 * attempts that this depends on. The per-project mode and the global switch come from the
 * configuration; decide_fallback checks them together with the cause, then asks RetryGuard::admit
 * to judge the run's history. That history lives in AttemptLedger, where begin_run opens a run,
 * record adds an attempt, and close or decline later completes it by its id. Ledger methods lock
 * one mutex, and attempts and Python changes share one tick counter, so history() can merge them
 * in order.
 */
#include "quorvel/prep/execpolicy.h"

#include "core/hashing.h"
#include "core/strutil.h"
#include "quorvel/base/config.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace quorvel::execpolicy {

const std::vector<std::string> MODES = {MODE_COMPATIBLE, MODE_SAFE_ONLY};
const std::vector<std::string> CAUSE_CLASSES = {"blocked", "cancelled", "stale", "other"};
const std::vector<std::string> DIMENSIONS = {"profile", "interpreter", "launch_context"};
const std::vector<std::string> OUTCOMES = {"pending", "succeeded", "failed", "blocked", "cancelled"};
// decline() throws on a word outside this list, so a reason returned by refuse() can be recorded
// only if it stands here.
const std::vector<std::string> DECLINE_REASONS = {
    "project_reopened", "superseded",     "not_desktop_initiated", "fallback_disabled", "policy_safe_only",
    "cancelled",        "plan_stale",     "not_blocked",           "already_fell_back", "native_to_safe",
    "no_new_root_cause", "not_runnable",  "interpreter_changed",   "plan_unavailable",  "launch_failed",
    "attempt_cap"};

namespace {

bool in(const std::vector<std::string>& set, const std::string& v) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// Names the words that mean off, ignoring case and surrounding blanks. Any other text, a
// misspelling included, leaves the switch on.
bool switch_off(const std::string& raw) {
  const std::string v = core::to_lower_ascii(core::trim(raw));
  return v == "0" || v == "no" || v == "off" || v == "false";
}

Json stored_policy(const fs::path& project) {
  Json s = config::project_settings(project.string());
  if (!s.is_object() || !s.contains(SETTINGS_KEY)) return nullptr;
  return s[SETTINGS_KEY];
}

// A policy counts only with a text mode from MODES. The tests run left to right, so nothing is
// read from a value of the wrong type.
bool known(const Json& policy) {
  return policy.is_object() && policy.contains("mode") && policy["mode"].is_string() &&
         in(MODES, policy["mode"].get<std::string>());
}

}  // namespace

bool fallback_enabled() {
  if (const char* env = std::getenv(FALLBACK_ENV)) {
    // A non-blank variable decides alone, over the configuration; a blank one counts as unset.
    if (!core::trim(env).empty()) return !switch_off(env);
  }
  Json cfg = config::load();
  if (!cfg.is_object() || !cfg.contains("worker") || !cfg["worker"].is_object()) return true;
  const Json& w = cfg["worker"];
  auto it = w.find("execution_fallback");
  // Only text counts: a stored boolean or number is no value.
  if (it == w.end() || !it->is_string()) return true;
  return !switch_off(it->get<std::string>());
}

std::string mode_for(const fs::path& project) {
  Json p = stored_policy(project);
  // A missing, malformed or unknown stored mode reads as compatible, while decided() returns false
  // for it. That tells a default apart from a choice.
  return known(p) ? p["mode"].get<std::string>() : MODE_COMPATIBLE;
}

bool decided(const fs::path& project) { return known(stored_policy(project)); }

Json set_mode(const fs::path& project, const std::string& mode) {
  // Validated before the transaction, so a bad mode leaves the configuration untouched.
  if (!in(MODES, mode))
    throw std::invalid_argument("execution policy 非法: " + mode + "（可选: compatible, safe_only）");
  // Entries are keyed by the normalised path; forget() has to build the same key to find what is
  // stored here.
  const std::string key = config::normal_path(project.string());
  config::transaction([&](Json& cfg) {
    // Indexing creates a missing key as null, and anything that is not an object is replaced, so
    // the writes below always have an object to work on.
    if (!cfg["projects"].is_object()) cfg["projects"] = Json::object();
    Json& p = cfg["projects"][key];
    if (!p.is_object()) p = Json::object();
    // Replaces the policy as a whole but leaves the project's other settings alone.
    p[SETTINGS_KEY] = Json{{"mode", mode}};
  });
  return state(project);
}

void forget(const fs::path& project) {
  const std::string key = config::normal_path(project.string());
  config::transaction([&](Json& cfg) {
    // Looks before it indexes, because operator[] would add the missing key: forgetting an unknown
    // project must not create an entry.
    if (!cfg.contains("projects") || !cfg["projects"].is_object()) return;
    auto it = cfg["projects"].find(key);
    if (it == cfg["projects"].end() || !it->is_object()) return;
    it->erase(SETTINGS_KEY);
  });
}

Json state(const fs::path& project) {
  return Json{{"mode", mode_for(project)},
              {"decided", decided(project)},
              {"default", MODE_COMPATIBLE},
              {"modes", MODES},
              {"fallback_enabled", fallback_enabled()}};
}

// Absent and unlisted codes fall into "other", which does not permit a fallback.
std::string cause_of(const std::optional<std::string>& code) {
  if (!code) return "other";
  if (*code == "safe_file_operation_blocked") return "blocked";
  if (*code == "cancelled") return "cancelled";
  if (*code == "preparation_plan_stale") return "stale";
  return "other";
}

bool may_fall_back(const std::optional<std::string>& v) {
  // Accepts a cause class or a raw error code. "blocked" is a class and matches directly;
  // "safe_file_operation_blocked" is not one and goes through cause_of().
  if (v && in(CAUSE_CLASSES, *v)) return *v == "blocked";
  return cause_of(v) == "blocked";
}

std::string digest(const std::vector<std::optional<std::string>>& parts) {
  std::string buf;
  for (const auto& p : parts) {
    // "N" for absent, "S" and the text otherwise: absent, "" and "x" differ.
    buf += p ? "S" + core::decode_utf8_lossy(*p) : std::string("N");
    // The terminator keeps the boundaries between parts: without it {"a", "Sb"} and {"aS", "b"}
    // would run together in ways that depend on the text alone.
    buf.push_back('\0');
  }
  // Keeps 12 hex digits, 48 bits: short enough to display, but not proof against collisions.
  return core::sha256_hex(buf).substr(0, 12);
}

Json SpecKey::to_json() const { return Json{{"profile", profile}, {"interpreter", interpreter}, {"launch", launch}}; }

std::vector<std::string> changed_between(const std::optional<SpecKey>& prev, const SpecKey& next) {
  std::vector<std::string> out;
  // The first attempt has nothing to differ from, so its list is empty.
  if (!prev) return out;
  if (prev->profile != next.profile) out.push_back("profile");
  if (prev->interpreter != next.interpreter) out.push_back("interpreter");
  // The `launch` field is reported under the name that DIMENSIONS uses.
  if (prev->launch != next.launch) out.push_back("launch_context");
  return out;
}

Json AttemptRecord::to_json() const {
  return Json{{"run", run},
              {"seq", seq},
              {"attempt_id", attempt_id},
              {"profile", spec.profile},
              {"interpreter", spec.interpreter},
              {"launch", spec.launch},
              {"cause", cause},
              {"changed", changed},
              {"outcome", outcome},
              {"code", code},
              {"declined", declined}};
}

Json PythonChange::to_json() const {
  return Json{{"kind", "python_changed"}, {"run", run},       {"from", from}, {"to", to}, {"base", base},
              {"download_bytes", download_bytes}, {"outcome", outcome}, {"code", code}};
}

long AttemptLedger::begin_run() {
  std::lock_guard<std::mutex> g(mu_);
  // Earlier records are kept: they drop out of current() because their run number no longer
  // matches, but still show in history().
  return ++run_;
}

long AttemptLedger::run() const {
  std::lock_guard<std::mutex> g(mu_);
  return run_;
}

// The caller must hold mu_. Locked methods use this instead of current(), which would lock the
// same non-recursive mutex twice.
std::vector<AttemptRecord> AttemptLedger::current_locked() const {
  std::vector<AttemptRecord> out;
  for (const auto& r : records_)
    if (r.run == run_) out.push_back(r);
  return out;
}

AttemptRecord AttemptLedger::record(const std::string& attempt_id, const SpecKey& key, const std::string& cause) {
  std::lock_guard<std::mutex> g(mu_);
  // Taken before the new record is added, so cur.back() below is the previous attempt.
  auto cur = current_locked();
  AttemptRecord r;
  r.run = run_;
  r.seq = static_cast<long>(cur.size()) + 1;
  r.attempt_id = attempt_id;
  r.spec = key;
  // The first attempt of a run has no cause, whatever the caller passed.
  r.cause = cur.empty() ? "" : cause;
  r.changed = changed_between(cur.empty() ? std::nullopt : std::optional<SpecKey>(cur.back().spec), key);
  // The counter is shared with the Python changes, which gives both lists one common order.
  r.tick = ++tick_;
  records_.push_back(r);
  while (records_.size() > MAX_RECORDS) records_.erase(records_.begin());
  return r;
}

void AttemptLedger::note_python_change(const std::string& from, const std::string& to, const std::string& base,
                                       long long download_bytes, const std::string& outcome, const std::string& code) {
  if (!in(OUTCOMES, outcome)) throw std::invalid_argument("unknown outcome: " + outcome);
  std::lock_guard<std::mutex> g(mu_);
  // A pending change of this run is completed in place: "pending" followed by "succeeded" leaves
  // one row. The other arguments are ignored in that case, and the row keeps its first versions,
  // size and tick.
  for (auto it = changes_.rbegin(); it != changes_.rend(); ++it) {
    if (it->run == run_ && it->outcome == "pending") {
      it->outcome = outcome;
      it->code = code;
      return;
    }
  }
  PythonChange c;
  c.run = run_;
  c.from = from;
  c.to = to;
  c.base = base;
  c.download_bytes = download_bytes;
  c.outcome = outcome;
  c.code = code;
  c.tick = ++tick_;
  changes_.push_back(c);
  while (changes_.size() > MAX_RECORDS) changes_.erase(changes_.begin());
}

bool AttemptLedger::close_python_change(long run, const std::string& outcome, const std::string& code) {
  // "pending" is refused because this call must end the change.
  if (outcome == "pending" || !in(OUTCOMES, outcome)) throw std::invalid_argument("not a final outcome: " + outcome);
  std::lock_guard<std::mutex> g(mu_);
  // Takes the run as an argument instead of using run_, so a change that finishes after a new run
  // has begun still closes its own row. False means no change of that run was pending.
  for (auto it = changes_.rbegin(); it != changes_.rend(); ++it)
    if (it->run == run && it->outcome == "pending") {
      it->outcome = outcome;
      it->code = code;
      return true;
    }
  return false;
}

std::vector<Json> AttemptLedger::python_changes() const {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<Json> out;
  for (const auto& c : changes_)
    if (c.run == run_) out.push_back(c.to_json());
  return out;
}

void AttemptLedger::close(const std::string& attempt_id, const std::string& outcome, const std::string& code) {
  if (!in(OUTCOMES, outcome)) throw std::invalid_argument("unknown outcome: " + outcome);
  std::lock_guard<std::mutex> g(mu_);
  // Searches from the newest, so a repeated id affects its latest record. An unknown id, perhaps
  // already trimmed or discarded, is ignored.
  for (auto it = records_.rbegin(); it != records_.rend(); ++it)
    if (it->attempt_id == attempt_id) {
      it->outcome = outcome;
      it->code = code;
      return;
    }
}

void AttemptLedger::decline(const std::string& attempt_id, const std::string& reason) {
  if (!in(DECLINE_REASONS, reason)) throw std::invalid_argument("unknown decline reason: " + reason);
  std::lock_guard<std::mutex> g(mu_);
  for (auto it = records_.rbegin(); it != records_.rend(); ++it)
    if (it->attempt_id == attempt_id) {
      // Notes why no further attempt followed; the outcome and code set by close() stay as they
      // are.
      it->declined = reason;
      return;
    }
}

void AttemptLedger::discard(const std::string& attempt_id) {
  std::lock_guard<std::mutex> g(mu_);
  // Removes the record entirely instead of marking it, so the attempt no longer counts towards the
  // cap in RetryGuard::admit.
  records_.erase(std::remove_if(records_.begin(), records_.end(),
                                [&](const AttemptRecord& r) { return r.attempt_id == attempt_id; }),
                 records_.end());
}

std::vector<AttemptRecord> AttemptLedger::current() const {
  std::lock_guard<std::mutex> g(mu_);
  return current_locked();
}

Json AttemptLedger::history() const {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<std::pair<long long, Json>> rows;
  for (const auto& r : records_) rows.emplace_back(r.tick, r.to_json());
  for (const auto& c : changes_) rows.emplace_back(c.tick, c.to_json());
  // Comparing ticks alone is enough: each row got its own value under the lock, so there are no
  // ties.
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json out = Json::array();
  for (auto& [t, j] : rows) out.push_back(std::move(j));
  return out;
}

size_t AttemptLedger::count() const {
  std::lock_guard<std::mutex> g(mu_);
  return current_locked().size();
}

namespace {
Decision refuse(const char* reason) { return Decision{false, reason}; }
}  // namespace

Decision RetryGuard::admit(const AttemptLedger& ledger, const SpecKey& next, const std::string& cause_code) {
  // All rules judge this copy, so a record added meanwhile cannot make them disagree with each
  // other.
  const auto cur = ledger.current();  // one snapshot
  if (cur.size() >= MAX_ATTEMPTS_PER_RUN) return refuse("attempt_cap");
  // Within a run the move goes one way: after a native attempt, a non-native one is refused.
  if (!cur.empty() && cur.back().spec.native() && !next.native()) return refuse("native_to_safe");
  if (next.native())
    for (const auto& r : cur)
      if (r.spec.native()) return refuse("already_fell_back");
  // The same setup may be repeated only for a different cause. If it ended with code X, asking
  // again with X is refused and with Y is admitted; an attempt with no code yet also blocks the
  // repeat.
  for (const auto& r : cur)
    if (r.spec == next && (r.code == cause_code || r.code.empty())) return refuse("no_new_root_cause");
  return Decision{};
}

Decision decide_fallback(const FallbackArgs& a) {
  // The order of the checks decides which reason is reported when several apply. A user's
  // confirmation stands in for a start from the desktop, but lifts none of the later checks.
  if (!a.desktop_initiated && !a.user_confirmed) return refuse("not_desktop_initiated");
  if (!a.enabled) return refuse("fallback_disabled");
  if (a.mode == MODE_SAFE_ONLY) return refuse("policy_safe_only");
  if (a.cancelled) return refuse("cancelled");
  if (a.stale) return refuse("plan_stale");
  if (!may_fall_back(a.cause_code)) return refuse("not_blocked");
  // A fallback must lead to a native setup; any other target is refused here even when the run has
  // no attempts yet.
  if (!a.nxt.native()) return refuse("native_to_safe");
  // Without a ledger there is no history to judge, so the cap and the repeat rules do not apply.
  if (!a.ledger) return Decision{};
  return RetryGuard::admit(*a.ledger, a.nxt, a.cause_code);
}

Json public_history(const std::vector<AttemptRecord>& records) {
  Json out = Json::array();
  for (const auto& r : records) out.push_back(r.to_json());
  return out;
}

}  // namespace quorvel::execpolicy
