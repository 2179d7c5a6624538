/*
 * Decides whether a script's picture comes from an image library, Plotly, ROOT or hand-written SVG
 * instead of matplotlib, and returns a hint naming the library and, if possible, the file.
 * `detect` drives it: an import scan, installed or the built-in one for the script alone, names
 * the files to read, and a `FileScan` of each collects imports, name bindings and calls in one
 * walk and judges them afterwards. `file_evidence` then ties the save calls to files that the run
 * wrote; failing that, the drawing code itself can suffice. Doubt, failure or an incomplete import
 * scan gives no hint. The installed import scan is shared by the process and guarded by a mutex.
 */
#include "quorvel/project/scan/rasterhint.h"

#include "core/process.h"
#include "core/strutil.h"
#include "quorvel/project/registry/discover.h"
#include "quorvel/project/open/project_refresh.h"
#include "quorvel/project/common/scanbudget.h"
#include "quorvel/pyast/parser.h"
#include "quorvel/pyast/query.h"
#include "quorvel/pyast/walk.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <set>
#include <utility>

namespace quorvel::rasterhint {

// The order is a ranking: when fresh files of several libraries are found, `file_evidence` reports
// the first library in this list.
const std::vector<std::string> LIBRARIES = {LIB_PILLOW, LIB_OPENCV, LIB_IMAGEIO, LIB_SKIMAGE,
                                            LIB_PLOTLY, LIB_ROOT,   LIB_SVG};
// Top-level module names; `note_top` cuts an import at its first dot, so `mpl_toolkits.mplot3d`
// matches too.
const std::vector<std::string> MATPLOTLIB_FAMILY = {"matplotlib", "pylab",       "seaborn", "plotnine",
                                                    "mpl_toolkits", "scienceplots", "proplot"};
// Lower case with the leading dot, the form that `suffix_of` returns and that `newest_asset`
// compares with.
const std::vector<std::string> IMAGE_EXTENSIONS = {".bmp", ".gif", ".ico", ".jpg", ".jpeg", ".pbm",
                                                   ".pgm", ".png", ".ppm", ".tif", ".tiff", ".webp"};
const std::vector<std::string> VECTOR_EXTENSIONS = {".eps", ".pdf", ".svg"};

namespace {

using pyast::Kind;
using pyast::Node;
namespace F = pyast;
using Pos = std::pair<int, int>;

// ---- Vocabulary ----------------------------------------------------------

struct SaveFunction {
  const char* library;
  // Zero-based place of the path among the positional arguments. Plotly's `write_image(fig, file)`
  // takes the figure first, hence its 1.
  size_t path_position;
};
// Keys are names after imports are resolved, so `import cv2 as c` with `c.imwrite(...)` is found
// as `cv2.imwrite`.
const std::map<std::string, SaveFunction>& save_functions() {
  static const std::map<std::string, SaveFunction> table = {
      {"cv2.imwrite", {LIB_OPENCV, 0}},
      {"imageio.imwrite", {LIB_IMAGEIO, 0}},
      {"imageio.imsave", {LIB_IMAGEIO, 0}},
      {"imageio.mimsave", {LIB_IMAGEIO, 0}},
      {"imageio.mimwrite", {LIB_IMAGEIO, 0}},
      {"imageio.v2.imwrite", {LIB_IMAGEIO, 0}},
      {"imageio.v2.imsave", {LIB_IMAGEIO, 0}},
      {"imageio.v2.mimsave", {LIB_IMAGEIO, 0}},
      {"imageio.v2.mimwrite", {LIB_IMAGEIO, 0}},
      {"imageio.v3.imwrite", {LIB_IMAGEIO, 0}},
      {"skimage.io.imsave", {LIB_SKIMAGE, 0}},
      {"plotly.io.write_image", {LIB_PLOTLY, 1}},
  };
  return table;
}

struct SaveMethod {
  const char* library;
  const char* module;  // the file must import it; its receivers belong to the library
};
// A method is known by its bare name, since the receiver's type cannot be seen; `judge` narrows
// the match by the file's imports and by the receiver.
const std::map<std::string, SaveMethod>& save_methods() {
  static const std::map<std::string, SaveMethod> table = {
      {"save", {LIB_PILLOW, "PIL"}},
      {"write_image", {LIB_PLOTLY, "plotly"}},
      {"SaveAs", {LIB_ROOT, "ROOT"}},
      {"Print", {LIB_ROOT, "ROOT"}},
  };
  return table;
}

// `path_argument` takes the first keyword in the call that is in this list; the order of the list
// does not matter.
const std::vector<std::string> PATH_KEYWORDS = {"fp", "fname", "filename", "uri", "path", "im_path", "file"};
const std::set<std::string> DRAW_METHODS = {"arc",     "line",      "text",      "point",         "ellipse",
                                            "polygon", "pieslice", "rectangle", "multiline_text"};
// Compared with the last part of the callee, so `Path(...)` and `pathlib.Path(...)` both match.
const std::set<std::string> PATH_CONSTRUCTORS = {"Path", "PurePath", "PosixPath", "WindowsPath"};
// This and the two names below are full dotted names as `resolve` builds them from the imports.
constexpr const char* PIL_DRAW = "PIL.ImageDraw.Draw";
constexpr const char* PIL_NEW = "PIL.Image.new";
constexpr const char* PIL_FONT_PREFIX = "PIL.ImageFont.";
// Libraries that may still give a hint when the code imports dynamically.
const std::set<std::string> DYNAMIC_TOLERANT = {LIB_ROOT, LIB_PLOTLY};
// Nesting of the syntax tree beyond which a file counts as unscannable.
constexpr int MAX_VISIT_DEPTH = 900;

// Expects a lower-case extension with its dot. Raster formats fit every library but the SVG one,
// vector formats fit Plotly and ROOT, and an extension in neither table fits none.
bool accepts(const std::string& library, const std::string& ext) {
  if (core::contains(IMAGE_EXTENSIONS, ext)) return library != LIB_SVG;
  if (core::contains(VECTOR_EXTENSIONS, ext)) return library == LIB_PLOTLY || library == LIB_ROOT;
  return false;
}

// Line and column compare as a pair, so an earlier line wins whatever the columns are.
Pos start_of(const Node* n) { return {n->lineno, n->col_offset}; }
Pos end_of(const Node* n) { return {n->end_lineno, n->end_col_offset}; }

// A string constant's text, as a string of its own.
std::optional<std::string> text_constant(const Node* n) {
  auto text = pyast::str_constant(n);
  return text ? std::optional<std::string>(std::string(*text)) : std::nullopt;
}

// The lower-cased suffix of the last path component of `text`, or nothing
// for an empty one. A leading dot counts only in the tail piece of an
// f-string (f"{name}.png" ends in ".png"); a whole name such as ".png" has
// no suffix.
std::optional<std::string> suffix_of(const std::string& text, bool tail_piece) {
  // Both separators end a folder part. `out/Fig.PNG` gives `.png`, while `fig.` and `v1.2/fig`
  // give nothing.
  const size_t cut = text.find_last_of("/\\");
  const std::string name = cut == std::string::npos ? text : text.substr(cut + 1);
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot + 1 >= name.size()) return std::nullopt;
  // In the tail of f"{name}.png" the dot follows text that is not visible here. In
  // f"{folder}/.png" the separator shows that the whole name is `.png`, so it has no suffix.
  if (dot == 0 && !(tail_piece && cut == std::string::npos)) return std::nullopt;
  return core::to_lower_ascii(name.substr(dot));
}

// The literal extension of an argument: of a plain string literal, or of
// the last piece of an f-string when that piece is literal.
std::optional<std::string> literal_extension(const Node* arg) {
  if (!arg) return std::nullopt;
  if (auto s = text_constant(arg)) return suffix_of(*s, false);
  if (arg->kind == Kind::JoinedStr) {
    const auto& values = arg->list(F::JoinedStr_f::values);
    if (values.empty()) return std::nullopt;
    // f"{stem}.{ext}" ends in a computed piece, so its extension stays unknown.
    if (auto s = text_constant(values[values.size - 1])) return suffix_of(*s, true);
  }
  return std::nullopt;
}

std::string callee_short_name(const Node* func) {
  if (func->kind == Kind::Name) return std::string(func->ident(F::Name_f::id));
  if (func->kind == Kind::Attribute) return std::string(func->ident(F::Attribute_f::attr));
  return "";
}

// The extension a write target would have: of the right operand of a `/`
// join, of the one argument of a path constructor, else the literal one.
std::optional<std::string> target_extension(const Node* e, int depth = 0) {
  // Long chains of joins end here with an unknown extension instead of deeper recursion. For `out
  // / "fig.svg"` the right operand decides and gives `.svg`.
  if (depth > 64) return std::nullopt;
  if (e->kind == Kind::BinOp && e->node(F::BinOp_f::op)->kind == Kind::Div)
    return target_extension(e->node(F::BinOp_f::right), depth + 1);
  // With several arguments or a keyword the call is not unwrapped, and the extension stays
  // unknown.
  if (e->kind == Kind::Call && e->list(F::Call_f::args).size == 1 && e->list(F::Call_f::keywords).empty() &&
      PATH_CONSTRUCTORS.count(callee_short_name(e->node(F::Call_f::func))))
    return target_extension(e->list(F::Call_f::args)[0], depth + 1);
  return literal_extension(e);
}
// An unknown extension counts as a possible SVG; a known different one rules it out. `detect` asks
// for SVG markup in the code as well.
bool svg_target(const Node* e) {
  auto ext = target_extension(e);
  return !ext || *ext == ".svg";
}

const Node* positional(const Node* call, size_t index) {
  const auto& args = call->list(F::Call_f::args);
  return index < args.size ? args[index] : nullptr;
}
// The path argument: at its position when the call has one, else the first
// keyword of the call (in its order) that names a path.
const Node* path_argument(const Node* call, size_t position) {
  if (const Node* a = positional(call, position)) return a;
  // A `**mapping` argument has no name, which is why the name is tested first.
  for (const Node* k : call->list(F::Call_f::keywords))
    if (k->has_ident(F::keyword_f::arg) && core::contains(PATH_KEYWORDS, k->ident(F::keyword_f::arg)))
      return k->node(F::keyword_f::value);
  return nullptr;
}

// Leaves the `FileScan` constructor and is caught in `detect`, where it means no hint.
struct TooDeep {};

// One call that may write a picture. Without a path the target is computed, and `file_evidence`
// treats it as possibly any file the library can write.
struct SaveCall {
  std::string library;
  std::optional<std::string> path;  // a plain string literal
};

// ---- The file scan ---------------------------------------------------------

class FileScan {
 public:
  // Throws TooDeep for a tree nested beyond the visit bound.
  explicit FileScan(const Node* module) {
    // The whole file is visited before anything is judged, so a function body can use an import
    // that stands further down. Scope 0 is the module.
    for (const Node* s : module->list(F::Module_f::body)) visit(s, 0);
    judge();
  }
  bool imports_pil = false;
  bool imports_mpl = false;
  // Pillow draws shapes or text here; enough for a hint even beside matplotlib.
  bool strong = false;
  // A new Pillow image is saved or shown, with no drawing seen. `detect` accepts this only without
  // matplotlib, dynamic imports or saves by other libraries.
  bool weak = false;
  // Some string constant contains `<svg`, in any letter case. This includes docstrings and the
  // literal pieces of f-strings.
  bool markup = false;
  // Some call writes a file that may be an SVG. It counts only together with `markup`, which may
  // come from another scanned file.
  bool svg_write = false;
  std::vector<SaveCall> saves;

