// The render-side routes beside the render route: a raster preview of a
// given override state, a raster and the preview SVG of the live figure,
// the user's rebuild of a panel's session, the prewarm of a panel's
// session, and the write-back of the current edits into the panel's files.
#include "core/log.h"
#include "core/patchcanon.h"
#include "core/strutil.h"
#include "quorvel/project/registry/registry.h"
#include "quorvel/workers/runs/patchlimits.h"
#include "quorvel/workers/render/sourceadmit.h"
#include "quorvel/workers/pool/pool.h"
#include "quorvel/workers/wire/worker_error.h"
#include "quorvel/workers/session/worker_services.h"
#include "quorvel/http/app.h"
#include "quorvel/http/bodyfields.h"
#include "quorvel/project/open/context.h"
#include "quorvel/workers/render/overrides.h"
#include "quorvel/workers/render/panel_door.h"
#include "quorvel/workers/routes.h"

#include <cmath>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>

namespace quorvel::http {

namespace fs = std::filesystem;
namespace sa = quorvel::sourceadmit;

namespace {

constexpr const char* PREVIEW_ROUTES_LOGGER = "quorvel.http";
constexpr int WIDTH_BUCKETS[] = {200, 400, 800, 1600, 3200};


std::string text_field(const Json& body, const char* key) {
  Json v = field(body, key, "");
  return v.is_string() ? v.get<std::string>() : std::string();
}

int bucket(long long w) {
  for (int b : WIDTH_BUCKETS)
    if (w <= b) return b;
  return WIDTH_BUCKETS[4];
}

// ------------------------------------------------------------ preview_png

void preview_png(Request& req, Response& res) {
  Json body = strict_body(req);
  Json policy = field(body, "source_policy"), expected = field(body, "expected_source");
  Json with_manifest = field(body, "with_manifest", false);
  std::string id = text_field(body, "id");
  Json patches = field(body, "patches", Json::array());
  patchlimits::check(patches);
  std::optional<sa::SourceContext> ctx;
  if (with_manifest != Json(true)) sa::refuse_artifact_policy(policy, expected);
  if (policy.is_null()) sa::refuse_adopted_source({Json(id)});
  ctx = sa::artifact_source(id, policy, expected, patches, field(body, "confirmed_reconstruction_sha256"));
  auto r = panel_door::engine_worker(id, ctx);

  if (!patches.is_array()) throw Error("invalid_patches", "patches 必须是数组", 400);
  const long long w = panel_door::whole_value(field(body, "w", 800), "w", "invalid_width");
  if (!with_manifest.is_boolean()) throw Error("invalid_preview_options", "with_manifest 必须是布尔值", 400);
  int width = bucket(w);

  if (with_manifest.get<bool>()) {
    panel_door::Attempt a;
    try {
      a = panel_door::engine_attempt(
          id, r.renderer, r.stem,
          [&](const panel_door::Renderer& w2, const std::string& stem) {
            return w2->preview_png_snapshot(stem, patches, width);
          },
          ctx);
    } catch (const pool::WorkerError& e) {
      return panel_door::answer_worker_failure(res, e);
    }
    Json out = {{"png", a.result.value("png", Json())}, {"manifest", a.result.value("manifest", Json())}};
    if (ctx) {
      out["artifact_source"] = ctx->payload;
      if (auto backed = sa::source_backed_result(a.renderer, ctx)) out["source_backed"] = *backed;
    }
    res.set_json(out);
    res.set_header("Cache-Control", "no-store");
    return;
  }
  // The variant tag keeps the files of different override states apart.
  std::string hash = patchspec::patch_hash(patches);
  std::string tag = "v" + hash.substr(7, 12);
  panel_door::Attempt a;
  try {
    a = panel_door::engine_attempt(
        id, r.renderer, r.stem,
        [&](const panel_door::Renderer& w2, const std::string& stem) {
          return Json(w2->preview_png(stem, patches, width, tag).string());
        },
        ctx);
  } catch (const pool::WorkerError& e) {
    return panel_door::answer_worker_failure(res, e);
  }
  panel_door::send_png(res, a.renderer, a.result.get<std::string>());
}

// --------------------------------------------------------------- png, svg

void live_png(Request& req, Response& res) {
  sa::refuse_artifact_policy(query_json(req, "source_policy"), query_json(req, "expected_source"));
  std::string id = req.param("id");
  sa::refuse_adopted_source({Json(id)});
  auto r = panel_door::engine_worker(id);
  int width = bucket(panel_door::whole_value(req.has_param("w") ? Json(req.param("w")) : Json(800), "w", "invalid_width"));
  panel_door::Attempt a;
  try {
    a = panel_door::engine_attempt(id, r.renderer, r.stem,
                                   [&](const panel_door::Renderer& w2, const std::string& stem) {
                                     return Json(w2->render_png(stem, width).string());
                                   });
  } catch (const pool::WorkerError& e) {
    return panel_door::answer_worker_failure(res, e);
  }
  panel_door::send_png(res, a.renderer, a.result.get<std::string>());
}

void live_svg(Request& req, Response& res) {
  sa::refuse_artifact_policy(query_json(req, "source_policy"), query_json(req, "expected_source"));
  std::string id = req.param("id");
  sa::refuse_adopted_source({Json(id)});
  auto r = panel_door::engine_worker(id);
  if (!r.renderer->built) {
    try {
      auto a = panel_door::engine_attempt(id, r.renderer, r.stem,
                                          [](const panel_door::Renderer& w2, const std::string&) {
                                            return w2->ensure_built();
                                          });
      r.renderer = a.renderer;
      r.stem = a.stem;
    } catch (const pool::WorkerError& e) {
      return panel_door::answer_worker_failure(res, e);
    }
  }
  std::ifstream f(r.renderer->svg_path(r.stem), std::ios::binary);
  if (!f) throw HttpAbort{404};
  std::ostringstream text;
  text << f.rdbuf();
  res.status = 200;
  res.content_type = "image/svg+xml";
  res.body = text.str();
  res.set_header("Cache-Control", "no-store");
  mark_untrusted_svg(res);
}

// ------------------------------------------------------------- invalidate

void invalidate(Request& req, Response& res) {
  auto parsed = req.json();
  if (!parsed) throw HttpAbort{400};
  Json body = parsed->is_object() ? std::move(*parsed) : Json::object();
  sa::refuse_artifact_policy(field(body, "source_policy"), field(body, "expected_source"));
  Json id_value = field(body, "id", "");
  std::string id = id_value.is_string() ? id_value.get<std::string>() : std::string();
  sa::refuse_adopted_source({id_value});
  std::string script;
  std::optional<execsetup::RunSelection> run;
  if (sa::is_runtime_id(id)) {
    auto asset = panel_door::resolve_runtime_asset(id);
    if (!asset) panel_door::runtime_asset_unknown(id);
    if (panel_door::runtime_profile(id) == "native") {
      // The native process belongs to the user's own run; it is never
      // killed here.
      res.set_json(Json{{"invalidated", false}, {"reason", "native_session"}});
      return;
    }
    script = (*asset)["script"];
    run = panel_door::run_selection(*asset);
  } else {
    auto panel = panel_door::disk_panel(safe_resolve(id));
    if (!panel.entry) throw HttpAbort{404};
    script = (*panel.entry)["script"];
    run = panel_door::disk_panel_run(script);
  }
  pool::InvalidateOptions opt;
  opt.figures_dir = require_project().string();
  // `force` (the interface's Cancel of a slow run): the sessions are killed
  // now instead of retired after their running build, so the answer comes
  // once the run has really ended (409 session_dead when that cannot be
  // confirmed). A cancel ends every run of the script in the project, the
  // shown one and any a neighbour render or prewarm started, whatever its
  // run configuration; a plain invalidation retires only this one's.
  opt.force = field(body, "force", false) == Json(true);
  if (!opt.force) {
    opt.run = run;
    opt.only_run = true;
  }
  pool::invalidate(script, opt);
  log::info(PREVIEW_ROUTES_LOGGER, opt.force ? "引擎会话强制结束（用户取消运行）: %s" : "引擎会话作废（用户重新构建）: %s", script);
  res.set_json(Json{{"invalidated", true}});
}

// ---------------------------------------------------------------- prewarm

Json skipped(const char* reason) { return Json{{"status", "skipped"}, {"reason", reason}}; }

void prewarm(Request& req, Response& res) {
  Json body = lenient_body(req);
  Json id_value = field(body, "id");
  if (!id_value.is_string() || id_value.get<std::string>().empty()) return res.set_json(skipped("no_id"));
  std::string id = id_value;
  ProjectPtr project = current_ctx();
  auto svc = panel_door::services();
  // Judged from settings and files only; nothing is started here. Nobody
  // asked for this session: only a script whose last build finished well
  // gets one ahead of time.
  try {
    if (svc.project_decided && !svc.project_decided(project->path)) return res.set_json(skipped("environment_undecided"));
    auto b = panel_door::background_script(id);
    if (b.refusal) return res.set_json(skipped(b.refusal->c_str()));
    if (svc.needs_decision && svc.needs_decision(project->path, b.script))
      return res.set_json(skipped("environment_needs_decision"));
  } catch (...) {
    return res.set_json(skipped("unresolvable"));
  }
  int cap = pool::max_alive() - 1;
  std::string status = pool::prewarmer().request(
      project->path.string(), id,
      [project, id] {
        BoundProject bound(project);
        pool::AcquirePurpose purpose(pool::PURPOSE_PREWARM);
        panel_door::engine_worker(id);
      },
      pool::alive_count(), cap);
  res.set_json(Json{{"status", status}});
}

// ---------------------------------------------------------- update_source

void update_source(Request& req, Response& res) {
  std::lock_guard<std::recursive_mutex> gate(sa::adoption_gate());
  Json body = strict_body(req);
  Json id_value = field(body, "id", "");
  std::string id = id_value.is_string() ? id_value.get<std::string>() : std::string();
  sa::refuse_artifact_policy(field(body, "source_policy"), field(body, "expected_source"), "writeback_not_supported");
  sa::refuse_adopted_source({id_value}, "writeback_not_supported");
  overrides::refuse_write_back_forbidden();
  Json annotations = Json::array();
  Json given = field(body, "annotations", Json::array());
  if (given.is_array())
    for (const auto& a : given)
      if (a.is_object()) {
        Json t = a.value("type", Json());
        if (t == "text" || t == "arrow" || t == "shape") annotations.push_back(a);
      }
  if (sa::is_runtime_id(id))
    throw Error("runtime_asset_has_no_original_artifact",
                "运行时素材没有原始图文件，无法写回（磁盘上有同名产物时请从素材库的那一份写回）", 400,
                Json{{"id", id}});
  fs::path file = safe_resolve(id);
  std::error_code ec;
  if (!annotations.empty() && !fs::is_regular_file(fs::path(file).replace_extension(".pdf"), ec))
    throw Error("annotations_need_pdf", "该素材只有位图、没有矢量 PDF，暂不支持把标注写回原图", 400);
  auto panel = panel_door::disk_panel(file);
  if (!panel.entry) throw Error("not_parameterizable", "该面板不可参数化（没有对应脚本）", 404);
  overrides::refuse_write_back_format(file);
  Json patches = field(body, "patches", Json::array());
  if (!patches.is_array()) throw Error("invalid_patches", "patches 必须是数组", 400);
  patchlimits::check(patches);

  auto svc = overrides::services();
  std::string script = (*panel.entry)["script"];
  // A worker that cannot be had is a plain worker failure (500); the
  // transaction's own worker failures are its verification stage (409).
  panel_door::Renderer worker;
  try {
    worker = panel_door::safe_worker(script, core::json_str(*panel.entry, "entry", "__main__"), std::nullopt,
                                     panel_door::disk_panel_run(script), panel.stem);
  } catch (const pool::WorkerError& e) {
    return panel_door::answer_worker_failure(res, e);
  }
  Json result;
  try {
    result = svc.write_source_files(
        overrides::WriteBackRequest{file, patches, worker, annotations, field(body, "expected_mtime"), panel.stem});
  } catch (const pool::WorkerError& e) {
    return panel_door::answer_worker_failure(res, e, "verify");
  } catch (...) {
    auto answer = svc.write_back_error_response(std::current_exception());
    if (!answer) throw;
    return res.set_json(answer->second, answer->first);
  }
  auto baked_warning = overrides::record_baked(panel.stem, patches, result.value("file_identity", Json::object()));
  res.set_json(overrides::write_back_response(result, Json{{"baked", !patches.empty()}}, baked_warning));
}

}  // namespace

void register_preview_routes(App& app) {
  panel_door::install_source_host(overrides::has_edit_baseline);
  app.post("/api/engine/preview_png", preview_png);
  app.get("/api/engine/png", live_png);
  app.get("/api/engine/svg", live_svg);
  app.post("/api/engine/invalidate", invalidate);
  app.post("/api/engine/prewarm", prewarm);
  app.post("/api/engine/update_source", update_source);
}

}  // namespace quorvel::http
