#include "quorvel/rendercore/banded.h"

#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "core/hashing.h"
#include "core/makefolders.h"

#include "quorvel/rendercore/codecs/raster.h"
#include "quorvel/rendercore/codecs/tiffwrite.h"

namespace quorvel::rendercore::banded {

namespace fs = std::filesystem;
using core::Json;
using renderchild::RenderChildError;

bool needs_bands(const RenderHost& host, std::pair<int64_t, int64_t> size) {
  return size.first * size.second > host.options().max_pixels;
}

int64_t band_rows(const RenderHost& host, int64_t width) {
  const int64_t max_pixels = host.options().max_pixels;
  int64_t fit = max_pixels / std::max<int64_t>(1, width) - 2 * renderchild::BAND_OVERLAP;
  if (fit < 1)
    throw RenderChildError("pixel_budget_exceeded", "单张预算 " + std::to_string(max_pixels) + " 连一行宽 " +
                                                        std::to_string(width) + " 的带（含上下各 4 行重叠）都放不下");
  return std::min(renderchild::band_rows_for(width), fit);
}

namespace {

// The writers of one raster export.
struct Writers {
  std::unique_ptr<PngStreamWriter> png;
  std::unique_ptr<tiffwrite::TiffStreamWriter> tiff;
  void abort() {
    if (png) png->abort();
    if (tiff) tiff->abort();
  }
};

// Renders the page in bands of `rows` rows from the top and feeds each band
// to the writers. A band is encoded on a thread of its own while the child
// draws the next one; the writers still see the bands one after the other,
// in order, so their bytes do not depend on the timing. Gives the number of
// bands.
int render_bands(RenderHost& host, const BandedRequest& r, int64_t rows, int channels, Writers& w) {
  const auto [width, height] = r.size_px;
  std::future<void> encoding;
  auto finish_encoding = [&] {
    if (encoding.valid()) encoding.get();
  };
  int bands = 0;
  try {
    for (int64_t y0 = 0; y0 < height; y0 += rows) {
      RenderOptions o;
      o.dpi = r.dpi;
      o.page = r.page;
      o.transparent = r.transparent;
      o.page_size_pt = r.page_size_pt;
      // A band that is the whole page is asked for as a whole render.
      const int64_t n = std::min(rows, height - y0);
      if (y0 > 0 || n < height) o.band = std::make_pair(y0, n);
      RasterBuffer band = host.render(r.pdf.string(), o);
      if (band.width() != width || band.channels() != channels)
        throw RenderChildError("render_child_protocol", "行带 " + std::to_string(band.width()) + "×" +
                                                            std::to_string(band.channels()) + " 与整页 " +
                                                            std::to_string(width) + "×" + std::to_string(channels) +
                                                            " 不符");
      if (band.height() != n)
        throw RenderChildError("render_child_protocol", "位图 " + std::to_string(band.width()) + "×" +
                                                            std::to_string(band.height()) + " 与计划的 " +
                                                            std::to_string(width) + "×" + std::to_string(n) + " 不符");
      finish_encoding();
      encoding = std::async(std::launch::async, [&w, band = std::move(band)] {
        if (w.png) w.png->feed(band);
        if (w.tiff) w.tiff->feed(band.samples(), band.height(), band.stride());
      });
      ++bands;
    }
    finish_encoding();
  } catch (...) {
    // The encoding thread uses the writers: it ends before they are aborted.
    try {
      finish_encoding();
    } catch (...) {
    }
    throw;
  }
  return bands;
}

// Opens the writers of the request's formats at the given paths, renders
// the page in bands of `rows` into them and closes them: the facts of
// write_banded. `whole_layout` asks for the whole-image encoders' layout
// (one IDAT, the TIFF's IFD first). On failure the writers are aborted.
Json encode_bands(RenderHost& host, const BandedRequest& r, int64_t rows, const std::optional<std::string>& png,
                  const std::optional<std::string>& tiff, bool whole_layout) {
  const auto [width, height] = r.size_px;
  const int channels = r.transparent ? 4 : 3;
  Writers w;
  Json facts = Json::object();
  try {
    if (png)
      w.png = std::make_unique<PngStreamWriter>(*png, static_cast<int>(width), static_cast<int>(height), channels,
                                                r.dpi, 0, whole_layout);
    if (tiff)
      w.tiff = std::make_unique<tiffwrite::TiffStreamWriter>(*tiff, static_cast<int>(width), static_cast<int>(height),
                                                             channels, r.dpi, 0, whole_layout);
    const int bands = render_bands(host, r, rows, channels, w);
    facts["px"] = Json::array({width, height});
    facts["channels"] = channels;
    facts["bands"] = bands;
    facts["band_rows"] = rows;
    if (w.png) facts["png"] = w.png->close();
    if (w.tiff) facts["tiff"] = w.tiff->close();
  } catch (...) {
    w.abort();
    throw;
  }
  return facts;
}

}  // namespace

Json write_banded(RenderHost& host, const BandedRequest& r) {
  const auto [width, height] = r.size_px;
  const int64_t budget = host.options().max_total_pixels;
  if (width * height > budget)
    throw RenderChildError("pixel_budget_exceeded", "整页 " + std::to_string(width) + "×" + std::to_string(height) +
                                                        " > " + std::to_string(budget));
  int64_t rows = band_rows(host, width);
  if (r.rows > 0) rows = std::min(rows, r.rows);
  auto path = [](const std::optional<fs::path>& p) {
    return p ? std::optional<std::string>(p->string()) : std::nullopt;
  };
  return encode_bands(host, r, rows, path(r.png), path(r.tiff), false);
}

int64_t whole_page_band_rows(const RenderHost& host, std::pair<int64_t, int64_t> size_px) {
  const auto [width, height] = size_px;
  const int64_t strip = renderchild::STRIP_ROWS;
  // One strip per drawing thread, so that every band keeps all of them
  // busy, within (with the overlap rows) the single-render budget.
  int64_t rows = strip * renderchild::draw_threads();
  const int64_t fit = host.options().max_pixels / std::max<int64_t>(1, width) - 2 * renderchild::BAND_OVERLAP;
  rows = std::min(rows, fit / strip * strip);
  if (rows < strip || rows >= height) return height;
  return rows;
}

Json write_rasters(RenderHost& host, const BandedRequest& r) {
  if (needs_bands(host, r.size_px)) return write_banded(host, r);
  const int64_t rows = whole_page_band_rows(host, r.size_px);
  // The files are written beside their targets and put in place once both
  // are complete: a failure leaves an earlier file of that name as it was.
  struct Staged {
    fs::path target, tmp;
  };
  std::vector<Staged> staged;
  auto stage = [&](const fs::path& target) {
    if (target.has_parent_path()) core::makefolders::make(target.parent_path());
    staged.push_back({target, fs::path(target.string() + "." + core::random_hex(6) + ".part")});
    return staged.back().tmp.string();
  };
  Json facts;
  try {
    std::optional<std::string> png, tiff;
    if (r.png) png = stage(*r.png);
    if (r.tiff) tiff = stage(*r.tiff);
    facts = encode_bands(host, r, rows, png, tiff, true);
    for (const auto& s : staged) fs::rename(s.tmp, s.target);
  } catch (...) {
    std::error_code ec;
    for (const auto& s : staged) fs::remove(s.tmp, ec);
    throw;
  }
  return facts;
}

}  // namespace quorvel::rendercore::banded
