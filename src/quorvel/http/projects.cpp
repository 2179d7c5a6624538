/*
 * Opens a folder as a project: expands a leading ~, resolves the path, and finds or creates the
 * context for the id made from it. The context then goes into the shared project table, the recent
 * list is updated and the folder's Python scripts are counted. The path is resolved before the id
 * is made, so that a symlink and its target share one context.
 */
#include "quorvel/http/projects.h"

#include "quorvel/host/config.h"

#include <stdexcept>

namespace quorvel::http {

namespace fs = std::filesystem;

namespace {

bool skipped_folder(const std::string& name) {
  return name.empty() || name[0] == '.' || name == "_cache" || name == "scripts" || name == "__pycache__" ||
         name == config::PROJECT_STORE_DIRNAME || name == "_palette_ref";
}

int count_scripts(const fs::path& root) {
  int n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code e2;
    if (it->is_directory(e2)) {
      // Stops only the descent; the walk goes on with the next sibling.
      if (skipped_folder(it->path().filename().string())) it.disable_recursion_pending();
      continue;
    }
    if (it->path().extension() == ".py" && it->is_regular_file(e2)) ++n;
  }
  return n;
}

}  // namespace

OpenResult open_project(const fs::path& folder, bool make_default) {
  std::error_code ec;
  fs::path expanded = folder;
  std::string text = folder.string();
  if (!text.empty() && text[0] == '~') {
    const char* home = std::getenv("HOME");
    if (home) expanded = fs::path(std::string(home) + text.substr(1));
  }
  fs::path real = fs::weakly_canonical(fs::absolute(expanded, ec), ec);
  if (ec || !fs::is_directory(real)) throw std::runtime_error("not a folder: " + folder.string());
  std::string id = project_id(real);
  auto& table = ProjectTable::instance();
  ProjectPtr ctx = table.get(id);
  if (!ctx) {
    ctx = std::make_shared<ProjectCtx>();
    ctx->path = real;
    ctx->id = id;
  }
  // Runs for a reused context too, so reopening a folder can make it the default.
  table.put(ctx, make_default);
  config::touch_recent(real.string());
  return {ctx, count_scripts(real)};
}

}  // namespace quorvel::http
