// The session trace and the end-of-session line.
#include "quorvel/ai/sessions/sessiontrace.h"

#include <gtest/gtest.h>

#include <fstream>

#include "quorvel/base/exectrace.h"
#include "quorvel/base/testenv.h"

namespace {

namespace st = quorvel::sessiontrace;
namespace exectrace = quorvel::exectrace;
using quorvel::core::Json;

// These lists are what SetUp registers as vocabularies. The tests depend on absent words as much
// as on listed ones: `weird mode` is in no sandbox list and `secretword` in no stderr list, so the
// arguments carrying them are expected not to be plain.
constexpr std::string_view TRACE_AGENTS[] = {"codex", "claude"};
constexpr std::string_view TRACE_TOOLS[] = {"read_file", "write_file"};
constexpr std::string_view TRACE_REFRESH[] = {"pending", "ok", "failed", "skipped", "not_wired"};
constexpr std::string_view TRACE_EVENTS[] = {"none", "error", "other", "turn.completed", "item.completed"};
constexpr std::string_view TRACE_ITEMS[] = {"none", "other", "file_change", "command_execution"};
constexpr std::string_view TRACE_ENDPOINTS[] = {"official", "relay"};
constexpr std::string_view TRACE_SANDBOX[] = {"unelevated", "unsandboxed", "workspace_write"};
constexpr std::string_view TRACE_RUNNER_ERRORS[] = {"agent_auth", "no_done_event", "agent_internal"};
constexpr std::string_view TRACE_STDERR[] = {"log", "internal", "bad_prompt"};

// Gives each test its own store, recorder and open trace under a temporary folder, with a log path
// the test may or may not fill. Tests act on `trace_` through the session trace functions and read
// the outcome back from a snapshot.
class SessionTrace : public quorvel::testing::TempFolders {
 protected:
  // The base SetUp runs first because `root_` is used for the store below. The environment
  // variable is cleared before the store and recorder exist, so a value from the developer's shell
  // cannot influence them.
  void SetUp() override {
    TempFolders::SetUp();
    st::register_vocabularies({TRACE_AGENTS, TRACE_TOOLS, TRACE_REFRESH, TRACE_EVENTS, TRACE_ITEMS, TRACE_ENDPOINTS,
                               TRACE_SANDBOX, TRACE_RUNNER_ERRORS, TRACE_STDERR});
    ::unsetenv("QUORVEL_NO_EXEC_TRACE");
    store_ = std::make_shared<exectrace::TraceStore>(root_ / "traces", false);
    recorder_ = std::make_unique<exectrace::Recorder>(store_);
    trace_ = recorder_->begin("ai_task", {std::string("sess01"), std::nullopt, std::nullopt, std::nullopt});
  }
  // Returns the first span of that name in a snapshot taken now, or a null Json when there is
  // none. A span obtained earlier does not follow later changes, and repeated names such as
  // `model_request` need a loop of their own.
  Json span(const std::string& name) {
    const Json snap = trace_->snapshot();
    for (const auto& s : snap["spans"])
      if (s["name"] == name) return s;
    return nullptr;
  }
  // Each call truncates the file, so a test's second log replaces its first. The temporary stream
  // closes at the end of the statement, which puts the bytes on disk before the next read, and
  // binary mode keeps sizes exact.
  void write_log(const std::string& text) { std::ofstream(log_path(), std::ios::binary) << text; }
  std::filesystem::path log_path() const { return root_ / "sess01.stderr.log"; }
  // Keeps the texts and drops the plain flag, so checks of `plain()` must go to the arguments
  // themselves.
  static std::vector<std::string> texts(const std::vector<quorvel::log::Arg>& args) {
    std::vector<std::string> out;
    for (const auto& a : args) out.push_back(a.text);
    return out;
  }

