// The glyph-to-CID table of a CID-keyed CFF font program inside an
// OpenType file (an 'OTTO' sfnt), read from its bytes alone. The render
// child uses it to hand such a font, embedded by matplotlib as a TrueType
// CID font, to the rasteriser as the CFF font it is: FreeType reads a glyph
// of a CID-keyed CFF by its CID, not by its glyph index.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace quorvel::rendercore::cffcid {

// Whether the bytes are an OpenType file whose outlines are CFF.
bool is_opentype_cff(std::string_view font);

// The CID of every glyph index of a CID-keyed CFF inside an OpenType file
// (glyph 0 has CID 0); nothing for a name-keyed CFF, another kind of font or
// bytes that do not parse.
std::optional<std::vector<uint16_t>> glyph_cids(std::string_view font);

}  // namespace quorvel::rendercore::cffcid
