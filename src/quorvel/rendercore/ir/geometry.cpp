/*
 * Turns loosely typed JSON descriptions of shapes and arrows into stroked or filled vector paths.
 * Lenient readers pull each property out with a fallback, small builders produce the segments, and
 * shape_paths and arrow_paths combine the two. Outlines are inset by half the line width so that
 * the stroke stays inside the box. A shape yields exactly one path; an arrow yields its shaft
 * first, then the end head and the start head where those are drawn.
 */
#include "quorvel/rendercore/ir/geometry.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/strutil.h"

namespace quorvel::rendercore::geometry {

using core::Json;

namespace {

// A key that is absent, not a number, or not finite yields the fallback, so NaN and infinity do
// not reach the coordinates. Booleans are refused explicitly and do not count as 0 or 1.
double num(const Json& obj, const char* key, double fallback) {
  if (!obj.is_object() || !obj.contains(key)) return fallback;
  const Json& v = obj[key];
  if (v.is_number() && !v.is_boolean()) {
    double d = v.get<double>();
    return std::isfinite(d) ? d : fallback;
  }
  return fallback;
}

std::string text(const Json& obj, const char* key, const std::string& fallback) {
  if (!obj.is_object() || !obj.contains(key) || !obj[key].is_string()) return fallback;
  return obj[key].get<std::string>();
}

ir::Segment M(double x, double y) { return {"M", {x, y}}; }
ir::Segment L(double x, double y) { return {"L", {x, y}}; }
ir::Segment C(double x1, double y1, double x2, double y2, double x, double y) { return {"C", {x1, y1, x2, y2, x, y}}; }
ir::Segment Z() { return {"Z", {}}; }

ir::Stroke stroke_of(const ir::RGB& colour, double width, const char* cap, const char* join,
                     std::vector<double> dash) {
  ir::Stroke s;
  s.paint.rgb = colour;
  s.width = width;
  s.cap = cap;
  s.join = join;
  s.dash = std::move(dash);
  return s;
}

// rx and ry are fractions of the box, and so is the fallback: {0, 0.5} in a 100 × 20 box gives (0,
// 10). The required flag covers only the point object itself; a missing rx or ry inside it still
// takes the fallback.
Point pt(const Json& obj, const char* key, Point fallback, double w, double h, bool required) {
  if (!obj.is_object() || !obj.contains(key) || !obj[key].is_object()) {
    if (required) throw std::invalid_argument(std::string("arrow without ") + key);
    return {fallback.first * w, fallback.second * h};
  }
  const Json& p = obj[key];
  return {num(p, "rx", fallback.first) * w, num(p, "ry", fallback.second) * h};
}

}  // namespace

std::vector<Point> polygon_points(int sides, double w, double h, double inset) {
  int n = std::clamp(sides, 3, 12);
  double rx = std::max(w / 2 - inset, 0.001), ry = std::max(h / 2 - inset, 0.001);
  std::vector<Point> out;
  out.reserve(n);
  for (int i = 0; i < n; ++i) {
    // With y pointing down, -π/2 is the top, and increasing angles run clockwise on screen. Six
    // sides in a 10 × 20 box with inset 1 start at (5, 10 - 9) = (5, 1).
    double a = -M_PI / 2 + 2 * M_PI * i / n;
    out.push_back({w / 2 + rx * std::cos(a), h / 2 + ry * std::sin(a)});
  }
  return out;
}

std::vector<double> dash_pattern(const std::string& dash, double sw) {
  if (dash == "dashed") return {core::round_places(sw * 4, 3), core::round_places(sw * 2.5, 3)};
  // The dash is almost zero long, so the round caps set by the callers turn it into a dot about
  // one line width across. The 0.01 floor keeps it from rounding down to 0 at thin widths. Width 3
  // gives {0.03, 6}.
  if (dash == "dotted") return {core::round_places(std::max(sw * 0.01, 0.01), 3), core::round_places(sw * 2, 3)};
  return {};
}

std::vector<ir::Segment> rect_segments(double x, double y, double w, double h) {
  return {M(x, y), L(x + w, y), L(x + w, y + h), L(x, y + h), Z()};
}

std::vector<ir::Segment> rounded_rect_segments(double x, double y, double w, double h, double r) {
  // k is the length of a control handle, so each handle ends r - k short of the box corner. The
  // outline starts after the top-left corner and runs clockwise on screen; when r is half a side,
  // the straight lines along that side shrink to zero length.
  double k = KAPPA * r, x1 = x + w, y1 = y + h;
  return {M(x + r, y),
          L(x1 - r, y),
          C(x1 - r + k, y, x1, y + r - k, x1, y + r),
          L(x1, y1 - r),
          C(x1, y1 - r + k, x1 - r + k, y1, x1 - r, y1),
          L(x + r, y1),
          C(x + r - k, y1, x, y1 - r + k, x, y1 - r),
          L(x, y + r),
          C(x, y + r - k, x + r - k, y, x + r, y),
          Z()};
}

std::vector<ir::Segment> ellipse_segments(double x, double y, double w, double h) {
  // Four quarter arcs, starting at the rightmost point and passing through the bottom, left and
  // top.
  double rx = w / 2, ry = h / 2, cx = x + rx, cy = y + ry, kx = KAPPA * rx, ky = KAPPA * ry;
  return {M(cx + rx, cy),
          C(cx + rx, cy + ky, cx + kx, cy + ry, cx, cy + ry),
          C(cx - kx, cy + ry, cx - rx, cy + ky, cx - rx, cy),
          C(cx - rx, cy - ky, cx - kx, cy - ry, cx, cy - ry),
          C(cx + kx, cy - ry, cx + rx, cy - ky, cx + rx, cy),
          Z()};
}

std::vector<ir::Segment> polyline_segments(const std::vector<Point>& points, bool close) {
  std::vector<ir::Segment> out;
  for (size_t i = 0; i < points.size(); ++i)
    out.push_back(i == 0 ? M(points[i].first, points[i].second) : L(points[i].first, points[i].second));
  if (close && !out.empty()) out.push_back(Z());
  return out;
}

// Each control point lies KAPPA of the way from its end point towards p2, so a right-angled corner
// becomes a quarter ellipse. For (0,0), (10,0), (10,10) the control points are about (5.52, 0) and
// (10, 4.48).
ir::Segment curve_segment(Point p1, Point p2, Point p3) {
  return C(p1.first + (p2.first - p1.first) * KAPPA, p1.second + (p2.second - p1.second) * KAPPA,
           p3.first + (p2.first - p3.first) * KAPPA, p3.second + (p2.second - p3.second) * KAPPA, p3.first,
           p3.second);
}

std::vector<ir::Path> shape_paths(const Json& shape, double w, double h) {
  const std::string kind = text(shape, "shape", "");
  const double sw = std::max(num(shape, "stroke_pt", 1.0), 0.05);
  const double inset = sw / 2;
  const ir::RGB colour = ir::hex2rgb(text(shape, "color", "#000000"));
  const std::string fill_text = text(shape, "fill", "");
  const std::vector<double> dash = dash_pattern(text(shape, "dash", ""), sw);
  const std::string id = text(shape, "id", "");

  std::optional<ir::Paint> fill;
  if (!fill_text.empty()) fill = ir::Paint{ir::hex2rgb(fill_text), num(shape, "fill_opacity", 1.0)};
  // Shared finish for the closed kinds, and the only place where the fill is applied; braces and
  // lines below are stroked only.
  auto closed = [&](std::vector<ir::Segment> segs) {
    ir::Path p;
    p.segments = std::move(segs);
    p.fill = fill;
    p.stroke = stroke_of(colour, sw, "round", "round", dash);
    p.object_id = id;
    return std::vector<ir::Path>{std::move(p)};
  };
  // Inner size after the inset on both sides: w = 10 with a 2 pt stroke gives max(9, 1) - 1 = 8.
  // The max makes a box narrower than its stroke collapse to 0 and not go negative.
  const double iw = std::max(w - inset, inset) - inset, ih = std::max(h - inset, inset) - inset;

  if (kind == "rect") {
    double radius_pt = ir::mm2pt(num(shape, "corner_radius_mm", 0.0));
    if (radius_pt > 0) {
      double m = std::min(iw, ih);
      // Capping the fraction at 0.5 keeps the radius within half the shorter side, as
      // rounded_rect_segments requires. The 0.001 floor avoids dividing by zero in a collapsed
      // box.
      double frac = std::min(radius_pt / std::max(m, 0.001), 0.5);
      return closed(rounded_rect_segments(inset, inset, iw, ih, frac * m));
    }
    return closed(rect_segments(inset, inset, iw, ih));
  }
  if (kind == "ellipse") return closed(ellipse_segments(inset, inset, iw, ih));
  if (kind == "triangle")
    return closed(polyline_segments({{w / 2, inset}, {w - inset, h - inset}, {inset, h - inset}}, true));
  if (kind == "diamond")
    return closed(polyline_segments({{w / 2, inset}, {w - inset, h / 2}, {w / 2, h - inset}, {inset, h / 2}}, true));
  if (kind == "polygon") {
    double s = num(shape, "sides", 6.0);
    int sides = static_cast<int>(std::trunc(s));
    // Truncation comes first, so 0.5 also counts as 0 and becomes 6; negative values pass on and
    // are clamped to 3 by polygon_points.
    if (sides == 0) sides = 6;
    return closed(polyline_segments(polygon_points(sides, w, h, inset), true));
  }
  ir::Path p;
  p.object_id = id;
  if (kind == "brace") {
    // g is half the height of the middle notch, limited so that it does not reach past the inset
    // in low boxes. At h = 100 with a 1 pt stroke it is 6, and the straight parts end at 44 and
    // resume at 56. The tip points left and the open ends lie on the right.
    double cx = w / 2, g = std::min(0.06 * h, h / 2 - inset);
    p.segments = {M(w - inset, inset),
                  curve_segment({w - inset, inset}, {cx, inset}, {cx, 0.25 * h}),
                  L(cx, h / 2 - g),
                  curve_segment({cx, h / 2 - g}, {cx, h / 2}, {inset, h / 2}),
                  curve_segment({inset, h / 2}, {cx, h / 2}, {cx, h / 2 + g}),
                  L(cx, 0.75 * h),
                  curve_segment({cx, 0.75 * h}, {cx, h - inset}, {w - inset, h - inset})};
    p.stroke = stroke_of(colour, sw, "round", "miter", dash);
    return {std::move(p)};
  }
  // Any other kind, including an unknown or missing one, becomes a line, by default across the box
  // at mid-height.
  Point a = pt(shape, "start", {0, 0.5}, w, h, false), b = pt(shape, "end", {1, 0.5}, w, h, false);
  p.segments = {M(a.first, a.second), L(b.first, b.second)};
  p.stroke = stroke_of(colour, sw, "round", "miter", dash);
  return {std::move(p)};
}

std::pair<std::string, std::string> arrow_heads(const Json& arrow) {
  // Either newer key switches the legacy "head" off altogether: with only head_end given, the
  // start is "none". Without both, a missing "head" means a triangle at the end.
  bool has_new = arrow.is_object() && (arrow.contains("head_start") || arrow.contains("head_end"));
  if (has_new) {
    std::string s = text(arrow, "head_start", ""), e = text(arrow, "head_end", "");
    return {s.empty() ? "none" : s, e.empty() ? "none" : e};
  }
  std::string head = text(arrow, "head", "end");
  return {head == "both" ? "triangle" : "none", head == "end" || head == "both" ? "triangle" : "none"};
}

std::vector<ir::Path> arrow_paths(const Json& arrow, double w, double h) {
  const double sw = std::max(num(arrow, "stroke_pt", 1.0), 0.05);
  const ir::RGB colour = ir::hex2rgb(text(arrow, "color", "#000000"));
  const std::string id = text(arrow, "id", "");
  Point a = pt(arrow, "start", {0, 0}, w, h, true), b = pt(arrow, "end", {0, 0}, w, h, true);
  double dx = b.first - a.first, dy = b.second - a.second;
  double len = std::hypot(dx, dy);
  // Coinciding end points would otherwise give 0/0. With 1 the direction is (0, 0), and the heads
  // collapse onto the point.
  if (len == 0) len = 1;
  double ux = dx / len, uy = dy / len, nx = -uy, ny = ux;
  const double head_len = 4 * sw, half = 1.7 * sw;
  auto [start_style, end_style] = arrow_heads(arrow);

  std::vector<ir::Path> out;
  Point s = a, e = b;
  // Only filled heads shorten the shaft, so its round cap does not show beyond the tip. Stopping
  // at 3 sw of a 4 sw head leaves an overlap that hides the joint.
  if (start_style == "triangle") s = {a.first + ux * 0.75 * head_len, a.second + uy * 0.75 * head_len};
  if (end_style == "triangle") e = {b.first - ux * 0.75 * head_len, b.second - uy * 0.75 * head_len};
  ir::Path shaft;
  shaft.segments = {M(s.first, s.second), L(e.first, e.second)};
  shaft.stroke = stroke_of(colour, sw, "round", "miter", dash_pattern(text(arrow, "dash", ""), sw));
  shaft.object_id = id;
  out.push_back(std::move(shaft));

  // sgn is +1 when the arrow points towards this tip and -1 at the start, where the base must lie
  // on the other side. Styles other than these three, "none" among them, add no path.
  auto head = [&](const std::string& style, Point tip, double sgn) {
    Point base{tip.first - sgn * ux * head_len, tip.second - sgn * uy * head_len};
    Point w1{base.first + nx * half, base.second + ny * half}, w2{base.first - nx * half, base.second - ny * half};
    ir::Path p;
    p.object_id = id;
    if (style == "triangle") {
      p.segments = polyline_segments({tip, w1, w2}, true);
      p.fill = ir::Paint{colour, 1.0};
    } else if (style == "open") {
      p.segments = polyline_segments({w1, tip, w2}, false);
      p.stroke = stroke_of(colour, sw, "round", "round", {});
    } else if (style == "bar") {
      p.segments = polyline_segments({{tip.first + nx * half, tip.second + ny * half},
                                      {tip.first - nx * half, tip.second - ny * half}},
                                     false);
      p.stroke = stroke_of(colour, sw, "round", "miter", {});
    } else {
      return;
    }
    out.push_back(std::move(p));
  };
  head(end_style, b, +1);
  head(start_style, a, -1);
  return out;
}

}  // namespace quorvel::rendercore::geometry
