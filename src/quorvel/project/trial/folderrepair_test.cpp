/*
 * Exercises the folder repair end to end in temporary folders, with the Windows platform,
 * environment, home folder and command runner passed in, so nothing is elevated. The usual path is
 * a token from issue, a set of options, then run_repair, with the thrown error flattened to text
 * for comparison. The injected runner and the unreadable check share local flags, which is how a
 * test imitates a run that did or did not fix the permissions. Tokens sit in module memory shared
 * by the whole process, so the fixture resets them around each test.
 */
#include "quorvel/project/trial/folderrepair.h"

#include "core/hashing.h"
#include "core/strutil.h"
#include "quorvel/base/testenv.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace quorvel;
namespace fs = std::filesystem;
using core::Json;

namespace {

// The repair's flow runs here with the Windows platform named explicitly
// and an injected runner: real elevation exists only on Windows.
class FolderRepair : public quorvel::testing::TempFolders {
 protected:
  void SetUp() override {
    TempFolders::SetUp();
    // Without this a token issued by an earlier test in the same process could still be on record.
    folderrepair::reset();
    home_ = root_ / "home";
    project_ = home_ / "paper";
    target_ = home_ / "agent_site";
    sysdir_ = root_ / "ProgramData";
    // Documents/libs exists so that Targets can tell a known folder, which is refused, from a
    // folder inside it, which is accepted.
    for (const auto& p : {project_, target_ / "pkg", sysdir_, home_ / "Documents" / "libs"}) fs::create_directories(p);
    std::ofstream(target_ / "pkg" / "__init__.py") << "";
    // ProgramData points into the temporary tree, so a system directory can be tested without
    // touching a real one. SystemRoot need not exist, because the commands built from it are
    // handed to a fake runner and not started.
    env_ = {{"ProgramData", sysdir_.string()}, {"SystemRoot", "C:\\Windows"}};
  }
  void TearDown() override {
    folderrepair::reset();
    TempFolders::TearDown();
  }
  // A missing token is a non-fatal failure here, so the test goes on with an empty string and also
  // fails where it redeems the token.
  std::string issue(const fs::path& folder, const std::string& file = "") {
    auto t = folderrepair::issue(project_.string(), folder.string(), file, "win32");
    EXPECT_TRUE(t);
    return t.value_or("");
  }
  folderrepair::RepairOptions options(folderrepair::Runner runner, std::function<bool(const std::string&)> unreadable) {
    folderrepair::RepairOptions o;
    o.runner = std::move(runner);
    o.platform = "win32";
    o.home = home_.string();
    o.environment = env_;
    o.still_unreadable = std::move(unreadable);
    return o;
  }
  // Gives "ok", the bare code, or code and reason joined by a colon, such as
  // "repair_target_rejected:home". Exceptions of other types pass through and fail the test.
  std::string code_of(const std::function<void()>& f) {
    try {
      f();
    } catch (const folderrepair::RepairError& e) {
      return e.code() + (e.reason.empty() ? "" : ":" + e.reason);
    }
    return "ok";
  }
  fs::path home_, project_, target_, sysdir_;
  folderrepair::Environment env_;
};

TEST_F(FolderRepair, NothingOffWindows) {
  EXPECT_FALSE(folderrepair::issue(project_.string(), target_.string(), "", "linux"));
  folderrepair::RepairOptions o;
  o.platform = "linux";
  // The token "x" was not issued, so getting repair_unsupported and not repair_token_invalid shows
  // that the platform is checked before the token.
  EXPECT_EQ(code_of([&] { folderrepair::run_repair("x", project_.string(), o); }), "repair_unsupported");
  EXPECT_EQ(folderrepair::RepairError::status_for("repair_token_invalid"), 410);
  EXPECT_EQ(folderrepair::RepairError::status_for("something_else"), 500);
}

TEST_F(FolderRepair, TokenLifecycle) {
  const std::string file = (target_ / "pkg" / "__init__.py").string();
  const std::string token = issue(target_, file);
  EXPECT_EQ(token.size(), 32u);
  int runs = 0;
  // Stands for the state of the permissions. The check captures it by reference, so a runner that
  // sets it changes what the check answers after the run.
  bool fixed = false;
  auto unreadable = [&](const std::string&) { return !fixed; };
  // Another project's token is not this one's.
  folderrepair::RepairOptions other = options(nullptr, unreadable);
  // The refusal must not spend the token either, since the rightful project redeems the same one
  // below.
  EXPECT_EQ(code_of([&] { folderrepair::run_repair(token, (root_ / "elsewhere").string(), other); }),
            "repair_token_invalid");
  // A declined prompt leaves the token usable.
  auto o = options([&](const folderrepair::Commands&) { ++runs; return folderrepair::RunOutcome{"cancelled", 0}; },
                   unreadable);
  EXPECT_EQ(code_of([&] { folderrepair::run_repair(token, project_.string(), o); }), "repair_cancelled");
  folderrepair::Commands seen;
  // The counter carries on from the cancelled attempt, so the total of 2 below means one prompt
  // per attempt.
  o.runner = [&](const folderrepair::Commands& c) {
    ++runs;
    seen = c;
    fixed = true;
    return folderrepair::RunOutcome{"done", 0};
  };
  Json r = folderrepair::run_repair(token, project_.string(), o);
  EXPECT_EQ(r, (Json{{"repaired", true}}));
  EXPECT_EQ(runs, 2);
  ASSERT_EQ(seen.size(), 2u);
  // The expected path is the canonical one, because the temporary root may itself be reached
  // through a link. The group is given by its SID, which does not depend on the language of
  // Windows.
  EXPECT_EQ(seen[0], (std::vector<std::string>{"C:\\Windows\\System32\\icacls.exe", fs::canonical(target_).string(),
                                              "/setowner", "*S-1-5-32-544", "/T", "/C", "/L", "/Q"}));
  // The order matters: taking ownership first is what gives the right to rewrite permissions on a
  // folder that grants no access.
  EXPECT_EQ(seen[1][2], "/reset");
  // Single use.
  EXPECT_EQ(code_of([&] { folderrepair::run_repair(token, project_.string(), o); }), "repair_token_invalid");
}

TEST_F(FolderRepair, OutcomesOfTheRun) {
  struct Case {
    folderrepair::RunOutcome outcome;
    bool fixed;
    std::string code;
  };
  // The codes 201, 202 and 203 are the EXIT_ constants of the header. Two rules show in the pairs:
  // a non-zero exit fails even if the file became readable (202 and -1 with true), and exit 0
  // fails if the file is still unreadable.
  const std::vector<Case> cases = {
      {{"unavailable", 5}, false, "repair_not_elevated"}, {{"done", 201}, false, "repair_has_links"},
      {{"done", 203}, false, "repair_too_large"},          {{"done", 202}, true, "repair_failed"},
      {{"done", -1}, true, "repair_failed"},               {{"done", 0}, false, "repair_failed"}};
  for (const auto& c : cases) {
    // A fresh token per case keeps one outcome from affecting the next. The file need not exist,
    // since the injected check answers for it.
    const std::string token = issue(target_, "/some/file.py");
    bool fixed = false;
    auto o = options([&](const folderrepair::Commands&) { fixed = c.fixed; return c.outcome; },
                     [&](const std::string&) { return !fixed; });
    EXPECT_EQ(code_of([&] { folderrepair::run_repair(token, project_.string(), o); }), c.code);
  }
  // A file that became readable: nothing runs, the token is spent.
  const std::string token = issue(target_, "/some/file.py");
  int runs = 0;
  auto o = options([&](const folderrepair::Commands&) { ++runs; return folderrepair::RunOutcome{"done", 0}; },
                   [](const std::string&) { return false; });
  EXPECT_EQ(folderrepair::run_repair(token, project_.string(), o), (Json{{"repaired", false}}));
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(code_of([&] { folderrepair::run_repair(token, project_.string(), o); }), "repair_token_invalid");
}

TEST_F(FolderRepair, TokensExpire) {
  double now = 100;
  folderrepair::set_clock_for_tests([&] { return now; });
  const std::string token = issue(target_);
  // The token was issued at 100 and lives 900 seconds, so 1001 is one second past its end.
  now += folderrepair::TOKEN_TTL + 1;
  auto o = options([](const folderrepair::Commands&) { return folderrepair::RunOutcome{"done", 0}; }, nullptr);
  EXPECT_EQ(code_of([&] { folderrepair::run_repair(token, project_.string(), o); }), "repair_token_invalid");
  // The installed clock refers to the local variable now, so it has to be removed before this test
  // returns.
  folderrepair::set_clock_for_tests(nullptr);
}

TEST_F(FolderRepair, LinksAnywhereRefuseTheRepair) {
  // The link leads back to a folder above the target, so a walk that followed it would come round
  // to the same tree again.
  fs::create_symlink(home_, target_ / "pkg" / "loop");
  const std::string token = issue(target_);
  auto o = options([](const folderrepair::Commands&) { return folderrepair::RunOutcome{"done", 0}; }, nullptr);
  EXPECT_EQ(code_of([&] { folderrepair::run_repair(token, project_.string(), o); }), "repair_has_links");
  fs::remove(target_ / "pkg" / "loop");
  for (int i = 0; i < 6; ++i) std::ofstream(target_ / ("f" + std::to_string(i)));
  // The tree now holds pkg, its __init__.py and six new files, eight entries in all: over a limit
  // of 5 and well under 100.
  EXPECT_EQ(code_of([&] { folderrepair::scan_for_links(target_, 5); }), "repair_too_large");
  EXPECT_EQ(code_of([&] { folderrepair::scan_for_links(target_, 100); }), "ok");
}

TEST_F(FolderRepair, AFolderReplacedByALinkIsRejected) {
  const std::string token = issue(target_);
  fs::rename(target_, home_ / "moved");
  fs::create_directories(home_ / "decoy");
  // The old path is still a valid directory after the swap, but it now resolves to decoy. Only a
  // comparison with the real path noted at issue time reveals the change.
  fs::create_directory_symlink(home_ / "decoy", target_);
  auto o = options([](const folderrepair::Commands&) { return folderrepair::RunOutcome{"done", 0}; }, nullptr);
  EXPECT_EQ(code_of([&] { folderrepair::run_repair(token, project_.string(), o); }), "repair_target_rejected:changed");
}

TEST_F(FolderRepair, Targets) {
  std::ofstream(home_ / "file.txt") << "x";
  // The odd capitals check that known folder names are matched without regard to case.
  fs::create_directories(home_ / "DownLoads");
  fs::create_directories(sysdir_ / "pkgs");
  fs::create_directories(project_ / "vendor");
  auto check = [&](const std::string& path) {
    return code_of([&] { folderrepair::validate_target(path, project_.string(), home_.string(), env_); });
  };
  EXPECT_EQ(check("/"), "repair_target_rejected:drive_root");
  EXPECT_EQ(check(home_.string()), "repair_target_rejected:home");
  // The temporary root contains home, so resetting its tree would reset home as well.
  EXPECT_EQ(check(root_.string()), "repair_target_rejected:home_ancestor");
  EXPECT_EQ(check((home_ / "Documents").string()), "repair_target_rejected:home_known_folder");
  EXPECT_EQ(check((home_ / "DownLoads").string()), "repair_target_rejected:home_known_folder");
  EXPECT_EQ(check((home_ / "Documents" / "libs").string()), "ok");
  EXPECT_EQ(check(target_.string()), "ok");
  EXPECT_EQ(check((sysdir_ / "pkgs").string()), "repair_target_rejected:system_dir");
  EXPECT_EQ(check((project_ / "vendor").string()), "repair_target_rejected:inside_project");
  EXPECT_EQ(check("//server/share/x"), "repair_target_rejected:unc");
  EXPECT_EQ(check("relative/x"), "repair_target_rejected:not_absolute");
  EXPECT_EQ(check((home_ / "file.txt").string()), "repair_target_rejected:not_dir");
  // Here the project lies inside the target, the reverse of the vendor case above. Both directions
  // are refused.
  EXPECT_EQ(code_of([&] { folderrepair::validate_target(target_.string(), (target_ / "pkg").string(), home_.string(), env_); }),
            "repair_target_rejected:contains_project");
}

TEST_F(FolderRepair, QuotesInTheFolderNameSurvive) {
  const std::string folder = "C:\\Users\\o'neil\\site";
  // A SystemRoot other than the usual one proves that the program paths are built from the
  // environment passed in.
  auto cmds = folderrepair::build_commands(folder, {{"SystemRoot", "D:\\Win"}});
  EXPECT_EQ(cmds[0][0], "D:\\Win\\System32\\icacls.exe");
  EXPECT_EQ(cmds[0][1], folder);
  const std::string script = folderrepair::elevated_script(cmds, folder);
  // Inside a PowerShell single-quoted string an apostrophe is written twice, so o'neil becomes
  // o''neil. The command list above keeps the plain name; quoting belongs to the script. The
  // number is MAX_ENTRIES and has to change with it.
  EXPECT_NE(script.find("[RepairWalk]::Run('C:\\Users\\o''neil\\site', 20000)"), std::string::npos);
  EXPECT_NE(script.find("& 'D:\\Win\\System32\\icacls.exe' 'C:\\Users\\o''neil\\site' '/reset'"), std::string::npos);
  EXPECT_TRUE(core::ends_with(script, "exit 0"));
  auto [program, params] = folderrepair::build_elevated_launch(cmds, {{"SystemRoot", "D:\\Win"}}, folder);
  EXPECT_EQ(program, "D:\\Win\\System32\\WindowsPowerShell\\v1.0\\powershell.exe");
  const std::string head = "-NoProfile -NonInteractive -WindowStyle Hidden -EncodedCommand ";
  ASSERT_TRUE(core::starts_with(params, head));
  // PowerShell expects the encoded command as base64 of UTF-16LE text. The doubled length below
  // holds as long as the script is pure ASCII.
  auto bytes = core::base64_decode_strict(params.substr(head.size()));
  ASSERT_TRUE(bytes);
  // UTF-16LE of the script: every second byte of ASCII text is zero.
  ASSERT_EQ(bytes->size(), script.size() * 2);
  EXPECT_EQ((*bytes)[0], 't');
  EXPECT_EQ((*bytes)[1], '\0');
}

}  // namespace
