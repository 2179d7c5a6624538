// The export job's callbacks besides the producer, as the export routes
// hand them in: the inspection hook, the style-check report maker, the two
// telemetry records, the older answer shape of the synchronous route, the
// error classifier, the selected-source contexts of a request and the
// commit guard held from the commit point until the last file is
// published.
#pragma once

#include "core/json.h"
#include "quorvel/export/exportjob.h"
#include "quorvel/export/producers.h"

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::exportcallbacks {

namespace fs = std::filesystem;
using core::Json;
using exportjob::ExportJob;
using exportjob::Output;
using exportjob::Produced;
using producers::ArtifactSources;

constexpr int REPORT_VERSION = 3;
constexpr int PANEL_COUNT_MAX = 1000;

// The inspector over every produced item with the selected back end.
std::vector<Produced> inspect(ExportJob& job, std::vector<Produced> items);

using ReportMaker = std::function<std::optional<std::string>(ExportJob&, const std::vector<Output>&)>;
// The maker of the style-check report from the body's `style_check_report`
// (else `proof`) object; empty when neither is an object. Throws
// quorvel::Error non_finite_number for a NaN in the client's results.
ReportMaker style_check_report(const Json& body);

// export_completed {pdf, png, with_proof, panel_count} for a done or
// partial job; nothing otherwise. Never throws.
void export_telemetry(const ExportJob& job);

// Whether a failed export's code is a refusal of the format for this
// figure (answered 422), not a failure of the work (500).
bool is_format_refusal(const std::string& code);
// (body, status) of the synchronous route; a job that failed for a full
// disk answers 507 (diskfull::STATUS).
std::pair<Json, int> legacy_response(const ExportJob& job);

// (code, params) of an ArtifactContextError, a declared back-end
// unavailability or a changed input remap; nothing for anything else.
std::optional<std::pair<std::string, Json>> classify_error(std::exception_ptr error);

// Figure id → selected-source context of the request's visible panels
// that carry a source policy or an expected byte identity. Throws
// ArtifactContextError.
ArtifactSources artifact_sources(const exportreq::ExportRequest& request);

// The guard factory (remap landing of the project, then the selected files'
// bytes), or empty without a project folder and contexts.
std::function<std::shared_ptr<void>()> commit_guard(const std::optional<fs::path>& project,
                                                    const ArtifactSources& sources);

}  // namespace quorvel::exportcallbacks