 private:
  // One binding of a name. `value` is the assigned expression, or null where it is not known, as
  // for parameters, imports, loop variables and deletions.
  struct Event {
    Pos pos;
    const Node* value;
  };
  struct CallSite {
    const Node* call;
    int scope;
  };
  // Local name to the dotted name it was imported as. The table covers the whole file without
  // scopes, and the import visited last wins.
  std::map<std::string, std::string> bindings_;
  // Top-level modules of the absolute imports; `judge` accepts a save method only if its module is
  // among them.
  std::set<std::string> tops_;
  // Keyed by scope number and name, in visiting order, which need not be the order of positions.
  std::map<std::pair<int, std::string>, std::vector<Event>> events_;
  // Names a scope declares `global` or `nonlocal`. Their bindings may lie in another scope, so
  // `receiver_made_by` makes no claim about them.
  std::set<std::pair<int, std::string>> declared_;
  std::vector<CallSite> calls_;
  // The last scope number given out; numbers are not used twice within a file.
  int scopes_ = 0;
  int depth_ = 0;

  void bind(int scope, std::string_view name, Pos pos, const Node* value = nullptr) {
    events_[{scope, std::string(name)}].push_back(Event{pos, value});
  }

  // Parameters are bound without a value: inside the function such a name hides nothing known, and
  // a receiver with that name stays undecided.
  void bind_parameters(const Node* args, int scope) {
    auto bind_arg = [&](const Node* a) {
      if (a) bind(scope, a->ident(F::arg_f::arg), start_of(a));
    };
    for (const Node* a : args->list(F::arguments_f::posonlyargs)) bind_arg(a);
    for (const Node* a : args->list(F::arguments_f::args)) bind_arg(a);
    bind_arg(args->node(F::arguments_f::vararg));
    for (const Node* a : args->list(F::arguments_f::kwonlyargs)) bind_arg(a);
    bind_arg(args->node(F::arguments_f::kwarg));
  }
  // Default values and annotations of parameters, in the enclosing scope.
  void visit_parameter_values(const Node* args, int scope) {
    auto annotation = [&](const Node* a) {
      if (a && a->node(F::arg_f::annotation)) visit(a->node(F::arg_f::annotation), scope);
    };
    for (const Node* a : args->list(F::arguments_f::posonlyargs)) annotation(a);
    for (const Node* a : args->list(F::arguments_f::args)) annotation(a);
    annotation(args->node(F::arguments_f::vararg));
    for (const Node* a : args->list(F::arguments_f::kwonlyargs)) annotation(a);
    annotation(args->node(F::arguments_f::kwarg));
    for (const Node* d : args->list(F::arguments_f::defaults)) visit(d, scope);
    // A keyword-only parameter without a default has a null entry here.
    for (const Node* d : args->list(F::arguments_f::kw_defaults))
      if (d) visit(d, scope);
  }

