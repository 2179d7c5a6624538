// POST /api/engine/render: the re-render of one panel's live figure with
// its full override list, the purpose slot of the pool, the panel door to
// its renderer, one bounded retry, progress and outcome on the events
// stream; and the wiring of the worker pool into the project lifecycle, the
// project watcher, project refreshes and the ordered shutdown.
#include "core/log.h"
#include "core/patchcanon.h"
#include "core/strutil.h"
#include "quorvel/workers/runs/patchlimits.h"
#include "quorvel/workers/session/executionwatch.h"
#include "quorvel/workers/render/error_payload.h"
#include "quorvel/workers/session/failures.h"
#include "quorvel/workers/wire/worker_error.h"
#include "quorvel/workers/session/worker_services.h"
#include "quorvel/project/open/project_refresh.h"
#include "quorvel/project/open/project_watch.h"
#include "quorvel/project/registry/registry.h"
#include "quorvel/workers/render/renderauth.h"
#include "quorvel/workers/render/sourceadmit.h"
#include "quorvel/workers/pool/pool.h"
#include "quorvel/base/shutdown.h"
#include "quorvel/http/app.h"
#include "quorvel/project/open/context.h"
#include "quorvel/http/errors.h"
#include "quorvel/http/events.h"
#include "quorvel/workers/render/render_observers.h"
#include "quorvel/workers/render/panel_door.h"
#include "quorvel/project/open/projects.h"
#include "quorvel/workers/routes.h"
#include "quorvel/base/logsafe.h"

#include <chrono>
#include <cmath>
#include <regex>

