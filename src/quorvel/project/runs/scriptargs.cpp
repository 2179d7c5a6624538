/*
 * Builds a JSON description of a Python script's argparse command line from its syntax tree,
 * without running the script, and separately tries to prove which characters make argparse read
 * arguments from a file. analyze_file reads and caches by file key, analyze parses the text, and
 * Walk goes through the tree once in source order, gathering parsers, groups and arguments that
 * finish turns into the schema. Whatever cannot be read from literals becomes a reason code, and a
 * single reason lowers the status from complete to partial. response_file_prefixes first needs a
 * schema with one of those two statuses, then parses the source again and hands it to PrefixProof,
 * whose passes must run in their given order.
 */
#include "quorvel/project/runs/scriptargs.h"

#include "core/digests.h"
#include "core/hashing.h"
#include "core/strutil.h"
#include "quorvel/project/common/sourcecache.h"
#include "quorvel/pyast/decode.h"
#include "quorvel/pyast/parser.h"
#include "quorvel/pyast/query.h"
#include "quorvel/pyast/values.h"
#include "quorvel/pyast/walk.h"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>

namespace quorvel::scriptargs {

using pyast::Kind;
using pyast::Node;
namespace F = pyast;

// "none" means no ArgumentParser call assigned to a plain name was found, "complete" that no
// reason was gathered, "partial" that at least one was, and "unknown" that the source could not be
// read or parsed.
const std::vector<std::string> STATUSES = {"none", "complete", "partial", "unknown"};
// The first three codes go with status "unknown". The others come from the walk, and of those
// other_cli and reads_sys_argv can also appear with status "none".
const std::vector<std::string> REASONS = {
    "syntax_error",       "too_large",        "unreadable",       "dynamic_add_argument", "conditional_argument",
    "custom_action",      "dynamic_value",    "subcommands",      "remainder",            "parents",
    "prefix_chars",       "fromfile",         "explicit_parse_args", "parse_known_args",  "multiple_parsers",
    "unresolved_parse_call", "no_parse_call", "too_many_arguments", "reads_sys_argv",     "other_cli"};
// finish() turns form_enabled off when one of these is among the reasons. A reason outside this
// list, such as conditional_argument, still makes the status partial but leaves the form enabled.
const std::vector<std::string> FORM_BLOCKING = {"subcommands",         "remainder",        "parents",
                                                "prefix_chars",        "fromfile",         "explicit_parse_args",
                                                "multiple_parsers",    "unresolved_parse_call", "no_parse_call"};

namespace {

// Compared with the first dotted part of an imported module, so "import click.testing" counts as
// click.
const std::vector<std::string> OTHER_CLI = {"fire", "click", "typer", "docopt", "getopt", "optparse"};
const std::vector<std::string> PARSE_METHODS = {"parse_args", "parse_known_args", "parse_intermixed_args",
                                                "parse_known_intermixed_args"};
// A literal action string outside this list is treated like a custom action class, because its
// effect on the command line is unknown.
const std::vector<std::string> LITERAL_ACTIONS = {"store",        "store_const", "store_true", "store_false",
                                                  "append",       "append_const", "extend",    "count",
                                                  "help",         "version"};
// Actions that take no value after the flag. "boolean_optional" is the name record() gives to
// argparse.BooleanOptionalAction, not a string that a script passes.
const std::vector<std::string> ZERO_ARITY = {"store_true", "store_false",  "store_const", "append_const",
                                             "count",      "help",         "version",     "boolean_optional"};
const std::vector<std::string> PATH_CLASSES = {"Path", "PurePath", "PosixPath", "WindowsPath"};
// Limits nested visit() calls. The walk is recursive, so without a limit a deeply nested
// expression could use up the native stack.
constexpr int MAX_WALK_DEPTH = 1000;

// Thrown by Walk::visit and caught in analyze(), which drops the half-finished walk and reports
// syntax_error.
struct TooDeep {};

bool in(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// Cut to `limit` characters: the first limit-1 and "…".
std::string cut(const std::string& text, size_t limit) {
  // Lengths are counted in code points, not bytes, so a multi-byte character is not split. With
  // limit 5, "abcdefg" becomes "abcd…", which is again 5 characters. The limit must be at least 1,
  // since limit - 1 is unsigned.
  if (core::utf8_code_points(text) <= limit) return text;
  return core::utf8_prefix(text, limit - 1) + "…";
}

// A plain value: a constant str, int, float, bool or None, or a signed number.
std::optional<pyast::PyObj> plain_value(const Node* n) {
  if (!n) return std::nullopt;
  if (n->kind == Kind::Constant) {
    const pyast::Value* v = n->value(F::Constant_f::value);
    switch (v->type) {
      case pyast::Value::Type::None:
      case pyast::Value::Type::True:
      case pyast::Value::Type::False:
      case pyast::Value::Type::Int:
      case pyast::Value::Type::Float:
      case pyast::Value::Type::Str:
        return pyast::literal_eval(n);
      // Bytes, complex numbers and the ellipsis end here and count as not plain.
      default:
        return std::nullopt;
    }
  }
  if (n->kind == Kind::UnaryOp) {
    const Kind op = n->node(F::UnaryOp_f::op)->kind;
    const Node* operand = n->node(F::UnaryOp_f::operand);
    // The operand must itself be a constant, so -5 passes while --5 and -x do not.
    if ((op != Kind::USub && op != Kind::UAdd) || operand->kind != Kind::Constant) return std::nullopt;
    const auto t = operand->value(F::Constant_f::value)->type;
    // True and False have value types of their own, so -True is refused although Python would
    // evaluate it.
    if (t != pyast::Value::Type::Int && t != pyast::Value::Type::Float) return std::nullopt;
    return pyast::literal_eval(n);
  }
  return std::nullopt;
}

// The result points into the syntax tree and is valid as long as the tree. An empty container
// gives a list of size 0, while null means that the node is no list, tuple or set.
const pyast::NodeList* container_elts(const Node* n) {
  if (!n) return nullptr;
  if (n->kind == Kind::List) return &n->list(F::List_f::elts);
  if (n->kind == Kind::Tuple) return &n->list(F::Tuple_f::elts);
  if (n->kind == Kind::Set) return &n->list(F::Set_f::elts);
  return nullptr;
}

// The elements of a literal list, tuple or set of at most 64 plain values.
std::optional<std::vector<pyast::PyObj>> literal_container(const Node* n) {
  const pyast::NodeList* elts = container_elts(n);
  // An empty container passes and yields an empty vector, which callers must tell apart from
  // nothing.
  if (!elts || elts->size > MAX_CHOICES) return std::nullopt;
  std::vector<pyast::PyObj> out;
  for (const Node* e : *elts) {
    auto v = plain_value(e);
    // One element that is not plain rejects the whole container, so a caller does not get a
    // partial list.
    if (!v) return std::nullopt;
    out.push_back(*v);
  }
  return out;
}

// The display of a literal (tuples and sets as lists), or nothing.
std::optional<std::string> literal_display(const Node* n) {
  // Uses repr, so strings keep their quotes: the tuple ('a', 1) is shown as ['a', 1]. The cut
  // applies to the joined text, not to each element.
  if (auto v = plain_value(n)) return cut(pyast::repr(*v), MAX_TEXT_CHARS);
  if (auto items = literal_container(n)) {
    std::vector<std::string> parts;
    for (const auto& v : *items) parts.push_back(pyast::repr(v));
    return cut("[" + core::join(parts, ", ") + "]", MAX_TEXT_CHARS);
  }
  return std::nullopt;
}

// A mutually exclusive group. Its id is "g" plus its index in Parser::groups, and members holds
// argument ids such as "a3".
struct Group {
  std::string id;
  bool required = false;
  std::vector<std::string> members;
};

// What has been gathered about one parser or subparser. Walk refers to it by index, because the
// vector that holds it grows during the walk and may move its elements.
struct Parser {
  int line = 0;
  // The function or class whose body creates the parser, or null at module level. An argument
  // added from a different scope counts as conditional, since nothing shows that the other
  // function runs.
  const Node* scope = nullptr;
  std::set<std::string> reasons;
  // True is argparse's own default. Null stands for a value that is given but is not a literal.
  Json allow_abbrev = true;
  std::vector<Json> arguments;
  // The flag lists of the accepted arguments, in step with arguments. accept() uses them to drop
  // repeats.
  std::vector<std::vector<std::string>> names;
  // The number of positionals so far, which also tells where a subcommand stands among them.
  int positional = 0;
  std::vector<Group> groups;  // every group made, empty ones included
  // Null until the first add_subparsers call on this parser, and call() uses that to ignore later
  // ones.
  Json subcommands = nullptr;
  std::vector<std::string> parse_calls;
};

// What a Python variable stands for. An argument group is bound as Parser, because it changes the
// help layout and not how arguments are parsed.
struct Binding {
  enum class What { Parser, Group, Subparsers } what = What::Parser;
  int parser = -1;
  int group = -1;  // -1: no group
};

// The parser, and possibly the exclusive group, that an add_argument call writes to. Both are
// indices, and group counts within that parser.
struct Resolved {
  int parser = -1;
  int group = -1;
};

// A single-use walk over one module: the counters and maps are not reset, so each tree needs a new
// object. The nodes are borrowed, and the tree must outlive the walk, while the returned Json owns
// its strings.
class Walk {
 public:
  explicit Walk(const Node* module) : module_(module) {}

  Json run() {
    // Imports are gathered from the whole tree first, so visit() can recognise an argparse name
    // even when the import stands inside a function or further down.
    collect_imports();
    visit(module_);
    return finish();
  }

 private:
  const Node* module_;
  std::set<std::string> argparse_modules_, pathlib_modules_;
  // Maps the name bound in the script to the imported one: "from argparse import ArgumentParser as
  // AP" stores AP -> ArgumentParser.
  std::map<std::string, std::string> argparse_direct_, pathlib_direct_;
  bool other_cli_ = false;
  bool touched_argv_ = false;
  std::vector<const Node*> argv_reads_;  // sys.argv attributes that are read
  // Reasons that belong to no single parser. Reasons tied to one parser live in Parser::reasons,
  // and finish() merges in those of the parser it chooses.
  std::set<std::string> script_reasons_;
  std::vector<Parser> parsers_;  // created parsers and subparsers
  // Subparsers are left out, so finish() cannot choose one as the script's main parser.
  std::vector<int> created_;     // created parsers in creation order
  // One flat map for all scopes, in which the latest binding in walk order wins. Two functions
  // that both use the name p therefore share one entry.
  std::map<std::string, Binding> names_;
  std::map<std::string, const Node*> defs_;
  bool unresolved_parse_ = false;
  // loop_ and branch_ count the enclosing loops and branches. Being counters and not flags, they
  // stay right when such constructs nest. depth_ counts the open visit() calls.
  int loop_ = 0, branch_ = 0, depth_ = 0;
  const Node* scope_ = nullptr;

  void collect_imports() {
    pyast::walk_breadth_first(module_, [&](const Node* n) {
      if (n->kind == Kind::Import) {
        for (const Node* a : n->list(F::Import_f::names)) {
          const std::string name(a->ident(F::alias_f::name));
          // "import a.b" binds a, while "import a.b as c" binds c.
          const std::string bound = a->has_ident(F::alias_f::asname) ? std::string(a->ident(F::alias_f::asname))
                                                                      : core::split(name, '.')[0];
          if (name == "argparse") argparse_modules_.insert(bound);
          if (name == "pathlib") pathlib_modules_.insert(bound);
          if (in(OTHER_CLI, core::split(name, '.')[0])) other_cli_ = true;
        }
      } else if (n->kind == Kind::ImportFrom) {
        const long level = n->num(F::ImportFrom_f::level);
        const std::string module = n->has_ident(F::ImportFrom_f::module) ? std::string(n->ident(F::ImportFrom_f::module)) : "";
        if (level == 0 && in(OTHER_CLI, core::split(module, '.')[0])) other_cli_ = true;
        // Relative imports are skipped, because "from .argparse import x" names a module of the
        // script's own package.
        if (level != 0 || (module != "argparse" && module != "pathlib")) return true;
        for (const Node* a : n->list(F::ImportFrom_f::names)) {
          const std::string name(a->ident(F::alias_f::name));
          // A star import gives no list of names, so a bare ArgumentParser that comes from one is
          // not recognised.
          if (name == "*") continue;
          const std::string bound = a->has_ident(F::alias_f::asname) ? std::string(a->ident(F::alias_f::asname)) : name;
          // Each name taken from argparse is stored, since SUPPRESS, REMAINDER and the like matter
          // later, but from pathlib the path classes are enough.
          if (module == "argparse") argparse_direct_[bound] = name;
          else if (in(PATH_CLASSES, name)) pathlib_direct_[bound] = name;
        }
      }
      return true;
    });
  }

  // Whether the expression is the argparse name `x`.
  bool argparse_name(const Node* e, std::string_view x) const {
    if (!e) return false;
    if (e->kind == Kind::Attribute)
      return e->ident(F::Attribute_f::attr) == x &&
             argparse_modules_.count(std::string(pyast::name_id(e->node(F::Attribute_f::value))));
    if (e->kind == Kind::Name) {
      auto it = argparse_direct_.find(std::string(e->ident(F::Name_f::id)));
      return it != argparse_direct_.end() && it->second == x;
    }
    return false;
  }

  bool pathlib_class(const Node* e) const {
    if (!e) return false;
    if (e->kind == Kind::Attribute)
      return in(PATH_CLASSES, e->ident(F::Attribute_f::attr)) &&
             pathlib_modules_.count(std::string(pyast::name_id(e->node(F::Attribute_f::value))));
    return e->kind == Kind::Name && pathlib_direct_.count(std::string(e->ident(F::Name_f::id)));
  }

  static bool main_guard(const Node* test) {
    // Exactly one == comparison is accepted, with its operands in either order. "__name__ ==
    // '__main__' and x" is no Compare node and counts as an ordinary branch.
    if (!test || test->kind != Kind::Compare || test->list(F::Compare_f::ops).size != 1 ||
        test->list(F::Compare_f::ops)[0]->kind != Kind::Eq)
      return false;
    const Node* l = test->node(F::Compare_f::left);
    const Node* r = test->list(F::Compare_f::comparators)[0];
    return (pyast::name_id(l) == "__name__" && pyast::str_constant(r) == "__main__") ||
           (pyast::str_constant(l) == "__main__" && pyast::name_id(r) == "__name__");
  }

  void children(const Node* n) {
    std::vector<const Node*> kids;
    pyast::child_nodes(n, &kids);
    for (const Node* k : kids) visit(k);
  }

  void visit_list(const pyast::NodeList& list) {
    for (const Node* n : list) visit(n);
  }

  // Goes through the tree in child order, which decides what is known at each point: a variable
  // must be bound before a call on it can be resolved. A throw leaves the counters raised, which
  // is harmless because analyze() discards the object.
  void visit(const Node* n) {
    if (!n) return;
    if (++depth_ > MAX_WALK_DEPTH) throw TooDeep{};
    switch (n->kind) {
      case Kind::For:
      case Kind::AsyncFor:
      case Kind::While:
      case Kind::ListComp:
      case Kind::SetComp:
      case Kind::DictComp:
      case Kind::GeneratorExp:
        // The whole statement counts as loop, with its header and else part, and so does a
        // comprehension. An add_argument call in there may run any number of times.
        ++loop_;
        children(n);
        --loop_;
        break;
      case Kind::If:
        // The body under the main guard does run when the script is started, so it does not raise
        // branch_ and its arguments stay unconditional. The else part does not run then and counts
        // as a branch.
        if (main_guard(n->node(F::If_f::test))) {
          visit_list(n->list(F::If_f::body));
          ++branch_;
          visit_list(n->list(F::If_f::orelse));
          --branch_;
          visit(n->node(F::If_f::test));
        } else {
          ++branch_;
          children(n);
          --branch_;
        }
        break;
      case Kind::Try:
      case Kind::TryStar:
      case Kind::Match:
      case Kind::IfExp:
        // The whole construct counts as a branch, including the body of a try statement, since an
        // exception may cut it short.
        ++branch_;
        children(n);
        --branch_;
        break;
      case Kind::FunctionDef:
      case Kind::AsyncFunctionDef: {
        const int body = n->kind == Kind::FunctionDef ? int(F::FunctionDef_f::body) : int(F::AsyncFunctionDef_f::body);
        const std::string name(n->ident(F::FunctionDef_f::name));
        // Entered before the body is walked, so a call inside the function can already find it by
        // name.
        defs_.emplace(name, n);  // the first definition of a name wins
        // Python evaluates decorators, defaults and annotations in the enclosing scope, so they
        // are visited before scope_ changes. The FunctionDef field positions are used here for the
        // async kind too; the body has its own index for each kind.
        visit_list(n->list(F::FunctionDef_f::decorator_list));
        visit(n->node(F::FunctionDef_f::args));
        visit(n->node(F::FunctionDef_f::returns));
        const Node* outer = scope_;
        scope_ = n;
        visit_list(n->list(body));
        scope_ = outer;
        break;
      }
      case Kind::ClassDef: {
        visit_list(n->list(F::ClassDef_f::decorator_list));
        visit_list(n->list(F::ClassDef_f::bases));
        visit_list(n->list(F::ClassDef_f::keywords));
        const Node* outer = scope_;
        // A class body is a scope of its own here, so a parser made at module level and extended
        // inside a class gets conditional arguments.
        scope_ = n;
        visit_list(n->list(F::ClassDef_f::body));
        scope_ = outer;
        break;
      }
      case Kind::Attribute:
        // Matches the spelling sys.argv. A plain assignment to sys.argv sets touched_argv_ without
        // being a read, but in "sys.argv[0] = x" the attribute itself is loaded and does count as
        // one.
        if (n->ident(F::Attribute_f::attr) == "argv" && pyast::name_id(n->node(F::Attribute_f::value)) == "sys") {
          touched_argv_ = true;
          if (n->node(F::Attribute_f::ctx)->kind != Kind::Store) argv_reads_.push_back(n);
        }
        children(n);
        break;
      case Kind::Call:
        // Children come first, so calls nested in the receiver or in the arguments are handled
        // before the outer call.
        children(n);
        call(n);
        break;
      case Kind::Assign:
        // The value is walked before the target is bound, as Python evaluates it. For "args =
        // p.parse_args()" call() records the parse; for "s = p.add_subparsers()" call() creates
        // the subcommand record and bind() then names it.
        children(n);
        if (n->list(F::Assign_f::targets).size == 1)
          bind(n->list(F::Assign_f::targets)[0], n->node(F::Assign_f::value), n->lineno);
        break;
      case Kind::AnnAssign:
        children(n);
        if (n->node(F::AnnAssign_f::value))
          bind(n->node(F::AnnAssign_f::target), n->node(F::AnnAssign_f::value), n->lineno);
        break;
      default:
        children(n);
    }
    --depth_;
  }

  // Adds a group to the parser and returns its index. Each use adds one, so it must run once per
  // group call in the source. A required value that is not a literal leaves the group optional and
  // records dynamic_value.
  int new_group(int parser, const Node* call) {
    Parser& p = parsers_[parser];
    Group g;
    g.id = "g" + std::to_string(p.groups.size());
    if (const Node* req = pyast::keyword_value(call, "required")) {
      if (auto b = pyast::bool_constant(req)) g.required = *b;
      else p.reasons.insert("dynamic_value");
    }
    p.groups.push_back(g);
    return static_cast<int>(p.groups.size()) - 1;
  }

  // Finds the parser and group behind the receiver of a method call, either a bound variable or a
  // chain of group calls. It changes state: for
  // p.add_mutually_exclusive_group().add_argument("-x") it creates the group, which neither call()
  // nor bind() does for a chained call.
  std::optional<Resolved> resolve(const Node* recv) {
    if (!recv) return std::nullopt;
    if (recv->kind == Kind::Name) {
      auto it = names_.find(std::string(recv->ident(F::Name_f::id)));
      // The object returned by add_subparsers takes no arguments, so a variable bound to it does
      // not resolve.
      if (it == names_.end() || it->second.what == Binding::What::Subparsers) return std::nullopt;
      return Resolved{it->second.parser, it->second.group};
    }
    if (recv->kind == Kind::Call) {
      const Node* f = recv->node(F::Call_f::func);
      const std::string_view m = pyast::attr_name(f);
      if (m != "add_mutually_exclusive_group" && m != "add_argument_group") return std::nullopt;
      auto inner = resolve(f->node(F::Attribute_f::value));
      if (!inner) return std::nullopt;
      // An argument group passes through to whatever it was made on, keeping an exclusive group if
      // there is one.
      if (m == "add_argument_group") return inner;
      return Resolved{inner->parser, new_group(inner->parser, recv)};
    }
    return std::nullopt;
  }

  const Binding* subparsers_var(const Node* recv) const {
    auto it = names_.find(std::string(pyast::name_id(recv)));
    if (it == names_.end() || it->second.what != Binding::What::Subparsers) return nullptr;
    return &it->second;
  }

  // Records an ArgumentParser call assigned to a variable. Keywords that change parsing in ways
  // the schema cannot express become reasons on the parser.
  void create_parser(const std::string& name, const Node* call, int line) {
    Parser p;
    p.line = line;
    p.scope = scope_;
    if (pyast::has_double_star(call)) p.reasons.insert("dynamic_value");
    if (const Node* a = pyast::keyword_value(call, "allow_abbrev")) {
      auto b = pyast::bool_constant(a);
      p.allow_abbrev = b ? Json(*b) : Json(nullptr);
    }
    if (pyast::keyword_value(call, "parents")) p.reasons.insert("parents");
    // A value that is not a literal yields no string and so differs from "-" as well: just the
    // literal default passes without a reason.
    if (const Node* pc = pyast::keyword_value(call, "prefix_chars"))
      if (pyast::str_constant(pc) != "-") p.reasons.insert("prefix_chars");
    if (const Node* ff = pyast::keyword_value(call, "fromfile_prefix_chars")) {
      // An explicit None is argparse's default and has no effect.
      const bool none = ff->kind == Kind::Constant && ff->value(F::Constant_f::value)->type == pyast::Value::Type::None;
      if (!none) p.reasons.insert("fromfile");
    }
    auto it = names_.find(name);
    // Checked before names_ is overwritten, since afterwards the earlier parser of that name could
    // no longer be seen. A parser made in a loop counts as several, though its source stands there
    // once.
    if ((it != names_.end() && it->second.what == Binding::What::Parser) || loop_ > 0)
      script_reasons_.insert("multiple_parsers");
    parsers_.push_back(std::move(p));
    const int index = static_cast<int>(parsers_.size()) - 1;
    created_.push_back(index);
    names_[name] = Binding{Binding::What::Parser, index, -1};
  }

  // Gives a variable its meaning when a recognised call is assigned to it. Attribute targets such
  // as self.p are not followed, so a parser stored that way is unknown to the rest of the walk.
  void bind(const Node* target, const Node* value, int line) {
    if (!target || target->kind != Kind::Name || !value || value->kind != Kind::Call) return;
    const std::string name(target->ident(F::Name_f::id));
    const Node* f = value->node(F::Call_f::func);
    if (argparse_name(f, "ArgumentParser")) return create_parser(name, value, line);
    const std::string_view m = pyast::attr_name(f);
    if (m.empty()) return;
    const Node* recv = f->node(F::Attribute_f::value);
    if (m == "add_parser") {
      if (!subparsers_var(recv)) return;
      // The subparser gets an entry of its own, so its arguments do not mix with those of the main
      // parser. Its choice name was already added by call(), which ran on the same node before.
      Parser sub;
      sub.line = line;
      sub.scope = scope_;
      parsers_.push_back(std::move(sub));
      names_[name] = Binding{Binding::What::Parser, static_cast<int>(parsers_.size()) - 1, -1};
      return;
    }
    if (m != "add_mutually_exclusive_group" && m != "add_argument_group" && m != "add_subparsers") return;
    auto r = resolve(recv);
    if (!r) return;
    if (m == "add_mutually_exclusive_group") names_[name] = Binding{Binding::What::Group, r->parser, new_group(r->parser, value)};
    else if (m == "add_argument_group") names_[name] = Binding{Binding::What::Parser, r->parser, -1};
    else names_[name] = Binding{Binding::What::Subparsers, r->parser, -1};
  }

  // The parser that a parse call's receiver stands for.
  std::optional<int> parse_receiver(const Node* recv, bool* unresolved) {
    *unresolved = false;
    if (recv->kind == Kind::Name) {
      auto it = names_.find(std::string(recv->ident(F::Name_f::id)));
      // A plain name that is not bound to a parser sets unresolved, which later tells "a parse
      // call exists but its parser is unclear" from "there is no parse call".
      if (it != names_.end() && it->second.what == Binding::What::Parser) return it->second.parser;
      *unresolved = true;
      return std::nullopt;
    }
    // Other receivers, such as self.parser, are ignored without setting unresolved, because any
    // object may have a method of that name.
    if (recv->kind != Kind::Call) return std::nullopt;
    *unresolved = true;
    const Node* f = recv->node(F::Call_f::func);
    if (f->kind != Kind::Name) return std::nullopt;
    // Handles build().parse_args(): the function must have been walked already, and each of its
    // returns must name the same variable, bound to a parser.
    auto d = defs_.find(std::string(f->ident(F::Name_f::id)));
    if (d == defs_.end()) return std::nullopt;
    const int body = d->second->kind == Kind::FunctionDef ? int(F::FunctionDef_f::body) : int(F::AsyncFunctionDef_f::body);
    std::set<std::string> returned;
    bool other = false;
    // An explicit stack over the statements of the function's own body. Nested functions, classes
    // and lambdas are skipped, because their returns do not leave this function.
    std::vector<const Node*> stack(d->second->list(body).begin(), d->second->list(body).end());
    while (!stack.empty()) {
      const Node* s = stack.back();
      stack.pop_back();
      if (s->kind == Kind::FunctionDef || s->kind == Kind::AsyncFunctionDef || s->kind == Kind::ClassDef ||
          s->kind == Kind::Lambda)
        continue;
      if (s->kind == Kind::Return) {
        const Node* v = s->node(F::Return_f::value);
        if (v && v->kind == Kind::Name) returned.insert(std::string(v->ident(F::Name_f::id)));
        else other = true;
        continue;
      }
      std::vector<const Node*> kids;
      pyast::child_nodes(s, &kids);
      stack.insert(stack.end(), kids.begin(), kids.end());
    }
    // With "return a" in one place and "return b" in another, returned holds two names and the
    // call stays unresolved.
    if (other || returned.size() != 1) return std::nullopt;
    auto it = names_.find(*returned.begin());
    if (it == names_.end() || it->second.what != Binding::What::Parser) return std::nullopt;
    *unresolved = false;
    return it->second.parser;
  }

  // Handles method calls that declare or parse arguments. Plain function calls are ignored.
  void call(const Node* c) {
    const Node* f = c->node(F::Call_f::func);
    if (f->kind != Kind::Attribute) return;
    const std::string m(f->ident(F::Attribute_f::attr));
    const Node* recv = f->node(F::Attribute_f::value);
    if (m == "add_argument") {
      auto r = resolve(recv);
      if (r) accept(*r, c);
      else script_reasons_.insert("dynamic_add_argument");
    } else if (m == "add_subparsers") {
      auto r = resolve(recv);
      if (!r) return;
      // The reference is taken after resolve() and must not outlive a push to parsers_, which may
      // move the elements.
      Parser& p = parsers_[r->parser];
      p.reasons.insert("subcommands");
      // The reason is set each time, but the details come from the first add_subparsers call.
      if (!p.subcommands.is_null()) return;
      const Node* dest = pyast::keyword_value(c, "dest");
      const Node* req = pyast::keyword_value(c, "required");
      auto dest_text = pyast::str_constant(dest);
      auto req_value = pyast::bool_constant(req);
      // position is the number of positionals declared before: after two of them it is 2, so the
      // subcommand is the third positional on the command line. A missing or non-literal dest is
      // stored as null, and a required value that is not a literal as false.
      p.subcommands = Json{{"dest", dest_text ? Json(std::string(*dest_text)) : Json(nullptr)},
                           {"required", req_value ? *req_value : false},
                           {"choices", Json::array()},
                           {"dynamic", false},
                           {"position", p.positional},
                           {"conditional", branch_ > 0 || scope_ != p.scope}};
    } else if (m == "add_parser") {
      const Binding* var = subparsers_var(recv);
      if (!var) return;
      Json& sc = parsers_[var->parser].subcommands;
      if (sc.is_null()) return;
      // Adds one subcommand name. A name that is not literal text marks the set as dynamic, which
      // tells the reader that choices is not the full list. Repeats are dropped, and at most
      // MAX_CHOICES names are kept.
      auto add = [&](const Node* n) {
        auto text = pyast::str_constant(n);
        if (!n || !text) {
          sc["dynamic"] = true;
          return;
        }
        const std::string name(*text);
        for (const auto& x : sc["choices"])
          if (x == name) return;
        if (sc["choices"].size() < MAX_CHOICES) sc["choices"].push_back(name);
      };
      const auto& args = c->list(F::Call_f::args);
      // A starred first argument hides the name just as a missing one does, so both take the
      // dynamic path.
      add(args.size > 0 && args[0]->kind != Kind::Starred ? args[0] : nullptr);
      if (pyast::has_double_star(c)) sc["dynamic"] = true;
      if (const Node* aliases = pyast::keyword_value(c, "aliases")) {
        const pyast::NodeList* elts =
            aliases->kind == Kind::List || aliases->kind == Kind::Tuple ? container_elts(aliases) : nullptr;
        // Aliases are taken all or none: ["rm", "del"] adds two choices, while ["rm", x] adds
        // neither and sets dynamic.
        bool all_text = elts != nullptr;
        if (elts)
          for (const Node* e : *elts) all_text = all_text && pyast::str_constant(e).has_value();
        if (!all_text) sc["dynamic"] = true;
        else
          for (const Node* e : *elts) add(e);
      }
    } else if (in(PARSE_METHODS, m)) {
      bool unresolved = false;
      auto p = parse_receiver(recv, &unresolved);
      if (!p) {
        if (unresolved) unresolved_parse_ = true;
        return;
      }
      Parser& parser = parsers_[*p];
      const auto& args = c->list(F::Call_f::args);
      bool explicit_args = pyast::has_double_star(c);
      // Passing sys.argv[1:] equals passing nothing, as argparse reads the same list by default.
      // Anything else means that the real command line may not reach the parser.
      if (args.size > 0 && !pyast::is_sys_argv_tail(args[0])) explicit_args = true;
      if (const Node* a = pyast::keyword_value(c, "args")) {
        const bool none = a->kind == Kind::Constant && a->value(F::Constant_f::value)->type == pyast::Value::Type::None;
        if (!none && !pyast::is_sys_argv_tail(a)) explicit_args = true;
      }
      if (explicit_args) parser.reasons.insert("explicit_parse_args");
      // Matches parse_known_args and parse_known_intermixed_args, both of which let unknown
      // arguments through.
      if (m.find("known") != std::string::npos) parser.reasons.insert("parse_known_args");
      parser.parse_calls.push_back(m);
    }
  }

  // Decides whether an add_argument call can be recorded, then files the record under its parser
  // and group. Where it gives up on a call it leaves a reason, so the schema is not taken for
  // complete; a repeated flag list is dropped without one.
  void accept(const Resolved& r, const Node* c) {
    Parser& p = parsers_[r.parser];
    const auto& args = c->list(F::Call_f::args);
    // In a loop or with *args, one call in the source may stand for any number of arguments.
    if (loop_ > 0 || pyast::has_starred_arg(c)) {
      p.reasons.insert("dynamic_add_argument");
      return;
    }
    std::vector<std::string> flags;
    for (const Node* a : args) {
      auto text = pyast::str_constant(a);
      // Refusing empty text here is what allows flags[0][0] to be read below.
      if (!text || text->empty()) {
        p.reasons.insert("dynamic_add_argument");
        return;
      }
      flags.emplace_back(*text);
    }
    if (flags.empty() || pyast::has_double_star(c)) {
      p.reasons.insert("dynamic_add_argument");
      return;
    }
    // Checked before record(), so calls past the limit leave just the one reason.
    if (p.arguments.size() >= MAX_ARGUMENTS) {
      p.reasons.insert("too_many_arguments");
      return;
    }
    const bool positional = flags[0][0] != '-';
    // argparse allows a positional one name, so several names without a leading dash cannot be
    // described.
    if (positional && flags.size() > 1) {
      p.reasons.insert("dynamic_add_argument");
      return;
    }
    const bool conditional = branch_ > 0 || scope_ != p.scope;
    if (conditional) p.reasons.insert("conditional_argument");
    // The same flags may be declared in both arms of an if. The first declaration is kept and the
    // second adds no record, but conditional_argument has been set by then.
    for (const auto& known : p.names)
      if (known == flags) return;
    p.names.push_back(flags);
    if (positional) ++p.positional;
    // Must run before the push below, because the id is made from the current size: the first
    // argument is "a0", the next "a1".
    Json rec = record(p, flags, positional, c, conditional);
    if (r.group >= 0) {
      // The link is stored both ways, as the argument id in the group and the group id in the
      // argument. record() leaves "group" null for this step.
      p.groups[r.group].members.push_back(rec["id"].get<std::string>());
      rec["group"] = p.groups[r.group].id;
    }
    p.arguments.push_back(std::move(rec));
  }

  // Translates the keywords of one add_argument call into JSON. It reads p.arguments for the id
  // and may add reasons to p, but does not store the record itself.
  Json record(Parser& p, const std::vector<std::string>& flags, bool positional, const Node* c, bool conditional) {
    auto kw = [&](const char* name) { return pyast::keyword_value(c, name); };
    // action
    std::string action = "store";
    if (const Node* a = kw("action")) {
      auto text = pyast::str_constant(a);
      if (text && in(LITERAL_ACTIONS, *text)) action = std::string(*text);
      else if (argparse_name(a, "BooleanOptionalAction")) action = "boolean_optional";
      else {
        action = "custom";
        p.reasons.insert("custom_action");
      }
    }
    // nargs
    Json nargs = nullptr;
    if (const Node* n = kw("nargs")) {
      const pyast::Value* v = n->kind == Kind::Constant ? n->value(F::Constant_f::value) : nullptr;
      auto text = pyast::str_constant(n);
      // Takes whole numbers from 0 up that fit the normal integer field. A bool has another value
      // type and ends up as dynamic.
      if (v && v->type == pyast::Value::Type::Int && !v->big && v->i >= 0) nargs = v->i;
      else if (text && (*text == "?" || *text == "*" || *text == "+" || *text == "...")) nargs = std::string(*text);
      else if (argparse_name(n, "OPTIONAL")) nargs = "?";
      else if (argparse_name(n, "ZERO_OR_MORE")) nargs = "*";
      else if (argparse_name(n, "ONE_OR_MORE")) nargs = "+";
      else if (argparse_name(n, "REMAINDER")) nargs = "...";
      else {
        nargs = "dynamic";
        p.reasons.insert("dynamic_value");
      }
      if (nargs == "...") p.reasons.insert("remainder");
    }
    // required
    Json required = false, required_source = nullptr;
    if (positional) {
      // argparse lets a positional be missing for these three forms. With nargs "+", a number or
      // no nargs at all it must be given.
      required = !(nargs == "?" || nargs == "*" || nargs == "...");
      required_source = "positional";
    } else if (const Node* rq = kw("required")) {
      if (auto b = pyast::bool_constant(rq)) {
        required = *b;
        required_source = "explicit";
      } else {
        // Null means unknown, as opposed to false for an option without the keyword.
        required = nullptr;
        p.reasons.insert("dynamic_value");
      }
    }
    // default and const
    Json def = nullptr, cst = nullptr;
    if (const Node* d = kw("default")) {
      // A default of -1 gives {kind: literal, display: "-1"}, SUPPRESS gives a kind without
      // display, and a call such as os.getcwd() is dynamic. None of the dynamic cases here adds a
      // reason.
      if (auto shown = literal_display(d)) def = Json{{"kind", "literal"}, {"display", *shown}};
      else if (argparse_name(d, "SUPPRESS")) def = Json{{"kind", "suppress"}};
      else def = Json{{"kind", "dynamic"}};
    }
    if (const Node* k = kw("const")) {
      if (auto shown = literal_display(k)) cst = Json{{"kind", "literal"}, {"display", *shown}};
      else cst = Json{{"kind", "dynamic"}};
    }
    // choices
    Json choices = nullptr;
    bool choices_dynamic = false;
    if (const Node* ch = kw("choices")) {
      auto items = literal_container(ch);
      // An empty container, or one too long or with computed elements, sets choices_dynamic and
      // leaves choices null, so a reader does not mistake it for an argument without choices.
      if (items && !items->empty()) {
        choices = Json::array();
        // Uses str and not repr, since a choice is what the user types: 'fast' becomes fast,
        // without quotes.
        for (const auto& v : *items) choices.push_back(pyast::str(v));
      } else {
        choices_dynamic = true;
      }
    }
    // type and role
    Json type = nullptr, role = nullptr;
    if (const Node* t = kw("type")) {
      const std::string_view plain = pyast::name_id(t);
      if (plain == "int" || plain == "float" || plain == "str" || plain == "complex") type = std::string(plain);
      else if (pathlib_class(t)) type = "path";
      else if (t->kind == Kind::Call && argparse_name(t->node(F::Call_f::func), "FileType")) {
        const Node* mode = pyast::call_arg(t, 0, {"mode"});
        if (!mode) type = "file_read";
        else if (auto m = pyast::str_constant(mode))
          type = m->find_first_of("wax+") != std::string_view::npos ? "file_write" : "file_read";
        else type = "file";
      } else {
        type = "custom";
      }
      if (type == "file_read") role = "input_file";
      if (type == "file_write") role = "output_file";
    }
    // help, metavar, dest
    Json help = nullptr, metavar = nullptr;
    bool hidden = false;
    if (const Node* h = kw("help")) {
      if (auto text = pyast::str_constant(h)) help = cut(std::string(*text), MAX_HELP_CHARS);
      // help=SUPPRESS hides the argument from argparse's help, and a hidden argument is not
      // editable below.
      hidden = argparse_name(h, "SUPPRESS");
    }
    if (const Node* mv = kw("metavar"))
      if (auto text = pyast::str_constant(mv)) metavar = cut(std::string(*text), MAX_TEXT_CHARS);
    std::string dest;
    if (auto text = pyast::str_constant(kw("dest"))) {
      dest = std::string(*text);
    } else if (positional) {
      // argparse keeps the dashes inside a positional's name, so "in-file" stays as it is.
      dest = flags[0];
    } else {
      // Follows argparse's rule: the first long flag wins, otherwise the first flag. From -o and
      // --out-dir the result is "out_dir", from -v alone "v".
      std::string chosen = flags[0];
      for (const auto& f : flags)
        if (f.size() > 2 && f.compare(0, 2, "--") == 0) {
          chosen = f;
          break;
        }
      size_t i = chosen.find_first_not_of('-');
      dest = i == std::string::npos ? "" : chosen.substr(i);
      std::replace(dest.begin(), dest.end(), '-', '_');
    }
    // arity and editability
    Json arity;
    // The action decides before nargs does. Otherwise arity is 1 without nargs, or nargs itself,
    // which may be a number or a mark such as "*".
    if (in(ZERO_ARITY, action)) arity = 0;
    else if (action == "custom") arity = "unknown";
    else if (nargs.is_null()) arity = 1;
    else if (nargs == "dynamic") arity = "unknown";
    else arity = nargs;
    // True for a fixed count of at least one value. "?", "*", "+" and "unknown" are not integers
    // and fail.
    const bool whole_arity = arity.is_number_integer() && arity.get<long long>() >= 1;
    bool editable = false;
    // An argument is editable when it is a switch or takes a fixed number of values. An option
    // with action append or extend falls through to false, because it may be repeated.
    if (!hidden && action != "custom" && action != "help" && action != "version" && action != "count" &&
        action != "append_const") {
      if (positional) editable = whole_arity;
      else
        editable = action == "store_true" || action == "store_false" || action == "store_const" ||
                   action == "boolean_optional" || (action == "store" && whole_arity);
    }
    Json flag_list = Json::array();
    for (const auto& f : flags) flag_list.push_back(f);
    return Json{{"flags", flag_list},
                {"positional", positional},
                {"action", action},
                {"nargs", nargs},
                {"required", required},
                {"required_source", required_source},
                {"default", def},
                {"const", cst},
                {"choices", choices},
                {"choices_dynamic", choices_dynamic},
                {"type", type},
                {"role", role},
                {"help", help},
                {"hidden", hidden},
                {"metavar", metavar},
                {"group", nullptr},
                {"dest", dest},
                {"arity", arity},
                {"editable", editable},
                {"id", "a" + std::to_string(p.arguments.size())},
                {"line", c->lineno},
                {"conditional", conditional}};
  }

  // The sys.argv readings other than the `sys.argv[1:]` handed to a parse call.
  bool reads_sys_argv() const {
    // Collects the sys.argv nodes inside sys.argv[1:] passed to parse calls and compares by node
    // identity. In "p.parse_args(sys.argv[1:])" the read is accounted for, while "len(sys.argv)"
    // is a different node and makes the result true.
    std::set<const Node*> handed;
    pyast::walk_breadth_first(module_, [&](const Node* n) {
      if (n->kind != Kind::Call || !in(PARSE_METHODS, pyast::attr_name(n->node(F::Call_f::func)))) return true;
      for (const Node* a : n->list(F::Call_f::args))
        if (pyast::is_sys_argv_tail(a)) handed.insert(a->node(F::Subscript_f::value));
      for (const Node* kw : n->list(F::Call_f::keywords)) {
        const Node* v = kw->node(F::keyword_f::value);
        if (pyast::is_sys_argv_tail(v)) handed.insert(v->node(F::Subscript_f::value));
      }
      return true;
    });
    for (const Node* a : argv_reads_)
      if (!handed.count(a)) return true;
    return false;
  }

  static bool negative_legacy(const std::string& s) {
    // ^-\d+$ or ^-\d*\.\d+$
    if (s.size() < 2 || s[0] != '-') return false;
    size_t i = 1;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    // "-5" ends here as true. "-.5" goes on to the fraction check and passes, while "-5." fails
    // because a digit must follow the point.
    if (i == s.size()) return i > 1;
    if (s[i] != '.') return false;
    size_t j = i + 1;
    while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
    return j == s.size() && j > i + 1;
  }

  static bool negative_extended(const std::string& s) {
    // -\.?\d at the start
    if (s.size() < 2 || s[0] != '-') return false;
    // Looks just at the start, so "-1x" matches here but not in negative_legacy(). The flags
    // matter because argparse reads -5 on the command line as a value until the parser has an
    // option that looks like a negative number.
    size_t i = s[1] == '.' ? 2 : 1;
    return i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]));
  }

