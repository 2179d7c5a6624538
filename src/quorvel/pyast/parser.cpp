// Recursive descent over the token array, following the PEG grammar of
// CPython 3.13 rule by rule where it matters for the tree and positions:
// every node spans from the first to the last token of the rule that built
// it (so `(a).b` starts at the parenthesis), as CPython's EXTRA does.
#include "quorvel/pyast/parser.h"

#include "quorvel/pyast/strings.h"
#include "quorvel/pyast/unicode.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace quorvel::pyast {

namespace {

// Thrown to abandon a parse and turned into a Refusal by parse_text_unguarded. Four speculative
// parses (the comma hint, parenthesised with items, the match subject, the '=' hint) also catch it
// to back out, but they rethrow when kind is Depth, so that too much nesting ends the whole parse
// instead of being retried as other syntax.
struct ParseError {
  RefusalKind kind;
  ErrorClass cls;
  std::string message;
  // Lines count from 1, as char_offset expects. A depth error carries 0 and 0 because it has no
  // place in the text.
  int line, col;  // col: byte column from 0
  // True when the message is the tokenizer's own, met by the parser at its error token. The final
  // choice between parser and tokenizer errors is skipped in that case.
  bool from_tokenizer = false;
  // Filled by raise() with the token index at the time of the throw, and read back through
  // line_after to judge whether an open bracket had been left behind on an earlier line.
  size_t token = 0;  // where the parser stood
};

// One method per grammar rule, each reading tokens from p_ and leaving p_ on the first token it
// did not take. Nodes live in the arena. Child lists of unknown length are collected on the shared
// stack scratch_: a method notes its size, pushes children, and cuts its own part off with take().
// Calls go from statements through expression(), boolop(), comparison(), binary(), factor() and
// power() down to atom(), which re-enters the top for bracketed content. Errors leave by
// exception, so the methods return no status.
class Parser {
 public:
  // src, tokerr and arena are held by view or reference and have to outlive the parser. The token
  // vector is moved in and is not changed afterwards, so references to its elements stay valid
  // while p_ moves.
  Parser(std::string_view src, std::vector<Token>&& toks, const TokenError& tokerr, Arena& arena)
      : src_(src), t_(std::move(toks)), tokerr_(tokerr), a_(arena) {}

  // Parses a whole module. The loop ends at EndMarker, so an empty text gives a Module with an
  // empty body. Stray NEWLINE tokens between statements are stepped over here because
  // statement_into would reject them.
  Node* file() {
    const size_t start = p_;
    size_t m = scratch_.size();
    while (tok().type != Tok::EndMarker) {
      if (tok().type == Tok::Newline) { ++p_; continue; }
      statement_into();
    }
    (void)start;
    Node* n = a_.node(Kind::Module);
    n->fields()[Module_f::body].list = take(m);
    return n;
  }

  // The line of the token after `index`: how far CPython has read when it
  // fails there, which decides whether an open bracket is reported.
  int line_after(size_t index) const { return t_[std::min(index + 1, t_.size() - 1)].line; }

  // Parses a single expression, or an unparenthesised tuple, for eval mode. Newlines after it are
  // allowed; anything else that follows is an error, so "a; b" fails at the semicolon.
  Node* eval_input() {
    Node* e = star_expressions();
    while (tok().type == Tok::Newline) ++p_;
    if (tok().type != Tok::EndMarker) generic_error();
    Node* n = a_.node(Kind::Expression);
    n->fields()[Expression_f::body].node = e;
    return n;
  }

 private:
  // ---- tokens ----
  const Token& tok() const { return t_[p_]; }
  // Clamped to the last token, so looking past the end yields that token again instead of reading
  // out of bounds.
  const Token& peek(size_t k = 1) const { return t_[std::min(p_ + k, t_.size() - 1)]; }
  bool is_op(Op o) const { return t_[p_].type == Tok::Op && t_[p_].op == o; }
  // Returns false for an index past the end, which lets callers look ahead with p_ + 1 or p_ + 2
  // without a check of their own.
  bool is_op_at(size_t i, Op o) const { return i < t_.size() && t_[i].type == Tok::Op && t_[i].op == o; }
  bool is_kw(Kw k) const { return t_[p_].type == Tok::Name && t_[p_].kw == k; }
  bool is_kw_at(size_t i, Kw k) const { return i < t_.size() && t_[i].type == Tok::Name && t_[i].kw == k; }
  // Steps over the token only on a match. On false p_ is unchanged, so calls can be chained to try
  // alternatives.
  bool accept_op(Op o) {
    if (is_op(o)) { ++p_; return true; }
    return false;
  }
  bool accept_kw(Kw k) {
    if (is_kw(k)) { ++p_; return true; }
    return false;
  }
  void expect_op(Op o) {
    if (!accept_op(o)) generic_error();
  }
  // Reports the missing token at the end of the token before it, as the place where it should have
  // been: "else x" gives the message right after "else". An error token takes precedence, since
  // the tokenizer's message tells more than a missing colon. Needs p_ to be at least 1.
  void expect_op(Op o, const char* msg) {
    if (!accept_op(o)) {
      if (tok().type == Tok::Error) generic_error();
      error_at(t_[p_ - 1], msg, /*at_end=*/true);
    }
  }
  // The colon of if, elif, while, with, except, class: CPython words its
  // absence "expected ':'" only where the line ends instead.
  void expect_colon_before_newline() {
    // "if x" followed by a line end gives "expected ':'" after x, while "if x y:" gives plain
    // "invalid syntax" at y.
    if (accept_op(Op::Colon)) return;
    if (tok().type == Tok::Newline) error_at(t_[p_ - 1], "expected ':'", true);
    generic_error();
  }
  void expect_kw(Kw k) {
    if (!accept_kw(k)) generic_error();
  }
  // Soft keywords such as match, type and _ pass as names, because only hard keywords are refused.
  // Rules that give them a special meaning have to test for it before they ask this.
  bool is_name() const { return tok().type == Tok::Name && !is_hard_keyword(tok().kw); }
  std::string_view text(const Token& t) const { return src_.substr(t.start, t.end - t.start); }

  // ---- errors ----
  [[noreturn]] void raise(std::string msg, int line, int col, ErrorClass cls = ErrorClass::SyntaxError) {
    throw ParseError{RefusalKind::Syntax, cls, std::move(msg), line, col, false, p_};
  }
  // Points at the first character of the token, or just behind its last one with at_end. The
  // latter suits messages about something missing after the token.
  [[noreturn]] void error_at(const Token& t, std::string msg, bool at_end = false) {
    if (at_end) raise(std::move(msg), t.end_line, t.end_col);
    raise(std::move(msg), t.line, t.col);
  }
  [[noreturn]] void error_node(const Node* n, std::string msg) { raise(std::move(msg), n->lineno, n->col_offset); }
  // The fallback when no rule has a better message. The order matters: an error token means that
  // the tokenizer stopped there, so its stored message is used and marked as such; a stray INDENT
  // or DEDENT becomes an IndentationError; the rest is "invalid syntax" at the current token.
  // Being noreturn, it can end a method that otherwise has to return a node.
  [[noreturn]] void generic_error() {
    const Token& t = tok();
    if (t.type == Tok::Error) {
      ParseError e{RefusalKind::Syntax, tokerr_.cls, tokerr_.message, tokerr_.line, tokerr_.col, true};
      throw e;
    }
    if (t.type == Tok::Indent) raise("unexpected indent", t.line, t.col, ErrorClass::IndentationError);
    if (t.type == Tok::Dedent) raise("unexpected unindent", t.line, t.col, ErrorClass::IndentationError);
    if (t.type == Tok::EndMarker || (t.type == Tok::Newline && p_ + 1 < t_.size() && t_[p_ + 1].type == Tok::EndMarker &&
                                     false))
      raise("invalid syntax", t.line, t.col);
    raise("invalid syntax", t.line, t.col);
  }

  // Counts nesting for as long as the object lives, so the count also falls when an exception
  // unwinds the stack. It is placed in methods that can re-enter themselves through brackets,
  // prefixes or blocks, to refuse deep input before the call stack runs out.
  struct Guard {
    Parser& p;
    explicit Guard(Parser& parser) : p(parser) {
      // A constructor that throws runs no destructor, so the count stays one too high after this.
      // That has no effect because the speculative catch blocks pass a Depth error on and the
      // parse ends.
      if (++p.depth_ > kMaxNesting)
        throw ParseError{RefusalKind::Depth, ErrorClass::SyntaxError,
                         "maximum recursion depth exceeded during ast construction", 0, 0};
    }
    ~Guard() { --p.depth_; }
  };

  // ---- nodes ----
  Node* make(Kind k, size_t start) {
    Node* n = a_.node(k);
    const Token& s = t_[start];
    const Token& e = t_[p_ > start ? p_ - 1 : start];
    n->lineno = s.line;
    n->col_offset = s.col;
    n->end_lineno = e.end_line;
    n->end_col_offset = e.end_col;
    return n;
  }
  static void copy_pos(Node* to, const Node* from) {
    to->lineno = from->lineno;
    to->col_offset = from->col_offset;
    to->end_lineno = from->end_lineno;
    to->end_col_offset = from->end_col_offset;
  }
  // Turns the nodes pushed since mark into an arena list and shrinks scratch_ back to mark. Marks
  // nest like a stack: for "[a, [b, c], d]" the outer mark is 0; after a the inner list marks 1,
  // pushes b and c and takes both, leaving just a; then the inner list and d are pushed, and
  // take(0) yields three nodes.
  NodeList take(size_t mark) {
    NodeList l = a_.list<Node*>(scratch_.data() + mark, scratch_.size() - mark);
    scratch_.resize(mark);
    return l;
  }
  // A pure ASCII name is returned as a view into the source, without a copy, so the source has to
  // live as long as the tree. One byte from 0x80 up sends the name through NFKC normalisation, as
  // Python compares identifiers in that form, and the result goes to the arena.
  Str ident(const Token& t) {
    for (uint32_t k = t.start; k < t.end; ++k)
      if (static_cast<unsigned char>(src_[k]) >= 0x80) return a_.copy(nfkc_identifier(text(t)));
    return Str{src_.data() + t.start, t.end - t.start};
  }
  // Takes a token index and sets the position from that token itself, so it works whether or not
  // p_ has been moved past the name. Callers often pass p_++.
  Node* name_node(size_t i, Kind ctx) {
    Node* n = a_.node(Kind::Name);
    const Token& t = t_[i];
    n->lineno = t.line;
    n->col_offset = t.col;
    n->end_lineno = t.end_line;
    n->end_col_offset = t.end_col;
    n->fields()[Name_f::id].str = ident(t);
    // Context nodes are shared singletons. Changing a context therefore means pointing the field
    // at another singleton, as to_store does, and not editing the node behind it.
    n->fields()[Name_f::ctx].node = singleton(ctx);
    return n;
  }
  Node* expect_name_node(Kind ctx) {
    if (!is_name()) generic_error();
    return name_node(p_++, ctx);
  }
  Str expect_ident() {
    if (!is_name()) generic_error();
    return ident(t_[p_++]);
  }

  // Whether the current token can begin an expression.
  bool starts_expression() const {
    const Token& t = tok();
    switch (t.type) {
      case Tok::Name:
        if (!is_hard_keyword(t.kw)) return true;
        return t.kw == Kw::NoneKw || t.kw == Kw::True || t.kw == Kw::False || t.kw == Kw::Not ||
               t.kw == Kw::Lambda || t.kw == Kw::Await;
      case Tok::Number: case Tok::String: case Tok::FStringStart: return true;
      case Tok::Op:
        switch (t.op) {
          case Op::LPar: case Op::LSqb: case Op::LBrace: case Op::Minus: case Op::Plus: case Op::Tilde:
          case Op::Ellipsis: case Op::Star:
            return true;
          default: return false;
        }
      default: return false;
    }
  }

  // "invalid syntax. Perhaps you forgot a comma?" inside brackets, as
  // CPython's invalid_expression rule gives it.
  void check_forgot_comma(const Node* prev, size_t prev_start) {
    if (!starts_expression() || is_op(Op::Star)) return;
    const Token& a = t_[prev_start];
    // This comparison depends on the order of the Kw enum: values from Match upward are treated as
    // soft keywords. Inserting a hard keyword behind Match would silence the hint for it.
    if (a.type == Tok::Name && a.kw >= Kw::Match) return;  // soft keywords
    // A name directly followed by a string, as in [x "a"], may be a mistyped string prefix, so no
    // comma is suggested.
    if (a.type == Tok::Name && p_ == prev_start + 1 && (tok().type == Tok::String || tok().type == Tok::FStringStart)) return;
    // Of the hard keywords just None, True and False count as a second operand here. With not,
    // lambda or await following, the plain error is kept.
    if (tok().type == Tok::Name && is_hard_keyword(tok().kw) && tok().kw != Kw::NoneKw && tok().kw != Kw::True &&
        tok().kw != Kw::False)
      return;
    // The look-ahead must leave no trace in p_: an error raised afterwards should point at the
    // token behind the first expression, not at the place where the trial parse stopped.
    size_t save = p_;
    bool ok = false;
    try {
      Node* b = expression();
      (void)b;
      ok = true;
    } catch (const ParseError& e) {
      if (e.kind == RefusalKind::Depth) throw;
    }
    p_ = save;
    if (ok) raise("invalid syntax. Perhaps you forgot a comma?", prev->lineno, prev->col_offset);
  }

  // ---- statements ----
  void statement_into() {
    const Token& t = tok();
    if (t.type == Tok::Indent) generic_error();
    if (t.type == Tok::Name) {
      switch (t.kw) {
        case Kw::Def: case Kw::If: case Kw::Class: case Kw::With: case Kw::For: case Kw::Try: case Kw::While:
          scratch_.push_back(compound());
          return;
        case Kw::Async:
          // Async starts a compound statement only together with def, with or for. In other places
          // it falls through to the expression parser, which refuses it as a hard keyword.
          if (is_kw_at(p_ + 1, Kw::Def) || is_kw_at(p_ + 1, Kw::With) || is_kw_at(p_ + 1, Kw::For)) {
            scratch_.push_back(compound());
            return;
          }
          break;
        case Kw::Match:
          // Match is an ordinary name unless a whole header with a colon and a line end follows.
          // On null, try_match has put p_ back on the word, and the line is parsed again as a
          // simple statement such as "match = 1" or "match(x)".
          if (Node* m = try_match()) {
            scratch_.push_back(m);
            return;
          }
          break;
        default: break;
      }
    } else if (t.type == Tok::Op && t.op == Op::At) {
      scratch_.push_back(compound());
      return;
    }
    simple_stmts_into();
  }

