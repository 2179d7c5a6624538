// The test seams: a seam build answers a seam's environment variable and
// says so once on standard error; a release build answers the fixed value
// whatever the environment holds.
#include "core/testseams.h"


#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace {

// Puts one variable back as it was.
class SeamEnv {
 public:
  explicit SeamEnv(const std::string& name) : name_(name) {
    if (const char* v = ::getenv(name.c_str())) old_ = v;
  }
  ~SeamEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

using quorvel::testseams::Build;
namespace seams = quorvel::testseams;

// A seam name no other test or process uses.
std::string seam_name(const std::string& what) {
  return "QUORVEL_TEST_SEAM_" + what + "_" + std::to_string(::getpid());
}

size_t seam_count(const std::string& text, const std::string& line) {
  size_t n = 0;
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
  return n;
}

TEST(TestSeams, ASeamBuildAnswersTheVariableAndAnnouncesItOnce) {
  const std::string name = seam_name("FEED");
  SeamEnv saved(name);
  unsetenv(name.c_str());
  ::testing::internal::CaptureStderr();
  const std::string unset = seams::value_in(Build::Seams, name, "https://feed.example/fixed");
  setenv(name.c_str(), "", 1);
  const std::string empty = seams::value_in(Build::Seams, name, "https://feed.example/fixed");
  setenv(name.c_str(), "http://127.0.0.1:5/feed", 1);
  const std::string first = seams::value_in(Build::Seams, name, "https://feed.example/fixed");
  const std::string second = seams::value_in(Build::Seams, name, "https://feed.example/fixed");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(unset, "https://feed.example/fixed");
  EXPECT_EQ(empty, "https://feed.example/fixed");
  EXPECT_EQ(first, "http://127.0.0.1:5/feed");
  EXPECT_EQ(second, "http://127.0.0.1:5/feed");
  EXPECT_EQ(seam_count(err, "[test-seam] " + name + "\n"), 1u) << err;
}

TEST(TestSeams, AReleaseBuildAnswersTheFixedValueAndSaysNothing) {
  const std::string name = seam_name("KEY");
  SeamEnv saved(name);
  setenv(name.c_str(), "test-key", 1);
  ::testing::internal::CaptureStderr();
  const std::string got = seams::value_in(Build::Release, name, "RWQfixedkey");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(got, "RWQfixedkey");
  EXPECT_EQ(err.find(name), std::string::npos) << err;
}

// value() answers as this build was configured (QUORVEL_TEST_SEAMS).
TEST(TestSeams, ThisBuildAnswersAsItWasConfigured) {
  const std::string name = seam_name("BUILD");
  SeamEnv saved(name);
  setenv(name.c_str(), "from-the-test", 1);
  ::testing::internal::CaptureStderr();
  const std::string got = seams::value(name, "fixed");
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(got, seams::build() == Build::Seams ? "from-the-test" : "fixed");
}

}  // namespace
