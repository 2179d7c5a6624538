// The AI run and session routes: the agents' capabilities, the start of an
// AI edit, whether a request was accepted, the session view and catch-up,
// revert and cancel. The start tells a refusal (never executed, its pending
// submission deleted) from an unclear state after a child was started
// (503, the pending submission kept), so that an edit is never executed
// twice.
#include "quorvel/ai/routes.h"

#include "core/json.h"
#include "core/log.h"
#include "core/strutil.h"
#include "quorvel/ai/agents/agenterror.h"
#include "quorvel/ai/figure/figure_edit.h"
#include "quorvel/ai/figure/render_hooks.h"
#include "quorvel/ai/history/history.h"
#include "quorvel/ai/history/requestid.h"
#include "quorvel/ai/sessions/bridge.h"
#include "quorvel/ai/tasks/convertrunner.h"
#include "quorvel/http/app.h"
#include "quorvel/http/events.h"
#include "quorvel/inputs/runtimeasset.h"
#include "quorvel/maker/telemetry.h"
#include "quorvel/project/open/context.h"
#include "quorvel/workers/render/panel_door.h"

#include <charconv>
#include <stdexcept>

namespace quorvel::ai {

namespace {

using core::Json;
using http::Request;
using http::Response;
namespace fs = std::filesystem;

const char* RUN_LOG = "quorvel.ai";

// Builds the error and leaves the throw to the caller, so the end of the control flow stays
// visible at each call.
Error run_refusal(const std::string& message) { return Error("bad_request", message, 400); }

// Symbolic links and dot segments are resolved, so that different spellings of one folder give one
// key.
std::string run_project_key() {
  std::error_code ec;
  return fs::weakly_canonical(http::require_project(), ec).string();
}

// Tells the page that the outcome is unknown, which is not the same as a refusal: the edit may be
// running.
void answer_unresolved(Response& res) {
  res.set_json(Json{{"error", "这条请求的状态暂时无法确认"}, {"code", "ai_request_unresolved"}, {"params", Json::object()}},
               503);
}

// Lenient by intent of its callers: a missing, malformed or non-object body becomes an empty
// object, and the checks on single fields then decide. For a run this ends in the refusal for an
// empty prompt.
Json run_body_of(const Request& req) {
  auto parsed = req.json();
  return parsed && parsed->is_object() ? *parsed : Json::object();
}

// Absent, of another type and empty all come out as not given, so a form that sends "" for the
// model leaves the choice open. The text is not trimmed.
std::optional<std::string> body_text(const Json& body, const char* key) {
  const Json& v = core::json_at(body, key);
  if (!v.is_string() || v.get_ref<const std::string&>().empty()) return std::nullopt;
  return v.get<std::string>();
}

void answer_deduped(Response& res, const std::string& session, const Json& script) {
  res.set_json(Json{{"session", session}, {"script", script.is_string() ? script : Json("")}, {"deduped", true}});
}

// Checks the prompt and request id, answers a repeated request from its record, finds the script
// behind the panel, settles the connection and then starts the session. Failures leave as
// exceptions; api_ai_run decides what they mean for the pending submission.
void run_impl(const Json& body, Response& res) {
  std::string agent = core::json_str(body, "agent", "codex");
  const Json& prompt_v = core::json_at(body, "prompt");
  const std::string prompt = prompt_v.is_string() ? core::trim(prompt_v.get<std::string>()) : std::string();
  if (prompt.empty()) throw run_refusal("修改要求不能为空");
  std::optional<std::string> rid;
  if (body.contains("client_request_id") && !body["client_request_id"].is_null()) {
    const Json& r = body["client_request_id"];
    // A malformed id is refused instead of ignored, since running without it would lose the
    // protection against a double run.
    if (!r.is_string() || !requestid::valid(r.get_ref<const std::string&>())) throw run_refusal("client_request_id 不合格");
    rid = r.get<std::string>();
  }
  auto ctx = http::current_ctx();
  const std::string project = run_project_key();
  if (rid) {
    // Looked up before the panel is resolved, so a repeat gets its session even if the panel's
    // file has gone since. A superseded request is an error instead, as its session must not be
    // handed out again.
    if (auto hit = ai_bridge::find_request(project, *rid)) {
      if (core::json_str(*hit, "status") == ai_bridge::REQUEST_SUPERSEDED)
        throw agenterror::AgentError("ai_request_superseded");
      log::info(RUN_LOG, "AI 请求重复，沿用会话 %s", core::json_str(*hit, "session"));
      return answer_deduped(res, core::json_str(*hit, "session"), core::json_at(*hit, "script"));
    }
  }
  const std::string id = core::json_str(body, "id");
  std::string stem, script, entry = "main";
  if (runtimeasset::is_runtime_id(Json(id))) {
    auto desc = panel_door::resolve_runtime_asset(id);
    // desc is dereferenced right below, so this call must not return.
    if (!desc) panel_door::runtime_asset_unknown(id);
    stem = core::json_str(*desc, "stem");
    script = core::json_str(*desc, "script");
    entry = core::json_str(*desc, "entry", "main");
  } else {
    fs::path file;
    try {
      file = http::safe_resolve(id);
    } catch (const http::HttpAbort& a) {
      // Only a 404 is turned into the error about the panel; another status passes on unchanged.
      if (a.status == 404) throw Error("ai_panel_file_missing", "这张图的文件找不到了", 404, Json::object());
      throw;
    }
    auto panel = panel_door::disk_panel(file);
    stem = panel.stem;
    // A panel without an entry leaves script empty, and the check below turns that into
    // not_parameterizable.
    if (panel.entry) {
      script = core::json_str(*panel.entry, "script");
      entry = core::json_str(*panel.entry, "entry", "main");
    }
  }
  if (script.empty()) throw Error("not_parameterizable", "该面板不可参数化（没有对应脚本）", 404);
  Json context{{"stem", stem}};
  // Only these keys of the body reach the context. A key that is present with null is copied as
  // null.
  for (const char* k : {"gid", "label", "overrides", "scope", "target", "canvas"})
    if (body.contains(k)) context[k] = body[k];

  ai_bridge::RequestTarget target{agent, body_text(body, "model"), body_text(body, "endpoint")};
  try {
    // Without a "connection" in the body the target comes back as it was built. With one, the
    // agent may change, which is why agent is assigned again below before it is used for the run,
    // the log and telemetry.
    target = ai_bridge::resolve_request_connection(body, target);
  } catch (const std::invalid_argument&) {
    throw run_refusal("connection 必须是字符串");
  }
  agent = target.agent;

  ai_bridge::RunArgs a;
  a.agent = agent;
  a.script = script;
  a.user_prompt = prompt;
  a.figures_dir = ctx->path;
  a.context = context;
  a.model = target.model;
  a.endpoint = target.endpoint;
  a.effort = body_text(body, "effort");
  a.endpoint_id = target.endpoint_id;
  a.client_request_id = rid;
  const std::string pj = ctx->id;
  a.on_event = ai_bridge::project_events(pj, rid);
  // ctx is captured by value, so the callback does not depend on this stack frame.
  a.on_changed = [ctx](const std::string& changed) { return ai_render_hooks::after_ai_change(ctx, changed); };
  a.task_hooks = ai_render_hooks::task_hooks(ctx, script, entry);
  std::string sid;
  try {
    sid = ai_bridge::run(a);
  } catch (const ai_bridge::DuplicateRequest& d) {
    // find_request above and the registration inside run are separate steps, so an identical
    // request can get in between. This catch gives the later one the session of the first, just as
    // the early lookup does.
    return answer_deduped(res, d.sid, Json(script));
  } catch (const agenterror::AgentError& e) {
    log::warning(RUN_LOG, "AI 任务被拒: %s (%s)", agent, e.code());
    throw;
  } catch (const Error&) {
    // Stands ahead of the runtime_error handler so that an Error keeps its own code and status and
    // is not rewrapped as ai_start_failed with 500.
    throw;
  } catch (const std::runtime_error& e) {
    log::warning(RUN_LOG, "AI 任务启动失败: %s", std::string(e.what()));
    throw Error("ai_start_failed", e.what(), 500, Json{{"reason", e.what()}});
  }
  log::info(RUN_LOG, "AI 会话 %s 已启动", sid);
  // The session is already running here. An exception let out of this block would make api_ai_run
  // answer 503 for a start that succeeded, so it is swallowed.
  try {
    telemetry::capture("ai_assistant_invoked", Json{{"agent", agent == "codex" || agent == "claude" ? agent : "other"}});
  } catch (const std::exception&) {
  }
  res.set_json(Json{{"session", sid}, {"script", script}});
}

// Wraps run_impl and sorts its outcome in three: success, unclear after a spawn, and refusal. Only
// in the last case may the pending submission be deleted, because only then is it certain that no
// child ran.
void api_ai_run(Request& req, Response& res) {
  const Json body = run_body_of(req);
  const Json& rid_v = core::json_at(body, "client_request_id");
  // An invalid id counts as none here. run_impl refuses the request, and there is no pending row
  // to delete for it.
  const std::optional<std::string> rid =
      rid_v.is_string() && requestid::valid(rid_v.get_ref<const std::string&>()) ? std::optional(rid_v.get<std::string>())
                                                                                 : std::nullopt;
  // Must come before run_impl: a mark left set by an earlier request would turn a plain refusal
  // into a 503.
  ai_bridge::reset_spawn_mark();
  std::exception_ptr failure;
  try {
    run_impl(body, res);
  } catch (...) {
    // Kept instead of handled in place, since what to do depends on the spawn mark, and an error
    // status without an exception takes the same path.
    failure = std::current_exception();
  }
  if (!failure && res.status < 400) return;
  if (ai_bridge::spawn_started()) {
    std::string what = "status " + std::to_string(res.status);
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        // The type name goes to the log and not the message text.
        what = typeid(e).name();
      } catch (...) {
        what = "unknown";
      }
    }
    log::error(RUN_LOG, "AI 请求启动后出错，状态无法确认: %s", what);
    // Discards whatever run_impl had already written, so that the 503 does not carry parts of
    // another answer.
    res = Response{};
    return answer_unresolved(res);
  }
  // The history refused to record the start (held by another program, or
  // not writable): nothing started, and its pending row cannot go now
  // either; the page asks about it later.
  if (failure) {
    try {
      // Rethrown just to sort it by type. The two history errors leave the function from here; any
      // other is swallowed by the last handler, while failure still holds it for the rethrow at
      // the end.
      std::rethrow_exception(failure);
    } catch (const ai_history::HistoryBusy&) {
      throw;
    } catch (const ai_history::HistoryReadOnly&) {
      throw;
    } catch (...) {
    }
  }
  if (rid) {
    try {
      // Happens before the refusal is sent. If the row cannot be deleted, the answer becomes 503,
      // because a refusal would contradict a pending row that still exists.
      ai_history::drop_rejected_pending(http::require_project().string(), *rid);
    } catch (const std::exception& e) {
      log::warning(RUN_LOG, "被拒请求的待确认记录删不掉: %s", std::string(e.what()));
      res = Response{};
      return answer_unresolved(res);
    }
  }
  if (failure) std::rethrow_exception(failure);
}

