// The static missing-data analysis of inputremap: reads a user's script
// without running or importing it and works out which paths it names that
// cannot be found now, and how it reaches them.
#include "quorvel/inputs/inputremap.h"

#include "core/atomicio.h"
#include "core/strutil.h"
#include "quorvel/base/envpaths.h"
#include "quorvel/project/registry/savecalls.h"
#include "quorvel/pyast/parser.h"
#include "quorvel/pyast/walk.h"
#include "quorvel/workers/runs/databinding.h"
#include "quorvel/workers/runs/execsetup.h"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>

namespace quorvel::inputremap {

using pyast::Kind;
using pyast::Node;

// static_missing consults the rules for VIA_OPEN alone, so a probed or globbed path stays listed
// even when a rule would map it.
const std::vector<std::string> VIAS_NEED_REWRITE = {VIA_PROBE, VIA_GLOB, VIA_NATIVE};
// Read by kind_of_call, where a name without an entry counts as "any". `import_file` is also in
// READ_FUNCS, so its constant gets both a read entry and a probe mark, and the probe mark decides
// its reach.
const std::vector<std::pair<std::string, std::string>> PROBE_KIND_OF = {
    {"exists", PROBE_ANY},   {"lexists", PROBE_ANY}, {"stat", PROBE_ANY},          {"lstat", PROBE_ANY},
    {"getsize", PROBE_ANY},  {"getmtime", PROBE_ANY}, {"isfile", PROBE_FILE},      {"is_file", PROBE_FILE},
    {"import_file", PROBE_FILE}, {"isdir", PROBE_DIR}, {"is_dir", PROBE_DIR},      {"listdir", PROBE_DIR},
    {"scandir", PROBE_DIR},  {"walk", PROBE_DIR},     {"iterdir", PROBE_DIR}};
// `File`, `open` and `Dataset` are also in MODAL_FUNCS, which is_read_call tests first, so for
// those three the mode decides and not membership here.
const std::vector<std::string> READ_FUNCS = {"File",          "load",          "open",         "imread",
                                             "Dataset",       "loadmat",       "loadtxt",      "fromfile",
                                             "genfromtxt",    "ParquetFile",   "import_file",  "open_dataset",
                                             "load_workbook", "ParquetDataset", "open_dataarray", "open_mfdataset"};
const std::vector<std::string> WRITE_FUNCS = {"mkdir",     "savez",      "to_csv",    "to_hdf",       "tofile",
                                              "savetxt",   "to_json",    "makedirs",  "to_excel",     "to_netcdf",
                                              "to_pickle", "to_feather", "to_parquet", "write_text",  "write_bytes",
                                              "savez_compressed"};

namespace {

bool in(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

const std::vector<std::string> MODAL_FUNCS = {"open", "File", "Dataset"};
// Looked up when a read call has no positional argument. If a call passes several of these, the
// first in the call's own order is taken, not the first in this list.
const std::vector<std::string> READ_KEYWORDS = {"file", "fname", "filename", "filepath_or_buffer", "path", "io"};
const std::vector<std::string> PATH_READ_METHODS = {"read_text", "read_bytes", "open"};
// Compared with the last part of the call name, so `os.path.exists(p)` and a bare `exists(p)` both
// count as probes.
const std::vector<std::string> EXIST_LIST_FUNCS = {"stat",    "isdir",   "lstat",    "exists",      "isfile", "getsize",
                                                   "lexists", "getmtime", "import_file", "walk", "listdir", "scandir"};
const std::vector<std::string> TARGET_KEYWORDS = {"path", "top", "pathname"};

// Gives the last part of the callee: `np.load(x)` and `load(x)` both give "load". A callee that is
// neither a name nor an attribute, as in `f()(x)`, gives "", which is in none of the name lists
// here.
std::string call_name(const Node* call) {
  const Node* f = call->node(pyast::Call_f::func);
  if (f->kind == Kind::Attribute) return std::string(f->ident(pyast::Attribute_f::attr));
  if (f->kind == Kind::Name) return std::string(f->ident(pyast::Name_f::id));
  return "";
}

// Accepts null, so the result of a lookup can be passed straight in. It gives back the node itself
// and not a flag, because read_constants and probe_marks are keyed by node.
const Node* str_const(const Node* n) {
  if (!n || n->kind != Kind::Constant) return nullptr;
  const pyast::Value* v = n->value(pyast::Constant_f::value);
  return v && v->type == pyast::Value::Type::Str ? n : nullptr;
}

// Needs a node that str_const has accepted; the value is dereferenced without a check.
std::string str_value(const Node* n) { return std::string(n->value(pyast::Constant_f::value)->text.view()); }

// A `**kwargs` entry carries no name, hence the has_ident test before the name is read.
const Node* keyword_value(const Node* call, const std::vector<std::string>& names) {
  for (const Node* kw : call->list(pyast::Call_f::keywords))
    if (kw->has_ident(pyast::keyword_f::arg) && in(names, kw->ident(pyast::keyword_f::arg)))
      return kw->node(pyast::keyword_f::value);
  return nullptr;
}

const Node* first_arg(const Node* call) {
  const auto& args = call->list(pyast::Call_f::args);
  return args.empty() ? nullptr : args[0];
}

// The mode argument of a modal call (second positional or `mode`), or
// nothing.
const Node* mode_of(const Node* call, size_t position) {
  // `position` is 1 for `open(path, mode)` and 0 for `Path(p).open(mode)`, where the path sits in
  // the receiver.
  const auto& args = call->list(pyast::Call_f::args);
  if (args.size > position) return args[position];
  return keyword_value(call, {"mode"});
}

// A "+" counts as writing, so "r+" writes while "r" and "rb" do not.
bool writes_mode(const std::string& m) { return m.find_first_of("wax+") != std::string::npos; }

// Names bound anywhere as a plain name (assignment, loop and `with`
// targets, walrus, comprehensions): how often, and the value of a plain
// single-target assignment.
struct Bindings {
  // Counts stores over the whole script without regard to scope: the same name assigned in two
  // functions has count 2, and single() then gives nothing.
  std::map<std::string, int> count;
  // emplace keeps the first assignment, which is enough because single() uses a value only when
  // the name is stored exactly once.
  std::map<std::string, const Node*> value;
  explicit Bindings(const Node* root) {
    pyast::walk_breadth_first(root, [&](const Node* n) {
      if (n->kind == Kind::Name && n->node(pyast::Name_f::ctx)->kind == Kind::Store)
        ++count[std::string(n->ident(pyast::Name_f::id))];
      if (n->kind == Kind::Assign) {
        const auto& t = n->list(pyast::Assign_f::targets);
        if (t.size == 1 && t[0]->kind == Kind::Name)
          value.emplace(std::string(t[0]->ident(pyast::Name_f::id)), n->node(pyast::Assign_f::value));
      }
      return true;
    });
  }
  // The value of a single-assignment name, or nothing.
  const Node* single(const Node* name) const {
    // With `d = "/data"` alone this gives the constant. A second `d = ...` or a `d += ...` raises
    // the count to 2 and gives null, and a loop variable has count 1 but no value, so it gives
    // null too.
    if (!name || name->kind != Kind::Name) return nullptr;
    const std::string id(name->ident(pyast::Name_f::id));
    auto c = count.find(id);
    if (c == count.end() || c->second != 1) return nullptr;
    auto v = value.find(id);
    return v == value.end() ? nullptr : v->second;
  }
};

// Resolves names through the script's import aliases. A name in `rebound` is no longer trusted to
// mean what was imported, so plain names are checked against it.
struct Recognised {
  databinding::Aliases aliases;
  explicit Recognised(const Node* root) : aliases(root) {}
  bool path_ctor_name(const std::string& n) const {
    return aliases.path_constructors.count(n) && !aliases.rebound.count(n);
  }
  // A call of a path class (plain or through an attribute, as pathlib.Path).
  bool path_ctor_call(const Node* n) const {
    if (!n || n->kind != Kind::Call) return false;
    const Node* f = n->node(pyast::Call_f::func);
    if (f->kind == Kind::Name) return path_ctor_name(std::string(f->ident(pyast::Name_f::id)));
    // Only the attribute name is compared; whatever stands before the dot is not looked at.
    if (f->kind == Kind::Attribute) return in(databinding::PATH_CONSTRUCTORS, f->ident(pyast::Attribute_f::attr));
    return false;
  }
  // "glob" or "iglob" for a call of the pattern functions, else "".
  std::string glob_call(const Node* call) const {
    const Node* f = call->node(pyast::Call_f::func);
    if (f->kind == Kind::Name) {
      const std::string id(f->ident(pyast::Name_f::id));
      auto it = aliases.glob_functions.find(id);
      if (it != aliases.glob_functions.end() && !aliases.rebound.count(id)) return it->second;
    } else if (f->kind == Kind::Attribute) {
      const Node* v = f->node(pyast::Attribute_f::value);
      const std::string attr(f->ident(pyast::Attribute_f::attr));
      // The receiver must be a plain name known as a glob module. `Path("a").glob("*.csv")` has a
      // call as its receiver, gives "" here, and is handled through PATH_METHOD_GLOBS instead.
      if (v->kind == Kind::Name && (attr == "glob" || attr == "iglob")) {
        const std::string id(v->ident(pyast::Name_f::id));
        if (aliases.glob_modules.count(id) && !aliases.rebound.count(id)) return attr;
      }
    }
    return "";
  }
};

std::string kind_of_call(const std::string& name) {
  for (const auto& [n, k] : PROBE_KIND_OF)
    if (n == name) return k;
  return PROBE_ANY;
}

struct ProbeMark {
  std::string via;
  std::string kind;
};

// The facts of one parsed script: the constants that reach reads, the
// constants that probes and globs test, and the kinds asked of each text.
struct ScriptFacts {
  // The node pointers in the two containers below point into this tree, so it has to live as long
  // as they are used.
  std::unique_ptr<pyast::Tree> tree;
  std::set<const Node*> read_constants;
  std::map<const Node*, ProbeMark> probe_marks;
  // Keyed by text and not by node, so two separate constants with the same text pool the kinds
  // asked of them.
  std::map<std::string, std::set<std::string>> kinds_asked;  // value -> kinds

  explicit ScriptFacts(const std::string& source) {
    auto parsed = pyast::parse_text(source);
    // A script that does not parse leaves tree null and the sets empty. absolute_literals checks
    // for that, and static_missing then has only the databinding evidence to go on.
    if (!parsed.ok()) return;
    tree = std::move(parsed.tree);
    const Node* root = tree->root;
    Bindings b(root);
    Recognised rec(root);
    // Read constants.
    std::function<void(const Node*, int)> take = [&](const Node* e, int depth) {
      // The depth limit also ends self-references. With a single `p = p / "x"`, the name, its
      // value and the left operand would otherwise lead to each other forever; here the sixth
      // step, at depth 5, returns.
      if (!e || depth > 4) return;
      if (str_const(e)) {
        read_constants.insert(e);
      } else if (e->kind == Kind::Name) {
        // single() gives null for a name with no usable value, and the check at the top of `take`
        // absorbs it.
        take(b.single(e), depth + 1);
      } else if (e->kind == Kind::Call) {
        // Only the leading piece of a path is followed, since that is where an absolute path has
        // its root: `join("/data", "a.csv")` marks "/data" and leaves "a.csv" alone. The operators
        // and f-strings below work the same way.
        if (rec.path_ctor_call(e) || call_name(e) == "join") take(first_arg(e), depth + 1);
      } else if (e->kind == Kind::BinOp) {
        // With `D = "/data/run"`, the expression `D + "/a.csv"` goes to the name D and from there
        // to its constant.
        const Kind op = e->node(pyast::BinOp_f::op)->kind;
        if (op == Kind::Div || op == Kind::Add) take(e->node(pyast::BinOp_f::left), depth + 1);
      } else if (e->kind == Kind::JoinedStr) {
        const auto& parts = e->list(pyast::JoinedStr_f::values);
        if (!parts.empty()) {
          const Node* first = parts[0];
          // `f"{base}/a.csv"` begins with a formatted value, so `base` is followed;
          // `f"/data/{n}.csv"` begins with the constant "/data/", which is marked itself.
          if (first->kind == Kind::FormattedValue) take(first->node(pyast::FormattedValue_f::value), depth + 1);
          else take(first, depth + 1);
        }
      }
    };
    // Probe constants.
    auto stands_for = [&](const Node* e) -> const Node* {
      // Narrower than `take`: just a constant or a name standing for one. A probe asks about the
      // whole path, and the leading piece of a joined path would be a different one.
      if (const Node* c = str_const(e)) return c;
      return str_const(b.single(e));
    };
    // Each node holds one mark, so a later probe of the same constant replaces the earlier one.
    auto mark = [&](const Node* c, const std::string& via, const std::string& kind) { probe_marks[c] = {via, kind}; };
    pyast::walk_breadth_first(root, [&](const Node* n) {
      if (n->kind != Kind::Call) return true;
      const Node* f = n->node(pyast::Call_f::func);
      const std::string name = call_name(n);
      // Read constants.
      if (f->kind == Kind::Attribute && in(PATH_READ_METHODS, name) && rec.path_ctor_call(f->node(pyast::Attribute_f::value))) {
        bool writes = false;
        // This branch has to come before is_read_call. `open` is also a modal function, and for
        // `Path("a").open("r")` the general branch would take "r" as the path.
        if (name == "open") {
          const Node* m = mode_of(n, 0);
          // A missing or computed mode leaves `writes` false, so the path counts as read.
          // is_read_call differs on this point: there a computed mode means no read.
          writes = str_const(m) && writes_mode(str_value(m));
        }
        if (!writes)
          for (const Node* a : f->node(pyast::Attribute_f::value)->list(pyast::Call_f::args)) take(a, 0);
      } else if (is_read_call(n)) {
        const Node* a = first_arg(n);
        if (!a) a = keyword_value(n, READ_KEYWORDS);
        take(a, 0);
      }
      // Probe constants: methods on a path made of one constant.
      if (f->kind == Kind::Attribute) {
        const Node* recv = f->node(pyast::Attribute_f::value);
        // `Path("a", "b").exists()` tests a/b, a path that no single constant spells, so receivers
        // with more than one argument are passed over.
        if (rec.path_ctor_call(recv) && recv->list(pyast::Call_f::args).size == 1 &&
            recv->list(pyast::Call_f::keywords).empty()) {
          if (const Node* c = stands_for(recv->list(pyast::Call_f::args)[0])) {
            if (in(databinding::PATH_METHOD_PROBES, name)) mark(c, VIA_PROBE, kind_of_call(name));
            else if (in(databinding::PATH_METHOD_GLOBS, name)) mark(c, VIA_GLOB, PROBE_DIR);
          }
        }
      }
      // In `glob("*.csv", root_dir="/data")` both constants are marked as globs: the folder from
      // `root_dir` here, the pattern as the call's target below.
      const std::string globbed = rec.glob_call(n);
      if (!globbed.empty())
        if (const Node* c = stands_for(keyword_value(n, {"root_dir"}))) mark(c, VIA_GLOB, PROBE_DIR);
      const Node* target = first_arg(n);
      // The path may come by keyword, as in `os.walk(top=...)` or `glob(pathname=...)`. A method
      // call without arguments, such as `p.exists()`, has no target and is left to the receiver
      // check above.
      if (!target) target = keyword_value(n, TARGET_KEYWORDS);
      if (const Node* c = stands_for(target)) {
        if (in(EXIST_LIST_FUNCS, name)) mark(c, VIA_PROBE, kind_of_call(name));
        else if (!globbed.empty()) mark(c, VIA_GLOB, PROBE_DIR);
      }
      return true;
    });
    // The kinds asked of each text.
    for (const auto& [c, m] : probe_marks) kinds_asked[str_value(c)].insert(m.kind);
  }

  // "any" gives way to a definite kind: {any, dir} gives "dir". Contradicting kinds cancel out:
  // {dir, file} gives "any", as does a text that was not probed.
  std::string merged_kind(const std::string& value) const {
    auto it = kinds_asked.find(value);
    if (it == kinds_asked.end()) return PROBE_ANY;
    const bool d = it->second.count(PROBE_DIR), f = it->second.count(PROBE_FILE);
    if (d && !f) return PROBE_DIR;
    if (f && !d) return PROBE_FILE;
    return PROBE_ANY;
  }
  bool is_probe_text(const std::string& value) const { return kinds_asked.count(value) > 0; }
};

bool code_file(const std::string& s) {
  const std::string l = core::to_lower_ascii(s);
  return core::ends_with(l, ".py") || core::ends_with(l, ".pyc") || core::ends_with(l, ".pyw");
}

// The absolute literals with their reach, in breadth-first order.
std::vector<std::pair<std::string, std::string>> absolute_literals(const ScriptFacts& facts, bool reads_only) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!facts.tree) return out;
  // Output texts are gathered in a pass of their own, because a save call may come later in the
  // walk than the literal it names. The match is by text, so every occurrence of a saved path is
  // dropped.
  std::set<std::string> outputs;
  pyast::walk_breadth_first(facts.tree->root, [&](const Node* n) {
    if (n->kind == Kind::Call && savecalls::is_save_func(call_name(n))) {
      for (const Node* a : n->list(pyast::Call_f::args))
        if (str_const(a)) outputs.insert(str_value(a));
      for (const Node* kw : n->list(pyast::Call_f::keywords))
        if (const Node* c = str_const(kw->node(pyast::keyword_f::value))) outputs.insert(str_value(c));
    }
    return true;
  });
  pyast::walk_breadth_first(facts.tree->root, [&](const Node* n) {
    if (!str_const(n)) return true;
    const std::string value = str_value(n);
    if (outputs.count(value) || code_file(value)) return true;
    auto mark = facts.probe_marks.find(n);
    const bool read = facts.read_constants.count(n) > 0;
    // With reads_only a literal must reach a read, a probe or a glob. native_miss passes false so
    // that paths handed to calls not recognised as reads are kept as well.
    if (reads_only && !read && mark == facts.probe_marks.end()) return true;
    const std::string via = mark != facts.probe_marks.end() ? mark->second.via : VIA_OPEN;
    // A repeated text keeps its first position, but a probe or glob reach replaces what was
    // stored: "/data/a" first opened and later tested with `exists` ends up as a probe.
    for (auto& [s, v] : out)
      if (s == value) {
        if (via != VIA_OPEN) v = via;
        return true;
      }
    // Checked after the duplicate loop, so a full list still lets a later occurrence update the
    // reach of an entry already in it.
    if (out.size() >= databinding::MAX_LITERALS) return true;
    // `first` says whether the path is absolute and `second` holds its segments. Relative texts
    // and those with fewer than two segments are skipped.
    auto p = execsetup::remap_parts(value);
    if (!p || !p->first || p->second.size() < 2) return true;
    const std::string after_root =
        core::join(std::vector<std::string>(p->second.begin() + 1, p->second.end()), "/");
    // The first segment is cut off because the shape test judges relative paths. Globbed texts
    // skip the test: a pattern or a folder need not look like a data file.
    if (via == VIA_GLOB || databinding::looks_like_relative_data_path(after_root)) out.emplace_back(value, via);
    return true;
  });
  return out;
}

std::string normalized_script(const std::string& script) {
  std::string s = script;
  // Backslashes are turned first, so that a name starting with one is caught by the test for a
  // leading slash. "C:/a.py" is refused by the drive test.
  std::replace(s.begin(), s.end(), '\\', '/');
  if (core::trim(s).empty() || s[0] == '/' ||
      (s.size() >= 2 && std::isalpha(static_cast<unsigned char>(s[0])) && s[1] == ':'))
    throw std::invalid_argument("script must be a project-relative path: " + script);
  return s;
}

// Compares whole values, so a probe object matches only when all its fields are equal.
bool in_json(const Json& list, const Json& item) {
  return list.is_array() && std::find(list.begin(), list.end(), item) != list.end();
}

// Returns a reference into `ev` or to a static empty object, so `ev` must outlive the result. An
// absent candidate has an empty missing list, and nothing is then reported as missing under it.
const Json& candidate(const Json& ev, const char* name) {
  static const Json empty = Json::object();
  auto it = ev["candidates"].find(name);
  return it != ev["candidates"].end() && it->is_object() ? *it : empty;
}

Json missing_of(const Json& c) { return c.contains("missing") ? c["missing"] : Json::array(); }
Json probe_missing_of(const Json& c) {
  return c.contains("probes") && c["probes"].contains("missing") ? c["probes"]["missing"] : Json::array();
}

bool glob_present(const std::string& literal) {
  // Recursive patterns are not searched but taken as present, so they are not listed as missing.
  if (literal.find("**") != std::string::npos) return true;
  // Each literal gets a fresh budget, so one costly pattern does not use up the search of the
  // next.
  databinding::ScanBudget budget;
  try {
    const std::string r = databinding::glob_hit(literal, fs::path("/"), fs::path("/"), false, false, budget);
    // A search that ran out of budget cannot say "absent".
    return r == "found" || r == "unjudged";
  } catch (const std::exception&) {
    return true;
  }
}

bool path_present(const std::string& literal) {
  std::error_code ec;
  bool e = fs::exists(fs::path(literal), ec);
  // Only "no such file" and "not a directory" prove absence. Any other error, such as a denied
  // permission, counts as present, so the user is not asked about a path that may exist.
  return e || (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory);
}

}  // namespace

