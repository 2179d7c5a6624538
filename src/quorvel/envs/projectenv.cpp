#include "quorvel/envs/projectenv.h"

#include "core/hashing.h"
#include "core/log.h"
#include "core/process.h"
#include "core/strutil.h"
#include "quorvel/base/config.h"
#include "quorvel/base/envpaths.h"
#include "quorvel/envs/healthprobe.h"
#include "quorvel/envs/launcher.h"
#include "quorvel/envs/rootenv.h"
#include "quorvel/envs/runtime.h"
#include "quorvel/project/common/scanbudget.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

namespace quorvel::projectenv {

const std::vector<std::string> VENV_NAMES = {".venv", "venv", "env"};

namespace {

constexpr const char* LOGGER = "quorvel.engine";

std::string case_norm(const std::string& s) { return runtime::host_windows() ? core::to_lower_ascii(s) : s; }

struct ScopeMemo;
extern thread_local ScopeMemo* t_scope;
const std::string* scoped_absolute(const std::string& p);
void remember_absolute(const std::string& p, const std::string& abs);

std::string absolute_text(const std::string& p) {
  if (const std::string* hit = scoped_absolute(p)) return *hit;
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(p), ec);
  std::string out = ec ? p : abs.lexically_normal().string();
  remember_absolute(p, out);
  return out;
}

const std::vector<std::string>& interpreter_names() {
  static const std::vector<std::string> win = {"Scripts/python.exe", "Scripts/pythonw.exe"};
  static const std::vector<std::string> posix = {"bin/python", "bin/python3"};
  return runtime::host_windows() ? win : posix;
}

// What one read scope has learnt: file status by (path, follow), real
// paths of paths and environment keys of interpreters.
struct ScopeMemo {
  std::map<std::pair<std::string, bool>, std::optional<struct stat>> status;
  std::map<std::string, std::optional<std::string>> real;
  std::map<std::string, std::pair<std::string, std::string>> keys;
  std::map<std::string, std::string> absolute;
};
thread_local ScopeMemo* t_scope = nullptr;

const std::string* scoped_absolute(const std::string& p) {
  if (!t_scope) return nullptr;
  auto it = t_scope->absolute.find(p);
  return it == t_scope->absolute.end() ? nullptr : &it->second;
}

void remember_absolute(const std::string& p, const std::string& abs) {
  if (t_scope) t_scope->absolute.emplace(p, abs);
}

// stat or lstat, answered once per path within a read scope.
bool file_status(const std::string& path, bool follow, struct stat& out) {
  if (!t_scope) return (follow ? ::stat(path.c_str(), &out) : ::lstat(path.c_str(), &out)) == 0;
  auto key = std::make_pair(path, follow);
  auto it = t_scope->status.find(key);
  if (it == t_scope->status.end()) {
    struct stat st{};
    const bool ok = (follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) == 0;
    it = t_scope->status.emplace(key, ok ? std::optional<struct stat>(st) : std::nullopt).first;
  }
  if (!it->second) return false;
  out = *it->second;
  return true;
}

// The real path of an absolute path, every link followed, the way
// realpath(3) resolves it, but with each level's answer kept in the
// scope, so interpreters under one folder resolve that folder once.
// Nothing when a level is missing, not a folder or a link cannot be read.
std::optional<std::string> scoped_real_path(const std::string& absolute) {
  std::vector<std::string> todo;  // components still to resolve, last first
  for (const auto& c : core::split(absolute, '/'))
    if (!c.empty()) todo.insert(todo.begin(), c);
  std::string resolved;  // "" stands for the root
  int links = 0;
  while (!todo.empty()) {
    std::string c = todo.back();
    todo.pop_back();
    if (c == ".") continue;
    if (c == "..") {
      resolved = resolved.substr(0, resolved.rfind('/') == std::string::npos ? 0 : resolved.rfind('/'));
      continue;
    }
    const std::string at = resolved + "/" + c;
    auto hit = t_scope->real.find(at);
    if (hit != t_scope->real.end()) {
      if (!hit->second) return std::nullopt;
      resolved = *hit->second == "/" ? "" : *hit->second;
      continue;
    }
    struct stat st{};
    if (!file_status(at, false, st)) {
      t_scope->real.emplace(at, std::nullopt);
      return std::nullopt;
    }
    if (S_ISLNK(st.st_mode)) {
      if (++links > 40) return std::nullopt;
      std::string target(static_cast<size_t>(PATH_MAX), '\0');
      ssize_t n = ::readlink(at.c_str(), target.data(), target.size());
      if (n < 0 || static_cast<size_t>(n) >= target.size()) return std::nullopt;
      target.resize(static_cast<size_t>(n));
      // The link's own real path is only known once its target is resolved.
      std::vector<std::string> parts;
      for (const auto& t : core::split(target, '/'))
        if (!t.empty()) parts.push_back(t);
      for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo.push_back(*it);
      if (!target.empty() && target[0] == '/') resolved.clear();
      continue;
    }
    if (!todo.empty() && !S_ISDIR(st.st_mode)) return std::nullopt;
    t_scope->real.emplace(at, at);
    resolved = at;
  }
  return resolved.empty() ? std::string("/") : resolved;
}

Json stat_record(const fs::path& p, bool follow) {
  struct stat st{};
  if (!file_status(p.string(), follow, st)) return nullptr;
  long long m = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  long long c = static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
  return Json::array({static_cast<long long>(st.st_ino), m, c, static_cast<long long>(st.st_size),
                      static_cast<long long>(st.st_mode)});
}

fs::path venv_cfg_of(const std::string& python) {
  return fs::path(absolute_text(python)).parent_path().parent_path() / "pyvenv.cfg";
}

// ------------------------------------------------------------- caches

struct Fingerprinted {
  std::string python;
  Json fingerprint;
  std::string context;
};
struct FirstOpen {
  Json outcome;
  std::vector<Fingerprinted> probed;
};
struct State {
  std::mutex mu;
  std::map<std::string, std::string> resolved;  // project key -> path ("" = default chain)
  std::set<std::pair<std::string, std::string>> attempted;
  std::map<std::string, FirstOpen> first_open;
  std::map<std::tuple<std::string, std::string, std::string>, Json> system_cache;
  std::vector<std::function<void()>> reset_hooks;
  std::function<Json(const std::string&, const std::optional<std::string>&)> probe;
  std::string engine_folder;
};
State& S() {
  static State& s = *new State;
  return s;
}

Json probe(const std::string& python, const std::optional<std::string>& module) {
  std::function<Json(const std::string&, const std::optional<std::string>&)> seam;
  std::string folder;
  {
    std::lock_guard<std::mutex> g(S().mu);
    seam = S().probe;
    folder = S().engine_folder;
  }
  if (seam) return seam(python, module);
  healthprobe::ProbeArgs a;
  a.python = python;
  a.module = module;
  a.engine_folder = folder;
  return healthprobe::probe_environment(a);
}

Json read_setting(const fs::path& figures_dir) {
  Json settings = config::project_settings(figures_dir.string());
  auto it = settings.find(SETTING_KEY);
  if (it == settings.end()) return nullptr;
  return *it;
}

// Writes the setting (null removes it); throws when the file cannot be written.
void write_setting(const fs::path& figures_dir, const Json& value) {
  config::set_project_settings(figures_dir.string(), Json{{SETTING_KEY, value}});
}

bool is_default_record(const Json& r) { return r.is_object() && core::json_str(r, "mode") == MODE_DEFAULT; }

std::string nonempty_field(const Json& j, const char* k) {
  return j.is_object() && j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : "";
}

bool redirected_below(const fs::path& root, const fs::path& path, bool allow_final_link) {
  return scanbudget::redirected_component(root, path, allow_final_link).has_value();
}

}  // namespace

