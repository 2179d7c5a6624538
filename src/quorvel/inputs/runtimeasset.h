// Runtime figure assets: figures that exist only as a script's output.
// Their ids are resolved through the registry alone, their last previews
// (and one preview per edit state) live in a display cache in the engine's
// data folder, never in the project, and their staleness is a hint judged
// from the script's bytes, the registered entry and the data remap rules.
// Nothing here runs a script.
#pragma once

#include "core/json.h"
#include "quorvel/project/registry/registry.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::runtimeasset {

namespace fs = std::filesystem;
using core::Json;

inline constexpr const char* RUNTIME_PREFIX = "runtime:";
inline constexpr int CACHE_SCHEMA = 1;
inline constexpr size_t MAX_VARIANTS = 16;
// The cache is pruned at start-up by the engine's housekeeping (256 MiB,
// 200 entries, oldest first).

inline constexpr const char* STALE_FRESH = "fresh";
inline constexpr const char* STALE_POSSIBLY = "possibly_stale";
inline constexpr const char* STALE_MISSING_SOURCE = "missing_source";
inline constexpr const char* STALE_MISSING_ENVIRONMENT = "missing_environment";
inline constexpr const char* STALE_NEEDS_RERUN = "needs_rerun";
inline constexpr const char* STALE_RERUN_FAILED = "rerun_failed";

inline constexpr const char* ERROR_UNKNOWN = "runtime_asset_unknown";
inline constexpr const char* ERROR_NO_ARTIFACT = "runtime_asset_has_no_original_artifact";
inline constexpr const char* ERROR_SOURCE_WRITEBACK = "runtime_source_writeback_unsupported";
inline constexpr const char* ERROR_CACHE_MISSING = "runtime_cache_missing";

bool is_runtime_id(const Json& value);
// {script, stem, entry, cost, run_config (only when the id carries one)};
// nothing for a non-runtime id, no match or more than one.
std::optional<Json> resolve(const std::string& asset_id, const registry::Registry& registry);

std::string cache_slug(const std::string& project_identity, const std::string& asset_id);
fs::path cache_root();
fs::path cache_dir(const fs::path& project, const std::string& asset_id);
// The entry names under the cache root; empty when it cannot be listed.
std::set<std::string> cached_slugs();
// Whether the entry of that folder name is usable: its metadata names an
// asset and project that lead to this very name, and its preview exists.
bool slug_usable(const std::string& slug);
std::optional<std::string> script_sha256(const fs::path& project, const std::string& script);

// Copies a preview the worker wrote into the asset's cache entry; the
// folder, or nothing when nothing was written (a file-system failure is
// logged). Throws std::invalid_argument for a patch hash that is not hex.
std::optional<fs::path> materialize(const fs::path& project, const Json& descriptor, const fs::path& preview_svg,
                                    const std::optional<std::string>& patch_hash = std::nullopt,
                                    bool fresh_execution = false);
// The usable metadata of an entry, or nothing (missing, unreadable, other
// schema, another asset's, its preview gone).
std::optional<Json> load_metadata(const fs::path& project, const std::string& asset_id);
std::optional<fs::path> preview_path(const fs::path& project, const std::string& asset_id);
std::optional<fs::path> variant_path(const fs::path& project, const std::string& asset_id,
                                     const std::string& patch_hash);
// (file, exact): the variant drawn under exactly this patch list, else the
// latest preview marked approximate.
std::pair<std::optional<fs::path>, bool> preview_for_state(const fs::path& project, const std::string& asset_id,
                                                           const std::string& patch_hash);
void drop_cache(const fs::path& project, const std::string& asset_id);
void drop_stem_caches(const fs::path& project, const std::string& script, const std::string& stem);
// Whether any of the ids resolves to this script and stem.
bool uses_stem(const Json& ids, const registry::Registry& registry, const std::string& script,
               const std::string& stem);
bool saved_layouts_use_stem(const std::vector<fs::path>& layout_dirs, const registry::Registry& registry,
                            const std::string& script, const std::string& stem);

// The interpreter with matplotlib that would rerun a script, or nothing.
using InterpreterFinder = std::function<std::optional<std::string>()>;
// {status, script, stem, entry, registered, cached}; status null for an
// asset neither the registry nor the source block names.
Json stale_status(const fs::path& project, const std::string& asset_id, const registry::Registry& registry,
                  const Json& source = nullptr, const InterpreterFinder& interpreter = nullptr);
bool is_pyplot_capture(const Json& descriptor);
bool has_disk_original(const fs::path& project, const registry::Registry& registry, const std::string& stem);
// The project's runtime assets for the asset library; throws the run
// configuration store's read errors.
Json list_assets(const fs::path& project, const registry::Registry& registry,
                 const InterpreterFinder& interpreter = nullptr);
// The refusal of a write-back of a runtime asset ("source" or any other kind).
std::string writeback_rejection(const std::string& kind);

}  // namespace quorvel::runtimeasset
