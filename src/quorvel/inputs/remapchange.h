// What follows a change of a project's data remap rules, and the
// re-registration of a script's stems after a build under rules other than
// those its registration was made under. Correctness rests on the landing
// check (inputremap); stopping work and telling the windows make a stale
// result go sooner and visibly. Order of a change: rules stored and the
// generation raised, then the work stopped, then the event, then the answer.
#pragma once

#include "quorvel/project/open/context.h"

#include <filesystem>
#include <memory>
#include <string>

namespace quorvel::pool {
class WorkerSession;
}

namespace quorvel::remapchange {

namespace fs = std::filesystem;

// input_remap_changed {pj, generation, reason}; reason "added", "removed"
// or "restored".
void publish_remap_changed(const http::ProjectPtr& ctx, const std::string& reason, long long generation);
// Stops the project's running trial runs (their sessions hard-killed) and
// shuts down its workers.
void stop_remap_dependent_work(const fs::path& project);
// Re-registers the worker's script from its last build when its
// registration is stale; whether the registry changed. Never fails for a
// stale generation. Not to be called under the worker pool's lock.
bool resync_registration(const http::ProjectPtr& ctx, const std::shared_ptr<pool::WorkerSession>& worker);

}  // namespace quorvel::remapchange
