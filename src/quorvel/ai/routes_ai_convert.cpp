// The conversion routes. The conversion target callback: the `fix-mcp`
// child of a conversion session posts the agent's whole new script here,
// with the session's token in X-Quorvel-Convert-Token (the session guard
// admits it without a cookie only for a valid token); the write grant
// decides the path and judges the token.
#include "quorvel/ai/routes.h"

#include "core/json.h"
#include "quorvel/ai/convertwrite.h"
#include "quorvel/http/app.h"

namespace quorvel::ai {

namespace {

using core::Json;
using http::Request;
using http::Response;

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

void register_ai_convert_routes(http::App& app) { app.post("/api/ai/convert/<sid>/target", post_target); }

}  // namespace quorvel::ai
