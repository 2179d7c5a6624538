#include "quorvel/host/wiring.h"

#include "core/log.h"
#include "core/error.h"
#include "core/strutil.h"
#include "quorvel/base/config.h"
#include "quorvel/base/shutdown.h"
#include "quorvel/base/sysprobe.h"
#include "quorvel/export/artifactinspect.h"
#include "quorvel/export/routes.h"
#include "quorvel/export/svgexecution.h"
#include "quorvel/host/hookledger.h"
#include "quorvel/host/routes_webui.h"
#include "quorvel/http/app.h"
#include "quorvel/http/errors.h"
#include "quorvel/http/events.h"
#include "quorvel/http/server.h"
#include "quorvel/http/session.h"
#include "quorvel/inputs/inputbroker.h"
#include "quorvel/inputs/inputpending.h"
#include "quorvel/inputs/inputremap.h"
#include "quorvel/inputs/materialize.h"
#include "quorvel/inputs/remapchange.h"
#include "quorvel/inputs/routes.h"
#include "quorvel/inputs/runtimeasset.h"
#include "quorvel/capture/figcapture.h"
#include "quorvel/workers/renderauth.h"
#include "quorvel/inputs/scriptanswers.h"
#include "quorvel/inputs/scriptedit.h"
#include "quorvel/layout/autosave.h"
#include "quorvel/layout/layouts.h"
#include "quorvel/layout/routes.h"
#include "quorvel/maker/routes.h"
#include "quorvel/native/handoff_notes.h"
#include "quorvel/native/routes.h"
#include "quorvel/prep/fixrouter.h"
#include "quorvel/prep/prepfollow.h"
#include "quorvel/prep/prepremedy.h"
#include "quorvel/prep/routes.h"
#include "quorvel/project/folderrepair.h"
#include "quorvel/project/pathignore.h"
#include "quorvel/project/context.h"
#include "quorvel/project/probe.h"
#include "quorvel/project/projects.h"
#include "quorvel/project/projscan.h"
#include "quorvel/project/rasterhint.h"
#include "quorvel/project/project_refresh.h"
#include "quorvel/project/project_watch.h"
#include "quorvel/project/registry.h"
#include "quorvel/project/routes.h"
#include "quorvel/project/runconfig.h"
#include "quorvel/project/scanbudget.h"
#include "quorvel/project/scanservice.h"
#include "quorvel/project/texdiag.h"
#include "quorvel/project/tutorial.h"
#include "quorvel/publication/profilestore.h"
#include "quorvel/publication/routes.h"
#include "quorvel/deps/convertdeps.h"
#include "quorvel/deps/depintents.h"
#include "quorvel/deps/depplan.h"
#include "quorvel/deps/jointprep.h"
#include "quorvel/deps/pyversionfix.h"
#include "quorvel/deps/singlerepair.h"
#include "quorvel/deps/prerungate.h"
#include "quorvel/deps/depresolve.h"
#include "quorvel/deps/envdecider.h"
#include "quorvel/deps/singlerepair.h"
#include "quorvel/deps/envdiag.h"
#include "quorvel/deps/managedenv.h"
#include "quorvel/deps/routes.h"
#include "quorvel/deps/importscan.h"
#include "quorvel/deps/stdlibnames.h"
#include "quorvel/deps/deprepair.h"
#include "quorvel/deps/depprogress.h"
#include "quorvel/envs/bootstrap.h"
#include "quorvel/envs/candidates.h"
#include "quorvel/envs/envadvice.h"
#include "quorvel/envs/healthprobe.h"
#include "quorvel/envs/launcher.h"
#include "quorvel/envs/projectenv.h"
#include "quorvel/envs/rootenv.h"
#include "quorvel/envs/routes.h"
#include "quorvel/envs/runtime.h"
#include "quorvel/envs/userenvs.h"
#include "quorvel/workers/envlease.h"
#include "quorvel/rendercore/math/mathtypeset.h"
#include "quorvel/rendercore/text/userfonts.h"
#include "quorvel/envs/interpreterpath.h"
#include "quorvel/rendercore/routes.h"
#include "quorvel/workers/databinding.h"
#include "quorvel/workers/envdecision.h"
#include "quorvel/workers/envswitch.h"
#include "quorvel/workers/error_payload.h"
#include "quorvel/workers/execsetup.h"
#include "quorvel/workers/executionwatch.h"
#include "quorvel/workers/pool.h"
#include "quorvel/workers/launchctx.h"
#include "quorvel/workers/failures.h"
#include "quorvel/rendercore/text/richtext.h"
#include "quorvel/workers/render_observers.h"
#include "quorvel/workers/shadowscript.h"
#include "quorvel/workers/routes.h"
#include "quorvel/workers/supervised_session.h"
#include "quorvel/workers/worker_services.h"
#include "quorvel/workers/runrecords.h"
#include "quorvel/workers/workdir.h"
#include "quorvel/workers/workerpython.h"
#include "quorvel/workers/overrides.h"
#include "quorvel/workers/panel_door.h"
#include "quorvel/workers/writeback.h"
#include "quorvel/host/housekeeping.h"
#include "quorvel/host/msixmigrate.h"
#include "quorvel/native/handoff.h"
#include "quorvel/native/nativeprep.h"
#include "quorvel/native/runcli.h"
#include "quorvel/prep/preparation.h"
#include "quorvel/prep/prepsession.h"
#include "quorvel/native/runcodes.h"
#include "quorvel/native/nativeevidence.h"
#include "quorvel/native/nativeregistry.h"
#include "quorvel/export/figureserial.h"

#include <filesystem>
#include <map>
#include <mutex>

