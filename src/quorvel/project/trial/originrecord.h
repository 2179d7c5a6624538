// Origin records: a weak clue that these exact bytes of an artifact were
// drawn with a given Python version, matplotlib version and backend, as an
// outside program reported when it handed the figure over. One JSON file
// per artifact content in the data folder's `origin` folder, named by the
// SHA-256 of the bytes; changing one byte makes the clue disappear.
//
// Nothing private is kept (no interpreter path, arguments, environment or
// working folder), and the record fails open: anything that cannot be read
// counts as no record, and a record never decides anything.
#pragma once

#include "core/json.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace quorvel::originrecord {

namespace fs = std::filesystem;
using core::Json;

constexpr int SCHEMA_VERSION = 1;
constexpr size_t MAX_RECORDS = 256;
constexpr size_t MAX_ENTRIES_PER_SHA = 8;
constexpr size_t MAX_PRODUCTS = 64;
constexpr long long MAX_HASH_BYTES = 268435456;
constexpr double LOCK_TIMEOUT_S = 5.0;

fs::path origin_dir();
fs::path lock_path();
// The project folder's identity: its real path, lower-cased on a
// case-insensitive volume. Throws std::filesystem::filesystem_error.
std::string project_key(const fs::path& root);

// The checked facts {python_version, matplotlib_version, backend[,
// figure_dpi]}, or nothing when a required fact is missing or malformed.
std::optional<Json> sanitize_process_facts(const Json& raw);

// Records the PNG products of a hand-off payload: {recorded, skipped}, plus
// `reason` `bad_payload` for a refused payload.
Json record_handoff(const fs::path& project_root, const Json& payload);
// Writes one entry; false on any refusal or failure (logged).
bool record(const fs::path& project_root, const std::string& source_id, const std::string& sha256, long long size,
            const Json& process, const std::optional<std::string>& script = std::nullopt,
            const std::optional<std::string>& script_sha1 = std::nullopt);
// The display facts of the best entry for these bytes, preferring the
// newest entry of `project_root`; nothing when there is none.
std::optional<Json> lookup(const std::string& sha256, const std::optional<fs::path>& project_root = std::nullopt);

// Tests: how long the write lock is awaited (5 s by default).
void set_lock_timeout_for_tests(std::chrono::milliseconds timeout);

}  // namespace quorvel::originrecord
