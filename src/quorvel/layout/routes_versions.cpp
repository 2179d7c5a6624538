// The version routes: list, read, record, rename and other metadata
// changes, copy, delete, rebuild a damaged index, and thumbnails. Every
// write runs under the document's version lock on the writing timeline
// (which migrates an older history first); every refusal comes before the
// first write.
#include "core/atomicio.h"
#include "core/log.h"
#include "core/strutil.h"
#include "quorvel/base/layoutdoc.h"
#include "quorvel/http/app.h"
#include "quorvel/http/bodyfields.h"
#include "quorvel/layout/layouts.h"
#include "quorvel/layout/routes.h"
#include "quorvel/layout/timeline.h"
#include "quorvel/layout/versionstore.h"

#include <set>

namespace quorvel::layout {

namespace fs = std::filesystem;
using core::Json;
using http::Request;
using http::Response;
namespace vs = quorvel::versionstore;
namespace tl = quorvel::timeline;

namespace {

// Counted in code points, not bytes: 100 Chinese characters take 300 bytes in UTF-8 and still fit.
constexpr size_t VERSION_NAME_MAX = 100;
constexpr size_t VERSION_THUMB_MAX_BYTES = 262144;
constexpr const char* LOGGER = "quorvel.versions";
// Moments that may be dropped when nothing changed. A moment not listed here, such as "save", is
// recorded even if the document is the same.
const char* const SKIPPED_WHEN_UNCHANGED[] = {"open", "close", "before_restore"};

// Names one document's history: the versions folder for the current request and the sanitized
// document id. The handlers pass the two together to the lock, the timeline, the store and the
// thumbnail calls.
struct Place {
  fs::path dir;
  std::string id;
};

// Runs first in each handler, before any lock or file access, so an id whose file name would not
// fit is refused with nothing touched. The check needs the sanitized id, since that is what the
// file names are built from.
Place place_of(Request& req) {
  const auto ctx = http::request_ctx();
  Place p{tl::versions_dir(ctx), tl::sanitize_doc_id(req.args["doc_id"])};
  layouts::require_fitting_stem(p.id);
  return p;
}

// The body as an object (any other JSON value counts as empty).
Json object_body(const Request& req) {
  Json body = layouts::json_body(req);
  return body.is_object() ? body : Json::object();
}

// Runs a route body; a history that cannot be read answers 409.
template <typename F>
void guarded(Response& res, F&& body) {
  try {
    body();
  } catch (const vs::VersionStoreError& e) {
    const std::string kind = e.kind();
    // Only these two kinds mean a history that cannot be read. Other store errors are rethrown
    // unchanged and do not get the 409.
    if (kind != "IndexUnreadable" && kind != "EnvelopeCorrupt") throw;
    log::warning(LOGGER, "版本时间线（新存储）读不出来: %s", kind);
    res.set_json(Json{{"error", "这份排版的版本历史读不出来，这次的检查点没有写入——磁盘上那份历史一个字节都没动，仍在原处。"},
                      {"code", "versions_unreadable"}},
                 409);
  }
}

// Lenient conversion for body fields: null gives "", a string its own text, anything else its JSON
// text, so a name sent as the number 12 becomes "12".
std::string text_of(const Json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

Error name_too_long() {
  return Error("version_name_too_long", "节点名字最长 " + std::to_string(VERSION_NAME_MAX) + " 个字", 400,
               Json{{"max", VERSION_NAME_MAX}});
}

bool is_moment(const Json& m) {
  if (!m.is_string()) return false;
  for (const char* k : vs::MOMENTS)
    if (m == k) return true;
  return false;
}

// Tells whether a version may be left out when it repeats its predecessor: it must be automatic,
// unnamed, and have no moment or one from the list above. This looks at the version alone; same_as
// and covers compare it with the one before.
bool skippable(const Json& v) {
  if (!vs::truthy(v.value("auto", Json(false))) || vs::is_named(v)) return false;
  if (!v.contains("moment")) return true;
  for (const char* m : SKIPPED_WHEN_UNCHANGED)
    if (v["moment"] == m) return true;
  return false;
}

std::string sorted_text(const Json& v) { return core::dump_json(v, {core::DumpOptions::Separators::Compact, -1, false, true}); }

// Equal means the same canvasId and the same document, with key order ignored. A canvasId missing
// on both sides compares as null with null and matches. A damaged version never equals anything,
// so it cannot cause a checkpoint to be skipped.
bool same_as(const Json& prev, const Json& next) {
  if (prev.contains("_damaged") || next.contains("_damaged")) return false;
  if (!prev.contains("doc")) return false;
  if (prev.value("canvasId", Json()) != next.value("canvasId", Json())) return false;
  return sorted_text(prev["doc"]) == sorted_text(next.value("doc", Json()));
}

// A plain version is covered by any equal predecessor, but one with a moment needs a predecessor
// that is itself named or a moment. So "before_restore" after an equal plain checkpoint is
// recorded, and a second "before_restore" straight after it is skipped.
bool covers(const Json& prev, const Json& next) {
  if (!next.contains("moment")) return true;
  const std::string k = vs::kind(prev);
  return k == "named" || k == "moment";
}

void list_versions(Request& req, Response& res) {
  const Place p = place_of(req);
  // Missing or non-numeric parameters give 0 and numbers are clamped to 0..200: "500" becomes 200
  // and "-3" becomes 0. Bad values are never refused.
  auto limit = [&](const char* key) {
    auto n = req.has_param(key) ? http::whole_number(Json(req.param(key))) : std::nullopt;
    return n ? static_cast<int>(std::clamp(*n, 0LL, 200LL)) : 0;
  };
  const int sketch = limit("sketch"), sketch_text = limit("sketchText");
  guarded(res, [&] {
    auto t = tl::Timeline::open(p.dir, p.id);
    const auto list = t.full_list();
    Json out = Json::array();
    for (size_t i = 0; i < list.size(); ++i) {
      const Json& v = list[i];
      Json m = tl::version_meta(v);
      // The same three tests record_version uses to skip, applied to the neighbours as they stand
      // now. Two equal versions can become neighbours when the one between them is deleted; the
      // later one is then marked although it was recorded.
      if (i > 0 && skippable(v) && same_as(list[i - 1], v) && covers(list[i - 1], v)) m["unchanged"] = true;
      const std::string vid = v.value("id", "");
      if (auto thumb = tl::version_thumb_path(p.dir, p.id, vid)) {
        // The client gets the bare format, "webp" and not ".webp".
        m["thumb"] = thumb->extension().string().substr(1);
        if (auto box = tl::version_thumb_box(p.dir, p.id, vid)) m["thumbBox"] = *box;
      }
      // Sketches are made only on request; sketchText without a positive sketch has no effect.
      if (sketch > 0)
        if (auto s = tl::version_sketch(v, sketch, sketch_text)) m["sketch"] = *s;
      out.push_back(std::move(m));
    }
    Json body{{"versions", out}, {"budget", t.budget()}};
    if (Json mark = t.legacy_unreadable(); !mark.is_null()) body["legacy_unreadable"] = mark;
    res.set_json(body);
  });
}

void record_version(Request& req, Response& res) {
  const Place p = place_of(req);
  const Json body = object_body(req);
  const Json doc = body.value("doc", Json());
  layoutdoc::validate_document(doc);
  const std::string given = core::trim(text_of(body.value("name", Json())));
  // The flag counts only together with a name that is not blank. A name sent without the flag is
  // still stored, but the version stays unnamed.
  const bool named = vs::truthy(body.value("named", Json(false))) && !given.empty();
  if (core::utf8_code_points(given) > VERSION_NAME_MAX) throw name_too_long();
  const Json moment = body.value("moment", Json());
  if (!moment.is_null() && !is_moment(moment)) {
    // The unknown moment is echoed in the error, so it is cut to 40 code points first.
    const std::string m = core::utf8_prefix(text_of(moment), 40);
    throw Error("version_moment_invalid", "未知的关键时刻: " + m, 400, Json{{"moment", m}});
  }
  const long long ts = core::now_ms();
  Json v = Json::object();
  // Filled in under the lock, because a fresh id depends on the entries already there.
  v["id"] = "";
  v["name"] = given.empty() ? tl::default_name(ts) : given;
  v["ts"] = ts;
  v["auto"] = vs::truthy(body.value("auto", Json(false)));
  v["named"] = named;
  v["description"] = text_of(body.value("description", Json()));
  v["doc"] = doc;
  if (!moment.is_null()) v["moment"] = moment;
  // Empty values are left out, so "" and a missing canvasId compare as equal in same_as.
  for (const char* k : {"canvasId", "canvasName"})
    if (body.contains(k) && !body[k].is_null() && !text_of(body[k]).empty()) v[k] = text_of(body[k]);
  guarded(res, [&] {
    // Taken before the timeline is opened and held until the lambda returns, so migration, id
    // choice, comparison and append see one unchanging history.
    auto lock = tl::versions_lock(p.dir, p.id);
    auto t = tl::Timeline::for_write(p.dir, p.id);
    v["id"] = tl::fresh_version_id(t.entries());
    if (skippable(v)) {
      // A skipped checkpoint still answers 200, with the metadata of the version that already
      // holds this content.
      if (auto last = t.last(); last && same_as(*last, v) && covers(*last, v))
        return res.set_json(Json{{"skipped", true}, {"version", tl::version_meta(*last)}});
    }
    if (named)
      if (auto refusal = tl::named_budget_refusal(t.named_bytes("", nullptr, v))) return res.set_json(*refusal, 409);
    t.append(v);
    res.set_json(Json{{"version", tl::version_meta(v)}});
  });
}

void read_version(Request& req, Response& res) {
  const Place p = place_of(req);
  guarded(res, [&] {
    auto t = tl::Timeline::open(p.dir, p.id);
    auto v = t.get(req.args["vid"]);
    if (!v) throw http::HttpAbort{404};
    res.set_json(*v);
  });
}

void patch_version(Request& req, Response& res) {
  const Place p = place_of(req);
  const Json body = object_body(req);
  const std::string vid = req.args["vid"];
  guarded(res, [&] {
    auto lock = tl::versions_lock(p.dir, p.id);
    auto t = tl::Timeline::for_write(p.dir, p.id);
    std::optional<Json> entry;
    for (const auto& e : t.entries())
      if (e.value("id", "") == vid) entry = e;
    if (!entry) throw http::HttpAbort{404};
    const bool was_named = vs::is_named(*entry);
    // An unnamed version starts from 0, so giving it a name always counts as growth and meets the
    // budget check below.
    const long long size_before = was_named ? t.entry_bytes(vid) : 0;
    Json changes = Json::object();
    if (body.contains("name")) {
      const std::string name = core::trim(text_of(body["name"]));
      if (core::utf8_code_points(name) > VERSION_NAME_MAX) throw name_too_long();
      if (!name.empty()) {
        changes["name"] = name;
        changes["named"] = true;
      }
    }
    // Comes after the name block so that removing the name wins: {"named": false, "name": "x"}
    // ends with the default name for the version's own time. Only a literal false counts; "named":
    // true alone changes nothing.
    if (body.contains("named") && body["named"].is_boolean() && !body["named"].get<bool>()) {
      changes["named"] = false;
      changes["name"] = tl::default_name(entry->value("ts", 0LL));
    }
    if (body.contains("description")) changes["description"] = text_of(body["description"]);
    if (body.contains("auto")) changes["auto"] = vs::truthy(body["auto"]);
    // A merged copy, used only to see whether the result would be named; the update itself gets
    // just the changes.
    Json after = *entry;
    for (auto it = changes.begin(); it != changes.end(); ++it) after[it.key()] = it.value();
    // Only growth is checked. With the budget already exceeded, a named version can still be given
    // a shorter description or lose its name.
    if (vs::is_named(after) && t.entry_bytes(vid, changes) > size_before)
      if (auto refusal = tl::named_budget_refusal(t.named_bytes(vid, changes))) return res.set_json(*refusal, 409);
    auto updated = t.update(vid, changes);
    if (!updated) throw http::HttpAbort{404};
    res.set_json(Json{{"version", tl::version_meta(*updated)}});
  });
}

void duplicate_version(Request& req, Response& res) {
  const Place p = place_of(req);
  guarded(res, [&] {
    auto lock = tl::versions_lock(p.dir, p.id);
    auto t = tl::Timeline::for_write(p.dir, p.id);
    auto orig = t.get(req.args["vid"]);
    if (!orig) throw http::HttpAbort{404};
    Json copy = *orig;
    copy["id"] = tl::fresh_version_id(t.entries());
    // The suffix is three code points, a space and two characters, so a 100-character name is cut
    // to 97 and the copy is again exactly 100.
    copy["name"] = core::utf8_prefix(text_of(orig->value("name", Json(""))), VERSION_NAME_MAX - 3) + " 副本";
    copy["ts"] = core::now_ms();
    copy["auto"] = false;
    // The copy of a named version is named too and uses up budget, hence the check before the
    // append.
    copy["named"] = vs::is_named(*orig);
    copy.erase("moment");
    if (copy["named"].get<bool>())
      if (auto refusal = tl::named_budget_refusal(t.named_bytes("", nullptr, copy))) return res.set_json(*refusal, 409);
    t.append(copy);
    res.set_json(Json{{"version", tl::version_meta(copy)}});
  });
}

void delete_version(Request& req, Response& res) {
  const Place p = place_of(req);
  guarded(res, [&] {
    auto lock = tl::versions_lock(p.dir, p.id);
    auto t = tl::Timeline::for_write(p.dir, p.id);
    // No budget check here, so deleting stays possible when the named versions are over their
    // limit.
    if (!t.remove(req.args["vid"])) throw http::HttpAbort{404};
    res.set_json(Json{{"ok", true}});
  });
}

void rebuild_versions(Request& req, Response& res) {
  const Place p = place_of(req);
  guarded(res, [&] {
    auto lock = tl::versions_lock(p.dir, p.id);
    // Looks at the store directly, without a timeline and so without migrating: a document that
    // has only an older history answers 404.
    if (!vs::has_store(p.dir, p.id)) throw http::HttpAbort{404};
    // Read before the rebuild replaces it. If there is no index to read, "before" stays empty and
    // every id found is reported as added.
    auto current = vs::list_index(p.dir, p.id);
    std::vector<std::string> before, after;
    if (current)
      for (const auto& e : (*current)["entries"]) before.push_back(e["id"]);
    Json rebuilt = vs::rebuild_index(p.dir, p.id, static_cast<long long>(core::now_seconds()), true);
    for (const auto& e : rebuilt["entries"]) after.push_back(e["id"]);
    // The sets serve only for lookup; the answers keep the order of the vectors. With a, b before
    // and b, c after, added is [c] and dropped is [a].
    const std::set<std::string> b(before.begin(), before.end()), a(after.begin(), after.end());
    Json added = Json::array(), dropped = Json::array();
    for (const auto& id : after)
      if (!b.count(id)) added.push_back(id);
    for (const auto& id : before)
      if (!a.count(id)) dropped.push_back(id);
    res.set_json(Json{{"ok", true}, {"count", after.size()}, {"added", added}, {"dropped", dropped}});
  });
}

void put_thumb(Request& req, Response& res) {
  const Place p = place_of(req);
  // Parameters after the semicolon are ignored: "image/webp; charset=x" counts as "image/webp".
  const std::string type = core::to_lower_ascii(core::trim(core::split(req.header("Content-Type"), ';')[0]));
  std::string ext;
  if (type == "image/webp") ext = "webp";
  else if (type == "image/png") ext = "png";
  else throw Error("version_thumb_invalid", "缩略图只收 webp / png", 400);
  if (req.body.empty() || req.body.size() > VERSION_THUMB_MAX_BYTES)
    throw Error("version_thumb_invalid", "缩略图为空或太大", 400);
  const std::string vid = req.args["vid"];
  // The id becomes part of file names below, so its form is checked before any path is built.
  if (!vs::valid_version_id(vid)) throw http::HttpAbort{404};
  std::optional<Json> box;
  if (req.has_param("box")) {
    box = tl::parse_thumb_box(req.param("box"));
    if (!box) throw Error("version_thumb_invalid", "缩略图的裁切框不合法", 400);
  }
  guarded(res, [&] {
    auto lock = tl::versions_lock(p.dir, p.id);
    auto t = tl::Timeline::open(p.dir, p.id);
    std::vector<std::string> ids;
    for (const auto& e : t.entries()) ids.push_back(e.value("id", ""));
    if (std::find(ids.begin(), ids.end(), vid) == ids.end()) throw http::HttpAbort{404};
    // The ids just read do double duty: they prove that the version exists and tell the sweep
    // which thumbnails still have one.
    tl::sweep_version_thumbs(p.dir, p.id, ids);
    const fs::path base = tl::version_thumbs_dir(p.dir, p.id);
    const fs::path image = base / (vid + "." + ext);
    atomicio::write_bytes(image, req.body);
    try {
      if (box) {
        atomicio::write_json(base / (vid + ".box"), *box);
      } else {
        std::error_code ec;
        // An upload without a box must clear the box of an earlier image, or the new picture would
        // be shown with the old crop. A missing box file is no error for fs::remove.
        fs::remove(base / (vid + ".box"), ec);
        if (ec) throw std::system_error(ec);
      }
    } catch (const std::exception& e) {
      log::warning(LOGGER, "缩略图的裁切框写不上: %s", e.what());
      std::error_code ec;
      // Without its matching box the new image must not stay, so it is taken back before the 500
      // is sent.
      fs::remove(image, ec);
      return res.set_json(Json{{"error", "缩略图写不上"}, {"code", "version_thumb_write_failed"}}, 500);
    }
    std::error_code ec;
    // Done last, so the picture in the other format goes only once the new one is in place. A
    // failure here is logged and the upload still succeeds.
    fs::remove(base / (vid + (ext == "webp" ? ".png" : ".webp")), ec);
    if (ec) log::warning(LOGGER, "旧格式的缩略图删不掉: %s", ec.message());
    res.set_json(Json{{"ok", true}, {"thumb", ext}});
  });
}

void get_thumb(Request& req, Response& res) {
  const Place p = place_of(req);
  auto path = tl::version_thumb_path(p.dir, p.id, req.args["vid"]);
  if (!path) throw http::HttpAbort{404};
  auto bytes = atomicio::try_read_file(*path);
  // The file can disappear between the lookup and the read; that also answers 404.
  if (!bytes) throw http::HttpAbort{404};
  res.status = 200;
  res.content_type = path->extension() == ".webp" ? "image/webp" : "image/png";
  res.body = std::move(*bytes);
  // The URL stays the same when a thumbnail is replaced, so browsers must ask again before reusing
  // their copy.
  res.set_header("Cache-Control", "no-cache");
}

}  // namespace

void register_version_routes(http::App& app) {
  app.get("/api/versions/<doc_id>", list_versions);
  app.post("/api/versions/<doc_id>", record_version);
  // Has the shape of the <vid> path below, but that one takes GET, PATCH and DELETE, so the method
  // keeps them apart.
  app.post("/api/versions/<doc_id>/rebuild", rebuild_versions);
  app.route("PUT", "/api/versions/<doc_id>/<vid>/thumb", put_thumb);
  app.get("/api/versions/<doc_id>/<vid>/thumb", get_thumb);
  app.post("/api/versions/<doc_id>/<vid>/duplicate", duplicate_version);
  app.get("/api/versions/<doc_id>/<vid>", read_version);
  app.route("PATCH", "/api/versions/<doc_id>/<vid>", patch_version);
  app.route("DELETE", "/api/versions/<doc_id>/<vid>", delete_version);
}

}  // namespace quorvel::layout
