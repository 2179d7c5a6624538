// The history file, its schema and migration, sessions, revisions and the
// changes feed.
#include "quorvel/ai/history/history.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "quorvel/ai/history/testhistory.h"

namespace {

using namespace quorvel::ai_history;
using quorvel::sqlitedb::Begin;
using quorvel::sqlitedb::Db;
using quorvel::sqlitedb::Transaction;
using quorvel::testing::OTHER_PID;
using quorvel::testing::T0_MS;

// Before each test the fixture sets the fake clock to T0_MS and lets the fake probe report
// OTHER_PID as alive. Time moves only through advance(), so exact millisecond checks hold.
class AiHistory : public quorvel::testing::HistoryTest {};

// An empty query or status filters nothing, so a test names only the filter it is about and keeps
// the page of 20 from offset 0.
ListQuery history_query(std::string query, std::string status = "", bool pinned_only = false, long long limit = 20,
                        long long offset = 0) {
  ListQuery q;
  q.query = std::move(query);
  q.status = std::move(status);
  q.pinned_only = pinned_only;
  q.limit = limit;
  q.offset = offset;
  return q;
}

// The changed flag is what makes a row count for latest_change_to; a row ended with a default
// EndRecord is passed over there.
EndRecord history_changed() {
  EndRecord e;
  e.diff = "d";
  e.changed = true;
  return e;
}

// The order is part of the check, as whole vectors are compared. A new file ends with rev, while a
// migrated one may have it earlier. The first 21 names, up to pinned, are the part that both kinds
// of file share.
const std::vector<std::string> SESSION_COLUMNS = {
    "id",          "project",    "canvas",         "panel",       "element",      "provider",
    "model",       "effort",     "scope",          "target",      "script",       "prompt",
    "transcript",  "diff",       "changed",        "status",      "error",        "started_ms",
    "ended_ms",    "snapshot_path", "pinned",      "refresh",     "client_request_id", "owner_pid",
    "task_type",   "phase",      "outcome",        "verification", "envelope",    "parent_task_id",
    "budget_used", "owner_token", "owner_beat_ms", "cancel_requested_ms", "cancel_token", "cancel_result",
    "rev"};

TEST_F(AiHistory, ANewFileHasTheWholeSchemaInItsPhysicalOrder) {
  // This call goes through the history module and so creates the schema. open_db() below is a
  // plain SQLite connection that would find no tables without it.
  EXPECT_EQ(head_rev(), 0);
  auto db = open_db();
  EXPECT_EQ(quorvel::sqlitedb::table_columns(db, "sessions"), SESSION_COLUMNS);
  EXPECT_EQ(quorvel::sqlitedb::table_columns(db, "ai_drafts"),
            (std::vector<std::string>{"project", "file_id", "text", "revision", "updated_ms", "stamp"}));
  EXPECT_EQ(quorvel::sqlitedb::table_columns(db, "ai_pending"),
            (std::vector<std::string>{"project", "file_id", "rid", "text", "sent", "script", "draft_stamp",
                                      "created_ms"}));
  auto shape = quorvel::sqlitedb::read_shape(db);
  for (const char* index : {"idx_sessions_project", "idx_sessions_request", "idx_sessions_rev"})
    EXPECT_NE(std::find(shape.objects.begin(), shape.objects.end(), std::make_pair(std::string("index"), std::string(index))),
              shape.objects.end())
        << index;
}

// A file of an earlier version: the first 21 columns, drafts without a
// stamp, pending rows without script and draft stamp, a stamped row with a
// request id.
void write_old_file(const std::filesystem::path& path) {
  // SQLite creates a missing file but not its folders, and the fixture only builds the path.
  std::filesystem::create_directories(path.parent_path());
  Db db = Db::open(path, 1.0);
  // The three ALTER statements put refresh, client_request_id and rev at indexes 21 to 23, so this
  // file has 24 of the 37 columns. The one session row carries a revision and a request id, from
  // which the migration has to fill its counter and its ledger.
  db.exec_each(R"(
CREATE TABLE sessions (id TEXT PRIMARY KEY, project TEXT NOT NULL, canvas TEXT, panel TEXT, element TEXT,
  provider TEXT NOT NULL, model TEXT, effort TEXT, scope TEXT, target TEXT, script TEXT, prompt TEXT NOT NULL,
  transcript TEXT NOT NULL DEFAULT '[]', diff TEXT NOT NULL DEFAULT '', changed INTEGER NOT NULL DEFAULT 0,
  status TEXT NOT NULL, error TEXT, started_ms INTEGER NOT NULL, ended_ms INTEGER, snapshot_path TEXT,
  pinned INTEGER NOT NULL DEFAULT 0);
CREATE TABLE ai_drafts (project TEXT NOT NULL, file_id TEXT NOT NULL, text TEXT NOT NULL, revision INTEGER NOT NULL,
  updated_ms INTEGER NOT NULL, PRIMARY KEY (project, file_id));
CREATE TABLE ai_pending (project TEXT NOT NULL, file_id TEXT NOT NULL, rid TEXT NOT NULL, text TEXT NOT NULL,
  sent TEXT NOT NULL, created_ms INTEGER NOT NULL, PRIMARY KEY (project, file_id, rid));
ALTER TABLE sessions ADD COLUMN refresh TEXT;
ALTER TABLE sessions ADD COLUMN client_request_id TEXT;
ALTER TABLE sessions ADD COLUMN rev INTEGER;
INSERT INTO sessions (id, project, provider, prompt, status, started_ms, ended_ms, client_request_id, rev)
  VALUES ('old1', '/proj', 'codex', 'p', 'done', 1000, 2000, 'req-old-0001', 41);
INSERT INTO ai_drafts VALUES ('/proj', 'panel-a', 'kept', 3, 5000);
)");
}

TEST_F(AiHistory, TheMigrationAppendsTheLaterColumnsCountsOnFromTheLargestRevisionAndBacksTheLedger) {
  // The old file has to exist before the first call into the module, or that call would create a
  // new one with the current schema.
  write_old_file(db_);
  // Connections of several threads meet the old file at once.
  std::vector<std::thread> openers;
  // Each thread's head_rev() may be the one that finds the old schema, so the migration must
  // tolerate rivals: a column added twice would be an SQL error.
  for (int i = 0; i < 6; ++i) openers.emplace_back([] { head_rev(); });
  for (auto& t : openers) t.join();
  EXPECT_EQ(head_rev(), 41);
  auto db = open_db();
  auto cols = quorvel::sqlitedb::table_columns(db, "sessions");
  // This stops the test on a mismatch, because the fixed indexes and iterator ranges below need
  // the full length.
  ASSERT_EQ(cols.size(), SESSION_COLUMNS.size());
  // Columns an earlier version had keep their place; the rest follow in table order.
  EXPECT_EQ(std::vector<std::string>(cols.begin(), cols.begin() + 21),
            std::vector<std::string>(SESSION_COLUMNS.begin(), SESSION_COLUMNS.begin() + 21));
  EXPECT_EQ(cols[21], "refresh");
  EXPECT_EQ(cols[22], "client_request_id");
  EXPECT_EQ(cols[23], "rev");
  // rev was already at index 23, so the 13 missing columns follow it from owner_pid on and the
  // last one is cancel_result, not rev as in a new file.
  EXPECT_EQ(cols.back(), "cancel_result");
  // The old file had no ledger. This entry is derived from the session row, with its started_ms of
  // 1000 as the creation time.
  auto ledger = find_request_record("/proj", "req-old-0001");
  ASSERT_TRUE(ledger);
  EXPECT_EQ((*ledger)["session"], "old1");
  EXPECT_EQ((*ledger)["created_ms"], 1000);
  auto view = get_draft("/proj", "panel-a");
  EXPECT_EQ(view["draft"]["text"], "kept");
  // The old draft row had no stamp column, so it reads as 0 while its text is kept.
  EXPECT_EQ(view["stamp"], 0);
  // The next change gets a revision above every earlier one.
  start(record("new1"));
  // The largest stored revision was 41, so the counter goes on with 42. Starting again at 1 would
  // hide new changes from a client that already holds 41.
  EXPECT_EQ(row("new1")["rev"], 42);
}

TEST_F(AiHistory, AnUpToDateFileIsOnlyReadWhileAnotherConnectionWrites) {
  // This start also brings the schema up to date. Done later, that work would itself need the
  // write lock.
  start(record("s1", "/proj", "plot.py"));
  Db writer = open_db();
  // Immediate takes the write lock at once instead of at the first write, so the lock is held for
  // the rest of the test.
  Transaction hold(writer, Begin::Immediate);
  writer.exec("UPDATE sessions SET prompt = 'held' WHERE id = 's1'");
  // None of these waits for the write lock held above.
  const auto t0 = std::chrono::steady_clock::now();
  // The update above is not committed, so a reader still gets the prompt that start() stored and
  // not 'held'.
  EXPECT_EQ(get("s1").value()["prompt"], "make the title bold");
  EXPECT_EQ(changes_since("/proj", 0)["rows"].size(), 1u);
  EXPECT_EQ(list_sessions("/proj", history_query("", "open"))["total"], 1);
  // The only open row belongs to this process, so there is nothing to reap and no reason to write.
  EXPECT_EQ(reap_dead_owners("/proj"), 0);
  // No row carries this token, so the tick has no heartbeat to store and must return without
  // asking for the lock.
  EXPECT_TRUE(owner_tick("ffffffffffffffffffffffffffffffff").empty());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

TEST_F(AiHistory, RevisionsOnlyGrowAlsoWhenTheNewestRowIsDeleted) {
  start(record("a"));
  start(record("b"));
  const long long before = head_rev();
  EXPECT_EQ(row("b")["rev"], before);
  // Row b holds the largest revision in the table. If the counter were taken from the remaining
  // rows, c would get b's number again and a client already at that number would miss it.
  EXPECT_TRUE(delete_session("b"));
  EXPECT_FALSE(delete_session("b"));
  start(record("c"));
  EXPECT_GT(row("c")["rev"].get<long long>(), before);
  EXPECT_EQ(head_rev(), row("c")["rev"]);
}

TEST_F(AiHistory, TheChangesFeedPagesWithTheCounterReadFirst) {
  auto empty = changes_since("/proj", 0);
  EXPECT_EQ(empty["head"], 0);
  EXPECT_EQ(empty["more"], false);
  // One row more than a page of 200, so the first page is full and r200 is left alone for the
  // second.
  for (int i = 0; i < 201; ++i) start(record("r" + std::to_string(i)));
  // Written last, so the global counter ends on a row that the /proj feed never returns.
  start(record("elsewhere", "/other"));
  const long long top = head_rev();
  auto page = changes_since("/proj", 0);
  ASSERT_EQ(page["rows"].size(), 200u);
  EXPECT_TRUE(page["more"].get<bool>());
  // On a cut-off page the head is the revision of its last row, not the global counter. A client
  // that passes it back as the next starting point therefore skips nothing.
  EXPECT_EQ(page["head"], page["rows"][199]["rev"]);
  std::vector<std::string> want_columns = {"id", "rev", "status", "phase", "outcome", "changed", "error",
                                           "started_ms", "ended_ms", "client_request_id", "provider", "scope",
                                           "target", "script", "prompt", "cancel_requested_ms", "owner_pid",
                                           "owner_token", "owner_beat_ms"};
  std::vector<std::string> got;
  // The comparison covers the order of the keys too, so it relies on Json keeping insertion order;
  // sorted keys would fail it.
  for (const auto& [k, v] : page["rows"][0].items()) got.push_back(k);
  EXPECT_EQ(got, want_columns);
  EXPECT_EQ(page["rows"][0]["changed"], 0);  // as stored
  auto rest = changes_since("/proj", page["head"]);
  ASSERT_EQ(rest["rows"].size(), 1u);
  EXPECT_EQ(rest["rows"][0]["id"], "r200");
  EXPECT_FALSE(rest["more"].get<bool>());
  // The watermark is global: the other project's write moved it.
  EXPECT_EQ(rest["head"], top);
  // A client whose number is ahead of the counter gets the real head back, not its own number, and
  // can return to it.
  auto none = changes_since("/proj", top + 5);
  EXPECT_TRUE(none["rows"].empty());
  EXPECT_EQ(none["head"], top);
  EXPECT_EQ(changes_since("/nothing-here", 0)["head"], top);
  auto small = changes_since("/other", 0, 1);
  ASSERT_EQ(small["rows"].size(), 1u);
  EXPECT_EQ(small["rows"][0]["id"], "elsewhere");
}

TEST_F(AiHistory, AStartWhoseRequestIsReservedWritesNothing) {
  auto s = record("first");
  s.client_request_id = "req-0000001";
  // The pair says whether a row was written and which session holds the request id.
  EXPECT_EQ(record_start(s), std::make_pair(true, std::string("first")));
  auto again = record("second");
  again.client_request_id = "req-0000001";
  const long long rev = head_rev();
  // The repeated request is answered with the session that reserved the id first. The unchanged
  // revision below shows that the refused start wrote nothing.
  EXPECT_EQ(record_start(again), std::make_pair(false, std::string("first")));
  EXPECT_FALSE(get("second"));
  EXPECT_EQ(head_rev(), rev);
  // A superseded id answers its ledger value.
  put_pending("/proj", "panel-a", "req-0000003", "t", Json::object(), {std::nullopt, std::nullopt, {"req-0000002"}});
  auto late = record("third");
  late.client_request_id = "req-0000002";
  EXPECT_EQ(record_start(late), std::make_pair(false, std::string(SUPERSEDED)));
  EXPECT_FALSE(get("third"));
  // The same id in another project is another request.
  auto other = record("fourth", "/elsewhere");
  other.client_request_id = "req-0000001";
  EXPECT_TRUE(record_start(other).first);
}

TEST_F(AiHistory, AScriptOpenInAnotherLiveProcessIsBusyAndTheRefusedStartLeavesNoLedgerRow) {
  start(foreign("theirs", "/proj", "fig/plot.py"));
  auto mine = record("mine", "/proj", "fig/plot.py");
  mine.client_request_id = "req-busy-01";
  try {
    record_start(mine);
    // Reached only if no exception came; FAIL() then also leaves the test.
    FAIL() << "the script was busy";
  } catch (const ScriptBusy& e) {
    EXPECT_EQ(e.script(), "fig/plot.py");
  }
  // The refused start must not keep its request id reserved. Otherwise the retry with the same
  // record further down would be taken for a repeat and never run.
  EXPECT_FALSE(find_request_record("/proj", "req-busy-01"));
  EXPECT_FALSE(get("mine"));
  // Another script, another project, and a row of this process do not block.
  start(record("other-script", "/proj", "fig/other.py"));
  start(record("other-project", "/else", "fig/plot.py"));
  // Two open rows of this process may share a script, since only another live process makes it
  // busy.
  start(record("own-1", "/proj", "own.py"));
  start(record("own-2", "/proj", "own.py"));
  // Once the other process is gone the script is free.
  set_alive(OTHER_PID, false);
  start(mine);
  EXPECT_EQ(find_request_record("/proj", "req-busy-01").value()["session"], "mine");
}

TEST_F(AiHistory, AStartRecordsItsFieldsAndItsOwner) {
  auto s = record("full", "/proj", "plot.py");
  s.canvas = "c1";
  s.task_type = "figure_edit";
  s.phase = "executing";
  s.envelope = Json{{"schema_version", 1}, {"note", "中文"}};
  start(s);
  auto r = row("full");
  EXPECT_EQ(r["status"], "running");
  EXPECT_EQ(r["started_ms"], T0_MS);
  EXPECT_EQ(r["owner_pid"], static_cast<long long>(::getpid()));
  EXPECT_EQ(r["owner_token"], owner_token());
  EXPECT_EQ(r["owner_beat_ms"], T0_MS);
  EXPECT_EQ(r["envelope"]["note"], "中文");
  EXPECT_EQ(r["transcript"], Json::array());
  EXPECT_EQ(r["changed"], false);
  EXPECT_EQ(r["revert_available"], false);
  EXPECT_EQ(owner_token().size(), 32u);
  // Index 12 is the version digit of a UUID written without hyphens, and 4 marks a random one.
  EXPECT_EQ(owner_token()[12], '4');
  // Stored JSON keeps non-ASCII as it is.
  auto db = open_db();
  // The column is read raw because row() parses the JSON, and an escaped form would look the same
  // after parsing.
  auto st = db.prepare("SELECT envelope FROM sessions WHERE id = 'full'");
  ASSERT_TRUE(st.step());
  EXPECT_NE(st.text(0).find("中文"), std::string::npos);
  // An owner pid of another process without a token given stores none.
  auto o = record("no-token");
  o.owner_pid = OTHER_PID;
  start(o);
  // Without a token there is no heartbeat either, so the liveness of such a row rests on its pid
  // and age alone.
  EXPECT_TRUE(row("no-token")["owner_token"].is_null());
  EXPECT_TRUE(row("no-token")["owner_beat_ms"].is_null());
}

TEST_F(AiHistory, TheEndWritesStatusAndOutcomeTogetherAndAnUnknownIdUsesNoRevision) {
  auto s = record("t1");
  s.task_type = "figure_edit";
  s.phase = "verifying";
  start(s);
  advance(500);
  EndRecord end;
  end.diff = "--- a\n+++ b\n";
  end.changed = true;
  end.transcript = Json::array({Json{{"role", "agent"}}});
  end.refresh = Json{{"status", "ok"}};
  end.task = TaskResult{"partial", Json{{"figure", {{"verdict", "unknown"}}}}, Json{{"agent_runs", 1}}};
  auto rev = record_end("t1", "done", end);
  ASSERT_TRUE(rev);
  auto r = row("t1");
  EXPECT_EQ(r["rev"], *rev);
  EXPECT_EQ(r["status"], "done");
  EXPECT_EQ(r["outcome"], "partial");
  EXPECT_EQ(r["budget_used"]["agent_runs"], 1);
  EXPECT_EQ(r["verification"]["figure"]["verdict"], "unknown");
  // The end clears the phase, so a finished row no longer shows the step it was in.
  EXPECT_TRUE(r["phase"].is_null());
  EXPECT_EQ(r["ended_ms"], T0_MS + 500);
  EXPECT_EQ(r["changed"], true);
  EXPECT_EQ(r["refresh"]["status"], "ok");
  // Null task values leave what is stored.
  EndRecord empty_task;
  empty_task.task = TaskResult{};
  // The second end keeps the stored outcome because its task values are null, but the transcript
  // gets no such care: the default EndRecord replaces it with an empty array.
  record_end("t1", "reverted", empty_task);
  EXPECT_EQ(row("t1")["outcome"], "partial");
  EXPECT_EQ(row("t1")["transcript"], Json::array());
  const long long head = head_rev();
  EXPECT_FALSE(record_end("nobody", "done"));
  EXPECT_EQ(head_rev(), head);
}

TEST_F(AiHistory, APhaseMovesOnlyARunningRow) {
  auto s = record("p1");
  s.phase = "planning";
  start(s);
  EXPECT_TRUE(record_task_phase("p1", "executing"));
  EXPECT_EQ(row("p1")["phase"], "executing");
  update_status("p1", "cancelled");
  const long long head = head_rev();
  EXPECT_FALSE(record_task_phase("p1", "verifying"));
  // update_status leaves the phase as it was, unlike record_end, which clears it.
  EXPECT_EQ(row("p1")["phase"], "executing");
  EXPECT_EQ(head_rev(), head);
  EXPECT_FALSE(record_task_phase("nobody", "verifying"));
}

TEST_F(AiHistory, UnreadableJsonColumnsNeverFailARead) {
  start(record("j1"));
  // Two values are broken JSON and two parse but are no object. The transcript falls back to an
  // empty array, the other columns to null.
  sql("UPDATE sessions SET transcript = ?1, refresh = ?2, verification = ?3, envelope = ?4 WHERE id = 'j1'",
      "{not json", "[1, 2]", "{broken", "null");
  auto r = row("j1");
  EXPECT_EQ(r["transcript"], Json::array());
  EXPECT_TRUE(r["refresh"].is_null());
  EXPECT_TRUE(r["verification"].is_null());
  EXPECT_TRUE(r["envelope"].is_null());
}

TEST_F(AiHistory, RevertIsAvailableOnlyWithASnapshotFile) {
  auto s = record("snap");
  s.snapshot_path = (root_ / "snap.py").string();
  start(s);
  // The path is stored but the file does not exist yet. Availability is worked out at each read,
  // so the answers below change without any write to the row.
  EXPECT_FALSE(row("snap")["revert_available"].get<bool>());
  std::ofstream(root_ / "snap.py") << "x = 1\n";
  EXPECT_TRUE(row("snap")["revert_available"].get<bool>());
  std::filesystem::remove(root_ / "snap.py");
  // A folder at the stored path does not count as a snapshot; it has to be a file.
  std::filesystem::create_directory(root_ / "snap.py");
  EXPECT_FALSE(row("snap")["revert_available"].get<bool>());
}

TEST_F(AiHistory, PurgeDeletesUnpinnedRowsAtTheCutOffAndKeepsPinnedOnes) {
  const long long day = 86400000;
  start(record("edge"));
  start(record("pinned"));
  advance(1);
  start(record("young"));
  EXPECT_TRUE(set_pinned("pinned", true));
  EXPECT_FALSE(set_pinned("nobody", true));
  // With the 1 ms above, the clock is now exactly 180 days past T0_MS. The row "edge" sits right
  // on the cut-off and goes, while "young", started 1 ms later, stays.
  advance(180 * day - 1);
  EXPECT_EQ(purge(180), 1);
  EXPECT_FALSE(get("edge"));
  EXPECT_TRUE(get("pinned"));
  EXPECT_TRUE(get("young"));
  advance(5000 * day);
  // The one row deleted now is "young"; the pinned row survives at any age.
  EXPECT_EQ(purge(180), 1);
  EXPECT_TRUE(get("pinned"));
}

TEST_F(AiHistory, TheListingFiltersWithBoundPatternsAndPagesPinnedFirst) {
  auto a = record("a");
  a.prompt = "Make the TITLE bold";
  start(a);
  advance(10);
  auto b = record("b");
  b.prompt = "recolour";
  b.target = "legend 50% box";
  start(b);
  advance(10);
  auto c = record("c");
  c.prompt = "axis_label";
  start(c);
  record_end("c", "done");
  start(record("d", "/other"));
  EXPECT_TRUE(set_pinned("a", true));
  auto all = list_sessions("/proj");
  EXPECT_EQ(all["total"], 3);
  std::vector<std::string> order;
  for (const auto& s : all["sessions"]) order.push_back(s["id"]);
  // The pinned row comes first although it is the oldest, then the others from newest to oldest.
  // The total of 3 leaves out the row of /other.
  EXPECT_EQ(order, (std::vector<std::string>{"a", "c", "b"}));
  auto ids = [](const Json& listing) {
    std::vector<std::string> out;
    for (const auto& s : listing["sessions"]) out.push_back(s["id"]);
    return out;
  };
  // The stored prompt has TITLE in capitals, so the match ignores ASCII case.
  EXPECT_EQ(ids(list_sessions("/proj", history_query("title"))), std::vector<std::string>{"a"});
  // The text is found in the target of b, so the search looks beyond the prompt.
  EXPECT_EQ(ids(list_sessions("/proj", history_query("50%"))), std::vector<std::string>{"b"});
  // `_` and `%` are wildcards of the pattern.
  EXPECT_EQ(ids(list_sessions("/proj", history_query("axis_l"))), std::vector<std::string>{"c"});
  // The % stands for "col" in "recolour".
  EXPECT_EQ(ids(list_sessions("/proj", history_query("re%our"))), std::vector<std::string>{"b"});
  // Request text is a value, never SQL.
  EXPECT_EQ(list_sessions("/proj", history_query("'; DROP TABLE sessions; --"))["total"], 0);
  EXPECT_EQ(list_sessions("/proj", history_query("x' OR '1'='1"))["total"], 0);
  EXPECT_EQ(count("sessions"), 4);
  EXPECT_EQ(ids(list_sessions("/proj", history_query("", "open"))), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ids(list_sessions("/proj", history_query("", "done"))), std::vector<std::string>{"c"});
  EXPECT_EQ(ids(list_sessions("/proj", history_query("", "", true))), std::vector<std::string>{"a"});
  // Offset 1 in the order a, c, b gives c, and the total still counts all matches, not the page.
  auto page = list_sessions("/proj", history_query("", "", false, 1, 1));
  EXPECT_EQ(page["total"], 3);
  EXPECT_EQ(ids(page), std::vector<std::string>{"c"});
}

TEST_F(AiHistory, TheLatestChangeIsTheNewestChangedRowOfTheSameScriptWhateverItsStatus) {
  auto old_change = record("older", "/proj", "/work/proj/fig/a.py");
  start(old_change);
  record_end("older", "done", history_changed());
  advance(10);
  // Stored as ./fig//a.py and found below as fig/a.py, so paths are compared in a normalized form
  // and not as plain text.
  start(record("newer", "/proj", "./fig//a.py"));
  record_end("newer", "done", history_changed());
  update_status("newer", "reverted");
  advance(10);
  start(record("unchanged", "/proj", "fig/a.py"));
  // The newest row of the script, but it changed nothing, so the lookup has to pass over it.
  record_end("unchanged", "done");
  auto latest = latest_change_to("/proj", "fig/a.py");
  ASSERT_TRUE(latest);
  EXPECT_EQ((*latest)["id"], "newer");
  EXPECT_EQ((*latest)["status"], "reverted");
  EXPECT_FALSE(latest->contains("prompt"));
  EXPECT_FALSE(latest_change_to("/proj", "fig/b.py"));
}

TEST_F(AiHistory, RecentTaskRowsAreLightAndNewestFirst) {
  for (int i = 0; i < 3; ++i) {
    auto s = record("task" + std::to_string(i));
    s.task_type = "data_to_figure";
    start(s);
    advance(100);
  }
  start(record("plain"));
  // The tasks start at T0_MS, +100 and +200. The lower bound is inclusive, so task1 and task2 are
  // returned.
  auto rows = recent_task_rows("/proj", "data_to_figure", T0_MS + 100);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["id"], "task2");
  EXPECT_FALSE(rows[0].contains("prompt"));
  EXPECT_EQ(recent_task_rows("/proj", "data_to_figure", 0, 1).size(), 1u);
}

// Times are given as ages before a common now. An empty probe means that the process check cannot
// tell, and alive is the answer expected from both owner_alive and row_owner_alive.
struct LivenessCase {
  const char* name;
  std::optional<long long> pid;
  long long started_ago_ms;
  bool token;
  std::optional<long long> beat_ago_ms;
  std::optional<bool> probe;
  bool alive;
};

TEST_F(AiHistory, OwnerLivenessFollowsPidTokenHeartbeatAndAge) {
  const long long now = T0_MS + 100 * 86400000LL;
  // Both limits are inclusive: a beat of 600000 ms passes and 600001 fails, and a start 86400001
  // ms ago is one past 24 hours. This process's own pid counts as not alive here, although the
  // probe has no entry for it and "cannot tell" otherwise means alive.
  const LivenessCase cases[] = {
      {"no pid", std::nullopt, 0, true, 0, true, false},
      {"this process", static_cast<long long>(::getpid()), 0, true, 0, true, false},
      {"live and beating", OTHER_PID, 1000, true, 1000, true, true},
      {"beat older than 600 s", OTHER_PID, 1000, true, 600001, true, false},
      {"beat of exactly 600 s", OTHER_PID, 1000, true, 600000, true, true},
      {"started more than 24 h ago", OTHER_PID, 86400001, true, 1000, true, false},
      {"no token: the old beat is not read", OTHER_PID, 1000, false, 900000, true, true},
      {"no token, too old", OTHER_PID, 86400001, false, std::nullopt, true, false},
      {"process gone", OTHER_PID, 1000, true, 1000, false, false},
      {"cannot tell", OTHER_PID, 1000, true, 1000, std::nullopt, true},
  };
  for (const auto& c : cases) {
    set_alive(OTHER_PID, c.probe);
    std::optional<long long> beat;
    if (c.beat_ago_ms) beat = now - *c.beat_ago_ms;
    std::optional<std::string> token;
    if (c.token) token = quorvel::testing::OTHER_TOKEN;
    EXPECT_EQ(owner_alive(c.pid, now - c.started_ago_ms, now, token, beat), c.alive) << c.name;
    // The pid is written as an explicit null, but a missing token or beat is left out of the row,
    // so row_owner_alive has to cope with absent keys as well.
    Json r{{"owner_pid", c.pid ? Json(*c.pid) : Json(nullptr)}, {"started_ms", now - c.started_ago_ms}};
    if (token) r["owner_token"] = *token;
    if (beat) r["owner_beat_ms"] = *beat;
    EXPECT_EQ(row_owner_alive(r, now), c.alive) << c.name;
  }
}

}  // namespace
