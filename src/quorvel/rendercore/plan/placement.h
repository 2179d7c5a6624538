// Panel placement: the one geometric contract of how a placed source (a
// foreign PDF page drawn as a form, or a bitmap drawn as the unit square)
// lands in its target rectangle: crop, flip, rotation, fill the box. Every
// writer takes its placing matrix and clip rectangle from here.
#pragma once

#include <array>
#include <optional>

#include "quorvel/rendercore/ir/ir.h"

namespace quorvel::rendercore::placement {

struct Placement {
  ir::Matrix matrix;             // source space → target space
  ir::Rect clip;                 // visible part of the source, source space
  std::array<double, 4> bbox{};  // (x0, y0, x1, y1) of the mapped clip, target space
};

// The visible box of a form: its bounding box (x0, y0, x1, y1), or the
// axis-aligned bounds of the box mapped by the form's matrix.
ir::Rect visible_box(const std::array<double, 4>& bbox, const std::optional<ir::Matrix>& matrix = std::nullopt);

// Whether a clockwise angle turns the content by an odd number of quarter
// turns (angle / 90 rounded half to even), so that width and height swap.
bool rotation_swaps(double rotate_cw_deg);

// The placement of `source` into `target`; `crop` is (x, y, w, h) in
// fractions of the source with the origin at its top left. Never fails.
Placement place(const ir::Rect& source, const ir::Rect& target, const std::optional<ir::Rect>& crop = std::nullopt,
                double rotate_cw_deg = 0.0, bool flip_h = false, bool flip_v = false);

}  // namespace quorvel::rendercore::placement
