// Sync-noise names and sync folders: the closed name set in any letter
// case, the client-prefixed temporary and conflict patterns, and project
// paths under known roots or folders named like a sync client.
#include "quorvel/workers/runs/syncnoise.h"

#include "quorvel/base/testenv.h"

#include <gtest/gtest.h>

#include <fstream>

namespace quorvel::syncnoise {
namespace {

// Pairs names that match with near misses, so that a pattern made too wide fails as well as one
// made too narrow. For example `~report.tmp` fits `~*.tmp`, while `result.tmp` lacks the tilde and
// is a user's file.
TEST(SyncNoise, NamesOfClientsAndTheSystemInAnyCase) {
  struct Case {
    const char* name;
    bool noise;
  };
  // The `.sb-` pattern wants exactly eight and then six characters: `1a2b3c4d-AbCdEf` fits,
  // `1a2b3c4d-AbCdE` is one short.
  const Case cases[] = {
      {"Thumbs.db", true},          {"THUMBS.DB", true},
      {".DS_Store", true},          {"Desktop.ini", true},
      {"Icon\r", true},             {"Icon", false},
      {"result.tmp", false},        {"~report.tmp", true},
      {"~$paper.docx", true},       {"._figure.pdf", true},
      {".~lock.data.csv#", true},   {".~lock.data.csv", false},
      {"fig (conflicted copy 2024-03-01).py", true},
      {"plot (Case Conflict 1).py", true},
      {"plot-冲突-2.py", true},     {"conflict.csv", false},
      {"data-NSConflict-3.csv", true},
      {"notes.txt.icloud", true},   {".icloud", true},
      {".syncthing.fig.py.tmp", true},
      {".nutstore_meta", true},     {"dropbox_notes.txt", false},
      {"fig.py.sb-1a2b3c4d-AbCdEf", true},
      {"fig.py.sb-1a2b3c4d-AbCdE", false},
      {".Spotlight-V100", true},    {"plot.py", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_sync_noise(c.name), c.noise) << c.name;
}

TEST(SyncNoise, WildcardsCountCharactersNotBytes) {
  EXPECT_TRUE(wildcard_match("?.py", "图.py"));
  EXPECT_FALSE(wildcard_match("??.py", "图.py"));
  EXPECT_TRUE(wildcard_match("[a-c]x", "bx"));
  EXPECT_FALSE(wildcard_match("[!a-c]x", "bx"));
  // A bracket that is never closed stands for itself.
  EXPECT_TRUE(wildcard_match("[x", "[x"));
  // Full folding may lengthen a text: ß becomes two letters.
  EXPECT_EQ(fold("STRAßE"), "strasse");
}

// Gives sync_roots an empty home and no OneDrive variables, so the developer's own sync folders
// cannot change a result.
class SyncFolders : public quorvel::testing::TempFolders {
 protected:
  void SetUp() override {
    TempFolders::SetUp();
    saved_ = std::make_unique<quorvel::testing::SavedEnv>(
        std::vector<std::string>{"HOME", "OneDrive", "OneDriveConsumer", "OneDriveCommercial"});
    home_ = root_ / "home";
    fs::create_directories(home_);
    setenv("HOME", home_.c_str(), 1);
    unsetenv("OneDrive");
    unsetenv("OneDriveConsumer");
    unsetenv("OneDriveCommercial");
  }
  void TearDown() override {
    saved_.reset();
    TempFolders::TearDown();
  }
  fs::path home_;
  std::unique_ptr<quorvel::testing::SavedEnv> saved_;
};

// Existence is checked for folders under the home only; a root named by an environment variable is
// listed as given, which is why `nowhere` is expected.
TEST_F(SyncFolders, KnownRootsCountOnlyWhenTheyExist) {
  fs::create_directories(home_ / "Nutstore Files" / "paper");
  fs::create_directories(home_ / "Library" / "CloudStorage" / "GoogleDrive-a");
  setenv("OneDriveCommercial", (root_ / "nowhere").c_str(), 1);
  // The order matters to the comparison: named home folders, then CloudStorage entries, then the
  // variables.
  std::vector<fs::path> want = {home_ / "Nutstore Files", home_ / "Library" / "CloudStorage" / "GoogleDrive-a",
                                root_ / "nowhere"};
  EXPECT_EQ(sync_roots(), want);
  EXPECT_TRUE(in_sync_folder(home_ / "Nutstore Files" / "paper"));
  EXPECT_TRUE(in_sync_folder(home_ / "Nutstore Files"));
  // Shares the root's prefix but not a whole path component: the character after the prefix is
  // `2`, not a slash.
  fs::create_directories(home_ / "Nutstore Files2" / "p");
  EXPECT_FALSE(in_sync_folder(home_ / "Nutstore Files2" / "p"));
}

// These folders lie outside the test home, so the names alone decide. Each path part is compared
// whole after folding: `DropBox` matches, `my-dropbox` does not, and `OneDrive - Example
// University` matches by its `onedrive -` start.
TEST_F(SyncFolders, FolderNamesOfClientsMakeASyncFolder) {
  fs::create_directories(root_ / "OneDrive - Example University" / "paper");
  fs::create_directories(root_ / "work" / "DropBox" / "p");
  fs::create_directories(root_ / "work" / "my-dropbox" / "p");
  fs::create_directories(root_ / "mnt" / "CloudStorage" / "p");
  EXPECT_TRUE(in_sync_folder(root_ / "OneDrive - Example University" / "paper"));
  EXPECT_TRUE(in_sync_folder(root_ / "work" / "DropBox" / "p"));
  EXPECT_FALSE(in_sync_folder(root_ / "work" / "my-dropbox" / "p"));
  // CloudStorage is a sync folder on macOS only.
  EXPECT_FALSE(in_sync_folder(root_ / "mnt" / "CloudStorage" / "p"));
  // A path that cannot be resolved counts as outside.
  EXPECT_FALSE(in_sync_folder(root_ / "missing"));
}

// The link's own path names no client; the answer comes from resolving it first.
TEST_F(SyncFolders, ALinkIntoASyncRootIsInside) {
  fs::create_directories(home_ / "Dropbox" / "paper");
  fs::create_directory_symlink(home_ / "Dropbox" / "paper", root_ / "link");
  EXPECT_TRUE(in_sync_folder(root_ / "link"));
}

}  // namespace
}  // namespace quorvel::syncnoise
