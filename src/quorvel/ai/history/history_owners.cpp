// Session owners and cross-process cancel: the closing of rows whose
// owner died, the owner's heartbeat, and cancel intents that the owner
// carries out itself.
#include "quorvel/ai/history/history.h"
#include "quorvel/base/sqlitedb.h"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <stdexcept>

namespace quorvel::ai_history {

using sqlitedb::Begin;
using sqlitedb::Db;
using sqlitedb::Transaction;

namespace {

// The open rows (of the project when given) with their owner columns.
std::vector<detail::OwnerRow> open_rows(Db& db, const std::optional<std::string>& project) {
  using detail::OWNER_COLUMNS;
  auto st = project ? db.prepare(detail::sql_text(
                          {"SELECT ", OWNER_COLUMNS, " FROM sessions WHERE project = ?1 AND ", OPEN_SESSION_SQL}))
                    : db.prepare(detail::sql_text({"SELECT ", OWNER_COLUMNS, " FROM sessions WHERE ", OPEN_SESSION_SQL}));
  if (project) st.bind(1, *project);
  // The rows are read out in full and the statement is gone on return, so close_dead_owners can
  // update sessions without a query still stepping over the same table.
  std::vector<detail::OwnerRow> rows;
  while (st.step()) rows.push_back(detail::owner_row(st));
  return rows;
}

// Guards the slot below, which set_close_inspector may replace while another thread closes rows.
std::mutex g_inspector_mu;
CloseInspector& inspector_slot() {
  static CloseInspector slot;
  return slot;
}

// Hands out a copy, so the lock is free again before the inspector runs: a slow inspector holds up
// nobody, and one that calls set_close_inspector does not deadlock.
CloseInspector installed_inspector() {
  std::lock_guard<std::mutex> g(g_inspector_mu);
  return inspector_slot();
}

const char* const INSPECTED_COLUMNS = "id, project, script, snapshot_path, status, changed, diff, task_type";

// What the inspector finds for a row read with INSPECTED_COLUMNS; nothing
// when there is no inspector or it failed (the row stays as it was).
std::optional<ClosedChange> inspect_row(const CloseInspector& inspect, const Json& row) {
  if (!inspect) return std::nullopt;
  try {
    return inspect(row);
  } catch (const std::exception&) {
    // The close must go on without an answer. close_dead_owners gets here inside its caller's
    // transaction, and an exception passing through would skip the commit for the rows already
    // closed.
    return std::nullopt;
  }
}

// A closed row whose session wrote the script before its owner died keeps
// that change: `changed` with its diff, so that it stays revertible; a
// script that could not be read, or a change that cannot be told from the
// user's, leaves the change unknown.
void record_written_change(Db& db, const std::string& id) {
  const CloseInspector inspect = installed_inspector();
  if (!inspect) return;
  Json row;
  {
    auto st = db.prepare(detail::sql_text({"SELECT ", INSPECTED_COLUMNS, " FROM sessions WHERE id = ?1"}));
    st.bind(1, id);
    if (!st.step()) return;
    row = detail::row_mapping(st);
  }
  // A change already recorded as 1 keeps its diff; any other value is put to the inspector.
  if (row["changed"].is_number_integer() && row["changed"].get<long long>() == 1) return;
  const auto found = inspect_row(inspect, row);
  // No answer leaves both columns alone. An answer of CHANGE_UNKNOWN with an empty diff is
  // written, and that pair is what unsettled_rows looks for later.
  if (!found) return;
  db.prepare("UPDATE sessions SET changed = ?1, diff = ?2 WHERE id = ?3")
      .bind_all(static_cast<long long>(found->changed), found->diff, id)
      .run();
}

// The closed rows (of the project) whose script could not be read.
std::vector<Json> unsettled_rows(Db& db, const std::optional<std::string>& project) {
  // The empty diff is part of the condition: changed = -1 with a diff is a final answer (a change
  // that may be the user's), and such a row is not asked about again.
  const std::string where = "ended_ms IS NOT NULL AND changed = -1 AND diff = ''";
  auto st = project ? db.prepare(detail::sql_text(
                          {"SELECT ", INSPECTED_COLUMNS, " FROM sessions WHERE project = ?1 AND ", where.c_str()}))
                    : db.prepare(detail::sql_text({"SELECT ", INSPECTED_COLUMNS, " FROM sessions WHERE ", where.c_str()}));
  if (project) st.bind(1, *project);
  std::vector<Json> rows;
  while (st.step()) rows.push_back(detail::row_mapping(st));
  return rows;
}

// Asks the inspector before any transaction is open, so the write lock is not held while scripts
// are examined. Callers must have committed their own transaction first, since this one opens
// another.
int settle_rows(Db& db, const std::optional<std::string>& project) {
  const CloseInspector inspect = installed_inspector();
  if (!inspect) return 0;
  std::vector<std::pair<std::string, ClosedChange>> found;
  for (const Json& row : unsettled_rows(db, project)) {
    auto change = inspect_row(inspect, row);
    // Still unknown and still no diff is no news. Writing it would give the row a new revision on
    // each pass.
    if (change && (change->changed != CHANGE_UNKNOWN || !change->diff.empty()))
      found.emplace_back(row["id"].get<std::string>(), std::move(*change));
  }
  if (found.empty()) return 0;
  int settled = 0;
  Transaction tx(db, Begin::Immediate);
  for (const auto& [id, change] : found) {
    // The condition is repeated because the rows were read before the lock was taken, and another
    // engine may have written since.
    db.prepare("UPDATE sessions SET changed = ?1, diff = ?2 WHERE id = ?3 AND changed = -1 AND diff = ''")
        .bind_all(static_cast<long long>(change.changed), change.diff, id)
        .run();
    if (db.changes() == 0) continue;  // another engine settled it first
    detail::stamp(db, id);
    ++settled;
  }
  tx.commit();
  return settled;
}

// Ownership is tested first, so this engine's own rows cost no liveness check.
bool dead_and_foreign(const detail::OwnerRow& row, long long now, detail::ProbeMemo& memo) {
  return !detail::is_own(row) && !detail::row_owner_alive(row, now, memo);
}

}  // namespace

namespace detail {

// owner_row reads these by position, from id at 0 to cancel_requested_ms at 6; a change of order
// here must be made there too.
const char* const OWNER_COLUMNS =
    "id, status, owner_pid, started_ms, owner_token, owner_beat_ms, cancel_requested_ms";

OwnerRow owner_row(const sqlitedb::Stmt& st) {
  OwnerRow r;
  r.id = st.text(0);
  r.status = st.text(1);
  r.owner_pid = st.opt_int64(2);
  r.started_ms = st.opt_int64(3);
  r.owner_token = st.opt_text(4);
  r.owner_beat_ms = st.opt_int64(5);
  r.cancel_requested_ms = st.opt_int64(6);
  return r;
}

// Needs the caller's write transaction, as it opens none. It closes each open row whose owner is
// dead but counts only those it marks interrupted: of three dead rows, one plain, one with a
// cancel request and one already cancelled, all three get ended_ms and the result is 1.
int close_dead_owners(Db& db, long long now, const std::optional<std::string>& project, bool skip_own) {
  int interrupted = 0;
  // One memo serves the whole pass, so rows of the same owner can share what was found out about
  // it.
  ProbeMemo memo;
  for (const OwnerRow& row : open_rows(db, project)) {
    if (skip_own && is_own(row)) continue;
    if (row_owner_alive(row, now, memo)) continue;
    const std::string& id = row.id;
    const bool running = row.status == "running";
    // The owner died with the request still on the row, so the user's wish decides the status:
    // cancelled, with owner_gone as the result, not interrupted.
    if (running && row.cancel_requested_ms) {
      db.prepare(
            "UPDATE sessions SET status = 'cancelled', ended_ms = ?1, phase = NULL, cancel_result = 'owner_gone' "
            "WHERE id = ?2")
          .bind_all(now, id)
          .run();
    } else if (running) {
      db.prepare("UPDATE sessions SET status = 'interrupted', ended_ms = ?1, phase = NULL WHERE id = ?2")
          .bind_all(now, id)
          .run();
      ++interrupted;
    } else {
      // The status was settled before the owner died and stays; only the end is missing.
      db.prepare("UPDATE sessions SET ended_ms = ?1, phase = NULL WHERE id = ?2").bind_all(now, id).run();
    }
    // Comes before the stamp, so the new revision covers the status and the change together.
    record_written_change(db, id);
    stamp(db, id);
  }
  return interrupted;
}

}  // namespace detail

// An empty inspector switches the inspection off: closing then leaves changed and diff as they
// are, and settle_rows returns 0 at once.
void set_close_inspector(CloseInspector inspector) {
  std::lock_guard<std::mutex> g(g_inspector_mu);
  inspector_slot() = std::move(inspector);
}

int settle_unknown_changes(const std::optional<std::string>& project, const DbPath& path) {
  return detail::guarded([&]() -> int {
    Db db = detail::connect(path);
    return settle_rows(db, project);
  });
}

// Call it before this process records sessions of its own. skip_own is false, so a row under this
// pid is not spared but taken for one that an earlier instance left.
int mark_interrupted_running(const DbPath& path) {
  return detail::guarded([&]() -> int {
    Db db = detail::connect(path);
    int n;
    {
      Transaction tx(db, Begin::Immediate);
      n = detail::close_dead_owners(db, detail::now_ms(), std::nullopt, false);
      tx.commit();
    }
    settle_rows(db, std::nullopt);
    return n;
  }, START_UP_WAIT_S);
}

int reap_dead_owners(const std::optional<std::string>& project, const DbPath& path) {
  return detail::guarded([&]() -> int {
    Db db = detail::connect(path);
    const long long now = detail::now_ms();
    {
      // The usual case only reads: nobody's owner is dead.
      const auto rows = open_rows(db, project);
      detail::ProbeMemo memo;
      if (std::none_of(rows.begin(), rows.end(), [&](const detail::OwnerRow& r) { return dead_and_foreign(r, now, memo); })) {
        // Settling does not depend on a dead owner: a script that was unreadable at an earlier
        // close may be readable by now.
        settle_rows(db, project);
        return 0;
      }
    }
    int n;
    {
      Transaction tx(db, Begin::Immediate);
      // Rows, clock and liveness are all read afresh under the write lock. Another engine may have
      // closed the same rows since the check above, and then n is 0.
      n = detail::close_dead_owners(db, detail::now_ms(), project, true);
      tx.commit();
    }
    settle_rows(db, project);
    return n;
  });
}

std::vector<std::string> owner_tick(const std::string& token, const DbPath& path) {
  return detail::guarded([&]() -> std::vector<std::string> {
    Db db = detail::connect(path);
    auto st = db.prepare(
        detail::sql_text({"SELECT id, status, cancel_requested_ms, cancel_token, cancel_result FROM sessions "
                          "WHERE owner_token = ?1 AND ",
                          OPEN_SESSION_SQL}));
    st.bind(1, token);
    std::vector<Json> rows;
    while (st.step()) rows.push_back(detail::row_mapping(st));
    // An engine without open rows writes nothing, so an idle tick takes no write lock.
    if (rows.empty()) return {};
    // Covers rows that are cancelled but not yet ended as well; without a beat they would look
    // abandoned while the owner is still finishing them. No stamp is made, so heartbeats do not
    // fill the change feed.
    db.prepare(detail::sql_text({"UPDATE sessions SET owner_beat_ms = ?1 WHERE owner_token = ?2 AND ", OPEN_SESSION_SQL}))
        .bind_all(detail::now_ms(), token)
        .run();
    std::vector<std::string> ids;
    // An id comes back on every tick until its cancel_result is set or its status leaves running,
    // so the caller must expect repeats. An intent addressed to another token is passed over.
    for (const Json& r : rows)
      if (r["status"] == "running" && !r["cancel_requested_ms"].is_null() && r["cancel_token"] == token &&
          r["cancel_result"].is_null())
        ids.push_back(r["id"]);
    return ids;
  });
}

// The same conditions as in owner_tick, for a single row and without touching the heartbeat.
bool pending_cancel(const std::string& id, const std::string& token, const DbPath& path) {
  return detail::guarded([&]() -> bool {
    Db db = detail::connect(path);
    auto st = db.prepare(
        "SELECT 1 FROM sessions WHERE id = ?1 AND status = 'running' AND owner_token = ?2 AND cancel_token = ?2 AND "
        "cancel_requested_ms IS NOT NULL AND cancel_result IS NULL");
    st.bind_all(id, token);
    return st.step();
  });
}

bool record_cancel_result(const std::string& id, const std::string& result, const std::string& token,
                          const DbPath& path) {
  return detail::guarded([&]() -> bool {
    // Checked before the database is opened, so an unknown word throws whatever state the row is
    // in.
    if (std::find_if(std::begin(CANCEL_RESULTS), std::end(CANCEL_RESULTS), [&](const char* r) { return result == r; }) ==
        std::end(CANCEL_RESULTS))
      throw std::invalid_argument("unknown cancel result: " + result);
    Db db = detail::connect(path);
    // The first result stands: once cancel_result is set, a second call matches no row and returns
    // false. The status is not tested, so the owner may mark the row cancelled before it reports.
    db.prepare(
          "UPDATE sessions SET cancel_result = ?1 WHERE id = ?2 AND owner_token = ?3 AND "
          "cancel_requested_ms IS NOT NULL AND cancel_result IS NULL")
        .bind_all(result, id, token)
        .run();
    return db.changes() > 0;
  });
}

std::string request_cancel(const std::string& id, const std::string& project,
                           const std::optional<std::string>& expected_token, const DbPath& path) {
  return detail::guarded([&]() -> std::string {
    Db db = detail::connect(path);
    const long long now = detail::now_ms();
    // Taken before the row is read, so no other engine can change the row between the checks and
    // the update.
    Transaction tx(db, Begin::Immediate);
    Json row;
    {
      auto st = db.prepare(
          "SELECT id, project, status, ended_ms, phase, owner_pid, started_ms, owner_token, owner_beat_ms, "
          "cancel_requested_ms, cancel_token FROM sessions WHERE id = ?1");
      st.bind(1, id);
      if (!st.step()) return "not_found";
      row = detail::row_mapping(st);
    }
    auto answer = [&](const char* word) {
      tx.commit();
      return std::string(word);
    };
    // A row of another project gets the same answer as a missing one.
    if (row["project"] != project) return answer("not_found");
    const std::string status = row["status"];
    // The owner has stopped the session but not closed its row yet, so the request has already
    // taken effect.
    if (status == "cancelled" && row["ended_ms"].is_null() && !row["cancel_requested_ms"].is_null())
      return answer("requested");
    if (status != "running") return answer("not_running");
    if (detail::is_own(row)) return answer("own");
    if (!row_owner_alive(row, now)) {
      // Closes the open rows of all dead owners in the project, not only the one asked about.
      detail::close_dead_owners(db, now, project, true);
      return answer("owner_gone");
    }
    if (!row["owner_token"].is_string()) return answer("owner_unsupported");
    const std::string row_token = row["owner_token"];
    // A beat exactly OWNER_BEAT_STALE_MS old still counts as fresh; one millisecond more does not.
    if (!row["owner_beat_ms"].is_number_integer() || now - row["owner_beat_ms"].get<long long>() > OWNER_BEAT_STALE_MS)
      return answer("owner_unresponsive");
    if (row["phase"] == "committing") return answer("committing");
    // Repeating a request keeps the time of the first one and makes no new revision.
    if (!row["cancel_requested_ms"].is_null() && row["cancel_token"] == row_token) return answer("requested");
    const std::string observed = expected_token ? *expected_token : row_token;
    // The caller's token must still be the row's owner. If the session changed hands since the
    // caller looked, no row matches and the answer is stale. Clearing cancel_result drops the
    // outcome of an intent addressed to an earlier token.
    db.prepare(
          "UPDATE sessions SET cancel_requested_ms = ?1, cancel_token = ?2, cancel_result = NULL "
          "WHERE id = ?3 AND status = 'running' AND owner_token = ?2")
        .bind_all(now, observed, id)
        .run();
    if (db.changes() == 0) return answer("stale");
    detail::stamp(db, id);
    return answer("requested");
  });
}

}  // namespace quorvel::ai_history
