/*
 * Checks the raw JSON reader, writer and value type against literal expected results. Most tests
 * parse a text, stop at an ASSERT when no value came back, because the value is dereferenced next,
 * and then compare its compact text or one reading of it. The last two tests pass parsed values
 * through to_json into the patch hash and the canonical form, so they also depend on
 * core/patchcanon, and the hash test on a fixture file.
 */
#include "core/rawjson.h"
#include "testpaths.h"

#include "core/patchcanon.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace rj = quorvel::rawjson;

namespace {

// A failed write is recorded without ending the test, so the caller still compares whatever was
// written.
std::string compact(const rj::Value& v) {
  std::string out;
  EXPECT_TRUE(rj::write_compact(v, out));
  return out;
}

// An empty `inner` leaves the innermost array empty: nest(2, "") is [[]] and nest(2, "1") is
// [[1]], both two levels deep.
std::string nest(size_t levels, const std::string& inner) {
  std::string s;
  for (size_t i = 0; i < levels; ++i) s += '[';
  s += inner;
  for (size_t i = 0; i < levels; ++i) s += ']';
  return s;
}

}  // namespace

// Text in, compact text out: numbers keep their source text, members come
// out sorted, a repeated key keeps its last value.
TEST(RawJson, RoundTripsKeepNumberTextAndSortKeys) {
  const std::pair<const char*, const char*> cases[] = {
      {"1.50", "1.50"},
      {"1e3", "1e3"},
      {"-0", "-0"},
      {"1E+2", "1E+2"},
      {"18446744073709551616", "18446744073709551616"},
      {"1e400", "1e400"},
      {" {\"b\": 1, \"a\" : [true, false, null]}\r\n", "{\"a\":[true,false,null],\"b\":1}"},
      {"{\"k\":1,\"k\":2.0}", "{\"k\":2.0}"},
      {"{\"z\":1,\"\xC3\xA9\":2}", "{\"z\":1,\"\xC3\xA9\":2}"},
      {"\"\\u0041\\ud83d\\ude00\\u007f\\u00e9\"", "\"A\xF0\x9F\x98\x80\x7F\xC3\xA9\""},
      {"\"\\b\\t\\n\\f\\r\\u0001\\/\\\"\\\\\"", "\"\\b\\t\\n\\f\\r\\u0001/\\\"\\\\\""},
  };
  for (const auto& [in, want] : cases) {
    auto r = rj::parse(in);
    ASSERT_TRUE(r.value) << in << ": " << r.error;
    EXPECT_EQ(compact(*r.value), want) << in;
  }
}

TEST(RawJson, RefusesWhatIsNotStrictJson) {
  // The last literal is split because \xA0 would otherwise take the 1 as a further hex digit; its
  // bytes are a no-break space, which is not JSON white space.
  const char* bad[] = {
      "", "   ", "NaN", "Infinity", "-Infinity", "[1,]", "{\"a\":1,}", "01", "1.", ".5", "+1", "1e", "-",
      "[1] x", "{\"a\" 1}", "{1:2}", "\"\\ud800\"", "\"\\udc00x\"", "\"\\ud800\\u0041\"", "\"a\x01\"", "\"\\x\"",
      "\"\xff\"", "\"\xED\xA0\x80\"", "\xC0\xAF", "tru", "\"open", "[1\x0c]", "\xC2\xA0" "1",
  };
  for (const char* text : bad) {
    auto r = rj::parse(text);
    EXPECT_FALSE(r.value) << text;
    EXPECT_NE(r.error.find(" at line "), std::string::npos) << text << ": " << r.error;
  }
  EXPECT_EQ(rj::parse("[1,\n  x]").error, "expected value at line 2 column 3");
}

TEST(RawJson, NestingLimitCountsTheOuterValue) {
  EXPECT_TRUE(rj::parse(nest(127, "")).value);
  auto r = rj::parse(nest(128, ""));
  EXPECT_FALSE(r.value);
  EXPECT_NE(r.error.find("nesting"), std::string::npos);
  // The object uses one level itself: 1 + 126 arrays meets the limit of 127, and 1 + 127 exceeds
  // it.
  EXPECT_TRUE(rj::parse("{\"a\":" + nest(126, "1") + "}").value);
  EXPECT_FALSE(rj::parse("{\"a\":" + nest(127, "1") + "}").value);
}

