/*
 * Plays the host against a Server over pipes and checks the exact messages that come back. Most
 * tests build a Running, whose server serves on its own thread, send requests, read the replies in
 * order and then call finish. A message that must stay unanswered is checked by the id of the next
 * reply, so the order of sends and reads is part of each test. The tests of unexpected failures
 * call handle directly on the test's thread instead, and the last one checks response_error alone.
 */
#include "quorvel_mcp/server.h"

#include "core/testtemp.h"
#include "quorvel/base/throwtrace.h"
#include "quorvel_mcp/testsupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

namespace quorvel::mcp::server {
namespace {

namespace fs = std::filesystem;
using testing::EnvScope;
using testing::HostPipes;

// A null params leaves the key out altogether, while a null id is still written as "id": null. An
// empty array is not null, so it reaches the server as params of the wrong type.
Json req(const Json& id, const std::string& method, const Json& params = nullptr) {
  Json m{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) m["params"] = params;
  return m;
}
Json call(const Json& id, const std::string& tool, const Json& args = nullptr) {
  Json p{{"name", tool}};
  if (!args.is_null()) p["arguments"] = args;
  return req(id, "tools/call", p);
}

// A server on pipes, serving on its own thread; the test plays the host.
struct Running {
  HostPipes pipes;
  std::unique_ptr<Server> server;
  // Filled on the serving thread by the hook below. Read it only after finish, whose wait on the
  // future makes those writes visible to the test.
  std::vector<Json> events;
  std::future<int> done;
  EnvScope env;
  fs::path home = core::test_temp_dir("mcp-home");
  // Taken at construction, so a test that changes the working folder must do so after it has built
  // its Running, or the destructor restores the wrong one.
  fs::path cwd = fs::current_path();

