/*
 * Turns a panel id into a renderer and a stem, then runs an action on that renderer with checks
 * around it. Ids split into runtime assets, looked up in the registry, and project files, resolved
 * on disk; both paths fill the same ResolveArgs and end in renderauth::resolve. engine_attempt
 * takes a renderer that is already resolved and goes back to engine_worker when a failure allows a
 * second round. The hooks in g_services are shared by all requests and are read as a copy under a
 * lock. Most functions need a project bound to the current request.
 */
#include "quorvel/workers/render/panel_door.h"

#include "core/log.h"
#include "core/strutil.h"
#include "quorvel/project/trial/originrecord.h"
#include "quorvel/workers/render/renderauth.h"
#include "quorvel/workers/runs/lastrun.h"
#include "quorvel/workers/pool/pool.h"
#include "quorvel/workers/render/error_payload.h"
#include "quorvel/workers/wire/worker_error.h"
#include "quorvel/workers/session/failures.h"
#include "quorvel/workers/session/worker_services.h"
#include "quorvel/http/app.h"
#include "quorvel/http/bodyfields.h"
#include "quorvel/project/registry/registry.h"
#include "quorvel/project/open/context.h"
#include "quorvel/project/open/projects.h"
#include "quorvel/http/errors.h"
#include "quorvel/http/events.h"

#include <mutex>
#include <set>

namespace quorvel::panel_door {

using http::current_ctx;
using http::HttpAbort;
using http::request_ctx;
using http::require_project;
using http::Response;
using http::RunConfigError;
using http::safe_resolve;
using http::sse_publish;
using pool::worker_error_payload;

namespace {

constexpr const char* LOGGER = "quorvel.http";

// Guards g_services. Readers copy the whole struct and call its hooks after the lock is released,
// so a hook may itself call services() without a deadlock.
std::mutex g_lock;
DoorServices g_services;

// The worker failures after which the render still counts as having run
// the user's script (for the environment diagnostics).
bool observed_render_error(const std::string& code) {
  static const std::set<std::string> codes = {
      "script_error",           "missing_input",         "script_exited",         "missing_dependency",
      "script_needs_input",     "script_entry_missing",  "script_input_timeout",  "script_needs_arguments",
      "output_folder_read_only", "interpreter_cache_denied", "safe_file_operation_blocked"};
  return codes.count(code) > 0;
}

// Publishes render.progress while the renderer's build log grows.
class ProgressRelay {
 public:
  // The callback captures pj and id by value because it outlives the constructor's reference
  // arguments. The shared pointer in renderer_ keeps the session alive until the destructor has
  // removed the callback; a copied relay would remove the same id twice, hence the deleted copies.
  ProgressRelay(const Renderer& renderer, const std::string& pj, const std::string& id) : renderer_(renderer) {
    id_ = renderer_->progress.add([pj, id](double) { sse_publish("render.progress", Json{{"pj", pj}, {"id", id}}); });
  }
  ~ProgressRelay() { renderer_->progress.remove(id_); }
  ProgressRelay(const ProgressRelay&) = delete;
  ProgressRelay& operator=(const ProgressRelay&) = delete;

 private:
  Renderer renderer_;
  int id_;
};

}  // namespace

DoorServices services() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_services;
}

void set_services(const DoorServices& s) {
  std::lock_guard<std::mutex> g(g_lock);
  g_services = s;
}

// An entry without a "script" member is treated like no entry, so callers need to test only
// `entry`. The stem is filled in either way.
DiskPanel disk_panel(const fs::path& real_path) {
  auto [stem, entry] = http::disk_panel(real_path);
  DiskPanel out;
  out.stem = stem;
  if (entry && entry->contains("script")) out.entry = entry;
  return out;
}

std::optional<Json> resolve_runtime_asset(const std::string& id) { return http::resolve_runtime_asset(id); }

void runtime_asset_unknown(const std::string& id) {
  throw Error("runtime_asset_unknown", "运行时素材未登记（脚本注册表里找不到它）: " + id, 404, Json{{"id", id}});
}

std::string runtime_profile(const std::string& id) {
  return renderauth::profile_of(require_project().string(), id);
}

std::optional<execsetup::RunSelection> disk_panel_run(const std::string& script) {
  auto s = services();
  if (!s.disk_panel_run) return std::nullopt;
  return s.disk_panel_run(require_project(), script);
}

