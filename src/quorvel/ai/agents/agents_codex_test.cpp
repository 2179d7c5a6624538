/*
 * Checks the Codex adapter from the outside: the argument lists it builds, the events it reads
 * from the program's JSON stream, and the settings it takes from files under CODEX_HOME. The
 * fixture points CODEX_HOME at a temporary directory, so a test decides what the adapter sees by
 * writing config.toml or models_cache.json there before calling it. Command tests fill a context
 * and compare the result by position, so a reordered argument breaks them even when its meaning is
 * the same. Stream tests pass lines through classify_event with one state object that carries data
 * from line to line. The last test runs the built quorvel-agents program and reads its output.
 */
#include "quorvel/ai/agents/agents.h"

#include "core/atomicio.h"
#include "core/testtemp.h"
#include "quorvel/ai/agents/agentplatform.h"
#include "quorvel/base/testenv.h"
#include "testpaths.h"

#include <gtest/gtest.h>
#include <toml++/toml.h>

namespace {

namespace fs = std::filesystem;
namespace ag = quorvel::ai_agents;
namespace ap = quorvel::agentplatform;
using quorvel::core::Json;
using Argv = std::vector<std::string>;

class CodexAdapter : public ::testing::Test {
 protected:
  // Members are constructed before SetUp runs, so saved_ already exists when setenv replaces
  // CODEX_HOME, and it is destroyed after the test body. Keep the variable's change here and not
  // in an initialiser placed ahead of saved_.
  void SetUp() override {
    home_ = quorvel::core::test_temp_dir("codex-home");
    setenv("CODEX_HOME", home_.c_str(), 1);
  }
  void write_home(const std::string& name, const std::string& text) {
    quorvel::atomicio::write_bytes(home_ / name, text);
  }
  const ag::AgentDefinition& codex() const { return *ag::get_agent("codex"); }
  // Collects the events of all lines in order. The state is the caller's and is changed in place,
  // so a test can look into it afterwards or go on with it in a second call.
  std::vector<ag::AgentEvent> feed(const std::vector<std::string>& lines, Json& state) const {
    std::vector<ag::AgentEvent> out;
    for (const auto& l : lines)
      for (auto& e : codex().classify_event(l, state)) out.push_back(e);
    return out;
  }

