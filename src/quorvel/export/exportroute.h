// How one export makes each selected format of each panel: which source a
// panel uses (its file on disk, a redraw by its script, a figure snapshot,
// or none) and, per format, whether the bytes are copied, converted,
// redrawn or unavailable (with a reason). Pure functions over facts the
// caller gathers: nothing runs and no file is read. The execution path and
// the validation answer read the same rules; the web interface computes the
// same `embeds_disk_bitmap` answer for its display.
#pragma once

#include "core/json.h"
#include "quorvel/export/exportreq.h"

#include <functional>
#include <string>
#include <vector>

namespace quorvel::exportroute {

using core::Json;

// True when EPS is selected and SVG is not: EPS is written only by a
// worker, so the other formats come from the same script run.
bool original_rerender(const std::vector<std::string>& formats);
// A runtime figure asset, a non-empty override list or a forced redraw.
bool wants_execution(bool runtime, const Json& overrides, bool rerender = false);
// A panel that must be drawn and carries a snapshot reference is loaded
// from that snapshot instead of running its script.
bool executes_from_snapshot(bool has_reference);

// {source, embeds_disk_bitmap, formats, offers}; `file_kind` is raster, pdf,
// svg or runtime.
Json panel_route(const std::string& scope, const std::vector<std::string>& formats, const std::string& file_kind,
                 const Json& overrides, bool has_script, bool has_snapshot = false);

struct Panel {
  std::string id;
  std::string file_kind;
  Json overrides = Json::array();
  bool has_script = false;
  bool has_snapshot = false;
};

// {scope, formats, panels}: panels keyed by id; a second, different route
// under one id is keyed "id#2", "id#3" and so on.
Json build_route(const std::string& scope, const std::vector<std::string>& formats, const std::vector<Panel>& panels);

// The panels of a request, as the validation answer reads them: an
// original-scope request (a merged PDF too) has its one figure; a canvas
// has one panel per object of type panel that is not hidden, in canvas
// order. `has_script` tells whether the project's registry maps a file on
// disk to a script (runtime assets always have one); nothing else is
// consulted.
std::vector<Panel> request_panels(const exportreq::ExportRequest& request,
                                  const std::function<bool(const std::string& panel_id)>& has_script);

// The file kind of a panel id: runtime for a runtime asset id, else by its
// suffix (any case): pdf, svg, anything else raster.
std::string file_kind_of(const std::string& panel_id);

}  // namespace quorvel::exportroute
