// The constants and tables that the web interface's canvas preview must
// share with the engine's text layout, written once as JSON from the C++
// tables themselves: the rich-text grammar's tables and constants, the line
// breaking rules, the vertical orientation ranges, the glyph layers, the
// rules of source font references and the vertical metrics of the approved
// body faces (the coverage table itself is resources/canvas_coverage.json).
// `build/quorvel-tables` writes the file into resources/; a test keeps the
// checked-in file equal to what the tables give now.
#pragma once

#include "core/json.h"

namespace quorvel::rendercore::canvastables {

inline constexpr const char* TABLES_FILE = "canvas_tables.json";
inline constexpr int TABLES_SCHEMA = 1;

// {schema, richtext, typography, line_breaking, vertical, glyph_layers,
// source_font}. Reads the approved faces (typography.face_metrics); throws
// fonts::FontsUnavailable when one is missing.
core::Json canvas_tables();
// The text of a table file as written (one line when `indent` is negative,
// keys in table order, non-ASCII as itself, a final line feed).
std::string file_text(const core::Json& table, int indent = 2);

}  // namespace quorvel::rendercore::canvastables
