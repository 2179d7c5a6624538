// The project model's route groups, and the answer to a refresh failure
// that escapes a route.
#pragma once

namespace quorvel::http {

class App;

// The panel listing, panel stem, preview and panel file routes.
void register_panel_routes(App& app);
void register_project_routes(App& app);
void register_tutorial_routes(App& app);
void register_saveas_route(App& app);
// A `RefreshError` that escapes a route answers 400 with its record and is
// logged as a warning.
void install_refresh_error_answer(App& app);

}  // namespace quorvel::http
