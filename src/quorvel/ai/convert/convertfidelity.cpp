/*
 * Decides from a parsed Python script alone whether it calls a painting method on a Pillow draw
 * object. A first pass counts how often each name is bound in the whole script; a second walks the
 * tree, keeps a table from names to dotted origins and stops at the first hit. A name resolves
 * only if it is bound exactly once and the table knows its origin, so doubt leads to no finding.
 */
#include "quorvel/ai/convert/convertfidelity.h"

#include "quorvel/pyast/walk.h"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorvel::convertfidelity {

namespace {

using pyast::Kind;
using pyast::Node;

// textbbox, which only measures, is not listed, so calling it on a draw object is no finding.
const std::set<std::string, std::less<>> PAINTING = {"text",    "multiline_text", "line",  "rectangle", "rounded_rectangle",
                                                     "ellipse", "polygon",        "regular_polygon", "pieslice", "arc",
                                                     "chord",   "point",          "bitmap", "shape"};
// What a draw object resolves to (no dotted name can start with a NUL).
const std::string DRAW(1, '\0');

// How often each name is bound anywhere in the script.
std::map<std::string, int, std::less<>> binding_counts(const Node* module) {
  std::map<std::string, int, std::less<>> counts;
  pyast::walk_breadth_first(module, [&](const Node* n) {
    switch (n->kind) {
      case Kind::Name: {
        const Kind ctx = n->node(pyast::Name_f::ctx)->kind;
        // A deletion counts too, so a name assigned once and later deleted reaches two.
        if (ctx == Kind::Store || ctx == Kind::Del) ++counts[std::string(n->ident(pyast::Name_f::id))];
        break;
      }
      case Kind::Import:
        for (const Node* a : n->list(pyast::Import_f::names)) {
          std::string name(a->has_ident(pyast::alias_f::asname) ? a->ident(pyast::alias_f::asname)
                                                                 : a->ident(pyast::alias_f::name));
          // `import PIL.ImageDraw` binds only `PIL`; a name without a dot stays whole, since find
          // then gives npos.
          if (!a->has_ident(pyast::alias_f::asname)) name = name.substr(0, name.find('.'));
          ++counts[name];
        }
        break;
      case Kind::ImportFrom:
        for (const Node* a : n->list(pyast::ImportFrom_f::names))
          ++counts[std::string(a->has_ident(pyast::alias_f::asname) ? a->ident(pyast::alias_f::asname)
                                                                     : a->ident(pyast::alias_f::name))];
        break;
      case Kind::arg:
        ++counts[std::string(n->ident(pyast::arg_f::arg))];
        break;
      case Kind::FunctionDef:
        ++counts[std::string(n->ident(pyast::FunctionDef_f::name))];
        break;
      case Kind::AsyncFunctionDef:
        ++counts[std::string(n->ident(pyast::AsyncFunctionDef_f::name))];
        break;
      case Kind::ClassDef:
        ++counts[std::string(n->ident(pyast::ClassDef_f::name))];
        break;
      default:
        break;
    }
    return true;
  });
  return counts;
}

// Serves one walk of one module: the counts are fixed at construction, while the table follows the
// walk and `found` is never reset.
class Detector {
 public:
  explicit Detector(const Node* module) : counts_(binding_counts(module)) {}

  bool found = false;