  Json finish() {
    // The reasons are kept in a set, so they come out sorted and without repeats whatever order
    // they were found in.
    std::set<std::string> reasons = script_reasons_;
    if (other_cli_) reasons.insert("other_cli");
    Json out = Json::object();
    out["version"] = SCHEMA_VERSION;
    out["source"] = "static_ast";
    const bool any_name = !argparse_modules_.empty() || !argparse_direct_.empty();
    // No parser means the other gathered reasons describe nothing: an add_argument call may belong
    // to some unrelated object. Two facts about the script itself are still reported.
    if (!any_name || created_.empty()) {
      std::set<std::string> only;
      if (other_cli_) only.insert("other_cli");
      if (touched_argv_) only.insert("reads_sys_argv");
      out["framework"] = nullptr;
      out["status"] = "none";
      out["reasons"] = Json(std::vector<std::string>(only.begin(), only.end()));
      out["form_enabled"] = false;
      out["parser_line"] = nullptr;
      out["parse_call"] = nullptr;
      out["allow_abbrev"] = true;
      out["negative_number_options"] = false;
      out["negative_number_options_extended"] = false;
      out["arguments"] = Json::array();
      out["exclusive_groups"] = Json::array();
      out["subcommands"] = nullptr;
      return out;
    }
    std::vector<int> parsed;
    for (int i : created_)
      if (!parsers_[i].parse_calls.empty()) parsed.push_back(i);
    if (parsed.size() > 1) reasons.insert("multiple_parsers");
    // The first created parser that is parsed describes the script, and failing that the first
    // created one. With two parsers of which just the second is parsed, the second is chosen and
    // this step adds no multiple_parsers.
    const int chosen = parsed.empty() ? created_.front() : parsed.front();
    if (parsed.empty()) reasons.insert(unresolved_parse_ ? "unresolved_parse_call" : "no_parse_call");
    // Covers several parsers with no parse call to choose between them; several parsed ones were
    // reported above.
    if (created_.size() > 1 && parsed.size() != 1) reasons.insert("multiple_parsers");
    const Parser& p = parsers_[chosen];
    reasons.insert(p.reasons.begin(), p.reasons.end());
    if (touched_argv_ && reads_sys_argv()) reasons.insert("reads_sys_argv");
    bool legacy = false, extended = false;
    // Flags are tested over the whole parser, because one option like -1 changes how argparse
    // reads every negative number.
    for (const auto& names : p.names)
      for (const auto& n : names) {
        if (n.empty() || n[0] != '-') continue;
        legacy = legacy || negative_legacy(n);
        extended = extended || negative_extended(n);
      }
    bool form = true;
    for (const auto& r : reasons)
      if (in(FORM_BLOCKING, r)) form = false;
    Json groups = Json::array();
    for (const auto& g : p.groups)
      if (!g.members.empty()) groups.push_back(Json{{"id", g.id}, {"required", g.required}, {"members", g.members}});
    out["framework"] = "argparse";
    out["status"] = reasons.empty() ? "complete" : "partial";
    out["reasons"] = Json(std::vector<std::string>(reasons.begin(), reasons.end()));
    out["form_enabled"] = form;
    out["parser_line"] = p.line;
    out["parse_call"] = p.parse_calls.empty() ? Json(nullptr) : Json(p.parse_calls.front());
    out["allow_abbrev"] = p.allow_abbrev;
    out["negative_number_options"] = legacy;
    out["negative_number_options_extended"] = extended;
    out["arguments"] = Json(p.arguments);
    out["exclusive_groups"] = groups;
    out["subcommands"] = p.subcommands;
    return out;
  }
};

