// The agent settings, install and sign-in routes of the settings page:
// switch an agent on or off, point it at an executable, install or update
// it, and start and follow its official sign-in. Each route is one call
// into the bridge's agent flows; no request field but the one executable
// path (validated like a discovered candidate) reaches them.
#include "quorvel/ai/routes.h"

#include "core/json.h"
#include "quorvel/ai/sessions/bridge.h"
#include "quorvel/http/app.h"

namespace quorvel::ai {

namespace {

using core::Json;
using http::Request;
using http::Response;


// A value as Python's str() writes it, for the executable path setting.
std::string as_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  return v.dump();
}

void patch_agent(Request& req, Response& res) {
  auto parsed = req.json();
  const Json body = parsed && parsed->is_object() ? *parsed : Json::object();
  const std::string agent = req.args.at("agent_id");
  Json doc = ai_bridge::capabilities();
  if (body.contains("path_override")) {
    const Json& p = body["path_override"];
    doc = ai_bridge::set_agent_path_override(agent, p.is_null() ? std::nullopt : std::optional<std::string>(as_text(p)));
  }
  if (body.contains("enabled")) doc = ai_bridge::set_agent_enabled(agent, core::truthy(body["enabled"]));
  res.set_json(doc);
  no_store(res);
}

void install_agent(Request& req, Response& res) { res.set_json(ai_bridge::start_install(req.args.at("agent_id"))); }

void update_agent(Request& req, Response& res) { res.set_json(ai_bridge::start_cli_update(req.args.at("agent_id"))); }

void install_state(Request& req, Response& res) {
  const std::string agent = req.args.at("agent_id");
  ai_bridge::require_agent(agent);
  res.set_json(ai_bridge::install_status(agent));
  no_store(res);
}

void login_agent(Request& req, Response& res) {
  res.set_json(ai_bridge::start_login(req.args.at("agent_id")));
  no_store(res);
}

void login_state(Request& req, Response& res) {
  res.set_json(ai_bridge::login_status(req.args.at("agent_id")));
  no_store(res);
}

}  // namespace

void register_ai_agent_routes(http::App& app) {
  app.route("PATCH", "/api/ai/agents/<agent_id>", patch_agent);
  app.post("/api/ai/agents/<agent_id>/install", install_agent);
  app.post("/api/ai/agents/<agent_id>/update", update_agent);
  app.get("/api/ai/agents/<agent_id>/install", install_state);
  app.post("/api/ai/agents/<agent_id>/login", login_agent);
  app.get("/api/ai/agents/<agent_id>/login", login_state);
}

}  // namespace quorvel::ai
