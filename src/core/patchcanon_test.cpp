/*
 * Checks canonical text, hashes and drop records against a fixture file of golden cases, then uses
 * lists built in the code for single rules: cutting long renderings, refusing bad text, the
 * integer limit, and splitting a sent list by a worker's answer. The hash tests go through
 * patch_hash, which canonicalizes first, so a refused entry never reaches the digest. The split
 * tests build both the sent list and the answer by hand and need no worker. No state is shared
 * between tests, as each one that needs the fixture reads it again.
 */
#include "core/patchcanon.h"
#include "testpaths.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using quorvel::core::Json;
namespace ps = quorvel::patchspec;

namespace {

// A fixture that cannot be opened leaves the text empty, and parsing empty text throws, so the
// calling test fails instead of running on no cases.
Json load_fixture() {
  std::ifstream in(std::string(QUORVEL_FIXTURES_DIR) + "/patch_canon.json");
  std::stringstream ss;
  ss << in.rdbuf();
  return Json::parse(ss.str());
}

}  // namespace

// Every shared golden case: the same canonical text, hash and drop records
// as the worker computes.
TEST(PatchCanon, MatchesSharedGoldenCases) {
  Json doc = load_fixture();
  // Without this floor, a fixture that had lost its cases would pass, because the loop below would
  // check nothing.
  ASSERT_GE(doc["cases"].size(), 20u);
  for (const auto& c : doc["cases"]) {
    const std::string name = c["name"];
    // The input is stored as JSON text inside the fixture, so parse_json takes part in the check,
    // including how it types numbers.
    Json input = quorvel::core::parse_json(c["input"].get<std::string>());
    auto [canon, drops] = ps::canonicalize_with_diagnostics(input);
    EXPECT_EQ(ps::canonical_json(input), c["canonical"].get<std::string>()) << name;
    EXPECT_EQ(ps::patch_hash(input), c["hash"].get<std::string>()) << name;
    // This has to stop the test on a mismatch, as the loop below uses the same index for both
    // lists.
    ASSERT_EQ(drops.size(), c["drops"].size()) << name;
    for (size_t i = 0; i < drops.size(); ++i) {
      // The fixture writes a drop as an array, with the index first and the reason code second.
      EXPECT_EQ(drops[i].index, c["drops"][i][0].get<long>()) << name;
      EXPECT_EQ(drops[i].reason, c["drops"][i][1].get<std::string>()) << name;
      // The limit counts code points, but size() counts bytes: 200 code points of at most 4 bytes,
      // plus 3 bytes for the ellipsis, make 803.
      EXPECT_LE(drops[i].entry.size(), 200u * 4 + 3) << name;
    }
  }
}

// The digest is written out here, so a change to the canonical form is noticed even if the
// fixture's hashes were changed along with it.
TEST(PatchCanon, WorkedExampleHash) {
  Json doc = load_fixture();
  Json input = quorvel::core::parse_json(doc["cases"][0]["input"].get<std::string>());
  EXPECT_EQ(ps::patch_hash(input), "sha256:5bc805b681b7e7b04b48c30513a039339bb35947403e907e93f9de5c96631fd4");
}

TEST(PatchCanon, LongEntryRenderingIsCut) {
  // The empty gid gets the entry refused, and only what is refused is rendered. The 300 characters
  // of the value push the rendering past the limit.
  Json entry = {{"gid", ""}, {"prop", "p"}, {"value", std::string(300, 'x')}};
  auto [canon, drops] = ps::canonicalize_with_diagnostics(Json::array({entry}));
  ASSERT_EQ(drops.size(), 1u);
  EXPECT_EQ(drops[0].entry.size(), 200u + 3);  // 200 ASCII characters and "…"
  EXPECT_EQ(drops[0].entry.substr(200), "\xE2\x80\xA6");
}

// Text that is no UTF-8 (raw bytes, or an encoded lone surrogate) is refused
// with its code instead of crashing or hashing bytes the worker cannot make.
TEST(PatchCanon, RefusesTextThatIsNotUtf8) {
  // In turn: bytes that occur nowhere in UTF-8, the encoded surrogate U+D800, and a lead byte with
  // no continuation byte. As values they are ordinary strings to the entry check, so the refusal
  // has to come from canonical_json.
  for (const std::string& bad : {std::string("\xff\xfe"), std::string("\xED\xA0\x80"), std::string("a\xC3")}) {
    Json patches = Json::array({{{"gid", "a"}, {"prop", "text"}, {"value", bad}}});
    try {
      ps::patch_hash(patches);
      ADD_FAILURE() << "accepted";
    } catch (const quorvel::Error& e) {
      EXPECT_EQ(e.code(), "invalid_patch_text");
      EXPECT_EQ(e.status(), 400);
    }
  }
}

