#include "core/urlencode.h"

#include <gtest/gtest.h>

namespace quorvel::core {
namespace {

TEST(PercentEncode, KeepsOnlyUnreservedCharacters) {
  EXPECT_EQ(percent_encode("a b/c"), "a%20b%2Fc");
  EXPECT_EQ(percent_encode("Fig_1.x-~"), "Fig_1.x-~");
  EXPECT_EQ(percent_encode("图"), "%E5%9B%BE");
  EXPECT_EQ(percent_encode("a b+c", true), "a+b%2Bc");
  EXPECT_EQ(percent_encode("#&?="), "%23%26%3F%3D");
}

}  // namespace
}  // namespace quorvel::core

TEST(UrlEncode, DecodeIsTheEncodingsInverse) {
  for (const std::string s : {"", "a b+c/é%", "\x01\xff", "~_.-"})
    for (bool plus : {false, true}) EXPECT_EQ(quorvel::core::percent_decode(quorvel::core::percent_encode(s, plus), plus), s) << s;
  EXPECT_EQ(quorvel::core::percent_decode("%2d%2D%zz%4"), "--%zz%4");
  EXPECT_EQ(quorvel::core::percent_decode("a+b"), "a+b");
  EXPECT_EQ(quorvel::core::percent_decode("a+b", true), "a b");
}
