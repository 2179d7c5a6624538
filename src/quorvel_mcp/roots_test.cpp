/*
 * Checks how workspace roots are chosen, using real folders, links and environment variables in a
 * temporary tree. Each test that needs an authority builds a World, changes variables or the
 * working folder, plays the host by calling observe_client and the answer methods, and then reads
 * the snapshot, failure or diagnostics. Several tests move into the plug-in folder first, so that
 * the working folder cannot supply a root and hide the source being tested.
 */
#include "quorvel_mcp/roots.h"

#include "core/testtemp.h"
#include "quorvel_mcp/testsupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace quorvel::mcp::roots {
namespace {

namespace fs = std::filesystem;
using testing::EnvScope;

// A home folder, a project inside another folder, and a plug-in folder.
struct World {
  EnvScope env;
  // Canonical, because results are compared with these paths as strings and a link in the
  // temporary path would make them differ. The folders below are built from it, so it must be
  // declared before them.
  fs::path base = fs::canonical(core::test_temp_dir("mcp-roots"));
  fs::path home = base / "home";
  fs::path project = base / "work" / "proj";
  fs::path plugin = base / "plugin";
  // Remembered before a test changes folder; the destructor goes back to it, so the next World
  // starts from the same place.
  fs::path cwd = fs::current_path();
  World() {
    fs::create_directories(home);
    fs::create_directories(project / "sub");
    fs::create_directories(plugin / "inner");
    env.set("HOME", home.string());
    // Clears the variables that the selection and the home search read, so settings of the machine
    // running the tests do not decide the outcome.
    for (const char* v : {ROOTS_ENV, SCOPE_ENV, "USERPROFILE", "HOMEDRIVE", "HOMEPATH"}) env.set(v, std::nullopt);
    for (const auto& v : WORKSPACE_ENVS) env.set(v, std::nullopt);
  }
  ~World() { fs::current_path(cwd); }
  RootAuthority authority() { return RootAuthority(plugin.string()); }
};

TEST(Roots, SourcesFromEnvironmentAndWorkingFolder) {
  // Setup and expected roots are functions, because the paths are known only once the World of
  // that case exists.
  struct Case {
    const char* name;
    std::function<void(World&)> setup;
    std::string source;
    std::function<std::vector<std::string>(World&)> roots;
    const char* warning_part;  // "" for none
    const char* failure;       // "" when there are roots
  };
  // In the first case the blank items of the list vanish and only the home leaves a warning. In
  // the third, "/" is refused as the file-system root and not as a home, which is why the failure
  // is no_workspace_root and not workspace_root_too_broad.
  const std::vector<Case> cases = {
      {"explicit project and home",
       [](World& w) { w.env.set(ROOTS_ENV, w.project.string() + ":" + w.home.string() + ": :"); },
       "explicit_env", [](World& w) { return std::vector<std::string>{w.project.string()}; }, HOME_REJECTED, ""},
      {"explicit home only", [](World& w) { w.env.set(ROOTS_ENV, w.home.string()); }, "explicit_env",
       [](World&) { return std::vector<std::string>{}; }, HOME_REJECTED, "workspace_root_too_broad"},
      {"explicit root and plug-in",
       [](World& w) { w.env.set(ROOTS_ENV, "/:" + (w.plugin / "inner").string() + ":" + (w.base / "nope").string()); },
       "explicit_env", [](World&) { return std::vector<std::string>{}; }, "不接受文件系统根目录", "no_workspace_root"},
      {"local scope", [](World& w) { w.env.set(SCOPE_ENV, " Local "); }, "local_scope",
       [](World&) { return std::vector<std::string>{"/"}; }, "", ""},
      {"workspace variable", [](World& w) { w.env.set("CODEX_PROJECT_ROOT", w.project.string()); },
       "workspace_env:CODEX_PROJECT_ROOT", [](World& w) { return std::vector<std::string>{w.project.string()}; }, "",
       ""},
      {"safe working folder", [](World& w) { fs::current_path(w.project / "sub"); }, "cwd",
       [](World& w) { return std::vector<std::string>{(w.project / "sub").string()}; }, "", ""},
      {"home as working folder", [](World& w) { fs::current_path(w.home); }, "none",
       [](World&) { return std::vector<std::string>{}; }, HOME_REJECTED, "workspace_root_too_broad"},
      {"file-system root as working folder", [](World&) { fs::current_path("/"); }, "none",
       [](World&) { return std::vector<std::string>{}; }, "进程 cwd 是文件系统根目录", "no_workspace_root"},
      {"plug-in folder as working folder", [](World& w) { fs::current_path(w.plugin / "inner"); }, "none",
       [](World&) { return std::vector<std::string>{}; }, "进程 cwd 是插件目录", "no_workspace_root"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new World for each case keeps variables and working folder from leaking into the next one.
    World w;
    c.setup(w);
    auto a = w.authority();
    // No capabilities at all, so neither host roots nor a confirmation can take part.
    a.observe_client("2025-11-25", Json::object(), Json::object());
    auto s = a.snapshot();
    EXPECT_EQ(s.source, c.source);
    EXPECT_EQ(s.roots, c.roots(w));
    if (*c.warning_part) {
      ASSERT_FALSE(s.warnings.empty());
      EXPECT_NE(s.warnings[0].find(c.warning_part), std::string::npos) << s.warnings[0];
    } else {
      EXPECT_TRUE(s.warnings.empty());
    }
    if (*c.failure) {
      EXPECT_EQ(a.failure().code, c.failure);
    }
  }
}

TEST(Roots, ExplicitRootsSilenceBothHostFeatures) {
  World w;
  w.env.set(ROOTS_ENV, w.project.string());
  auto a = w.authority();
  a.observe_client("2025-11-25", Json{{"roots", Json::object()}, {"elicitation", Json::object()}}, Json::object());
  EXPECT_FALSE(a.protocol_request_needed());
  w.env.set(ROOTS_ENV, std::nullopt);
  // Declares elicitation without roots, since declared roots alone would already prevent a
  // candidate. The refusal below can then only come from the variable.
  a.observe_client("2025-11-25", Json{{"elicitation", Json::object()}}, Json::object());
  w.env.set(ROOTS_ENV, w.project.string());
  EXPECT_FALSE(a.user_binding_candidate(w.project.string()));
}

TEST(Roots, HostRootsAreValidated) {
  World w;
  fs::current_path(w.plugin);
  auto a = w.authority();
  a.observe_client("2025-11-25", Json{{"roots", {{"listChanged", true}}}}, Json::object());
  EXPECT_TRUE(a.protocol_request_needed());
  // Nothing is granted while the host has been asked but has not answered.
  EXPECT_EQ(a.snapshot().source, "mcp_roots_pending");
  // The first four entries are a home, a remote host, a query and a missing uri; they give the
  // four warnings in this order. The last two reach the same project through "localhost" and an
  // upper-case scheme and merge into one root.
  a.accept_protocol_result(Json{{"roots", Json::array({
                                              {{"uri", "file://" + w.home.string()}},
                                              {{"uri", "file://example.org" + w.project.string()}},
                                              {{"uri", "file://" + w.project.string() + "?x=1"}},
                                              {{"name", "no uri"}},
                                              {{"uri", "file://localhost" + w.project.string()}},
                                              {{"uri", "FILE://" + w.project.string()}},
                                          })}});
  auto s = a.snapshot();
  EXPECT_EQ(s.source, "mcp_roots");
  EXPECT_EQ(s.roots, std::vector<std::string>{w.project.string()});
  ASSERT_EQ(s.warnings.size(), 4u);
  EXPECT_EQ(s.warnings[0], "root[0] 无效：" + w.home.string() + " " + HOME_REJECTED);
  EXPECT_EQ(s.warnings[1], "root[1] 无效：不接受远程 file URI");
  EXPECT_EQ(s.warnings[2], "root[2] 无效：file URI 不能带 query/fragment");
  EXPECT_EQ(s.warnings[3], "root[3] 缺少 file:// uri，已忽略");
  EXPECT_FALSE(a.protocol_request_needed());

  // Home only: no roots and the failure says the scope is too broad.
  a.accept_protocol_result(Json{{"roots", Json::array({{{"uri", "file://" + w.home.string()}}})}});
  EXPECT_TRUE(a.snapshot().roots.empty());
  // The home warning is looked at before the source, otherwise this would be no_workspace_root.
  EXPECT_EQ(a.failure().code, "workspace_root_too_broad");

  // An answer of the wrong shape replaces the earlier ready state with an error.
  a.accept_protocol_result(Json{{"nothing", 1}});
  EXPECT_EQ(a.diagnostics()["mcp_roots"]["error"], "roots/list 响应缺少 roots 数组");
  EXPECT_EQ(a.failure().code, "workspace_roots_error");
}

TEST(Roots, NoAnswerWithAndWithoutLocalScope) {
  World w;
  fs::current_path(w.plugin);
  auto a = w.authority();
  a.observe_client("2025-11-25", Json{{"roots", Json::object()}}, Json::object());
  a.fail_protocol("roots/list 在 2s 内没有响应", "no_response");
  EXPECT_EQ(a.snapshot().source, "mcp_roots_no_response");
  EXPECT_EQ(a.failure().code, "workspace_roots_no_response");
  // A query that got no answer stays open, so it can be repeated.
  EXPECT_TRUE(a.protocol_request_needed());
  // Takes effect without a new observe_client, because the variable is read at each snapshot.
  // After a failed query, local scope lets the selection go on to "/".
  w.env.set(SCOPE_ENV, "local");
  EXPECT_EQ(a.snapshot().source, SOURCE_LOCAL_SCOPE);
}

TEST(Roots, ConfirmationCandidatesAndBinding) {
  World w;
  fs::current_path(w.plugin);
  auto a = w.authority();
  // Before observe_client the host is not known to support a confirmation.
  EXPECT_FALSE(a.user_binding_candidate(w.project.string()));  // no initialize yet
  a.observe_client("2025-11-25", Json{{"elicitation", Json::object()}}, Json{{"name", "Host"}});
  // The working folder is refused as the plug-in folder and the host can ask, so the advice is to
  // send a path.
  EXPECT_EQ(a.failure().code, "workspace_confirmation_required");
  EXPECT_FALSE(a.user_binding_candidate("relative/path"));
  EXPECT_FALSE(a.user_binding_candidate("   "));
  EXPECT_FALSE(a.user_binding_candidate(5));
  // The home folder, or a file directly in it: too broad.
  std::ofstream((w.home / "fig.py").string()) << "";
  // The file stands for its folder, which is the home itself. The refusal is remembered as
  // too_broad until the next absolute target.
  EXPECT_FALSE(a.user_binding_candidate((w.home / "fig.py").string()));
  EXPECT_EQ(a.diagnostics()["workspace_confirmation"]["state"], "too_broad");
  EXPECT_EQ(a.failure().code, "workspace_root_too_broad");
  // A proper project afterwards is asked normally; a file gives its folder.
  std::ofstream((w.project / "sub" / "a.py").string()) << "";
  auto cand = a.user_binding_candidate((w.project / "sub" / "a.py").string());
  ASSERT_TRUE(cand);
  EXPECT_EQ(*cand, (w.project / "sub").string());
  // The plug-in folder and "/" are refused without a question, and neither leaves a too_broad
  // state.
  EXPECT_FALSE(a.user_binding_candidate((w.plugin / "inner").string()));
  EXPECT_FALSE(a.user_binding_candidate("/"));
  EXPECT_TRUE(a.accept_user_binding(*cand));
  auto s = a.snapshot();
  EXPECT_EQ(s.source, "user_elicitation");
  EXPECT_EQ(s.roots, std::vector<std::string>{*cand});
  // The file lies in the folder just confirmed, so the user is not asked twice.
  EXPECT_FALSE(a.user_binding_candidate((w.project / "sub" / "a.py").string()));  // already inside
}

TEST(Roots, AFolderRelinkedDuringTheQuestionIsStale) {
  World w;
  fs::current_path(w.plugin);
  fs::path other = w.base / "other";
  fs::create_directories(other);
  fs::path link = w.base / "linked";
  fs::create_directory_symlink(w.project, link);
  auto a = w.authority();
  a.observe_client("2025-11-25", Json{{"elicitation", Json::object()}}, Json::object());
  auto cand = a.user_binding_candidate(link.string());
  ASSERT_TRUE(cand);
  // The user is shown the real folder, not the link that was passed.
  EXPECT_EQ(*cand, w.project.string());
  // The candidate the user saw no longer resolves to itself.
  fs::remove_all(w.project);
  // The path still exists and is an acceptable folder, but it now resolves to "other", so it no
  // longer equals the confirmed string.
  fs::create_directory_symlink(other, w.project);
  EXPECT_FALSE(a.accept_user_binding(*cand));
  EXPECT_EQ(a.diagnostics()["workspace_confirmation"]["state"], "stale");
  EXPECT_EQ(a.failure().code, "workspace_confirmation_stale");
}

TEST(Roots, GenerationCountsChanges) {
  World w;
  fs::current_path(w.project);
  auto a = w.authority();
  long g1 = a.snapshot().generation;
  EXPECT_EQ(a.snapshot().generation, g1);
  // Source and root both change, yet this is one difference between two snapshots and raises the
  // counter by one.
  w.env.set(ROOTS_ENV, (w.project / "sub").string());
  EXPECT_EQ(a.snapshot().generation, g1 + 1);
  EXPECT_EQ(a.snapshot().generation, g1 + 1);
  a.reset();
  // reset() sets the counter to 0 and forgets the last identity, so the first snapshot afterwards
  // counts as a change.
  EXPECT_EQ(a.snapshot().generation, 1);
}

TEST(Roots, FailureTableIsComplete) {
  ASSERT_EQ(workspace_failures().size(), 14u);
  for (const auto& f : workspace_failures()) {
    // A remaining brace would mean a placeholder that the expansion does not know.
    EXPECT_EQ(f.next_step.find('{'), std::string::npos) << f.code;
    EXPECT_FALSE(f.summary.empty());
  }
  EXPECT_NE(failure_by_code("no_workspace_root").next_step.find("QUORVEL_MCP_ROOTS"), std::string::npos);
}

TEST(Roots, PathRules) {
  EXPECT_TRUE(is_filesystem_root("/"));
  EXPECT_FALSE(is_filesystem_root("/tmp"));
  EXPECT_TRUE(within("/a/b", "/a"));
  // Shares the text "/a/b" but not the component, the case that a plain prefix test would get
  // wrong.
  EXPECT_FALSE(within("/a/bc", "/a/b"));
  EXPECT_TRUE(within("/a", "/"));
}

}  // namespace
}  // namespace quorvel::mcp::roots
