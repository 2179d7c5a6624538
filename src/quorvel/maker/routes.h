// The host service routes: update check and self-upgrade, reinstall
// notice, onboarding, telemetry settings and front-end events.
#pragma once

namespace quorvel::http {

class App;

void register_host_service_routes(App& app);

}  // namespace quorvel::http
