/*
 * Keeps an in-memory session for each project and target, joining a plan, its execution attempts,
 * its dependency attempts and the actions a client may claim. check builds or refreshes the plan,
 * report derives phase and outcome from the facts and issues actions, and act claims one of them
 * by id and configuration revision. Job notices arrive in dependency_event, and a finished job is
 * replanned on a separate thread before the session moves on. mu_ guards the two lookup maps and a
 * recursive lock guards each session's contents; no session lock is taken while mu_ is held.
 */
#include "quorvel/prep/prepsession.h"

#include "core/digests.h"
#include "core/error.h"
#include "core/hashing.h"
#include "core/log.h"
#include "core/strutil.h"
#include "quorvel/project/registry/entryfresh.h"
#include "quorvel/project/runs/scriptargs.h"

#include <algorithm>
#include <pthread.h>
#include <chrono>
#include <set>
#include <thread>

namespace quorvel::prepsession {

using preparation::PlanPtr;
using preparation::PreparationPlan;
using preparation::PreparationResult;

// derive writes its phases and outcome kinds as string literals, so a new one has to be added by
// hand to this list or to OUTCOME_KINDS as well.
const std::vector<std::string> PHASES = {"scanning",      "awaiting_confirmation",  "preparing_environment",
                                         "awaiting_configuration", "ready_to_run", "running",
                                         "awaiting_runtime_input", "completed",    "partial",
                                         "action_required",        "cancelled"};
const std::vector<std::string> OUTCOME_KINDS = {"pending", "running",   "succeeded", "execution_finished_no_figure",
                                                "failed",  "blocked",   "cancelled", "static_source",
                                                "needs_input", "stale", "unknown",   "needs_dependencies"};
const std::vector<std::string> CHECK_STATUSES = {"ok", "unknown", "needs_action", "blocked"};
const std::vector<std::string> ACTION_KINDS = {"run",           "cancel",         "recheck",
                                               "prepare_dependencies", "run_when_ready", "confirm_native_run"};

namespace {

const char* LOGGER = "quorvel.prepsession";

// Returns a shared null for a non-object or a missing key, so nested lookups need no test at each
// level. The result refers into obj, so obj must outlive it; binding the result of a lookup in a
// temporary would leave a dangling reference.
const Json& at(const Json& obj, const char* key) {
  static const Json null = nullptr;
  if (!obj.is_object()) return null;
  auto it = obj.find(key);
  return it == obj.end() ? null : *it;
}

// An empty code and an empty or non-object detail are left out altogether, so readers see a
// missing key. derive_before_attempt relies on this when it makes up a code from the check's id.
Json check(const char* id, const char* status, const std::string& code = "", Json detail = nullptr) {
  Json c{{"id", id}, {"status", status}};
  if (!code.empty()) c["code"] = code;
  if (detail.is_object() && !detail.empty()) c["detail"] = std::move(detail);
  return c;
}

// Bytes from 0x80 up are accepted, so UTF-8 names pass without being decoded. "a_1" passes, while
// "1a", "a-b", "a.b" and the empty string fail. The casts to unsigned char matter because the
// ctype functions are undefined for negative values.
bool is_identifier(const std::string& s) {
  if (s.empty() || std::isdigit(static_cast<unsigned char>(s[0]))) return false;
  for (unsigned char c : s)
    if (!(std::isalnum(c) || c == '_' || c >= 0x80)) return false;
  return true;
}

std::string new_id(const char* prefix) { return prefix + core::random_hex(16); }

Json base_impact() {
  return Json{{"executes_user_script", false},
              {"installs_packages", false},
              {"changes_environment", false},
              {"writes_to_project", Json::array()}};
}

}  // namespace

// ------------------------------------------------------------ checks

Json origin_facts(const Json& offer) {
  // Condenses the plan's import origins to counts for the dependencies check. Three rows with
  // reasons "x", "x" and "" where the first has a suggested distribution give count 2, by_reason
  // {"x": 2} and confirmable 1. Keys with nothing to report are left out, so the result may be an
  // empty object.
  const Json& plan = at(offer, "plan");
  Json deferred = Json::array();
  // The conditional copies the list into one temporary, which the range for keeps alive during the
  // loop. A missing list simply gives no rounds.
  for (const auto& n : at(plan, "deferred_unverified").is_array() ? at(plan, "deferred_unverified") : Json::array())
    if (n.is_string() && is_identifier(n.get<std::string>())) deferred.push_back(n);
  long count = 0, confirmable = 0;
  std::map<std::string, long> by_reason;
  const Json& rows = at(plan, "origins");
  if (rows.is_array())
    for (const auto& r : rows) {
      const std::string reason = core::json_str(r, "reason");
      // The joint plan writes only reasons of its closed set.
      if (reason.empty()) continue;
      count++;
      by_reason[reason]++;
      if (!at(r, "suggested_distribution").is_null()) confirmable++;
    }
  Json out = Json::object();
  if (count > 0) {
    Json o{{"count", count}, {"by_reason", Json(by_reason)}};
    if (confirmable > 0) o["confirmable"] = confirmable;
    out["origins"] = o;
  }
  if (!deferred.empty()) out["deferred_unverified"] = deferred;
  return out;
}

// Gives null unless the target is a script whose analysis came out complete or partial. Every
// caller asks analyze_file again, so two calls in one report may see different file contents;
// requirements_of therefore tests the result again even when an arguments check is present.
Json arguments_schema(const PreparationPlan& plan) {
  if (plan.target != preparation::TARGET_SCRIPT || !plan.script) return nullptr;
  Json schema = scriptargs::analyze_file(fs::path(plan.project_root) / *plan.script);
  const std::string status = core::json_str(schema, "status");
  if (status != "complete" && status != "partial") return nullptr;
  return schema;
}

// Without a script the list is empty. With one it holds exactly one row each for target,
// environment, workdir, dependencies and data, in that order, plus arguments when a schema exists.
// The order matters, because derive_before_attempt reports the first row that has the status it
// looks for.
Json checks_of(const PreparationPlan& plan) {
  Json out = Json::array();
  if (!plan.script) return out;
  out.push_back(check("target", "ok"));
  // environment
  const Json& env = plan.environment;
  const Json& err = at(env, "error");
  const Json& decision = at(at(env, "recommendation"), "decision");
  // An environment error comes before the other tests, so it hides a pending choice and a usable
  // interpreter. The same error counts as ok when the project check is still pending, and the
  // deferred detail records that.
  if (err.is_object() && at(env, "project_check_pending") == Json(true))
    out.push_back(check("environment", "ok", "", Json{{"deferred", "project_environment"}}));
  else if (err.is_object())
    out.push_back(check("environment", "blocked", core::json_str(err, "code")));
  else if (at(decision, "needs_decision").is_boolean() && at(decision, "needs_decision").get<bool>())
    out.push_back(check("environment", "needs_action", "environment_choice_required"));
  else if (!plan.interpreter.empty())
    out.push_back(check("environment", "ok", "", Json{{"source", core::json_str(env, "source")}}));
  else
    out.push_back(check("environment", "unknown"));
  // workdir
  const Json& wd = plan.workdir_decision;
  if (!wd.is_object())
    out.push_back(check("workdir", "unknown"));
  else if (core::json_bool(wd, "needs_confirmation"))
    out.push_back(check("workdir", "needs_action", "workdir_confirmation_required"));
  else
    out.push_back(check("workdir", "ok", "", Json{{"decided", core::json_bool(wd, "decided")}}));
  // dependencies
  const Json& offer = plan.dependency_preparation;
  Json detail = origin_facts(offer);
  const Json& jp = at(offer, "plan");
  const std::string jstatus = core::json_str(jp, "status");
  // Adds the origin facts to the detail of a dependencies row. On a key clash the origin fact
  // wins, because it is written last.
  auto merged = [&](Json d) {
    for (auto& [k, v] : detail.items()) d[k] = v;
    return d;
  };
  // The pin test stands before the authorization test. A plan that is ready to install into a
  // pinned interpreter therefore shows as blocked, and sync_actions makes no install offer from
  // that row.
  if (at(offer, "pinned").is_object() && jstatus == "ready") {
    const Json& pin = at(offer, "pinned");
    out.push_back(check("dependencies", "blocked", "dependency_interpreter_pinned",
                        merged(Json{{"pinned", Json{{"source", at(pin, "source")}, {"variable", at(pin, "variable")}}}})));
  } else if (core::json_str(plan.required_input, "code") == "dependency_preparation_required") {
    Json d = Json::object();
    const std::string digest = core::json_str(plan.required_input, "impact_digest");
    if (!digest.empty()) d["impact_digest"] = digest;
    out.push_back(check("dependencies", "needs_action", "dependency_preparation_required", merged(d)));
  } else if (at(offer, "project_check_pending") == Json(true)) {
    out.push_back(check("dependencies", "ok", "", merged(Json{{"deferred", "project_environment"}})));
  } else if (!offer.is_object()) {
    out.push_back(check("dependencies", "unknown"));
  } else if (jstatus == "blocked") {
    Json codes = Json::array();
    bool scope = false;
    if (at(jp, "blocked").is_array())
      for (const auto& b : at(jp, "blocked")) {
        const std::string c = core::json_str(b, "code");
        if (c == "dependency_scope_conflict") scope = true;
        // The list of reasons stops at eight, but the loop goes on, so a scope conflict in the
        // tenth row still sets scope and decides the code of the check.
        if (codes.size() < 8) codes.push_back(c);
      }
    out.push_back(check("dependencies", "blocked", scope ? "dependency_scope_conflict" : "dependency_blocked",
                        merged(Json{{"reasons", codes}})));
  } else {
    out.push_back(check("dependencies", "ok", "", merged(Json::object())));
  }
  // data
  out.push_back(check("data", plan.binding.is_object() ? "ok" : "unknown"));
  // arguments
  Json schema = arguments_schema(plan);
  // The arguments row is added with status ok or not at all, so an unreadable or unsupported
  // argument declaration does not stop a run.
  if (schema.is_object()) out.push_back(check("arguments", "ok", "", scriptargs::summary(schema)));
  return out;
}

// Turns the stored missing-module record into one of two shapes. An installable one carries the
// impact and the digest needed to confirm it; the other carries a route and the choices left to
// the user. An empty route becomes "unresolvable", and "unsupported_platform" leaves no choices.
// The test on rounds_remaining also guards the indexing of the const record, which requires the
// key to exist.
Json public_missing(const Json& record) {
  if (!record.is_object()) return nullptr;
  if (core::json_bool(record, "installable"))
    return Json{{"module", core::json_str(record, "module")},
                {"installable", true},
                {"requirement", at(record, "requirement")},
                {"rounds_remaining", at(record, "rounds_remaining").is_number_integer() ? record["rounds_remaining"] : Json(0)},
                {"impact", at(record, "impact")},
                {"impact_digest", core::json_str(record, "impact_digest")},
                {"rerun_required", true}};
  std::string route = core::json_str(record, "route");
  if (route.empty()) route = "unresolvable";
  Json options = Json::array();
  if (route != "unsupported_platform") options = Json::array({"specify_package", "choose_environment"});
  return Json{{"module", core::json_str(record, "module")},
              {"installable", false},
              {"route", route},
              {"code", core::json_str(record, "code")},
              {"options", options},
              {"rerun_required", true}};
}

// Collects what the user may have to supply from the checks, the last attempt and the argument
// schema. A needs_action check gives a row for environment, workdir and dependencies. Of the
// blocked checks, only dependencies gives one, and only for a scope conflict or a pinned
// interpreter. Rows with blocking set to false are offers or hints that accompany a run.
Json requirements_of(const PreparationPlan& plan, const Json& checks, const Json& runtime_missing,
                     const Json& missing_input, const Json& workdir_hint) {
  Json out = Json::array();
  const Json* deps = nullptr;
  bool has_arguments = false;
  for (const auto& c : checks) {
    const std::string id = core::json_str(c, "id");
    if (id == "dependencies") deps = &c;
    if (id == "arguments") has_arguments = true;
    if (core::json_str(c, "status") != "needs_action") continue;
    if (id == "environment")
      out.push_back(Json{{"id", "environment"},
                         {"kind", "environment_choice"},
                         {"code", core::json_str(c, "code")},
                         {"payload", at(plan.environment, "recommendation")}});
    else if (id == "workdir" || id == "dependencies")
      out.push_back(Json{{"id", id},
                         {"kind", id == "workdir" ? "workdir_choice" : "dependency_authorization"},
                         {"code", core::json_str(c, "code")},
                         {"payload", plan.required_input}});
  }
  const Json& offer = plan.dependency_preparation;
  const Json& jp = at(offer, "plan");
  if (deps && core::json_str(*deps, "status") == "blocked") {
    const std::string code = core::json_str(*deps, "code");
    if (code == "dependency_scope_conflict") {
      // Only the first conflict row is shown. If the offer has no scope switch, the payload has a
      // null switch, which tells the reader that there is nothing to confirm for changing scope.
      Json first = nullptr;
      if (at(jp, "blocked").is_array())
        for (const auto& b : at(jp, "blocked"))
          if (core::json_str(b, "code") == code) {
            first = b;
            break;
          }
      Json sw = nullptr;
      const Json& s = at(offer, "scope_switch");
      if (s.is_object())
        sw = Json{{"impact_digest", at(s, "impact_digest")},
                  {"requirements", at(s, "requirements")},
                  {"drops", at(s, "drops")},
                  {"changes", at(s, "changes")}};
      out.push_back(Json{{"id", "dependencies"},
                         {"kind", "dependency_scope_choice"},
                         {"code", code},
                         {"payload", Json{{"conflicts", at(first, "conflicts")},
                                          {"options", at(first, "options")},
                                          {"switch", sw}}}});
    } else if (code == "dependency_interpreter_pinned") {
      // The payload starts as a copy of the pin details that checks_of stored. Import names are
      // added once each, in plan order and up to the limit; names that are not plain identifiers
      // are skipped, and the key stays out when none is left.
      Json payload = at(at(*deps, "detail"), "pinned");
      Json missing = Json::array();
      std::set<std::string> seen;
      if (at(jp, "missing").is_array())
        for (const auto& m : at(jp, "missing")) {
          const std::string n = core::json_str(m, "import_name");
          if (!is_identifier(n) || seen.count(n) || missing.size() >= PINNED_MISSING_LIMIT) continue;
          seen.insert(n);
          missing.push_back(n);
        }
      if (!missing.empty()) payload["missing"] = missing;
      out.push_back(Json{{"id", "dependencies"}, {"kind", "dependency_pinned"}, {"code", code}, {"payload", payload}});
    }
  }
  if (runtime_missing.is_object())
    out.push_back(Json{{"id", "dependencies"},
                       {"kind", "dependency_authorization"},
                       {"origin", "runtime_missing"},
                       {"code", "missing_dependency"},
                       {"payload", runtime_missing}});
  if (missing_input.is_object())
    out.push_back(Json{{"id", "data"},
                       {"kind", "input_location"},
                       {"origin", "last_attempt"},
                       {"code", "missing_input"},
                       {"blocking", false},
                       {"payload", missing_input}});
  if (workdir_hint.is_object())
    out.push_back(Json{{"id", "data"},
                       {"kind", "workdir_hint"},
                       {"origin", "last_attempt"},
                       {"code", "workdir_hint"},
                       {"blocking", false},
                       {"payload", workdir_hint}});
  if (has_arguments) {
    Json schema = arguments_schema(plan);
    if (schema.is_object()) {
      schema["python_version"] = at(plan.environment, "python_version");
      // The payload gets the number of arguments and not their values.
      const long argc =
          plan.run && plan.run->is_object() && at(*plan.run, "argv").is_array() ? at(*plan.run, "argv").size() : 0;
      const std::string rc = plan.run_config();
      out.push_back(Json{{"id", "arguments"},
                         {"kind", "script_arguments"},
                         {"code", "script_arguments_available"},
                         {"blocking", false},
                         {"payload", Json{{"schema", schema},
                                          {"argv_count", argc},
                                          {"run_config", rc.empty() ? Json(nullptr) : Json(rc)}}}});
    }
  }
  return out;
}

// -------------------------------------------------------- derivation

bool attempt_running(const Json& a) {
  // A run that has ended still counts as running until its completion step has set finalized;
  // status "error" with finalized false gives true. A cancelled run is the exception and is over
  // at once. active_locked applies the same rule to the stored attempt, so the two must change
  // together.
  const std::string st = core::json_str(a, "status");
  if (st == "pending" || st == "running") return true;
  if (st == "cancelled") return false;
  return !core::json_bool(a, "finalized");
}

Json failed_figures_of(const Json& reg) {
  Json out = Json::array();
  // When registration failed as a whole the list stays empty, because derive reports that case as
  // a failed outcome of its own. A missing registered key is not the same as false and lets the
  // figures through.
  if (!reg.is_object() || at(reg, "registered") == Json(false)) return out;
  const Json& ff = at(reg, "failed_figures");
  if (ff.is_array())
    for (const auto& f : ff)
      if (f.is_object()) out.push_back(Json{{"stem", at(f, "stem")}, {"code", at(f, "code")}});
  return out;
}

namespace {

// finished and captured have three values: true, false, and null for not known, as while an
// attempt is running. code and reason are left out of the outcome when empty.
Json result(const char* phase, const char* kind, const std::string& code = "", const std::string& reason = "",
            Json finished = nullptr, Json captured = nullptr, bool runnable = false) {
  Json outcome{{"kind", kind}};
  if (!code.empty()) outcome["code"] = code;
  if (!reason.empty()) outcome["reason"] = reason;
  return Json{{"phase", phase},
              {"outcome", outcome},
              {"runnable", runnable},
              {"execution_finished", finished},
              {"figure_captured", captured}};
}

Json derive_before_attempt(const Json& f) {
  // Staleness comes first, then a missing script, then the worst check: blocked, needs_action,
  // unknown. If environment needs a choice and dependencies are blocked, the answer is blocked
  // although environment stands earlier in the list. Within one status the list order decides.
  // Only the last line sets runnable.
  const Json& stale = at(f, "stale");
  if (stale.is_object())
    return result("action_required", "stale", preparation::ERROR_STALE, core::json_str(stale, "reason"));
  if (!core::json_bool(f, "has_script")) return result("completed", "static_source", "", "", nullptr, false);
  const Json& checks = at(f, "checks");
  auto first = [&](const char* status) -> const Json* {
    if (checks.is_array())
      for (const auto& c : checks)
        if (core::json_str(c, "status") == status) return &c;
    return nullptr;
  };
  if (const Json* c = first("blocked")) {
    std::string code = core::json_str(*c, "code");
    // A blocked row without a code gets one from its id, so an environment error with no code is
    // reported as "environment_blocked".
    if (code.empty()) code = core::json_str(*c, "id") + "_blocked";
    return result("action_required", "blocked", code);
  }
  if (const Json* c = first("needs_action"))
    return result(core::json_str(*c, "id") == "workdir" ? "awaiting_configuration" : "awaiting_confirmation", "pending",
                  core::json_str(*c, "code"));
  if (const Json* c = first("unknown")) return result("action_required", "unknown", core::json_str(*c, "id") + "_unknown");
  return result("ready_to_run", "pending", "", "", nullptr, nullptr, true);
}

}  // namespace

Json derive(const Json& f) {
  // Works on the facts alone and changes nothing. The tests go from work in progress to finished
  // work: an install that runs or ended badly, a Python change, the state without a usable
  // attempt, a running attempt, and last the ways an attempt can end. Moving a test changes which
  // of two simultaneous facts the user sees.
  const Json& dep = at(f, "dependency");
  if (dep.is_object()) {
    if (core::json_bool(dep, "running"))
      return result("preparing_environment", "running", "",
                    core::json_bool(dep, "joined") ? "joined_existing" : core::json_str(dep, "reason"));
    const std::string st = core::json_str(dep, "state");
    if (st == "cancelled")
      return result("awaiting_confirmation", "cancelled", core::json_str(dep, "code"), "dependency_preparation");
    if (st == "failed") {
      std::string code = core::json_str(dep, "code");
      if (code.empty()) code = "dependency_install_failed";
      return result("action_required", "failed", code, "dependency_preparation");
    }
  }
  if (core::json_bool(at(f, "python_change"), "running"))
    return result("preparing_environment", "running", "", "python_change");
  const Json& a = at(f, "attempt");
  const bool running = a.is_object() && attempt_running(a);
  // A stale mark replaces the result of an ended attempt, but not a running one, which goes on
  // being shown until it is over.
  if (!a.is_object() || (at(f, "stale").is_object() && !running)) return derive_before_attempt(f);
  if (running)
    return result(core::json_bool(f, "awaiting_input") ? "awaiting_runtime_input" : "running", "running", "",
                  core::json_bool(a, "cancel_requested") ? "cancel_requested" : "");
  const std::string st = core::json_str(a, "status");
  if (st == "cancelled") return result("cancelled", "cancelled", "", "", false, false);
  if (st == "static_source_available") return result("completed", "static_source", "", "", nullptr, false);
  if (st == "needs_input") {
    const std::string code = core::json_str(a, "required_input_code");
    const char* phase = code == "workdir_confirmation_required"     ? "awaiting_configuration"
                        : code == "dependency_preparation_required" ? "awaiting_confirmation"
                                                                     : "action_required";
    return result(phase, "needs_input", code, "", false, false);
  }
  if (st == "error") {
    const Json& err = at(a, "error");
    const std::string code = core::json_str(err, "code");
    if (code == preparation::ERROR_STALE)
      return result("action_required", "stale", code, core::json_str(err, "reason"), false, false);
    // An attempt that stopped at a missing package that can be installed asks for confirmation and
    // counts as finished. If the package cannot be installed, the same code falls through to the
    // general failure below, where finished is false.
    if (code == "missing_dependency" && core::json_bool(a, "missing_installable"))
      return result("awaiting_confirmation", "needs_dependencies", "", "rerun_required", true, false);
    if (code == "no_figures_captured" || code == "no_figures_captured_silent")
      return result("partial", "execution_finished_no_figure", code, "", true, false);
    return result("action_required", "failed", code.empty() ? "worker_error" : code, "", false, false);
  }
  const Json& reg = at(a, "finalize");
  // Needs registered to be literally false; a missing key goes on to the success tests. The code
  // is taken from the nested error, then from the record itself, then from the fixed fallback, so
  // it is not empty.
  if (reg.is_object() && at(reg, "registered") == Json(false)) {
    std::string code = core::json_str(at(reg, "error"), "code");
    if (code.empty()) code = core::json_str(reg, "code");
    if (code.empty()) code = "registration_failed";
    return result("partial", "failed", code, "", true, true);
  }
  // captured_count is null when the attempt has no list of stems, and null is not equal to 0. An
  // unknown count is therefore not reported as a run without figures.
  if (core::json_str(f, "target_kind") == preparation::TARGET_SCRIPT && at(a, "captured_count") == Json(0))
    return result("partial", "execution_finished_no_figure", "", "", true, false);
  // Some figures failed while others were registered, so the phase is partial although the outcome
  // is succeeded. report relies on that kind to list both groups.
  if (!failed_figures_of(reg).empty()) return result("partial", "succeeded", "", "", true, true);
  return result("completed", "succeeded", "", "", true, true);
}

// ---------------------------------------------------------- identities

std::string target_key(const Json& t) {
  // A native run of plot.py with configuration c1 gives "native|script:plot.py~c1"; a safe one, or
  // one without an execution value, gives "script:plot.py~c1". The key is computed again from the
  // stored target when a session is removed, so whatever rewrites a target must leave these parts
  // alone. plan_of keeps to this: it changes only the entry, which is not part of the key.
  std::string key;
  if (core::json_str(t, "kind") == "script") {
    key = "script:" + core::json_str(t, "script");
    if (at(t, "run").is_object()) key += "~" + core::json_str(at(t, "run"), "config_id");
  } else {
    key = "asset:" + core::json_str(t, "asset_id");
  }
  const std::string exec = core::json_str(t, "execution");
  if (!exec.empty() && exec != "safe") key = exec + "|" + key;
  return key;
}

Json public_target(const Json& t) {
  auto empty_null = [&](const char* k) {
    const std::string v = core::json_str(t, k);
    return v.empty() ? Json(nullptr) : Json(v);
  };
  // Builds the target as clients see it: original paths stay out, an empty asset id or stem
  // becomes null, and the run arguments appear only as a count.
  Json out{{"kind", at(t, "kind")},
           {"script", at(t, "script")},
           {"entry", at(t, "entry")},
           {"asset_id", empty_null("asset_id")},
           {"stem", empty_null("stem")}};
  if (at(t, "run").is_object()) {
    out["run_config"] = at(at(t, "run"), "config_id");
    out["argv_count"] = at(at(t, "run"), "argv").is_array() ? at(at(t, "run"), "argv").size() : 0;
  }
  return out;
}

execpolicy::SpecKey spec_key_of(const PreparationPlan& plan) {
  const std::string rc = plan.run_config();
  // The profile is a dimension of its own: inside the launch context it
  // would make every change of profile a change of launch as well.
  Json launch = plan.launch_context;
  // launch is a copy, so the plan keeps its profile. The test is needed because erasing by key
  // throws on a Json value that is not an object.
  if (launch.is_object()) launch.erase("profile");
  return execpolicy::SpecKey{
      plan.execution, execpolicy::digest({plan.interpreter}),
      execpolicy::digest({plan.entry, rc.empty() ? std::nullopt : std::optional<std::string>(rc),
                          launch.is_null() ? std::optional<std::string>()
                                           : std::optional<std::string>(core::canonical_json(launch))})};
}

// Lists what a confirmation depends on, as canonical text that check compares with the previous
// one. Plan id and creation time are left out, since they would make every new plan look changed.
// The script revision is left out too; report compares that itself and marks the session stale. A
// new plan field that affects what the user confirms has to be added here, or the revision will
// not move when it changes.
std::string fingerprint_of(const PreparationPlan& plan) {
  const Json& offer = plan.dependency_preparation;
  const Json& jp = at(offer, "plan");
  Json parts{{"target", plan.target},
             {"script", plan.script ? Json(*plan.script) : Json(nullptr)},
             {"entry", plan.entry ? Json(*plan.entry) : Json(nullptr)},
             {"asset", plan.asset_id},
             {"stem", plan.stem},
             {"interpreter", plan.interpreter},
             {"env_generation", at(plan.environment, "generation")},
             {"env_needs_decision", core::json_bool(at(at(plan.environment, "recommendation"), "decision"), "needs_decision")},
             {"cwd_mode", at(plan.workdir_decision, "mode")},
             {"cwd_decided", at(plan.workdir_decision, "decided")},
             {"grant", plan.grant},
             {"binding", at(plan.binding, "revision")},
             {"input_remap", plan.input_remap_generation ? Json(*plan.input_remap_generation) : Json(nullptr)},
             {"required", at(plan.required_input, "code")},
             {"run", plan.run_config()},
             {"env_error", at(at(plan.environment, "error"), "code")},
             {"deps", Json{{"status", at(jp, "status")},
                           {"identity", at(jp, "identity")},
                           {"inputs_digest", at(jp, "inputs_digest")},
                           {"selection", at(jp, "selection")}}},
             {"dependency_intents", plan.dependency_intents},
             {"dependency_conflicts", plan.dependency_conflicts},
             {"deps_impact", at(offer, "impact_digest")},
             {"deps_switch", at(at(offer, "scope_switch"), "impact_digest")}};
  if (plan.execution != "safe") parts["execution"] = plan.execution;
  return core::canonical_json(parts);
}

// ------------------------------------------------------------ registry

namespace {

SessionError not_found(const std::string& id) {
  return SessionError("preparation_session_not_found",
                      "没有这个准备会话（或它属于别的项目，或应用重启后已经丢失）: " + id, 404,
                      Json{{"id", id}, {"reason", "unknown_or_restarted"}});
}

}  // namespace

// Describes a run before it is confirmed. A script target declares the registry file as a write to
// the project, while any other kind declares none. Output arguments are mentioned only when the
// schema counts at least one, together with the working directory mode.
Json run_impact(const Session& s, const PreparationPlan& plan) {
  Json impact{{"executes_user_script", true}, {"installs_packages", false}, {"changes_environment", false}};
  if (plan.run && plan.run->is_object())
    impact["script_arguments"] = at(*plan.run, "argv").is_array() ? at(*plan.run, "argv").size() : 0;
  impact["writes_to_project"] =
      core::json_str(s.target, "kind") == "script" ? Json::array({"quorvel_registry.json"}) : Json::array();
  Json schema = arguments_schema(plan);
  if (schema.is_object()) {
    Json summary = scriptargs::summary(schema);
    const long outputs = summary.value("output_files", 0L);
    if (outputs > 0)
      impact["script_writes"] =
          Json{{"declared_output_arguments", outputs}, {"cwd_mode", core::json_str(plan.workdir_decision, "mode")}};
  }
  return impact;
}

// A null svc means the shared service, which the svc() method looks up at each call; the parameter
// hides that method here, hence this->. Clock and planner can be replaced. The cancel listener
// holds a bare this pointer, so it must not be called once the object is gone.
SessionService::SessionService(preparation::PreparationService* svc, size_t max_sessions, double idle_ttl_s, Clock clock)
    : svc_(svc), max_sessions_(max_sessions), idle_ttl_s_(idle_ttl_s), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return core::now_seconds(); };
  planner = [](const preparation::PlanArgs& a) { return preparation::plan_for(a); };
  // A project close (or a newer run of a script) marks the sessions'
  // current runs cancelled; only atomic flags are set here.
  this->svc().add_project_cancel_listener(
      [this](const std::string& project_id, const std::optional<std::string>& script,
             const std::optional<std::string>& keep) { on_project_cancel(project_id, script, keep); });
}

