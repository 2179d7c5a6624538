// The preparation side's routes, runners and the services they need of
// later subsystems.
#pragma once

#include "core/json.h"
#include "quorvel/prep/preparation.h"
#include "quorvel/prep/prepsession.h"
#include "quorvel/project/open/context.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quorvel::http {

class App;
struct Request;

// GET /api/engine/script-arguments, the plan routes
// (/api/engine/preparation[/<plan_id>[/cancel]]) and the session routes
// (/api/engine/preparation-sessions[/<id>[/actions]]); installs the
// preparation service's execution port and the session registry's
// notifier (`preparation.session` events).
void register_prep_routes(App& app);

// What the routes ask of later subsystems. Members left empty answer the
// missing piece (see host/hookledger.cpp).
struct PrepRouteServices {
  // The public view of the input question a script (under a run
  // configuration id, "" for none) waits on in a project, or null.
  std::function<core::Json(const std::filesystem::path& project, const std::string& script,
                           const std::string& run_config)>
      pending_question;
  // Keeps the figures of a session's latest build in the runtime figure cache.
  std::function<void(const std::shared_ptr<void>& session)> fill_runtime_cache;
  // Dependency repair: starts or joins a confirmed job; throws quorvel::Error
  // with the dependency layer's code.
  prepsession::Prepare start_dependency_job;
  // Whether a job still holds its plan id; a job's cancellation {accepted, reason}.
  std::function<bool(const std::string& plan_id)> job_running;
  std::function<core::Json(const std::string& plan_id)> cancel_job;
  // Ends the desktop-owned native runs of a script registered before a
  // launch order (a native fallback parked at its barrier holds the
  // environment a new safe run needs).
  std::function<void(const std::filesystem::path& project, const std::string& script, long long launch_order)>
      end_older_native_runs;
  // The desktop-owned run of a native plan; throws pool::WorkerError.
  preparation::Runner native_run;
  // The desktop-owned native session a plan launched (its launch id is the
  // plan id) while the registry lists it, with the inputs its script was
  // observed to read once it finished; a null session when none is listed.
  struct NativeRun {
    std::shared_ptr<void> session;
    std::optional<core::Json> observed_inputs;
  };
  std::function<NativeRun(const std::filesystem::path& project, const std::string& plan_id)> native_run_of;
  // Lets a native session's script run to its end, else terminates its
  // process; never throws.
  std::function<void(const std::shared_ptr<void>& session)> end_native_session;
};
void set_prep_route_services(PrepRouteServices services);
PrepRouteServices prep_route_services();
// The services in force; a member left uninstalled throws std::logic_error.
PrepRouteServices effective_prep_route_services();

// What a claim of a session action needs of the application, as the
// actions route builds it (the attempt launcher, the script finaliser, the
// dependency job), for callers off a request thread (fix sessions).
prepsession::ActArgs session_act_args(const ProjectPtr& ctx, bool desktop_initiated);
// A session's report as its state route shows it (no page confirmation).
core::Json session_report_of(const ProjectPtr& ctx, const prepsession::SessionPtr& s);

// Whether the request was started by the desktop user: sidecar mode, no
// local API secret, a valid session cookie. Nothing in a body counts.
bool desktop_initiated(const Request& req);

}  // namespace quorvel::http
