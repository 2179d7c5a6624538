/*
 * Checks the rich text functions mostly through tables of a text and the runs or string wanted for
 * it. Small builders make the wanted runs, and both sides are flattened to strings by one printer,
 * so a failure shows readable runs. Parsing, writing back, queries, table sizes, interpretation
 * for a font and the plain readable form are each tested alone. The last test feeds pseudo-random
 * markup through parsing, writing and parsing again, where only the styled text must survive, not
 * the way it was split into runs.
 */
#include "quorvel/rendercore/text/richtext.h"

#include <gtest/gtest.h>

#include <set>

namespace rt = quorvel::rendercore::richtext;
using rt::TextRun;

namespace {

// These builders fill TextRun by position, in the order text, script, italic, bold, math, raw.
// Swapping two of the flags in the struct would still compile but change what every table below
// expects.
TextRun plain(std::string t) { return TextRun{std::move(t), ""}; }
TextRun sup(std::string t) { return TextRun{std::move(t), "sup"}; }
TextRun sub(std::string t) { return TextRun{std::move(t), "sub"}; }
// The script comes last here, though second in TextRun, so that it can be left out for styled text
// on the baseline.
TextRun styled(std::string t, bool italic, bool bold, std::string script = "") {
  return TextRun{std::move(t), std::move(script), italic, bold};
}
TextRun math(std::string t) { return TextRun{std::move(t), "", false, false, true}; }
TextRun raw(std::string t) { return TextRun{std::move(t), "", false, false, false, true}; }

// Plain "cm" prints as [cm|] and a raised bold italic "a" as [a|sup|i|b]. Run boundaries show as
// brackets, so "x" then "y" differs from a single "xy".
std::string show(const std::vector<TextRun>& runs) {
  std::string out;
  for (const auto& r : runs)
    out += "[" + r.text + "|" + r.script + (r.italic ? "|i" : "") + (r.bold ? "|b" : "") + (r.math ? "|m" : "") +
           (r.raw ? "|r" : "") + "]";
  return out;
}

}  // namespace

// The rows fix the edges of the legacy markup. A backslash before a caret or underscore makes it
// literal. Inside a script, nested braces are balanced and an escaped brace does not close it, yet
// its backslash stays in the text. An unclosed script stays as typed. An empty one gives no run
// but still splits its neighbours, so x^{}y is two runs.
TEST(RichText, LegacyMarkup) {
  struct Case {
    const char* text;
    std::vector<TextRun> want;
  } cases[] = {
      {"a^b_c", {plain("a^b_c")}},
      {"cm^{-1}", {plain("cm"), sup("-1")}},
      {"H_{2}O", {plain("H"), sub("2"), plain("O")}},
      {"\\^{x}", {plain("^{x}")}},
      {"a\\_b\\\\c", {plain("a_b\\c")}},
      {"x^{abc", {plain("x^{abc")}},
      {"x^{a\\b}", {plain("x"), sup("a\\b")}},
      {"x^{a{b}c}d", {plain("x"), sup("a{b}c"), plain("d")}},
      {"x^{a\\}b}", {plain("x"), sup("a\\}b")}},
      {"x^{}y", {plain("x"), plain("y")}},
      {"^{}", {}},
      {"$x$ \\textbf{b}", {plain("$x$ \\textbf{b}")}},
  };
  for (const auto& c : cases) EXPECT_EQ(show(rt::parse_runs(c.text)), show(c.want)) << c.text;
  // Any format other than latex is the legacy markup.
  EXPECT_EQ(show(rt::parse_runs("cm^{-1}", "markdown")), show({plain("cm"), sup("-1")}));
}

