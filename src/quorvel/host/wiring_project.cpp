// The project model's services and what it gives the worker pool: the
// lifecycle of open projects, the trial run's port to the pool, the failure
// facts of TeX and import folders, and run configurations where runs are
// selected.
#include "quorvel/host/wiring.h"

#include "core/strutil.h"
#include "quorvel/base/config.h"
#include "quorvel/base/shutdown.h"
#include "quorvel/base/sysprobe.h"
#include "quorvel/capture/figcapture.h"
#include "quorvel/export/svgexecution.h"
#include "quorvel/host/wiring_support.h"
#include "quorvel/inputs/inputremap.h"
#include "quorvel/inputs/materialize.h"
#include "quorvel/inputs/runtimeasset.h"
#include "quorvel/layout/autosave.h"
#include "quorvel/project/open/context.h"
#include "quorvel/project/trial/folderrepair.h"
#include "quorvel/project/trial/pathignore.h"
#include "quorvel/project/trial/probe.h"
#include "quorvel/project/open/project_refresh.h"
#include "quorvel/project/open/project_watch.h"
#include "quorvel/project/open/projects.h"
#include "quorvel/project/routes.h"
#include "quorvel/project/runs/runconfig.h"
#include "quorvel/project/scan/scanservice.h"
#include "quorvel/project/trial/texdiag.h"
#include "quorvel/project/open/tutorial.h"
#include "quorvel/workers/runs/execsetup.h"
#include "quorvel/workers/session/failures.h"
#include "quorvel/workers/render/panel_door.h"
#include "quorvel/workers/pool/pool.h"
#include "quorvel/workers/runs/shadowscript.h"

#include <filesystem>
#include <mutex>

