// Discovery of the user's interpreters in a temporary HOME: hint files of
// the project, conda and pyenv trees on disk, a fake login shell that
// prints marker lines among noise, the path rules and the scan budget.
#include "quorvel/envs/userenvs.h"

#include "quorvel/envs/projectenv.h"

#include "quorvel/base/testenv.h"
#include "quorvel/project/common/scanbudget.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

namespace quorvel::userenvs {
namespace {

// The stream is a temporary, so it is flushed and closed at the end of its statement, before chmod
// runs and before another process can start the script. An existing file is replaced, not appended
// to.
void write_file(const fs::path& p, const std::string& text, bool exec = false) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
  if (exec) ::chmod(p.c_str(), 0755);
}

// A fake interpreter: an executable file named python3.
fs::path fake_python(const fs::path& prefix, const std::string& name = "python3") {
  // The bin/ level matters: it is the layout `prefix_interpreter` searches outside Windows, so a
  // test can pass either the file or its prefix to discovery.
  fs::path p = prefix / "bin" / name;
  write_file(p, "#!/bin/sh\nexit 0\n", true);
  return p;
}

// Reduces candidates to source and label in their found order, so expected lists need no temporary
// paths.
std::vector<std::pair<std::string, std::string>> tagged(const std::vector<Candidate>& cs) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& c : cs) out.emplace_back(c.source, c.label);
  return out;
}

// Points every lookup at a temporary tree, so the interpreters installed on the test machine
// cannot appear in a result. The login-shell cache and its time limit belong to the process and
// outlive a fixture, which is why they are reset on both sides of a test.
class UserEnvs : public quorvel::testing::TempFolders {
 protected:
  void SetUp() override {
    TempFolders::SetUp();
    // Taken before the first setenv below, so it holds the values from outside the test.
    saved_ = std::make_unique<quorvel::testing::SavedEnv>(
        std::vector<std::string>{"HOME", "SHELL", "PYENV_ROOT", "CONDARC", "MAMBA_ROOT_PREFIX"});
    home_ = root_ / "home";
    project_ = root_ / "paper";
    fs::create_directories(home_);
    fs::create_directories(project_);
    setenv("HOME", home_.c_str(), 1);
    // A SHELL that is set but unusable yields no shell at all. Unsetting it would instead fall
    // back to the password database and start the real user's shell.
    setenv("SHELL", "/nonexistent/shell", 1);
    unsetenv("PYENV_ROOT");
    unsetenv("CONDARC");
    unsetenv("MAMBA_ROOT_PREFIX");
    reset_cache();
    set_login_shell_timeout_for_tests(LOGIN_SHELL_TIMEOUT_S);
  }
  void TearDown() override {
    reset_cache();
    set_login_shell_timeout_for_tests(LOGIN_SHELL_TIMEOUT_S);
    saved_.reset();
    TempFolders::TearDown();
  }
  // Limits discovery to records on disk. Tests that want the login shell build their own options.
  DiscoverOptions no_shell(std::optional<std::string> script = std::nullopt) {
    DiscoverOptions o;
    o.script = std::move(script);
    o.login_shell = LoginShell::Never;
    return o;
  }
  fs::path home_, project_;
  std::unique_ptr<quorvel::testing::SavedEnv> saved_;
};

TEST_F(UserEnvs, NothingOnABareMachine) { EXPECT_TRUE(discover(project_, no_shell()).empty()); }

