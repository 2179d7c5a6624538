// Project venv discovery, the remembered record, identities, the adoption
// mode and the candidate tables, on real folders and real venvs.
#include "quorvel/envs/projectenv.h"

#include "core/strutil.h"
#include "quorvel/base/config.h"
#include "quorvel/base/testenv.h"
#include "quorvel/project/common/scanbudget.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

namespace quorvel::projectenv {
namespace {

using quorvel::testing::SavedEnv;

// Fixture that gives each test an empty project folder under a temporary root. Both variables are
// unset in SetUp, so a value in the shell that runs the tests cannot change the adoption mode, and
// a test that needs one sets it itself.
class ProjectEnv : public quorvel::testing::TempFolders {
 protected:
  SavedEnv saved{{ADOPTION_ENV, USER_ENV_DISCOVERY_ENV}};
  fs::path project;
  void SetUp() override {
    TempFolders::SetUp();
    ::unsetenv(ADOPTION_ENV);
    ::unsetenv(USER_ENV_DISCOVERY_ENV);
    // The name matters: later tests use siblings such as paper-evil and paperx, whose paths start
    // with the same characters without lying inside the project.
    project = root_ / "paper";
    fs::create_directories(project);
    // Cached answers and the probe hook live in the process, not in the temporary folder, so both
    // are cleared before and after each test. Otherwise a hook holding references to a finished
    // test's locals could still be called.
    reset_cache();
    set_probe_for_tests(nullptr);
  }
  void TearDown() override {
    set_probe_for_tests(nullptr);
    reset_cache();
    TempFolders::TearDown();
  }
  // A venv-shaped folder whose bin/python links to Debian's interpreter.
  fs::path venv(const fs::path& dir, const std::string& exe = "bin/python") {
    fs::create_directories(dir / fs::path(exe).parent_path());
    // This file is what makes discovery accept the folder; a folder named venv without it is
    // passed over.
    std::ofstream(dir / "pyvenv.cfg") << "home = /usr/bin\n";
    // create_symlink throws when the link already exists, so a second call for the same folder
    // needs the first one removed.
    fs::create_symlink("/usr/bin/python3", dir / exe);
    return dir;
  }
};

// The nearest folder comes first, and within one folder .venv comes before the other names. For
// src/plots/fig.py, plots gives two venvs, src gives none and the project gives two, hence four in
// that order.
TEST_F(ProjectEnv, DiscoveryWalksFromTheScriptUpToTheProject) {
  venv(project / ".venv");
  venv(project / "src" / "plots" / ".venv");
  venv(project / "src" / "plots" / "env");
  venv(project / "venv");
  fs::create_directories(project / "src" / "plots" / "venv");  // no pyvenv.cfg: not a venv
  auto found = discover(project, std::string("src/plots/fig.py"));
  ASSERT_EQ(found.size(), 4u);
  EXPECT_EQ(found[0], project / "src" / "plots" / ".venv");
  EXPECT_EQ(found[1], project / "src" / "plots" / "env");
  EXPECT_EQ(found[2], project / ".venv");
  EXPECT_EQ(found[3], project / "venv");
  // A script path that leaves the project starts at the project folder.
  auto from_root = discover(project, std::string("../elsewhere/fig.py"));
  ASSERT_EQ(from_root.size(), 2u);
  EXPECT_EQ(from_root[0], project / ".venv");
}

// The link's target has the full shape of a venv, so the link alone is the reason for leaving it
// out. The budget must record that, so the omission can be explained to the user.
TEST_F(ProjectEnv, ALinkedVenvIsNotDiscoveredAndIsNoted) {
  fs::path outside = venv(root_ / "outside" / "venvdir");
  fs::create_directory_symlink(outside, project / ".venv");
  scanbudget::Budget budget;
  EXPECT_TRUE(discover(project, std::nullopt, &budget).empty());
  EXPECT_NE(budget.issues().dump().find("symlinked_dir"), std::string::npos) << budget.issues().dump();
  EXPECT_EQ(contained_path(project, ".venv"), std::nullopt);
  EXPECT_FALSE(contained_path(root_ / "pap", "../paper-evil"));
  fs::create_directories(root_ / "paper-evil");
  // The folder now exists, so the refusal cannot come from a missing path. Comparing plain string
  // prefixes would accept it, since paper-evil begins with paper.
  EXPECT_FALSE(contained_path(project, "../paper-evil"));
  // A venv whose interpreter links outside the project is accepted.
  fs::remove(project / ".venv");
  venv(project / ".venv");
  EXPECT_EQ(discover(project).size(), 1u);
  // Only the project part is canonical. The last link, bin/python, stays unresolved, because
  // following it would give the system interpreter and lose the venv.
  EXPECT_EQ(interpreter_of(project / ".venv", project), fs::canonical(project) / ".venv" / "bin" / "python");
}

TEST_F(ProjectEnv, RememberedRecordsKeepTheirShape) {
  venv(project / ".venv");
  std::string inside = (project / ".venv" / "bin" / "python").string();
  Json health{{"python_version", "3.11.2"}, {"matplotlib_version", "3.6.3"}, {"support", "unverified_but_compatible"}};
  Json overlay{{"kind", "root"}, {"root", "/opt/root"}, {"version", "6.38.02"}};
  // The values fill the struct by position: interpreter, a flag that is true here for a path
  // inside the project, trigger, module name, health, overlay, and the condition checked before
  // writing.
  RememberArgs a{inside, true, TRIGGER_FIRST_OPEN, "", health, overlay, nullptr};
  ASSERT_TRUE(remember(project, a));
  Json stored = config::project_settings(project.string())[SETTING_KEY];
  // An interpreter inside the project is stored relative to it, and the absolute form is left out,
  // so the record stays valid when the folder moves.
  EXPECT_EQ(stored["python_relative"], ".venv/bin/python");
  EXPECT_FALSE(stored.contains("python"));
  EXPECT_EQ(stored["trigger"], "first_open");
  EXPECT_EQ(stored["support"], "unverified_but_compatible");
  EXPECT_EQ(stored["env_overlay"], overlay);
  EXPECT_EQ(stored["generation"].get<std::string>().size(), 16u);
  EXPECT_EQ(remembered(project), std::optional<std::string>(inside));
  // The overlay belongs to the recorded interpreter. Asking with that path returns it, and asking
  // with another path gives null.
  EXPECT_EQ(remembered_overlay(project, inside), overlay);
  EXPECT_TRUE(remembered_overlay(project, std::string("/usr/bin/python3")).is_null());
  // Consent is derived from the trigger: first_open counts as legacy_auto, while the user's own
  // selection further down counts as confirmed.
  EXPECT_EQ(consent_of(remembered_record(project)), "legacy_auto");
  EXPECT_EQ(state(project)["env_overlay"]["label"], "ROOT 6.38");
  // Outside the project: absolute; no overlay given drops the old one.
  RememberArgs b{"/usr/bin/python3", false, TRIGGER_USER_SELECTED, "", nullptr, nullptr, nullptr};
  ASSERT_TRUE(remember(project, b));
  stored = config::project_settings(project.string())[SETTING_KEY];
  EXPECT_EQ(stored["python"], "/usr/bin/python3");
  EXPECT_FALSE(stored.contains("env_overlay"));
  EXPECT_EQ(consent_of(remembered_record(project)), "confirmed");
  // A refusing only_if writes nothing.
  RememberArgs c{inside, true, TRIGGER_MISSING_DEPENDENCY, "scipy", nullptr, nullptr, record_allows_auto_adopt};
  // The record now in place was selected by the user, and record_allows_auto_adopt refuses to
  // replace such a record, so the earlier choice must still be there afterwards.
  EXPECT_FALSE(remember(project, c));
  EXPECT_EQ(config::project_settings(project.string())[SETTING_KEY]["python"], "/usr/bin/python3");
}

TEST_F(ProjectEnv, TheRecordFollowsAMovedProject) {
  venv(project / ".venv");
  ASSERT_TRUE(remember(project, {(project / ".venv" / "bin" / "python").string(), true, TRIGGER_FIRST_OPEN}));
  Json stored = config::project_settings(project.string())[SETTING_KEY];
  fs::path moved = root_ / "moved";
  fs::rename(project, moved);
  // Settings are looked up by project path, so the renamed folder has none until the old record is
  // copied to its new path.
  config::set_project_settings(moved.string(), Json{{SETTING_KEY, stored}});
  Json r = remembered_record(moved);
  // The absolute path is rebuilt from the stored relative part and the folder asked about. The
  // venv's own link has an absolute target, so it still resolves after the rename.
  EXPECT_EQ(r["path"], (moved / ".venv" / "bin" / "python").string());
  EXPECT_EQ(r["exists"], true);
}

TEST_F(ProjectEnv, AnUnwritableSettingsFileLeavesTheCacheAlone) {
  fs::create_directories(cfg_);
  std::ofstream(config::config_path()) << "{}";
  ::chmod(cfg_.c_str(), 0500);
  // The result is kept in a variable and the folder mode restored before anything is checked,
  // because the skip below returns at once and teardown must still be able to empty the folder.
  bool written = remember(project, {"/usr/bin/python3", false, TRIGGER_USER_SELECTED});
  ::chmod(cfg_.c_str(), 0700);
  if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  EXPECT_FALSE(written);
  // A failed write must leave no trace in memory either. Otherwise this process would use a choice
  // that is gone after a restart.
  EXPECT_EQ(remembered(project), std::nullopt);
}

// Choosing the default chain is stored as a record without an interpreter. So remembered gives
// nothing while remembered_record gives a confirmed decision, and that decision blocks automatic
// adoption just as a chosen interpreter does.
TEST_F(ProjectEnv, TheDefaultChainRecordIsADecisionOfItsOwn) {
  venv(project / ".venv");
  remember_default(project);
  EXPECT_TRUE(uses_default_chain(project));
  EXPECT_EQ(remembered(project), std::nullopt);
  Json r = remembered_record(project);
  EXPECT_EQ(r["mode"], "default");
  EXPECT_EQ(consent_of(r), "confirmed");
  EXPECT_FALSE(record_allows_auto_adopt(r));
  forget(project);
  EXPECT_TRUE(remembered_record(project).is_null());
  // Having no record at all is the opposite case: nobody has decided yet, so automatic adoption is
  // allowed.
  EXPECT_TRUE(record_allows_auto_adopt(nullptr));
}

TEST_F(ProjectEnv, TheAdoptionModeComesFromTheVariableThenTheSetting) {
  EXPECT_EQ(adoption_mode(), "detect");
  ::setenv(ADOPTION_ENV, " AUTO ", 1);
  // The value is trimmed and compared without regard to case, and auto is accepted as another word
  // for legacy.
  EXPECT_EQ(adoption_mode(), "legacy");
  config::transaction([](Json& cfg) { cfg["worker"]["environment_adoption"] = "confirm"; });
  ::setenv(ADOPTION_ENV, "sometimes", 1);
  // An unknown word in the variable is ignored, so the setting decides; it does not fall straight
  // back to detect.
  EXPECT_EQ(adoption_mode(), "confirm");
  EXPECT_FALSE(silent_adoption_enabled());
  ::setenv(USER_ENV_DISCOVERY_ENV, " 0 ", 1);
  EXPECT_TRUE(auto_adoption_off());
}

TEST_F(ProjectEnv, IdentitiesReadFileStatusOnly) {
  fs::path v = root_ / "realvenv";
  // A real venv is needed here because the test compares its python and python3 names and later
  // rebuilds it. Leaving pip out keeps both builds short.
  ASSERT_EQ(std::system(("/usr/bin/python3 -m venv --without-pip " + v.string()).c_str()), 0);
  std::string py = (v / "bin" / "python").string();
  std::string py3 = (v / "bin" / "python3").string();
  // Two names for one interpreter in a venv share a key, yet the key differs from that of
  // /usr/bin/python3, to which the venv's links lead. The key therefore keeps the venv apart from
  // its base.
  EXPECT_EQ(env_key(py), env_key(py3));
  EXPECT_NE(env_key(py), env_key("/usr/bin/python3"));
  EXPECT_EQ(env_id(py).size(), 16u);
  Json o1{{"kind", "root"}, {"root", "/opt/root-a"}}, o2{{"kind", "root"}, {"root", "/opt/root-b"}};
  // The overlay is part of the id: the same interpreter with root-a, with root-b and with no
  // overlay gives three different ids.
  EXPECT_NE(env_id(py, o1), env_id(py, o2));
  EXPECT_NE(env_id(py, o1), env_id(py));
  Json fp = interpreter_fingerprint(py);
  std::string gen = environment_generation(py);
  // Taking the execute permission away (of a plain file, never of the
  // interpreter a link names) changes the fingerprint only.
  fs::path plain = root_ / "plainvenv" / "bin" / "python";
  fs::create_directories(plain.parent_path());
  std::ofstream(plain) << "#!/bin/sh\n";
  ::chmod(plain.c_str(), 0755);
  Json plain_fp = interpreter_fingerprint(plain.string());
  std::string plain_gen = environment_generation(plain.string());
  ::chmod(plain.c_str(), 0644);
  EXPECT_NE(interpreter_fingerprint(plain.string()), plain_fp);
  // The generation tells whether the environment was rebuilt, so a mere change of permissions must
  // not move it.
  EXPECT_EQ(environment_generation(plain.string()), plain_gen);
  // Rebuilding the venv at the same path changes both.
  fs::remove_all(v);
  ASSERT_EQ(std::system(("/usr/bin/python3 -m venv --without-pip " + v.string()).c_str()), 0);
  EXPECT_NE(interpreter_fingerprint(py), fp);
  EXPECT_NE(environment_generation(py), gen);
  EXPECT_EQ(environment_generation((root_ / "none" / "python").string()), "");
}

// Compares lookups inside a scope with those made outside one, where no scope can influence the
// answer. The paths include relative, chained, climbing, dangling and looping links, a file used
// as a folder and a missing folder.
TEST_F(ProjectEnv, AReadScopeResolvesLinksAsTheSystemDoesAndReadsEachFileOnce) {
  // A tree of folders, files and links of every shape.
  fs::create_directories(root_ / "real" / "env" / "bin");
  std::ofstream(root_ / "real" / "env" / "bin" / "python3") << "#!/bin/sh\n";
  fs::create_directory_symlink(root_ / "real", root_ / "abs_link");         // absolute
  fs::create_directory_symlink("real/env", root_ / "rel_link");             // relative
  fs::create_directory_symlink("abs_link", root_ / "chain");                // a link to a link
  fs::create_symlink("python3", root_ / "real" / "env" / "bin" / "python");  // last level
  fs::create_directories(root_ / "other");
  // A ".." after this link means the parent of its target. So other/up/../bin/python3 leads to
  // real/env/bin/python3, while shortening the text first would give other/bin/python3, which does
  // not exist.
  fs::create_directory_symlink("../real/env/bin", root_ / "other" / "up");  // climbs
  fs::create_symlink("missing", root_ / "dangling");
  fs::create_symlink("loop_b", root_ / "loop_a");
  fs::create_symlink("loop_a", root_ / "loop_b");
  const std::vector<fs::path> cases = {
      root_ / "real" / "env" / "bin" / "python3",
      root_ / "abs_link" / "env" / "bin" / "python",
      root_ / "rel_link" / "bin" / "python3",
      root_ / "chain" / "env" / "bin" / "python",
      root_ / "other" / "up" / "python",
      root_ / "other" / "up" / ".." / "bin" / "python3",
      root_ / "rel_link" / ".." / ".." / "real" / "env" / "bin" / "python",
      root_ / "dangling",
      root_ / "loop_a",
      root_ / "real" / "env" / "bin" / "python3" / "python",
      root_ / "nothing" / "python3",
  };
  for (const auto& c : cases) {
    const auto outside = env_key(c.string());
    // The scope is opened anew for each case, so no answer can come from a path looked up earlier
    // in the loop.
    ReadScope reads;
    EXPECT_EQ(env_key(c.string()), outside) << c;
    EXPECT_EQ(env_key(c.string()), outside) << c;  // answered from the scope
  }
  // Inside one scope a file is seen in one state; after it, afresh.
  const std::string py = (root_ / "real" / "env" / "bin" / "python3").string();
  std::string before, during;
  {
    ReadScope reads;
    before = environment_generation(py);
    const Json fp = interpreter_fingerprint(py);
    // The temporary stream closes at the end of this statement, so the longer file is on disk
    // before the next read. Appending changes the size as well as the time.
    std::ofstream(py, std::ios::app) << "# grown\n";
    during = environment_generation(py);
    EXPECT_EQ(interpreter_fingerprint(py), fp);
    // An inner scope joins the open one and does not start afresh, so it still reports the state
    // from before the append.
    ReadScope nested;
    EXPECT_EQ(environment_generation(py), before);
  }
  EXPECT_EQ(during, before);
  EXPECT_NE(environment_generation(py), before);
}

TEST_F(ProjectEnv, ARebuiltVenvChangesTheRecordsGeneration) {
  fs::path v = project / ".venv";
  ASSERT_EQ(std::system(("/usr/bin/python3 -m venv --without-pip " + v.string()).c_str()), 0);
  ASSERT_TRUE(remember(project, {(v / "bin" / "python").string(), true, TRIGGER_FIRST_OPEN}));
  EXPECT_FALSE(generation_changed(remembered_record(project)));
  fs::remove_all(v);
  ASSERT_EQ(std::system(("/usr/bin/python3 -m venv --without-pip " + v.string()).c_str()), 0);
  EXPECT_TRUE(generation_changed(remembered_record(project)));
  Json stored = config::project_settings(project.string())[SETTING_KEY];
  stored.erase("generation");
  config::set_project_settings(project.string(), Json{{SETTING_KEY, stored}});
  // Without a stored generation there is nothing to compare with, so the record counts as
  // unchanged and not as rebuilt.
  EXPECT_FALSE(generation_changed(remembered_record(project)));
}

TEST_F(ProjectEnv, SystemCandidateTablesEndAtTheFirstHealthyOne) {
  std::vector<std::string> probed;
  set_probe_for_tests([&](const std::string& python, const std::optional<std::string>&) {
    probed.push_back(python);
    bool good = core::ends_with(python, "good");
    return Json{{"ok", good},
                {"code", good ? "" : "project_env_no_matplotlib"},
                {"support", good ? "verified" : ""},
                {"requested_module_ok", core::ends_with(python, "bad2") || good ? Json(true) : Json(false)}};
  });
  std::vector<Candidate> cands;
  for (const char* n : {"bad1", "bad2", "bad3", "good", "later"}) {
    fs::path p = root_ / "m" / n;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "";
    cands.emplace_back(p.string(), "system");
  }
  Json table = probe_system_candidates(cands, "scipy");
  // Probing stops at good, so the table has four rows and later is never started.
  ASSERT_EQ(table.size(), 4u);
  EXPECT_EQ(probed.size(), 4u);
  EXPECT_EQ(auto_adoptable_system_candidate(table)["python"], cands[3].first);
  // Of the three failures only bad2 reported the module as present, and only one row is counted as
  // rejected.
  EXPECT_EQ(rejected_system_candidates(table).size(), 1u);
  // Cached: probing again starts nothing.
  probe_system_candidates(cands, "scipy");
  EXPECT_EQ(probed.size(), 4u);
  // A first healthy entry whose module was not measured is not adoptable.
  Json unmeasured = Json::array({Json{{"ok", true}, {"support", "verified"}, {"requested_module_ok", nullptr}},
                                 Json{{"ok", true}, {"support", "verified"}, {"requested_module_ok", true}}});
  // The second row would qualify, but the search does not go past the first healthy one. An
  // unmeasured module is treated as unknown, not as present.
  EXPECT_TRUE(auto_adoptable_system_candidate(unmeasured).is_null());
  // A dotted name is refused as a module, so the table stays empty.
  EXPECT_TRUE(probe_system_candidates(cands, "a.b").empty());
}

TEST_F(ProjectEnv, AVenvThatLacksTheModuleIsNeverBypassed) {
  venv(project / ".venv");
  set_probe_for_tests([](const std::string&, const std::optional<std::string>& module) {
    return Json{{"ok", false}, {"code", module ? "project_env_module_missing" : "project_env_no_matplotlib"}};
  });
  // A system interpreter is offered as well, yet the result keeps the venv's own failure and path.
  // The system table is only attached, for the caller to show or use.
  Json out = resolve_for_missing_dependency(project, std::string("fig.py"), "scipy",
                                            std::vector<Candidate>{{"/usr/bin/python3", "system"}});
  EXPECT_FALSE(out["ok"].get<bool>());
  EXPECT_EQ(out["code"], "project_env_module_missing");
  EXPECT_EQ(out["venv"], (project / ".venv").string());
  EXPECT_TRUE(out.contains("system"));
  fs::remove_all(project / ".venv");
  EXPECT_EQ(resolve_for_missing_dependency(project, std::nullopt, "scipy")["code"], "project_env_not_found");
}

TEST_F(ProjectEnv, FirstOpenProbesOncePerProjectWhileNothingChanged) {
  venv(project / "venv");
  int probes = 0;
  set_probe_for_tests([&](const std::string&, const std::optional<std::string>&) {
    ++probes;
    return Json{{"ok", true}, {"code", ""}, {"support", "verified"}, {"python_version", "3.11.2"}};
  });
  Json a = first_open_candidate(project);
  EXPECT_TRUE(a["ok"].get<bool>());
  EXPECT_EQ(a["venv"], (project / "venv").string());
  Json b = first_open_candidate(project);
  // The second call must return the stored answer, which the count of one probe confirms.
  EXPECT_EQ(a, b);
  EXPECT_EQ(probes, 1);
  EXPECT_EQ(cached_first_open(project), a);
  reset_cache(project);
  EXPECT_TRUE(cached_first_open(project).is_null());
  EXPECT_TRUE(mark_attempted(project, "fig.py"));
  EXPECT_FALSE(mark_attempted(project, "fig.py"));
  reset_cache(project);
  // Resetting the project also forgets which scripts were tried, so the same script may be
  // attempted once more.
  EXPECT_TRUE(mark_attempted(project, "fig.py"));
  fs::remove_all(project / "venv");
  // The reset above already dropped the stored answer, so this call looks at the disk and finds
  // the venv gone.
  Json none = first_open_candidate(project);
  EXPECT_EQ(none["code"], "project_env_not_found");
}

TEST_F(ProjectEnv, ProjectRelativePathsUseForwardSlashes) {
  EXPECT_EQ(project_relative(project, (project / ".venv" / "bin" / "python").string()), ".venv/bin/python");
  EXPECT_EQ(project_relative(project, "/usr/bin/python3"), "");
  // paperx shares its first characters with the project but lies beside it, so it has no relative
  // form and gives an empty string.
  EXPECT_EQ(project_relative(project, (root_ / "paperx" / "python").string()), "");
}

}  // namespace
}  // namespace quorvel::projectenv
