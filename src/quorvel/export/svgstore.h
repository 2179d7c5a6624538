// Figure snapshot references: the closed record by which a layout panel
// (`figureSnapshot`) or an export source (`figure_snapshot`) names one
// archived, immutable export-grade snapshot of a figure, and the execution
// owner it may carry. `validate_reference` is the one check every reader
// applies before using a reference.
#pragma once

#include "core/json.h"

namespace quorvel::svgstore {

using core::Json;

constexpr size_t REFERENCE_TEXT_MAX = 16384;

// A detached copy of a valid reference (its owner copied too). Throws
// std::invalid_argument: "invalid Figure snapshot reference" for the record
// itself, "invalid Figure execution owner" for an owner of the wrong shape,
// "Figure execution owner script must be a canonical project path" for a
// script path that is not canonical, or the project-path check's own error
// (a script of blanks only, an absolute one).
Json validate_reference(const Json& value);

// The execution owner {script, run_config} checked as above; a copy.
Json validate_owner(const Json& value);

}  // namespace quorvel::svgstore
