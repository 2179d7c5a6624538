// The route groups of layout documents: named layouts, autosave slots, the
// layout session and export defaults, project packages, versions.
#pragma once

namespace quorvel::http {
class App;
}

namespace quorvel::layout {

// Registers every route group below.
void register_layout_routes(http::App& app);

void register_named_layout_routes(http::App& app);
void register_autosave_routes(http::App& app);
void register_layout_session_routes(http::App& app);
void register_package_routes(http::App& app);
void register_version_routes(http::App& app);

}  // namespace quorvel::layout
