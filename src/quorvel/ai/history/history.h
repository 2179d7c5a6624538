// The AI history database: one SQLite file per user
// (`cache/ai_history.sqlite3` in the data folder) shared by every project
// and by every engine process on that data folder. It holds one row per AI
// session or task (`sessions`), the revision counter behind the changes
// feed (`ai_rev_counter`), the idempotency ledger of client requests
// (`ai_requests`), and the drafts and pending submissions of the
// assistant's input box (`ai_drafts`, `ai_pending`).
//
// There is no in-process lock and no shared connection: every operation
// opens its own connection (10 s busy timeout), runs short transactions and
// closes it; every read-decide-write step is one `BEGIN IMMEDIATE`
// transaction, which excludes other threads and other processes alike.
// Every statement binds its values; no SQL text is built from input.
//
// Sessions are owned by the engine process that started them. The owner
// columns, the heartbeat and cross-process cancel intents let a process
// close the rows of dead owners and ask a live owner to cancel its own
// session, which it does on its next heartbeat; no process signals
// another's children.
//
// The file lives in the regenerable cache. An entry at its path that is
// no usable history (a folder or other non-file, a symbolic link, which is
// never followed, a file that is not a database or whose pages are
// damaged, tables of another shape under its names) is moved aside on the
// first connection that finds it, kept beside it as
// `<stem>.damaged-<local time>.sqlite3` with its journal files, and a new
// history is started; the move is noted for the user (`reset_notice`).
// Pages are checked once per file and process. A file that opens only for
// reading (its permission bits, its owner) is moved aside the same way,
// as `<stem>.read-only-<local time>.sqlite3`, its rows copied into the new
// file first where they can be read.
//
// A lock that another program still holds after the busy timeout is
// answered `HistoryBusy`; from then on this process waits only briefly for
// the lock until a wait ends with the lock taken, and the start-up sweep
// waits briefly too, so that a held history neither stops the start nor
// makes every request wait out the timeout. A file that can be neither
// written nor moved aside is answered `HistoryReadOnly`. Other database
// failures (a full disk) reach the caller as `sqlitedb::SqliteError`;
// nothing retries.
#pragma once

#include "core/error.h"
#include "core/json.h"

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace quorvel::sqlitedb {
class Db;
class Stmt;
}  // namespace quorvel::sqlitedb

namespace quorvel::ai_history {

namespace fs = std::filesystem;
using core::Json;

// A database other than the default one; none means the data folder's.
using DbPath = std::optional<fs::path>;

constexpr double BUSY_TIMEOUT_S = 10.0;
constexpr long long OWNER_BEAT_STALE_MS = 30000;
constexpr long long OWNER_BEAT_DEAD_MS = 600000;
constexpr long long RUNNING_OWNER_MAX_AGE_MS = 86400000;
constexpr int CHANGES_PAGE = 200;
constexpr size_t INSTRUCTION_MAX_BYTES = 20480;
constexpr int REQUEST_KEEP_DAYS = 30;
constexpr const char* SUPERSEDED = "~superseded";

constexpr size_t DRAFT_MAX_BYTES = INSTRUCTION_MAX_BYTES;
constexpr size_t PENDING_MAX_BYTES = INSTRUCTION_MAX_BYTES;
constexpr int DRAFT_MAX_PER_PROJECT = 30;
constexpr int PENDING_MAX_PER_FILE = 8;
constexpr int DRAFT_KEEP_DAYS = 30;

// The one predicate of an open session: running, or stopped (cancelled,
// interrupted) by its owner and not yet closed.
extern const char* const OPEN_SESSION_SQL;

// Session statuses this module writes and its callers write.
inline constexpr const char* STATUSES[] = {"running", "done",        "failed",  "timeout",
                                           "cancelled", "interrupted", "reverted"};
// Results of a cancel intent.
inline constexpr const char* CANCEL_RESULTS[] = {"ok", "refused_committing", "finished", "failed", "owner_gone"};
// Answers of request_cancel.
inline constexpr const char* CANCEL_ANSWERS[] = {"not_found", "not_running", "own",       "owner_gone", "owner_unresponsive",
                                                 "owner_unsupported", "committing",  "stale", "requested"};

// This process generation's owner token: 32 lowercase hexadecimal digits
// of a random version-4 UUID, drawn once per process.
const std::string& owner_token();
// The first 12 hexadecimal digits of a fresh random version-4 UUID: the
// shape of session and task ids.
std::string new_session_id();
// The default database: `cache/ai_history.sqlite3` in the data folder.
fs::path default_path();

// Raised by record_start when a live owner in another process holds an
// open session on the same project and script.
class ScriptBusy : public std::runtime_error {
 public:
  explicit ScriptBusy(std::string script)
      : std::runtime_error("script busy: " + script), script_(std::move(script)) {}
  const std::string& script() const { return script_; }

