// A command run outside the sandbox that an engine left without its end
// line: the backup of the scripts on disk (its modes, a damaged copy is no
// backup), the scripts the interrupted list names, and an undo that puts
// exactly those back and answers rolled_back only when it did.
#include "quorvel/base/testenv.h"
#include "quorvel/repair/fixtools/audit.h"
#include "quorvel/repair/fixtools/base.h"
#include "quorvel/repair/fixtools/scriptbackup.h"
#include "quorvel/repair/fixtools/snapshots.h"
#include "quorvel/repair/interrupted.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace {

using namespace quorvel;
using core::Json;
namespace fs = std::filesystem;
namespace backup = fixtools::scriptbackup;

// A file that cannot be opened gives an empty string, so a match with non-empty text also proves
// that the file exists.
std::string backup_bytes_of(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Replaces what the file held and creates the folders above it. The stream is a temporary, closed
// when the statement ends, so the bytes can be read back at once.
void backup_test_write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The permission bits alone, without the file type; 0 stands for a path that cannot be read, which
// no expected mode here equals.
unsigned backup_test_mode(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// Starts each test with two scripts, a snapshot and a lone start record. The backup is left to the
// tests, as one case needs it absent. The members are public because the case table's lambdas
// reach them through a reference to this class.
class InterruptedOutside : public quorvel::testing::TempFolders {
 public:
  void SetUp() override {
    TempFolders::SetUp();
    project_ = fs::weakly_canonical(root_ / "project");
    backup_test_write(project_ / "a.py", "print('a')\n");
    backup_test_write(project_ / "sub" / "b.py", "print('b')\n");
    ::chmod((project_ / "a.py").c_str(), 0750);
    log_ = root_ / "audit.jsonl";
    fixtools::FixContext::Init init;
    init.session_id = SESSION;
    init.project_root = project_;
    auto ctx = fixtools::FixContext::for_fix_session(init);
    // Taken while both scripts are still unchanged, and before the record, which has to carry its
    // id.
    snapshot_ = *fixtools::snapshots::take(*ctx, "run_command", {});
    fixtools::AuditRecord r;
    r.session = SESSION;
    // Session and step together name the command: `folder()` and `undo()` repeat this 4 and must
    // change with it.
    r.step = 4;
    r.tool = "run_command";
    r.tier = "user_env";
    r.args = Json{{"argv", "rm a.py"}};
    r.approved_by = "user";
    r.result = Json{{"ok", true}, {"code", "started"}, {"summary", "command started"}};
    r.snapshot = snapshot_;
    r.sandbox = "outside";
    r.command_tier = 2;
    // No record with an end phase follows, which is what leaves the command open.
    r.phase = "start";
    r.project = project_.string();
    fixtools::AuditLog(log_).record(r);
  }
  // The project's scripts as the command found them.
  void back_up() {
    ASSERT_TRUE(backup::write(folder(), project_,
                              {{project_ / "a.py", "a.py", backup_bytes_of(project_ / "a.py"), 0750},
                               {project_ / "sub" / "b.py", "sub/b.py", backup_bytes_of(project_ / "sub" / "b.py"), 0644}}));
  }
  fs::path folder() const { return backup::folder(SESSION, 4); }
  // The empty set says that no session is live; with SESSION in it the command would not be
  // listed.
  std::vector<Json> listed() const { return interrupted::list(project_, {}, log_); }
  Json undo() const { return interrupted::settle(project_, {}, SESSION, 4, true, log_); }

  static constexpr const char* SESSION = "fx_outside";
  fs::path project_, log_;
  std::string snapshot_;
};

TEST_F(InterruptedOutside, TheBackupIsPrivateOnDiskAndADamagedCopyIsNoBackup) {
  back_up();
  EXPECT_EQ(backup_test_mode(folder()), 0700u);
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(folder())) {
    // The copies are 0600 even for a script of 0750, so the mode checked below has to come from
    // what the backup recorded.
    EXPECT_EQ(backup_test_mode(e.path()), 0600u) << e.path();
    ++files;
  }
  EXPECT_EQ(files, 3u);  // two scripts and the manifest
  const auto read = backup::read(folder());
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[0].bytes, "print('a')\n");
  EXPECT_EQ((*read)[0].mode, 0750u);
  EXPECT_TRUE(backup::differing(*read).empty());

  // Both texts are 11 bytes long and differ in one letter, so a check of sizes alone would not
  // notice the damage.
  backup_test_write(folder() / "0001.bak", "print('A')\n");
  EXPECT_FALSE(backup::read(folder()));
}

TEST_F(InterruptedOutside, UndoPutsBackExactlyTheScriptsTheCommandDeletedOrChanged) {
  back_up();
  fs::remove(project_ / "a.py");
  backup_test_write(project_ / "c.py", "new\n");  // not a script it backed up
  const auto found = listed();
  ASSERT_EQ(found.size(), 1u);
  // `sub/b.py` is backed up but unchanged: one name is listed while the count stays 2.
  EXPECT_EQ(found[0]["scripts"], Json::array({"a.py"}));
  EXPECT_EQ(found[0]["scripts_backed_up"], 2);

  const Json done = undo();
  EXPECT_EQ(done["ok"], true) << done.dump();
  EXPECT_EQ(done["code"], "rolled_back");
  EXPECT_NE(done["text"].get<std::string>().find("Scripts put back: a.py."), std::string::npos) << done.dump();
  EXPECT_EQ(backup_bytes_of(project_ / "a.py"), "print('a')\n");
  EXPECT_EQ(backup_test_mode(project_ / "a.py"), 0750u);
  EXPECT_EQ(backup_bytes_of(project_ / "c.py"), "new\n");
  EXPECT_FALSE(fs::exists(folder()));
  EXPECT_TRUE(listed().empty());
}

// Whatever keeps a script from going back, the answer is not rolled_back
// and the command stays open to be tried again.
TEST_F(InterruptedOutside, AnUndoThatCannotPutTheScriptsBackSaysSoAndKeepsTheCommandOpen) {
  struct Case {
    const char* name;
    std::function<void(InterruptedOutside&)> arrange;
    const char* code;
    Json scripts;
  };
  const std::vector<Case> cases = {
      {"no backup", [](InterruptedOutside& t) { fs::remove(t.project_ / "a.py"); }, "scripts_backup_missing", nullptr},
      {"damaged backup",
       [](InterruptedOutside& t) {
         t.back_up();
         fs::remove(t.project_ / "a.py");
         backup_test_write(t.folder() / "0002.bak", "x");
       },
       "scripts_backup_missing", nullptr},
      {"folder replaced by a file",
       [](InterruptedOutside& t) {
         t.back_up();
         // With a plain file where its folder was, `sub/b.py` cannot be written back. The backup
         // itself is whole, so the list can still name the script, and `a.py`, untouched, is not
         // named.
         fs::remove_all(t.project_ / "sub");
         backup_test_write(t.project_ / "sub", "not a folder");
       },
       "scripts_restore_failed", Json::array({"sub/b.py"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives every case a fresh project and log. The first pass drops what the framework set up;
    // the last setup is left to the framework's own teardown.
    TearDown();
    SetUp();
    c.arrange(*this);
    const auto before = listed();
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(before[0]["scripts"], c.scripts);
    const Json done = undo();
    EXPECT_EQ(done["ok"], false) << done.dump();
    EXPECT_EQ(done["code"], c.code);
    // Still listed after the failed undo, so no answer that closes the command was logged.
    EXPECT_EQ(listed().size(), 1u);
  }
}

}  // namespace
