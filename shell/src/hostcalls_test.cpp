#include "hostcalls.h"
#include "testsupport.h"

#include "core/testtemp.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace quorvel::shell::hostcalls {
namespace {

using commands::Answer;
using core::Json;
namespace fs = std::filesystem;
using Argv = std::vector<std::string>;
using std::nullopt;

TEST(HostCalls, HostsArgumentsFromTheClosedLists) {
  struct Case {
    std::string action;
    std::optional<std::string> host, root;
    std::variant<Argv, std::string> expected;
  };
  const std::vector<Case> cases = {
      {"list", nullopt, nullopt, Argv{"hosts", "list", "--json"}},
      {"sync", nullopt, nullopt, Argv{"hosts", "sync", "--json"}},
      {"sync_plugins", nullopt, nullopt, Argv{"hosts", "sync", "--upgrade-plugins", "--json"}},
      {"list", "codex", nullopt, std::string("bad_args")},
      {"sync", nullopt, "", std::string("bad_args")},
      {"sync_plugins", "", nullopt, std::string("bad_args")},
      {"Sync", nullopt, nullopt, std::string("bad_action")},
      {"status", "codex", nullopt, std::string("bad_action")},
      {"", nullopt, nullopt, std::string("bad_action")},
      {"connect", "cursor", nullopt, Argv{"hosts", "connect", "cursor", "--json"}},
      {"connect", "cursor", "/p q", Argv{"hosts", "connect", "cursor", "--project-root", "/p q", "--json"}},
      {"connect", "cursor", "", std::string("bad_args")},
      {"connect", "Cursor", "/p", std::string("bad_host")},
      {"connect", nullopt, "/p", std::string("bad_args")},
      {"connect", "", nullopt, std::string("bad_host")},
      {"connect_force_skill", "claude-code", nullopt,
       Argv{"hosts", "connect", "claude-code", "--force-skill", "--json"}},
      {"connect_force_skill", "claude-code", "/p", std::string("bad_args")},
      {"connect_force_skill", "claude-code", "", std::string("bad_args")},
      {"disconnect", "antigravity", nullopt, Argv{"hosts", "disconnect", "antigravity", "--json"}},
      {"disconnect", nullopt, nullopt, std::string("bad_args")},
      {"disconnect", "trae", "/p", std::string("bad_args")},
      {"disconnect", "claude", nullopt, std::string("bad_host")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action + " " + c.host.value_or("-") + " " + c.root.value_or("-"));
    EXPECT_EQ(build_hosts_args(c.action, c.host, c.root), c.expected);
  }
  for (const char* id : HOST_IDS)
    EXPECT_EQ(build_hosts_args("disconnect", std::string(id), nullopt),
              (std::variant<Argv, std::string>(Argv{"hosts", "disconnect", id, "--json"})));
  EXPECT_EQ(build_codex_args("doctor"), (std::variant<Argv, std::string>(Argv{"codex", "doctor", "--json"})));
  EXPECT_EQ(build_codex_args("upgrade"), (std::variant<Argv, std::string>(Argv{"codex", "upgrade", "--json"})));
  EXPECT_EQ(build_codex_args("install"), (std::variant<Argv, std::string>(Argv{"codex", "install", "--json"})));
  for (const char* bad : {"uninstall", "Doctor", ""})
    EXPECT_EQ(build_codex_args(bad), (std::variant<Argv, std::string>(std::string("bad_action")))) << bad;
}

TEST(HostCalls, TheAnswerIsTheFirstLineThatBeginsWithABrace) {
  struct Case {
    std::string out;
    Answer expected;
  };
  const std::vector<Case> cases = {
      {"connecting…\n{\"ok\":true,\"n\":1}\n{\"ok\":true,\"n\":2}\n", Answer::of(Json{{"ok", true}, {"n", 1}})},
      {"   {\"ok\":false,\"error_code\":\"host_not_installed\"} \r\n",
       Answer::of(Json{{"ok", false}, {"error_code", "host_not_installed"}})},
      {"\xff\xfe note\n{\"label\":\"\xe4\xb8\xad\"}", Answer::of(Json{{"label", "中"}})},
      {"", Answer::error("bad_output")},
      {"usage: quorvel-cli hosts ...\n[1, 2]\n\"{\"\n", Answer::error("bad_output")},
  };
  for (const Case& c : cases) {
    Answer a = answer_of_output(c.out);
    EXPECT_EQ(a.ok, c.expected.ok) << c.out;
    EXPECT_EQ(a.value, c.expected.value) << c.out;
  }
  // Not JSON: the reader's own message is the error, whatever it says.
  Answer broken = answer_of_output("text\n{\"ok\": tru\n{\"ok\":true}\n");
  EXPECT_FALSE(broken.ok);
  ASSERT_TRUE(broken.value.is_string());
  EXPECT_FALSE(broken.value.get<std::string>().empty());
  EXPECT_NE(broken.value, "bad_output");
}

// A stand-in for quorvel-cli: a shell script that records its arguments one
// per line and plays `body`.
fs::path fake_cli(const fs::path& dir, const std::string& body, bool executable = true) {
  fs::path exe = dir / "quorvel-cli";
  testsupport::write(exe, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" + (dir / "argv").string() +
                              "\"\n" + body + "\n");
  ::chmod(exe.c_str(), executable ? 0700 : 0600);
  return exe;
}

TEST(HostCalls, RunsTheProgramAndAnswersItsAnswerLine) {
  const fs::path dir = core::test_temp_dir("shell-hostcalls");
  testsupport::EnvStack env;
  env.set("QUORVEL_CLI_EXE", fake_cli(dir, "echo 'checking the host'\necho '{\"ok\":false,\"error_code\":"
                                           "\"host_not_installed\"}'\nexit 1").string());
  commands::Registry registry;
  register_commands(registry);
  auto call = [&](const char* key, Json args) {
    commands::Call c;
    c.key = key;
    c.args = std::move(args);
    c.window = "main";
    commands::take_params(*registry.find(key), c);
    return registry.find(key)->body(c);
  };
  // An answer with ok false is the command's success.
  Answer a = call("host_integration", Json{{"action", "connect"}, {"host", "cursor"}, {"projectRoot", "/p q"}});
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.value, (Json{{"ok", false}, {"error_code", "host_not_installed"}}));
  EXPECT_EQ(testsupport::slurp(dir / "argv"), "hosts\nconnect\ncursor\n--project-root\n/p q\n--json\n");
  Answer codex = call("codex_integration", Json{{"action", "doctor"}});
  EXPECT_TRUE(codex.ok);
  EXPECT_EQ(testsupport::slurp(dir / "argv"), "codex\ndoctor\n--json\n");

