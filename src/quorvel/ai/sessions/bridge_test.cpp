#include "quorvel/ai/sessions/bridge.h"

#include "core/atomicio.h"
#include "core/strutil.h"
#include "quorvel/ai/agents/agenterror.h"
#include "quorvel/ai/agents/testagents.h"
#include "quorvel/ai/connections/catalog.h"
#include "quorvel/ai/connections/connections.h"
#include "quorvel/ai/connections/providers.h"
#include "quorvel/base/config.h"
#include "quorvel/base/testcredstore.h"
#include "quorvel/base/testenv.h"
#include "testpaths.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

namespace fs = std::filesystem;
namespace at = ai_testing;
using core::Json;

// Stand-in programs on a PATH of the test's own (only shell built-ins in
// their scripts) and a home folder of its own.
class AiBridge : public testing::TempFolders {
 protected:
  void SetUp() override {
    TempFolders::SetUp();
    home_ = root_ / "home";
    bin_ = root_ / "bin";
    fs::create_directories(home_);
    fs::create_directories(bin_);
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("PATH", bin_.c_str(), 1);
    for (const char* n : {"CODEX_HOME", "CLAUDE_CONFIG_DIR", "QUORVEL_NETWORK_REGION", "QUORVEL_AI_BUILTIN"})
      ::unsetenv(n);
    // The npm road: no managed copy is offered without a lock.
    ::setenv("QUORVEL_MANAGED_CLI_LOCK", (root_ / "no-managed-cli-lock.json").c_str(), 1);
    ai_catalog::set_catalog_path_for_tests(fs::path(QUORVEL_RESOURCES_DIR) / "ai_catalog.json");
    store_ = std::make_unique<testing::FakeCredstoreScope>();
    ai_bridge::invalidate_capabilities();
  }
  void TearDown() override {
    ai_bridge::stop_logins(0.5);
    ai_bridge::wait_for_jobs_for_tests();
    ai_bridge::invalidate_capabilities();
    store_.reset();
    ai_catalog::set_catalog_path_for_tests(std::nullopt);
    TempFolders::TearDown();
  }
  // The install state once its job has ended.
  Json install_end(const std::string& agent) {
    ai_bridge::wait_for_jobs_for_tests();
    return ai_bridge::install_status(agent);
  }
  static std::string code_of(const std::function<void()>& f) {
    try {
      f();
    } catch (const agenterror::AgentError& e) {
      return e.code() + ":" + std::to_string(e.status()) + ":" + e.params().dump();
    }
    return "none";
  }

  testing::SavedEnv saved_{{"HOME", "PATH", "CODEX_HOME", "CLAUDE_CONFIG_DIR", "QUORVEL_NETWORK_REGION",
                            "QUORVEL_AI_BUILTIN", "QUORVEL_MANAGED_CLI_LOCK"}};
  fs::path home_, bin_;
  std::unique_ptr<testing::FakeCredstoreScope> store_;
};

// The stand-in npm is always first on PATH: the machine's own npm (found in
// the common folders when PATH has none) must never run here, so the case
// of no npm at all is not played.
TEST_F(AiBridge, InstallsEndInTheirOwnErrorCodes) {
  const fs::path log = root_ / "npm.log";
  at::write_script(bin_ / "npm", "printf '%s\\n' \"$*\" >> '" + log.string() +
                                     "'\nprintf 'npm ERR! code E404\\n' >&2\nexit 1\n");
  ASSERT_EQ(ai_bridge::find_npm(), (bin_ / "npm").string());
  Json st;
  ai_bridge::start_install("codex");
  st = install_end("codex");
  EXPECT_EQ(st["status"], "error");
  EXPECT_EQ(st["code"], "npm_failed");
  EXPECT_EQ(st["log"], "npm ERR! code E404");
  EXPECT_EQ(at::log_lines(log), (std::vector<std::string>{"install -g @openai/codex"}));

  // The common folders are searched too: a machine with its own codex
  // there cannot show a missing one.
  if (ai_agents::resolve(*ai_agents::get_agent("codex")).argv) GTEST_SKIP() << "this machine has a codex";
  at::write_script(bin_ / "npm", "printf 'added 1 package\\n'\n");
  ai_bridge::start_install("codex");
  st = install_end("codex");
  EXPECT_EQ(st["code"], "installed_but_not_found");
  EXPECT_FALSE(st.contains("progress")) << "npm installs have no progress";

  EXPECT_EQ(code_of([] { ai_bridge::start_install("builtin"); }),
            "ai_agent_install_unsupported:400:{\"agent\":\"builtin\"}");
  EXPECT_EQ(code_of([] { ai_bridge::start_install("../codex"); }), "ai_agent_unknown:400:{\"agent\":\"../codex\"}");
  EXPECT_EQ(code_of([] { ai_bridge::start_login("codex"); }), "ai_agent_not_installed:409:{\"agent\":\"codex\"}");
}

