// Fix sessions end to end inside the engine's process: the built-in loop
// against a model API on 127.0.0.1, cards and their answers, the single
// active session, retention, the coding-agent driver with real child
// programs, and the stall watch and budget under an injected clock.
#include "core/strutil.h"
#include "quorvel/agentrunner/testmodels.h"
#include "quorvel/base/exectrace.h"
#include "quorvel/base/testenv.h"
#include "quorvel/repair/fixdrivers.h"
#include "quorvel/repair/fixsession.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

namespace {

using namespace quorvel;
using namespace quorvel::fixsession;
using core::Json;
namespace fs = std::filesystem;

// Both the bearer key of the mock model and the value given to the Redactor, so a reply that
// echoes it must come out as "***".
constexpr const char* KEY = "sk-test-key-0123456789";

// Parses the audit file as one JSON value per line. If no file was written the stream fails at
// once and the result is empty, so callers that expect entries check the size or content
// themselves.
std::vector<Json> audit_lines() {
  std::vector<Json> out;
  std::ifstream in(fixtools::default_audit_path());
  std::string line;
  while (std::getline(in, line)) out.push_back(Json::parse(line));
  return out;
}

// Runs a real registry with its real threads, but on a hand-driven clock: the time the registry
// reads stands still at 1000 until a test adds to clock_. Time-outs in the tests are therefore
// steps such as "+121", while wait_done and wait_view wait in real time.
class Sessions : public quorvel::testing::TempFolders {
 protected:
  void SetUp() override {
    TempFolders::SetUp();
    fs::create_directories(root_ / "project");
    // The lambda reads clock_ afresh at each call and from the registry's threads too, which is
    // why clock_ is atomic.
    reg_ = std::make_unique<FixSessions>([this] { return clock_.load(); });
  }
  void TearDown() override {
    // The order of this teardown matters. The sessions' threads must end before the flush, or they
    // could still add trace data after it; the flush must come before the root is reset, and the
    // folder goes last because the writers use it.
    reg_.reset();  // cancels and waits for every session's threads
    auto traces = exectrace::recorder().store();
    EXPECT_TRUE(traces->flush(30));
    traces->set_root_for_testing(std::nullopt);
    TempFolders::TearDown();
  }
  // Sets neither model nor cli. A caller must add exactly one of them, as builtin and program do,
  // before passing the result to start.
  StartArgs args(const std::string& prep = "psess-1", const std::string& script = "plot.py") {
    StartArgs a;
    a.scope = "pj1";
    a.prep_session_id = prep;
    a.script = script;
    a.project_root = root_ / "project";
    a.home = root_;
    return a;
  }
  StartArgs builtin(const std::string& prep = "psess-1") {
    StartArgs a = args(prep);
    a.model = std::make_shared<loop::HttpModel>(wires::WIRES().at("anthropic"), model_.base(), KEY, "claude-x");
    a.redactor = redact::Redactor({KEY});
    return a;
  }
  // The builder keeps its own copy of the script because it is called after this function has
  // returned. It also captures the fixture, so it may run only while the fixture lives.
  StartArgs program(const std::string& script, const std::string& prep = "psess-1") {
    StartArgs a = args(prep);
    a.cli = [this, script](const std::string&, const std::string& token, const std::string&) {
      token_seen_ = token;
      fixdrivers::CliLaunch l;
      l.argv = {"/bin/sh", "-c", script};
      l.env = core::current_environment();
      // The child gets the token through its environment, so it does not appear in the argument
      // list.
      l.env[fixdrivers::TOKEN_ENV] = token;
      l.cwd = (root_ / "project").string();
      return l;
    };
    return a;
  }
  // Polls the public view until `pred` holds (the time-out only guards a hang).
  Json wait_view(const SessionPtr& s, const std::function<bool(const Json&)>& pred) {
    // 6000 polls 10 ms apart give about 60 s of real time, whatever clock_ says. On giving up, the
    // test is marked failed but goes on with the last view, so a caller may receive one that does
    // not satisfy pred.
    for (int i = 0; i < 6000; ++i) {
      Json v = reg_->get(s->id, "pj1");
      if (pred(v)) return v;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "gave up waiting";
    return reg_->get(s->id, "pj1");
  }
  // Folds a refusal into one comparable string, such as "fix_busy/409". An empty string means that
  // no FixError was thrown; other exceptions pass through and fail the test.
  std::string code_of(const std::function<void()>& f) {
    try {
      f();
    } catch (const FixError& e) {
      return e.code + "/" + std::to_string(e.status);
    }
    return "";
  }
  quorvel::testing::MockModel model_;  // outlives the registry
  std::atomic<double> clock_{1000.0};
  // Declared after model_ and clock_ so that it is destroyed before them; the registry's threads
  // use both until its destructor has waited for them.
  std::unique_ptr<FixSessions> reg_;
  std::string token_seen_;
};

TEST_F(Sessions, TheLoopSendsNoRequestAfterFinishAndTheSessionSettlesWithTheReport) {
  model_.queue(quorvel::testing::anthropic_body(
      "", {{"t1", "finish", Json{{"outcome", "not_fixed"}, {"summary", "The module is missing."}}}}));
  // This reply must stay unused: the request count of 1 below proves that the loop stopped at
  // finish instead of asking for another turn.
  model_.queue(quorvel::testing::anthropic_body("one more turn"));
  auto s = reg_->start(builtin());
  ASSERT_TRUE(reg_->wait_done(s, 120));
  const Json v = reg_->get(s->id, "pj1");
  EXPECT_EQ((std::vector<Json>{v["state"], v["outcome"], v["summary"], v["reason"], v["steps"]}),
            (std::vector<Json>{"finished", "not_fixed", "The module is missing.", "", 1}));
  EXPECT_EQ(model_.count(), 1u);
  EXPECT_EQ(s->id.size(), 19u);
  EXPECT_EQ(s->id.substr(0, 3), "fx_");
  // Pins the names of the public view's fields and the order in which they are listed, so adding,
  // renaming or moving one breaks this test.
  std::vector<std::string> keys;
  for (auto& [k, x] : v.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"fix_id", "state", "script", "session_id", "card", "outcome", "summary",
                                            "reason", "steps", "seq", "activity", "stalled"}));
  const auto lines = audit_lines();
  // Only the finish call is audited here; an ordinary settlement adds no "_session" entry of its
  // own.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["tool"], "finish");
  EXPECT_EQ(reg_->get(s->id, "pj1"), reg_->cancel(s->id, "pj1"));  // a finished session stays as it is
  EXPECT_EQ(code_of([&] { reg_->get(s->id, "other-project"); }), "fix_not_found/404");
  EXPECT_FALSE(reg_->token_valid(s->id, Json("")));
}

