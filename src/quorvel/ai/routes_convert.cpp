// The conversion routes. A candidate's status and SVG preview for the
// comparison view, its adoption (the new script created beside the
// original, then the refresh after an AI change) and its discard; the
// environments that may install packages for converted scripts without
// asking, and their revocation. The conversion target callback: the
// `fix-mcp` child of a conversion session posts the agent's whole new
// script here, with the session's token in X-Quorvel-Convert-Token (the
// session guard admits it without a cookie only for a valid token); the
// write grant decides the path and judges the token.
#include "quorvel/ai/routes.h"

#include "core/json.h"
#include "core/log.h"
#include "quorvel/ai/agents/agenterror.h"
#include "quorvel/ai/convert/convert_candidates.h"
#include "quorvel/ai/convert/convert_resume.h"
#include "quorvel/ai/convert/convertcontext.h"
#include "quorvel/ai/convert/convertwrite.h"
#include "quorvel/ai/figure/render_hooks.h"
#include "quorvel/ai/history/requestid.h"
#include "quorvel/ai/sessions/bridge.h"
#include "quorvel/ai/tasks/convertrunner.h"
#include "quorvel/base/envpaths.h"
#include "quorvel/deprepair/convertdeps.h"
#include "quorvel/http/app.h"
#include "quorvel/http/errors.h"
#include "quorvel/project/open/context.h"
#include "quorvel/project/registry/sourcelang.h"

#include <set>
#include <thread>

#include <pthread.h>

