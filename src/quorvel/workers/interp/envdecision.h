// The environment decision and a worker's launch environment. A decision
// (JSON record {adopted, python, source, generation, launch_context,
// rejected, env_overlay}) pins the interpreter in effect when it was taken;
// everything after it (the spawn gates, the worker start) uses it unchanged
// and a start that no longer matches fails with environment_changed. Also:
// the pinned scope of a thread, the staleness of a live worker's
// environment, the child environment of a worker (worker_env) and the full
// process environment of a direct worker (launch_env: Conda activation
// delta, then the ROOT overlay last), and the installation of all of it
// into the pool's hooks and services.
#pragma once

#include "core/json.h"
#include "core/process.h"
#include "quorvel/workers/wire/worker_error.h"
#include "quorvel/workers/session/worker_services.h"

#include <optional>
#include <string>

namespace quorvel::pool {
class WorkerSession;
}

namespace quorvel::envdecision {

using core::Environment;
using core::Json;

inline constexpr const char* CODE_ENVIRONMENT_CHANGED = "environment_changed";

// A decision pinning `python` with its current generation and launch context.
Json pin(const std::string& python, const std::string& source, const Json& env_overlay = nullptr);
bool pinned(const Json& decision);
bool matches(const Json& decision, const std::string& python);
bool matches_worker(const Json& decision, const pool::WorkerSession& worker);
Json pin_of_worker(const pool::WorkerSession& worker);
bool generation_stale(const pool::WorkerSession& worker);
// Whether the overlay that would now apply differs from the worker's.
bool overlay_changed(const pool::WorkerSession& worker, const std::string& python);

// While alive, resolve_worker_python of that project on this thread returns
// the pinned interpreter. Unpinned decisions do nothing. Nests.
class PinnedInterpreter {
 public:
  PinnedInterpreter(const std::string& project, const Json& decision);
  ~PinnedInterpreter();
  PinnedInterpreter(const PinnedInterpreter&) = delete;
  PinnedInterpreter& operator=(const PinnedInterpreter&) = delete;

 private:
  bool active_ = false;
  std::string previous_key_;
  Json previous_ = nullptr;
};

// The child environment of a worker; with a base built on it (an empty base
// gives only the variables to add). Nothing: inherit the engine's own.
std::optional<Environment> worker_env(const std::string& python, const std::string& source,
                                      const std::optional<Environment>& base = std::nullopt);
// The complete environment of a direct worker: activation delta merged into
// the child environment, then the overlay (PYTHONPATH replaced for the
// built-in runtime). Throws WorkerError conda_launcher_unavailable; a
// deferred capture passes unchanged.
std::optional<Environment> launch_env(const std::string& python, const std::optional<Environment>& child,
                                      const Json& overlay, bool bundled);
pool::ResolvedInterpreter resolve_for_worker(const std::string& project, const std::string& script,
                                             const Json& decision);
Json overlay_for(const std::string& project, const std::string& python, const Json& decision);
pool::WorkerError environment_changed_error(const std::string& script = "");

// Fills the pool's hooks and the worker services with the resolution, the
// decision tests, the launch environment and the supervisor's launch
// checks. Idempotent.
void install();

}  // namespace quorvel::envdecision
