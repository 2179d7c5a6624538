// The preparation report as a repair model reads it: one bounded JSON text
// with the failure, where it happened and the derived facts that decide
// the remedy (a project folder shadowing a package, a recent AI edit, a
// registered entry that no longer exists, active data links). The same
// projection serves read_run_report, a session's first message and trial
// runs of the application.
#pragma once

#include "quorvel/repair/fixtools/base.h"

#include <optional>
#include <string>

namespace quorvel::fixtools::runreport {

inline constexpr size_t REPORT_MAX_CHARS = 8000;
inline constexpr size_t DATA_LINKS_MAX = 10;

// The projection, or `no_report` when the report is not a map.
ToolResult project_run_report(const Json& report, const FixContext& ctx);
// The bounded form of a value (strings 1200 characters and 40 lines, lists
// 12 items, maps 30 entries and 4 levels).
Json precis(const Json& v, int depth = 0);
// The script under repair relative to the project, forward slashes; none
// outside it.
std::optional<std::string> script_rel(const FixContext& ctx);
// The payload of the report's first input_location requirement.
std::optional<Json> reported_missing_input(const FixContext& ctx);

}  // namespace quorvel::fixtools::runreport
