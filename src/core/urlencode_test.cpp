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