  // Parses statements separated by semicolons, up to and including the NEWLINE. A semicolon right
  // before the line end is accepted, so "a;" gives one statement.
  void simple_stmts_into() {
    for (;;) {
      scratch_.push_back(simple_stmt());
      if (accept_op(Op::Semi)) {
        if (tok().type == Tok::Newline) break;
        continue;
      }
      break;
    }
    if (tok().type != Tok::Newline) generic_error();
    ++p_;
  }

  // The block after a compound statement's colon.
  NodeList block(const char* what, int line) {
    size_t m = scratch_.size();
    if (tok().type == Tok::Newline) {
      ++p_;
      if (tok().type != Tok::Indent) {
        if (tok().type == Tok::Error) generic_error();
        // Picks the place for a missing block. If nothing but DEDENT tokens stands between here
        // and the end of the input, the NEWLINE after the colon is reported; otherwise the token
        // that should have been indented is.
        size_t k = p_;
        while (t_[k].type == Tok::Dedent) ++k;
        const Token& at = t_[k].type == Tok::EndMarker ? t_[p_ - 1] : tok();
        raise(std::string("expected an indented block after ") + what + " on line " + std::to_string(line),
              at.line, at.col, ErrorClass::IndentationError);
      }
      ++p_;
      Guard g(*this);
      while (tok().type != Tok::Dedent && tok().type != Tok::EndMarker) {
        if (tok().type == Tok::Error) generic_error();
        statement_into();
      }
      // Takes exactly one DEDENT. When two blocks end at the same place there are two such tokens,
      // and the outer block needs the second one for itself.
      if (tok().type == Tok::Dedent) ++p_;
    } else {
      if (tok().type == Tok::Error) generic_error();
      simple_stmts_into();
    }
    return take(m);
  }
  // A compound statement ends with the last token of its block that is not
  // a NEWLINE, INDENT or DEDENT (a trailing ';' counts), as in CPython.
  void end_at_last(Node* n, const NodeList&) {
    size_t e = p_;
    while (e > 0) {
      const Tok t = t_[e - 1].type;
      if (t != Tok::Newline && t != Tok::Indent && t != Tok::Dedent && t != Tok::NL && t != Tok::Comment) break;
      --e;
    }
    n->end_lineno = t_[e - 1].end_line;
    n->end_col_offset = t_[e - 1].end_col;
  }

  // Chooses by the first keyword and parses one statement without its terminator;
  // simple_stmts_into checks for the semicolon or line end. Whatever no case handles, including a
  // leading type that opens no alias, goes to expr_stmt.
  Node* simple_stmt() {
    const size_t start = p_;
    const Token& t = tok();
    if (t.type == Tok::Name) {
      switch (t.kw) {
        case Kw::Pass: ++p_; return make(Kind::Pass, start);
        case Kw::Break: ++p_; return make(Kind::Break, start);
        case Kw::Continue: ++p_; return make(Kind::Continue, start);
        case Kw::Return: {
          ++p_;
          Node* v = nullptr;
          // A bare return keeps a null value, which differs from "return None", where the value is
          // a Constant node.
          if (!at_stmt_end()) v = star_expressions();
          Node* n = make(Kind::Return, start);
          n->fields()[Return_f::value].node = v;
          return n;
        }
        case Kw::Import: return import_name();
        case Kw::From: return import_from();
        case Kw::Raise: {
          ++p_;
          Node *exc = nullptr, *cause = nullptr;
          if (!at_stmt_end()) {
            exc = expression();
            if (accept_kw(Kw::From)) cause = expression();
          }
          Node* n = make(Kind::Raise, start);
          n->fields()[Raise_f::exc].node = exc;
          n->fields()[Raise_f::cause].node = cause;
          return n;
        }
        case Kw::Global: case Kw::Nonlocal: {
          const bool global = t.kw == Kw::Global;
          ++p_;
          std::vector<Str> names;
          names.push_back(expect_ident());
          while (accept_op(Op::Comma)) names.push_back(expect_ident());
          Node* n = make(global ? Kind::Global : Kind::Nonlocal, start);
          // Global and Nonlocal are both filled through field index 0, so the two kinds have to
          // keep their name list in the same first slot.
          n->fields()[0].idents = a_.list<Str>(names.data(), names.size());
          return n;
        }
        case Kw::Del: {
          ++p_;
          size_t m = scratch_.size();
          for (;;) {
            // Targets are read as bitwise_or expressions and checked afterwards. A starred target
            // is parsed on purpose, so that to_store can answer "del *a" with "cannot delete
            // starred" in place of a bare syntax error.
            Node* e = is_op(Op::Star) ? star_target() : target_atom_expr();
            to_store(e, Kind::Del, false);
            scratch_.push_back(e);
            if (!accept_op(Op::Comma)) break;
            // Allows a trailing comma, as in "del a, b,". Without this test the loop would ask for
            // another target at the line end.
            if (at_stmt_end()) break;
          }
          if (!at_stmt_end()) generic_error();
          Node* n = make(Kind::Delete, start);
          n->fields()[Delete_f::targets].list = take(m);
          return n;
        }
        case Kw::Assert: {
          ++p_;
          Node* test = expression();
          Node* msg = nullptr;
          if (accept_op(Op::Comma)) msg = expression();
          Node* n = make(Kind::Assert, start);
          n->fields()[Assert_f::test].node = test;
          n->fields()[Assert_f::msg].node = msg;
          return n;
        }
        case Kw::Type:
          // Three tokens settle whether type is the soft keyword: "type X =" and "type X[" begin
          // an alias, while "type = 1", "type(x)" and "type.x" stay ordinary expressions. Since
          // "type X" could not be a valid expression start, no backtracking is needed.
          if (peek(1).type == Tok::Name && !is_hard_keyword(peek(1).kw) &&
              (is_op_at(p_ + 2, Op::Equal) || is_op_at(p_ + 2, Op::LSqb)))
            return type_alias();
          break;
        default: break;
      }
    }
    return expr_stmt();
  }

  bool at_stmt_end() const {
    return tok().type == Tok::Newline || is_op(Op::Semi) || tok().type == Tok::EndMarker;
  }

  // Relies on simple_stmt having checked that a usable name follows the keyword; it therefore
  // takes that token without a test.
  Node* type_alias() {
    const size_t start = p_;
    ++p_;
    Node* name = name_node(p_++, Kind::Store);
    NodeList tps{nullptr, 0};
    if (is_op(Op::LSqb)) tps = type_params();
    expect_op(Op::Equal);
    Node* value = expression();
    Node* n = make(Kind::TypeAlias, start);
    n->fields()[TypeAlias_f::name].node = name;
    n->fields()[TypeAlias_f::type_params].list = tps;
    n->fields()[TypeAlias_f::value].node = value;
    return n;
  }

  // Parses the left side first as a general expression and learns from the next token what it was:
  // ':' makes an annotated assignment, '=' a plain one, an operator like '+=' an augmented one,
  // and a statement end a bare expression. Only then is the expression checked as a target and its
  // context changed from Load to Store.
  Node* expr_stmt() {
    const size_t start = p_;
    Node* e = is_kw(Kw::Yield) ? yield_expr() : star_expressions();
    if (is_op(Op::Colon)) {
      // Annotated assignment; CPython judges the target once the annotation parses.
      ++p_;
      Node* ann = expression();
      if (e->kind == Kind::Tuple) error_node(e, "only single target (not tuple) can be annotated");
      if (e->kind == Kind::List) error_node(e, "only single target (not list) can be annotated");
      if (e->kind != Kind::Name && e->kind != Kind::Attribute && e->kind != Kind::Subscript)
        error_node(e, std::string("illegal target for annotation"));
      to_store(e, Kind::Store, false);
      Node* value = nullptr;
      if (accept_op(Op::Equal)) value = is_kw(Kw::Yield) ? yield_expr() : star_expressions();
      Node* n = make(Kind::AnnAssign, start);
      n->fields()[AnnAssign_f::target].node = e;
      n->fields()[AnnAssign_f::annotation].node = ann;
      n->fields()[AnnAssign_f::value].node = value;
      // The field is 1 for an unparenthesised name: "x: int" gives 1, while "(x): int" and "a.b:
      // int" give 0. The parentheses leave no node behind, so the first token of the statement has
      // to be looked at.
      n->fields()[AnnAssign_f::simple].num = (e->kind == Kind::Name && !is_op_at(start, Op::LPar)) ? 1 : 0;
      return n;
    }
    // Handles chains by shifting: when another '=' follows, the last expression read becomes a
    // target. For "x = y = 1" the loop pushes x and reads y, pushes y and reads 1, and stops with
    // the targets x and y and the value 1.
    if (is_op(Op::Equal)) {
      size_t m = scratch_.size();
      Node* cur = e;
      bool cur_yield = is_kw_at(start, Kw::Yield);
      // Runs parallel to the targets in scratch_ and remembers which of them was written as a bare
      // yield. The node kind alone would not do, because a parenthesised yield gives the same node
      // but gets another message.
      std::vector<bool> yields;
      while (accept_op(Op::Equal)) {
        scratch_.push_back(cur);
        yields.push_back(cur_yield);
        cur_yield = is_kw(Kw::Yield);
        cur = cur_yield ? yield_expr() : star_expressions();
      }
      if (is_op(Op::Colon) || is_aug_op()) generic_error();
      // CPython words a bad first target of `target = value` as a likely
      // comparison when both sides are plain operands.
      const bool maybe_eq = scratch_.size() - m == 1 && !cur_yield && !is_op(Op::ColonEqual) && is_operand(cur);
      // Targets are judged after the whole chain has been read, from left to right, so a syntax
      // error further right is reported before a bad target.
      for (size_t i = m; i < scratch_.size(); ++i) {
        Node* t = scratch_[i];
        if (yields[i - m]) error_node(t, "assignment to yield expression not possible");
        if (const Node* bad = invalid_target(t, Kind::Store)) {
          const bool literal = bad->kind == Kind::Constant &&
                               (bad->value(Constant_f::value)->type == Value::Type::True ||
                                bad->value(Constant_f::value)->type == Value::Type::False ||
                                bad->value(Constant_f::value)->type == Value::Type::None);
          // The hint wants a single target that is itself the bad part. "f() = 1" gets "cannot
          // assign to function call here" with the '==' suggestion; "(a, f()) = 1" gets the short
          // form, since the bad part sits inside the tuple; "None = 1" also gets the short form,
          // because it is a literal.
          if (i == m && maybe_eq && bad == t && is_operand(t) && !literal && !is_op_at(start, Op::LPar))
            error_node(bad, "cannot assign to " + expr_name(bad) + " here. Maybe you meant '==' instead of '='?");
          error_node(bad, "cannot assign to " + expr_name(bad));
        }
        // Passes checked as true because invalid_target has just been run on this target; the call
        // merely sets the contexts.
        to_store(t, Kind::Store, true);
      }
      Node* n = make(Kind::Assign, start);
      n->fields()[Assign_f::targets].list = take(m);
      n->fields()[Assign_f::value].node = cur;
      return n;
    }
    // Kind::Count_ stands for "no operator". The operator token is consumed after the target
    // check, so that an error from that check records the operator as the place where the parser
    // stood.
    if (Kind op = aug_op(); op != Kind::Count_) {
      // Tuples and lists are refused here, although plain assignment takes them: "a, b += 1" has
      // no meaning in Python.
      if (e->kind != Kind::Name && e->kind != Kind::Attribute && e->kind != Kind::Subscript)
        error_node(e, "'" + std::string(expr_type_name(e)) + "' is an illegal expression for augmented assignment");
      to_store(e, Kind::Store, false);
      ++p_;
      Node* value = is_kw(Kw::Yield) ? yield_expr() : star_expressions();
      Node* n = make(Kind::AugAssign, start);
      n->fields()[AugAssign_f::target].node = e;
      n->fields()[AugAssign_f::op].node = singleton(op);
      n->fields()[AugAssign_f::value].node = value;
      return n;
    }
    if (!at_stmt_end()) {
      // print "x" and exec "x" of the old language.
      if (e->kind == Kind::Name && p_ == start + 1 && starts_expression() &&
          (e->ident(Name_f::id) == "print" || e->ident(Name_f::id) == "exec") && !is_op(Op::LPar) &&
          !is_op(Op::LSqb) && !is_op(Op::Minus) && !is_op(Op::Plus) && !is_op(Op::Star) && !is_op(Op::Tilde))
        error_node(e, "Missing parentheses in call to '" + std::string(e->ident(Name_f::id)) + "'. Did you mean " +
                          std::string(e->ident(Name_f::id)) + "(...)?");
      generic_error();
    }
    Node* n = make(Kind::Expr, start);
    n->fields()[Expr_f::value].node = e;
    return n;
  }

  bool is_aug_op() const { return aug_op() != Kind::Count_; }
  // Maps the current token to the matching binary operator kind without consuming it, or returns
  // Kind::Count_ for none. The same sentinel is used by compare_op.
  Kind aug_op() const {
    if (tok().type != Tok::Op) return Kind::Count_;
    switch (tok().op) {
      case Op::PlusEqual: return Kind::Add;
      case Op::MinEqual: return Kind::Sub;
      case Op::StarEqual: return Kind::Mult;
      case Op::AtEqual: return Kind::MatMult;
      case Op::SlashEqual: return Kind::Div;
      case Op::PercentEqual: return Kind::Mod;
      case Op::AmperEqual: return Kind::BitAnd;
      case Op::VBarEqual: return Kind::BitOr;
      case Op::CircumflexEqual: return Kind::BitXor;
      case Op::LeftShiftEqual: return Kind::LShift;
      case Op::RightShiftEqual: return Kind::RShift;
      case Op::DoubleStarEqual: return Kind::Pow;
      case Op::DoubleSlashEqual: return Kind::FloorDiv;
      default: return Kind::Count_;
    }
  }

  // An expression at the level of CPython's bitwise_or rule (not a tuple,
  // list, comparison, boolean operation, conditional or lambda).
  static bool is_operand(const Node* e) {
    switch (e->kind) {
      case Kind::Tuple: case Kind::List: case Kind::GeneratorExp: case Kind::Compare: case Kind::BoolOp:
      case Kind::IfExp: case Kind::Lambda: case Kind::NamedExpr: case Kind::Starred: case Kind::Yield:
      case Kind::YieldFrom:
        return false;
      case Kind::UnaryOp: return e->node(UnaryOp_f::op)->kind != Kind::Not;
      default: return true;
    }
  }

  static const char* expr_type_name(const Node* e) {
    switch (e->kind) {
      case Kind::Tuple: return "tuple";
      case Kind::List: return "list";
      default: return "expression";
    }
  }

