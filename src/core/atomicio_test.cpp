/*
 * Runs the atomic writer, the orphan sweep and the file readers against real files, with a fresh
 * folder for each test. Most write tests check three things together: the content under the
 * target's name, the error code, and that no ".tmp" name is left. Cases that need a process of
 * their own, a file-size limit and a killed writer, fork a child and judge it by its exit and by
 * what it left in the shared folder. Ages are set by changing file times, so no test waits for
 * them.
 */
#include "core/atomicio.h"
#include "core/threadcache.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>

using namespace quorvel::atomicio;
namespace fs = std::filesystem;

namespace {

class AtomicIo : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and the test's name keep apart runs that go on at the same time; what an earlier run
    // with the same pid left is cleared first.
    dir_ = fs::temp_directory_path() / ("qatomic-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    // Gives the owner access again in case a test took it away, since the removal needs it. Errors
    // go into ec, so cleaning up does not fail a test.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }
  // Lists dir_ alone, not its subfolders. A temporary file lies beside its target, so this sees
  // those of targets directly in dir_.
  std::vector<std::string> tmp_files() {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir_))
      if (e.path().extension() == ".tmp") out.push_back(e.path().filename());
    return out;
  }
  // lutimes changes a symbolic link's own time rather than that of the file it points to. The
  // sweep uses lstat, so SweepAgeRules needs the link itself to be old.
  void set_age(const fs::path& p, double seconds) {
    struct timeval tv[2];
    double t = ::time(nullptr) - seconds;
    tv[0].tv_sec = tv[1].tv_sec = static_cast<time_t>(t);
    tv[0].tv_usec = tv[1].tv_usec = 0;
    ::lutimes(p.c_str(), tv);
  }
  fs::path dir_;
};

}  // namespace

TEST_F(AtomicIo, WritesIntoMissingFoldersAndReplaces) {
  fs::path target = dir_ / "a" / "b" / "doc.json";
  std::string rev = write_json(target, Json{{"k", "值"}, {"n", 1.5}});
  // Pins the stored form: a space after colon and comma, and the non-ASCII value written as
  // itself.
  EXPECT_EQ(read_file(target), "{\"k\": \"值\", \"n\": 1.5}");
  EXPECT_EQ(rev, revision_of(read_file(target)));
  write_bytes(target, "new");
  EXPECT_EQ(read_file(target), "new");
  EXPECT_TRUE(tmp_files().empty());
}

TEST_F(AtomicIo, AWriteIntoAnExistingFolderOnlyNeverMakesAFolderThatIsGone) {
  // A project folder moved away: a late write of one of its files fails
  // and brings nothing back where it was.
  const fs::path gone = dir_ / "project";
  // Both entry points are tried, as write_json has to hand the Folder choice on to write_bytes.
  for (const auto& write : std::vector<std::function<void()>>{
           [&] { write_bytes(gone / "plot.py", "x", std::nullopt, true, Folder::Existing); },
           [&] { write_json(gone / "quorvel_registry.json", Json::object(), 1, true, Folder::Existing); }}) {
    try {
      write();
      FAIL();
    } catch (const AtomicWriteError& e) {
      // write_failed and not mkdir_failed: no folder is attempted, so opening the temporary file
      // is the first step to meet the missing one.
      EXPECT_EQ(e.code(), "write_failed");
      EXPECT_EQ(e.cause_errno(), ENOENT);
    }
    // symlink_status does not follow links, so even a dangling link at this path would count as
    // something brought back.
    EXPECT_FALSE(fs::exists(fs::symlink_status(gone)));
  }
  fs::create_directories(gone);
  write_bytes(gone / "plot.py", "y", std::nullopt, true, Folder::Existing);
  EXPECT_EQ(read_file(gone / "plot.py"), "y");
}

