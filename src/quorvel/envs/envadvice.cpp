#include "quorvel/envs/envadvice.h"

#include "core/strutil.h"
#include "quorvel/base/sysprobe.h"
#include "quorvel/envs/candidates.h"
#include "quorvel/envs/interpreterpath.h"
#include "quorvel/envs/projectenv.h"
#include "quorvel/envs/userenvs.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <regex>
#include <set>

namespace quorvel::envadvice {

const std::vector<std::string> CHECK_SCOPES = {"project", "machine", "all"};
const std::vector<std::string> LABELS = {"selected",           "auto_detected", "remembered_legacy", "project_hint",
                                         "checked_compatible", "machine_hint",  "bundled"};
const std::vector<std::string> STATUSES = {"unchecked",     "healthy",  "unsupported_python", "no_matplotlib",
                                           "worker_import_failed", "unusable", "missing", "changed"};
const std::vector<std::string> COVERAGE_STATES = {"covered", "partial", "missing", "unusable", "not_checked"};
const std::vector<std::string> MODULE_STATES = {"found", "not_found", "import_error", "deferred", "unknown"};
const std::vector<std::string> DETAIL_CODES = {
    "module_not_found_in_user_environment", "module_import_failed_in_user_environment",
    "module_missing_in_target_environment", "module_import_failed_in_target_environment",
    "environment_not_checked", "environment_unusable"};
const std::vector<std::string> ERROR_CODES = {"environment_locked",      "environment_candidate_gone",
                                              "environment_generation_required", "environment_changed",
                                              "interpreter_not_found",   "environment_save_failed"};

namespace {

struct State {
  std::mutex mu;
  std::map<std::string, Json> verdicts;  // (executable key, generation, launch context) -> summary
  std::map<std::string, Cancel> running;
  std::shared_ptr<const Services> services;
};

State& S() {
  static State s;
  return s;
}

Services defaults() {
  Services s;
  s.candidate_rows = [](const fs::path&, const std::optional<std::string>&) { return Json::array(); };
  s.remembered_record = [](const fs::path&) { return Json(nullptr); };
  s.adoption_mode = [] { return std::string("detect"); };
  s.explicit_worker_python = []() -> std::optional<std::pair<std::string, std::string>> { return std::nullopt; };
  s.executable_key = [](const std::string& p) { return interpreterpath::normalize(p); };
  s.probe = [](const ProbeArgs&) {
    return Json{{"ok", false}, {"code", "project_env_unusable"}, {"detail", "no health probe installed"}};
  };
  s.remember = [](const fs::path&, const std::string&, const std::string&, const std::string&, const Json&) {
    return false;
  };
  s.inspection_scope = [](const std::string&, const std::function<void()>& f) { f(); };
  s.unless_installing = [](const fs::path&, const std::function<void()>& f) { f(); };
  s.reset_worker_python = [] {};
  s.shutdown_project_workers = [](const fs::path&) {};
  s.script_import_names = [](const fs::path&, const std::string&) -> std::optional<std::vector<std::string>> {
    return std::nullopt;
  };
  s.bundled_python = []() -> std::optional<std::string> { return std::nullopt; };
  s.clock = [] { return core::monotonic_seconds(); };
  return s;
}

std::string generation_of(const std::string& python) { return candidates::services()->generation(python); }
std::string context_of(const std::string& python) { return candidates::services()->launch_context_key(python); }

std::string verdict_key(const Services& sv, const std::string& python, const std::string& generation,
                        const std::string& context) {
  return sv.executable_key(python) + '\x1f' + generation + '\x1f' + context;
}

std::string project_key(const fs::path& root) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(root, ec);
  std::string s = ec ? root.string() : p.string();
  std::string os = sysprobe::host_os();
  return (os == "windows" || os == "macos") ? core::to_lower_unicode(s) : s;
}

bool is_bad(const std::string& status) { return status != "unchecked" && status != "healthy"; }

Json summary_of(const Json& v, double checked_at) {
  return Json{{"ok", v.is_object() && v.value("ok", false) == true},
              {"code", core::json_str(v, "code")},
              {"support", core::json_str(v, "support")},
              {"python_version", core::json_str(v, "python_version")},
              {"matplotlib_version", core::json_str(v, "matplotlib_version")},
              {"checked_at", checked_at}};
}

std::optional<Json> cached_summary(const Services& sv, const std::string& python, const std::string& generation) {
  std::string key = verdict_key(sv, python, generation, context_of(python));
  std::lock_guard<std::mutex> g(S().mu);
  auto it = S().verdicts.find(key);
  if (it == S().verdicts.end()) return std::nullopt;
  return it->second;
}

std::string verdict_status_code(const std::string& code) {
  if (code == "project_env_unsupported_python") return "unsupported_python";
  if (code == "project_env_no_matplotlib") return "no_matplotlib";
  if (code == "project_env_worker_import_failed") return "worker_import_failed";
  return "unusable";
}

Json string_list(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

std::string row_python(const Json& row) { return core::json_str(row, "_python"); }

bool record_uses_default(const Json& record) {
  return record.is_object() && core::json_str(record, "mode") == "default";
}

std::string record_path(const Json& record) {
  if (!record.is_object() || record_uses_default(record)) return "";
  return core::json_str(record, "path");
}

bool record_generation_changed(const Json& record) {
  std::string stored = core::json_str(record, "generation");
  std::string path = record_path(record);
  if (stored.empty() || path.empty()) return false;
  return generation_of(path) != stored;
}

// The execution note of one candidate, the most cautious one when the
// probe gave none.
Json execution_note(const Json& verdict, const std::vector<std::string>& modules) {
  if (verdict.is_object() && verdict.contains("execution") && verdict["execution"].is_object()) {
    const Json& e = verdict["execution"];
    return Json{{"ran_environment_code", e.value("ran_environment_code", false) == true},
                {"imported_modules", e.contains("imported_modules") && e["imported_modules"].is_array()
                                         ? e["imported_modules"]
                                         : Json::array()},
                {"may_run_package_init", e.value("may_run_package_init", false) == true},
                {"incomplete", e.value("incomplete", false) == true}};
  }
  return Json{{"ran_environment_code", true},
              {"imported_modules", string_list(modules)},
              {"may_run_package_init", true},
              {"incomplete", true}};
}

}  // namespace

void set_services(Services s) {
  Services d = defaults();
#define QV_DEFAULT(f) \
  if (!s.f) s.f = d.f;
  QV_DEFAULT(candidate_rows) QV_DEFAULT(remembered_record) QV_DEFAULT(adoption_mode) QV_DEFAULT(explicit_worker_python)
  QV_DEFAULT(executable_key) QV_DEFAULT(probe) QV_DEFAULT(remember) QV_DEFAULT(inspection_scope)
  QV_DEFAULT(unless_installing) QV_DEFAULT(reset_worker_python) QV_DEFAULT(shutdown_project_workers)
  QV_DEFAULT(script_import_names) QV_DEFAULT(bundled_python) QV_DEFAULT(clock)
#undef QV_DEFAULT
  std::lock_guard<std::mutex> g(S().mu);
  S().services = std::make_shared<const Services>(std::move(s));
}

std::shared_ptr<const Services> services() {
  std::lock_guard<std::mutex> g(S().mu);
  if (!S().services) S().services = std::make_shared<const Services>(defaults());
  return S().services;
}

bool valid_module_name(const std::string& name) {
  static const std::regex re("[A-Za-z_][A-Za-z0-9_]*");
  return !name.empty() && std::regex_match(name, re);
}

std::string status_of(const Json& summary) {
  if (!summary.is_object()) return "unchecked";
  if (summary.value("ok", false) == true) return "healthy";
  return verdict_status_code(core::json_str(summary, "code"));
}

std::string consent_of(const Json& record) {
  if (!record.is_object()) return "none";
  if (record.value("automatic", false) != true) return "confirmed";
  return core::json_str(record, "trigger") == "auto_detected" ? "auto_detected" : "legacy_auto";
}

std::pair<std::vector<std::string>, int> normalize_modules(const std::optional<std::vector<Json>>& names) {
  std::vector<std::string> out;
  int dropped = 0;
  if (!names) return {out, 0};
  std::set<std::string> seen;
  for (const auto& item : *names) {
    if (!item.is_string() || !valid_module_name(item.get<std::string>())) {
      ++dropped;
      continue;
    }
    const std::string n = item.get<std::string>();
    if (seen.count(n)) continue;
    if (static_cast<int>(out.size()) >= MAX_COVERAGE_MODULES) {
      seen.insert(n);
      ++dropped;
      continue;
    }
    seen.insert(n);
    out.push_back(n);
  }
  return {out, dropped};
}

std::optional<std::vector<std::string>> script_modules(const fs::path& root, const std::string& script) {
  try {
    return services()->script_import_names(root, script);
  } catch (...) {
    return std::nullopt;
  }
}

Json coverage_of(const Json& verdict, const std::vector<std::string>& modules, const std::string& role) {
  Json cov = {{"role", role == "target" ? "target" : "user"},
              {"state", "not_checked"},
              {"modules", Json::object()},
              {"detail", Json::array()},
              {"executed_user_code", false},
              {"versions_checked", false}};
  if (verdict.is_object() && verdict.contains("execution") && verdict["execution"].is_object())
    cov["executed_user_code"] = verdict["execution"].value("may_run_package_init", false) == true;
  auto item = [](const std::string& code, const std::string& reason, const std::string& module = "") {
    Json i = {{"code", code}, {"reason", reason}};
    if (!module.empty()) i["module"] = module;
    return i;
  };
  if (!verdict.is_object()) {
    cov["detail"].push_back(item("environment_not_checked", "no_verdict"));
    return cov;
  }
  if (verdict.value("deferred_env", false) == true || verdict.value("health_deferred", false) == true) {
    cov["detail"].push_back(item("environment_not_checked", "deferred"));
    return cov;
  }
  if (verdict.value("ok", false) != true) {
    cov["state"] = "unusable";
    cov["detail"].push_back(item("environment_unusable", verdict_status_code(core::json_str(verdict, "code"))));
    return cov;
  }
  const Json ok = verdict.contains("modules_ok") && verdict["modules_ok"].is_object() ? verdict["modules_ok"] : Json::object();
  const Json det =
      verdict.contains("modules_detail") && verdict["modules_detail"].is_object() ? verdict["modules_detail"] : Json::object();
  bool any_found = false, any_unknown = false;
  std::vector<std::string> not_found, failed;
  for (const auto& m : modules) {
    std::string state;
    if (det.contains(m) && det[m].is_string() && core::contains(MODULE_STATES, det[m].get<std::string>()))
      state = det[m].get<std::string>();
    else if (ok.contains(m) && ok[m].is_boolean() && ok[m].get<bool>())
      state = "found";
    else if (ok.contains(m) && ok[m].is_null())
      state = "deferred";
    else
      state = "unknown";
    cov["modules"][m] = state;
    if (state == "found") any_found = true;
    if (state == "deferred" || state == "unknown") any_unknown = true;
    if (state == "not_found") not_found.push_back(m);
    if (state == "import_error") failed.push_back(m);
  }
  const bool target = role == "target";
  for (const auto& m : not_found)
    cov["detail"].push_back(
        item(target ? "module_missing_in_target_environment" : "module_not_found_in_user_environment", "not_found", m));
  for (const auto& m : failed)
    cov["detail"].push_back(item(
        target ? "module_import_failed_in_target_environment" : "module_import_failed_in_user_environment",
        "import_error", m));
  if (!cov["detail"].empty()) {
    cov["state"] = any_found ? "partial" : "missing";
  } else if (any_unknown) {
    cov["detail"].push_back(item("environment_not_checked", "module_state_unknown"));
  } else {
    cov["state"] = "covered";
  }
  return cov;
}

Json recommend(const fs::path& root, const std::optional<std::string>& script,
               const std::optional<std::vector<Json>>& modules_in) {
  // A pure read: every interpreter's status and identity is read once.
  projectenv::ReadScope reads;
  auto sv = services();
  const Json record = sv->remembered_record(root);
  const bool uses_default = record_uses_default(record);
  const std::string consent = uses_default ? "builtin" : consent_of(record);
  const auto explicit_py = sv->explicit_worker_python();
  const std::string remembered = record_path(record);
  const std::string remembered_key = remembered.empty() ? "" : sv->executable_key(remembered);
  const std::string pinned_key = explicit_py ? sv->executable_key(explicit_py->first) : "";
  const bool with_modules = modules_in.has_value();
  const std::vector<std::string> modules = normalize_modules(modules_in).first;
  auto role_for = [&](bool current, const std::string& key) {
    if (explicit_py) return key == pinned_key ? std::string("target") : std::string("user");
    return current ? std::string("target") : std::string("user");
  };

  Json rows = sv->candidate_rows(root, script);
  struct Item {
    Json entry;
    size_t pos;
    int label;
  };
  std::vector<Item> items;
  Json current_id = nullptr;
  size_t pos = 0;
  for (const auto& row : rows) {
    const std::string python = row_python(row);
    const std::string gen = generation_of(python);
    const std::string key = sv->executable_key(python);
    const bool current = !remembered_key.empty() && key == remembered_key;
    auto summary = cached_summary(*sv, python, gen);
    std::string status = summary ? status_of(*summary) : "unchecked";
    std::string label;
    if (current) {
      current_id = row.value("id", Json(""));
      if (!record.value("exists", false)) status = "missing";
      else if (record_generation_changed(record)) status = "changed";
      label = consent == "confirmed" ? "selected" : consent == "auto_detected" ? "auto_detected" : "remembered_legacy";
    } else if (core::json_str(row, "scope") == "project") {
      label = "project_hint";
    } else if (status == "healthy") {
      label = "checked_compatible";
    } else {
      label = "machine_hint";
    }
    Json e = {{"id", row.value("id", Json(""))},
              {"label", label},
              {"name", core::json_str(row, "label")},
              {"sources", row.contains("sources") ? row["sources"] : Json::array()},
              {"scope", core::json_str(row, "scope")},
              {"python_relative", row.contains("python_relative") ? row["python_relative"] : Json(nullptr)},
              {"generation", gen},
              {"status", status},
              {"checked", summary.has_value()},
              {"health", summary ? *summary : Json(nullptr)},
              {"current", current}};
    if (with_modules) {
      auto v = candidates::cached_probe(python, modules);
      e["coverage"] = coverage_of(v ? *v : Json(nullptr), modules, role_for(current, key));
    }
    int lp = static_cast<int>(std::find(LABELS.begin(), LABELS.end(), label) - LABELS.begin());
    items.push_back({e, pos++, lp});
  }
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.label < b.label; });
  Json entries = Json::array();
  for (auto& i : items) entries.push_back(i.entry);

  Json builtin = {{"id", BUILTIN_ID},   {"label", "bundled"},      {"name", ""},       {"sources", Json::array()},
                  {"scope", "machine"}, {"python_relative", nullptr}, {"generation", ""}, {"status", "unchecked"},
                  {"checked", false},   {"health", nullptr},       {"current", uses_default}, {"read_only", true}};
  if (with_modules && uses_default) {
    Json v = nullptr;
    if (auto b = sv->bundled_python()) {
      candidates::ProbeKeyOptions o;
      o.bundled = true;
      if (auto c = candidates::cached_probe(*b, modules, o)) v = *c;
      builtin["coverage"] = coverage_of(v, modules, role_for(true, sv->executable_key(*b)));
    } else {
      builtin["coverage"] = coverage_of(nullptr, modules, explicit_py ? "user" : "target");
    }
  }

  Json recommended = nullptr;
  if (!explicit_py && !uses_default) {
    for (const auto& e : entries) {
      const std::string status = e["status"].get<std::string>();
      if (is_bad(status)) continue;
      const bool only_system = e["sources"] == Json::array({"system"});
      if (only_system && status != "healthy") continue;
      recommended = e["id"];
      break;
    }
  }
  bool needs_decision = false;
  if (sv->adoption_mode() == "confirm" && !explicit_py && consent == "none" && !uses_default)
    for (const auto& e : entries)
      if (e["scope"] == "project" && !is_bad(e["status"].get<std::string>())) needs_decision = true;
  entries.push_back(builtin);

  return Json{{"version", REC_VERSION},
              {"decision",
               {{"mode", sv->adoption_mode()},
                {"consent", consent},
                {"locked_by", explicit_py ? Json{{"source", explicit_py->second}} : Json(nullptr)},
                {"needs_decision", needs_decision},
                {"current_id", current_id}}},
              {"recommended_id", recommended},
              {"candidates", entries},
              {"python_requirement",
               {{"supported", {{"min", "3.10"}, {"max_exclusive", "3.15"}}},
                {"declared", [&]() -> Json {
                   for (const auto& row : rows) {
                     bool has = false;
                     for (const auto& s : row.value("sources", Json::array()))
                       if (s == "python_version_file") has = true;
                     if (has && !core::json_str(row, "label").empty())
                       return Json{{"source", "python_version_file"}, {"value", core::json_str(row, "label")}};
                   }
                   return nullptr;
                 }()},
                {"status", "unknown"}}},
              {"check",
               {{"executes_candidates", true},
                {"max_candidates", CHECK_MAX_CANDIDATES},
                {"deadline_s", static_cast<int>(CHECK_DEADLINE_S)},
                {"per_candidate_timeout_s", static_cast<int>(PER_CANDIDATE_TIMEOUT_S)},
                {"scopes", string_list(CHECK_SCOPES)},
                {"executes_user_code", true},
                {"side_effect_free", false}}}};
}

