// The project refresh of quorvel_refresh_project: in this process when no
// engine is on the port, delegated to the real engine when one runs there,
// and never with the local credential to an engine that is not the one the
// credential file names.
#include "quorvel_mcp/refresh.h"

#include "core/atomicio.h"
#include "core/process.h"
#include "core/testservers.h"
#include "core/testtemp.h"
#include "quorvel/http/credentials.h"
#include "quorvel_mcp/testsupport.h"
#include "testpaths.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <regex>

namespace quorvel::mcp::refresh {
namespace {

namespace fs = std::filesystem;

// Binds a loopback socket to port 0, reads back the port the kernel picked and closes the socket
// again. The number is only looked up, not held, so the caller can point an engine at it or rely
// on nothing listening there.
int free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  // The empty braces zero the struct, so sin_port is 0, which asks bind for any unused port.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(s);
  return ntohs(a.sin_port);
}

// Fixture with its own home folder and one small figure project. The bridge callbacks read
// sessions_ when they are called, so a test may assign sessions_ after SetUp and the next refresh
// sees it.
class Refresh : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", home_.string());
    env_.set("QUORVEL_CONFIG_DIR", (home_ / "config").string());
    env_.set("QUORVEL_DATA_DIR", (home_ / "data").string());
    fs::create_directories(project_);
    // The script writes Fig1.pdf and the registry starts with no scripts, so a later fig.py entry
    // can only come from a refresh.
    put("fig.py", "import matplotlib.pyplot as plt\nplt.plot([1, 2])\nplt.savefig('Fig1.pdf')\n");
    put("Fig1.pdf", "%PDF-1.4\n");
    put("quorvel_registry.json", "{\"version\": 1, \"scripts\": {}}\n");
    bridge_.session_project = [this](const std::string& id) {
      for (const auto& [sid, p] : sessions_)
        if (sid == id) return p;
      throw quorvel::Error("unknown_session", "没有这个会话");
    };
    // Accepts any path and only makes it canonical, so no test here meets a scope refusal.
    bridge_.check_scope = [](const std::string& p) { return fs::weakly_canonical(p).string(); };
    bridge_.open_sessions = [this] { return sessions_; };
  }
  void put(const std::string& rel, const std::string& text) { atomicio::write_bytes(project_ / rel, text); }
  // Returns the code of the quorvel::Error that f throws and keeps its params for later checks. An
  // empty string means nothing was thrown, and last_params_ then still holds the earlier value;
  // other exception types pass through to the test runner.
  std::string code_of(const std::function<void()>& f) {
    try {
      f();
    } catch (const quorvel::Error& e) {
      last_params_ = e.params();
      return e.code();
    }
    return "";
  }
  fs::path home_ = core::test_temp_dir("mcp-refresh");
  // Must stay below home_, which its initialiser uses. The folder does not exist until SetUp
  // creates it, hence weakly_canonical; the canonical form lets tests compare it as a string with
  // resolved paths.
  fs::path project_ = fs::weakly_canonical(home_ / "paper" / "figures");
  testing::EnvScope env_;
  BridgeAccess bridge_;
  std::vector<std::pair<std::string, std::string>> sessions_;
  Json last_params_;
};

TEST_F(Refresh, WithoutAnEngineTheFirstRefreshIsTheBaselineAndTheNextOneShowsTheChanges) {
  // Listed in descending order on purpose of the check on "sessions" below, which expects them
  // sorted. Both name the same project, so it can be resolved without a session or a path.
  sessions_ = {{"s-000000000002", project_.string()}, {"s-000000000001", project_.string()}};
  const int port = free_port();
  Json a = refresh_project(bridge_, std::nullopt, std::nullopt, port);
  EXPECT_EQ(a["delivered"], "local");
  EXPECT_EQ(a["assets"]["baseline"], true);
  EXPECT_TRUE(std::regex_match(a["project_id"].get<std::string>(), std::regex("[0-9a-f]{12}")));
  EXPECT_EQ(a["reason"], "codex");
  EXPECT_EQ(a["sessions"], (Json{"s-000000000001", "s-000000000002"}));
  EXPECT_EQ(core::dump_json(a).find(home_.string()), std::string::npos) << a;  // no absolute path
  put("Fig2.pdf", "%PDF-1.4\n");
  Json b = refresh_project(bridge_, std::string("s-000000000001"), std::nullopt, port);
  EXPECT_EQ(b["assets"]["baseline"], false);
  EXPECT_FALSE(b["assets"]["added"].empty()) << b;
}

