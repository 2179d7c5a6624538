// The script-edit routes: the preview and commit of a confirmed data-path
// edit, and the listing and restore of the project's script backups. The
// preview, commit and restore are bound to the window's session cookie; a
// request that passes the session guard any other way (the local API
// secret of a program on this machine) cannot change a script.
#include "quorvel/base/config.h"
#include "quorvel/http/app.h"
#include "quorvel/http/bodyfields.h"
#include "quorvel/http/server.h"
#include "quorvel/http/session.h"
#include "quorvel/inputs/pathrewrite.h"
#include "quorvel/inputs/routes.h"
#include "quorvel/inputs/scriptbackup.h"
#include "quorvel/inputs/scriptedit.h"
#include "quorvel/project/open/context.h"
#include "quorvel/project/open/project_watch.h"
#include "quorvel/project/open/projects.h"
#include "quorvel/workers/pool/pool.h"

#include <algorithm>

namespace quorvel::http {

namespace {

namespace fs = std::filesystem;
using scriptbackup::ScriptEditError;

scriptbackup::Store script_store(const ProjectPtr& ctx) {
  return scriptbackup::store_of(ctx->path, project_store_dir(ctx), ctx->id);
}

// The session binding of the window that sends the request: its cookie,
// or the empty text when the engine runs without session security.
std::string script_edit_binding(const Request& req) {
  auto state = session_state();
  if (!state) return "";
  const std::string cookie = session_cookie(req);
  if (!state->valid_cookie(cookie))
    throw ScriptEditError("script_edit_needs_ui", "改写脚本只能在 Quorvel 窗口里确认");
  return cookie;
}

// After a script was written: the watcher told this version is handled,
// the workers shut down, the project refreshed, the windows told once.
void after_script_edit(const ProjectPtr& ctx, const std::string& script) {
  auto unseen = project_watch::absorb(ctx->path, {script});
  const bool fresh = !unseen || std::find(unseen->begin(), unseen->end(), script) != unseen->end();
  pool::shutdown_all(ctx->path.string());
  refresh_project(ctx, RefreshArgs{"external", true, std::vector<std::string>{script}, true});
  std::error_code ec;
  if (fresh && fs::exists(ctx->path / script, ec)) script_change_handler(ctx, "watcher")({script});
}

void preview(Request& req, Response& res) {
  ProjectPtr ctx = current_ctx();
  const Json body = strict_body(req);
  const std::string binding = script_edit_binding(req);
  const Json script = field(body, "script");
  const fs::path path = scriptedit::script_edit_target(ctx->path, script);
  const std::string key = script.get<std::string>();
  auto p = scriptedit::input_path_plan(ctx->path, key, path, field(body, "entry"), field(body, "chosen"),
                                       field(body, "chosen_kind"));
  const std::string token = scriptedit::tokens().issue(
      binding, Json{{"project", ctx->id},
                    {"script", key},
                    {"entry", field(body, "entry")},
                    {"chosen", field(body, "chosen")},
                    {"chosen_kind", p.chosen_kind},
                    {"before", p.plan.before_sha},
                    {"after", p.plan.after_sha}});
  const scriptbackup::Store store = script_store(ctx);
  const std::string slug = scriptbackup::slug_of(key);
  Json out = Json::object();
  out["ok"] = true;
  out["token"] = token;
  out["script"] = script;
  out["script_abs"] = path.string();
  out["rule"] = p.rule;
  const Json view = p.plan.public_view();
  for (const auto& [k, v] : view.items()) out[k] = v;
  out["backups"] = Json{{"project", (store.project_dir / slug).string()}, {"mirror", (store.mirror_dir / slug).string()}};
  auto git = scriptbackup::git_state(path);
  out["git"] = git ? *git : Json(nullptr);
  out["checksums"] = scriptbackup::checksum_manifests(path);
  res.set_json(out);
}

void commit(Request& req, Response& res) {
  ProjectPtr ctx = current_ctx();
  const Json body = strict_body(req);
  const std::string binding = script_edit_binding(req);
  auto r = scriptedit::commit(ctx->id, script_store(ctx), binding, field(body, "token"));
  after_script_edit(ctx, r.script);
  res.set_json(Json{{"ok", true}, {"script", r.script}, {"backup", r.backup}, {"durable", r.backup["durable"]}});
}

void backups(Request& req, Response& res) {
  ProjectPtr ctx = current_ctx();
  const bool given = req.has_param("script") && !req.param("script").empty();
  std::optional<std::string> script;
  if (given) script = req.param("script");
  Json list = scriptbackup::history(script_store(ctx), script, [](std::string_view current, const Json& record) {
    return pathrewrite::undoable(current, record);
  });
  res.set_json(Json{{"ok", true}, {"script", given ? Json(*script) : Json(nullptr)}, {"backups", list}});
}

void restore(Request& req, Response& res) {
  ProjectPtr ctx = current_ctx();
  const Json body = strict_body(req);
  const std::string binding = script_edit_binding(req);
  (void)binding;
  const Json mode_v = field(body, "mode", "");
  std::string mode = mode_v.is_string() ? mode_v.get<std::string>() : (mode_v.is_null() ? "" : core::dump_compact(mode_v));
  if (mode.empty()) mode = "full";
  auto r = scriptedit::restore(script_store(ctx), field(body, "backup_id"), mode, field(body, "expected_sha256"));
  if (r.unchanged) {
    res.set_json(Json{{"ok", true}, {"script", r.script}, {"unchanged", true}});
    return;
  }
  after_script_edit(ctx, r.script);
  res.set_json(Json{{"ok", true}, {"script", r.script}, {"backup", r.backup}, {"durable", r.backup["durable"]}});
}

}  // namespace

void register_script_edit_routes(App& app) {
  app.post("/api/script-edit/input-path/preview", preview);
  app.post("/api/script-edit/commit", commit);
  app.get("/api/script-backups", backups);
  app.post("/api/script-backups/restore", restore);
}

}  // namespace quorvel::http
