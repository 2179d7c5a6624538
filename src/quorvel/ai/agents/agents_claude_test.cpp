/*
 * These tests pin down how the Claude adapter turns files under its configuration directory into
 * models, efforts and command lines, and how it reads the program's JSON output. Each test starts
 * with its own temporary directory, writes model catalogues or settings into it, and then asks the
 * registered agent for a result. Command tests compare whole argument vectors, so the order of the
 * flags is part of what is checked. Stream tests feed output lines one at a time, because later
 * results depend on the state or parser that earlier lines have filled.
 */
#include "quorvel/ai/agents/agents.h"

#include "core/atomicio.h"
#include "core/testtemp.h"
#include "quorvel/base/testenv.h"

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
namespace ag = quorvel::ai_agents;
using quorvel::core::Json;
using ClaudeArgv = std::vector<std::string>;

class ClaudeAdapter : public ::testing::Test {
 protected:
  // The variable has to point at the temporary directory before any adapter call, otherwise the
  // tests would read the configuration of whoever runs them. The last argument, 1, overwrites a
  // value that is already set.
  void SetUp() override {
    home_ = quorvel::core::test_temp_dir("claude-home");
    setenv("CLAUDE_CONFIG_DIR", home_.c_str(), 1);
  }
  void catalog_file(const std::string& name, const Json& doc) {
    quorvel::atomicio::write_bytes(home_ / "cache" / "model-catalog" / name, doc.dump());
  }
  // An empty family or default effort leaves the key out altogether, so a test can present a model
  // that lacks it rather than one with an empty string.
  static Json model(const std::string& id, const std::string& section, Json efforts = Json::array(),
                    const std::string& family = "", const std::string& def = "") {
    Json rt = {{"effort_levels", efforts}};
    if (!family.empty()) rt["family"] = family;
    if (!def.empty()) rt["default_effort"] = def;
    return Json{{"id", id}, {"section", section}, {"name", id + " name"}, {"runtime", rt}};
  }
  // The fetch time is taken as Json and not as a number, which lets tests store it as a number, a
  // string or a boolean.
  static Json catalog(const Json& fetched, const Json& models, const Json& aliases = Json::object()) {
    return Json{{"fetchedAt", fetched},
                {"catalog", {{"config", {{"models", models}, {"provider_alias_targets", aliases}}}}}};
  }
  const ag::AgentDefinition& claude() const { return *ag::get_agent("claude"); }

  // As a member this is constructed before SetUp runs, so it sees the variable as it was before
  // the test changed it.
  quorvel::testing::SavedEnv saved_{{"CLAUDE_CONFIG_DIR"}};
  fs::path home_;
};

// With no catalogue on disk the three short aliases stand in for models. Their efforts count as
// unknown, so the effort list is empty and there is no default effort.
TEST_F(ClaudeAdapter, FallbackAliasesWithoutACatalogue) {
  const auto caps = claude().model_capabilities();
  EXPECT_EQ(caps.models, (ClaudeArgv{"sonnet", "opus", "haiku"}));
  EXPECT_EQ(caps.model_details[1].display_name, "Opus");
  EXPECT_FALSE(caps.model_details[1].efforts_known);
  EXPECT_EQ(caps.default_model, "sonnet");
  EXPECT_TRUE(caps.efforts.empty());
  EXPECT_EQ(caps.default_effort, std::nullopt);
}

