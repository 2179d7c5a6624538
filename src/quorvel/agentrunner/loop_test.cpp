/*
 * Checks the agent loop, its token estimates and its two model objects with GoogleTest. The loop
 * tests queue turns or failures in a scripted model, pass it with a fake toolset to `loop::run`,
 * and then read two records: the events the run emitted and the histories the model was sent. The
 * HttpModel tests send requests to local servers while a replaced wait function records each delay
 * instead of sleeping, so back-off is checked as numbers. The remaining tests call the estimate,
 * compaction and demo-script functions directly on small histories built by hand.
 */
#include "quorvel/agentrunner/loop.h"

#include "core/strutil.h"
#include "core/testtemp.h"
#include "quorvel/agentrunner/testmodels.h"
#include "quorvel/base/httpsclient.h"

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <thread>

namespace quorvel {
namespace {

using core::Json;
using loop::CancelEvent;
using wires::Msg;
using wires::RunnerFailure;
using wires::ToolCall;
using wires::ToolResult;
using wires::Turn;

// ------------------------------------------------------------ fakes

// A model that plays a queue of turns or failures and keeps what it saw.
class ScriptedModel : public loop::Model {
 public:
  // One scripted outcome. `reply` fills `turn` and `fail` fills `failure`, so one of the two is
  // set, and `complete` may dereference `turn` once it has found no failure.
  struct Step {
    std::optional<Turn> turn;
    std::optional<RunnerFailure> failure;
  };
  void reply(Turn t) { steps.push_back(Step{std::move(t), std::nullopt}); }
  void fail(RunnerFailure f) { steps.push_back(Step{std::nullopt, std::move(f)}); }
  // Records the request before it looks at the queue, so a request beyond the end of the script is
  // recorded too. `systems[i]` and `histories[i]` are copies of what request i, counted from 0,
  // was given, unaffected by later changes to the loop's history. `tool_names` is cleared each
  // time and describes the latest request.
  Turn complete(const std::string& system, const std::vector<wires::ToolSpec>& tools, const std::vector<Msg>& history,
                int64_t, const CancelEvent&, double) override {
    systems.push_back(system);
    histories.push_back(history);
    tool_names.clear();
    for (const auto& t : tools) tool_names.push_back(t.name);
    // Calling front() on an empty deque is undefined, so a run that asks for more replies than
    // were scripted gets a failure with a detail of its own instead.
    if (steps.empty()) throw RunnerFailure("network", "script_over");
    Step s = steps.front();
    steps.pop_front();
    if (s.failure) throw *s.failure;
    return *s.turn;
  }
  std::deque<Step> steps;
  std::vector<std::string> systems;
  std::vector<std::vector<Msg>> histories;
  std::vector<std::string> tool_names;
};

// Builds a reply as a wire would deliver it. The default usage is 10 input, 5 output and 0 cached
// tokens, marked as reported. Pass `stop` to get a reply whose stop reason does not follow from
// its calls, such as "max_tokens" for a cut reply that still carries a call.
Turn loop_turn(const std::string& text, std::vector<ToolCall> calls = {}, std::string stop = "",
               wires::Usage usage = {10, 5, 0, true}) {
  Turn t;
  t.text = text;
  t.tool_calls = std::move(calls);
  // Looks at `t.tool_calls` and not at `calls`, which was moved from just above. Without an
  // explicit stop, a reply with calls stops as "tool_use" and one without as "end".
  t.stop = stop.empty() ? (t.tool_calls.empty() ? "end" : "tool_use") : stop;
  t.usage = usage;
  return t;
}

ToolCall loop_call(const std::string& id, const std::string& name, Json args = Json::object()) {
  return ToolCall{id, name, std::move(args)};
}

// A toolset of three tools: `ok` succeeds, `bad` fails with code `nope`,
// `done` completes the run with a text; `slow` sets the cancel event.
class FakeToolset : public tools::TaskToolset {
 public:
  std::string task_type() const override { return "fake"; }
  tools::Limits default_limits() const override { return limits; }
  // The budget is the same `limits` object as the defaults, so a test sets one field of it and the
  // run works with that value.
  tools::Limits budget(const tools::RunEnvelope&) const override { return limits; }
  // Both refusals are thrown before a tool is built. `refuse_code` is tested first and wins when
  // both switches are on.
  std::vector<tools::Tool> tools(const tools::RunEnvelope&) const override {
    if (refuse_code) throw tools::BadEnvelope(*refuse_code);
    if (refuse_plain) throw std::invalid_argument("no");
    // All six tools share this schema. `path` is the one required key, so a call without it can be
    // told what is missing, and `x` has no type on purpose: the argument hint must still find a
    // word for it.
    auto schema = Json{{"type", "object"},
                       {"properties", {{"path", {{"type", "string"}}}, {"n", {{"type", "integer"}}}, {"x", Json::object()}}},
                       {"required", {"path"}},
                       {"additionalProperties", false}};
    std::vector<tools::Tool> t;
    t.push_back(tools::Tool{"ok", "d", schema, [](const Json&) {
                              ToolResult r;
                              r.content = "fine";
                              r.summary = "fine";
                              // This is what turns `changed` true in the done event. A test that
                              // expects `changed` to be false thereby proves that no `ok` call
                              // ran.
                              r.mutated = true;
                              return r;
                            }});
    t.push_back(tools::Tool{"bad", "d", schema, [](const Json&) { return tools::error_result("nope", "No."); }});
    // Rejects its arguments whatever they are, so the text the loop adds to a `bad_arguments`
    // result can be checked without real validation in the tool.
    t.push_back(tools::Tool{"args", "d", schema,
                            [](const Json&) { return tools::error_result("bad_arguments", "Wrong."); }});
    t.push_back(tools::Tool{"done", "d", schema, [](const Json&) {
                              ToolResult r;
                              r.completed = true;
                              r.completion_text = "All done.";
                              return r;
                            }});
    // Throws a type that is neither a tool result nor a RunnerFailure, to show that a crash inside
    // a tool stays inside the run.
    t.push_back(tools::Tool{"boom", "d", schema, [](const Json&) -> ToolResult { throw std::out_of_range("x"); }});
    // The tool captures this copy of the pointer, not `this`, so `cancel` has to be set before
    // `tools()` is called and the event has to outlive the run.
    const CancelEvent* c = cancel;
    t.push_back(tools::Tool{"slow", "d", schema, [c](const Json&) {
                              const_cast<CancelEvent*>(c)->set();
                              ToolResult r;
                              r.summary = "slow";
                              return r;
                            }});
    return t;
  }
  std::string system_prompt(const tools::RunEnvelope&) const override { return "SYSTEM"; }
  std::string first_message(const tools::RunEnvelope&) const override { return "FIRST"; }
  std::string budget_hint() const override { return hint; }
  std::string truncation_hint() const override { return "TRUNC-HINT"; }
  tools::Limits limits;
  std::optional<std::string> refuse_code;
  bool refuse_plain = false;
  std::string hint;
  const CancelEvent* cancel = nullptr;
};

struct LoopRun {
  loop::RunResult result;
  std::vector<Json> events;
  std::vector<std::string> types() const {
    std::vector<std::string> t;
    for (const auto& e : events) t.push_back(e["type"]);
    return t;
  }
  // Rests on the promise of `run` that a done event is always emitted and is the last one; on an
  // empty list back() would be undefined.
  const Json& done() const { return events.back(); }
};

// Gives each run a fresh envelope and gathers its events in the order of emission. The toolset and
// the model belong to the caller, so a model's unused replies and recorded histories carry over
// when it is used for a second run.
LoopRun loop_go(loop::Model& model, FakeToolset& ts, const CancelEvent* cancel = nullptr) {
  LoopRun r;
  tools::RunEnvelope env;
  r.result = loop::run(model, ts, env, [&](const Json& e) { r.events.push_back(e); }, cancel);
  return r;
}

// ------------------------------------------------------------ the run

TEST(Loop, AFinalReplyCompletesAfterOneUsageAndOneTextEvent) {
  ScriptedModel m;
  m.reply(loop_turn("Made the title bold."));
  FakeToolset ts;
  auto r = loop_go(m, ts);
  EXPECT_EQ(r.types(), (std::vector<std::string>{"usage", "text", "done"}));
  // The duration differs from run to run, so `ms` is copied from the event itself. The comparison
  // still fails when the key is absent or another key is added.
  EXPECT_EQ(r.events[0], (Json{{"type", "usage"}, {"turn", 1}, {"input_tokens", 10}, {"output_tokens", 5},
                               {"cached_input_tokens", 0}, {"ms", r.events[0]["ms"]}, {"reported", true}}));
  const Json& d = r.done();
  std::vector<std::string> keys;
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  // Pins the order of the keys as well as their names; the order is not alphabetical, so a Json
  // object that sorted its keys would fail here.
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "ok", "reason", "detail", "turns", "changed", "usage", "elapsed_ms",
                                            "ledger_mismatch", "usage_estimated", "compressions", "output_recoveries",
                                            "protocol_recoveries", "recovery_state_releases"}));
  EXPECT_EQ(d["reason"], "completed");
  EXPECT_EQ(d["ok"], true);
  EXPECT_EQ(d["usage"], (Json{{"input_tokens", 10}, {"output_tokens", 5}, {"cached_input_tokens", 0}}));
  EXPECT_TRUE(r.result.ok);
  // The system prompt carries the recovery guidance after two line breaks.
  EXPECT_EQ(m.systems[0], std::string("SYSTEM\n\n") + loop::RECOVERY_GUIDANCE);
  EXPECT_EQ(m.histories[0][0].text, "FIRST");
}

