// The skill installer against the real skill tree beside the engine, in a
// home folder of the test's own.
#include "quorvel/aihosts/hostskills.h"

#include "quorvel/aihosts/testsupport.h"
#include "quorvel/base/testenv.h"

#include <gtest/gtest.h>

namespace quorvel::aihosts {
namespace {

namespace fs = std::filesystem;
using core::Json;

namespace hs = hostskills;

// Points HOME at the test's own folder before each test, so the installer's paths lead there and
// not into the real user's editors.
class Skills : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("HOME", home_.path().c_str(), 1); }
  fs::path copy(const std::string& rel = ".cursor/skills") const { return home_.path() / rel / hs::SKILL_NAME; }
  // Built with the fixture, before SetUp changes HOME, and destroyed after home_ because members
  // go in reverse order.
  quorvel::testing::SavedEnv saved_{{"HOME"}};
  testing::Home home_;
};

// The folder has no record file, so classify cannot tie it to this installer and reports modified.
// Forcing replaces it and gives updated, not written, since something was there before.
TEST_F(Skills, AForeignFolderIsKeptUntilForcedAndALinkOrFileNeverIsReplaced) {
  home_.write(".cursor/skills/quorvel-figure/SKILL.md", "someone else's\n");
  auto r = hs::install_skill("cursor");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.state, "modified");
  EXPECT_TRUE(r.skipped);
  EXPECT_EQ(home_.read(copy() / "SKILL.md"), "someone else's\n");
  EXPECT_EQ(hs::remove_skill("cursor").state, "modified");
  EXPECT_TRUE(fs::exists(copy() / "SKILL.md"));
  auto forced = hs::install_skill("cursor", true);
  EXPECT_EQ(forced.state, "updated");
  EXPECT_EQ(hs::skill_state("cursor"), "current");

  // A link and a plain file in the copy's place stay, even when forced.
  fs::create_directories(home_.path() / ".zcode/skills");
  // The test does not create elsewhere. classify looks at the link itself and not at its target,
  // so the answer is modified and not missing.
  fs::create_directory_symlink(home_.path() / "elsewhere", copy(".zcode/skills"));
  home_.write(".workbuddy/skills/quorvel-figure", "a file\n");
  for (const std::string host : {"zcode", "workbuddy"}) {
    SCOPED_TRACE(host);
    auto f = hs::install_skill(host, true);
    EXPECT_TRUE(f.ok);
    EXPECT_EQ(f.state, "modified");
  }
  EXPECT_TRUE(fs::is_symlink(copy(".zcode/skills")));
  EXPECT_EQ(home_.read(copy(".workbuddy/skills")), "a file\n");
}

TEST_F(Skills, AnEditedCopyIsModifiedAndAnOlderUnchangedOneIsStale) {
  ASSERT_EQ(hs::install_skill("cursor").state, "written");
  EXPECT_EQ(hs::skill_state("cursor"), "current");
  EXPECT_EQ(hs::install_skill("cursor").state, "skipped");

  // An unchanged copy of another release: content and record agree, the
  // source differs.
  home_.write(copy() / "SKILL.md", "older release\n");
  Json rec = core::parse_json(home_.read(copy() / hs::RECORD_FILE));
  // The digest can be stored inside the tree it describes because tree_sha256 leaves out the
  // root's record. The copy now agrees with its record but not with the source, which is what
  // stale means.
  rec["sha256"] = hs::tree_sha256(copy());
  home_.write(copy() / hs::RECORD_FILE, core::dump_json(rec));
  EXPECT_EQ(hs::skill_state("cursor"), "stale");
  EXPECT_EQ(hs::install_skill("cursor").state, "updated");
  EXPECT_EQ(hs::skill_state("cursor"), "current");

  // Here the record keeps its old digest, so the same kind of edit counts as the user's own change
  // and an unforced install leaves it.
  home_.write(copy() / "SKILL.md", "my notes\n");
  EXPECT_EQ(hs::skill_state("cursor"), "modified");
  EXPECT_EQ(hs::install_skill("cursor").state, "modified");
  EXPECT_EQ(home_.read(copy() / "SKILL.md"), "my notes\n");
}

TEST_F(Skills, TraeCopiesOnlyIntoTheEditorFoldersThatExist) {
  auto none = hs::install_skill("trae");
  EXPECT_EQ(none.state, "none");
  EXPECT_EQ(none.detail, "没找到这个编辑器的技能目录");
  // Only the editor folder is made; its skills folder is left for the installer to create.
  fs::create_directories(home_.path() / ".trae");
  auto one = hs::install_skill("trae");
  EXPECT_EQ(one.state, "written");
  EXPECT_EQ(one.detail, copy(".trae/skills").string());
  EXPECT_FALSE(fs::exists(home_.path() / ".trae-cn"));
  EXPECT_EQ(hs::install_skill("claude-desktop").state, "builtin");
  EXPECT_EQ(hs::skill_state("claude-desktop"), "builtin");
  // The record takes its version from brand::VERSION, so this literal has to change along with it.
  EXPECT_EQ(hs::installed_version("trae"), std::optional<std::string>("0.21.1"));
}

TEST_F(Skills, CachesAndTheRecordTakeNoPartInTheDigest) {
  fs::path t = home_.root() / "tree";
  home_.write(t / "a.txt", "A");
  home_.write(t / "sub/b.py", "B");
  const std::string base = hs::tree_sha256(t);
  home_.write(t / "__pycache__/b.cpython-311.pyc", "x");
  home_.write(t / "sub/__pycache__/c.pyc", "x");
  home_.write(t / "sub/d.pyc", "x");
  home_.write(t / hs::RECORD_FILE, "{}");
  EXPECT_EQ(hs::tree_sha256(t), base);
  home_.write(t / "sub" / hs::RECORD_FILE, "{}");  // only the root's record is left out
  EXPECT_NE(hs::tree_sha256(t), base);
  fs::remove(t / "sub" / hs::RECORD_FILE);
  // The nested record is removed first, so the link alone accounts for the difference. It enters
  // the digest as La.txt, its target text, and not as the content of a.txt.
  fs::create_symlink("a.txt", t / "link");
  EXPECT_NE(hs::tree_sha256(t), base);
}

TEST(SkillScript, ANameOutsideTheSetIsRefusedWithExitTwo) {
  testing::Home h;
  // The second case gives no name at all, which becomes an empty string and is refused by the same
  // check, before the skill source or Python is looked up.
  for (const auto& args : std::vector<std::vector<std::string>>{{"skill-script", "../x"}, {"skill-script"}}) {
    auto r = h.cli(args);
    EXPECT_EQ(r.status, 2);
    Json j = r.json();
    EXPECT_EQ(j["error_code"], "skill_script_unknown") << r.out;
    EXPECT_EQ(j["error"], "只认 prefs / handoff / update_check");
  }
}

}  // namespace
}  // namespace quorvel::aihosts
