// Interference on the geometry a figure really drew: text over text,
// decoration text reaching into another plot area, and a legend covering
// data. Input is the figure manifest of a rendered figure (boxes in figure
// fractions, y growing downwards, plus the drawn geometry of curves and
// markers); output is issues in the preflight record, so they share one
// report with preflight. Everything else that overlaps on a figure
// (crossing curves, annotations over data, containment) is legitimate and
// never reported; hidden elements never take part.
//
// Pairing of texts is near-linear: their boxes are put into a uniform grid
// sized to the average box, so only boxes that share a cell are compared;
// the findings and their order are those of the plain pairwise walk. The
// plot areas sit in a grid of their own, so each text is compared only with
// the areas it meets, in their order.
#pragma once

#include "core/json.h"
#include "quorvel/publication/issue.h"

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::interference {

using core::Json;
using issue::Issue;

// The least overlap, in both directions, that counts, in millimetres.
inline constexpr double MIN_OVERLAP_MM = 0.25;
inline constexpr const char* CHECK_TEXT_OVERLAP = "text-overlap";
inline constexpr const char* CHECK_TEXT_OVER_AXES = "text-over-axes";
inline constexpr const char* CHECK_LEGEND_OVER_DATA = "legend-over-data";
inline constexpr const char* CHECK_IDS[] = {CHECK_TEXT_OVERLAP, CHECK_TEXT_OVER_AXES, CHECK_LEGEND_OVER_DATA};
inline constexpr const char* DECORATION_ROLES[] = {"title", "axis_label", "ticklabel", "legend_text"};
inline constexpr const char* TEXT_ROLES[] = {"title", "axis_label", "ticklabel", "legend_text", "text", "legend"};
inline constexpr const char* DATA_ROLES[] = {"line",       "errorbar", "scatter", "fill", "patch",      "collection",
                                             "linecoll",   "image",    "bar",     "bar_series", "stem_series"};
// Data roles judged by their box only, never by their geometry.
inline constexpr const char* BBOX_BASIS_ROLES[] = {"errorbar", "stem_series"};

// (x0, y0, x1, y1) in figure fractions.
using Rect = std::array<double, 4>;

// The interference issues of one rendered figure, one per finding: the
// overlaps, then the texts over foreign plot areas, then the legends over
// data. Severity from the profile (`warn` without one, or for a null
// profile); `object_ids` is [panel_id]. Empty when the manifest's width or
// height in millimetres is not positive. Never throws for manifest content.
std::vector<Issue> detect(const Json& manifest, const Json& profile = nullptr,
                          const std::string& panel_id = "figure");

// The rectangle an element really occupies: its bbox [x, y, w, h] cut to
// its clip_bbox when that is valid; nothing when hidden, without a valid
// bbox, or when the cut leaves no area.
std::optional<Rect> visible_rect(const Json& element);
// False only when the element's `visible` property is exactly false.
bool is_visible(const Json& element);
// The owning top-level axes of a gid (`axes_3.legend.texts_0` -> `axes_3`;
// an axes owns itself); empty for figure-level gids.
std::string owner_axes(const std::string& gid);
// The legend of a legend entry's gid (`axes_0.legend.texts_1` ->
// `axes_0.legend`); empty for every other gid.
std::string legend_of(const std::string& gid);
// Role `axes` or `axes3d` with a non-null `position` property.
bool is_top_level_axes(const Json& element);

// The identity by which the same issue is found in two lists: its id and
// its gids sorted.
std::pair<std::string, std::vector<std::string>> issue_key(const Issue& issue);
// The same over an issue's JSON record (id and gids read as text).
std::pair<std::string, std::vector<std::string>> issue_key(const Json& issue);
// How bad an issue is, comparable between issues of one id: the first
// finite number of detail.overlap_mm2, detail.overflow_mm, detail.count;
// else the length of a list detail.targets; else nothing.
std::optional<double> measure(const Issue& issue);
std::optional<double> measure(const Json& issue);

}  // namespace quorvel::interference