TEST_F(AtomicIo, NonFiniteRefusedBeforeTouchingTheDisk) {
  fs::path target = dir_ / "doc.json";
  write_bytes(target, "old");
  try {
    // The NaN sits inside an array, so the check has to reach nested values. dumps_json throws
    // before write_bytes is called, which is why the old content is still there below.
    write_json(target, Json{{"x", Json::array({1, NAN})}});
    FAIL();
  } catch (const AtomicWriteError& e) {
    EXPECT_EQ(e.code(), "non_finite_number");
    EXPECT_EQ(e.status(), 400);
    // The serialiser knows no target, so the error carries its placeholder path.
    EXPECT_EQ(e.path(), ".");
    EXPECT_FALSE(e.as_payload().contains("path"));
  }
  EXPECT_EQ(read_file(target), "old");
  EXPECT_TRUE(tmp_files().empty());
}

TEST_F(AtomicIo, FailedRenameLeavesTargetAndNoTemporary) {
  // A folder in the target's place makes the rename fail.
  fs::path target = dir_ / "taken";
  // rename does not put a file over a folder. The inner folder lets the test see that the contents
  // survived as well.
  fs::create_directories(target / "inner");
  try {
    write_bytes(target, "x");
    FAIL();
  } catch (const AtomicWriteError& e) {
    EXPECT_EQ(e.code(), "replace_failed");
    // rfind from position 0 is a prefix test; the system's own error text follows and is not
    // compared.
    EXPECT_EQ(e.message().rfind("替换失败：", 0), 0u);
  }
  EXPECT_TRUE(fs::is_directory(target / "inner"));
  EXPECT_TRUE(tmp_files().empty());
}

// Past the file-size limit (with SIGXFSZ ignored, as the engine does) a
// write fails as on a full disk: disk_full, 507, the old file whole and no
// temporary file left.
TEST_F(AtomicIo, AWritePastTheFileSizeLimitIsAFullDisk) {
  fs::path target = dir_ / "doc.json";
  write_bytes(target, "old content");
  // The limit holds for a whole process and, once lowered, may not be raised again, so a child
  // takes it. It leaves by _exit, which keeps it from running TearDown and deleting the folder the
  // parent still needs.
  pid_t child = fork();
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    // 20000 bytes do not fit in 4096: the kernel accepts the part below the limit, and the next
    // write in append's loop fails with EFBIG.
    limit.rlim_cur = limit.rlim_max = 4096;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // The exit status tells the outcomes apart: 0 for the expected error, 1 when the write did not
    // fail, 2 when the error had other details.
    int status = 1;
    try {
      write_bytes(target, std::string(20000, 'x'));
    } catch (const AtomicWriteError& e) {
      status = e.code() == "disk_full" && e.status() == 507 && e.cause_errno() == EFBIG &&
                       e.params()["error"] == std::string(std::strerror(EFBIG))
                   ? 0
                   : 2;
    }
    ::_exit(status);
  }
  int st;
  waitpid(child, &st, 0);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_EQ(read_file(target), "old content");
  EXPECT_TRUE(tmp_files().empty());
}

TEST_F(AtomicIo, UncreatableFolderIsMkdirFailed) {
  // A plain file stands where a folder is needed, so the folder cannot be made.
  write_bytes(dir_ / "file", "x");
  try {
    write_bytes(dir_ / "file" / "sub" / "doc", "x");
    FAIL();
  } catch (const AtomicWriteError& e) {
    EXPECT_EQ(e.code(), "mkdir_failed");
  }
}

