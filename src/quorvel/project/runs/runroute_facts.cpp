// The file-operation facts of a script: path values and their folding, the
// declaration pass, the walk that collects events with their scopes, arms
// and unconditional positions, termination, live scopes and the three
// whole-script flags. Every rule errs towards "no path", "not certain" and
// "not unconditional": only proved facts may send a script to `native`.
#include "quorvel/project/runs/runroute.h"

#include "core/strutil.h"
#include "quorvel/capture/blockedops.h"
#include "quorvel/project/runs/scriptargs.h"
#include "quorvel/project/common/sourcecache.h"
#include "quorvel/pyast/parser.h"
#include "quorvel/pyast/query.h"
#include "quorvel/pyast/values.h"
#include "quorvel/pyast/walk.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <unordered_set>

namespace quorvel::runroute {

using pyast::Kind;
using pyast::Node;
namespace F = pyast;

namespace {

// The limit counts nested calls of declare, walk_stmt, walk_expr and terminates together, since
// they share one counter. A script nested deeper than this raises TooDeep instead of exhausting
// the native stack.
constexpr int MAX_WALK_DEPTH = 1000;
// Thrown by the Depth guard and caught in analyse_text, which then returns an unparsed record.
// Partial facts never leave the collector, because a missing event or flag could make a script
// look provable.
struct TooDeep {};

bool in(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// ---- Path text rules ------------------------------------------------------------

bool drive_prefix(std::string_view t) {
  // The cast to unsigned char is needed because isalpha is undefined for negative values, which a
  // char of non-ASCII text can hold.
  return t.size() >= 2 && std::isalpha(static_cast<unsigned char>(t[0])) && t[1] == ':';
}

bool absolute_text(std::string_view t) {
  return !t.empty() && (t[0] == '/' || t[0] == '\\' || t[0] == '~' || drive_prefix(t));
}

// A leading tilde gives no path at all, since which directory it means is not in the text.
// Otherwise the text is normalised and tied to a base: ./figs//a.png becomes figs/a.png under Cwd,
// /data/a.png stays as it is under Abs, and an empty text becomes "." under Cwd.
std::optional<PathVal> from_string(std::string_view text) {
  if (!text.empty() && text[0] == '~') return std::nullopt;
  return PathVal{absolute_text(text) ? Base::Abs : Base::Cwd, normalize_path_text(text), false};
}

// Markers are stored in the same field as real path text, so code that cuts or compares text has
// to ask this first. Otherwise two unrelated unprovable paths would look like the same file.
bool marker(const std::string& t) { return t == MIXED || t == SCRIPT_FILE; }

PathVal join(const PathVal& left, const PathVal& right, bool pathobj) {
  // An absolute right side replaces the left one, as pathlib and os.path.join do: figs joined with
  // /data/a.png is /data/a.png. The text comes from the right while pathobj comes from the caller.
  if (right.base == Base::Abs) return PathVal{right.base, right.text, pathobj};
  // A right side under Script or Tmp has text relative to a directory that is not known here.
  // Appending that text to the left side would name a different file, so the result is unprovable.
  if (right.base == Base::Script || right.base == Base::Tmp) return PathVal{left.base, MIXED, pathobj};
  if (left.text == MIXED) return PathVal{left.base, MIXED, pathobj};
  // A marker never joins into a comparable text: the script file has no
  // children, and an unprovable part leaves the whole unprovable.
  if (marker(left.text) || marker(right.text)) return PathVal{left.base, MIXED, pathobj};
  const std::string joined = left.text == "." ? right.text : left.text + "/" + right.text;
  return PathVal{left.base, normalize_path_text(joined), pathobj};
}

// Steps up one directory by text alone. The script file leads to "." under Script, figs/a.png to
// figs, and a.png to ".". Going above "." gives MIXED, and a further step from MIXED gives
// nothing, so a long chain of parents ends without a path.
std::optional<PathVal> parent_of(const PathVal& v) {
  if (v.text == MIXED) return std::nullopt;
  if (v.base == Base::Script && v.text == SCRIPT_FILE) return PathVal{Base::Script, ".", v.pathobj};
  if (v.base == Base::Abs) {
    const size_t slash = v.text.rfind('/');
    if (slash == std::string::npos) return PathVal{v.base, MIXED, v.pathobj};
    std::string dir = v.text.substr(0, slash);
    // For /a the cut leaves an empty text, which would later read as the current directory.
    // Keeping the slash gives / instead, and the parent of / is / again.
    if (dir.find_first_not_of('/') == std::string::npos) dir = v.text.substr(0, slash + 1);  // the root stays
    return PathVal{v.base, dir, v.pathobj};
  }
  if (v.text == "." || v.text.empty()) return PathVal{v.base, MIXED, v.pathobj};
  const size_t slash = v.text.rfind('/');
  return PathVal{v.base, slash == std::string::npos ? "." : v.text.substr(0, slash), v.pathobj};
}

std::string last_segment(const std::string& text) {
  const size_t slash = text.rfind('/');
  return slash == std::string::npos ? text : text.substr(slash + 1);
}

// ---- Vocabularies (file-operation events and the flags) -------------------------

const std::vector<std::string> MODULE_MOVES = {"os.replace", "os.rename", "shutil.move"};
// These match on the full qualified name, so the module must have been imported under a name that
// qualified can resolve. The same questions asked of a path object are handled by method name in
// examine.
const std::vector<std::string> STAT_CALLS = {"os.stat", "os.path.exists", "os.path.isfile", "os.path.getsize",
                                             "os.path.getmtime"};
// An imread counts as a file read only when its qualified name starts with one of these packages;
// a function of that name from elsewhere yields no event.
const std::vector<std::string> IMREAD_ROOTS = {"cv2", "scipy", "imageio", "skimage", "matplotlib"};
const std::vector<std::string> NUMPY_READS = {"load", "loadtxt", "fromfile", "genfromtxt"};
const std::vector<std::string> NUMPY_WRITES = {"save", "savez", "savetxt", "savez_compressed"};
const std::vector<std::string> DATA_WRITERS = {"to_csv",   "to_hdf",    "tofile",     "to_json",
                                               "to_excel", "to_pickle", "to_feather", "to_parquet"};
const std::vector<std::string> FIGURE_MAKERS = {"matplotlib.pyplot.gcf", "matplotlib.pyplot.figure",
                                                "matplotlib.figure.Figure"};
const std::vector<std::string> PATH_CTORS = {"pathlib.Path", "pathlib.PurePath", "pathlib.PosixPath",
                                             "pathlib.PurePosixPath"};
// Calls that return an open stream rather than a name. A savefig or open given such a value
// touches no path that could be compared, so file_like keeps it out of the events.
const std::vector<std::string> FILE_LIKE_CALLS = {"io.BytesIO", "io.StringIO", "io.open", "codecs.open"};

// The lists from here down to PRIMITIVES are built when the program starts, in the order they are
// written. GUARDED must stay above the two lists derived from it, and GENERIC_TAILS above
// GUARDED_TAILS, or a builder would read an empty list. Savefig is left out because it is judged
// as an event of its own.
std::vector<std::string> guarded_ops() {
  std::vector<std::string> out;
  for (const char* op : blockedops::OPS)
    if (std::string_view(op) != "savefig") out.push_back(op);
  return out;
}
const std::vector<std::string> GUARDED = guarded_ops();
std::vector<std::string> qualified_guarded() {
  std::vector<std::string> out;
  for (const auto& op : GUARDED)
    if (core::starts_with(op, "os.") || core::starts_with(op, "shutil.")) out.push_back(op);
  return out;
}
const std::vector<std::string> GUARDED_QUALIFIED = qualified_guarded();
// Last names that strings, lists and tables share with file operations, as in text.replace or
// items.remove. They are kept out of GUARDED_TAILS, where the name alone decides, and writing_call
// looks at rename and replace by the shape of their arguments.
const std::vector<std::string> GENERIC_TAILS = {"move", "remove", "rename", "replace"};
std::vector<std::string> guarded_tails() {
  std::vector<std::string> out;
  for (const auto& op : GUARDED) {
    // A name without a dot is kept whole, because rfind then returns npos and adding one wraps to
    // zero.
    const std::string tail = op.substr(op.rfind('.') + 1);
    if (!in(GENERIC_TAILS, tail) && !in(out, tail)) out.push_back(tail);
  }
  return out;
}
const std::vector<std::string> GUARDED_TAILS = guarded_tails();
// A call whose last name is in this list counts as writing whatever its receiver is and however it
// was imported. Adding a name here can only raise the guarded flag more often.
const std::vector<std::string> WRITER_TAILS = {
    "save",      "savez",      "savetxt",  "savez_compressed", "to_csv",     "to_hdf",     "tofile",
    "to_json",   "to_excel",   "to_pickle", "to_feather",      "to_parquet", "chmod",      "mkdir",
    "rmdir",     "touch",      "imsave",   "to_sql",           "unlink",     "imwrite",    "savemat",
    "to_zarr",   "to_stata",   "to_netcdf", "symlink_to",      "write_html", "write_text", "hardlink_to",
    "write_bytes", "write_image"};
const std::vector<std::string> WRITER_QUALIFIED = {
    "os.link",   "dbm.open", "os.chmod",   "os.chown",      "os.mkdir",       "os.utime",
    "os.write",  "os.mkfifo", "os.renames", "os.symlink",   "os.makedirs",    "os.truncate",
    "shelve.open", "os.ftruncate", "os.removedirs", "sqlite3.connect"};
// Matched as prefixes, so the first entry also covers copy2, copyfile and copytree.
const std::vector<std::string> WRITER_PREFIXES = {"shutil.copy", "shutil.make_archive", "shutil.unpack_archive"};
// Exceptions to the rule that a name starting with to_ writes a file. These convert in memory; a
// to_ name missing from this list is taken for a writer.
const std::vector<std::string> CONVERT_TAILS = {
    "to_coo",     "to_hex",      "to_rgb",      "to_dict",      "to_list",       "to_mask",       "to_path",
    "to_rgba",    "to_unit",     "to_array",    "to_bytes",     "to_dense",      "to_frame",      "to_numpy",
    "to_tuple",   "to_value",    "to_device",   "to_offset",    "to_pandas",     "to_period",     "to_series",
    "to_xarray",  "to_dataset",  "to_numeric",  "to_records",   "to_datetime",   "to_polygons",   "to_dataframe",
    "to_timedelta", "to_timestamp", "to_flat_index", "to_pydatetime", "to_rgba_array", "to_masked_array"};
// Methods whose second argument may be a short literal that resembles an open mode. In
// text.replace("b", "a") the "a" is data, so writing_call skips its second-argument test for these
// names.
const std::vector<std::string> STR_METHODS = {"get",   "find",  "join",   "count", "index",
                                              "split", "strip", "rsplit", "replace", "partition"};
const std::vector<std::string> ATTR_DISPATCH = {"delattr", "getattr", "setattr", "attrgetter", "methodcaller"};
const std::vector<std::string> CODE_EXEC = {"eval", "exec", "compile", "__import__"};
const std::vector<std::string> MODULE_LOADERS = {"run_path",    "__import__",   "run_module",    "exec_module",
                                                 "load_module", "resolve_name", "import_module", "spec_from_file_location"};
const std::vector<std::string> REFLECTION_ATTRS = {"__dict__",    "f_locals",     "f_globals",      "f_builtins",
                                                   "__globals__", "__builtins__", "__subclasses__", "__getattribute__"};
const std::vector<std::string> MEMBER_LOOKUP = {"locate",        "getmembers",     "get_objects",
                                                "get_referrers", "getattr_static", "getmembers_static"};
// The names that raise the dispatch flag when a from-import brings them in. The list also holds
// modules, for an import from sys. Some names are added twice, which does not matter as the list
// is only asked for membership.
std::vector<std::string> primitives() {
  std::vector<std::string> out;
  for (const auto* list : {&ATTR_DISPATCH, &CODE_EXEC, &MODULE_LOADERS, &REFLECTION_ATTRS, &MEMBER_LOOKUP})
    out.insert(out.end(), list->begin(), list->end());
  for (const char* x : {"vars", "locals", "globals", "modules", "__builtins__"}) out.push_back(x);
  return out;
}
const std::vector<std::string> PRIMITIVES = primitives();

// Tests letters only, not whether Python would accept the mode, so a word such as tax passes too.
// Callers combine it with a test for w, a, x or + before they speak of writing.
bool looks_like_mode(std::string_view s) {
  return !s.empty() && s.find_first_not_of("rwxabtU+") == std::string_view::npos;
}

// A mode that may write: a literal holding w, a, x or +, or any expression
// that is no string literal; an absent mode does not.
bool may_write(const Node* mode) {
  if (!mode) return false;
  auto text = pyast::str_constant(mode);
  if (!text) return true;
  // So rb does not write while r+ and ab do. The plus sign matters here but not in examine, which
  // sorts an open into read or write by w, x and a alone.
  return text->find_first_of("wax+") != std::string_view::npos;
}

// Judges a name on its own, for places where a function is handed around and there are no
// arguments to look at. It is therefore broader than the tests in writing_call, which ask for an
// argument before some of these names count.
bool writer_like(std::string_view name) {
  const std::string low = core::to_lower_ascii(name);
  if (low.find("writer") != std::string::npos) return true;
  if (name == "HDFStore" || name == "PdfPages" || core::ends_with(name, "FileHandler")) return true;
  if (in(WRITER_TAILS, name) || in(GUARDED_TAILS, name)) return true;
  // to_parquet and an unknown to_something count as writers, to_numpy does not, because
  // CONVERT_TAILS lists it.
  if (core::starts_with(name, "to_") && !in(CONVERT_TAILS, name)) return true;
  return core::starts_with(name, "write_") || name == "writeto";
}

bool writer_name(const std::string& q) {
  if (in(WRITER_QUALIFIED, q)) return true;
  for (const auto& p : WRITER_PREFIXES)
    if (core::starts_with(q, p)) return true;
  return false;
}

// An expression whose truth is unknown gives an empty optional, which equals neither true nor
// false. A test such as flag is thus neither falsy nor truthy, and both branches stay possible.
bool falsy_literal(const Node* n) { return pyast::constant_truth(n) == std::optional<bool>(false); }
bool truthy_literal(const Node* n) { return pyast::constant_truth(n) == std::optional<bool>(true); }

// ---- The collector --------------------------------------------------------------

constexpr int AMBIGUOUS = -2;

// Scopes live in one vector and refer to each other by index, with the module at 0. Names are
// recorded in two ways: a plain assignment keeps its value for folding, and every other kind of
// binding poisons the name, after which lookup refuses it in this scope.
struct Scope {
  const Node* node = nullptr;
  // The module has -1 here, which ends the loops that climb from a scope to its parents.
  int parent = -1;
  // Python does not let functions inside a class body see the names bound there, so lookups pass
  // over such scopes.
  bool is_class = false;
  // Holds each assigned value in source order. Two entries for one name make it unfoldable, since
  // the analysis does not work out which assignment a use would see.
  std::map<std::string, std::vector<const Node*>> assigns;
  std::set<std::string> poisoned;
  // Counts poisonings in this scope alone. figure_expr needs it to tell one tuple unpacking from
  // an unpacking followed by a loop variable or parameter of the same name.
  std::map<std::string, int> poison_n;
  // For a name unpacked from a call, the call and the name's position in the target. After fig, ax
  // = plt.subplots() fig has position 0 and ax has position 1. A later unpacking of the same name
  // overwrites the entry.
  std::map<std::string, std::pair<const Node*, int>> unpacks;
  std::map<std::string, int> defs;  // function name -> its scope, or AMBIGUOUS
};

Scope make_scope(const Node* node, int parent, bool is_class) {
  Scope s;
  s.node = node;
  s.parent = parent;
  s.is_class = is_class;
  return s;
}

// What an imported name stands for, as a full dotted name. It turns ambiguous when two imports
// disagree or when the import is relative, and qualified then gives no answer for it.
struct Alias {
  std::string qualified;
  bool ambiguous = false;
};

// Works in two passes over one tree: declare records scopes, bindings and imports, then the walk
// folds paths against the finished tables. With a single pass, a rebinding further down the script
// would not yet be known when an earlier use is folded. It keeps raw pointers into the tree, so
// the tree must outlive it, and run is meant to be called once.
class Collector {
 public:
  explicit Collector(const Node* module) : module_(module) {}

  ScriptFacts run() {
    // The module scope has to be pushed first, because index 0 stands for it in live, in the
    // Global case and in the events.
    scopes_.push_back(make_scope(module_, -1, false));
    declare_seq(module_->list(F::Module_f::body), 0);
    // Must come before the walk, since walk_stmt and terminates both rely on the answer to decide
    // what is unconditional. The tables of the declaration pass are not needed for it.
    main_guard_usable_ = guard_usable();
    walk_seq(module_->list(F::Module_f::body), 0, {}, true);
    ScriptFacts f;
    f.parsed = true;
    // Chained calls can start at the same line and column. The stable sort leaves those in the
    // order of the walk, where the outer call comes before the calls inside it.
    std::stable_sort(events_.begin(), events_.end(), [](const Event& a, const Event& b) {
      return std::make_pair(a.line, a.col) < std::make_pair(b.line, b.col);
    });
    f.events = std::move(events_);
    // live reads the bare-name calls that the walk recorded, so it can only be asked once the walk
    // is complete.
    f.live_scopes = live();
    f.guarded_ops = has_guarded_ops();
    f.cwd_changes = has_cwd_changes();
    f.dynamic_dispatch = has_dynamic_dispatch();
    return f;
  }

 private:
  const Node* module_;
  std::vector<Scope> scopes_;
  // Filled by declare and read with at, which throws for an unknown definition. Nothing here
  // catches that exception, so declare must descend into each statement kind in which the walk or
  // terminates can find a function or class.
  std::map<const Node*, int> scope_of_def_;
  // Shared by the whole script rather than kept per scope: an import inside a function is visible
  // to qualified everywhere, and two conflicting imports in different functions spoil the name for
  // both.
  std::map<std::string, Alias> aliases_;
  // Counts bindings of a name over all scopes, imports excepted. Zero means an imported name was
  // never shadowed, and one means a function name has its definition as its only binding.
  // qualified, function_of and figure_expr rest on these two values.
  std::map<std::string, int> bind_total_;
  // Names that a with statement bound to the result of some open call. They are collected without
  // their scope, so the name is taken for a stream throughout the script.
  std::set<std::string> handles_;
  std::vector<std::pair<int, std::string>> calls_;  // unconditional bare-name calls
  std::vector<Event> events_;
  // Starts as false, so no test is accepted as the main guard until guard_usable has looked at the
  // tree.
  bool main_guard_usable_ = false;
  int depth_ = 0;

  // Counts one level of recursion for as long as it lives, including when an exception passes. If
  // the constructor itself throws, its destructor does not run and the count stays one too high,
  // which is of no consequence as TooDeep ends the use of the collector.
  struct Depth {
    explicit Depth(int& d) : d_(d) {
      if (++d_ > MAX_WALK_DEPTH) throw TooDeep{};
    }
    ~Depth() { --d_; }
    int& d_;
  };

  // ---- Declaration pass ----------------------------------------------------------

  void poison(int scope, const std::string& name, bool count = true) {
    scopes_[scope].poisoned.insert(name);
    ++scopes_[scope].poison_n[name];
    // Imports pass count as false: the name becomes unfoldable in its scope, but its total stays
    // 0, so qualified still resolves it. With import os alone, os is poisoned and has no counted
    // binding; a later os = x brings the total to 1 and ends the resolution.
    if (count) ++bind_total_[name];
  }
  void assign(int scope, const std::string& name, const Node* value) {
    scopes_[scope].assigns[name].push_back(value);
    ++bind_total_[name];
  }
  void poison_names(int scope, const Node* target) {
    // Takes each name found anywhere inside the target, not just the names it binds. An assignment
    // to os.replace therefore counts against os, and one to table[i] against both table and i, so
    // that values altered in place are no longer relied on.
    pyast::walk_breadth_first(target, [&](const Node* n) {
      if (n->kind == Kind::Name) poison(scope, std::string(n->ident(F::Name_f::id)));
      return true;
    });
  }
  // Repeating the same import changes nothing. If from a import x and from b import x both occur,
  // x becomes ambiguous and stays so, whichever of them would run.
  void alias(const std::string& name, const std::string& qualified, bool ambiguous) {
    auto it = aliases_.find(name);
    if (it == aliases_.end()) {
      aliases_[name] = Alias{qualified, ambiguous};
    } else if (it->second.qualified != qualified || ambiguous) {
      it->second.ambiguous = true;
    }
  }

  static const pyast::NodeList* seq_elts(const Node* n) {
    if (n->kind == Kind::Tuple) return &n->list(F::Tuple_f::elts);
    if (n->kind == Kind::List) return &n->list(F::List_f::elts);
    return nullptr;
  }
  static bool has_starred(const pyast::NodeList& elts) {
    for (const Node* e : elts)
      if (e->kind == Kind::Starred) return true;
    return false;
  }

  void declare_seq(const pyast::NodeList& body, int scope) {
    for (const Node* s : body) declare(s, scope);
  }

  void declare_children(const Node* n, int scope) {
    std::vector<const Node*> kids;
    pyast::child_nodes(n, &kids);
    for (const Node* k : kids) declare(k, scope);
  }

  void declare_assign(const Node* n, int scope) {
    const auto& targets = n->list(F::Assign_f::targets);
    // Values are kept in three cases: one plain name, a tuple of names matched by a tuple of equal
    // length, and names unpacked from a call. Anything else, such as a = b = "x" with its two
    // targets, poisons the names involved.
    const Node* value = n->node(F::Assign_f::value);
    bool handled = false;
    if (targets.size == 1) {
      const Node* t = targets[0];
      if (t->kind == Kind::Name) {
        assign(scope, std::string(t->ident(F::Name_f::id)), value);
        handled = true;
      } else if (const pyast::NodeList* elts = seq_elts(t); elts && !has_starred(*elts)) {
        const pyast::NodeList* vals = seq_elts(value);
        bool plain = true;
        for (const Node* e : *elts) plain = plain && e->kind == Kind::Name;
        // Pairs the elements one by one, so a, b = "x", "y" lets both names fold as if assigned
        // separately. A starred element would shift the positions and is refused.
        if (plain && vals && vals->size == elts->size && !has_starred(*vals)) {
          for (uint32_t i = 0; i < elts->size; ++i)
            assign(scope, std::string((*elts)[i]->ident(F::Name_f::id)), (*vals)[i]);
          handled = true;
        } else if (value->kind == Kind::Call) {
          // The position is stored along with the call because the parts of a result differ: only
          // the first value of subplots is the figure.
          for (uint32_t i = 0; i < elts->size; ++i)
            if ((*elts)[i]->kind == Kind::Name)
              scopes_[scope].unpacks[std::string((*elts)[i]->ident(F::Name_f::id))] = {value, static_cast<int>(i)};
          // Poisoning follows the record on purpose: lookup must not treat the whole call as the
          // value of one unpacked name. It also raises poison_n to 1, the value figure_expr
          // expects.
          poison_names(scope, t);
          handled = true;
        }
      }
    }
    if (!handled)
      for (const Node* t : targets) poison_names(scope, t);
    // The value is visited even when the target was handled, because it may hold bindings of its
    // own, such as an assignment expression or a comprehension variable.
    declare(value, scope);
  }

  void declare_function(const Node* n, int scope) {
    const std::string name(n->ident(F::FunctionDef_f::name));
    poison(scope, name);
    // Decorators and defaults are evaluated where the def statement stands, so names bound in them
    // belong to the enclosing scope and not to the new one.
    for (const Node* d : n->list(F::FunctionDef_f::decorator_list)) declare(d, scope);
    const Node* args = n->node(F::FunctionDef_f::args);
    for (const Node* d : args->list(F::arguments_f::defaults)) declare(d, scope);
    // A keyword-only parameter without a default leaves a null entry in this list.
    for (const Node* d : args->list(F::arguments_f::kw_defaults))
      if (d) declare(d, scope);
    const int id = static_cast<int>(scopes_.size());
    scopes_.push_back(make_scope(n, scope, false));
    scope_of_def_[n] = id;
    // The reference is taken after push_back, which may move the vector's contents. Taken any
    // earlier it could dangle.
    auto& defs = scopes_[scope].defs;
    // A second definition of a name in one scope makes it ambiguous, because which one a call
    // reaches depends on when it runs. Both still get their own scope, so the operations in both
    // are collected.
    if (defs.count(name)) defs[name] = AMBIGUOUS;
    else defs[name] = id;
    // Parameters are poisoned rather than assigned: their value comes from the caller, so a path
    // built from one cannot be folded. This also hides a module variable of the same name.
    for (int field : {F::arguments_f::posonlyargs, F::arguments_f::args, F::arguments_f::kwonlyargs})
      for (const Node* a : args->list(field)) poison(id, std::string(a->ident(F::arg_f::arg)));
    for (int field : {F::arguments_f::vararg, F::arguments_f::kwarg})
      if (const Node* a = args->node(field)) poison(id, std::string(a->ident(F::arg_f::arg)));
    const int body = n->kind == Kind::FunctionDef ? int(F::FunctionDef_f::body) : int(F::AsyncFunctionDef_f::body);
    declare_seq(n->list(body), id);
  }

  // Accepts null so that callers can hand over optional parts of a node unchecked. The cases
  // listed bind names or open a scope; the default merely descends, which is how the bodies of if,
  // while, try and match statements are reached.
  void declare(const Node* n, int scope) {
    if (!n) return;
    Depth guard(depth_);
    switch (n->kind) {
      case Kind::Assign:
        declare_assign(n, scope);
        return;
      case Kind::AnnAssign: {
        const Node* t = n->node(F::AnnAssign_f::target);
        const Node* v = n->node(F::AnnAssign_f::value);
        // An annotation without a value, such as x: str, gives nothing to fold and therefore
        // poisons the name.
        if (v && t->kind == Kind::Name) assign(scope, std::string(t->ident(F::Name_f::id)), v);
        else poison_names(scope, t);
        declare(v, scope);
        return;
      }
      case Kind::AugAssign:
        // After p = "a" and p += "b" the name has one recorded assignment but a different value.
        // Poisoning it keeps the stale "a" from being used.
        poison_names(scope, n->node(F::AugAssign_f::target));
        declare(n->node(F::AugAssign_f::value), scope);
        return;
      case Kind::For:
      case Kind::AsyncFor:
        // The For fields are used for both kinds, so the two node layouts must stay alike. The
        // loop variable takes many values and is never foldable.
        poison_names(scope, n->node(F::For_f::target));
        declare(n->node(F::For_f::iter), scope);
        declare_seq(n->list(F::For_f::body), scope);
        declare_seq(n->list(F::For_f::orelse), scope);
        return;
      case Kind::withitem: {
        const Node* ctx = n->node(F::withitem_f::context_expr);
        const Node* vars = n->node(F::withitem_f::optional_vars);
        if (vars) {
          poison_names(scope, vars);
          if (ctx->kind == Kind::Call && vars->kind == Kind::Name) {
            const Node* f = ctx->node(F::Call_f::func);
            // Any method called open counts as well, not just the builtin, so streams opened
            // through a path object or a compression module are recognised too.
            if (pyast::name_id(f) == "open" || pyast::attr_name(f) == "open")
              handles_.insert(std::string(vars->ident(F::Name_f::id)));
          }
        }
        declare(ctx, scope);
        return;
      }
      case Kind::ExceptHandler:
        if (n->has_ident(F::ExceptHandler_f::name)) poison(scope, std::string(n->ident(F::ExceptHandler_f::name)));
        declare(n->node(F::ExceptHandler_f::type), scope);
        declare_seq(n->list(F::ExceptHandler_f::body), scope);
        return;
      case Kind::NamedExpr:
        poison_names(scope, n->node(F::NamedExpr_f::target));
        declare(n->node(F::NamedExpr_f::value), scope);
        return;
      case Kind::comprehension:
        // Python gives a comprehension its own scope, while here the variable is poisoned in the
        // enclosing one. An outer variable of the same name stops folding as a result, which can
        // lose a path but not invent one.
        poison_names(scope, n->node(F::comprehension_f::target));
        declare(n->node(F::comprehension_f::iter), scope);
        for (const Node* c : n->list(F::comprehension_f::ifs)) declare(c, scope);
        return;
      case Kind::Delete:
        for (const Node* t : n->list(F::Delete_f::targets)) poison_names(scope, t);
        return;
      case Kind::MatchAs:
        if (n->has_ident(F::MatchAs_f::name)) poison(scope, std::string(n->ident(F::MatchAs_f::name)));
        declare_children(n, scope);
        return;
      case Kind::MatchStar:
        if (n->has_ident(F::MatchStar_f::name)) poison(scope, std::string(n->ident(F::MatchStar_f::name)));
        return;
      case Kind::MatchMapping:
        if (n->has_ident(F::MatchMapping_f::rest)) poison(scope, std::string(n->ident(F::MatchMapping_f::rest)));
        declare_children(n, scope);
        return;
      case Kind::Global:
      case Kind::Nonlocal:
        // The name is poisoned in the function that declares it, so a later assignment there is
        // not taken for a local constant.
        for (const auto& id : n->idents(0)) {
          const std::string name(id.view());
          poison(scope, name);
          // A global statement lets the function rebind the module's variable, so the module's own
          // value stops folding too. The binding total was already raised by poison, so only the
          // set is changed here.
          if (n->kind == Kind::Global) scopes_[0].poisoned.insert(name);
        }
        return;
      case Kind::FunctionDef:
      case Kind::AsyncFunctionDef:
        declare_function(n, scope);
        return;
      case Kind::ClassDef: {
        poison(scope, std::string(n->ident(F::ClassDef_f::name)));
        const int id = static_cast<int>(scopes_.size());
        // The class body gets a scope of its own even though lookups skip it. Without one, a name
        // assigned in the class would look like a second assignment to a variable of the
        // surrounding scope.
        scopes_.push_back(make_scope(n, scope, true));
        scope_of_def_[n] = id;
        declare_seq(n->list(F::ClassDef_f::body), id);
        return;
      }
      case Kind::Import:
        for (const Node* a : n->list(F::Import_f::names)) {
          const std::string name(a->ident(F::alias_f::name));
          if (a->has_ident(F::alias_f::asname)) {
            const std::string as(a->ident(F::alias_f::asname));
            alias(as, name, false);
            poison(scope, as, false);
          } else {
            // import a.b binds only a, so the alias maps a to itself and the rest of the dotted
            // use is appended by qualified. With import a.b as c the name c maps straight to a.b.
            const std::string head = core::split(name, '.')[0];
            alias(head, head, false);
            poison(scope, head, false);
          }
        }
        return;
      case Kind::ImportFrom: {
        // The module a relative import reaches depends on the package the script belongs to. Its
        // alias is therefore entered as ambiguous and matches no known library.
        const bool relative = n->num(F::ImportFrom_f::level) != 0;
        const std::string module = n->has_ident(F::ImportFrom_f::module) ? std::string(n->ident(F::ImportFrom_f::module)) : "";
        for (const Node* a : n->list(F::ImportFrom_f::names)) {
          const std::string name(a->ident(F::alias_f::name));
          // A star import gives no names to record, so calls that depend on it keep no qualified
          // name.
          if (name == "*") continue;
          const std::string bound = a->has_ident(F::alias_f::asname) ? std::string(a->ident(F::alias_f::asname)) : name;
          // from os import replace as r maps r to os.replace, and a call r(a, b) is then seen as a
          // move.
          alias(bound, module + "." + name, relative);
          poison(scope, bound, false);
        }
        return;
      }
      case Kind::Lambda:
        return;  // nothing inside a lambda is declared
      default:
        declare_children(n, scope);
    }
  }

  // ---- Names --------------------------------------------------------------------

  int bindings(const std::string& name) const {
    auto it = bind_total_.find(name);
    return it == bind_total_.end() ? 0 : it->second;
  }

  std::optional<std::string> qualified(const Node* e) const {
    // With import matplotlib.pyplot as plt, the expression plt.savefig splits into plt and savefig
    // and becomes matplotlib.pyplot.savefig. One counted binding of plt anywhere in the script
    // ends this, and builtins give nothing because they have no import.
    auto parts = pyast::dotted_parts(e);
    if (!parts) return std::nullopt;
    const std::string& head = (*parts)[0];
    if (bindings(head) != 0) return std::nullopt;
    auto it = aliases_.find(head);
    if (it == aliases_.end() || it->second.ambiguous) return std::nullopt;
    std::string q = it->second.qualified;
    for (size_t i = 1; i < parts->size(); ++i) q += "." + (*parts)[i];
    return q;
  }

  static std::string first_segment(const std::string& q) { return q.substr(0, q.find('.')); }
  static std::string last_of(const std::string& q) { return q.substr(q.rfind('.') + 1); }

  // The one expression assigned to a name where it is looked up, with the
  // scope of that assignment.
  std::optional<std::pair<const Node*, int>> lookup(const std::string& name, int scope) const {
    for (int s = scope; s >= 0; s = scopes_[s].parent) {
      const Scope& sc = scopes_[s];
      if (sc.is_class) continue;
      // The first scope that binds the name decides, even if it cannot give a value. Climbing
      // further would fold an outer variable that Python would not use here.
      if (sc.poisoned.count(name)) return std::nullopt;
      auto it = sc.assigns.find(name);
      if (it != sc.assigns.end()) {
        if (it->second.size() != 1) return std::nullopt;
        // The scope is returned with the value because names inside that value must be looked up
        // where it was written, not where it is used.
        return std::make_pair(it->second[0], s);
      }
    }
    return std::nullopt;
  }

  // The nearest scope (class bodies skipped) that binds a name in any way.
  int binding_scope(const std::string& name, int scope) const {
    // Unlike lookup it also reports a scope in which the name is poisoned. figure_expr needs that
    // to find names unpacked from a call.
    for (int s = scope; s >= 0; s = scopes_[s].parent) {
      const Scope& sc = scopes_[s];
      if (sc.is_class) continue;
      if (sc.poisoned.count(name) || sc.assigns.count(name)) return s;
    }
    return -1;
  }

  bool builtin_open(const Node* func, int scope) const {
    if (pyast::name_id(func) != "open") return false;
    // Climbs to the nearest scope that binds open, class bodies included. Such a binding is
    // accepted if the script's import maps open to io.open or codecs.open; with no binding on the
    // way up the call is the builtin.
    for (int s = scope; s >= 0; s = scopes_[s].parent) {
      const Scope& sc = scopes_[s];
      if (!sc.poisoned.count("open") && !sc.assigns.count("open")) continue;
      auto it = aliases_.find("open");
      return it != aliases_.end() && !it->second.ambiguous &&
             (it->second.qualified == "io.open" || it->second.qualified == "codecs.open");
    }
    return true;
  }

  bool builtin_exit(const Node* func) const {
    const std::string_view n = pyast::name_id(func);
    // A definition, assignment or import of the name anywhere in the script is enough to stop
    // treating the call as an exit.
    return (n == "exit" || n == "quit") && bindings(std::string(n)) == 0 && !aliases_.count(std::string(n));
  }

  // The function scope a bare name resolves to, when that definition is the
  // name's one binding: nothing otherwise.
  std::optional<int> function_of(const std::string& name, int scope) const {
    // The def statement itself accounts for the one binding. If the name is also assigned, used as
    // a parameter or imported elsewhere, the call could reach something else and nothing is
    // returned.
    if (bindings(name) != 1 || aliases_.count(name)) return std::nullopt;
    for (int s = scope; s >= 0; s = scopes_[s].parent) {
      const Scope& sc = scopes_[s];
      // A function defined in a class body is reachable by its bare name only from that body
      // itself, so an enclosing class is passed over unless the call stands directly in it.
      if (sc.is_class && s != scope) continue;
      auto it = sc.defs.find(name);
      if (it == sc.defs.end()) continue;
      if (it->second == AMBIGUOUS) return std::nullopt;
      return it->second;
    }
    return std::nullopt;
  }

  // ---- Folding ----------------------------------------------------------------

  std::optional<std::string> fold_str(const Node* e, int scope, int depth) const {
    // The depth limit also ends self-reference. In x = x + "a" the name has a single assignment
    // whose value mentions x again, and without the limit folding would not stop.
    if (!e || depth > MAX_FOLD_DEPTH) return std::nullopt;
    switch (e->kind) {
      case Kind::Constant:
        if (auto t = pyast::str_constant(e)) return std::string(*t);
        return std::nullopt;
      case Kind::Name: {
        auto v = lookup(std::string(e->ident(F::Name_f::id)), scope);
        if (!v) return std::nullopt;
        return fold_str(v->first, v->second, depth + 1);
      }
      case Kind::JoinedStr: {
        std::string out;
        for (const Node* part : e->list(F::JoinedStr_f::values)) {
          if (auto t = pyast::str_constant(part)) {
            out += *t;
            continue;
          }
          // A format spec such as :03d may change the text, so a field that has one leaves the
          // whole string unfolded.
          if (part->kind != Kind::FormattedValue || part->node(F::FormattedValue_f::format_spec)) return std::nullopt;
          // -1 means no conversion, and s asks for str, which leaves a string as it is. The r and
          // a conversions would put quotes into the result.
          const long conv = part->num(F::FormattedValue_f::conversion);
          if (conv != -1 && conv != 's') return std::nullopt;
          const Node* value = part->node(F::FormattedValue_f::value);
          if (auto s = fold_str(value, scope, depth + 1)) {
            out += *s;
            continue;
          }
          // Allows a path object inside an f-string: with out = Path("figs"), the text {out}/a.png
          // folds to figs/a.png. Paths under Script and Tmp are refused, as their text leaves out
          // the directory it is relative to and would be misread as relative to the working
          // directory.
          auto p = fold_path(value, scope, depth + 1);
          // A field whose path cannot be proved to name one file leaves the
          // whole text unprovable: its marker is no comparable text.
          if (!p || (p->base != Base::Cwd && p->base != Base::Abs) || marker(p->text)) return std::nullopt;
          out += p->text;
        }
        return out;
      }
      case Kind::BinOp: {
        const Kind op = e->node(F::BinOp_f::op)->kind;
        const Node* l = e->node(F::BinOp_f::left);
        const Node* r = e->node(F::BinOp_f::right);
        if (op == Kind::Add) {
          auto a = fold_str(l, scope, depth + 1);
          if (!a) return std::nullopt;
          auto b = fold_str(r, scope, depth + 1);
          if (!b) return std::nullopt;
          return *a + *b;
        }
        if (op != Kind::Mod) return std::nullopt;
        // Handles percent formatting with string arguments only. "fig_%s.png" % "a" can be folded,
        // whereas a number on the right does not pass fold_str and gives nothing.
        auto fmt = fold_str(l, scope, depth + 1);
        if (!fmt) return std::nullopt;
        pyast::PyObj args;
        // A tuple on the right supplies one argument per element, and any other operand is a
        // single argument, as in Python.
        if (r->kind == Kind::Tuple) {
          args.type = pyast::PyObj::Type::Tuple;
          for (const Node* x : r->list(F::Tuple_f::elts)) {
            auto s = fold_str(x, scope, depth + 1);
            if (!s) return std::nullopt;
            args.items.push_back(pyast::PyObj::str(*s));
          }
        } else {
          auto s = fold_str(r, scope, depth + 1);
          if (!s) return std::nullopt;
          args = pyast::PyObj::str(*s);
        }
        return pyast::fold_percent(*fmt, args);
      }
      case Kind::Call: {
        const Node* f = e->node(F::Call_f::func);
        // Only positional arguments are supported, so "{}.png".format(n) may fold and
        // "{name}.png".format(name=n) does not.
        if (pyast::attr_name(f) != "format" || e->list(F::Call_f::keywords).size != 0) return std::nullopt;
        auto fmt = fold_str(f->node(F::Attribute_f::value), scope, depth + 1);
        if (!fmt) return std::nullopt;
        std::vector<pyast::PyObj> args;
        for (const Node* a : e->list(F::Call_f::args)) {
          auto s = fold_str(a, scope, depth + 1);
          if (!s) return std::nullopt;
          args.push_back(pyast::PyObj::str(*s));
        }
        return pyast::fold_format(*fmt, args, {});
      }
      default:
        return std::nullopt;
    }
  }

  std::optional<PathVal> one_arg_path(const Node* call, int scope, int depth) const {
    // Requires exactly one plain positional argument; a keyword or an unpacked argument would
    // leave open what the function receives.
    if (call->list(F::Call_f::args).size != 1 || call->list(F::Call_f::keywords).size != 0) return std::nullopt;
    const Node* a = call->list(F::Call_f::args)[0];
    if (a->kind == Kind::Starred) return std::nullopt;
    return fold_path(a, scope, depth + 1);
  }

  std::optional<PathVal> fold_path(const Node* e, int scope, int depth) const {
    if (!e || depth > MAX_FOLD_DEPTH) return std::nullopt;
    // Text is tried first and gives a plain string path, with pathobj false. The cases below deal
    // with what is not text: path objects, __file__, and the calls that yield paths.
    if (auto s = fold_str(e, scope, depth)) return from_string(*s);
    if (pyast::name_id(e) == "__file__") return PathVal{Base::Script, SCRIPT_FILE, false};
    switch (e->kind) {
      case Kind::Name: {
        auto v = lookup(std::string(e->ident(F::Name_f::id)), scope);
        if (!v) return std::nullopt;
        return fold_path(v->first, v->second, depth + 1);
      }
      case Kind::BinOp: {
        if (e->node(F::BinOp_f::op)->kind != Kind::Div) return std::nullopt;
        auto a = fold_path(e->node(F::BinOp_f::left), scope, depth + 1);
        if (!a) return std::nullopt;
        auto b = fold_path(e->node(F::BinOp_f::right), scope, depth + 1);
        // The slash operator joins only if one side is a path object; on two strings it is an
        // error in Python. So Path("figs") / "a.png" gives figs/a.png as a path object.
        if (!b || !(a->pathobj || b->pathobj)) return std::nullopt;
        return join(*a, *b, true);
      }
      case Kind::Attribute: {
        if (e->ident(F::Attribute_f::attr) != "parent") return std::nullopt;
        auto x = fold_path(e->node(F::Attribute_f::value), scope, depth + 1);
        // Strings have no parent attribute, so a value that is not a path object is refused rather
        // than treated as one.
        if (!x || !x->pathobj) return std::nullopt;
        return parent_of(*x);
      }
      case Kind::Subscript: {
        const Node* base = e->node(F::Subscript_f::value);
        const Node* index = e->node(F::Subscript_f::slice);
        if (pyast::attr_name(base) != "parents" || !index || index->kind != Kind::Constant) return std::nullopt;
        const pyast::Value* v = index->value(F::Constant_f::value);
        // The range of 0 to 7 bounds the loop below. An index such as -1 is not a plain constant
        // in the tree and has already been refused above.
        if (v->type != pyast::Value::Type::Int || v->big || v->i < 0 || v->i >= 8) return std::nullopt;
        auto x = fold_path(base->node(F::Attribute_f::value), scope, depth + 1);
        // parents[0] is the direct parent, so index k takes k + 1 steps. For
        // Path("a/b/c.png").parents[1] the text goes from a/b/c.png to a/b and then to a.
        for (int64_t k = 0; k <= v->i; ++k) {
          if (!x || !x->pathobj) return std::nullopt;
          x = parent_of(*x);
        }
        return x;
      }
      case Kind::Call:
        return fold_call_path(e, scope, depth);
      default:
        return std::nullopt;
    }
  }

  std::optional<PathVal> fold_call_path(const Node* e, int scope, int depth) const {
    const Node* f = e->node(F::Call_f::func);
    const auto& args = e->list(F::Call_f::args);
    if (auto q = qualified(f)) {
      if (in(PATH_CTORS, *q) || *q == "os.path.join") {
        const bool ctor = *q != "os.path.join";
        if (args.size == 0) {
          // Path() means the current directory, while os.path.join requires at least one argument.
          if (!ctor) return std::nullopt;
          return PathVal{Base::Cwd, ".", true};
        }
        std::optional<PathVal> acc;
        for (const Node* a : args) {
          if (a->kind == Kind::Starred) return std::nullopt;
          auto p = fold_path(a, scope, depth + 1);
          if (!p) return std::nullopt;
          // Joins from left to right. The first part is taken over as it is, and the ctor flag
          // decides whether the outcome is a path object: Path("a", "b") is one, os.path.join("a",
          // "b") is a string, and both have the text a/b.
          acc = acc ? join(*acc, *p, ctor) : PathVal{p->base, p->text, ctor};
        }
        return acc;
      }
      if (*q == "pathlib.Path.cwd") return PathVal{Base::Cwd, ".", true};
      if (*q == "os.getcwd") return PathVal{Base::Cwd, ".", false};
      // The temporary directory has a base of its own, so a file in it does not compare equal to a
      // project file with the same relative text.
      if (*q == "tempfile.gettempdir") return PathVal{Base::Tmp, ".", false};
      if (*q == "os.fspath" || *q == "os.path.abspath" || *q == "os.path.normpath" || *q == "os.path.realpath") {
        auto p = one_arg_path(e, scope, depth);
        if (!p) return std::nullopt;
        // These functions return text, but the file they name is the same, so base and text are
        // kept. A relative path stays relative to its base here; a script that changes its working
        // directory is reported by a separate flag.
        p->pathobj = false;
        return p;
      }
      if (*q == "os.path.dirname") {
        auto p = one_arg_path(e, scope, depth);
        if (!p) return std::nullopt;
        auto up = parent_of(*p);
        // dirname gives a string, so a later .parent or slash on the result must not be accepted
        // as a path operation.
        if (up) up->pathobj = false;
        return up;
      }
      if (*q == "os.path.basename") {
        auto p = one_arg_path(e, scope, depth);
        if (!p || marker(p->text)) return std::nullopt;
        const std::string last = last_segment(p->text);
        // Only the last name remains, and it no longer belongs to the old directory. /data/a.png
        // therefore becomes a.png under Cwd, which is how Python would use that string.
        return PathVal{Base::Cwd, last.empty() ? "." : last, false};
      }
    }
    if (f->kind != Kind::Attribute) return std::nullopt;
    const std::string_view m = f->ident(F::Attribute_f::attr);
    if (m != "resolve" && m != "absolute" && m != "joinpath" && m != "with_suffix" && m != "with_name")
      return std::nullopt;
    auto r = fold_path(f->node(F::Attribute_f::value), scope, depth + 1);
    // Requiring a path object keeps methods of other values with these names, such as resolve,
    // from being read as path operations.
    if (!r || !r->pathobj) return std::nullopt;
    // The path is tracked as a base with relative text, so making it absolute changes neither.
    if (m == "resolve" || m == "absolute") return r;
    if (m == "joinpath") {
      if (e->list(F::Call_f::keywords).size != 0) return std::nullopt;
      PathVal acc = *r;
      for (const Node* a : args) {
        if (a->kind == Kind::Starred) return std::nullopt;
        auto p = fold_path(a, scope, depth + 1);
        if (!p) return std::nullopt;
        acc = join(acc, *p, true);
      }
      return acc;
    }
    // Both remaining methods replace part of the last name. A marker has no real last name, and
    // editing its text would produce something that looks like a provable path.
    if (args.size != 1 || e->list(F::Call_f::keywords).size != 0 || marker(r->text)) return std::nullopt;
    auto s = fold_str(args[0], scope, depth + 1);
    if (!s) return std::nullopt;
    const size_t slash = r->text.rfind('/');
    // The directory keeps its trailing slash, so the pieces can simply be put together again:
    // figs/a.png splits into figs/ and a.png.
    const std::string dir = slash == std::string::npos ? "" : r->text.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? r->text : r->text.substr(slash + 1);
    if (name.empty() || name == "." || name == "/" || (r->base == Base::Abs && dir.empty())) return std::nullopt;
    std::string next;
    if (m == "with_name") {
      // The new name must be a single segment. One with a slash would move the file to another
      // directory.
      if (s->empty() || s->find('/') != std::string::npos || *s == ".") return std::nullopt;
      next = dir + *s;
    } else {
      if (!s->empty() && ((*s)[0] != '.' || *s == "." || s->find('/') != std::string::npos)) return std::nullopt;
      const size_t dot = name.rfind('.');
      // A leading or trailing dot starts no suffix, so .config is all stem. For figs/a.tar.gz only
      // the last suffix goes: with_suffix(".png") gives figs/a.tar.png, and an empty suffix gives
      // figs/a.tar.
      const std::string stem = dot != std::string::npos && dot > 0 && dot + 1 < name.size() ? name.substr(0, dot) : name;
      next = dir + stem + *s;
    }
    return PathVal{r->base, normalize_path_text(next), true};
  }

  bool file_like(const Node* e, int scope, int depth) const {
    if (!e || depth > MAX_FOLD_DEPTH) return false;
    if (e->kind == Kind::Call) {
      const Node* f = e->node(F::Call_f::func);
      if (builtin_open(f, scope)) return true;
      auto q = qualified(f);
      return q && in(FILE_LIKE_CALLS, *q);
    }
    if (e->kind == Kind::Name) {
      const std::string name(e->ident(F::Name_f::id));
      // Goes by the name alone, whatever the scope. A path variable that shares its name with a
      // stream elsewhere is taken for the stream, and its operation yields no event.
      if (handles_.count(name)) return true;
      auto v = lookup(name, scope);
      // Follows a variable to its value, so after f = open("a.png", "wb") the call savefig(f) is
      // recognised as writing to a stream.
      return v && file_like(v->first, v->second, depth + 1);
    }
    return false;
  }

  bool figure_expr(const Node* e, int scope, int depth) const {
    if (!e || depth > MAX_FOLD_DEPTH) return false;
    if (e->kind == Kind::Call) {
      auto q = qualified(e->node(F::Call_f::func));
      return q && in(FIGURE_MAKERS, *q);
    }
    if (e->kind != Kind::Name) return false;
    const std::string name(e->ident(F::Name_f::id));
    // One binding in the whole script is required, because a second one could put a different
    // object behind the name by the time savefig is called.
    if (bindings(name) != 1) return false;
    if (auto v = lookup(name, scope)) return figure_expr(v->first, v->second, depth + 1);
    // Reached when lookup gives nothing, which includes names unpacked from a call. For fig, ax =
    // plt.subplots() the scope has fig poisoned once, with an unpack record at position 0, and the
    // call must resolve to matplotlib's subplots. ax fails on its position.
    const int s = binding_scope(name, scope);
    if (s < 0) return false;
    const Scope& sc = scopes_[s];
    auto u = sc.unpacks.find(name);
    if (u == sc.unpacks.end() || u->second.second != 0 || sc.assigns.count(name)) return false;
    auto pn = sc.poison_n.find(name);
    if (pn == sc.poison_n.end() || pn->second != 1) return false;
    auto q = qualified(u->second.first->node(F::Call_f::func));
    return q && *q == "matplotlib.pyplot.subplots";
  }

  bool certain_savefig(const Node* call, const Node* target, const std::optional<PathVal>& path, int scope) const {
    const Node* f = call->node(F::Call_f::func);
    auto q = qualified(f);
    const bool matplotlib = (q && *q == "matplotlib.pyplot.savefig") ||
                            (f->kind == Kind::Attribute && figure_expr(f->node(F::Attribute_f::value), scope, 0));
    // Besides a known path there may be at most one positional argument.
    if (!matplotlib || !target || !path || call->list(F::Call_f::args).size > 1) return false;
    for (const Node* kw : call->list(F::Call_f::keywords)) {
      // An entry without a name is a double-star argument, which might carry a format or a file
      // name that cannot be read here.
      if (!kw->has_ident(F::keyword_f::arg)) return false;
      // With an explicit format matplotlib adds no extension, so a literal value settles the name.
      // Without one, the file name itself must have an extension, which is tested below.
      if (kw->ident(F::keyword_f::arg) == "format") return pyast::str_constant(kw->node(F::keyword_f::value)).has_value();
    }
    const std::string name = last_segment(path->text);
    if (marker(path->text)) return false;
    const size_t dot = name.rfind('.');
    // For a.png the dot is at 1 and characters follow it, so the name is used as written. plot,
    // plot. and .png all fail, since matplotlib may then write to a name that differs from the
    // literal.
    return dot != std::string::npos && dot > 0 && dot + 1 < name.size();
  }

  // ---- The walk -------------------------------------------------------------------

  using Arms = std::vector<std::pair<int, int>>;

  // Numbers branching statements from 1 in the order the walk meets them. Events that share an id
  // but differ in the arm stand in branches of which one pass runs only one.
  int node_id(const Node* n) {
    auto it = node_ids_.find(n);
    if (it != node_ids_.end()) return it->second;
    const int id = static_cast<int>(node_ids_.size()) + 1;
    node_ids_[n] = id;
    return id;
  }
  std::map<const Node*, int> node_ids_;

  bool main_guard(const Node* test) const {
    if (!main_guard_usable_ || !test || test->kind != Kind::Compare) return false;
    // Accepts just the form with __name__ on the left, a single == and the literal on the right.
    // The reversed form or a longer chain is an ordinary condition.
    if (test->list(F::Compare_f::ops).size != 1 || test->list(F::Compare_f::ops)[0]->kind != Kind::Eq) return false;
    return pyast::name_id(test->node(F::Compare_f::left)) == "__name__" &&
           pyast::str_constant(test->list(F::Compare_f::comparators)[0]) == "__main__";
  }

  // The main guard counts only while nothing can rebind `__name__`.
  bool guard_usable() const {
    bool ok = true;
    for_each_node([&](const Node* n) {
      auto is = [](std::string_view v) { return v == "__name__"; };
      switch (n->kind) {
        case Kind::Name: {
          const std::string_view id = n->ident(F::Name_f::id);
          // globals and vars give access to the module's dictionary, through which __name__ could
          // be changed without being written as a name. Their mere mention is enough to give up
          // the guard.
          if (id == "globals" || id == "vars") ok = false;
          // Any context other than Load means that the name is being assigned or deleted.
          if (is(id) && n->node(F::Name_f::ctx)->kind != Kind::Load) ok = false;
          break;
        }
        case Kind::Attribute:
          if (n->ident(F::Attribute_f::attr) == "globals" || n->ident(F::Attribute_f::attr) == "vars") ok = false;
          break;
        case Kind::arg:
          if (is(n->ident(F::arg_f::arg))) ok = false;
          break;
        case Kind::FunctionDef:
        case Kind::AsyncFunctionDef:
        case Kind::ClassDef:
          if (is(n->ident(F::FunctionDef_f::name))) ok = false;
          break;
        case Kind::alias: {
          const std::string name(n->ident(F::alias_f::name));
          const std::string bound = n->has_ident(F::alias_f::asname) ? std::string(n->ident(F::alias_f::asname))
                                                                      : core::split(name, '.')[0];
          if (is(bound)) ok = false;
          break;
        }
        case Kind::ExceptHandler:
          if (n->has_ident(F::ExceptHandler_f::name) && is(n->ident(F::ExceptHandler_f::name))) ok = false;
          break;
        case Kind::MatchAs:
          if (n->has_ident(F::MatchAs_f::name) && is(n->ident(F::MatchAs_f::name))) ok = false;
          break;
        case Kind::MatchStar:
          if (n->has_ident(F::MatchStar_f::name) && is(n->ident(F::MatchStar_f::name))) ok = false;
          break;
        case Kind::MatchMapping:
          if (n->has_ident(F::MatchMapping_f::rest) && is(n->ident(F::MatchMapping_f::rest))) ok = false;
          break;
        case Kind::Global:
        case Kind::Nonlocal:
          for (const auto& id : n->idents(0))
            if (is(id.view())) ok = false;
          break;
        default:
          break;
      }
      // Returning ok stops the iteration at the first binding found.
      return ok;
    });
    return ok;
  }

  void walk_seq(const pyast::NodeList& body, int scope, const Arms& arms, bool top) {
    bool ended = false;
    for (const Node* s : body) {
      // Statements after a terminating one are still walked, so their events are not lost, but
      // they no longer count as unconditional. The terminating statement itself keeps the position
      // it was given.
      walk_stmt(s, scope, arms, top && !ended);
      if (!ended && terminates(s, scope, Context::Normal)) ended = true;
    }
  }

  static Arms with_arm(const Arms& arms, int stmt, int arm) {
    // Works on a copy, so the sibling arms and the statements after the branch keep the list they
    // started with.
    Arms out = arms;
    out.push_back({stmt, arm});
    return out;
  }

  bool constant_false_test(const Node* test) const {
    if (falsy_literal(test)) return true;
    // TYPE_CHECKING is false while a script runs, so a block under it is treated like one under if
    // False.
    return pyast::name_id(test) == "TYPE_CHECKING" || pyast::attr_name(test) == "TYPE_CHECKING";
  }

  void walk_stmt(const Node* s, int scope, const Arms& arms, bool top) {
    Depth guard(depth_);
    switch (s->kind) {
      case Kind::FunctionDef:
      case Kind::AsyncFunctionDef: {
        // Decorators run where the definition stands and so keep its scope and position.
        for (const Node* d : s->list(F::FunctionDef_f::decorator_list)) walk_expr(d, scope, arms, top);
        const int body = s->kind == Kind::FunctionDef ? int(F::FunctionDef_f::body) : int(F::AsyncFunctionDef_f::body);
        // The body starts again as unconditional, since top is relative to its own scope. Whether
        // the function is ever run is a separate matter, answered by live. The arms are carried
        // in, because a definition inside a branch exists only if that branch was taken.
        walk_seq(s->list(body), scope_of_def_.at(s), arms, true);
        return;
      }
      case Kind::ClassDef:
        for (const Node* d : s->list(F::ClassDef_f::decorator_list)) walk_expr(d, scope, arms, top);
        // A class body runs at the point of its definition, so unlike a function body it inherits
        // top.
        walk_seq(s->list(F::ClassDef_f::body), scope_of_def_.at(s), arms, top);
        return;
      case Kind::If:
      case Kind::While: {
        const bool is_if = s->kind == Kind::If;
        const Node* test = s->node(is_if ? int(F::If_f::test) : int(F::While_f::test));
        const int id = node_id(s);
        walk_expr(test, scope, arms, top);
        if (constant_false_test(test)) {
          // The body cannot run and is not walked, so it yields no events. The else part always
          // runs and keeps the position of the statement itself.
          walk_seq(s->list(is_if ? int(F::If_f::orelse) : int(F::While_f::orelse)), scope, with_arm(arms, id, 1), top);
          return;
        }
        if (is_if) {
          // Under the main guard the body is as unconditional as the statement, because the routed
          // script runs as the main program. Under any other test it is not.
          walk_seq(s->list(F::If_f::body), scope, with_arm(arms, id, 0), top && main_guard(test));
          walk_seq(s->list(F::If_f::orelse), scope, with_arm(arms, id, 1), false);
        } else {
          // A loop adds no arm: its body and its else part can both run in one pass, so events in
          // them do not exclude each other. Neither part is certain to run.
          walk_seq(s->list(F::While_f::body), scope, arms, false);
          walk_seq(s->list(F::While_f::orelse), scope, arms, false);
        }
        return;
      }
      case Kind::Match: {
        walk_expr(s->node(F::Match_f::subject), scope, arms, top);
        const int id = node_id(s);
        int i = 0;
        for (const Node* c : s->list(F::Match_f::cases))
          walk_seq(c->list(F::match_case_f::body), scope, with_arm(arms, id, i++), false);
        return;
      }
      case Kind::For:
      case Kind::AsyncFor:
        // The iterated expression is evaluated once whatever happens, while the body may run zero
        // times.
        walk_expr(s->node(F::For_f::iter), scope, arms, top);
        walk_seq(s->list(F::For_f::body), scope, arms, false);
        walk_seq(s->list(F::For_f::orelse), scope, arms, false);
        return;
      case Kind::With:
      case Kind::AsyncWith:
        for (const Node* item : s->list(F::With_f::items))
          walk_expr(item->node(F::withitem_f::context_expr), scope, arms, top);
        walk_seq(s->list(F::With_f::body), scope, arms, false);
        return;
      case Kind::Try:
      case Kind::TryStar:
        // The parts of a try statement get no arms, because a body that fails midway and its
        // handler can both have run. None of them counts as unconditional, as an exception may cut
        // each short.
        walk_seq(s->list(F::Try_f::body), scope, arms, false);
        for (const Node* h : s->list(F::Try_f::handlers)) walk_seq(h->list(F::ExceptHandler_f::body), scope, arms, false);
        walk_seq(s->list(F::Try_f::orelse), scope, arms, false);
        walk_seq(s->list(F::Try_f::finalbody), scope, arms, false);
        return;
      default: {
        // Simple statements hold only expressions, which inherit the position of the statement.
        std::vector<const Node*> kids;
        pyast::child_nodes(s, &kids);
        for (const Node* k : kids) walk_expr(k, scope, arms, top);
      }
    }
  }

  void walk_expr(const Node* e, int scope, const Arms& arms, bool top) {
    if (!e) return;
    Depth guard(depth_);
    switch (e->kind) {
      case Kind::Lambda:
      case Kind::IfExp:
      case Kind::BoolOp:
      case Kind::ListComp:
      case Kind::SetComp:
      case Kind::DictComp:
      case Kind::GeneratorExp:
        // These expressions may evaluate their parts later, several times or not at all. Calls
        // within are still examined, but they neither count as unconditional nor make a function
        // live.
        top = false;
        break;
      case Kind::Call: {
        const Node* f = e->node(F::Call_f::func);
        // Recorded for live, which follows such calls from the module into functions. A call
        // through an attribute, such as obj.run(), is not recorded.
        if (top && f->kind == Kind::Name) calls_.push_back({scope, std::string(f->ident(F::Name_f::id))});
        examine(e, scope, arms, top);
        break;
      }
      default:
        break;
    }
    std::vector<const Node*> kids;
    pyast::child_nodes(e, &kids);
    for (const Node* k : kids) walk_expr(k, scope, arms, top);
  }

  void add_event(const Node* call, int scope, const Arms& arms, bool top, const std::string& kind,
                 const std::string& op, std::optional<PathVal> path, std::optional<PathVal> dest = std::nullopt,
                 bool certain = true) {
    Event ev;
    ev.kind = kind;
    ev.op = op;
    ev.line = call->lineno;
    ev.col = call->col_offset;
    // An end line of 0 means the end is unknown; the range then collapses to its start.
    ev.end_line = call->end_lineno ? call->end_lineno : call->lineno;
    ev.end_col = call->end_lineno ? call->end_col_offset : call->col_offset;
    ev.scope = scope;
    ev.branches = arms;
    ev.path = std::move(path);
    ev.dest = std::move(dest);
    ev.certain = certain;
    ev.top = top;
    events_.push_back(std::move(ev));
  }

  // Every fold for an event starts here at depth 0, and a missing argument gives no path. The
  // event is recorded all the same, with an empty path.
  std::optional<PathVal> path_arg(const Node* a, int scope) const { return a ? fold_path(a, scope, 0) : std::nullopt; }

  void examine(const Node* call, int scope, const Arms& arms, bool top) {
    const Node* f = call->node(F::Call_f::func);
    // The tests below run from specific to general, and each one that matches returns, so a call
    // adds at most one event. Savefig comes first and goes by name alone, whatever the receiver.
    const std::string_view called = f->kind == Kind::Name ? f->ident(F::Name_f::id) : pyast::attr_name(f);
    const auto q = qualified(f);
    // savefig
    if (called == "savefig") {
      const Node* target = pyast::call_arg(call, 0, {"fname"});
      // Saving into a stream leaves no file to read back by name, so it is no event at all, rather
      // than an event without a path.
      if (!target || file_like(target, scope, 0)) return;
      auto path = path_arg(target, scope);
      add_event(call, scope, arms, top, "savefig", "savefig", path, std::nullopt,
                certain_savefig(call, target, path, scope));
      return;
    }
    // module moves
    if (q && in(MODULE_MOVES, *q)) {
      // Only qualified names get here, so replace on a string is not mistaken for os.replace.
      add_event(call, scope, arms, top, "move", *q, path_arg(pyast::call_arg(call, 0, {"src", "path"}), scope),
                path_arg(pyast::call_arg(call, 1, {"dst"}), scope));
      return;
    }
    // path-object methods
    if (f->kind == Kind::Attribute) {
      auto recv = fold_path(f->node(F::Attribute_f::value), scope, 0);
      // Once the receiver is known to be a path object, the call is settled here. A method not
      // listed, such as mkdir, gives no event; has_guarded_ops judges it on its own.
      if (recv && recv->pathobj) {
        const std::string m(called);
        if (m == "replace" || m == "rename")
          add_event(call, scope, arms, top, "move", "Path." + m, recv,
                    path_arg(pyast::call_arg(call, 0, {"target"}), scope));
        else if (m == "write_text" || m == "write_bytes")
          add_event(call, scope, arms, top, "write", "Path." + m, recv);
        else if (m == "read_text" || m == "read_bytes")
          add_event(call, scope, arms, top, "read", "Path." + m, recv);
        else if (m == "exists" || m == "is_file" || m == "stat" || m == "is_dir")
          add_event(call, scope, arms, top, "stat", "Path." + m, recv);
        else if (m == "open") {
          // For the method the mode is the first argument, for the builtin function the second,
          // because the path is the receiver here.
          const Node* mode = pyast::call_arg(call, 0, {"mode"});
          auto text = mode ? fold_str(mode, scope, 0) : std::optional<std::string>("r");
          const bool writes = text && text->find_first_of("wxa") != std::string::npos;
          add_event(call, scope, arms, top, writes ? "write" : "read", "Path.open", recv);
        }
        return;
      }
    }
    // open
    if (builtin_open(f, scope) || (q && (*q == "io.open" || *q == "codecs.open"))) {
      const Node* target = pyast::call_arg(call, 0, {"file"});
      const Node* mode = pyast::call_arg(call, 1, {"mode"});
      auto text = mode ? fold_str(mode, scope, 0) : std::optional<std::string>("r");
      // A mode that does not fold leaves open whether the file is read or written, so no event is
      // recorded. A missing mode was already replaced by r.
      if (!target || file_like(target, scope, 0) || !text) return;
      // r+ holds none of these letters and is recorded as a read; that it may write as well is
      // caught by may_write for the guarded flag.
      const bool writes = text->find_first_of("wxa") != std::string::npos;
      add_event(call, scope, arms, top, writes ? "write" : "read", "open", path_arg(target, scope));
      return;
    }
    // Without a qualified name, as for a method of a table held in a variable, the call can still
    // be a data writer by its method name.
    if (!q) return data_writer(call, f, called, scope, arms, top);
    // stat
    if (in(STAT_CALLS, *q)) {
      add_event(call, scope, arms, top, "stat", *q, path_arg(pyast::call_arg(call, 0, {"path"}), scope));
      return;
    }
    // The package and the function name are tested separately, so the modules between them do not
    // matter: both numpy.load and a load deeper inside numpy count.
    const std::string first = first_segment(*q), last = last_of(*q);
    // library reads
    if (*q == "PIL.Image.open" || (last == "imread" && in(IMREAD_ROOTS, first)) ||
        (first == "numpy" && in(NUMPY_READS, last)) || (first == "pandas" && core::starts_with(last, "read_"))) {
      add_event(call, scope, arms, top, "read", last, path_arg(pyast::call_arg(call, 0, {"fname", "fp"}), scope));
      return;
    }
    // library writes
    if ((first == "numpy" && in(NUMPY_WRITES, last)) || (first == "matplotlib" && last == "imsave")) {
      add_event(call, scope, arms, top, "write", last, path_arg(pyast::call_arg(call, 0, {"file", "fname"}), scope));
      return;
    }
    data_writer(call, f, called, scope, arms, top);
  }

  void data_writer(const Node* call, const Node* f, std::string_view called, int scope, const Arms& arms, bool top) {
    if (!in(DATA_WRITERS, called)) return;
    // If the receiver folds to a path or a string, it is no table or array, so the method name is
    // a coincidence.
    if (f->kind == Kind::Attribute && fold_path(f->node(F::Attribute_f::value), scope, 0)) return;
    const Node* target = pyast::call_arg(call, 0, {"path_or_buf", "path", "fname"});
    // Without a target such methods return their text instead of writing it, and with a stream
    // there is no path to record.
    if (!target || file_like(target, scope, 0)) return;
    add_event(call, scope, arms, top, "write", std::string(called), path_arg(target, scope));
  }

  // ---- Termination -------------------------------------------------------------

  enum class Context { Normal, Examined, ClassBody };

  static bool contains_kind(const Node* root, Kind k) {
    // Covers the root and all its descendants, nested definitions included.
    bool found = false;
    pyast::walk_breadth_first(root, [&](const Node* n) {
      if (n->kind == k) found = true;
      return !found;
    });
    return found;
  }

  // Whether a function's own body (nested definitions and lambdas left out) yields.
  static bool yields(const Node* fn) {
    // Calling a generator function runs none of its body. always_raises and live therefore ask
    // this before they draw conclusions from a call.
    const int body = fn->kind == Kind::FunctionDef ? int(F::FunctionDef_f::body) : int(F::AsyncFunctionDef_f::body);
    std::vector<const Node*> stack(fn->list(body).begin(), fn->list(body).end());
    while (!stack.empty()) {
      const Node* n = stack.back();
      stack.pop_back();
      if (n->kind == Kind::Yield || n->kind == Kind::YieldFrom) return true;
      if (n->kind == Kind::FunctionDef || n->kind == Kind::AsyncFunctionDef || n->kind == Kind::Lambda ||
          n->kind == Kind::ClassDef)
        continue;
      std::vector<const Node*> kids;
      pyast::child_nodes(n, &kids);
      stack.insert(stack.end(), kids.begin(), kids.end());
    }
    return false;
  }

  // The function scopes always_raises is looking into at the moment. Without it, two functions
  // that call each other would recurse until the depth limit and cost the script all its facts.
  std::set<int> examining_;

  bool always_raises(const Node* call, int scope) {
    const std::string name(pyast::name_id(call->node(F::Call_f::func)));
    if (name.empty()) return false;
    auto fn_scope = function_of(name, scope);
    if (!fn_scope || examining_.count(*fn_scope)) return false;
    const Node* fn = scopes_[*fn_scope].node;
    // A decorator may replace the function, and calling a coroutine or a generator runs nothing,
    // so for these the body says nothing about the call.
    if (fn->kind != Kind::FunctionDef || fn->list(F::FunctionDef_f::decorator_list).size != 0 || yields(fn))
      return false;
    examining_.insert(*fn_scope);
    bool raises = false;
    for (const Node* s : fn->list(F::FunctionDef_f::body)) {
      // Once a statement that holds a return comes first, the function may come back to its
      // caller, and the search ends. With def fail(msg): print(msg); sys.exit(1) the first
      // statement has none and the second terminates, so a call of fail ends the sequence it
      // stands in.
      if (contains_kind(s, Kind::Return)) break;
      if (terminates(s, *fn_scope, Context::Examined)) {
        raises = true;
        break;
      }
    }
    // Removed again so that a later call of the same function is examined anew.
    examining_.erase(*fn_scope);
    return raises;
  }

  bool any_terminates(const pyast::NodeList& body, int scope, Context ctx) {
    for (const Node* s : body)
      if (terminates(s, scope, ctx)) return true;
    return false;
  }

  bool terminates(const Node* s, int scope, Context ctx) {
    Depth guard(depth_);
    switch (s->kind) {
      case Kind::Raise:
        return true;
      case Kind::Return:
      case Kind::Continue:
      case Kind::Break:
        // A return ends the rest of a body, which is what walk_seq asks. For always_raises it
        // means the opposite, a normal way back to the caller, so it does not count there.
        return ctx == Context::Normal;
      case Kind::Assert:
        return falsy_literal(s->node(F::Assert_f::test));
      case Kind::Expr: {
        const Node* v = s->node(F::Expr_f::value);
        if (v->kind != Kind::Call) return false;
        const Node* f = v->node(F::Call_f::func);
        auto q = qualified(f);
        // Only calls standing as a statement of their own are considered, and the names must
        // resolve through an import: after from sys import exit as stop, stop() counts too.
        if (q && (*q == "sys.exit" || *q == "os._exit" || *q == "os.abort")) return true;
        if (builtin_exit(f)) return true;
        return f->kind == Kind::Name && always_raises(v, scope);
      }
      case Kind::If: {
        const Node* test = s->node(F::If_f::test);
        // The else part is not considered, and an ordinary test never terminates even if its body
        // does. A body under the main guard does run, so an exit in it ends the module.
        return (truthy_literal(test) || main_guard(test)) && any_terminates(s->list(F::If_f::body), scope, ctx);
      }
      case Kind::While: {
        // A loop with a constant true test is left only by a break or by leaving the code around
        // it, so without a break nothing after it is reached.
        if (!truthy_literal(s->node(F::While_f::test)) || s->list(F::While_f::orelse).size != 0) return false;
        for (const Node* b : s->list(F::While_f::body))
          if (contains_kind(b, Kind::Break)) return false;
        return true;
      }
      case Kind::Try:
      case Kind::TryStar: {
        // One terminating part is enough, a handler included, although another way through the
        // statement may go on. The effect is that what follows loses its unconditional position,
        // which is the cautious choice.
        if (any_terminates(s->list(F::Try_f::body), scope, ctx) || any_terminates(s->list(F::Try_f::orelse), scope, ctx) ||
            any_terminates(s->list(F::Try_f::finalbody), scope, ctx))
          return true;
        for (const Node* h : s->list(F::Try_f::handlers))
          if (any_terminates(h->list(F::ExceptHandler_f::body), scope, ctx)) return true;
        return false;
      }
      case Kind::With:
      case Kind::AsyncWith:
        return any_terminates(s->list(F::With_f::body), scope, ctx);
      case Kind::ClassDef:
        // The class body runs in place, so a raise or an exit in it ends the surrounding sequence
        // as well. Its own scope is passed so that bare names resolve from inside the class.
        return any_terminates(s->list(F::ClassDef_f::body), scope_of_def_.at(s), Context::ClassBody);
      default:
        return false;
    }
  }

  // ---- Live scopes ----------------------------------------------------------------

  std::set<int> live() const {
    std::set<int> out{0};
    bool changed = true;
    // Repeats until a pass adds nothing, because calls are listed in source order. If main is
    // defined first and calls save, and the module calls main at the end, the first pass adds main
    // and the second adds save. The set only grows, so the loop ends.
    while (changed) {
      changed = false;
      for (size_t s = 1; s < scopes_.size(); ++s)
        if (scopes_[s].is_class && out.count(scopes_[s].parent) && out.insert(static_cast<int>(s)).second)
          changed = true;
      for (const auto& [scope, name] : calls_) {
        // A call in a function that is not known to run proves nothing about its target, at least
        // not yet; a later pass may find the caller live.
        if (!out.count(scope)) continue;
        auto fn = function_of(name, scope);
        if (!fn || out.count(*fn)) continue;
        const Node* node = scopes_[*fn].node;
        // Only a plain function runs its body on a call: no generator, no
        // coroutine, and no decorator that may stand in for it.
        if (node->kind != Kind::FunctionDef || yields(node) || node->list(F::FunctionDef_f::decorator_list).size != 0)
          continue;
        out.insert(*fn);
        changed = true;
      }
    }
    return out;
  }

  // ---- Whole-script flags ---------------------------------------------------------

  struct CallNames {
    std::vector<std::string> names;  // qualified name and dotted text
    std::vector<std::string> tails;
  };

  CallNames names_of(const Node* call) const {
    // Collects the call under its resolved name and as written. After import os as o, o.remove(p)
    // has the names os.remove and o.remove; os.remove without a recognised import still matches by
    // its written text.
    CallNames out;
    const Node* f = call->node(F::Call_f::func);
    auto q = qualified(f);
    if (q) out.names.push_back(*q);
    if (auto parts = pyast::dotted_parts(f)) out.names.push_back(core::join(*parts, "."));
    if (f->kind == Kind::Attribute) out.tails.emplace_back(f->ident(F::Attribute_f::attr));
    if (q) out.tails.push_back(last_of(*q));
    return out;
  }

  static bool any_of(const std::vector<std::string>& xs, const std::function<bool(const std::string&)>& p) {
    return std::any_of(xs.begin(), xs.end(), p);
  }

  // Answers whether a call might change files other than through savefig, and leans towards yes.
  // It is independent of the events, so an operation can be an event and raise the flag as well.
  bool writing_call(const Node* call) const {
    const CallNames cn = names_of(call);
    const Node* f = call->node(F::Call_f::func);
    const std::string method(pyast::attr_name(f));
    const bool bare_open = pyast::name_id(f) == "open";
    const auto& args = call->list(F::Call_f::args);
    const bool any_arg = args.size != 0 || call->list(F::Call_f::keywords).size != 0;
    auto has_name = [&](const std::string& n) { return in(cn.names, n); };
    auto q = qualified(f);
    // 1.
    if (any_of(cn.names, [](const std::string& n) {
          return in(GUARDED_QUALIFIED, n) || n == "os.mkdir" || n == "os.makedirs" || core::starts_with(n, "shutil.copy");
        }))
      return true;
    // 2.
    if (method == "write_bytes" || method == "mkdir" || method == "touch") return true;
    // 3.
    if (pyast::has_starred_arg(call) || pyast::has_double_star(call)) {
      // Unpacked arguments may hide the mode, so an open that has them counts as writing.
      if (method == "open" || bare_open || has_name("io.open") || has_name("codecs.open") || has_name("os.open"))
        return true;
    }
    if (has_name("os.open")) {
      const Node* flags = pyast::call_arg(call, 1, {"flags"});
      // Only the plain O_RDONLY attribute passes. A combination of flags is a different expression
      // and counts as writing even if each of its parts only reads.
      if (pyast::attr_name(flags) != "O_RDONLY") return true;
    }
    // Path and mode sit in fixed places for these functions, so the second argument is the mode. A
    // variable in that place counts as writing, no mode at all does not.
    if ((bare_open || has_name("io.open") || has_name("codecs.open")) && may_write(pyast::call_arg(call, 1, {"mode"})))
      return true;
    // os.open is judged by its flags alone (above), not as a method `open`.
    if (method == "open" && !has_name("os.open") && !(q && core::starts_with(*q, "PIL."))) {
      if (const Node* mode = pyast::keyword_value(call, "mode")) {
        if (may_write(mode)) return true;
      } else if (args.size != 0 && args[0]->kind != Kind::Starred) {
        auto text = pyast::str_constant(args[0]);
        // The first argument of a method called open may be a mode or a member name. "w" counts as
        // writing, "data.txt" does not look like a mode and passes, and an expression that is no
        // literal could be either and counts.
        if (!text || (looks_like_mode(*text) && may_write(args[0]))) return true;
      }
    }
    // 4.-8.
    for (const auto& t : cn.tails) {
      if (in(WRITER_TAILS, t)) return true;
      if (core::ends_with(t, "FileHandler") || t == "fileConfig" || t == "dictConfig") return true;
      // Requires an argument, since a writer has to be told where to write; a call without any
      // names no target.
      if (any_arg && (core::to_lower_ascii(t).find("writer") != std::string::npos || t == "HDFStore" || t == "PdfPages"))
        return true;
      if (any_arg && ((core::starts_with(t, "to_") && !in(CONVERT_TAILS, t)) || core::starts_with(t, "write_") ||
                      t == "writeto"))
        return true;
    }
    // Logging set up with one of these keywords opens a log file. The keyword filename alone means
    // nothing, so the call must also belong to logging or be a basicConfig.
    if (pyast::keyword_value(call, "filename") || pyast::keyword_value(call, "filemode"))
      if ((q && core::starts_with(*q, "logging")) || in(cn.tails, "basicConfig")) return true;
    // 9.
    if (any_of(cn.names, writer_name)) return true;
    // 10.
    if (const Node* mode = pyast::keyword_value(call, "mode"))
      if (pyast::str_constant(mode) && may_write(mode)) return true;
    // Finds open-like functions of any library by their second argument, as in gzip.open(p, "wb").
    if (!(f->kind == Kind::Attribute && in(STR_METHODS, method)) && args.size >= 2) {
      if (auto text = pyast::str_constant(args[1])) {
        // Archive modes carry the compression after a colon. "w:gz" is cut to w and counts as
        // writing; "r:gz" is cut to r and does not.
        const std::string_view head = text->substr(0, text->find(':'));
        if (!head.empty() && looks_like_mode(head) && head.find_first_of("wax+") != std::string_view::npos) return true;
      }
    }
    // 11.
    if (method == "rename" && args.size == 1 && call->list(F::Call_f::keywords).size == 0) return true;
    // 12.
    if (f->kind == Kind::Attribute && in(GUARDED_TAILS, method)) return true;
    // Path.replace takes a single target, whereas replace on a string needs at least two
    // arguments, so the count tells them apart.
    if (method == "replace" && args.size + call->list(F::Call_f::keywords).size == 1) return true;
    return false;
  }

  // Every node of the module, breadth first, gathered once: the whole-tree
  // questions below iterate it instead of walking the tree again each.
  mutable std::vector<const Node*> nodes_;
  // The callback returns false to stop. The list is filled on the first use, also from const
  // methods, which is why it is mutable; the collector is therefore not for use by several threads
  // at once.
  template <class Fn>
  void for_each_node(Fn&& fn) const {
    if (nodes_.empty()) pyast::walk_breadth_first(module_, [&](const Node* n) {
        nodes_.push_back(n);
        return true;
      });
    // A callback may itself start an iteration, as called_part does. That works because the list
    // is already complete by now and the inner call only reads it.
    for (const Node* n : nodes_)
      if (!fn(n)) return;
  }

  // Whether the node is the called part of a call (the callees are
  // gathered once, in one walk).
  mutable std::optional<std::unordered_set<const Node*>> callees_;
  bool called_part(const Node* n) const {
    // Tells a function that is called from one that is merely mentioned. Calls are judged with
    // their arguments, mentions by name alone, so a node must not fall under both.
    if (!callees_) {
      callees_.emplace();
      for_each_node([&](const Node* x) {
        if (x->kind == Kind::Call) callees_->insert(x->node(F::Call_f::func));
        return true;
      });
    }
    return callees_->count(n) > 0;
  }

  bool guarded_or_writer_qualified(const std::string& q) const {
    return in(GUARDED_QUALIFIED, q) || writer_name(q);
  }

  // Looks at the calls first and then at operations that are passed on or stored without being
  // called, as in map(os.remove, names), where no call of os.remove is ever visible.
  bool has_guarded_ops() const {
    bool found = false;
    for_each_node([&](const Node* n) {
      if (n->kind == Kind::Call && writing_call(n)) found = true;
      return !found;
    });
    if (found) return true;
    // Writer escapes: a writer or guarded operation taken without a call.
    for_each_node([&](const Node* n) {
      if (n->kind == Kind::Call) {
        const Node* f = n->node(F::Call_f::func);
        const std::string_view called = f->kind == Kind::Name ? f->ident(F::Name_f::id) : pyast::attr_name(f);
        // getattr(obj, "save") fetches a writer by a literal name, so the literal is judged as if
        // it were the attribute. Names that are no literals are the concern of
        // has_dynamic_dispatch.
        if (called == "getattr" || called == "methodcaller" || called == "attrgetter")
          for (const Node* a : n->list(F::Call_f::args))
            if (auto t = pyast::str_constant(a); t && (writer_like(*t) || in(GENERIC_TAILS, *t) || *t == "open"))
              found = true;
      } else if (n->kind == Kind::Attribute && !called_part(n)) {
        const std::string_view attr = n->ident(F::Attribute_f::attr);
        auto q = qualified(n);
        if ((attr == "open" && !(q && core::starts_with(*q, "PIL."))) || writer_like(attr) ||
            (q && guarded_or_writer_qualified(*q)))
          found = true;
      } else if (n->kind == Kind::Name && n->node(F::Name_f::ctx)->kind == Kind::Load && !called_part(n)) {
        if (auto q = qualified(n))
          if (guarded_or_writer_qualified(*q) ||
              (q->find('.') != std::string::npos && writer_like(last_of(*q))))
            found = true;
      }
      return !found;
    });
    return found;
  }

  bool has_cwd_changes() const {
    bool found = false;
    for_each_node([&](const Node* n) {
      if (n->kind != Kind::Call) return true;
      const Node* f = n->node(F::Call_f::func);
      const std::string_view called = f->kind == Kind::Name ? f->ident(F::Name_f::id) : pyast::attr_name(f);
      auto q = qualified(f);
      // The second test catches renamed imports: after from os import chdir as cd, the written
      // name is cd but the qualified one still ends in chdir. The receiver is not checked, so any
      // method of that name raises the flag.
      if (called == "chdir" || called == "fchdir" || (q && (last_of(*q) == "chdir" || last_of(*q) == "fchdir")))
        found = true;
      return !found;
    });
    return found;
  }

  bool has_dynamic_dispatch() const {
    bool found = false;
    for_each_node([&](const Node* n) {
      switch (n->kind) {
        case Kind::ImportFrom: {
          const std::string module = n->has_ident(F::ImportFrom_f::module) ? std::string(n->ident(F::ImportFrom_f::module)) : "";
          for (const Node* a : n->list(F::ImportFrom_f::names)) {
            const std::string_view name = a->ident(F::alias_f::name);
            // The import alone raises the flag. After a renaming such as from importlib import
            // import_module as load, the later uses would no longer show a name that the other
            // cases know.
            if (in(PRIMITIVES, name)) found = true;
            if (name == "*" && (module == "importlib" || module == "runpy" || module == "pkgutil")) found = true;
          }
          break;
        }
        case Kind::Attribute: {
          const std::string_view attr = n->ident(F::Attribute_f::attr);
          if (in(MODULE_LOADERS, attr) || in(MEMBER_LOOKUP, attr) || in(REFLECTION_ATTRS, attr)) found = true;
          if (auto q = qualified(n))
            if (*q == "sys.modules" || (core::starts_with(*q, "builtins.") && in(PRIMITIVES, last_of(*q)))) found = true;
          // As long as the function is called directly, its arguments can be checked in the Call
          // case. Once it is stored or passed on, the names it will be given cannot be seen.
          if (in(ATTR_DISPATCH, attr) && !called_part(n)) found = true;
          break;
        }
        case Kind::Name: {
          // Assigning to such a name is no use of it, so only reads are considered.
          if (n->node(F::Name_f::ctx)->kind != Kind::Load) break;
          const std::string_view id = n->ident(F::Name_f::id);
          if (in(CODE_EXEC, id) || in(MODULE_LOADERS, id) || in(MEMBER_LOOKUP, id) || id == "globals" ||
              id == "locals" || id == "vars" || id == "__builtins__")
            found = true;
          if (in(ATTR_DISPATCH, id) && !called_part(n)) found = true;
          break;
        }
        case Kind::Call: {
          const Node* f = n->node(F::Call_f::func);
          const std::string_view called = f->kind == Kind::Name ? f->ident(F::Name_f::id) : pyast::attr_name(f);
          if (!in(ATTR_DISPATCH, called)) break;
          const auto& args = n->list(F::Call_f::args);
          const bool first_literal = args.size >= 1 && pyast::str_constant(args[0]).has_value();
          // Proven means that the attribute names are literals in the source, where
          // has_guarded_ops can judge them. getattr(obj, "size") is proven and getattr(obj, name)
          // is not.
          bool proven;
          if (called == "methodcaller") {
            // Only the first argument names the method; the others are passed on to it and may be
            // anything.
            proven = first_literal;
          } else if (n->list(F::Call_f::keywords).size != 0 || pyast::has_starred_arg(n)) {
            proven = false;
          } else if (called == "attrgetter") {
            proven = args.size >= 1;
            // Each argument of attrgetter names an attribute of its own, so one that is no literal
            // is enough to fail.
            for (const Node* a : args) proven = proven && pyast::str_constant(a).has_value();
          } else {
            // getattr, setattr and delattr take the object first and the name second.
            proven = args.size >= 2 && pyast::str_constant(args[1]).has_value();
          }
          if (!proven) found = true;
          break;
        }
        default:
          break;
      }
      return !found;
    });
    return found;
  }
};

// Each failure, be it a syntax error, too deep a nesting or a lack of memory, ends in a default
// record with parsed false and no events. The parse result owns the tree and lives until the
// return; the facts hold only text and numbers, so nothing in them points into the tree.
ScriptFacts analyse_text(std::string_view text) {
  const auto t0 = std::chrono::steady_clock::now();
  ScriptFacts f;
  pyast::ParseResult parsed = pyast::parse_text(text);
  if (!parsed.ok()) return f;
  try {
    f = Collector(parsed.tree->root).run();
  } catch (const TooDeep&) {
    return ScriptFacts{};
  } catch (const std::bad_alloc&) {
    return ScriptFacts{};
  }
  // Covers the collector's passes as well as the parsing. Failed analyses leave the field at 0.
  f.parse_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  return f;
}

// Keeps parsed false, so such a script is told apart from one that failed to parse only by this
// extra flag.
ScriptFacts too_large_facts() {
  ScriptFacts f;
  f.too_large = true;
  return f;
}

// ---- The cache of file facts ------------------------------------------------------

sourcecache::Lru<ScriptFacts>& facts_cache() {
  // Built on first use and kept for the life of the process. When it is full, older entries make
  // room for new ones.
  static sourcecache::Lru<ScriptFacts> cache(CACHE_SIZE);
  return cache;
}

}  // namespace

std::string normalize_path_text(std::string_view raw) {
  if (raw.empty()) return ".";
  // On this host a backslash is a file-name character, not a separator.
  if (raw.find('\\') != std::string_view::npos) return MIXED;
  const std::string t(raw);
  // Compares whole segments, so a name like a..b passes. Figs/../a.png is given up rather than
  // shortened to a.png.
  for (const auto& seg : core::split(t, '/'))
    if (seg == "..") return MIXED;  // a symbolic link may lead elsewhere
  // posixpath.normpath without `..` segments.
  size_t lead = 0;
  while (lead < t.size() && t[lead] == '/') ++lead;
  // POSIX lets exactly two leading slashes have a meaning of their own, so they are kept, while
  // one, three or more become a single slash.
  const std::string root = lead == 0 ? "" : (lead == 2 ? "//" : "/");
  std::vector<std::string> kept;
  // Drops empty and single-dot segments: ./figs//a.png leaves figs and a.png, joined to
  // figs/a.png. If nothing is left and there is no root, as for ./, the result is ".".
  for (const auto& seg : core::split(t.substr(lead), '/'))
    if (!seg.empty() && seg != ".") kept.push_back(seg);
  std::string out = root + core::join(kept, "/");
  return out.empty() ? "." : out;
}

ScriptFacts facts_of(std::string_view text) {
  // The size is tested before parsing, so an oversized text costs no parse. A text of exactly the
  // limit is still analysed.
  if (text.size() > MAX_SOURCE_BYTES) return too_large_facts();
  return analyse_text(text);
}

ScriptFacts facts_of_bytes(std::string_view bytes) {
  // The limit applies to the raw bytes, before decoding. facts_of_file and callers that read one
  // byte past the limit rely on this test to notice a longer file.
  if (bytes.size() > MAX_SOURCE_BYTES) return too_large_facts();
  auto text = scriptargs::decode_source(bytes);
  if (!text) return ScriptFacts{};
  return analyse_text(*text);
}

std::shared_ptr<const ScriptFacts> facts_of_file(const fs::path& path) {
  const auto key = sourcecache::key_of(path);
  // A file for which no key can be made gives an unparsed record. It is not cached, as there is
  // nothing to file it under.
  if (!key) return std::make_shared<const ScriptFacts>();
  if (auto hit = facts_cache().get(*key)) return hit;
  std::shared_ptr<const ScriptFacts> facts;
  // The size is part of the key, so an oversized file is recognised without being read.
  if (static_cast<unsigned long long>(key->size) > MAX_SOURCE_BYTES) {
    facts = std::make_shared<const ScriptFacts>(too_large_facts());
  } else {
    // The extra byte covers a file that grew after the key was made: the read then exceeds the
    // limit, and facts_of_bytes reports it as too large instead of analysing a cut-off script.
    auto bytes = sourcecache::read_prefix(key->real, MAX_SOURCE_BYTES + 1);
    // A failed read is not cached, so the next call tries again even if the file has not changed.
    if (!bytes) return std::make_shared<const ScriptFacts>();
    facts = std::make_shared<const ScriptFacts>(facts_of_bytes(*bytes));
  }
  // Oversized and unparsable scripts are cached too, which saves repeating the work until the
  // file's time or size changes.
  facts_cache().put(*key, facts);
  return facts;
}

// Records already handed out stay valid, because callers share ownership of them.
void clear_cache() { facts_cache().clear(); }

}  // namespace quorvel::runroute
