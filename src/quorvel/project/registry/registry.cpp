/*
 * Turns the registry JSON into an indexed snapshot and answers lookups from it. `load` picks the
 * file, checks its bytes and parses them; `load_data` validates and cleans each script entry,
 * settles conflicts between scripts, and swaps the finished snapshot in under the mutex. Readers
 * take a shared pointer to the current snapshot and work without the lock, so a reload does not
 * disturb a lookup in progress. Broken entries, costs and stems reject the whole load, while bad
 * artifact and alias rows are dropped silently.
 */
#include "quorvel/project/registry/registry.h"

#include "core/atomicio.h"
#include "quorvel/pyast/dump.h"
#include "quorvel/pyast/unicode.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <unordered_map>

namespace quorvel::registry {

const std::vector<std::string> VALID_COSTS = {"heavy", "light", "medium"};

namespace {

std::string slashes(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// Python's str() of a JSON value (notes kept as text).
std::string py_text(const Json& v, bool nested = false) {
  switch (v.type()) {
    case Json::value_t::null: return nested ? "None" : "";
    case Json::value_t::boolean: return v.get<bool>() ? "True" : "False";
    case Json::value_t::string: return nested ? pyast::repr_str(v.get<std::string>()) : v.get<std::string>();
    case Json::value_t::number_float: return core::python_float_repr(v.get<double>());
    case Json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ", ";
        first = false;
        out += py_text(item, true);
      }
      return out + "]";
    }
    case Json::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (const auto& [k, item] : v.items()) {
        if (!first) out += ", ";
        first = false;
        out += pyast::repr_str(k) + ": " + py_text(item, true);
      }
      return out + "}";
    }
    // Integers end up here, since their JSON text and Python text agree.
    default: return v.dump();
  }
}

// The file-name stem of a normalised path: without its last suffix, a name
// whose only dot is its first character kept whole.
std::string file_stem(const std::string& rel) {
  std::string name = rel.substr(rel.rfind('/') == std::string::npos ? 0 : rel.rfind('/') + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name.substr(0, dot);
}

bool is_member(const std::vector<std::string>& stems, const std::string& s) {
  return std::find(stems.begin(), stems.end(), s) != stems.end();
}

// stat follows links, so a link to a regular file counts; a folder or a failed stat does not.
bool regular_file(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

bool valid_entry(const Json& entry) {
  if (!entry.is_string()) return false;
  const std::string s = entry.get<std::string>();
  if (s == INLINE_ENTRY) return true;
  return pyast::is_identifier(s);
}

bool empty_value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return true;
    case Json::value_t::boolean: return !v.get<bool>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return v.get<long long>() == 0;
    case Json::value_t::number_float: return v.get<double>() == 0.0;
    case Json::value_t::string: return v.get<std::string>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return v.empty();
    default: return false;
  }
}

std::string quoted(const Json& v) {
  if (v.is_string()) return pyast::repr_str(v.get<std::string>());
  return py_text(v, true);
}

fs::path registry_path(const fs::path& figures_dir) { return figures_dir / REGISTRY_NAME; }

// The current name wins when both files exist. A folder bearing the current name is passed over,
// so the legacy file can still be found.
std::optional<fs::path> existing_registry_path(const fs::path& figures_dir) {
  for (const char* name : {REGISTRY_NAME, LEGACY_REGISTRY_NAME}) {
    fs::path p = figures_dir / name;
    if (regular_file(p)) return p;
  }
  return std::nullopt;
}

// Keeps the rows whose value is one of the script's own stems, with the path written with forward
// slashes. Two spellings may then meet: `a\b.pdf` -> `p` and `a/b.pdf` -> `q` contradict each
// other, so the path is removed. If both name `p`, one row remains.
Json clean_artifacts(const Json& raw, const std::vector<std::string>& stems) {
  Json out = Json::object();
  if (!raw.is_object()) return out;
  std::set<std::string> dropped;
  for (const auto& [key, value] : raw.items()) {
    if (key.empty() || !value.is_string() || !is_member(stems, value.get<std::string>())) continue;
    const std::string path = slashes(key);
    if (dropped.count(path)) continue;
    if (out.contains(path)) {
      if (out[path] != value) {
        out.erase(path);
        // Remembering the path stops a third spelling from bringing it back after the removal.
        dropped.insert(path);
      }
      continue;
    }
    out[path] = value;
  }
  return out;
}