// ---------------------------------------------------------- containment

std::optional<fs::path> contained_path(const fs::path& root, const fs::path& candidate) {
  return envpaths::contained_path(root, candidate);
}

std::optional<fs::path> contained_file(const fs::path& root, const fs::path& candidate) {
  fs::path joined = candidate.is_absolute() ? candidate : root / candidate;
  fs::path name = joined.lexically_normal().filename();
  if (name.empty() || name == "." || name == "..") return contained_path(root, candidate);
  auto parent = contained_path(root, joined.lexically_normal().parent_path());
  if (!parent) return std::nullopt;
  return *parent / name;
}

bool within(const fs::path& root, const fs::path& path) { return contained_path(root, path).has_value(); }

// ------------------------------------------------------------ discovery

std::optional<fs::path> interpreter_of(const fs::path& venv_dir, const std::optional<fs::path>& root) {
  fs::path dir = venv_dir;
  if (root) {
    auto pinned = contained_path(*root, venv_dir);
    if (!pinned) return std::nullopt;
    dir = *pinned;
  }
  if (!runtime::is_file(dir / "pyvenv.cfg")) return std::nullopt;
  for (const auto& rel : interpreter_names()) {
    fs::path cand = dir / rel;
    if (root) {
      auto pinned = contained_file(*root, cand);
      if (!pinned) continue;
      cand = *pinned;
    }
    if (runtime::is_file(cand)) return cand;
  }
  return std::nullopt;
}