// A toolset may refuse in two ways. An ordinary exception ends the run with the detail
// "bad_target", while a BadEnvelope passes on its own code. Both come before the first request, so
// the empty model is never asked and the turn count stays 0.
TEST(Loop, ARefusedEnvelopeEndsBeforeAnyModelRequest) {
  ScriptedModel m;
  FakeToolset ts;
  ts.refuse_plain = true;
  auto r = loop_go(m, ts);
  EXPECT_EQ(r.types(), (std::vector<std::string>{"done"}));
  EXPECT_EQ(r.done()["reason"], "internal");
  EXPECT_EQ(r.done()["detail"], "bad_target");
  EXPECT_EQ(r.done()["turns"], 0);
  EXPECT_TRUE(m.histories.empty());
  ts.refuse_plain = false;
  ts.refuse_code = "bad_output";
  EXPECT_EQ(loop_go(m, ts).done()["detail"], "bad_output");
}

// Counted through: calls 1 and 2 bring the streak to 2, call 3 succeeds and clears it, call 4
// makes it 1. Call 5 has the other path and starts again at 1, and calls 6 and 7 bring it to 3,
// which ends the run in turn 5 after seven tool events. A streak therefore needs the same tool,
// arguments and error code, and it spans turns.
TEST(Loop, TheSameToolErrorThreeTimesEndsTheRunAndASuccessResetsTheCount) {
  ScriptedModel m;
  Json args{{"path", "a"}};
  m.reply(loop_turn("", {loop_call("1", "bad", args), loop_call("2", "bad", args)}));
  m.reply(loop_turn("", {loop_call("3", "ok", args)}));
  m.reply(loop_turn("", {loop_call("4", "bad", args)}));
  m.reply(loop_turn("", {loop_call("5", "bad", Json{{"path", "b"}})}));  // other arguments: a new streak
  m.reply(loop_turn("", {loop_call("6", "bad", Json{{"path", "b"}}), loop_call("7", "bad", Json{{"path", "b"}})}));
  FakeToolset ts;
  auto r = loop_go(m, ts);
  EXPECT_EQ(r.done()["reason"], "tool_error_loop");
  EXPECT_EQ(r.done()["detail"], "nope");
  EXPECT_EQ(r.done()["turns"], 5);
  EXPECT_EQ(r.done()["changed"], true);
  int tool_events = 0;
  for (const auto& e : r.events)
    if (e["type"] == "tool") ++tool_events;
  EXPECT_EQ(tool_events, 7);
}

