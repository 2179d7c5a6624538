/*
 * Exercises the trace through its public calls and reads the results back mostly from the payload.
 * It covers eviction at the limit, the lasting first failure and the reduction of facts to
 * scalars.
 */
#include "quorvel/export/trace.h"

#include <gtest/gtest.h>

using namespace quorvel::trace;
using quorvel::core::Json;

TEST(PhaseTrace, KeepsHeadAndTailWhenFull) {
  Trace t;
  t.mark("prepare", "ok", "", Json{{"n", 0}});
  // One mark before the loop and 64 in it make 65 against the default limit of 64, so exactly one
  // is dropped. Each n is the record's original position.
  for (int i = 1; i < 65; ++i) t.mark("source", "ok", "", Json{{"n", i}});
  Json p = t.to_payload();
  EXPECT_EQ(p["events"].size(), 64u);
  EXPECT_EQ(p["events"][0]["facts"]["n"], 0);
  EXPECT_EQ(p["events"][1]["facts"]["n"], 2);  // the second record went
  EXPECT_EQ(p["events"][63]["facts"]["n"], 64);
  EXPECT_EQ(p["dropped"], 1);
  EXPECT_EQ(p["truncated"], true);
  EXPECT_EQ(p["limit"], 64);

  // At the smallest limit the third mark pushes out "check", leaving the first and the newest.
  Trace two(2);
  two.mark("plan");
  two.mark("check");
  two.mark("spawn");
  Json q = two.to_payload();
  EXPECT_EQ(q["events"][0]["phase"], "plan");
  EXPECT_EQ(q["events"][1]["phase"], "spawn");
  EXPECT_THROW(Trace(1), std::invalid_argument);
}

TEST(PhaseTrace, FirstFailureStays) {
  Trace t;
  EXPECT_EQ(t.to_payload()["current_phase"], nullptr);
  t.mark("prepare");
  t.fail("inspect", "artifact_rejected");
  // The second failure moves current_phase on but leaves the failed phase and code alone.
  t.fail("publish", "publish_failed");
  Json p = t.to_payload();
  EXPECT_EQ(p["failed_phase"], "inspect");
  EXPECT_EQ(p["failed_code"], "artifact_rejected");
  EXPECT_EQ(p["current_phase"], "publish");
  EXPECT_EQ(p["events"][1]["outcome"], "failed");
  EXPECT_FALSE(p["events"][0].contains("code"));

  Trace c;
  // A cancellation counts as the first failure too, with "cancelled" as its code.
  c.cancel("source");
  EXPECT_EQ(c.failed_phase(), "source");
  EXPECT_EQ(c.failed_code(), "cancelled");
  // Names outside the closed lists throw; they are not recorded as they come.
  EXPECT_THROW(c.mark("render"), std::invalid_argument);
  EXPECT_THROW(c.mark("source", "skipped"), std::invalid_argument);
}

TEST(PhaseTrace, FactsAreScalars) {
  Trace t;
  std::string long_text(200, 'x');
  // The braces around 1 and 2 build an array, and the key and value pair builds an object.
  Json rec = t.mark("source", "ok", "", Json{{"list", {1, 2}}, {"obj", {{"a", 1}}}, {"text", long_text},
                                             {"d", 1.23456}, {"n", 3}, {"b", true}, {"z", nullptr}});
  EXPECT_EQ(rec["facts"]["list"], "list");
  EXPECT_EQ(rec["facts"]["obj"], "dict");
  EXPECT_EQ(rec["facts"]["text"], std::string(119, 'x') + "\u2026");
  EXPECT_EQ(rec["facts"]["d"], 1.235);
  EXPECT_EQ(rec["facts"]["n"], 3);
  EXPECT_EQ(rec["facts"]["b"], true);
  EXPECT_EQ(rec["facts"]["z"], nullptr);
  std::vector<std::string> keys;
  for (auto it = rec.begin(); it != rec.end(); ++it) keys.push_back(it.key());
  // The comparison is sensitive to order, so keys must come out as inserted. An empty code leaves
  // no "code" key.
  EXPECT_EQ(keys, (std::vector<std::string>{"phase", "at_ms", "outcome", "facts"}));
}