// The lone-surrogate texts of the shared file: the reader or the hash step
// refuses them with a named code; neither crashes.
TEST(PatchCanon, SharedRefusedTextsNeverHash) {
  Json doc = load_fixture();
  for (const auto& text : doc["refused_texts"]) {
    bool refused = false;
    try {
      Json input = quorvel::core::parse_json(text.get<std::string>());
      ps::patch_hash(input);
    } catch (const quorvel::core::JsonParseError&) {
      refused = true;
    } catch (const quorvel::Error& e) {
      // An Error with another code leaves this false and fails the test; being refused for an
      // unrelated reason does not count.
      refused = e.code() == "invalid_patch_text";
    }
    EXPECT_TRUE(refused) << text;
  }
}

TEST(PatchCanon, IntegerAboveInt64IsRefusedEvenWhenUnsigned) {
  // 1 << 63 is 9223372036854775808, one more than the largest int64. The unsigned type matters,
  // since value_problem makes its range check only for unsigned numbers.
  Json patches = Json::array({{{"gid", "a"}, {"prop", "b"}, {"value", std::uint64_t(1) << 63}}});
  auto [canon, drops] = ps::canonicalize_with_diagnostics(patches);
  EXPECT_TRUE(canon.empty());
  ASSERT_EQ(drops.size(), 1u);
  EXPECT_EQ(drops[0].reason, "int_out_of_range");
}

TEST(PatchCanon, SplitsWhatTheWorkerCouldNotApply) {
  Json good = {{"gid", "axes_0.title"}, {"prop", "fontsize"}, {"value", 14}};
  Json ghost = {{"gid", "axes_9.title"}, {"prop", "fontsize"}, {"value", 14}};
  Json odd = {{"gid", "axes_0.title"}, {"prop", "linestyle"}, {"value", "--"}};
  // The ghost entry is sent twice, at 0 and 3, so that the cases show which of two equal entries
  // an answered item takes.
  Json sent = Json::array({ghost, good, odd, ghost});
  struct Case {
    const char* name;
    Json unrestored;
    std::vector<long> indices;
    std::vector<std::string> reasons;
    size_t applied;
  };
  Json g1 = ghost, g2 = ghost, o = odd, stray = good;
  g1["reason"] = "unknown_gid";
  g2["reason"] = "unknown_gid";
  o["reason"] = "unsupported_prop";
  stray["gid"] = "not_sent";
  stray["reason"] = "unknown_gid";
  // Traced for the fourth case: g2 takes entry 0, o takes 2, and the search goes on from 3, where
  // the first g1 matches. The second g1 finds both ghosts taken and is ignored, which leaves only
  // entry 1 applied. In the third case o takes 2 and g1 takes 3, so the ghost at 0 counts as
  // applied.
  std::vector<Case> cases{
      {"all applied", Json::array(), {}, {}, 4},
      {"each once, in order", Json::array({g1, o, g2}), {0, 2, 3}, {"unknown_gid", "unsupported_prop", "unknown_gid"}, 1},
      // Two equal entries are one as good as the other: the one after the
      // last match is taken.
      {"answered out of order", Json::array({o, g1}), {2, 3}, {"unsupported_prop", "unknown_gid"}, 2},
      {"a later item matches an earlier entry", Json::array({g2, o, g1, g1}), {0, 2, 3}, {"unknown_gid", "unsupported_prop", "unknown_gid"}, 1},
      {"an item that names nothing sent", Json::array({stray, "junk"}), {}, {}, 4},
  };
  for (const auto& c : cases) {
    auto [applied, drops] = ps::split_unapplied(sent, c.unrestored);
    EXPECT_EQ(applied.size(), c.applied) << c.name;
    std::vector<long> indices;
    std::vector<std::string> reasons;
    for (const auto& d : drops) {
      indices.push_back(d.index);
      reasons.push_back(d.reason);
      // These entries are shorter than the rendering limit, so the record holds the whole dump
      // with no ellipsis.
      EXPECT_EQ(d.entry, quorvel::core::dump_json(sent[d.index])) << c.name;
    }
    EXPECT_EQ(indices, c.indices) << c.name;
    EXPECT_EQ(reasons, c.reasons) << c.name;
  }
  auto [applied, drops] = ps::split_unapplied(sent, Json::array({g1, o, g2}));
  EXPECT_EQ(applied, Json::array({good}));
  EXPECT_EQ(ps::drops_json(drops)[1], (Json{{"index", 2}, {"reason", "unsupported_prop"}, {"entry", quorvel::core::dump_json(odd)}}));
}

