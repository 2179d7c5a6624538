// Diagnostics' services to the producers of task diagnostic snapshots:
// finished exports, trial runs and dependency jobs are recorded in the
// process's task diagnostics store, and a ready preparation whose captured
// outputs could not be registered is amended there into a failure.
// (Preparations record their own snapshots; execution traces need no hook,
// every producer opens its own.) The diagnostics report reads the host's
// MSIX migration facts. The contact channel registers its reply channel
// with the diagnostics sender.
#include "quorvel/host/wiring.h"

#include "quorvel/base/taskdiag.h"
#include "quorvel/deprepair/depprogress.h"
#include "quorvel/ai/ai_bridge.h"
#include "quorvel/diag/contactsend.h"
#include "quorvel/diag/diagnostics.h"
#include "quorvel/diag/diagpage.h"
#include "quorvel/export/exportjob.h"
#include "quorvel/host/msixmigrate.h"
#include "quorvel/prep/prepfollow.h"
#include "quorvel/project/routes.h"

namespace quorvel::wiring {

using core::Json;

void install_task_diagnostics() {
  exportjob::DiagnosticsHooks exports;
  exports.record = [](const exportjob::ExportJob& job, const Json& projection) {
    if (!job.project_id) return;
    const std::string status = job.status();
    taskdiag::Subject subject;
    if (job.request.document_id && !job.request.document_id->empty()) subject.emplace("doc", *job.request.document_id);
    if (job.request.original && !job.request.original->figure_id.empty())
      subject.emplace("fig", job.request.original->figure_id);
    taskdiag::store().record(*job.project_id, taskdiag::KIND_EXPORT, job.id, projection,
                             {status, status == "failed" || status == "partial", subject});
  };
  exportjob::set_diagnostics_hooks(std::move(exports));

  depprogress::DiagnosticsHooks jobs;
  jobs.record = [](const std::string& project_id, const std::string& kind, const std::string& reference,
                   const Json& projection, const std::string& outcome, bool failed, const Json& subject) {
    taskdiag::store().record(project_id, kind, reference, projection,
                             {outcome, failed, taskdiag::subject_of(subject)});
  };
  depprogress::set_diagnostics_hooks(std::move(jobs));

  http::RegistryRouteServices rs = http::registry_route_services();
  rs.record_diagnostic = [](const std::string& project_id, const std::string& attempt_id, const Json& projection,
                            const std::string& outcome, bool failed, const Json& subject) {
    taskdiag::store().record(project_id, taskdiag::KIND_SCRIPT_RUN, attempt_id, projection,
                             {outcome, failed, taskdiag::subject_of(subject)});
  };
  http::set_registry_route_services(rs);

  // The other follow-ups stay as install_prep_followups set them.
  prepfollow::Services follow = prepfollow::services();
  follow.amend_diagnostic = [](const std::string& project_id, const std::string& plan_id, const std::string& code) {
    taskdiag::store().amend_post_terminal_failure(project_id, taskdiag::KIND_PREPARATION, plan_id, code);
  };
  prepfollow::set_services(follow);
}

void install_diagnostics_services() {
  diagnostics::Services s = diagnostics::installed_services();
  s.ai_capabilities = [](bool refresh) { return ai_bridge::capabilities(refresh); };
  s.cached_ai_capabilities = [] { return ai_bridge::cached_capabilities(); };
  s.msix_migration_facts = [] { return msixmigrate::diagnostic_facts(); };
  diagnostics::set_services(std::move(s));
  // The diagnostics page's capability probe: the cached table when there
  // is one, else a measurement.
  diagpage::Sources page;
  page.measure_capabilities = [] { return ai_bridge::capabilities(false); };
  page.capabilities_generation = [] { return ai_bridge::capabilities_generation(); };
  diagpage::set_sources(std::move(page));
}

void install_contact_channel() { contactsend::register_reply_channel(); }

}  // namespace quorvel::wiring