  // Argument errors start nothing.
  fs::remove(dir / "argv");
  EXPECT_EQ(call("host_integration", Json{{"action", "list"}, {"host", "codex"}}).value, "bad_args");
  EXPECT_EQ(call("host_integration", Json{{"action", "list"}, {"host", nullptr}, {"projectRoot", nullptr}}).ok, true);
  EXPECT_TRUE(fs::exists(dir / "argv"));
  fs::remove(dir / "argv");
  EXPECT_EQ(call("codex_integration", Json{{"action", "uninstall"}}).value, "bad_action");
  EXPECT_FALSE(fs::exists(dir / "argv"));

  // Only a usage text on standard error and exit code 2.
  fake_cli(dir, "echo 'usage: quorvel-cli hosts' >&2\nexit 2");
  EXPECT_EQ(call("host_integration", Json{{"action", "sync"}}).value, "bad_output");
  // A program that cannot be run, and none at all.
  fake_cli(dir, "exit 0", false);
  EXPECT_EQ(call("host_integration", Json{{"action", "sync"}}).value, "spawn_failed");
  env.set("QUORVEL_CLI_EXE", (dir / "missing").string());
  EXPECT_EQ(call("host_integration", Json{{"action", "sync"}}).value, "cli_not_found");
}

}  // namespace
}  // namespace quorvel::shell::hostcalls
