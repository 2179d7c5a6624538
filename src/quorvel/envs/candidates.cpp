#include "quorvel/envs/candidates.h"

#include "core/parallel.h"
#include "core/process.h"
#include "core/strutil.h"
#include "quorvel/base/sysprobe.h"
#include "quorvel/envs/projectenv.h"
#include "quorvel/envs/rootenv.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace quorvel::candidates {

namespace fs = std::filesystem;

const std::vector<std::string> PROBE_STATUSES = {"unchecked", "unlaunchable", "module_missing", "import_failed",
                                                 "probe_passed"};
const std::vector<std::string> REJECT_CODES = {
    "missing_imports", "import_failed", "python_out_of_range", "no_matplotlib", "worker_chain_failed",
    "activation_failed", "probe_timeout", "unusable", "cache_denied", "not_checked",
    "outranked", "root_python_mismatch", "root_needs_msvc"};
const std::vector<std::string> PUBLIC_FIELDS = {"source", "label", "ok", "code", "support", "python_version",
                                                "matplotlib_version", "missing", "satisfies", "checked",
                                                "import_failed", "probe_status"};

namespace {

constexpr const char* CONDA_TRANSIENT = "conda_launcher_unavailable";

struct Cached {
  Json verdict;
  std::string fingerprint;
  bool has_fingerprint = false;
};

struct State {
  std::mutex mu;
  std::map<std::string, Cached> cache;
  std::shared_ptr<const Services> services;
};

State& S() {
  static State s;
  return s;
}

Services defaults() {
  Services s;
  s.probe = [](const ProbeRequest&) {
    return Json{{"ok", false}, {"code", "project_env_unusable"}, {"detail", "no health probe installed"}};
  };
  s.generation = [](const std::string&) { return std::string(); };
  s.launch_context_key = [](const std::string&) { return std::string("direct"); };
  s.overlay_identity = [](const Json& o) { return rootenv::key_of(o); };
  s.overlay_generation = [](const Json& o) { return rootenv::generation_of(o); };
  s.overlay_label = [](const Json& o) { return rootenv::label_of(o); };
  return s;
}

bool folds_case() {
  std::string os = sysprobe::host_os();
  return os == "windows" || os == "macos";
}

std::vector<std::string> dedup(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& n : names)
    if (!n.empty() && seen.insert(n).second) out.push_back(n);
  return out;
}

std::string resolved_root(const std::string& root) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(root, ec);
  std::string s = ec ? root : p.string();
  return folds_case() ? core::to_lower_unicode(s) : s;
}

// The eight parts of a cache key, joined with a separator no part holds.
std::string cache_key(const std::string& python, const std::vector<std::string>& modules, bool bundled,
                      const std::string& spec_root, const Json& overlay) {
  auto sv = services();
  auto [folder, real] = projectenv::env_key(python);
  std::vector<std::string> names = dedup(modules);
  std::sort(names.begin(), names.end());
  std::string key;
  auto part = [&](const std::string& s) {
    key += s;
    key += '\x1f';
  };
  part(folder + "\x1e" + real);
  part(sv->generation(python));
  part(core::join(names, "\x1e"));
  part(bundled ? "1" : "0");
  part(spec_root.empty() ? "import" : "spec\x1e" + resolved_root(spec_root));
  part(bundled ? "" : core::env_get("PYTHONPATH").value_or(""));
  part(overlay.is_object() ? sv->overlay_generation(overlay) : "");
  part(sv->launch_context_key(python));
  return key;
}

bool fresh(const Cached& c) { return !c.has_fingerprint || c.fingerprint == site_fingerprint(c.verdict); }

std::string stat_text(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return "null";
  long long ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  return std::to_string(ns) + ":" + std::to_string(static_cast<long long>(st.st_size));
}

std::string mtime_text(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return "";
  return std::to_string(static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec);
}

