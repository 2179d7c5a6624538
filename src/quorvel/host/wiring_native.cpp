// Native runs where the engine meets them: native sessions, and the hooks of
// the `run` and `open` subcommands.
#include "quorvel/host/wiring.h"

#include "core/log.h"
#include "quorvel/base/shutdown.h"
#include "quorvel/export/figureserial.h"
#include "quorvel/export/svgexecution.h"
#include "quorvel/host/wiring_support.h"
#include "quorvel/inputs/materialize.h"
#include "quorvel/inputs/runtimeasset.h"
#include "quorvel/native/handoff.h"
#include "quorvel/native/nativeevidence.h"
#include "quorvel/native/nativeregistry.h"
#include "quorvel/native/routes.h"
#include "quorvel/native/runcli.h"
#include "quorvel/project/trial/probe.h"
#include "quorvel/project/open/project_refresh.h"
#include "quorvel/project/open/projects.h"
#include "quorvel/workers/records/launchctx.h"
#include "quorvel/workers/pool/pool.h"
#include "quorvel/workers/render/renderauth.h"
#include "quorvel_mcp/bridge.h"

#include <filesystem>
#include <mutex>

namespace quorvel::wiring {

namespace fs = std::filesystem;
using core::Json;

void install_native_sessions() {
  // A native panel renders through the live session that holds its figure.
  renderauth::set_native_route([](const std::string& root, const std::string& script, const std::string& stem) {
    return pool::SessionPtr(nativeregistry::registry().route_for(root, script, stem));
  });
  nativeregistry::registry().set_on_change(
      [](const nativesession::SessionPtr& s, const Json& event) { http::native_session_event(s, event); });
  // What a desktop-owned session observed its finished script read.
  materialize::Services m = materialize::services();
  m.native_launch_inputs = [](const materialize::Renderer& r) -> std::optional<std::pair<std::string, Json>> {
    auto s = std::dynamic_pointer_cast<nativesession::NativeSession>(r);
    if (!s || !s->owner() || s->launch_id.empty()) return std::nullopt;
    auto inputs = s->observed_inputs();
    if (!inputs) return std::nullopt;
    return std::make_pair(s->launch_id, *inputs);
  };
  // ...and completes the native success record of its launch.
  m.observe_native_basis = [](const fs::path& project, const std::string& launch_id, const Json& inputs) {
    return launchctx::observe_native_basis(project, launch_id, inputs);
  };
  materialize::set_services(m);
  // A native session's receipt names its live figures' epoch, read under
  // its figure lock.
  figureserial::set_native_receipt([](const figureserial::Renderer& r) -> std::optional<receipt::ExecutionReceipt> {
    auto s = std::dynamic_pointer_cast<nativesession::NativeSession>(r);
    if (!s) return std::nullopt;
    return nativeevidence::receipt_of(*s);
  });
  // Figure snapshots captured from a native session belong to its live
  // figures of one barrier.
  svgexecution::NativeHooks nh;
  auto native = [](const pool::WorkerSession& w) { return dynamic_cast<const nativesession::NativeSession*>(&w); };
  nh.owner = [native](const pool::WorkerSession& w) -> std::optional<svgexecution::Owner> {
    auto s = native(w);
    return s ? nativeevidence::owner_of(*s) : std::nullopt;
  };
  nh.execution_id = [native](const pool::WorkerSession& w) -> std::optional<std::string> {
    auto s = native(w);
    return s ? s->current_execution_id() : std::nullopt;
  };
  nh.session_id = [native](const pool::WorkerSession& w) {
    auto s = native(w);
    return s ? s->session_id : std::string();
  };
  nh.instance = [native](const pool::WorkerSession& w) {
    auto s = native(w);
    return s ? s->session_id + ":" + std::to_string(s->snapshot_epoch()) : std::string();
  };
  nh.current_receipt_id = [](const std::string& session_id) -> std::optional<std::string> {
    try {
      auto s = nativeregistry::registry().get(session_id);
      auto r = nativeevidence::receipt_of(*s);
      if (!r) return std::nullopt;
      return r->receipt_id();
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  svgexecution::set_native_hooks(nh);
  // Closing a project ends its desktop-owned runs (terminal-owned ones are
  // only let go); opening it again accepts new starts.
  http::LifecycleHooks h = http::lifecycle_hooks();
  auto start_watcher = h.start_watcher;
  h.start_watcher = [start_watcher](const http::ProjectPtr& ctx, const http::WatchSink& sink,
                                    const std::shared_ptr<const project_refresh::AssetScan>& primed) {
    nativeregistry::registry().reopen_project(ctx->path.string());
    if (start_watcher) start_watcher(ctx, sink, primed);
  };
  auto shutdown_workers = h.shutdown_workers;
  h.shutdown_workers = [shutdown_workers](const fs::path& root, bool wait) {
    nativeregistry::registry().close_project(root.string());
    if (shutdown_workers) shutdown_workers(root, wait);
  };
  http::set_lifecycle_hooks(h);
  shutdown::register_step("native-sessions", [] { nativeregistry::registry().shutdown_all(); });
}

void install_run_command() {
  // The desktop app is the hand-off's: its lookup, and its start or second
  // launch on the project with the native id (a launch failure throws).
  runcli::DesktopHooks h;
  h.find_desktop_app = [] { return handoff::find_desktop_app(); };
  // A hand-off failure's text names its cause, and the shell's log when
  // there is one to read.
  auto in_words = [](const handoff::HandoffError& e) {
    const core::Json log = e.extras().value("log_path", core::Json(nullptr));
    return std::runtime_error(log.is_string() ? e.message() + "；日志: " + log.get<std::string>() : e.message());
  };
  h.wake_desktop = [in_words](const std::string& app, const std::string& project_root, const std::string& native_id) {
    handoff::Target t{project_root, std::nullopt, std::nullopt, native_id};
    std::shared_ptr<handoff::DesktopWake> wake;
    try {
      wake = handoff::wake_desktop(app, t);
    } catch (const handoff::HandoffError& e) {
      throw in_words(e);
    }
    return runcli::DesktopHooks::DesktopWatch([wake, in_words] {
      try {
        wake->check();
      } catch (const handoff::HandoffError& e) {
        throw in_words(e);
      }
    });
  };
  runcli::set_desktop_hooks(h);
}

void install_mcp_command() {
  mcp::bridge::set_engine_assembly([] { app(); });
}

void install_open_command() {
  install_run_command();
  // A trial run in this process when no engine answers: the engine's own
  // assembly (pool, probe port, registration), then the script's workers
  // are shut down so that none outlives the command.
  // The previews the trial run's warm worker already drew become the
  // figures' runtime cache entries (no second run of the script).
  handoff::set_local_probe([](const fs::path& project, const std::string& script) {
    app();
    Json result;
    probe::Worker built;
    try {
      probe::ProbeOptions o;
      o.on_built = [&built](const probe::Worker& w, const std::string&) { built = w; };
      result = probe::probe_and_register(project, script, "medium", o);
      auto session = session_of(built);
      if (core::json_bool(result, "registered") && session && result.contains("descriptors") &&
          result["descriptors"].is_array()) {
        for (const auto& d : result["descriptors"]) {
          const std::string stem = core::json_str(d, "stem");
          if (stem.empty()) continue;
          try {
            runtimeasset::materialize(project, d, session->svg_path(stem), materialize::variant_hash(Json::array()),
                                      true);
          } catch (const std::exception& e) {
            log::warning("quorvel.runtime", "试运行的图没能写入运行时图缓存: %s: %s", stem, std::string(e.what()));
          }
        }
      }
    } catch (...) {
      pool::shutdown_all(project.string(), true);
      throw;
    }
    pool::shutdown_all(project.string(), true);
    return result;
  });
}

}  // namespace quorvel::wiring
