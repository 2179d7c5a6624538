// The profile routes: the HTTP face of the global profile store. Style and
// publication rule profiles are listed, created, duplicated, updated under an
// expected revision, deleted, reset, exported and imported. Store errors
// answer {error, code} under their status, and a revision conflict adds
// `current`, the record as it stands on disk.
#include "core/strutil.h"
#include "quorvel/http/app.h"
#include "quorvel/publication/profiles.h"
#include "quorvel/publication/profilestore.h"
#include "quorvel/publication/routes.h"

namespace quorvel::publication {

using core::Json;
using http::Request;
using http::Response;
namespace ps = quorvel::profilestore;

namespace {

// Runs a route body and answers every store error in the one error form.
template <typename F>
void answer(Response& res, F&& body) {
  try {
    body();
  } catch (const ps::RevisionConflict& e) {
    Json out = e.payload();
    out["current"] = e.current();
    res.set_json(out, e.status());
  } catch (const ps::ProfileStoreError& e) {
    res.set_json(e.payload(), e.status());
  }
}

void bad(Response& res, const char* code, const char* message, int status = 400) {
  res.set_json(Json{{"error", message}, {"code", code}}, status);
}

// The body as JSON, read leniently: anything that does not parse is null.
Json lenient(const Request& req) {
  auto j = req.json();
  return j ? *j : Json();
}

void migrate() { ps::migrate_legacy_styles(); }

}  // namespace

void register_profile_routes(http::App& app) {
  app.get("/api/profiles/<kind>", [](Request& req, Response& res) {
    answer(res, [&] {
      const std::string kind = req.args["kind"];
      ps::store_path(kind);  // refuses an unknown kind before anything else
      migrate();
      res.set_json(Json{{"profiles", ps::list_profiles(kind)}});
    });
  });

  app.post("/api/profiles/<kind>/import", [](Request& req, Response& res) {
    if (req.body.size() > ps::MAX_IMPORT_BYTES) return bad(res, "profile_too_large", "导入文件过大", 413);
    answer(res, [&] {
      const std::string kind = req.args["kind"];
      ps::store_path(kind);
      migrate();
      res.set_json(Json{{"profile", ps::import_profile(std::string_view(req.body), kind)}});
    });
  });

  app.post("/api/profiles/<kind>", [](Request& req, Response& res) {
    answer(res, [&] {
      const std::string kind = req.args["kind"];
      ps::store_path(kind);
      const Json body = lenient(req);
      if (!body.is_object()) return bad(res, "profile_bad_payload", "请求体必须是对象");
      const Json name = body.value("display_name", Json());
      if (!profiles::is_nonblank(name)) return bad(res, "name_missing", "配置需要一个名称");
      const Json data = body.value("data", Json::object());
      const Json derived = body.value("derived_from", Json());
      migrate();
      res.set_json(Json{{"profile", ps::create_profile(kind, data, name.get<std::string>(),
                                                       derived.is_string() ? derived.get<std::string>() : "")}});
    });
  });

  app.post("/api/profiles/<kind>/<pid>/duplicate", [](Request& req, Response& res) {
    answer(res, [&] {
      const std::string kind = req.args["kind"];
      ps::store_path(kind);
      const Json body = lenient(req);
      std::optional<std::string> name;
      if (body.is_object() && profiles::is_nonblank(body.value("display_name", Json())))
        name = body["display_name"].get<std::string>();
      migrate();
      res.set_json(Json{{"profile", ps::duplicate_profile(kind, req.args["pid"], name)}});
    });
  });

  app.route("PATCH", "/api/profiles/<kind>/<pid>", [](Request& req, Response& res) {
    answer(res, [&] {
      const std::string kind = req.args["kind"];
      ps::store_path(kind);
      const Json body = lenient(req);
      if (!body.is_object()) return bad(res, "profile_bad_payload", "请求体必须是对象");
      const Json rev = body.value("expected_revision", Json());
      if (!(rev.is_number_integer() || rev.is_number_unsigned()))
        return bad(res, "profile_revision_missing", "缺少 expected_revision");
      Json patch = Json::object();
      for (const char* k : {"display_name", "data"})
        if (body.contains(k)) patch[k] = body[k];
      res.set_json(Json{{"profile", ps::update_profile(kind, req.args["pid"], patch, rev.get<long long>())}});
    });
  });

  app.route("DELETE", "/api/profiles/<kind>/<pid>", [](Request& req, Response& res) {
    answer(res, [&] {
      ps::delete_profile(req.args["kind"], req.args["pid"]);
      res.set_json(Json{{"ok", true}});
    });
  });

  app.post("/api/profiles/<kind>/<pid>/reset", [](Request& req, Response& res) {
    answer(res, [&] { res.set_json(Json{{"profile", ps::reset_profile(req.args["kind"], req.args["pid"])}}); });
  });

  app.get("/api/profiles/<kind>/<pid>/export", [](Request& req, Response& res) {
    answer(res, [&] {
      const std::string kind = req.args["kind"];
      ps::store_path(kind);
      migrate();
      res.set_json(ps::export_profile(kind, req.args["pid"]));
    });
  });
}

}  // namespace quorvel::publication
