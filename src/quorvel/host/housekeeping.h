// Cache housekeeping: the render preview cache, the worker session cache,
// the runtime figure asset cache, the write-back backup folders, and the
// AI history's start-up sweep.
#pragma once

#include "quorvel/rendercore/preview.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace quorvel::housekeeping {

namespace fs = std::filesystem;

constexpr uint64_t RENDER_CACHE_MAX_BYTES = rendercore::PREVIEW_MAX_BYTES;
constexpr int BACKUP_KEEP = 20;
constexpr uint64_t RUNTIME_CACHE_MAX_BYTES = 268435456;
constexpr size_t RUNTIME_CACHE_MAX_FOLDERS = 200;

// Deletes the oldest PNG files directly in the cache folder until the rest
// fits the budget; gives the number deleted.
int prune_render_cache(const fs::path& cache_dir, uint64_t budget = RENDER_CACHE_MAX_BYTES);

// Whether a folder name has the form the write-back gives its backup
// folders: month, day, "_", hour, minute, second, optionally "-N".
bool is_backup_folder_name(const std::string& name);

// Keeps the newest `keep` backup folders of the root (by modification
// time) and deletes the older ones. Only folders named as the write-back
// names them are counted or deleted: a backup root can be any folder of the
// user's. Gives the number of backup folders beyond `keep`.
int prune_backups(const fs::path& root, int keep = BACKUP_KEEP);

// Deletes the oldest sub-folders (by modification time) until at most
// `max_folders` remain and their total size is within `max_bytes`; folders
// for which `exempt` answers true are never deleted. Gives the number
// deleted.
int prune_folders(const fs::path& dir, uint64_t max_bytes, size_t max_folders,
                  const std::function<bool(const fs::path&)>& exempt = nullptr);

// Removes the temporary files that killed writers of the engine left in
// the configuration folder, the data folder and the data folder's direct
// sub-folders (see atomicio::reap_orphan_tmps); gives their paths.
std::vector<fs::path> sweep_orphan_tmps(const fs::path& config_dir, const fs::path& data_dir);

// The AI history at start-up, before requests are served: open sessions of
// engine processes that are gone are closed (and their number logged), AI
// history started 180 or more days ago is purged unless pinned, ledger
// rows, drafts and pending submissions older than 30 days are deleted. A
// database that cannot be read is logged and the start goes on. Gives the
// number of sessions marked interrupted.
int sweep_ai_history();
// Conversion workspaces past their expiry are removed once at start-up; a
// failure is logged as a warning. Gives the number removed.
int prune_conversions();


}  // namespace quorvel::housekeeping
