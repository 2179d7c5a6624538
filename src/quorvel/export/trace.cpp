/*
 * Keeps a bounded, time-stamped list of phase records for one job. Failures and cancellations go
 * through the same append step as successes, which checks the names, shortens the facts, makes
 * room and remembers the first outcome that was not ok. One mutex guards the list, the drop count
 * and the remembered failure, so readers on other threads see them in a consistent state.
 */
#include "quorvel/export/trace.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/strutil.h"

namespace quorvel::trace {

namespace {

// The limit counts code points, not bytes. A text of 120 stays whole; one of 200 becomes 119 plus
// the ellipsis, again 120.
std::string cut_text(const std::string& s) {
  if (core::utf8_code_points(s) <= TEXT_MAX) return s;
  return core::utf8_prefix(s, TEXT_MAX - 1) + "\u2026";
}

template <size_t N>
bool in(const std::array<std::string_view, N>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

// For example, 1.23456 becomes 1.235, and [1, 2] becomes the word "list" with its contents left
// behind.
Json scalar(const Json& value) {
  if (value.is_null() || value.is_boolean() || value.is_number_integer()) return value;
  if (value.is_number_float()) {
    double d = value.get<double>();
    if (!std::isfinite(d)) return d;  // kept as is; strict writers refuse it later
    return core::round_places(d, 3);
  }
  if (value.is_string()) return cut_text(value.get<std::string>());
  return value.is_array() ? "list" : "dict";
}

// Two is the least that works: a full trace keeps record 0 and erases record 1, which a limit of 1
// would not have.
Trace::Trace(size_t limit) : limit_(limit), start_(std::chrono::steady_clock::now()) {
  if (limit < 2) throw std::invalid_argument("trace limit must be at least 2");
}

// Both names are checked first, so a throw leaves the trace unchanged. The time is taken before
// the lock, so records from racing threads may stand slightly out of time order.
Json Trace::mark(std::string_view phase, std::string_view outcome, std::string_view code, const Json& facts) {
  if (!in(PHASES, phase)) throw std::invalid_argument("unknown trace phase: " + std::string(phase));
  if (!in(OUTCOMES, outcome)) throw std::invalid_argument("unknown trace outcome: " + std::string(outcome));
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count();
  Json rec = Json::object();
  rec["phase"] = std::string(phase);
  rec["at_ms"] = core::round_places(ms, 3);
  rec["outcome"] = std::string(outcome);
  if (!code.empty()) rec["code"] = cut_text(std::string(code));
  if (facts.is_object() && !facts.empty()) {
    Json f = Json::object();
    for (auto it = facts.begin(); it != facts.end(); ++it) f[it.key()] = scalar(it.value());
    rec["facts"] = f;
  }
  std::lock_guard<std::mutex> lock(mu_);
  // Erasing before appending keeps the list within the limit.
  if (events_.size() >= limit_) {
    events_.erase(events_.begin() + 1);
    ++dropped_;
  }
  events_.push_back(rec);
  // Later failures do not overwrite the first. It is stored apart from the events, so it outlives
  // the eviction of its record. Without a code, the phase is set and the code stays empty.
  if (outcome != "ok" && !failed_phase_) {
    failed_phase_ = std::string(phase);
    failed_code_ = rec.contains("code") ? std::optional<std::string>(rec["code"].get<std::string>()) : std::nullopt;
  }
  return rec;
}

Json Trace::fail(std::string_view phase, std::string_view code, const Json& facts) {
  return mark(phase, "failed", code, facts);
}

Json Trace::cancel(std::string_view phase, const Json& facts) { return mark(phase, "cancelled", "cancelled", facts); }

std::optional<std::string> Trace::current_phase() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (events_.empty()) return std::nullopt;
  return events_.back()["phase"].get<std::string>();
}

std::optional<std::string> Trace::failed_phase() const {
  std::lock_guard<std::mutex> lock(mu_);
  return failed_phase_;
}

std::optional<std::string> Trace::failed_code() const {
  std::lock_guard<std::mutex> lock(mu_);
  return failed_code_;
}

// Takes the lock through dropped(). The mutex is not recursive, so this must not be called with it
// held; to_payload() reads the count directly.
bool Trace::truncated() const { return dropped() > 0; }

size_t Trace::dropped() const {
  std::lock_guard<std::mutex> lock(mu_);
  return dropped_;
}

Json Trace::to_payload() const {
  std::lock_guard<std::mutex> lock(mu_);
  Json p = Json::object();
  p["trace_version"] = TRACE_VERSION;
  p["events"] = events_;
  p["limit"] = limit_;
  p["truncated"] = dropped_ > 0;
  p["dropped"] = dropped_;
  p["current_phase"] = events_.empty() ? Json() : events_.back()["phase"];
  p["failed_phase"] = failed_phase_ ? Json(*failed_phase_) : Json();
  p["failed_code"] = failed_code_ ? Json(*failed_code_) : Json();
  return p;
}

}  // namespace quorvel::trace
