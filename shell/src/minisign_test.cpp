// minisign signatures made by the minisign program verify, in both forms,
// and every tampered part is refused with its class.
#include "minisign.h"

#include "testsupport.h"

#include "core/hashing.h"

#include <gtest/gtest.h>

namespace quorvel::shell::minisign {
namespace {

using testsupport::MinisignKey;

// The key pairs are made once for the whole suite and shared by its tests, which only sign with
// them and read their public keys. `other_` is a second, unrelated key for the refusal of a
// signature under the wrong key.
class Minisign : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The folder must exist first, as both keys are given paths below it.
    dir_ = new std::filesystem::path(core::test_temp_dir("shell-minisign"));
    key_ = new MinisignKey(*dir_ / "a");
    other_ = new MinisignKey(*dir_ / "b");
  }
  static std::filesystem::path* dir_;
  static MinisignKey* key_;
  static MinisignKey* other_;
};
std::filesystem::path* Minisign::dir_ = nullptr;
MinisignKey* Minisign::key_ = nullptr;
MinisignKey* Minisign::other_ = nullptr;

// Replaces line `n` of a Base64 signature file.
std::string with_line(const std::string& sig_b64, size_t n, const std::string& line) {
  // `n` counts from zero and must lie within the file: 1 is the signature line, 2 the trusted
  // comment. The input must be valid Base64, since the result is dereferenced unchecked.
  auto lines = core::split(*core::base64_decode_strict(sig_b64), '\n');
  lines[n] = line;
  std::string out;
  // Line ends go only between the parts. A final newline in the source shows up as an empty last
  // part, so it survives the round trip and nothing but line `n` changes.
  for (size_t i = 0; i < lines.size(); ++i) out += lines[i] + (i + 1 < lines.size() ? "\n" : "");
  return core::base64_encode(out);
}

TEST_F(Minisign, BothFormsVerifyAndEveryTamperingIsRefused) {
  // The explicit length of 27 keeps the zero byte and the 11 characters after it; without it the
  // string would end at "bytes".
  const std::string data = std::string("installer bytes\0with a zero", 27);
  const std::string prehashed = key_->sign(data);
  const std::string legacy = key_->sign(data, true);
  // The first two bytes of the decoded signature line name the form. Checking them first shows
  // that the two signatures really take different branches of verify.
  ASSERT_EQ(core::base64_decode_strict(core::split(*core::base64_decode_strict(prehashed), '\n')[1])->substr(0, 2), "ED");
  ASSERT_EQ(core::base64_decode_strict(core::split(*core::base64_decode_strict(legacy), '\n')[1])->substr(0, 2), "Ed");
  // An empty result means success, hence EXPECT_FALSE for a valid signature.
  EXPECT_FALSE(verify(key_->pubkey(), prehashed, data));
  EXPECT_FALSE(verify(key_->pubkey(), legacy, data));

  struct Case {
    const char* what;
    std::string pubkey, signature, data;
    Error::What error;
  };
  // Each case damages one input and expects the class of the first check that fails. The changed
  // trusted comment leaves the data signature intact, so it is the global signature that refuses
  // it. The cut signature line is still valid Base64, so it gets past decoding and fails on its
  // length. The key is decoded before the signature, so a bad key is reported first.
  const std::vector<Case> cases = {
      {"data changed", key_->pubkey(), prehashed, data + "x", Error::What::Mismatch},
      {"legacy data changed", key_->pubkey(), legacy, "other", Error::What::Mismatch},
      {"another key", other_->pubkey(), prehashed, data, Error::What::Mismatch},
      {"trusted comment changed", key_->pubkey(), with_line(prehashed, 2, "trusted comment: timestamp:1"), data,
       Error::What::Mismatch},
      {"signature not base64", key_->pubkey(), "not base64!", data, Error::What::Base64},
      {"key not base64", "%%%", prehashed, data, Error::What::Base64},
      {"key not text", core::base64_encode(std::string("\xff\xfe\x00", 3)), prehashed, data, Error::What::Utf8},
      {"signature not a minisign file", key_->pubkey(), core::base64_encode("hello\n"), data, Error::What::Format},
      {"signature line cut", key_->pubkey(), with_line(prehashed, 1, "RUQ="), data, Error::What::Format},
  };
  for (const Case& c : cases) {
    auto e = verify(c.pubkey, c.signature, c.data);
    // Stops the test when tampering goes unnoticed, because the next line reads the error.
    ASSERT_TRUE(e) << c.what;
    EXPECT_EQ(e->what, c.error) << c.what << ": " << e->text;
  }
}

