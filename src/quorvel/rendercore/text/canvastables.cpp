/*
 * Collects the constants and tables of the text modules into one JSON value and turns such a value
 * into file text. canvas_tables builds one object per subject and joins them under a schema entry;
 * file_text only formats what it is given. Mapped characters are written as UTF-8 strings, while
 * limits and ranges are written as code point numbers, so a reader has to treat the two
 * differently. The face metrics come from a font registry discovered on every call.
 */
#include "quorvel/rendercore/text/canvastables.h"

#include <algorithm>
#include <tuple>

#include "core/strutil.h"
#include "quorvel/rendercore/text/fonts.h"
#include "quorvel/rendercore/text/glyphplan.h"
#include "quorvel/rendercore/text/richtext.h"
#include "quorvel/rendercore/text/sourcefont.h"
#include "quorvel/rendercore/text/typography.h"
#include "quorvel/rendercore/text/vertical.h"

namespace quorvel::rendercore::canvastables {

namespace rt = richtext;
namespace ty = typography;
using core::Json;

namespace {

// JSON object keys must be strings, so a single code point becomes its UTF-8 form before it can
// serve as a key.
std::string ch(char32_t c) {
  std::string s;
  core::append_utf8(s, c);
  return s;
}

std::string str32(const std::u32string& s) { return ty::to_utf8(s); }

Json char_map(const rt::CharMap& map) {
  Json out = Json::object();
  for (const auto& [k, v] : map) out[ch(k)] = ch(v);
  return out;
}

Json list(const std::vector<std::string>& items) { return Json(items); }

// Both ends of a range belong to it, so a single character appears as a pair of equal numbers.
Json ranges(const std::vector<std::pair<char32_t, char32_t>>& rs) {
  Json out = Json::array();
  for (const auto& [a, b] : rs) out.push_back(Json::array({uint32_t(a), uint32_t(b)}));
  return out;
}

}  // namespace

Json canvas_tables() {
  Json richtext = Json::object();
  richtext["text_formats"] = Json(std::vector<std::string>(rt::TEXT_FORMATS.begin(), rt::TEXT_FORMATS.end()));
  richtext["text_interpretations"] =
      Json(std::vector<std::string>(rt::TEXT_INTERPRETATIONS.begin(), rt::TEXT_INTERPRETATIONS.end()));
  richtext["default_interpretation"] = rt::DEFAULT_INTERPRETATION;
  richtext["script_size"] = rt::SCRIPT_SIZE;
  richtext["sup_rise"] = rt::SUP_RISE;
  richtext["sub_drop"] = rt::SUB_DROP;
  richtext["superscript_base"] = char_map(rt::superscript_base());
  richtext["subscript_base"] = char_map(rt::subscript_base());
  Json letterlike = Json::object();
  for (const auto& [k, v] : rt::letterlike_expansion()) letterlike[ch(k)] = str32(v);
  richtext["letterlike_expansion"] = letterlike;
  Json escapes = Json::object();
  for (const auto& [k, v] : rt::latex_escapes()) escapes[ch(k)] = v;
  richtext["latex_escapes"] = escapes;
  // A command lists only the properties it changes. "textup" sets italic to false and says nothing
  // of bold, while "textnormal" clears both.
  richtext["style_commands"] = {{"textit", {{"italic", true}}},         {"emph", {{"italic", true}}},
                                {"textup", {{"italic", false}}},        {"textbf", {{"bold", true}}},
                                {"textmd", {{"bold", false}}},          {"textsuperscript", {{"script", "sup"}}},
                                {"textsubscript", {{"script", "sub"}}}, {"textnormal", {{"italic", false}, {"bold", false}}}};
  richtext["escaped_chars"] = "$%&#_{}";
  // In LaTeX a bare \^ or \~ is an accent command that acts on what follows, so these two need
  // braces after them to stand for the character itself.
  richtext["brace_escaped_chars"] = "^~";
  // The pairs are spelled as arrays because a braced list of string pairs would become an object,
  // as in the style commands above. "$$" stands before "$", so a reader that tries them in order
  // does not take a display delimiter for an empty inline formula.
  richtext["formula_delimiters"] = Json::array({Json::array({"$$", "$$"}), Json::array({"$", "$"}),
                                                Json::array({"\\(", "\\)"}), Json::array({"\\[", "\\]"})});
  Json glance = Json::object();
  Json symbols = Json::object();
  for (const auto& [k, v] : rt::glance_symbols()) symbols[k] = ch(v);
  glance["symbols"] = symbols;
  glance["funcs"] = list(rt::glance_funcs());
  glance["unwrap"] = list(rt::glance_unwrap());
  Json accents = Json::object();
  for (const auto& [k, v] : rt::glance_accents()) accents[k] = ch(v);
  glance["accents"] = accents;
  Json spaces = Json::object();
  for (const auto& [k, v] : rt::glance_spaces()) spaces[k] = v;
  glance["spaces"] = spaces;
  glance["drop"] = list(rt::glance_drop());
  glance["fractions"] = list(rt::glance_fractions());
  glance["fraction_operators"] = str32(rt::fraction_operators());
  richtext["glance"] = glance;

  Json typography = Json::object();
  typography["canvas_text_families"] =
      Json(std::vector<std::string>(ty::CANVAS_TEXT_FAMILIES.begin(), ty::CANVAS_TEXT_FAMILIES.end()));
  typography["canvas_text_default_family"] = ty::CANVAS_TEXT_DEFAULT_FAMILY;
  typography["coverage_max_cp"] = uint32_t(ty::COVERAGE_MAX_CP);
  typography["writing_vertical"] = ty::WRITING_VERTICAL;
  typography["elided"] = uint32_t(ty::ELIDED);
  typography["math"] = ty::MATH;
  typography["slot_base"] = uint32_t(ty::SLOT_BASE);
  typography["default_size_pt"] = ty::DEFAULT_SIZE_PT;
  typography["default_line_height"] = ty::DEFAULT_LINE_HEIGHT;
  // The OS/2 typographic ascender and descender (em) of each approved body
  // face: the first baseline of a text centres the em box in its line box.
  const fonts::FontRegistry registry = fonts::FontRegistry::discover();
  Json metrics = Json::object();
  for (const char* family : ty::CANVAS_TEXT_FAMILIES) {
    Json styles = Json::object();
    // The names become the keys of each family's entry, and the two flags select the face. The
    // values are told apart only by position, ascender first and descender second.
    for (auto [name, bold, italic] : {std::tuple{"regular", false, false}, std::tuple{"bold", true, false},
                                      std::tuple{"italic", false, true}, std::tuple{"bold_italic", true, true}}) {
      const fonts::FaceRecord& face = registry.record_for(family, bold, italic);
      styles[name] = Json::array({face.ascender(), face.descender()});
    }
    metrics[family] = styles;
  }
  typography["face_metrics"] = metrics;

  Json breaking = Json::object();
  breaking["unit_above"] = uint32_t(ty::CJK_BREAK);  // every character above it is a unit alone
  breaking["word_end"] = Json::array({0x20});         // joins the word, then closes it
  std::vector<std::pair<char32_t, char32_t>> white;
  // Runs of neighbouring characters are merged into ranges. If 9 to 13 all count as white space, 9
  // opens the range [9, 9] and the next four stretch it to [9, 13]. The loop ends after U+3000,
  // the ideographic space, which is the last white space character in Unicode.
  for (char32_t c = 0; c < 0x3001; ++c) {
    if (!rt::is_white_space(c)) continue;
    // The test for an empty list has to come first, because back() on an empty vector is
    // undefined.
    if (!white.empty() && white.back().second + 1 == c) white.back().second = c;
    else white.push_back({c, c});
  }
  breaking["white_space"] = ranges(white);

  Json vertical = Json::object();
  // The local variable has the same name as the namespace. This still compiles because a name
  // before "::" is looked up only among namespaces and types.
  vertical["upright"] = ranges(vertical::upright_ranges());

  Json layers = Json::object();
  layers["order"] = Json(std::vector<std::string>(glyphplan::GLYPH_LAYERS.begin(), glyphplan::GLYPH_LAYERS.end()));
  layers["cjk_start"] = uint32_t(glyphplan::CJK_START);
  layers["coverage_file"] = glyphplan::COVERAGE_FILE;

  Json source_font = Json::object();
  source_font["reasons"] = Json(std::vector<std::string>(sourcefont::REASONS.begin(), sourcefont::REASONS.end()));
  source_font["max_siblings"] = sourcefont::MAX_SIBLINGS;
  source_font["max_face_index"] = sourcefont::MAX_FACE_INDEX;
  source_font["max_family_chars"] = sourcefont::MAX_FAMILY_CHARS;

  return Json{{"schema", TABLES_SCHEMA},    {"richtext", richtext}, {"typography", typography},
              {"line_breaking", breaking}, {"vertical", vertical}, {"glyph_layers", layers},
              {"source_font", source_font}};
}

// A negative indent selects compact separators as well; zero or more leaves the default ones. The
// text ends with one line break in either case.
std::string file_text(const Json& table, int indent) {
  core::DumpOptions o;
  o.indent = indent;
  if (indent < 0) o.separators = core::DumpOptions::Separators::Compact;
  return core::dump_json(table, o) + "\n";
}

}  // namespace quorvel::rendercore::canvastables