// Must carry the same keys as finish() writes, so that readers can use a schema without checking
// its status first.
Json unknown_schema(const std::string& reason) {
  return Json{{"version", SCHEMA_VERSION},
              {"source", "static_ast"},
              {"framework", nullptr},
              {"status", "unknown"},
              {"reasons", Json::array({reason})},
              {"form_enabled", false},
              {"parser_line", nullptr},
              {"parse_call", nullptr},
              {"allow_abbrev", true},
              {"negative_number_options", false},
              {"negative_number_options_extended", false},
              {"arguments", Json::array()},
              {"exclusive_groups", Json::array()},
              {"subcommands", nullptr}};
}

// ---- The cache of file schemas -------------------------------------------------

sourcecache::Lru<Json>& schema_cache() {
  // Built on first use and shared by all callers in the process.
  static sourcecache::Lru<Json> cache(CACHE_SIZE);
  return cache;
}

// Removes line numbers at every depth, so that moving code up or down does not change what
// source_revision() hashes.
void strip_lines(Json& v) {
  if (v.is_object()) {
    v.erase("line");
    v.erase("parser_line");
    for (auto& [k, x] : v.items()) strip_lines(x);
  } else if (v.is_array()) {
    for (auto& x : v) strip_lines(x);
  }
}

}  // namespace

