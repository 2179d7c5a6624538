/*
 * Keeps a disk cache of previews for figures known by runtime ids and judges how stale each one
 * is. materialize writes an entry: the preview, an optional variant for one patch hash, and last
 * the metadata.json that names both. The path lookups go through load_metadata, which refuses an
 * entry whose metadata does not fit before an image path is handed out. Folder names are hashes of
 * project identity and asset id, so writer and readers reach the same place without an index.
 * stale_status and list_assets share one ladder, which compares the stored script digest, entry
 * and remap fingerprint with the present ones.
 */
#include "quorvel/inputs/runtimeasset.h"

#include "core/atomicio.h"
#include "core/hashing.h"
#include "core/log.h"
#include "core/makefolders.h"
#include "core/patchcanon.h"
#include "core/strutil.h"
#include "quorvel/base/config.h"
#include "quorvel/base/envpaths.h"
#include "quorvel/base/layoutdoc.h"
#include "quorvel/capture/figcapture.h"
#include "quorvel/inputs/inputremap.h"
#include "quorvel/project/open/context.h"
#include "quorvel/project/runs/runconfig.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

namespace quorvel::runtimeasset {

namespace {

constexpr const char* LOG = "quorvel.runtime";

// The error_code overload turns a missing path or a failed lookup into false instead of an
// exception.
bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// A missing key and a value of another type both come back as an empty string, so callers need
// only test for emptiness.
std::string text_of(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Python's json.dumps(sort_keys=True, ensure_ascii=False) with its default
// separators; a value JSON cannot hold is written as its text form.
std::string python_json(const Json& v) {
  try {
    return core::dump_json(v, {core::DumpOptions::Separators::Python, -1, false, true});
  } catch (const std::exception&) {
    return v.dump();
  }
}

// Hashes the array [digest or null, remap, descriptor]. Keys are sorted, so the order of the
// descriptor's fields has no effect, while a change in any of the three parts gives a new value
// and makes materialize discard the stored variants.
std::string execution_fingerprint(const std::optional<std::string>& script_digest, const std::string& remap,
                                  const Json& descriptor) {
  Json parts = Json::array({script_digest ? Json(*script_digest) : Json(nullptr), remap, descriptor});
  return core::sha256_hex(python_json(parts));
}

void write_atomic(const fs::path& path, std::string_view bytes) { atomicio::write_bytes(path, bytes); }

// Takes the first 24 digits after the last colon, or of the whole string when there is none:
// "x:0123456789abcdef01234567ff" gives "preview-0123456789abcdef01234567.svg". Uppercase digits
// are refused, and the hex check keeps slashes and dots out of the file name. Digits past the 24th
// are dropped, so two different hashes can map to one file.
std::string variant_name(const std::string& patch_hash) {
  const auto colon = patch_hash.rfind(':');
  std::string digits = colon == std::string::npos ? patch_hash : patch_hash.substr(colon + 1);
  if (digits.size() < 24) throw std::invalid_argument("patch hash too short");
  digits = digits.substr(0, 24);
  for (char c : digits)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) throw std::invalid_argument("patch hash not hex");
  return "preview-" + digits + ".svg";
}

// The variant table [[hash, file], ...] of a metadata object, oldest
// first; only pairs whose file is a variant that exists.
std::vector<std::pair<std::string, std::string>> existing_variants(const fs::path& dir, const Json& meta) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!meta.is_object()) return out;
  auto it = meta.find("variants");
  if (it == meta.end() || !it->is_array()) return out;
  for (const auto& pair : *it) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) continue;
    const std::string file = pair[1].get<std::string>();
    // The name must sit directly in the entry's folder. The main "preview.svg" lacks the dash and
    // so can never count as a variant, which keeps it out of reach when materialize deletes the
    // files of the table.
    if (!core::starts_with(file, "preview-") || file.find('/') != std::string::npos) continue;
    // A pair whose file has gone is left out here, so it also disappears from the table the next
    // time materialize writes it.
    if (!regular_file(dir / file)) continue;
    out.emplace_back(pair[0].get<std::string>(), file);
  }
  return out;
}