// Three cut replies in a row: the first two are answered with feedback and counted as recoveries,
// the third ends the run. Each carries an `ok` call, which would set `changed` if it were run.
TEST(Loop, CutRepliesAreAnsweredWithFeedbackUntilTheLimit) {
  ScriptedModel m;
  for (int i = 0; i < 3; ++i) m.reply(loop_turn("partial", {loop_call("c", "ok", {{"path", "a"}})}, "max_tokens"));
  FakeToolset ts;
  auto r = loop_go(m, ts);
  EXPECT_EQ(r.done()["reason"], "budget");
  EXPECT_EQ(r.done()["detail"], "output_truncated");
  EXPECT_EQ(r.done()["output_recoveries"], 2);
  EXPECT_EQ(r.done()["changed"], false);  // no call of a cut reply runs
  for (const auto& e : r.events) EXPECT_NE(e["type"], "text");
  const auto& h = m.histories[1];
  // The second request holds the first message and the feedback.
  ASSERT_EQ(h.size(), 2u);  // the cut reply itself is not kept
  EXPECT_EQ(h[1].text, std::string(loop::TRUNCATION_FEEDBACK) + "TRUNC-HINT");
}

// Two calls with one id cannot be matched to their results, so neither is run, even though both
// are valid otherwise. The model is told so twice, and the third such reply ends the run.
TEST(Loop, BrokenCallIdentitiesRunNothingAndEndTheRunOnTheThirdTime) {
  ScriptedModel m;
  for (int i = 0; i < 3; ++i)
    m.reply(loop_turn("text", {loop_call("dup", "ok", {{"path", "a"}}), loop_call("dup", "ok", {{"path", "b"}})}));
  FakeToolset ts;
  auto r = loop_go(m, ts);
  EXPECT_EQ(r.done()["reason"], "network");
  EXPECT_EQ(r.done()["detail"], "duplicate_tool_call_id");
  EXPECT_EQ(r.done()["protocol_recoveries"], 2);
  EXPECT_EQ(r.done()["changed"], false);
  EXPECT_EQ(m.histories[1].back().text, loop::IDENTITY_NOTICE);
  ScriptedModel blank;
  // An id of nothing but a space counts as broken too. One good reply afterwards is enough for the
  // run to complete, with the single recovery still reported.
  blank.reply(loop_turn("", {loop_call(" ", "ok", {{"path", "a"}})}));
  blank.reply(loop_turn("Done."));
  auto b = loop_go(blank, ts);
  EXPECT_EQ(b.done()["reason"], "completed");
  EXPECT_EQ(b.done()["protocol_recoveries"], 1);
}

// The stop value the wire saw becomes the end of the detail, here "none" in "bad_stop_none". The
// reply's text is not emitted, but its usage is counted first.
TEST(Loop, AReplyWithoutCallsAndAnOddStopIsANetworkFailure) {
  ScriptedModel m;
  Turn t = loop_turn("hm", {}, "other");
  t.stop_value = "none";
  m.reply(t);
  FakeToolset ts;
  auto r = loop_go(m, ts);
  EXPECT_EQ(r.done()["detail"], "bad_stop_none");
  EXPECT_EQ(r.types(), (std::vector<std::string>{"usage", "done"}));
}