TEST_F(Sessions, TheSessionsTraceNestsItsModelTurnsToolCallsAndCardsUnderTheAgentRun) {
  quorvel::testing::SavedEnv env({"QUORVEL_NO_EXEC_TRACE"});
  ::unsetenv("QUORVEL_NO_EXEC_TRACE");
  // The process-wide store writes on its own thread, into this test's
  // folder; the tear-down drains it before the folder goes.
  exectrace::recorder().store()->set_root_for_testing(root_ / "exec-trace");
  // propose_fix puts an approval card on show in the middle of the tool call, which is what
  // produces the user_wait span nested under tool_call.
  model_.queue(quorvel::testing::anthropic_body(
      "", {{"t1", "propose_fix", Json{{"summary", "Install it."}}}}));
  model_.queue(quorvel::testing::anthropic_body(
      "", {{"t2", "finish", Json{{"outcome", "not_fixed"}, {"summary", "No."}}}}));
  auto s = reg_->start(builtin());
  const Json v = wait_view(s, [](const Json& v) { return v["state"] == "waiting"; });
  reg_->answer(s->id, "pj1", v["card"]["id"], "no");
  ASSERT_TRUE(reg_->wait_done(s, 120));
  const Json snap = s->trace->snapshot();
  ASSERT_TRUE(snap.is_object());
  // The trace has its own vocabulary: a session that ends as "not_fixed" is recorded with status
  // "failed" and the outcome as its error code.
  EXPECT_EQ((std::pair{snap["status"], snap["error_code"]}), (std::pair{Json("failed"), Json("not_fixed")}));
  std::map<std::string, Json> by_id;
  for (const auto& span : snap["spans"]) by_id[span["span_id"]] = span;
  // Gives null for a span without a parent, and also for one whose parent is not in the snapshot,
  // so a broken link shows up as a missing name in the check below.
  auto parent_name = [&](const Json& span) {
    const Json& p = span["parent_span_id"];
    return p.is_string() && by_id.count(p) ? by_id[p]["name"] : Json(nullptr);
  };
  std::vector<std::string> seen;
  for (const auto& span : snap["spans"]) {
    const std::string name = span["name"];
    // Builds strings such as user_wait<"tool_call"; the quotes come from dump(). The check below
    // asks only that the wanted pairs occur, so further spans do no harm.
    seen.push_back(name + "<" + parent_name(span).dump());
    if (name == "user_wait") EXPECT_EQ(span["attributes"]["approved_by"], "denied");
  }
  for (const char* want : {"agent_run<\"task\"", "model_request<\"agent_run\"", "tool_call<\"agent_run\"",
                           "user_wait<\"tool_call\""})
    EXPECT_NE(std::find(seen.begin(), seen.end(), want), seen.end()) << want << " " << Json(seen);
}

