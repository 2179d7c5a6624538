#include "quorvel/project/open/projectcopy.h"

#include "quorvel/base/testenv.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

namespace fs = std::filesystem;
using namespace quorvel::projectcopy;

namespace {

void write_copy_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Removes a folder tree that may be deeper than the longest path the system
// accepts, by descending through folder handles.
void remove_deep(int parent_fd, const std::string& name) {
  int fd = ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (fd >= 0) {
    std::vector<std::string> names;
    if (DIR* d = ::fdopendir(fd)) {
      while (dirent* e = ::readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
      for (const auto& n : names)
        if (::unlinkat(::dirfd(d), n.c_str(), 0) != 0) remove_deep(::dirfd(d), n);
      ::closedir(d);
    } else {
      ::close(fd);
    }
  }
  ::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR);
}

class ProjectCopy : public quorvel::testing::TempFolders {
 protected:
  void SetUp() override {
    TempFolders::SetUp();
    src_ = root_ / "Figures";
    parent_ = root_ / "out";
    fs::create_directories(src_);
    fs::create_directories(parent_);
  }
  std::string code_of(const std::string& parent) {
    try {
      copy_project(src_, parent);
    } catch (const CopyError& e) {
      return e.code() + " " + e.message();
    }
    return "";
  }
  fs::path src_, parent_;
};

}  // namespace