Json check(const fs::path& root, const std::optional<std::string>& script, const CheckOptions& o) {
  auto sv = services();
  const std::string scope = core::contains(CHECK_SCOPES, o.scope) ? o.scope : "project";
  const std::string pkey = project_key(root);
  Cancel cancel = o.cancel ? o.cancel : std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard<std::mutex> g(S().mu);
    if (S().running.count(pkey)) throw CheckBusy(pkey);
    S().running[pkey] = cancel;
  }
  struct Unregister {
    std::string key;
    ~Unregister() {
      std::lock_guard<std::mutex> g(S().mu);
      S().running.erase(key);
    }
  } unregister{pkey};

  if (o.include_login_shell) {
    userenvs::forget_empty_login_shell();
    userenvs::login_shell_pythons();
  }
  auto [modules, dropped] = normalize_modules(o.modules);

  Json rows = sv->candidate_rows(root, script);
  std::vector<Json> chosen;
  for (const auto& row : rows) {
    if (o.ids) {
      if (core::contains(*o.ids, core::json_str(row, "id"))) chosen.push_back(row);
    } else if (scope == "all" || core::json_str(row, "scope") == scope) {
      chosen.push_back(row);
    }
  }
  const double start = sv->clock();
  Json checked = Json::array(), skipped = Json::array();
  bool cancelled = false;
  int probed = 0;
  std::vector<Json> notes;
  for (const auto& row : chosen) {
    const std::string id = core::json_str(row, "id");
    const double left = o.deadline_s - (sv->clock() - start);
    std::string reason;
    if (cancel->load()) {
      reason = "cancelled";
      cancelled = true;
    } else if (left < MIN_PROBE_BUDGET_S) {
      reason = "deadline";
    } else if (probed >= CHECK_MAX_CANDIDATES) {
      reason = "limit";
    }
    if (!reason.empty()) {
      skipped.push_back({{"id", id}, {"reason", reason}});
      continue;
    }
    const std::string python = row_python(row);
    const std::string gen = generation_of(python);
    const std::string ctx = context_of(python);
    ProbeArgs args;
    args.python = python;
    args.modules = modules;
    args.timeout_s = std::min(PER_CANDIDATE_TIMEOUT_S, left);
    Json verdict = sv->probe(args);
    ++probed;
    if (core::json_str(verdict, "code") != "conda_launcher_unavailable") {
      std::lock_guard<std::mutex> g(S().mu);
      S().verdicts[verdict_key(*sv, python, gen, ctx)] = summary_of(verdict, core::now_seconds());
    }
    notes.push_back(execution_note(verdict, modules));
    if (!modules.empty()) candidates::remember_probe(python, modules, verdict, false, gen, ctx);
    checked.push_back(id);
  }

  bool ran = false, init = false, incomplete = false;
  int count = 0;
  std::set<std::string> imported;
  for (const auto& n : notes) {
    const bool r = n["ran_environment_code"].get<bool>() || n["may_run_package_init"].get<bool>();
    if (r) ran = true, ++count;
    if (n["may_run_package_init"].get<bool>()) init = true;
    if (n["incomplete"].get<bool>()) incomplete = true;
    for (const auto& m : n["imported_modules"])
      if (m.is_string()) imported.insert(m.get<std::string>());
  }
  Json imported_list = Json::array();
  for (const auto& m : modules)
    if (imported.count(m)) imported_list.push_back(m);
  std::optional<std::vector<Json>> rec_modules;
  if (!modules.empty()) {
    rec_modules.emplace();
    for (const auto& m : modules) rec_modules->push_back(m);
  }
  Json result = {{"checked", checked},
                 {"skipped", skipped},
                 {"cancelled", cancelled},
                 {"executed",
                  {{"ran_user_code", ran},
                   {"candidate_interpreters", count},
                   {"imported_modules", imported_list},
                   {"may_run_package_init", init},
                   {"incomplete", incomplete},
                   {"side_effect_free", false}}},
                 {"recommendation", recommend(root, script, rec_modules)}};
  if (o.modules) result["coverage"] = {{"modules", string_list(modules)}, {"dropped", dropped}};
  return result;
}