namespace quorvel::wiring {

namespace fs = std::filesystem;
using core::Json;

namespace {

http::App& assemble() {
  // The process's application is never destroyed: detached threads (the
  // signal waiter, event streams, request threads) may still reach it while
  // the process exits.
  static http::App& a = *new http::App;
  // Every hook's state before anything is installed; the check at the end
  // compares the assembled engine with the ledger of hooks.
  hookledger::take_defaults();
  http::install_session_security(a, [] { return http::session_state(); });
  http::install_request_log(a);
  install_error_answers(a);
  http::register_webui_routes(a);
  http::register_panel_routes(a);
  http::register_version_routes(a);
  http::install_events(a);
  http::register_project_routes(a);
  http::register_tutorial_routes(a);
  http::register_saveas_route(a);
  http::register_registry_routes(a);
  http::register_host_service_routes(a);
  http::register_preview_routes(a);
  http::register_history_routes(a);
  http::register_workdir_routes(a);
  layout::register_layout_routes(a);
  publication::register_publication_routes(a);
  install_publication_services();
  pool::install_supervised_sessions();
  install_project_lifecycle();
  http::register_render_routes(a);
  exportroutes::register_export_routes(a);
  http::register_handoff_routes(a);
  http::register_native_routes(a);
  rendercore::register_font_routes(a, []() -> std::optional<std::string> {
    auto ctx = http::ctx_or_none();
    if (!ctx) return std::nullopt;
    return ctx->path.string();
  });
  install_formula_services();
  install_font_hints();
  install_pool_wiring();
  http::register_script_input_routes(a);
  install_script_inputs();
  install_failure_facts();
  install_dependency_facts();
  install_converted_script_deps();
  install_probe_port();
  install_run_configurations();
  install_render_observers();
  svgexecution::install();
  install_snapshot_binding();
  http::register_environment_routes(a);
  http::register_prep_routes(a);
  http::register_dependency_routes(a);
  install_environment_services();
  install_dependency_repair();
  install_preparation();
  install_repair_offers();
  install_prep_followups();
  install_write_back();
  http::register_remap_routes(a);
  http::register_script_edit_routes(a);
  install_input_remap();
  install_script_edits();
  http::register_runtime_asset_routes(a);
  install_runtime_assets();
  install_native_sessions();
  // A hook left at its default fails the start here, never a request later.
  hookledger::check();
  return a;
}

}  // namespace

http::App& app() {
  static http::App& a = assemble();
  return a;
}

void install_snapshot_binding() {
  // Layout saves bind their panels to archived figure snapshots first.
  layouts::Services s = layouts::services();
  s.bind_figure_snapshots = [](Json& doc) {
    Json r = svgexecution::bind_document(doc);
    layouts::SnapshotBinding b;
    b.warnings = r["warnings"];
    b.references = r["references"];
    return b;
  };
  // A project package holds the figure snapshots its layout is bound to.
  s.package_snapshots = [](const Json& doc, const fs::path& staging_store) {
    return svgexecution::package_snapshots(doc, staging_store);
  };
  // Version sketches show a rich text in its readable form.
  s.glance_text = [](const std::string& text, const std::string& format) {
    return rendercore::richtext::glance_text(text, format);
  };
  layouts::set_services(s);
}

namespace {

// The interpreter the tests and the tutorial use, offered in a source
// checkout only.
std::optional<std::string> own_interpreter() {
  if (runtime::is_frozen()) return std::nullopt;
  return std::string("/usr/bin/python3");
}

}  // namespace

void install_formula_services() {
  rendercore::mathtypeset::Services s;
  s.builtin_interpreter = [] { return runtime::bundled_python(); };
  s.probe_args = [](const std::string&, bool builtin) { return runtime::probe_args(builtin); };
  s.probe_env = [](const std::string& python, bool builtin) { return runtime::probe_env(python, builtin); };
  // The interpreter the project's figures would run in, as far as settings
  // and files tell: the explicit choice, the project's remembered one, else
  // the first interpreter of the default chain that exists.
  s.project_interpreter = [](const std::string& project) -> std::optional<std::string> {
    std::string python = workerpython::likely_worker_python(project);
    if (python.empty()) return std::nullopt;
    return python;
  };
  // A source checkout types formulas with the interpreter the tests and
  // the tutorial use, when it has matplotlib.
  s.own_interpreter = own_interpreter;
  rendercore::mathtypeset::set_services(std::move(s));
}

void install_font_hints() {
  namespace uf = rendercore::userfonts;
  uf::HintServices h;
  // Matplotlib's font folder as the interpreter itself says, started as
  // every child of it is (its Conda activation included).
  h.reported_font_dirs = [](const std::string& python) -> std::vector<fs::path> {
    auto bundled = runtime::bundled_python();
    const bool is_bundled = bundled && interpreterpath::same_python(*bundled, python);
    auto dir = runtime::matplotlib_font_dir(python, is_bundled, launcher::activating());
    if (!dir) return {};
    return {*dir};
  };
  h.project_interpreter = [](const std::string& project) -> std::optional<std::string> {
    std::string python = workerpython::likely_worker_python(project);
    if (python.empty()) return std::nullopt;
    return python;
  };
  uf::set_hint_services(std::move(h));
  // Registered now, found later: nothing is run or walked at start; the
  // interpreters are asked, and the folders searched, when a face is
  // first looked up.
  uf::default_locator().add_hint_dirs_later([] {
    std::vector<fs::path> dirs{uf::approved_font_dir()};
    if (auto b = runtime::bundled_python()) uf::register_interpreter_hints(*b);
    if (auto own = own_interpreter()) uf::register_interpreter_hints(*own);
    return dirs;
  });
}

void install_error_answers(http::App& a) {
  pool::install_worker_error_answer(a);
  http::install_refresh_error_answer(a);
  rendercore::install_backend_error_answer(a);
  http::install_native_error_answer(a);
  http::install_error_handlers(a);
}

void install_publication_services() {
  // Strict inspection of exports takes its thresholds from the profile
  // store; an unknown id is an error there, never the default.
  artifactinspect::services().resolve_spec = [](const std::optional<std::string>& id) {
    return profilestore::resolve_spec(id.value_or(""));
  };
}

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

void install_script_inputs() {
  // The broker's windows: the events of a project's windows and the test
  // whether one of them answers (a stream opened with answers=1 that
  // reported the project through /api/script_input/listen).
  inputpending::Frontend f;
  f.publish = [](const std::string& event, const fs::path& project, const Json& data) {
    http::publish_script_input(event, project, data);
  };
  f.has_answerer = [](const fs::path& project) { return http::has_script_input_answerer(project); };
  inputpending::set_frontend(std::move(f));
  // Every build of both control planes is served, and a successful one
  // binds the answers it used as its transcript.
  pool::Services s = pool::services();
  s.serving_inputs = [](pool::WorkerSession& session, const std::function<void()>& build) {
    inputbroker::serving(session, build);
  };
  s.inputs_finished = [](pool::WorkerSession& session, const Json& records) { inputbroker::finished(session, records); };
  pool::set_services(s);
  // A trial run's diagnostic counts what happened to its questions.
  probe::set_input_facts_projection([](const Json& facts) { return inputbroker::facts_projection(facts); });
  // Changed answers make a script's data binding, and so a prepared run,
  // stale.
  databinding::set_script_inputs_digest(
      [](const fs::path& project, const std::string& script) { return scriptanswers::digest(project, script); });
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

void install_dependency_facts() {
  pool::Services s = pool::services();
  // A missing module is worth an install offer only when a trusted source
  // names its distribution and pip can provide it.
  s.mappable_to_distribution = [](const std::string& module) {
    return !depresolve::not_pip_installable(module) && depresolve::curated_distribution(module).has_value();
  };
  s.host_stdlib = []() -> const std::set<std::string>& { return stdlibnames::host_stdlib(); };
  pool::set_services(s);
  // The raster-output hints see the local files a script reaches through
  // the import scan.
  rasterhint::set_import_scan([](const fs::path& root, const std::string& script) {
    const importscan::ScanResult r = importscan::scan(root, script);
    rasterhint::ImportScanFacts f;
    f.files = r.files;
    f.truncated = r.truncated;
    f.problems = !r.problems.empty();
    f.dynamic = !r.dynamic.empty();
    return f;
  });
}

void install_converted_script_deps() {
  convertdeps::Joint j;
  j.plan_for = [](const fs::path& project, const std::string& script, const std::vector<std::string>& extra) {
    return jointprep::joint_plan_for(project, script, std::nullopt, "", extra).plan;
  };
  j.worker_python = [](const fs::path& project, const std::string& script) {
    return workerpython::resolve_worker_python(project.string(), script);
  };
  j.target_for = [](const fs::path& project, const std::string& script) {
    return jointprep::joint_target_for(project, script).kind;
  };
  j.create_plan = [](const fs::path& project, const std::string& script, const std::string& target,
                     const std::vector<std::string>& extra) {
    jointprep::CreateOptions o;
    o.target_kind = target;
    o.extra_imports = extra;
    auto plan = jointprep::create_joint_plan(project, script, o);
    convertdeps::BoundPlan b;
    b.plan_id = plan->plan_id;
    b.requirements = plan->requirements;
    b.impact_digest = plan->impact_digest();
    b.target = plan->target_kind;
    b.creates_environment = plan->creates_environment;
    b.modifies_user_environment = plan->modifies_user_environment;
    b.downloads_python = !plan->private_python.is_null();
    if (b.downloads_python) {
      const Json bytes = plan->private_python.value("download_bytes", Json(0));
      b.download_bytes = bytes.is_number_integer() ? bytes.get<long long>() : 0;
    }
    return b;
  };
  j.discard_plan = [](const std::string& id) { jointprep::discard_plan(id); };
  j.register_cancel = [](const std::string& id) { deprepair::register_cancel(id); };
  j.remove_cancel = [](const std::string& id) {
    std::lock_guard<std::recursive_mutex> g(deprepair::repair_lock());
    deprepair::drop_cancel(id);
  };
  j.cancel = [](const std::string& id) { return jointprep::cancel_status(id); };
  j.prepare = [](const std::string& id, const std::string& digest) {
    return jointprep::prepare(id, nullptr, false, Json(digest));
  };
  convertdeps::set_joint(std::move(j));
}

namespace {

std::optional<execsetup::RunSelection> run_selection(const Json& run) {
  if (!run.is_object()) return std::nullopt;
  std::vector<std::string> argv;
  if (run.contains("argv") && run["argv"].is_array())
    for (const auto& a : run["argv"])
      if (a.is_string()) argv.push_back(a.get<std::string>());
  return execsetup::RunSelection(core::json_str(run, "config_id"), argv, core::json_bool(run, "sensitive"));
}

pool::SessionPtr session_of(const probe::Worker& w) { return std::static_pointer_cast<pool::WorkerSession>(w); }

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

void install_preparation() {
  preparation::Services s;
  // The interpreter a project pins before a run, from dependency repair's
  // decider (project-controlled candidates are not measured at planning).
  s.decide_environment = [](const fs::path& project, const std::string& script, bool project_exec) {
    return envdecider::decide_environment_pinned(project.string(), script, project_exec);
  };
  s.project_check_pending = [](const fs::path& project, const std::string& script, const Json& joint_plan) {
    return envdecider::project_check_pending(project.string(), script, joint_plan);
  };
  s.static_joint_plan = [](const fs::path& project, const std::string& script) -> Json {
    auto plan = prerungate::static_plan_payload(project, script);
    return plan ? *plan : Json(nullptr);
  };
  // The pre-run gate's payload, and otherwise the dependency offer the
  // dependencies check reads.
  s.gate = [](const fs::path& project, const std::string& script) -> Json {
    try {
      auto g = prerungate::gate(project, script);
      return g ? *g : Json(nullptr);
    } catch (const std::exception& e) {
      log::info("quorvel.wiring", "依赖预检无法判断: %s", std::string(e.what()));
      return nullptr;
    }
  };
  s.preparation_offer = [](const fs::path& project, const std::string& script) -> Json {
    try {
      auto o = prerungate::preparation_offer(project, script);
      return o ? *o : Json(nullptr);
    } catch (const std::exception& e) {
      log::info("quorvel.wiring", "依赖准备提议无法形成: %s", std::string(e.what()));
      return nullptr;
    }
  };
  s.dependency_intents = [](const fs::path& project, const std::string& script) {
    auto intents = depintents::declared_intents(project, script);
    Json out{{"intents", Json::array()}, {"conflicts", Json::array()}};
    for (const auto& i : intents) out["intents"].push_back(i.to_payload());
    for (const auto& c : depintents::conflicts(intents)) out["conflicts"].push_back(c.to_payload());
    return out;
  };
  s.project_epoch = [](const fs::path& project) { return nativeregistry::registry().project_epoch(project.string()); };
  preparation::set_services(s);

  http::PrepRouteServices r = http::prep_route_services();
  // The input question a session's script waits on, answered through the
  // script-input routes under the same id.
  r.pending_question = [](const fs::path& project, const std::string& script, const std::string& run_config) -> Json {
    for (const auto& p : inputpending::of_project(project))
      if (p->script == script && p->run_config.value_or("") == run_config) return p->public_view();
    return nullptr;
  };
  r.fill_runtime_cache = [](const std::shared_ptr<void>& session) {
    auto s = std::static_pointer_cast<pool::WorkerSession>(session);
    if (!s) return;
    svgexecution::queue_capture(s);
    materialize::materialize_native(s);
  };
  // The confirmed dependency job of a session: started or joined by the
  // joint preparation, its snapshots on the events stream and frozen as
  // task diagnostics by the shared sink, then to the session.
  r.start_dependency_job = [](const fs::path& project, const std::string& script, const std::string& digest,
                              const std::string& target_kind, const std::string& module,
                              const std::string& scope_policy, const std::function<void(const Json&)>& on_event) {
    try {
      auto a = jointprep::start_confirmed(project, script, Json(digest), target_kind, module, scope_policy,
                                          depprogress::event_sink(http::project_id(project), on_event));
      return Json{{"plan_id", a.plan_id}, {"started", a.started}, {"joined", a.joined}, {"progress", a.progress}};
    } catch (const deprepair::RepairError& e) {
      throw Error(e.code(), e.message(), e.status(), e.extra());
    }
  };
  r.job_running = [](const std::string& plan_id) { return deprepair::is_running(plan_id); };
  r.end_older_native_runs = [](const fs::path& project, const std::string& script, long long launch_order) {
    nativeregistry::registry().cancel_project(project.string(), script, launch_order);
  };
  // A native plan runs as a desktop-owned run of the user's own Python.
  r.native_run = [](const preparation::PlanPtr& plan, const std::function<void()>& before_retry) {
    return nativeprep::run(plan, before_retry);
  };
  r.cancel_job = [](const std::string& plan_id) { return jointprep::cancel_status(plan_id); };
  // The listed session a native plan launched, and what its script read.
  r.native_run_of = [](const fs::path& project, const std::string& plan_id) {
    http::PrepRouteServices::NativeRun out;
    for (const auto& s : nativeregistry::registry().list(project.string()))
      if (s->owner() && s->launch_id == plan_id) {
        out.session = s;
        out.observed_inputs = s->observed_inputs();
      }
    return out;
  };
  r.end_native_session = [](const std::shared_ptr<void>& session) {
    nativeprep::end_session(std::dynamic_pointer_cast<nativesession::NativeSession>(
        std::static_pointer_cast<pool::WorkerSession>(session)));
  };
  http::set_prep_route_services(r);

  // The native sessions' cancel route cancels the plan of a desktop-owned
  // run (its launch id is the plan id).
  http::set_native_plan_canceller([](const std::string& launch_id) { preparation::service().cancel_plan(launch_id); });
  // Closing a project cancels its preparations.
  http::LifecycleHooks lh = http::lifecycle_hooks();
  lh.cancel_preparations = [](const std::string& project_id) { preparation::service().cancel_project(project_id); };
  http::set_lifecycle_hooks(lh);
}

void install_prep_followups() {
  prepfollow::Services s = prepfollow::services();
  s.repair_offer = [](const fs::path& project, const std::string& script, const std::string& module) {
    return singlerepair::offer(project, script, module, nullptr);
  };
  s.preview_impact = [](const fs::path& project, const std::string& script, const std::string& module,
                        const std::string& target_kind) {
    return jointprep::preview_impact(project, script, module, target_kind);
  };
  s.python_failure = [](const std::string& script, const Json& error, const Json& not_used) -> Json {
    auto f = pyversionfix::failure_from_report(script, error, not_used);
    return f ? *f : Json(nullptr);
  };
  // The change plan travels as a record: its public keys for the report,
  // the rest for carrying it out.
  s.plan_python_change = [](const Json& failure, const fs::path& project) -> Json {
    auto p = pyversionfix::plan_python_change(failure, project);
    if (!p) return nullptr;
    Json out = p->public_payload();
    out["plan"] = Json{{"from_version", p->from_version}, {"to_version", p->to_version}, {"base", p->base},
                       {"download_bytes", p->download_bytes}, {"code", p->code},         {"project", p->project},
                       {"script", p->script},   {"private_origin", p->private_origin}, {"base_python", p->base_python}};
    return out;
  };
  s.apply_python_change = [](const Json& change, const std::function<void(const Json&)>& progress,
                             const std::shared_ptr<std::atomic<bool>>& cancel) {
    const Json& r = change.at("plan");
    pyversionfix::PythonChangePlan p;
    p.from_version = core::json_str(r, "from_version");
    p.to_version = core::json_str(r, "to_version");
    p.base = core::json_str(r, "base");
    p.download_bytes = r.value("download_bytes", 0LL);
    p.code = core::json_str(r, "code");
    p.project = core::json_str(r, "project");
    p.script = core::json_str(r, "script");
    p.private_origin = core::json_str(r, "private_origin");
    p.base_python = core::json_str(r, "base_python");
    return pyversionfix::apply_python_change(p, progress, cancel);
  };
  // The target of a version failure: an existing healthy environment of a
  // fitting version from the environment advice, else the highest minor
  // the failure admits.
  s.python_switch_target = [](const fs::path& project, const std::string& script, const Json& error,
                              const Json& not_used, const std::string&) -> Json {
    Json out{{"to", nullptr}, {"env", nullptr}};
    auto f = pyversionfix::failure_from_report(script, error, not_used);
    if (!f) return out;
    auto span = pyversionfix::required_span(*f, project);
    if (!span) return out;
    const auto minors = span->minors();
    if (minors.empty()) return out;
    out["to"] = pyversionfix::minor_text(minors.front());
    const std::string patch = span->patch_spec();
    const Json picked = prepremedy::switch_environment(
        envadvice::recommend(project, script),
        [&](int major, int minor, const std::string& full) {
          return span->contains({major, minor}) && pyversionfix::full_version_ok(full, patch);
        },
        project.filename().string());
    return picked.is_null() ? out : picked;
  };
  // Packages go in without a card where a converted script's would: the
  // automatic-install switch is on and the environment is the managed one
  // or holds the user's standing consent.
  s.auto_install_allowed = [](const std::string& interpreter, const std::string& env_source) {
    return convertdeps::enabled() && convertdeps::consented(convertdeps::describe_env(interpreter, env_source));
  };
  prepfollow::set_services(s);
  fixrouter::set_services({[](const std::string& distribution) { return convertdeps::in_allowlist(distribution); }});
}

void install_runtime_assets() {
  // Rendered runtime figures keep their previews in the runtime cache.
  materialize::Services m = materialize::services();
  m.materialize = [](const fs::path& project, const Json& descriptor, const fs::path& svg,
                     const std::optional<std::string>& hash, bool fresh) {
    return runtimeasset::materialize(project, descriptor, svg, hash, fresh);
  };
  materialize::set_services(m);
  // Who renders a runtime panel follows the profile its cache recorded.
  renderauth::set_runtime_metadata_loader([](const std::string& project, const std::string& asset_id) {
    return runtimeasset::load_metadata(project, asset_id);
  });
}

namespace {

// The user's choice of an interpreter for a project, as the project record.
bool remember_user_choice(const fs::path& root, const std::string& python, const std::string& trigger,
                          const std::string& module, const Json& health) {
  projectenv::RememberArgs r;
  r.python = python;
  r.automatic = false;
  r.trigger = trigger;
  r.module = module;
  r.health = health;
  return projectenv::remember(root, r);
}

}  // namespace

void install_dependency_repair() {
  envadvice::Services a = *envadvice::services();
  a.unless_installing = [](const fs::path& root, const std::function<void()>& f) {
    deprepair::unless_installing(root, f);
  };
  envadvice::set_services(a);
  http::CoreServices cs = http::core_services();
  cs.note_missing_dependency = [](const fs::path& project, const std::string& script, const std::string& module,
                                  const std::string& python_source, const Json& project_env, const Json& offer) {
    depprogress::note_missing_dependency(project, script, module, python_source, project_env, offer);
  };
  cs.note_missing_command_of = [](const fs::path& project, const Json& holder) {
    return depprogress::note_missing_command_of(project, holder);
  };
  http::set_core_services(cs);
}

void install_repair_routes() {
  // The single-package, gate and rebuild routes beside the joint ones.
  http::RepairRouteServices r;
  r.create_plan = [](const fs::path& project, const std::string& script, const std::string& module,
                     const std::string& target, const std::string& distribution) {
    return singlerepair::create_plan(project, script, module, target, distribution)->to_payload();
  };
  r.plan_project = [](const std::string& id) -> std::optional<std::string> {
    if (auto plan = singlerepair::get_plan(id)) return plan->project;
    return std::nullopt;
  };
  r.install_async = [](const std::string& id, const deprepair::ProgressListener& listener, const Json& digest) {
    return singlerepair::install_async(id, listener, digest);
  };
  r.preparation_offer = [](const fs::path& project, const std::string& script) -> Json {
    auto offer = prerungate::preparation_offer(project, script);
    return offer ? *offer : Json(nullptr);
  };
  r.skip_preparation = [](const fs::path& project, const std::string& script) {
    prerungate::skip_preparation(project, script);
  };
  r.resolve_rebuild_offer = [](const std::string& id, const Json& origin, const Json& bytes) -> Json {
    auto offer = singlerepair::resolve_rebuild_offer(id, origin, bytes);
    return offer ? *offer : Json(nullptr);
  };
  r.claim_rebuild_progress_id = [](const std::optional<std::string>& raw) {
    return singlerepair::claim_rebuild_progress_id(raw);
  };
  r.start_rebuild = [](const fs::path& project, const deprepair::ProgressListener& listener, const std::string& id,
                       const std::string& offer_id, const Json& origin, const Json& bytes) {
    singlerepair::start_rebuild(project, listener, id, offer_id, origin, bytes);
  };
  http::set_repair_route_services(std::move(r));
}

void install_repair_offers() {
  // A render that failed for a missing package answers the single-package
  // offer; a confirmed start for a module forms a single-package plan.
  http::CoreServices cs = http::core_services();
  cs.repair_offer = [](const fs::path& project, const std::string& script, const std::string& module,
                       const Json& details) -> std::optional<Json> {
    return singlerepair::offer(project, script, module, details);
  };
  http::set_core_services(cs);
  singlerepair::install_flow();
  install_repair_routes();
  // An automatic switch to a user environment is announced to the pages
  // of every open project at that folder.
  envdecider::on_user_environment_adopted([](const std::string& project, const Json& entry) {
    http::publish_user_environment_adopted(project, entry);
  });
  // The environment routes map a user-environment id of the dependency
  // dialog back to its interpreter and measure it again before adopting.
  envroutes::Services r = envroutes::installed_services();
  r.user_environment_python = [](const fs::path& root, const std::optional<std::string>& script,
                                 const std::string& id) {
    return prerungate::user_environment_python(root, script.value_or(""), id);
  };
  r.recheck_user_environment = [](const fs::path& root, const std::optional<std::string>& script,
                                  const std::string& id) {
    return prerungate::recheck_user_environment(root, script.value_or(""), id);
  };
  envroutes::set_services(r);
  // Prewarming waits for the project's own interpreter decision, and for a
  // script whose worker start would first need an environment decision;
  // both are judged from settings and file states only.
  panel_door::DoorServices d = panel_door::services();
  d.project_decided = [](const fs::path& project) {
    return workerpython::peek_project_resolution(project.string()).has_value();
  };
  d.needs_decision = [](const fs::path& project, const std::string& script) {
    return !pool::environment_decision_is_noop(project.string(), script);
  };
  panel_door::set_services(d);
}

void install_environment_services() {
  // Candidate evaluation: the health probe, generations, launch contexts
  // and ROOT overlay identities.
  candidates::Services c;
  c.probe = [](const candidates::ProbeRequest& r) {
    healthprobe::ProbeArgs a;
    a.python = r.python;
    a.modules = r.modules;
    a.bundled = r.bundled;
    if (r.spec_mode) {
      a.import_mode = "spec";
      a.project_root = r.project_root;
    }
    a.env_overlay = r.overlay;
    return healthprobe::probe_environment(a);
  };
  c.generation = [](const std::string& p) { return projectenv::environment_generation(p); };
  c.launch_context_key = [](const std::string& p) { return launcher::context_key(p); };
  c.overlay_identity = [](const Json& o) { return rootenv::key_of(o); };
  c.overlay_generation = [](const Json& o) { return rootenv::generation_of(o); };
  c.overlay_label = [](const Json& o) { return rootenv::label_of(o); };
  candidates::set_services(c);
  userenvs::set_system_candidates([](scanbudget::Budget* budget) {
    std::vector<std::string> out;
    for (const auto& [python, source] : workerpython::system_python_candidates(budget)) out.push_back(python);
    return out;
  });
  projectenv::add_reset_hook([] { userenvs::reset_cache(); });
  // The fallback venv counts as the engine's own environment, never as an
  // explicit choice.
  workerpython::Hooks wh = workerpython::installed_hooks();
  wh.fallback_venv_python = []() -> std::optional<std::string> { return bootstrap::venv_python().string(); };
  wh.is_managed_python = [](const std::string& project, const std::string& python) {
    return managedenv::is_managed_python(project, python);
  };
  workerpython::set_hooks(wh);

  bootstrap::Services b;
  b.control_plane = [] { return pool::control_plane(); };
  b.find_worker_python = [] {
    auto r = workerpython::select_worker_python();
    return bootstrap::Chosen{r.python, r.source};
  };
  b.chain_candidates = [] {
    std::vector<bootstrap::ChainCandidate> out;
    if (auto e = workerpython::worker_python_env()) out.push_back({*e, workerpython::SOURCE_ENV_OVERRIDE});
    if (auto p = config::worker_python()) out.push_back({*p, workerpython::SOURCE_CONFIGURED});
    if (auto r = runtime::bundled_python()) out.push_back({*r, workerpython::SOURCE_BUNDLED});
    for (const auto& [python, source] : workerpython::system_python_candidates()) out.push_back({python, source});
    return out;
  };
  b.reset_worker_python = [] { workerpython::reset_worker_python(); };
  bootstrap::set_services(b);

  // The interpreter clues of a project, read from the disk without
  // starting anything: its own venvs, the remembered interpreter, the user
  // environments that discovery finds (no login shell asked, links not
  // followed) and the system interpreters.
  projscan::Sources ps;
  ps.project_venvs = [](const fs::path& root, const std::optional<std::string>& script, scanbudget::Budget* budget) {
    std::vector<Json> out;
    for (const auto& venv : projectenv::discover(root, script, budget))
      if (auto python = projectenv::interpreter_of(venv, root))
        out.push_back({{"python", python->string()}, {"label", venv.filename().string()}});
    return out;
  };
  ps.remembered_record = [](const fs::path& root) -> std::optional<Json> {
    Json rec = projectenv::remembered_record(root, true);
    if (!rec.is_object()) return std::nullopt;
    return rec;
  };
  ps.user_environments = [](const fs::path& root, const std::optional<std::string>& script,
                            scanbudget::Budget* budget) {
    userenvs::DiscoverOptions o;
    o.script = script;
    o.login_shell = userenvs::LoginShell::CachedOnly;
    o.no_follow = true;
    o.budget = budget;
    std::vector<Json> out;
    for (const auto& c : userenvs::discover(root, o))
      out.push_back({{"python", c.python}, {"source", c.source}, {"label", c.label}});
    return out;
  };
  ps.system_candidates = [](scanbudget::Budget* budget) {
    std::vector<Json> out;
    for (const auto& c : userenvs::system_candidates(budget)) out.push_back({{"python", c.python}});
    return out;
  };
  ps.env_id = [](const std::string& python) { return projectenv::env_id(python); };
  ps.fingerprint = [](const std::string& python) { return projectenv::interpreter_fingerprint(python); };
  ps.declared_intents = [](const fs::path& root, const std::optional<std::string>& script, bool no_follow) {
    Json out = Json::array();
    for (const auto& intent : depintents::declared_intents(root, script, no_follow)) out.push_back(intent.to_payload());
    return out;
  };
  projscan::set_sources(ps);

  envadvice::Services a;
  // The candidate rows of a project: the private form of its environment
  // evidence.
  a.candidate_rows = [](const fs::path& root, const std::optional<std::string>& script) {
    return projscan::environment_evidence(root, script, nullptr, true)["candidates"];
  };
  a.inspection_scope = [](const std::string& python, const std::function<void()>& f) {
    envlease::Inspecting scope(python);
    f();
  };
  a.shutdown_project_workers = [](const fs::path& root) { pool::shutdown_all(root.string()); };
  a.bundled_python = [] { return runtime::bundled_python(); };
  a.remembered_record = [](const fs::path& root) { return projectenv::remembered_record(root); };
  a.adoption_mode = [] { return projectenv::adoption_mode(); };
  a.explicit_worker_python = []() -> std::optional<std::pair<std::string, std::string>> {
    auto e = workerpython::explicit_worker_python();
    if (!e) return std::nullopt;
    return std::make_pair(e->python, e->source);
  };
  a.executable_key = [](const std::string& p) { return projectenv::executable_key(p); };
  a.probe = [](const envadvice::ProbeArgs& p) {
    healthprobe::ProbeArgs h;
    h.python = p.python;
    if (!p.module.empty()) h.module = p.module;
    h.modules = p.modules;
    h.bundled = p.bundled;
    h.timeout = p.timeout_s;
    return healthprobe::probe_environment(h);
  };
  a.remember = remember_user_choice;
  // The imports a candidate must provide: the static plan's needed and
  // unknown names (no interpreter is measured).
  a.script_import_names = [](const fs::path& root, const std::string& script) {
    return depplan::script_import_names(root, script);
  };
  a.reset_worker_python = [] { workerpython::reset_worker_python(); };
  envadvice::set_services(a);

  envroutes::Services r;
  r.unless_mutating = [](const std::function<void()>& f) { envlease::unless_mutating(f); };
  r.lease_key = [](const std::string& python) { return envlease::env_key_of(python); };
  // A resolution failure reaches the routes with the explicit record of
  // the choice that failed in its params.
  auto with_explicit = [](const pool::WorkerError& e) {
    Json params = e.params().is_object() ? e.params() : Json::object();
    if (e.extra.contains("explicit")) params["explicit"] = e.extra["explicit"];
    return quorvel::Error(e.code(), e.what(), e.status(), params);
  };
  r.peek_project_resolution = [with_explicit](const fs::path& root)
      -> std::optional<std::pair<std::string, std::string>> {
    try {
      auto p = workerpython::peek_project_resolution(root.string());
      if (!p) return std::nullopt;
      return std::make_pair(p->python, p->source);
    } catch (const pool::WorkerError& e) {
      throw with_explicit(e);
    }
  };
  r.select_worker_python = [with_explicit] {
    try {
      auto p = workerpython::select_worker_python();
      return std::make_pair(p.python, p.source);
    } catch (const pool::WorkerError& e) {
      throw with_explicit(e);
    }
  };
  r.source_label = [](const std::string& source) { return workerpython::label_of(source); };
  r.record_state = [](const fs::path& root) { return projectenv::state(root); };
  r.project_venvs = [](const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& v : projectenv::discover(root)) {
      fs::path rel = v.lexically_normal().lexically_relative(root.lexically_normal());
      if (!rel.empty() && *rel.begin() != "..") out.push_back(rel.generic_string());
    }
    return out;
  };
  r.contained_file = [](const fs::path& root, const std::string& p) -> std::optional<std::string> {
    auto c = projectenv::contained_file(root, p);
    if (!c) return std::nullopt;
    return c->string();
  };
  // The default-chain record counts as saved only when it reads back; an
  // unsaved one leaves no in-process conclusion behind either.
  r.remember_default = [](const fs::path& root) {
    projectenv::remember_default(root);
    if (projectenv::uses_default_chain(root)) return true;
    projectenv::reset_cache(root);
    return false;
  };
  r.remember = remember_user_choice;
  r.workdir_state = [](const fs::path& root) { return workdir::state(root.string()); };
  r.managed_state = [](const fs::path& root) { return managedenv::state(root); };
  // A project's managed environment left in an older packaged install's
  // private area is taken over once, after its own check.
  managedenv::set_adoption({[](const std::vector<std::string>& parts,
                               const std::function<bool(const fs::path&)>& check) {
                              return msixmigrate::adopt_dir(parts, check);
                            },
                            [](const std::string& home) { return msixmigrate::base_runtime_available(home); }});
  r.input_remap_state = [](const fs::path& root) { return inputremap::state(root); };
  // Clearing a project's choice forgets its unreadable-installation notes.
  r.forget_unreadable_notes = [](const fs::path& root) { pool::reset_unreadable_installs(root.string()); };
  envroutes::set_services(r);
}

void install_run_command() {
  // The desktop app is the hand-off's: its lookup, and its start or second
  // launch on the project with the native id (a launch failure throws).
  runcli::DesktopHooks h;
  h.find_desktop_app = [] { return handoff::find_desktop_app(); };
  h.wake_desktop = [](const std::string&, const std::string& project_root, const std::string& native_id) {
    handoff::Target t{project_root, std::nullopt, std::nullopt, native_id};
    handoff::launch(t, "desktop");
  };
  runcli::set_desktop_hooks(h);
}

void install_open_command() {
  install_run_command();
  // A trial run in this process when no engine answers: the engine's own
  // assembly (pool, probe port, registration), then the script's workers
  // are shut down so that none outlives the command.
  // The previews the trial run's warm worker already drew become the
  // figures' runtime cache entries (no second run of the script).
  handoff::set_local_probe([](const fs::path& project, const std::string& script) {
    app();
    Json result;
    probe::Worker built;
    try {
      probe::ProbeOptions o;
      o.on_built = [&built](const probe::Worker& w, const std::string&) { built = w; };
      result = probe::probe_and_register(project, script, "medium", o);
      auto session = session_of(built);
      if (core::json_bool(result, "registered") && session && result.contains("descriptors") &&
          result["descriptors"].is_array()) {
        for (const auto& d : result["descriptors"]) {
          const std::string stem = core::json_str(d, "stem");
          if (stem.empty()) continue;
          try {
            runtimeasset::materialize(project, d, session->svg_path(stem), materialize::variant_hash(Json::array()),
                                      true);
          } catch (const std::exception& e) {
            log::warning("quorvel.runtime", "试运行的图没能写入运行时图缓存: %s: %s", stem, std::string(e.what()));
          }
        }
      }
    } catch (...) {
      pool::shutdown_all(project.string(), true);
      throw;
    }
    pool::shutdown_all(project.string(), true);
    return result;
  });
}

void install_input_remap() {
  // Every worker start, direct or supervised, takes the project's rules
  // with their generation in one snapshot; the pool compares generations
  // without the project mutex. A failed build's missing-data payload and
  // a native reader's miss come from the static analysis.
  pool::Services s = pool::services();
  s.remap_snapshot = [](const std::string& project) { return inputremap::snapshot(project); };
  s.missing_input_payload = [](const std::string& script, const std::string& project, const Json& fact,
                               const std::string& channel) {
    return inputremap::payload_for(script, project, fact, nullptr, channel);
  };
  s.native_miss = [](const std::string& script, const std::string& project, const Json& fact) {
    return inputremap::native_miss(script, project, fact);
  };
  pool::set_services(s);
  pool::PoolHooks h = pool::pool_hooks();
  h.remap_generation = [](const std::string& project) { return inputremap::generation(project); };
  pool::set_pool_hooks(h);
  // After a render (or a failed one that captured nothing) the script's
  // stems are registered again when they were found under other rules.
  panel_door::DoorServices d = panel_door::services();
  d.resync_registration = [](const fs::path& project, const std::string&, const panel_door::Renderer& renderer) {
    http::ProjectPtr ctx = http::ctx_or_none();
    if (!ctx || fs::weakly_canonical(ctx->path) != fs::weakly_canonical(project)) {
      ctx = nullptr;
      for (const auto& p : http::ProjectTable::instance().in_opening_order())
        if (fs::weakly_canonical(p->path) == fs::weakly_canonical(project)) ctx = p;
    }
    return remapchange::resync_registration(ctx, renderer);
  };
  // Every render attempt that ran the script is noted for the environment
  // job diagnostics: the interpreter source and environment generation.
  d.note_render_environment = [](const fs::path& project, const panel_door::Renderer& renderer) {
    envdiag::record_render(project, renderer->python_source, renderer->python_generation);
  };
  panel_door::set_services(d);
}

void install_script_edits() {
  scriptedit::Services s;
  // Coding-agent editing sessions (AI tasks) are not built in this engine,
  // so no agent can be working on a script: the busy check answers no.
  // The AI session bridge fills this when it lands.
  s.script_busy = [](const fs::path&) { return false; };
  scriptedit::set_services(std::move(s));
}

}  // namespace quorvel::wiring

namespace quorvel::wiring {

void install_native_sessions() {
  // A native panel renders through the live session that holds its figure.
  renderauth::set_native_route([](const std::string& root, const std::string& script, const std::string& stem) {
    return pool::SessionPtr(nativeregistry::registry().route_for(root, script, stem));
  });
  nativeregistry::registry().set_on_change(
      [](const nativesession::SessionPtr& s, const Json& event) { http::native_session_event(s, event); });
  // What a desktop-owned session observed its finished script read.
  materialize::Services m = materialize::services();
  m.native_launch_inputs = [](const materialize::Renderer& r) -> std::optional<std::pair<std::string, Json>> {
    auto s = std::dynamic_pointer_cast<nativesession::NativeSession>(r);
    if (!s || !s->owner() || s->launch_id.empty()) return std::nullopt;
    auto inputs = s->observed_inputs();
    if (!inputs) return std::nullopt;
    return std::make_pair(s->launch_id, *inputs);
  };
  // ...and completes the native success record of its launch.
  m.observe_native_basis = [](const fs::path& project, const std::string& launch_id, const Json& inputs) {
    return launchctx::observe_native_basis(project, launch_id, inputs);
  };
  materialize::set_services(m);
  // A native session's receipt names its live figures' epoch, read under
  // its figure lock.
  figureserial::set_native_receipt([](const figureserial::Renderer& r) -> std::optional<receipt::ExecutionReceipt> {
    auto s = std::dynamic_pointer_cast<nativesession::NativeSession>(r);
    if (!s) return std::nullopt;
    return nativeevidence::receipt_of(*s);
  });
  // Figure snapshots captured from a native session belong to its live
  // figures of one barrier.
  svgexecution::NativeHooks nh;
  auto native = [](const pool::WorkerSession& w) { return dynamic_cast<const nativesession::NativeSession*>(&w); };
  nh.owner = [native](const pool::WorkerSession& w) -> std::optional<svgexecution::Owner> {
    auto s = native(w);
    return s ? nativeevidence::owner_of(*s) : std::nullopt;
  };
  nh.execution_id = [native](const pool::WorkerSession& w) -> std::optional<std::string> {
    auto s = native(w);
    return s ? s->current_execution_id() : std::nullopt;
  };
  nh.session_id = [native](const pool::WorkerSession& w) {
    auto s = native(w);
    return s ? s->session_id : std::string();
  };
  nh.instance = [native](const pool::WorkerSession& w) {
    auto s = native(w);
    return s ? s->session_id + ":" + std::to_string(s->snapshot_epoch()) : std::string();
  };
  nh.current_receipt_id = [](const std::string& session_id) -> std::optional<std::string> {
    try {
      auto s = nativeregistry::registry().get(session_id);
      auto r = nativeevidence::receipt_of(*s);
      if (!r) return std::nullopt;
      return r->receipt_id();
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  svgexecution::set_native_hooks(nh);
  // Closing a project ends its desktop-owned runs (terminal-owned ones are
  // only let go); opening it again accepts new starts.
  http::LifecycleHooks h = http::lifecycle_hooks();
  auto start_watcher = h.start_watcher;
  h.start_watcher = [start_watcher](const http::ProjectPtr& ctx, const http::WatchSink& sink,
                                    const std::shared_ptr<const project_refresh::AssetScan>& primed) {
    nativeregistry::registry().reopen_project(ctx->path.string());
    if (start_watcher) start_watcher(ctx, sink, primed);
  };
  auto shutdown_workers = h.shutdown_workers;
  h.shutdown_workers = [shutdown_workers](const fs::path& root, bool wait) {
    nativeregistry::registry().close_project(root.string());
    if (shutdown_workers) shutdown_workers(root, wait);
  };
  http::set_lifecycle_hooks(h);
  shutdown::register_step("native-sessions", [] { nativeregistry::registry().shutdown_all(); });
}

}  // namespace quorvel::wiring
