// The native-run bridge's route groups.
#pragma once

namespace quorvel::http {

class App;

// The render status of a hand-off and the display acknowledgement.
void register_handoff_routes(App& app);

}  // namespace quorvel::http
