/*
 * Evaluates literal expression trees into PyObj values and reproduces Python's equality, repr and
 * string formatting on them. literal_eval walks a tree through Evaluator, while literal_eval_text
 * parses the text first and then takes the same path. The resulting values feed fold_percent and
 * fold_format, which compute the string a formatting operation would give; fold_format hands a
 * replacement field's spec to format_value. Failure is an empty optional throughout: the evaluator
 * also fills in an EvalError when the caller passed one, but the folding functions give no reason,
 * so an empty result there just means the expression is not folded.
 */
#include "quorvel/pyast/values.h"

#include "core/strutil.h"
#include "quorvel/pyast/dump.h"
#include "quorvel/pyast/parser.h"
#include "quorvel/pyast/unicode.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quorvel::pyast {

namespace {

// Limit on nested calls of Evaluator::convert. A deeper tree ends in a RecursionError result
// rather than recursing without bound.
constexpr int kMaxEvalDepth = 3000;

// Big ints are held as decimal text, so they go through strtod. Types without a single real value,
// complex among them, give 0, which is why callers check the type before they rely on the result.
double as_double(const PyObj& v) {
  switch (v.type) {
    case PyObj::Type::Bool: return v.b ? 1 : 0;
    case PyObj::Type::Int: return v.big ? std::strtod(v.text.c_str(), nullptr) : static_cast<double>(v.i);
    case PyObj::Type::Float: return v.real;
    default: return 0;
  }
}

// Bool counts as a number here because Python's bool is an int: True == 1 holds, and "%d" % True
// gives "1".
bool is_number(const PyObj& v) {
  return v.type == PyObj::Type::Bool || v.type == PyObj::Type::Int || v.type == PyObj::Type::Float ||
         v.type == PyObj::Type::Complex;
}

// Python's own type names, needed because they appear word for word in the "unhashable type"
// message.
const char* type_name(const PyObj& v) {
  switch (v.type) {
    case PyObj::Type::None: return "NoneType";
    case PyObj::Type::Bool: return "bool";
    case PyObj::Type::Int: return "int";
    case PyObj::Type::Float: return "float";
    case PyObj::Type::Complex: return "complex";
    case PyObj::Type::Str: return "str";
    case PyObj::Type::Bytes: return "bytes";
    case PyObj::Type::Ellipsis: return "ellipsis";
    case PyObj::Type::Tuple: return "tuple";
    case PyObj::Type::List: return "list";
    case PyObj::Type::Set: return "set";
    case PyObj::Type::Dict: return "dict";
  }
  return "object";
}

// The first unhashable part of a value, or null.
const PyObj* unhashable(const PyObj& v) {
  // Tuples are hashable only if their elements are, so the search goes into them. For (1, [2]) it
  // returns the inner list, and the error then names 'list' and not 'tuple'.
  if (v.type == PyObj::Type::List || v.type == PyObj::Type::Set || v.type == PyObj::Type::Dict) return &v;
  if (v.type == PyObj::Type::Tuple)
    for (const PyObj& x : v.items)
      if (const PyObj* u = unhashable(x)) return u;
  return nullptr;
}

// State for one evaluation. err may be null, so each write to it is guarded, and depth counts the
// convert calls now active. A helper that fails has already filled in err, so callers just pass
// the empty result upwards.
struct Evaluator {
  EvalError* err;
  int depth = 0;

  // Returns nullopt so that a caller can record the error and leave in one statement. The line
  // number is added only for node kinds that carry position attributes, and a null node is
  // reported as None.
  std::nullopt_t malformed(const Node* n) {
    if (err) {
      err->type = "ValueError";
      err->message = "malformed node or string";
      if (n && n->info().attrs != Attrs::None) {
        err->lineno = n->lineno;
        err->message += " on line " + std::to_string(n->lineno);
      }
      err->message += std::string(": <ast.") + (n ? n->name() : "None") + " object>";
    }
    return std::nullopt;
  }

  // Accepts a bare numeric constant. Bool is left out on purpose: Python's literal_eval tests for
  // the exact types int, float and complex, so -True is malformed although True on its own is a
  // valid literal.
  std::optional<PyObj> num(const Node* n) {
    if (!n || n->kind != Kind::Constant) return malformed(n);
    PyObj v = PyObj::from_value(*n->value(Constant_f::value));
    if (v.type != PyObj::Type::Int && v.type != PyObj::Type::Float && v.type != PyObj::Type::Complex) return malformed(n);
    return v;
  }

  // Takes at most one leading sign. The operand goes to num and not back to signed_num, so -1 is
  // accepted and --1 is malformed.
  std::optional<PyObj> signed_num(const Node* n) {
    if (n && n->kind == Kind::UnaryOp &&
        (n->node(UnaryOp_f::op)->kind == Kind::UAdd || n->node(UnaryOp_f::op)->kind == Kind::USub)) {
      auto v = num(n->node(UnaryOp_f::operand));
      if (!v) return v;
      if (n->node(UnaryOp_f::op)->kind == Kind::USub) {
        if (v->type == PyObj::Type::Int) {
          // Negation must not overflow. A big int has the minus sign added to or removed from its
          // text, and INT64_MIN, whose opposite does not fit in int64_t, switches to the big form
          // with text 9223372036854775808.
          if (v->big) v->text = v->text[0] == '-' ? v->text.substr(1) : "-" + v->text;
          else if (v->i == INT64_MIN) { v->big = true; v->text = "9223372036854775808"; }
          else v->i = -v->i;
        } else if (v->type == PyObj::Type::Float) {
          v->real = -v->real;
        } else {
          // Negating a complex number flips both parts, as Python's unary minus does.
          v->real = -v->real;
          v->imag = -v->imag;
        }
      }
      return v;
    }
    return num(n);
  }

