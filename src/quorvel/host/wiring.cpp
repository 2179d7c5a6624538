#include "quorvel/host/wiring.h"

#include "quorvel/ai/convert/convertwrite.h"
#include "quorvel/ai/routes.h"
#include "quorvel/deprepair/routes.h"
#include "quorvel/diag/routes.h"
#include "quorvel/envs/routes.h"
#include "quorvel/export/routes.h"
#include "quorvel/export/svgexecution.h"
#include "quorvel/host/hookledger.h"
#include "quorvel/host/routes_webui.h"
#include "quorvel/http/app.h"
#include "quorvel/http/errors.h"
#include "quorvel/http/events.h"
#include "quorvel/http/server.h"
#include "quorvel/http/session.h"
#include "quorvel/inputs/routes.h"
#include "quorvel/layout/routes.h"
#include "quorvel/maker/routes.h"
#include "quorvel/native/routes.h"
#include "quorvel/prep/routes.h"
#include "quorvel/project/open/context.h"
#include "quorvel/project/routes.h"
#include "quorvel/publication/routes.h"
#include "quorvel/rendercore/routes.h"
#include "quorvel/repair/fixsession.h"
#include "quorvel/repair/routes_fix.h"
#include "quorvel/workers/render/error_payload.h"
#include "quorvel/workers/pool/pool.h"
#include "quorvel/workers/routes.h"
#include "quorvel/workers/pool/supervised_session.h"

#include <optional>
#include <string>

