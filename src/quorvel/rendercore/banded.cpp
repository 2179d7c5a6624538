#include "quorvel/rendercore/banded.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>
#include <string>

#include "quorvel/rendercore/codecs/raster.h"
#include "quorvel/rendercore/codecs/tiffwrite.h"

namespace quorvel::rendercore::banded {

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

Json write_banded(RenderHost& host, const BandedRequest& r) {
  const auto [width, height] = r.size_px;
  const int64_t budget = host.options().max_total_pixels;
  if (width * height > budget)
    throw RenderChildError("pixel_budget_exceeded", "整页 " + std::to_string(width) + "×" + std::to_string(height) +
                                                        " > " + std::to_string(budget));
  const int channels = r.transparent ? 4 : 3;
  int64_t rows = band_rows(host, width);
  if (r.rows > 0) rows = std::min(rows, r.rows);

  std::unique_ptr<PngStreamWriter> png;
  std::unique_ptr<tiffwrite::TiffStreamWriter> tiff;
  auto abort_all = [&] {
    if (png) png->abort();
    if (tiff) tiff->abort();
  };
  Json facts = Json::object();
  int bands = 0;
  try {
    if (r.png)
      png = std::make_unique<PngStreamWriter>(r.png->string(), static_cast<int>(width), static_cast<int>(height),
                                              channels, r.dpi);
    if (r.tiff)
      tiff = std::make_unique<tiffwrite::TiffStreamWriter>(r.tiff->string(), static_cast<int>(width),
                                                           static_cast<int>(height), channels, r.dpi);
    for (int64_t y0 = 0; y0 < height; y0 += rows) {
      RenderOptions o;
      o.dpi = r.dpi;
      o.page = r.page;
      o.transparent = r.transparent;
      o.page_size_pt = r.page_size_pt;
      o.band = std::make_pair(y0, std::min(rows, height - y0));
      RasterBuffer band = host.render(r.pdf.string(), o);
      if (band.width() != width || band.channels() != channels)
        throw RenderChildError("render_child_protocol", "行带 " + std::to_string(band.width()) + "×" +
                                                            std::to_string(band.channels()) + " 与整页 " +
                                                            std::to_string(width) + "×" + std::to_string(channels) +
                                                            " 不符");
      if (png) png->feed(band);
      if (tiff) tiff->feed(band.samples(), band.height(), band.stride());
      ++bands;
    }
    facts["px"] = Json::array({width, height});
    facts["channels"] = channels;
    facts["bands"] = bands;
    facts["band_rows"] = rows;
    if (png) facts["png"] = png->close();
    if (tiff) facts["tiff"] = tiff->close();
  } catch (...) {
    abort_all();
    throw;
  }
  return facts;
}

Json write_rasters(RenderHost& host, const BandedRequest& r) {
  if (needs_bands(host, r.size_px)) return write_banded(host, r);
  RenderOptions o;
  o.dpi = r.dpi;
  o.page = r.page;
  o.transparent = r.transparent;
  o.page_size_pt = r.page_size_pt;
  RasterBuffer buf = host.render(r.pdf.string(), o);
  if (buf.width() != r.size_px.first || buf.height() != r.size_px.second)
    throw RenderChildError("render_child_protocol", "位图 " + std::to_string(buf.width()) + "×" +
                                                        std::to_string(buf.height()) + " 与计划的 " +
                                                        std::to_string(r.size_px.first) + "×" +
                                                        std::to_string(r.size_px.second) + " 不符");
  // One buffer, both containers, encoded exactly as a whole image.
  Json facts = Json::object();
  facts["px"] = Json::array({buf.width(), buf.height()});
  facts["channels"] = buf.channels();
  facts["bands"] = 1;
  facts["band_rows"] = buf.height();
  if (r.png) {
    std::string bytes = encode_png(buf);
    std::FILE* f = std::fopen(r.png->c_str(), "wb");
    if (!f) throw std::system_error(errno, std::generic_category(), r.png->string());
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    ok = (std::fclose(f) == 0) && ok;
    if (!ok) throw std::system_error(EIO, std::generic_category(), r.png->string());
    facts["png"] = Json{{"px_w", buf.width()}, {"px_h", buf.height()}, {"channels", buf.channels()}};
  }
  if (r.tiff) facts["tiff"] = write_tiff(buf, r.tiff->string());
  return facts;
}

}  // namespace quorvel::rendercore::banded