TEST_F(Sessions, OneSessionWorksAtATimeAndCardsTakeOnlyTheirAnswers) {
  model_.queue(quorvel::testing::anthropic_body(
      "", {{"t1", "ask_user",
            Json{{"question", "Which file?"},
                 {"options", {{{"id", "a"}, {"label", "First"}}, {{"id", "b"}, {"label", "Second"}}}}}}}));
  model_.queue(quorvel::testing::anthropic_body(
      "", {{"t2", "finish", Json{{"outcome", "fixed"}, {"summary", "Done " + std::string(KEY)}}}}));
  auto s = reg_->start(builtin());
  // A second start for the same preparation session returns the one already at work, so a repeated
  // click is harmless. Only a different preparation session, as in the next line, is refused as
  // busy.
  EXPECT_EQ(reg_->start(builtin())->id, s->id);
  EXPECT_EQ(code_of([&] { reg_->start(builtin("psess-2")); }), "fix_busy/409");
  Json v = wait_view(s, [](const Json& v) { return v["state"] == "waiting"; });
  const Json card = v["card"];
  EXPECT_EQ(card["kind"], "choice");
  const std::string card_id = card["id"];
  EXPECT_EQ(card_id.size(), 12u);
  // The answer with a NUL byte needs its explicit length of 3. Without it the literal would end at
  // the NUL and become "a", which is a valid option of this card. The 4097-character answer and
  // the number 5 check length and type before any option is compared.
  struct Case {
    Json card_id, answer, text;
    std::string code;
  } cases[] = {
      {"wrong", "a", nullptr, "fix_no_pending_card/409"},
      {Json(card_id), std::string(4097, 'a'), nullptr, "fix_bad_answer/400"},
      {Json(card_id), "", nullptr, "fix_bad_answer/400"},
      {Json(card_id), std::string("a\0b", 3), nullptr, "fix_bad_answer/400"},
      {Json(card_id), "c", nullptr, "fix_bad_answer/400"},
      {Json(card_id), "other", "mine", "fix_bad_answer/400"},  // the card allows no typed answer
      {Json(card_id), 5, nullptr, "fix_bad_answer/400"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(code_of([&] { reg_->answer(s->id, "pj1", c.card_id, c.answer, c.text); }), c.code) << c.answer;
  // Succeeds only because the refused answers above left the card pending. Once accepted, the card
  // is gone, so sending the same answer again is a conflict, not a repeat.
  reg_->answer(s->id, "pj1", card_id, "b");
  EXPECT_EQ(code_of([&] { reg_->answer(s->id, "pj1", card_id, "b"); }), "fix_no_pending_card/409");
  ASSERT_TRUE(reg_->wait_done(s, 120));
  v = reg_->get(s->id, "pj1");
  EXPECT_EQ(v["outcome"], "fixed");
  EXPECT_EQ(v["summary"], "Done ***");  // the key never reaches a card or a view
  reg_->cancel(s->id, "pj1");
  EXPECT_EQ(reg_->get(s->id, "pj1")["outcome"], "fixed");
  // Two requests for two turns: the repeated and the refused start did not set a second loop
  // going.
  EXPECT_EQ(model_.count(), 2u);
}

TEST_F(Sessions, EachCardKindAcceptsItsOwnAnswers) {
  // With the loop held in its request, the session stays "running" and shows no cards of its own,
  // so the test can play the tool's part through ctx->ask.
  model_.close_gate();  // the loop's first request waits; the test shows the cards
  auto s = reg_->start(builtin());
  struct Case {
    Json card;
    Json answer, text;
    bool accepted;
  } cases[] = {
      {Json{{"kind", "approve"}, {"tool", "propose_fix"}}, "yes", nullptr, true},
      {Json{{"kind", "approve"}, {"tool", "propose_fix"}}, "sent", nullptr, false},
      {Json{{"kind", "send"}, {"tool", "prepare_diagnostics"}}, "sent", nullptr, true},
      {Json{{"kind", "send"}, {"tool", "prepare_diagnostics"}}, "yes", nullptr, false},
      {Json{{"kind", "pick"}, {"tool", "pick_file"}}, "/any/path", nullptr, true},
      {Json{{"kind", "choice"}, {"options", {{{"id", "a"}}}}}, "skip", nullptr, true},
      {Json{{"kind", "choice"}, {"options", {{{"id", "a"}}}}, {"allow_other", true}}, "other", std::string(300, 't'), true},
      {Json{{"kind", "choice"}, {"options", {{{"id", "a"}}}}, {"allow_other", true}}, "other", std::string(301, 't'), false},
      {Json{{"kind", "choice"}, {"options", {{{"id", "a"}}}}, {"allow_other", true}}, "other", nullptr, false},
  };
  for (const auto& c : cases) {
    Json got;
    // ask blocks until the card is answered, so it needs its own thread. The test reads got only
    // after join, which makes the plain variable free of a race.
    std::thread tool([&] { got = s->ctx->ask(c.card); });
    const Json v = wait_view(s, [](const Json& v) { return v["state"] == "waiting"; });
    const std::string code = code_of([&] { reg_->answer(s->id, "pj1", v["card"]["id"], c.answer, c.text); });
    EXPECT_EQ(code.empty(), c.accepted) << c.card << " " << c.answer << " " << code;
    // A refused answer leaves the card on show and the asking thread blocked, so a valid one must
    // follow or join would wait. Choice cards take "skip"; the other kinds take "no".
    if (!c.accepted) reg_->answer(s->id, "pj1", v["card"]["id"], c.card["kind"] == "choice" ? "skip" : "no");
    tool.join();
    if (c.accepted) {EXPECT_EQ(got["answer"], c.answer);}
    // The state must be back to "running" before the next round, or wait_view could return the old
    // card.
    EXPECT_EQ(reg_->get(s->id, "pj1")["state"], "running");
  }
  // A card of unknown kind is answered at once on the calling thread, without ever being shown, so
  // no helper thread is needed.
  EXPECT_EQ(s->ctx->ask(Json{{"kind", "toast"}}), (Json{{"answer", "cancelled"}}));
  // Cancelling before the gate opens means the held request can return only into an already
  // cancelled session, which fixes the outcome.
  reg_->cancel(s->id, "pj1");
  model_.open_gate();
  ASSERT_TRUE(reg_->wait_done(s, 120));
  EXPECT_EQ(reg_->get(s->id, "pj1")["outcome"], "cancelled");
}

TEST_F(Sessions, ACardWaitsForTheUserWithoutCountingAsAStallUntilItTimesOut) {
  model_.close_gate();
  auto s = reg_->start(builtin());
  reg_->activity(s, "propose_fix", "start", "");
  Json got;
  std::thread tool([&] { got = s->ctx->ask(Json{{"kind", "approve"}, {"tool", "propose_fix"}}); });
  wait_view(s, [](const Json& v) { return v["state"] == "waiting"; });
  // 590 s is far beyond the 120 s idle limit but still within the card's own 600 s, so a stall
  // reported here would mean that the wait for the user was counted.
  clock_ = clock_ + 590;
  reg_->watch_tick(s);
  EXPECT_TRUE(reg_->get(s->id, "pj1")["stalled"].is_null());
  EXPECT_FALSE(s->cancel.is_set());
  clock_ = clock_ + 11;  // past the 600 s a card waits
  tool.join();
  EXPECT_EQ(got, (Json{{"answer", "timeout"}}));
  // A card that times out ends only the question: the tool gets "timeout" and the session works
  // on.
  EXPECT_EQ(reg_->get(s->id, "pj1")["state"], "running");
  reg_->activity(s, "propose_fix", "end", "");
  // Lets the held request return, since the teardown waits for this session's threads.
  model_.open_gate();
}

TEST_F(Sessions, TheStallWatchNamesTheStallAndEndsASessionThatStaysStuck) {
  model_.close_gate();
  auto s = reg_->start(builtin());
  // Just past STALL_IDLE (120 s): the stall is shown to the user, but the session is not yet
  // cancelled.
  clock_ = clock_ + 121;
  reg_->watch_tick(s);
  EXPECT_EQ(reg_->get(s->id, "pj1")["stalled"], (Json{{"reason", "stalled"}, {"detail", ""}}));
  EXPECT_FALSE(s->cancel.is_set());
  // The second limit counts from the moment the stall was noticed: noticed at 1121, the clock now
  // reads 1422, which is 301 s later and past STALL_HARD (300 s).
  clock_ = clock_ + 301;
  reg_->watch_tick(s);
  EXPECT_TRUE(s->cancel.is_set());
  model_.open_gate();
  ASSERT_TRUE(reg_->wait_done(s, 120));
  const Json v = reg_->get(s->id, "pj1");
  EXPECT_EQ((std::pair{v["outcome"], v["reason"]}), (std::pair{Json("failed"), Json("stalled")}));
  std::vector<std::string> events;
  for (const auto& l : audit_lines())
    if (l["tool"] == "_session") events.push_back(l["result"]["summary"]);
  // The exact list shows that a stall is audited once when it appears and once when it ends the
  // session, not at every tick.
  EXPECT_EQ(events, (std::vector<std::string>{"the repair AI looks stuck", "stopped automatically after being stuck"}));
}

TEST_F(Sessions, ARelayedCallThatNeverArrivesShowsAndClearsItsStallAndTheBudgetEndsTheProgram) {
  // The program only sleeps and never calls back, so the test supplies both the relay events and
  // the tool calls in its place.
  auto s = reg_->start(program("sleep 600"));
  EXPECT_EQ(s->token.size(), 43u);
  reg_->cli_event(s, "mcp_begin", "pick_file");
  // One second past DELIVER_WAIT (20 s): the program announced a call to pick_file, but the engine
  // has not received it.
  clock_ = clock_ + 21;
  reg_->watch_tick(s);
  EXPECT_EQ(reg_->get(s->id, "pj1")["stalled"], (Json{{"reason", "cli_tool_not_delivered"}, {"detail", "pick_file"}}));
  // The arrival of the call settles the announcement even though the tool itself reports an error;
  // the stall clears at the next tick.
  const Json r = reg_->call_tool(s->id, Json(s->token), "pick_file", Json::object());
  EXPECT_EQ(r["is_error"], true);
  // A wrong token throws, while an unknown tool name gives an ordinary error result that the
  // program's model can read and react to.
  EXPECT_EQ(code_of([&] { reg_->call_tool(s->id, Json("wrong"), "pick_file", Json::object()); }),
            "fix_tool_forbidden/403");
  EXPECT_EQ(reg_->call_tool(s->id, Json(s->token), "nope", Json::object()),
            (Json{{"content", "Unknown tool."}, {"is_error", true}}));
  reg_->watch_tick(s);
  EXPECT_TRUE(reg_->get(s->id, "pj1")["stalled"].is_null());
  // The clock is now 1821 s after the start. That is also far past the idle limit, yet the reason
  // must be "budget", not "stalled".
  clock_ = clock_ + 1800;
  reg_->watch_tick(s);
  ASSERT_TRUE(reg_->wait_done(s, 120));
  const Json v = reg_->get(s->id, "pj1");
  EXPECT_EQ((std::pair{v["outcome"], v["reason"]}), (std::pair{Json("failed"), Json("budget")}));
  EXPECT_FALSE(reg_->token_valid(s->id, Json(s->token)));  // a settled session's token fails like a wrong one
}

TEST_F(Sessions, TheCodingAgentDriverSettlesByHowTheProgramEnded) {
  struct Case {
    std::string script, reason;
  } cases[] = {
      {"exit 0", "cli_no_tools"},
      {"echo 'Error: 401 Unauthorized: invalid api key' >&2; exit 1", "cli_exit"},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto a = program(c.script, "psess-" + std::to_string(++n));
    // Without background work, start returns only when the session has settled, so the view can be
    // read without waiting.
    a.background = false;
    auto s = reg_->start(std::move(a));
    const Json v = reg_->get(s->id, "pj1");
    EXPECT_EQ((std::pair{v["outcome"], v["reason"]}), (std::pair{Json("failed"), Json(c.reason)})) << c.script;
    if (c.reason == "cli_exit") {EXPECT_EQ(s->stderr_category.value_or(""), "auth");}
  }
  auto a = args("psess-9");
  // A builder that throws does not make start throw: the session exists and settles as failed,
  // with the exception's text sorted into a category.
  a.cli = [](const std::string&, const std::string&, const std::string&) -> fixdrivers::CliLaunch {
    throw std::runtime_error("ai_agent_not_installed");
  };
  a.background = false;
  auto s = reg_->start(std::move(a));
  EXPECT_EQ(reg_->get(s->id, "pj1")["reason"], "cli_start");
  EXPECT_EQ(s->stderr_category.value_or(""), "not_installed");
  bool saw = false;
  for (const auto& l : audit_lines())
    saw = saw || (l["tool"] == "_session" && l["result"]["code"] == "cli_no_tools");
  EXPECT_TRUE(saw);
}

TEST_F(Sessions, TheRegistryKeepsTheLastEightSessions) {
  std::vector<std::string> ids;
  // Nine sessions, one more than KEEP_SESSIONS. Each has settled before the next starts, so none
  // is refused as busy, and the oldest one is dropped.
  for (int i = 0; i < 9; ++i) {
    auto a = program("exit 0", "psess-" + std::to_string(i));
    a.background = false;
    ids.push_back(reg_->start(std::move(a))->id);
  }
  EXPECT_EQ(code_of([&] { reg_->get(ids[0], "pj1"); }), "fix_not_found/404");
  EXPECT_EQ(reg_->ids_for("pj1").size(), 8u);
  EXPECT_TRUE(reg_->ids_for("pj2").empty());
}

TEST(FixDrivers, LanguageRulePromptAndProgressDetail) {
  // The tag is matched after trimming, without regard to case and with "_" or "-" before the
  // region. "zhx" and "eng" below show that a mere prefix is not enough.
  for (const Json& zh : {Json("zh-CN"), Json(" ZH_tw "), Json("zh")})
    EXPECT_NE(fixdrivers::language_rule(zh).find("Simplified Chinese"), std::string::npos) << zh;
  // An English page gets English back, whatever language the report's
  // messages are in.
  for (const Json& en : {Json("en-US"), Json(" EN_gb "), Json("en")}) {
    EXPECT_NE(fixdrivers::language_rule(en).find("The user's interface is in English."), std::string::npos) << en;
    EXPECT_NE(fixdrivers::language_rule(en).find("in Chinese: say what they mean in English"), std::string::npos) << en;
  }
  for (const Json& other : {Json("de-DE"), Json(5), Json(nullptr), Json("zhx"), Json("eng")})
    EXPECT_EQ(fixdrivers::language_rule(other), "") << other;
  const std::string base = fixdrivers::cli_prompt(fixdrivers::first_message("plot.py", std::string()), "");
  // The space left under the limit, counted in code points rather than bytes. A report of exactly
  // this length must pass whole; one character more triggers the cut and the truncation line,
  // which is added on top of the 12000 kept.
  const size_t room = fixdrivers::CLI_PROMPT_MAX - core::utf8_code_points(base);
  EXPECT_EQ(fixdrivers::cli_prompt(fixdrivers::first_message("plot.py", std::string(room, 'r')), ""),
            base + std::string(room, 'r'));
  const std::string cut = fixdrivers::cli_prompt(fixdrivers::first_message("plot.py", std::string(room + 1, 'r')), "");
  EXPECT_EQ(cut, core::utf8_prefix(base + std::string(room + 1, 'r'), 12000) + "\n" + fixdrivers::TRUNCATION_LINE);
  // Only the first four of the five packages are listed.
  EXPECT_EQ(fixdrivers::activity_detail(Json{{"packages", {"numpy", "scipy", "pandas", "xarray", "dask"}}}),
            "numpy, scipy, pandas, xarray");
  // A blank value counts as absent, so the next known field is used.
  EXPECT_EQ(fixdrivers::activity_detail(Json{{"package", "  "}, {"module", "colorcet"}}), "colorcet");
  // Command text is never shown as progress detail, so a call with only that field gives an empty
  // one.
  EXPECT_EQ(fixdrivers::activity_detail(Json{{"command", "curl http://x"}}), "");
  EXPECT_EQ(fixdrivers::activity_detail(Json{{"name", std::string(80, 'n')}}).size(), 60u);
}

}  // namespace