// With a limit of 100, a final reply at 90 + 11 = 101 is over and its text is withheld, while 90 +
// 10 = 100 still completes. The same 100 with a tool call ends the run, since going on would need
// another request and no tokens are left.
TEST(Loop, TheTokenLimitEndsARunUnlessTheFinalReplyLandsExactlyOnIt) {
  FakeToolset ts;
  ts.limits.max_total_tokens = 100;
  ScriptedModel over;
  over.reply(loop_turn("too much", {}, "", {90, 11, 0, true}));
  auto r = loop_go(over, ts);
  EXPECT_EQ(r.done()["reason"], "budget");
  EXPECT_EQ(r.done()["detail"], "tokens");
  EXPECT_EQ(r.types(), (std::vector<std::string>{"usage", "done"}));
  ScriptedModel exact;
  exact.reply(loop_turn("just right", {}, "", {90, 10, 0, true}));
  EXPECT_EQ(loop_go(exact, ts).done()["reason"], "completed");
  ScriptedModel calls;
  calls.reply(loop_turn("", {loop_call("1", "ok", {{"path", "a"}})}, "", {90, 10, 0, true}));
  EXPECT_EQ(loop_go(calls, ts).done()["detail"], "tokens");
}

// A failure can carry usage. It is then booked like a turn, with a usage event marked `ok` false,
// so the totals include the 40 input tokens spent on the refusal.
TEST(Loop, ARefusalAfterConsumingTokensIsCountedThenEnds) {
  ScriptedModel m;
  m.fail(RunnerFailure("refused", "refusal", false, wires::Usage{40, 3, 0, true}));
  FakeToolset ts;
  auto r = loop_go(m, ts);
  EXPECT_EQ(r.types(), (std::vector<std::string>{"usage", "done"}));
  EXPECT_EQ(r.events[0]["ok"], false);
  EXPECT_EQ(r.done()["reason"], "refused");
  EXPECT_EQ(r.done()["turns"], 1);
  EXPECT_EQ(r.done()["usage"]["input_tokens"], 40);
}

// When the model reports no usage, the zeros in the reply are not believed: 300 ASCII characters
// of output count as 300 / 3 = 100 tokens, and the input is estimated as at least 1. Otherwise
// such a model could run on without ever reaching the token limit.
TEST(Loop, UnreportedUsageIsEstimatedAndNeverLetsTheBudgetLapse) {
  ScriptedModel m;
  m.reply(loop_turn(std::string(300, 'a'), {}, "", {0, 0, 0, false}));
  FakeToolset ts;
  auto r = loop_go(m, ts);
  EXPECT_EQ(r.done()["usage_estimated"], true);
  EXPECT_EQ(r.events[0]["reported"], false);
  EXPECT_GE(r.events[0]["input_tokens"].get<int64_t>(), 1);
  EXPECT_EQ(r.events[0]["output_tokens"], 100);
  EXPECT_EQ(r.events[0]["cached_input_tokens"], 0);
}

// Seven tool turns and a final reply use exactly the 8 turns allowed. Half is 4 and three quarters
// is 6, so both marks are passed before the eighth request, and the history of that request is
// searched for the notices.
TEST(Loop, BudgetNoticesComeOnceAtHalfAndOnceAtThreeQuarters) {
  ScriptedModel m;
  for (int i = 0; i < 7; ++i) m.reply(loop_turn("", {loop_call(std::to_string(i), "ok", {{"path", "a"}})}));
  m.reply(loop_turn("end"));
  FakeToolset ts;
  ts.hint = "HINT";
  ts.limits.max_turns = 8;
  auto r = loop_go(m, ts);
  EXPECT_EQ(r.done()["reason"], "completed");
  int notices = 0;
  for (const auto& msg : m.histories.back())
    if (msg.role == "user" && core::starts_with(msg.text, "Quorvel runtime budget: ")) {
      ++notices;
      EXPECT_TRUE(core::ends_with(msg.text, " seconds remain. HINT"));
    }
  EXPECT_EQ(notices, 2);
}

// The completing call ends the batch: call 2 leaves no tool event and no second request is made.
// The tool's completion text takes the place of a final reply.
TEST(Loop, AFinishingToolEndsTheRunWithItsText) {
  ScriptedModel m;
  m.reply(loop_turn("", {loop_call("1", "done", {{"path", "a"}}), loop_call("2", "ok", {{"path", "a"}})}));
  FakeToolset ts;
  auto r = loop_go(m, ts);
  EXPECT_EQ(r.types(), (std::vector<std::string>{"usage", "tool", "text", "done"}));
  EXPECT_EQ(r.events[2]["text"], "All done.");
  EXPECT_EQ(r.done()["reason"], "completed");
  EXPECT_EQ(m.histories.size(), 1u);
}

// The `slow` tool sets the event while it runs. Its own result is still reported, then the cancel
// is noticed before call 2 starts.
TEST(Loop, ACancelDuringAToolCallEndsAfterThatCallsEvent) {
  CancelEvent cancel;
  ScriptedModel m;
  m.reply(loop_turn("", {loop_call("1", "slow", {{"path", "a"}}), loop_call("2", "ok", {{"path", "a"}})}));
  FakeToolset ts;
  ts.cancel = &cancel;
  auto r = loop_go(m, ts, &cancel);
  EXPECT_EQ(r.types(), (std::vector<std::string>{"usage", "tool", "done"}));
  EXPECT_EQ(r.done()["reason"], "cancelled");
  EXPECT_EQ(r.done()["ok"], false);
}