  // What CPython calls an expression in "cannot assign to ..." messages.
  static std::string expr_name(const Node* e) {
    switch (e->kind) {
      case Kind::Attribute: return "attribute";
      case Kind::Subscript: return "subscript";
      case Kind::Starred: return "starred";
      case Kind::Name: return "name";
      case Kind::List: return "list";
      case Kind::Tuple: return "tuple";
      case Kind::Lambda: return "lambda";
      case Kind::Call: return "function call";
      case Kind::BoolOp: case Kind::BinOp: case Kind::UnaryOp: return "expression";
      case Kind::GeneratorExp: return "generator expression";
      case Kind::Yield: case Kind::YieldFrom: return "yield expression";
      case Kind::Await: return "await expression";
      case Kind::ListComp: return "list comprehension";
      case Kind::SetComp: return "set comprehension";
      case Kind::DictComp: return "dict comprehension";
      case Kind::Dict: return "dict literal";
      case Kind::Set: return "set display";
      case Kind::JoinedStr: case Kind::FormattedValue: return "f-string expression";
      case Kind::Constant: {
        const Value* v = e->value(Constant_f::value);
        switch (v->type) {
          case Value::Type::None: return "None";
          case Value::Type::True: return "True";
          case Value::Type::False: return "False";
          case Value::Type::Ellipsis: return "ellipsis";
          default: return "literal";
        }
      }
      case Kind::Compare: return "comparison";
      case Kind::IfExp: return "conditional expression";
      case Kind::NamedExpr: return "named expression";
      default: return "expression";
    }
  }

  // The first part of a target that cannot take an assignment, or null.
  static const Node* invalid_target(const Node* e, Kind ctx) {
    switch (e->kind) {
      case Kind::Name: case Kind::Attribute: case Kind::Subscript: return nullptr;
      case Kind::Starred:
        // A star is fine when assigning, as in "*a, b = x", but there is nothing it could mean in
        // del.
        if (ctx == Kind::Del) return e;
        return invalid_target(e->node(Starred_f::value), ctx);
      case Kind::Tuple: case Kind::List:
        // Lists are read through the Tuple_f indices here and in to_store, which requires that
        // elts and ctx have the same field index in both kinds.
        for (const Node* x : e->list(Tuple_f::elts))
          if (const Node* bad = invalid_target(x, ctx)) return bad;
        return nullptr;
      default: return e;
    }
  }

  // Switches an expression that was parsed as Load into a target, going down through stars, tuples
  // and lists. With checked false it validates the whole tree first, so no context has been
  // changed when it throws; the recursive calls pass true to avoid checking each level again. For
  // an attribute or subscript only the outer node changes: in "a.b = 1" the name a is still
  // loaded.
  void to_store(Node* e, Kind ctx, bool checked) {
    if (!checked) {
      if (const Node* bad = invalid_target(e, ctx))
        error_node(bad, (ctx == Kind::Del ? "cannot delete " : "cannot assign to ") + expr_name(bad));
    }
    switch (e->kind) {
      case Kind::Name: e->fields()[Name_f::ctx].node = singleton(ctx); break;
      case Kind::Attribute: e->fields()[Attribute_f::ctx].node = singleton(ctx); break;
      case Kind::Subscript: e->fields()[Subscript_f::ctx].node = singleton(ctx); break;
      case Kind::Starred:
        e->fields()[Starred_f::ctx].node = singleton(ctx);
        to_store(e->node(Starred_f::value), ctx, true);
        break;
      case Kind::Tuple: case Kind::List:
        e->fields()[Tuple_f::ctx].node = singleton(ctx);
        for (Node* x : e->list(Tuple_f::elts)) to_store(x, ctx, true);
        break;
      default: break;
    }
  }

  Node* import_name() {
    const size_t start = p_;
    ++p_;
    size_t m = scratch_.size();
    for (;;) {
      scratch_.push_back(dotted_alias());
      if (!accept_op(Op::Comma)) break;
    }
    Node* n = make(Kind::Import, start);
    n->fields()[Import_f::names].list = take(m);
    return n;
  }
  // Walks over the tokens once to check them. If just one name was consumed, its identifier is
  // returned directly; otherwise a second pass over the same token range builds the joined text.
  Str dotted_name() {
    const size_t s = p_;
    expect_ident();
    while (is_op(Op::Dot)) {
      ++p_;
      expect_ident();
    }
    if (p_ == s + 1) return ident(t_[s]);
    // Keep the text as CPython does: names joined by '.', without spaces.
    std::string joined;
    for (size_t i = s; i < p_; ++i)
      if (t_[i].type == Tok::Name) {
        if (!joined.empty()) joined += '.';
        joined += text(t_[i]);
      }
    return a_.copy(joined);
  }
  Node* dotted_alias() {
    const size_t start = p_;
    Str name = dotted_name();
    Str as{nullptr, 0};
    if (accept_kw(Kw::As)) as = expect_ident();
    Node* n = make(Kind::alias, start);
    n->fields()[alias_f::name].str = name;
    n->fields()[alias_f::asname].str = as;
    return n;
  }
  // Counts leading dots into level. The tokenizer delivers three dots as one Ellipsis token, so
  // "from ....a import b" arrives as Ellipsis and Dot and gives 3 + 1 = 4.
  Node* import_from() {
    const size_t start = p_;
    ++p_;
    int level = 0;
    for (;;) {
      if (is_op(Op::Dot)) { ++level; ++p_; }
      else if (is_op(Op::Ellipsis)) { level += 3; ++p_; }
      else break;
    }
    Str module{nullptr, 0};
    if (!is_kw(Kw::Import)) module = dotted_name();
    else if (level == 0) generic_error();
    expect_kw(Kw::Import);
    size_t m = scratch_.size();
    // The star is stored as an alias named "*" and must stand alone; the list form below does not
    // look for it.
    if (is_op(Op::Star)) {
      const size_t s = p_++;
      Node* al = make(Kind::alias, s);
      al->fields()[alias_f::name].str = Str{"*", 1};
      scratch_.push_back(al);
    } else {
      const bool paren = accept_op(Op::LPar);
      for (;;) {
        const size_t s = p_;
        Str name = expect_ident();
        Str as{nullptr, 0};
        if (accept_kw(Kw::As)) as = expect_ident();
        Node* al = make(Kind::alias, s);
        al->fields()[alias_f::name].str = name;
        al->fields()[alias_f::asname].str = as;
        scratch_.push_back(al);
        if (!accept_op(Op::Comma)) break;
        // A trailing comma is allowed inside parentheses and refused without them, where the error
        // points at the comma itself.
        if (paren && is_op(Op::RPar)) break;
        if (!paren && at_stmt_end())
          error_at(t_[p_ - 1], "trailing comma not allowed without surrounding parentheses");
      }
      if (paren) expect_op(Op::RPar);
    }
    Node* n = make(Kind::ImportFrom, start);
    n->fields()[ImportFrom_f::module].str = module;
    n->fields()[ImportFrom_f::names].list = take(m);
    n->fields()[ImportFrom_f::level].num = level;
    return n;
  }

  // Entry for statements with a block. Its guard counts one level for the statement, and block()
  // adds another for the indented body. Callers have already looked at the first token, so the
  // default case is just a backstop.
  Node* compound() {
    Guard g(*this);
    const Token& t = tok();
    if (t.type == Tok::Op) return decorated();
    switch (t.kw) {
      case Kw::If: return if_stmt(false);
      case Kw::While: return while_stmt();
      case Kw::For: return for_stmt(p_, false);
      case Kw::With: return with_stmt(p_, false);
      case Kw::Try: return try_stmt();
      case Kw::Def: return funcdef(p_, false, NodeList{nullptr, 0});
      case Kw::Class: return classdef(NodeList{nullptr, 0});
      case Kw::Async: {
        // The index of async becomes the node's start, while the methods below begin at the next
        // keyword. Since statement_into let only def, with and for through, what remains after two
        // tests is for.
        const size_t start = p_++;
        if (is_kw(Kw::Def)) return funcdef(start, true, NodeList{nullptr, 0});
        if (is_kw(Kw::With)) return with_stmt(start, true);
        return for_stmt(start, true);
      }
      default: generic_error();
    }
  }

  // Reads one decorator per line, each ended by its NEWLINE, and hands the list to the definition.
  // The definition's own start is taken after that, so a decorated function begins at def or
  // async, not at the '@'.
  Node* decorated() {
    size_t m = scratch_.size();
    while (accept_op(Op::At)) {
      scratch_.push_back(named_expression());
      if (tok().type != Tok::Newline) generic_error();
      ++p_;
    }
    NodeList decos = take(m);
    if (is_kw(Kw::Def)) return funcdef(p_, false, decos);
    if (is_kw(Kw::Async) && is_kw_at(p_ + 1, Kw::Def)) {
      const size_t s = p_++;
      return funcdef(s, true, decos);
    }
    if (is_kw(Kw::Class)) return classdef(decos);
    generic_error();
  }

  // An elif has no field of its own: it becomes a nested If node that is the single entry of
  // orelse. For "if a: … elif b: … else: …" the outer orelse holds the If for b, and the else
  // block belongs to that inner node.
  Node* if_stmt(bool elif) {
    const size_t start = p_;
    const int line = tok().line;
    ++p_;
    Node* test = named_expression();
    expect_colon_before_newline();
    NodeList body = block(elif ? "'elif' statement" : "'if' statement", line);
    NodeList orelse{nullptr, 0};
    if (is_kw(Kw::Elif)) {
      Node* sub = if_stmt(true);
      orelse = a_.list<Node*>(&sub, 1);
    } else if (is_kw(Kw::Else)) {
      const int eline = tok().line;
      ++p_;
      expect_op(Op::Colon, "expected ':'");
      orelse = block("'else' statement", eline);
    }
    Node* n = make(Kind::If, start);
    n->fields()[If_f::test].node = test;
    n->fields()[If_f::body].list = body;
    n->fields()[If_f::orelse].list = orelse;
    end_at_last(n, orelse.size ? orelse : body);
    return n;
  }

  // Shared by while, for and try. Returns an empty list and consumes nothing when no else follows.
  NodeList else_block() {
    if (!is_kw(Kw::Else)) return NodeList{nullptr, 0};
    const int line = tok().line;
    ++p_;
    expect_op(Op::Colon, "expected ':'");
    return block("'else' statement", line);
  }

  Node* while_stmt() {
    const size_t start = p_;
    const int line = tok().line;
    ++p_;
    Node* test = named_expression();
    expect_colon_before_newline();
    NodeList body = block("'while' statement", line);
    NodeList orelse = else_block();
    Node* n = make(Kind::While, start);
    n->fields()[While_f::test].node = test;
    n->fields()[While_f::body].list = body;
    n->fields()[While_f::orelse].list = orelse;
    end_at_last(n, orelse.size ? orelse : body);
    return n;
  }

  // The argument start can lie one token before p_, at async, whereas line is that of the for
  // keyword itself and goes into the message about a missing block.
  Node* for_stmt(size_t start, bool async) {
    const int line = tok().line;
    ++p_;
    // Targets are parsed below comparison level, so reading stops at in. A full expression would
    // swallow "x in y" as a comparison and leave no in for the next test.
    Node* target = star_targets();
    if (!is_kw(Kw::In)) generic_error();
    ++p_;
    Node* iter = star_expressions();
    expect_op(Op::Colon, "expected ':'");
    NodeList body = block("'for' statement", line);
    NodeList orelse = else_block();
    Node* n = make(async ? Kind::AsyncFor : Kind::For, start);
    n->fields()[For_f::target].node = target;
    n->fields()[For_f::iter].node = iter;
    n->fields()[For_f::body].list = body;
    n->fields()[For_f::orelse].list = orelse;
    end_at_last(n, orelse.size ? orelse : body);
    return n;
  }

  // The token after a target is tested before the target is judged, so "as a b" is a plain syntax
  // error. The node gets no position, as withitem has none in Python's tree.
  Node* with_item() {
    Node* e = expression();
    Node* target = nullptr;
    if (accept_kw(Kw::As)) {
      target = star_target();
      if (!is_op(Op::Comma) && !is_op(Op::RPar) && !is_op(Op::Colon)) generic_error();
      to_store(target, Kind::Store, false);
    }
    Node* w = a_.node(Kind::withitem);
    w->fields()[withitem_f::context_expr].node = e;
    w->fields()[withitem_f::optional_vars].node = target;
    return w;
  }

  // An opening parenthesis is ambiguous: it may enclose the item list or belong to the first
  // expression. The list reading is tried first and kept only if ')' is directly followed by ':'.
  // "with (a, b):" has two items, whereas "with (a, b) as c:" fails the test at as and is parsed
  // again as one tuple with a target.
  Node* with_stmt(size_t start, bool async) {
    const int line = tok().line;
    ++p_;
    size_t m = scratch_.size();
    bool done = false;
    if (is_op(Op::LPar)) {
      // 'with' '(' ','.with_item+ ','? ')' ':' first, as CPython tries it.
      const size_t save = p_;
      try {
        ++p_;
        for (;;) {
          scratch_.push_back(with_item());
          if (!accept_op(Op::Comma)) break;
          if (is_op(Op::RPar)) break;
        }
        if (accept_op(Op::RPar) && is_op(Op::Colon)) done = true;
      } catch (const ParseError& e) {
        if (e.kind == RefusalKind::Depth) throw;
      }
      if (!done) {
        // Items from the failed attempt, and whatever an exception left above them, have to go
        // before the second attempt, or take(m) would return them as well. The dropped nodes stay
        // in the arena without being referenced.
        scratch_.resize(m);
        p_ = save;
      }
    }
    if (!done) {
      for (;;) {
        scratch_.push_back(with_item());
        if (!accept_op(Op::Comma)) break;
      }
    }
    NodeList items = take(m);
    expect_colon_before_newline();
    NodeList body = block("'with' statement", line);
    Node* n = make(async ? Kind::AsyncWith : Kind::With, start);
    n->fields()[With_f::items].list = items;
    n->fields()[With_f::body].list = body;
    end_at_last(n, body);
    return n;
  }

