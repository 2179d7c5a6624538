/*
 * Turns a Python syntax tree back into source text. unparse() makes one Unparser per call, and
 * traverse() switches on the node kind, appends to a single output string and recurses into the
 * children. Before visiting a child, a parent may record how tightly the place around it binds;
 * the child compares that with its own operator and adds parentheses if it binds more loosely.
 * Statements open their own line through fill(), so a block only has to raise the indent.
 * Docstrings and f-strings look for quotes that their text does not contain, and replacement
 * fields are printed by a nested Unparser. A tree that cannot be written ends in an Unparseable
 * throw, which unparse() turns into an empty optional and a message.
 */
#include "quorvel/pyast/unparse.h"

#include "quorvel/pyast/dump.h"
#include "quorvel/pyast/unicode.h"

#include <algorithm>
#include <cstdio>
#include <unordered_map>
#include <vector>

namespace quorvel::pyast {

namespace {

// ast._Precedence.
enum Prec : int {
  // Ordered from loosest to tightest, and compared as plain integers, so the order is the meaning.
  // BOR shares the value 9 with EXPR, which lets a bare "a | b" stand wherever EXPR is asked for;
  // BXOR then continues at 10.
  NAMED_EXPR = 1, TUPLE, YIELD, TEST, OR, AND, NOT, CMP, EXPR, BOR = EXPR, BXOR, BAND, SHIFT, ARITH, TERM,
  FACTOR, POWER, AWAIT, ATOM
};
// One step tighter, used to force parentheses on an operand of equal strength. It stops at ATOM
// because BoolOp calls it once per operand and a long chain would otherwise run past the enum.
int next(int p) { return p >= ATOM ? ATOM : p + 1; }

// Thrown from any depth of the recursion and caught only in unparse(), where the message becomes
// the caller's error text. The half-written output is dropped with the Unparser.
struct Unparseable {
  std::string message;
};

// Order is preference: the first candidate that survives literal_helper() is used, so a plain
// single quote wins when the text allows it.
const char* const kAllQuotes[] = {"'", "\"", "\"\"\"", "'''"};
// For docstrings, which are always triple-quoted, double quotes first.
const char* const kMultiQuotes[] = {"\"\"\"", "'''"};

// Holds the state of one printing run: the text so far, the indent, the recorded precedences and
// the flags for the surrounding context. The nodes are only read, and must stay alive while it
// runs because they are looked up by address.
class Unparser {
 public:
  explicit Unparser(bool avoid_backslashes = false) : avoid_(avoid_backslashes) {}

  // Only the text is reset here. Precedences recorded beforehand with set_precedence() stay in
  // force, which formatted_value() relies on to set the strength of the root node.
  std::string visit(const Node* n) {
    out_.clear();
    traverse(n);
    return std::move(out_);
  }
  // Must run before the node is traversed to have any effect; a later call for the same node
  // replaces the earlier value. Null is accepted so that optional children need no check.
  void set_precedence(int p, const Node* n) {
    if (n) prec_[n] = p;
  }

 private:
  void write(std::string_view s) { out_ += s; }
  // Does nothing while the output is empty, so the result never starts with a blank line.
  void maybe_newline() {
    if (!out_.empty()) out_ += '\n';
  }
  // Starts a statement line: newline, four spaces per level, then the text. Since the newline
  // comes first, the output does not end with one after the last statement.
  void fill(std::string_view text = "") {
    maybe_newline();
    for (int i = 0; i < indent_; ++i) out_ += "    ";
    out_ += text;
  }
  // A node nobody recorded counts as TEST (4). A tuple passed as a call argument therefore gets
  // its parentheses, as 4 > TUPLE (2), while "a or b" does not, as 4 is below OR (5).
  int precedence(const Node* n) const {
    auto it = prec_.find(n);
    return it == prec_.end() ? TEST : it->second;
  }
  void traverse_list(const NodeList& l) {
    for (const Node* n : l) traverse(n);
  }
  // Writes no newline after the colon, because each statement in the body begins its own line
  // through fill().
  template <class F>
  void block(F&& body) {
    write(":");
    ++indent_;
    body();
    --indent_;
  }
  template <class F>
  void interleave(const NodeList& l, F&& f, std::string_view sep = ", ") {
    for (uint32_t i = 0; i < l.size; ++i) {
      if (i) write(sep);
      f(l[i]);
    }
  }
  // Writes tuple elements without parentheses. A single element needs the trailing comma, as "(1)"
  // would be just 1 and not a tuple.
  void items_view(const NodeList& l) {
    if (l.size == 1) {
      traverse(l[0]);
      write(",");
    } else {
      interleave(l, [&](const Node* n) { traverse(n); });
    }
  }
  // Compares the strength the parent asked for with the node's own strength p; equal strength
  // needs no parentheses. The caller must keep the result and write ")" when it is true.
  bool opens_parens(int p, const Node* n) {
    bool b = precedence(n) > p;
    if (b) write("(");
    return b;
  }

  // Returns the string constant only when the very first statement is a bare string expression;
  // null otherwise. Other constants, such as a leading number, do not count.
  static const Node* docstring(const Node* n) {
    if (n->kind != Kind::Module && n->kind != Kind::FunctionDef && n->kind != Kind::AsyncFunctionDef &&
        n->kind != Kind::ClassDef)
      return nullptr;
    const NodeList& body = n->list(n->kind == Kind::Module ? Module_f::body : n->kind == Kind::ClassDef ? ClassDef_f::body : FunctionDef_f::body);
    if (body.empty() || body[0]->kind != Kind::Expr) return nullptr;
    const Node* v = body[0]->node(Expr_f::value);
    if (v->kind == Kind::Constant && v->value(Constant_f::value)->type == Value::Type::Str) return v;
    return nullptr;
  }
  // The docstring is written apart from the other statements so that it gets triple quotes and
  // keeps its line breaks as they are, instead of being printed as a one-line repr.
  void docstring_and_body(const Node* n, const NodeList& body) {
    if (const Node* d = docstring(n)) {
      fill();
      if (d->has_ident(Constant_f::kind) && d->ident(Constant_f::kind) == "u") write("u");
      std::vector<std::string> quotes(std::begin(kMultiQuotes), std::end(kMultiQuotes));
      write_str_avoiding_backslashes(d->value(Constant_f::value)->text.view(), quotes);
      // Starts at 1 because element 0 was the docstring just written.
      for (uint32_t i = 1; i < body.size; ++i) traverse(body[i]);
    } else {
      traverse_list(body);
    }
  }

