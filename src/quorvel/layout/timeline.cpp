/*
 * Keeps the saved history of one layout document behind the Timeline class and derives what is
 * shown of a version: facts, sketch, figures, thumbnail, budget. open() picks the backing for a
 * reader, either the store, held as index_, or the older single file, held whole in legacy_, and
 * the reading methods branch on store_. Writers begin with for_write(), which always ends on the
 * store. append, update and remove go through versionstore and pass the resulting index to
 * settle(), which replaces index_ and sweeps thumbnails that index no longer accounts for.
 */
#include "quorvel/layout/timeline.h"

#include "core/atomicio.h"
#include "core/hashing.h"
#include "core/log.h"
#include "core/strutil.h"
#include "quorvel/base/config.h"
#include "quorvel/base/layoutdoc.h"
#include "quorvel/http/app.h"
#include "quorvel/layout/docnames.h"
#include "quorvel/layout/layouts.h"
#include "quorvel/layout/versionstore.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <ctime>
#include <set>

namespace quorvel::timeline {

namespace {

constexpr const char* LOGGER = "quorvel.versions";

bool truthy(const Json& v) { return versionstore::truthy(v); }

long long now_s() { return static_cast<long long>(core::now_seconds()); }

// Migration, append, update and the prune after a removal all take their retention rule from here,
// so a changed limit reaches every write path at once.
versionstore::Policy policy() {
  return [](const std::vector<Json>& entries, const std::optional<std::string>& keep) {
    return versionstore::legacy_policy(entries, keep, VERSION_KEEP_AUTO, VERSION_KEEP_TOTAL, VERSION_KEEP_BYTES);
  };
}

// The older single file a read or a migration takes: in the versions
// folder, else its earlier place in the data folder.
std::optional<fs::path> versions_source_path(const fs::path& dir, const std::string& id) {
  struct stat st;
  for (const fs::path& p : {dir / (id + ".json"), config::data_path({"layouts", layoutdoc::VERSIONS_DIRNAME}) / (id + ".json")})
    if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return p;
  return std::nullopt;
}

// The short form carries no namedBytes: a caller that finds the whole history within the limit
// never adds up the named part, so it has no figure to report.
Json budget_dict(bool within, long long named) {
  if (within) return Json{{"limit", VERSION_KEEP_BYTES}, {"namedOver", false}};
  return Json{{"namedBytes", named}, {"limit", VERSION_KEEP_BYTES}, {"namedOver", named > VERSION_KEEP_BYTES}};
}

// Tests the part before the last dot, so v1-a.webp is judged by v1-a. The sweep uses this to leave
// files alone whose stem is not a version id.
bool has_vid_shape(const std::string& name) {
  const auto dot = name.rfind('.');
  return dot != std::string::npos && versionstore::valid_version_id(name.substr(0, dot));
}

// The canvas a version shows: in a multi-canvas document the canvas of the
// version's canvasId, else the active one, else the first; a single-canvas
// document is its own canvas.
const Json* version_canvas(const Json& version) {
  // The returned pointer aims into the version passed in and lives only as long as that object.
  // Null means there is no usable document or canvas.
  auto d = version.find("doc");
  if (d == version.end() || !d->is_object()) return nullptr;
  const Json& doc = *d;
  auto schema = doc.find("schema");
  const bool multi = schema != doc.end() && schema->is_number() && !schema->is_boolean() && schema->get<double>() == 3;
  if (!multi) return &doc;
  if (!doc.contains("canvases")) return nullptr;
  const Json& canvases = doc["canvases"];
  if (!canvases.is_array() || canvases.empty()) return nullptr;
  // The version's own canvasId is tried before the document's activeCanvasId. An id that matches
  // no canvas is not an error: the loop moves on to the next key and finally to the first canvas.
  for (const char* pick : {"canvasId", "activeCanvasId"}) {
    const Json& src = std::string(pick) == "canvasId" ? version : doc;
    auto want = src.find(pick);
    if (want == src.end() || !want->is_string()) continue;
    for (const auto& c : canvases)
      if (c.is_object() && c.contains("id") && c["id"] == *want) return &c;
  }
  return canvases[0].is_object() ? &canvases[0] : nullptr;
}

Json sketch_num(const Json& v) {
  if (v.is_boolean() || !v.is_number()) return 0;
  if (v.is_number_integer() || v.is_number_unsigned()) return v;
  const double d = v.get<double>();
  if (!std::isfinite(d)) return 0;
  return std::round(d * 100.0) / 100.0;
}

bool positive(const Json& v) { return v.is_number() && !v.is_boolean() && v.get<double>() > 0; }

}  // namespace

std::optional<Json> version_sketch(const Json& version, int max_objects, int max_text) {
  const Json* canvas = version_canvas(version);
  if (!canvas) return std::nullopt;
  auto page = canvas->find("page");
  if (page == canvas->end() || !page->is_object()) return std::nullopt;
  // A page without a positive width and height gives no scale to draw to, so the whole sketch is
  // refused, whereas a missing objects list below still yields a page with nothing on it.
  if (!page->contains("w") || !page->contains("h") || !positive((*page)["w"]) || !positive((*page)["h"]))
    return std::nullopt;
  Json out{{"page", Json{{"w", (*page)["w"]}, {"h", (*page)["h"]}}}, {"objects", Json::array()}};
  auto objects = canvas->find("objects");
  if (objects == canvas->end() || !objects->is_array()) return out;
  const auto glance = layouts::services().glance_text;
  for (const auto& o : *objects) {
    // The cap counts objects already accepted. Hidden or malformed ones are skipped without using
    // it up, so with a cap of 2 and a hidden first object, the second and third are still
    // sketched.
    if (static_cast<int>(out["objects"].size()) >= max_objects) break;
    if (!o.is_object() || (o.contains("hidden") && truthy(o["hidden"]))) continue;
    if (!o.contains("type") || !o["type"].is_string()) continue;
    const std::string type = o["type"];
    Json s{{"type", type}};
    for (const char* k : {"x", "y", "w", "h"}) s[k] = sketch_num(o.contains(k) ? o[k] : Json());
    if (type == "panel") {
      for (const char* k : {"fileId", "fileKind"})
        if (o.contains(k) && o[k].is_string()) s[k] = o[k];
    } else if (type == "text") {
      if (max_text > 0 && o.contains("text") && o["text"].is_string()) {
        std::string text = o["text"];
        // LaTeX source is turned into its glance text before the cut. Cutting first could split a
        // command in the middle and leave the conversion a broken formula.
        if (o.contains("text_format") && o["text_format"] == "latex") text = glance(text, "latex");
        s["text"] = core::utf8_prefix(text, static_cast<size_t>(max_text));
      }
    } else if (type == "shape") {
      if (o.contains("shape") && o["shape"].is_string()) s["shape"] = o["shape"];
    }
    out["objects"].push_back(std::move(s));
  }
  return out;
}

std::vector<std::string> version_figures(const Json& version) {
  std::vector<std::string> out;
  const Json* canvas = version_canvas(version);
  if (!canvas || !canvas->contains("objects") || !(*canvas)["objects"].is_array()) return out;
  for (const auto& o : (*canvas)["objects"]) {
    if (!o.is_object() || !o.contains("type") || o["type"] != "panel") continue;
    if (!o.contains("fileId") || !o["fileId"].is_string()) continue;
    const std::string id = o["fileId"];
    // A linear search keeps the order of first appearance, which a set would lose; the list is
    // capped at VERSION_FIGURES_MAX, so the search stays short. Panels using p, q, p give p, q.
    if (id.empty() || std::find(out.begin(), out.end(), id) != out.end()) continue;
    out.push_back(id);
    if (static_cast<int>(out.size()) >= VERSION_FIGURES_MAX) break;
  }
  return out;
}

fs::path versions_dir(const http::ProjectPtr& ctx) {
  if (ctx) return config::project_store_dir(ctx->path) / "versions";
  return config::data_path({"layouts", layoutdoc::VERSIONS_DIRNAME});
}

std::string sanitize_doc_id(const std::string& doc_id) {
  const std::string id = docnames::sanitize(doc_id);
  if (id.empty()) throw http::HttpAbort{400};
  return id;
}

// The Timeline methods do not take this lock themselves. A caller that writes must hold it from
// before for_write() until its last write returns, because the index loaded there is what later
// size checks are computed from.
std::unique_ptr<doclock::DocumentLock> versions_lock(const fs::path& dir, const std::string& id) {
  return std::make_unique<doclock::DocumentLock>(dir / (id + ".versions"));
}

std::string new_version_id() {
  // The tag is drawn once per process and the counter is atomic, so threads that ask within the
  // same millisecond still get different ids. With tag a1b2c3, the first two ids at 1700000000000
  // ms are v18bcfe56800-a1b2c31 and v18bcfe56800-a1b2c32.
  static const std::string tag = core::random_hex(3);
  static std::atomic<unsigned long long> seq{0};
  char hex[32];
  std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(core::now_ms()));
  char n[32];
  std::snprintf(n, sizeof n, "%llx", ++seq);
  return std::string("v") + hex + "-" + tag + n;
}

