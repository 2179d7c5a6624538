/*
 * Tests how command-line agents are found, checked and given an environment to start in. The
 * agents here are mostly small shell scripts in temporary folders that answer a version or sign-in
 * question; many also append their arguments to a log, so a test can tell from the log how often
 * something was probed. Environment variables, the cache of resolved agents and the tool overrides
 * belong to the whole process, so the fixture sets them before a test and clears them after it. A
 * second fixture puts the Windows search rules on top of the same folders. The last tests cover
 * TOML quoting, version numbers and failure classes, and need no files.
 */
#include "quorvel/ai/agents/agents.h"

#include "core/atomicio.h"
#include "core/strutil.h"
#include "quorvel/ai/agents/agentplatform.h"
#include "quorvel/ai/agents/managedcli.h"
#include "quorvel/ai/agents/testagents.h"
#include "quorvel/base/config.h"
#include "quorvel/base/testenv.h"

#include <gtest/gtest.h>
#include <toml++/toml.h>
#include <utime.h>

#include <thread>

namespace {

namespace fs = std::filesystem;
namespace ag = quorvel::ai_agents;
namespace ap = quorvel::agentplatform;
namespace at = quorvel::ai_testing;
using quorvel::core::Json;

// The lookup returns null for an unknown id, so these helpers may dereference it just because
// codex and claude are registered.
const ag::AgentDefinition& codex_agent() { return *ag::get_agent("codex"); }
const ag::AgentDefinition& claude_agent() { return *ag::get_agent("claude"); }

// Keeps a test away from the agents of the machine by pointing HOME and PATH at folders below
// root_. Fixed system folders such as /usr/bin are still searched, so a test that expects
// not_found or an exact list of candidates relies on no real agent being installed there.
class AgentDiscovery : public quorvel::testing::TempFolders {
 protected:
  void SetUp() override {
    // The base goes first because the paths below are built from root_.
    TempFolders::SetUp();
    home_ = root_ / "home";
    bin_ = root_ / "pathbin";
    log_ = root_ / "argv.log";
    fs::create_directories(home_);
    fs::create_directories(bin_);
    setenv("HOME", home_.c_str(), 1);
    setenv("PATH", bin_.c_str(), 1);
    for (const char* n : {"USERPROFILE", "CODEX_HOME", "CLAUDE_CONFIG_DIR", "APPDATA", "LOCALAPPDATA", "ProgramFiles",
                          "PATHEXT", "QUORVEL_NETWORK_REGION"})
      unsetenv(n);
    // Cached results outlive a test, and one left by an earlier test would name that test's
    // folders.
    ag::clear_cache();
  }
  void TearDown() override {
    // The cache and the overrides outlive the fixture object. The override may hold a lock path
    // below root_, so it is dropped before the base tears its folders down.
    ag::clear_cache();
    quorvel::managedcli::set_tool_overrides({});
    TempFolders::TearDown();
  }

  std::vector<std::string> calls() const { return at::log_lines(log_); }

  // Must name each variable that SetUp sets or removes, here and in the Windows fixture. As a
  // member it is constructed before SetUp runs, while the variables still have their outside
  // values.
  quorvel::testing::SavedEnv saved_{{"HOME", "PATH", "USERPROFILE", "CODEX_HOME", "CLAUDE_CONFIG_DIR", "APPDATA",
                                      "LOCALAPPDATA", "ProgramFiles", "PATHEXT", "QUORVEL_NETWORK_REGION"}};
  fs::path home_, bin_, log_;
};

// Runs build/quorvel-agents with the test's environment.
quorvel::core::RunResult run_agents_program(const std::vector<std::string>& args) {
  quorvel::core::SpawnOptions o;
  // A process of its own: it sees what setenv changed here, but not this process's cache or tool
  // overrides, so it probes for itself and adds to the same log.
  o.argv = {std::string(QUORVEL_BUILD_DIR) + "/quorvel-agents"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  // With no standard input the program cannot sit waiting for someone to type.
  o.stdin_mode = quorvel::core::Stdio::Null;
  return quorvel::core::run_process(o, std::chrono::seconds(120));
}

TEST_F(AgentDiscovery, ResolvesFromPathAndCachesTheResult) {
  at::write_codex(bin_ / "codex", log_);
  const ag::Resolution r = ag::resolve(codex_agent());
  EXPECT_EQ(r.error, std::nullopt);
  EXPECT_EQ(r.source, "path");
  EXPECT_EQ(r.version, "codex-cli 0.166.0");
  EXPECT_EQ(r.path, (bin_ / "codex").string());
  EXPECT_EQ(r.readiness.state, "ready");
  EXPECT_EQ(r.readiness.detail, "cli_reports_signed_in");
  // One log line per start of the script: first the version, which decides whether the candidate
  // works, then the sign-in state.
  EXPECT_EQ(calls(), (std::vector<std::string>{"--version", "login status"}));
  EXPECT_TRUE(quorvel::core::contains(r.searched, "/usr/bin"));
  EXPECT_TRUE(quorvel::core::contains(r.searched, (home_ / ".local" / "bin").string()));
  const Json pub = r.to_public_json();
  std::vector<std::string> keys;
  for (const auto& [k, v] : pub.items()) keys.push_back(k);
  // The exact list of keys, so a new field in the public form has to be added here on purpose. The
  // start command, argv, is not among them.
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "version", "source", "broken_path", "searched", "error", "readiness"}));

  // The cache serves the next call without a probe; a clear probes again.
  EXPECT_EQ(ag::resolve(codex_agent()).version, r.version);
  // Still the two lines of the first resolve.
  EXPECT_EQ(calls().size(), 2u);
  ag::clear_cache();
  ag::resolve(codex_agent());
  // Two probes before the clear and two after it.
  EXPECT_EQ(calls().size(), 4u);

  // The developer program prints the same without the start command.
  auto out = run_agents_program({"resolve", "codex"});
  ASSERT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(quorvel::core::parse_json(out.out), pub);
  EXPECT_EQ(quorvel::core::parse_json(run_agents_program({"resolve", "nobody"}).out)["code"], "ai_agent_unknown");
}

