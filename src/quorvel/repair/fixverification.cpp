/*
 * Decides whether a repaired script has been shown to work, by driving one run through callbacks
 * and polling its report until that report proves success or rules it out. The flow is a chain of
 * gates: fresh report, matching interpreter, an offered run action, approval, cancel check, claim,
 * then the polling loop. Each gate that fails ends the call with its own code and the latest
 * report. The second half builds the real callbacks as lambdas that share the project and session
 * handles captured at the start. Those that touch the session compare these handles again on each
 * call and throw when they no longer match, which the runner turns into a result code.
 */
#include "quorvel/repair/fixverification.h"

#include "core/error.h"
#include "core/strutil.h"
#include "quorvel/envs/projectenv.h"
#include "quorvel/prep/prepsession.h"
#include "quorvel/prep/routes.h"
#include "quorvel/project/open/project_refresh.h"
#include "quorvel/workers/pool/pool.h"

#include <algorithm>
#include <thread>

namespace quorvel::fixverification {

namespace {

const Json& at(const Json& j, const char* k) { return core::json_at(j, k); }

// The verification key is added only when there is evidence, so callers can test for its presence.
// An empty code is the success value.
Json result(const std::string& code, const Json& report, const Json& verification = nullptr) {
  Json r{{"code", code}, {"report", report}};
  if (!verification.is_null()) r["verification"] = verification;
  return r;
}

// The comparison is purely lexical: "/env/./bin/python" becomes "/env/bin/python", but symbolic
// links are not followed, so two links to one interpreter count as different. An empty path stays
// empty.
std::string norm_path(const std::string& p) {
  if (p.empty()) return p;
  return std::filesystem::path(p).lexically_normal().generic_string();
}

// A missing, non-string or empty value gives the fallback, so the approval question never shows a
// blank where a setting should be.
std::string or_text(const Json& v, const std::string& fallback) {
  return v.is_string() && !v.get<std::string>().empty() ? v.get<std::string>() : fallback;
}

}  // namespace

// Returns null unless the report proves a finished run, so callers need just a null test. The
// finished flag, the phase with its outcome, and both ids must agree; a "completed" report whose
// flag is false is still no evidence.
Json evidence(const Json& report) {
  if (!report.is_object()) return nullptr;
  if (!core::json_bool(at(report, "facts"), "execution_finished")) return nullptr;
  const std::string phase = core::json_str(report, "phase");
  const std::string kind = core::json_str(at(report, "outcome"), "kind");
  // Phase and outcome count only as a pair. A script that ran to its end without drawing a figure
  // is accepted as "partial", while "completed" with that same outcome kind is not.
  if (!((phase == "completed" && kind == "succeeded") || (phase == "partial" && kind == "execution_finished_no_figure")))
    return nullptr;
  const Json& provider = at(report, "provider");
  const Json& attempt = at(provider, "attempt_id");
  const Json& plan = at(provider, "plan_id");
  // Without both ids the evidence could not name a particular run, so a successful report that
  // lacks either one is turned down.
  if (!attempt.is_string() || attempt.get<std::string>().empty() || !plan.is_string() ||
      plan.get<std::string>().empty())
    return nullptr;
  return Json{{"session_id", at(report, "session_id")},
              {"config_revision", at(report, "config_revision")},
              {"plan_id", plan},
              {"attempt_id", attempt}};
}

// Codes returned before the claim mean that this call started nothing. After the claim, the loop
// ends with evidence, a failed phase, a cancel or the deadline. An empty clock falls back to the
// monotonic one, and an empty sleep to the cancel event or a plain thread sleep.
Json run_preparation(const std::string& python, double timeout, const loop::CancelEvent* cancel, const Approve& approve,
                     const Callbacks& cb) {
  auto clock = cb.clock ? cb.clock : [] { return core::monotonic_seconds(); };
  Json report;
  try {
    report = cb.check();
    if (norm_path(python) != norm_path(cb.selected_python())) return result("environment_not_selected", report);
    // The first action of kind "run" is taken. The pointer leads into the report, so it is valid
    // only until the report is assigned again.
    const Json* run = nullptr;
    if (at(report, "actions").is_array())
      for (const Json& a : report["actions"])
        if (core::json_str(a, "kind") == "run") {
          run = &a;
          break;
        }
    if (!run) return result("application_not_runnable", report);
    const Json plan = at(report, "plan");
    const Json& launch = at(plan, "launch_context");
    const Json& workdir = at(plan, "workdir_decision");
    // Each part has a fallback. With profile "safe", cwd_origin "sandbox" and no write_mode, the
    // text reads "in safe mode (working directory: sandbox; writes: according to project
    // settings)".
    const std::string summary = "Verify the repair by running the real script in " +
                                or_text(at(launch, "profile"), "current") + " mode (working directory: " +
                                or_text(at(launch, "cwd_origin"), or_text(at(workdir, "mode"), "current")) +
                                "; writes: " + or_text(at(launch, "write_mode"), "according to project settings") +
                                ")? This includes any native retry permitted by the project policy, with access to "
                                "your files. Quorvel will register captured figures.";
    const std::string details =
        core::dump_json(Json{{"execution", launch}, {"workdir", workdir}, {"impact", at(*run, "impact")}});
    // An empty approve function counts as a refusal, so nothing runs without an explicit yes.
    if (!approve || !approve(summary, details)) return result("needs_approval", report);
    // The cancel event may have been set while the question was open. This is the last point where
    // leaving needs no stop call.
    if (cancel && cancel->is_set()) return result("cancelled", report);
    // The id is copied out here because the loop overwrites the report that the run pointer leads
    // into.
    const std::string action_id = core::json_str(*run, "id");
    const long long revision = at(report, "config_revision").is_number_integer()
                                   ? report["config_revision"].get<long long>()
                                   : 0;
    if (!cb.claim(action_id, revision)) return result("application_run_not_claimed", report);
    // The deadline is set after the claim, so time the user spends on the question is not taken
    // from the timeout.
    const double deadline = clock() + timeout;
    for (;;) {
      report = cb.read(action_id);
      const Json ev = evidence(report);
      // Evidence is tested before cancel and deadline, so a run that finished just as time ran out
      // still counts as verified.
      if (!ev.is_null()) return result("", report, ev);
      const std::string phase = core::json_str(report, "phase");
      // These three phases mean the run may still finish. Any other phase without evidence ends
      // the wait, including "completed" with an outcome that is not accepted.
      if (phase != "running" && phase != "awaiting_runtime_input" && phase != "preparing_environment")
        return result("application_run_failed", report);
      const bool cancelled = cancel && cancel->is_set();
      // When both apply, cancel takes precedence over timeout in the code. If stop throws because
      // another run took over, the handler below reports that code instead.
      if (cancelled || clock() >= deadline) {
        cb.stop(action_id);
        return result(cancelled ? "cancelled" : "timeout", report);
      }
      // Polls are at most 0.1 seconds apart and the last wait is shortened: with 0.04 seconds left
      // it waits 0.04. The lower bound keeps the wait from going negative once the deadline has
      // passed.
      const double left = std::min(0.1, std::max(0.0, deadline - clock()));
      if (cb.sleep) cb.sleep(left);
      else if (cancel) cancel->wait(left);
      else std::this_thread::sleep_for(std::chrono::duration<double>(left));
    }
  } catch (const prepsession::SessionError& e) {
    // The report is the last one read, or null when the first check threw. Session errors pass on
    // their own code, while other errors become results only for the three codes below and are
    // otherwise rethrown.
    return Json{{"code", e.code}, {"report", report}};
  } catch (const Error& e) {
    if (e.code() == "fix_project_closed" || e.code() == "fix_session_changed" || e.code() == "fix_run_superseded")
      return Json{{"code", e.code()}, {"report", report}};
    throw;
  }
}

// The lambdas capture their handles by value, so they remain usable after this function returns.
Application application_callbacks(const http::ProjectPtr& project, const std::string& prep_session_id, bool desktop) {
  const prepsession::SessionPtr original = prepsession::sessions().get(prep_session_id, project->id);
  // The project and the preparation session are still the ones the repair
  // started from.
  auto current = [project, prep_session_id, original]() -> prepsession::SessionPtr {
    // Handles are compared, not ids, so a project reopened under the same id is still detected.
    // The session test below works the same way, and a session that was absent at the start makes
    // each later call throw.
    if (http::ProjectTable::instance().get(project->id) != project)
      throw Error("fix_project_closed", "The project was closed or reopened", 409);
    auto s = prepsession::sessions().get(prep_session_id, project->id);
    if (!s || s != original) throw Error("fix_session_changed", "Repair session changed", 409);
    return s;
  };
  auto check = [project, current]() -> Json {
    auto s = current();
    http::BoundProject bound(project);
    Json target;
    {
      // The lock covers just the copy of the target; the check that follows works on that copy
      // without holding it.
      std::lock_guard<std::recursive_mutex> g(s->lock);
      target = s->target;
    }
    auto [again, created] = prepsession::sessions().check(project->id, project->path, target, true);
    // The check may hand back a different session for the same target. Its report would not
    // describe this repair, so it is refused.
    if (again != s) throw Error("fix_session_changed", "Repair session changed", 409);
    return http::session_report_of(project, s);
  };
  // The caller must hold the session lock, since this reads the attempts. Only the newest attempt
  // counts, so a later run with another action id makes this one superseded.
  auto owned = [](const prepsession::SessionPtr& s, const std::string& action_id) {
    if (s->attempts.empty() || s->attempts.back().action_id != action_id)
      throw Error("fix_run_superseded", "Another run replaced this repair's run", 409);
  };
  auto claim = [project, current, desktop, prep_session_id](const std::string& action_id, long long revision) {
    // Called only for its exceptions, so that no action is sent to a replaced session.
    current();
    http::BoundProject bound(project);
    auto r = prepsession::sessions().act(prep_session_id, project->id, action_id, revision,
                                         http::session_act_args(project, desktop));
    // An action that was accepted but is not a run does not count as a claim.
    return r.claimed && r.kind == "run";
  };
  auto read = [project, current, owned](const std::string& action_id) -> Json {
    auto s = current();
    http::BoundProject bound(project);
    // The ownership test and the report share one lock, so no other attempt can slip in between
    // while the lock is respected.
    std::lock_guard<std::recursive_mutex> g(s->lock);
    owned(s, action_id);
    return http::session_report_of(project, s);
  };
  // Looks up the session's own cancel action and performs the first one found. The lock is
  // released before acting, and the revision comes from the report just built. If no cancel action
  // is offered, nothing happens.
  auto stop = [project, current, owned, desktop, prep_session_id](const std::string& action_id) {
    auto s = current();
    http::BoundProject bound(project);
    Json report;
    {
      std::lock_guard<std::recursive_mutex> g(s->lock);
      owned(s, action_id);
      report = http::session_report_of(project, s);
    }
    if (!core::json_at(report, "actions").is_array()) return;
    for (const Json& a : report["actions"]) {
      if (core::json_str(a, "kind") != "cancel") continue;
      const long long rev = core::json_at(report, "config_revision").is_number_integer()
                                ? report["config_revision"].get<long long>()
                                : 0;
      prepsession::sessions().act(prep_session_id, project->id, core::json_str(a, "id"), rev,
                                  http::session_act_args(project, desktop));
      return;
    }
  };
  auto selected = [current]() -> std::string {
    auto s = current();
    std::lock_guard<std::recursive_mutex> g(s->lock);
    // Without a plan the result is an empty path, which cannot match a non-empty interpreter path.
    return s->plan ? s->plan->interpreter : std::string();
  };
  Application app;
  app.application_check = check;
  app.application_runner = [check, selected, claim, read, stop](const std::string& python, double timeout,
                                                                const loop::CancelEvent* cancel,
                                                                const Approve& approve) {
    // The sleep and clock callbacks stay empty, so the runner uses the cancel event, which can end
    // a wait early, and the monotonic clock.
    Callbacks cb;
    cb.check = check;
    cb.selected_python = selected;
    cb.claim = claim;
    cb.read = read;
    cb.stop = stop;
    return run_preparation(python, timeout, cancel, approve, cb);
  };
  // Serves both the working directory and the ignored paths hooks. Exceptions are swallowed, so a
  // failed shutdown does not reach the code that made the change.
  auto shutdown = [project] {
    try {
      pool::shutdown_all(project->path.string());
    } catch (...) {
    }
  };
  app.on_workdir_changed = shutdown;
  app.on_ignored_paths_changed = shutdown;
  // The script name is ignored, as the refresh call is given the whole project. Failures are
  // swallowed here too.
  app.on_registry_changed = [project](const std::string&) {
    try {
      project_refresh::RefreshOptions o;
      o.reason = "registry";
      o.allow_static_merge = false;
      project_refresh::refresh_project_index({project->path, project->id, project->registry}, o);
    } catch (...) {
    }
  };
  return app;
}

}  // namespace quorvel::fixverification