// Null, a missing member and an empty string all mean a run without arguments. With a hook
// installed, the hook alone judges the reference. Without one the call throws, and the reason
// depends on the form: "rc_1" gives not_on_this_machine, while "abc" or the number 5 gives
// malformed_reference.
std::optional<execsetup::RunSelection> run_selection(const Json& asset) {
  Json ref = asset.is_object() ? asset.value("run_config", Json()) : Json();
  if (ref.is_null() || (ref.is_string() && ref.get_ref<const std::string&>().empty())) return std::nullopt;
  auto s = services();
  if (s.run_selection) return s.run_selection(require_project(), asset);
  // Without a store of run configurations this machine holds none of them.
  if (!ref.is_string() || !core::starts_with(ref.get<std::string>(), "rc_"))
    throw RunConfigError("run_config_missing", "没有这条运行配置", "malformed_reference");
  throw RunConfigError("run_config_missing",
                       "这台机器上没有这张图当初用的运行参数（可能来自另一台机器，或登记已清理）；请重新输入参数后再运行",
                       "not_on_this_machine");
}

// The script may run in the background only if `refusal` is unset. For "last_run" the script name
// is still returned beside the refusal. An exception during resolution becomes "unresolvable", but
// one from the finished_well check below reaches the caller.
BackgroundScript background_script(const std::string& id) {
  BackgroundScript b;
  try {
    if (sourceadmit::is_runtime_id(id)) {
      auto asset = resolve_runtime_asset(id);
      if (!asset) return {"", "unknown"};
      // Any profile other than the safe one is refused as "native", before the script name is
      // looked at.
      if (runtime_profile(id) != execsetup::PROFILE_SAFE) return {"", "native"};
      b.script = core::json_str(*asset, "script");
    } else {
      auto panel = disk_panel(safe_resolve(id));
      if (!panel.entry) return {"", "not_script"};
      b.script = core::json_str(*panel.entry, "script");
    }
  } catch (...) {
    return {"", "unresolvable"};
  }
  if (b.script.empty()) b.refusal = "not_script";
  else if (!lastrun::finished_well(require_project().string(), b.script)) b.refusal = "last_run";
  return b;
}

// An empty entry means "__main__" here, whereas resolve_engine_worker falls back to "main" when a
// registry entry names none.
Renderer safe_worker(const std::string& script, const std::string& entry,
                     const std::optional<SourceContext>& context,
                     const std::optional<execsetup::RunSelection>& run, const std::string& stem) {
  renderauth::ResolveArgs a;
  a.project_root = require_project().string();
  a.script = script;
  a.entry = entry.empty() ? "__main__" : entry;
  a.stem = stem;
  a.profile = execsetup::PROFILE_SAFE;
  if (context) a.artifact_source = context->payload;
  a.run = run;
  return renderauth::resolve(a);
}

Resolved resolve_engine_worker(const std::string& id, const std::optional<SourceContext>& context,
                               bool existing_only) {
  // Comes first, so a selected source that is no longer current is refused before any lookup or
  // worker start.
  if (context) sourceadmit::assert_artifact_current(context);
  if (sourceadmit::is_runtime_id(id)) {
    // A selected source is tied to file bytes on disk, which a runtime asset does not offer, so
    // the pair is refused rather than rendered without the source.
    if (context)
      throw sourceadmit::ArtifactContextError("unsupported_render_state",
                                              "Selected artifacts require a safe disk source.");
    auto asset = resolve_runtime_asset(id);
    if (!asset) runtime_asset_unknown(id);
    renderauth::ResolveArgs a;
    a.project_root = require_project().string();
    a.script = core::json_str(*asset, "script");
    a.entry = core::json_str(*asset, "entry", "main");
    a.stem = core::json_str(*asset, "stem");
    // Runtime assets take their recorded profile and may thus resolve to a native session; disk
    // panels below are fixed to the safe profile.
    a.profile = runtime_profile(id);
    a.run = run_selection(*asset);
    a.existing_only = existing_only;
    return {renderauth::resolve(a), a.stem};
  }
  fs::path file = safe_resolve(id);
  DiskPanel panel = disk_panel(file);
  // With a context the caller gets an admission error with a reason; without one, a plain 404.
  if (!panel.entry) {
    if (context) throw sourceadmit::ArtifactContextError("destination_unresolved", "Source script unavailable.");
    throw HttpAbort{404};
  }
  std::string script = (*panel.entry)["script"];
  renderauth::ResolveArgs a;
  a.project_root = require_project().string();
  a.script = script;
  a.entry = core::json_str(*panel.entry, "entry", "main");
  a.stem = panel.stem;
  a.profile = execsetup::PROFILE_SAFE;
  if (context) a.artifact_source = context->payload;
  a.run = disk_panel_run(script);
  a.existing_only = existing_only;
  return {renderauth::resolve(a), panel.stem};
}