// Calls the readiness check directly with a start command, so the cache plays no part and the
// script can be rewritten at the same path for each case.
TEST_F(AgentDiscovery, CodexReadinessFromLoginStatus) {
  struct Case {
    std::string text;
    int code;
    std::string state, detail;
  };
  // Text and exit code must agree. "Logged in using ChatGPT" with code 0 is ready, but the same
  // text with code 2 is unknown.
  const std::vector<Case> cases = {{"Logged in using ChatGPT", 0, "ready", "cli_reports_signed_in"},
                                   {"Logged in using an API key", 0, "ready", "cli_reports_signed_in"},
                                   {"Not logged in", 1, "needs_auth", "cli_reports_signed_out"},
                                   {"Logged in using ChatGPT", 2, "unknown", "unrecognised_output"},
                                   {"error: unrecognized subcommand 'status'", 2, "unknown", "unrecognised_output"}};
  for (const auto& c : cases) {
    at::write_codex(bin_ / "codex", log_, "codex-cli 0.166.0", c.text, c.code);
    const auto r = codex_agent().readiness({(bin_ / "codex").string()});
    EXPECT_EQ(r.state, c.state) << c.text;
    EXPECT_EQ(r.detail, c.detail) << c.text;
  }
  // A program that cannot be started is told apart from one that ran and printed something
  // unexpected.
  EXPECT_EQ(codex_agent().readiness({(root_ / "missing").string()}).detail, "probe_failed");
}

TEST_F(AgentDiscovery, ClaudeReadinessReadsOnlyLoggedIn) {
  struct Case {
    std::string text;
    int code;
    std::string state, detail;
  };
  // The first case has a log line before the JSON, which has to be skipped to reach loggedIn.
  // Output without JSON can still count: the signed-out sentence with code 1 gives needs_auth, a
  // usage text with code 1 means the probe is not supported, and other text with code 0 is
  // unrecognised.
  const std::vector<Case> cases = {
      {"[info] refreshing\n{\"loggedIn\": false, \"email\": \"someone@example.org\", \"orgName\": \"Acme Lab\"}", 0,
       "needs_auth", "cli_reports_signed_out"},
      {"{\"loggedIn\": true, \"email\": \"someone@example.org\", \"subscriptionType\": \"max\"}", 0, "ready",
       "cli_reports_signed_in"},
      {"Not logged in. Run claude auth login", 1, "needs_auth", "cli_reports_signed_out"},
      {"Usage: claude [options]", 1, "unknown", "probe_unsupported"},
      {"all good", 0, "unknown", "unrecognised_output"}};
  for (const auto& c : cases) {
    at::write_claude(bin_ / "claude", log_, c.text, c.code);
    const auto r = claude_agent().readiness({(bin_ / "claude").string()});
    EXPECT_EQ(r.state, c.state) << c.text;
    EXPECT_EQ(r.detail, c.detail) << c.text;
  }
  at::write_claude(bin_ / "claude", log_, cases[0].text);
  ag::clear_cache();
  auto out = run_agents_program({"resolve", "claude"});
  ASSERT_EQ(out.status, 0) << out.err;
  const Json pub = quorvel::core::parse_json(out.out);
  // Compares the whole object, so an extra key such as an account name would fail here.
  EXPECT_EQ(pub["readiness"], Json({{"state", "needs_auth"}, {"detail", "cli_reports_signed_out"}}));
  EXPECT_EQ(pub["version"], "2.1.4 (Claude Code)");
  // Searches the raw output as well, since the script's answer held an e-mail address and an
  // organisation name that must not be passed on in any field.
  EXPECT_EQ(out.out.find("example.org"), std::string::npos);
  EXPECT_EQ(out.out.find("Acme"), std::string::npos);
}

