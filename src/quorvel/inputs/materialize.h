// Materialisation of rendered figures into the project's runtime figure
// cache, so that a figure that exists only as script output keeps a last
// known preview (and a preview per edit variant) after its worker is gone.
// It copies what a worker already wrote; it never runs a script.
//
// The cache itself and the export-grade figure snapshots belong to other
// modules; they plug in through `Services`. Without them nothing is
// written.
#pragma once

#include "core/json.h"
#include "quorvel/workers/runs/execsetup.h"
#include "quorvel/workers/render/render_observers.h"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <string>
#include <vector>

namespace quorvel::pool {
class WorkerSession;
}

namespace quorvel::materialize {

namespace fs = std::filesystem;
using core::Json;
using Renderer = std::shared_ptr<pool::WorkerSession>;

struct Services {
  // Copies a stem's preview SVG into the runtime figure cache (project,
  // descriptor, preview SVG, variant patch hash, fresh execution); the
  // cache folder, or nothing when nothing was written.
  std::function<std::optional<fs::path>(const fs::path& project, const Json& descriptor, const fs::path& preview_svg,
                                        const std::optional<std::string>& patch_hash, bool fresh_execution)>
      materialize;
  // Freezes export-grade snapshots of a descriptor's figure from the live
  // renderer.
  std::function<void(const Json& descriptor, const Renderer& renderer)> capture_svg_snapshot;
  // The launch id and observed inputs of a desktop-owned native session;
  // nothing for a session a terminal owns or one without inputs.
  std::function<std::optional<std::pair<std::string, Json>>(const Renderer& session)> native_launch_inputs;
  // Adds inputs to the native success record of a launch in a project
  // (project, launch id, inputs); whether a record was completed.
  std::function<bool(const fs::path& project, const std::string& launch_id, const Json& inputs)>
      observe_native_basis;
};
void set_services(const Services& s);
Services services();

// The address of a preview variant: the canonical patch hash, nothing for
// a null list or one that cannot be canonicalised.
std::optional<std::string> variant_hash(const Json& patches);


// Materialises the stems of a script's safe worker in the bound project.
// A worker failure or a changed remap ends it quietly.
void materialize_runtime(const render_observers::RuntimeRender& args);
// Materialises the stems a session drew (those not in `skip`) as fresh
// executions without patches: a native session's, a trial run's worker.
void materialize_native(const Renderer& session, const std::set<std::string>& skip = {});
// Adds the inputs a desktop-owned native session observed to the success
// record of its launch; a failure is logged only.
void note_native_inputs(const Renderer& session);

// The listener that materialises runtime figures the render route drew.
render_observers::Observer observer();

}  // namespace quorvel::materialize
