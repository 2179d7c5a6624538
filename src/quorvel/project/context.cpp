/*
 * Keeps the table of open projects, decides which of them a request is about, and answers in that
 * project's terms for panel files, runtime assets and worker errors. A project bound to the thread
 * wins, then the id named by the request, then the table's default; the path, registry and error
 * functions all rest on that choice. Optional work such as repair offers and failure records comes
 * from a replaceable set of hooks. Registry lookups may first bring a script's entry up to date
 * and are then repeated.
 */
#include "quorvel/project/context.h"

#include <algorithm>

#include "core/hashing.h"
#include "core/log.h"
#include "core/strutil.h"
#include "quorvel/project/entryfresh.h"
#include "quorvel/capture/figcapture.h"
#include "quorvel/workers/worker_session.h"
#include "quorvel/workers/failures.h"
#include "quorvel/workers/worker_error.h"
#include "quorvel/base/config.h"
#include "quorvel/http/app.h"
#include "quorvel/project/projects.h"
#include "quorvel/rendercore/codecs/tiffprobe.h"

namespace quorvel::http {

namespace fs = std::filesystem;

namespace {
// Set by BoundProject and looked at first by request_ctx. Each thread has its own and starts with
// none, so work handed to another thread must bind the project there again.
thread_local ProjectPtr t_bound;

// Compared with a lower-cased extension in safe_resolve, so `.PDF` passes as `.pdf`.
const char* PANEL_SUFFIXES[] = {".pdf", ".svg", ".png", ".jpg", ".jpeg", ".tif", ".tiff"};

constexpr const char* INSTALLABLE = "installable";
constexpr const char* UNRESOLVABLE = "unresolvable";

std::mutex g_services_mu;
// Returns a reference into shared state: hold g_services_mu for as long as it is used. At first
// only the runtime resolver is set, so callers test the other hooks before calling them.
CoreServices& services_slot() {
  static CoreServices s{resolve_runtime_in, {}, {}, {}};
  return s;
}

// The project that applies, or nothing (an unknown `pj` included).
ProjectPtr ctx_or_none() {
  try {
    return request_ctx();
  } catch (const NoProjectError&) {
    return nullptr;
  }
}

// A missing key, a value that is not a string and a holder that is not an object all give an empty
// string, so callers can read loosely shaped facts without checking types first.
std::string text_of(const Json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// A number counts unless it is zero, a list or object unless it is empty, and null does not count,
// so a `requirement` of `{}` is the same as none.
bool truthy(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_null()) return false;
  if (v.is_number()) return v != 0;
  if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
  return false;
}

// A fact attached to an error: an object under `key` in its extra.
const Json* attached(const pool::WorkerError& e, const char* key) {
  auto it = e.extra.find(key);
  return it != e.extra.end() && it->is_object() ? &*it : nullptr;
}

// Builds a new object from chosen keys, so whatever else the fact carries does not reach the
// client. Paths inside the project become relative to it; text that is absent is shown as an empty
// string rather than left out.
Json shown_project_env(const Json& pe) {
  Json out = Json::object();
  const std::string code = text_of(pe, "code");
  out["code"] = code;
  out["module"] = text_of(pe, "module");
  out["venv"] = project_relative(text_of(pe, "venv"));
  Json candidates = Json::array();
  if (pe.contains("candidates") && pe["candidates"].is_array())
    for (const auto& c : pe["candidates"]) candidates.push_back(project_relative(c.is_string() ? c.get<std::string>() : ""));
  out["candidates"] = candidates;
  out["python_version"] = pe.contains("health") ? text_of(pe["health"], "python_version") : "";
  // Only this code asks the user to confirm an environment. The generation keeps its JSON type,
  // null when there is none.
  if (code == "environment_confirmation_required") {
    const Json rec = pe.contains("recommended") && pe["recommended"].is_object() ? pe["recommended"] : Json::object();
    out["recommended"] = Json{{"venv", project_relative(text_of(rec, "venv"))},
                              {"id", text_of(rec, "id")},
                              {"generation", rec.contains("generation") ? rec["generation"] : Json(nullptr)},
                              {"script", text_of(rec, "script")}};
  }
  Json system = Json::array();
  if (pe.contains("system") && pe["system"].is_array())
    for (const auto& s : pe["system"]) {
      const Json item = s.is_object() ? s : Json::object();
      // requested_module_ok is passed on as found, with null for a missing value, so that an
      // unknown result stays distinct from false.
      system.push_back(Json{{"python", text_of(item, "python")},
                            {"source", text_of(item, "source")},
                            {"ok", item.contains("ok") && truthy(item["ok"])},
                            {"code", text_of(item, "code")},
                            {"support", text_of(item, "support")},
                            {"python_version", text_of(item, "python_version")},
                            {"matplotlib_version", text_of(item, "matplotlib_version")},
                            {"requested_module_ok",
                             item.contains("requested_module_ok") ? item["requested_module_ok"] : Json(nullptr)}});
    }
  out["system"] = system;
  return out;
}

// Records a missing-command fact; the failures a recorder may meet (disk,
// bad value, wrong type) are logged and never replace the answer.
void record_missing_command(const fs::path& project, const Json& holder) {
  // Works on a copy of the hook, so the services lock is not held while the record is written.
  auto note = core_services().note_missing_command_of;
  if (!note) return;
  try {
    note(project, holder);
  } catch (const std::system_error& e) {
    log::warning("quorvel", "找不到外部命令的现场记录失败: %s", e.what());
  } catch (const std::logic_error& e) {
    log::warning("quorvel", "找不到外部命令的现场记录失败: %s", e.what());
  } catch (const Json::exception& e) {
    log::warning("quorvel", "找不到外部命令的现场记录失败: %s", e.what());
  }
}

}  // namespace

ProjectTable& ProjectTable::instance() {
  static ProjectTable t;
  return t;
}

ProjectPtr ProjectTable::get(const std::string& id) const {
  std::lock_guard<std::mutex> g(lock_);
  auto it = projects_.find(id);
  return it == projects_.end() ? nullptr : it->second;
}

ProjectPtr ProjectTable::default_project() const {
  std::lock_guard<std::mutex> g(lock_);
  if (!default_) return nullptr;
  auto it = projects_.find(*default_);
  return it == projects_.end() ? nullptr : it->second;
}

std::optional<std::string> ProjectTable::default_id() const {
  std::lock_guard<std::mutex> g(lock_);
  return default_;
}

std::map<std::string, ProjectPtr> ProjectTable::snapshot() const {
  std::lock_guard<std::mutex> g(lock_);
  return projects_;
}

std::vector<ProjectPtr> ProjectTable::in_opening_order() const {
  std::lock_guard<std::mutex> g(lock_);
  std::vector<ProjectPtr> out;
  // `at` relies on order_ and projects_ holding the same ids; put, remove and clear change both
  // under the one lock.
  for (const auto& id : order_) out.push_back(projects_.at(id));
  return out;
}

// An id already present gets the new project but keeps its place in the opening order. The first
// project put becomes the default even without make_default: after a, then b, the default is still
// a.
void ProjectTable::put(const ProjectPtr& p, bool make_default) {
  std::lock_guard<std::mutex> g(lock_);
  if (!projects_.count(p->id)) order_.push_back(p->id);
  projects_[p->id] = p;
  if (make_default || !default_) default_ = p->id;
}

void ProjectTable::remove(const std::string& id) {
  std::lock_guard<std::mutex> g(lock_);
  projects_.erase(id);
  std::erase(order_, id);
  // The default moves to the earliest opened of the remaining projects.
  if (default_ == id) {
    // With a, b and c opened in that order and b the default, removing b makes a the default;
    // removing c would have left b.
    if (order_.empty()) default_.reset();
    else default_ = order_.front();
  }
}

void ProjectTable::clear() {
  std::lock_guard<std::mutex> g(lock_);
  projects_.clear();
  order_.clear();
  default_.reset();
}

// The id is the first 12 hex digits of the SHA-1 of the normalized absolute path, so a folder gets
// the same id each time it is opened. If no absolute path can be formed, the path as given is
// used.
std::string project_id(const fs::path& folder) {
  std::error_code ec;
  fs::path abs = fs::absolute(folder, ec);
  std::string identity = config::normalize_path_identity(config::normal_path((ec ? folder : abs).string()));
  return core::sha1_hex(identity).substr(0, 12);
}

// The earlier binding is saved before it is overwritten and put back on destruction, so bindings
// nest. The object must end on the thread that made it, inner ones first.
BoundProject::BoundProject(ProjectPtr p) : previous_(t_bound) { t_bound = std::move(p); }
BoundProject::~BoundProject() { t_bound = previous_; }

// The `pj` parameter goes before the header, and a blank value counts as absent. An unknown id
// throws instead of falling back to the default, so a request naming a closed project never acts
// on another one. Without an id the result may be null.
ProjectPtr request_ctx() {
  if (t_bound) return t_bound;
  auto& table = ProjectTable::instance();
  if (const Request* r = current_request()) {
    std::string id = core::trim(r->param("pj"));
    if (id.empty()) id = core::trim(r->header("X-Quorvel-Project"));
    if (!id.empty()) {
      auto p = table.get(id);
      if (!p) throw NoProjectError();
      return p;
    }
  }
  return table.default_project();
}

ProjectPtr current_ctx() {
  auto p = request_ctx();
  if (!p) throw NoProjectError();
  return p;
}

fs::path require_project() { return current_ctx()->path; }

std::shared_ptr<registry::Registry> current_registry() { return current_ctx()->registry; }

// Hands out a copy, so a caller runs its hook without the lock and is not disturbed when
// set_core_services replaces the set meanwhile.
CoreServices core_services() {
  std::lock_guard<std::mutex> g(g_services_mu);
  return services_slot();
}

void set_core_services(CoreServices services) {
  std::lock_guard<std::mutex> g(g_services_mu);
  services_slot() = std::move(services);
}

// Finds the script and stem by building the id of each registered pair and comparing, so an id is
// never taken apart to guess them. Gives nothing for an id that no pair produces.
std::optional<Json> resolve_runtime_in(const std::string& asset_id, const registry::Registry& reg) {
  if (!core::starts_with(asset_id, "runtime:")) return std::nullopt;
  for (const auto& script : reg.all_scripts()) {
    for (const auto& stem : reg.stems_of(script)) {
      std::string rid;
      try {
        rid = figcapture::runtime_asset_id(script, stem);
      } catch (const std::invalid_argument&) {
        continue;
      }
      std::string run_config;
      if (asset_id != rid) {
        // Besides the exact id, the id followed by `~` and a name is accepted: for an rid R,
        // `R~fast` gives the run_config `fast`, while a bare `R~` is not a match.
        if (!core::starts_with(asset_id, rid + "~") || asset_id.size() == rid.size() + 1) continue;
        run_config = asset_id.substr(rid.size() + 1);
      }
      auto info = reg.for_stem(stem);
      // The registry may give this stem to another script; such an entry must not be returned
      // under this script's id.
      if (!info || (*info)["script"] != script) continue;
      // Set before the entry's own fields are copied, which therefore cannot replace script or
      // stem. A run_config from the id is written last and does win over one in the entry.
      Json out{{"script", script}, {"stem", stem}};
      for (const auto& [k, v] : info->items())
        if (!out.contains(k)) out[k] = v;
      if (!run_config.empty()) out["run_config"] = run_config;
      return out;
    }
  }
  return std::nullopt;
}

// True means the registry was changed and the project refreshed, so whatever the caller looked up
// before is out of date and must be looked up again.
bool reconcile_registered_entry(const std::string& script) {
  ProjectPtr ctx = ctx_or_none();
  if (!ctx) return false;
  try {
    if (entryfresh::reconcile(ctx->path, script).empty()) return false;
    RefreshArgs args;
    args.reason = "registry";
    args.allow_static_merge = false;
    refresh_project(ctx, args);
    return true;
  } catch (...) {
    // Whatever cannot be decided or written counts as no change; the run
    // then reports the missing entry itself.
    return false;
  }
}

std::optional<Json> resolve_runtime_asset(const std::string& asset_id) {
  auto reg = current_registry();
  auto resolve = core_services().resolve_runtime;
  if (!reg || !resolve) return std::nullopt;
  auto desc = resolve(asset_id, *reg);
  // The first lookup is needed to learn the script; the second replaces a description made from
  // the old entry, and may find nothing.
  if (desc && reconcile_registered_entry(text_of(*desc, "script"))) desc = resolve(asset_id, *reg);
  return desc;
}

std::pair<std::string, std::optional<Json>> disk_panel_rel(const std::string& rel) {
  auto reg = current_registry();
  if (!reg) return {fs::path(rel).stem().string(), std::nullopt};
  auto info = reg->for_artifact(rel);
  if (info && reconcile_registered_entry(text_of(*info, "script"))) info = reg->for_artifact(rel);
  // The stem is asked for last, so it comes from the registry as it stands after a reconcile, like
  // the info beside it.
  return {reg->artifact_stem(rel), info};
}

std::pair<std::string, std::optional<Json>> disk_panel(const fs::path& real) {
  fs::path folder = require_project();
  std::error_code ec;
  fs::path root = fs::weakly_canonical(folder, ec);
  if (ec) root = folder;
  fs::path rel = real.lexically_relative(root);
  // With a root of /p, /p/out/a.pdf becomes out/a.pdf, while a file outside is known by its bare
  // name. The empty test must come first, since an empty path has no first part to read.
  if (rel.empty() || *rel.begin() == "..") rel = real.filename();
  return disk_panel_rel(rel.generic_string());
}

// Compares spelled paths without following links: with the project at /p, /p/env/bin gives env/bin
// and /p itself gives `.`. A path outside the project, or any path when no project applies, comes
// back as given.
std::string project_relative(const std::string& path) {
  if (path.empty()) return path;
  ProjectPtr ctx = ctx_or_none();
  if (!ctx) return path;
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(path), ec).lexically_normal();
  fs::path root = fs::absolute(ctx->path, ec).lexically_normal();
  if (ec) return path;
  fs::path rel = abs.lexically_relative(root);
  if (rel.empty() || *rel.begin() == "..") return path;
  return rel.generic_string();
}