TEST_F(AgentDiscovery, FallsThroughCandidatesThatDoNotStart) {
  // Found first through PATH, but it fails the version probe, so the search has to go on.
  at::write_script(bin_ / "codex", "exit 1\n");
  at::write_codex(home_ / ".local" / "bin" / "codex", log_);
  ag::Resolution r = ag::resolve(codex_agent(), /*probe_readiness=*/false);
  EXPECT_EQ(r.source, "common_location");
  EXPECT_EQ(r.path, (home_ / ".local" / "bin" / "codex").string());
  EXPECT_EQ(r.broken_path, (bin_ / "codex").string());
  EXPECT_EQ(r.readiness.state, "unknown");
  // The broken script writes no log, so the one line comes from the working copy. There is no
  // "login status" because readiness was switched off, which is also why the state above is
  // unknown.
  EXPECT_EQ(calls(), (std::vector<std::string>{"--version"}));

  // Nothing starts: the first broken candidate and launch_failed.
  fs::remove(home_ / ".local" / "bin" / "codex");
  // It gets execute permission below, so it counts as a candidate that fails to start and not as a
  // file that cannot be run.
  quorvel::atomicio::write_bytes(home_ / ".codex" / "bin" / "codex", "");  // a zero-byte leftover
  fs::permissions(home_ / ".codex" / "bin" / "codex", fs::perms::owner_all);
  // Without the clear, the earlier success could be served although its file is gone.
  ag::clear_cache();
  r = ag::resolve(codex_agent());
  EXPECT_EQ(r.error, "launch_failed");
  // Two candidates are broken now; the one met first in the search order is reported.
  EXPECT_EQ(r.broken_path, (bin_ / "codex").string());
  EXPECT_FALSE(r.argv);

  // Nothing at all.
  fs::remove(bin_ / "codex");
  fs::remove(home_ / ".codex" / "bin" / "codex");
  ag::clear_cache();
  r = ag::resolve(codex_agent());
  EXPECT_EQ(r.error, "not_found");
  // broken_path tells "found but does not start" from "not there at all".
  EXPECT_FALSE(r.broken_path);
  EXPECT_EQ(r.searched, ag::search_dirs("codex"));
}

TEST_F(AgentDiscovery, VersionIsTheFirstLineCutTo80) {
  const std::string long_line(200, 'v');
  // 200 characters on the first line, of which 80 are kept; the second line is ignored.
  at::write_script(bin_ / "codex", "echo '" + long_line + "'\necho second\n");
  EXPECT_EQ(ag::probe_version({(bin_ / "codex").string()}), long_line.substr(0, 80));
  // Standard error when the output is empty.
  at::write_script(bin_ / "codex", "echo '  codex 1.0.0  ' >&2\n");
  // Blanks at both ends are cut off.
  EXPECT_EQ(ag::probe_version({(bin_ / "codex").string()}), "codex 1.0.0");
  at::write_script(bin_ / "codex", "exit 0\n");
  // Exit code 0 is not enough: a program that prints nothing gives no version and fails in the
  // same way as a missing one.
  EXPECT_EQ(ag::probe_version_detailed({(bin_ / "codex").string()}).failure, "launch_failed");
  EXPECT_EQ(ag::probe_version_detailed({(root_ / "absent").string()}).failure, "launch_failed");
}

TEST_F(AgentDiscovery, UserChoiceThenManagedThenPath) {
  at::write_codex(bin_ / "codex", log_);
  at::write_codex(home_ / "tools" / "my-codex", log_, "codex-cli 0.170.0");
  // The blanks are trimmed when the setting is read, but "~" stays as written; it is expanded to
  // the home folder when the candidates are built.
  quorvel::config::set_ai_agent_settings("codex", Json{{"path_override", "  ~/tools/my-codex "}});
  EXPECT_EQ(ag::path_override("codex"), "~/tools/my-codex");
  // A managed copy, installed by hand into the data folder under a test lock.
  const std::string body = "#!/bin/sh\necho 'codex-cli 1.2.3'\n";
  at::LockEntry e;
  // The lock entry has to be for the platform the test runs on, or the managed copy would not
  // match it; linux-x64 stands in where the host has no platform name.
  e.platform = quorvel::managedcli::host_platform().value_or("linux-x64");
  e.tree = {{"codex/codex", body}};
  e.sources = {{"npmjs", "https://registry.npmjs.org/@openai/codex/-/codex-{version}-{npm}.tgz",
                "package/vendor/{triple}/"}};
  quorvel::atomicio::write_bytes(root_ / "lock.json", quorvel::core::dump_compact(at::make_lock({e})));
  quorvel::managedcli::ToolOverrides o;
  o.lock_path = root_ / "lock.json";
  quorvel::managedcli::set_tool_overrides(o);
  // The folder is named by the version, a dash and the first 12 characters of the tree's hash. The
  // id in current.json must be the same string, and the tree's key "codex/codex" gives the last
  // two parts of the path.
  const std::string id = "1.2.3-" + at::tree_sha256(e.tree).substr(0, 12);
  const fs::path managed = data_ / "cli" / "codex" / id / "codex" / "codex";
  at::write_script(managed, "echo 'codex-cli 1.2.3'\n");
  quorvel::atomicio::write_bytes(data_ / "cli" / "codex" / "current.json",
                                 quorvel::core::dump_compact(Json{{"id", id}, {"version", "1.2.3"}}));

  auto cands = ag::candidates(codex_agent());
  // Stops the test here if the list is short, since the lines below index up to 2.
  ASSERT_GE(cands.size(), 3u);
  EXPECT_EQ(cands[0].path, (home_ / "tools" / "my-codex").string());
  EXPECT_EQ(cands[0].source, "custom");
  EXPECT_EQ(cands[1].path, managed.string());
  EXPECT_EQ(cands[1].source, "managed");
  EXPECT_EQ(cands[2].source, "path");
  EXPECT_EQ(ag::search_locations("codex")[0].source, "managed");
  // The override prints 0.170.0 and the managed copy 1.2.3, so the version shows which one was
  // started.
  EXPECT_EQ(ag::resolve(codex_agent()).version, "codex-cli 0.170.0");
  // An override path given by the caller wins over the setting; without
  // both, the managed copy resolves first.
  EXPECT_EQ(ag::candidates(codex_agent(), (bin_ / "codex").string())[0].path, (bin_ / "codex").string());
  // A setting of blanks counts as no setting.
  quorvel::config::set_ai_agent_settings("codex", Json{{"path_override", "  "}});
  EXPECT_EQ(ag::path_override("codex"), std::nullopt);
  // The resolve above has cached the user's copy.
  ag::clear_cache();
  const auto r = ag::resolve(codex_agent());
  EXPECT_EQ(r.source, "managed");
  EXPECT_EQ(r.version, "codex-cli 1.2.3");
}

