// The AI fix routes: start a fix session from a failed preparation
// session, read it, answer its card, cancel it, and the two callbacks of
// the fix-mode relay (tool list and tool call, admitted by the session
// guard with the session's token). Every change of a session publishes
// `ai.fix` with `pj` and `fix_id`.
#pragma once

namespace quorvel::http {
class App;
}

namespace quorvel::fixroutes {

void register_ai_fix_routes(http::App& app);

}  // namespace quorvel::fixroutes