preparation::PreparationService& SessionService::svc() { return svc_ ? *svc_ : preparation::service(); }

size_t SessionService::size() {
  std::lock_guard<std::mutex> g(mu_);
  return by_id_.size();
}

// A session of another project is reported as absent, just like an unknown id. session turns both
// into the same 404 error.
SessionPtr SessionService::get(const std::string& session_id, const std::string& project_id) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = by_id_.find(session_id);
  if (it == by_id_.end() || it->second->project_id != project_id) return nullptr;
  return it->second;
}

SessionPtr SessionService::session(const std::string& session_id, const std::string& project_id) {
  auto s = get(session_id, project_id);
  if (!s) throw not_found(session_id);
  return s;
}

// The caller must hold the session's lock. A session is active while its last dependency job has
// not finished, while its last attempt has not ended, or while an ended attempt waits for its
// completion step. An attempt that the service no longer knows counts as inactive, so such a
// session can still be replanned or dropped.
bool SessionService::active_locked(Session& s) {
  // The last dependency attempt's job has not finished.
  if (!s.dep_attempts.empty() && s.dep_attempts.back().finished.is_null() && !s.dep_attempts.back().plan_id.empty())
    return true;
  if (s.attempts.empty()) return false;
  const Attempt& a = s.attempts.back();
  auto got = svc().get(a.attempt_id, s.project_id);
  if (!got) return false;
  const std::string st = got->second.status;
  if (!preparation::terminal(st)) return true;
  return st != "cancelled" && !a.finalized;
}