TEST_F(Minisign, TheSignedTrustedCommentIsHandedOnAndNamesAVersionOnlyWhole) {
  const std::string data = "installer";
  std::string comment;
  // The comment is handed over without its "trusted comment: " prefix.
  EXPECT_FALSE(verify(key_->pubkey(), key_->sign(data, false, "quorvel 0.0.1"), data, &comment));
  EXPECT_EQ(comment, "quorvel 0.0.1");
  // Each row is decided by the characters next to the match. In "19.9.9" a digit stands before it,
  // in "9.9.90" a digit follows, and in "9.9.9.tar.gz" the dot is followed by a letter, which ends
  // the version. A "-" is accepted before a version but not after it, so "v9.9.9-x64" does not
  // name 9.9.9.
  const struct {
    const char* comment;
    const char* version;
    bool named;
  } cases[] = {
      {"quorvel 9.9.9", "9.9.9", true},
      {"timestamp:1700000000\tfile:quorvel_9.9.9_x64.tar.gz", "9.9.9", true},
      {"release v9.9.9", "9.9.9", true},
      {"9.9.9", "9.9.9", true},
      {"quorvel 0.0.1", "9.9.9", false},
      {"quorvel 9.9.90", "9.9.9", false},
      {"quorvel 19.9.9", "9.9.9", false},
      {"quorvel 9.9.9-rc.1", "9.9.9", false},
      {"quorvel 9.9.9.1", "9.9.9", false},
      {"quorvel 1.0.0-rc.1", "1.0.0-rc.1", true},
      {"timestamp:1700000000", "9.9.9", false},
      {"quorvel 9.9.9", "", false},
      // The forms a release writes: minisign's own file comment, file names
      // with "-" or "_" before and a suffix after, "version" and the number.
      {"timestamp:1700000000\tfile:quorvel-9.9.9.tar.gz\thashed", "9.9.9", true},
      {"file:quorvel-9.9.9.tar.gz", "9.9.9", true},
      {"file:quorvel_9.9.9.exe", "9.9.9", true},
      {"file:quorvel-v9.9.9-x64.tar.gz", "9.9.9", false},
      {"version 9.9.9", "9.9.9", true},
      {"Quorvel version 9.9.9.", "9.9.9", true},
      {"file:quorvel-1.0.0-rc.1.tar.gz", "1.0.0-rc.1", true},
      // Longer versions and longer prefixes are other versions.
      {"file:quorvel-9.9.9.1.tar.gz", "9.9.9", false},
      {"file:quorvel-9.9.90.tar.gz", "9.9.9", false},
      {"file:quorvel-19.9.9.tar.gz", "9.9.9", false},
      {"file:quorvel-1.9.9.9.tar.gz", "9.9.9", false},
      {"file:quorvel-9.9.9-rc.1.tar.gz", "9.9.9", false},
      {"file:quorvel-9.9.9+build.2.tar.gz", "9.9.9", false},
      {"file:quorvel-1.0.0-rc.10.tar.gz", "1.0.0-rc.1", false},
      {"file:quorvel9.9.9.tar.gz", "9.9.9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(names_version(c.comment, c.version), c.named) << c.comment << " / " << c.version;
}

}  // namespace
}  // namespace quorvel::shell::minisign
