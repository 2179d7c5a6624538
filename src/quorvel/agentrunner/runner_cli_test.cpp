// `quorvel-cli agent-run` run as the engine runs it: a child with the key in
// its environment, the prompt on its standard input, its events read line
// by line, against mock model servers on 127.0.0.1 and fixture folders.
#include "quorvel/agentrunner/runner_cli.h"

#include "core/process.h"
#include "core/hashing.h"
#include "core/strutil.h"
#include "core/testtemp.h"
#include "quorvel/agentrunner/testmodels.h"
#include "testpaths.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using core::Json;
using testing::WireCall;

const std::string RUNNER_KEY = "sk-ant-test-7f3a9c2e5b1d4f6a8c0e";

std::string runner_read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void runner_write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

core::Environment runner_env(bool with_key) {
  core::Environment env = core::current_environment();
  for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    env.erase(v);
  env.erase(runner_cli::KEY_VARIABLE);
  if (with_key) env[runner_cli::KEY_VARIABLE] = RUNNER_KEY;
  return env;
}

core::SpawnOptions runner_spawn(const std::vector<std::string>& args, bool with_key) {
  core::SpawnOptions o;
  o.argv = {quorvel_testpaths::cli_exe, "agent-run"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = runner_env(with_key);
  return o;
}

struct AgentRun {
  int status = -1;
  std::string out, err;
  std::vector<Json> events;
  const Json& done() const { return events.back(); }
  size_t count(const std::string& type) const {
    return static_cast<size_t>(std::count_if(events.begin(), events.end(), [&](const Json& e) { return e["type"] == type; }));
  }
};

// Runs agent-run to its end and checks the shape of its standard output:
// nothing but compact ASCII JSON objects, one a line.
AgentRun agent_run(const std::vector<std::string>& args, const std::string& input = "Make the title bold",
                   bool with_key = true, bool events = true, const core::Environment& extra = {}) {
  auto spawn = runner_spawn(args, with_key);
  for (const auto& [k, v] : extra) (*spawn.env)[k] = v;
  auto r = core::run_process(spawn, std::chrono::seconds(300), input);
  AgentRun a;
  a.status = r.status;
  a.out = r.out;
  a.err = r.err;
  EXPECT_TRUE(r.started) << r.start_error;
  EXPECT_FALSE(r.timed_out);
  if (!events) return a;
  for (unsigned char c : r.out) EXPECT_LT(c, 0x80) << "a byte above ASCII on standard output";
  for (const auto& line : core::split(r.out, '\n')) {
    if (line.empty()) continue;
    auto j = core::try_parse_json(line);
    EXPECT_TRUE(j && j->is_object()) << line;
    if (!j) continue;
    EXPECT_EQ(core::dump_json(*j, {core::DumpOptions::Separators::Compact, -1, true, false}), line);
    a.events.push_back(*j);
  }
  return a;
}

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cand_ = core::test_temp_dir("runner-cand");
    runner_write(cand_ / "fig.py", "import matplotlib.pyplot as plt\r\nplt.title('A')\r\nplt.savefig('fig.png')\r\n");
  }
  std::vector<std::string> args(const std::string& wire, const std::string& base,
                                std::vector<std::string> more = {}) const {
    std::vector<std::string> a = {"--cwd", cand_.string(), "--target", "fig.py", "--wire", wire,
                                  "--base-url", base, "--model", "model-x"};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
  fs::path cand_;
};