// The parse result owns the tree and must live until run() returns. Nesting deeper than
// MAX_WALK_DEPTH is reported under the same code as a parse error.
Json analyze(std::string_view text) {
  pyast::ParseResult parsed = pyast::parse_text(text);
  if (!parsed.ok()) return unknown_schema("syntax_error");
  try {
    return Walk(parsed.tree->root).run();
  } catch (const TooDeep&) {
    return unknown_schema("syntax_error");
  }
}

std::optional<std::string> decode_source(std::string_view bytes) {
  std::string text;
  pyast::SourceEncoding enc;
  pyast::Refusal refusal;
  if (!pyast::decode_source(bytes, &text, &enc, &refusal)) return std::nullopt;
  return text;
}

Json analyze_file(const fs::path& path) {
  // The key is taken before the file is read, and its size lets a large file be refused without
  // reading it.
  const auto key = sourcecache::key_of(path);
  if (!key) return unknown_schema("unreadable");
  if (static_cast<unsigned long long>(key->size) > MAX_SOURCE_BYTES) return unknown_schema("too_large");
  if (auto hit = schema_cache().get(*key)) return *hit;
  // One byte over the limit is requested, so a file that grew after the key was taken shows up as
  // too large instead of being cut off and parsed.
  auto bytes = sourcecache::read_prefix(key->real, MAX_SOURCE_BYTES + 1);
  if (!bytes) return unknown_schema("unreadable");
  if (bytes->size() > MAX_SOURCE_BYTES) return unknown_schema("too_large");
  auto text = decode_source(*bytes);
  // Text that cannot be decoded is cached as well and not read again for the same key. The earlier
  // returns are not cached.
  auto schema = std::make_shared<const Json>(text ? analyze(*text) : unknown_schema("unreadable"));
  schema_cache().put(*key, schema);
  return *schema;
}