// The worker writes its answer with sorted keys; a client writes an entry
// in whatever order it likes. An entry is matched by what it holds.
TEST(PatchCanon, SplitMatchesEntriesWhateverTheirKeyOrder) {
  auto parse = [](const char* text) { return quorvel::core::parse_json(text); };
  struct Case {
    const char* name;
    const char* sent;
    const char* answered;
  };
  const std::vector<Case> cases{
      {"gid, prop, value", R"({"gid":"axes_9.g","prop":"text","value":"v"})",
       R"({"gid":"axes_9.g","prop":"text","reason":"unknown_gid","value":"v"})"},
      {"gid, value, prop", R"({"gid":"axes_9.g","value":"v","prop":"text"})",
       R"({"gid":"axes_9.g","prop":"text","reason":"unknown_gid","value":"v"})"},
      {"value first, identity last", R"({"value":{"b":1,"a":[2,{"y":0,"x":1}]},"prop":"text","gid":"axes_9.g","identity":"k"})",
       R"({"gid":"axes_9.g","identity":"k","prop":"text","reason":"unknown_gid","value":{"a":[2,{"x":1,"y":0}],"b":1}})"},
      {"answer in the client's order", R"({"prop":"text","gid":"axes_9.g","value":"v"})",
       R"({"reason":"unknown_gid","prop":"text","gid":"axes_9.g","value":"v"})"},
      // Members the patch form does not know travel with the entry; the
      // worker writes its own reason over the caller's.
      {"a reason of the caller's own", R"({"gid":"axes_9.c","prop":"text","value":"v","reason":"mine"})",
       R"({"gid":"axes_9.c","prop":"text","reason":"unknown_gid","value":"v"})"},
      {"other members of the caller's own", R"({"gid":"axes_9.c","prop":"text","value":"v","note":{"by":"me"},"reason":7})",
       R"({"gid":"axes_9.c","note":{"by":"me"},"prop":"text","reason":"unknown_gid","value":"v"})"},
  };
  for (const auto& c : cases) {
    // The good entry comes first, so the match must be reported at index 1; an index counted among
    // the dropped entries alone would be 0.
    Json good = parse(R"({"prop":"fontsize","gid":"axes_0.title","value":14})");
    Json sent = Json::array({good, parse(c.sent)});
    auto [applied, drops] = ps::split_unapplied(sent, Json::array({parse(c.answered)}));
    EXPECT_EQ(applied, Json::array({good})) << c.name;
    ASSERT_EQ(drops.size(), 1u) << c.name;
    EXPECT_EQ(drops[0].index, 1) << c.name;
    EXPECT_EQ(drops[0].reason, "unknown_gid") << c.name;
  }
  // What differs in a value, however deep, is another entry.
  Json sent = Json::array({parse(R"({"gid":"g","prop":"p","value":{"a":[1,{"x":1}]}})")});
  // Each answer differs from the sent entry in one respect: a nested number, the order of array
  // items, an extra member in the value, the prop, an added identity, or an absent value.
  const std::vector<const char*> others{R"({"gid":"g","prop":"p","reason":"r","value":{"a":[1,{"x":2}]}})",
                                        R"({"gid":"g","prop":"p","reason":"r","value":{"a":[{"x":1},1]}})",
                                        R"({"gid":"g","prop":"p","reason":"r","value":{"a":[1,{"x":1}],"b":0}})",
                                        R"({"gid":"g","prop":"q","reason":"r","value":{"a":[1,{"x":1}]}})",
                                        R"({"gid":"g","identity":"k","prop":"p","reason":"r","value":{"a":[1,{"x":1}]}})",
                                        R"({"gid":"g","prop":"p","reason":"r"})"};
  for (const char* other : others) {
    auto [applied, drops] = ps::split_unapplied(sent, Json::array({parse(other)}));
    // An answer that matches nothing drops nothing, so the entry stays in the applied list.
    EXPECT_EQ(applied, sent) << other;
    EXPECT_TRUE(drops.empty()) << other;
  }
  // So is another identity, or none where the entry had one.
  Json aimed = Json::array({parse(R"({"gid":"g","prop":"p","value":1,"identity":"k"})")});
  // The first answer lacks the identity that was sent, the reverse of the added identity above;
  // the second carries a different one.
  for (const char* other : {R"({"gid":"g","prop":"p","reason":"r","value":1})",
                            R"({"gid":"g","identity":"j","prop":"p","reason":"r","value":1})"}) {
    auto [applied, drops] = ps::split_unapplied(aimed, Json::array({parse(other)}));
    EXPECT_EQ(applied, aimed) << other;
    EXPECT_TRUE(drops.empty()) << other;
  }
}