// Checks only that the file parses to an object; schema, identity and preview are for the caller
// to check.
std::optional<Json> read_meta_file(const fs::path& dir) {
  auto text = atomicio::try_read_file(dir / "metadata.json");
  if (!text) return std::nullopt;
  auto parsed = core::try_parse_json(*text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return parsed;
}

// An empty finder and one that throws both count as having no interpreter, so a failing search
// shows up as a status and not as an error in the listing.
std::optional<std::string> current_interpreter(const InterpreterFinder& finder) {
  if (!finder) return std::nullopt;
  try {
    return finder();
  } catch (...) {
    return std::nullopt;
  }
}

bool in_project_file(const fs::path& project, const std::string& rel) {
  if (rel.empty()) return false;
  auto inside = envpaths::contained_path(project, rel);
  return inside && regular_file(*inside);
}

// The status ladder for a resolved asset.
// The script's current state, read once for all of its assets.
struct ScriptState {
  bool present;
  // Read separately from present: a script can exist and still fail to read. The digest is then
  // empty, and the ladder cannot go beyond possibly_stale.
  std::optional<std::string> digest;
};

ScriptState script_state(const fs::path& project, const std::string& script) {
  return {in_project_file(project, script), script_sha256(project, script)};
}

// The first failing test decides, so the order is part of the result: with both the script and the
// interpreter missing the answer is missing_source. Only an asset that passes every rung is fresh.
std::string ladder(const ScriptState& current, const std::string& remap_now, const Json& entry, bool registered,
                   const std::optional<Json>& meta, bool have_python) {
  if (!current.present) return STALE_MISSING_SOURCE;
  if (!have_python) return STALE_MISSING_ENVIRONMENT;
  if (!registered || !meta) return STALE_NEEDS_RERUN;
  const auto& digest = current.digest;
  const Json stored_digest = meta->value("script_sha256", Json(nullptr));
  // A null stored digest, written when the script could not be read, never matches, so such an
  // entry stays possibly_stale until it is materialized again.
  if (!digest || !stored_digest.is_string() || stored_digest.get<std::string>() != *digest) return STALE_POSSIBLY;
  const Json desc = meta->value("descriptor", Json::object());
  const Json stored_entry = desc.is_object() ? desc.value("entry", Json(nullptr)) : Json(nullptr);
  // An entry point changed in the registry makes the cached image doubtful even when the script's
  // bytes are the same. A descriptor without an entry compares as null and also fails here.
  if (stored_entry != entry) return STALE_POSSIBLY;
  const Json remap = meta->value("input_remap", Json(""));
  if (!remap.is_string() || remap.get<std::string>() != remap_now) return STALE_POSSIBLY;
  return STALE_FRESH;
}

}  // namespace

bool is_runtime_id(const Json& value) {
  return value.is_string() && core::starts_with(value.get<std::string>(), RUNTIME_PREFIX);
}

std::optional<Json> resolve(const std::string& asset_id, const registry::Registry& registry) {
  auto found = http::resolve_runtime_in(asset_id, registry);
  if (!found) return std::nullopt;
  // An absent or non-string entry becomes "main", the same default list_assets uses. The two must
  // agree, or one asset would get different statuses from the listing and from stale_status.
  Json out{{"script", (*found)["script"]},
           {"stem", (*found)["stem"]},
           {"entry", found->value("entry", Json("main")).is_string() ? found->value("entry", Json("main")) : Json("main")},
           {"cost", found->value("cost", Json("medium")).is_string() ? found->value("cost", Json("medium"))
                                                                      : Json("medium")}};
  if (found->contains("run_config")) out["run_config"] = (*found)["run_config"];
  return out;
}

