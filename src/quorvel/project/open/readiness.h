// Readiness facts: for every asset of a project, whether the panel can be
// edited in the figure by its source script and, if not, what stands in
// the way. One status from a closed set with one reason code, the candidate
// scripts, and the two actions a user interface may offer (a trial run, a
// manual link). Folds the registry, the static discovery report and the
// asset list into one report; only diagnoses: it runs nothing, writes
// nothing and publishes nothing. The report is cached per project in the
// refresh state, keyed by signatures of its inputs' content.
#pragma once

#include "core/json.h"
#include "quorvel/project/open/project_refresh.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace quorvel::readiness {

namespace fs = std::filesystem;
using core::Json;
using project_refresh::ProjectRef;

// editable, auto_linkable, needs_probe, conflict, source_missing, layout_only
extern const std::vector<std::string> STATUSES;
// status -> its reason codes
extern const std::vector<std::pair<std::string, std::vector<std::string>>> REASONS_BY_STATUS;
// What the panel list hangs on each panel.
extern const std::vector<std::string> CAPABILITY_FIELDS;

// Asset id -> capability subset.
using CapabilityMap = std::unordered_map<std::string, Json>;

// The two cache layers of one project; each key is a digest of its inputs.
struct ReadinessCache {
  std::optional<std::string> scan_sig;
  std::optional<Json> report;  // the static discovery report
  std::optional<std::string> body_sig;
  std::shared_ptr<const Json> body;  // the whole readiness report
  // The capabilities alone, keyed like `body` by the digest of their
  // inputs: a listing needs them without the whole report.
  std::optional<std::string> caps_sig;
  std::shared_ptr<const CapabilityMap> caps;
};

// (asset id, kind) of every asset, in walk order.
using AssetRows = std::vector<std::pair<std::string, std::string>>;

// The report: project_id, summary, panels, conflicts, project, issues,
// fingerprint. No time stamp: callers add one.
Json compute(const ProjectRef& ctx);
// Asset id -> capability subset, the same as projecting `compute`'s panels
// onto CAPABILITY_FIELDS, decided without building the report. `assets`: the walk of
// the project the caller has just made (the same as compute's own).
std::shared_ptr<const CapabilityMap> capability_map(const ProjectRef& ctx, const AssetRows* assets = nullptr);
// Drops the project's cache (takes the refresh lock).
void invalidate(const ProjectRef& ctx);
// The project's cache, created when missing; the caller holds the refresh lock.
ReadinessCache& cache_of(const ProjectRef& ctx);
// The content hash of a report (its own `fingerprint` left out).
std::string fingerprint(const Json& body);
// First 32 hex digits of the SHA-256 of the value as compact JSON with
// sorted keys and raw UTF-8.
std::string canonical_digest(const Json& value);

// The outside facts readiness reads; the defaults are the real ones.
struct Services {
  // The static discovery report of a folder; throws when the scan fails.
  std::function<Json(const fs::path& root)> discover;
  // Whether the folder may be written (an access check).
  std::function<bool(const fs::path& root)> writable;
};
Services default_services();
void set_services(Services services);

}  // namespace quorvel::readiness
