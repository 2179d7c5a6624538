/*
 * Scans a Python entry script or module, follows the project files it imports and sorts the
 * imported top-level names into buckets with evidence. Scanner::run picks the entry, collect turns
 * its syntax tree into import uses, and process looks the names up and queues the local files they
 * lead to. follow drains that queue, parsing a file once but processing it again for a new
 * context. main_pass and classify run after the queue is empty, because they read the flags,
 * lookups and uses that the earlier steps gather in Scanner's members.
 */
#include "quorvel/depanalysis/importscan.h"

#include "core/error.h"
#include "core/strutil.h"
#include "quorvel/capture/unusedimports.h"
#include "quorvel/depanalysis/depresolve.h"
#include "quorvel/depanalysis/distmeta.h"
#include "quorvel/depanalysis/stdlibnames.h"
#include "quorvel/envs/projectenv.h"
#include "quorvel/pyast/ast.h"
#include "quorvel/pyast/parser.h"
#include "quorvel/pyast/unicode.h"
#include "quorvel/pyast/unparse.h"
#include "quorvel/pyast/walk.h"
#include "quorvel/workers/runs/shadowscript.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <memory>
#include <system_error>

namespace quorvel::importscan {

using pyast::Kind;
using pyast::Node;
namespace F = pyast;

const std::vector<std::string> BUCKETS = {BUCKET_STDLIB, BUCKET_LOCAL, BUCKET_THIRD_PARTY, BUCKET_UNKNOWN};
// The position in this list is the rank that rank_in returns, so the order is part of the logic:
// unconditional is 0, optional is 3 and dynamic is 5. Moving an entry changes what stricter and
// classify choose.
const std::vector<std::string> CONTEXTS = {CONTEXT_UNCONDITIONAL, CONTEXT_CONDITIONAL, CONTEXT_DEFERRED,
                                           CONTEXT_OPTIONAL,      CONTEXT_TYPE_CHECKING, CONTEXT_DYNAMIC};
// This ranking differs from CONTEXTS: deferred (1) and dynamic (2) stand below conditional (3), so
// a conditional guard wins over a function body. higher_guard depends on these positions.
const std::vector<std::string> ENCLOSING_CONTEXTS = {CONTEXT_UNCONDITIONAL, CONTEXT_DEFERRED, CONTEXT_DYNAMIC,
                                                     CONTEXT_CONDITIONAL,   CONTEXT_OPTIONAL, CONTEXT_TYPE_CHECKING};
const std::vector<std::string> ORIGIN_KINDS = {"built-in",   "frozen",     "stdlib",        "project-local", "namespace",
                                               "extension", "unresolved", "site-packages", "editable"};
const std::vector<std::string> STATUSES = {"resolved", "ambiguous", "unverified", "unresolved", "unsupported"};
const std::vector<std::string> EVIDENCE_CODES = [] {
  std::vector<std::string> v = {"builtin_module",
                                "frozen_module",
                                "preloaded_stdlib",
                                "stdlib_name_table",
                                "sys_path_script_dir",
                                "sys_path_project_root",
                                "sys_path_cwd",
                                "sys_path_literal",
                                "sibling_dir_of_importer",
                                "package_with_init",
                                "module_file",
                                "extension_file",
                                "namespace_dir",
                                "exact_name_match",
                                "link_not_followed",
                                "link_outside_project",
                                "case_mismatch_rejected",
                                "mapped_by_project_declared",
                                "mapped_by_curated",
                                "no_provider_found"};
  v.insert(v.end(), distmeta::EVIDENCE_CODES.begin(), distmeta::EVIDENCE_CODES.end());
  return v;
}();
// classify fills distribution_status only when it consults distmeta::resolve_module; the empty
// entry stands for the classes it finishes without that step.
const std::vector<std::string> DISTRIBUTION_STATUSES = [] {
  std::vector<std::string> v = distmeta::STATUSES;
  v.push_back("");
  return v;
}();
const std::vector<std::string> COMPATIBILITY_CODES = distmeta::COMPAT_CODES;
const std::vector<std::string> WARNING_CODES = {"module_not_found",
                                                "cwd_outside_project",
                                                "sys_path_modified",
                                                "link_not_followed",
                                                "link_outside_project",
                                                "relative_import_no_package",
                                                "relative_import_beyond_top",
                                                "local_file_never_imported",
                                                "local_shadows_stdlib_in_wrapper",
                                                "implicit_sibling_import",
                                                "path_not_confirmed",
                                                "extension_suffix_not_confirmed",
                                                "may_shadow_builtin",
                                                "local_namespace_dir_ignored",
                                                "namespace_may_be_overridden",
                                                "name_differs_in_case_from_file"};
const std::vector<std::string> PROBLEM_KINDS = [] {
  std::vector<std::string> v = {"io", "syntax", "too_large", "outside_project", "module_not_found"};
  v.insert(v.end(), scanbudget::ISSUE_CODES.begin(), scanbudget::ISSUE_CODES.end());
  return v;
}();

namespace {

const char* const SCOPE_IMPORT = "import";

// A value missing from the list gets rank 0, the same as the first entry. An empty or unknown
// context therefore counts as unconditional and does not outrank a known one.
int rank_in(const std::vector<std::string>& order, const std::string& value) {
  auto it = std::find(order.begin(), order.end(), value);
  return it == order.end() ? 0 : static_cast<int>(it - order.begin());
}
// The more restrictive of two contexts by the context order.
std::string stricter(const std::string& a, const std::string& b) {
  // On equal rank the first argument is returned. For example deferred (2) against optional (3)
  // gives optional, so an import under try in a file that was itself imported inside a function
  // becomes optional.
  return rank_in(CONTEXTS, a) >= rank_in(CONTEXTS, b) ? a : b;
}
// The higher of two guards by the enclosing order.
std::string higher_guard(const std::string& a, const std::string& b) {
  // Conditional (3) against deferred (1) gives conditional here, whereas stricter would give
  // deferred for the same pair.
  return rank_in(ENCLOSING_CONTEXTS, a) >= rank_in(ENCLOSING_CONTEXTS, b) ? a : b;
}
std::string or_else(const std::string& a, const std::string& b) { return a.empty() ? b : a; }

// The linear search keeps the first-seen order of the codes, which a set would lose; the lists
// stay short.
void add_once(std::vector<std::string>& list, const std::string& code) {
  if (!core::contains(list, code)) list.push_back(code);
}

// ------------------------------------------------------------ collecting

// Bits of the context stack: which values are pushed.
enum : unsigned {
  BIT_CONDITIONAL = 1,
  BIT_DEFERRED = 2,
  BIT_OPTIONAL = 4,
  BIT_TYPE_CHECKING = 8,
};

// The tests run from the highest rank in CONTEXTS to the lowest, so the first bit that matches is
// the strictest context. A mask of 3, conditional plus deferred, gives deferred.
std::string current_context(unsigned mask) {
  if (mask & BIT_TYPE_CHECKING) return CONTEXT_TYPE_CHECKING;
  if (mask & BIT_OPTIONAL) return CONTEXT_OPTIONAL;
  if (mask & BIT_DEFERRED) return CONTEXT_DEFERRED;
  if (mask & BIT_CONDITIONAL) return CONTEXT_CONDITIONAL;
  return CONTEXT_UNCONDITIONAL;
}
// The highest of "unconditional" and every pushed value by the enclosing order.
std::string enclosing_guard(unsigned mask) {
  // Conditional is tested before deferred, the reverse of current_context, to agree with
  // ENCLOSING_CONTEXTS. The same mask of 3 gives conditional here, so one import can carry two
  // different answers.
  if (mask & BIT_TYPE_CHECKING) return CONTEXT_TYPE_CHECKING;
  if (mask & BIT_OPTIONAL) return CONTEXT_OPTIONAL;
  if (mask & BIT_CONDITIONAL) return CONTEXT_CONDITIONAL;
  if (mask & BIT_DEFERRED) return CONTEXT_DEFERRED;
  return CONTEXT_UNCONDITIONAL;
}

// Accepts null and nodes of other kinds, answering false, so callers can pass an operand without
// checking it first.
bool is_name(const Node* n, std::string_view id) {
  return n && n->kind == Kind::Name && n->ident(F::Name_f::id) == id;
}
bool name_in(const Node* n, const std::set<std::string>& names) {
  return n && n->kind == Kind::Name && names.count(std::string(n->ident(F::Name_f::id))) > 0;
}
// Yields nothing for numbers, bytes and other constants. The view refers to text held by the
// syntax tree, so a caller that outlives the tree has to copy it, as collect does.
std::optional<std::string_view> str_const(const Node* n) {
  if (!n || n->kind != Kind::Constant) return std::nullopt;
  const pyast::Value* v = n->value(F::Constant_f::value);
  if (v->type != pyast::Value::Type::Str) return std::nullopt;
  return v->text.view();
}

// Matches the bare name or an attribute with that last part, such as typing.TYPE_CHECKING,
// whatever stands before the dot. A negated or combined test does not match and is handled as an
// ordinary condition. The node must not be null.
bool type_checking_test(const Node* t) {
  return is_name(t, "TYPE_CHECKING") || (t->kind == Kind::Attribute && t->ident(F::Attribute_f::attr) == "TYPE_CHECKING");
}

// Exactly one equality between the name __name__ and "__main__", either way round.
bool main_guard(const Node* t) {
  // A chained comparison has several operators and is refused here, which also makes the access to
  // the first comparator below valid.
  if (t->kind != Kind::Compare || t->list(F::Compare_f::ops).size != 1 ||
      t->list(F::Compare_f::ops)[0]->kind != Kind::Eq || t->list(F::Compare_f::comparators).size != 1)
    return false;
  const Node* a = t->node(F::Compare_f::left);
  const Node* b = t->list(F::Compare_f::comparators)[0];
  // A node that is no string gives an empty optional, which compares unequal to the text, so no
  // separate check is needed.
  auto main_text = [](const Node* n) { return str_const(n) == std::optional<std::string_view>("__main__"); };
  return (is_name(a, "__name__") && main_text(b)) || (main_text(a) && is_name(b, "__name__"));
}

// A `with` one of whose items is suppress(ImportError) or a like call.
bool suppresses_import_errors(const Node* with) {
  // One matching item is enough, and both suppress(...) and contextlib.suppress(...) count because
  // only the last part of the callee is compared. With several exception arguments, one that
  // covers import errors decides.
  for (const Node* item : with->list(F::With_f::items)) {
    const Node* e = item->node(F::withitem_f::context_expr);
    if (e->kind != Kind::Call) continue;
    const Node* f = e->node(F::Call_f::func);
    if (!is_name(f, "suppress") && !(f->kind == Kind::Attribute && f->ident(F::Attribute_f::attr) == "suppress"))
      continue;
    for (const Node* a : e->list(F::Call_f::args)) {
      if (is_name(a, "ImportError") || is_name(a, "ModuleNotFoundError") || is_name(a, "Exception")) return true;
      if (a->kind == Kind::Attribute &&
          (a->ident(F::Attribute_f::attr) == "ImportError" || a->ident(F::Attribute_f::attr) == "ModuleNotFoundError"))
        return true;
    }
  }
  return false;
}

// The names under which one file binds the import machinery.
struct MachineryNames {
  // The plain module name is present from the start, so importlib.import_module is recognised even
  // in a file where the import itself was not seen.
  std::set<std::string> importlib{"importlib"};
  // Both function names are known without an import: __import__ is a Python builtin, and aliases
  // found by machinery_names are added to them.
  std::set<std::string> functions{"import_module", "__import__"};
  // Starts empty, unlike the two sets above: builtins.__import__ counts only after the file has
  // imported builtins, under that name or an alias.
  std::set<std::string> builtins;
  modsearch::SearchPathNames search;
};

// Names are gathered in a pass of their own before collect walks the statements, so an alias is
// known even at a call that stands above its import. Scopes are not told apart: an alias bound
// inside one function holds for the whole file.
MachineryNames machinery_names(const Node* module) {
  MachineryNames m;
  m.search = modsearch::search_path_names(module);
  pyast::walk_breadth_first(module, [&](const Node* n) {
    if (n->kind == Kind::Import) {
      for (const Node* a : n->list(F::Import_f::names)) {
        const std::string_view name = a->ident(F::alias_f::name);
        const bool aliased = a->has_ident(F::alias_f::asname);
        // After "import importlib as il" the set holds both importlib and il. An import without an
        // alias adds nothing, since the name is already there.
        if (name == "importlib" && aliased) m.importlib.insert(std::string(a->ident(F::alias_f::asname)));
        if (name == "builtins") m.builtins.insert(aliased ? std::string(a->ident(F::alias_f::asname)) : "builtins");
      }
    } else if (n->kind == Kind::ImportFrom && n->num(F::ImportFrom_f::level) == 0 &&
               n->has_ident(F::ImportFrom_f::module) && n->ident(F::ImportFrom_f::module) == "importlib") {
      for (const Node* a : n->list(F::ImportFrom_f::names)) {
        const std::string_view name = a->ident(F::alias_f::name);
        if (name == "import_module" || name == "__import__")
          m.functions.insert(std::string(a->has_ident(F::alias_f::asname) ? a->ident(F::alias_f::asname) : name));
      }
    }
    return true;
  });
  return m;
}

// Whether a call imports dynamically, and whether its form is canonical.
std::optional<bool> dynamic_import_form(const Node* call, const MachineryNames& m) {
  // The result has three states: nothing means no dynamic import, false means a dynamic import in
  // an unusual form, true means the canonical form. Calls without a positional argument are
  // dropped here, which lets collect read the first argument unchecked.
  if (call->list(F::Call_f::args).empty()) return std::nullopt;
  const Node* f = call->node(F::Call_f::func);
  if (f->kind == Kind::Attribute) {
    const std::string_view attr = f->ident(F::Attribute_f::attr);
    const Node* v = f->node(F::Attribute_f::value);
    // importlib.import_module(...) gives true. il.import_module(...) through an alias and
    // importlib.__import__(...) both give false.
    if ((attr == "import_module" || attr == "__import__") && name_in(v, m.importlib))
      return attr == "import_module" && is_name(v, "importlib");
    if (attr == "__import__" && name_in(v, m.builtins)) return false;
    return std::nullopt;
  }
  // A bare call is canonical only under its own name: after "from importlib import import_module
  // as im", im("x") gives false while import_module("x") gives true.
  if (name_in(f, m.functions)) {
    const std::string_view id = f->ident(F::Name_f::id);
    return id == "import_module" || id == "__import__";
  }
  return std::nullopt;
}

// Methods that change a list in place. Reading methods such as index or count are left out, so
// they do not mark the search path as modified.
const std::set<std::string_view> PATH_METHODS = {"pop",    "sort",   "clear",   "append",     "extend",
                                                 "insert", "remove", "reverse", "__setitem__"};

// Recognises sys.path[0] = x, sys.path = x and these forms nested in tuples, lists or starred
// targets. A plain name is not a match: after "from sys import path", assigning to path merely
// rebinds the local name and leaves the interpreter's list as it was.
bool changes_path_target(const Node* t, const modsearch::SearchPathNames& names) {
  if (t->kind == Kind::Subscript) return modsearch::is_search_path(t->node(F::Subscript_f::value), names);
  if (t->kind == Kind::Attribute)
    return t->ident(F::Attribute_f::attr) == "path" && name_in(t->node(F::Attribute_f::value), names.sys);
  if (t->kind == Kind::Tuple || t->kind == Kind::List) {
    for (const Node* e : t->list(F::Tuple_f::elts))
      if (changes_path_target(e, names)) return true;
  }
  if (t->kind == Kind::Starred) return changes_path_target(t->node(F::Starred_f::value), names);
  return false;
}

// Besides the list methods, site.addsitedir counts, because that standard-library function appends
// to sys.path. The call needs an attribute as its callee, so a bare addsitedir(...) is not
// matched.
bool changes_path_call(const Node* call, const modsearch::SearchPathNames& names) {
  const Node* f = call->node(F::Call_f::func);
  if (f->kind != Kind::Attribute) return false;
  const std::string_view attr = f->ident(F::Attribute_f::attr);
  const Node* v = f->node(F::Attribute_f::value);
  if (PATH_METHODS.count(attr) && modsearch::is_search_path(v, names)) return true;
  return attr == "addsitedir" && is_name(v, "site");
}

// Returns the imported names, not their aliases, because follow_chain looks them up as submodules:
// "from pkg import a as b" has to search for a.
std::vector<std::string> alias_names(const Node* import_from) {
  std::vector<std::string> out;
  for (const Node* a : import_from->list(F::ImportFrom_f::names)) out.emplace_back(a->ident(F::alias_f::name));
  return out;
}

}  // namespace

// Walks the tree with an explicit stack instead of recursion, so deep nesting costs heap and not
// call stack. Statements come off in source order, which fixes the order of the recorded uses. A
// null tree gives an empty result.
Collected collect(const Node* module) {
  Collected out;
  if (!module) return out;
  const MachineryNames m = machinery_names(module);
  const modsearch::DirConsts consts = modsearch::dir_consts(module);
  struct Item {
    const Node* n;
    unsigned mask;
  };
  std::vector<Item> stack;
  // Pushes a block so that its first statement is taken first.
  auto push_block = [&](const pyast::NodeList& body, unsigned mask) {
    // The stack is last in, first out, so the block goes on backwards. The index counts down from
    // size and is tested before the decrement, which keeps an empty block from wrapping the
    // unsigned value.
    for (size_t k = body.size; k-- > 0;) stack.push_back({body[k], mask});
  };
  // One buffer is shared by all push_children calls to save allocations; it is cleared on entry
  // and its content is copied to the stack before the next use.
  std::vector<const Node*> kids;
  auto push_children = [&](const Node* n, unsigned mask) {
    kids.clear();
    pyast::child_nodes(n, &kids);
    for (size_t k = kids.size(); k-- > 0;) stack.push_back({kids[k], mask});
  };
  auto path_line = [&](int line) { out.path_lines.push_back(line); };
  // A module's statements are pushed directly with mask 0; any other node is walked as the single
  // first item.
  if (module->kind == Kind::Module) push_block(module->list(F::Module_f::body), 0);
  else stack.push_back({module, 0});
  while (!stack.empty()) {
    const Item item = stack.back();
    stack.pop_back();
    const Node* n = item.n;
    const unsigned mask = item.mask;
    switch (n->kind) {
      case Kind::FunctionDef: case Kind::AsyncFunctionDef:
        // The body is pushed with the deferred bit added to what surrounds it, so an import in a
        // function under a plain if carries mask 3. The AsyncFunctionDef case reads its body
        // through the same field index.
        push_block(n->list(F::FunctionDef_f::body), mask | BIT_DEFERRED);
        break;
      case Kind::ClassDef: push_block(n->list(F::ClassDef_f::body), mask | BIT_DEFERRED); break;
      case Kind::Try: case Kind::TryStar: {
        // Try and TryStar share one branch that reads both through Try_f, so the build has to stop
        // if their field positions ever drift apart.
        static_assert(int(F::Try_f::body) == int(F::TryStar_f::body) && int(F::Try_f::finalbody) == int(F::TryStar_f::finalbody));
        // Blocks go on in reverse of the source: finally, else, handlers, body. The body therefore
        // comes off first. Only the body is optional, since a failed import there can be caught;
        // handlers run only after an exception and are conditional; else and finally keep the
        // outer mask.
        push_block(n->list(F::Try_f::finalbody), mask);
        push_block(n->list(F::Try_f::orelse), mask);
        const auto& handlers = n->list(F::Try_f::handlers);
        for (size_t k = handlers.size; k-- > 0;) push_block(handlers[k]->list(F::ExceptHandler_f::body), mask | BIT_CONDITIONAL);
        push_block(n->list(F::Try_f::body), mask | BIT_OPTIONAL);
        break;
      }
      case Kind::If: {
        const Node* test = n->node(F::If_f::test);
        // The branch for type checkers gets its own bit, while its else part keeps the outer mask
        // because that is the code which runs at run time.
        if (type_checking_test(test)) {
          push_block(n->list(F::If_f::orelse), mask);
          push_block(n->list(F::If_f::body), mask | BIT_TYPE_CHECKING);
        } else if (main_guard(test)) {
          push_block(n->list(F::If_f::orelse), mask | BIT_CONDITIONAL);
          // The scanned entry is what Python runs as __main__, so the guarded body keeps the outer
          // mask, and the else part becomes conditional.
          push_block(n->list(F::If_f::body), mask);
        } else {
          push_block(n->list(F::If_f::orelse), mask | BIT_CONDITIONAL);
          // With an ordinary test neither branch is sure to run, so both are conditional.
          push_block(n->list(F::If_f::body), mask | BIT_CONDITIONAL);
        }
        break;
      }
      case Kind::For: case Kind::AsyncFor:
        push_block(n->list(F::For_f::orelse), mask | BIT_CONDITIONAL);
        push_block(n->list(F::For_f::body), mask | BIT_CONDITIONAL);
        break;
      case Kind::While:
        push_block(n->list(F::While_f::orelse), mask | BIT_CONDITIONAL);
        push_block(n->list(F::While_f::body), mask | BIT_CONDITIONAL);
        break;
      case Kind::With: case Kind::AsyncWith:
        // A with block that suppresses import errors has the same effect as a try body, so it gets
        // the optional bit. Other with blocks run their body unguarded.
        push_block(n->list(F::With_f::body), suppresses_import_errors(n) ? mask | BIT_OPTIONAL : mask);
        break;
      case Kind::Match: {
        const auto& cases = n->list(F::Match_f::cases);
        for (size_t k = cases.size; k-- > 0;) push_block(cases[k]->list(F::match_case_f::body), mask | BIT_CONDITIONAL);
        break;
      }
      case Kind::Import:
        // One use is recorded for each alias. "import a.b, c" gives module a with full a.b, and
        // module c with full c; without a dot, find returns npos and substr keeps the whole text.
        for (const Node* a : n->list(F::Import_f::names)) {
          const std::string full(a->ident(F::alias_f::name));
          out.uses.push_back(
              {full.substr(0, full.find('.')), full, current_context(mask), n->lineno, "", {}, enclosing_guard(mask)});
        }
        break;
      case Kind::ImportFrom: {
        // "from . import x" has no module name, so the text is empty there. Such an import has
        // level 1 or more and goes to the relatives below, not to the uses.
        const std::string module_name(n->has_ident(F::ImportFrom_f::module) ? n->ident(F::ImportFrom_f::module) : "");
        const int level = static_cast<int>(n->num(F::ImportFrom_f::level));
        if (level == 0) {
          // "from os.path import join" gives module os, full os.path and names {join}. The names
          // are kept because they may be submodules that have to be followed.
          out.uses.push_back({module_name.substr(0, module_name.find('.')), module_name, current_context(mask),
                              n->lineno, "", alias_names(n), enclosing_guard(mask)});
        } else {
          // Relative imports are kept apart because they can be resolved only with the package of
          // the importing file, which collect does not know; process supplies it.
          out.relatives.push_back(
              {level, module_name, alias_names(n), current_context(mask), n->lineno, enclosing_guard(mask)});
        }
        break;
      }
      case Kind::Call: {
        // The first argument is taken as the module name. A string literal becomes a normal use,
        // and its context is the surrounding one only for the canonical form; an alias form is
        // marked dynamic.
        if (auto canonical = dynamic_import_form(n, m)) {
          const Node* arg = n->list(F::Call_f::args)[0];
          if (auto literal = str_const(arg)) {
            const std::string full(*literal);
            out.uses.push_back({full.substr(0, full.find('.')), full,
                                *canonical ? current_context(mask) : std::string(CONTEXT_DYNAMIC), n->lineno, "", {},
                                enclosing_guard(mask)});
          } else {
            // An argument that is not a literal has no known module, so the module stays empty and
            // the source text of the expression is recorded instead. Such an entry later keeps
            // main_pass from reporting unused imports.
            const std::string text = pyast::unparse(arg).value_or("<expr>");
            out.dynamic.push_back({"", text, CONTEXT_DYNAMIC, n->lineno, "", {}, enclosing_guard(mask)});
          }
        }
        if (changes_path_call(n, m.search)) path_line(n->lineno);
        // A literal search root is taken only from code with no guard around it, since an addition
        // in a function or a branch may not happen. The body of a __main__ guard has mask 0 too
        // and is included.
        if (mask == 0)
          if (auto c = modsearch::literal_candidate(n, m.search, consts)) out.literal_roots.push_back(std::move(*c));
        // The children are walked as well, because a call can hold further calls, as in
        // f(import_module("x")).
        push_children(n, mask);
        break;
      }
      case Kind::Assign: case Kind::Delete: {
        // Assign and Delete share this branch and are both read through Assign_f, which is valid
        // only while the positions of their targets agree.
        static_assert(int(F::Assign_f::targets) == int(F::Delete_f::targets));
        const auto& targets = n->list(F::Assign_f::targets);
        // The line is noted once even if several targets of the same statement change the search
        // path.
        if (std::any_of(targets.begin(), targets.end(), [&](const Node* t) { return changes_path_target(t, m.search); }))
          path_line(n->lineno);
        push_children(n, mask);
        break;
      }
      case Kind::AnnAssign:
        // An annotation without a value, such as "sys.path: list", assigns nothing in Python and
        // so does not count as a change.
        if (n->node(F::AnnAssign_f::value) && changes_path_target(n->node(F::AnnAssign_f::target), m.search))
          path_line(n->lineno);
        push_children(n, mask);
        break;
      case Kind::AugAssign: {
        const Node* t = n->node(F::AugAssign_f::target);
        // The extra is_search_path test is needed here and not for plain assignment: += on a list
        // extends it in place, so "path += [d]" on an imported name changes the real search path.
        if (modsearch::is_search_path(t, m.search) || changes_path_target(t, m.search)) path_line(n->lineno);
        push_children(n, mask);
        break;
      }
      default: push_children(n, mask);
    }
  }
  return out;
}

// ------------------------------------------------------------ records

Json ImportUse::to_payload() const {
  // The imported names and the enclosing guard are left out; they serve the scan itself.
  return Json{{"module", module}, {"full", full}, {"context", context}, {"lineno", lineno}, {"via", via}};
}

Json ImportClass::to_payload() const {
  Json j = Json::object();
  j["module"] = module;
  j["bucket"] = bucket;
  j["context"] = context;
  j["distribution"] = distribution;
  j["resolution_source"] = resolution_source;
  j["local_path"] = local_path;
  j["lines"] = lines;
  j["via"] = via;
  j["unused"] = unused;
  // needed() is evaluated when the payload is built, so the fields it reads must be final by then.
  j["needed"] = needed();
  j["origin_kind"] = origin_kind;
  j["resolution_status"] = resolution_status;
  j["evidence"] = evidence;
  j["shadowing"] = shadowing;
  j["warnings"] = warnings;
  j["distribution_candidates"] = distribution_candidates;
  j["selected_distribution"] = selected_distribution;
  j["observed_distribution"] = observed_distribution;
  j["observed_version"] = observed_version;
  j["declared_requirement"] = declared_requirement;
  j["declared_constraint"] = declared_constraint;
  j["distribution_provenance"] = distribution_provenance;
  j["distribution_status"] = distribution_status;
  j["compatibility"] = compatibility;
  return j;
}

// The pointers refer to elements of classes, so they end with this result or with any change to
// that vector. The order is that of classes.
std::vector<const ImportClass*> ScanResult::by_bucket(const std::string& bucket) const {
  std::vector<const ImportClass*> out;
  for (const auto& c : classes)
    if (c.bucket == bucket) out.push_back(&c);
  return out;
}

std::vector<const ImportClass*> ScanResult::needed() const {
  std::vector<const ImportClass*> out;
  for (const auto& c : classes)
    if (c.needed()) out.push_back(&c);
  return out;
}

bool ScanResult::has_warning(const std::string& code) const {
  return std::any_of(warnings.begin(), warnings.end(), [&](const Json& w) { return core::json_str(w, "code") == code; });
}

Json ScanResult::to_payload() const {
  Json j = Json::object();
  j["classes"] = Json::array();
  for (const auto& c : classes) j["classes"].push_back(c.to_payload());
  j["dynamic"] = Json::array();
  for (const auto& d : dynamic) j["dynamic"].push_back(d.to_payload());
  j["problems"] = problems;
  j["truncated"] = truncated;
  Json counts = Json::object();
  // Every bucket gets a count, zero included, so a reader can rely on all keys being there.
  for (const auto& b : BUCKETS) counts[b] = by_bucket(b).size();
  j["counts"] = counts;
  j["search_roots"] = search_roots;
  j["search_complete"] = search_complete;
  j["warnings"] = warnings;
  j["issues"] = issues;
  return j;
}

// The one place where an entry's text values are checked; a bad value throws invalid_argument with
// status 400 before an Entry exists. cwd is stored without a check here.
Entry Entry::make(std::string kind, std::string module, std::string profile, std::string cwd_mode, std::string cwd) {
  auto bad = [](const std::string& what, const std::string& value) {
    throw Error("invalid_argument", what + " '" + value + "'", 400);
  };
  if (kind != "script" && kind != "module") bad("entry.kind 非法:", kind);
  if (profile != PROFILE_SAFE && profile != PROFILE_NATIVE && profile != PROFILE_BARE) bad("entry.profile 非法:", profile);
  if (cwd_mode != "sandbox" && cwd_mode != "project" && cwd_mode != "project_root") bad("entry.cwd_mode 非法:", cwd_mode);
  // The module name is checked only for module entries. Each part between dots has to be an
  // identifier, so "pkg.2x" is refused; the separate test for an empty name gives the same error.
  if (kind == "module") {
    const auto parts = core::split(module, '.');
    if (module.empty() || std::any_of(parts.begin(), parts.end(), [](const std::string& p) { return !pyast::is_identifier(p); }))
      bad("entry.module 不是合法的点分模块名:", module);
  }
  Entry e;
  e.kind = std::move(kind);
  e.module = std::move(module);
  e.profile = std::move(profile);
  e.cwd_mode = std::move(cwd_mode);
  e.cwd = std::move(cwd);
  return e;
}

// Returns the normalized distribution and the source of the match, or two empty strings when there
// is neither. Keys of declared must already be normalized, since only the looked-up side is
// normalized here.
std::pair<std::string, std::string> map_distribution(const std::string& name,
                                                     const std::map<std::string, std::string>& declared) {
  if (!depresolve::valid_import_name(name)) return {"", ""};
  const auto curated = depresolve::curated_distribution(name);
  // What the project declares wins over the curated table, and the curated spelling is tried
  // before the import name itself. If the curated name is not declared but the import name is, the
  // import name is the result.
  for (const std::string& candidate : {curated.value_or(""), name}) {
    if (candidate.empty()) continue;
    const std::string key = depresolve::normalize_distribution(candidate);
    if (declared.count(key)) return {key, depresolve::SOURCE_PROJECT_DECLARED};
  }
  // Reached only when neither candidate is declared; the curated mapping then serves as the weaker
  // answer.
  if (curated) return {depresolve::normalize_distribution(*curated), depresolve::SOURCE_CURATED};
  return {"", ""};
}

// ------------------------------------------------------------- the scan

namespace {

// A short name of the kind of an operating-system failure, as Python names it.
std::string failure_kind(int err, const std::string& what = "") {
  // Decoding and syntax failures are told by their message, so the text is checked before the
  // error number, which would otherwise reduce them to a general OSError.
  if (what.find("UnicodeDecodeError") != std::string::npos) return "UnicodeDecodeError";
  if (what.find("SyntaxError") != std::string::npos) return "SyntaxError";
  switch (err) {
    case ENOENT: return "FileNotFoundError";
    case EACCES: case EPERM: return "PermissionError";
    case EISDIR: return "IsADirectoryError";
    case ENOTDIR: return "NotADirectoryError";
    case EEXIST: return "FileExistsError";
    case ETIMEDOUT: return "TimeoutError";
    case EINTR: return "InterruptedError";
    default: return "OSError";
  }
}

std::set<std::string> as_set(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

// A parsed file with what collect found in it. It is shared as const, because one file may be
// processed several times under different contexts.
struct Parsed {
  // Owns the nodes. It stays empty when the caller supplied the entry's tree, and root() is then
  // null.
  std::unique_ptr<pyast::Tree> tree;
  Collected collected;
  const Node* root() const { return tree ? tree->root : nullptr; }
};

// One local file to follow.
struct Job {
  fs::path path;
  std::string modname;
  // The base for relative imports. An empty text means a top-level or implicitly found module;
  // both that and a missing value make process warn instead of resolving.
  std::optional<std::string> package;  // nothing for the script of a script entry
  std::string ctx;
  // Distance from the entry in import steps; the entry has 0, and follow compares this with
  // MAX_DEPTH.
  int depth = 0;
  // The display path of this file itself, put on the imports found in it. It is empty for the
  // entry, and classify uses that to tell the entry's own lines from imports made elsewhere.
  std::string via;
  // Set only for a package initialiser; follow then hands all sources below that folder to the
  // main pass.
  std::optional<fs::path> pkg_dir;
  std::string enclosing;
};

// Progress for one file, keyed in followed_ by its normalized path. pairs holds the context and
// guard combinations already processed, which is what ends import cycles.
struct FileState {
  std::set<std::pair<std::string, std::string>> pairs;
  std::shared_ptr<const Parsed> parsed;  // empty when reading or parsing failed
};

// The best lookup recorded for a name, and its rank.
struct Origin {
  modsearch::Top top;
  int rank = 0;
};

// Ranks how certain a lookup is: 4 for modules that no file can replace, 3 for a wrapper shadow or
// a regular find, 2 for a find beside the importer, 1 for the rest.
int rank_of(const modsearch::Top& t) {
  if (t.kind == modsearch::TOP_BUILTIN || t.kind == modsearch::TOP_FROZEN || t.kind == modsearch::TOP_PRELOADED) return 4;
  if (t.kind == modsearch::TOP_WRAPPER_SHADOW) return 3;
  if (t.kind == modsearch::TOP_FOUND && t.found) return t.found->implicit ? 2 : 3;
  return 1;
}

class Scanner {
 public:
  Scanner(const fs::path& root, const std::string& script, const ScanOptions& o)
      : o_(o),
        script_(script),
        budget_(o.budget ? o.budget : (own_budget_ = std::make_unique<scanbudget::Budget>()).get()),
        search_(search_options(root, o, budget_)),
        wrapper_(o.entry.profile == PROFILE_SAFE || o.entry.profile == PROFILE_NATIVE) {
    // Without the target interpreter's own list of builtins, the names in this set may or may not
    // be built in. classify marks a local file of such a name as ambiguous.
    if (!o.builtin) ambiguous_builtins_ = as_set(stdlibnames::HOST_BUILTIN_EXTRA);
  }

  ScanResult run();

 private:
  static modsearch::SearchOptions search_options(const fs::path& root, const ScanOptions& o, scanbudget::Budget* b) {
    modsearch::SearchOptions s;
    std::error_code ec;
    // If the path cannot be made absolute, the root is used as given, so the search still has a
    // project folder.
    s.project = fs::absolute(root, ec);
    if (ec) s.project = root;
    s.profile = o.entry.profile;
    s.no_follow = o.no_follow;
    s.budget = b;
    // An empty list of suffixes is treated like no list, which leaves the defaults of the search
    // in place.
    if (o.ext_suffixes && !o.ext_suffixes->empty()) s.ext_suffixes = o.ext_suffixes;
    s.stdlib = o.stdlib;
    if (o.builtin) s.builtin = *o.builtin;
    return s;
  }

  void warn(const std::string& code, const std::string& path = "", int line = 0) {
    const auto key = std::make_tuple(code, path, line);
    if (!warned_.insert(key).second) return;
    Json w = {{"code", code}};
    if (!path.empty()) w["path"] = path;
    if (line) w["line"] = line;
    warnings_.push_back(std::move(w));
  }
  // Problems are not merged like warnings, and a single one is enough for main_pass to give up on
  // unused names.
  void problem(const std::string& path, const std::string& kind, const std::string& detail = "") {
    Json p = {{"path", path}, {"kind", kind}};
    if (!detail.empty()) p["detail"] = detail;
    problems_.push_back(std::move(p));
  }
  void note(const char* code, const std::string& path) {
    budget_->note(code, scanbudget::SEVERITY_PARTIAL, SCOPE_IMPORT, path);
  }
  std::string display(const fs::path& p) const { return search_.display(p); }

  std::shared_ptr<const Parsed> read_file(const fs::path& path, bool collect_it);
  std::unique_ptr<pyast::Tree> parse(const std::string& text, const std::string& shown);
  void collected_effects(const fs::path& file, const std::string& shown, const Parsed& p);
  void process(const Parsed& p, const Job& job);
  void follow_chain(const modsearch::Top& top, const std::vector<std::string>& parts, const std::vector<std::string>& names,
                    const std::string& ctx, const std::string& guard, const Job& job);
  void offer(const modsearch::Found& f, const std::string& dotted, const std::string& ctx, const std::string& guard,
             const Job& importer);
  void follow(const Job& job);
  void offer_origin(const std::string& name, const modsearch::Top& top);
  std::optional<std::vector<fs::path>> relative_targets(const Node* tree, const fs::path& file);
  std::optional<std::vector<fs::path>> as_module(const fs::path& target);
  std::optional<std::vector<fs::path>> folder_sources(const fs::path& dir);
  std::optional<std::vector<fs::path>> package_files(const fs::path& dir);
  void queue_main(const std::optional<std::vector<fs::path>>& files);
  std::set<std::string> main_pass(std::set<std::string> unused);
  ImportClass classify(const std::string& name, const std::vector<const ImportUse*>& sites,
                       const std::set<std::string>& unused);

  // A reference, so the options have to outlive the scanner; scan meets this by running it within
  // one call.
  const ScanOptions& o_;
  std::string script_;
  // Must be declared before budget_: members are initialised in this order, and the initialiser of
  // budget_ assigns to it. search_ in turn takes budget_ and has to follow both.
  std::unique_ptr<scanbudget::Budget> own_budget_;
  scanbudget::Budget* budget_;
  modsearch::ModuleSearch search_;
  bool wrapper_;
  std::set<std::string> ambiguous_builtins_;
  std::string stem_;
  std::string entry_shown_;

  std::deque<Job> queue_;
  std::map<std::string, FileState> followed_;
  int attempted_ = 0;
  // Files still to be checked by main_pass for a way back to the entry. The scan fills it while
  // following imports, and main_pass extends it.
  std::vector<fs::path> main_queue_;
  std::set<std::string> files_;
  // classify receives pointers into uses_, so nothing may be added to it once the uses are
  // grouped.
  std::vector<ImportUse> uses_, dynamic_;
  std::vector<Json> problems_, warnings_;
  std::set<std::tuple<std::string, std::string, int>> warned_;
  std::set<std::string> blocked_warned_;
  std::map<std::string, Origin> origins_;
  bool truncated_ = false, blocked_hit_ = false, outside_hit_ = false, path_modified_ = false;
  // main_reachable_ also stands for "cannot be ruled out": an unreadable module or a limit sets
  // it, and no unused imports are then reported.
  bool ext_unconfirmed_ = false, main_reachable_ = false;
};

std::unique_ptr<pyast::Tree> Scanner::parse(const std::string& text, const std::string& shown) {
  pyast::ParseResult r = pyast::parse_text(text);
  if (r.ok()) return std::move(r.tree);
  // Nesting that is too deep is a limit of the parser and not an error in the source, so it gets
  // its own kind instead of "syntax".
  if (r.refusal.kind == pyast::RefusalKind::Depth) {
    problem(shown, scanbudget::ISSUE_PARSE_FAILED);
  } else {
    std::string detail = r.refusal.message;
    if (r.refusal.lineno) detail += " (line " + std::to_string(r.refusal.lineno) + ")";
    // The line number is appended before the text is cut to 200, so a very long message can lose
    // it.
    problem(shown, "syntax", core::utf8_prefix(detail, 200));
  }
  return nullptr;
}

// Reads and parses one file of the scan; a failure becomes a problem.
std::shared_ptr<const Parsed> Scanner::read_file(const fs::path& path_in, bool collect_it) {
  // Each failure below records a problem before it returns null. main_pass relies on that: it
  // merely stops on null and finds the reason in problems_.
  const fs::path path = path_in.lexically_normal();
  const std::string shown = display(path);
  const fs::path bound = search_.bound();
  const bool no_follow = o_.no_follow;
  // A first check on the path alone, before the file system is asked about links.
  if (!modsearch::pinned(bound, path)) {
    problem(shown, "outside_project");
    return nullptr;
  }
  // With links not followed, a link is an io problem. With links followed, it means that the
  // target leaves the project, which also sets outside_hit_ and so makes the search incomplete.
  auto refuse_link = [&] {
    if (no_follow) {
      problem(shown, "io", "redirect");
    } else {
      outside_hit_ = true;
      note(scanbudget::ISSUE_SYMLINK_DIR, shown);
      problem(shown, "outside_project");
    }
    return nullptr;
  };
  if (!modsearch::inside(bound, path, no_follow)) return refuse_link();
  fs::path base = bound, target = path;
  // When links are followed, both ends are replaced by their resolved forms. If the project folder
  // is itself reached through a link, comparing a resolved target with the unresolved bound would
  // fail.
  if (!no_follow) {
    auto resolved = projectenv::contained_path(bound, path);
    if (!resolved) return refuse_link();
    std::error_code ec;
    const fs::path real_bound = fs::weakly_canonical(bound, ec);
    base = ec ? bound : real_bound;
    target = *resolved;
  }
  struct stat st;
  // lstat looks at a link itself where links are not followed; stat looks at the target otherwise.
  if ((no_follow ? ::lstat(target.c_str(), &st) : ::stat(target.c_str(), &st)) != 0) {
    problem(shown, "io", failure_kind(errno));
    return nullptr;
  }
  if (scanbudget::is_placeholder(st)) {
    note(scanbudget::ISSUE_PLACEHOLDER, shown);
    problem(shown, scanbudget::ISSUE_PLACEHOLDER);
    return nullptr;
  }
  // The size is charged before the file is opened, so a file beyond the limits costs no reading. A
  // refusal is either about this one file or about the total for the scan, and the two are
  // reported differently.
  if (auto refused = budget_->charge_source(static_cast<long long>(st.st_size))) {
    if (*refused == scanbudget::ISSUE_TOO_LARGE) {
      note(scanbudget::ISSUE_TOO_LARGE, shown);
      problem(shown, "too_large");
    } else {
      note(scanbudget::ISSUE_SOURCE_BYTES, shown);
      problem(shown, scanbudget::ISSUE_SOURCE_BYTES);
    }
    return nullptr;
  }
  std::vector<std::string> parts;
  // The path is handed to the reader as single components below base: base /p and target
  // /p/pkg/a.py give {"pkg", "a.py"}. If the target is not below base, its own folder becomes the
  // base and the file name the only part.
  if (auto below = modsearch::pinned(base, target); below && *below != base) {
    for (const auto& c : target.lexically_relative(base)) parts.push_back(c.string());
  } else {
    base = target.parent_path();
    parts = {target.filename().string()};
  }
  std::string text;
  try {
    scanbudget::ReadOptions ro;
    ro.no_follow = no_follow;
    ro.max_bytes = budget_->limits().max_file_bytes;
    ro.python_source = true;
    text = scanbudget::read_regular_text(base, parts, ro);
  } catch (const std::system_error& e) {
    problem(shown, "io", failure_kind(e.code().value(), e.what()));
    return nullptr;
  }
  auto parsed = std::make_shared<Parsed>();
  parsed->tree = parse(text, shown);
  if (!parsed->tree) return nullptr;
  // The effects run here, before the caller processes the file, so new search roots are known when
  // its imports are looked up.
  if (collect_it) {
    parsed->collected = collect(parsed->root());
    collected_effects(path, shown, *parsed);
  }
  return parsed;
}

// The search-path changes of a collected file: warnings and literal roots.
void Scanner::collected_effects(const fs::path& file, const std::string& shown, const Parsed& p) {
  for (int line : p.collected.path_lines) {
    // Once set, the flag stays for the whole scan and keeps search_complete false, since the real
    // search path may differ from the computed one.
    path_modified_ = true;
    warn("sys_path_modified", shown, line);
  }
  if (!p.collected.literal_roots.empty())
    search_.add_literal_roots(file, p.collected.literal_roots, modsearch::import_sites(p.root()));
}

void Scanner::offer_origin(const std::string& name, const modsearch::Top& top) {
  // Only a strictly higher rank replaces the stored lookup, so the first of equals stays. A name
  // found beside one importer (2) and later as a regular file (3) ends with the regular file.
  const int r = rank_of(top);
  auto it = origins_.find(name);
  if (it == origins_.end() || r > it->second.rank) origins_[name] = Origin{top, r};
}

void Scanner::process(const Parsed& p, const Job& job) {
  // The entry job has no guard of its own, so its context stands in for it.
  const std::string job_guard = or_else(job.enclosing, job.ctx);
  const fs::path folder = job.path.parent_path();
  // The record is copied because the parsed file is shared and may be processed again under
  // another pair; the changes must not reach the original.
  for (ImportUse d : p.collected.dynamic) {
    d.via = job.via;
    d.enclosing = higher_guard(job_guard, or_else(d.enclosing, CONTEXT_UNCONDITIONAL));
    // In a followed file an import is no freer than the import that led there: a plain import
    // inside a module that the entry loads under try is optional. At depth 0 the collected context
    // stands.
    if (job.depth > 0) d.context = stricter(job.ctx, d.context);
    dynamic_.push_back(std::move(d));
  }
  for (ImportUse u : p.collected.uses) {
    if (job.depth > 0) {
      u.via = job.via;
      u.context = stricter(job.ctx, u.context);
      u.enclosing = higher_guard(job_guard, or_else(u.enclosing, u.context));
    }
    const std::string ctx = stricter(job.ctx, u.context);
    const std::string guard = higher_guard(job_guard, or_else(u.enclosing, u.context));
    const std::vector<std::string> parts = core::split(u.full, '.');
    // Names with an empty part, such as ".x" passed to import_module, are still recorded as uses,
    // but they cannot be looked up and are not followed.
    const bool whole = !u.full.empty() && std::none_of(parts.begin(), parts.end(), [](const std::string& s) { return s.empty(); });
    // The names are copied, and the context, guard and parts are computed above, because the next
    // line moves the record away.
    const std::vector<std::string> names = u.names;
    uses_.push_back(std::move(u));
    if (!whole) continue;
    // The importer's folder goes into the lookup, since the answer can depend on it: a file beside
    // the importer may be found as an implicit match.
    modsearch::Top top = search_.find_top(parts[0], folder);
    offer_origin(parts[0], top);
    follow_chain(top, parts, names, ctx, guard, job);
  }
  const std::string shown = job.depth == 0 ? entry_shown_ : job.via;
  for (const RelativeImport& r : p.collected.relatives) {
    // A script or top-level module has no parent package, so a relative import in it has nothing
    // to start from and is only warned about.
    if (!job.package || job.package->empty()) {
      warn("relative_import_no_package", shown, r.lineno);
      continue;
    }
    std::vector<std::string> parts = core::split(*job.package, '.');
    // One dot means the package itself, so level - 1 parts are dropped. For package a.b.c and
    // "from ..x import y", level 2 drops one part and gives a.b, then a.b.x; level 4 would drop
    // all three parts and goes beyond the top.
    const size_t drop = static_cast<size_t>(r.level - 1);
    if (drop >= parts.size()) {
      warn("relative_import_beyond_top", shown, r.lineno);
      continue;
    }
    parts.resize(parts.size() - drop);
    if (!r.module.empty())
      for (auto& part : core::split(r.module, '.')) parts.push_back(std::move(part));
    if (std::any_of(parts.begin(), parts.end(), [](const std::string& s) { return s.empty(); })) continue;
    // Relative imports go neither to uses_ nor to offer_origin: they name modules inside the
    // project, so no class is made for them, but their files are still followed.
    modsearch::Top top = search_.find_top(parts[0], folder);
    follow_chain(top, parts, r.names, stricter(job.ctx, r.context), higher_guard(job_guard, or_else(r.enclosing, r.context)),
                 job);
  }
}

void Scanner::follow_chain(const modsearch::Top& top, const std::vector<std::string>& parts,
                           const std::vector<std::string>& names, const std::string& ctx, const std::string& guard,
                           const Job& job) {
  // Builtins, shadows under the wrapper and names without a local file end here; there is nothing
  // to read.
  if (top.kind != modsearch::TOP_FOUND || !top.found) return;
  std::vector<std::pair<std::string, modsearch::Found>> chain{{parts[0], *top.found}};
  bool whole = true;
  for (size_t k = 1; k < parts.size(); ++k) {
    auto c = search_.child(chain.back().second, parts[k]);
    // A missing child ends the descent but keeps what was found: for a.b.c without c, the files of
    // a and a.b are still offered, since Python runs them before the import fails.
    if (!c) {
      whole = false;
      break;
    }
    chain.emplace_back(chain.back().first + "." + parts[k], std::move(*c));
  }
  if (whole && (chain.back().second.kind == modsearch::HIT_PACKAGE || chain.back().second.kind == modsearch::HIT_NAMESPACE)) {
    // Copied, because adding to chain in the loop may move its elements and leave a reference
    // dangling.
    const auto last = chain.back();
    for (const auto& name : names) {
      if (name == "*") continue;
      // In "from pkg import name" the name can be a submodule or a plain attribute. Without a
      // matching file it is taken as an attribute and skipped without a warning.
      if (auto c = search_.child(last.second, name)) chain.emplace_back(last.first + "." + name, std::move(*c));
    }
  }
  for (const auto& [dotted, found] : chain) offer(found, dotted, ctx, guard, job);
}

void Scanner::offer(const modsearch::Found& f, const std::string& dotted, const std::string& ctx,
                    const std::string& guard, const Job& importer) {
  // A namespace folder has no code of its own, so there is nothing to queue.
  if (f.kind == modsearch::HIT_NAMESPACE) return;
  const std::string shown = display(f.hit.path);
  if (!f.hit.blocked.empty()) {
    // The flag is set at every encounter, while the warning and the note appear once for each
    // path. Either way the search counts as incomplete.
    blocked_hit_ = true;
    if (blocked_warned_.insert(shown).second) {
      warn(f.hit.blocked == modsearch::BLOCKED_REDIRECT ? "link_not_followed" : "link_outside_project", shown);
      note(scanbudget::ISSUE_SYMLINK_DIR, shown);
    }
    return;
  }
  // Compiled modules cannot be parsed, so what they do with the entry is unknown and has to count
  // as reaching it.
  if (f.kind == modsearch::HIT_EXTENSION || f.hit.path.extension() != ".py") {
    main_reachable_ = true;
    return;
  }
  Job j;
  j.path = f.hit.path;
  j.modname = dotted;
  const bool package = f.kind == modsearch::HIT_PACKAGE;
  // The package decides how relative imports resolve: an initialiser of a.b has a.b, a module
  // a.b.c has a.b as well, and a top-level module util has none.
  if (package) j.package = dotted;
  else if (f.implicit) j.package = "";
  else j.package = dotted.rfind('.') == std::string::npos ? "" : dotted.substr(0, dotted.rfind('.'));
  j.ctx = ctx;
  j.enclosing = guard;
  j.depth = importer.depth + 1;
  j.via = shown;
  if (package) j.pkg_dir = f.hit.path.parent_path();
  queue_.push_back(std::move(j));
}

void Scanner::follow(const Job& job) {
  const std::string key = job.path.lexically_normal().string();
  const auto pair = std::make_pair(job.ctx, job.enclosing);
  // A known file is not read again, but a new pair of context and guard is processed. If a module
  // is imported first under try and later plainly, its own imports are recorded again as
  // unconditional, and classify needs that to find the least strict context.
  if (auto it = followed_.find(key); it != followed_.end()) {
    if (it->second.pairs.insert(pair).second && it->second.parsed) {
      const auto parsed = it->second.parsed;
      process(*parsed, job);
    }
    return;
  }
  // The limits apply to files not yet seen; a known file was handled above and costs no new slot.
  if (job.depth > MAX_DEPTH || attempted_ >= MAX_LOCAL_MODULES) {
    truncated_ = true;
    return;
  }
  if (budget_->stop_reason()) {
    truncated_ = true;
    return;
  }
  // The entry is made before reading, so a file that fails keeps an empty parsed pointer and is
  // not tried again. References into a std::map stay valid when other keys are added.
  FileState& state = followed_[key];
  state.pairs.insert(pair);
  ++attempted_;
  files_.insert(job.via);
  state.parsed = read_file(job.path, true);
  if (!state.parsed) return;
  const auto parsed = state.parsed;
  // All sources below the package are queued for the main pass, not just the imported ones. If
  // they cannot be listed in full, the entry counts as reachable.
  if (job.pkg_dir) {
    auto files = package_files(*job.pkg_dir);
    if (!files) main_reachable_ = true;
    else main_queue_.insert(main_queue_.end(), files->begin(), files->end());
  }
  // stem_ is the entry's module name, so this test covers files that get at the entry by name as
  // well as through the main module.
  if (unusedimports::reaches_main(parsed->root(), stem_)) main_reachable_ = true;
  queue_main(relative_targets(parsed->root(), job.path));
  process(*parsed, job);
}

void Scanner::queue_main(const std::optional<std::vector<fs::path>>& files) {
  // No list means that a target could not be resolved, which is different from an empty list: the
  // missing list counts against the unused names, the empty one does not.
  if (!files) main_reachable_ = true;
  else main_queue_.insert(main_queue_.end(), files->begin(), files->end());
}

// The .py files of a folder in name order (links and redirections only
// when they are confined regular files); nothing when it cannot be listed.
std::optional<std::vector<fs::path>> Scanner::folder_sources(const fs::path& dir) {
  const fs::path bound = search_.bound();
  auto confined = modsearch::confined_path(bound, dir, o_.no_follow);
  if (!confined) return std::nullopt;
  DIR* d = ::opendir(confined->c_str());
  if (!d) return std::nullopt;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (core::ends_with(n, ".py")) names.push_back(std::move(n));
  }
  ::closedir(d);
  // readdir returns names in no fixed order; sorting makes repeated scans give the same result.
  std::sort(names.begin(), names.end());
  std::vector<fs::path> out;
  for (const auto& n : names)
    if (modsearch::kind_of(bound, dir / n, o_.no_follow) == "file") out.push_back(dir / n);
  return out;
}

// The source files of a relative target: target.py, else its
// __init__.py, else a folder's .py files; nothing when a blocked path lies
// on the way or there is no source.
std::optional<std::vector<fs::path>> Scanner::as_module(const fs::path& target) {
  const fs::path bound = search_.bound();
  const bool nf = o_.no_follow;
  fs::path file = target;
  // The += operator adds the suffix without a separator and keeps dots in a folder name: pkg-1.2
  // becomes pkg-1.2.py, where replace_extension would cut it to pkg-1.py.
  file += ".py";
  const std::string k1 = modsearch::kind_of(bound, file, nf);
  if (k1 == "file") return std::vector<fs::path>{file};
  // The folder is examined only after the file test failed, and a block on either path gives no
  // answer instead of falling through to the next candidate.
  const std::string k2 = modsearch::kind_of(bound, target, nf);
  if (k1 == "blocked" || k2 == "blocked") return std::nullopt;
  if (k2 != "dir") return std::nullopt;
  const fs::path init = target / "__init__.py";
  const std::string k3 = modsearch::kind_of(bound, init, nf);
  if (k3 == "file") return std::vector<fs::path>{init};
  if (k3 == "blocked") return std::nullopt;
  return folder_sources(target);
}

std::optional<std::vector<fs::path>> Scanner::relative_targets(const Node* tree, const fs::path& file) {
  std::vector<fs::path> out;
  // Turns false at the first relative import that leaves the project, has an odd name or leads to
  // no source. The whole answer is then withdrawn, since a partial list would look complete.
  bool seeable = true;
  const fs::path bound = search_.bound();
  pyast::walk_breadth_first(tree, [&](const Node* n) {
    if (n->kind != Kind::ImportFrom || n->num(F::ImportFrom_f::level) == 0) return true;
    fs::path base = file.parent_path();
    // Works on folders and not on package names, unlike process. In /p/a/b.py, "from ..x import y"
    // starts at /p/a, goes up once to /p and gives the target /p/x.
    for (int64_t k = 1; k < n->num(F::ImportFrom_f::level); ++k) base = base.parent_path();
    base = base.lexically_normal();
    if (!modsearch::inside(bound, base, o_.no_follow)) {
      seeable = false;
      return false;
    }
    fs::path target = base;
    if (n->has_ident(F::ImportFrom_f::module))
      for (const auto& part : core::split(n->ident(F::ImportFrom_f::module), '.')) {
        if (!pyast::is_identifier(part)) {
          seeable = false;
          return false;
        }
        target /= part;
      }
    auto sources = as_module(target);
    if (!sources) {
      seeable = false;
      return false;
    }
    out.insert(out.end(), sources->begin(), sources->end());
    for (const Node* a : n->list(F::ImportFrom_f::names)) {
      const std::string name(a->ident(F::alias_f::name));
      if (name == "*" || !pyast::is_identifier(name)) continue;
      // A name without a source of its own is taken as an attribute of the target, so here, unlike
      // for the target itself, a missing source is no failure.
      if (auto sub = as_module(target / name)) out.insert(out.end(), sub->begin(), sub->end());
    }
    return true;
  });
  if (!seeable) return std::nullopt;
  return out;
}

// Every .py file below a package folder, links never entered.
std::optional<std::vector<fs::path>> Scanner::package_files(const fs::path& top) {
  const fs::path bound = search_.bound();
  if (modsearch::kind_of(bound, top, o_.no_follow) == "blocked") return std::nullopt;
  std::vector<fs::path> out;
  std::vector<fs::path> pending{top};
  while (!pending.empty()) {
    const fs::path dir = pending.back();
    pending.pop_back();
    // Links are refused here whatever the options say, which also keeps a link to a parent folder
    // from turning the walk into a loop.
    auto confined = modsearch::confined_path(bound, dir, true);
    if (!confined) return std::nullopt;
    DIR* d = ::opendir(confined->c_str());
    if (!d) return std::nullopt;
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(std::move(n));
    }
    ::closedir(d);
    // The folder is read completely and closed before the entries are examined, so the early
    // returns below leave no handle open.
    std::sort(names.begin(), names.end());
    std::vector<fs::path> folders;
    for (const auto& n : names) {
      struct stat st;
      if (::lstat((*confined / n).c_str(), &st) != 0) return std::nullopt;
      if (scanbudget::is_redirect(st)) {
        // Links that are not named .py are passed over, folders behind links included. A .py link
        // has to lead to a regular file within the bound; otherwise the list could not be
        // complete.
        if (!core::ends_with(n, ".py")) continue;
        if (modsearch::kind_of(bound, dir / n, o_.no_follow) != "file") return std::nullopt;
      } else if (S_ISDIR(st.st_mode)) {
        folders.push_back(dir / n);
        continue;
      } else if (!S_ISREG(st.st_mode)) {
        continue;
      }
      // Counted for files and accepted links, but not for folders, which have left the loop by
      // now. When the budget runs out the listing is dropped as a whole.
      if (!budget_->charge_entry()) return std::nullopt;
      if (core::ends_with(n, ".py")) {
        out.push_back(dir / n);
        if (static_cast<int>(out.size()) > MAX_MAIN_SCAN_FILES) return std::nullopt;
      }
    }
    // Pushed backwards so that the folder first in name order is taken next, which gives a
    // depth-first walk in a fixed order.
    for (size_t k = folders.size(); k-- > 0;) pending.push_back(folders[k]);
  }
  return out;
}

std::set<std::string> Scanner::main_pass(std::set<std::string> unused) {
  std::set<std::string> seen;
  // Files that were followed, and the entry itself, are already in followed_. follow has tested
  // those it read, so they are skipped here; both sides use the normalized path as key.
  for (const auto& [key, state] : followed_) seen.insert(key);
  // The loop goes by index because main_queue_ grows inside it, which would invalidate iterators.
  // It ends early once no candidate is left or the entry is known to be reachable.
  for (size_t k = 0; k < main_queue_.size() && !unused.empty() && !main_reachable_; ++k) {
    const fs::path file = main_queue_[k].lexically_normal();
    const std::string key = file.string();
    if (seen.count(key)) continue;
    // Beyond the file limit or the project bound nothing can be ruled out, so the pass takes the
    // cautious answer and stops.
    if (static_cast<int>(seen.size()) >= MAX_MAIN_SCAN_FILES || !modsearch::inside(search_.bound(), file, o_.no_follow)) {
      main_reachable_ = true;
      break;
    }
    seen.insert(key);
    files_.insert(display(file));
    auto parsed = read_file(file, false);
    // No flag is needed here: read_file has recorded a problem, and the test after the loop looks
    // at problems_.
    if (!parsed) break;
    auto targets = relative_targets(parsed->root(), file);
    if (!targets || unusedimports::reaches_main(parsed->root(), stem_)) {
      main_reachable_ = true;
      break;
    }
    main_queue_.insert(main_queue_.end(), targets->begin(), targets->end());
  }
  // An import may be called unused only if the whole picture was seen. One unread file, one import
  // by computed name or one blocked link could hide a use, so any of them empties the set.
  if (main_reachable_ || truncated_ || !problems_.empty() || !dynamic_.empty() || blocked_hit_ || search_.blocked_hit())
    return {};
  return unused;
}

ImportClass Scanner::classify(const std::string& name, const std::vector<const ImportUse*>& sites,
                              const std::set<std::string>& unused) {
  ImportClass c;
  c.module = name;
  // Context, lines and ways in.
  std::set<int> lines;
  std::set<std::string> via;
  bool through_local = false, dynamic_site = false;
  // Starts at the highest rank in CONTEXTS so that any site can lower it. Sites that are optional
  // (3) and unconditional (0) give unconditional: one plain import is enough to require the
  // module.
  std::string least = CONTEXT_DYNAMIC;
  for (const ImportUse* s : sites) {
    if (rank_in(CONTEXTS, s->context) < rank_in(CONTEXTS, least)) least = s->context;
    // Line numbers refer to the entry file, so only sites with an empty via add one; the others
    // name the file that holds the import.
    if (s->via.empty()) lines.insert(s->lineno);
    else {
      via.insert(s->via);
      through_local = true;
    }
    if (s->context == CONTEXT_DYNAMIC && !s->enclosing.empty()) dynamic_site = true;
  }
  c.context = least;
  c.lines.assign(lines.begin(), lines.end());
  c.via.assign(via.begin(), via.end());
  if (dynamic_site) {
    std::set<std::string> guards;
    for (const ImportUse* s : sites) guards.insert(or_else(s->enclosing, s->context));
    // Going through CONTEXTS gives the guards in rank order and without duplicates, not in the
    // order in which they were met. The list is filled only when a dynamic import is among the
    // sites.
    for (const auto& ctx : CONTEXTS)
      if (guards.count(ctx)) c.enclosing_contexts.push_back(ctx);
  }
  // The origin: the best lookup made, else a fresh one.
  modsearch::Top top;
  // The stored lookup knows the importer's folder, which the fresh one lacks. Names that process
  // could not split into whole parts have no stored lookup and take the second way.
  if (auto it = origins_.find(name); it != origins_.end()) top = it->second.top;
  else top = search_.find_top(name);
  const auto [dist, source] = map_distribution(name, o_.declared);
  const bool stdlib = search_.is_stdlib(name);
  auto kind_code = [](const modsearch::Hit& h) {
    return h.kind == modsearch::HIT_PACKAGE ? "package_with_init"
           : h.kind == modsearch::HIT_EXTENSION ? "extension_file"
                                                : "module_file";
  };
  auto shadow_stdlib = [&] { c.shadowing = BUCKET_STDLIB; };
  // 1. Built in, frozen or preloaded.
  if (top.kind == modsearch::TOP_BUILTIN || top.kind == modsearch::TOP_FROZEN || top.kind == modsearch::TOP_PRELOADED) {
    c.bucket = BUCKET_STDLIB;
    c.resolution_status = "resolved";
    if (top.kind == modsearch::TOP_BUILTIN) {
      c.origin_kind = "built-in";
      c.evidence = {"builtin_module"};
    } else if (top.kind == modsearch::TOP_FROZEN) {
      c.origin_kind = "frozen";
      c.evidence = {"frozen_module"};
    } else {
      c.origin_kind = "stdlib";
      c.evidence = {"preloaded_stdlib"};
    }
    // The local file is reported as shadowing even though it is not used, because the interpreter
    // takes its own module first.
    if (top.ignored_local) {
      add_once(c.warnings, "local_file_never_imported");
      shadow_stdlib();
    }
    return c;
  }
  // Points into the local variable top, so it holds only within this call.
  const modsearch::Found* found = top.found ? &*top.found : nullptr;
  // 2. A local file in the place of a standard module, under the wrapper.
  if (top.kind == modsearch::TOP_WRAPPER_SHADOW && found) {
    c.bucket = BUCKET_LOCAL;
    c.local_path = display(found->hit.path);
    c.origin_kind = found->hit.kind == modsearch::HIT_EXTENSION ? "extension" : "project-local";
    c.resolution_status = "ambiguous";
    c.evidence = {"exact_name_match"};
    shadow_stdlib();
    c.warnings = {"local_shadows_stdlib_in_wrapper"};
    if (found->hit.kind == modsearch::HIT_EXTENSION && !search_.finder().suffixes_known()) ext_unconfirmed_ = true;
    return c;
  }
  // Namespace folders are not regular hits and pass this test by; they come after the standard
  // library in case 6.
  if (top.kind == modsearch::TOP_FOUND && found && found->hit.regular()) {
    const modsearch::Hit& hit = found->hit;
    // 3. Behind a link that is not followed.
    if (!hit.blocked.empty()) {
      const char* code = hit.blocked == modsearch::BLOCKED_REDIRECT ? "link_not_followed" : "link_outside_project";
      // The file behind the link was not read, so the name alone decides, by the standard table or
      // the distribution mapping, and the status stays unverified.
      if (stdlib) {
        c.bucket = BUCKET_STDLIB;
        c.origin_kind = "stdlib";
      } else {
        c.bucket = dist.empty() ? BUCKET_UNKNOWN : BUCKET_THIRD_PARTY;
        c.distribution = dist;
        c.resolution_source = source;
        c.origin_kind = "unresolved";
      }
      c.resolution_status = "unverified";
      c.evidence = {code};
      c.warnings = {code};
      return c;
    }
    // 4. A local module.
    c.bucket = BUCKET_LOCAL;
    c.local_path = display(hit.path);
    c.origin_kind = hit.kind == modsearch::HIT_EXTENSION ? "extension" : "project-local";
    c.resolution_status = "resolved";
    if (found->implicit) {
      c.evidence.push_back("sibling_dir_of_importer");
      add_once(c.warnings, "implicit_sibling_import");
      c.resolution_status = "unverified";
    } else if (hit.root) {
      // The tag of the root that held the file names the reason; a root that is neither script
      // folder, project root nor working directory came from a literal path.
      const std::string& tag = hit.root->tag;
      c.evidence.push_back(tag == modsearch::TAG_SCRIPT_DIR     ? "sys_path_script_dir"
                           : tag == modsearch::TAG_PROJECT_ROOT ? "sys_path_project_root"
                           : tag == modsearch::TAG_CWD          ? "sys_path_cwd"
                                                                : "sys_path_literal");
      if (!hit.root->confirmed) {
        add_once(c.warnings, "path_not_confirmed");
        c.resolution_status = "unverified";
      }
    }
    c.evidence.push_back(kind_code(hit));
    c.evidence.push_back("exact_name_match");
    // An extension file matched only by guessed suffixes might not load in the real interpreter.
    // The flag also makes the whole search incomplete.
    if (hit.kind == modsearch::HIT_EXTENSION && !search_.finder().suffixes_known()) {
      add_once(c.warnings, "extension_suffix_not_confirmed");
      if (c.resolution_status == "resolved") c.resolution_status = "unverified";
      ext_unconfirmed_ = true;
    }
    if (stdlib) {
      shadow_stdlib();
      // The local file wins unless the target interpreter has the module built in, in which case
      // the file would be ignored. Only a resolved status is changed, so an earlier unverified one
      // stays.
      if (ambiguous_builtins_.count(name) && c.resolution_status == "resolved") {
        c.resolution_status = "ambiguous";
        add_once(c.warnings, "may_shadow_builtin");
      }
    } else if (!dist.empty()) {
      c.shadowing = BUCKET_THIRD_PARTY;
    }
    return c;
  }
  // 5. A standard-library name.
  if (stdlib) {
    c.bucket = BUCKET_STDLIB;
    c.origin_kind = "stdlib";
    c.resolution_status = "resolved";
    c.evidence = {"stdlib_name_table"};
    if (top.ns_ignored) add_once(c.warnings, "local_namespace_dir_ignored");
    if (top.root_after_stdlib) {
      add_once(c.warnings, "local_file_never_imported");
      shadow_stdlib();
    }
    return c;
  }
  // 6. A namespace folder.
  if (top.kind == modsearch::TOP_FOUND && found) {
    c.bucket = BUCKET_LOCAL;
    c.local_path = display(found->hit.path);
    c.distribution = dist;
    c.resolution_source = source;
    c.origin_kind = "namespace";
    c.resolution_status = "ambiguous";
    c.evidence = {"namespace_dir", "exact_name_match"};
    c.warnings = {"namespace_may_be_overridden"};
    return c;
  }
  // 7. Nothing local.
  if (top.near_miss) {
    c.evidence.push_back("case_mismatch_rejected");
    add_once(c.warnings, "name_differs_in_case_from_file");
  }
  c.evidence.push_back(source == depresolve::SOURCE_PROJECT_DECLARED ? "mapped_by_project_declared"
                       : source == depresolve::SOURCE_CURATED        ? "mapped_by_curated"
                                                                     : "no_provider_found");
  c.origin_kind = "unresolved";
  c.resolution_status = dist.empty() ? "unresolved" : "unverified";
  const std::vector<std::string> alternatives = depresolve::distribution_alternatives(name);
  // Metadata is consulted if installed distributions were given or if several distributions could
  // provide the name. With neither, the mapping above is all there is.
  if (o_.dists || alternatives.size() > 1) {
    const std::string curated = depresolve::curated_distribution(name).value_or("");
    const distmeta::Resolution r = distmeta::resolve_module(o_.dists, name, o_.declared, curated, alternatives);
    // Tells whether something was really found installed. Only then may an ambiguous or unverified
    // answer claim site-packages as its origin.
    bool installed_evidence = core::contains(r.evidence, distmeta::EVIDENCE_PRESENT_NO_METADATA);
    for (const auto& cand : r.candidates)
      if (core::json_str(cand, "source") == distmeta::CANDIDATE_INSTALLED) installed_evidence = true;
    if (r.kind == distmeta::KIND_CONFIRMED) {
      c.origin_kind = "site-packages";
      c.resolution_status = "resolved";
    } else if (r.kind == distmeta::KIND_EDITABLE) {
      c.origin_kind = "editable";
      c.resolution_status = "unsupported";
    } else if (r.kind == distmeta::KIND_UNSUPPORTED) {
      c.origin_kind = "site-packages";
      c.resolution_status = "unsupported";
    } else if (r.kind == distmeta::KIND_AMBIGUOUS || r.kind == distmeta::KIND_UNVERIFIED) {
      if (installed_evidence) c.origin_kind = "site-packages";
      // The kind is stored as the status, so the texts of these two kinds have to be entries of
      // STATUSES.
      c.resolution_status = r.kind;
    }
    for (const auto& e : r.evidence) add_once(c.evidence, e);
    c.distribution_candidates = r.candidates;
    c.selected_distribution = r.selected;
    c.observed_distribution = r.observed_distribution;
    c.observed_version = r.observed_version;
    c.declared_requirement = r.declared_requirement;
    c.declared_constraint = r.declared_constraint;
    c.distribution_provenance = r.provenance;
    c.distribution_status = r.status;
    c.compatibility = r.compatibility;
  }
  // The bucket follows the mapped distribution and not the one selected from metadata. A name that
  // metadata alone can explain therefore stays unknown and carries the finding in its own fields.
  c.bucket = dist.empty() ? BUCKET_UNKNOWN : BUCKET_THIRD_PARTY;
  c.distribution = dist;
  c.resolution_source = source;
  // Only names that reach this last case can be marked unused. An import in a followed local file
  // rules it out, because the unused set describes the entry alone.
  c.unused = unused.count(name) && !through_local;
  return c;
}

// The plain top-level names of extra imports, distinct, in order.
std::vector<std::string> extra_names(const std::vector<std::string>& given) {
  // Keywords have the form of an identifier but cannot name a module in an import statement, so
  // they need a list of their own.
  static const std::set<std::string> KEYWORDS = {
      "False", "None",   "True",    "and",      "as",   "assert", "async",  "await", "break",
      "class", "continue", "def",   "del",      "elif", "else",   "except", "finally", "for",
      "from",  "global", "if",      "import",   "in",   "is",     "lambda", "nonlocal", "not",
      "or",    "pass",   "raise",   "return",   "try",  "while",  "with",   "yield"};
  std::vector<std::string> out;
  for (const auto& n : given)
    if (pyast::is_identifier(n) && !KEYWORDS.count(n) && !core::contains(out, n)) out.push_back(n);
  return out;
}

ScanResult Scanner::run() {
  const bool module_entry = o_.entry.kind == "module";
  const fs::path project = search_.project();
  Job entry_job;
  entry_job.ctx = CONTEXT_UNCONDITIONAL;
  entry_job.depth = 0;
  std::string entry_shown;
  std::shared_ptr<const Parsed> entry;
  std::unique_ptr<pyast::Tree> given_tree;
  bool collected_entry = false;
  // Extra imports apply to script entries; for a module entry the list stays empty.
  const std::vector<std::string> extras = module_entry ? std::vector<std::string>{} : extra_names(o_.extra_imports);
  auto add_extras = [&](Collected& c) {
    for (const auto& name : extras)
      c.uses.push_back({name, name, CONTEXT_UNCONDITIONAL, 1, "", {}, CONTEXT_UNCONDITIONAL});
  };
  if (module_entry) {
    std::optional<modsearch::EntryModule> found;
    // The working directory has to be set before the lookup, because the module is searched from
    // there. If it is refused there is no lookup, and the module is reported as not found.
    if (search_.use_module_cwd(o_.entry.cwd, o_.entry.cwd_mode)) found = search_.module_entry(o_.entry.module);
    for (const auto& w : search_.warnings()) warn(w);
    if (!found) {
      warn("module_not_found");
      problem("", "module_not_found");
    } else {
      stem_ = found->stem;
      entry_job.path = found->file;
      entry_job.package = found->package;
      entry_shown = display(found->file);
      files_.insert(entry_shown);
      // The packages on the way run their initialisers before the entry.
      std::string dotted;
      for (const auto& pkg : found->packages) {
        const std::string name = pkg.hit.path.parent_path().filename().string();
        dotted = dotted.empty() ? name : dotted + "." + name;
        // These jobs wait in the queue until the entry has been processed. The entry job has depth
        // 0, so they get depth 1.
        offer(pkg, dotted, CONTEXT_UNCONDITIONAL, CONTEXT_UNCONDITIONAL, entry_job);
      }
      entry = read_file(found->file, true);
      collected_entry = entry != nullptr;
    }
  } else {
    const std::string posix = fs::path(script_).generic_string();
    entry_shown = posix;
    stem_ = fs::path(script_).stem().string();
    // Called even when a tree was supplied, because it sets up the search for the script's folder.
    // Its answer matters only if the file itself has to be read.
    const bool inside = search_.use_script(script_);
    entry_job.path = (project / script_).lexically_normal();
    files_.insert(posix);
    if (o_.tree) {
      auto p = std::make_shared<Parsed>();
      p->collected = collect(o_.tree);
      add_extras(p->collected);
      collected_effects(entry_job.path, posix, *p);
      entry = p;
      collected_entry = true;
    } else if (!inside) {
      problem(posix, "outside_project");
    } else {
      // The candidate version of a validation run stands in for the file.
      if (auto shadow = shadowscript::lookup_active(project.string(), script_)) {
        try {
          scanbudget::ReadOptions ro;
          ro.max_bytes = budget_->limits().max_file_bytes;
          const fs::path real(*shadow);
          const std::string text =
              scanbudget::read_regular_text(real.parent_path(), {real.filename().string()}, ro);
          pyast::ParseResult r = pyast::parse_text(text);
          if (r.ok()) {
            auto p = std::make_shared<Parsed>();
            p->tree = std::move(r.tree);
            p->collected = collect(p->root());
            add_extras(p->collected);
            collected_effects(entry_job.path, posix, *p);
            entry = p;
            collected_entry = true;
          }
        } catch (const std::system_error&) {
        }
      }
      if (!entry) {
        // Collecting is switched off in this call so that it happens once, below, with the extras
        // added.
        auto p = read_file(entry_job.path, false);
        if (p) {
          // Dropping const is valid because read_file creates the object as non-const, and this
          // pointer is still its only holder.
          auto q = std::const_pointer_cast<Parsed>(p);
          q->collected = collect(q->root());
          add_extras(q->collected);
          collected_effects(entry_job.path, posix, *q);
          entry = q;
          collected_entry = true;
        }
      }
    }
  }
  // Set before process runs, which takes the path for its warnings from here.
  entry_shown_ = entry_shown;
  std::set<std::string> unused;
  if (collected_entry) {
    const Node* tree = o_.tree ? o_.tree : entry->root();
    unused = unusedimports::unused_imports(tree);
    // The caller asked for the extras, so they must not come out as unused even if the script
    // imports them without using them.
    for (const auto& e : extras) unused.erase(e);
    queue_main(relative_targets(tree, entry_job.path));
    // The entry counts as followed under its own pair.
    FileState& state = followed_[entry_job.path.lexically_normal().string()];
    // The guard is empty here, while a queued job carries a filled one. If a local module imports
    // the entry, the pair is new and the entry is processed once more as an imported file, without
    // being read again.
    state.pairs.insert({CONTEXT_UNCONDITIONAL, ""});
    state.parsed = entry;
    process(*entry, entry_job);
  }
  // First in, first out, so files are met by rising depth and the depth limit applies to the
  // shortest way to a file. The job is moved out before follow runs, since follow adds to the
  // queue.
  while (!queue_.empty()) {
    Job job = std::move(queue_.front());
    queue_.pop_front();
    follow(job);
  }
  unused = main_pass(std::move(unused));
  // Group by name and classify.
  std::map<std::string, std::vector<const ImportUse*>> groups;
  for (const auto& u : uses_)
    if (!u.module.empty()) groups[u.module].push_back(&u);
  ScanResult r;
  for (const auto& [name, sites] : groups) r.classes.push_back(classify(name, sites, unused));
  r.uses = std::move(uses_);
  r.dynamic = std::move(dynamic_);
  r.problems = std::move(problems_);
  r.truncated = truncated_;
  r.files.assign(files_.begin(), files_.end());
  r.files.erase(std::remove(r.files.begin(), r.files.end(), std::string()), r.files.end());
  for (const auto& root : search_.roots()) {
    const std::string shown = display(root.path);
    // The project folder itself can have an empty display path and is shown as a dot.
    r.search_roots.push_back({{"path", shown.empty() ? "." : shown}, {"tag", root.tag}, {"confirmed", root.confirmed}});
  }
  const bool roots_confirmed =
      std::all_of(search_.roots().begin(), search_.roots().end(), [](const modsearch::Root& x) { return x.confirmed; });
  // Evaluated after classify, which can still set ext_unconfirmed_. A single unconfirmed root,
  // blocked link, path change or spent budget makes the search incomplete, while a syntax problem
  // alone does not.
  r.search_complete = roots_confirmed && !search_.cwd_refused() && search_.finder().unreadable().empty() &&
                      !blocked_hit_ && !search_.blocked_hit() && !outside_hit_ && !path_modified_ &&
                      !budget_->stopped() && !truncated_ && !ext_unconfirmed_;
  r.warnings = std::move(warnings_);
  r.issues = budget_->issues();
  return r;
}

}  // namespace

// Each call builds its own Scanner, so scans share no state except a budget that the caller passes
// to several of them.
ScanResult scan(const fs::path& root, const std::string& script, const ScanOptions& options) {
  Scanner s(root, script, options);
  return s.run();
}

}  // namespace quorvel::importscan