// This formula is the only link between an asset and its folder. Changing the separator or the
// length would leave existing entries unreachable, and slug_usable would refuse them.
std::string cache_slug(const std::string& project_identity, const std::string& asset_id) {
  return core::sha256_hex(project_identity + "|" + asset_id).substr(0, 24);
}

fs::path cache_root() { return config::data_dir() / "cache" / "runtime"; }

fs::path cache_dir(const fs::path& project, const std::string& asset_id) {
  return cache_root() / cache_slug(config::project_identity(project), asset_id);
}

std::set<std::string> cached_slugs() {
  std::set<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(cache_root(), ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    // An error partway ends the walk and keeps the names gathered so far. The names are not
    // checked here; slug_usable does that.
    if (ec) break;
    out.insert(it->path().filename().string());
  }
  return out;
}

bool slug_usable(const std::string& slug) {
  // These names would lead to the cache root itself or out of it instead of to one of its direct
  // children.
  if (slug.empty() || slug.find('/') != std::string::npos || slug == "." || slug == "..") return false;
  const fs::path dir = cache_root() / slug;
  auto meta = read_meta_file(dir);
  if (!meta) return false;
  const Json schema = meta->value("schema", Json(nullptr));
  // The type is tested first because get on a string or null would throw.
  if (!schema.is_number_integer() || schema.get<long long>() != CACHE_SCHEMA) return false;
  const std::string id = text_of(*meta, "asset_id");
  const std::string project = text_of(*meta, "project");
  // Only the folder name is given, so the identity stored inside is hashed again. A folder that
  // was renamed or copied under another name fails this comparison.
  if (id.empty() || cache_slug(project, id) != slug) return false;
  const std::string preview = text_of(*meta, "preview");
  return !preview.empty() && preview.find('/') == std::string::npos && regular_file(dir / preview);
}

// Hashes the raw bytes, so even an edited comment or a changed line ending turns a fresh asset
// into possibly_stale.
std::optional<std::string> script_sha256(const fs::path& project, const std::string& script) {
  auto bytes = atomicio::try_read_file(project / script);
  if (!bytes) return std::nullopt;
  return core::sha256_hex(*bytes);
}

