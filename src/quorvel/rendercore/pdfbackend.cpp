#include "quorvel/rendercore/pdfbackend.h"

#include <atomic>

#include "core/process.h"
#include "core/strutil.h"
#include "quorvel/rendercore/text/fonts.h"

namespace quorvel::rendercore::pdfbackend {

namespace fs = std::filesystem;

namespace {

std::string allowed_list() {
  std::string out;
  for (const char* b : BACKENDS) out += (out.empty() ? "" : ", ") + std::string(b);
  return out;
}

// The implementations loaded so far (only the render facade exists).
std::atomic<bool> g_loaded{false};

// Selects the back end and loads it; every contract call goes through here.
void load() {
  selected();
  g_loaded.store(true);
}

}  // namespace

BackendSelectionError::BackendSelectionError(const std::string& code, const std::string& message,
                                             const std::string& value)
    : quorvel::Error(code, message, 500, core::Json{{"value", value}}), value_(value) {}

std::string selected() {
  std::string raw = core::env_get(ENV_VAR).value_or("");
  std::string name = core::to_lower_ascii(core::trim(raw));
  if (name.empty()) return BACKENDS[0];
  for (const char* b : BACKENDS)
    if (name == b) return name;
  for (const char* r : RETIRED)
    if (name == r)
      throw BackendSelectionError("backend_retired",
                                  std::string(ENV_VAR) + "=" + raw + "：这个渲染后端已退役，不再可用；可选值: " +
                                      allowed_list() + "；删掉这个变量即使用默认后端",
                                  raw);
  throw BackendSelectionError("backend_unknown",
                              std::string(ENV_VAR) + "=" + raw + "：不认识这个渲染后端；可选值: " + allowed_list(),
                              raw);
}

std::string warm() {
  std::string name = selected();
  g_loaded.store(true);
  facade::prewarm();
  return name;
}

bool is_backend_unavailable(std::exception_ptr error) {
  // The implementations already loaded answer, whatever is selected now;
  // with none loaded, the selected one is loaded first, and a selection
  // that cannot load declares nothing (the test never raises).
  if (!g_loaded.load()) {
    try {
      load();
    } catch (...) {
      return false;
    }
  }
  return facade::is_unavailable(error);
}

std::string backend_name() {
  load();
  return BACKEND_NAME;
}
std::string backend_version() {
  load();
  return BACKEND_VERSION;
}
std::vector<std::string> canvas_text_families() {
  load();
  return {facade::CANVAS_TEXT_FAMILIES.begin(), facade::CANVAS_TEXT_FAMILIES.end()};
}
char32_t coverage_max_cp() {
  load();
  return facade::COVERAGE_MAX_CP;
}

core::Json probe_asset(const fs::path& path, const std::string& kind, bool include_pages) {
  load();
  return facade::probe_asset(path, kind, include_pages);
}
core::Json probe_raster_bytes(std::string_view bytes, const fs::path& path) {
  load();
  return facade::probe_raster_bytes(bytes, path);
}
std::vector<facade::PdfProbe> probe_pdf_assets(const std::vector<fs::path>& paths) {
  load();
  return facade::probe_pdf_assets(paths);
}
std::optional<core::Json> probe_pdf_in_process(const fs::path& path) {
  load();
  return facade::probe_pdf_in_process(path);
}
std::vector<std::string> pdf_fonts(const fs::path& path) {
  load();
  return facade::pdf_fonts(path);
}
void render_preview_png(const fs::path& path, int width_px, const fs::path& out) {
  load();
  facade::render_preview_png(path, width_px, out);
}
double text_width(const std::string& text, double size_pt, bool bold, bool italic, const std::string& family) {
  load();
  return facade::text_width(text, size_pt, bold, italic, family);
}
std::vector<glyphplan::GlyphRun> text_plan(const std::string& text, const std::string& family, bool bold,
                                           bool italic) {
  load();
  return facade::text_plan(text, family, bold, italic);
}
std::vector<std::string> missing_glyphs(const std::string& text, const std::string& family, bool bold, bool italic) {
  load();
  return facade::missing_glyphs(text, family, bold, italic);
}
core::Json coverage_ranges() {
  load();
  return facade::coverage_ranges();
}
core::Json compare_png(const fs::path& baseline, const fs::path& candidate) {
  load();
  return facade::compare_png(baseline, candidate);
}
core::Json compare_png_extent(const fs::path& baseline, const fs::path& candidate) {
  load();
  return facade::compare_png_extent(baseline, candidate);
}
std::unique_ptr<facade::Canvas> compose(double width_mm, double height_mm, bool transparent) {
  load();
  return facade::compose(width_mm, height_mm, transparent);
}
core::Json original_pdf(const fs::path& source, const fs::path& out,
                        const std::optional<std::pair<double, double>>& page_size_pt,
                        const std::optional<fs::path>& info_fallback) {
  load();
  return facade::original_pdf(source, out, page_size_pt, info_fallback);
}
int concat_pdf(const std::vector<fs::path>& pages, const fs::path& out) {
  load();
  return facade::concat_pdf(pages, out);
}
core::Json original_png(const fs::path& source, const fs::path& out, std::optional<double> ppi, bool transparent) {
  load();
  return facade::original_png(source, out, ppi, transparent);
}
core::Json original_tiff(const fs::path& source, const fs::path& out, std::optional<double> ppi, bool transparent,
                         std::optional<double> declared_density) {
  load();
  return facade::original_tiff(source, out, ppi, transparent, declared_density);
}
void annotate_asset(const fs::path& pdf, const std::optional<fs::path>& png, const core::Json& objects, double dpi,
                    const facade::FormulaLayouts* layouts) {
  load();
  facade::annotate_asset(pdf, png, objects, dpi, layouts);
}
double mm2pt(double mm) {
  load();
  return facade::mm2pt(mm);
}
ir::RGB hex2rgb(const std::string& colour) {
  load();
  return facade::hex2rgb(colour);
}

std::shared_ptr<PreviewCache> preview_cache(const fs::path& cache_dir, int64_t max_bytes) {
  load();
  return facade::preview_cache(cache_dir, max_bytes);
}

fs::path fonts_allowlist_path() { return fonts::allowlist_path(); }

}  // namespace quorvel::rendercore::pdfbackend