  quorvel::testing::SavedEnv saved_{{"CODEX_HOME"}};
  fs::path home_;
};

// Fixes the layout the other command tests index into: 0 program, 1 exec, 2-3 directory, 4 --json,
// 5-6 sandbox, 7 --skip-git-repo-check, then endpoint arguments, model, effort and, last, the
// prompt.
TEST_F(CodexAdapter, TaskCommandLineInItsExactOrder) {
  ag::RunContext ctx;
  ctx.argv = {"/opt/codex/bin/codex"};
  ctx.cwd = "/work/cand";
  // Newline, quotes, percent and shell operators must all arrive as one unchanged argument; any
  // quoting or splitting by the adapter would show in the comparison below.
  ctx.prompt = "第一行\nsay \"hi\" to 100% & | ^ <x> 'y'";
  ctx.model = "gpt-5.1";
  ctx.effort = "high";
  ctx.endpoint_args = {"-c", "model_provider=\"quorvel\""};
  ctx.endpoint_env = {{"QUORVEL_CODEX_API_KEY", "sk-secret"}};
  const ag::SpawnSpec spec = codex().build_command(ctx);
  EXPECT_EQ(spec.argv, (Argv{"/opt/codex/bin/codex", "exec", "-C", "/work/cand", "--json", "--sandbox",
                             "workspace-write", "--skip-git-repo-check", "-c", "model_provider=\"quorvel\"", "-m",
                             "gpt-5.1", "-c", "model_reasoning_effort=\"high\"", ctx.prompt}));
  EXPECT_EQ(spec.env, ctx.endpoint_env);
  // The key may travel in the environment alone, since arguments are commonly visible in process
  // listings.
  for (const auto& a : spec.argv) EXPECT_EQ(a.find("sk-secret"), std::string::npos);
  // No model, no effort: neither argument.
  ctx.model.reset();
  ctx.effort.reset();
  ctx.endpoint_args.clear();
  // With the endpoint arguments cleared too, the eight fixed elements and the prompt remain, nine
  // in all.
  EXPECT_EQ(codex().build_command(ctx).argv,
            (Argv{"/opt/codex/bin/codex", "exec", "-C", "/work/cand", "--json", "--sandbox", "workspace-write",
                  "--skip-git-repo-check", ctx.prompt}));
}

// Full access needs three things together: Windows, a conversion task and the unsandboxed wish.
// Linux with both flags set stays at workspace-write, and so does Windows when either flag is
// missing.
TEST_F(CodexAdapter, SandboxByPlatformAndTask) {
  struct Case {
    ap::Os os;
    bool convert, unsandboxed;
    Argv endpoint_args;
    std::string policy;
    // True where the adapter itself must add the windows.sandbox setting: on Windows, under
    // workspace-write, with no such setting among the endpoint arguments.
    bool windows_args;
    std::string mode;
  };
  const std::vector<Case> cases = {
      {ap::Os::Linux, true, true, {}, "workspace-write", false, "workspace_write"},
      {ap::Os::Windows, true, true, {}, "danger-full-access", false, "unsandboxed"},
      {ap::Os::Windows, true, false, {}, "workspace-write", true, "unelevated"},
      {ap::Os::Windows, false, true, {}, "workspace-write", true, "unelevated"},
      {ap::Os::Windows, false, false, {"-c", "windows.sandbox=\"elevated\""}, "workspace-write", false,
       "workspace_write"},
  };
  for (const auto& c : cases) {
    // Declared inside the loop body, so each row has its own platform override, in force for the
    // policy call as well as for the command built after it.
    ap::ScopedOs os(c.os);
    ag::RunContext ctx;
    ctx.argv = {"codex"};
    ctx.cwd = "C:\\work";
    ctx.prompt = "p";
    ctx.convert_task = c.convert;
    ctx.convert_unsandboxed = c.unsandboxed;
    ctx.endpoint_args = c.endpoint_args;
    EXPECT_EQ(ag::codex_sandbox_policy(ctx), c.policy);
    const Argv argv = codex().build_command(ctx).argv;
    // Index 6 is the word after --sandbox.
    EXPECT_EQ(argv[6], c.policy);
    // Without any added setting the command has nine elements and the prompt sits at index 8, so
    // the size test must come before index 9 is read.
    const bool has_windows = argv.size() > 9 && argv[8] == "-c" && argv[9] == "windows.sandbox=\"unelevated\"";
    EXPECT_EQ(has_windows, c.windows_args);
    // Counts mentions to catch a doubled setting: in the last row the caller's elevated value must
    // stand alone. The conditional binds more loosely than ||, so this reads as (added or given) ?
    // 1 : 0.
    EXPECT_EQ(std::count_if(argv.begin(), argv.end(),
                            [](const std::string& a) { return a.find("windows.sandbox") != std::string::npos; }),
              c.windows_args || !c.endpoint_args.empty() ? 1 : 0);
    // The mode is read back from the finished arguments. The elevated setting of the last row
    // still reports workspace_write; unelevated is reported for the value the adapter adds.
    EXPECT_EQ(ag::sandbox_mode_of(argv), c.mode);
  }
  // A --sandbox with no word after it falls back to workspace_write and must not read past the end
  // of the list.
  EXPECT_EQ(ag::sandbox_mode_of({"codex", "--sandbox"}), "workspace_write");
  EXPECT_EQ(ag::sandbox_mode_of({"danger-full-access", "--sandbox", "danger-full-access"}), "unsandboxed");
}

// An effort is held back when the cache lists the model and its levels do not include that effort.
// For gpt-a, high passes and max does not; gpt-none has an empty list, so low is refused as well.
// An unlisted model such as gpt-zz, or no model at all, gives no ground to refuse, so max passes.
TEST_F(CodexAdapter, EffortOnlyWhereTheModelCacheAllowsIt) {
  write_home("models_cache.json", R"({"client_version": "0.170.0", "models": [
    {"slug": "gpt-a", "visibility": "list", "supported_reasoning_levels": [{"effort": "low"}, {"effort": "high"}]},
    {"slug": "gpt-none", "visibility": "list", "supported_reasoning_levels": []}]})");
  struct Case {
    std::optional<std::string> model;
    std::string effort;
    bool passed;
  };
  const std::vector<Case> cases = {{"gpt-a", "max", false},  {"gpt-a", "high", true},     {"gpt-none", "low", false},
                                   {"gpt-zz", "max", true},  {std::nullopt, "max", true}};
  for (const auto& c : cases) {
    ag::RunContext ctx;
    ctx.argv = {"codex"};
    ctx.prompt = "p";
    ctx.model = c.model;
    ctx.effort = c.effort;
    const Argv argv = codex().build_command(ctx).argv;
    const bool passed = std::find(argv.begin(), argv.end(), "model_reasoning_effort=\"" + c.effort + "\"") != argv.end();
    EXPECT_EQ(passed, c.passed) << c.model.value_or("-") << " " << c.effort;
  }
  // An effort is one TOML value, whatever it holds.
  ag::RunContext ctx;
  ctx.argv = {"codex"};
  // Unescaped, the quote would close the string and the line break would start a second assignment
  // to model.
  ctx.effort = "high\"\nmodel=\"x";
  const Argv argv = codex().build_command(ctx).argv;
  // The prompt is the last element even when it is empty, as here, so the effort setting is the
  // one before it.
  const std::string& setting = argv[argv.size() - 2];
  const toml::table t = toml::parse(setting);
  EXPECT_EQ(t["model_reasoning_effort"].value<std::string>(), *ctx.effort);
  EXPECT_FALSE(t.contains("model"));
}

