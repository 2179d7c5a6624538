/*
 * Copies the preview SVGs that workers have already drawn into the runtime figure cache, through
 * callbacks installed by set_services. materialize_runtime picks the worker for a render and
 * materialize_native is handed its session; both go through the descriptors and leave each stem to
 * materialize_stem. note_native_inputs is a separate path that passes a native launch's inputs on
 * to its record. A callback that is not installed turns its step off, and a failing one is logged.
 */
#include "quorvel/inputs/materialize.h"

#include "core/log.h"
#include "core/patchcanon.h"
#include "quorvel/workers/session/worker_session.h"
#include "quorvel/workers/wire/worker_error.h"
#include "quorvel/workers/session/worker_services.h"
#include "quorvel/project/common/projectmutex.h"
#include "quorvel/workers/pool/pool.h"
#include "quorvel/project/open/context.h"
#include "quorvel/http/errors.h"
#include "quorvel/workers/render/panel_door.h"

#include <mutex>

namespace quorvel::materialize {

using http::RemapChanged;
using http::require_project;

namespace {

constexpr const char* LOG = "quorvel.runtime";

// Guards the one Services object in installed(); set_services and services() both take it.
std::mutex services_mu;
Services& installed() {
  static Services s;
  return s;
}

// One stem's copy into the cache, with the snapshot first; failures of
// either are logged and end nothing else.
void materialize_stem(const Services& svc, const fs::path& project, const Json& descriptor, const Renderer& renderer,
                      const std::optional<std::string>& hash, bool fresh) {
  const std::string stem = core::json_str(descriptor, "stem");
  try {
    // The snapshot has its own try block, so a failure here still lets the cache copy below run.
    if (svc.capture_svg_snapshot) svc.capture_svg_snapshot(descriptor, renderer);
  } catch (const std::exception& e) {
    log::warning(LOG, "图快照失败: %s: %s", stem, e.what());
  }
  if (!svc.materialize) return;
  // Only a stem the worker has drawn a preview of has anything to copy.
  fs::path svg = renderer->svg_path(stem);
  // The error_code overload reports a file system error as "not a regular file" instead of
  // throwing, and the stem is then skipped.
  std::error_code ec;
  if (svg.empty() || !fs::is_regular_file(svg, ec)) return;
  try {
    svc.materialize(project, descriptor, svg, hash, fresh);
  } catch (const std::exception& e) {
    log::warning(LOG, "运行时图缓存写入失败: %s: %s", stem, e.what());
  }
}

}  // namespace

void set_services(const Services& s) {
  std::lock_guard<std::mutex> g(services_mu);
  installed() = s;
}

// Returns a copy, so the callbacks run after the lock is released and a later set_services cannot
// change them halfway through a loop.
Services services() {
  std::lock_guard<std::mutex> g(services_mu);
  return installed();
}

std::optional<std::string> variant_hash(const Json& patches) {
  if (patches.is_null()) return std::nullopt;
  try {
    return patchspec::patch_hash(patches);
  } catch (const std::exception&) {
    // A patch list that cannot be hashed gives the same empty result as null, so a caller cannot
    // tell the two apart.
    return std::nullopt;
  }
}


void materialize_runtime(const render_observers::RuntimeRender& a) {
  if (a.script.empty() || a.entry.empty()) return;
  fs::path project = require_project();
  Renderer worker;
  try {
    // A pinned decision is served only by the worker peek finds, and only if it matches the pin;
    // there is no fall back to another worker, whose figure could differ.
    if (pool::decision_pins(a.pinned)) {
      worker = pool::peek(a.script, project.string(), a.run);
      if (!worker || !pool::pool_hooks().decision_matches_worker(a.pinned, *worker)) return;
    } else {
      worker = panel_door::safe_worker(a.script, a.entry, std::nullopt, a.run);
    }
  } catch (const pool::WorkerError& e) {
    log::debug(LOG, "运行时图物化跳过（%s）: %s", e.code(), a.script);
    return;
  }
  if (!worker) return;
  Services svc = services();
  try {
    // The copies run inside remap_landing, which gets the remap generation of the render and that
    // of the worker; RemapChanged from it is logged as a skip.
    pool::remap_landing(project, {a.remap_generation, worker->remap_generation}, [&] {
      for (const auto& d : a.descriptors) {
        if (!d.is_object() || !d.contains("stem") || !d["stem"].is_string()) continue;
        const std::string stem = d["stem"].get<std::string>();
        // Without a patch map every stem counts as unpatched and fresh, with the hash of an empty
        // list. With a map, a stem it lacks keeps no hash at all, which is different from the hash
        // of an empty list.
        std::optional<std::string> hash;
        if (!a.patches_by_stem) {
          hash = variant_hash(Json::array());
        } else if (auto it = a.patches_by_stem->find(stem); it != a.patches_by_stem->end()) {
          hash = variant_hash(it->second);
        }
        materialize_stem(svc, project, d, worker, hash, !a.patches_by_stem.has_value());
      }
    });
  } catch (const RemapChanged& e) {
    log::info(LOG, "改指表已变，跳过运行时图物化: %s: %s", a.script, e.message());
  }
}

void materialize_native(const Renderer& session, const std::set<std::string>& skip) {
  if (!session) return;
  // A session without a figures folder falls back to the bound project.
  fs::path project = session->figures_dir.empty() ? require_project() : fs::path(session->figures_dir);
  Services svc = services();
  const auto empty = variant_hash(Json::array());
  for (const auto& d : session->last_build_descriptors) {
    if (!d.is_object() || !d.contains("stem") || !d["stem"].is_string()) continue;
    if (skip.count(d["stem"].get<std::string>())) continue;
    materialize_stem(svc, project, d, session, empty, true);
  }
}

void note_native_inputs(const Renderer& session) {
  if (!session) return;
  Services svc = services();
  if (!svc.native_launch_inputs || !svc.observe_native_basis) return;
  try {
    auto launch = svc.native_launch_inputs(session);
    // An empty launch id names no record, so it is treated like a missing one.
    if (!launch || launch->first.empty()) return;
    const fs::path project = session->figures_dir.empty() ? require_project() : fs::path(session->figures_dir);
    svc.observe_native_basis(project, launch->first, launch->second);
  } catch (const std::exception& e) {
    log::info(LOG, "原生运行的输入记录失败: %s", e.what());
  }
}

render_observers::Observer observer() {
  render_observers::Observer o;
  o.runtime_rendered = [](const render_observers::RuntimeRender& figure) { materialize_runtime(figure); };
  return o;
}

}  // namespace quorvel::materialize
