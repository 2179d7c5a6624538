/*
 * Compares the hooks installed at run time with a table of what should be installed. A row holds a
 * name, a Fill, a note and, where the slot can be read, a function that turns the slot's present
 * content into a short text. take_defaults stores those texts and has to run before the wiring
 * installs anything; faults reads them again later and judges each change by the row's Fill. check
 * logs the faults and throws on them, while waiting reports the rows that name something they wait
 * on. One mutex guards the stored texts and the flag that says they exist.
 */
#include "quorvel/host/hookledger.h"

#include "core/log.h"
#include "quorvel/ai/agents/managedcli.h"
#include "quorvel/ai/convert/convertcontext.h"
#include "quorvel/ai/history/history.h"
#include "quorvel/ai/routes.h"
#include "quorvel/ai/tasks/tasks.h"
#include "quorvel/deprepair/convertdeps.h"
#include "quorvel/deprepair/depprogress.h"
#include "quorvel/deprepair/routes.h"
#include "quorvel/diag/diagdetail.h"
#include "quorvel/diag/diagnostics.h"
#include "quorvel/diag/diagpage.h"
#include "quorvel/diag/diagsend.h"
#include "quorvel/envs/bootstrap.h"
#include "quorvel/envs/candidates.h"
#include "quorvel/envs/envadvice.h"
#include "quorvel/envs/projectenv.h"
#include "quorvel/envs/routes.h"
#include "quorvel/envs/userenvs.h"
#include "quorvel/export/artifactinspect.h"
#include "quorvel/export/exportjob.h"
#include "quorvel/export/figureserial.h"
#include "quorvel/export/svgexecution.h"
#include "quorvel/export/svgstore.h"
#include "quorvel/inputs/inputpending.h"
#include "quorvel/inputs/materialize.h"
#include "quorvel/inputs/scriptedit.h"
#include "quorvel/layout/layouts.h"
#include "quorvel/prep/fixrouter.h"
#include "quorvel/prep/preparation.h"
#include "quorvel/prep/prepfollow.h"
#include "quorvel/prep/prepsession.h"
#include "quorvel/prep/routes.h"
#include "quorvel/project/open/context.h"
#include "quorvel/project/trial/probe.h"
#include "quorvel/project/open/project_refresh.h"
#include "quorvel/project/open/project_watch.h"
#include "quorvel/project/open/projects.h"
#include "quorvel/project/scan/projscan.h"
#include "quorvel/project/scan/rasterhint.h"
#include "quorvel/project/routes.h"
#include "quorvel/project/open/tutorial.h"
#include "quorvel/rendercore/math/mathtypeset.h"
#include "quorvel/rendercore/text/userfonts.h"
#include "quorvel/repair/fixtools/observe.h"
#include "quorvel/workers/runs/databinding.h"
#include "quorvel/workers/runs/execsetup.h"
#include "quorvel/workers/session/executionwatch.h"
#include "quorvel/workers/render/overrides.h"
#include "quorvel/workers/render/panel_door.h"
#include "quorvel/workers/pool/pool.h"
#include "quorvel/workers/render/render_observers.h"
#include "quorvel/workers/render/renderauth.h"
#include "quorvel/workers/render/sourceadmit.h"
#include "quorvel/workers/pool/supervised_session.h"
#include "quorvel/workers/runs/workdir.h"
#include "quorvel/workers/session/worker_services.h"
#include "quorvel/workers/session/worker_session.h"
#include "quorvel/workers/interp/workerpython.h"
#include "quorvel/workers/render/writeback.h"

#include <map>
#include <mutex>
#include <stdexcept>

