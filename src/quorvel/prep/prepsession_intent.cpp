// Run intents of preparation sessions: the run_when_ready claim that arms
// one, the steps it may take on its own (one dependency installation
// inside the grant, then the run claim), its following of a re-check, and
// the issuing of the run_when_ready and confirm_native_run actions.
#include "core/hashing.h"
#include "core/log.h"
#include "core/strutil.h"
#include "quorvel/prep/prepsession.h"

#include <algorithm>
#include <set>

namespace quorvel::prepsession {

using preparation::PlanPtr;
using preparation::PreparationPlan;

namespace {

const char* INTENT_LOGGER = "quorvel.prepsession";

// The intent keeps its callables behind an untyped pointer; the cast back is valid because
// claim_arm stores an ActArgs there. A null pointer stays null, which advance_locked ends as
// launch_failed.
std::shared_ptr<ActArgs> callables_of(const runintent::RunIntent& in) {
  return std::static_pointer_cast<ActArgs>(in.callables);
}

std::vector<std::string> sorted_installs(const Json& impact) {
  std::vector<std::string> out;
  if (core::json_at(impact, "installs").is_array())
    for (const auto& n : impact["installs"])
      if (n.is_string()) out.push_back(n.get<std::string>());
  std::sort(out.begin(), out.end());
  return out;
}

// Lays the two install flags and the grant's contract over the impact of a plain run. The digest
// is that of the fixed grant, not of this plan, so sessions with different plans share it.
Json grant_impact(const Session& s, const PreparationPlan& plan) {
  Json impact = run_impact(s, plan);
  impact["installs_packages"] = true;
  impact["changes_environment"] = true;
  impact["run_intent"] = runintent::GRANT.contract();
  impact["impact_digest"] = runintent::GRANT.digest();
  return impact;
}

}  // namespace

// With expire false this is a plain look at the state. Otherwise the clock decides too, and the
// flag is synced afterwards in case that test changed the intent's state.
bool SessionService::intent_live(Session& s, bool expire) {
  if (!s.intent || !s.intent->active()) return false;
  if (!expire) return true;
  const bool live = s.intent->live(clock_());
  s.sync_intent_flag();
  return live;
}

void SessionService::consume_intent(Session& s, const std::string& attempt_id) {
  if (s.intent && s.intent->consume(attempt_id, clock_())) s.sync_intent_flag();
}

// Runs after a re-check has put the new plan in s.plan; old_plan and old_stale describe what it
// replaced. classify_transition judges the differences: an empty reason keeps the intent armed,
// any other revokes it under that reason.
void SessionService::follow_intent(Session& s, const PreparationPlan& old_plan, const Json& old_stale) {
  if (!intent_live(s)) return;
  runintent::Transition t;
  t.old_parts = Json::parse(fingerprint_of(old_plan));
  t.new_parts = Json::parse(fingerprint_of(*s.plan));
  t.old_script_revision = old_plan.script_revision;
  t.new_script_revision = s.plan->script_revision;
  if (old_stale.is_object()) t.stale_reason = core::json_str(old_stale, "reason", "stale");
  t.dep_done_pending = s.intent->dep_done_pending;
  bool had_offer = false;
  for (const auto& c : checks_of(old_plan)) {
    const std::string id = core::json_str(c, "id"), st = core::json_str(c, "status");
    if (id == "workdir" && st == "needs_action") t.workdir_needed_action = true;
    if (id == "environment" && st == "needs_action") t.env_needed_action = true;
  }
  had_offer = core::json_at(old_plan.dependency_preparation, "impact").is_object();
  t.had_dependency_offer = had_offer;
  const std::string reason = runintent::classify_transition(t);
  if (!reason.empty()) {
    s.intent->end("revoked", reason, clock_());
    s.sync_intent_flag();
    return;
  }
  // Without the new revision the next advance_locked would revoke the intent: armed at revision 1
  // and re-checked to 2, it would fail the revision_changed test.
  s.intent->config_revision = s.config_revision;
  // The mark was read into the transition above and covers one re-check; left set, it would be
  // passed on for the next one as well.
  s.intent->dep_done_pending = false;
}

// -------------------------------------------------------------- arming

void SessionService::claim_arm(const SessionPtr& sp, Action& action, const SessionPtr& older, const ActArgs& args) {
  Session& s = *sp;
  // A missing digest is a bad request (400), while one that differs from the action's is a
  // conflict (409) whose answer carries the current digest and impact for a new confirmation.
  if (!args.impact_digest || args.impact_digest->empty())
    throw SessionError("preparation_impact_unconfirmed",
                       "「打开并运行」需要带上你看到的授权摘要（impact_digest）才能确认", 400,
                       Json{{"field", "impact_digest"}});
  if (*args.impact_digest != action.impact_digest)
    throw SessionError("preparation_impact_changed", "要安装的内容 / 目标环境在你确认之后变了，请重新查看再确认", 409,
                       Json{{"executed", false},
                            {"reason", "dependency_impact_changed"},
                            {"impact_digest", action.impact_digest},
                            {"impact", action.impact}});
  if (s.plan->target != preparation::TARGET_SCRIPT || !s.plan->script)
    throw SessionError("preparation_not_runnable", "只有脚本目标可以「打开并运行」", 409);
  if (active_locked(s) || intent_live(s))
    throw SessionError("preparation_not_runnable", "这个会话已经有一次尝试或意图在进行", 409);
  if (auto stale = preparation::stale_reason(*s.plan, true)) {
    // The session is marked before the throw, so the staleness outlasts this refused claim.
    mark_stale(s, stale->first);
    throw SessionError(preparation::ERROR_STALE, "检查之后环境 / 授权 / 数据变了，请重新检查", 409,
                       Json{{"reason", stale->first}, {"executed", false}});
  }
  // Held until the function returns, so that the search for a rival intent and the storing of the
  // new one form a single step; otherwise two sessions for one script could both find no rival and
  // both arm.
  std::lock_guard<std::mutex> arm(arm_mu_);
  const double now = clock_();
  int steps = 0;
  double deadline = now + runintent::BUDGET_S;
  std::vector<std::string> lineage;
  if (older) {
    auto refuse = [](const char* reason) {
      return SessionError("preparation_run_intent_not_transferable",
                          "旧的运行意图不能转移（它已经执行过 / 在执行 / 已取消 / 已失效）", 409,
                          Json{{"reason", reason}, {"executed", false}});
    };
    // A transfer needs the same project and script but a different target key. The refusals stand
    // before old.end, so a refused transfer does not leave the older intent marked as transferred.
    if (older->project_id != s.project_id ||
        core::json_str(older->target, "script") != core::json_str(s.target, "script") ||
        core::json_str(older->target, "kind") != "script")
      throw refuse("different_target");
    if (target_key(older->target) == target_key(s.target)) throw refuse("same_run_configuration");
    if (!intent_live(*older)) throw refuse("no_active_intent");
    if (older->intent->launched_attempt || active_locked(*older)) throw refuse("already_claimed");
    runintent::RunIntent& old = *older->intent;
    old.end("transferred", "run_configuration_changed", now);
    old.transferred_to = s.session_id;
    old.note("transfer", s.session_id, now);
    older->sync_intent_flag();
    withdraw_unclaimed(*older);
    // The new intent takes over the steps already spent and the earlier deadline, so a transfer
    // does not renew the budget: with an old deadline of 1500 and a fresh one of 1900, it ends at
    // 1500.
    steps = old.steps;
    deadline = std::min(deadline, old.deadline);
    lineage = old.lineage;
    lineage.push_back(old.intent_id);
  } else {
    // Two intents for one script would together run it once too often.
    std::vector<SessionPtr> others;
    {
      std::lock_guard<std::mutex> g(mu_);
      for (const auto& [id, x] : by_id_)
        if (x != sp && x->project_id == s.project_id) others.push_back(x);
    }
    const std::string script = *s.plan->script;
    for (const auto& x : others) {
      const double until = x->intent_until.load();
      if (until > now && x->intent_script() == script)
        throw SessionError("preparation_run_intent_conflict",
                           "这个脚本已经有另一份运行配置的「打开并运行」在等；换参数请转移它，或先取消", 409,
                           Json{{"executed", false}, {"session_id", x->session_id}});
    }
  }
  runintent::RunIntent in;
  in.intent_id = runintent::new_intent_id();
  in.session_id = s.session_id;
  in.project_id = s.project_id;
  in.script = *s.plan->script;
  const std::string cfg = s.plan->run_config();
  if (!cfg.empty()) in.run_config = cfg;
  in.config_revision = s.config_revision;
  in.created_at = now;
  in.deadline = deadline;
  in.steps = steps;
  in.lineage = lineage;
  // The callables go to shared storage because the intent uses them after this call has returned.
  // impact_digest is left out; advance_locked fills in the digest of the offer it claims.
  auto kept = std::make_shared<ActArgs>();
  kept->launch = args.launch;
  kept->finalize = args.finalize;
  kept->prepare = args.prepare;
  kept->desktop_initiated = args.desktop_initiated;
  in.callables = kept;
  in.desktop = args.desktop_initiated;
  in.note("arm", action.id, now);
  s.intent = std::move(in);
  s.set_intent_script(*s.plan->script);
  s.sync_intent_flag();
  action.attempt_id = s.intent->intent_id;
}

// ------------------------------------------------------------- advance

void SessionService::advance(const SessionPtr& s) {
  // The step is decided under the session lock, but a job's end event and the notification are
  // delivered after it is released. A session without an intent returns before the notification.
  bool apply_end = false;
  std::string job_id;
  {
    std::lock_guard<std::recursive_mutex> g(s->lock);
    if (!s->intent) return;
    advance_locked(s, apply_end, job_id);
  }
  if (apply_end) {
    Json progress;
    {
      std::lock_guard<std::recursive_mutex> g(s->lock);
      for (const auto& d : s->dep_attempts)
        if (d.plan_id == job_id) progress = d.progress;
    }
    dependency_event(s, job_id, progress);
  }
  notify(s);
}

// Takes at most one step per call, with the session lock held: it claims the dependency offer,
// claims the run, or returns to wait. A fact that rules the run out ends the intent through
// revoke. claim_prepare fills apply_end and job_id for advance to act on afterwards.
void SessionService::advance_locked(const SessionPtr& sp, bool& apply_end, std::string& job_id) {
  Session& s = *sp;
  if (!intent_live(s)) return;
  runintent::RunIntent& in = *s.intent;
  const double now = clock_();
  auto revoke = [&](const std::string& reason) {
    in.end("revoked", reason, now);
    s.sync_intent_flag();
  };
  if (in.config_revision != s.config_revision) return revoke("revision_changed");
  // A running attempt or job is a reason to wait, not to revoke; a later call carries on from
  // here.
  if (active_locked(s)) return;
  if (s.stale.is_object()) return revoke(core::json_str(s.stale, "reason", "stale"));
  Json attempt_fact, facts, pending;
  observe_locked(s, false, attempt_fact, facts, pending);
  if (!s.intent || !s.intent->active()) return;
  // A pending missing module or an attempt that was not cancelled means that the one run has been
  // used.
  if (pending.is_object() ||
      (attempt_fact.is_object() && core::json_str(attempt_fact, "status") != "cancelled"))
    return revoke("already_executed");
  const Json checks = core::json_at(facts, "checks");
  std::string waiting, deps_status;
  bool others_ok = true;
  if (checks.is_array())
    for (const auto& c : checks) {
      // One blocked check revokes at any position, while waiting keeps the first check that is not
      // ok. With dependencies needing action and the rest ok, waiting becomes dependencies and
      // others_ok stays true, which opens the install step below.
      const std::string id = core::json_str(c, "id"), st = core::json_str(c, "status");
      if (st == "blocked") return revoke("blocked");
      if (st != "ok" && waiting.empty()) waiting = id;
      if (id == "dependencies")
        deps_status = st;
      else if (st != "ok")
        others_ok = false;
    }
  in.waiting_on = waiting;
  auto args = callables_of(in);
  if (!args) return revoke("launch_failed");
  // Packages are installed only when no other check is open, so the environment is not changed for
  // a run that still waits on another answer.
  if (deps_status == "needs_action" && others_ok) {
    Action* offer = nullptr;
    for (auto& a : s.actions)
      if (a.kind == "prepare_dependencies" && a.open()) offer = &a;
    if (!offer) return revoke("dependency_unavailable");
    const std::vector<std::string> names = sorted_installs(offer->impact_core);
    // An intent gets one installation, so a second request ends it either way and the loop just
    // picks the reason. After numpy was installed, an offer of numpy and scipy gives
    // impact_expanded, and numpy alone gives no_progress.
    if (!in.installs.empty()) {
      std::set<std::string> approved;
      for (const auto& i : in.installs)
        if (core::json_at(i, "installs").is_array())
          for (const auto& n : i["installs"]) approved.insert(n.get<std::string>());
      for (const auto& n : names)
        if (!approved.count(n)) return revoke("impact_expanded");
      return revoke("no_progress");
    }
    const std::string refusal = in.grant->refusal(offer->impact_core, offer->scope_policy, in.installs.size());
    if (!refusal.empty()) return revoke("grant_exceeded:" + refusal);
    if (in.steps >= runintent::MAX_STEPS) return revoke("budget_exhausted");
    ActArgs a = *args;
    a.impact_digest = offer->impact_digest;
    // offer points into s.actions, so its digest is copied before the claim; the record below
    // still needs it.
    const std::string digest = offer->impact_digest;
    bool started = false;
    try {
      started = claim_prepare(sp, *offer, a, apply_end, job_id);
    } catch (const SessionError& e) {
      return revoke("claim_refused:" + e.code);
    } catch (const std::exception& e) {
      log::warning(INTENT_LOGGER, "运行意图的依赖准备没有启动: %s", std::string(e.what()));
      return revoke("dependency_start_failed");
    }
    // Recorded even when started is false, so the one installation is used up in that case too; a
    // step is counted just for a job that this claim started.
    in.installs.push_back(Json{{"digest", digest}, {"installs", names}});
    if (!job_id.empty()) in.owned_deps.insert(job_id);
    for (const auto& d : s.dep_attempts)
      if (d.impact_digest == digest && !d.plan_id.empty()) in.owned_deps.insert(d.plan_id);
    if (started) in.steps += 1;
    in.note("prepare", job_id, now);
    return;
  }
  if (!waiting.empty()) return;
  Action* run = nullptr;
  for (auto& a : s.actions)
    if (a.kind == "run" && a.open()) run = &a;
  if (!run) return;
  if (in.steps >= runintent::MAX_STEPS) return revoke("budget_exhausted");
  ActArgs a = *args;
  a.desktop_initiated = in.desktop;
  try {
    claim_run(sp, *run, a);
  } catch (const SessionError& e) {
    return revoke("claim_refused:" + e.code);
  } catch (const std::exception& e) {
    log::warning(INTENT_LOGGER, "运行意图的运行没有启动: %s", std::string(e.what()));
    return revoke("launch_failed");
  }
}

// ---------------------------------------------------- issuing actions

void SessionService::sync_follow_up_actions(Session& s, bool attempt_is_running, bool dep_running,
                                            const Json& pending_missing, const Json& attempt_fact,
                                            const Json& checks) {
  bool blocked = false;
  if (checks.is_array())
    for (const auto& c : checks)
      if (core::json_str(c, "status") == "blocked") blocked = true;
  // Checks that need action do not prevent arming. The other conditions match those on which
  // advance_locked would revoke the intent at once, such as a blocked check or a stale plan.
  const bool arm = !attempt_is_running && !dep_running && s.stale.is_null() &&
                   s.plan->target == preparation::TARGET_SCRIPT && s.plan->script && !pending_missing.is_object() &&
                   !(s.intent && s.intent->active()) && !blocked &&
                   (!attempt_fact.is_object() || core::json_str(attempt_fact, "status") == "cancelled");
  const bool confirm = native_confirm_offered(s);
  const std::string last = s.attempts.empty() ? "" : s.attempts.back().attempt_id;
  const std::string grant_digest = runintent::GRANT.digest();
  for (const auto& [kind, wanted] : {std::pair<const char*, bool>{"run_when_ready", arm}, {"confirm_native_run", confirm}}) {
    const std::string k = kind;
    // Claimed actions are kept. An open one that is still wanted also stays, so its id holds from
    // report to report; a native confirmation is replaced once a newer attempt exists, because it
    // is bound to the attempt it was offered for.
    s.actions.erase(std::remove_if(s.actions.begin(), s.actions.end(),
                                   [&](const Action& a) {
                                     if (a.kind != k || !a.open()) return false;
                                     if (!wanted) return true;
                                     if (k == "confirm_native_run" && a.bound_attempt != last) return true;
                                     return false;
                                   }),
                    s.actions.end());
    if (!wanted) continue;
    bool have = false;
    for (const auto& a : s.actions)
      if (a.kind == k && a.open()) have = true;
    if (have) continue;
    Action a;
    a.id = "act-" + core::random_hex(16);
    a.kind = k;
    a.config_revision = s.config_revision;
    if (k == "run_when_ready") {
      a.impact = grant_impact(s, *s.plan);
      a.impact_digest = grant_digest;
    } else {
      a.impact = run_impact(s, *s.plan);
      a.confirm_token = prepfollow::new_confirm_token();
      a.bound_attempt = last;
    }
    s.actions.push_back(std::move(a));
  }
}

}  // namespace quorvel::prepsession