TEST_F(RunnerTest, AFigureEditRunsTheLoopAgainstAnthropic) {
  testing::MockModel mock;
  mock.queue(testing::anthropic_body("", {{"toolu_1", "read_file", Json{{"path", "fig.py"}}}}));
  mock.queue(testing::anthropic_body(
      "", {{"toolu_2", "edit_file", Json{{"old", "plt.title('A')"}, {"new", "plt.title('A', fontweight='bold')"}}}}));
  mock.queue(testing::anthropic_body("\xE6\xA0\x87\xE9\xA2\x98\xE5\xB7\xB2\xE5\x8A\xA0\xE7\xB2\x97 (key " + RUNNER_KEY + ")"));
  auto run = agent_run(args("anthropic", mock.base() + "/"), "\xE6\x8A\x8A\xE6\xA0\x87\xE9\xA2\x98\xE5\x8A\xA0\xE7\xB2\x97");
  ASSERT_EQ(run.status, 0) << run.err << run.out;
  EXPECT_EQ(run.done()["reason"], "completed");
  EXPECT_EQ(run.done()["turns"], 3);
  EXPECT_EQ(run.done()["changed"], true);
  EXPECT_EQ(run.count("usage"), 3u);
  EXPECT_EQ(run.count("tool"), 2u);
  // The reply echoed the key: the event shows the placeholder, and the key
  // is in no output at all.
  auto text = std::find_if(run.events.begin(), run.events.end(), [](const Json& e) { return e["type"] == "text"; });
  ASSERT_NE(text, run.events.end());
  EXPECT_EQ((*text)["text"], "\xE6\xA0\x87\xE9\xA2\x98\xE5\xB7\xB2\xE5\x8A\xA0\xE7\xB2\x97 (key [redacted])");
  EXPECT_NE(run.out.find("\\u6807\\u9898"), std::string::npos);
  EXPECT_EQ(run.out.find(RUNNER_KEY), std::string::npos);
  EXPECT_EQ(run.err.find(RUNNER_KEY), std::string::npos);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(runner_read(cand_ / "fig.py"),
            "import matplotlib.pyplot as plt\r\nplt.title('A', fontweight='bold')\r\nplt.savefig('fig.png')\r\n");

  auto seen = mock.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].path, "/v1/messages");
  EXPECT_EQ(seen[0].headers["x-api-key"], RUNNER_KEY);
  EXPECT_EQ(seen[0].headers["Authorization"], "Bearer " + RUNNER_KEY);
  EXPECT_EQ(seen[0].headers["anthropic-version"], "2023-06-01");
  EXPECT_EQ(seen[0].headers["User-Agent"], "quorvel-agent-runner/1");
  Json body = mock.body(0);
  std::vector<std::string> keys;
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "max_tokens", "system", "messages", "tools"}));
  EXPECT_EQ(body["model"], "model-x");
  EXPECT_EQ(body["max_tokens"], 8192);
  EXPECT_EQ(body["system"][0]["cache_control"]["type"], "ephemeral");
  EXPECT_TRUE(core::starts_with(body["system"][0]["text"].get<std::string>(),
                                "You are the figure-editing assistant built into Quorvel"));
  std::vector<std::string> tools;
  for (const auto& t : body["tools"]) tools.push_back(t["name"]);
  EXPECT_EQ(tools, (std::vector<std::string>{"read_image", "read_file", "list_dir", "edit_file", "write_file", "check"}));
  EXPECT_TRUE(body["tools"][5].contains("cache_control"));
  EXPECT_FALSE(body["tools"][4].contains("cache_control"));
  EXPECT_EQ(body["messages"][0]["content"][0]["text"],
            "Target script: fig.py\n\nInstruction:\n\xE6\x8A\x8A\xE6\xA0\x87\xE9\xA2\x98\xE5\x8A\xA0\xE7\xB2\x97");
  Json third = mock.body(2);
  EXPECT_EQ(third["messages"][4]["content"][0]["content"], "Edited fig.py.");
}

