/*
 * Decides whether a Python script still binds its registered entry at module level, and replaces
 * the entry when it does not. A source is parsed into a set of names or marked undecidable, and
 * only a definite set lacking the entry counts as stale; every doubt reads as fresh. Checks go
 * through two stamp-keyed caches, one for names per source and one for the parsed registry.
 * reconcile looks through those first, then takes the project mutex, reads the registry anew,
 * redetects entries and writes. effective_entry sits on top and calls reconcile only when the
 * entry passed in is both stale and the registered one.
 */
#include "quorvel/project/registry/entryfresh.h"

#include "core/atomicio.h"
#include "quorvel/project/registry/discover.h"
#include "quorvel/base/envpaths.h"
#include "quorvel/project/common/projectmutex.h"
#include "quorvel/pyast/walk.h"
#include "quorvel/project/registry/registry.h"

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace quorvel::entryfresh {

using pyast::Kind;
using pyast::Node;
namespace F = pyast;

// Matched as bare identifiers anywhere in the tree, called or not, since each gives code a way to
// bind module names that a static walk cannot see.
const std::vector<std::string> DYNAMIC_NAMES = {"eval", "exec", "vars", "locals", "compile", "globals", "setattr"};
const std::vector<std::string> DYNAMIC_ATTRS = {"__dict__", "modules"};

namespace {

bool member(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// A file's names: a set, unknown, or unreadable.
struct Names {
  // Unreadable is the default, so a failed stat, read or parse needs no assignment. Unknown means
  // the source parsed but its names cannot be listed.
  enum class State { Set, Unknown, Unreadable } state = State::Unreadable;
  std::set<std::string> names;
};

struct Stamp {
  long long mtime_ns = 0;
  long long size = 0;
  bool operator==(const Stamp& o) const { return mtime_ns == o.mtime_ns && size == o.size; }
};

// Guards every use of cache(). Both are function-local statics, built on first use.
std::mutex& cache_lock() {
  static std::mutex m;
  return m;
}
std::unordered_map<std::string, std::pair<Stamp, Names>>& cache() {
  static std::unordered_map<std::string, std::pair<Stamp, Names>> c;
  return c;
}

// Looks up the names by path and stamp, parsing on a miss. Failures are cached as well, so a
// broken source is not parsed again until its time or size changes.
Names names_of(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Names{};
  // Taken before the source is read: if the file changes in between, the new text is stored under
  // the old stamp and the next call misses and reads again. Seconds and nanoseconds join into one
  // number, so 2 s and 5 ns give 2000000005.
  const Stamp stamp{static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec,
                    static_cast<long long>(st.st_size)};
  {
    // Held for the lookup only, so that a slow parse does not block other threads. Two threads may
    // then parse the same file, and the later one overwrites the entry.
    std::lock_guard<std::mutex> lock(cache_lock());
    auto it = cache().find(path.string());
    if (it != cache().end() && it->second.first == stamp) return it->second.second;
  }
  Names value;
  auto src = discover::read_source(path);
  if (src.text) {
    auto parsed = discover::parse_source(*src.text);
    if (parsed.tree) {
      auto names = top_level_names(parsed.tree->root);
      if (names) {
        value.state = Names::State::Set;
        value.names = std::move(*names);
      } else {
        value.state = Names::State::Unknown;
      }
    }
  }
  std::lock_guard<std::mutex> lock(cache_lock());
  // Eviction drops the whole table at the limit. That costs only reparsing, because callers
  // receive copies.
  if (cache().size() >= CACHE_MAX) cache().clear();
  cache()[path.string()] = {stamp, value};
  return value;
}

// Only a string that could name a function can be missing from a source. The inline entry is
// excluded, so a registration holding it is never stale.
bool identifier(const Json& entry) {
  return entry.is_string() && entry.get<std::string>() != registry::INLINE_ENTRY && registry::valid_entry(entry);
}

std::optional<Json> read_registry(const fs::path& figures_dir) {
  auto existing = registry::existing_registry_path(figures_dir);
  if (!existing) return std::nullopt;
  auto bytes = atomicio::try_read_file(*existing);
  if (!bytes) return std::nullopt;
  auto j = core::try_parse_json(*bytes);
  // A registry passes only as an object whose "scripts" is an object, which lets callers index
  // "scripts" without checking it again.
  if (!j || !j->is_object() || !j->contains("scripts") || !(*j)["scripts"].is_object()) return std::nullopt;
  return j;
}

// The registry as last read, for the checks that only look: parsed again
// only when the file's identity (device, inode, size, times) moved.
struct FileStamp {
  unsigned long long dev = 0, ino = 0;
  long long size = 0, mtime_ns = 0, ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};
constexpr size_t REGISTRY_CACHE_MAX = 64;

std::shared_ptr<const Json> quick_registry(const fs::path& figures_dir) {
  // Allocated and never freed, so both stay usable while other static objects are being destroyed
  // at exit.
  static std::mutex& mu = *new std::mutex;
  static auto& table = *new std::unordered_map<std::string, std::pair<FileStamp, std::shared_ptr<const Json>>>;
  auto existing = registry::existing_registry_path(figures_dir);
  if (!existing) return nullptr;
  struct stat st {};
  if (::stat(existing->c_str(), &st) != 0) return nullptr;
  // The inode shows a file replaced by rename, and the change time shows a rewrite that kept size
  // and modification time.
  const FileStamp stamp{static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino),
                        static_cast<long long>(st.st_size),
                        static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec,
                        static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec};
  const std::string key = existing->string();
  {
    std::lock_guard<std::mutex> g(mu);
    auto it = table.find(key);
    if (it != table.end() && it->second.first == stamp) return it->second.second;
  }
  auto data = read_registry(figures_dir);
  // Shared and const: a caller keeps its snapshot even if the table is cleared meanwhile. A
  // registry that fails to parse is stored as null under its stamp.
  std::shared_ptr<const Json> value = data ? std::make_shared<const Json>(std::move(*data)) : nullptr;
  std::lock_guard<std::mutex> g(mu);
  if (table.size() >= REGISTRY_CACHE_MAX) table.clear();
  table[key] = {stamp, value};
  return value;
}

// A registration without an "entry" key stands for "main", so {"stems": ["B"]} is fresh while its
// script defines main.
Json entry_value(const Json& e) { return e.contains("entry") ? e["entry"] : Json("main"); }

// Whether the registration `name` among `scripts` names an entry that its
// current source certainly lacks.
bool stale_in(const fs::path& figures_dir, const Json& scripts, const std::string& name) {
  // An unregistered script or a record that is not an object has no entry to judge, and counts as
  // not stale.
  if (!scripts.contains(name) || !scripts[name].is_object()) return false;
  auto real = envpaths::contained_path(figures_dir, name);
  return real && is_stale(*real, entry_value(scripts[name]));
}

}  // namespace

std::optional<std::set<std::string>> top_level_names(const Node* module) {
  bool dynamic = false;
  // Covers the whole tree, function bodies included, because exec inside a function can still
  // change module globals. Returning false ends the walk at the first hit.
  pyast::walk_breadth_first(module, [&](const Node* n) {
    if (n->kind == Kind::Name && member(DYNAMIC_NAMES, n->ident(F::Name_f::id))) dynamic = true;
    if (n->kind == Kind::Attribute && member(DYNAMIC_ATTRS, n->ident(F::Attribute_f::attr))) dynamic = true;
    return !dynamic;
  });
  if (dynamic) return std::nullopt;
  std::set<std::string> names;
  bool unknown = false;
  std::vector<const Node*> stack;
  const auto& body = module->list(F::Module_f::body);
  // Pushed in reverse so that the stack pops statements in source order.
  for (size_t k = body.size; k-- > 0;) stack.push_back(body[k]);
  std::vector<const Node*> children;
  while (!stack.empty() && !unknown) {
    const Node* n = stack.back();
    stack.pop_back();
    switch (n->kind) {
      case Kind::FunctionDef:
      case Kind::AsyncFunctionDef: {
        const std::string name(n->ident(n->kind == Kind::FunctionDef ? F::FunctionDef_f::name : F::AsyncFunctionDef_f::name));
        // A module-level __getattr__ can answer for any attribute, so absence of a name proves
        // nothing.
        if (name == "__getattr__") unknown = true;
        names.insert(name);
        // The body is not entered: what a function binds inside is local to it. Class bodies and
        // lambdas are skipped likewise, so a method plot does not count as a module-level plot.
        continue;
      }
      case Kind::ClassDef: names.insert(std::string(n->ident(F::ClassDef_f::name))); continue;
      case Kind::Lambda: continue;
      case Kind::Name: {
        const Kind ctx = n->node(F::Name_f::ctx)->kind;
        // Reading a name binds nothing; only store and delete contexts count, which covers
        // assignments, loop targets and with targets.
        if (ctx == Kind::Store || ctx == Kind::Del) names.insert(std::string(n->ident(F::Name_f::id)));
        continue;
      }
      case Kind::Import:
        for (const Node* a : n->list(F::Import_f::names)) {
          if (a->has_ident(F::alias_f::asname)) {
            names.insert(std::string(a->ident(F::alias_f::asname)));
          } else {
            const std::string full(a->ident(F::alias_f::name));
            // Importing a dotted module binds its first part: "plot.sub" gives "plot". Without a
            // dot, find returns npos and the full name is kept.
            names.insert(full.substr(0, full.find('.')));
          }
        }
        continue;
      case Kind::ImportFrom:
        for (const Node* a : n->list(F::ImportFrom_f::names)) {
          // A star import binds names that only the other module knows, so the result becomes
          // undecidable.
          if (a->ident(F::alias_f::name) == "*") unknown = true;
          names.insert(std::string(a->has_ident(F::alias_f::asname) ? a->ident(F::alias_f::asname) : a->ident(F::alias_f::name)));
        }
        continue;
      case Kind::ExceptHandler:
        if (n->has_ident(F::ExceptHandler_f::name)) names.insert(std::string(n->ident(F::ExceptHandler_f::name)));
        // Breaks instead of continuing, so that the handler's body is still searched; the match
        // patterns below do the same for their nested patterns.
        break;
      case Kind::MatchAs:
        if (n->has_ident(F::MatchAs_f::name)) names.insert(std::string(n->ident(F::MatchAs_f::name)));
        break;
      case Kind::MatchStar:
        if (n->has_ident(F::MatchStar_f::name)) names.insert(std::string(n->ident(F::MatchStar_f::name)));
        break;
      case Kind::MatchMapping:
        if (n->has_ident(F::MatchMapping_f::rest)) names.insert(std::string(n->ident(F::MatchMapping_f::rest)));
        break;
      default: break;
    }
    children.clear();
    pyast::child_nodes(n, &children);
    // Compound statements such as if, try and for open no scope, so their children are searched as
    // module level.
    for (size_t k = children.size(); k-- > 0;) stack.push_back(children[k]);
  }
  if (unknown) return std::nullopt;
  return names;
}

bool is_stale(const fs::path& path, const Json& entry) {
  if (!identifier(entry)) return false;
  Names names = names_of(path);
  // Unknown and Unreadable both end here as not stale, so a syntax error or a missing file never
  // triggers a rewrite.
  if (names.state != Names::State::Set) return false;
  return !names.names.count(entry.get<std::string>());
}

std::optional<std::string> redetect(const fs::path& figures_dir, const std::string& script) {
  auto real = envpaths::contained_path(figures_dir, script);
  if (!real) return std::nullopt;
  std::vector<std::string> candidates;
  Json info = discover::analyze_script(*real, figures_dir);
  // The analysis result goes in first and only the front is returned, so probed candidates decide
  // only when the analysis names no entry.
  if (info.is_object() && info.contains("entry")) candidates.push_back(info["entry"].get<std::string>());
  if (auto wide = discover::probe_entry_candidates(*real)) {
    for (const auto& c : *wide)
      if (std::find(candidates.begin(), candidates.end(), c) == candidates.end()) candidates.push_back(c);
  }
  if (candidates.empty()) return std::nullopt;
  return candidates.front();
}

std::optional<Json> diagnose(const fs::path& figures_dir, const std::string& script, const Json& entry) {
  auto real = envpaths::contained_path(figures_dir, script);
  if (!real || !is_stale(*real, entry)) return std::nullopt;
  auto suggested = redetect(figures_dir, script);
  return Json{{"registered", entry.is_string() ? entry.get<std::string>() : entry.dump()},
              {"suggested", suggested ? Json(*suggested) : Json(nullptr)}};
}

std::map<std::string, std::string> reconcile(const fs::path& figures_dir, const std::optional<std::string>& script) {
  std::map<std::string, std::string> changes;
  try {
    auto names_to_check = [&](const Json& data) {
      std::vector<std::string> out;
      if (script) {
        out.push_back(*script);
      } else {
        for (const auto& [k, v] : data["scripts"].items()) out.push_back(k);
      }
      return out;
    };
    auto stale_here = [&](const Json& scripts, const std::string& name) { return stale_in(figures_dir, scripts, name); };
    // First look, without the project mutex and on cached data: when nothing is stale, the call
    // ends without locking or writing.
    auto quick = quick_registry(figures_dir);
    if (!quick) return changes;
    bool any = false;
    for (const auto& name : names_to_check(*quick)) any = any || stale_here((*quick)["scripts"], name);
    if (!any) return changes;

    std::lock_guard<std::recursive_mutex> lock(projectmutex::project_mutex(figures_dir));
    // Read again under the mutex, past the cache, because another thread may have rewritten the
    // registry since the first look. Staleness is then judged afresh for each name.
    auto data = read_registry(figures_dir);
    if (!data) return changes;
    Json& scripts = (*data)["scripts"];
    for (const auto& name : names_to_check(*data)) {
      if (!stale_here(scripts, name)) continue;
      auto fresh = redetect(figures_dir, name);
      // With no usable replacement the registration keeps its stale entry and is left out of the
      // result.
      if (!fresh || !registry::valid_entry(*fresh)) continue;
      scripts[name]["entry"] = *fresh;
      changes[name] = *fresh;
    }
    if (!changes.empty()) discover::write_config(figures_dir, *data);
  } catch (const std::exception&) {
    // A throw, for instance while writing, must not report replacements that may not have reached
    // the disk.
    changes.clear();
  }
  return changes;
}

bool may_reconcile(const fs::path& figures_dir, const std::string& script) {
  try {
    auto quick = quick_registry(figures_dir);
    return quick && stale_in(figures_dir, (*quick)["scripts"], script);
  } catch (const std::exception&) {
    return true;
  }
}

std::optional<std::string> effective_entry(const fs::path& figures_dir, const std::string& script,
                                           const std::optional<std::string>& entry) {
  if (!entry) return entry;
  auto real = envpaths::contained_path(figures_dir, script);
  // Checked before the registry is consulted, so a fresh entry costs only the names lookup.
  if (!real || !is_stale(*real, *entry)) return entry;
  auto data = quick_registry(figures_dir);
  if (!data) return entry;
  const Json& scripts = (*data)["scripts"];
  if (!scripts.contains(script) || !scripts[script].is_object()) return entry;
  // An entry the caller chose itself, different from the registered one, is returned unchanged
  // even when stale; reconciling would replace another entry than the one asked about.
  if (entry_value(scripts[script]) != Json(*entry)) return entry;
  auto changed = reconcile(figures_dir, script);
  auto it = changed.find(script);
  // When reconcile replaced nothing, the caller gets its own entry back.
  return it == changed.end() ? entry : std::optional<std::string>(it->second);
}

}  // namespace quorvel::entryfresh