// A probe through the cache, as evaluation and the missing-imports test use it.
Json probe_cached(const ProbeRequest& req) {
  const std::string key = cache_key(req.python, req.modules, req.bundled, req.spec_mode ? req.project_root : "",
                                    req.overlay);
  const std::string import_key =
      req.spec_mode ? cache_key(req.python, req.modules, req.bundled, "", req.overlay) : std::string();
  {
    std::lock_guard<std::mutex> g(S().mu);
    auto it = S().cache.find(key);
    if (it == S().cache.end() && req.spec_mode) it = S().cache.find(import_key);
    if (it != S().cache.end() && fresh(it->second)) return it->second.verdict;
  }
  Json verdict = services()->probe(req);
  if (!verdict.is_object()) verdict = Json{{"ok", false}, {"code", "project_env_unusable"}};
  if (core::json_str(verdict, "code") == CONDA_TRANSIENT) return verdict;
  Cached c{verdict, site_fingerprint(verdict), verdict.contains("site_dirs") && verdict["site_dirs"].is_array()};
  std::lock_guard<std::mutex> g(S().mu);
  S().cache[key] = std::move(c);
  return verdict;
}

std::optional<bool> flag_of(const Json& verdict, const std::string& name) {
  if (!verdict.contains("modules_ok") || !verdict["modules_ok"].is_object()) return false;
  const Json& m = verdict["modules_ok"];
  if (!m.contains(name)) return false;
  if (m[name].is_null()) return std::nullopt;
  return m[name].is_boolean() && m[name].get<bool>();
}

// Measured and not importable (an absent or null flag was not measured).
bool flag_is_false(const Json& verdict, const std::string& name) {
  return verdict.contains("modules_ok") && verdict["modules_ok"].is_object() && verdict["modules_ok"].contains(name) &&
         verdict["modules_ok"][name].is_boolean() && !verdict["modules_ok"][name].get<bool>();
}

std::string detail_of(const Json& verdict, const std::string& name) {
  if (!verdict.contains("modules_detail") || !verdict["modules_detail"].is_object()) return "";
  const Json& d = verdict["modules_detail"];
  return d.contains(name) && d[name].is_string() ? d[name].get<std::string>() : "";
}

bool truthy(const Json& v, const char* key) { return v.contains(key) && v[key].is_boolean() && v[key].get<bool>(); }

void unmeasured(Entry& e) {
  e.ok.reset();
  e.code.clear();
  e.support.clear();
  e.python_version.clear();
  e.matplotlib_version.clear();
  e.missing.clear();
  e.import_failed.clear();
  e.satisfies.reset();
  e.checked = false;
  e.probe_status = "unchecked";
}

std::string major_minor(const std::string& version) {
  auto parts = core::split(version, '.');
  if (parts.size() < 2 || parts[0].empty()) return "";
  return parts[0] + "." + parts[1];
}

std::string overlay_entry_label(const Entry& e) {
  std::string root_label = services()->overlay_label(e.overlay);
  std::string mm = major_minor(e.python_version);
  return mm.empty() ? root_label : "Python " + mm + " + " + root_label;
}