TEST_F(AiBridge, AnExecutablePathIsCheckedLikeADiscoveredOneAndAFailureKeepsTheOld) {
  const fs::path log = root_ / "codex.log";
  const fs::path custom = root_ / "tools" / "codex";
  at::write_codex(custom, log);
  Json doc = ai_bridge::set_agent_path_override("codex", custom.string());
  Json entry = ai_bridge::agent_caps("codex");
  EXPECT_EQ(entry["path_override"], custom.string());
  EXPECT_EQ(entry["state"], "ready");

  at::write_script(root_ / "tools" / "other", "echo 'codex-cli 0.166.0'\n");
  for (const std::string bad : {(root_ / "tools" / "other").string(), (root_ / "tools").string(),
                                (root_ / "missing" / "codex").string()}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(code_of([&] { ai_bridge::set_agent_path_override("codex", bad); }),
              "ai_agent_executable_invalid:409:" + Json({{"path", bad}}).dump());
    EXPECT_EQ(config::ai_agent_settings()["codex"]["path_override"], custom.string());
  }
  ai_bridge::set_agent_enabled("codex", false);
  EXPECT_EQ(ai_bridge::agent_caps("codex")["state"], "disabled");
  EXPECT_EQ(code_of([] { ai_bridge::require_usable("codex"); }), "ai_agent_disabled:409:{\"agent\":\"codex\"}");
  ai_bridge::set_agent_enabled("codex", true);
  EXPECT_EQ(ai_bridge::agent_caps("codex")["state"], "ready");
  // A blank path clears the setting; claude is not installed.
  ai_bridge::set_agent_path_override("codex", std::string("  "));
  EXPECT_EQ(ai_bridge::agent_caps("codex")["path_override"], nullptr);
  EXPECT_EQ(code_of([] { ai_bridge::set_agent_enabled("claude", true); }),
            "ai_agent_not_installed:409:{\"agent\":\"claude\"}");
}

TEST_F(AiBridge, AnUpdateSwitchesToAFoundCopyThatIsNotOlderThanTheModelList) {
  const fs::path log = root_ / "codex.log";
  at::write_codex(bin_ / "codex", log, "codex-cli 0.100.0");
  const fs::path newer = home_ / ".local" / "bin" / "codex";
  at::write_codex(newer, log, "codex-cli 0.200.0");
  EXPECT_EQ(code_of([] { ai_bridge::start_cli_update("codex"); }),
            "ai_cli_update_unavailable:409:{\"agent\":\"codex\"}")
      << "without a model list there is nothing to catch up with";
  fs::create_directories(home_ / ".codex");
  atomicio::write_bytes(home_ / ".codex" / "models_cache.json",
                              R"({"client_version": "0.150.0", "models": []})");
  ai_bridge::invalidate_capabilities();
  const Json entry = ai_bridge::agent_caps("codex");
  EXPECT_EQ(entry["cli_update"], Json({{"current", "0.100.0"}, {"seen", "0.150.0"}, {"source", entry["detection_source"]},
                                       {"action", "switch"}}));
  EXPECT_EQ(entry["cli_update"].dump().find(newer.string()), std::string::npos) << "the target stays inside";
  EXPECT_EQ(ai_bridge::start_cli_update("codex"), Json({{"status", "done"}, {"via", "switch"}}));
  EXPECT_EQ(config::ai_agent_settings()["codex"]["path_override"], newer.string());
  EXPECT_EQ(ai_bridge::agent_caps("codex")["version"], "codex-cli 0.200.0");
  EXPECT_EQ(code_of([] { ai_bridge::start_cli_update("codex"); }).substr(0, 25), "ai_cli_update_unavailable");
}

