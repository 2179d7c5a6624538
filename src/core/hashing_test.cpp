#include "core/hashing.h"

#include <gtest/gtest.h>

using namespace quorvel::core;

TEST(Hashing, KnownDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // RFC 4231 test case 2.
  EXPECT_EQ(hmac_sha256_hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // RFC 4231 test case 6: a key longer than the block is hashed first.
  EXPECT_EQ(hmac_sha256_hex(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First"),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  Sha256 s;
  s.update("a");
  s.update("bc");
  EXPECT_EQ(s.hex_digest(), sha256_hex("abc"));
}

TEST(Hashing, RandomAndEncodings) {
  EXPECT_EQ(random_hex(16).size(), 32u);
  EXPECT_NE(random_hex(16), random_hex(16));
  // Past what one call of the system source promises to fill.
  const std::string many = random_bytes(4096);
  EXPECT_EQ(many.size(), 4096u);
  EXPECT_NE(many.find_first_not_of('\0'), std::string::npos);
  EXPECT_EQ(base64url_nopad(random_bytes(24)).size(), 32u);
  EXPECT_EQ(base64_encode("foob"), "Zm9vYg==");
  EXPECT_EQ(base64url_nopad("\xfb\xff"), "-_8");
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  EXPECT_FALSE(constant_time_equal("abc", "ab"));
}

TEST(Hashing, StrictBase64Decoding) {
  EXPECT_EQ(base64_decode_strict("Zm9vYg=="), "foob");
  EXPECT_EQ(base64_decode_strict(""), "");
  EXPECT_EQ(base64_decode_strict("Zm9v"), "foo");
  for (const char* bad : {"Zm9vYg=", "Zm9v!g==", "Zm=vYg==", "Z===", "Zm9vYg\n=="})
    EXPECT_FALSE(base64_decode_strict(bad).has_value()) << bad;
  auto raw = random_bytes(64);
  EXPECT_EQ(base64_decode_strict(base64_encode(raw)), raw);
}