// The retention test takes each session's lock on its own, never while the
// registry lock is held: a snapshot, not a read during another thread's write.
bool SessionService::retained(const SessionPtr& s) {
  std::lock_guard<std::recursive_mutex> g(s->lock);
  return active_locked(*s);
}

// Works in three steps so that no session lock is taken under mu_: copy the list, judge each
// session on its own, then erase. The touch time noted while judging is compared again before
// erasing, so a session used in between survives. The maps hold shared pointers, so a thread still
// working with a dropped session keeps a valid object.
void SessionService::sweep() {
  std::vector<SessionPtr> all;
  {
    std::lock_guard<std::mutex> g(mu_);
    for (const auto& [id, s] : by_id_) all.push_back(s);
  }
  const double now = clock_();
  std::vector<std::pair<SessionPtr, double>> drop;
  for (const auto& s : all) {
    const double touched = s->touched_at.load();
    if (now - touched > idle_ttl_s_ && !retained(s)) drop.emplace_back(s, touched);
  }
  if (drop.empty()) return;
  std::lock_guard<std::mutex> g(mu_);
  for (const auto& [s, touched] : drop) {
    if (s->touched_at.load() != touched) continue;  // touched meanwhile
    by_id_.erase(s->session_id);
    by_key_.erase({s->project_id, target_key(s->target)});
  }
}

