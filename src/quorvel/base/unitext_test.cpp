#include "quorvel/base/unitext.h"

#include <gtest/gtest.h>

namespace quorvel::unitext {
namespace {

TEST(Unitext, NormalisesFoldsAndStrips) {
  EXPECT_EQ(nfkc("\uff46\ufb01\u2131\u2460"), "ffiF1");
  EXPECT_EQ(nfkc("Cafe\u0301"), "Caf\u00e9");
  EXPECT_EQ(casefold("Stra\u00dfe FILE"), "strasse file");
  EXPECT_EQ(strip_invisible("a\u200b b\u00ad\tc\u2028d\u3000e\x01"), "abcde");
  EXPECT_EQ(strip_invisible("\u56fe 1"), "\u56fe1");
  const std::string broken = "a\xff" "b";
  EXPECT_EQ(nfkc(broken), broken);
  EXPECT_EQ(casefold(broken), broken);
  EXPECT_TRUE(invisible(0xFEFF));
  EXPECT_FALSE(invisible(U'x'));
}

}  // namespace
}  // namespace quorvel::unitext
