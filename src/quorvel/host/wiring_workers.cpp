// The worker pool where the rest of the engine meets it: project refreshes,
// the watcher, closing and shutdown, the run rules of its sessions,
// write-back and the listeners of render outcomes.
#include "quorvel/host/wiring.h"

#include "quorvel/base/shutdown.h"
#include "quorvel/deprepair/envdecider.h"
#include "quorvel/host/housekeeping.h"
#include "quorvel/inputs/materialize.h"
#include "quorvel/native/handoff_notes.h"
#include "quorvel/project/open/context.h"
#include "quorvel/project/open/project_refresh.h"
#include "quorvel/project/open/project_watch.h"
#include "quorvel/project/open/projects.h"
#include "quorvel/project/registry/registry.h"
#include "quorvel/workers/interp/envdecision.h"
#include "quorvel/workers/interp/envswitch.h"
#include "quorvel/workers/runs/execsetup.h"
#include "quorvel/workers/session/executionwatch.h"
#include "quorvel/workers/render/overrides.h"
#include "quorvel/workers/pool/pool.h"
#include "quorvel/workers/render/render_observers.h"
#include "quorvel/workers/records/runrecords.h"
#include "quorvel/workers/runs/workdir.h"
#include "quorvel/workers/render/writeback.h"

#include <filesystem>
#include <mutex>

