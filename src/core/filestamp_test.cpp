#include "core/filestamp.h"

#include "core/hashing.h"
#include "core/testtemp.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

using namespace quorvel::core;

namespace {

void write(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Puts back the access and modification times a stat had, to the
// nanosecond, as `touch -r` with that file as reference does.
void keep_times(const std::filesystem::path& p, const struct stat& st) {
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

struct stat stat_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st;
}

}  // namespace

// What a file holds is its stamp while that stands for the bytes, else its
// bytes: an edit that keeps the size and the modification time is a change,
// a stamp moved over the same bytes is not, and a stamp whose times have not
// settled never stands for the bytes.
TEST(FileStamp, AFileChangedIsItsStampAndContentWhenTheStampMoved) {
  const auto dir = test_temp_dir("filestamp");
  const auto file = dir / "paper_style.py";
  const std::string a = "LABEL = 'style A'\n", b = "LABEL = 'style B'\n";
  ASSERT_EQ(a.size(), b.size());
  struct Case {
    const char* name;
    double settle;
    std::string then;  // what the file holds afterwards
    bool keep_times;   // its modification time put back
    Content verdict;
  };
  const Case cases[] = {
      {"untouched", 0, a, false, Content::same},
      {"rewritten with the same bytes", 0, a, true, Content::same},
      {"edited, size and modification time kept", 0, b, true, Content::changed},
      {"edited, stamp not yet settled", 3600, b, true, Content::changed},
      {"plain edit", 0, b, false, Content::changed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(file, a);
    auto seen = see_content(file, c.settle);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->sha256, sha256_hex(a));
    EXPECT_EQ(seen->trusted.has_value(), c.settle == 0);
    const struct stat before = stat_of(file);
    if (c.then != a || c.keep_times) {
      write(file, c.then);
      if (c.keep_times) keep_times(file, before);
    }
    const struct stat after = stat_of(file);
    if (c.keep_times) {
      EXPECT_EQ(after.st_size, before.st_size);
      EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    }
    EXPECT_EQ(compare_content(file, *seen, c.settle), c.verdict);
    // The record now holds what the file holds, trusted once settled.
    EXPECT_EQ(seen->sha256, sha256_hex(c.then));
    EXPECT_EQ(seen->trusted, c.settle == 0 ? std::optional<FileStamp>(file_stamp(after)) : std::nullopt);
    EXPECT_EQ(compare_content(file, *seen, c.settle), Content::same);
  }
  // Without a trusted stamp the bytes decide, even under the same stamp.
  SeenContent untrusted{sha256_hex("other bytes"), std::nullopt};
  EXPECT_EQ(compare_content(file, untrusted, 3600), Content::changed);
  EXPECT_EQ(untrusted.sha256, sha256_hex(b));
  // A trusted stamp is the bytes: they are not read while it holds.
  SeenContent stale{sha256_hex("something else"), stamp_of(file)};
  EXPECT_EQ(compare_content(file, stale, 0), Content::same);
  // Gone: nothing to compare, and the record stays as it was.
  std::filesystem::remove(file);
  SeenContent kept{sha256_hex(a), std::nullopt};
  EXPECT_EQ(compare_content(file, kept, 0), Content::unreadable);
  EXPECT_EQ(kept, (SeenContent{sha256_hex(a), std::nullopt}));
  EXPECT_FALSE(see_content(file));
  EXPECT_FALSE(stamp_of(file));
  // A named pipe called like a script is stamped but never read (a read
  // would wait for a writer).
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_TRUE(stamp_of(file));
  EXPECT_FALSE(see_content(file));
  EXPECT_EQ(compare_content(file, kept, 0), Content::unreadable);
}
