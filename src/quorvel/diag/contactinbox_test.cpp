/*
 * Exercises the contact inbox through its public calls, then checks the JSON file and image
 * folders they leave behind. The fixture gives each test its own temporary folders and resets the
 * module's in-process state around it. Some tests seed records with add and apply_replies; others
 * write the JSON directly, because an aged or malformed record cannot be made through the
 * interface. Results are read back from the raw file, since calls such as public_messages prune
 * while reading and would hide what was on disk before.
 */
#include "quorvel/diag/contactinbox.h"

#include "core/atomicio.h"
#include "core/filelock.h"
#include "core/hashing.h"
#include "quorvel/base/testenv.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>

namespace quorvel::contactinbox {
namespace {

const std::string INBOX_MID = "QXM-ABCD-EFGH-JKMN-PQRS";
const std::string INBOX_MID2 = "QXM-BBBB-CCCC-DDDD-EEEE";
const std::string INBOX_TOKEN(64, 'a');
const std::string INBOX_REPORT = "QXD-ABCD-EFGH-JKMN-PQRS";
// Eight signature bytes plus 13 filler bytes make 21, the size used in the image metadata and in
// the quota arithmetic below.
const std::string PNG_BYTES = std::string("\x89PNG\r\n\x1a\n", 8) + "rest-of-a-png";

double inbox_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Builds a stored record by hand so that sent_at can lie age_s seconds in the past. It leaves out
// fields that add writes, such as subject, state and read, so the tests using it also need loading
// to accept their absence.
Json inbox_record(const std::string& mid, double age_s, bool delivered, const std::string& kind = "letter",
                  Json replies = Json::array()) {
  Json r{{"message_id", mid},   {"reply_token", INBOX_TOKEN}, {"route", "global"}, {"sent_at", inbox_now() - age_s},
         {"kind", kind},        {"delivered", delivered},     {"replies", std::move(replies)}};
  if (kind == "report") r["report_id"] = INBOX_REPORT;
  return r;
}

Json html_reply(const std::string& id, const std::string& html, Json assets) {
  return Json{{"id", id}, {"created_at", "2026-12-01T10:00:00Z"}, {"body", "plain " + id}, {"html", html},
              {"assets", std::move(assets)}};
}

class ContactInbox : public quorvel::testing::TempFolders {
 protected:
  void SetUp() override {
    TempFolders::SetUp();
    // The sweep cursor and the file lock's wait live in the process, not in the temporary folders,
    // so a value left by one test would otherwise reach the next.
    reset_for_testing();
  }
  void TearDown() override {
    reset_for_testing();
    TempFolders::TearDown();
  }
  // Replaces the whole file without taking the lock or pruning, keeping the records in the order
  // given. The temporary stream closes at the end of its statement, so the text is on disk before
  // the next inbox call.
  void write_inbox(const std::vector<Json>& records) {
    Json doc{{"version", 1}, {"messages", Json::array()}};
    for (const Json& r : records) doc["messages"].push_back(r);
    // The data folder does not exist at the start of a test, and an ofstream does not create
    // missing folders.
    std::filesystem::create_directories(data_);
    std::ofstream(data_ / FILENAME) << doc.dump();
  }
  // Goes round the inbox calls so that looking at the file cannot prune it. Text that does not
  // parse becomes a null Json.
  Json on_disk() { return core::try_parse_json(atomicio::read_file(data_ / FILENAME)).value_or(Json()); }
  std::vector<std::string> disk_ids() {
    std::vector<std::string> ids;
    // The document needs a name here: looping directly over a member of the temporary could leave
    // the loop with a dangling reference.
    const Json doc = on_disk();
    for (const Json& r : doc["messages"]) ids.push_back(r["message_id"]);
    return ids;
  }
};

TEST_F(ContactInbox, ReadingAnInboxNeverWrittenMakesNothing) {
  EXPECT_EQ(unread_count(), 0);
  EXPECT_TRUE(public_messages().empty());
  EXPECT_TRUE(pollable().empty());
  EXPECT_FALSE(std::filesystem::exists(data_));  // no data folder, no lock file
}

TEST_F(ContactInbox, AddIsIdempotentFillsOnlyWhatWasEmptyAndKeepsTheFilePrivate) {
  EXPECT_TRUE(add(INBOX_MID, INBOX_TOKEN, "cn", false, "", "", {}));
  // Offers a different token and route together with the first non-empty subject, body and
  // attachment names. The checks below expect the empty fields to be filled and the token and
  // route to stay as first stored.
  EXPECT_TRUE(add(INBOX_MID, std::string(64, 'b'), "global", true, "subject", "body text", {"a.png"}));
  EXPECT_TRUE(add(INBOX_MID, INBOX_TOKEN, "cn", false, "other", "other", {"b.png"}));
  const Json doc = on_disk();
  ASSERT_EQ(doc["messages"].size(), 1u);
  const Json r = doc["messages"][0];
  EXPECT_EQ(r["reply_token"], INBOX_TOKEN);  // never replaced
  EXPECT_EQ(r["route"], "cn");
  EXPECT_EQ(r["delivered"], true);  // never back to false
  EXPECT_EQ(r["subject"], "subject");
  EXPECT_EQ(r["attachment_names"], Json::array({"a.png"}));
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  // The comparison is ordered, so it fixes the order of the keys in the file as well as their
  // names.
  EXPECT_EQ(keys, std::vector<std::string>({"message_id", "reply_token", "route", "sent_at", "kind", "report_id",
                                            "subject", "body", "attachment_names", "delivered", "state", "replies",
                                            "read", "poll_error"}));
  struct stat st{};
  ASSERT_EQ(::stat((data_ / FILENAME).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Records that break a rule are refused, nothing written.
  EXPECT_FALSE(add("QXM-OOOO-EFGH-JKMN-PQRS", INBOX_TOKEN, "global", true));  // O is not in the alphabet
  // One broken rule per call: a route that is not accepted, a report without its report id, and a
  // token of 63 digits instead of 64.
  EXPECT_FALSE(add(INBOX_MID2, INBOX_TOKEN, "eu", true));
  EXPECT_FALSE(add(INBOX_MID2, INBOX_TOKEN, "global", true, "", "", {}, "report", ""));
  EXPECT_FALSE(add(INBOX_MID2, std::string(63, 'a'), "global", true));
  EXPECT_EQ(on_disk()["messages"].size(), 1u);
}

TEST_F(ContactInbox, PruningFollowsAgeKindAndDelivery) {
  const Json one_reply = Json::array({{{"id", "r_1"}, {"created_at", "x"}, {"body", "hi"}}});
  // Ages sit 60 seconds past the 30-day and two-hour limits, so the time the test takes cannot
  // change the outcome. Each limit has a pair of equal age: a reply saves the second report, and
  // delivery saves the fourth record. The last entry has a boolean sent_at, which must not pass
  // for a number.
  write_inbox({
      inbox_record("QXM-AAAA-AAAA-AAAA-AAA1", 30 * 86400.0 + 60, true, "report"),             // dropped
      inbox_record("QXM-AAAA-AAAA-AAAA-AAA2", 30 * 86400.0 + 60, true, "report", one_reply),  // kept
      inbox_record("QXM-AAAA-AAAA-AAAA-AAA3", 7260, false),                                   // dropped
      inbox_record("QXM-AAAA-AAAA-AAAA-AAA4", 7260, true),                                    // kept
      inbox_record("QXM-AAAA-AAAA-AAAA-AAA5", 366 * 86400.0, true),                           // dropped
      Json{{"message_id", "QXM-AAAA-AAAA-AAAA-AAA6"}, {"sent_at", true}},                     // invalid
  });
  std::filesystem::create_directories(data_ / ASSETS_DIR / "QXM-AAAA-AAAA-AAAA-AAA1" / "r_1");
  std::filesystem::create_directories(data_ / ASSETS_DIR / "not-a-message-folder");
  // This read does the pruning and rewrites the file, so it has to come before the checks on disk.
  EXPECT_EQ(public_messages().size(), 2u);
  EXPECT_EQ(disk_ids(), std::vector<std::string>({"QXM-AAAA-AAAA-AAAA-AAA2", "QXM-AAAA-AAAA-AAAA-AAA4"}));
  EXPECT_FALSE(std::filesystem::exists(data_ / ASSETS_DIR / "QXM-AAAA-AAAA-AAAA-AAA1"));
  EXPECT_TRUE(std::filesystem::exists(data_ / ASSETS_DIR / "not-a-message-folder"));  // other names untouched
}

TEST_F(ContactInbox, TheTwoHundredAndFirstRecordIsWrittenAndPrunedAtTheNextRead) {
  std::vector<Json> records;
  // These 32 symbols serve as base-32 digits, giving each index its own valid id: 33 ends in 11
  // and 199 in 67, as 199 = 6 * 32 + 7.
  const std::string alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  for (int i = 0; i < 200; ++i)
    records.push_back(inbox_record(std::string("QXM-AAAA-AAAA-AAAA-AA") + alphabet[i / 32] + alphabet[i % 32], 100, true));
  write_inbox(records);
  // All records get the same age but are stamped one after another, so the first has the earliest
  // time, and it is the one expected to go.
  const std::string oldest = records.front()["message_id"];
  std::filesystem::create_directories(data_ / ASSETS_DIR / oldest / "r_1");
  EXPECT_TRUE(add(INBOX_MID, INBOX_TOKEN, "global", true));
  EXPECT_EQ(on_disk()["messages"].size(), 201u);
  EXPECT_EQ(public_messages().size(), 200u);
  EXPECT_EQ(on_disk()["messages"].size(), 200u);
  EXPECT_EQ(disk_ids().front(), records[1]["message_id"]);
  EXPECT_FALSE(std::filesystem::exists(data_ / ASSETS_DIR / oldest));
}

TEST_F(ContactInbox, RepliesMergeByIdAndTheReadMarksCountOnlyDeliveredLetters) {
  ASSERT_TRUE(add(INBOX_MID, INBOX_TOKEN, "global", false, "s", "b"));
  // Two of the four replies survive. r_1 is cut from 20005 characters to 20000, the malformed id
  // and the 41-character created_at are refused, and r_3 keeps one image of three: a boolean n and
  // an SVG type are both rejected.
  const Json replies = Json::array({
      {{"id", "r_1"}, {"created_at", "2026-12-01"}, {"body", std::string(20005, 'x')}},
      {{"id", "../evil"}, {"created_at", "x"}, {"body", "bad id"}},
      {{"id", "r_2"}, {"created_at", std::string(41, 'c')}, {"body", "created_at too long"}},
      html_reply("r_3", "<p>hi</p>", Json::array({{{"n", 0}, {"content_type", "image/png"}, {"size", 10}},
                                                  {{"n", true}, {"content_type", "image/png"}, {"size", 10}},
                                                  {{"n", 1}, {"content_type", "image/svg+xml"}, {"size", 10}}})),
  });
  EXPECT_EQ(unread_count(), 0);  // undelivered: not counted, not listed
  EXPECT_TRUE(public_messages().empty());
  EXPECT_EQ(apply_replies(INBOX_MID, "replied", replies), 2);
  EXPECT_EQ(apply_replies(INBOX_MID, "replied", replies), 0);
  const Json r = on_disk()["messages"][0];
  EXPECT_EQ(r["delivered"], true);  // a poll answer confirms the letter
  EXPECT_EQ(r["state"], "replied");
  ASSERT_EQ(r["replies"].size(), 2u);
  EXPECT_EQ(r["replies"][0]["body"].get<std::string>().size(), MAX_REPLY_CHARS);
  // Index 1 is r_3, because refused replies leave no gap in the list.
  EXPECT_EQ(r["replies"][1]["assets"].size(), 1u);
  EXPECT_EQ(unread_count(), 2);
  const Json list = public_messages();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["unread"], 2);
  EXPECT_FALSE(list[0].contains("reply_token"));
  EXPECT_EQ(list[0]["replies"][1]["has_html"], true);
  EXPECT_FALSE(list[0]["replies"][1].contains("html"));
  EXPECT_TRUE(mark_read(INBOX_MID));
  // False here means that nothing was left to mark, not that the letter is unknown.
  EXPECT_FALSE(mark_read(INBOX_MID));
  EXPECT_EQ(unread_count(), 0);
  set_poll_error(INBOX_MID, "too_large");
  EXPECT_EQ(on_disk()["messages"][0]["poll_error"], "too_large");
  apply_replies(INBOX_MID, "replied", Json::array());
  EXPECT_EQ(on_disk()["messages"][0]["poll_error"], "");  // a good answer clears it
  EXPECT_TRUE(forget(INBOX_MID));
  EXPECT_FALSE(forget(INBOX_MID));
  EXPECT_TRUE(on_disk()["messages"].empty());
}

TEST_F(ContactInbox, ImagePathsAreBuiltOnlyFromWellFormedParts) {
  EXPECT_TRUE(asset_file(INBOX_MID, "r_1", 0));
  EXPECT_TRUE(asset_file(INBOX_MID, "r_1", 99));
  // Image numbers run from 0 to 99. The ids with a correct beginning and a path appended show that
  // the whole string has to match, not just its start.
  for (auto [mid, rid, n] : std::vector<std::tuple<std::string, std::string, int>>{
           {"../x", "r_1", 0}, {INBOX_MID, "r_../..", 0}, {INBOX_MID, "r_1", 100}, {INBOX_MID, "r_1", -1},
           {INBOX_MID + "/..", "r_1", 0}})
    EXPECT_FALSE(asset_file(mid, rid, n)) << mid << " " << rid << " " << n;
  EXPECT_FALSE(save_asset(INBOX_MID, "r_1", 0, PNG_BYTES));  // no such letter
  ASSERT_TRUE(add(INBOX_MID, INBOX_TOKEN, "global", true));
  // The letter must be on record, but the reply need not be: r_1 was never merged here.
  EXPECT_TRUE(save_asset(INBOX_MID, "r_1", 0, PNG_BYTES));
  struct stat st{};
  ASSERT_EQ(::stat(asset_file(INBOX_MID, "r_1", 0)->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((data_ / ASSETS_DIR / INBOX_MID).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(save_asset(INBOX_MID, "r_1", 1, std::string(MAX_ASSET_BYTES + 1, 'x')));
}

TEST_F(ContactInbox, TheReplyDocumentInlinesItsOwnImagesAndNothingElse) {
  ASSERT_TRUE(add(INBOX_MID, INBOX_TOKEN, "global", true));
  // The first tag mixes upper case, spaces around the equals sign, single quotes and a
  // self-closing slash, so matching must not depend on one spelling.
  const std::string html =
      "<p>See</p><IMG alt=\"old\" SRC = 'asset:0'/><img src=\"asset:1\" alt=x>"
      "<img src=\"asset:2\"><img src=\"asset:05\"><img src=\"https://tracker.example/p.gif\">"
      "<a src=\"asset:0\">link</a>";
  apply_replies(INBOX_MID, "replied",
                Json::array({html_reply("r_1", html,
                                        Json::array({{{"n", 0}, {"content_type", "image/png"}, {"size", 21}},
                                                     {{"n", 1}, {"content_type", "image/png"}, {"size", 21}}})),
                             {{"id", "r_2"}, {"created_at", "x"}, {"body", "plain only"}}}));
  ASSERT_TRUE(save_asset(INBOX_MID, "r_1", 0, PNG_BYTES));
  mark_asset_skipped(INBOX_MID, "r_1", 1, "quota");
  const auto doc = reply_doc(INBOX_MID, "r_1");
  ASSERT_TRUE(doc);
  // rfind with position 0 can match only at the start, which makes this a prefix test. The policy
  // admits images from data: URLs alone, so a browser that honours it will not fetch a remote
  // image named in the reply.
  EXPECT_EQ(doc->rfind("<!doctype html><html><head><meta charset=\"utf-8\"><meta http-equiv=\"Content-Security-Policy\" "
                       "content=\"default-src 'none'; img-src data:; style-src 'unsafe-inline'\"><base target=\"_blank\">",
                       0),
            0u);
  // Only the src attribute is rewritten, to lower case and double quotes; the tag's own case, its
  // alt text and the closing slash stay.
  EXPECT_NE(doc->find("<IMG alt=\"old\" src=\"data:image/png;base64," + core::base64_encode(PNG_BYTES) + "\"/>"),
            std::string::npos)
      << *doc;
  // The note takes the place of the original alt=x, so the reader learns why the image is absent.
  EXPECT_NE(doc->find(std::string("<img src=\"") + PLACEHOLDER_GIF + "\" alt=\"" + QUOTA_NOTE + "\">"),
            std::string::npos)
      << *doc;
  // No metadata for 2, a number of the wrong shape, and an asset source
  // outside an img tag: placeholders without a note.
  EXPECT_NE(doc->find(std::string("<img src=\"") + PLACEHOLDER_GIF + "\"><img src=\"" + PLACEHOLDER_GIF + "\">"),
            std::string::npos);
  EXPECT_NE(doc->find(std::string("<a src=\"") + PLACEHOLDER_GIF + "\">link</a>"), std::string::npos);
  EXPECT_EQ(doc->find("asset:"), std::string::npos);
  EXPECT_FALSE(reply_doc(INBOX_MID, "r_2"));  // a plain-text reply
  EXPECT_FALSE(reply_doc(INBOX_MID, "r_9"));
}

TEST_F(ContactInbox, PendingImagesAndTheQuota) {
  ASSERT_TRUE(add(INBOX_MID, INBOX_TOKEN, "global", true));
  // Closing the letter ends polling for replies, yet its two images are still listed to be
  // fetched.
  apply_replies(INBOX_MID, "closed",
                Json::array({html_reply("r_1", "<img src='asset:0'>",
                                        Json::array({{{"n", 0}, {"content_type", "image/png"}, {"size", 21}},
                                                     {{"n", 1}, {"content_type", "image/gif"}, {"size", 6}}}))}));
  auto pending = pending_assets(INBOX_MID);
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(with_pending_assets({}).size(), 1u);
  EXPECT_TRUE(with_pending_assets({INBOX_MID}).empty());
  EXPECT_TRUE(pollable().empty());  // closed: not asked again
  ASSERT_TRUE(save_asset(INBOX_MID, "r_1", 0, PNG_BYTES));
  mark_asset_skipped(INBOX_MID, "r_1", 1, "quota");
  EXPECT_TRUE(pending_assets(INBOX_MID).empty());
  EXPECT_TRUE(with_pending_assets({}).empty());
  // Image 0 already uses 21 bytes, so 104857579 more reaches the limit of 104857600 exactly and is
  // allowed, while one byte more is refused. The 6 bytes of the skipped image do not count.
  EXPECT_TRUE(quota_allows(INBOX_MID, "r_1", 2, MAX_ASSET_BYTES_PER_MESSAGE - 21));
  EXPECT_FALSE(quota_allows(INBOX_MID, "r_1", 2, MAX_ASSET_BYTES_PER_MESSAGE - 20));
}

TEST_F(ContactInbox, AnotherEngineHoldingTheFileLockMakesChangesFailClosed) {
  ASSERT_TRUE(add(INBOX_MID, INBOX_TOKEN, "global", true));
  // Each change below waits for the held lock before giving up; 50 ms replaces the usual 10 s.
  set_lock_wait_for_testing(50);
  {
    // flock locks belong to the open file: a second one in this process
    // stands for the other engine.
    auto other = core::FileLock::acquire(data_ / LOCK_FILENAME, std::chrono::seconds(5));
    ASSERT_TRUE(other.locked());
    EXPECT_FALSE(add(INBOX_MID2, INBOX_TOKEN, "global", true));
    // Zero is also the answer when there is nothing new, so the return value alone does not reveal
    // a failed lock.
    EXPECT_EQ(apply_replies(INBOX_MID, "replied", Json::array({{{"id", "r_1"}, {"created_at", "x"}, {"body", "b"}}})),
              0);
    EXPECT_FALSE(forget(INBOX_MID));
    EXPECT_EQ(public_messages().size(), 1u);  // reading still works
  }
  // The other lock ended with its block, so the same add that failed above now succeeds.
  EXPECT_TRUE(add(INBOX_MID2, INBOX_TOKEN, "global", true));
  EXPECT_EQ(disk_ids(), std::vector<std::string>({INBOX_MID, INBOX_MID2}));
}

}  // namespace
}  // namespace quorvel::contactinbox
