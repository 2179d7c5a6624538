// The preparation side's routes.
#pragma once

namespace quorvel::http {

class App;

// GET /api/engine/script-arguments?script=…: the argument schema of a
// project script for the arguments form, with the Python version of the
// project's interpreter.
void register_prep_routes(App& app);

}  // namespace quorvel::http
