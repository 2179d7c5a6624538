// The render facade: the render core's implementation of the PDF back-end
// contract (pdfbackend.h forwards every contract call here) and the owner of
// its three process-wide services: one face provider over the approved-font
// registry, one render child host, one preview cache.
//
// Everything that crosses it is plain data (JSON values, paths, numbers,
// texts); no object of the PDF object model, the rasteriser or the shaping
// engine leaks out. The one exception is the Canvas that `compose` returns,
// used only through its own operations.
//
// Missing native components or approved fonts are reported at first use as
// CandidatePackagesMissing or fonts::FontsUnavailable (UNAVAILABLE_ERRORS);
// the facade never switches to another library.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/json.h"
#include "quorvel/rendercore/child/renderhost.h"
#include "quorvel/rendercore/identity.h"
#include "quorvel/rendercore/ir/ir.h"
#include "quorvel/rendercore/preview.h"
#include "quorvel/rendercore/text/glyphplan.h"
#include "quorvel/rendercore/text/hbshaper.h"

namespace quorvel::rendercore::facade {

inline constexpr int FONT_SCAN_MAX_DEPTH = 8;
inline constexpr int FONT_SCAN_MAX_FORMS = 256;
inline constexpr std::array<const char*, 3> CANVAS_TEXT_FAMILIES = {"serif", "sans-serif", "monospace"};
inline constexpr char32_t COVERAGE_MAX_CP = 0x30000;
// Pixel limit of raster sources decoded in this process.
inline constexpr int64_t SOURCE_PIXEL_LIMIT = 64000000;

// Whether the error is one of this back end's declared unavailabilities
// (CandidatePackagesMissing, fonts::FontsUnavailable).
bool is_unavailable(std::exception_ptr error);

// Formula layouts by formula key (family, NUL, source): a JSON object of the
// formula child's result objects ({ok, width, segments} or {ok false,
// error}), the table the page compiler reads as it is.
using FormulaLayouts = core::Json;

// ------------------------------------------------------ process-wide services

// The face provider; the first call checks the native components and
// discovers the registry (FontsUnavailable face_missing naming every missing
// face). A failed call keeps nothing, so the next one tries again.
hbshaper::HbFaceProvider& provider();
// The shared render child host.
std::shared_ptr<RenderHost> host();
// The preview cache, rebuilt when a caller names another folder; the first
// call without a folder is std::invalid_argument.
std::shared_ptr<PreviewCache> preview_cache(const std::optional<std::filesystem::path>& cache_dir = std::nullopt,
                                            std::optional<int64_t> max_bytes = std::nullopt);
// Starts the background warm-up (thread "rendercore-prewarm": pings the
// render child; the fonts are read when a text is first laid out); a
// failure is only logged. Returns false when a warm-up already ran.
bool prewarm();
// Drops the provider, the preview cache and the probe memo.
void reset();

// ------------------------------------------------------------ contract calls

double text_width(const std::string& text, double size_pt, bool bold = false, bool italic = false,
                  const std::string& family = "serif");
std::vector<glyphplan::GlyphRun> text_plan(const std::string& text, const std::string& family = "serif",
                                           bool bold = false, bool italic = false);
std::vector<std::string> missing_glyphs(const std::string& text, const std::string& family = "serif",
                                        bool bold = false, bool italic = false);
// {primary, cjk, fallback}: closed code-point ranges drawn by every face.
core::Json coverage_ranges();
// For "pdf" {kind, w_pt, h_pt} (+ pages when asked); for "raster" {kind,
// px_w, px_h, alpha}. Memoised by the file's fingerprint; a fresh copy.
core::Json probe_asset(const std::filesystem::path& path, const std::string& kind, bool include_pages = false);
// probe_asset(path, "raster") of a file whose bytes the caller has read
// whole: the same answer, without the memo (nothing is read, nothing kept).
core::Json probe_raster_bytes(std::string_view bytes, const std::filesystem::path& path);
// probe_asset(path, "pdf") of many PDFs: the ones not memoised are measured
// by the render child in a few batched requests. Each gives its probe, or
// the message of the failure probe_asset would have thrown.
struct PdfProbe {
  std::optional<core::Json> probe;
  std::string error;
};
std::vector<PdfProbe> probe_pdf_assets(const std::vector<std::filesystem::path>& paths);
// probe_asset(path, "pdf") read in this process without the memo, where the
// file's structure allows it (pdfpagesize); nothing where the render child
// must measure it. Never throws.
std::optional<core::Json> probe_pdf_in_process(const std::filesystem::path& path);
// Font names of the first page (subset prefixes removed), first-met order.
std::vector<std::string> pdf_fonts(const std::filesystem::path& path);
// PNG of the first page at a width on white (PDF through the render child,
// rasters decoded here).
void render_preview_png(const std::filesystem::path& path, int width_px, const std::filesystem::path& out);
core::Json compare_png(const std::filesystem::path& baseline, const std::filesystem::path& candidate);
core::Json compare_png_extent(const std::filesystem::path& baseline, const std::filesystem::path& candidate);

class Canvas;
std::unique_ptr<Canvas> compose(double width_mm, double height_mm, bool transparent = false);

// Facts {w_pt, h_pt, px_w, px_h, vector, pages}. A PDF source keeps the
// descriptive entries of its document information (Title, Author, Subject,
// Keywords, Creator); one it lacks is taken from `info_fallback` (the
// figure's own PDF, when the source is a redraw of it) where that has it.
core::Json original_pdf(const std::filesystem::path& source, const std::filesystem::path& out,
                        const std::optional<std::pair<double, double>>& page_size_pt = std::nullopt,
                        const std::optional<std::filesystem::path>& info_fallback = std::nullopt);
// The error of joining single pages.
class PdfConcatError : public quorvel::Error {
 public:
  explicit PdfConcatError(const std::string& message) : quorvel::Error("pdf_concat_failed", message, 422) {}
};
int concat_pdf(const std::vector<std::filesystem::path>& pages, const std::filesystem::path& out);
core::Json original_png(const std::filesystem::path& source, const std::filesystem::path& out,
                        std::optional<double> ppi = std::nullopt, bool transparent = false);
core::Json original_tiff(const std::filesystem::path& source, const std::filesystem::path& out,
                         std::optional<double> ppi = std::nullopt, bool transparent = false,
                         std::optional<double> declared_density = std::nullopt);
// Draws canvas annotations (text, arrows, shapes, in the figure's own
// millimetres) into a single figure's PDF, and rewrites the PNG from it.
void annotate_asset(const std::filesystem::path& pdf, const std::optional<std::filesystem::path>& png,
                    const core::Json& objects, double dpi = 600, const FormulaLayouts* layouts = nullptr);
double mm2pt(double mm);
ir::RGB hex2rgb(const std::string& colour);

// -------------------------------------------------------------------- Canvas

// One composed page, placed object by object. Belongs to one caller.
class Canvas {
 public:
  using PanelResolver = std::function<std::filesystem::path(const core::Json& object, double dpi)>;
  Canvas(double width_mm, double height_mm, bool transparent);
  ~Canvas();
  Canvas(const Canvas&) = delete;
  Canvas& operator=(const Canvas&) = delete;

  // Hidden objects and types other than panel, text, arrow and shape are
  // ignored; a panel's file comes from the callback. After close: a runtime
  // error "Canvas 已关闭".
  void place(const core::Json& object, double dpi = 600, const PanelResolver& resolve_panel = {});
  void save_pdf(const std::filesystem::path& out);
  void save_png(const std::filesystem::path& out, double dpi);
  core::Json save_tiff(const std::filesystem::path& out, double dpi);
  std::pair<double, double> size_pt() const;
  // Problem records of the last compilation.
  const core::Json& problems() const { return problems_; }
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  core::Json problems_ = core::Json::array();
};

}  // namespace quorvel::rendercore::facade