// Six interpreters exist and each may appear once, under the first source that names it. The
// shebang takes the conda base, environment.yml takes `other` and .python-version takes 3.11.4, so
// conda adds only `paper` and pyenv only 3.12.1.
TEST_F(UserEnvs, EverySourceInItsOrderAndTier) {
  fs::path base = fake_python(home_ / "miniconda3");
  fake_python(home_ / "miniconda3" / "envs" / "paper");
  fake_python(home_ / "miniconda3" / "envs" / "other");
  fake_python(home_ / ".pyenv" / "versions" / "3.11.4");
  fake_python(home_ / ".pyenv" / "versions" / "3.12.1");
  fs::path ext = fake_python(root_ / "ext");
  // The space before the colon and the unrelated key check that the settings are read as JSON-like
  // text, not matched against one fixed spelling.
  write_file(project_ / ".vscode" / "settings.json",
             "{\n  \"python.defaultInterpreterPath\" : \"" + ext.string() + "\",\n  \"other\": 1\n}\n");
  write_file(project_ / ".python-version", "3.11.4\n");
  write_file(project_ / "environment.yml", "# env\nname: 'other'\ndependencies: []\n");
  // The ` -u` argument must not become part of the path; the comparison with `base` below checks
  // this.
  write_file(project_ / "plot.py", "#!" + base.string() + " -u\nprint(1)\n");

  auto found = discover(project_, no_shell("plot.py"));
  std::vector<std::pair<std::string, std::string>> want = {
      {"vscode", ""},           {"python_version_file", "3.11.4"}, {"environment_yml", "other"},
      {"shebang", ""},          {"conda", "paper"},                {"pyenv", "3.12.1"}};
  EXPECT_EQ(tagged(found), want);
  EXPECT_EQ(found[3].python, base.string());

  // Discovery already returns tier order here, so sorting must leave the list unchanged. "Paper"
  // against the label `paper` also shows that case is ignored.
  auto ordered = static_order(found, "Paper");
  std::vector<std::pair<std::string, std::string>> want_order = {
      {"vscode", ""}, {"python_version_file", "3.11.4"}, {"environment_yml", "other"},
      {"shebang", ""}, {"conda", "paper"},              {"pyenv", "3.12.1"}};
  EXPECT_EQ(tagged(ordered), want_order);
  // Tier 0 holds the project hints. Then come the login shell (1), a conda environment named like
  // the project (2), other conda environments (3), system interpreters (4) and unknown sources
  // (5).
  EXPECT_EQ(source_tier({"x", "conda", "PAPER"}, "paper"), 2);
  EXPECT_EQ(source_tier({"x", "conda", "base"}, "paper"), 3);
  EXPECT_EQ(source_tier({"x", "login_shell", ""}), 1);
  EXPECT_EQ(source_tier({"x", "system", ""}), 4);
  EXPECT_EQ(source_tier({"x", "elsewhere", ""}), 5);
}

// `PAPER` matches the project name without regard to case and moves to the front. `aaa` does not
// match and follows it, still ahead of pyenv.
TEST_F(UserEnvs, CondaEnvironmentNamedLikeTheProjectSortsAheadOfOtherCondaAndPyenv) {
  fake_python(home_ / ".pyenv" / "versions" / "3.12.1");
  fake_python(home_ / "miniconda3" / "envs" / "aaa");
  fake_python(home_ / "miniconda3" / "envs" / "PAPER");
  auto ordered = static_order(discover(project_, no_shell()), "paper");
  ASSERT_EQ(ordered.size(), 3u);
  EXPECT_EQ(ordered[0].label, "PAPER");
  EXPECT_EQ(ordered[1].label, "aaa");
  EXPECT_EQ(ordered[2].source, "pyenv");
}

TEST_F(UserEnvs, NearestPythonVersionFileHidesTheRootsEvenWhenNoneResolves) {
  fake_python(home_ / ".pyenv" / "versions" / "3.11.4");
  write_file(project_ / ".python-version", "3.11.4\n");
  // None of the three entries gives an interpreter: 3.9.0 is not installed, `../evil` would leave
  // the versions folder and `.hidden` starts with a dot. The search must still stop at this file
  // and not climb to the root's 3.11.4.
  write_file(project_ / "src" / ".python-version", "3.9.0 ../evil .hidden\n");
  write_file(project_ / "src" / "plot.py", "print(1)\n");
  // 3.11.4 may still be listed as a pyenv version, so the loop checks the source and not that the
  // list is empty.
  for (const auto& c : discover(project_, no_shell("src/plot.py"))) EXPECT_NE(c.source, "python_version_file");
  auto at_root = discover(project_, no_shell());
  ASSERT_FALSE(at_root.empty());
  EXPECT_EQ(at_root[0].source, "python_version_file");
}

// `/usr/bin/env` is only a launcher and the real interpreter would depend on PATH, so neither may
// be reported.
TEST_F(UserEnvs, ShebangThroughEnvNamesNoPath) {
  write_file(project_ / "a.py", "#!/usr/bin/env python3\n");
  EXPECT_TRUE(discover(project_, no_shell("a.py")).empty());
  // A script outside the project counts as no script.
  fs::path outside = root_ / "outside.py";
  // This interpreter exists, so the empty results below come from where the script lies and not
  // from a missing target. The absolute and the `..` spelling are both tried.
  fs::path py = fake_python(root_ / "o");
  write_file(outside, "#!" + py.string() + "\n");
  EXPECT_TRUE(discover(project_, no_shell(outside.string())).empty());
  EXPECT_TRUE(discover(project_, no_shell("../outside.py")).empty());
}

