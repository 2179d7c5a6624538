// The remedy of a preparation session's report and the fix journeys that
// diagnostics bundles copy. The session gathers the facts (read-only: no
// process, no probe) and asks the remedy router; this module holds the
// pure steps around it: when a report carries a remedy, which code it is
// asked for, which package a missing dependency names, and the journey
// projection of a session's attempt history.
#pragma once

#include "core/json.h"
#include "quorvel/prep/fixrouter.h"

#include <functional>
#include <optional>
#include <string>

namespace quorvel::prepremedy {

using core::Json;

// Only failures, runs without figures, blocked runs and missing
// dependencies carry a remedy, and never while running or waiting for a
// runtime answer.
bool remedy_due(const std::string& outcome_kind, const std::string& phase);

// The code the router is asked with: the outcome's code, else the shown
// error's, else empty; an empty code of a run without figures is
// `no_figure`.
std::string failure_code(const std::string& outcome_kind, const std::string& outcome_code,
                         const std::string& error_code);

// The distribution a missing-dependency record names: the requirement's
// `distribution` when the requirement is a record, else the leading name of
// its `requirement` text, or of the requirement itself when that is text.
// Empty when there is none.
std::string package_of(const Json& missing);

// A silent native fallback is allowed: the operator switch is on, the
// project's policy is not safe_only, and the last history row carries no
// decline reason.
bool native_allowed(bool fallback_enabled, const std::string& policy_mode, const Json& history);

// Whether a Python version (major, minor and the full text) meets what a
// version failure needs.
using VersionFits = std::function<bool(int major, int minor, const std::string& full)>;

// The existing environment a Python switch proposes, read from an
// environment recommendation: none while a global explicit interpreter
// pins the choice (`decision.locked_by`); else, of the candidates that are
// not the built-in runtime, have an id, are not the current one, are
// `healthy` and whose health Python version has at least two numeric
// parts and `fits`, the best by the candidate rank (the first of equal
// ones, in the recommendation's order). {to: "3.11", env: {id, generation,
// name, version}}, or null when none qualifies. `project_name` is the
// project folder's name (it orders conda environments of that name first).
Json switch_environment(const Json& recommendation, const VersionFits& fits, const std::string& project_name);

// The fix journey of one session: `script`, `tried` (from the history
// alone), `remedy` (the stored remedy when it was computed for the current
// attempt, else null), `attempts` (each row reduced to run, seq, profile,
// changed, cause, outcome and code, null for what a row lacks) and
// `last_error`. What enters a diagnostics bundle is a projection without
// free text: the last error keeps its `code`, its message is always null.
Json journey(const std::string& script, const Json& history, const Json& remedy, const Json& last_error);

}  // namespace quorvel::prepremedy
