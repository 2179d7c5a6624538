/*
 * Checks the built-in agent from launcher choice through command line to event classification,
 * mostly in process through the `AgentDefinition` interface. The last test instead starts the
 * `quorvel-agents` program and compares the JSON it prints. The launcher and program tests rely on
 * the built executables named by `QUORVEL_CLI_EXE` and `QUORVEL_BUILD_DIR`. Expectations compare
 * whole argument lists and event lists where possible, so an extra or reordered item fails too.
 */
#include "quorvel/ai/agents/agents.h"

#include "core/testtemp.h"
#include "quorvel/ai/agents/agentplatform.h"
#include "quorvel/ai/agents/testagents.h"
#include "testpaths.h"

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
namespace ag = quorvel::ai_agents;
using quorvel::core::Json;
using BuiltinArgv = std::vector<std::string>;

// Dereferences the lookup without a check, so the id `builtin` has to be registered before a test
// runs.
const ag::AgentDefinition& builtin_agent() { return *ag::get_agent("builtin"); }

// The steps depend on order: the first expectation needs the folder still empty, and the script
// written after it makes the same call give a different answer.
TEST(BuiltinAgent, LauncherPrefersTheConsoleBuildBesideTheEngine) {
  const fs::path dir = quorvel::core::test_temp_dir("launcher");
  const std::string gui = (dir / "Quorvel").string();
  EXPECT_EQ(ag::quorvel_launcher(gui), (BuiltinArgv{gui}));
  quorvel::ai_testing::write_script(dir / "quorvel-cli", "exit 0\n");
  EXPECT_EQ(ag::quorvel_launcher(gui), (BuiltinArgv{(dir / "quorvel-cli").string()}));
  {
    // Under Windows naming the launcher looks for `quorvel-cli.exe`. The folder holds only
    // `quorvel-cli`, so the engine's own path comes back. The inner block confines the override to
    // this expectation.
    quorvel::agentplatform::ScopedOs windows(quorvel::agentplatform::Os::Windows);
    EXPECT_EQ(ag::quorvel_launcher((dir / "Quorvel.exe").string()), (BuiltinArgv{(dir / "Quorvel.exe").string()}));
  }
  // This test program sits beside the console build.
  EXPECT_EQ(ag::quorvel_launcher(), (BuiltinArgv{fs::path(QUORVEL_CLI_EXE).string()}));
}

// One context is changed step by step, so each expectation builds on the fields set before it.
TEST(BuiltinAgent, CommandLines) {
  const std::string exe = ag::quorvel_launcher()[0];
  ag::RunContext ctx;
  ctx.cwd = "/cand";
  ctx.target = "fig.py";
  ctx.endpoint_args = {"--wire", "openai-chat", "--base-url", "https://api.example/v1", "--model", "m"};
  ctx.endpoint_env = {{ag::BUILTIN_KEY_ENV, "sk-x"}};
  // The exact argv comparison below would fail if the prompt were ever added to the arguments.
  ctx.prompt = "never on the command line";
  auto spec = builtin_agent().build_command(ctx);
  EXPECT_EQ(spec.argv, (BuiltinArgv{exe, "agent-run", "--cwd", "/cand", "--target", "fig.py", "--wire", "openai-chat",
                                    "--base-url", "https://api.example/v1", "--model", "m"}));
  EXPECT_EQ(spec.env, ctx.endpoint_env);
  ctx.check_ipc = true;
  EXPECT_EQ(builtin_agent().build_command(ctx).argv.back(), "--check-ipc");
  // `check_ipc` is still true here, yet the expected list holds `--check-ipc` once, because the
  // conversion branch replaces the general one. The reset target shows up as an empty argument.
  ctx.endpoint_args.clear();
  ctx.target.reset();
  ctx.task = "convert_to_editable";
  ctx.output = "plot_matplotlib.py";
  EXPECT_EQ(builtin_agent().build_command(ctx).argv,
            (BuiltinArgv{exe, "agent-run", "--cwd", "/cand", "--target", "", "--task", "convert_to_editable", "--output",
                         "plot_matplotlib.py", "--check-ipc"}));
  ctx.resume_output_sha256 = std::string(64, 'a');
  ctx.checks_used = 2;
  const auto argv = builtin_agent().build_command(ctx).argv;
  // Compares just the tail, as these four arguments follow everything checked above.
  EXPECT_EQ(BuiltinArgv(argv.end() - 4, argv.end()),
            (BuiltinArgv{"--resume-output-sha256", std::string(64, 'a'), "--checks-used", "2"}));
}

