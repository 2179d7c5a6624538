/*
 * Fixes the terms under which an install may run without asking again, tracks one pending run from
 * active to its single ending, and judges whether a changed plan still matches what was answered.
 * Both ways of ending an intent, end() and consume(), pass the active() guard first, then drop the
 * callables and write to the ledger. Later attempts join through follow_up(), which works on the
 * attempts list that consume() starts. classify_transition() is a pure comparison and touches no
 * intent.
 */
#include "quorvel/prep/runintent.h"

#include "core/hashing.h"

#include <algorithm>

namespace quorvel::runintent {

const std::vector<std::string> STATUSES = {"active", "launched", "cancelled", "revoked", "transferred"};

const std::vector<std::string> ENV_PARTS = {"env_error", "interpreter", "env_generation", "env_needs_decision"};
const std::vector<std::string> DEP_PARTS = {"deps",        "required",           "deps_impact",
                                            "deps_switch", "dependency_intents", "dependency_conflicts"};
const std::vector<std::string> WORKDIR_PARTS = {"grant", "binding", "cwd_mode", "required", "cwd_decided"};

const InstallGrant GRANT{};

namespace {

using core::truthy;

const Json& field(const Json& obj, const char* key) { return core::json_at(obj, key); }

}  // namespace

Json InstallGrant::contract() const {
  return Json{{"grant_version", version},
              {"target_kind", "quorvel_managed"},
              {"scope", "managed_generation"},
              {"rollback", "generation_atomic"},
              {"modifies_user_environment", false},
              {"installs_from", "project_declarations"},
              {"user_specified_packages", false},
              {"drops_or_changes_existing", false},
              {"max_packages", max_packages},
              {"max_installs", max_installs}};
}

// Sorted keys, compact separators and ASCII escaping give equal contracts identical bytes, so the
// digest changes only when a term or limit does. The 64 hex digits of SHA-256 are cut to the first
// 32.
std::string InstallGrant::digest() const {
  core::DumpOptions o;
  o.separators = core::DumpOptions::Separators::Compact;
  o.ensure_ascii = true;
  o.sort_keys = true;
  return core::sha256_hex(core::dump_json(contract(), o)).substr(0, 32);
}

// Returns the first failing check as a reason code, or an empty string when the grant covers the
// install. Order matters: an impact with a foreign target_kind that also drops packages reports
// "target_kind".
std::string InstallGrant::refusal(const Json& impact, const std::string& scope_policy,
                                  size_t installs_so_far) const {
  if (installs_so_far >= static_cast<size_t>(max_installs)) return "install_budget";
  if (!scope_policy.empty()) return "scope_policy";
  if (field(impact, "target_kind") != "quorvel_managed") return "target_kind";
  if (field(impact, "scope") != "managed_generation" || truthy(field(impact, "modifies_user_environment")))
    return "user_environment";
  if (field(impact, "rollback") != "generation_atomic") return "no_rollback";
  if (truthy(field(impact, "drops")) || truthy(field(impact, "changes"))) return "drops_or_changes";
  if (truthy(field(impact, "user_specified"))) return "user_specified";
  const Json installs = field(impact, "installs");
  // The limit is inclusive: exactly max_packages entries pass, one more is refused.
  if (installs.is_array() && installs.size() > static_cast<size_t>(max_packages)) return "package_count";
  return "";
}

// Exposes only the number of attempts, and blanks waiting_on once the intent is no longer active.
// The transferred flag follows lineage, not status.
Json RunIntent::to_public() const {
  return Json{{"id", intent_id},
              {"status", status},
              {"reason", reason},
              {"waiting_on", active() ? waiting_on : std::string()},
              {"steps", steps},
              {"max_steps", MAX_STEPS},
              {"expires_at", deadline},
              {"attempt_id", launched_attempt ? Json(*launched_attempt) : Json(nullptr)},
              {"attempts", attempts.size()},
              {"transferred", !lineage.empty()}};
}

void RunIntent::note(const std::string& kind, const std::string& ref, double now) {
  ledger.push_back(Json{{"kind", kind}, {"ref", ref}, {"at", now}});
  // Trims from the front, so the newest MAX_NOTES entries survive.
  if (ledger.size() > MAX_NOTES) ledger.erase(ledger.begin(), ledger.end() - MAX_NOTES);
}

// The first ending wins: a later call returns false and leaves status, reason and time untouched.
bool RunIntent::end(const std::string& new_status, const std::string& why, double now) {
  if (!active()) return false;
  status = new_status;
  reason = why;
  ended_at = now;
  callables.reset();
  note(new_status, why, now);
  return true;
}

// Turns an active intent into one launch; a repeated call gets false, so the caller must check the
// result before starting anything.
bool RunIntent::consume(const std::string& attempt_id, double now) {
  if (!active()) return false;
  status = "launched";
  reason.clear();
  launched_attempt = attempt_id;
  steps += 1;
  ended_at = now;
  callables.reset();
  attempts.push_back(attempt_id);
  note("launch", attempt_id, now);
  return true;
}

bool RunIntent::live(double now) {
  if (!active()) return false;
  // The deadline itself counts as expired: with deadline 100, a call at 99.9 returns true and one
  // at 100 revokes the intent. This query can therefore change state.
  if (now >= deadline) {
    end("revoked", "budget_exhausted", now);
    return false;
  }
  return true;
}

// Has no active() check, since the intent has already ended by launch. Attempts chain: after
// consume("a"), "b" can follow "a" and "c" can follow "b", while an unknown predecessor is
// ignored.
void RunIntent::follow_up(const std::string& after_attempt, const std::string& new_attempt, const std::string& kind,
                          double now) {
  if (std::find(attempts.begin(), attempts.end(), after_attempt) == attempts.end()) return;
  attempts.push_back(new_attempt);
  note(kind, new_attempt, now);
}

std::string new_intent_id() { return "intent-" + core::random_hex(16); }

// Returns an empty string when each difference is explained by the answered step, otherwise the
// kind of change. A foreign stale reason outranks a script revision change.
std::string classify_transition(const Transition& t) {
  if (t.stale_reason && *t.stale_reason != "dependencies_prepared") return "external_change";
  if (t.old_script_revision != t.new_script_revision) return "source_changed";

  std::set<std::string> allowed;
  auto allow = [&](const std::vector<std::string>& parts) { allowed.insert(parts.begin(), parts.end()); };
  if (t.dep_done_pending) {
    allow(ENV_PARTS);
    allow(DEP_PARTS);
  }
  if (t.workdir_needed_action) {
    allow(WORKDIR_PARTS);
    // Dependency parts may move here only if no dependency offer had been made. "required" is also
    // in WORKDIR_PARTS, so it stays allowed either way.
    if (!t.had_dependency_offer) allow(DEP_PARTS);
  }
  if (t.env_needed_action) {
    allow(ENV_PARTS);
    if (!t.had_dependency_offer) allow(DEP_PARTS);
  }

  // An absent part and a null one read alike (the plan leaves `execution`
  // out when it is safe).
  std::set<std::string> keys;
  // Keys come from both sides, so a part that was removed is compared as well as one that was
  // added.
  for (const Json* parts : {&t.old_parts, &t.new_parts})
    if (parts->is_object())
      for (auto it = parts->begin(); it != parts->end(); ++it) keys.insert(it.key());
  auto unset = [](const Json& v) { return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()); };
  for (const auto& k : keys) {
    const Json before = field(t.old_parts, k.c_str());
    if (before == field(t.new_parts, k.c_str())) continue;
    if (allowed.count(k)) continue;
    // The environment decision waits for the working folder: an
    // environment part that had no value before the answer may get one.
    const bool env_part = std::find(ENV_PARTS.begin(), ENV_PARTS.end(), k) != ENV_PARTS.end();
    // With only the folder step answered, interpreter going from null to "x" passes, but "x" to
    // "y" is an external change.
    if (t.workdir_needed_action && env_part && unset(before)) continue;
    return "external_change";
  }
  return "";
}

}  // namespace quorvel::runintent