namespace quorvel::http {

namespace {

namespace fs = std::filesystem;
using pool::SessionPtr;
using pool::WorkerError;

constexpr const char* LOG = "quorvel.render";


// A received value in Python's literal form, as error texts show it.
std::string literal(const Json& v) {
  // Only the backslash and the single quote are escaped: it's becomes 'it\'s'. Other characters,
  // line breaks included, pass through unchanged.
  if (v.is_string()) {
    std::string out = "'";
    for (char c : v.get<std::string>()) {
      if (c == '\\' || c == '\'') out.push_back('\\');
      out.push_back(c);
    }
    return out + "'";
  }
  // Null and booleans take Python's names; numbers, arrays and objects keep their JSON form.
  if (v.is_null()) return "None";
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  return core::dump_json(v);
}

// Null means that no resolution was asked for. Otherwise the value becomes a whole number from 1
// to 100000: 150.9 gives 150, the string " +96 " gives 96, and 250000 is cut to 100000. Text such
// as "96.5", arrays and objects are refused with 400.
std::optional<int> parse_preview_dpi(const Json& v) {
  auto invalid = [&]() -> Error {
    return Error("invalid_preview_dpi", "preview_dpi 必须是整数: " + literal(v), 400, Json{{"value", literal(v)}});
  };
  if (v.is_null()) return std::nullopt;
  long long n;
  if (v.is_boolean()) n = v.get<bool>() ? 1 : 0;
  else if (v.is_number_integer()) n = v.get<long long>();
  else if (v.is_number_float()) {
    // The range is checked before the cast, since converting a double that does not fit into long
    // long is undefined behaviour.
    double d = v.get<double>();
    if (!std::isfinite(d) || std::fabs(d) > 1e15) throw invalid();
    n = static_cast<long long>(std::trunc(d));
  } else if (v.is_string()) {
    static const std::regex whole(R"(\s*[+-]?[0-9]+\s*)");
    std::string t = v.get<std::string>();
    // The pattern accepts any number of digits, so a matching string can still overflow stoll; the
    // catch below turns that into the same invalid_preview_dpi error.
    if (!std::regex_match(t, whole)) throw invalid();
    try {
      n = std::stoll(core::trim(t));
    } catch (...) {
      throw invalid();
    }
  } else {
    throw invalid();
  }
  // Runs after the conversion, so 0.5, truncated to 0, and false, read as 0, are refused here as
  // not positive.
  if (n <= 0)
    throw Error("invalid_preview_dpi", "preview_dpi 必须为正: " + std::to_string(n), 400,
                Json{{"value", std::to_string(n)}});
  // Capped while still a long long, so the narrowing below cannot overflow.
  if (n > 100000) n = 100000;
  return static_cast<int>(n);
}

// The panel's renderer and stem, with the registry entry of the stem.
struct Panel {
  SessionPtr renderer;
  std::string stem;
  // Stays null when there is no registry or the stem is not in it; readers test is_object() before
  // using it.
  Json entry = nullptr;
};

// The renderer and stem of a panel through the shared panel door, with
// the registry entry of the stem (its `cost` goes into render.started).
Panel resolve_panel(const std::string& id, const std::optional<sourceadmit::SourceContext>& source) {
  auto door = panel_door::engine_worker(id, source);
  Panel p;
  p.renderer = door.renderer;
  p.stem = door.stem;
  if (auto reg = current_registry())
    if (auto entry = reg->for_stem(door.stem)) p.entry = *entry;
  return p;
}

// Every event carries the project and the figure id, so a listener can match it to its panel. A
// key in extra that repeats pj or id would replace it.
void publish(const char* name, const std::string& pj, const std::string& id, Json extra = Json::object()) {
  Json data = Json{{"pj", pj}, {"id", id}};
  for (auto& [k, v] : extra.items()) data[k] = v;
  sse_publish(name, data);
}

// The deferred flag lets the client tell a postponed background render from a refusal or a
// failure, which can also arrive as 409.
void answer_deferred(Response& res, const WorkerError& e) {
  res.set_json(Json{{"error", e.message()}, {"code", "background_render_deferred"}, {"deferred", true}}, 409);
}

// The worker failure answer: the worker error body with the execution
// ledger's invalidation fact when one is known.
void answer_worker_failure(Response& res, const WorkerError& e, const SessionPtr& renderer) {
  // Facts attached to the error itself take precedence; only without them is the renderer asked
  // for its own.
  Json body = pool::worker_error_payload(e);
  if (e.extra.is_object() && e.extra.contains("figure_snapshot_invalidation"))
    body["figure_snapshot_invalidation"] = e.extra["figure_snapshot_invalidation"];
  else if (auto facts = panel_door::execution_facts(renderer))
    body["figure_snapshot_invalidation"] = *facts;
  // A stop the user asked for is no failure of the engine.
  res.set_json(body, e.code() == pool::SCRIPT_STOPPED ? 409 : pool::worker_error_status(e));
}

// The text is the same for every cause; the specific reason travels in params.
void answer_background_refused(Response& res, const std::string& reason) {
  res.set_json(Json{{"error", "这张图的脚本上次没有顺利跑完（或还没运行过），不在后台替你运行它"},
                    {"code", "background_render_refused"},
                    {"params", Json{{"reason", reason}}}},
               409);
}

// Re-registers the script's stems from the worker's latest build when the
// registration has gone stale; never affects the answer.
void resync_registration(const ProjectPtr& ctx, const SessionPtr& renderer) {
  // Does nothing when no hook is installed or when the project or the renderer is missing, so
  // callers need not check.
  auto resync = panel_door::services().resync_registration;
  if (!resync || !ctx || !renderer) return;
  try {
    // A std::exception from the hook is logged and dropped here, because callers run this both
    // after a successful render and while they are answering a failed one.
    resync(ctx->path, renderer->script_name, renderer);
  } catch (const std::exception& e) {
    log::warning(LOG, "重新登记失败: %s: %s", renderer->script_name, e.what());
  }
}

// The failures after which a stale registration is worth refreshing: the stem was not known, or
// the build captured no figures. Other worker errors leave the registration alone.
bool reregistration_code(const std::string& code) {
  return code == "unknown_stem" || code == "no_figures_captured" || code == "no_figures_captured_silent";
}

// Gives 0 for a reply without a manifest or without an element array. It must run before the
// manifest is moved into the answer.
long long manifest_elements(const Json& reply) {
  const Json& m = reply.contains("manifest") ? reply["manifest"] : Json(nullptr);
  if (m.is_object() && m.contains("elements") && m["elements"].is_array())
    return static_cast<long long>(m["elements"].size());
  return 0;
}

// Input is checked first and fails without any event. Then the panel is resolved, the attempt
// runs, and the answer is put together. Once render.started is out, each handled outcome of the
// attempt publishes render.done or render.failed, so a listener does not wait on an open render.
void render_route(Request& req, Response& res) {
  // 1.
  auto parsed = req.json();
  // Only unparseable text is a 400 here. Valid JSON that is not an object counts as an empty one,
  // so [] goes on as a foreground render with an empty id.
  if (!parsed) throw HttpAbort{400};
  Json body = parsed->is_object() ? std::move(*parsed) : Json::object();
  // The default applies only when the key is absent; an explicit null is refused and shown as
  // None.
  Json purpose_v = body.value("purpose", Json(pool::PURPOSE_FOREGROUND));
  if (!purpose_v.is_string() || (purpose_v != pool::PURPOSE_FOREGROUND && purpose_v != pool::PURPOSE_NEIGHBOUR))
    throw Error("invalid_purpose", "purpose 必须是 foreground / neighbour: " + literal(purpose_v), 400,
                Json{{"value", literal(purpose_v)}});
  const std::string purpose = purpose_v.get<std::string>();
  // 2.
  pool::AcquirePurpose slot(purpose);
  // An id that is not a string becomes empty instead of failing here.
  const std::string id = body.contains("id") && body["id"].is_string() ? body["id"].get<std::string>() : "";
  // A render nobody asked for runs only a script whose last build
  // finished well.
  if (purpose != pool::PURPOSE_FOREGROUND)
    if (auto refused = panel_door::background_script(id).refusal) return answer_background_refused(res, *refused);
  // Anything but an array counts as no patches. The list is moved out of the body, so later steps
  // must use this variable.
  Json patches = body.contains("patches") && body["patches"].is_array() ? std::move(body["patches"]) : Json::array();
  // Checked before a renderer is acquired, so a list beyond the limits starts no worker.
  patchlimits::check(patches);
  // Held for the whole request, so events, re-registration and the environment note all refer to
  // the project that was current now, even if another one is opened meanwhile.
  ProjectPtr ctx = current_ctx();
  const std::string pj = ctx->id;
  // 3. A selected source is admitted before anything runs; its refusal is
  // the answer (409). No policy gives no source context.
  const Json policy = body.value("source_policy", Json(nullptr));
  std::optional<sourceadmit::SourceContext> source;
  // The refusal is reported to the observers and passed on. No render.failed is sent, because
  // nothing has been announced on the stream yet.
  try {
    source = sourceadmit::artifact_source(id, policy, body.value("expected_source", Json(nullptr)), patches,
                                          body.value("confirmed_reconstruction_sha256", Json(nullptr)));
  } catch (const sourceadmit::ArtifactContextError& e) {
    render_observers::panel_failed(id, e);
    throw;
  }
  // 4.
  const bool inline_svg = body.contains("inline_svg") && body["inline_svg"].is_boolean()
                              ? body["inline_svg"].get<bool>()
                              : (body.contains("inline_svg") && !body["inline_svg"].is_null() &&
                                 body["inline_svg"] != Json(0) && body["inline_svg"] != Json("") &&
                                 !(body["inline_svg"].is_array() && body["inline_svg"].empty()) &&
                                 !(body["inline_svg"].is_object() && body["inline_svg"].empty()));
  // Parsed ahead of the first event, so a bad value is answered without leaving a render.preparing
  // behind.
  std::optional<int> preview_dpi = parse_preview_dpi(body.value("preview_dpi", Json(nullptr)));
  // 5.
  const auto wall_start = std::chrono::system_clock::now();
  // Durations in the answer use this monotonic clock in milliseconds, which changes to the system
  // time cannot bend; the wall clock above serves only the log line.
  const double start = core::monotonic_seconds() * 1000;
  // A neighbour render does not announce its preparation, though its later events are published
  // like any other.
  if (purpose == pool::PURPOSE_FOREGROUND) publish("render.preparing", pj, id);
  // 6, 7.
  long long mark = pool::acquire_mark();
  Panel panel;
  Json acquire_segments = Json::object();
  double worker_get_ms = 0;
  bool cold = false;
  try {
    // Marks foreground work for the prewarmer while the panel is being resolved; the mark ends
    // with this try block, before the attempt starts.
    pool::Prewarmer::Foreground marker(pool::prewarmer());
    panel = resolve_panel(id, source);
  } catch (const WorkerError& e) {
    // Returns without an event because render.started has not been sent. The same code during the
    // attempt needs a render.done to close it.
    if (e.code() == "background_render_deferred") return answer_deferred(res, e);
    render_observers::panel_failed(id, e);
    publish("render.failed", pj, id, Json{{"error", e.message()}});
    res.set_json(pool::worker_error_payload(e), pool::worker_error_status(e));
    return;
  } catch (const Error& e) {
    render_observers::panel_failed(id, e);
    publish("render.failed", pj, id, Json{{"error", e.message()}});
    throw;
  } catch (const std::exception& e) {
    publish("render.failed", pj, id, Json{{"error", std::string(e.what())}});
    throw;
  } catch (const HttpAbort&) {
    publish("render.failed", pj, id, Json{{"error", "panel unavailable"}});
    throw;
  }
  // Counted from the start above, so it covers the whole resolution of the panel, whether a
  // session was started or reused.
  worker_get_ms = core::round_places(core::monotonic_seconds() * 1000 - start, 3);
  acquire_segments = pool::acquire_timings(mark, panel.renderer);
  // Read before the attempt, which may build the session and so change the flag. A prewarmed
  // session that has not run its script yet still counts as cold.
  cold = !panel.renderer->built;
  std::string cost = panel.entry.is_object() ? core::json_str(panel.entry, "cost") : "";
  // 8.
  publish("render.started", pj, id, Json{{"cost", cost}, {"cold", cold}});
  // 9-11. The attempt with its one retry.
  std::optional<Json> env_note;
  Json reply;
  // Working copies that follow the attempt: a retry may use another renderer, while panel keeps
  // the first one for the comparison of timings below.
  SessionPtr renderer = panel.renderer;
  std::string stem = panel.stem;
  panel_door::AttemptOptions ao;
  ao.context = source;
  ao.progress_pj = pj;
  // The attempt may fill in this note through the pointer; it is read at the very end, when the
  // answer is complete.
  ao.environment_switched = &env_note;
  ao.observe_worker = [ctx](const panel_door::Renderer& r) {
    if (auto note = panel_door::services().note_render_environment) note(ctx->path, r);
  };
  try {
    auto a = panel_door::engine_attempt(
        id, renderer, stem,
        [&](const panel_door::Renderer& r, const std::string& st) {
          // Set before the override call because that call can throw. The handlers below then log,
          // re-register and answer for the renderer and stem actually in use, not for those of the
          // first try.
          renderer = r;
          stem = st;
          return r->override(st, patches, preview_dpi, inline_svg);
        },
        ao);
    renderer = a.renderer;
    stem = a.stem;
    reply = std::move(a.result);
  } catch (WorkerError& e) {
    // A deferral is no failure: render.done without a rev closes the render.started already sent,
    // and the answer is the 409 with the deferred flag.
    if (e.code() == "background_render_deferred") {
      publish("render.done", pj, id);
      return answer_deferred(res, e);
    }
    // Being replaced by a newer request is expected, so it is logged as information only. It still
    // goes through render.failed and the error answer, since this request has no result.
    if (e.code() == "queue_superseded") log::info(LOG, "渲染被更新的请求取代: %s", stem);
    else log::error(LOG, "渲染失败（%s）: %s: %s", e.code(), stem, log::Arg::exception(e, e.traceback_text));
    render_observers::stem_failed(stem, e);
    // A failed build can itself show that the script's stems have changed, so the registration is
    // refreshed here too and not only after a success.
    if (reregistration_code(e.code())) resync_registration(ctx, renderer);
    publish("render.failed", pj, id, Json{{"error", e.message()}});
    return answer_worker_failure(res, e, renderer);
  } catch (const sourceadmit::ArtifactContextError& e) {
    render_observers::stem_failed(stem, e);
    publish("render.failed", pj, id, Json{{"error", e.message()}});
    throw;
  } catch (const std::exception& e) {
    log::error(LOG, "渲染失败: %s: %s", stem, e);
    publish("render.failed", pj, id, Json{{"error", std::string(e.what())}});
    throw;
  } catch (const HttpAbort& e) {
    // The retry resolves the panel again; it may be gone or refused by now.
    log::error(LOG, "渲染失败: %s: HTTP %d", stem, e.status);
    publish("render.failed", pj, id, Json{{"error", "panel unavailable"}});
    throw;
  }
  // 12. Timings.
  Json timings = reply.contains("timings") && reply["timings"].is_object() ? reply["timings"] : Json::object();
  // The segments were measured while acquiring the first renderer. If the retry moved to another
  // one they do not describe it and are left out.
  if (renderer == panel.renderer)
    for (auto& [k, v] : acquire_segments.items()) timings[k] = v;
  // Written after the merges, so the route's own two figures replace any of the same name from the
  // worker or the acquisition.
  timings["worker_get_ms"] = worker_get_ms;
  timings["server_ms"] = core::round_places(core::monotonic_seconds() * 1000 - start, 3);
  long long wall_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now() - wall_start)
                          .count();
  log::info(LOG, "渲染 %s: %dms%s %s", stem, wall_ms, logsafe::known(cold ? "（冷启动）" : "", {"（冷启动）", ""}),
            core::dump_json(timings, {core::DumpOptions::Separators::Python, -1, false, true}));
  // 13. A result produced under older remap rules is discarded.
  if (!renderer->figures_dir.empty()) {
    try {
      // The action passed in is empty: only the check of the generation is wanted. If the rules
      // changed during the render, it throws before render.done is published, and the client gets
      // a 409 it may retry.
      pool::remap_landing(renderer->figures_dir, {renderer->remap_generation}, [] {});
    } catch (const RemapChanged& e) {
      publish("render.failed", pj, id, Json{{"error", e.message()}});
      res.set_json(Json{{"error", e.message()}, {"code", "input_remap_changed"}, {"params", Json::object()},
                        {"retryable", true}},
                   409);
      return;
    }
  }
  // 14.
  long long rev = renderer->rev.load();
  // The event and the answer share the one value read above, so they agree even if another render
  // raises the renderer's counter in between.
  publish("render.done", pj, id, Json{{"rev", rev}});
  bool registered = false;
  if (auto reg = current_registry()) registered = reg->for_stem(stem).has_value();
  render_observers::rendered(stem, registered, manifest_elements(reply));
  // Also done after a success, because a fresh build can draw other stems than the registry lists.
  resync_registration(ctx, renderer);
  // What the worker could not apply changed nothing: it is answered as
  // rejected with the worker's reason and is not kept with the figure. A
  // pool worker names those entries `unrestored`; a native session's runner
  // names them `unapplied` and keeps `unrestored` for a count of its own.
  const Json not_taken = reply.contains("unapplied") && reply["unapplied"].is_array() ? reply["unapplied"]
                          : reply.contains("unrestored") && reply["unrestored"].is_array()
                              ? reply["unrestored"]
                              : Json::array();
  // Divides the request's own list by the entries the worker named: with three patches and one of
  // them named, applied holds two and unapplied one.
  auto [applied, unapplied] = patchspec::split_unapplied(patches, not_taken);
  // 15. A runtime figure keeps its last preview in the runtime cache.
  if (sourceadmit::is_runtime_id(id) && panel.entry.is_object()) {
    render_observers::RuntimeRender m;
    m.script = core::json_str(panel.entry, "script");
    m.entry = core::json_str(panel.entry, "entry", "main");
    m.descriptors = renderer->last_build_descriptors;
    m.remap_generation = renderer->remap_generation;
    m.run = renderer->run;
    // Only the patches that took effect are handed over, so a rejected one is not stored with the
    // cached preview.
    m.patches_by_stem = std::map<std::string, Json>{{stem, applied}};
    render_observers::runtime_rendered(m);
  }
  // 16. The worker's reply is not read again: its parts move into the answer.
  Json out = Json::object();
  // rev, manifest, warnings and timings are always present in the answer, with null or an empty
  // array where the worker sent none; the keys after them appear only when there is something to
  // say.
  out["rev"] = rev;
  out["manifest"] = reply.contains("manifest") ? std::move(reply["manifest"]) : Json(nullptr);
  out["warnings"] = reply.contains("warnings") && reply["warnings"].is_array() ? std::move(reply["warnings"]) : Json::array();
  out["timings"] = std::move(timings);
  if (auto hint = pool::workdir_hint_of_build(*renderer)) out["workdir_hint"] = *hint;
  // Left out unless it was asked for. The flag is read by truthiness: null, 0, an empty string, an
  // empty array and an empty object mean no, while any other text, even "false", means yes.
  if (inline_svg && reply.contains("svg")) out["svg"] = std::move(reply["svg"]);
  if (reply.contains("preview")) out["preview"] = std::move(reply["preview"]);
  // The move is harmless to the rejected entries, which were copied out of the reply before the
  // split.
  if (reply.contains("unrestored")) out["unrestored"] = std::move(reply["unrestored"]);
  if (!unapplied.empty()) {
    out["rejected"] = patchspec::drops_json(unapplied);
    // A count, not the list itself; the rejected entries carry their own details.
    out["applied"] = applied.size();
    // Appends to the warnings set above, so the worker's own warnings stay first.
    out["warnings"].push_back("有 " + std::to_string(unapplied.size()) + " 条修改没有应用（没有记下）：" +
                              [&] {
                                std::string t;
                                // Two rejected entries at positions 0 and 2 read as "#0 reason; #2
                                // reason", numbered by their index.
                                for (const auto& d : unapplied) t += (t.empty() ? "#" : "; #") + std::to_string(d.index) + " " + d.reason;
                                return t;
                              }());
  }
  if (reply.contains("figure_snapshot_invalidation"))
    out["figure_snapshot_invalidation"] = std::move(reply["figure_snapshot_invalidation"]);
  if (source) {
    // Tells the client which admitted source the drawing was made from; without a policy there is
    // no source and neither of these keys appears.
    out["artifact_source"] = source->payload;
    if (auto backed = sourceadmit::source_backed_result(renderer, source)) out["source_backed"] = *backed;
  }
  if (sourceadmit::is_unverified_png_render(id, policy))
    out["source_unverified"] = Json{{"reason", "source_policy_missing"}, {"kind", "png"}};
  // Present only if the attempt filled in the note, so the client learns that the render took
  // place in another environment.
  if (env_note) out["environment_switched"] = *env_note;
  res.set_json(out);
}

}  // namespace

void register_render_routes(App& app) { app.post("/api/engine/render", render_route); }


}  // namespace quorvel::http