// The share path is dropped by its spelling alone, while the other key of the same file still
// counts. Its value is an environment folder, which resolves to bin/python3 inside it.
TEST_F(UserEnvs, VscodeFolderValueGivesItsInterpreterAndNetworkSharesNothing) {
  fs::path env = root_ / "envs" / "viz";
  fake_python(env);
  write_file(project_ / ".vscode" / "settings.json",
             "{\"python.pythonPath\": \"//server/share/python\", \"python.defaultInterpreterPath\": \"" + env.string() +
                 "\"}");
  auto found = discover(project_, no_shell());
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].python, (env / "bin" / "python3").string());
  EXPECT_FALSE(local_path_ok("//server/share/python"));
  EXPECT_FALSE(local_path_ok("\\\\server\\share"));
  EXPECT_FALSE(local_path_ok("\\??\\C:\\x"));
  EXPECT_TRUE(local_path_ok("/usr/bin/python3"));
}

// `python` and `python3` in one bin folder are the same environment and collapse into one
// candidate. The venv's `python` links to that same base file yet must stay separate, so identity
// cannot rest on the fully resolved path.
TEST_F(UserEnvs, AliasesOfOneEnvironmentOnceAndAVenvApartFromItsBase) {
  fs::path base = fake_python(home_ / "miniconda3");
  fs::create_symlink(base, home_ / "miniconda3" / "bin" / "python");
  fs::path venv = project_ / ".venv";
  fs::create_directories(venv / "bin");
  fs::create_symlink(base, venv / "bin" / "python");
  write_file(project_ / ".vscode" / "settings.json",
             "{\"python.defaultInterpreterPath\": \"${workspaceFolder}/.venv/bin/python\"}");
  auto found = discover(project_, no_shell());
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].source, "vscode");
  EXPECT_EQ(found[1].source, "conda");
  EXPECT_NE(projectenv::env_id(found[0].python), projectenv::env_id(found[1].python));
  EXPECT_EQ(projectenv::env_id((home_ / "miniconda3" / "bin" / "python").string()), projectenv::env_id(base.string()));
  EXPECT_EQ(projectenv::env_id(base.string()).size(), 16u);
}

// The target is a working interpreter, so only the link inside the project can explain the empty
// result. The refusal must also reach the budget's issues, with a path relative to the project.
TEST_F(UserEnvs, ALinkedFolderInsideTheProjectIsRefusedAndNoted) {
  fs::path real = fake_python(root_ / "elsewhere");
  fs::create_directory_symlink(root_ / "elsewhere", project_ / "linked");
  write_file(project_ / ".vscode" / "settings.json",
             "{\"python.defaultInterpreterPath\": \"${workspaceFolder}/linked/bin/python3\"}");
  scanbudget::Budget budget;
  DiscoverOptions o = no_shell();
  o.budget = &budget;
  EXPECT_TRUE(discover(project_, o).empty());
  bool noted = false;
  for (const auto& row : budget.issues())
    if (row.value("code", "") == "symlinked_dir" && row.value("path", "") == "linked") noted = true;
  EXPECT_TRUE(noted) << budget.issues().dump();
  // Either condition is enough: a path under the project whatever its source, or a source whose
  // path the project itself writes, even when it points outside. A conda candidate elsewhere meets
  // neither, and an empty path is never project controlled.
  EXPECT_TRUE(is_project_controlled({(project_ / "linked" / "bin" / "python3").string(), "conda", ""}, project_));
  EXPECT_TRUE(is_project_controlled({real.string(), "vscode", ""}, project_));
  EXPECT_FALSE(is_project_controlled({real.string(), "conda", ""}, project_));
  EXPECT_FALSE(is_project_controlled({"", "vscode", ""}, project_));
}