TEST_F(AtomicIo, AReplacedFileReleasedLaterLeavesNoNameBehind) {
  const fs::path target = dir_ / "state.json";
  const fs::path other = dir_ / "other-link";
  write_bytes(target, "old");
  // This extra name keeps the first file's inode reachable, so its link count can be read at the
  // end.
  fs::create_hard_link(target, other);  // the old file still has a name of its own
  // The second round replaces the file that the first one published, so the release is exercised
  // on two different old files.
  for (const char* bytes : {"new", "newer"}) {
    StagedWrite w(target, bytes, true);
    w.release_replaced_later();
    w.publish();
    EXPECT_EQ(read_file(target), bytes);
  }
  {
    // With no target to link, rename_over clears its retired name and goes on. Publishing unsynced
    // takes the same path through rename_over.
    StagedWrite fresh(dir_ / "first.json", "first");  // nothing to replace
    fresh.release_replaced_later();
    fresh.publish_unsynced();
  }
  EXPECT_EQ(read_file(dir_ / "first.json"), "first");
  // A folder in the target's place: the rename fails and takes its link along.
  fs::create_directories(dir_ / "taken" / "inner");
  StagedWrite refused(dir_ / "taken", "x");
  refused.release_replaced_later();
  EXPECT_THROW(refused.publish(), AtomicWriteError);
  // The old names are removed on another thread, so counting files or links before this wait could
  // fail by chance.
  ASSERT_TRUE(quorvel::core::wait_for_releases(30));
  EXPECT_TRUE(tmp_files().empty());
  EXPECT_EQ(read_file(other), "old");
  struct stat st;
  ASSERT_EQ(::stat(other.c_str(), &st), 0);
  // Of the old file's names, the rename took "state.json" and the release took the temporary link,
  // which leaves "other-link". A count of 2 would mean a retired link was forgotten.
  EXPECT_EQ(st.st_nlink, 1u);
}

// Data given in pieces: published, the target holds them in order; a write
// destroyed unpublished leaves no temporary file.
TEST_F(AtomicIo, AStagedWriteTakesItsDataInPieces) {
  const fs::path target = dir_ / "slot.json";
  write_bytes(target, "old");
  {
    StagedWrite w(target);
    // The empty piece checks that append accepts no data and leaves the order of the others alone.
    for (const char* piece : {"{\"a\": ", "", "[1, 2]", "}"}) w.append(piece);
    w.start_writeback();
    // The bytes are all written by now, yet the target's name still leads to the old file until
    // publish().
    EXPECT_EQ(read_file(target), "old");
    w.publish();
  }
  EXPECT_EQ(read_file(target), "{\"a\": [1, 2]}");
  {
    StagedWrite abandoned(target);
    abandoned.append("half");
    // Shows that the temporary file did exist, so its absence after the block is the destructor's
    // work.
    EXPECT_EQ(tmp_files().size(), 1u);
  }
  EXPECT_TRUE(tmp_files().empty());
  EXPECT_EQ(read_file(target), "{\"a\": [1, 2]}");
}

