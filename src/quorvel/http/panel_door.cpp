/*
 * Turns a panel id into the session that draws it and runs one action on that session.
 * engine_worker takes a runtime id through the asset registry or a file id through disk_panel, and
 * both paths end in renderauth::resolve. engine_attempt then puts source checks around the action
 * and calls engine_worker again when the worker was evicted. The hooks in g_services are shared by
 * the process and guarded by g_lock.
 */
#include "quorvel/http/panel_door.h"

#include "core/log.h"
#include "core/strutil.h"
#include "quorvel/engine/renderauth.h"
#include "quorvel/engine/workerpool.h"
#include "quorvel/http/app.h"
#include "quorvel/http/context.h"

#include <mutex>

namespace quorvel::http::panel_door {

namespace {

constexpr const char* LOGGER = "quorvel.http";

std::mutex g_lock;
DoorServices g_services;


}  // namespace

// Returns a copy, so the lock is released before a hook runs and a hook may itself call services()
// or set_services() without deadlock.
DoorServices services() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_services;
}

void set_services(const DoorServices& s) {
  std::lock_guard<std::mutex> g(g_lock);
  g_services = s;
}

// An entry without a "script" key is dropped, so engine_worker can index "script" as soon as it
// sees an entry. The http:: prefix on the inner call matters: without it the name would find this
// function again.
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

std::optional<execspec::RunSelection> disk_panel_run(const std::string& script) {
  auto s = services();
  if (!s.disk_panel_run) return std::nullopt;
  return s.disk_panel_run(require_project(), script);
}

Renderer safe_worker(const std::string& script, const std::string& entry,
                     const std::optional<SourceContext>& context,
                     const std::optional<execspec::RunSelection>& run, const std::string& stem) {
  renderauth::ResolveArgs a;
  a.project_root = require_project().string();
  a.script = script;
  a.entry = entry.empty() ? "__main__" : entry;
  a.stem = stem;
  a.profile = execspec::PROFILE_SAFE;
  if (context) a.artifact_source = context->payload;
  a.run = run;
  return renderauth::resolve(a);
}

Resolved engine_worker(const std::string& id, const std::optional<SourceContext>& context) {
  // Checked before the id is looked at, so a stale source is refused before either branch resolves
  // anything.
  if (context) sourceadmit::assert_artifact_current(context);
  if (sourceadmit::is_runtime_id(id)) {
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
    a.profile = runtime_profile(id);
    return {renderauth::resolve(a), a.stem};
  }
  fs::path file = safe_resolve(id);
  DiskPanel panel = disk_panel(file);
  if (!panel.entry) {
    if (context) throw sourceadmit::ArtifactContextError("destination_unresolved", "Source script unavailable.");
    throw HttpAbort{404};
  }
  std::string script = (*panel.entry)["script"];
  return {safe_worker(script, core::json_str(*panel.entry, "entry", "main"), context, disk_panel_run(script),
                      panel.stem),
          panel.stem};
}

// The renderer and stem are taken by value because a retry replaces them; callers must go on with
// the pair in the returned Attempt, not the one they passed in. The action can run twice, so it
// must tolerate a repeat.
Attempt engine_attempt(const std::string& id, Renderer renderer, std::string stem, const Action& action,
                       const std::optional<SourceContext>& context) {
  for (int round = 0;; ++round) {
    try {
      sourceadmit::admit_artifact(renderer, stem, context);
      Json result = action(renderer, stem);
      sourceadmit::assert_artifact_current(context);
      return {renderer, stem, std::move(result)};
    } catch (const sourceadmit::ArtifactContextError& e) {
      if (context && !sourceadmit::is_confirmation_reason(e.reason()))
        pool::force_cancel(renderer->script_name, renderer->figures_dir, context->payload, renderer, renderer->run);
      throw;
    } catch (const pool::WorkerError& e) {
      // This cancel comes before the retry decision, so under a context an evicted session is
      // cancelled too before round 0 goes on to a fresh one.
      if (context && e.code() != "queue_superseded")
        pool::force_cancel(renderer->script_name, renderer->figures_dir, context->payload, renderer, renderer->run);
      if (context && e.code() == "artifact_source_unavailable") {
        std::string reason = core::json_str(e.extra, "reason", "unsupported_render_state");
        Json owner = nullptr;
        // Only this reason names an owner, the file id with the hash and size from the context;
        // for other reasons owner stays null.
        if (reason == "background_visibility_required")
          owner = Json{{"file_id", id},
                       {"bytes_sha256", context->payload["bytes_sha256"]},
                       {"size_bytes", context->payload["size_bytes"]}};
        throw sourceadmit::ArtifactContextError(reason, "The selected source cannot be reproduced; no edit was applied.",
                                                std::nullopt, owner);
      }
      bool evicted = e.extra.is_object() && e.extra.value("evicted", false);
      // Round 0 with evicted set falls through to the retry; round 1 rethrows whatever the flag
      // says, so the action runs at most twice.
      if (round > 0 || !evicted) throw;
      log::info(LOGGER, "引擎会话被回收，重试一次: %s", stem);
      auto again = engine_worker(id, context);
      renderer = again.renderer;
      stem = again.stem;
    }
  }
}

void install_source_host(std::function<bool(const fs::path& file)> has_edit_baseline) {
  sourceadmit::Host h;
  h.project_root = []() -> std::optional<fs::path> {
    auto p = request_ctx();
    if (!p) return std::nullopt;
    return p->path;
  };
  h.resolve = [](const std::string& id) -> std::optional<fs::path> {
    try {
      return safe_resolve(id);
    } catch (const HttpAbort& a) {
      // Just a 404 becomes "no such panel"; other statuses go on to the caller, so a refusal is
      // not mistaken for a missing file.
      if (a.status == 404) return std::nullopt;
      throw;
    }
  };
  h.has_edit_baseline = std::move(has_edit_baseline);
  sourceadmit::set_host(h);
}

}  // namespace quorvel::http::panel_door
