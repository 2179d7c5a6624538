// The project model's route groups, and the answer to a refresh failure
// that escapes a route.
#pragma once

#include "core/json.h"
#include "quorvel/project/trial/probe.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace quorvel::http {

class App;

// The panel listing, panel stem, preview and panel file routes.
void register_panel_routes(App& app);
void register_project_routes(App& app);
void register_tutorial_routes(App& app);
void register_saveas_route(App& app);
// The registry, trial-run and path-ignore routes.
void register_registry_routes(App& app);

// What the registry routes ask of later subsystems; an empty member does
// nothing (no run configurations, no runtime assets, no diagnostics).
struct RegistryRouteServices {
  // The run selection of a trial run's body (`run_config`, or `argv` with
  // `argv_sensitive`); throws the run-configuration error. Default: runs
  // without arguments only.
  std::function<probe::RunSel(const std::filesystem::path& project, const std::string& script, const core::Json& body)>
      select_run;
  // After a registered trial run: the captured figures kept as runtime
  // assets and the run configuration committed as the script's default.
  std::function<void(const std::filesystem::path& project, const std::string& script, const core::Json& result,
                     const probe::RunSel& run)>
      after_registration;
  // The figure-snapshot invalidation fact of a worker the trial run used.
  std::function<std::optional<core::Json>(const probe::Worker& worker)> snapshot_invalidation;
  // After a registered trial run: the figures the worker drew are kept as
  // export-grade snapshots (best effort, off the request's thread).
  std::function<void(const probe::Worker& worker)> capture_snapshots;
  // Records the task diagnostic of one trial run.
  std::function<void(const std::string& project_id, const std::string& attempt_id, const core::Json& projection,
                     const std::string& outcome, bool failed, const core::Json& subject)>
      record_diagnostic;
  // Shuts down the project's workers (a changed list of ignored import
  // folders takes effect when they restart).
  std::function<void(const std::filesystem::path& project)> shutdown_project_workers;
};
void set_registry_route_services(RegistryRouteServices services);
RegistryRouteServices registry_route_services();

// Stops the running trial runs of a project: sets each one's cancel flag,
// then hard-kills that script's worker session; the list is copied under
// the trial-run table's lock and the kills run outside it. Gives how many
// runs were told.
int cancel_trial_runs(const std::string& project_id, const std::filesystem::path& project);
// Sets the cancel signal of the trial run of a script running in a project
// (by project id), which then stops and reports itself cancelled; false
// when none runs. Kills nothing.
bool cancel_probe_signal(const std::string& project_id, const std::string& script);

// A script path of a request checked against the project folder: the
// script key (POSIX, relative). Throws script_not_found (404),
// script_path_outside_project and unsupported_script_type (400).
std::string resolve_project_script(const std::filesystem::path& project, const std::string& script);
// A `RefreshError` that escapes a route answers 400 with its record and is
// logged as a warning.
void install_refresh_error_answer(App& app);

}  // namespace quorvel::http