std::vector<fs::path> discover(const fs::path& figures_dir, const std::optional<std::string>& script,
                               scanbudget::Budget* budget) {
  std::error_code ec;
  fs::path root = fs::absolute(figures_dir, ec).lexically_normal();
  if (ec) return {};
  fs::path start = root;
  if (script && !script->empty()) {
    fs::path s = (root / *script).lexically_normal().parent_path();
    auto rel = s.lexically_relative(root);
    bool escapes = rel.empty() || rel.is_absolute() || (!rel.empty() && *rel.begin() == "..");
    if (!escapes && rel != "." && !redirected_below(root, s, false)) start = s;
  }
  std::vector<fs::path> out;
  std::set<std::string> found;
  fs::path cur = start;
  for (;;) {
    std::vector<fs::path> layer;
    for (const auto& name : VENV_NAMES) {
      fs::path cand = cur / name;
      std::error_code e2;
      if (!fs::exists(fs::symlink_status(cand, e2))) continue;
      bool redirected = redirected_below(root, cand, false) || redirected_below(root, cand / "pyvenv.cfg", true);
      for (const auto& rel : interpreter_names())
        if (redirected_below(root, cand / rel, true)) redirected = true;
      if (redirected) {
        if (budget) {
          std::string rel = cand.lexically_relative(root).generic_string();
          budget->note(scanbudget::ISSUE_SYMLINK_DIR, scanbudget::SEVERITY_PARTIAL, "file", rel);
        }
        continue;
      }
      if (interpreter_of(cand, root)) layer.push_back(cand);
    }
    for (const auto& c : layer)
      if (found.insert(case_norm(c.string())).second) out.push_back(c);
    if (cur == root || case_norm(cur.string()) == case_norm(root.string())) break;
    fs::path parent = cur.parent_path();
    if (parent == cur) break;
    if (parent != root && redirected_below(root, parent, false)) break;
    cur = parent;
  }
  return out;
}

std::string project_relative(const fs::path& figures_dir, const std::string& python) {
  if (python.empty()) return "";
  fs::path root(absolute_text(figures_dir.string()));
  fs::path p(absolute_text(python));
  fs::path rel = p.lexically_relative(root);
  if (rel.empty() || rel.is_absolute()) return "";
  std::string g = rel.generic_string();
  if (g == "." || g == ".." || core::starts_with(g, "../")) return "";
  return g;
}

