// The live checks of the diagnostics page: the render interpreter and its
// matplotlib, the built-in render runtime, the coding agents (one
// background capability probe per capability generation, joined by every
// page load while it runs) and the open project's folder and registry.
#pragma once

#include "core/json.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quorvel::diagpage {

using core::Json;

constexpr double MATPLOTLIB_TIMEOUT_S = 30;
constexpr double AI_PROBE_BUDGET_S = 30;
inline constexpr const char* CAPS_THREAD = "zr-diag-caps";

// What the checks measure; filled from the subsystems that own them.
struct Sources {
  // The AI capability measurement (its cached answer when there is one)
  // and the capability generation now.
  std::function<Json()> measure_capabilities;
  std::function<long long()> capabilities_generation;
};
void set_sources(Sources sources);
Sources installed_sources();

// The capability probe of a generation: started once, then joined.
class CapsProbe;
// The running probe of the current generation, else a new one started.
std::shared_ptr<CapsProbe> current_probe();
// Waits for the probe until `deadline_s` (monotonic); the result, or
// nothing when it is still running. Rethrows the measurement's failure.
std::optional<Json> wait_probe(const std::shared_ptr<CapsProbe>& probe, double deadline_s);

// The page's checks in their order. `project`: the bound project's folder.
Json checks(const std::optional<std::filesystem::path>& project);

// Tests only: the slot emptied.
void reset_for_testing();

}  // namespace quorvel::diagpage