// The search folder itself holds no codex, so the candidate has to come from the package below
// node_modules. The script codex.js and the file in vendor are there to show that they are not
// taken for the package's binary.
TEST_F(AgentDiscovery, PackageBinariesBelowNodeModules) {
  const fs::path npm = home_ / ".npm-global" / "bin";
  const fs::path pkg = npm / "node_modules" / "@openai" / "codex";
  at::write_codex(pkg / "bin" / "codex-x86_64-unknown-linux-musl", log_);
  at::write_script(pkg / "bin" / "codex.js", "exit 1\n");
  at::write_script(pkg / "vendor" / "codex", "exit 1\n");
  auto cands = ag::candidates(codex_agent());
  ASSERT_EQ(cands.size(), 1u);
  EXPECT_EQ(cands[0].source, "package_binary");
  EXPECT_EQ(cands[0].path, (pkg / "bin" / "codex-x86_64-unknown-linux-musl").string());
}

// Clears the cache while another thread is in the middle of a probe. That thread still gets its
// result, but the result must not enter the cache, because it was found before the clear.
TEST_F(AgentDiscovery, ClearDuringAProbeIsNotCached) {
  const fs::path release = root_ / "release";
  // The script logs its arguments first, which tells the test that the probe has begun, and then
  // holds back its answer until the release file exists. It gives up waiting after 1200 rounds of
  // 0.05 s, about a minute, so a failed test cannot hang for good.
  at::write_script(bin_ / "codex", "printf '%s\\n' \"$*\" >> '" + log_.string() +
                                       "'\n"
                                       "if [ \"$1\" = --version ]; then\n"
                                       "  i=0; while [ ! -f '" + release.string() + "' ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\n"
                                       "  echo 'codex-cli 0.166.0'\n"
                                       "fi\n");
  // Written by the thread and read after join, so it needs no lock.
  ag::Resolution first;
  std::thread t([&] { first = ag::resolve(codex_agent(), false); });
  // Waits for the log line, again for at most a minute. A clear before the probe had begun would
  // not test anything.
  for (int i = 0; i < 1200 && calls().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The clear must come before the release file, or the probe could finish and be cached first.
  ag::clear_cache();
  quorvel::atomicio::write_bytes(release, "");
  t.join();
  EXPECT_EQ(first.version, "codex-cli 0.166.0");
  ag::resolve(codex_agent(), false);
  EXPECT_EQ(calls().size(), 2u);  // probed again: the first result was not kept
  // The second probe was not disturbed, so its result is kept and the count stays at 2.
  ag::resolve(codex_agent(), false);
  EXPECT_EQ(calls().size(), 2u);
}

TEST_F(AgentDiscovery, ValidatesAUserGivenPath) {
  struct Case {
    std::string path;
    std::string error;
  };
  fs::create_directories(root_ / "codex-folder");
  quorvel::atomicio::write_bytes(root_ / "codex-cli", "#!/bin/sh\necho x\n");  // not executable
  at::write_script(root_ / "codex-broken", "exit 4\n");
  // Apart from /bin/sh, which is a working program under the wrong name, and the blank path, the
  // paths contain the agent's name or, in one case, a NUL inside it. They fail for what is found
  // at the path: a folder, nothing, a file without execute permission, or a script that exits with
  // 4.
  const std::vector<Case> cases = {{"/bin/sh", "not_this_agent"},
                                   {(root_ / "codex-folder").string(), "not_a_file"},
                                   {std::string("/usr/bin/co\0dex", 15), "not_a_file"},
                                   {"   ", "not_a_file"},
                                   {(root_ / "codex-cli").string(), "not_executable"},
                                   {(root_ / "codex-broken").string(), "launch_failed"},
                                   {(root_ / "no-codex-here").string(), "not_a_file"}};
  for (const auto& c : cases) {
    const auto r = ag::validate_executable(codex_agent(), c.path);
    EXPECT_EQ(r.error, c.error) << c.path;
    EXPECT_FALSE(r.argv) << c.path;
    // Set even for the blank path, so the caller can show what was refused.
    EXPECT_TRUE(r.broken_path) << c.path;
  }
  // The length of 15 keeps the bytes after the NUL: 11 for "/usr/bin/co", 1 for the NUL and 3 for
  // "dex". Without it the string would end after 11, and this checks that the refused path comes
  // back whole.
  EXPECT_EQ(ag::validate_executable(codex_agent(), std::string("/usr/bin/co\0dex", 15)).broken_path,
            std::string("/usr/bin/co\0dex", 15));
  at::write_codex(home_ / "run-codex.sh", log_);
  fs::create_symlink(home_ / "run-codex.sh", home_ / "link-to-it");
  // Blanks are trimmed and "~" is expanded here too. The name is accepted because it contains
  // "codex", though it is not exactly that.
  auto r = ag::validate_executable(codex_agent(), " ~/run-codex.sh ");
  EXPECT_EQ(r.error, std::nullopt);
  EXPECT_EQ(r.source, "custom");
  EXPECT_EQ(r.path, (home_ / "run-codex.sh").string());
  EXPECT_EQ(r.version, "codex-cli 0.166.0");
  EXPECT_EQ(r.readiness.state, "ready");
  // Links are resolved first: the real file's name must name the agent.
  EXPECT_EQ(ag::validate_executable(claude_agent(), (home_ / "link-to-it").string()).error, "not_this_agent");
  // Letter case and the extension do not matter.
  EXPECT_TRUE(ag::names_this_agent(codex_agent(), "Codex.EXE"));
  EXPECT_TRUE(ag::names_this_agent(codex_agent(), "codex.cmd"));
  EXPECT_FALSE(ag::names_this_agent(codex_agent(), "bash"));
  auto out = run_agents_program({"validate", "codex", "/bin/sh"});
  EXPECT_EQ(quorvel::core::parse_json(out.out)["error"], "not_this_agent");
}

// The Windows roads, on this machine's files.
class WindowsDiscovery : public AgentDiscovery {
 protected:
  void SetUp() override {
    // The base must run first: it removes APPDATA and the other Windows variables and sets PATH,
    // which would undo the lines below.
    AgentDiscovery::SetUp();
    roaming_ = root_ / "Roaming";
    local_ = root_ / "Local";
    setenv("APPDATA", roaming_.c_str(), 1);
    setenv("LOCALAPPDATA", local_.c_str(), 1);
    setenv("USERPROFILE", home_.c_str(), 1);
    setenv("ProgramFiles", (root_ / "pf").c_str(), 1);
    alias_dir_ = local_ / "Microsoft" / "WindowsApps";
    node_dir_ = root_ / "nodebin";
    // An execution alias that exists but does not start.
    at::write_script(alias_dir_ / "codex.exe", "exit 1\n");
    // node, as the npm shim wants it on PATH.
    at::write_script(node_dir_ / "node.exe", "exec /usr/bin/node \"$@\"\n");
    // Joined with a semicolon as on Windows. The alias folder comes first, so the broken alias is
    // met before other copies.
    setenv("PATH", (alias_dir_.string() + ";" + node_dir_.string()).c_str(), 1);
  }

  // The npm command shim and the script behind it.
  void write_npm_codex() {
    const fs::path npm = roaming_ / "npm";
    fs::create_directories(npm);
    // The text names two files beside the shim, node.exe and codex.js. The resolver has to pick
    // codex.js as the script and, as there is no node.exe beside the shim, take node from PATH.
    std::ofstream(npm / "codex.cmd")
        << "@ECHO off\r\nGOTO start\r\n:find_dp0\r\nSET dp0=%~dp0\r\nEXIT /b\r\n:start\r\nSETLOCAL\r\nCALL :find_dp0\r\n"
           "IF EXIST \"%dp0%\\node.exe\" (\r\n  SET \"_prog=%dp0%\\node.exe\"\r\n) ELSE (\r\n  SET \"_prog=node\"\r\n)\r\n"
           "endLocal & goto #_undefined_# 2>NUL || title %COMSPEC% & \"%_prog%\"  "
           "\"%dp0%\\node_modules\\@openai\\codex\\bin\\codex.js\" %*\r\n";
    const fs::path js = npm / "node_modules" / "@openai" / "codex" / "bin" / "codex.js";
    fs::create_directories(js.parent_path());
    // Plays the agent: logs its arguments, answers the two probes and exits with 3 for anything
    // else. The log path goes through Json so that it becomes a properly quoted string literal.
    // The node.exe script hands over to /usr/bin/node, so a test that starts this needs node
    // installed there.
    std::ofstream(js) << "const fs = require('fs');\n"
                         "const a = process.argv.slice(2);\n"
                         "fs.appendFileSync(" << Json(log_.string()).dump() << ", a.join(' ') + '\\n');\n"
                         "if (a[0] === '--version') console.log('codex-cli 0.166.0');\n"
                         "else if (a.join(' ') === 'login status') console.log('Logged in using ChatGPT');\n"
                         "else process.exit(3);\n";
  }

  // As a member it is in place before SetUp and stays until the fixture is destroyed, so setting
  // up, testing and tearing down all run under the Windows rules.
  ap::ScopedOs windows_{ap::Os::Windows};
  fs::path roaming_, local_, alias_dir_, node_dir_;
};

TEST_F(WindowsDiscovery, BrokenAliasThenTheNpmShimThroughNode) {
  write_npm_codex();
  const fs::path js = roaming_ / "npm" / "node_modules" / "@openai" / "codex" / "bin" / "codex.js";
  const auto shim = ag::resolve_shim((roaming_ / "npm" / "codex.cmd").string());
  ASSERT_TRUE(shim);
  // The start command skips the shim: node first, then the script.
  EXPECT_EQ(*shim, (std::vector<std::string>{(node_dir_ / "node.exe").string(), js.string()}));
  const ag::Resolution r = ag::resolve(codex_agent());
  EXPECT_EQ(r.broken_path, (alias_dir_ / "codex.exe").string());
  EXPECT_EQ(r.source, "npm_global");
  EXPECT_EQ(r.version, "codex-cli 0.166.0");
  // The path reported is the script's, not that of node or the shim.
  EXPECT_EQ(r.path, js.string());
  EXPECT_EQ(r.readiness.state, "ready");
  // The alias was tried first but writes no log.
  EXPECT_EQ(calls(), (std::vector<std::string>{"--version", "login status"}));
  EXPECT_EQ(r.searched.back(), (local_ / "OpenAI" / "Codex" / "bin" / "*" / "codex.exe").string());

  // Without node on PATH the shim itself is the start command.
  setenv("PATH", alias_dir_.c_str(), 1);
  // The changed PATH still holds the alias folder, so the alias stays a candidate for the last
  // part of the test.
  EXPECT_FALSE(ag::resolve_shim((roaming_ / "npm" / "codex.cmd").string()));
  // Without a working copy: the alias is the broken path.
  fs::remove_all(roaming_ / "npm");
  ag::clear_cache();
  const ag::Resolution none = ag::resolve(codex_agent());
  EXPECT_EQ(none.error, "launch_failed");
  EXPECT_EQ(none.broken_path, (alias_dir_ / "codex.exe").string());
}

TEST_F(WindowsDiscovery, ShimTargetsAndOtherFiles) {
  const fs::path dir = root_ / "shims";
  at::write_script(dir / "vendor" / "codex.exe", "echo 'codex-cli 0.1.0'\n");
  // The three files try different spellings of "the folder of this file": %~dp0 here,
  // $PSScriptRoot and %dp0% in the next, with slashes in both directions.
  std::ofstream(dir / "codex.bat") << "@\"%~dp0\\vendor\\codex.exe\" %*\r\n";
  std::ofstream(dir / "codex.ps1") << "& \"$PSScriptRoot/missing.exe\"\n& \"%dp0%/vendor/CODEX.EXE\"\n";
  std::ofstream(dir / "codex.sh") << "\"%dp0%\\vendor\\codex.exe\"\n";
  EXPECT_EQ(ag::resolve_shim((dir / "codex.bat").string()),
            (std::vector<std::string>{(dir / "vendor" / "codex.exe").string()}));
  EXPECT_FALSE(ag::resolve_shim((dir / "codex.ps1").string()));  // CODEX.EXE does not exist here
  // The line in it would match, but .sh is not a shim's extension.
  EXPECT_FALSE(ag::resolve_shim((dir / "codex.sh").string()));
  EXPECT_FALSE(ag::resolve_shim((dir / "absent.cmd").string()));
  // A huge line is passed over, not fed to the pattern.
  std::ofstream(dir / "huge.cmd") << "\"%dp0%\\" << std::string(8192, 'a') << ".exe\"\r\n"
                                  << "\"%dp0%\\vendor\\codex.exe\" %*\r\n";
  // The limit counts per line and not per file: the line with 8192 letters is skipped and the
  // target on the next line is still found.
  EXPECT_EQ(ag::resolve_shim((dir / "huge.cmd").string()),
            (std::vector<std::string>{(dir / "vendor" / "codex.exe").string()}));
}

TEST_F(WindowsDiscovery, DesktopCopiesStorePackagesAndTheLocationTable) {
  const fs::path bin = local_ / "OpenAI" / "Codex" / "bin";
  at::write_script(bin / "aaa111" / "codex.exe", "echo 'codex-cli 0.160.0'\n");
  at::write_script(bin / "bbb222" / "codex.exe", "echo 'codex-cli 0.166.0'\n");
  // A folder without codex.exe must not give a candidate.
  fs::create_directories(bin / "ccc333");
  const time_t now = ::time(nullptr);
  // The two files are written moments apart and could carry the same time, so one is set back by
  // 100 seconds to make the order, newest first, certain.
  const struct utimbuf older {now - 100, now - 100};
  ASSERT_EQ(::utime((bin / "aaa111" / "codex.exe").c_str(), &older), 0);
  EXPECT_EQ(ag::desktop_codex_candidates(local_.string()),
            (std::vector<std::string>{(bin / "bbb222" / "codex.exe").string(), (bin / "aaa111" / "codex.exe").string()}));
  EXPECT_TRUE(ag::desktop_codex_candidates(std::nullopt).empty());
  // Without a value the variable's name is left in the pattern, so there is still something to
  // show as searched.
  EXPECT_EQ(ag::desktop_codex_glob(std::nullopt), "%LOCALAPPDATA%\\OpenAI\\Codex\\bin\\*\\codex.exe");
  at::write_script(root_ / "pf" / "WindowsApps" / "OpenAI.Codex_1.0.0.0_x64__2p2nqsd0c76g0" / "app" / "codex.exe",
                   "exit 1\n");
  std::vector<std::string> sources;
  for (const auto& c : ag::candidates(codex_agent())) sources.push_back(c.source);
  // The alias found through PATH, the two desktop copies, then the store package.
  EXPECT_EQ(sources, (std::vector<std::string>{"path", "codex_desktop_bundled", "codex_desktop_bundled",
                                               "windows_store"}));
  // The newest desktop copy starts after the broken alias.
  EXPECT_EQ(ag::resolve(codex_agent(), false).version, "codex-cli 0.166.0");

  // The folders of a real Windows profile, joined with backslashes.
  setenv("APPDATA", "C:\\Users\\u\\AppData\\Roaming", 1);
  setenv("LOCALAPPDATA", "C:\\Users\\u\\AppData\\Local", 1);
  setenv("USERPROFILE", "C:\\Users\\u", 1);
  // The list then falls back to C:\Program Files.
  unsetenv("ProgramFiles");
  // Compares text alone; none of these folders has to exist. The last entry repeats .claude\bin,
  // as this list is not freed of duplicates.
  EXPECT_EQ(ag::search_dirs("claude"),
            (std::vector<std::string>{"C:\\Users\\u\\AppData\\Roaming\\npm",
                                      "C:\\Users\\u\\AppData\\Local\\npm",
                                      "C:\\Users\\u\\AppData\\Local\\Microsoft\\WindowsApps",
                                      "C:\\Users\\u\\.local\\bin",
                                      "C:\\Users\\u\\.bun\\bin",
                                      "C:\\Users\\u\\AppData\\Local\\Volta\\bin",
                                      "C:\\Users\\u\\scoop\\shims",
                                      "C:\\Users\\u\\AppData\\Local\\Microsoft\\WinGet\\Links",
                                      "C:\\ProgramData\\chocolatey\\bin",
                                      "C:\\Users\\u\\AppData\\Local\\Programs\\claude",
                                      "C:\\Users\\u\\AppData\\Local\\Programs\\claude\\bin",
                                      "C:\\Program Files\\nodejs",
                                      "C:\\Users\\u\\.codex\\bin",
                                      "C:\\Users\\u\\.claude\\bin",
                                      "C:\\Users\\u\\.claude\\bin"}));
  // 15 entries above, less the repeated one.
  EXPECT_EQ(ag::agent_search_locations(claude_agent()).size(), 14u);  // the repeated folder once
}

TEST_F(AgentDiscovery, SpawnEnvCompletesPathAtItsEnd) {
  const fs::path exe_dir = root_ / "agent-bin";
  fs::create_directories(exe_dir);
  fs::create_directories(home_ / ".nvm" / "versions" / "node" / "v10.1.0" / "bin");
  fs::create_directories(home_ / ".nvm" / "versions" / "node" / "v9.2.0" / "bin");
  // The empty entry between the two colons must be dropped, while /nonexistent stays: the user's
  // own entries keep their place whether or not the folder exists.
  setenv("PATH", ("/nonexistent::" + bin_.string() + ":/usr/bin").c_str(), 1);
  setenv("QUORVEL_AGENT_TEST_VALUE", "process", 1);
  auto env = ag::spawn_env((exe_dir / "codex").string(), {{"QUORVEL_AGENT_TEST_VALUE", "extra"}, {"X_KEY", "k"}});
  const auto entries = quorvel::core::split(env["PATH"], ':');
  // At least the three entries kept from PATH, the program's own folder and one node folder.
  ASSERT_GE(entries.size(), 5u);
  EXPECT_EQ(entries[0], "/nonexistent");
  EXPECT_EQ(entries[1], bin_.string());
  EXPECT_EQ(entries[2], "/usr/bin");
  EXPECT_EQ(entries[3], exe_dir.string());
  // Plain text order: v9 sorts after v10.
  EXPECT_EQ(entries.back(), (home_ / ".nvm" / "versions" / "node" / "v9.2.0" / "bin").string());
  // /usr/bin is also one of the searched folders, and must not be appended a second time.
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "/usr/bin"), 1);
  EXPECT_EQ(env["QUORVEL_AGENT_TEST_VALUE"], "extra");
  EXPECT_EQ(env["X_KEY"], "k");
  // Uses count because indexing the map would create the entry.
  EXPECT_EQ(env.count("DISABLE_AUTOUPDATER"), 0u);
  // The fixture's list of saved variables does not hold this one, so the test removes it itself.
  unsetenv("QUORVEL_AGENT_TEST_VALUE");
  // A managed Claude Code gets the managed variables; the endpoint's win.
  const std::string managed = (data_ / "cli" / "claude" / "2.1.4-abcdefabcdef" / "claude").string();
  EXPECT_EQ(ag::spawn_env(managed)["DISABLE_AUTOUPDATER"], "1");
  EXPECT_EQ(ag::spawn_env(managed, {{"DISABLE_AUTOUPDATER", "0"}})["DISABLE_AUTOUPDATER"], "0");
  EXPECT_EQ(ag::spawn_env(std::string("/usr/local/bin/claude")).count("DISABLE_AUTOUPDATER"), 0u);
}