  // Declared first, so it is constructed before SetUp clears the variable and destroyed after the
  // trace, recorder and store.
  quorvel::testing::SavedEnv env_{{"QUORVEL_NO_EXEC_TRACE"}};
  std::shared_ptr<exectrace::TraceStore> store_;
  std::unique_ptr<exectrace::Recorder> recorder_;
  exectrace::TracePtr trace_;
};

// Zero and null are told apart here: no events is recorded as `cli_events` 0, while a null
// `first_event_ms` must leave its attribute out altogether instead of storing a null.
TEST_F(SessionTrace, ACliRunWithoutEventsHasNoFirstEventAttribute) {
  auto run = st::start_agent_run(*trace_, 1, "codex", true);
  ASSERT_TRUE(run);
  st::SessionEnd s;
  s.status = "failed";
  s.failure_category = "network";
  const Json facts{{"events", 0}, {"commands", 0}, {"first_event_ms", nullptr}, {"max_gap_ms", 0},
                   {"last_event", "none"}, {"endpoint", "relay"}, {"sandbox_mode", "workspace_write"}};
  // The exit code 1 is what the expected `agent_exit_nonzero` and `exit_ok` false reflect; the
  // category from the SessionEnd travels separately as an attribute.
  st::trace_agent_exit(*trace_, run, s, 1, facts);
  auto r = span("agent_run");
  EXPECT_EQ(r["status"], "failed");
  EXPECT_EQ(r["error_code"], "agent_exit_nonzero");
  EXPECT_EQ(r["attributes"]["opaque"], true);
  EXPECT_EQ(r["attributes"]["exit_ok"], false);
  EXPECT_EQ(r["attributes"]["cli_events"], 0);
  EXPECT_EQ(r["attributes"]["endpoint_kind"], "relay");
  EXPECT_EQ(r["attributes"]["cli_sandbox_mode"], "workspace_write");
  EXPECT_EQ(r["attributes"]["failure_category"], "network");
  EXPECT_FALSE(r["attributes"].contains("cli_first_event_ms")) << r.dump();
}

// Feeds runner output line by line, as the built-in agent would print it, and checks that usage
// lines turn into `model_request` spans and tool lines into `tool_call` spans.
TEST_F(SessionTrace, BuiltInLinesBecomeModelRequestsWithCostAndToolCalls) {
  auto run = st::start_agent_run(*trace_, 2, "builtin", false);
  const auto official = quorvel::ai_providers::Record::read(Json{{"base_url", "https://api.openai.com/v1"}});
  st::trace_runner_event(*trace_, run,
                         R"({"type":"usage","turn":1,"input_tokens":1000000,"output_tokens":100000,)"
                         R"("cached_input_tokens":200000,"ms":1500,"reported":true})",
                         "gpt-5", official);
  st::trace_runner_event(*trace_, run, R"({"type":"tool","name":"write_file","ok":false})", "gpt-5", official);
  // Not a JSON event, so it must add no span; the exact counts of two requests and one tool below
  // would expose one.
  st::trace_runner_event(*trace_, run, "agent_runner: log not an event", "gpt-5", official);
  // Differs from the first usage line in several ways at once: it failed, its numbers are not
  // reported ones, and the base URL is a gateway. The test therefore pins the combined result, no
  // cost and no provider, not which difference causes it.
  st::trace_runner_event(*trace_, run, R"({"type":"usage","ok":false,"ms":5,"reported":false,"input_tokens":3,)"
                                      R"("output_tokens":1})",
                         "gpt-5", quorvel::ai_providers::Record::read(Json{{"base_url", "https://gateway.example/v1"}}));
  auto snap = trace_->snapshot();
  std::vector<Json> requests, tools;
  for (const auto& s : snap["spans"]) {
    if (s["name"] == "model_request") requests.push_back(s);
    if (s["name"] == "tool_call") tools.push_back(s);
  }
  // An ASSERT, not an EXPECT, because the lines below index both elements.
  ASSERT_EQ(requests.size(), 2u) << snap.dump();
  EXPECT_EQ(requests[0]["status"], "ok");
  EXPECT_EQ(requests[0]["attributes"]["provider"], "openai");
  // The amount matches cached tokens being taken out of the input: 800,000 at 1.25 per million is
  // 1.0, 200,000 cached at 0.125 is 0.025, and 100,000 output at 10 is 1.0, together 2.025.
  EXPECT_DOUBLE_EQ(requests[0]["usage"]["cost"]["amount"].get<double>(), 2.025);
  EXPECT_EQ(requests[1]["status"], "failed");
  EXPECT_EQ(requests[1]["error_code"], "model_request_failed");
  EXPECT_TRUE(requests[1]["usage"]["cost"].is_null()) << requests[1].dump();
  EXPECT_FALSE(requests[1]["attributes"].contains("provider"));
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0]["error_code"], "tool_failed");
  EXPECT_EQ(tools[0]["attributes"]["tool"], "write_file");
}

