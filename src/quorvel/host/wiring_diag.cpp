// Diagnostics' services to the producers of task diagnostic snapshots:
// finished exports, trial runs and dependency jobs are recorded in the
// process's task diagnostics store, and a ready preparation whose captured
// outputs could not be registered is amended there into a failure.
// (Preparations record their own snapshots; execution traces need no hook,
// every producer opens its own.) The diagnostics report reads the host's
// MSIX migration facts, and a problem report's repair history the audit
// lines of the project's fix sessions. The contact channel registers its reply channel
// with the diagnostics sender. The detail bundle gets the collectors of the
// state, style-change, fact and source files, each handed the bundle's own
// scrubber.
#include "quorvel/host/wiring.h"

#include "quorvel/ai/sessions/bridge.h"
#include "quorvel/base/taskdiag.h"
#include "quorvel/deprepair/depprogress.h"
#include "quorvel/diag/contactsend.h"
#include "quorvel/diag/diagsend.h"
#include "quorvel/diag/detailfacts.h"
#include "quorvel/diag/detailsource.h"
#include "quorvel/diag/detailstate.h"
#include "quorvel/diag/diagdetail.h"
#include "quorvel/diag/diagnostics.h"
#include "quorvel/diag/diagpage.h"
#include "quorvel/export/exportjob.h"
#include "quorvel/host/msixmigrate.h"
#include "quorvel/prep/prepfollow.h"
#include "quorvel/project/scan/projscan.h"
#include "quorvel/project/routes.h"
#include "quorvel/repair/fixsession.h"

#include <memory>
#include <regex>
#include <set>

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
  // A problem report's repair history: the audit lines of the project's
  // fix sessions only.
  s.repair_audit = [](const std::string& project_id) {
    return Json(fixtools::audit_tail(fixsession::SESSIONS().ids_for(project_id)));
  };
  diagnostics::set_services(std::move(s));
  // The diagnostics page's capability probe: the cached table when there
  // is one, else a measurement.
  diagpage::Sources page;
  page.measure_capabilities = [] { return ai_bridge::capabilities(false); };
  page.capabilities_generation = [] { return ai_bridge::capabilities_generation(); };
  diagpage::set_sources(std::move(page));
}

void install_contact_channel() {
  contactsend::register_reply_channel();
  // A send that fails for the network shows what the two hosts resolve to.
  diagsend::register_network_check([] { return detailfacts::network_check(); });
}

namespace {

namespace fs = std::filesystem;

// The collectors' view of the bundle's scrubber. A shrinker may run after
// the collection, so the view holds its own copy.
detailforms::Scrubber forms_scrubber(const diagdetail::Scrubber& s) {
  auto kept = std::make_shared<const diagdetail::Scrubber>(s);
  detailforms::Scrubber out;
  out.text = [kept](std::string_view in) { return kept->text(in); };
  out.json_or_text = [kept](std::string_view in) { return kept->json_or_text(in); };
  out.structural = [kept](const Json& v) { return kept->obj(v); };
  return out;
}

// R's `name <- "value"` and `name <<- "value"` with a secret name: the
// value redacted, the assignment kept.
std::string r_assignments(std::string_view in) {
  static const std::regex left("([A-Za-z_.][A-Za-z0-9_.]*)([ \\t]*<<?-[ \\t]*)(\"[^\"\\n]*\"|'[^'\\n]*')");
  const std::string text(in);
  std::string out;
  auto last = text.cbegin();
  for (std::sregex_iterator it(text.begin(), text.end(), left), end; it != end; ++it) {
    out.append(last, text.cbegin() + it->position());
    last = text.cbegin() + it->position() + it->length();
    out += diagdetail::is_secret_key((*it)[1].str()) ? (*it)[1].str() + (*it)[2].str() + "\"" +
                                                           diagdetail::REDACTED + "\""
                                                     : it->str();
  }
  out.append(last, text.cend());
  return out;
}

std::vector<diagdetail::Item> one(diagdetail::Item item) {
  std::vector<diagdetail::Item> v;
  v.push_back(std::move(item));
  return v;
}

// The open project's folder: the project status's figures_dir.
std::optional<fs::path> project_dir(const diagdetail::Sources& src) {
  if (src.project.is_object() && src.project.contains("figures_dir") && src.project["figures_dir"].is_string() &&
      !src.project["figures_dir"].get<std::string>().empty())
    return fs::path(src.project["figures_dir"].get<std::string>());
  return std::nullopt;
}

// The declaration files the dependency analysis reads for a script: the
// sources of its declared intents, the script's own block left out.
std::vector<std::string> declared_files(const fs::path& root, const std::optional<std::string>& script) {
  const Json intents = projscan::installed_sources().declared_intents(root, script, true);
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& intent : intents) {
    if (!intent.is_object() || !intent.contains("source") || !intent["source"].is_string()) continue;
    const std::string source = intent["source"].get<std::string>();
    if (source.empty() || (script && source == *script) || !seen.insert(source).second) continue;
    out.push_back(source);
  }
  return out;
}

}  // namespace

