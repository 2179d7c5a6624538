// The render routes' notes of their outcomes in the engine's hand-off
// ledger, so that a hand-off command can tell whether the panel it opened
// was really drawn. A note never affects the answer: its failures are
// logged at debug level.
#pragma once

#include "core/error.h"
#include "quorvel/workers/render/render_observers.h"

#include <optional>
#include <string>

namespace quorvel::handoff_notes {

// A rendered panel (`failure` empty) with whether its stem is registered
// and the number of manifest elements, or a failed one with its code;
// recorded under the bound project's path.
void note_render(const std::string& stem, const std::string& failure = "", bool registry_match = false,
                 long long manifest_elements = 0);
// A worker failure, or a source refusal that is not retryable (the render
// the interface retries is the one that counts); other errors are not
// render outcomes and are not recorded.
void note_failure(const std::string& stem, const Error& failure);
// The stem the ledger uses for a panel id: the registry-resolved stem of a
// runtime asset (empty when unresolved), the registry's artifact stem of a
// project file, else its file name without suffix.
std::string target_stem(const std::string& panel_id);

// The listener that notes render outcomes in the ledger.
render_observers::Observer observer();

}  // namespace quorvel::handoff_notes
