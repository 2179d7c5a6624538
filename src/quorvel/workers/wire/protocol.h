// The worker protocol v1 on the engine side: the one producer of request
// envelopes (request id, generation, revision, wire command, payload, stem,
// canonical patch hash).
#pragma once

#include "core/json.h"

#include <string>

namespace quorvel::pool {

namespace fs = std::filesystem;
using core::Json;

inline constexpr int PROTOCOL_VERSION = 1;
// The wire name of an engine command ("override" goes out as "render").
std::string wire_name(const std::string& cmd);
// The request envelope of a command object {cmd, stem?, args...}. Throws
// std::invalid_argument for an object without `cmd`.
Json build_envelope(const Json& command, long long generation = 0, long long revision = 0);

}  // namespace quorvel::pool
