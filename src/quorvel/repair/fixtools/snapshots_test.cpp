// Snapshots and rollback with real pip against a loopback wheel index: a
// venv made in the test, installs and an upgrade after the snapshot, the
// rollback that removes and reinstalls by difference and restores the
// settings exactly; the executors under the environment's lease; the
// bounds of the snapshot folder and of snapshot ids.
#include "quorvel/base/config.h"
#include "quorvel/base/testenv.h"
#include "quorvel/deprepair/pipindex_testsupport.h"
#include "quorvel/repair/fixtools/executors.h"
#include "quorvel/repair/fixtools/snapshots.h"
#include "quorvel/workers/pool/envlease.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using namespace quorvel;
using namespace quorvel::fixtools;
using core::Json;
namespace fs = std::filesystem;

// Fixture that gives each test a fresh context for the project folder under root_. The session id
// fx_snap set here is also the folder name the tests look for under cache/fix_snapshots and
// cache/fix_snapshot_files, so a new id has to be changed in those paths too.
class Snapshots : public quorvel::testing::TempFolders {
 protected:
  void SetUp() override {
    // The base set-up comes first, since the project path on the next line is built from root_.
    TempFolders::SetUp();
    project_ = root_ / "project";
    fs::create_directories(project_);
    FixContext::Init init;
    init.session_id = "fx_snap";
    init.project_root = project_;
    init.home = root_;
    ctx_ = FixContext::for_fix_session(init);
  }
  fs::path project_;
  std::shared_ptr<FixContext> ctx_;
};

