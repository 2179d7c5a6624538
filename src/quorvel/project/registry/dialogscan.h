// Whether a Python script calls interactive dialogs (choosing a file or
// folder, asking a question), read from its source: such calls cannot work in
// a windowless worker. Every call written in the source counts except in
// branches that certainly never run. Never runs or imports anything.
#pragma once

#include "core/json.h"

#include <filesystem>
#include <string>

namespace quorvel::dialogscan {

using core::Json;

constexpr long long MAX_SOURCE_BYTES = 1048576;
constexpr size_t MAX_CALLS = 8;
constexpr size_t CACHE_SIZE = 64;

// {status: found|none|unknown, calls: [{api, kind, line}], kinds, truncated};
// an unknown result has no kinds.
Json analyze(const std::string& source);
// The cached result for a file (by real path, modification time and size).
Json analyze_file(const std::filesystem::path& path);

}  // namespace quorvel::dialogscan
