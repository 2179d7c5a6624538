#include "quorvel/layout/timeline.h"

#include "core/strutil.h"
#include "quorvel/layout/layouts.h"

#include <algorithm>
#include <cmath>

namespace quorvel::timeline {

namespace {

bool truthy(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
  return true;
}

// The canvas a version shows: in a multi-canvas document the canvas of the
// version's canvasId, else the active one, else the first; a single-canvas
// document is its own canvas.
const Json* version_canvas(const Json& version) {
  auto d = version.find("doc");
  if (d == version.end() || !d->is_object()) return nullptr;
  const Json& doc = *d;
  auto schema = doc.find("schema");
  const bool multi = schema != doc.end() && schema->is_number() && !schema->is_boolean() && schema->get<double>() == 3;
  if (!multi) return &doc;
  if (!doc.contains("canvases")) return nullptr;
  const Json& canvases = doc["canvases"];
  if (!canvases.is_array() || canvases.empty()) return nullptr;
  for (const char* pick : {"canvasId", "activeCanvasId"}) {
    const Json& src = std::string(pick) == "canvasId" ? version : doc;
    auto want = src.find(pick);
    if (want == src.end() || !want->is_string()) continue;
    for (const auto& c : canvases)
      if (c.is_object() && c.contains("id") && c["id"] == *want) return &c;
  }
  return canvases[0].is_object() ? &canvases[0] : nullptr;
}

Json sketch_num(const Json& v) {
  if (v.is_boolean() || !v.is_number()) return 0;
  if (v.is_number_integer() || v.is_number_unsigned()) return v;
  const double d = v.get<double>();
  if (!std::isfinite(d)) return 0;
  return std::round(d * 100.0) / 100.0;
}

bool positive(const Json& v) { return v.is_number() && !v.is_boolean() && v.get<double>() > 0; }

}  // namespace

std::optional<Json> version_sketch(const Json& version, int max_objects, int max_text) {
  const Json* canvas = version_canvas(version);
  if (!canvas) return std::nullopt;
  auto page = canvas->find("page");
  if (page == canvas->end() || !page->is_object()) return std::nullopt;
  if (!page->contains("w") || !page->contains("h") || !positive((*page)["w"]) || !positive((*page)["h"]))
    return std::nullopt;
  Json out{{"page", Json{{"w", (*page)["w"]}, {"h", (*page)["h"]}}}, {"objects", Json::array()}};
  auto objects = canvas->find("objects");
  if (objects == canvas->end() || !objects->is_array()) return out;
  const auto glance = layouts::services().glance_text;
  for (const auto& o : *objects) {
    if (static_cast<int>(out["objects"].size()) >= max_objects) break;
    if (!o.is_object() || (o.contains("hidden") && truthy(o["hidden"]))) continue;
    if (!o.contains("type") || !o["type"].is_string()) continue;
    const std::string type = o["type"];
    Json s{{"type", type}};
    for (const char* k : {"x", "y", "w", "h"}) s[k] = sketch_num(o.contains(k) ? o[k] : Json());
    if (type == "panel") {
      for (const char* k : {"fileId", "fileKind"})
        if (o.contains(k) && o[k].is_string()) s[k] = o[k];
    } else if (type == "text") {
      if (max_text > 0 && o.contains("text") && o["text"].is_string()) {
        std::string text = o["text"];
        if (o.contains("text_format") && o["text_format"] == "latex") text = glance(text, "latex");
        s["text"] = core::utf8_prefix(text, static_cast<size_t>(max_text));
      }
    } else if (type == "shape") {
      if (o.contains("shape") && o["shape"].is_string()) s["shape"] = o["shape"];
    }
    out["objects"].push_back(std::move(s));
  }
  return out;
}

std::vector<std::string> version_figures(const Json& version) {
  std::vector<std::string> out;
  const Json* canvas = version_canvas(version);
  if (!canvas || !canvas->contains("objects") || !(*canvas)["objects"].is_array()) return out;
  for (const auto& o : (*canvas)["objects"]) {
    if (!o.is_object() || !o.contains("type") || o["type"] != "panel") continue;
    if (!o.contains("fileId") || !o["fileId"].is_string()) continue;
    const std::string id = o["fileId"];
    if (id.empty() || std::find(out.begin(), out.end(), id) != out.end()) continue;
    out.push_back(id);
    if (static_cast<int>(out.size()) >= VERSION_FIGURES_MAX) break;
  }
  return out;
}

}  // namespace quorvel::timeline
