/*
 * Tests the ledger and the polling side of the receipts without a running engine. The Ledger tests
 * record and query in one process on a clock they move by hand, and each starts from an empty
 * ledger because that state is process-wide. The Verdict tests feed hand-written answers through
 * the cleaning and summarizing functions and run one real, short wait.
 */
#include "quorvel/native/handoffreceipt.h"
#include "core/scopedtree.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;
namespace hr = quorvel::handoffreceipt;
using quorvel::core::Json;

namespace {

struct Ledger : ::testing::Test {
  double now = 1'000'000.0;
  // Captures this, so the clock follows now: adding to now ages the entries without any sleeping.
  hr::Clock clock = [this] { return now; };
  fs::path project;
  void SetUp() override {
    hr::reset_for_tests();
    project = fs::canonical(quorvel::core::new_temp_dir("quorvel-handoff"));
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(project, ec);
  }
};

TEST_F(Ledger, FirstOutcomeAfterSinceWinsAndSpellingsOfTheProjectAgree) {
  // The three outcomes are stamped 1000000, 1000005 and 1000010.
  hr::record_failed(project.string(), "fig1", "script_error", clock);
  now += 5;
  hr::record_ok(project.string(), "fig1", true, 7, clock);
  now += 5;
  hr::record_ok(project.string(), "fig1", false, 1, clock);
  // Before everything: the failure; after it: the first success.
  EXPECT_EQ(hr::query(project.string(), "fig1", 0, clock), (Json{{"status", "failed"}, {"code", "script_error"}}));
  // now is 1000010, so since is 1000004: the failure is too early, and the success with 7 elements
  // is the first one left. The path has an extra dot and slash yet finds the same entries.
  Json ok = hr::query((project / "." / "").string(), "fig1", now - 6, clock);
  EXPECT_EQ(ok, (Json{{"status", "ok"}, {"stem", "fig1"}, {"registry_match", true}, {"manifest_elements", 7}}));
  EXPECT_EQ(hr::query(project.string(), "fig1", now + 1, clock), (Json{{"status", "pending"}}));
  EXPECT_EQ(hr::query(project.string(), "fig2", 0, clock), (Json{{"status", "pending"}}));
  EXPECT_EQ(hr::query((project / "other").string(), "fig1", 0, clock), (Json{{"status", "pending"}}));
}

// Codes of 64 and 65 characters sit on either side of the length limit; the other refused ones
// break the rule for the first letter or the character set, or are empty.
TEST_F(Ledger, FailureCodesOfTheWrongShapeAreStoredAsRenderFailed) {
  struct Case {
    std::string code;
    std::string stored;
  } cases[] = {
      {"script_error", "script_error"},
      {"a", "a"},
      {std::string("a") + std::string(63, 'b'), std::string("a") + std::string(63, 'b')},
      {std::string("a") + std::string(64, 'b'), "render_failed"},
      {"", "render_failed"},
      {"Script_error", "render_failed"},
      {"1abc", "render_failed"},
      {"_abc", "render_failed"},
      {"bad-code", "render_failed"},
      {"caf\xc3\xa9", "render_failed"},
  };
  for (const auto& c : cases) {
    // The stem is the same in each case, so without the reset query would keep returning the first
    // case's code.
    hr::reset_for_tests();
    hr::record_failed(project.string(), "s", c.code, clock);
    EXPECT_EQ(hr::query(project.string(), "s", 0, clock)["code"], c.stored) << c.code;
  }
}

TEST_F(Ledger, KeepsAtMost128EntriesFor600Seconds) {
  // All 130 entries carry the same time, so s0 and s1 are gone because of the count and not their
  // age: 130 minus 128 is 2.
  for (int i = 0; i < 130; ++i) hr::record_ok(project.string(), "s" + std::to_string(i), true, i, clock);
  EXPECT_EQ(hr::query(project.string(), "s0", 0, clock)["status"], "pending");
  EXPECT_EQ(hr::query(project.string(), "s1", 0, clock)["status"], "pending");
  EXPECT_EQ(hr::query(project.string(), "s2", 0, clock)["manifest_elements"], 2);
  // Exactly 600 s old still counts; older is gone.
  now += 600;
  EXPECT_EQ(hr::query(project.string(), "s129", 0, clock)["status"], "ok");
  // At 600.5 s the entry is past the limit, and the query itself drops it.
  now += 0.5;
  EXPECT_EQ(hr::query(project.string(), "s129", 0, clock)["status"], "pending");
}

// The bodies set valid forms beside their near misses: 0 elements against -1, true and 1.5, and an
// id of 1024 characters against 1025.
TEST_F(Ledger, AcknowledgementBodies) {
  struct Case {
    Json body;
    bool valid;
  } cases[] = {
      {Json{{"id", "x"}, {"status", "ok"}, {"manifest_elements", 3}}, true},
      {Json{{"id", "x"}, {"status", "ok"}, {"manifest_elements", 0}}, true},
      {Json{{"id", "x"}, {"status", "ok"}, {"manifest_elements", -1}}, false},
      {Json{{"id", "x"}, {"status", "ok"}, {"manifest_elements", true}}, false},
      {Json{{"id", "x"}, {"status", "ok"}, {"manifest_elements", 1.5}}, false},
      {Json{{"id", "x"}, {"status", "ok"}}, false},
      {Json{{"id", "x"}, {"status", "failed"}, {"code", "boom"}}, true},
      {Json{{"id", "x"}, {"status", "failed"}, {"code", 3}}, false},
      {Json{{"id", "x"}, {"status", "displayed"}, {"extra", 1}}, true},
      {Json{{"id", "x"}, {"status", "pending"}}, false},
      {Json{{"id", ""}, {"status", "displayed"}}, false},
      {Json{{"id", 5}, {"status", "displayed"}}, false},
      {Json{{"id", std::string(1024, 'i')}, {"status", "displayed"}}, true},
      {Json{{"id", std::string(1025, 'i')}, {"status", "displayed"}}, false},
      {Json::array({1}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(hr::parse_ack(c.body).has_value(), c.valid) << c.body.dump();

  // The extra path key must not survive parsing, as the check on ack shows.
  auto ack = hr::parse_ack(Json{{"id", "x"}, {"status", "ok"}, {"manifest_elements", 4}, {"path", "/secret"}});
  ASSERT_TRUE(ack);
  EXPECT_FALSE(ack->contains("path"));
  hr::record_ack(project.string(), "a", *ack, false, clock);
  EXPECT_EQ(hr::query(project.string(), "a", 0, clock),
            (Json{{"status", "ok"}, {"stem", "a"}, {"registry_match", false}, {"manifest_elements", 4}}));
  // registry_match is passed as true, but the result of a displayed acknowledgement has no such
  // key.
  hr::record_ack(project.string(), "b", *hr::parse_ack(Json{{"id", "y"}, {"status", "displayed"}}), true, clock);
  EXPECT_EQ(hr::query(project.string(), "b", 0, clock),
            (Json{{"status", "unverified"}, {"reason", "already_displayed"}}));
  // parse_ack accepts any string as a code; the capital letter is caught only when the failure is
  // recorded.
  hr::record_ack(project.string(), "c", *hr::parse_ack(Json{{"id", "z"}, {"status", "failed"}, {"code", "Nope"}}),
                 true, clock);
  EXPECT_EQ(hr::query(project.string(), "c", 0, clock)["code"], "render_failed");
}

}  // namespace

namespace {

// Each answer takes the route that wait uses, clean_result and then summarize. The second and
// third rows each spoil one condition of the first: no elements, then another stem. The 40 ms is
// only passed through.
TEST(Verdict, OnlyTheTargetsStemWithARegistryMatchAndElementsIsVerified) {
  struct Case {
    Json got;
    Json expected;
  };
  const Case cases[] = {
      {Json{{"status", "ok"}, {"stem", "fig"}, {"registry_match", true}, {"manifest_elements", 3}},
       Json{{"status", "ok"}, {"verified", true}, {"stem", "fig"}, {"registry_match", true}, {"manifest_elements", 3},
            {"waited_ms", 40}}},
      {Json{{"status", "ok"}, {"stem", "fig"}, {"registry_match", true}, {"manifest_elements", 0}},
       Json{{"status", "ok"}, {"verified", false}, {"stem", "fig"}, {"registry_match", true},
            {"manifest_elements", 0}, {"waited_ms", 40}}},
      {Json{{"status", "ok"}, {"stem", "other"}, {"registry_match", true}, {"manifest_elements", 3}},
       Json{{"status", "ok"}, {"verified", false}, {"stem", "other"}, {"registry_match", true},
            {"manifest_elements", 3}, {"waited_ms", 40}}},
      {Json{{"status", "failed"}, {"code", "script_error"}},
       Json{{"status", "failed"}, {"code", "script_error"}, {"verified", false}, {"waited_ms", 40}}},
      {Json{{"status", "unverified"}, {"reason", "already_displayed"}},
       Json{{"status", "unverified"}, {"reason", "already_displayed"}, {"verified", false}, {"waited_ms", 40}}},
  };
  for (const auto& c : cases) EXPECT_EQ(hr::summarize("fig", hr::clean_result(c.got), 40, "timeout"), c.expected);
  EXPECT_EQ(hr::summarize("fig", std::nullopt, 5, "channel_unavailable"), hr::unverified("channel_unavailable", 5));
}

// Wrong types fall back to a default without losing the whole answer: stem 3 becomes null, the
// number 1 is not a true registry_match, and true is not an element count.
TEST(Verdict, AnswersAreCleanedBeforeTheyCount) {
  EXPECT_EQ(hr::clean_result(Json{{"status", "ok"}, {"stem", 3}, {"registry_match", 1}, {"manifest_elements", true}}),
            (Json{{"status", "ok"}, {"stem", nullptr}, {"registry_match", false}, {"manifest_elements", 0}}));
  EXPECT_EQ(hr::clean_result(Json{{"status", "failed"}, {"code", "Bad-Code"}}),
            (Json{{"status", "failed"}, {"code", "render_failed"}}));
  // timeout is a verdict that the waiting side makes, so it is refused as an engine's answer.
  EXPECT_FALSE(hr::clean_result(Json{{"status", "unverified"}, {"reason", "timeout"}}));
  EXPECT_FALSE(hr::clean_result(Json("ok")));
  EXPECT_EQ(hr::clean_result(Json{{"status", "pending"}, {"x", 1}}), (Json{{"status", "pending"}}));
}

TEST(Verdict, BudgetsThatAreNotFinitePositiveNumbersMeanNoWait) {
  EXPECT_EQ(hr::finite_budget(2.5), 2.5);
  for (double v : std::initializer_list<double>{0.0, -1.0, NAN, INFINITY, -INFINITY}) EXPECT_EQ(hr::finite_budget(v), 0.0);
}

TEST(Verdict, WithNoEngineToAskTheWaitEndsUnverified) {
  const std::string data = quorvel::core::new_temp_dir("quorvel-receipt");
  const char* old = std::getenv("QUORVEL_DATA_DIR");
  // The text is copied before setenv, which may invalidate the pointer from getenv.
  const std::string saved = old ? old : "";
  ::setenv("QUORVEL_DATA_DIR", data.c_str(), 1);
  // The new data folder is empty, so no engine answers, reached stays false and the reason is
  // channel_unavailable. With 0.3 s the wait sleeps twice and ends after about 0.5 s.
  Json v = hr::wait("/p", "fig", 0, 0.3, 1);
  ::setenv("QUORVEL_DATA_DIR", saved.c_str(), 1);
  // A variable that was unset before must end up unset again, not set to an empty value.
  if (!old) ::unsetenv("QUORVEL_DATA_DIR");
  EXPECT_EQ(v["status"], "unverified");
  EXPECT_EQ(v["reason"], "channel_unavailable");
  EXPECT_EQ(v["verified"], false);
  fs::remove_all(data);
}

}  // namespace
