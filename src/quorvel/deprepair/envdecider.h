// The environment decider that dependency repair registers into the worker
// pool, with the pre-run gate, the no-op check and the facts prefetch.
// Before a new worker starts, it may record one of the user's own
// environments as the project's interpreter (detection, or the older
// automatic adoption in the legacy mode) when the interpreter the machine
// chose cannot run the script, and then pins the interpreter in force
// (path, source, generation, launch context, overlay), so that everything
// after the decision uses that interpreter unchanged. In the confirm mode,
// and while the script's working directory still needs the user's
// confirmation, it decides nothing.
#pragma once

#include "core/json.h"

#include <functional>
#include <string>

namespace quorvel::envdecider {

using core::Json;

inline constexpr const char* TRIGGER_USER_ENVIRONMENT = "user_environment";

// An environment decision (empty when nothing is pinned). `project_exec`
// false: the user has not clicked run yet, so nothing the project controls
// is started. Throws WorkerError (conda_launcher_unavailable, explicit
// choices that fail).
Json decide_environment_pinned(const std::string& project, const std::string& script, bool project_exec = true);
// The `adopted` entry of such a decision (null when nothing was switched).
Json decide_environment(const std::string& project, const std::string& script);
// True when deciding would certainly do nothing for the project.
bool environment_decision_is_noop(const std::string& project, const std::string& script);
// Whether, in the detect mode, a candidate that could run the script waits
// for the user's click on run to be checked.
bool project_check_pending(const std::string& project, const std::string& script, const Json& plan_payload);
// Called with (project, public entry) after every automatic switch to a
// user environment; a listener is registered once.
using AdoptionListener = std::function<void(const std::string& project, const Json& entry)>;
void on_user_environment_adopted(AdoptionListener listener);
// Registers the spawn gate, the no-op check, the decider and the prefetch
// into the pool, in that order. Idempotent.
void install();

}  // namespace quorvel::envdecider
