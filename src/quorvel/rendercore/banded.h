// Raster exports rendered in horizontal bands by the render child and
// encoded into PNG and TIFF as they arrive: memory is a few bands plus the
// compression blocks in flight, whatever the page size. Each band is
// rendered once and fed to both writers (one raster, two containers), and
// is encoded while the child draws the next.
//
// A band cut anywhere does not give exactly the same rows as a whole-page
// render (the rasteriser's edges start at the bitmap's top), so the cut is
// fixed. Pages within the single-render budget are cut only on the child's
// strip boundaries, which gives exactly the pixels of one whole render, and
// are written in the layout of the whole-image encoders, so their files are
// the same bytes as a page rendered in one piece. Larger pages are cut by
// the band rule, which depends on the width alone.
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

// Rows of the bands of a page within the single-render budget: whole strips
// of the child, one per drawing thread, within the budget; the page height
// when one band takes it all.
int64_t whole_page_band_rows(const RenderHost& host, std::pair<int64_t, int64_t> size_px);

// The raster files of a page. Within the single-render budget: bands of
// whole_page_band_rows, the PNG with one IDAT (encode_png's bytes) and the
// TIFF with its IFD first (write_tiff's bytes), written beside the targets
// and renamed over them at the end, so a failure leaves no partial file.
// Larger pages: write_banded. The same facts either way.
core::Json write_rasters(RenderHost& host, const BandedRequest& request);

}  // namespace quorvel::rendercore::banded
