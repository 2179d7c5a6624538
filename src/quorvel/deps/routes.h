// The dependency and package routes: joint preparation (plan, prepare,
// cancel) and, beside them, the single-package repair, dependency groups,
// managed rebuild and package manager routes. The routes are thin: they
// check request fields, make sure a plan or job belongs to the requesting
// project, turn repair failures into answers and hand background work a
// callback that publishes its progress on the events stream.
#pragma once

#include "core/json.h"
#include "quorvel/deps/deprepair.h"


namespace quorvel::http {

class App;

void register_dependency_routes(App& app);

// The answer body of a repair failure: `error`, `code`, and only when the
// failure carries them `params` {python_version} (from an attached health
// record), `pinned`, `impact` with `impact_digest`, and `joint`.
core::Json repair_error_body(const deprepair::RepairError& error);

}  // namespace quorvel::http