TEST(RawJson, PlainUnsignedIntegersOnly) {
  // The spelling decides, not the value: 1500.0 and 1e3 are whole numbers, yet give nothing. The
  // two long texts are 2^64 - 1, the largest that fits, and 2^64.
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"0", 0}, {"1500", 1500}, {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt}, {"1500.0", std::nullopt}, {"-1", std::nullopt},
      {"1e3", std::nullopt}, {"-0", std::nullopt}, {"\"1500\"", std::nullopt}, {"null", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    auto r = rj::parse(text);
    ASSERT_TRUE(r.value) << text;
    EXPECT_EQ(r.value->as_u64(), want) << text;
  }
}

TEST(RawJson, ObjectMembersStaySorted) {
  rj::Value o = rj::Value::object();
  o.set("ok", rj::Value::boolean(true));
  o.set("error", rj::Value());
  o.set("request_id", rj::Value::string("c"));
  o.set("ok", rj::Value::boolean(false));
  // The refused insert must leave the false set just before; the compact text below shows it.
  EXPECT_FALSE(o.set_if_absent("ok", rj::Value::boolean(true)));
  EXPECT_TRUE(o.set_if_absent("message", rj::Value::string("m")));
  EXPECT_EQ(compact(o), "{\"error\":null,\"message\":\"m\",\"ok\":false,\"request_id\":\"c\"}");
  o.erase("error");
  EXPECT_EQ(o.find("error"), nullptr);
  ASSERT_NE(o.find("ok"), nullptr);
  std::string out;
  EXPECT_FALSE(rj::write_compact(rj::Value::string("\xff"), out));
}

TEST(RawJson, LossyDecodingReplacesInvalidSequences) {
  EXPECT_EQ(rj::decode_lossy("a\xff" "b"), "a\xEF\xBF\xBD" "b");
  // A sequence cut short after two of its three bytes gives one replacement character, not one per
  // byte.
  EXPECT_EQ(rj::decode_lossy("\xE6\xB8"), "\xEF\xBF\xBD");
  EXPECT_EQ(rj::decode_lossy("\xE6\xB8\xA9"), "\xE6\xB8\xA9");
  EXPECT_TRUE(rj::is_strict_utf8("\xF0\x9F\x98\x80"));
  EXPECT_FALSE(rj::is_strict_utf8("\xED\xA0\x80"));
}

// The patch hash of values read here equals the one of the shared golden
// cases, and number texts are read by their class.
TEST(RawJson, PatchHashOfRawValuesMatchesGoldenCases) {
  std::ifstream in(std::string(QUORVEL_FIXTURES_DIR) + "/patch_canon.json");
  std::stringstream ss;
  ss << in.rdbuf();
  auto doc = quorvel::core::parse_json(ss.str());
  for (const auto& c : doc["cases"]) {
    // The fixture holds each input as a JSON string, so its numbers reach this parser with their
    // spelling intact.
    auto r = rj::parse(c["input"].get<std::string>());
    ASSERT_TRUE(r.value) << c["name"];
    EXPECT_EQ(quorvel::patchspec::patch_hash(rj::to_json(*r.value)), c["hash"].get<std::string>()) << c["name"];
  }
}

TEST(RawJson, NumberTextsInTheCanonicalForm) {
  // A null `want` marks a number that is refused. -0 reads as an integer and loses its sign, while
  // -0.0 is a double and keeps it. The 19-digit texts stand at both ends of the signed 64-bit
  // range and one step beyond.
  const std::pair<const char*, const char*> cases[] = {
      {"-0", "0"},
      {"-0.0", "-0.0"},
      {"1E2", "100.0"},
      {"1.0e+0", "1.0"},
      {"0.00001", "1e-05"},
      {"1e16", "1e+16"},
      {"1000000000000000", "1000000000000000"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"9223372036854775808", nullptr},
      {"-9223372036854775809", nullptr},
      {"1e400", nullptr},
      {"5e-324", "5e-324"},
  };
  for (const auto& [text, want] : cases) {
    std::string patches = std::string("[{\"gid\":\"g\",\"prop\":\"p\",\"value\":") + text + "}]";
    auto r = rj::parse(patches);
    ASSERT_TRUE(r.value) << text;
    std::string canon = quorvel::patchspec::canonical_json(rj::to_json(*r.value));
    if (want) {
      EXPECT_EQ(canon, std::string("[{\"gid\":\"g\",\"prop\":\"p\",\"value\":") + want + "}]") << text;
    } else {
      EXPECT_EQ(canon, "[]") << text;  // refused for its entry only
    }
  }
}
