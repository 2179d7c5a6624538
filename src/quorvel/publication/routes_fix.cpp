// POST /api/engine/specfix: the fix of one figure panel to a publication
// profile in one transaction on its safe worker. The route computes and
// never writes: it answers the final full override list (which the user
// interface commits in one step) or, when the fix is not accepted, the B0
// list with the worker put back on B0. A render that raised or reported
// warnings leaves the worker's live figure untrusted: its session is
// discarded and the answer says the next render must replay the full list.
#include "core/log.h"
#include "quorvel/base/brand.h"
#include "quorvel/http/app.h"
#include "quorvel/publication/fixtransaction.h"
#include "quorvel/publication/routes.h"
#include "quorvel/workers/render/error_payload.h"
#include "quorvel/workers/render/panel_door.h"
#include "quorvel/workers/runs/patchlimits.h"
#include "quorvel/workers/pool/pool.h"
#include "quorvel/workers/render/renderauth.h"
#include "quorvel/workers/render/sourceadmit.h"
#include "quorvel/workers/wire/worker_error.h"
#include "quorvel/workers/session/worker_session.h"
#include "quorvel/base/logsafe.h"

#include <chrono>

namespace quorvel::publication {

namespace {

using core::Json;
using panel_door::Renderer;

constexpr const char* LOG = "quorvel.specfix";

// The panel was turned into a native one while the transaction ran.
struct RouteChanged {};

[[noreturn]] void native_refusal() {
  throw Error("specfix_native_unsupported", "native 图暂不支持自动修复", 409, Json{{"product", brand::PRODUCT_NAME}});
}

// The execution profile recorded for the panel: disk panels are always
// safe; a runtime asset has the profile recorded for it.
std::string panel_profile(const std::string& id) {
  if (!sourceadmit::is_runtime_id(id)) return "safe";
  return panel_door::runtime_profile(id);
}

void require_route_unchanged(const std::string& id) {
  if (panel_profile(id) != "safe") throw RouteChanged{};
}

// Expires the session whose live figure can no longer be trusted; a native
// session is never discarded. No worker is started here.
bool retire_hot_worker(const Renderer& renderer) {
  if (!renderer) return false;
  if (renderauth::is_native(*renderer)) {
    log::warning(LOG, "按规范修图后热态不可信，但 native 会话不作废: %s", renderer->script_name);
    return false;
  }
  pool::InvalidateOptions o;
  o.figures_dir = renderer->figures_dir;
  if (!renderer->artifact_source) {
    o.run = renderer->run;
    o.only_run = true;
  }
  pool::invalidate(renderer->script_name, o);
  log::warning(LOG, "按规范修图后热态不可信，作废会话: %s", renderer->script_name);
  return true;
}

void fix_route(http::Request& req, http::Response& res) {
  auto parsed = req.json();
  if (!parsed) throw http::HttpAbort{400};
  Json body = parsed->is_object() ? std::move(*parsed) : Json::object();
  sourceadmit::refuse_artifact_policy(body.value("source_policy", Json(nullptr)),
                                      body.value("expected_source", Json(nullptr)));
  const std::string id = body.contains("id") && body["id"].is_string() ? body["id"].get<std::string>() : "";
  sourceadmit::refuse_adopted_source({Json(id)});
  fixtransaction::Request request = fixtransaction::parse_request(body);
  patchlimits::check(request.patches);
  if (panel_profile(id) != "safe") native_refusal();
  panel_door::Resolved door;
  try {
    panel_door::ResolveOptions ro;
    ro.safe_only = true;
    door = panel_door::engine_worker(id, ro);
  } catch (const panel_door::NativeWorkerRefused&) {
    native_refusal();
  }

  Renderer renderer = door.renderer;
  std::string stem = door.stem;
  bool clean = true;
  int renders = 0;
  std::chrono::steady_clock::duration in_renders{};
  auto render = [&](const Json& list) -> Json {
    require_route_unchanged(id);
    ++renders;
    const auto started = std::chrono::steady_clock::now();
    struct Tally {
      std::chrono::steady_clock::time_point t0;
      std::chrono::steady_clock::duration& sum;
      ~Tally() { sum += std::chrono::steady_clock::now() - t0; }
    } tally{started, in_renders};
    try {
      panel_door::AttemptOptions ao;
      ao.safe_only = true;
      auto a = panel_door::engine_attempt(
          id, renderer, stem,
          [&](const Renderer& r, const std::string& st) {
            renderer = r;
            stem = st;
            return r->override(st, list, std::nullopt, false);
          },
          ao);
      renderer = a.renderer;
      stem = a.stem;
      if (a.result.contains("warnings") && a.result["warnings"].is_array() && !a.result["warnings"].empty())
        clean = false;
      return a.result;
    } catch (...) {
      clean = false;
      throw;
    }
  };

  Json answer;
  const auto began = std::chrono::steady_clock::now();
  try {
    answer = fixtransaction::run(render, request);
    require_route_unchanged(id);
  } catch (const RouteChanged&) {
    log::warning(LOG, "按规范修图途中这张图改由 native 会话渲染，中止: %s", id);
    retire_hot_worker(renderer);
    native_refusal();
  } catch (const panel_door::NativeWorkerRefused&) {
    log::warning(LOG, "按规范修图途中这张图改由 native 会话渲染，中止: %s", id);
    retire_hot_worker(renderer);
    native_refusal();
  } catch (const pool::WorkerError& e) {
    log::error(LOG, "按规范修图失败: %s: %s", stem, e.message());
    retire_hot_worker(renderer);
    res.set_json(pool::worker_error_payload(e), pool::worker_error_status(e));
    return;
  } catch (...) {
    retire_hot_worker(renderer);
    throw;
  }
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  log::info(LOG, "按规范修图 %s: %s，%d 次渲染，共 %dms，其中渲染 %dms", stem,
            logsafe::known(core::json_str(answer, "exit"),
                           {"done", "nothing_to_do", "not_resolved", "requires_authorization", "constraint_conflict",
                            "font_unavailable", "budget_exceeded", "protected_changed", "acceptance_failed",
                            "unsupported"}),
            renders,
            static_cast<long long>(duration_cast<milliseconds>(std::chrono::steady_clock::now() - began).count()),
            static_cast<long long>(duration_cast<milliseconds>(in_renders).count()));
  answer["worker_retired"] = clean ? false : retire_hot_worker(renderer);
  answer["replay_required"] = !clean;
  res.set_json(answer);
}

}  // namespace

void register_fix_routes(http::App& app) { app.post("/api/engine/specfix", fix_route); }

}  // namespace quorvel::publication
