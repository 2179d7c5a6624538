/*
 * Reduces a finished export job to a small JSON object of fixed words, booleans and one capped
 * count, then hands it to telemetry. `send_result` calls `properties`, which tests the job's
 * status first and gives up on one that is not listed. Stages outside the fixed list are dropped
 * and error codes are folded into a class, so raw codes, messages and file names do not enter the
 * object.
 */
#include "quorvel/export/exporttelemetry.h"

#include <algorithm>
#include <array>

#include "core/strutil.h"
#include "quorvel/export/exportjob.h"
#include "quorvel/maker/telemetry.h"

namespace quorvel::exporttelemetry {

namespace {

// A status missing here produces no event at all, so a new terminal status has to be added to be
// reported.
constexpr std::array<std::string_view, 4> OUTCOMES = {"done", "partial", "failed", "cancelled"};
constexpr std::array<std::string_view, 8> STAGES = {"prepare", "source",  "compile", "compose",
                                                    "raster",  "inspect", "publish", "report"};
// Larger exports are reported as the cap: 12 delivered outputs are sent as 8.
constexpr int DELIVERED_CAP = 8;

struct ClassCodes {
  const char* cls;
  std::vector<std::string_view> codes;
};

// Built once on first use. The views point at string literals, so they stay valid for the whole
// program. A code not listed here falls into `other`.
const std::vector<ClassCodes>& classes() {
  static const std::vector<ClassCodes> table = {
      {"request",
       {"no_format", "unsupported", "missing_figure", "name_exhausted", "eps_needs_script", "missing_original",
        "eps_not_for_canvas", "eps_needs_live_figure", "eps_source_unverified", "export_basis_mismatch",
        "svg_figure_unavailable", "eps_annotations_unsupported", "script_export_not_for_canvas"}},
      {"environment", {"publish_failed", "tmp_dir_failed", "export_dir_unwritable"}},
      {"backend", {"backend_unavailable"}},
      {"artifact_rejected", {"artifact_rejected"}},
      {"source_changed", {"source_changed", "source_unreadable", "input_remap_changed", "artifact_source_unavailable"}},
      {"report", {"report_failed", "report_write_failed", "report_missing_payload"}},
  };
  return table;
}

template <size_t N>
bool in(const std::array<std::string_view, N>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// The job's own code wins, then the first output that is not done and has a code, with the report
// looked at last. A code left on a done output is ignored.
std::optional<std::string> first_error_code(const exportjob::ExportJob& job) {
  if (auto code = job.error_code()) return code;
  auto outs = job.outputs_without_manifests();
  if (auto r = job.report()) outs.push_back(*r);
  for (const auto& o : outs)
    if (o.status != "done" && o.error_code) return o.error_code;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> error_class(const std::string& code) {
  if (code.empty()) return std::nullopt;
  // Tested before the table, so a code such as `bad_dpi` is a request error without being listed.
  if (core::starts_with(code, "bad_")) return "request";
  for (const auto& c : classes())
    if (std::find(c.codes.begin(), c.codes.end(), code) != c.codes.end()) return c.cls;
  return "other";
}

std::optional<Json> properties(const exportjob::ExportJob& job) {
  std::string status = job.status();
  if (!in(OUTCOMES, status)) return std::nullopt;
  const auto& formats = job.request.formats;
  Json p = Json::object();
  p["outcome"] = status;
  p["scope"] = job.request.scope;
  for (const char* f : {"pdf", "png", "eps", "tiff", "svg"})
    p[f] = std::find(formats.begin(), formats.end(), f) != formats.end();
  p["with_report"] = job.request.include_report;
  int delivered = 0;
  for (const auto& o : job.outputs_without_manifests())
    if (o.status == "done") ++delivered;
  p["delivered"] = std::min(delivered, DELIVERED_CAP);
  // A cancelled job can carry a stage but gets no error class, because the block below admits
  // failed and partial jobs alone.
  if (status != "done") {
    if (auto phase = job.trace.failed_phase(); phase && in(STAGES, *phase)) p["stage"] = *phase;
  }
  if (status == "failed" || status == "partial") {
    if (auto code = first_error_code(job))
      if (auto cls = error_class(*code)) p["error_class"] = *cls;
  }
  return p;
}

// Swallows whatever either step throws, so a telemetry problem cannot change how the export ends
// for the caller.
void send_result(const exportjob::ExportJob& job) {
  try {
    if (auto props = properties(job)) telemetry::capture(EVENT, *props);
  } catch (...) {
  }
}

}  // namespace quorvel::exporttelemetry