namespace quorvel::ai {

namespace {

using core::Json;
using http::Request;
using http::Response;
namespace fs = std::filesystem;

// Translates requests about script conversions into calls on the conversion and session code, and
// keeps no state of its own between requests. A start request passes its body checks, then its
// file checks, then the choice of connection, and only then is a session run. Later requests name
// that session by its id, and most pair it with the key of the open project. Resuming after a
// dependency decision hands the work to a detached thread and answers at once, so the page follows
// progress through the status route.
const char* const CONVERT_LOG = "quorvel.ai_convert";
// The preview is shown only as an image: opened as a document it runs no
// script.
const char* const CONVERT_PREVIEW_CSP = "sandbox; default-src 'none'; style-src 'unsafe-inline'; img-src data:";

// A conversion refusal as {error: code, code, params: {}} with its status.
http::Handler convert_answering(http::Handler handler) {
  // The handler is captured by value because the returned closure is called long after
  // registration. Only ConvertError is turned into an answer here; any other exception passes
  // through to the caller.
  return [handler](Request& req, Response& res) {
    try {
      handler(req, res);
    } catch (const ai_convert::ConvertError& e) {
      // A handler may have set a body or headers before it threw, so the refusal starts from a
      // fresh response.
      res = Response{};
      res.set_json(Json{{"error", e.code}, {"code", e.code}, {"params", Json::object()}}, e.status);
    }
  };
}

// The resolved figures folder of the request's project (no_project 409
// without one).
std::string convert_project_of() { return ai_convert::project_key(http::require_project()); }

const std::string& convert_sid_of(const Request& req) { return req.args.at("sid"); }

// Accepted values of `library` for a Python source. The match is exact, so "pillow" passes and
// "Pillow" is refused with 400.
const std::set<std::string> LIBRARIES = {"pillow", "opencv", "imageio", "skimage", "plotly", "root", "svg"};

// The history prompt and the envelope's intent of a conversion.
std::string request_label(const std::string& language, const std::optional<std::string>& library) {
  // For R and MATLAB the language is the label and the library is ignored; for Python the library
  // is the label. So "r" gives （R） and "python" with "plotly" gives （plotly）.
  const std::string what = language == "r" ? "R" : language == "matlab" ? "MATLAB" : library.value_or("");
  return "生成可编辑的 Matplotlib 版本（" + what + "）";
}

// Only a JSON string counts: a number, null or object yields nothing. An empty string is kept, so
// callers that treat empty as absent wrap this in nonempty.
std::optional<std::string> text_field(const Json& body, const char* key) {
  const Json& v = core::json_at(body, key);
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

std::optional<std::string> nonempty(std::optional<std::string> v) {
  if (v && v->empty()) return std::nullopt;
  return v;
}

// Both sides are canonicalised before they are compared; otherwise a symbolic link in just one of
// them would give a path full of "..". With root /p and file /p/sub/x.py the result is sub/x.py,
// with forward slashes.
std::string rel_inside(const fs::path& root, const fs::path& resolved) {
  std::error_code ec;
  return fs::weakly_canonical(resolved, ec).lexically_relative(fs::weakly_canonical(root, ec)).generic_string();
}

// Starts a conversion session. Checks run from cheap to costly: switch, body fields, script on
// disk, references, connection. Malformed fields throw a plain 400, while problems the page can
// explain are answered with a code and params. Nothing is started before the call to run, so an
// earlier refusal leaves no session behind.
void convert_start(const http::App& app, Request& req, Response& res) {
  if (!ai_convert::enabled())
    return res.set_json(Json{{"error", "convert_disabled"}, {"code", "convert_disabled"}, {"params", Json::object()}},
                        404);
  auto parsed = req.json();
  if (!parsed || !parsed->is_object()) throw http::HttpAbort{400};
  // This and the field references below point into `parsed`, which therefore has to live until the
  // end of the function.
  const Json& body = *parsed;
  const Json& script_v = core::json_at(body, "script");
  const std::string language = core::json_str(body, "source_language", "python");
  const Json& library_v = core::json_at(body, "library");
  const Json& agent_v = core::json_at(body, "agent");
  const Json& rid_v = core::json_at(body, "client_request_id");
  if (!script_v.is_string() || (language != "python" && language != "r" && language != "matlab"))
    throw http::HttpAbort{400};
  const std::string script = script_v.get<std::string>();
  std::optional<std::string> library;
  if (language == "python") {
    // The length test comes first because size() - 3 would wrap around for a shorter name and make
    // compare throw. "a.py" is compared from position 1.
    if (script.size() < 3 || script.compare(script.size() - 3, 3, ".py") != 0 || !library_v.is_string() ||
        !LIBRARIES.count(library_v.get<std::string>()))
      throw http::HttpAbort{400};
    library = library_v.get<std::string>();
  } else if (!library_v.is_null()) {
    // A library only has meaning for a Python source, so R and MATLAB requests must leave it out
    // or send null.
    throw http::HttpAbort{400};
  }
  if (!agent_v.is_null() && !agent_v.is_string()) throw http::HttpAbort{400};
  std::optional<std::string> rid;
  // The request id is optional, but one that is sent has to be valid: a malformed id is refused
  // rather than dropped, since the caller relies on it to recognise a repeated request.
  if (!rid_v.is_null()) {
    if (!rid_v.is_string() || !requestid::valid(rid_v.get<std::string>())) throw http::HttpAbort{400};
    rid = rid_v.get<std::string>();
  }

  auto ctx = http::current_ctx();
  const fs::path root = http::require_project();
  const auto resolved = envpaths::contained_path(root, script);
  std::error_code ec;
  if (!resolved || !fs::is_regular_file(*resolved, ec))
    return res.set_json(Json{{"error", "script_not_found"}, {"code", "script_not_found"}, {"params", {{"script", script}}}},
                        404);
  // R and MATLAB files are checked against the language detected from the file itself. Python is
  // left out here because its .py ending was already required above.
  if (language != "python" && sourcelang::detect_file(*resolved) != language)
    return res.set_json(Json{{"error", "convert_source_language_mismatch"},
                             {"code", "convert_source_language_mismatch"},
                             {"params", {{"script", script}}}},
                        400);
  // From here on the script is named by its canonical project path, not by the caller's spelling,
  // so "./a.py" and "a.py" both become "a.py".
  const std::string rel = rel_inside(root, *resolved);
  std::vector<std::string> references;
  try {
    references = convertcontext::selected_paths(root, core::json_at(body, "reference_files"));
  } catch (const convertcontext::ReferenceInvalid&) {
    return res.set_json(Json{{"error", "convert_reference_invalid"},
                             {"code", "convert_reference_invalid"},
                             {"params", Json::object()}},
                        400);
  }
  std::optional<std::string> original;
  // A path sent by the caller settles the question: if it is not a regular file inside the
  // project, the original stays unset, the request still goes on, and no sibling is looked up.
  // Only R and MATLAB sources without a path fall back to the sibling search.
  if (auto path = nonempty(text_field(body, "path"))) {
    const auto p = envpaths::contained_path(root, *path);
    if (p && fs::is_regular_file(*p, ec)) original = rel_inside(root, *p);
  } else if (language != "python") {
    if (auto sibling = ai_convert::sibling_original(*resolved))
      if (auto p = envpaths::contained_path(root, *sibling)) original = rel_inside(root, *p);
  }

  // Without an agent the target defaults to codex. An empty model counts as absent, but an empty
  // endpoint string is passed on as it is, distinct from a missing one.
  ai_bridge::RequestTarget target{agent_v.is_string() ? agent_v.get<std::string>() : std::string("codex"),
                                  nonempty(text_field(body, "model")), text_field(body, "endpoint")};
  try {
    // The resolved target replaces the one built above, so the run arguments below must read
    // agent, model and endpoint from `target` and not from the body.
    target = ai_bridge::resolve_request_connection(body, target);
  } catch (const std::invalid_argument&) {
    throw http::HttpAbort{400};
  }

  ai_bridge::RunArgs a;
  a.agent = target.agent;
  a.script = rel;
  a.user_prompt = request_label(language, library);
  a.figures_dir = ctx->path;
  a.model = target.model;
  a.effort = nonempty(text_field(body, "effort"));
  a.endpoint_id = target.endpoint_id;
  a.endpoint = target.endpoint;
  a.client_request_id = rid;
  const std::string pj = ctx->id;
  a.on_event = ai_bridge::project_events(pj, rid);
  ai_bridge::ConvertRequest conv;
  conv.library = library;
  conv.source_language = language;
  conv.original_rel = original;
  conv.reference_files = references;
  conv.runner = convertrunner::make_runner(ctx, rel);
  conv.deps = convertrunner::ensure_hook();
  // The port this server listens on, handed over for the session's callback.
  conv.callback_port = app.port();
  a.convert = conv;
  std::string sid;
  try {
    sid = ai_bridge::run(a);
  } catch (const ai_bridge::DuplicateRequest& d) {
    // A repeated request id is not an error: the answer names the session that already exists and
    // marks it as deduped, so a retry by the page starts no second conversion.
    return res.set_json(Json{{"session", d.sid}, {"script", rel}, {"deduped", true}});
  } catch (const ai_convert::ConvertError& e) {
    // Logged here for the agent and script, then rethrown so that convert_answering builds the
    // refusal.
    log::warning(CONVERT_LOG, "转换未能开始: %s %s (%s)", a.agent, rel, e.code);
    throw;
  } catch (const agenterror::AgentError&) {
    // This handler and the next pass coded errors on unchanged. They have to stay ahead of the
    // runtime_error handler, which would otherwise replace the code of any such error derived from
    // it with ai_start_failed.
    throw;
  } catch (const Error&) {
    throw;
  } catch (const std::runtime_error& e) {
    log::warning(CONVERT_LOG, "转换会话启动失败: %s", std::string(e.what()));
    throw Error("ai_start_failed", e.what(), 500, Json{{"reason", e.what()}});
  }
  log::info(CONVERT_LOG, "转换会话 %s 已启动", sid);
  res.set_json(Json{{"session", sid}, {"script", rel}});
}

void convert_get_status(Request& req, Response& res) {
  res.set_json(ai_convert::status(convert_sid_of(req), convert_project_of()));
  http::no_store(res);
}

void convert_get_preview(Request& req, Response& res) {
  // A refusal throws here, before any image header is set, and is answered as JSON by the wrapper.
  res.body = ai_convert::preview_svg(convert_sid_of(req), convert_project_of());
  res.content_type = "image/svg+xml";
  http::no_store(res);
  // Keeps the browser to the declared SVG type instead of guessing one from the content.
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Content-Security-Policy", CONVERT_PREVIEW_CSP);
}

void convert_post_adopt(Request& req, Response& res) {
  auto ctx = http::current_ctx();
  // Adoption comes first and throws when refused, so the refresh runs only for a script that was
  // really adopted. Its outcome is added to the same answer under `refresh`.
  Json out = ai_convert::adopt(convert_sid_of(req), convert_project_of());
  const std::string script = out["script"].get<std::string>();
  out["refresh"] = ai_bridge::refresh_outcome(
      [ctx](const std::string& changed) { return ai_render_hooks::after_ai_change(ctx, changed); }, script, true);
  res.set_json(out);
}

void convert_post_discard(Request& req, Response& res) { res.set_json(ai_convert::discard(convert_sid_of(req), convert_project_of())); }

// Continues a conversion that waits for a dependency decision. The request registers the resume,
// records the new state, builds the runner and hooks, and leaves the rest to a background thread.
void convert_post_dependencies(const http::App& app, Request& req, Response& res) {
  auto body = req.json();
  if (!body || !body->is_object()) throw http::HttpAbort{400};
  const Json& action = core::json_at(*body, "action");
  const Json& digest = core::json_at(*body, "impact_digest");
  // An install needs the digest of the plan the user saw. With action "install" and an empty
  // digest this is false, and the next line answers 400; "replan" needs no digest.
  const bool install = action == "install" && digest.is_string() && !digest.get<std::string>().empty();
  if (!install && action != "replan") throw http::HttpAbort{400};
  auto ctx = http::current_ctx();
  const std::string sid = convert_sid_of(req);
  // Stands outside the try block, so the registration is cancelled only for failures that come
  // after this call has returned.
  auto prepared = ai_convert::prepare_resume(sid, convert_project_of());
  const fs::path project = ctx->path;
  try {
    // The answer says `resuming`, and so does the record the page reads
    // next: a read before the job's first step would show the card again
    // and end the page's polling. A job that never starts is rolled back
    // by the next read.
    prepared.record = ai_convert::write_state(prepared.workspace, prepared.record, ai_convert::STATE_RESUMING);
    auto runner = convertrunner::make_runner(ctx, core::json_str(prepared.record, "script_rel"));
    // The user's click installs only the plan of the card it echoes; a new
    // plan decides afresh with the interpreter in force now.
    auto deps = install ? convertrunner::resolve_hook(digest.get<std::string>()) : convertrunner::ensure_hook();
    // A failure the missing packages had hidden is corrected once by the
    // first conversion's agent.
    const int port = app.port();
    // Captures the port by value because the correction may run on the background thread after
    // this request, and its references, are gone.
    ai_convert::Correct correct = [port](const ai_convert::CandidatePtr& cand, const std::string& note,
                                         const fs::path& root, const ai_convert::ResumeCancel& cancel) {
      return ai_bridge::correct_convert(cand, note, root, cancel, port);
    };
    // Everything the job uses is copied into the closure, since the thread outlives this function.
    // Creating the thread can itself throw, which is why it happens inside the try block.
    std::thread([sid, project, prepared, runner, deps, correct] {
      ::pthread_setname_np(::pthread_self(), "convert-resume");
      ai_convert::run_resume(sid, project, prepared, runner, deps, correct);
    }).detach();
  } catch (...) {
    // No job took over, so the registration is withdrawn before the error goes on; left in place,
    // it would outlast the failed request.
    ai_convert::cancel_registration(sid);
    throw;
  }
  // 202 because the work has only been accepted: its result shows up in later status reads.
  res.set_json(Json{{"session", sid}, {"state", ai_convert::STATE_RESUMING}}, 202);
}

void convert_get_auto_install_envs(Request&, Response& res) {
  res.set_json(Json{{"envs", convertdeps::consented_envs()}});
  http::no_store(res);
}

void convert_post_auto_install_revoke(Request& req, Response& res) {
  auto body = req.json();
  // The conditional produces a temporary in both branches, and binding it to a const reference
  // keeps it alive to the end of the function. A missing body leaves a null key, refused below.
  const Json& key = body && body->is_object() ? core::json_at(*body, "key") : Json();
  if (!key.is_string() || key.get<std::string>().empty()) throw http::HttpAbort{400};
  // Revoking a key that holds no consent is no error: nothing is logged and the current list is
  // still returned. The key itself stays out of the log.
  if (convertdeps::revoke(key.get<std::string>())) log::info(CONVERT_LOG, "已撤销一个环境的自动安装许可");
  res.set_json(Json{{"envs", convertdeps::consented_envs()}});
}

void post_target(Request& req, Response& res) {
  auto body = req.json();
  if (!body || !body->is_object()) throw http::HttpAbort{400};
  try {
    // Only `content` is taken from the body. The session comes from the URL and the token from the
    // header, so a path sent in the body has no effect.
    res.set_json(convertwrite::write(req.args.at("sid"), req.header("X-Quorvel-Convert-Token"),
                                     core::json_at(*body, "content")));
    res.set_header("Cache-Control", "no-store");
  } catch (const convertwrite::Forbidden&) {
    res.set_json(Json{{"error", "convert_tool_forbidden"}, {"code", "convert_tool_forbidden"}}, 403);
  }
}

}  // namespace

void register_ai_convert_routes(http::App& app) {
  // The handlers keep this pointer, so the app must stay at the same address while they can be
  // called. It also lets them ask for the port at request time instead of fixing it at
  // registration.
  const http::App* bound = &app;
  app.post("/api/ai/convert",
           convert_answering([bound](Request& req, Response& res) { convert_start(*bound, req, res); }));
  // The fixed paths first: they take precedence over a session of that name.
  app.get("/api/ai/convert/auto-install-envs", convert_get_auto_install_envs);
  app.post("/api/ai/convert/auto-install-envs/revoke", convert_post_auto_install_revoke);
  app.get("/api/ai/convert/<sid>", convert_answering(convert_get_status));
  app.get("/api/ai/convert/<sid>/preview.svg", convert_answering(convert_get_preview));
  app.post("/api/ai/convert/<sid>/adopt", convert_answering(convert_post_adopt));
  app.post("/api/ai/convert/<sid>/discard", convert_answering(convert_post_discard));
  app.post("/api/ai/convert/<sid>/dependencies", convert_answering([bound](Request& req, Response& res) {
             convert_post_dependencies(*bound, req, res);
           }));
  // Registered without convert_answering because the handler answers its own refusal with 403.
  app.post("/api/ai/convert/<sid>/target", post_target);
}

}  // namespace quorvel::ai
