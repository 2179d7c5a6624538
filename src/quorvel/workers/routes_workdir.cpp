// PATCH /api/engine/workdir: the working-directory mode of the current
// project's safe workers. A worker's working folder is fixed when it starts,
// so a changed mode closes the project's sessions; the same mode again
// leaves them running. The answer carries the project's environment state
// as the environment routes give it.
#include "core/log.h"
#include "core/strutil.h"
#include "quorvel/envs/routes.h"
#include "quorvel/http/app.h"
#include "quorvel/http/bodyfields.h"
#include "quorvel/project/open/context.h"
#include "quorvel/pyast/dump.h"
#include "quorvel/workers/pool/pool.h"
#include "quorvel/workers/routes.h"
#include "quorvel/workers/runs/workdir.h"
#include "quorvel/base/logsafe.h"

namespace quorvel::http {

namespace {

constexpr const char* WORKDIR_ROUTES_LOGGER = "quorvel.http";

void patch_workdir(Request& req, Response& res) {
  ProjectPtr ctx = current_ctx();
  Json body = strict_body(req);
  std::string mode = body.contains("mode") && body["mode"].is_string() ? core::trim(body["mode"].get<std::string>()) : "";
  if (!core::contains(workdir::MODES, mode))
    throw Error(workdir::ERROR_MODE_INVALID, "不认识的工作目录模式: " + pyast::repr_str(mode), 400,
                Json{{"mode", mode}});
  const std::string project = ctx->path.string();
  const std::string before = workdir::mode_for(project);
  Json st = workdir::set_mode(project, mode);
  if (before != mode) {
    pool::shutdown_all(project);
    log::info(WORKDIR_ROUTES_LOGGER, "工作目录模式 %s → %s，关闭项目的渲染会话: %s", logsafe::known(before, workdir::MODES), logsafe::known(mode, workdir::MODES), project);
  }
  res.set_json(Json{{"ok", true}, {"workdir", st}, {"project", envroutes::project_state(&ctx->path)}});
}

}  // namespace

void register_workdir_routes(App& app) { app.route("PATCH", "/api/engine/workdir", patch_workdir); }

}  // namespace quorvel::http
