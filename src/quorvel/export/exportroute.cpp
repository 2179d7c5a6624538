/*
 * Decides, for each panel of an export, how every requested format will be produced: copied,
 * converted, redrawn or refused with a reason. `request_panels` reduces a normalised request to
 * the few facts that matter, and `build_route` passes them panel by panel to `panel_route`, which
 * picks one source first and derives the format entries from it. Nothing is rendered here; the
 * result is a JSON description.
 */
#include "quorvel/export/exportroute.h"

#include <algorithm>

#include "core/strutil.h"
#include "quorvel/workers/render/sourceadmit.h"

namespace quorvel::exportroute {

namespace {

bool selected(const std::vector<std::string>& formats, const char* f) {
  return std::find(formats.begin(), formats.end(), f) != formats.end();
}

Json way(const char* how) { return Json{{"how", how}}; }

Json unavailable(const char* reason) { return Json{{"how", "unavailable"}, {"reason", reason}}; }

Json with_conditions(Json entry, std::initializer_list<const char*> conditions) {
  Json list = Json::array();
  for (const char* c : conditions) list.push_back(c);
  entry["conditions"] = list;
  return entry;
}

bool non_empty(const Json& overrides) { return overrides.is_array() ? !overrides.empty() : core::truthy(overrides); }

}  // namespace

// An eps without svg asks for a redraw of the whole panel: {"eps","pdf"} gives true, {"eps","svg"}
// false.
bool original_rerender(const std::vector<std::string>& formats) {
  return selected(formats, "eps") && !selected(formats, "svg");
}

bool wants_execution(bool runtime, const Json& overrides, bool rerender) {
  return runtime || non_empty(overrides) || rerender;
}

bool executes_from_snapshot(bool has_reference) { return has_reference; }

Json panel_route(const std::string& scope, const std::vector<std::string>& formats, const std::string& file_kind,
                 const Json& overrides, bool has_script, bool has_snapshot) {
  bool runtime = file_kind == "runtime";
  bool canvas = scope == "canvas";
  bool svg_asset = file_kind == "svg";
  bool rerender = !canvas && original_rerender(formats);
  bool executes = wants_execution(runtime, overrides, rerender);
  bool can_draw = runtime || has_script;
  // Leaves out the eps reason for a redraw. Only a runtime panel or one with overrides may
  // therefore take its source from a snapshot; an unedited pdf exported as eps does not, even when
  // it has one.
  bool edits = wants_execution(runtime, overrides);

  std::string source;
  // Order matters: a snapshot wins over a redraw. When execution is wanted but nothing can draw
  // the panel, a canvas reports it unavailable and an original falls back to the disk file.
  if (edits && has_snapshot)
    source = "snapshot";
  else if (!executes)
    source = "disk";
  else if (can_draw)
    source = "redraw";
  else if (canvas)
    source = "unavailable";
  else
    source = "disk";

  bool static_svg = svg_asset && !non_empty(overrides) && (canvas || !has_snapshot);
  bool unedited_svg = static_svg && !canvas;
  bool svg_selected = selected(formats, "svg");

  // Does not look at `source`, so eps may be redrawn while the other formats are converted. It
  // also serves the offers when eps was not selected.
  auto eps_entry = [&]() -> Json {
    if (canvas) return unavailable("eps_not_for_canvas");
    if (!can_draw) return unavailable("eps_needs_script");
    if (unedited_svg) return with_conditions(way("redraw"), {"svg_asset_binding", "live_figure"});
    return svg_selected ? with_conditions(way("redraw"), {"live_figure"}) : way("redraw");
  };

  Json entries = Json::object();
  for (const auto& f : formats) {
    Json e;
    // The branch order carries the rules: eps has its own entry first, then an unedited svg asset
    // refuses what it cannot give, and only then does the source decide.
    if (f == "eps")
      e = eps_entry();
    else if (static_svg && (canvas || f != "svg"))
      e = unavailable("svg_asset_export_unsupported");
    else if (source == "snapshot")
      e = way("convert");
    else if (source == "unavailable")
      e = unavailable("source_needs_execution");
    else if (f == "svg") {
      if (unedited_svg)
        e = way("copy");
      else if (source == "redraw")
        e = way("redraw");
      else if (file_kind == "raster" && !canvas)
        e = unavailable("svg_source_unsupported");
      else
        e = with_conditions(way("convert"), {"figure_snapshot"});
    } else if (source == "redraw")
      e = way("redraw");
    else if (f == "pdf" && file_kind == "pdf" && !canvas)
      e = way("copy");
    else
      e = way("convert");
    entries[f] = e;
  }
  // Runs after all entries exist and puts the condition in front, so an eps with "live_figure"
  // ends as "figure_snapshot", "live_figure". The search avoids a duplicate on converted svg
  // entries, which already have it.
  if (source == "snapshot" || (source == "disk" && file_kind == "pdf" && has_snapshot)) {
    for (auto& [name, e] : entries.items()) {
      Json list = e.contains("conditions") ? e["conditions"] : Json::array();
      if (std::find(list.begin(), list.end(), "figure_snapshot") == list.end()) {
        list.insert(list.begin(), "figure_snapshot");
        e["conditions"] = list;
      }
    }
  }

  Json offers = Json::object();
  offers["eps"] = selected(formats, "eps") ? entries["eps"] : eps_entry();
  if (canvas)
    offers["script"] = unavailable("script_export_not_for_canvas");
  else
    offers["script"] = can_draw ? way("redraw") : unavailable("script_export_no_script");

  Json route = Json::object();
  route["source"] = source;
  route["embeds_disk_bitmap"] = file_kind == "raster" && source == "disk";
  route["formats"] = entries;
  route["offers"] = offers;
  return route;
}

Json build_route(const std::string& scope, const std::vector<std::string>& formats, const std::vector<Panel>& panels) {
  Json out = Json::object();
  for (const auto& p : panels) {
    Json route = panel_route(scope, formats, p.file_kind, p.overrides, p.has_script, p.has_snapshot);
    std::string key = p.id;
    // Panels that share an id and a route share one key. With different routes the second becomes
    // "a.pdf#2", and a later panel equal to it lands on that same key.
    for (int n = 2; out.contains(key) && out[key] != route; ++n) key = p.id + "#" + std::to_string(n);
    out[key] = route;
  }
  return Json{{"scope", scope}, {"formats", formats}, {"panels", out}};
}

std::vector<Panel> request_panels(const exportreq::ExportRequest& request,
                                  const std::function<bool(const std::string& panel_id)>& has_script) {
  auto make = [&](const std::string& id, const Json& overrides, bool snapshot) {
    Panel p;
    p.id = id;
    p.file_kind = file_kind_of(id);
    p.overrides = overrides.is_null() ? Json::array() : overrides;
    // A runtime panel never asks the callback, and an empty callback counts as no script.
    p.has_script = p.file_kind == "runtime" || (has_script && has_script(id));
    p.has_snapshot = snapshot;
    return p;
  };
  std::vector<Panel> out;
  if (request.original) {
    const auto& o = *request.original;
    out.push_back(make(o.figure_id, o.overrides, !o.figure_snapshot.is_null()));
  } else if (request.canvas) {
    for (const auto& obj : request.canvas->objects) {
      if (obj.value("type", Json()) != "panel" || core::truthy(obj.value("hidden", Json()))) continue;
      Json id = obj.value("id", Json());
      std::string text = id.is_null() ? "" : exportreq::value_text(id);
      out.push_back(make(text, obj.value("overrides", Json()), !obj.value("figure_snapshot", Json()).is_null()));
    }
  }
  return out;
}

std::string file_kind_of(const std::string& panel_id) {
  // Tested before the extension, so a runtime id that happens to end in ".pdf" is still runtime.
  if (sourceadmit::is_runtime_id(panel_id)) return "runtime";
  std::string lower = core::to_lower_ascii(panel_id);
  if (core::ends_with(lower, ".pdf")) return "pdf";
  if (core::ends_with(lower, ".svg")) return "svg";
  return "raster";
}

}  // namespace quorvel::exportroute