  // _str_literal_helper: the escaped text and the quotes still possible.
  static std::string literal_helper(std::string_view s, std::vector<std::string>* quotes, bool escape_ws) {
    std::string esc;
    // The longest escape is the ten-character form with eight hex digits, so 16 bytes are enough
    // with the terminator.
    char buf[16];
    for (size_t k = 0; k < s.size();) {
      uint32_t cp;
      size_t n = decode_utf8(s, k, &cp);
      // Has to come before the printable test, which would otherwise turn a raw newline or tab
      // into an escape.
      if (!escape_ws && (cp == '\n' || cp == '\t')) esc += static_cast<char>(cp);
      else if (cp == '\\') esc += "\\\\";
      else if (!is_printable(cp)) {
        if (cp == '\n') esc += "\\n";
        else if (cp == '\t') esc += "\\t";
        else if (cp == '\r') esc += "\\r";
        else if (cp < 0x100) { std::snprintf(buf, sizeof buf, "\\x%02x", cp); esc += buf; }
        else if (cp < 0x10000) { std::snprintf(buf, sizeof buf, "\\u%04x", cp); esc += buf; }
        else { std::snprintf(buf, sizeof buf, "\\U%08x", cp); esc += buf; }
      } else {
        esc.append(s.substr(k, n));
      }
      k += n;
    }
    std::vector<std::string> possible;
    const bool nl = esc.find('\n') != std::string::npos;
    for (const std::string& q : *quotes) {
      // A raw line break is legal only inside triple quotes.
      if (nl && q.size() != 3) continue;
      // Drops every delimiter that occurs in the text. For it's the single quote goes, and the
      // double quote and both triple forms remain.
      if (esc.find(q) != std::string::npos) continue;
      possible.push_back(q);
    }
    // No delimiter fits, for instance a docstring holding both kinds of triple quotes. The repr
    // text is used instead, with its own outer quotes cut off, and the delimiter becomes the first
    // candidate made of the same quote character, so the escapes inside the repr still match it.
    if (possible.empty()) {
      std::string r = repr_str(s);
      std::string quote(1, r[0]);
      for (const std::string& q : *quotes)
        if (q.find(r[0]) != std::string::npos) { quote = q; break; }
      *quotes = {quote};
      return r.substr(1, r.size() - 2);
    }
    if (!esc.empty()) {
      const char last = esc.back();
      // Candidates that start with the text's last character go to the back, since that character
      // would run into the closing quotes. The sort is stable, so the order of preference holds
      // among the rest.
      std::stable_sort(possible.begin(), possible.end(),
                       [&](const std::string& a, const std::string& b) { return (a[0] == last) < (b[0] == last); });
      // Only reached when each remaining candidate clashes with the last character. The text '''"
      // leaves just the double triple quote, so its final " is written as \" to keep it apart from
      // the delimiter.
      if (possible[0][0] == last) {
        esc.pop_back();
        esc += '\\';
        esc += last;
      }
    }
    *quotes = possible;
    return esc;
  }
  // Takes the candidates by value because literal_helper() overwrites them; quotes[0] afterwards
  // is the delimiter that matches the body. Backslashes in the text itself are still doubled.
  void write_str_avoiding_backslashes(std::string_view s, std::vector<std::string> quotes) {
    std::string body = literal_helper(s, &quotes, false);
    write(quotes[0]);
    write(body);
    write(quotes[0]);
  }

  void write_float_text(std::string text) {
    // Overflowing literals for infinities, inf - inf for NaNs.
    std::string out;
    // Replaces the words wherever they occur, so a sign in front is kept: -inf becomes -1e309. The
    // value 1e309 is beyond the range of a double and reads back as infinity.
    for (size_t k = 0; k < text.size();) {
      if (text.compare(k, 3, "inf") == 0) { out += "1e309"; k += 3; }
      else if (text.compare(k, 3, "nan") == 0) { out += "(1e309-1e309)"; k += 3; }
      else out += text[k++];
    }
    write(out);
  }
  // Strings take the quote-choosing path only inside a replacement field, where a backslash would
  // make the whole f-string fail; elsewhere the plain repr is good enough.
  void write_constant(const Value& v) {
    if (v.type == Value::Type::Float) write_float_text(repr_float(v.real));
    else if (v.type == Value::Type::Complex) write_float_text(repr_complex(v.real, v.imag));
    else if (avoid_ && v.type == Value::Type::Str) {
      std::vector<std::string> quotes(std::begin(kAllQuotes), std::end(kAllQuotes));
      write_str_avoiding_backslashes(v.text.view(), quotes);
    } else if (v.type == Value::Type::Ellipsis) write("Ellipsis");
    else write(repr_value(v));
  }

