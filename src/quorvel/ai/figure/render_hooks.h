// Where AI changes of a script meet the project model and the worker pool,
// so that the task modules reach neither: the one path after every AI
// change of a script once its new bytes are on disk (the watcher absorbs
// the write, the script's workers are retired, the project is refreshed
// with reason "ai" and the web page hears panel.file_changed once), and
// the render facts of one figure edit as callbacks bound to a project and
// a script.
#pragma once

#include "core/json.h"
#include "quorvel/ai/figure/figure_edit.h"
#include "quorvel/project/open/context.h"

#include <string>

namespace quorvel::ai_render_hooks {

using core::Json;

// The refresh result plus `panel_event` (whether this call published the
// panel change). Throws Error project_closed when the project is no longer
// open under this context; refresh errors pass through.
Json after_ai_change(const http::ProjectPtr& ctx, const std::string& script);

// The render facts of one AI task on `script` in the project, read when a
// hook is called: `before` (stem -> manifest of a replay without user
// overrides, or null; null without a live worker built from the source on
// disk), `retire` (forces the script's workers out), `after` (the expected
// sha256 -> the published manifests of the script's stems, building the
// safe session first; StaleSession when it executed other bytes),
// `run_config` (the configuration id `after` used) and `check_before` (the
// published manifests of that live worker, or null), `runner` (the
// validation runner of a candidate, with manifests and the source digest)
// and `dependency_plan` (the automatic dependency step before it).
ai_figure_edit::Hooks task_hooks(const http::ProjectPtr& ctx, const std::string& script,
                                 const std::string& entry = "__main__");

}  // namespace quorvel::ai_render_hooks
