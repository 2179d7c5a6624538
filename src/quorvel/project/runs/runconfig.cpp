#include "quorvel/project/runs/runconfig.h"

#include <sys/stat.h>

#include "core/atomicio.h"
#include "core/hashing.h"
#include "core/log.h"
#include "core/makefolders.h"
#include "core/strutil.h"
#include "quorvel/base/config.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <mutex>
#include <system_error>

namespace quorvel::runconfig {

namespace {

constexpr const char* LOGGER = "quorvel.runconfig";

// Messages of the failure table (the HTTP layer sends them as `error`).
constexpr const char* MSG_NOT_A_LIST = "argv 必须是字符串数组（每个 token 一项）";
constexpr const char* MSG_NOT_A_STRING = "argv 的每一项都必须是字符串";
constexpr const char* MSG_TOO_MANY = "argv 的 token 太多";
constexpr const char* MSG_TOO_LONG = "argv 总长度超出上限";
constexpr const char* MSG_NUL = "argv 的 token 不能含 NUL 字符";
constexpr const char* MSG_WIRE_TOO_LONG = "argv 序列化后超出载荷长度上限";
constexpr const char* MSG_UNREADABLE_FILE =
    "这个项目的运行参数记录读不出来（文件损坏或无法访问）；为避免用错参数出图，已停止运行";
constexpr const char* MSG_MALFORMED = "这个项目的运行参数记录已损坏（格式不对）；为避免用错参数出图，已停止运行";
constexpr const char* MSG_NEWER = "这份运行配置是更新版本的 Quorvel 写的，当前版本读不懂";
constexpr const char* MSG_MALFORMED_REF = "没有这条运行配置";
constexpr const char* MSG_NOT_HERE =
    "这台机器上没有这张图当初用的运行参数（可能来自另一台机器，或登记已清理）；请重新输入参数后再运行";
constexpr const char* MSG_SCRIPT_MISMATCH = "这条运行配置不属于这个脚本";
constexpr const char* MSG_SECRET = "这次运行含敏感参数，没有保存；请重新输入后再运行";

// One lock for every store and the secret table; re-entrant, since
// amend_launch_records calls its caller's function under it.
std::recursive_mutex& store_lock() {
  static std::recursive_mutex m;
  return m;
}

// (project identity, reference) -> tokens of a sensitive configuration.
std::map<std::pair<std::string, std::string>, Tokens>& secrets() {
  static std::map<std::pair<std::string, std::string>, Tokens> table;
  return table;
}

[[noreturn]] void malformed() { throw RunConfigUnreadable(MSG_MALFORMED, "malformed_store"); }

// The four sections as read.
struct Store {
  Json configs = Json::object();
  Json defaults = Json::object();
  Json launches = Json::object();
  Json captures = Json::object();
};

bool whole_number(const Json& v) { return v.is_number_integer(); }  // nlohmann keeps booleans apart

bool finite_number(const Json& v) {
  if (v.is_number_integer()) return true;
  return v.is_number_float() && std::isfinite(v.get<double>());
}

bool string_array(const Json& v) {
  if (!v.is_array()) return false;
  for (const auto& x : v)
    if (!x.is_string()) return false;
  return true;
}

void check_config(const std::string& ref, const Json& rec) {
  if (!valid_reference(Json(ref)) || !rec.is_object()) malformed();
  if (!rec.contains("script") || !rec["script"].is_string()) malformed();
  if (!rec.contains("source") || !rec["source"].is_string()) malformed();
  if (!rec.contains("sensitive") || !rec["sensitive"].is_boolean()) malformed();
  if (!rec.contains("created_at") || !finite_number(rec["created_at"])) malformed();
  const Json argv = rec.value("argv", Json(nullptr));
  if (rec["sensitive"].get<bool>()) {
    if (!argv.is_null()) malformed();
    return;
  }
  if (!argv.is_array() || argv.empty()) malformed();
  try {
    validate_argv(argv);
  } catch (const http::RunConfigError&) {
    malformed();
  }
}

bool valid_history(const Json& h) {
  if (!h.is_object() || !h.contains("runs") || !h["runs"].is_object()) return false;
  for (const auto& [ref, stems] : h["runs"].items())
    if ((!ref.empty() && !valid_reference(Json(ref))) || !string_array(stems)) return false;
  if (!h.contains("legacy_stems") || !string_array(h["legacy_stems"])) return false;
  if (h.contains("discovered") && !string_array(h["discovered"])) return false;
  return true;
}

Json parse_store_text(const std::string& text) {
  if (!core::is_valid_utf8(text)) throw RunConfigUnreadable(MSG_UNREADABLE_FILE, "unreadable_file");
  Json j;
  try {
    j = core::parse_json(text);
  } catch (const std::exception&) {
    malformed();
  }
  if (!j.is_object()) malformed();
  return j;
}

// Reads the store (empty when there is none); throws the read errors.
Store read_store(const fs::path& path) {
  std::string text;
  try {
    text = atomicio::read_file(path);
  } catch (const std::system_error& e) {
    const int err = e.code().value();
    if (e.code().category() == std::generic_category() || e.code().category() == std::system_category())
      if (err == ENOENT || err == ENOTDIR) return {};
    throw RunConfigUnreadable(MSG_UNREADABLE_FILE, "unreadable_file");
  }
  Json j = parse_store_text(text);
  if (j.contains("version")) {
    const Json& v = j["version"];
    // A newer format is never reported as damaged: this test comes first.
    if (whole_number(v) && v.get<double>() > FORMAT_VERSION) throw RunConfigUnsupported(MSG_NEWER, "newer_format");
    if (!whole_number(v) || v.get<double>() < 1) malformed();
  }
  Store s;
  if (j.contains("configs")) {
    if (!j["configs"].is_object()) malformed();
    for (const auto& [ref, rec] : j["configs"].items()) check_config(ref, rec);
    s.configs = std::move(j["configs"]);
  }
  if (j.contains("defaults")) {
    if (!j["defaults"].is_object()) malformed();
    for (const auto& [script, ref] : j["defaults"].items())
      if (!valid_reference(ref)) malformed();
    s.defaults = std::move(j["defaults"]);
  }
  if (j.contains("launches") && j["launches"].is_object())
    for (const auto& [script, rec] : j["launches"].items())
      if (valid_launch_record(rec)) s.launches[script] = rec;
  if (j.contains("captures") && j["captures"].is_object())
    for (const auto& [script, h] : j["captures"].items())
      if (valid_history(h)) s.captures[script] = h;
  return s;
}

// The store names the user's projects and holds their tokens: owner-only,
// in an owner-only folder.
void write_store(const fs::path& path, const Store& s) {
  if (!fs::is_directory(path.parent_path())) {
    core::makefolders::make(path.parent_path());
    ::chmod(path.parent_path().c_str(), 0700);
  }
  Json out = Json::object();
  out["version"] = FORMAT_VERSION;
  out["configs"] = s.configs;
  out["defaults"] = s.defaults;
  if (!s.launches.empty()) out["launches"] = s.launches;
  if (!s.captures.empty()) out["captures"] = s.captures;
  atomicio::write_bytes(path, atomicio::dumps_json(out), 0600);
}

Tokens tokens_of(const Json& argv) {
  Tokens out;
  for (const auto& t : argv) out.push_back(t.get<std::string>());
  return out;
}

Json token_array(const Tokens& argv) {
  Json a = Json::array();
  for (const auto& t : argv) a.push_back(t);
  return a;
}

double created_of(const Json& rec) {
  const Json& c = rec.contains("created_at") ? rec["created_at"] : Json(0);
  return c.is_number() ? c.get<double>() : 0;
}

RunConfig config_of(const std::string& identity, const std::string& ref, const Json& rec) {
  RunConfig c;
  c.id = ref;
  c.script = rec["script"].get<std::string>();
  c.sensitive = rec["sensitive"].get<bool>();
  c.source = rec["source"].get<std::string>();
  if (c.source.empty()) c.source = "user";
  c.created_at = created_of(rec);
  if (c.sensitive) {
    auto it = secrets().find({identity, ref});
    if (it != secrets().end()) c.argv = it->second;
  } else {
    c.argv = tokens_of(rec["argv"]);
  }
  return c;
}

std::set<std::string> stem_set(const Json& list) {
  std::set<std::string> out;
  if (list.is_array())
    for (const auto& v : list)
      if (v.is_string()) out.insert(v.get<std::string>());
  return out;
}

Json sorted_list(const std::set<std::string>& s) {
  Json a = Json::array();
  for (const auto& v : s) a.push_back(v);  // std::set of UTF-8 sorts by code point
  return a;
}

Json history_of(const Store& s, const std::string& script) {
  if (s.captures.contains(script)) return s.captures[script];
  return Json{{"runs", Json::object()}, {"legacy_stems", Json::array()}};
}

// Sets (or with none removes) a section's entry; whether anything changed.
bool place(Json& section, const std::string& key, const std::optional<Json>& value) {
  if (!value) {
    if (!section.contains(key)) return false;
    section.erase(key);
    return true;
  }
  if (section.contains(key) && section[key] == *value) return false;
  section[key] = *value;
  return true;
}

// A configuration of a read store that can be run here, else its error
// (the script is checked before the secret).
RunConfig usable_config(const Store& s, const std::string& identity, const std::string& ref,
                        const std::optional<std::string>& script) {
  if (!s.configs.contains(ref)) throw RunConfigMissing(MSG_NOT_HERE, "not_on_this_machine");
  RunConfig c = config_of(identity, ref, s.configs[ref]);
  if (script && c.script != *script) throw RunConfigMissing(MSG_SCRIPT_MISMATCH, "script_mismatch");
  if (!c.argv) throw RunConfigSecretMissing(MSG_SECRET, "secret_not_kept");
  return c;
}

Selection selection_of(const RunConfig& c) { return Selection{c.id, *c.argv, c.sensitive}; }

}  // namespace

Json RunConfig::public_view() const {
  return Json{{"id", id},
              {"script", script},
              {"argv_count", argv ? Json(argv->size()) : Json(nullptr)},
              {"sensitive", sensitive},
              {"source", source}};
}

Json Selection::to_json() const {
  return Json{{"config_id", config_id}, {"argv", token_array(argv)}, {"sensitive", sensitive}};
}

std::string argv_wire(const Tokens& argv) {
  return core::dump_json(token_array(argv), {core::DumpOptions::Separators::Compact, -1, true, false});
}

bool valid_reference(const Json& v) {
  if (!v.is_string()) return false;
  const std::string& s = v.get_ref<const std::string&>();
  if (s.size() != 15 || s.compare(0, 3, ID_PREFIX) != 0) return false;
  return s.find_first_not_of("0123456789abcdef", 3) == std::string::npos;
}

Tokens validate_argv(const Json& argv) {
  if (argv.is_null()) return {};
  if (!argv.is_array()) throw InvalidArgv(MSG_NOT_A_LIST, "not_a_list");
  for (const auto& t : argv)
    if (!t.is_string()) throw InvalidArgv(MSG_NOT_A_STRING, "not_a_string");
  if (argv.size() > MAX_ARGV_TOKENS) throw InvalidArgv(MSG_TOO_MANY, "too_many_tokens");
  Tokens out = tokens_of(argv);
  size_t chars = 0;
  for (const auto& t : out) chars += core::utf8_code_points(t);
  if (chars > MAX_ARGV_CHARS) throw InvalidArgv(MSG_TOO_LONG, "too_long");
  for (const auto& t : out)
    if (t.find('\0') != std::string::npos) throw InvalidArgv(MSG_NUL, "nul_character");
  if (argv_wire(out).size() > MAX_ARGV_WIRE_CHARS) throw InvalidArgv(MSG_WIRE_TOO_LONG, "too_long");
  return out;
}

fs::path store_path(const fs::path& project) {
  return config::data_path({"runconfigs", core::sha256_hex(config::project_identity(project)).substr(0, 24) + ".json"});
}

std::optional<RunConfig> put(const fs::path& project, const std::string& script, const Json& argv, bool sensitive,
                             const std::string& source) {
  const Tokens tokens = validate_argv(argv);
  if (tokens.empty()) return std::nullopt;
  const std::string identity = config::project_identity(project);
  std::lock_guard<std::recursive_mutex> lock(store_lock());
  const fs::path path = store_path(project);
  Store s = read_store(path);
  for (const auto& [ref, rec] : s.configs.items()) {
    RunConfig c = config_of(identity, ref, rec);
    if (c.script == script && c.sensitive == sensitive && c.argv && *c.argv == tokens) return c;
  }
  std::string ref;
  do ref = std::string(ID_PREFIX) + core::random_hex(6);
  while (s.configs.contains(ref));
  RunConfig made;
  made.id = ref;
  made.script = script;
  made.argv = tokens;
  made.sensitive = sensitive;
  made.source = source.empty() ? "user" : source;
  made.created_at = core::now_seconds();
  s.configs[ref] = Json{{"script", script},
                        {"argv", sensitive ? Json(nullptr) : token_array(tokens)},
                        {"sensitive", sensitive},
                        {"source", source},
                        {"created_at", made.created_at}};
  bool secret_added = false;
  if (sensitive) {
    secrets()[{identity, ref}] = tokens;
    secret_added = true;
  }
  // Eviction: every default and the new configuration stay; the others go
  // oldest first (equal times in stored order) until MAX_CONFIGS remain.
  std::vector<std::string> evicted;
  if (s.configs.size() > MAX_CONFIGS) {
    std::set<std::string> pinned{ref};
    for (const auto& [sc, d] : s.defaults.items()) pinned.insert(d.get<std::string>());
    std::vector<std::pair<double, std::string>> candidates;
    for (const auto& [r, rec] : s.configs.items())
      if (!pinned.count(r)) candidates.push_back({created_of(rec), r});
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    size_t over = s.configs.size() - MAX_CONFIGS;
    for (size_t i = 0; i < candidates.size() && i < over; ++i) evicted.push_back(candidates[i].second);
    for (const auto& r : evicted) s.configs.erase(r);
  }
  try {
    write_store(path, s);
  } catch (...) {
    if (secret_added) secrets().erase({identity, ref});
    throw;
  }
  for (const auto& r : evicted) secrets().erase({identity, r});
  return made;
}

RunConfig get(const fs::path& project, const std::string& ref, const std::optional<std::string>& script) {
  if (!core::starts_with(ref, ID_PREFIX)) throw RunConfigMissing(MSG_MALFORMED_REF, "malformed_reference");
  std::lock_guard<std::recursive_mutex> lock(store_lock());
  return usable_config(read_store(store_path(project)), config::project_identity(project), ref, script);
}

Selection selection(const fs::path& project, const std::string& ref, const std::optional<std::string>& script) {
  return selection_of(get(project, ref, script));
}

std::optional<Selection> selection_for(const fs::path& project, const std::string& script, const Json& argv,
                                       bool sensitive, const std::string& source) {
  auto c = put(project, script, argv, sensitive, source);
  if (!c) return std::nullopt;
  return selection_of(*c);
}

std::vector<RunConfig> configs_of(const fs::path& project, const std::string& script) {
  const std::string identity = config::project_identity(project);
  std::vector<RunConfig> out;
  {
    std::lock_guard<std::recursive_mutex> lock(store_lock());
    const Store s = read_store(store_path(project));
    for (const auto& [ref, rec] : s.configs.items())
      if (rec["script"].get<std::string>() == script) out.push_back(config_of(identity, ref, rec));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const RunConfig& a, const RunConfig& b) { return a.created_at > b.created_at; });
  return out;
}

