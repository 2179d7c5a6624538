/*
 * Turns an export job's request into files in the staging folder and returns result items; a
 * format that fails by itself becomes an item with an error code, while a fault of the whole
 * request is thrown. produce() checks the source contexts and then picks a route: merged PDF, one
 * original figure, or a canvas. An original is resolved once to a source file that feeds the PDF
 * and raster writers, while EPS comes from the figure's worker. An annotated original is recast as
 * a canvas with one panel, and a merge runs the original route page by page and joins the PDFs.
 * The canvas route gives the render core a CanvasResolver for its panels, which keeps the first
 * exception that must reach the caller under its own code.
 */
#include "quorvel/export/producers.h"

#include <future>

#include "core/atomicio.h"
#include "core/digests.h"
#include "core/diskfull.h"
#include "core/hashing.h"
#include "core/log.h"
#include "core/makefolders.h"
#include "core/parallel.h"
#include "core/patchcanon.h"
#include "core/strutil.h"
#include "core/threadcache.h"
#include "quorvel/capture/figcapture.h"
#include "quorvel/export/artifactcheck.h"
#include "quorvel/export/artifactinspect.h"
#include "quorvel/export/edited_script.h"
#include "quorvel/export/exportroute.h"
#include "quorvel/export/figureserial.h"
#include "quorvel/http/app.h"
#include "quorvel/project/open/context.h"
#include "quorvel/rendercore/codecs/originalfacts.h"
#include "quorvel/rendercore/codecs/tiffprobe.h"
#include "quorvel/rendercore/eps/epsfile.h"
#include "quorvel/rendercore/eps/epsoverlay.h"
#include "quorvel/rendercore/eps/epswriter.h"
#include "quorvel/rendercore/ir/geometry.h"
#include "quorvel/rendercore/plan/plan.h"
#include "quorvel/rendercore/text/typography.h"
#include "quorvel/rendercore/text/userfonts.h"
#include "quorvel/rendercore/facade.h"
#include "quorvel/rendercore/job.h"
#include "quorvel/rendercore/math/mathtypeset.h"
#include "quorvel/rendercore/pdfbackend.h"
#include "quorvel/rendercore/svg/svgasset.h"
#include "quorvel/workers/render/sourceadmit.h"
#include "quorvel/workers/wire/worker_error.h"
#include "quorvel/base/logsafe.h"

#include <cmath>
#include <variant>

