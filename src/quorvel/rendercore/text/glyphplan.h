// The glyph plan: for every character of a canvas text, which face layer
// draws it (the requested family's face, the family's CJK face, a
// renderer-chosen fallback, or nothing), decided by asking the faces, never
// by code point alone. Drawing, measuring, the pre-flight glyph check and
// the web interface use the same plan; the web side asks the shipped table
// canvas_coverage.json, the drawing path asks the real faces.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"

namespace quorvel::rendercore::glyphplan {

inline constexpr std::array<const char*, 4> GLYPH_LAYERS = {"primary", "cjk", "fallback", "missing"};
inline constexpr char32_t CJK_START = 0x2E80;
inline constexpr const char* COVERAGE_FILE = "canvas_coverage.json";

using Predicate = std::function<bool(char32_t)>;

// Three predicates over code points. An empty predicate never holds.
struct Coverage {
  Predicate primary, cjk, fallback;
};

// One piece of the plan (not the IR's glyph run).
struct GlyphRun {
  std::string text;  // UTF-8
  std::string layer;
  bool operator==(const GlyphRun&) const = default;
};

using Range = std::pair<char32_t, char32_t>;  // closed [first, last]

// The code points of UTF-8 text; an invalid byte reads as U+FFFD.
std::u32string decode_utf8(std::string_view text);

// The four steps, in this order: primary; cjk above U+2E80; fallback; cjk;
// else missing.
const char* layer_of(char32_t cp, const Coverage& coverage);
// Adjacent characters of one layer merged; an empty text gives no run.
std::vector<GlyphRun> plan(std::string_view text, const Coverage& coverage);
// Characters in the missing layer, each once, in order of first occurrence.
std::vector<std::string> missing_chars(std::string_view text, const Coverage& coverage);
// Characters in the fallback layer, each once, in order of first occurrence.
std::vector<std::string> substituted_chars(std::string_view text, const Coverage& coverage);

// What a canvas text finally draws, not its source: the text is parsed as
// rich text in `text_format`, formula runs are skipped, and each run is
// interpreted for drawing (Unicode scripts folded, markup removed) with the
// coverage of its style (`styled`, by (italic, bold), for styled runs when
// given). Gives (characters drawn as boxes, characters drawn in a
// substitute face), each once, in order of first occurrence; line feeds
// break lines and are never reported.
using StyledCoverage = std::function<Coverage(bool italic, bool bold)>;
std::pair<std::vector<std::string>, std::vector<std::string>> text_diagnostics(
    std::string_view text, const Coverage& coverage, std::string_view interpretation = "auto",
    std::string_view text_format = "", const StyledCoverage& styled = {});

// Closed ranges of the code points in [low, high) where the predicate holds.
std::vector<Range> ranges_of(const Predicate& pred, char32_t low, char32_t high);
// A predicate over sorted, non-overlapping ranges, by binary search.
Predicate in_ranges(std::vector<Range> ranges);
// A coverage over the `layers` object ({primary, cjk, fallback}: lists of
// [first, last]) of a parsed coverage file; throws std::invalid_argument.
Coverage coverage_from_table(const core::Json& table);
// The coverage of the shipped canvas_coverage.json (beside the allowlist),
// read once per process; a missing or malformed file fails every call.
Coverage canvas_coverage();
std::filesystem::path coverage_path();

}  // namespace quorvel::rendercore::glyphplan