// Joins the file's digest and 16 hex digits of the schema's hash. Adding a blank line changes the
// first part but not the second, because the line numbers are stripped.
std::string source_revision(const fs::path& path) {
  auto digest = core::file_sha256_hex(path.string());
  if (!digest) return "unreadable";
  Json schema = analyze_file(path);
  // Works on a copy returned by value, so the cached schema keeps its line numbers.
  strip_lines(schema);
  const std::string canonical =
      core::dump_json(schema, {core::DumpOptions::Separators::Python, -1, true, true});
  return *digest + ":" + core::sha256_hex(canonical).substr(0, 16);
}

Json summary(const Json& schema) {
  long required = 0, outputs = 0;
  const Json args = schema.value("arguments", Json::array());
  for (const auto& a : args) {
    // A required value of null, meaning unknown, is not counted. The fallbacks let schemas without
    // these keys through as well.
    if (a.value("required", Json(false)) == Json(true)) ++required;
    if (a.value("role", Json(nullptr)) == Json("output_file")) ++outputs;
  }
  return Json{{"schema", schema.value("status", Json("unknown"))},
              {"arguments", args.size()},
              {"required", required},
              {"output_files", outputs},
              {"form_enabled", schema.value("form_enabled", Json(false))}};
}

namespace {

// Names through which a script can reach attributes, modules or code indirectly. If one occurs,
// reading the tree no longer shows all that may happen to a parser.
const std::vector<std::string> PREFIX_FORBIDDEN = {
    "eval",     "exec",      "vars",    "locals",      "compile",      "delattr",          "getattr",  "globals",
    "modules",  "setattr",   "__dict__", "builtins",   "__import__",   "__setattr__",      "__builtins__",
    "__getattribute__"};
const std::vector<std::string> PARSER_MAKERS = {"add_parser", "add_subparsers", "add_argument_group",
                                                "add_mutually_exclusive_group"};
// Calling these on a parser is accepted by the proof. Any other method fails it, since its effect
// on the parser is not known here.
const std::vector<std::string> ALLOWED_METHODS = {
    "exit",          "error",           "add_parser",        "parse_args",         "print_help",
    "format_help",   "get_default",     "print_usage",       "add_argument",       "format_usage",
    "set_defaults",  "add_subparsers",  "parse_known_args",  "add_argument_group", "parse_intermixed_args",
    "parse_known_intermixed_args",      "add_mutually_exclusive_group"};
// Attributes that may be read or set. fromfile_prefix_chars is deliberately not among them,
// because setting it would change the answer after construction.
const std::vector<std::string> ALLOWED_ATTRS = {"dest",  "help",   "prog",     "title",      "usage",
                                                "epilog", "metavar", "required", "description"};

bool is_scope(const Node* n) {
  return n->kind == Kind::FunctionDef || n->kind == Kind::AsyncFunctionDef || n->kind == Kind::Lambda ||
         n->kind == Kind::ClassDef;
}

// Every identifier and text a tree holds, with the node that holds it.
void tree_texts(const Node* root, const std::function<void(const Node*, std::string_view)>& fn) {
  pyast::walk_breadth_first(root, [&](const Node* n) {
    const auto& info = n->info();
    for (int k = 0; k < info.field_count; ++k) {
      const auto t = info.fields[k].type;
      if (t == pyast::FieldType::Ident || (t == pyast::FieldType::OptIdent && n->has_ident(k))) fn(n, n->ident(k));
      if (t == pyast::FieldType::Idents)
        for (const auto& id : n->idents(k)) fn(n, id.view());
    }
    if (n->kind == Kind::Constant) {
      const pyast::Value* v = n->value(F::Constant_f::value);
      if (v->type == pyast::Value::Type::Str) fn(n, v->text.view());
      if (v->type == pyast::Value::Type::Bytes) {
        const std::string text = core::decode_utf8_lossy(v->text.view());
        fn(n, text);
      }
    }
    return true;
  });
}

// Proves that the prefix characters found in the constructor calls are the ones in force. It looks
// for reasons to doubt: one unclear use ends the proof, even if that use would do no harm. The
// characters gathered are returned in either case, so a caller must look at the bool.
class PrefixProof {
 public:
  explicit PrefixProof(const Node* module) : module_(module), parents_(module) {}

