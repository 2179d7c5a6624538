// The native-run bridge's route groups.
#pragma once

#include "core/json.h"
#include "quorvel/native/nativesession.h"

#include <functional>
#include <string>

namespace quorvel::http {

class App;

// The render status of a hand-off and the display acknowledgement.
void register_handoff_routes(App& app);
// Pending hand-offs, native sessions and remembered permissions.
void register_native_routes(App& app);
// Answers every run error that escapes a route with its payload and the
// status of its code (before the general error answers).
void install_native_error_answer(App& app);
// The native session registry's `on_change`: the evidence update, then
// `native.session` with the project id, the public state and the event.
void native_session_event(const nativesession::SessionPtr& session, const core::Json& event);
// How the cancel route cancels the preparation plan of a desktop-owned
// run (installed by the preparation sessions).
void set_native_plan_canceller(std::function<void(const std::string& launch_id)> cancel);

}  // namespace quorvel::http