Entry evaluate_one(const Entry& in, const std::vector<std::string>& names, const std::vector<Need>& needed,
                   const std::vector<std::string>& unknown, const EvaluateOptions& o) {
  Entry e = in;
  const bool has_overlay = e.overlay.is_object();
  if (!e.overlay_reject.empty()) {
    e.ok = true;
    e.code.clear();
    e.support.clear();
    e.matplotlib_version.clear();
    e.missing.clear();
    e.import_failed.clear();
    e.satisfies = false;
    e.checked = true;
    e.probe_status = "module_missing";
    return e;
  }
  if (has_overlay && !o.root.empty()) {
    unmeasured(e);
    return e;
  }
  ProbeRequest req;
  req.python = e.candidate.python;
  req.modules = names;
  req.bundled = e.bundled;
  req.overlay = e.overlay;
  if (!o.root.empty()) {
    req.spec_mode = true;
    req.project_root = o.root;
  }
  Json v;
  if (o.cache_only) {
    ProbeKeyOptions k{e.bundled, o.root, e.overlay};
    auto c = cached_probe(e.candidate.python, names, k);
    if (!c) {
      unmeasured(e);
      return e;
    }
    v = *c;
  } else if (o.use_cache) {
    v = probe_cached(req);
  } else {
    v = services()->probe(req);
    if (!v.is_object()) v = Json{{"ok", false}, {"code", "project_env_unusable"}};
  }
  const bool healthy = truthy(v, "ok");
  bool any_null = false, any_false = false, all_true = true;
  for (const auto& n : names) {
    auto f = flag_of(v, n);
    if (!f) any_null = true, all_true = false;
    else if (!*f) any_false = true, all_true = false;
  }
  if (truthy(v, "deferred_env") || (healthy && any_null && !any_false)) {
    unmeasured(e);
    e.python_version = core::json_str(v, "python_version");
    e.deferred = true;
    return e;
  }
  if (!o.root.empty() && truthy(v, "health_deferred") && healthy && all_true) {
    unmeasured(e);
    e.python_version = core::json_str(v, "python_version");
    e.deferred = true;
    e.health_deferred = true;
    return e;
  }
  std::set<std::string> missing_dists, missing_unknown, failed;
  std::set<std::string> needed_names;
  for (const auto& nd : needed) {
    if (nd.import_name.empty()) continue;
    needed_names.insert(nd.import_name);
    if (flag_of(v, nd.import_name) != std::optional<bool>(true)) missing_dists.insert(nd.distribution);
  }
  for (const auto& u : unknown)
    if (flag_of(v, u) != std::optional<bool>(true)) missing_unknown.insert(u);
  for (const auto& n : names)
    if (detail_of(v, n) == "import_error") failed.insert(n);
  bool simply_absent = false;
  for (const auto& n : names)
    if (flag_of(v, n) != std::optional<bool>(true) && !failed.count(n)) simply_absent = true;
  e.ok = healthy;
  e.code = healthy ? "" : core::json_str(v, "code");
  e.support = core::json_str(v, "support");
  e.python_version = core::json_str(v, "python_version");
  e.matplotlib_version = core::json_str(v, "matplotlib_version");
  e.missing.clear();
  e.import_failed.clear();
  if (healthy) {
    e.missing.assign(missing_dists.begin(), missing_dists.end());
    e.missing.insert(e.missing.end(), missing_unknown.begin(), missing_unknown.end());
    e.import_failed.assign(failed.begin(), failed.end());
  }
  e.satisfies = healthy && e.missing.empty();
  e.checked = true;
  e.probe_status = !healthy ? "unlaunchable" : simply_absent ? "module_missing"
                                           : !e.import_failed.empty() ? "import_failed" : "probe_passed";
  e.timed_out = truthy(v, "timed_out");
  return e;
}

std::vector<long> version_key(const std::string& version) {
  if (version.empty()) return {};
  std::vector<long> out;
  auto parts = core::split(version, '.');
  for (size_t i = 0; i < parts.size() && i < 3; ++i) {
    std::string digits;
    for (char c : parts[i])
      if (std::isdigit(static_cast<unsigned char>(c))) digits += c;
    long n = 0;
    try {
      n = digits.empty() ? 0 : std::stol(digits.substr(0, 9));
    } catch (...) {
    }
    out.push_back(-n);
  }
  return out;
}

Json text_list(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

}  // namespace

void set_services(Services s) {
  Services d = defaults();
  if (!s.probe) s.probe = d.probe;
  if (!s.generation) s.generation = d.generation;
  if (!s.launch_context_key) s.launch_context_key = d.launch_context_key;
  if (!s.overlay_identity) s.overlay_identity = d.overlay_identity;
  if (!s.overlay_generation) s.overlay_generation = d.overlay_generation;
  if (!s.overlay_label) s.overlay_label = d.overlay_label;
  std::lock_guard<std::mutex> g(S().mu);
  S().services = std::make_shared<const Services>(std::move(s));
}

std::shared_ptr<const Services> services() {
  std::lock_guard<std::mutex> g(S().mu);
  if (!S().services) S().services = std::make_shared<const Services>(defaults());
  return S().services;
}