// \textup clears only italic, \textmd only bold, and \textnormal both, while the script stays. An
// unknown command takes at most one closed brace group, so \frac{a}{b} is a raw \frac{a} followed
// by a plain b from an ordinary group. \textbackslash swallows the {} or the spaces after it. A
// dollar sign with no partner is text, and a formula inside \textbf keeps the bold flag.
TEST(RichText, LatexSubset) {
  const std::string nbsp = "\u00a0";
  struct Case {
    const char* text;
    std::vector<TextRun> want;
  } cases[] = {
      {"\\textbf{a \\textit{b}} c", {styled("a ", false, true), styled("b", true, true), plain(" c")}},
      {"\\emph{x}\\textup{y}", {styled("x", true, false), plain("y")}},
      {"\\textit{a\\textup{b}}", {styled("a", true, false), plain("b")}},
      {"\\textbf{a\\textmd{b}}", {styled("a", false, true), plain("b")}},
      {"\\textbf{\\textit{\\textsuperscript{a\\textnormal{b}}}}",
       {styled("a", true, true, "sup"), styled("b", false, false, "sup")}},
      {"m\\textsubscript{0}", {plain("m"), sub("0")}},
      {"\\alpha", {raw("\\alpha")}},
      {"\\textit x", {raw("\\textit"), plain(" x")}},
      {"\\frac{a}{b}", {raw("\\frac{a}"), plain("b")}},
      {"\\foo{a", {raw("\\foo"), plain("{a")}},
      {"\\% 50%", {plain("% 50%")}},
      {"\\$\\&\\#\\_\\{\\}", {plain("$&#_{}")}},
      {"a~b", {plain("a" + nbsp + "b")}},
      {"a\\\\b", {plain("a\nb")}},
      {"a\\ b", {plain("a b")}},
      {"\\^{}x\\~{}y\\^z", {plain("^x~y^z")}},
      {"\\textbackslash{}n \\textbackslash  n", {plain("\\n \\n")}},
      {"$x^2$", {math("x^2")}},
      {"\\(x^2\\)", {math("x^2")}},
      {"\\[x\\]", {math("x")}},
      {"$$a$$b", {math("a"), plain("b")}},
      {"$a\\$b$", {math("a\\$b")}},
      {"\\(a\\)b\\(c", {math("a"), plain("b\\(c")}},
      {"costs $5", {plain("costs $5")}},
      {"$a$$b$", {math("a"), math("b")}},
      {"\\textbf{$x$}", {TextRun{"x", "", false, true, true}}},
      {"{a}{}b", {plain("ab")}},
      {"a}b{c", {plain("a}b{c")}},
      {"\\1\\\u00e9\\", {plain("\\1\\\u00e9\\")}},
      {"x^2_y #&", {plain("x^2_y #&")}},
      {"\\textbf{a\nb}", {styled("a\nb", false, true)}},
  };
  for (const auto& c : cases) EXPECT_EQ(show(rt::parse_runs(c.text, "latex")), show(c.want)) << c.text;
}

TEST(RichText, SerializeRoundTrips) {
  // Texts that are already canonical come back unchanged.
  for (const char* text : {"\\textbf{a \\textit{b}} c", "\\alpha", "$x^2$", "\\textit{\\textsuperscript{2}}x",
                           "\\textbf{\\textit{a}b}\\textsubscript{c}", "\\textbackslash{}\\$~\\%"}) {
    EXPECT_EQ(rt::serialize_latex(rt::parse_runs(text, "latex")), text) << text;
  }
  // Other spellings come back canonical and parse to equal runs.
  struct Case {
    const char* text;
    const char* canonical;
  } cases[] = {
      {"\\(x\\)", "$x$"},
      {"\\frac{a}{b}", "\\frac{a}b"},
      {"\\emph{a}", "\\textit{a}"},
      {"a\\\\b", "a\nb"},
      // A formula holding a dollar sign keeps a delimiter it reads back from.
      {"\\(a$b\\)", "\\(a$b\\)"},
      {"\\[x\\)$\\]", "\\[x\\)$\\]"},
      // A command followed by letters stays apart from them.
      {"{\\foo}bar", "{\\foo}bar"},
      {"\\foo bar", "\\foo bar"},
  };
  // Two checks are needed: the first fixes the exact spelling, the second shows that this spelling
  // still means the same runs. For {\foo}bar the braces must survive, since \foobar would read as
  // one command, while \frac{a} already ends in a brace and needs none.
  for (const auto& c : cases) {
    auto runs = rt::parse_runs(c.text, "latex");
    std::string out = rt::serialize_latex(runs);
    EXPECT_EQ(out, c.canonical) << c.text;
    EXPECT_EQ(show(rt::parse_runs(out, "latex")), show(runs)) << c.text;
  }
  // A no-break space is written as ~, so a typed tilde has to become \~{} to stay distinct from
  // it.
  EXPECT_EQ(rt::serialize_latex({plain("a\\b$c\u00a0d^e~f_{}")}),
            "a\\textbackslash{}b\\$c~d\\^{}e\\~{}f\\_\\{\\}");
  // The escape of a backslash ends in braces, so a following letter never
  // joins a command name.
  auto back = rt::parse_runs(rt::serialize_latex({plain("\\n")}), "latex");
  EXPECT_EQ(show(back), show({plain("\\n")}));
}