  // Parses the handlers, then an else that is looked for only if there was a handler, then
  // finally. At least one handler or a finally block has to be present.
  Node* try_stmt() {
    const size_t start = p_;
    const int line = tok().line;
    ++p_;
    expect_op(Op::Colon, "expected ':'");
    NodeList body = block("'try' statement", line);
    size_t m = scratch_.size();
    int star = -1;  // unknown yet; 0 plain except, 1 except*
    while (is_kw(Kw::Except)) {
      const size_t hs = p_;
      const int hline = tok().line;
      ++p_;
      const bool this_star = accept_op(Op::Star);
      // Compares each handler with the one before it; the first one meets -1 and passes. After the
      // loop star also selects the node kind, and a try with just finally keeps -1 and becomes a
      // plain Try.
      if (star >= 0 && star != (this_star ? 1 : 0))
        error_at(t_[hs], "cannot have both 'except' and 'except*' on the same 'try'");
      star = this_star ? 1 : 0;
      Node* type = nullptr;
      Str name{nullptr, 0};
      if (!is_op(Op::Colon)) {
        if (this_star && is_op(Op::Colon)) generic_error();
        type = expression();
        // The form "except A, B:" is caught at the comma and reported at the start of the first
        // type.
        if (is_op(Op::Comma)) {
          const Node* first = type;
          raise("multiple exception types must be parenthesized", first->lineno, first->col_offset);
        }
        if (accept_kw(Kw::As)) name = expect_ident();
      } else if (this_star) {
        error_at(tok(), "expected one or more exception types");
      }
      expect_colon_before_newline();
      NodeList hbody = block(this_star ? "'except*' statement" : "'except' statement", hline);
      Node* h = make(Kind::ExceptHandler, hs);
      h->fields()[ExceptHandler_f::type].node = type;
      h->fields()[ExceptHandler_f::name].str = name;
      h->fields()[ExceptHandler_f::body].list = hbody;
      end_at_last(h, hbody);
      scratch_.push_back(h);
    }
    NodeList handlers = take(m);
    NodeList orelse{nullptr, 0}, finalbody{nullptr, 0};
    if (handlers.size) orelse = else_block();
    if (is_kw(Kw::Finally)) {
      const int fline = tok().line;
      ++p_;
      expect_op(Op::Colon, "expected ':'");
      finalbody = block("'finally' statement", fline);
    }
    if (!handlers.size && !finalbody.size) {
      if (tok().type == Tok::Error) generic_error();
      size_t e = p_;
      while (e > 0 && (t_[e].type == Tok::Dedent || t_[e].type == Tok::EndMarker)) --e;
      error_at(t_[e], "expected 'except' or 'finally' block");
    }
    Node* n = make(star == 1 ? Kind::TryStar : Kind::Try, start);
    n->fields()[Try_f::body].list = body;
    n->fields()[Try_f::handlers].list = handlers;
    n->fields()[Try_f::orelse].list = orelse;
    n->fields()[Try_f::finalbody].list = finalbody;
    end_at_last(n, finalbody.size ? finalbody : orelse.size ? orelse : handlers.size ? handlers : body);
    return n;
  }

  // Parses the bracketed list after a function, class or alias name. The stars select the kind:
  // "[T: int, *Ts, **P]" gives a TypeVar with a bound, a TypeVarTuple and a ParamSpec. A trailing
  // comma is allowed, but empty brackets fail, because a name is asked for before ']' is tested.
  NodeList type_params() {
    ++p_;  // '['
    size_t m = scratch_.size();
    for (;;) {
      const size_t s = p_;
      Node* tp;
      if (accept_op(Op::Star)) {
        Str name = expect_ident();
        // A bound makes sense just for a plain type variable, so the colon gets its own message
        // here instead of failing later at the closing bracket.
        if (is_op(Op::Colon)) error_at(tok(), "cannot use bound with TypeVarTuple");
        Node* def = nullptr;
        if (accept_op(Op::Equal)) def = is_op(Op::Star) ? star_expression() : expression();
        tp = make(Kind::TypeVarTuple, s);
        tp->fields()[TypeVarTuple_f::name].str = name;
        tp->fields()[TypeVarTuple_f::default_value].node = def;
      } else if (accept_op(Op::DoubleStar)) {
        Str name = expect_ident();
        if (is_op(Op::Colon)) error_at(tok(), "cannot use bound with ParamSpec");
        Node* def = nullptr;
        if (accept_op(Op::Equal)) def = expression();
        tp = make(Kind::ParamSpec, s);
        tp->fields()[ParamSpec_f::name].str = name;
        tp->fields()[ParamSpec_f::default_value].node = def;
      } else {
        Str name = expect_ident();
        Node *bound = nullptr, *def = nullptr;
        if (accept_op(Op::Colon)) bound = expression();
        if (accept_op(Op::Equal)) def = expression();
        tp = make(Kind::TypeVar, s);
        tp->fields()[TypeVar_f::name].str = name;
        tp->fields()[TypeVar_f::bound].node = bound;
        tp->fields()[TypeVar_f::default_value].node = def;
      }
      scratch_.push_back(tp);
      if (!accept_op(Op::Comma)) break;
      if (is_op(Op::RSqb)) break;
    }
    expect_op(Op::RSqb);
    return take(m);
  }

  // The arguments start and decos come from the caller, because async and the decorators lie
  // before the def token at which this method begins. The field indices of FunctionDef are used
  // for the async kind too, so both need the same layout.
  Node* funcdef(size_t start, bool async, NodeList decos) {
    const int line = tok().line;
    ++p_;  // def
    Str name = expect_ident();
    NodeList tps{nullptr, 0};
    if (is_op(Op::LSqb)) tps = type_params();
    if (!is_op(Op::LPar)) error_at(tok(), "expected '('");
    ++p_;
    Node* args = parameters(Op::RPar, true);
    expect_op(Op::RPar);
    Node* returns = nullptr;
    if (accept_op(Op::RArrow)) returns = expression();
    expect_op(Op::Colon, "expected ':'");
    NodeList body = block("function definition", line);
    Node* n = make(async ? Kind::AsyncFunctionDef : Kind::FunctionDef, start);
    n->fields()[FunctionDef_f::name].str = name;
    n->fields()[FunctionDef_f::args].node = args;
    n->fields()[FunctionDef_f::body].list = body;
    n->fields()[FunctionDef_f::decorator_list].list = decos;
    n->fields()[FunctionDef_f::returns].node = returns;
    n->fields()[FunctionDef_f::type_params].list = tps;
    end_at_last(n, body);
    return n;
  }

  Node* classdef(NodeList decos) {
    const size_t start = p_;
    const int line = tok().line;
    ++p_;
    Str name = expect_ident();
    NodeList tps{nullptr, 0};
    if (is_op(Op::LSqb)) tps = type_params();
    NodeList bases{nullptr, 0}, keywords{nullptr, 0};
    if (is_op(Op::LPar)) {
      const size_t lp = p_++;
      // Base classes follow the syntax of call arguments, so "class C(A, metaclass=M)" yields A as
      // a base and metaclass as a keyword.
      call_args(lp, &bases, &keywords, nullptr);
    }
    expect_colon_before_newline();
    NodeList body = block("class definition", line);
    Node* n = make(Kind::ClassDef, start);
    n->fields()[ClassDef_f::name].str = name;
    n->fields()[ClassDef_f::bases].list = bases;
    n->fields()[ClassDef_f::keywords].list = keywords;
    n->fields()[ClassDef_f::body].list = body;
    n->fields()[ClassDef_f::decorator_list].list = decos;
    n->fields()[ClassDef_f::type_params].list = tps;
    end_at_last(n, body);
    return n;
  }

  // Parameters up to `close` (')' for def, ':' for lambda).
  Node* parameters(Op close, bool annotations) {
    size_t mpos = scratch_.size();
    std::vector<Node*> posonly, args, defaults, kwonly, kwdefaults;
    Node *vararg = nullptr, *kwarg = nullptr;
    bool seen_slash = false, seen_star = false;
    auto param = [&](bool star_annotation) -> Node* {
      const size_t s = p_;
      Str name = expect_ident();
      Node* ann = nullptr;
      // In a lambda the colon ends the parameter list, so annotations has to be false there;
      // otherwise the body would be read as an annotation. A starred annotation is accepted just
      // for the *args parameter, as in "*args: *Ts".
      if (annotations && accept_op(Op::Colon)) ann = star_annotation && is_op(Op::Star) ? star_expression() : expression();
      Node* a = make(Kind::arg, s);
      a->fields()[arg_f::arg].str = name;
      a->fields()[arg_f::annotation].node = ann;
      return a;
    };
    while (!is_op(close)) {
      if (kwarg) error_at(tok(), "arguments cannot follow var-keyword argument");
      if (is_op(Op::Slash)) {
        if (seen_slash) error_at(tok(), "/ may appear only once");
        if (seen_star) error_at(tok(), "/ must be ahead of *");
        if (args.empty()) error_at(tok(), "at least one argument must precede /");
        ++p_;
        seen_slash = true;
        // Parameters collected so far turn out to be positional-only once the slash appears. As
        // posonly is still empty, the swap also leaves args empty for those that follow. The
        // defaults are not reset, so "a=1, /, b" is still refused.
        posonly.swap(args);
      } else if (is_op(Op::Star)) {
        const Token& st = tok();
        if (seen_star) error_at(st, "* argument may appear only once");
        ++p_;
        seen_star = true;
        // A bare star needs a real keyword-only parameter behind it: "*)", "*,)" and "*, **k" are
        // errors. After the look-ahead p_ returns to the comma, which the end of the loop expects
        // to consume.
        if (is_op(Op::Comma) || is_op(close)) {
          size_t save = p_;
          if (accept_op(Op::Comma) && (is_op(Op::DoubleStar) || is_op(close)))
            error_at(st, "named arguments must follow bare *");
          if (is_op(close)) error_at(st, "named arguments must follow bare *");
          p_ = save;
        } else {
          vararg = param(true);
        }
      } else if (is_op(Op::DoubleStar)) {
        ++p_;
        kwarg = param(false);
        if (is_op(Op::Equal)) error_at(tok(), "var-keyword argument cannot have default value");
      } else {
        Node* a = param(false);
        Node* def = nullptr;
        if (accept_op(Op::Equal)) def = expression();
        if (seen_star) {
          kwonly.push_back(a);
          // Pushed even when null, so that kwonly and kwdefaults keep matching by index.
          kwdefaults.push_back(def);
        } else {
          if (def) defaults.push_back(def);
          else if (!defaults.empty()) error_node(a, "non-default argument follows default argument");
          args.push_back(a);
        }
      }
      if (!accept_op(Op::Comma)) break;
    }
    (void)mpos;
    Node* n = a_.node(Kind::arguments);
    Field* f = n->fields();
    f[arguments_f::posonlyargs].list = a_.list<Node*>(posonly.data(), posonly.size());
    f[arguments_f::args].list = a_.list<Node*>(args.data(), args.size());
    f[arguments_f::vararg].node = vararg;
    f[arguments_f::kwonlyargs].list = a_.list<Node*>(kwonly.data(), kwonly.size());
    f[arguments_f::kw_defaults].list = a_.list<Node*>(kwdefaults.data(), kwdefaults.size());
    f[arguments_f::kwarg].node = kwarg;
    f[arguments_f::defaults].list = a_.list<Node*>(defaults.data(), defaults.size());
    return n;
  }

  // ---- match ----
  Node* try_match() {
    const size_t start = p_;
    const int line = tok().line;
    // 'match' subject ':' NEWLINE: anything else is an ordinary statement.
    Node* subject = nullptr;
    try {
      ++p_;
      // A token that cannot begin an expression, like the '=' in "match = 1", settles the question
      // at once. A star goes on, for subjects such as "match *a, b:".
      if (!starts_expression() || is_op(Op::Star) ? !is_op(Op::Star) : false) {
        p_ = start;
        return nullptr;
      }
      const size_t s = p_;
      Node* first = star_named_expression();
      if (is_op(Op::Comma)) {
        size_t m = scratch_.size();
        scratch_.push_back(first);
        while (accept_op(Op::Comma)) {
          if (is_op(Op::Colon)) break;
          scratch_.push_back(star_named_expression());
        }
        Node* t = make(Kind::Tuple, s);
        t->fields()[Tuple_f::elts].list = take(m);
        t->fields()[Tuple_f::ctx].node = singleton(Kind::Load);
        subject = t;
      } else {
        subject = first;
      }
      // The NEWLINE test separates a match header from an annotation: "match[x]: int" has a colon
      // too, but something follows it on the line.
      if (!is_op(Op::Colon) || peek(1).type != Tok::Newline) {
        p_ = start;
        return nullptr;
      }
    } catch (const ParseError& e) {
      if (e.kind == RefusalKind::Depth) throw;
      p_ = start;
      return nullptr;
    }
    ++p_;  // ':'
    ++p_;  // NEWLINE
    if (tok().type != Tok::Indent) {
      if (tok().type == Tok::Error) generic_error();
      raise("expected an indented block after 'match' statement on line " + std::to_string(line), tok().line,
            tok().col, ErrorClass::IndentationError);
    }
    ++p_;
    Guard g(*this);
    size_t m = scratch_.size();
    // Nothing but case blocks may stand at this level. An INDENT is followed by content, so a
    // return from the loop means at least one case, which the index cases.size - 1 below depends
    // on.
    while (tok().type != Tok::Dedent && tok().type != Tok::EndMarker) {
      if (!is_kw(Kw::Case)) generic_error();
      scratch_.push_back(case_block());
    }
    if (tok().type == Tok::Dedent) ++p_;
    NodeList cases = take(m);
    Node* n = make(Kind::Match, start);
    n->fields()[Match_f::subject].node = subject;
    n->fields()[Match_f::cases].list = cases;
    end_at_last(n, cases[cases.size - 1]->list(match_case_f::body));
    return n;
  }

  // A guard is optional. Like comprehension and withitem, match_case is created without a
  // position, so no start index is kept.
  Node* case_block() {
    const int line = tok().line;
    ++p_;
    Node* pat = patterns();
    Node* guard = nullptr;
    if (accept_kw(Kw::If)) guard = named_expression();
    expect_op(Op::Colon, "expected ':'");
    NodeList body = block("'case' statement", line);
    Node* c = a_.node(Kind::match_case);
    c->fields()[match_case_f::pattern].node = pat;
    c->fields()[match_case_f::guard].node = guard;
    c->fields()[match_case_f::body].list = body;
    return c;
  }

  // The top level of a case, where a sequence needs no brackets. "case a:" returns the pattern
  // itself, "case a,:" a sequence of one, and a lone star is wrapped in a sequence, because
  // MatchStar cannot stand alone.
  Node* patterns() {
    const size_t start = p_;
    Node* first = maybe_star_pattern();
    if (!is_op(Op::Comma)) {
      if (first->kind == Kind::MatchStar) {
        Node* seq = make(Kind::MatchSequence, start);
        seq->fields()[MatchSequence_f::patterns].list = a_.list<Node*>(&first, 1);
        return seq;
      }
      return first;
    }
    size_t m = scratch_.size();
    scratch_.push_back(first);
    while (accept_op(Op::Comma)) {
      // After a trailing comma the pattern ends at the colon or at the guard's if.
      if (is_op(Op::Colon) || is_kw(Kw::If)) break;
      scratch_.push_back(maybe_star_pattern());
    }
    Node* seq = make(Kind::MatchSequence, start);
    seq->fields()[MatchSequence_f::patterns].list = take(m);
    return seq;
  }