TEST_F(RunnerTest, TheTwoOpenAiWiresSendTheirOwnRequests) {
  testing::MockModel chat;
  chat.queue(testing::chat_body("done"));
  auto c = agent_run(args("openai-chat", chat.base(), {"--max-tokens-field", "max_completion_tokens"}));
  EXPECT_EQ(c.status, 0) << c.err;
  ASSERT_EQ(chat.count(), 1u);
  EXPECT_EQ(chat.seen()[0].path, "/chat/completions");
  EXPECT_EQ(chat.seen()[0].headers.count("x-api-key"), 0u);
  Json cb = chat.body(0);
  EXPECT_EQ(cb["max_completion_tokens"], 8192);
  EXPECT_EQ(cb["messages"][0]["role"], "system");
  EXPECT_EQ(chat.seen()[0].body.find("cache_control"), std::string::npos);

  testing::MockModel resp;
  resp.queue(testing::responses_body("done"));
  auto r = agent_run(args("openai-responses", resp.base(), {"--effort", "low"}));
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(resp.count(), 1u);
  EXPECT_EQ(resp.seen()[0].path, "/responses");
  Json rb = resp.body(0);
  EXPECT_EQ(rb["store"], false);
  EXPECT_EQ(rb["reasoning"]["effort"], "low");
  EXPECT_EQ(rb["max_output_tokens"], 8192);
}

TEST_F(RunnerTest, FailuresEndInOneDoneWithTheirReasonAndDetail) {
  std::string oversize(wires::MAX_RESPONSE_BYTES + 1, ' ');
  oversize.front() = '{';
  oversize[oversize.size() - 2] = '}';
  Json dup = testing::anthropic_body("", {{"same", "list_dir", Json::object()}, {"same", "list_dir", Json::object()}});
  struct Case {
    std::vector<testing::Answer> answers;
    const char* reason;
    const char* detail;
    size_t requests;
  } cases[] = {
      {{{401, "{\"error\":\"bad key\"}"}}, "auth", "http_401", 1},
      {{{429, "{\"error\":{\"code\":\"insufficient_quota\"}}"}}, "quota", "insufficient_quota", 1},
      {{{429, "{\"error\":\"slow down\"}"}}, "quota", "rate_limited", 4},
      {{{200, "<html><body>Sign in</body></html>", "text/html"}}, "network", "html_response", 1},
      {{{302, "", "text/plain", {{"Location", "/v1/messages"}}}}, "network", "redirect", 1},
      {{{200, oversize}}, "network", "response_too_large", 1},
      {{testing::json_answer(testing::anthropic_body("no", {}, "refusal"))}, "refused", "refusal", 1},
      {{testing::json_answer(testing::anthropic_body("long...", {}, "max_tokens"))}, "budget", "output_truncated", 3},
      {{testing::json_answer(dup)}, "network", "duplicate_tool_call_id", 3},
  };
  for (const auto& c : cases) {
    testing::MockModel mock;
    for (const auto& a : c.answers) mock.queue(a);
    auto run = agent_run(args("anthropic", mock.base(), {"--retry-base", "0.01"}));
    EXPECT_EQ(run.status, 1) << c.detail;
    ASSERT_FALSE(run.events.empty()) << c.detail;
    EXPECT_EQ(run.count("done"), 1u);
    EXPECT_EQ(run.done()["type"], "done");
    EXPECT_EQ(run.done()["reason"], c.reason) << c.detail;
    EXPECT_EQ(run.done()["detail"], c.detail);
    EXPECT_EQ(mock.count(), c.requests) << c.detail;
    EXPECT_EQ(run.out.find("bad key"), std::string::npos);  // no server text in any detail
  }
}

TEST_F(RunnerTest, AddressesOutsideThePolicyAreRefusedBeforeAnyConnection) {
  testing::MockModel mock;
  const std::string port = std::to_string(mock.port());
  auto far = agent_run(args("anthropic", "http://127.0.0.2:" + port));
  EXPECT_EQ(far.done()["reason"], "network");
  EXPECT_EQ(far.done()["detail"], "base_url_scheme");
  EXPECT_EQ(far.done()["turns"], 0);
  auto creds = agent_run(args("anthropic", "http://user:pw@127.0.0.1:" + port));
  EXPECT_EQ(creds.done()["detail"], "bad_base_url");
  EXPECT_EQ(mock.count(), 0u);
  auto dir = core::test_temp_dir("runner-tls");
  testing::UntrustedTlsServer tls(dir);
  auto cert = agent_run(args("anthropic", tls.url("")));
  EXPECT_EQ(cert.status, 1);
  EXPECT_EQ(cert.done()["reason"], "network");
  EXPECT_EQ(cert.done()["detail"], "tls_cert");
}

