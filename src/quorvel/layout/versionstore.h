// The version store of one layout document: a folder <doc_id>.vx of
// self-describing envelope files (s/<vid>.json, s/<vid>.<gen>.json: a head
// line, a line feed, the document) and one small index.json, the only
// commit point. Envelopes are written before the index that names them and
// deleted only after the index that drops them, so a crash leaves at most
// orphans, never an entry without its envelope. Also the retention policy
// (counts and a byte budget measured as the older single-file history),
// pruning, orphan removal, and the migration of that older file.
//
// The store takes no lock and keeps nothing between calls: callers hold
// the document's timeline lock around every write. It refuses document ids
// that could leave its folder.
#pragma once

#include "core/json.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::versionstore {

namespace fs = std::filesystem;
using core::Json;

constexpr int FORMAT = 1;
constexpr const char* STORE_SUFFIX = ".vx";
constexpr const char* INDEX_NAME = "index.json";
constexpr const char* MIGRATION_NAME = "migration.json";
constexpr const char* ENVELOPE_DIR = "s";
constexpr int KEEP_AUTO = 60;
constexpr int KEEP_TOTAL = 120;
constexpr long long KEEP_BYTES = 25165824;
extern const char* const MOMENTS[6];

class VersionStoreError : public std::runtime_error {
 public:
  explicit VersionStoreError(const std::string& message, const char* kind = "VersionStoreError")
      : std::runtime_error(message), kind_(kind) {}
  const char* kind() const { return kind_; }

 private:
  const char* kind_;
};
// The index (or migration record, or envelope folder) cannot be read, or
// is from a newer format: refused, never rebuilt over.
class IndexUnreadable : public VersionStoreError {
 public:
  explicit IndexUnreadable(const std::string& m) : VersionStoreError(m, "IndexUnreadable") {}
};
// One version's envelope is missing, damaged or disagrees with the index.
class EnvelopeCorrupt : public VersionStoreError {
 public:
  explicit EnvelopeCorrupt(const std::string& m) : VersionStoreError(m, "EnvelopeCorrupt") {}
};
// The older single-file history cannot be read or has the wrong shape.
class LegacyUnreadable : public VersionStoreError {
 public:
  explicit LegacyUnreadable(const std::string& m) : VersionStoreError(m, "LegacyUnreadable") {}
};

// (index entries oldest first, protected id) -> the entries kept, in order.
using Policy = std::function<std::vector<Json>(const std::vector<Json>& entries, const std::optional<std::string>& keep_id)>;

// A test seam: called with each path before the store writes or deletes
// it; it may throw to play a failing disk. Default: nothing.
void set_io_fault(std::function<void(const fs::path& path)> fault);

bool valid_version_id(const std::string& vid);
fs::path store_dir(const fs::path& versions_dir, const std::string& doc_id);

bool has_store(const fs::path& dir, const std::string& doc_id);
std::optional<Json> list_index(const fs::path& dir, const std::string& doc_id, long long now = 0, bool write = false);
std::optional<std::vector<Json>> entries(const fs::path& dir, const std::string& doc_id);
std::optional<Json> read(const fs::path& dir, const std::string& doc_id, const std::string& vid);
// (index, versions with doc); a damaged version has an empty doc and
// `_damaged` true.
std::optional<std::pair<Json, std::vector<Json>>> read_all(const fs::path& dir, const std::string& doc_id);

// One version as a listing reads it: its public fields, the facts its
// envelope carries (null when it was written without them), and its
// document only when asked for or when there are no facts. A damaged
// version (missing, altered or unreadable envelope) has an empty doc.
struct Listed {
  Json record;          // public fields; with `doc` when read
  Json facts = nullptr;  // the envelope's `facts`, or null
  bool damaged = false;
};
// (index, versions): every envelope read and checked against its digest
// as read_all does, the document parsed only when `with_docs` or the
// envelope has no facts. Throws IndexUnreadable.
std::optional<std::pair<Json, std::vector<Listed>>> read_listing(const fs::path& dir, const std::string& doc_id,
                                                                 bool with_docs);
// `facts` (an object, or null for none) is kept in the envelope's head
// beside the entry and carried through later metadata changes.
Json append(const fs::path& dir, const std::string& doc_id, Json version, long long now, const Policy& policy = nullptr,
            const std::optional<std::string>& keep_id = std::nullopt, Json* out_index = nullptr,
            const Json& facts = nullptr);
std::optional<Json> update(const fs::path& dir, const std::string& doc_id, const std::string& vid, const Json& changes,
                           long long now, const std::vector<std::string>& remove = {}, const Policy& policy = nullptr,
                           Json* out_index = nullptr);
bool remove_version(const fs::path& dir, const std::string& doc_id, const std::string& vid, long long now,
                    Json* out_index = nullptr);
Json rebuild_index(const fs::path& dir, const std::string& doc_id, long long now, bool write = false);

Json public_entry(const Json& entry);
// The truth of a field: false, null, 0, "", [] and {} are false.
bool truthy(const Json& value);
bool is_named(const Json& record);
// named, moment, auto or manual.
std::string kind(const Json& record);

// ---- retention and the older single file ----

std::vector<size_t> sacrifice_order(const std::vector<Json>& entries, const std::optional<std::string>& keep_id = std::nullopt);
std::vector<Json> legacy_policy(const std::vector<Json>& entries, const std::optional<std::string>& keep_id = std::nullopt,
                                int keep_auto = KEEP_AUTO, int keep_total = KEEP_TOTAL, long long keep_bytes = KEEP_BYTES);
std::vector<std::string> prune(const fs::path& dir, const std::string& doc_id, const Policy& policy, long long now,
                               const std::optional<std::string>& keep_id = std::nullopt, Json* out_index = nullptr);
std::vector<std::string> gc_orphans(const fs::path& dir, const std::string& doc_id, double now, double min_age_s = 3600);
long long legacy_file_size(const std::vector<Json>& entries);
long long legacy_size_with_entry(const Json& entry, const Json& new_public_fields);
std::vector<Json> read_legacy_versions(const fs::path& legacy_path);
// {status: no_legacy | migrated | already | imported, imported}.
Json migrate_legacy(const fs::path& dir, const std::string& doc_id, const fs::path& legacy_path, long long now,
                    const Policy& policy = nullptr);
Json init_empty(const fs::path& dir, const std::string& doc_id, long long now,
                const std::optional<fs::path>& legacy_path = std::nullopt);

}  // namespace quorvel::versionstore