TEST_F(CodexAdapter, ConversionServerSettingsAreTomlValues) {
  ag::RunContext ctx;
  ctx.argv = {"codex"};
  ctx.cwd = "/w";
  ctx.prompt = "p";
  // The first command word becomes command and the other three become args. The byte 0x7f and the
  // quote both need escaping in a TOML basic string; the backslash after 7f also ends the C++ hex
  // escape, so the c is not taken as a third digit.
  ctx.convert_mcp = ag::ConvertMcp{{"/opt/q/quorvel-cli", "fix-mcp", "--convert-id", "ab\x7f\"c"},
                                   "quorvel_convert", "QUORVEL_CONVERT_TOKEN", 120};
  const Argv argv = codex().build_command(ctx).argv;
  // Eight fixed elements, six pairs of -c and setting, and the prompt: 21. It has to be an ASSERT
  // because the loop below reads up to index 19.
  ASSERT_EQ(argv.size(), 8u + 12u + 1u);
  std::vector<toml::table> settings;
  for (size_t i = 8; i < 20; i += 2) {
    EXPECT_EQ(argv[i], "-c");
    const std::string& s = argv[i + 1];
    // rfind with position 0 can match at the start alone, which makes it a prefix test.
    ASSERT_EQ(s.rfind("mcp_servers.quorvel_convert.", 0), 0u) << s;
    settings.push_back(toml::parse(s));  // a dotted key = value line, as the program reads it
  }
  // The dotted key parses into nested tables, so a value is found under mcp_servers, then the
  // server name, then its own key. The index follows the order in which the adapter writes the
  // settings.
  auto value = [&](size_t i, const char* key) { return settings[i]["mcp_servers"]["quorvel_convert"][key]; };
  EXPECT_EQ(value(0, "command").value<std::string>(), "/opt/q/quorvel-cli");
  // as_array gives null for a value of another type, hence the ASSERT before it is used.
  const auto* args = value(1, "args").as_array();
  ASSERT_TRUE(args);
  ASSERT_EQ(args->size(), 3u);
  EXPECT_EQ((*args)[2].value<std::string>(), "ab\x7f\"c");
  // What is passed on is the name of the token variable, not a token.
  EXPECT_EQ((*value(2, "env_vars").as_array())[0].value<std::string>(), "QUORVEL_CONVERT_TOKEN");
  EXPECT_EQ(value(3, "tool_timeout_sec").value<int64_t>(), 120);
  // The 60 seconds and the approve mode below come from the adapter; the context supplies the 120
  // of the tool timeout.
  EXPECT_EQ(value(4, "startup_timeout_sec").value<int64_t>(), 60);
  EXPECT_EQ(value(5, "default_tools_approval_mode").value<std::string>(), "approve");
  EXPECT_EQ(argv.back(), "p");
}