void get_capabilities(Request& req, Response& res) {
  // Case and surrounding blanks do not matter: " TRUE " refreshes as "1" does, and any other text
  // uses the cached table.
  const std::string r = core::to_lower_ascii(core::trim(req.param("refresh")));
  Json caps = ai_bridge::capabilities(r == "1" || r == "true" || r == "yes");
  // caps is this request's own copy, so the keys added here do not enter the cached table.
  caps["taf_enabled"] = ai_figure_edit::enabled();
  const auto& fix_available = installed_fix_available();
  // set_fix_available has to be called before this route is served; until then the function is
  // empty and calling it would throw bad_function_call.
  if (!fix_available) throw std::logic_error("ai_fix_available has no source");
  caps["ai_fix_available"] = fix_available();
  res.set_json(caps);
  http::no_store(res);
}

void put_convert_unsandboxed(Request&, Response& res) {
  res.set_json(Json{{"error", "只有 Windows 上才有这个设置"}, {"code", "convert_unsandboxed_windows_only"}}, 400);
  http::no_store(res);
}

void get_request(Request& req, Response& res) {
  const std::string rid = req.args.at("request_id");
  if (!requestid::valid(rid)) throw run_refusal("请求 id 不合格");
  auto hit = ai_bridge::find_request(run_project_key(), rid);
  if (!hit) throw Error("ai_request_not_found", "后端没有登记过这个请求", 404);
  res.set_json(*hit);
  http::no_store(res);
}

