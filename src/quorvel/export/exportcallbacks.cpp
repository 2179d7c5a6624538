/*
 * Supplies the hooks that surround an export job, from the checks before publication to the answer
 * and telemetry after it. Selected-source contexts are built from the request first, then handed
 * to the guard factory, which notes the project's remap generation at once and compares it again
 * when the guard is called. The exceptions thrown on that path are the ones the classifier turns
 * into a code and parameters, while the synchronous answer maps a failed job's code to an HTTP
 * status. The report maker and telemetry only read the job and its finished outputs.
 */
#include "quorvel/export/exportcallbacks.h"

#include "core/diskfull.h"
#include "core/log.h"
#include "core/strutil.h"
#include "quorvel/base/brand.h"
#include "quorvel/export/artifactinspect.h"
#include "quorvel/http/errors.h"
#include "quorvel/maker/telemetry.h"
#include "quorvel/project/open/context.h"
#include "quorvel/project/common/projectmutex.h"
#include "quorvel/rendercore/pdfbackend.h"
#include "quorvel/workers/pool/pool.h"
#include "quorvel/workers/render/sourceadmit.h"

#include <chrono>
#include <ctime>
#include <mutex>
#include <set>

namespace quorvel::exportcallbacks {

namespace pdfbackend = rendercore::pdfbackend;
using sourceadmit::ArtifactContextError;
using sourceadmit::SourceContext;

std::vector<Produced> inspect(ExportJob& job, std::vector<Produced> items) {
  const std::string backend = pdfbackend::selected();
  observation::Probe probe = [](const fs::path& p, const std::string& kind) {
    return pdfbackend::probe_asset(p, kind);
  };
  return artifactinspect::inspect_produced(job, std::move(items), backend, probe);
}

namespace {

// Local time without a zone, such as "2031-04-09 16:05:00": 19 characters, well inside the buffer.
// localtime_r fills the caller's struct, so concurrent exports do not share a static one.
std::string local_time_text() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// A missing or zero side makes the whole pair null, so 180 by 0 gives null and not [180, 0]. A NaN
// does not equal 0 and passes through; the report's finite check catches it later.
Json pair_or_null(const std::optional<double>& a, const std::optional<double>& b) {
  if (!a || !b || *a == 0 || *b == 0) return nullptr;
  return Json::array({*a, *b});
}

Json pair_or_null(const std::optional<long long>& a, const std::optional<long long>& b) {
  if (!a || !b || *a == 0 || *b == 0) return nullptr;
  return Json::array({*a, *b});
}

}  // namespace

ReportMaker style_check_report(const Json& body) {
  Json client = nullptr;
  // An empty object still counts as a report. `proof` is consulted also when `style_check_report`
  // is present but is not an object.
  if (body.is_object() && body.contains("style_check_report") && body["style_check_report"].is_object())
    client = body["style_check_report"];
  else if (body.is_object() && body.contains("proof") && body["proof"].is_object())
    client = body["proof"];
  if (!client.is_object()) return {};
  // The client's object is captured by copy, so the maker can run after the request body is gone.
  return [client](ExportJob& job, const std::vector<Output>& outputs) -> std::optional<std::string> {
    const auto& r = job.request;
    Json files = Json::array();
    for (const auto& o : outputs) {
      if (o.status != "done") continue;
      files.push_back(Json{{"name", o.name ? Json(*o.name) : Json()},
                           {"format", o.format},
                           {"bytes", o.bytes ? Json(*o.bytes) : Json()},
                           {"px", pair_or_null(o.width_px, o.height_px)},
                           {"mm", pair_or_null(o.width_mm, o.height_mm)},
                           {"vector", o.vector}});
    }
    // The client's keys are kept, but the assignments below overwrite those of the same name: a
    // client `version` of 99 comes out as REPORT_VERSION.
    Json report = client;
    report["version"] = REPORT_VERSION;
    report["scope"] = r.scope;
    report["formats"] = r.formats;
    report["ppi"] = r.ppi ? Json(*r.ppi) : Json();
    report["background"] = r.background;
    report["files"] = files;
    report["ignored_transforms"] = r.original ? Json(r.original->ignored) : Json::array();
    report["exported_at"] = local_time_text();
    report["quorvel_version"] = brand::VERSION;
    // Checked after everything is merged, so it covers the measured sizes as well as the client's
    // values.
    if (core::contains_non_finite(report)) throw Error("non_finite_number", "report holds a non-finite number", 400);
    return core::dump_json(report, {core::DumpOptions::Separators::Python, 1, false, false});
  };
}

void export_telemetry(const ExportJob& job) {
  try {
    const std::string status = job.status();
    if (status != "done" && status != "partial") return;
    bool pdf = false, png = false;
    for (const auto& o : job.outputs_without_manifests()) {
      if (o.status != "done") continue;
      pdf = pdf || o.format == "pdf";
      png = png || o.format == "png";
    }
    auto report = job.report();
    long long panels = 0;
    const auto& r = job.request;
    // An original-scope export counts as one panel; otherwise the canvas objects of type panel
    // that are not hidden are counted.
    if (r.scope == exportreq::SCOPE_ORIGINAL && r.original) {
      panels = 1;
    } else if (r.canvas) {
      for (const auto& o : r.canvas->objects)
        if (o.is_object() && core::json_str(o, "type") == "panel" && !(o.contains("hidden") && core::truthy(o["hidden"])))
          ++panels;
    }
    // The count is capped, so 1500 panels are recorded as 1000. The catch-all below keeps a
    // telemetry error from reaching the export.
    telemetry::capture("export_completed", Json{{"pdf", pdf},
                                                {"png", png},
                                                {"with_proof", report && report->status == "done"},
                                                {"panel_count", std::min<long long>(panels, PANEL_COUNT_MAX)}});
  } catch (...) {
  }
}

bool is_format_refusal(const std::string& code) {
  static const std::set<std::string> refusals = {
      "svg_source_unsupported", "svg_asset_export_unsupported", "svg_figure_unavailable", "svg_snapshot_missing",
      "eps_needs_script",       "eps_needs_live_figure",        "eps_not_for_canvas",     "eps_annotations_unsupported",
      "eps_source_unverified",  "source_needs_execution",       "unsupported_format"};
  return refusals.count(code) > 0;
}

std::pair<Json, int> legacy_response(const ExportJob& job) {
  Json body = job.to_payload();
  // Only "failed" gets an error status; a partial job is answered 200 with the files that were
  // finished.
  if (job.status() == "failed") {
    std::string code = job.error_code().value_or("export_failed");
    // A job without a code becomes "export_failed", which matches no case here and ends as 500.
    int status = (code == "bad_filename" || code == "export_dir_unwritable" || code == "artifact_source_unavailable")
                     ? 409
                 : is_format_refusal(code)  ? 422
                 : code == diskfull::CODE ? diskfull::STATUS
                                            : 500;
    body["code"] = code;
    body["params"] = job.error_params();
    // The payload's own error text wins, then the `error` parameter, then a generic message that
    // carries the code.
    if (!body.contains("error") || body["error"].is_null()) {
      std::string message = core::json_str(job.error_params(), "error");
      body["error"] = message.empty() ? "导出失败（" + code + "）" : message;
    }
    return {body, status};
  }
  Json files = Json::array();
  auto add = [&](const Output& o) {
    if (o.status == "done" && o.name) files.push_back(Json{{"name", *o.name}, {"url", o.url ? Json(*o.url) : Json()}});
  };
  for (const auto& o : job.outputs_without_manifests()) add(o);
  if (auto rep = job.report()) add(*rep);
  body["files"] = files;
  body["warnings"] = job.warnings();
  return {body, 200};
}

// Rethrowing lets the catch clauses select by type, so the specific ones must stay before
// std::exception. The pointer must not be null, since std::rethrow_exception requires a real
// exception.
std::optional<std::pair<std::string, Json>> classify_error(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const ArtifactContextError& e) {
    Json params = e.params().is_object() ? e.params() : Json::object();
    if (!params.contains("reason")) params["reason"] = e.reason();
    // An explicit retryable flag decides; without one, only the reason "source_changed" counts as
    // retryable.
    params["retryable"] = e.retryable().value_or(e.reason() == "source_changed");
    return std::make_pair(std::string("artifact_source_unavailable"), params);
  } catch (const http::RemapChanged&) {
    return std::make_pair(std::string("input_remap_changed"), Json::object());
  } catch (const std::exception& e) {
    if (pdfbackend::is_backend_unavailable(error))
      return std::make_pair(std::string("backend_unavailable"), Json{{"reason", core::utf8_prefix(e.what(), 300)}});
    return std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
}

namespace {

void add_object(ArtifactSources& out, const Json& object) {
  if (!object.is_object()) return;
  if (object.contains("hidden") && core::truthy(object["hidden"])) return;
  Json policy = object.value("source_policy", Json(nullptr));
  Json expected = object.value("expected_source", Json(nullptr));
  // An object that names neither a policy nor an expected source gets no entry at all, unlike one
  // whose lookup returns an empty context, which is stored as such.
  if (policy.is_null() && expected.is_null()) return;
  std::string id = core::json_str(object, "id");
  Json overrides = object.value("overrides", Json::array());
  auto ctx = sourceadmit::artifact_source(id, policy, expected, overrides,
                                          object.value("confirmed_reconstruction_sha256", Json(nullptr)));
  auto it = out.find(id);
  if (it == out.end()) {
    out[id] = ctx;
    return;
  }
  // The same figure may occur more than once. Two empty contexts agree; one empty and one filled,
  // or two unequal ones, stop the export, because one id can stand for only one source.
  if (it->second.has_value() != ctx.has_value() || (ctx && !(*it->second == *ctx)))
    throw ArtifactContextError("source_changed", "The selected source changed during export preparation.");
  if (ctx) it->second = it->second->merged_with(*ctx);
}

// Gives an original source the keys of a canvas panel, so both go through add_object. It sets no
// `hidden` key, so such a source is never skipped as hidden.
Json artifact_object(const exportreq::OriginalSource& o) {
  return Json{{"id", o.figure_id},
              {"source_policy", o.source_policy},
              {"expected_source", o.expected_source},
              {"overrides", o.overrides},
              {"confirmed_reconstruction_sha256", o.confirmed_reconstruction_sha256}};
}

}  // namespace

ArtifactSources artifact_sources(const exportreq::ExportRequest& r) {
  ArtifactSources out;
  // The first part present decides: merged pages, then the original, then the canvas. The others
  // are not looked at.
  if (r.merge_pdf) {
    for (const auto& p : r.merge_pdf->pages) add_object(out, artifact_object(p));
  } else if (r.original) {
    add_object(out, artifact_object(*r.original));
  } else if (r.canvas) {
    for (const auto& o : r.canvas->objects)
      if (o.is_object() && core::json_str(o, "type") == "panel") add_object(out, o);
  }
  return out;
}

namespace {

// Holds the project's remap lock from the commit point to the end of
// publication.
struct RemapHold {
  // Owns no mutex when there is no project. A recursive mutex must be unlocked by the thread that
  // locked it, so the last reference to the hold has to be dropped on the thread that called the
  // guard.
  std::unique_lock<std::recursive_mutex> lock;
};

}  // namespace

std::function<std::shared_ptr<void>()> commit_guard(const std::optional<fs::path>& project,
                                                    const ArtifactSources& sources) {
  bool any_context = false;
  for (const auto& [id, ctx] : sources) any_context = any_context || ctx.has_value();
  if (!project && !any_context) return {};
  std::optional<long long> generation;
  // The generation is taken now, as the baseline for the comparison at commit.
  if (project) generation = pool::pool_hooks().remap_generation(project->string());
  std::vector<SourceContext> contexts;
  for (const auto& [id, ctx] : sources)
    if (ctx) {
      // Resolved only to fail early when the file cannot be found; the path itself is not kept.
      auto file = sourceadmit::host().resolve ? sourceadmit::host().resolve(id) : std::nullopt;
      if (!file) throw ArtifactContextError("source_unreadable", "Source unavailable.");
      contexts.push_back(*ctx);
    }
  return [project, generation, contexts]() -> std::shared_ptr<void> {
    auto hold = std::make_shared<RemapHold>();
    if (project) {
      // The lock comes before the second reading. In the other order a remap could land between
      // the comparison and publication.
      hold->lock = std::unique_lock<std::recursive_mutex>(projectmutex::project_mutex(*project));
      long long now = pool::pool_hooks().remap_generation(project->string());
      // With a baseline of 4 and a current value of 5 this throws, and unwinding destroys the
      // hold, which releases the lock.
      if (generation && *generation != now)
        throw http::RemapChanged::between(std::to_string(*generation), std::to_string(now));
    }
    // Runs while the project lock, if any, is held; a throw here releases it too.
    for (const auto& c : contexts) sourceadmit::assert_artifact_current(c);
    return hold;
  };
}

}  // namespace quorvel::exportcallbacks
