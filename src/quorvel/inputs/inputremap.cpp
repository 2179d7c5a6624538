/*
 * Redirects paths that a script asks for to places a person has chosen: it derives a rule from the
 * requested and the chosen path, checks that the rule leads to something that exists, and stores
 * it in the project settings. A `file` rule maps one path, a `prefix` rule swaps the leading part
 * of many. Changes to the rules run under the project mutex and raise an in-memory generation,
 * which `landing` compares to refuse work begun under older rules. Separately, a fingerprint of
 * the rules is stored per registered script, so that `registration_stale` can tell when a
 * registration no longer fits.
 */
#include "quorvel/inputs/inputremap.h"

#include "core/strutil.h"
#include "quorvel/base/config.h"
#include "quorvel/base/envpaths.h"
#include "quorvel/http/errors.h"
#include "quorvel/project/common/projectmutex.h"
#include "quorvel/pyast/dump.h"
#include "quorvel/workers/runs/databinding.h"
#include "quorvel/workers/runs/execsetup.h"

#include <algorithm>
#include <chrono>
#include <map>

namespace quorvel::inputremap {

const std::vector<std::string> ERROR_CODES = {CODE_CHOSEN_INVALID, CODE_NOT_FOUND_IN_DIR, CODE_REQUESTED_INVALID,
                                              CODE_RULE_UNKNOWN, CODE_CHANGED};

namespace {

using execsetup::RemapParts;

// ---- generations -----------------------------------------------------------

std::mutex& table_lock() {
  static std::mutex m;
  return m;
}

// Has an entry only for projects whose rules changed in this process; the others stand at
// `base_generation()`. Its lock is taken after the project mutex when both are needed.
std::map<std::string, long long>& generations() {
  static std::map<std::string, long long> g;
  return g;
}

// Wall-clock milliseconds when the module was loaded: a restarted engine
// starts above every generation of the previous process.
long long base_generation() {
  static const long long base =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return base;
}
// The static inside `base_generation` would otherwise be set on the first call, which may come
// long after loading.
[[maybe_unused]] const long long g_base_at_load = base_generation();

// Raises the project's generation by one; called only under the project
// mutex.
void bump(const fs::path& root) {
  const std::string key = projectmutex::project_key(root);
  std::lock_guard<std::mutex> g(table_lock());
  auto it = generations().find(key);
  // With a base of 5000, the first change of a project stores 5001 and the next 5002.
  const long long now = it == generations().end() ? base_generation() : it->second;
  generations()[key] = now + 1;
}

// ---- settings --------------------------------------------------------------

Json settings_of(const fs::path& root) {
  // Settings that cannot be read, or are no object, count as empty, so readers see no rules
  // instead of an error.
  try {
    Json s = config::project_settings(root.string());
    return s.is_object() ? s : Json::object();
  } catch (const std::exception&) {
    return Json::object();
  }
}

Json stored_list(const fs::path& root) {
  Json s = settings_of(root);
  auto it = s.find(SETTINGS_KEY);
  if (it == s.end() || !it->is_object()) return Json::array();
  auto r = it->find("rules");
  return r != it->end() && r->is_array() ? *r : Json::array();
}

// The stored entries validated one by one, each keeping its `added_at`.
std::vector<Json> stored_entries(const fs::path& root) {
  // Entries that fail validation are skipped, and since `add_rule` and `remove_rule` write back
  // what this returns, they disappear from the settings at the next such change.
  std::vector<Json> out;
  for (const auto& e : stored_list(root)) {
    // Cleaned one at a time so that `clean[0]` is known to belong to `e`; cleaning the whole list
    // could drop entries and pair a rule with another one's `added_at`.
    Json clean = execsetup::clean_remap_rules(Json::array({e}));
    if (clean.empty()) continue;
    Json rule = clean[0];
    auto at = e.find("added_at");
    rule["added_at"] = at != e.end() && at->is_number() && !at->is_boolean() ? *at : Json(nullptr);
    out.push_back(std::move(rule));
  }
  return out;
}

void write_entries(const fs::path& root, const std::vector<Json>& entries) {
  // With no rules left the whole setting is written as null, including other keys inside it; the
  // merge below applies to a list that still has rules.
  if (entries.empty()) {
    config::set_project_settings(root.string(), Json{{SETTINGS_KEY, nullptr}});
    return;
  }
  Json kept = Json::object();
  Json s = settings_of(root);
  // Keys of the setting other than the rules are kept as they are.
  if (s.contains(SETTINGS_KEY) && s[SETTINGS_KEY].is_object()) kept = s[SETTINGS_KEY];
  Json list = Json::array();
  for (const auto& e : entries) list.push_back(e);
  kept["rules"] = list;
  config::set_project_settings(root.string(), Json{{SETTINGS_KEY, kept}});
}

std::string mark_key(const std::string& script, const std::string& config_id) {
  // A file name cannot contain a NUL, so script `a.py` with configuration `c1` gets a key that no
  // plain script path can equal.
  return config_id.empty() ? script : script + std::string(1, '\0') + config_id;
}

// ---- paths -----------------------------------------------------------------

// The text of any value as an error names it.
std::string text_of(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "None";
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  return core::dump_compact(v);
}

// POSIX normpath: "." and ".." folded, repeated and trailing slashes
// dropped, two leading slashes kept as POSIX allows.
std::string normpath(const std::string& path) {
  if (path.empty()) return ".";
  size_t initial = 0;
  // Exactly two leading slashes stay two, while three or more become one: `//a` stays `//a`,
  // `///a` becomes `/a`.
  if (path[0] == '/') initial = (path.size() > 1 && path[1] == '/' && (path.size() < 3 || path[2] != '/')) ? 2 : 1;
  std::vector<std::string> out;
  for (const auto& c : core::split(path, '/')) {
    if (c.empty() || c == ".") continue;
    // A `..` is kept only where a relative path has nothing left to fold: `../a/../b` gives
    // `../b`, while `/../a` gives `/a`. This works on the text alone and follows no links.
    if (c != ".." || (!initial && out.empty()) || (!out.empty() && out.back() == ".."))
      out.push_back(c);
    else if (!out.empty())
      out.pop_back();
  }
  std::string joined = std::string(initial, '/') + core::join(out, "/");
  return joined.empty() ? "." : joined;
}

bool is_folder(const fs::path& p) {
  // The overloads with an error code make an unreadable or missing path count as false here and in
  // the two helpers below, where the plain ones would throw.
  std::error_code ec;
  return fs::is_directory(p, ec);
}
bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

bool has_pattern(const std::string& s) { return s.find_first_of("*?[") != std::string::npos; }

// The requested string parsed, with its body (the segments without the
// root); refused as step B refuses it.
struct Requested {
  // `first` tells whether the path has a root; if so the root is segment 0 of `second` and `body`
  // starts at segment 1. Both lists end alike, so a tail of k body segments is also the last k of
  // `second`.
  RemapParts parts;
  std::vector<std::string> body;
};
[[noreturn]] void requested_invalid(const std::string& requested) {
  throw RemapError(CODE_REQUESTED_INVALID, "说不清脚本要的路径: " + pyast::repr_str(requested));
}
Requested parse_requested(const std::string& requested, bool root_only_is_invalid = true) {
  auto p = execsetup::remap_parts(requested);
  // A path ending in `..` gives no last name to look for in the chosen place.
  if (!p || p->second.empty() || p->second.back() == "..") requested_invalid(requested);
  Requested r{*p, {}};
  r.body.assign(p->second.begin() + (p->first ? 1 : 0), p->second.end());
  // Folder derivation passes false to get past this check with a path such as `/`, and then
  // decides about the empty body itself.
  if (r.body.empty() && root_only_is_invalid) requested_invalid(requested);
  return r;
}

std::string join_segments(const std::vector<std::string>& segs, size_t count) {
  return execsetup::join_parts(std::vector<std::string>(segs.begin(), segs.begin() + static_cast<long>(count)));
}

std::string tail_path(const std::vector<std::string>& body, size_t k) {
  // Needs k no greater than the size of `body`; for a, b, c and k = 2 it gives `b/c`.
  return core::join(std::vector<std::string>(body.end() - static_cast<long>(k), body.end()), "/");
}

Json rule_of(const std::string& kind, const std::string& from, const std::string& to) {
  return Json{{"kind", kind}, {"from", from}, {"to", to}};
}

std::optional<fs::path> kept_inside(const std::string& to, const std::string& target) {
  return envpaths::contained_path(fs::path(to), fs::path(target));
}

// The folder-entry derivation: the entry names a folder under (or as) the
// chosen folder.
Json derive_dir(const std::string& entry, const std::string& folder) {
  Requested r = parse_requested(entry, false);
  if (r.body.empty())
    throw RemapError(CODE_NOT_FOUND_IN_DIR, "这个文件夹里没有 " + entry, Json{{"name", entry}, {"path", folder}});
  const auto& segs = r.parts.second;
  // Longest tail first, so the match with the most shared segments wins. For `/old/data/raw` and
  // the folder `/new` holding `data/raw`, k = 3 fails and k = 2 hits, giving `/old` to `/new`. The
  // body is not empty here, so the unsigned k starts at 1 or more.
  for (size_t k = r.body.size(); k >= 1; --k) {
    auto c = envpaths::contained_path(fs::path(folder), fs::path(folder) / tail_path(r.body, k));
    if (c && is_folder(*c)) return rule_of("prefix", join_segments(segs, segs.size() - k), folder);
  }
  // No tail lies below the folder, so the folder itself may stand for the entry. A last name with
  // a dot inside looks like a file, and then the folder must bear the same name: `data.csv` and
  // `v1.2` count as such, `.cache` does not, as outer dots are stripped first.
  const std::string last = r.body.back();
  std::string core_name = last;
  while (!core_name.empty() && core_name.front() == '.') core_name.erase(0, 1);
  while (!core_name.empty() && core_name.back() == '.') core_name.pop_back();
  const bool file_like = core_name.find('.') != std::string::npos;
  // Folder names compare as the platform compares them (exactly, here).
  if (file_like && fs::path(folder).filename().string() != last)
    throw RemapError(CODE_NOT_FOUND_IN_DIR, "这个文件夹里没有 " + last, Json{{"name", last}, {"path", folder}});
  return rule_of("prefix", execsetup::join_parts(segs), folder);
}

}  // namespace

// ---- rules, generation and landing -----------------------------------------

Json rules_for(const fs::path& root) { return execsetup::clean_remap_rules(stored_list(root)); }

std::string fingerprint(const fs::path& root) { return execsetup::remap_fingerprint(rules_for(root)); }

// Reads without the project mutex; a caller that needs the generation to fit a set of rules uses
// `snapshot`.
long long generation(const fs::path& root) {
  const std::string key = projectmutex::project_key(root);
  std::lock_guard<std::mutex> g(table_lock());
  auto it = generations().find(key);
  return it == generations().end() ? base_generation() : it->second;
}

std::recursive_mutex& project_mutex(const fs::path& root) { return projectmutex::project_mutex(root); }

std::pair<long long, Json> snapshot(const fs::path& root) {
  // Rule changes hold the same mutex, so the generation and the rules returned belong together.
  std::lock_guard<std::recursive_mutex> g(project_mutex(root));
  return {generation(root), rules_for(root)};
}

void landing(const fs::path& root, const std::vector<std::optional<long long>>& generations,
             const std::function<void()>& block) {
  // Held through the check and the block, so no rule change can slip in between. The mutex is
  // recursive, so the block may itself call functions here that take it for the same project.
  std::lock_guard<std::recursive_mutex> g(project_mutex(root));
  const long long now = generation(root);
  // An unset generation is not compared. Work begun at 5001 when the project stands at 5002 throws
  // before the block has run.
  for (const auto& gen : generations)
    if (gen && *gen != now) throw http::RemapChanged::between(std::to_string(*gen), std::to_string(now));
  block();
}

void record_registration(const fs::path& root, const std::string& script, const std::string& config_id) {
  std::lock_guard<std::recursive_mutex> g(project_mutex(root));
  Json s = settings_of(root);
  // The marks of other scripts are read and written back together with the new one, which is why
  // the whole step runs under the mutex.
  Json marks = s.contains(REGISTERED_KEY) && s[REGISTERED_KEY].is_object() ? s[REGISTERED_KEY] : Json::object();
  marks[mark_key(script, config_id)] = fingerprint(root);
  config::set_project_settings(root.string(), Json{{REGISTERED_KEY, marks}});
}

bool registration_stale(const fs::path& root, const std::string& script, const std::string& config_id) {
  const std::string now = fingerprint(root);
  Json s = settings_of(root);
  // Without a mark there is nothing to compare, so a registration counts as stale only if the
  // present rules give a non-empty fingerprint.
  if (!s.contains(REGISTERED_KEY) || !s[REGISTERED_KEY].is_object()) return !now.empty();
  const Json& marks = s[REGISTERED_KEY];
  if (!config_id.empty()) {
    // The mark of the configuration decides if there is one; otherwise the script's own mark is
    // used, so `a.py` with `c1` falls back to `a.py`.
    auto it = marks.find(mark_key(script, config_id));
    if (it != marks.end()) return *it != Json(now);
  }
  auto it = marks.find(script);
  if (it == marks.end()) return !now.empty();
  return *it != Json(now);
}

Json state(const fs::path& root) {
  std::vector<Json> entries;
  long long gen;
  {
    // Only the entries and the generation are read under the mutex. The disk checks below come
    // after this scope, so a direct call does not hold up other threads during them; `add_rule`
    // and its siblings still hold the mutex from outside.
    std::lock_guard<std::recursive_mutex> g(project_mutex(root));
    entries = stored_entries(root);
    gen = generation(root);
  }
  Json rules = Json::array();
  for (auto& e : entries) {
    e["target_exists"] = present(fs::path(e["to"].get<std::string>()));
    rules.push_back(std::move(e));
  }
  return Json{{"rules", rules}, {"generation", gen}};
}

// Two rules have the same source when their kinds match and their `from` is equal as text or after
// parsing, so two spellings of one path replace each other. An empty `from` is treated as a
// relative path without segments; one that cannot be parsed equals only the identical text.
bool same_source(const Json& a, const Json& b) {
  if (core::json_str(a, "kind") != core::json_str(b, "kind")) return false;
  const std::string fa = core::json_str(a, "from"), fb = core::json_str(b, "from");
  if (fa == fb) return true;
  auto parsed = [](const std::string& f) -> std::optional<RemapParts> {
    if (f.empty()) return RemapParts{false, {}};
    return execsetup::remap_parts(f);
  };
  auto pa = parsed(fa), pb = parsed(fb);
  return pa && pb && *pa == *pb;
}

Json add_rule(const fs::path& root, const Json& rule) {
  Json clean = execsetup::clean_remap_rules(Json::array({rule}));
  if (clean.empty()) throw RemapError(CODE_REQUESTED_INVALID, "改指规则不合法");
  Json stamped = clean[0];
  stamped["added_at"] = core::now_seconds();
  std::lock_guard<std::recursive_mutex> g(project_mutex(root));
  std::vector<Json> kept;
  // An older rule for the same source is dropped and the new one goes to the end, which keeps the
  // list in the order of adding.
  for (auto& e : stored_entries(root))
    if (!same_source(e, stamped)) kept.push_back(std::move(e));
  kept.push_back(stamped);
  // Over the limit, the oldest rules go from the front: with one too many, just the first is
  // erased.
  if (kept.size() > execsetup::MAX_REMAP_RULES)
    kept.erase(kept.begin(), kept.end() - static_cast<long>(execsetup::MAX_REMAP_RULES));
  write_entries(root, kept);
  // Raised after the write, so a write that throws leaves the generation unchanged; still under
  // the mutex, so `snapshot` cannot see new rules with the old number.
  bump(root);
  return state(root);
}

Json remove_rule(const fs::path& root, const std::string& kind, const std::string& from) {
  const Json probe = Json{{"kind", kind}, {"from", from}};
  std::lock_guard<std::recursive_mutex> g(project_mutex(root));
  std::vector<Json> kept;
  bool dropped = false;
  for (auto& e : stored_entries(root)) {
    // An empty `kind` matches nothing and ends in the error below. An empty `from` is a real
    // source: `derive_location` produces it for relative patterns that begin with a wildcard.
    if (!kind.empty() && same_source(e, probe)) dropped = true;
    else kept.push_back(std::move(e));
  }
  if (!dropped) throw RemapError(CODE_RULE_UNKNOWN, "没有这条改指规则", Json{{"source", from}});
  write_entries(root, kept);
  bump(root);
  return state(root);
}

Json restore_raw(const fs::path& root, const Json& raw) {
  std::lock_guard<std::recursive_mutex> g(project_mutex(root));
  // Stored as given, without validation, because the readers clean the entries on each read.
  // Together with `raw_setting` it puts an earlier value back, null standing for no setting; the
  // generation still rises, since the rules may differ.
  config::set_project_settings(root.string(), Json{{SETTINGS_KEY, raw}});
  bump(root);
  return state(root);
}

Json raw_setting(const fs::path& root) {
  Json s = settings_of(root);
  return s.contains(SETTINGS_KEY) ? s[SETTINGS_KEY] : Json(nullptr);
}

// ---- deriving ---------------------------------------------------------------

std::string chosen_path(const Json& chosen) {
  const std::string shown = text_of(chosen);
  auto refuse = [&] {
    throw RemapError(CODE_CHOSEN_INVALID, "指认的位置必须是本机的绝对路径", Json{{"path", shown}});
  };
  // `refuse` throws, so the conversion to a string below is reached only with a string.
  if (!chosen.is_string()) refuse();
  const std::string c = chosen.get<std::string>();
  if (c.find('\0') != std::string::npos || c.empty() || c[0] != '/') refuse();
  // Normalised as text without asking the disk: `/a/b/../c/` becomes `/a/c`. Whether the place
  // exists is for the callers to test.
  return normpath(c);
}

Json derive(const std::string& requested, const Json& chosen, bool chosen_is_dir) {
  Requested r = parse_requested(requested);
  const std::string c = chosen_path(chosen);
  const auto& segs = r.parts.second;
  const std::string name = r.body.back();
  Json rule;
  if (chosen_is_dir) {
    if (!is_folder(c)) throw RemapError(CODE_CHOSEN_INVALID, "不是文件夹: " + c, Json{{"path", c}});
    // Tries the longest tail first and accepts only a regular file. For `data/a.csv` and the
    // folder `/new` holding just `a.csv`, k = 2 fails and k = 1 gives the prefix `data` to `/new`.
    for (size_t k = r.body.size(); k >= 1 && rule.is_null(); --k) {
      auto cand = envpaths::contained_path(fs::path(c), fs::path(c) / tail_path(r.body, k));
      if (cand && is_regular(*cand)) rule = rule_of("prefix", join_segments(segs, segs.size() - k), c);
    }
    if (rule.is_null())
      throw RemapError(CODE_NOT_FOUND_IN_DIR, "这个文件夹里没有 " + name, Json{{"name", name}, {"path", c}});
  } else {
    if (!is_regular(c)) throw RemapError(CODE_CHOSEN_INVALID, "不是文件: " + c, Json{{"path", c}});
    auto cp = execsetup::remap_parts(c);
    std::vector<std::string> chosen_segs;
    if (cp) chosen_segs.assign(cp->second.begin() + (cp->first ? 1 : 0), cp->second.end());
    size_t k = 0;
    // Counts the trailing segments that both paths share. `/old/proj/data/a.csv` and
    // `/new/data/a.csv` share two, which gives the prefix `/old/proj` to `/new`, so neighbouring
    // files are redirected as well.
    while (k < r.body.size() && k < chosen_segs.size() &&
           r.body[r.body.size() - 1 - k] == chosen_segs[chosen_segs.size() - 1 - k])
      ++k;
    // Not even the file name agrees, so no prefix can lead there and the rule maps this one path.
    if (k == 0) {
      rule = rule_of("file", requested, c);
    } else {
      fs::path to(c);
      // Goes up one folder for each shared segment: from `/new/data/a.csv` with k = 2 to `/new`.
      for (size_t i = 0; i < k; ++i) to = to.parent_path();
      rule = rule_of("prefix", join_segments(segs, segs.size() - k), to.string());
    }
  }
  // Self-check: the rule must land the requested string on an existing file.
  std::optional<std::string> target = execsetup::remap_target(Json::array({rule}), requested);
  // A target outside the rule's own folder is treated as no target.
  if (target && !kept_inside(rule["to"].get<std::string>(), *target)) target.reset();
  // With a chosen file, a prefix that fails the check can give way to a rule for exactly that
  // file. A chosen folder names no single file, so there the error below follows.
  if (!target && !chosen_is_dir) {
    rule = rule_of("file", requested, c);
    target = c;
  }
  if (!target || !is_regular(*target))
    throw RemapError(CODE_NOT_FOUND_IN_DIR, "推出的规则落不到这个文件上", Json{{"name", name}, {"path", c}});
  return rule;
}

Json rule_for_choice(const Json& requested, const Json& chosen, const Json& kind) {
  std::string k = kind.is_string() ? kind.get<std::string>() : "";
  // A path that does not exist counts as a file here, and `derive` then refuses it as not being
  // one.
  if (k == "auto") k = chosen.is_string() && is_folder(chosen.get<std::string>()) ? "dir" : "file";
  if (!requested.is_string() || !chosen.is_string() || (k != "file" && k != "dir"))
    throw RemapError(CODE_REQUESTED_INVALID, "需要 requested、chosen 与 chosen_kind（file / dir）");
  return derive(requested.get<std::string>(), chosen, k == "dir");
}

std::pair<Json, Json> link(const fs::path& root, const Json& requested, const Json& chosen, const Json& kind) {
  Json rule = rule_for_choice(requested, chosen, kind);
  const std::string req = requested.get<std::string>();
  // A derived rule that an older file rule or a longer prefix would
  // overrule becomes a file rule to the same target.
  if (auto expected = execsetup::remap_target(Json::array({rule}), req)) {
    // Rebuilds the list as `add_rule` will leave it, with the same source removed and the new rule
    // last, and asks where the request would land. If an older rule still leads it elsewhere, the
    // new prefix would have no effect on this request.
    Json current = Json::array();
    for (const auto& r : rules_for(root))
      if (!same_source(r, rule)) current.push_back(r);
    current.push_back(rule);
    if (execsetup::remap_target(current, req) != expected) rule = rule_of("file", req, normpath(*expected));
  }
  Json st = add_rule(root, rule);
  return {rule, st};
}

Json derive_location(const std::string& entry, const Json& chosen, bool chosen_is_dir) {
  const std::string c = chosen_path(chosen);
  if (has_pattern(entry)) {
    Requested r = parse_requested(entry, false);
    const auto& segs = r.parts.second;
    size_t first = 0;
    while (first < segs.size() && !has_pattern(segs[first])) ++first;
    std::vector<std::string> head(segs.begin(), segs.begin() + static_cast<long>(first));
    // A rooted pattern whose wildcard follows directly after the root has just the root as its
    // head, and a rule from there would redirect every absolute path.
    if (r.parts.first && head.size() < 2) requested_invalid(entry);
    // A chosen file stands for the folder it lies in.
    const std::string folder = chosen_is_dir ? c : fs::path(c).parent_path().string();
    if (!is_folder(folder)) throw RemapError(CODE_CHOSEN_INVALID, "不是文件夹: " + folder, Json{{"path", folder}});
    // A relative pattern such as `*.csv` has no head, so its rule puts the folder in front of
    // relative paths.
    Json rule = head.empty() ? rule_of("prefix", "", folder) : derive_dir(execsetup::join_parts(head), folder);
    const std::string name = core::join(std::vector<std::string>(segs.begin() + static_cast<long>(first), segs.end()), "/");
    auto target = execsetup::remap_target(Json::array({rule}), entry);
    // The rule is accepted only if the redirected pattern matches something inside the chosen
    // folder.
    if (!target || !glob_has_match(*target, fs::path(rule["to"].get<std::string>())))
      throw RemapError(CODE_NOT_FOUND_IN_DIR, "这个文件夹里没有 " + name, Json{{"name", name}, {"path", folder}});
    return rule;
  }
  if (!chosen_is_dir) return derive(entry, chosen, false);
  if (!is_folder(c)) throw RemapError(CODE_CHOSEN_INVALID, "不是文件夹: " + c, Json{{"path", c}});
  try {
    // The entry is first taken as a file within the folder. Only when that finds nothing is it
    // tried as a folder below; other errors go to the caller.
    return derive(entry, chosen, true);
  } catch (const RemapError& e) {
    if (e.code() != CODE_NOT_FOUND_IN_DIR) throw;
  }
  Json rule = derive_dir(entry, c);
  auto target = execsetup::remap_target(Json::array({rule}), entry, true);
  std::optional<fs::path> kept;
  if (target) kept = kept_inside(rule["to"].get<std::string>(), *target);
  // As with files, the rule must lead to an existing folder that lies within the chosen one.
  if (!kept || !is_folder(*kept)) throw RemapError(CODE_NOT_FOUND_IN_DIR, "推出的规则落不到这个文件夹上", Json{{"path", c}});
  return rule;
}

bool glob_has_match(const std::string& pattern, const std::optional<fs::path>& root) {
  try {
    std::string p = pattern;
    std::replace(p.begin(), p.end(), '\\', '/');
    const bool recursive = p.find("**") != std::string::npos;
    // A new budget for each call limits the walk. Only the result `found` counts, so a walk that
    // ends in any other way reads as no match.
    databinding::ScanBudget budget;
    if (root) {
      std::error_code ec;
      const fs::path real = fs::canonical(*root, ec);
      if (ec) return false;
      std::string rel = p;
      if (!p.empty() && p[0] == '/') {
        // Taken relative to the root as text, the root as given or resolved.
        std::string r = normpath(root->string());
        std::string rr = real.string();
        std::string q = normpath(p);
        // `normpath` drops a trailing slash, so it is put back to keep the pattern's form.
        if (!p.empty() && p.back() == '/') q += "/";
        if (core::starts_with(q, r + "/")) rel = q.substr(r.size() + 1);
        else if (core::starts_with(q, rr + "/")) rel = q.substr(rr.size() + 1);
        else return false;
      }
      return databinding::glob_hit(rel, real, real, recursive, false, budget) == "found";
    }
    // Without a root the bounded matcher walks from the pattern's fixed
    // part, a relative one from the working folder.
    const fs::path base = !p.empty() && p[0] == '/' ? fs::path("/") : fs::current_path();
    return databinding::glob_hit(p, base, fs::path("/"), recursive, false, budget) == "found";
  } catch (const std::exception&) {
    return false;
  }
}

// Patterns go to the bounded matcher and plain paths to a direct test. With a root, a path that
// `contained_path` does not accept counts as missing, even if it exists on disk; an empty path or
// an exception gives false too.
bool location_exists(const std::string& path, const std::optional<fs::path>& root) {
  try {
    if (path.empty()) return false;
    if (has_pattern(path)) return glob_has_match(path, root);
    if (root) {
      auto c = envpaths::contained_path(*root, fs::path(path));
      return c && present(*c);
    }
    return present(fs::path(path));
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace quorvel::inputremap
