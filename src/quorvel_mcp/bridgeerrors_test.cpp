/*
 * Exercises check_scope, lookup_chain and the error payload on a real folder tree, since the
 * verdicts depend on where symbolic links lead. Each BridgeScope test builds a Scope, and those
 * that judge paths set any roots or scope variable before making the authority. code_of reduces an
 * outcome to a string, so tables of cases can be compared directly.
 */
#include "quorvel_mcp/bridgeerrors.h"

#include "core/testtemp.h"
#include "quorvel_mcp/testsupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace quorvel::mcp::bridgeerrors {
namespace {

namespace fs = std::filesystem;
using testing::EnvScope;

// A home with an SSH key, a root with links in and out of it, and a folder
// outside every root.
struct Scope {
  EnvScope env;
  // Canonical, so that expected paths equal the resolved ones even when the temporary folder lies
  // behind a link. It has to be declared before the members below, which are initialised from it
  // in order.
  fs::path base = fs::canonical(core::test_temp_dir("mcp-scope"));
  fs::path home = base / "home";
  fs::path root = base / "root";
  fs::path outside = base / "outside";
  fs::path plugin = base / "plugin";
  Scope() {
    fs::create_directories(home / ".ssh");
    fs::create_directories(root / "figs");
    fs::create_directories(outside / "deep");
    fs::create_directories(plugin);
    std::ofstream(home / ".ssh" / "id_ed25519") << "key";
    std::ofstream(outside / "data.csv") << "1,2";
    fs::create_directory_symlink(outside, root / "out");
    // Gives the key a second route whose name does not mention .ssh.
    fs::create_directory_symlink(home / ".ssh", outside / "keys");
    fs::create_directory_symlink(home / ".ssh" / "..", outside / "homeup");
    env.set("HOME", home.string());
    // Clears what the test process may have inherited, so the result depends on what each test
    // sets.
    for (const char* v : {roots::ROOTS_ENV, roots::SCOPE_ENV}) env.set(v, std::nullopt);
    for (const auto& v : roots::WORKSPACE_ENVS) env.set(v, std::nullopt);
  }
  roots::RootAuthority authority() { return roots::RootAuthority(plugin.string()); }
};

// Catches BridgeError alone; another exception type escapes and fails the test.
std::string code_of(roots::RootAuthority& a, const std::string& path) {
  try {
    check_scope(a, path);
    return "ok";
  } catch (const BridgeError& e) {
    return e.code();
  }
}

// root/out/data.csv lies inside the root by name but resolves into outside, while the ".." case
// leaves the root without a link. figs/fig1.py is never created, so a missing file inside the root
// must pass.
TEST(BridgeScope, RootsTierJudgesTheResolvedPath) {
  Scope s;
  s.env.set(roots::ROOTS_ENV, s.root.string());
  auto a = s.authority();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {(s.root / "figs" / "fig1.py").string(), "ok"},
      {"figs/fig1.py", "ok"},  // relative: under the only root
      {(s.root / "out" / "data.csv").string(), "path_out_of_scope"},
      {(s.root / "figs" / ".." / ".." / "outside").string(), "path_out_of_scope"},
      {(s.outside / "data.csv").string(), "path_out_of_scope"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(code_of(a, path), want) << path;
  try {
    check_scope(a, (s.root / "out" / "data.csv").string());
    // Reached only when nothing was thrown; without it a missing refusal would go unnoticed.
    FAIL();
  } catch (const BridgeError& e) {
    Json p = e.payload();
    EXPECT_EQ(p["ok"], false);
    EXPECT_EQ(p["path"], (s.outside / "data.csv").string());  // the resolved path is named
    EXPECT_EQ(p["roots"], Json::array({s.root.string()}));
    EXPECT_NE(p["error"].get<std::string>().find("当前允许的根: " + s.root.string()), std::string::npos);
    EXPECT_TRUE(p["recovery"].is_string());
  }
}

// The absolute path lies under the second root, which shows that any listed root is enough.
TEST(BridgeScope, TwoRootsMakeARelativePathAmbiguous) {
  Scope s;
  s.env.set(roots::ROOTS_ENV, s.root.string() + ":" + s.outside.string());
  auto a = s.authority();
  EXPECT_EQ(code_of(a, "figs/fig1.py"), "ambiguous_workspace_root");
  EXPECT_EQ(code_of(a, (s.outside / "data.csv").string()), "ok");
}

// No root is set, yet ordinary files pass, even one that does not exist. outside/keys/.. is home,
// so the case with ".." ends at home/.ssh/id_ed25519, where plain text clean-up would give
// outside/.ssh/id_ed25519. The process views are refused because lookup_chain throws on them, and
// a relative path has no root to start from.
TEST(BridgeScope, LocalTierRefusesCredentialObjectsOnTheWholeLookupChain) {
  Scope s;
  s.env.set(roots::SCOPE_ENV, "local");
  auto a = s.authority();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {(s.outside / "data.csv").string(), "ok"},
      {(s.outside / "deep" / "new-output.pdf").string(), "ok"},
      {(s.home / ".ssh" / "id_ed25519").string(), "path_denied"},
      {(s.outside / "keys" / "id_ed25519").string(), "path_denied"},
      // A link followed by "..": neither end point names the key folder.
      {(s.outside / "keys" / ".." / ".ssh" / "id_ed25519").string(), "path_denied"},
      {"/proc/self/fd/3", "path_denied"},
      {"/dev/fd/0", "path_denied"},
      {"relative.csv", "ambiguous_workspace_root"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(code_of(a, path), want) << path;
}

TEST(BridgeScope, LookupChainFollowsLinksAndCountsHops) {
  Scope s;
  auto chain = lookup_chain((s.outside / "keys" / ".." / "x").string());
  // keys → home/.ssh, then ".." is home: the chain passes through .ssh.
  EXPECT_NE(std::find(chain.begin(), chain.end(), (s.home / ".ssh").string()), chain.end());
  // x does not exist, but the chain still ends with it.
  EXPECT_EQ(chain.back(), (s.home / "x").string());
  fs::path links = s.base / "links";
  fs::create_directories(links);
  fs::create_directory_symlink(s.outside, links / "l0");
  // l0 points at outside and each later link at the one before, so l39 takes 40 links and l40
  // takes 41, one more than MAX_LINK_HOPS. The canonical base adds none.
  for (int i = 1; i <= 41; ++i) fs::create_directory_symlink(links / ("l" + std::to_string(i - 1)), links / ("l" + std::to_string(i)));
  EXPECT_NO_THROW(lookup_chain((links / "l39" / "data.csv").string()));  // 40 links
  EXPECT_THROW(lookup_chain((links / "l40" / "data.csv").string()), std::runtime_error);
  // Refused because the parent of a missing folder cannot be resolved.
  EXPECT_THROW(lookup_chain((s.base / "missing" / ".." / "x").string()), std::runtime_error);
  EXPECT_THROW(lookup_chain("relative"), std::runtime_error);
}

TEST(BridgeScope, NoRootsNamesTheVariablesConsulted) {
  Scope s;
  // The working folder belongs to the whole process, so it is saved here and put back for later
  // tests.
  fs::path cwd = fs::current_path();
  fs::current_path(s.plugin);  // the installation folder is never a workspace
  auto a = s.authority();
  try {
    // The path itself plays no part: with no roots, check_scope throws before looking at it.
    check_scope(a, (s.root / "x").string());
    FAIL();
  } catch (const BridgeError& e) {
    EXPECT_EQ(e.code(), "no_workspace_root");
    EXPECT_NE(e.message().find("QUORVEL_MCP_WORKSPACE, CODEX_WORKSPACE_ROOT"), std::string::npos);
    EXPECT_EQ(e.payload()["roots"], Json::array());
  }
  fs::current_path(cwd);
}

TEST(BridgeError, PayloadKeepsExtraFieldsAfterTheFixedOnes) {
  // An empty code selects the default, and the extra "ok" must not replace the reserved false.
  BridgeError e("m", "", Json{{"recovery", "r"}, {"ok", true}});
  EXPECT_EQ(e.payload(), (Json{{"ok", false}, {"code", "bridge_error"}, {"error", "m"}, {"recovery", "r"}}));
}

}  // namespace
}  // namespace quorvel::mcp::bridgeerrors
