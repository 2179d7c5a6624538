#include "core/secretshapes.h"
#include "core/secretshapes_cases.h"

#include <gtest/gtest.h>

#include <cctype>

namespace ss = quorvel::core::secretshapes;

TEST(SecretShapes, EveryCaseIsMaskedAndNearMissesStay) {
  for (const auto& c : ss::cases::secrets()) {
    const std::string out = ss::mask(c.line, "***");
    EXPECT_EQ(out.find(c.secret), std::string::npos) << c.name << ": " << out;
    EXPECT_NE(out.find("***"), std::string::npos) << c.name;
    EXPECT_TRUE(ss::has_shape(c.line)) << c.name;
  }
  for (const auto& k : ss::cases::kept()) {
    EXPECT_EQ(ss::mask(k, "***"), k);
    EXPECT_FALSE(ss::has_shape(k)) << k;
  }
}

TEST(SecretShapes, StartAndEndRules) {
  struct Case {
    std::string in, want;
  } cases[] = {
      // A letter or digit before the prefix: not a token start.
      {"xghp_R8mK2vQ9xLw4Tn7bZc3Hj6", "xghp_R8mK2vQ9xLw4Tn7bZc3Hj6"},
      // An underscore before it: found.
      {"a_ghp_R8mK2vQ9xLw4Tn7bZc3Hj6", "a_<r>"},
      // A key id is exactly 16 characters after its prefix.
      {"AKIAQ3EGRT5JX7W2KD4MZZ", "<r>ZZ"},
      // The hexadecimal run must be a whole word.
      {"id_9f86d081884c7d659a2feaa0c55ad015a3bf4f1b", "id_9f86d081884c7d659a2feaa0c55ad015a3bf4f1b"},
      {"9f86d081884c7d659a2feaa0c55ad015a3bf4f1bx", "9f86d081884c7d659a2feaa0c55ad015a3bf4f1bx"},
      {"sha=9f86d081884c7d659a2feaa0c55ad015a3bf4f1b;", "sha=<r>;"},
      // Trailing hyphens are punctuation.
      {"sk-abcdefgh12--", "<r>--"},
      // Two tokens in one line.
      {"sk-abcdefgh12 and xoxs-1234567890ab", "<r> and <r>"},
  };
  for (const auto& c : cases) EXPECT_EQ(ss::mask(c.in, "<r>"), c.want) << c.in;
  // Tokens only: the hexadecimal run stays.
  const ss::Options tokens{.tokens_only = true};
  EXPECT_EQ(ss::mask("x 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b", "<r>", tokens),
            "x 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b");
  EXPECT_EQ(ss::mask("x sk-abcdefgh12", "<r>", tokens), "x <r>");
  // A caller's word classes judge what touches a hexadecimal run.
  const ss::Options wide{.word_char = [](char32_t c) { return c >= 0x80 || c == '_' || (c < 0x80 && std::isalnum(static_cast<int>(c))); }};
  EXPECT_EQ(ss::mask("\xe5\x90\x8d" "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b", "<r>", wide),
            "\xe5\x90\x8d" "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b");
  EXPECT_EQ(ss::mask("\xe5\x90\x8d" "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b", "<r>"), "\xe5\x90\x8d" "<r>");
}

TEST(SecretShapes, LongRunsOfPrefixesStayLinear) {
  // Many token starts inside one base64url run: each is tried once.
  std::string s;
  for (int i = 0; i < 20000; ++i) s += "-eyJ";
  EXPECT_EQ(ss::mask(s, "<r>"), s);
  std::string t(200000, 'a');
  EXPECT_EQ(ss::mask(t, "<r>"), "<r>");  // a whole-word hex run
}