// An alias survives when it is the single saved name for its stem, which lets `display_name` map a
// stem back to one name. With `p1` -> `s` and `p2` -> `s`, both go.
Json clean_stem_aliases(const Json& raw, const std::vector<std::string>& stems) {
  Json out = Json::object();
  if (!raw.is_object()) return out;
  std::map<std::string, std::string> rows;  // ordered by code point (UTF-8 byte order)
  std::map<std::string, int> targets;
  for (const auto& [saved, value] : raw.items()) {
    if (saved.empty() || !value.is_string()) continue;
    const std::string stem = value.get<std::string>();
    // A name aliased to itself is skipped before the counting, so `t` -> `t` does not spoil a real
    // alias `p` -> `t`.
    if (!is_member(stems, stem) || stem == saved) continue;
    rows[saved] = stem;
  }
  for (const auto& [saved, stem] : rows) targets[stem]++;
  for (const auto& [saved, stem] : rows)
    if (targets[stem] == 1) out[saved] = stem;
  return out;
}

Json unambiguous_artifacts(const std::vector<Json>& per_script) {
  std::unordered_map<std::string, int> claims;
  // The pointers refer to values inside `per_script`, which outlives them. This list also keeps
  // the order in which paths first appear, which the unordered map would lose.
  std::vector<std::pair<std::string, const Json*>> first;
  for (const auto& table : per_script) {
    if (!table.is_object()) continue;
    for (const auto& [path, stem] : table.items()) {
      // Claims are counted in full before anything is emitted, so a path claimed by three scripts
      // is dropped just like one claimed by two.
      if (claims[path]++ == 0) first.emplace_back(path, &stem);
    }
  }
  Json out = Json::object();
  for (const auto& [path, stem] : first)
    if (claims[path] == 1) core::append_new_member(out, path, *stem);
  return out;
}

// Starting with an empty snapshot means readers have no null pointer to handle before the first
// load.
Registry::Registry() : snap_(std::make_shared<Snapshot>()) {}

// The lock covers just the pointer copy. The returned pointer keeps its snapshot alive even if a
// reload replaces it meanwhile.
std::shared_ptr<const Registry::Snapshot> Registry::snap() const {
  std::lock_guard<std::mutex> lock(mu_);
  return snap_;
}

fs::path Registry::load(const fs::path& figures_dir) {
  auto existing = existing_registry_path(figures_dir);
  // With neither file present, the path falls back to the current name, which the not-found
  // message then shows.
  const fs::path path = existing ? *existing : registry_path(figures_dir);
  std::string bytes;
  {
    std::error_code ec;
    struct stat st;
    // Other stat failures, such as a denied permission, go on to the read, whose system error
    // becomes InvalidRegistry instead of RegistryNotFound.
    if (::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
      throw RegistryNotFound("注册表不存在: " + path.string());
    }
    try {
      bytes = atomicio::read_file(path);
    } catch (const std::system_error& e) {
      throw InvalidRegistry("注册表无法读取: " + path.string() + ": " + std::strerror(e.code().value()));
    }
  }
  Json data;
  // A BOM is valid UTF-8, so the encoding check below would let it through; it needs its own
  // refusal.
  if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    throw InvalidRegistry("注册表不是合法 JSON: " + path.string() +
                          ": Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)");
  }
  if (!core::is_valid_utf8(bytes)) {
    throw InvalidRegistry("注册表不是合法 JSON: " + path.string() + ": 'utf-8' codec can't decode the bytes");
  }
  try {
    data = core::parse_json(bytes);
  } catch (const core::JsonParseError& e) {
    throw InvalidRegistry("注册表不是合法 JSON: " + path.string() + ": " + e.what());
  }
  load_data(data, path.string());
  return path;
}

