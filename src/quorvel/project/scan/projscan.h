// The read-only import scan: a first, truthful picture of a project before
// anything in it runs. It lists the scripts with their classification, the
// plotting targets and the obvious default among them, the assets that can
// already be browsed, the interpreters the disk suggests (none tried) and
// where dependencies are declared, with every gap in its budget's ledger.
//
// It runs nothing (no process, interpreter or network), writes nothing into
// the project and is bounded by one scan budget. Scripts come from static
// discovery's walk, assets from the refresh's walk, classification from the
// trial run's inventory entry and linkage from its evidence. Interpreter
// and dependency clues belong to later subsystems and reach the scan
// through `Sources`; without them there are none.
#pragma once

#include "core/json.h"
#include "quorvel/project/common/scanbudget.h"

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::projscan {

namespace fs = std::filesystem;
using core::Json;

constexpr int SCAN_VERSION = 1;
constexpr int MAX_ENV_CANDIDATES = 24;
constexpr double FRESH_S = 30.0;
extern const std::vector<std::string> STATES;   // running complete partial cancelled failed
extern const std::vector<std::string> REASONS;  // claim restore manual refresh
extern const std::vector<std::string> SCOPE_MARKERS;
extern const std::vector<std::string> PROJECT_SOURCES;  // sources that make a candidate project-scoped

// One cached inspection: the file's (size, modification time ns) and the
// inspection result it gave.
struct CacheEntry {
  long long size = 0;
  long long mtime_ns = 0;
  Json inspection;
};
using ParseCache = std::map<std::string, CacheEntry>;

// Interpreter and dependency clues of later subsystems. Interpreter rows
// come as {python (absolute), source, label}; a remembered decision as the
// stored record plus `path` and `exists` (and `redirected` when its path
// crosses a link below the project). Every member may be empty.
struct Sources {
  std::function<std::vector<Json>(const fs::path& root, const std::optional<std::string>& script,
                                  scanbudget::Budget* budget)>
      project_venvs;  // {python, label}
  std::function<std::optional<Json>(const fs::path& root)> remembered_record;
  std::function<std::vector<Json>(const fs::path& root, const std::optional<std::string>& script,
                                  scanbudget::Budget* budget)>
      user_environments;
  std::function<std::vector<Json>(scanbudget::Budget* budget)> system_candidates;
  std::function<std::string(const std::string& python)> env_id;
  std::function<Json(const std::string& python)> fingerprint;
  // The declared intents of the project for a script: [{kind, source,
  // reason}]; throws for declarations that cannot be read as a whole.
  std::function<Json(const fs::path& root, const std::optional<std::string>& script, bool no_follow)>
      declared_intents;
};
void set_sources(Sources sources);
Sources installed_sources();

struct ScanOptions {
  std::function<bool()> cancel;
  scanbudget::Limits limits;
  ParseCache* cache = nullptr;          // nothing: a fresh one
  scanbudget::Budget* budget = nullptr;  // given: used as it is
};
// The report. Gaps, limits and cancellation become the state and ledger
// rows; an unexpected failure propagates.
Json scan(const fs::path& root, const ScanOptions& options = {});

Json environment_evidence(const fs::path& root, const std::optional<std::string>& script, scanbudget::Budget* budget,
                          bool private_form = false);
Json dependency_evidence(const fs::path& root, const std::optional<std::string>& script, scanbudget::Budget* budget);
// {phase, outcome} of a state, target choice, asset count and partial flag.
Json phase_of(const std::string& state, const std::string& choice, long assets, bool partial);
// The first 24 hex digits of the SHA-256 of a value's canonical JSON.
std::string digest(const Json& value);

}  // namespace quorvel::projscan
