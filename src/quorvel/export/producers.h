// The export producers: the one produce callback that export jobs get from
// the export routes, and the producers behind it. For each scope, format
// and kind of source they decide where an output's bytes come from: the
// disk original copied or converted, a redraw by the figure's own worker,
// or a stored figure snapshot. Canvases go through the render core's plan
// and canonical PDF; an original figure is converted from one and the same
// source file; a merged PDF joins single pages; EPS is always written by
// the figure's worker (`eps_needs_script`, `eps_needs_live_figure`,
// `eps_source_unverified`), and a canvas never gives EPS.
//
// Producers write only into the job's staging folder and return one item
// per format; a per-format failure is returned, a failure of the whole
// export is thrown (ExportRequestError, ArtifactContextError, Cancelled).
#pragma once

#include "core/json.h"
#include "quorvel/export/exportjob.h"
#include "quorvel/workers/render/sourceadmit.h"

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorvel::producers {

namespace fs = std::filesystem;
using core::Json;
using exportjob::ExportJob;
using exportjob::Produced;
using exportreq::ExportRequest;
using SourceContext = sourceadmit::SourceContext;
// Figure id → selected-source context (none for an expected identity
// without a policy).
using ArtifactSources = std::map<std::string, std::optional<SourceContext>>;

constexpr int DEFAULT_PPI = 600;

// What a run of the canvas producer is asked to make: the job, the request
// it renders (the job's own, or one derived for a page or an annotated
// figure; cancellation and warnings stay the job's) and the staging folder.
struct Run {
  ExportJob& job;
  const ExportRequest& request;
  fs::path staging;
  const ArtifactSources* sources = nullptr;
};

// The produce callback of export jobs.
std::vector<Produced> produce(ExportJob& job, const fs::path& staging, const ArtifactSources* sources);

std::vector<Produced> produce_original(const Run& run);
std::vector<Produced> produce_original_annotated(const Run& run);
std::vector<Produced> produce_merged_pdf(const Run& run);

// Starts the formula child ahead of the job when the request's canvas has
// formulas that are not laid out yet, so that its interpreter loads while
// the job is made ready (the job's layout then takes that child).
void prepare_formulas(const exportreq::ExportRequest& r);

struct RasterTarget {
  int width = 0, height = 0;
  double dpi_x = 0, dpi_y = 0;
};
// `inspect_ahead`: the items go to the job as they are, so one finished early
// may be inspected while the others are written (ExportJob::inspect_ahead).
std::vector<Produced> produce_rendercore(const Run& run, const std::set<std::string>& redraw_ids = {},
                                         const std::optional<RasterTarget>& raster_target = std::nullopt,
                                         bool inspect_ahead = false);

// An SVG result of a figure's own SVG: measured size, vector flag and the
// SVG plan fragment {plan: {text_policy, text_outlined, vector, page_pt,
// sources, receipts}}.
Produced original_svg_result(const fs::path& svg, const Json& source_artifact, const Json& receipt);

// The EPS of a figure drawn by its worker: the file with its bounding-box
// size, or eps_needs_script / eps_needs_live_figure {figure}.
Produced produce_original_eps(ExportJob& job, const exportreq::OriginalSource& original, int ppi,
                              const fs::path& staging, const std::optional<SourceContext>& context,
                              bool existing_only = false,
                              const std::optional<std::string>& expected_receipt_id = std::nullopt);

// The figure's EPS embedded unchanged in an outer EPS, with the
// annotations under and over it as PostScript; eps_annotations_unsupported
// {operation, object_id} for what PostScript cannot express.
Produced produce_annotated_eps(ExportJob& job, const ExportRequest& request, const fs::path& staging,
                               const ArtifactSources* sources);

}  // namespace quorvel::producers