// The notice is built under the lock, but the notifier runs after this function has released it.
// Standard exceptions from the notifier are logged and swallowed, so a failing listener does not
// undo the step that was just completed.
void SessionService::notify(const SessionPtr& s) {
  if (!notifier) return;
  Json notice;
  {
    std::lock_guard<std::recursive_mutex> g(s->lock);
    notice = Json{{"session_id", s->session_id},
                  {"project_id", s->project_id},
                  {"target", public_target(s->target)},
                  {"config_revision", s->config_revision}};
  }
  try {
    notifier(notice);
  } catch (const std::exception& e) {
    log::warning(LOGGER, "准备会话通知失败: %s", std::string(e.what()));
  }
}

// Translates a stored target into planner arguments. target is taken by reference because a
// refreshed entry is written back, and check then stores it with the session. Any kind other than
// "script" is planned as an asset, and an empty execution means "safe".
PreparationPlan SessionService::plan_of(const fs::path& root, const std::string& project_id, Json& target) {
  preparation::PlanArgs a;
  a.project_id = project_id;
  a.project_root = root;
  const std::string kind = core::json_str(target, "kind");
  const Json& script = at(target, "script");
  const Json& entry = at(target, "entry");
  if (script.is_string()) a.script = script.get<std::string>();
  if (entry.is_string()) a.entry = entry.get<std::string>();
  if (kind == "script" && a.script && a.entry) {
    auto fresh = entryfresh::effective_entry(root, *a.script, a.entry);
    if (fresh && *fresh != *a.entry) {
      a.entry = fresh;
      target["entry"] = *fresh;
    }
  }
  a.asset_id = core::json_str(target, "asset_id");
  a.stem = core::json_str(target, "stem");
  if (at(target, "original_artifact").is_string()) a.original_artifact = at(target, "original_artifact").get<std::string>();
  if (at(target, "original_path").is_string()) a.original_path = fs::path(at(target, "original_path").get<std::string>());
  a.target = kind == "script" ? preparation::TARGET_SCRIPT : preparation::TARGET_ASSET;
  const std::string exec = core::json_str(target, "execution");
  a.execution = exec.empty() ? "safe" : exec;
  if (at(target, "run").is_object()) a.run = at(target, "run");
  return planner(a);
}

// An action counts as claimed here once it has an attempt id. A cancel action for running work
// carries one from the moment it is issued and therefore stays.
void SessionService::withdraw_unclaimed(Session& s) {
  s.actions.erase(std::remove_if(s.actions.begin(), s.actions.end(), [](const Action& a) { return !a.attempt_id; }),
                  s.actions.end());
}

// Erasing actions moves or destroys list elements, so an Action reference held by a claim must not
// be used afterwards. The claim functions throw right after calling this.
void SessionService::mark_stale(Session& s, const std::string& reason) {
  s.stale = Json{{"reason", reason}};
  withdraw_unclaimed(s);
}

// Returns the session for a target and whether it was created. An active session comes back as it
// is; otherwise a new plan is built and either starts a session or is compared with the plan
// already stored. force also asks whether the stored plan has gone stale in ways the comparison
// does not show.
std::pair<SessionPtr, bool> SessionService::check(const std::string& project_id, const fs::path& root,
                                                  const Json& target_in, bool force) {
  Json target = target_in;
  const std::string key = target_key(target);
  sweep();
  SessionPtr existing;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = by_key_.find({project_id, key});
    if (it != by_key_.end()) existing = it->second;
  }
  // A plan is never rewritten in the middle of an execution relying on it.
  if (existing && retained(existing)) return {existing, false};
  // Planning happens without any lock held, so other sessions are not held up by it. For that
  // reason the maps are searched again below: another thread may have created the same session
  // meanwhile.
  PreparationPlan planned = plan_of(root, project_id, target);
  auto plan = std::make_shared<const PreparationPlan>(std::move(planned));
  const std::string fp = fingerprint_of(*plan);
  bool created = false;
  SessionPtr s;
  {
    // Eviction candidates are judged before the registry lock is taken.
    std::vector<std::pair<SessionPtr, double>> idle;
    {
      std::vector<SessionPtr> all;
      {
        // Candidates are gathered only when a new session is needed and the registry is full. They
        // are sorted by touch time, so the one unused for longest goes first.
        std::lock_guard<std::mutex> g(mu_);
        if (!by_key_.count({project_id, key}) && by_id_.size() >= max_sessions_)
          for (const auto& [id, x] : by_id_) all.push_back(x);
      }
      for (const auto& x : all)
        if (!retained(x)) idle.emplace_back(x, x->touched_at.load());
      std::sort(idle.begin(), idle.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    }
    std::lock_guard<std::mutex> g(mu_);
    auto it = by_key_.find({project_id, key});
    if (it != by_key_.end()) {
      s = it->second;
    } else {
      // Drops the oldest idle session until there is room. With a limit of 2, one running session
      // and one idle one, the idle one goes and the new session takes its place. A candidate
      // touched since it was judged is passed over, and when no candidate is left the request
      // fails with 429.
      while (by_id_.size() >= max_sessions_) {
        bool dropped = false;
        for (const auto& [x, touched] : idle) {
          if (!by_id_.count(x->session_id) || x->touched_at.load() != touched) continue;
          by_id_.erase(x->session_id);
          by_key_.erase({x->project_id, target_key(x->target)});
          dropped = true;
          break;
        }
        if (!dropped)
          throw SessionError("preparation_sessions_full", "同时进行的准备会话太多，请先完成或取消其中一些", 429);
      }
      s = std::make_shared<Session>();
      s->session_id = new_id("psess-");
      s->project_id = project_id;
      s->project_root = root.string();
      s->target = target;
      s->plan = plan;
      s->fingerprint = fp;
      s->created_at = clock_();
      s->touched_at = s->created_at;
      by_id_[s->session_id] = s;
      by_key_[{project_id, key}] = s;
      created = true;
    }
  }
  {
    std::lock_guard<std::recursive_mutex> g(s->lock);
    s->touched_at = clock_();
    // The activity test is repeated because a run may have been claimed since the first one, while
    // planning held no lock. A newly created session already has this plan.
    if (!created && !active_locked(*s)) {
      // Asks for staleness only when the caller forces it and neither a stale mark nor a different
      // fingerprint already calls for a new plan.
      std::optional<std::string> forced;
      if (force && s->stale.is_null() && fp == s->fingerprint)
        if (auto r = preparation::stale_reason(*s->plan, true)) forced = r->first;
      if (s->stale.is_object() || forced || fp != s->fingerprint) {
        // The old plan and stale mark are saved before they are overwritten, because follow_intent
        // needs both to judge the change. Raising the revision makes confirmations of the old
        // configuration fail: after a step from 3 to 4, act refuses an action issued under 3.
        const PlanPtr old_plan = s->plan;
        const Json old_stale = forced ? Json{{"reason", *forced}} : s->stale;
        s->target = target;
        s->plan = plan;
        s->fingerprint = fp;
        s->config_revision++;
        s->stale = nullptr;
        follow_intent(*s, *old_plan, old_stale);
        // Claimed work stays on record; every open action is withdrawn.
        s->actions.erase(std::remove_if(s->actions.begin(), s->actions.end(),
                                        [](const Action& a) {
                                          // A cancel action can have an attempt id without having
                                          // been claimed, so the id alone does not identify
                                          // claimed work. Cancel and recheck are therefore dropped
                                          // by kind, and sync_actions issues new ones when they
                                          // are wanted.
                                          const bool keep = a.attempt_id && a.kind != "cancel" && a.kind != "recheck";
                                          return !keep;
                                        }),
                         s->actions.end());
      }
    }
  }
  notify(s);
  return {s, created};
}

// ----------------------------------------------------------- observing

