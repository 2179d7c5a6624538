// Turns every exception that escapes a route into an error record with a
// fitting status, and logs it with the method and route rule only.
#pragma once

namespace quorvel::http {

class App;

void install_error_handlers(App& app);

}  // namespace quorvel::http