TEST_F(RunnerTest, AnHttpsModelIsTrustedThroughTheCaFileVariable) {
  testing::TestAuthority ca(core::test_temp_dir("runner-ca"));
  ASSERT_TRUE(ca.ok());
  testing::MockModel mock(&ca);
  mock.queue(testing::anthropic_body("Bold now."));
  auto run = agent_run(args("anthropic", mock.base()), "Make the title bold", true, true,
                       {{"SSL_CERT_FILE", ca.ca_file()}});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.done()["reason"], "completed");
  ASSERT_EQ(mock.count(), 1u);
  EXPECT_EQ(mock.seen()[0].headers["x-api-key"], RUNNER_KEY);
}

TEST_F(RunnerTest, RefusedCombinationsSendNothing) {
  testing::MockModel mock;
  auto chat = agent_run(args("openai-chat", mock.base(), {"--effort", "low"}));
  EXPECT_EQ(chat.status, 1);
  ASSERT_EQ(chat.events.size(), 1u);
  EXPECT_EQ(chat.done()["reason"], "internal");
  EXPECT_EQ(chat.done()["detail"], "bad_args");
  EXPECT_EQ(chat.done()["turns"], 0);
  EXPECT_EQ(chat.err, "agent_runner: internal bad_args\n");
  EXPECT_EQ(agent_run(args("openai-chat", mock.base(), {"--thinking", "adaptive"})).done()["detail"], "bad_args");
  EXPECT_EQ(agent_run(args("anthropic", mock.base(), {"--thinking", "budget"})).done()["detail"], "bad_args");
  EXPECT_EQ(agent_run(args("openai-responses", mock.base(), {"--effort", "max"})).done()["detail"], "bad_args");
  EXPECT_EQ(agent_run(args("anthropic", mock.base(), {"--effort", "minimal"})).done()["detail"], "bad_args");
  auto nokey = agent_run(args("anthropic", mock.base()), "Make it bold", false);
  EXPECT_EQ(nokey.done()["reason"], "auth");
  EXPECT_EQ(nokey.done()["detail"], "no_key");
  auto nomodel = agent_run({"--cwd", cand_.string(), "--target", "fig.py", "--wire", "anthropic", "--base-url", mock.base()});
  EXPECT_EQ(nomodel.done()["detail"], "no_model");
  EXPECT_EQ(mock.count(), 0u);
}

TEST_F(RunnerTest, UnusableTargetsEndBeforeAnyRequest) {
  fs::path outside = core::test_temp_dir("runner-outside");
  runner_write(outside / "far.py", "x = 1\n");
  runner_write(cand_ / "big.py", std::string(204801, '#'));
  runner_write(cand_ / "latin.py", "t = '\xE9'\n");
  fs::create_symlink(cand_ / "fig.py", cand_ / "link.py");
  fs::create_symlink(outside / "far.py", cand_ / "far.py");
  testing::MockModel mock;
  for (const char* target : {"link.py", "big.py", "latin.py", "far.py"}) {
    auto a = args("anthropic", mock.base());
    a[3] = target;
    auto run = agent_run(a);
    EXPECT_EQ(run.status, 1) << target;
    EXPECT_EQ(run.done()["reason"], "internal") << target;
    EXPECT_EQ(run.done()["detail"], "bad_target") << target;
    EXPECT_EQ(run.err, "agent_runner: internal bad_target\n");
    // Without a key the target is still judged first.
    EXPECT_EQ(agent_run(a, "x", false).done()["detail"], "bad_target");
  }
  EXPECT_EQ(mock.count(), 0u);
}

