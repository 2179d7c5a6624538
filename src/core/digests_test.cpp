#include "core/digests.h"

#include "core/hashing.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

using namespace quorvel::core;

// The canonical text every identity and store key is hashed over: keys
// sorted at every depth, no blanks, non-ASCII as itself, reals in their
// shortest round-trip form and always with a decimal or exponent.
TEST(Digests, CanonicalText) {
  struct Case {
    Json value;
    const char* text;
  } cases[] = {
      {Json{{"b", 0.0001}, {"a", 1e-05}, {"c", 1e16}, {"d", "é\n"}},
       "{\"a\":1e-05,\"b\":0.0001,\"c\":1e+16,\"d\":\"é\\n\"}"},
      {Json{{"ppi", 600.0}}, "{\"ppi\":600.0}"},
      {Json{{"t", "图"}}, "{\"t\":\"图\"}"},
      {Json{{"z", Json{{"y", 1}, {"x", Json::array({2, Json{{"b", 1}, {"a", 0}}})}}}, {"a", nullptr}},
       "{\"a\":null,\"z\":{\"x\":[2,{\"a\":0,\"b\":1}],\"y\":1}}"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical_json(c.value), c.text);
  // Key order of the input never changes the text or its digest.
  Json ab = Json::object(), ba = Json::object();
  ab["a"] = 1;
  ab["b"] = 2;
  ba["b"] = 2;
  ba["a"] = 1;
  EXPECT_EQ(canonical_sha256(ab), canonical_sha256(ba));
  EXPECT_EQ(canonical_sha256(ab), "sha256:" + sha256_hex("{\"a\":1,\"b\":2}"));
}

TEST(Digests, FileDigestsReadWholeFilesInChunks) {
  auto path = std::filesystem::temp_directory_path() / ("digests_test_" + random_hex(6));
  std::string bytes(200000, 'q');  // several 64 KiB chunks and a short tail
  bytes[131072] = 'x';
  { std::ofstream(path, std::ios::binary) << bytes; }
  EXPECT_EQ(file_sha256_hex(path.string()), sha256_hex(bytes));
  EXPECT_EQ(file_sha1_hex(path.string()), sha1_hex(bytes));
  std::filesystem::remove(path);
  EXPECT_FALSE(file_sha256_hex(path.string()).has_value());
}
