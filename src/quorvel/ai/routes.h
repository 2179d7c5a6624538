// The AI route groups of the HTTP API.
#pragma once

#include <functional>

namespace quorvel::http {
class App;
}

namespace quorvel::ai {

// /api/ai/drafts, /api/ai/drafts/pending[/<rid>[/accept]], /api/ai/history
// and /api/ai/history/<sid>[/pin]: the assistant's drafts and pending
// submissions of the current project, and its AI session history.
void register_ai_history_routes(http::App& app);

// /api/ai/endpoints[...], /api/ai/oauth/..., /api/ai/connections[...]: the
// endpoint records, live model lists, key connections and their logins, and
// the device-code login flows.
void register_ai_connection_routes(http::App& app);

// /api/ai/agents/<agent_id>[/install|/update|/login]: the agent switch and
// executable, installs, updates and sign-ins of the coding-agent programs.
void register_ai_agent_routes(http::App& app);

// /api/ai/capabilities, /api/ai/convert-unsandboxed, /api/ai/run,
// /api/ai/requests/<id> and /api/ai/sessions/...: the start of AI edits
// and their sessions (view, catch-up, revert, cancel).
void register_ai_run_routes(http::App& app);

// /api/ai/data-figure and /api/ai/data-files: a figure script made from a
// CSV file of the project, and the project's CSV files (behind the
// experimental switch).
void register_ai_data_routes(http::App& app);

// /api/ai/convert/<sid>/target: the conversion write tool's callback (the
// agent's new script into the session's candidate).
void register_ai_convert_routes(http::App& app);

// Whether AI repair can run now, as the capabilities route reports it
// (`ai_fix_available`); the fix sessions' drivers answer it, filled in at
// start-up. Unset, the route fails rather than guess.
void set_fix_available(std::function<bool()> available);
const std::function<bool()>& installed_fix_available();

}  // namespace quorvel::ai
