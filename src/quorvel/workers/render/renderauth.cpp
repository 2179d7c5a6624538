/*
 * Picks the session that renders a panel from the profile it is given: "native" goes to the
 * installed route function, any other value to the worker pool. The route and the metadata loader
 * are process-wide hooks behind one mutex; each is copied out under the lock and called after its
 * release, so a hook may itself call back into this module. profile_of turns stored metadata into
 * a profile string and resolve acts on such a string, but neither calls the other.
 */
#include "quorvel/workers/render/renderauth.h"

#include <mutex>

namespace quorvel::renderauth {

const std::vector<std::string> WORKER_LIKE = {
    "built",  "rev",         "out_dir",     "export_dir",           "last_build_descriptors", "last_build_runtime",
    "ensure_built", "override", "export", "render_png", "preview_png", "preview_png_snapshot", "svg_path",
    "shutdown"};

namespace {
std::mutex g_mu;
NativeRoute g_route;
MetadataLoader g_loader;
}  // namespace

bool is_native(const pool::WorkerSession& renderer) {
  return dynamic_cast<const NativeSessionMark*>(&renderer) != nullptr;
}

void set_native_route(NativeRoute route) {
  std::lock_guard<std::mutex> g(g_mu);
  g_route = std::move(route);
}

void set_runtime_metadata_loader(MetadataLoader loader) {
  std::lock_guard<std::mutex> g(g_mu);
  g_loader = std::move(loader);
}

MetadataLoader installed_runtime_metadata_loader() {
  std::lock_guard<std::mutex> g(g_mu);
  return g_loader;
}

std::string profile_of(const std::string& project_root, const std::string& asset_id, const std::string& fallback) {
  // The call runs on a copy, so a slow loader holds up no other caller and a concurrent
  // replacement cannot destroy the function while it runs.
  MetadataLoader loader;
  {
    std::lock_guard<std::mutex> g(g_mu);
    loader = g_loader;
  }
  if (!loader) return fallback;
  std::optional<Json> meta;
  try {
    meta = loader(project_root, asset_id);
  } catch (...) {
    return fallback;
  }
  if (!meta || !meta->is_object()) return fallback;
  auto d = meta->find("descriptor");
  if (d == meta->end() || !d->is_object()) return fallback;
  auto p = d->find("execution_profile");
  if (p == d->end() || !p->is_string()) return fallback;
  std::string v = p->get<std::string>();
  return v == execsetup::PROFILE_SAFE || v == execsetup::PROFILE_NATIVE ? v : fallback;
}

SessionPtr resolve(const ResolveArgs& a) {
  if (a.profile == execsetup::PROFILE_NATIVE) {
    // Refused before the route is consulted and before existing_only is looked at, so even a
    // caller that only asks for a live session gets this error.
    if (a.artifact_source)
      throw pool::WorkerError("A live native session cannot select a disk artifact.", "",
                              "artifact_source_unavailable", "", a.script);
    NativeRoute route;
    {
      std::lock_guard<std::mutex> g(g_mu);
      route = g_route;
    }
    SessionPtr s = route ? route(a.project_root, a.script, a.stem) : nullptr;
    if (!s) {
      if (a.existing_only) return nullptr;
      throw NativeSessionOffline();
    }
    return s;
  }
  if (a.existing_only) {
    SessionPtr s = pool::peek(a.script, a.project_root, a.run, a.artifact_source);
    // A pooled session that has not built yet gives the same answer as no session.
    return s && s->built ? s : nullptr;
  }
  pool::AcquireArgs g;
  g.script_name = a.script;
  g.figures_dir = a.project_root;
  g.entry = a.entry;
  g.artifact_source = a.artifact_source;
  g.run = a.run;
  return pool::get(g);
}

}  // namespace quorvel::renderauth