  // Null is accepted, so optional fields can be passed on unchecked. Cases that return have dealt
  // with their children themselves; those that break go on to the general descent at the end.
  void walk(const Node* n) {
    if (!n || found) return;
    switch (n->kind) {
      case Kind::Import:
        for (const Node* a : n->list(pyast::Import_f::names)) {
          const std::string name(a->ident(pyast::alias_f::name));
          // With an alias the name stands for the full dotted module. Without one the first part
          // stands for itself, and resolve rebuilds the rest from the attributes: `PIL`, then
          // `PIL.ImageDraw`, then `PIL.ImageDraw.Draw`.
          if (a->has_ident(pyast::alias_f::asname)) table_[std::string(a->ident(pyast::alias_f::asname))] = name;
          else table_[name.substr(0, name.find('.'))] = name.substr(0, name.find('.'));
        }
        return;
      case Kind::ImportFrom: {
        // `from .PIL import ImageDraw` has level 1 and means a module of the script's own package,
        // so its names are bound to nothing.
        const bool absolute = n->num(pyast::ImportFrom_f::level) == 0 && n->has_ident(pyast::ImportFrom_f::module);
        for (const Node* a : n->list(pyast::ImportFrom_f::names)) {
          const std::string name(a->ident(pyast::alias_f::name));
          const std::string bound(a->has_ident(pyast::alias_f::asname) ? a->ident(pyast::alias_f::asname) : name);
          if (absolute) table_[bound] = std::string(n->ident(pyast::ImportFrom_f::module)) + "." + name;
          else table_[bound] = std::nullopt;
        }
        return;
      }
      case Kind::Assign: {
        // The value is walked and resolved before the targets are bound, as Python evaluates it
        // first; it must see the old meaning of a name it shares with a target.
        walk(n->node(pyast::Assign_f::value));
        auto value = resolve(n->node(pyast::Assign_f::value));
        for (const Node* t : n->list(pyast::Assign_f::targets)) bind_target(t, value);
        return;
      }
      case Kind::AnnAssign: {
        const Node* v = n->node(pyast::AnnAssign_f::value);
        walk(v);
        bind_target(n->node(pyast::AnnAssign_f::target), v ? resolve(v) : std::nullopt);
        return;
      }
      case Kind::FunctionDef:
      case Kind::AsyncFunctionDef: {
        const int name_f = n->kind == Kind::FunctionDef ? pyast::FunctionDef_f::name : pyast::AsyncFunctionDef_f::name;
        const int args_f = n->kind == Kind::FunctionDef ? pyast::FunctionDef_f::args : pyast::AsyncFunctionDef_f::args;
        const int body_f = n->kind == Kind::FunctionDef ? pyast::FunctionDef_f::body : pyast::AsyncFunctionDef_f::body;
        const int deco_f = n->kind == Kind::FunctionDef ? pyast::FunctionDef_f::decorator_list
                                                        : pyast::AsyncFunctionDef_f::decorator_list;
        // Decorators and defaults are evaluated outside the function, so they are walked before
        // the parameters hide outer names.
        for (const Node* d : n->list(deco_f)) walk(d);
        const Node* args = n->node(args_f);
        for (const Node* d : args->list(pyast::arguments_f::defaults)) walk(d);
        // A keyword-only parameter without a default has a null entry here, which walk skips.
        for (const Node* d : args->list(pyast::arguments_f::kw_defaults)) walk(d);
        const std::string name(n->ident(name_f));
        // The copy keeps bindings made in the body from reaching the code after the function.
        auto saved = table_;
        table_[name] = std::nullopt;
        auto bind_params = [&](const pyast::NodeList& list) {
          for (const Node* a : list) table_[std::string(a->ident(pyast::arg_f::arg))] = std::nullopt;
        };
        bind_params(args->list(pyast::arguments_f::posonlyargs));
        bind_params(args->list(pyast::arguments_f::args));
        bind_params(args->list(pyast::arguments_f::kwonlyargs));
        for (int k : {pyast::arguments_f::vararg, pyast::arguments_f::kwarg})
          if (const Node* a = args->node(k)) table_[std::string(a->ident(pyast::arg_f::arg))] = std::nullopt;
        // The body is read at the place of its definition, so a module name bound further down is
        // not yet resolved in it.
        for (const Node* st : n->list(body_f)) walk(st);
        table_ = std::move(saved);
        // Needed again, because the restored table dates from before the function's name was
        // bound.
        table_[name] = std::nullopt;
        return;
      }
      case Kind::Call: {
        auto callee = resolve(n->node(pyast::Call_f::func));
        // For `d.rectangle(...)` the callee is the DRAW mark followed by `.rectangle`: the prefix
        // matches, the dot is at index 1, and the part from index 2 is looked up. The size test
        // ensures that something follows the dot.
        if (callee && callee->size() > DRAW.size() + 1 && callee->compare(0, DRAW.size(), DRAW) == 0 &&
            (*callee)[DRAW.size()] == '.' && PAINTING.count(callee->substr(DRAW.size() + 1))) {
          found = true;
          return;
        }
        // No hit by itself, but its callee and arguments may still hold a painting call.
        break;
      }
      default:
        break;
    }
    std::vector<const Node*> kids;
    pyast::child_nodes(n, &kids);
    for (const Node* k : kids) walk(k);
  }

 private:
  // Gives the dotted origin of an expression, DRAW for a draw object, or nothing. After `from PIL
  // import ImageDraw`, the callee of `ImageDraw.Draw(img)` becomes `PIL.ImageDraw.Draw`, and the
  // call as a whole becomes DRAW.
  std::optional<std::string> resolve(const Node* n) const {
    if (!n) return std::nullopt;
    switch (n->kind) {
      case Kind::Name: {
        const std::string id(n->ident(pyast::Name_f::id));
        auto c = counts_.find(id);
        // A name the script never binds, such as a builtin, has no count and is unresolved as
        // well.
        if (c == counts_.end() || c->second != 1) return std::nullopt;
        auto t = table_.find(id);
        return t == table_.end() ? std::nullopt : t->second;
      }
      case Kind::Attribute: {
        auto base = resolve(n->node(pyast::Attribute_f::value));
        if (!base) return std::nullopt;
        return *base + "." + std::string(n->ident(pyast::Attribute_f::attr));
      }
      case Kind::Call: {
        auto callee = resolve(n->node(pyast::Call_f::func));
        if (callee && *callee == "PIL.ImageDraw.Draw") return DRAW;
        return std::nullopt;
      }
      default:
        return std::nullopt;
    }
  }

  // A plain name takes the value, so in `a = d = ImageDraw.Draw(img)` both names become draw
  // objects.
  void bind_target(const Node* t, const std::optional<std::string>& value) {
    if (t->kind == Kind::Name) {
      table_[std::string(t->ident(pyast::Name_f::id))] = value;
      return;
    }
    // Names inside a compound target are bound to nothing; calls inside
    // (subscripts, attributes) are still looked at.
    pyast::walk_breadth_first(t, [&](const Node* k) {
      // In `a[i] = x` both `a` and `i` are only read, so they keep their entries.
      if (k->kind == Kind::Name && k->node(pyast::Name_f::ctx)->kind == Kind::Store)
        table_[std::string(k->ident(pyast::Name_f::id))] = std::nullopt;
      return true;
    });
    walk_children(t);
  }

  void walk_children(const Node* n) {
    std::vector<const Node*> kids;
    pyast::child_nodes(n, &kids);
    for (const Node* k : kids) walk(k);
  }

  std::map<std::string, int, std::less<>> counts_;
  // An empty value marks a name bound to something unknown; resolve treats it like a missing
  // entry.
  std::map<std::string, std::optional<std::string>> table_;
};

}  // namespace

bool raster_drawing(const Node* module) {
  if (!module) return false;
  Detector d(module);
  d.walk(module);
  return d.found;
}

}  // namespace quorvel::convertfidelity
