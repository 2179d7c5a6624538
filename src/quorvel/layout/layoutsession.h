// The layout session state: per user and machine, which autosave slot each
// project last had open (last, previous, pending) and which project each
// slot belongs to, kept in <data>/state/layout-sessions.json with a backup,
// corrupt copies kept aside and never overwritten when untrusted or newer.
// Also the engine's cross-process file locks (fail-closed, in the canonical
// state folder), the session lock, and the per-user export defaults.
//
// Lock order: a document lock first, then the session lock; nothing that
// holds the session lock reads a slot body or takes a document lock.
#pragma once

#include "core/filelock.h"
#include "core/json.h"
#include "quorvel/http/errors.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::layoutsession {

namespace fs = std::filesystem;
using core::Json;
using http::SessionStateUnavailable;
using Deadline = std::chrono::steady_clock::time_point;

constexpr int FORMAT_VERSION = 1;
constexpr const char* FILENAME = "layout-sessions.json";
constexpr const char* BACKUP_SUFFIX = ".bak";
constexpr const char* CORRUPT_PREFIX = "layout-sessions.corrupt-";
constexpr double LOCK_TIMEOUT_S = 5.0;
constexpr int MAX_CORRUPT_COPIES = 3;
constexpr size_t MAX_NAME_CHARS = 500;
constexpr size_t MAX_EXPORT_DEFAULTS_BYTES = 16384;

// ---- cross-process file locks ----

// `state` under the resolved real path of the data folder.
fs::path canonical_state_dir();
// <canonical state>/doclocks/<stripe>.lock
fs::path doclock_path(int stripe);
// Opens (0600, folders made) and locks the file exclusively, retrying every
// 10 ms until the deadline. Fail-closed: a lock held past the deadline, a
// file that cannot be opened or a file system without advisory locks raise
// SessionStateUnavailable (the last two also log one warning per process).
core::FileLock acquire_file_lock(const fs::path& path, Deadline deadline);
void release_file_lock(core::FileLock& lock);

// ---- files and keys ----

fs::path state_path();
fs::path backup_path();
fs::path export_defaults_path();
fs::path lock_path();
// The identity text of a project folder (the project id's identity).
std::string project_key(const fs::path& folder);
bool valid_doc_id(const std::string& value);

// Whose group an operation concerns: a project key, the no-project group,
// or an owner that is not known (a request naming a project that is not
// open).
struct Key {
  std::optional<std::string> project;
  bool unknown = false;
  static Key none() { return Key{}; }
  static Key of(std::string k) { return Key{std::move(k), false}; }
  static Key unknown_owner() { return Key{std::nullopt, true}; }
  // The owner value as stored: the key text, or null.
  Json stored() const { return project ? Json(*project) : Json(nullptr); }
};

// The state in memory. `readonly` is empty when writing back is safe, else
// unreadable, future_version, backup_unreadable,
// backup_corrupt_not_preserved or corrupt_not_preserved.
struct State {
  Json projects = Json::object();
  Json no_project = Json::object();
  Json owners = Json::object();
  Json owner_revisions = Json::object();
  Json extra = Json::object();
  std::string readonly;
  // projects, no_project, owners, owner_revisions.
  Json public_copy() const;
};

// ---- reading and writing (Part of the module; tests use them too) ----

// Loads the state with its status (missing, ok, recovered, degraded). A
// read-only caller keeps no corrupt copies aside.
std::pair<State, std::string> load(bool readonly_caller);
// A caller's step between the staging of the state's files and the moving
// of their names. It is handed `sync_state`, which starts the state's sync
// on a kept thread, and calls it where its own disk work should wait for
// the same journal commit of the disk; when it has not, the state is
// synced after it.
using BeforeNamesMove = std::function<void(const std::function<void()>& sync_state)>;
// Writes the state and its backup; refuses (SessionStateUnavailable) a
// read-only state. Atomic-write errors reach the caller. A given
// `before_names_move` runs once both files are staged.
void write(const State& state, const BeforeNamesMove& before_names_move = nullptr);

// The cross-process session lock (in-process lock, then the lock file),
// one 5 s deadline for both.
class SessionLock {
 public:
  SessionLock();
  ~SessionLock();
  SessionLock(const SessionLock&) = delete;
  SessionLock& operator=(const SessionLock&) = delete;

 private:
  std::optional<core::FileLock> file_;
};

// Without the lock and without writing anything.
std::pair<Json, std::string> read_readonly();
std::string read_status();
// The public state read under the lock.
Json snapshot();

