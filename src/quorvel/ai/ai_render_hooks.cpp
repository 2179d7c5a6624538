/*
 * Brings an open project up to date after an AI change to one script, and supplies the hook that
 * retires that script's pool entry during a task. The watcher absorbs the change, the pool is
 * invalidated, the project is refreshed and only then is the change published.
 */
#include "quorvel/ai/ai_render_hooks.h"

#include "quorvel/project/project_watch.h"
#include "quorvel/project/projects.h"
#include "quorvel/workers/pool.h"

#include <algorithm>

namespace quorvel::ai_render_hooks {

namespace fs = std::filesystem;

Json after_ai_change(const http::ProjectPtr& ctx, const std::string& script) {
  if (!ctx || http::ProjectTable::instance().get(ctx->id) != ctx)
    throw Error("project_closed", "项目已关闭，AI 修改后的刷新跳过", 409);
  const auto unsettled = project_watch::absorb(ctx->path, {script});
  // No list from absorb counts as unsettled, so the work is done rather than skipped.
  const bool first =
      !unsettled || std::find(unsettled->begin(), unsettled->end(), script) != unsettled->end();
  if (first) {
    pool::InvalidateOptions o;
    o.figures_dir = ctx->path.string();
    pool::invalidate(script, o);
  }
  http::RefreshArgs args;
  args.reason = "ai";
  args.changed_paths = std::vector<std::string>{script};
  Json result = http::refresh_project(ctx, args);
  std::error_code ec;
  // A script deleted meanwhile is refreshed but not published.
  const bool publish = first && fs::exists(ctx->path / script, ec);
  if (publish) http::script_change_handler(ctx, "ai")({script});
  if (!result.is_object()) result = Json::object();
  result["panel_event"] = publish;
  return result;
}

ai_figure_edit::Hooks task_hooks(const http::ProjectPtr& ctx, const std::string& script) {
  ai_figure_edit::Hooks h;
  const std::string root = ctx->path.string();
  // Captures copies, so the hook can outlive ctx.
  h.retire = [root, script] {
    pool::InvalidateOptions o;
    o.figures_dir = root;
    o.force = true;
    pool::invalidate(script, o);
  };
  return h;
}

}  // namespace quorvel::ai_render_hooks