TEST(BuiltinAgent, EventClassification) {
  // One input line with its expected result; `nullopt` means that the key must be absent from
  // `state`.
  struct Case {
    std::string line;
    std::vector<ag::AgentEvent> events;
    std::optional<std::string> runner_error;
    std::optional<std::string> runner_detail;
  };
  // 70 letters plus 12 characters make 82 code points, over the limit of 80. The cut to 77 keeps
  // all 70 letters and the first 7 characters, then adds the ellipsis.
  const std::string long_summary = std::string(70, 's') + "图表标题改成粗体并且加大";
  const std::vector<Case> cases = {
      {"plain text", {}, std::nullopt, std::nullopt},
      {R"({"type":"text","text":"Done."})", {{"message", "Done."}}, std::nullopt, std::nullopt},
      {R"({"type":"text","text":""})", {}, std::nullopt, std::nullopt},
      {R"({"type":"thinking","chars":812})", {{"thinking", "思考中…"}}, std::nullopt, std::nullopt},
      {Json{{"type", "tool"}, {"name", "edit_file"}, {"summary", long_summary}}.dump(),
       {{"action", "✎ edit_file " + std::string(70, 's') + "图表标题改成粗" + "…"}}, std::nullopt, std::nullopt},
      {R"({"type":"tool","summary":"x "})", {{"action", "✎ 工具 x"}}, std::nullopt, std::nullopt},
      {R"({"type":"done","ok":true,"reason":"completed"})", {}, std::nullopt, std::nullopt},
      {R"({"type":"done","ok":false,"reason":"cancelled"})", {}, std::nullopt, std::nullopt},
      {R"({"type":"done","ok":false,"reason":"budget","detail":"output_truncated"})",
       {{"message", "这次修改用量超出上限，已停止"}}, "agent_output_truncated", "output_truncated"},
      {R"({"type":"done","ok":false,"reason":"auth","detail":"http_401"})", {{"message", "密钥无效或已过期"}},
       "agent_auth", "http_401"},
      {R"({"type":"done","ok":false,"reason":"network","detail":"html_response"})",
       {{"message", "连接地址打开的是网页，不是接口"}}, "agent_html_response", std::nullopt},
      {R"({"type":"done","ok":false,"reason":"network","detail":"connect to 10.0.0.1 refused"})",
       {{"message", "连不上模型服务"}}, "agent_network", std::nullopt},
      {R"({"type":"done","ok":false,"reason":"weird"})", {{"message", "出错"}}, std::nullopt, std::nullopt},
      {R"({"type":"usage","input_tokens":5})", {}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh state for each case, since a failure class left by an earlier line would otherwise
    // show up in later ones.
    Json state = Json::object();
    EXPECT_EQ(builtin_agent().classify_event(c.line, state), c.events) << c.line;
    auto text = [&](const char* k) {
      return state.contains(k) ? std::optional<std::string>(state[k]) : std::nullopt;
    };
    EXPECT_EQ(text("runner_error"), c.runner_error) << c.line;
    EXPECT_EQ(text("runner_detail"), c.runner_detail) << c.line;
  }
}

TEST(BuiltinAgent, DeveloperProgramCommand) {
  const fs::path dir = quorvel::core::test_temp_dir("builtin-ctx");
  quorvel::atomicio::write_bytes(dir / "ctx.json",
                                 R"({"cwd": "/c", "target": "f.py", "check_ipc": true,
                                     "endpoint_env": {"QUORVEL_AGENT_API_KEY": "sk-nope"}})");
  quorvel::core::SpawnOptions o;
  o.argv = {std::string(QUORVEL_BUILD_DIR) + "/quorvel-agents", "command", "builtin", "--context",
            (dir / "ctx.json").string()};
  o.stdin_mode = quorvel::core::Stdio::Null;
  const auto r = quorvel::core::run_process(o, std::chrono::seconds(60));
  // Stops the test on failure, because the output of a failed run need not be JSON and the parse
  // below would hide the real error.
  ASSERT_EQ(r.status, 0) << r.err;
  // The printed `env` is a list of variable names; the key's value `sk-nope` must not appear in
  // it.
  EXPECT_EQ(quorvel::core::parse_json(r.out),
            Json({{"argv", {fs::path(QUORVEL_CLI_EXE).string(), "agent-run", "--cwd", "/c", "--target", "f.py",
                            "--check-ipc"}},
                  {"env", {"QUORVEL_AGENT_API_KEY"}}}));
}

}  // namespace