std::optional<fs::path> materialize(const fs::path& project, const Json& descriptor, const fs::path& preview_svg,
                                    const std::optional<std::string>& patch_hash, bool fresh_execution) {
  if (!descriptor.is_object()) return std::nullopt;
  const std::string asset_id = text_of(descriptor, "asset_id");
  const std::string script = text_of(descriptor, "script");
  if (asset_id.empty() || script.empty() || !regular_file(preview_svg)) return std::nullopt;
  // A bad hash is the caller's fault and is refused before anything is written.
  std::optional<std::string> variant;
  // Must stay outside the try blocks: std::invalid_argument is a std::exception, and the handlers
  // below would log it and hide it from the caller.
  if (patch_hash) variant = variant_name(*patch_hash);
  // Has its own try because the capture record is separate from the cache: when it fails, the
  // preview is still stored.
  try {
    const std::string stem = text_of(descriptor, "stem");
    if (!stem.empty()) runconfig::record_captures(project, script, {stem}, text_of(descriptor, "run_config"));
  } catch (const std::exception& e) {
    log::warning(LOG, "运行时图的捕获记录失败: %s: %s", script, e.what());
  }
  const fs::path dir = cache_dir(project, asset_id);
  try {
    core::makefolders::make(dir);
    // Read once and written to both the main preview and the variant, so the two hold identical
    // bytes. A failed read is turned into an exception to share the logging and the empty result
    // below.
    auto svg = atomicio::try_read_file(preview_svg);
    if (!svg) throw std::runtime_error("cannot read the preview the worker wrote");
    write_atomic(dir / "preview.svg", *svg);
    const auto digest = script_sha256(project, script);
    const std::string remap = inputremap::fingerprint(project);
    const std::string execution = execution_fingerprint(digest, remap, descriptor);
    // Must be read before the new metadata replaces it, since the variants of earlier calls are
    // carried over from here.
    const std::optional<Json> old = read_meta_file(dir);
    auto table = old ? existing_variants(dir, *old) : std::vector<std::pair<std::string, std::string>>{};
    const std::string old_execution = old ? text_of(*old, "variants_execution") : std::string();
    // Variants belong together only while script bytes, remap rules and descriptor stay the same.
    // With three variants stored and the script then edited, the digest and so the fingerprint
    // differ, all three files go, and the table restarts with at most the current variant. On a
    // first write the table is already empty and the loop does nothing.
    if (fresh_execution || old_execution != execution) {
      for (const auto& [h, file] : table) {
        std::error_code ec;
        // A file that cannot be deleted is ignored; it is no longer listed once the table is
        // cleared.
        fs::remove(dir / file, ec);
      }
      table.clear();
    }
    if (variant) {
      write_atomic(dir / *variant, *svg);
      // Removing the pair before appending it keeps each hash once and moves a repeated one to the
      // back, so the front is always the variant written longest ago.
      table.erase(std::remove_if(table.begin(), table.end(), [&](const auto& p) { return p.first == *patch_hash; }),
                  table.end());
      table.emplace_back(*patch_hash, *variant);
      // With 16 pairs stored, a new hash makes 17 and the front one is dropped, while a hash
      // already in the table leaves the count at 16.
      while (table.size() > MAX_VARIANTS) {
        const auto oldest = table.front();
        table.erase(table.begin());
        // Hashes that agree in their first 24 digits share one file. Deleting it along with the
        // older pair would take the image away from the pair that remains.
        const bool shared =
            std::any_of(table.begin(), table.end(), [&](const auto& p) { return p.second == oldest.second; });
        std::error_code ec;
        if (!shared) fs::remove(dir / oldest.second, ec);
      }
    }
    Json variants = Json::array();
    for (const auto& [h, file] : table) variants.push_back(Json::array({h, file}));
    Json meta = Json::object();
    meta["schema"] = CACHE_SCHEMA;
    meta["generated_by"] = "Quorvel";
    meta["asset_id"] = asset_id;
    meta["project"] = config::project_identity(project);
    // Kept whole because later readers need its fields: the ladder compares entry, and list_assets
    // shows size_mm and capture_source.
    meta["descriptor"] = descriptor;
    meta["script_sha256"] = digest ? Json(*digest) : Json(nullptr);
    meta["input_remap"] = remap;
    meta["preview"] = "preview.svg";
    meta["variants"] = std::move(variants);
    meta["variants_execution"] = execution;
    // Written after the images, so that metadata never names a file not yet in place. If an
    // earlier step throws, the previous metadata stays, and existing_variants skips whatever files
    // were already deleted.
    write_atomic(dir / "metadata.json", core::dump_json(meta, {core::DumpOptions::Separators::Python, 1, false, true}));
    return dir;
  } catch (const std::exception& e) {
    log::warning(LOG, "运行时图缓存写入失败: %s: %s", asset_id, e.what());
    return std::nullopt;
  }
}

std::optional<Json> load_metadata(const fs::path& project, const std::string& asset_id) {
  const fs::path dir = cache_dir(project, asset_id);
  auto meta = read_meta_file(dir);
  if (!meta) return std::nullopt;
  const Json schema = meta->value("schema", Json(nullptr));
  if (!schema.is_number_integer() || schema.get<long long>() != CACHE_SCHEMA) return std::nullopt;
  if (text_of(*meta, "asset_id") != asset_id) return std::nullopt;
  const Json preview = meta->value("preview", Json(nullptr));
  if (!preview.is_string()) return std::nullopt;
  const std::string name = preview.get<std::string>();
  // Callers join this name to the entry folder and read it as a string without testing again, so
  // it must be a plain file name here.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return std::nullopt;
  if (!regular_file(dir / name)) return std::nullopt;
  return meta;
}

