// The end of serving: request threads still answering once the server has
// stopped and the exit steps have stopped the work they wait on (workers,
// render child) get a few seconds to finish. A thread that is still running
// then would meet the process's teardown (logging, statics) half-way, so the
// process ends at once with its status instead.
#pragma once

namespace quorvel::http {
class App;
}

namespace quorvel::requestdrain {

// How long request threads get after the exit steps.
inline constexpr double DRAIN_SECONDS = 5.0;

// Waits for the application's request threads; returns when all ended,
// otherwise ends the process with `status` (standard streams flushed).
void finish(http::App& app, int status);

}  // namespace quorvel::requestdrain
