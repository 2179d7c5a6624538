// The rescue page: where the main window goes when the engine cannot
// start, and the failure it records for the rescue commands.
#pragma once

#include "appstate.h"
#include "commands.h"
#include "sidecar.h"

#include <functional>
#include <optional>
#include <string>

namespace quorvel::shell::rescue {

// Replaces the recorded failure (without its message).
void record_failure(appstate::RescueState& rescue, const sidecar::StartupFailure& failure);
std::optional<appstate::RecordedFailure> rescue_snapshot(appstate::RescueState& rescue);

// Records the failure and loads the compiled error.html with the message,
// the log text and the language in the main window through `eval`; a
// failure to evaluate is ignored.
void show_rescue_page(appstate::RescueState& rescue, const std::function<bool(const std::string&)>& eval,
                      const sidecar::StartupFailure& failure, const std::string& message, const std::string& log,
                      bool english);

// Whether the call comes from the compiled error.html in the window `main`.
bool is_rescue_page(const commands::Call& call);
// The updater's settings hold a public key and a usable endpoint.
bool updater_configured();
// Off when QUORVEL_NO_DIAG_UPLOAD is "1" or QUORVEL_DIAG_UPLOAD is "0".
bool diag_upload_enabled();

// rescue_status: what the rescue page may offer for the recorded failure.
core::Json rescue_status(appstate::RescueState& rescue);
void register_commands(appstate::RescueState& rescue, commands::Registry& registry);

}  // namespace quorvel::shell::rescue