void install_detail_collectors() {
  using diagdetail::DetailOptions;
  using diagdetail::Scrubber;
  using diagdetail::Sources;
  diagdetail::set_collector("state", [](const Sources&, const DetailOptions& o, const Scrubber& s) {
    return detailstate::collect_state(forms_scrubber(s), o.corrupt_sessions);
  });
  diagdetail::set_collector("corrupt_sessions", [](const Sources&, const DetailOptions&, const Scrubber& s) {
    return detailstate::collect_corrupt_sessions(forms_scrubber(s));
  });
  diagdetail::set_collector("crash_reports", [](const Sources&, const DetailOptions&, const Scrubber& s) {
    return detailstate::collect_crash_reports(forms_scrubber(s));
  });
  diagdetail::set_collector("overrides", [](const Sources& src, const DetailOptions&, const Scrubber& s) {
    return detailfacts::collect_overrides(forms_scrubber(s), src.frontend, src.baked);
  });
  diagdetail::set_collector("shell", [](const Sources& src, const DetailOptions&, const Scrubber& s) {
    return one(detailfacts::collect_shell(forms_scrubber(s), src.frontend));
  });
  diagdetail::set_collector("storage", [](const Sources& src, const DetailOptions&, const Scrubber& s) {
    return one(detailfacts::collect_storage(forms_scrubber(s), project_dir(src)));
  });
  diagdetail::set_collector("console", [](const Sources& src, const DetailOptions&, const Scrubber& s) {
    return one(detailfacts::collect_console(forms_scrubber(s), src.frontend));
  });
  diagdetail::set_collector("display", [](const Sources& src, const DetailOptions&, const Scrubber& s) {
    return one(detailfacts::collect_display(forms_scrubber(s), src.frontend));
  });
  diagdetail::set_collector("network", [](const Sources&, const DetailOptions&, const Scrubber& s) {
    return one(detailfacts::collect_network(forms_scrubber(s), detailfacts::dns_hosts()));
  });
  diagdetail::set_collector("source", [](const Sources& src, const DetailOptions&, const Scrubber& s) {
    // Code is scrubbed in source mode, free text in full mode.
    auto full = std::make_shared<const Scrubber>(s);
    auto code = std::make_shared<const Scrubber>(Scrubber::current_identity(), true);
    detailsource::ScriptScrubber scrub;
    scrub.text = [full](std::string_view in) { return full->text(in); };
    scrub.source_text = [code](std::string_view in) { return code->text(in); };
    scrub.is_secret_key = [](std::string_view key) { return diagdetail::is_secret_key(key); };
    scrub.strip_private_keys = [](std::string_view in) { return Scrubber::key_blocks(in); };
    scrub.r_key_values = [code](std::string_view in) { return code->key_values(r_assignments(in)); };
    detailsource::SourceInputs in;
    in.project_dir = project_dir(src);
    in.scripts = src.scripts;
    in.attempted = src.attempted;
    for (const auto& c : src.converts) in.converts.push_back({c.sid, c.script, c.failed, c.candidate});
    in.frontend = src.frontend;
    in.declared_files = declared_files;
    return detailsource::collect_source(in, scrub);
  });
}

}  // namespace quorvel::wiring