namespace quorvel::wiring {

namespace fs = std::filesystem;
using core::Json;

void install_pool_wiring() {
  // The interpreter of a worker: resolution, the environment decision and
  // its decider, the launch environment and the switch after a missing
  // module.
  envdecision::install();
  envswitch::install();
  envdecider::install();
  // The project watcher and the project refresh name instances by their
  // text key.
  auto to_watch = [](const std::vector<pool::WorkerTarget>& targets) {
    std::vector<project_refresh::WorkerTarget> out;
    for (const auto& t : targets) out.push_back({pool::key_text(t.key), t.worker, t.generation});
    return out;
  };
  auto from_watch = [](const std::vector<project_refresh::WorkerTarget>& targets) {
    std::vector<pool::WorkerTarget> out;
    for (const auto& t : targets) {
      auto w = std::static_pointer_cast<pool::WorkerSession>(t.worker);
      if (!w) continue;
      out.push_back({pool::worker_key(w->script_name, w->figures_dir, w->artifact_source, w->run, w->write_roots), w,
                     t.generation});
    }
    return out;
  };

  // Project refreshes: the script's sessions go, except those that
  // produced the registration now on disk; the interpreter of a live
  // session of the project helps static discovery.
  project_refresh::WorkerHooks ph;
  ph.invalidate = [from_watch](const std::string& root, const std::string& script,
                               const std::vector<project_refresh::WorkerTarget>& preserve) {
    pool::InvalidateOptions o;
    o.figures_dir = root;
    if (!preserve.empty()) o.preserve = from_watch(preserve);
    pool::invalidate(script, o);
  };
  ph.peek_worker_python = [](const std::string& root) -> std::optional<std::string> {
    for (const auto& t : pool::invalidation_targets(std::nullopt, root))
      if (t.worker && t.worker->alive() && !t.worker->python.empty()) return t.worker->python;
    return std::nullopt;
  };
  ph.invalidation_targets = [to_watch](const std::string& root) {
    return to_watch(pool::invalidation_targets(std::nullopt, root));
  };
  ph.worker_facts = [](const std::shared_ptr<void>& worker) {
    project_refresh::WorkerFacts f;
    auto w = std::static_pointer_cast<pool::WorkerSession>(worker);
    if (!w) return f;
    f.script = w->script_name;
    f.entry = w->entry;
    f.built = w->built.load();
    f.execution_id = pool::refresh_execution(*w);
    // The build's records are written before `built` is set and never
    // after, so they are read only once it is.
    if (f.built) f.build_execution_id = w->last_build_execution_id;
    return f;
  };
  ph.max_alive = [] { return pool::max_alive(); };
  project_refresh::set_worker_hooks(ph);

  project_watch::Services ws;
  ws.invalidation_targets = [to_watch](const std::optional<std::string>& script, const fs::path& root) {
    return to_watch(pool::invalidation_targets(script, root.string()));
  };
  ws.invalidate = [from_watch](const std::string& script, const fs::path& root,
                               const std::vector<project_refresh::WorkerTarget>& targets) {
    pool::InvalidateOptions o;
    o.figures_dir = root.string();
    o.targets = from_watch(targets);
    // The script's own change: a session that already runs what the file
    // holds now (the change was put back before the batch came due) stays.
    o.spare_current_source = true;
    pool::invalidate(script, o);
  };
  ws.invalidate_project = [from_watch](const fs::path& root, const std::vector<project_refresh::WorkerTarget>& targets) {
    pool::invalidate_project(root.string(), from_watch(targets));
  };
  ws.set_cold_acquire_observer = [](project_watch::ColdAcquireObserver observer) {
    if (!observer) return pool::set_cold_acquire_observer(nullptr);
    pool::set_cold_acquire_observer(
        [observer](const std::string& project, const std::string& script) { observer(project, script); });
  };
  project_watch::set_services(ws);

  // Sessions are started with the registry's stem aliases, so that the
  // pool's alias test compares like with like.
  execsetup::set_alias_source([](const std::string& figures_dir, const std::string& script) {
    return registry::stem_aliases_for(figures_dir, script);
  });

  // Closing a project shuts its sessions down.
  http::LifecycleHooks lh = http::lifecycle_hooks();
  lh.shutdown_workers = [](const fs::path& root, bool wait) { pool::shutdown_all(root.string(), wait); };
  lh.shutdown_every_worker = [] { pool::shutdown_all(std::nullopt, true); };
  http::set_lifecycle_hooks(lh);

  install_run_rules();

  // At exit: each open project's sessions, waited for, then all others.
  shutdown::register_step("workers", [] {
    for (const auto& p : http::ProjectTable::instance().in_opening_order()) pool::shutdown_all(p->path.string(), true);
    pool::shutdown_all(std::nullopt, true);
  });
}

void install_run_rules() {
  // The gate before a safe worker starts: a needed working-directory
  // question stops the start as a worker failure carrying the question.
  pool::PoolHooks h = pool::pool_hooks();
  h.workdir_gate = [](const std::string& project, const std::string& script) {
    try {
      workdir::resolve_mode(project, script);
    } catch (const workdir::ConfirmationRequired& c) {
      pool::WorkerError e(c.message(), "", c.code(), "", script);
      e.extra["confirmation"] = c.payload();
      throw e;
    }
  };
  h.workdir_needs_confirmation = [](const std::string& project, const std::string& script) {
    return workdir::decision_for(project, script)["needs_confirmation"].get<bool>();
  };
  pool::set_pool_hooks(h);
  pool::Services s = pool::services();
  s.workdir_mode = [](const std::string& project, const std::string&) { return workdir::mode_for(project); };
  s.probe_hint = [](const std::string& project, const std::string& script, const Json& misses,
                    const std::optional<std::set<std::string>>& kinds) {
    return workdir::probe_hint(project, script, misses, kinds);
  };
  s.workdir_grant = [](const std::string& project) -> std::optional<Json> { return workdir::grant_for(project); };
  s.build_recorded = [](pool::WorkerSession& session, const Json& reply) { runrecords::issue(session, reply); };
  pool::set_services(s);
}

void install_write_back() {
  overrides::set_services(writeback::services());
  writeback::Hooks h;
  h.prune_backups = [](const std::filesystem::path& root, int keep) { housekeeping::prune_backups(root, keep); };
  writeback::set_hooks(h);
}

void install_render_observers() {
  static std::once_flag once;
  std::call_once(once, [] {
    render_observers::add(handoff_notes::observer());
    render_observers::add(materialize::observer());
  });
}

}  // namespace quorvel::wiring