TEST_F(AiBridge, ARequestsConnectionPicksItsAgentRecordAndModel) {
  ai_providers::create(ai_providers::Record::read({{"id", "relay"}, {"agent", "claude"}, {"base_url", "https://relay.example"},
                        {"api_key", "sk-1"}, {"default_model", " r-model "}}));
  ai_providers::set_active("claude", std::string("relay"));
  const ai_bridge::RequestTarget asked{"codex", std::nullopt, std::string("other")};

  auto same = ai_bridge::resolve_request_connection(Json{{"prompt", "x"}}, asked);
  EXPECT_EQ(same.agent, "codex");
  EXPECT_EQ(same.endpoint_id, std::optional<std::string>("other"));
  same = ai_bridge::resolve_request_connection(Json{{"connection", nullptr}}, asked);
  EXPECT_EQ(same.agent, "codex");

  // A subscription runs the program on its own login, whatever is active.
  auto sub = ai_bridge::resolve_request_connection(Json{{"connection", "sub:claude"}}, asked);
  EXPECT_EQ(sub.agent, "claude");
  EXPECT_EQ(sub.endpoint_id, std::optional<std::string>(""));
  EXPECT_EQ(sub.model, std::nullopt);
  EXPECT_FALSE(sub.endpoint.has_value());

  auto rec = ai_bridge::resolve_request_connection(Json{{"connection", "relay"}}, asked);
  EXPECT_EQ(rec.agent, "builtin");
  EXPECT_EQ(rec.endpoint_id, std::optional<std::string>("relay"));
  EXPECT_EQ(rec.model, std::optional<std::string>("r-model"));
  // The start gets the record the connection resolved, secrets included.
  ASSERT_TRUE(rec.endpoint.has_value());
  EXPECT_EQ(rec.endpoint->id, "relay");
  EXPECT_EQ(rec.endpoint->api_key, "sk-1");
  const ai_bridge::RequestTarget with_model{"codex", std::string("mine"), std::nullopt};
  EXPECT_EQ(ai_bridge::resolve_request_connection(Json{{"connection", "relay"}}, with_model).model,
            std::optional<std::string>("mine"));

  EXPECT_THROW(ai_bridge::resolve_request_connection(Json{{"connection", 7}}, asked), std::invalid_argument);
  try {
    ai_bridge::resolve_request_connection(Json{{"connection", "gone"}}, asked);
    ADD_FAILURE();
  } catch (const ai_connections::ConnectionRefused& e) {
    EXPECT_EQ(e.code(), "connection_not_found");
    EXPECT_EQ(e.status(), 404);
  }
}

TEST_F(AiBridge, AProgramThatIsNotSignedInIsUsableThroughAnEndpointThatInjectsItsKey) {
  at::write_codex(bin_ / "codex", root_ / "codex.log", "codex-cli 0.100.0", "Not logged in", 1);
  fs::create_directories(home_ / ".codex");
  atomicio::write_bytes(home_ / ".codex" / "models_cache.json", R"({"client_version": "0.150.0", "models": []})");
  Json entry = ai_bridge::agent_caps("codex");
  EXPECT_EQ(entry["state"], "needs_auth");
  EXPECT_EQ(entry["usable"], false);
  EXPECT_FALSE(entry["cli_update"].is_null()) << "0.100.0 is older than the list's 0.150.0";

  ai_providers::create(ai_providers::Record::read({{"id", "relay"}, {"agent", "codex"}, {"base_url", "https://relay.example/v1"},
                        {"api_key", "sk-relay-1"}, {"models", {"r1", "r2"}}, {"default_model", "r2"}}));
  ai_providers::set_active("codex", std::string("relay"));
  ai_bridge::invalidate_capabilities();
  entry = ai_bridge::agent_caps("codex");
  EXPECT_EQ(entry["state"], "installed");
  EXPECT_EQ(entry["usable"], true);
  EXPECT_EQ(entry["diagnostics"]["readiness"], "needs_auth");
  EXPECT_EQ(entry["models"], Json({"r1", "r2"}));
  EXPECT_EQ(entry["default_model"], "r2");
  EXPECT_EQ(entry["cli_update"], nullptr);
  EXPECT_EQ(entry["endpoint"]["id"], "relay");
  EXPECT_EQ(ai_bridge::capabilities().dump().find("sk-relay-1"), std::string::npos);
}

