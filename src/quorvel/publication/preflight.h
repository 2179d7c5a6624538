// Preflight: a figure judged against a publication profile before it is
// published. A pure function of a figure spec and a loaded profile
// (profiles::load, profilestore::resolve_spec): it reads only what it is
// given and changes nothing. The web interface evaluates the same rules on
// the canvas with an evaluator of its own, so check ids, message keys and
// params are a contract between the two (golden cases under
// tests/fixtures/preflight/ hold both to it).
//
// The figure spec (JSON; lengths on the page in millimetres, sizes in
// points):
//   page     {w_mm, h_mm, margin_mm}                 margin 0 means none
//   panels[] {id, name, kind ("raster" or a vector kind such as "pdf"),
//             rect_mm [x, y, w, h], scale (default 1), manifest (object or
//             null), px_w, missing, stale, render_error,
//             unapplied_overrides, hidden}
//   texts[]  {id, text, size_pt, bold, font_family, interpretation,
//             text_format, math_errors [{src, why}], source_font_missing
//             {family, reason}, source_font_in_use, rect_mm, hidden}
//   objects[] {id, type ("panel" marks panels), rect_mm, hidden}
// Every font size and line width is judged at its final size: the
// manifest's value times the panel's `scale`. Absent, null, boolean or
// mistyped values read as their defaults; a value that must be usable and
// is not ends the run with PreflightError.
#pragma once

#include "core/error.h"
#include "core/json.h"
#include "quorvel/publication/issue.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::preflight {

using core::Json;
using issue::Issue;

// Tolerance of the placement checks, in millimetres.
inline constexpr double EPS_MM = 0.05;
// An element leaving the figure by at most this many millimetres is not
// reported.
inline constexpr double FIGURE_CLIP_EPS_MM = 0.3;
// Distance from a line-width preset that still counts as on it, when the
// profile names none.
inline constexpr double DEFAULT_LINE_WIDTH_TOLERANCE_PT = 0.08;
// Largest panel text size when the profile names none.
inline constexpr double DEFAULT_MAX_FONT_SIZE_PT = 72.0;
// Page-width tolerance and aspect tolerance when the profile names none.
inline constexpr double DEFAULT_WIDTH_TOLERANCE_MM = 0.5;
inline constexpr double DEFAULT_ASPECT_TOLERANCE = 0.04;
inline constexpr double DEFAULT_MIN_RASTER_DPI = 300.0;

// The check ids in the order of the check families of a run.
inline constexpr const char* CHECK_IDS[] = {
    "page-width",           "page-aspect",           "missing-asset",
    "render-error",         "stale-render",          "unapplied-override",
    "raster-dpi",           "raster-text-not-verifiable", "panel-text-not-verifiable",
    "font-below-absolute-floor", "font-too-small",   "font-too-large",
    "font-size-recommended", "font-family-substituted", "cjk-fallback-missing",
    "glyph-missing",        "glyph-substituted",     "text-weight-policy",
    "legend-frame",         "legend-font-size",      "tick-direction",
    "spines-not-enclosed",  "line-width-off-preset", "axis-label-format",
    "discouraged-colormap", "palette-semantic",      "tick-label-count",
    "bar-without-errorbar", "fit-without-ci",        "palette-line-markers",
    "element-outside-figure", "source-font-unavailable", "math-unrenderable",
    "out-of-page",          "outside-margin",        "overlap",
    "hidden"};

// A run that met a value it cannot use (`preflight_invalid`, 400); callers
// report it as a failed preflight, never as a pass.
class PreflightError : public Error {
 public:
  explicit PreflightError(const std::string& message) : Error("preflight_invalid", message, 400) {}
};

// The issues of a spec against a profile, in report order: page, then each
// visible panel (state; raster or missing-manifest; else typography, style,
// clipping), then canvas texts, then placement. One issue per check id.
// Pure. Throws PreflightError.
std::vector<Issue> run(const Json& spec, const Json& profile);

// The report of any list of issues (callers may append the interference
// detector's): {errors, warnings, not_verifiable, suggestions, counts,
// blocking}. The four lists hold the issues of each severity in input
// order; `counts` has the four severities always and any other severity
// met; `blocking` is true exactly when an issue has severity `error`.
Json summarize(const std::vector<Issue>& issues);
// The same over JSON issue records; an entry without `severity` throws
// PreflightError.
Json summarize(const Json& issues);

// The report {profile, issues, summary} as indented JSON text (two spaces a
// level, Python's separators): the very text core::dump_indent gives for
// that tree, written issue by issue without building it, so that a long
// list of issues is turned into text once and never copied into the
// summary. Throws core::NonFiniteNumber as the writer does.
std::string report_text(const Json& profile, const std::vector<Issue>& issues);
// The same text handed to `sink` in pieces (of about a megabyte, in order),
// so that a very long report is never held whole; nothing reaches the sink
// when writing the issues throws.
void write_report(const Json& profile, const std::vector<Issue>& issues,
                  const std::function<void(std::string_view)>& sink);

// The check input of one figure on its own: one panel whose page is the figure's
// size (`size_mm` times `scale`). The manifest is put into that input as
// given (moved in when the caller gives it up). Throws PreflightError for a non-empty `size_mm` without two
// numbers.
Json spec_from_manifest(Json manifest, const std::string& panel_id = "figure",
                        const std::string& kind = "pdf", double scale = 1.0);

// Legend gid -> the script font sizes of its drawn entries (role
// `legend_text`, gid `<legend>.texts_<j>`, numeric `fontsize`), in element
// order; the same quantity the legend-size check judges and the fixes plan.
std::map<std::string, std::vector<double>> legend_entry_sizes(const Json& manifest);

// Whether the value is text holding a character of the CJK ranges judged
// for a CJK face (U+2E80-2EFF, 3040-30FF, 3400-4DBF, 4E00-9FFF, F900-FAFF,
// FF00-FFEF).
bool has_cjk(const Json& value);

// How far one manifest element's drawn box (its bbox cut to its clip box)
// leaves a figure of w_mm by h_mm on its worst side: {side (left, top,
// right, bottom), millimetres rounded to two decimals}; nothing when it
// leaves it by at most FIGURE_CLIP_EPS_MM or is not judged (roles
// `figure` and `ticks`, hidden elements, malformed boxes).
std::optional<std::pair<std::string, double>> element_overflow(const Json& element, double w_mm, double h_mm);

}  // namespace quorvel::preflight
