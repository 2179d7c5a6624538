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
#include "quorvel/ai/ai_bridge.h"
#include "quorvel/ai/ai_convert_candidates.h"
#include "quorvel/ai/ai_render_hooks.h"
#include "quorvel/ai/convertwrite.h"
#include "quorvel/deprepair/convertdeps.h"
#include "quorvel/http/app.h"
#include "quorvel/http/errors.h"
#include "quorvel/project/context.h"

namespace quorvel::ai {

namespace {

using core::Json;
using http::Request;
using http::Response;

const char* const CONVERT_LOG = "quorvel.ai_convert";
// The preview is shown only as an image: opened as a document it runs no
// script.
const char* const CONVERT_PREVIEW_CSP = "sandbox; default-src 'none'; style-src 'unsafe-inline'; img-src data:";

// A conversion refusal as {error: code, code, params: {}} with its status.
http::Handler convert_answering(void (*handler)(Request&, Response&)) {
  return [handler](Request& req, Response& res) {
    try {
      handler(req, res);
    } catch (const ai_convert::ConvertError& e) {
      res = Response{};
      res.set_json(Json{{"error", e.code()}, {"code", e.code()}, {"params", Json::object()}}, e.status());
    }
  };
}

// The resolved figures folder of the request's project (no_project 409
// without one).
std::string convert_project_of() { return ai_convert::project_key(http::require_project()); }

const std::string& convert_sid_of(const Request& req) { return req.args.at("sid"); }

void convert_get_status(Request& req, Response& res) {
  res.set_json(ai_convert::status(convert_sid_of(req), convert_project_of()));
  http::no_store(res);
}

void convert_get_preview(Request& req, Response& res) {
  res.body = ai_convert::preview_svg(convert_sid_of(req), convert_project_of());
  res.content_type = "image/svg+xml";
  http::no_store(res);
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Content-Security-Policy", CONVERT_PREVIEW_CSP);
}

void convert_post_adopt(Request& req, Response& res) {
  auto ctx = http::current_ctx();
  Json out = ai_convert::adopt(convert_sid_of(req), convert_project_of());
  const std::string script = out["script"].get<std::string>();
  out["refresh"] = ai_bridge::refresh_outcome(
      [ctx](const std::string& changed) { return ai_render_hooks::after_ai_change(ctx, changed); }, script, true);
  res.set_json(out);
}

void convert_post_discard(Request& req, Response& res) { res.set_json(ai_convert::discard(convert_sid_of(req), convert_project_of())); }

void convert_post_dependencies(Request& req, Response& res) {
  auto body = req.json();
  if (!body || !body->is_object()) throw http::HttpAbort{400};
  const Json& action = core::json_at(*body, "action");
  const Json& digest = core::json_at(*body, "impact_digest");
  const bool install = action == "install" && digest.is_string() && !digest.get<std::string>().empty();
  if (!install && action != "replan") throw http::HttpAbort{400};
  ai_convert::load_meta(convert_sid_of(req), convert_project_of());
  throw http::MissingPiece("convert_resume_unavailable", "依赖决定后继续转换");
}

void convert_get_auto_install_envs(Request&, Response& res) {
  res.set_json(Json{{"envs", convertdeps::consented_envs()}});
  http::no_store(res);
}

void convert_post_auto_install_revoke(Request& req, Response& res) {
  auto body = req.json();
  const Json& key = body && body->is_object() ? core::json_at(*body, "key") : Json();
  if (!key.is_string() || key.get<std::string>().empty()) throw http::HttpAbort{400};
  if (convertdeps::revoke(key.get<std::string>())) log::info(CONVERT_LOG, "已撤销一个环境的自动安装许可");
  res.set_json(Json{{"envs", convertdeps::consented_envs()}});
}

void post_target(Request& req, Response& res) {
  auto body = req.json();
  if (!body || !body->is_object()) throw http::HttpAbort{400};
  try {
    res.set_json(convertwrite::write(req.args.at("sid"), req.header("X-Quorvel-Convert-Token"),
                                     core::json_at(*body, "content")));
    res.set_header("Cache-Control", "no-store");
  } catch (const convertwrite::Forbidden&) {
    res.set_json(Json{{"error", "convert_tool_forbidden"}, {"code", "convert_tool_forbidden"}}, 403);
  }
}

}  // namespace

void register_ai_convert_routes(http::App& app) {
  // The fixed paths first: they take precedence over a session of that name.
  app.get("/api/ai/convert/auto-install-envs", convert_get_auto_install_envs);
  app.post("/api/ai/convert/auto-install-envs/revoke", convert_post_auto_install_revoke);
  app.get("/api/ai/convert/<sid>", convert_answering(convert_get_status));
  app.get("/api/ai/convert/<sid>/preview.svg", convert_answering(convert_get_preview));
  app.post("/api/ai/convert/<sid>/adopt", convert_answering(convert_post_adopt));
  app.post("/api/ai/convert/<sid>/discard", convert_answering(convert_post_discard));
  app.post("/api/ai/convert/<sid>/dependencies", convert_answering(convert_post_dependencies));
  app.post("/api/ai/convert/<sid>/target", post_target);
}

}  // namespace quorvel::ai
