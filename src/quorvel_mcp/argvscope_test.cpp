/*
 * Exercises the scope check at two levels, together with the error payloads. Single values are
 * first judged against a real directory tree with a symbolic link, then whole token lists are run
 * through a root authority built from environment settings and small Python scripts. The payload
 * test needs neither and calls the error builder directly.
 */
#include "quorvel_mcp/argvscope.h"

#include "core/testtemp.h"
#include "quorvel_mcp/testsupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace quorvel::mcp::argvscope {
namespace {

namespace fs = std::filesystem;
using testing::EnvScope;

TEST(ArgvScope, TokensThatCouldPointOutsideTheRoots) {
  // Canonical, so that a temp directory reached through a link still compares equal to the
  // resolved paths of the values.
  fs::path base = fs::canonical(core::test_temp_dir("mcp-argv"));
  fs::path root = base / "proj";
  fs::create_directories(root / "figs");
  fs::create_directories(base / "elsewhere");
  // Textually the link lies inside the root, but it resolves to a sibling of the root.
  // "escape/x.csv" is refused only if links are followed.
  fs::create_directory_symlink(base / "elsewhere", root / "figs" / "escape");
  const std::vector<std::string> roots{root.string()};
  const std::string figs = (root / "figs").string();
  struct Case {
    std::string value;
    std::optional<std::string> workdir;
    std::set<std::string> prefixes;
    bool escapes;
  };
  // Relative values start from proj/figs: "../outside.csv" lands in proj and passes, while
  // "../../outside.csv" lands one level above the root. The "%args.txt" pair differs only in the
  // declared prefixes. The Unicode rows all reduce to "file:" once folded, except the full-width
  // "#" row, which is refused as an unreadable authority. Rows without a working folder take the
  // branch that looks only for "..".
  const std::vector<Case> cases = {
      {"42", figs, {}, false},
      {"red", figs, {}, false},
      {"data.csv", figs, {}, false},
      {"../outside.csv", figs, {}, false},  // still inside the project root
      {"../../outside.csv", figs, {}, true},
      {"escape/x.csv", figs, {}, true},      // through a link out of the roots
      {"/etc/x", figs, {}, true},
      {(root / "out.pdf").string(), figs, {}, false},
      {"@args.txt", figs, {}, true},
      {"%args.txt", figs, {"%"}, true},
      {"%args.txt", figs, {}, false},
      {"$HOME/x", figs, {}, true},
      {"${HOME}", figs, {}, true},
      {"%USERPROFILE%\\x", figs, {}, true},
      {"~alice/x", figs, {}, true},
      {"~/x", figs, {}, true},
      {"FILE:///etc/passwd", figs, {}, true},
      {"fi\u200ble:///etc/passwd", figs, {}, true},
      {"<URL:file:/etc/passwd>", figs, {}, true},
      {"\uff46ile:///etc/passwd", figs, {}, true},
      {"\ufb01le:///etc/passwd", figs, {}, true},       // the "fi" ligature
      {"\u2131ILE:///etc/passwd", figs, {}, true},      // script capital F
      {"\u24d5ile:/etc/passwd", figs, {}, true},        // circled f
      {"fi\u00adle:/etc/passwd", figs, {}, true},       // soft hyphen (Cf)
      {"fi\u2029le:/etc/passwd", figs, {}, true},       // paragraph separator
      {"  <url:FILE:/x>", figs, {}, true},
      {"//host[1/x", figs, {}, true},                  // a URL reader refuses it
      {"//ex\uff03ample/x", figs, {}, true},           // full-width "#" in the authority
      {"ratio:2", figs, {}, false},
      {"\u56fe:1", figs, {}, false},
      {"\u6570\u636e.csv", figs, {}, false},
      {"C:data.csv", figs, {}, true},
      {"\\data.csv", figs, {}, true},
      {"\\\\?\\C:\\x", figs, {}, true},
      {"../x", std::nullopt, {}, true},       // a sandbox is left only by ".."
      {"sub\\..\\..\\x", std::nullopt, {}, true},
      {"plain.csv", std::nullopt, {}, false},
      {"", figs, {}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(value_escapes(c.value, roots, false, c.workdir, c.prefixes), c.escapes) << c.value;
}

// Home, data and config folders all point below the temp base, which keeps a developer's own
// settings out of the test. Members initialise in declaration order, so `base` has to stand before
// the two paths built from it.
struct Project {
  EnvScope env;
  fs::path base = fs::canonical(core::test_temp_dir("mcp-argv-project"));
  fs::path root = base / "proj";
  fs::path plugin = base / "plugin";
  Project() {
    fs::create_directories(root);
    fs::create_directories(plugin);
    env.set("HOME", (base / "home").string());
    env.set("QUORVEL_DATA_DIR", (base / "data").string());
    env.set("QUORVEL_CONFIG_DIR", (base / "config").string());
    env.set(roots::ROOTS_ENV, root.string());
    env.set(roots::SCOPE_ENV, std::nullopt);
    // This script builds its parser in plain sight, so its response file prefixes can be
    // established by reading it.
    std::ofstream(root / "plot.py") << "import argparse\n"
                                       "p = argparse.ArgumentParser()\n"
                                       "p.add_argument('--out')\n"
                                       "a = p.parse_args()\n";
    // Here the parser comes from another module, so the prefixes cannot be proven and any
    // arguments are refused.
    std::ofstream(root / "opaque.py") << "from helpers import make_parser\n"
                                         "a = make_parser().parse_args()\n";
  }
};

// Turns the outcome into a string, "ok" or the error code. Each refusal is also checked to send
// the user to the app, whichever of the two codes it carries.
std::string refusal(roots::RootAuthority& a, const Json& argv, const fs::path& root, const std::string& script) {
  try {
    check_argv_scope(a, argv, root.string(), script);
    return "ok";
  } catch (const BridgeError& e) {
    EXPECT_EQ(e.message().find("/etc"), std::string::npos);  // the token is never named
    EXPECT_EQ(e.payload()["requirements"][0]["where"], "quorvel_app");
    return e.code();
  }
}

TEST(ArgvScope, TheWholeOpenIsRefusedBeforeAnythingRuns) {
  Project p;
  roots::RootAuthority a(p.plugin.string());
  // The path is attached to its flag in this case and the next, so both depend on the token being
  // split into candidates; the whole token does not start with a slash.
  EXPECT_EQ(refusal(a, Json::array({"--out=/etc/x"}), p.root, "plot.py"), "argv_path_out_of_scope");
  EXPECT_EQ(refusal(a, Json::array({"-o/etc/x"}), p.root, "plot.py"), "argv_path_out_of_scope");
  EXPECT_EQ(refusal(a, Json::array({"--out", "fig.pdf", "42"}), p.root, "plot.py"), "ok");
  // "fig.pdf" is harmless in itself; the refusal comes from the parser that cannot be read, before
  // any token is looked at.
  EXPECT_EQ(refusal(a, Json::array({"--out=fig.pdf"}), p.root, "opaque.py"), "argv_unverifiable");
  EXPECT_EQ(refusal(a, Json::array(), p.root, "opaque.py"), "ok");  // no arguments: nothing to prove
}

TEST(ArgvScope, RunConfigErrorsCarryTheirRequirement) {
  // The first four codes have branches of their own, and "run_config_unreadable" covers the
  // fallback. Only the cases the caller can answer from this tool name argv in answer_with.
  const std::vector<std::pair<std::string, Json>> cases = {
      {"run_config_secret_missing", Json{{"kind", "script_arguments"}, {"answer_with", nullptr}, {"where", "quorvel_app"}}},
      {"run_config_missing", Json{{"kind", "script_arguments"}, {"answer_with", "argv"}, {"where", "this_tool"}}},
      {"invalid_argv", Json{{"kind", "script_arguments"}, {"answer_with", "argv"}, {"where", "this_tool"}}},
      {"run_config_unsupported", Json{{"kind", "engine_upgrade"}, {"answer_with", nullptr}, {"where", "user"}}},
      {"run_config_unreadable", Json{{"kind", "script_arguments"}, {"answer_with", "argv"}, {"where", "this_tool"}}},
  };
  for (const auto& [code, req] : cases) {
    Json p = run_config_error(code, "m", "r").payload();
    EXPECT_EQ(p["code"], code);
    EXPECT_EQ(p["reason"], "r");
    EXPECT_EQ(p["requirements"], Json::array({req})) << code;
  }
}

}  // namespace
}  // namespace quorvel::mcp::argvscope
