// The engine's logging set-up: standard error, cache/app.log (1,000,000
// bytes, 3 backups) and cache/diagnostics.log (1,000,000 bytes, 1 backup,
// message templates only).
#pragma once

#include "core/log.h"

#include <functional>
#include <optional>
#include <string>

namespace quorvel::logging {

// Maps a method and path to the route rule that serves it (the HTTP
// layer's router), for the diagnostics log.
using RouteRuleOf = std::function<std::optional<std::string>(const std::string& method, const std::string& path)>;

// Installs the handlers once; later calls do nothing. Throws when the
// cache folder cannot be created.
void setup_logging(RouteRuleOf route_rule_of = nullptr);

// Replaces the id segment after /api/ai/requests/ and
// /api/ai/drafts/pending/ by "<rid>".
std::string mask_ai_request_ids(const std::string& text);

// The diagnostics form of a record: program loggers keep their template
// with plain arguments and hashes of the others; foreign loggers become
// "…"; access lines keep the method and route rule only.
std::string diagnostics_line(const log::Record& r, const RouteRuleOf& route_rule_of);

}  // namespace quorvel::logging
