// Runtime figures and script inputs where the engine meets them: the input
// broker, the data path remapping, the confirmed script edits and the
// runtime figure cache.
#include "quorvel/host/wiring.h"

#include "quorvel/deprepair/envdiag.h"
#include "quorvel/inputs/inputbroker.h"
#include "quorvel/inputs/inputpending.h"
#include "quorvel/inputs/inputremap.h"
#include "quorvel/inputs/materialize.h"
#include "quorvel/inputs/remapchange.h"
#include "quorvel/inputs/runtimeasset.h"
#include "quorvel/inputs/scriptanswers.h"
#include "quorvel/inputs/scriptbackup.h"
#include "quorvel/inputs/scriptedit.h"
#include "quorvel/project/trial/probe.h"
#include "quorvel/project/open/projects.h"
#include "quorvel/workers/runs/databinding.h"
#include "quorvel/workers/render/panel_door.h"
#include "quorvel/workers/pool/pool.h"
#include "quorvel/workers/render/renderauth.h"

#include <filesystem>
#include <mutex>

namespace quorvel::wiring {

namespace fs = std::filesystem;
using core::Json;

void install_script_edit_sweep() {
  http::LifecycleHooks lh = http::lifecycle_hooks();
  lh.sweep_interrupted_writes = [](const http::ProjectPtr& ctx) {
    for (const auto& path : scriptbackup::sweep_interrupted(
             scriptbackup::store_of(ctx->path, http::project_store_dir(ctx), ctx->id)))
      log::info("quorvel.scriptedit", "清理中断写入留下的临时文件: %s", path);
  };
  http::set_lifecycle_hooks(lh);
}

void install_script_inputs() {
  // The broker's windows: the events of a project's windows and the test
  // whether one of them answers (a stream opened with answers=1 that
  // reported the project through /api/script_input/listen).
  inputpending::Frontend f;
  f.publish = [](const std::string& event, const fs::path& project, const Json& data) {
    http::publish_script_input(event, project, data);
  };
  f.has_answerer = [](const fs::path& project) { return http::has_script_input_answerer(project); };
  inputpending::set_frontend(std::move(f));
  // Every build of both control planes is served, and a successful one
  // binds the answers it used as its transcript.
  pool::Services s = pool::services();
  s.serving_inputs = [](pool::WorkerSession& session, const std::function<void()>& build) {
    inputbroker::serving(session, build);
  };
  s.inputs_finished = [](pool::WorkerSession& session, const Json& records) { inputbroker::finished(session, records); };
  pool::set_services(s);
  // A trial run's diagnostic counts what happened to its questions.
  probe::set_input_facts_projection([](const Json& facts) { return inputbroker::facts_projection(facts); });
  // Changed answers make a script's data binding, and so a prepared run,
  // stale.
  databinding::set_script_inputs_digest(
      [](const fs::path& project, const std::string& script) { return scriptanswers::digest(project, script); });
}

void install_input_remap() {
  // Every worker start, direct or supervised, takes the project's rules
  // with their generation in one snapshot; the pool compares generations
  // without the project mutex. A failed build's missing-data payload and
  // a native reader's miss come from the static analysis.
  pool::Services s = pool::services();
  s.remap_snapshot = [](const std::string& project) { return inputremap::snapshot(project); };
  s.missing_input_payload = [](const std::string& script, const std::string& project, const Json& fact,
                               const std::string& channel) {
    return inputremap::payload_for(script, project, fact, nullptr, channel);
  };
  s.native_miss = [](const std::string& script, const std::string& project, const Json& fact) {
    return inputremap::native_miss(script, project, fact);
  };
  pool::set_services(s);
  pool::PoolHooks h = pool::pool_hooks();
  h.remap_generation = [](const std::string& project) { return inputremap::generation(project); };
  pool::set_pool_hooks(h);
  // After a render (or a failed one that captured nothing) the script's
  // stems are registered again when they were found under other rules.
  panel_door::DoorServices d = panel_door::services();
  d.resync_registration = [](const fs::path& project, const std::string&, const panel_door::Renderer& renderer) {
    http::ProjectPtr ctx = http::ctx_or_none();
    if (!ctx || fs::weakly_canonical(ctx->path) != fs::weakly_canonical(project)) {
      ctx = nullptr;
      for (const auto& p : http::ProjectTable::instance().in_opening_order())
        if (fs::weakly_canonical(p->path) == fs::weakly_canonical(project)) ctx = p;
    }
    return remapchange::resync_registration(ctx, renderer);
  };
  // Every render attempt that ran the script is noted for the environment
  // job diagnostics: the interpreter source and environment generation.
  d.note_render_environment = [](const fs::path& project, const panel_door::Renderer& renderer) {
    envdiag::record_render(project, renderer->python_source, renderer->python_generation);
  };
  panel_door::set_services(d);
}

void install_runtime_assets() {
  // Rendered runtime figures keep their previews in the runtime cache.
  materialize::Services m = materialize::services();
  m.materialize = [](const fs::path& project, const Json& descriptor, const fs::path& svg,
                     const std::optional<std::string>& hash, bool fresh) {
    return runtimeasset::materialize(project, descriptor, svg, hash, fresh);
  };
  materialize::set_services(m);
  // Who renders a runtime panel follows the profile its cache recorded.
  renderauth::set_runtime_metadata_loader([](const std::string& project, const std::string& asset_id) {
    return runtimeasset::load_metadata(project, asset_id);
  });
}

}  // namespace quorvel::wiring