TEST(AgentToml, BasicStringsThatTomlReadsBack) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  // The literal "a\x7f" "b" is split because b is a hex digit and would be read as part of the
  // escape. The explicit length of 3 keeps the NUL at the end of the control characters.
  const std::vector<Case> cases = {{"plain", "\"plain\""},
                                   {"a\x7f" "b", "\"a\\u007Fb\""},
                                   {"\xf0\x9f\xa7\xaa tube", "\"\xf0\x9f\xa7\xaa tube\""},
                                   {"q\"b\\", "\"q\\\"b\\\\\""},
                                   {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
                                   {std::string("\x01\x1f\0", 3), "\"\\u0001\\u001F\\u0000\""},
                                   {"50% 图", "\"50% 图\""}};
  for (const auto& c : cases) {
    EXPECT_EQ(ag::toml_string(c.text), c.quoted);
    // The exact text alone would not show that it is valid, so a real TOML parser has to give the
    // original back.
    const toml::table t = toml::parse("v = " + ag::toml_string(c.text));
    EXPECT_EQ(t["v"].value<std::string>(), c.text);
  }
  // A JSON string literal leaves DEL raw, which TOML refuses.
  EXPECT_THROW(toml::parse("v = " + Json("a\x7f").dump()), toml::parse_error);
  EXPECT_EQ(ag::toml_value(Json::array({"a", "b\"c"})), "[\"a\", \"b\\\"c\"]");
  EXPECT_EQ(ag::toml_value(Json::array()), "[]");
  // Strings and arrays of strings are written; a number is refused with an exception.
  EXPECT_THROW(ag::toml_value(Json(3)), std::invalid_argument);
}