// ------------------------------------------------------------- identity

std::string executable_key(const std::string& python) { return case_norm(absolute_text(python)); }

bool same_executable(const std::string& a, const std::string& b) {
  return !a.empty() && !b.empty() && executable_key(a) == executable_key(b);
}

std::pair<std::string, std::string> env_key(const std::string& python) {
  if (t_scope) {
    auto hit = t_scope->keys.find(python);
    if (hit != t_scope->keys.end()) return hit->second;
  }
  std::string abs = absolute_text(python);
  std::string r = abs;
  if (t_scope) {
    if (auto real = scoped_real_path(abs)) r = *real;
  } else {
    std::error_code ec;
    fs::path real = fs::canonical(abs, ec);
    if (!ec) r = real.string();
  }
  std::pair<std::string, std::string> key{case_norm(fs::path(abs).parent_path().string()), case_norm(r)};
  if (t_scope) t_scope->keys.emplace(python, key);
  return key;
}

ReadScope::ReadScope() : owner_(t_scope == nullptr) {
  if (owner_) t_scope = new ScopeMemo;
}

ReadScope::~ReadScope() {
  if (!owner_) return;
  delete t_scope;
  t_scope = nullptr;
}

std::string env_id(const std::string& python, const Json& overlay) {
  auto [folder, real] = env_key(python);
  std::string text = folder + "|" + real;
  std::string k = rootenv::key_of(overlay);
  if (!k.empty()) text += "|" + k;
  return core::sha1_hex(text).substr(0, 16);
}

Json interpreter_fingerprint(const std::string& python) {
  fs::path p(absolute_text(python));
  return Json::array({stat_record(p, false), stat_record(p, true), stat_record(venv_cfg_of(python), false)});
}

std::string environment_generation(const std::string& python) {
  struct stat st{};
  fs::path p(absolute_text(python));
  if (!file_status(p.string(), false, st)) return "";
  auto ns = [](const struct timespec& t) { return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec; };
  std::string text = "python:" + std::to_string(st.st_ino) + ":" + std::to_string(ns(st.st_mtim)) + ":" +
                     std::to_string(st.st_size) + "\n";
  struct stat cfg{};
  if (file_status(venv_cfg_of(python).string(), false, cfg))
    text += "pyvenv.cfg:" + std::to_string(cfg.st_ino) + ":" + std::to_string(ns(cfg.st_mtim)) + ":" +
            std::to_string(cfg.st_size) + "\n";
  else
    text += "pyvenv.cfg:-\n";
  return core::sha256_hex(text).substr(0, 16);
}

// ------------------------------------------------------------ the record

std::string project_key(const fs::path& figures_dir) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(fs::absolute(figures_dir, ec), ec);
  return case_norm((ec ? figures_dir : r).string());
}

std::recursive_mutex& decision_lock() {
  static std::recursive_mutex& m = *new std::recursive_mutex;
  return m;
}

Json remembered_record(const fs::path& figures_dir, bool no_follow) {
  Json stored = read_setting(figures_dir);
  if (!stored.is_object()) return nullptr;
  Json r = stored;
  if (is_default_record(stored)) {
    r["path"] = "";
    r["exists"] = false;
    return r;
  }
  std::string rel = nonempty_field(stored, "python_relative");
  std::string abs = nonempty_field(stored, "python");
  if (rel.empty() && abs.empty()) return nullptr;
  fs::path root(absolute_text(figures_dir.string()));
  fs::path path = !rel.empty() ? (root / rel).lexically_normal() : fs::path(abs);
  r["path"] = path.string();
  if (no_follow && !rel.empty()) {
    if (auto red = scanbudget::redirected_component(root, path, true)) {
      r["exists"] = false;
      r["redirected"] = *red;
      return r;
    }
  }
  r["exists"] = runtime::is_file(path);
  return r;
}