  Node* maybe_star_pattern() {
    if (is_op(Op::Star)) {
      const size_t s = p_++;
      Str name{nullptr, 0};
      // "*_" matches the rest without binding it, which the node expresses by a null name.
      if (is_kw(Kw::Underscore)) ++p_;
      else name = expect_ident();
      Node* n = make(Kind::MatchStar, s);
      n->fields()[MatchStar_f::name].str = name;
      return n;
    }
    return pattern();
  }

  // An or-pattern with an optional "as name". The name '_' is refused since it is the wildcard,
  // and a target such as a number gets its own message.
  Node* pattern() {
    Guard g(*this);
    const size_t start = p_;
    Node* o = or_pattern();
    if (accept_kw(Kw::As)) {
      if (is_kw(Kw::Underscore)) error_at(tok(), "cannot use '_' as a target");
      if (!is_name()) {
        if (starts_expression()) error_at(tok(), "invalid pattern target");
        generic_error();
      }
      Str name = ident(t_[p_++]);
      Node* n = make(Kind::MatchAs, start);
      n->fields()[MatchAs_f::pattern].node = o;
      n->fields()[MatchAs_f::name].str = name;
      return n;
    }
    return o;
  }

  Node* or_pattern() {
    const size_t start = p_;
    Node* first = closed_pattern();
    if (!is_op(Op::VBar)) return first;
    size_t m = scratch_.size();
    scratch_.push_back(first);
    while (accept_op(Op::VBar)) scratch_.push_back(closed_pattern());
    Node* n = make(Kind::MatchOr, start);
    n->fields()[MatchOr_f::patterns].list = take(m);
    return n;
  }

  // A minus sign becomes a UnaryOp around the number, as in ordinary expressions. The flag reports
  // whether the number itself is imaginary, which the caller needs to check complex literals.
  Node* signed_number(bool* imaginary) {
    const size_t s = p_;
    const bool neg = accept_op(Op::Minus);
    if (tok().type != Tok::Number) generic_error();
    Node* num = atom();
    *imaginary = num->value(Constant_f::value)->type == Value::Type::Complex;
    if (!neg) return num;
    Node* u = make(Kind::UnaryOp, s);
    u->fields()[UnaryOp_f::op].node = singleton(Kind::USub);
    u->fields()[UnaryOp_f::operand].node = num;
    return u;
  }

  // A literal of a pattern or a mapping key: numbers (also complex), strings,
  // None, True, False.
  Node* literal_expr(bool* singleton_out) {
    *singleton_out = false;
    const size_t start = p_;
    if (tok().type == Tok::Number || is_op(Op::Minus)) {
      bool imag = false;
      Node* left = signed_number(&imag);
      if (is_op(Op::Plus) || is_op(Op::Minus)) {
        const Kind op = is_op(Op::Plus) ? Kind::Add : Kind::Sub;
        if (imag) error_node(left, "real number required in complex literal");
        ++p_;
        if (tok().type != Tok::Number) generic_error();
        Node* right = atom();
        if (right->value(Constant_f::value)->type != Value::Type::Complex)
          error_node(right, "imaginary number required in complex literal");
        Node* b = make(Kind::BinOp, start);
        b->fields()[BinOp_f::left].node = left;
        b->fields()[BinOp_f::op].node = singleton(op);
        b->fields()[BinOp_f::right].node = right;
        return b;
      }
      return left;
    }
    if (tok().type == Tok::String || tok().type == Tok::FStringStart) {
      Node* s = strings();
      // Patterns need values fixed at compile time, so an f-string is refused even when it holds
      // no replacement field.
      if (s->kind == Kind::JoinedStr) error_node(s, "patterns may only match literals and attribute lookups");
      return s;
    }
    if (is_kw(Kw::NoneKw) || is_kw(Kw::True) || is_kw(Kw::False)) {
      *singleton_out = true;
      return atom();
    }
    return nullptr;
  }

  // Tries the forms in order: literal, wildcard, name, parentheses or square brackets, braces. The
  // order matters for '_', which would otherwise be taken as a name to bind.
  Node* closed_pattern() {
    const size_t start = p_;
    bool single = false;
    if (Node* lit = literal_expr(&single)) {
      // None, True and False are matched by identity in Python and have a node kind of their own,
      // which stores the bare value instead of a Constant.
      if (single) {
        Node* n = make(Kind::MatchSingleton, start);
        n->fields()[MatchSingleton_f::value].value = lit->value(Constant_f::value);
        return n;
      }
      Node* n = make(Kind::MatchValue, start);
      n->fields()[MatchValue_f::value].node = lit;
      return n;
    }
    // As the first part of "_.x" or "_(…)" the underscore is an ordinary name. By itself it
    // becomes a MatchAs with neither pattern nor name.
    if (is_kw(Kw::Underscore) && !is_op_at(p_ + 1, Op::Dot) && !is_op_at(p_ + 1, Op::LPar)) {
      ++p_;
      return make(Kind::MatchAs, start);
    }
    // What follows the name decides its meaning: "Point(…)" is a class pattern, "Color.RED" a
    // value to compare with, and a single "x" captures the subject. The name is read as Load
    // first, and for a capture just its text is reused.
    if (is_name()) {
      Node* cls = name_node(p_++, Kind::Load);
      bool dotted = false;
      while (is_op(Op::Dot)) {
        ++p_;
        Str attr = expect_ident();
        Node* a = make(Kind::Attribute, start);
        a->fields()[Attribute_f::value].node = cls;
        a->fields()[Attribute_f::attr].str = attr;
        a->fields()[Attribute_f::ctx].node = singleton(Kind::Load);
        cls = a;
        dotted = true;
      }
      if (is_op(Op::LPar)) return class_pattern(start, cls);
      if (dotted) {
        Node* n = make(Kind::MatchValue, start);
        n->fields()[MatchValue_f::value].node = cls;
        return n;
      }
      Node* n = make(Kind::MatchAs, start);
      n->fields()[MatchAs_f::name].str = cls->fields()[Name_f::id].str;
      return n;
    }
    if (is_op(Op::LPar) || is_op(Op::LSqb)) {
      const bool paren = is_op(Op::LPar);
      const Op close = paren ? Op::RPar : Op::RSqb;
      ++p_;
      size_t m = scratch_.size();
      bool comma = false;
      while (!is_op(close)) {
        scratch_.push_back(maybe_star_pattern());
        if (!accept_op(Op::Comma)) break;
        comma = true;
      }
      expect_op(close);
      // A comma makes the difference in parentheses: "(a)" is a group and returns the inner
      // pattern unchanged, "(a,)" is a sequence, and "()" is an empty sequence. Square brackets
      // give a sequence in either case.
      if (paren && !comma && scratch_.size() == m + 1 && scratch_.back()->kind != Kind::MatchStar) {
        Node* inner = scratch_.back();
        scratch_.resize(m);
        return inner;  // a group
      }
      Node* n = make(Kind::MatchSequence, start);
      n->fields()[MatchSequence_f::patterns].list = take(m);
      return n;
    }
    if (is_op(Op::LBrace)) {
      ++p_;
      size_t m = scratch_.size();
      // Keys go to scratch_ and patterns to a local vector, because the two grow in turns and a
      // list in scratch_ has to be contiguous.
      std::vector<Node*> pats;
      Str rest{nullptr, 0};
      while (!is_op(Op::RBrace)) {
        if (accept_op(Op::DoubleStar)) {
          rest = expect_ident();
          accept_op(Op::Comma);
          // "**rest" has to be the last entry; just one comma may follow it.
          if (!is_op(Op::RBrace)) generic_error();
          break;
        }
        const size_t ks = p_;
        bool s = false;
        Node* key = literal_expr(&s);
        if (!key) {
          if (!is_name()) generic_error();
          Node* v = name_node(p_++, Kind::Load);
          // A name used as a key has to be dotted, because a plain name in a pattern would mean a
          // capture.
          if (!is_op(Op::Dot)) generic_error();
          while (accept_op(Op::Dot)) {
            Str attr = expect_ident();
            Node* a = make(Kind::Attribute, ks);
            a->fields()[Attribute_f::value].node = v;
            a->fields()[Attribute_f::attr].str = attr;
            a->fields()[Attribute_f::ctx].node = singleton(Kind::Load);
            v = a;
          }
          key = v;
        }
        scratch_.push_back(key);
        expect_op(Op::Colon);
        pats.push_back(pattern());
        if (!accept_op(Op::Comma)) break;
      }
      expect_op(Op::RBrace);
      Node* n = make(Kind::MatchMapping, start);
      n->fields()[MatchMapping_f::keys].list = take(m);
      n->fields()[MatchMapping_f::patterns].list = a_.list<Node*>(pats.data(), pats.size());
      n->fields()[MatchMapping_f::rest].str = rest;
      return n;
    }
    generic_error();
  }

  // Called with p_ on '(' and the class expression already built. Positional patterns go to
  // scratch_; for keyword patterns the names and the patterns are kept in two vectors that match
  // by index, so "Point(1, y=2)" gives one of each.
  Node* class_pattern(size_t start, Node* cls) {
    ++p_;  // '('
    size_t m = scratch_.size();
    std::vector<Str> kwd_attrs;
    std::vector<Node*> kwd_pats;
    while (!is_op(Op::RPar)) {
      if (is_name() && is_op_at(p_ + 1, Op::Equal)) {
        kwd_attrs.push_back(ident(t_[p_]));
        p_ += 2;
        kwd_pats.push_back(pattern());
      } else {
        Node* pat = pattern();
        if (!kwd_attrs.empty()) error_node(pat, "positional patterns follow keyword patterns");
        scratch_.push_back(pat);
      }
      if (!accept_op(Op::Comma)) break;
    }
    expect_op(Op::RPar);
    Node* n = make(Kind::MatchClass, start);
    n->fields()[MatchClass_f::cls].node = cls;
    n->fields()[MatchClass_f::patterns].list = take(m);
    n->fields()[MatchClass_f::kwd_attrs].idents = a_.list<Str>(kwd_attrs.data(), kwd_attrs.size());
    n->fields()[MatchClass_f::kwd_patterns].list = a_.list<Node*>(kwd_pats.data(), kwd_pats.size());
    return n;
  }

  // ---- targets ----
  // A target of for, with and comprehensions: star_targets.
  Node* star_targets() {
    const size_t start = p_;
    Node* first = star_target();
    if (!is_op(Op::Comma)) {
      to_store(first, Kind::Store, false);
      return first;
    }
    size_t m = scratch_.size();
    scratch_.push_back(first);
    while (accept_op(Op::Comma)) {
      if (is_kw(Kw::In) || is_op(Op::Equal)) break;
      scratch_.push_back(star_target());
    }
    Node* t = make(Kind::Tuple, start);
    t->fields()[Tuple_f::elts].list = take(m);
    t->fields()[Tuple_f::ctx].node = singleton(Kind::Load);
    to_store(t, Kind::Store, false);
    return t;
  }
  Node* star_target() {
    if (is_op(Op::Star)) {
      const size_t s = p_++;
      Guard g(*this);
      Node* v = star_target();
      Node* n = make(Kind::Starred, s);
      n->fields()[Starred_f::value].node = v;
      n->fields()[Starred_f::ctx].node = singleton(Kind::Load);
      return n;
    }
    return target_atom_expr();
  }
  // Targets use bitwise_or because it is the highest level that stops before in, '=' and ','. It
  // accepts more than a target may be, so what it returns has to pass through to_store.
  Node* target_atom_expr() { return bitwise_or(); }

  // ---- expressions ----
  Node* star_expressions() {
    const size_t start = p_;
    Node* first = star_expression();
    if (!is_op(Op::Comma)) return first;
    size_t m = scratch_.size();
    scratch_.push_back(first);
    while (accept_op(Op::Comma)) {
      if (!starts_expression()) break;
      scratch_.push_back(star_expression());
    }
    Node* t = make(Kind::Tuple, start);
    t->fields()[Tuple_f::elts].list = take(m);
    t->fields()[Tuple_f::ctx].node = singleton(Kind::Load);
    return t;
  }

  Node* star_expression() {
    if (is_op(Op::Star)) {
      const size_t s = p_++;
      // The operand of a star is read with bitwise_or, so "*a or b" is not taken as a whole; the
      // or is left over and fails in the caller.
      Node* v = bitwise_or();
      Node* n = make(Kind::Starred, s);
      n->fields()[Starred_f::value].node = v;
      n->fields()[Starred_f::ctx].node = singleton(Kind::Load);
      return n;
    }
    return expression();
  }

  // Differs from star_expression in that it allows ':=' in unstarred items. It serves places
  // inside brackets and the subject of match.
  Node* star_named_expression() {
    if (is_op(Op::Star)) {
      const size_t s = p_++;
      Node* v = bitwise_or();
      Node* n = make(Kind::Starred, s);
      n->fields()[Starred_f::value].node = v;
      n->fields()[Starred_f::ctx].node = singleton(Kind::Load);
      return n;
    }
    return named_expression();
  }

  // Recognises "name := value" by two tokens of look-ahead; other targets are parsed as an
  // expression first and then refused with a message naming their kind. Calls pass eq_hint as
  // false, because '=' after an argument gets a message of its own there.
  Node* named_expression(bool eq_hint = true) {
    if (tok().type == Tok::Name && is_op_at(p_ + 1, Op::ColonEqual)) {
      if (is_hard_keyword(tok().kw)) {
        if (tok().kw == Kw::True || tok().kw == Kw::False || tok().kw == Kw::NoneKw)
          error_at(tok(), "cannot use assignment expressions with " + std::string(text(tok())));
        generic_error();
      }
      const size_t s = p_;
      Node* target = name_node(p_, Kind::Store);
      p_ += 2;
      Node* value = expression();
      Node* n = make(Kind::NamedExpr, s);
      n->fields()[NamedExpr_f::target].node = target;
      n->fields()[NamedExpr_f::value].node = value;
      return n;
    }
    Node* e = expression();
    if (is_op(Op::ColonEqual)) error_node(e, "cannot use assignment expressions with " + expr_name(e));
    if (is_op(Op::Equal) && eq_hint) equals_instead_of_eq(e);
    return e;
  }