TEST_F(AiBridge, ATerminalSignInCarriesTheProxyInItsEnvironmentNotItsArguments) {
  const fs::path seen = root_ / "terminal.txt";
  at::write_script(bin_ / "x-terminal-emulator",
                   "{ for a in \"$@\"; do printf '%s\\n' \"$a\"; done; printf 'PROXY=%s\\n' \"$HTTPS_PROXY\"; } > '" +
                       seen.string() + "'\n");
  core::Environment env = {{"PATH", bin_.string()},
                           {"HOME", home_.string()},
                           {"HTTPS_PROXY", "http://alice:pr0xy-secret@127.0.0.1:3128"}};
  const std::vector<std::string> argv = {"/opt/agent/claude", "auth", "login"};
  ASSERT_TRUE(ai_bridge::open_in_terminal(argv, env));
  ai_bridge::wait_for_jobs_for_tests();  // the terminal has ended
  const std::string text = atomicio::read_file(seen);
  EXPECT_EQ(text.find("pr0xy-secret"), text.rfind("pr0xy-secret")) << "only the environment holds it: " << text;
  EXPECT_NE(text.find("PROXY=http://alice:pr0xy-secret@127.0.0.1:3128"), std::string::npos) << text;
  EXPECT_EQ(text.find("export"), std::string::npos) << text;
  const auto lines = core::split(text, '\n');
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "-e");
  EXPECT_EQ(lines[1], "sh");
  EXPECT_EQ(lines[2], "-c");
  EXPECT_EQ(lines[3], "/opt/agent/claude auth login");

  env["PATH"] = (root_ / "empty").string();
  EXPECT_FALSE(ai_bridge::open_in_terminal(argv, env));
  const std::string manual = ai_bridge::manual_command(argv, env);
  EXPECT_EQ(manual, "env 'HTTPS_PROXY=http://alice:***@127.0.0.1:3128' /opt/agent/claude auth login");
}

TEST(AiBridgeText, PasswordsAreMaskedAndOnlyAllowedSignInAddressesAreTaken) {
  const std::pair<const char*, const char*> masks[] = {
      {"http://u:p@proxy:8080", "http://u:***@proxy:8080"},
      {"http://u@proxy:8080", "http://u@proxy:8080"},
      {"http://proxy:8080/a:b@c", "http://proxy:8080/a:b@c"},
      {"not a url", "not a url"},
  };
  for (const auto& [in, out] : masks) EXPECT_EQ(ai_bridge::mask_url_password(in), out) << in;

  const std::vector<std::string> hosts = {"auth.openai.com"};
  const std::pair<const char*, std::optional<std::string>> lines[] = {
      {"Open \x1b[1mhttps://auth.openai.com/oauth?x=1\x1b[0m now", "https://auth.openai.com/oauth?x=1"},
      {"see https://evil.example/https://auth.openai.com/x", std::nullopt},
      {"http://auth.openai.com/x", std::nullopt},
      {"https://user@auth.openai.com/x", std::nullopt},
      {"https://auth.openai.com.evil.example/x", std::nullopt},
      {"first https://docs.example then \"https://auth.openai.com/a\"", "https://auth.openai.com/a"},
  };
  for (const auto& [line, url] : lines) EXPECT_EQ(ai_bridge::extract_auth_url(line, hosts), url) << line;
}

