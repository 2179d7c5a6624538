// The render job: the render core's producer for canvas-scope export jobs.
// It compiles the canvas into a render plan, reads every frozen panel source
// into memory with its digest checked, writes the canonical PDF into the
// job's staging folder (always: it is the one source of the raster pixels),
// rasterises that PDF once in the render child for PNG and TIFF (in bands,
// straight into the files), and reports one produced item per requested
// format. A format the render core cannot produce fails alone; nothing is
// silently degraded.
//
// The job's life cycle (staging, publishing, cancellation, final fields)
// stays with the caller, which hands it in as a JobContext.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "quorvel/rendercore/child/renderhost.h"
#include "quorvel/rendercore/facade.h"
#include "quorvel/rendercore/ir/ir.h"
#include "quorvel/rendercore/plan/sources.h"
#include "quorvel/rendercore/text/hbshaper.h"

namespace quorvel::rendercore::job {

inline constexpr int64_t SOURCE_BYTES_BUDGET = 536870912;
inline constexpr size_t NODES_LIMIT = 512;
inline constexpr double PPI_DEFAULT = 600;

// A failure that stops the whole job: code export_render_failed, params
// {id, reason, ...}.
class RenderJobError : public quorvel::Error {
 public:
  RenderJobError(const std::string& message, core::Json params)
      : quorvel::Error("export_render_failed", message, 500, std::move(params)) {}
};

// What the export job hands to the producer.
struct JobContext {
  // The normalised export request: formats (request order), ppi (optional),
  // background ("transparent" or a colour), canvas {page_w_mm, page_h_mm,
  // objects}.
  core::Json request;
  std::vector<std::string> warnings;
  // The job's phase trace; both optional.
  std::function<void(const std::string& phase, const core::Json& fields)> mark;
  std::function<void(const std::string& phase, const std::string& code)> fail;
  // Throws the job's cancellation signal when the cancel flag is set.
  std::function<void()> check_cancelled;
};

// One produced format (failed when error_code is set).
struct Produced {
  std::string format;
  std::filesystem::path tmp_path;
  std::optional<int64_t> width_px, height_px;
  double width_mm = 0, height_mm = 0;
  bool vector = false;
  std::string error_code;
  core::Json error_params = core::Json::object();
  core::Json manifest = core::Json::object();
  core::Json to_json() const;
};

// A compiled render plan: the IR page and what the compiler found.
struct Plan {
  std::string plan_identity;
  ir::Page page;
  std::vector<std::string> formats;
  std::optional<double> ppi;
  std::map<std::string, std::vector<ir::Unsupported>> unsupported;  // per format
  std::vector<std::string> dropped_hidden;
  core::Json problems = core::Json::array();  // {code, object_id, chars?, ...}
  std::map<std::string, sources::FrozenSource> sources;  // resource key → frozen source
};

// Turns a normalised request into a plan; throws the compiler's errors.
using PlanCompiler = std::function<Plan(const core::Json& request, const sources::SourceResolver& resolver,
                                        hbshaper::HbFaceProvider& provider, const facade::FormulaLayouts* layouts)>;

// Builds the plan reference of a canvas from its resource payloads (the
// frozen sources' artifacts, each followed by its SVG representation's):
// the export request's render plan reference, supplied by the caller.
using PlanRefBuilder = std::function<core::Json(const core::Json& payloads)>;

// Rasters resampled to exactly this size with these densities.
struct RasterTarget {
  int width = 0, height = 0;
  double dpi_x = 0, dpi_y = 0;
};

struct ProduceOptions {
  const sources::SourceResolver* resolver = nullptr;
  hbshaper::HbFaceProvider* provider = nullptr;  // null: facade::provider()
  std::shared_ptr<RenderHost> host;              // null: the shared host
  const facade::FormulaLayouts* layouts = nullptr;
  std::optional<RasterTarget> raster_target;
  PlanCompiler compiler;  // empty: canvas_compiler(plan_ref)
  // The canvas compiler's plan reference; empty: the plan has no identity
  // (plan_identity null), as for a developer's render outside any export.
  PlanRefBuilder plan_ref;
  // Rows per band of raster output; 0: the band rule for the width.
  int64_t band_rows = 0;
  // Deflate threads of the PDF writer; 0: the default.
  int pdf_threads = 0;
  // When given, receives the PDF writer's facts.
  core::Json* pdf_facts = nullptr;
  // When given, receives the compiled plan's {problems, dropped_hidden}.
  core::Json* plan_out = nullptr;
  // When given, called on the producing thread with the SVG's item as soon
  // as its file is written, while the canonical PDF is still being written
  // on a thread of its own: the caller may read the file meanwhile. The
  // result holds the same item.
  std::function<void(const Produced&)> early_item;
};

// The SVG format's failure for its capability gaps: figures without an SVG
// representation of their own are named (`svg_figure_unavailable` when all
// are files the script draws now, the reason taken from the job's warnings
// "<figure>: SVG unavailable: <why>"; `svg_source_unsupported` with `id`
// when static or mixed); any other gap set is `format_failed`.
Produced svg_gap_failure(const ir::Page& page, const std::vector<ir::Unsupported>& gaps,
                         const std::vector<std::string>& warnings);

// One item per requested format, in request order. Throws RenderJobError,
// the job's cancellation signal, or a companion's source error.
std::vector<Produced> produce(JobContext& job, const std::filesystem::path& staging, const ProduceOptions& options);

// The producer's half of the artifact manifest.
core::Json plan_facts(const Plan& plan);

// The canvas plan compiler: the render plan over the shape and arrow
// geometry, the given formula layouts and the face provider; the plan
// identity is that of the reference `plan_ref` builds (none without one).
PlanCompiler canvas_compiler(PlanRefBuilder plan_ref = {});

// A plan of an IR page given as a whole (no canvas): its identity is the
// canonical identity of the page's JSON form; formats and ppi as given.
Plan plan_of_page(const ir::Page& page, const std::vector<std::string>& formats, std::optional<double> ppi,
                  std::map<std::string, sources::FrozenSource> sources = {});

}  // namespace quorvel::rendercore::job