// Export defaults: the stored object or nothing; replace whole. The writer
// raises std::invalid_argument for a non-object, a non-finite number or
// more than MAX_EXPORT_DEFAULTS_BYTES, and SessionStateUnavailable when the
// existing file cannot be read or is from a newer version.
std::optional<Json> read_export_defaults();
Json write_export_defaults(const Json& value);

// ---- pointers and slot owners ----

// The slot belongs to another project: 409 layout_foreign.
class ForeignLayoutError : public Error {
 public:
  explicit ForeignLayoutError(std::string doc_id)
      : Error("layout_foreign", "这份排版属于另一个项目，不能记成这个项目上次打开的排版", 409),
        doc_id_(std::move(doc_id)) {}
  const std::string& doc_id() const { return doc_id_; }

 private:
  std::string doc_id_;
};

// Verdicts of owner_status_in: nothing (no record), "unverified", "this",
// "other"; `verified` true for this and other.
struct OwnerStatus {
  std::optional<std::string> verdict;
  bool verified = false;
};

bool owner_conflict(const State& state, const std::string& doc_id, const Key& key);
bool owner_is_stale(const State& state, const std::string& doc_id, const std::optional<std::string>& current_revision);
OwnerStatus owner_status_in(const State& state, const std::string& doc_id, const Key& key,
                            const std::optional<std::string>& current_revision);
std::optional<std::string> owner_verdict(const std::string& doc_id, const Key& key,
                                         const std::optional<std::string>& current_revision);
Json owners();
std::set<std::string> protected_doc_ids();
// Every slot named by a pointer of any group.
std::set<std::string> protected_in(const State& state);

// A slot's current revision (called outside the session lock), and a
// guard that holds a slot's document lock while it lives.
using RevOf = std::function<std::optional<std::string>(const std::string& slot)>;
using LockOf = std::function<std::shared_ptr<void>(const std::string& slot)>;
// {last, prev, pending, index}; never raises for a bad state file (every
// pointer null, index degraded); a lock that cannot be had raises
// SessionStateUnavailable.
Json view_for(const Key& key, const RevOf& rev_of = nullptr, const LockOf& lock_of = nullptr);
Json last_for(const Key& key, const RevOf& rev_of = nullptr);

// {last, state: "durable"} or {last, pending, state: "pending"}. Raises
// std::invalid_argument for a bad slot id, ForeignLayoutError,
// SessionStateUnavailable or atomic-write errors.
Json set_last(const Key& key, const std::string& doc_id, const std::string& name, bool slot_ok,
              const std::optional<std::string>& current_revision = std::nullopt,
              const std::function<bool()>& slot_check = nullptr);
// {owner: recorded | unchanged | skipped, promoted}. `publish_body`, when
// given, runs under the session lock when the state is written, after the
// state's files are staged and before either of their names moves (as
// write's `before_names_move`): the caller's body write becomes durable
// while the state's bytes reach the disk, and always before the state that
// names its revision. Whatever it throws passes through with nothing of the
// state written; it is not called when nothing is written. `owned`, when given, receives the slot ids that
// the state as committed holds owner records for.
Json commit_slot(const std::string& doc_id, const Key& key, const std::string& revision,
                 const BeforeNamesMove& publish_body = nullptr, std::vector<std::string>* owned = nullptr);
bool record_owner(const std::string& doc_id, const Key& key, const std::optional<std::string>& revision);
std::vector<std::string> forget_documents(const std::vector<std::string>& doc_ids);
// `remove` runs under the session lock: it may stat or unlink the slot
// file, never parse a body or take a document lock.
bool remove_slot_unless_protected(const std::string& doc_id, const std::function<bool()>& remove);
bool delete_slot(const std::string& doc_id, const std::function<bool()>& remove);
int drop_owners_not_in(const std::set<std::string>& existing,
                       const std::function<bool(const std::string& slot)>& still_exists);
// What the slot pruning reads, from one read under one lock: the owner
// records and the protected slots, after the records of slots that no
// longer exist were dropped (as drop_owners_not_in; nothing is written
// when the state is degraded).
struct PruneView {
  Json owners = Json::object();
  std::set<std::string> protected_ids;
};
PruneView prune_view(const std::set<std::string>& existing,
                     const std::function<bool(const std::string& slot)>& still_exists);
bool forget_project(const Key& key, const std::vector<std::string>& doc_ids);

}  // namespace quorvel::layoutsession