Json SessionService::observe_locked(Session& s, bool awaiting_input, Json& attempt_fact, Json& facts,
                                    Json& pending_missing) {
  // The caller must hold the session's lock. Gathers the facts, lets derive judge them, hands the
  // facts back through the reference parameters and, as a side effect, brings the action list in
  // line with them.
  const PreparationPlan& plan = *s.plan;
  Json checks = checks_of(plan);
  attempt_fact = nullptr;
  bool expired = false;
  bool is_running = false;
  // An attempt speaks for the session only under the revision it was started with. After a recheck
  // that raised the revision, the phase comes from the new checks again.
  if (!s.attempts.empty() && s.attempts.back().config_revision == s.config_revision) {
    const Attempt& a = s.attempts.back();
    auto got = svc().get(shown_attempt(s), s.project_id);
    if (!got) {
      expired = true;
    } else {
      const PreparationResult& r = got->second;
      const Json captured = r.captured;
      const Json stems = at(captured, "stems");
      attempt_fact = Json{{"status", r.status},
                          {"error", r.error},
                          {"required_input_code", core::json_str(r.required_input, "code")},
                          {"finalized", a.finalized},
                          {"finalize", a.finalize},
                          {"captured_count", stems.is_array() ? Json(stems.size()) : Json(nullptr)},
                          {"cancel_requested", r.cancel_requested_at.has_value()},
                          {"missing_installable", core::json_bool(a.missing, "installable")},
                          {"stage", r.trace.is_array() && !r.trace.empty() ? core::json_str(r.trace.back(), "phase")
                                                                          : std::string()}};
      is_running = attempt_running(attempt_fact);
    }
  }
  // The dependency fact: the last dependency attempt, created no earlier
  // than the last execution attempt.
  Json dep = nullptr;
  bool dep_running = false;
  if (!s.dep_attempts.empty()) {
    const DepAttempt& d = s.dep_attempts.back();
    // An install attempt older than the last run is ignored, so its failure does not cover up the
    // result of a later run. Equal times count as recent.
    const bool recent = s.attempts.empty() || d.created_at >= s.attempts.back().created_at;
    if (recent) {
      if (d.finished.is_null()) {
        dep = Json{{"running", true}, {"state", "running"}, {"code", ""}, {"joined", d.joined}};
      } else {
        const std::string st = core::json_str(d.finished, "state");
        // A finished install is still shown as running until replan_after_dependency has marked it
        // absorbed; after that it gives no fact and the new plan decides the phase. A failed or
        // cancelled one is shown only under its own revision, so a recheck that raises the
        // revision clears it.
        if (st == "done") {
          if (!d.absorbed)
            dep = Json{{"running", true}, {"state", "done"}, {"code", ""}, {"joined", d.joined}, {"reason", "rechecking"}};
        } else if (d.config_revision == s.config_revision) {
          dep = Json{{"running", false}, {"state", st}, {"code", core::json_str(d.finished, "code")}, {"joined", d.joined}};
        }
      }
      dep_running = dep.is_object() && core::json_bool(dep, "running");
    }
  }
  facts = Json{{"target_kind", plan.target},
               {"has_script", plan.script.has_value()},
               {"checks", checks},
               {"stale", s.stale},
               {"attempt", attempt_fact},
               {"awaiting_input", awaiting_input && attempt_fact.is_object()},
               {"dependency", dep},
               {"python_change", s.python_change && s.python_change->state == "running"
                                     ? Json{{"running", true}}
                                     : Json(nullptr)}};
  Json derived = derive(facts);
  // Without an attempt fact, derive treats the session as not yet run and may call it ready. The
  // override says instead that there was an attempt whose result is gone.
  if (expired)
    derived = Json{{"phase", "action_required"},
                   {"outcome", Json{{"kind", "unknown"}, {"code", "attempt_expired"}}},
                   {"runnable", false},
                   {"execution_finished", nullptr},
                   {"figure_captured", nullptr}};
  pending_missing = nullptr;
  // The missing package of the last attempt is offered until an install that began no earlier is
  // running or done. A failed or cancelled install does not count, so the offer comes back. An
  // attempt fact exists only when attempts is not empty, which makes the back() calls valid.
  if (attempt_fact.is_object() && s.attempts.back().finalized && core::json_bool(s.attempts.back().missing, "installable")) {
    bool blocked_by_dep = false;
    for (const auto& d : s.dep_attempts)
      if (d.created_at >= s.attempts.back().created_at &&
          (d.finished.is_null() || core::json_str(d.finished, "state") == "done"))
        blocked_by_dep = true;
    if (!blocked_by_dep) pending_missing = s.attempts.back().missing;
  }
  sync_actions(s, is_running, dep_running, pending_missing, attempt_fact, checks);
  return derived;
}

// For each kind, first withdraws an open action that no longer fits, then issues one if it is
// wanted and none is open. While the situation stays the same, repeated reports therefore keep the
// same action ids, and a client can still claim what it was shown earlier.
void SessionService::sync_actions(Session& s, bool attempt_is_running, bool dep_running, const Json& pending_missing,
                                  const Json& attempt_fact, const Json& checks) {
  (void)attempt_fact;
  const PreparationPlan& plan = *s.plan;
  bool all_ok = true;
  for (const auto& c : checks)
    if (core::json_str(c, "status") != "ok") all_ok = false;
  const bool stale = s.stale.is_object();
  // All checks must be ok, and an installable missing package holds the run back so that the
  // install is offered in its place.
  const bool runnable =
      !attempt_is_running && !dep_running && !stale && plan.script && all_ok && !pending_missing.is_object();
  // The current work.
  std::optional<std::string> work;
  // The work a cancel action refers to. An own install comes before a running attempt. A joined
  // install was started by someone else, so it is not taken as this session's work.
  if (!s.dep_attempts.empty() && s.dep_attempts.back().finished.is_null() && !s.dep_attempts.back().joined &&
      !s.dep_attempts.back().plan_id.empty())
    work = s.dep_attempts.back().plan_id;
  else if (attempt_is_running && !s.attempts.empty())
    work = s.attempts.back().attempt_id;
  // The dependency offer of the moment.
  Json offer = nullptr;
  if (!attempt_is_running && !dep_running && !stale) {
    // A package missing from the last run takes the place of the plan's own offer. Its module name
    // is not empty, and report and replan_after_dependency later use that to tell the two origins
    // apart.
    if (pending_missing.is_object()) {
      if (!core::json_str(pending_missing, "impact_digest").empty())
        offer = Json{{"impact", at(pending_missing, "impact")},
                     {"impact_digest", at(pending_missing, "impact_digest")},
                     {"module", core::json_str(pending_missing, "module")},
                     {"target_kind", "quorvel_managed"},
                     {"scope_policy", ""}};
    } else {
      const Json* deps = nullptr;
      bool others_ok = true;
      for (const auto& c : checks) {
        if (core::json_str(c, "id") == "dependencies")
          deps = &c;
        else if (core::json_str(c, "status") != "ok")
          others_ok = false;
      }
      const Json& dp = plan.dependency_preparation;
      // An install from the plan is offered only once every other check is ok. If the working
      // directory still needs confirmation, that has to be settled first, since it may change the
      // plan and with it the impact digest.
      if (deps && others_ok) {
        const std::string st = core::json_str(*deps, "status");
        // A scope conflict blocks the normal install but may come with an alternative that
        // switches scope. It is offered only if both its impact and its digest are present,
        // because claim_prepare cannot confirm an empty digest.
        if (st == "blocked" && core::json_str(*deps, "code") == "dependency_scope_conflict") {
          const Json& sw = at(dp, "scope_switch");
          if (at(sw, "impact").is_object() && !core::json_str(sw, "impact_digest").empty())
            offer = Json{{"impact", at(sw, "impact")},
                         {"impact_digest", at(sw, "impact_digest")},
                         {"module", ""},
                         {"target_kind", "quorvel_managed"},
                         {"scope_policy", "switch"}};
        } else if (st == "needs_action") {
          if (at(dp, "impact").is_object() && !core::json_str(dp, "impact_digest").empty())
            offer = Json{{"impact", at(dp, "impact")},
                         {"impact_digest", at(dp, "impact_digest")},
                         {"module", ""},
                         {"target_kind", core::json_str(dp, "target_kind")},
                         {"scope_policy", ""}};
        }
      }
    }
  }
  // Cancel is wanted for running work and also for an active run intent with no work under way
  // yet. Such a cancel action has no attempt id.
  std::map<std::string, bool> wanted{{"run", runnable},
                                     {"cancel", work.has_value() || (s.intent && s.intent->active())},
                                     {"recheck", !attempt_is_running && !dep_running},
                                     {"prepare_dependencies", offer.is_object()}};
  for (const char* kind : {"run", "cancel", "recheck", "prepare_dependencies"}) {
    // Withdraw what no longer matches.
    s.actions.erase(std::remove_if(s.actions.begin(), s.actions.end(),
                                   [&](const Action& a) {
                                     if (a.kind != kind || !a.open()) return false;
                                     if (!wanted[kind]) return true;
                                     // When the work changes, for example from an install to the
                                     // run that follows it, the old cancel action is withdrawn and
                                     // a new one issued. A late click then fails instead of
                                     // stopping different work.
                                     if (a.kind == "cancel" && a.attempt_id != work) return true;
                                     if (a.kind == "prepare_dependencies" &&
                                         a.impact_digest != core::json_str(offer, "impact_digest"))
                                       return true;
                                     return false;
                                   }),
                    s.actions.end());
    if (!wanted[kind]) continue;
    bool have = false;
    for (const auto& a : s.actions)
      if (a.kind == kind && a.open()) have = true;
    if (have) continue;
    Action a;
    a.id = new_id("act-");
    a.kind = kind;
    a.config_revision = s.config_revision;
    if (a.kind == "run") {
      a.impact = run_impact(s, plan);
    } else if (a.kind == "cancel") {
      a.attempt_id = work;
      a.impact = base_impact();
    } else if (a.kind == "recheck") {
      a.impact = base_impact();
    } else {
      Json impact = at(offer, "impact");
      // The impact is kept as it was offered, before the display fields are added. claim_prepare
      // stores that form with the dependency attempt.
      a.impact_core = impact;
      impact["impact_digest"] = at(offer, "impact_digest");
      impact["executes_user_script"] = false;
      impact["installs_packages"] = true;
      impact["changes_environment"] = true;
      impact["writes_to_project"] = Json::array();
      a.impact = impact;
      a.impact_digest = core::json_str(offer, "impact_digest");
      a.module = core::json_str(offer, "module");
      a.target_kind = core::json_str(offer, "target_kind");
      a.scope_policy = core::json_str(offer, "scope_policy");
    }
    s.actions.push_back(std::move(a));
  }
  sync_follow_up_actions(s, attempt_is_running, dep_running, pending_missing, attempt_fact, checks);
  // At most 32 claimed actions of the consuming kinds.
  size_t claimed = 0;
  for (const auto& a : s.actions)
    if (a.kind != "cancel" && a.kind != "recheck" && a.attempt_id) claimed++;
  // New actions go to the back of the list, so removal from the front drops the oldest claims.
  // Cancel and recheck are neither counted nor removed here.
  for (auto it = s.actions.begin(); claimed > MAX_CONSUMED_ACTIONS && it != s.actions.end();) {
    if (it->kind != "cancel" && it->kind != "recheck" && it->attempt_id) {
      it = s.actions.erase(it);
      claimed--;
    } else {
      ++it;
    }
  }
}

