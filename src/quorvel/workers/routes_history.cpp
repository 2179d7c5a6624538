// Override sync between figures of one script, and the write-back history
// of a figure: the list of its baked versions, a thumbnail of one version,
// and the restore of one version into the original files.
#include "core/atomicio.h"
#include "core/log.h"
#include "core/strutil.h"
#include "quorvel/capture/previews.h"
#include "quorvel/project/registry/registry.h"
#include "quorvel/workers/runs/patchlimits.h"
#include "quorvel/workers/render/sourceadmit.h"
#include "quorvel/workers/pool/pool.h"
#include "quorvel/workers/wire/worker_error.h"
#include "quorvel/workers/session/worker_services.h"
#include "quorvel/base/config.h"
#include "quorvel/http/app.h"
#include "quorvel/http/bodyfields.h"
#include "quorvel/project/open/context.h"
#include "quorvel/workers/render/overrides.h"
#include "quorvel/workers/render/panel_door.h"
#include "quorvel/workers/routes.h"

#include <limits>
#include <algorithm>
#include <cmath>
#include <map>
#include <regex>
#include <set>

namespace quorvel::http {

namespace fs = std::filesystem;
namespace sa = quorvel::sourceadmit;


// ------------------------------------------------------------------ routes

namespace {

constexpr const char* LOGGER = "quorvel.http";

Json versions_of(const std::string& stem) {
  Json table = overrides::services().load_baked();
  Json versions = table.is_object() && table.contains(stem) && table[stem].is_object()
                      ? table[stem].value("versions", Json::array())
                      : Json::array();
  return versions.is_array() ? versions : Json::array();
}

// `n` below 0 or past the end: the script's original drawing.
Json select_version(const Json& versions, long long n) {
  if (n < 0 || n >= static_cast<long long>(versions.size())) return Json::array();
  Json p = versions[static_cast<size_t>(n)].value("patches", Json::array());
  return p.is_array() ? p : Json::array();
}

void sync_overrides(Request& req, Response& res) {
  Json body = strict_body(req);
  sa::refuse_artifact_policy(field(body, "source_policy"), field(body, "expected_source"));
  Json from_id = field(body, "from_id", ""), to_id = field(body, "to_id", "");
  sa::refuse_adopted_source({from_id, to_id});
  auto text = [](const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); };
  auto from = panel_door::disk_panel(safe_resolve(text(from_id)));
  auto to = panel_door::disk_panel(safe_resolve(text(to_id)));
  if (!from.entry || !to.entry || (*from.entry)["script"] != (*to.entry)["script"])
    throw Error("sync_different_scripts", "两张图不属于同一个脚本，无法同步", 400);
  Json patches = field(body, "patches", Json::array());
  if (!patches.is_array()) throw Error("invalid_patches", "patches 必须是数组", 400);
  patchlimits::check(patches);

  auto svc = overrides::services();
  std::string script = (*from.entry)["script"];
  Json src_manifest, dst_manifest;
  try {
    auto worker = panel_door::safe_worker(script, core::json_str(*from.entry, "entry", "__main__"), std::nullopt,
                                          panel_door::disk_panel_run(script), from.stem);
    src_manifest = svc.manifest_of(worker, from.stem);
    dst_manifest = svc.manifest_of(worker, to.stem);
  } catch (const pool::WorkerError& e) {
    return panel_door::answer_worker_failure(res, e);
  }
  Json src = svc.axes_info(src_manifest), dst = svc.axes_info(dst_manifest);
  long ns = static_cast<long>(src.size()), nd = static_cast<long>(dst.size());
  std::function<std::optional<long>(long)> target_of;
  if (ns >= nd) {
    long off = svc.best_offset(src, dst);
    target_of = [=](long i) -> std::optional<long> {
      if (i >= off && i < off + nd) return i - off;
      return std::nullopt;
    };
  } else {
    long off = svc.best_offset(dst, src);
    target_of = [=](long i) -> std::optional<long> {
      if (i >= 0 && i < ns) return i + off;
      return std::nullopt;
    };
  }
  std::set<std::string> target_gids;
  if (dst_manifest.is_object() && dst_manifest.value("elements", Json()).is_array())
    for (const auto& el : dst_manifest["elements"])
      if (el.is_object() && el.value("gid", Json()).is_string()) target_gids.insert(el["gid"].get<std::string>());

