// Canvas shapes and arrows as IR paths. Arrows and shapes are not IR nodes:
// the writers only know paths, so every shape kind and arrow head is turned
// into paths here, with the same formulas the canvas front end draws with.
//
// Every function works in the object's own box space: origin at the top-left
// corner of the box, y DOWN, unit pt, the box spanning (0, 0) to (w, h).
// Placing the box on the page (translation, y flip, rotation) is the plan
// compiler's work; this module does not know the page height.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "quorvel/rendercore/ir/ir.h"

namespace quorvel::rendercore::geometry {

// Control-point factor of a quarter circle drawn as one cubic Bézier.
inline constexpr double KAPPA = 0.5522847498;

using Point = std::pair<double, double>;

// Vertices of a regular polygon of `sides` (clamped to 3..12) inscribed in
// the box, first vertex at the top.
std::vector<Point> polygon_points(int sides, double w, double h, double inset);
// Dash lengths for "dashed" and "dotted" at a line width; empty for solid.
std::vector<double> dash_pattern(const std::string& dash, double line_width);

std::vector<ir::Segment> rect_segments(double x, double y, double w, double h);
// The caller keeps r ≤ min(w, h) / 2.
std::vector<ir::Segment> rounded_rect_segments(double x, double y, double w, double h, double r);
std::vector<ir::Segment> ellipse_segments(double x, double y, double w, double h);
std::vector<ir::Segment> polyline_segments(const std::vector<Point>& points, bool close);
// The cubic of a curve from p1 to p3 with the one control point p2.
ir::Segment curve_segment(Point p1, Point p2, Point p3);

// The paths of a canvas shape object in a box of w × h pt.
std::vector<ir::Path> shape_paths(const core::Json& shape, double w, double h);
// The (start, end) head styles of an arrow object.
std::pair<std::string, std::string> arrow_heads(const core::Json& arrow);
// The paths of an arrow object in a box of w × h pt; a missing start or end
// is a malformed object (std::invalid_argument).
std::vector<ir::Path> arrow_paths(const core::Json& arrow, double w, double h);

}  // namespace quorvel::rendercore::geometry
