// The change tools: install packages into one environment, switch the
// execution policy, choose the working directory, re-detect a stale entry,
// create a new managed Python, make the project use another environment,
// and roll back. Each tool only checks, asks, snapshots and then calls the
// one place in the engine that performs the action. Also the approval
// protocol every card-asking tool uses: nothing that needs the user's
// agreement happens without a "yes" on a card.
#pragma once

#include "quorvel/repair/fixtools/base.h"

#include <optional>
#include <string>
#include <vector>

namespace quorvel::fixtools::change {

inline constexpr size_t PACKAGES_MAX = 20;
inline constexpr size_t CARD_SUMMARY_MAX = 600;
extern const char* const NO_INTERFACE_TEXT;
extern const char* const REFUSED_TEXT;

// Nothing when the user answered yes (recorded as approved_by "user" in
// the call's meta), else the `needs_approval` result.
std::optional<ToolResult> approve(FixContext& ctx, const std::string& tool, const std::string& summary,
                                  const Json& extra = Json::object());
// Nothing after a snapshot was written, else `snapshot_failed`.
std::optional<ToolResult> snapshot_or_refuse(FixContext& ctx, const std::string& tool,
                                             const std::vector<std::string>& env_ids);
// The text with "\nsnapshot: {id} (use rollback to undo)" when this call
// took a snapshot.
std::string with_snapshot_line(const FixContext& ctx, const std::string& text);
// A success carrying the snapshot line, marked as a change.
ToolResult done(FixContext& ctx, const std::string& text, const std::string& summary);
// An error after something may have changed (a snapshot was taken, a
// write began): marked as a change, so the verification goes too.
ToolResult changed_error(const std::string& code, const std::string& message);

// The change group, in registry order (rollback included).
std::vector<FixTool> tools();

}  // namespace quorvel::fixtools::change