bool is_read_call(const Node* call) {
  if (!call || call->kind != Kind::Call) return false;
  const std::string name = call_name(call);
  if (core::starts_with(name, "read_")) return true;
  if (in(MODAL_FUNCS, name)) {
    const Node* m = mode_of(call, 1);
    if (!m) return true;
    // A computed mode, as in `open(p, m)`, is neither a read here nor a write in is_write_call.
    return str_const(m) && !writes_mode(str_value(m));
  }
  return in(READ_FUNCS, name);
}

bool is_write_call(const Node* call) {
  if (!call || call->kind != Kind::Call) return false;
  const std::string name = call_name(call);
  if (savecalls::is_save_func(name) || in(WRITE_FUNCS, name)) return true;
  if (in(MODAL_FUNCS, name)) {
    const Node* m = mode_of(call, 1);
    return str_const(m) && writes_mode(str_value(m));
  }
  return false;
}

Json static_missing(const std::string& script, const fs::path& root, const Json& rules_in, bool reads_only) {
  const std::string rel = normalized_script(script);
  // Null means the project's own rules, while an empty array means no rules at all; known_requests
  // relies on that difference.
  const Json rules = rules_in.is_null() ? rules_for(root) : rules_in;
  const fs::path script_path = root / rel;
  const Json ev = databinding::evidence(script_path, root);
  std::string source;
  // The source is read only when the script resolves inside the project. Otherwise, or when the
  // read fails, it stays empty and the syntax facts are empty too.
  if (envpaths::contained_path(root, script_path))
    if (auto bytes = atomicio::try_read_file(script_path)) source = core::decode_utf8_lossy(*bytes);
  ScriptFacts facts(source);
  // Collected as texts because the evidence lists reads as strings, which cannot be matched to
  // nodes.
  std::set<std::string> read_texts;
  for (const Node* c : facts.read_constants)
    if (!code_file(str_value(c))) read_texts.insert(str_value(c));

  std::set<std::string> probe_targets;
  for (const auto& p : ev["probes"])
    if (p.is_object() && p.contains("target") && p["target"].is_string()) probe_targets.insert(p["target"].get<std::string>());

  Json out = Json::array();
  std::set<std::string> listed;
  auto add = [&](const std::string& path, bool absolute, const std::string& via) {
    // The first entry for a path wins, so the order of the sections below matters: relative reads,
    // then probe targets, then absolute literals. The limit applies to all three together.
    if (out.size() >= MAX_OTHERS || listed.count(path)) return;
    if (via == VIA_OPEN) {
      // A rule that lands the read on something that exists rescues it.
      if (auto t = execsetup::remap_target(rules, path)) {
        // An error from exists reads as "not there", so the path stays listed.
        std::error_code ec;
        if (fs::exists(fs::path(*t), ec)) return;
      }
    }
    std::string kind = PROBE_ANY;
    if (via == VIA_GLOB) kind = PROBE_DIR;
    else if (via == VIA_PROBE) kind = path == "." ? PROBE_DIR : facts.merged_kind(path);
    listed.insert(path);
    out.push_back(Json{{"path", path}, {"absolute", absolute}, {"via", via}, {"probe_kind", kind}});
  };

  const Json& parent = candidate(ev, databinding::CANDIDATE_SCRIPT_PARENT);
  const Json& top = candidate(ev, databinding::CANDIDATE_PROJECT_ROOT);
  // Relative reads.
  for (const auto& lit : ev["reads"]) {
    if (!lit.is_string()) continue;
    const std::string s = lit.get<std::string>();
    const bool probe = probe_targets.count(s) > 0;
    if (reads_only && !read_texts.count(s) && !probe) continue;
    // A relative path is missing only when neither the script's folder nor the project root has
    // it; being found under one of them is enough to leave it out.
    if (in_json(missing_of(parent), lit) && in_json(missing_of(top), lit)) add(s, false, probe ? VIA_PROBE : VIA_OPEN);
  }
  // Probe targets.
  for (const auto& p : ev["probes"]) {
    if (!p.is_object() || !p.contains("target") || !p["target"].is_string()) continue;
    if (!in_json(probe_missing_of(parent), p) || !in_json(probe_missing_of(top), p)) continue;
    const std::string t = p["target"].get<std::string>();
    add(t, false, t.find_first_of("*?[") != std::string::npos ? VIA_GLOB : VIA_PROBE);
  }
  // Absolute literals.
  for (const auto& [lit, via] : absolute_literals(facts, reads_only)) {
    const bool present = via == VIA_GLOB ? glob_present(lit) : path_present(lit);
    if (!present) add(lit, true, via);
  }
  return out;
}