std::optional<std::string> remembered(const fs::path& figures_dir) {
  std::string key = project_key(figures_dir);
  {
    std::lock_guard<std::mutex> g(S().mu);
    auto it = S().resolved.find(key);
    if (it != S().resolved.end()) {
      if (it->second.empty()) return std::nullopt;
      return it->second;
    }
  }
  Json r = remembered_record(figures_dir);
  if (!r.is_object() || is_default_record(r) || !core::json_bool(r, "exists")) return std::nullopt;
  std::string path = r["path"].get<std::string>();
  std::lock_guard<std::mutex> g(S().mu);
  S().resolved[key] = path;
  return path;
}

Json remembered_overlay(const fs::path& figures_dir, const std::optional<std::string>& python) {
  Json r = remembered_record(figures_dir);
  if (!r.is_object() || is_default_record(r) || !r.contains("env_overlay")) return nullptr;
  Json spec = rootenv::valid_spec(r["env_overlay"]);
  if (spec.is_null()) return nullptr;
  if (python && env_key(*python) != env_key(r["path"].get<std::string>())) return nullptr;
  return spec;
}

bool remember(const fs::path& figures_dir, const RememberArgs& a) {
  std::lock_guard<std::recursive_mutex> decision(decision_lock());
  if (a.only_if && !a.only_if(remembered_record(figures_dir))) return false;
  Json rec = Json::object();
  rec["automatic"] = a.automatic;
  rec["trigger"] = a.trigger;
  rec["module"] = a.module;
  for (const char* k : {"python_version", "matplotlib_version", "support"}) {
    std::string v = nonempty_field(a.health, k);
    if (!v.empty()) rec[k] = v;
  }
  Json spec = rootenv::valid_spec(a.env_overlay);
  if (!spec.is_null()) rec["env_overlay"] = spec;
  std::string gen = environment_generation(a.python);
  if (!gen.empty()) rec["generation"] = gen;
  std::string rel = project_relative(figures_dir, a.python);
  if (!rel.empty()) rec["python_relative"] = rel;
  else rec["python"] = a.python;
  try {
    write_setting(figures_dir, rec);
  } catch (const std::exception& e) {
    log::warning(LOGGER, "项目环境决策未能持久化: %s", std::string(e.what()));
    return false;
  }
  std::lock_guard<std::mutex> g(S().mu);
  S().resolved[project_key(figures_dir)] = a.python;
  return true;
}

void remember_default(const fs::path& figures_dir) {
  std::lock_guard<std::recursive_mutex> decision(decision_lock());
  {
    std::lock_guard<std::mutex> g(S().mu);
    std::string key = project_key(figures_dir);
    S().resolved[key] = "";
    S().first_open.erase(key);
  }
  try {
    write_setting(figures_dir, Json{{"mode", MODE_DEFAULT}, {"automatic", false}, {"trigger", TRIGGER_USER_SELECTED}});
  } catch (const std::exception& e) {
    log::warning(LOGGER, "项目环境决策未能持久化: %s", std::string(e.what()));
  }
}

bool uses_default_chain(const fs::path& figures_dir) { return is_default_record(read_setting(figures_dir)); }

bool has_own_decision(const fs::path& figures_dir) {
  try {
    Json stored = read_setting(figures_dir);
    return !stored.is_null() && !is_default_record(stored);
  } catch (const std::exception&) {
    return true;
  }
}

void forget(const fs::path& figures_dir) {
  std::lock_guard<std::recursive_mutex> decision(decision_lock());
  {
    std::lock_guard<std::mutex> g(S().mu);
    std::string key = project_key(figures_dir);
    S().resolved.erase(key);
    S().first_open.erase(key);
    for (auto it = S().attempted.begin(); it != S().attempted.end();)
      it = it->first == key ? S().attempted.erase(it) : std::next(it);
  }
  try {
    write_setting(figures_dir, nullptr);
  } catch (...) {
  }
}