TEST_F(UserEnvs, CondaSettingsFileLists) {
  struct Case {
    const char* text;
    std::vector<std::string> envs;
    std::vector<std::string> pkgs;
  };
  // In order: an empty inline list; an inline list with a trailing comma; block lists where
  // comments and quotes are stripped, a bare dash is skipped and the stray `other: x` does not end
  // the list; a scalar, which is ignored along with the items of a foreign key; and a file without
  // keys.
  const Case cases[] = {
      {"envs_dirs: []\n", {}, {}},
      {"envs_dirs: [/a, /b,]\n", {"/a", "/b"}, {}},
      {"envs_dirs:\n  - /a  # note\n  -\n  - \"/b c\"\n  other: x\n  - /d\npkgs_dirs: # c\n - '/p/pkgs'\n",
       {"/a", "/b c", "/d"},
       {"/p/pkgs"}},
      {"envs_dirs: /single/path\nchannels:\n  - /not/a/dir\n", {}, {}},
      {"# only\n\n", {}, {}},
  };
  for (const auto& c : cases) {
    CondaRc rc = parse_condarc(c.text);
    EXPECT_EQ(rc.envs_dirs, c.envs) << c.text;
    EXPECT_EQ(rc.pkgs_dirs, c.pkgs) << c.text;
  }
  // Forty items go in and `CONDARC_MAX_ITEMS` (32) come out: a long list is cut, not rejected.
  std::string many = "envs_dirs:\n";
  for (int i = 0; i < 40; ++i) many += "  - /e" + std::to_string(i) + "\n";
  EXPECT_EQ(parse_condarc(many).envs_dirs.size(), 32u);
}

TEST_F(UserEnvs, CondaPrefixesFromEveryRecordDeduplicated) {
  fs::path by_path = root_ / "made-by-path";
  fake_python(by_path);
  fake_python(home_ / ".conda" / "envs" / "dot");
  fake_python(root_ / "extra" / "envs" / "x1");
  fake_python(root_ / "pkgroot" / "envs" / "p1");
  fake_python(root_ / "pkgroot");
  // Padding, a blank line and a repeated path must still give one prefix.
  write_file(home_ / ".conda" / "environments.txt", "  " + by_path.string() + "\n\n" + by_path.string() + "\n");
  write_file(home_ / ".condarc", "envs_dirs:\n  - " + (root_ / "extra" / "envs").string() + "\npkgs_dirs: [" +
                                     (root_ / "pkgroot" / "pkgs").string() + "]\n");
  // A package folder stands for the conda root above it, so `pkgroot/pkgs` brings in `pkgroot` and
  // then its `envs` children. Recorded paths come first, and the folders from `envs_dirs` last.
  std::vector<std::string> want = {by_path.string(), (root_ / "pkgroot").string(),
                                   (root_ / "pkgroot" / "envs" / "p1").string(),
                                   (home_ / ".conda" / "envs" / "dot").string(),
                                   (root_ / "extra" / "envs" / "x1").string()};
  EXPECT_EQ(conda_prefixes(), want);
  auto found = discover(project_, no_shell());
  // A prefix that is not a child of an `envs` folder is labelled `base`, so two different prefixes
  // can carry that label.
  std::vector<std::pair<std::string, std::string>> labels = {
      {"conda", "base"}, {"conda", "base"}, {"conda", "p1"}, {"conda", "dot"}, {"conda", "x1"}};
  EXPECT_EQ(tagged(found), labels);
}

// Four entries cannot cover ten environments, so the budget stops partway through the conda
// listing. The part already read is dropped, and the pyenv version is not reached although it
// exists.
TEST_F(UserEnvs, ABudgetThatRunsOutInCondaGivesNothingAndSkipsPyenv) {
  for (int i = 0; i < 10; ++i) fake_python(home_ / "miniconda3" / "envs" / ("e" + std::to_string(i)));
  fake_python(home_ / ".pyenv" / "versions" / "3.12.1");
  scanbudget::Limits limits;
  limits.max_entries = 4;
  scanbudget::Budget budget(limits);
  DiscoverOptions o = no_shell();
  o.budget = &budget;
  EXPECT_TRUE(discover(project_, o).empty());
  EXPECT_TRUE(budget.stopped().has_value());
}

// A fake login shell: prints start-up noise around the marker lines, or
// sleeps past the time limit when the marker file says so.
fs::path fake_shell(const fs::path& dir, const std::string& body) {
  // The body never looks at its arguments, so it answers the same way whatever flags and command
  // it is started with.
  fs::path p = dir / "fakeshell";
  write_file(p, "#!/bin/sh\n" + body, true);
  return p;
}