  // Inserts a set element or dict key under Python's rules. The keys are searched one by one with
  // py_equal, so 1, 1.0 and True are the same key. On a duplicate the first key stays and the last
  // value wins: {1: 'a', True: 'b'} becomes {1: 'b'}. Sets pass null for values, and then v is not
  // touched. False means the key was unhashable and err has been set.
  bool add_unique(std::vector<PyObj>& keys, std::vector<PyObj>* values, PyObj k, PyObj* v) {
    if (const PyObj* u = unhashable(k)) {
      if (err) {
        err->type = "TypeError";
        err->message = std::string("unhashable type: '") + type_name(*u) + "'";
      }
      return false;
    }
    for (size_t i = 0; i < keys.size(); ++i)
      if (py_equal(keys[i], k)) {
        if (values) (*values)[i] = std::move(*v);
        return true;
      }
    keys.push_back(std::move(k));
    if (values) values->push_back(std::move(*v));
    return true;
  }

  // Turns one node into a value, calling itself for containers. The first part that fails ends the
  // whole evaluation, so no partly filled container gets out.
  std::optional<PyObj> convert(const Node* n) {
    if (!n) return malformed(n);
    if (++depth > kMaxEvalDepth) {
      if (err) { err->type = "RecursionError"; err->message = "maximum recursion depth exceeded"; }
      return std::nullopt;
    }
    // The destructor lowers depth again on each return below, so siblings do not add up and only
    // real nesting counts towards the limit.
    struct Leave { int& d; ~Leave() { --d; } } leave{depth};
    switch (n->kind) {
      case Kind::Expression: return convert(n->node(Expression_f::body));
      case Kind::Constant: return PyObj::from_value(*n->value(Constant_f::value));
      case Kind::Tuple: case Kind::List: case Kind::Set: {
        PyObj out;
        out.type = n->kind == Kind::Tuple ? PyObj::Type::Tuple : n->kind == Kind::List ? PyObj::Type::List : PyObj::Type::Set;
        // Field 0 holds the elements in all three of these node kinds, so one loop serves them
        // all.
        for (const Node* e : n->list(0)) {
          auto v = convert(e);
          if (!v) return v;
          // Only sets need the hash and duplicate checks; tuples and lists keep their elements as
          // they come.
          if (out.type == PyObj::Type::Set) {
            PyObj dummy;
            if (!add_unique(out.items, nullptr, std::move(*v), &dummy)) return std::nullopt;
          } else {
            out.items.push_back(std::move(*v));
          }
        }
        return out;
      }
      case Kind::Call: {
        const Node* f = n->node(Call_f::func);
        // The one call accepted is set() without arguments, because Python has no literal for the
        // empty set: {} is a dict.
        if (f->kind == Kind::Name && f->ident(Name_f::id) == "set" && n->list(Call_f::args).empty() &&
            n->list(Call_f::keywords).empty()) {
          PyObj out;
          out.type = PyObj::Type::Set;
          return out;
        }
        return malformed(n);
      }
      case Kind::Dict: {
        const NodeList& ks = n->list(Dict_f::keys);
        const NodeList& vs = n->list(Dict_f::values);
        if (ks.size != vs.size) return malformed(n);
        PyObj out;
        out.type = PyObj::Type::Dict;
        for (uint32_t i = 0; i < ks.size; ++i) {
          // A null key, which Python's ast uses for ** unpacking, is refused by convert as
          // malformed. Keys are converted before their values, so an error in the key is the one
          // reported.
          auto k = convert(ks[i]);
          if (!k) return k;
          auto v = convert(vs[i]);
          if (!v) return v;
          if (!add_unique(out.items, &out.values, std::move(*k), &*v)) return std::nullopt;
        }
        return out;
      }
      // A binary operation is a literal only when it spells a complex number: an int or float,
      // with an optional sign, then + or -, then an unsigned imaginary constant. For -3+4j, l is
      // -3 and r is 4j, giving real -3 and imag 4. Plain arithmetic such as 1+2 falls through to
      // malformed.
      case Kind::BinOp: {
        const Kind op = n->node(BinOp_f::op)->kind;
        if (op == Kind::Add || op == Kind::Sub) {
          auto l = signed_num(n->node(BinOp_f::left));
          if (!l) return l;
          auto r = num(n->node(BinOp_f::right));
          if (!r) return r;
          if ((l->type == PyObj::Type::Int || l->type == PyObj::Type::Float) && r->type == PyObj::Type::Complex) {
            PyObj c;
            c.type = PyObj::Type::Complex;
            c.real = as_double(*l) + (op == Kind::Add ? r->real : -r->real);
            c.imag = op == Kind::Add ? r->imag : -r->imag;
            return c;
          }
        }
        return malformed(n);
      }
      // Signed numbers are handled here. Other node kinds, such as names, also end up in num,
      // which reports them as malformed.
      default: return signed_num(n);
    }
  }
};

// Does the extra step of Python's ascii(): code points above 0x7F become the shortest escape that
// fits. U+00E9 turns into \xe9 and U+1F600 into \U0001f600. It expects text that repr has already
// escaped, since ASCII bytes are copied unchanged.
std::string ascii_of(std::string_view s) {
  std::string out;
  char buf[16];
  for (size_t k = 0; k < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[k]);
    if (c < 0x80) { out += static_cast<char>(c); ++k; continue; }
    uint32_t cp;
    size_t n = decode_utf8(s, k, &cp);
    if (cp < 0x100) std::snprintf(buf, sizeof buf, "\\x%02x", cp);
    else if (cp < 0x10000) std::snprintf(buf, sizeof buf, "\\u%04x", cp);
    else std::snprintf(buf, sizeof buf, "\\U%08x", cp);
    out += buf;
    k += n;
  }
  return out;
}