TEST_F(RunnerTest, ABadCommandLineGivesUsageAndExitTwo) {
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"--cwd", cand_.string(), "--target", "fig.py"},
        std::vector<std::string>{"--cwd", cand_.string(), "--target", "fig.py", "--wire", "gemini"},
        std::vector<std::string>{"--cwd", cand_.string(), "--target", "fig.py", "--wire", "demo", "--bogus"},
        std::vector<std::string>{"--cwd", cand_.string(), "--target", "fig.py", "--wire", "demo", "--max-turns", "x"},
        std::vector<std::string>{"--cwd", cand_.string(), "--target", "fig.py", "--wire", "demo", "--task",
                                 "data_figure"}}) {
    auto run = agent_run(bad);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(core::starts_with(run.err, "usage: quorvel-cli agent-run")) << run.err;
  }
  auto help = agent_run({"--help"}, "", true, false);
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(core::starts_with(help.out, "usage: "));
}

TEST_F(RunnerTest, AConversionWritesOnlyTheNewFileAndEndsAtTheFinalCheck) {
  const std::string original = runner_read(cand_ / "fig.py");
  const std::string body = "import matplotlib\nmatplotlib.use('Agg')\n";
  testing::MockModel mock;
  mock.queue(testing::anthropic_body("", {{"t1", "read_file", Json{{"path", "fig.py"}}}}));
  mock.queue(testing::anthropic_body("", {{"t2", "edit_file", Json{{"path", "fig.py"}, {"old", "'A'"}, {"new", "'B'"}}},
                                          {"t3", "create_file", Json{{"content", body}}}}));
  mock.queue(testing::anthropic_body(
      "", {{"t4", "append_file",
            Json{{"content", "import matplotlib.pyplot as plt\nplt.savefig('fig.png')\n"},
                 {"expected_sha256", core::sha256_hex(body)}}}}));
  mock.queue(testing::anthropic_body("", {{"t5", "finish", Json{{"summary", "转换完成"}}}}));
  mock.queue(testing::anthropic_body("never asked for"));
  auto run = agent_run(args("anthropic", mock.base(),
                            {"--task", "convert_to_editable", "--output", "fig_matplotlib.py", "--checks-used", "1",
                             "--check-ipc"}),
                       core::dump_compact(Json{{"prompt", "转换"}}) + "\n" +
                           core::dump_compact(Json{{"ok", true}, {"report", "1 figure"}}) + "\n");
  ASSERT_EQ(run.status, 0) << run.err << run.out;
  EXPECT_EQ(run.done()["reason"], "completed");
  EXPECT_EQ(run.count("check_request"), 1u);
  EXPECT_EQ(mock.count(), 4u);
  EXPECT_EQ(runner_read(cand_ / "fig.py"), original);
  EXPECT_EQ(runner_read(cand_ / "fig_matplotlib.py"),
            body + "import matplotlib.pyplot as plt\nplt.savefig('fig.png')\n");
  auto text = std::find_if(run.events.begin(), run.events.end(), [](const Json& e) { return e["type"] == "text"; });
  ASSERT_NE(text, run.events.end());
  EXPECT_EQ((*text)["text"], "转换完成");
  // The model saw the conversion's first message, tools and refusal.
  const Json first = mock.body(0);
  EXPECT_EQ(first["messages"][0]["content"][0]["text"],
            "Original script (read-only): fig.py\nNew file to create: fig_matplotlib.py\n\nInstruction:\n转换");
  EXPECT_EQ(first["tools"].size(), 8u);
  EXPECT_NE(mock.body(2).dump().find("The original script (fig.py) is read-only and must not be changed."), std::string::npos);

  // An existing output on a fresh run refuses it before any request.
  testing::MockModel idle;
  auto refused = agent_run(args("anthropic", idle.base(), {"--task", "convert_to_editable", "--output",
                                                           "fig_matplotlib.py"}));
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.done()["detail"], "bad_output");
  EXPECT_EQ(refused.err, "agent_runner: internal bad_output\n");
  EXPECT_EQ(idle.count(), 0u);
}