TEST_F(UserEnvs, LoginShellAnswersAreReadFromMarkedLinesAndCached) {
  fs::path py3 = fake_python(root_ / "sh");
  fs::path count = root_ / "asked";
  // Each run adds a line to `asked`, which counts the starts. Of the marked lines only the first
  // gives a path, after its trailing spaces are trimmed: the others are empty, have the marker
  // mid-line or hold a relative path.
  fs::path shell = fake_shell(root_, "echo asked >> '" + count.string() + "'\necho 'Welcome!'\n" +
                                         "echo '__QUORVEL_PY__" + py3.string() + "  '\necho '__QUORVEL_PY__'\n" +
                                         "echo 'noise __QUORVEL_PY__/x'\necho '__QUORVEL_PY__relative/python'\n");
  setenv("SHELL", shell.c_str(), 1);
  EXPECT_TRUE(login_shell_needs_ask());
  EXPECT_TRUE(cached_login_shell_pythons().empty());
  EXPECT_EQ(login_shell_pythons(), std::vector<std::string>{py3.string()});
  EXPECT_FALSE(login_shell_needs_ask());
  EXPECT_EQ(cached_login_shell_pythons(), std::vector<std::string>{py3.string()});
  DiscoverOptions o;
  // Default options allow asking, but the cached answer is used: the count file still holds a
  // single line after both calls.
  auto found = discover(project_, o);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].source, "login_shell");
  std::ifstream in(count);
  int lines = 0;
  for (std::string l; std::getline(in, l);) ++lines;
  EXPECT_EQ(lines, 1);
  // Only a cached answer is merged without asking.
  reset_cache();
  o.login_shell = LoginShell::CachedOnly;
  EXPECT_TRUE(discover(project_, o).empty());
}

TEST_F(UserEnvs, ASlowLoginShellGivesAnEmptyAnswerAskedAgainAfterForgetting) {
  fs::path marker = root_ / "slow";
  write_file(marker, "1");
  fs::path py3 = fake_python(root_ / "sh");
  // The marker file makes one script both slow and quick. The sleep of 30 seconds far exceeds the
  // limit of 0.5, and removing the file lets the same shell answer at once.
  fs::path shell = fake_shell(root_, "if [ -f '" + marker.string() + "' ]; then sleep 30; fi\necho '__QUORVEL_PY__" +
                                         py3.string() + "'\n");
  setenv("SHELL", shell.c_str(), 1);
  set_login_shell_timeout_for_tests(0.5);
  EXPECT_TRUE(login_shell_pythons().empty());
  EXPECT_FALSE(login_shell_needs_ask());  // the empty answer holds for a while
  fs::remove(marker);
  // The shell would answer now, so an empty result here can only come from the cache. Forgetting
  // it avoids waiting out `EMPTY_LOGIN_SHELL_TTL_S`.
  EXPECT_TRUE(login_shell_pythons().empty());
  forget_empty_login_shell();
  EXPECT_TRUE(login_shell_needs_ask());
  set_login_shell_timeout_for_tests(LOGIN_SHELL_TIMEOUT_S);
  EXPECT_EQ(login_shell_pythons(), std::vector<std::string>{py3.string()});
}

// The script would print a marked path if it ran. With no usable shell there is nothing to ask, so
// `login_shell_needs_ask` is false although no answer is cached. A relative SHELL is refused as
// well.
TEST_F(UserEnvs, AShellThatIsNotExecutableIsNeverAsked) {
  fs::path shell = root_ / "notexec";
  write_file(shell, "#!/bin/sh\necho '__QUORVEL_PY__/usr/bin/python3'\n");
  setenv("SHELL", shell.c_str(), 1);
  EXPECT_FALSE(login_shell_path().has_value());
  EXPECT_FALSE(login_shell_needs_ask());
  EXPECT_TRUE(login_shell_pythons().empty());
  setenv("SHELL", "relative/sh", 1);
  EXPECT_FALSE(login_shell_path().has_value());
}

TEST_F(UserEnvs, ResetRunsTheAddedHooks) {
  // Static because the hook stays registered after this test and runs again in each later
  // `reset_cache`, when a local counter would be gone. The count is compared with `before` for the
  // same reason: it need not start at zero.
  static int calls = 0;
  on_reset([] { ++calls; });
  const int before = calls;
  reset_cache();
  EXPECT_EQ(calls, before + 1);
}

}  // namespace
}  // namespace quorvel::userenvs
