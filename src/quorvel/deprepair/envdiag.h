// Environment job diagnostics: per project, a short bounded history of
// the managed-environment jobs that ended, each with the first real render
// that followed it. Only validated distribution names and versions, closed
// status values, times and opaque environment generations are kept; paths
// and pip output never are. Stored per project as
// `cache/environment-diagnostics/<fingerprint>.json` of the data folder.
// Nothing here ever fails a job or a render: every failure is swallowed.
#pragma once

#include "core/json.h"

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace quorvel::envdiag {

namespace fs = std::filesystem;
using core::Json;

inline constexpr size_t MAX_JOBS = 16;
inline constexpr size_t MAX_PACKAGES = 200;
inline constexpr size_t MAX_PROJECTS = 64;
inline constexpr double RETENTION_S = 604800;
inline constexpr long long MAX_FILE_BYTES = 2097152;
inline constexpr size_t MAX_PENDING = 16;

extern const std::vector<std::string> OUTCOMES;       // done failed cancelled unknown
extern const std::vector<std::string> SOURCES;        // pypi custom mirror unknown
extern const std::vector<std::string> RENDER_SOURCES;
extern const std::vector<std::string> ERROR_CODES;    // the 17 kept in error_code
extern const std::vector<std::string> PIP_ERROR_CODES;

// The one form of a job record: exactly its fields, each validated.
Json project_record(const Json& record);

// Appends the projected record to the project's history (the newest 16)
// and saves in the background.
void record_job(const fs::path& project, const Json& record);
// A render just ran with this interpreter source and environment
// generation: attached to the finished records that have none yet.
void record_render(const fs::path& project, const std::string& source, const std::string& generation);
// The project's records, newest first; empty on any failure.
std::vector<Json> recent(const fs::path& project);

fs::path storage_dir();
// Tests: waits until no background save or load runs, and forgets the
// memory cache.
void wait_idle();
void reset_for_tests();

}  // namespace quorvel::envdiag