// Builds the whole client view under the session's lock. Reading also sets the touch time, so a
// session that is being polled is not swept as idle. Actions are brought up to date before they
// are listed, and a native confirmation with its token is listed only when expose_confirm is set.
Json SessionService::report(const SessionPtr& sp, bool awaiting_input, const Json& runtime_input, bool expose_confirm) {
  (void)expose_confirm;
  Session& s = *sp;
  std::lock_guard<std::recursive_mutex> g(s.lock);
  s.touched_at = clock_();
  intent_live(s);
  // A changed argument declaration withdraws early what the user was shown.
  if (s.stale.is_null() && s.plan->script_revision && s.plan->script && !active_locked(s) &&
      !(!s.attempts.empty() && s.attempts.back().config_revision == s.config_revision)) {
    const std::string now = preparation::script_revision(s.project_root, *s.plan->script);
    // Compares only what follows the first colon of a script revision. "1:a" and "2:a" count as
    // equal, while "1:a" and "1:b" mark the session stale. This is done only while nothing is
    // active and the current revision has no attempt, so the result of a run is not replaced by a
    // stale mark.
    auto tail = [](const std::string& r) {
      auto p = r.find(':');
      return p == std::string::npos ? std::string() : r.substr(p + 1);
    };
    if (tail(now) != tail(*s.plan->script_revision)) mark_stale(s, "script_changed");
  }
  Json attempt_fact, facts, pending_missing;
  Json derived = observe_locked(s, awaiting_input, attempt_fact, facts, pending_missing);
  // The dependency progress.
  Json dep_progress = nullptr;
  if (!s.dep_attempts.empty()) {
    const DepAttempt& d = s.dep_attempts.back();
    const Json& pr = d.progress;
    // The final record of a dependency attempt wins over its last progress snapshot. If neither
    // names a state, it is shown as "idle".
    std::string state = core::json_str(d.finished, "state");
    if (state.empty()) state = core::json_str(pr, "state", "idle");
    std::string code = core::json_str(d.finished, "code");
    if (code.empty()) code = core::json_str(pr, "code");
    dep_progress = Json{{"plan_id", d.plan_id},
                        {"joined", d.joined},
                        {"origin", d.module.empty() ? "joint" : "runtime_missing"},
                        {"state", state},
                        {"stage", at(pr, "stage")},
                        {"code", code},
                        {"committed", at(pr, "committed")},
                        {"impact_digest", d.impact_digest}};
  }
  // The observable signature.
  const Json sig = Json::array({at(derived, "phase"), at(at(derived, "outcome"), "kind"),
                                at(at(derived, "outcome"), "code"), at(attempt_fact, "status"),
                                at(attempt_fact, "finalized"), core::json_bool(facts, "awaiting_input"),
                                at(attempt_fact, "stage"), at(dep_progress, "state"), at(dep_progress, "stage"),
                                s.intent ? Json::array({s.intent->status, s.intent->reason, s.intent->waiting_on})
                                         : Json(nullptr),
                                s.python_change ? Json::array({s.python_change->state, s.python_change->stage,
                                                               s.python_change->total > 0
                                                                   ? s.python_change->done * 20 / s.python_change->total
                                                                   : 0})
                                                : Json(nullptr)});
  const std::string signature = core::canonical_json(sig);
  // The sequence number rises only when something in the signature has changed, so a client can
  // skip reports with an unchanged number. The progress of a Python change enters in twentieths:
  // 50 of 200 gives 5. A total of 0 gives 0, which avoids dividing by zero. A new observable state
  // must be added to the signature to move the number.
  if (signature != s.signature) {
    s.signature = signature;
    s.observation_seq++;
  }
  // The shown result.
  Json result_payload = nullptr;
  PreparationResult shown;
  PlanPtr shown_plan;
  bool have_shown = false;
  // The result is looked up whatever revision the last attempt belongs to. After a recheck the
  // earlier result can therefore still be seen, although has_fact is false and the phase no longer
  // depends on it.
  if (!s.attempts.empty()) {
    if (auto got = svc().get(shown_attempt(s), s.project_id)) {
      shown = got->second;
      shown_plan = got->first;
      have_shown = true;
      result_payload = shown.to_payload();
    }
  }
  const bool has_fact = attempt_fact.is_object();
  const std::string kind = core::json_str(at(derived, "outcome"), "kind");
  // The pending missing dependency, else the one that cannot be offered
  // (the last attempt of this revision has landed without an install).
  Json runtime_missing = public_missing(pending_missing);
  if (runtime_missing.is_null() && has_fact && s.attempts.back().finalized &&
      s.attempts.back().config_revision == s.config_revision && s.attempts.back().missing.is_object() &&
      !core::json_bool(s.attempts.back().missing, "installable"))
    runtime_missing = public_missing(s.attempts.back().missing);
  Json requirements =
      requirements_of(*s.plan, at(facts, "checks"), runtime_missing,
                      has_fact && have_shown && shown.status == "error" ? shown.missing_input : Json(nullptr),
                      has_fact && have_shown ? shown.workdir_hint : Json(nullptr));
  Json actions = Json::array();
  for (const auto& a : s.actions) {
    if (!a.open()) continue;
    if (a.kind == "confirm_native_run" && !expose_confirm) continue;
    Json listed{{"id", a.id}, {"kind", a.kind}, {"config_revision", a.config_revision}, {"impact", a.impact}};
    if (a.kind == "confirm_native_run") listed["confirm_token"] = a.confirm_token;
    actions.push_back(std::move(listed));
  }
  Json captured = Json::array();
  Json unlinked = Json::array();
  Json failed = Json::array();
  Json pdf_pages = nullptr;
  // Figures are listed only for the kind succeeded, which includes a partial run where some
  // figures failed. The unlinked and failed lists also need the attempt to belong to the current
  // revision.
  if (kind == "succeeded" && have_shown) {
    const Json& desc = at(shown.captured, "descriptors");
    if (desc.is_array())
      for (const auto& d : desc)
        if (d.is_object()) captured.push_back(d);
    if (at(shown.captured, "pdf_pages").is_array()) pdf_pages = at(shown.captured, "pdf_pages");
    if (has_fact) {
      const Json& reg = s.attempts.back().finalize;
      if (at(reg, "unlinked_stems").is_array()) unlinked = at(reg, "unlinked_stems");
      failed = failed_figures_of(reg);
    }
  }
  Json outcome = at(derived, "outcome");
  Json out = Json::object();
  out["session_version"] = SESSION_VERSION;
  out["session_id"] = s.session_id;
  out["project_id"] = s.project_id;
  out["target"] = public_target(s.target);
  out["config_revision"] = s.config_revision;
  out["observation_seq"] = s.observation_seq;
  out["phase"] = at(derived, "phase");
  out["outcome"] = outcome;
  out["facts"] = Json{{"execution_finished", at(derived, "execution_finished")},
                      {"figure_captured", at(derived, "figure_captured")}};
  out["checks"] = at(facts, "checks");
  out["requirements"] = requirements;
  out["actions"] = actions;
  out["provider"] = Json{{"plan_id", s.plan->plan_id},
                         {"attempt_id", s.attempts.empty() ? Json(nullptr) : Json(shown_attempt(s))},
                         {"attempts", s.attempts.size()},
                         {"dependency", dep_progress}};
  const Json& adoption = at(s.plan->environment, "adoption");
  out["environment"] = adoption.is_object() && !adoption.empty() ? adoption : Json(nullptr);
  out["dependency_delta"] = s.dependency_delta;
  out["runtime_input"] = core::json_str(derived, "phase") == "awaiting_runtime_input" ? runtime_input : Json(nullptr);
  out["captured"] = captured;
  if (!pdf_pages.is_null()) out["pdf_pages"] = pdf_pages;
  out["unlinked_stems"] = unlinked;
  const Json remedy = remedy_of(s, derived, pending_missing, shown_plan, have_shown ? &shown : nullptr);
  const std::string shown_id = have_shown ? shown_plan->plan_id : "";
  // The count test comes first because indexing a missing id would insert an empty entry into the
  // session's map.
  out["no_figure_hint"] = s.no_figure_hint.count(shown_id) ? s.no_figure_hint[shown_id] : Json(nullptr);
  out["remedy"] = remedy;
  out["ai_edit"] = remedy.is_null() ? Json(nullptr) : s.last_ai_edit;
  out["failed_figures"] = failed;
  out["intent"] = s.intent ? s.intent->to_public() : Json(nullptr);
  out["attempt_history"] = s.ledger.history();
  out["python_change"] = s.python_change ? s.python_change->to_public() : Json(nullptr);
  out["plan"] = s.plan->to_payload();
  out["result"] = result_payload;
  return out;
}

// -------------------------------------------------------------- claims

