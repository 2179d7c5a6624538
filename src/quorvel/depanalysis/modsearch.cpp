/*
 * Works out from the file system and the syntax tree which file an import would load, without
 * running any Python. Path helpers keep lookups inside a bounding folder, an evaluator turns
 * expressions built on `__file__` into folder segments, and Finder reads and caches folder
 * listings. ModuleSearch keeps an ordered list of roots and resolves names against it through
 * Finder. Call use_script or use_module_cwd first, since both clear the roots, then
 * add_literal_roots, and only then look up names. Answers are cached by name, so a change of roots
 * or bound must drop that cache.
 */
#include "quorvel/depanalysis/modsearch.h"

#include "core/strutil.h"
#include "quorvel/base/config.h"
#include "quorvel/depanalysis/depresolve.h"
#include "quorvel/depanalysis/stdlibnames.h"
#include "quorvel/envs/projectenv.h"
#include "quorvel/pyast/unicode.h"
#include "quorvel/pyast/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <regex>

namespace quorvel::modsearch {

using pyast::Kind;
using pyast::Node;

// Compared with the dotted text of the called function. Import aliases are not resolved, so a
// wrapper called under another name is not recognised.
const std::vector<std::string> PATH_WRAPPERS = {"str",         "Path",     "abspath",          "PurePath",
                                                "realpath",    "pathlib.Path", "os.path.abspath", "os.path.realpath"};
// Calls that can bind a name without an assignment in the syntax tree. A single one anywhere in a
// module makes dir_consts give up on all its constants.
const std::vector<std::string> NAMESPACE_WRITERS = {"eval", "exec", "vars", "locals", "globals", "setattr", "__import__"};

namespace {

// Absolute and lexically normal, without a trailing separator; links are
// not resolved. Paths compare as they are on this platform.
fs::path abs_norm(const fs::path& p) {
  std::error_code ec;
  fs::path a = fs::absolute(p, ec);
  // If the absolute form cannot be had, the path is normalised as given, so the result may then
  // still be relative.
  return fs::path(config::normal_path((ec ? p : a).string()));
}

// The components of `p` below `base` by text ("" and "." dropped, ".."
// kept), or nothing when `p` is not `base` or below it.
std::optional<std::deque<std::string>> parts_below(const fs::path& base, const std::string& p) {
  const std::string b = base.string();
  std::string rest;
  if (p == b) return std::deque<std::string>{};
  // The separator is part of the prefix so that /a/bc does not pass as below /a/b. The root folder
  // already ends in one, and adding another would match nothing.
  const std::string prefix = b == "/" ? "/" : b + "/";
  if (!core::starts_with(p, prefix)) return std::nullopt;
  rest = p.substr(prefix.size());
  std::deque<std::string> out;
  for (auto& part : core::split(rest, '/'))
    if (!part.empty() && part != ".") out.push_back(part);
  return out;
}

// Text only: a link below `base` that points elsewhere still counts as under it. Use confined_path
// or inside where links matter.
bool lexically_under(const fs::path& base, const fs::path& p) { return pinned(base, p).has_value(); }

std::optional<std::string> read_link(const fs::path& p) {
  std::string buf(4096, '\0');
  for (;;) {
    ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    // readlink cuts a long target without an error, so a result that fills the buffer may be
    // incomplete. Only a shorter one is accepted; otherwise the buffer doubles and the link is
    // read again.
    if (static_cast<size_t>(n) < buf.size()) return buf.substr(0, static_cast<size_t>(n));
    if (buf.size() > 65536) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

// The confined form of `path` when it is inside `bound`.
std::optional<fs::path> confined_inside(const fs::path& bound, const fs::path& path, bool no_follow) {
  // This test has to come first, because confined_path hands back a path outside the bound
  // unchanged instead of refusing it.
  if (!lexically_under(bound, path)) return std::nullopt;
  auto c = confined_path(bound, path, no_follow);
  if (!c || !projectenv::within(bound, *c)) return std::nullopt;
  return c;
}

}  // namespace

// -------------------------------------------------------- confinement

std::optional<fs::path> confined_path(const fs::path& bound_in, const fs::path& path_in, bool no_follow) {
  // Walks the path one component at a time and follows symbolic links by hand, so that each step
  // can be checked against the bound. Gives the path with its links replaced, or nothing when a
  // link leaves the bound, cannot be read, or may not be followed. A path not below `bound` by
  // text comes back normalised but unchecked, so callers that need containment must test for it
  // themselves.
  const fs::path bound = abs_norm(bound_in), path = abs_norm(path_in);
  std::optional<fs::path> resolved_bound;
  {
    std::error_code ec;
    fs::path r = fs::weakly_canonical(bound, ec);
    // Set only when the bound is itself reached through a link. An absolute link target may be
    // written with either form of the bound, and both have to be recognised.
    if (!ec && !r.empty() && abs_norm(r) != bound) resolved_bound = abs_norm(r);
  }
  auto rest = parts_below(bound, path.string());
  if (!rest) return path;
  std::deque<std::string> queue = std::move(*rest);
  fs::path anchor = bound, cur = bound;
  int hops = 0;
  while (!queue.empty()) {
    std::string c = std::move(queue.front());
    queue.pop_front();
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      // The paths were normalised above, so `..` comes from a link target. With bound /w, a link
      // /w/d/a to `../x` leads to /w/x, while a link /w/a to `../x` would climb above /w and is
      // refused.
      if (cur == anchor) return std::nullopt;
      cur = cur.parent_path();
      continue;
    }
    const fs::path next = cur / c;
    struct stat st;
    if (::lstat(next.c_str(), &st) != 0) {
      // A missing path is a valid answer, which kind_of later reports as "missing". Other errors,
      // such as a denied permission, leave the place unknown and are refused.
      if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
      // Nothing to follow below a missing component.
      fs::path out = next;
      for (const auto& q : queue) out /= q;
      return out;
    }
    if (!scanbudget::is_redirect(st)) {
      cur = next;
      continue;
    }
    // The hop count covers the whole walk, not one component, so links that point at each other
    // end here instead of looping. A redirect that is not a symbolic link is refused even when
    // links may be followed.
    if (no_follow || !scanbudget::is_symlink(st) || ++hops > MAX_LINK_HOPS) return std::nullopt;
    auto target = read_link(next);
    if (!target || target->empty()) return std::nullopt;
    std::deque<std::string> more;
    if ((*target)[0] == '/') {
      std::optional<std::deque<std::string>> below = parts_below(bound, *target);
      fs::path base = bound;
      if (!below && resolved_bound) {
        below = parts_below(*resolved_bound, *target);
        base = *resolved_bound;
      }
      if (!below) return std::nullopt;
      // An absolute target restarts the walk at the form of the bound it was written with. The
      // anchor moves along with it, or the check for `..` would compare against the other form and
      // miss the edge.
      anchor = base;
      cur = base;
      more = std::move(*below);
    } else {
      for (auto& part : core::split(*target, '/')) more.push_back(part);
    }
    // The target's parts go before the components still waiting. `cur` has not moved onto the
    // link, so a relative target is read from the folder that holds it.
    queue.insert(queue.begin(), more.begin(), more.end());
  }
  return cur;
}

bool inside(const fs::path& bound, const fs::path& path, bool no_follow) {
  return confined_inside(abs_norm(bound), abs_norm(path), no_follow).has_value();
}

// "blocked" covers both a path that confinement refuses and one that cannot be examined; "missing"
// is kept for a path that is plainly not there.
std::string kind_of(const fs::path& bound, const fs::path& path, bool no_follow) {
  auto c = confined_path(bound, path, no_follow);
  if (!c) return "blocked";
  struct stat st;
  if (::stat(c->c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR ? "missing" : "blocked";
  if (S_ISDIR(st.st_mode)) return "dir";
  if (S_ISREG(st.st_mode)) return "file";
  return "other";
}

// Gives the normalised path when it is the bound or below it by text. The disk is not consulted,
// so the path need not exist.
std::optional<fs::path> pinned(const fs::path& bound, const fs::path& path) {
  const fs::path b = abs_norm(bound), p = abs_norm(path);
  if (p == b) return b;
  const std::string bs = b.string();
  if (core::starts_with(p.string(), bs == "/" ? "/" : bs + "/")) return p;
  return std::nullopt;
}

std::string rel(const fs::path& project, const fs::path& path) {
  const fs::path b = abs_norm(project), p = abs_norm(path);
  if (p == b) return "";
  // A path outside the project is reduced to its last component, so reports do not carry its full
  // location.
  if (!lexically_under(b, p)) return p.filename().string();
  return p.lexically_relative(b).generic_string();
}

// --------------------------------------------------- literal folders

namespace {

bool is_name(const Node* n, std::string_view id) {
  return n && n->kind == Kind::Name && n->ident(pyast::Name_f::id) == id;
}

const pyast::Value* constant(const Node* n) {
  return n && n->kind == Kind::Constant ? n->value(pyast::Constant_f::value) : nullptr;
}

// Gives text only for a chain of attributes that starts at a plain name, such as `os.path.join`. A
// chain that starts at a call, as in `Path(__file__).parent`, gives nothing.
std::optional<std::string> dotted_name(const Node* n) {
  if (!n) return std::nullopt;
  if (n->kind == Kind::Name) return std::string(n->ident(pyast::Name_f::id));
  if (n->kind == Kind::Attribute) {
    auto head = dotted_name(n->node(pyast::Attribute_f::value));
    if (!head) return std::nullopt;
    return *head + "." + std::string(n->ident(pyast::Attribute_f::attr));
  }
  return std::nullopt;
}

// The three kinds of value a literal folder expression works on.
struct LVal {
  // File stands for `__file__` itself and carries no data. String is useful only as a part to join
  // on, since by itself it has no known folder to start from.
  enum class Type { File, Folder, String } type;
  std::vector<std::string> segs;  // Folder: relative to the file's folder
  std::string text;               // String
};

std::optional<LVal> parent_of(const std::optional<LVal>& v) {
  if (!v) return std::nullopt;
  if (v->type == LVal::Type::File) return LVal{LVal::Type::Folder, {}, ""};
  if (v->type == LVal::Type::Folder) {
    LVal out = *v;
    // The `..` is appended and not folded, because an empty list already means the file's own
    // folder. So dirname(dirname(__file__)) goes from File to [] to [".."].
    out.segs.push_back("..");
    return out;
  }
  return std::nullopt;
}

bool absolute_text(const std::string& s) {
  if (s.empty()) return false;
  // Backslashes and drive letters count as absolute on this platform too, so a script written for
  // Windows is not read as naming a relative folder.
  if (s[0] == '/' || s[0] == '\\') return true;
  return s.size() >= 2 && s[1] == ':' && std::isalpha(static_cast<unsigned char>(s[0]));
}

// The folder `base` with a relative string's parts appended.
std::optional<LVal> joined(const LVal& base, const std::optional<LVal>& part) {
  // Joining an absolute part would make Python drop the base, so it is refused. One part that
  // cannot be evaluated makes the whole join fail.
  if (base.type != LVal::Type::Folder || !part || part->type != LVal::Type::String || absolute_text(part->text))
    return std::nullopt;
  LVal out = base;
  std::string cur;
  auto flush = [&] {
    if (!cur.empty() && cur != ".") out.segs.push_back(cur);
    cur.clear();
  };
  // Both separators split the text, and empty parts and "." are dropped while ".." stays:
  // "lib//./x" adds "lib" and "x".
  for (char c : part->text) {
    if (c == '/' || c == '\\') flush();
    else cur += c;
  }
  flush();
  return out;
}

bool before(std::pair<int, int> a, std::pair<int, int> b) { return a < b; }

// `position` is the line and column where the expression is used; a constant counts only if it was
// assigned before that. Each nested call passes a greater depth, so a deep expression ends with no
// value instead of exhausting the stack.
std::optional<LVal> eval(const Node* n, const DirConsts* consts, std::pair<int, int> position, int depth) {
  if (!n || depth > MAX_DIR_EXPR_DEPTH) return std::nullopt;
  const int d = depth + 1;
  switch (n->kind) {
    case Kind::Name: {
      std::string_view id = n->ident(pyast::Name_f::id);
      if (id == "__file__") return LVal{LVal::Type::File, {}, ""};
      if (!consts) return std::nullopt;
      auto it = consts->find(std::string(id));
      if (it == consts->end()) return std::nullopt;
      const std::pair<int, int> at{it->second.line, it->second.col};
      if (!before(at, position)) return std::nullopt;
      // The constant's value is evaluated at the constant's own position, so each lookup goes
      // strictly backwards. With `A = A / "x"` the inner A is not before itself and gives nothing,
      // so there is no endless recursion.
      return eval(it->second.value, consts, at, d);
    }
    case Kind::Constant: {
      const pyast::Value* v = constant(n);
      if (v && v->type == pyast::Value::Type::Str) return LVal{LVal::Type::String, {}, std::string(v->text.view())};
      return std::nullopt;
    }
    case Kind::Call: {
      // A keyword argument could change what the call returns, so such a call is not interpreted.
      if (!n->list(pyast::Call_f::keywords).empty()) return std::nullopt;
      const auto& args = n->list(pyast::Call_f::args);
      const Node* func = n->node(pyast::Call_f::func);
      auto name = dotted_name(func);
      auto file_or_folder = [](const std::optional<LVal>& v) {
        return v && (v->type == LVal::Type::File || v->type == LVal::Type::Folder);
      };
      if (name && core::contains(PATH_WRAPPERS, *name)) {
        if (args.size != 1) return std::nullopt;
        auto v = eval(args[0], consts, position, d);
        // A wrapper keeps the kind of its argument: Path(__file__) is still the file. A bare
        // string is refused, because its folder would depend on the working directory.
        return file_or_folder(v) ? v : std::nullopt;
      }
      if (name && (*name == "os.path.dirname" || *name == "dirname")) {
        if (args.size != 1) return std::nullopt;
        return parent_of(eval(args[0], consts, position, d));
      }
      if (name && (*name == "os.path.join" || *name == "join")) {
        if (args.empty()) return std::nullopt;
        auto v = eval(args[0], consts, position, d);
        // The first argument must already be a folder, so join(__file__, "x") gives nothing. With
        // a folder as its one argument the loop does not run and the folder comes back as it is.
        if (!v || v->type != LVal::Type::Folder) return std::nullopt;
        for (size_t k = 1; k < args.size && v; ++k) v = joined(*v, eval(args[k], consts, position, d));
        return v;
      }
      if (func->kind == Kind::Attribute && args.empty()) {
        std::string_view attr = func->ident(pyast::Attribute_f::attr);
        if (attr == "resolve" || attr == "absolute") {
          auto v = eval(func->node(pyast::Attribute_f::value), consts, position, d);
          return file_or_folder(v) ? v : std::nullopt;
        }
      }
      return std::nullopt;
    }
    case Kind::Attribute:
      if (n->ident(pyast::Attribute_f::attr) != "parent") return std::nullopt;
      return parent_of(eval(n->node(pyast::Attribute_f::value), consts, position, d));
    case Kind::Subscript: {
      const Node* target = n->node(pyast::Subscript_f::value);
      const pyast::Value* k = constant(n->node(pyast::Subscript_f::slice));
      if (target->kind != Kind::Attribute || target->ident(pyast::Attribute_f::attr) != "parents" || !k ||
          k->type != pyast::Value::Type::Int || k->big || k->i < 0 || k->i > MAX_PARENTS_INDEX)
        return std::nullopt;
      auto v = eval(target->node(pyast::Attribute_f::value), consts, position, d);
      // Runs one time more than the index, because parents[0] is already the parent. For the file,
      // parents[0] gives [] and parents[1] gives [".."].
      for (int64_t i = 0; i <= k->i && v; ++i) v = parent_of(v);
      return v;
    }
    case Kind::BinOp: {
      if (n->node(pyast::BinOp_f::op)->kind != Kind::Div) return std::nullopt;
      auto left = eval(n->node(pyast::BinOp_f::left), consts, position, d);
      if (!left) return std::nullopt;
      // The right side has to be a relative string, as in `Path(__file__).parent / "lib"`; joined
      // refuses the rest.
      return joined(*left, eval(n->node(pyast::BinOp_f::right), consts, position, d));
    }
    default: return std::nullopt;
  }
}

}  // namespace

// Collects module-level constants whose value can be relied on wherever they are used later. The
// first pass counts bindings over the whole tree, the second takes simple top-level assignments to
// names bound exactly once. A name that is in doubt is left out, which costs a search folder but
// does not invent one.
DirConsts dir_consts(const Node* module) {
  DirConsts out;
  if (!module || module->kind != Kind::Module) return out;
  std::map<std::string, int> bindings;
  std::set<std::string> declared;  // global or nonlocal somewhere
  bool unpredictable = false;
  auto bind = [&](std::string_view name) { ++bindings[std::string(name)]; };
  pyast::walk_breadth_first(module, [&](const Node* n) {
    switch (n->kind) {
      case Kind::Name: {
        Kind ctx = n->node(pyast::Name_f::ctx)->kind;
        // Scope is ignored: a function's local variable with the same name also counts and
        // disqualifies the constant. `del` counts as a binding because the name may be gone
        // afterwards.
        if (ctx == Kind::Store || ctx == Kind::Del) bind(n->ident(pyast::Name_f::id));
        break;
      }
      case Kind::Import:
        for (const Node* a : n->list(pyast::Import_f::names)) {
          // `import a.b` binds `a`, so the name is cut at the first dot. With an alias, the alias
          // is what gets bound.
          if (a->has_ident(pyast::alias_f::asname)) bind(a->ident(pyast::alias_f::asname));
          else bind(a->ident(pyast::alias_f::name).substr(0, a->ident(pyast::alias_f::name).find('.')));
        }
        break;
      case Kind::ImportFrom:
        for (const Node* a : n->list(pyast::ImportFrom_f::names)) {
          // A star import can rebind names that cannot be known here, so it discards every
          // constant of the module.
          if (a->ident(pyast::alias_f::name) == "*") unpredictable = true;
          bind(a->has_ident(pyast::alias_f::asname) ? a->ident(pyast::alias_f::asname) : a->ident(pyast::alias_f::name));
        }
        break;
      case Kind::FunctionDef: case Kind::AsyncFunctionDef: bind(n->ident(pyast::FunctionDef_f::name)); break;
      case Kind::ClassDef: bind(n->ident(pyast::ClassDef_f::name)); break;
      case Kind::ExceptHandler:
        if (n->has_ident(pyast::ExceptHandler_f::name)) bind(n->ident(pyast::ExceptHandler_f::name));
        break;
      case Kind::MatchAs:
        if (n->has_ident(pyast::MatchAs_f::name)) bind(n->ident(pyast::MatchAs_f::name));
        break;
      case Kind::MatchStar:
        if (n->has_ident(pyast::MatchStar_f::name)) bind(n->ident(pyast::MatchStar_f::name));
        break;
      case Kind::MatchMapping:
        if (n->has_ident(pyast::MatchMapping_f::rest)) bind(n->ident(pyast::MatchMapping_f::rest));
        break;
      // A name declared global or nonlocal may be assigned from within a function at a time the
      // source order does not show.
      case Kind::Global: case Kind::Nonlocal:
        for (const auto& name : n->idents(pyast::Global_f::names)) declared.insert(std::string(name.view()));
        break;
      case Kind::Call: {
        const Node* f = n->node(pyast::Call_f::func);
        if (f->kind == Kind::Name && core::contains(NAMESPACE_WRITERS, f->ident(pyast::Name_f::id))) unpredictable = true;
        break;
      }
      default: break;
    }
    return true;
  });
  if (unpredictable) return out;
  // Looks at the module's own statements and not into blocks. An assignment inside an `if` was
  // counted above but supplies no constant, as it may not run.
  for (const Node* s : module->list(pyast::Module_f::body)) {
    const Node* target = nullptr;
    const Node* value = nullptr;
    if (s->kind == Kind::Assign && s->list(pyast::Assign_f::targets).size == 1) {
      target = s->list(pyast::Assign_f::targets)[0];
      value = s->node(pyast::Assign_f::value);
    } else if (s->kind == Kind::AnnAssign) {
      target = s->node(pyast::AnnAssign_f::target);
      value = s->node(pyast::AnnAssign_f::value);
    }
    // An annotation without a value, `x: str`, has no value node and is skipped here, though its
    // target was counted as a binding.
    if (!target || !value || target->kind != Kind::Name) continue;
    std::string name(target->ident(pyast::Name_f::id));
    if (bindings[name] != 1 || declared.count(name)) continue;
    out[name] = DirConst{s->lineno, s->col_offset, value};
  }
  return out;
}

std::optional<std::vector<std::string>> literal_dir(const Node* expr, const DirConsts* consts,
                                                    std::pair<int, int> position) {
  auto v = eval(expr, consts, position, 1);
  // The result must be a folder; `__file__` alone or a plain string gives nothing. An empty list
  // is a real answer and means the file's own folder.
  if (!v || v->type != LVal::Type::Folder) return std::nullopt;
  return v->segs;
}

SearchPathNames search_path_names(const Node* module) {
  SearchPathNames names;
  // The whole tree is walked, so an alias imported inside a function is taken too. `import sys`
  // without an alias adds nothing to the set here.
  pyast::walk_breadth_first(module, [&](const Node* n) {
    if (n->kind == Kind::Import) {
      for (const Node* a : n->list(pyast::Import_f::names))
        if (a->ident(pyast::alias_f::name) == "sys" && a->has_ident(pyast::alias_f::asname))
          names.sys.insert(std::string(a->ident(pyast::alias_f::asname)));
    } else if (n->kind == Kind::ImportFrom && n->num(pyast::ImportFrom_f::level) == 0 &&
               n->has_ident(pyast::ImportFrom_f::module) && n->ident(pyast::ImportFrom_f::module) == "sys") {
      for (const Node* a : n->list(pyast::ImportFrom_f::names))
        if (a->ident(pyast::alias_f::name) == "path")
          names.path.insert(std::string(a->has_ident(pyast::alias_f::asname) ? a->ident(pyast::alias_f::asname) : "path"));
    }
    return true;
  });
  return names;
}

bool is_search_path(const Node* e, const SearchPathNames& names) {
  if (!e) return false;
  if (e->kind == Kind::Name) return names.path.count(std::string(e->ident(pyast::Name_f::id))) > 0;
  // Matches `path` only directly on a known name for sys, so `os.path` and longer chains do not
  // count as the search path.
  if (e->kind == Kind::Attribute && e->ident(pyast::Attribute_f::attr) == "path") {
    const Node* v = e->node(pyast::Attribute_f::value);
    return v->kind == Kind::Name && names.sys.count(std::string(v->ident(pyast::Name_f::id))) > 0;
  }
  return false;
}

// Understands two calls, append(folder) and insert(0, folder), where the folder can be evaluated
// from the text. Everything else is ignored, not approximated.
std::optional<LiteralCandidate> literal_candidate(const Node* call, const SearchPathNames& names,
                                                  const DirConsts& consts) {
  if (!call || call->kind != Kind::Call || !call->list(pyast::Call_f::keywords).empty()) return std::nullopt;
  const Node* f = call->node(pyast::Call_f::func);
  if (f->kind != Kind::Attribute || !is_search_path(f->node(pyast::Attribute_f::value), names)) return std::nullopt;
  std::string_view method = f->ident(pyast::Attribute_f::attr);
  const auto& args = call->list(pyast::Call_f::args);
  const Node* path = nullptr;
  bool front = false;
  if (method == "append" && args.size == 1) {
    path = args[0];
  } else if (method == "insert" && args.size == 2) {
    const pyast::Value* at = constant(args[0]);
    // Only the literal index 0 is taken, since another index would need the length and content of
    // the real search path.
    if (!at || at->type != pyast::Value::Type::Int || at->big || at->i != 0) return std::nullopt;
    path = args[1];
    front = true;
  } else {
    return std::nullopt;
  }
  // The argument's own position limits which constants may be used, so one assigned below the call
  // is not seen.
  auto segs = literal_dir(path, &consts, {path->lineno, path->col_offset});
  if (!segs) return std::nullopt;
  return LiteralCandidate{*segs, call->lineno, front};
}

namespace {

bool type_checking_test(const Node* t) {
  return is_name(t, "TYPE_CHECKING") ||
         (t->kind == Kind::Attribute && t->ident(pyast::Attribute_f::attr) == "TYPE_CHECKING");
}

bool main_guard(const Node* t) {
  if (t->kind != Kind::Compare || t->list(pyast::Compare_f::ops).size != 1 ||
      t->list(pyast::Compare_f::ops)[0]->kind != Kind::Eq || t->list(pyast::Compare_f::comparators).size != 1)
    return false;
  const Node* a = t->node(pyast::Compare_f::left);
  // The test is accepted either way round, `__name__ == "__main__"` or `"__main__" == __name__`,
  // but not as a part of a chained or combined condition.
  const Node* b = t->list(pyast::Compare_f::comparators)[0];
  auto main_text = [](const Node* n) {
    const pyast::Value* v = constant(n);
    return v && v->type == pyast::Value::Type::Str && v->text.view() == "__main__";
  };
  return (is_name(a, "__name__") && main_text(b)) || (main_text(a) && is_name(b, "__name__"));
}

bool suppresses_import_errors(const Node* with) {
  for (const Node* item : with->list(pyast::With_f::items)) {
    const Node* e = item->node(pyast::withitem_f::context_expr);
    if (e->kind != Kind::Call) continue;
    const Node* f = e->node(pyast::Call_f::func);
    if (!is_name(f, "suppress") && !(f->kind == Kind::Attribute && f->ident(pyast::Attribute_f::attr) == "suppress"))
      continue;
    for (const Node* a : e->list(pyast::Call_f::args)) {
      // `Exception` is accepted as a plain name because it covers import errors as well. In such a
      // block a failed import skips the statements after it without stopping the script.
      if (is_name(a, "ImportError") || is_name(a, "ModuleNotFoundError") || is_name(a, "Exception")) return true;
      if (a->kind == Kind::Attribute && (a->ident(pyast::Attribute_f::attr) == "ImportError" ||
                                         a->ident(pyast::Attribute_f::attr) == "ModuleNotFoundError"))
        return true;
    }
  }
  return false;
}

// The statements of a block that run whenever the block runs.
void unconditional_block(const pyast::NodeList& body, const std::function<void(const Node*)>& simple) {
  for (const Node* s : body) {
    switch (s->kind) {
      case Kind::FunctionDef: case Kind::AsyncFunctionDef: case Kind::ClassDef:
      case Kind::For: case Kind::AsyncFor: case Kind::While: case Kind::Match:
        break;
      case Kind::Try: case Kind::TryStar:
        // The body of a `try` is left out because an exception may end it at any statement. Its
        // `else` and `finally` parts are followed.
        unconditional_block(s->list(pyast::Try_f::orelse), simple);
        unconditional_block(s->list(pyast::Try_f::finalbody), simple);
        break;
      case Kind::If: {
        const Node* test = s->node(pyast::If_f::test);
        // TYPE_CHECKING is false at run time, so the `else` branch is the one that runs. For a
        // main guard the body is taken, as the module is treated as the script being run. Other
        // conditions are unknown, so neither branch counts.
        if (type_checking_test(test)) unconditional_block(s->list(pyast::If_f::orelse), simple);
        else if (main_guard(test)) unconditional_block(s->list(pyast::If_f::body), simple);
        break;
      }
      case Kind::With: case Kind::AsyncWith:
        if (!suppresses_import_errors(s)) unconditional_block(s->list(pyast::With_f::body), simple);
        break;
      default: simple(s);
    }
  }
}

}  // namespace

std::vector<LiteralCandidate> unconditional_candidates(const Node* module) {
  std::vector<LiteralCandidate> out;
  if (!module || module->kind != Kind::Module) return out;
  const SearchPathNames names = search_path_names(module);
  const DirConsts consts = dir_consts(module);
  // Candidates stay in the order of the source, which add_literal_roots relies on: of two
  // insert(0, ...) calls, the later one ends up first.
  unconditional_block(module->list(pyast::Module_f::body), [&](const Node* s) {
    pyast::walk_source_order(s, [&](const Node* n) {
      if (n->kind == Kind::Call)
        if (auto c = literal_candidate(n, names, consts)) out.push_back(std::move(*c));
      return true;
    });
  });
  return out;
}

// Lists the top-level name and line of each absolute import, functions and conditional blocks
// included. `import a.b` gives "a". Relative imports are skipped, as they do not go through the
// search path.
std::vector<std::pair<std::string, int>> import_sites(const Node* module) {
  std::vector<std::pair<std::string, int>> out;
  pyast::walk_source_order(module, [&](const Node* n) {
    if (n->kind == Kind::Import) {
      for (const Node* a : n->list(pyast::Import_f::names)) {
        std::string_view name = a->ident(pyast::alias_f::name);
        out.emplace_back(std::string(name.substr(0, name.find('.'))), n->lineno);
      }
    } else if (n->kind == Kind::ImportFrom && n->num(pyast::ImportFrom_f::level) == 0 &&
               n->has_ident(pyast::ImportFrom_f::module)) {
      std::string_view name = n->ident(pyast::ImportFrom_f::module);
      out.emplace_back(std::string(name.substr(0, name.find('.'))), n->lineno);
    }
    return true;
  });
  return out;
}

// ------------------------------------------------------------- finder

std::vector<fs::path> Found::search_folders() const {
  if (kind == HIT_NAMESPACE) {
    std::vector<fs::path> out;
    for (const auto& p : portions)
      if (p.blocked.empty()) out.push_back(p.path);
    return out;
  }
  // A package hit normally names its `__init__` file, so its folder is the parent. A blocked one
  // may name the folder itself, and its parent would be wrong; hence the test of `blocked` first.
  if (kind == HIT_PACKAGE && hit.blocked.empty()) return {hit.path.parent_path()};
  return {};
}

Finder::Finder(fs::path project, fs::path bound, bool no_follow, scanbudget::Budget& budget,
               std::optional<std::vector<std::string>> ext_suffixes)
    : project_(abs_norm(project)), bound_(abs_norm(bound)), no_follow_(no_follow), budget_(budget) {
  // An empty list counts as no list, and ext_stem then falls back to its general pattern. Longer
  // suffixes go first so that a tagged ending is tried before the plain `.so` it also ends in.
  if (ext_suffixes && !ext_suffixes->empty()) {
    std::stable_sort(ext_suffixes->begin(), ext_suffixes->end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    ext_suffixes_ = std::move(ext_suffixes);
  }
}

void Finder::set_bound(const fs::path& bound) {
  bound_ = abs_norm(bound);
  // Listings depend on the bound, because it decides which folders and links may be read. The set
  // of folders already reported stays, so no folder is reported twice.
  listings_.clear();
}

std::optional<std::string> Finder::ext_stem(const std::string& name) const {
  if (ext_suffixes_) {
    for (const auto& suffix : *ext_suffixes_) {
      if (!core::ends_with(name, suffix)) continue;
      std::string stem = name.substr(0, name.size() - suffix.size());
      // The first suffix that fits decides. If only `.so` were known, `foo.abi3.so` would leave
      // `foo.abi3`, which is no identifier, so the file is not taken as a module.
      if (pyast::is_identifier(stem)) return stem;
      return std::nullopt;
    }
    return std::nullopt;
  }
  // Used when the target interpreter's suffixes are not known. `foo.so` and `foo.abi3.so` both
  // give `foo`, while `foo.bar.so` gives nothing.
  static const std::regex loose(
      "([A-Za-z_][A-Za-z0-9_]*)"
      "(\\.(cpython-[a-z0-9]+-[a-z0-9_-]+|cp[a-z0-9]+-[a-z0-9_]+|abi3|pypy[a-z0-9]+-[a-z0-9_]+))?"
      "\\.(so|pyd)");
  std::smatch m;
  if (std::regex_match(name, m, loose)) return m[1].str();
  return std::nullopt;
}

// Reads a folder once and sorts its entries into source modules, extension modules and folders.
// Null means it could not be read or does not exist, and that is cached too. The pointer leads
// into listings_ and ends with set_bound; find_in holds one while asking for another, so the
// container must keep its elements in place as it grows.
const Listing* Finder::listing(const fs::path& dir_in) {
  const fs::path dir = abs_norm(dir_in);
  const std::string key = dir.string();
  if (auto it = listings_.find(key); it != listings_.end()) return it->second ? &*it->second : nullptr;
  auto unreadable = [&] {
    if (unreadable_.insert(key).second)
      budget_.note(scanbudget::ISSUE_UNREADABLE_DIR, scanbudget::SEVERITY_PARTIAL, "import", rel(project_, dir));
    listings_[key] = std::nullopt;
    return nullptr;
  };
  auto confined = confined_inside(bound_, dir, no_follow_);
  if (!confined) return unreadable();
  DIR* d = ::opendir(confined->c_str());
  if (!d) {
    // A folder that does not exist is an ordinary miss and is not reported as an issue, unlike one
    // that exists but cannot be opened.
    if (errno == ENOENT || errno == ENOTDIR) {
      listings_[key] = std::nullopt;
      return nullptr;
    }
    return unreadable();
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  // readdir gives no fixed order. Sorting makes the result repeatable both where the budget cuts
  // the list short and where two extension files share a stem.
  std::sort(names.begin(), names.end());
  Listing out;
  auto as_file = [&](const std::string& n) {
    if (core::ends_with(n, ".py")) {
      out.py.insert(n.substr(0, n.size() - 3));
      return true;
    }
    if (auto stem = ext_stem(n)) {
      // emplace keeps the first file for a stem, so with `foo.abi3.so` and `foo.so` the first in
      // sorted order is remembered.
      out.ext.emplace(*stem, n);
      return true;
    }
    return false;
  };
  // A link that is not followed is judged by its name alone.
  auto by_name = [&](const std::string& n) {
    if (!as_file(n) && pyast::is_identifier(n)) out.dirs.insert(n);
  };
  const int fd = ::dirfd(d);
  for (const auto& n : names) {
    // When the budget runs out, the entries read so far are still stored and returned, so a
    // listing may be incomplete.
    if (!budget_.charge_entry()) break;
    struct stat st;
    // Looks at the entry itself and not at what it links to, relative to the folder already open.
    // An entry that has vanished since it was read is passed over.
    if (::fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (scanbudget::is_redirect(st)) {
      if (no_follow_ || !scanbudget::is_symlink(st)) {
        by_name(n);
        continue;
      }
      const std::string k = kind_of(bound_, dir / n, false);
      if (k == "dir") out.dirs.insert(n);
      else if (k == "file") as_file(n);
      else if (k == "blocked") by_name(n);
      continue;
    }
    if (S_ISDIR(st.st_mode)) out.dirs.insert(n);
    else if (S_ISREG(st.st_mode)) as_file(n);
  }
  ::closedir(d);
  auto& slot = listings_[key];
  slot = std::move(out);
  return &*slot;
}

// Gives the reason a path must not be used, or an empty string if there is none. The redirect test
// comes first so that, when links are not followed, the reason names the link and not the bound.
std::string Finder::guard(const fs::path& path) {
  if (no_follow_ && scanbudget::redirected_component(bound_, abs_norm(path))) return BLOCKED_REDIRECT;
  if (!inside(bound_, path, no_follow_)) return BLOCKED_OUTSIDE;
  return "";
}

// Looks only at the last component, before anything inside the folder is read. A folder that
// cannot be examined gets no reason here.
std::string Finder::dir_guard(const fs::path& dir) {
  struct stat st;
  if (::lstat(abs_norm(dir).c_str(), &st) != 0) return "";
  if (!scanbudget::is_redirect(st)) return "";
  if (no_follow_ || !scanbudget::is_symlink(st)) return BLOCKED_REDIRECT;
  return inside(bound_, dir, false) ? "" : BLOCKED_OUTSIDE;
}

// Tries the candidates in one folder in Python's own order: a package with an initialiser, an
// extension module, a source module, then a bare folder as a namespace portion. So `x/__init__.py`
// wins over `x.py`, and `x.py` over a folder `x` without an initialiser.
std::optional<Hit> Finder::find_in(const fs::path& dir_in, const std::string& name, const std::optional<Root>& root) {
  if (!pyast::is_identifier(name)) return std::nullopt;
  const fs::path dir = abs_norm(dir_in);
  const Listing* l = listing(dir);
  if (!l) return std::nullopt;
  auto hit = [&](const char* kind, const fs::path& path) { return Hit{kind, path, guard(path), root}; };
  const fs::path sub = dir / name;
  const bool is_dir = l->dirs.count(name) > 0;
  if (is_dir) {
    std::string g = dir_guard(sub);
    // A blocked folder is reported as a package without a look inside. The hit's path is then the
    // folder and not an `__init__` file.
    if (!g.empty()) return Hit{HIT_PACKAGE, sub, g, root};
    if (const Listing* inner = listing(sub)) {
      if (auto it = inner->ext.find("__init__"); it != inner->ext.end()) return hit(HIT_PACKAGE, sub / it->second);
      if (inner->py.count("__init__")) return hit(HIT_PACKAGE, sub / "__init__.py");
    }
  }
  if (auto it = l->ext.find(name); it != l->ext.end()) return hit(HIT_EXTENSION, dir / it->second);
  if (l->py.count(name)) return hit(HIT_MODULE, dir / (name + ".py"));
  if (is_dir) return hit(HIT_NAMESPACE, sub);
  return std::nullopt;
}

// Looks for a name that differs only in letter case, such as `Utils` for `utils`. An exact match
// does not count, so it gives false for a name whose only entry is spelled right.
bool Finder::near_miss(const fs::path& dir, const std::string& name) {
  const Listing* l = listing(dir);
  if (!l) return false;
  const std::string lower = core::to_lower_unicode(name);
  auto differs = [&](const std::string& s) { return s != name && core::to_lower_unicode(s) == lower; };
  for (const auto& s : l->dirs)
    if (differs(s)) return true;
  for (const auto& s : l->py)
    if (differs(s)) return true;
  for (const auto& [s, file] : l->ext)
    if (differs(s)) return true;
  return false;
}

// ------------------------------------------------------ module search

namespace {

std::set<std::string> stdlib_of(const std::optional<std::set<std::string>>& given) {
  std::set<std::string> s = given ? *given : stdlibnames::host_stdlib();
  // These names are added to a caller's list as well, so they count as standard library even if
  // that list leaves them out.
  s.insert({"__main__", "builtins", "__future__"});
  return s;
}

std::set<std::string> builtin_of(const std::set<std::string>& target) {
  std::set<std::string> s(stdlibnames::BUILTIN_NAMES.begin(), stdlibnames::BUILTIN_NAMES.end());
  // The target's built-in names are added to the fixed list and do not replace it.
  s.insert(target.begin(), target.end());
  return s;
}

scanbudget::Budget* budget_of(scanbudget::Budget* given, std::unique_ptr<scanbudget::Budget>& own) {
  if (given) return given;
  own = std::make_unique<scanbudget::Budget>();
  return own.get();
}

}  // namespace

// The initialisers use one another: budget_of may fill own_budget_, and finder_ needs project_ and
// *budget_. The class must therefore declare own_budget_ before budget_, and finder_ after the
// members it uses. The finder's bound starts out as the project itself.
ModuleSearch::ModuleSearch(SearchOptions o)
    : budget_(budget_of(o.budget, own_budget_)),
      project_(abs_norm(o.project)),
      profile_(o.profile),
      stdlib_(stdlib_of(o.stdlib)),
      builtin_(builtin_of(o.builtin)),
      finder_(project_, project_, o.no_follow, *budget_, std::move(o.ext_suffixes)) {}

// Must follow each change of the roots or of the finder's bound, since a stored answer reflects
// both.
void ModuleSearch::roots_changed() { by_name_.clear(); }

bool ModuleSearch::use_script(const std::string& script) {
  roots_.clear();
  roots_changed();
  // Normalising folds `..` before the test below, and an absolute `script` replaces the project in
  // the join, so both can be caught by comparing text.
  const fs::path path = (project_ / script).lexically_normal();
  const std::string p = path.string(), b = project_.string();
  if (p != b && !core::starts_with(p, b == "/" ? "/" : b + "/")) {
    script_outside_ = true;
    return false;
  }
  const fs::path folder = abs_norm(path.parent_path());
  // The script's folder comes first, as Python puts it at the head of the search path. The project
  // root is added after it only when it is a different folder.
  roots_.push_back(Root{folder, TAG_SCRIPT_DIR, true, {}});
  if (folder != project_) roots_.push_back(Root{project_, TAG_PROJECT_ROOT, profile_ == "safe", {}});
  return true;
}

bool ModuleSearch::use_module_cwd(const std::string& cwd, const std::string& cwd_mode) {
  roots_.clear();
  roots_changed();
  auto refuse = [&] {
    cwd_refused_ = true;
    warnings_.push_back(WARNING_CWD_OUTSIDE_PROJECT);
    return false;
  };
  // The system calls that later receive this path end it at a null byte, so the folder opened
  // would differ from the one checked.
  if (cwd.find('\0') != std::string::npos) return refuse();
  if (!cwd.empty() && (cwd[0] == '/' || cwd[0] == '\\')) return refuse();
  if (cwd.size() >= 2 && cwd[1] == ':' && std::isalpha(static_cast<unsigned char>(cwd[0]))) return refuse();
  std::string slashed = cwd;
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  int depth = 0;
  // The depth is checked at every part and not only at the end. "a/../b" goes 1, 0, 1 and passes;
  // "a/../../a" goes 1, 0, -1 and is refused.
  for (const auto& part : core::split(slashed, '/')) {
    if (part.empty() || part == ".") continue;
    depth += part == ".." ? -1 : 1;
    if (depth < 0) return refuse();
  }
  const fs::path folder = abs_norm(project_ / slashed);
  // The count above knows only the text; `inside` follows the links on disk, which may lead
  // elsewhere.
  if (!lexically_under(project_, folder) || !inside(project_, folder, finder_.no_follow())) return refuse();
  roots_.push_back(Root{folder, TAG_CWD, !cwd.empty() || cwd_mode == "project_root", {}});
  return true;
}

// Finds the nearest ancestor of the project that also holds `target`. For project /srv/w/app and
// target /srv/w/lib that is /srv/w, unless the folder counts as broad or contains the home folder.
// The climb is limited in levels and stops below the file system root.
std::optional<fs::path> ModuleSearch::outside_bound(const fs::path& target) const {
  if (lexically_under(project_, target)) return std::nullopt;
  const auto home = depresolve::home_folder();
  if (!home) return std::nullopt;
  const fs::path home_abs = abs_norm(*home);
  fs::path ancestor = project_;
  for (int level = 0; level < MAX_OUTSIDE_LEVELS; ++level) {
    ancestor = ancestor.parent_path();
    if (ancestor.parent_path() == ancestor) return std::nullopt;
    if (depresolve::is_broad_folder(ancestor) || lexically_under(ancestor, home_abs)) return std::nullopt;
    if (lexically_under(ancestor, target)) return ancestor;
  }
  return std::nullopt;
}

// Turns sys.path changes found in `file` into roots. The candidates must come in the order they
// run, because each one is placed relative to the roots already there.
void ModuleSearch::add_literal_roots(const fs::path& file, const std::vector<LiteralCandidate>& candidates,
                                     const std::vector<std::pair<std::string, int>>& imports) {
  int used = 0;
  for (const auto& c : candidates) {
    // Counted before the checks below, so candidates that are later dropped use up the limit too.
    if (used++ >= MAX_LITERAL_ROOTS) break;
    fs::path target = abs_norm(file).parent_path();
    for (const auto& s : c.segments) target /= s;
    // Folds the `..` segments: for /w/s/run.py, the segments ["..", "lib"] give /w/lib.
    target = abs_norm(target);
    if (!lexically_under(finder_.bound(), target)) {
      auto wider = outside_bound(target);
      if (!wider) continue;
      // The wider bound is on trial until the target can be listed; otherwise the old one is put
      // back. The copy is needed because set_bound overwrites the current value. A bound that
      // proves itself stays in force for the candidates after it.
      const fs::path previous = finder_.bound();
      finder_.set_bound(*wider);
      roots_changed();
      if (!lexically_under(finder_.bound(), target) || !finder_.listing(target)) {
        finder_.set_bound(previous);
        roots_changed();
        continue;
      }
    }
    // A folder that is already a root keeps its place, even if this call would put it at the
    // front.
    if (std::any_of(roots_.begin(), roots_.end(), [&](const Root& r) { return r.path == target; })) continue;
    std::set<std::string> earlier, later;
    for (const auto& [name, line] : imports) {
      if (line < c.line) earlier.insert(name);
      else if (line > c.line) later.insert(name);
    }
    Root root{target, TAG_SYS_PATH_LITERAL, true, {}};
    // An import above the call was resolved without this folder, so its name must not be found
    // here. A name imported again below the call is not excluded, and an import on the same line
    // counts for neither side.
    for (const auto& n : earlier)
      if (!later.count(n)) root.exclude.insert(n);
    if (c.front) roots_.insert(roots_.begin(), std::move(root));
    else roots_.push_back(std::move(root));
    roots_changed();
  }
}

// Answers for a top-level name from the roots in order, and caches the result, misses included.
// The roots must be complete by then.
Top ModuleSearch::search(const std::string& name) {
  if (auto it = by_name_.find(name); it != by_name_.end()) return it->second;
  Top t;
  if (builtin_.count(name)) t.kind = TOP_BUILTIN;
  else if (core::contains(stdlibnames::FROZEN_NAMES, name)) t.kind = TOP_FROZEN;
  else if (core::contains(stdlibnames::PRELOADED_STDLIB, name)) t.kind = TOP_PRELOADED;
  if (t.kind != TOP_NONE) {
    // Python takes these names before it looks in any folder, so a local file cannot replace them.
    // The roots are searched only to record that such a file exists and is ignored.
    for (const auto& r : roots_)
      if (finder_.find_in(r.path, name, r)) t.ignored_local = true;
    return by_name_[name] = t;
  }
  if (!pyast::is_identifier(name)) return by_name_[name] = t;
  std::optional<Hit> regular;
  std::vector<Hit> portions;
  for (const auto& r : roots_) {
    if (r.exclude.count(name)) continue;
    auto h = finder_.find_in(r.path, name, r);
    if (!h) continue;
    // A regular hit ends the search and beats namespace portions from earlier roots, as in Python.
    // Without one, the portions of all roots together form the package.
    if (h->regular()) {
      regular = std::move(h);
      break;
    }
    portions.push_back(std::move(*h));
  }
  const bool stdlib = is_stdlib(name);
  if (!regular && portions.empty()) {
    for (const auto& r : roots_)
      if (!r.exclude.count(name) && finder_.near_miss(r.path, name)) t.near_miss = true;
  } else if (!regular) {
    // A folder without an initialiser does not hide a standard library module, because Python goes
    // on looking and finds the real module.
    if (stdlib) t.ns_ignored = true;
    else t = Top{TOP_FOUND, Found{HIT_NAMESPACE, portions.front(), portions, false}};
  } else if (stdlib && regular->root && regular->root->tag == TAG_PROJECT_ROOT) {
    t.root_after_stdlib = true;
  } else {
    const std::string kind = regular->kind;
    t = Top{TOP_FOUND, Found{kind, std::move(*regular), std::move(portions), false}};
    if (stdlib && t.found->hit.blocked.empty() && (profile_ == "safe" || profile_ == "native"))
      t.kind = TOP_WRAPPER_SHADOW;
  }
  return by_name_[name] = t;
}

Top ModuleSearch::find_top(const std::string& name, const std::optional<fs::path>& importing_dir) {
  Top t = search(name);
  // Falls back to the folder of the importing file only when the roots gave nothing. The hit is
  // marked implicit and carries no root. `t` is a copy, so the answer cached by name stays the
  // same for other importers.
  if (t.kind == TOP_NONE && importing_dir && !is_stdlib(name)) {
    const fs::path dir = abs_norm(*importing_dir);
    auto key = std::make_pair(name, dir.string());
    auto it = beside_.find(key);
    if (it == beside_.end()) it = beside_.emplace(key, finder_.find_in(dir, name, std::nullopt)).first;
    if (it->second) {
      const Hit& h = *it->second;
      std::vector<Hit> portions;
      if (!h.regular()) portions.push_back(h);
      t.kind = TOP_FOUND;
      t.found = Found{h.kind, h, portions, true};
    }
  }
  if (t.found && !t.found->hit.blocked.empty() && (t.kind == TOP_FOUND || t.kind == TOP_WRAPPER_SHADOW))
    blocked_hit_ = true;
  return t;
}

// Looks for `part` only in the folders of the parent that was found, not in the roots again. A
// namespace parent offers each portion that is not blocked, a package its one folder, and a plain
// module none, so it has no children.
std::optional<Found> ModuleSearch::child(const Found& found, const std::string& part) {
  if (!pyast::is_identifier(part)) return std::nullopt;
  std::vector<std::pair<fs::path, std::optional<Root>>> folders;
  if (found.kind == HIT_NAMESPACE) {
    for (const auto& p : found.portions)
      if (p.blocked.empty()) folders.emplace_back(p.path, p.root);
  } else if (found.kind == HIT_PACKAGE && found.hit.blocked.empty()) {
    folders.emplace_back(found.hit.path.parent_path(), found.hit.root);
  }
  std::vector<Hit> portions;
  for (const auto& [folder, root] : folders) {
    auto h = finder_.find_in(folder, part, root);
    if (!h) continue;
    if (h->regular()) {
      const std::string kind = h->kind;
      if (!h->blocked.empty()) blocked_hit_ = true;
      return Found{kind, std::move(*h), std::move(portions), found.implicit};
    }
    portions.push_back(std::move(*h));
  }
  if (portions.empty()) return std::nullopt;
  // Copied out first, because the next statement moves `portions` away.
  Hit first = portions.front();
  return Found{HIT_NAMESPACE, std::move(first), std::move(portions), found.implicit};
}

// Finds the file to run for a dotted module name, much as `python -m` does: a module runs itself,
// a package runs its `__main__`. Any blocked link in the chain ends the search and is remembered
// in blocked_hit_.
std::optional<EntryModule> ModuleSearch::module_entry(const std::string& dotted) {
  const std::vector<std::string> parts = core::split(dotted, '.');
  if (parts.empty()) return std::nullopt;
  for (const auto& p : parts)
    if (!pyast::is_identifier(p)) return std::nullopt;
  Top top = find_top(parts[0]);
  // Built-in and standard library names, and a local file that shadows one as a wrapper, are no
  // entry point here.
  if (top.kind != TOP_FOUND || !top.found) return std::nullopt;
  std::vector<Found> chain{*top.found};
  auto blocked = [&](const Found& f) {
    if (f.hit.blocked.empty()) return false;
    blocked_hit_ = true;
    return true;
  };
  if (blocked(chain.back())) return std::nullopt;
  for (size_t k = 1; k < parts.size(); ++k) {
    auto c = child(chain.back(), parts[k]);
    if (!c || blocked(*c)) return std::nullopt;
    chain.push_back(std::move(*c));
  }
  EntryModule entry;
  const Found& last = chain.back();
  if (last.kind == HIT_PACKAGE) {
    auto main = child(last, "__main__");
    // `__main__` must be a source module; an extension module or a folder of that name is refused.
    if (!main || blocked(*main) || main->kind != HIT_MODULE) return std::nullopt;
    entry.file = main->hit.path;
    entry.package = dotted;
  } else if (last.kind == HIT_MODULE) {
    entry.file = last.hit.path;
    // Cuts off the last part and its dot: "a.b.c" has length 5, less 1, less 1, and leaves "a.b".
    // A single name such as "tool" has no dot and leaves an empty package.
    entry.package = dotted.substr(0, dotted.size() - parts.back().size() - (parts.size() > 1 ? 1 : 0));
    chain.pop_back();
  } else {
    return std::nullopt;
  }
  entry.stem = parts.back();
  // Lists the regular packages from the outermost in. Namespace levels are left out, having no
  // initialiser to run.
  for (auto& f : chain)
    if (f.kind == HIT_PACKAGE) entry.packages.push_back(std::move(f));
  return entry;
}

}  // namespace quorvel::modsearch
