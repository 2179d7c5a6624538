// The annotated EPS of a figure: the figure's own EPS embedded unchanged in
// an outer EPS, between an underlay and an overlay block of PostScript
// operators. The embedded document runs inside a save/restore guard with a
// neutral graphics state and a disabled showpage, clipped to its own box.
#pragma once

#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace quorvel::rendercore::epsoverlay {

class EpsOverlayError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The integer %%BoundingBox of an EPS (first 8 KiB, else the whole file).
std::optional<std::array<int64_t, 4>> embedded_bbox(std::string_view bytes);
// The exact box: a valid %%HiResBoundingBox, else the integer box.
std::optional<std::array<double, 4>> embedded_hires_bbox(std::string_view bytes);

struct ComposeOptions {
  std::string underlay;
  std::string name = "figure.eps";
  std::optional<std::pair<double, double>> offset_pt;
  bool clip_page = false;
};

// The outer EPS bytes; EpsOverlayError for an inner file that is not a DSC
// EPS or has no usable bounding box.
std::string compose(std::string_view inner, const std::string& overlay, double width_pt, double height_pt,
                    const ComposeOptions& options = {});

}  // namespace quorvel::rendercore::epsoverlay