 private:
  std::string script_;
};

// Another program holds the history's write lock past the wait: 503
// `ai_history_busy`.
class HistoryBusy : public Error {
 public:
  HistoryBusy() : Error("ai_history_busy", "AI 历史库正被另一个程序占用，请稍后再试", 503, Json::object(), true) {}
};
// The history file can neither be written nor moved aside: 503
// `ai_history_read_only`.
class HistoryReadOnly : public Error {
 public:
  HistoryReadOnly()
      : Error("ai_history_read_only", "AI 历史库文件写不进去，也没法挪开另建", 503, Json::object(), false) {}
};

// How long a connection waits for the write lock once another program
// was found holding it past the busy timeout, and at start-up.
constexpr double HELD_WAIT_S = 0.25;
constexpr double START_UP_WAIT_S = 1.0;

// The start record of a session or task.
struct StartRecord {
  std::string id;        // required
  std::string provider;  // required: agent id, or a task's executor
  std::string project;
  std::string prompt;
  std::optional<std::string> canvas, panel, element, model, effort, scope, target, script, snapshot_path,
      client_request_id, task_type, phase, parent_task_id;
  Json envelope = nullptr;  // a mapping stored as JSON, or null
  // The owner process; none means this one.
  std::optional<long long> owner_pid;
  // Left unset: this process's token when the owner is this process, else
  // null. Set (to a token or to null) it is stored as given.
  std::optional<std::optional<std::string>> owner_token;
};

// What a task's end writes beside the session fields.
struct TaskResult {
  Json outcome = nullptr;       // text or null (left unchanged when null)
  Json verification = nullptr;  // mapping or null (left unchanged when null)
  Json budget_used = nullptr;   // mapping or null (left unchanged when null)
};

struct EndRecord {
  std::string diff;
  // 0, 1, or CHANGE_UNKNOWN when the script could not be read at the end.
  int changed = 0;
  std::optional<std::string> error;
  Json transcript = nullptr;  // a list; null stores []
  Json refresh = nullptr;     // a mapping, or null
  std::optional<TaskResult> task;
};

struct ListQuery {
  std::string query;   // matched with LIKE against prompt and target
  std::string status;  // "open", an exact status, or empty
  bool pinned_only = false;
  long long limit = 20;
  long long offset = 0;
};

// ------------------------------------------------------------- sessions

// Reserves the request id (when given), refuses a script busy in another
// live process (ScriptBusy, nothing written), inserts the row `running`
// and stamps it, all in one immediate transaction. Gives (true, id), or
// (false, the id that holds the request) when the request was reserved
// before; the caller must then not start anything.
std::pair<bool, std::string> record_start(const StartRecord& start, const DbPath& db = {});
// Closes a session with its final status and end fields, and a task's
// outcome, verification and budget in the same statement. The row's new
// revision, or none for an unknown id.
std::optional<long long> record_end(const std::string& id, const std::string& status, const EndRecord& end = {},
                                    const DbPath& db = {});
// Moves a running task's phase; false when the row is not running.
bool record_task_phase(const std::string& id, const std::string& phase, const DbPath& db = {});
void update_status(const std::string& id, const std::string& status, const DbPath& db = {});
bool set_pinned(const std::string& id, bool pinned, const DbPath& db = {});
// Deletes one row (its ledger entry stays).
bool delete_session(const std::string& id, const DbPath& db = {});
// Deletes unpinned rows started at or before now - keep_days.
int purge(int keep_days, const DbPath& db = {});
// {total, sessions}: the project's rows matching the query, pinned first,
// newest first, as session objects.
Json list_sessions(const std::string& project, const ListQuery& q = {}, const DbPath& db = {});
// The newest changed row of the project on the same script (same_script),
// among the newest 200 changed rows: {id, script, status, started_ms,
// ended_ms}; none when there is none.
std::optional<Json> latest_change_to(const std::string& project, const std::string& script, const DbPath& db = {});
// The project's rows of a task type started at or after `since_ms`,
// newest first: [{id, script, status, outcome, started_ms}].
Json recent_task_rows(const std::string& project, const std::string& task_type, long long since_ms, int limit = 24,
                      const DbPath& db = {});
// The session object, or none.
std::optional<Json> get(const std::string& id, const DbPath& db = {});
long long head_rev(const DbPath& db = {});
// {head, more, rows}: the project's rows stamped above `since`, oldest
// revision first, as change rows.
Json changes_since(const std::string& project, long long since, int limit = CHANGES_PAGE, const DbPath& db = {});

// The moves of an unusable history file aside, oldest first, at most ten:
// [{at_ms, kept, reason}], `kept` the kept file's path relative to the data
// folder (its name for a file elsewhere), `reason` one of "not_a_file",
// "link", "not_a_database", "damaged", "foreign", "read_only", and for a
// file that could not be written `copied`: whether its rows went into the
// new file. Empty when there was none since the last dismissal.
Json reset_notice(const DbPath& db = {});
void dismiss_reset_notice(const DbPath& db = {});

// Whether a row's owner is alive (pid null or this process: not; a
// heartbeat older than 600 s: not; started more than 24 h ago: not; else
// the liveness probe, which counts "cannot tell" as alive).
bool owner_alive(std::optional<long long> owner_pid, std::optional<long long> started_ms, long long now_ms,
                 const std::optional<std::string>& owner_token = std::nullopt,
                 std::optional<long long> owner_beat_ms = std::nullopt);
// owner_alive over a row's owner_pid, started_ms, owner_token and
// owner_beat_ms.
bool row_owner_alive(const Json& row, std::optional<long long> now_ms = std::nullopt);

// ------------------------------------------------- owners and cancel

// `changed` of a row whose change is not known: the script could not be
// read when the row closed (its diff is empty until it is settled), or it
// differs from the snapshot and it cannot be told whether the session or
// the user changed it (its diff is that difference). Session objects show
// it as a null `changed`.
inline constexpr int CHANGE_UNKNOWN = -1;

// What the files a session left tell about its change: `changed` 0, 1 or
// CHANGE_UNKNOWN, and the diff that goes with it.
struct ClosedChange {
  int changed = 0;
  std::string diff;
};
// What the closing of a dead owner's row learns from the files the
// session left: given {id, project, script, snapshot_path, status,
// changed, diff, task_type}, the change it finds, or nothing (the row
// keeps what it held). Also asked about a row that its own engine closed
// while the script could not be read.
// Installed once by the session bridge; without one a closed row keeps
// what it held.
using CloseInspector = std::function<std::optional<ClosedChange>(const Json& row)>;
void set_close_inspector(CloseInspector inspector);
// Asks the inspector again about the closed rows (of the project when
// given) whose script could not be read when they closed, and writes what
// it finds now; the number of rows settled. Start-up and the read paths
// of reap_dead_owners call it.
int settle_unknown_changes(const std::optional<std::string>& project = std::nullopt, const DbPath& db = {});

// Start-up: closes the open rows of dead owners of every project (rows with
// this process id included: they are an earlier instance's). The number of
// running rows turned interrupted.
int mark_interrupted_running(const DbPath& db = {});
// Read paths: closes the open rows of dead owners (of the project when
// given), never rows of this generation, and settles the changes not known
// yet; takes the write lock only when a dead owner or a settled change is
// really there.
int reap_dead_owners(const std::optional<std::string>& project = std::nullopt, const DbPath& db = {});
// One heartbeat of an owner: refreshes owner_beat_ms of its open rows and
// gives the ids of its running rows with an unsettled cancel intent
// addressed to it. Writes nothing when it has no open rows.
std::vector<std::string> owner_tick(const std::string& token = owner_token(), const DbPath& db = {});
bool pending_cancel(const std::string& id, const std::string& token = owner_token(), const DbPath& db = {});
// Settles a cancel intent on a row of this token; false when the row has no
// intent or already a result.
bool record_cancel_result(const std::string& id, const std::string& result, const std::string& token = owner_token(),
                          const DbPath& db = {});
// Asks another process's session to cancel: one word of CANCEL_ANSWERS.
std::string request_cancel(const std::string& id, const std::string& project,
                           const std::optional<std::string>& expected_token = std::nullopt, const DbPath& db = {});

// ------------------------------------ requests, drafts, pending rows

class DraftTooLarge : public std::runtime_error {
 public:
  DraftTooLarge(size_t limit, std::optional<long long> stamp)
      : std::runtime_error("draft too large"), limit(limit), stamp(stamp) {}
  size_t limit;
  std::optional<long long> stamp;
};
class PendingLimit : public std::runtime_error {
 public:
  explicit PendingLimit(long long count) : std::runtime_error("pending limit"), count(count) {}
  long long count;
};
class PendingUnresolved : public std::runtime_error {
 public:
  PendingUnresolved(Json pendings, std::vector<std::string> rids)
      : std::runtime_error("pending unresolved"), pendings(std::move(pendings)), rids(std::move(rids)) {}
  Json pendings;  // [{file, rid, text, sent, script}]
  std::vector<std::string> rids;
};
class SupersedeConflict : public std::runtime_error {
 public:
  explicit SupersedeConflict(std::string rid) : std::runtime_error("supersede conflict"), rid(std::move(rid)) {}
  std::string rid;
};

struct PendingOptions {
  std::optional<std::string> script;
  std::optional<long long> draft_stamp;
  std::vector<std::string> supersedes;
};

// Reserves (project, request id) for a session in one immediate
// transaction: (true, session) for the winner, else (false, the holder).
std::pair<bool, std::string> reserve_request(const std::string& project, const std::string& client_request_id,
                                             const std::string& session, const DbPath& db = {});
std::optional<Json> find_by_request(const std::string& project, const std::string& client_request_id,
                                    const DbPath& db = {});
// {session, created_ms}, also after the history row was deleted.
std::optional<Json> find_request_record(const std::string& project, const std::string& client_request_id,
                                        const DbPath& db = {});
int purge_requests(int keep_days = REQUEST_KEEP_DAYS, const DbPath& db = {});
// Start-up: deletes drafts and pending rows older than 30 days.
int purge_drafts(const DbPath& db = {});

// {draft: null or {text, revision, updated_ms, stamp}, pendings, stamp}
Json get_draft(const std::string& project, const std::string& file_id, const DbPath& db = {});
// FNV-1a 64 over the UTF-8 bytes, as 16 lowercase hexadecimal digits.
std::string text_hash(std::string_view text);
// {revision, stamp}, or {stale: true, revision, stamp, text_hash}; raises
// DraftTooLarge (after the tombstone is committed) for a text over 20,480
// bytes.
Json put_draft(const std::string& project, const std::string& file_id, const std::string& text,
               std::optional<long long> stamp = std::nullopt, const DbPath& db = {});
bool delete_draft_if(const std::string& project, const std::string& file_id, const std::string& expected_text,
                     const DbPath& db = {});
// [{file, rid, text, sent, script, created_ms}], oldest first.
Json list_pendings(const std::string& project, const DbPath& db = {});
// Raises DraftTooLarge (before any write), SupersedeConflict, PendingLimit
// or PendingUnresolved; each rolls back the whole submission.
void put_pending(const std::string& project, const std::string& file_id, const std::string& rid,
                 const std::string& text, const Json& sent, const PendingOptions& options = {},
                 const DbPath& db = {});
bool clear_pending(const std::string& project, const std::string& file_id, const std::string& rid,
                   const DbPath& db = {});
bool drop_rejected_pending(const std::string& project, const std::string& rid, const DbPath& db = {});
// {cleared, draft_deleted}
Json accept_pending(const std::string& project, const std::string& file_id, const std::string& rid,
                    const DbPath& db = {});
// Whether two script paths name one script (slashes and leading "./"
// normalised; an absolute one ending in "/" + the relative one).
bool same_script(std::string_view a, std::string_view b);

// ------------------------------------------------------------ services

// What this module asks of the engine host: the adoption of a copy of the
// default database left by a packaged installation, asked only when the
// default file does not exist yet (never fails; true when it copied).
struct Services {
  std::function<bool(const std::vector<std::string>& parts)> adopt_sqlite;
};
void set_services(Services services);
const Services& installed_services();

// Test seams: the wall clock in milliseconds and the process liveness
// probe (pid -> alive, gone, or none for cannot tell); null restores the
// real ones.
void set_clock_for_test(std::function<long long()> now_ms);
void set_liveness_probe_for_test(std::function<std::optional<bool>(long long)> probe);

// ---------------------------------------------- shared by the sources

// What the module's own sources share: the connection with its setup, the
// clock, revision stamps, row readers, the closing of dead owners and the
// request reservation. Not for other callers.
namespace detail {

// One public operation of the module, from its first connection to its
// result: a lock another program still holds when the wait runs out (at
// most `patience` seconds, or HELD_WAIT_S once a held lock was met) is
// answered HistoryBusy and marks the history held; a write refused as
// read-only is answered HistoryReadOnly. A wait that ends with the lock
// taken clears the mark. Operations nest; the inner one's patience counts
// only where it is shorter.
class Operation {
 public:
  explicit Operation(double patience = BUSY_TIMEOUT_S);
  ~Operation();
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;
  // The operation returned normally.
  void done();