// Four ways for a call to fail in one reply: an unknown name, arguments that could not be parsed
// (nullopt), arguments the tool rejects, and an exception. Each must yield a result under its own
// call id, in call order, and the run goes on to the next request.
TEST(Loop, UnknownToolsBadArgumentsAndCrashesBecomeResults) {
  ScriptedModel m;
  m.reply(loop_turn("", {loop_call("1", "nosuch"), ToolCall{"2", "ok", std::nullopt}, loop_call("3", "args", {{"n", 1}}),
                         loop_call("4", "boom", {{"path", "a"}})}));
  m.reply(loop_turn("ok"));
  FakeToolset ts;
  auto r = loop_go(m, ts);
  EXPECT_EQ(r.done()["reason"], "completed");
  // The event says "unknown" in place of the name the model made up, while the result sent back to
  // the model keeps "nosuch".
  EXPECT_EQ(r.events[1]["name"], "unknown");
  EXPECT_EQ(r.events[1]["summary"], "error: unknown_tool");
  const auto& results = m.histories[1].back().results;
  ASSERT_EQ(results.size(), 4u);
  // The names are listed alphabetically, not in the order in which the toolset returns them.
  EXPECT_EQ(results[0].content, "Unknown tool. Available tools: args, bad, boom, done, ok, slow.");
  EXPECT_EQ(results[0].name, "nosuch");
  // The keys follow the order of the schema's properties, and `x`, which has no type there, is
  // shown as "value".
  const std::string hint_tail =
      "Accepted keys and types: {\"path\": \"string\", \"n\": \"integer\", \"x\": \"value\"}. Use these exact "
      "parameter names and actual values; do not rename keys. Resend one corrected call. This rejected call made no "
      "changes.";
  EXPECT_EQ(results[1].content, "Tool arguments were not a valid JSON object. Missing required keys: path. " + hint_tail);
  EXPECT_EQ(results[1].code, "bad_arguments");
  EXPECT_EQ(results[2].content, "Wrong. Missing required keys: path. " + hint_tail);
  EXPECT_EQ(results[3].code, "tool_crashed");
  // The content names the exception's type but not its message, which was "x".
  EXPECT_EQ(results[3].content, "The tool failed unexpectedly (out_of_range).");
  EXPECT_EQ(results[3].call_id, "4");
}

TEST(Loop, TheTurnLimitAndTheClockEndARun) {
  ScriptedModel m;
  for (int i = 0; i < 3; ++i) m.reply(loop_turn("", {loop_call(std::to_string(i), "ok", {{"path", "a"}})}));
  FakeToolset ts;
  ts.limits.max_turns = 2;
  EXPECT_EQ(loop_go(m, ts).done()["reason"], "max_turns");
  ScriptedModel late;
  FakeToolset past;
  // A negative time limit puts the deadline before the start, so the run ends with no turn. The
  // model's queue is empty, so a request would show up as "script_over" instead of "time".
  past.limits.max_seconds = -1;
  auto r = loop_go(late, past);
  EXPECT_EQ(r.done()["detail"], "time");
  EXPECT_EQ(r.done()["turns"], 0);
}

// ------------------------------------------------------------ estimates

TEST(Loop, TheEstimateCountsAsciiByThreesAndOtherCharactersOneEach) {
  // The ASCII share is rounded down: 8 / 3 gives 2.
  EXPECT_EQ(loop::estimate_text("abcdefgh"), 2);
  // Two characters of three bytes each count 1 apiece, and "ab" adds 2 / 3 = 0. The literal is
  // split because `a` and `b` are hex digits and would otherwise be read as part of the escape
  // before them.
  EXPECT_EQ(loop::estimate_text("\xE5\x9B\xBE\xE5\x9B\xBE" "ab"), 2);
  EXPECT_EQ(loop::estimate_text("\xF0\x9F\x98\x80"), 1);
  // 3000 / 3 = 1000, plus 1 for the two-byte character at the end.
  EXPECT_EQ(loop::estimate_text(std::string(3000, 'x') + "\xC3\xA9"), 1001);
  std::vector<Msg> h{wires::user_msg("abcdef")};
  Msg a;
  a.role = "assistant";
  a.turn = loop_turn("xyz", {ToolCall{"1", "t", std::nullopt}});
  h.push_back(a);
  Msg t;
  t.role = "tool";
  ToolResult r;
  r.content = "123456789";
  r.images.push_back(media::Image{"image/png", "", "", 4096, 0});
  t.results.push_back(r);
  h.push_back(t);
  // system 1 + tool (2 + schema text) + 2 + 1 + "{}" 0 + 3 + 4096
  std::vector<wires::ToolSpec> specs{wires::ToolSpec{"t", "abcdef", Json::object()}};
  // Each text is rounded down by itself. Taken together the 31 ASCII characters would give 10,
  // while the separate parts add up to 9. Missing call arguments count as "{}", and the image adds
  // its own figure of 4096 unchanged.
  EXPECT_EQ(loop::estimate_tokens("abc", specs, h), 1 + 2 + 0 + 2 + 1 + 0 + 3 + 4096);
}

