/*
 * Wraps a project id in a callback that copies each job payload, adds `pj` and publishes the copy
 * as one event.
 */
#include "quorvel/export/exportevents.h"

#include "quorvel/http/events.h"

namespace quorvel::exportevents {

std::function<void(const core::Json&)> progress_publisher(std::optional<std::string> project_id) {
  return [pj = std::move(project_id)](const core::Json& payload) {
    core::Json data = payload;
    data["pj"] = pj ? core::Json(*pj) : core::Json();
    http::sse_publish(PROGRESS_EVENT, data);
  };
}

}  // namespace quorvel::exportevents
