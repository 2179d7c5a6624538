// The journal of MCP figure sessions: one owner-only JSON record per
// session id in the data folder's mcp-sessions folder, so that a later
// server process can rebuild a session the host still names. It stores,
// loads, deletes and prunes; a record never grants anything.
#pragma once

#include "core/json.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::mcp::sessionjournal {

using core::Json;
namespace fs = std::filesystem;

inline constexpr const char* DIRNAME = "mcp-sessions";
inline constexpr int VERSION = 1;
inline constexpr int VERSION_RUN_CONFIG = 2;
inline constexpr double TTL_SECONDS = 604800.0;
inline constexpr size_t MAX_RECORDS = 64;

// "s-" and exactly 12 lowercase hexadecimal digits.
bool valid_id(const Json& value);
// Writes the record atomically (0600, folder 0700) and prunes. Throws
// std::invalid_argument for an invalid id, std::system_error on I/O.
fs::path save(const fs::path& folder, const Json& record, std::optional<double> now = std::nullopt);
std::optional<Json> load(const fs::path& folder, const std::string& id, std::optional<double> now = std::nullopt);
bool remove(const fs::path& folder, const std::string& id);
std::vector<std::string> prune(const fs::path& folder, std::optional<double> now = std::nullopt);

}  // namespace quorvel::mcp::sessionjournal
