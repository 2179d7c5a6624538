// The tools with which a repair model looks before it acts: the run
// report, files, folders, searches, the Python environments, logs and the
// import-name table. Read-only, no network; every path goes through the
// read scope and every scan stays within its entry, byte and time limits
// and says so when it did not look everywhere. `inspect_environment`
// starts the environment probe as a guarded trial child.
#pragma once

#include "quorvel/repair/fixtools/base.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::fixtools::observe {

inline constexpr size_t LIST_LIMIT = 200;
inline constexpr long FIND_LIMIT_MAX = 500;
inline constexpr long GREP_LIMIT_MAX = 200;
inline constexpr double SCAN_SECONDS = 8.0;
inline constexpr int SITE_PACKAGES_DEPTH = 2;
inline constexpr size_t GREP_FILE_BYTES = 2097152;
inline constexpr long LOG_LINES_MAX = 400;
inline constexpr size_t DIR_ENTRY_CAP = 5000;
inline constexpr size_t ENV_LIST_LIMIT = 30;
inline constexpr size_t LOG_TAIL_BYTES = 262144;
extern const std::vector<std::string> SKIP_DIRS;
extern const char* const PARTIAL_NOTE;
// The probe `inspect_environment` runs in the environment.
extern const char* const ENV_PROBE;

// What the tools need of later folders, filled at start-up.
struct Services {
  // The newest worker log of the project, or nothing.
  std::function<std::optional<fs::path>(const fs::path& project_root)> latest_worker_log;
};
void set_services(Services s);
const Services& installed_services();

struct ScanEntry {
  std::string name;
  fs::path path;
};
struct Scan {
  bool ok = false;
  bool partial = false;
  std::vector<ScanEntry> entries;  // by name
};
// Reads at most DIR_ENTRY_CAP entries, checking the deadline every 256.
Scan scan_dir(const fs::path& dir, std::chrono::steady_clock::time_point deadline);

// The nine tools, in registry order.
std::vector<FixTool> tools();

}  // namespace quorvel::fixtools::observe