// Decimal text of an Int or Bool, in the same form for the big and small representations. py_equal
// depends on this when it compares two ints.
std::string int_text(const PyObj& v) {
  if (v.type == PyObj::Type::Bool) return v.b ? "1" : "0";
  return v.big ? v.text : std::to_string(v.i);
}

// Integer value of an int-like operand for %d and the like.
std::optional<PyObj> to_int(const PyObj& v, bool allow_float) {
  if (v.type == PyObj::Type::Int) return v;
  if (v.type == PyObj::Type::Bool) return PyObj::integer(v.b ? 1 : 0);
  if (v.type == PyObj::Type::Float && allow_float) {
    // Python raises when inf or nan is converted to an int, so there is nothing to fold.
    if (!std::isfinite(v.real)) return std::nullopt;
    double t = std::trunc(v.real);
    // 9e18 lies just below the int64_t limit of about 9.22e18, so the cast is defined. Larger
    // values are printed in full with %.0f; the biggest double has 309 digits, which fits the
    // buffer.
    if (std::fabs(t) < 9e18) return PyObj::integer(static_cast<int64_t>(t));
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.0f", t);
    PyObj o;
    o.type = PyObj::Type::Int;
    o.big = true;
    o.text = buf;
    return o;
  }
  return std::nullopt;
}

// Digits of an int in base 8, 16 or 2 (small ints only), sign apart.
std::optional<std::string> int_digits(const PyObj& v, char type, bool* negative) {
  const std::string dec = int_text(v);
  *negative = !dec.empty() && dec[0] == '-';
  // Decimal output works on the text and so handles ints of any size. The other bases need the
  // machine value, and a big int there gives nothing.
  if (type == 'd' || type == 'n' || type == 'i' || type == 'u') return *negative ? dec.substr(1) : dec;
  if (v.big) return std::nullopt;
  // Magnitude without signed overflow: adding 1 before negating keeps INT64_MIN in range. For -5
  // this is -(-4) + 1 = 5.
  uint64_t u = v.i < 0 ? static_cast<uint64_t>(-(v.i + 1)) + 1 : static_cast<uint64_t>(v.i);
  if (v.type == PyObj::Type::Bool) u = v.b;
  std::string out;
  const int base = (type == 'o') ? 8 : (type == 'b') ? 2 : 16;
  const char* digits = type == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
  // A do loop, so that zero still yields the digit "0".
  do { out.insert(out.begin(), digits[u % base]); u /= base; } while (u);
  return out;
}

// printf formatting of one double. Infinity and nan are spelled out first so that the text does
// not depend on the C library; only the upper-case types give upper-case names.
std::string c_float(double x, char type, int precision, bool alt) {
  if (std::isinf(x)) {
    std::string s = x < 0 ? "-inf" : "inf";
    if (type == 'E' || type == 'F' || type == 'G') for (char& c : s) c = static_cast<char>(std::toupper(c));
    return s;
  }
  if (std::isnan(x)) return (type == 'E' || type == 'F' || type == 'G') ? "NAN" : "nan";
  char fmt[16];
  std::snprintf(fmt, sizeof fmt, "%%%s.%d%c", alt ? "#" : "", precision, type);
  char buf[512];
  int n = std::snprintf(buf, sizeof buf, fmt, x);
  // snprintf returns the full length even when it truncates, so a second call with a buffer of
  // that size is enough. An example is 1e308 as %.300f, which needs more than 600 characters.
  if (n >= static_cast<int>(sizeof buf)) {
    std::string big(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(big.data(), big.size(), fmt, x);
    big.resize(static_cast<size_t>(n));
    return big;
  }
  return std::string(buf, static_cast<size_t>(n));
}

// Width is counted in code points, not bytes, and fill may itself be a multi-byte character. When
// centring, an odd leftover goes to the right: "ab" in width 5 gets one fill before and two after.
std::string pad(std::string body, size_t width, char align, const std::string& fill) {
  size_t len = core::utf8_code_points(body);
  if (len >= width) return body;
  size_t n = width - len;
  std::string f;
  auto rep = [&](size_t k) { std::string s; for (size_t i = 0; i < k; ++i) s += fill; return s; };
  if (align == '<') return body + rep(n);
  if (align == '>') return rep(n) + body;
  return rep(n / 2) + body + rep(n - n / 2);
}

}  // namespace

// Text is copied into the PyObj, so the value does not depend on the tree it came from.
PyObj PyObj::from_value(const Value& v) {
  PyObj o;
  switch (v.type) {
    case Value::Type::None: o.type = Type::None; break;
    case Value::Type::True: o.type = Type::Bool; o.b = true; break;
    case Value::Type::False: o.type = Type::Bool; o.b = false; break;
    case Value::Type::Ellipsis: o.type = Type::Ellipsis; break;
    case Value::Type::Int:
      o.type = Type::Int;
      o.big = v.big;
      o.i = v.i;
      if (v.big) o.text = std::string(v.text.view());
      break;
    case Value::Type::Float: o.type = Type::Float; o.real = v.real; break;
    case Value::Type::Complex: o.type = Type::Complex; o.real = v.real; o.imag = v.imag; break;
    case Value::Type::Str: o.type = Type::Str; o.text = std::string(v.text.view()); break;
    case Value::Type::Bytes: o.type = Type::Bytes; o.text = std::string(v.text.view()); break;
  }
  return o;
}

