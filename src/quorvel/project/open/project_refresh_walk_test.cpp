// The asset walk when entries change under it: an entry gone between
// listing and stat is skipped, a folder whose entries cannot be stat'ed
// counts as unreadable.
#include "quorvel/project/open/project_refresh.h"

#include "quorvel/project/common/scanbudget.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

using namespace quorvel;
using namespace quorvel::project_refresh;
namespace fs = std::filesystem;

namespace {

class AssetWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("qwalk-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    for (const char* f : {"a.pdf", "sub/b.svg", "sub/c.png", "sub/~tmp.pdf"}) {
      fs::create_directories((root_ / f).parent_path());
      std::ofstream(root_ / f) << "x";
    }
  }
  void TearDown() override { fs::remove_all(root_); }
  // The walk's assets as relative paths.
  std::vector<std::string> walk(bool strict, std::function<void(const fs::path&)> before_stat,
                                scanbudget::Budget* budget = nullptr) {
    WalkOptions o;
    o.strict = strict;
    o.budget = budget;
    o.before_stat = std::move(before_stat);
    std::vector<std::string> out;
    for (const auto& [file, kind] : iter_assets(root_, o)) out.push_back(file.lexically_relative(root_).string());
    return out;
  }
  // The budget's issues as "code path".
  static std::vector<std::string> issues(const scanbudget::Budget& budget) {
    std::vector<std::string> out;
    for (const auto& row : budget.issues()) out.push_back(row["code"].get<std::string>() + " " + row.value("path", ""));
    return out;
  }
  fs::path root_;
};

TEST_F(AssetWalk, AnEntryGoneBeforeItsStatIsSkipped) {
  // An editor's temporary file removed while the walk lists its folder.
  const fs::path tmp = root_ / "sub" / "~tmp.pdf";
  auto vanish = [&](const fs::path& entry) {
    if (entry == tmp) fs::remove(tmp);
  };
  const std::vector<std::string> rest = {"a.pdf", "sub/b.svg", "sub/c.png"};
  for (bool strict : {true, false}) {
    std::ofstream(tmp) << "x";
    EXPECT_EQ(walk(strict, vanish), rest) << strict;
  }
  // A budgeted walk notes it.
  std::ofstream(tmp) << "x";
  scanbudget::Budget budget;
  EXPECT_EQ(walk(false, vanish, &budget), rest);
  EXPECT_EQ(issues(budget), std::vector<std::string>{"unreadable_file sub/~tmp.pdf"});
}

TEST_F(AssetWalk, AFolderWhoseEntriesCannotBeStatedIsUnreadable) {
  // The folder turns into a link to itself while it is listed: every stat
  // below it fails with a loop, not with a missing entry.
  const fs::path sub = root_ / "sub";
  auto loop = [&](const fs::path& entry) {
    if (entry.parent_path() != sub || fs::is_symlink(sub)) return;
    fs::rename(sub, root_ / "moved");
    fs::create_symlink("sub", sub);
  };
  auto restore = [&] {
    fs::remove(sub);
    fs::rename(root_ / "moved", sub);
  };
  EXPECT_THROW(walk(true, loop), fs::filesystem_error);
  restore();
  // Otherwise the folder's files are left out as a whole and the rest stays.
  EXPECT_EQ(walk(false, loop), std::vector<std::string>{"a.pdf"});
  restore();
  scanbudget::Budget budget;
  EXPECT_EQ(walk(false, loop, &budget), std::vector<std::string>{"a.pdf"});
  EXPECT_EQ(issues(budget), std::vector<std::string>{"unreadable_dir sub"});
}

TEST_F(AssetWalk, ABudgetedWalkFollowsNoLink) {
  // Links to a file, to a folder, out of the project, a loop and a
  // dangling link.
  fs::create_directories(root_ / "out");
  std::ofstream(root_ / "out" / "far.pdf") << "x";
  fs::create_symlink(root_ / "a.pdf", root_ / "sub" / "alias.pdf");
  fs::create_directory_symlink(root_ / "sub", root_ / "linked");
  fs::create_directory_symlink("/usr/share", root_ / "outside");
  fs::create_symlink("loop", root_ / "loop");
  fs::create_symlink("gone.pdf", root_ / "dangling.pdf");
  fs::create_directory_symlink(root_, root_ / "sub" / "up");
  // Unbudgeted: a link to a file counts as a file, links to folders are not entered.
  EXPECT_EQ(walk(false, nullptr),
            (std::vector<std::string>{"a.pdf", "dangling.pdf", "out/far.pdf", "sub/alias.pdf", "sub/b.svg", "sub/c.png",
                                      "sub/~tmp.pdf"}));
  // Budgeted: every link is left out as something not seen.
  scanbudget::Budget budget;
  EXPECT_EQ(walk(false, nullptr, &budget), (std::vector<std::string>{"a.pdf", "out/far.pdf", "sub/b.svg", "sub/c.png", "sub/~tmp.pdf"}));
  std::vector<std::string> rows;
  for (const auto& row : budget.issues()) {
    EXPECT_EQ(row["severity"], "partial");
    EXPECT_EQ(row["scope"], "entry");
    rows.push_back(row["code"].get<std::string>() + " " + row.value("path", ""));
  }
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, (std::vector<std::string>{"symlinked_dir dangling.pdf", "symlinked_dir linked", "symlinked_dir loop",
                                            "symlinked_dir outside", "symlinked_dir sub/alias.pdf",
                                            "symlinked_dir sub/up"}));
}

}  // namespace

