// Execution traces prepared for leaving the machine: the section
// `exec-traces.json` of a diagnostics bundle and the single trace
// diagnostic a user downloads. Each document pairs an export projection of
// a trace snapshot with a failure attribution.
//
// The projection trusts nothing recorded earlier: every field is checked
// again by its shape, attributes again against the vocabularies of the
// moment, anything unrecognised is dropped, and only the trace id leaves
// of the identities (no task or session references, no scope). The
// attribution reports what the snapshot shows: where the first failure
// happened, which other steps failed, which step took longest and whether
// the task failed are separate answers; a cause that cannot be pointed to
// is `unknown`, and the slowest step is never called a cause. Nothing here
// collects, probes or runs anything, and nothing raises.
#pragma once

#include "core/json.h"

#include <vector>

namespace quorvel::exectrace_diag {

using core::Json;

inline constexpr const char* DOCUMENT_SCHEMA = "quorvel.exec-trace-diagnostic";
constexpr int DOCUMENT_VERSION = 1;
constexpr int BUNDLE_TRACES = 8;
constexpr size_t MAX_SECTION_BYTES = 196608;
constexpr size_t MAX_CASCADE = 8;

// The projection of a snapshot, or null when it has none (not an object,
// no list of spans, a trace id that is not 32 lowercase hex digits).
Json export_projection(const Json& snapshot);
// The failure attribution of a snapshot or a projection.
Json attribution(const Json& trace);
// {schema, version, note, attribution, trace}, or null without a projection.
Json document(const Json& snapshot);
// {schema, version, truncated, traces}: the documents of the first `limit`
// snapshots, within MAX_SECTION_BYTES characters.
Json bundle_section(const std::vector<Json>& snapshots, int limit = BUNDLE_TRACES);

}  // namespace quorvel::exectrace_diag