TEST_F(ProjectCopy, CopiesOrdinaryFilesWithWritableModes) {
  write_copy_text(src_ / "a.py", "print(1)\n");
  write_copy_text(src_ / "sub" / "b.pdf", "pdf");
  write_copy_text(src_ / "run.sh", "#!/bin/sh\n");
  write_copy_text(src_ / "__pycache__" / "a.pyc", "x");
  write_copy_text(src_ / ".DS_Store", "x");
  write_copy_text(src_ / "sub" / "Thumbs.db", "x");
  fs::create_symlink("/etc", src_ / "outside");
  fs::create_symlink(src_ / "a.py", src_ / "link.py");
  chmod((src_ / "a.py").c_str(), 0444);
  chmod((src_ / "run.sh").c_str(), 0555);

  CopyResult r = copy_project(src_, parent_.string());
  EXPECT_EQ(r.path, parent_ / "Figures");
  EXPECT_EQ(r.files, 3);
  EXPECT_EQ(r.bytes, 9 + 3 + 10);
  EXPECT_EQ(r.skipped, 0);
  struct stat st {};
  stat((r.path / "a.py").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  stat((r.path / "run.sh").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  for (const char* gone : {"__pycache__", ".DS_Store", "sub/Thumbs.db", "outside", "link.py"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(r.path / gone))) << gone;
  EXPECT_TRUE(fs::is_regular_file(r.path / "sub" / "b.pdf"));
}

TEST_F(ProjectCopy, TakesTheNextFreeName) {
  fs::create_directories(parent_ / "Figures");
  fs::create_directories(parent_ / "Figures 2");
  EXPECT_EQ(copy_project(src_, parent_.string()).path, parent_ / "Figures 3");
  for (int n = 4; n <= 99; ++n) fs::create_directories(parent_ / ("Figures " + std::to_string(n)));
  EXPECT_EQ(code_of(parent_.string()), "project_copy_dest_invalid 目标位置已有太多同名文件夹");
}

TEST_F(ProjectCopy, RefusesBadParents) {
  fs::create_directories(src_ / "inner");
  write_copy_text(root_ / "file.txt", "x");
  struct Case {
    std::string parent;
    std::string answer;
  } cases[] = {
      {src_.string(), "project_copy_dest_invalid 目标在项目文件夹里面"},
      {(src_ / "inner").string(), "project_copy_dest_invalid 目标在项目文件夹里面"},
      {(root_ / "file.txt").string(), "project_copy_dest_invalid 目标不是一个文件夹"},
      {(root_ / "nowhere").string(), "project_copy_dest_invalid 目标不是一个文件夹"},
  };
  for (const auto& c : cases) EXPECT_EQ(code_of(c.parent), c.answer) << c.parent;
  EXPECT_FALSE(fs::exists(src_ / "inner" / "Figures"));
}

TEST_F(ProjectCopy, SizeGuardRunsBeforeAnythingIsCreated) {
  {
    std::ofstream f(src_ / "big.bin");
  }
  fs::resize_file(src_ / "big.bin", MAX_BYTES + 1);
  try {
    copy_project(src_, parent_.string());
    FAIL() << "copied";
  } catch (const CopyError& e) {
    EXPECT_EQ(e.code(), "project_copy_too_large");
    EXPECT_EQ(e.status(), 413);
    EXPECT_EQ(e.params()["limit_mb"], 2048);
  }
  EXPECT_TRUE(fs::is_empty(parent_));
  fs::resize_file(src_ / "big.bin", MAX_BYTES);
  EXPECT_EQ(measure(src_), std::make_pair(1LL, MAX_BYTES));
}

TEST_F(ProjectCopy, FileCountLimitIsInclusive) {
  fs::remove(src_ / "big.bin");
  for (long long i = 0; i < MAX_FILES; ++i) std::ofstream(src_ / ("f" + std::to_string(i)));
  EXPECT_EQ(measure(src_).first, MAX_FILES);
  std::ofstream(src_ / "one-more");
  EXPECT_EQ(code_of(parent_.string()), "project_copy_too_large 项目文件夹太大，没有另存");
  EXPECT_TRUE(fs::is_empty(parent_));
}

// A disk that fills up half-way, played by a file-size limit on this process
// (in a forked child, so that the limit binds nothing else): the copy fails
// with the system's text and the files copied before the failure go with
// the destination.
TEST_F(ProjectCopy, ACopyThatFailsHalfWayLeavesNothingBehind) {
  for (int i = 0; i < 5; ++i) write_copy_text(src_ / ("a" + std::to_string(i) + ".py"), "print(1)\n");
  write_copy_text(src_ / "sub" / "small.txt", "small");
  {
    std::ofstream(src_ / "sub" / "large.bin");
  }
  fs::resize_file(src_ / "sub" / "large.bin", 1 << 20);
  // 0 when the copy failed as it should and left nothing; else 1, with the
  // reason on stderr.
  auto fail_half_way = [this] {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = 64 * 1024;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    int failed = 0;
    try {
      copy_project(src_, parent_.string());
      std::fprintf(stderr, "copied\n");
      failed = 1;
    } catch (const CopyError& e) {
      const std::string reason = e.params().value("reason", "");
      if (e.code() != "project_copy_failed" || reason.empty() || e.message() != "另存失败: " + reason ||
          e.status() != 400) {
        std::fprintf(stderr, "%s %s\n", e.code().c_str(), e.message().c_str());
        failed = 1;
      }
    }
    if (!fs::is_empty(parent_)) {
      std::fprintf(stderr, "a half-made copy is left\n");
      failed = 1;
    }
    return failed;
  };
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(std::_Exit(fail_half_way()), ::testing::ExitedWithCode(0), "");
  EXPECT_TRUE(fs::is_empty(parent_));
}

// A folder whose path is longer than the system accepts cannot be listed, or
// even stat'ed, by anyone, root included: it is skipped and sampled, and the
// rest of the project is copied.
TEST_F(ProjectCopy, AFolderThatCannotBeReadIsSkippedNotFatal) {
  // The source lies under a long prefix, the copy under a short one, so that
  // the copy's paths stay usable where the source's are already too long.
  fs::path prefix = root_;
  for (int i = 0; i < 4; ++i) prefix /= std::string(240, static_cast<char>('a' + i));
  const fs::path source = prefix / "Deep";
  fs::create_directories(source);
  write_copy_text(source / "top.txt", "top");
  int fd = ::open(source.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  const std::string name(250, 'd');
  fs::path rel;
  while ((source / rel).string().size() < 4200) {
    ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
    int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
    rel /= name;
  }
  int file = ::openat(fd, "inside.txt", O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(file, 0);
  ::close(file);
  ::close(fd);
  // The first folder whose own path is too long to be listed.
  fs::path unreadable;
  for (const auto& part : rel) {
    unreadable /= part;
    if ((source / unreadable).string().size() >= 4096) break;
  }

  CopyResult r;
  try {
    r = copy_project(source, parent_.string());
  } catch (const CopyError& e) {
    remove_deep(AT_FDCWD, source.string());
    FAIL() << e.code() << " " << e.message();
  }
  remove_deep(AT_FDCWD, source.string());
  EXPECT_EQ(r.path, parent_ / "Deep");
  EXPECT_EQ(r.files, 1);
  EXPECT_EQ(r.skipped, 1);
  EXPECT_EQ(r.skipped_paths, std::vector<std::string>{unreadable.generic_string()});
  EXPECT_TRUE(fs::is_regular_file(r.path / "top.txt"));
}

// What a user meets: a folder that can be listed but not entered (r--), so
// that the kind of none of its entries can be read. Root ignores the modes.
TEST_F(ProjectCopy, AFolderThatCannotBeEnteredIsSkippedNotFatal) {
  if (::geteuid() == 0) GTEST_SKIP() << "permission bits do not stop root";
  write_copy_text(src_ / "a.py", "print(1)\n");
  write_copy_text(src_ / "locked" / "b.txt", "b");
  fs::create_directories(src_ / "locked" / "inner");
  ::chmod((src_ / "locked").c_str(), 0444);
  CopyResult r;
  try {
    r = copy_project(src_, parent_.string());
  } catch (const CopyError& e) {
    ::chmod((src_ / "locked").c_str(), 0755);
    FAIL() << e.code() << " " << e.message();
  }
  ::chmod((src_ / "locked").c_str(), 0755);
  EXPECT_EQ(r.files, 1);
  EXPECT_EQ(r.skipped, 2);
  std::vector<std::string> sampled = r.skipped_paths;
  std::sort(sampled.begin(), sampled.end());
  EXPECT_EQ(sampled, (std::vector<std::string>{"locked/b.txt", "locked/inner"}));
  EXPECT_TRUE(fs::is_regular_file(r.path / "a.py"));
}