TEST_F(ClaudeAdapter, NewestCatalogueWithMainModels) {
  // The repeated claude-opus-9 is listed once and claude-old, outside the main section, not at
  // all, which leaves the two models expected below.
  catalog_file("acct-a.json", catalog(1000, Json::array({model("claude-opus-9", "main", {"low", "high", "max"}, "opus", "high"),
                                                          model("claude-sonnet-9", "main", {"low", "medium"}, "sonnet", "medium"),
                                                          model("claude-opus-9", "main"),
                                                          model("claude-old", "overflow")}),
                                         Json{{"best", {{"default", "claude-sonnet-9"}}}, {"bad", "x"}}));
  // Newer, but only older models: not chosen.
  catalog_file("acct-b.json", catalog("2000", Json::array({model("claude-legacy", "overflow")})));
  // A fetch time of true is no usable time, so this file must not win although its model is in the
  // main section. The truncated file after it must not stop the others from being read.
  catalog_file("acct-c.json", catalog(true, Json::array({model("claude-flag", "main")})));
  quorvel::atomicio::write_bytes(home_ / "cache" / "model-catalog" / "broken.json", "{");
  auto cat = ag::ClaudeAgent::catalog();
  ASSERT_EQ(cat.models.size(), 2u);
  EXPECT_EQ(cat.models[0].id, "claude-opus-9");
  EXPECT_EQ(cat.models[0].display_name, "claude-opus-9 name");
  EXPECT_EQ(cat.aliases, (std::map<std::string, std::string>{{"best", "claude-sonnet-9"}}));

  struct Case {
    std::optional<std::string> setting;
    std::string model;
  };
  // Each row takes a different path: no setting gives the first model, the [1m] suffix is dropped,
  // "best" goes through the alias table, "sonnet" matches a family, and an unknown name falls back
  // to the first model.
  const std::vector<Case> cases = {{std::nullopt, "claude-opus-9"},
                                   {"claude-sonnet-9[1m]", "claude-sonnet-9"},
                                   {"best", "claude-sonnet-9"},
                                   {"sonnet", "claude-sonnet-9"},
                                   {"unheard-of", "claude-opus-9"}};
  for (const auto& c : cases) {
    // The file is rewritten for each case, and removed for the case without a setting. Removing a
    // file that does not exist is no error here.
    if (c.setting) quorvel::atomicio::write_bytes(home_ / "settings.json", Json{{"model", *c.setting}}.dump());
    else fs::remove(home_ / "settings.json");
    const auto caps = claude().model_capabilities();
    EXPECT_EQ(caps.default_model, c.model) << c.setting.value_or("-");
    // The efforts are a union in order of first appearance: low, high and max from the first
    // model, then medium from the second, whose low is already there.
    EXPECT_EQ(caps.efforts, (ClaudeArgv{"low", "high", "max", "medium"}));
    EXPECT_EQ(caps.default_effort, c.model == "claude-opus-9" ? "high" : "medium");
  }
}

TEST_F(ClaudeAdapter, TaskCommandLine) {
  catalog_file("a.json", catalog(1, Json::array({model("m-small", "main", {"low"})})));
  ag::RunContext ctx;
  ctx.argv = {"/usr/local/bin/claude"};
  // The line break, quotes, percent sign and non-ASCII text must arrive as one unchanged argument,
  // with no shell quoting applied.
  ctx.prompt = "改一下\n\"标题\" 100%";
  ctx.model = "m-big";
  ctx.effort = "high";
  // m-big is not in the catalogue, so nothing is known about its efforts and "high" is passed on.
  EXPECT_EQ(claude().build_command(ctx).argv,
            (ClaudeArgv{"/usr/local/bin/claude", "-p", ctx.prompt, "--permission-mode", "acceptEdits", "--output-format",
                        "stream-json", "--include-partial-messages", "--verbose", "--model", "m-big", "--effort",
                        "high"}));
  // Efforts only with the program's own sign-in, and only those the model has.
  ctx.model = "m-small";
  // The catalogue gives m-small only "low", so "high" is dropped together with its flag and the
  // model name ends the command.
  EXPECT_EQ(claude().build_command(ctx).argv.back(), "m-small");
  ctx.model.reset();
  ctx.endpoint_env = {{"ANTHROPIC_BASE_URL", "https://relay.example"}, {"ANTHROPIC_AUTH_TOKEN", "t"}};
  const auto spec = claude().build_command(ctx);
  // The effort is still set in the context, but endpoint variables are present now, so no effort
  // flag follows. Without a model, --verbose is the last argument.
  EXPECT_EQ(spec.argv.back(), "--verbose");
  EXPECT_EQ(spec.env, ctx.endpoint_env);
}