// Walks one full round with real installs: state A (qvdemo 1.0, policy safe, no workdir),
// snapshot, state B (qvdemo 2.0, qvextra, policy native, a workdir), rollback, then a look at
// packages and settings themselves rather than at the report alone.
TEST_F(Snapshots, ARollbackAfterInstallsRemovesTheNewPackageReinstallsTheOldVersionAndRestoresSettings) {
  quorvel::testing::PipIndex index(root_ / "index");
  index.add_wheel({"qvdemo", "1.0", "qvdemo", "V = 1\n"});
  index.add_wheel({"qvdemo", "2.0", "qvdemo", "V = 2\n"});
  index.add_wheel({"qvextra", "1.0", "qvextra", ""});
  quorvel::testing::PipEnvScope pip({{"PIP_INDEX_URL", index.simple_url()},
                                     {"QUORVEL_PYPI_DEFAULT_INDEX", index.simple_url()}});
  const std::string python = quorvel::testing::make_venv(root_ / "venv");
  // Environments are known to the context by id. env_unknown is passed to take() below without
  // being registered here, and the snapshot is expected to leave it out instead of failing.
  ctx_->environments["env_a"] = python;
  ASSERT_EQ(executors::run_installer(*ctx_, python, {"qvdemo==1.0"})["ok"], true);
  // Only execution_policy is set before the snapshot. The workdir key stays absent on purpose, so
  // that the rollback has a key to remove and not merely a value to change back.
  config::set_project_settings(project_.string(), Json{{"execution_policy", {{"mode", "safe"}}}});

  // An earlier verification has to be present before the rollback; without it the later check that
  // the rollback clears it would pass for a context that never had one.
  ctx_->verification = Json{{"ok", true}};
  const auto id = snapshots::take(*ctx_, "install_packages", {"env_a", "env_unknown"});
  ASSERT_TRUE(id);
  EXPECT_EQ(ctx_->call_meta["snapshot"], *id);
  const Json doc = *snapshots::load(*ctx_, *id);
  EXPECT_EQ(doc["envs"]["env_a"]["packages"]["qvdemo"], "1.0");
  EXPECT_FALSE(doc["envs"]["env_a"]["packages"].contains("qvextra"));
  EXPECT_EQ(doc["envs"]["env_a"]["freeze_available"], true);
  EXPECT_FALSE(doc["envs"].contains("env_unknown"));
  // A settings key the project does not have is recorded as null. That null is what tells the
  // rollback to delete the key, which the contains() check further down tells apart from writing a
  // null value back.
  EXPECT_TRUE(doc["settings"]["workdir"].is_null());
  EXPECT_TRUE(fs::exists(config::data_dir() / "cache" / "fix_snapshots" / "fx_snap" / (*id + ".json")));

  // Forward changes: an upgrade, a new package, pip-like tools, settings.
  ASSERT_EQ(executors::run_installer(*ctx_, python, {"qvdemo==2.0", "qvextra"})["ok"], true);
  config::set_project_settings(project_.string(), Json{{"execution_policy", {{"mode", "native"}}}, {"workdir", {{"mode", "project_root"}}}});
  bool workdir_told = false;
  // The callback holds a reference to a local variable while the context is a member of the
  // fixture, so nothing may change the workdir through this context after the test body ends.
  ctx_->on_workdir_changed = [&] { workdir_told = true; };

  const auto r = run_tool(snapshots::rollback_tool(), *ctx_, {{"snapshot", *id}});
  ASSERT_FALSE(r.is_error) << r.content;
  // The whole text is compared, which fixes the order as well as the wording: settings, then
  // packages removed, then packages restored. qvextra is missing from the snapshot and is removed;
  // qvdemo went from 1.0 to 2.0 and is restored at 1.0.
  EXPECT_EQ(r.content, "Rolled back to " + *id +
                           ":\nproject settings restored to the state of the snapshot\nenvironment env_a: removed "
                           "qvextra\nenvironment env_a: restored qvdemo==1.0");
  EXPECT_TRUE(ctx_->verification.is_null());
  const Json settings = config::project_settings(project_.string());
  EXPECT_EQ(settings["execution_policy"], (Json{{"mode", "safe"}}));
  EXPECT_FALSE(settings.contains("workdir")) << settings.dump();
  EXPECT_TRUE(workdir_told);
  // Asks the environment's own pip again, so a rollback that reported success without changing the
  // packages would still fail here.
  const auto now = snapshots::parse_freeze(*snapshots::default_freezer(python));
  EXPECT_EQ(now.at("qvdemo"), "1.0");
  EXPECT_FALSE(now.count("qvextra"));

  // A second rollback finds nothing to do.
  const auto again = run_tool(snapshots::rollback_tool(), *ctx_, {{"snapshot", *id}});
  // With the packages already equal, the difference is empty and the reply says so. This makes a
  // repeated rollback to the same id harmless to the packages.
  EXPECT_TRUE(again.content.find("environment env_a: packages already match the snapshot") != std::string::npos)
      << again.content;
}

