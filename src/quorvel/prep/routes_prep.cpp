// The script-arguments route: the argument schema of a project script
// (read off its syntax tree, never run) for the arguments form, with the
// version of the Python that would run it, found from what is already
// known (the built-in runtime's manifest, a recorded probe, the project's
// remembered interpreter) without starting any interpreter.
#include "core/strutil.h"
#include "quorvel/envs/candidates.h"
#include "quorvel/envs/projectenv.h"
#include "quorvel/envs/runtime.h"
#include "quorvel/http/app.h"
#include "quorvel/prep/routes.h"
#include "quorvel/project/context.h"
#include "quorvel/project/routes.h"
#include "quorvel/project/scriptargs.h"
#include "quorvel/workers/workerpython.h"

namespace quorvel::http {

namespace fs = std::filesystem;
using core::Json;

namespace {

// The version of the project's interpreter, or null when nothing on record tells it.
Json python_version(const fs::path& project) {
  const std::string python = workerpython::likely_worker_python(project.string());
  if (python.empty()) return nullptr;
  auto bundled = runtime::bundled_python();
  if (bundled && workerpython::same_python(*bundled, python)) {
    auto m = runtime::manifest();
    if (m && m->contains("python") && (*m)["python"].is_object()) {
      const std::string v = core::json_str((*m)["python"], "version");
      if (!v.empty()) return v;
    }
  }
  if (auto verdict = candidates::cached_probe(python, {})) {
    const std::string v = core::json_str(*verdict, "python_version");
    if (!v.empty()) return v;
  }
  const Json rec = projectenv::remembered_record(project);
  if (rec.is_object() && workerpython::same_python(core::json_str(rec, "path"), python)) {
    const std::string v = core::json_str(rec, "python_version");
    if (!v.empty()) return v;
  }
  return nullptr;
}

// GET /api/engine/script-arguments.
void script_arguments(Request& req, Response& res) {
  auto ctx = current_ctx();
  const std::string script = resolve_project_script(ctx->path, core::trim(req.param("script")));
  Json schema = scriptargs::analyze_file(ctx->path / script);
  schema["python_version"] = python_version(ctx->path);
  res.set_json(Json{{"ok", true}, {"script", script}, {"arguments", schema}});
}

}  // namespace

void register_prep_routes(App& app) { app.get("/api/engine/script-arguments", script_arguments); }

}  // namespace quorvel::http
