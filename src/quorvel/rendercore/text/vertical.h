// Vertical canvas text (`writing_mode` "vertical"): characters run top to
// bottom and columns right to left, as CSS `writing-mode: vertical-rl;
// text-orientation: mixed`, which the web preview uses. Characters in the
// UPRIGHT ranges stand upright and are shaped vertically (vert/vrt2 forms,
// vertical metrics); every other character lies sideways, in runs shaped
// horizontally and turned 90° clockwise by the plan. Superscripts,
// subscripts and formulas always lie sideways.
//
// Everything but orientation and measuring is the horizontal layout's: the
// object's fields, face sets, greedy breaking (with a column measure),
// pieces, formula slots and the TextBlock result (its `columns`). Page
// points, y downwards.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/json.h"
#include "quorvel/rendercore/text/typography.h"

namespace quorvel::rendercore::vertical {

// Closed code-point ranges whose characters stand upright.
const std::vector<std::pair<char32_t, char32_t>>& upright_ranges();
bool is_upright(char32_t cp);

struct OrientedRun {
  std::u32string text, logical;
  bool upright = false;
  bool operator==(const OrientedRun&) const = default;
};
// Runs of one orientation; the logical text defaults to the text.
std::vector<OrientedRun> split_orientation(const std::u32string& text,
                                           std::optional<std::u32string> logical = std::nullopt);

// The vertical glyphs of an upright run; a face without vertical shaping
// gets one cell per glyph (HarfBuzz's synthesized vertical metrics).
std::vector<ir::VGlyph> vglyphs(const typography::Face& face, std::string_view text);

// The length of one segment along a column.
typography::SegmentMeasure column_measure(const typography::FaceSet& faces, double size,
                                          const typography::MathSlots* slots);

// The block, or none for empty or white-space-only text.
std::optional<typography::TextBlock> layout_text(const core::Json& object, const typography::FaceSet& faces,
                                                 const core::Json* math);
typography::TextBlock layout(const core::Json& object, const typography::FaceSet& faces,
                             const typography::TextParams& params);

}  // namespace quorvel::rendercore::vertical
