// Refreshing a project's derived facts for the tool quorvel_refresh_project
// after a host changed a script: the registry merge and reload, the asset
// inventory and the readiness report, always through the engine's one
// refresh service. An engine of this user running on the local port gets
// the refresh (its windows see the change events at once); otherwise this
// process refreshes and the next engine to open the project reads the
// result. The answer names the project by its short id, never by a path.
#pragma once

#include "core/error.h"
#include "core/json.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::mcp::refresh {

using core::Json;

constexpr const char* REASON = "codex";
constexpr int DEFAULT_PORT = 5089;

// What the refresh needs of the figure bridge: the project of a session
// (the session lookup, which re-checks the roots), the scope check of a
// path (its canonical form, or the bridge's scope error thrown), and the
// open sessions with their projects.
struct BridgeAccess {
  std::function<std::string(const std::string& session_id)> session_project;
  std::function<std::string(const std::string& path)> check_scope;
  std::function<std::vector<std::pair<std::string, std::string>>()> open_sessions;  // (id, project)
};

// Failures of the refresh itself carry their code, message and `params`
// (the extra fields of the tool's error result).
using RefreshFailure = quorvel::Error;

std::string project_id(const std::string& project);
std::string resolve_refresh_project(const BridgeAccess& bridge, const std::optional<std::string>& session_id,
                                    const std::optional<std::string>& project_path);
Json refresh_project(const BridgeAccess& bridge, const std::optional<std::string>& session_id,
                     const std::optional<std::string>& project_path, int port = DEFAULT_PORT);
// Whether the credential file of the port names a live process (only then
// is the local credential sent).
bool credential_owner_alive(int port);

}  // namespace quorvel::mcp::refresh