TEST(RichText, PlainAndScriptQueries) {
  EXPECT_EQ(rt::plain_text("cm^{-1}"), "cm-1");
  // The formula gives its source without the dollars, and the unknown command comes back with its
  // backslash.
  EXPECT_EQ(rt::plain_text("\\textbf{a} $x$ \\beta", "latex"), "a x \\beta");
  EXPECT_TRUE(rt::has_scripts("cm^{-1}"));
  EXPECT_FALSE(rt::has_scripts("cm^-1"));
  EXPECT_TRUE(rt::has_scripts("\\textsubscript{2}", "latex"));
  // The caret belongs to the formula's source, so it makes no raised run.
  EXPECT_FALSE(rt::has_scripts("$x^2$", "latex"));
  EXPECT_TRUE(rt::has_scientific_chars("m\u00b2"));
  EXPECT_TRUE(rt::has_scientific_chars("H\u2082O"));
  // This query looks for Unicode characters, not markup, so ^{2} does not count, and U+2094 is a
  // subscript character outside the supported set.
  EXPECT_FALSE(rt::has_scientific_chars("m^{2} \u2094"));
  struct M {
    const char* script;
    double size, shift;
  } metrics[] = {{"sup", 6.2, 4.2}, {"sub", 6.2, -1.8}, {"", 10, 0}, {"math", 10, 0}};
  // At size 10 a script is 0.62 * 10 = 6.2 high, raised by 4.2 or lowered by 1.8. A script name
  // other than "sup" or "sub" keeps the full size and the baseline. The tolerance absorbs
  // floating-point rounding.
  for (const auto& m : metrics) {
    EXPECT_NEAR(rt::run_metrics(m.script, 10).size, m.size, 1e-12) << m.script;
    EXPECT_NEAR(rt::run_metrics(m.script, 10).shift, m.shift, 1e-12) << m.script;
  }
}

TEST(RichText, TablesHaveTheirSizes) {
  EXPECT_EQ(rt::superscript_base().size(), 17u);
  EXPECT_EQ(rt::subscript_base().size(), 27u);
  EXPECT_EQ(rt::letterlike_expansion().size(), 4u);
  EXPECT_EQ(rt::glance_symbols().size(), 109u);
  EXPECT_EQ(rt::glance_funcs().size(), 32u);
  EXPECT_EQ(rt::glance_unwrap().size(), 16u);
  EXPECT_EQ(rt::glance_accents().size(), 9u);
  EXPECT_EQ(rt::glance_spaces().size(), 7u);
  EXPECT_EQ(rt::glance_drop().size(), 11u);
  std::set<std::string> names;
  // The table is a list of pairs, so its size alone would not reveal a repeated name. The set
  // does.
  for (const auto& [n, c] : rt::glance_symbols()) names.insert(n);
  EXPECT_EQ(names.size(), 109u);
  EXPECT_FALSE(names.count("omicron"));
}

namespace {

// Coverage sets for interpretation tests.
rt::CodePointTest has(std::u32string chars, bool ascii = true) {
  // The characters are captured by value, so the returned test stays valid after the argument is
  // gone. ASCII counts as covered unless switched off, which the row for a missing base letter
  // needs.
  return [chars, ascii](char32_t c) { return (ascii && c < 0x80) || chars.find(c) != std::u32string::npos; };
}

}  // namespace