// All work happens on a private `next`, and each throw comes before the swap at the end, so a
// refused load leaves the previous snapshot in use.
void Registry::load_data(const Json& data, const std::string& source) {
  if (!data.is_object() || !data.contains("scripts") || !data["scripts"].is_object()) {
    throw InvalidRegistry("注册表缺少 scripts 表: " + source);
  }
  auto next = std::make_shared<Snapshot>();
  next->source = source;
  std::vector<Json> kept_artifacts;
  for (const auto& [script, entry] : data["scripts"].items()) {
    if (!entry.is_object()) throw InvalidRegistry(source + ": " + script + " 的配置必须是对象");
    const Json e = entry.contains("entry") ? entry["entry"] : Json("main");
    if (!valid_entry(e)) {
      throw InvalidRegistry(source + ": " + script + " entry 非法: " + quoted(e) +
                            "（入口函数名，或 '__main__' 表示内联脚本）");
    }
    const Json cost = entry.contains("cost") ? entry["cost"] : Json("medium");
    if (!cost.is_string() || !is_member(VALID_COSTS, cost.get<std::string>())) {
      throw InvalidRegistry(source + ": " + script + " cost 非法: " + quoted(cost) +
                            "（可选 ['heavy', 'light', 'medium']）");
    }
    std::vector<std::string> stems;
    const Json raw_stems = entry.contains("stems") ? entry["stems"] : Json(nullptr);
    if (!empty_value(raw_stems)) {
      if (!raw_stems.is_array()) throw InvalidRegistry(source + ": " + script + " stems 必须是字符串列表");
      // All items are type-checked before one is indexed, so `["Fig1", "Fig1", 2]` reports the
      // wrong type, not the duplicate.
      for (const auto& s : raw_stems) {
        if (!s.is_string()) throw InvalidRegistry(source + ": " + script + " stems 必须是字符串列表");
      }
      for (const auto& s : raw_stems) {
        const std::string stem = s.get<std::string>();
        // The index spans all scripts read so far, this one included, so a stem repeated within a
        // single list is refused too.
        if (auto owner = next->index.find(stem); owner != next->index.end()) {
          throw InvalidRegistry("stem 重复注册: " + stem + " (" + owner->second + " vs " + script + ")");
        }
        next->index.emplace(stem, script);
        stems.push_back(stem);
      }
    }
    // Exactly one table is pushed per script, even an empty one, because the second pass below
    // pairs tables and scripts by position.
    kept_artifacts.push_back(clean_artifacts(entry.contains("artifacts") ? entry["artifacts"] : Json(nullptr), stems));
    Json cleaned = Json::object();
    // These four members are written for each script; the readers index them without checking that
    // they exist.
    cleaned["entry"] = e;
    cleaned["cost"] = cost;
    cleaned["notes"] = entry.contains("notes") ? py_text(entry["notes"]) : std::string();
    cleaned["stems"] = stems;
    Json aliases = clean_stem_aliases(entry.contains("stem_aliases") ? entry["stem_aliases"] : Json(nullptr), stems);
    if (!aliases.empty()) cleaned["stem_aliases"] = aliases;
    // (The keys of a JSON object are distinct: the member is new.)
    core::append_new_member(next->scripts, script, std::move(cleaned));
  }
  next->artifacts = unambiguous_artifacts(kept_artifacts);
  for (const auto& [path, stem] : next->artifacts.items()) next->artifact_index.emplace(path, stem.get<std::string>());
  // Needs the complete `artifact_index`: a path that is fine within one script may be claimed by
  // another. Each entry then keeps its surviving rows alone. The record pointers are also taken
  // here, after the last script was appended, since growing `scripts` could move its entries.
  size_t k = 0;
  for (auto it = next->scripts.begin(); it != next->scripts.end(); ++it, ++k) {
    Json own = Json::object();
    for (const auto& [path, stem] : kept_artifacts[k].items())
      if (next->artifact_index.count(path)) core::append_new_member(own, path, stem);
    if (!own.empty()) (*it)["artifacts"] = std::move(own);
    next->records[it.key()] = &*it;
  }
  // The counter is shared by all Registry instances, so two loads get different numbers even in
  // different registries. An instance that has loaded nothing reports 0.
  static std::atomic<unsigned long long> loads{0};
  next->generation = ++loads;
  std::lock_guard<std::mutex> lock(mu_);
  snap_ = std::move(next);
}