  void visit_children(const Node* n, int scope) {
    std::vector<const Node*> children;
    pyast::child_nodes(n, &children);
    for (const Node* c : children) visit(c, scope);
  }

  // `matplotlib.pyplot` becomes `matplotlib`; a name without a dot is kept whole.
  void note_top(const std::string& dotted) {
    const std::string top = dotted.substr(0, dotted.find('.'));
    tops_.insert(top);
    if (top == "PIL") imports_pil = true;
    if (core::contains(MATPLOTLIB_FAMILY, top)) imports_mpl = true;
  }

  void visit(const Node* n, int scope) {
    // Counts the visits open at once, so 900 nested nodes pass and the next one throws. The throw
    // ends the constructor, so the raised count is not used again.
    if (++depth_ > MAX_VISIT_DEPTH) throw TooDeep{};
    // The cases below return from many places; the destructor lowers the depth on each of them.
    struct Leave {
      int& d;
      ~Leave() { --d; }
    } leave{depth_};
    switch (n->kind) {
      case Kind::FunctionDef:
      case Kind::AsyncFunctionDef: {
        // Both kinds of function are read through the field numbers of `FunctionDef_f`; the check
        // stops the build if their `body` fields come apart.
        static_assert(int(F::FunctionDef_f::body) == int(F::AsyncFunctionDef_f::body));
        // Decorators, defaults and annotations are evaluated outside the function, so they are
        // visited in the enclosing scope before the inner one gets its number.
        for (const Node* d : n->list(F::FunctionDef_f::decorator_list)) visit(d, scope);
        const Node* args = n->node(F::FunctionDef_f::args);
        visit_parameter_values(args, scope);
        if (const Node* r = n->node(F::FunctionDef_f::returns)) visit(r, scope);
        bind(scope, n->ident(F::FunctionDef_f::name), start_of(n));
        const int inner = ++scopes_;
        bind_parameters(args, inner);
        for (const Node* s : n->list(F::FunctionDef_f::body)) visit(s, inner);
        return;
      }
      case Kind::Lambda: {
        const Node* args = n->node(F::Lambda_f::args);
        visit_parameter_values(args, scope);
        const int inner = ++scopes_;
        bind_parameters(args, inner);
        visit(n->node(F::Lambda_f::body), inner);
        return;
      }
      case Kind::ClassDef: {
        for (const Node* d : n->list(F::ClassDef_f::decorator_list)) visit(d, scope);
        for (const Node* b : n->list(F::ClassDef_f::bases)) visit(b, scope);
        for (const Node* k : n->list(F::ClassDef_f::keywords)) visit(k->node(F::keyword_f::value), scope);
        bind(scope, n->ident(F::ClassDef_f::name), start_of(n));
        // The class body has its own number and its methods get others, so a name set in the body
        // is not found from inside a method.
        const int inner = ++scopes_;
        for (const Node* s : n->list(F::ClassDef_f::body)) visit(s, inner);
        return;
      }
      case Kind::Assign: {
        const Node* value = n->node(F::Assign_f::value);
        for (const Node* t : n->list(F::Assign_f::targets)) {
          // The binding takes effect at the end of the statement. In `im = im.save(...)` the call
          // starts earlier and so still sees the previous `im`. Tuple targets go through `visit`
          // and are bound without a value.
          if (t->kind == Kind::Name) bind(scope, t->ident(F::Name_f::id), end_of(n), value);
          else visit(t, scope);
        }
        visit(value, scope);
        return;
      }
      case Kind::AnnAssign: {
        const Node* target = n->node(F::AnnAssign_f::target);
        const Node* value = n->node(F::AnnAssign_f::value);
        // A bare annotation such as `x: int` has no value; `visit` then records the name as bound
        // to something unknown.
        if (target->kind == Kind::Name && value) bind(scope, target->ident(F::Name_f::id), end_of(n), value);
        else visit(target, scope);
        visit(n->node(F::AnnAssign_f::annotation), scope);
        if (value) visit(value, scope);
        return;
      }
      case Kind::NamedExpr: {
        const Node* target = n->node(F::NamedExpr_f::target);
        const Node* value = n->node(F::NamedExpr_f::value);
        if (target->kind == Kind::Name) bind(scope, target->ident(F::Name_f::id), end_of(n), value);
        else visit(target, scope);
        visit(value, scope);
        return;
      }
      case Kind::With:
      case Kind::AsyncWith: {
        static_assert(int(F::With_f::items) == int(F::AsyncWith_f::items));
        for (const Node* item : n->list(F::With_f::items)) {
          const Node* context = item->node(F::withitem_f::context_expr);
          visit(context, scope);
          if (const Node* as = item->node(F::withitem_f::optional_vars)) {
            // The name is taken to hold the context expression's result, so after `with
            // Image.new(...) as im` the receiver `im` counts as made by that call.
            if (as->kind == Kind::Name) bind(scope, as->ident(F::Name_f::id), end_of(context), context);
            else visit(as, scope);
          }
        }
        for (const Node* s : n->list(F::With_f::body)) visit(s, scope);
        return;
      }
      case Kind::ExceptHandler:
        // The caught name is text on the handler and not a Name node, so visiting the children
        // would miss it. The two match patterns below are bound here for the same reason.
        if (n->has_ident(F::ExceptHandler_f::name)) bind(scope, n->ident(F::ExceptHandler_f::name), start_of(n));
        visit_children(n, scope);
        return;
      case Kind::MatchAs:
        if (n->has_ident(F::MatchAs_f::name)) bind(scope, n->ident(F::MatchAs_f::name), start_of(n));
        visit_children(n, scope);
        return;
      case Kind::MatchStar:
        if (n->has_ident(F::MatchStar_f::name)) bind(scope, n->ident(F::MatchStar_f::name), start_of(n));
        return;
      case Kind::Import:
        for (const Node* a : n->list(F::Import_f::names)) {
          const std::string full(a->ident(F::alias_f::name));
          note_top(full);
          // `import a.b as c` binds `c` to `a.b`. Plain `import a.b` binds just `a`, and the
          // attributes at the place of use supply the rest.
          if (a->has_ident(F::alias_f::asname)) {
            const std::string as(a->ident(F::alias_f::asname));
            bindings_[as] = full;
            bind(scope, as, start_of(n));
          } else {
            const std::string first = full.substr(0, full.find('.'));
            bindings_[first] = first;
            bind(scope, first, start_of(n));
          }
        }
        return;
      case Kind::ImportFrom: {
        // For a relative import the module's full name is unknown: its names are recorded as bound
        // below, but not as belonging to a library.
        const bool absolute = n->num(F::ImportFrom_f::level) == 0 && n->has_ident(F::ImportFrom_f::module);
        const std::string module = n->has_ident(F::ImportFrom_f::module) ? std::string(n->ident(F::ImportFrom_f::module)) : "";
        if (absolute) note_top(module);
        for (const Node* a : n->list(F::ImportFrom_f::names)) {
          const std::string name(a->ident(F::alias_f::name));
          // A star import shows no names, so nothing can be bound.
          if (name == "*") continue;
          const std::string local = a->has_ident(F::alias_f::asname) ? std::string(a->ident(F::alias_f::asname)) : name;
          if (absolute) bindings_[local] = module + "." + name;
          bind(scope, local, start_of(n));
        }
        return;
      }
      case Kind::Global:
        for (const auto& name : n->idents(F::Global_f::names)) declared_.insert({scope, std::string(name.view())});
        return;
      case Kind::Nonlocal:
        for (const auto& name : n->idents(F::Nonlocal_f::names)) declared_.insert({scope, std::string(name.view())});
        return;
      case Kind::Name: {
        const Kind ctx = n->node(F::Name_f::ctx)->kind;
        // Stores reach this from loops, tuples and the like. A deletion is recorded as well, so
        // that the name no longer counts as holding its earlier value.
        if (ctx == Kind::Store || ctx == Kind::Del) bind(scope, n->ident(F::Name_f::id), start_of(n));
        return;
      }
      case Kind::Call:
        // The children are visited too, because calls may be nested in the receiver or the
        // arguments, as in `Image.new(...).save(...)`.
        calls_.push_back(CallSite{n, scope});
        visit_children(n, scope);
        return;
      case Kind::Constant:
        if (auto s = text_constant(n); s && core::to_lower_ascii(*s).find("<svg") != std::string::npos) markup = true;
        return;
      default:
        visit_children(n, scope);
        return;
    }
  }

