// Override sync between figures of one script, and the write-back history
// of a figure: the list of its baked versions, a thumbnail of one version,
// and the restore of one version into the original files.
#include "core/atomicio.h"
#include "core/log.h"
#include "core/strutil.h"
#include "quorvel/capture/previews.h"
#include "quorvel/project/registry.h"
#include "quorvel/workers/sourceadmit.h"
#include "quorvel/workers/pool.h"
#include "quorvel/workers/worker_error.h"
#include "quorvel/workers/worker_services.h"
#include "quorvel/base/config.h"
#include "quorvel/http/app.h"
#include "quorvel/http/bodyfields.h"
#include "quorvel/project/context.h"
#include "quorvel/workers/overrides.h"
#include "quorvel/workers/panel_door.h"
#include "quorvel/http/routes.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <regex>
#include <set>

namespace quorvel::http {

namespace fs = std::filesystem;
namespace sa = quorvel::sourceadmit;

// ---------------------------------------------------------------- overrides

namespace overrides {

namespace {

std::mutex g_lock;
std::optional<Services> g_services;

[[noreturn]] void write_back_unavailable(const WriteBackRequest&) {
  throw Error("write_back_persist_failed", "写回功能在当前引擎中不可用：写回已取消，原文件未做任何改动。", 409,
              Json{{"reason", "write_back_unavailable"}});
}

// axes_N and axes_N.rest: (N, rest) or nothing.
std::optional<std::pair<long, std::string>> axes_gid(const std::string& gid) {
  static const std::regex re(R"(^axes_(\d+)(\..*)?$)");
  std::smatch m;
  if (!std::regex_match(gid, m, re)) return std::nullopt;
  try {
    return std::make_pair(std::stol(m[1].str()), m[2].matched ? m[2].str() : std::string());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

Json manifest_of(const Worker& worker, const std::string& stem) {
  if (!worker->built) worker->ensure_built();
  fs::path p = previews::usable_preview_path(worker->out_dir, stem, ".json");
  auto text = atomicio::try_read_file(p);
  if (!text) throw std::runtime_error("manifest of " + stem + " is not published");
  return core::parse_json(*text);
}

Json axes_info(const Json& manifest) {
  std::map<long, Json> by_number;
  auto slot = [&](long n) -> Json& {
    auto it = by_number.find(n);
    if (it == by_number.end())
      it = by_number.emplace(n, Json{{"bbox", nullptr}, {"texts", Json::array()}, {"n", 0}}).first;
    return it->second;
  };
  const Json elements = manifest.is_object() ? manifest.value("elements", Json::array()) : Json::array();
  if (!elements.is_array()) return Json::array();
  for (const auto& el : elements) {
    if (!el.is_object() || !el.value("gid", Json()).is_string()) continue;
    auto g = axes_gid(el["gid"]);
    if (!g) continue;
    Json& s = slot(g->first);
    if (g->second.empty()) {
      s["bbox"] = el.value("bbox", Json());
      continue;
    }
    s["n"] = s["n"].get<long>() + 1;
    const Json editable = el.value("editable", Json::array());
    if (!editable.is_array()) continue;
    for (const auto& f : editable) {
      if (!f.is_object() || f.value("prop", Json()) != "text") continue;
      Json v = f.value("value", Json());
      if (!v.is_string() || v.get<std::string>().empty()) continue;
      bool seen = false;
      for (const auto& t : s["texts"]) seen = seen || t == v;
      if (!seen) s["texts"].push_back(v);
    }
  }
  Json out = Json::array();
  for (auto& [n, s] : by_number) out.push_back(s);
  return out;
}

long best_offset(const Json& longer, const Json& shorter) {
  if (!longer.is_array() || !shorter.is_array() || shorter.size() >= longer.size()) return 0;
  long best = 0;
  double best_score = -INFINITY;
  for (size_t o = 0; o + shorter.size() <= longer.size(); ++o) {
    double score = 0;
    for (size_t j = 0; j < shorter.size(); ++j) {
      const Json& a = longer[o + j];
      const Json& b = shorter[j];
      std::set<std::string> ta, tb;
      for (const auto& t : a["texts"]) ta.insert(t.get<std::string>());
      for (const auto& t : b["texts"]) tb.insert(t.get<std::string>());
      long shared = 0;
      for (const auto& t : ta) shared += tb.count(t);
      score += 10.0 * shared - std::abs(a["n"].get<double>() - b["n"].get<double>());
    }
    if (score > best_score) {
      best_score = score;
      best = static_cast<long>(o);
    }
  }
  return best;
}

std::pair<Json, bool> remap_point(const Json& point, const Json& source_box, const Json& target_box) {
  double px = point.at(0).get<double>(), py = point.at(1).get<double>();
  double sx = source_box[0], sy = source_box[1], sw = source_box[2], sh = source_box[3];
  double dx = target_box[0], dy = target_box[1], dw = target_box[2], dh = target_box[3];
  double rx = sw == 0 ? 0.5 : (px - sx) / sw;
  double ry = sh == 0 ? 0.5 : (py - sy) / sh;
  double x = dx + rx * dw, y = dy + ry * dh;
  bool outside = x < 0 || x > 1 || y < 0 || y > 1;
  auto clamp = [](double v) { return std::min(0.98, std::max(0.02, v)); };
  return {Json::array({clamp(x), clamp(y)}), outside};
}

Services default_services() {
  Services s;
  s.load_baked = [] { return Json::object(); };
  s.append_baked = [](const std::string&, const Json&, const Json&) {};
  s.write_source_files = [](const WriteBackRequest& r) -> Json { write_back_unavailable(r); };
  s.write_back_error_response = [](std::exception_ptr) { return std::optional<std::pair<int, Json>>(); };
  s.manifest_of = manifest_of;
  s.axes_info = axes_info;
  s.best_offset = best_offset;
  s.remap_point = remap_point;
  return s;
}

Services services() {
  std::lock_guard<std::mutex> g(g_lock);
  if (!g_services) g_services = default_services();
  return *g_services;
}

void set_services(const Services& in) {
  Services s = in, d = default_services();
  if (!s.load_baked) s.load_baked = d.load_baked;
  if (!s.append_baked) s.append_baked = d.append_baked;
  if (!s.write_source_files) s.write_source_files = d.write_source_files;
  if (!s.write_back_error_response) s.write_back_error_response = d.write_back_error_response;
  if (!s.manifest_of) s.manifest_of = d.manifest_of;
  if (!s.axes_info) s.axes_info = d.axes_info;
  if (!s.best_offset) s.best_offset = d.best_offset;
  if (!s.remap_point) s.remap_point = d.remap_point;
  std::lock_guard<std::mutex> g(g_lock);
  g_services = s;
}

Json write_back_response(const Json& result, const Json& extra) {
  Json out = Json::object();
  out["updated"] = result.value("updated", Json::array());
  Json backup = result.value("backup_dir", Json(""));
  out["backup_dir"] = backup.is_string() ? backup : Json(core::dump_compact(backup));
  out["warnings"] = Json::array();
  for (const char* k : {"patch_hash", "source_sha1", "manifest_hash", "verification"})
    out[k] = result.value(k, Json());
  if (extra.is_object())
    for (const auto& [k, v] : extra.items()) out[k] = v;
  Json post = result.value("post_check", Json(""));
  if (!(post.is_string() && post.get<std::string>().empty()) && !post.is_null()) out["post_check"] = post;
  return out;
}

void refuse_write_back_forbidden() {
  Json settings = config::project_settings(require_project().string());
  auto it = settings.find("allow_write_back");
  if (it != settings.end() && it->is_boolean() && !it->get<bool>())
    throw Error("write_back_disabled", "该项目已设为只读：不允许写回原始文件（可在项目设置中恢复可写）", 403);
}

void refuse_write_back_format(const fs::path& file) {
  std::string ext = core::to_lower_ascii(file.extension().string());
  if (ext == ".pdf" || ext == ".png") return;
  std::string fmt = ext.empty() ? std::string() : ext.substr(1);
  for (char& c : fmt) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  throw Error("write_back_format_unsupported", "写回只支持 PDF / PNG 素材，这张是 " + fmt, 400,
              Json{{"format", fmt}});
}

bool has_edit_baseline(const fs::path& file) {
  auto panel = panel_door::disk_panel(file);
  Json table = services().load_baked();
  if (!table.is_object() || !table.contains(panel.stem)) return false;
  Json versions = table[panel.stem].value("versions", Json::array());
  if (!versions.is_array() || versions.empty()) return false;
  Json last = versions.back().value("patches", Json::array());
  return last.is_array() && !last.empty();
}

}  // namespace overrides

// ------------------------------------------------------------------ routes

namespace {

constexpr const char* LOGGER = "quorvel.http";

long long whole_or_internal(const Json& v, const char* name) {
  auto n = whole_number(v);
  if (!n) throw std::invalid_argument(std::string("invalid literal for int() with base 10: ") + name);
  return *n;
}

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
  long long n = whole_or_internal(Json(n_text), "n");
  long long w = whole_or_internal(req.has_param("w") ? Json(req.param("w")) : Json(400), "w");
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
  long long n = whole_or_internal(field(body, "n", -1), "n");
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
  svc.append_baked(r.stem, patches, result.value("file_identity", Json::object()));
  log::info(LOGGER, "写回历史恢复: %s", r.stem);
  res.set_json(overrides::write_back_response(result, Json{{"patches", patches}}));
}

}  // namespace

void register_history_routes(App& app) {
  app.post("/api/engine/sync_overrides", sync_overrides);
  app.get("/api/engine/history", history);
  app.get("/api/engine/history/preview", history_preview);
  app.post("/api/engine/history/restore", history_restore);
}

}  // namespace quorvel::http
