// The panel door of the preview, write-back and history routes: a panel id
// (a project file, or a `runtime:` figure asset) to the safe worker that
// renders it and the stem it draws, and the engine attempt that runs one
// action on that worker with the selected-source admission around it and
// one retry when the worker was evicted or retired, or ended from outside
// by a signal.
//
// Who renders is the render authority's decision. What later modules
// decide (the run configuration a disk panel re-runs with, the project's
// interpreter decision) comes through `DoorServices`; without them a disk
// panel runs without arguments and every project counts as decided.
#pragma once

#include "core/error.h"
#include "core/json.h"
#include "quorvel/workers/runs/execsetup.h"
#include "quorvel/workers/render/sourceadmit.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quorvel::pool {
class WorkerSession;
class WorkerError;
}

namespace quorvel::http {
struct Response;
}

namespace quorvel::panel_door {

namespace fs = std::filesystem;
using core::Json;
using Renderer = std::shared_ptr<pool::WorkerSession>;
using SourceContext = sourceadmit::SourceContext;

struct DoorServices {
  // The run configuration a disk panel's re-run uses (project, script).
  std::function<std::optional<execsetup::RunSelection>(const fs::path&, const std::string&)> disk_panel_run;
  // The run configuration frozen into a resolved runtime asset (project,
  // asset with its `run_config` reference); throws RunConfigError when it
  // cannot be used here.
  std::function<std::optional<execsetup::RunSelection>(const fs::path&, const Json&)> run_selection;
  // Whether the project has its project-level interpreter decision (project).
  std::function<bool(const fs::path&)> project_decided;
  // Whether starting the script's worker would first need an environment
  // decision (project, script).
  std::function<bool(const fs::path&, const std::string&)> needs_decision;
  // The figure-snapshot invalidation fact of the renderer's latest
  // execution, reconciled with the project's ledger of trusted executions.
  std::function<std::optional<Json>(const Renderer&)> svg_execution_result;
  // Re-registers a script's stems from the worker's latest build when they
  // were derived under other remap rules (project, script, worker);
  // whether anything changed. Never runs the script.
  std::function<bool(const fs::path&, const std::string&, const Renderer&)> resync_registration;
  // Records a render for the environment diagnostics (project, renderer).
  std::function<void(const fs::path&, const Renderer&)> note_render_environment;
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

std::optional<execsetup::RunSelection> disk_panel_run(const std::string& script);

// Whether work that no user asked for (a neighbour render, a prewarm) may
// run the panel's script in the bound project: the panel has a safe script
// whose last build on record finished well (lastrun). `refusal` says why
// not: "not_script", "native", "unknown", "unresolvable" or "last_run"
// (never run here, or its last run needed input, arguments, a native run
// or ran out of time). Starts nothing.
struct BackgroundScript {
  std::string script;
  std::optional<std::string> refusal;
};
BackgroundScript background_script(const std::string& id);
// The run configuration a runtime asset was produced with; none without a
// `run_config`. A configuration that cannot be used is a RunConfigError, never
// a silent run without arguments, which would draw another figure.
std::optional<execsetup::RunSelection> run_selection(const Json& asset);

// The safe worker of a script in the bound project.
Renderer safe_worker(const std::string& script, const std::string& entry,
                     const std::optional<SourceContext>& context = std::nullopt,
                     const std::optional<execsetup::RunSelection>& run = std::nullopt,
                     const std::string& stem = "");

struct Resolved {
  Renderer renderer;
  std::string stem;
};
// A panel that a native session renders, refused before anything is sent
// to it by actions that must never touch a live native figure.
class NativeWorkerRefused : public Error {
 public:
  explicit NativeWorkerRefused(const std::string& id)
      : Error("native_worker_refused", "A native session renders this panel; this action needs a safe worker.", 409,
              Json{{"id", id}}),
        id(id) {}
  const std::string id;
};
struct ResolveOptions {
  std::optional<SourceContext> context;
  bool safe_only = false;      // a native renderer raises NativeWorkerRefused
  bool existing_only = false;  // only an already built worker or a live native route, else no renderer
};
// The renderer and stem of a panel id: 404 (plain page) for a disk panel
// that no script produces, `runtime_asset_unknown` for an unknown asset,
// the source refusals of the admission with a context.
Resolved engine_worker(const std::string& id, const ResolveOptions& options);
Resolved engine_worker(const std::string& id, const std::optional<SourceContext>& context = std::nullopt);
// The same without the safe-only gate.
Resolved resolve_engine_worker(const std::string& id, const std::optional<SourceContext>& context = std::nullopt,
                               bool existing_only = false);

// Runs `action` on the renderer with the admission before it and the
// current-bytes check after it, then merges the execution ledger's facts
// (`figure_snapshot_invalidation`) into an object result. A worker failure
// that says the worker was evicted or retired, or a missing dependency that the
// project's own environment provides, is retried once with a freshly
// resolved renderer. Under a source context a failure cancels the
// renderer's session (confirmation refusals and superseded requests
// excepted).
using Action = std::function<Json(const Renderer&, const std::string& stem)>;
struct Attempt {
  Renderer renderer;
  std::string stem;
  Json result;
};
struct AttemptOptions {
  std::optional<SourceContext> context;
  bool safe_only = false;
  // A project id: the rounds publish render.progress for it and the panel
  // while the renderer's build log grows.
  std::string progress_pj;
  // Called after a successful action, and after a failure of the kinds
  // that still ran the user's script.
  std::function<void(const Renderer&)> observe_worker;
  // Where the note of a switch to the project's environment goes.
  std::optional<Json>* environment_switched = nullptr;
};
Attempt engine_attempt(const std::string& id, Renderer renderer, std::string stem, const Action& action,
                       const AttemptOptions& options);
Attempt engine_attempt(const std::string& id, Renderer renderer, std::string stem, const Action& action,
                       const std::optional<SourceContext>& context = std::nullopt);

// Whether the project was switched to another interpreter for a
// `missing_dependency` failure; the caller must then take the renderer
// again. A refusal is attached to the failure as `project_env`.
bool switched_to_project_env(const Renderer& renderer, pool::WorkerError& failure, std::optional<Json>* note);

// The execution ledger's facts of the renderer, or nothing.
std::optional<Json> execution_facts(const Renderer& renderer);

// The worker error body of a failure: 500, or 409 for a failure at a named
// stage (the stage goes into the body).
void answer_worker_failure(http::Response& res, const pool::WorkerError& failure,
                           const std::optional<std::string>& stage = std::nullopt);
// Python's int() of a request value (a query text or a body member): a
// value that is no whole number is the caller's fault, 400 `code` with
// "<field> 必须是整数: <the value's literal>" and params {field, value}.
long long whole_value(const Json& value, const char* field, const char* code);

// A PNG the renderer wrote, read only from inside its output folder, as an
// uncached image answer.
void send_png(http::Response& res, const Renderer& renderer, const fs::path& path);

// Installs the HTTP layer's side of the selected-source admission (the
// bound project, panel resolution, saved edit baselines).
void install_source_host(std::function<bool(const fs::path& file)> has_edit_baseline);

}  // namespace quorvel::panel_door