  // ---- Judging, after the whole file was visited --------------------------

  std::optional<std::string> resolve(const Node* e) const {
    // Attributes are gathered from the outside in and appended in reverse. With `from PIL import
    // Image`, the chain `Image.new` becomes `PIL.Image.new`. A chain that does not end at an
    // imported name gives nothing.
    std::vector<std::string_view> attrs;
    while (e->kind == Kind::Attribute) {
      attrs.push_back(e->ident(F::Attribute_f::attr));
      e = e->node(F::Attribute_f::value);
    }
    if (e->kind != Kind::Name) return std::nullopt;
    auto it = bindings_.find(std::string(e->ident(F::Name_f::id)));
    if (it == bindings_.end()) return std::nullopt;
    std::string out = it->second;
    for (auto a = attrs.rbegin(); a != attrs.rend(); ++a) (out += '.') += *a;
    return out;
  }
  bool resolves_to(const Node* call, const char* full) const {
    auto r = resolve(call->node(F::Call_f::func));
    return r && *r == full;
  }

  // Whether the receiver of a method call holds the result of `constructor`:
  // a call of it, or a plain name whose latest binding before the call in
  // the call's scope was assigned such a call.
  bool receiver_made_by(const CallSite& site, const char* constructor) const {
    const Node* func = site.call->node(F::Call_f::func);
    if (func->kind != Kind::Attribute) return false;
    const Node* recv = func->node(F::Attribute_f::value);
    // The direct form, such as `ImageDraw.Draw(im).line(...)`, needs no binding.
    if (recv->kind == Kind::Call) return resolves_to(recv, constructor);
    if (recv->kind != Kind::Name) return false;
    const std::pair<int, std::string> key{site.scope, std::string(recv->ident(F::Name_f::id))};
    // The value could have been set in another scope, so the origin is left undecided.
    if (declared_.count(key)) return false;
    auto it = events_.find(key);
    if (it == events_.end()) return false;
    const Pos at = start_of(site.call);
    const Event* latest = nullptr;
    for (const Event& e : it->second)
      if (e.pos < at && (!latest || !(e.pos < latest->pos))) latest = &e;
    // A binding without a value gives false, so a parameter named like a drawing object proves
    // nothing.
    return latest && latest->value && latest->value->kind == Kind::Call && resolves_to(latest->value, constructor);
  }

  // The receiver's attribute chain ends at a name that an import binds to a
  // top-level module other than `own`.
  bool belongs_elsewhere(const Node* recv, const std::string& own) const {
    while (recv->kind == Kind::Attribute) recv = recv->node(F::Attribute_f::value);
    // Keeps `np.save(...)` from counting as a Pillow save when `np` is imported from numpy. A
    // receiver that is no imported name passes, since nothing speaks against it.
    if (recv->kind != Kind::Name) return false;
    auto it = bindings_.find(std::string(recv->ident(F::Name_f::id)));
    if (it == bindings_.end()) return false;
    return it->second.substr(0, it->second.find('.')) != own;
  }
  bool chain_ends_at_import(const Node* recv) const {
    while (recv->kind == Kind::Attribute) recv = recv->node(F::Attribute_f::value);
    return recv->kind == Kind::Name && bindings_.count(std::string(recv->ident(F::Name_f::id)));
  }

  void record_save(const char* library, const Node* arg) {
    // A known extension that the library is not credited with drops the call: a Pillow save to
    // `a.pdf` is ignored. An unknown extension keeps it, and the path is stored only for a plain
    // literal.
    auto ext = literal_extension(arg);
    if (ext && !accepts(library, *ext)) return;
    saves.push_back(SaveCall{library, text_constant(arg)});
  }

  bool writes_svg(const CallSite& site) const {
    const Node* call = site.call;
    const Node* func = call->node(F::Call_f::func);
    // The builtin counts only while no import in the file binds the name `open`.
    bool opener = func->kind == Kind::Name && func->ident(F::Name_f::id) == "open" && !bindings_.count("open");
    if (!opener) {
      auto r = resolve(func);
      opener = r && (*r == "io.open" || *r == "codecs.open");
    }
    if (opener) {
      const Node* mode = pyast::keyword_value(call, "mode");
      if (!mode) mode = positional(call, 1);
      auto m = text_constant(mode);
      // A missing mode means reading, and a computed one is not known; neither counts as a write.
      if (!m || m->find_first_of("awx") == std::string::npos) return false;
      const Node* target = positional(call, 0);
      if (!target) target = pyast::keyword_value(call, "file");
      return target && svg_target(target);
    }
    if (func->kind == Kind::Attribute) {
      const std::string_view attr = func->ident(F::Attribute_f::attr);
      if (attr != "write_text" && attr != "write_bytes") return false;
      // For `Path("a.svg").write_text(...)` the receiver is the target itself. A receiver that
      // starts at an imported name is left out.
      const Node* recv = func->node(F::Attribute_f::value);
      return !chain_ends_at_import(recv) && svg_target(recv);
    }
    return false;
  }