// Of three batches the two older ones are compacted, and in each of them one result changes, which
// makes 2. `same` does not count because its compact text equals its content, and `never` has no
// compact text and is kept whole. The images go together with the long text. A second pass finds
// nothing left to shorten and returns 0.
TEST(Loop, CompactionSparesTheNewestBatch) {
  std::vector<Msg> h{wires::user_msg("first")};
  for (int i = 0; i < 3; ++i) {
    Msg t;
    t.role = "tool";
    ToolResult r;
    r.content = "long text " + std::to_string(i);
    r.compact = "[short " + std::to_string(i) + "]";
    r.images.push_back(media::Image{"image/png", "AA", "", 4096, 1});
    ToolResult same;
    same.content = "x";
    same.compact = "x";
    ToolResult never;
    never.content = "keep";
    t.results = {r, same, never};
    h.push_back(t);
  }
  EXPECT_EQ(loop::compress(h), 2);
  EXPECT_EQ(h[1].results[0].content, "[short 0]");
  EXPECT_TRUE(h[1].results[0].images.empty());
  EXPECT_EQ(h[1].results[2].content, "keep");
  EXPECT_EQ(h[3].results[0].content, "long text 2");
  EXPECT_EQ(loop::compress(h), 0);
}

// ------------------------------------------------------------ HttpModel

struct LoopHttp {
  std::shared_ptr<loop::HttpModel> model;
  std::vector<double> waits;
};

// An HttpModel on the "anthropic" wire with the default 4 attempts and a back-off base of 1
// second, which is where the delays 1, 2 and 4 in the tests come from. Requests still go over a
// real local connection.
LoopHttp loop_http(const std::string& base, double timeout = 60) {
  LoopHttp h;
  h.model = std::make_shared<loop::HttpModel>(wires::WIRES().at("anthropic"), base, "sk-test-0000-1111", "claude-x",
                                              std::nullopt, "none", timeout);
  auto* waits = &h.waits;
  // Returns at once, so a delay of 30 seconds costs the test no time. The result keeps its
  // meaning: true tells the model that the run was cancelled during the wait.
  h.model->wait = [waits](double s, const CancelEvent& c) {
    waits->push_back(s);
    return c.is_set();
  };
  return h;
}

// Makes one `complete` call and folds its outcome into a string, "ok" or "reason/detail", so a
// test can compare both parts at once. `deadline_in` is in seconds from now and is added to the
// monotonic clock, as `complete` expects. Without a `cancel` argument an event that is never set
// is used.
std::string loop_failure(loop::HttpModel& m, double deadline_in = 600, const CancelEvent* cancel = nullptr) {
  CancelEvent none;
  std::vector<Msg> h{wires::user_msg("hi")};
  try {
    m.complete("S", {}, h, 100, cancel ? *cancel : none, core::monotonic_seconds() + deadline_in);
    return "ok";
  } catch (const RunnerFailure& f) {
    return f.reason + "/" + f.detail;
  }
}

TEST(LoopHttpModel, ServerErrorsAreRetriedWithExponentialBackOff) {
  testing::MockModel mock;
  for (int i = 0; i < 3; ++i) mock.queue(testing::Answer{503, "busy"});
  mock.queue(testing::anthropic_body("fine"));
  auto h = loop_http(mock.base());
  EXPECT_EQ(loop_failure(*h.model), "ok");
  EXPECT_EQ(h.waits, (std::vector<double>{1, 2, 4}));
  EXPECT_EQ(mock.count(), 4u);
  EXPECT_EQ(h.model->text(), "HttpModel(anthropic, model='claude-x')");
}

// The mock is expected to give its one queued answer to all four attempts, after which a plain 429
// ends as "rate_limited". With "insufficient_quota" in the body the same status ends after one
// request.
TEST(LoopHttpModel, RateLimitsEndAsQuotaAndQuotaWordsEndAtOnce) {
  testing::MockModel mock;
  mock.queue(testing::Answer{429, "{\"error\":\"slow down\"}"});
  auto h = loop_http(mock.base());
  EXPECT_EQ(loop_failure(*h.model), "quota/rate_limited");
  EXPECT_EQ(h.waits, (std::vector<double>{1, 2, 4}));
  EXPECT_EQ(mock.count(), 4u);
  testing::MockModel broke;
  broke.queue(testing::Answer{429, "{\"error\":{\"type\":\"insufficient_quota\"}}"});
  auto b = loop_http(broke.base());
  EXPECT_EQ(loop_failure(*b.model), "quota/insufficient_quota");
  EXPECT_EQ(broke.count(), 1u);
  EXPECT_TRUE(b.waits.empty());
}

// A wish for 120 seconds is cut to 30, and a date in the past gives 0 in place of the 2 seconds
// the back-off would have chosen. In the second half 30 seconds would overrun a deadline 25
// seconds away, so the call fails at once without waiting or sending again.
TEST(LoopHttpModel, RetryAfterIsHonouredCappedAndBoundedByTheDeadline) {
  testing::MockModel mock;
  mock.queue(testing::Answer{429, "x", "text/plain", {{"Retry-After", "120"}}});
  mock.queue(testing::Answer{429, "x", "text/plain", {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}});
  mock.queue(testing::anthropic_body("ok"));
  auto h = loop_http(mock.base());
  EXPECT_EQ(loop_failure(*h.model), "ok");
  EXPECT_EQ(h.waits, (std::vector<double>{30, 0}));
  testing::MockModel near;
  near.queue(testing::Answer{429, "x", "text/plain", {{"Retry-After", "120"}}});
  auto n = loop_http(near.base());
  EXPECT_EQ(loop_failure(*n.model, 25), "budget/time");
  EXPECT_TRUE(n.waits.empty());
  EXPECT_EQ(near.count(), 1u);
}

