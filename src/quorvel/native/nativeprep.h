// The runner of a `native` preparation plan: the user's own Python started
// as a desktop-owned run (lease, spawn, authenticated handshake,
// registration), waited for until the script has drawn its figures and
// stands at its barrier, built once, its figures bound as live routes.
// Older runs of the same script give way first; a run that fails after it
// started is always ended (released, else terminated) before the failure
// is raised. Failures are pool::WorkerError with stable codes
// (desktop_run_launch_invalid, environment_mutating, script_error, script_exited,
// cancelled, bridge_child_exited, no_figure_captured, native_asset_conflict
// and the run codes).
#pragma once

#include "quorvel/native/nativeregistry.h"
#include "quorvel/native/nativesession.h"
#include "quorvel/prep/preparation.h"

#include <functional>
#include <string>

namespace quorvel::nativeprep {

// The runner contract of the preparation service; `registry` defaults to
// the process's native session registry.
preparation::RunnerOutcome run(const preparation::PlanPtr& plan, const std::function<void()>& before_retry,
                               nativeregistry::NativeSessionRegistry* registry = nullptr);
// Releases the barrier and waits up to 15 s for the owned process to end,
// else terminates it; never throws.
void end_session(const nativesession::SessionPtr& session);
// The worker failure of a session that ended before its barrier: its
// cancel, the status its script exited with, else what the session recorded.
pool::WorkerError run_error(const nativesession::SessionPtr& session);

}  // namespace quorvel::nativeprep
