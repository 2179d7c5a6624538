// What an asset file declares about its own size: the facts behind an
// asset's `original_spec` answer. A measured density (dpi_source
// "metadata") comes from the file itself (PNG pHYs, JPEG JFIF or Exif,
// TIFF resolution tags); when the file declares none, a fixed density by
// extension stands in and is labelled "assumed". Nothing of the canvas
// enters here. This is the only place in the engine that parses densities
// of asset files.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json.h"

namespace quorvel::originalfacts {

constexpr double MM_PER_PT = 0.35277777777777775;
constexpr double ASSUMED_DPI_PNG = 600.0;
constexpr double ASSUMED_DPI_DEFAULT = 300.0;
constexpr double METRES_PER_INCH = 0.0254;
constexpr std::array<const char*, 4> DPI_SOURCES = {"metadata", "assumed", "derived", "unknown"};
constexpr std::array<const char*, 4> SOURCE_KINDS = {"vector", "raster", "figure", "unknown"};

using Density = std::pair<double, double>;

// The asset spec (source_kind, logical_w_mm, logical_h_mm, px_w, px_h, dpi,
// dpi_source, viewport_pt, transparent). Kinds pdf and svg read the probe's
// w_pt and h_pt, others its px_w, px_h and alpha; std::invalid_argument when
// the probe lacks the sizes.
core::Json asset_spec(const std::filesystem::path& path, const std::string& kind, const core::Json& probe);
// The same for a raster whose whole bytes the caller has read: its density
// is read from them rather than from the file again. `regular_file`: the
// caller read them from a regular file (which then is not asked again).
core::Json asset_spec(const std::filesystem::path& path, const std::string& kind, const core::Json& probe,
                      std::string_view file_bytes, bool regular_file = false);
// The declared density in dots per inch, or none; never fails.
std::optional<Density> raster_dpi(const std::filesystem::path& path);
// raster_dpi of a file whose whole bytes are `file_bytes`; `regular_file`
// as for asset_spec.
std::optional<Density> raster_dpi(const std::filesystem::path& path, std::string_view file_bytes,
                                  bool regular_file = false);
// The assumed density of an extension given with its dot, any case.
double assumed_dpi(const std::string& extension);
// The pHYs density of PNG bytes already in memory, snapped to whole numbers
// where the storage in pixels per metre explains the difference.
std::optional<Density> png_dpi(std::string_view bytes);

}  // namespace quorvel::originalfacts
