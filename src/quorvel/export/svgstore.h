// Figure snapshots: export-grade pairs of one figure's PDF and SVG, written
// by the figure's worker from one execution of its script and kept apart
// from every preview cache, so that SVG can be exported (and a saved layout
// reproduced) without running the script again.
//
// A store folder holds `entries` (the current snapshot of one identity),
// `sources` (the current execution of one source), `snapshots` (immutable
// archived versions, durable stores only) and content-addressed `blobs`,
// under one lock (`.lock`, plus one in-process lock). The durable store of
// a project never expires snapshots; when a save would exceed its budget,
// the snapshots that nothing refers to (no layout, no running export) are
// reclaimed oldest first, and a save that still does not fit is refused
// with `svg_snapshot_store_full` before anything changes. The local cache
// (no storage root) expires entries after 30 days and evicts the oldest.
//
// Beside the store: the closed record by which a layout panel
// (`figureSnapshot`) or an export source (`figure_snapshot`) names one
// archived version, and the execution owner it may carry.
// `validate_reference` is the one check every reader applies first.
#pragma once

#include "core/error.h"
#include "core/json.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>

namespace quorvel::svgstore {

using core::Json;

constexpr size_t REFERENCE_TEXT_MAX = 16384;

// A detached copy of a valid reference (its owner copied too). Throws
// std::invalid_argument: "invalid Figure snapshot reference" for the record
// itself, "invalid Figure execution owner" for an owner of the wrong shape,
// "Figure execution owner script must be a canonical project path" for a
// script path that is not canonical, or the project-path check's own error
// (a script of blanks only, an absolute one).
Json validate_reference(const Json& value);

// The execution owner {script, run_config} checked as above; a copy.
Json validate_owner(const Json& value);

namespace fs = std::filesystem;

constexpr int VERSION = 1;
constexpr long long MAX_SVG_BYTES = 67108864;
constexpr long long MAX_PDF_BYTES = 134217728;
constexpr long long MAX_METADATA_BYTES = 1048576;
constexpr long long MAX_TOTAL_BYTES = 536870912;
constexpr size_t MAX_SNAPSHOTS = 256;
constexpr size_t MAX_SOURCES = 256;
constexpr double MAX_AGE_SECONDS = 2592000;
constexpr double FUTURE_TOLERANCE_S = 60;
constexpr double LOCK_WAIT_S = 5.0;
constexpr size_t MAX_LISTED = 4096;
inline constexpr const char* STORE_DIRNAME = "figure_snapshots";
inline constexpr const char* ZERO_PATCH_HASH =
    "sha256:0000000000000000000000000000000000000000000000000000000000000000";

// A save that does not fit even after reclaiming what nothing refers to.
class StoreFull : public Error {
 public:
  explicit StoreFull(const std::string& message) : Error("svg_snapshot_store_full", message, 507) {}
};

// One stored pair as read back: the blob paths (conveniences, not leases),
// both artifacts, the receipt facts, the owner (or null), the bytes read
// and checked under the lock, and the archived version's reference (or
// null).
struct LoadResult {
  fs::path pdf_path, svg_path;
  Json pdf_artifact, svg_artifact, receipt;
  Json execution_owner = nullptr;
  std::string pdf, svg;
  Json snapshot_ref = nullptr;
  std::string snapshot_id;
};

struct SaveArgs {
  fs::path project_root;
  std::string source_id;
  std::string patch_hash;
  std::string pdf, svg;
  Json pdf_artifact;  // the PDF's source artifact payload
  Json receipt;       // public receipt facts
  Json execution_owner = nullptr;
  std::optional<std::string> static_sha256;
  std::string remap_fingerprint;
  bool activate = false;
  std::optional<fs::path> storage_root;  // none: the local cache
};

// Stores a pair and returns it read back (with the reference in a durable
// store). Throws std::invalid_argument for invalid input, a refused
// inactive execution or an inconsistent store, StoreFull, Error
// svg_snapshot_store_busy after 5 s, std::system_error for file errors.
LoadResult save(const SaveArgs& args);
// Makes the receipt's execution the current one of the source, revoking
// every older current snapshot of it. Errors as for save.
void activate(const fs::path& project_root, const std::string& source_id, const Json& receipt,
              const std::string& remap_fingerprint, const std::optional<fs::path>& storage_root);
// The exact current snapshot, or nothing; never throws.
std::optional<LoadResult> load(const fs::path& project_root, const std::string& source_id,
                               const std::string& patch_hash, const std::optional<std::string>& static_sha256,
                               const std::string& remap_fingerprint, const std::optional<fs::path>& storage_root);
// An archived version by reference (durable stores only), or nothing;
// takes no lock and never throws.
std::optional<LoadResult> load_snapshot(const fs::path& project_root, const Json& reference,
                                        const std::string& source_id, const std::string& patch_hash,
                                        const std::optional<std::string>& static_sha256,
                                        const std::string& remap_fingerprint,
                                        const std::optional<fs::path>& storage_root);
// Rows {source_id, receipt_id, receipt_identity, generation, current} of
// one execution owner, sorted; empty for a missing store; throws for
// malformed, unsafe or oversized metadata.
Json source_records_for_owner(const fs::path& project_root, const std::string& script,
                              const std::optional<std::string>& run_config,
                              const std::optional<fs::path>& storage_root);

// The snapshot ids that layouts and running exports refer to in a durable
// store (by its folder); reclaiming never deletes them nor the pair being
// saved. Unset, no layout or export is known to refer to anything.
using ReferencedIds = std::function<std::set<std::string>(const fs::path& store_folder)>;
void set_referenced_ids(ReferencedIds source);
ReferencedIds installed_referenced_ids();

}  // namespace quorvel::svgstore
