// The version timeline of a layout document: where its history lives (the
// project's quorvelfile/versions/, else the data folder's
// layouts/_versions/), which format is read (the version store, or the
// older single file until the first write migrates it), the version lock,
// retention, the named-bytes budget, version ids, the metadata, figures
// and sketches answered for each version, and the thumbnail files.
#pragma once

#include "core/json.h"
#include "quorvel/layout/doclock.h"
#include "quorvel/project/open/context.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::timeline {

namespace fs = std::filesystem;
using core::Json;

constexpr int VERSION_KEEP_AUTO = 60;
constexpr int VERSION_KEEP_TOTAL = 120;
constexpr long long VERSION_KEEP_BYTES = 25165824;
constexpr double THUMB_BOX_MAX = 100000;

constexpr int VERSION_FIGURES_MAX = 64;
constexpr int VERSION_SKETCH_MAX_OBJECTS = 200;
constexpr int VERSION_SKETCH_MAX_TEXT = 200;

// The smallest set of facts that draws a thumbnail of the version's canvas
// ({page: {w, h}, objects: [...]}), or nothing when the page size is not
// known.
std::optional<Json> version_sketch(const Json& version, int max_objects, int max_text);
// The panel fileIds of the version's canvas, distinct, in order, at most 64.
std::vector<std::string> version_figures(const Json& version);

// The versions folder of the request's project (quorvelfile/versions/),
// else the data folder's layouts/_versions/.
fs::path versions_dir(const http::ProjectPtr& ctx);
// The document id as a file stem; the plain 400 page when nothing is left.
std::string sanitize_doc_id(const std::string& doc_id);
// The document lock of <versions folder>/<id>.versions: every write of a
// timeline, thumbnails included, runs under it.
std::unique_ptr<doclock::DocumentLock> versions_lock(const fs::path& dir, const std::string& id);

// "v<ms hex>-<process tag><sequence hex>", unique within this process.
std::string new_version_id();
// A new id that no entry has.
std::string fresh_version_id(const std::vector<Json>& entries);
// %m-%d %H:%M of a time in milliseconds, local time.
std::string default_name(long long ts_ms);

// One document's timeline, in the store or in the older single file.
class Timeline {
 public:
  // For reading; writes nothing.
  static Timeline open(const fs::path& dir, const std::string& id);
  // For writing, under the version lock: migrates an older history first
  // (or, when it cannot be read, opens an empty store that remembers it).
  static Timeline for_write(const fs::path& dir, const std::string& id);

  bool is_store() const { return store_; }
  std::vector<Json> entries() const;
  // Versions with their documents; damaged ones marked `_damaged`.
  std::vector<Json> full_list();
  // Versions as the list shows them, each with its list facts: documents
  // are read only when `with_docs` (a sketch needs them) or when a version
  // was written without facts; damaged ones marked `_damaged`.
  std::vector<std::pair<Json, Json>> listing(bool with_docs);
  std::optional<Json> get(const std::string& vid);
  // {name, size} of an older file that could not be read, or null.
  Json legacy_unreadable() const;
  // {limit, namedOver} or {namedBytes, limit, namedOver}.
  Json budget() const;

  // Store only.
  std::optional<Json> last();
  long long entry_bytes(const std::string& vid, const Json& changes = nullptr) const;
  long long named_bytes(const std::string& replace = "", const Json& changes = nullptr, const Json& extra = nullptr) const;
  Json append(const Json& version);
  std::optional<Json> update(const std::string& vid, const Json& changes);
  bool remove(const std::string& vid);

 private:
  void settle(const Json& index);
  fs::path dir_;
  std::string id_;
  bool store_ = false;
  Json index_;                  // store: the index with bookkeeping
  std::vector<Json> legacy_;    // older file: its versions
  Json unreadable_ = nullptr;   // older file: the unreadable mark
  std::optional<fs::path> source_;
};

// What the list shows of a version's document, kept in its envelope when it
// is recorded: {objects, page, figures, doc_digest}; the digest is of the
// document's text with sorted keys, so that two versions whose documents
// are equal have equal digests.
Json list_facts(const Json& version);
// Metadata of a version as listed.
Json version_meta(const Json& version);
// The same from the version's public fields and its list facts.
Json version_meta(const Json& version, const Json& facts);
// The 409 named_budget_exceeded body when the named bytes would pass the
// limit, else nothing.
std::optional<Json> named_budget_refusal(long long named_bytes);

fs::path version_thumbs_dir(const fs::path& dir, const std::string& id);
std::optional<fs::path> version_thumb_path(const fs::path& dir, const std::string& id, const std::string& vid);
// x,y,w,h in millimetres, finite, at most 100,000 in magnitude, w and h
// positive.
std::optional<Json> parse_thumb_box(const std::string& text);
std::optional<Json> version_thumb_box(const fs::path& dir, const std::string& id, const std::string& vid);
// Deletes thumbnails of versions not kept; never raises.
void sweep_version_thumbs(const fs::path& dir, const std::string& id, const std::vector<std::string>& kept_ids);

}  // namespace quorvel::timeline
