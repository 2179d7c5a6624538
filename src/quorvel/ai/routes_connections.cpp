// The AI connection and endpoint routes: save, delete, migrate, select and
// sign out endpoint records, an endpoint's live model list, key
// connections with their logins, and the device-code login flows. The
// record operations answer the capabilities measured afresh, so the page
// sees the new endpoints, connections and vendors at once. No answer holds
// a key, a token, a device code or a verifier.
#include "quorvel/ai/routes.h"

#include "core/json.h"
#include "core/strutil.h"
#include "quorvel/ai/connections/connections.h"
#include "quorvel/ai/connections/oauth.h"
#include "quorvel/ai/connections/providers.h"
#include "quorvel/ai/sessions/bridge.h"
#include "quorvel/http/app.h"

namespace quorvel::ai {

namespace {

using core::Json;
using http::Request;
using http::Response;


// The body as JSON whatever its content type; anything but an object
// counts as empty.
Json object_body(const Request& req) {
  auto j = req.json();
  if (!j || !j->is_object()) return Json::object();
  return std::move(*j);
}

// A record operation's failure: the message is the reason too.
[[noreturn]] void record_failure(const char* code, const std::string& message) {
  throw Error(code, message, 400, Json{{"reason", message}});
}

// The mended refusal of a base URL a key may not go to.
[[noreturn]] void url_refused(const ai_providers::UrlRefused& e) {
  throw Error("endpoint_invalid", "endpoint_invalid", 400, Json{{"reason", e.reason()}});
}

// A value of the body as text: a string as itself, null or absent as
// nothing, anything else in its JSON form; empty counts as absent.
std::optional<std::string> body_text_field(const Json& body, const char* key) {
  const Json& v = core::json_at(body, key);
  if (v.is_null()) return std::nullopt;
  std::string t = v.is_string() ? v.get<std::string>() : v.dump();
  if (t.empty()) return std::nullopt;
  return t;
}

void answer_capabilities(Response& res) {
  res.set_json(ai_bridge::capabilities(true));
  no_store(res);
}

[[noreturn]] void flow_not_found() { throw Error("oauth_flow_not_found", "登录流程不存在", 404); }

// ------------------------------------------------------------ endpoints

void put_endpoint(Request& req, Response& res) {
  Json body = object_body(req);
  if (core::trim(core::json_str(body, "label")).empty() && core::trim(core::json_str(body, "id")).empty())
    throw Error("name_missing", "缺少名称", 400);
  try {
    ai_providers::save(ai_providers::Record::read(body));
  } catch (const ai_providers::UrlRefused& e) {
    url_refused(e);
  } catch (const Error&) {
    throw;
  } catch (const std::exception& e) {
    record_failure("endpoint_save_failed", e.what());
  }
  answer_capabilities(res);
}

void delete_endpoint(Request& req, Response& res) {
  ai_providers::delete_provider(req.args.at("pid"));
  answer_capabilities(res);
}

void migrate_endpoint(Request& req, Response& res) {
  try {
    ai_providers::migrate(req.args.at("pid"));
  } catch (const Error&) {
    throw;
  } catch (const std::exception& e) {
    record_failure("endpoint_invalid", e.what());
  }
  answer_capabilities(res);
}

void logout_endpoint(Request& req, Response& res) {
  try {
    ai_oauth::logout(req.args.at("pid"));
  } catch (const Error&) {
    throw;
  } catch (const std::exception& e) {
    record_failure("endpoint_invalid", e.what());
  }
  answer_capabilities(res);
}

void select_endpoint(Request& req, Response& res) {
  Json body = object_body(req);
  const std::string agent = body_text_field(body, "agent").value_or("");
  try {
    ai_providers::set_active(agent, body_text_field(body, "id"));
  } catch (const Error&) {
    throw;
  } catch (const std::exception& e) {
    record_failure("endpoint_invalid", e.what());
  }
  answer_capabilities(res);
}

void endpoint_models(Request& req, Response& res) {
  Json body = object_body(req);
  const bool refresh = core::truthy(core::json_at(body, "refresh"));
  res.set_json(ai_providers::live_models(body_text_field(body, "id"), body_text_field(body, "base_url"),
                                         body_text_field(body, "api_key"), refresh));
  no_store(res);
}

// ------------------------------------------------------------ device-code login

std::optional<std::string> region_of(const Request& req) {
  auto j = req.json();
  if (!j || !j->is_object()) return std::nullopt;
  const Json& r = core::json_at(*j, "region");
  if (!r.is_string()) return std::nullopt;
  return r.get<std::string>();
}

void oauth_start(Request& req, Response& res) {
  res.set_json(ai_oauth::start(req.args.at("provider"), region_of(req)));
  no_store(res);
}

void oauth_flow(Request& req, Response& res) {
  Json v = ai_oauth::status(req.args.at("flow_id"));
  if (v.is_null()) flow_not_found();
  res.set_json(v);
  no_store(res);
}

void oauth_cancel(Request& req, Response& res) {
  Json v = ai_oauth::cancel(req.args.at("flow_id"));
  if (v.is_null()) flow_not_found();
  res.set_json(v);
  no_store(res);
}

// ------------------------------------------------------------ connections

void add_connection(Request& req, Response& res) {
  auto parsed = req.json();
  const Json body = parsed ? *parsed : Json(nullptr);
  std::pair<std::string, std::optional<std::string>> added;
  try {
    added = ai_connections::add_connection(body);
  } catch (const Error&) {
    throw;
  } catch (const ai_providers::UrlRefused& e) {
    url_refused(e);
  } catch (const std::exception& e) {
    record_failure("endpoint_save_failed", e.what());
  }
  ai_bridge::invalidate_capabilities();
  Json caps = ai_bridge::capabilities();
  Json connection = nullptr;
  for (const auto& c : core::json_at(caps, "connections"))
    if (core::json_str(c, "id") == added.first) connection = c;
  if (connection.is_object() && added.second && core::json_str(connection, "state") == "ready") {
    connection["state"] = "error";
    connection["error"] = *added.second;
  }
  res.set_json(Json{{"ok", true}, {"connection", connection}});
  no_store(res);
}

void delete_connection(Request& req, Response& res) {
  ai_connections::delete_connection(req.args.at("cid"));
  ai_bridge::invalidate_capabilities();
  res.set_json(Json{{"ok", true}});
}

void login_connection(Request& req, Response& res) {
  auto [kind, target] = ai_connections::login_target(req.args.at("cid"));
  Json out = {{"ok", true}};
  if (kind == "cli") {
    Json started = ai_bridge::start_login(target);
    for (auto it = started.begin(); it != started.end(); ++it) out[it.key()] = it.value();
  } else {
    Json flow = ai_oauth::start(target, region_of(req));
    out["flow_id"] = flow["flow_id"];
    out["flow"] = flow;
  }
  res.set_json(out);
  no_store(res);
}

}  // namespace

void register_ai_connection_routes(http::App& app) {
  app.route("PUT", "/api/ai/endpoints", put_endpoint);
  app.route("DELETE", "/api/ai/endpoints/<pid>", delete_endpoint);
  app.post("/api/ai/endpoints/<pid>/migrate", migrate_endpoint);
  app.post("/api/ai/endpoints/<pid>/logout", logout_endpoint);
  app.post("/api/ai/endpoints/active", select_endpoint);
  app.post("/api/ai/endpoints/models", endpoint_models);
  app.post("/api/ai/oauth/<provider>/start", oauth_start);
  app.get("/api/ai/oauth/flows/<flow_id>", oauth_flow);
  app.post("/api/ai/oauth/flows/<flow_id>/cancel", oauth_cancel);
  app.post("/api/ai/connections", add_connection);
  app.route("DELETE", "/api/ai/connections/<cid>", delete_connection);
  app.post("/api/ai/connections/<cid>/login", login_connection);
}

}  // namespace quorvel::ai