namespace quorvel::wiring {

namespace fs = std::filesystem;
using core::Json;

namespace {

std::optional<execsetup::RunSelection> run_selection(const Json& run) {
  if (!run.is_object()) return std::nullopt;
  std::vector<std::string> argv;
  if (run.contains("argv") && run["argv"].is_array())
    for (const auto& a : run["argv"])
      if (a.is_string()) argv.push_back(a.get<std::string>());
  return execsetup::RunSelection(core::json_str(run, "config_id"), argv, core::json_bool(run, "sensitive"));
}

// A worker failure as the trial run reads it.
probe::WorkerFailure failure_of(const pool::WorkerError& e) {
  probe::WorkerFailure f;
  f.code = e.code();
  f.message = e.message();
  f.traceback = e.traceback_text;
  f.module = e.module;
  f.extra = e.extra.is_object() ? e.extra : Json::object();
  f.recovery_params = e.code() == "safe_file_operation_blocked" ? pool::file_operation_blocked_params(e.extra)
                                                                : pool::recovery_params(e);
  f.missing_input = e.missing_input;
  f.workdir_hint = e.workdir_hint;
  f.install_route = e.install_route;
  if (e.code() == "session_dead" && f.extra.contains("exit") && f.extra["exit"].is_object()) {
    const Json& x = f.extra["exit"];
    pool::ExitReport r;
    if (x.contains("code") && x["code"].is_number_integer()) r.code = x["code"].get<long long>();
    if (x.contains("signal") && x["signal"].is_number_integer()) r.signal = x["signal"].get<long long>();
    r.lingered = core::json_bool(x, "lingered");
    const bool by_engine = core::json_bool(x, "by_engine");
    f.died_on_its_own = !by_engine && pool::exited_on_its_own(r, sysprobe::host_os() == "windows");
  }
  if (f.extra.contains("input_facts")) f.input_facts = f.extra["input_facts"];
  return f;
}

}  // namespace

void install_project_lifecycle() {
  http::LifecycleHooks h;
  h.start_watcher = [](const http::ProjectPtr& ctx, const http::WatchSink& sink,
                       const std::shared_ptr<const project_refresh::AssetScan>& primed) {
    project_watch::WatchSink ws;
    ws.refresh = sink.refresh;
    ws.script_changed = sink.script_changed;
    auto error = sink.error;
    ws.error = [error](const std::string& code, const Json& params) {
      if (error) error(Error(code, code, 400, params));
    };
    project_watch::WatchOptions options;
    options.primed = primed;
    project_watch::start({ctx->path, ctx->id, ctx->registry}, ws, std::move(options));
  };
  h.stop_watcher = [](const fs::path& root) { project_watch::stop(root); };
  h.is_tutorial_path = [](const fs::path& root) { return tutorial::is_tutorial_path(root); };
  // The tutorial clears its autosave slot through the layout session, under
  // the slot's document lock.
  tutorial::set_layout_session_port(autosave::tutorial_port());
  http::set_lifecycle_hooks(h);
  // At exit the watchers stop before the workers: a poll during the worker
  // shutdown could still invalidate sessions or settle a script change by
  // dispatching a refresh. Steps run in registration order, and the assembly
  // installs the project lifecycle before the pool wiring, which registers
  // the `workers` step; registering here puts this step ahead of it.
  static std::once_flag registered;
  std::call_once(registered, [] { shutdown::register_step("watchers", [] { project_watch::stop(); }); });
}

void install_failure_facts() {
  pool::Services s = pool::services();
  s.tex_classify = [](const std::string& text) -> std::optional<Json> {
    auto f = texdiag::classify(text);
    if (!f) return std::nullopt;
    return f->as_fact();
  };
  s.tex_clean_fact = [](const Json& fact) -> std::optional<Json> {
    if (!fact.is_object() || !fact.contains("kind") || !fact["kind"].is_string() ||
        !core::contains(texdiag::KINDS, fact["kind"].get<std::string>()))
      return std::nullopt;
    return texdiag::clean_fact(fact);
  };
  s.tex_code_for = [](const Json& fact) { return texdiag::code_for(fact); };
  // A module whose folder could not be read is remembered for the
  // project, so that its next failure no longer offers an install.
  s.note_unreadable_module = [](const std::string& project, const std::string& module) {
    folderrepair::note_unreadable_module(project, module);
  };
  auto previous = s.project_token;
  s.project_token = [previous](const std::string& project, const std::string& kind, const std::string& path,
                               const std::string& file) -> std::optional<std::string> {
    if (kind == "ignore") return pathignore::issue(project, path);
    if (kind == "repair") return folderrepair::issue(project, path, file);
    return previous(project, kind, path, file);
  };
  pool::set_services(s);
}

void install_probe_port() {
  probe::PoolPort pp;
  pp.build = [](const probe::BuildRequest& r) {
    pool::BuildArgs a;
    a.script_name = r.script;
    a.figures_dir = r.project.string();
    a.entry = r.entry;
    a.run = run_selection(r.run);
    a.write_roots = r.write_roots;
    if (r.before_build) a.before_build = [hook = r.before_build](const pool::SessionPtr& s) { hook(s); };
    try {
      pool::BuildResult b = pool::build(a);
      return probe::BuildOutcome{b.session, b.reply};
    } catch (const pool::WorkerError& e) {
      throw probe::PoolFailure(failure_of(e));
    }
  };
  pp.retire = [](const std::string& script, const fs::path& project, const probe::RunSel& run,
                 const probe::WriteRoots& roots, bool force) {
    pool::InvalidateOptions o;
    o.figures_dir = project.string();
    o.run = run_selection(run);
    o.only_run = true;
    o.force = force;
    o.spare_unbuilt = force;
    o.write_roots = roots;
    try {
      pool::invalidate(script, o);
    } catch (const pool::WorkerError& e) {
      throw probe::PoolFailure(failure_of(e));
    }
  };
  pp.acquired_here = [](const probe::Worker& w) { return pool::acquired_here(session_of(w)); };
  pp.force_cancel = [](const std::string& script, const fs::path& project, const probe::Worker& expected,
                       const probe::RunSel& run, const probe::WriteRoots& roots) {
    return pool::force_cancel(script, project.string(), std::nullopt, session_of(expected), run_selection(run), roots);
  };
  pp.kill = [](const probe::Worker& w) {
    if (auto s = session_of(w)) s->force_kill();
  };
  pp.peek_python = [](const fs::path& project) -> std::optional<std::string> {
    for (const auto& t : pool::invalidation_targets(std::nullopt, project.string()))
      if (t.worker && t.worker->alive() && !t.worker->python.empty()) return t.worker->python;
    return std::nullopt;
  };
  pp.missing_input_offer = [](const std::string& script, const fs::path& project) {
    return pool::missing_input_offer(script, project.string());
  };
  pp.workdir_hint = [](const std::string& script, const fs::path& project, const Json& misses) -> std::optional<Json> {
    if (!misses.is_array() || misses.empty()) return std::nullopt;
    return pool::workdir_hint_for(script, project.string(), misses);
  };
  pp.last_input_facts = [](const probe::Worker& w) -> Json {
    auto s = session_of(w);
    return s ? s->last_input_facts : Json(nullptr);
  };
  pp.remap_generation = [](const probe::Worker& w) -> std::optional<long long> {
    auto s = session_of(w);
    if (!s) return std::nullopt;
    return s->remap_generation;
  };
  pp.shadow_file = [](const fs::path& project, const std::string& script,
                      const probe::WriteRoots& roots) -> std::optional<fs::path> {
    auto f = shadowscript::lookup(project.string(), script, execsetup::write_roots_key(roots));
    if (!f) return std::nullopt;
    return fs::path(*f);
  };
  pp.remap_landing = [](const fs::path& project, std::optional<long long> generation,
                        const std::function<void()>& block) { inputremap::landing(project, {generation}, block); };
  pp.record_registration = [](const fs::path& project, const std::string& script, const std::string& config_id) {
    inputremap::record_registration(project, script, config_id);
  };
  // Dependency repair's offer and evidence, through the project's core
  // services (empty until that subsystem fills them).
  pp.dependency_repair = [](const fs::path& project, const std::string& script, const std::string& module,
                            const Json& details) -> std::optional<Json> {
    auto cs = http::core_services();
    if (!cs.repair_offer) return std::nullopt;
    return cs.repair_offer(project, script, module, details);
  };
  pp.note_missing_dependency = [](const fs::path& project, const std::string& module, const Json& offer) {
    auto cs = http::core_services();
    if (cs.note_missing_dependency) cs.note_missing_dependency(project, "", module, "", nullptr, offer);
  };
  pp.note_missing_command_of = [](const fs::path& project, const Json& missing_command) {
    auto cs = http::core_services();
    if (cs.note_missing_command_of) cs.note_missing_command_of(project, Json{{"extra", {{"missing_command", missing_command}}}});
  };
  probe::set_pool_port(pp);

  // Closing a project drops its import scan.
  http::LifecycleHooks lh = http::lifecycle_hooks();
  lh.drop_scan = [](const std::string& project_id) { scanservice::scans().drop(project_id); };
  http::set_lifecycle_hooks(lh);

  http::RegistryRouteServices rs = http::registry_route_services();
  rs.shutdown_project_workers = [](const fs::path& project) { pool::shutdown_all(project.string()); };
  // A trial run is an explicit run: its answer carries the snapshot facts of
  // the worker it used, and the figures it registered are captured as a
  // render's are.
  rs.snapshot_invalidation = [](const probe::Worker& w) { return svgexecution::execution_result(session_of(w)); };
  rs.capture_snapshots = [](const probe::Worker& w) {
    auto session = session_of(w);
    svgexecution::queue_capture(session);
    // The figures the trial run drew keep their previews in the runtime
    // figure cache, as a fresh execution without patches.
    if (session) materialize::materialize_native(session);
  };
  http::set_registry_route_services(rs);
}

void install_run_configurations() {
  auto to_run = [](const runconfig::Selection& s) { return execsetup::RunSelection(s.config_id, s.argv, s.sensitive); };
  http::RegistryRouteServices rs = http::registry_route_services();
  // A trial run names a stored reference (`run_config`; null: no
  // arguments) or gives tokens (`argv`, `argv_sensitive`) that are
  // registered for the script; the route refuses a body with both.
  rs.select_run = [](const fs::path& project, const std::string& script, const Json& body) -> probe::RunSel {
    if (body.contains("run_config")) {
      if (body["run_config"].is_null()) return nullptr;
      return runconfig::selection(project, body["run_config"].get<std::string>(), script).to_json();
    }
    const Json sensitive = body.value("argv_sensitive", Json(nullptr));
    if (!sensitive.is_null() && !sensitive.is_boolean())
      throw Error("bad_request", "argv_sensitive 必须是 true 或 false", 400, Json::object());
    auto selected = runconfig::selection_for(project, script, body.value("argv", Json(nullptr)),
                                             sensitive.is_boolean() && sensitive.get<bool>(), "user");
    return selected ? selected->to_json() : Json(nullptr);
  };
  // A trial run that registered its outputs makes its configuration the
  // script's default (a run without arguments clears it); the script's
  // older launch record goes with it.
  rs.after_registration = [](const fs::path& project, const std::string& script, const Json&,
                             const probe::RunSel& run) {
    std::optional<std::string> ref;
    if (run.is_object()) ref = core::json_str(run, "config_id");
    runconfig::commit_success(project, script, std::nullopt, ref, true);
  };
  http::set_registry_route_services(rs);

  panel_door::DoorServices d = panel_door::services();
  // A disk panel is drawn again with its script's default configuration.
  d.disk_panel_run = [to_run](const fs::path& project,
                              const std::string& script) -> std::optional<execsetup::RunSelection> {
    auto s = runconfig::default_selection(project, script);
    if (!s) return std::nullopt;
    return to_run(*s);
  };
  // A runtime figure is drawn again with the reference frozen into its id.
  d.run_selection = [to_run](const fs::path& project, const Json& asset) -> std::optional<execsetup::RunSelection> {
    // A reference that is not text is refused by the store as malformed.
    return to_run(runconfig::selection(project, core::json_str(asset, "run_config"), core::json_str(asset, "script")));
  };
  panel_door::set_services(d);

  // Capture evidence: the runtime figure cache tells which stems were
  // really captured, with which executable configurations.
  probe::CaptureEvidence ev = probe::installed_capture_evidence();
  ev.list_root = []() -> std::optional<std::set<std::string>> {
    auto slugs = runtimeasset::cached_slugs();
    if (slugs.empty()) return std::nullopt;
    return slugs;
  };
  ev.slug = [](const fs::path& project, const std::string& script, const std::string& stem,
               const std::string& config_id) -> std::optional<std::string> {
    try {
      return runtimeasset::cache_slug(config::project_identity(project),
                                      figcapture::runtime_asset_id(script, stem, config_id));
    } catch (const std::invalid_argument&) {
      return std::nullopt;
    }
  };
  ev.meta_valid = [](const std::string& slug) { return runtimeasset::slug_usable(slug); };
  ev.configs = [](const fs::path& project) { return runconfig::executable_config_ids(project); };
  probe::set_capture_evidence(ev);
}

}  // namespace quorvel::wiring
