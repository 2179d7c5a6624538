// The hardened command sandbox: the cleaned environment, the bubblewrap
// arguments (checked by running them: a hidden credential folder is empty
// inside, the project under /tmp stays readable, only the scratch folder is
// writable) and the macOS profile's text.
#include "quorvel/base/testenv.h"
#include "quorvel/repair/fixtools/cmdsandbox.h"
#include "quorvel/repair/fixtools/trial.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

namespace {

using namespace quorvel;
using namespace quorvel::fixtools;
namespace fs = std::filesystem;

TEST(CmdSandbox, HostAgentAndSecretLookingVariablesAreRemoved) {
  // The names sit near the edges of the rule: OLDPWD stays although it ends in PWD just as the
  // removed DB_PWD does, and the lower-case ssh_auth_sock and my_cookie_jar must go as well.
  const core::Environment base = {{"PATH", "/usr/bin"},     {"HOME", "/home/u"},       {"OLDPWD", "/"},
                                  {"OPENAI_API_KEY", "x"},  {"GH_TOKEN", "x"},         {"DB_PWD", "x"},
                                  {"__CFBundleIdentifier", "x"}, {"ssh_auth_sock", "x"}, {"my_cookie_jar", "x"},
                                  {"DBUS_SESSION_BUS_ADDRESS", "x"}};
  EXPECT_EQ(cmdsandbox::clean_env(base),
            (core::Environment{{"HOME", "/home/u"}, {"OLDPWD", "/"}, {"PATH", "/usr/bin"}}));
}

TEST(CmdSandbox, TheProfileListsEachWritableFolderOnceInFirstSeenOrder) {
  const std::string p = cmdsandbox::macos_profile("/a", {"/b", "/a", "/q\"x"}, {"/h"});
  // A match at position 0 makes this a prefix test, so the rules after the write list are not
  // compared here. The second /a adds no entry, and the quote in /q"x comes out escaped, since a
  // bare one would end the profile's string early.
  EXPECT_EQ(p.rfind("(version 1)(allow default)(deny file-read* (subpath \"/h\"))(deny file-write*)(allow file-write* "
                    "(subpath \"/a\") (subpath \"/b\") (subpath \"/q\\\"x\") (literal \"/dev/null\"))",
                    0),
            0u)
      << p;
  const auto a = cmdsandbox::bwrap_args("bwrap", "/a", {"/b", "/a"}, {}, {}, false);
  size_t binds = 0;
  // Whole words are compared, so a --ro-bind is not counted. The scratch folder /a and the extra
  // /b give two binds; the repeated /a gives none.
  for (size_t i = 0; i + 1 < a.size(); ++i) binds += a[i] == "--bind";
  EXPECT_EQ(binds, 2u);
  EXPECT_EQ(a.back(), "--die-with-parent");
  // A read-only folder kept inside a writable one lies over it, and a
  // writable folder inside that one is bound again on top; one outside
  // every writable folder needs nothing.
  const auto k = cmdsandbox::bwrap_args("bwrap", "/s", {"/c", "/c/envs/x"}, {}, {}, false, {"/c/envs", "/elsewhere"});
  // The window is 15 words, five mounts of three words each, and stops six words before the end.
  // An argument added after the mounts shifts both offsets.
  const std::vector<std::string> tail(k.end() - 21, k.end() - 6);
  EXPECT_EQ(tail, (std::vector<std::string>{"--bind", "/s", "/s", "--bind", "/c", "/c", "--bind", "/c/envs/x",
                                            "/c/envs/x", "--ro-bind", "/c/envs", "/c/envs", "--bind", "/c/envs/x",
                                            "/c/envs/x"}));
  EXPECT_EQ(std::count(k.begin(), k.end(), "/elsewhere"), 0);
  const std::string kp = cmdsandbox::macos_profile("/s", {"/c", "/c/envs/x"}, {}, {"/c/envs"});
  // The last matching rule of a profile decides, so the order is what is tested: /c is allowed,
  // /c/envs denied after it, and /c/envs/x allowed again.
  EXPECT_NE(kp.find("(literal \"/dev/null\"))(deny file-write* (subpath \"/c/envs\"))(allow file-write* (subpath "
                    "\"/c/envs/x\"))(deny appleevent-send)"),
            std::string::npos)
      << kp;
}

class CmdSandboxRun : public quorvel::testing::TempFolders {};

TEST_F(CmdSandboxRun, InsideBubblewrapCredentialsAreHiddenAndOnlyTheScratchFolderIsWritable) {
  const auto kind = cmdsandbox::sandbox_kind();
  // The test must stop here without a sandbox, because kind is dereferenced below.
  ASSERT_TRUE(kind) << "bubblewrap is installed by scripts/setup-debian.sh";
  EXPECT_EQ(kind->first, "bwrap");
  const fs::path scratch = root_ / "scratch", project = root_ / "project", secret = root_ / "home" / ".ssh";
  fs::create_directories(scratch);
  fs::create_directories(project);
  fs::create_directories(secret);
  std::ofstream(project / "plot.py") << "print(1)\n";
  std::ofstream(secret / "id_rsa") << "PRIVATE";
  std::ofstream(root_ / "home" / "token") << "T";
  // A credential inside a folder the command may write stays hidden.
  const fs::path env = root_ / "env";
  fs::create_directories(env);
  std::ofstream(env / ".netrc") << "machine h password P\n";
  // The hidden list covers three cases: a folder, a single file, and a file inside a writable
  // folder.
  auto argv = cmdsandbox::prefix("bwrap", kind->second, scratch, {env}, project,
                                 {secret, root_ / "home" / "token", env / ".netrc"});
  // The final "sh" becomes $0, so the paths appended next are $1 to $5 in that order: project,
  // secret folder, token, scratch, env. Reordering either list breaks the script.
  for (const char* w : {"/bin/sh", "-c", "cat \"$1\"/plot.py; ls \"$2\" | wc -l; cat \"$3\"; echo x > \"$4\"/ok; "
                                         "echo y > \"$1\"/no 2>/dev/null || echo refused; cat \"$5\"/.netrc; "
                                         "echo z > \"$5\"/written", "sh"})
    argv.push_back(w);
  for (const fs::path& p : {project, secret, root_ / "home" / "token", scratch, env}) argv.push_back(p.string());
  core::SpawnOptions o;
  o.argv = argv;
  o.stdin_mode = core::Stdio::Null;
  const auto r = core::run_process(o, std::chrono::seconds(60));
  ASSERT_TRUE(r.started);
  // The 0 counts the entries of the hidden folder. The token and .netrc add nothing because they
  // read as empty; a leak would show their text here.
  EXPECT_EQ(r.out, "print(1)\n0\nrefused\n") << r.err;
  // These checks look from outside, after the command has ended, so they show that the writes
  // reached the real folders.
  EXPECT_TRUE(fs::exists(scratch / "ok"));
  EXPECT_FALSE(fs::exists(project / "no"));
  EXPECT_TRUE(fs::exists(env / "written"));
}

TEST_F(CmdSandboxRun, WhatARunNeedsFromTmpIsBoundBackAndWhatTheEmptyTmpHidesIsNotMountedAgain) {
  if (fs::weakly_canonical(root_).string().rfind("/tmp/", 0) != 0) GTEST_SKIP() << "the test folder is not in /tmp";
  // The expectations compare path strings, so they start from the resolved folder.
  const fs::path base = fs::weakly_canonical(root_);
  const fs::path project = base / "project", venv = base / "venv", scratch = base / "scratch";
  for (const auto& d : {project, venv / "bin", scratch, base / "data" / "session"}) fs::create_directories(d);
  std::ofstream(project / ".env") << "K=1\n";
  // The words are only inspected, never run. The .env file lies in the project, which is bound
  // back, so it needs its own mask; data/session lies under nothing that is bound back.
  const auto a = cmdsandbox::prefix("bwrap", "bwrap", scratch, {}, project, {project / ".env", base / "data" / "session"},
                                    {venv, base / "missing"});
  auto has = [&](const std::vector<std::string>& run) {
    // The words must be adjacent, which ties each option to its own source and destination.
    return std::search(a.begin(), a.end(), run.begin(), run.end()) != a.end();
  };
  EXPECT_TRUE(has({"--ro-bind", project.string(), project.string()}));
  EXPECT_TRUE(has({"--ro-bind", venv.string(), venv.string()}));
  EXPECT_TRUE(has({"--ro-bind", "/dev/null", (project / ".env").string()}));
  EXPECT_EQ(std::find(a.begin(), a.end(), (base / "data" / "session").string()), a.end());
  // bubblewrap refuses to start when the source of a bind does not exist, so a missing needed path
  // has to be left out.
  EXPECT_EQ(std::find(a.begin(), a.end(), (base / "missing").string()), a.end());
}

}  // namespace
