// Engine side of figure capture: the identities and records that a worker's
// build reply carries (runtime asset ids, captured figure descriptors) and
// the selected-artifact key of a worker.
#pragma once

#include "core/json.h"

#include <string>

namespace quorvel::figcapture {

using core::Json;

constexpr int DESCRIPTOR_VERSION = 2;

// Project-relative script path with "/" separators. Throws
// std::invalid_argument for empty, absolute or drive paths.
std::string normalize_relative_script(const Json& script);
// "runtime:" + script + "#" + stem, and "~" + run_config when not empty.
std::string runtime_asset_id(const Json& script, const Json& stem, const Json& run_config = "");
// Validates a descriptor payload as the factory does and returns it in
// payload form (derived fields recomputed). Throws std::invalid_argument
// with the factory's message; a payload whose asset_id or write-back flags
// differ from the derived ones is refused.
Json descriptor_from_payload(const Json& data);
// Hex SHA-256 of the context as compact sorted JSON with ASCII escapes;
// empty for a null context.
std::string selected_artifact_key(const Json& context);

}  // namespace quorvel::figcapture
