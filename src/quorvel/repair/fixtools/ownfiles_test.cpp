// Files a command's folders share with names outside them: each becomes a
// file of its own with the same bytes, mode and times, names that all lie
// inside stay one file, a kept folder is left alone, and a file that cannot
// be copied stops the walk with nothing half-made left behind.
#include "quorvel/repair/fixtools/ownfiles.h"

#include "core/testtemp.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace ownfiles_cases {

using namespace quorvel::fixtools;
namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A folder nothing can be made in: without write rights, or (as root, whom
// rights do not hold) immutable; false when the file system cannot say so.
bool lock_folder(const fs::path& dir, bool locked) {
  if (::geteuid() != 0) return ::chmod(dir.c_str(), locked ? 0555 : 0755) == 0;
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = locked ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return ok;
}

struct stat stat_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st;
}

class OwnFiles : public ::testing::Test {
 protected:
  void SetUp() override { root_ = quorvel::core::test_temp_dir("ownfiles"); }
  fs::path file(const fs::path& rel, const std::string& text) {
    const fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
    return p;
  }
  fs::path root_;
};

TEST_F(OwnFiles, ASharedFileBecomesItsOwnWithItsBytesModeAndTimes) {
  const fs::path cached = file("pkgs/a-1.0/a.pth", "import os\n");
  const fs::path env = root_ / "env";
  const fs::path linked = env / "lib" / "a.pth";
  fs::create_directories(linked.parent_path());
  fs::create_hard_link(cached, linked);
  ::chmod(linked.c_str(), 0444);
  const struct timespec old[2] = {{1000000000, 0}, {1100000000, 500}};
  ::utimensat(AT_FDCWD, linked.c_str(), old, 0);
  // Two names of one file, both inside: one file still.
  const fs::path twin_a = file("env/bin/python3", "elf"), twin_b = env / "bin" / "python3.12";
  fs::create_hard_link(twin_a, twin_b);
  // A symbolic link to the cache is not followed.
  fs::create_symlink(cached, env / "lib" / "alias.pth");

  const auto out = ownfiles::make_own({env});
  ASSERT_FALSE(out.failed) << out.failed->string();
  EXPECT_EQ(out.copied, 1u);
  EXPECT_EQ(out.bytes, 10u);
  const auto st = stat_of(linked);
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_EQ(stat_of(cached).st_nlink, 1u);
  EXPECT_EQ(st.st_mode & 07777, 0444u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1100000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 500);
  EXPECT_EQ(slurp(linked), "import os\n");
  EXPECT_EQ(stat_of(twin_a).st_ino, stat_of(twin_b).st_ino);
  EXPECT_TRUE(fs::is_symlink(env / "lib" / "alias.pth"));
  // A write by the environment's name reaches only the environment.
  ::chmod(linked.c_str(), 0644);
  std::ofstream(linked, std::ios::app) << "import planted\n";
  EXPECT_EQ(slurp(cached), "import os\n");
  // Nothing is left beside the files, and a second walk has nothing to do.
  EXPECT_EQ(std::distance(fs::directory_iterator(linked.parent_path()), fs::directory_iterator()), 2);
  EXPECT_EQ(ownfiles::make_own({env}).copied, 0u);
}

TEST_F(OwnFiles, AKeptFolderIsLeftAloneUnlessTheWritableFolderIsInsideIt) {
  // A conda installation: its package cache and other environments stay
  // read-only for the command, so their names are not its to copy; an
  // environment of it that is writable is walked.
  const fs::path base = root_ / "miniconda3";
  const fs::path cached = file("miniconda3/pkgs/x-1.0/x.py", "x = 1\n");
  const fs::path other = base / "envs" / "other" / "x.py", mine = base / "envs" / "mine" / "x.py",
                 top = base / "lib" / "x.py";
  for (const auto& p : {other, mine, top}) {
    fs::create_directories(p.parent_path());
    fs::create_hard_link(cached, p);
  }
  const std::vector<fs::path> kept = {base / "envs", base / "pkgs"};
  const auto out = ownfiles::make_own({base, base / "envs" / "mine"}, kept);
  ASSERT_FALSE(out.failed);
  EXPECT_EQ(out.copied, 2u);
  EXPECT_EQ(stat_of(cached).st_ino, stat_of(other).st_ino);
  EXPECT_NE(stat_of(cached).st_ino, stat_of(mine).st_ino);
  EXPECT_NE(stat_of(cached).st_ino, stat_of(top).st_ino);
  EXPECT_EQ(stat_of(cached).st_nlink, 2u);
}

TEST_F(OwnFiles, AFileThatCannotBeCopiedStopsTheWalkAndLeavesNothingBehind) {
  const fs::path cached = file("pkgs/a.py", "a\n");
  const fs::path dir = root_ / "env" / "locked";
  fs::create_directories(dir);
  fs::create_hard_link(cached, dir / "a.py");
  if (!lock_folder(dir, true)) GTEST_SKIP() << "this file system cannot lock a folder";
  const auto out = ownfiles::make_own({root_ / "env"});
  lock_folder(dir, false);
  ASSERT_TRUE(out.failed);
  EXPECT_EQ(*out.failed, dir / "a.py");
  EXPECT_TRUE(out.error == EACCES || out.error == EPERM) << out.error;
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  EXPECT_EQ(stat_of(cached).st_nlink, 2u);
}

}  // namespace ownfiles_cases
