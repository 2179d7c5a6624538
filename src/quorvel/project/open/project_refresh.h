// The one answer to a change in a project: static merge of the registry,
// reload, before/after diffs of the registry and of the asset inventory,
// invalidation of the workers whose registration changed, and the events
// registry.changed / assets.changed. Also the asset rules every listing of
// project files uses (pruned folders, asset kinds, rasters hidden by a PDF
// of the same figure) and the asset walk.
#pragma once

#include "core/error.h"
#include "core/json.h"
#include "quorvel/project/registry/registry.h"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorvel::scanbudget {
class Budget;
}

namespace quorvel::project_refresh {

namespace fs = std::filesystem;
using core::Json;

extern const std::vector<std::string> EXCLUDE_DIRS;
extern const std::vector<std::string> REASONS;
constexpr const char* DEFAULT_REASON = "manual";

class RefreshError : public Error {
 public:
  RefreshError(const std::string& code, const std::string& message, Json params = Json::object())
      : Error(code, message, 400, std::move(params)) {}
  Json as_payload() const { return Json{{"error", message()}, {"code", code()}, {"params", params()}}; }
};

// What a refresh needs of an open project.
struct ProjectRef {
  fs::path path;
  std::string id;
  std::shared_ptr<registry::Registry> registry;
};

// One worker instance as the pool names it: pool key, worker object,
// generation. Two targets are the same when worker and generation are.
struct WorkerTarget {
  std::string key;
  std::shared_ptr<void> worker;
  std::optional<long long> generation;
};
bool same_target(const WorkerTarget& a, const WorkerTarget& b);

// An execution whose worker produced the registration now on disk: the
// refresh that follows a trial run spares that worker instead of
// restarting it.
struct ExecutionPublication {
  WorkerTarget target;
  std::string execution_id;
  std::string script;  // registry key
  Json registration;   // the script's record as written (cleaned as the registry reads it)
};

// What the inventory remembers of one asset.
struct AssetStamp {
  std::string kind;
  long long size = 0;
  long long mtime_ns = 0;
};
// Asset id (path relative to the project, platform separator) -> stamp.
using AssetInventory = std::unordered_map<std::string, AssetStamp>;

struct RefreshState {
  std::recursive_mutex lock;
  std::optional<AssetInventory> assets;  // inventory baseline
  std::optional<Json> conflicts;   // stem -> scripts of the last merge
  std::optional<std::string> registry_revision;     // registry file as last loaded or seeded
  std::optional<std::string> publication_revision;  // registry bytes a trial-run registration last wrote
  std::vector<ExecutionPublication> publications;   // executions behind that registration
  bool registry_write_failed = false;
  std::shared_ptr<void> readiness;  // readiness cache; dropped by a refresh that changed anything
  std::shared_ptr<void> asset_facts;  // what the panel listing measured, by file identity
};
// The state of a project (created on first use, once). Callers hold the
// pointer while they use it: closing the project forgets the state, and a
// refresh or readiness pass still running keeps its own copy alive.
std::shared_ptr<RefreshState> state_of(const std::string& project_id);
void forget_state(const std::string& project_id);

using Publish = std::function<void(const std::string& name, const Json& data)>;

// What a refresh reads of a worker.
struct WorkerFacts {
  std::string script;
  std::string entry;
  bool built = false;
  std::optional<std::string> execution_id;        // the latest recorded execution
  std::optional<std::string> build_execution_id;  // the execution of its last build
};

// What a refresh asks of the worker pool, filled by the pool.
struct WorkerHooks {
  // Retires the script's workers of the project, sparing `preserve`.
  std::function<void(const std::string& project_root, const std::string& script,
                     const std::vector<WorkerTarget>& preserve)>
      invalidate;
  std::function<std::optional<std::string>(const std::string& project_root)> peek_worker_python;
  // The current targets of every script of the project.
  std::function<std::vector<WorkerTarget>(const std::string& project_root)> invalidation_targets;
  std::function<WorkerFacts(const std::shared_ptr<void>& worker)> worker_facts;
  // How many workers the pool keeps alive.
  std::function<int()> max_alive;
};
void set_worker_hooks(WorkerHooks hooks);
WorkerHooks installed_worker_hooks();

std::string normalize_reason(const Json& value);
bool is_pruned_dir(const std::string& name);
// "pdf", "svg", "raster" or "" (no asset).
std::string asset_kind(const std::string& name, bool pdf_twin = false);
bool is_inventoried(const std::string& rel, bool pdf_twin = false);

// The figure key of a file: the registry's artifact stem of its project
// path, or its file stem outside the project or without a registry.
std::function<std::string(const fs::path&)> figure_key_of(const fs::path& root,
                                                          std::shared_ptr<registry::Registry> reg = nullptr);

// (mtime_ns, ctime_ns) of folders, by their '/'-separated path relative to
// the walk's root ("" for the root itself).
using FolderTimes = std::unordered_map<std::string, std::pair<long long, long long>>;

struct WalkOptions {
  bool strict = false;
  scanbudget::Budget* budget = nullptr;
  std::shared_ptr<registry::Registry> reg;
  bool include_shadowed = false;
  // Tests: runs for each entry after it was listed and before it is stat'ed.
  std::function<void(const fs::path& entry)> before_stat;
  // When set, filled beside the result: each file's stat as the walk took
  // it (through a link for a link), nothing where that stat failed.
  std::vector<std::optional<struct stat>>* stats = nullptr;
  // When set, filled beside the result: each file's path relative to the
  // root, '/'-separated, as the walk built it (the file is root / rel).
  std::vector<std::string>* rels = nullptr;
  // When set, filled with the times of every folder the walk listed, each
  // taken just before its entries were read.
  FolderTimes* folder_times = nullptr;
  // Reads the folders of each depth on a few threads (ignored with a
  // budget, in strict mode or with a hook, which read them one by one).
  bool threads = false;
};
// (file, kind) pairs in path order. An entry that vanished between listing
// and stat is skipped. Throws std::filesystem::filesystem_error in strict
// mode for an unreadable folder: one that cannot be listed, or whose entry
// cannot be stat'ed for another reason (with a budget, also for a vanished
// entry).
std::vector<std::pair<fs::path, std::string>> iter_assets(const fs::path& root, const WalkOptions& options = {});
// One asset of the same walk without its path: the file is root / rel.
struct WalkedAsset {
  std::string rel;   // relative to the root, '/'-separated, as the walk built it
  std::string kind;
  std::optional<struct stat> st;  // as WalkOptions::stats gives it
};
// The walk of `iter_assets` (its `stats` and `rels` outputs left alone),
// building no path per file.
std::vector<WalkedAsset> walk_assets(const fs::path& root, const WalkOptions& options = {});

AssetInventory asset_inventory(const fs::path& root);

// One strict walk of a project's assets with what both the refresh's
// inventory baseline and the watcher's first snapshot take from the tree:
// opening a project walks its assets once for the two.
struct AssetScan {
  std::vector<std::pair<fs::path, std::string>> files;  // (file, kind), as iter_assets gives them
  std::vector<std::string> ids;                         // each file relative to the root (platform form)
  std::vector<std::optional<struct stat>> stats;        // each file's stat (through a link); none when it failed
  FolderTimes folder_times;                             // every folder listed, its times before the listing
};
// Nothing when the strict walk fails (a folder cannot be read): the
// inventory and the watcher then walk as each would on its own.
std::optional<AssetScan> scan_assets(const fs::path& root, std::shared_ptr<registry::Registry> reg);
// The inventory of the files the scan could stat: what asset_inventory
// gives when the scan's registry is the one on disk.
AssetInventory asset_inventory(const AssetScan& scan);
Json registry_snapshot(const registry::Registry& reg);
Json diff_registry(const Json& before, const Json& after);
// {added, removed, changed}: sorted ids.
Json diff_assets(const AssetInventory& before, const AssetInventory& after);

// The inventory baseline and the registry revision of a project being
// opened; with a scan, the inventory is the scan's (taken with the
// project's registry, as loaded from disk).
void seed_state(const ProjectRef& project, const AssetScan* scan = nullptr);

// Whether the registry file on disk (default: the project's registry path)
// has the revision this process last loaded or published; false when
// neither is known. The watcher uses it to leave the engine's own writes
// of the registry alone.
bool is_self_written(const ProjectRef& project, const std::optional<fs::path>& path = std::nullopt);

struct RefreshOptions {
  Json reason = "manual";
  std::optional<std::vector<std::string>> changed_paths;
  bool allow_static_merge = true;
  bool publish = true;
  Publish sink;  // nothing: publish nothing
};
// Throws RefreshError (scan_failed, registry_reload_failed).
// Removes the registry's temporary files that a killed writer left in the
// project folder (only names of the engine's own registry file); gives them.
std::vector<std::string> sweep_registry_tmps(const fs::path& root);
Json refresh_project_index(const ProjectRef& project, const RefreshOptions& options);

// The trial-run registration of a probed script: `body` runs under the
// project's refresh lock (no refresh interleaves) and hands the registry
// writer `published`, which it calls after its atomic write with the
// revision of exactly the bytes written and the written configuration.
// The execution of `worker` that produced it is remembered, so that the
// refresh that follows spares the worker.
using Published = std::function<void(const std::string& revision, const Json& config)>;
void publishing_execution(const ProjectRef& project, const std::shared_ptr<void>& worker,
                          const std::string& execution_id, const std::function<void(const Published&)>& body);

}  // namespace quorvel::project_refresh
