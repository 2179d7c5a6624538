// Registry, trial-run and fix routes: the registry with the static scan's
// candidates, a manual registration, the static merge, the trial run of one
// script with its cancel, and the one-click ignore of an import folder.
// Every change to the registry ends in the project's one refresh.
#include "core/hashing.h"
#include "core/log.h"
#include "core/strutil.h"
#include "quorvel/base/envpaths.h"
#include "quorvel/http/app.h"
#include "quorvel/http/bodyfields.h"
#include "quorvel/http/errors.h"
#include "quorvel/http/events.h"
#include "quorvel/http/server.h"
#include "quorvel/http/session.h"
#include "quorvel/project/registry/discover.h"
#include "quorvel/project/trial/folderrepair.h"
#include "quorvel/project/registry/foreignsource.h"
#include "quorvel/project/trial/pathignore.h"
#include "quorvel/project/trial/probe.h"
#include "quorvel/project/open/project_refresh.h"
#include "quorvel/project/open/projects.h"
#include "quorvel/project/registry/registry.h"
#include "quorvel/project/routes.h"
#include "quorvel/project/scan/scanservice.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>

namespace quorvel::http {

namespace fs = std::filesystem;

namespace {

constexpr const char* LOGGER = "quorvel.registry_routes";

// Guards the service slot below. Both are function-local statics, created on first use, so a
// caller during static initialization still finds them constructed.
std::mutex& services_mu() {
  static std::mutex m;
  return m;
}
// Hands out a reference to the shared slot, so the caller must hold services_mu() while using it.
RegistryRouteServices& registry_services_slot() {
  static RegistryRouteServices s;
  return s;
}
// Returns a copy made under the lock. Handlers then call the services without holding it, and a
// later replacement doesn't change a request already running.
RegistryRouteServices services() {
  std::lock_guard<std::mutex> g(services_mu());
  return registry_services_slot();
}

// The body's value as text: strings as they are, other scalars in their
// JSON form, absent or null as empty.
std::string text_value(const Json& body, const char* key) {
  if (!body.contains(key) || body[key].is_null()) return "";
  if (body[key].is_string()) return body[key].get<std::string>();
  // Numbers and booleans arrive as their JSON text, so 5 becomes "5" and true becomes "true".
  return core::dump_compact(body[key]);
}

project_refresh::ProjectRef registry_ref_of(const ProjectPtr& ctx) { return {ctx->path, ctx->id, ctx->registry}; }

// ---- Probe bookkeeping ----------------------------------------------------------

using ProbeKey = std::pair<std::string, std::string>;  // (project id, script key)
// What a cancel needs to stop a run. owned is false for a session that a render created, which
// must be left alive; an unset value is not treated as that and may be killed.
struct Owner {
  probe::Worker worker;
  std::optional<bool> owned;
};
// Guards the three maps below, which share their keys. A key's presence in g_probes means that the
// script has a trial run in progress.
std::mutex g_probes_lock;
// The flag is both the cancel signal and the identity of a run: comparing the pointer tells
// whether the entry under a key still belongs to the same run. Shared ownership keeps it valid
// after the entry is erased.
std::map<ProbeKey, std::shared_ptr<std::atomic<bool>>> g_probes;
std::map<ProbeKey, probe::RunSel> g_probe_runs;
// Filled in once a worker has been acquired, so a run that is just starting has a flag and a
// selection but no entry here.
std::map<ProbeKey, Owner> g_probe_owners;

// The default run selection: without stored run configurations a trial
// run has no arguments; an argument list or a configuration reference is
// refused as unsupported here.
probe::RunSel default_select_run(const fs::path&, const std::string&, const Json& body) {
  if (body.contains("run_config")) {
    // An explicit null asks for a run without a stored configuration, which is the same selection
    // as giving nothing.
    if (body["run_config"].is_null()) return nullptr;
    throw Error("run_config_unsupported", "运行配置暂不可用", 409, Json::object());
  }
  // An empty argument list is accepted, because it asks for nothing beyond the default.
  if (body.contains("argv") && body["argv"].is_array() && !body["argv"].empty())
    throw Error("run_config_unsupported", "运行配置暂不可用", 409, Json::object());
  return nullptr;
}

Json registry_entries(const ProjectPtr& ctx) { return ctx->registry->entries(); }

// GET /api/registry.
void registry_read(Request&, Response& res) {
  auto ctx = current_ctx();
  const Json entries = registry_entries(ctx);
  Json report;
  try {
    report = discover::discover(ctx->path);
  } catch (const std::system_error& e) {  // file-system errors among them
    throw Error("scan_failed", std::string("扫描失败: ") + e.what(), 400, Json{{"reason", e.what()}});
  }
  // The stems are collected across all registered scripts, so a stem that the scan finds in one
  // script isn't offered as new if another script already holds it.
  std::set<std::string> registered;
  std::set<std::string> registered_scripts;
  Json stems_by_script = Json::object();
  for (const auto& [script, entry] : entries.items()) {
    registered_scripts.insert(script);
    Json stems = entry.contains("stems") && entry["stems"].is_array() ? entry["stems"] : Json::array();
    stems_by_script[script] = stems;
    for (const auto& s : stems)
      if (s.is_string()) registered.insert(s.get<std::string>());
  }
  Json candidates = Json::array();
  for (const auto& [script, info] : report["scripts"].items()) {
    Json fresh = Json::array();
    if (info.contains("stems") && info["stems"].is_array())
      for (const auto& s : info["stems"])
        if (s.is_string() && !registered.count(s.get<std::string>())) fresh.push_back(s);
    const bool is_registered = registered_scripts.count(script) > 0;
    // A registered script without new stems is left out. An unregistered one stays even when its
    // list of new stems is empty, as the script itself is still a candidate.
    if (is_registered && fresh.empty()) continue;
    Json row = info;
    row["script"] = script;
    row["new_stems"] = fresh;
    row["registered"] = is_registered;
    candidates.push_back(row);
  }
  Json all = probe::script_inventory(ctx->path, registered_scripts);
  const std::set<std::string> linked = probe::linked_scripts(ctx->path, stems_by_script);
  for (auto& row : all) {
    const std::string script = row["script"].get<std::string>();
    // The flag is set for scripts that are registered and also reported as linked; being linked
    // alone isn't enough.
    row["linked"] = core::json_bool(row, "registered") && linked.count(script) > 0;
  }
  res.set_json(Json{{"source", ctx->registry->source()},
                    {"scripts", entries},
                    {"candidates", candidates},
                    {"conflicts", report["conflicts"]},
                    {"all_scripts", all},
                    {"foreign_scripts", foreignsource::inventory(ctx->path)}});
}

// PUT /api/registry: the user's own decision on a script's stems, entry and cost.
void registry_write(Request& req, Response& res) {
  Json b = strict_body(req);
  auto ctx = current_ctx();
  const std::string script = core::trim(text_value(b, "script"));
  if (script.empty()) throw Error("script_name_missing", "缺少脚本名", 400, Json::object());
  std::string entry = text_value(b, "entry");
  // A missing, null or empty entry means "main", and the validity check then runs on the value
  // that will be stored.
  if (entry.empty()) entry = "main";
  if (!registry::valid_entry(entry))
    throw Error("invalid_entry", "entry 非法: " + entry, 400, Json{{"entry", entry}});
  std::vector<std::string> stems;
  if (b.contains("stems") && b["stems"].is_array())
    for (const auto& s : b["stems"]) {
      // Values other than strings are taken in JSON form and blanks are dropped: ["fig1", 2, null,
      // " "] gives "fig1" and "2".
      std::string t = core::trim(s.is_string() ? s.get<std::string>() : s.is_null() ? "" : core::dump_compact(s));
      if (!t.empty()) stems.push_back(t);
    }
  discover::Registration r;
  r.entry = entry;
  r.append = core::truthy(b.value("append", Json(false)));
  r.cost = text_value(b, "cost");
  r.notes = text_value(b, "notes");
  try {
    discover::register_stems(ctx->path, script, stems, r);
  } catch (const std::exception& e) {
    throw Error("registry_update_failed", e.what(), 400, Json{{"reason", e.what()}});
  }
  // The refresh comes after the write and before the answer, so the scripts sent back are read
  // from the refreshed registry.
  refresh_project(ctx, RefreshArgs{"registry", false, std::nullopt, true});
  res.set_json(Json{{"scripts", registry_entries(ctx)}});
}

// POST /api/registry/scan: the static scan merged in; existing entries win.
void registry_scan(Request&, Response& res) {
  auto ctx = current_ctx();
  Json r = refresh_project(ctx, RefreshArgs{"registry", true, std::nullopt, true});
  // The answer has both fields even when the refresh reports no merge or just one of them.
  Json changes = Json{{"added_scripts", Json::array()}, {"added_stems", Json::object()}};
  if (r.contains("merge") && r["merge"].is_object()) {
    if (r["merge"].contains("added_scripts")) changes["added_scripts"] = r["merge"]["added_scripts"];
    if (r["merge"].contains("added_stems")) changes["added_stems"] = r["merge"]["added_stems"];
  }
  Json conflicts = Json::object();
  {
    // The refresh leaves its conflicts in the project's state. They are copied out under that
    // state's lock, and the answer is built after it is released.
    auto st = project_refresh::state_of(ctx->id);
    std::lock_guard<std::recursive_mutex> g(st->lock);
    if (st->conflicts && st->conflicts->is_object()) conflicts = *st->conflicts;
  }
  res.set_json(Json{{"changes", changes}, {"conflicts", conflicts}, {"scripts", registry_entries(ctx)}, {"refresh", r}});
}

// POST /api/registry/probe.
void registry_probe(Request& req, Response& res) {
  Json b = strict_body(req);
  auto ctx = current_ctx();
  // The resolved project-relative name becomes the key, so "/proj/a.py" and "a.py" in the project
  // /proj count as the same script and can't run side by side.
  const std::string script = resolve_project_script(ctx->path, core::trim(text_value(b, "script")));
  const RegistryRouteServices svc = services();
  // The run selection.
  if (b.contains("run_config") &&
      (!(b["run_config"].is_string() || b["run_config"].is_null()) || b.contains("argv") || b.contains("argv_sensitive")))
    throw Error("bad_request", "run_config 不能与 argv 混用且必须是引用或 null", 400);
  probe::RunSel run = svc.select_run ? svc.select_run(ctx->path, script, b) : default_select_run(ctx->path, script, b);
  // The project id is part of the key, so scripts of the same name in two projects can run at the
  // same time.
  const ProbeKey key{ctx->id, script};
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  {
    // The check and the insertion share one lock, so of two simultaneous requests for a script one
    // gets the 409.
    std::lock_guard<std::mutex> g(g_probes_lock);
    if (g_probes.count(key))
      throw Error("probe_in_progress", "该脚本已有一次试运行在进行中: " + script, 409, Json{{"script", script}});
    g_probes[key] = cancel;
    g_probe_runs[key] = run;
  }
  const std::string attempt_id = "run-" + core::random_hex(16);
  const auto t0 = std::chrono::steady_clock::now();
  std::string cost = text_value(b, "cost");
  if (cost.empty()) cost = "medium";
  // A run can report more than one worker, so they are collected. They have a mutex of their own
  // because the callback and this function both use the list.
  std::vector<probe::Worker> acquired;
  std::mutex acquired_mu;
  Json result;
  std::optional<Response> failure;
  try {
    sse_publish("probe.started", Json{{"pj", ctx->id}, {"script", script}});
    probe::ProbeOptions o;
    o.should_cancel = [cancel] { return cancel->load(); };
    o.run = run;
    // Captures the key and the flag by value and the rest by reference; acquired and its mutex
    // must therefore outlive the callback's use. The first lock is released before the second is
    // taken, so the two are never nested.
    o.on_acquired = [&, key, cancel](const probe::Worker& w, std::optional<bool> owned) {
      {
        std::lock_guard<std::mutex> g(acquired_mu);
        acquired.push_back(w);
      }
      std::lock_guard<std::mutex> g(g_probes_lock);
      auto it = g_probes.find(key);
      // The owner is recorded if the entry still holds this run's flag, so a late callback can't
      // attach its worker to a newer run of the same script.
      if (it != g_probes.end() && it->second == cancel) g_probe_owners[key] = Owner{w, owned};
    };
    // The registration runs inside the refresh's publication scope, so the
    // refresh that follows spares the worker that produced it.
    auto register_result = [&](const Json& r, const probe::Worker& worker, const std::string& execution_id) {
      Json out;
      project_refresh::publishing_execution(
          registry_ref_of(ctx), worker, execution_id, [&](const project_refresh::Published& published) {
            out = probe::register_probed(ctx->path, script, r, cost,
                                         [&](const std::string& rev, const Json& cfg) { published(rev, cfg); });
          });
      return out;
    };
    result = probe::probe_and_register(ctx->path, script, cost, o, register_result);
    if (core::json_bool(result, "registered")) {
      // The order matters: the service sees the registration before the refresh, and snapshots are
      // captured from the workers after it.
      if (svc.after_registration) svc.after_registration(ctx->path, script, result, run);
      refresh_project(ctx, RefreshArgs{"probe", false, std::nullopt, true});
      if (svc.capture_snapshots) {
        std::lock_guard<std::mutex> g(acquired_mu);
        for (const auto& w : acquired) svc.capture_snapshots(w);
      }
    }
  } catch (const HttpAbort&) {
    throw;
  } catch (...) {
    // The usual error answer is rendered into a separate response. Its code and message go into
    // the result for the diagnostic, while the response itself is kept for the end.
    Response r;
    answer_error(req.method, req.rule, std::current_exception(), r);
    auto body = core::try_parse_json(r.body);
    std::string code = body && body->is_object() ? core::json_str(*body, "code", "internal_error") : "internal_error";
    if (code.empty()) code = "internal_error";
    // An exception before the run returned leaves the result null, so a minimal one is built. If
    // the failure came later, for example in the refresh, the run's real result is kept and the
    // error is added to it.
    if (!result.is_object()) result = Json{{"script", script}, {"entry", nullptr}, {"stems", Json::array()}};
    result["error"] = Json{{"code", code},
                           {"message", body && body->is_object() ? core::json_str(*body, "error") : ""},
                           {"params", Json::object()}};
    failure = std::move(r);
  }
  // Always afterwards.
  if (svc.snapshot_invalidation) {
    std::lock_guard<std::mutex> g(acquired_mu);
    for (const auto& w : acquired)
      if (auto fact = svc.snapshot_invalidation(w)) result["figure_snapshot_invalidation"] = *fact;
  }
  {
    std::lock_guard<std::mutex> g(g_probes_lock);
    auto it = g_probes.find(key);
    // Compared by flag before erasing, so that a run removes its own entries and not those of a
    // successor under the same key.
    if (it != g_probes.end() && it->second == cancel) {
      g_probes.erase(key);
      g_probe_runs.erase(key);
      g_probe_owners.erase(key);
    }
  }
  // The input facts are for the diagnostic. They are taken out of the result here so that they
  // don't go out with the answer.
  Json facts = nullptr;
  if (result.contains(probe::INPUT_FACTS_KEY)) {
    facts = result[probe::INPUT_FACTS_KEY];
    result.erase(probe::INPUT_FACTS_KEY);
  }
  // Measured on the steady clock, so a change of the system time can't distort it, and rounded to
  // whole milliseconds.
  const long long elapsed_ms =
      std::llround(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  const long argv_count = run.is_object() && run.contains("argv") && run["argv"].is_array() ? run["argv"].size() : 0;
  const std::string run_config = run.is_object() ? core::json_str(run, "config_id") : "";
  const std::string outcome = probe::outcome_of(result);
  if (svc.record_diagnostic) {
    // Recording is secondary: if it throws, the failure is logged and the answer is sent as it
    // would have been.
    try {
      svc.record_diagnostic(ctx->id, attempt_id,
                            probe::diagnostic_projection(result, attempt_id, argv_count, run_config, elapsed_ms, facts),
                            outcome, outcome == probe::OUTCOME_ERROR, Json{{"script", script}});
    } catch (const std::exception& e) {
      log::warning(LOGGER, "试运行诊断记录失败: %s", std::string(e.what()));
    }
  }
  const Json diagnostic = Json{{"kind", "script_run"}, {"ref", attempt_id}};
  if (failure) {
    auto body = core::try_parse_json(failure->body);
    if (body && body->is_object()) {
      // The original error body and status are kept, with the diagnostic reference and any
      // invalidation fact added.
      Json out = *body;
      if (result.contains("figure_snapshot_invalidation"))
        out["figure_snapshot_invalidation"] = result["figure_snapshot_invalidation"];
      out["diagnostic"] = diagnostic;
      res.set_json(out, failure->status);
    } else {
      // A body that isn't a JSON object has no place for the reference, so the answer goes out
      // unchanged and the reference travels in a header.
      res = *failure;
      res.set_header("X-Quorvel-Diagnostic-Ref", attempt_id);
    }
    return;
  }
  result["diagnostic"] = diagnostic;
  res.set_json(result);
}

// POST /api/registry/probe/cancel.
void registry_probe_cancel(Request& req, Response& res) {
  Json b = strict_body(req);
  auto ctx = current_ctx();
  // The script is trimmed but not resolved, so it has to be sent in the project-relative form
  // under which the run was stored.
  const std::string script = core::trim(text_value(b, "script"));
  const ProbeKey key{ctx->id, script};
  std::shared_ptr<std::atomic<bool>> flag;
  probe::RunSel run = nullptr;
  {
    std::lock_guard<std::mutex> g(g_probes_lock);
    auto it = g_probes.find(key);
    if (it == g_probes.end()) {
      // Having nothing to cancel is a normal outcome, since the run may have just ended: status
      // 200 with "cancelling": false.
      res.set_json(Json{{"cancelling", false}});
      return;
    }
    flag = it->second;
    // The selection is copied now because the entry can vanish once the lock is released, and the
    // forced cancel below needs it.
    run = g_probe_runs[key];
  }
  // The flag first, then the owner: the trial run records its owner first
  // and reads the flag afterwards, so one side always sees the other.
  flag->store(true);
  std::optional<Owner> owner;
  {
    std::lock_guard<std::mutex> g(g_probes_lock);
    auto it = g_probes.find(key);
    // The lock was released in between, so the run may have ended and another begun. Comparing the
    // flag keeps this cancel from stopping the newer one.
    if (it != g_probes.end() && it->second == flag) {
      auto o = g_probe_owners.find(key);
      if (o != g_probe_owners.end()) owner = o->second;
    }
  }
  // A session that a render created is never killed.
  if (owner && owner->owned != false) {
    const probe::PoolPort p = probe::pool_port();
    // The pool's forced cancel is tried first, and the direct kill follows if that is unavailable
    // or reports no success.
    bool killed = p.force_cancel && p.force_cancel(script, ctx->path, owner->worker, run, std::nullopt);
    if (!killed && p.kill) p.kill(owner->worker);
  }
  // This says that the cancel was requested, not that the run has ended; the probe request still
  // finishes and answers on its own.
  res.set_json(Json{{"cancelling", true}});
}

}  // namespace

// Stops the trial runs of one project and returns how many it found. The runs are copied under the
// lock and signalled after its release, so the pool calls don't hold up other requests or the
// runs' own cleanup.
int cancel_trial_runs(const std::string& project_id, const fs::path& project) {
  struct Running {
    std::string script;
    std::shared_ptr<std::atomic<bool>> flag;
    probe::RunSel run;
    std::optional<Owner> owner;
  };
  std::vector<Running> runs;
  {
    std::lock_guard<std::mutex> g(g_probes_lock);
    for (const auto& [key, flag] : g_probes) {
      if (key.first != project_id) continue;
      // The run selection is inserted together with the flag under the same lock, so this lookup
      // finds an existing entry.
      Running r{key.second, flag, g_probe_runs[key], std::nullopt};
      auto o = g_probe_owners.find(key);
      if (o != g_probe_owners.end()) r.owner = o->second;
      runs.push_back(std::move(r));
    }
  }
  const probe::PoolPort p = probe::pool_port();
  for (const auto& r : runs) {
    r.flag->store(true);
    // A run that hasn't recorded a worker yet is passed with a null one, so the pool is still
    // asked to cancel it by script and project.
    bool killed =
        p.force_cancel && p.force_cancel(r.script, project, r.owner ? r.owner->worker : nullptr, r.run, std::nullopt);
    // The project's workers may have left the pool already (a change of the
    // data remap rules shuts them down first, and their graceful close lets
    // a build run on): the run's own session is killed then. A session that
    // a render created is never killed.
    if (!killed && r.owner && r.owner->owned != false && p.kill) p.kill(r.owner->worker);
  }
  return static_cast<int>(runs.size());
}

namespace {

// POST /api/engine/path-ignore: the token of a failure card, never a path.
void path_ignore(Request& req, Response& res) {
  Json b = lenient_body(req);
  auto ctx = current_ctx();
  auto refuse = [&](const std::string& code, int status) {
    res.set_json(Json{{"error", "跳过文件夹未完成: " + code}, {"code", code}, {"params", Json::object()}}, status);
  };
  // The session is checked before the token is looked at, so an unauthenticated page gets the same
  // refusal whatever token it sends.
  if (!page_authenticated(req, session_state())) return refuse(pathignore::ERROR_REJECTED, 403);
  const std::string token = b.contains("token") && b["token"].is_string() ? b["token"].get<std::string>() : "";
  const std::string project = ctx->path.string();
  try {
    const std::string path = pathignore::path_of_token(token, project);
    const RegistryRouteServices svc = services();
    // The project's workers are shut down from within remember(), through a callback that does
    // nothing when no such service is set.
    pathignore::remember(project, path, [&] {
      if (svc.shutdown_project_workers) svc.shutdown_project_workers(ctx->path);
    });
    // The token is used up last. If resolving or remembering throws, this line isn't reached and
    // the token isn't consumed by it.
    pathignore::consume_token(token);
  } catch (const pathignore::IgnoreError& e) {
    // An invalid token gives 410 and a rejected request 403; the remaining codes give 500.
    const int status = e.code() == pathignore::ERROR_TOKEN_INVALID ? 410 : e.code() == pathignore::ERROR_REJECTED ? 403 : 500;
    return refuse(e.code(), status);
  } catch (const Error& e) {
    return refuse(e.code(), 500);
  }
  res.set_json(Json{{"ok", true}, {"path_ignore", pathignore::state(project)}});
}

// POST /api/engine/folder-repair: the token of a failure card, never a path.
void folder_repair(Request& req, Response& res) {
  Json b = lenient_body(req);
  auto ctx = current_ctx();
  auto refuse = [&](const std::string& code, const std::string& reason) {
    // The log gets a code and reason from the fixed lists, with "other" or nothing in place of
    // unknown ones. The answer carries the code as it came.
    const std::string known = core::contains(folderrepair::ERROR_CODES, code) ? code : "other";
    const std::string why = core::contains(folderrepair::REASONS, reason) ? reason : "";
    log::warning(LOGGER, "修复权限未完成: %s %s", known, why);
    res.set_json(Json{{"error", "修复权限未完成: " + code}, {"code", code}, {"params", Json::object()}},
                 folderrepair::RepairError::status_for(code));
  };
  if (!page_authenticated(req, session_state())) return refuse("repair_not_confirmed", "");
  const std::string token = b.contains("token") && b["token"].is_string() ? b["token"].get<std::string>() : "";
  Json result;
  try {
    result = folderrepair::run_repair(token, ctx->path.string());
  } catch (const folderrepair::RepairError& e) {
    return refuse(e.code(), e.reason);
  }
  Json out = Json{{"ok", true}};
  // The repair's own fields are laid over the "ok" object, so they appear at the top level of the
  // answer.
  for (const auto& [k, v] : result.items()) out[k] = v;
  res.set_json(out);
}

// ---- Import scan -----------------------------------------------------------------

Error scan_not_started() {
  // Shared by reading and cancelling, so both give the same 404 when the project has no scan.
  return Error("project_scan_not_started", "这个项目还没有开始扫描", 404, Json{{"reason", "unknown_or_restarted"}});
}


// POST /api/project/scan: read-only; runs no user code.
void project_scan(Request& req, Response& res) {
  Json b = lenient_body(req);
  auto ctx = current_ctx();
  Json unexpected = Json::array();
  std::vector<std::string> extra;
  for (const auto& [k, v] : b.items())
    if (k != "force" && k != "reason") extra.push_back(k);
  // Sorting gives the list of unexpected fields in the error a fixed order.
  std::sort(extra.begin(), extra.end());
  for (const auto& k : extra) unexpected.push_back(k);
  const bool bad_force = b.contains("force") && !b["force"].is_boolean();
  // The type test comes first because of the short circuit: get<std::string>() would throw on a
  // number, which should end in this route's own 400.
  const bool bad_reason = b.contains("reason") && !(b["reason"].is_string() &&
                                                    core::contains(projscan::REASONS, b["reason"].get<std::string>()));
  if (!extra.empty() || bad_force || bad_reason)
    throw Error("bad_request", "只接受 force（布尔）与 reason（claim / restore / manual / refresh）", 400,
                Json{{"unexpected", unexpected}});
  const bool force = b.value("force", false);
  const std::string reason = b.contains("reason") ? b["reason"].get<std::string>() : "claim";
  auto& svc = scanservice::scans();
  // Read before ensure(), because afterwards the previous scan id could no longer be told from a
  // new one.
  const auto before = svc.get(ctx->id);
  Json snap = svc.ensure(ctx->id, ctx->path, reason, force,
                         [](const std::string& name, const Json& data) { sse_publish(name, data); });
  // A scan counts as started if there was none before or its id changed. That answers 202; joining
  // an existing scan, finished or not, answers 200.
  const bool started = !before || core::json_str(*before, "scan_id") != core::json_str(snap, "scan_id");
  res.set_json(snap, started ? 202 : 200);
  no_store(res);
}

void project_scan_get(Request&, Response& res) {
  auto ctx = current_ctx();
  auto snap = scanservice::scans().get(ctx->id);
  if (!snap) throw scan_not_started();
  res.set_json(*snap);
  no_store(res);
}

void project_scan_cancel(Request&, Response& res) {
  auto ctx = current_ctx();
  auto snap = scanservice::scans().cancel(ctx->id);
  // No snapshot means that there was no scan to cancel, which is answered as an error here, unlike
  // the cancel of a trial run.
  if (!snap) throw scan_not_started();
  res.set_json(*snap);
  no_store(res);
}

}  // namespace

// Replaces the whole set of services. Requests that already took their copy go on with the old
// one.
void set_registry_route_services(RegistryRouteServices s) {
  std::lock_guard<std::mutex> g(services_mu());
  registry_services_slot() = std::move(s);
}
RegistryRouteServices registry_route_services() { return services(); }

// Turns a script name from a request into the name relative to the project, which is the form the
// trial-run maps use as key. Each refusal has its own code, so the order of the checks decides
// which one is reported.
std::string resolve_project_script(const fs::path& project, const std::string& script) {
  auto missing = [&] { return Error("script_not_found", "脚本不存在: " + script, 404, Json{{"script", script}}); };
  // A NUL names no file: the lookups below would read the name up to it.
  if (script.empty() || script.find('\0') != std::string::npos) throw missing();
  std::error_code ec;
  fs::path root = fs::weakly_canonical(project, ec);
  // If the project path can't be resolved, it is used as given rather than failing the request
  // here.
  if (ec) root = project;
  // An absolute path is accepted too, provided that it lies inside the project; a relative one is
  // taken from the project root.
  std::optional<fs::path> real = envpaths::contained_path(root, fs::path(script).is_absolute() ? fs::path(script) : root / script);
  if (!real)
    throw Error("script_path_outside_project", "脚本路径在项目目录之外: " + script, 400, Json{{"script", script}});
  // The extension is compared without case, so "PLOT.PY" passes. A folder named "x.py" is reported
  // as an unsupported type, while a missing "x.py" goes on to the next check and is reported as
  // not found.
  if (core::to_lower_ascii(real->extension().string()) != ".py" || fs::is_directory(*real, ec))
    throw Error("unsupported_script_type", "不是可试运行的 .py 脚本: " + script, 400, Json{{"script", script}});
  if (!fs::is_regular_file(*real, ec)) throw missing();
  // Forward slashes are used whatever the platform, so the key has one spelling.
  return real->lexically_relative(root).generic_string();
}

// Sets the flag and kills nothing, so the run stops when it next looks at the flag. Returns false
// if no run is stored under exactly this project id and script.
bool cancel_probe_signal(const std::string& project_id, const std::string& script) {
  std::lock_guard<std::mutex> g(g_probes_lock);
  auto it = g_probes.find(ProbeKey{project_id, script});
  if (it == g_probes.end()) return false;
  it->second->store(true);
  return true;
}

// Connects the paths to the handlers above. Calling it needs no services: those that are not set
// are skipped, and the run selection falls back to its default.
void register_registry_routes(App& app) {
  app.get("/api/registry", registry_read);
  app.route("PUT", "/api/registry", registry_write);
  app.post("/api/registry/scan", registry_scan);
  app.post("/api/registry/probe", registry_probe);
  app.post("/api/registry/probe/cancel", registry_probe_cancel);
  app.post("/api/engine/path-ignore", path_ignore);
  app.post("/api/engine/folder-repair", folder_repair);
  app.post("/api/project/scan", project_scan);
  app.get("/api/project/scan", project_scan_get);
  app.post("/api/project/scan/cancel", project_scan_cancel);
}

}  // namespace quorvel::http
