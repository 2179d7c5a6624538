// Who hears of the render route's outcomes: the hand-off ledger (was the
// panel drawn, or why not) and the runtime figure cache (a figure that
// exists only as script output keeps its last preview). Those listeners
// sit in later subsystems; they register here at start-up, so the render
// road reports without knowing them. A listener never affects the answer:
// whatever it throws is logged at debug level.
#pragma once

#include "core/error.h"
#include "core/json.h"
#include "quorvel/workers/runs/execsetup.h"

#include <functional>
#include <map>
#include <optional>
#include <string>

namespace quorvel::render_observers {

using core::Json;

// A runtime figure the render route drew, for materialisation.
struct RuntimeRender {
  std::string script;
  std::string entry;
  Json descriptors = Json::array();  // the build descriptors of the renderer
  std::optional<long long> remap_generation;
  std::optional<execsetup::RunSelection> run;
  Json pinned = nullptr;  // an environment decision: only an existing worker that matches it
  // The stems whose drawn patch list is known (the render route); nothing
  // means a build, where every stem was drawn without patches.
  std::optional<std::map<std::string, Json>> patches_by_stem;
};

// One listener; an empty member hears nothing of that kind.
struct Observer {
  // A render refused or failed before its panel resolved to a stem (the
  // panel id as the caller named it).
  std::function<void(const std::string& panel_id, const Error& failure)> panel_failed;
  // A render of a resolved stem failed.
  std::function<void(const std::string& stem, const Error& failure)> stem_failed;
  // A stem was drawn; whether the registry knows it, and the number of
  // elements in its manifest.
  std::function<void(const std::string& stem, bool registered, long long manifest_elements)> rendered;
  // A runtime figure was drawn.
  std::function<void(const RuntimeRender& figure)> runtime_rendered;
};

// Adds a listener for the process's life.
void add(Observer observer);
size_t count();
// Tests: removes every listener.
void clear();

// Tell every listener, in the order they were added.
void panel_failed(const std::string& panel_id, const Error& failure);
void stem_failed(const std::string& stem, const Error& failure);
void rendered(const std::string& stem, bool registered, long long manifest_elements);
void runtime_rendered(const RuntimeRender& figure);

}  // namespace quorvel::render_observers