  std::pair<std::set<std::string>, bool> run() {
    imports();
    constructions();
    // The order matters: constructions() fills proven_keywords_ for clean(), and needs the names
    // from imports(). A failed step skips the later ones.
    if (proven_) proven_ = clean();
    if (proven_) proven_ = contained();
    if (proven_) proven_ = unshadowed();
    return {chars_, proven_};
  }

 private:
  const Node* module_;
  pyast::Parents parents_;
  std::set<std::string> modules_, direct_;  // bound names of argparse and of names taken from it
  std::map<std::string, std::string> direct_of_;
  std::set<std::string> chars_;
  bool proven_ = true;
  std::set<const Node*> proven_calls_;       // the callees of proven constructions
  std::set<const Node*> proven_keywords_;    // their fromfile_prefix_chars keywords

  bool argparse_name(const Node* e, std::string_view x) const {
    if (e && e->kind == Kind::Attribute)
      return e->ident(F::Attribute_f::attr) == x && modules_.count(std::string(pyast::name_id(e->node(F::Attribute_f::value))));
    if (e && e->kind == Kind::Name) {
      auto it = direct_of_.find(std::string(e->ident(F::Name_f::id)));
      return it != direct_of_.end() && it->second == x;
    }
    return false;
  }

  void imports() {
    pyast::walk_breadth_first(module_, [&](const Node* n) {
      if (n->kind == Kind::Import) {
        for (const Node* a : n->list(F::Import_f::names))
          if (a->ident(F::alias_f::name) == "argparse")
            modules_.insert(a->has_ident(F::alias_f::asname) ? std::string(a->ident(F::alias_f::asname)) : "argparse");
      } else if (n->kind == Kind::ImportFrom && n->num(F::ImportFrom_f::level) == 0 &&
                 n->has_ident(F::ImportFrom_f::module) && n->ident(F::ImportFrom_f::module) == "argparse") {
        for (const Node* a : n->list(F::ImportFrom_f::names)) {
          const std::string name(a->ident(F::alias_f::name));
          if (name == "*") {
            // After a star import any bare name could come from argparse.
            proven_ = false;
            continue;
          }
          const std::string bound = a->has_ident(F::alias_f::asname) ? std::string(a->ident(F::alias_f::asname)) : name;
          direct_.insert(bound);
          direct_of_[bound] = name;
        }
      }
      return true;
    });
  }