  void judge() {
    // Three passes over the recorded calls: signs of Pillow drawing, then save calls, then the
    // first write that may be an SVG.
    if (imports_pil) {
      bool draw_call = false, font_call = false;
      for (const CallSite& site : calls_) {
        const Node* func = site.call->node(F::Call_f::func);
        if (auto r = resolve(func)) {
          if (*r == PIL_DRAW) draw_call = true;
          if (core::starts_with(*r, PIL_FONT_PREFIX)) font_call = true;
        }
        if (func->kind != Kind::Attribute) continue;
        const std::string attr(func->ident(F::Attribute_f::attr));
        if (DRAW_METHODS.count(attr) && receiver_made_by(site, PIL_DRAW)) strong = true;
        // A blank image that is saved or shown, without a look at what was done to it in between,
        // is the weaker sign.
        if ((attr == "save" || attr == "show") && receiver_made_by(site, PIL_NEW)) weak = true;
      }
      // Drawing objects are often handed on as parameters, which `receiver_made_by` cannot follow.
      // Creating one and using a font anywhere in the file therefore counts as drawing too.
      if (draw_call && font_call) strong = true;
    }
    for (const CallSite& site : calls_) {
      const Node* call = site.call;
      const Node* func = call->node(F::Call_f::func);
      if (auto r = resolve(func)) {
        auto fn = save_functions().find(*r);
        if (fn != save_functions().end()) {
          record_save(fn->second.library, path_argument(call, fn->second.path_position));
          // A call known as a library function is settled here and is not counted a second time as
          // a method.
          continue;
        }
      }
      if (func->kind != Kind::Attribute) continue;
      auto m = save_methods().find(std::string(func->ident(F::Attribute_f::attr)));
      if (m == save_methods().end()) continue;
      // `save` and `Print` are common method names; without an import of the library's module they
      // say nothing.
      if (!tops_.count(m->second.module)) continue;
      if (belongs_elsewhere(func->node(F::Attribute_f::value), m->second.module)) continue;
      record_save(m->second.library, path_argument(call, 0));
    }
    for (const CallSite& site : calls_)
      if (writes_svg(site)) {
        svg_write = true;
        break;
      }
  }
};

// ---- Files on disk ---------------------------------------------------------

struct Run {
  // The run that the hint is about. `script` is relative to the project with `/`, `started` is in
  // seconds since the epoch like file times, and `sandbox` matters in sandbox mode alone.
  fs::path root;
  std::string script;
  std::optional<std::string> mode;
  std::optional<double> started;
  std::optional<fs::path> sandbox;
};

// Empty parts and `.` are dropped and the file name is removed: `figs/./a/plot.py` gives `figs`
// and `a`, and `plot.py` gives an empty list.
std::vector<std::string> script_folder_parts(const std::string& script) {
  std::vector<std::string> parts;
  for (const auto& p : core::split(script, '/'))
    if (!p.empty() && p != ".") parts.push_back(p);
  if (!parts.empty()) parts.pop_back();
  return parts;
}

// An empty user means the current one, for whom `HOME` comes before the account database; a named
// user is looked up in the database.
std::optional<std::string> home_of(const std::string& user) {
  if (user.empty()) {
    if (auto h = core::env_nonempty("HOME")) return *h;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return std::string(pw->pw_dir);
    return std::nullopt;
  }
  if (const passwd* pw = ::getpwnam(user.c_str()); pw && pw->pw_dir) return std::string(pw->pw_dir);
  return std::nullopt;
}

// The file a literal output path names for a run in `mode`, or nothing.
std::optional<fs::path> resolve_output(const std::string& literal, const Run& run, const std::optional<std::string>& mode) {
  if (literal.empty()) return std::nullopt;
  if (literal[0] == '~') {
    const size_t slash = literal.find('/');
    // For `~/x.png` the slash is at 1, which leaves an empty user name. For `~user/x.png` it is at
    // 5, and the four characters between are the user.
    auto home = home_of(literal.substr(1, slash == std::string::npos ? std::string::npos : slash - 1));
    if (!home) return std::nullopt;
    return fs::path(*home + (slash == std::string::npos ? "" : literal.substr(slash)));
  }
  if (literal[0] == '/') return fs::path(literal);
  const bool drive = literal.size() >= 2 && std::isalpha(static_cast<unsigned char>(literal[0])) && literal[1] == ':';
  const bool unc = literal.size() >= 2 && (literal[0] == '/' || literal[0] == '\\') && (literal[1] == '/' || literal[1] == '\\');
  // Windows drive and share paths name no file here and give nothing.
  if (drive || unc) return std::nullopt;
  // An absent mode matches none of the three, so a relative path then stays unresolved.
  if (mode == "project_root") return run.root / literal;
  if (mode == "project") {
    fs::path base = run.root;
    // In this mode relative paths start at the script's folder: `out/a.png` from `figs/plot.py` is
    // `figs/out/a.png` in the project.
    for (const auto& p : script_folder_parts(run.script)) base /= p;
    return base / literal;
  }
  if (mode == "sandbox" && run.sandbox) return *run.sandbox / literal;
  return std::nullopt;
}

double mtime_of(const struct stat& st) { return double(st.st_mtim.tv_sec) + double(st.st_mtim.tv_nsec) / 1e9; }

bool written_by_run(const fs::path& file, const Run& run) {
  // Without a start time no file can be credited to the run.
  if (!run.started) return false;
  struct stat st;
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // The slack lets a file count whose time lies slightly before the recorded start.
  return mtime_of(st) >= *run.started - FRESH_SLACK_S;
}

// Whether `folder` holds a file named `stem` plus ".pdf" in any letter case.
bool pdf_twin_in(const fs::path& folder, const std::string& stem) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    const std::string name = it->path().filename().string();
    // Stem plus four characters is the exact length wanted, so `fig.PDF` matches the stem `fig`
    // and `fig2.pdf` does not. The stem itself is compared with its letter case.
    if (name.size() == stem.size() + 4 && name.compare(0, stem.size(), stem) == 0 &&
        core::to_lower_ascii(name.substr(stem.size())) == ".pdf")
      return true;
  }
  return false;
}