// The gate looks at the renderer that was really resolved, not at the recorded profile. With
// existing_only the renderer may be null, which passes the gate, so such callers must test it.
Resolved engine_worker(const std::string& id, const ResolveOptions& o) {
  Resolved r = resolve_engine_worker(id, o.context, o.existing_only);
  if (o.safe_only && r.renderer && renderauth::is_native(*r.renderer)) throw NativeWorkerRefused(id);
  return r;
}

Resolved engine_worker(const std::string& id, const std::optional<SourceContext>& context) {
  ResolveOptions o;
  o.context = context;
  return engine_worker(id, o);
}

// These facts are an addition to an answer, so a std::exception from the hook is logged and
// reported as no facts instead of failing the render.
std::optional<Json> execution_facts(const Renderer& renderer) {
  auto s = services();
  if (!s.svg_execution_result || !renderer) return std::nullopt;
  try {
    return s.svg_execution_result(renderer);
  } catch (const std::exception& e) {
    log::warning(LOGGER, "执行记录核对失败: %s", e.what());
    return std::nullopt;
  }
}

// True means the interpreter choice now differs and the caller's renderer is out of date. `note`
// may be null, and it stays untouched when the system interpreter was adopted.
bool switched_to_project_env(const Renderer& renderer, pool::WorkerError& e, std::optional<Json>* note) {
  auto ctx = request_ctx();
  if (!ctx || !pool::should_try_project_env(e)) return false;
  Json outcome = pool::try_project_env(ctx->path.string(), renderer->script_name, e.module);
  if (!outcome.value("ok", false)) {
    e.extra["project_env"] = outcome;
    return false;
  }
  if (core::json_str(outcome, "adopted") == "system") return true;
  std::string python = core::json_str(outcome, "python");
  fs::path p(python);
  std::string shown = python;
  // Shortens a path inside the project: for project /p, /p/env/bin/python is shown as
  // env/bin/python. For /usr/bin/python the relative form would start with "..", so the full path
  // stays.
  auto rel = p.lexically_relative(ctx->path);
  if (!python.empty() && !rel.empty() && *rel.begin() != "..") shown = rel.generic_string();
  if (note)
    *note = Json{{"source", "project_venv"}, {"python", shown}, {"module", outcome.value("module", e.module)}};
  return true;
}

