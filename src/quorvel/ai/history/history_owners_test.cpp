// Session owners and cross-process cancel, in this process with a fake
// clock and liveness probe, and between real processes on one file.
#include "quorvel/ai/history/history.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/atomicio.h"
#include "core/process.h"
#include "core/strutil.h"
#include "quorvel/ai/history/testhistory.h"

namespace {

using namespace quorvel::ai_history;
using quorvel::testing::OTHER_PID;
using quorvel::testing::OTHER_TOKEN;
using quorvel::testing::T0_MS;

// In these tests record() makes a row of this process, and foreign() one owned by OTHER_PID under
// OTHER_TOKEN, which counts as alive until set_alive says otherwise.
class AiOwners : public quorvel::testing::HistoryTest {};

TEST_F(AiOwners, StartUpClosesRowsOfThisPidAndOfDeadOwnersButNotOfLiveOnes) {
  start(record("earlier-instance"));  // this pid: an earlier instance left it
  start(foreign("live"));
  auto dead = foreign("dead");
  // A pid of its own, so that the probe can report this owner dead while OTHER_PID stays alive for
  // the other row.
  dead.owner_pid = OTHER_PID + 1;
  start(dead);
  set_alive(OTHER_PID + 1, false);
  advance(5);
  // Two rows are closed: the one under this pid and the one whose owner is dead.
  EXPECT_EQ(mark_interrupted_running(), 2);
  EXPECT_EQ(row("earlier-instance")["status"], "interrupted");
  // The end is the time of the close, 5 ms after the start, since nobody knows when the owner
  // really stopped.
  EXPECT_EQ(row("earlier-instance")["ended_ms"], T0_MS + 5);
  EXPECT_EQ(row("dead")["status"], "interrupted");
  EXPECT_EQ(row("live")["status"], "running");
  EXPECT_TRUE(row("live")["ended_ms"].is_null());
  // Closed rows are no longer open rows, so a second start-up finds nothing to do.
  EXPECT_EQ(mark_interrupted_running(), 0);
}

TEST_F(AiOwners, AClosedRowKeepsTheChangeItsSessionWroteBeforeItsOwnerDied) {
  std::vector<std::string> asked;
  // The inspector answers for one row and gives nothing for the other, which covers both ways
  // through record_written_change.
  set_close_inspector([&](const Json& r) -> std::optional<ClosedChange> {
    asked.push_back(r["id"].get<std::string>());
    EXPECT_EQ(r["project"], "/proj");
    if (r["id"] == "wrote") return ClosedChange{1, "--- a\n+++ b\n"};
    return std::nullopt;
  });
  start(record("wrote"));
  start(record("nothing"));
  start(foreign("live"));
  EXPECT_EQ(mark_interrupted_running(), 2);
  // The inspector refers to locals of this test, so it has to be removed before they go out of
  // scope.
  set_close_inspector(nullptr);
  // The query for open rows sets no order, so the ids are sorted before they are compared.
  std::sort(asked.begin(), asked.end());
  // The live row is missing from the list: only rows being closed are inspected.
  EXPECT_EQ(asked, (std::vector<std::string>{"nothing", "wrote"}));
  EXPECT_EQ(row("wrote")["status"], "interrupted");
  EXPECT_EQ(row("wrote")["changed"], true);
  EXPECT_EQ(row("wrote")["diff"], "--- a\n+++ b\n");
  // No answer from the inspector leaves the columns as the start wrote them.
  EXPECT_EQ(row("nothing")["changed"], false);
  EXPECT_EQ(row("nothing")["diff"], "");
  EXPECT_EQ(row("live")["status"], "running");
}

TEST_F(AiOwners, AChangeNotKnownAtTheCloseIsSettledWhenTheScriptCanBeReadAgain) {
  // The inspector sees the script as the files say: unreadable until
  // `readable`, then a change that is the session's or one that is not
  // known to be.
  bool readable = false;
  int asked = 0;
  // Counts its calls, so the end of the test can show that settled rows are left out of the query
  // and not merely left unchanged.
  set_close_inspector([&](const Json& r) -> std::optional<ClosedChange> {
    ++asked;
    if (!readable) return ClosedChange{CHANGE_UNKNOWN, ""};
    if (r["id"] == "mine") return ClosedChange{1, "--- a\n+++ b\n"};
    return ClosedChange{CHANGE_UNKNOWN, "--- a\n+++ c\n"};
  });
  start(record("mine"));
  start(record("theirs"));
  EXPECT_EQ(mark_interrupted_running(), 2);
  for (const char* id : {"mine", "theirs"}) {
    // An unknown change reads as null here, neither true nor false.
    EXPECT_TRUE(row(id)["changed"].is_null()) << id;
    EXPECT_EQ(row(id)["diff"], "") << id;
  }
  // Nothing to settle while the script stays unreadable: no new revision.
  const long long head = head_rev();
  EXPECT_EQ(settle_unknown_changes("/proj"), 0);
  // No owner is dead, so this takes the path that only reads, and that path tries to settle as
  // well.
  EXPECT_EQ(reap_dead_owners("/proj"), 0);
  EXPECT_EQ(head_rev(), head);
  readable = true;
  // The script is readable now, but the project filter keeps both rows out of this pass.
  EXPECT_EQ(settle_unknown_changes("/elsewhere"), 0);
  // The result counts interrupted rows, not settled ones: it is 0 although this call settles both
  // rows, as the next lines show.
  EXPECT_EQ(reap_dead_owners("/proj"), 0);
  EXPECT_EQ(row("mine")["changed"], true);
  EXPECT_EQ(row("mine")["diff"], "--- a\n+++ b\n");
  // The change stays unknown, but it now has a diff, and that is enough to make the answer final.
  EXPECT_TRUE(row("theirs")["changed"].is_null());
  EXPECT_EQ(row("theirs")["diff"], "--- a\n+++ c\n");
  // Both are stamped: the catch-up feed brings them again.
  const Json feed = changes_since("/proj", head);
  EXPECT_EQ(feed["rows"].size(), 2u);
  // A settled row is not asked about again.
  const int before = asked;
  // Neither row matches any more: "mine" has changed = 1, and "theirs" is still unknown but its
  // diff is no longer empty.
  EXPECT_EQ(settle_unknown_changes(), 0);
  EXPECT_EQ(asked, before);
  set_close_inspector(nullptr);
}

TEST_F(AiOwners, ReapingNeverClosesThisGenerationAndClosesByStateOfTheDeadRow) {
  auto mine = record("mine");
  mine.phase = "executing";
  start(mine);
  start(foreign("with-intent"));
  start(foreign("stopped"));
  start(foreign("plain"));
  // The three foreign rows now stand for the three ways to close: running with a request, already
  // cancelled, and plainly running.
  sql("UPDATE sessions SET cancel_requested_ms = ?1, phase = 'executing' WHERE id = 'with-intent'", T0_MS);
  sql("UPDATE sessions SET status = 'cancelled' WHERE id = 'stopped'");
  // The owner still lives, so nothing is closed whatever state the rows are in.
  EXPECT_EQ(reap_dead_owners("/proj"), 0);
  set_alive(OTHER_PID, false);
  const long long head = head_rev();
  // The owner is dead by now, but it has no rows in this project, and the revision shows that
  // nothing was written.
  EXPECT_EQ(reap_dead_owners("/elsewhere"), 0);
  EXPECT_EQ(head_rev(), head);
  // Three rows are closed but only "plain" is counted, as the other two end up cancelled.
  EXPECT_EQ(reap_dead_owners("/proj"), 1);
  EXPECT_EQ(row("mine")["status"], "running");
  // A row of this process is passed over whole: its phase would be NULL if the close had touched
  // it.
  EXPECT_EQ(row("mine")["phase"], "executing");
  auto w = row("with-intent");
  EXPECT_EQ(w["status"], "cancelled");
  EXPECT_EQ(w["cancel_result"], "owner_gone");
  EXPECT_TRUE(w["phase"].is_null());
  EXPECT_FALSE(w["ended_ms"].is_null());
  EXPECT_EQ(row("stopped")["status"], "cancelled");
  EXPECT_FALSE(row("stopped")["ended_ms"].is_null());
  // Nobody asked for a cancel here, so owner_gone is not recorded either.
  EXPECT_TRUE(row("stopped")["cancel_result"].is_null());
  EXPECT_EQ(row("plain")["status"], "interrupted");
  // Every closed row got a revision of its own.
  EXPECT_EQ(head_rev(), head + 3);
  EXPECT_EQ(reap_dead_owners(), 0);
}

TEST_F(AiOwners, AStaleHeartbeatKillsALiveOwnerAfter600Seconds) {
  start(foreign("beat"));
  // The limit itself still counts as alive; the owner is given up one millisecond later, although
  // the probe goes on reporting its pid as alive.
  advance(OWNER_BEAT_DEAD_MS);
  EXPECT_EQ(reap_dead_owners(), 0);
  advance(1);
  EXPECT_EQ(reap_dead_owners(), 1);
  EXPECT_EQ(row("beat")["status"], "interrupted");
}

TEST_F(AiOwners, TheHeartbeatRefreshesOpenRowsOfItsTokenAndReturnsOnlyAddressedUnsettledIntents) {
  const std::string me = owner_token();
  // With no open row for the token there is nothing to refresh and nothing to return.
  EXPECT_TRUE(owner_tick(me).empty());
  for (const char* id : {"run", "asked", "settled", "other-token", "stopped"}) start(record(id));
  start(foreign("foreign"));
  // Three rows get an intent addressed to this token; the next statements take two of them out
  // again, one by a result and one by its status.
  sql("UPDATE sessions SET cancel_requested_ms = 1, cancel_token = ?1 WHERE id IN ('asked', 'settled', 'stopped')",
      me);
  sql("UPDATE sessions SET cancel_result = 'refused_committing' WHERE id = 'settled'");
  // This row is owned by this process, but its intent names another token and so is not for this
  // owner.
  sql("UPDATE sessions SET cancel_requested_ms = 1, cancel_token = ?1 WHERE id = 'other-token'", OTHER_TOKEN);
  sql("UPDATE sessions SET status = 'cancelled' WHERE id = 'stopped'");
  record_end("run", "done");
  const long long head = head_rev();
  advance(2000);
  // Of the rows started here only "asked" is running with an intent that names this token and has
  // no result yet.
  EXPECT_EQ(owner_tick(me), std::vector<std::string>{"asked"});
  EXPECT_EQ(row("asked")["owner_beat_ms"], T0_MS + 2000);
  EXPECT_EQ(row("stopped")["owner_beat_ms"], T0_MS + 2000);  // open, though stopped
  EXPECT_EQ(row("run")["owner_beat_ms"], T0_MS);             // closed
  EXPECT_EQ(row("foreign")["owner_beat_ms"], T0_MS);
  EXPECT_EQ(head_rev(), head);  // the heartbeat stamps nothing
  EXPECT_TRUE(pending_cancel("asked", me));
  // pending_cancel has to agree with the heartbeat on each of these rows; the last case asks with
  // a token that does not own the row.
  EXPECT_FALSE(pending_cancel("settled", me));
  EXPECT_FALSE(pending_cancel("other-token", me));
  EXPECT_FALSE(pending_cancel("asked", OTHER_TOKEN));
}

TEST_F(AiOwners, ACancelResultSettlesOnlyAnOpenIntentOfTheToken) {
  start(record("none"));
  start(record("asked"));
  sql("UPDATE sessions SET cancel_requested_ms = 1, cancel_token = ?1 WHERE id = 'asked'", owner_token());
  // Without a request there is nothing to answer, so the row must stay untouched.
  EXPECT_FALSE(record_cancel_result("none", "finished"));
  EXPECT_TRUE(row("none")["cancel_result"].is_null());
  EXPECT_FALSE(record_cancel_result("asked", "ok", OTHER_TOKEN));
  EXPECT_TRUE(record_cancel_result("asked", "ok"));
  // A result is already recorded, and the later one does not replace it.
  EXPECT_FALSE(record_cancel_result("asked", "failed"));
  EXPECT_EQ(row("asked")["cancel_result"], "ok");
  // The row is settled already, yet this throws instead of returning false, because the word is
  // checked before the row.
  EXPECT_THROW(record_cancel_result("asked", "whatever"), std::invalid_argument);
}

TEST_F(AiOwners, ACancelRequestAnswersByTheFirstRuleThatApplies) {
  start(record("own"));
  start(foreign("live"));
  start(foreign("old-beat"));
  start(foreign("committing"));
  auto legacy = foreign("legacy");
  // A row without an owner token, which request_cancel has no way to address an intent to.
  legacy.owner_token = std::optional<std::string>();
  start(legacy);
  start(foreign("done"));
  record_end("done", "done");
  sql("UPDATE sessions SET phase = 'committing' WHERE id = 'committing'");
  // With the advance below, this beat is OWNER_BEAT_STALE_MS + 2000 ms old when the request is
  // made, while the other rows' beats are only 1000 ms old.
  sql("UPDATE sessions SET owner_beat_ms = ?1 WHERE id = 'old-beat'", T0_MS - OWNER_BEAT_STALE_MS - 1000);
  advance(1000);
  EXPECT_EQ(request_cancel("nobody", "/proj"), "not_found");
  // The row exists, but the answer does not give that away to a caller from another project.
  EXPECT_EQ(request_cancel("live", "/other-project"), "not_found");
  EXPECT_EQ(request_cancel("done", "/proj"), "not_running");
  EXPECT_EQ(request_cancel("own", "/proj"), "own");
  EXPECT_EQ(request_cancel("legacy", "/proj"), "owner_unsupported");
  EXPECT_EQ(request_cancel("old-beat", "/proj"), "owner_unresponsive");
  // A refused request must leave no intent behind, or the owner would act on it if it came back.
  EXPECT_TRUE(row("old-beat")["cancel_requested_ms"].is_null());
  EXPECT_EQ(request_cancel("committing", "/proj"), "committing");
  // The owner is alive and its beat is fresh, so only the token differs from the row's.
  EXPECT_EQ(request_cancel("live", "/proj", std::string("ffffffffffffffffffffffffffffffff")), "stale");
  EXPECT_TRUE(row("live")["cancel_requested_ms"].is_null());
  const long long head = head_rev();
  EXPECT_EQ(request_cancel("live", "/proj", std::string(OTHER_TOKEN)), "requested");
  auto r = row("live");
  EXPECT_EQ(r["cancel_requested_ms"], T0_MS + 1000);
  EXPECT_EQ(r["cancel_token"], OTHER_TOKEN);
  // The request is stamped once, so other engines see it in the change feed.
  EXPECT_EQ(r["rev"], head + 1);
  advance(1000);
  EXPECT_EQ(request_cancel("live", "/proj"), "requested");
  // The second request came 1000 ms later, but the time and the revision are still those of the
  // first.
  EXPECT_EQ(row("live")["cancel_requested_ms"], T0_MS + 1000);
  EXPECT_EQ(head_rev(), head + 1);
  // The owner stopped it and has not closed it yet.
  sql("UPDATE sessions SET status = 'cancelled' WHERE id = 'live'");
  // Without the rule for a stopped but unclosed row this would be "not_running", as the status is
  // no longer running.
  EXPECT_EQ(request_cancel("live", "/proj"), "requested");
}

TEST_F(AiOwners, ACancelForADeadOwnerClosesEveryOpenRowOfTheDeadInTheProject) {
  start(foreign("asked"));
  start(foreign("sibling"));
  start(foreign("other-project", "/else"));
  start(record("mine"));
  set_alive(OTHER_PID, false);
  EXPECT_EQ(request_cancel("asked", "/proj"), "owner_gone");
  EXPECT_EQ(row("asked")["status"], "interrupted");
  // The dead owner is noticed before any intent is written, so the row is closed as interrupted
  // and not as cancelled.
  EXPECT_TRUE(row("asked")["cancel_requested_ms"].is_null());
  EXPECT_EQ(row("sibling")["status"], "interrupted");
  // Same dead owner, other project: the cancel cleans up only where it was asked.
  EXPECT_EQ(row("other-project")["status"], "running");
  EXPECT_EQ(row("mine")["status"], "running");
}

// ------------------------------------------------ between processes

const char* const ROLE_ENV = "QUORVEL_TEST_AI_ROLE";
const char* const DIR_ENV = "QUORVEL_TEST_AI_DIR";
const char* const INDEX_ENV = "QUORVEL_TEST_AI_INDEX";

// The files written here are the signals between the processes: one side writes a file, the other
// waits until it exists.
void owners_write(const std::filesystem::path& p, const std::string& text) {
  quorvel::atomicio::write_bytes(p, text);
}

// Polls every 10 ms and returns false once the time is up, so a child that failed ends the test
// instead of hanging it.
bool owners_wait_for(const std::function<bool()>& done, int seconds = 60) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Without a script the session names none, which keeps it out of the way of the sessions that
// share plot.py.
StartRecord owners_record(const std::string& id, const std::string& provider,
                          std::optional<std::string> script = std::nullopt) {
  StartRecord s;
  s.id = id;
  s.provider = provider;
  s.project = "/proj";
  s.script = std::move(script);
  return s;
}

// One engine-like process on the shared file; runs only when a test below
// starts it.
TEST(AiOwnersChild, Role) {
  auto role = quorvel::core::env_nonempty(ROLE_ENV);
  auto dir_text = quorvel::core::env_nonempty(DIR_ENV);
  // An ordinary run of the test program meets this test too, but without the variables it does
  // nothing.
  if (!role || !dir_text) GTEST_SKIP() << "started by the cross-process tests only";
  const std::filesystem::path dir(*dir_text);
  const std::string index = quorvel::core::env_nonempty(INDEX_ENV).value_or("0");
  const DbPath db = dir / "ai_history.sqlite3";
  if (*role == "reserve") {
    // Each child waits at this gate, so the reservations start close together and really compete.
    ASSERT_TRUE(owners_wait_for([&] { return std::filesystem::exists(dir / "go"); }));
    auto [won, holder] = reserve_request("/proj", "req-race-0001", "session-" + index, db);
    // The parent reads this back as a flag and a name, for example "1 session-3" from a winner
    // with index 3.
    owners_write(dir / ("reserve-" + index), std::string(won ? "1 " : "0 ") + holder);
  } else if (*role == "die") {
    ASSERT_TRUE(record_start(owners_record("dead-" + index, "claude", "plot.py"), db).first);
    // Ends without closing its row, as a killed engine would.
    std::_Exit(0);
  } else if (*role == "owner") {
    const StartRecord s = owners_record("owned-" + index, "codex", "plot.py");
    ASSERT_TRUE(record_start(s, db).first);
    // Written only after the row is recorded, so whoever sees the file can count on the row.
    owners_write(dir / ("ready-" + index), owner_token());
    // The owner loop: a heartbeat until an intent arrives, then the
    // owner's own cancel.
    ASSERT_TRUE(owners_wait_for(
        [&] {
          auto ids = owner_tick(owner_token(), db);
          return std::find(ids.begin(), ids.end(), s.id) != ids.end();
        },
        120));
    // The status goes first, which takes the row out of the next heartbeat's answer. The result
    // can still be recorded after it, and the row is closed last.
    update_status(s.id, "cancelled", db);
    record_cancel_result(s.id, "ok", owner_token(), db);
    EndRecord end;
    end.error = "cancelled";
    record_end(s.id, "cancelled", end, db);
    owners_write(dir / ("cancelled-" + index), "1");
  } else if (*role == "hold") {
    ASSERT_TRUE(record_start(owners_record("held-" + index, "codex"), db).first);
    owners_write(dir / ("ready-" + index), owner_token());
    // The process has to stay alive while the parent checks that its row is left alone; the limit
    // ends it if the parent never writes the file.
    ASSERT_TRUE(owners_wait_for([&] { return std::filesystem::exists(dir / "release"); }, 120));
  }
}

class AiOwnersProcesses : public quorvel::testing::TempFolders {
 protected:
  // A test that failed half-way may leave children running. They are stopped before the base class
  // tears down, as they work in its folder.
  void TearDown() override {
    for (auto& c : children_)
      if (!c.poll()) c.kill_tree();
    children_.clear();
    TempFolders::TearDown();
  }
  quorvel::core::Process& spawn(const std::string& role, int index) {
    auto env = quorvel::core::current_environment();
    env[ROLE_ENV] = role;
    env[DIR_ENV] = root_.string();
    env[INDEX_ENV] = std::to_string(index);
    quorvel::core::SpawnOptions opt;
    // The child is this same test program, started again with a filter that runs nothing but the
    // role test.
    opt.argv = {std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=AiOwnersChild.*"};
    opt.env = env;
    opt.stdin_mode = quorvel::core::Stdio::Null;
    opt.stdout_mode = quorvel::core::Stdio::Null;
    opt.stderr_mode = quorvel::core::Stdio::Inherit;
    children_.push_back(quorvel::core::Process::spawn(opt));
    return children_.back();
  }
  DbPath db() const { return root_ / "ai_history.sqlite3"; }
  std::deque<quorvel::core::Process> children_;  // references stay valid
};

TEST_F(AiOwnersProcesses, ExactlyOneOfSeveralProcessesWinsAReservation) {
  // Creating the database is kept out of the race, which is meant to test the reservation alone.
  head_rev(db());  // the file exists before the race
  const int n = 6;
  for (int i = 0; i < n; ++i) spawn("reserve", i);
  owners_write(root_ / "go", "1");
  int winners = 0;
  std::string winner;
  std::vector<std::string> holders;
  for (int i = 0; i < n; ++i) {
    // The result file is read only after its writer has exited, so it is complete.
    EXPECT_EQ(children_[i].wait(), 0);
    std::istringstream in(quorvel::atomicio::read_file(root_ / ("reserve-" + std::to_string(i))));
    int won = 0;
    std::string holder;
    in >> won >> holder;
    if (won) {
      ++winners;
      winner = holder;
      // A winner must be told its own session as the holder.
      EXPECT_EQ(holder, "session-" + std::to_string(i));
    } else {
      holders.push_back(holder);
    }
  }
  EXPECT_EQ(winners, 1);
  // Losers learn who won, not merely that they lost.
  for (const auto& h : holders) EXPECT_EQ(h, winner);
  EXPECT_EQ(find_request_record("/proj", "req-race-0001", db()).value()["session"], winner);
}

TEST_F(AiOwnersProcesses, ADeadEnginesRowIsClosedAndALiveEnginesRowIsLeftAlone) {
  auto& dying = spawn("die", 1);
  auto& holding = spawn("hold", 2);
  // Once the child has been waited for its pid is gone, so the reaper can find the owner dead.
  EXPECT_EQ(dying.wait(), 0);
  ASSERT_TRUE(owners_wait_for([&] { return std::filesystem::exists(root_ / "ready-2"); }));
  // The dead engine's script is free for a new session here.
  const StartRecord s = owners_record("next", "codex", "plot.py");
  // One row is closed, that of the dead child; the child that holds is still running and keeps its
  // row.
  EXPECT_EQ(reap_dead_owners("/proj", db()), 1);
  EXPECT_EQ(get("dead-1", db()).value()["status"], "interrupted");
  // Both sessions name plot.py, so this start succeeds only because the dead child's row was
  // closed just before.
  EXPECT_TRUE(record_start(s, db()).first);
  // A start-up with this pid closes "next" (an earlier instance's, as it
  // sees it) and leaves the live engine's row open.
  EXPECT_EQ(mark_interrupted_running(db()), 1);
  EXPECT_EQ(get("next", db()).value()["status"], "interrupted");
  EXPECT_EQ(get("held-2", db()).value()["status"], "running");
  owners_write(root_ / "release", "1");
  // Waiting comes before the next check, which expects this owner to be gone.
  EXPECT_EQ(holding.wait(), 0);
  // Now its engine is gone too.
  EXPECT_EQ(mark_interrupted_running(db()), 1);
  EXPECT_EQ(get("held-2", db()).value()["status"], "interrupted");
}

TEST_F(AiOwnersProcesses, ACancelIntentIsCarriedOutByTheOwnersOwnHeartbeat) {
  auto& owner = spawn("owner", 3);
  ASSERT_TRUE(owners_wait_for([&] { return std::filesystem::exists(root_ / "ready-3"); }));
  // The token comes from the child itself, so the request below names exactly the owner that was
  // seen.
  const std::string token = quorvel::atomicio::read_file(root_ / "ready-3");
  // Its script is busy for this process.
  const StartRecord s = owners_record("mine", "codex", "plot.py");
  // The owner's open row holds plot.py, even though the two sessions belong to different
  // processes.
  EXPECT_THROW(record_start(s, db()), ScriptBusy);
  EXPECT_EQ(request_cancel("owned-3", "/proj", token, db()), "requested");
  // The child exits with 0 only if its heartbeat delivered the intent, as its wait is asserted.
  EXPECT_EQ(owner.wait(), 0);
  auto r = get("owned-3", db()).value();
  EXPECT_EQ(r["status"], "cancelled");
  EXPECT_EQ(r["cancel_result"], "ok");
  EXPECT_EQ(r["cancel_token"], token);
  EXPECT_FALSE(r["ended_ms"].is_null());
  // The row has ended, so this is not the "requested" that a stopped but unclosed row would get.
  EXPECT_EQ(request_cancel("owned-3", "/proj", std::nullopt, db()), "not_running");
  // The same record that was refused above now starts, because closing the owner's row freed the
  // script.
  EXPECT_TRUE(record_start(s, db()).first);
}

}  // namespace
