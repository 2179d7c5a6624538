// The panel door of the preview, write-back and history routes: a panel id
// (a project file, or a `runtime:` figure asset) to the safe worker that
// renders it and the stem it draws, and the engine attempt that runs one
// action on that worker with the selected-source admission around it and
// one retry when the worker was evicted.
//
// Who renders is the render authority's decision. What later modules
// decide (the run configuration a disk panel re-runs with, the project's
// interpreter decision) comes through `DoorServices`; without them a disk
// panel runs without arguments and every project counts as decided.
#pragma once

#include "core/json.h"
#include "quorvel/engine/execspec.h"
#include "quorvel/engine/sourceadmit.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quorvel::pool {
class WorkerSession;
}

namespace quorvel::http::panel_door {

namespace fs = std::filesystem;
using core::Json;
using Renderer = std::shared_ptr<pool::WorkerSession>;
using SourceContext = sourceadmit::SourceContext;

struct DoorServices {
  // The run configuration a disk panel's re-run uses (project, script).
  std::function<std::optional<execspec::RunSelection>(const fs::path&, const std::string&)> disk_panel_run;
  // Whether the project has its project-level interpreter decision (project).
  std::function<bool(const fs::path&)> project_decided;
  // Whether starting the script's worker would first need an environment
  // decision (project, script).
  std::function<bool(const fs::path&, const std::string&)> needs_decision;
};
void set_services(const DoorServices& s);
DoorServices services();

// A project file to its stem and registry entry ({script, entry, cost,
// notes}); no entry when no script produces it.
struct DiskPanel {
  std::string stem;
  std::optional<Json> entry;
};
DiskPanel disk_panel(const fs::path& real_path);

// A runtime asset id to {script, stem, entry, cost} when the registry
// resolves it to exactly one (script, stem); nothing otherwise.
std::optional<Json> resolve_runtime_asset(const std::string& id);
// The 404 error of an unknown runtime asset.
[[noreturn]] void runtime_asset_unknown(const std::string& id);
// The execution profile recorded for a runtime asset ("safe" without a
// record), as the render authority reads it.
std::string runtime_profile(const std::string& id);

std::optional<execspec::RunSelection> disk_panel_run(const std::string& script);

// The safe worker of a script in the bound project.
Renderer safe_worker(const std::string& script, const std::string& entry,
                     const std::optional<SourceContext>& context = std::nullopt,
                     const std::optional<execspec::RunSelection>& run = std::nullopt,
                     const std::string& stem = "");

struct Resolved {
  Renderer renderer;
  std::string stem;
};
// The renderer and stem of a panel id: 404 (plain page) for a disk panel
// that no script produces, `runtime_asset_unknown` for an unknown asset,
// the source refusals of the admission with a context.
Resolved engine_worker(const std::string& id, const std::optional<SourceContext>& context = std::nullopt);

// Runs `action` on the renderer with the admission before it and the
// current-bytes check after it; a worker failure that says the worker was
// evicted is retried once with a freshly resolved renderer. Under a source
// context a failure cancels the renderer's session (confirmation refusals
// and superseded requests excepted).
using Action = std::function<Json(const Renderer&, const std::string& stem)>;
struct Attempt {
  Renderer renderer;
  std::string stem;
  Json result;
};
Attempt engine_attempt(const std::string& id, Renderer renderer, std::string stem, const Action& action,
                       const std::optional<SourceContext>& context = std::nullopt);

// Installs the HTTP layer's side of the selected-source admission (the
// bound project, panel resolution, saved edit baselines).
void install_source_host(std::function<bool(const fs::path& file)> has_edit_baseline);

}  // namespace quorvel::http::panel_door