std::string fresh_version_id(const std::vector<Json>& entries) {
  std::set<std::string> taken;
  for (const auto& e : entries)
    if (e.contains("id") && e["id"].is_string()) taken.insert(e["id"]);
  std::string id = new_version_id();
  while (taken.count(id)) id = new_version_id();
  return id;
}

// Whole seconds are taken from the milliseconds, and localtime_r fills a local struct, so
// concurrent calls share no buffer. The result has no year or seconds: two versions from the same
// minute get the same name, so it cannot serve as a key.
std::string default_name(long long ts_ms) {
  std::time_t t = static_cast<std::time_t>(ts_ms / 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%m-%d %H:%M", &tm);
  return buf;
}

Timeline Timeline::open(const fs::path& dir, const std::string& id) {
  Timeline t;
  t.dir_ = dir;
  t.id_ = id;
  // An existing store wins outright and the older file is then not looked at. If the index cannot
  // be listed, an empty one stands in, so later code can rely on an entries array being there.
  if (versionstore::has_store(dir, id)) {
    t.store_ = true;
    auto idx = versionstore::list_index(dir, id);
    t.index_ = idx ? *idx : Json{{"format", 1}, {"entries", Json::array()}};
    return t;
  }
  t.source_ = versions_source_path(dir, id);
  if (t.source_) {
    try {
      t.legacy_ = versionstore::read_legacy_versions(*t.source_);
    } catch (const versionstore::LegacyUnreadable&) {
      // The failure is kept as a mark instead of being thrown: legacy_ stays empty, the timeline
      // reads as having no versions, and legacy_unreadable() tells the caller why. A size that
      // cannot be read becomes null.
      std::error_code ec;
      auto size = fs::file_size(*t.source_, ec);
      t.unreadable_ = Json{{"name", t.source_->filename().string()}, {"size", ec ? Json(nullptr) : Json(size)}};
    }
  }
  return t;
}

Timeline Timeline::for_write(const fs::path& dir, const std::string& id) {
  // There is no check for an existing store here, so migrate_legacy is called whenever an older
  // file is found, even beside a store. When none is found, nothing is written at this point and
  // the index may simply be empty.
  if (auto source = versions_source_path(dir, id)) {
    try {
      versionstore::migrate_legacy(dir, id, *source, now_s(), policy());
    } catch (const versionstore::LegacyUnreadable&) {
      versionstore::init_empty(dir, id, now_s(), *source);
    }
  }
  Timeline t;
  t.dir_ = dir;
  t.id_ = id;
  t.store_ = true;
  auto idx = versionstore::list_index(dir, id);
  t.index_ = idx ? *idx : Json{{"format", 1}, {"entries", Json::array()}};
  return t;
}

std::vector<Json> Timeline::entries() const {
  std::vector<Json> out;
  if (store_) {
    for (const auto& e : index_["entries"]) out.push_back(versionstore::public_entry(e));
  } else {
    for (const auto& v : legacy_) {
      // The document is erased from a copy, so legacy_ keeps its documents for get() and
      // full_list().
      Json e = v;
      e.erase("doc");
      out.push_back(e);
    }
  }
  return out;
}

std::vector<Json> Timeline::full_list() {
  if (!store_) return legacy_;
  auto all = versionstore::read_all(dir_, id_);
  if (!all) return {};
  // The index read together with the versions replaces the one loaded earlier, so later calls on
  // this object agree with the list just returned. When the read fails, the old index stays.
  index_ = all->first;
  return all->second;
}

std::vector<std::pair<Json, Json>> Timeline::listing(bool with_docs) {
  std::vector<std::pair<Json, Json>> out;
  if (!store_) {
    for (const auto& v : legacy_) out.emplace_back(v, list_facts(v));
    return out;
  }
  auto all = versionstore::read_listing(dir_, id_, with_docs);
  if (!all) return out;
  index_ = std::move(all->first);
  out.reserve(all->second.size());
  for (auto& v : all->second) {
    if (v.damaged) v.record["_damaged"] = true;
    // Recorded facts are used only when documents were not asked for; otherwise they are computed
    // afresh from the record. This must come before the record is moved into the result on the
    // next line, since list_facts reads it.
    Json facts = v.facts.is_object() && !with_docs ? std::move(v.facts) : list_facts(v.record);
    out.emplace_back(std::move(v.record), std::move(facts));
  }
  return out;
}

// Reading from the store may throw EnvelopeCorrupt or DocumentError. last() turns these into
// nothing, but here they reach the caller, and so also the caller of update().
std::optional<Json> Timeline::get(const std::string& vid) {
  if (store_) return versionstore::read(dir_, id_, vid);
  for (const auto& v : legacy_)
    if (v["id"] == vid) return v;
  return std::nullopt;
}

Json Timeline::legacy_unreadable() const {
  if (!store_) return unreadable_;
  if (index_.contains("legacy_unreadable") && index_["legacy_unreadable"].is_object()) {
    const Json& m = index_["legacy_unreadable"];
    return Json{{"name", m.value("name", Json(nullptr))}, {"size", m.value("size", Json(nullptr))}};
  }
  return nullptr;
}

Json Timeline::budget() const {
  if (store_) {
    std::vector<Json> list(index_["entries"].begin(), index_["entries"].end());
    // The named versions are part of the total, so a total within the limit settles the answer
    // without adding them up. Past the limit, only the named sum decides: a 30 MiB history with 10
    // MiB named still gives namedOver false.
    if (versionstore::legacy_file_size(list) <= VERSION_KEEP_BYTES) return budget_dict(true, 0);
    long long named = 0;
    for (const auto& e : list)
      if (versionstore::is_named(e)) named += e.value("_legacy_bytes", 0LL);
    return budget_dict(false, named);
  }
  std::error_code ec;
  const auto size = source_ ? fs::file_size(*source_, ec) : 0;
  // With no older file the size is 0 and the history counts as within the limit. If the size
  // cannot be read, the error code skips this shortcut and the named versions are measured one by
  // one.
  if (!ec && static_cast<long long>(size) <= VERSION_KEEP_BYTES) return budget_dict(true, 0);
  long long named = 0;
  for (const auto& v : legacy_)
    if (versionstore::is_named(v)) named += static_cast<long long>(atomicio::dumps_json(v).size());
  return budget_dict(false, named);
}

std::optional<Json> Timeline::last() {
  if (index_["entries"].empty()) return std::nullopt;
  try {
    return versionstore::read(dir_, id_, index_["entries"].back()["id"]);
  } catch (const versionstore::EnvelopeCorrupt&) {
    return std::nullopt;
  } catch (const layoutdoc::DocumentError&) {
    return std::nullopt;
  }
}

// With no changes this is the size recorded in the index; with changes it is the size the entry
// would have after them, and nothing is written. An unknown id gives 0, which looks the same as an
// entry with no recorded size.
long long Timeline::entry_bytes(const std::string& vid, const Json& changes) const {
  for (const auto& e : index_["entries"]) {
    if (e["id"] != vid) continue;
    if (changes.is_null()) return e.value("_legacy_bytes", 0LL);
    Json pub = versionstore::public_entry(e);
    for (auto it = changes.begin(); it != changes.end(); ++it) pub[it.key()] = it.value();
    return versionstore::legacy_size_with_entry(e, pub);
  }
  return 0;
}

long long Timeline::named_bytes(const std::string& replace, const Json& changes, const Json& extra) const {
  long long total = 0;
  for (const auto& e : index_["entries"]) {
    // The replaced entry is judged after its changes are merged, so naming a version adds it to
    // the sum and taking the name away drops it. With named entries of 100 and 200 bytes, a change
    // that brings the second to 230 gives 330.
    if (!replace.empty() && e["id"] == replace && !changes.is_null()) {
      Json pub = versionstore::public_entry(e);
      for (auto it = changes.begin(); it != changes.end(); ++it) pub[it.key()] = it.value();
      if (versionstore::is_named(pub)) total += versionstore::legacy_size_with_entry(e, pub);
    } else if (versionstore::is_named(e)) {
      total += e.value("_legacy_bytes", 0LL);
    }
  }
  // extra stands for a version not yet in the index, so it is measured from its serialized text.
  // It counts only if it is named.
  if (!extra.is_null() && versionstore::is_named(extra)) total += static_cast<long long>(atomicio::dumps_json(extra).size());
  return total;
}

Json Timeline::append(const Json& version) {
  // Before it writes, the store removes what killed writers left in it
  // (orphan envelopes and temporary files old enough to be no write in
  // flight); a failure here never stops the write.
  try {
    versionstore::gc_orphans(dir_, id_, core::now_seconds());
  } catch (const std::exception& e) {
    log::warning(LOGGER, "版本库清理中断写入的残留失败: %s", e.what());
  }
  Json out;
  // The facts are computed now and stored with the version, which lets listing() answer later
  // without opening the document.
  Json entry = versionstore::append(dir_, id_, version, now_s(), policy(), std::nullopt, &out, list_facts(version));
  settle(out);
  return entry;
}

std::optional<Json> Timeline::update(const std::string& vid, const Json& changes) {
  // Read before the write for two reasons: an unknown id returns here with nothing changed, and
  // the document is needed below, where it is joined to the returned entry.
  auto before = get(vid);
  if (!before) return std::nullopt;
  Json out;
  auto entry = versionstore::update(dir_, id_, vid, changes, now_s(), {}, policy(), &out);
  if (!entry) return std::nullopt;
  settle(out);
  (*entry)["doc"] = (*before)["doc"];
  return entry;
}

bool Timeline::remove(const std::string& vid) {
  Json out;
  if (!versionstore::remove_version(dir_, id_, vid, now_s(), &out)) return false;
  try {
    Json pruned;
    // prune fills its own index, which replaces the one from the removal only if something was
    // pruned. If it throws, the deletion still stands, out still describes the store after it, and
    // the call reports success.
    if (!versionstore::prune(dir_, id_, policy(), now_s(), std::nullopt, &pruned).empty()) out = pruned;
  } catch (const std::exception& e) {
    log::warning(LOGGER, "删除之后的策略收尾失败（下次写入再过）: %s", e.what());
  }
  settle(out);
  return true;
}

void Timeline::settle(const Json& index) {
  // Assigned outside the try block, so the object follows the store even when the thumbnail sweep
  // fails. The index must be the complete one after the write, because a version absent from it
  // loses its thumbnail files.
  index_ = index;
  try {
    std::vector<std::string> ids;
    for (const auto& e : index["entries"]) ids.push_back(e["id"]);
    sweep_version_thumbs(dir_, id_, ids);
  } catch (const std::exception& e) {
    log::warning(LOGGER, "版本缩略图收尾失败（下次写入再清）: %s", e.what());
  }
}

Json list_facts(const Json& v) {
  static const Json empty = Json::object();
  const auto d = v.find("doc");
  const Json& doc = d != v.end() ? *d : empty;
  Json f = Json::object();
  f["objects"] = layouts::doc_object_count(doc);
  const bool multi = doc.is_object() && doc.contains("schema") && doc["schema"].is_number() && doc["schema"] == 3;
  // A multi-canvas document gets a null page, since each canvas there has its own. The figures are
  // taken from the version rather than the document because choosing the canvas needs the
  // version's canvasId.
  f["page"] = !multi && doc.is_object() && doc.contains("page") ? doc["page"] : Json(nullptr);
  f["figures"] = version_figures(v);
  const std::string sorted =
      core::dump_json(d != v.end() ? *d : Json(), {core::DumpOptions::Separators::Compact, -1, false, true});
  f["doc_digest"] = core::sha256_hex(sorted);
  return f;
}

Json version_meta(const Json& v) { return version_meta(v, list_facts(v)); }

Json version_meta(const Json& v, const Json& facts) {
  Json m = Json::object();
  // These keys are always present, with a default where the version or its facts lack a value. The
  // ones set further down appear only when they have something to say, so a reader must allow for
  // their absence.
  m["id"] = v.value("id", Json(""));
  m["name"] = v.contains("name") && !v["name"].is_null() ? v["name"] : Json("");
  m["ts"] = v.contains("ts") && !v["ts"].is_null() ? v["ts"] : Json(0);
  m["auto"] = v.contains("auto") && truthy(v["auto"]);
  m["kind"] = versionstore::kind(v);
  m["named"] = versionstore::is_named(v);
  m["description"] = v.contains("description") && !v["description"].is_null() ? v["description"] : Json("");
  m["objects"] = facts.value("objects", Json(0));
  m["page"] = facts.value("page", Json(nullptr));
  // kind() is given an object holding only the moment, so the version's other fields cannot
  // influence whether this value is accepted.
  if (v.contains("moment") && versionstore::kind(Json{{"moment", v["moment"]}}) == "moment") m["moment"] = v["moment"];
  if (v.contains("_damaged") && truthy(v["_damaged"])) m["damaged"] = true;
  for (const char* k : {"canvasId", "canvasName"})
    if (v.contains(k) && v[k].is_string() && !v[k].get<std::string>().empty()) m[k] = v[k];
  if (const auto f = facts.find("figures"); f != facts.end() && f->is_array() && !f->empty()) m["figures"] = *f;
  return m;
}

std::optional<Json> named_budget_refusal(long long named_bytes) {
  // Exactly at the limit is still allowed. Past it, used is in MiB to one decimal: 25690112 bytes
  // gives 24.5 against a limit of 24, while a single byte too many shows as 24.0 and is refused
  // all the same.
  if (named_bytes <= VERSION_KEEP_BYTES) return std::nullopt;
  const double used = std::round(static_cast<double>(named_bytes) / 1048576.0 * 10.0) / 10.0;
  return Json{{"error", "命名节点已经占满了这份排版的时间线空间，这次没有命名——先删掉几个用不到的命名节点。"},
              {"code", "named_budget_exceeded"},
              {"params", Json{{"used", used}, {"limit", VERSION_KEEP_BYTES / 1048576}}},
              {"budget", budget_dict(false, named_bytes)}};
}

fs::path version_thumbs_dir(const fs::path& dir, const std::string& id) { return dir / "thumbs" / id; }

std::optional<fs::path> version_thumb_path(const fs::path& dir, const std::string& id, const std::string& vid) {
  // The id is checked before it becomes part of a path. Without this, a string containing
  // separators could lead out of the thumbnail folder.
  if (!versionstore::valid_version_id(vid)) return std::nullopt;
  const fs::path base = version_thumbs_dir(dir, id);
  struct stat w, p;
  const bool has_w = ::stat((base / (vid + ".webp")).c_str(), &w) == 0 && S_ISREG(w.st_mode);
  const bool has_p = ::stat((base / (vid + ".png")).c_str(), &p) == 0 && S_ISREG(p.st_mode);
  if (has_w && has_p) {
    const auto tw = std::make_pair(w.st_mtim.tv_sec, w.st_mtim.tv_nsec);
    const auto tp = std::make_pair(p.st_mtim.tv_sec, p.st_mtim.tv_nsec);
    // When both formats exist, the one written last is current. Seconds are compared first, then
    // nanoseconds, and an exact tie goes to the webp.
    return base / (vid + (tp > tw ? ".png" : ".webp"));
  }
  if (has_w) return base / (vid + ".webp");
  if (has_p) return base / (vid + ".png");
  return std::nullopt;
}

std::optional<Json> parse_thumb_box(const std::string& text) {
  const auto parts = core::split(text, ',');
  if (parts.size() != 4) return std::nullopt;
  double v[4];
  for (int i = 0; i < 4; ++i) {
    const std::string t = core::trim(parts[static_cast<size_t>(i)]);
    if (t.empty()) return std::nullopt;
    try {
      size_t used = 0;
      v[i] = std::stod(t, &used);
      // stod stops at the first character it cannot use, so comparing the consumed length is what
      // rejects 12mm. Input with no number, or one out of range for a double, throws and ends in
      // the catch.
      if (used != t.size()) return std::nullopt;
    } catch (...) {
      return std::nullopt;
    }
    // stod also accepts nan and inf, which is why finiteness is tested separately. The bound is on
    // magnitude, so x and y may be negative; width and height must also pass the check below.
    if (!std::isfinite(v[i]) || std::fabs(v[i]) > THUMB_BOX_MAX) return std::nullopt;
  }
  if (v[2] <= 0 || v[3] <= 0) return std::nullopt;
  return Json{{"x", v[0]}, {"y", v[1]}, {"w", v[2]}, {"h", v[3]}};
}

std::optional<Json> version_thumb_box(const fs::path& dir, const std::string& id, const std::string& vid) {
  auto bytes = atomicio::try_read_file(version_thumbs_dir(dir, id) / (vid + ".box"));
  if (!bytes) return std::nullopt;
  auto j = core::try_parse_json(*bytes);
  if (!j || !j->is_object()) return std::nullopt;
  std::string text;
  for (const char* k : {"x", "y", "w", "h"}) {
    if (!j->contains(k) || !(*j)[k].is_number() || (*j)[k].is_boolean()) return std::nullopt;
    // The stored numbers are written back as comma-separated text and sent through
    // parse_thumb_box, so a box read from disk meets the same limits as one given as text.
    text += (text.empty() ? "" : ",") + core::python_float_repr((*j)[k].get<double>());
  }
  return parse_thumb_box(text);
}

void sweep_version_thumbs(const fs::path& dir, const std::string& id, const std::vector<std::string>& kept_ids) {
  const fs::path base = version_thumbs_dir(dir, id);
  DIR* d = ::opendir(base.c_str());
  if (!d) {
    // A missing folder only means that no thumbnail was ever stored, so it passes silently; other
    // errors are logged.
    if (errno != ENOENT) log::warning(LOGGER, "版本缩略图目录列不出来（下次再清）: %s: %s", base.string(), std::strerror(errno));
    return;
  }
  const std::set<std::string> kept(kept_ids.begin(), kept_ids.end());
  // All names are collected before anything is deleted, because POSIX does not specify what
  // readdir returns for entries removed during the scan.
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) names.push_back(e->d_name);
  ::closedir(d);
  for (const auto& n : names) {
    // Only the last extension is cut off, so the webp, png and box files of a version are kept or
    // removed together.
    if (!has_vid_shape(n) || kept.count(n.substr(0, n.rfind('.')))) continue;
    std::error_code ec;
    // The error_code form does not throw on a failed delete, so one stubborn file does not stop
    // the rest, and a file that is already gone is not an error.
    fs::remove(base / n, ec);
    if (ec) log::warning(LOGGER, "版本缩略图删不掉（下次再试）: %s: %s", n, ec.message());
  }
}

}  // namespace quorvel::timeline