TEST_F(ClaudeAdapter, RepairCommandAndPermissions) {
  ag::FixRunContext ctx;
  ctx.argv = {"claude"};
  ctx.prompt = "fix";
  ctx.mcp_command = {"/q/quorvel-cli", "fix-mcp", "--session", "s1"};
  ctx.mcp_name = "quorvel_fix";
  ctx.token_env = "QUORVEL_FIX_TOKEN";
  ctx.tool_timeout_s = 90;
  ctx.deny = Json{{"home_relative", {".ssh"}}, {"names", {".env"}}, {"absolute", {"C:\\Users\\u\\secrets"}}};
  ctx.model = "sonnet";
  auto spec = claude().build_fix_command(ctx);
  ASSERT_TRUE(spec);
  const auto& a = spec->argv;
  // Nine leading arguments, two for the settings, two for the server configuration and one strict
  // flag make 14.
  ASSERT_EQ(a.size(), 14u);  // no endpoint variables: no --model
  EXPECT_EQ(ClaudeArgv(a.begin(), a.begin() + 9),
            (ClaudeArgv{"claude", "-p", "fix", "--output-format", "stream-json", "--verbose", "--permission-mode",
                        "dontAsk", "--allowedTools=mcp__quorvel_fix__*"}));
  EXPECT_EQ(a[9], "--settings");
  EXPECT_EQ(a[11], "--mcp-config");
  EXPECT_EQ(a[13], "--strict-mcp-config");
  const Json mcp = quorvel::core::parse_json(a[12]);
  // The configuration holds a ${...} reference to the token variable, not its value, so the token
  // does not show up in the command line.
  EXPECT_EQ(mcp["mcpServers"]["quorvel_fix"],
            Json({{"type", "stdio"},
                  {"command", "/q/quorvel-cli"},
                  {"args", {"fix-mcp", "--session", "s1"}},
                  {"env", {{"QUORVEL_FIX_TOKEN", "${QUORVEL_FIX_TOKEN}"}}}}));
  const Json perms = quorvel::core::parse_json(a[10])["permissions"];
  // A home-relative entry yields two rules, one for the path and one for what lies below it. A
  // bare name also yields two, and an absolute Windows path becomes one rule with forward slashes.
  // The fixed denials follow the configured ones.
  EXPECT_EQ(perms["deny"], Json({"Read(~/.ssh)", "Read(~/.ssh/**)", "Read(**/.env)", "Read(//**/.env)",
                                 "Read(//C:/Users/u/secrets)", "Edit", "Write", "NotebookEdit", "WebFetch", "WebSearch",
                                 "Bash(*>*)", "Bash(*tee *)", "Bash(*sed -i*)", "Bash(*-exec*)"}));
  const Json allow = perms["allow"];
  EXPECT_EQ(allow[0], "mcp__quorvel_fix__*");
  EXPECT_EQ(allow[4], "Bash(ls)");
  EXPECT_EQ(allow[5], "Bash(ls *)");
  EXPECT_EQ(allow.back(), "Bash(pip --version)");
  EXPECT_EQ(allow.size(), 4u + 24u + 4u);
  // The timeout is given in seconds and handed over in milliseconds, so 90 becomes 90000.
  EXPECT_EQ(spec->env, (std::map<std::string, std::string>{{"MCP_TOOL_TIMEOUT", "90000"}}));

  ctx.endpoint_env = {{"ANTHROPIC_BASE_URL", "https://relay.example"}};
  spec = claude().build_fix_command(ctx);
  EXPECT_EQ(ClaudeArgv(spec->argv.end() - 2, spec->argv.end()), (ClaudeArgv{"--model", "sonnet"}));
  EXPECT_EQ(spec->env.at("ANTHROPIC_BASE_URL"), "https://relay.example");
  // The run of leading slashes is reduced to the two that mark an absolute path, while the doubled
  // slash inside the path stays.
  EXPECT_EQ(ag::ClaudeAgent::fix_permissions(Json{{"absolute", {"///var//x"}}}, "s")["deny"][0], "Read(//var//x)");
}

