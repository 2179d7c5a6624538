// Open projects as request contexts: the table of open projects with its
// default, the binding of a request or a background thread to one project,
// the safe resolution of panel ids to files, and the error of no project.
#pragma once

#include "core/error.h"
#include "quorvel/engine/registry.h"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::http {

struct Request;

// One open project. Other subsystems keep their per-project state here.
struct ProjectCtx {
  std::filesystem::path path;  // the resolved figures folder
  std::string id;              // 12 lowercase hexadecimal digits
  std::shared_ptr<registry::Registry> registry;  // reloaded in place by refreshes
  std::string describe() const { return "<ProjectCtx " + id + " " + path.string() + ">"; }
};
using ProjectPtr = std::shared_ptr<ProjectCtx>;

class NoProjectError : public Error {
 public:
  NoProjectError() : Error("no_project", "尚未打开项目", 409) {}
};

// The open projects and the default one. Changed only under the lock by
// the open-projects lifecycle; readers take a snapshot.
class ProjectTable {
 public:
  static ProjectTable& instance();
  ProjectPtr get(const std::string& id) const;
  ProjectPtr default_project() const;
  std::optional<std::string> default_id() const;
  std::map<std::string, ProjectPtr> snapshot() const;
  std::vector<ProjectPtr> in_opening_order() const;
  void put(const ProjectPtr& p, bool make_default);
  void remove(const std::string& id);
  void clear();

 private:
  mutable std::mutex lock_;
  std::map<std::string, ProjectPtr> projects_;
  std::vector<std::string> order_;  // ids in opening order
  std::optional<std::string> default_;
};

// The project id of a folder: the first 12 hex digits of the SHA-1 of its
// identity text.
std::string project_id(const std::filesystem::path& folder);

// Binds the calling thread to a project for the scope's life; bindings
// nest and are restored when the scope ends.
class BoundProject {
 public:
  explicit BoundProject(ProjectPtr p);
  ~BoundProject();
  BoundProject(const BoundProject&) = delete;
  BoundProject& operator=(const BoundProject&) = delete;

 private:
  ProjectPtr previous_;
};

// The project that applies: the thread's binding, else the request's `pj`
// or X-Quorvel-Project (an id that is not open raises NoProjectError), else
// the default project; nothing when none applies.
ProjectPtr request_ctx();
// As request_ctx, raising NoProjectError instead of giving nothing.
ProjectPtr current_ctx();
std::filesystem::path require_project();

// A panel id to the real file inside the current project: bare 403 for a
// path outside it or a suffix that is no panel format, bare 404 for a
// missing file or a folder.
std::filesystem::path safe_resolve(const std::string& panel_id);

}  // namespace quorvel::http
