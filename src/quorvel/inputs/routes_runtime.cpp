// The runtime asset routes: the project's runtime figures for the asset
// library, one asset's staleness, its cached previews and the removal of an
// orphan. None of them runs a script.
#include "core/atomicio.h"
#include "core/log.h"
#include "core/patchcanon.h"
#include "quorvel/http/app.h"
#include "quorvel/http/bodyfields.h"
#include "quorvel/inputs/routes.h"
#include "quorvel/inputs/runtimeasset.h"
#include "quorvel/layout/layouts.h"
#include "quorvel/project/open/context.h"
#include "quorvel/project/registry/discover.h"
#include "quorvel/project/open/projects.h"
#include "quorvel/workers/interp/workerpython.h"


namespace quorvel::http {

namespace {

namespace ra = runtimeasset;
namespace fs = std::filesystem;

constexpr const char* RUNTIME_ROUTES_LOGGER = "quorvel.runtime";

[[noreturn]] void not_a_runtime_id(const std::string& id) {
  throw Error(ra::ERROR_UNKNOWN, "不是 runtime 素材 id: " + id, 400, Json{{"id", id}});
}

[[noreturn]] void unknown_asset(const std::string& id) {
  throw Error(ra::ERROR_UNKNOWN, "运行时素材未登记（脚本注册表里找不到它）: " + id, 404, Json{{"id", id}});
}

[[noreturn]] void cache_missing(const std::string& id) {
  throw Error(ra::ERROR_CACHE_MISSING, "该运行时素材尚未物化预览（重新运行后生成）", 404, Json{{"id", id}});
}

// A missing id and one that is not a string both become the empty text, so the handlers need no
// type check of their own before is_runtime_id.
std::string id_of(const Json& body) {
  auto it = body.find("id");
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A body that parses to something other than an object counts as an empty one, which keeps the
// find and contains calls of the handlers valid.
Json body_object(const Request& req) {
  Json b = lenient_body(req);
  return b.is_object() ? b : Json::object();
}

// The bound project's registry; an empty one when it has none.
std::shared_ptr<registry::Registry> project_registry() {
  auto reg = current_registry();
  return reg ? reg : std::make_shared<registry::Registry>();
}

// The search for the interpreter runs when the returned function is called, not when it is built.
// An empty path from the search is turned into nullopt, the finder's way to say there is none.
ra::InterpreterFinder finder() {
  return []() -> std::optional<std::string> {
    std::string p = workerpython::find_worker_python();
    if (p.empty()) return std::nullopt;
    return p;
  };
}

// A picture a script drew is shown in an <img> only: opened as a document
// it runs nothing and reaches no route of this origin.
void send_svg(const fs::path& file, Response& res) {
  auto bytes = atomicio::try_read_file(file);
  // The path was looked up earlier, so the file can be gone or unreadable by now; that is a 404
  // and not a server error.
  if (!bytes) throw HttpAbort{404};
  res.status = 200;
  res.content_type = "image/svg+xml";
  res.body = std::move(*bytes);
  res.set_header("Cache-Control", "no-store");
  mark_untrusted_svg(res);
}

void list_assets(Request&, Response& res) {
  ProjectPtr ctx = current_ctx();
  const auto reg = project_registry();
  res.set_json(Json{{"assets", ra::list_assets(ctx->path, *reg, finder())}});
}

void status(Request& req, Response& res) {
  ProjectPtr ctx = current_ctx();
  const Json body = body_object(req);
  const std::string id = id_of(body);
  if (!ra::is_runtime_id(Json(id))) not_a_runtime_id(id);
  // A source that is absent or no object is passed on as null, the same value remove passes when
  // it has none to give.
  const Json source = body.contains("source") && body["source"].is_object() ? body["source"] : Json(nullptr);
  Json record = ra::stale_status(ctx->path, id, *project_registry(), source, finder());
  // A null status is how stale_status reports an id it cannot resolve, so it is tested before the
  // record is used for the answer.
  if (record["status"].is_null()) unknown_asset(id);
  // The profile stays "safe" unless the asset's metadata has a descriptor that names "safe" or
  // "native"; missing metadata or any other value changes nothing.
  std::string profile = "safe";
  if (auto meta = ra::load_metadata(ctx->path, id)) {
    const Json d = meta->value("descriptor", Json(nullptr));
    const Json p = d.is_object() ? d.value("execution_profile", Json(nullptr)) : Json(nullptr);
    if (p.is_string() && (p == "safe" || p == "native")) profile = p.get<std::string>();
  }
  Json out{{"id", id}, {"execution_profile", profile}};
  // The record is copied in last, so a field of the same name would replace the id or the profile
  // set above.
  for (const auto& [k, v] : record.items()) out[k] = v;
  res.set_json(out);
}

void latest_preview(Request& req, Response& res) {
  ProjectPtr ctx = current_ctx();
  const std::string id = req.param("id");
  if (!ra::is_runtime_id(Json(id))) not_a_runtime_id(id);
  auto path = ra::preview_path(ctx->path, id);
  if (!path) cache_missing(id);
  send_svg(*path, res);
}

void state_preview(Request& req, Response& res) {
  ProjectPtr ctx = current_ctx();
  const Json body = body_object(req);
  const std::string id = id_of(body);
  if (!ra::is_runtime_id(Json(id))) not_a_runtime_id(id);
  // Absent patches mean the unedited figure and are hashed as an empty array; an explicit null is
  // no array and is refused with 400.
  const Json patches = body.contains("patches") ? body["patches"] : Json::array();
  if (!patches.is_array()) throw Error("invalid_patches", "patches 必须是数组", 400);
  std::string hash;
  try {
    hash = patchspec::patch_hash(patches);
  } catch (const std::exception&) {
    throw Error("invalid_patches", "patches 不合法", 400);
  }
  // The lookup may return a preview that does not match the hashed patches. It is still sent, and
  // the header set below carries "1" for an exact match and "0" otherwise, so the window can tell
  // them apart.
  auto [path, exact] = ra::preview_for_state(ctx->path, id, hash);
  if (!path) cache_missing(id);
  send_svg(*path, res);
  res.set_header("X-Quorvel-Preview-Exact", exact ? "1" : "0");
}

// Every check comes before the first change, so a refused request leaves the registry and the
// caches as they were. The changes then run in a fixed order: registry entry, cached files,
// project refresh.
void remove(Request& req, Response& res) {
  ProjectPtr ctx = current_ctx();
  const Json body = body_object(req);
  const std::string id = id_of(body);
  if (!ra::is_runtime_id(Json(id))) not_a_runtime_id(id);
  const auto reg = project_registry();
  Json record = ra::stale_status(ctx->path, id, *reg, nullptr, finder());
  // The null test must stay first: the registered flag is read as a boolean only once the record
  // is known to have a status.
  if (record["status"].is_null() || !record["registered"].get<bool>()) unknown_asset(id);
  if (record["status"] != ra::STALE_MISSING_SOURCE)
    throw Error("runtime_asset_source_present", "脚本还在磁盘上，不能从素材中移除: " + id, 409, Json::object());
  const std::string script = record["script"].get<std::string>();
  const std::string stem = record["stem"].get<std::string>();
  const Json used = body.contains("used_ids") ? body["used_ids"] : Json(nullptr);
  // Two places can hold the figure: the canvas of the window, which only the request's used_ids
  // can tell, and the layouts saved on disk. A use in either one blocks the removal with 409.
  if (ra::uses_stem(used, *reg, script, stem) ||
      ra::saved_layouts_use_stem(layouts::layout_read_dirs(ctx), *reg, script, stem))
    throw Error("runtime_asset_in_use", "画布中正在使用这张图，不能移除: " + id, 409, Json::object());
  try {
    // Unregistering comes before the caches are dropped, so when it fails the asset is still
    // registered and keeps its previews.
    discover::unregister_stem(ctx->path, script, stem);
  } catch (const std::exception& e) {
    throw Error("registry_update_failed", e.what(), 400, Json{{"reason", e.what()}});
  }
  ra::drop_stem_caches(ctx->path, script, stem);
  RefreshArgs args;
  args.reason = "registry";
  args.allow_static_merge = false;
  try {
    refresh_project(ctx, args);
  } catch (const std::exception& e) {
    // The asset is already unregistered and its caches dropped at this point, so a failed refresh
    // is only logged and the answer still reports the removal.
    log::warning(RUNTIME_ROUTES_LOGGER, "移除运行时素材后刷新项目失败: %s", e.what());
  }
  res.set_json(Json{{"removed", true}, {"id", id}});
}

}  // namespace

// The preview path is registered twice: GET takes the id from the query and sends the latest
// preview, POST takes the id and the patches from the body and looks for the preview of that
// state.
void register_runtime_asset_routes(App& app) {
  app.get("/api/runtime/assets", list_assets);
  app.post("/api/runtime/status", status);
  app.get("/api/runtime/preview", latest_preview);
  app.post("/api/runtime/preview", state_preview);
  app.post("/api/runtime/remove", remove);
}

}  // namespace quorvel::http