namespace {

// A tree of many folders, read on several threads when nothing asks for
// one folder at a time, and one folder at a time when a hook runs before
// each stat: both walks give the same assets, kinds, stats and paths.
TEST(AssetWalkThreads, ThreadedAndOneByOneWalksAgree) {
  const fs::path root = fs::temp_directory_path() / ("qwalk-threads-" + std::to_string(getpid()));
  fs::remove_all(root);
  auto write = [&](const std::string& rel, const std::string& text = "x") {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel) << text;
  };
  for (int f = 0; f < 40; ++f) {
    const std::string d = "f" + std::to_string(f) + "/";
    write(d + "fig.pdf");
    write(d + "fig.png");  // hidden by the PDF twin
    write(d + "b" + std::to_string(f) + ".svg", std::string(static_cast<size_t>(f + 1), 'y'));
    write(d + "c.jpg");
    write(d + "plot.py");
    write(d + "deep/er/d.tif");
    write(d + "_cache/no.pdf");
    write(d + ".hidden/no.pdf");
    write(d + ".dot.pdf");
  }
  write("scripts/no.pdf");
  write("top.pdf");
  fs::create_symlink(root / "top.pdf", root / "f1" / "alias.pdf");
  fs::create_symlink("gone.pdf", root / "f2" / "dangling.pdf");
  fs::create_directory_symlink(root / "f3", root / "f4" / "linked");
  fs::create_directory_symlink(root, root / "f5" / "up");

  WalkOptions threaded;
  threaded.threads = true;
  std::vector<std::optional<struct stat>> stats_a, stats_b;
  std::vector<std::string> rels_a, rels_b;
  threaded.stats = &stats_a;
  threaded.rels = &rels_a;
  WalkOptions one_by_one = threaded;
  one_by_one.stats = &stats_b;
  one_by_one.rels = &rels_b;
  size_t hooked = 0;
  one_by_one.before_stat = [&](const fs::path&) { ++hooked; };
  const auto a = iter_assets(root, threaded);
  const auto b = iter_assets(root, one_by_one);
  EXPECT_GT(hooked, 40u * 9);
  ASSERT_EQ(a.size(), 40u * 4 + 3);  // fig.pdf, b.svg, c.jpg, d.tif per folder; top, alias, dangling
  ASSERT_EQ(a, b);
  ASSERT_EQ(rels_a, rels_b);
  ASSERT_EQ(stats_a.size(), a.size());
  ASSERT_EQ(stats_b.size(), a.size());
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].first, root / rels_a[i]);
    ASSERT_EQ(stats_a[i].has_value(), stats_b[i].has_value()) << rels_a[i];
    if (!stats_a[i]) {
      EXPECT_EQ(rels_a[i], "f2/dangling.pdf");
      continue;
    }
    EXPECT_EQ(stats_a[i]->st_ino, stats_b[i]->st_ino) << rels_a[i];
    EXPECT_EQ(stats_a[i]->st_size, stats_b[i]->st_size) << rels_a[i];
  }
  // The link to a file counts with its target's stat.
  const auto alias = std::find(rels_a.begin(), rels_a.end(), "f1/alias.pdf");
  ASSERT_NE(alias, rels_a.end());
  struct stat top {};
  ASSERT_EQ(::stat((root / "top.pdf").c_str(), &top), 0);
  EXPECT_EQ(stats_a[static_cast<size_t>(alias - rels_a.begin())]->st_ino, top.st_ino);
  // Path order, component by component.
  EXPECT_EQ(rels_a.front(), "f0/b0.svg");
  EXPECT_EQ(rels_a.back(), "top.pdf");
  // The walk without paths gives the same rows.
  const auto walked = walk_assets(root, threaded);
  ASSERT_EQ(walked.size(), a.size());
  for (size_t i = 0; i < walked.size(); ++i) {
    EXPECT_EQ(walked[i].rel, rels_a[i]);
    EXPECT_EQ(walked[i].kind, a[i].second);
    EXPECT_EQ(walked[i].st.has_value(), stats_a[i].has_value());
  }
  fs::remove_all(root);
}

}  // namespace