// Shares the eight-element head of a task command but with a read-only sandbox. The settings
// follow as -c pairs, so their values stand at the odd indexes 9 to 21.
TEST_F(CodexAdapter, RepairCommandLine) {
  ag::FixRunContext ctx;
  ctx.argv = {"codex"};
  ctx.cwd = "/p";
  ctx.prompt = "fix it";
  ctx.mcp_command = {"/q/quorvel-cli", "fix-mcp"};
  ctx.mcp_name = "quorvel_fix";
  ctx.token_env = "QUORVEL_FIX_TOKEN";
  ctx.tool_timeout_s = 300;
  ctx.model = "gpt-5";
  auto spec = codex().build_fix_command(ctx);
  ASSERT_TRUE(spec);
  const Argv head = {"codex", "exec", "-C", "/p", "--json", "--sandbox", "read-only", "--skip-git-repo-check"};
  EXPECT_TRUE(std::equal(head.begin(), head.end(), spec->argv.begin()));
  EXPECT_EQ(spec->argv[9], "mcp_servers.quorvel_fix.command=\"/q/quorvel-cli\"");
  EXPECT_EQ(spec->argv[13], "mcp_servers.quorvel_fix.env_vars=[\"QUORVEL_FIX_TOKEN\"]");
  EXPECT_EQ(spec->argv[15], "mcp_servers.quorvel_fix.tool_timeout_sec=300");
  EXPECT_EQ(spec->argv[21], "approval_policy=\"never\"");
  // 8 head elements + 7 pairs + 1 prompt = 23. The model is set in the context and still left out,
  // because it is passed on together with an endpoint.
  EXPECT_EQ(spec->argv.size(), 23u);  // no endpoint: no --ignore-user-config and no -m
  EXPECT_EQ(spec->argv.back(), "fix it");
  ctx.endpoint_args = {"-c", "model_provider=\"quorvel\""};
  ctx.endpoint_env = {{"QUORVEL_CODEX_API_KEY", "k"}};
  spec = codex().build_fix_command(ctx);
  // The last six elements cover everything the endpoint adds plus the prompt; the server settings
  // in front of them are checked above.
  const Argv tail(spec->argv.end() - 6, spec->argv.end());
  EXPECT_EQ(tail, (Argv{"-c", "model_provider=\"quorvel\"", "--ignore-user-config", "-m", "gpt-5", "fix it"}));
  EXPECT_EQ(spec->env, ctx.endpoint_env);
}

// The updates of one message repeat its whole text so far. The adapter must turn them into the
// newly added pieces and then give the full text once, on completion.
TEST_F(CodexAdapter, StreamClassification) {
  Json state = Json::object();
  const std::string text = "Hello!";
  auto partial = [&](size_t n) {
    return Json{{"type", "item.updated"}, {"item", {{"type", "agent_message"}, {"text", text.substr(0, n)}}}}.dump();
  };
  // The first two lines are no JSON objects and give nothing. Lengths 2, 5, 5 and 6 then give He,
  // llo, nothing for the repeat, and the exclamation mark.
  auto events = feed({"banner line, not JSON", "[1, 2]", partial(2), partial(5), partial(5), partial(6),
                      Json{{"type", "item.completed"}, {"item", {{"type", "agent_message"}, {"text", text}}}}.dump()},
                     state);
  EXPECT_EQ(events, (std::vector<ag::AgentEvent>{{"delta", "He"}, {"delta", "llo"}, {"delta", "!"}, {"message", text}}));
  // The buffered text has to go when the message completes, so that it is not compared with the
  // next one.
  EXPECT_FALSE(state.contains("msg_buf"));
  // Nine lines give six events. Started reasoning is silent, and completed reasoning shows its
  // text, else its summary, else a placeholder. The command appears on completion (ls -la, not the
  // earlier ls), while the patch already appears at its start. An item that is not an object is
  // skipped.
  events = feed({R"({"type":"item.started","item":{"type":"reasoning","text":"x"}})",
                 R"({"type":"item.completed","item":{"type":"reasoning","text":"plan"}})",
                 R"({"type":"item.completed","item":{"type":"reasoning","summary":"sum"}})",
                 R"({"type":"item.completed","item":{"type":"reasoning"}})",
                 R"({"type":"item.started","item":{"type":"command_execution","command":"ls"}})",
                 R"({"type":"item.completed","item":{"item_type":"local_shell_call","command":"ls -la"}})",
                 R"({"type":"item.started","item":{"type":"patch_apply"}})",
                 R"({"type":"item.completed","item":"not a mapping"})",
                 R"({"type":"error","error":"stream broke"})"},
                state);
  EXPECT_EQ(events, (std::vector<ag::AgentEvent>{{"thinking", "plan"},
                                                 {"thinking", "sum"},
                                                 {"thinking", "思考中…"},
                                                 {"action", "$ ls -la"},
                                                 {"action", "✎ 修改文件"},
                                                 {"message", "stream broke"}}));
}