// Wraps the fact under `extra`, the shape worker_error_payload also hands to the recorder.
void note_native_missing_command(const fs::path& project, const Json& script_error) {
  record_missing_command(project, Json{{"extra", script_error}});
}

// Starts from message, traceback and code, then adds a key only where its fact applies, so a
// client can go by a key's presence. A missing dependency may still rewrite the code, message and
// route set earlier.
Json worker_error_payload(const pool::WorkerError& e, const std::string& stage,
                          const std::optional<Json>& figure_snapshot_invalidation) {
  static const std::vector<std::string> RECOVERY_CODES = {
      "script_needs_input",   "script_input_timeout",    "script_needs_arguments",     "tex_command_missing",
      "tex_package_missing",  "tex_compile_failed",      "tex_failed",                 "import_folder_unreadable",
      "import_folder_abi_mismatch", "export_raster_too_large"};
  const std::string& code = e.code();
  Json body{{"error", e.message()}, {"traceback", e.traceback_text}, {"code", code}};
  ProjectPtr ctx = ctx_or_none();
  if (e.extra.contains("missing_command") && ctx)
    record_missing_command(ctx->path, Json{{"extra", e.extra}});
  if (figure_snapshot_invalidation) body["figure_snapshot_invalidation"] = *figure_snapshot_invalidation;
  if (!stage.empty()) body["stage"] = stage;
  if (std::find(RECOVERY_CODES.begin(), RECOVERY_CODES.end(), code) != RECOVERY_CODES.end())
    body["params"] = pool::recovery_params(e);
  if (code == "safe_file_operation_blocked") body["params"] = pool::file_operation_blocked_params(e.extra);
  if (!e.module.empty()) body["module"] = e.module;
  if (code == "engine_files_incomplete") body["engine_module"] = e.engine_module;

  const Json* pe = attached(e, "project_env");
  Json project_env = nullptr;
  // An environment fact without a code counts as absent. The hooks below get the full fact, the
  // client only the selection made by shown_project_env.
  if (pe && !text_of(*pe, "code").empty()) {
    project_env = *pe;
    body["project_env"] = shown_project_env(*pe);
  }

  if (code == "missing_dependency" && !e.module.empty()) {
    std::string route = e.install_route;
    std::optional<Json> offer;
    // No offer is made for a blocked route or without a project. If the hook throws one of the
    // errors caught here, the offer stays empty and the worker's own route is used.
    if (!pool::install_offer_blocked(route) && ctx) {
      if (auto make_offer = core_services().repair_offer) {
        try {
          offer = make_offer(ctx->path, e.script_name, e.module, project_env);
        } catch (const std::system_error& x) {
          log::warning("quorvel", "依赖修复建议生成失败: %s", x.what());
        } catch (const std::invalid_argument& x) {
          log::warning("quorvel", "依赖修复建议生成失败: %s", x.what());
        } catch (const std::domain_error& x) {
          log::warning("quorvel", "依赖修复建议生成失败: %s", x.what());
        }
      }
    }
    auto has_requirement = [&] { return offer && offer->is_object() && truthy(offer->value("requirement", Json())); };
    const Json* unreadable = e.extra.contains("unreadable_folder") && e.extra["unreadable_folder"].is_object()
                                 ? &e.extra["unreadable_folder"]
                                 : nullptr;
    if (unreadable && unreadable->contains("folder") && !has_requirement()) {
      // The module is missing because its folder cannot be read: that is
      // what the user can repair.
      body["code"] = "import_folder_unreadable";
      Json params{{"folder", (*unreadable)["folder"]}};
      if (unreadable->contains("repair_token")) params["repair_token"] = (*unreadable)["repair_token"];
      body["params"] = params;
      // The module, offer and route are dropped together, so the blocks below add no repair or
      // install route to an answer that is now about a folder.
      body.erase("module");
      offer.reset();
      route.clear();
    }
    if (offer) {
      body["dependency_repair"] = *offer;
      // An offer overrides the route the worker reported: with a requirement to install it is
      // installable, without one unresolvable.
      route = has_requirement() ? INSTALLABLE : UNRESOLVABLE;
    }
    if (!route.empty()) {
      body["install_route"] = route;
      // Only an installable route may promise a one-click install.
      if (route != INSTALLABLE) body["error"] = pool::missing_dependency_message(e.module, route);
    }
    if (ctx) {
      // Recorded even without an offer, which is then passed as null.
      if (auto note = core_services().note_missing_dependency) {
        try {
          note(ctx->path, e.script_name, e.module, e.python_source, project_env, offer ? *offer : Json(nullptr));
        } catch (const std::system_error& x) {
          log::warning("quorvel", "缺依赖现场记录失败: %s", x.what());
        } catch (const std::logic_error& x) {
          log::warning("quorvel", "缺依赖现场记录失败: %s", x.what());
        } catch (const Json::exception& x) {
          log::warning("quorvel", "缺依赖现场记录失败: %s", x.what());
        }
      }
    }
  }

  if (const Json* c = attached(e, "confirmation")) body["confirmation"] = *c;
  if (e.missing_input && e.missing_input->is_object()) body["missing_input"] = *e.missing_input;
  if (e.workdir_hint && e.workdir_hint->is_object()) body["workdir_hint"] = *e.workdir_hint;
  if (const Json* d = attached(e, "dependency_preparation")) body["dependency_preparation"] = *d;
  if (const Json* x = attached(e, "explicit"))
    body["explicit"] = Json{{"source", text_of(*x, "source")},
                            {"reason", text_of(*x, "reason")},
                            {"trigger", text_of(*x, "trigger")},
                            {"python", project_relative(text_of(*x, "python"))}};
  return body;
}