TEST_F(AtomicIo, ModeIsKeptOnTheNewFile) {
  fs::path target = dir_ / "script.py";
  // The temporary file is created with 0666 at most, so execute bits on the target can come only
  // from set_mode.
  write_bytes(target, "print(1)", 0755);
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(AtomicIo, TemporaryNamesCountUpAndMatchTheOrphanPattern) {
  fs::path a = next_tmp_path(dir_ / "x.json");
  fs::path b = next_tmp_path(dir_ / "other");
  auto na = a.filename().string(), nb = b.filename().string();
  std::string pid = std::to_string(getpid());
  EXPECT_EQ(na.rfind("x.json." + pid + ".", 0), 0u);
  // stol stops at the first character that is no digit, so the ".tmp" after the number does no
  // harm.
  long sa = std::stol(na.substr(("x.json." + pid + ".").size()));
  long sb = std::stol(nb.substr(("other." + pid + ".").size()));
  // The counter is one for the process and not one per target, so names for two different targets
  // still follow each other.
  EXPECT_EQ(sb, sa + 1);
  EXPECT_EQ(orphan_pid(na), getpid());
  EXPECT_FALSE(orphan_pid("x.123.tmp").has_value());
  EXPECT_FALSE(orphan_pid(".1.2.tmp").has_value());
  EXPECT_TRUE(orphan_pid("a.1.2.tmp").has_value());
  // The writer's pid is the second number from the end; a name with a line
  // break, numbers with anything else in them, or another ending are not
  // such files.
  const std::pair<std::string, std::optional<long>> names[] = {
      {"a.12.3.tmp", 12},
      {"x.5.007.3.tmp", 7},
      {"a b.0.0.tmp", 0},
      {"..1.2.tmp", 1},
      {"a.1.2.3.tmp", 2},
      {"layout-sessions.json.1.2.tmp", 1},
      {"a.99999999999999999999.1.tmp", -1},
      {"a.1.2.tmp.bak", std::nullopt},
      {"a.1.2.TMP", std::nullopt},
      {"a.1..tmp", std::nullopt},
      {"a..2.tmp", std::nullopt},
      {"a.1a.2.tmp", std::nullopt},
      {"a.-1.2.tmp", std::nullopt},
      {"a\n.1.2.tmp", std::nullopt},
      {"a\r.1.2.tmp", std::nullopt},
      {"1.2.tmp", std::nullopt},
      {".tmp", std::nullopt},
      {"", std::nullopt},
  };
  // In "x.5.007.3.tmp" the run before the sequence number is 007, read as decimal 7, and the 5
  // belongs to the stem. The 20-digit run fits the pattern but not a long, hence -1 instead of
  // nothing.
  for (const auto& [name, pid] : names) EXPECT_EQ(orphan_pid(name), pid) << name;
}

TEST_F(AtomicIo, RevisionsDependOnlyOnBytes) {
  EXPECT_EQ(revision_of(""), "e3b0c44298fc1c149afbf4c8996fb924");
  write_bytes(dir_ / "f", "same");
  // Changes the modification time alone; the revision below must not notice.
  set_age(dir_ / "f", 5000);
  EXPECT_EQ(content_revision(dir_ / "f"), revision_of("same"));
  EXPECT_FALSE(content_revision(dir_ / "missing").has_value());
  EXPECT_FALSE(existing_revision(dir_ / "missing").has_value());
}

TEST_F(AtomicIo, UnreadableFileRaisesForConflictCheck) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  write_bytes(dir_ / "f", "x");
  // Without read permission the open fails with EACCES, which is not one of the errno values that
  // existing_revision takes for a missing file.
  chmod((dir_ / "f").c_str(), 0);
  EXPECT_THROW(existing_revision(dir_ / "f"), std::system_error);
  EXPECT_FALSE(content_revision(dir_ / "f").has_value());
}

// A writer killed between writing its temporary file and the rename leaves
// the old file whole; the sweep removes the leftover once the writer is
// dead and the file is old enough.
TEST_F(AtomicIo, KilledWriterLeavesOldFileAndAnOrphanThatTheSweepRemoves) {
  fs::path target = dir_ / "doc.json";
  write_bytes(target, "old content");
  pid_t child = fork();
  if (child == 0) {
    // The child does the first half of a write by hand, so the name carries the child's pid and no
    // StagedWrite is there to clean up.
    fs::path tmp = next_tmp_path(target);
    // The unnamed stream is destroyed at the end of the statement, so the bytes are in the file
    // before the kill.
    std::ofstream(tmp) << "half";
    raise(SIGKILL);
  }
  int st;
  // Also collects the child, so its pid no longer belongs to a process when the sweep asks.
  waitpid(child, &st, 0);
  ASSERT_TRUE(WIFSIGNALED(st));
  EXPECT_EQ(read_file(target), "old content");
  auto tmps = tmp_files();
  ASSERT_EQ(tmps.size(), 1u);
  EXPECT_EQ(orphan_pid(tmps[0]), child);
  EXPECT_TRUE(reap_orphan_tmps(dir_).empty());  // too young
  // 7200 seconds lies between the least age of 3600 and the day after which the writer no longer
  // matters, so the removal below depends on the writer being dead.
  set_age(dir_ / tmps[0], 7200);
  EXPECT_EQ(reap_orphan_tmps(dir_), tmps);
  EXPECT_TRUE(tmp_files().empty());
}