  // Appends the raw inside of an f-string to the output, with no prefix, quotes or escapes;
  // joined_str() adds those later. Nested JoinedStr nodes, such as format specs, are flattened
  // into the same text.
  void fstring_inner(const Node* n) {
    if (n->kind == Kind::JoinedStr) {
      for (const Node* v : n->list(JoinedStr_f::values)) fstring_inner(v);
    } else if (n->kind == Kind::Constant && n->value(Constant_f::value)->type == Value::Type::Str) {
      for (char c : n->value(Constant_f::value)->text.view()) {
        out_ += c;
        // A literal brace must be doubled, or it would open or close a replacement field: the text
        // a{b is written a{{b.
        if (c == '{' || c == '}') out_ += c;
      }
    } else if (n->kind == Kind::FormattedValue) {
      formatted_value(n);
    } else {
      throw Unparseable{std::string("Unexpected node inside JoinedStr, <ast.") + n->name() + " object>"};
    }
  }
  void formatted_value(const Node* n) {
    write("{");
    // The separate Unparser starts with empty output and avoids backslashes, so the expression can
    // be inspected as a whole before it is added.
    Unparser inner(true);
    // One step above TEST puts parentheses around a lambda or a conditional. Without them the
    // colon of a lambda would be read as the start of the format spec.
    inner.set_precedence(next(TEST), n->node(FormattedValue_f::value));
    std::string expr = inner.visit(n->node(FormattedValue_f::value));
    // Remaining backslashes, for example from a string that contains a newline escape or a
    // backslash, make the tree unprintable here instead of giving text that older Python grammars
    // reject.
    if (expr.find('\\') != std::string::npos) throw Unparseable{"Unable to avoid backslash in f-string expression part"};
    // Keeps a dict or set display from following the field's brace directly: "{{" would be read as
    // an escaped brace, so the output is "{ {1: 2}}".
    if (!expr.empty() && expr[0] == '{') write(" ");
    write(expr);
    // -1 stands for no conversion; other values are the character code, so 114 gives "!r".
    if (n->num(FormattedValue_f::conversion) != -1) {
      write("!");
      out_ += static_cast<char>(n->num(FormattedValue_f::conversion));
    }
    if (const Node* spec = n->node(FormattedValue_f::format_spec)) {
      write(":");
      fstring_inner(spec);
    }
    write("}");
  }
  // Quotes can be chosen only once the contents are known, so the body is built first and the
  // delimiter is written around it afterwards.
  void joined_str(const Node* n) {
    write("f");
    if (avoid_) {
      std::string saved;
      // fstring_inner() writes to out_, so the real output is set aside while out_ serves as a
      // scratch buffer, then swapped back.
      saved.swap(out_);
      fstring_inner(n);
      std::string buf;
      buf.swap(out_);
      out_.swap(saved);
      std::vector<std::string> quotes(std::begin(kAllQuotes), std::end(kAllQuotes));
      write_str_avoiding_backslashes(buf, quotes);
      return;
    }
    std::vector<std::string> quotes(std::begin(kAllQuotes), std::end(kAllQuotes));
    std::string value;
    for (const Node* v : n->list(JoinedStr_f::values)) {
      std::string saved;
      saved.swap(out_);
      fstring_inner(v);
      std::string part;
      part.swap(out_);
      out_.swap(saved);
      // Only literal parts have newlines and tabs escaped; raw ones in an expression part stay and
      // force triple quotes. For f"{d['k']}" the field text contains a single quote, which drops
      // that delimiter and makes the double quote the first choice.
      value += literal_helper(part, &quotes, v->kind == Kind::Constant);
    }
    write(quotes[0]);
    write(value);
    write(quotes[0]);
  }

  // Serves both def and async def, reading the node through FunctionDef_f in either case, so the
  // two kinds must keep the same field layout. The same holds for the other pairs handled
  // together, such as For and AsyncFor or Try and TryStar.
  void function(const Node* n, const char* what) {
    // Together with the newline from fill(), this leaves a blank line before the definition or its
    // first decorator.
    maybe_newline();
    for (const Node* d : n->list(FunctionDef_f::decorator_list)) {
      fill("@");
      traverse(d);
    }
    fill(what);
    write(" ");
    write(n->ident(FunctionDef_f::name));
    type_params(n->list(FunctionDef_f::type_params));
    write("(");
    traverse(n->node(FunctionDef_f::args));
    write(")");
    if (const Node* r = n->node(FunctionDef_f::returns)) {
      write(" -> ");
      traverse(r);
    }
    block([&] { docstring_and_body(n, n->list(FunctionDef_f::body)); });
  }
  void type_params(const NodeList& l) {
    if (l.empty()) return;
    write("[");
    interleave(l, [&](const Node* x) { traverse(x); });
    write("]");
  }
  void for_loop(const Node* n, const char* what) {
    fill(what);
    // Lets a tuple target go without parentheses, as in "for a, b in pairs". The iterable keeps
    // the default strength, so a tuple there is parenthesized.
    set_precedence(TUPLE, n->node(For_f::target));
    traverse(n->node(For_f::target));
    write(" in ");
    traverse(n->node(For_f::iter));
    block([&] { traverse_list(n->list(For_f::body)); });
    if (!n->list(For_f::orelse).empty()) {
      fill("else");
      block([&] { traverse_list(n->list(For_f::orelse)); });
    }
  }
  void try_stmt(const Node* n, bool star) {
    // The handlers look at this flag to choose between except and except*. A try nested in the
    // body sets its own value, and it has to be put back before the outer handlers are written.
    const bool prev = in_try_star_;
    in_try_star_ = star;
    fill("try");
    block([&] { traverse_list(n->list(Try_f::body)); });
    for (const Node* h : n->list(Try_f::handlers)) traverse(h);
    if (!n->list(Try_f::orelse).empty()) {
      fill("else");
      block([&] { traverse_list(n->list(Try_f::orelse)); });
    }
    if (!n->list(Try_f::finalbody).empty()) {
      fill("finally");
      block([&] { traverse_list(n->list(Try_f::finalbody)); });
    }
    in_try_star_ = prev;
  }
  void comprehension_parts(const NodeList& gens) {
    for (const Node* g : gens) traverse(g);
  }
  // Returns the operator text and passes its strength back through prec. AugAssign needs only the
  // text and ignores the strength.
  static const char* binop(Kind k, int* prec) {
    switch (k) {
      case Kind::Add: *prec = ARITH; return "+";
      case Kind::Sub: *prec = ARITH; return "-";
      case Kind::Mult: *prec = TERM; return "*";
      case Kind::MatMult: *prec = TERM; return "@";
      case Kind::Div: *prec = TERM; return "/";
      case Kind::Mod: *prec = TERM; return "%";
      case Kind::LShift: *prec = SHIFT; return "<<";
      case Kind::RShift: *prec = SHIFT; return ">>";
      case Kind::BitOr: *prec = BOR; return "|";
      case Kind::BitXor: *prec = BXOR; return "^";
      case Kind::BitAnd: *prec = BAND; return "&";
      case Kind::FloorDiv: *prec = TERM; return "//";
      case Kind::Pow: *prec = POWER; return "**";
      default: *prec = ATOM; return "?";
    }
  }
  static const char* cmpop(Kind k) {
    switch (k) {
      case Kind::Eq: return "==";
      case Kind::NotEq: return "!=";
      case Kind::Lt: return "<";
      case Kind::LtE: return "<=";
      case Kind::Gt: return ">";
      case Kind::GtE: return ">=";
      case Kind::Is: return "is";
      case Kind::IsNot: return "is not";
      case Kind::In: return "in";
      case Kind::NotIn: return "not in";
      default: return "?";
    }
  }