namespace quorvel::producers {

namespace rc = rendercore;
namespace sources = rendercore::sources;
namespace pdfbackend = rendercore::pdfbackend;
using exportreq::ExportRequestError;
using exportreq::OriginalSource;
using sourceadmit::ArtifactContextError;

namespace {

// An inch is 25.4 mm and 72 pt, so a 100 mm page is about 283.46 pt wide.
constexpr double PT_PER_MM = 72.0 / 25.4;

// std::tolower is undefined for negative values other than EOF, and a plain char above 127 may be
// negative, so each byte goes through unsigned char first.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The leading dot stays: "a/Fig.PDF" gives ".pdf", and a name without an extension gives an empty
// string.
std::string extension_of(const std::string& id) { return lower(fs::path(id).extension().string()); }

double round3(double v) { return std::round(v * 1000.0) / 1000.0; }

bool has(const std::vector<std::string>& v, const std::string& x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

// A failed item is known by its error_code and has no tmp_path; callers test one or both of these
// before they use the file.
Produced failed(const std::string& format, const std::string& code, Json params = Json::object()) {
  Produced p;
  p.format = format;
  p.error_code = code;
  p.error_params = std::move(params);
  return p;
}

// The item of a format whose writer threw: a full disk is named for
// itself, anything else is the format's failure.
Produced failed_from(const std::string& format, const std::exception& e) {
  if (auto full = diskfull::of(e)) return failed(format, diskfull::CODE, full->params());
  return failed(format, "format_failed", Json{{"error", core::utf8_prefix(e.what(), 200)}});
}

// The returned function holds a reference to the job, so it must not outlive it.
figureserial::Warn warner(ExportJob& job) {
  return [&job](const std::string& line) { job.add_warning(line); };
}

int resolution(const ExportRequest& r) { return r.ppi ? *r.ppi : DEFAULT_PPI; }

// None stands both for a missing table and for an id that the table does not hold.
std::optional<SourceContext> context_for(const ArtifactSources* sources, const std::string& id) {
  if (!sources) return std::nullopt;
  auto it = sources->find(id);
  if (it == sources->end()) return std::nullopt;
  return it->second;
}

// The object of one original figure as a canvas panel.
Json panel_of(const OriginalSource& o, double x_mm = 0, double y_mm = 0) {
  Json p = Json{{"type", "panel"}, {"id", o.figure_id}, {"x_mm", x_mm}, {"y_mm", y_mm}};
  if (o.w_mm) p["w_mm"] = *o.w_mm;
  if (o.h_mm) p["h_mm"] = *o.h_mm;
  if (!o.overrides.empty()) p["overrides"] = o.overrides;
  if (!o.figure_snapshot.is_null()) p["figure_snapshot"] = o.figure_snapshot;
  // CanvasResolver passes a panel's source context to the worker only when this key is present and
  // not null, so leaving it out changes how the panel is drawn.
  if (!o.source_policy.is_null()) p["source_policy"] = o.source_policy;
  if (!o.expected_source.is_null()) p["expected_source"] = o.expected_source;
  if (!o.confirmed_reconstruction_sha256.is_null())
    p["confirmed_reconstruction_sha256"] = o.confirmed_reconstruction_sha256;
  return p;
}

// An item with an error code carries over only its format, code and parameters; sizes and path are
// dropped, and parameters that are not an object become an empty one. Missing pixel sizes stay
// unset instead of turning into zero.
Produced from_render(rc::job::Produced&& r) {
  Produced p;
  p.format = r.format;
  if (!r.error_code.empty()) {
    p.error_code = r.error_code;
    p.error_params = r.error_params.is_object() ? std::move(r.error_params) : Json::object();
    return p;
  }
  p.tmp_path = r.tmp_path;
  if (r.width_px) p.width_px = *r.width_px;
  if (r.height_px) p.height_px = *r.height_px;
  p.width_mm = r.width_mm;
  p.height_mm = r.height_mm;
  p.vector = r.vector;
  p.manifest = std::move(r.manifest);
  return p;
}

// Works on a copy, because the early-item callback in produce_rendercore only borrows an item that
// the render core still owns.
Produced from_render(const rc::job::Produced& r) { return from_render(rc::job::Produced(r)); }

// ------------------------------------------------------------ EPS sizes

std::optional<std::pair<double, double>> eps_size_mm(const fs::path& path) {
  auto box = rc::epsfile::bounding_box_pt(path);
  // Written as !(x > 0) so that NaN is turned away along with zero and negative sizes. A box
  // 595.276 pt wide becomes 595.276 * 25.4 / 72, rounded to 210.0 mm.
  if (!box || !(box->first > 0) || !(box->second > 0)) return std::nullopt;
  return std::make_pair(round3(box->first * 25.4 / 72.0), round3(box->second * 25.4 / 72.0));
}

Produced eps_result(const fs::path& path) {
  Produced p;
  p.format = "eps";
  p.tmp_path = path;
  p.vector = true;
  // Without a usable bounding box the item still stands, with its width and height unset.
  if (auto mm = eps_size_mm(path)) {
    p.width_mm = mm->first;
    p.height_mm = mm->second;
  }
  return p;
}

// ----------------------------------------------------- disk provenance

std::optional<Json> disk_source_manifest(const OriginalSource& o, const fs::path& source) {
  if (sourceadmit::is_runtime_id(o.figure_id)) return std::nullopt;
  try {
    fs::path disk = http::safe_resolve(o.figure_id);
    // The fragment describes the figure's own file, so it is given only when the export really
    // reads that file; a drawing made in the staging folder has another path and gets none. Both
    // paths are made canonical so that a link or a ".." does not make one file look like two.
    if (fs::weakly_canonical(disk) != fs::weakly_canonical(source)) return std::nullopt;
    auto art = sources::static_artifact(source, o.figure_id);
    return Json{{"provenance", Json{{"sources", Json::array({art.to_payload()})}}}};
  } catch (...) {
    // Provenance is extra information: failing to establish it leaves it out and does not fail the
    // export.
    return std::nullopt;
  }
}

void keep_disk_source_only_if_unchanged(std::vector<Produced>& results, const fs::path& source,
                                        const std::optional<Json>& fragment) {
  if (!fragment) return;
  // This digest was taken by disk_source_manifest before the outputs were written. Hashing the
  // file again now shows whether the bytes the outputs came from are still the ones recorded.
  std::string recorded = (*fragment)["provenance"]["sources"][0].value("bytes_sha256", "");
  bool same = false;
  try {
    same = figcapture::hash_file(source).sha256 == recorded;
  } catch (...) {
    // A file that can no longer be read counts as changed.
    same = false;
  }
  if (same) return;
  log::warning("export", "the original changed while it was exported; its provenance is dropped");
  // Only items whose manifest equals the fragment lose it; an SVG item, which has a manifest of
  // its own kind, keeps it.
  for (auto& r : results)
    if (r.manifest == *fragment) r.manifest = Json();
}

std::pair<double, double> original_page_pt(const fs::path& source, const OriginalSource& o) {
  // A stated size wins only when both sides are present and positive; otherwise both are taken
  // from the probed file, so a stated width is never paired with a probed height.
  if (o.w_mm && o.h_mm && *o.w_mm > 0 && *o.h_mm > 0) return {*o.w_mm * PT_PER_MM, *o.h_mm * PT_PER_MM};
  Json probe = pdfbackend::probe_asset(source, "raster");
  // asset_spec is given the extension without its dot; substr(1) needs a non-empty extension and
  // throws otherwise.
  Json spec = originalfacts::asset_spec(source, extension_of(source.string()).substr(1), probe);
  return {spec.at("logical_w_mm").get<double>() * PT_PER_MM, spec.at("logical_h_mm").get<double>() * PT_PER_MM};
}

std::optional<double> declared_density(const fs::path& source) {
  try {
    Json probe = pdfbackend::probe_asset(source, "raster");
    Json spec = originalfacts::asset_spec(source, extension_of(source.string()).substr(1), probe);
    // Only a density that the file itself declares is passed on. One that came from elsewhere
    // gives none, so the TIFF writer is not told of a density the file never stated.
    if (core::json_str(spec, "dpi_source") != "metadata") return std::nullopt;
    if (!spec.contains("dpi") || !spec["dpi"].is_number()) return std::nullopt;
    double dpi = spec["dpi"].get<double>();
    if (!(dpi > 0)) return std::nullopt;
    return dpi;
  } catch (...) {
    return std::nullopt;
  }
}

Json receipt_or_null(const sources::FrozenSource& f) { return f.receipt ? *f.receipt : Json(nullptr); }

// The SVG asset's binding to one execution's live figure: (asset SHA-256,
// receipt id), proven by a stored snapshot bound to the asset's bytes.
std::optional<std::pair<std::string, std::string>> svg_asset_binding(const OriginalSource& o, const fs::path& staging) {
  try {
    fs::path file = http::safe_resolve(o.figure_id);
    sources::FrozenSource st;
    st.artifact = sources::static_artifact(file, o.figure_id);
    st.path = file;
    auto snap = figureserial::load_snapshot(o.figure_id, Json::array(), staging, st);
    // All three are needed: the snapshot, the digest of the SVG it was bound to, and the receipt
    // of the execution that drew it. If one is missing, nothing ties the asset to a live figure.
    if (!snap || !snap->svg_source_sha256 || !snap->receipt) return std::nullopt;
    std::string rid = core::json_str(*snap->receipt, "receipt_id");
    if (rid.empty()) return std::nullopt;
    return std::make_pair(*snap->svg_source_sha256, rid);
  } catch (...) {
    // A full disk has to be thrown on before the general answer of none, or the user would be told
    // that the source is unverified.
    diskfull::rethrow_if(std::current_exception());
    return std::nullopt;
  }
}

// The EPS is not converted from the SVG but drawn by the figure's script, so it may be given out
// only when the live figure is shown to be the one that drew the asset. The checks run from cheap
// to costly: a runnable script, then the stored binding, then the draw itself.
Produced produce_svg_asset_eps(ExportJob& job, const OriginalSource& o, int ppi, const fs::path& staging,
                               const std::optional<SourceContext>& context) {
  Json fig{{"figure", o.figure_id}};
  if (!figureserial::has_runnable_script(o.figure_id)) return failed("eps", "eps_needs_script", fig);
  auto binding = svg_asset_binding(o, staging);
  if (!binding) return failed("eps", "eps_source_unverified", fig);
  Produced p;
  try {
    // Only an existing live figure will do, and it must still carry the bound receipt id: running
    // the script again would be another execution, which the binding says nothing about.
    p = produce_original_eps(job, o, ppi, staging, context, true, binding->second);
  } catch (const figureserial::FigureIdentityChanged&) {
    return failed("eps", "eps_source_unverified", fig);
  }
  // The basis names the asset's digest instead of the EPS's own, which lets produce_original hold
  // the EPS and the copied SVG to the same bytes.
  if (p.tmp_path && !p.error_code) p.basis = exportjob::Basis{"redraw", binding->first};
  return p;
}

// ------------------------------------------------------- canvas sources

// The canvas producer's resolver: static panels from the project's files
// (SVG assets refused, TIFFs probed, snapshots of static PDFs when SVG is
// wanted), panels that need execution from the figure's worker. A failure
// that must end the job with its own code is kept so that the render core's
// wrapping does not hide it.
class CanvasResolver : public sources::SourceResolver {
 public:
  CanvasResolver(const Run& run, int ppi, std::set<std::string> redraw)
      : run_(run), ppi_(ppi), redraw_(std::move(redraw)), svg_(has(run.request.formats, "svg")) {}

  sources::FrozenSource resolve(const Json& panel) const override {
    try {
      return resolve_now(panel);
    } catch (const ExportRequestError&) {
      // The exception is kept and also thrown on: the render core still needs to see the failure,
      // and produce_rendercore asks for the kept one only when a RenderJobError comes back.
      keep(std::current_exception());
      throw;
    } catch (const ArtifactContextError&) {
      keep(std::current_exception());
      throw;
    } catch (const rc::tiffprobe::UnsupportedTiff&) {
      keep(std::current_exception());
      throw;
    } catch (const sources::SourceError& e) {
      // A panel whose file is gone ends the job with its own code, naming
      // the panel, as an original export does.
      if (e.code() == "source_missing") {
        const std::string id = core::json_str(panel, "id");
        keep(std::make_exception_ptr(ExportRequestError(
            "source_missing", "The figure's file is gone: " + id, Json{{"figure", id}})));
      }
      throw;
    } catch (...) {
      // A full disk met while a panel's source was made (its figure drawn
      // into the staging folder) ends the job as itself.
      if (auto full = diskfull::of(std::current_exception())) keep(std::make_exception_ptr(*full));
      throw;
    }
  }

  std::exception_ptr kept() const {
    // The resolver is used through const methods, so its changing state is mutable, and one mutex
    // guards both kept_ and static_.
    std::lock_guard<std::mutex> g(mu_);
    return kept_;
  }

 private:
  void keep(std::exception_ptr e) const {
    std::lock_guard<std::mutex> g(mu_);
    // The first failure wins. If one panel's file is gone and a later panel is an unsupported
    // TIFF, the caller sees source_missing.
    if (!kept_) kept_ = e;
  }

  // Built at the first static panel, so a canvas that has none does not ask for an open project
  // here. The reference outlives the lock because static_ is not replaced once set. Should
  // require_project throw, unwinding releases the mutex before resolve() calls keep(), which takes
  // the same one.
  const sources::StaticSourceResolver& static_resolver() const {
    std::lock_guard<std::mutex> g(mu_);
    if (!static_) static_ = std::make_unique<sources::StaticSourceResolver>(http::require_project());
    return *static_;
  }

  sources::FrozenSource resolve_now(const Json& panel) const {
    const std::string id = core::json_str(panel, "id");
    // Ids in the redraw set go to the worker even when the panel could be placed from its file.
    // The annotated route uses this so that its other formats show the figure drawn by the script,
    // as the EPS does.
    const bool redraw = redraw_.count(id) > 0;
    if (redraw || sources::needs_execution(panel)) {
      figureserial::ExecutionArgs a;
      a.dpi = ppi_;
      a.warn = warner(run_.job);
      a.staging = run_.staging;
      a.include_svg = svg_;
      a.text_svg = svg_;
      // An edited panel whose figure is no longer live is drawn again for
      // the canvas, as a PDF alone would draw it.
      a.build_for_svg = svg_;
      if (panel.contains("source_policy") && !panel["source_policy"].is_null()) a.context = context_for(run_.sources, id);
      sources::FrozenSource f = figureserial::execution_source(panel, a);
      // A figure named for redraw must really come from an execution; an answer from its static
      // file is refused instead of being placed without notice.
      if (redraw && f.artifact.origin != sources::ORIGIN_EXECUTION)
        throw sources::SourceError("source_needs_execution", "The figure " + id + " must be drawn by its script.",
                                   Json{{"figure", id}});
      return f;
    }
    const auto& st = static_resolver();
    if (extension_of(id) == ".svg") {
      // The returned path is not used. The call stands first so that a failure to find the file is
      // reported as that and not as an unsupported format.
      figureserial::figure_file(id);
      throw ExportRequestError("svg_asset_export_unsupported", "SVG files are not placed on canvases.",
                               Json{{"id", id}});
    }
    std::string ext = extension_of(id);
    // Probing before the static resolver runs lets UnsupportedTiff reach resolve() under its own
    // type, which is how it gets kept.
    if (ext == ".tif" || ext == ".tiff") rc::tiffprobe::check(figureserial::figure_file(id));
    sources::FrozenSource frozen = st.resolve(panel);
    Json reference = panel.contains("figure_snapshot") ? panel["figure_snapshot"] : Json(nullptr);
    // A static PDF is swapped for its snapshot when SVG is wanted or when the panel names a
    // snapshot. Without a match the plain PDF is used, unless the panel named one: then a file
    // that has moved on must not be placed in its stead, and the request fails.
    if ((svg_ || reference.is_object()) && frozen.artifact.kind == "pdf") {
      auto snap = figureserial::load_snapshot(id, Json::array(), run_.staging, frozen, reference);
      if (snap) return *snap;
      if (reference.is_object())
        throw ExportRequestError("svg_source_unsupported", "The figure snapshot no longer matches " + id + ".",
                                 Json{{"id", id}});
    }
    return frozen;
  }

  // Borrowed, so the Run must outlive the resolver.
  const Run& run_;
  int ppi_;
  std::set<std::string> redraw_;
  bool svg_;
  mutable std::mutex mu_;
  mutable std::unique_ptr<sources::StaticSourceResolver> static_;
  mutable std::exception_ptr kept_;
};

// The resolution passed here already has its default filled in, and the canvas key is left out
// when the request has no canvas.
Json render_request(const ExportRequest& r, int ppi) {
  Json req = Json::object();
  req["scope"] = r.scope;
  req["formats"] = r.formats;
  req["ppi"] = ppi;
  req["background"] = r.background;
  if (r.canvas)
    req["canvas"] = Json{{"page_w_mm", r.canvas->page_w_mm}, {"page_h_mm", r.canvas->page_h_mm},
                         {"objects", r.canvas->objects}};
  return req;
}

std::optional<std::string> project_root_text() {
  auto ctx = http::ctx_or_none();
  if (!ctx) return std::nullopt;
  return ctx->path.string();
}

}  // namespace

// ------------------------------------------------------------------ EPS

Produced produce_original_eps(ExportJob& job, const OriginalSource& o, int ppi, const fs::path& staging,
                              const std::optional<SourceContext>& context, bool existing_only,
                              const std::optional<std::string>& expected_receipt_id) {
  // With existing_only set, only a figure that is already live may draw. When no path comes back,
  // a failed item is returned, so the other formats of the request can go on.
  figureserial::SerializeArgs a;
  a.figure_id = o.figure_id;
  a.overrides = o.overrides;
  a.format = "eps";
  a.dpi = ppi;
  // The resolution is the rasters' (ppi): the EPS embeds images as the
  // script's own file does.
  a.script_dpi = true;
  a.warn = warner(job);
  a.private_dir = staging;
  a.context = context;
  a.existing_only = existing_only;
  a.expected_receipt_id = expected_receipt_id;
  auto path = figureserial::serialize_figure(a);
  if (!path) {
    bool runnable = figureserial::has_runnable_script(o.figure_id);
    // The code tells the user what would help: eps_needs_live_figure when a script exists but
    // could not be run here because of existing_only, eps_needs_script otherwise.
    return failed("eps", existing_only && runnable ? "eps_needs_live_figure" : "eps_needs_script",
                  Json{{"figure", o.figure_id}});
  }
  return eps_result(*path);
}

// The SVG of a figure drawn now by its live figure with text as text, when
// that figure is still the execution `receipt_id` names; none otherwise
// (the figure is not live, or was drawn again since).
std::shared_ptr<const sources::FrozenSource> live_text_svg(ExportJob& job, const std::string& F, const Json& O,
                                                           int ppi, const fs::path& staging,
                                                           const std::optional<SourceContext>& ctx,
                                                           const std::string& receipt_id) {
  figureserial::SerializeArgs a;
  a.figure_id = F;
  a.overrides = O;
  a.format = "svg";
  a.dpi = ppi;
  a.warn = warner(job);
  a.private_dir = staging;
  a.context = ctx;
  a.existing_only = true;
  a.text_svg = true;
  // Asking for this receipt makes a figure that was drawn again since raise FigureIdentityChanged,
  // which becomes none below; the caller then stays with the outlined SVG it already has.
  a.expected_receipt_id = receipt_id;
  std::optional<figureserial::Serialization> s;
  try {
    s = figureserial::serialize_figure_with_worker(a);
  } catch (const figureserial::FigureIdentityChanged&) {
    return nullptr;
  } catch (const pool::WorkerError& e) {
    // This one code means that there is no SVG to be had, which is an ordinary answer here. Other
    // worker errors are real failures and go on to the caller.
    if (e.code() != "svg_source_unavailable") throw;
    return nullptr;
  }
  if (!s) return nullptr;
  auto facts = figureserial::execution_receipt(s->worker);
  // The receipt is read from the worker that did the drawing and compared once more, so the file
  // is tied to the execution that in fact answered.
  if (!facts || facts->receipt_id != receipt_id) return nullptr;
  auto f = std::make_shared<sources::FrozenSource>();
  // The artifact joins the file to its execution, the figure id and a hash of the overrides, so
  // the same figure with other edits is told apart.
  f->artifact = receipt::source_artifact_for(*facts->receipt, s->path, Json(F), Json(patchspec::patch_hash(O)));
  f->path = s->path;
  f->receipt = facts->public_facts;
  return f;
}

// The text SVG of an unedited figure whose disk PDF has no snapshot binding
// (its capture was not admitted: a draw that runs the script's own
// functions, such as a secondary axis's conversions, counts as a new
// execution): the live figure draws its PDF and text SVG now, and the SVG
// is used only when that PDF is the disk file's figure by the same check
// that binds a snapshot. None without a live figure or when they differ.
std::shared_ptr<const sources::FrozenSource> live_bound_svg(ExportJob& job, const std::string& F, const fs::path& disk,
                                                            const fs::path& staging,
                                                            const std::optional<SourceContext>& ctx) {
  figureserial::SerializeArgs a;
  a.figure_id = F;
  a.format = "pdf";
  a.dpi = 600;
  a.script_dpi = true;  // at the resolution the disk file was drawn at
  a.private_dir = staging;
  a.context = ctx;
  // The PDF and the SVG come out of one serialization. That is why a match between this PDF and
  // the disk file can speak for the SVG as well.
  a.include_svg = true;
  a.text_svg = true;
  a.existing_only = true;
  std::optional<figureserial::Serialization> s;
  try {
    s = figureserial::serialize_figure_with_worker(a);
  } catch (const pool::WorkerError& e) {
    if (e.code() != "svg_source_unavailable") throw;
    return nullptr;
  }
  if (!s || !s->svg_text) return nullptr;
  try {
    // The comparison comes before any use of the SVG. A mismatch arrives as ArtifactContextError,
    // which elsewhere ends the job; here it only means that the live figure is not the disk
    // file's, so it is logged and answered with none.
    sourceadmit::validate_redraw(disk, s->path, sourceadmit::checks().create_context(disk, F));
  } catch (const sourceadmit::ArtifactContextError& e) {
    log::info("export", "%s is not the live figure's file: %s", F, e.what());
    return nullptr;
  }
  auto facts = figureserial::execution_receipt(s->worker);
  if (!facts) return nullptr;
  auto f = std::make_shared<sources::FrozenSource>();
  // The hash is that of an empty override list, since only unedited figures come here.
  f->artifact = receipt::source_artifact_for(*facts->receipt, *s->svg_text, Json(F), Json(patchspec::patch_hash(Json::array())));
  f->path = *s->svg_text;
  f->receipt = facts->public_facts;
  (void)job;
  return f;
}

Produced original_svg_result(const fs::path& svg, const Json& source_artifact, const Json& receipt) {
  Json check = artifactcheck::check_svg(svg, std::nullopt, std::nullopt);
  bool vector = artifactinspect::svg_vector(svg);
  Produced p;
  p.format = "svg";
  p.tmp_path = svg;
  p.vector = vector;
  // Stays null, with width and height unset, unless the check reports a pair of sizes. A 210 mm
  // width gives about 595.28 pt.
  Json page_pt = nullptr;
  if (check.contains("size_mm") && check["size_mm"].is_array() && check["size_mm"].size() == 2) {
    double w = check["size_mm"][0].get<double>(), h = check["size_mm"][1].get<double>();
    p.width_mm = w;
    p.height_mm = h;
    page_pt = Json::array({w * PT_PER_MM, h * PT_PER_MM});
  }
  // text_policy reads "outlines" whenever has_text is false, so text_outlined is recorded beside
  // it to say whether text was in fact outlined.
  bool has_text = check.value("has_text", false);
  p.manifest = Json{{"plan", Json{{"text_policy", has_text ? "text" : "outlines"},
                                  {"text_outlined", check.value("text_outlined", false)},
                                  {"vector", vector},
                                  {"page_pt", page_pt},
                                  {"sources", Json::array({source_artifact})},
                                  {"receipts", Json::array({receipt})}}}};
  return p;
}

// ------------------------------------------------------------- dispatch

std::vector<Produced> produce(ExportJob& job, const fs::path& staging, const ArtifactSources* sources) {
  // The contexts are checked before any file is made, so an outdated one ends the job with nothing
  // half done. A null table means there is nothing to check.
  if (sources)
    for (const auto& [id, ctx] : *sources)
      if (ctx) sourceadmit::assert_artifact_current(ctx);
  pdfbackend::selected();
  const ExportRequest& r = job.request;
  Run run{job, r, staging, sources};
  // Tested before the scope, so a request with pages to merge takes this route whatever its scope
  // says.
  if (r.merge_pdf) return produce_merged_pdf(run);
  if (r.scope == exportreq::SCOPE_ORIGINAL) {
    std::vector<Produced> out;
    // The format list may be empty when only the edited script is asked for; the script is then
    // the sole item, and otherwise the last one.
    if (!r.formats.empty()) out = produce_original(run);
    if (r.include_script) {
      job.check_cancelled();
      out.push_back(edited_script::produce(job, staging));
    }
    return out;
  }
  // A canvas of its own forces no panel to be redrawn and sets no fixed pixel size; the last
  // argument allows files that are finished early to be inspected while the PDF is still being
  // written.
  return produce_rendercore(run, {}, std::nullopt, true);
}

void prepare_formulas(const ExportRequest& r) {
  // Annotated originals are turned away here too, because their scope is still the original one;
  // their formulas are laid out later, when they pass through produce_rendercore.
  if (r.merge_pdf || r.scope == exportreq::SCOPE_ORIGINAL || !r.canvas) return;
  rc::mathtypeset::prepare(r.canvas->objects, project_root_text());
}

// ------------------------------------------------------ original scope

std::vector<Produced> produce_original(const Run& run) {
  ExportJob& job = run.job;
  const ExportRequest& r = run.request;
  // The original must be set. produce() comes here for the original scope, and produce_merged_pdf
  // fills it with the page at hand.
  const OriginalSource& o = *r.original;
  const std::string& F = o.figure_id;
  const Json& O = o.overrides;
  const Json& R = o.figure_snapshot;
  const int ppi = resolution(r);
  const bool runtime = sourceadmit::is_runtime_id(F);
  const auto ctx = context_for(run.sources, F);

  // Padding alone is enough to take the annotated route, since it changes the page even when
  // nothing is drawn on it.
  if (!o.objects.empty() || !o.pad_mm.empty()) return produce_original_annotated(run);

  // An unedited SVG asset: every output comes from its exact bytes.
  if (extension_of(F) == ".svg" && O.empty() && R.is_null()) {
    fs::path file = figureserial::figure_file(F);
    rc::svgasset::Asset asset;
    try {
      asset = rc::svgasset::read(file);
    } catch (const rc::svgasset::UnsupportedSVG& e) {
      throw ExportRequestError("svg_asset_unsupported", e.what(), Json{{"id", F}, {"reason", e.reason()}});
    }
    const std::string sha = figcapture::hash_file(file).sha256;
    std::vector<Produced> out;
    for (const auto& f : r.formats) {
      job.check_cancelled();
      if (f == "svg") {
        fs::path dest = run.staging / "original.svg";
        atomicio::write_bytes(dest, asset.bytes);
        Produced p;
        p.format = "svg";
        p.tmp_path = dest;
        p.width_mm = asset.w_pt * 25.4 / 72.0;
        p.height_mm = asset.h_pt * 25.4 / 72.0;
        p.vector = artifactinspect::svg_vector(dest);
        p.basis = exportjob::Basis{"copy", sha};
        out.push_back(std::move(p));
      } else if (f == "eps") {
        out.push_back(produce_svg_asset_eps(job, o, ppi, run.staging, ctx));
      } else {
        // A format that cannot be made from an SVG asset fails as an item. A request for SVG and
        // PDF therefore still yields the SVG beside a failed PDF.
        out.push_back(failed(f, "svg_asset_export_unsupported"));
      }
    }
    return exportjob::enforce_one_basis(std::move(out), sha);
  }
  job.check_cancelled();

  // SVG alone of a figure that must be drawn: the live figure, if any.
  if (r.formats == std::vector<std::string>{"svg"} && R.is_null() && (runtime || !O.empty() || ctx)) {
    // A shortcut that skips resolving a PDF source. It returns only when the live figure answers
    // and its draw has a receipt; in the other cases, including svg_source_unavailable, control
    // falls through to the general route below.
    figureserial::SerializeArgs a;
    a.figure_id = F;
    a.overrides = O;
    a.format = "svg";
    a.dpi = ppi;
    a.warn = warner(job);
    a.private_dir = run.staging;
    a.context = ctx;
    a.existing_only = true;
    a.text_svg = true;
    std::optional<figureserial::Serialization> s;
    try {
      s = figureserial::serialize_figure_with_worker(a);
    } catch (const pool::WorkerError& e) {
      if (e.code() != "svg_source_unavailable") throw;
    }
    if (s) {
      auto facts = figureserial::execution_receipt(s->worker);
      if (facts) {
        auto art = receipt::source_artifact_for(*facts->receipt, s->path, Json(F), Json(patchspec::patch_hash(O)));
        return {original_svg_result(s->path, art.to_payload(), facts->public_facts)};
      }
    }
  }

  const bool svg_wanted = has(r.formats, "svg");
  // A named snapshot is looked up even when no SVG is asked for, so that a PDF or PNG export also
  // fails when the unedited figure's PDF no longer matches the reference.
  const bool snapshot_wanted = svg_wanted || !R.is_null();
  const bool execute = exportroute::wants_execution(runtime, O);
  Json panel{{"id", F}, {"overrides", O}};
  if (!R.is_null()) panel["figure_snapshot"] = R;

  fs::path source;
  std::shared_ptr<const sources::FrozenSource> svg_candidate;
  Json svg_receipt = nullptr;
  // When the figure must be drawn and an SVG or a snapshot is involved, the source file and the
  // SVG are taken from a single execution, so the PDF, the rasters and the SVG show the same
  // drawing.
  if (snapshot_wanted && execute) {
    figureserial::ExecutionArgs a;
    a.dpi = ppi;
    a.warn = warner(job);
    a.staging = run.staging;
    a.context = ctx;
    a.include_svg = true;
    a.text_svg = true;
    a.existing_only = true;
    sources::FrozenSource f = figureserial::execution_source(panel, a);
    source = f.path;
    // SVG with text as text is preferred, and the outlined form is the fallback. The snapshot
    // branch below follows the same order.
    svg_candidate = f.svg_text_representation();
    if (!svg_candidate) svg_candidate = f.svg_representation();
  } else {
    // As on a canvas, the context is used only when the request states a source policy.
    std::optional<SourceContext> pctx = !o.source_policy.is_null() ? ctx : std::nullopt;
    source = figureserial::resolve_panel_source(panel, ppi, warner(job), run.staging,
                                                exportroute::original_rerender(r.formats), pctx);
  }
  // Checked before the loop so that a missing file ends the job with one clear code instead of a
  // separate failure for each format.
  if (!fs::exists(source))
    throw ExportRequestError("source_missing", "The figure's file is gone: " + F, Json{{"figure", F}});

  if (snapshot_wanted && !svg_candidate && !execute && extension_of(source.string()) == ".pdf") {
    sources::FrozenSource st;
    st.artifact = sources::static_artifact(source, F);
    st.path = source;
    auto snap = figureserial::load_snapshot(F, Json::array(), run.staging, st, R);
    if (snap) {
      svg_candidate = snap->svg_text_representation();
      if (!svg_candidate) svg_candidate = snap->svg_representation();
    } else if (!R.is_null()) {
      throw ExportRequestError("svg_source_unsupported", "The figure snapshot no longer matches " + F + ".",
                               Json{{"id", F}});
    }
    // The snapshot binds the disk file to one execution's figure but keeps
    // only its outlined companion: while that figure is live, its SVG is
    // drawn now with text as text, as an edited figure's is.
    if (svg_wanted && svg_candidate && R.is_null() && svg_candidate->artifact.receipt_id.is_string())
      if (auto text = live_text_svg(job, F, O, ppi, run.staging, ctx,
                                    svg_candidate->artifact.receipt_id.get<std::string>()))
        svg_candidate = text;
    // The last resort, when no snapshot supplied an SVG of either form. Figures with a runtime id
    // are left out because this check compares against a disk file.
    if (svg_wanted && !svg_candidate && R.is_null() && !sourceadmit::is_runtime_id(F))
      svg_candidate = live_bound_svg(job, F, source, run.staging, ctx);
  }

  // Anything that is not a PDF counts as raster. Only then is a page size worked out here; a PDF
  // source leaves page_pt unset.
  const bool raster_source = extension_of(source.string()) != ".pdf";
  std::optional<std::pair<double, double>> page_pt;
  if (raster_source) page_pt = original_page_pt(source, o);
  // Taken before the first output is written, so that the check after the loop covers the whole
  // time in which the source was being read.
  const std::optional<Json> provenance = disk_source_manifest(o, source);
  const bool transparent = r.background == "transparent";

  std::vector<Produced> out;
  for (const auto& f : r.formats) {
    job.check_cancelled();
    fs::path dest = run.staging / ("out." + f);
    try {
      if (f == "eps") {
        // When an SVG is asked for too, the EPS may come only from the live figure and does not
        // start a new run. For example, pdf with eps may run the script, while svg with eps
        // answers eps_needs_live_figure if nothing is live.
        out.push_back(produce_original_eps(job, o, ppi, run.staging, ctx, svg_wanted));
      } else if (f == "svg") {
        if (!svg_candidate) {
          out.push_back(failed("svg", "svg_source_unsupported", Json{{"id", F}}));
          continue;
        }
        atomicio::write_bytes(dest, sources::read_frozen(*svg_candidate));
        out.push_back(original_svg_result(dest, svg_candidate->artifact.to_payload(), receipt_or_null(*svg_candidate)));
      } else if (f == "pdf") {
        // A redraw keeps the document information the script gave its own PDF.
        std::optional<fs::path> own_pdf;
        if (!sourceadmit::is_runtime_id(F) && extension_of(F) == ".pdf") {
          try {
            own_pdf = figureserial::figure_file(F);
          } catch (...) {
            own_pdf.reset();  // no readable file of its own: the source's information only
          }
        }
        Json facts = pdfbackend::original_pdf(source, dest, page_pt, own_pdf);
        Produced p;
        p.format = "pdf";
        p.tmp_path = dest;
        // Pixel sizes are copied only when the backend gives whole numbers; otherwise they stay
        // unset. The millimetre sizes below are those the backend reports for the PDF, rounded to
        // three decimals.
        if (facts["px_w"].is_number_integer()) p.width_px = facts["px_w"].get<long long>();
        if (facts["px_h"].is_number_integer()) p.height_px = facts["px_h"].get<long long>();
        p.width_mm = round3(facts["w_pt"].get<double>() * 25.4 / 72.0);
        p.height_mm = round3(facts["h_pt"].get<double>() * 25.4 / 72.0);
        p.vector = facts.value("vector", false);
        if (provenance) p.manifest = *provenance;
        out.push_back(std::move(p));
      } else if (f == "png" || f == "tiff") {
        // Only a TIFF made from a raster source is given the density its file declares. The PNG
        // writer is not given it.
        Json facts = f == "tiff" ? pdfbackend::original_tiff(source, dest, ppi, transparent,
                                                             raster_source ? declared_density(source) : std::nullopt)
                                 : pdfbackend::original_png(source, dest, ppi, transparent);
        Produced p;
        p.format = f;
        p.tmp_path = dest;
        p.width_px = facts.at("px_w").get<long long>();
        p.height_px = facts.at("px_h").get<long long>();
        // For rasters the physical size is the request's own and may be unset, while the pixel
        // counts come from the writer.
        p.width_mm = o.w_mm;
        p.height_mm = o.h_mm;
        p.vector = false;
        if (provenance) p.manifest = *provenance;
        out.push_back(std::move(p));
      } else {
        out.push_back(failed(f, "unsupported_format"));
      }
    } catch (const ExportRequestError&) {
      // Handlers are tried in order, so these three stand before the general one, which would turn
      // a cancelled job or a refused request into a mere failed format. What reaches the general
      // one costs only its own format, and the loop goes on.
      throw;
    } catch (const ArtifactContextError&) {
      throw;
    } catch (const exportjob::Cancelled&) {
      throw;
    } catch (const std::exception& e) {
      log::warning("export", "%s of %s failed: %s", logsafe::known(f, exportreq::ENGINE_FORMATS), F, e.what());
      out.push_back(failed_from(f, e));
    }
  }
  // Has to come after the last output: a check made earlier would miss a change during the
  // remaining writes.
  keep_disk_source_only_if_unchanged(out, source, provenance);
  return out;
}

// ----------------------------------------------------- annotated original

std::vector<Produced> produce_original_annotated(const Run& run) {
  ExportJob& job = run.job;
  const ExportRequest& r = run.request;
  const OriginalSource& o = *r.original;
  const std::string& F = o.figure_id;
  // Index 0 is the left padding and index 1 the top; a list that does not hold four numbers counts
  // as no offset.
  double left = o.pad_mm.size() == 4 ? o.pad_mm[0] : 0, top = o.pad_mm.size() == 4 ? o.pad_mm[1] : 0;
  auto page = o.page_mm();
  if (!page) throw ExportRequestError("bad_geometry", "The figure's size is unknown.", Json{{"id", F}});

  Json objects = Json::array();
  // The count is capped at the number of objects. With objects A, B, C and objects_below 1, the
  // drawing order is A, the figure, B, C; with 9, the figure lies on top of all three.
  int below = std::min<int>(o.objects_below, static_cast<int>(o.objects.size()));
  for (int i = 0; i < below; ++i) objects.push_back(o.objects[i]);
  objects.push_back(panel_of(o, left, top));
  for (size_t i = below; i < o.objects.size(); ++i) objects.push_back(o.objects[i]);

  std::vector<std::string> vector_formats, raster_formats;
  bool eps = false;
  for (const auto& f : r.formats) {
    if (f == "eps") eps = true;
    else if (f == "png" || f == "tiff") raster_formats.push_back(f);
    else vector_formats.push_back(f);
  }
  // The EPS is drawn by the figure's script, so the panel in the other formats is drawn by it too
  // instead of being placed from its file. With SVG in the request the set stays empty, since the
  // EPS is then held to the live figure.
  std::set<std::string> redraw;
  if (eps && !has(r.formats, "svg") && extension_of(F) != ".svg" && figureserial::has_runnable_script(F))
    redraw.insert(F);

  // Runs the canvas route on a changed copy of the request. The job still holds the original
  // request, from which the plan identity is made. The vector and raster runs get folders of their
  // own because both write their outputs into the folder they are given.
  auto canvas_run = [&](const std::string& folder, const std::vector<std::string>& formats, int ppi,
                        const std::optional<RasterTarget>& target) {
    fs::path dir = run.staging / folder;
    core::makefolders::make(dir);
    ExportRequest derived = r;
    derived.scope = exportreq::SCOPE_CANVAS;
    derived.formats = formats;
    derived.ppi = ppi;
    derived.canvas = exportreq::CanvasSource{page->first, page->second, objects};
    derived.original.reset();
    derived.merge_pdf.reset();
    // sub borrows derived, dir and the job; the call below finishes before this frame ends, so the
    // references hold.
    Run sub{job, derived, dir, run.sources};
    return produce_rendercore(sub, redraw, target);
  };

  // Items come out grouped as vector, raster, then EPS, which need not be the order of r.formats;
  // the format field tells them apart.
  std::vector<Produced> out;
  if (!vector_formats.empty()) {
    auto v = canvas_run("ann_vec", vector_formats, resolution(r), std::nullopt);
    out.insert(out.end(), v.begin(), v.end());
  }
  if (!raster_formats.empty()) {
    double ppi = resolution(r);
    std::optional<RasterTarget> target;
    // A raster figure is exported at its own density so that its pixels are not resampled to the
    // requested one. 1200 px across 100 mm gives 1200 * 25.4 / 100 = 304.8, passed on as 305.
    if (o.source_kind == "raster" && o.px_w && o.w_mm && *o.w_mm > 0) {
      double dx = *o.px_w * 25.4 / *o.w_mm;
      ppi = dx;
      if (o.px_h && o.h_mm && *o.h_mm > 0) {
        double dy = *o.px_h * 25.4 / *o.h_mm;
        // Densities within half a percent of each other count as equal, and dx is used. At dx 300
        // the limit is 1.5: dy 301 changes nothing, while dy 310 raises ppi to 310 and fixes the
        // pixel size by a target.
        if (std::fabs(dx - dy) > 0.005 * dx) {
          ppi = std::max(dx, dy);
          if (o.pad_mm.empty()) {
            // Without padding the page is the figure, so the output takes exactly the source's
            // pixel counts.
            target = RasterTarget{static_cast<int>(*o.px_w), static_cast<int>(*o.px_h), dx, dy};
          } else {
            auto px = [](double v) { return std::max(1.0, std::nearbyint(v)); };
            // With padding the page is larger than the source, so its pixel counts are worked out
            // along each axis: 120 mm at 304.8 gives 1440 px. The floor of one pixel keeps a very
            // thin page from rounding to zero.
            target = RasterTarget{static_cast<int>(px(page->first * dx / 25.4)),
                                  static_cast<int>(px(page->second * dy / 25.4)), dx, dy};
          }
        }
      }
    }
    auto rr = canvas_run("ann_ras", raster_formats, static_cast<int>(std::nearbyint(ppi)), target);
    out.insert(out.end(), rr.begin(), rr.end());
  }
  if (eps) {
    job.check_cancelled();
    out.push_back(produce_annotated_eps(job, r, run.staging, run.sources));
  }
  return out;
}

// ------------------------------------------------------- annotated EPS

namespace {

// Annotations never hold panels: a panel among them is a bad request.
class NoPanels : public sources::SourceResolver {
 public:
  sources::FrozenSource resolve(const Json&) const override {
    throw ExportRequestError("bad_objects", "Annotations of a figure hold no panels.");
  }
};

}  // namespace

Produced produce_annotated_eps(ExportJob& job, const ExportRequest& r, const fs::path& staging,
                               const ArtifactSources* sources) {
  const OriginalSource& o = *r.original;
  const std::string& F = o.figure_id;
  const int ppi = resolution(r);
  const auto ctx = context_for(sources, F);
  // The same choice as for an export without annotations: an unedited SVG asset must pass the
  // binding check, and other figures are drawn directly.
  Produced inner = extension_of(F) == ".svg" && o.overrides.empty()
                       ? produce_svg_asset_eps(job, o, ppi, staging, ctx)
                       : produce_original_eps(job, o, ppi, staging, ctx, has(r.formats, "svg"));
  // Without a figure there is nothing to annotate, so the failed item is returned with its own
  // code.
  if (!inner.tmp_path) return inner;

  // Dereferenced below without a test: produce_original_annotated has already refused a figure
  // whose size is unknown.
  auto page = o.page_mm();
  auto& provider = rc::facade::provider();
  rc::typography::HbLayoutProvider faces(provider);
  NoPanels no_panels;
  const int below = std::min<int>(o.objects_below, static_cast<int>(o.objects.size()));
  Json under = Json::array(), over = Json::array();
  for (size_t i = 0; i < o.objects.size(); ++i) (static_cast<int>(i) < below ? under : over).push_back(o.objects[i]);

  std::optional<std::pair<double, double>> page_pt;
  // Compiles one group of annotations to PostScript, or returns a failed item when the writer
  // cannot express an operation. An empty group gives an empty string and leaves page_pt alone.
  // Problems found while compiling only become warnings on the job.
  auto group_ps = [&](const Json& group, const std::string& prefix) -> std::variant<std::string, Produced> {
    if (group.empty()) return std::string();
    Json math = rc::mathtypeset::layouts_for(group, project_root_text());
    rc::plan::CompileServices cs;
    cs.sources = &no_panels;
    cs.faces = &faces;
    cs.math = &math;
    cs.shape_paths = rc::geometry::shape_paths;
    cs.arrow_paths = rc::geometry::arrow_paths;
    rc::plan::CompiledPage compiled = rc::plan::compile_page(page->first, page->second, group, cs, std::nullopt);
    for (const auto& p : compiled.problems) {
      std::string line = core::json_str(p, "object_id") + ":" + core::json_str(p, "code");
      if (p.contains("chars")) line += " " + (p["chars"].is_string() ? p["chars"].get<std::string>() : p["chars"].dump());
      job.add_warning(line);
    }
    // The group above the figure decides the page size when there is one; otherwise the group
    // below does. If both are empty, the size is converted from millimetres further down.
    if (prefix == "pmg" || !page_pt) page_pt = std::make_pair(compiled.page.width_pt, compiled.page.height_pt);
    try {
      return rc::epswriter::overlay_ps(compiled.page, provider, prefix).first;
    } catch (const rc::epswriter::UnsupportedCapability& e) {
      return failed("eps", "eps_annotations_unsupported", Json{{"operation", e.operation()}, {"object_id", e.object_id()}});
    }
  };
  // The groups get different prefixes because both end up in one EPS file.
  auto u = group_ps(under, "pmu");
  if (auto* f = std::get_if<Produced>(&u)) return *f;
  auto g = group_ps(over, "pmg");
  if (auto* f = std::get_if<Produced>(&g)) return *f;
  if (!page_pt) page_pt = std::make_pair(page->first * PT_PER_MM, page->second * PT_PER_MM);

  rc::epsoverlay::ComposeOptions opts;
  opts.underlay = std::get<std::string>(u);
  if (!o.pad_mm.empty()) {
    const double left = o.pad_mm[0], top = o.pad_mm[1];
    // PostScript measures upwards from the bottom edge, while the padding is given from the top.
    // On a page 80 mm high, with 10 mm on top and a figure 50 mm high, the figure's lower edge
    // lies 80 - 60 = 20 mm up, about 56.69 pt.
    opts.offset_pt = std::make_pair(left * PT_PER_MM, page_pt->second - (top + o.h_mm.value_or(0)) * PT_PER_MM);
    opts.clip_page = true;
  }
  std::string bytes = atomicio::read_file(*inner.tmp_path);
  std::string outer = rc::epsoverlay::compose(bytes, std::get<std::string>(g), page_pt->first, page_pt->second, opts);
  fs::path dest = staging / "out_annotated.eps";
  atomicio::write_bytes(dest, outer);
  Produced p = eps_result(dest);
  // eps_result builds a new item without a basis, so the figure's own is carried over; otherwise
  // the link to the SVG asset's bytes would be lost.
  p.basis = inner.basis;
  return p;
}

// ------------------------------------------------------------ merged PDF

std::vector<Produced> produce_merged_pdf(const Run& run) {
  ExportJob& job = run.job;
  const ExportRequest& r = run.request;
  // Maps a page's content key to its index in results and files, which grow together and stay
  // aligned.
  std::map<std::string, size_t> seen;
  std::vector<Produced> results;
  std::vector<fs::path> files;
  bool all_vector = true;
  size_t n = 0;
  for (const auto& page : r.merge_pdf->pages) {
    ++n;
    job.check_cancelled();
    std::string key = core::canonical_json(Json::array({page.figure_id, page.overrides, page.figure_snapshot}));
    // A page that comes again is not drawn again but still takes its place in the output: for
    // pages A, B, A the third reuses index 0, and the merged PDF has all three.
    if (auto it = seen.find(key); it != seen.end()) {
      results.push_back(results[it->second]);
      files.push_back(files[it->second]);
      continue;
    }
    // The counter runs over repeated pages too, so A, B, A, C uses page-1, page-2 and page-4.
    // Separate folders are needed because produce_original writes its PDF under the same name each
    // time.
    fs::path dir = run.staging / ("page-" + std::to_string(n));
    core::makefolders::make(dir);
    ExportRequest derived = r;
    derived.scope = exportreq::SCOPE_ORIGINAL;
    derived.formats = {"pdf"};
    derived.original = page;
    derived.merge_pdf.reset();
    Run sub{job, derived, dir, run.sources};
    auto got = produce_original(sub);
    Produced first = got.empty() ? failed("pdf", "no_output") : got.front();
    if (first.error_code || !first.tmp_path) {
      // The first page that fails ends the merge with a single item carrying that page's code; no
      // PDF with a page missing is given out.
      return {failed("pdf", first.error_code.value_or("no_output"), first.error_params)};
    }
    all_vector = all_vector && first.vector;
    // The index is read before the item is appended, so it is the one this item is about to get.
    seen[key] = results.size();
    results.push_back(first);
    files.push_back(*first.tmp_path);
  }
  job.check_cancelled();
  fs::path merged = run.staging / "merged.pdf";
  try {
    pdfbackend::concat_pdf(files, merged);
  } catch (const pdfbackend::PdfConcatError& e) {
    return {failed_from("pdf", e)};
  }
  Produced p;
  p.format = "pdf";
  p.tmp_path = merged;
  if (!results.empty()) {
    // The merged item reports the size of its first page, whatever the size of the others. The
    // items of the single pages go along in parts, repeats included.
    p.width_px = results.front().width_px;
    p.height_px = results.front().height_px;
    p.width_mm = results.front().width_mm;
    p.height_mm = results.front().height_mm;
  }
  p.vector = all_vector;
  p.parts = results;
  return {p};
}

// -------------------------------------------------------------- canvas

namespace {

// Lays out the canvas's plain text (text objects that hold no formula and
// name no font of their own) and throws the page away: the faces are then
// loaded and each text's shaping is cached by the time the page is
// compiled. Done while the formula child works.
void lay_out_plain_text(const exportreq::CanvasSource& canvas, rc::hbshaper::HbFaceProvider& provider) {
  Json plain = Json::array();
  for (const auto& o : canvas.objects) {
    // Formulas are skipped because their layouts are not ready yet, and objects that are not text
    // have nothing to shape.
    if (!o.is_object() || core::json_str(o, "type") != "text" || core::json_str(o, "text_format") == "latex") continue;
    if (auto sf = o.find("source_font"); sf != o.end() && !sf->is_null()) continue;
    plain.push_back(o);
  }
  if (plain.empty()) return;
  rc::typography::HbLayoutProvider faces(provider);
  // Only the faces are set: after the filter above the page holds no panels and no formulas, so no
  // resolver or formula table is supplied.
  rc::plan::CompileServices cs;
  cs.faces = &faces;
  rc::plan::compile_page(canvas.page_w_mm, canvas.page_h_mm, plain, cs, std::nullopt);
}

}  // namespace

std::vector<Produced> produce_rendercore(const Run& run, const std::set<std::string>& redraw_ids,
                                         const std::optional<RasterTarget>& raster_target, bool inspect_ahead) {
  ExportJob& job = run.job;
  const ExportRequest& r = run.request;
  // An annotated figure's run carries its own resolution in run.request, so the value is read from
  // there and not from the job's request.
  const int ppi = resolution(r);
  // The plan identity's request part (of the job's own request, see below)
  // is made while the formulas are looked up and the page is compiled.
  const ExportRequest& asked = job.request;
  std::shared_future<std::string> request_text =
      std::async(std::launch::async | std::launch::deferred, [&asked] { return exportreq::request_identity_text(asked); })
          .share();
  CanvasResolver resolver(run, ppi, redraw_ids);
  // The face provider's first use checks every approved font file; that
  // runs while the formulas are laid out (a first export waits for the
  // formula child), not after.
  std::shared_future<rc::hbshaper::HbFaceProvider*> provider =
      std::async(std::launch::async, [] { return &rc::facade::provider(); }).share();
  // Handed to the render core by pointer, so it must stay in place until the job has run. It stays
  // an empty object when there is no canvas.
  rc::facade::FormulaLayouts layouts = Json::object();
  const std::optional<std::string> project = project_root_text();
  // While the child lays out new formulas, the rest of the page's text is
  // laid out ahead where a processor is left beside the child's start and
  // the face provider's check (on two, laying out ahead slowed the child
  // by more than it saved).
  rc::mathtypeset::Meanwhile ahead_of_formulas;
  if (r.canvas && core::usable_cpus() > 2)
    ahead_of_formulas = [&] { lay_out_plain_text(*r.canvas, *provider.get()); };
  // New formulas' cache files are written while the page is made; they
  // are in place before the export answers.
  rc::mathtypeset::CacheWrites cache_writes;
  if (r.canvas)
    layouts = rc::mathtypeset::layouts_for(r.canvas->objects, project, ahead_of_formulas, &cache_writes);
  // Source fonts are looked up in the folders of the project's interpreter
  // too (registered once per interpreter).
  if (project) rc::userfonts::register_project_hints(*project);

  rc::job::JobContext ctx;
  ctx.request = render_request(r, ppi);
  // Tracing must not disturb the export, so whatever it throws is swallowed here and in fail.
  // check_cancelled below is passed through bare, since its exception is the signal that stops the
  // job.
  ctx.mark = [&job](const std::string& phase, const Json& fields) {
    try {
      job.trace.mark(phase, "ok", "", fields);
    } catch (...) {
    }
  };
  ctx.fail = [&job](const std::string& phase, const std::string& code) {
    try {
      job.trace.fail(phase, code);
    } catch (...) {
    }
  };
  ctx.check_cancelled = [&job] { job.check_cancelled(); };
  rc::job::ProduceOptions po;
  po.resolver = &resolver;
  // Waits for the font check started above, and rethrows here if it failed.
  po.provider = provider.get();
  po.host = rc::facade::host();
  po.layouts = &layouts;
  // The one plan identity of an export: the request's render plan
  // reference over the panels' source payloads (the job's own request, so
  // an annotated figure keeps the identity of what the user asked for).
  po.plan_ref = [&asked, &request_text](const Json& payloads) {
    std::string text;
    try {
      // A shared future can be asked more than once, so the render core may call plan_ref
      // repeatedly while the text is made only once. If the task was deferred, this call runs it.
      text = request_text.get();
    } catch (...) {
      return exportreq::render_plan_ref(asked, payloads);  // fails as it would have, in the same order
    }
    return exportreq::render_plan_ref(asked, payloads, text);
  };
  if (raster_target)
    po.raster_target = rc::job::RasterTarget{raster_target->width, raster_target->height, raster_target->dpi_x,
                                             raster_target->dpi_y};
  // A file finished while the canonical PDF is still being written is
  // inspected meanwhile, by the run's own inspection; its answer rides on
  // the item the job gets.
  std::optional<std::pair<fs::path, std::shared_ptr<Produced>>> ahead;
  if (inspect_ahead && job.inspect_ahead)
    po.early_item = [&job, &ahead](const rc::job::Produced& item) {
      try {
        std::vector<Produced> done = job.inspect_ahead({from_render(item)});
        // Only a single answer can be matched to the single item sent; any other count is ignored,
        // and the file is inspected in its turn.
        if (done.size() == 1) ahead.emplace(item.tmp_path, std::make_shared<Produced>(std::move(done.front())));
      } catch (...) {
        // Inspected in its turn instead, where its failure counts.
      }
    };
  std::vector<rc::job::Produced> items;
  try {
    items = rc::job::produce(ctx, run.staging, po);
  } catch (const rc::job::RenderJobError& e) {
    // The render core wraps a panel's failure in its own error. The exception kept by the resolver
    // is thrown instead when there is one, with its type and code intact; otherwise the wrapped
    // code is passed on as an export error.
    if (auto kept = resolver.kept()) std::rethrow_exception(kept);
    throw ExportRequestError(e.code(), e.what(), e.params());
  }
  for (const auto& w : ctx.warnings) job.add_warning(w);
  std::vector<Produced> out;
  for (auto& item : items) {
    // Worked out before the next line moves the item away. The path ties the early answer to its
    // item, and one that ended in an error does not get it.
    const bool inspected = ahead && item.error_code.empty() && item.tmp_path == ahead->first;
    out.push_back(from_render(std::move(item)));
    if (inspected) out.back().inspected = ahead->second;
  }
  // The formula table and the request's copy of the canvas are let go on a
  // kept thread.
  core::release_on_kept_thread(std::make_pair(std::move(layouts), std::move(ctx.request)));
  cache_writes.finish();
  return out;
}

}  // namespace quorvel::producers