bool cancel_check(const fs::path& root) {
  std::lock_guard<std::mutex> g(S().mu);
  auto it = S().running.find(project_key(root));
  if (it == S().running.end()) return false;
  it->second->store(true);
  return true;
}

std::optional<std::string> candidate_python(const fs::path& root, const std::optional<std::string>& script,
                                            const std::string& candidate_id) {
  if (candidate_id.empty()) return std::nullopt;
  for (const auto& row : services()->candidate_rows(root, script))
    if (core::json_str(row, "id") == candidate_id) {
      std::string p = row_python(row);
      if (!p.empty()) return p;
    }
  return std::nullopt;
}

Json adopt_candidate(const fs::path& root, const std::optional<std::string>& script, const std::string& candidate_id,
                     const std::string& expected_generation, const std::string& module_in) {
  auto sv = services();
  if (sv->explicit_worker_python())
    throw AdoptionRefused("environment_locked", "全局指定的解释器正在生效，项目级的选择不会被使用；请先解除全局指定", 409);
  auto python = candidate_python(root, script, candidate_id);
  if (!python) throw AdoptionRefused("environment_candidate_gone", "这个候选环境已经找不到了，请重新检查");
  if (expected_generation.empty())
    throw AdoptionRefused("environment_generation_required",
                          "采用候选环境需要带上你确认时看到的环境版本，请重新查看再确认");
  if (generation_of(*python) != expected_generation)
    throw AdoptionRefused("environment_changed", "这个环境在你确认之前被重建过，请重新查看再确认", 409);
  std::error_code ec;
  if (!fs::is_regular_file(*python, ec))
    throw AdoptionRefused("interpreter_not_found", "找不到这个环境的解释器", 400, nullptr, *python);
  const std::string module = valid_module_name(module_in) ? module_in : "";
  Json verdict;
  bool changed = false, written = false;
  sv->inspection_scope(*python, [&] {
    ProbeArgs args;
    args.python = *python;
    args.module = module;
    verdict = sv->probe(args);
    if (!verdict.is_object() || verdict.value("ok", false) != true) {
      std::string code = core::json_str(verdict, "code");
      throw AdoptionRefused(code.empty() ? "project_env_unusable" : code, "这个环境没有通过体检", 400, verdict,
                            *python);
    }
    sv->unless_installing(root, [&] {
      if (generation_of(*python) != expected_generation) {
        changed = true;
        return;
      }
      written = sv->remember(root, *python, "recommended", module, verdict);
    });
  });
  if (changed) throw AdoptionRefused("environment_changed", "这个环境在你确认之前被重建过，请重新查看再确认", 409);
  if (!written)
    throw AdoptionRefused("environment_save_failed",
                          "没能把这个环境保存到项目设置里（设置文件只读或磁盘已满），本次没有采用", 500);
  sv->reset_worker_python();
  sv->shutdown_project_workers(root);
  return verdict;
}

