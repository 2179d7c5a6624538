#include "quorvel/capture/unusedimports.h"

#include "quorvel/pyast/ast.h"
#include "quorvel/pyast/walk.h"

#include <algorithm>
#include <map>

namespace quorvel::unusedimports {

using pyast::Kind;
using pyast::Node;
namespace F = pyast;

const std::vector<std::string> SIDE_EFFECT_FREE_IMPORTS = {"tqdm", "yaml", "sympy", "networkx", "tabulate",
                                                           "statsmodels"};
const std::vector<std::string> OPAQUE_NAMES = {"eval", "exec", "vars", "locals", "compile", "globals", "__dict__",
                                               "__import__"};
const std::vector<std::string> FRAME_NAMES = {"f_back", "f_locals", "_getframe", "f_globals", "currentframe"};

namespace {

bool in(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

std::string top_of(std::string_view dotted) { return std::string(dotted.substr(0, dotted.find('.'))); }

bool is_guard(Kind k) { return k == Kind::Try || k == Kind::TryStar || k == Kind::With || k == Kind::AsyncWith; }

bool str_value(const Node* n, std::string_view* out) {
  if (n->kind != Kind::Constant) return false;
  const pyast::Value* v = n->value(F::Constant_f::value);
  if (v->type != pyast::Value::Type::Str) return false;
  *out = v->text.view();
  return true;
}

}  // namespace

std::set<std::string> unused_imports(const Node* module) {
  if (!module) return {};
  // Imports anywhere inside a try or with statement.
  std::set<const Node*> guarded;
  pyast::walk_breadth_first(module, [&](const Node* n) {
    if (is_guard(n->kind))
      pyast::walk_breadth_first(n, [&](const Node* inner) {
        if (inner->kind == Kind::Import || inner->kind == Kind::ImportFrom) guarded.insert(inner);
        return true;
      });
    return true;
  });
  std::set<std::string> rejected, seen;
  std::map<std::string, std::set<std::string>> bindings;
  std::vector<std::string_view> strings;
  pyast::walk_breadth_first(module, [&](const Node* n) {
    switch (n->kind) {
      case Kind::Import:
        for (const Node* a : n->list(F::Import_f::names)) {
          const std::string_view name = a->ident(F::alias_f::name);
          const std::string top = top_of(name);
          const bool aliased = a->has_ident(F::alias_f::asname);
          if (!aliased || name.find('.') != std::string_view::npos || guarded.count(n)) {
            rejected.insert(top);
            seen.insert(aliased ? std::string(a->ident(F::alias_f::asname)) : top);
          } else {
            bindings[top].insert(std::string(a->ident(F::alias_f::asname)));
          }
        }
        break;
      case Kind::ImportFrom:
        if (n->num(F::ImportFrom_f::level) == 0 && n->has_ident(F::ImportFrom_f::module) &&
            !n->ident(F::ImportFrom_f::module).empty())
          rejected.insert(top_of(n->ident(F::ImportFrom_f::module)));
        for (const Node* a : n->list(F::ImportFrom_f::names))
          seen.insert(std::string(a->has_ident(F::alias_f::asname) ? a->ident(F::alias_f::asname)
                                                                   : a->ident(F::alias_f::name)));
        break;
      case Kind::Name: seen.insert(std::string(n->ident(F::Name_f::id))); break;
      case Kind::arg: seen.insert(std::string(n->ident(F::arg_f::arg))); break;
      case Kind::Attribute: seen.insert(std::string(n->ident(F::Attribute_f::attr))); break;
      case Kind::keyword:
        if (n->has_ident(F::keyword_f::arg)) seen.insert(std::string(n->ident(F::keyword_f::arg)));
        break;
      case Kind::Global: case Kind::Nonlocal:
        for (const auto& s : n->idents(F::Global_f::names)) seen.insert(std::string(s.view()));
        break;
      case Kind::FunctionDef: case Kind::AsyncFunctionDef:
        seen.insert(std::string(n->ident(F::FunctionDef_f::name)));
        break;
      case Kind::ClassDef: seen.insert(std::string(n->ident(F::ClassDef_f::name))); break;
      case Kind::ExceptHandler:
        if (n->has_ident(F::ExceptHandler_f::name)) seen.insert(std::string(n->ident(F::ExceptHandler_f::name)));
        break;
      case Kind::Constant: {
        std::string_view s;
        if (str_value(n, &s)) strings.push_back(s);
        break;
      }
      case Kind::MatchAs:
        if (n->has_ident(F::MatchAs_f::name)) seen.insert(std::string(n->ident(F::MatchAs_f::name)));
        break;
      case Kind::MatchStar:
        if (n->has_ident(F::MatchStar_f::name)) seen.insert(std::string(n->ident(F::MatchStar_f::name)));
        break;
      case Kind::MatchMapping:
        if (n->has_ident(F::MatchMapping_f::rest)) seen.insert(std::string(n->ident(F::MatchMapping_f::rest)));
        break;
      default: break;
    }
    return true;
  });
  for (const auto& name : OPAQUE_NAMES)
    if (seen.count(name)) return {};
  auto mentioned = [&](const std::string& text) {
    return std::any_of(strings.begin(), strings.end(), [&](std::string_view s) {
      return s == text || (s.size() > text.size() && s.substr(0, text.size()) == text && s[text.size()] == '.');
    });
  };
  std::set<std::string> out;
  for (const auto& [top, aliases] : bindings) {
    if (!in(SIDE_EFFECT_FREE_IMPORTS, top) || rejected.count(top) || mentioned(top)) continue;
    if (std::any_of(aliases.begin(), aliases.end(), [&](const std::string& a) { return seen.count(a) || mentioned(a); }))
      continue;
    out.insert(top);
  }
  return out;
}

bool reaches_main(const Node* module, std::string_view stem) {
  if (!module) return false;
  auto target = [&](std::string_view s) { return s == "__main__" || s == stem; };
  // Constants compared with __name__ are the usual main guards.
  std::set<const Node*> guards;
  pyast::walk_breadth_first(module, [&](const Node* n) {
    if (n->kind != Kind::Compare) return true;
    std::vector<const Node*> sides{n->node(F::Compare_f::left)};
    for (const Node* c : n->list(F::Compare_f::comparators)) sides.push_back(c);
    const bool name_side = std::any_of(sides.begin(), sides.end(), [](const Node* s) {
      return s->kind == Kind::Name && s->ident(F::Name_f::id) == "__name__";
    });
    if (name_side)
      for (const Node* s : sides)
        if (s->kind == Kind::Constant) guards.insert(s);
    return true;
  });
  bool found = false;
  pyast::walk_breadth_first(module, [&](const Node* n) {
    switch (n->kind) {
      case Kind::Import:
        for (const Node* a : n->list(F::Import_f::names))
          if (target(top_of(a->ident(F::alias_f::name)))) found = true;
        break;
      case Kind::ImportFrom:
        if (n->num(F::ImportFrom_f::level) == 0 && n->has_ident(F::ImportFrom_f::module) &&
            !n->ident(F::ImportFrom_f::module).empty()) {
          const std::string_view m = n->ident(F::ImportFrom_f::module);
          if (target(top_of(m))) found = true;
          if (m == "inspect")
            for (const Node* a : n->list(F::ImportFrom_f::names))
              if (a->ident(F::alias_f::name) == "stack") found = true;
        }
        break;
      case Kind::Constant: {
        std::string_view s;
        if (str_value(n, &s) && target(s) && !guards.count(n)) found = true;
        break;
      }
      case Kind::Name: {
        const std::string_view id = n->ident(F::Name_f::id);
        if (id == "__main__" || in(FRAME_NAMES, id)) found = true;
        break;
      }
      case Kind::Attribute: {
        const std::string_view attr = n->ident(F::Attribute_f::attr);
        const Node* v = n->node(F::Attribute_f::value);
        if (in(FRAME_NAMES, attr)) found = true;
        if (attr == "stack" && v->kind == Kind::Name && v->ident(F::Name_f::id) == "inspect") found = true;
        break;
      }
      default: break;
    }
    return !found;
  });
  return found;
}

}  // namespace quorvel::unusedimports
