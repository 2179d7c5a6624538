#include "quorvel/http/context.h"

#include "core/hashing.h"
#include "core/strutil.h"
#include "quorvel/host/config.h"
#include "quorvel/http/app.h"
#include "quorvel/rendercore/tiffprobe.h"

namespace quorvel::http {

namespace fs = std::filesystem;

namespace {
thread_local ProjectPtr t_bound;

const char* PANEL_SUFFIXES[] = {".pdf", ".svg", ".png", ".jpg", ".jpeg", ".tif", ".tiff"};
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
  for (const auto& id : order_) out.push_back(projects_.at(id));
  return out;
}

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

std::string project_id(const fs::path& folder) {
  std::error_code ec;
  fs::path abs = fs::absolute(folder, ec);
  std::string identity = config::normalize_path_identity(config::normal_path((ec ? folder : abs).string()));
  return core::sha1_hex(identity).substr(0, 12);
}

BoundProject::BoundProject(ProjectPtr p) : previous_(t_bound) { t_bound = std::move(p); }
BoundProject::~BoundProject() { t_bound = previous_; }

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