void get_changes(Request& req, Response& res) {
  const std::string project = run_project_key();
  const std::string since = core::trim(req.param("since"));
  // The first call has no revision yet. It gets the current head and no sessions, and that head is
  // what the client sends as since afterwards.
  if (since.empty()) {
    res.set_json(Json{{"head", ai_history::head_rev()}, {"more", false}, {"sessions", Json::array()}});
  } else {
    long long v = -1;
    auto [p, ec] = std::from_chars(since.data(), since.data() + since.size(), v);
    // The number must fill the whole text, so "12a" is refused. "-3" parses and is refused by the
    // sign test, and an overflow is reported through ec.
    if (ec != std::errc() || p != since.data() + since.size() || v < 0) throw run_refusal("since 不合格");
    res.set_json(ai_bridge::changes(project, v));
  }
  http::no_store(res);
}

void get_session(Request& req, Response& res) {
  auto view = ai_bridge::get(req.args.at("sid"));
  if (!view) throw Error("ai_session_not_found", "会话不存在", 404);
  res.set_json(*view);
  http::no_store(res);
}

void post_revert(Request& req, Response& res) {
  const Json body = run_body_of(req);
  const Json& confirm = core::json_at(body, "confirm_unverified");
  try {
    // Only the literal true confirms; "true" as a string, 1 or an absent key counts as
    // unconfirmed.
    res.set_json(ai_bridge::revert(req.args.at("sid"), confirm.is_boolean() && confirm.get<bool>()));
  } catch (const Error&) {
    throw;
  } catch (const std::runtime_error& e) {
    throw Error("ai_revert_failed", e.what(), 400, Json{{"reason", e.what()}});
  }
}

