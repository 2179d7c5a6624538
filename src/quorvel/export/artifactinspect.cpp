#include "quorvel/export/artifactinspect.h"


#include "core/atomicio.h"
#include "core/error.h"
#include "core/hashing.h"
#include "core/json.h"
#include "quorvel/export/svgmeasure.h"
#include "quorvel/rendercore/svg/svgasset.h"

namespace quorvel::artifactinspect {

namespace fs = std::filesystem;
namespace svg = rendercore::svgasset;

bool svg_vector(const fs::path& path) {
  const svg::SVGBudget budget;
  auto doc = svg::parse_svg(svg::read_bounded(path, budget.max_bytes), budget);
  bool image = false, vector = false;
  svgmeasure::walk_painted(*doc, [&](size_t, const std::string& tag) {
    if (tag == "line" || tag == "path" || tag == "rect" || tag == "text" || tag == "circle" || tag == "ellipse" ||
        tag == "polygon" || tag == "polyline") {
      vector = true;
      return false;
    }
    if (tag == "image") image = true;
    return true;
  });
  if (vector) return true;
  return !image;
}

void normalize_worker_svg(const fs::path& path, const std::optional<Expected>& expected) {
  const svg::SVGBudget budget;
  std::string data = svg::read_bounded(path, budget.max_bytes);
  if (static_cast<int64_t>(data.size()) > budget.max_bytes) throw svg::SVGError("svg_resource_limit");
  if (expected && (core::sha256_hex(data) != expected->sha256 ||
                   static_cast<int64_t>(data.size()) != expected->size_bytes))
    throw quorvel::Error("export_render_failed", "SVG companion changed", 422,
                         core::Json{{"reason", "source_changed"}});
  std::string normalised = svg::strip_matplotlib_doctype(data);
  svg::parse_svg(normalised, budget);
  if (normalised != data) atomicio::write_bytes(path, normalised);
}

}  // namespace quorvel::artifactinspect
