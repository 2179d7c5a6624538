// The optional error summary of a diagnostics send: one fact about the
// project's latest internal failure (an export or a dependency job), with
// the telemetry consent it rests on. It holds a component, an operation and
// a stable error code, never a frame taken from log text, no install id
// and no time stamp. Runs and preparations of the user's own scripts never
// give a fact: they are not internal failures. Nothing here raises.
#pragma once

#include "core/json.h"

#include <optional>
#include <set>
#include <string>

namespace quorvel::diagsummary {

using core::Json;

constexpr int SCHEMA = 1;
constexpr size_t MAX_FRAMES = 8;
constexpr int MAX_LINENO = 99999;
extern const std::set<std::string> COMPONENTS;
extern const std::set<std::string> OPERATIONS;

// Whether a code has the service's error-code shape.
bool is_error_code(const std::string& code);
// {telemetry_consent, no_telemetry_env, scope_version, purposes}, or
// nothing when telemetry is hard-disabled or not enabled at the current
// consent scope version.
std::optional<Json> consent_snapshot();
// {schema, consent, facts}, or nothing (no consent, no project, no failed
// export or dependency snapshot with a code, or any fault).
std::optional<Json> build(const std::string& project_id);

}  // namespace quorvel::diagsummary