std::optional<fs::path> preview_path(const fs::path& project, const std::string& asset_id) {
  auto meta = load_metadata(project, asset_id);
  if (!meta) return std::nullopt;
  return cache_dir(project, asset_id) / (*meta)["preview"].get<std::string>();
}

std::optional<fs::path> variant_path(const fs::path& project, const std::string& asset_id,
                                     const std::string& patch_hash) {
  auto meta = load_metadata(project, asset_id);
  if (!meta) return std::nullopt;
  const fs::path dir = cache_dir(project, asset_id);
  for (const auto& [h, file] : existing_variants(dir, *meta))
    if (h == patch_hash) return dir / file;
  return std::nullopt;
}

std::pair<std::optional<fs::path>, bool> preview_for_state(const fs::path& project, const std::string& asset_id,
                                                           const std::string& patch_hash) {
  auto meta = load_metadata(project, asset_id);
  if (!meta) return {std::nullopt, false};
  const fs::path dir = cache_dir(project, asset_id);
  // A variant is preferred because the main preview holds whatever was drawn last, under any patch
  // list.
  for (const auto& [h, file] : existing_variants(dir, *meta))
    if (h == patch_hash) return {dir / file, true};
  // An entry written before variant tables existed holds, as a rule, the
  // unedited first run.
  const bool exact = !meta->contains("variants") && patch_hash == patchspec::patch_hash(Json::array());
  // When a variant table exists, a miss is reported as inexact even for the empty patch list.
  return {dir / (*meta)["preview"].get<std::string>(), exact};
}

void drop_cache(const fs::path& project, const std::string& asset_id) {
  std::error_code ec;
  // Removing an entry that does not exist is not an error, and a failed removal is ignored.
  fs::remove_all(cache_dir(project, asset_id), ec);
}

void drop_stem_caches(const fs::path& project, const std::string& script, const std::string& stem) {
  std::string plain;
  try {
    // A pair for which no id can be formed has no cache entry to drop.
    plain = figcapture::runtime_asset_id(script, stem);
  } catch (const std::invalid_argument&) {
    return;
  }
  drop_cache(project, plain);
  try {
    // Each run configuration has an entry of its own, under the plain id followed by "~" and the
    // configuration's id.
    for (const auto& rc : runconfig::configs_of(project, script)) drop_cache(project, plain + "~" + rc.id);
  } catch (const std::exception&) {
    // The plain entry alone when the configurations cannot be read.
  }
}

bool uses_stem(const Json& ids, const registry::Registry& registry, const std::string& script,
               const std::string& stem) {
  if (!ids.is_array()) return false;
  for (const auto& id : ids) {
    if (!is_runtime_id(id)) continue;
    auto r = resolve(id.get<std::string>(), registry);
    // The run configuration is not compared, so an id that carries one counts as a use of the stem
    // too.
    if (r && (*r)["script"] == script && (*r)["stem"] == stem) return true;
  }
  return false;
}

// Stops at the first match. Folders and documents that cannot be read or validated are skipped, so
// false means that no readable layout uses the stem.
bool saved_layouts_use_stem(const std::vector<fs::path>& layout_dirs, const registry::Registry& registry,
                            const std::string& script, const std::string& stem) {
  for (const auto& dir : layout_dirs) {
    std::error_code ec;
    std::vector<fs::path> files;
    fs::directory_iterator it(dir, ec), end;
    if (ec) continue;
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      const fs::path p = it->path();
      if (p.extension() != ".json" || !regular_file(p)) continue;
      if (!layoutdoc::is_user_document_stem(p.stem().string())) continue;
      files.push_back(p);
    }
    std::sort(files.begin(), files.end());
    for (const auto& p : files) {
      Json doc;
      try {
        auto text = atomicio::try_read_file(p);
        if (!text) continue;
        doc = layoutdoc::validate_document(layoutdoc::loads_document(*text));
      } catch (const std::exception&) {
        continue;
      }
      // Every string value anywhere in the document is a candidate panel id.
      Json candidates = Json::array();
      // The pointers refer into doc, which must not change during the walk. An explicit stack
      // avoids recursion on deeply nested documents. Iterating an object yields its values, so an
      // id used only as a key is not found.
      std::vector<const Json*> stack{&doc};
      while (!stack.empty()) {
        const Json* v = stack.back();
        stack.pop_back();
        if (v->is_string()) {
          if (is_runtime_id(*v)) candidates.push_back(*v);
        } else if (v->is_object() || v->is_array()) {
          for (const auto& child : *v) stack.push_back(&child);
        }
      }
      if (uses_stem(candidates, registry, script, stem)) return true;
    }
  }
  return false;
}

