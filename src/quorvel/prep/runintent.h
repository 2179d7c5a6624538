// Run intents: the user's "open and run" of a preparation session. An
// intent may take its session to the first execution without another
// click, but only through the steps before user code runs (at most one
// dependency installation inside a bounded grant, then the run claim),
// within two steps and an hour; it is used up by one execution and every
// way it ends is final. It lives in memory with its session.
//
// This module holds the intent's record and its state changes, the
// install grant with its refusal test, and the pure test of whether a
// re-check moved something the intent did not expect. The session owns
// the intent and calls these under its lock.
#pragma once

#include "core/json.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorvel::runintent {

using core::Json;

inline constexpr double BUDGET_S = 3600;
inline constexpr int MAX_STEPS = 2;
inline constexpr size_t MAX_NOTES = 16;

extern const std::vector<std::string> STATUSES;  // active, launched, cancelled, revoked, transferred

// ----------------------------------------------------------------- grant

// What a run_when_ready claim authorises: the engine's own managed
// environment only, packages from the project's declarations, nothing of
// the user's touched, at most 16 packages and one installation.
struct InstallGrant {
  int version = 1;
  int max_packages = 16;
  int max_installs = 1;
  // The contract record, keys in order.
  Json contract() const;
  // The first 32 hex digits of the SHA-256 of the contract's JSON text with
  // sorted keys, ASCII escapes and compact separators.
  std::string digest() const;
  // The first reason the impact lies outside the grant, or empty:
  // install_budget, scope_policy, target_kind, user_environment,
  // no_rollback, drops_or_changes, user_specified, package_count.
  std::string refusal(const Json& impact, const std::string& scope_policy, size_t installs_so_far) const;
};
extern const InstallGrant GRANT;

// ---------------------------------------------------------------- intent

// The claim callables of the request that armed the intent; the session
// layer gives them their meaning.
using Callable = std::function<void()>;

struct RunIntent {
  std::string intent_id;
  std::string session_id;
  std::string project_id;
  std::string script;
  std::optional<std::string> run_config;
  long long config_revision = 0;
  double created_at = 0;
  double deadline = 0;
  const InstallGrant* grant = &GRANT;
  std::string status = "active";
  std::string reason;
  std::optional<double> ended_at;
  int steps = 0;
  std::vector<Json> installs;  // {digest, installs}
  std::set<std::string> owned_deps;
  bool dep_done_pending = false;
  std::string waiting_on;
  std::optional<std::string> launched_attempt;
  std::vector<std::string> attempts;
  std::optional<std::string> transferred_to;
  std::vector<std::string> lineage;
  std::vector<Json> ledger;  // {kind, ref, at}, the last 16
  // Opaque to this module: the session layer stores its claim callables
  // here and calls them when advancing.
  std::shared_ptr<void> callables;
  bool desktop = false;

  bool active() const { return status == "active"; }
  // The report's `intent`.
  Json to_public() const;
  void note(const std::string& kind, const std::string& ref, double now);
  // Ends an active intent (status revoked, cancelled or transferred) with
  // its reason; drops the callables and notes the ending. False when it
  // was no longer active.
  bool end(const std::string& status, const std::string& reason, double now);
  // A successful run claim uses an active intent up.
  bool consume(const std::string& attempt_id, double now);
  // An active intent whose deadline has come is revoked with
  // budget_exhausted; true while it stays active.
  bool live(double now);
  // A follow-up attempt (fallback or python_changed) of one of its attempts.
  void follow_up(const std::string& after_attempt, const std::string& new_attempt, const std::string& kind,
                 double now);
};

// "intent-" and 32 hex digits.
std::string new_intent_id();

// ------------------------------------------------------------ transition

// The environment, dependency and working-directory parts of a plan's
// fingerprint.
extern const std::vector<std::string> ENV_PARTS;
extern const std::vector<std::string> DEP_PARTS;
extern const std::vector<std::string> WORKDIR_PARTS;

struct Transition {
  Json old_parts = Json::object();  // the fingerprint parts of the plan before the re-check
  Json new_parts = Json::object();  // and after it
  std::optional<std::string> old_script_revision;
  std::optional<std::string> new_script_revision;
  // The session's stale reason before the re-check, when it was stale.
  std::optional<std::string> stale_reason;
  bool dep_done_pending = false;       // an installation the intent owns has just finished
  bool workdir_needed_action = false;   // the old plan's workdir check was needs_action
  bool env_needed_action = false;       // the old plan's environment check was needs_action
  bool had_dependency_offer = false;    // the old plan had a dependency offer
};

// Why the intent may not follow the re-check (external_change,
// source_changed), or empty when the change was expected. Pure.
std::string classify_transition(const Transition& t);

}  // namespace quorvel::runintent