TEST(LoopHttpModel, RetryAfterValues) {
  const double now = 1445412480;  // Wed, 21 Oct 2015 07:28:00 GMT
  EXPECT_EQ(loop::retry_after_seconds(" 7 ", now), 7.0);
  EXPECT_EQ(loop::retry_after_seconds("1.5", now), 1.5);
  EXPECT_EQ(loop::retry_after_seconds("Wed, 21 Oct 2015 07:29:00 GMT", now), 60.0);
  EXPECT_EQ(loop::retry_after_seconds("Wednesday, 21-Oct-15 07:28:30 GMT", now), 30.0);
  // 08:28 at +0100 is 07:28 GMT, the same moment as `now`, hence 0.
  EXPECT_EQ(loop::retry_after_seconds("Wed, 21 Oct 2015 08:28:00 +0100", now), 0.0);
  // A valid date in the past means no wait; it is not treated as an unusable value, which would
  // bring the back-off into play.
  EXPECT_EQ(loop::retry_after_seconds("Tue, 20 Oct 2015 07:28:00 GMT", now), 0.0);
  EXPECT_FALSE(loop::retry_after_seconds("Wed Oct 21 07:28:00 2015", now));  // no zone
  // In mail-style dates "-0000" says that the local zone is unknown, so it is handled like a date
  // without a zone.
  EXPECT_FALSE(loop::retry_after_seconds("Wed, 21 Oct 2015 07:28:00 -0000", now));
  EXPECT_FALSE(loop::retry_after_seconds("-5", now));
  // Common number parsers accept "inf" and "nan", so a value that parses must still be checked for
  // being finite.
  EXPECT_FALSE(loop::retry_after_seconds("inf", now));
  EXPECT_FALSE(loop::retry_after_seconds("nan", now));
  EXPECT_FALSE(loop::retry_after_seconds("", now));
  EXPECT_FALSE(loop::retry_after_seconds("soon", now));
  EXPECT_EQ(loop::retry_delay(0, 1.0, std::nullopt), 1.0);
  EXPECT_EQ(loop::retry_delay(2, 1.0, std::nullopt), 4.0);
  // Doubling nine times would give 512 seconds; the 30-second cap applies to the back-off as well
  // as to the header.
  EXPECT_EQ(loop::retry_delay(9, 1.0, std::nullopt), 30.0);
  EXPECT_EQ(loop::retry_delay(0, 1.0, 500.0), 30.0);
}

TEST(LoopHttpModel, StatusesThatAreNotRetried) {
  struct Case {
    testing::Answer answer;
    const char* want;
  } cases[] = {
      {{401, "{}"}, "auth/http_401"},
      {{403, "{}"}, "auth/http_403"},
      {{402, "{}"}, "quota/http_402"},
      {{400, "{\"error\":\"your prompt: secret words\"}"}, "network/http_400"},
      {{404, "{}"}, "network/http_404"},
      {{302, "", "text/plain", {{"Location", "/v1/elsewhere"}}}, "network/redirect"},
      {{200, "<!doctype html><html>login</html>", "text/html"}, "network/html_response"},
      {{200, "  \n<html>", "text/html"}, "network/html_response"},
      {{200, "not json"}, "network/bad_response"},
      {{200, "[1,2]"}, "network/bad_response"},
  };
  // Each case gets its own mock, so a count of 1 proves that there was no retry and, for the 302,
  // that the redirect was not followed. The 400 case also shows that the detail carries the status
  // and none of the body, which may quote the prompt. HTML is recognised even behind leading white
  // space and is kept apart from a body that is not a JSON object.
  for (auto& c : cases) {
    testing::MockModel mock;
    mock.queue(c.answer);
    auto h = loop_http(mock.base());
    EXPECT_EQ(loop_failure(*h.model), c.want) << c.answer.status << " " << c.answer.body;
    EXPECT_EQ(mock.count(), 1u) << c.want;
    EXPECT_TRUE(h.waits.empty());
  }
}

TEST(LoopHttpModel, TransportFailuresAreRetriedButCertificateFailuresAreNot) {
  int closed;
  {
    // The server lives just long enough to be given a port. Once it is destroyed nothing listens
    // there, and connections are refused.
    testing::LocalServer gone;
    closed = gone.port();
  }
  auto h = loop_http("http://127.0.0.1:" + std::to_string(closed));
  EXPECT_EQ(loop_failure(*h.model), "network/ConnectionRefusedError");
  EXPECT_EQ(h.waits.size(), 3u);  // four attempts in all
  auto dir = core::test_temp_dir("loop-tls");
  testing::UntrustedTlsServer tls(dir);
  auto t = loop_http(tls.url(""));
  EXPECT_EQ(loop_failure(*t.model), "network/tls_cert");
  EXPECT_TRUE(t.waits.empty());
}

