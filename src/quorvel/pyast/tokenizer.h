// The tokenizer of Python 3.13 source text (UTF-8, newlines as in the file):
// indentation, brackets, line continuations, numbers with underscores, all
// string prefixes and PEP 701 f-strings (FSTRING_START, FSTRING_MIDDLE,
// FSTRING_END with the replacement fields' own tokens between them), as
// Python's own `tokenize` module splits them. Usable on a whole file or on a
// fragment; positions are lines from 1 and UTF-8 byte columns from 0.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::pyast {

enum class Tok : uint8_t {
  EndMarker, Name, Number, String, Newline, Indent, Dedent, Op,
  FStringStart, FStringMiddle, FStringEnd, Comment, NL, Error
};

enum class Op : uint8_t {
  None, LPar, RPar, LSqb, RSqb, Colon, Comma, Semi, Plus, Minus, Star, Slash, VBar, Amper,
  Less, Greater, Equal, Dot, Percent, LBrace, RBrace, EqEqual, NotEqual, LessEqual,
  GreaterEqual, Tilde, Circumflex, LeftShift, RightShift, DoubleStar, PlusEqual, MinEqual,
  StarEqual, SlashEqual, PercentEqual, AmperEqual, VBarEqual, CircumflexEqual,
  LeftShiftEqual, RightShiftEqual, DoubleStarEqual, DoubleSlash, DoubleSlashEqual, At,
  AtEqual, RArrow, Ellipsis, ColonEqual, Exclamation
};

// Keywords of NAME tokens; the soft ones (match, case, type, _) come last.
enum class Kw : uint8_t {
  None, False, NoneKw, True, And, As, Assert, Async, Await, Break, Class, Continue, Def,
  Del, Elif, Else, Except, Finally, For, From, Global, If, Import, In, Is, Lambda,
  Nonlocal, Not, Or, Pass, Raise, Return, Try, While, With, Yield,
  Match, Case, Type, Underscore
};
inline bool is_hard_keyword(Kw k) { return k != Kw::None && k < Kw::Match; }

struct Token {
  Tok type = Tok::EndMarker;
  Op op = Op::None;
  Kw kw = Kw::None;
  uint32_t start = 0, end = 0;  // byte offsets into the text
  int32_t line = 0, col = 0, end_line = 0, end_col = 0;
};

enum class ErrorClass : uint8_t { SyntaxError, IndentationError, TabError };

struct TokenError {
  bool set = false;
  ErrorClass cls = ErrorClass::SyntaxError;
  std::string message;
  int line = 0, col = 0;  // where CPython reports it
};

struct TokenizeOptions {
  bool comments = false;  // also give COMMENT and NL tokens, as `tokenize` does
};

class Tokenizer {
 public:
  Tokenizer(std::string_view text, TokenizeOptions options = {});
  // The next token; after an error it gives a Tok::Error token and error() is set.
  Token next();
  const TokenError& error() const { return error_; }
  // Text of a token.
  std::string_view text(const Token& t) const { return src_.substr(t.start, t.end - t.start); }

 private:
  struct Paren { char ch; int line, col; };
  struct Mode {
    bool field;       // a replacement field (else the f-string's literal part)
    bool in_spec;     // field: scanning its format spec
    char quote;       // f-string: quote character
    bool triple, raw;
    size_t depth;     // field: paren-stack size including its '{'
    int line, col;    // f-string start
  };
  Token make(Tok type, size_t start, int line, int col);
  Token fail(std::string msg, int line, int col, ErrorClass cls = ErrorClass::SyntaxError);
  Token fstring_part();
  Token number(size_t start, int col);
  Token string(size_t start, int col, size_t prefix_len);
  bool indentation(Token& out);
  void newline_at(size_t pos) { ++line_; line_start_ = pos + 1; }
  int col_of(size_t pos) const { return static_cast<int>(pos - line_start_); }

  std::string_view src_;
  TokenizeOptions opt_;
  size_t pos_ = 0;
  size_t line_start_ = 0;
  int line_ = 1;
  bool at_bol_ = true;
  bool line_has_tokens_ = false;
  bool done_ = false;
  int pending_dedents_ = 0;
  std::vector<int> indents_{0}, altindents_{0};
  std::vector<Paren> parens_;
  std::vector<Mode> modes_;
  TokenError error_;
};

// Tokenizes a whole text; stops after the first error (the last token is then
// Tok::Error and `error` tells what and where).
std::vector<Token> tokenize(std::string_view text, TokenizeOptions options, TokenError* error);

}  // namespace quorvel::pyast
