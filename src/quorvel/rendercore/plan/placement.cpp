/*
 * Builds one matrix that carries the visible part of a source onto a target rectangle, working
 * about the two centres so that flips and turns need no offsets of their own. The bounds helper
 * maps four corners, since a turned box may have any of them as its extreme.
 */
#include "quorvel/rendercore/plan/placement.h"

#include <algorithm>
#include <cmath>

namespace quorvel::rendercore::placement {

namespace {

std::array<double, 4> bounds(const ir::Matrix& m, double x0, double y0, double x1, double y1) {
  double xs[4], ys[4];
  const double corners[4][2] = {{x0, y0}, {x0, y1}, {x1, y0}, {x1, y1}};
  for (int i = 0; i < 4; ++i) std::tie(xs[i], ys[i]) = ir::apply(m, corners[i][0], corners[i][1]);
  return {*std::min_element(xs, xs + 4), *std::min_element(ys, ys + 4), *std::max_element(xs, xs + 4),
          *std::max_element(ys, ys + 4)};
}

}  // namespace

ir::Rect visible_box(const std::array<double, 4>& b, const std::optional<ir::Matrix>& matrix) {
  if (!matrix) return {b[0], b[1], b[2] - b[0], b[3] - b[1]};
  auto r = bounds(*matrix, b[0], b[1], b[2], b[3]);
  return {r[0], r[1], r[2] - r[0], r[3] - r[1]};
}

bool rotation_swaps(double rotate_cw_deg) {
  // 45 gives 0.5 and rounds to 0, 135 gives 1.5 and rounds to 2: neither swaps.
  double q = std::nearbyint(rotate_cw_deg / 90.0);  // the default rounding mode: half to even
  return std::fmod(std::fabs(q), 2.0) == 1.0;
}

Placement place(const ir::Rect& source, const ir::Rect& target, const std::optional<ir::Rect>& crop,
                double rotate_cw_deg, bool flip_h, bool flip_v) {
  double sx = source.x, sy = source.y, sw = source.w, sh = source.h;
  if (crop) {
    // Needs the uncropped height, so it comes before sh changes.
    double top = sy + sh - crop->y * sh;
    sx = sx + crop->x * sw;
    sw = crop->w * sw;
    sh = crop->h * sh;
    sy = top - sh;
  }
  double cw = target.w, ch = target.h;
  // The content is scaled before it is turned, so a quarter turn needs the target's sides
  // exchanged.
  if (rotation_swaps(rotate_cw_deg)) std::swap(cw, ch);
  ir::Matrix m = ir::translate(-(sx + sw / 2), -(sy + sh / 2));
  m = ir::compose(m, ir::scale(cw / sw, ch / sh));
  if (flip_h || flip_v) m = ir::compose(m, ir::scale(flip_h ? -1 : 1, flip_v ? -1 : 1));
  double angle = std::fmod(rotate_cw_deg, 360.0);
  // fmod keeps the sign: -90 becomes 270.
  if (angle < 0) angle += 360.0;
  if (angle != 0) m = ir::compose(m, ir::rotate_ccw(-angle));
  m = ir::compose(m, ir::translate(target.x + target.w / 2, target.y + target.h / 2));
  Placement p;
  p.matrix = m;
  p.clip = {sx, sy, sw, sh};
  p.bbox = bounds(m, sx, sy, sx + sw, sy + sh);
  return p;
}

}  // namespace quorvel::rendercore::placement
