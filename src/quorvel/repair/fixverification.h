// Repair verification: a repair counts as fixed only when the application's
// own run of the script, through the same preparation session that failed,
// has just succeeded after the last change. Verification never runs a
// script itself: it re-checks the session, has the user approve the exact
// run action the session offers, claims that one action as the user's
// button would, waits for the run's own report and returns the evidence
// that names that run. The application callbacks are bound to one project,
// one preparation session and the desktop flag when a fix session starts.
#pragma once

#include "core/json.h"
#include "quorvel/agentrunner/loop.h"
#include "quorvel/project/open/context.h"

#include <functional>
#include <optional>
#include <string>

namespace quorvel::fixverification {

using core::Json;

// {session_id, config_revision, plan_id, attempt_id} of a verified run, or null.
Json evidence(const Json& report);

using Approve = std::function<bool(const std::string& summary, const std::string& details)>;

struct Callbacks {
  std::function<Json()> check;
  std::function<std::string()> selected_python;
  std::function<bool(const std::string& action_id, long long revision)> claim;
  std::function<Json(const std::string& action_id)> read;
  std::function<void(const std::string& action_id)> stop;
  // Waits up to `seconds` or until the cancel event; the monotonic clock.
  std::function<void(double seconds)> sleep;
  std::function<double()> clock;
};

// {code, report, verification?}; code "" when verified.
Json run_preparation(const std::string& python, double timeout, const loop::CancelEvent* cancel, const Approve& approve,
                     const Callbacks& cb);

// The callbacks a fix session's context gets from the application.
struct Application {
  std::function<Json(const std::string& python, double timeout, const loop::CancelEvent* cancel, const Approve& approve)>
      application_runner;
  std::function<Json()> application_check;
  std::function<void()> on_workdir_changed;
  std::function<void()> on_ignored_paths_changed;
  std::function<void(const std::string& script)> on_registry_changed;
};
Application application_callbacks(const http::ProjectPtr& project, const std::string& prep_session_id,
                                  bool desktop_initiated);

}  // namespace quorvel::fixverification
