// The route groups of script inputs and confirmed script edits, each
// registered by the wiring.
#pragma once

namespace quorvel::http {

class App;

// GET, POST and DELETE /api/engine/input-remap.
void register_remap_routes(App& app);
// The script-edit preview and commit, and the script backup listing and
// restore.
void register_script_edit_routes(App& app);
// Answering windows, answers to waiting questions, stopping a waiting
// script and the project's remembered answers (/api/script_input/...).
void register_script_input_routes(App& app);
// The runtime figure assets of the bound project (/api/runtime/...).
void register_runtime_asset_routes(App& app);

}  // namespace quorvel::http
