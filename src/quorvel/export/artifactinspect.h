// The producer-side operations on SVG that both export entries need before
// a file is frozen or inspected: the classification of generated SVG
// artwork as vector or not, and the normalisation of SVG that the engine's
// own worker wrote (the stock DOCTYPE removed, then the static boundary).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace quorvel::artifactinspect {

// What the worker said it wrote.
struct Expected {
  std::string sha256;
  int64_t size_bytes = 0;
};

// Whether the SVG's artwork counts as vector: true at the first painted
// line, path, rect, text, circle, ellipse, polygon or polyline (following
// use references into what they name); false when it only embeds raster
// images; true when it paints nothing. Throws svgasset::SVGError when the
// boundary refuses the file.
bool svg_vector(const std::filesystem::path& path);

// Normalises SVG written by the engine's worker in place: with `expected`
// the bytes must be the ones described (else quorvel::Error
// export_render_failed "SVG companion changed", params {reason:
// source_changed}); matplotlib's stock DOCTYPE is removed; the result must
// pass the static boundary (its SVGError propagates). The file is
// rewritten only when the bytes changed.
void normalize_worker_svg(const std::filesystem::path& path, const std::optional<Expected>& expected = std::nullopt);

}  // namespace quorvel::artifactinspect