  static const std::set<std::string> LAYOUT = {"size_mm", "position", "size_frac"};
  static const std::set<std::string> POINTS = {"pos_frac", "loc_frac"};
  static const std::regex AXES(R"(^axes_(\d+)(\..*)?$)");
  Json mapped = Json::array(), skipped = Json::array(), unmatched = Json::array();
  for (const auto& p : patches) {
    // An entry without gid or prop is outside the contract.
    std::string gid = p.at("gid").get<std::string>(), prop = p.at("prop").get<std::string>();
    if (LAYOUT.count(prop)) {
      skipped.push_back(p);
      continue;
    }
    std::smatch m;
    if (!std::regex_match(gid, m, AXES)) {
      skipped.push_back(p);
      continue;
    }
    long n = std::stol(m[1].str());
    std::string rest = m[2].matched ? m[2].str() : std::string();
    auto t = target_of(n);
    std::string new_gid = t ? "axes_" + std::to_string(*t) + rest : std::string();
    if (!t || !target_gids.count(new_gid)) {
      unmatched.push_back(p);
      continue;
    }
    Json copy = p;
    copy.erase("identity");
    copy["gid"] = new_gid;
    if (POINTS.count(prop) && n < ns && *t < nd) {
      Json sbox = src[static_cast<size_t>(n)]["bbox"], dbox = dst[static_cast<size_t>(*t)]["bbox"];
      Json value = copy.value("value", Json());
      if (sbox.is_array() && sbox.size() == 4 && dbox.is_array() &&
          dbox.size() == 4 && value.is_array() && value.size() >= 2 && value[0].is_number() && value[1].is_number()) {
        auto [point, clamped] = svc.remap_point(value, sbox, dbox);
        copy["value"] = point;
        if (clamped) copy["clamped"] = true;
      }
    }
    mapped.push_back(copy);
  }
  res.set_json(Json{{"mapped", mapped}, {"skipped", skipped}, {"unmatched", unmatched}});
}

void history(Request& req, Response& res) {
  sa::refuse_artifact_policy(query_json(req, "source_policy"), query_json(req, "expected_source"));
  std::string id = req.param("id");
  sa::refuse_adopted_source({Json(id)});
  auto r = panel_door::engine_worker(id);
  Json out = Json::array();
  long n = 0;
  for (const auto& v : versions_of(r.stem)) {
    Json patches = v.is_object() ? v.value("patches", Json::array()) : Json::array();
    Json ts = v.is_object() ? v.value("ts", Json("")) : Json("");
    out.push_back(Json{{"n", n++},
                       {"ts", ts.is_string() ? ts : Json("")},
                       {"count", patches.is_array() ? patches.size() : 0},
                       {"patches", patches}});
  }
  res.set_json(Json{{"versions", out}});
}

void history_preview(Request& req, Response& res) {
  sa::refuse_artifact_policy(query_json(req, "source_policy"), query_json(req, "expected_source"));
  std::string id = req.param("id");
  sa::refuse_adopted_source({Json(id)});
  auto r = panel_door::engine_worker(id);
  std::string n_text = req.has_param("n") ? req.param("n") : "-1";
  long long n = panel_door::whole_value(Json(n_text), "n", "invalid_version");
  long long w = panel_door::whole_value(req.has_param("w") ? Json(req.param("w")) : Json(400), "w", "invalid_width");
  // The thumbnail is drawn at the width as given; a width no raster can have
  // is refused here rather than by the worker.
  if (w < 1 || w > std::numeric_limits<int>::max())
    throw Error("invalid_width", "w 必须是正整数: " + std::to_string(w), 400,
                Json{{"field", "w"}, {"value", std::to_string(w)}});
  Json patches = select_version(versions_of(r.stem), n);
  fs::path path;
  try {
    path = r.renderer->preview_png(r.stem, patches, static_cast<int>(w), "hist" + n_text);
  } catch (const pool::WorkerError& e) {
    return panel_door::answer_worker_failure(res, e);
  }
  panel_door::send_png(res, r.renderer, path);
}

void history_restore(Request& req, Response& res) {
  std::lock_guard<std::recursive_mutex> gate(sa::adoption_gate());
  Json body = strict_body(req);
  Json id_value = field(body, "id", "");
  std::string id = id_value.is_string() ? id_value.get<std::string>() : std::string();
  sa::refuse_artifact_policy(field(body, "source_policy"), field(body, "expected_source"), "writeback_not_supported");
  sa::refuse_adopted_source({id_value}, "writeback_not_supported");
  overrides::refuse_write_back_forbidden();
  if (sa::is_runtime_id(id))
    throw Error("runtime_asset_has_no_original_artifact", "运行时素材没有原始图文件，无法恢复写回", 400,
                Json{{"id", id}});
  fs::path file = safe_resolve(id);
  overrides::refuse_write_back_format(file);
  auto r = panel_door::engine_worker(id);
  long long n = panel_door::whole_value(field(body, "n", -1), "n", "invalid_version");
  Json patches = select_version(versions_of(r.stem), n);

  auto svc = overrides::services();
  Json result;
  try {
    result = svc.write_source_files(
        overrides::WriteBackRequest{file, patches, r.renderer, Json::array(), field(body, "expected_mtime"), r.stem});
  } catch (const pool::WorkerError& e) {
    return panel_door::answer_worker_failure(res, e, "verify");
  } catch (...) {
    auto answer = svc.write_back_error_response(std::current_exception());
    if (!answer) throw;
    return res.set_json(answer->second, answer->first);
  }
  auto baked_warning = overrides::record_baked(r.stem, patches, result.value("file_identity", Json::object()));
  log::info(LOGGER, "写回历史恢复: %s", r.stem);
  res.set_json(overrides::write_back_response(result, Json{{"patches", patches}}, baked_warning));
}

}  // namespace

void register_history_routes(App& app) {
  app.post("/api/engine/sync_overrides", sync_overrides);
  app.get("/api/engine/history", history);
  app.get("/api/engine/history/preview", history_preview);
  app.post("/api/engine/history/restore", history_restore);
}

}  // namespace quorvel::http