TEST(RichText, InterpretUnicodeScripts) {
  std::vector<TextRun> x2 = {plain("x\u00b2")};
  // Without both tests nothing changes.
  EXPECT_EQ(rt::interpret_runs(x2, has(U""), {}), x2);
  // `body` stands for the text's own face and `drawable` for what can be drawn at all. When only
  // `drawable` has ², "auto" keeps it and "scientific" turns it into a raised 2. Conversion also
  // needs the base character in the body face, so ⁿ stays when n is lacking. In the same way ℃
  // becomes °C only if the face lacks ℃ but has the degree sign.
  struct Case {
    const char* name;
    std::vector<TextRun> runs;
    rt::CodePointTest body, drawable;
    const char* mode;
    std::vector<TextRun> want;
  } cases[] = {
      {"auto, body draws it", x2, has(U"\u00b2"), has(U"\u00b2"), "auto", x2},
      {"auto, nothing draws it", x2, has(U""), has(U""), "auto", {plain("x"), sup("2")}},
      {"auto, cjk draws it", x2, has(U""), has(U"\u00b2"), "auto", x2},
      {"scientific, cjk draws it", x2, has(U""), has(U"\u00b2"), "scientific", {plain("x"), sup("2")}},
      {"separate chunks",
       {plain("a\u00b2\u2083b")},
       has(U""),
       has(U""),
       "auto",
       {plain("a"), sup("2"), sub("3"), plain("b")}},
      {"base the face lacks", {plain("x\u207f")}, has(U"", false), has(U""), "auto", {plain("x\u207f")}},
      {"user scripts pass", {sup("\u00b2")}, has(U""), has(U""), "auto", {sup("\u00b2")}},
      {"formulas pass", {math("x\u00b2")}, has(U""), has(U""), "auto", {math("x\u00b2")}},
      {"style kept",
       {styled("m\u00b3", true, true)},
       has(U""),
       has(U""),
       "auto",
       {styled("m", true, true), styled("3", true, true, "sup")}},
      {"raw becomes text", {raw("\\x\u00b2")}, has(U""), has(U""), "auto", {plain("\\x"), sup("2")}},
      {"celsius expanded", {plain("20\u2103")}, has(U"\u00b0"), has(U"\u00b0"), "auto", {plain("20\u00b0C")}},
      {"celsius kept when drawn", {plain("20\u2103")}, has(U"\u00b0\u2103"), has(U""), "auto", {plain("20\u2103")}},
      {"celsius kept when degree lacking", {plain("20\u2103")}, has(U""), has(U""), "scientific",
       {plain("20\u2103")}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(show(rt::interpret_runs(c.runs, c.body, c.drawable, c.mode)), show(c.want)) << c.name;
  // The letterlike test, when given, decides expansion instead of the body face.
  EXPECT_EQ(show(rt::interpret_runs({plain("\u2103")}, has(U"\u2103\u00b0"), has(U""), "auto", has(U"\u00b0"))),
            show({plain("\u00b0C")}));
}

// Parentheses appear only where needed: a/b but (a+b)/c. A script with no Unicode form stays as ^x
// or _(ij) in a formula, while outside one its text simply joins the line, as in xab. An accent
// over more than one character and the index of a root are dropped. In $x\$ the escaped dollar
// leaves the formula unclosed, so it reads as text.
TEST(RichText, GlanceText) {
  struct Case {
    const char* text;
    const char* format;
    const char* want;
  } cases[] = {
      {"$\\frac{a}{b}$", "latex", "a/b"},
      {"$\\frac{a+b}{c}$", "latex", "(a+b)/c"},
      {"$\\sin(x)$", "latex", "sin(x)"},
      {"$\\sin x$", "latex", "sin x"},
      {"$a\\sin\\left(x\\right)$", "latex", "a sin(x)"},
      {"$\\alpha^2$", "latex", "\u03b1\u00b2"},
      {"$x_{ij}$", "latex", "x_(ij)"},
      {"$e^{-x}$", "latex", "e^(-x)"},
      {"$e^x$", "latex", "e^x"},
      {"$90^\\circ$", "latex", "90\u00b0"},
      {"$f^{\\prime}$", "latex", "f\u2032"},
      {"$\\hat x$", "latex", "x\u0302"},
      {"$\\hat{xy}$", "latex", "xy"},
      {"$\\sqrt[3]{x+1}$", "latex", "\u221a(x+1)"},
      {"$\\mathrm{d}t \\, \\times 2$", "latex", "dt \u00d7" "2"},
      {"$\\left. x \\right|$", "latex", "x|"},
      {"$\\foo \\{a\\}$", "latex", "foo{a}"},
      {"$a \\quad b\\!c$", "latex", "a bc"},
      {"$\\\\$", "latex", ""},
      {"$x\\$", "latex", "$x$"},
      {"\\textsuperscript{2}x", "latex", "\u00b2x"},
      {"H_{2}O", "", "H\u2082O"},
      {"x^{ab}", "", "xab"},
      {"T = 5 \\textbf{K}", "latex", "T = 5 K"},
  };
  for (const auto& c : cases) EXPECT_EQ(rt::glance_text(c.text, c.format), c.want) << c.text;
}

namespace {

// Adjacent runs of one style joined, so that two spellings of the same
// styled text compare equal.
std::vector<TextRun> joined(const std::vector<TextRun>& runs) {
  std::vector<TextRun> out;
  for (const auto& r : runs) {
    // Formulas and raw commands are never merged: two formulas side by side are not one longer
    // formula. Bold "a" and bold "b" become one bold "ab".
    if (!out.empty() && !out.back().math && !r.math && out.back().raw == r.raw && out.back().script == r.script &&
        out.back().italic == r.italic && out.back().bold == r.bold && !r.raw) {
      out.back().text += r.text;
      continue;
    }
    out.push_back(r);
  }
  return out;
}

}  // namespace

// Whatever is typed, parsing never fails, and the canonical form parses
// back to the same styled text.
TEST(RichText, CanonicalFormRoundTripsAnyText) {
  // Commands come without braces, so the draw may complete them, leave them open or glue a letter
  // on, as in \foox. Each piece is whole UTF-8, so no text holds a broken character.
  const std::vector<std::string> pieces = {"\\",      "$",       "{",      "}",     "^",      "_",          "~",
                                           "a",       "b",       " ",      "\n",    "\\textbf", "\\textit", "\\(",
                                           "\\)",     "%",       "\u00e9", "中",    "\\foo",  "\\\\",       "$$",
                                           "\\textsuperscript", "\\textnormal", "\u00a0", "\\textbackslash", "x"};
  // The fixed seed makes the same texts on every run, so a failure can be repeated. Adding or
  // reordering pieces changes the texts drawn.
  uint32_t seed = 12345;
  auto next = [&seed] {
    // The product wraps modulo 2^32, which is defined for unsigned values. The upper bits are used
    // because the low bits of such a generator repeat quickly.
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7fff;
  };
  for (int n = 0; n < 3000; ++n) {
    std::string text;
    // Gives 0 to 11 pieces, so the empty text is tried too.
    int len = int(next() % 12);
    for (int k = 0; k < len; ++k) text += pieces[next() % pieces.size()];
    std::vector<TextRun> runs;
    // An exception ends the whole test here, while a mismatch further down is reported and the
    // loop goes on. `runs` is declared outside the macro because it is needed after it.
    ASSERT_NO_THROW(runs = rt::parse_runs(text, "latex")) << text;
    ASSERT_NO_THROW(rt::parse_runs(text)) << text;
    ASSERT_NO_THROW(rt::glance_text(text, "latex")) << text;
    std::string canonical = rt::serialize_latex(runs);
    // Both sides are joined first, since the canonical form may parse into differently split runs
    // of the same style.
    EXPECT_EQ(show(joined(rt::parse_runs(canonical, "latex"))), show(joined(runs)))
        << "text: " << text << "\ncanonical: " << canonical;
  }
}
