#include "quorvel/inputs/remapchange.h"

#include "core/log.h"
#include "core/strutil.h"
#include "quorvel/http/errors.h"
#include "quorvel/http/events.h"
#include "quorvel/inputs/inputremap.h"
#include "quorvel/project/registry/discover.h"
#include "quorvel/project/trial/probe.h"
#include "quorvel/project/open/projects.h"
#include "quorvel/project/routes.h"
#include "quorvel/workers/pool/pool.h"
#include "quorvel/workers/session/worker_session.h"

#include <algorithm>
#include <set>

namespace quorvel::remapchange {

namespace {
constexpr const char* LOGGER = "quorvel.inputremap";
}

void publish_remap_changed(const http::ProjectPtr& ctx, const std::string& reason, long long generation) {
  if (!ctx) return;
  http::sse_publish("input_remap_changed", core::Json{{"pj", ctx->id}, {"generation", generation}, {"reason", reason}});
}

void stop_remap_dependent_work(const fs::path& project) {
  // The running trial runs first, while their sessions are still in the
  // pool to be hard-killed: a session already on its graceful way out runs
  // its build on (quorvel-zudiruz forgets it at once, so a later kill
  // cannot reach it).
  for (const auto& id : http::project_ids_at(project)) http::cancel_trial_runs(id, project);
  // Then the project's workers leave the pool at once and close in the
  // background; the next render starts one that takes the new rules.
  pool::shutdown_all(project.string());
}

bool resync_registration(const http::ProjectPtr& ctx, const std::shared_ptr<pool::WorkerSession>& worker) {
  if (!ctx || !worker || worker->artifact_source) return false;
  const std::string script = worker->script_name;
  const fs::path root = worker->figures_dir.empty() ? ctx->path : fs::path(worker->figures_dir);
  auto reg = ctx->registry;
  if (script.empty() || !reg) return false;
  const auto scripts = reg->all_scripts();
  if (std::find(scripts.begin(), scripts.end(), script) == scripts.end()) return false;
  const std::string variant = worker->run ? worker->run->config_id() : "";
  if (!inputremap::registration_stale(root, script, variant)) return false;
  std::set<std::string> stems;
  const core::Json& descriptors = worker->last_build_descriptors;
  if (descriptors.is_array())
    for (const auto& d : descriptors)
      if (d.is_object() && d.contains("stem") && d["stem"].is_string() && !d["stem"].get<std::string>().empty())
        stems.insert(d["stem"].get<std::string>());
  // A build under the current rules that produced no figure at all is an
  // answer too: every old stem of the script goes. A failed build is none.
  if (stems.empty() && !(worker->built.load() && !worker->build_failed.load() && descriptors.is_array()))
    return false;
  try {
    inputremap::landing(root, {worker->remap_generation}, [&] {
      discover::Registration r;
      r.entry = worker->entry;
      r.cost = "";
      r.append = !variant.empty();
      r.artifacts = probe::descriptor_artifacts(descriptors);
      discover::register_stems(root, script, std::vector<std::string>(stems.begin(), stems.end()), r);
      inputremap::record_registration(root, script, variant);
    });
  } catch (const http::RemapChanged&) {
    return false;
  }
  std::vector<std::string> list(stems.begin(), stems.end());
  log::info(LOGGER, "按新改指表重新登记 %s: %s", script, core::join(list, ", "));
  http::refresh_project(ctx, http::RefreshArgs{"probe", false, std::nullopt, true});
  return true;
}

}  // namespace quorvel::remapchange