  void constructions() {
    pyast::walk_breadth_first(module_, [&](const Node* n) {
      if (n->kind != Kind::Call) return true;
      const Node* f = n->node(F::Call_f::func);
      const Node* ff = pyast::keyword_value(n, "fromfile_prefix_chars");
      if (!argparse_name(f, "ArgumentParser")) {
        // Another call with this keyword, such as add_parser or a wrapper function, may set
        // prefixes in a way that is not followed.
        if (ff) proven_ = false;
        return true;
      }
      // Positional arguments and ** could carry the prefix setting without naming it, so
      // constructors must use plain keywords.
      bool ok = n->list(F::Call_f::args).size == 0 && !pyast::has_double_star(n) && !pyast::keyword_value(n, "parents");
      if (ff) {
        const bool none = ff->kind == Kind::Constant && ff->value(F::Constant_f::value)->type == pyast::Value::Type::None;
        auto text = pyast::str_constant(ff);
        if (text) {
          // Each character of the string is a prefix of its own: "@+" gives "@" and "+". If
          // decoding does not move i, one byte is taken, so the loop ends.
          size_t i = 0;
          while (i < text->size()) {
            const size_t start = i;
            core::decode_utf8(*text, i, true);
            if (i == start) ++i;
            chars_.insert(std::string(text->substr(start, i - start)));
          }
        }
        if (!none && !text) ok = false;
      }
      if (ok) {
        // Stores the callee node, not the call, because the second walk below meets the name or
        // attribute itself.
        proven_calls_.insert(f);
        for (const Node* kw : n->list(F::Call_f::keywords))
          if (kw->has_ident(F::keyword_f::arg) && kw->ident(F::keyword_f::arg) == "fromfile_prefix_chars")
            proven_keywords_.insert(kw);
      } else {
        proven_ = false;
      }
      return true;
    });
    // Any other mention of ArgumentParser.
    pyast::walk_breadth_first(module_, [&](const Node* n) {
      // "P = argparse.ArgumentParser", a subclass or a type annotation all mention the class
      // without constructing it, and each ends the proof.
      if ((n->kind == Kind::Name || n->kind == Kind::Attribute) && argparse_name(n, "ArgumentParser") &&
          !proven_calls_.count(n))
        proven_ = false;
      return true;
    });
  }

  bool clean() const {
    bool ok = true;
    tree_texts(module_, [&](const Node* holder, std::string_view text) {
      if (!ok) return;
      // Also finds the word inside longer strings and docstrings. The keyword nodes of accepted
      // constructors are the exception.
      if (text.find("fromfile_prefix_chars") != std::string_view::npos && !proven_keywords_.count(holder)) ok = false;
      // These must match the whole text, so "evaluate" does not count as "eval". The second test
      // takes the part before the first dot and so catches importlib.util as well.
      if (in(PREFIX_FORBIDDEN, text) || text.substr(0, text.find('.')) == "importlib") ok = false;
    });
    return ok;
  }