std::optional<PyObj> literal_eval(const Node* node, EvalError* error) {
  Evaluator ev{error};
  return ev.convert(node);
}

// Leading spaces and tabs are dropped as Python's literal_eval does; otherwise they would count as
// unexpected indentation. Parser refusals are mapped to SyntaxError or ValueError with their
// message and line.
std::optional<PyObj> literal_eval_text(std::string_view text, EvalError* error) {
  while (!text.empty() && (text[0] == ' ' || text[0] == '\t')) text.remove_prefix(1);
  ParseResult r = parse_text(text, ParseMode::Eval);
  if (!r.ok()) {
    if (error) {
      error->type = r.refusal.kind == RefusalKind::Syntax ? "SyntaxError" : "ValueError";
      error->message = r.refusal.message;
      error->lineno = r.refusal.lineno;
    }
    return std::nullopt;
  }
  // The parse result r ends with this function, so the returned value must own its data, which
  // from_value sees to by copying.
  return literal_eval(r.tree->root, error);
}

bool py_equal(const PyObj& a, const PyObj& b) {
  // Numbers are compared before the type check below because Python treats equal numbers of
  // different types as equal: True == 1 == 1.0 == (1+0j).
  if (is_number(a) && is_number(b)) {
    if (a.type == PyObj::Type::Complex || b.type == PyObj::Type::Complex) {
      const double ar = a.type == PyObj::Type::Complex ? a.real : as_double(a);
      const double ai = a.type == PyObj::Type::Complex ? a.imag : 0;
      const double br = b.type == PyObj::Type::Complex ? b.real : as_double(b);
      const double bi = b.type == PyObj::Type::Complex ? b.imag : 0;
      return ar == br && ai == bi;
    }
    const bool a_int = a.type != PyObj::Type::Float, b_int = b.type != PyObj::Type::Float;
    // Comparing decimal text is exact at any size and does not care which of the two int
    // representations each side uses.
    if (a_int && b_int) return int_text(a) == int_text(b);
    return as_double(a) == as_double(b);
  }
  if (a.type != b.type) return false;
  switch (a.type) {
    case PyObj::Type::None: case PyObj::Type::Ellipsis: return true;
    case PyObj::Type::Str: case PyObj::Type::Bytes: return a.text == b.text;
    case PyObj::Type::Tuple: case PyObj::Type::List:
      if (a.items.size() != b.items.size()) return false;
      for (size_t i = 0; i < a.items.size(); ++i)
        if (!py_equal(a.items[i], b.items[i])) return false;
      return true;
    // Sets hold no duplicates, so with equal sizes it is enough that each element of a is found in
    // b. Order plays no part.
    case PyObj::Type::Set:
      if (a.items.size() != b.items.size()) return false;
      for (const PyObj& x : a.items) {
        bool found = false;
        for (const PyObj& y : b.items) if (py_equal(x, y)) { found = true; break; }
        if (!found) return false;
      }
      return true;
    case PyObj::Type::Dict:
      if (a.items.size() != b.items.size()) return false;
      // Entries are matched by key whatever their order. Once the key is found, the value
      // comparison alone decides, as no second entry can have an equal key.
      for (size_t i = 0; i < a.items.size(); ++i) {
        bool found = false;
        for (size_t j = 0; j < b.items.size(); ++j)
          if (py_equal(a.items[i], b.items[j])) { found = py_equal(a.values[i], b.values[j]); break; }
        if (!found) return false;
      }
      return true;
    default: return false;
  }
}

std::string repr(const PyObj& v) {
  switch (v.type) {
    case PyObj::Type::None: return "None";
    case PyObj::Type::Bool: return v.b ? "True" : "False";
    case PyObj::Type::Int: return int_text(v);
    case PyObj::Type::Float: return repr_float(v.real);
    case PyObj::Type::Complex: return repr_complex(v.real, v.imag);
    case PyObj::Type::Str: return repr_str(v.text);
    case PyObj::Type::Bytes: return repr_bytes(v.text);
    case PyObj::Type::Ellipsis: return "Ellipsis";
    case PyObj::Type::Tuple: case PyObj::Type::List: case PyObj::Type::Set: {
      // An empty set cannot be shown as {}, since that reads as a dict.
      if (v.type == PyObj::Type::Set && v.items.empty()) return "set()";
      const char* open = v.type == PyObj::Type::Tuple ? "(" : v.type == PyObj::Type::List ? "[" : "{";
      const char* close = v.type == PyObj::Type::Tuple ? ")" : v.type == PyObj::Type::List ? "]" : "}";
      std::string out = open;
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i) out += ", ";
        out += repr(v.items[i]);
      }
      // The trailing comma marks a one-element tuple: (1,) and not (1).
      if (v.type == PyObj::Type::Tuple && v.items.size() == 1) out += ",";
      return out + close;
    }
    case PyObj::Type::Dict: {
      std::string out = "{";
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i) out += ", ";
        out += repr(v.items[i]) + ": " + repr(v.values[i]);
      }
      return out + "}";
    }
  }
  return "None";
}