// The project-relative path with '/' under which the asset list shows the
// file a literal path names in `mode`, or nothing.
std::optional<std::string> asset_path_of(const std::string& literal, const Run& run) {
  if (literal.empty() || literal[0] == '/' || literal[0] == '\\' || literal[0] == '~') return std::nullopt;
  if (literal.size() >= 2 && literal[1] == ':') return std::nullopt;
  std::vector<std::string> parts;
  std::string cur;
  // Parts end at either separator; empty ones and `.` vanish, so `./out//a.png` becomes `out` and
  // `a.png`.
  auto flush = [&] {
    if (!cur.empty() && cur != ".") parts.push_back(cur);
    cur.clear();
  };
  for (char c : literal) {
    if (c == '/' || c == '\\') flush();
    else cur += c;
  }
  flush();
  // Any `..` ends the attempt, even if the path would lead back into the project.
  if (parts.empty() || core::contains(parts, "..")) return std::nullopt;
  std::vector<std::string> candidate;
  // The two project modes are the ones whose relative paths lie in the project tree; any other
  // mode, or none, gives nothing.
  if (run.mode == "project") candidate = script_folder_parts(run.script);
  else if (run.mode != "project_root") return std::nullopt;
  candidate.insert(candidate.end(), parts.begin(), parts.end());
  const std::string rel = core::join(candidate, "/");
  fs::path folder = run.root;
  for (size_t i = 0; i + 1 < candidate.size(); ++i) folder /= candidate[i];
  const std::string name = candidate.back();
  const size_t dot = name.rfind('.');
  // The name up to its last dot; a name whose only dot comes first is kept whole.
  const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  // Whether the asset list shows a file can depend on a PDF of the same stem beside it, so that is
  // looked up first.
  if (!project_refresh::is_inventoried(rel, pdf_twin_in(folder, stem))) return std::nullopt;
  // No folder on the way may be a link, and the last one must lie inside
  // the project's real folder.
  fs::path walk = run.root;
  for (size_t i = 0; i + 1 < candidate.size(); ++i) {
    walk /= candidate[i];
    struct stat st;
    // `lstat` looks at the entry itself, so a link is seen as a link and not as the folder behind
    // it.
    if (::lstat(walk.c_str(), &st) != 0 || scanbudget::is_redirect(st)) return std::nullopt;
  }
  std::error_code ec;
  const fs::path real_root = fs::canonical(run.root, ec);
  if (ec) return std::nullopt;
  const fs::path real_folder = fs::canonical(folder, ec);
  if (ec) return std::nullopt;
  // Both sides have their links resolved, so a leading `..` means that the folder lies outside the
  // project. The project folder itself gives `.` and passes.
  const fs::path inside = real_folder.lexically_relative(real_root);
  if (inside.empty() || *inside.begin() == "..") return std::nullopt;
  return rel;
}

// The newest asset of an accepted extension that the run wrote, as a
// project-relative path with '/', or nothing.
std::optional<std::string> newest_asset(const Run& run, const std::set<std::string>& extensions) {
  if (!run.started) return std::nullopt;
  scanbudget::Limits limits;
  // The walk gets a time limit of its own, so a large project cannot hold up the hint for long.
  limits.max_seconds = ASSET_WALK_S;
  scanbudget::Budget budget(limits);
  project_refresh::WalkOptions options;
  options.budget = &budget;
  std::vector<std::pair<fs::path, std::string>> assets;
  try {
    assets = project_refresh::iter_assets(run.root, options);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::optional<std::string> best;
  double best_mtime = 0;
  for (const auto& [path, kind] : assets) {
    (void)kind;
    if (!extensions.count(core::to_lower_ascii(path.extension().string()))) continue;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) continue;
    const double m = mtime_of(st);
    // The same slack as in `written_by_run`, so both ways of finding a file agree on what is
    // fresh.
    if (m < *run.started - FRESH_SLACK_S) continue;
    // Of files with the same time the first one in the walk stays.
    if (!best || m > best_mtime) {
      best = path.lexically_relative(run.root).generic_string();
      best_mtime = m;
    }
  }
  return best;
}

bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  // Compares the files themselves, so two names for one file match. If that gives no match, for
  // instance because a path does not exist, the cleaned-up texts decide, and `a/./b` equals `a/b`.
  if (fs::equivalent(a, b, ec)) return true;
  return a.lexically_normal() == b.lexically_normal();
}

// Without a path the hint still names the library, with `in_project` false and a null `path`.
Json hint(const std::string& library, const std::optional<std::string>& path) {
  return Json{{"kind", KIND_RASTER_SCRIPT},
              {"library", library},
              {"in_project", path.has_value()},
              {"path", path ? Json(*path) : Json(nullptr)}};
}

std::optional<Json> file_evidence(const std::vector<SaveCall>& saves, bool dynamic, const Run& run) {
  if (saves.empty()) return std::nullopt;
  // With dynamic imports, other code may have written the picture. One save by a library outside
  // the tolerant set is then enough to give up on all of them.
  if (dynamic)
    for (const auto& s : saves)
      if (!DYNAMIC_TOLERANT.count(s.library)) return std::nullopt;
  // First way: save calls with a literal path whose file, under the run's own mode, was written
  // since the start.
  std::vector<const SaveCall*> fresh;
  for (const auto& s : saves) {
    if (!s.path) continue;
    auto file = resolve_output(*s.path, run, run.mode);
    if (file && written_by_run(*file, run)) fresh.push_back(&s);
  }
  if (!fresh.empty()) {
    for (const auto& library : LIBRARIES) {
      bool any = false;
      std::optional<std::string> where;
      for (const SaveCall* s : fresh) {
        if (s->library != library) continue;
        any = true;
        // Stops at the first path that the asset list would show. If none of the library's files
        // is shown there, the hint below goes out without a path.
        if ((where = asset_path_of(*s->path, run))) break;
      }
      if (any) return hint(library, where);
    }
  }
  // Second way, when no literal path led to a fresh file: take the newest fresh asset of a
  // suitable type and ask which library can have written it.
  std::set<std::string> extensions;
  for (const auto& s : saves)
    for (const auto* table : {&IMAGE_EXTENSIONS, &VECTOR_EXTENSIONS})
      for (const auto& ext : *table)
        if (accepts(s.library, ext)) extensions.insert(ext);
  auto asset = newest_asset(run, extensions);
  if (!asset) return std::nullopt;
  const std::string ext = core::to_lower_ascii(fs::path(*asset).extension().string());
  const fs::path asset_file = run.root / *asset;
  std::set<std::string> candidates;
  for (const auto& s : saves) {
    if (!accepts(s.library, ext)) continue;
    // A computed path may have been this file. A literal one must name exactly this file, tried
    // from the project folder and from the script's folder.
    bool matches = !s.path;
    if (s.path)
      for (const char* mode : {"project_root", "project"}) {
        auto file = resolve_output(*s.path, run, std::string(mode));
        if (file && same_file(*file, asset_file)) matches = true;
      }
    if (matches) candidates.insert(s.library);
  }
  // Two possible writers mean no hint. With `cv2.imwrite(name, a)` and `im.save("other.png")`, a
  // new `a.png` leaves OpenCV alone; if the second path were computed too, both would remain.
  if (candidates.size() != 1) return std::nullopt;
  return hint(*candidates.begin(), *asset);
}