// The message reaches the user unchanged in every row; the failure class goes separately into
// state under runner_error.
TEST_F(CodexAdapter, FailedTurnsGiveAFailureClass) {
  struct Case {
    std::string message;
    // Stored in the state before the line is fed. It changes the reading of 404, which names a
    // missing model without an endpoint and stays unclassified with one; 401 is classified even
    // with one.
    bool endpoint;
    std::optional<std::string> runner_error;
  };
  // The last rows mark the limits: 500 has no class although 503 has, 4040 must not match as 404,
  // and a status without the word unexpected in front is ignored.
  const std::vector<Case> cases = {{"unexpected status 404 Not Found: model gone", false, "agent_model_unavailable"},
                                   {"unexpected status 404 Not Found", true, std::nullopt},
                                   {"unexpected status 401 Unauthorized", true, "agent_auth"},
                                   {"unexpected status 429", false, "agent_quota"},
                                   {"unexpected status 503 busy", false, "agent_network"},
                                   {"unexpected status 500 oops", false, std::nullopt},
                                   {"unexpected status 4040", false, std::nullopt},
                                   {"status 404", false, std::nullopt}};
  for (const auto& c : cases) {
    Json state = Json{{"endpoint_backed", c.endpoint}};
    auto events = feed({Json{{"type", "turn.failed"}, {"error", {{"message", c.message}}}}.dump()}, state);
    EXPECT_EQ(events, (std::vector<ag::AgentEvent>{{"message", c.message}}));
    // contains is asked first because operator[] on a non-const object would insert the missing
    // key.
    EXPECT_EQ(state.contains("runner_error") ? std::optional<std::string>(state["runner_error"]) : std::nullopt,
              c.runner_error)
        << c.message;
  }
  Json state = Json::object();
  // A failure without an error object still gives a visible message, a fixed text.
  EXPECT_EQ(feed({R"({"type":"turn.failed"})"}, state), (std::vector<ag::AgentEvent>{{"message", "出错"}}));
}

TEST_F(CodexAdapter, ConfigurationAndModelCache) {
  // Neither file exists yet, which must read as an empty configuration and not as an error.
  EXPECT_TRUE(ag::CodexAgent::config().models.empty());
  write_home("config.toml", R"(model = "gpt-5.1"
model_reasoning_effort = "xhigh"
[profiles.fast]
model = "gpt-5-mini"
[profiles.same]
model = "gpt-5.1"
[profiles.empty]
model = ""
)");
  auto cfg = ag::CodexAgent::config();
  // The top-level model comes first, then those of the profiles. The profile same repeats gpt-5.1
  // and the profile empty has no name, so neither adds an entry.
  EXPECT_EQ(cfg.models, (Argv{"gpt-5.1", "gpt-5-mini"}));
  EXPECT_EQ(cfg.default_model, "gpt-5.1");
  EXPECT_EQ(cfg.default_effort, "xhigh");
  // Not TOML: the quoted assignments line by line.
  write_home("config.toml", "model = 'o3'\n  model_reasoning_effort = \"low\"\nmodel= \"o4\"\n[broken\n");
  cfg = ag::CodexAgent::config();
  // Both model lines count here, though valid TOML would refuse the repeated key; the first one
  // becomes the default. Either kind of quote and leading spaces are accepted.
  EXPECT_EQ(cfg.models, (Argv{"o3", "o4"}));
  EXPECT_EQ(cfg.default_model, "o3");
  EXPECT_EQ(cfg.default_effort, "low");

  // One entry for each rule of the catalog: order by priority, hidden and non-object entries
  // dropped, levels given as strings or objects, repeated and empty levels removed.
  write_home("models_cache.json", R"({"client_version": "codex-cli 0.171.2", "models": [
    {"slug": "second", "visibility": "list", "priority": 2, "display_name": "Second",
     "supported_reasoning_levels": ["low", {"effort": "high"}, "low", ""], "default_reasoning_level": "high"},
    {"slug": "hidden", "visibility": "hide", "priority": 0},
    {"slug": "later", "visibility": "list"},
    {"slug": "first", "visibility": "list", "priority": 1, "description": "d"},
    {"slug": "flag", "visibility": "list", "priority": true},
    "junk"]})");
  const auto cat = ag::CodexAgent::catalog();
  std::vector<std::string> ids;
  for (const auto& d : cat) ids.push_back(d.id);
  // Priorities 1 and 2 lead. An entry without a priority and one whose priority is a boolean both
  // count as having none and keep their file order at the end.
  EXPECT_EQ(ids, (Argv{"first", "second", "later", "flag"}));
  EXPECT_EQ(cat[1].display_name, "Second");
  EXPECT_EQ(cat[1].efforts, (Argv{"low", "high"}));
  EXPECT_EQ(cat[1].default_effort, "high");
  // Without a display_name the slug serves as the name.
  EXPECT_EQ(cat[0].display_name, "first");
  EXPECT_TRUE(cat[0].efforts_known);
  // The version text comes back whole, including the words in front of the number.
  EXPECT_EQ(codex().catalog_client_version(), "codex-cli 0.171.2");

  const auto caps = codex().model_capabilities();
  // Configured models stand before those of the cache. The unparsable config.toml is still on
  // disk, so o3 and o4 lead.
  EXPECT_EQ(caps.models, (Argv{"o3", "o4", "first", "second", "later", "flag"}));
  // o3 comes from the configuration and is not in the cache, so its levels are unknown, which
  // differs from a known empty list.
  EXPECT_FALSE(caps.model_details[0].efforts_known);
  EXPECT_EQ(caps.efforts, (Argv{"minimal", "low", "medium", "high", "max"}));
  EXPECT_EQ(caps.default_model, "o3");
  EXPECT_EQ(caps.default_effort, "low");
  // A models value that is an object and not a list counts as no catalog. With no client_version
  // either, the version is absent rather than empty.
  write_home("models_cache.json", "{\"models\": {}}");
  EXPECT_TRUE(ag::CodexAgent::catalog().empty());
  EXPECT_EQ(codex().catalog_client_version(), std::nullopt);
}