// Only str values differ between the two forms. Bytes go through repr here as well, as they do in
// Python.
std::string str(const PyObj& v) { return v.type == PyObj::Type::Str ? v.text : repr(v); }

// Computes fmt % args. A tuple supplies one operand per conversion, while any other value is a
// single operand. A dict can also be addressed by key. Where Python would raise, such as for too
// few or too many operands, the result is empty.
std::optional<std::string> fold_percent(std::string_view fmt, const PyObj& args) {
  std::vector<const PyObj*> ops;
  const PyObj* mapping = nullptr;
  if (args.type == PyObj::Type::Tuple) for (const PyObj& x : args.items) ops.push_back(&x);
  else if (args.type == PyObj::Type::Dict) { mapping = &args; ops.push_back(&args); }
  else ops.push_back(&args);
  size_t next = 0;
  bool used_mapping = false;
  std::string out;
  // Hands out operands from left to right, for conversions and for '*' widths and precisions
  // alike. Null means they have run out.
  auto take = [&]() -> const PyObj* { return next < ops.size() ? ops[next++] : nullptr; };
  for (size_t k = 0; k < fmt.size(); ++k) {
    if (fmt[k] != '%') { out += fmt[k]; continue; }
    if (++k >= fmt.size()) return std::nullopt;  // incomplete format
    const PyObj* arg = nullptr;
    if (fmt[k] == '(') {
      if (!mapping) return std::nullopt;
      int level = 1;
      size_t s = ++k;
      // Parentheses inside a key are balanced, as in Python. The loop stops one past the closing
      // one, so for "%(ab)s" s is 2, k ends at 5 and the key is the 2 characters "ab".
      while (k < fmt.size() && level) { if (fmt[k] == '(') ++level; else if (fmt[k] == ')') --level; ++k; }
      if (level) return std::nullopt;
      std::string key(fmt.substr(s, k - 1 - s));
      for (size_t i = 0; i < mapping->items.size(); ++i)
        if (mapping->items[i].type == PyObj::Type::Str && mapping->items[i].text == key) arg = &mapping->values[i];
      if (!arg) return std::nullopt;  // KeyError
      used_mapping = true;
      if (k >= fmt.size()) return std::nullopt;
    }
    bool left = false, plus = false, space = false, alt = false, zero = false;
    for (; k < fmt.size(); ++k) {
      char c = fmt[k];
      if (c == '-') left = true; else if (c == '+') plus = true; else if (c == ' ') space = true;
      else if (c == '#') alt = true; else if (c == '0') zero = true; else break;
    }
    // Reads a width or precision, either digits or a '*' that takes the next operand. No digits
    // leaves -1, meaning not given; false is returned only when the '*' operand is absent or not a
    // small int.
    auto number = [&](int* out_n) -> bool {
      if (k < fmt.size() && fmt[k] == '*') {
        ++k;
        const PyObj* w = take();
        if (!w || w->type != PyObj::Type::Int || w->big) return false;
        *out_n = static_cast<int>(w->i);
        return true;
      }
      int n = -1;
      while (k < fmt.size() && fmt[k] >= '0' && fmt[k] <= '9') { n = (n < 0 ? 0 : n * 10) + (fmt[k] - '0'); ++k; }
      *out_n = n;
      return true;
    };
    int width = -1, prec = -1;
    if (!number(&width)) return std::nullopt;
    // A negative width can only come from '*', because a '-' in the format was already read as a
    // flag. It asks for left alignment in the absolute width.
    if (width < 0 && width != -1) { left = true; width = -width; }
    // A dot without digits means precision 0, and a negative precision from '*' counts as 0 too.
    if (k < fmt.size() && fmt[k] == '.') { ++k; if (!number(&prec)) return std::nullopt; if (prec < 0) prec = 0; }
    while (k < fmt.size() && (fmt[k] == 'h' || fmt[k] == 'l' || fmt[k] == 'L')) ++k;
    if (k >= fmt.size()) return std::nullopt;
    const char type = fmt[k];
    if (type == '%') { out += '%'; continue; }
    // Without a (key), a dict operand is formatted whole: "%s" % {'a': 1} gives the repr of the
    // dict.
    if (!arg) { arg = mapping ? mapping : take(); if (mapping) used_mapping = true; }
    if (!arg) return std::nullopt;  // not enough arguments
    std::string body;
    std::string sign;
    bool numeric = false;
    switch (type) {
      case 's': body = str(*arg); if (prec >= 0) body = core::utf8_prefix(body, prec); break;
      case 'r': body = repr(*arg); if (prec >= 0) body = core::utf8_prefix(body, prec); break;
      case 'a': body = ascii_of(repr(*arg)); if (prec >= 0) body = core::utf8_prefix(body, prec); break;
      case 'c':
        if (arg->type == PyObj::Type::Str && core::utf8_code_points(arg->text) == 1) body = arg->text;
        else if (arg->type == PyObj::Type::Int && !arg->big && arg->i >= 0 && arg->i <= 0x10FFFF) append_utf8(body, static_cast<uint32_t>(arg->i));
        else return std::nullopt;
        break;
      case 'd': case 'i': case 'u': case 'o': case 'x': case 'X': {
        // Python accepts floats for the decimal conversions and truncates them, so "%d" % 3.7
        // gives "3". The octal and hex conversions insist on an int.
        auto iv = to_int(*arg, type == 'd' || type == 'i' || type == 'u');
        if (!iv) return std::nullopt;
        bool neg = false;
        auto digits = int_digits(*iv, type, &neg);
        if (!digits) return std::nullopt;
        // For ints the precision is a minimum number of digits: "%.3d" % 5 gives "005".
        if (prec >= 0 && static_cast<int>(digits->size()) < prec) digits->insert(0, prec - digits->size(), '0');
        if (alt && type == 'o') digits->insert(0, "0o");
        if (alt && (type == 'x' || type == 'X')) digits->insert(0, type == 'x' ? "0x" : "0X");
        sign = neg ? "-" : plus ? "+" : space ? " " : "";
        body = *digits;
        numeric = true;
        break;
      }
      case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': {
        if (!(is_number(*arg) && arg->type != PyObj::Type::Complex)) return std::nullopt;
        double x = as_double(*arg);
        // The number is formatted without its sign, which is worked out separately. signbit is
        // used because -0.0 < 0 is false although Python prints the minus.
        body = c_float(std::fabs(x), type, prec < 0 ? 6 : prec, alt);
        sign = std::signbit(x) && !std::isnan(x) ? "-" : plus ? "+" : space ? " " : "";
        numeric = true;
        break;
      }
      default: return std::nullopt;  // unsupported format character
    }
    const size_t len = core::utf8_code_points(sign) + core::utf8_code_points(body);
    if (width > 0 && static_cast<size_t>(width) > len) {
      const size_t n = width - len;
      if (left) body = sign + body + std::string(n, ' ');
      else if (zero && numeric && std::isdigit(static_cast<unsigned char>(body.empty() ? 'x' : body[0])))
        body = sign + std::string(n, '0') + body;
      else if (zero && numeric) {
        // "0x" prefixes stay in front of the zeros.
        size_t pre = (body.size() > 1 && body[0] == '0' && std::isalpha(static_cast<unsigned char>(body[1]))) ? 2 : 0;
        body = sign + body.substr(0, pre) + std::string(n, '0') + body.substr(pre);
      } else body = std::string(n, ' ') + sign + body;
    } else {
      body = sign + body;
    }
    out += body;
  }
  // Leftover tuple items are an error in Python, "not all arguments converted".
  if (!used_mapping && args.type == PyObj::Type::Tuple && next < ops.size()) return std::nullopt;
  // The same holds for a single operand that no conversion used, as in "abc" % 5. A dict is
  // exempt: Python lets it go unused.
  if (!used_mapping && args.type != PyObj::Type::Tuple && args.type != PyObj::Type::Dict && next == 0) return std::nullopt;
  return out;
}

