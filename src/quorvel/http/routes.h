// The route groups of the engine's HTTP application, one registration
// function per feature group.
#pragma once

namespace quorvel::http {

class App;

void register_webui_routes(App& app);
// The panel listing, panel stem, preview and panel file routes.
void register_panel_routes(App& app);
void register_project_routes(App& app);
// Wires the project watcher and the tutorial into opening and closing, and
// registers the exit step that stops every watcher; before
// install_pool_wiring, so that the watchers stop before the workers.
void install_project_lifecycle();
void register_tutorial_routes(App& app);
void register_saveas_route(App& app);
// Update check and self-upgrade, reinstall notice, telemetry settings and
// front-end events.
void register_host_service_routes(App& app);
// POST /api/engine/render.
void register_render_routes(App& app);
// The render status of a hand-off and the display acknowledgement.
void register_handoff_routes(App& app);
// Wires the worker pool into project refreshes, the project watcher,
// project closing and the ordered shutdown; after install_project_lifecycle.
void install_pool_wiring();
// Raster previews, live PNG and SVG, session rebuild, prewarm and
// write-back of the current edits.
void register_preview_routes(App& app);
// Override sync between figures of one script and the write-back history.
void register_history_routes(App& app);

}  // namespace quorvel::http