Json stale_status(const fs::path& project, const std::string& asset_id, const registry::Registry& registry,
                  const Json& source, const InterpreterFinder& interpreter) {
  Json out{{"status", nullptr}, {"script", nullptr}, {"stem", nullptr}, {"entry", nullptr},
           {"registered", false}, {"cached", false}};
  auto resolved = resolve(asset_id, registry);
  bool registered = resolved.has_value();
  std::string script, stem;
  // Stays null for an asset known only from its source block. That does no harm in the ladder,
  // which returns needs_rerun for unregistered assets before it compares entries.
  Json entry = nullptr;
  if (resolved) {
    script = (*resolved)["script"].get<std::string>();
    stem = (*resolved)["stem"].get<std::string>();
    entry = (*resolved)["entry"];
  } else if (source.is_object() && source.contains("script") && source.contains("stem")) {
    // A stored source block stands in only when it reproduces the id
    // exactly: overrides are never applied to a guessed script.
    try {
      const Json rc = source.contains("run_config") && source["run_config"].is_string() ? source["run_config"]
                                                                                         : Json("");
      // A script or stem that is not a string throws on conversion; the handler then leaves script
      // empty, and the asset is reported as unnamed.
      if (figcapture::runtime_asset_id(source["script"], source["stem"], rc) == asset_id) {
        script = source["script"].get<std::string>();
        stem = source["stem"].get<std::string>();
      }
    } catch (const std::exception&) {
    }
  }
  if (script.empty()) return out;
  auto meta = load_metadata(project, asset_id);
  const bool have_python = current_interpreter(interpreter).has_value();
  out["status"] = ladder(script_state(project, script), inputremap::fingerprint(project), entry, registered, meta,
                         have_python);
  out["script"] = script;
  out["stem"] = stem;
  out["entry"] = entry;
  out["registered"] = registered;
  out["cached"] = meta.has_value();
  return out;
}

bool is_pyplot_capture(const Json& descriptor) {
  return descriptor.is_object() && text_of(descriptor, "capture_source") == "pyplot";
}

// Registered artifacts have the first word, and the wider search by stem runs only when none of
// them names this stem.
bool has_disk_original(const fs::path& project, const registry::Registry& registry, const std::string& stem) {
  auto owner = registry.for_stem(stem);
  if (owner && (*owner)["script"].is_string()) {
    bool named = false;
    // Held in a variable because items() only refers to the object; looping over a temporary would
    // read a destroyed value.
    const Json artifacts = registry.artifacts_of((*owner)["script"].get<std::string>());
    for (const auto& [path, s] : artifacts.items()) {
      if (s != stem) continue;
      named = true;
      if (in_project_file(project, path)) return true;
    }
    // The registry says where the original belongs, so its absence there settles the matter and a
    // file found elsewhere under the same stem does not count.
    if (named) return false;
  }
  return figcapture::find_original_artifact(project, stem).has_value();
}

