// Write grants of conversion sessions: the engine itself writes a coding
// agent's new script into the candidate workspace, outside the agent's
// sandbox, when the agent calls the one tool of the `quorvel_convert` MCP
// server (`quorvel-cli fix-mcp --convert-id`). Only the engine decides the
// path (the grant's one target), only the holder of the session's token
// may write, and the token dies with the session; only non-blank UTF-8 text
// of at most 2 MiB is written, atomically, never through a link. Only
// closed codes and byte counts are recorded, never the content.
#pragma once

#include "core/json.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

namespace quorvel::convertwrite {

namespace fs = std::filesystem;
using core::Json;

constexpr size_t MAX_BYTES = 2097152;
constexpr double GRANT_TTL_S = 10800.0;

// Every refusal of authority (unknown session, wrong token, closed or
// expired grant); it never says which.
class Forbidden : public std::runtime_error {
 public:
  Forbidden() : std::runtime_error("convert_tool_forbidden") {}
};

// Receives the grant's record (`calls`, `ok`, `last_code`, `bytes`) after
// every change; the candidate keeps it as its `target_tool` extra.
using Report = std::function<void(const Json& target_tool)>;

// The callback address of the `fix-mcp` child: the port the engine's own
// server bound (there is no assumed default).
std::string callback_url(int bound_port);

// Opens (or replaces) the session's grant and answers its token (43
// URL-safe Base64 characters of 32 random bytes). Expired grants go.
std::string open_grant(const std::string& sid, const fs::path& target, Report report);
// Drops the session's grant; idempotent.
void close(const std::string& sid);
// Whether the session's current grant has written successfully once.
bool ok(const std::string& sid);
// Whether `token` is the session's current token.
bool token_valid(const std::string& sid, const std::string& token);

// Writes `content` (a JSON value) to the grant's target: {"ok": true,
// "bytes": n} or {"ok": false, "code": empty|too_large|bad_content|
// write_failed|target_unsafe}. Throws Forbidden.
Json write(const std::string& sid, const std::string& token, const Json& content);

// For tests: the grant's clock is moved on by this much.
void advance_clock_for_test(std::chrono::seconds by);

}  // namespace quorvel::convertwrite