  // CPython's invalid_named_expression: `a = b` where an expression is
  // wanted reads as a mistyped comparison.
  void equals_instead_of_eq(const Node* e) {
    const size_t save = p_;
    ++p_;
    bool ok = false;
    try {
      if (starts_expression()) {
        bitwise_or();
        ok = !is_op(Op::Equal) && !is_op(Op::ColonEqual);
      }
    } catch (const ParseError& err) {
      if (err.kind == RefusalKind::Depth) throw;
    }
    p_ = save;
    if (!ok) return;
    // A name could have been meant for ':=' as well, so both operators are suggested. Other
    // operands get '==' alone, and for True, False and None the plain error is left to the caller.
    if (e->kind == Kind::Name) error_node(e, "invalid syntax. Maybe you meant '==' or ':=' instead of '='?");
    const bool literal = e->kind == Kind::Constant && (e->value(Constant_f::value)->type == Value::Type::True ||
                                                       e->value(Constant_f::value)->type == Value::Type::False ||
                                                       e->value(Constant_f::value)->type == Value::Type::None);
    if (!literal && is_operand(e) && e->kind != Kind::List && e->kind != Kind::Tuple && e->kind != Kind::GeneratorExp)
      error_node(e, "cannot assign to " + expr_name(e) + " here. Maybe you meant '==' instead of '='?");
  }

  // Handles lambda and the conditional, the two forms that bind loosest. The condition is a
  // disjunction, while the else part calls expression() again, so "a if b else c if d else e"
  // groups to the right. The guard here counts the nesting that brackets and calls lead back to.
  Node* expression() {
    Guard g(*this);
    if (is_kw(Kw::Lambda)) return lambdef();
    const size_t start = p_;
    Node* body = disjunction();
    if (!is_kw(Kw::If)) return body;
    ++p_;
    Node* test = disjunction();
    if (!is_kw(Kw::Else)) {
      if (tok().type == Tok::Error) generic_error();
      // Reported at the start of the body, since the whole conditional is incomplete. An error
      // token comes first, because the else may be lacking just since the tokenizer stopped.
      raise("expected 'else' after 'if' expression", body->lineno, body->col_offset);
    }
    ++p_;
    Node* orelse = expression();
    Node* n = make(Kind::IfExp, start);
    n->fields()[IfExp_f::test].node = test;
    n->fields()[IfExp_f::body].node = body;
    n->fields()[IfExp_f::orelse].node = orelse;
    return n;
  }

  Node* lambdef() {
    const size_t start = p_++;
    Node* args = parameters(Op::Colon, false);
    expect_op(Op::Colon);
    Node* body = expression();
    Node* n = make(Kind::Lambda, start);
    n->fields()[Lambda_f::args].node = args;
    n->fields()[Lambda_f::body].node = body;
    return n;
  }

  // One method for both levels: or takes and-groups as operands, and takes inversions. Operands of
  // the same operator are kept flat, so "a or b and c or d" is one Or with a, the And of b and c,
  // and d.
  Node* boolop(Kw kw, Kind op) {
    const size_t start = p_;
    Node* first = kw == Kw::Or ? boolop(Kw::And, Kind::And) : inversion();
    if (!is_kw(kw)) return first;
    size_t m = scratch_.size();
    scratch_.push_back(first);
    while (accept_kw(kw)) scratch_.push_back(kw == Kw::Or ? boolop(Kw::And, Kind::And) : inversion());
    Node* n = make(Kind::BoolOp, start);
    n->fields()[BoolOp_f::op].node = singleton(op);
    n->fields()[BoolOp_f::values].list = take(m);
    return n;
  }
  Node* disjunction() { return boolop(Kw::Or, Kind::Or); }

  Node* inversion() {
    if (is_kw(Kw::Not)) {
      Guard g(*this);
      const size_t s = p_++;
      // Recurses into itself and then into comparison(), so "not a == b" negates the whole
      // comparison.
      Node* operand = inversion();
      Node* n = make(Kind::UnaryOp, s);
      n->fields()[UnaryOp_f::op].node = singleton(Kind::Not);
      n->fields()[UnaryOp_f::operand].node = operand;
      return n;
    }
    return comparison();
  }

  // Consumes the operator and returns its kind, or returns Kind::Count_ with p_ unchanged. "not
  // in" and "is not" take two tokens; a not without in behind it is no comparison operator, and
  // the caller reports it.
  Kind compare_op() {
    const Token& t = tok();
    if (t.type == Tok::Op) {
      switch (t.op) {
        case Op::EqEqual: ++p_; return Kind::Eq;
        case Op::NotEqual:
          // The tokenizer delivers "<>" under the same operator as "!=", so the text has to be
          // compared. By not consuming it the old spelling ends up as a syntax error.
          if (text(t) == "<>") return Kind::Count_;
          ++p_;
          return Kind::NotEq;
        case Op::Less: ++p_; return Kind::Lt;
        case Op::LessEqual: ++p_; return Kind::LtE;
        case Op::Greater: ++p_; return Kind::Gt;
        case Op::GreaterEqual: ++p_; return Kind::GtE;
        default: return Kind::Count_;
      }
    }
    if (t.type == Tok::Name) {
      if (t.kw == Kw::In) { ++p_; return Kind::In; }
      if (t.kw == Kw::Not && is_kw_at(p_ + 1, Kw::In)) { p_ += 2; return Kind::NotIn; }
      if (t.kw == Kw::Is) {
        if (is_kw_at(p_ + 1, Kw::Not)) { p_ += 2; return Kind::IsNot; }
        ++p_;
        return Kind::Is;
      }
    }
    return Kind::Count_;
  }

  // Chains stay in one node: "a < b <= c" has left a, the operators Lt and LtE, and the
  // comparators b and c. The two lists match by index.
  Node* comparison() {
    const size_t start = p_;
    Node* left = bitwise_or();
    Kind op = compare_op();
    if (op == Kind::Count_) return left;
    std::vector<Node*> ops;
    size_t m = scratch_.size();
    while (op != Kind::Count_) {
      ops.push_back(singleton(op));
      scratch_.push_back(bitwise_or());
      op = compare_op();
    }
    Node* n = make(Kind::Compare, start);
    n->fields()[Compare_f::left].node = left;
    n->fields()[Compare_f::ops].list = a_.list<Node*>(ops.data(), ops.size());
    n->fields()[Compare_f::comparators].list = take(m);
    return n;
  }

  // Binary operators by precedence: 1 '|', 2 '^', 3 '&', 4 shifts, 5 '+' '-',
  // 6 '*' '/' '//' '%' '@'.
  int binop_prec(Kind* op) const {
    if (tok().type != Tok::Op) return 0;
    switch (tok().op) {
      case Op::VBar: *op = Kind::BitOr; return 1;
      case Op::Circumflex: *op = Kind::BitXor; return 2;
      case Op::Amper: *op = Kind::BitAnd; return 3;
      case Op::LeftShift: *op = Kind::LShift; return 4;
      case Op::RightShift: *op = Kind::RShift; return 4;
      case Op::Plus: *op = Kind::Add; return 5;
      case Op::Minus: *op = Kind::Sub; return 5;
      case Op::Star: *op = Kind::Mult; return 6;
      case Op::Slash: *op = Kind::Div; return 6;
      case Op::DoubleSlash: *op = Kind::FloorDiv; return 6;
      case Op::Percent: *op = Kind::Mod; return 6;
      case Op::At: *op = Kind::MatMult; return 6;
      default: return 0;
    }
  }
  // Precedence climbing. For "a - b * c - d", binary(1) reads a, meets '-' of level 5 and calls
  // binary(6), which returns b * c because the next '-' is below 6. The loop joins that to a and
  // goes on with d, giving (a - b * c) - d. The prec + 1 is what groups equal operators to the
  // left; with prec it would be to the right.
  Node* binary(int min_prec) {
    const size_t start = p_;
    Node* left = factor();
    for (;;) {
      Kind op;
      int prec = binop_prec(&op);
      if (prec < min_prec || prec == 0) return left;
      ++p_;
      // Level 6 is the highest one here, so its right operand needs no further search and comes
      // straight from factor().
      Node* right = prec == 6 ? factor() : binary(prec + 1);
      Node* n = make(Kind::BinOp, start);
      n->fields()[BinOp_f::left].node = left;
      n->fields()[BinOp_f::op].node = singleton(op);
      n->fields()[BinOp_f::right].node = right;
      left = n;
    }
  }
  Node* bitwise_or() { return binary(1); }

  // Prefix signs sit between the binary operators and the power: "-x ** 2" becomes the negation of
  // x ** 2, because the operand is read by factor() and then power().
  Node* factor() {
    if (tok().type == Tok::Op && (tok().op == Op::Plus || tok().op == Op::Minus || tok().op == Op::Tilde)) {
      Guard g(*this);
      const size_t s = p_;
      const Kind op = tok().op == Op::Plus ? Kind::UAdd : tok().op == Op::Minus ? Kind::USub : Kind::Invert;
      ++p_;
      Node* operand = factor();
      Node* n = make(Kind::UnaryOp, s);
      n->fields()[UnaryOp_f::op].node = singleton(op);
      n->fields()[UnaryOp_f::operand].node = operand;
      return n;
    }
    return power();
  }

  Node* power() {
    const size_t start = p_;
    Node* base = await_primary();
    if (!is_op(Op::DoubleStar)) return base;
    Guard g(*this);
    ++p_;
    // Reading the exponent with factor() allows a sign, as in "2 ** -1", and groups to the right:
    // "a ** b ** c" is a ** (b ** c).
    Node* exp = factor();
    Node* n = make(Kind::BinOp, start);
    n->fields()[BinOp_f::left].node = base;
    n->fields()[BinOp_f::op].node = singleton(Kind::Pow);
    n->fields()[BinOp_f::right].node = exp;
    return n;
  }

  Node* await_primary() {
    if (is_kw(Kw::Await)) {
      const size_t s = p_++;
      Guard g(*this);
      // Await covers the whole chain behind it, so "await a.b()" awaits the result of the call. A
      // second await directly behind it is refused by atom().
      Node* v = primary();
      Node* n = make(Kind::Await, s);
      n->fields()[Await_f::value].node = v;
      return n;
    }
    return primary();
  }

  // Wraps the atom in a loop, once per trailer: "a.b(c)[d]" becomes a Subscript of a Call of an
  // Attribute. The nodes share one start index, so each of them begins at the first token of the
  // chain.
  Node* primary() {
    const size_t start = p_;
    Node* e = atom();
    for (;;) {
      if (is_op(Op::Dot)) {
        ++p_;
        Str attr = expect_ident();
        Node* n = make(Kind::Attribute, start);
        n->fields()[Attribute_f::value].node = e;
        n->fields()[Attribute_f::attr].str = attr;
        n->fields()[Attribute_f::ctx].node = singleton(Kind::Load);
        e = n;
      } else if (is_op(Op::LPar)) {
        const size_t lp = p_++;
        NodeList args{nullptr, 0}, keywords{nullptr, 0};
        call_args(lp, &args, &keywords, nullptr);
        Node* n = make(Kind::Call, start);
        n->fields()[Call_f::func].node = e;
        n->fields()[Call_f::args].list = args;
        n->fields()[Call_f::keywords].list = keywords;
        e = n;
      } else if (is_op(Op::LSqb)) {
        ++p_;
        Node* sl = slices();
        expect_op(Op::RSqb);
        Node* n = make(Kind::Subscript, start);
        n->fields()[Subscript_f::value].node = e;
        n->fields()[Subscript_f::slice].node = sl;
        n->fields()[Subscript_f::ctx].node = singleton(Kind::Load);
        e = n;
      } else {
        return e;
      }
    }
  }

  // Arguments after '(' (at token `lp`) up to and including ')'.
  void call_args(size_t lp, NodeList* args_out, NodeList* kws_out, void*) {
    size_t m = scratch_.size();
    std::vector<Node*> kws;
    bool seen_kw = false, seen_dstar = false;
    int count = 0;
    while (!is_op(Op::RPar)) {
      const size_t s = p_;
      ++count;
      if (is_op(Op::Star)) {
        ++p_;
        Node* v = expression();
        // The operand is parsed before the order is checked, so a syntax error inside it comes
        // first. A starred argument may follow "name=value", but not "**mapping".
        if (seen_dstar) error_at(t_[s], "iterable argument unpacking follows keyword argument unpacking");
        Node* n = make(Kind::Starred, s);
        n->fields()[Starred_f::value].node = v;
        n->fields()[Starred_f::ctx].node = singleton(Kind::Load);
        scratch_.push_back(n);
      } else if (is_op(Op::DoubleStar)) {
        ++p_;
        Node* v = expression();
        Node* k = make(Kind::keyword, s);
        // The arg field is left unset here; that is how "**mapping" is told apart from a named
        // keyword.
        k->fields()[keyword_f::value].node = v;
        kws.push_back(k);
        seen_dstar = true;
      } else if (tok().type == Tok::Name && is_op_at(p_ + 1, Op::Equal)) {
        // Names with '=' behind them are keywords of the call. Hard keywords are caught at this
        // point, with different words for the constants True, False and None.
        if (is_hard_keyword(tok().kw)) {
          if (tok().kw == Kw::True || tok().kw == Kw::False || tok().kw == Kw::NoneKw)
            error_at(tok(), "cannot assign to " + std::string(text(tok())));
          error_at(tok(), "expression cannot contain assignment, perhaps you meant \"==\"?");
        }
        Str name = ident(tok());
        p_ += 2;
        Node* v = expression();
        Node* k = make(Kind::keyword, s);
        k->fields()[keyword_f::arg].str = name;
        k->fields()[keyword_f::value].node = v;
        kws.push_back(k);
        seen_kw = true;
      } else {
        Node* e = named_expression(false);
        if (is_kw(Kw::For) || (is_kw(Kw::Async) && is_kw_at(p_ + 1, Kw::For))) {
          NodeList gens = comprehension_clauses();
          const bool alone = count == 1 && is_op(Op::RPar);
          if (!alone) {
            if (is_op(Op::Comma) && is_op_at(p_ + 1, Op::RPar) && count == 1) {
              ++p_;
            } else {
              raise("Generator expression must be parenthesized", e->lineno, e->col_offset);
            }
          }
          ++p_;  // ')'
          // A generator as the sole argument shares the parentheses of the call, so its span
          // starts at lp and ends with the ')' just consumed: in "f(x for x in y)" it covers
          // everything behind f.
          Node* g = make(Kind::GeneratorExp, lp);
          g->fields()[GeneratorExp_f::elt].node = e;
          g->fields()[GeneratorExp_f::generators].list = gens;
          scratch_.push_back(g);
          *args_out = take(m);
          *kws_out = a_.list<Node*>(kws.data(), kws.size());
          return;
        }
        // The checks follow an order: a misplaced '=' first, then the position relative to "**"
        // and to keywords, and at last the search for a forgotten comma.
        if (is_op(Op::Equal)) error_node(e, "expression cannot contain assignment, perhaps you meant \"==\"?");
        if (seen_dstar) error_node(e, "positional argument follows keyword argument unpacking");
        if (seen_kw) error_node(e, "positional argument follows keyword argument");
        scratch_.push_back(e);
        if (!is_op(Op::Comma) && !is_op(Op::RPar)) check_forgot_comma(e, s);
      }
      if (!accept_op(Op::Comma)) break;
    }
    if (!is_op(Op::RPar)) {
      if (count > 0 && (is_kw(Kw::For) || is_kw(Kw::Async)) ) {
        raise("Generator expression must be parenthesized", tok().line, tok().col);
      }
      generic_error();
    }
    ++p_;
    *args_out = take(m);
    *kws_out = a_.list<Node*>(kws.data(), kws.size());
  }

