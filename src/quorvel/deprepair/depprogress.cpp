#include "quorvel/deprepair/depprogress.h"

#include "core/hashing.h"
#include "core/log.h"
#include "core/strutil.h"
#include "quorvel/depanalysis/depresolve.h"
#include "quorvel/deprepair/managedenv.h"
#include "quorvel/deprepair/piprunner.h"
#include "quorvel/http/events.h"
#include "quorvel/base/logsafe.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <regex>

namespace quorvel::depprogress {

using deprepair::repair_lock;
using deprepair::state;

namespace {

constexpr const char* LOGGER = deprepair::LOGGER;

std::mutex g_hooks_mu;
DiagnosticsHooks g_hooks;

double wall_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

std::vector<Callback> take_listeners_locked(const std::string& id, bool terminal) {
  auto& s = state();
  std::vector<Callback> out;
  auto it = s.listeners.find(id);
  if (it != s.listeners.end()) {
    out.assign(it->second.begin(), it->second.end());
    if (terminal) s.listeners.erase(it);
  }
  return out;
}

}  // namespace

Json idle_record() {
  return Json{{"plan_id", ""}, {"state", deprepair::STATE_IDLE}, {"log", ""}, {"error", nullptr}, {"code", ""}};
}

Json progress(const std::string& id) {
  std::lock_guard<std::recursive_mutex> g(repair_lock());
  auto it = state().progress.find(id);
  return it == state().progress.end() ? idle_record() : it->second;
}

Json begin(const std::string& id, const Json& fields) {
  std::lock_guard<std::recursive_mutex> g(repair_lock());
  Json rec = idle_record();
  rec["plan_id"] = id;
  rec["state"] = deprepair::STATE_PREPARING;
  for (const auto& [k, v] : fields.items()) rec[k] = v;
  state().progress[id] = rec;
  bump_progress(id);
  return rec;
}

void bump_progress(const std::string& id) {
  std::lock_guard<std::recursive_mutex> g(repair_lock());
  state().progress_seq[id] += 1;
}

EmitArgs args_from(const Json& fields) {
  EmitArgs a;
  a.code = core::json_str(fields, "code");
  if (fields.contains("error") && fields["error"].is_string()) a.error = fields["error"].get<std::string>();
  if (fields.contains("result")) a.result = fields["result"];
  if (fields.contains("impact")) a.impact = fields["impact"];
  if (fields.contains("pinned")) a.pinned = fields["pinned"];
  if (fields.contains("not_found")) a.not_found = fields["not_found"];
  if (const Json* reasons = core::json_member(fields, "dist_reasons")) a.dist_reasons = core::json_strings(*reasons);
  return a;
}

Json emit(const std::string& id, const std::string& st, const Callback& callback, const EmitArgs& a) {
  Json snapshot;
  std::vector<Callback> listeners;
  {
    std::lock_guard<std::recursive_mutex> g(repair_lock());
    auto& s = state();
    // 1.
    auto found = s.progress.find(id);
    Json r = found != s.progress.end() ? found->second : Json{{"log", ""}};
    // 2.
    if (a.not_found && a.not_found->is_object()) {
      Json nf = Json::object();
      for (const char* k : {"name", "import_name", "source"})
        if (const Json* v = core::json_member(*a.not_found, k))
          nf[k] = v->is_string() ? v->get<std::string>() : core::dump_compact(*v);
      r["not_found"] = nf;
    }
    // 3.
    r["plan_id"] = id;
    r["state"] = st;
    r["code"] = a.code;
    r["error"] = a.error ? Json(*a.error) : Json(nullptr);
    if (a.result) r["result"] = *a.result;
    else if (!r.contains("result")) r["result"] = nullptr;
    // 4.
    r.erase("net_cause");
    if (st == deprepair::STATE_FAILED) {
      const std::string cause = piprunner::net_failure_cause(a.code, core::json_str(r, "pypi_source"));
      if (!cause.empty()) r["net_cause"] = cause;
    }
    // 5.
    if (!a.dist_reasons.empty()) r["dist_reasons"] = a.dist_reasons;
    if (a.pinned) r["pinned"] = *a.pinned;
    // 6.
    if (a.plan) {
      r["import_name"] = a.plan->import_name;
      r["distribution"] = a.plan->distribution;
      r["target_kind"] = a.plan->target_kind;
      r["script"] = a.plan->script;
      r["requirements"] = a.plan->requirements;
      if (st == deprepair::STATE_FAILED || st == deprepair::STATE_CANCELLED) {
        bool attempted = false;
        for (const auto& [p, key, req] : s.attempted)
          if (p == a.plan->project_fp && req == a.plan->requirement) attempted = true;
        r["retryable"] = !attempted;
      }
    }
    // 7.
    if (a.joint) {
      r["target_kind"] = a.joint->target_kind;
      r["script"] = a.joint->script;
      r["requirements"] = a.joint->requirements;
      r["flow"] = deprepair::FLOW_JOINT;
    }
    // 8.
    if (a.plan && !a.plan->impact.is_null()) {
      r["impact"] = a.plan->impact;
      r["impact_digest"] = a.plan->impact_digest;
    }
    if (a.joint && !a.joint->impact.is_null()) {
      r["impact"] = a.joint->impact;
      r["impact_digest"] = a.joint->impact_digest;
    }
    if (a.impact && !a.impact->is_null()) {
      r["impact"] = *a.impact;
      r["impact_digest"] = deprepair::impact_digest(*a.impact);
    }
    // 9.
    if (!deprepair::is_terminal(st)) r["stage"] = st;
    if (s.committed.count(id)) r["committed"] = true;
    // 10.
    s.progress[id] = r;
    s.progress_seq[id] += 1;
    snapshot = r;
    listeners = take_listeners_locked(id, deprepair::is_terminal(st));
  }
  // 11.
  if (callback) callback(snapshot);
  for (const auto& l : listeners) {
    try {
      l(snapshot);
    } catch (const std::exception& e) {
      log::error(LOGGER, "依赖进度监听失败: %s", e.what());
    } catch (...) {
      log::error(LOGGER, "依赖进度监听失败");
    }
  }
  // 12.
  return snapshot;
}

namespace {

// Writes one field change of an existing record; nothing without a record.
void write_field(const std::string& id, const Callback& callback, const std::function<void(Json&)>& change) {
  Json snapshot;
  {
    std::lock_guard<std::recursive_mutex> g(repair_lock());
    auto it = state().progress.find(id);
    if (it == state().progress.end()) return;
    change(it->second);
    state().progress_seq[id] += 1;
    snapshot = it->second;
  }
  if (callback) callback(snapshot);
}

}  // namespace

void append_log(const std::string& id, const std::string& text, const Callback& callback) {
  {
    std::lock_guard<std::recursive_mutex> g(repair_lock());
    if (!state().progress.count(id)) return;
  }
  const std::string clean = piprunner::sanitize(text);
  write_field(id, callback, [&](Json& r) { r["log"] = core::utf8_suffix(core::json_str(r, "log") + clean, LOG_MAX); });
}

void note_mirror(const std::string& id, const std::string& mirror, const Callback& callback) {
  write_field(id, callback, [&](Json& r) { r["pypi_mirror"] = mirror; });
}

void note_source(const std::string& id, const std::string& source, const Callback& callback) {
  write_field(id, callback, [&](Json& r) { r["pypi_source"] = source; });
}

std::pair<std::vector<std::string>, std::vector<long long>> project_progress(const fs::path& project) {
  const std::string fp = deprepair::project_fp(project);
  std::lock_guard<std::recursive_mutex> g(repair_lock());
  auto& s = state();
  std::vector<std::string> ids;
  for (const auto& [id, job] : s.active_jobs)
    if (job.project == fp && s.running.count(id)) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  std::vector<long long> counts;
  for (const auto& id : ids) {
    auto it = s.progress_seq.find(id);
    counts.push_back(it == s.progress_seq.end() ? 0 : it->second);
  }
  return {ids, counts};
}

void log_repair_failure(const std::string& entry, const std::string& id, const std::string& code) {
  std::string source;
  {
    std::lock_guard<std::recursive_mutex> g(repair_lock());
    auto it = state().progress.find(id);
    if (it != state().progress.end()) source = core::json_str(it->second, "pypi_source");
  }
  if (source.empty()) source = "-";
  const auto& codes = deprepair::logged_error_codes();
  log::warning(LOGGER, "%s失败：%s（包源 %s）", logsafe::known(entry, {"依赖修复", "受管环境重建", "包操作", "联合依赖准备"}),
               logsafe::known(code, codes), source == "-" ? logsafe::known(source, {"-"}) : logsafe::known(source, piprunner::PIP_SOURCES));
}

// ------------------------------------------------------ task diagnostics

namespace {

Json closed(const Json& v, const std::vector<std::string>& allowed) {
  if (v.is_string() && contains(allowed, v.get<std::string>())) return v;
  return nullptr;
}
Json closed(const Json& v, const std::set<std::string>& allowed) {
  if (v.is_string() && allowed.count(v.get<std::string>())) return v;
  return nullptr;
}
Json count(const Json& v) {
  if (v.is_number_integer() && v.get<long long>() >= 0) return v;
  if (v.is_number_unsigned()) return v;
  return nullptr;
}
Json flag(const Json& v) { return v.is_boolean() ? v : Json(nullptr); }
Json digest(const Json& v) {
  static const std::regex HEX("^[0-9a-f]{6,64}$");
  if (v.is_string() && std::regex_match(v.get<std::string>(), HEX)) return v;
  return nullptr;
}
Json ident(const Json& v) {
  static const std::regex ID("^[A-Za-z0-9][A-Za-z0-9_-]{0,63}$");
  if (v.is_string() && std::regex_match(v.get<std::string>(), ID)) return v;
  return nullptr;
}
Json member(const Json& obj, const char* key) {
  const Json* m = core::json_member(obj, key);
  return m ? *m : Json(nullptr);
}
Json list_count(const Json& obj, const char* key) {
  const Json* m = core::json_member(obj, key);
  return m && m->is_array() ? Json(m->size()) : Json(nullptr);
}

// Removes every key whose value is null, at every level.
Json clean(const Json& v) {
  if (!v.is_object()) return v;
  Json out = Json::object();
  for (const auto& [k, x] : v.items()) {
    if (x.is_null()) continue;
    out[k] = clean(x);
  }
  return out;
}

}  // namespace

Json diagnostic_projection(const Json& snap) {
  const Json impact = member(snap, "impact");
  const Json result = member(snap, "result");
  const Json pp = impact.is_object() ? member(impact, "private_python") : Json(nullptr);
  const Json flow = snap.contains("flow") ? member(snap, "flow") : Json(deprepair::FLOW_SINGLE);
  Json p = Json::object();
  p["snapshot_version"] = 1;
  p["kind"] = "dependency";
  p["attempt_id"] = ident(member(snap, "plan_id"));
  p["outcome"] = closed(member(snap, "state"), deprepair::TERMINAL_STATES);
  p["target"] = Json{{"kind", closed(member(snap, "target_kind"), deprepair::TARGETS)},
                     {"scope", closed(member(impact, "scope"),
                                      std::vector<std::string>{deprepair::SCOPE_MANAGED_GENERATION,
                                                               deprepair::SCOPE_PROJECT_VENV_IN_PLACE})},
                     {"flow", closed(flow, std::vector<std::string>{deprepair::FLOW_JOINT, deprepair::FLOW_SINGLE})}};
  p["impact"] = Json{
      {"version", count(member(impact, "impact_version"))},
      {"installs", list_count(impact, "installs")},
      {"constraints", list_count(impact, "constraints")},
      {"require_hashes", flag(member(impact, "require_hashes"))},
      {"creates_environment", flag(member(impact, "creates_environment"))},
      {"modifies_user_environment", flag(member(impact, "modifies_user_environment"))},
      {"private_python_download", impact.is_object() && impact.contains("private_python") ? Json(pp.is_object())
                                                                                             : Json(nullptr)},
      {"private_python_bytes", pp.is_object() ? count(member(pp, "download_bytes")) : Json(nullptr)},
      {"rollback", closed(member(impact, "rollback"),
                          std::vector<std::string>{deprepair::ROLLBACK_NONE, deprepair::ROLLBACK_GENERATION_ATOMIC})},
      {"digest", digest(member(snap, "impact_digest"))}};
  p["error"] = Json{{"code", closed(member(snap, "code"), deprepair::logged_error_codes())}};
  p["stage"] = Json{{"last", closed(member(snap, "stage"), deprepair::STAGES)},
                    {"committed", flag(member(snap, "committed"))}};
  p["result"] = Json{{"activated", flag(member(result, "activated"))}, {"health_ok", flag(member(result, "health_ok"))}};
  p["package_source"] = Json{{"source", closed(member(snap, "pypi_source"), piprunner::PIP_SOURCES)},
                             {"mirror_used", Json(snap.is_object() && snap.contains("pypi_mirror"))}};
  p["retryable"] = flag(member(snap, "retryable"));
  return clean(p);
}

void set_diagnostics_hooks(DiagnosticsHooks hooks) {
  std::lock_guard<std::mutex> g(g_hooks_mu);
  g_hooks = std::move(hooks);
}

const DiagnosticsHooks& installed_diagnostics_hooks() { return g_hooks; }

void record_task_diagnostic(const std::string& project_id, const Json& snapshot) {
  try {
    const std::string st = core::json_str(snapshot, "state");
    const std::string id = core::json_str(snapshot, "plan_id");
    if (!deprepair::is_terminal(st) || id.empty()) return;
    Json projection = diagnostic_projection(snapshot);
    if (!projection.contains("attempt_id")) return;
    DiagnosticsHooks h;
    {
      std::lock_guard<std::mutex> g(g_hooks_mu);
      h = g_hooks;
    }
    // Without the task diagnostics store nothing is kept.
    if (!h.record) return;
    h.record(project_id, "dependency", id, projection, st, st == deprepair::STATE_FAILED,
             Json{{"script", core::json_str(snapshot, "script")}});
  } catch (const std::exception& e) {
    log::debug(LOGGER, "依赖诊断快照登记失败: %s", e.what());
  } catch (...) {
    log::debug(LOGGER, "依赖诊断快照登记失败");
  }
}

Json diagnostics_state(const fs::path& project) {
  const std::string fp = deprepair::project_fp(project);
  Json rounds = Json::object();
  {
    std::lock_guard<std::recursive_mutex> g(repair_lock());
    for (const auto& [key, n] : state().rounds)
      if (key.first == fp) rounds[key.second] = n;
  }
  return Json{{"rounds", rounds},
              {"managed_environment", managedenv::state(project)},
              {"max_rounds", deprepair::MAX_DEPENDENCY_REPAIR_ROUNDS},
              {"snapshots", managedenv::list_snapshots(project).size()}};
}

Callback event_sink(const std::string& project_id, const Callback& listener) {
  return [project_id, listener](const Json& snapshot) {
    http::sse_publish(EVENT, snapshot);
    if (deprepair::is_terminal(core::json_str(snapshot, "state"))) record_task_diagnostic(project_id, snapshot);
    if (listener) listener(snapshot);
  };
}

// ------------------------------------------------------------- evidence

std::string evidence_value(const std::string& value, const std::vector<std::string>& allowed) {
  if (value.empty() || contains(allowed, value)) return value;
  return "str:" + core::sha1_hex(value).substr(0, 10);
}

namespace {

std::vector<std::string> target_values() {
  return {deprepair::TARGET_PROJECT_VENV, deprepair::TARGET_MANAGED, deprepair::TARGET_SYSTEM};
}

std::string text_of(const Json& obj, const char* key) {
  const Json* v = core::json_member(obj, key);
  if (!v || v->is_null()) return "";
  return v->is_string() ? v->get<std::string>() : core::dump_compact(*v);
}

bool bool_of(const Json& obj, const char* key) {
  const Json* v = core::json_member(obj, key);
  return v && core::truthy(*v);
}

Json as_passed(const Json& obj, const char* key) {
  const Json* v = core::json_member(obj, key);
  return v ? *v : Json(nullptr);
}

void push_bounded(std::vector<Json>& buffer, Json record, size_t limit) {
  buffer.push_back(std::move(record));
  while (buffer.size() > limit) buffer.erase(buffer.begin());
}

Json offer_evidence(const Json& offer) {
  if (!offer.is_object()) return nullptr;
  const auto& errors = deprepair::ERROR_CODES;
  std::vector<std::string> reasons = errors;
  for (const auto& t : target_values()) reasons.push_back(t);
  const Json requirement = as_passed(offer, "requirement");
  Json targets = Json::array();
  if (const Json* ts = core::json_member(offer, "targets"))
    if (ts->is_array())
      for (const auto& t : *ts) {
        if (!t.is_object()) continue;
        targets.push_back(Json{{"kind", evidence_value(text_of(t, "kind"), target_values())},
                               {"available", as_passed(t, "available")},
                               {"reason", evidence_value(text_of(t, "reason"), reasons)},
                               {"modifies_user_environment", bool_of(t, "modifies_user_environment")},
                               {"creates_environment", bool_of(t, "creates_environment")}});
      }
  const Json pinned = as_passed(offer, "pinned");
  return Json{{"code", evidence_value(text_of(offer, "code"), errors)},
              {"resolution_source",
               evidence_value(requirement.is_object() ? text_of(requirement, "resolution_source") : "",
                              depresolve::INSTALLABLE_SOURCES)},
              {"installable", requirement.is_object() && bool_of(requirement, "installable")},
              {"rounds_remaining", as_passed(offer, "rounds_remaining")},
              {"pinned_source", pinned.is_object() ? text_of(pinned, "source") : ""},
              {"targets", targets}};
}

}  // namespace

void note_missing_dependency(const fs::path& project, const std::string& script, const std::string& module,
                             const std::string& python_source, const Json& project_env, const Json& offer) {
  Json system = Json::array();
  if (const Json* rows = core::json_member(project_env, "system"))
    if (rows->is_array())
      for (const auto& r : *rows) {
        if (!r.is_object()) continue;
        system.push_back(Json{{"python", text_of(r, "python")},
                              {"source", text_of(r, "source")},
                              {"code", text_of(r, "code")},
                              {"support", text_of(r, "support")},
                              {"python_version", text_of(r, "python_version")},
                              {"matplotlib_version", text_of(r, "matplotlib_version")},
                              {"ok", bool_of(r, "ok")},
                              {"requested_module_ok", as_passed(r, "requested_module_ok")}});
      }
  Json record{{"at", wall_now()},
              {"project_id", deprepair::project_fp(project)},
              {"script", script},
              {"module", module},
              {"python_source", python_source},
              {"project_env_code", project_env.is_object() ? text_of(project_env, "code") : ""},
              {"system", system},
              {"offer", offer_evidence(offer)}};
  std::lock_guard<std::recursive_mutex> g(repair_lock());
  push_bounded(state().missing_evidence, std::move(record), MISSING_DEPENDENCY_EVIDENCE_LIMIT);
}

bool note_missing_dependency_of(const fs::path& project, const Json& error, const std::string& script,
                                const Json& offer) {
  if (project.empty() || core::json_str(error, "code") != "missing_dependency") return false;
  const std::string module = core::json_str(error, "module");
  if (module.empty()) return false;
  try {
    Json detail = nullptr;
    for (const char* holder : {"details", "extra"})
      if (const Json* h = core::json_member(error, holder))
        if (const Json* d = core::json_member(*h, "project_env"))
          if (d->is_object()) detail = *d;
    if (const Json* d = core::json_member(error, "project_env"))
      if (d->is_object()) detail = *d;
    const std::string name = !script.empty() ? script : core::json_str(error, "script");
    note_missing_dependency(project, name, module, core::json_str(error, "python_source"), detail, offer);
  } catch (const std::system_error&) {
    return false;
  } catch (const std::logic_error&) {
    return false;
  } catch (const Json::exception&) {
    return false;
  }
  return true;
}

std::vector<Json> recent_missing_dependencies(const fs::path& project) {
  const std::string fp = deprepair::project_fp(project);
  std::lock_guard<std::recursive_mutex> g(repair_lock());
  std::vector<Json> out;
  for (const auto& r : state().missing_evidence)
    if (core::json_str(r, "project_id") == fp) out.push_back(r);
  return out;
}

bool note_missing_command_of(const fs::path& project, const Json& error) {
  if (project.empty()) return false;
  const Json* extra = core::json_member(error, "extra");
  const Json* fact = extra ? core::json_member(*extra, "missing_command") : nullptr;
  if (!fact || !fact->is_object()) return false;
  Json record;
  try {
    const Json& f = *fact;
    std::string command = text_of(f, "command");
    command = core::utf8_prefix(command, 128);
    Json path_has = Json::object();
    if (const Json* ph = core::json_member(f, "path_has"))
      if (ph->is_object())
        for (const auto& [k, v] : ph->items()) path_has[k] = core::truthy(v);
    Json found_in = Json::array();
    if (const Json* fi = core::json_member(f, "found_in"))
      if (fi->is_array())
        for (const auto& v : *fi)
          if (v.is_string()) found_in.push_back(v);
    auto opt_bool = [&](const char* k) {
      const Json* v = core::json_member(f, k);
      return !v || v->is_null() ? Json(nullptr) : Json(core::truthy(*v));
    };
    long long segments = 0;
    if (const Json* s = core::json_member(f, "path_segments"))
      if (s->is_number_integer()) segments = s->get<long long>();
    record = Json{{"at", wall_now()},
                  {"project_id", deprepair::project_fp(project)},
                  {"command", command},
                  {"on_path", bool_of(f, "on_path")},
                  {"path_segments", segments},
                  {"path_has", path_has},
                  {"found_in", found_in},
                  {"keg_present", opt_bool("keg_present")},
                  {"keg_unlinked", opt_bool("keg_unlinked")}};
    if (bool_of(f, "scan_truncated")) record["scan_truncated"] = true;
  } catch (const std::system_error&) {
    return false;
  } catch (const std::logic_error&) {
    return false;
  } catch (const Json::exception&) {
    return false;
  }
  std::lock_guard<std::recursive_mutex> g(repair_lock());
  push_bounded(state().missing_commands, std::move(record), MISSING_COMMAND_EVIDENCE_LIMIT);
  return true;
}

std::vector<Json> recent_missing_commands(const fs::path& project) {
  const std::string fp = deprepair::project_fp(project);
  std::lock_guard<std::recursive_mutex> g(repair_lock());
  std::vector<Json> out;
  for (const auto& r : state().missing_commands)
    if (core::json_str(r, "project_id") == fp) out.push_back(r);
  return out;
}

void clear_missing_dependency_evidence() {
  std::lock_guard<std::recursive_mutex> g(repair_lock());
  state().missing_evidence.clear();
  state().missing_commands.clear();
}

}  // namespace quorvel::depprogress
