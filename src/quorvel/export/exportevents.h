// Export progress on the events stream: every job payload a running job
// emits becomes one `export.progress` event, tagged with the project that
// started the job, so an open window follows background exports.
#pragma once

#include "core/json.h"

#include <functional>
#include <optional>
#include <string>

namespace quorvel::exportevents {

inline constexpr const char* PROGRESS_EVENT = "export.progress";

// A publish callback for a job: the payload plus `pj` (null without a
// project). Never throws, never blocks.
std::function<void(const core::Json&)> progress_publisher(std::optional<std::string> project_id);

}  // namespace quorvel::exportevents