TEST_F(RunnerTest, TurnLimitsAreRaisedToOne) {
  testing::MockModel mock;
  mock.queue(testing::anthropic_body("", {{"t1", "list_dir", Json::object()}}));
  auto run = agent_run(args("anthropic", mock.base(), {"--max-turns", "0"}));
  EXPECT_EQ(run.done()["reason"], "max_turns");
  EXPECT_EQ(run.done()["turns"], 1);
  EXPECT_EQ(mock.count(), 1u);
}

TEST_F(RunnerTest, ADemoScriptReplaysWithoutANetwork) {
  runner_write(cand_ / "demo.json", core::dump_compact(Json::parse(R"({"turns": [
      {"tool_calls": [{"name": "read_file", "args": {"path": "fig.py"}}]},
      {"expect": [{"name": "read_file", "summary_contains": "read 3 lines"}],
       "tool_calls": [{"name": "edit_file", "args": {"old": "'A'", "new": "'Demo'"}}]},
      {"expect": [{"name": "edit_file", "is_error": false}], "text": "Renamed the title."}]})")));
  auto run = agent_run({"--cwd", cand_.string(), "--target", "fig.py", "--wire", "demo", "--demo-script",
                        (cand_ / "demo.json").string()},
                       "rename", false);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.done()["turns"], 3);
  EXPECT_NE(runner_read(cand_ / "fig.py").find("plt.title('Demo')\r\n"), std::string::npos);
  auto missing = agent_run({"--cwd", cand_.string(), "--target", "fig.py", "--wire", "demo"});
  EXPECT_EQ(missing.done()["detail"], "bad_demo_script");
}

TEST_F(RunnerTest, AClosedInputBeforeThePromptIsABadPrompt) {
  auto run = agent_run(args("anthropic", "http://127.0.0.1:9", {"--check-ipc"}), "");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.done()["reason"], "internal");
  EXPECT_EQ(run.done()["detail"], "bad_prompt");
  EXPECT_EQ(run.err, "agent_runner: bad_prompt\nagent_runner: internal bad_prompt\n");
  EXPECT_EQ(agent_run(args("anthropic", "http://127.0.0.1:9"), "  \n\t").done()["detail"], "bad_prompt");
}

// A child with its pipes kept by the test, which reads its events as the
// engine does and answers its check requests.
class LiveRunner {
 public:
  explicit LiveRunner(const core::SpawnOptions& o) : proc_(core::Process::spawn(o)), out_(proc_.stdout_fd()) {}
  ~LiveRunner() {
    if (!proc_.exited()) proc_.kill_tree();
  }
  void write(const std::string& s) { EXPECT_TRUE(proc_.write_stdin(s)); }
  // The next event line; nothing at the end of output.
  std::optional<Json> next() {
    std::string line;
    if (out_.read_line(line, std::chrono::seconds(120)) != core::LineReader::Status::Line) return std::nullopt;
    return core::parse_json(line);
  }
  std::vector<Json> rest() {
    std::vector<Json> v;
    while (auto e = next()) v.push_back(*e);
    return v;
  }
  core::Process& proc() { return proc_; }
  int wait() { return proc_.wait_for(std::chrono::seconds(120)).value_or(-999); }

 private:
  core::Process proc_;
  core::LineReader out_;
};