// Compares the configuration file as bytes, not as parsed settings. An empty entry left behind for
// the project, or a change to another project's entry, would go unnoticed in project_settings()
// but not here.
TEST_F(Snapshots, ARollbackGivesAProjectWithoutSettingsItsConfigurationFileBackByteForByte) {
  auto bytes = [] {
    std::ifstream in(config::config_path(), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  // An application-wide value and the entry of another project give the file content that the
  // rollback must carry through untouched.
  config::transaction([](Json& cfg) { cfg["updates"]["auto_check"] = false; });
  config::set_project_settings((root_ / "other").string(), Json{{"workdir", {{"mode", "project"}}}});
  const std::string before = bytes();
  ASSERT_FALSE(before.empty());
  // With an empty list of environments the snapshot covers the settings alone, so no interpreter
  // is needed in this test.
  const auto id = snapshots::take(*ctx_, "switch_workdir", {});
  ASSERT_TRUE(id);
  config::set_project_settings(project_.string(), Json{{"workdir", {{"mode", "project_root"}}}});
  ASSERT_NE(bytes(), before);
  const auto r = run_tool(snapshots::rollback_tool(), *ctx_, {{"snapshot", *id}});
  ASSERT_FALSE(r.is_error) << r.content;
  EXPECT_EQ(bytes(), before);
  // A project that had settings keeps its entry.
  config::set_project_settings(project_.string(), Json{{"execution_policy", {{"mode", "safe"}}}});
  const auto kept = snapshots::take(*ctx_, "switch_workdir", {});
  config::set_project_settings(project_.string(), Json{{"execution_policy", nullptr}});
  ASSERT_FALSE(run_tool(snapshots::rollback_tool(), *ctx_, {{"snapshot", *kept}}).is_error);
  EXPECT_EQ(config::project_settings(project_.string())["execution_policy"], (Json{{"mode", "safe"}}));
}

// Checks the answers of run_installer when it cannot do its work: a held environment, a result of
// the wrong shape and an exception each come back as a record with a code, and none of them is
// thrown at the caller.
TEST_F(Snapshots, InstallsWaitForNoOneWhileTheEnvironmentIsHeldAndFailuresAreRecords) {
  const std::string python = (root_ / "venv" / "bin" / "python").string();
  {
    // The lease lives for this block only. If it were still held below, the two calls with an
    // injected installer would answer env_busy before their own failure could be seen.
    envlease::Mutating held(envlease::env_key_of(python), python);
    const Json r = executors::run_installer(*ctx_, python, {"qvdemo"});
    // The record is compared whole: the empty done list says that no package was handled before
    // the installer gave up.
    EXPECT_EQ(r, (Json{{"ok", false}, {"code", "env_busy"}, {"done", Json::array()}}));
  }
  // The installer must answer with an object; an array is valid JSON but has no ok field to read,
  // and is reported as a bad result.
  ctx_->installer = [](const Json&) { return Json::array(); };
  EXPECT_EQ(executors::run_installer(*ctx_, python, {"a"})["code"], "executor_bad_result");
  ctx_->installer = [](const Json&) -> Json { throw std::runtime_error("x"); };
  // rfind(prefix, 0) can match only at position 0, so this is a starts-with test. The rest of the
  // code is left open, because it depends on how the exception is classed.
  EXPECT_EQ(executors::run_installer(*ctx_, python, {"a"})["code"].get<std::string>().rfind("executor_", 0), 0u);
  // The expected detail has two lines. The indented error is trimmed, the repeated "Could not
  // find" line is absent, and "ERRORS are fine" does not count as an error because no colon
  // follows the word ERROR.
  EXPECT_EQ(executors::failure_detail("Collecting b\nERROR: Could not find a version that satisfies b\n"
                                      "  error: no wheel for b\nERROR: Could not find a version that satisfies b\n"
                                      "ERRORS are fine\nERROR: No matching distribution found for b\n"),
            "error: no wheel for b\nERROR: No matching distribution found for b");
}

TEST_F(Snapshots, ThePythonChangerAnswersUnavailableWhenAutomaticChangesAreOff) {
  quorvel::testing::SavedEnv saved({"QUORVEL_AUTO_PYTHON_CHANGE"});
  // The blanks and the capital letter are part of the case: " Off " has to be understood as off,
  // so the value must be trimmed and compared without regard to case.
  setenv("QUORVEL_AUTO_PYTHON_CHANGE", " Off ", 1);
  const Json r = executors::run_python_changer(*ctx_, {{"version", "3.12"}, {"project", project_.string()}, {"script", "plot.py"}});
  EXPECT_EQ(r, (Json{{"ok", false}, {"code", "python_change_unavailable"},
                     {"message", "Switching Python versions is turned off on this computer."}}));
  // The variable still says off here, yet the answer is executor_bad_result and not
  // python_change_unavailable. An injected changer is therefore asked regardless of the switch.
  ctx_->python_changer = [](const Json&) { return Json("not a map"); };
  EXPECT_EQ(executors::run_python_changer(*ctx_, Json::object())["code"], "executor_bad_result");
}

// Covers the two bounds of the snapshot folder: how many snapshots stay, and which strings are
// accepted as an id before a path is built from them.
TEST_F(Snapshots, TheFolderKeepsThirtyAndAnIdOfAnotherShapeOpensNoFile) {
  std::vector<std::string> ids;
  for (int i = 0; i < 31; ++i) {
    const auto id = snapshots::take(*ctx_, "switch_workdir", {});
    ASSERT_TRUE(id);
    ids.push_back(*id);
  }
  // The time in an id counts whole seconds, so several of these 31 may share it and differ only in
  // the suffix. Sorting gives the order that list_ids uses; the order of creation could differ
  // from it.
  std::sort(ids.begin(), ids.end());
  const auto kept = snapshots::list_ids(*ctx_);
  ASSERT_EQ(kept.size(), snapshots::KEEP_PER_SESSION);
  // 31 snapshots with room for 30 means one is dropped, the lowest in sorted order. ids[0] is gone
  // and ids[1] is now the first.
  EXPECT_EQ(kept.front(), ids[1]);
  auto r = snapshots::rollback(*ctx_, {{"snapshot", ids[0]}});
  EXPECT_EQ(r.code, "snapshot_unknown");
  // The message starts its list eight from the end: of 30 kept ids with indexes 0 to 29, index 22
  // is the first one shown.
  EXPECT_TRUE(r.content.find(" Available: " + kept[22] + ", ") != std::string::npos) << r.content;
  // Puts a real file one level above the session's folder. Without it the id
  // "../snap_20260101T000000_abcdef" would be unknown simply because nothing is there, and the
  // check of the id's shape would not be tested.
  std::ofstream(snapshots::snapshot_root("fx_snap").parent_path() / "snap_20260101T000000_abcdef.json") << "{}";
  for (const std::string bad : {"../snap_20260101T000000_abcdef", "snap_20260101T000000_ABCDEF", "", "a/b"})
    EXPECT_EQ(snapshots::rollback(*ctx_, {{"snapshot", bad}}).code, "snapshot_unknown") << bad;
  // A session id of two dots would lead out of fix_snapshots when joined as a path, so it is
  // replaced by the fixed name "session".
  EXPECT_EQ(snapshots::snapshot_root(".."), config::data_dir() / "cache" / "fix_snapshots" / "session");
}

// restore_script has to create the missing folder sub, write the exact bytes and set the mode, and
// has to answer false rather than throw when the target cannot be replaced.
TEST_F(Snapshots, AScriptIsPutBackWithItsBitsAndAFolderInItsPlaceIsAFailure) {
  const fs::path script = project_ / "sub" / "plot.py";
  ASSERT_TRUE(snapshots::restore_script(script, "print(1)\n", 0750));
  std::ifstream in(script);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "print(1)\n");
  // The mask keeps the nine read, write and execute bits: 0750 is everything for the owner, read
  // and execute for the group, nothing for others.
  EXPECT_EQ(fs::status(script).permissions() & fs::perms::all, static_cast<fs::perms>(0750));
  // The folder is not empty, so it can neither be overwritten by a file nor removed as an empty
  // folder.
  fs::create_directories(project_ / "taken.py" / "x");
  EXPECT_FALSE(snapshots::restore_script(project_ / "taken.py", "x"));
}

// A missing package list must stay different from an empty one. Taken as empty, it would make each
// installed package look added since the snapshot, and the rollback would start to remove them.
TEST_F(Snapshots, AFreezeThatFailedLeavesThePackagesAloneAndSaysTheRollbackIsIncomplete) {
  ctx_->environments["env_a"] = "/nowhere/bin/python";
  ctx_->freezer = [](const Json&) { return Json(nullptr); };
  const auto id = snapshots::take(*ctx_, "install_packages", {"env_a"});
  ASSERT_TRUE(id);
  const auto r = snapshots::rollback(*ctx_, {{"snapshot", *id}});
  EXPECT_EQ(r.code, "rollback_incomplete");
  EXPECT_EQ(r.content, "The rollback did not fully succeed:\nproject settings restored to the state of the snapshot\n"
                       "environment env_a: the snapshot has no package list, packages left as they are");
}

// Builds a small environment by hand with one example of each kind of entry, changes it in ways
// that would mislead a plain copy back, and checks both the report and the files on disk.
TEST_F(Snapshots, ARollbackPutsAnEnvironmentsFilesBackByContentNeverThroughALinkAndSaysWhatItCouldNotKeep) {
  auto slurp = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  // Made canonical because the expected texts contain these paths; a temporary folder that is
  // itself reached through a link would otherwise give different strings for the same file.
  const fs::path env = fs::weakly_canonical(root_ / "env"), site = env / "lib" / "python3.11" / "site-packages";
  const fs::path outside = root_ / "outside";
  for (const auto& d : {env / "bin", env / "conda-meta", env / "Scripts", site / "pkg", outside}) fs::create_directories(d);
  std::ofstream(env / "bin" / "python") << "#!python";
  std::ofstream(env / "bin" / "tool") << "#!/bin/sh\necho tool\n";
  // The comma expression creates the file and then yields its path for resize_file. The size is
  // one byte past the limit, 16777217, so this file is recorded without its content.
  fs::resize_file((std::ofstream(env / "bin" / "big"), env / "bin" / "big"), snapshots::ENV_FILE_BYTES_MAX + 1);
  std::ofstream(env / "pyvenv.cfg") << "home = /usr/bin\n";
  std::ofstream(env / "conda-meta" / "history") << "==> 2026 <==\n";
  std::ofstream(site / "a.pth") << "/data/lib\n";
  std::ofstream(site / "pkg" / "__init__.py") << "";
  std::ofstream(outside / "keep.txt") << "mine\n";
  // A name a snapshot cannot store leaves its folder out, not the snapshot.
  std::ofstream(env / "lib" / "python3.11" / "\xff.py") << "";
  // A folder past the entry bound is left out whole.
  for (size_t i = 0; i <= snapshots::ENV_ENTRIES_MAX; ++i) std::ofstream(env / "Scripts" / ("s" + std::to_string(i)));
  ctx_->environments["env_a"] = (env / "bin" / "python").string();
  // An empty text is a valid freeze with no packages. It is the same before and after, which keeps
  // pip out of this test and leaves only the file part of the rollback to look at.
  ctx_->freezer = [](const Json&) { return Json(""); };
  // Folders come first, with a slash at the end, then files. Scripts holds 20001 entries, one past
  // the bound. The site folder below lib/python3.11 is not named, since leaving out a folder does
  // not leave out the folders beneath it.
  EXPECT_EQ(snapshots::not_covered((env / "bin" / "python").string()),
            (std::vector<std::string>{(env / "Scripts").string() + "/", (env / "lib" / "python3.11").string() + "/",
                                      (env / "bin" / "big").string()}));
  const auto id = snapshots::take(*ctx_, "run_command", {"env_a"});
  ASSERT_TRUE(id);

  // What a command might do: bin/ made a link to another folder, a
  // start-up file made a link to another file, the record folder shut and
  // a file added in it, pyvenv.cfg removed, a folder added at the top and a
  // package added, another package's folder removed, the large file grown.
  fs::rename(env / "bin", root_ / "old-bin");
  // From here on env/bin/tool leads into outside. A rollback that simply wrote to the recorded
  // path would create its files next to keep.txt.
  fs::create_directory_symlink(outside, env / "bin");
  fs::remove(site / "a.pth");
  fs::create_symlink(outside / "keep.txt", site / "a.pth");
  std::ofstream(env / "conda-meta" / "evil.json") << "{}";
  // The folder is shut after evil.json was added, so finding and removing that file takes more
  // than listing the folder as it stands.
  fs::permissions(env / "conda-meta", fs::perms::none);
  fs::remove(env / "pyvenv.cfg");
  fs::create_directories(env / "newdir" / "deep");
  fs::create_directories(site / "evilpkg");
  fs::remove_all(site / "pkg");
  std::ofstream(root_ / "old-bin" / "big", std::ios::app) << "x";
  fs::rename(root_ / "old-bin", root_ / "moved-bin");

  // What changed is seen before anything is undone (as after a restart).
  const Json seen = snapshots::changes_since(*ctx_, *id);
  // The added package is reported under site_files alone. The check after the loop makes sure the
  // same path is not repeated under env_files.
  EXPECT_EQ(seen["site_files"], Json::array({(site / "evilpkg").string()}));
  for (const auto& p : {env / "bin", env / "pyvenv.cfg", site / "a.pth", env / "newdir", env / "conda-meta" / "evil.json",
                        env / "bin" / "big", site / "pkg"})
    EXPECT_NE(std::find(seen["env_files"].begin(), seen["env_files"].end(), Json(p.string())), seen["env_files"].end())
        << p << "\n" << seen.dump();
  EXPECT_EQ(std::find(seen["env_files"].begin(), seen["env_files"].end(), Json((site / "evilpkg").string())),
            seen["env_files"].end());

  const auto r = snapshots::rollback(*ctx_, {{"snapshot", *id}});
  // Incomplete is the right answer even though much was restored: the large file and the content
  // of the package folder were never stored, and two folders were not recorded at all.
  EXPECT_EQ(r.code, "rollback_incomplete") << r.content;
  for (const std::string line :
       {"environment env_a: removed 1 file(s) added to its site folder since the snapshot (evilpkg)",
        "environment env_a: removed 2 file(s) added to the environment since the snapshot (newdir, conda-meta/evil.json)",
        "environment env_a: put back 4 file(s) changed or deleted since the snapshot (bin/python, bin/tool, "
        "lib/python3.11/site-packages/a.pth, pyvenv.cfg)",
        "environment env_a: 1 file(s) changed since the snapshot could not be put back: they were too large to keep a "
        "copy of (bin/big)",
        "environment env_a: 1 folder(s) deleted since the snapshot could not be put back: only their names were kept "
        "(lib/python3.11/site-packages/pkg/)",
        "environment env_a: not checked, since they held too many entries to keep (or names that cannot be "
        "recorded): Scripts/, lib/python3.11/; changes there were not undone"})
    EXPECT_NE(r.content.find("\n" + line), std::string::npos) << line << "\n" << r.content;
  // Nothing was written or removed through the links.
  EXPECT_EQ(slurp(outside / "keep.txt"), "mine\n");
  // Exactly one entry, keep.txt, means that no file of bin/ was restored into the folder the link
  // pointed to.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
  EXPECT_FALSE(fs::is_symlink(env / "bin"));
  EXPECT_EQ(slurp(env / "bin" / "tool"), "#!/bin/sh\necho tool\n");
  EXPECT_FALSE(fs::is_symlink(site / "a.pth"));
  EXPECT_EQ(slurp(site / "a.pth"), "/data/lib\n");
  EXPECT_EQ(slurp(env / "pyvenv.cfg"), "home = /usr/bin\n");
  // Reading this file also shows that the rollback left the shut folder readable again.
  EXPECT_EQ(slurp(env / "conda-meta" / "history"), "==> 2026 <==\n");
  EXPECT_FALSE(fs::exists(env / "conda-meta" / "evil.json"));
  EXPECT_FALSE(fs::exists(env / "newdir"));
  EXPECT_FALSE(fs::exists(site / "evilpkg"));
  // The copies live as long as a kept snapshot names them.
  const fs::path blobs = config::data_dir() / "cache" / "fix_snapshot_files" / "fx_snap";
  // The stored contents lie in a folder apart from the snapshot records. A further take() must
  // keep them while the first record still names them; once that record is deleted by hand, the
  // next take() clears them, so the cleaning happens there.
  EXPECT_GT(std::distance(fs::directory_iterator(blobs), fs::directory_iterator()), 0);
  ASSERT_TRUE(snapshots::take(*ctx_, "switch_workdir", {}));
  EXPECT_GT(std::distance(fs::directory_iterator(blobs), fs::directory_iterator()), 0);
  fs::remove(snapshots::snapshot_root("fx_snap") / (*id + ".json"));
  ASSERT_TRUE(snapshots::take(*ctx_, "switch_workdir", {}));
  EXPECT_EQ(std::distance(fs::directory_iterator(blobs), fs::directory_iterator()), 0);
}

}  // namespace