TEST_F(Refresh, TheProjectComesFromASessionAPathOrTheOnlyProjectWithSessions) {
  EXPECT_EQ(code_of([&] { resolve_refresh_project(bridge_, std::nullopt, std::nullopt); }), "no_project");
  EXPECT_EQ(code_of([&] { resolve_refresh_project(bridge_, std::nullopt, (home_ / "nope").string()); }), "not_found");
  // A file path resolves to the folder that contains it.
  EXPECT_EQ(resolve_refresh_project(bridge_, std::nullopt, (project_ / "fig.py").string()), project_.string());
  fs::create_directories(home_ / "other");
  sessions_ = {{"s-a", project_.string()}, {"s-b", (home_ / "other").string()}};
  EXPECT_EQ(code_of([&] { resolve_refresh_project(bridge_, std::nullopt, std::nullopt); }), "ambiguous_project");
  // The error identifies the choices by project id, so the caller can tell the sessions apart
  // without seeing an absolute path.
  EXPECT_EQ(last_params_["sessions"]["s-a"], project_id(project_.string()));
  EXPECT_EQ(core::dump_json(last_params_).find(home_.string()), std::string::npos);
  EXPECT_EQ(resolve_refresh_project(bridge_, std::string("s-b"), std::nullopt), (home_ / "other").string());
}

TEST_F(Refresh, AnEngineThatRefusesTheCallerIsNoEngineAndGetsNoCredentialOfAnotherProcess) {
  // Answers 401 to whatever it is asked, so the port is occupied but the engine behind it does not
  // accept the caller.
  quorvel::testing::LocalServer refusing([](const httplib::Request&, httplib::Response& res) {
    res.status = 401;
    res.set_content("{\"error\": \"unauthorized\"}", "application/json");
  });
  // A credential file for that port whose writer is gone.
  core::SpawnOptions o;
  // Runs a command that exits at once and waits for it, which leaves a pid whose process has
  // ended. The pid is read before the wait.
  o.argv = {"/bin/true"};
  auto gone = core::Process::spawn(o);
  const long dead = gone.pid();
  gone.wait();
  fs::create_directories(credentials::session_dir());
  // Port and shape match the running server; only the dead pid tells that the secret belongs to
  // someone else.
  atomicio::write_bytes(credentials::session_file_path(refusing.port()),
                        core::dump_json(Json{{"port", refusing.port()}, {"pid", dead}, {"secret", "s3cret"}}));
  EXPECT_FALSE(credential_owner_alive(refusing.port()));
  Json a = refresh_project(bridge_, std::nullopt, project_.string(), refusing.port());
  EXPECT_EQ(a["delivered"], "local");
  // Without at least one recorded request the header loop below would pass with nothing to look
  // at.
  ASSERT_GE(refusing.count(), 1u);
  for (const auto& r : refusing.seen()) EXPECT_EQ(r.headers.count("X-Quorvel-Auth"), 0u) << r.path;
}

TEST_F(Refresh, ARunningEngineRefreshesItsOwnProjectState) {
  const int port = free_port();
  fs::create_directories(home_ / "other");  // the engine's own default project
  core::SpawnOptions o;
  // Has to come before current_environment() is read, since the engine is started with that copy.
  env_.set("QUORVEL_NO_UPDATE_CHECK", "1");
  o.argv = {QUORVEL_CLI_EXE, "--no-browser", "--port", std::to_string(port), "--figures", (home_ / "other").string()};
  o.env = core::current_environment();
  o.stdin_mode = core::Stdio::Null;
  o.stderr_mode = core::Stdio::Null;
  auto engine = core::Process::spawn(o);
  core::LineReader lines(engine.stdout_fd());
  std::string line;
  bool ready = false;
  // The engine counts as ready once its banner line appears. Five minutes is the limit for one
  // line, and a read that yields no line ends the loop with ready still false.
  while (!ready && lines.read_line(line, std::chrono::minutes(5)) == core::LineReader::Status::Line)
    ready = line.find("按 Ctrl+C 停止 Quorvel。") != std::string::npos;
  ASSERT_TRUE(ready) << "the engine did not start";
  EXPECT_TRUE(credential_owner_alive(port));
  Json a;
  std::string failed;
  // The error is stored instead of leaving the test, so the engine is stopped before the assertion
  // on it can return early.
  try {
    a = refresh_project(bridge_, std::nullopt, project_.string(), port);
  } catch (const quorvel::Error& e) {
    failed = e.code() + ": " + e.message();
  }
  engine.signal_tree(SIGTERM);
  if (!engine.wait_for(std::chrono::minutes(2))) engine.kill_tree();
  ASSERT_EQ(failed, "");
  EXPECT_EQ(a["delivered"], "app") << a;
  EXPECT_EQ(a["project_id"], project_id(project_.string()));
  // The engine was started on the other folder, so fig.py in this registry shows that the refresh
  // worked on the project passed in the call.
  Json reg = core::parse_json(atomicio::read_file(project_ / "quorvel_registry.json"));
  EXPECT_TRUE(reg["scripts"].contains("fig.py")) << reg;
}

}  // namespace
}  // namespace quorvel::mcp::refresh