  // Null is skipped, so optional children may be passed unchecked. Each case both writes its text
  // and sets the strength its children need; operator nodes are never visited but read by kind
  // from their parent.
  void traverse(const Node* n) {
    if (!n) return;
    // Stops very deep trees with an error before they can use up the native stack.
    if (++depth_ > 4000) throw Unparseable{"maximum recursion depth exceeded"};
    // Lowers the depth on each way out of the switch, including a throw from a child.
    struct Leave { int& d; ~Leave() { --d; } } leave{depth_};
    switch (n->kind) {
      case Kind::Module: docstring_and_body(n, n->list(Module_f::body)); break;
      case Kind::Interactive: traverse_list(n->list(Interactive_f::body)); break;
      case Kind::Expression: traverse(n->node(Expression_f::body)); break;
      case Kind::Expr:
        fill();
        // A yield used as a statement needs no parentheses at this level, whereas a tuple does: 3
        // > 2 gives "(1, 2)".
        set_precedence(YIELD, n->node(Expr_f::value));
        traverse(n->node(Expr_f::value));
        break;
      case Kind::NamedExpr: {
        // The lowest strength recorded anywhere is TUPLE (2), which is above NAMED_EXPR (1), so an
        // assignment expression is always printed in parentheses.
        bool p = opens_parens(NAMED_EXPR, n);
        set_precedence(ATOM, n->node(NamedExpr_f::target));
        set_precedence(ATOM, n->node(NamedExpr_f::value));
        traverse(n->node(NamedExpr_f::target));
        write(" := ");
        traverse(n->node(NamedExpr_f::value));
        if (p) write(")");
        break;
      }
      case Kind::Import:
        fill("import ");
        interleave(n->list(Import_f::names), [&](const Node* x) { traverse(x); });
        break;
      case Kind::ImportFrom:
        fill("from ");
        // One dot per relative level: level 2 with module pkg gives "from ..pkg import".
        write(std::string(static_cast<size_t>(n->num(ImportFrom_f::level)), '.'));
        if (n->has_ident(ImportFrom_f::module)) write(n->ident(ImportFrom_f::module));
        write(" import ");
        interleave(n->list(ImportFrom_f::names), [&](const Node* x) { traverse(x); });
        break;
      case Kind::Assign:
        fill();
        for (const Node* t : n->list(Assign_f::targets)) {
          // Targets may be bare tuples, and each is followed by its own equals sign, so chains
          // come out as "a, b = c = value".
          set_precedence(TUPLE, t);
          traverse(t);
          write(" = ");
        }
        traverse(n->node(Assign_f::value));
        break;
      case Kind::AugAssign: {
        fill();
        traverse(n->node(AugAssign_f::target));
        int p;
        write(" ");
        write(binop(n->node(AugAssign_f::op)->kind, &p));
        // Joins the operator just written, so "+" turns into "+= ".
        write("= ");
        traverse(n->node(AugAssign_f::value));
        break;
      }
      case Kind::AnnAssign: {
        fill();
        // A lone name that is not marked simple was written in parentheses, as in "(x): int".
        // Dropping them would change the simple flag when the text is parsed again.
        const bool paren = !n->num(AnnAssign_f::simple) && n->node(AnnAssign_f::target)->kind == Kind::Name;
        if (paren) write("(");
        traverse(n->node(AnnAssign_f::target));
        if (paren) write(")");
        write(": ");
        traverse(n->node(AnnAssign_f::annotation));
        if (const Node* v = n->node(AnnAssign_f::value)) {
          write(" = ");
          traverse(v);
        }
        break;
      }
      case Kind::Return:
        fill("return");
        if (const Node* v = n->node(Return_f::value)) {
          write(" ");
          traverse(v);
        }
        break;
      case Kind::Pass: fill("pass"); break;
      case Kind::Break: fill("break"); break;
      case Kind::Continue: fill("continue"); break;
      case Kind::Delete:
        fill("del ");
        interleave(n->list(Delete_f::targets), [&](const Node* x) { traverse(x); });
        break;
      case Kind::Assert:
        fill("assert ");
        traverse(n->node(Assert_f::test));
        if (const Node* m = n->node(Assert_f::msg)) {
          write(", ");
          traverse(m);
        }
        break;
      case Kind::Global: case Kind::Nonlocal: {
        fill(n->kind == Kind::Global ? "global " : "nonlocal ");
        const IdentList& names = n->idents(Global_f::names);
        for (uint32_t i = 0; i < names.size; ++i) {
          if (i) write(", ");
          write(names[i].view());
        }
        break;
      }
      case Kind::Await: case Kind::Yield: case Kind::YieldFrom: {
        // The three kinds share one optional operand in slot 0. A bare yield has none and then
        // gets no trailing space.
        bool p = opens_parens(n->kind == Kind::Await ? AWAIT : YIELD, n);
        write(n->kind == Kind::Await ? "await" : n->kind == Kind::Yield ? "yield" : "yield from ");
        const Node* v = n->node(0);
        if (v) {
          if (n->kind != Kind::YieldFrom) write(" ");
          set_precedence(ATOM, v);
          traverse(v);
        }
        if (p) write(")");
        break;
      }
      case Kind::Raise:
        fill("raise");
        if (!n->node(Raise_f::exc)) {
          // "raise from x" is not valid syntax, so a cause without an exception is refused.
          if (n->node(Raise_f::cause)) throw Unparseable{"Node can't use cause without an exception."};
          break;
        }
        write(" ");
        traverse(n->node(Raise_f::exc));
        if (const Node* c = n->node(Raise_f::cause)) {
          write(" from ");
          traverse(c);
        }
        break;
      case Kind::Try: try_stmt(n, false); break;
      case Kind::TryStar: try_stmt(n, true); break;
      case Kind::ExceptHandler:
        fill(in_try_star_ ? "except*" : "except");
        if (const Node* t = n->node(ExceptHandler_f::type)) {
          write(" ");
          traverse(t);
        }
        if (n->has_ident(ExceptHandler_f::name)) {
          write(" as ");
          write(n->ident(ExceptHandler_f::name));
        }
        block([&] { traverse_list(n->list(ExceptHandler_f::body)); });
        break;
      case Kind::ClassDef: {
        maybe_newline();
        for (const Node* d : n->list(ClassDef_f::decorator_list)) {
          fill("@");
          traverse(d);
        }
        fill("class ");
        write(n->ident(ClassDef_f::name));
        type_params(n->list(ClassDef_f::type_params));
        const NodeList& bases = n->list(ClassDef_f::bases);
        const NodeList& kws = n->list(ClassDef_f::keywords);
        if (bases.size || kws.size) {
          write("(");
          // One flag covers both lists, so the comma between the last base and the first keyword
          // is right even if either list is empty.
          bool comma = false;
          for (const Node* b : bases) { if (comma) write(", "); comma = true; traverse(b); }
          for (const Node* k : kws) { if (comma) write(", "); comma = true; traverse(k); }
          write(")");
        }
        block([&] { docstring_and_body(n, n->list(ClassDef_f::body)); });
        break;
      }
      case Kind::FunctionDef: function(n, "def"); break;
      case Kind::AsyncFunctionDef: function(n, "async def"); break;
      case Kind::TypeVar:
        write(n->ident(TypeVar_f::name));
        if (const Node* b = n->node(TypeVar_f::bound)) {
          write(": ");
          traverse(b);
        }
        if (const Node* d = n->node(TypeVar_f::default_value)) {
          write(" = ");
          traverse(d);
        }
        break;
      case Kind::TypeVarTuple: case Kind::ParamSpec:
        write(n->kind == Kind::TypeVarTuple ? "*" : "**");
        write(n->ident(0));
        if (const Node* d = n->node(1)) {
          write(" = ");
          traverse(d);
        }
        break;
      case Kind::TypeAlias:
        fill("type ");
        traverse(n->node(TypeAlias_f::name));
        type_params(n->list(TypeAlias_f::type_params));
        write(" = ");
        traverse(n->node(TypeAlias_f::value));
        break;
      case Kind::For: for_loop(n, "for "); break;
      case Kind::AsyncFor: for_loop(n, "async for "); break;
      case Kind::If: {
        fill("if ");
        traverse(n->node(If_f::test));
        block([&] { traverse_list(n->list(If_f::body)); });
        const Node* cur = n;
        // An else branch that holds nothing but one If is the same tree as elif, so the chain is
        // walked in a loop and kept at one indent level. A long chain adds no recursion depth
        // either.
        while (cur->list(If_f::orelse).size == 1 && cur->list(If_f::orelse)[0]->kind == Kind::If) {
          cur = cur->list(If_f::orelse)[0];
          fill("elif ");
          traverse(cur->node(If_f::test));
          block([&] { traverse_list(cur->list(If_f::body)); });
        }
        // Here cur is the last If of the chain, and its else branch belongs to the whole
        // statement.
        if (!cur->list(If_f::orelse).empty()) {
          fill("else");
          block([&] { traverse_list(cur->list(If_f::orelse)); });
        }
        break;
      }
      case Kind::While:
        fill("while ");
        traverse(n->node(While_f::test));
        block([&] { traverse_list(n->list(While_f::body)); });
        if (!n->list(While_f::orelse).empty()) {
          fill("else");
          block([&] { traverse_list(n->list(While_f::orelse)); });
        }
        break;
      case Kind::With: case Kind::AsyncWith:
        fill(n->kind == Kind::With ? "with " : "async with ");
        interleave(n->list(With_f::items), [&](const Node* x) { traverse(x); });
        block([&] { traverse_list(n->list(With_f::body)); });
        break;
      case Kind::JoinedStr: joined_str(n); break;
      case Kind::FormattedValue: formatted_value(n); break;
      case Kind::Name: write(n->ident(Name_f::id)); break;
      case Kind::Constant: {
        const Value& v = *n->value(Constant_f::value);
        if (v.type == Value::Type::Ellipsis) { write("..."); break; }
        if (n->has_ident(Constant_f::kind) && n->ident(Constant_f::kind) == "u") write("u");
        write_constant(v);
        break;
      }
      case Kind::List:
        write("[");
        interleave(n->list(List_f::elts), [&](const Node* x) { traverse(x); });
        write("]");
        break;
      case Kind::ListComp: case Kind::GeneratorExp: case Kind::SetComp:
        // A generator always brings its own parentheses, so as the only call argument it prints as
        // "f((x for x in y))".
        write(n->kind == Kind::ListComp ? "[" : n->kind == Kind::SetComp ? "{" : "(");
        traverse(n->node(ListComp_f::elt));
        comprehension_parts(n->list(ListComp_f::generators));
        write(n->kind == Kind::ListComp ? "]" : n->kind == Kind::SetComp ? "}" : ")");
        break;
      case Kind::DictComp:
        write("{");
        traverse(n->node(DictComp_f::key));
        write(": ");
        traverse(n->node(DictComp_f::value));
        comprehension_parts(n->list(DictComp_f::generators));
        write("}");
        break;
      case Kind::comprehension: {
        // The leading space is part of the clause, which is why several clauses can be written one
        // after the other with no separator.
        write(n->num(comprehension_f::is_async) ? " async for " : " for ");
        set_precedence(TUPLE, n->node(comprehension_f::target));
        traverse(n->node(comprehension_f::target));
        write(" in ");
        // A conditional as the iterable or a filter must be parenthesized, since its "if" would
        // otherwise be read as a filter of the comprehension.
        set_precedence(next(TEST), n->node(comprehension_f::iter));
        for (const Node* c : n->list(comprehension_f::ifs)) set_precedence(next(TEST), c);
        traverse(n->node(comprehension_f::iter));
        for (const Node* c : n->list(comprehension_f::ifs)) {
          write(" if ");
          traverse(c);
        }
        break;
      }
      case Kind::IfExp: {
        bool p = opens_parens(TEST, n);
        // Body and condition ask for more than TEST, so a conditional nested there is
        // parenthesized. The else part asks for TEST only, because "a if b else c if d else e"
        // already groups to the right.
        set_precedence(next(TEST), n->node(IfExp_f::body));
        set_precedence(next(TEST), n->node(IfExp_f::test));
        traverse(n->node(IfExp_f::body));
        write(" if ");
        traverse(n->node(IfExp_f::test));
        write(" else ");
        set_precedence(TEST, n->node(IfExp_f::orelse));
        traverse(n->node(IfExp_f::orelse));
        if (p) write(")");
        break;
      }
      case Kind::Set:
        // "{}" would be an empty dict, so an empty set is written by unpacking an empty tuple.
        if (n->list(Set_f::elts).empty()) {
          write("{*()}");
        } else {
          write("{");
          interleave(n->list(Set_f::elts), [&](const Node* x) { traverse(x); });
          write("}");
        }
        break;
      case Kind::Dict: {
        write("{");
        const NodeList& ks = n->list(Dict_f::keys);
        const NodeList& vs = n->list(Dict_f::values);
        for (uint32_t i = 0; i < vs.size; ++i) {
          if (i) write(", ");
          const Node* k = i < ks.size ? ks[i] : nullptr;
          // A null key marks an unpacked mapping. Its value asks for EXPR, so "a or b" is
          // parenthesized there and "a | b" is not.
          if (!k) {
            write("**");
            set_precedence(EXPR, vs[i]);
            traverse(vs[i]);
          } else {
            traverse(k);
            write(": ");
            traverse(vs[i]);
          }
        }
        write("}");
        break;
      }
      case Kind::Tuple: {
        const NodeList& elts = n->list(Tuple_f::elts);
        // An empty tuple has no form without parentheses.
        const bool p = elts.empty() || precedence(n) > TUPLE;
        if (p) write("(");
        items_view(elts);
        if (p) write(")");
        break;
      }
      case Kind::UnaryOp: {
        const Kind op = n->node(UnaryOp_f::op)->kind;
        const int p = op == Kind::Not ? NOT : FACTOR;
        bool paren = opens_parens(p, n);
        write(op == Kind::Not ? "not" : op == Kind::Invert ? "~" : op == Kind::UAdd ? "+" : "-");
        if (p != FACTOR) write(" ");
        // The operand gets the operator's own strength, so repeated prefixes need no parentheses:
        // "not not x".
        set_precedence(p, n->node(UnaryOp_f::operand));
        traverse(n->node(UnaryOp_f::operand));
        if (paren) write(")");
        break;
      }
      case Kind::BinOp: {
        int p;
        const char* op = binop(n->node(BinOp_f::op)->kind, &p);
        bool paren = opens_parens(p, n);
        const bool rassoc = n->node(BinOp_f::op)->kind == Kind::Pow;
        // The side that does not group naturally asks for one step more. In a - (b - c) the right
        // side asks for 14 against ARITH's 13 and keeps its parentheses, while (a - b) - c loses
        // them. Power groups to the right, so there the two sides are swapped.
        set_precedence(rassoc ? next(p) : p, n->node(BinOp_f::left));
        traverse(n->node(BinOp_f::left));
        write(" ");
        write(op);
        write(" ");
        set_precedence(rassoc ? p : next(p), n->node(BinOp_f::right));
        traverse(n->node(BinOp_f::right));
        if (paren) write(")");
        break;
      }
      case Kind::Compare: {
        bool paren = opens_parens(CMP, n);
        // A comparison used as an operand needs parentheses, because "a < b < c" is a chain and
        // not "(a < b) < c".
        set_precedence(next(CMP), n->node(Compare_f::left));
        for (const Node* c : n->list(Compare_f::comparators)) set_precedence(next(CMP), c);
        traverse(n->node(Compare_f::left));
        const NodeList& ops = n->list(Compare_f::ops);
        const NodeList& cs = n->list(Compare_f::comparators);
        for (uint32_t i = 0; i < ops.size && i < cs.size; ++i) {
          write(" ");
          write(cmpop(ops[i]->kind));
          write(" ");
          traverse(cs[i]);
        }
        if (paren) write(")");
        break;
      }
      case Kind::BoolOp: {
        const bool is_and = n->node(BoolOp_f::op)->kind == Kind::And;
        int p = is_and ? AND : OR;
        bool paren = opens_parens(p, n);
        const NodeList& vals = n->list(BoolOp_f::values);
        for (uint32_t i = 0; i < vals.size; ++i) {
          if (i) write(is_and ? " and " : " or ");
          // The strength rises with each operand. For "or" the first asks for 6 and the second for
          // 7, so an "and" (6) is bare in first place but parenthesized in second: "a or (b and
          // c)".
          p = next(p);
          set_precedence(p, vals[i]);
          traverse(vals[i]);
        }
        if (paren) write(")");
        break;
      }
      case Kind::Attribute: {
        const Node* v = n->node(Attribute_f::value);
        set_precedence(ATOM, v);
        traverse(v);
        // Without the space, "1.real" would be read as the float "1." followed by a name; "1
        // .real" is an attribute of an integer.
        if (v->kind == Kind::Constant && v->value(Constant_f::value)->type == Value::Type::Int) write(" ");
        write(".");
        write(n->ident(Attribute_f::attr));
        break;
      }
      case Kind::Call: {
        set_precedence(ATOM, n->node(Call_f::func));
        traverse(n->node(Call_f::func));
        write("(");
        bool comma = false;
        for (const Node* a : n->list(Call_f::args)) { if (comma) write(", "); comma = true; traverse(a); }
        for (const Node* k : n->list(Call_f::keywords)) { if (comma) write(", "); comma = true; traverse(k); }
        write(")");
        break;
      }
      case Kind::Subscript: {
        set_precedence(ATOM, n->node(Subscript_f::value));
        traverse(n->node(Subscript_f::value));
        write("[");
        const Node* s = n->node(Subscript_f::slice);
        // Elements are written directly, without the tuple's parentheses, because slices such as
        // "a[1:2, 3]" are not allowed inside them. An empty tuple takes the normal route and gives
        // "a[()]".
        if (s->kind == Kind::Tuple && !s->list(Tuple_f::elts).empty()) items_view(s->list(Tuple_f::elts));
        else traverse(s);
        write("]");
        break;
      }
      case Kind::Starred:
        write("*");
        set_precedence(EXPR, n->node(Starred_f::value));
        traverse(n->node(Starred_f::value));
        break;
      case Kind::Slice:
        if (const Node* l = n->node(Slice_f::lower)) traverse(l);
        // The first colon is always written, even with no bounds, so a lone step gives "::2".
        write(":");
        if (const Node* u = n->node(Slice_f::upper)) traverse(u);
        if (const Node* s = n->node(Slice_f::step)) {
          write(":");
          traverse(s);
        }
        break;
      case Kind::Match:
        fill("match ");
        traverse(n->node(Match_f::subject));
        block([&] { traverse_list(n->list(Match_f::cases)); });
        break;
      case Kind::arg:
        write(n->ident(arg_f::arg));
        if (const Node* a = n->node(arg_f::annotation)) {
          write(": ");
          traverse(a);
        }
        break;
      case Kind::arguments: arguments(n); break;
      case Kind::keyword:
        // A keyword without a name is a "**" argument.
        if (!n->has_ident(keyword_f::arg)) write("**");
        else {
          write(n->ident(keyword_f::arg));
          write("=");
        }
        traverse(n->node(keyword_f::value));
        break;
      case Kind::Lambda: {
        bool paren = opens_parens(TEST, n);
        write("lambda");
        std::string saved;
        // The parameters are printed into a scratch buffer first, since the space after "lambda"
        // is wanted only if there are any: "lambda: 0" but "lambda x: x".
        saved.swap(out_);
        traverse(n->node(Lambda_f::args));
        std::string args;
        args.swap(out_);
        out_.swap(saved);
        if (!args.empty()) {
          write(" ");
          write(args);
        }
        write(": ");
        set_precedence(TEST, n->node(Lambda_f::body));
        traverse(n->node(Lambda_f::body));
        if (paren) write(")");
        break;
      }
      case Kind::alias:
        write(n->ident(alias_f::name));
        if (n->has_ident(alias_f::asname)) {
          write(" as ");
          write(n->ident(alias_f::asname));
        }
        break;
      case Kind::withitem:
        traverse(n->node(withitem_f::context_expr));
        // A tuple target keeps its parentheses through the default strength; without them the
        // comma would start another context manager.
        if (const Node* v = n->node(withitem_f::optional_vars)) {
          write(" as ");
          traverse(v);
        }
        break;
      case Kind::match_case:
        fill("case ");
        traverse(n->node(match_case_f::pattern));
        if (const Node* g = n->node(match_case_f::guard)) {
          write(" if ");
          traverse(g);
        }
        block([&] { traverse_list(n->list(match_case_f::body)); });
        break;
      case Kind::MatchValue: traverse(n->node(MatchValue_f::value)); break;
      case Kind::MatchSingleton: write_constant(*n->value(MatchSingleton_f::value)); break;
      case Kind::MatchSequence:
        write("[");
        interleave(n->list(MatchSequence_f::patterns), [&](const Node* x) { traverse(x); });
        write("]");
        break;
      case Kind::MatchStar:
        write("*");
        write(n->has_ident(MatchStar_f::name) ? n->ident(MatchStar_f::name) : "_");
        break;
      case Kind::MatchMapping: {
        write("{");
        const NodeList& ks = n->list(MatchMapping_f::keys);
        const NodeList& ps = n->list(MatchMapping_f::patterns);
        // Keys and patterns are read in step, so lists of different length are refused before an
        // index can run past the end.
        if (ks.size != ps.size) throw Unparseable{"zip() argument 2 is shorter than argument 1"};
        for (uint32_t i = 0; i < ks.size; ++i) {
          if (i) write(", ");
          traverse(ks[i]);
          write(": ");
          traverse(ps[i]);
        }
        if (n->has_ident(MatchMapping_f::rest)) {
          if (ks.size) write(", ");
          write("**");
          write(n->ident(MatchMapping_f::rest));
        }
        write("}");
        break;
      }
      case Kind::MatchClass: {
        set_precedence(ATOM, n->node(MatchClass_f::cls));
        traverse(n->node(MatchClass_f::cls));
        write("(");
        const NodeList& ps = n->list(MatchClass_f::patterns);
        interleave(ps, [&](const Node* x) { traverse(x); });
        const IdentList& attrs = n->idents(MatchClass_f::kwd_attrs);
        const NodeList& kps = n->list(MatchClass_f::kwd_patterns);
        if (attrs.size) {
          if (attrs.size != kps.size) throw Unparseable{"zip() argument 2 is shorter than argument 1"};
          if (ps.size) write(", ");
          for (uint32_t i = 0; i < attrs.size; ++i) {
            if (i) write(", ");
            write(attrs[i].view());
            write("=");
            traverse(kps[i]);
          }
        }
        write(")");
        break;
      }
      case Kind::MatchAs:
        if (!n->has_ident(MatchAs_f::name)) write("_");
        else if (!n->node(MatchAs_f::pattern)) write(n->ident(MatchAs_f::name));
        else {
          // Parentheses appear where the parent asks for more than TEST, such as inside an
          // alternative. The inner pattern asks for BOR, giving "a | b as c" without them, but "(a
          // as b) as c" with them.
          bool paren = opens_parens(TEST, n);
          set_precedence(BOR, n->node(MatchAs_f::pattern));
          traverse(n->node(MatchAs_f::pattern));
          write(" as ");
          write(n->ident(MatchAs_f::name));
          if (paren) write(")");
        }
        break;
      case Kind::MatchOr: {
        bool paren = opens_parens(BOR, n);
        // An alternative nested directly in another keeps its own parentheses, as 10 > BOR (9).
        for (const Node* p : n->list(MatchOr_f::patterns)) set_precedence(next(BOR), p);
        interleave(n->list(MatchOr_f::patterns), [&](const Node* x) { traverse(x); }, " | ");
        if (paren) write(")");
        break;
      }
      default:
        throw Unparseable{std::string("cannot unparse ") + n->name()};
    }
  }