Json list_assets(const fs::path& project, const registry::Registry& registry, const InterpreterFinder& interpreter) {
  // The interpreter and the remap fingerprint are the same for every row, so they are looked up
  // once before the loops.
  const bool have_python = current_interpreter(interpreter).has_value();
  const std::string remap_now = inputremap::fingerprint(project);
  Json rows = Json::array();
  auto scripts = registry.all_scripts();
  std::sort(scripts.begin(), scripts.end());
  const Json entries = registry.entries();
  for (const auto& script : scripts) {
    // The contains test is required: operator[] on a const object must not be given a missing key.
    const Json rec = entries.contains(script) ? entries[script] : Json::object();
    const Json entry = rec.is_object() && rec.contains("entry") && rec["entry"].is_string() ? rec["entry"] : Json("main");
    std::map<std::string, std::string> alias_of;  // registered stem -> the figure's own name
    // Turns the table round: {"figA": "fig_1"} becomes alias_of["fig_1"] = "figA". If two names
    // point to one stem, the last one visited is kept.
    const Json aliases = registry.stem_aliases_of(script);
    for (const auto& [saved, target] : aliases.items())
      if (target.is_string()) alias_of[target.get<std::string>()] = saved;
    const auto configured_only = runconfig::configured_only_stems(project, script);
    const auto configs = runconfig::configs_of(project, script);
    const ScriptState current = script_state(project, script);
    for (const auto& stem : registry.stems_of(script)) {
      std::string plain;
      try {
        plain = figcapture::runtime_asset_id(script, stem);
      } catch (const std::invalid_argument&) {
        continue;
      }
      const auto plain_meta = load_metadata(project, plain);
      std::vector<std::string> with_config;
      for (const auto& rc : configs)
        if (load_metadata(project, plain + "~" + rc.id)) with_config.push_back(plain + "~" + rc.id);
      std::vector<std::string> ids;
      // The plain id is listed when it has a cache entry or when the stem is not limited to
      // configurations, followed by the configurations that have entries. Otherwise an aliased
      // stem with nothing cached lists every configuration that captures it, so it appears before
      // its first preview exists. In the remaining case only cached configurations are listed,
      // possibly none.
      if (plain_meta || !configured_only.count(stem)) {
        ids.push_back(plain);
        ids.insert(ids.end(), with_config.begin(), with_config.end());
      } else if (alias_of.count(stem) && with_config.empty()) {
        for (const auto& rc : runconfig::configs_capturing(project, script, stem)) ids.push_back(plain + "~" + rc);
      } else {
        ids = with_config;
      }
      for (const auto& id : ids) {
        const auto meta = id == plain ? plain_meta : load_metadata(project, id);
        const Json descriptor = meta ? meta->value("descriptor", Json(nullptr)) : Json(nullptr);
        // A plain asset whose original is on disk is not listed as a runtime one, unless its
        // cached descriptor marks a pyplot capture. Without a cache entry the descriptor is null,
        // so the original decides. Ids with a run configuration are not subject to this test.
        if (id == plain && !is_pyplot_capture(descriptor) && has_disk_original(project, registry, stem)) continue;
        Json row = Json::object();
        row["id"] = id;
        row["script"] = script;
        row["stem"] = stem;
        row["entry"] = entry;
        // Registered is passed as true because these stems come from the registry itself.
        row["status"] = ladder(current, remap_now, entry, true, meta, have_python);
        row["cached"] = meta.has_value();
        row["size_mm"] = descriptor.is_object() ? descriptor.value("size_mm", Json(nullptr)) : Json(nullptr);
        row["capture_source"] =
            descriptor.is_object() ? descriptor.value("capture_source", Json(nullptr)) : Json(nullptr);
        row["descriptor"] = descriptor.is_object() ? descriptor : Json(nullptr);
        // Skips the plain id and the "~": for "runtime:x~c1" the plain part has 9 characters, and
        // the text from position 10 is "c1".
        if (id != plain) row["run_config"] = id.substr(plain.size() + 1);
        if (alias_of.count(stem)) row["display_name"] = alias_of[stem];
        rows.push_back(std::move(row));
      }
    }
  }
  return rows;
}

std::string writeback_rejection(const std::string& kind) {
  return kind == "source" ? ERROR_SOURCE_WRITEBACK : ERROR_NO_ARTIFACT;
}

}  // namespace quorvel::runtimeasset