bool record_allows_auto_adopt(const Json& record) {
  if (!record.is_object()) return true;
  return !is_default_record(record) && core::json_bool(record, "automatic");
}

std::string consent_of(const Json& record) {
  if (!record.is_object()) return "none";
  if (!core::json_bool(record, "automatic")) return "confirmed";
  if (core::json_str(record, "trigger") == TRIGGER_AUTO_DETECTED) return "auto_detected";
  return "legacy_auto";
}

bool generation_changed(const Json& record) {
  if (!record.is_object() || !core::json_bool(record, "exists")) return false;
  std::string stored = nonempty_field(record, "generation");
  if (stored.empty()) return false;
  return environment_generation(core::json_str(record, "path")) != stored;
}

Json state(const fs::path& figures_dir) {
  Json r = remembered_record(figures_dir);
  Json out = Json::object();
  bool has_path = r.is_object() && !is_default_record(r);
  out["python"] = has_path ? core::json_str(r, "path") : "";
  out["automatic"] = r.is_object() && core::json_bool(r, "automatic");
  for (const char* k : {"trigger", "module", "python_version", "matplotlib_version", "support"})
    out[k] = nonempty_field(r, k);
  out["consent"] = consent_of(r);
  if (has_path) {
    out["python_relative"] = nonempty_field(r, "python_relative");
    Json spec = remembered_overlay(figures_dir, core::json_str(r, "path"));
    if (!spec.is_null())
      out["env_overlay"] = Json{{"kind", spec["kind"]}, {"version", spec["version"]}, {"label", rootenv::label_of(spec)}};
  }
  return out;
}

// ------------------------------------------------------------- adoption

std::string adoption_mode() {
  auto pick = [](const std::string& raw) -> std::string {
    std::string v = core::to_lower_ascii(core::trim(raw));
    if (v == "auto") return MODE_LEGACY;
    if (v == MODE_DETECT || v == MODE_CONFIRM || v == MODE_LEGACY) return v;
    return "";
  };
  if (auto e = core::env_get(ADOPTION_ENV)) {
    std::string m = pick(*e);
    if (!m.empty()) return m;
  }
  std::string m = pick(config::environment_adoption());
  return m.empty() ? MODE_DETECT : m;
}

bool silent_adoption_enabled() { return adoption_mode() != MODE_CONFIRM; }
bool legacy_adoption_enabled() { return adoption_mode() == MODE_LEGACY; }
bool auto_adoption_off() {
  auto v = core::env_get(USER_ENV_DISCOVERY_ENV);
  return v && core::trim(*v) == "0";
}

// --------------------------------------------------------- missing module

namespace {

Json system_entry(const std::string& python, const std::string& source, const Json& v) {
  Json e = Json::object();
  e["python"] = python;
  e["source"] = source;
  e["ok"] = core::json_bool(v, "ok");
  e["code"] = nonempty_field(v, "code");
  e["support"] = nonempty_field(v, "support");
  e["python_version"] = nonempty_field(v, "python_version");
  e["matplotlib_version"] = nonempty_field(v, "matplotlib_version");
  e["requested_module_ok"] = v.is_object() && v.contains("requested_module_ok") ? v["requested_module_ok"] : Json(nullptr);
  return e;
}

}  // namespace

