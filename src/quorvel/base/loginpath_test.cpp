/*
 * Runs the path code against a made-up etc folder, with the platform passed by name so that macOS
 * behaviour can be checked elsewhere. The fixture writes the listings and one real folder before
 * each test; the tests then check the listing order, the appended folders and the environment
 * update.
 */
#include "quorvel/base/loginpath.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace quorvel::loginpath {
namespace {

namespace fs = std::filesystem;

class LoginPath : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep parallel runs apart, and leftovers under the same name are
    // removed first.
    base_ = fs::temp_directory_path() / ("loginpath-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    root_ = base_ / "etc";
    tex_ = base_ / "Library" / "TeX" / "texbin";
    fs::create_directories(root_ / "paths.d");
    fs::create_directories(tex_);
    write(root_ / "paths", "# comment\n\n  /usr/bin  \n/bin\n");
    // Written before 10-tex, so the expected order can only come from sorting by name.
    write(root_ / "paths.d" / "20-missing", (base_ / "no-such-folder").string() + "\n");
    write(root_ / "paths.d" / "10-tex", tex_.string() + "\n");
    // An unreadable listing is skipped without error.
    write(root_ / "paths.d" / "30-locked", "/locked\n");
    ::chmod((root_ / "paths.d" / "30-locked").c_str(), 0);
  }
  void TearDown() override { fs::remove_all(base_); }
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // next step.
  static void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

  // root_ takes the place of /etc; tex_ is the listed folder that really exists.
  fs::path base_, root_, tex_;
};

TEST_F(LoginPath, ListsFoldersInFileOrder) {
  auto folders = listed_folders(root_);
  std::vector<std::string> expected = {"/usr/bin", "/bin", tex_.string(), (base_ / "no-such-folder").string()};
  // root reads the locked listing anyway; everyone else skips it.
  if (::geteuid() != 0) {
    EXPECT_EQ(folders, expected);
  } else {
    expected.push_back("/locked");
    EXPECT_EQ(folders, expected);
  }
}

TEST_F(LoginPath, MacOsAppendsExistingMissingFoldersOnly) {
  // /usr/bin and /bin are already present and no-such-folder does not exist, which leaves only the
  // TeX folder to append.
  EXPECT_EQ(augmented_path(std::string("/usr/bin:/bin:/usr/sbin:/sbin"), root_, "darwin"),
            "/usr/bin:/bin:/usr/sbin:/sbin:" + tex_.string());
  // Present already: nothing is added and nothing moves; the value stays as
  // given, empty entries included.
  std::string has_tex = tex_.string() + "::/usr/bin:/bin";
  EXPECT_EQ(augmented_path(has_tex, root_, "darwin"), has_tex);
  // Without a PATH the listed folders alone form the value; /usr/bin and /bin must exist on the
  // host for this.
  EXPECT_EQ(augmented_path(std::nullopt, root_, "darwin"), "/usr/bin:/bin:" + tex_.string());
}

TEST_F(LoginPath, OtherPlatformsKeepTheirPath) {
  for (const char* platform : {"linux", "win32"}) {
    EXPECT_EQ(augmented_path(std::string("/usr/bin"), root_, platform), "/usr/bin");
    EXPECT_EQ(augmented_path(std::nullopt, root_, platform), std::nullopt);
  }
  EXPECT_EQ(augmented_path(std::string("/x"), root_), "/x");
}

TEST_F(LoginPath, ApplyToEnvironmentMap) {
  core::Environment env{{"PATH", "/usr/bin:/bin"}};
  EXPECT_TRUE(apply_to_environ(&env, root_, "darwin"));
  EXPECT_EQ(env["PATH"], "/usr/bin:/bin:" + tex_.string());
  core::Environment before = env;
  // A second run finds every folder present, so it reports no change and leaves the map alone.
  EXPECT_FALSE(apply_to_environ(&env, root_, "darwin"));
  EXPECT_EQ(env, before);
  core::Environment linux_env{{"PATH", "/usr/bin"}};
  EXPECT_FALSE(apply_to_environ(&linux_env, root_, "linux"));
  EXPECT_EQ(linux_env["PATH"], "/usr/bin");
}

}  // namespace
}  // namespace quorvel::loginpath
