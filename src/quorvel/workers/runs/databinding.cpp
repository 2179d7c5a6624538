/*
 * Finds out which folder a Python script's relative data paths refer to: the script's own folder
 * or the project root. The script text is parsed into a tree, from which one pass takes path-like
 * string constants and another takes calls that look at the file system. evidence tries both sets
 * against the two folders and boils the hits down to one verdict. binding_for takes the folder
 * from a given mode instead, hashes the files the script reads there and sums the result up in a
 * revision. Paths are resolved through links and must stay under the project's real root to count.
 * A scan budget, passed by reference, bounds folder listing, and a mutex guards the one
 * process-wide hook.
 */
#include "quorvel/workers/runs/databinding.h"

#include "core/atomicio.h"
#include "core/digests.h"
#include "core/hashing.h"
#include "core/strutil.h"
#include "quorvel/base/envpaths.h"
#include "quorvel/project/registry/savecalls.h"
#include "quorvel/pyast/parser.h"
#include "quorvel/pyast/walk.h"
#include "quorvel/workers/runs/shadowscript.h"

#include <fnmatch.h>

#include <algorithm>
#include <mutex>
#include <utility>

namespace quorvel::databinding {

using pyast::Kind;
using pyast::Node;
namespace F = pyast;

// Written without the dot and in lower case, because the text after a name's last dot is lowered
// before the lookup: "runs.tar.GZ" is looked up as "gz".
const std::vector<std::string> DATA_SUFFIXES = {
    "db",   "gz",   "h5",   "nc",   "bmp",  "cfg",  "csv",   "dat",  "gif",    "hdf",    "ini",     "jpg",
    "log",  "mat",  "mtx",  "nii",  "npy",  "npz",  "out",   "pdf",  "pkl",    "png",    "svg",     "tif",
    "tsv",  "txt",  "xls",  "xml",  "xyz",  "yml",  "zip",   "data", "dump",   "fits",   "hdf5",    "jpeg",
    "json", "tiff", "toml", "xlsx", "yaml", "jsonl", "pickle", "sqlite", "feather", "parquet", "sqlite3",
    "lammpstrj"};
// Calls whose first argument names one path to look at. import_file differs from the rest in scan:
// its keywords are not checked and its path must be positional.
const std::vector<std::string> PATH_PROBE_FUNCS = {"stat",   "isdir",   "lstat",    "exists",     "isfile",
                                                   "getsize", "lexists", "getmtime", "import_file"};
const std::vector<std::string> DIR_PROBE_FUNCS = {"walk", "listdir", "scandir"};
const std::vector<std::string> GLOB_FUNCS = {"glob", "iglob"};
const std::vector<std::string> PATH_METHOD_PROBES = {"stat", "lstat", "exists", "is_dir", "is_file", "iterdir"};
const std::vector<std::string> PATH_METHOD_GLOBS = {"glob", "rglob"};
const std::vector<std::string> PATH_CONSTRUCTORS = {"Path", "PurePath", "PosixPath", "WindowsPath"};
// The verdicts evidence can give. It spells them out as literals, so this list and that function
// have to change together.
const std::vector<std::string> VERDICTS = {"default_ok", "script_parent", "project_root",
                                           "ambiguous",  "unknown",       "none"};

namespace {

// The keyword lists work as filters: a call with a keyword outside its list is skipped by scan,
// since the keyword could change which folder is meant.
const std::vector<std::string> GLOB_KWARGS = {"pathname", "root_dir", "recursive", "include_hidden"};
const std::vector<std::string> LISTDIR_KWARGS = {"path"};
const std::vector<std::string> WALK_KWARGS = {"top", "onerror", "topdown", "followlinks"};

// Stands for an unknown formatted field inside a folded glob pattern.
constexpr char WILDCARD = '\x01';

bool has_glob_char(std::string_view s) { return s.find_first_of("*?[") != std::string_view::npos; }

// Lets a path written the Windows way be resolved on POSIX: "data\a.csv" becomes "data/a.csv". One
// byte replaces one byte, so positions found in the result also hold for the input.
std::string slashes(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// The range 0x1c to 0x1f belongs to Python's white space, though C's isspace leaves it out in the
// default locale.
bool is_space_cp(long cp) {
  return cp == ' ' || (cp >= 0x09 && cp <= 0x0d) || (cp >= 0x1c && cp <= 0x1f) || cp == 0x85 || cp == 0xa0 ||
         cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f ||
         cp == 0x205f || cp == 0x3000;
}

// Leading or trailing white space as Python's str.strip sees it.
bool surrounding_space(std::string_view s) {
  // Needs non-empty text; passes_common tests for that first.
  size_t i = 0;
  if (is_space_cp(core::decode_utf8(s, i))) return true;
  // Finds the start of the last character by stepping back over UTF-8 continuation bytes. For
  // U+3000, stored as E3 80 80, start goes from 3 to 1 in the loop and the next step puts it on
  // the lead byte at 0.
  size_t start = s.size();
  while (start > 0 && (static_cast<unsigned char>(s[start - 1]) & 0xc0) == 0x80) --start;
  if (start > 0) --start;
  size_t j = start;
  return is_space_cp(core::decode_utf8(s, j));
}

// Judges the text by the rules of both systems, whatever the host is. On POSIX, fs::path would
// take "C:\data" for a relative path.
bool absolute_anywhere(std::string_view s) {
  if (s.empty()) return false;
  if (s[0] == '/') return true;                                         // POSIX
  if (s.size() >= 2 && s[0] == '\\' && s[1] == '\\') return true;       // Windows UNC
  if (s.size() >= 3 && s[1] == ':' && (s[2] == '\\' || s[2] == '/')) return true;  // drive and root
  return false;
}

// Catches drive-relative paths such as "C:data.csv", which absolute_anywhere lets through. It
// steps over one whole character, not one byte.
bool second_char_is_colon(std::string_view s) {
  size_t i = 0;
  core::decode_utf8(s, i);
  return i < s.size() && s[i] == ':';
}

// The checks both rules share; `forbidden` are the characters refused.
bool passes_common(std::string_view s, std::string_view forbidden) {
  // The length limit counts code points, not bytes. The empty test must come first, as later
  // checks read the first character.
  if (s.empty() || core::utf8_code_points(s) > MAX_LITERAL_CHARS || surrounding_space(s)) return false;
  // Turns away text that looks like a command-line option, a URL or more than one line.
  if (s[0] == '-' || s.find("://") != std::string_view::npos || s.find_first_of("\r\n") != std::string_view::npos)
    return false;
  if (s.find_first_of(forbidden) != std::string_view::npos) return false;
  if (absolute_anywhere(s) || second_char_is_colon(s)) return false;
  // A leading tilde means a home folder by shell custom, so such text is not relative to either
  // candidate folder.
  return slashes(s)[0] != '~';
}

// "./a//b/" gives "a" and "b", while ".." is kept. The trailing slash is lost here, so callers for
// which it matters look at the whole string.
std::vector<std::string> split_segments(const std::string& p) {
  std::vector<std::string> out;
  for (auto& seg : core::split(p, '/'))
    if (!seg.empty() && seg != ".") out.push_back(seg);
  return out;
}

bool in(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// Gives the node back only for a string constant; numbers, bytes and null give null. text_of
// depends on this test having passed, because it follows the value pointer unchecked.
const Node* text_node(const Node* n) {
  if (!n || n->kind != Kind::Constant) return nullptr;
  const pyast::Value* v = n->value(F::Constant_f::value);
  return v && v->type == pyast::Value::Type::Str ? n : nullptr;
}
std::string text_of(const Node* n) { return std::string(n->value(F::Constant_f::value)->text.view()); }

// Leaves *value untouched unless the node is a literal True or False, so the caller's default
// survives a refusal.
bool is_bool_constant(const Node* n, bool* value) {
  if (!n || n->kind != Kind::Constant) return false;
  const pyast::Value* v = n->value(F::Constant_f::value);
  if (!v || (v->type != pyast::Value::Type::True && v->type != pyast::Value::Type::False)) return false;
  *value = v->type == pyast::Value::Type::True;
  return true;
}

// Every call in walk order.
std::vector<const Node*> calls_of(const Node* root) {
  std::vector<const Node*> out;
  pyast::walk_breadth_first(root, [&](const Node* n) {
    if (n->kind == Kind::Call) out.push_back(n);
    return true;
  });
  return out;
}

std::vector<std::string> keyword_names(const Node* call) {
  std::vector<std::string> out;
  // A "**kw" argument has no name and is reported as "**". None of the allow lists holds that
  // entry, so keywords_within refuses calls whose keywords can't be known.
  for (const Node* k : call->list(F::Call_f::keywords))
    out.push_back(k->has_ident(F::keyword_f::arg) ? std::string(k->ident(F::keyword_f::arg)) : std::string("**"));
  return out;
}
const Node* keyword_value(const Node* call, std::string_view name) {
  for (const Node* k : call->list(F::Call_f::keywords))
    if (k->has_ident(F::keyword_f::arg) && k->ident(F::keyword_f::arg) == name) return k->node(F::keyword_f::value);
  return nullptr;
}
bool keywords_within(const Node* call, const std::vector<std::string>& allowed) {
  for (const auto& k : keyword_names(call))
    if (!in(allowed, k)) return false;
  return true;
}

// ------------------------------------------------------------- bindings

bool stores(const Node* name_node) {
  // Deleting a name counts as binding it, since the name no longer means what an earlier
  // assignment or import gave it.
  const Node* ctx = name_node->node(F::Name_f::ctx);
  return ctx && (ctx->kind == Kind::Store || ctx->kind == Kind::Del);
}

// Every name binding in the tree: fn(name, import module or "", imported name).
void each_binding(const Node* root,
                  const std::function<void(const std::string& name, const std::string& module,
                                           const std::string& imported, bool from_import)>& fn) {
  // Calls fn once for each binding site, so a name can come several times. Scopes are not told
  // apart: a parameter of some function counts for its name just as a module-level assignment
  // does. The users of this function lean on that to be cautious.
  pyast::walk_breadth_first(root, [&](const Node* n) {
    auto plain = [&](std::string_view s) { fn(std::string(s), "", "", false); };
    switch (n->kind) {
      case Kind::Name:
        if (stores(n)) plain(n->ident(F::Name_f::id));
        break;
      case Kind::arg: plain(n->ident(F::arg_f::arg)); break;
      case Kind::FunctionDef: plain(n->ident(F::FunctionDef_f::name)); break;
      case Kind::AsyncFunctionDef: plain(n->ident(F::AsyncFunctionDef_f::name)); break;
      case Kind::ClassDef: plain(n->ident(F::ClassDef_f::name)); break;
      // A global or nonlocal statement counts as a binding of its own, since it announces that a
      // function may assign the outer name.
      case Kind::Global:
        for (const auto& s : n->idents(F::Global_f::names)) plain(s.view());
        break;
      case Kind::Nonlocal:
        for (const auto& s : n->idents(F::Nonlocal_f::names)) plain(s.view());
        break;
      case Kind::ExceptHandler:
        if (n->has_ident(F::ExceptHandler_f::name)) plain(n->ident(F::ExceptHandler_f::name));
        break;
      case Kind::MatchAs:
        if (n->has_ident(F::MatchAs_f::name)) plain(n->ident(F::MatchAs_f::name));
        break;
      case Kind::MatchStar:
        if (n->has_ident(F::MatchStar_f::name)) plain(n->ident(F::MatchStar_f::name));
        break;
      case Kind::MatchMapping:
        if (n->has_ident(F::MatchMapping_f::rest)) plain(n->ident(F::MatchMapping_f::rest));
        break;
      case Kind::TypeVar: plain(n->ident(F::TypeVar_f::name)); break;
      case Kind::ParamSpec: plain(n->ident(F::ParamSpec_f::name)); break;
      case Kind::TypeVarTuple: plain(n->ident(F::TypeVarTuple_f::name)); break;
      case Kind::Import:
        for (const Node* a : n->list(F::Import_f::names)) {
          std::string mod(a->ident(F::alias_f::name));
          // "import os.path" binds "os", while "import os.path as p" binds "p".
          std::string bound = a->has_ident(F::alias_f::asname) ? std::string(a->ident(F::alias_f::asname))
                                                                : mod.substr(0, mod.find('.'));
          fn(bound, mod, "", false);
        }
        break;
      case Kind::ImportFrom: {
        std::string mod = n->has_ident(F::ImportFrom_f::module) ? std::string(n->ident(F::ImportFrom_f::module)) : "";
        if (n->num(F::ImportFrom_f::level) != 0) mod = "." + mod;  // relative: never glob or pathlib
        for (const Node* a : n->list(F::ImportFrom_f::names)) {
          std::string name(a->ident(F::alias_f::name));
          if (name == "*") {
            // A star import binds names that can't be read from this tree, so it is passed on
            // under the name "*" and the receiver decides what it may have changed.
            fn("*", mod, "*", true);
            continue;
          }
          std::string bound = a->has_ident(F::alias_f::asname) ? std::string(a->ident(F::alias_f::asname)) : name;
          fn(bound, mod, name, true);
        }
        break;
      }
      default: break;
    }
    return true;
  });
}

// Names bound exactly once and assigned at the module's top level, mapped
// to the value expression.
std::map<std::string, const Node*> module_constants(const Node* module) {
  std::map<std::string, int> count;
  // Counts over the whole tree, not just the top level. With D = "data" at the top and a function
  // parameter also called D, the count is 2 and D is left out; D += "x" has the same effect.
  each_binding(module, [&](const std::string& name, const std::string&, const std::string&, bool) { ++count[name]; });
  std::map<std::string, const Node*> out;
  if (!module || module->kind != Kind::Module) return out;
  for (const Node* st : module->list(F::Module_f::body)) {
    const Node* target = nullptr;
    const Node* value = nullptr;
    // A chained assignment such as a = b = "x" has two targets and is passed over, as is an
    // annotation without a value.
    if (st->kind == Kind::Assign && st->list(F::Assign_f::targets).size == 1) {
      target = st->list(F::Assign_f::targets)[0];
      value = st->node(F::Assign_f::value);
    } else if (st->kind == Kind::AnnAssign && st->node(F::AnnAssign_f::value)) {
      target = st->node(F::AnnAssign_f::target);
      value = st->node(F::AnnAssign_f::value);
    }
    if (!target || target->kind != Kind::Name) continue;
    std::string name(target->ident(F::Name_f::id));
    if (count[name] == 1) out[name] = value;
  }
  return out;
}

// ---------------------------------------------------------------- folding

struct Folder {
  // The values point into the parsed tree, so the tree has to outlive the Folder.
  std::map<std::string, const Node*> constants;

  // The folded text (WILDCARD marks unknown fields) or nothing.
  std::optional<std::string> fold(const Node* n, bool wildcards, int depth = 0) const {
    // The depth limit is also what ends circular constants. A = A + "x" binds A once, so it is in
    // the map, and folding it would otherwise come back to A without end.
    if (!n || depth > MAX_FOLD_DEPTH) return std::nullopt;
    switch (n->kind) {
      case Kind::Constant:
        if (text_node(n)) return text_of(n);
        return std::nullopt;
      case Kind::Name: {
        auto it = constants.find(std::string(n->ident(F::Name_f::id)));
        if (it == constants.end()) return std::nullopt;
        return fold(it->second, wildcards, depth + 1);
      }
      case Kind::BinOp: {
        // Only "+" is folded. Text built with "%" or a path object's "/" gives nothing.
        if (n->node(F::BinOp_f::op)->kind != Kind::Add) return std::nullopt;
        auto l = fold(n->node(F::BinOp_f::left), wildcards, depth + 1);
        // Returning before the right side is folded matters for circular constants: with A = A +
        // A, folding both sides at each level would double the work with every step of depth.
        if (!l) return std::nullopt;
        auto r = fold(n->node(F::BinOp_f::right), wildcards, depth + 1);
        if (!r) return std::nullopt;
        return *l + *r;
      }
      case Kind::JoinedStr: {
        std::string out;
        for (const Node* part : n->list(F::JoinedStr_f::values)) {
          if (text_node(part)) {
            out += text_of(part);
            continue;
          }
          if (part->kind != Kind::FormattedValue) return std::nullopt;
          // A conversion such as "!r" or a format spec changes the text of the field, so the
          // folded value would be wrong. -1 is Python's mark for no conversion.
          if (part->num(F::FormattedValue_f::conversion) != -1 || part->node(F::FormattedValue_f::format_spec))
            return std::nullopt;
          auto v = fold(part->node(F::FormattedValue_f::value), wildcards, depth + 1);
          if (v) {
            out += *v;
          } else if (wildcards) {
            // Only fields of an f-string can become wildcards: f"run_{i}.csv" folds to "run_", the
            // marker and ".csv". An unknown side of a "+" still makes the whole expression
            // unknown.
            out += WILDCARD;
          } else {
            return std::nullopt;
          }
        }
        return out;
      }
      case Kind::Call: return fold_join(n, wildcards, depth);
      default: return std::nullopt;
    }
  }

  // os.path.join(...) written exactly so.
  std::optional<std::string> fold_join(const Node* call, bool wildcards, int depth) const {
    const Node* f = call->node(F::Call_f::func);
    if (f->kind != Kind::Attribute || f->ident(F::Attribute_f::attr) != "join") return std::nullopt;
    const Node* p = f->node(F::Attribute_f::value);
    if (p->kind != Kind::Attribute || p->ident(F::Attribute_f::attr) != "path") return std::nullopt;
    const Node* o = p->node(F::Attribute_f::value);
    if (o->kind != Kind::Name || o->ident(F::Name_f::id) != "os") return std::nullopt;
    // A starred argument is not refused here but in the loop, where fold gives nothing for it and
    // the whole join is dropped.
    if (call->list(F::Call_f::args).empty() || !call->list(F::Call_f::keywords).empty()) return std::nullopt;
    std::string out;
    for (const Node* a : call->list(F::Call_f::args)) {
      auto piece = fold(a, wildcards, depth + 1);
      if (!piece) return std::nullopt;
      // As in os.path.join, an absolute piece throws away what came before it: "data" then
      // "/tmp/a" gives "/tmp/a". An empty last piece leaves a trailing slash, so "data" then ""
      // gives "data/".
      if (absolute_anywhere(*piece)) {
        out = *piece;
      } else if (!out.empty() && out.back() != '/' && out.back() != '\\') {
        out += "/" + *piece;
      } else {
        out += *piece;
      }
    }
    return out;
  }

  // A probe target: wildcards only in the last segment, written as `*`.
  std::optional<std::string> fold_probe(const Node* n, bool wildcards) const {
    auto t = fold(n, wildcards);
    if (!t) return std::nullopt;
    std::string s = slashes(*t);
    size_t last = s.rfind('/');
    if (last != std::string::npos && s.find(WILDCARD) < last) return std::nullopt;
    std::replace(t->begin(), t->end(), WILDCARD, '*');
    return t;
  }
};

// Owns the tree. Node pointers taken from root() are good only while this object lives.
struct Parsed {
  std::unique_ptr<pyast::Tree> tree;
  const Node* root() const { return tree ? tree->root : nullptr; }
};

Parsed parse(const std::string& source) {
  std::string_view text(source);
  // Python accepts a UTF-8 byte order mark at the start of a source file, so it is taken off
  // before parsing.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  auto r = pyast::parse_text(text);
  Parsed p;
  // A script that doesn't parse leaves the tree null; literals_of and probes_of then give empty
  // results instead of failing.
  if (r.ok()) p.tree = std::move(r.tree);
  return p;
}

Literals literals_of(const Node* root) {
  Literals out;
  if (!root) return out;
  for (const Node* call : calls_of(root)) {
    // This pass has to finish before the reads are collected, because the second pass leaves out
    // whatever is already an output. A script that saves "out/a.png" and later loads it thus lists
    // it as an output only.
    if (!savecalls::is_save_func(savecalls::callee_name(call->node(F::Call_f::func)))) continue;
    auto take = [&](const Node* v) {
      // Save targets have to be plain string constants; a name or a joined path is not folded
      // here.
      if (!text_node(v)) return;
      std::string t = text_of(v);
      if (looks_like_relative_data_path(t) && !in(out.outputs, t)) out.outputs.push_back(t);
    };
    for (const Node* a : call->list(F::Call_f::args)) take(a);
    for (const Node* k : call->list(F::Call_f::keywords)) take(k->node(F::keyword_f::value));
  }
  pyast::walk_breadth_first(root, [&](const Node* n) {
    if (!text_node(n)) return true;
    std::string t = text_of(n);
    // Takes a string constant wherever it stands, not just in calls that open files, so
    // looks_like_relative_data_path alone decides what counts as a read.
    if (looks_like_relative_data_path(t) && !in(out.outputs, t) && !in(out.reads, t)) out.reads.push_back(t);
    return out.reads.size() < MAX_LITERALS;
  });
  return out;
}

std::string join_receiver(const std::string& receiver, const std::string& pattern) {
  if (receiver.empty() || receiver == ".") return pattern;
  std::string r = receiver;
  while (!r.empty() && (r.back() == '/' || r.back() == '\\')) r.pop_back();
  return r + "/" + pattern;
}

Json target(const char* kind, const std::string& t) { return Json{{"kind", kind}, {"target", t}}; }
Json glob_target(const std::string& t, bool recursive, bool hidden) {
  return Json{{"kind", "glob"}, {"target", t}, {"recursive", recursive}, {"hidden", hidden}};
}

struct ProbeScan {
  // Both are held by reference and must outlive the scan.
  const Aliases& aliases;
  const Folder& folder;
  Json out = Json::array();

  void add(Json t) {
    // Once the list is full, further targets are dropped silently. Duplicates are judged on the
    // whole object, so the same pattern with other glob flags is a separate entry.
    if (out.size() >= MAX_LITERALS) return;
    if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(std::move(t));
  }

  // The folder a path-object method call works on, or nothing.
  std::optional<std::string> receiver(const Node* n) const {
    // Only a path object built on the spot is understood, as in Path("data").exists(). A variable
    // holding a path gives nothing.
    if (!n || n->kind != Kind::Call) return std::nullopt;
    const Node* f = n->node(F::Call_f::func);
    const auto& args = n->list(F::Call_f::args);
    const auto& kws = n->list(F::Call_f::keywords);
    if (f->kind == Kind::Attribute && f->ident(F::Attribute_f::attr) == "cwd") {
      if (aliases.path_constructors.count(savecalls::callee_name(f->node(F::Attribute_f::value))) && args.empty() &&
          kws.empty())
        return std::string(".");
      return std::nullopt;
    }
    if (!aliases.path_constructors.count(savecalls::callee_name(f)) || !kws.empty()) return std::nullopt;
    // Path() without arguments is the current folder, just as Path.cwd() is above.
    if (args.empty()) return std::string(".");
    if (args.size != 1) return std::nullopt;
    auto t = folder.fold_probe(args[0], false);
    // A glob character here would be read as a pattern once the folder is joined in front of one,
    // so such a receiver is refused.
    if (!t || !relative_probe_target(*t) || has_glob_char(*t)) return std::nullopt;
    return t;
  }

  // The glob function a call reaches, with the name it uses.
  std::optional<std::pair<std::string, std::string>> glob_call(const Node* call) const {
    const Node* f = call->node(F::Call_f::func);
    if (f->kind == Kind::Name) {
      std::string name(f->ident(F::Name_f::id));
      auto it = aliases.glob_functions.find(name);
      // The second half of the pair is the name as the script wrote it, the function's or the
      // module's, because scan looks that name up among the rebound ones.
      if (it != aliases.glob_functions.end()) return std::make_pair(it->second, name);
      return std::nullopt;
    }
    if (f->kind == Kind::Attribute) {
      std::string attr(f->ident(F::Attribute_f::attr));
      const Node* v = f->node(F::Attribute_f::value);
      if (in(GLOB_FUNCS, attr) && v->kind == Kind::Name && aliases.glob_modules.count(std::string(v->ident(F::Name_f::id))))
        return std::make_pair(attr, std::string(v->ident(F::Name_f::id)));
    }
    return std::nullopt;
  }

  void scan(const Node* call) {
    const Node* f = call->node(F::Call_f::func);
    const auto& args = call->list(F::Call_f::args);
    const auto& kws = call->list(F::Call_f::keywords);
    if (f->kind == Kind::Attribute) {
      std::string method(f->ident(F::Attribute_f::attr));
      // Without a known receiver the call falls through to the function forms further down. With
      // one, both method branches return even when nothing is added, so a call is not read twice.
      auto recv = receiver(f->node(F::Attribute_f::value));
      if (recv && in(PATH_METHOD_PROBES, method) && args.empty()) {
        if (kws.empty()) add(target(method == "iterdir" ? "dir" : "path", *recv));
        return;
      }
      if (recv && in(PATH_METHOD_GLOBS, method)) {
        const Node* pat = !args.empty() ? args[0] : keyword_value(call, "pattern");
        auto p = pat ? folder.fold_probe(pat, true) : std::nullopt;
        if (p && relative_probe_target(*p) && keywords_within(call, {"pattern"}))
          add(glob_target(join_receiver(*recv, (method == "rglob" ? "**/" : "") + *p), true, true));
        return;
      }
    }
    if (auto g = glob_call(call)) {
      if (!keywords_within(call, GLOB_KWARGS)) return;
      const Node* pat = !args.empty() ? args[0] : keyword_value(call, "pathname");
      auto p = pat ? folder.fold_probe(pat, true) : std::nullopt;
      if (!p || !relative_probe_target(*p)) return;
      if (const Node* rd = keyword_value(call, "root_dir")) {
        auto r = folder.fold_probe(rd, false);
        if (!r || !relative_probe_target(*r) || has_glob_char(*r)) return;
        p = join_receiver(*r, *p);
      }
      bool recursive = false, hidden = false;
      // The name is also bound to something else in the script, so the keywords can't be trusted
      // to mean what they do in the glob module. The widest search is assumed.
      if (aliases.rebound.count(g->second)) {
        recursive = hidden = true;
      } else {
        // A flag that is not a literal True or False drops the call. When left out, both stay
        // false, which is the glob module's default.
        if (const Node* v = keyword_value(call, "recursive"); v && !is_bool_constant(v, &recursive)) return;
        if (const Node* v = keyword_value(call, "include_hidden"); v && !is_bool_constant(v, &hidden)) return;
      }
      add(glob_target(*p, recursive, hidden));
      return;
    }
    std::string name = savecalls::callee_name(f);
    if (in(DIR_PROBE_FUNCS, name)) {
      if (!keywords_within(call, name == "walk" ? WALK_KWARGS : LISTDIR_KWARGS)) return;
      const Node* t = !args.empty() ? args[0] : keyword_value(call, name == "walk" ? "top" : "path");
      // os.listdir() without an argument lists the current folder. A path hidden in "**kw" doesn't
      // get here, as the keyword check has already returned.
      if (!t) {
        add(target("dir", "."));
        return;
      }
      auto v = folder.fold_probe(t, false);
      if (v && relative_probe_target(*v)) add(target("dir", *v));
      return;
    }
    if (in(PATH_PROBE_FUNCS, name)) {
      bool import_file = name == "import_file";
      if (!import_file && !keywords_within(call, {"path"})) return;
      const Node* t = !args.empty() ? args[0] : (import_file ? nullptr : keyword_value(call, "path"));
      auto v = t ? folder.fold_probe(t, false) : std::nullopt;
      // These functions take names literally, so a target with glob characters is dropped and not
      // treated as a pattern.
      if (v && relative_probe_target(*v) && !has_glob_char(*v)) add(target("path", *v));
    }
  }
};

Json probes_of(const Node* root) {
  if (!root) return Json::array();
  // Names and constants are gathered from the whole module before the first call is scanned, so an
  // import or constant written below its use still counts.
  Aliases aliases(root);
  Folder folder{module_constants(root)};
  ProbeScan scan{aliases, folder};
  for (const Node* call : calls_of(root)) {
    if (scan.out.size() >= MAX_LITERALS) break;
    scan.scan(call);
  }
  return scan.out;
}

// ------------------------------------------------------------ file checks

std::string real(const fs::path& p) {
  // weakly_canonical resolves links in the part of the path that exists and tidies the rest, so a
  // missing file still gets a path that can be tested for containment. On an error the path is
  // only normalised as text.
  std::error_code ec;
  fs::path r = fs::weakly_canonical(p, ec);
  return (ec ? p.lexically_normal() : r).string();
}

bool under(const std::string& path, const std::string& root) {
  if (path == root) return true;
  std::string r = root;
  // The added slash keeps siblings apart: "/p/ab" begins with "/p/a" but not with "/p/a/".
  if (r.empty() || r.back() != '/') r += '/';
  return path.compare(0, r.size(), r) == 0;
}

// The project's real root and containment against it, computed once per call.
struct Project {
  std::string root;
  explicit Project(const fs::path& r) : root(real(fs::absolute(r))) {}
  // Compares after links and ".." are resolved, so a link in the project that points elsewhere
  // gives nothing. Callers go on with the returned real path, not with the one they passed in.
  std::optional<std::string> inside(const fs::path& p) const {
    std::string rp = real(p);
    if (!under(rp, root)) return std::nullopt;
    return rp;
  }
};

bool is_dir(const std::string& p) {
  // This and the two checks below take an error code instead of throwing, so a path that can't be
  // examined counts as absent.
  std::error_code ec;
  return fs::is_directory(p, ec);
}
bool exists(const std::string& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}
bool is_file(const std::string& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

struct Found {
  enum { Missing, Outside, File } state = Missing;
  std::string real_path;
};

Found lookup(const fs::path& base, const std::string& literal, const Project& project) {
  Found f;
  auto rp = project.inside(base / slashes(literal));
  if (!rp) {
    f.state = Found::Outside;
    return f;
  }
  // Only a regular file is found; a literal that names a folder stays Missing.
  if (is_file(*rp)) {
    f.state = Found::File;
    f.real_path = *rp;
  }
  return f;
}

// Stop means the budget ran out. It is passed straight up through every level of walk, so that an
// unfinished search is reported as "unjudged" and not as "missing".
enum class Match { No, Yes, Stop };

struct GlobMatcher {
  const Project& project;
  bool recursive, hidden, folders_only;
  // Shared with the caller and used up across searches, whereas the listings below last for one
  // pattern.
  ScanBudget& budget;
  std::vector<std::string> segs;
  // A listed entry: its name, its path in the real folder, and the type the
  // listing gave (a link is resolved only when it is looked at).
  struct Entry {
    std::string name, path;
    bool dir = false, link = false;
  };
  std::map<std::string, std::vector<Entry>> listings;
  // Folder and segment index pairs whose "**" has already been opened up. This ends loops made by
  // links and spares repeated work.
  std::set<std::pair<std::string, size_t>> expanded;

  // The entries of a real folder inside the project, listed once; nothing
  // when the budget ran out.
  const std::vector<Entry>* list(const std::string& folder) {
    auto it = listings.find(folder);
    if (it != listings.end()) return &it->second;
    std::vector<Entry> entries;
    if (under(folder, project.root)) {
      // A listing cut short returns before it is stored, so a partial folder is not kept as if it
      // were complete. A folder outside the project or one that can't be opened is stored as
      // empty.
      if (budget.left <= 0) return nullptr;
      std::error_code ec;
      fs::directory_iterator d(folder, ec), end;
      while (!ec && d != end) {
        if (budget.left <= 0) return nullptr;
        --budget.left;
        std::error_code e1, e2;
        const bool link = d->is_symlink(e1);
        // is_directory follows links, so a link to a folder has both dir and link set and is still
        // entered, once real_of has checked where it leads.
        entries.push_back({d->path().filename().string(), d->path().string(), d->is_directory(e2), link});
        d.increment(ec);
        // A folder that just fits is still complete: with 3 left, 3 entries end the loop normally,
        // while a fourth entry leaves the iterator short of the end and gives nothing.
        if (!ec && d != end && budget.left <= 0) return nullptr;
      }
    }
    return &listings.emplace(folder, std::move(entries)).first->second;
  }

  // The real path of an entry when it stays inside the project: an entry
  // that is not a link lies in its real folder already.
  std::optional<std::string> real_of(const Entry& e) const {
    if (!e.link) return e.path;
    return project.inside(e.path);
  }

  bool visible(const std::string& name, const std::string& seg) const {
    // A name with a leading dot needs a pattern that also begins with one, unless hidden is set:
    // "*" passes over ".cache" and ".c*" finds it. The "**" branch passes an empty segment, so it
    // stays out of dot folders.
    return hidden || name.empty() || name[0] != '.' || (!seg.empty() && seg[0] == '.');
  }

  Match walk(const std::string& folder, size_t idx) {
    // Matches segment idx inside folder, depth first, and ends at the first hit. idx must be below
    // segs.size().
    const std::string& seg = segs[idx];
    const bool last = idx + 1 == segs.size();
    if (!has_glob_char(seg)) {
      // A segment without glob characters is looked up directly, which costs no budget.
      auto p = project.inside(fs::path(folder) / seg);
      if (!p) return Match::No;
      if (last) return (folders_only ? is_dir(*p) : exists(*p)) ? Match::Yes : Match::No;
      if (!is_dir(*p)) return Match::No;
      return walk(*p, idx + 1);
    }
    if (seg == "**" && recursive) {
      // A closing "**" also matches zero folders, so the folder itself is a hit.
      if (last) return under(folder, project.root) && is_dir(folder) ? Match::Yes : Match::No;
      // A pair seen before either ended in No, as any other result would have ended the search, or
      // is still being worked on further up through a link loop. No is right in both cases.
      if (!expanded.insert({folder, idx}).second) return Match::No;
      Match m = walk(folder, idx + 1);
      if (m != Match::No) return m;
      const auto* entries = list(folder);
      if (!entries) return Match::Stop;
      for (const auto& entry : *entries) {  // map nodes stay put while deeper folders are listed
        if (!entry.dir || !visible(entry.name, "")) continue;
        auto p = real_of(entry);
        if (!p) continue;
        m = walk(*p, idx);
        if (m != Match::No) return m;
      }
      return Match::No;
    }
    const std::string pattern = seg == "**" ? "*" : seg;
    const auto* entries = list(folder);
    if (!entries) return Match::Stop;
    for (const auto& entry : *entries) {
      if (!visible(entry.name, pattern) || fnmatch(pattern.c_str(), entry.name.c_str(), FNM_NOESCAPE) != 0) continue;
      // Anything but the last segment has to be a folder to go on, and a pattern ending in a slash
      // accepts folders only.
      if ((!last || folders_only) && !entry.dir) continue;
      auto p = real_of(entry);
      if (!p) continue;
      if (last) return Match::Yes;
      Match m = walk(*p, idx + 1);
      if (m != Match::No) return m;
    }
    return Match::No;
  }
};

std::string glob_hit_in(const std::string& pattern_in, const fs::path& base, const Project& project, bool recursive,
                        bool hidden, ScanBudget& budget) {
  std::string pattern = slashes(pattern_in);
  // The trailing slash is read from the whole pattern because split_segments drops it.
  GlobMatcher m{project, recursive, hidden, !pattern.empty() && pattern.back() == '/', budget, split_segments(pattern), {}, {}};
  // Patterns such as "." or "./" leave no segments and mean the base folder itself.
  if (m.segs.empty()) {
    auto b = project.inside(base);
    return b && is_dir(*b) ? "found" : "missing";
  }
  size_t fixed = 0;
  fs::path start = base;
  while (fixed < m.segs.size() && !has_glob_char(m.segs[fixed])) start /= m.segs[fixed++];
  auto s = project.inside(start);
  if (!s) return "outside";
  if (fixed == m.segs.size()) return (m.folders_only ? is_dir(*s) : exists(*s)) ? "found" : "missing";
  if (!is_dir(*s)) return "missing";
  m.segs.erase(m.segs.begin(), m.segs.begin() + static_cast<long>(fixed));
  switch (m.walk(*s, 0)) {
    case Match::Yes: return "found";
    case Match::Stop: return "unjudged";
    default: return "missing";
  }
}

bool flag(const Json& t, const char* key, bool fallback) {
  return t.contains(key) && t[key].is_boolean() ? t[key].get<bool>() : fallback;
}

std::string probe_hit_in(const Json& t, const fs::path& base, const Project& project, ScanBudget& budget) {
  const std::string kind = core::json_str(t, "kind");
  const std::string tgt = slashes(core::json_str(t, "target"));
  // A glob target that lacks its flags is searched recursively but without hidden names.
  if (kind == "glob") return glob_hit_in(tgt, base, project, flag(t, "recursive", true), flag(t, "hidden", false), budget);
  auto p = project.inside(base / tgt);
  if (!p) return "outside";
  if (kind == "dir") return is_dir(*p) ? "found" : "missing";
  return exists(*p) ? "found" : "missing";
}

std::string read_source(const fs::path& path) {
  // A file that can't be read gives empty text, which leads to no literals and no probes.
  auto bytes = atomicio::try_read_file(path);
  return bytes ? core::decode_utf8_lossy(*bytes) : std::string();
}

fs::path absolute_script(const fs::path& script, const fs::path& root) {
  // A relative script path counts from the project root, not from the process's current folder.
  // Links are not resolved here.
  fs::path s = script.is_absolute() ? script : fs::absolute(root) / script;
  return s.lexically_normal();
}

// Must be held whenever inputs_digest_hook is touched. Both are function-local statics, so they
// exist by the time another file's static initialiser first uses them.
std::mutex& hook_mu() {
  static std::mutex m;
  return m;
}
std::function<std::string(const fs::path&, const std::string&)>& inputs_digest_hook() {
  static std::function<std::string(const fs::path&, const std::string&)> f;
  return f;
}

Json sorted_list(std::vector<std::string> v) {
  // Sorting makes the output, and the revision computed from it, independent of the order in which
  // the script mentions its files.
  std::sort(v.begin(), v.end());
  Json a = Json::array();
  for (auto& s : v) a.push_back(std::move(s));
  return a;
}

}  // namespace

// ------------------------------------------------------------------ rules

bool looks_like_relative_data_path(std::string_view text) {
  if (!passes_common(text, "{}%*?<>|\"'")) return false;
  const std::string p = slashes(text);
  auto segs = split_segments(p);
  if (segs.empty() || segs.back() == "..") return false;
  const std::string& last = segs.back();
  size_t dot = last.rfind('.');
  // A known suffix is enough even without a folder, so "data.CSV" passes. With dot > 0, a bare
  // ".csv" is taken as a name and not as a suffix.
  if (dot != std::string::npos && dot > 0 && in(DATA_SUFFIXES, core::to_lower_unicode(last.substr(dot + 1)))) return true;
  // Without a known suffix the text needs a slash that is not at the end: "runs/model" passes,
  // "model" and "runs/" do not.
  return p.find('/') != std::string::npos && p.back() != '/';
}

// Looser than the rule for data paths: "*" and "?" are allowed and neither suffix nor slash is
// needed, because the call around the text already shows that it is a path.
bool relative_probe_target(std::string_view text) { return passes_common(text, "{}%<>|\"'"); }

Aliases::Aliases(const Node* module) {
  // The usual names count as known even when the script has no import for them.
  glob_modules = {"glob"};
  glob_functions = {{"glob", "glob"}, {"iglob", "iglob"}};
  path_constructors = {PATH_CONSTRUCTORS.begin(), PATH_CONSTRUCTORS.end()};
  bool star = false;
  auto recognised_import = [](const std::string& module, const std::string& imported, bool from) {
    if (!from) return module == "glob";
    if (module == "glob") return in(GLOB_FUNCS, imported);
    if (module == "pathlib") return in(PATH_CONSTRUCTORS, imported);
    return false;
  };
  each_binding(module, [&](const std::string& name, const std::string& mod, const std::string& imported, bool from) {
    if (name == "*") {
      // A star import from another module may bind any name, so below every recognised name is
      // marked as rebound. One from glob or pathlib is ignored here.
      if (mod != "glob" && mod != "pathlib") star = true;
      return;
    }
    if (!recognised_import(mod, imported, from)) return;
    if (!from) glob_modules.insert(name);
    else if (mod == "glob") glob_functions[name] = imported;
    else path_constructors.insert(name);
  });
  std::set<std::string> recognised = glob_modules;
  for (const auto& [k, v] : glob_functions) recognised.insert(k);
  recognised.insert(path_constructors.begin(), path_constructors.end());
  if (star) {
    rebound = recognised;
    return;
  }
  // A second pass is needed because a conflicting binding can come before the import. After
  // "import glob as g" and "g = 3", g is recognised and rebound at once; scan still reads its
  // calls but with the widest flags.
  each_binding(module, [&](const std::string& name, const std::string& mod, const std::string& imported, bool from) {
    if (recognised.count(name) && !recognised_import(mod, imported, from)) rebound.insert(name);
  });
}

// The temporary tree lives until the end of this expression, and the result holds copied text, so
// no node pointer outlives it.
Literals relative_path_literals(const std::string& source) { return literals_of(parse(source).root()); }

Json probe_literals(const std::string& source) { return probes_of(parse(source).root()); }

std::string probe_hit(const Json& target, const fs::path& base, const fs::path& project_root, ScanBudget& budget) {
  return probe_hit_in(target, base, Project(project_root), budget);
}

std::string glob_hit(const std::string& pattern, const fs::path& base, const fs::path& project_root, bool recursive,
                     bool hidden, ScanBudget& budget) {
  return glob_hit_in(pattern, base, Project(project_root), recursive, hidden, budget);
}

// --------------------------------------------------------------- evidence

Json evidence(const fs::path& script, const fs::path& project_root) {
  // Every key is filled in first, so the early return for a script outside the project has the
  // same shape as a full answer, with verdict "none".
  Json out = Json::object();
  out["reads"] = Json::array();
  out["outputs"] = Json::array();
  out["candidates"] = Json::object();
  out["probes"] = Json::array();
  out["same_dir"] = false;
  out["verdict"] = "none";
  out["conflicts"] = Json::array();
  const fs::path script_abs = absolute_script(script, project_root);
  if (!envpaths::contained_path(project_root, script_abs)) return out;

  std::string source;
  // If a shadow script is active, its text is judged in place of the script's own. The candidate
  // folders still come from the script's own path.
  if (auto shadow = shadowscript::lookup_active(fs::absolute(project_root).string(), script_abs.string()))
    source = read_source(*shadow);
  else
    source = read_source(script_abs);
  Parsed parsed = parse(source);
  Literals lits = literals_of(parsed.root());
  Json probes = probes_of(parsed.root());

  const Project project(project_root);
  const fs::path parent = script_abs.parent_path();
  std::error_code e1, e2;
  fs::path rp = fs::canonical(parent, e1), rr = fs::canonical(project_root, e2);
  // Compares real paths, so a project reached through a link is still recognised. If either path
  // can't be resolved, the normalised texts are compared.
  const bool same_dir = (e1 || e2) ? parent.lexically_normal() == fs::absolute(project_root).lexically_normal()
                                   : rp == rr;

  // One budget serves all probes for both candidates, the script's folder first. A costly early
  // glob can therefore leave later ones "unjudged".
  ScanBudget budget;
  std::map<std::string, std::map<std::string, std::string>> found_sha;  // candidate -> literal -> sha1
  const std::pair<const char*, fs::path> candidates[] = {{CANDIDATE_SCRIPT_PARENT, parent},
                                                          {CANDIDATE_PROJECT_ROOT, fs::absolute(project_root)}};
  std::map<std::string, bool> probe_found;
  for (const auto& [name, base] : candidates) {
    Json c = Json::object();
    c["found"] = Json::object();
    c["missing"] = Json::array();
    c["outside"] = Json::array();
    for (const auto& lit : lits.reads) {
      Found f = lookup(base, lit, project);
      if (f.state == Found::Outside) {
        c["outside"].push_back(lit);
        continue;
      }
      std::optional<std::string> sha;
      std::error_code ec;
      // A file whose size or hash can't be read is listed as missing.
      auto size = f.state == Found::File ? fs::file_size(f.real_path, ec) : 0;
      if (f.state == Found::File && !ec) sha = core::file_sha1_hex(f.real_path);
      if (!sha) {
        c["missing"].push_back(lit);
        continue;
      }
      c["found"][lit] = Json{{"sha1", *sha}, {"size", size}};
      found_sha[name][lit] = *sha;
    }
    Json pr = Json{{"found", Json::array()}, {"missing", Json::array()}, {"outside", Json::array()},
                   {"unjudged", Json::array()}};
    const bool is_parent = std::string(name) == CANDIDATE_SCRIPT_PARENT;
    for (const auto& t : probes) {
      // The current folder exists under both candidates and so can't tell them apart; it is
      // counted for the script's folder alone.
      if (t == target("dir", ".")) {
        if (is_parent) pr["found"].push_back(t);
        continue;
      }
      // The result string is used as the key, so probe_hit_in may return only the four names set
      // up above.
      pr[probe_hit_in(t, base, project, budget)].push_back(t);
    }
    probe_found[name] = !pr["found"].empty();
    c["probes"] = std::move(pr);
    out["candidates"][name] = std::move(c);
  }

  std::vector<std::string> conflicts;
  const auto& in_parent = found_sha[CANDIDATE_SCRIPT_PARENT];
  const auto& in_root = found_sha[CANDIDATE_PROJECT_ROOT];
  bool root_only = false;
  // Files with the same content in both places are no conflict. One found only under the root sets
  // root_only; one found only beside the script needs no mark.
  for (const auto& [lit, sha] : in_root) {
    auto it = in_parent.find(lit);
    if (it == in_parent.end()) root_only = true;
    else if (it->second != sha) conflicts.push_back(lit);
  }

  std::string verdict;
  // The order of the cases matters. If a.csv lies beside the script and b.csv only in the root,
  // neither folder serves both and the verdict is "ambiguous"; if both lie only in the root, it is
  // "project_root".
  if (lits.reads.empty()) verdict = "none";
  else if (same_dir) verdict = in_parent.empty() ? "unknown" : "default_ok";
  else if (!conflicts.empty()) verdict = "ambiguous";
  else if (!in_parent.empty()) verdict = root_only ? "ambiguous" : "default_ok";
  else if (!in_root.empty()) verdict = "project_root";
  else verdict = "unknown";

  const bool probe_parent = probe_found[CANDIDATE_SCRIPT_PARENT];
  // When the two folders are the same, each hit shows up twice; dropping the root's side keeps
  // that from looking like a contradiction.
  const bool probe_root = probe_found[CANDIDATE_PROJECT_ROOT] && !same_dir;
  if (probe_parent && probe_root) {
    verdict = "ambiguous";
  } else if (probe_parent || probe_root) {
    // Hits on one side settle "none" and "unknown", and turn "default_ok" into "script_parent"
    // when they agree with it. Against the literals they give "ambiguous", as when the data lies
    // beside the script but a probe hits only under the root.
    const std::string wanted = probe_parent ? "script_parent" : "project_root";
    if (verdict == "none" || verdict == "unknown" || verdict == wanted ||
        (verdict == "default_ok" && wanted == "script_parent"))
      verdict = wanted;
    else
      verdict = "ambiguous";
  }

  for (const auto& r : lits.reads) out["reads"].push_back(r);
  for (const auto& o : lits.outputs) out["outputs"].push_back(o);
  out["probes"] = probes;
  out["same_dir"] = same_dir;
  out["verdict"] = verdict;
  out["conflicts"] = sorted_list(conflicts);
  return out;
}

// ---------------------------------------------------------------- binding

Json binding_for(const fs::path& script, const fs::path& project_root, const std::string& mode) {
  Json out = Json::object();
  out["binding_version"] = BINDING_VERSION;
  out["mode"] = mode;
  // Stays null for a script outside the project. Such a script still gets a revision, built from
  // empty lists.
  out["base"] = nullptr;
  std::map<std::string, std::string> expected;
  std::vector<std::string> missing, outside;
  const fs::path script_abs = absolute_script(script, project_root);
  std::optional<std::string> inputs_digest;
  if (envpaths::contained_path(project_root, script_abs)) {
    const Project project(project_root);
    // Any mode other than "project_root" is resolved against the script's folder, while the mode
    // text itself goes into the result unchanged.
    const bool at_root = mode == "project_root";
    out["base"] = at_root ? CANDIDATE_PROJECT_ROOT : CANDIDATE_SCRIPT_PARENT;
    const fs::path base = at_root ? fs::absolute(project_root) : script_abs.parent_path();
    for (const auto& lit : literals_of(parse(read_source(script_abs)).root()).reads) {
      Found f = lookup(base, lit, project);
      if (f.state == Found::Outside) {
        outside.push_back(lit);
        continue;
      }
      std::optional<std::string> sha = f.state == Found::File ? core::file_sha256_hex(f.real_path) : std::nullopt;
      if (!sha) {
        missing.push_back(lit);
        continue;
      }
      // Keyed by the real path relative to the real root, so "a.csv" and "./a.csv" end up as one
      // entry.
      expected[fs::path(f.real_path).lexically_relative(project.root).generic_string()] = *sha;
    }
    std::function<std::string(const fs::path&, const std::string&)> hook;
    {
      // The hook is copied under the lock and called after it is released, so a slow hook blocks
      // nobody and one that calls set_script_inputs_digest doesn't deadlock.
      std::lock_guard<std::mutex> g(hook_mu());
      hook = inputs_digest_hook();
    }
    if (hook) {
      std::string rel = script_abs.lexically_relative(fs::absolute(project_root).lexically_normal()).generic_string();
      std::string d = hook(project_root, rel);
      // An empty digest counts as none, which leaves script_inputs out of both the answer and the
      // revision.
      if (!d.empty()) inputs_digest = d;
    }
  }
  Json exp = Json::object(), pairs = Json::array();
  for (const auto& [p, d] : expected) {
    exp[p] = d;
    // The map hands out its paths in sorted order, so the pairs that go into the hash have a fixed
    // order.
    pairs.push_back(Json::array({p, d}));
  }
  out["expected"] = exp;
  out["missing"] = sorted_list(missing);
  out["outside"] = sorted_list(outside);
  Json payload = Json{{"binding_version", BINDING_VERSION}, {"mode", mode},           {"base", out["base"]},
                      {"expected", pairs},                  {"missing", out["missing"]}, {"outside", out["outside"]}};
  if (inputs_digest) {
    out["script_inputs"] = *inputs_digest;
    payload["script_inputs"] = *inputs_digest;
  }
  // The revision changes with the mode, the base, the content or place of a file found, the
  // missing and outside lists, or the inputs digest.
  out["revision"] = core::canonical_sha256(payload);
  return out;
}

void set_script_inputs_digest(std::function<std::string(const fs::path&, const std::string&)> digest) {
  // Replaces the previous hook; an empty function switches it off, since binding_for tests it
  // before the call.
  std::lock_guard<std::mutex> g(hook_mu());
  inputs_digest_hook() = std::move(digest);
}

std::function<std::string(const fs::path&, const std::string&)> installed_script_inputs_digest() {
  // Returns a copy made under the lock, so the caller can use it while another thread installs a
  // new one.
  std::lock_guard<std::mutex> g(hook_mu());
  return inputs_digest_hook();
}

}  // namespace quorvel::databinding
