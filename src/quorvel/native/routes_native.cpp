// The native routes: the pending hand-off of a `run` command (shown,
// approved, cancelled), native sessions driven from the page (build at a
// barrier, continue, detach, terminate, answer a question, cancel), and
// remembered native-run permissions; the answer of every run error, and
// the publisher that puts each session event on the events stream.
#include "core/log.h"
#include "core/strutil.h"
#include "quorvel/export/svgexecution.h"
#include "quorvel/http/app.h"
#include "quorvel/http/events.h"
#include "quorvel/inputs/materialize.h"
#include "quorvel/native/nativeevidence.h"
#include "quorvel/native/nativehandoff.h"
#include "quorvel/native/nativeperm.h"
#include "quorvel/native/nativeregistry.h"
#include "quorvel/native/routes.h"
#include "quorvel/native/runcodes.h"
#include "quorvel/project/open/context.h"
#include "quorvel/workers/pool/envlease.h"

namespace quorvel::http {

namespace {

using nativesession::SessionPtr;
using runcodes::RunError;

constexpr const char* LOG = "native";

// Null stands for no project id, whether the root is empty or the lookup throws. approve passes
// the null on to the page; native_session_event drops the event.
Json pj_of(const std::string& root) {
  if (root.empty()) return nullptr;
  try {
    return project_id(root);
  } catch (const std::exception&) {
    return nullptr;
  }
}

SessionPtr session_of(Request& req) { return nativeregistry::registry().get(req.args.at("session_id")); }

void pending(Request& req, Response& res) {
  const std::string id = req.args.at("native_id");
  Json p = nativehandoff::sanitized(id);
  const bool remembered =
      nativeperm::is_remembered(core::json_str(p, "project_root"), core::json_str(p, "permission_key"));
  res.set_json(Json{{"ok", true}, {"pending", p}, {"remembered", remembered}});
}

// Attaches the hand-off to a session, then marks it consumed, then stores the permission. A busy
// environment returns 409 before the mark, so a refused attach does not use the hand-off up.
void approve(Request& req, Response& res) {
  const std::string id = req.args.at("native_id");
  auto body = req.json();
  Json b = body && body->is_object() ? *body : Json::object();
  // A second approval sent meanwhile is told the hand-off is taken, never
  // left to race this one to the relay.
  nativehandoff::ApprovalClaim claim(id);
  Json record = nativehandoff::peek(id);
  SessionPtr s;
  try {
    s = nativeregistry::registry().attach(record);
  } catch (const envlease::EnvironmentBusy& e) {
    res.set_json(Json{{"ok", false}, {"code", e.code()}, {"error", e.message()}}, 409);
    return;
  }
  // From here the session is attached, so a failed mark or a failed remember is logged and the
  // answer still carries the session. Failing the request would hide it from the page.
  try {
    if (!nativehandoff::mark_consumed(id)) log::warning(LOG, "hand-off %s was not tombstoned", id);
  } catch (const std::exception& e) {
    log::warning(LOG, "hand-off %s was not tombstoned: %s", id, e.what());
  }
  const Json meta = record.value("metadata", Json::object());
  // Only the JSON value true stores a permission; `1` and the text `true` do not.
  if (b.contains("remember") && b["remember"] == Json(true)) {
    try {
      nativeperm::remember(core::json_str(meta, "project_root"), core::json_str(meta, "permission_key"),
                           core::json_str(meta, "interpreter"));
    } catch (const std::exception& e) {
      log::warning(LOG, "the native permission was not remembered: %s", e.what());
    }
  }
  res.set_json(Json{{"ok", true}, {"pj", pj_of(s->project_root)}, {"session", s->public_state()}});
}

void cancel_pending(Request& req, Response& res) {
  nativehandoff::cancel(req.args.at("native_id"));
  res.set_json(Json{{"ok", true}, {"cancelled", true}});
}

void list_sessions(Request& req, Response& res) {
  std::optional<std::string> root;
  if (req.has_param("project_root")) root = req.param("project_root");
  Json out = Json::array();
  for (const auto& s : nativeregistry::registry().list(root)) out.push_back(s->public_state());
  res.set_json(Json{{"ok", true}, {"sessions", out}});
}

void get_session(Request& req, Response& res) {
  res.set_json(Json{{"ok", true}, {"session", session_of(req)->public_state()}});
}

// Builds the figures, binds their assets to the session, and publishes them only when none was
// rejected. For the page this is all or nothing: with three stems and one rejected, `stems` and
// `descriptors` come back empty, `conflicts` names the one, and the evidence, materialize and
// capture steps are skipped. The answer still says `ok` true, so a caller has to look for
// `conflicts`.
void build(Request& req, Response& res) {
  SessionPtr s = session_of(req);
  Json reply = s->ensure_built();
  materialize::note_native_inputs(s);
  std::vector<std::string> rejected = nativeregistry::registry().bind_assets(s);
  Json out{{"ok", true}};
  if (rejected.empty()) {
    try {
      nativeevidence::execution_update(s);
    } catch (const std::exception& e) {
      log::info(LOG, "Cannot publish native Figure execution evidence: %s", e.what());
    }
    // Materializing runs bound to the project when the table holds it; the binding lasts for this
    // block and ends before the capture is queued. Otherwise it runs without a binding.
    ProjectPtr ctx = ProjectTable::instance().get(project_id(s->project_root));
    if (ctx) {
      BoundProject bound(ctx);
      materialize::materialize_native(s);
    } else {
      materialize::materialize_native(s);
    }
    // The export-grade snapshots of these figures, off the request's thread.
    svgexecution::queue_capture(s);
    out["stems"] = reply.contains("stems") && reply["stems"].is_object() ? reply["stems"] : Json::object();
    out["descriptors"] = s->last_build_descriptors;
  } else {
    Json stems = Json::array();
    for (const auto& r : rejected) stems.push_back(r);
    out["stems"] = Json::object();
    out["descriptors"] = Json::array();
    out["conflicts"] = Json{{"code", runcodes::NATIVE_ASSET_CONFLICT}, {"stems", stems}};
  }
  out["session"] = s->public_state();
  // The session first: the answer lists it before the figures.
  Json ordered{{"ok", true}, {"session", out["session"]}, {"stems", out["stems"]}, {"descriptors", out["descriptors"]}};
  if (out.contains("conflicts")) ordered["conflicts"] = out["conflicts"];
  res.set_json(ordered);
}

// Serves the `continue` address. The state is read after the call returns, here and in detach and
// terminate, so the page sees what the action led to.
void resume(Request& req, Response& res) {
  SessionPtr s = session_of(req);
  Json result = s->resume();
  res.set_json(Json{{"ok", true}, {"result", result}, {"session", s->public_state()}});
}

void detach(Request& req, Response& res) {
  SessionPtr s = session_of(req);
  Json result = s->detach();
  res.set_json(Json{{"ok", true}, {"result", result}, {"session", s->public_state()}});
}

void terminate(Request& req, Response& res) {
  SessionPtr s = session_of(req);
  Json result = s->terminate();
  res.set_json(Json{{"ok", true}, {"result", result}, {"session", s->public_state()}});
}

// Writes the answer without throwing, so a caller must return straight after it.
void bad_request(Response& res, const char* text) {
  res.set_json(Json{{"ok", false}, {"code", "bad_request"}, {"params", Json::object()}, {"error", text}}, 400);
}

// The body is checked before the session is looked up, so a malformed one gets 400 even for an
// unknown session. `eof` true leaves `text` unset, and text sent with it is ignored. An empty
// string is valid text, distinct from eof.
void answer(Request& req, Response& res) {
  auto body = req.json();
  if (!body || !body->is_object() || !body->contains("request_id") || !(*body)["request_id"].is_string())
    return bad_request(res, "需要 request_id");
  const bool eof = body->value("eof", Json(false)) == Json(true);
  std::optional<Json> text;
  if (!eof) {
    if (!body->contains("text") || !(*body)["text"].is_string()) return bad_request(res, "需要 text 或 eof");
    text = (*body)["text"];
  }
  SessionPtr s = session_of(req);
  Json result = s->answer_input((*body)["request_id"].get<std::string>(), text, eof);
  res.set_json(Json{{"ok", true}, {"result", result}, {"session", s->public_state()}});
}

// The preparation plan of a launch is cancelled before its run ends; set
// by the preparation sessions when they load.
std::mutex g_plan_mu;
// Guarded by g_plan_mu. While it is empty, cancel_session skips the plan step.
std::function<void(const std::string&)> g_cancel_plan;

// An empty launch id means there is no plan to cancel. A canceller that throws a standard
// exception is logged, and the run is cancelled all the same.
void cancel_session(Request& req, Response& res) {
  SessionPtr s = session_of(req);
  if (!s->launch_id.empty()) {
    std::function<void(const std::string&)> cancel_plan;
    {
      // Copied under the lock and called outside it: a slow canceller does not hold up
      // set_native_plan_canceller, and one that calls it would otherwise lock a plain mutex twice.
      std::lock_guard<std::mutex> g(g_plan_mu);
      cancel_plan = g_cancel_plan;
    }
    if (cancel_plan) {
      try {
        cancel_plan(s->launch_id);
      } catch (const std::exception& e) {
        log::info(LOG, "the preparation plan of %s was not cancelled: %s", s->launch_id, e.what());
      }
    }
  }
  // An unconfirmed cancel is no error: `ok` stays true and `confirmed` carries the doubt.
  auto r = s->cancel_owned();
  res.set_json(Json{{"ok", true}, {"confirmed", r.confirmed}, {"session", s->public_state()}});
}

// The body wins over the query, and the query over the current project. A `project_root` in the
// body that is not text is passed over, not refused. list_permissions hands in null, so it starts
// at the query.
std::string permission_root(Request& req, const Json& body) {
  if (body.is_object() && body.contains("project_root") && body["project_root"].is_string())
    return body["project_root"].get<std::string>();
  if (req.has_param("project_root")) return req.param("project_root");
  return current_ctx()->path.string();
}

void list_permissions(Request& req, Response& res) {
  const std::string root = permission_root(req, Json(nullptr));
  res.set_json(Json{{"ok", true}, {"permissions", nativeperm::listing(root)}});
}

void forget_permissions(Request& req, Response& res) {
  auto body = req.json();
  Json b = body && body->is_object() ? *body : Json::object();
  const std::string root = permission_root(req, b);
  const std::string key = b.contains("permission_key") && b["permission_key"].is_string() ? b["permission_key"].get<std::string>() : "";
  res.set_json(Json{{"ok", true}, {"removed", nativeperm::forget(root, key)}});
}

}  // namespace

void set_native_plan_canceller(std::function<void(const std::string& launch_id)> cancel) {
  std::lock_guard<std::mutex> g(g_plan_mu);
  g_cancel_plan = std::move(cancel);
}

// Evidence is updated before the event goes out, so a page that reacts to the event can find the
// new state; if the update throws, the event is still sent.
void native_session_event(const nativesession::SessionPtr& s, const Json& event) {
  try {
    nativeevidence::execution_update(s);
  } catch (const std::exception& e) {
    log::info(LOG, "Cannot publish native Figure execution evidence: %s", e.what());
  }
  Json pj = pj_of(s->project_root);
  // Subscribers are told the project by `pj`, so an event without one is logged and not published.
  if (pj.is_null()) {
    log::info(LOG, "native session %s has no project id", s->session_id);
    return;
  }
  sse_publish("native.session", Json{{"pj", pj}, {"session", s->public_state()}, {"event", event}});
}

// Rethrowing is the way to learn the type behind an exception_ptr. Catching RunError by reference
// also takes in its subclasses, such as TransportError. False leaves other exceptions to the later
// error answers.
void install_native_error_answer(App& app) {
  app.on_error([](const Request&, std::exception_ptr ep, Response& res) {
    try {
      std::rethrow_exception(ep);
    } catch (const runcodes::RunError& e) {
      res.set_json(e.payload(), e.status());
      return true;
    } catch (...) {
      return false;
    }
  });
}

// The names in angle brackets are the keys the handlers pass to `req.args.at`, so renaming one
// here alone makes its handler throw.
void register_native_routes(App& app) {
  app.get("/api/native/pending/<native_id>", pending);
  app.post("/api/native/pending/<native_id>/approve", approve);
  app.post("/api/native/pending/<native_id>/cancel", cancel_pending);
  app.get("/api/native/sessions", list_sessions);
  app.get("/api/native/sessions/<session_id>", get_session);
  app.post("/api/native/sessions/<session_id>/build", build);
  app.post("/api/native/sessions/<session_id>/continue", resume);
  app.post("/api/native/sessions/<session_id>/detach", detach);
  app.post("/api/native/sessions/<session_id>/terminate", terminate);
  app.post("/api/native/sessions/<session_id>/input", answer);
  app.post("/api/native/sessions/<session_id>/cancel", cancel_session);
  app.get("/api/native/permissions", list_permissions);
  app.route("DELETE", "/api/native/permissions", forget_permissions);
}

}  // namespace quorvel::http