namespace quorvel::wiring {

namespace {

struct Step {
  const char* file;  // the wiring file of its install (wiring.cpp: a route group or a module's own install)
  const char* name;
  void (*run)(http::App&);
};

#define ROUTES(f) Step{"wiring.cpp", #f, [](http::App& a) { f(a); }}
#define CALL(f) Step{"wiring.cpp", #f, [](http::App&) { f(); }}
#define INSTALL(file, f) Step{file, #f, [](http::App&) { f(); }}

// The assembly, in the order it runs. The order is the engine's behaviour:
// the first error answer that claims an exception wins, exit steps run in
// the order they are registered (the project watchers stop before the
// workers), and a later install may wrap or extend a hook an earlier one
// set (native sessions wrap the project lifecycle's hooks).
const Step STEPS[] = {
    Step{"wiring.cpp", "http::install_session_security",
         [](http::App& a) {
           http::CallbackTokens tokens;
           tokens.fix_valid = [](const std::string& id, const std::string& token) {
             return fixsession::SESSIONS().token_valid(id, token);
           };
           tokens.convert_valid = [](const std::string& id, const std::string& token) {
             return convertwrite::token_valid(id, token);
           };
           http::install_session_security(a, [] { return http::session_state(); }, tokens);
         }},
    ROUTES(http::install_request_log),
    ROUTES(install_error_answers),
    ROUTES(http::register_webui_routes),
    ROUTES(http::register_panel_routes),
    ROUTES(http::register_version_routes),
    ROUTES(http::install_events),
    ROUTES(http::register_project_routes),
    ROUTES(http::register_tutorial_routes),
    ROUTES(http::register_saveas_route),
    ROUTES(http::register_registry_routes),
    ROUTES(http::register_host_service_routes),
    ROUTES(http::register_preview_routes),
    ROUTES(http::register_history_routes),
    ROUTES(http::register_workdir_routes),
    ROUTES(layout::register_layout_routes),
    ROUTES(publication::register_publication_routes),
    INSTALL("wiring_publication.cpp", install_publication_services),
    CALL(pool::install_supervised_sessions),
    INSTALL("wiring_project.cpp", install_project_lifecycle),
    ROUTES(http::register_render_routes),
    ROUTES(exportroutes::register_export_routes),
    ROUTES(http::register_handoff_routes),
    ROUTES(http::register_native_routes),
    Step{"wiring.cpp", "rendercore::register_font_routes",
         [](http::App& a) {
           rendercore::register_font_routes(a, []() -> std::optional<std::string> {
             auto ctx = http::ctx_or_none();
             if (!ctx) return std::nullopt;
             return ctx->path.string();
           });
         }},
    INSTALL("wiring_rendercore.cpp", install_formula_services),
    INSTALL("wiring_rendercore.cpp", install_font_hints),
    INSTALL("wiring_workers.cpp", install_pool_wiring),
    ROUTES(http::register_script_input_routes),
    INSTALL("wiring_inputs.cpp", install_script_inputs),
    INSTALL("wiring_project.cpp", install_failure_facts),
    INSTALL("wiring_depanalysis.cpp", install_dependency_facts),
    INSTALL("wiring_deprepair.cpp", install_converted_script_deps),
    INSTALL("wiring_project.cpp", install_probe_port),
    INSTALL("wiring_project.cpp", install_run_configurations),
    INSTALL("wiring_workers.cpp", install_render_observers),
    CALL(svgexecution::install),
    INSTALL("wiring_layout.cpp", install_snapshot_binding),
    ROUTES(http::register_environment_routes),
    ROUTES(http::register_prep_routes),
    ROUTES(http::register_dependency_routes),
    INSTALL("wiring_envs.cpp", install_environment_services),
    INSTALL("wiring_deprepair.cpp", install_dependency_repair),
    INSTALL("wiring_prep.cpp", install_preparation),
    INSTALL("wiring_deprepair.cpp", install_repair_offers),
    INSTALL("wiring_prep.cpp", install_prep_followups),
    INSTALL("wiring_diag.cpp", install_task_diagnostics),
    INSTALL("wiring_diag.cpp", install_diagnostics_services),
    ROUTES(diagroutes::register_diagnostics_routes),
    ROUTES(diagroutes::register_diagsend_routes),
    INSTALL("wiring_diag.cpp", install_contact_channel),
    INSTALL("wiring_diag.cpp", install_detail_collectors),
    ROUTES(diagroutes::register_contact_routes),
    INSTALL("wiring_workers.cpp", install_write_back),
    ROUTES(http::register_remap_routes),
    ROUTES(http::register_script_edit_routes),
    INSTALL("wiring_inputs.cpp", install_input_remap),
    INSTALL("wiring_inputs.cpp", install_script_edit_sweep),
    ROUTES(http::register_runtime_asset_routes),
    INSTALL("wiring_inputs.cpp", install_runtime_assets),
    INSTALL("wiring_native.cpp", install_native_sessions),
    ROUTES(ai::register_ai_history_routes),
    ROUTES(ai::register_ai_connection_routes),
    ROUTES(ai::register_ai_agent_routes),
    ROUTES(ai::register_ai_run_routes),
    ROUTES(ai::register_ai_data_routes),
    ROUTES(ai::register_ai_convert_routes),
    INSTALL("wiring_ai.cpp", install_ai_services),
    ROUTES(fixroutes::register_ai_fix_routes),
    INSTALL("wiring_repair.cpp", install_fix_sessions),
};

#undef ROUTES
#undef CALL
#undef INSTALL

http::App& assemble() {
  // The process's application is never destroyed: detached threads (the
  // signal waiter, event streams, request threads) may still reach it while
  // the process exits.
  static http::App& a = *new http::App;
  // Every hook's state before anything is installed; the check at the end
  // compares the assembled engine with the ledger of hooks.
  hookledger::take_defaults();
  for (const Step& step : STEPS) step.run(a);
  // A hook left at its default fails the start here, never a request later.
  hookledger::check();
  return a;
}

}  // namespace

http::App& app() {
  static http::App& a = assemble();
  return a;
}

std::vector<AssemblyStep> assembly_steps() {
  std::vector<AssemblyStep> out;
  for (const Step& step : STEPS) out.push_back({step.file, step.name});
  return out;
}

void install_error_answers(http::App& a) {
  pool::install_worker_error_answer(a);
  http::install_refresh_error_answer(a);
  rendercore::install_backend_error_answer(a);
  http::install_native_error_answer(a);
  http::install_error_handlers(a);
}

}  // namespace quorvel::wiring