std::map<std::string, std::vector<std::string>> executable_config_ids(const fs::path& project) {
  const std::string identity = config::project_identity(project);
  std::map<std::string, std::vector<RunConfig>> by_script;
  {
    std::lock_guard<std::recursive_mutex> lock(store_lock());
    const Store s = read_store(store_path(project));
    for (const auto& [ref, rec] : s.configs.items()) {
      RunConfig c = config_of(identity, ref, rec);
      if (c.executable()) by_script[c.script].push_back(std::move(c));
    }
  }
  std::map<std::string, std::vector<std::string>> out;
  for (auto& [script, list] : by_script) {
    std::stable_sort(list.begin(), list.end(),
                     [](const RunConfig& a, const RunConfig& b) { return a.created_at > b.created_at; });
    auto& ids = out[script];
    for (const auto& c : list) ids.push_back(c.id);
  }
  return out;
}

void forget_secrets() {
  std::lock_guard<std::recursive_mutex> lock(store_lock());
  secrets().clear();
}

void set_default(const fs::path& project, const std::string& script, const std::optional<std::string>& ref) {
  std::lock_guard<std::recursive_mutex> lock(store_lock());
  const fs::path path = store_path(project);
  Store s;
  try {
    s = read_store(path);
  } catch (const http::RunConfigError&) {
    if (!ref) return;
    throw;
  }
  if (place(s.defaults, script, ref ? std::optional<Json>(*ref) : std::nullopt)) write_store(path, s);
}