ActResult SessionService::act(const std::string& session_id, const std::string& project_id,
                              const std::string& action_id, std::optional<long long> expected_revision,
                              const ActArgs& args) {
  // Validation and the claim itself happen under the session's lock; notices, replanning and
  // advancing follow after its release, since they take locks themselves. In the answer, claimed
  // is false when the action was used before or when an install joined a job that was already
  // there.
  SessionPtr s = session(session_id, project_id);
  bool claimed = false;
  std::string kind;
  bool recheck = false;
  bool apply_end = false;
  bool armed = false;
  std::string job_id;
  // A run intent may move from an older session: both locks, in ascending
  // order of session id.
  SessionPtr older;
  if (args.transfer_from) older = session(*args.transfer_from, project_id);
  // With the same session on both sides nothing has to move, so it is treated as if no older one
  // had been given.
  if (older == s) older = nullptr;
  {
    // Without a fixed order, two requests moving an intent between the same two sessions in
    // opposite directions could each hold one lock and wait forever for the other.
    std::unique_lock<std::recursive_mutex> g1, g2;
    if (older && older->session_id < s->session_id) {
      g1 = std::unique_lock<std::recursive_mutex>(older->lock);
      g2 = std::unique_lock<std::recursive_mutex>(s->lock);
    } else {
      g1 = std::unique_lock<std::recursive_mutex>(s->lock);
      if (older) g2 = std::unique_lock<std::recursive_mutex>(older->lock);
    }
    s->touched_at = clock_();
    auto it = std::find_if(s->actions.begin(), s->actions.end(), [&](const Action& a) { return a.id == action_id; });
    if (it == s->actions.end())
      throw SessionError("preparation_action_unknown", "这个动作不存在或已经失效", 404, Json{{"id", action_id}});
    // The revision test comes before the "already claimed" answer.
    if (!expected_revision)
      throw SessionError("bad_request", "缺少 expected_config_revision", 400, Json{{"field", "expected_config_revision"}});
    // Both the client's revision and the action's own must match the session. With the session at
    // 5, a request that expects 4 gets a 409 answer carrying 5, even if the action was claimed
    // before.
    if (*expected_revision != s->config_revision || it->config_revision != s->config_revision)
      throw SessionError("preparation_config_revision_changed", "准备配置在你确认之后变了，请重新查看再确认", 409,
                         Json{{"config_revision", s->config_revision}});
    kind = it->kind;
    if (args.transfer_from && kind != "run_when_ready")
      throw SessionError("bad_request", "transfer_from 只能跟 run_when_ready 一起给", 400, Json{{"field", "transfer_from"}});
    // A repeated claim, such as a double click, starts nothing and returns false. Cancel and
    // recheck are exempt: a cancel action may carry its attempt id from the start, and both can be
    // repeated.
    if (kind != "cancel" && kind != "recheck" && it->attempt_id) return ActResult{s, false, kind};
    if (kind == "run") {
      claimed = claim_run(s, *it, args);
    } else if (kind == "prepare_dependencies") {
      claimed = claim_prepare(s, *it, args, apply_end, job_id);
    } else if (kind == "cancel") {
      claim_cancel(s, *it);
      claimed = true;
    } else if (kind == "recheck") {
      recheck = true;
      claimed = true;
    } else if (kind == "run_when_ready") {
      claim_arm(s, *it, older, args);
      armed = claimed = true;
    } else if (kind == "confirm_native_run") {
      claimed = claim_confirm_native(s, *it, args);
    } else {
      throw SessionError("preparation_action_unknown", "这个动作不存在或已经失效", 404, Json{{"id", action_id}});
    }
  }
  // A joined job may already have ended when the claim was made, so its stored progress is passed
  // on here as if the event had just arrived. If the job's own end event comes too,
  // dependency_event accepts only the first.
  if (apply_end) {
    Json progress;
    {
      std::lock_guard<std::recursive_mutex> g(s->lock);
      for (const auto& d : s->dep_attempts)
        if (d.plan_id == job_id) progress = d.progress;
    }
    dependency_event(s, job_id, progress);
  }
  // The target is copied under the lock and check is called without it, because check takes the
  // registry lock and may plan for some time. Passing true makes it test the stored plan for
  // staleness as well.
  if (recheck) {
    Json target;
    {
      std::lock_guard<std::recursive_mutex> g(s->lock);
      target = s->target;
    }
    check(s->project_id, s->project_root, target, true);
    advance(s);
  } else {
    notify(s);
    if (older) notify(older);
    if (armed) advance(s);
  }
  return ActResult{s, claimed, kind};
}

// The caller holds the session's lock throughout. The conditions are tested again, the profile is
// settled, a copy of the plan is registered under a new id, and then it is launched. The action is
// marked as claimed just before the launch, and a failed launch takes that mark back.
bool SessionService::claim_run(const SessionPtr& sp, Action& action, const ActArgs& args) {
  Session& s = *sp;
  // `action` points into the session's action list: nothing here may issue
  // or withdraw actions before the claim is marked (a stale mark throws at once).
  if (active_locked(s)) throw SessionError("preparation_not_runnable", "这个会话已经有一次尝试在进行", 409);
  bool all_ok = true;
  // The checks are computed anew and the action is not taken as proof, since it may have been
  // issued in an earlier report.
  for (const auto& c : checks_of(*s.plan))
    if (core::json_str(c, "status") != "ok") all_ok = false;
  if (s.stale.is_object() || !s.plan->script || !all_ok)
    throw SessionError("preparation_not_runnable", "现在还不能运行：检查项里有未满足或未知的条件", 409);
  if (auto stale = preparation::stale_reason(*s.plan, true)) {
    const std::string reason = stale->first;
    mark_stale(s, reason);
    throw SessionError(preparation::ERROR_STALE, "检查之后环境 / 授权 / 数据变了，请重新检查", 409,
                       Json{{"reason", reason}, {"executed", false}});
  }
  // Native runs come only from the desktop window; a routed native plan
  // claimed elsewhere runs safe.
  if (s.plan->execution == "native") {
    // A native plan without a route is refused outside the desktop window. A routed one is planned
    // again as safe, and its route records why native was declined. Only a copy of the target is
    // changed, so the session keeps its key. The fingerprint must follow the new plan, or the next
    // check would compare against the wrong one.
    if (s.plan->route.is_null()) {
      if (!args.desktop_initiated)
        throw SessionError("native_requires_desktop", "native 执行只能由桌面窗口发起", 403);
    } else if (!args.desktop_initiated) {
      Json target = s.target;
      target["execution"] = "safe";
      PreparationPlan safe = plan_of(s.project_root, s.project_id, target);
      Json route = s.plan->route;
      route["execution"] = "safe";
      route["declined"] = "not_desktop_initiated";
      safe.route = route;
      s.plan = std::make_shared<const PreparationPlan>(std::move(safe));
      s.fingerprint = fingerprint_of(*s.plan);
    }
  }
  PreparationPlan copy = *s.plan;
  // Each run gets its own plan id, which also serves as the attempt id. The session's plan keeps
  // its old id, so the same plan can be run again without the two results being mixed up.
  copy.plan_id = "prep-" + core::random_hex(16);
  copy.created_at = core::now_seconds();
  auto plan = std::make_shared<const PreparationPlan>(std::move(copy));
  s.dependency_delta = nullptr;
  Attempt a;
  a.attempt_id = plan->plan_id;
  a.action_id = action.id;
  a.config_revision = s.config_revision;
  a.created_at = clock_();
  a.profile = plan->execution;
  const auto psvc = preparation::services();
  // The project's epoch is noted before registration and compared again just before a native
  // launch. A different value means that the project was closed and reopened in between, and the
  // run is then not started.
  a.epoch = psvc.project_epoch ? psvc.project_epoch(s.project_root) : 0;
  const bool rebuild = !s.attempts.empty();
  s.ledger.begin_run();
  s.cancel_requested = false;
  s.python_change_cancel->store(false);
  s.python_change.reset();
  s.ledger.record(a.attempt_id, spec_key_of(*plan));
  const std::string attempt_id = a.attempt_id;
  preparation::OnDone on_done = completion_of(sp, attempt_id, args);
  PreparationResult registered = svc().register_plan(*plan, rebuild, a.epoch);
  s.attempts.push_back(a);
  s.set_last_attempt(attempt_id, plan->script.value_or(""));
  action.attempt_id = attempt_id;
  // Only a plan registered as pending is launched. Any other status means that registration
  // already settled the matter, so the attempt is finalized at once and its ledger entry closed.
  if (registered.status == "pending") {
    try {
      // Launches the plan as the service holds it, and falls back to the local copy if the service
      // does not return one.
      auto held = svc().get(attempt_id, s.project_id);
      PlanPtr reg = held ? held->first : plan;
      if (reg->execution == "native") {
        if (svc().superseded(attempt_id))
          throw SessionError("preparation_not_runnable", "已有更新的同脚本运行，这一次不再启动", 409,
                             Json{{"reason", "superseded"}, {"executed", false}});
        const long long now_epoch = psvc.project_epoch ? psvc.project_epoch(s.project_root) : 0;
        if (a.epoch && now_epoch != *a.epoch)
          throw SessionError("preparation_not_runnable", "项目已关闭并重新打开，这一次不再启动", 409,
                             Json{{"reason", "project_reopened"}, {"executed", false}});
      }
      if (!args.launch) throw std::logic_error("no launcher for a preparation run");
      args.launch(reg, on_done);
    } catch (...) {
      // Takes the attempt back out of the session and the ledger and clears the claim mark, so the
      // same action can be claimed again. A native plan is also cancelled in the service. The
      // exception then goes on to the caller.
      s.attempts.pop_back();
      s.set_last_attempt(s.attempts.empty() ? "" : s.attempts.back().attempt_id, plan->script.value_or(""));
      s.ledger.discard(attempt_id);
      action.attempt_id.reset();
      if (plan->execution == "native") svc().cancel_plan(attempt_id);
      throw;
    }
  } else {
    s.attempts.back().finalized = true;
    s.ledger.close(attempt_id, registered.status == "static_source_available" ? "succeeded" : "failed",
                   registered.status);
  }
  // Any run claim, automatic or by hand, uses a waiting run intent up.
  consume_intent(s, attempt_id);
  return true;
}

// Ends a waiting run intent first, so that it does not start a run once the current work has been
// stopped. Without an attempt id the action was issued for the intent alone, and nothing else
// remains to be done.
void SessionService::claim_cancel(const SessionPtr& sp, Action& action) {
  Session& s = *sp;
  if (s.intent && s.intent->end("cancelled", "user_cancelled", clock_())) s.python_change_cancel->store(true);
  s.sync_intent_flag();
  if (!action.attempt_id) return;
  const std::string work = *action.attempt_id;
  // The id may name an install job or an execution attempt. If it is one of this session's
  // installs, only that job is cancelled and the attempts are left alone.
  for (const auto& d : s.dep_attempts)
    if (d.plan_id == work) {
      if (jobs.cancel_status) jobs.cancel_status(work);
      return;
    }
  s.cancel_requested = true;
  s.python_change_cancel->store(true);
  svc().cancel(work, s.project_id);
  // The action may name an earlier attempt of this session while a newer one is already the last.
  // The newer one is then cancelled too, so that the work does not go on under another id.
  if (!s.attempts.empty() && s.attempts.back().attempt_id != work) {
    bool mine = false;
    for (const auto& a : s.attempts)
      if (a.attempt_id == work) mine = true;
    if (mine) svc().cancel(s.attempts.back().attempt_id, s.project_id);
  }
}