TEST(AgentVersions, KeysAndOrder) {
  EXPECT_EQ(ag::version_key("codex-cli 0.166.0"), (std::array<int, 3>{0, 166, 0}));
  EXPECT_EQ(ag::version_key("2.1.4 (Claude Code)"), (std::array<int, 3>{2, 1, 4}));
  // Two parts are not enough for a key.
  EXPECT_EQ(ag::version_key("v1.2"), std::nullopt);
  // Compared as numbers, 9 is less than 10; as text "0.9.0" would sort after "0.10.0".
  EXPECT_TRUE(ag::older_than("codex-cli 0.9.0", "0.10.0"));
  EXPECT_FALSE(ag::older_than("0.10.0", "0.9.0"));
  // A text without a version is not called older, so an unreadable version does not look outdated.
  EXPECT_FALSE(ag::older_than("unknown", "0.9.0"));
  EXPECT_FALSE(ag::older_than("1.0.0", "1.0.0"));
  EXPECT_EQ(ag::version_key("build 1.2 then 3.4.5.6"), (std::array<int, 3>{3, 4, 5}));
  // About a million digits: the result must be "no version" rather than an exception or a wrapped
  // number.
  EXPECT_EQ(ag::version_key(std::string(1 << 20, '7') + ".1.2"), std::nullopt);  // no int holds it
  EXPECT_EQ(ag::version_key(std::string(1 << 20, '7')), std::nullopt);
}