// Computes format(v, spec). The spec is read strictly from left to right, then the value's type
// decides which options are allowed. Combinations that are not supported give an empty result.
std::optional<std::string> format_value(const PyObj& v, std::string_view spec) {
  // [[fill]align][sign][z][#][0][width][grouping][.precision][type]
  size_t k = 0;
  std::string fill = " ";
  char align = 0;
  auto is_align = [](char c) { return c == '<' || c == '>' || c == '^' || c == '='; };
  if (!spec.empty()) {
    uint32_t cp;
    size_t n = decode_utf8(spec, 0, &cp);
    // The second character is tested before the first, so that an alignment character can itself
    // be the fill: "<<5" means fill '<', align left, width 5. In ">8" the second character is no
    // alignment, so the fill stays a space.
    if (n < spec.size() && is_align(spec[n])) { fill = std::string(spec.substr(0, n)); align = spec[n]; k = n + 1; }
    else if (is_align(spec[0])) { align = spec[0]; k = 1; }
  }
  char sign = 0;
  if (k < spec.size() && (spec[k] == '+' || spec[k] == '-' || spec[k] == ' ')) sign = spec[k++];
  if (k < spec.size() && spec[k] == 'z') ++k;
  bool alt = false;
  if (k < spec.size() && spec[k] == '#') { alt = true; ++k; }
  bool zero = false;
  if (k < spec.size() && spec[k] == '0') { zero = true; ++k; }
  size_t width = 0;
  while (k < spec.size() && std::isdigit(static_cast<unsigned char>(spec[k]))) width = width * 10 + (spec[k++] - '0');
  char grouping = 0;
  if (k < spec.size() && (spec[k] == ',' || spec[k] == '_')) grouping = spec[k++];
  int prec = -1;
  if (k < spec.size() && spec[k] == '.') {
    ++k;
    if (k >= spec.size() || !std::isdigit(static_cast<unsigned char>(spec[k]))) return std::nullopt;
    prec = 0;
    while (k < spec.size() && std::isdigit(static_cast<unsigned char>(spec[k]))) prec = prec * 10 + (spec[k++] - '0');
  }
  char type = 0;
  if (k < spec.size()) type = spec[k++];
  // Text left over after the type character makes the spec invalid.
  if (k != spec.size()) return std::nullopt;
  // A leading 0 is short for fill '0' with '=' alignment, but an alignment given explicitly takes
  // precedence.
  if (zero && !align) { fill = "0"; align = '='; }

  auto group = [&](std::string digits, size_t every) {
    if (!grouping) return digits;
    std::string out;
    size_t n = digits.size();
    for (size_t i = 0; i < n; ++i) {
      out += digits[i];
      // Counts the digits still to come, so groups are formed from the right. For 1234567 in
      // threes, a separator follows the 1 (6 left) and the 4 (3 left): 1,234,567.
      size_t rest = n - 1 - i;
      if (rest && rest % every == 0) out += grouping;
    }
    return out;
  };
  // '=' puts the fill between sign and digits: -42 with "06" has sign "-", body "42" and three
  // zeros between them, giving -00042. The other alignments pad sign and body as one piece.
  auto finish = [&](const std::string& sgn, const std::string& body, char default_align) {
    const char al = align ? align : default_align;
    if (al == '=') {
      size_t len = core::utf8_code_points(sgn) + core::utf8_code_points(body);
      std::string f;
      for (size_t i = len; i < width; ++i) f += fill;
      return sgn + f + body;
    }
    return pad(sgn + body, width, al, fill);
  };

  if (v.type == PyObj::Type::Str) {
    if (type && type != 's') return std::nullopt;
    // Sign, '#', grouping and '=' alignment apply to numbers only.
    if (sign || alt || grouping || align == '=') return std::nullopt;
    std::string body = prec >= 0 ? core::utf8_prefix(v.text, prec) : v.text;
    return pad(body, width, align ? align : '<', fill);
  }
  if (v.type == PyObj::Type::Int || v.type == PyObj::Type::Bool) {
    // True and False keep their names only with an empty spec. With any other spec a bool is
    // formatted as an int, so width 5 gives "1" after four spaces.
    if (v.type == PyObj::Type::Bool && !type && spec.empty()) return std::string(v.b ? "True" : "False");
    if (type == 0 || type == 'd' || type == 'n' || type == 'b' || type == 'o' || type == 'x' || type == 'X' || type == 'c') {
      // Python does not allow a precision with the integer types.
      if (prec >= 0) return std::nullopt;
      if (type == 'c') {
        if (v.big || v.i < 0 || v.i > 0x10FFFF) return std::nullopt;
        std::string s;
        append_utf8(s, static_cast<uint32_t>(v.i));
        return pad(s, width, align ? align : '<', fill);
      }
      bool neg = false;
      auto digits = int_digits(v, type ? type : 'd', &neg);
      if (!digits) return std::nullopt;
      // Decimal digits are grouped in threes; binary, octal and hex digits in fours.
      std::string body = group(*digits, (type == 0 || type == 'd' || type == 'n') ? 3 : 4);
      std::string prefix;
      if (alt) prefix = type == 'b' ? "0b" : type == 'o' ? "0o" : type == 'x' ? "0x" : type == 'X' ? "0X" : "";
      std::string sgn = neg ? "-" : sign == '+' ? "+" : sign == ' ' ? " " : "";
      // The base prefix travels with the sign, so '=' padding lands after it: 255 with "#06x"
      // gives 0x00ff.
      return finish(sgn + prefix, body, '>');
    }
    // Remaining type letters go to the float branch, which formats f, e, g and % and refuses those
    // it does not know.
    PyObj f = PyObj::floating(as_double(v));
    return format_value(f, spec);
  }
  if (v.type == PyObj::Type::Float) {
    const double x = v.real;
    std::string body;
    if (type == 0 && prec < 0) {
      body = repr_float(std::fabs(x));
    } else if (type == 0) {
      body = c_float(std::fabs(x), 'g', prec == 0 ? 1 : prec, alt);
      if (std::isfinite(x) && body.find_first_of(".e") == std::string::npos) {
        // Python's 'None' type keeps one digit after the point in fixed notation.
      }
    } else if (type == '%') {
      body = c_float(std::fabs(x) * 100, 'f', prec < 0 ? 6 : prec, alt) + "%";
    } else if (std::strchr("eEfFgGn", type)) {
      body = c_float(std::fabs(x), type == 'n' ? 'g' : type, prec < 0 ? 6 : prec, alt);
    } else {
      return std::nullopt;
    }
    if (grouping && std::isfinite(x)) {
      // Only the integer part is grouped: 1234567.5 becomes 1,234,567.5, with the fraction,
      // exponent or percent sign put back unchanged.
      size_t end = body.find_first_of(".eE%");
      if (end == std::string::npos) end = body.size();
      body = group(body.substr(0, end), 3) + body.substr(end);
    }
    std::string sgn = std::signbit(x) && !std::isnan(x) ? "-" : sign == '+' ? "+" : sign == ' ' ? " " : "";
    return finish(sgn, body, '>');
  }
  // Other types, such as None, lists and dicts, accept just the empty spec, as in Python.
  if (spec.empty()) return str(v);
  return std::nullopt;
}

