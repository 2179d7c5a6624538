/*
 * Cuts Python source into tokens, one per call of next(), while tokenize() collects them up to the
 * end marker or the first error. The state that steers next() is a stack of indentation columns, a
 * stack of open brackets and a stack of f-string modes: literal text, or a replacement field
 * holding code. Outside f-string text, next() skips blanks and hands over to indentation(),
 * number() or string(); in literal text or a format spec it hands over to fstring_part(). A
 * field's brace lies on the bracket stack as well as in its mode, so the two must be pushed and
 * popped together.
 */
#include "quorvel/pyast/tokenizer.h"

#include "quorvel/pyast/unicode.h"

#include <cstdio>
#include <cstring>

namespace quorvel::pyast {

namespace {

// Counts brackets and the braces of f-string replacement fields alike, since both are pushed on
// parens_.
constexpr size_t kMaxParenLevel = 200;
// Compared with the size of the indentation stack, whose bottom entry for unindented code is
// included.
constexpr size_t kMaxIndent = 100;

// The length picks the few words worth comparing. match, case, type and _ are in the list too,
// though Python also allows them as plain names; the token stays a Name with kw set, so that
// choice is left open. Kw::None means no keyword, and the word None is Kw::NoneKw.
Kw keyword_of(std::string_view s) {
  switch (s.size()) {
    case 1: return s[0] == '_' ? Kw::Underscore : Kw::None;
    case 2:
      if (s == "as") return Kw::As;
      if (s == "if") return Kw::If;
      if (s == "in") return Kw::In;
      if (s == "is") return Kw::Is;
      if (s == "or") return Kw::Or;
      return Kw::None;
    case 3:
      if (s == "and") return Kw::And;
      if (s == "def") return Kw::Def;
      if (s == "del") return Kw::Del;
      if (s == "for") return Kw::For;
      if (s == "not") return Kw::Not;
      if (s == "try") return Kw::Try;
      return Kw::None;
    case 4:
      if (s == "None") return Kw::NoneKw;
      if (s == "True") return Kw::True;
      if (s == "elif") return Kw::Elif;
      if (s == "else") return Kw::Else;
      if (s == "from") return Kw::From;
      if (s == "pass") return Kw::Pass;
      if (s == "with") return Kw::With;
      if (s == "case") return Kw::Case;
      if (s == "type") return Kw::Type;
      return Kw::None;
    case 5:
      if (s == "False") return Kw::False;
      if (s == "async") return Kw::Async;
      if (s == "await") return Kw::Await;
      if (s == "break") return Kw::Break;
      if (s == "class") return Kw::Class;
      if (s == "raise") return Kw::Raise;
      if (s == "while") return Kw::While;
      if (s == "yield") return Kw::Yield;
      if (s == "match") return Kw::Match;
      return Kw::None;
    case 6:
      if (s == "assert") return Kw::Assert;
      if (s == "except") return Kw::Except;
      if (s == "global") return Kw::Global;
      if (s == "import") return Kw::Import;
      if (s == "lambda") return Kw::Lambda;
      if (s == "return") return Kw::Return;
      return Kw::None;
    case 7: return s == "finally" ? Kw::Finally : Kw::None;
    case 8:
      if (s == "continue") return Kw::Continue;
      if (s == "nonlocal") return Kw::Nonlocal;
      return Kw::None;
    default: return Kw::None;
  }
}

// Takes an unsigned char so that bytes of multi-byte characters compare as 0x80 and above and fail
// every range here.
inline bool is_ascii_ident_start(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
inline bool is_ascii_ident(unsigned char c) {
  return is_ascii_ident_start(c) || (c >= '0' && c <= '9');
}
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

Tokenizer::Tokenizer(std::string_view text, TokenizeOptions options) : src_(text), opt_(options) {}

// The end of the token is wherever pos_ and line_ stand now, so callers move past the text first.
// The start line and column are passed in because a multi-line string has already changed line_ by
// then. Offsets are stored in 32 bits, which bounds the size of the text.
Token Tokenizer::make(Tok type, size_t start, int line, int col) {
  Token t;
  t.type = type;
  t.start = static_cast<uint32_t>(start);
  t.end = static_cast<uint32_t>(pos_);
  t.line = line;
  t.col = col;
  t.end_line = line_;
  t.end_col = col_of(pos_);
  return t;
}

// The first error stays: later calls change neither message nor place. Setting done_ makes each
// further next() return an Error token again, so no caller can read on past it.
Token Tokenizer::fail(std::string msg, int line, int col, ErrorClass cls) {
  if (!error_.set) {
    error_.set = true;
    error_.cls = cls;
    error_.message = std::move(msg);
    error_.line = line;
    error_.col = col;
  }
  done_ = true;
  Token t;
  t.type = Tok::Error;
  t.start = t.end = static_cast<uint32_t>(pos_);
  t.line = t.end_line = line;
  t.col = t.end_col = col;
  return t;
}

// Measures the indentation of a new logical line; gives an INDENT, DEDENT,
// NL or COMMENT token in `out` when it has one to give.
bool Tokenizer::indentation(Token& out) {
  // Two widths are kept for one indentation: col moves a tab to the next multiple of 8, altcol
  // counts it as 1. Lines whose order depends on the tab size differ in one of them. A tab gives
  // (8, 1) and eight spaces (8, 8), so the two cannot be mixed as the same level.
  int col = 0, altcol = 0;
  size_t p = pos_;
  for (; p < src_.size(); ++p) {
    char c = src_[p];
    if (c == ' ') { ++col; ++altcol; }
    else if (c == '\t') { col = (col / 8 + 1) * 8; altcol = altcol + 1; }
    else if (c == '\f') { col = altcol = 0; }
    else break;
  }
  pos_ = p;
  const char c = p < src_.size() ? src_[p] : '\0';
  if (c == '#' || c == '\n' || (c == '\\' && p + 1 < src_.size() && src_[p + 1] == '\n' && false)) {
    // A blank or comment-only line: no indentation change.
    if (c == '#') {
      size_t s = pos_;
      while (pos_ < src_.size() && src_[pos_] != '\n') ++pos_;
      // at_bol_ is still set and pos_ stands on the newline, so the next call comes back here and
      // gives the NL token.
      if (opt_.comments) {
        out = make(Tok::Comment, s, line_, col_of(s));
        return true;
      }
    }
    if (pos_ < src_.size()) {
      size_t s = pos_;
      int col0 = col_of(s);
      // The token is made before newline_at moves the line count, and its end is then set by hand
      // to one column after the newline on the same line.
      ++pos_;
      Token nl = make(Tok::NL, s, line_, col0);
      nl.end_line = line_;
      nl.end_col = col0 + 1;
      newline_at(s);
      if (opt_.comments) {
        out = nl;
        return true;
      }
      return false;  // at_bol_ stays set
    }
    // Reached when the text ends in a comment without a newline. Were the flag left set, next()
    // would take this for a consumed blank line and loop forever.
    at_bol_ = false;
    return false;
  }
  at_bol_ = false;
  if (p >= src_.size()) return false;  // EOF after spaces: handled by the caller
  if (col == indents_.back()) {
    if (altcol != altindents_.back())
      { out = fail("inconsistent use of tabs and spaces in indentation", line_, 0, ErrorClass::TabError); return true; }
    return false;
  }
  // A deeper line must be deeper in both widths. After eight spaces (8, 8), a tab and a space give
  // (9, 2), which is deeper only with wide tabs, and that is a TabError.
  if (col > indents_.back()) {
    if (indents_.size() >= kMaxIndent)
      { out = fail("too many levels of indentation", line_, 0, ErrorClass::IndentationError); return true; }
    if (altcol <= altindents_.back())
      { out = fail("inconsistent use of tabs and spaces in indentation", line_, 0, ErrorClass::TabError); return true; }
    indents_.push_back(col);
    altindents_.push_back(altcol);
    out = make(Tok::Indent, line_start_, line_, 0);
    return true;
  }
  // One line can close several levels. With 0, 4, 8 on the stack, a line at column 0 pops two and
  // counts two dedents; one is returned below and next() hands out the other. A line at column 2
  // pops the same two, finds 0 and is refused.
  while (indents_.size() > 1 && col < indents_.back()) {
    indents_.pop_back();
    altindents_.pop_back();
    ++pending_dedents_;
  }
  if (col != indents_.back())
    { out = fail("unindent does not match any outer indentation level", line_, col_of(p), ErrorClass::IndentationError); return true; }
  if (altcol != altindents_.back())
    { out = fail("inconsistent use of tabs and spaces in indentation", line_, 0, ErrorClass::TabError); return true; }
  --pending_dedents_;
  out = make(Tok::Dedent, pos_, line_, col_of(pos_));
  return true;
}

// The order of the checks matters. A finished stream repeats its last answer, owed dedents come
// before any new text is read, and f-string text is taken before the general loop, which would
// skip its spaces and read # as a comment.
Token Tokenizer::next() {
  if (done_) {
    if (error_.set) return fail(error_.message, error_.line, error_.col, error_.cls);
    return make(Tok::EndMarker, pos_, line_, col_of(pos_));
  }
  if (pending_dedents_ > 0) {
    --pending_dedents_;
    return make(Tok::Dedent, pos_, line_, col_of(pos_));
  }
  // A field whose format spec has begun is read as text again, until its closing brace or a nested
  // field.
  if (!modes_.empty()) {
    const Mode& m = modes_.back();
    if (!m.field || m.in_spec) return fstring_part();
  }
  for (;;) {
    // Inside brackets a line's leading spaces mean nothing, so indentation is measured only when
    // none are open.
    if (at_bol_ && parens_.empty()) {
      Token t;
      if (indentation(t)) return t;
      if (at_bol_) continue;  // a blank line was consumed
    }
    // Spaces between tokens.
    while (pos_ < src_.size() && (src_[pos_] == ' ' || src_[pos_] == '\t' || src_[pos_] == '\f')) ++pos_;
    if (pos_ >= src_.size()) {
      // Looked at before parens_: an open field has its brace there too, and would otherwise be
      // reported as a bracket that was never closed.
      if (!modes_.empty()) {
        const Mode* fs = nullptr;
        for (auto it = modes_.rbegin(); it != modes_.rend(); ++it)
          if (!it->field) { fs = &*it; break; }
        if (modes_.back().field) return fail("f-string: expecting '}'", line_, col_of(pos_));
        return fail(fs && fs->triple ? "unterminated triple-quoted f-string literal (detected at line " + std::to_string(line_) + ")"
                                     : "unterminated f-string literal (detected at line " + std::to_string(line_) + ")",
                    fs ? fs->line : line_, fs ? fs->col : 0);
      }
      if (!parens_.empty()) {
        const Paren& p = parens_.back();
        return fail(std::string("'") + p.ch + "' was never closed", p.line, p.col);
      }
      // The end of the text is unwound one token per call: first a missing Newline, then a Dedent
      // for each level still open, then the end marker. Clearing line_has_tokens_ keeps the
      // Newline from coming twice.
      if (line_has_tokens_) {
        // The newline the last line lacks; what follows is on the next line.
        line_has_tokens_ = false;
        Token t = make(Tok::Newline, pos_, line_, col_of(pos_));
        t.end_col = t.col + 1;
        ++line_;
        line_start_ = pos_;
        return t;
      }
      if (indents_.size() > 1) {
        indents_.pop_back();
        altindents_.pop_back();
        return make(Tok::Dedent, pos_, line_, col_of(pos_));
      }
      done_ = true;
      return make(Tok::EndMarker, pos_, line_, col_of(pos_));
    }
    const size_t start = pos_;
    const int col = col_of(start);
    const unsigned char c = static_cast<unsigned char>(src_[pos_]);
    if (c == '#') {
      while (pos_ < src_.size() && src_[pos_] != '\n') ++pos_;
      if (opt_.comments) return make(Tok::Comment, start, line_, col);
      continue;
    }
    if (c == '\n') {
      ++pos_;
      // Only a line break outside brackets and after some token ends a statement. Others are NL,
      // and are dropped unless comments are wanted.
      Token t = make(parens_.empty() && line_has_tokens_ ? Tok::Newline : Tok::NL, start, line_, col);
      t.end_line = line_;
      t.end_col = col + 1;
      newline_at(start);
      // Left unset inside brackets, so the following line's indentation is skipped as plain space.
      if (parens_.empty()) at_bol_ = true;
      if (t.type == Tok::Newline) {
        line_has_tokens_ = false;
        return t;
      }
      if (opt_.comments) return t;
      continue;
    }
    // A backslash joins lines only when the newline follows directly. at_bol_ is not set here, so
    // the next line's indentation does not count.
    if (c == '\\') {
      if (pos_ + 1 < src_.size() && src_[pos_ + 1] == '\n') {
        pos_ += 2;
        newline_at(pos_ - 1);
        // newline_at has already moved to the next line, hence line_ - 1 to point at the
        // backslash.
        if (pos_ >= src_.size()) return fail("unexpected EOF while parsing", line_ - 1, col);
        continue;
      }
      if (pos_ + 1 >= src_.size()) return fail("unexpected EOF while parsing", line_, col + 1);
      return fail("unexpected character after line continuation character", line_, col + 1);
    }
    // Set after comments, newlines and continuations are dealt with, so that none of them makes a
    // line count as a statement.
    line_has_tokens_ = true;
    // Names, keywords and string prefixes.
    if (is_ascii_ident_start(c) || c >= 0x80) {
      bool ascii = true;
      while (pos_ < src_.size()) {
        unsigned char d = static_cast<unsigned char>(src_[pos_]);
        if (is_ascii_ident(d)) { ++pos_; continue; }
        if (d < 0x80) break;
        uint32_t cp;
        size_t n = decode_utf8(src_, pos_, &cp);
        // The first character must be able to start a name, later ones only to continue it. A
        // character that cannot continue ends the name, and the next call judges it as the start
        // of a new token.
        bool ok = pos_ == start ? is_xid_start(cp) : is_xid_continue(cp);
        if (!ok) {
          if (pos_ == start || !is_xid_continue(cp)) {
            if (pos_ > start) break;
            char buf[64];
            if (is_printable(cp)) {
              std::snprintf(buf, sizeof buf, "' (U+%04X)", cp);
              return fail("invalid character '" + std::string(src_.substr(pos_, n)) + buf, line_, col_of(pos_));
            }
            std::snprintf(buf, sizeof buf, "invalid non-printable character U+%04X", cp);
            return fail(buf, line_, col_of(pos_));
          }
        }
        ascii = false;
        pos_ += n;
      }
      // A name of one or two ASCII letters directly before a quote may be a string prefix.
      if (pos_ < src_.size() && (src_[pos_] == '"' || src_[pos_] == '\'') && ascii && pos_ - start <= 2) {
        bool r = false, b = false, u = false, f = false, ok = true;
        for (size_t k = start; k < pos_; ++k) {
          // Setting bit 0x20 lowers a letter, so Rb and rB count alike. A repeated letter, u with
          // any other, or b with f is no prefix: bu"x" gives the Name bu and then a String.
          char ch = static_cast<char>(src_[k] | 0x20);
          if (ch == 'r' && !r) r = true;
          else if (ch == 'b' && !b) b = true;
          else if (ch == 'u' && !u) u = true;
          else if (ch == 'f' && !f) f = true;
          else ok = false;
        }
        if (u && (r || b || f)) ok = false;
        if (b && f) ok = false;
        if (ok) return string(start, col, pos_ - start);
      }
      Token t = make(Tok::Name, start, line_, col);
      // The keywords are all ASCII, so a name with other characters is not looked up.
      if (ascii) t.kw = keyword_of(src_.substr(start, pos_ - start));
      return t;
    }
    if (is_digit(static_cast<char>(c)) ||
        (c == '.' && pos_ + 1 < src_.size() && is_digit(src_[pos_ + 1])))
      return number(start, col);
    if (c == '"' || c == '\'') return string(start, col, 0);

    // Operators.
    auto at = [&](size_t k) -> char { return pos_ + k < src_.size() ? src_[pos_ + k] : '\0'; };
    Op op = Op::None;
    size_t len = 1;
    // Both are '\0' past the end of the text, so the longest match needs no bounds tests. For
    // "**=" the three-character operator is tried first, then "**", then "*".
    const char c1 = at(1), c2 = at(2);
    switch (c) {
      case '(': op = Op::LPar; break;
      case ')': op = Op::RPar; break;
      case '[': op = Op::LSqb; break;
      case ']': op = Op::RSqb; break;
      case '{': op = Op::LBrace; break;
      case '}': op = Op::RBrace; break;
      case ',': op = Op::Comma; break;
      case ';': op = Op::Semi; break;
      case '~': op = Op::Tilde; break;
      // In f"{x:=5}" only the field's own brace is open, so this is a Colon and the spec is "=5".
      // In f"{(x:=5)}" the parenthesis makes the stack deeper than the field's depth, and := is
      // one operator.
      case ':':
        // At the top of a replacement field ':' starts the format spec, even before '='.
        if (c1 == '=' && !(!modes_.empty() && modes_.back().field && parens_.size() == modes_.back().depth)) {
          op = Op::ColonEqual;
          len = 2;
        } else {
          op = Op::Colon;
        }
        break;
      case '+': if (c1 == '=') { op = Op::PlusEqual; len = 2; } else op = Op::Plus; break;
      case '-':
        if (c1 == '=') { op = Op::MinEqual; len = 2; }
        else if (c1 == '>') { op = Op::RArrow; len = 2; }
        else op = Op::Minus;
        break;
      case '*':
        if (c1 == '*') {
          if (c2 == '=') { op = Op::DoubleStarEqual; len = 3; } else { op = Op::DoubleStar; len = 2; }
        } else if (c1 == '=') { op = Op::StarEqual; len = 2; } else op = Op::Star;
        break;
      case '/':
        if (c1 == '/') {
          if (c2 == '=') { op = Op::DoubleSlashEqual; len = 3; } else { op = Op::DoubleSlash; len = 2; }
        } else if (c1 == '=') { op = Op::SlashEqual; len = 2; } else op = Op::Slash;
        break;
      case '|': if (c1 == '=') { op = Op::VBarEqual; len = 2; } else op = Op::VBar; break;
      case '&': if (c1 == '=') { op = Op::AmperEqual; len = 2; } else op = Op::Amper; break;
      case '^': if (c1 == '=') { op = Op::CircumflexEqual; len = 2; } else op = Op::Circumflex; break;
      case '%': if (c1 == '=') { op = Op::PercentEqual; len = 2; } else op = Op::Percent; break;
      case '@': if (c1 == '=') { op = Op::AtEqual; len = 2; } else op = Op::At; break;
      case '=': if (c1 == '=') { op = Op::EqEqual; len = 2; } else op = Op::Equal; break;
      case '!': if (c1 == '=') { op = Op::NotEqual; len = 2; } else op = Op::Exclamation; break;
      case '<':
        if (c1 == '<') {
          if (c2 == '=') { op = Op::LeftShiftEqual; len = 3; } else { op = Op::LeftShift; len = 2; }
        } else if (c1 == '=') { op = Op::LessEqual; len = 2; }
        else if (c1 == '>') { op = Op::NotEqual; len = 2; }  // "<>" is refused by the parser
        else op = Op::Less;
        break;
      case '>':
        if (c1 == '>') {
          if (c2 == '=') { op = Op::RightShiftEqual; len = 3; } else { op = Op::RightShift; len = 2; }
        } else if (c1 == '=') { op = Op::GreaterEqual; len = 2; } else op = Op::Greater;
        break;
      // Two dots alone are not an operator, so ".." gives two Dot tokens.
      case '.':
        if (c1 == '.' && c2 == '.') { op = Op::Ellipsis; len = 3; } else op = Op::Dot;
        break;
      default: break;
    }
    if (op == Op::None) {
      char buf[64];
      if (c == '$' || c == '?' || c == '`') {
        // CPython gives an ERRORTOKEN here and the parser says "invalid syntax".
        pos_ += 1;
        Token t = make(Tok::Op, start, line_, col);
        t.op = Op::None;
        return t;
      }
      if (c < 0x20 || c == 0x7f) {
        std::snprintf(buf, sizeof buf, "invalid non-printable character U+%04X", c);
        return fail(buf, line_, col);
      }
      std::snprintf(buf, sizeof buf, "invalid character '%c' (U+%04X)", c, c);
      return fail(buf, line_, col);
    }
    pos_ += len;
    if (op == Op::LPar || op == Op::LSqb || op == Op::LBrace) {
      // Tested before the push, so 200 brackets may be open at once and the next one is refused.
      if (parens_.size() >= kMaxParenLevel) return fail("too many nested parentheses", line_, col);
      parens_.push_back({static_cast<char>(c), line_, col});
    } else if (op == Op::RPar || op == Op::RSqb || op == Op::RBrace) {
      // With the stack at the field's depth, this brace closes the field itself. Both entries are
      // popped, and the next call goes on with the text or spec around the field.
      if (!modes_.empty() && modes_.back().field && parens_.size() == modes_.back().depth && op == Op::RBrace) {
        parens_.pop_back();
        modes_.pop_back();
        Token t = make(Tok::Op, start, line_, col);
        t.op = op;
        return t;
      }
      // A closing bracket of another kind must not take away the field's brace: f"{a)}" stops here
      // with the f-string form of the message.
      if (parens_.empty() || (!modes_.empty() && modes_.back().field && parens_.size() == modes_.back().depth)) {
        if (!parens_.empty()) return fail("f-string: unmatched '" + std::string(1, static_cast<char>(c)) + "'", line_, col);
        return fail(std::string("unmatched '") + static_cast<char>(c) + "'", line_, col);
      }
      const Paren open = parens_.back();
      const char want = open.ch == '(' ? ')' : open.ch == '[' ? ']' : '}';
      if (want != static_cast<char>(c)) {
        std::string msg = std::string("closing parenthesis '") + static_cast<char>(c) +
                          "' does not match opening parenthesis '" + open.ch + "'";
        if (open.line != line_) msg += " on line " + std::to_string(open.line);
        return fail(msg, line_, col);
      }
      parens_.pop_back();
    } else if (op == Op::Colon && !modes_.empty() && modes_.back().field &&
               parens_.size() == modes_.back().depth) {
      // From the next call on, the field is read by fstring_part. A colon inside brackets, as in
      // f"{d[1:2]}", does not get here because the stack is deeper than the field.
      modes_.back().in_spec = true;
    }
    Token t = make(Tok::Op, start, line_, col);
    t.op = op;
    return t;
  }
}

// Called with pos_ on the first character, a digit or a dot before a digit. The text is only
// checked and measured here; parse_number makes the value.
Token Tokenizer::number(size_t start, int col) {
  auto at = [&](size_t p) -> char { return p < src_.size() ? src_[p] : '\0'; };
  auto digits = [&](bool (*ok)(char)) -> bool {
    // digits with single underscores between them; false on a misplaced '_'
    for (;;) {
      while (ok(at(pos_))) ++pos_;
      if (at(pos_) != '_') return true;
      ++pos_;
      if (!ok(at(pos_))) return false;
    }
  };
  auto end_check = [&](const char* kind) -> bool {
    // A number directly followed by a name is refused, except for the
    // keywords CPython still accepts there ("1if x else y").
    unsigned char c = static_cast<unsigned char>(at(pos_));
    if (!(is_ascii_ident_start(c) || is_digit(static_cast<char>(c)) || c >= 0x80)) return true;
    static const char* const allowed[] = {"and", "else", "for", "if", "in", "is", "not", "or"};
    // Only the beginning is compared, so a longer name may follow. In "0xfor x" the hex digits
    // stop after f, "or" is accepted here, and the tokens are 0xf, or, x.
    for (const char* kw : allowed) {
      size_t n = std::strlen(kw);
      if (src_.compare(pos_, n, kw) == 0) return true;
    }
    (void)kind;
    return false;
  };
  auto bad = [&](const std::string& kind) {
    return fail("invalid " + kind + " literal", line_, col_of(start));
  };
  char c = at(pos_);
  if (c == '0' && (at(pos_ + 1) == 'x' || at(pos_ + 1) == 'X')) {
    pos_ += 2;
    // One underscore may stand between the prefix and the first digit, as in 0x_ff.
    if (at(pos_) == '_') ++pos_;
    if (!is_hex(at(pos_))) return fail("invalid hexadecimal literal", line_, col_of(pos_ - 1));
    if (!digits(is_hex)) return fail("invalid hexadecimal literal", line_, col_of(pos_ - 1));
    if (!end_check("hexadecimal")) return bad("hexadecimal");
  } else if (c == '0' && (at(pos_ + 1) == 'o' || at(pos_ + 1) == 'O' || at(pos_ + 1) == 'b' || at(pos_ + 1) == 'B')) {
    const bool octal = (at(pos_ + 1) | 0x20) == 'o';
    const std::string kind = octal ? "octal" : "binary";
    // The unary plus turns each lambda into a plain function pointer, which gives the two branches
    // one type and matches what digits() takes.
    auto okd = octal ? +[](char ch) { return ch >= '0' && ch <= '7'; } : +[](char ch) { return ch == '0' || ch == '1'; };
    pos_ += 2;
    if (at(pos_) == '_') ++pos_;
    if (!okd(at(pos_))) {
      if (is_digit(at(pos_)))
        return fail("invalid digit '" + std::string(1, at(pos_)) + "' in " + kind + " literal", line_, col_of(pos_));
      return fail("invalid " + kind + " literal", line_, col_of(pos_ - 1));
    }
    if (!digits(okd)) return fail("invalid " + kind + " literal", line_, col_of(pos_ - 1));
    // A digit too large for the base stops digits() without an error, so it is caught here: 0o18
    // reports the 8.
    if (is_digit(at(pos_)))
      return fail("invalid digit '" + std::string(1, at(pos_)) + "' in " + kind + " literal", line_, col_of(pos_));
    if (!end_check(kind.c_str())) return bad(kind);
  } else {
    bool is_float = false;
    bool leading_zero_problem = false;
    if (c != '.') {
      if (c == '0') {
        // Zeros only, unless this turns out to be a float or imaginary.
        while (at(pos_) == '0' || (at(pos_) == '_' && at(pos_ + 1) == '0')) pos_ += at(pos_) == '_' ? 2 : 1;
        if (at(pos_) == '_') return fail("invalid decimal literal", line_, col_of(pos_ + 1));
        // A non-zero digit after leading zeros is not refused at once, because 012.5 and 012j are
        // valid while 012 is not. The flag is settled once the whole number is read.
        if (is_digit(at(pos_))) {
          leading_zero_problem = true;
          if (!digits(is_digit)) return fail("invalid decimal literal", line_, col_of(pos_));
        }
      } else if (!digits(is_digit)) {
        return fail("invalid decimal literal", line_, col_of(pos_));
      }
    }
    if (at(pos_) == '.') {
      is_float = true;
      ++pos_;
      // Digits after the dot are optional, so "1." is a float.
      if (is_digit(at(pos_)) && !digits(is_digit)) return fail("invalid decimal literal", line_, col_of(pos_));
    }
    if (at(pos_) == 'e' || at(pos_) == 'E') {
      // An e belongs to the number only if a digit follows, perhaps after a sign. In "1else"
      // nothing fits, so pos_ goes back to the e and end_check accepts the keyword; "1e+" goes
      // back as well and is refused.
      size_t save = pos_;
      ++pos_;
      if (at(pos_) == '+' || at(pos_) == '-') ++pos_;
      if (is_digit(at(pos_))) {
        is_float = true;
        if (!digits(is_digit)) return fail("invalid decimal literal", line_, col_of(pos_));
      } else {
        pos_ = save;
        if (!end_check("decimal")) return fail("invalid decimal literal", line_, col_of(start));
      }
    }
    if (at(pos_) == 'j' || at(pos_) == 'J') {
      ++pos_;
      // Not a float, but leading zeros are allowed for imaginary numbers too.
      is_float = true;
    }
    if (leading_zero_problem && !is_float)
      return fail("leading zeros in decimal integer literals are not permitted; use an 0o prefix for octal integers",
                  line_, col_of(start));
    if (!end_check("decimal")) return bad("decimal");
  }
  Token t = make(Tok::Number, start, line_, col);
  return t;
}

// Entered with pos_ on the opening quote, after any prefix, which the caller has checked. A plain
// string is read to its end and returned as one token with prefix and quotes, escapes untouched.
// For an f-string only the opening is consumed.
Token Tokenizer::string(size_t start, int col, size_t prefix_len) {
  const int line0 = line_;
  bool raw = false, fstr = false;
  for (size_t k = start; k < start + prefix_len; ++k) {
    char ch = static_cast<char>(src_[k] | 0x20);
    if (ch == 'r') raw = true;
    if (ch == 'f') fstr = true;
  }
  const char q = src_[pos_];
  // Two quotes with something else behind them are an empty string: the opening takes one, and the
  // loop below finds the other at once.
  bool triple = pos_ + 2 < src_.size() && src_[pos_ + 1] == q && src_[pos_ + 2] == q;
  pos_ += triple ? 3 : 1;
  if (fstr) {
    Mode m{};
    m.field = false;
    m.quote = q;
    m.triple = triple;
    m.raw = raw;
    m.line = line0;
    m.col = col;
    // This mode makes the following next() calls read literal text until the closing quote pops
    // it. Line and column are kept for the message about an unterminated f-string.
    modes_.push_back(m);
    Token t = make(Tok::FStringStart, start, line0, col);
    return t;
  }
  // An unclosed string inside a replacement field is reported as a field without its closing
  // brace.
  const bool in_field = !modes_.empty() && modes_.back().field;
  for (;;) {
    if (pos_ >= src_.size()) {
      if (in_field) return fail("f-string: expecting '}'", line0, col);
      const int at_line = line_ - (!src_.empty() && src_.back() == '\n' ? 1 : 0);
      if (triple)
        return fail("unterminated triple-quoted string literal (detected at line " + std::to_string(at_line) + ")", line0, col);
      return fail("unterminated string literal (detected at line " + std::to_string(at_line) + ")", line0, col);
    }
    char ch = src_[pos_];
    if (ch == q) {
      if (!triple) { ++pos_; break; }
      if (pos_ + 2 < src_.size() + 0 && src_[pos_ + 1] == q && src_[pos_ + 2] == q) { pos_ += 3; break; }
      ++pos_;
      continue;
    }
    if (ch == '\n') {
      if (!triple && in_field) return fail("f-string: expecting '}'", line0, col);
      if (!triple) return fail("unterminated string literal (detected at line " + std::to_string(line_) + ")", line0, col);
      newline_at(pos_);
      ++pos_;
      continue;
    }
    // The character after a backslash is passed over whatever it is, in raw strings too, so r"\""
    // does not end at the middle quote. An escaped newline must still be counted as a line, and is
    // allowed with single quotes.
    if (ch == '\\' && pos_ + 1 < src_.size()) {
      if (src_[pos_ + 1] == '\n') newline_at(pos_ + 1);
      pos_ += 2;
      continue;
    }
    ++pos_;
  }
  return make(Tok::String, start, line0, col);
}

// The literal text of an f-string or of a format spec, up to the next
// replacement field, the closing brace of the format spec, or the closing quote.
Token Tokenizer::fstring_part() {
  // Finds the f-string the text belongs to. In a format spec the top mode is the field, so the
  // search goes down to the nearest literal mode for its quotes and raw flag.
  Mode* fs = nullptr;
  for (auto it = modes_.rbegin(); it != modes_.rend(); ++it)
    if (!it->field) { fs = &*it; break; }
  const bool in_spec = modes_.back().field;
  // Copied out first, as fs points into modes_ and must not be used once the stack is pushed or
  // popped below.
  const char q = fs->quote;
  const bool triple = fs->triple, raw = fs->raw;
  const size_t start = pos_;
  const int line0 = line_, col0 = col_of(start);
  auto at = [&](size_t p) -> char { return p < src_.size() ? src_[p] : '\0'; };
  auto middle = [&]() { return make(Tok::FStringMiddle, start, line0, col0); };
  for (;;) {
    if (pos_ >= src_.size()) {
      if (in_spec) return fail("f-string: expecting '}'", line_, col_of(pos_));
      return fail(triple ? "unterminated triple-quoted f-string literal (detected at line " + std::to_string(line_) + ")"
                         : "unterminated f-string literal (detected at line " + std::to_string(line_) + ")",
                  fs->line, fs->col);
    }
    const char c = src_[pos_];
    if (c == q && (!triple || (at(pos_ + 1) == q && at(pos_ + 2) == q))) {
      // Text before a delimiter is returned first with pos_ left on the delimiter, and the next
      // call finds nothing before it and handles it. So f"a{x}b" gives the start, a, {, x, }, b
      // and the end. The braces below work the same way.
      if (pos_ > start) return middle();
      if (in_spec) return fail("f-string: expecting '}'", line_, col_of(pos_));
      pos_ += triple ? 3 : 1;
      modes_.pop_back();
      return make(Tok::FStringEnd, start, line0, col0);
    }
    if (c == '\n') {
      if (!triple) {
        if (in_spec) return fail("f-string: expecting '}'", line_, col_of(pos_));
        return fail("unterminated f-string literal (detected at line " + std::to_string(line_) + ")", fs->line, fs->col);
      }
      newline_at(pos_);
      ++pos_;
      continue;
    }
    if (c == '\\') {
      char n = at(pos_ + 1);
      // The braces of a named character do not open a field, so the whole escape is passed over.
      // Without a closing brace before the quote or the line's end, the brace is treated as a
      // field after all.
      if (!raw && n == 'N' && at(pos_ + 2) == '{') {
        size_t p = pos_ + 3;
        while (p < src_.size() && src_[p] != '}' && src_[p] != q && src_[p] != '\n') ++p;
        if (at(p) == '}') { pos_ = p + 1; continue; }
      }
      // A backslash does not escape a brace. Only the backslash is passed, and the loop then sees
      // the brace as a delimiter.
      if (n == '{' || n == '}' || n == '\0') { ++pos_; continue; }
      if (n == '\n') newline_at(pos_ + 1);
      pos_ += 2;
      continue;
    }
    if (c == '{') {
      // Both braces stay in the token's text, and decode_string_body makes one of them. In a
      // format spec there is no doubling, so each { opens a nested field.
      if (at(pos_ + 1) == '{' && !in_spec) { pos_ += 2; continue; }
      if (pos_ > start) return middle();
      if (parens_.size() >= kMaxParenLevel) return fail("too many nested parentheses", line_, col0);
      ++pos_;
      parens_.push_back({'{', line_, col0});
      Mode m{};
      m.field = true;
      // Taken after the push, so the depth includes the field's own brace. While parens_ has this
      // size, next() knows it is at the field's top level.
      m.depth = parens_.size();
      modes_.push_back(m);
      Token t = make(Tok::Op, start, line0, col0);
      t.op = Op::LBrace;
      return t;
    }
    if (c == '}') {
      if (!in_spec) {
        if (at(pos_ + 1) == '}') { pos_ += 2; continue; }
        return fail("f-string: single '}' is not allowed", line_, col_of(pos_));
      }
      if (pos_ > start) return middle();
      ++pos_;
      // Ends a field that has a format spec; one without a spec is closed in next(). Popping the
      // mode drops its in_spec flag too, and reading goes on in the text or outer spec below.
      parens_.pop_back();
      modes_.pop_back();
      Token t = make(Tok::Op, start, line0, col0);
      t.op = Op::RBrace;
      return t;
    }
    ++pos_;
  }
}

std::vector<Token> tokenize(std::string_view text, TokenizeOptions options, TokenError* error) {
  Tokenizer tk(text, options);
  std::vector<Token> out;
  // A guess of one token per four bytes, to save regrowth; it sets no limit.
  out.reserve(text.size() / 4 + 16);
  for (;;) {
    out.push_back(tk.next());
    const Tok t = out.back().type;
    // The end marker or Error is pushed before the loop stops, so the result is never empty and
    // its last token tells how reading ended.
    if (t == Tok::EndMarker || t == Tok::Error) break;
  }
  // Written on success as well, so a caller's old error is replaced; a null pointer is allowed.
  if (error) *error = tk.error();
  return out;
}

}  // namespace quorvel::pyast