TEST(AgentRegistry, AgentsAndFailureClasses) {
  EXPECT_EQ(ag::agent_ids(), (std::vector<std::string>{"codex", "claude"}));
  EXPECT_EQ(ag::endpoint_agents(), (std::vector<std::string>{"codex", "claude"}));
  // The builtin agent can be looked up but is in neither list above. ASSERT guards the dereference
  // on the next line.
  ASSERT_TRUE(ag::get_agent("builtin"));
  EXPECT_TRUE(ag::get_agent("builtin")->attr.internal);
  EXPECT_EQ(ag::get_agent("gemini"), nullptr);
  EXPECT_EQ(claude_agent().attr.install_spec->package, "@anthropic-ai/claude-code");
  EXPECT_TRUE(claude_agent().attr.effort_official_only);
  EXPECT_TRUE(codex_agent().attr.convert_write_tool);
  struct Case {
    std::vector<Json> values;
    std::optional<std::string> cls;
  };
  // A value without a class is passed over and the next one decides: true is not a status, so 429
  // gives agent_quota. Names are matched without regard to blanks at the ends or letter case. A
  // status must be a JSON number, so the string "429" gives no class, and neither does 500,
  // although 502 and 503 count as network failures.
  const std::vector<Case> cases = {{{Json(401)}, "agent_auth"},
                                   {{Json(403)}, "agent_auth"},
                                   {{Json(429)}, "agent_quota"},
                                   {{Json(503)}, "agent_network"},
                                   {{Json(500)}, std::nullopt},
                                   {{Json(" Rate_Limit ")}, "agent_quota"},
                                   {{Json("billing_error")}, "agent_quota"},
                                   {{Json("authentication_failed")}, "agent_auth"},
                                   {{Json(true), Json(429)}, "agent_quota"},
                                   {{Json("invalid_request"), Json(502)}, "agent_network"},
                                   {{Json("429")}, std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(ag::failure_class(c.values), c.cls) << Json(c.values).dump();
}

}  // namespace
