// The open projects and their lifecycle: opening (reuse, one opening per
// project id, a drafted registry when none exists, the watcher started),
// closing, reset, the status record, the per-project folders, and the one
// app-level entry of a project refresh.
#pragma once

#include "core/json.h"
#include "quorvel/project/open/project_refresh.h"
#include "quorvel/project/open/context.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::http {

using core::Json;

// The open result: the status record plus `drafted`, `conflicts`, `reused`.
// Throws std::runtime_error ("目录不存在: {path}" and the like) or the
// registry's error.
Json open_project(const std::string& path, bool make_default = true);
bool close_project(const std::string& id, bool wait = false);
// Closes every open project; with `wait` (the process is about to exit)
// then shuts down every worker session (through the lifecycle hooks),
// waiting until they are gone, and closes the shared render host.
void reset_projects(bool wait = false);
std::optional<std::filesystem::path> default_project_path();
Json project_status(const ProjectPtr& ctx);

std::optional<std::filesystem::path> project_store_dir(ProjectPtr ctx = nullptr);
std::filesystem::path project_export_dir(ProjectPtr ctx = nullptr);
std::filesystem::path project_backup_dir(ProjectPtr ctx = nullptr);

struct RefreshArgs {
  std::string reason = "manual";
  bool allow_static_merge = true;
  std::optional<std::vector<std::string>> changed_paths;
  bool publish = true;
};
// Refreshes an open project, publishes its events and records the
// `project_refresh_completed` usage event; throws RefreshError.
Json refresh_project(const ProjectPtr& ctx, const RefreshArgs& args);

// Publishes one project.error with the next sequence number.
void publish_project_error(Json payload);

// The ids (project-relative POSIX paths, as the panel listing gives them)
// of every file on disk that belongs to one of the stems, sorted; nothing
// when the project cannot be walked completely, since a partial list would
// be taken as complete.
std::optional<std::vector<std::string>> panel_files_of_stems(const ProjectPtr& ctx,
                                                            const std::vector<std::string>& stems);
// The callback that publishes panel.file_changed for changed scripts of the
// project; `reason` is "watcher" or "ai".
std::function<void(const std::vector<std::string>& scripts)> script_change_handler(const ProjectPtr& ctx,
                                                                                   const std::string& reason = "watcher");

// Publishers for subsystems that know a project by its folder, not its id
// (the script-input broker, the pre-run gate of dependency repair). The
// folder is resolved and compared with the resolved folder of every open
// project (an unresolvable path unresolved); the table's copy is read
// without any project's lock.
// The ids of the open projects at a folder, in opening order.
std::vector<std::string> project_ids_at(const std::filesystem::path& folder);
// Whether a window of an open project at the folder answers script input.
bool has_script_input_answerer(const std::filesystem::path& folder);
// Publishes `event` with `pj` first, then the data's fields, once for each
// open project at the folder; nothing when none is open there.
void publish_script_input(const std::string& event, const std::filesystem::path& folder, const Json& data);
// Publishes engine.environment_adopted (`pj`, `id`, `source`, `label`,
// `python_version`; empty texts for what the entry lacks) for each open
// project at the folder; with none open it only logs.
void publish_user_environment_adopted(const std::filesystem::path& folder, const Json& entry);

// The callbacks a project's watcher gets.
struct WatchSink {
  std::function<void(const std::vector<std::string>& changed_paths)> refresh;
  std::function<void(const std::vector<std::string>& scripts)> script_changed;
  std::function<void(const Error& error)> error;
};
WatchSink watch_sink(const ProjectPtr& ctx);

// What opening and closing ask of the project watcher and the other
// subsystems; each answers nothing until its owner registers it.
struct LifecycleHooks {
  // `primed`: the opening's asset walk (nothing when there was none), for
  // the watcher's first snapshot.
  std::function<void(const ProjectPtr& ctx, const WatchSink& sink,
                     const std::shared_ptr<const project_refresh::AssetScan>& primed)>
      start_watcher;
  std::function<void(const std::filesystem::path& root)> stop_watcher;
  std::function<void(const std::string& project_id)> drop_scan;
  // Cancels the project's preparation plans (and marks its sessions' runs).
  std::function<void(const std::string& project_id)> cancel_preparations;
  std::function<void(const std::filesystem::path& root, bool wait)> shutdown_workers;
  // Every worker session of the process, waited for (a reset before exit).
  std::function<void()> shutdown_every_worker;
  std::function<bool(const std::filesystem::path& root)> is_tutorial_path;
  // Removes what killed writers left in the project's folder (half-built
  // script backups, temporary files beside a script), when it is opened.
  std::function<void(const ProjectPtr& ctx)> sweep_interrupted_writes;
};
void set_lifecycle_hooks(LifecycleHooks hooks);
LifecycleHooks lifecycle_hooks();

// True when the script's registered entry was stale, has been rewritten and
// the project refreshed (reason registry, no static merge); false in every
// other case, failures included.
bool reconcile_registered_entry(const std::string& script);
// The runtime asset description ({script, stem, entry, cost, ...}) of a
// runtime asset id in the current project, or nothing.
std::optional<Json> resolve_runtime_asset(const std::string& asset_id);
// (figure stem, registry info or nothing) of a project-relative file in
// POSIX form, asked of the registry's artifact records.
std::pair<std::string, std::optional<Json>> disk_panel_rel(const std::string& rel);
// The same for a real path from safe_resolve; a path outside the project
// falls back to its bare file name.
std::pair<std::string, std::optional<Json>> disk_panel(const std::filesystem::path& real);
// What disk_panel_rel(rel) gives in the project `ctx`, when giving it
// changes nothing: nothing when the file's registered script may need its
// entry reconciled (`may_reconcile(script)`, e.g. entryfresh's), which
// disk_panel_rel does. It only reads, so it may run on any thread.
std::optional<std::pair<std::string, std::optional<Json>>> disk_panel_rel_unchanged(
    const ProjectPtr& ctx, const std::string& rel, const std::function<bool(const std::string&)>& may_reconcile);

// The number of scripts in the project's registry.
int registry_script_count(const ProjectPtr& ctx);

}  // namespace quorvel::http
