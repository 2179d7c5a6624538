/*
 * Decides which open project a call works on, and resolves asset ids and file paths within it.
 * ProjectTable holds the open projects; request_ctx picks one, trying the project bound to the
 * thread, then the id named by the current request, then the default. The other accessors build on
 * it and differ in whether a missing project gives null or throws NoProjectError. The core
 * services sit in a separate slot with its own mutex and are read as a copy.
 */
#include "quorvel/project/open/context.h"

#include <algorithm>

#include "core/hashing.h"
#include "core/log.h"
#include "core/strutil.h"
#include "quorvel/project/registry/entryfresh.h"
#include "quorvel/capture/figcapture.h"
#include "quorvel/base/config.h"
#include "quorvel/http/app.h"
#include "quorvel/rendercore/codecs/tiffprobe.h"

namespace quorvel::http {

namespace fs = std::filesystem;

namespace {
// Bound per thread: work handed to another thread does not inherit the project and needs its own
// BoundProject.
thread_local ProjectPtr t_bound;

// Lower case with the dot, because safe_resolve compares them with the lowered extension.
const char* PANEL_SUFFIXES[] = {".pdf", ".svg", ".png", ".jpg", ".jpeg", ".tif", ".tiff"};

std::mutex g_services_mu;
CoreServices& services_slot() {
  // Only the runtime resolver is set from the start; the other services are empty until
  // set_core_services, so callers must test them before a call.
  static CoreServices s{resolve_runtime_in, {}, {}, {}};
  return s;
}


using core::truthy;

// Records a missing-command fact; the failures a recorder may meet (disk,
// bad value, wrong type) are logged and never replace the answer.
void record_missing_command(const fs::path& project, const Json& holder) {
  // Works on a copy, so the services mutex is not held while the recorder runs.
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

// at() relies on order_ and projects_ holding the same ids; put, remove and clear change both
// under one lock to keep that so.
std::vector<ProjectPtr> ProjectTable::in_opening_order() const {
  std::lock_guard<std::mutex> g(lock_);
  std::vector<ProjectPtr> out;
  for (const auto& id : order_) out.push_back(projects_.at(id));
  return out;
}

// Putting an id again replaces its project but keeps its place in the order. The first project
// becomes the default even without make_default: after A, then B with make_default, then A again
// without it, the order is A, B and the default is B.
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

// Keeps the first 12 of the 40 hex digits. The same identity gives the same id, so opening a
// folder again replaces its entry in the table.
std::string project_id(const fs::path& folder) {
  return core::sha1_hex(config::project_identity(folder)).substr(0, 12);
}

// The earlier binding is restored on destruction, so bindings nest; each must end on the thread
// that made it, innermost first.
BoundProject::BoundProject(ProjectPtr p) : previous_(t_bound) { t_bound = std::move(p); }
BoundProject::~BoundProject() { t_bound = previous_; }

// An id that names no open project throws and does not fall back to the default, which would
// answer from the wrong project. The parameter wins over the header, and blanks count as not
// given. The result is null only when no default exists.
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

ProjectPtr ctx_or_none() {
  try {
    return request_ctx();
  } catch (const NoProjectError&) {
    return nullptr;
  }
}

ProjectPtr current_ctx() {
  auto p = request_ctx();
  if (!p) throw NoProjectError();
  return p;
}

fs::path require_project() { return current_ctx()->path; }

std::shared_ptr<registry::Registry> current_registry() { return current_ctx()->registry; }

CoreServices core_services() {
  std::lock_guard<std::mutex> g(g_services_mu);
  return services_slot();
}

void set_core_services(CoreServices services) {
  std::lock_guard<std::mutex> g(g_services_mu);
  services_slot() = std::move(services);
}

std::optional<Json> resolve_runtime_in(const std::string& asset_id, const registry::Registry& reg) {
  if (!core::starts_with(asset_id, "runtime:")) return std::nullopt;
  // The id is opaque: every registered (script, stem) is turned into its
  // id and compared; exactly one match resolves it.
  auto run_config_id = [](const std::string& t) {
    // Accepts `rc_` and 12 lower-case hex digits, 15 characters in all, such as `rc_0123456789ab`.
    if (t.size() != 15 || t.compare(0, 3, "rc_") != 0) return false;
    for (size_t i = 3; i < t.size(); ++i)
      if (!((t[i] >= '0' && t[i] <= '9') || (t[i] >= 'a' && t[i] <= 'f'))) return false;
    return true;
  };
  std::optional<Json> found;
  int matches = 0;
  for (const auto& script : reg.all_scripts()) {
    for (const auto& stem : reg.stems_of(script)) {
      std::string rid;
      try {
        rid = figcapture::runtime_asset_id(script, stem);
      } catch (const std::invalid_argument&) {
        // A pair that cannot form an id cannot be the one asked for, so it is passed over.
        continue;
      }
      std::string run_config;
      if (asset_id != rid) {
        // The `~` must follow directly: `runtime:a.py#panel` also begins `runtime:a.py#panel-2`,
        // but is no match for it.
        if (!core::starts_with(asset_id, rid + "~")) continue;
        run_config = asset_id.substr(rid.size() + 1);
        if (!run_config_id(run_config)) continue;
      }
      auto info = reg.for_stem(stem);
      // for_stem looks up by stem alone, so its record may belong to another script that registers
      // the same stem.
      if (!info || (*info)["script"] != script) continue;
      if (++matches > 1) return std::nullopt;
      Json out{{"script", script}, {"stem", stem}};
      // The script and stem that matched are set first and are not overwritten by the record's own
      // fields.
      for (const auto& [k, v] : info->items())
        if (!out.contains(k)) out[k] = v;
      if (!run_config.empty()) out["run_config"] = run_config;
      found = std::move(out);
    }
  }
  return found;
}


// Works on the path text and follows no symlinks, so a `.venv/bin/python` that links to a system
// interpreter still shows as a project path. With root `/p`, `/p-sibling/x` becomes
// `../p-sibling/x` and is returned unchanged.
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

void note_native_missing_command(const fs::path& project, const Json& script_error) {
  record_missing_command(project, Json{{"extra", script_error}});
}


// Symlinks and `..` are resolved before the path is compared with the root, so a link inside the
// project that leads out of it gets 403. That check comes before the one for existence: outside
// paths get 403 whether or not they exist, and 404 is kept for names inside.
fs::path safe_resolve(const std::string& panel_id) {
  fs::path folder = require_project();
  // A NUL names no file; the checks below would read the name up to it.
  if (panel_id.find('\0') != std::string::npos) throw HttpAbort{404};
  std::error_code ec;
  fs::path root = fs::weakly_canonical(folder, ec);
  if (ec) root = folder;
  fs::path joined = fs::path(panel_id).is_absolute() ? fs::path(panel_id) : root / panel_id;
  // weakly_canonical accepts a missing last part, so an absent file inside the project goes on to
  // the 404 below.
  fs::path real = fs::weakly_canonical(joined, ec);
  if (ec) throw HttpAbort{403};
  auto rel = real.lexically_relative(root);
  // `.` is the project folder itself, which is no panel file.
  if (rel.empty() || *rel.begin() == ".." || rel == ".") throw HttpAbort{403};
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