TEST_F(RunnerTest, TheCheckExchangeRunsOverTheStandardStreams) {
  testing::MockModel mock;
  mock.queue(testing::anthropic_body("", {{"a", "check", Json::object()}}));
  mock.queue(testing::anthropic_body("", {{"b", "check", Json::object()}}));
  mock.queue(testing::anthropic_body("", {{"c", "check", Json::object()}}));
  mock.queue(testing::anthropic_body("Checked."));
  auto o = runner_spawn(args("anthropic", mock.base(), {"--check-ipc"}), true);
  o.stderr_mode = core::Stdio::Null;
  LiveRunner child(o);
  child.write("{\"prompt\": \"Make the title bold\"}\n");
  std::vector<std::string> types;
  int requests = 0;
  while (auto e = child.next()) {
    types.push_back((*e)["type"]);
    if ((*e)["type"] != "check_request") continue;
    EXPECT_EQ(*e, (Json{{"type", "check_request"}}));
    ++requests;
    if (requests == 1) {
      child.write("{\"ok\": true, \"report\": \"all good\", \"images\": [{\"mime_type\": \"image/png\", \"data\": \"@\"}]}\n");
    } else if (requests == 2) {
      child.write("{\"ok\": true, \"report\": \"" + std::string(runner_cli::MAX_CHECK_REPLY_BYTES, 'x') + "\"}\n");
    } else {
      child.proc().close_stdin();  // closed while the check is pending
    }
  }
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(requests, 3);
  EXPECT_EQ(types.back(), "done");
  auto results = [&](size_t i) { return mock.body(i)["messages"].back()["content"][0]; };
  EXPECT_EQ(results(1)["content"], "all good");
  EXPECT_EQ(results(2)["content"], "check_unavailable");
  EXPECT_EQ(results(3)["content"], "check_unavailable");
}

TEST_F(RunnerTest, SigtermDuringAModelRequestEndsCancelled) {
  testing::MockModel mock;
  mock.close_gate();
  auto o = runner_spawn(args("anthropic", mock.base()), true);
  o.stderr_mode = core::Stdio::Null;
  LiveRunner child(o);
  child.write("Make the title bold");
  child.proc().close_stdin();
  ASSERT_TRUE(mock.wait_for_requests(1));
  ::kill(child.proc().pid(), SIGTERM);
  auto events = child.rest();
  mock.open_gate();
  EXPECT_EQ(child.wait(), 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["type"], "done");
  EXPECT_EQ(events[0]["reason"], "cancelled");
  EXPECT_EQ(events[0]["turns"], 0);
}

TEST_F(RunnerTest, AParentThatClosesTheOutputEndsTheRun) {
  testing::MockModel mock;
  mock.queue(testing::anthropic_body("", {{"l", "list_dir", Json::object()}}));
  mock.queue(testing::anthropic_body("", {{"m", "read_file", Json{{"path", "fig.py"}}}}));
  auto o = runner_spawn(args("anthropic", mock.base(), {"--max-turns", "20"}), true);
  o.stderr_mode = core::Stdio::Null;
  core::Process child = core::Process::spawn(o);
  ::close(child.release_stdout());
  child.write_stdin("Make the title bold");
  child.close_stdin();
  auto status = child.wait_for(std::chrono::seconds(120));
  ASSERT_TRUE(status) << "the run went on with nobody reading";
  EXPECT_EQ(*status, 1);
  EXPECT_LT(mock.count(), 20u);
}

TEST(RunnerDiagnosticLog, OnlyTheEngineTreeAndOnlyLoggerAndLevel) {
  std::vector<std::string> lines;
  auto h = runner_cli::diagnostic_log([&](const std::string& l) { lines.push_back(l); });
  auto rec = [](log::Level level, const char* logger) {
    return log::Record{level, logger, "secret %s", {log::Arg("payload")}, "secret payload", 0};
  };
  h->emit(rec(log::Level::Warning, "quorvel.tlstrust"));
  h->emit(rec(log::Level::Error, "quorvel"));
  h->emit(rec(log::Level::Info, "quorvel.tlstrust"));
  h->emit(rec(log::Level::Warning, "quorvelish"));
  h->emit(rec(log::Level::Warning, "urllib3"));
  EXPECT_EQ(lines, (std::vector<std::string>{"agent_runner: log quorvel.tlstrust warning", "agent_runner: log quorvel error"}));
}

}  // namespace
}  // namespace quorvel