Json probe_system_candidates(const std::vector<Candidate>& candidates, const std::string& module,
                             const std::string& excluded) {
  Json table = Json::array();
  if (module.empty() || !healthprobe::valid_module_name(module)) return table;
  std::set<std::string> seen;
  if (!excluded.empty()) seen.insert(executable_key(excluded));
  for (const auto& [python, source] : candidates) {
    if (python.empty()) continue;
    if (table.size() >= static_cast<size_t>(SYSTEM_PROBE_LIMIT)) break;
    if (!seen.insert(executable_key(python)).second) continue;
    if (!runtime::is_file(python)) continue;
    auto key = std::make_tuple(executable_key(python), module, launcher::context_key(python));
    Json verdict;
    {
      std::lock_guard<std::mutex> g(S().mu);
      auto it = S().system_cache.find(key);
      if (it != S().system_cache.end()) verdict = it->second;
    }
    if (verdict.is_null()) {
      verdict = probe(python, module);
      if (!launcher::is_unavailable(verdict)) {
        std::lock_guard<std::mutex> g(S().mu);
        S().system_cache[key] = verdict;
      }
    }
    Json entry = system_entry(python, source, verdict);
    table.push_back(entry);
    if (entry["ok"] == true) break;
  }
  return table;
}

Json reprobe_system_candidate(const Json& entry, const std::string& module) {
  std::string python = core::json_str(entry, "python");
  Json verdict = probe(python, module);
  if (!launcher::is_unavailable(verdict)) {
    std::lock_guard<std::mutex> g(S().mu);
    S().system_cache[std::make_tuple(executable_key(python), module, launcher::context_key(python))] = verdict;
  }
  return system_entry(python, core::json_str(entry, "source"), verdict);
}

Json healthy_system_candidate(const Json& table) {
  if (!table.is_array()) return nullptr;
  for (const auto& e : table)
    if (core::json_bool(e, "ok")) return e;
  return nullptr;
}

Json auto_adoptable_system_candidate(const Json& table) {
  Json e = healthy_system_candidate(table);
  if (e.is_null()) return nullptr;
  std::string support = core::json_str(e, "support");
  if (support != healthprobe::SUPPORT_VERIFIED && support != healthprobe::SUPPORT_UNVERIFIED) return nullptr;
  if (!(e.contains("requested_module_ok") && e["requested_module_ok"] == true)) return nullptr;
  return e;
}

Json rejected_system_candidates(const Json& table) {
  Json out = Json::array();
  if (!table.is_array()) return out;
  for (const auto& e : table)
    if (!core::json_bool(e, "ok") && e.contains("requested_module_ok") && e["requested_module_ok"] == true)
      out.push_back(e);
  return out;
}

Json resolve_for_missing_dependency(const fs::path& figures_dir, const std::optional<std::string>& script,
                                    const std::string& module, const std::optional<std::vector<Candidate>>& system,
                                    const std::string& excluded) {
  auto venvs = discover(figures_dir, script);
  Json candidates = Json::array();
  for (const auto& v : venvs) candidates.push_back(v.string());
  Json out = Json::object();
  out["module"] = module;
  if (venvs.empty()) {
    out["ok"] = false;
    out["code"] = CODE_NOT_FOUND;
  } else {
    Json first_failed = nullptr;
    std::string first_venv;
    for (const auto& v : venvs) {
      auto python = interpreter_of(v, figures_dir);
      if (!python) continue;
      Json verdict = probe(python->string(), module);
      verdict["venv"] = v.string();
      if (core::json_bool(verdict, "ok")) {
        out["ok"] = true;
        out["python"] = python->string();
        out["venv"] = v.string();
        out["health"] = verdict;
        out["candidates"] = candidates;
        return out;
      }
      if (first_failed.is_null()) {
        first_failed = verdict;
        first_venv = v.string();
      }
    }
    out["ok"] = false;
    std::string code = nonempty_field(first_failed, "code");
    out["code"] = code.empty() ? healthprobe::CODE_UNUSABLE : code;
    out["health"] = first_failed;
    out["venv"] = first_venv;
    out["candidates"] = candidates;
  }
  if (system) out["system"] = probe_system_candidates(*system, module, excluded);
  return out;
}

// ------------------------------------------------------ first open, caches

