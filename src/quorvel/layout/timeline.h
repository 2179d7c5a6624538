// The version timeline of a layout document: where its history lives (the
// project's quorvelfile/versions/, else the data folder's
// layouts/_versions/), which format is read (the version store, or the
// older single file until the first write migrates it), the version lock,
// retention, the named-bytes budget, version ids, the metadata, figures
// and sketches answered for each version, and the thumbnail files.
#pragma once

#include "core/json.h"

#include <optional>
#include <string>
#include <vector>

namespace quorvel::timeline {

using core::Json;

constexpr int VERSION_FIGURES_MAX = 64;
constexpr int VERSION_SKETCH_MAX_OBJECTS = 200;
constexpr int VERSION_SKETCH_MAX_TEXT = 200;

// The smallest set of facts that draws a thumbnail of the version's canvas
// ({page: {w, h}, objects: [...]}), or nothing when the page size is not
// known.
std::optional<Json> version_sketch(const Json& version, int max_objects, int max_text);
// The panel fileIds of the version's canvas, distinct, in order, at most 64.
std::vector<std::string> version_figures(const Json& version);

}  // namespace quorvel::timeline