// Turns a panel id, relative or absolute, into an existing panel file of the project. Links and
// `..` are resolved on both sides before comparing: with the root at /p, `../q/a.pdf` ends with
// 403, and so does a link in /p that leads outside.
fs::path safe_resolve(const std::string& panel_id) {
  fs::path folder = require_project();
  std::error_code ec;
  fs::path root = fs::weakly_canonical(folder, ec);
  if (ec) root = folder;
  fs::path joined = fs::path(panel_id).is_absolute() ? fs::path(panel_id) : root / panel_id;
  fs::path real = fs::weakly_canonical(joined, ec);
  if (ec) throw HttpAbort{403};
  auto rel = real.lexically_relative(root);
  if (rel.empty() || *rel.begin() == ".." || rel == ".") throw HttpAbort{403};
  // Comes after the containment test, so a path outside gives 403 whether or not it exists, and
  // 404 is kept for missing files inside.
  if (!fs::is_regular_file(real, ec)) throw HttpAbort{404};
  std::string suffix = core::to_lower_ascii(real.extension().string());
  bool known = false;
  for (const char* s : PANEL_SUFFIXES) known = known || suffix == s;
  if (!known) throw HttpAbort{403};
  // Every consumer of panel files passes here, so an unsupported TIFF is
  // refused (422 with its code) before any back end sees it.
  if (suffix == ".tif" || suffix == ".tiff") rendercore::tiffprobe::check(real);
  return real;
}

}  // namespace quorvel::http
