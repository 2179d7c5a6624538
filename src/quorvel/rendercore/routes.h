// The render core's answers over HTTP.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace quorvel::http {
class App;
}

namespace quorvel::rendercore {

// A failed back-end selection answers 500 with its code and the value it
// refused; a back end that declares itself unavailable (missing native
// libraries or approved fonts) answers 500 `backend_unavailable`. Both are
// logged.
void install_backend_error_answer(http::App& app);

// POST /api/mathtext (formula layouts of up to 64 items; 400 bad_items
// otherwise) and GET /api/source-fonts/catalog (the local font catalog),
// both behind the session guard. `project_folder` gives the folder of the
// request's project, or nothing.
void register_font_routes(http::App& app, std::function<std::optional<std::string>()> project_folder);

}  // namespace quorvel::rendercore