// Computes fmt.format(*args, **kwargs). The outer loop copies literal text and cuts out
// replacement fields, and the field lambda resolves each one. Unlike in fold_percent, arguments
// that are never used are no obstacle.
std::optional<std::string> fold_format(std::string_view fmt, const std::vector<PyObj>& args,
                                       const std::vector<std::pair<std::string, PyObj>>& kwargs) {
  std::string out;
  int auto_index = 0;
  // Python forbids mixing {} with {0} in one string. The flags are kept outside field so that the
  // ban also covers fields nested in a spec.
  bool manual = false, automatic = false;
  // One replacement field's text (without braces) into its value.
  auto field = [&](std::string_view body, int depth, auto& self) -> std::optional<std::string> {
    size_t conv = std::string_view::npos, colon = std::string_view::npos;
    int bracket = 0;
    // Finds the first '!' and ':' outside square brackets, since a key may contain either. The
    // body 0[a:b]!r:>5 splits into name 0[a:b], conversion r and spec >5. The scan stops at the
    // colon, so a later '!' belongs to the spec.
    for (size_t i = 0; i < body.size(); ++i) {
      char c = body[i];
      if (c == '[') ++bracket;
      else if (c == ']') --bracket;
      else if (bracket == 0 && c == '!' && conv == std::string_view::npos && colon == std::string_view::npos) conv = i;
      else if (bracket == 0 && c == ':' && colon == std::string_view::npos) { colon = i; break; }
    }
    // npos is the largest size_t, so min picks whichever separator exists, and the whole body when
    // there is none.
    std::string_view name = body.substr(0, std::min(conv, colon));
    std::string_view conversion;
    if (conv != std::string_view::npos) conversion = body.substr(conv + 1, (colon == std::string_view::npos ? body.size() : colon) - conv - 1);
    std::string spec_text;
    if (colon != std::string_view::npos) {
      std::string_view spec = body.substr(colon + 1);
      // The outer field has depth 1 and one inside its spec depth 2, so a nested field may not
      // have a spec of its own.
      if (depth > 1) return std::nullopt;  // "Max string recursion exceeded"
      // Nested fields in the format spec.
      for (size_t i = 0; i < spec.size(); ++i) {
        if (spec[i] == '{') {
          size_t close = spec.find('}', i);
          if (close == std::string_view::npos) return std::nullopt;
          auto inner = self(spec.substr(i + 1, close - i - 1), depth + 1, self);
          if (!inner) return std::nullopt;
          spec_text += *inner;
          i = close;
        } else if (spec[i] == '}') {
          return std::nullopt;
        } else {
          spec_text += spec[i];
        }
      }
    }
    // arg_name then .attr / [key] parts.
    size_t end = name.find_first_of(".[");
    std::string_view first = name.substr(0, end);
    const PyObj* value = nullptr;
    if (first.empty()) {
      if (manual) return std::nullopt;
      automatic = true;
      if (auto_index >= static_cast<int>(args.size())) return std::nullopt;
      value = &args[auto_index++];
    } else if (std::all_of(first.begin(), first.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      if (automatic) return std::nullopt;
      manual = true;
      size_t idx = std::strtoul(std::string(first).c_str(), nullptr, 10);
      if (idx >= args.size()) return std::nullopt;
      value = &args[idx];
    } else {
      for (const auto& kv : kwargs)
        if (kv.first == first) value = &kv.second;
      if (!value) return std::nullopt;
    }
    for (size_t i = end; i != std::string_view::npos && i < name.size();) {
      if (name[i] == '.') return std::nullopt;  // attribute lookups are not folded
      size_t close = name.find(']', i);
      if (close == std::string_view::npos) return std::nullopt;
      std::string key(name.substr(i + 1, close - i - 1));
      const PyObj* next = nullptr;
      // As in Python, a key made up of digits is an integer index and anything else is a string.
      // On a dict, {0[1]} therefore finds the key 1 and not '1', and on a list [-1] is not an
      // index and gives nothing.
      const bool digits = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; });
      if ((value->type == PyObj::Type::Tuple || value->type == PyObj::Type::List) && digits) {
        size_t idx = std::strtoul(key.c_str(), nullptr, 10);
        if (idx < value->items.size()) next = &value->items[idx];
      } else if (value->type == PyObj::Type::Dict) {
        for (size_t j = 0; j < value->items.size(); ++j) {
          const PyObj& kk = value->items[j];
          if ((digits && kk.type == PyObj::Type::Int && !kk.big && std::to_string(kk.i) == key) ||
              (!digits && kk.type == PyObj::Type::Str && kk.text == key))
            next = &value->values[j];
        }
      }
      if (!next) return std::nullopt;
      value = next;
      i = close + 1;
    }
    PyObj converted;
    const PyObj* target = value;
    // The second test catches a '!' with nothing after it, which then matches no conversion and is
    // refused.
    if (!conversion.empty() || conv != std::string_view::npos) {
      if (conversion == "r") converted = PyObj::str(repr(*value));
      else if (conversion == "s") converted = PyObj::str(str(*value));
      else if (conversion == "a") converted = PyObj::str(ascii_of(repr(*value)));
      else return std::nullopt;
      target = &converted;
    }
    // With no spec, str() gives the result for values of other types, including ones that
    // format_value would refuse with a spec.
    if (spec_text.empty() && target->type != PyObj::Type::Str) return str(*target);
    return format_value(*target, spec_text);
  };
  for (size_t k = 0; k < fmt.size(); ++k) {
    char c = fmt[k];
    if (c == '{') {
      if (k + 1 < fmt.size() && fmt[k + 1] == '{') { out += '{'; ++k; continue; }
      // The matching close brace, counting nested ones of the format spec.
      int level = 1;
      size_t j = k + 1;
      for (; j < fmt.size() && level; ++j) {
        if (fmt[j] == '{') ++level;
        else if (fmt[j] == '}') --level;
      }
      if (level) return std::nullopt;
      // The loop left j one past the matching brace, so the body is j - k - 2 characters long. For
      // "{0:{1}}", k is 0 and j is 7, which gives the 5 characters 0:{1}.
      auto v = field(fmt.substr(k + 1, j - k - 2), 1, field);
      if (!v) return std::nullopt;
      out += *v;
      // The loop's own ++k then moves on to the character after the closing brace.
      k = j - 1;
    } else if (c == '}') {
      if (k + 1 < fmt.size() && fmt[k + 1] == '}') { out += '}'; ++k; continue; }
      return std::nullopt;  // Single '}' encountered
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace quorvel::pyast
