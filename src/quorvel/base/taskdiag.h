// Task diagnostic snapshots: one frozen, whitelisted record per finished
// attempt of an export, a preparation, a trial run of a script or a
// dependency job, kept in memory for a few hours, so that the failure
// notice, the diagnostics report and bundle and the diagnostics upload can
// tell what happened in that very attempt. Handing a record out collects
// nothing: no script runs, nothing is probed, and the machine's state now
// never stands in for the state at the time of the attempt.
//
// Producers decide field by field what a record holds, through the shape
// guards below (stable codes, opaque ids, closed values, counts, numbers,
// flags, digests, versions); a value that fails its guard is left out,
// never hashed. A record is written once, at the attempt's end, and never
// changed, except that a `ready` preparation whose follow-up registration
// then fails becomes a failure. A retry is a separate attempt linked to the
// failed one on the same subject. The store is bounded by count, entry
// size, total size and age; an evicted or expired record leaves a
// tombstone, so that within its project it reads `expired`, while for any
// other project it reads `not_found`.
#pragma once

#include "core/json.h"

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::taskdiag {

using core::Json;

constexpr int SNAPSHOT_VERSION = 1;
inline constexpr const char* DOCUMENT_SCHEMA = "quorvel.task-diagnostic";
constexpr int DOCUMENT_VERSION = 1;
inline constexpr const char* KIND_EXPORT = "export";
inline constexpr const char* KIND_PREPARATION = "preparation";
inline constexpr const char* KIND_SCRIPT_RUN = "script_run";
inline constexpr const char* KIND_DEPENDENCY = "dependency";
inline constexpr std::array<std::string_view, 4> KINDS = {"export", "preparation", "script_run", "dependency"};
constexpr size_t MAX_ENTRIES = 48;
constexpr size_t MAX_ENTRY_BYTES = 6144;
constexpr size_t MAX_TOTAL_BYTES = 131072;
constexpr double RETENTION_S = 21600;
constexpr size_t MAX_TOMBSTONES = 128;
constexpr size_t MAX_LATER_ATTEMPTS = 8;
constexpr size_t BUNDLE_SNAPSHOTS = 8;
constexpr size_t MAX_DOCUMENT_BYTES = 65536;
inline constexpr const char* REASON_NOT_FOUND = "not_found";
inline constexpr const char* REASON_EXPIRED = "expired";
inline constexpr std::array<std::string_view, 2> RUN_KINDS = {"script_run", "preparation"};
constexpr size_t RUN_SUMMARY_LIMIT = 8;
inline constexpr std::array<std::string_view, 4> RUN_OUTCOMES = {"ready", "error", "cancelled", "needs_input"};

// Shape guards: the value itself, or null.
// 1 to 64 characters: a lowercase letter, then lowercase letters, digits, "_".
Json code(const Json& v);
// 1 to 64 characters: an ASCII letter or digit, then letters, digits, "_", "-".
Json ident(const Json& v);
// 6 to 64 lowercase hexadecimal digits.
Json digest(const Json& v);
// 1 to 3 digits, up to three groups of "." and 1 to 4 digits, optionally
// "a", "b" or "rc" and 1 to 3 digits.
Json version(const Json& v);
Json closed(const Json& v, std::span<const std::string_view> allowed);
Json closed(const Json& v, std::span<const std::string> allowed);
Json closed(const Json& v, std::initializer_list<std::string_view> allowed);
// An integer of at least 0 (booleans refused).
Json count(const Json& v);
// An integer as it is, a finite floating-point number rounded to 3 decimals.
Json number(const Json& v);
Json flag(const Json& v);
// A stage trace payload projected onto its phases: {events [{phase, at_ms,
// outcome, code}], truncated, dropped, failed_phase, failed_code}; the
// events' free-form facts are never read.
Json stages(const Json& payload, std::span<const std::string_view> phases);
// Null values removed from objects and lists at every depth.
Json clean(const Json& v);

// The private identity of what was attempted: (tag, value) pairs such as
// ("script", "plot.py"), ("doc", id), ("fig", id). Never handed out.
using Subject = std::set<std::pair<std::string, std::string>>;
// The pairs of an object of tags to a text or a list of texts.
Subject subject_of(const Json& tags);

struct Entry {
  std::string project_id, kind, ref, outcome;
  bool failed = false;
  double recorded_at = 0;
  std::string blob;  // the snapshot as compact JSON, keys sorted, ASCII only
  Subject subject;
  std::optional<std::string> retry_of;
  std::vector<std::string> truncated_fields;
  size_t size() const { return blob.size(); }
};
using EntryPtr = std::shared_ptr<const Entry>;

struct Lookup {
  EntryPtr entry;      // null when not found
  std::string reason;  // not_found, expired, or empty when found
};

// The snapshot text of a projection within `limit` bytes and the fields cut
// to get there: first the stage events and the outputs, then all but the
// core keys, then all but the attempt's identity and outcome.
struct Fitted {
  std::string text;
  std::vector<std::string> cut;
};
Fitted fit(const Json& projection, size_t limit = MAX_ENTRY_BYTES);

struct Limits {
  size_t max_entries = MAX_ENTRIES;
  size_t max_entry_bytes = MAX_ENTRY_BYTES;
  size_t max_total_bytes = MAX_TOTAL_BYTES;
  double retention_s = RETENTION_S;
  size_t max_tombstones = MAX_TOMBSTONES;
};

struct RecordArgs {
  std::string outcome;
  bool failed = false;
  Subject subject = {};
  std::optional<double> now = std::nullopt;
};

class Store {
 public:
  explicit Store(Limits limits = {});

  // Freezes one attempt; the existing entry when it was already recorded;
  // null when refused (a kind outside KINDS, an empty project id, an
  // attempt id that is not ident-shaped).
  EntryPtr record(const std::string& project_id, const std::string& kind, const std::string& attempt_id,
                  const Json& projection, const RecordArgs& args);
  // Turns a frozen `ready` entry into a failure with that code; the new
  // entry, or null when there is none to amend.
  EntryPtr amend_post_terminal_failure(const std::string& project_id, const std::string& kind,
                                       const std::string& attempt_id, const std::string& error_code);
  Lookup get(const std::string& project_id, const std::string& kind, const std::string& attempt_id,
             std::optional<double> now = std::nullopt);
  EntryPtr latest_failure(const std::string& project_id, const std::optional<std::string>& kind = std::nullopt,
                          std::optional<double> now = std::nullopt);
  // Newest first.
  std::vector<EntryPtr> failures(const std::string& project_id,
                                 const std::optional<std::set<std::string>>& kinds = std::nullopt,
                                 std::optional<double> now = std::nullopt);
  // Failures first, then newest first.
  std::vector<EntryPtr> recent(const std::string& project_id, size_t limit = BUNDLE_SNAPSHOTS,
                               std::optional<double> now = std::nullopt);
  // (script, whether any attempt of it failed): failed ones first.
  std::vector<std::pair<std::string, bool>> attempted_scripts(
      const std::string& project_id, const std::optional<std::set<std::string>>& kinds = std::nullopt,
      std::optional<double> now = std::nullopt);
  // [{ref, outcome, recorded_at}] of the retries of this entry, oldest first.
  Json later_attempts(const Entry& entry);
  // {entries, bytes, tombstones}
  Json stats();

  // The run summary's read, under the store's lock.
  Json run_summary(const std::string& project_id, size_t limit, std::optional<double> now);

 private:
  void expire_locked(double now);
  void drop_locked(size_t index);
  void tombstone_locked(const std::string& key);
  static std::string key_of(const std::string& project_id, const std::string& kind, const std::string& ref);

  Limits limits_;
  std::mutex mu_;
  std::vector<EntryPtr> entries_;
  std::vector<std::string> tombstones_;
};

// The process-wide store.
Store& store();

// The task diagnostic document of an entry (available true).
Json document(Store& store, const Entry& entry, std::optional<double> now = std::nullopt);
// The answer for an attempt that is not there: reason not_found unless
// `expired`; kind only when it is one of KINDS.
Json unavailable(const std::string& reason, const std::optional<std::string>& kind = std::nullopt);
// `task-diagnostics.json` of a bundle: the documents of `recent`, within
// MAX_DOCUMENT_BYTES.
Json bundle_section(Store& store, const std::string& project_id, size_t limit = BUNDLE_SNAPSHOTS,
                    std::optional<double> now = std::nullopt);
// The `recent_runs` of the diagnostics report's project section.
Json run_summary(Store& store, const std::string& project_id, size_t limit = RUN_SUMMARY_LIMIT,
                 std::optional<double> now = std::nullopt);

}  // namespace quorvel::taskdiag