std::string site_fingerprint(const Json& verdict) {
  if (!verdict.is_object() || !verdict.contains("site_dirs") || !verdict["site_dirs"].is_array()) return "";
  std::vector<std::string> folders;
  std::set<std::string> seen;
  for (const char* key : {"site_dirs", "pythonpath_dirs"}) {
    if (!verdict.contains(key) || !verdict[key].is_array()) continue;
    for (const auto& f : verdict[key])
      if (f.is_string() && seen.insert(f.get<std::string>()).second) folders.push_back(f.get<std::string>());
  }
  std::string out;
  for (const auto& f : folders) {
    std::string m = mtime_text(f);
    out += f;
    if (m.empty()) {
      out += "\x1f" "null\x1e";
      continue;
    }
    out += "\x1f" + m;
    std::vector<std::string> pths;
    std::error_code ec;
    for (fs::directory_iterator it(f, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".pth") == 0) pths.push_back(name);
    }
    std::sort(pths.begin(), pths.end());
    for (const auto& p : pths) out += "\x1f" + p + "=" + stat_text(fs::path(f) / p);
    out += "\x1e";
  }
  return out;
}

std::vector<Entry> evaluate(const std::vector<Entry>& candidates, const std::vector<Need>& needed,
                            const std::vector<std::string>& unknown, const EvaluateOptions& options) {
  std::vector<std::string> names;
  for (const auto& n : needed) names.push_back(n.import_name);
  names.insert(names.end(), unknown.begin(), unknown.end());
  names = dedup(names);

  std::string project_name = options.project_name;
  if (project_name.empty() && !options.root.empty()) project_name = fs::path(options.root).filename().string();
  std::vector<size_t> chosen;
  if (candidates.size() <= static_cast<size_t>(PROBE_LIMIT)) {
    for (size_t i = 0; i < candidates.size(); ++i) chosen.push_back(i);
  } else {
    std::vector<size_t> order(candidates.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      return userenvs::source_tier(candidates[a].candidate, project_name) <
             userenvs::source_tier(candidates[b].candidate, project_name);
    });
    chosen.assign(order.begin(), order.begin() + PROBE_LIMIT);
    std::sort(chosen.begin(), chosen.end());
  }
  if (chosen.empty()) return {};
  std::vector<Entry> out(chosen.size());
  core::parallel_for(chosen.size(), PROBE_WORKERS, [&](size_t k) {
    Entry e = evaluate_one(candidates[chosen[k]], names, needed, unknown, options);
    if (e.overlay.is_object()) e.candidate.label = overlay_entry_label(e);
    out[k] = std::move(e);
  });
  return out;
}

std::vector<std::string> imports_missing(const std::string& python, const std::vector<std::string>& modules,
                                         const ProbeKeyOptions& o) {
  std::vector<std::string> names = dedup(modules);
  if (names.empty()) return {};
  if (o.overlay.is_object() && !o.root.empty()) return {};
  ProbeRequest req;
  req.python = python;
  req.modules = names;
  req.bundled = o.bundled;
  if (!o.root.empty()) {
    req.spec_mode = true;
    req.project_root = o.root;
  } else {
    req.overlay = o.overlay;
  }
  Json v = probe_cached(req);
  std::vector<std::string> out;
  for (const auto& n : names)
    if (flag_is_false(v, n)) out.push_back(n);
  return out;
}

std::optional<Json> cached_probe(const std::string& python, const std::vector<std::string>& modules,
                                 const ProbeKeyOptions& o) {
  std::string k1 = cache_key(python, modules, o.bundled, "", o.overlay);
  std::optional<std::string> k2;
  if (!o.root.empty() && !o.overlay.is_object()) k2 = cache_key(python, modules, o.bundled, o.root, nullptr);
  std::lock_guard<std::mutex> g(S().mu);
  auto it = S().cache.find(k1);
  if (it == S().cache.end() && k2) it = S().cache.find(*k2);
  if (it == S().cache.end() || !fresh(it->second)) return std::nullopt;
  return it->second.verdict;
}

void remember_probe(const std::string& python, const std::vector<std::string>& modules, const Json& verdict,
                    bool bundled, const std::optional<std::string>& generation,
                    const std::optional<std::string>& launch_context) {
  std::vector<std::string> names = dedup(modules);
  if (names.empty() || !verdict.is_object() || core::json_str(verdict, "code") == CONDA_TRANSIENT) return;
  if (generation && *generation != services()->generation(python)) return;
  if (launch_context && *launch_context != services()->launch_context_key(python)) return;
  std::string key = cache_key(python, names, bundled, "", nullptr);
  Cached c{verdict, site_fingerprint(verdict), verdict.contains("site_dirs") && verdict["site_dirs"].is_array()};
  std::lock_guard<std::mutex> g(S().mu);
  S().cache[key] = std::move(c);
}