 private:
  double outer_patience_;
  bool outermost_;
};
// Called inside a catch block: rethrows the failure, a held lock as
// HistoryBusy and a read-only refusal as HistoryReadOnly.
[[noreturn]] void rethrow_translated();

template <class F>
decltype(auto) guarded(F&& f, double patience = BUSY_TIMEOUT_S) {
  Operation op(patience);
  try {
    if constexpr (std::is_void_v<decltype(f())>) {
      f();
      op.done();
    } else {
      auto result = f();
      op.done();
      return result;
    }
  } catch (...) {
    rethrow_translated();
  }
}

// The parts of a fixed statement text joined (each a constant of this
// module; never a value).
std::string sql_text(std::initializer_list<std::string_view> parts);
// Opens a connection on the database (the default one when none is given),
// creating and migrating the file when its shape asks for it.
sqlitedb::Db connect(const DbPath& db);
// The wall clock in milliseconds (replaceable by tests).
long long now_ms();
long long current_pid();

// Takes the next revision (inside an immediate transaction) and writes it
// into the row; gives it.
long long stamp(sqlitedb::Db& db, const std::string& id);

// The current row as a mapping of its columns, values as stored.
Json row_mapping(const sqlitedb::Stmt& st);
// The current row as a session object (JSON columns decoded, flags as
// booleans, revert_available added).
Json session_object(const sqlitedb::Stmt& st);
// A JSON text stored by this module: non-ASCII kept, Python's separators.
std::string json_text(const Json& value);

// Whether a row belongs to this process generation.
bool is_own(const Json& row);
// The liveness probe's answers within one decision pass, one per process
// id: the many rows of one owner ask the probe once.
struct ProbeMemo {
  std::vector<std::pair<long long, std::optional<bool>>> answers;
};
// The owner columns of an open row, read without building a mapping.
struct OwnerRow {
  std::string id, status;
  std::optional<long long> owner_pid, started_ms, owner_beat_ms, cancel_requested_ms;
  std::optional<std::string> owner_token;
};
bool is_own(const OwnerRow& row);
// The owner columns in the order of OWNER_COLUMNS, and the current row of
// a statement that selected them.
extern const char* const OWNER_COLUMNS;
OwnerRow owner_row(const sqlitedb::Stmt& st);
// row_owner_alive of an owner row with the pass's memo.
bool row_owner_alive(const OwnerRow& row, long long now, ProbeMemo& memo);
// Closes the open rows of dead owners (of the project when given) inside
// the caller's immediate transaction; skips rows of this generation when
// asked. The number of running rows turned interrupted.
int close_dead_owners(sqlitedb::Db& db, long long now, const std::optional<std::string>& project, bool skip_own);

// The ledger reservation inside the caller's transaction.
std::pair<bool, std::string> reserve_in(sqlitedb::Db& db, const std::string& project, const std::string& rid,
                                        const std::string& session, long long now);

}  // namespace detail

}  // namespace quorvel::ai_history
