/*
 * Runs accepted and refused ids through the check, at and just past both length limits.
 */
#include "quorvel/ai/history/requestid.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(RequestId, EightToSixtyFourLettersDigitsUnderscoresAndHyphens) {
  using quorvel::requestid::valid;
  for (const std::string& ok : std::vector<std::string>{"abcd1234", "A_b-C_d-", std::string(64, 'z'), "req-2024_x"})
    EXPECT_TRUE(valid(ok)) << ok;
  // The literal is split after \0 because digits there would join the octal escape; length 9 keeps
  // the NUL inside.
  for (const std::string& bad : std::vector<std::string>{"", "abc1234", std::string(65, 'z'), "abcd.1234", "abcd 1234", "abcd/1234",
                                "图abcdefgh", std::string("abcd\0" "1234", 9), "abcd1234\n"})
    EXPECT_FALSE(valid(bad)) << bad;
}

}  // namespace