std::mutex& scan_mu() {
  static std::mutex m;
  return m;
}
// Guarded by `scan_mu`. Empty until something is installed, and `detect` then uses
// `script_only_scan`.
ImportScan& scan_slot() {
  static ImportScan s;
  return s;
}

// ---- The script-only import scan ---------------------------------------------

// Names under which a file binds the import machinery.
struct ImportNames {
  // The usual names are there from the start, so a use counts even where the import itself was not
  // seen; aliases are added to them.
  std::set<std::string> importlib{"importlib"};
  std::set<std::string> functions{"import_module", "__import__"};
  // Starts empty, so `builtins.__import__` counts only in a file that imports `builtins`.
  std::set<std::string> builtins;
  std::set<std::string> sys{"sys"};
  // Filled by `from sys import path`, which makes the search path reachable under a plain name.
  std::set<std::string> sys_path;
};

// Goes through the whole module before any use is judged, so an alias counts wherever in the file
// it is bound.
ImportNames import_names(const Node* module) {
  ImportNames names;
  pyast::walk_breadth_first(module, [&](const Node* n) {
    if (n->kind == Kind::Import) {
      for (const Node* a : n->list(F::Import_f::names)) {
        const std::string_view full = a->ident(F::alias_f::name);
        const bool aliased = a->has_ident(F::alias_f::asname);
        const std::string bound(aliased ? a->ident(F::alias_f::asname) : full);
        if (full == "importlib" && aliased) names.importlib.insert(bound);
        if (full == "builtins") names.builtins.insert(bound);
        if (full == "sys" && aliased) names.sys.insert(bound);
      }
    } else if (n->kind == Kind::ImportFrom && n->num(F::ImportFrom_f::level) == 0 &&
               n->has_ident(F::ImportFrom_f::module)) {
      const std::string_view module_name = n->ident(F::ImportFrom_f::module);
      for (const Node* a : n->list(F::ImportFrom_f::names)) {
        const std::string_view name = a->ident(F::alias_f::name);
        const std::string bound(a->has_ident(F::alias_f::asname) ? a->ident(F::alias_f::asname) : name);
        if (module_name == "importlib" && (name == "import_module" || name == "__import__"))
          names.functions.insert(bound);
        if (module_name == "sys" && name == "path") names.sys_path.insert(bound);
      }
    }
    return true;
  });
  return names;
}

bool name_in(const Node* n, const std::set<std::string>& set) {
  return n->kind == Kind::Name && set.count(std::string(n->ident(F::Name_f::id)));
}
bool is_search_path(const Node* n, const ImportNames& names) {
  if (name_in(n, names.sys_path)) return true;
  return n->kind == Kind::Attribute && n->ident(F::Attribute_f::attr) == "path" &&
         name_in(n->node(F::Attribute_f::value), names.sys);
}
// For targets of assignments and deletions. `sys.path` and `sys.path[0]` change the search path,
// also inside a tuple or list. A plain `path = ...` only binds the local name anew and does not
// count.
bool changes_search_path(const Node* target, const ImportNames& names) {
  if (target->kind == Kind::Subscript) return is_search_path(target->node(F::Subscript_f::value), names);
  if (target->kind == Kind::Attribute)
    return target->ident(F::Attribute_f::attr) == "path" && name_in(target->node(F::Attribute_f::value), names.sys);
  if (target->kind == Kind::Tuple || target->kind == Kind::List) {
    static_assert(int(F::Tuple_f::elts) == int(F::List_f::elts));
    for (const Node* e : target->list(F::Tuple_f::elts))
      if (changes_search_path(e, names)) return true;
  }
  return false;
}

// Whether a folder holds a module, package or namespace folder named `top`:
// a folder, a `.py` file or an extension module of that name.
bool holds_module(const std::set<std::string>& entries, const std::set<std::string>& folders, const std::string& top) {
  if (folders.count(top) || entries.count(top + ".py")) return true;
  // The set is sorted, so the names starting with `top.` lie together; this finds an extension
  // module such as `fast.abi3.so` for `fast`.
  for (auto it = entries.lower_bound(top + "."); it != entries.end() && core::starts_with(*it, top + "."); ++it)
    if (core::ends_with(*it, ".so") || core::ends_with(*it, ".pyd")) return true;
  return false;
}

}  // namespace

// Installing an empty function brings back the built-in scan.
void set_import_scan(ImportScan scan) {
  std::lock_guard<std::mutex> g(scan_mu());
  scan_slot() = std::move(scan);
}

ImportScan installed_import_scan() {
  std::lock_guard<std::mutex> g(scan_mu());
  return scan_slot();
}

