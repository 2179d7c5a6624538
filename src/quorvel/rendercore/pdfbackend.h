// The PDF back-end boundary: the only place where the rest of the engine
// asks for PDF and raster work. Callers know only the names below; they
// never touch the PDF object model, the rasteriser or an implementation
// module. Every contract call selects the back end afresh (refusing unknown
// and retired names, never falling back) and forwards to its
// implementation, the render facade. Everything that crosses is plain data;
// the one exception is the canvas that `compose` returns.
#pragma once

#include <array>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "quorvel/rendercore/facade.h"
#include "quorvel/rendercore/preview.h"

namespace quorvel::rendercore::pdfbackend {

constexpr std::array<const char*, 1> BACKENDS = {"rendercore"};
// Names of back ends that earlier versions used and that no longer exist.
constexpr std::array<const char*, 1> RETIRED = {"pdfium"};
constexpr std::array<const char*, 3> ERROR_CODES = {"backend_retired", "backend_unknown", "backend_unavailable"};
constexpr const char* ENV_VAR = "QUORVEL_RENDER_BACKEND";

// A bad QUORVEL_RENDER_BACKEND: code backend_unknown or backend_retired,
// params {value: the variable's raw value}. Answered 500.
class BackendSelectionError : public quorvel::Error {
 public:
  BackendSelectionError(const std::string& code, const std::string& message, const std::string& value);
  const std::string& value() const { return value_; }

 private:
  std::string value_;
};

// The boundary's own error of joining single pages.
using PdfConcatError = facade::PdfConcatError;

// ------------------------------------------------------------ selector tools

// The selected back end's name, evaluated afresh; throws BackendSelectionError.
std::string selected();
// Loads the selected back end, starts its background warm-up (render child,
// font registry, first CJK face) and returns its name; throws
// BackendSelectionError. Called once before the server takes requests.
std::string warm();
// Whether the error is a declared unavailability of a loaded back end (its
// native libraries or its approved fonts are missing); never throws.
bool is_backend_unavailable(std::exception_ptr error);

// ------------------------------------------------------------ contract calls

// The contract constants of the selected back end.
std::string backend_name();
std::string backend_version();
std::vector<std::string> canvas_text_families();
char32_t coverage_max_cp();

// The native size of an asset: for kind "pdf" {kind, w_pt, h_pt} (and pages
// when asked) of its first page, for "raster" {kind, px_w, px_h, alpha}.
core::Json probe_asset(const std::filesystem::path& path, const std::string& kind, bool include_pages = false);
// probe_asset(path, "raster") of a file already read whole into `bytes`.
core::Json probe_raster_bytes(std::string_view bytes, const std::filesystem::path& path);
// probe_asset(path, "pdf") of many PDFs at once, in order: each its probe
// or the message of its failure.
std::vector<facade::PdfProbe> probe_pdf_assets(const std::vector<std::filesystem::path>& paths);
// probe_asset(path, "pdf") where this process can read the first page's
// size itself (most files); nothing where the render child must.
std::optional<core::Json> probe_pdf_in_process(const std::filesystem::path& path);
std::vector<std::string> pdf_fonts(const std::filesystem::path& path);
void render_preview_png(const std::filesystem::path& path, int width_px, const std::filesystem::path& out);
double text_width(const std::string& text, double size_pt, bool bold = false, bool italic = false,
                  const std::string& family = "serif");
std::vector<glyphplan::GlyphRun> text_plan(const std::string& text, const std::string& family = "serif",
                                           bool bold = false, bool italic = false);
std::vector<std::string> missing_glyphs(const std::string& text, const std::string& family = "serif",
                                        bool bold = false, bool italic = false);
core::Json coverage_ranges();
core::Json compare_png(const std::filesystem::path& baseline, const std::filesystem::path& candidate);
core::Json compare_png_extent(const std::filesystem::path& baseline, const std::filesystem::path& candidate);
std::unique_ptr<facade::Canvas> compose(double width_mm, double height_mm, bool transparent = false);
core::Json original_pdf(const std::filesystem::path& source, const std::filesystem::path& out,
                        const std::optional<std::pair<double, double>>& page_size_pt = std::nullopt,
                        const std::optional<std::filesystem::path>& info_fallback = std::nullopt);
int concat_pdf(const std::vector<std::filesystem::path>& pages, const std::filesystem::path& out);
core::Json original_png(const std::filesystem::path& source, const std::filesystem::path& out,
                        std::optional<double> ppi = std::nullopt, bool transparent = false);
core::Json original_tiff(const std::filesystem::path& source, const std::filesystem::path& out,
                         std::optional<double> ppi = std::nullopt, bool transparent = false,
                         std::optional<double> declared_density = std::nullopt);
void annotate_asset(const std::filesystem::path& pdf, const std::optional<std::filesystem::path>& png,
                    const core::Json& objects, double dpi = 600, const facade::FormulaLayouts* layouts = nullptr);
double mm2pt(double mm);
ir::RGB hex2rgb(const std::string& colour);

// The process-wide preview cache for a folder and byte budget, rebuilt when
// the folder changes; previews render through the shared render host.
std::shared_ptr<PreviewCache> preview_cache(const std::filesystem::path& cache_dir, int64_t max_bytes);
// fonts_allowlist.json among the engine's resources.
std::filesystem::path fonts_allowlist_path();

}  // namespace quorvel::rendercore::pdfbackend