  void arguments(const Node* n) {
    bool first = true;
    std::vector<const Node*> all;
    for (const Node* a : n->list(arguments_f::posonlyargs)) all.push_back(a);
    for (const Node* a : n->list(arguments_f::args)) all.push_back(a);
    const NodeList& defs = n->list(arguments_f::defaults);
    const size_t npos = n->list(arguments_f::posonlyargs).size;
    // Defaults belong to the last parameters, counted over positional-only and ordinary ones
    // together. With three parameters and one default the offset is 2, so defs[0] goes to the
    // third.
    const size_t offset = all.size() >= defs.size ? all.size() - defs.size : 0;
    for (size_t i = 0; i < all.size(); ++i) {
      if (first) first = false;
      else write(", ");
      traverse(all[i]);
      if (i >= offset && defs[i - offset]) {
        write("=");
        traverse(defs[i - offset]);
      }
      // The slash follows the last positional-only parameter and its default. With none, npos is 0
      // and this never matches.
      if (i + 1 == npos) write(", /");
    }
    const Node* vararg = n->node(arguments_f::vararg);
    const NodeList& kwonly = n->list(arguments_f::kwonlyargs);
    // Keyword-only parameters need a star before them even without a *args name, as in "a, *, b".
    if (vararg || kwonly.size) {
      if (first) first = false;
      else write(", ");
      write("*");
      if (vararg) {
        write(vararg->ident(arg_f::arg));
        if (const Node* a = vararg->node(arg_f::annotation)) {
          write(": ");
          traverse(a);
        }
      }
    }
    const NodeList& kwd = n->list(arguments_f::kw_defaults);
    for (uint32_t i = 0; i < kwonly.size; ++i) {
      // The comma needs no check of first, because the star above was written whenever this loop
      // has anything to do.
      write(", ");
      traverse(kwonly[i]);
      // A null entry means that this keyword-only parameter has no default; the list runs parallel
      // to kwonly.
      if (i < kwd.size && kwd[i]) {
        write("=");
        traverse(kwd[i]);
      }
    }
    if (const Node* kw = n->node(arguments_f::kwarg)) {
      if (first) first = false;
      else write(", ");
      write("**");
      write(kw->ident(arg_f::arg));
      if (const Node* a = kw->node(arg_f::annotation)) {
        write(": ");
        traverse(a);
      }
    }
  }

  std::string out_;
  // Strength asked for by the parent, by node address. A missing entry means TEST, and entries are
  // never removed during a run.
  std::unordered_map<const Node*, int> prec_;
  int indent_ = 0;
  int depth_ = 0;
  // Set for the Unparser of a replacement field; it makes strings and nested f-strings pick quotes
  // in place of escapes.
  bool avoid_;
  bool in_try_star_ = false;
};

}  // namespace

// Returns an empty optional if the tree cannot be written, and stores the reason if error is not
// null. On success error is left untouched. Other exceptions, such as a failed allocation, pass
// through to the caller.
std::optional<std::string> unparse(const Node* node, std::string* error) {
  try {
    Unparser u;
    return u.visit(node);
  } catch (const Unparseable& e) {
    if (error) *error = e.message;
    return std::nullopt;
  }
}

}  // namespace quorvel::pyast
