// Rich text of canvas annotations. An annotation keeps its text as one
// string; styling inside it is markup, so the document format never
// changes. Two markups, chosen by the object's `text_format`:
//
//   legacy (no format, or anything but "latex"): only `^{…}` and `_{…}`
//     start anything (raised and lowered text, as in matplotlib's `cm$^{-1}$`
//     without the dollars); a lone caret or underscore stays as typed;
//   LaTeX subset ("latex"): \textit, \emph, \textup, \textbf, \textmd,
//     \textsuperscript, \textsubscript, \textnormal, escapes, groups, `~`,
//     two backslashes for a line feed, and `$…$`, `$$…$$`, `\(…\)`, `\[…\]`
//     formulas kept as their source.
//
// Nothing here ever fails: what the parsers do not understand stays in the
// text as typed. The module also decides how Unicode superscript and
// subscript characters are drawn (`interpret_runs`), gives the size and
// shift of raised and lowered runs, writes runs back as canonical LaTeX
// subset, and makes a plain readable form of a text (`glance_text`).
//
// The web interface previews canvas text with a twin of this module; the
// tables below are exported for it by `canvas_tables` and must not drift.
// All texts are UTF-8; invalid bytes read as U+FFFD.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::rendercore::richtext {

inline constexpr std::array<const char*, 1> TEXT_FORMATS = {"latex"};
inline constexpr std::array<const char*, 2> TEXT_INTERPRETATIONS = {"auto", "scientific"};
inline constexpr const char* DEFAULT_INTERPRETATION = "auto";

// Fractions of the text size: the size of a raised or lowered run, how far
// a raised run goes up and a lowered one goes down.
inline constexpr double SCRIPT_SIZE = 0.62;
inline constexpr double SUP_RISE = 0.42;
inline constexpr double SUB_DROP = 0.18;

// One styled piece of a text. `script` is "", "sup" or "sub". A `math` run
// holds a formula's source without its delimiters; a `raw` run an unknown
// LaTeX command exactly as typed.
struct TextRun {
  std::string text;
  std::string script;
  bool italic = false, bold = false, math = false, raw = false;
  bool operator==(const TextRun&) const = default;
};

// ------------------------------------------------------------------ tables

// Code point → the character it stands for.
using CharMap = std::vector<std::pair<char32_t, char32_t>>;
const CharMap& superscript_base();  // 17 entries
const CharMap& subscript_base();    // 27 entries
// Code point → what it is drawn as when the face lacks it (℃ → °C).
const std::vector<std::pair<char32_t, std::u32string>>& letterlike_expansion();
// The escape table of serialize_latex, in its order.
const std::vector<std::pair<char32_t, std::string>>& latex_escapes();

// Tables of glance_text.
const std::vector<std::pair<std::string, char32_t>>& glance_symbols();  // 109
const std::vector<std::string>& glance_funcs();                         // 32
const std::vector<std::string>& glance_unwrap();                        // 16
const std::vector<std::pair<std::string, char32_t>>& glance_accents();  // 9
// Control symbol or word → its text (",", ":", ";", " ", "!", "quad", "qquad").
const std::vector<std::pair<std::string, std::string>>& glance_spaces();
const std::vector<std::string>& glance_drop();       // 11
const std::vector<std::string>& glance_fractions();  // frac, dfrac, tfrac, cfrac
const std::u32string& fraction_operators();

// ---------------------------------------------------------------- operations

// The runs of a text: the LaTeX subset when `text_format` is "latex", the
// legacy markup otherwise.
std::vector<TextRun> parse_runs(std::string_view text, std::string_view text_format = "");
// The texts of all runs joined (formulas as their source, raw as typed).
std::string plain_text(std::string_view text, std::string_view text_format = "");
// Whether any run is raised or lowered.
bool has_scripts(std::string_view text, std::string_view text_format = "");
// The canonical LaTeX-subset text of the runs (parses back to equal runs):
// formulas between single dollars (between \( \) or \[ \] when the source
// itself holds a dollar sign), an unknown command in braces when letters
// follow it.
std::string serialize_latex(const std::vector<TextRun>& runs);
// Whether the text holds a Unicode superscript or subscript character.
bool has_scientific_chars(std::string_view text);

using CodePointTest = std::function<bool(char32_t)>;
// The runs to draw: Unicode script characters become raised or lowered runs
// where that is worth it and possible, letterlike characters the face lacks
// are expanded. Without both `body_face` and `drawable` the runs come back
// unchanged. `letterlike` defaults to `body_face`. `mode` is "auto" or
// "scientific" (anything else reads as "auto").
std::vector<TextRun> interpret_runs(const std::vector<TextRun>& runs, const CodePointTest& body_face,
                                    const CodePointTest& drawable, std::string_view mode = DEFAULT_INTERPRETATION,
                                    const CodePointTest& letterlike = {});

struct RunMetrics {
  double size = 0;   // pt
  double shift = 0;  // baseline shift, positive upwards
  bool operator==(const RunMetrics&) const = default;
};
RunMetrics run_metrics(std::string_view script, double size);

// The readable plain form of a text (formulas read as Unicode: a/b, α², √x).
std::string glance_text(std::string_view text, std::string_view text_format = "");

// Unicode White_Space, the no-break space and U+3000 included.
bool is_white_space(char32_t cp);

}  // namespace quorvel::rendercore::richtext
