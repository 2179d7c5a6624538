// Repairs an engine left unfinished by dying while an approved command
// ran: the command's start line in the audit log has no end line. They are
// found again from the log alone (the sessions themselves lived in memory
// only), shown with what changed since the snapshot taken before the
// command, and settled by the user: undone by the rollback to that
// snapshot, or kept. Either answer is written to the log, which closes the
// command for good.
#pragma once

#include "core/json.h"

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorvel::interrupted {

using core::Json;
namespace fs = std::filesystem;

// The interrupted commands of the project, oldest first: {session, step,
// ts, command, script, snapshot, sandbox, command_tier, changes, scripts,
// scripts_backed_up}; for a command run outside the sandbox `scripts` names
// the scripts (relative to the project) that differ from the backup taken
// before it ran, which an undo puts back, and `scripts_backed_up` counts the
// backup's scripts; both are null without a readable backup. Sessions
// of this engine (`live`) are never counted as interrupted. `log` is the
// audit log (its older generation is read too); the default one when
// absent.
std::vector<Json> list(const fs::path& project_root, const std::set<std::string>& live,
                       const std::optional<fs::path>& log = std::nullopt);

// Settles one: `undo` puts back the scripts a command outside the sandbox
// changed or deleted (from its backup) and rolls back to its snapshot,
// otherwise the changes are kept. {ok, code, text}; code
// "interrupted_not_found" when the project has no such open command,
// "scripts_backup_missing" or "scripts_restore_failed" when the scripts
// could not all be put back (the command then stays open). A settled
// command's backup is removed.
Json settle(const fs::path& project_root, const std::set<std::string>& live, const std::string& session, long long step,
            bool undo, const std::optional<fs::path>& log = std::nullopt);

}  // namespace quorvel::interrupted
