// The session log of a worker (`worker.log` in its session folder): log
// generations, contained reads of its tail, and the engine cache folder
// that holds the session folders.
#pragma once

#include "core/json.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::pool {

namespace fs = std::filesystem;
using core::Json;

inline constexpr const char* LOG_GENERATION_FILE = "worker.log.start";

fs::path engine_cache_dir();  // cache/engine in the data folder
long long start_log_generation(const fs::path& log_path);
long long log_generation_start(const fs::path& log_path);
std::optional<fs::path> contained_log(const fs::path& path, const std::optional<fs::path>& root = std::nullopt);
long long log_size(const fs::path& path);
std::string log_tail_from(const fs::path& path, long long offset, int n = 30);

// Whether `real` lies strictly below `root_real` (both resolved paths).
bool strictly_inside(const fs::path& real, const fs::path& root_real);
// The resolved absolute form of a path, or empty when it cannot be had.
fs::path real_of(const fs::path& p);

}  // namespace quorvel::pool
