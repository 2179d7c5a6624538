/*
 * Follows a Python syntax tree statement by statement, carrying a map of names to known text, and
 * turns the arguments of figure-saving calls into file-name patterns. Analyzer::run fills
 * module_env from the top-level assignments and then walks the entry; statement updates the map
 * and passes the calls it meets to visit_calls and visit_call. A save call sends its arguments
 * through eval to record_pattern, while a call to one of the script's own functions binds its
 * arguments and walks that body. An empty optional means that a value is not known at all, and
 * UNKNOWN inside a text marks one unknown piece of it. Results gather in patterns and sites, which
 * run does not clear.
 */
#include "quorvel/project/registry/savecalls.h"

#include "core/strutil.h"
#include "quorvel/pyast/walk.h"

#include <algorithm>
#include <map>

namespace quorvel::savecalls {

using pyast::Kind;
using pyast::Node;
namespace F = pyast;

// Entries must be lower case and start with the dot, because strip_output_ext compares them with
// the end of a lower-cased path.
const std::vector<std::string> OUT_EXTS = {".pdf", ".png", ".svg", ".jpg", ".jpeg", ".eps", ".tif", ".tiff"};
// Matched against the last name of the callee, so fig.savefig and plt.savefig both count through
// "savefig".
const std::vector<std::string> SAVE_FUNCS = {"save",       "imsave",      "savefig",     "save_fig",   "export_fig",
                                             "savefigure", "save_figure", "savefig_pdf", "write_image"};
// Keywords of a save call whose value is tried as a file name; visit_call ignores other keywords,
// such as dpi.
const std::vector<std::string> SAVE_KWARGS = {"fname",  "filename", "file", "path",     "out",   "outfile",
                                              "output", "stem",     "name", "basename", "target"};

bool is_save_func(std::string_view name) {
  return std::find(SAVE_FUNCS.begin(), SAVE_FUNCS.end(), name) != SAVE_FUNCS.end();
}

std::string callee_name(const Node* func) {
  if (!func) return "";
  if (func->kind == Kind::Name) return std::string(func->ident(F::Name_f::id));
  if (func->kind == Kind::Attribute) return std::string(func->ident(F::Attribute_f::attr));
  return "";
}

namespace {

using Val = std::optional<std::string>;
using Env = std::map<std::string, std::string>;

std::string fwd(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// An input made of slashes alone becomes empty, so join("/", "a") still gives "/a".
std::string rstrip_slash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// (path without suffix, suffix) by the basename's last dot that is not its first character.
std::pair<std::string, std::string> split_suffix(const std::string& path) {
  const std::string p = fwd(path);
  const size_t slash = p.rfind('/');
  const size_t start = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = p.rfind('.');
  if (dot == std::string::npos || dot <= start) return {p, ""};
  return {p.substr(0, dot), p.substr(dot)};
}

// The result points into one buffer per thread that the next call overwrites, so a caller must
// copy the text before it calls again. Null means that the node is absent or is not a string
// constant; numbers count as unknown text.
const std::string* text_constant(const Node* n) {
  static thread_local std::string buf;
  if (!n || n->kind != Kind::Constant) return nullptr;
  const pyast::Value* v = n->value(F::Constant_f::value);
  if (!v || v->type != pyast::Value::Type::Str) return nullptr;
  buf.assign(v->text.view());
  return &buf;
}

// One element that is not a string constant makes the whole sequence unknown. An empty literal
// gives an empty vector, not an empty optional, so a loop over it is unrolled zero times.
std::optional<std::vector<std::string>> constant_sequence(const Node* n) {
  if (!n || !(n->kind == Kind::Tuple || n->kind == Kind::List || n->kind == Kind::Set)) return std::nullopt;
  const int field = n->kind == Kind::Set ? F::Set_f::elts : (n->kind == Kind::Tuple ? F::Tuple_f::elts : F::List_f::elts);
  std::vector<std::string> out;
  for (const Node* e : n->list(field)) {
    const std::string* t = text_constant(e);
    if (!t) return std::nullopt;
    out.push_back(*t);
  }
  return out;
}

// Collects names at any depth of a target, so "i, (a, b)" yields i, a and b.
void target_names(const Node* t, std::vector<std::string>* out) {
  pyast::walk_breadth_first(t, [&](const Node* n) {
    if (n->kind == Kind::Name) out->push_back(std::string(n->ident(F::Name_f::id)));
    return true;
  });
}

}  // namespace

// A right side that starts with a slash or has a drive letter, such as "C:/x", replaces the left,
// as in Python's path joins. An empty left returns the right unchanged, which lets callers fold a
// list of parts starting from an empty string.
std::string join(const std::string& left_in, const std::string& right_in) {
  const std::string left = fwd(left_in), right = fwd(right_in);
  if (!right.empty() && right[0] == '/') return right;
  if (right.size() >= 2 && right[1] == ':') return right;
  if (left.empty()) return right;
  return rstrip_slash(left) + "/" + right;
}

std::string basename(const std::string& p_in) {
  const std::string p = fwd(p_in);
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Trailing slashes go first, so "a/b/" gives "a" and not "a/b". A path without a slash has an
// empty parent, which join then treats as no directory.
std::string parent(const std::string& p_in) {
  const std::string p = rstrip_slash(fwd(p_in));
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? std::string() : p.substr(0, slash);
}

// Removes at most one suffix and keeps the case of the rest: "Fig.PDF" gives "Fig", and
// "a.png.pdf" gives "a.png". Unlike split_suffix it leaves unlisted endings alone, so the dot in
// "fig_v1.2" survives.
std::string strip_output_ext(const std::string& p) {
  const std::string lower = core::to_lower_ascii(p);
  for (const auto& ext : OUT_EXTS) {
    if (lower.size() >= ext.size() && lower.compare(lower.size() - ext.size(), ext.size(), ext) == 0)
      return p.substr(0, p.size() - ext.size());
  }
  return p;
}

// Collapses runs of UNKNOWN, so two adjacent unknown pieces give the same pattern as one: "a**b"
// becomes "a*b".
std::string squeeze(const std::string& p) {
  std::string out;
  for (char c : p) {
    if (c == UNKNOWN && !out.empty() && out.back() == UNKNOWN) continue;
    out += c;
  }
  return out;
}

struct Analyzer::Impl {
  const Node* module;
  std::string script_name;
  // Top-level functions by name. The nodes belong to the tree, which must outlive the analyzer.
  std::map<std::string, const Node*> functions;
  std::set<std::string> patterns;
  // Line and column pairs; being a set, it keeps one entry for a call reached along several paths.
  std::set<std::pair<int, int>> sites;
  // Names known at module level; bind starts each callee's names from a copy of it.
  Env module_env;
  // Names assigned a literal sequence of strings, used by for loops. Unlike an Env it is not
  // copied per branch or call, so an entry stays visible to the statements walked later.
  std::map<std::string, std::vector<std::string>> sequences;
  // Where eval puts the second value of a conditional expression. It is set just while
  // save_argument evaluates an argument and is null otherwise, so conditionals elsewhere yield one
  // value.
  std::vector<std::string>* alternatives = nullptr;

  // Returns the text of an expression, or nothing if it cannot be told. Partly known text is
  // returned with UNKNOWN in the gaps, so callers must not take a result as fully literal.
  Val eval(const Node* n, const Env& env) {
    if (!n) return std::nullopt;
    switch (n->kind) {
      case Kind::Constant: {
        const std::string* t = text_constant(n);
        if (t) return *t;
        return std::nullopt;
      }
      case Kind::Name: {
        auto it = env.find(std::string(n->ident(F::Name_f::id)));
        if (it == env.end()) return std::nullopt;
        return it->second;
      }
      case Kind::JoinedStr: {
        std::string out;
        for (const Node* part : n->list(F::JoinedStr_f::values)) {
          if (part->kind == Kind::Constant) {
            const std::string* t = text_constant(part);
            if (t) out += *t;
          } else if (part->kind == Kind::FormattedValue) {
            // A format spec can change the text and is not applied here, so the field becomes
            // UNKNOWN even when its value is known. With n unknown, f"fig_{n}.png" gives
            // "fig_*.png".
            Val v = part->node(F::FormattedValue_f::format_spec) ? std::nullopt
                                                                   : eval(part->node(F::FormattedValue_f::value), env);
            out += v ? *v : std::string(1, UNKNOWN);
          }
        }
        return squeeze(out);
      }
      case Kind::BinOp: {
        const Kind op = n->node(F::BinOp_f::op)->kind;
        const Node* left = n->node(F::BinOp_f::left);
        const Node* right = n->node(F::BinOp_f::right);
        if (op == Kind::Div) {
          // The right side must be known because it holds the file name, but an unknown left side
          // counts as empty. So out_dir / "a.png" still gives "a.png", which is enough since
          // record_pattern keeps just the last component.
          Val b = eval(right, env);
          if (!b) return std::nullopt;
          Val a = eval(left, env);
          return join(a ? *a : std::string(), *b);
        }
        if (op == Kind::Add) {
          Val a = eval(left, env);
          Val b = eval(right, env);
          // Unlike "/", a sum with one unknown side is wholly unknown.
          if (!a || !b) return std::nullopt;
          return squeeze(*a + *b);
        }
        if (op == Kind::Mod) {
          Val a = eval(left, env);
          if (!a) return std::nullopt;
          std::vector<Val> operands;
          // A tuple supplies one operand per conversion; another right side is a single operand.
          // Unknown operands stay in the list to keep the later ones in position.
          if (right->kind == Kind::Tuple) {
            for (const Node* e : right->list(F::Tuple_f::elts)) operands.push_back(eval(e, env));
          } else {
            operands.push_back(eval(right, env));
          }
          return percent(*a, operands);
        }
        return std::nullopt;
      }
      case Kind::Attribute: {
        const std::string attr(n->ident(F::Attribute_f::attr));
        if (attr != "parent" && attr != "stem" && attr != "name" && attr != "resolve" && attr != "absolute")
          return std::nullopt;
        Val obj = eval(n->node(F::Attribute_f::value), env);
        if (!obj) return std::nullopt;
        if (attr == "parent") return parent(*obj);
        if (attr == "stem") return split_suffix(basename(*obj)).first;
        if (attr == "name") return basename(*obj);
        // Reached for resolve and absolute, which are taken as leaving the text unchanged.
        return obj;
      }
      case Kind::Call: return eval_call(n, env);
      case Kind::IfExp: {
        Val x = eval(n->node(F::IfExp_f::body), env);
        Val y = eval(n->node(F::IfExp_f::orelse), env);
        // Both outcomes can be written at run time, so the second goes to the sink and the first
        // is returned: for "a.png" if c else "b.png", save_argument records a and b. If one side
        // is unknown, the known one is returned and nothing is added.
        if (alternatives && x && y && *x != *y) alternatives->push_back(*y);
        return x ? x : y;
      }
      default: return std::nullopt;
    }
  }

  // Applies "%" formatting as far as the text is known: "%s_%03d.png" with "a" and an unknown
  // number gives "a_*.png". Conversions other than s become UNKNOWN, as does one with no operand
  // left.
  static std::string percent(const std::string& fmt, const std::vector<Val>& operands) {
    std::string out;
    size_t next = 0;
    for (size_t k = 0; k < fmt.size(); ++k) {
      if (fmt[k] != '%') {
        out += fmt[k];
        continue;
      }
      if (k + 1 < fmt.size() && fmt[k + 1] == '%') {
        out += '%';
        ++k;
        continue;
      }
      size_t j = k + 1;
      while (j < fmt.size() && std::string_view("-+ #0").find(fmt[j]) != std::string_view::npos) ++j;
      while (j < fmt.size() && (std::isdigit(static_cast<unsigned char>(fmt[j])) || fmt[j] == '.' || fmt[j] == '*')) ++j;
      if (j < fmt.size() && (fmt[j] == 'h' || fmt[j] == 'l' || fmt[j] == 'L')) ++j;
      // A percent sign that starts no conversion is kept as plain text, and no operand is used up.
      if (j >= fmt.size() || !std::isalpha(static_cast<unsigned char>(fmt[j]))) {
        out += fmt[k];
        continue;
      }
      const char conv = fmt[j];
      const Val operand = next < operands.size() ? operands[next] : std::nullopt;
      ++next;
      out += (conv == 's' && operand) ? *operand : std::string(1, UNKNOWN);
      // Moves to the conversion letter; the loop's own increment then steps past it.
      k = j;
    }
    return squeeze(out);
  }

  // Fills str.format fields. level counts open braces, so a nested field such as "{x:{w}}" is
  // gathered whole before its key is looked up. A key of digits indexes args, a name looks in
  // kwargs, and an empty key takes the next positional value.
  static std::string format_template(const std::string& tmpl, const std::vector<Val>& args,
                                     const std::map<std::string, Val>& kwargs) {
    std::string out;
    int level = 0;
    std::string field;
    size_t auto_index = 0;
    for (char c : tmpl) {
      if (level == 0) {
        if (c == '{') {
          level = 1;
          field.clear();
        } else {
          out += c;
        }
        continue;
      }
      if (c == '{') {
        ++level;
        field += c;
        continue;
      }
      if (c == '}') {
        if (--level == 0) {
          // The key ends at the first "!" or ":", so "name!r:>8" looks up "name".
          std::string key = field.substr(0, field.find('!'));
          key = key.substr(0, key.find(':'));
          key = core::trim(key);
          Val v;
          if (!key.empty() && std::all_of(key.begin(), key.end(), [](char ch) { return std::isdigit(static_cast<unsigned char>(ch)); })) {
            size_t idx = std::stoul(key);
            if (idx < args.size()) v = args[idx];
          } else if (!key.empty()) {
            auto it = kwargs.find(key);
            if (it != kwargs.end()) v = it->second;
          } else {
            if (auto_index < args.size()) v = args[auto_index];
            ++auto_index;
          }
          // A field with a format spec is UNKNOWN even if its value is known, as in f-strings:
          // "fig_{:03d}" gives "fig_*".
          out += (v && field.find(':') == std::string::npos) ? *v : std::string(1, UNKNOWN);
          continue;
        }
        field += c;
        continue;
      }
      field += c;
    }
    return squeeze(out);
  }

  // Models calls by their last name alone, so os.path.join and a bare join take the same branch.
  // Arguments are evaluated first, while the object of a method is evaluated on demand in the
  // branches that need it.
  Val eval_call(const Node* call, const Env& env) {
    const Node* func = call->node(F::Call_f::func);
    const std::string name = callee_name(func);
    const bool method = func->kind == Kind::Attribute;
    const auto& args = call->list(F::Call_f::args);
    std::vector<Val> values;
    for (const Node* a : args) values.push_back(eval(a, env));
    auto all_known = [&] { return std::all_of(values.begin(), values.end(), [](const Val& v) { return v.has_value(); }); };
    auto object = [&]() -> Val { return method ? eval(func->node(F::Attribute_f::value), env) : std::nullopt; };
    if (name == "Path" || name == "PurePath" || name == "PosixPath" || name == "WindowsPath" || name == "join") {
      if (values.empty() || !all_known()) return std::nullopt;
      std::string out;
      // Folding through join lets a later absolute part discard the earlier ones: "out", "/tmp",
      // "a.png" gives "/tmp/a.png".
      for (const auto& v : values) out = join(out, *v);
      return out;
    }
    if (name == "str" || name == "fspath" || name == "abspath" || name == "realpath" || name == "normpath" ||
        name == "expanduser" || name == "resolve" || name == "absolute") {
      if (values.empty()) return std::nullopt;
      return values[0];
    }
    if (name == "joinpath") {
      std::vector<Val> all = values;
      for (const Node* kw : call->list(F::Call_f::keywords)) all.push_back(eval(kw->node(F::keyword_f::value), env));
      if (!std::all_of(all.begin(), all.end(), [](const Val& v) { return v.has_value(); })) return std::nullopt;
      // An unknown object counts as empty, as the left side of "/" does, but each argument must be
      // known.
      Val obj = object();
      std::string out = obj ? *obj : std::string();
      for (const auto& v : all) out = join(out, *v);
      return out;
    }
    if (name == "with_suffix" || name == "with_name" || name == "with_stem") {
      if (!method || values.empty() || !values[0]) return std::nullopt;
      Val obj = object();
      if (!obj) return std::nullopt;
      // For "out/a.png", with_suffix(".pdf") gives "out/a.pdf", with_name("b.svg") gives
      // "out/b.svg" and with_stem("b") gives "out/b.png".
      auto [base, suffix] = split_suffix(*obj);
      if (name == "with_suffix") return base + *values[0];
      if (name == "with_name") return join(parent(*obj), *values[0]);
      return join(parent(*obj), *values[0] + suffix);
    }
    if (name == "format") {
      if (!method) return std::nullopt;
      Val obj = object();
      if (!obj) return std::nullopt;
      std::map<std::string, Val> kwargs;
      for (const Node* kw : call->list(F::Call_f::keywords)) {
        // An entry without a name is a ** expansion; it is passed over, and a field that needed it
        // becomes UNKNOWN.
        if (kw->has_ident(F::keyword_f::arg))
          kwargs[std::string(kw->ident(F::keyword_f::arg))] = eval(kw->node(F::keyword_f::value), env);
      }
      return format_template(*obj, values, kwargs);
    }
    if (name == "replace") {
      if (!method || values.size() < 2 || !values[0] || !values[1]) return std::nullopt;
      Val obj = object();
      if (!obj) return std::nullopt;
      const std::string& from = *values[0];
      const std::string& to = *values[1];
      std::string s = *obj;
      if (!from.empty()) {
        std::string out;
        size_t pos = 0;
        // Matches are taken left to right without overlap, and the search resumes after each match
        // in the source text, so inserted text is not searched again.
        for (size_t hit; (hit = s.find(from, pos)) != std::string::npos; pos = hit + from.size())
          out += s.substr(pos, hit - pos) + to;
        out += s.substr(pos);
        s = out;
      } else {
        // Python inserts the replacement between every character and at both ends.
        std::string out = to;
        for (char c : s) {
          out += c;
          out += to;
        }
        s = out;
      }
      return squeeze(s);
    }
    return std::nullopt;
  }

  // Reduces a path to its pattern: "out/fig_*.png" is stored as "fig_*". A pattern that is empty
  // or starts with UNKNOWN is dropped, since it has no fixed beginning to identify a file by.
  void record_pattern(const Val& v) {
    if (!v) return;
    std::string p = core::trim(strip_output_ext(basename(*v)));
    if (p.empty() || p[0] == UNKNOWN) return;
    patterns.insert(squeeze(p));
  }

  // Evaluates with a fresh sink and restores the previous one before recording, so the extra
  // values found belong to this argument.
  void save_argument(const Node* arg, const Env& env) {
    std::vector<std::string> alts;
    std::vector<std::string>* saved = alternatives;
    alternatives = &alts;
    Val v = eval(arg, env);
    alternatives = saved;
    record_pattern(v);
    for (const auto& a : alts) record_pattern(a);
  }

  // Handles one call. A save call is recorded and not entered, even if the script defines a
  // function of that name. Other calls are followed if the callee is a plain name of a top-level
  // function; method calls are not.
  void visit_call(const Node* call, const Env& env, int depth, std::vector<std::string>& stack) {
    const Node* func = call->node(F::Call_f::func);
    const std::string name = callee_name(func);
    if (is_save_func(name)) {
      // Stored before the arguments are evaluated, so a save whose name stays unknown still counts
      // as reached and keeps run from falling back.
      sites.insert({call->lineno, call->col_offset});
      // The position of the file name differs between save functions, so each positional argument
      // is tried; those that are not text evaluate to nothing.
      for (const Node* a : call->list(F::Call_f::args)) save_argument(a, env);
      for (const Node* kw : call->list(F::Call_f::keywords)) {
        if (!kw->has_ident(F::keyword_f::arg)) continue;
        const std::string k(kw->ident(F::keyword_f::arg));
        if (std::find(SAVE_KWARGS.begin(), SAVE_KWARGS.end(), k) != SAVE_KWARGS.end())
          save_argument(kw->node(F::keyword_f::value), env);
      }
      return;
    }
    if (func->kind != Kind::Name) return;
    auto it = functions.find(name);
    // Top-level code has depth 0 and each function entered adds one, so bodies are walked up to
    // depth MAX_CALL_DEPTH.
    if (it == functions.end() || depth >= MAX_CALL_DEPTH) return;
    // stack holds the functions being walked; a direct or mutual recursion stops here instead of
    // being followed up to the depth limit.
    if (std::find(stack.begin(), stack.end(), name) != stack.end()) return;
    Env local = bind(it->second, call, env);
    stack.push_back(name);
    walk(body_of(it->second), local, depth + 1, stack);
    stack.pop_back();
  }

  static const pyast::NodeList& body_of(const Node* def) {
    return def->list(def->kind == Kind::FunctionDef ? F::FunctionDef_f::body : F::AsyncFunctionDef_f::body);
  }

  // Starts from module_env and not from the caller's names, because a Python function sees the
  // module's globals but not its caller's locals. Known arguments are bound before defaults, and
  // bound keeps a default from replacing them.
  Env bind(const Node* def, const Node* call, const Env& caller) {
    Env env = module_env;
    const Node* a = def->node(def->kind == Kind::FunctionDef ? F::FunctionDef_f::args : F::AsyncFunctionDef_f::args);
    const auto& params = a->list(F::arguments_f::args);
    const auto& args = call->list(F::Call_f::args);
    std::set<std::string> bound;
    for (size_t k = 0; k < args.size && k < params.size; ++k) {
      Val v = eval(args[k], caller);
      if (v) {
        const std::string p(params[k]->ident(F::arg_f::arg));
        env[p] = *v;
        bound.insert(p);
      }
    }
    for (const Node* kw : call->list(F::Call_f::keywords)) {
      if (!kw->has_ident(F::keyword_f::arg)) continue;
      Val v = eval(kw->node(F::keyword_f::value), caller);
      if (v) {
        const std::string p(kw->ident(F::keyword_f::arg));
        env[p] = *v;
        bound.insert(p);
      }
    }
    // Defaults belong to the last parameters of posonlyargs + args, and kw_defaults to kwonlyargs.
    std::vector<const Node*> positional;
    for (const Node* p : a->list(F::arguments_f::posonlyargs)) positional.push_back(p);
    for (const Node* p : params) positional.push_back(p);
    const auto& defaults = a->list(F::arguments_f::defaults);
    // For def f(a, b, c="x") there are three positional parameters and one default, so offset is 2
    // and "x" goes to c.
    const size_t offset = positional.size() - std::min<size_t>(positional.size(), defaults.size);
    auto take_default = [&](const Node* param, const Node* dflt) {
      // A keyword-only parameter without a default has a null entry in kw_defaults.
      if (!dflt) return;
      const std::string p(param->ident(F::arg_f::arg));
      if (bound.count(p)) return;
      Val v = eval(dflt, caller);
      if (v) {
        env[p] = *v;
        bound.insert(p);
      }
    };
    for (size_t k = offset; k < positional.size(); ++k) take_default(positional[k], defaults[k - offset]);
    const auto& kwonly = a->list(F::arguments_f::kwonlyargs);
    const auto& kwdefaults = a->list(F::arguments_f::kw_defaults);
    for (size_t k = 0; k < kwonly.size && k < kwdefaults.size; ++k) take_default(kwonly[k], kwdefaults[k]);
    return env;
  }

  // Visits the calls anywhere inside an expression, nested ones included. Breadth-first order puts
  // an outer call before the calls in its arguments.
  void visit_calls(const Node* n, const Env& env, int depth, std::vector<std::string>& stack) {
    if (!n) return;
    std::vector<const Node*> calls;
    pyast::walk_breadth_first(n, [&](const Node* x) {
      if (x->kind == Kind::Call) calls.push_back(x);
      return true;
    });
    for (const Node* c : calls) visit_call(c, env, depth, stack);
  }

  void walk(const pyast::NodeList& body, Env& env, int depth, std::vector<std::string>& stack) {
    for (const Node* s : body) statement(s, env, depth, stack);
  }

  // Applies one statement to env and follows its calls. Branches and loop bodies work on copies,
  // so what they assign does not reach the code after them; a with body shares env.
  void statement(const Node* s, Env& env, int depth, std::vector<std::string>& stack) {
    switch (s->kind) {
      case Kind::FunctionDef:
      case Kind::AsyncFunctionDef:
      // A definition runs nothing from its body by itself; function bodies are entered through
      // visit_call or run.
      case Kind::ClassDef: return;
      case Kind::Assign: {
        const Node* value = s->node(F::Assign_f::value);
        Val v = eval(value, env);
        auto seq = constant_sequence(value);
        for (const Node* t : s->list(F::Assign_f::targets)) {
          if (t->kind != Kind::Name) continue;
          const std::string name(t->ident(F::Name_f::id));
          if (seq) sequences[name] = *seq;
          // An unknown value must remove the old one, or later saves would be recorded under text
          // that the name no longer holds.
          if (v) env[name] = *v; else env.erase(name);
        }
        visit_calls(value, env, depth, stack);
        return;
      }
      case Kind::AnnAssign: {
        const Node* value = s->node(F::AnnAssign_f::value);
        if (!value) break;
        const Node* t = s->node(F::AnnAssign_f::target);
        Val v = eval(value, env);
        if (t->kind == Kind::Name && v) env[std::string(t->ident(F::Name_f::id))] = *v;
        visit_calls(value, env, depth, stack);
        return;
      }
      case Kind::For: {
        const Node* iter = s->node(F::For_f::iter);
        const Node* target = s->node(F::For_f::target);
        visit_calls(iter, env, depth, stack);
        std::optional<std::vector<std::string>> seq = constant_sequence(iter);
        if (!seq && iter->kind == Kind::Name) {
          auto it = sequences.find(std::string(iter->ident(F::Name_f::id)));
          if (it != sequences.end()) seq = it->second;
        }
        // Walks the body once per item, each on its own copy of env: over ["a", "b"], saving
        // f"{n}.png" records a and b. Sequences longer than MAX_UNROLL take the other branch,
        // which bounds the work of nested loops.
        if (seq && seq->size() <= MAX_UNROLL && target->kind == Kind::Name) {
          const std::string name(target->ident(F::Name_f::id));
          for (const auto& item : *seq) {
            Env copy = env;
            copy[name] = item;
            walk(s->list(F::For_f::body), copy, depth, stack);
          }
        } else {
          Env copy = env;
          std::vector<std::string> names;
          target_names(target, &names);
          // The loop variables hide outer names of the same spelling, so those are removed;
          // f"fig_{n}.png" then gives "fig_*" and not a stale value.
          for (const auto& n : names) copy.erase(n);
          walk(s->list(F::For_f::body), copy, depth, stack);
        }
        Env other = env;
        walk(s->list(F::For_f::orelse), other, depth, stack);
        return;
      }
      case Kind::If:
      case Kind::While: {
        const bool is_if = s->kind == Kind::If;
        visit_calls(s->node(is_if ? F::If_f::test : F::While_f::test), env, depth, stack);
        // The test is not evaluated, so both sides are walked, each from the state before the
        // statement.
        Env a = env;
        walk(s->list(is_if ? F::If_f::body : F::While_f::body), a, depth, stack);
        Env b = env;
        walk(s->list(is_if ? F::If_f::orelse : F::While_f::orelse), b, depth, stack);
        return;
      }
      case Kind::With:
      case Kind::AsyncWith: {
        const bool plain = s->kind == Kind::With;
        for (const Node* item : s->list(plain ? F::With_f::items : F::AsyncWith_f::items))
          visit_calls(item->node(F::withitem_f::context_expr), env, depth, stack);
        walk(s->list(plain ? F::With_f::body : F::AsyncWith_f::body), env, depth, stack);
        return;
      }
      case Kind::Try: {
        // Each part starts from the state before the try, since an exception may leave the body at
        // any point.
        for (int field : {int(F::Try_f::body), int(F::Try_f::orelse), int(F::Try_f::finalbody)}) {
          Env copy = env;
          walk(s->list(field), copy, depth, stack);
        }
        for (const Node* h : s->list(F::Try_f::handlers)) {
          Env copy = env;
          walk(h->list(F::ExceptHandler_f::body), copy, depth, stack);
        }
        return;
      }
      default: break;
    }
    // Statements without a case of their own, such as return or a bare expression, leave env
    // unchanged but may still contain calls.
    visit_calls(s, env, depth, stack);
  }
};

Analyzer::Analyzer(const Node* module, std::string script_name) : impl_(new Impl) {
  impl_->module = module;
  impl_->script_name = std::move(script_name);
  for (const Node* s : module->list(F::Module_f::body)) {
    // A later definition replaces an earlier one of the same name, as it does when Python runs the
    // module.
    if (s->kind == Kind::FunctionDef) impl_->functions[std::string(s->ident(F::FunctionDef_f::name))] = s;
    if (s->kind == Kind::AsyncFunctionDef) impl_->functions[std::string(s->ident(F::AsyncFunctionDef_f::name))] = s;
  }
}

Analyzer::~Analyzer() { delete impl_; }

void Analyzer::run(const std::string& entry) {
  Impl& m = *impl_;
  m.module_env = {{"__file__", m.script_name}};
  std::vector<std::string> stack;
  const auto& body = m.module->list(F::Module_f::body);
  // Collects the module's assignments before anything else, so functions also see globals assigned
  // below them. Assignments inside top-level if or try blocks are not gathered here.
  for (const Node* s : body) {
    if (s->kind == Kind::Assign || s->kind == Kind::AnnAssign) m.statement(s, m.module_env, 0, stack);
  }
  if (entry == "__main__") {
    Env copy = m.module_env;
    m.walk(body, copy, 0, stack);
  } else {
    auto it = m.functions.find(entry);
    if (it != m.functions.end()) {
      Env copy = m.module_env;
      // The entry goes on the stack at depth 1, as if called from top-level code, so a call back
      // to it is not followed.
      stack = {entry};
      m.walk(Impl::body_of(it->second), copy, 1, stack);
    }
  }
  // Fallback for an unknown entry or one that reaches no save: walks the top-level code and then
  // each top-level function on its own. Parameters have no bound values there, so names built from
  // them are mostly UNKNOWN.
  if (m.sites.empty()) {
    Env copy = m.module_env;
    stack.clear();
    m.walk(body, copy, 0, stack);
    for (const Node* s : body) {
      if (s->kind != Kind::FunctionDef && s->kind != Kind::AsyncFunctionDef) continue;
      const std::string name(s->ident(s->kind == Kind::FunctionDef ? F::FunctionDef_f::name : F::AsyncFunctionDef_f::name));
      // Skips a definition that a later one of the same name has replaced.
      if (m.functions[name] != s) continue;
      Env fresh = m.module_env;
      stack = {name};
      m.walk(Impl::body_of(s), fresh, 1, stack);
    }
  }
}

const std::set<std::string>& Analyzer::patterns() const { return impl_->patterns; }
const std::set<std::pair<int, int>>& Analyzer::save_sites() const { return impl_->sites; }

}  // namespace quorvel::savecalls
