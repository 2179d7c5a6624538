// How SVG text names its fonts. An SVG that keeps text as text names fonts
// by family; a viewer without the approved fonts would otherwise pick any
// face it likes. Here the approved face's real family name comes first,
// then metric-compatible or platform-native families, then the generic
// family. Used by the render core's SVG writer for its own text elements
// and by figure serialisation, which extends matplotlib's SVG output after
// the fact. Families that a user's script chose itself are never touched.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::rendercore::svgfonts {

// Generic key → entries written after the family name (entries with spaces
// carry their single quotes): serif, sans-serif, monospace, cjk, cjk-serif.
const std::vector<std::pair<std::string, std::vector<std::string>>>& fallback_chains();
// Approved family name → generic key; names match exactly, case included.
const std::vector<std::pair<std::string, std::string>>& approved_families();

// The name with every backslash and single quote removed, in single quotes.
std::string css_family(std::string_view name);
// css_family(name) followed by the chain of the key, joined by ", "
// ("'Liberation Serif', 'Times New Roman', Times, serif"). A key without a
// chain (a user's own face, key "user") gives the quoted name alone.
std::string family_list(std::string_view name, std::string_view generic_key);
// The SVG text with chains added after approved family names in `style`
// attributes (font shorthand and font-family declarations, double-quoted
// values only) and in `font-family` attributes. Text between tags and
// comments, declarations and end tags are left as they are; a name already
// followed by a comma is left alone, so applying it twice changes nothing.
std::string extend_matplotlib_families(std::string_view svg);

}  // namespace quorvel::rendercore::svgfonts
