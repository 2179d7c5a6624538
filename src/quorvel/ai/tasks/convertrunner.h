// The validation runner: runs a candidate script once through the safe
// worker route with the project's own interpreter and run selection, as the
// file it will become (its display path), under the given write roots, and
// answers what was captured: stems, the first figure's size, its SVG
// preview, optionally rendered images and the figure manifests. It always
// retires the workers it used, so validation runs leave none behind.
//
// Also the dependency state a candidate keeps between its validation runs
// (the dependency hook, the cancel signal, the modules only a run showed
// missing, the one runtime retry and what was installed), shared by the
// conversion candidate and the figure-edit candidate.
#pragma once

#include "core/json.h"
#include "quorvel/deprepair/convertdeps.h"
#include "quorvel/project/open/context.h"
#include "quorvel/workers/runs/execsetup.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::convertrunner {

namespace fs = std::filesystem;
using core::Json;

using Roots = std::optional<std::vector<std::string>>;
using CancelSignal = convertdeps::CancelSignal;

constexpr uintmax_t PREVIEW_MAX_BYTES = 6291456;
constexpr size_t MAX_IMAGES = 16;
constexpr uintmax_t IMAGE_MAX_BYTES = 4194304;
constexpr uintmax_t IMAGES_MAX_TOTAL_BYTES = 4194304;
constexpr int IMAGE_WIDTH_PX = 1000;
inline constexpr const char* STEM_CONFLICT_MESSAGE =
    "Converted outputs still belong to another script; choose independent output names.";

// One validation runner. `run` answers either
//   {stems, size_mm, svg, images, partial, failed_figures, dropped_figures
//    [, manifests, source_sha256]}
// or {error: {code, message[, cause, module, write_violation]}}.
// The optional members are empty when the runner does not offer them.
struct Runner {
  using Run = std::function<Json(const fs::path& figures_dir, const std::string& display, const Roots& roots)>;
  Run run;
  // The same run, also answering rendered PNG images as evidence.
  Run with_images;
  // Hard-stops the probe worker of the same run at once.
  std::function<void(const fs::path& figures_dir, const std::string& display, const Roots& roots)> force_cancel;
  // The interpreter the run would use, without starting anything:
  // {python, source, verified: false} or {status: not_selected, verified: false}.
  std::function<Json()> runtime_hint;
  // Results carry `source_sha256`, which the figure-edit checks compare.
  bool requires_source_identity = false;
};
using RunnerPtr = std::shared_ptr<const Runner>;

// The dependency step before a validation run: convertdeps::ensure (or, on
// resume, resolve) bound to nothing but its arguments.
using DepsHook = std::function<Json(const fs::path& project_root, const std::string& display,
                                    const CancelSignal& cancel, const std::vector<std::string>& runtime_modules)>;

// What a candidate keeps for its validation runs.
struct DependencyState {
  DepsHook deps;                             // none: no dependency action at all
  CancelSignal cancel;                       // set by the owner; none: no cancel
  std::vector<std::string> runtime_modules;  // missing modules static analysis cannot see
  bool runtime_retried = false;              // the one runtime retry of this process was used
  std::vector<std::string> installed;        // installed for this candidate, in order, no repeats
};

// convertdeps::ensure as a dependency hook.
DepsHook ensure_hook();
// convertdeps::resolve with the digest the user confirmed.
DepsHook resolve_hook(const std::string& confirmed_impact);

struct Options {
  // Results carry `manifests` and `source_sha256` (the figure-edit task
  // hooks); the stem owner compared is then the source script.
  bool with_manifests = false;
  // The entry point; none: the first entry candidate of the probe.
  std::optional<std::string> entry;
  // The run selection (a runtime panel's); none: the project's default
  // selection for the source script, a failure to read it meaning none.
  std::function<std::optional<execsetup::RunSelection>()> selection;
};

// The runner for the source script `script_rel` of the project.
RunnerPtr make_runner(const http::ProjectPtr& ctx, const std::string& script_rel, Options options = {});

}  // namespace quorvel::convertrunner