  // Parses one item of a subscript and becomes a Slice as soon as a colon appears. "a[1:2]" sets
  // lower and upper, "a[::3]" just step, and parts left out stay null.
  Node* slice() {
    const size_t start = p_;
    Node *lower = nullptr, *upper = nullptr, *step = nullptr;
    if (!is_op(Op::Colon)) {
      if (is_op(Op::Star)) return star_expression();
      lower = named_expression();
      if (!is_op(Op::Colon)) return lower;
      // An unparenthesised ':=' may be an index but not the lower bound of a slice, where its
      // colon would be hard to tell from the slice's.
      if (lower->kind == Kind::NamedExpr) generic_error();
    }
    ++p_;  // ':'
    if (!is_op(Op::Colon) && !is_op(Op::RSqb) && !is_op(Op::Comma)) upper = expression();
    if (accept_op(Op::Colon)) {
      if (!is_op(Op::RSqb) && !is_op(Op::Comma)) step = expression();
    }
    Node* n = make(Kind::Slice, start);
    n->fields()[Slice_f::lower].node = lower;
    n->fields()[Slice_f::upper].node = upper;
    n->fields()[Slice_f::step].node = step;
    return n;
  }

  Node* slices() {
    const size_t start = p_;
    Node* first = slice();
    if (!is_op(Op::Comma)) {
      // "a[*b]" is a tuple with one starred item even without a comma, because a Starred node
      // cannot be an index by itself.
      if (first->kind == Kind::Starred) {
        Node* t = make(Kind::Tuple, start);
        t->fields()[Tuple_f::elts].list = a_.list<Node*>(&first, 1);
        t->fields()[Tuple_f::ctx].node = singleton(Kind::Load);
        return t;
      }
      return first;
    }
    size_t m = scratch_.size();
    scratch_.push_back(first);
    while (accept_op(Op::Comma)) {
      if (is_op(Op::RSqb)) break;
      scratch_.push_back(slice());
    }
    Node* t = make(Kind::Tuple, start);
    t->fields()[Tuple_f::elts].list = take(m);
    t->fields()[Tuple_f::ctx].node = singleton(Kind::Load);
    return t;
  }

  // Reads the for clauses from left to right into one list; nested loops are entries of that list,
  // not nested nodes. The callers parse the element first and check with at_comprehension or the
  // same test that a clause follows.
  NodeList comprehension_clauses() {
    size_t m = scratch_.size();
    while (is_kw(Kw::For) || (is_kw(Kw::Async) && is_kw_at(p_ + 1, Kw::For))) {
      const bool async = accept_kw(Kw::Async);
      ++p_;  // for
      Node* target = star_targets();
      if (!is_kw(Kw::In)) generic_error();
      ++p_;
      // Both the iterable and the conditions are disjunctions, not expressions. With expression()
      // the if in "[x for x in a if b]" would be taken as the conditional "a if b", and a missing
      // else would be reported.
      Node* iter = disjunction();
      std::vector<Node*> ifs;
      while (accept_kw(Kw::If)) ifs.push_back(disjunction());
      Node* c = a_.node(Kind::comprehension);
      c->fields()[comprehension_f::target].node = target;
      c->fields()[comprehension_f::iter].node = iter;
      c->fields()[comprehension_f::ifs].list = a_.list<Node*>(ifs.data(), ifs.size());
      c->fields()[comprehension_f::is_async].num = async ? 1 : 0;
      scratch_.push_back(c);
    }
    return take(m);
  }

  bool at_comprehension() const { return is_kw(Kw::For) || (is_kw(Kw::Async) && is_kw_at(p_ + 1, Kw::For)); }

  // Called with p_ on yield. The value is optional, so "(yield)" and "x = yield" leave it null.
  Node* yield_expr() {
    const size_t start = p_++;
    if (accept_kw(Kw::From)) {
      Node* v = expression();
      Node* n = make(Kind::YieldFrom, start);
      n->fields()[YieldFrom_f::value].node = v;
      return n;
    }
    Node* v = nullptr;
    if (starts_expression()) v = star_expressions();
    Node* n = make(Kind::Yield, start);
    n->fields()[Yield_f::value].node = v;
    return n;
  }

  Node* constant(size_t start, Value* v) {
    Node* n = make(Kind::Constant, start);
    n->fields()[Constant_f::value].value = v;
    return n;
  }

  // The bottom of the descent: names, constants, strings and bracketed forms. A hard keyword other
  // than None, True and False cannot start an atom and ends in the generic error, as does anything
  // else that falls out of the switch.
  Node* atom() {
    const size_t start = p_;
    const Token& t = tok();
    switch (t.type) {
      case Tok::Name: {
        if (!is_hard_keyword(t.kw)) return name_node(p_++, Kind::Load);
        Value* v = nullptr;
        if (t.kw == Kw::NoneKw) { v = a_.make<Value>(); v->type = Value::Type::None; }
        else if (t.kw == Kw::True) { v = a_.make<Value>(); v->type = Value::Type::True; }
        else if (t.kw == Kw::False) { v = a_.make<Value>(); v->type = Value::Type::False; }
        if (!v) generic_error();
        ++p_;
        return constant(start, v);
      }
      case Tok::Number: {
        Value* v = a_.make<Value>();
        std::string err;
        if (!parse_number(text(t), a_, v, &err)) error_at(t, err);
        ++p_;
        return constant(start, v);
      }
      case Tok::String: case Tok::FStringStart:
        return strings();
      case Tok::Op:
        switch (t.op) {
          case Op::LPar: return paren_atom();
          case Op::LSqb: return list_atom();
          case Op::LBrace: return brace_atom();
          case Op::Ellipsis: {
            Value* v = a_.make<Value>();
            v->type = Value::Type::Ellipsis;
            ++p_;
            return constant(start, v);
          }
          default: break;
        }
        break;
      default: break;
    }
    generic_error();
  }

  // One token after the first item decides: for makes a generator, ')' a group, ',' a tuple. A
  // group returns the inner node with its own position, so "(a)" starts at a, whereas tuples and
  // generators made here include the parentheses. "()" is an empty tuple.
  Node* paren_atom() {
    Guard g(*this);
    const size_t start = p_++;
    if (accept_op(Op::RPar)) {
      Node* t = make(Kind::Tuple, start);
      t->fields()[Tuple_f::ctx].node = singleton(Kind::Load);
      return t;
    }
    // Yield has to be looked for before the general rule, which does not know it. The node
    // returned excludes the parentheses, like other groups.
    if (is_kw(Kw::Yield)) {
      Node* y = yield_expr();
      expect_op(Op::RPar);
      return y;
    }
    const size_t es = p_;
    Node* first = star_named_expression();
    if (at_comprehension()) {
      if (first->kind == Kind::Starred) error_node(first, "iterable unpacking cannot be used in comprehension");
      NodeList gens = comprehension_clauses();
      expect_op(Op::RPar);
      Node* n = make(Kind::GeneratorExp, start);
      n->fields()[GeneratorExp_f::elt].node = first;
      n->fields()[GeneratorExp_f::generators].list = gens;
      return n;
    }
    if (accept_op(Op::RPar)) {
      if (first->kind == Kind::Starred) error_node(first, "cannot use starred expression here");
      return first;
    }
    if (!is_op(Op::Comma)) {
      check_forgot_comma(first, es);
      generic_error();
    }
    size_t m = scratch_.size();
    scratch_.push_back(first);
    while (accept_op(Op::Comma)) {
      if (is_op(Op::RPar)) break;
      const size_t s = p_;
      Node* e = star_named_expression();
      scratch_.push_back(e);
      if (!is_op(Op::Comma) && !is_op(Op::RPar)) check_forgot_comma(e, s);
    }
    expect_op(Op::RPar);
    Node* t = make(Kind::Tuple, start);
    t->fields()[Tuple_f::elts].list = take(m);
    t->fields()[Tuple_f::ctx].node = singleton(Kind::Load);
    return t;
  }

  // The mark is set before the first item is parsed; on the comprehension path nothing has been
  // pushed yet, so returning without take() leaves scratch_ as it was.
  Node* list_atom() {
    Guard g(*this);
    const size_t start = p_++;
    size_t m = scratch_.size();
    if (!is_op(Op::RSqb)) {
      const size_t es = p_;
      Node* first = star_named_expression();
      if (at_comprehension()) {
        if (first->kind == Kind::Starred) error_node(first, "iterable unpacking cannot be used in comprehension");
        NodeList gens = comprehension_clauses();
        expect_op(Op::RSqb);
        Node* n = make(Kind::ListComp, start);
        n->fields()[ListComp_f::elt].node = first;
        n->fields()[ListComp_f::generators].list = gens;
        return n;
      }
      scratch_.push_back(first);
      if (!is_op(Op::Comma) && !is_op(Op::RSqb)) check_forgot_comma(first, es);
      while (accept_op(Op::Comma)) {
        if (is_op(Op::RSqb)) break;
        const size_t s = p_;
        Node* e = star_named_expression();
        scratch_.push_back(e);
        if (!is_op(Op::Comma) && !is_op(Op::RSqb)) check_forgot_comma(e, s);
      }
    }
    expect_op(Op::RSqb);
    Node* n = make(Kind::List, start);
    n->fields()[List_f::elts].list = take(m);
    n->fields()[List_f::ctx].node = singleton(Kind::Load);
    return n;
  }

  // Set or dict is not known until the token after the first item: a colon means dict, a comma or
  // '}' means set, and a for gives the matching comprehension. Empty braces and a leading "**" are
  // settled earlier, both as a dict.
  Node* brace_atom() {
    Guard g(*this);
    const size_t start = p_++;
    if (accept_op(Op::RBrace)) return make(Kind::Dict, start);
    std::vector<Node*> keys, values;
    // Continues a dict behind its first entry and closes it. A "**" entry has a null key, which
    // keeps both lists the same length: "{**a, 'b': 1}" gives the keys null and 'b' with the
    // values a and 1.
    auto dict_rest = [&]() -> Node* {
      while (accept_op(Op::Comma)) {
        if (is_op(Op::RBrace)) break;
        if (accept_op(Op::DoubleStar)) {
          keys.push_back(nullptr);
          values.push_back(bitwise_or());
        } else {
          keys.push_back(expression());
          if (!is_op(Op::Colon)) {
            // The special message is used when the key is followed by a comma or the closing
            // brace, as in "{1: 2, 3}"; other tokens get the plain error.
            if (is_op(Op::Comma) || is_op(Op::RBrace))
              error_node(keys.back(), "':' expected after dictionary key");
            generic_error();
          }
          ++p_;
          values.push_back(expression());
        }
      }
      expect_op(Op::RBrace);
      Node* n = make(Kind::Dict, start);
      n->fields()[Dict_f::keys].list = a_.list<Node*>(keys.data(), keys.size());
      n->fields()[Dict_f::values].list = a_.list<Node*>(values.data(), values.size());
      return n;
    };
    if (accept_op(Op::DoubleStar)) {
      keys.push_back(nullptr);
      values.push_back(bitwise_or());
      if (at_comprehension()) error_node(values.back(), "dict unpacking cannot be used in dict comprehension");
      return dict_rest();
    }
    const size_t es = p_;
    Node* first = star_named_expression();
    // A starred item cannot be a key, so "{*a: 1}" takes the set path and fails at the colon.
    if (is_op(Op::Colon) && first->kind != Kind::Starred) {
      ++p_;
      Node* v = expression();
      if (at_comprehension()) {
        NodeList gens = comprehension_clauses();
        expect_op(Op::RBrace);
        Node* n = make(Kind::DictComp, start);
        n->fields()[DictComp_f::key].node = first;
        n->fields()[DictComp_f::value].node = v;
        n->fields()[DictComp_f::generators].list = gens;
        return n;
      }
      keys.push_back(first);
      values.push_back(v);
      return dict_rest();
    }
    if (at_comprehension()) {
      if (first->kind == Kind::Starred) error_node(first, "iterable unpacking cannot be used in comprehension");
      NodeList gens = comprehension_clauses();
      expect_op(Op::RBrace);
      Node* n = make(Kind::SetComp, start);
      n->fields()[SetComp_f::elt].node = first;
      n->fields()[SetComp_f::generators].list = gens;
      return n;
    }
    size_t m = scratch_.size();
    scratch_.push_back(first);
    if (!is_op(Op::Comma) && !is_op(Op::RBrace)) check_forgot_comma(first, es);
    while (accept_op(Op::Comma)) {
      if (is_op(Op::RBrace)) break;
      const size_t s = p_;
      Node* e = star_named_expression();
      scratch_.push_back(e);
      if (!is_op(Op::Comma) && !is_op(Op::RBrace)) check_forgot_comma(e, s);
    }
    expect_op(Op::RBrace);
    Node* n = make(Kind::Set, start);
    n->fields()[Set_f::elts].list = take(m);
    return n;
  }

  // ---- strings ----
  // One piece of a joined string while adjacent literals are collected.
  struct Piece {
    Node* node;       // a FormattedValue, or null for literal text
    std::string text;
    int line, col, end_line, end_col;
  };

  // Text next to text is merged, since Python joins adjacent literals. In "f'a' 'b'" the first
  // piece is kept, its text grows to "ab" and its end moves, while the start stays that of the
  // first part.
  void add_text(std::vector<Piece>& pieces, std::string&& s, int line, int col, int end_line, int end_col) {
    if (!pieces.empty() && !pieces.back().node) {
      Piece& p = pieces.back();
      p.text += s;
      p.end_line = end_line;
      p.end_col = end_col;
      return;
    }
    pieces.push_back(Piece{nullptr, std::move(s), line, col, end_line, end_col});
  }

