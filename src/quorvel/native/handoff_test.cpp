/*
 * Pins the hand-off's observable results to literal values: log path, shell arguments, browser
 * URL, exit report, process lookup, target resolution and error mapping. Most tests call one
 * function and compare its whole result, so a changed key, order or code fails here. The tests
 * work on real state of the machine, namely environment variables, child processes and temporary
 * folders, and put it back or remove it at their end. The Folders fixture gives its tests a fresh
 * root to build a project tree in.
 */
#include "quorvel/native/handoff.h"

#include "quorvel/base/testenv.h"
#include "core/process.h"
#include "core/scopedtree.h"

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

namespace quorvel::handoff {
namespace {

// One environment and the path it must give; an empty string sets the variable to empty, which is
// a different case from unset.
struct Case {
  const char* xdg_data_home;  // nullptr: unset
  const char* home;
  const char* expected;       // nullptr: none
};

TEST(SidecarLogPath, FollowsTheShellsLogFolderRule) {
  // Trailing slashes must not show up doubled in the result, an empty or relative XDG_DATA_HOME
  // falls back to HOME, and an empty HOME counts like a missing one.
  const Case cases[] = {
      {"/x/data", "/home/u", "/x/data/com.quorvel.quorvel/logs/sidecar.log"},
      {"/x/data//", "/home/u", "/x/data/com.quorvel.quorvel/logs/sidecar.log"},
      {nullptr, "/home/u/", "/home/u/.local/share/com.quorvel.quorvel/logs/sidecar.log"},
      {nullptr, "/home/u", "/home/u/.local/share/com.quorvel.quorvel/logs/sidecar.log"},
      {"", "/home/u", "/home/u/.local/share/com.quorvel.quorvel/logs/sidecar.log"},
      {"relative/data", "/home/u", "/home/u/.local/share/com.quorvel.quorvel/logs/sidecar.log"},
      {nullptr, "", nullptr},
      {nullptr, nullptr, nullptr},
  };
  // The loop changes both variables for the whole process, so their earlier values are saved
  // first.
  testing::SavedEnv saved({"XDG_DATA_HOME", "HOME"});
  for (const Case& c : cases) {
    if (c.xdg_data_home) ::setenv("XDG_DATA_HOME", c.xdg_data_home, 1);
    else ::unsetenv("XDG_DATA_HOME");
    if (c.home) ::setenv("HOME", c.home, 1);
    else ::unsetenv("HOME");
    auto got = sidecar_log_path();
    if (!c.expected) {
      // The streamed dereference is evaluated only when the expectation fails, which is exactly
      // when a value exists.
      EXPECT_FALSE(got) << *got;
    } else {
      // ASSERT leaves the test here, so the next line never dereferences an empty optional.
      ASSERT_TRUE(got);
      EXPECT_EQ(got->string(), c.expected);
    }
  }
}


TEST(DesktopArgv, MatchesTheShellsOpenOptions) {
  const std::string native(32, 'a');
  EXPECT_EQ(desktop_argv("/x/app", Target{"/p", "s", std::nullopt, native}),
            (std::vector<std::string>{"/x/app", "--open", "/p", "--stem", "s", "--native-session", native}));
  EXPECT_EQ(desktop_argv("/x/app", Target{"/p", std::nullopt, "sub/a.py", std::nullopt}),
            (std::vector<std::string>{"/x/app", "--open", "/p", "--pick-script", "sub/a.py"}));
  // With both a stem and a script set, which Target rules out, the stem wins and the script is
  // dropped.
  EXPECT_EQ(desktop_argv("/x/app", Target{"/p", "s", "a.py", std::nullopt}),
            (std::vector<std::string>{"/x/app", "--open", "/p", "--stem", "s"}));
  EXPECT_EQ(desktop_argv("/x/app", Target{"/p", std::nullopt, std::nullopt, std::nullopt}),
            (std::vector<std::string>{"/x/app", "--open", "/p"}));
}

TEST(BrowserUrl, EncodesTheStemAndPutsTheProjectFirst) {
  // A space becomes %20 and a slash %2F, so the stem stays a single query value. Without a pj
  // value, open is the first parameter.
  EXPECT_EQ(browser_url(5089, Target{"", "a b/c", std::nullopt, std::nullopt}, std::nullopt),
            "http://127.0.0.1:5089/?open=a%20b%2Fc");
  EXPECT_EQ(browser_url(7000, Target{"/p", "Fig1", std::nullopt, std::nullopt}, "p1"),
            "http://127.0.0.1:7000/?pj=p1&open=Fig1");
  EXPECT_EQ(browser_url(7000, Target{"/p", std::nullopt, "s/a.py", std::nullopt}, std::nullopt),
            "http://127.0.0.1:7000/?pick=s%2Fa.py");
  EXPECT_EQ(browser_url(7000, Target{"/p", std::nullopt, std::nullopt, std::nullopt}, std::nullopt),
            "http://127.0.0.1:7000/");
}

TEST(ExitDetails, NamesSignalsAndAddsThemTo128) {
  EXPECT_EQ(exit_details(1), (Json{{"exit_code", 1}, {"signal", nullptr}}));
  // A negative status is a signal: -6 is signal 6, reported as 128 + 6 = 134.
  EXPECT_EQ(exit_details(-6), (Json{{"exit_code", 134}, {"signal", "SIGABRT"}}));
  // A signal reported without a name is spelled with its number, and the code is still 128 + 12 =
  // 140.
  EXPECT_EQ(exit_details(-12), (Json{{"exit_code", 140}, {"signal", "signal 12"}}));
}

TEST(ProcessesOf, ComparesTheRealExecutableNotTheShortName) {
  // A copy of `sleep` under another folder has the same short name; only
  // the process started from the copy counts for it.
  const fs::path dir = quorvel::core::new_temp_dir("quorvel-procs");
  const fs::path copy = dir / "sleep";
  fs::copy_file("/bin/sleep", copy);
  // The copy needs the execute bit, or it could not be spawned.
  fs::permissions(copy, fs::perms::owner_all);
  core::SpawnOptions o;
  o.argv = {copy.string(), "30"};
  o.stdin_mode = o.stdout_mode = o.stderr_mode = core::Stdio::Null;
  core::Process mine = core::Process::spawn(o);
  o.argv = {"/bin/sleep", "30"};
  core::Process other = core::Process::spawn(o);
  auto found = processes_of(copy.string());
  ASSERT_TRUE(found);
  // The list must hold this pid alone: the second sleep is running too, but from /bin/sleep.
  EXPECT_EQ(*found, std::vector<int>{mine.pid()});
  // No match is an empty list, distinct from the empty optional that stands for a failed
  // enumeration.
  auto none = processes_of((dir / "absent").string());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  mine.kill_tree();
  other.kill_tree();
  fs::remove_all(dir);
}

struct Folders : ::testing::Test {
  fs::path root;
  void SetUp() override {
    // Canonical, because the tests compare project paths as strings and a symlink in the temporary
    // path could make equal folders differ.
    root = fs::canonical(quorvel::core::new_temp_dir("quorvel-target"));
  }
  void TearDown() override { fs::remove_all(root); }
  void write(const fs::path& rel, const std::string& text = "x") {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel) << text;
  }
};

// From a/b the root is two parents up and is found. From a/b/c/d the three allowed parents are c,
// b and a, so the root's registry is out of reach and the file's own folder becomes the project.
// The legacy folder's registry wins over the root's because it is nearer.
TEST_F(Folders, TheProjectIsTheNearestFolderWithARegistryWithinThreeParents) {
  write("quorvel_registry.json", R"({"version": 1, "scripts": {"mk.py": {"stems": ["Panel"]}}})");
  write("a/b/fig.png");
  write("a/b/c/d/fig.png");
  write("legacy/zr_registry.json", R"({"version": 1, "scripts": {}})");
  write("legacy/x.svg");
  EXPECT_EQ(resolve_target((root / "a/b/fig.png").string()).project, root.string());
  EXPECT_EQ(resolve_target((root / "a/b/c/d/fig.png").string()).project, (root / "a/b/c/d").string());
  EXPECT_EQ(resolve_target((root / "legacy/x.svg").string()).project, (root / "legacy").string());
  // A folder with a trailing slash resolves like a file's folder, but yields no stem.
  auto folder = resolve_target((root / "a").string() + "/");
  EXPECT_EQ(folder.project, root.string());
  EXPECT_FALSE(folder.stem);
}

TEST_F(Folders, AnArtifactFindsItsOwnerThroughTheArtifactTable) {
  write("quorvel_registry.json",
        R"({"version": 1, "scripts": {"mk.py": {"stems": ["Owner"], "artifacts": {"panel.PDF": "Owner"}}}})");
  write("panel.PDF");
  // The file name alone would give "panel"; the artifact table overrides it with its owner.
  EXPECT_EQ(resolve_target((root / "panel.PDF").string()).stem, "Owner");
  // A case variant beside it is a file of its own: the exact name wins.
  write("Panel.pdf");
  // This spelling is not in the table, so the stem comes from the file name and not from the entry
  // for panel.PDF.
  EXPECT_EQ(resolve_target((root / "Panel.pdf").string()).stem, "Panel");
}

TEST(ResolveTarget, RefusesBlankMissingAndUnknownPaths) {
  struct Case {
    std::string raw;
    std::string code;
  };
  const fs::path dir = quorvel::core::new_temp_dir("quorvel-target");
  std::ofstream(dir / "notes.txt") << "x";
  const Case cases[] = {{"  ", "empty_path"},
                        {(dir / "missing.pdf").string(), "path_not_found"},
                        {(dir / "notes.txt").string(), "unsupported_file"}};
  for (const auto& c : cases) {
    try {
      resolve_target(c.raw);
      // Reached only when nothing was thrown, which would otherwise pass unnoticed.
      ADD_FAILURE() << c.raw;
    } catch (const HandoffError& e) {
      EXPECT_EQ(e.code(), c.code) << c.raw;
      // Pins the key order of the payload: sorted keys would put code before ok.
      EXPECT_EQ(e.payload().begin().key(), "ok");
    }
  }
  fs::remove_all(dir);
}

TEST(MapProbeError, CarriesTheFactsOfTheTrialRunsFailure) {
  // An error that is a bare string becomes the message, under the general code.
  EXPECT_EQ(map_probe_error("boom").payload(),
            (Json{{"ok", false}, {"code", "script_probe_failed"}, {"error", "boom"}}));
  HandoffError dep = map_probe_error(
      Json{{"code", "missing_dependency"}, {"message", "No module named 'x'"}, {"params", {{"module", "x"}}}});
  // The same probe code maps to two hand-off codes depending on its params: a module asks for a
  // native run, a folder reports an unreadable import folder. The original code is kept as
  // probe_code in both.
  EXPECT_EQ(dep.code(), "native_run_required");
  EXPECT_EQ(dep.extras(), (Json{{"probe_code", "missing_dependency"}, {"module", "x"}}));
  HandoffError folder = map_probe_error(
      Json{{"code", "missing_dependency"}, {"message", "m"}, {"params", {{"folder", "/opt/lib"}}}});
  EXPECT_EQ(folder.code(), "import_folder_unreadable");
  EXPECT_EQ(folder.extras(), (Json{{"folder", "/opt/lib"}, {"probe_code", "missing_dependency"}}));
  HandoffError other = map_probe_error(Json{{"code", "script_error"}, {"traceback", std::string(2500, 't')}});
  // Without a message in the record, a fixed text is used.
  EXPECT_EQ(other.message(), "试运行失败");
  // The traceback of 2500 characters is cut to 2000.
  EXPECT_EQ(other.extras()["traceback"].get<std::string>().size(), 2000u);
}

}  // namespace
}  // namespace quorvel::handoff
