// A note that a newer Quorvel exists, for the results of quorvel_health and
// quorvel_export. It reuses the skill's update_check script, run as a child
// of the built-in runtime's Python: the calling thread reads only the
// script's cache, and a due refresh runs on a background thread whose
// result shows on a later call. It only notifies; it never downloads or
// runs an update, and every failure means no notice.
#pragma once

#include "core/json.h"

#include <optional>
#include <string>

namespace quorvel::mcp::updatenotice {

using core::Json;

// The notice for quorvel_health, or nothing. Never raises.
std::optional<Json> notice(const std::string& engine_version);
// The same at most once per process, for quorvel_export.
std::optional<Json> notice_once(const std::string& engine_version);
// The notice text and fields of an update-check result, or nothing unless
// its status is "available".
std::optional<Json> notice_of(const Json& result, const std::string& compared, const std::optional<std::string>& how);
// How a server whose working folder is `folder` was started: "desktop" in
// the packaged engine, "codex_plugin" when the folder is the root of the
// Codex plug-in (Codex starts a plug-in's server in the plug-in's folder),
// else nothing.
std::optional<std::string> how_started_in(const std::string& folder);
// Forgets the process state (tests only).
void reset_for_testing();

}  // namespace quorvel::mcp::updatenotice
