// The JSON form of the render IR: how an IR page is written down for
// fixtures, developer tools and tests. It mirrors the records of ir.h field
// by field (same names, same defaults):
//
//   page      {"width_pt", "height_pt", "background": [r, g, b] | null
//              (absent: white), "resources": {key: resource}, "children": [node]}
//   resource  {"type": "font", "face_id", "sha256", "family", "bold", "italic",
//              "kind", "postscript_name", "units_per_em", "face_index"}
//           | {"type": "file", "source_id", "kind", "sha256", "origin",
//              "semantic_identity", "svg_sha256"}
//   node      {"type": "group", "children", "transform": [a, b, c, d, e, f],
//              "clip": path, "opacity", "object_id"}
//           | {"type": "path", "segments": [["M", x, y], ["C", ...], ["Z"]],
//              "fill": paint, "stroke": stroke, "fill_rule", "object_id"}
//           | {"type": "text", "x", "y", "runs": [run], "paint", "object_id"}
//           | {"type": "image" | "imported_page", "resource", "rect": [x, y, w, h],
//              "opacity", "crop": [x, y, w, h], "rotate_cw_deg", "flip_h",
//              "flip_v", "object_id", "page_index" (imported_page only)}
//   paint     {"rgb": [r, g, b], "alpha"}
//   stroke    {"paint", "width", "cap", "join", "dash": [..], "dash_phase", "miter_limit"}
//   run       {"font", "size", "glyphs": [glyph], "rise", "actual_text",
//              "invisible", "synth_bold", "synth_italic"}
//   glyph     {"gid", "text", "x_advance", "x_offset", "y_offset"}
//
// Strict JSON has no NaN or infinity; the strings "NaN", "Infinity" and
// "-Infinity" (and numbers too large for a double, such as 1e999) stand for
// them where a number is expected, so that such a page can be written down
// and is then refused by `validate` with `non_finite`.
//
// A value of the wrong shape is refused while reading with the IR's own
// codes and messages (a text where a number belongs: non_finite "x 不是数:
// 'a'"; a rect of three numbers: non_positive_size; an unknown node type:
// bad_node; ...), at the same position paths the validator uses.
#pragma once

#include <string_view>

#include "core/json.h"
#include "quorvel/rendercore/ir/ir.h"

namespace quorvel::rendercore::ir {

// Reads a page (not yet validated); throws IRError for a value of the
// wrong shape.
Page page_from_json(const core::Json& doc);
// Parses JSON text (numbers too large read as infinities) and reads the
// page; text that is not JSON is bad_node.
Page page_from_json_text(std::string_view text);
// The JSON form of a page; non-finite numbers are written as their tags.
core::Json page_to_json(const Page& page);

// Python's literal notation of a JSON value ('a', 1.0, True, None, [..]),
// as the IR messages write offending values.
std::string json_repr(const core::Json& value);

}  // namespace quorvel::rendercore::ir