  explicit Running(std::function<void(Server&)> setup = nullptr) {
    env.set("HOME", home.string());
    for (const char* v : {"QUORVEL_MCP_ROOTS", "QUORVEL_MCP_SCOPE", "QUORVEL_MCP_WIDGET", "QUORVEL_MCP_WORKSPACE",
                          "CODEX_WORKSPACE_ROOT", "CODEX_PROJECT_ROOT", "CODEX_WORKSPACE_DIR"})
      env.set(v, std::nullopt);
    // No canvas page, whether or not the build shipped one beside the tests.
    env.set("QUORVEL_MCP_WIDGET", (home / "no-canvas.html").string());
    ToolHooks hooks = default_tool_hooks();
    // Only the usage hook is replaced; call_tool keeps its default. The hook captures this, so a
    // Running must stay where it was built.
    hooks.note_tool_call = [this](const Json& p) { events.push_back(p); };
    server = std::make_unique<Server>(std::make_shared<rpc::StdioConnection>(pipes.server_in, pipes.server_out), hooks);
    // Runs after the environment is set and before the serving thread starts. A setup can
    // therefore override a variable or write the server's public fields without racing with
    // serve_forever.
    if (setup) setup(*server);
    done = std::async(std::launch::async, [this] { return server->serve_forever(); });
  }
  // Closing the input is what makes serve_forever return. The future gives its result once and is
  // invalid afterwards, so a test calls this at most once; the destructor checks valid() and skips
  // it when the result was already taken.
  int finish() {
    if (pipes.to_server >= 0) pipes.close_input();
    return done.get();
  }
  ~Running() {
    if (done.valid()) finish();
    fs::current_path(cwd);
  }
};

TEST(Server, InitializeNegotiatesTheVersion) {
  Running r;
  const std::vector<std::pair<Json, std::string>> cases = {
      {"2024-11-05", "2024-11-05"}, {"2025-06-18", "2025-06-18"}, {"2099-01-01", "2025-11-25"},
      {20241105, "2025-11-25"},     {nullptr, "2025-11-25"}};
  int id = 0;
  // A supported version is echoed. An unknown one such as 2099-01-01, a number, and a missing key
  // all get 2025-11-25, the first entry of SUPPORTED_PROTOCOL_VERSIONS.
  for (const auto& [asked, answered] : cases) {
    Json params = asked.is_null() ? Json::object() : Json{{"protocolVersion", asked}};
    r.pipes.send(req(++id, "initialize", params));
    Json a = r.pipes.next();
    EXPECT_EQ(a["result"]["protocolVersion"], answered) << asked;
    EXPECT_EQ(a["result"]["serverInfo"], (Json{{"name", "quorvel"}, {"title", "Quorvel"}, {"version", "0.21.1"}}));
    // The whole object is compared, so this also checks that resources is not advertised when
    // there is no canvas page.
    EXPECT_EQ(a["result"]["capabilities"], (Json{{"tools", {{"listChanged", false}}}}));
  }
  EXPECT_EQ(r.finish(), 0);
}

TEST(Server, MethodsAndNotifications) {
  Running r;
  r.pipes.send(call(1, "quorvel_nope"));  // before any initialize
  r.pipes.send(req(nullptr, "ping"));       // id null: never answered
  r.pipes.send(Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  r.pipes.send(Json{{"jsonrpc", "2.0"}, {"id", 99}, {"result", Json::object()}});  // a stray response
  r.pipes.send(req(2, "ping"));
  r.pipes.send(req(3, "prompts/list"));
  r.pipes.send(req(4, "resources/list"));
  r.pipes.send(req(5, "resources/read", {{"uri", "ui://other"}}));
  r.pipes.send(req(6, "sampling/createMessage"));
  r.pipes.send(req(7, "ping", Json::array()));
  r.pipes.send(req(8, "tools/call", {{"arguments", Json::object()}}));
  r.pipes.send(req(9, "resources/templates/list"));
  // Ten of the messages sent above are requests with a usable id or silent ones mixed among them;
  // reading id 1 and then id 2 shows that the null-id ping, the notification and the stray
  // response produced nothing.
  Json a = r.pipes.next();
  EXPECT_EQ(a["id"], 1);
  EXPECT_EQ(a["error"]["code"], -32601);
  EXPECT_EQ(a["error"]["message"], "没有这个工具: quorvel_nope");
  EXPECT_EQ(r.pipes.next(), (Json{{"jsonrpc", "2.0"}, {"id", 2}, {"result", Json::object()}}));
  EXPECT_EQ(r.pipes.next()["result"], (Json{{"prompts", Json::array()}}));
  EXPECT_EQ(r.pipes.next()["result"], (Json{{"resources", Json::array()}}));
  a = r.pipes.next();
  EXPECT_EQ(a["error"]["code"], -32602);
  EXPECT_EQ(a["error"]["message"], "没有这个资源: ui://other");
  EXPECT_EQ(r.pipes.next()["error"]["message"], "不支持的方法: sampling/createMessage");
  EXPECT_EQ(r.pipes.next()["error"]["message"], "params 必须是对象");
  EXPECT_EQ(r.pipes.next()["error"]["message"], "tools/call 缺少 name");
  EXPECT_EQ(r.pipes.next()["result"], (Json{{"resourceTemplates", Json::array()}}));
  EXPECT_EQ(r.finish(), 0);
  // The unknown tool is counted, under "other" rather than the name the host sent. The tools/call
  // without a name is refused before it counts.
  ASSERT_EQ(r.events.size(), 1u);  // the one counted call
  EXPECT_EQ(r.events[0]["tool"], "other");
  EXPECT_EQ(r.events[0]["outcome"], "protocol_error");
}

TEST(Server, CanvasCallsAreNotCounted) {
  Running r;
  r.pipes.send(call(1, "quorvel_session_state", {{"session_id", "s-1"}, {"origin", "canvas"}}));
  r.pipes.send(call(2, "quorvel_guide", Json{{"origin", "x"}}));
  r.pipes.next();
  r.pipes.next();
  r.finish();
  // Two calls give one event: origin "canvas" equals ORIGIN_CANVAS and is left out, while origin
  // "x" does not and counts like an ordinary call.
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(r.events[0]["tool"], "other");
}

TEST(Server, CanvasResourceWhenThePageExists) {
  fs::path dir = core::test_temp_dir("mcp-widget");
  // The temporary stream closes at the end of this statement, so the page is complete on disk
  // before the server can look for it.
  std::ofstream(dir / "canvas.html") << "<html>画布</html>";
  // Replaces the path to a missing page that the Running constructor has just set.
  Running r([&](Server&) { setenv("QUORVEL_MCP_WIDGET", (dir / "canvas.html").c_str(), 1); });
  r.pipes.send(req(1, "initialize", Json::object()));
  EXPECT_EQ(r.pipes.next()["result"]["capabilities"]["resources"], (Json{{"listChanged", false}, {"subscribe", false}}));
  r.pipes.send(req(2, "resources/list"));
  Json list = r.pipes.next()["result"]["resources"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["uri"], "ui://quorvel/canvas/v1.html");
  r.pipes.send(req(3, "resources/read", {{"uri", "ui://quorvel/canvas/v1.html"}}));
  Json c = r.pipes.next()["result"]["contents"][0];
  EXPECT_EQ(c["text"], "<html>画布</html>");
  EXPECT_EQ(c["mimeType"], "text/html;profile=mcp-app");
  EXPECT_EQ(c["_meta"], list[0]["_meta"]);
  r.finish();
}

Json roots_caps() { return Json{{"capabilities", {{"roots", {{"listChanged", true}}}}}}; }

TEST(Server, ARequestDuringRootsListWaitsAndTheRootsAnswerStillMatches) {
  Running r;
  fs::path project = core::test_temp_dir("mcp-project");
  r.pipes.send(req(1, "initialize", roots_caps()));
  r.pipes.next();
  // The first tool call after initialize makes the server ask for the roots, so the next message
  // out is the server's own request and not reply 2.
  r.pipes.send(call(2, "quorvel_health"));
  Json ask = r.pipes.next();
  EXPECT_EQ(ask["method"], "roots/list");
  EXPECT_EQ(ask["id"], "quorvel-roots-1");
  EXPECT_FALSE(ask.contains("params"));
  // Sent while the server waits for its roots answer. The ping must be kept for later, and the
  // response with id "other" must not be taken for the answer.
  r.pipes.send(req(3, "ping"));
  r.pipes.send(Json{{"jsonrpc", "2.0"}, {"id", "other"}, {"result", Json::object()}});
  r.pipes.send(Json{{"jsonrpc", "2.0"},
                    {"id", "quorvel-roots-1"},
                    {"result", {{"roots", Json::array({{{"uri", "file://" + project.string()}}})}}}});
  EXPECT_EQ(r.pipes.next()["id"], 2);  // the tool call first
  EXPECT_EQ(r.pipes.next()["id"], 3);  // then what arrived meanwhile, in order
  r.pipes.send(call(4, "quorvel_close_session", {{"session_id", "s-000000000000"}}));
  // Had the server asked for the roots again, that request would be read here in place of reply 4.
  EXPECT_EQ(r.pipes.next()["id"], 4);  // no roots/list before it
  auto snap = r.server->authority().snapshot();
  EXPECT_EQ(snap.source, "mcp_roots");
  // The server reports the resolved path, so the expected one is made canonical too; a temporary
  // folder may lie behind a symbolic link.
  EXPECT_EQ(snap.roots, std::vector<std::string>{fs::canonical(project).string()});
  // The notice makes the stored roots stale but sends nothing by itself. The next tool call asks
  // again, with the counter in the id moved on to 2.
  r.pipes.send(Json{{"jsonrpc", "2.0"}, {"method", "notifications/roots/list_changed"}});
  r.pipes.send(call(5, "quorvel_health"));
  EXPECT_EQ(r.pipes.next()["id"], "quorvel-roots-2");
  r.finish();
}

TEST(Server, AHostThatNeverAnswersRootsIsAskedAgainNextTime) {
  Running r([](Server& s) { s.roots_timeout_s = 0.05; });
  r.pipes.send(req(1, "initialize", roots_caps()));
  r.pipes.next();
  r.pipes.send(call(2, "quorvel_health"));
  EXPECT_EQ(r.pipes.next()["id"], "quorvel-roots-1");
  EXPECT_EQ(r.pipes.next()["id"], 2);  // answered once the wait is over
  EXPECT_EQ(r.server->authority().failure().code, "workspace_roots_no_response");
  EXPECT_EQ(r.server->authority().snapshot().warnings,
            std::vector<std::string>{"roots/list 在 0.05s 内没有响应"});
  r.pipes.send(call(3, "quorvel_health"));
  // A timeout does not count as an answer, so the second tool call asks again under a new id.
  EXPECT_EQ(r.pipes.next()["id"], "quorvel-roots-2");
  r.finish();
}

TEST(Server, RootsErrorAnswer) {
  Running r;
  r.pipes.send(req(1, "initialize", roots_caps()));
  r.pipes.next();
  r.pipes.send(call(2, "quorvel_health"));
  r.pipes.next();
  r.pipes.send(Json{{"jsonrpc", "2.0"}, {"id", "quorvel-roots-1"}, {"error", {{"code", -1}, {"message", "no"}}}});
  r.pipes.next();
  // The part after the colon has the form response_error gives: code -1 and message "no" become
  // "-1: no".
  EXPECT_EQ(r.server->authority().snapshot().warnings, std::vector<std::string>{"roots/list 被宿主拒绝：-1: no"});
  EXPECT_EQ(r.server->authority().failure().code, "workspace_roots_error");
  r.finish();
}

// The confirmation of a workspace: who answered decides, not the action.
TEST(Server, WorkspaceConfirmationOutcomes) {
  struct Case {
    const char* name;
    double seconds;  // how long the answer took by the server's clock
    Json answer;
    const char* state;
    const char* source;
  };
  // A decline after 0.2 s is below HUMAN_RESPONSE_FLOOR_S (1.0) and counts as automatic; after 5 s
  // it counts as the user's. The reviewer mark makes even a 5 s answer automatic. A result without
  // an action is a cancel, and approve must be the boolean true, so "yes" declines.
  const std::vector<Case> cases = {
      {"approved", 3, {{"result", {{"action", "accept"}, {"content", {{"approve", true}}}}}}, "accepted",
       "user_elicitation"},
      {"fast decline", 0.2, {{"result", {{"action", "decline"}}}}, "auto_declined", "none"},
      {"slow decline", 5, {{"result", {{"action", "decline"}}}}, "declined", "none"},
      {"reviewer mark", 5, {{"result", {{"action", "cancel"}, {"_meta", {{"approvals_reviewer", "auto_review"}}}}}},
       "auto_declined", "none"},
      {"closed", 5, {{"result", Json::object()}}, "cancelled", "none"},
      {"unticked", 5, {{"result", {{"action", "accept"}, {"content", {{"approve", "yes"}}}}}}, "declined", "none"},
      {"error", 5, {{"error", {{"code", -32601}, {"message", "nope"}}}}, "error", "none"},
      {"not an object", 5, {{"result", 3}}, "error", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before r because the server's clock refers to it, and r's destructor waits for the
    // serving thread before this variable goes away.
    double now = 100;
    Running r([&](Server& s) { s.clock = [&now] { return now; }; });
    fs::path project = core::test_temp_dir("mcp-project");
    fs::create_directories(project / "figs");
    fs::path plugin_cwd = roots::plugin_dir();
    fs::current_path(plugin_cwd);  // the working folder is never a workspace
    r.pipes.send(req(1, "initialize", {{"capabilities", {{"elicitation", Json::object()}}}}));
    r.pipes.next();
    r.pipes.send(call(2, "quorvel_open_figure", {{"project_path", (project / "figs").string()}}));
    Json ask = r.pipes.next();
    ASSERT_EQ(ask["method"], "elicitation/create");
    // Each case has a fresh server, so the counter starts at 1 every time.
    EXPECT_EQ(ask["id"], "quorvel-elicitation-1");
    std::string folder = fs::canonical(project / "figs").string();
    EXPECT_NE(ask["params"]["message"].get<std::string>().find("\n\n" + folder + "\n\n"), std::string::npos);
    EXPECT_EQ(ask["params"]["requestedSchema"]["required"], Json::array({"approve"}));
    // Moved before the answer is sent, so the server sees the elapsed time when it handles the
    // answer.
    now += c.seconds;
    Json answer = c.answer;
    answer["jsonrpc"] = "2.0";
    answer["id"] = "quorvel-elicitation-1";
    r.pipes.send(answer);
    // The tool call gets its reply whatever the outcome of the confirmation.
    EXPECT_EQ(r.pipes.next()["id"], 2);
    Json d = r.server->authority().diagnostics();
    EXPECT_EQ(d["workspace_confirmation"]["state"], c.state);
    EXPECT_EQ(d["source"], c.source);
    if (std::string(c.state) == "accepted") {
      // A second open inside the folder asks nothing.
      r.pipes.send(call(3, "quorvel_open_figure", {{"script_path", (project / "figs").string()}}));
      EXPECT_EQ(r.pipes.next()["id"], 3);
    }
    r.finish();
  }
}

TEST(Server, TheHostLeavingDuringAConfirmationEndsServing) {
  Running r;
  fs::current_path(roots::plugin_dir());
  fs::path project = core::test_temp_dir("mcp-project");
  r.pipes.send(req(1, "initialize", {{"capabilities", {{"elicitation", Json::object()}}}}));
  r.pipes.next();
  r.pipes.send(call(2, "quorvel_open_figure", {{"project_path", project.string()}}));
  EXPECT_EQ(r.pipes.next()["method"], "elicitation/create");
  // Ends the wait at once instead of after the 300 s of ELICITATION_REQUEST_TIMEOUT_S. Only the
  // host's sending side closes, so reply 2 can still be read.
  r.pipes.close_input();
  EXPECT_EQ(r.pipes.next()["id"], 2);
  EXPECT_EQ(r.done.get(), 0);
  Json d = r.server->authority().diagnostics();
  EXPECT_EQ(d["workspace_confirmation"]["state"], "no_response");
  EXPECT_EQ(d["workspace_confirmation"]["error"], "等待 elicitation/create 时宿主断开连接");
  EXPECT_EQ(r.server->authority().failure().code, "workspace_confirmation_no_response");
}

TEST(Server, AResultThatCannotBeWrittenIsAnInternalError) {
  ToolHooks hooks = default_tool_hooks();
  // JSON has no form for NaN, so the tool itself succeeds and the failure comes only when its
  // result is to be written.
  hooks.call_tool = [](const std::string&, const Json&) { return Json{{"x", std::nan("")}}; };
  hooks.note_tool_call = [](const Json&) {};
  HostPipes p;
  Server s(std::make_shared<rpc::StdioConnection>(p.server_in, p.server_out), hooks);
  s.handle(call(1, "quorvel_health"));
  Json a = p.next();
  EXPECT_EQ(a["error"]["code"], -32603);
  EXPECT_EQ(a["error"]["message"].get<std::string>().rfind("内部错误: ", 0), 0u);
}

// Kept out of line so that the function has a stack frame of its own, whose name the test looks
// for in the trace.
__attribute__((noinline)) Json mcp_failing_tool_body(int depth) {
  if (depth > 0) throw std::runtime_error("cannot reach the index with api_key=abcd1234secret");
  return Json::object();
}

// An unexpected failure writes the stack of its throw point and its type
// and scrubbed message to standard error; the host gets -32603.
TEST(Server, AnUnexpectedFailurePrintsTheStackOfItsThrowPoint) {
  // Must come before the throw, since the stack is to be that of the throw point and not of the
  // place that catches.
  throwtrace::enable();
  ToolHooks hooks = default_tool_hooks();
  hooks.call_tool = [](const std::string&, const Json&) { return mcp_failing_tool_body(1); };
  hooks.note_tool_call = [](const Json&) {};
  HostPipes p;
  Server s(std::make_shared<rpc::StdioConnection>(p.server_in, p.server_out), hooks);
  ::testing::internal::CaptureStderr();
  // Runs on this thread, so the whole trace is written between the start and the end of the
  // capture.
  s.handle(call(1, "quorvel_health"));
  const std::string err = ::testing::internal::GetCapturedStderr();
  Json a = p.next();
  EXPECT_EQ(a["error"]["code"], -32603);
  EXPECT_EQ(err.rfind("quorvel-mcp: 未处理异常\nTraceback (most recent call last):\n", 0), 0u) << err;
  EXPECT_NE(err.find("mcp_failing_tool_body"), std::string::npos) << err;
  EXPECT_NE(err.find("server_test.cpp\", line "), std::string::npos) << err;
  EXPECT_NE(err.find("\nstd::runtime_error: cannot reach the index with api_key=***\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("abcd1234secret"), std::string::npos) << err;

  // A failure of a type that is no std::exception is handled the same way.
  hooks.call_tool = [](const std::string&, const Json&) -> Json { throw 42; };
  // The first server was given its own copy of the hooks, so the changed call_tool needs a second
  // one.
  Server s2(std::make_shared<rpc::StdioConnection>(p.server_in, p.server_out), hooks);
  ::testing::internal::CaptureStderr();
  s2.handle(call(2, "quorvel_health"));
  const std::string err2 = ::testing::internal::GetCapturedStderr();
  a = p.next();
  EXPECT_EQ(a["id"], 2);
  EXPECT_EQ(a["error"]["code"], -32603);
  EXPECT_NE(err2.find("server_test.cpp"), std::string::npos) << err2;
  // A thrown int has no message, so only its type name stands before the colon.
  EXPECT_NE(err2.find("\nint: \n"), std::string::npos) << err2;
}

TEST(Server, ResponseErrorText) {
  EXPECT_FALSE(response_error(Json{{"result", 1}}));
  EXPECT_EQ(*response_error(Json{{"error", {{"code", 5}, {"message", "m"}}}}), "5: m");
  // Without a code the word "error" takes its place; an error that is a plain string is returned
  // as it is.
  EXPECT_EQ(*response_error(Json{{"error", {{"message", "m"}}}}), "error: m");
  EXPECT_EQ(*response_error(Json{{"error", "plain"}}), "plain");
}

}  // namespace
}  // namespace quorvel::mcp::server