  // Turns the pieces into the values of a JoinedStr and drops empty text, so f'' has no values at
  // all. Positions come from the pieces and the arguments, because neither the text runs nor the
  // string have to match token borders.
  Node* joined(std::vector<Piece>& pieces, int line, int col, int end_line, int end_col) {
    size_t m = scratch_.size();
    for (Piece& p : pieces) {
      if (p.node) { scratch_.push_back(p.node); continue; }
      if (p.text.empty()) continue;
      Value* v = a_.make<Value>();
      v->type = Value::Type::Str;
      v->text = a_.copy(p.text);
      Node* c = a_.node(Kind::Constant);
      c->fields()[Constant_f::value].value = v;
      c->lineno = p.line;
      c->col_offset = p.col;
      c->end_lineno = p.end_line;
      c->end_col_offset = p.end_col;
      scratch_.push_back(c);
    }
    Node* j = a_.node(Kind::JoinedStr);
    j->fields()[JoinedStr_f::values].list = take(m);
    j->lineno = line;
    j->col_offset = col;
    j->end_lineno = end_line;
    j->end_col_offset = end_col;
    return j;
  }

  // Joins a run of adjacent literals into one node. Text collects in plain as long as no f-string
  // has appeared; from the first one on it goes to pieces, and the result is a JoinedStr instead
  // of a Constant.
  Node* strings() {
    const size_t start = p_;
    bool any_f = false, any_bytes = false, any_str = false;
    bool kind_u = false;
    std::string plain;
    std::vector<Piece> pieces;
    bool first = true;
    while (tok().type == Tok::String || tok().type == Tok::FStringStart) {
      const Token& t = tok();
      std::string_view s = text(t);
      size_t pre = 0;
      bool raw = false, bytes = false, u = false;
      while (s[pre] != '\'' && s[pre] != '"') {
        // Setting bit 0x20 turns an ASCII capital into its small letter, so "Rb" and "rB" are read
        // alike. The loop relies on a string token having a quote behind its prefix.
        char c = static_cast<char>(s[pre] | 0x20);
        if (c == 'r') raw = true;
        if (c == 'b') bytes = true;
        if (c == 'u') u = true;
        ++pre;
      }
      // Just the first literal decides on the "u" mark: "u'a' 'b'" has it and "'a' u'b'" does not.
      if (first) kind_u = u;
      first = false;
      if (bytes) any_bytes = true; else any_str = true;
      if (any_bytes && any_str) error_at(t_[start], "cannot mix bytes and nonbytes literals");
      if (t.type == Tok::String) {
        // Finds the quote length. For rb'''x''' the size is 9 and pre is 2, so 7 characters
        // remain, q is 3 and the body is the one character at index 5. The test for 6 keeps ''
        // from being read as the start of a triple quote, and stops the index pre + 2 from running
        // past a short token.
        const size_t q = (s.size() - pre >= 6 && s[pre + 1] == s[pre] && s[pre + 2] == s[pre]) ? 3 : 1;
        std::string_view body = s.substr(pre + q, s.size() - pre - 2 * q);
        std::string out;
        std::string err;
        if (bytes) {
          for (unsigned char c : body)
            if (c >= 0x80) error_at(t, "bytes can only contain ASCII literal characters");
        }
        if (!decode_string_body(body, raw, bytes, false, &out, &err)) raise(err, t.end_line, t.col);
        if (any_f) add_text(pieces, std::move(out), t.line, t.col, t.end_line, t.end_col);
        else plain += out;
        ++p_;
        continue;
      }
      // An f-string.
      if (!any_f) {
        any_f = true;
        // Literals before the first f-string become one text piece that spans from the first
        // literal to the token just before the f-string.
        if (!plain.empty()) {
          const Token& s0 = t_[start];
          const Token& e0 = t_[p_ - 1];
          add_text(pieces, std::move(plain), s0.line, s0.col, e0.end_line, e0.end_col);
        }
        plain.clear();
      }
      ++p_;
      fstring_body(pieces, raw, false);
      if (tok().type != Tok::FStringEnd) generic_error();
      ++p_;
    }
    const Token& s0 = t_[start];
    const Token& e0 = t_[p_ - 1];
    if (any_f) return joined(pieces, s0.line, s0.col, e0.end_line, e0.end_col);
    Value* v = a_.make<Value>();
    v->type = any_bytes ? Value::Type::Bytes : Value::Type::Str;
    v->text = a_.copy(plain);
    Node* n = make(Kind::Constant, start);
    n->fields()[Constant_f::value].value = v;
    if (kind_u) n->fields()[Constant_f::kind].str = Str{"u", 1};
    return n;
  }

  // The middles and replacement fields of an f-string, or of a format spec
  // (`spec`: up to the field's closing brace).
  void fstring_body(std::vector<Piece>& pieces, bool raw, bool spec) {
    for (;;) {
      const Token& t = tok();
      if (t.type == Tok::FStringMiddle) {
        std::string out, err;
        if (!decode_string_body(text(t), raw, false, true, &out, &err)) error_at(t, err);
        add_text(pieces, std::move(out), t.line, t.col, t.end_line, t.end_col);
        ++p_;
        continue;
      }
      if (t.type == Tok::Op && t.op == Op::LBrace) {
        // The call runs before the push, so text that replacement_field adds for the "=" form
        // lands in front of the field, where it belongs.
        pieces.push_back(Piece{replacement_field(pieces, raw), {}, 0, 0, 0, 0});
        continue;
      }
      if (spec && t.type == Tok::Op && t.op == Op::RBrace) return;
      if (t.type == Tok::FStringEnd && !spec) return;
      if (t.type == Tok::Error) generic_error();
      raise("f-string: expecting '}'", t.line, t.col);
    }
  }

  // Parses one field from '{' to '}'. The parts come in a fixed order: expression, '=',
  // conversion, format spec. The guard is needed because a spec can contain fields and an
  // expression can contain f-strings.
  Node* replacement_field(std::vector<Piece>& pieces, bool raw) {
    Guard g(*this);
    const size_t lb = p_++;
    if (is_op(Op::RBrace) || is_op(Op::Exclamation) || is_op(Op::Colon) || is_op(Op::Equal))
      error_at(tok(), "f-string: empty expression not allowed");
    Node* e;
    if (is_kw(Kw::Yield)) e = yield_expr();
    else e = star_expressions();
    if (e->kind == Kind::Lambda && is_op(Op::Colon)) raise("f-string: lambda expressions are not allowed without parentheses", e->lineno, e->col_offset);
    bool debug = false;
    if (is_op(Op::Equal)) {
      debug = true;
      ++p_;
    }
    const Token& after = tok();
    if (debug) {
      // The expression's text with the '=' and its surrounding spaces.
      std::string_view dtext = src_.substr(t_[lb].end, after.start - t_[lb].end);
      const Token& l = t_[lb];
      add_text(pieces, std::string(dtext), l.line, l.end_col, after.line, after.col);
    }
    int conversion = -1;
    if (accept_op(Op::Exclamation)) {
      // The letter has to follow '!' without a gap, so "{x! r}" is refused; comparing the token's
      // start with the end of '!' shows that.
      if (tok().type != Tok::Name || tok().line != t_[p_ - 1].end_line || tok().col != t_[p_ - 1].end_col)
        error_at(tok(), "f-string: invalid conversion character: expected 's', 'r', or 'a'");
      std::string_view c = text(tok());
      if (c != "s" && c != "r" && c != "a")
        error_at(tok(), "f-string: invalid conversion character: expected 's', 'r', or 'a'");
      // Stored as the character code, such as 114 for 'r', with -1 for no conversion, as in
      // Python's tree.
      conversion = c[0];
      ++p_;
    }
    Node* spec = nullptr;
    if (is_op(Op::Colon)) {
      const size_t cs = p_++;
      std::vector<Piece> sp;
      // The spec is a small f-string of its own: in "{x:>{w}}" it consists of the text ">" and a
      // field for w. Its pieces are kept apart from those of the outer string.
      fstring_body(sp, raw, true);
      const Token& endt = tok();
      const Token& st = t_[cs];
      spec = joined(sp, st.end_line, st.end_col, endt.line, endt.col);
      // Replaces the position set by joined(). An empty spec, as in "{x:}", gets zero width at the
      // closing brace; otherwise the span runs from the first to the last token inside.
      if (p_ == cs + 1) {
        spec->lineno = spec->end_lineno = endt.line;
        spec->col_offset = spec->end_col_offset = endt.col;
      } else {
        spec->lineno = t_[cs + 1].line;
        spec->col_offset = t_[cs + 1].col;
        spec->end_lineno = t_[p_ - 1].end_line;
        spec->end_col_offset = t_[p_ - 1].end_col;
      }
    }
    if (!is_op(Op::RBrace)) {
      if (tok().type == Tok::Error) generic_error();
      if (is_op(Op::Exclamation) || is_op(Op::Colon) || is_op(Op::Equal) || tok().type == Tok::FStringEnd ||
          tok().type == Tok::FStringMiddle)
        error_at(tok(), "f-string: expecting '}'");
      generic_error();
    }
    ++p_;
    // The "=" form shows the repr by default, so "{x=}" gives the text "x=" and a field with
    // conversion 'r'. An explicit conversion or a format spec switches that off.
    if (debug && conversion == -1 && !spec) conversion = 'r';
    Node* fv = make(Kind::FormattedValue, lb);
    fv->fields()[FormattedValue_f::value].node = e;
    fv->fields()[FormattedValue_f::conversion].num = conversion;
    fv->fields()[FormattedValue_f::format_spec].node = spec;
    return fv;
  }

  std::string_view src_;
  // The token list has to end with a token that no rule consumes, as EndMarker is, since tok()
  // reads t_[p_] without a bounds check.
  std::vector<Token> t_;
  const TokenError& tokerr_;
  Arena& a_;
  // Index of the current token. It moves forward except where a speculative parse puts it back to
  // a saved value.
  size_t p_ = 0;
  int depth_ = 0;
  // Stack of child nodes shared by the nested calls. A method may touch just the part above its
  // own mark.
  std::vector<Node*> scratch_;
};

// CPython's SyntaxError.offset: a 1-based column in characters.
int char_offset(std::string_view src, int line, int byte_col) {
  if (line <= 0) return 0;
  size_t pos = 0;
  for (int l = 1; l < line; ++l) {
    size_t nl = src.find('\n', pos);
    if (nl == std::string_view::npos) return byte_col + 1;
    pos = nl + 1;
  }
  int chars = 0;
  for (size_t k = pos; k < src.size() && k < pos + static_cast<size_t>(byte_col); ++k)
    if ((static_cast<unsigned char>(src[k]) & 0xC0) != 0x80) ++chars;
  return chars + 1;
}

}  // namespace

namespace {
// Prepares the text, tokenizes all of it and then parses. The result holds either a tree or a
// refusal: the tree is moved into it only after the parser has returned.
ParseResult parse_text_unguarded(std::string_view text, ParseMode mode) {
  ParseResult result;
  if (text.find('\0') != std::string_view::npos) {
    result.refusal.kind = RefusalKind::Value;
    result.refusal.cls = ErrorClass::SyntaxError;
    result.refusal.message = "source code string cannot contain null bytes";
    return result;
  }
  std::string normalized;
  if (text.find('\r') != std::string_view::npos) {
    normalized.reserve(text.size());
    for (size_t k = 0; k < text.size(); ++k) {
      if (text[k] == '\r') {
        normalized += '\n';
        // Skips the second half of a "\r\n" pair, so it gives one line feed, as a single '\r'
        // does. Positions in the tree therefore refer to the text with unified line ends.
        if (k + 1 < text.size() && text[k + 1] == '\n') ++k;
      } else {
        normalized += text[k];
      }
    }
  }
  // Created before the parse and outside the try block, so that src, which points into its arena,
  // can still be read by char_offset in the catch block.
  auto tree = std::make_unique<Tree>();
  std::string_view src = normalized.empty() && text.find('\r') == std::string_view::npos ? text : std::string_view(normalized);
  if (!normalized.empty()) {
    // Identifiers and positions point into the text: keep it in the arena.
    Str copy = tree->arena.copy(normalized);
    src = copy.view();
  } else {
    Str copy = tree->arena.copy(text);
    src = copy.view();
  }
  TokenError tokerr;
  // Tokenizing does not throw on bad text but records the error in tokerr. The parser may fail at
  // an earlier token and not get to it, which is why the catch block has to compare both errors.
  std::vector<Token> toks = tokenize(src, TokenizeOptions{}, &tokerr);
  Parser parser(src, std::move(toks), tokerr, tree->arena);
  try {
    tree->root = mode == ParseMode::Eval ? parser.eval_input() : parser.file();
    result.tree = std::move(tree);
  } catch (const ParseError& e) {
    Refusal& r = result.refusal;
    r.kind = e.kind;
    r.cls = e.cls;
    r.message = e.message;
    r.lineno = e.line;
    r.offset = e.kind == RefusalKind::Syntax ? char_offset(src, e.line, e.col) : 0;
    // CPython tokenizes the rest of the text after the parser fails: an
    // error the tokenizer raises there itself wins over the parser's own
    // (not over "unexpected indent"), and brackets still open at the end,
    // opened on an earlier line, are reported as never closed. The
    // tokenizer's indentation and line-continuation errors are not raised
    // on that pass and do not count.
    const bool parser_indent = e.cls == ErrorClass::IndentationError &&
                               (e.message == "unexpected indent" || e.message == "unexpected unindent");
    if (e.kind == RefusalKind::Syntax && !e.from_tokenizer && tokerr.set && !parser_indent) {
      const bool never_closed = tokerr.message.find("was never closed") != std::string::npos;
      const bool silent = tokerr.cls != ErrorClass::SyntaxError || tokerr.message == "unexpected EOF while parsing" ||
                          tokerr.message == "unexpected character after line continuation character";
      if ((never_closed && tokerr.line < std::max(e.line, parser.line_after(e.token))) || (!never_closed && !silent)) {
        r.cls = tokerr.cls;
        r.message = tokerr.message;
        r.lineno = tokerr.line;
        r.offset = char_offset(src, tokerr.line, tokerr.col);
      }
    }
  }
  return result;
}
}  // namespace

// The public entry. Syntax and depth problems come back in the result, and running out of memory
// is turned into a refusal too, so callers need no handler for these. The partial tree is released
// by the unwinding before the new result is built.
ParseResult parse_text(std::string_view text, ParseMode mode) {
  try {
    return parse_text_unguarded(text, mode);
  } catch (const std::bad_alloc&) {
    // Memory exhausted by a huge text: the same kind of refusal as depth.
    ParseResult result;
    result.refusal.kind = RefusalKind::Depth;
    result.refusal.message = "out of memory while parsing";
    return result;
  }
}

}  // namespace quorvel::pyast
