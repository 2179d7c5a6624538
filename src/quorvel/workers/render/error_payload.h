// The JSON body of a worker failure as the HTTP API answers it (stage,
// recovery params, the shown project environment, dependency repair offers
// with their install route, confirmation and missing-input facts), and the
// error answer that turns an escaped `WorkerError` into that body with 500.
#pragma once

#include "core/json.h"
#include "quorvel/workers/wire/worker_error.h"

#include <optional>
#include <string>

namespace quorvel::http {
class App;
}

namespace quorvel::pool {

using core::Json;

// Facts that the pool attaches to some errors (project_env, confirmation,
// dependency_preparation, explicit) are read from the error's `extra` under
// those names. Records the missing-command and missing-dependency facts
// through the project context's services.
Json worker_error_payload(const WorkerError& error, const std::string& stage = "",
                          const std::optional<Json>& figure_snapshot_invalidation = std::nullopt);

// The status of a worker's failure: 507 when the disk could not take what
// it wrote (its body then carries params {error}, the system's text, as
// every other full-disk answer does), else 500.
int worker_error_status(const WorkerError& error);

// Answers every `WorkerError` that escapes a route: logged, its status, the
// body above.
void install_worker_error_answer(http::App& app);

}  // namespace quorvel::pool