TEST_F(ClaudeAdapter, StreamClassification) {
  Json state = Json::object();
  // One slash and 99 letters make 100 characters, long enough to be shortened. The expected action
  // keeps the last 57, from index 43 on, behind an ellipsis.
  const std::string long_path = "/" + std::string(99, 'p');
  const std::vector<std::string> lines = {
      "not json",
      R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"Hel"}}})",
      R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"{"}}})",
      R"({"type":"stream_event","event":{"type":"message_start"}})",
      Json{{"type", "assistant"},
           {"message",
            {{"content",
              {{{"type", "thinking"}, {"thinking", "consider"}},
               {{"type", "text"}, {"text", "Hello"}},
               {{"type", "tool_use"}, {"name", "Edit"}, {"input", {{"file_path", long_path}}}},
               {{"type", "tool_use"}, {"name", ""}, {"input", {{"pattern", "*.py"}}}},
               {{"type", "tool_use"}, {"name", "Bash"}, {"input", Json::object()}}}}}}}
          .dump(),
      R"({"type":"result","is_error":true,"api_error_status":429})",
      R"({"type":"result","is_error":false,"result":"done"})"};
  std::vector<ag::AgentEvent> out;
  for (const auto& l : lines)
    for (auto& e : claude().classify_event(l, state)) out.push_back(e);
  // Seven lines give seven events, but not one each: the invalid line, the partial tool input, the
  // message start and the final successful result give none, while the assistant line gives five.
  // A tool without a name gets a generic label, and one without usable input shows its name alone.
  EXPECT_EQ(out, (std::vector<ag::AgentEvent>{{"delta", "Hel"},
                                              {"thinking", "consider"},
                                              {"message", "Hello"},
                                              {"action", "✎ Edit …" + long_path.substr(100 - 57)},
                                              {"action", "✎ 工具 *.py"},
                                              {"action", "✎ Bash"},
                                              {"message", "出错"}}));
  // Status 429 set this value, and the successful result that came afterwards must not clear it.
  EXPECT_EQ(state["runner_error"], "agent_quota");
  Json s2 = Json::object();
  claude().classify_event(R"({"type":"assistant","error":"authentication_failed","message":{"content":[]}})", s2);
  EXPECT_EQ(s2["runner_error"], "agent_auth");
  Json s3 = Json::object();
  claude().classify_event(R"({"type":"assistant","error":"invalid_request"})", s3);
  EXPECT_FALSE(s3.contains("runner_error"));
}

TEST_F(ClaudeAdapter, RepairEventParser) {
  auto parser = claude().fix_event_parser();
  ASSERT_TRUE(parser);
  EXPECT_TRUE(parser->parse("[]").empty());
  // Only the call to the repair server is reported, with its prefix removed. The Bash call gives
  // no event yet, but its id is remembered for the result that follows.
  EXPECT_EQ(parser->parse(R"({"type":"assistant","message":{"content":[
      {"type":"tool_use","id":"t1","name":"mcp__quorvel_fix__read_log"},
      {"type":"tool_use","id":"t2","name":"Bash"}]}})"),
            (std::vector<ag::FixEvent>{{"mcp_begin", "read_log"}}));
  // Results carry only an id, so the names read_log and Bash come from the calls parsed before.
  EXPECT_EQ(parser->parse(R"({"type":"user","message":{"content":[
      {"type":"tool_result","tool_use_id":"t1","content":"ok"},
      {"type":"tool_result","tool_use_id":"t2","is_error":true,"content":[{"type":"text","text":"Permission denied"}]}]}})"),
            (std::vector<ag::FixEvent>{{"mcp_end", "read_log"}, {"denied", "Bash"}}));
  // Denials listed in the final result name the tool directly and need no remembered id.
  EXPECT_EQ(parser->parse(R"({"type":"result","permission_denials":[{"tool_name":"mcp__quorvel_fix__write"}]})"),
            (std::vector<ag::FixEvent>{{"denied", "write"}}));
  // An object of no interest still gives an empty output event, unlike the array above, which
  // gives nothing.
  EXPECT_EQ(parser->parse(R"({"type":"system"})"), (std::vector<ag::FixEvent>{{"output", ""}}));
  // A fresh parser knows no earlier tool ids.
  EXPECT_EQ(claude().fix_event_parser()->parse(
                R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"ok"}]}})"),
            (std::vector<ag::FixEvent>{{"output", ""}}));
}

}  // namespace
