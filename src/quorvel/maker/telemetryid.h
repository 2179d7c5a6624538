// Read-only access to the anonymous install id of telemetry. Nothing here
// ever creates, changes or sends an id; only telemetry creates it, when the
// user first enables it.
#pragma once

#include "core/json.h"

#include <optional>
#include <string>

namespace quorvel::telemetryid {

// The `install_id` of a telemetry configuration section when it is a
// non-empty text, else nothing.
std::optional<std::string> from_settings(const core::Json& section);

// The install id as the configuration holds it now (read afresh).
std::optional<std::string> current();

}  // namespace quorvel::telemetryid