bool RankKey::operator<(const RankKey& o) const {
  return std::tie(confirmation, tier, support, version) < std::tie(o.confirmation, o.tier, o.support, o.version);
}

RankKey rank(const Entry& e, const std::string& project_name) {
  RankKey k;
  k.confirmation = e.satisfies == std::optional<bool>(true) ? 0 : (!e.satisfies || !e.checked) ? 1 : 2;
  k.tier = userenvs::source_tier(e.candidate, project_name);
  k.support = e.support == "verified" ? 0 : 1;
  k.version = version_key(e.python_version);
  return k;
}

std::optional<Entry> best(const std::vector<Entry>& entries, const std::string& project_name) {
  const Entry* pick = nullptr;
  RankKey pk{};
  for (const auto& e : entries) {
    if (e.satisfies != std::optional<bool>(true)) continue;
    RankKey k = rank(e, project_name);
    if (!pick || k < pk) pick = &e, pk = k;
  }
  return pick ? std::optional<Entry>(*pick) : std::nullopt;
}

std::string rejection_code_of(const std::string& code) {
  static const std::map<std::string, std::string> table = {
      {"project_env_unsupported_python", "python_out_of_range"},
      {"project_env_no_matplotlib", "no_matplotlib"},
      {"project_env_worker_import_failed", "worker_chain_failed"},
      {"conda_launcher_unavailable", "activation_failed"},
      {"project_env_unusable", "unusable"},
      {"interpreter_cache_denied", "cache_denied"}};
  auto it = table.find(code);
  return it == table.end() ? "unusable" : it->second;
}

std::pair<std::pair<std::string, std::string>, std::string> entry_key(const Entry& e) {
  return {projectenv::env_key(e.candidate.python), e.overlay.is_object() ? services()->overlay_identity(e.overlay) : ""};
}

std::string entry_id(const Entry& e) {
  return projectenv::env_id(e.candidate.python, e.overlay.is_object() ? e.overlay : Json(nullptr));
}

Json rejection_reason(const Entry& e) {
  std::string reason;
  if (e.overlay_reject == "root_python_mismatch" || e.overlay_reject == "root_needs_msvc") reason = e.overlay_reject;
  else if (e.timed_out) reason = "probe_timeout";
  else if (e.satisfies == std::optional<bool>(true)) reason = "outranked";
  else if (!e.checked || !e.satisfies) reason = "not_checked";
  else if (e.ok == std::optional<bool>(false)) reason = rejection_code_of(e.code);
  else if (e.probe_status == "import_failed") reason = "import_failed";
  else reason = "missing_imports";
  const bool overlay = e.overlay.is_object();
  if (overlay && (reason == "missing_imports" || reason == "import_failed") &&
      (core::contains(e.import_failed, "ROOT") || core::contains(e.missing, "ROOT")))
    reason = "root_python_mismatch";
  Json r = {{"id", entry_id(e)},
            {"source", e.candidate.source},
            {"label", e.candidate.label},
            {"reason", reason},
            {"missing", reason == "missing_imports" ? text_list(e.missing) : Json::array()},
            {"import_failed", text_list(e.import_failed)}};
  if (overlay) {
    r["root_version"] = core::json_str(e.overlay, "version");
    if (reason == "root_python_mismatch") {
      std::string a = major_minor(e.root_build_python), b = major_minor(e.python_version);
      if (core::starts_with(a, "3.") && core::starts_with(b, "3.") && a != b) {
        r["root_python"] = a;
        r["env_python"] = b;
      }
    }
  }
  return r;
}

Json rejections(const std::vector<Entry>& entries, const std::optional<Entry>& selected) {
  Json out = Json::array();
  std::optional<std::pair<std::pair<std::string, std::string>, std::string>> skip;
  if (selected) skip = entry_key(*selected);
  for (const auto& e : entries) {
    if (skip && entry_key(e) == *skip) continue;
    out.push_back(rejection_reason(e));
  }
  return out;
}

