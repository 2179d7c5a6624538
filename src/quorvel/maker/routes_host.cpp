// Host service routes: the engine's own update check and self-upgrade, the
// one-time reinstall notice, and the settings and front-end events of
// anonymous telemetry. In desktop mode the engine's updater is off
// entirely: the desktop shell updates the whole product.
#include "core/error.h"
#include "core/log.h"
#include "quorvel/maker/telemetry.h"
#include "quorvel/maker/installation.h"
#include "quorvel/maker/updater.h"
#include "quorvel/base/brand.h"
#include "quorvel/base/locate.h"
#include "quorvel/http/app.h"
#include "quorvel/maker/routes.h"
#include "quorvel/http/server.h"
#include "quorvel/base/logsafe.h"

#include <string>

namespace quorvel::http {

namespace {

constexpr const char* LOGGER = "quorvel.update";

// The body of a route that needs one: anything but JSON is the server's
// plain 400 page; JSON that is not an object counts as an empty object.
Json json_body(const Request& req) {
  auto j = req.json();
  if (!j) throw HttpAbort{400};
  return j->is_object() ? std::move(*j) : Json::object();
}

// A JSON value read as a truth value: false, null, 0, "" and empty
// containers are false, everything else true.
using core::truthy;

bool force_asked(const Request& req) {
  if (!req.has_param("force")) return false;
  const std::string f = req.param("force");
  return f == "1" || f == "true" || f == "yes";
}

// The fixed update answer of desktop mode; asks no one.
Json desktop_update_answer() {
  Json s = updater::settings();
  return Json{{"desktop", true},
              {"auto_check", false},
              {"auto_download", s.contains("auto_download") ? s["auto_download"] : Json(true)},
              {"update_available", false},
              {"current", installation::current_version()},
              {"repo_url", brand::REPO_URL},
              {"releases_url", brand::RELEASES_URL()}};
}

void register_update_routes(App& app) {
  app.get("/api/update/check", [](Request& req, Response& res) {
    if (desktop_mode()) {
      res.set_json(desktop_update_answer());
      return;
    }
    res.set_json(updater::check(force_asked(req)));
  });

  app.route("PATCH", "/api/update/settings", [](Request& req, Response& res) {
    Json body = json_body(req);
    Json patch = Json::object();
    if (body.contains("auto_download")) patch["auto_download"] = truthy(body["auto_download"]);
    if (!desktop_mode() && body.contains("auto_check")) patch["auto_check"] = truthy(body["auto_check"]);
    res.set_json(updater::set_settings(patch));
  });

  app.post("/api/update/apply", [](Request&, Response& res) {
    if (desktop_mode())
      throw Error("desktop_updater_disabled", "桌面版内不支持 pip 自升级，请更新桌面应用", 409);
    Json result = updater::apply_upgrade();
    const bool ok = result.value("ok", false);
    log::info(LOGGER, "升级 %s: %s", logsafe::known(ok ? "成功" : "失败", {"成功", "失败"}), result.value("command", std::string()));
    res.set_json(result, ok ? 200 : 500);
  });
}

void register_onboarding_routes(App& app) {
  app.get("/api/onboarding/reinstall", [](Request&, Response& res) {
    res.set_json(Json{{"reinstalled", locate::is_reinstall(locate::current())}});
  });
  app.post("/api/onboarding/reinstall/ack", [](Request&, Response& res) {
    res.set_json(Json{{"consumed", locate::consume(locate::current())}});
  });
}

void register_telemetry_routes(App& app) {
  app.get("/api/telemetry/settings", [](Request&, Response& res) { res.set_json(telemetry::public_settings()); });

  app.route("PATCH", "/api/telemetry/settings", [](Request& req, Response& res) {
    Json body = json_body(req);
    const Json consent = body.contains("consent") ? body["consent"] : Json();
    if (!consent.is_string() || (consent != telemetry::CONSENT_UNSET && consent != telemetry::CONSENT_ENABLED &&
                                 consent != telemetry::CONSENT_DISABLED))
      throw Error("invalid_consent", "consent 必须是 unset / enabled / disabled", 400);
    std::string source = "settings";
    if (body.contains("source") && (body["source"] == "first_run" || body["source"] == "settings"))
      source = body["source"].get<std::string>();
    telemetry::set_consent(consent.get<std::string>(), source);
    res.set_json(telemetry::public_settings());
  });

  app.post("/api/telemetry/event", [](Request& req, Response& res) {
    Json body = json_body(req);
    const Json event = body.contains("event") ? body["event"] : Json();
    Json properties = body.contains("properties") ? body["properties"] : Json();
    if (!truthy(properties)) properties = Json::object();
    if (!event.is_string() || !properties.is_object())
      throw Error("invalid_telemetry_event", "event 必须是字符串、properties 必须是对象", 400);
    const std::string name = event.get<std::string>();
    try {
      telemetry::validate(name, properties);
    } catch (const telemetry::InvalidEvent&) {
      throw Error("telemetry_rejected", "事件或属性不在白名单内", 400);
    }
    res.set_json(Json{{"accepted", telemetry::capture(name, properties)}});
  });
}

}  // namespace

void register_host_service_routes(App& app) {
  register_update_routes(app);
  register_onboarding_routes(app);
  register_telemetry_routes(app);
}

}  // namespace quorvel::http