// The closed gate makes the mock hold its answers, so each call can end only by the deadline or
// the cancel. The gate is opened after both have returned.
TEST(LoopHttpModel, AHeldRequestIsAbandonedAtTheDeadlineOrOnCancel) {
  testing::MockModel mock;
  mock.close_gate();
  auto h = loop_http(mock.base());
  // The deadline: the attempt's transfer is stopped and its thread joined.
  EXPECT_EQ(loop_failure(*h.model, 0.3), "budget/time");
  CancelEvent cancel;
  std::thread canceller([&] {
    // The first request was the one ended by the deadline, so the second arrival means that the
    // call to be cancelled is already in flight.
    mock.wait_for_requests(2);
    cancel.set();
  });
  EXPECT_EQ(loop_failure(*h.model, 600, &cancel), "cancelled/");
  canceller.join();
  mock.open_gate();
  EXPECT_TRUE(h.waits.empty());
}

// Each history is a user message followed by two pairs of assistant reply and tool results, five
// messages in all. Compaction by the plain model shortens the older result and also removes the
// thinking block from the older reply, leaving 1 of its 2 blocks.
TEST(LoopHttpModel, CompactionOnAnthropicDropsThinkingBlocksUnlessBudgetThinking) {
  auto history = [] {
    std::vector<Msg> h{wires::user_msg("x")};
    for (int i = 0; i < 2; ++i) {
      Msg a;
      a.role = "assistant";
      a.turn = loop_turn("t");
      a.turn->native = Json::array({Json{{"type", "thinking"}, {"thinking", "a"}, {"signature", "s"}},
                                    Json{{"type", "text"}, {"text", "t"}}});
      h.push_back(a);
      Msg t;
      t.role = "tool";
      ToolResult r;
      r.content = "long";
      r.compact = "short";
      t.results.push_back(r);
      h.push_back(t);
    }
    return h;
  };
  loop::HttpModel plain(wires::WIRES().at("anthropic"), "http://127.0.0.1:9", "k", "m");
  auto h1 = history();
  EXPECT_EQ(*plain.compress_history(h1), 1);
  EXPECT_EQ(h1[1].turn->native->size(), 1u);
  loop::HttpModel budget(wires::WIRES().at("anthropic"), "http://127.0.0.1:9", "k", "m", "low", "budget");
  auto h2 = history();
  // The answer is 0 and not nothing: the model has dealt with compaction itself and left
  // everything as it was, so the loop's own must not step in. The thinking blocks stay.
  EXPECT_EQ(*budget.compress_history(h2), 0);
  EXPECT_EQ(h2[1].turn->native->size(), 2u);
  auto h3 = history();
  h3[1].recovery_state = true;
  // The reply marked as recovery state is removed whole, which leaves four messages and moves the
  // second reply from index 3 to 2. That reply stays but loses its thinking block.
  EXPECT_EQ(plain.release_recovery_state(h3), 1);
  EXPECT_EQ(h3.size(), 4u);
  EXPECT_EQ(h3[2].turn->native->size(), 1u);
}

// ------------------------------------------------------------ DemoModel

TEST(LoopDemoModel, ReplaysTheScriptAndChecksWhatItExpects) {
  loop::DemoModel m(core::parse_json(R"({"turns": [
      {"tool_calls": [{"name": "read_file", "args": {"path": "a.py"}}], "usage": {"input": 5, "output": 2}},
      {"expect": [{"name": "read_file", "summary_contains": "read", "is_error": false}], "text": "done"}]})"));
  CancelEvent c;
  std::vector<Msg> h{wires::user_msg("x")};
  // The deadline of 0 has long passed and the token limit is 1, yet the scripted turn is returned
  // in full. Its call id is made from the turn counted from 1 and the call counted from 0, and the
  // stop reason follows from there being a call.
  Turn t1 = m.complete("", {}, h, 1, c, 0);
  ASSERT_EQ(t1.tool_calls.size(), 1u);
  EXPECT_EQ(t1.tool_calls[0].id, "demo_1_0");
  EXPECT_EQ(t1.stop, "tool_use");
  EXPECT_EQ(t1.usage.input_tokens, 5);
  Msg tool;
  tool.role = "tool";
  ToolResult r;
  r.name = "read_file";
  r.summary = "read 3 lines";
  tool.results.push_back(r);
  // The second turn's `expect` is compared with the tool results in the history, so they have to
  // be appended before the next `complete`.
  h.push_back(tool);
  EXPECT_EQ(m.complete("", {}, h, 1, c, 0).text, "done");
  try {
    m.complete("", {}, h, 1, c, 0);
    FAIL();
  } catch (const RunnerFailure& f) {
    EXPECT_EQ(f.detail, "demo_script_exhausted");
  }
  // The history still ends in a `read_file` result, so a script that expects `check` fails in the
  // request instead of replaying the wrong turn.
  loop::DemoModel mismatch(core::parse_json(R"({"turns": [{"expect": [{"name": "check"}]}]})"));
  EXPECT_THROW(mismatch.complete("", {}, h, 1, c, 0), RunnerFailure);
  EXPECT_THROW(loop::DemoModel(core::parse_json(R"({"turns": 3})")), std::runtime_error);
  EXPECT_THROW(loop::DemoModel::from_file("/nonexistent/demo.json"), std::runtime_error);
}

}  // namespace
}  // namespace quorvel