// A registry whose `scripts` table is empty counts as not loaded, even after a successful load.
bool Registry::loaded() const { return !snap()->scripts.empty(); }
std::string Registry::source() const { return snap()->source; }

const Json* Registry::Snapshot::record(const std::string& script) const {
  auto it = records.find(script);
  return it == records.end() ? nullptr : it->second;
}

std::optional<Json> Registry::for_stem(const std::string& stem) const {
  auto s = snap();
  auto owner = s->index.find(stem);
  if (owner == s->index.end()) return std::nullopt;
  const std::string& script = owner->second;
  // The dereference relies on an invariant of the snapshot: each owner in `index` has an entry in
  // `records`. Both must come from the same `s`.
  const Json& e = *s->record(script);
  return Json{{"script", script}, {"entry", e["entry"]}, {"cost", e["cost"]}, {"notes", e["notes"]}};
}

std::optional<Json> Registry::for_artifact(const std::string& rel) const {
  const std::string stem = artifact_stem(rel);
  auto info = for_stem(stem);
  if (!info) return std::nullopt;
  (*info)["stem"] = stem;
  return info;
}

// An explicit artifact row decides first; otherwise the file name does. With only `sub/panel.pdf`
// -> `panel-2` recorded, `sub\panel.png` finds no row and yields `panel`. The result need not be a
// registered stem.
std::string Registry::artifact_stem(const std::string& rel) const {
  auto s = snap();
  const std::string path = slashes(rel);
  if (auto it = s->artifact_index.find(path); it != s->artifact_index.end()) {
    if (s->index.count(it->second)) return it->second;
  }
  return file_stem(path);
}

Json Registry::artifacts_of(const std::string& script) const {
  auto s = snap();
  Json out = Json::object();
  for (const auto& [path, stem] : s->artifacts.items()) {
    const std::string st = stem.get<std::string>();
    auto owner = s->index.find(st);
    if (owner != s->index.end() && owner->second == script) out[path] = stem;
  }
  return out;
}

std::vector<std::string> Registry::all_scripts() const {
  std::vector<std::string> out;
  for (const auto& [k, v] : snap()->scripts.items()) out.push_back(k);
  return out;
}

Json Registry::stem_aliases_of(const std::string& script) const {
  auto s = snap();
  const Json* rec = s->record(script);
  if (!rec) return Json::object();
  return rec->value("stem_aliases", Json::object());
}

// Cleaning left at most one alias per stem, so the first match is the only one. An unknown or
// unaliased stem comes back unchanged.
std::string Registry::display_name(const std::string& stem) const {
  auto s = snap();
  auto owner = s->index.find(stem);
  if (owner == s->index.end()) return stem;
  const Json aliases = s->record(owner->second)->value("stem_aliases", Json::object());
  for (const auto& [saved, target] : aliases.items())
    if (target == stem) return saved;
  return stem;
}

// An unknown script and a script without stems both give an empty list.
std::vector<std::string> Registry::stems_of(const std::string& script) const {
  auto s = snap();
  const Json* rec = s->record(script);
  if (!rec) return {};
  return (*rec)["stems"].get<std::vector<std::string>>();
}

Json Registry::entries() const { return snap()->scripts; }

unsigned long long Registry::generation() const { return snap()->generation; }

std::shared_ptr<Registry> open_registry(const fs::path& figures_dir) {
  auto r = std::make_shared<Registry>();
  r->load(figures_dir);
  return r;
}

// Loads into a temporary Registry, so no shared instance changes. Backslashes in `script` are
// turned into slashes, but the registry's own script keys are compared as written.
std::vector<std::pair<std::string, std::string>> stem_aliases_for(const fs::path& figures_dir,
                                                                  const std::string& script) {
  try {
    Registry r;
    r.load(figures_dir);
    std::vector<std::pair<std::string, std::string>> out;
    const Json table = r.stem_aliases_of(slashes(script));
    for (const auto& [saved, stem] : table.items())
      out.emplace_back(saved, stem.get<std::string>());
    return out;
  } catch (const std::exception&) {
    return {};
  }
}

// The instance is created on first use and stays empty until some caller loads it.
Registry& default_registry() {
  static Registry instance;
  return instance;
}

}  // namespace quorvel::registry
