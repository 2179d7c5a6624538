// What follows a finished attempt of a preparation session: the completion
// step that lands its result, and the one follow-up it may chain inside the
// same run (a safe retry with another entry, one native fallback, or an
// automatic Python change and rerun); the native confirmation a page may
// claim; the project-cancel listener that stops follow-ups.
#include "core/error.h"
#include "core/hashing.h"
#include "core/log.h"
#include "core/strutil.h"
#include "quorvel/prep/prepsession.h"
#include "quorvel/project/trial/probe.h"
#include "quorvel/workers/session/failures.h"

#include <algorithm>
#include <set>

namespace quorvel::prepsession {

using preparation::PlanPtr;
using preparation::PreparationPlan;
using preparation::PreparationResult;

namespace {

const char* FOLLOWUPS_LOGGER = "quorvel.prepsession";

// Builds the 409 refusal and leaves the throw to the caller, so claim code can withdraw its action
// first. The params let a caller say why, such as the last declined reason.
SessionError not_runnable(const char* message, Json params = Json::object()) {
  return SessionError("preparation_not_runnable", message, 409, std::move(params));
}

// A plan with no checks passes, and a single status other than "ok" fails it. Automatic follow-ups
// need this stricter test because nobody is asked before they start.
bool all_checks_ok(const PreparationPlan& plan) {
  for (const auto& c : checks_of(plan))
    if (core::json_str(c, "status") != "ok") return false;
  return true;
}

// A copy of a plan as a follow-up of another: fresh id, now, and what
// changed against the finished attempt's key.
PlanPtr follow_up_plan(PreparationPlan plan, const PreparationPlan& finished, const std::string& cause,
                       const std::vector<std::string>& changed) {
  // The plan id doubles as the attempt id, so a follow-up needs a new one to be told apart from
  // the attempt it follows. The parameter is a copy, and the finished plan is only read.
  plan.plan_id = "prep-" + core::random_hex(16);
  plan.created_at = core::now_seconds();
  plan.retry_of = finished.plan_id;
  plan.retry_cause = cause;
  plan.retry_changed = changed;
  return std::make_shared<const PreparationPlan>(std::move(plan));
}

}  // namespace

std::pair<std::string, std::string> Session::last_attempt() const {
  // Uses the small tail mutex and not the session lock, so the cancel listener can call this while
  // an attempt holds the session. Taking both values under one guard keeps the id and the script
  // from the same write.
  std::lock_guard<std::mutex> g(tail_mu_);
  return {tail_, tail_script_};
}

void Session::set_last_attempt(const std::string& id, const std::string& script) {
  // Call this whenever the last entry of attempts changes, including when a failed launch pops
  // one. Otherwise on_project_cancel would judge the session by an attempt that is no longer its
  // last.
  std::lock_guard<std::mutex> g(tail_mu_);
  tail_ = id;
  tail_script_ = script;
}

std::string Session::intent_script() const {
  std::lock_guard<std::mutex> g(tail_mu_);
  return intent_script_;
}

void Session::set_intent_script(const std::string& script) {
  std::lock_guard<std::mutex> g(tail_mu_);
  intent_script_ = script;
}

preparation::OnDone SessionService::completion_of(const SessionPtr& s, const std::string& attempt_id,
                                                  const ActArgs& args) {
  // The callback holds the session weakly, so a plan waiting to finish does not keep a dropped
  // session alive; its result is then not landed. The service itself is captured as a plain
  // pointer and must outlive the callback.
  std::weak_ptr<Session> weak = s;
  ActArgs kept;
  // Only the launcher, the finalizer and the desktop flag travel on to follow-ups. The page
  // confirmation and its token are left out, so one confirmation cannot count for a later attempt
  // in the chain.
  kept.launch = args.launch;
  kept.finalize = args.finalize;
  kept.desktop_initiated = args.desktop_initiated;
  return [this, weak, attempt_id, kept](const PlanPtr& p, const PreparationResult& r) {
    if (auto s = weak.lock()) complete_attempt(s, attempt_id, kept, p, r);
  };
}

// ------------------------------------------------------------ completion

void SessionService::complete_attempt(const SessionPtr& sp, const std::string& attempt_id, const ActArgs& args,
                                      const PlanPtr& plan, const PreparationResult& r) {
  // Slow work (registration, planning, a Python change) runs without the session lock, and step 7
  // then lands everything in one locked step. Each slow step catches its own failure, because an
  // exception escaping here would leave the attempt unfinalized. At most one follow-up starts:
  // entry retry first, then native fallback, then Python change.
  Session& s = *sp;
  // 1. Registration, outside the session lock.
  Json reg = nullptr;
  // Other results leave reg null, which means registration was not tried, as opposed to tried and
  // failed.
  if (r.status == "ready" && plan->target == preparation::TARGET_SCRIPT && args.finalize) {
    try {
      reg = args.finalize(plan, r);
    } catch (const std::exception& e) {
      // A throwing finalizer is turned into an ordinary failed registration, so the diagnostic and
      // the ledger outcome below treat both the same way.
      reg = Json{{"registered", false}, {"code", "registration_failed"}};
      log::warning(FOLLOWUPS_LOGGER, "准备结果登记失败: %s", std::string(e.what()));
    }
    // Only an explicit false counts as failure; a registration without that field does not rewrite
    // the diagnostic.
    if (reg.is_object() && core::json_at(reg, "registered") == Json(false)) {
      try {
        prepfollow::services().amend_diagnostic(plan->project_id, plan->plan_id, prepfollow::registration_code(reg));
      } catch (const std::exception& e) {
        log::warning(FOLLOWUPS_LOGGER, "准备诊断快照改写失败: %s", std::string(e.what()));
      }
    }
  }
  // 2. What a missing package would take.
  Json missing = nullptr;
  try {
    missing = observe_missing(s, plan, r);
  } catch (const std::exception& e) {
    log::warning(FOLLOWUPS_LOGGER, "缺失依赖的修复方案失败: %s", std::string(e.what()));
  }
  // What the attempt is: its entry origin, and the session plan's offer.
  std::string origin, origin_code;
  Json session_offer;
  Json target;
  {
    // Copies are taken under the lock because the steps below run without it. The target must be a
    // copy anyway, since plan_of takes it by mutable reference.
    std::lock_guard<std::recursive_mutex> g(s.lock);
    for (const auto& a : s.attempts)
      if (a.attempt_id == attempt_id) {
        origin = a.entry_origin;
        origin_code = a.entry_origin_code;
      }
    session_offer = s.plan->dependency_preparation;
    target = s.target;
  }
  // 3. A refresh after a dependency question the project check left open.
  PlanPtr refresh;
  // This needs a needs_input result, while all three follow-ups need an error result, so a refresh
  // and a follow-up never occur for the same completion.
  if (core::json_bool(session_offer, "project_check_pending") && r.status == "needs_input" &&
      core::json_str(r.required_input, "code") == "dependency_preparation_required") {
    try {
      PreparationPlan fresh = plan_of(s.project_root, s.project_id, target);
      // The run was the check the plan waited for, and the gate still asked:
      // the question stands (deferring it again would only repeat the run).
      if (core::json_bool(fresh.dependency_preparation, "project_check_pending") &&
          core::json_str(fresh.dependency_preparation, "code") == "dependency_preparation_required" &&
          fresh.required_input.is_null()) {
        // The flag is erased before the offer is copied into required_input, so the question the
        // user sees does not carry the pending mark either.
        fresh.dependency_preparation.erase("project_check_pending");
        fresh.required_input = fresh.dependency_preparation;
        fresh.environment.erase("project_check_pending");
      }
      refresh = std::make_shared<const PreparationPlan>(std::move(fresh));
    } catch (const std::exception& e) {
      log::warning(FOLLOWUPS_LOGGER, "准备会话的刷新失败: %s", std::string(e.what()));
    }
  }
  // 4. The ledger outcome, and the cause the follow-ups go by.
  const std::string error_code = core::json_str(r.error, "code");
  // The registration result is part of the outcome, so a script that ran well but whose figures
  // failed to register can be recorded differently from a full success.
  const auto [outcome, code] =
      prepfollow::outcome_of(r.status, r.error, reg, r.status == "error" && execpolicy::may_fall_back(error_code));
  std::string cause = code;
  std::optional<std::string> fallback_entry;
  std::string cause_override;
  // Example: attempt A fails with code X, and its retry B with another entry fails as a wrong
  // entry. The cause goes back to X and the fallback to A's entry, because B's failure says only
  // that the guess was bad. An error marked as not executed says nothing about the entry and is
  // left out.
  if (!origin.empty() && r.status == "error" && core::json_at(r.error, "executed") != Json(false) &&
      prepfollow::wrong_entry(error_code)) {
    cause = origin_code;
    cause_override = origin_code;
    // If the origin's plan is no longer held, the entry stays unset and the fallback uses the
    // entry of the session target.
    if (auto held = svc().get(origin, s.project_id)) fallback_entry = held->first->entry;
  }
  // 5. Follow-ups, planned outside the lock.
  std::optional<FollowUp> follow;
  std::string decline;
  try {
    // Gets the attempt's own code, not the restored cause; only the native fallback goes by the
    // cause.
    follow = plan_entry_retry(sp, plan, r, code);
  } catch (const std::exception& e) {
    log::warning(FOLLOWUPS_LOGGER, "换入口重试的计划失败: %s", std::string(e.what()));
  }
  if (!follow) {
    try {
      // The last argument is the user's confirmation, which is always false on this path. Only
      // claim_confirm_native passes true.
      follow = plan_fallback(sp, attempt_id, plan, r, cause, fallback_entry, args.desktop_initiated, false);
    } catch (const std::exception& e) {
      log::warning(FOLLOWUPS_LOGGER, "原生回退的计划失败: %s", std::string(e.what()));
    }
  }
  // 6. An automatic Python change, carried out on this thread.
  std::optional<FollowUp> rerun;
  // A declined fallback leaves follow empty, so a failure that the fallback policy turned down can
  // still lead to a Python change.
  if (!follow) {
    // The shared flag is taken before planning starts, so a cancel that arrives during planning is
    // still seen by the change.
    const auto cancel = s.python_change_cancel;
    try {
      const Json change = plan_python_change(sp, plan, r, args.desktop_initiated);
      if (change.is_object()) rerun = change_python_and_replan(sp, change, cancel);
    } catch (const std::exception& e) {
      log::warning(FOLLOWUPS_LOGGER, "自动更换 Python 失败: %s", std::string(e.what()));
    }
  }
  // 7. Land it under one lock: the follow-up is appended before the
  // finished attempt is marked finalized.
  {
    std::lock_guard<std::recursive_mutex> g(s.lock);
    try {
      // The outcome is closed before a follow-up starts, because start_fallback asks the policy
      // again from this ledger and then records the next attempt in it.
      s.ledger.close(attempt_id, outcome, code);
    } catch (const std::exception& e) {
      log::warning(FOLLOWUPS_LOGGER, "尝试记录关闭失败: %s", std::string(e.what()));
    }
    // The attempt may have run with another interpreter than the session plan names; the session
    // then adopts the plan that really ran. This is done only while the attempt is still the last
    // one, so a late completion cannot overwrite a newer plan.
    if (!plan->interpreter.empty() && plan->interpreter != s.plan->interpreter && !s.attempts.empty() &&
        s.attempts.back().attempt_id == attempt_id) {
      s.plan = plan;
      s.fingerprint = fingerprint_of(*plan);
    }
    // This pointer goes into the attempts vector and is good only until a follow-up is appended
    // below.
    Attempt* done = nullptr;
    for (auto& a : s.attempts)
      if (a.attempt_id == attempt_id) done = &a;
    if (done) {
      done->finalize = reg;
      done->missing = missing;
      if (!cause_override.empty()) done->cause_override = cause_override;
    }
    // The result of the start is not needed here: a refused fallback has noted its reason in the
    // ledger, and the finished attempt is finalized either way.
    if (follow)
      start_fallback(sp, attempt_id, *follow, args, false);
    else if (rerun)
      start_python_rerun(sp, attempt_id, *rerun, args);
    // The vector may have grown: find the finished attempt again.
    for (auto& a : s.attempts)
      if (a.attempt_id == attempt_id) a.finalized = true;
    if (refresh) {
      s.plan = refresh;
      s.fingerprint = fingerprint_of(*refresh);
      // The refreshed plan changes what would run, so the revision rises and a claim made against
      // the old one no longer matches.
      s.config_revision++;
      s.stale = nullptr;
      s.actions.erase(std::remove_if(s.actions.begin(), s.actions.end(),
                                     [](const Action& a) {
                                       // Claimed runs and preparations stay as the record of what
                                       // was started. Unclaimed actions and cancel actions were
                                       // issued for the old revision and are dropped.
                                       const bool keep = a.attempt_id && (a.kind == "run" || a.kind == "prepare_dependencies" ||
                                                                          a.kind == "run_when_ready");
                                       return !keep;
                                     }),
                      s.actions.end());
    }
  }
  // Sent after the lock is released, so a listener that reads the session at once sees the landed
  // state and does not wait on this thread.
  notify(sp);
}

Json SessionService::observe_missing(const Session& s, const PlanPtr& plan, const PreparationResult& r) {
  // Null means there is no missing package to report. For a missing dependency the result is
  // always an object, and installable stays false on every early return; it turns true only after
  // both the offer and the impact preview have succeeded.
  if (r.status != "error" || core::json_str(r.error, "code") != "missing_dependency") return nullptr;
  const Json& params = core::json_at(r.error, "params");
  // The params are tried first, then the top level of the error. With neither, the record keeps an
  // empty module and carries no code.
  std::string module = core::json_str(params, "module");
  if (module.empty()) module = core::json_str(r.error, "module");
  Json out{{"module", module}, {"installable", false}};
  if (module.empty()) return out;
  const std::string route = core::json_str(r.error, "install_route");
  // A route that blocks install offers ends here, before the repair service is asked, since no
  // package would supply the module.
  if (!route.empty() && pool::install_offer_blocked(route)) {
    out["code"] = "stdlib_module_missing";
    out["route"] = route;
    return out;
  }
  const auto svc = prepfollow::services();
  const std::string script = plan->script.value_or("");
  Json offer;
  try {
    offer = svc.repair_offer(s.project_root, script, module);
  } catch (const Error& e) {
    // The service's own code is kept where it has one, so the user gets the precise reason; an
    // empty code becomes the general one.
    out["code"] = e.code().empty() ? "dependency_unresolved" : e.code();
    return out;
  } catch (const std::exception&) {
    out["code"] = "dependency_unresolved";
    return out;
  }
  // Only a quorvel_managed target counts, because the preview below is made for that kind. A
  // target without an "available" field counts as available; only an explicit false rules it out.
  bool target = false;
  if (core::json_at(offer, "targets").is_array())
    for (const auto& t : offer["targets"])
      if (core::json_str(t, "kind") == "quorvel_managed" && core::json_at(t, "available") != Json(false)) target = true;
  const std::string offer_code = core::json_str(offer, "code");
  // An offer needs all three: no error code, a usable target and a requirement. For example, an
  // offer with a target but a null requirement ends as dependency_unresolved.
  if (!offer_code.empty() || !target || core::json_at(offer, "requirement").is_null()) {
    out["code"] = offer_code.empty() ? "dependency_unresolved" : offer_code;
    out["route"] = "unresolvable";
    return out;
  }
  Json impact;
  try {
    // The preview names the same target kind that was tested above, so the impact shown and its
    // digest describe the installation being offered.
    impact = svc.preview_impact(s.project_root, script, module, "quorvel_managed");
  } catch (const Error& e) {
    out["code"] = e.code().empty() ? "dependency_unresolved" : e.code();
    return out;
  } catch (const std::exception&) {
    out["code"] = "dependency_unresolved";
    return out;
  }
  out["installable"] = true;
  out["requirement"] = offer["requirement"];
  // A missing or non-integer count is reported as 0 and not as unlimited.
  out["rounds_remaining"] = core::json_at(offer, "rounds_remaining").is_number_integer() ? offer["rounds_remaining"] : Json(0);
  out["impact"] = core::json_at(impact, "impact");
  out["impact_digest"] = core::json_at(impact, "impact_digest");
  return out;
}

// ----------------------------------------------------------- entry retry

std::optional<SessionService::FollowUp> SessionService::plan_entry_retry(const SessionPtr& sp, const PlanPtr& plan,
                                                                         const PreparationResult& r,
                                                                         const std::string& code) {
  Session& s = *sp;
  // Applies only to a failed script run under the safe profile whose code allows a fallback. The
  // retry changes the entry and nothing else, so it is tried before the wider step to native.
  if (plan->execution != "safe" || plan->target != preparation::TARGET_SCRIPT || r.status != "error" ||
      !execpolicy::may_fall_back(code) || !plan->script)
    return std::nullopt;
  std::vector<std::string> run_ids;
  Json target;
  {
    std::lock_guard<std::recursive_mutex> g(s.lock);
    // entry_retry_run holds the ledger run that last used its retry. If it is 4 and the ledger is
    // still in run 4, there is no second retry; run 5 may have one again.
    if (s.entry_retry_run == s.ledger.run() || s.cancel_requested || r.cancel_requested_at) return std::nullopt;
    // Only the ids are copied under the lock; their plans are looked up after it is released.
    for (const auto& rec : s.ledger.current()) run_ids.push_back(rec.attempt_id);
    target = s.target;
  }
  probe::WorkerFailure f;
  f.code = code;
  f.extra = r.error.is_object() ? r.error : Json::object();
  if (!probe::entry_retry_allowed(f)) return std::nullopt;
  // An unset entry counts as "__main__". If this run tried the default and then "plot", and the
  // candidates are "plot" and "main", the retry takes "main".
  std::set<std::string> tried = {plan->entry.value_or("__main__")};
  for (const auto& id : run_ids)
    if (auto held = svc().get(id, s.project_id)) tried.insert(held->first->entry.value_or("__main__"));
  std::vector<std::string> candidates;
  try {
    candidates = probe::entry_candidates(s.project_root, *plan->script, std::nullopt, true);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // The candidates' own order decides, and the first one not yet tried wins. With none left there
  // is no retry and the caller goes on to the fallback.
  std::optional<std::string> entry;
  for (const auto& c : candidates)
    if (c != "__main__" && !tried.count(c)) {
      entry = c;
      break;
    }
  if (!entry) return std::nullopt;
  // Changes the local copy only, so the session target keeps the entry the user asked for.
  target["entry"] = *entry;
  target["execution"] = "safe";
  PreparationPlan next;
  try {
    next = plan_of(s.project_root, s.project_id, target);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // The new plan may differ from the failed one in its entry alone. If the script was edited
  // meanwhile, its revision differs and the retry is dropped, because it would no longer test the
  // same code.
  if (next.execution != "safe" || next.script != plan->script || next.interpreter != plan->interpreter ||
      next.script_revision != plan->script_revision || !next.required_input.is_null() || !all_checks_ok(next) ||
      preparation::stale_reason(next, true))
    return std::nullopt;
  // The key must be taken before next is moved into follow_up_plan; after that its contents cannot
  // be relied on.
  const execpolicy::SpecKey key = spec_key_of(next);
  {
    std::lock_guard<std::recursive_mutex> g(s.lock);
    if (!execpolicy::RetryGuard::admit(s.ledger, key, code)) return std::nullopt;
  }
  FollowUp out;
  out.plan = follow_up_plan(std::move(next), *plan, code, execpolicy::changed_between(spec_key_of(*plan), key));
  out.key = key;
  out.entry_retry = true;
  out.cause = code;
  return out;
}

// -------------------------------------------------------- native fallback

std::optional<SessionService::FollowUp> SessionService::plan_fallback(const SessionPtr& sp,
                                                                      const std::string& attempt_id,
                                                                      const PlanPtr& plan, const PreparationResult& r,
                                                                      const std::string& cause,
                                                                      const std::optional<std::string>& entry,
                                                                      bool desktop, bool confirmed) {
  Session& s = *sp;
  // Tests the cause and not the attempt's own error code, so a failed entry retry can still fall
  // back for the failure that led to it.
  if (plan->execution != "safe" || plan->target != preparation::TARGET_SCRIPT || r.status != "error" ||
      !execpolicy::may_fall_back(cause))
    return std::nullopt;
  const execpolicy::SpecKey safe_key = spec_key_of(*plan);
  execpolicy::FallbackArgs fa;
  fa.mode = execpolicy::mode_for(s.project_root);
  fa.enabled = execpolicy::fallback_enabled();
  fa.ledger = &s.ledger;
  fa.cause_code = cause;
  // A provisional key with its last field empty, enough to ask the policy before the costlier
  // planning. The real key replaces it once the native plan exists.
  fa.nxt = execpolicy::SpecKey{"native", safe_key.interpreter, ""};
  fa.cancelled = s.cancel_requested || r.cancel_requested_at.has_value();
  fa.desktop_initiated = desktop;
  fa.user_confirmed = confirmed;
  // Notes the refusal on the finished attempt. The reason matters later: native_confirm_offered
  // looks for "not_desktop_initiated" there. The session mutex is recursive, so this may also be
  // called with the lock held, as the policy checks here do.
  auto declined = [&](const std::string& reason) -> std::optional<FollowUp> {
    std::lock_guard<std::recursive_mutex> g(s.lock);
    try {
      s.ledger.decline(attempt_id, reason);
    } catch (const std::exception& e) {
      log::warning(FOLLOWUPS_LOGGER, "回退拒绝记录失败: %s", std::string(e.what()));
    }
    return std::nullopt;
  };
  {
    std::lock_guard<std::recursive_mutex> g(s.lock);
    if (auto d = execpolicy::decide_fallback(fa); !d) return declined(d.reason);
  }
  Json target;
  {
    std::lock_guard<std::recursive_mutex> g(s.lock);
    target = s.target;
  }
  target["execution"] = "native";
  // Set when an entry retry picked wrongly: the fallback then runs the entry of the attempt that
  // retry replaced.
  if (entry) target["entry"] = *entry;
  PreparationPlan next;
  try {
    next = plan_of(s.project_root, s.project_id, target);
  } catch (const std::exception& e) {
    log::warning(FOLLOWUPS_LOGGER, "原生计划失败: %s", std::string(e.what()));
    return declined("plan_unavailable");
  }
  // These tests compare the native plan with the failed one, so the fallback changes the execution
  // profile but not the script, its revision or the interpreter. Each has its own reason, which
  // ends up in the ledger.
  if (next.execution != "native" || next.native_spec.is_null() || next.script != plan->script)
    return declined("plan_unavailable");
  if (next.interpreter != plan->interpreter) return declined("interpreter_changed");
  if (next.script_revision != plan->script_revision) return declined("plan_stale");
  if (!next.required_input.is_null() || !all_checks_ok(next)) return declined("not_runnable");
  if (preparation::stale_reason(next, true)) return declined("plan_stale");
  const execpolicy::SpecKey key = spec_key_of(next);
  // The policy is asked a second time, now with the real key, because the ledger may have changed
  // while planning ran without the lock.
  fa.nxt = key;
  {
    std::lock_guard<std::recursive_mutex> g(s.lock);
    if (auto d = execpolicy::decide_fallback(fa); !d) return declined(d.reason);
  }
  FollowUp out;
  out.plan = follow_up_plan(std::move(next), *plan, cause, execpolicy::changed_between(safe_key, key));
  out.key = key;
  out.cause = cause;
  return out;
}

bool SessionService::start_fallback(const SessionPtr& sp, const std::string& finished, const FollowUp& f,
                                    const ActArgs& args, bool confirmed) {
  Session& s = *sp;
  std::lock_guard<std::recursive_mutex> g(s.lock);
  // A newer attempt has taken over, so nothing is started. This returns without a decline, as the
  // finished attempt is no longer the one to explain.
  if (s.attempts.empty() || s.attempts.back().attempt_id != finished) return false;
  // A copy, because push_back below may move the vector's elements.
  const Attempt before = s.attempts.back();
  auto decline = [&](const std::string& reason) {
    try {
      s.ledger.decline(finished, reason);
    } catch (const std::exception& e) {
      log::warning(FOLLOWUPS_LOGGER, "回退拒绝记录失败: %s", std::string(e.what()));
    }
    return false;
  };
  // Everything decided during planning is tested again here under the lock, since a cancel, a
  // newer plan or a reopened project may have come in between.
  const bool intent_cancelled = s.intent && s.intent->status == "cancelled";
  if (s.cancel_requested || intent_cancelled) return decline("cancelled");
  if (svc().superseded(finished)) return decline("superseded");
  const auto psvc = preparation::services();
  const long long epoch_now = psvc.project_epoch ? psvc.project_epoch(s.project_root) : 0;
  // With an attempt from epoch 3 and a project now at 4, the project was reopened and the old
  // chain must not go on in it. An attempt without an epoch skips this test.
  if (before.epoch && *before.epoch != epoch_now) return decline("project_reopened");
  if (f.entry_retry) {
    if (s.entry_retry_run == s.ledger.run()) return decline("no_new_root_cause");
    if (auto d = execpolicy::RetryGuard::admit(s.ledger, f.key, f.cause); !d) return decline(d.reason);
  } else {
    execpolicy::FallbackArgs fa;
    fa.mode = execpolicy::mode_for(s.project_root);
    fa.enabled = execpolicy::fallback_enabled();
    fa.ledger = &s.ledger;
    fa.cause_code = f.cause;
    fa.nxt = f.key;
    fa.desktop_initiated = args.desktop_initiated;
    fa.user_confirmed = confirmed;
    if (auto d = execpolicy::decide_fallback(fa); !d) return decline(d.reason);
  }
  Attempt a;
  a.attempt_id = f.plan->plan_id;
  // The follow-up keeps the action id of the attempt before it, so the whole chain belongs to the
  // one action the user claimed.
  a.action_id = before.action_id;
  a.config_revision = s.config_revision;
  a.created_at = clock_();
  a.profile = f.plan->execution;
  a.epoch = before.epoch;
  if (f.entry_retry) {
    a.entry_origin = finished;
    a.entry_origin_code = f.cause;
  }
  s.ledger.record(a.attempt_id, f.key, f.cause);
  svc().register_plan(*f.plan, true, before.epoch);
  // cancel_requested is set without the session lock, so a cancel can arrive after the first test.
  // Looking again once the plan is registered closes that gap before the launch; the plan and its
  // ledger record are then taken back.
  if (s.cancel_requested || svc().superseded(finished, {a.attempt_id})) {
    const bool cancelled = s.cancel_requested;
    svc().cancel_plan(a.attempt_id);
    s.ledger.discard(a.attempt_id);
    return decline(cancelled ? "cancelled" : "superseded");
  }
  // Appended before the launch, because the completion callback finds its attempt by id in this
  // list.
  s.attempts.push_back(a);
  s.set_last_attempt(a.attempt_id, f.plan->script.value_or(""));
  if (f.entry_retry) s.entry_retry_run = s.ledger.run();
  // Restores the attempts list, the tail copy and the ledger together, so that all three name the
  // finished attempt as last again. The script can come from the follow-up's plan because planning
  // required both to be the same.
  auto undo = [&](const std::string& why) {
    log::warning(FOLLOWUPS_LOGGER, "后续尝试没有启动: %s", why);
    s.attempts.pop_back();
    s.set_last_attempt(finished, f.plan->script.value_or(""));
    s.ledger.discard(a.attempt_id);
    return decline("launch_failed");
  };
  auto held = svc().get(a.attempt_id, s.project_id);
  // The plan may have been cancelled since it was registered; only a pending one may be handed
  // over.
  if (!held || held->second.status != "pending") return undo("not pending");
  try {
    // A missing launcher is thrown so that it takes the same cleanup path as a launch that fails.
    if (!args.launch) throw std::logic_error("no launcher");
    // The new attempt gets a completion of its own, so its result passes through complete_attempt
    // as well. That is how an entry retry can itself be followed by a native fallback.
    args.launch(held->first, completion_of(sp, a.attempt_id, args));
  } catch (const std::exception& e) {
    svc().cancel_plan(a.attempt_id);
    return undo(e.what());
  }
  if (s.intent) s.intent->follow_up(finished, a.attempt_id, "fallback", clock_());
  s.dependency_delta = nullptr;
  return true;
}

// --------------------------------------------------------- Python change

Json SessionService::plan_python_change(const SessionPtr& sp, const PlanPtr& plan, const PreparationResult& r,
                                        bool desktop) {
  Session& s = *sp;
  // Changes an interpreter without asking, so it is limited to failed script runs that were
  // started from the desktop.
  if (!desktop || plan->target != preparation::TARGET_SCRIPT || r.status != "error" || !plan->script) return nullptr;
  {
    std::lock_guard<std::recursive_mutex> g(s.lock);
    // One change per ledger run; the mark is set when a change begins, so a failed change uses it
    // up too.
    if (s.cancel_requested || s.python_change_run == s.ledger.run()) return nullptr;
  }
  // A project with a chosen environment is left as it is, whatever the failure was.
  if (prepfollow::environment_chosen(s.project_root)) return nullptr;
  const auto svcs = prepfollow::services();
  const Json not_used = core::json_at(core::json_at(plan->environment, "adoption"), "not_used");
  // Passes on the environments the plan did not adopt, or an empty list when there is no such
  // record. A result that is not an object means the failure does not point to Python.
  const Json failure = svcs.python_failure(*plan->script, r.error, not_used.is_array() ? not_used : Json::array());
  if (!failure.is_object()) return nullptr;
  return svcs.plan_python_change(failure, s.project_root);
}

std::optional<SessionService::FollowUp> SessionService::change_python_and_replan(
    const SessionPtr& sp, const Json& change, const std::shared_ptr<std::atomic<bool>>& cancel) {
  Session& s = *sp;
  // The ledger shows the change pending from its start; it is closed in
  // the run it was noted in.
  const long long download_bytes =
      core::json_at(change, "download_bytes").is_number() ? change["download_bytes"].get<long long>() : 0;
  // Remembered because the lock is released during the change and the ledger may move on to
  // another run; the closing below must still reach the record noted here.
  long noted_run = 0;
  {
    std::lock_guard<std::recursive_mutex> g(s.lock);
    prepfollow::PyChange pc;
    pc.plan = change;
    s.python_change = pc;
    s.python_change_run = s.ledger.run();
    noted_run = s.python_change_run;
    s.ledger.note_python_change(core::json_str(change, "from"), core::json_str(change, "to"),
                                core::json_str(change, "base"), download_bytes, "pending");
  }
  notify(sp);
  std::string code;
  bool ok = false;
  // A cancel that came before the start skips the work but not the closing below, so the pending
  // record does not stay open.
  if ((cancel && cancel->load()) || s.cancel_requested) {
    code = "python_change_cancelled";
  } else {
    // Takes the lock only to store the numbers and releases it before notifying, so reports stay
    // readable during a long change. Fields that are not numbers are stored as 0.
    auto progress = [&](const Json& note) {
      {
        std::lock_guard<std::recursive_mutex> g(s.lock);
        if (s.python_change) {
          s.python_change->stage = core::json_str(note, "stage");
          s.python_change->done = core::json_at(note, "done").is_number() ? core::json_at(note, "done").get<long long>() : 0;
          s.python_change->total = core::json_at(note, "total").is_number() ? core::json_at(note, "total").get<long long>() : 0;
        }
      }
      notify(sp);
    };
    try {
      const Json res = prepfollow::services().apply_python_change(change, progress, cancel);
      ok = core::json_bool(res, "ok");
      code = core::json_str(res, "code");
    } catch (const std::exception& e) {
      log::warning(FOLLOWUPS_LOGGER, "更换 Python 失败: %s", std::string(e.what()));
      code = "python_change_failed";
    }
  }
  // The cancel flag wins over a success: if the change finished with ok but the flag was set
  // meanwhile, the state is "cancelled" and no rerun is planned.
  const bool cancelled = (cancel && cancel->load()) || code == "python_change_cancelled";
  const std::string state = cancelled ? "cancelled" : ok ? "done" : "failed";
  Json target;
  PlanPtr before;
  {
    std::lock_guard<std::recursive_mutex> g(s.lock);
    if (s.python_change) {
      s.python_change->state = state;
      s.python_change->code = ok ? "" : (code.empty() ? "python_change_failed" : code);
    }
    if (!s.ledger.close_python_change(noted_run, state == "done" ? "succeeded" : state,
                                      ok ? "" : (code.empty() ? "python_change_failed" : code)))
      log::warning(FOLLOWUPS_LOGGER, "Python 更换记录已不在账本中（run %s）", std::to_string(noted_run));
    target = s.target;
    before = s.plan;
  }
  notify(sp);
  // Only a finished change leads to a rerun. The new plan is made after it, so that planning sees
  // the new interpreter.
  if (state != "done") return std::nullopt;
  PreparationPlan next;
  try {
    next = plan_of(s.project_root, s.project_id, target);
  } catch (const std::exception& e) {
    log::warning(FOLLOWUPS_LOGGER, "更换 Python 后重新计划失败: %s", std::string(e.what()));
    return std::nullopt;
  }
  // The comparison is with the session's plan read when the change ended. The script and its
  // revision must be the same, as the rerun is meant to differ in its interpreter only.
  if (next.script != before->script || next.script_revision != before->script_revision ||
      !next.required_input.is_null() || !all_checks_ok(next) || preparation::stale_reason(next, true))
    return std::nullopt;
  FollowUp out;
  out.key = spec_key_of(next);
  out.plan = follow_up_plan(std::move(next), *before, "python_changed", {"interpreter"});
  out.cause = "python_changed";
  return out;
}

void SessionService::start_python_rerun(const SessionPtr& sp, const std::string& finished, const FollowUp& f,
                                        const ActArgs& args) {
  Session& s = *sp;
  std::lock_guard<std::recursive_mutex> g(s.lock);
  // The same last-attempt, cancel and epoch tests as in start_fallback, but a refusal here returns
  // without a decline, since that note belongs to fallback decisions.
  if (s.attempts.empty() || s.attempts.back().attempt_id != finished) return;
  if (s.cancel_requested || (s.intent && s.intent->status == "cancelled") || svc().superseded(finished)) return;
  const Attempt before = s.attempts.back();
  const auto psvc = preparation::services();
  const long long epoch_now = psvc.project_epoch ? psvc.project_epoch(s.project_root) : 0;
  if (before.epoch && *before.epoch != epoch_now) return;
  Attempt a;
  a.attempt_id = f.plan->plan_id;
  a.action_id = before.action_id;
  a.config_revision = s.config_revision;
  a.created_at = clock_();
  a.profile = f.plan->execution;
  a.epoch = before.epoch;
  s.ledger.record(a.attempt_id, f.key, "python_changed");
  svc().register_plan(*f.plan, true, before.epoch);
  // Unlike a fallback, the rerun becomes the session's plan, because the changed interpreter holds
  // for later runs too. The fingerprint is renewed with it, so the two keep describing the same
  // plan.
  s.plan = f.plan;
  s.fingerprint = fingerprint_of(*f.plan);
  s.attempts.push_back(a);
  s.set_last_attempt(a.attempt_id, f.plan->script.value_or(""));
  auto held = svc().get(a.attempt_id, s.project_id);
  try {
    // Both failures are thrown into the handler below, which cancels the plan and takes the
    // attempt, the tail and the ledger record back.
    if (!held || held->second.status != "pending") throw std::runtime_error("not pending");
    if (!args.launch) throw std::logic_error("no launcher");
    args.launch(held->first, completion_of(sp, a.attempt_id, args));
  } catch (const std::exception& e) {
    log::warning(FOLLOWUPS_LOGGER, "更换 Python 后的重跑没有启动: %s", std::string(e.what()));
    svc().cancel_plan(a.attempt_id);
    s.attempts.pop_back();
    s.set_last_attempt(finished, f.plan->script.value_or(""));
    s.ledger.discard(a.attempt_id);
    return;
  }
  if (s.intent) s.intent->follow_up(finished, a.attempt_id, "python_changed", clock_());
  s.dependency_delta = nullptr;
}

// --------------------------------------------------- native confirmation

std::string SessionService::shown_attempt(Session& s) {
  // If A was blocked and its entry retry B picked a wrong entry, the report shows A, whose failure
  // is the real one. Once A's plan is no longer held, B is shown instead. No attempts gives an
  // empty id.
  if (s.attempts.empty()) return "";
  const Attempt& last = s.attempts.back();
  if (last.finalized && !last.cause_override.empty() && !last.entry_origin.empty() &&
      svc().get(last.entry_origin, s.project_id))
    return last.entry_origin;
  return last.attempt_id;
}

// Tells whether the page may offer a native run for the last attempt. claim_confirm_native calls
// it again, so an offer that has lapsed since it was shown is refused there.
bool SessionService::native_confirm_offered(Session& s) {
  if (s.attempts.empty() || s.stale.is_object() || s.cancel_requested) return false;
  const Attempt& last = s.attempts.back();
  if (!last.finalized || active_locked(s)) return false;
  const auto cur = s.ledger.current();
  if (cur.empty()) return false;
  const execpolicy::AttemptRecord& rec = cur.back();
  // The ledger's last record must be the session's last attempt; otherwise the outcome read below
  // would belong to another one.
  if (rec.attempt_id != last.attempt_id || rec.spec.profile != "safe") return false;
  // Either the attempt itself was blocked, or it was an entry retry that failed while the failure
  // before it still stands.
  if (rec.outcome != "blocked" && last.cause_override.empty()) return false;
  // The user's click can only replace the missing desktop start. An attempt declined for another
  // reason, such as a cancel, gets no offer.
  if (rec.declined != "not_desktop_initiated") return false;
  if (s.plan->target != preparation::TARGET_SCRIPT) return false;
  execpolicy::FallbackArgs fa;
  fa.mode = execpolicy::mode_for(s.project_root);
  fa.enabled = execpolicy::fallback_enabled();
  fa.ledger = &s.ledger;
  fa.cause_code = last.cause_override.empty() ? rec.code : last.cause_override;
  fa.nxt = execpolicy::SpecKey{"native", rec.spec.interpreter, ""};
  // Asks the policy as if the user had already agreed, so the offer appears only where a
  // confirmation would be enough.
  fa.user_confirmed = true;
  return static_cast<bool>(execpolicy::decide_fallback(fa));
}

bool SessionService::claim_confirm_native(const SessionPtr& sp, Action& action, const ActArgs& args) {
  Session& s = *sp;
  // This and the token test come before the token is spent, so a call from elsewhere or with a
  // wrong token does not use up the user's pending confirmation.
  if (!args.page_confirmed)
    throw SessionError("native_confirm_requires_page", "这个确认只能在页面上由用户点击完成", 403);
  if (!prepfollow::token_matches(action.confirm_token, args.confirm_token))
    throw SessionError("native_confirm_invalid", "确认已失效，请重新查看再确认", 403);
  // From here on the token is spent, whatever follows.
  action.confirm_token.clear();
  // Copied because action refers into s.actions, and withdraw erases from that list.
  const std::string action_id = action.id;
  const std::string bound = action.bound_attempt;
  auto withdraw = [&] {
    s.actions.erase(std::remove_if(s.actions.begin(), s.actions.end(),
                                   [&](const Action& a) { return a.id == action_id; }),
                    s.actions.end());
  };
  // Read after a failed step, so the params carry the reason that step has just written to the
  // ledger.
  auto last_decline = [&]() -> Json {
    Json params{{"executed", false}};
    const auto cur = s.ledger.current();
    if (!cur.empty() && !cur.back().declined.empty()) params["reason"] = cur.back().declined;
    return params;
  };
  // The user agreed to a native run of one attempt. If another has followed it, the confirmation
  // does not carry over.
  if (s.attempts.empty() || s.attempts.back().attempt_id != bound) {
    withdraw();
    throw SessionError("native_confirm_invalid", "确认已失效，请重新查看再确认", 403);
  }
  if (active_locked(s)) {
    withdraw();
    throw not_runnable("这个会话已经有一次尝试在进行");
  }
  const Attempt last = s.attempts.back();
  auto held = svc().get(last.attempt_id, s.project_id);
  if (!native_confirm_offered(s) || !held) {
    withdraw();
    throw not_runnable("现在不能这样运行", Json{{"executed", false}});
  }
  const auto cur = s.ledger.current();
  // The record list is not empty here, since native_confirm_offered has just returned true and it
  // refuses an empty one.
  const std::string cause = !last.cause_override.empty() ? last.cause_override : cur.back().code;
  std::optional<std::string> entry;
  if (!last.entry_origin.empty())
    if (auto origin = svc().get(last.entry_origin, s.project_id)) entry = origin->first->entry;
  // Passes desktop as false and confirmed as true, so the policy rests on the user's click alone.
  auto follow = plan_fallback(sp, last.attempt_id, held->first, held->second, cause, entry, false, true);
  if (!follow) {
    withdraw();
    throw not_runnable("现在不能这样运行", last_decline());
  }
  ActArgs run = args;
  // The copied arguments reach the new attempt's completion, so clearing the flag also keeps an
  // automatic Python change from following a run confirmed on the page.
  run.desktop_initiated = false;
  if (!start_fallback(sp, last.attempt_id, *follow, run, true) || s.attempts.back().attempt_id == last.attempt_id) {
    withdraw();
    throw not_runnable("现在不能这样运行", last_decline());
  }
  // Storing the attempt id marks the action as claimed, so open() turns false. It is found by id
  // again and not through the reference.
  for (auto& a : s.actions)
    if (a.id == action_id) a.attempt_id = s.attempts.back().attempt_id;
  return true;
}

// ------------------------------------------------------- project cancel

void SessionService::on_project_cancel(const std::string& project_id, const std::optional<std::string>& script,
                                       const std::optional<std::string>& keep) {
  std::vector<SessionPtr> all;
  {
    // The registry lock is held only to copy the list, so other lookups do not wait while the
    // plans are compared.
    std::lock_guard<std::mutex> g(mu_);
    for (const auto& [id, s] : by_id_) all.push_back(s);
  }
  // With keep set, only sessions whose last attempt is older than that plan are cancelled, so a
  // new run can stop its predecessors without stopping itself.
  std::set<std::string> older;
  if (keep) older = svc().older_than(*keep);
  for (const auto& s : all) {
    if (s->project_id != project_id) continue;
    // Only the copy kept beside the lock is read: the session's own
    // fields belong to its lock, which the canceller may not take.
    const auto [last, last_script] = s->last_attempt();
    // With a script or keep given, a session without attempts has nothing to match and is passed
    // over. With neither, every session of the project is flagged.
    if (script && (last.empty() || last_script != *script)) continue;
    if (keep && (last.empty() || !older.count(last))) continue;
    // Two flags for two readers: the planning and start steps test the first, while a Python
    // change already under way was handed the second.
    s->cancel_requested = true;
    s->python_change_cancel->store(true);
  }
}

}  // namespace quorvel::prepsession
