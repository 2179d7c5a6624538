// The render core's answers over HTTP.
#pragma once

namespace quorvel::http {
class App;
}

namespace quorvel::rendercore {

// A failed back-end selection answers 500 with its code and the value it
// refused; a back end that declares itself unavailable (missing native
// libraries or approved fonts) answers 500 `backend_unavailable`. Both are
// logged.
void install_backend_error_answer(http::App& app);

}  // namespace quorvel::rendercore