std::optional<Selection> default_selection(const fs::path& project, const std::string& script) {
  std::lock_guard<std::recursive_mutex> lock(store_lock());
  const Store s = read_store(store_path(project));
  if (!s.defaults.contains(script)) return std::nullopt;
  return selection_of(usable_config(s, config::project_identity(project), s.defaults[script].get<std::string>(), script));
}

std::optional<std::string> default_config(const fs::path& project, const std::string& script) {
  std::lock_guard<std::recursive_mutex> lock(store_lock());
  try {
    const Store s = read_store(store_path(project));
    if (s.defaults.contains(script)) return s.defaults[script].get<std::string>();
  } catch (const http::RunConfigError&) {
  }
  return std::nullopt;
}

bool valid_launch_record(const Json& r) {
  auto text = [](const Json& o, const char* k) { return o.contains(k) && o[k].is_string(); };
  auto absent_or = [](const Json& o, const char* k, bool (*ok)(const Json&)) { return !o.contains(k) || ok(o[k]); };
  if (!r.is_object()) return false;
  const Json interp = r.value("interpreter", Json(nullptr));
  const Json launcher = r.value("launcher", Json(nullptr));
  const Json source = r.value("source", Json(nullptr));
  if (!interp.is_object() || !launcher.is_object() || !source.is_object()) return false;
  if (!text(interp, "path") || !text(interp, "source") || !text(interp, "generation")) return false;
  if (!absent_or(interp, "project_decided", [](const Json& v) { return v.is_boolean(); })) return false;
  if (!text(launcher, "kind")) return false;
  for (const char* k : {"conda_exe", "prefix"})
    if (!absent_or(launcher, k, [](const Json& v) { return v.is_string(); })) return false;
  if (!text(r, "env_state") || !text(r, "cwd_mode")) return false;
  if (!absent_or(r, "run_config", [](const Json& v) { return v.is_null() || valid_reference(v); })) return false;
  if (!absent_or(r, "run_sensitive", [](const Json& v) { return v.is_boolean(); })) return false;
  if (!absent_or(r, "binding_revision", [](const Json& v) { return v.is_string(); })) return false;
  if (!absent_or(r, "recorded_at", finite_number)) return false;
  if (!text(source, "script_sha1")) return false;
  const Json basis = source.value("basis", Json(nullptr));
  if (!basis.is_object()) return false;
  for (const auto& [k, v] : basis.items())
    if (!v.is_string() && !v.is_null()) return false;
  return true;
}