// The caller holds the session's lock. Returns true if this call started the job and false if it
// joined one already there. apply_end and job_id tell act that a joined job had already ended and
// that its end still has to be processed.
bool SessionService::claim_prepare(const SessionPtr& sp, Action& action, const ActArgs& args, bool& apply_end,
                                   std::string& job_id) {
  Session& s = *sp;
  if (!args.impact_digest || args.impact_digest->empty())
    throw SessionError("preparation_impact_unconfirmed",
                       "执行依赖准备需要带上你看到的影响摘要（impact_digest）才能确认", 400,
                       Json{{"field", "impact_digest"}});
  const char* changed_msg = "要安装的内容 / 目标环境在你确认之后变了，请重新查看再确认";
  // The digest stands for what the user saw. If it differs from the action's, nothing is
  // installed, and the error carries the current impact and digest so that the client can show
  // them and ask again.
  if (*args.impact_digest != action.impact_digest)
    throw SessionError("preparation_impact_changed", changed_msg, 409,
                       Json{{"executed", false},
                            {"reason", "dependency_impact_changed"},
                            {"impact", action.impact},
                            {"impact_digest", action.impact_digest}});
  if (active_locked(s)) throw SessionError("preparation_not_runnable", "这个会话已经有一次尝试在进行", 409);
  if (!args.prepare) throw SessionError("preparation_not_runnable", "这个会话不能起依赖准备", 409);
  if (auto stale = preparation::stale_reason(*s.plan, false)) {
    mark_stale(s, stale->first);
    throw SessionError(preparation::ERROR_STALE, "检查之后环境 / 授权 / 数据变了，请重新检查", 409,
                       Json{{"reason", stale->first}, {"executed", false}});
  }
  DepAttempt d;
  d.action_id = action.id;
  d.config_revision = s.config_revision;
  d.created_at = clock_();
  d.impact = action.impact_core;
  d.impact_digest = action.impact_digest;
  d.module = action.module;
  // The callback holds only a weak pointer, so a long job does not keep a dropped session alive,
  // and events for a session that is gone are ignored. pending_id serves for snapshots without a
  // plan id; it is empty until prepare has answered.
  std::weak_ptr<Session> weak = sp;
  auto pending_id = std::make_shared<std::string>();
  auto on_event = [this, weak, pending_id](const Json& snapshot) {
    if (auto s = weak.lock()) {
      std::string id = core::json_str(snapshot, "plan_id");
      if (id.empty()) id = *pending_id;
      dependency_event(s, id, snapshot);
    }
  };
  Json answer;
  try {
    answer = args.prepare(s.project_root, s.plan->script.value_or(""), *args.impact_digest, action.target_kind,
                          action.module, action.scope_policy, on_event);
  } catch (const Error& e) {
    // Only a changed impact marks the session stale and passes on the new impact and digest, if
    // given. Other errors keep their own code and leave the plan as it is, so the action stays
    // open for another try.
    if (e.code() == "dependency_impact_changed") {
      mark_stale(s, "dependency_impact_changed");
      Json params{{"executed", false}, {"reason", "dependency_impact_changed"}};
      if (e.params().is_object())
        for (const char* k : {"impact", "impact_digest"})
          if (e.params().contains(k)) params[k] = e.params()[k];
      throw SessionError("preparation_impact_changed", changed_msg, 409, params);
    }
    throw SessionError(e.code().empty() ? "dependency_target_unavailable" : e.code(), e.message(), 409,
                       Json{{"executed", false}});
  }
  const std::string plan_id = core::json_str(answer, "plan_id");
  // An answer without a plan id means that there is no job to follow. The session is marked stale
  // so that the next check builds a new plan from the state the ended job left behind.
  if (plan_id.empty()) {
    mark_stale(s, "dependency_job_ended");
    throw SessionError(preparation::ERROR_STALE, "刚才的依赖准备已经结束，请重新检查", 409,
                       Json{{"reason", "dependency_job_ended"}, {"executed", false}});
  }
  *pending_id = plan_id;
  d.plan_id = plan_id;
  d.joined = !core::json_bool(answer, "started");
  d.progress = at(answer, "progress");
  s.dep_attempts.push_back(std::move(d));
  while (s.dep_attempts.size() > MAX_DEP_ATTEMPTS) s.dep_attempts.erase(s.dep_attempts.begin());
  action.attempt_id = plan_id;
  s.dependency_delta = nullptr;
  const std::string st = core::json_str(at(answer, "progress"), "state");
  if (s.dep_attempts.back().joined && (st == "done" || st == "failed" || st == "cancelled")) {
    apply_end = true;
    job_id = plan_id;
  }
  return core::json_bool(answer, "started");
}

// Handles both progress and the end of an install job. Progress replaces the stored snapshot and
// may send a notice. The end is recorded once and then leads either to a new plan or, after
// failure or cancellation, just to a notice.
void SessionService::dependency_event(const SessionPtr& s, const std::string& plan_id, const Json& snapshot) {
  const std::string state = core::json_str(snapshot, "state");
  const bool end = state == "done" || state == "failed" || state == "cancelled";
  if (!end) {
    // Progress only tells listeners to re-read, once per (state, stage).
    std::shared_ptr<std::mutex> mu;
    std::shared_ptr<std::pair<std::string, std::string>> last;
    {
      std::lock_guard<std::recursive_mutex> g(s->lock);
      for (auto& d : s->dep_attempts)
        if (d.plan_id == plan_id) {
          // Both are shared pointers copied out of the attempt, so they remain valid if the
          // attempt is trimmed from the list after the lock is released. If no attempt matches, mu
          // stays null and the event is dropped.
          mu = d.notice_mu;
          last = d.last_notified;
          d.progress = snapshot;
        }
    }
    if (!mu) return;
    bool changed;
    {
      // Comparing and replacing the last pair under one mutex lets two threads that deliver the
      // same stage at once cause a single notice.
      std::lock_guard<std::mutex> g(*mu);
      std::pair<std::string, std::string> now{state, core::json_str(snapshot, "stage")};
      changed = now != *last;
      *last = now;
    }
    if (changed) notify(s);
    return;
  }
  bool first = false;
  {
    std::lock_guard<std::recursive_mutex> g(s->lock);
    // Accepts an end only while finished is null, so a job that reports its end twice is processed
    // once and starts a single replanning thread.
    for (auto& d : s->dep_attempts)
      if (d.plan_id == plan_id && d.finished.is_null()) {
        d.finished = Json{{"state", state},
                          {"code", core::json_str(snapshot, "code")},
                          {"retryable", at(snapshot, "retryable")},
                          {"committed", at(snapshot, "committed")}};
        d.progress = snapshot;
        // Failure and cancellation leave nothing to replan, so they count as absorbed at once. A
        // done job waits for replan_after_dependency to set this.
        if (state != "done") d.absorbed = true;
        first = true;
        // A run intent reacts only to installs it owns. A done job is noted and left pending for
        // the next advance; a failed one revokes the intent with the reason "dependency_failed".
        if (intent_live(*s) && s->intent->owned_deps.count(plan_id)) {
          if (state == "done") {
            s->intent->note("dependency_done", plan_id, clock_());
            s->intent->dep_done_pending = true;
          } else {
            s->intent->end("revoked", "dependency_" + state, clock_());
            s->sync_intent_flag();
          }
        }
      }
  }
  if (!first) return;
  if (state == "done") {
    // Replanning waits until the job no longer counts as running. If the job delivers this event
    // itself, waiting here would hold up the very end being waited for, hence the separate thread.
    // The captured shared pointer keeps the session alive until the thread is done.
    std::thread t([this, s, plan_id] { replan_after_dependency(s, plan_id); });
    pthread_setname_np(t.native_handle(), "quorvel-replan");
    t.detach();
  } else {
    notify(s);
  }
}

void SessionService::replan_after_dependency(SessionPtr s, std::string plan_id) {
  try {
    // The wait is bounded: it polls every 20 milliseconds and goes on after REPLAN_WAIT_S even if
    // the job still counts as running.
    const auto t0 = std::chrono::steady_clock::now();
    while (jobs.is_running && jobs.is_running(plan_id) &&
           std::chrono::steady_clock::now() - t0 < std::chrono::duration<double>(REPLAN_WAIT_S))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Json target;
    std::string previous;
    {
      std::lock_guard<std::recursive_mutex> g(s->lock);
      // The stale mark makes check adopt the new plan and raise the revision even if the
      // fingerprint came out the same. The target is copied so that check can be called without
      // the lock.
      s->stale = Json{{"reason", "dependencies_prepared"}};
      target = s->target;
      for (const auto& d : s->dep_attempts)
        if (d.plan_id == plan_id) previous = d.impact_digest;
    }
    check(s->project_id, s->project_root, target, false);
    {
      std::lock_guard<std::recursive_mutex> g(s->lock);
      std::string module;
      for (const auto& d : s->dep_attempts)
        if (d.plan_id == plan_id) module = d.module;
      // Records how the install changed the offer by putting the old and new impact digests side
      // by side. A module name means that the install followed a run that had failed on it, so
      // that script has to be run again.
      s->dependency_delta = Json{{"origin", module.empty() ? "joint" : "runtime_missing"},
                                 {"previous_impact_digest", previous},
                                 {"current_impact_digest", core::json_str(s->plan->dependency_preparation, "impact_digest")},
                                 {"rerun_required", !module.empty()}};
    }
  } catch (const std::exception& e) {
    log::warning(LOGGER, "依赖准备之后的重新检查失败: %s", std::string(e.what()));
  }
  {
    std::lock_guard<std::recursive_mutex> g(s->lock);
    // This is done after a failed recheck as well. Without it the session would go on reporting
    // the install as running with the reason "rechecking".
    for (auto& d : s->dep_attempts)
      if (d.plan_id == plan_id) d.absorbed = true;
  }
  notify(s);
  advance(s);
}

// The instance is created on first use and deliberately not destroyed, so detached replanning
// threads and the registered cancel listener do not find a destroyed object while the process
// exits.
SessionService& sessions() {
  static SessionService& s = *new SessionService;
  return s;
}

}  // namespace quorvel::prepsession