std::optional<Json> payload_for(const std::string& script, const fs::path& root, const Json& fact,
                                const Json& rules, const std::string& via) {
  // Computed before the reported path is known to be among them; the loop below then takes that
  // path out, so it is not asked about twice.
  Json others = static_missing(script, root, rules, true);
  Json main = nullptr;
  bool absolute = false;
  std::string reach = via;
  std::string kind = PROBE_ANY;
  if (fact.is_object() && fact.contains("requested") && fact["requested"].is_string()) {
    main = fact["requested"];
    absolute = fact.contains("absolute") && core::truthy(fact["absolute"]);
    Json rest = Json::array();
    std::set<std::string> kinds;
    std::string first_via;
    for (auto& e : others) {
      if (e["path"] != main) {
        rest.push_back(e);
        continue;
      }
      // An open entry for the reported path is dropped without effect. A probe or glob entry
      // replaces the reach the caller passed and supplies the kind.
      if (e["via"] == VIA_OPEN) continue;
      kinds.insert(e["probe_kind"].get<std::string>());
      if (first_via.empty()) first_via = e["via"].get<std::string>();
    }
    others = rest;
    const bool d = kinds.count(PROBE_DIR), f = kinds.count(PROBE_FILE);
    kind = d && !f ? PROBE_DIR : (f && !d ? PROBE_FILE : PROBE_ANY);
    if (!first_via.empty()) reach = first_via;
  }
  // Without a reported path the payload can still go out with a null `requested`, as long as there
  // are other missing paths.
  if (main.is_null() && others.empty()) return std::nullopt;
  return Json{{"script", script}, {"requested", main},  {"absolute", absolute},
              {"via", reach},     {"probe_kind", kind}, {"others", others}};
}

