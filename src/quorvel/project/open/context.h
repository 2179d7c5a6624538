// Open projects as request contexts: the table of open projects with its
// default, the binding of a request or a background thread to one project,
// the safe resolution of panel ids to files, the error of no project, and
// the helpers routes share: which figure a file on disk belongs to (with
// the reconciliation of stale registered entries), runtime assets, paths
// for display.
#pragma once

#include "core/error.h"
#include "quorvel/project/registry/registry.h"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::http {

using core::Json;
struct Request;

// The SVG execution ledger of a project: the executions the SVG snapshot
// code has observed, under its own re-entrant lock.
struct SvgLedger {
  std::recursive_mutex lock;
  Json executions = Json::object();
};

// One open project. Other subsystems keep their per-project state here.
struct ProjectCtx {
  std::filesystem::path path;  // the resolved figures folder
  std::string id;              // 12 lowercase hexadecimal digits
  std::shared_ptr<registry::Registry> registry;  // reloaded in place by refreshes
  // SVG figure snapshots: snapshot source id -> execution receipt id, and
  // -> (native session, script name); the execution ledger; invalidation
  // facts by attempt, plan or launch id (kept in insertion order).
  std::map<std::string, std::string> svg_snapshot_receipts;
  std::map<std::string, std::pair<std::string, std::string>> svg_snapshot_native_sources;
  std::shared_ptr<SvgLedger> svg_executions = std::make_shared<SvgLedger>();
  Json svg_execution_attempts = Json::object();
  std::string describe() const { return "<ProjectCtx " + id + " " + path.string() + ">"; }
};
using ProjectPtr = std::shared_ptr<ProjectCtx>;

class NoProjectError : public Error {
 public:
  NoProjectError() : Error("no_project", "尚未打开项目", 409) {}
};

// The open projects and the default one. Changed only under the lock by
// the open-projects lifecycle; readers take a snapshot.
class ProjectTable {
 public:
  static ProjectTable& instance();
  ProjectPtr get(const std::string& id) const;
  ProjectPtr default_project() const;
  std::optional<std::string> default_id() const;
  std::map<std::string, ProjectPtr> snapshot() const;
  std::vector<ProjectPtr> in_opening_order() const;
  void put(const ProjectPtr& p, bool make_default);
  void remove(const std::string& id);
  void clear();

 private:
  mutable std::mutex lock_;
  std::map<std::string, ProjectPtr> projects_;
  std::vector<std::string> order_;  // ids in opening order
  std::optional<std::string> default_;
};

// The project id of a folder: the first 12 hex digits of the SHA-1 of its
// identity text.
std::string project_id(const std::filesystem::path& folder);

// Binds the calling thread to a project for the scope's life; bindings
// nest and are restored when the scope ends.
class BoundProject {
 public:
  explicit BoundProject(ProjectPtr p);
  ~BoundProject();
  BoundProject(const BoundProject&) = delete;
  BoundProject& operator=(const BoundProject&) = delete;

 private:
  ProjectPtr previous_;
};

// The project that applies: the thread's binding, else the request's `pj`
// or X-Quorvel-Project (an id that is not open raises NoProjectError), else
// the default project; nothing when none applies.
ProjectPtr request_ctx();
// As request_ctx, also nothing for a `pj` that is not open.
ProjectPtr ctx_or_none();
// As request_ctx, raising NoProjectError instead of giving nothing.
ProjectPtr current_ctx();
std::filesystem::path require_project();

// A panel id to the real file inside the current project: bare 403 for a
// path outside it or a suffix that is no panel format, bare 404 for a
// missing file or a folder.
std::filesystem::path safe_resolve(const std::string& panel_id);
std::shared_ptr<registry::Registry> current_registry();

// A path for display: project-relative in POSIX form when it lies inside
// the current project (judged without resolving links), else unchanged;
// empty for empty.
std::string project_relative(const std::string& path);

// Records a native run's missing-command fact (the bridge's script_error
// stands for the worker error's extra); recording failures are logged.
void note_native_missing_command(const std::filesystem::path& project, const Json& script_error);

// What these helpers ask of other subsystems; an empty member does
// nothing (no offer, no record, no runtime asset).
struct CoreServices {
  // Runtime-asset resolver: (asset id, registry) -> description or nothing.
  std::function<std::optional<Json>(const std::string&, const registry::Registry&)> resolve_runtime;
  // Dependency repair: the read-only repair offer (project, script, module,
  // project environment report or null), or nothing.
  std::function<std::optional<Json>(const std::filesystem::path&, const std::string&, const std::string&,
                                    const Json&)>
      repair_offer;
  // Records the missing-command fact of an object {extra: {...}}; answers
  // whether it recorded.
  std::function<bool(const std::filesystem::path&, const Json&)> note_missing_command_of;
  // Records a missing-dependency case (project, script, module, python
  // source, project environment report, offer).
  std::function<void(const std::filesystem::path&, const std::string&, const std::string&, const std::string&,
                     const Json&, const Json&)>
      note_missing_dependency;
};
// The services in force; resolve_runtime defaults to the registry's own
// runtime ids.
CoreServices core_services();
void set_core_services(CoreServices services);
// The runtime-asset resolver over a registry: the entry whose runtime id
// (or runtime id with a run-configuration suffix "~id") equals the id.
std::optional<Json> resolve_runtime_in(const std::string& asset_id, const registry::Registry& reg);

}  // namespace quorvel::http