  // The nearest enclosing function, lambda or class, or the module if there is none.
  const Node* scope_of(const Node* n) const {
    for (const Node* p = parents_.parent(n); p; p = parents_.parent(p))
      if (is_scope(p)) return p;
    return module_;
  }

  // Goes by method name whatever the receiver, so an unrelated object with an add_parser method is
  // held to the same rules.
  bool parser_value(const Node* n) const {
    if (!n || n->kind != Kind::Call) return false;
    const Node* f = n->node(F::Call_f::func);
    return argparse_name(f, "ArgumentParser") || in(PARSER_MAKERS, pyast::attr_name(f));
  }

  // Whether `n` is the receiver of an allowed method (called) or attribute.
  bool allowed_receiver(const Node* n) const {
    const Node* p = parents_.parent(n);
    if (!p || p->kind != Kind::Attribute || p->node(F::Attribute_f::value) != n) return false;
    const std::string_view attr = p->ident(F::Attribute_f::attr);
    if (in(ALLOWED_ATTRS, attr)) return true;
    const Node* call = parents_.parent(p);
    // A method must be called on the spot: p.parse_args() passes, but "f = p.parse_args" does not,
    // since f could then be used anywhere.
    return in(ALLOWED_METHODS, attr) && call && call->kind == Kind::Call && call->node(F::Call_f::func) == p;
  }

  std::map<std::string, std::set<const Node*>> parser_names_;  // name -> scopes that assign it

  // Checks that no parser escapes from view. The first walk notes the variables that receive
  // parser values, the second checks each read of those names.
  bool contained() {
    bool ok = true;
    pyast::walk_breadth_first(module_, [&](const Node* n) {
      if (!ok || !parser_value(n)) return ok;
      if (allowed_receiver(n)) return true;
      const Node* p = parents_.parent(n);
      // A bare expression statement discards the value, so nothing can use it later.
      if (p && p->kind == Kind::Expr) return true;
      const Node* target = nullptr;
      if (p && p->kind == Kind::Assign && p->node(F::Assign_f::value) == n && p->list(F::Assign_f::targets).size == 1)
        target = p->list(F::Assign_f::targets)[0];
      if (p && p->kind == Kind::AnnAssign && p->node(F::AnnAssign_f::value) == n) target = p->node(F::AnnAssign_f::target);
      if (p && p->kind == Kind::NamedExpr && p->node(F::NamedExpr_f::value) == n) target = p->node(F::NamedExpr_f::target);
      // Returning a parser, passing it to a function or storing it in an attribute, a list or
      // several targets all end here.
      if (!target || target->kind != Kind::Name) {
        ok = false;
        return false;
      }
      parser_names_[std::string(target->ident(F::Name_f::id))].insert(scope_of(target));
      return true;
    });
    if (!ok) return false;
    pyast::walk_breadth_first(module_, [&](const Node* n) {
      if (!ok || n->kind != Kind::Name || n->node(F::Name_f::ctx)->kind != Kind::Load) return ok;
      auto it = parser_names_.find(std::string(n->ident(F::Name_f::id)));
      if (it == parser_names_.end()) return true;
      // A name read in any other way, as in "return p" or "run(p)", lets the parser leave the code
      // that can be checked.
      if (!allowed_receiver(n)) {
        ok = false;
        return false;
      }
      const Node* scope = scope_of(n);
      const bool here = it->second.count(scope) > 0;
      // A parser made at module level may be used inside a plain function. Async functions,
      // lambdas and classes are not accepted for this.
      const bool from_module = it->second.count(module_) && scope->kind == Kind::FunctionDef;
      if (!here && !from_module) ok = false;
      return ok;
    });
    return ok;
  }

  // Counts how often each name is bound anywhere in the module, to make sure that the argparse
  // names and parser variables mean one thing throughout.
  bool unshadowed() const {
    // name -> (bindings, bindings at module level)
    std::map<std::string, std::pair<int, int>> count;
    bool star = false;
    auto bound = [&](std::string_view name, const Node* where) {
      auto& c = count[std::string(name)];
      ++c.first;
      if (scope_of(where) == module_) ++c.second;
    };
    pyast::walk_breadth_first(module_, [&](const Node* n) {
      switch (n->kind) {
        case Kind::Name:
          // Deleting a name counts as a binding too, because its context is not Load.
          if (n->node(F::Name_f::ctx)->kind != Kind::Load) bound(n->ident(F::Name_f::id), n);
          break;
        case Kind::FunctionDef:
        case Kind::AsyncFunctionDef:
        case Kind::ClassDef:
          bound(n->ident(F::FunctionDef_f::name), n);
          break;
        case Kind::arg:
          // A parameter binds inside its function or lambda, never at module level.
          ++count[std::string(n->ident(F::arg_f::arg))].first;
          break;
        case Kind::alias: {
          const std::string name(n->ident(F::alias_f::name));
          if (name == "*") {
            star = true;
            break;
          }
          bound(n->has_ident(F::alias_f::asname) ? std::string(n->ident(F::alias_f::asname)) : core::split(name, '.')[0], n);
          break;
        }
        case Kind::ExceptHandler:
          if (n->has_ident(F::ExceptHandler_f::name)) bound(n->ident(F::ExceptHandler_f::name), n);
          break;
        case Kind::Global:
        case Kind::Nonlocal:
          // A global or nonlocal declaration counts on top of the assignment it serves, so a
          // parser variable declared this way reaches two and fails.
          for (const auto& id : n->idents(0)) bound(id.view(), n);
          break;
        case Kind::MatchAs:
          if (n->has_ident(F::MatchAs_f::name)) bound(n->ident(F::MatchAs_f::name), n);
          break;
        case Kind::MatchStar:
          if (n->has_ident(F::MatchStar_f::name)) bound(n->ident(F::MatchStar_f::name), n);
          break;
        case Kind::MatchMapping:
          if (n->has_ident(F::MatchMapping_f::rest)) bound(n->ident(F::MatchMapping_f::rest), n);
          break;
        default:
          break;
      }
      return true;
    });
    // A star import from any module could replace any of the counted names.
    if (star) return false;
    std::set<std::string> argparse_names = modules_;
    argparse_names.insert(direct_.begin(), direct_.end());
    for (const auto& name : argparse_names) {
      auto it = count.find(name);
      // Each argparse name must be bound exactly once, and that at module level. An import inside
      // a function, or a second import of the same name, fails.
      if (it == count.end() || it->second.first != 1 || it->second.second != 1) return false;
    }
    // Names assigned a parser value, also as one of several targets.
    std::set<std::string> parser_names;
    pyast::walk_breadth_first(module_, [&](const Node* n) {
      if (n->kind == Kind::Assign && parser_value(n->node(F::Assign_f::value)))
        for (const Node* t : n->list(F::Assign_f::targets))
          if (t->kind == Kind::Name) parser_names.insert(std::string(t->ident(F::Name_f::id)));
      if (n->kind == Kind::AnnAssign && parser_value(n->node(F::AnnAssign_f::value)) &&
          n->node(F::AnnAssign_f::target)->kind == Kind::Name)
        parser_names.insert(std::string(n->node(F::AnnAssign_f::target)->ident(F::Name_f::id)));
      if (n->kind == Kind::NamedExpr && parser_value(n->node(F::NamedExpr_f::value)))
        parser_names.insert(std::string(n->node(F::NamedExpr_f::target)->ident(F::Name_f::id)));
      return true;
    });
    for (const auto& name : parser_names) {
      auto it = count.find(name);
      // One binding in the whole file, whatever the scope: two functions that each assign their
      // own p give a count of 2 and fail.
      if (it == count.end() || it->second.first != 1) return false;
    }
    return true;
  }
};

}  // namespace

// Returns the characters that start a response file argument, and whether they are proven. An
// empty set with true means that no prefix is in force, while with false nothing may be concluded
// from it.
std::pair<std::set<std::string>, bool> response_file_prefixes(const fs::path& path) {
  const Json schema = analyze_file(path);
  const std::string status = core::json_str(schema, "status");
  if (status != "complete" && status != "partial") return {{}, false};
  // The cache holds schemas and not trees, so the source is read and parsed once more for the
  // proof.
  auto bytes = sourcecache::read_prefix(path, MAX_SOURCE_BYTES);
  if (!bytes) return {{}, false};
  auto text = decode_source(*bytes);
  if (!text) return {{}, false};
  pyast::ParseResult parsed = pyast::parse_text(*text);
  if (!parsed.ok()) return {{}, false};
  return PrefixProof(parsed.tree->root).run();
}

void clear_cache() {
  // The next analyze_file call for any path reads and parses again.
  schema_cache().clear();
}

}  // namespace quorvel::scriptargs