TEST_F(AtomicIo, SweepAgeRules) {
  auto make = [&](const std::string& name, double age) {
    std::ofstream(dir_ / name) << "x";
    set_age(dir_ / name, age);
  };
  std::string me = std::to_string(getpid());
  // The names with 999999 stand for a dead writer, which holds as long as no process has that pid.
  // This one is turned away by its age before the question comes up.
  make("young.999999.1.tmp", 1800);        // 30 minutes: kept whatever the writer
  make("live." + me + ".1.tmp", 7200);     // 2 hours, live writer: kept
  make("dead.999999.1.tmp", 7200);         // 2 hours, dead writer: removed
  make("old." + me + ".2.tmp", 90000);     // 25 hours: removed even if alive
  make("nomatch.123.tmp", 90000);          // one run of digits: never matches
  // Old enough and rightly named, but the sweep runs without its folders option, so it must stay.
  fs::create_directories(dir_ / "folder.1.2.tmp");
  set_age(dir_ / "folder.1.2.tmp", 90000);
  // The link's own name matches and its own time is old; being a link is what saves it.
  fs::create_symlink(dir_ / "nomatch.123.tmp", dir_ / "link.1.2.tmp");
  set_age(dir_ / "link.1.2.tmp", 90000);
  auto removed = reap_orphan_tmps(dir_);
  // readdir promises no order, so the names are sorted before they are compared.
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{"dead.999999.1.tmp", "old." + me + ".2.tmp"}));
  EXPECT_TRUE(fs::exists(dir_ / "young.999999.1.tmp"));
  EXPECT_TRUE(fs::exists(dir_ / ("live." + me + ".1.tmp")));
  EXPECT_TRUE(fs::is_directory(dir_ / "folder.1.2.tmp"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.1.2.tmp"));
  EXPECT_TRUE(reap_orphan_tmps(dir_ / "missing").empty());
}

TEST_F(AtomicIo, PublishMovesAWrittenFile) {
  // The name does not have the writer's ".tmp" form: publish_file accepts any path as its source.
  fs::path tmp = dir_ / "out.pdf.partial";
  std::ofstream(tmp) << "%PDF";
  publish_file(tmp, dir_ / "out.pdf");
  EXPECT_EQ(read_file(dir_ / "out.pdf"), "%PDF");
  EXPECT_FALSE(fs::exists(tmp));
  try {
    // The destination's folder exists, so opening the missing source is the first step to fail.
    publish_file(dir_ / "gone", dir_ / "x.pdf");
    FAIL();
  } catch (const AtomicWriteError& e) {
    EXPECT_EQ(e.code(), "write_failed");
  }
}

TEST_F(AtomicIo, ReadFileGivesEveryByteWhateverTheReportedSize) {
  // A file larger than one read buffer, one that is empty, and a file whose
  // reported size is 0 although it has content.
  std::string big(200003, '\0');
  // The pattern repeats every 251 bytes, and 65536 is no multiple of that (25 are left over), so a
  // buffer's worth of bytes lost or swapped would show.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) % 251);
  fs::path p = dir_ / "big.bin";
  std::ofstream(p, std::ios::binary).write(big.data(), static_cast<std::streamsize>(big.size()));
  EXPECT_EQ(read_file(p), big);
  std::ofstream(dir_ / "empty.bin").close();
  EXPECT_EQ(read_file(dir_ / "empty.bin"), "");
  // The file with a reported size of 0: nothing is reserved up front, and the whole text arrives
  // through the fixed buffer.
  EXPECT_NE(read_file("/proc/self/status").find("Pid:"), std::string::npos);
  EXPECT_THROW(read_file(dir_ / "missing.bin"), std::system_error);
}

TEST_F(AtomicIo, ReadFileTellsWhetherItReadARegularFile) {
  fs::path p = dir_ / "plain.bin";
  std::ofstream(p, std::ios::binary) << "abc";
  fs::create_symlink(p, dir_ / "link.bin");
  struct Case {
    fs::path path;
    std::string bytes;
    bool regular;
  };
  // The link is followed, so it reports the regular file behind it. /dev/null is a device and ends
  // at the first read.
  const std::vector<Case> cases = {{p, "abc", true}, {dir_ / "link.bin", "abc", true}, {"/dev/null", "", false}};
  for (const Case& c : cases) {
    // Starts as the opposite of the expected answer, so the check passes only if read_file sets
    // it.
    bool regular = !c.regular;
    EXPECT_EQ(read_file(c.path, regular), c.bytes) << c.path;
    EXPECT_EQ(regular, c.regular) << c.path;
  }
}