// The parser reduces each line to a kind and a short text. Text that is not JSON gives no event,
// while a JSON line of no special interest gives an output event with empty text, so activity
// still shows.
TEST_F(CodexAdapter, RepairEventParser) {
  auto parser = codex().fix_event_parser();
  ASSERT_TRUE(parser);
  EXPECT_TRUE(parser->parse("no json").empty());
  EXPECT_EQ(parser->parse(R"({"type":"item.started","item":{"type":"mcp_tool_call","server":"quorvel_fix","tool":"read_log"}})"),
            (std::vector<ag::FixEvent>{{"mcp_begin", "read_log"}}));
  // A tool call that names no server is accepted as one of the repair server's; the next case
  // shows that a different server name is not.
  EXPECT_EQ(parser->parse(R"({"type":"item.completed","item":{"type":"mcp_tool_call","tool":"finish"}})"),
            (std::vector<ag::FixEvent>{{"mcp_end", "finish"}}));
  EXPECT_EQ(parser->parse(R"({"type":"item.started","item":{"type":"mcp_tool_call","server":"other","tool":"x"}})"),
            (std::vector<ag::FixEvent>{{"output", ""}}));
  EXPECT_EQ(parser->parse(R"({"type":"exec_approval_request","tool":"shell"})"),
            (std::vector<ag::FixEvent>{{"approval", "shell"}}));
  EXPECT_EQ(parser->parse(R"({"type":"item.completed","item":{"type":"agent_message"}})"),
            (std::vector<ag::FixEvent>{{"output", ""}}));
}

TEST_F(CodexAdapter, DeveloperProgramPrintsNamesNotValues) {
  const fs::path ctx = home_ / "ctx.json";
  // Single-element braces such as those of argv make a JSON array, while the name and value pair
  // under endpoint_env makes an object.
  quorvel::atomicio::write_bytes(ctx, quorvel::core::dump_compact(Json{
                                          {"argv", {"/x/codex"}},
                                          {"prompt", "a\n\"b\" 50%"},
                                          {"cwd", "/w"},
                                          {"endpoint_env", {{"QUORVEL_CODEX_API_KEY", "sk-do-not-print"}}}}));
  quorvel::core::SpawnOptions o;
  // The program is started from the build directory, so it has to be built before this test runs.
  o.argv = {std::string(QUORVEL_BUILD_DIR) + "/quorvel-agents", "command", "codex", "--context", ctx.string()};
  o.stdin_mode = quorvel::core::Stdio::Null;
  const auto r = quorvel::core::run_process(o, std::chrono::seconds(60));
  // Stops here on failure and shows the error output, since the standard output may then not be
  // JSON.
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(quorvel::core::parse_json(r.out),
            Json({{"argv", {"/x/codex", "exec", "-C", "/w", "--json", "--sandbox", "workspace-write",
                            "--skip-git-repo-check", "a\n\"b\" 50%"}},
                  {"env", {"QUORVEL_CODEX_API_KEY"}}}));
  // Searches the raw output, so the value is caught wherever it might appear.
  EXPECT_EQ(r.out.find("sk-do-not-print"), std::string::npos);
}

}  // namespace
