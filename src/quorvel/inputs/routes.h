// The script-input subsystem's route groups.
#pragma once

namespace quorvel::http {

class App;

// Answering windows, answers to waiting questions, stopping a waiting
// script and the project's remembered answers (/api/script_input/...).
void register_script_input_routes(App& app);

}  // namespace quorvel::http
