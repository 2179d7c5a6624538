// The data remap routes: the rules of the bound project, a link from the
// missing-data dialog, a removal. A change stops the work that depends on
// the rules and tells the windows before the answer goes out.
#include "core/error.h"
#include "core/log.h"
#include "quorvel/http/app.h"
#include "quorvel/http/bodyfields.h"
#include "quorvel/inputs/inputremap.h"
#include "quorvel/inputs/remapchange.h"
#include "quorvel/inputs/routes.h"
#include "quorvel/project/open/context.h"
#include "quorvel/base/logsafe.h"

namespace quorvel::http {

namespace {

constexpr const char* LOGGER = "quorvel.inputremap";

// The body of a change: a JSON object; anything else is refused with the
// JSON error every other route answers, never an HTML page.
Json change_body(const Request& req) {
  auto j = req.json();
  if (!j || !j->is_object()) throw Error("bad_request", "请求体需要是一个 JSON 对象", 400, Json::object());
  return std::move(*j);
}

void get_remap(Request&, Response& res) {
  ProjectPtr ctx = current_ctx();
  res.set_json(Json{{"ok", true}, {"input_remap", inputremap::state(ctx->path)}});
}

void post_remap(Request& req, Response& res) {
  ProjectPtr ctx = current_ctx();
  const Json body = change_body(req);
  auto [rule, state] = inputremap::link(ctx->path, field(body, "requested"), field(body, "chosen"),
                                        field(body, "chosen_kind"));
  remapchange::stop_remap_dependent_work(ctx->path);
  remapchange::publish_remap_changed(ctx, "added", state["generation"].get<long long>());
  log::info(LOGGER, "记下改指规则（%s）", logsafe::known(rule["kind"].get<std::string>(), {"file", "dir"}));
  res.set_json(Json{{"ok", true}, {"rule", rule}, {"input_remap", state}});
}

void delete_remap(Request& req, Response& res) {
  ProjectPtr ctx = current_ctx();
  const Json body = change_body(req);
  const Json kind = field(body, "kind", "");
  const Json from = field(body, "from", "");
  const std::string kind_text = kind.is_string() ? kind.get<std::string>() : (kind.is_null() ? "" : core::dump_compact(kind));
  Json state = inputremap::remove_rule(ctx->path, kind_text, from.is_string() ? from.get<std::string>() : "");
  remapchange::stop_remap_dependent_work(ctx->path);
  remapchange::publish_remap_changed(ctx, "removed", state["generation"].get<long long>());
  res.set_json(Json{{"ok", true}, {"input_remap", state}});
}

}  // namespace

void register_remap_routes(App& app) {
  app.get("/api/engine/input-remap", get_remap);
  app.post("/api/engine/input-remap", post_remap);
  app.route("DELETE", "/api/engine/input-remap", delete_remap);
}

}  // namespace quorvel::http
