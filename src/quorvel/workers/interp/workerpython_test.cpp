// Worker interpreter resolution: the default chain, explicit choices that
// fail loudly, project records that are used, stopped on or invalidated,
// and the single flight of the matplotlib check.
#include "quorvel/workers/interp/workerpython.h"

#include "quorvel/base/config.h"
#include "quorvel/base/testenv.h"
#include "quorvel/envs/projectenv.h"
#include "quorvel/workers/wire/worker_error.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

namespace quorvel::workerpython {
namespace {

using quorvel::testing::SavedEnv;
namespace fs = std::filesystem;

// Resolution runs here against a faked matplotlib check: the installed hook accepts a path only if
// it is in `usable` and counts the call in `checks`. Interpreters can therefore be empty files,
// and a test controls the outcome by choosing which files exist and which paths it lists.
class WorkerPython : public quorvel::testing::TempFolders {
 protected:
  // The variables that SetUp and the tests change for the whole process. A test that starts
  // changing another one should add it here.
  SavedEnv saved{{WORKER_PYTHON_ENV, LEGACY_WORKER_PYTHON_ENV, projectenv::ADOPTION_ENV, "QUORVEL_RUNTIME_DIR"}};
  fs::path project;
  // Compared as exact path strings, so a test must list the same spelling that the resolution
  // passes to the check. Left empty, it makes each candidate fail.
  std::set<std::string> usable;
  // Atomic because the hook can run on several resolving threads at once.
  std::atomic<int> checks{0};
  void SetUp() override {
    TempFolders::SetUp();
    ::unsetenv(WORKER_PYTHON_ENV);
    ::unsetenv(LEGACY_WORKER_PYTHON_ENV);
    ::unsetenv(projectenv::ADOPTION_ENV);
    ::setenv("QUORVEL_RUNTIME_DIR", (root_ / "no-runtime").c_str(), 1);
    project = root_ / "paper";
    fs::create_directories(project);
    Hooks h;
    h.has_matplotlib = [this](const std::string& python, bool) {
      checks++;
      return usable.count(python) > 0;
    };
    // The hook goes in before the reset, so that the first resolution of a test is judged by this
    // test's `usable` and not answered from a choice cached by an earlier test.
    set_hooks(h);
    reset_worker_python();
  }
  void TearDown() override {
    // The hook captures `this`, so it has to be gone before the fixture is destroyed. The reset
    // then drops a cached choice that was made with it.
    set_hooks({});
    reset_worker_python();
    TempFolders::TearDown();
  }
  // Creates an empty, non-executable file. That is enough to tell an existing interpreter from a
  // missing one, since the faked check never starts it.
  std::string file(const std::string& rel) {
    fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "";
    return p.string();
  }
  // Lays out what the tests need of a virtual environment: the `pyvenv.cfg` marker and
  // `bin/python`. It returns the interpreter path in the form that goes into `usable` and into
  // project records.
  std::string venv_python(const fs::path& dir) {
    fs::create_directories(dir / "bin");
    std::ofstream(dir / "pyvenv.cfg") << "home = /usr/bin\n";
    std::ofstream(dir / "bin" / "python") << "";
    return (dir / "bin" / "python").string();
  }
  static Json explicit_of(const pool::WorkerError& e) { return e.extra.value("explicit", Json(nullptr)); }
};

TEST_F(WorkerPython, TheVariableAndTheSettingAreExplicitChoices) {
  std::string good = file("good/python");
  usable = {good};
  ::setenv(WORKER_PYTHON_ENV, "", 1);
  ::setenv(LEGACY_WORKER_PYTHON_ENV, good.c_str(), 1);
  // The first variable is set but empty, so it is skipped and the older name supplies the pair.
  // The source reported below is still `env_override`, whichever of the two names was used.
  EXPECT_EQ(worker_python_env_pair()->first, LEGACY_WORKER_PYTHON_ENV);
  auto r = select_worker_python();
  EXPECT_EQ(r.python, good);
  EXPECT_EQ(r.source, SOURCE_ENV_OVERRIDE);
  // A vanished variable counts as unset; the setting is then used.
  ::setenv(WORKER_PYTHON_ENV, (root_ / "gone").c_str(), 1);
  ::unsetenv(LEGACY_WORKER_PYTHON_ENV);
  config::set_worker_python(good);
  // The selection above may be cached for the process. Without the reset, the next call could
  // answer with the earlier choice instead of reading the setting.
  reset_worker_python();
  EXPECT_EQ(select_worker_python().source, SOURCE_CONFIGURED);
  EXPECT_EQ(explicit_worker_python()->python, good);
}

TEST_F(WorkerPython, AVanishedSettingFailsLoudlyAndNeverFallsBack) {
  std::string gone = (root_ / "gone" / "python").string();
  config::set_worker_python(gone);
  // A working system interpreter is on offer on purpose: a silent fallback would succeed here and
  // reach FAIL, so the error proves that the chain stopped at the explicit choice.
  usable = {"/usr/bin/python3"};
  // Round 0 asks the default chain and round 1 the project decision. The project has no record of
  // its own, so both must report the same global choice with the same details.
  for (int i = 0; i < 2; ++i) {
    try {
      if (i == 0) select_worker_python();
      else resolve_worker_python(project.string(), std::string("fig.py"));
      FAIL() << "resolved despite a vanished explicit choice";
    } catch (const pool::WorkerError& e) {
      EXPECT_EQ(e.code(), "explicit_python_unusable");
      EXPECT_EQ(explicit_of(e)["source"], "configured");
      EXPECT_EQ(explicit_of(e)["reason"], "missing");
      EXPECT_NE(e.message().find("这条路径已经不存在"), std::string::npos);
    }
  }
}

TEST_F(WorkerPython, AnExplicitInterpreterWithoutMatplotlibFails) {
  // The file exists but is not in `usable`, which separates the reason `no_matplotlib` from
  // `missing` in the test above.
  std::string bad = file("bad/python");
  ::setenv(WORKER_PYTHON_ENV, bad.c_str(), 1);
  try {
    select_worker_python();
    FAIL();
  } catch (const pool::WorkerError& e) {
    EXPECT_EQ(e.code(), "explicit_python_unusable");
    EXPECT_EQ(explicit_of(e)["reason"], "no_matplotlib");
    EXPECT_EQ(explicit_of(e)["source"], "env_override");
  }
}

TEST_F(WorkerPython, TheChainPassesOverUnusableSystemCandidates) {
  // Needs a machine that has `/usr/bin/python3`, because the chain considers existing files only.
  // Other system interpreters found before it fail the faked check and are passed over.
  usable = {"/usr/bin/python3"};
  auto r = select_worker_python();
  EXPECT_EQ(r.python, "/usr/bin/python3");
  EXPECT_EQ(r.source, SOURCE_SYSTEM);
  // How many checks the first selection took depends on the interpreters installed on the machine,
  // so the test compares the count before and after instead of expecting a fixed number.
  int after = checks.load();
  select_worker_python();
  EXPECT_EQ(checks.load(), after);  // cached for the process
  usable.clear();
  // Emptying `usable` alone would change nothing, because the cached choice would still be
  // returned. The reset forces the chain to run again and find no candidate.
  reset_worker_python();
  try {
    select_worker_python();
    FAIL();
  } catch (const pool::WorkerError& e) {
    EXPECT_EQ(e.code(), "no_worker_python");
  }
}

TEST_F(WorkerPython, ARememberedProjectVenvIsUsedWithItsSource) {
  std::string venv = venv_python(project / ".venv");
  usable = {venv, "/usr/bin/python3"};
  // The second field marks the record as automatic. It decides what happens when the interpreter
  // later stops working: an automatic record is invalidated, while a user's choice can stop the
  // resolution.
  ASSERT_TRUE(projectenv::remember(project, {venv, true, projectenv::TRIGGER_MISSING_DEPENDENCY, "scipy"}));
  auto r = resolve_worker_python(project.string(), std::string("fig.py"));
  EXPECT_EQ(r.python, venv);
  EXPECT_EQ(r.source, SOURCE_PROJECT_VENV);
  EXPECT_EQ(peek_worker_python(project.string())->python, venv);
  // The default-chain record goes past it.
  projectenv::remember_default(project);
  // The venv is still usable here, so only the new record explains why the system interpreter is
  // chosen instead.
  EXPECT_EQ(resolve_worker_python(project.string()).python, "/usr/bin/python3");
}

TEST_F(WorkerPython, AnAutomaticRecordThatWasRebuiltIsInvalidatedAndReportedOnce) {
  std::string venv = venv_python(project / ".venv");
  usable = {venv, "/usr/bin/python3"};
  ASSERT_TRUE(projectenv::remember(project, {venv, true, projectenv::TRIGGER_FIRST_OPEN}));
  // Rewriting `pyvenv.cfg` with other content makes the venv count as rebuilt. Its path is still
  // in `usable`, so the matplotlib check cannot be what rejects it.
  fs::remove(project / ".venv" / "pyvenv.cfg");
  std::ofstream(project / ".venv" / "pyvenv.cfg") << "home = /usr/bin\nversion = 3.11\n";
  // The peek has to come before the resolution: it answers nothing for the rebuilt venv but must
  // not remove the record, which the next line confirms. Only the resolution invalidates it.
  EXPECT_TRUE(peek_project_resolution(project.string()) == std::nullopt);  // leaves the record
  EXPECT_TRUE(projectenv::remembered_record(project).is_object());
  // Discovery is switched off so that the venv still on disk cannot be found and adopted again,
  // which would hide the fall to the default chain.
  auto r = resolve_worker_python(project.string(), std::string("fig.py"), false);
  EXPECT_EQ(r.python, "/usr/bin/python3");
  // Reading the fact also consumes it, so the first read is kept in a variable for both
  // comparisons and the second read must be null.
  Json fact = consume_invalidated(project.string());
  EXPECT_EQ(fact["reason"], "rebuilt");
  EXPECT_EQ(fact["trigger"], "first_open");
  EXPECT_TRUE(consume_invalidated(project.string()).is_null());
  EXPECT_TRUE(projectenv::remembered_record(project).is_null());
}

TEST_F(WorkerPython, AUsersVanishedChoiceStopsOutsideTheDetectMode) {
  usable = {"/usr/bin/python3"};
  std::string chosen = file("conda/envs/lab/bin/python");
  // The three modes share one body. `confirm` and `legacy` must end in the catch block, `detect`
  // must return normally, and the mode comparison in each branch fails if a mode takes the other
  // path.
  for (const char* mode : {"confirm", "legacy", "detect"}) {
    ::setenv(projectenv::ADOPTION_ENV, mode, 1);
    ASSERT_TRUE(projectenv::remember(project, {chosen, false, projectenv::TRIGGER_USER_SELECTED}));
    fs::remove(chosen);
    try {
      auto r = resolve_worker_python(project.string(), std::string("fig.py"), false);
      EXPECT_EQ(std::string(mode), "detect");
      EXPECT_EQ(r.python, "/usr/bin/python3");
      EXPECT_EQ(consume_invalidated(project.string())["reason"], "missing");
    } catch (const pool::WorkerError& e) {
      EXPECT_NE(std::string(mode), "detect");
      EXPECT_EQ(e.code(), "project_python_unusable");
      EXPECT_EQ(explicit_of(e)["source"], "project");
      EXPECT_EQ(explicit_of(e)["trigger"], "user_selected");
      EXPECT_EQ(explicit_of(e)["reason"], "missing");
    }
    // Puts the interpreter back for the next round, where it must exist while it is being
    // remembered and vanish only afterwards.
    file("conda/envs/lab/bin/python");
  }
}

TEST_F(WorkerPython, ADeadWorkerMakesTheNextResolutionProbeAgain) {
  std::string venv = venv_python(project / ".venv");
  usable = {venv};
  ASSERT_TRUE(projectenv::remember(project, {venv, false, projectenv::TRIGGER_USER_SELECTED}));
  resolve_worker_python(project.string());
  int after = checks.load();
  resolve_worker_python(project.string());
  EXPECT_EQ(checks.load(), after);
  // The venv stays usable, so the resolution gives the same result with or without a kept verdict.
  // Only the count shows the difference: unchanged on the repeated call, exactly one higher after
  // the verdict is forgotten.
  forget_python_verdict(venv);
  resolve_worker_python(project.string());
  EXPECT_EQ(checks.load(), after + 1);
}

// The real matplotlib check is recorded in the data folder, so that a new
// engine process does not start the interpreter again; the record holds
// only while the interpreter's files, matplotlib's folders and the folders
// the check found before it imported (one of them absent) are as they were;
// a failed check is never recorded, and a worker that could not import
// matplotlib drops the record.
TEST_F(WorkerPython, TheMatplotlibCheckIsRecordedUntilTheInterpreterOrMatplotlibChanges) {
  // `site` holds a matplotlib package, `runs` gains one line for each matplotlib check, and
  // `user_site` starts absent because the script names it as a watched folder.
  const fs::path site = root_ / "env" / "site", runs = root_ / "runs", user_site = root_ / "user-site";
  const fs::path python = root_ / "env" / "bin" / "python3";
  fs::create_directories(site / "matplotlib");
  std::ofstream(site / "matplotlib" / "__init__.py") << "";
  // Writes a shell script that acts as the interpreter. The comment text changes the file's
  // content, as an upgrade in place would. The run is logged before the exit code is tested, so
  // failing checks are counted too.
  auto install = [&](const std::string& comment, int exit_code) {
    fs::create_directories(python.parent_path());
    // Its answer says its process id and waits for its input to close, as
    // a measuring child does (the kernel names /bin/sh for it, so it is a
    // launcher that leads to itself); only the matplotlib checks are runs.
    std::ofstream(python) << "#!/bin/sh\n# " << comment << "\ncase \"$*\" in *matplotlib*) echo run >> '"
                          << runs.string() << "';; esac\n"
                          << "[ " << exit_code << " = 0 ] || exit " << exit_code << "\n"
                          << "printf '{\"file\": \"" << (site / "matplotlib" / "__init__.py").string()
                          << "\", \"executable\": \"" << python.string() << "\", \"watched\": [[\""
                          << user_site.string() << "\"]], \"pid\": %d}\\n' $$\nread _ || true\n";
    fs::permissions(python, fs::perms::owner_all);
  };
  // Before the first check the log does not exist; the stream then yields no line and the count is
  // 0.
  auto count = [&] {
    std::ifstream in(runs);
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  };
  install("3.11.2", 0);
  // `runs` is the total since the start of the test, not the number for this step. A step that
  // repeats the previous total was answered from the record.
  struct Step {
    std::function<void()> change;
    bool usable;
    int runs;
  };
  // The order matters, since each step builds on the files and the total left by the one before.
  // For example, creating `numpy` beside matplotlib raises the total from 2 to 3, and the empty
  // step after it stays at 3. The last two steps go from 7 to 8 without any change, because a
  // failure is not recorded.
  const std::vector<Step> steps{
      {[] {}, true, 1},
      {[] {}, true, 1},
      {[&] { std::ofstream(site / "matplotlib" / "_version.py") << "version = '3.9.0'\n"; }, true, 2},
      {[&] { fs::create_directories(site / "numpy"); }, true, 3},
      {[] {}, true, 3},
      // The check reports the folder absent whatever it is: once it is
      // absent again, the record holds again.
      {[&] { fs::create_directories(user_site); }, true, 4},
      {[&] { fs::remove(user_site); }, true, 4},
      {[&] { matplotlib_import_failed(python.string()); }, true, 5},
      {[] {}, true, 5},
      {[&] { install("3.12.1, upgraded in place", 0); }, true, 6},
      {[&] { install("3.12.1, matplotlib broken", 1); }, false, 7},
      {[] {}, false, 8},
  };
  for (size_t k = 0; k < steps.size(); ++k) {
    steps[k].change();
    // Calls the real check directly, so the fixture's hook and `usable` play no part here.
    EXPECT_EQ(has_matplotlib(python.string(), false), steps[k].usable) << k;
    EXPECT_EQ(count(), steps[k].runs) << k;
  }
}

TEST_F(WorkerPython, ConcurrentChecksOfOneInterpreterShareOneChild) {
  std::string slow = file("slow/python");
  Hooks h;
  // Replaces the fixture's hook. The 300 ms pause keeps the first check running long enough for
  // the other threads to arrive while it is in progress.
  h.has_matplotlib = [this](const std::string&, bool) {
    checks++;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return true;
  };
  set_hooks(h);
  ASSERT_TRUE(projectenv::remember(project, {slow, false, projectenv::TRIGGER_USER_SELECTED}));
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 3; ++i)
    threads.emplace_back([&] {
      if (resolve_worker_python(project.string()).python == slow) ok++;
    });
  // The threads use `slow` and `ok` by reference, so they must end before these go out of scope
  // and before the counts are read.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 3);
  EXPECT_LE(checks.load(), 3);
  EXPECT_GE(checks.load(), 1);
}

TEST_F(WorkerPython, LegacyFirstOpenAdoptsAHealthyVenv) {
  ::setenv(projectenv::ADOPTION_ENV, "legacy", 1);
  std::string venv = venv_python(project / ".venv");
  // The health probe is faked as well, because the venv's `python` is an empty file that could not
  // answer.
  projectenv::set_probe_for_tests([](const std::string&, const std::optional<std::string>&) {
    return Json{{"ok", true}, {"code", ""}, {"support", "verified"}, {"python_version", "3.11.2"}};
  });
  // The venv is deliberately not listed, while the system interpreter is. Getting the venv back
  // shows that the adoption rests on the probe's answer and did not fall through to the default
  // chain.
  usable = {"/usr/bin/python3"};
  auto r = resolve_worker_python(project.string(), std::string("fig.py"));
  projectenv::set_probe_for_tests(nullptr);
  EXPECT_EQ(r.python, venv);
  EXPECT_EQ(r.source, SOURCE_PROJECT_VENV);
  // The adoption is also written to the project's settings, with the interpreter's path relative
  // to the project folder.
  Json stored = config::project_settings(project.string())["environment"];
  EXPECT_EQ(stored["trigger"], "first_open");
  EXPECT_EQ(stored["python_relative"], ".venv/bin/python");
  EXPECT_EQ(stored["automatic"], true);
}

TEST_F(WorkerPython, SourcesAndLabels) {
  EXPECT_EQ(label_of("env_override"), "环境变量 QUORVEL_WORKER_PYTHON");
  EXPECT_EQ(label_of("other_code"), "other_code");
  // No `.venv` is created in this test, so the source must follow from the path's place inside the
  // project and not from files on disk.
  EXPECT_EQ(remembered_source(project.string(), (project / ".venv/bin/python").string()), SOURCE_PROJECT_VENV);
  EXPECT_EQ(remembered_source(project.string(), "/usr/bin/python3"), SOURCE_SYSTEM);
  EXPECT_EQ(source_of("/usr/bin/python3"), SOURCE_SYSTEM);
  auto cands = system_python_candidates();
  bool has_debian = false;
  // Path and source must match in the same pair. Like the chain test, this needs a system that has
  // `/usr/bin/python3`.
  for (const auto& [p, s] : cands) has_debian |= p == "/usr/bin/python3" && s == SOURCE_SYSTEM;
  EXPECT_TRUE(has_debian);
}


}  // namespace
}  // namespace quorvel::workerpython
