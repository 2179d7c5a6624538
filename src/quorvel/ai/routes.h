// The AI route groups of the HTTP API.
#pragma once

namespace quorvel::http {
class App;
}

namespace quorvel::ai {

// /api/ai/drafts, /api/ai/drafts/pending[/<rid>[/accept]], /api/ai/history
// and /api/ai/history/<sid>[/pin]: the assistant's drafts and pending
// submissions of the current project, and its AI session history.
void register_ai_history_routes(http::App& app);

}  // namespace quorvel::ai
