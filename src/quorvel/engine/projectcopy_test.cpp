/*
 * Tests copy_project and measure on files in a temporary folder: what is copied and with which
 * modes, how the copy is named, which parents are refused and where the size and count limits lie.
 * The fixture sets up a Figures folder as the source and an out folder beside it as the parent.
 * Most refusals are compared as one text of error code and message, built by code_of.
 */
#include "quorvel/engine/projectcopy.h"

#include "quorvel/host/testenv.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace fs = std::filesystem;
using namespace quorvel::projectcopy;

namespace {

void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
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
  // Gives "code message" for a refused copy and an empty string for a successful one, which also
  // leaves a new folder in the parent.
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
  write_text(src_ / "a.py", "print(1)\n");
  write_text(src_ / "sub" / "b.pdf", "pdf");
  write_text(src_ / "run.sh", "#!/bin/sh\n");
  write_text(src_ / "__pycache__" / "a.pyc", "x");
  write_text(src_ / ".DS_Store", "x");
  write_text(src_ / "sub" / "Thumbs.db", "x");
  fs::create_symlink("/etc", src_ / "outside");
  fs::create_symlink(src_ / "a.py", src_ / "link.py");
  chmod((src_ / "a.py").c_str(), 0444);
  chmod((src_ / "run.sh").c_str(), 0555);

  CopyResult r = copy_project(src_, parent_.string());
  EXPECT_EQ(r.path, parent_ / "Figures");
  // a.py, sub/b.pdf and run.sh count, with 9 + 3 + 10 = 22 bytes. The cache folder, the system
  // files and both links are left out without raising skipped.
  EXPECT_EQ(r.files, 3);
  EXPECT_EQ(r.bytes, 9 + 3 + 10);
  EXPECT_EQ(r.skipped, 0);
  struct stat st {};
  stat((r.path / "a.py").c_str(), &st);
  // Read-only modes gain the owner's write bit: 0444 becomes 0644, and 0555 becomes 0755 with its
  // execute bits kept.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  stat((r.path / "run.sh").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // symlink_status looks at the link itself. Plain fs::exists would follow it and miss a copied
  // link whose target is gone.
  for (const char* gone : {"__pycache__", ".DS_Store", "sub/Thumbs.db", "outside", "link.py"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(r.path / gone))) << gone;
  EXPECT_TRUE(fs::is_regular_file(r.path / "sub" / "b.pdf"));
}

TEST_F(ProjectCopy, TakesTheNextFreeName) {
  fs::create_directories(parent_ / "Figures");
  fs::create_directories(parent_ / "Figures 2");
  // This copy itself creates Figures 3, which is why the loop starts at 4. Once the names up to
  // Figures 99 are taken, the next copy is refused.
  EXPECT_EQ(copy_project(src_, parent_.string()).path, parent_ / "Figures 3");
  for (int n = 4; n <= 99; ++n) fs::create_directories(parent_ / ("Figures " + std::to_string(n)));
  EXPECT_EQ(code_of(parent_.string()), "project_copy_dest_invalid 目标位置已有太多同名文件夹");
}

TEST_F(ProjectCopy, RefusesBadParents) {
  // inner exists, so its refusal comes from its place inside the source and not from a missing
  // folder.
  fs::create_directories(src_ / "inner");
  write_text(root_ / "file.txt", "x");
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
  // Sets the length without writing data, so a file one byte over the limit is cheap to make. The
  // stream has its own block above so that it is closed by now.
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
  // Exactly MAX_BYTES is still accepted. measure is called instead of copy_project, so the bytes
  // are counted but not copied.
  EXPECT_EQ(measure(src_), std::make_pair(1LL, MAX_BYTES));
}

TEST_F(ProjectCopy, FileCountLimitIsInclusive) {
  fs::remove(src_ / "big.bin");
  // Each temporary stream creates an empty file and closes it at once, so open files do not pile
  // up.
  for (long long i = 0; i < MAX_FILES; ++i) std::ofstream(src_ / ("f" + std::to_string(i)));
  EXPECT_EQ(measure(src_).first, MAX_FILES);
  std::ofstream(src_ / "one-more");
  EXPECT_EQ(code_of(parent_.string()), "project_copy_too_large 项目文件夹太大，没有另存");
  EXPECT_TRUE(fs::is_empty(parent_));
}