Json known_requests(const std::string& script, const fs::path& root, const Json& reported) {
  Json known = Json::object();
  auto put = [&](const std::string& path, const std::string& via) {
    // The first reach is kept, so the fresh analysis takes precedence over what `reported` says
    // about its others, and both over the rules.
    if (!known.contains(path)) known[path] = via;
  };
  const Json rules = rules_for(root);
  Json fact = nullptr;
  std::string via = VIA_OPEN;
  if (reported.is_object()) {
    if (reported.contains("requested") && reported["requested"].is_string())
      fact = Json{{"requested", reported["requested"]},
                  {"absolute", reported.contains("absolute") && core::truthy(reported["absolute"])}};
    if (reported.contains("via") && reported["via"].is_string()) via = reported["via"].get<std::string>();
  }
  if (auto p = payload_for(script, root, fact, rules, via)) {
    if ((*p)["requested"].is_string()) put((*p)["requested"].get<std::string>(), (*p)["via"].get<std::string>());
    for (const auto& e : (*p)["others"]) put(e["path"].get<std::string>(), e["via"].get<std::string>());
  }
  if (reported.is_object() && reported.contains("others") && reported["others"].is_array())
    for (const auto& e : reported["others"])
      if (e.is_object() && e.contains("path") && e["path"].is_string())
        put(e["path"].get<std::string>(), e.contains("via") && e["via"].is_string() ? e["via"].get<std::string>() : VIA_OPEN);
  if (!rules.empty()) {
    // Paths that a rule already rescues are absent from the payload. Running the analysis again
    // with no rules brings them back, and those the rules map are kept, so an existing link can be
    // chosen anew.
    for (const auto& e : static_missing(script, root, Json::array(), true))
      if (execsetup::remap_target(rules, e["path"].get<std::string>()))
        put(e["path"].get<std::string>(), e["via"].get<std::string>());
    for (const auto& r : rules)
      if (r["kind"] == "file" && !r["from"].get<std::string>().empty()) put(r["from"].get<std::string>(), VIA_OPEN);
  }
  return known;
}

