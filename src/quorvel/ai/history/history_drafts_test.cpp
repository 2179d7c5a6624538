// The request ledger, drafts and pending submissions.
#include "quorvel/ai/history/history.h"

#include <gtest/gtest.h>

#include "quorvel/ai/history/testhistory.h"

namespace {

using namespace quorvel::ai_history;
using quorvel::testing::T0_MS;

// The fixture supplies a clock that stands at T0_MS until advance() moves it, which is why the
// tests can expect exact stamps and ages. Calls without a path work on the fixture's own history
// file.
class AiDrafts : public quorvel::testing::HistoryTest {};

// Builds the options in one expression; the defaults mean no script, no known draft stamp and
// nothing superseded.
PendingOptions drafts_opts(std::optional<std::string> script = std::nullopt,
                           std::optional<long long> draft_stamp = std::nullopt,
                           std::vector<std::string> supersedes = {}) {
  PendingOptions o;
  o.script = std::move(script);
  o.draft_stamp = draft_stamp;
  o.supersedes = std::move(supersedes);
  return o;
}

// `n` bytes of UTF-8: three-byte CJK characters, padded with ASCII.
std::string drafts_cjk(size_t n) {
  // The limits count bytes, not characters, so the size must come out exactly: 20480 bytes are
  // 6826 characters of three bytes and two letters, 20481 are 6827 characters without padding.
  std::string s;
  while (s.size() + 3 <= n) s += "图";
  while (s.size() < n) s += "a";
  return s;
}

// The expected values are fixed because a client has to compute the same hash to compare its text
// with a stale answer. The last case checks that bytes from 0x80 up still give 16 digits.
TEST_F(AiDrafts, TheTextHashIsFnv1a64) {
  EXPECT_EQ(text_hash(""), "cbf29ce484222325");
  EXPECT_EQ(text_hash("a"), "af63dc4c8601ec8c");
  EXPECT_EQ(text_hash("foobar"), "85944171f73967e8");
  EXPECT_EQ(text_hash("图").size(), 16u);
}

TEST_F(AiDrafts, AReservationIsPerProjectAndTheLedgerOutlivesTheHistoryRow) {
  EXPECT_EQ(reserve_request("/a", "req-0000001", "s1"), std::make_pair(true, std::string("s1")));
  // The second claim fails and names the first holder, s1, not the session that asked.
  EXPECT_EQ(reserve_request("/a", "req-0000001", "s2"), std::make_pair(false, std::string("s1")));
  EXPECT_EQ(reserve_request("/b", "req-0000001", "s3"), std::make_pair(true, std::string("s3")));
  auto s = record("s9", "/a");
  s.client_request_id = "req-0000009";
  start(s);
  EXPECT_EQ(find_by_request("/a", "req-0000009").value()["id"], "s9");
  EXPECT_FALSE(find_by_request("/b", "req-0000009"));
  EXPECT_TRUE(delete_session("s9"));
  EXPECT_FALSE(find_by_request("/a", "req-0000009"));
  // Starting s9 also wrote its id into the ledger, and deleting the session removed the history
  // row alone.
  EXPECT_EQ(find_request_record("/a", "req-0000009").value()["session"], "s9");
  // The ledger ages on its own: a pinned session does not keep its row.
  advance(30LL * 86400000);
  // The three rows are those of s1, s3 and s9. They are exactly 30 days old, which the ledger's
  // cut already includes.
  EXPECT_EQ(purge_requests(), 3);
  EXPECT_FALSE(find_request_record("/a", "req-0000001"));
}

TEST_F(AiDrafts, ADraftWriteIsOrderedByItsStamp) {
  auto first = put_draft("/p", "panel-a", "hi");
  EXPECT_EQ(first["revision"], 1);
  // The clock has not moved, so a write without a stamp gets the current time times 1000.
  EXPECT_EQ(first["stamp"], T0_MS * 1000);
  // Stamp 5 is far below the stored one. The write must change nothing and must report the row
  // that won, with the hash of "hi".
  auto second = put_draft("/p", "panel-a", "hello", 5);
  ASSERT_TRUE(second.contains("stale"));
  EXPECT_EQ(second["stale"], true);
  EXPECT_EQ(second["revision"], 1);
  EXPECT_EQ(second["stamp"], T0_MS * 1000);
  EXPECT_EQ(second["text_hash"], text_hash("hi"));
  auto third = put_draft("/p", "panel-a", "hello", T0_MS * 1000 + 1);
  EXPECT_EQ(third, (Json{{"revision", 2}, {"stamp", T0_MS * 1000 + 1}}));
  // Without a stamp an older client still moves forward.
  auto fourth = put_draft("/p", "panel-a", "again");
  // The clock alone would give T0_MS * 1000, which is behind the stored stamp, so the write takes
  // the stored stamp plus one.
  EXPECT_EQ(fourth["stamp"], T0_MS * 1000 + 2);
  auto view = get_draft("/p", "panel-a");
  EXPECT_EQ(view["draft"]["text"], "again");
  EXPECT_EQ(view["draft"]["revision"], 3);
  EXPECT_EQ(view["stamp"], T0_MS * 1000 + 2);
  // A file that was never written reports stamp 0 and a null draft, not an error.
  EXPECT_EQ(get_draft("/p", "nothing"), (Json{{"draft", nullptr}, {"pendings", Json::array()}, {"stamp", 0}}));
}

TEST_F(AiDrafts, AnEmptyTextLeavesATombstoneThatRefusesOlderWrites) {
  put_draft("/p", "f", "text", 10);
  // Clearing the text is a write like any other: the revision rises to 2 and stamp 20 stays behind
  // to refuse the write with 15.
  EXPECT_EQ(put_draft("/p", "f", "", 20)["revision"], 2);
  auto view = get_draft("/p", "f");
  EXPECT_TRUE(view["draft"].is_null());
  EXPECT_EQ(view["stamp"], 20);
  EXPECT_EQ(put_draft("/p", "f", "late older write", 15)["stale"], true);
  EXPECT_TRUE(get_draft("/p", "f")["draft"].is_null());
}

TEST_F(AiDrafts, ATooLargeDraftIsNeverTruncatedAndLeavesATombstone) {
  // Exactly at the limit a draft is still accepted; the next write is one byte over it.
  const std::string fits = drafts_cjk(DRAFT_MAX_BYTES);
  ASSERT_EQ(fits.size(), 20480u);
  EXPECT_EQ(put_draft("/p", "f", fits, 1)["revision"], 1);
  EXPECT_EQ(get_draft("/p", "f")["draft"]["text"], fits);
  try {
    put_draft("/p", "f", drafts_cjk(DRAFT_MAX_BYTES + 1), 2);
    FAIL() << "the draft was too large";
  } catch (const DraftTooLarge& e) {
    EXPECT_EQ(e.limit, 20480u);
    EXPECT_EQ(e.stamp, 2);
  }
  // The exception did not roll the write back: the earlier text is gone and stamp 2 is stored.
  auto view = get_draft("/p", "f");
  EXPECT_TRUE(view["draft"].is_null());
  EXPECT_EQ(view["stamp"], 2);
}

// A wrong text and an empty one both leave the draft as it is; the right one turns it into a
// tombstone one stamp higher, 101 after 100.
TEST_F(AiDrafts, AConditionalDeleteEmptiesOnlyTheTextItWasGiven) {
  put_draft("/p", "f", "keep me", 100);
  EXPECT_FALSE(delete_draft_if("/p", "f", "other text"));
  EXPECT_FALSE(delete_draft_if("/p", "f", ""));
  EXPECT_EQ(get_draft("/p", "f")["draft"]["text"], "keep me");
  EXPECT_TRUE(delete_draft_if("/p", "f", "keep me"));
  auto view = get_draft("/p", "f");
  EXPECT_TRUE(view["draft"].is_null());
  EXPECT_EQ(view["stamp"], 101);
  // The next edit of the user still goes through; the deleted version does not.
  EXPECT_EQ(put_draft("/p", "f", "keep me", 100)["stale"], true);
  // Revision 3 follows from the first write (1) and the delete (2); the stale write in between did
  // not count.
  EXPECT_EQ(put_draft("/p", "f", "new", 102)["revision"], 3);
}

TEST_F(AiDrafts, The31stDraftOfAProjectDropsTheLeastRecentlyWritten) {
  for (int i = 0; i < DRAFT_MAX_PER_PROJECT; ++i) {
    put_draft("/p", "f" + std::to_string(i), "t");
    // Each draft gets its own millisecond, so that the order of age is decided by time and not by
    // rowid.
    advance(1);
  }
  put_draft("/q", "elsewhere", "t");
  put_draft("/p", "f0", "rewritten");  // f1 is now the oldest
  advance(1);
  // This is the 31st draft of /p. The rewrite put f0 among the newest, so f1 has to go, and the
  // draft in /q does not count.
  put_draft("/p", "f30", "t");
  EXPECT_TRUE(get_draft("/p", "f0")["draft"].is_object());
  // Stamp 0 shows that the row itself is gone; a tombstone would have kept its stamp.
  EXPECT_EQ(get_draft("/p", "f1")["stamp"], 0);
  EXPECT_TRUE(get_draft("/p", "f30")["draft"].is_object());
  EXPECT_TRUE(get_draft("/q", "elsewhere")["draft"].is_object());
}

TEST_F(AiDrafts, DraftsAndPendingRowsAgeOutAfter30Days) {
  put_draft("/p", "old", "t");
  put_pending("/p", "old", "req-0000001", "t", Json::object());
  advance(30LL * 86400000);
  EXPECT_EQ(purge_drafts(), 0);  // exactly 30 days is not older
  advance(1);
  // One millisecond past 30 days, this write to another file prunes both the old draft and the old
  // pending row.
  put_draft("/p", "young", "t");
  EXPECT_TRUE(get_draft("/p", "old")["draft"].is_null());  // the write pruned it
  put_draft("/p", "old2", "t");
  put_pending("/p", "old2", "req-0000002", "t", Json::object());
  advance(31LL * 86400000);
  // Left to delete are the drafts "young" and "old2" and the pending row of "old2".
  EXPECT_EQ(purge_drafts(), 3);
}

TEST_F(AiDrafts, APendingRowOfTheSameFileOrScriptBlocksANewSubmission) {
  put_pending("/p", "panel-a", "req-aaaa0001", "first", Json{{"target", "title"}}, drafts_opts("./fig//a.py"));
  try {
    // Another file, but the same script once "./fig//a.py" is normalised, so the first submission
    // blocks it. The exception hands back the script as it was stored, not its normal form.
    put_pending("/p", "panel-b", "req-bbbb0001", "second", Json::object(), drafts_opts("fig/a.py"));
    FAIL() << "the script had an unresolved submission";
  } catch (const PendingUnresolved& e) {
    EXPECT_EQ(e.rids, std::vector<std::string>{"req-aaaa0001"});
    ASSERT_EQ(e.pendings.size(), 1u);
    EXPECT_EQ(e.pendings[0],
              (Json{{"file", "panel-a"}, {"rid", "req-aaaa0001"}, {"text", "first"}, {"sent", {{"target", "title"}}},
                    {"script", "./fig//a.py"}}));
  }
  // No script is given here; the shared file is enough to block.
  EXPECT_THROW(put_pending("/p", "panel-a", "req-aaaa0002", "same file", Json::object()), PendingUnresolved);
  // Another file of another script, and the same file in another project, go through.
  advance(1);
  put_pending("/p", "panel-c", "req-cccc0001", "c", Json::object(), drafts_opts("fig/c.py"));
  put_pending("/q", "panel-a", "req-aaaa0002", "q", Json::object());
  // A repeated submission of a pending id replaces its row without the checks.
  advance(1);
  // The same id for the same file replaces the row although panel-a has an unresolved submission,
  // namely this one. Its new creation time puts it behind panel-c in the listing.
  put_pending("/p", "panel-a", "req-aaaa0001", "first, again", Json::object(), drafts_opts("fig/a.py"));
  auto listing = list_pendings("/p");
  ASSERT_EQ(listing.size(), 2u);
  EXPECT_EQ(listing[1]["file"], "panel-a");
  EXPECT_EQ(listing[1]["text"], "first, again");
  EXPECT_EQ(listing[1]["script"], "fig/a.py");
}

TEST_F(AiDrafts, SupersedingLetsTheNewSubmissionThroughAndRefusesTheOldIdLater) {
  put_pending("/p", "panel-a", "req-old00001", "old", Json::object());
  // The new id also stands in its own list of superseded ids. It must be skipped, or the request
  // would find its id taken.
  put_pending("/p", "panel-a", "req-new00001", "new", Json::object(),
              drafts_opts(std::nullopt, std::nullopt, {"req-old00001", "req-new00001"}));
  auto listing = list_pendings("/p");
  ASSERT_EQ(listing.size(), 1u);
  EXPECT_EQ(listing[0]["rid"], "req-new00001");
  EXPECT_EQ(find_request_record("/p", "req-old00001").value()["session"], SUPERSEDED);
  EXPECT_FALSE(find_request_record("/p", "req-new00001"));  // listing itself is ignored
  // The old request arriving late is refused by its reservation.
  EXPECT_EQ(reserve_request("/p", "req-old00001", "late"), std::make_pair(false, std::string(SUPERSEDED)));
}

TEST_F(AiDrafts, ASupersedeConflictRollsBackTheWholeSubmission) {
  reserve_request("/p", "req-real0001", "s1");
  put_pending("/p", "panel-a", "req-real0001", "ran", Json::object());
  try {
    // The order matters: req-free0001 is reserved first and the conflict comes with the second id,
    // so the missing ledger row below proves the rollback.
    put_pending("/p", "panel-b", "req-next0001", "next", Json::object(),
                drafts_opts(std::nullopt, std::nullopt, {"req-free0001", "req-real0001"}));
    FAIL() << "the request had reached the engine";
  } catch (const SupersedeConflict& e) {
    EXPECT_EQ(e.rid, "req-real0001");
  }
  EXPECT_FALSE(find_request_record("/p", "req-free0001"));
  EXPECT_EQ(list_pendings("/p").size(), 1u);
}

TEST_F(AiDrafts, TheNinthUnresolvedSubmissionOfAFileIsRefused) {
  head_rev();  // the file exists
  // The rows are written with SQL because put_pending itself would refuse the second one for the
  // same file.
  for (int i = 0; i < PENDING_MAX_PER_FILE; ++i) sql(
      "INSERT INTO ai_pending (project, file_id, rid, text, sent, created_ms) VALUES ('/p', 'f', ?1, 't', '{}', ?2)",
      "req-fill000" + std::to_string(i), T0_MS + i);
  try {
    put_pending("/p", "f", "req-ninth0001", "t", Json::object());
    FAIL() << "the file had 8 unresolved submissions";
  } catch (const PendingLimit& e) {
    EXPECT_EQ(e.count, 8);
  }
  EXPECT_EQ(count("ai_pending"), 8);
  // The file is still full, yet the size is what gets reported, as it is checked before the
  // database is opened.
  EXPECT_THROW(put_pending("/p", "f", "req-big00001", drafts_cjk(PENDING_MAX_BYTES + 1), Json::object()),
               DraftTooLarge);
}

TEST_F(AiDrafts, AnUnreadableSentIsLeftOutOfTheViewsButStillBlocks) {
  // Creates the file and its tables, which the plain SQL below needs.
  head_rev();
  sql("INSERT INTO ai_pending (project, file_id, rid, text, sent, created_ms) VALUES ('/p', 'f', 'req-bad00001', "
      "'t', '{oops', 1)");
  EXPECT_TRUE(list_pendings("/p").empty());
  EXPECT_TRUE(get_draft("/p", "f")["pendings"].empty());
  try {
    // The views hide the damaged row, but a new submission must still stop at it and gets an empty
    // object for its `sent`.
    put_pending("/p", "f", "req-new00001", "t", Json::object());
    FAIL();
  } catch (const PendingUnresolved& e) {
    EXPECT_EQ(e.pendings[0]["sent"], Json::object());
  }
}

TEST_F(AiDrafts, AcceptingASubmissionEmptiesTheDraftOnlyAtTheStampItWasSentWith) {
  put_draft("/p", "f", "do it", 50);
  // The noted stamp, 50, is the one the draft has, so accepting empties the draft and moves it to
  // 51.
  put_pending("/p", "f", "req-acc00001", "do it", Json::object(), drafts_opts(std::nullopt, 50));
  EXPECT_EQ(get_draft("/p", "f")["pendings"].size(), 1u);
  EXPECT_EQ(accept_pending("/p", "f", "req-acc00001"), (Json{{"cleared", true}, {"draft_deleted", true}}));
  EXPECT_TRUE(get_draft("/p", "f")["draft"].is_null());
  EXPECT_EQ(get_draft("/p", "f")["stamp"], 51);
  // Edited after the submission: the draft stays.
  put_draft("/p", "g", "first", 10);
  put_pending("/p", "g", "req-acc00002", "first", Json::object(), drafts_opts(std::nullopt, 10));
  // The edit moved the draft to stamp 11, while the submission had noted 10; accepting clears the
  // pending row and keeps the edited text.
  put_draft("/p", "g", "edited", 11);
  EXPECT_EQ(accept_pending("/p", "g", "req-acc00002"), (Json{{"cleared", true}, {"draft_deleted", false}}));
  EXPECT_EQ(get_draft("/p", "g")["draft"]["text"], "edited");
  // An unknown draft stamp leaves the draft alone.
  put_pending("/p", "g", "req-acc00003", "edited", Json::object());
  EXPECT_EQ(accept_pending("/p", "g", "req-acc00003"), (Json{{"cleared", true}, {"draft_deleted", false}}));
  // An id that was never pending is answered with two false values and no exception.
  EXPECT_EQ(accept_pending("/p", "g", "req-unknown1"), (Json{{"cleared", false}, {"draft_deleted", false}}));
}

TEST_F(AiDrafts, ClearingAndDroppingRemoveOnlyTheirRows) {
  put_pending("/p", "f", "req-one00001", "t", Json::object());
  put_pending("/p", "g", "req-two00001", "t", Json::object());
  // The id exists, but under file f, so clearing it for g must fail; dropping needs no file.
  EXPECT_FALSE(clear_pending("/p", "g", "req-one00001"));
  EXPECT_TRUE(clear_pending("/p", "f", "req-one00001"));
  EXPECT_TRUE(drop_rejected_pending("/p", "req-two00001"));
  EXPECT_FALSE(drop_rejected_pending("/p", "req-two00001"));
  EXPECT_TRUE(list_pendings("/p").empty());
}

// Among the pairs that must not match are "b.py" inside "ab.py", names that differ in case, two
// different absolute paths, two relative ones and an empty path.
TEST_F(AiDrafts, SameScriptNormalisesSlashesAndMatchesAnAbsoluteEnding) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"./fig//a.py", "fig/a.py", true},  {"fig\\a.py", "fig/a.py", true},     {"././a.py", "a.py", true},
      {"C:/work/fig/a.py", "fig/a.py", true}, {"/work/fig/a.py", "fig/a.py", true}, {"/work/ab.py", "b.py", false},
      {"A.py", "a.py", false},            {"/x/a.py", "/y/a.py", false},       {"fig/a.py", "a.py", false},
      {"C:\\work\\a.py", "a.py", true},    {"/a.py", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_script(c.a, c.b), c.same) << c.a << " | " << c.b;
    // Each pair is checked in both orders, since either argument may be the absolute one.
    EXPECT_EQ(same_script(c.b, c.a), c.same) << c.b << " | " << c.a;
  }
}

}  // namespace
