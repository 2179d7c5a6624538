/*
 * Checks the ignore list and the token table through the public functions, with a real
 * configuration in temporary folders. The fixture replaces the clock by its own now_ field, so a
 * test reaches expiry by adding seconds and not by waiting. The token table belongs to the whole
 * process, which is why it is emptied both before and after each test.
 */
#include "quorvel/project/trial/pathignore.h"

#include "quorvel/base/config.h"
#include "quorvel/base/testenv.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace quorvel;
namespace fs = std::filesystem;
using core::Json;

namespace {

class PathIgnore : public quorvel::testing::TempFolders {
 protected:
  void SetUp() override {
    TempFolders::SetUp();
    project_ = (root_ / "proj").string();
    fs::create_directories(project_);
    pathignore::reset();
    pathignore::set_clock_for_tests([this] { return now_; });
  }
  // The clock lambda captures this fixture, so it must be taken out before the fixture is
  // destroyed.
  void TearDown() override {
    pathignore::set_clock_for_tests(nullptr);
    pathignore::reset();
    TempFolders::TearDown();
  }
  // The raw setting, or null when the key is absent, so that a test can tell a removed key from an
  // empty list.
  Json stored() { return config::project_settings(project_).value(pathignore::SETTINGS_KEY, Json(nullptr)); }
  std::string project_;
  double now_ = 1000;
};

TEST_F(PathIgnore, StoresInsideRelativeOutsideAbsolute) {
  const std::string inside = project_ + "/.kegg_python";
  const std::string outside = (root_ / "elsewhere" / "site").string();
  int changed = 0;
  pathignore::remember(project_, inside, [&] { ++changed; });
  Json view = pathignore::remember(project_, outside, [&] { ++changed; });
  EXPECT_EQ(changed, 2);
  EXPECT_EQ(stored(), Json::array({".kegg_python", outside}));
  // The view shows no absolute path.
  EXPECT_EQ(view, Json({{"paths", {".kegg_python", "site"}}}));
  EXPECT_EQ(pathignore::paths_for(project_), (std::vector<std::string>{inside, outside}));
  // Already listed: nothing written, no callback.
  pathignore::remember(project_, inside + "/", [&] { ++changed; });
  // The trailing slash made no difference: the folder counted as listed, and the counter stays at
  // 2.
  EXPECT_EQ(changed, 2);
  EXPECT_EQ(stored().size(), 2u);

  // The decision moves with the project.
  const std::string moved = (root_ / "moved").string();
  fs::rename(project_, moved);
  Json cfg = config::load();
  // A renamed project has a new configuration key, so its record is copied there. The relative
  // entry then resolves against the new place.
  config::transaction([&](Json& c) {
    c["projects"][config::normal_path(moved)] = c["projects"][config::normal_path(project_)];
  });
  EXPECT_EQ(pathignore::paths_for(moved)[0], moved + "/.kegg_python");
}

TEST_F(PathIgnore, RootAncestorsAndLimitAreRefused) {
  // True just for the refusal with status 403. Success or another code gives false, and an
  // exception of another type fails the test.
  auto rejected = [&](const std::string& path) {
    try {
      pathignore::ignore_folder(project_, path);
      return false;
    } catch (const pathignore::IgnoreError& e) {
      return e.code() == pathignore::ERROR_REJECTED && e.status() == 403;
    }
  };
  EXPECT_TRUE(rejected(project_));
  EXPECT_TRUE(rejected(root_.string()));
  EXPECT_TRUE(rejected("relative/dir"));
  EXPECT_TRUE(rejected(""));
  // A hand-edited setting naming the root is ignored.
  config::set_project_settings(project_, Json{{pathignore::SETTINGS_KEY, {project_, "", 7, "lib"}}});
  // The blank and the 7 are dropped when the list is read, the project root when it is made
  // effective, and lib is left.
  EXPECT_EQ(pathignore::paths_for(project_), std::vector<std::string>{project_ + "/lib"});
  // 16 stored entries: a 17th is refused.
  Json list = Json::array();
  for (int i = 0; i < 16; ++i) list.push_back("d" + std::to_string(i));
  config::set_project_settings(project_, Json{{pathignore::SETTINGS_KEY, list}});
  EXPECT_TRUE(rejected(project_ + "/d16"));
  // Forgetting everything removes the key instead of storing [].
  pathignore::forget(project_, project_ + "/d3");
  // The entry d3 is stored as relative text but removed by its absolute path, which leaves 15 of
  // the 16.
  EXPECT_EQ(stored().size(), 15u);
  pathignore::forget(project_);
  EXPECT_TRUE(stored().is_null());
  EXPECT_FALSE(config::project_settings(project_).contains(pathignore::SETTINGS_KEY));
}

TEST_F(PathIgnore, ConcurrentAdditionsAreAllKept) {
  std::vector<std::thread> threads;
  // Eight threads extend the same list. If the read were outside the transaction, one thread could
  // overwrite the folder of another and fewer than 8 would remain.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { pathignore::ignore_folder(project_, project_ + "/lib" + std::to_string(i)); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(stored().size(), 8u);
}

TEST_F(PathIgnore, Tokens) {
  const std::string folder = project_ + "/.deps";
  auto tok = pathignore::issue(project_, folder);
  ASSERT_TRUE(tok);
  EXPECT_EQ(tok->size(), 32u);
  EXPECT_EQ(pathignore::path_of_token(*tok, project_), folder);
  auto invalid = [&](const std::string& t, const std::string& p) {
    try {
      pathignore::path_of_token(t, p);
      return false;
    } catch (const pathignore::IgnoreError& e) {
      return e.code() == pathignore::ERROR_TOKEN_INVALID && e.status() == 410;
    }
  };
  // A live token does not work for another project, even one whose folder does not exist.
  EXPECT_TRUE(invalid(*tok, (root_ / "other").string()));
  EXPECT_FALSE(pathignore::issue("", folder));
  EXPECT_FALSE(pathignore::issue(project_, "rel"));
  // Registering the same folder again invalidates the earlier token.
  auto again = pathignore::issue(project_, folder);
  EXPECT_TRUE(invalid(*tok, project_));
  pathignore::consume_token(*again);
  EXPECT_TRUE(invalid(*again, project_));
  // Expiry and the latest failure after an hour.
  auto t3 = pathignore::issue(project_, folder);
  EXPECT_EQ(pathignore::latest_path(project_), folder);
  // The clock goes from 1000 to 4600, the very second at which the token expires. latest_path
  // still answers at that time and stops one second later.
  now_ += 3600;
  EXPECT_TRUE(invalid(*t3, project_));
  now_ += 1;
  EXPECT_FALSE(pathignore::latest_path(project_));
  // At most 64 outstanding tokens: the oldest goes.
  std::vector<std::string> toks;
  // The folders must differ, since issuing one folder again would just replace its record. The
  // 65th token pushes out number 0 and leaves number 1 as the oldest.
  for (int i = 0; i < 65; ++i) toks.push_back(*pathignore::issue(project_, folder + std::to_string(i)));
  EXPECT_TRUE(invalid(toks[0], project_));
  EXPECT_EQ(pathignore::path_of_token(toks[1], project_), folder + "1");
}

}  // namespace