std::optional<std::string> match_request(const Json& known, const std::string& requested) {
  if (!known.is_object()) return std::nullopt;
  if (known.contains(requested)) return requested;
  auto want = execsetup::remap_parts(requested);
  if (!want) return std::nullopt;
  // Compares parsed segments, so a different spelling of a known path still matches. The key as
  // known is returned, not the caller's spelling.
  for (const auto& [key, via] : known.items())
    if (execsetup::remap_parts(key) == want) return key;
  return std::nullopt;
}

std::string as_written(const std::string& path, const std::string& cwd) {
  if (cwd.empty() || path.empty() || path[0] != '/') return path;
  // Purely lexical: the disk is not touched and links are not resolved. With cwd "/work",
  // "/work/data/a.csv" becomes "data/a.csv", while "/other/a.csv" becomes "../other/a.csv" and is
  // returned unchanged by the test below.
  const fs::path rel = fs::path(path).lexically_normal().lexically_relative(fs::path(cwd).lexically_normal());
  if (rel.empty()) return path;
  std::string r = rel.generic_string();
  std::replace(r.begin(), r.end(), '\\', '/');
  if (core::starts_with(r, "..")) return path;
  return r;
}

std::optional<Json> native_miss(const std::string& script, const fs::path& root, const Json& fact, const Json& rules) {
  if (!fact.is_object()) return std::nullopt;
  std::string path;
  // `filename` takes precedence; `named` is used when it is absent, empty or not a string.
  for (const char* key : {"filename", "named"})
    if (path.empty() && fact.contains(key) && fact[key].is_string()) path = fact[key].get<std::string>();
  if (path.empty()) return std::nullopt;
  const std::string cwd = fact.contains("cwd") && fact["cwd"].is_string() ? fact["cwd"].get<std::string>() : "";
  std::vector<std::pair<std::string, execsetup::RemapParts>> forms;
  const std::string written = as_written(path, cwd);
  // The script's likely spelling comes first and the reported path second. When both are the same,
  // one form is kept.
  for (const std::string& f : {written, path}) {
    if (!forms.empty() && forms[0].first == f) continue;
    auto p = execsetup::remap_parts(f);
    if (p && !p->second.empty()) forms.emplace_back(f, *p);
  }
  if (forms.empty()) return std::nullopt;
  const Json candidates = static_missing(script, root, rules, false);
  const Json* best = nullptr;
  const std::pair<std::string, execsetup::RemapParts>* best_form = nullptr;
  size_t best_len = 0;
  for (const auto& c : candidates) {
    auto cp = execsetup::remap_parts(c["path"].get<std::string>());
    if (!cp || cp->second.empty()) continue;
    for (const auto& form : forms) {
      const auto& fp = form.second;
      // A candidate must be absolute or relative like the form and no longer than it, which also
      // keeps the comparison of segments below within the form's range.
      if (cp->first != fp.first || cp->second.size() > fp.second.size()) continue;
      if (!std::equal(cp->second.begin(), cp->second.end(), fp.second.begin())) continue;
      // The longest matching prefix wins, and on a tie the earlier candidate stays. For
      // "data/run1/a.dat", a literal "data/run1" beats "data".
      if (cp->second.size() > best_len) {
        best = &c;
        best_form = &form;
        best_len = cp->second.size();
      }
      // The first form that fits settles this candidate, so the spelling relative to the working
      // folder is preferred to the absolute one.
      break;
    }
  }
  if (!best) return std::nullopt;
  // If the script writes "data" and the reader reports "/work/data/a.dat" with cwd "/work", this
  // gives requested "data/a.dat", absolute false and literal "data".
  return Json{{"requested", best_form->first},
              {"absolute", best_form->second.first},
              {"cwd", cwd},
              {"literal", (*best)["path"]}};
}

}  // namespace quorvel::inputremap
