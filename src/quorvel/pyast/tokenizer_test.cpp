// The tokenizer on its own, on fragments.
#include "quorvel/pyast/tokenizer.h"

#include <gtest/gtest.h>

namespace quorvel::pyast {
namespace {

// Supplies the first word of each line in listing(), so the strings here must match the expected
// lists below letter for letter.
const char* tok_name(Tok t) {
  switch (t) {
    case Tok::EndMarker: return "ENDMARKER";
    case Tok::Name: return "NAME";
    case Tok::Number: return "NUMBER";
    case Tok::String: return "STRING";
    case Tok::Newline: return "NEWLINE";
    case Tok::Indent: return "INDENT";
    case Tok::Dedent: return "DEDENT";
    case Tok::Op: return "OP";
    case Tok::FStringStart: return "FSTRING_START";
    case Tok::FStringMiddle: return "FSTRING_MIDDLE";
    case Tok::FStringEnd: return "FSTRING_END";
    case Tok::Comment: return "COMMENT";
    case Tok::NL: return "NL";
    case Tok::Error: return "ERRORTOKEN";
  }
  // Reached only by a value outside the enumerators, since each of those returns inside the
  // switch.
  return "?";
}

// "TYPE 'text' line,col-line,col" for each token, as Python's tokenize
// module would list them (columns here in bytes).
std::vector<std::string> listing(std::string_view src, bool comments = true) {
  // The tokenizer keeps a view of src, so the text behind src has to outlive tk and the slices
  // taken from it.
  Tokenizer tk(src, TokenizeOptions{comments});
  std::vector<std::string> out;
  for (;;) {
    Token t = tk.next();
    out.push_back(std::string(tok_name(t.type)) + " '" + std::string(tk.text(t)) + "' " + std::to_string(t.line) + "," +
                  std::to_string(t.col) + "-" + std::to_string(t.end_line) + "," + std::to_string(t.end_col));
    // The last token is pushed before this check, so a listing ends with its ENDMARKER or
    // ERRORTOKEN line.
    if (t.type == Tok::EndMarker || t.type == Tok::Error) break;
  }
  return out;
}

// The source is x = rf"a{{{b!r:>{"w"}}\n" with a backslash and an n, not a line break. Of the
// three braces, the first two stay doubled in the middle token and the third, at column 10, opens
// the field. The inner "w" reuses the outer quote without ending the f-string. The text has no
// final newline, so NEWLINE is empty yet spans columns 25 to 26.
TEST(PyastTokenizer, SplitsFStringsAsPep701Does) {
  const std::vector<std::string> want = {
      "NAME 'x' 1,0-1,1",          "OP '=' 1,2-1,3",          "FSTRING_START 'rf\"' 1,4-1,7",
      "FSTRING_MIDDLE 'a{{' 1,7-1,10", "OP '{' 1,10-1,11",      "NAME 'b' 1,11-1,12",
      "OP '!' 1,12-1,13",          "NAME 'r' 1,13-1,14",      "OP ':' 1,14-1,15",
      "FSTRING_MIDDLE '>' 1,15-1,16", "OP '{' 1,16-1,17",       "STRING '\"w\"' 1,17-1,20",
      "OP '}' 1,20-1,21",          "OP '}' 1,21-1,22",        "FSTRING_MIDDLE '\\n' 1,22-1,24",
      "FSTRING_END '\"' 1,24-1,25", "NEWLINE '' 1,25-1,26",    "ENDMARKER '' 2,0-2,0",
  };
  EXPECT_EQ(listing("x = rf\"a{{{b!r:>{\"w\"}}\\n\""), want);
}

TEST(PyastTokenizer, IndentationCommentsAndContinuations) {
  const std::vector<std::string> want = {
      "NAME 'if' 1,0-1,2",   "NAME 'a' 1,3-1,4",     "OP ':' 1,4-1,5",   "COMMENT '# c' 1,6-1,9",
      "NEWLINE '\n' 1,9-1,10", "NL '\n' 2,0-2,1",    "INDENT '    ' 3,0-3,4", "NAME 'b' 3,4-3,5",
      "OP '=' 3,6-3,7",      "OP '(' 3,8-3,9",       "NUMBER '1_000' 3,9-3,14", "NL '\n' 3,14-3,15",
      "NUMBER '0x_f' 4,6-4,10", "OP ')' 4,10-4,11",  "OP '+' 4,12-4,13", "NUMBER '1.5e-3j' 5,2-5,9",
      "NEWLINE '\n' 5,9-5,10", "DEDENT '' 6,0-6,0",  "NAME 'c' 6,0-6,1", "NEWLINE '' 6,1-6,2",
      "ENDMARKER '' 7,0-7,0",
  };
  EXPECT_EQ(listing("if a: # c\n\n    b = (1_000\n      0x_f) + \\\n  1.5e-3j\nc"), want);
}

TEST(PyastTokenizer, StringPrefixesAndFragments) {
  // Every prefix CPython accepts, in any case; a fragment without a newline.
  for (const char* p : {"r", "u", "R", "U", "b", "B", "br", "Rb", "bR", "f", "F", "fr", "Rf", "rF"}) {
    std::string src = std::string(p) + "'x'";
    auto l = listing(src, false);
    const bool f = std::string(p).find_first_of("fF") != std::string::npos;
    // The compared lengths are those of the two names: 13 for FSTRING_START and 6 for STRING.
    EXPECT_EQ(l[0].substr(0, f ? 13 : 6), f ? "FSTRING_START" : "STRING") << p;
  }
  // "ub" is no prefix: a name, then a string.
  EXPECT_EQ(listing("ub'x'", false)[0], "NAME 'ub' 1,0-1,2");
  // One err serves both calls; the expected messages differ, so a leftover first message would
  // fail the second check.
  TokenError err;
  tokenize("x = 'a\n", {}, &err);
  EXPECT_EQ(err.message, "unterminated string literal (detected at line 1)");
  // The closing quote arrives while the field opened by the brace is still open, so the error
  // concerns the brace and not the string.
  tokenize("f'{a'", {}, &err);
  EXPECT_EQ(err.message, "f-string: expecting '}'");
}

}  // namespace
}  // namespace quorvel::pyast
