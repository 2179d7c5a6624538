// Three collectors of a problem report's detail files that copy whole
// files into inner zips, each with an index.json of every file considered
// and what became of it: the layout-session state files (`state`, by
// default; damaged copies only listed), the contents of the newest damaged
// session copies (`corrupt_sessions`, when ticked) and the operating
// system's crash reports of the product's own processes from the last seven
// days (`crash_reports`, when ticked; Linux has no locations, so only the
// index). Files are enumerated and registered first, then read by identity
// with a capped read: a file that changes is recorded as such.
#pragma once

#include "quorvel/diag/detailforms.h"

#include <string>
#include <vector>

namespace quorvel::detailstate {

using detailforms::Item;
using detailforms::Scrubber;
namespace fs = std::filesystem;

constexpr size_t STATE_FILE_CAP = 524288;
constexpr size_t CORRUPT_FILE_CAP = 524288;
constexpr size_t CORRUPT_FILES = 3;
constexpr size_t CRASH_FILES = 40;
constexpr long long CRASH_WINDOW_S = 604800;
constexpr size_t DUMP_SCAN_BYTES = 4194304;
constexpr size_t CRASH_BUDGET = 16777216;
inline constexpr const char* CRASH_NOTE = "Windows crash dumps (.dmp) are raw memory snapshots and cannot be redacted";

// The layout-session state folder: `state` under the data folder.
fs::path state_dir();

// detail-state.zip's items, index first.
std::vector<Item> collect_state(const Scrubber& scrub, bool corrupt_contents_included);
// optional-corrupt-sessions.zip's items, index first.
std::vector<Item> collect_corrupt_sessions(const Scrubber& scrub);

// A crash report folder of the platform, looked up afresh for every bundle.
struct CrashLocation {
  std::string label;  // macos_diagnostic_reports, windows_crashdumps, windows_wer_user_archive, ...
  fs::path dir;
};
// The platform's locations (none on Linux).
std::vector<CrashLocation> crash_locations();
// optional-crash-reports.zip's items, index first, from the given
// locations as of `now_s` (seconds since the epoch).
std::vector<Item> collect_crash_reports(const Scrubber& scrub, const std::vector<CrashLocation>& locations,
                                        double now_s);
std::vector<Item> collect_crash_reports(const Scrubber& scrub);

}  // namespace quorvel::detailstate
