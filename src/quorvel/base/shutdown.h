// The ordered shutdown of the engine: each subsystem registers its step
// (close native sessions, stop watchers, shut down workers, stop the render
// child, ...) and the steps run in registration order, each isolated from
// the failures of the others.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace quorvel::shutdown {

void register_step(const std::string& name, std::function<void()> step);
// Runs every registered step once, in order; later calls do nothing.
void run_all();
// The names of the registered steps, in the order they run.
std::vector<std::string> step_names();

}  // namespace quorvel::shutdown