// The refresh summary of a session's change never holds names or paths
// and never fails the session.
TEST(AiBridgeSessions, the_refresh_summary_of_a_change) {
  using core::Json;
  struct Case {
    const char* what;
    bool changed;
    ai_bridge::ChangeHandler handler;
    Json summary;
  };
  const std::vector<Case> cases = {
      {"unchanged", false, [](const std::string&) -> Json { throw std::runtime_error("not called"); },
       Json{{"status", "skipped"}}},
      {"no handler", true, nullptr, Json{{"status", "not_wired"}}},
      {"a failure without a code", true, [](const std::string&) -> Json { throw std::runtime_error("/home/x/plot.py"); },
       Json{{"status", "failed"}, {"code", "refresh_failed"}}},
      {"a failure with a code", true,
       [](const std::string&) -> Json { throw Error("project_closed", "项目已关闭，AI 修改后的刷新跳过", 409); },
       Json{{"status", "failed"}, {"code", "project_closed"}}},
      {"a new asset", true,
       [](const std::string&) {
         return Json{{"registry", {{"added_scripts", Json::array()}, {"changed_scripts", Json::array()}}},
                     {"assets", {{"added", {"Fig2.pdf"}}}},
                     {"published", {"project.refreshed"}}};
       },
       Json{{"status", "ok"}, {"registry_changed", false}, {"assets_changed", true}, {"published", {"project.refreshed"}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(ai_bridge::refresh_outcome(c.handler, "plot.py", c.changed), c.summary) << c.what;
}

// The connection of a convert correction: what the first conversion
// recorded on its candidate first, its history row for the rest.
TEST(AiBridgeCorrection, the_first_conversions_connection_fills_its_gaps_from_the_history_row) {
  const Json row{{"provider", "claude"}, {"model", "sonnet"}, {"effort", ""}, {"prompt", "生成可编辑的 Matplotlib 版本（pillow）"}};
  struct Case {
    const char* what;
    Json ai;
    std::string agent;
    std::optional<std::string> model, effort, endpoint;
  };
  const std::vector<Case> cases = {
      {"all recorded", Json{{"agent", "codex"}, {"model", "m1"}, {"effort", "high"}, {"endpoint_id", "ep1"}}, "codex", "m1",
       "high", "ep1"},
      // A key the candidate holds wins even when it says none.
      {"model recorded as none", Json{{"agent", "codex"}, {"model", nullptr}, {"endpoint_id", nullptr}}, "codex",
       std::nullopt, std::nullopt, std::nullopt},
      {"no extra", nullptr, "claude", "sonnet", std::nullopt, std::nullopt},
      {"an empty agent", Json{{"agent", ""}, {"endpoint_id", ""}}, "claude", "sonnet", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const auto got = ai_bridge::correction_connection(c.ai, row);
    EXPECT_EQ((std::tuple{got.agent, got.model, got.effort, got.endpoint_id, got.prompt}),
              (std::tuple{c.agent, c.model, c.effort, c.endpoint, std::string("生成可编辑的 Matplotlib 版本（pillow）")}))
        << c.what;
  }
  for (const Json& r : {Json(nullptr), Json{{"provider", ""}}}) {
    try {
      ai_bridge::correction_connection(Json::object(), r);
      ADD_FAILURE() << r;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "原转换会话的连接已不可考");
    }
  }
}

// The wait for a correction session ends when the session is final, gone,
// or past the session's own limit (here none left), never later; a stop of
// the job asks for the session's cancel until one request is accepted.
TEST(AiBridgeCorrection, the_wait_for_a_correction_session_is_bounded_and_asks_the_cancel_until_accepted) {
  using Probe = ai_bridge::SessionProbe;
  struct Case {
    const char* what;
    std::vector<Probe> probes;  // the last repeats
    double limit_s;
    bool stop;
    Json end;  // status, final and how it ended
    int asks;
  };
  const Probe running{true, false, "running", nullptr};
  const Probe done{true, true, "done", "completed"};
  const Probe cancelled{true, true, "cancelled", "cancelled"};
  const Probe gone{};
  const double hour = 3600;
  const std::vector<Case> cases = {
      {"final after a while", {running, running, done}, hour, false,
       Json{{"status", "done"}, {"outcome", "completed"}, {"final", true}}, 0},
      {"gone while running", {running, gone}, hour, false,
       Json{{"status", "running"}, {"outcome", nullptr}, {"final", false}, {"missing", true}}, 0},
      {"never final", {running}, 0, false,
       Json{{"status", "running"}, {"outcome", nullptr}, {"final", false}, {"waited_out", true}}, 0},
      // Refused twice, accepted the third time, asked no more after.
      {"stopped", {running, running, running, running, running, running, cancelled}, hour, true,
       Json{{"status", "cancelled"}, {"outcome", "cancelled"}, {"final", true}}, 3},
  };
  for (const auto& c : cases) {
    size_t at = 0;
    int asks = 0;
    auto cancel = std::make_shared<ai_tasks::CancelEvent>();
    if (c.stop) cancel->set();
    const Json out = ai_bridge::await_correction(
        "0123456789ab", [&] { return c.probes[std::min(at++, c.probes.size() - 1)]; }, cancel,
        [&] { return ++asks >= 3; }, c.limit_s);
    Json want{{"session", "0123456789ab"}};
    for (auto it = c.end.begin(); it != c.end.end(); ++it) want[it.key()] = it.value();
    EXPECT_EQ(out, want) << c.what;
    EXPECT_EQ(asks, c.asks) << c.what;
  }
}

// A correction of a candidate whose first session left no connection
// starts nothing.
TEST_F(AiBridge, a_correction_without_a_known_agent_starts_nothing) {
  auto cand = std::make_shared<ai_convert::ConvertCandidate>();
  cand->sid = "0123456789ab";
  cand->script_rel = "fig.py";
  try {
    ai_bridge::correct_convert(cand, "fix it", root_, std::make_shared<ai_tasks::CancelEvent>());
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "原转换会话的连接已不可考");
  }
  EXPECT_TRUE(ai_bridge::detail::all().empty());
}

}  // namespace
}  // namespace quorvel