namespace quorvel::hookledger {

namespace {

// The type of the callable a function holds, or empty for an empty one:
// every lambda has a type of its own, so an installed hook never has its
// default's type.
template <class F>
std::string held(const std::function<F>& f) {
  // The type is all that is compared. Two plain functions of one signature are held as the same
  // pointer type and give the same text, and so do two closures made by one lambda expression with
  // different captures. A hook that replaces a filled default must therefore be of another type
  // than that default, or faults will report it as not installed. An empty function has no target,
  // and its empty text is what faults reads as nothing installed.
  return f ? f.target_type().name() : "";
}

// Subsystems and the issues that build them.
const char* const PREPARATION = "preparation sessions (issue 65)";
const char* const NATIVE = "native sessions (issue 69)";
const char* const AI_REPAIR = "AI repair (no issue yet)";
const char* const CONVERT = "convert to editable, its validation run (issue 91)";
const char* const DIAGNOSTICS = "contact messages (no issue yet)";

// One row for one std::function member of a services struct. The name is joined from literals, so
// setter must be a string literal: candidates::set_services with member probe gives
// "candidates::set_services.probe". The services expression is placed inside the lambda and so
// runs at each reading, which shows a struct that was replaced in the meantime. Its parentheses
// matter for rows that pass a dereferenced pointer such as *candidates::services(), because the
// member access would otherwise bind before the star. The lambda captures nothing, so the
// expression may use only names visible at namespace scope.
#define MEMBER(setter, services, member, fill, waits, note) \
  Entry{setter "." #member, Fill::fill, waits, note, [] { return held((services).member); }}
// One row for a setter that holds a single function. The name is the setter as written, with no
// member added, and getter may be a call that returns the function or a data member such as the
// notifier of prepsession::sessions(). As in MEMBER, the expression is evaluated at each reading.
// It has to give something that binds to a std::function, since held deduces its signature from
// the argument and does no conversion.
#define SLOT(setter, getter, fill, waits, note) Entry{setter, Fill::fill, waits, note, [] { return held(getter); }}
// One row for hooks whose functions can't be read but can be counted. The state is the decimal
// text of the number, so nothing registered reads as "0" and not as an empty text, and faults
// tests for both. A yes-or-no question is passed as 1 or 0. The text shows only that the number
// moved: with a default of 1, a second registration gives "2" and passes as installed, whichever
// module made it.
#define COUNT(setter, count, fill, waits, note) \
  Entry{setter, Fill::fill, waits, note, [] { return std::to_string(count); }}
// One row that is written down but not compared. With a null state function, take_defaults stores
// nothing for it and faults passes over it, so leaving out the installation that such a row
// describes is not noticed here. Its fill and note serve the reader and any caller that walks
// entries(). Use it for hooks without a getter, for callbacks given per call, and for callers that
// have no slot at all; prefer one of the other macros as soon as the slot can be read.
#define LISTED(name, fill, waits, note) Entry{name, Fill::fill, waits, note, nullptr}

// Builds the whole table and reads no slot while doing so, since the state functions are only
// stored. The rows are grouped by subsystem for reading, and no lookup depends on the order. When
// a hook is added to a services struct, add its row here. Choose Wiring if the assembly of the
// engine must install it, Own if the module's default is meant to stay, and NotAHook for test
// seams, per-call arguments and the like. A row with a state function needs a name that no other
// such row has, because the defaults are stored by name.
std::vector<Entry> make_entries() {
  // Goes into the waits_on field of the row. waiting() tests that field for an empty text, so a
  // row with W is never listed there. The macros use it outside the state lambda, which is why a
  // local variable works here although that lambda captures nothing.
  const char* W = "";  // waits on nothing
  // The list is copied into the vector when the function returns, and its order is the order in
  // which faults and waiting report. Two rows may read the same slot under different names, as the
  // two for has_edit_baseline of sourceadmit::host() do. That is allowed, because each name keeps
  // a stored default of its own and each row is judged alone.
  return {
      // -------------------------------------------------------------- ai
      MEMBER("ai_history::set_services", ai_history::installed_services(), adopt_sqlite, Wiring, W,
             "wiring_ai.cpp: install_ai_services: msixmigrate::adopt_sqlite"),
      SLOT("ai_tasks::set_agent_lookup", ai_tasks::installed_agent_lookup(), Wiring, W,
           "wiring_ai.cpp: install_ai_services: ai_agents::get_agent (the registry and the built-in agent)"),
      MEMBER("convertcontext::set_services", convertcontext::installed_services(), readable, Wiring, W,
             "wiring_ai.cpp: install_ai_services: readscope::ReadScope of the home folder and the root"),
      MEMBER("convertcontext::set_services", convertcontext::installed_services(), scrub, Wiring, W,
             "wiring_ai.cpp: install_ai_services: readscope::scrub"),

      // ------------------------------------------------------------ envs
      MEMBER("candidates::set_services", *candidates::services(), probe, Wiring, W,
             "wiring_envs.cpp: install_environment_services"),
      MEMBER("candidates::set_services", *candidates::services(), generation, Wiring, W,
             "wiring_envs.cpp: install_environment_services"),
      MEMBER("candidates::set_services", *candidates::services(), launch_context_key, Wiring, W,
             "wiring_envs.cpp: install_environment_services"),
      MEMBER("candidates::set_services", *candidates::services(), overlay_identity, Wiring, W,
             "wiring_envs.cpp: install_environment_services"),
      MEMBER("candidates::set_services", *candidates::services(), overlay_generation, Wiring, W,
             "wiring_envs.cpp: install_environment_services"),
      MEMBER("candidates::set_services", *candidates::services(), overlay_label, Wiring, W,
             "wiring_envs.cpp: install_environment_services"),
      MEMBER("envadvice::set_services", *envadvice::services(), candidate_rows, Wiring, W,
             "wiring_envs.cpp: install_environment_services"),
      MEMBER("envadvice::set_services", *envadvice::services(), remembered_record, Wiring, W,
             "wiring_envs.cpp: install_environment_services"),
      MEMBER("envadvice::set_services", *envadvice::services(), adoption_mode, Wiring, W,
             "wiring_envs.cpp: install_environment_services"),
      MEMBER("envadvice::set_services", *envadvice::services(), explicit_worker_python, Wiring, W,
             "wiring_envs.cpp: install_environment_services"),
      MEMBER("envadvice::set_services", *envadvice::services(), executable_key, Wiring, W,
             "wiring_envs.cpp: install_environment_services"),
      MEMBER("envadvice::set_services", *envadvice::services(), probe, Wiring, W,
             "wiring_envs.cpp: install_environment_services"),
      MEMBER("envadvice::set_services", *envadvice::services(), remember, Wiring, W,
             "wiring_envs.cpp: install_environment_services"),
      MEMBER("envadvice::set_services", *envadvice::services(), inspection_scope, Wiring, W,
             "wiring_envs.cpp: install_environment_services"),
      MEMBER("envadvice::set_services", *envadvice::services(), reset_worker_python, Wiring, W,
             "wiring_envs.cpp: install_environment_services"),
      MEMBER("envadvice::set_services", *envadvice::services(), shutdown_project_workers, Wiring, W,
             "wiring_envs.cpp: install_environment_services"),
      MEMBER("envadvice::set_services", *envadvice::services(), bundled_python, Wiring, W,
             "wiring_envs.cpp: install_environment_services"),
      MEMBER("envadvice::set_services", *envadvice::services(), unless_installing, Wiring, W,
             "wiring_deprepair.cpp: install_dependency_repair: refused while an install of the project is claimed"),
      MEMBER("envadvice::set_services", *envadvice::services(), script_import_names, Wiring, W,
             "wiring_envs.cpp: install_environment_services"),
      MEMBER("envadvice::set_services", *envadvice::services(), clock, Own, W, "the monotonic clock"),
      MEMBER("bootstrap::set_services", bootstrap::installed_services(), find_worker_python, Wiring, W,
             "wiring_envs.cpp: install_environment_services"),
      MEMBER("bootstrap::set_services", bootstrap::installed_services(), chain_candidates, Wiring, W,
             "wiring_envs.cpp: install_environment_services"),
      MEMBER("bootstrap::set_services", bootstrap::installed_services(), control_plane, Wiring, W,
             "wiring_envs.cpp: install_environment_services"),
      MEMBER("bootstrap::set_services", bootstrap::installed_services(), reset_worker_python, Wiring, W,
             "wiring_envs.cpp: install_environment_services"),
      MEMBER("bootstrap::set_services", bootstrap::installed_services(), set_worker_python, Own, W,
             "the configuration's worker.python"),
      MEMBER("bootstrap::set_services", bootstrap::installed_services(), ships_bundled_runtime, Own, W,
             "the built-in runtime's own answer"),
      MEMBER("envroutes::set_services", envroutes::installed_services(), peek_project_resolution, Wiring, W,
             "wiring_envs.cpp: install_environment_services"),
      MEMBER("envroutes::set_services", envroutes::installed_services(), select_worker_python, Wiring, W,
             "wiring_envs.cpp: install_environment_services"),
      MEMBER("envroutes::set_services", envroutes::installed_services(), source_label, Wiring, W,
             "wiring_envs.cpp: install_environment_services"),
      MEMBER("envroutes::set_services", envroutes::installed_services(), record_state, Wiring, W,
             "wiring_envs.cpp: install_environment_services"),
      MEMBER("envroutes::set_services", envroutes::installed_services(), project_venvs, Wiring, W,
             "wiring_envs.cpp: install_environment_services"),
      MEMBER("envroutes::set_services", envroutes::installed_services(), workdir_state, Wiring, W,
             "wiring_envs.cpp: install_environment_services"),
      MEMBER("envroutes::set_services", envroutes::installed_services(), input_remap_state, Wiring, W,
             "wiring_envs.cpp: install_environment_services"),
      MEMBER("envroutes::set_services", envroutes::installed_services(), unless_mutating, Wiring, W,
             "wiring_envs.cpp: install_environment_services"),
      MEMBER("envroutes::set_services", envroutes::installed_services(), contained_file, Wiring, W,
             "wiring_envs.cpp: install_environment_services"),
      MEMBER("envroutes::set_services", envroutes::installed_services(), remember_default, Wiring, W,
             "wiring_envs.cpp: install_environment_services"),
      MEMBER("envroutes::set_services", envroutes::installed_services(), forget_unreadable_notes, Wiring, W,
             "wiring_envs.cpp: install_environment_services: the unreadable-installation notes of the worker failures"),
      MEMBER("envroutes::set_services", envroutes::installed_services(), lease_key, Wiring, W,
             "wiring_envs.cpp: install_environment_services"),
      MEMBER("envroutes::set_services", envroutes::installed_services(), remember, Wiring, W,
             "wiring_envs.cpp: install_environment_services"),
      MEMBER("convertdeps::set_joint", convertdeps::installed_joint(), plan_for, Wiring, W,
             "wiring_deprepair.cpp: install_converted_script_deps: the joint preparation's read-only plan"),
      MEMBER("convertdeps::set_joint", convertdeps::installed_joint(), worker_python, Wiring, W,
             "wiring_deprepair.cpp: install_converted_script_deps: the pool's interpreter resolution"),
      MEMBER("convertdeps::set_joint", convertdeps::installed_joint(), target_for, Wiring, W,
             "wiring_deprepair.cpp: install_converted_script_deps"),
      MEMBER("convertdeps::set_joint", convertdeps::installed_joint(), create_plan, Wiring, W,
             "wiring_deprepair.cpp: install_converted_script_deps"),
      MEMBER("convertdeps::set_joint", convertdeps::installed_joint(), discard_plan, Wiring, W,
             "wiring_deprepair.cpp: install_converted_script_deps"),
      MEMBER("convertdeps::set_joint", convertdeps::installed_joint(), register_cancel, Wiring, W,
             "wiring_deprepair.cpp: install_converted_script_deps: the repair core's cancel table"),
      MEMBER("convertdeps::set_joint", convertdeps::installed_joint(), remove_cancel, Wiring, W,
             "wiring_deprepair.cpp: install_converted_script_deps"),
      MEMBER("convertdeps::set_joint", convertdeps::installed_joint(), cancel, Wiring, W,
             "wiring_deprepair.cpp: install_converted_script_deps"),
      MEMBER("convertdeps::set_joint", convertdeps::installed_joint(), prepare, Wiring, W,
             "wiring_deprepair.cpp: install_converted_script_deps"),
      LISTED("caller: convertdeps::ensure and resolve (dependencies of converted scripts)", Wiring, W,
             "wiring.cpp: ai::register_ai_run_routes: ai_render_hooks::task_hooks' dependency_plan, "
             "convertrunner::ensure_hook (resolve_hook for a confirmed card), the dependency step of "
             "ai_convert::run_validation"),
      MEMBER("http::set_repair_route_services", http::repair_route_services(), create_plan, Wiring, W,
             "wiring_deprepair.cpp: install_repair_routes: single-package plans"),
      MEMBER("http::set_repair_route_services", http::repair_route_services(), plan_project, Wiring, W,
             "wiring_deprepair.cpp: install_repair_routes"),
      MEMBER("http::set_repair_route_services", http::repair_route_services(), install_async, Wiring, W,
             "wiring_deprepair.cpp: install_repair_routes"),
      MEMBER("http::set_repair_route_services", http::repair_route_services(), preparation_offer, Wiring, W,
             "wiring_deprepair.cpp: install_repair_routes: the pre-run gate's offer"),
      MEMBER("http::set_repair_route_services", http::repair_route_services(), skip_preparation, Wiring, W,
             "wiring_deprepair.cpp: install_repair_routes"),
      MEMBER("http::set_repair_route_services", http::repair_route_services(), resolve_rebuild_offer, Wiring, W,
             "wiring_deprepair.cpp: install_repair_routes: the managed rebuild"),
      MEMBER("http::set_repair_route_services", http::repair_route_services(), claim_rebuild_progress_id, Wiring, W,
             "wiring_deprepair.cpp: install_repair_routes"),
      MEMBER("http::set_repair_route_services", http::repair_route_services(), start_rebuild, Wiring, W,
             "wiring_deprepair.cpp: install_repair_routes"),
      LISTED("ai_history::set_close_inspector", Wiring, W,
             "wiring_ai.cpp: install_ai_services: ai_bridge::install_history_hooks (a closed row of a gone owner "
             "keeps the change its session wrote)"),
      LISTED("ai_oauth::set_on_flow_end", Wiring, W,
             "wiring_ai.cpp: install_ai_services: the capabilities are read again when a device-code sign-in ends"),
      LISTED("jointprep::set_single_flow", Wiring, W,
             "wiring_deprepair.cpp: install_repair_offers: single-package plans"),
      MEMBER("managedcli::set_adoption", managedcli::installed_adoption(), adopt_dir, Wiring, W,
             "wiring_ai.cpp: install_ai_services: the take-over from a packaged install's private area"),
      LISTED("managedenv::set_adoption", Wiring, W,
             "wiring_envs.cpp: install_environment_services: the take-over from a packaged install's private area"),
      MEMBER("envroutes::set_services", envroutes::installed_services(), managed_state, Wiring, W,
             "wiring_envs.cpp: install_environment_services: the managed environment's view"),
      MEMBER("envroutes::set_services", envroutes::installed_services(), user_environment_python, Wiring, W,
             "wiring_deprepair.cpp: install_repair_offers: the discovered candidate of that id"),
      MEMBER("envroutes::set_services", envroutes::installed_services(), recheck_user_environment, Wiring, W,
             "wiring_deprepair.cpp: install_repair_offers: measured against the script's joint plan"),
      SLOT("userenvs::set_system_candidates", userenvs::installed_system_candidates(), Wiring, W,
           "wiring_envs.cpp: install_environment_services"),
      COUNT("diagdetail::set_collector", ([] {
              // Collectors are registered per category, so this row adds up the categories that
              // have one. If three have a collector after the wiring and none had before, the
              // state goes from "0" to "3" and the row passes. The sum doesn't say which
              // categories they are.
              size_t n = 0;
              // Walks the module's own list of categories, so a category added there is counted
              // without a change to this row.
              for (const auto& c : diagdetail::CATEGORIES) n += diagdetail::has_collector(c.kind) ? 1 : 0;
              return n;
            }()),
            Wiring, W, "wiring_diag.cpp: install_detail_collectors: state, style-change, fact and source files"),
      COUNT("projectenv::add_reset_hook", projectenv::reset_hook_count(), Wiring, W,
            "wiring_envs.cpp: install_environment_services: user environment discovery forgets its cache"),
      LISTED("bootstrap::install_async", NotAHook, W, "a progress callback given per call"),

      // ------------------------------------------------------- deprepair
      LISTED("deprepair::add_reset_step", NotAHook, W,
             "the flows' own plan tables join the reset; registered by each module at load"),
      LISTED("deprepair::add_listener", NotAHook, W, "a per-job progress listener"),
      MEMBER("depprogress::set_diagnostics_hooks", depprogress::installed_diagnostics_hooks(), record, Wiring, W,
             "wiring_diag.cpp: install_task_diagnostics: the task diagnostics store"),

      // ---------------------------------------------------------- export
      MEMBER("artifactinspect::services", artifactinspect::services(), resolve_spec, Wiring, W,
             "wiring_publication.cpp: install_publication_services"),
      MEMBER("figureserial::set_snapshot_hooks", figureserial::snapshot_hooks(), load, Wiring, W,
             "wiring.cpp: svgexecution::install"),
      MEMBER("figureserial::set_snapshot_hooks", figureserial::snapshot_hooks(), save, Wiring, W,
             "wiring.cpp: svgexecution::install"),
      MEMBER("exportjob::set_diagnostics_hooks", exportjob::installed_diagnostics_hooks(), record, Wiring, W,
             "wiring_diag.cpp: install_task_diagnostics: the task diagnostics store"),
      SLOT("svgstore::set_referenced_ids", svgstore::installed_referenced_ids(), Wiring, W,
           "wiring.cpp: svgexecution::install"),

      // ---------------------------------------------------------- layout
      MEMBER("layouts::set_services", layouts::services(), bind_figure_snapshots, Wiring, W,
             "wiring_layout.cpp: install_snapshot_binding"),
      MEMBER("layouts::set_services", layouts::services(), package_snapshots, Wiring, W,
             "wiring_layout.cpp: install_snapshot_binding: the figure snapshots a package holds"),
      MEMBER("layouts::set_services", layouts::services(), glance_text, Wiring, W,
             "wiring_layout.cpp: install_snapshot_binding: the readable form of rich text"),
      MEMBER("layouts::set_services", layouts::services(), write_json, Own, W,
             "the atomic JSON writer; tests inject failures"),
      LISTED("layoutsession::set_last", NotAHook, W, "writes the session's last layout; not a hook"),
      LISTED("versionstore::set_io_fault", NotAHook, W, "a test seam"),

      // ----------------------------------------------------- publication
      LISTED("journalremote::set_services.region_is_cn", Own, W,
             "netregion::region_is_cn (QUORVEL_NETWORK_REGION, else the UI locale); tests replace it"),
      LISTED("rulefix::set_figure_preflight", NotAHook, W, "a test seam; unset, the engine's own preflight"),
      LISTED("normalize::set_interference_detector", NotAHook, W, "a test seam; unset, the engine's own detector"),

      // --------------------------------------------------------- project
      MEMBER("project_refresh::set_worker_hooks", project_refresh::installed_worker_hooks(), invalidate, Wiring, W,
             "wiring_workers.cpp: install_pool_wiring"),
      MEMBER("project_refresh::set_worker_hooks", project_refresh::installed_worker_hooks(), peek_worker_python, Wiring,
             W, "wiring_workers.cpp: install_pool_wiring"),
      MEMBER("project_refresh::set_worker_hooks", project_refresh::installed_worker_hooks(), invalidation_targets,
             Wiring, W, "wiring_workers.cpp: install_pool_wiring"),
      MEMBER("project_refresh::set_worker_hooks", project_refresh::installed_worker_hooks(), worker_facts, Wiring, W,
             "wiring_workers.cpp: install_pool_wiring"),
      MEMBER("project_refresh::set_worker_hooks", project_refresh::installed_worker_hooks(), max_alive, Wiring, W,
             "wiring_workers.cpp: install_pool_wiring"),
      MEMBER("http::set_lifecycle_hooks", http::lifecycle_hooks(), start_watcher, Wiring, W,
             "wiring_project.cpp: install_project_lifecycle"),
      MEMBER("http::set_lifecycle_hooks", http::lifecycle_hooks(), stop_watcher, Wiring, W,
             "wiring_project.cpp: install_project_lifecycle"),
      MEMBER("http::set_lifecycle_hooks", http::lifecycle_hooks(), is_tutorial_path, Wiring, W,
             "wiring_project.cpp: install_project_lifecycle"),
      MEMBER("http::set_lifecycle_hooks", http::lifecycle_hooks(), shutdown_workers, Wiring, W,
             "wiring_workers.cpp: install_pool_wiring"),
      MEMBER("http::set_lifecycle_hooks", http::lifecycle_hooks(), shutdown_every_worker, Wiring, W,
             "wiring_workers.cpp: install_pool_wiring"),
      MEMBER("http::set_lifecycle_hooks", http::lifecycle_hooks(), drop_scan, Wiring, W,
             "wiring_project.cpp: install_probe_port"),
      MEMBER("http::set_lifecycle_hooks", http::lifecycle_hooks(), sweep_interrupted_writes, Wiring, W,
             "wiring_inputs.cpp: install_script_edit_sweep"),
      LISTED("http::set_baked_baselines.load", Own, W, "the project's baked baseline file in the data folder"),
      LISTED("http::set_baked_baselines.matches_file", Own, W, "the baked baseline check of figure capture"),
      MEMBER("tutorial::set_layout_session_port", tutorial::layout_session_port(), delete_slot, Wiring, W,
             "wiring_project.cpp: install_project_lifecycle"),
      MEMBER("tutorial::set_layout_session_port", tutorial::layout_session_port(), forget_project, Wiring, W,
             "wiring_project.cpp: install_project_lifecycle"),
      MEMBER("project_watch::set_services", project_watch::installed_services(), invalidation_targets, Wiring, W,
             "wiring_workers.cpp: install_pool_wiring"),
      MEMBER("project_watch::set_services", project_watch::installed_services(), invalidate, Wiring, W,
             "wiring_workers.cpp: install_pool_wiring"),
      MEMBER("project_watch::set_services", project_watch::installed_services(), invalidate_project, Wiring, W,
             "wiring_workers.cpp: install_pool_wiring"),
      MEMBER("project_watch::set_services", project_watch::installed_services(), set_cold_acquire_observer, Wiring, W,
             "wiring_workers.cpp: install_pool_wiring"),
      MEMBER("project_watch::set_services", project_watch::installed_services(), is_self_written, Own, W,
             "the project refresh's own record of self-written files"),
      MEMBER("probe::set_pool_port", probe::pool_port(), build, Wiring, W, "wiring_project.cpp: install_probe_port"),
      MEMBER("probe::set_pool_port", probe::pool_port(), retire, Wiring, W, "wiring_project.cpp: install_probe_port"),
      MEMBER("probe::set_pool_port", probe::pool_port(), acquired_here, Wiring, W,
             "wiring_project.cpp: install_probe_port"),
      MEMBER("probe::set_pool_port", probe::pool_port(), force_cancel, Wiring, W,
             "wiring_project.cpp: install_probe_port"),
      MEMBER("probe::set_pool_port", probe::pool_port(), kill, Wiring, W, "wiring_project.cpp: install_probe_port"),
      MEMBER("probe::set_pool_port", probe::pool_port(), peek_python, Wiring, W,
             "wiring_project.cpp: install_probe_port"),
      MEMBER("probe::set_pool_port", probe::pool_port(), missing_input_offer, Wiring, W,
             "wiring_project.cpp: install_probe_port"),
      MEMBER("probe::set_pool_port", probe::pool_port(), workdir_hint, Wiring, W,
             "wiring_project.cpp: install_probe_port"),
      MEMBER("probe::set_pool_port", probe::pool_port(), last_input_facts, Wiring, W,
             "wiring_project.cpp: install_probe_port"),
      MEMBER("probe::set_pool_port", probe::pool_port(), remap_generation, Wiring, W,
             "wiring_project.cpp: install_probe_port"),
      MEMBER("probe::set_pool_port", probe::pool_port(), shadow_file, Wiring, W,
             "wiring_project.cpp: install_probe_port"),
      MEMBER("probe::set_pool_port", probe::pool_port(), remap_landing, Wiring, W,
             "wiring_project.cpp: install_probe_port"),
      MEMBER("probe::set_pool_port", probe::pool_port(), record_registration, Wiring, W,
             "wiring_project.cpp: install_probe_port"),
      MEMBER("probe::set_pool_port", probe::pool_port(), dependency_repair, Wiring, W,
             "wiring_project.cpp: install_probe_port, through http::set_core_services.repair_offer"),
      MEMBER("probe::set_pool_port", probe::pool_port(), note_missing_dependency, Wiring, W,
             "wiring_project.cpp: install_probe_port, through http::set_core_services.note_missing_dependency"),
      MEMBER("probe::set_pool_port", probe::pool_port(), note_missing_command_of, Wiring, W,
             "wiring_project.cpp: install_probe_port, through http::set_core_services.note_missing_command_of"),
      Entry{"probe::set_input_facts_projection", Fill::Wiring, W, "wiring_inputs.cpp: install_script_inputs",
            [] { return std::string(probe::input_facts_projection_installed() ? "set" : ""); }},
      MEMBER("probe::set_capture_evidence", probe::installed_capture_evidence(), list_root, Wiring, W,
             "wiring_project.cpp: install_run_configurations: the runtime figure cache's entry names"),
      MEMBER("probe::set_capture_evidence", probe::installed_capture_evidence(), slug, Wiring, W,
             "wiring_project.cpp: install_run_configurations: the cache entry name of a runtime id"),
      MEMBER("probe::set_capture_evidence", probe::installed_capture_evidence(), meta_valid, Wiring, W,
             "wiring_project.cpp: install_run_configurations: whether a cache entry is usable"),
      MEMBER("probe::set_capture_evidence", probe::installed_capture_evidence(), configs, Wiring, W,
             "wiring_project.cpp: install_run_configurations: the script's executable run configurations"),
      LISTED("readiness::set_services.discover", Own, W, "static discovery"),
      LISTED("readiness::set_services.writable", Own, W, "the folder's write permission"),
      MEMBER("http::set_core_services", http::core_services(), resolve_runtime, Own, W,
             "the registry's own runtime ids"),
      MEMBER("http::set_core_services", http::core_services(), repair_offer, Wiring, W,
             "wiring_deprepair.cpp: install_repair_offers: the single-package offer"),
      MEMBER("http::set_core_services", http::core_services(), note_missing_dependency, Wiring, W,
             "wiring_deprepair.cpp: install_dependency_repair: the repair's evidence buffer"),
      MEMBER("http::set_core_services", http::core_services(), note_missing_command_of, Wiring, W,
             "wiring_deprepair.cpp: install_dependency_repair: the repair's evidence buffer"),
      SLOT("rasterhint::set_import_scan", rasterhint::installed_import_scan(), Wiring, W,
           "wiring_depanalysis.cpp: install_dependency_facts"),
      MEMBER("projscan::set_sources", projscan::installed_sources(), project_venvs, Wiring, W,
             "wiring_envs.cpp: install_environment_services"),
      MEMBER("projscan::set_sources", projscan::installed_sources(), remembered_record, Wiring, W,
             "wiring_envs.cpp: install_environment_services"),
      MEMBER("projscan::set_sources", projscan::installed_sources(), user_environments, Wiring, W,
             "wiring_envs.cpp: install_environment_services"),
      MEMBER("projscan::set_sources", projscan::installed_sources(), system_candidates, Wiring, W,
             "wiring_envs.cpp: install_environment_services"),
      MEMBER("projscan::set_sources", projscan::installed_sources(), env_id, Wiring, W,
             "wiring_envs.cpp: install_environment_services"),
      MEMBER("projscan::set_sources", projscan::installed_sources(), fingerprint, Wiring, W,
             "wiring_envs.cpp: install_environment_services"),
      MEMBER("projscan::set_sources", projscan::installed_sources(), declared_intents, Wiring, W,
             "wiring_envs.cpp: install_environment_services; unset, the scan answers the unreadable form"),
      MEMBER("http::set_registry_route_services", http::registry_route_services(), select_run, Wiring, W,
             "wiring_project.cpp: install_run_configurations"),
      MEMBER("http::set_registry_route_services", http::registry_route_services(), after_registration, Wiring, W,
             "wiring_project.cpp: install_run_configurations commits the run configuration"),
      MEMBER("http::set_registry_route_services", http::registry_route_services(), snapshot_invalidation, Wiring, W,
             "wiring_project.cpp: install_probe_port"),
      MEMBER("http::set_registry_route_services", http::registry_route_services(), capture_snapshots, Wiring, W,
             "wiring_project.cpp: install_probe_port"),
      MEMBER("http::set_registry_route_services", http::registry_route_services(), shutdown_project_workers, Wiring,
             W, "wiring_project.cpp: install_probe_port"),
      MEMBER("http::set_registry_route_services", http::registry_route_services(), record_diagnostic, Wiring,
             W, "wiring_diag.cpp: install_task_diagnostics: the task diagnostics store"),

      // ------------------------------------------------------------- prep
      MEMBER("preparation::set_services", preparation::services(), decide_environment, Wiring, W,
             "wiring_prep.cpp: install_preparation: dependency repair's environment decider"),
      MEMBER("preparation::set_services", preparation::services(), gate, Wiring, W,
             "wiring_prep.cpp: install_preparation: the pre-run gate's payload"),
      MEMBER("preparation::set_services", preparation::services(), preparation_offer, Wiring, W,
             "wiring_prep.cpp: install_preparation: the pre-run gate's preparation offer"),
      MEMBER("preparation::set_services", preparation::services(), dependency_intents, Wiring, W,
             "wiring_prep.cpp: install_preparation"),
      MEMBER("preparation::set_services", preparation::services(), project_epoch, Wiring, W,
             "wiring_prep.cpp: install_preparation: the native registry's project epoch"),
      MEMBER("preparation::set_services", preparation::services(), project_check_pending, Wiring, W,
             "wiring_prep.cpp: install_preparation: dependency repair's pending project check"),
      MEMBER("preparation::set_services", preparation::services(), static_joint_plan, Wiring, W,
             "wiring_prep.cpp: install_preparation: the pre-run gate's static joint plan"),
      LISTED("preparation::set_execution_port", Wiring, W,
             "wiring.cpp: register_prep_routes: the worker pool's peek, reuse, "
             "receipts, failure records, forced cancellation and invalidation"),
      LISTED("preparation::add_project_cancel_listener", Own, W,
             "the session registry marks its sessions' runs cancelled"),
      SLOT("prepsession::sessions().notifier", prepsession::sessions().notifier, Wiring, W,
           "wiring.cpp: register_prep_routes: preparation.session events"),
      MEMBER("http::set_prep_route_services", http::prep_route_services(), pending_question, Wiring, W,
             "wiring_prep.cpp: install_preparation: the input broker's waiting questions"),
      MEMBER("http::set_prep_route_services", http::prep_route_services(), fill_runtime_cache, Wiring, W,
             "wiring_prep.cpp: install_preparation: figure snapshots and the runtime figure cache"),
      MEMBER("http::set_prep_route_services", http::prep_route_services(), start_dependency_job, Wiring, W,
             "wiring_prep.cpp: install_preparation: the joint preparation's confirmed start, its snapshots through the "
             "shared sink"),
      MEMBER("http::set_prep_route_services", http::prep_route_services(), job_running, Wiring, W,
             "wiring_prep.cpp: install_preparation"),
      MEMBER("http::set_prep_route_services", http::prep_route_services(), cancel_job, Wiring, W,
             "wiring_prep.cpp: install_preparation"),
      MEMBER("http::set_prep_route_services", http::prep_route_services(), end_older_native_runs, Wiring, W,
             "wiring_prep.cpp: install_preparation: the native registry's cancel of older desktop-owned runs"),
      MEMBER("http::set_prep_route_services", http::prep_route_services(), native_run, Wiring, W,
             "wiring_prep.cpp: install_preparation: the desktop-owned run of nativeprep"),
      MEMBER("http::set_prep_route_services", http::prep_route_services(), native_run_of, Wiring, W,
             "wiring_prep.cpp: install_preparation: the native registry's listed session of a plan's launch"),
      MEMBER("http::set_prep_route_services", http::prep_route_services(), end_native_session, Wiring, W,
             "wiring_prep.cpp: install_preparation: nativeprep's end of a desktop-owned run"),
      LISTED("http::set_native_plan_canceller", Wiring, W,
             "wiring_prep.cpp: install_preparation: the preparation service cancels the plan of a desktop-owned run"),
      MEMBER("http::set_lifecycle_hooks", http::lifecycle_hooks(), cancel_preparations, Wiring, W,
             "wiring_prep.cpp: install_preparation"),

      // ---------------------------------------------------- native, base
      LISTED("runcli::set_desktop_hooks.find_desktop_app", Wiring, W,
             "wiring_native.cpp: install_run_command: the hand-off's desktop app candidates"),
      LISTED("runcli::set_desktop_hooks.wake_desktop", Wiring, W,
             "wiring_native.cpp: install_run_command: the hand-off's desktop wake, watched while the run waits"),
      LISTED("handoff::set_local_probe", Wiring, W,
             "wiring_native.cpp: install_open_command (the `open` subcommand): the trial run in this process, its "
             "workers shut down"),
      LISTED("mcp::bridge::set_engine_assembly", Wiring, W,
             "wiring_native.cpp: install_mcp_command (the `mcp` subcommand): the engine's assembly in this process"),
      LISTED("locate::install_roots", NotAHook, W, "a per-call platform description"),
      LISTED("shutdown::register_step", NotAHook, W, "the exit steps; their order is tested"),
      LISTED("http::install_session_security", NotAHook, W, "a per-call session state source"),
      LISTED("http::install_session_security.tokens", Wiring, W,
             "wiring.cpp: fix_valid, fixsession::SESSIONS().token_valid; convert_valid, convertwrite::token_valid "
             "(the conversion sessions' write grants)"),
      LISTED("http::register_font_routes", NotAHook, W, "a route registration argument"),

      // ------------------------------------------------------------ prep
      MEMBER("fixrouter::set_services", fixrouter::services(), in_allowlist, Wiring, W,
             "wiring_prep.cpp: install_prep_followups: the automatic-install allow list of converted scripts"),
      MEMBER("prepfollow::set_services", prepfollow::services(), repair_offer, Wiring, W,
             "wiring_prep.cpp: install_prep_followups: the single-package repair offer"),
      MEMBER("prepfollow::set_services", prepfollow::services(), preview_impact, Wiring, W,
             "wiring_prep.cpp: install_prep_followups: the joint preparation's impact preview"),
      MEMBER("prepfollow::set_services", prepfollow::services(), python_failure, Wiring, W,
             "wiring_prep.cpp: install_prep_followups: the Python version change's failure record"),
      MEMBER("prepfollow::set_services", prepfollow::services(), plan_python_change, Wiring, W,
             "wiring_prep.cpp: install_prep_followups"),
      MEMBER("prepfollow::set_services", prepfollow::services(), apply_python_change, Wiring, W,
             "wiring_prep.cpp: install_prep_followups"),
      MEMBER("prepfollow::set_services", prepfollow::services(), amend_diagnostic, Wiring, W,
             "wiring_diag.cpp: install_task_diagnostics: the task diagnostics store"),
      MEMBER("prepfollow::set_services", prepfollow::services(), auto_install_allowed, Wiring, W,
             "wiring_prep.cpp: install_prep_followups: the switch and the environment's consent, as for converted "
             "scripts"),
      MEMBER("prepfollow::set_services", prepfollow::services(), python_switch_target, Wiring, W,
             "wiring_prep.cpp: install_prep_followups: the target version and a healthy environment that fits it, from "
             "the environment advice"),

      // ---------------------------------------------------------- inputs
      Entry{"inputpending::set_frontend.publish", Fill::Wiring, W, "wiring_inputs.cpp: install_script_inputs",
            [] { return std::string(inputpending::frontend_installed() ? "set" : ""); }},
      LISTED("inputpending::set_frontend.has_answerer", Wiring, W,
             "wiring_inputs.cpp: install_script_inputs, with publish"),
      MEMBER("scriptedit::set_services", scriptedit::installed_services(), script_busy, Wiring, W,
             "wiring_ai.cpp: install_ai_services: ai_bridge::script_busy (an AI session holds the script)"),
      MEMBER("materialize::set_services", materialize::services(), materialize, Wiring, W,
             "wiring_inputs.cpp: install_runtime_assets: the runtime figure cache"),
      MEMBER("materialize::set_services", materialize::services(), capture_svg_snapshot, Own, W,
             "unset: every build's figures, runtime ones included, are captured once per execution by "
             "svgexecution::queue_capture (panel door's svg_execution_result)"),
      MEMBER("materialize::set_services", materialize::services(), native_launch_inputs, Wiring, W,
             "wiring_native.cpp: install_native_sessions: a desktop-owned session's launch id and observed inputs"),
      MEMBER("materialize::set_services", materialize::services(), observe_native_basis, Wiring, W,
             "wiring_native.cpp: install_native_sessions: launchctx completes the native success record of the launch"),

      // --------------------------------------------------------- workers
      LISTED("launchctx::set_services.environment_generation", Own, W, "the project environment's generation"),
      LISTED("launchctx::set_services.conda_prefix", Own, W, "the Conda launcher"),
      LISTED("launchctx::set_services.prefix_state", Own, W, "the Conda launcher"),
      LISTED("launchctx::set_services.project_decided", Own, W, "the project environment record"),
      LISTED("launchctx::set_services.run_config_available", Own, W, "the run-configuration store"),
      MEMBER("writeback::set_hooks", writeback::installed_hooks(), prune_backups, Wiring, W,
             "wiring_workers.cpp: install_write_back"),
      MEMBER("writeback::set_hooks", writeback::installed_hooks(), replace, Own, W, "a rename; tests inject failures"),
      MEMBER("writeback::set_hooks", writeback::installed_hooks(), backup_root, Own, W, "the data folder's backups"),
      MEMBER("overrides::set_services", overrides::services(), load_baked, Wiring, W,
             "wiring_workers.cpp: install_write_back"),
      MEMBER("overrides::set_services", overrides::services(), append_baked, Wiring, W,
             "wiring_workers.cpp: install_write_back"),
      MEMBER("overrides::set_services", overrides::services(), write_source_files, Wiring, W,
             "wiring_workers.cpp: install_write_back"),
      MEMBER("overrides::set_services", overrides::services(), write_back_error_response, Wiring, W,
             "wiring_workers.cpp: install_write_back"),
      MEMBER("overrides::set_services", overrides::services(), manifest_of, Own, W, "the worker's manifest"),
      MEMBER("overrides::set_services", overrides::services(), axes_info, Own, W, "the manifest's axes"),
      MEMBER("overrides::set_services", overrides::services(), best_offset, Own, W, "the manifest's geometry"),
      MEMBER("overrides::set_services", overrides::services(), remap_point, Own, W, "the manifest's geometry"),
      MEMBER("panel_door::set_services", panel_door::services(), disk_panel_run, Wiring, W,
             "wiring_project.cpp: install_run_configurations"),
      MEMBER("panel_door::set_services", panel_door::services(), run_selection, Wiring, W,
             "wiring_project.cpp: install_run_configurations"),
      MEMBER("panel_door::set_services", panel_door::services(), svg_execution_result, Wiring, W,
             "wiring.cpp: svgexecution::install"),
      MEMBER("panel_door::set_services", panel_door::services(), resync_registration, Wiring, W,
             "wiring_inputs.cpp: install_input_remap"),
      MEMBER("panel_door::set_services", panel_door::services(), project_decided, Wiring, W,
             "wiring_deprepair.cpp: install_repair_offers: the project's own interpreter decision, by file checks"),
      MEMBER("panel_door::set_services", panel_door::services(), needs_decision, Wiring, W,
             "wiring_deprepair.cpp: install_repair_offers: the pool's no-op check of the environment decider"),
      MEMBER("panel_door::set_services", panel_door::services(), note_render_environment, Wiring, W,
             "wiring_inputs.cpp: install_input_remap: the environment job diagnostics note each render"),
      MEMBER("panel_door::install_source_host", sourceadmit::host(), has_edit_baseline, Wiring, W,
             "wiring.cpp: the preview routes' registration"),
      MEMBER("sourceadmit::set_host", sourceadmit::host(), project_root, Wiring, W,
             "wiring.cpp: panel_door::install_source_host"),
      MEMBER("sourceadmit::set_host", sourceadmit::host(), resolve, Wiring, W,
             "wiring.cpp: panel_door::install_source_host"),
      MEMBER("sourceadmit::set_host", sourceadmit::host(), has_edit_baseline, Wiring, W,
             "wiring.cpp: panel_door::install_source_host"),
      MEMBER("sourceadmit::set_host", sourceadmit::host(), origin_lookup, Wiring, W,
             "wiring.cpp: panel_door::install_source_host: the origin records"),
      LISTED("sourceadmit::set_checks", Own, W, "default_checks: pixel comparison and the adoption store"),
      MEMBER("pool::set_services", pool::services(), resolve_for_worker, Wiring, W,
             "wiring_workers.cpp: envdecision::install"),
      MEMBER("pool::set_services", pool::services(), worker_env, Wiring, W, "wiring_workers.cpp: envdecision::install"),
      MEMBER("pool::set_services", pool::services(), launch_env, Wiring, W, "wiring_workers.cpp: envdecision::install"),
      MEMBER("pool::set_services", pool::services(), overlay_for, Wiring, W,
             "wiring_workers.cpp: envdecision::install"),
      MEMBER("pool::set_services", pool::services(), forget_python_verdict, Wiring, W,
             "wiring_workers.cpp: envdecision::install"),
      MEMBER("pool::set_services", pool::services(), matplotlib_failed, Wiring, W,
             "wiring_workers.cpp: envdecision::install"),
      MEMBER("pool::set_services", pool::services(), interpreter_reported, Wiring, W,
             "wiring_workers.cpp: envdecision::install"),
      LISTED("factrecord::on_dropped", Wiring, W,
             "wiring_depanalysis.cpp: install_dependency_facts: the target facts' process cache"),
      MEMBER("pool::set_services", pool::services(), env_facts, Own, W, "the environment modules' facts"),
      MEMBER("pool::set_services", pool::services(), workdir_mode, Wiring, W, "wiring_workers.cpp: install_run_rules"),
      MEMBER("pool::set_services", pool::services(), probe_hint, Wiring, W, "wiring_workers.cpp: install_run_rules"),
      MEMBER("pool::set_services", pool::services(), workdir_grant, Wiring, W, "wiring_workers.cpp: install_run_rules"),
      MEMBER("pool::set_services", pool::services(), build_recorded, Wiring, W,
             "wiring_workers.cpp: install_run_rules"),
      MEMBER("pool::set_services", pool::services(), remap_snapshot, Wiring, W,
             "wiring_inputs.cpp: install_input_remap"),
      MEMBER("pool::set_services", pool::services(), missing_input_payload, Wiring, W,
             "wiring_inputs.cpp: install_input_remap"),
      MEMBER("pool::set_services", pool::services(), native_miss, Wiring, W, "wiring_inputs.cpp: install_input_remap"),
      MEMBER("pool::set_services", pool::services(), serving_inputs, Wiring, W,
             "wiring_inputs.cpp: install_script_inputs"),
      MEMBER("pool::set_services", pool::services(), inputs_finished, Wiring, W,
             "wiring_inputs.cpp: install_script_inputs"),
      MEMBER("pool::set_services", pool::services(), tex_classify, Wiring, W,
             "wiring_project.cpp: install_failure_facts"),
      MEMBER("pool::set_services", pool::services(), tex_clean_fact, Wiring, W,
             "wiring_project.cpp: install_failure_facts"),
      MEMBER("pool::set_services", pool::services(), tex_code_for, Wiring, W,
             "wiring_project.cpp: install_failure_facts"),
      MEMBER("pool::set_services", pool::services(), project_token, Wiring, W,
             "wiring_project.cpp: install_failure_facts"),
      MEMBER("pool::set_services", pool::services(), note_unreadable_module, Wiring, W,
             "wiring_project.cpp: install_failure_facts: the folder repair's notes"),
      MEMBER("pool::set_services", pool::services(), mappable_to_distribution, Wiring, W,
             "wiring_depanalysis.cpp: install_dependency_facts"),
      MEMBER("pool::set_services", pool::services(), host_stdlib, Wiring, W,
             "wiring_depanalysis.cpp: install_dependency_facts"),
      MEMBER("pool::set_services", pool::services(), session_folder, Own, W, "the engine cache"),
      MEMBER("pool::set_services", pool::services(), worker_script, Own, W, "worker.py beside the engine"),
      MEMBER("pool::set_pool_hooks", pool::pool_hooks(), resolve_worker_python, Own, W,
             "goes through pool::set_services.resolve_for_worker"),
      MEMBER("pool::set_pool_hooks", pool::pool_hooks(), same_python, Wiring, W,
             "wiring_workers.cpp: envdecision::install"),
      MEMBER("pool::set_pool_hooks", pool::pool_hooks(), decision_matches, Wiring, W,
             "wiring_workers.cpp: envdecision::install"),
      MEMBER("pool::set_pool_hooks", pool::pool_hooks(), decision_matches_worker, Wiring, W,
             "wiring_workers.cpp: envdecision::install"),
      MEMBER("pool::set_pool_hooks", pool::pool_hooks(), generation_stale, Wiring, W,
             "wiring_workers.cpp: envdecision::install"),
      MEMBER("pool::set_pool_hooks", pool::pool_hooks(), overlay_changed, Wiring, W,
             "wiring_workers.cpp: envdecision::install"),
      MEMBER("pool::set_pool_hooks", pool::pool_hooks(), prewarm_launcher, Wiring, W,
             "wiring_workers.cpp: envdecision::install"),
      MEMBER("pool::set_pool_hooks", pool::pool_hooks(), pin_scope, Wiring, W,
             "wiring_workers.cpp: envdecision::install"),
      MEMBER("pool::set_pool_hooks", pool::pool_hooks(), try_project_env, Wiring, W,
             "wiring_workers.cpp: envswitch::install"),
      MEMBER("pool::set_pool_hooks", pool::pool_hooks(), remap_generation, Wiring, W,
             "wiring_inputs.cpp: install_input_remap"),
      MEMBER("pool::set_pool_hooks", pool::pool_hooks(), workdir_gate, Wiring, W,
             "wiring_workers.cpp: install_run_rules"),
      MEMBER("pool::set_pool_hooks", pool::pool_hooks(), workdir_needs_confirmation, Wiring, W,
             "wiring_workers.cpp: install_run_rules"),
      MEMBER("pool::set_pool_hooks", pool::pool_hooks(), reset_supervisor_client, Wiring, W,
             "wiring.cpp: pool::install_supervised_sessions"),
      COUNT("pool::register_spawn_gate", pool::hook_counts().gates, Wiring, W,
            "wiring_workers.cpp: envdecider::install: the pre-run gate"),
      COUNT("pool::register_environment_decider", pool::hook_counts().deciders, Wiring, W,
            "wiring_workers.cpp: envdecider::install"),
      COUNT("pool::register_environment_prefetch", pool::hook_counts().prefetchers, Wiring, W,
            "wiring_workers.cpp: envdecider::install: the likely interpreter's facts"),
      COUNT("pool::register_environment_noop_check", pool::hook_counts().noop_checks, Wiring, W,
            "wiring_workers.cpp: envdecider::install"),
      LISTED("pool::set_cold_acquire_observer", Own, W, "set by the project watcher while it watches"),
      LISTED("pool::set_memory_probe", NotAHook, W, "a test seam; unset, the machine's available memory"),
      SLOT("pool::set_supervised_factory", pool::supervised_factory(), Wiring, W,
           "wiring.cpp: pool::install_supervised_sessions"),
      SLOT("pool::set_zudiruz_path_probe", pool::installed_zudiruz_path_probe(), Wiring, W,
           "wiring.cpp: pool::install_supervised_sessions"),
      MEMBER("pool::set_supervised_launch_checks", pool::installed_launch_checks(), needs_conda_activation, Wiring, W,
             "wiring_workers.cpp: envdecision::install"),
      MEMBER("pool::set_supervised_launch_checks", pool::installed_launch_checks(), has_root_overlay, Wiring, W,
             "wiring_workers.cpp: envdecision::install"),
      SLOT("pool::register_execution_observer", pool::installed_execution_observer(), Wiring, W,
           "wiring.cpp: svgexecution::install"),
      MEMBER("workerpython::set_hooks", workerpython::installed_hooks(), fallback_venv_python, Wiring, W,
             "wiring_envs.cpp: install_environment_services: the fallback venv's interpreter"),
      MEMBER("workerpython::set_hooks", workerpython::installed_hooks(), is_managed_python, Wiring, W,
             "wiring_envs.cpp: install_environment_services: an interpreter of any registered generation"),
      MEMBER("workerpython::set_hooks", workerpython::installed_hooks(), has_matplotlib, NotAHook, W,
             "a test seam; unset, the real check"),
      SLOT("execsetup::set_alias_source", execsetup::installed_alias_source(), Wiring, W,
           "wiring_workers.cpp: install_pool_wiring"),
      SLOT("databinding::set_script_inputs_digest", databinding::installed_script_inputs_digest(), Wiring, W,
           "wiring_inputs.cpp: install_script_inputs"),
      SLOT("workdir::register_user_interpreter_probe", workdir::installed_user_interpreter_probe(), Wiring, W,
           "wiring_workers.cpp: envswitch::install"),
      LISTED("renderauth::set_native_route", Wiring, W,
             "wiring_native.cpp: install_native_sessions: the native session registry's route_for"),
      SLOT("figureserial::set_native_receipt", figureserial::installed_native_receipt(), Wiring, W,
           "wiring_native.cpp: install_native_sessions: a native session's receipt under its figure lock"),
      MEMBER("svgexecution::set_native_hooks", svgexecution::installed_native_hooks(), owner, Wiring, W,
             "wiring_native.cpp: install_native_sessions: the owner of a native session's observed execution"),
      MEMBER("svgexecution::set_native_hooks", svgexecution::installed_native_hooks(), current_receipt_id, Wiring, W,
             "wiring_native.cpp: install_native_sessions: the current receipt of a native snapshot source's session"),
      LISTED("nativeregistry::set_on_change", Wiring, W,
             "wiring_native.cpp: install_native_sessions: http::native_session_event (the evidence update, then "
             "native.session)"),
      LISTED("nativesession::set_on_change", NotAHook, W, "per session: the registry's change handler"),
      SLOT("renderauth::set_runtime_metadata_loader", renderauth::installed_runtime_metadata_loader(), Wiring, W,
           "wiring_inputs.cpp: install_runtime_assets: the cached descriptor's execution profile"),
      COUNT("render_observers::add", render_observers::count(), Wiring, W,
            "wiring_workers.cpp: install_render_observers: the hand-off ledger and runtime figure materialisation"),

      // ------------------------------------------------------ rendercore
      MEMBER("rendercore::mathtypeset::set_services", rendercore::mathtypeset::installed_services(),
             builtin_interpreter, Wiring, W, "wiring_rendercore.cpp: install_formula_services"),
      MEMBER("rendercore::mathtypeset::set_services", rendercore::mathtypeset::installed_services(),
             project_interpreter, Wiring, W, "wiring_rendercore.cpp: install_formula_services"),
      MEMBER("rendercore::mathtypeset::set_services", rendercore::mathtypeset::installed_services(), probe_args, Wiring,
             W, "wiring_rendercore.cpp: install_formula_services"),
      MEMBER("rendercore::mathtypeset::set_services", rendercore::mathtypeset::installed_services(), probe_env, Wiring,
             W, "wiring_rendercore.cpp: install_formula_services"),
      MEMBER("rendercore::mathtypeset::set_services", rendercore::mathtypeset::installed_services(), own_interpreter,
             Wiring, W, "wiring_rendercore.cpp: install_formula_services"),
      MEMBER("rendercore::userfonts::set_hint_services", rendercore::userfonts::installed_hint_services(),
             reported_font_dirs, Wiring, W, "wiring_rendercore.cpp: install_font_hints"),
      MEMBER("rendercore::userfonts::set_hint_services", rendercore::userfonts::installed_hint_services(),
             project_interpreter, Wiring, W, "wiring_rendercore.cpp: install_font_hints"),
      LISTED("rendercore::userfonts::add_hint_dirs_later", NotAHook, W,
             "registers a folder finder per call (install_font_hints registers the built-in ones)"),

      // ------------------------------------------------------------ diag
      MEMBER("diagnostics::set_services", diagnostics::installed_services(), ai_capabilities, Wiring, W,
             "wiring_diag.cpp: install_diagnostics_services: the AI bridge's capability table"),
      MEMBER("diagnostics::set_services", diagnostics::installed_services(), cached_ai_capabilities, Wiring, W,
             "wiring_diag.cpp: install_diagnostics_services: the AI bridge's cached table"),
      MEMBER("diagpage::set_sources", diagpage::installed_sources(), measure_capabilities, Wiring, W,
             "wiring_diag.cpp: install_diagnostics_services: the AI bridge's capability table"),
      MEMBER("diagpage::set_sources", diagpage::installed_sources(), capabilities_generation, Wiring, W,
             "wiring_diag.cpp: install_diagnostics_services: the AI bridge's capability generation"),
      MEMBER("diagnostics::set_services", diagnostics::installed_services(), msix_migration_facts, Wiring, W,
             "wiring_diag.cpp: install_diagnostics_services: the MSIX migration's closed facts"),
      MEMBER("diagnostics::set_services", diagnostics::installed_services(), repair_audit, Wiring, W,
             "wiring_diag.cpp: install_diagnostics_services: the repair audit tail of the project's fix sessions"),

      // ------------------------------------- pieces without a hook yet
      LISTED("caller: the session bridge of AI edits (its ai-owner-loop heartbeat owner_tick, pending_cancel, "
             "record_cancel_result and request_cancel; record_start and record_end of its sessions; the task "
             "driver's begin_registered, drive_registered, discard_registered and cancel)",
             Wiring, W, "wiring_ai.cpp: install_ai_services, with the AI run routes: the session bridge behind /api/ai/run"),
      LISTED("callback: the figure-edit render hooks before, retire, after, run_config and check_before", Wiring, W,
             "wiring.cpp: ai::register_ai_run_routes: ai_render_hooks::task_hooks for every AI run: replay baseline, forced retirement, "
             "the committed script's safe render and the published manifests"),
      LISTED("callback: the figure-edit render hooks runner and dependency_plan (the validation run of a candidate)",
             Wiring, W, "wiring.cpp: ai::register_ai_run_routes: ai_render_hooks::task_hooks for every AI run: "
             "convertrunner::make_runner with manifests and the entry point, convertrunner::ensure_hook"),
      LISTED("caller: ai_bridge::resume_figure_edit's resume session (dependency step, validation of the held "
             "candidate, commit)",
             Wiring, W, "wiring.cpp: ai::register_ai_run_routes: POST /api/ai/sessions/<sid>/dependencies starts the "
             "resume session with convertdeps::resolve bound to the user's decision, the convert validation run and the "
             "after-change path"),
      LISTED("caller: sessiontrace (a session's trace, its runs' spans and the end-of-session line), cli_failure "
             "over an agent's standard-error log and ai_pricing's usage records",
             Wiring, W, "wiring_ai.cpp: install_ai_services, with the AI run routes: every AI edit session's trace, "
             "runs and end line"),
      LISTED("caller: ai_tasks::run_task and ai_tasks::register_adapter of the data-to-figure task", Wiring, W,
             "wiring.cpp: ai::register_ai_data_routes: POST /api/ai/data-figure registers its adapter while the switch is on and runs it"),
      LISTED("caller: the convert resume job behind POST /api/ai/convert/<sid>/dependencies", Wiring, W,
             "wiring.cpp: ai::register_ai_convert_routes: POST /api/ai/convert/<sid>/dependencies runs "
             "ai_convert::prepare_resume, then run_resume on a convert-resume thread with the route's runner and "
             "convertdeps::resolve (install) or ensure (replan)"),
      LISTED("caller: ai_bridge::correct_convert (one correction session of a resumed conversion)", Wiring, W,
             "wiring.cpp: ai::register_ai_convert_routes: POST /api/ai/convert/<sid>/dependencies gives run_resume "
             "ai_bridge::correct_convert with the engine's callback port as its correction"),
      LISTED("caller: ai_tasks::register_adapter (the convert adapter)", Wiring, W,
             "wiring.cpp: ai::register_ai_convert_routes: POST /api/ai/convert starts a conversion session, which "
             "registers the convert adapter first (ai_convert::ensure_registered)"),
      COUNT("diagsend::register_reply_channel", diagsend::reply_channel_registered() ? 1 : 0, Wiring, W,
            "wiring_diag.cpp: install_contact_channel: the contact sender's enabled, route label and inbox record"),
      COUNT("diagsend::register_network_check", diagsend::network_check_registered() ? 1 : 0, Wiring, W,
            "wiring_diag.cpp: install_contact_channel: detailfacts::network_check after a send failed for the network"),
      LISTED("callback: dependency repair's on_user_environment_adopted (engine.environment_adopted)", Wiring, W,
             "wiring_deprepair.cpp: install_repair_offers: the adoption publisher"),
      LISTED("callback: the native session registry's on_change (native.session)", Wiring, W,
             "wiring_native.cpp: install_native_sessions: the evidence update, then native.session"),
      LISTED("callback: the fix sessions' notifier (ai.fix)", Wiring, W,
             "wiring.cpp: fixroutes::register_ai_fix_routes: publishes ai.fix with pj and fix_id"),
      LISTED("callback: the preparation sessions' ai_connected", Wiring, W,
             "wiring_repair.cpp: install_fix_sessions: fixdrivers::available"),
      MEMBER("fixtools::observe::set_services", fixtools::observe::installed_services(), latest_worker_log, Wiring, W,
             "wiring_repair.cpp: install_fix_sessions: diagnostics::owned_worker_logs, the newest"),
      SLOT("ai::set_fix_available", ai::installed_fix_available(), Wiring, W,
           "wiring_repair.cpp: install_fix_sessions: fixdrivers::available for /api/ai/capabilities"),
      SLOT("prepsession::sessions().ai_edit_lookup", prepsession::sessions().ai_edit_lookup, Wiring, W,
           "wiring_ai.cpp: install_ai_services: ai_bridge::revertible_edit"),
      LISTED("caller: candidates::evaluate, best and rejections (candidate ranking)", Wiring, W,
             "wiring_workers.cpp: envdecider::install: detection and the preparation offer's user environments"),
      LISTED("caller: candidates::root_installs and rootenv::discover_installs (ROOT discovery)", Wiring, W,
             "wiring_workers.cpp: envdecider::install: detection's ROOT overlay combinations for a script that imports "
             "ROOT"),
  };
}

#undef MEMBER
#undef SLOT
#undef COUNT
#undef LISTED

// Guards g_defaults and g_taken together, so that a reader never sees the flag set with a map that
// is still being filled. The table needs no lock: it is built once and only read afterwards. The
// mutex is not recursive, which matters for take_defaults, where the state functions run while it
// is held.
std::mutex g_mu;
// The state texts as take_defaults found them, by row name. For function slots they hold type
// names whose spelling is up to the implementation, so they are good only for comparing within one
// run of the process and should not be saved or shown as a description of the hook.
std::map<std::string, std::string> g_defaults;
// Tells defaults that were never taken from defaults that were taken and are mostly empty texts.
// Without it faults would compare against an empty map, see each installed Own or NotAHook slot
// that has a default as changed, and report it.
bool g_taken = false;

}  // namespace

// Gives the same table to all callers. The reference stays valid until static objects are
// destroyed at exit, so a caller may keep it, or pointers into it, while the program runs.
const std::vector<Entry>& entries() {
  // Built at the first call and not at load, which avoids depending on the order in which static
  // objects of other modules are set up. The language makes this initialisation happen once, even
  // if several threads arrive together; the others wait for it to finish.
  static const std::vector<Entry> all = make_entries();
  return all;
}

// Records what each readable slot holds now, as the state to compare with later. Call it before
// the first hook is installed. If a hook is already in place, its text is stored as the default,
// the later reading is the same, and faults reports a Wiring row as not installed although it is.
// A second call replaces the earlier record, with the same effect when it comes after the wiring.
void take_defaults() {
  // Held for the whole function, including the calls of the state functions and, on the first use,
  // the building of the table. A state function must therefore not call take_defaults, faults or
  // check, since it would wait for a lock that its own thread holds.
  std::lock_guard<std::mutex> g(g_mu);
  // Starts from an empty record, so that nothing of an earlier call is left if a state function
  // throws part of the way through.
  g_defaults.clear();
  // Rows without a state function are left out, and faults skips exactly the same rows. Two
  // readable rows of one name would share one key here, the later overwriting the earlier, and the
  // first of them would then be compared with the wrong default.
  for (const auto& e : entries())
    if (e.state) g_defaults[e.name] = e.state();
  // Set last, so that on a first call an exception from a state function leaves the flag false and
  // faults goes on answering that there is nothing to compare.
  g_taken = true;
}

// Answers one line of text per row whose slot disagrees with its Fill, or an empty list when all
// agree. It changes nothing in the slots or in the record, so it can be called repeatedly, and
// each call reads the slots afresh. The result is meaningful once the wiring has finished;
// earlier, Wiring rows that are still to be installed are reported too.
std::vector<std::string> faults() {
  std::map<std::string, std::string> before;
  {
    // The lock covers only the copying of the record. It is released at the end of this block, so
    // the state functions below run without it and may take locks of their own modules without
    // holding up another thread that wants the ledger.
    std::lock_guard<std::mutex> g(g_mu);
    // With no record there is nothing to compare against, so the answer is an empty list. A
    // program or a test that never calls take_defaults thus passes check() without any slot being
    // read. An empty result means agreement only after the defaults were taken.
    if (!g_taken) return {};
    // A copy and not a reference, because another take_defaults may clear the shared map as soon
    // as the lock is released.
    before = g_defaults;
  }
  std::vector<std::string> out;
  // All rows are visited and no fault ends the loop, so one run shows every disagreement and not
  // just the first.
  for (const auto& e : entries()) {
    // This must come before the call below, since a null state function can't be called.
    if (!e.state) continue;
    // Read once and kept, so that the comparison and the tests for an empty or zero state judge
    // the same value even if another thread changes the slot meanwhile.
    const std::string now = e.state();
    // The index operator adds an empty text for a name it doesn't find, which is possible because
    // the map is a local copy. For readable rows the name is there, as take_defaults went through
    // the same table. The reference stays good because adding to a std::map doesn't move its other
    // elements.
    const std::string& then = before[e.name];
    // True also when a slot was emptied, not only when it was filled. That is why a Wiring row
    // needs the further tests below, whereas for other rows any difference counts, in either
    // direction.
    const bool changed = now != then;
    // A Wiring row must have changed and must hold something now. A slot going from "" to a type
    // name passes, and so does a count going from "0" to "1". A count that stays "0" fails as
    // unchanged; one that falls from "1" to "0", or a default function replaced by an empty one,
    // has changed but fails the other tests. For other Fills the test is reversed: a clock default
    // that is still in place passes, and one replaced by another type is reported. NotAHook rows
    // share the wording of Own rows.
    if (e.fill == Fill::Wiring && (!changed || now.empty() || now == "0"))
      out.push_back(e.name + ": not installed (" + e.note + ")");
    else if (e.fill != Fill::Wiring && changed)
      out.push_back(e.name + ": installed, but the ledger says it " +
                    (e.fill == Fill::Waiting ? "waits on " + e.waits_on : std::string("keeps its own default")));
  }
  // In table order, so two runs with the same faults give the same list, and neighbouring lines
  // usually belong to one subsystem.
  return out;
}

// Turns the list of faults into a failure that can't be overlooked. Call it after take_defaults
// and after all the wiring, because a hook installed later would still be counted as missing. It
// returns quietly when the slots agree with the table, and also when no defaults were taken.
void check() {
  // Taken once, so the log lines and the exception text come from the same reading of the slots.
  auto found = faults();
  // Leaving here keeps a good start silent: nothing is logged and nothing is thrown.
  if (found.empty()) return;
  std::string text;
  // Each fault is logged by itself before the throw, so the full list is in the log even where the
  // exception is caught and its text dropped.
  for (const auto& f : found) {
    log::error("quorvel", "钩子未按清单安装: %s", f);
    // The separator is put in front of every fault but the first, which is the one that finds text
    // still empty. Faults "a: not installed (x)" and "b: not installed (y)" give "a: not installed
    // (x); b: not installed (y)".
    text += (text.empty() ? "" : "; ") + f;
  }
  // A logic_error, since a disagreement comes from the code of the wiring or of the table and not
  // from the user's machine or input. Trying again in the same process won't help unless the
  // missing hook is installed first. The message carries all faults, so it can be long.
  throw std::logic_error("hooks disagree with the ledger: " + text);
}

// Reads only the table, neither the slots nor the stored defaults, so it needs no lock and can be
// called before or after the wiring with the same result.
core::Json waiting() {
  // Made an array from the start, so that with no waiting row the answer is an empty array and not
  // null, and a reader can loop over it without a special case.
  core::Json out = core::Json::array();
  // The text of waits_on decides here, not the Fill. A row marked Waiting has to name what it
  // waits on, or it would be absent from this list and its fault message would break off after
  // "waits on". In the other direction, a row of any other Fill that carries such a text is listed
  // as well. LISTED rows take part too, since no state function is needed.
  for (const auto& e : entries())
    if (!e.waits_on.empty()) out.push_back({{"name", e.name}, {"waits_on", e.waits_on}, {"note", e.note}});
  return out;
}

}  // namespace quorvel::hookledger
