// Raster exports rendered in horizontal bands by the render child and
// encoded into PNG and TIFF as they arrive: memory is one band plus the
// compression blocks in flight, whatever the page size. Each band is
// rendered once and fed to both writers (one raster, two containers).
//
// A band's pixels are not exactly the same rows of a whole-page render (the
// rasteriser's edges start at the bitmap's top), so the cut is fixed: pages
// within the single-render budget are always rendered whole, once, and
// larger pages are cut by the band rule, which depends on the width alone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>

#include "core/json.h"
#include "quorvel/rendercore/child/renderhost.h"

namespace quorvel::rendercore::banded {

// Whether a page of this size exceeds the host's single-render budget.
bool needs_bands(const RenderHost& host, std::pair<int64_t, int64_t> size_px);

// The band height for a page width on this host: the band rule, capped so
// that a band with its overlaps fits the single-render budget. Throws
// pixel_budget_exceeded when not one row fits.
int64_t band_rows(const RenderHost& host, int64_t width_px);

struct BandedRequest {
  std::filesystem::path pdf;
  double dpi = 600;
  std::pair<int64_t, int64_t> size_px;
  std::pair<double, double> page_size_pt;
  bool transparent = false;
  std::optional<std::filesystem::path> png, tiff;
  int page = 0;
  // Rows per band; 0: band_rows(host, width).
  int64_t rows = 0;
};

// Renders the page band by band into the PNG and/or TIFF file. Facts {px,
// channels, bands, band_rows, png?, tiff?}. On any failure both writers are
// aborted and the failure passes on unchanged (partial files stay for the
// caller to discard).
core::Json write_banded(RenderHost& host, const BandedRequest& request);

// The raster files of a page: rendered whole and encoded when it fits the
// single-render budget, else write_banded. The same facts either way (bands
// 1 for a whole render).
core::Json write_rasters(RenderHost& host, const BandedRequest& request);

}  // namespace quorvel::rendercore::banded