void post_cancel(Request& req, Response& res) {
  res.set_json(ai_bridge::cancel_detailed(req.args.at("sid"), run_project_key()));
}

void post_dependencies(Request& req, Response& res) {
  auto parsed = req.json();
  // Unlike run and revert, this route refuses a body that is not an object, as an action is
  // required.
  if (!parsed || !parsed->is_object()) throw run_refusal("请求体必须是对象");
  const std::string action = core::json_str(*parsed, "action");
  const Json& digest = core::json_at(*parsed, "impact_digest");
  // An install needs the digest of the plan the user saw; a replan does without, and a digest sent
  // with it is ignored below.
  const bool ok = (action == "install" && digest.is_string() && !digest.get_ref<const std::string&>().empty()) ||
                  action == "replan";
  if (!ok) throw run_refusal("action 不合格");
  auto ctx = http::current_ctx();
  const std::string pj = ctx->id;
  ai_bridge::ResumeArgs a;
  // Install only what the card the user saw would install; a new plan
  // installs nothing unconfirmed.
  a.resolve = convertrunner::resolve_hook(action == "install" ? digest.get<std::string>() : "");
  a.on_changed = [ctx](const std::string& changed) { return ai_render_hooks::after_ai_change(ctx, changed); };
  a.on_event = [pj](const std::string& name, const Json& payload) {
    // The payload is const, so the project id goes into a copy. It replaces a "pj" already there.
    Json p = payload;
    p["pj"] = pj;
    http::sse_publish(name, p);
  };
  const std::string sid = ai_bridge::resume_figure_edit(req.args.at("sid"), run_project_key(), a);
  // 202, because the session goes on after this answer. The id is the one resume_figure_edit
  // returned.
  res.set_json(Json{{"session", sid}}, 202);
}

void post_discard(Request& req, Response& res) {
  ai_bridge::discard_held_figure_edit(req.args.at("sid"), run_project_key());
  res.set_json(Json{{"ok", true}});
}

}  // namespace

// "changes" would also fit the <sid> pattern, so its literal route is registered ahead of the
// general one; keep that order.
void register_ai_run_routes(http::App& app) {
  app.get("/api/ai/capabilities", get_capabilities);
  app.route("PUT", "/api/ai/convert-unsandboxed", put_convert_unsandboxed);
  app.post("/api/ai/run", api_ai_run);
  app.get("/api/ai/requests/<request_id>", get_request);
  app.get("/api/ai/sessions/changes", get_changes);
  app.get("/api/ai/sessions/<sid>", get_session);
  app.post("/api/ai/sessions/<sid>/revert", post_revert);
  app.post("/api/ai/sessions/<sid>/dependencies", post_dependencies);
  app.post("/api/ai/sessions/<sid>/dependencies/discard", post_discard);
  app.post("/api/ai/sessions/<sid>/cancel", post_cancel);
}

namespace {
// Read by get_capabilities without a lock, so it has to be set before requests are served.
std::function<bool()> g_fix_available;
}  // namespace

void set_fix_available(std::function<bool()> available) { g_fix_available = std::move(available); }

// Returns a reference to an empty function while nothing is installed; callers test it before
// calling.
const std::function<bool()>& installed_fix_available() { return g_fix_available; }

}  // namespace quorvel::ai
