// The engine's logging set-up: standard error, cache/app.log (1,000,000
// bytes, 3 backups) and the export log cache/diagnostics.log (1,000,000
// bytes, 1 backup) with the diagnostics module's formatter: message
// templates of the program's own loggers, every argument exported,
// requests by method and route rule.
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

}  // namespace quorvel::logging
