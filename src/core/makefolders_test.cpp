#include "core/makefolders.h"

#include "core/atomicio.h"
#include "core/testtemp.h"

#include <gtest/gtest.h>

#include <fstream>

namespace quorvel::core {
namespace makefolders_cases {

namespace fs = std::filesystem;

TEST(MakeFolders, AKeptFolderThatIsGoneIsNeverMadeAgainByWhatLiesBelowIt) {
  const fs::path root = test_temp_dir("makefolders");
  const fs::path project = root / "figs";
  fs::create_directories(project);
  makefolders::keep(project);
  // Present, it is made into as before.
  std::error_code ec;
  EXPECT_TRUE(makefolders::make(project / "quorvelfile" / "versions", ec));
  EXPECT_FALSE(ec);
  EXPECT_TRUE(fs::is_directory(project / "quorvelfile" / "versions"));
  EXPECT_FALSE(makefolders::make(project / "quorvelfile" / "versions", ec));
  EXPECT_FALSE(ec);

  fs::rename(project, root / "figs-away");
  // Gone: neither a folder below it nor the folder itself comes back, by
  // any spelling of its path, nor through an atomic write into it.
  for (const fs::path& p : {project / "quorvelfile" / "versions", project / "quorvelfile", project,
                            fs::path(project.string() + "/"), project / "a" / ".." / "quorvelfile"}) {
    SCOPED_TRACE(p);
    EXPECT_FALSE(makefolders::make(p, ec));
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
    EXPECT_THROW(makefolders::make(p), fs::filesystem_error);
    EXPECT_FALSE(fs::exists(project));
  }
  EXPECT_THROW(atomicio::write_bytes(project / "quorvelfile" / "doc.json", "{}"), atomicio::AtomicWriteError);
  EXPECT_FALSE(fs::exists(project));
  // A folder beside it, and one whose name merely starts with its name,
  // are made as any other.
  EXPECT_TRUE(makefolders::make(root / "figs2" / "out", ec));
  EXPECT_TRUE(makefolders::make(root / "other" / "out", ec));
  EXPECT_FALSE(ec);
  // At the user's word it is made again.
  EXPECT_TRUE(makefolders::make_asked(project, ec));
  EXPECT_TRUE(fs::is_directory(project));
}

TEST(MakeFolders, BelowAKeptFolderALinkIsFollowedAndAFileInTheWayFails) {
  const fs::path root = test_temp_dir("makefolders-links");
  fs::create_directories(root / "real");
  fs::create_directory_symlink(root / "real", root / "link");
  makefolders::keep(root / "link");
  std::error_code ec;
  EXPECT_TRUE(makefolders::make(root / "link" / "a" / "b", ec));
  EXPECT_TRUE(fs::is_directory(root / "real" / "a" / "b"));
  std::ofstream(root / "real" / "file") << "x";
  EXPECT_FALSE(makefolders::make(root / "link" / "file" / "c", ec));
  EXPECT_EQ(ec, std::errc::not_a_directory);
  // The link's target is kept as well: gone, it is not made by its own
  // path either.
  fs::rename(root / "real", root / "real-away");
  EXPECT_FALSE(makefolders::make(root / "real" / "a", ec));
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
  EXPECT_FALSE(fs::exists(root / "real"));
  ASSERT_TRUE(makefolders::kept_above(root / "link" / "x"));
  EXPECT_EQ(*makefolders::kept_above(root / "link" / "x"), (root / "link").lexically_normal());
  EXPECT_FALSE(makefolders::kept_above(root / "elsewhere"));
}

}  // namespace makefolders_cases
}  // namespace quorvel::core