void set_launch_record(const fs::path& project, const std::string& script, const std::optional<Json>& record) {
  std::lock_guard<std::recursive_mutex> lock(store_lock());
  const fs::path path = store_path(project);
  Store s = read_store(path);
  if (place(s.launches, script, record)) write_store(path, s);
}

bool amend_launch_records(const fs::path& project,
                          const std::function<std::optional<Json>(const std::string&, const Json&)>& fn) {
  std::lock_guard<std::recursive_mutex> lock(store_lock());
  const fs::path path = store_path(project);
  Store s = read_store(path);
  bool changed = false;
  for (auto& [script, record] : s.launches.items()) {
    auto next = fn(script, Json(record));
    if (next && *next != record) {
      record = *next;
      changed = true;
    }
  }
  if (changed) write_store(path, s);
  return changed;
}

void commit_success(const fs::path& project, const std::string& script, const std::optional<Json>& record,
                    const std::optional<std::string>& default_config_id, bool update_default) {
  std::lock_guard<std::recursive_mutex> lock(store_lock());
  const fs::path path = store_path(project);
  Store s;
  try {
    s = read_store(path);
  } catch (const http::RunConfigError&) {
    // A damaged store never stops the recording of a run without arguments.
    if (!default_config_id) return;
    throw;
  }
  bool changed = false;
  if (update_default)
    changed = place(s.defaults, script, default_config_id ? std::optional<Json>(*default_config_id) : std::nullopt);
  changed = place(s.launches, script, record) || changed;
  if (changed) write_store(path, s);
}