Json cached_first_open(const fs::path& figures_dir) {
  std::string key = project_key(figures_dir);
  FirstOpen cached;
  {
    std::lock_guard<std::mutex> g(S().mu);
    auto it = S().first_open.find(key);
    if (it == S().first_open.end()) return nullptr;
    cached = it->second;
  }
  for (const auto& p : cached.probed)
    if (interpreter_fingerprint(p.python) != p.fingerprint || launcher::context_key(p.python) != p.context)
      return nullptr;
  return cached.outcome;
}

Json first_open_candidate(const fs::path& figures_dir, const std::optional<std::string>& script) {
  Json hit = cached_first_open(figures_dir);
  if (!hit.is_null()) return hit;
  auto venvs = discover(figures_dir, script);
  Json candidates = Json::array();
  for (const auto& v : venvs) candidates.push_back(v.string());
  Json rejected = Json::array();
  std::vector<Fingerprinted> probed;
  Json outcome = Json::object();
  bool transient = false;
  for (const auto& v : venvs) {
    auto python = interpreter_of(v, figures_dir);
    if (!python) continue;
    std::string p = python->string();
    Fingerprinted fp{p, interpreter_fingerprint(p), launcher::context_key(p)};
    Json verdict = probe(p, std::nullopt);
    probed.push_back(fp);
    if (core::json_bool(verdict, "ok")) {
      outcome["ok"] = true;
      outcome["python"] = p;
      outcome["venv"] = v.string();
      outcome["health"] = verdict;
      break;
    }
    if (launcher::is_unavailable(verdict)) transient = true;
    rejected.push_back(Json{{"venv", v.string()},
                            {"python", p},
                            {"ok", false},
                            {"code", nonempty_field(verdict, "code")},
                            {"support", nonempty_field(verdict, "support")},
                            {"python_version", nonempty_field(verdict, "python_version")},
                            {"matplotlib_version", nonempty_field(verdict, "matplotlib_version")}});
  }
  if (!outcome.contains("ok")) {
    outcome["ok"] = false;
    outcome["code"] = rejected.empty() ? std::string(CODE_NOT_FOUND) : rejected[0]["code"].get<std::string>();
  }
  outcome["rejected"] = rejected;
  outcome["candidates"] = candidates;
  if (!transient) {
    std::lock_guard<std::mutex> g(S().mu);
    S().first_open[project_key(figures_dir)] = FirstOpen{outcome, probed};
  }
  return outcome;
}

bool mark_attempted(const fs::path& figures_dir, const std::string& script) {
  std::lock_guard<std::mutex> g(S().mu);
  return S().attempted.insert({project_key(figures_dir), script}).second;
}

void reset_cache(const std::optional<fs::path>& figures_dir) {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard<std::mutex> g(S().mu);
    S().system_cache.clear();
    hooks = S().reset_hooks;
  }
  for (const auto& h : hooks) {
    try {
      h();
    } catch (...) {
    }
  }
  std::lock_guard<std::mutex> g(S().mu);
  if (!figures_dir) {
    S().resolved.clear();
    S().attempted.clear();
    S().first_open.clear();
    return;
  }
  std::string key = project_key(*figures_dir);
  S().resolved.erase(key);
  S().first_open.erase(key);
  for (auto it = S().attempted.begin(); it != S().attempted.end();)
    it = it->first == key ? S().attempted.erase(it) : std::next(it);
}

void add_reset_hook(std::function<void()> hook) {
  std::lock_guard<std::mutex> g(S().mu);
  S().reset_hooks.push_back(std::move(hook));
}

size_t reset_hook_count() {
  std::lock_guard<std::mutex> g(S().mu);
  return S().reset_hooks.size();
}

void set_probe_for_tests(std::function<Json(const std::string&, const std::optional<std::string>&)> p) {
  std::lock_guard<std::mutex> g(S().mu);
  S().probe = std::move(p);
}

void set_engine_folder(const std::string& folder) {
  std::lock_guard<std::mutex> g(S().mu);
  S().engine_folder = folder;
}

}  // namespace quorvel::projectenv
