// The render plan: the one place where a canvas, as the user laid it out,
// becomes render IR. The canvas speaks millimetres with y growing down from
// the top left; the IR speaks points with y growing up from the bottom
// left; the conversion happens here and nowhere else. Text reaches the IR
// shaped (through the text layouts), shapes and arrows as paths, panels as
// an ImportedPage (PDF sources) or an Image (raster sources) referring to a
// file resource; a panel's crop, rotation and flips are only recorded on
// its node (writers place it through `placement::place`).
//
// Compiling touches no project folder, starts no process and uses no
// network by itself: files come through the source resolver, faces through
// the face provider, formulas as layouts computed beforehand.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "quorvel/rendercore/ir/ir.h"
#include "quorvel/rendercore/plan/sources.h"
#include "quorvel/rendercore/text/typography.h"

namespace quorvel::rendercore::plan {

inline constexpr std::array<const char*, 4> PLAN_ERROR_CODES = {"scope_not_compiled", "bad_object", "source",
                                                                "fonts"};
inline constexpr double DEFAULT_BORDER_PT = 0.75;
inline constexpr double MIN_BORDER_PT = 0.05;

// A refusal of the plan; `code` from PLAN_ERROR_CODES (any other code is a
// programming error, std::logic_error). Status 422.
class PlanError : public quorvel::Error {
 public:
  PlanError(const std::string& code, const std::string& message, core::Json params = core::Json::object());
};

// Why the plan refuses a canvas object: the `reason` of its bad_object
// error, beside the object's `id` and the `field` concerned.
inline constexpr std::array<const char*, 11> OBJECT_PROBLEMS = {
    "not_an_object", "unknown_type", "missing_id", "missing_box", "bad_box",    "empty_box",
    "bad_rotation",  "bad_crop",     "bad_size",   "missing_end", "bad_opacity"};

// Refuses, as the plan would while compiling it, a canvas object that
// cannot be drawn: of no known type (panel, text, shape, arrow), without
// its box, a panel without its file's id, or with a value the plan reads
// strictly (rotation, crop, text size, fill opacity, an arrow's ends) that
// is not what it must be. PlanError bad_object with params {id, field,
// reason}. Reads only the object: sources, fonts and formulas are not
// looked at. A hidden object is not drawn and passes.
void check_object(const core::Json& obj);

// The paths of a shape or arrow object in its box's own space (origin top
// left, y down, points), given the object and the box's width and height.
using ShapeGeometry = std::function<std::vector<ir::Path>(const core::Json& object, double w, double h)>;

struct CompileServices {
  const sources::SourceResolver* sources = nullptr;  // null: every panel is refused as source_missing
  typography::FaceProvider* faces = nullptr;         // required for text
  const core::Json* math = nullptr;                  // formula layouts by math_key, or null
  ShapeGeometry shape_paths;  // required when the page has shapes or arrows
  ShapeGeometry arrow_paths;
};

struct CompiledPage {
  ir::Page page;
  std::vector<std::string> dropped_hidden;
  core::Json problems = core::Json::array();
  std::vector<std::pair<std::string, sources::FrozenSource>> sources;  // by resource key, first-use order
};

// Compiles one page of `objects` (paint order, bottom first) of a page of
// width × height millimetres. `background` none means a transparent page.
// Throws PlanError, ir::IRError, or what the resolver and the layouts throw.
CompiledPage compile_page(double width_mm, double height_mm, const core::Json& objects, const CompileServices& services,
                          std::optional<ir::RGB> background = ir::RGB{1, 1, 1});

// What the plan reads of a normalised export request.
struct PlanRequest {
  std::string scope = "canvas";  // canvas or original
  std::optional<core::Json> canvas;  // {page_w_mm, page_h_mm, objects}
  // The same kept by the caller while the plan is compiled (a canvas is
  // thousands of values, not copied); used when given.
  const core::Json* canvas_ref = nullptr;
  std::vector<std::string> formats;
  std::optional<int64_t> ppi;
  std::string background = "white";  // white or transparent
  // Builds the plan reference from the resource payloads (the frozen
  // sources' artifacts, each followed by its SVG representation's); the
  // export request module supplies it. Empty: the plan has no reference.
  std::function<core::Json(const core::Json& payloads)> plan_ref;
};

struct RenderPlan {
  core::Json plan_ref;  // null without a builder
  ir::Page page;
  std::vector<std::string> formats;
  std::optional<int64_t> ppi;
  std::string background;
  std::vector<std::pair<std::string, std::vector<ir::Unsupported>>> unsupported;  // per format, request order
  std::vector<std::string> dropped_hidden;
  core::Json problems = core::Json::array();
  std::vector<std::pair<std::string, sources::FrozenSource>> sources;

  // The plan reference's plan_identity ("" without one).
  std::string plan_identity() const;
};

// Compiles a canvas request; scope_not_compiled for any other scope or a
// request without a canvas.
RenderPlan compile_plan(const PlanRequest& req, const CompileServices& services);

// The resource key of a panel source: file:<16 of the bytes' hash>:<16 of
// the semantic identity's digest>.
std::string file_key(const sources::FrozenSource& source);
// Quarter-turn snapping of a panel rotation (halves to even), in [0, 360).
double snap_rotation(double degrees);

}  // namespace quorvel::rendercore::plan