// The root span is named `task` although the trace was begun as `ai_task`. A session status with
// no counterpart among trace statuses, such as `reverted`, has to map to `unknown`.
TEST_F(SessionTrace, TheRootSettlesWithTheSessionsStatusAndFacts) {
  st::SessionEnd s;
  s.status = "failed";
  s.error = "the agent said no";
  s.changed = false;
  s.refresh = "skipped";
  s.outcome = "failed";
  st::settle_session(*trace_, s);
  auto root = span("task");
  EXPECT_EQ(root["status"], "failed");
  EXPECT_EQ(root["error_code"], "ai_session_error");
  EXPECT_EQ(root["attributes"]["refresh"], "skipped");
  EXPECT_EQ(root["attributes"]["changed"], false);
  EXPECT_EQ(st::trace_end_status("done"), "ok");
  EXPECT_EQ(st::trace_end_status("reverted"), "unknown");
  EXPECT_EQ(st::trace_end_status("interrupted"), "interrupted");
}

TEST_F(SessionTrace, ABuiltInFailureWithoutADoneEventLogsNoDoneEventAndItsStderrCodesOnce) {
  // Expected codes are `internal, bad_prompt`: the three `internal` lines count once, words after
  // the code are ignored, the traceback line gives nothing, and the order is that of first
  // appearance.
  write_log("agent_runner: internal bad_target\nagent_runner: internal\nTraceback (most recent call last):\n"
            "agent_runner: internal x\nagent_runner: bad_prompt\n");
  st::SessionEnd s;
  s.agent = "builtin";
  s.script = "fig/plot.py";
  s.status = "failed";
  auto facts = st::end_facts(s, 1, true, log_path());
  auto t = texts(facts);
  // The positions checked here are 0 exit code, 1 runner error, 2 its detail, 3 unmet constraints,
  // 4 their reasons, 5 stderr size and 6 stderr codes.
  ASSERT_EQ(t.size(), 7u);
  EXPECT_EQ(t[0], "1");
  EXPECT_EQ(t[1], "no_done_event");
  EXPECT_TRUE(facts[1].plain());
  EXPECT_EQ(t[2], "-");
  EXPECT_EQ(t[5], std::to_string(std::filesystem::file_size(log_path())));
  EXPECT_EQ(t[6], "internal, bad_prompt");
  EXPECT_TRUE(facts[6].plain());
  // A log without a code word: its size and the placeholder.
  write_log("Segmentation fault\n");
  // The 18 characters of the message plus its newline make the 19 bytes expected.
  t = texts(st::end_facts(s, -11, true, log_path()));
  EXPECT_EQ(t[5], "19");
  EXPECT_EQ(t[6], "-");
  // An unknown word is not plain.
  write_log("agent_runner: secretword\n");
  EXPECT_FALSE(st::end_facts(s, 1, true, log_path())[6].plain());
  // With the file gone the size becomes `None`, which keeps a missing log apart from one that
  // exists but holds no code.
  std::filesystem::remove(log_path());
  t = texts(st::end_facts(s, 1, true, log_path()));
  EXPECT_EQ(t[5], "None");
  EXPECT_EQ(t[6], "-");
}

TEST_F(SessionTrace, AnUnknownConstraintIdMakesTheUnmetListOneOrdinaryText) {
  st::SessionEnd s;
  s.agent = "codex";
  s.status = "done";
  // The string in the middle is no mapping and is skipped, so two ids and two reasons remain. The
  // unknown `my.series` turns the whole id list into one non-plain text joined by a bare comma;
  // the reasons are all known and keep the comma and space.
  s.task_summary = Json{{"unmet", Json::array({{{"constraint_id", "render.figure"}, {"reason_code", "render_failed"}},
                                               "not a mapping",
                                               {{"constraint_id", "my.series"}, {"reason_code", "data_mismatch"}}})}};
  auto facts = st::end_facts(s, 0, false, log_path());
  EXPECT_EQ(facts[3].text, "render.figure,my.series");
  EXPECT_FALSE(facts[3].plain());
  EXPECT_EQ(facts[4].text, "render_failed, data_mismatch");
  EXPECT_TRUE(facts[4].plain());
  EXPECT_EQ(facts[1].text, "-");  // not the built-in agent
  s.task_summary = nullptr;
  EXPECT_EQ(st::end_facts(s, 0, false, log_path())[3].text, "-");
  // At most six items are read.
  Json many = Json::array();
  // Nine equal entries give six words: repeats are kept here, unlike the stderr codes.
  for (int i = 0; i < 9; ++i) many.push_back({{"constraint_id", "task"}, {"reason_code", "cancelled"}});
  s.task_summary = Json{{"unmet", many}};
  EXPECT_EQ(st::end_facts(s, 0, false, log_path())[3].text, "task, task, task, task, task, task");
}