ImportScanFacts script_only_scan(const fs::path& root, const std::string& script) {
  ImportScanFacts facts;
  facts.files = {script};
  const fs::path key(script);
  // The script must be a relative path with `/` and no `..`. Anything else is reported as a
  // problem, which `detect` turns into no hint.
  if (script.empty() || key.is_absolute() || core::contains(core::split(script, '/'), "..") ||
      script.find('\\') != std::string::npos) {
    facts.problems = true;
    return facts;
  }
  std::error_code ec;
  const fs::path real_root = fs::canonical(root, ec);
  // A project folder that cannot be resolved is thrown and not noted in the facts; `detect`
  // catches it.
  if (ec) throw fs::filesystem_error("project folder", root, ec);
  const fs::path real = fs::canonical(root / key, ec);
  // Links are resolved on both sides, so a script that is a link to a file outside the project is
  // refused.
  const fs::path inside = ec ? fs::path() : real.lexically_relative(real_root);
  struct stat st;
  if (ec || inside.empty() || *inside.begin() == ".." || ::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size > scanbudget::Limits{}.max_file_bytes) {
    facts.problems = true;
    return facts;
  }
  discover::SourceText source = discover::read_source(real);
  if (!source.text) {
    facts.problems = true;
    return facts;
  }
  pyast::ParseResult parsed = pyast::parse_text(*source.text);
  if (!parsed.ok()) {
    facts.problems = true;
    return facts;
  }
  const Node* module = parsed.tree->root;
  const ImportNames names = import_names(module);

  // The folders a script run by the safe worker searches first: its own and
  // the project's.
  struct Listing {
    bool ok = false;
    std::set<std::string> entries, folders;
  };
  std::vector<Listing> roots;
  std::vector<fs::path> folders{(root / key).parent_path()};
  // A script directly in the project folder has that folder as its own, so it is not listed twice.
  if (fs::path(script).has_parent_path()) folders.push_back(root);
  for (const fs::path& folder : folders) {
    Listing l;
    std::error_code le;
    fs::directory_iterator it(folder, le);
    // A folder that cannot be listed might hold any module, and `reaches_local` counts it that
    // way.
    l.ok = !le;
    for (; l.ok && it != fs::directory_iterator(); it.increment(le)) {
      if (le) {
        l.ok = false;
        break;
      }
      const std::string name = it->path().filename().string();
      l.entries.insert(name);
      std::error_code te;
      if (it->is_directory(te)) l.folders.insert(name);
    }
    roots.push_back(std::move(l));
  }
  // Only the script's own text is read here, so an import that may lead to a file in these folders
  // leaves the picture incomplete. `import helpers.io` counts as local if there is a folder
  // `helpers` or a file `helpers.py`.
  auto reaches_local = [&](const std::string& dotted) {
    const std::string top = dotted.substr(0, dotted.find('.'));
    // A relative name given to `import_module`, such as `.mod`, has nothing before its first dot
    // and counts as local.
    if (top.empty()) return true;
    for (const Listing& l : roots)
      if (!l.ok || holds_module(l.entries, l.folders, top)) return true;
    return false;
  };

  pyast::walk_breadth_first(module, [&](const Node* n) {
    switch (n->kind) {
      case Kind::Import:
        for (const Node* a : n->list(F::Import_f::names))
          if (reaches_local(std::string(a->ident(F::alias_f::name)))) facts.truncated = true;
        break;
      case Kind::ImportFrom:
        if (n->num(F::ImportFrom_f::level) > 0 || !n->has_ident(F::ImportFrom_f::module) ||
            reaches_local(std::string(n->ident(F::ImportFrom_f::module))))
          facts.truncated = true;
        break;
      case Kind::Call: {
        const Node* func = n->node(F::Call_f::func);
        const auto& args = n->list(F::Call_f::args);
        bool dynamic_import = false;
        if (func->kind == Kind::Attribute) {
          const std::string_view attr = func->ident(F::Attribute_f::attr);
          const Node* base = func->node(F::Attribute_f::value);
          dynamic_import = ((attr == "import_module" || attr == "__import__") && name_in(base, names.importlib)) ||
                           (attr == "__import__" && name_in(base, names.builtins));
          // List methods that alter `sys.path`. After such a call the two listed folders no longer
          // tell where an import comes from.
          static const std::set<std::string> mutators = {"pop",    "sort",   "clear",  "append",     "extend",
                                                         "insert", "remove", "reverse", "__setitem__"};
          if ((mutators.count(std::string(attr)) && is_search_path(base, names)) ||
              (attr == "addsitedir" && base->kind == Kind::Name && base->ident(F::Name_f::id) == "site"))
            facts.truncated = true;
        } else {
          dynamic_import = name_in(func, names.functions);
        }
        // A literal name is judged like an import statement, while a computed one could be any
        // module and marks the script as dynamic.
        if (dynamic_import && !args.empty()) {
          if (auto literal = text_constant(args[0])) {
            if (reaches_local(*literal)) facts.truncated = true;
          } else {
            facts.dynamic = true;
          }
        }
        break;
      }
      case Kind::Assign:
        for (const Node* t : n->list(F::Assign_f::targets))
          if (changes_search_path(t, names)) facts.truncated = true;
        break;
      case Kind::AugAssign:
        // Covers `sys.path += [...]`; the cases around it cover plain and annotated assignment and
        // deletion.
        if (changes_search_path(n->node(F::AugAssign_f::target), names)) facts.truncated = true;
        break;
      case Kind::AnnAssign:
        if (changes_search_path(n->node(F::AnnAssign_f::target), names)) facts.truncated = true;
        break;
      case Kind::Delete:
        for (const Node* t : n->list(F::Delete_f::targets))
          if (changes_search_path(t, names)) facts.truncated = true;
        break;
      default: break;
    }
    return true;
  });
  return facts;
}

std::optional<Json> detect(const fs::path& root, const std::string& script, const std::optional<std::string>& cwd_mode,
                           std::optional<double> run_started_at, const std::optional<fs::path>& sandbox_dir) {
  try {
    ImportScan scan;
    {
      // The function is copied under the lock and called after it is released, so a slow scan does
      // not block others from installing or reading one.
      std::lock_guard<std::mutex> g(scan_mu());
      scan = scan_slot();
    }
    const ImportScanFacts facts = scan ? scan(root, script) : script_only_scan(root, script);
    // An incomplete import scan may have missed matplotlib in a file that was not read, so it ends
    // without a hint.
    if (facts.truncated || facts.problems) return std::nullopt;
    bool mpl = false, strong = false, weak = false, markup = false, svg_write = false;
    std::vector<SaveCall> saves;
    for (const std::string& file : facts.files) {
      discover::SourceText source = discover::read_source(root / file);
      // One file that cannot be read or parsed ends the attempt, for the same reason.
      if (!source.text) return std::nullopt;
      pyast::ParseResult parsed = pyast::parse_text(*source.text);
      if (!parsed.ok()) return std::nullopt;
      FileScan fs_(parsed.tree->root);
      // Signs are joined over all files, so matplotlib imported in one file also weighs on drawing
      // code found in another.
      mpl = mpl || fs_.imports_mpl;
      strong = strong || fs_.strong;
      weak = weak || fs_.weak;
      markup = markup || fs_.markup;
      svg_write = svg_write || fs_.svg_write;
      saves.insert(saves.end(), fs_.saves.begin(), fs_.saves.end());
    }
    const Run run{root, script, cwd_mode, run_started_at, sandbox_dir};
    const Json pillow_drawn = hint(LIB_PILLOW, std::nullopt);
    if (mpl) {
      // Beside matplotlib, a Pillow save may be mere post-processing of a figure; actual drawing
      // is required before the script counts.
      if (!strong) return std::nullopt;
      // Other libraries' saves are left out, since the drawing speaks for Pillow alone. The
      // dynamic flag is passed as false because that drawing was seen in the code itself.
      std::vector<SaveCall> pillow;
      for (const auto& s : saves)
        if (s.library == LIB_PILLOW) pillow.push_back(s);
      if (auto h = file_evidence(pillow, false, run)) return h;
      return pillow_drawn;
    }
    // Without matplotlib a file written by any of the libraries is the best evidence, as it can
    // also name the file.
    if (auto h = file_evidence(saves, facts.dynamic, run)) return h;
    // Also true when there are no save calls at all, as for an image that is just shown.
    const bool all_pillow =
        std::all_of(saves.begin(), saves.end(), [](const SaveCall& s) { return s.library == LIB_PILLOW; });
    if (strong || (weak && !facts.dynamic && all_pillow)) return pillow_drawn;
    // The last resort: SVG markup and a fitting write count only if no other library's save, no
    // weak Pillow sign and no dynamic import offers another explanation.
    if (markup && svg_write && saves.empty() && !facts.dynamic && !weak) return hint(LIB_SVG, std::nullopt);
    return std::nullopt;
  } catch (...) {
    // Every failure to read, parse or scan means no hint.
    return std::nullopt;
  }
}

}  // namespace quorvel::rasterhint
