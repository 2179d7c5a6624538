// The finite values a finished export reports in the anonymous telemetry
// event `export_result`: a pure function of a terminal job. What was asked
// for is reported, not what was written. A job that ended in `conflict`
// (nothing was touched; the user renames and retries) is not a result.
#pragma once

#include "core/json.h"

#include <optional>
#include <string>

namespace quorvel::exportjob {
class ExportJob;
}

namespace quorvel::exporttelemetry {

using core::Json;

inline constexpr const char* EVENT = "export_result";

// {outcome, scope, pdf, png, eps, tiff, svg, with_report, delivered, stage?,
// error_class?}, or nothing for a job that is not done, partial, failed or
// cancelled.
std::optional<Json> properties(const exportjob::ExportJob& job);
// request, environment, backend, artifact_rejected, source_changed, report
// or other; nothing for an empty code.
std::optional<std::string> error_class(const std::string& code);
// Computes the properties and hands them to the telemetry service (which
// applies consent and its whitelist); never throws. For `on_terminal`.
void send_result(const exportjob::ExportJob& job);

}  // namespace quorvel::exporttelemetry