TEST_F(SessionTrace, TheLineCarriesOnlyCodesAndNumbersInClear) {
  st::SessionEnd s;
  s.agent = "codex";
  s.script = "/home/someone/secret project/plot.py";
  s.status = "done";
  s.changed = true;
  s.refresh = "ok";
  s.run_facts = Json{{"events", 12},        {"commands", 3},        {"commands_failed", 1},   {"commands_declined", 0},
                     {"commands_open", 0},  {"file_changes", 1},    {"files_inside", 1},      {"files_outside", 0},
                     {"target_touched", true}, {"target_on_disk", true}, {"target_bytes", 2048}, {"errors", 0},
                     {"turns_failed", 0},   {"last_event", "turn.completed"}, {"last_item", "file_change"},
                     {"first_event_ms", 800}, {"max_gap_ms", 4000}, {"idle_end_ms", 20}, {"endpoint", "official"},
                     {"target_tool_ok", nullptr}, {"sandbox_mode", "weird mode"}};
  auto args = st::end_args(s, 0, false, log_path());
  // The two extra arguments are the agent and the script, which stand at the front of the line
  // without a key.
  ASSERT_EQ(args.size(), st::END_KEYS.size() + 2);
  const std::string line = quorvel::log::render(st::end_template(), args);
  // `rfind` with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(line.rfind("AI 会话结束: codex /home/someone/secret project/plot.py status=done changed=True refresh=ok exit=0 "
                       "runner=- runner_detail=- unmet=- unmet_reasons=- stderr_bytes=None stderr_codes=- cli_events=12 ",
                       0),
            0u)
      << line;
  EXPECT_NE(line.find("cli_last_event=turn.completed cli_last_item=file_change cli_first_event_ms=800"), std::string::npos);
  EXPECT_NE(line.find("endpoint=official cli_target_tool_ok=None sandbox_mode=weird mode"), std::string::npos);
  for (size_t i = 0; i < args.size(); ++i) {
    // Index 1 is the script path, which may hold private names; the unlisted sandbox mode is the
    // other exception. Every remaining argument must be plain.
    const bool should_be_plain = i != 1 && args[i].text != "weird mode";
    EXPECT_EQ(args[i].plain(), should_be_plain) << i << ": " << args[i].text;
  }
  // Without run facts the numbers are none and the codes the placeholder.
  s.run_facts = nullptr;
  // Still 21 values without run facts, so the positions stay fixed; 13 is the last event and 18
  // the endpoint, both codes.
  auto cli = texts(st::cli_log_facts(s));
  ASSERT_EQ(cli.size(), 21u);
  EXPECT_EQ(cli[0], "None");
  EXPECT_EQ(cli[13], "-");
  EXPECT_EQ(cli[18], "-");
}

TEST_F(SessionTrace, TheFailureCategoryReadsOnlyThisRunsTail) {
  EXPECT_EQ(st::failure_category(log_path()), "other");  // no log
  const std::string first_run = "bash: codex: command not found\n";
  // The log holds the traces of two runs. Read whole, it matches two categories and yields
  // `other`; read from byte 31, the length of the first line, only the refused connection is left.
  write_log(first_run + "Error: connect ECONNREFUSED 127.0.0.1:443\n");
  EXPECT_EQ(st::failure_category(log_path()), "other");  // both categories
  EXPECT_EQ(st::failure_category(log_path(), static_cast<long long>(first_run.size())), "network");
  // Only the last 64 KiB are read.
  write_log("401 Unauthorized\n" + std::string(70000, '.') + "\n");
  // The file is 70,018 bytes, so the last 65,536 begin at byte 4,482, well past the 401 line at
  // the top.
  EXPECT_EQ(st::failure_category(log_path()), "other");
}

// The two marks land in different places: a cancel is an event of the trace, a spawn failure is
// the error code of the root span.
TEST_F(SessionTrace, ACancelAndASpawnFailureLeaveTheirMarks) {
  st::note_cancel(*trace_);
  st::note_spawn_failure(*trace_);
  auto snap = trace_->snapshot();
  bool cancel = false;
  for (const auto& e : snap["events"]) cancel = cancel || e["name"] == "cancel_requested";
  EXPECT_TRUE(cancel) << snap.dump();
  EXPECT_EQ(span("task")["error_code"], "agent_spawn_failed");
}

}  // namespace
