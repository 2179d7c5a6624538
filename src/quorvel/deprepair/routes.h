// The dependency and package routes: joint preparation (plan, prepare,
// cancel) and, beside them, the single-package repair, dependency groups,
// managed rebuild and package manager routes. The routes are thin: they
// check request fields, make sure a plan or job belongs to the requesting
// project, turn repair failures into answers and hand background work a
// callback that publishes its progress on the events stream.
#pragma once

#include "core/json.h"
#include "quorvel/deprepair/deprepair.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>


namespace quorvel::http {

class App;

// What the single-package, gate and rebuild routes call of the
// single-package repair and the pre-run gate. Installed by the wiring; a
// member whose piece is not built yet answers the missing dependency-repair
// piece.
struct RepairRouteServices {
  // The single-package plan payload of (project, script, module, target,
  // distribution typed by the user); throws RepairError.
  std::function<core::Json(const std::filesystem::path&, const std::string& script, const std::string& module,
                           const std::string& target, const std::string& distribution)>
      create_plan;
  // The project folder of a live single-package plan, or nothing.
  std::function<std::optional<std::string>(const std::string& plan_id)> plan_project;
  // Starts the plan's install; false when it already runs. Throws RepairError.
  std::function<bool(const std::string& plan_id, const deprepair::ProgressListener& listener,
                     const core::Json& confirmed_digest)>
      install_async;
  // The public preparation offer of a script, or null.
  std::function<core::Json(const std::filesystem::path&, const std::string& script)> preparation_offer;
  // Lets the script run unprepared until it is prepared.
  std::function<void(const std::filesystem::path&, const std::string& script)> skip_preparation;
  // The private Python payload a rebuild provisions, or null; throws
  // repair_plan_stale when the offer changed since the user saw it.
  // The echoed origin and byte count are the request's values (null when
  // absent; the byte count only as a whole number).
  std::function<core::Json(const std::string& id, const core::Json& origin, const core::Json& bytes)>
      resolve_rebuild_offer;
  // The claimed progress id (nothing: the legacy id); throws
  // environment_mutating or invalid_progress_id.
  std::function<std::string(const std::optional<std::string>& raw)> claim_rebuild_progress_id;
  // Starts the rebuild thread with the echoed offer.
  std::function<void(const std::filesystem::path&, const deprepair::ProgressListener& listener,
                     const std::string& progress_id, const std::string& private_python_id, const core::Json& origin,
                     const core::Json& bytes)>
      start_rebuild;
};
void set_repair_route_services(RepairRouteServices services);
const RepairRouteServices& repair_route_services();

void register_dependency_routes(App& app);

// The answer body of a repair failure: `error`, `code`, and only when the
// failure carries them `params` {python_version} (from an attached health
// record), `pinned`, `impact` with `impact_digest`, and `joint`.
core::Json repair_error_body(const deprepair::RepairError& error);

}  // namespace quorvel::http
