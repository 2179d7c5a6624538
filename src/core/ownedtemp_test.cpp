#include "core/ownedtemp.h"

#include "core/testtemp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

namespace quorvel::core {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

TEST(OwnedTemp, OnlyFoldersWhoseOwnersAllEndedAreSwept) {
  const fs::path root = test_temp_dir("ownedtemp");
  auto mine = make_owned_dir(root, "quorvel-x-");
  ASSERT_TRUE(mine);
  EXPECT_EQ(fs::status(*mine).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(mine->filename().string().rfind("quorvel-x-" + std::to_string(::getpid()) + "-", 0), 0u) << *mine;
  EXPECT_FALSE(owners_gone(*mine, "quorvel-x-"));
  // Folders of a maker that ended (no such pid): alone, with a live process
  // added, with an ended one added, one others may enter, one of another
  // form or prefix, and a link to such a folder.
  auto make = [&](const std::string& name, const std::string& owners, unsigned mode = 0700) {
    const fs::path p = root / name;
    fs::create_directory(p);
    ::chmod(p.c_str(), mode);
    if (!owners.empty()) write(p / OWNERS_FILE, owners);
    write(p / "payload.bin", "data");
    return p;
  };
  const fs::path dead = make("quorvel-x-999999999-1-aaaaaa", "");
  const fs::path dead_both = make("quorvel-x-999999998-1-aaaaaa", "999999997 1 boot\n");
  const fs::path shared = make("quorvel-x-999999996-1-aaaaaa", "");
  ASSERT_TRUE(add_owner(shared, ::getpid()));
  const fs::path open = make("quorvel-x-999999995-1-aaaaaa", "", 0755);
  const fs::path odd = make("quorvel-x-nopid", "");
  const fs::path other = make("quorvel-y-999999994-1-aaaaaa", "");
  const fs::path target = make("elsewhere", "");
  fs::create_directory_symlink(target, root / "quorvel-x-999999993-1-link");
  EXPECT_EQ(sweep_owned_dirs(root, "quorvel-x-"), 2u);
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_FALSE(fs::exists(dead_both));
  for (const fs::path& kept : {*mine, shared, open, odd, other, target}) EXPECT_TRUE(fs::exists(kept)) << kept;
  EXPECT_TRUE(fs::is_symlink(root / "quorvel-x-999999993-1-link"));
  fs::remove_all(root);
}

// This process's scratch folder: one, private, named after the process, in
// the system's temporary folder; a sweep keeps it while the process lives,
// and it is made again when something removed it.
TEST(OwnedTemp, ThePrivateScratchFolderIsThisProcesssOwn) {
  const fs::path dir = private_temp_dir();
  EXPECT_EQ(private_temp_dir(), dir);
  EXPECT_EQ(dir.parent_path(), system_temp_dir());
  EXPECT_EQ(dir.filename().string().rfind(std::string(PRIVATE_TEMP_PREFIX) + std::to_string(::getpid()) + "-", 0), 0u);
  struct stat st {};
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  write(dir / "work", "x");
  sweep_private_temp_dirs();
  EXPECT_TRUE(fs::exists(dir / "work"));
  fs::remove_all(dir);
  const fs::path again = private_temp_dir();
  EXPECT_TRUE(fs::is_directory(again));
  EXPECT_NE(again, dir);
}

}  // namespace
}  // namespace quorvel::core