std::optional<Json> launch_record(const fs::path& project, const std::string& script) {
  std::lock_guard<std::recursive_mutex> lock(store_lock());
  const Store s = read_store(store_path(project));
  if (!s.launches.contains(script)) return std::nullopt;
  return s.launches[script];
}

void record_discovered(const fs::path& project, const StemsByScript& stems) {
  bool any = false;
  for (const auto& [script, set] : stems) any = any || !set.empty();
  if (!any) return;
  std::lock_guard<std::recursive_mutex> lock(store_lock());
  try {
    const fs::path path = store_path(project);
    Store s = read_store(path);
    bool changed = false;
    for (const auto& [script, given] : stems) {
      if (given.empty()) continue;
      Json h = history_of(s, script);
      std::set<std::string> known = stem_set(h["legacy_stems"]);
      for (const auto& [ref, list] : h["runs"].items()) {
        auto more = stem_set(list);
        known.insert(more.begin(), more.end());
      }
      const std::set<std::string> old = stem_set(h.value("discovered", Json::array()));
      std::set<std::string> now = old;
      for (const auto& stem : given)
        if (!known.count(stem)) now.insert(stem);
      if (now.empty() || now == old) continue;
      h["discovered"] = sorted_list(now);
      s.captures[script] = h;
      changed = true;
    }
    if (changed) write_store(path, s);
  } catch (const std::exception& e) {
    log::warning(LOGGER, "discovery history could not be recorded: %s", std::string(e.what()));
  }
}