Json adoption_fact(const fs::path& root, const std::string& source, const Json& adopted, const Json& invalidated,
                   const std::string& effective, const Json& rejected, const Json& overlay) {
  auto sv = services();
  static const std::map<std::string, std::string> kinds = {
      {"env_override", "locked"}, {"configured", "locked"},  {"managed_venv", "builtin"},
      {"bundled", "builtin"},     {"current_process", "builtin"}, {"system", "user"},
      {"project_venv", "project"}, {"managed_project_env", "managed"}};
  auto k = kinds.find(source);
  Json kind = k == kinds.end() ? Json(nullptr) : Json(k->second);
  std::string decided;
  if (kind == "locked") {
    decided = "locked";
  } else {
    std::string consent = consent_of(sv->remembered_record(root));
    decided = consent == "confirmed" ? "user" : (consent == "auto_detected" || consent == "legacy_auto") ? "auto" : "default";
  }
  bool switched = !adopted.is_null();
  if (!switched && invalidated.is_object()) {
    std::string old = core::json_str(invalidated, "python");
    if (old.empty()) old = core::json_str(invalidated, "path");
    switched = !old.empty() && !effective.empty() && !interpreterpath::same_python(old, effective);
  }
  Json fact = {{"mode", sv->adoption_mode()},
               {"kind", kind},
               {"decided_by", decided},
               {"switched", switched},
               {"replaced", invalidated.is_object() ? Json{{"reason", core::json_str(invalidated, "reason")}}
                                                    : Json(nullptr)}};
  if (overlay.is_object())
    fact["overlay"] = {{"kind", core::json_str(overlay, "kind")},
                       {"version", core::json_str(overlay, "version")},
                       {"label", core::json_str(overlay, "label")}};
  if (rejected.is_array() && !rejected.empty()) {
    Json list = Json::array();
    for (const auto& r : rejected) {
      if (static_cast<int>(list.size()) >= NOT_USED_LIMIT) break;
      auto first8 = [&](const char* key) {
        Json a = Json::array();
        if (r.contains(key) && r[key].is_array())
          for (const auto& n : r[key]) {
            if (a.size() >= 8) break;
            a.push_back(n.is_string() ? n : Json(n.dump()));
          }
        return a;
      };
      Json item = {{"source", core::json_str(r, "source")},
                   {"label", core::json_str(r, "label")},
                   {"reason", core::json_str(r, "reason")},
                   {"missing", first8("missing")},
                   {"import_failed", first8("import_failed")}};
      for (const char* key : {"root_version", "root_python", "env_python"}) {
        std::string v = core::json_str(r, key);
        if (!v.empty()) item[key] = v;
      }
      list.push_back(item);
    }
    fact["not_used"] = list;
  }
  return fact;
}

void reset_cache() {
  std::lock_guard<std::mutex> g(S().mu);
  S().verdicts.clear();
}

namespace {
const bool registered = [] {
  userenvs::on_reset([] { reset_cache(); });
  return true;
}();
}  // namespace

}  // namespace quorvel::envadvice