Json public_view(const Entry& e) {
  Json p = Json::object();
  p["id"] = entry_id(e);
  p["source"] = e.candidate.source;
  p["label"] = e.candidate.label;
  p["ok"] = e.ok ? Json(*e.ok) : Json(nullptr);
  p["code"] = e.code;
  p["support"] = e.support;
  p["python_version"] = e.python_version;
  p["matplotlib_version"] = e.matplotlib_version;
  p["missing"] = text_list(e.missing);
  p["satisfies"] = e.satisfies ? Json(*e.satisfies) : Json(nullptr);
  p["checked"] = e.checked;
  p["import_failed"] = text_list(e.import_failed);
  p["probe_status"] = e.probe_status;
  if (e.overlay.is_object())
    p["overlay"] = {{"kind", core::json_str(e.overlay, "kind")}, {"version", core::json_str(e.overlay, "version")}};
  return p;
}

namespace {
// The minor of a version text of the form 3.minor, or nothing.
std::optional<int> python3_minor(const std::string& version) {
  auto parts = core::split(version, '.');
  if (parts.size() < 2 || parts[0] != "3" || parts[1].empty()) return std::nullopt;
  for (char c : parts[1])
    if (c < '0' || c > '9') return std::nullopt;
  return std::stoi(parts[1]);
}
}  // namespace

std::vector<rootenv::Install> root_installs(scanbudget::Budget* budget) {
  // The registry is read only on Windows, where discovery has no reader here.
  return rootenv::discover_installs(std::nullopt, std::nullopt, nullptr, budget);
}

std::vector<Entry> overlay_candidates(const std::vector<Entry>& bases, const std::vector<rootenv::Install>& installs,
                                      std::optional<bool> windows) {
  const std::vector<rootenv::Install> used = rootenv::newest(installs, rootenv::MAX_USED);
  if (bases.empty() || used.empty()) return {};
  const bool tools = rootenv::msvc_available(std::nullopt, windows);
  struct Viable {
    int hint;
    size_t order;
    Entry entry;
  };
  std::vector<Viable> viable;
  std::vector<Entry> rejected;
  for (size_t i = 0; i < bases.size(); ++i) {
    const Entry& base = bases[i];
    const std::optional<int> minor = python3_minor(base.python_version);
    for (size_t j = 0; j < used.size(); ++j) {
      const rootenv::Install& inst = used[j];
      const int hint = inst.py_tags.empty() || !minor || inst.py_tags.count(*minor) ? 0 : 1;
      Entry e;
      e.overlay = rootenv::overlay_spec(inst);
      e.candidate = {base.candidate.python, userenvs::SRC_ROOT_OVERLAY, services()->overlay_label(e.overlay)};
      e.bundled = base.bundled;
      e.python_version = base.python_version;
      e.root_build_python = inst.build_python;
      const std::optional<int> built_for = python3_minor(inst.build_python);
      if (built_for && minor && *built_for != *minor) e.overlay_reject = "root_python_mismatch";
      else if (!tools) e.overlay_reject = "root_needs_msvc";
      if (e.overlay_reject.empty()) viable.push_back({hint, i * used.size() + j, std::move(e)});
      else rejected.push_back(std::move(e));
    }
  }
  std::stable_sort(viable.begin(), viable.end(), [](const Viable& a, const Viable& b) {
    return std::make_pair(a.hint, a.order) < std::make_pair(b.hint, b.order);
  });
  std::vector<Entry> out;
  for (size_t k = 0; k < viable.size() && k < static_cast<size_t>(rootenv::MAX_COMBOS); ++k)
    out.push_back(std::move(viable[k].entry));
  for (size_t k = 0; k < rejected.size() && k < static_cast<size_t>(MAX_REJECTED_COMBOS); ++k)
    out.push_back(std::move(rejected[k]));
  return out;
}

void reset_cache() {
  std::lock_guard<std::mutex> g(S().mu);
  S().cache.clear();
}

namespace {
// The probe cache empties with discovery's caches.
const bool registered = [] {
  userenvs::on_reset([] { reset_cache(); });
  return true;
}();
}  // namespace

}  // namespace quorvel::candidates