std::set<std::string> discovered_stems(const fs::path& project, const std::string& script) {
  std::lock_guard<std::recursive_mutex> lock(store_lock());
  try {
    const Store s = read_store(store_path(project));
    if (!s.captures.contains(script)) return {};
    return stem_set(s.captures[script].value("discovered", Json::array()));
  } catch (const http::RunConfigError&) {
    return {};
  }
}

void record_captures(const fs::path& project, const std::string& script, const std::set<std::string>& stems,
                     const std::string& config_id, const std::optional<std::set<std::string>>& registered_stems) {
  if (stems.empty()) return;
  std::lock_guard<std::recursive_mutex> lock(store_lock());
  try {
    const fs::path path = store_path(project);
    Store s = read_store(path);
    const bool had = s.captures.contains(script);
    const Json before = history_of(s, script);
    Json runs = before["runs"];
    std::set<std::string> legacy = stem_set(before["legacy_stems"]);
    std::set<std::string> discovered = stem_set(before.value("discovered", Json::array()));
    std::set<std::string> known;
    for (const auto& [ref, list] : runs.items()) {
      auto more = stem_set(list);
      known.insert(more.begin(), more.end());
    }
    for (const auto& stem : stems) {
      const bool unknown = !known.count(stem) && !discovered.count(stem);
      if (unknown && (!registered_stems || registered_stems->count(stem))) legacy.insert(stem);
    }
    std::set<std::string> under = stem_set(runs.value(config_id, Json::array()));
    under.insert(stems.begin(), stems.end());
    runs[config_id] = sorted_list(under);
    for (const auto& [ref, list] : runs.items()) list = sorted_list(stem_set(list));
    for (const auto& stem : stems) discovered.erase(stem);
    Json after = Json{{"runs", runs}, {"legacy_stems", sorted_list(legacy)}};
    if (!discovered.empty()) after["discovered"] = sorted_list(discovered);
    if (had && after == before) return;
    s.captures[script] = after;
    write_store(path, s);
  } catch (const std::exception& e) {
    log::warning(LOGGER, "capture history could not be recorded: %s", std::string(e.what()));
  }
}

std::set<std::string> configured_only_stems(const fs::path& project, const std::string& script) {
  std::lock_guard<std::recursive_mutex> lock(store_lock());
  const Store s = read_store(store_path(project));
  if (!s.captures.contains(script)) return {};
  const Json& h = s.captures[script];
  std::set<std::string> out;
  for (const auto& [ref, list] : h["runs"].items())
    if (!ref.empty()) {
      auto more = stem_set(list);
      out.insert(more.begin(), more.end());
    }
  for (const auto& stem : stem_set(h["runs"].value("", Json::array()))) out.erase(stem);
  for (const auto& stem : stem_set(h["legacy_stems"])) out.erase(stem);
  return out;
}

std::vector<std::string> configs_capturing(const fs::path& project, const std::string& script,
                                           const std::string& stem) {
  std::lock_guard<std::recursive_mutex> lock(store_lock());
  const Store s = read_store(store_path(project));
  std::vector<std::string> out;
  if (!s.captures.contains(script)) return out;
  for (const auto& [ref, list] : s.captures[script]["runs"].items())
    if (!ref.empty() && stem_set(list).count(stem)) out.push_back(ref);
  return out;
}

}  // namespace quorvel::runconfig
