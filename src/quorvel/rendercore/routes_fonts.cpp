// The formula and source-font routes of the render core.
#include <functional>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/strutil.h"
#include "quorvel/http/app.h"
#include "quorvel/rendercore/facade.h"
#include "quorvel/rendercore/math/mathtypeset.h"
#include "quorvel/rendercore/routes.h"
#include "quorvel/rendercore/text/fontcatalog.h"
#include "quorvel/rendercore/text/sourcefont.h"
#include "quorvel/rendercore/text/userfonts.h"

namespace quorvel::rendercore {

using core::Json;

namespace {

// Only fills the response with the 400 answer, so a handler has to return at once after calling
// it.
void bad_items(http::Response& res) { res.set_json(Json{{"ok", false}, {"error", "bad_items"}}, 400); }

// The engine's own, the built-in runtime's and the approved fonts folders
// are hint folders of the font locator from the start; a request adds the
// folders of its project's interpreter when that is new. Faces are still
// recognised by their digest alone.
void prepare_source_fonts(const std::function<std::optional<std::string>()>& project_folder) {
  std::optional<std::string> project;
  try {
    // An exception from the lookup leaves `project` empty, so the request goes on with the folders
    // already registered instead of failing.
    if (project_folder) project = project_folder();
  } catch (const std::exception&) {
  }
  if (project) userfonts::register_project_hints(*project);
}

// The face as the export would embed it: admitted and loaded for shaping
// by the process's face provider (a face it cannot shape, such as a CFF
// font that is not CID-keyed, is unsupported_format).
hbshaper::FacePtr user_face(const sourcefont::FaceRef& ref) { return facade::provider().user_face(ref); }

// Upper-case digits are refused, so a digest has one spelling in the address and in the ETag built
// from it.
bool is_hex64(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

// Each handler captures its own copy of `project_folder`, because it runs long after this call has
// returned.
void register_font_routes(http::App& app, std::function<std::optional<std::string>()> project_folder) {
  app.post("/api/mathtext", [project_folder](http::Request& req, http::Response& res) {
    // An unreadable body counts as empty.
    Json body = req.json().value_or(Json::object());
    Json items = body.is_object() && body.contains("items") ? body["items"] : Json(nullptr);
    // A body that is no object or has no "items" arrives here as null and is refused; an empty
    // list passes.
    if (!items.is_array() || items.size() > mathtypeset::MATHTEXT_MAX_ITEMS) return bad_items(res);
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& it : items) {
      if (!it.is_object() || !it.contains("src") || !it["src"].is_string()) return bad_items(res);
      const std::string src = it["src"].get<std::string>();
      // The limit counts code points, not bytes: "é" takes two bytes of UTF-8 but counts as one.
      if (core::utf8_code_points(src) > mathtypeset::MATHTEXT_MAX_SRC) return bad_items(res);
      Json family = it.contains("family") ? it["family"] : Json(nullptr);
      // Only a string that starts with FACE_PREFIX and names no readable face is refused. Every
      // other family, a missing or non-string one included, is left to request_family.
      if (family.is_string() && family.get<std::string>().rfind(mathtypeset::FACE_PREFIX, 0) == 0 &&
          !mathtypeset::face_of(family))
        return bad_items(res);
      pairs.emplace_back(src, mathtypeset::request_family(family));
    }
    std::optional<std::string> project;
    try {
      if (project_folder) project = project_folder();
    } catch (const std::exception&) {
    }
    auto results = mathtypeset::typeset_many(pairs, project);
    Json out = Json::array();
    // Looking results up by key keeps the request's order and length: two equal items both receive
    // the same entry. The key must be made from the family that request_family returned, as in
    // `pairs`, since at() throws on an unknown key.
    for (const auto& [src, fam] : pairs) out.push_back(results.at(mathtypeset::key_of(src, fam)));
    res.set_json(Json{{"ok", true}, {"results", out}});
  });

  app.post("/api/source-fonts/status", [project_folder](http::Request& req, http::Response& res) {
    Json body = req.json().value_or(Json::object());
    Json fonts = body.is_object() && body.contains("fonts") ? body["fonts"] : Json(nullptr);
    if (!fonts.is_array() || fonts.size() > 64) return bad_items(res);
    prepare_source_fonts(project_folder);
    // All entries are parsed before the first face is loaded, so one malformed entry refuses the
    // whole list and no partial result is sent.
    std::vector<sourcefont::FaceRef> refs;
    for (const auto& entry : fonts) {
      if (!entry.is_object()) return bad_items(res);
      Json e = entry;
      // The answer identifies a face by digest and index alone, so a missing, empty or non-string
      // family is replaced by "-" before parsing.
      if (!e.contains("family") || !e["family"].is_string() || e["family"].get<std::string>().empty()) e["family"] = "-";
      auto [parsed, reason] = sourcefont::parse_source_font(e);
      if (!parsed) return bad_items(res);
      refs.push_back(parsed->primary);
    }
    Json results = Json::array();
    for (const auto& ref : refs) {
      std::string state = "ok";
      // An unavailable face becomes the state of its own entry and the loop goes on; exceptions of
      // other types leave the handler.
      try {
        user_face(ref);
      } catch (const sourcefont::UserFontUnavailable& e) {
        state = e.reason();
      }
      results.push_back(Json{{"sha256", ref.sha256}, {"face", ref.face}, {"state", state}});
    }
    res.set_json(Json{{"ok", true}, {"results", results}});
  });

  app.get("/api/source-fonts/<sha256>/<face>", [project_folder](http::Request& req, http::Response& res) {
    const std::string sha = req.args["sha256"];
    if (!is_hex64(sha)) return res.set_json(Json{{"ok", false}, {"error", "bad_sha256"}}, 400);
    const std::string face_text = req.args["face"];
    // At most nine digits keep the value at or below 999999999, so stoll cannot overflow. Leading
    // zeros pass: "007" asks for face 7, and the ETag then says 7.
    if (face_text.empty() || face_text.size() > 9 ||
        face_text.find_first_not_of("0123456789") != std::string::npos)
      return res.set_json(Json{{"ok", false}, {"error", "not_found"}}, 404);
    const int64_t face = std::stoll(face_text);
    prepare_source_fonts(project_folder);
    sourcefont::FaceRef ref;
    ref.family = "-";
    ref.sha256 = sha;
    ref.face = face;
    fonts::FaceRecord record;
    try {
      record = user_face(ref)->record();
    } catch (const sourcefont::UserFontUnavailable& e) {
      return res.set_json(Json{{"ok", false}, {"error", e.reason()}}, 404);
    }
    std::string ext = core::to_lower_ascii(record.path.extension().string());
    std::string bytes = *record.data;
    // A collection holds several faces, so the requested one is written out as a file of its own.
    // The extension was lowered first, so ".TTC" counts too.
    if (ext == ".ttc" || ext == ".otc") bytes = fonts::single_face_file(bytes, face);
    res.content_type = "application/octet-stream";
    res.body = std::move(bytes);
    // The address names the content by digest and face, which is what lets a browser keep it for a
    // year (365 × 86400 s) without asking again.
    res.headers.emplace("Cache-Control", "private, max-age=31536000, immutable");
    res.headers.emplace("ETag", "\"" + sha + "-" + std::to_string(face) + "\"");
  });

  app.get("/api/source-fonts/catalog", [project_folder](http::Request&, http::Response& res) {
    prepare_source_fonts(project_folder);
    Json snap = fontcatalog::default_catalog().snapshot();
    Json out = Json{{"ok", true}};
    // The snapshot's keys are placed beside "ok" at the top level, so one named "ok" would
    // overwrite it.
    for (auto& [k, v] : snap.items()) out[k] = v;
    res.set_json(out);
  });
}

}  // namespace quorvel::rendercore