Attempt engine_attempt(const std::string& id, Renderer renderer, std::string stem, const Action& action,
                       const AttemptOptions& o) {
  const auto& context = o.context;
  // The loop has no bound of its own; the `round > 0` test in the failure branch limits it to two
  // rounds.
  for (int round = 0;; ++round) {
    try {
      // Declared inside the try block, so unwinding removes the callback from the failed renderer
      // before a handler runs, and the second round attaches a new one to the new renderer.
      std::optional<ProgressRelay> relay;
      if (!o.progress_pj.empty()) relay.emplace(renderer, o.progress_pj, id);
      sourceadmit::admit_artifact(renderer, stem, context);
      Json result = action(renderer, stem);
      // The source may have changed while the action ran; this check throws then, and the result
      // drawn from the old bytes is not returned.
      sourceadmit::assert_artifact_current(context);
      if (o.observe_worker) o.observe_worker(renderer);
      if (result.is_object())
        if (auto facts = execution_facts(renderer)) result["figure_snapshot_invalidation"] = *facts;
      return {renderer, stem, std::move(result)};
    } catch (const sourceadmit::ArtifactContextError& e) {
      // A refusal that only asks for confirmation leaves the session alone, so the work can go on
      // once it is confirmed.
      if (context && !sourceadmit::is_confirmation_reason(e.reason()))
        pool::force_cancel(renderer->script_name, renderer->figures_dir, context->payload, renderer, renderer->run);
      // Admission refusals are not retried.
      throw;
    } catch (pool::WorkerError& e) {
      // A failure raised by the script itself still shows which environment it ran in, so it is
      // observed like a success.
      if (o.observe_worker && observed_render_error(e.code())) o.observe_worker(renderer);
      // The lookups and insertions below need an object. The failure is caught by reference, so
      // what is added to `extra` travels on with `throw;`.
      if (!e.extra.is_object()) e.extra = Json::object();
      // Facts already attached to the failure win over the ones looked up here.
      if (!e.extra.contains("figure_snapshot_invalidation"))
        if (auto facts = execution_facts(renderer)) e.extra["figure_snapshot_invalidation"] = *facts;
      // Comes before the retry decision, so under a context the old session is cancelled even when
      // a second round follows. A superseded request is excepted.
      if (context && e.code() != "queue_superseded")
        pool::force_cancel(renderer->script_name, renderer->figures_dir, context->payload, renderer, renderer->run);
      // Changes the error type the caller sees. Thrown from within a handler, it is not caught by
      // the handler above and ends the attempt without a retry.
      if (context && e.code() == "artifact_source_unavailable") {
        std::string reason = core::json_str(e.extra, "reason", "unsupported_render_state");
        Json owner = nullptr;
        if (reason == "background_visibility_required")
          owner = Json{{"file_id", id},
                       {"bytes_sha256", context->payload["bytes_sha256"]},
                       {"size_bytes", context->payload["size_bytes"]}};
        throw sourceadmit::ArtifactContextError(reason, "The selected source cannot be reproduced; no edit was applied.",
                                                std::nullopt, owner);
      }
      // From here on only a first failure is considered.
      if (round > 0) throw;
      // The order matters: eviction and an outside signal need just a new worker, while the last
      // branch may change the project's interpreter and is reached only when neither applies.
      if (e.extra.value("evicted", false) || e.extra.value("retired", false)) {
        log::info(LOGGER, "引擎会话被回收，重试一次: %s", stem);
      } else if (pool::killed_from_outside(e) && renderer && !renderauth::is_native(*renderer) && !renderer->retired) {
        // The worker was ended by a signal from outside while the request
        // was on its way or running: a new worker runs it once more. A
        // script that ends its own worker so ends the next one as well and
        // then gets the error.
        log::warning(LOGGER, "渲染进程被外部信号结束，换新进程重试一次: %s", stem);
      } else if (!switched_to_project_env(renderer, e, o.environment_switched)) {
        throw;
      }
      // existing_only stays false so that a new worker may be started. safe_only is passed on
      // because the panel may resolve to a native session by now; NativeWorkerRefused then leaves
      // this function instead of the first failure.
      ResolveOptions again_o;
      again_o.context = context;
      again_o.safe_only = o.safe_only;
      auto again = engine_worker(id, again_o);
      renderer = again.renderer;
      stem = again.stem;
    }
  }
}

Attempt engine_attempt(const std::string& id, Renderer renderer, std::string stem, const Action& action,
                       const std::optional<SourceContext>& context) {
  AttemptOptions o;
  o.context = context;
  return engine_attempt(id, std::move(renderer), std::move(stem), action, o);
}

// The presence of a stage decides the status, not its text: an empty but set stage still answers
// 409.
void answer_worker_failure(Response& res, const pool::WorkerError& e, const std::optional<std::string>& stage) {
  res.set_json(worker_error_payload(e, stage.value_or("")), stage ? 409 : 500);
}

// The literal goes into both the message and the params, so the caller can see which value was
// rejected.
long long whole_value(const Json& value, const char* field, const char* code) {
  if (auto n = http::whole_number(value)) return *n;
  const std::string literal = registry::quoted(value);
  throw Error(code, std::string(field) + " 必须是整数: " + literal, 400, Json{{"field", field}, {"value", literal}});
}

void send_png(Response& res, const Renderer& r, const fs::path& path) {
  res.status = 200;
  res.content_type = "image/png";
  res.body = r->read_png(path);
  res.set_header("Cache-Control", "no-store");
}

void install_source_host(std::function<bool(const fs::path& file)> has_edit_baseline) {
  sourceadmit::Host h;
  // Looked up at each call, since the host is installed once while the bound project belongs to
  // the request.
  h.project_root = []() -> std::optional<fs::path> {
    auto p = request_ctx();
    if (!p) return std::nullopt;
    return p->path;
  };
  h.resolve = [](const std::string& id) -> std::optional<fs::path> {
    try {
      return safe_resolve(id);
    } catch (const HttpAbort& a) {
      // Only a 404 means "no such panel"; other aborts keep their status and pass through.
      if (a.status == 404) return std::nullopt;
      throw;
    }
  };
  h.has_edit_baseline = std::move(has_edit_baseline);
  h.origin_lookup = [](const std::string& sha256, const fs::path& project) {
    return originrecord::lookup(sha256, project);
  };
  sourceadmit::set_host(h);
}

}  // namespace quorvel::panel_door
