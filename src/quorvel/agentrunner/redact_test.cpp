/*
 * Checks which forms a Redactor derives from a secret and how they are replaced in text and in
 * JSON values, including secrets that are too short, untrimmed, escaped or nested in each other.
 */
#include "quorvel/agentrunner/redact.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(Redact, ASecretShorterThanEightCharactersIsNeverRedacted) {
  // Seven characters, one below MIN_SECRET_LEN, so no form is stored.
  redact::Redactor r({"sk-1234"});
  EXPECT_FALSE(r);
  EXPECT_EQ(r.redact("key sk-1234 here"), "key sk-1234 here");
  EXPECT_FALSE(r.contains("sk-1234"));
  EXPECT_FALSE(redact::NO_REDACTION);
}

TEST(Redact, ASecretWithATrailingLineBreakIsRedactedInBothForms) {
  redact::Redactor r({"sk-abcdef123\n"});
  EXPECT_TRUE(r);
  EXPECT_EQ(r.redact("a sk-abcdef123 b"), "a [redacted] b");
  // The untrimmed form is longer and goes first, so the line break disappears with the secret.
  EXPECT_EQ(r.redact("a sk-abcdef123\nb"), "a [redacted]b");
  // The JSON-escaped form of the untrimmed secret.
  EXPECT_EQ(r.redact(R"({"k":"sk-abcdef123\n"})"), R"({"k":"[redacted]"})");
  // The secret as given, its trimmed text and the escaped untrimmed text; escaping the trimmed
  // text changes nothing, so that duplicate is not added.
  EXPECT_EQ(r.text(), "Redactor(3 forms)");
}

TEST(Redact, QuotesAndNonAsciiAreCaughtWhereTheyStandJsonEscaped) {
  const std::string secret = "pa\"ss-w\xC3\xB6rd-42";
  redact::Redactor r({secret});
  EXPECT_EQ(r.redact("x " + secret + " y"), "x [redacted] y");
  EXPECT_EQ(r.redact(R"({"note":"pa\"ss-w\u00f6rd-42"})"), R"({"note":"[redacted]"})");
  EXPECT_TRUE(r.contains(R"(pa\"ss-w\u00f6rd-42)"));
  EXPECT_EQ(r.text().find(secret), std::string::npos);
}

TEST(Redact, ObjectsAreRedactedKeysIncluded) {
  const std::string key = "sk-live-0123456789";
  redact::Redactor r({key});
  core::Json v{{"type", "tool"}, {"summary", "wrote " + key}, {key, 1}, {"list", {key, 2, true, nullptr}}};
  core::Json out = r.redact_obj(v);
  EXPECT_EQ(out["summary"], "wrote [redacted]");
  EXPECT_TRUE(out.contains("[redacted]"));
  EXPECT_FALSE(out.contains(key));
  EXPECT_EQ(out["list"], core::Json({"[redacted]", 2, true, nullptr}));
  EXPECT_EQ(core::dump_compact(redact::NO_REDACTION.redact_obj(v)), core::dump_compact(v));
}

TEST(Redact, TheLongerFormGoesFirst) {
  // One secret inside another: the longer is replaced whole.
  redact::Redactor r({"abcdefgh", "abcdefgh-ijkl"});
  // With the shorter form first, the result would begin with "[redacted]-ijkl".
  EXPECT_EQ(r.redact("abcdefgh-ijkl and abcdefgh"), "[redacted] and [redacted]");
}

}  // namespace
}  // namespace quorvel
