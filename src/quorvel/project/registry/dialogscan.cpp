#include "quorvel/project/registry/dialogscan.h"

#include "quorvel/project/registry/discover.h"
#include "quorvel/pyast/parser.h"
#include "quorvel/pyast/query.h"
#include "quorvel/pyast/walk.h"

#include <sys/stat.h>

#include <algorithm>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>
#include <vector>

namespace quorvel::dialogscan {

using pyast::Kind;
using pyast::Node;
namespace F = pyast;

namespace {

const std::map<std::string, std::string>& targets() {
  static const std::map<std::string, std::string> table = [] {
    std::map<std::string, std::string> t;
    for (const char* n : {"askopenfile", "askopenfiles", "askopenfilename", "askopenfilenames", "asksaveasfile",
                          "asksaveasfilename", "askdirectory", "Open", "SaveAs", "Directory"})
      t[std::string("tkinter.filedialog.") + n] = "file";
    for (const char* n : {"askstring", "askinteger", "askfloat"}) t[std::string("tkinter.simpledialog.") + n] = "prompt";
    for (const char* n : {"askquestion", "askokcancel", "askyesno", "askyesnocancel", "askretrycancel"})
      t[std::string("tkinter.messagebox.") + n] = "prompt";
    for (const char* pkg : {"PyQt5", "PyQt6", "PySide2", "PySide6"})
      for (const char* n : {"getOpenFileName", "getOpenFileNames", "getOpenFileUrl", "getOpenFileUrls", "getSaveFileName",
                            "getSaveFileUrl", "getExistingDirectory", "getExistingDirectoryUrl"})
        t[std::string(pkg) + ".QtWidgets.QFileDialog." + n] = "file";
    for (const char* n : {"fileopenbox", "filesavebox", "diropenbox"}) t[std::string("easygui.") + n] = "file";
    for (const char* n : {"FileDialog", "DirDialog"}) t[std::string("wx.") + n] = "file";
    return t;
  }();
  return table;
}

Json unknown() { return Json{{"status", "unknown"}, {"calls", Json::array()}, {"truncated", false}}; }

using Bindings = std::map<std::string, std::string>;

Bindings import_bindings(const Node* module) {
  Bindings b;
  pyast::walk_breadth_first(module, [&](const Node* n) {
    if (n->kind == Kind::Import) {
      for (const Node* a : n->list(F::Import_f::names)) {
        const std::string full(a->ident(F::alias_f::name));
        if (a->has_ident(F::alias_f::asname)) {
          b[std::string(a->ident(F::alias_f::asname))] = full;
        } else {
          const std::string first = full.substr(0, full.find('.'));
          b[first] = first;
        }
      }
    } else if (n->kind == Kind::ImportFrom && n->num(F::ImportFrom_f::level) == 0 && n->has_ident(F::ImportFrom_f::module)) {
      const std::string mod(n->ident(F::ImportFrom_f::module));
      for (const Node* a : n->list(F::ImportFrom_f::names)) {
        const std::string name(a->ident(F::alias_f::name));
        if (name == "*") continue;
        b[a->has_ident(F::alias_f::asname) ? std::string(a->ident(F::alias_f::asname)) : name] = mod + "." + name;
      }
    }
    return true;
  });
  return b;
}

std::optional<std::string> resolve(const Node* n, const Bindings& b) {
  std::vector<std::string> attrs;
  while (n->kind == Kind::Attribute) {
    attrs.push_back(std::string(n->ident(F::Attribute_f::attr)));
    n = n->node(F::Attribute_f::value);
  }
  if (n->kind != Kind::Name) return std::nullopt;
  auto it = b.find(std::string(n->ident(F::Name_f::id)));
  if (it == b.end()) return std::nullopt;
  std::string out = it->second;
  for (auto a = attrs.rbegin(); a != attrs.rend(); ++a) out += "." + *a;
  return out;
}

bool falsy_constant(const Node* n) { return pyast::constant_truth(n) == std::optional<bool>(false); }

struct Record {
  int line;
  std::string api;
  std::string kind;
  bool operator<(const Record& o) const { return std::tie(line, api) < std::tie(o.line, o.api); }
};

}  // namespace

Json analyze(const std::string& source) {
  pyast::ParseResult parsed = pyast::parse_text(source);
  if (!parsed.ok()) return unknown();
  const Node* module = parsed.tree->root;
  const Bindings bindings = import_bindings(module);
  std::vector<Record> records;
  std::vector<const Node*> stack{module};
  std::vector<const Node*> children;
  while (!stack.empty()) {
    const Node* n = stack.back();
    stack.pop_back();
    if (n->kind == Kind::If) {
      const Node* test = n->node(F::If_f::test);
      auto guard = resolve(test, bindings);
      const bool pruned = (guard && (*guard == "typing.TYPE_CHECKING" || *guard == "typing_extensions.TYPE_CHECKING")) ||
                          falsy_constant(test);
      // Walked in order: the test, then the body (unless pruned), then the else part.
      const auto& orelse = n->list(F::If_f::orelse);
      for (size_t k = orelse.size; k-- > 0;) stack.push_back(orelse[k]);
      if (!pruned) {
        const auto& body = n->list(F::If_f::body);
        for (size_t k = body.size; k-- > 0;) stack.push_back(body[k]);
      }
      stack.push_back(test);
      continue;
    }
    if (n->kind == Kind::Call) {
      if (auto api = resolve(n->node(F::Call_f::func), bindings)) {
        auto it = targets().find(*api);
        if (it != targets().end()) records.push_back({n->lineno, *api, it->second});
      }
    }
    children.clear();
    pyast::child_nodes(n, &children);
    for (size_t k = children.size(); k-- > 0;) stack.push_back(children[k]);
  }
  std::sort(records.begin(), records.end());
  Json kinds = Json::array();
  for (const auto& r : records)
    if (std::find(kinds.begin(), kinds.end(), r.kind) == kinds.end()) kinds.push_back(r.kind);
  std::vector<Record> kept;
  if (records.size() <= MAX_CALLS) {
    kept = records;
  } else {
    std::vector<bool> take(records.size(), false);
    size_t count = 0;
    for (const auto& k : kinds) {
      for (size_t i = 0; i < records.size(); ++i)
        if (records[i].kind == k) {
          take[i] = true;
          ++count;
          break;
        }
    }
    for (size_t i = 0; i < records.size() && count < MAX_CALLS; ++i)
      if (!take[i]) {
        take[i] = true;
        ++count;
      }
    for (size_t i = 0; i < records.size(); ++i)
      if (take[i]) kept.push_back(records[i]);
  }
  Json calls = Json::array();
  for (const auto& r : kept) calls.push_back(Json{{"api", r.api}, {"kind", r.kind}, {"line", r.line}});
  return Json{{"status", records.empty() ? "none" : "found"},
              {"calls", calls},
              {"kinds", kinds},
              {"truncated", records.size() > MAX_CALLS}};
}

Json analyze_file(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return unknown();
  if (st.st_size > MAX_SOURCE_BYTES) return unknown();
  std::error_code ec;
  const std::string real = std::filesystem::canonical(path, ec).string();
  if (ec) return unknown();
  const auto key = std::make_tuple(real, static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec,
                                   static_cast<long long>(st.st_size));
  static std::mutex mu;
  static std::list<std::pair<decltype(key), Json>> lru;  // most recent first
  {
    std::lock_guard<std::mutex> lock(mu);
    for (auto it = lru.begin(); it != lru.end(); ++it) {
      if (it->first == key) {
        lru.splice(lru.begin(), lru, it);
        return lru.front().second;
      }
    }
  }
  auto src = discover::read_source(real);
  Json result = src.text ? analyze(*src.text) : unknown();
  std::lock_guard<std::mutex> lock(mu);
  lru.emplace_front(key, result);
  if (lru.size() > CACHE_SIZE) lru.pop_back();
  return result;
}

}  // namespace quorvel::dialogscan
