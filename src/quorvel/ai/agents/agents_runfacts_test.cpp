/*
 * Feeds hand-written event lines to CliRunFacts and checks the snapshot, the test for silent
 * generation and the merging of several runs. Time comes from a clock that moves when a test
 * changes it, so the expected milliseconds are exact and no test waits. A final test checks which
 * adapters supply run facts at all.
 */
#include "quorvel/ai/agents/agents.h"

#include "core/atomicio.h"
#include "core/testtemp.h"

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
namespace ag = quorvel::ai_agents;
using quorvel::core::Json;

// A clock the test moves by hand.
struct FactsClock {
  // In seconds, while the facts report milliseconds. The fractions used below (0.25 and 0.5) are
  // exact in binary, so the cast to whole milliseconds loses nothing.
  double now = 100.0;
  ag::CliRunFacts::Clock fn() {
    // The function holds a pointer to this object, so the clock must outlive the facts that use
    // it; the tests declare it first for that reason.
    return [this] { return now; };
  }
};

std::string facts_item(const std::string& type, const Json& item) { return Json{{"type", type}, {"item", item}}.dump(); }

// Walks one run through each kind of event. Fourteen of the lines are JSON objects with an event,
// and the comments below follow the numbers that are not plain counts.
TEST(CliRunFacts, CountsStructuredFieldsOnly) {
  const fs::path ws = quorvel::core::test_temp_dir("facts-ws");
  FactsClock clock;
  ag::CliRunFacts facts(ws.string(), "figure.py", clock.fn());
  clock.now += 0.25;
  facts.observe("Reading prompt from stdin...");  // a banner: no event, no clock
  facts.observe("[1, 2, 3]");
  clock.now += 0.25;
  // The first event comes at 100.5. Both quarter seconds count, as the two lines before it did not
  // touch the clock, which gives first_event_ms = 500.
  facts.observe(R"({"type":"thread.started"})");
  clock.now += 2.0;
  facts.observe(facts_item("item.started", {{"type", "command_execution"}, {"command", "rm -rf /"}}));
  clock.now += 0.5;
  // Closes the one command that was started. The three completions after it have no start, and
  // commands_open must stay at 0. The boolean exit code is no failure, so the two failures are the
  // exit code 2 and the status failed.
  facts.observe(facts_item("item.completed", {{"type", "command_execution"}, {"exit_code", true}}));
  facts.observe(facts_item("item.completed", {{"item_type", "local_shell_call"}, {"exit_code", 2}}));
  facts.observe(facts_item("item.completed", {{"type", "command_execution"}, {"status", "declined"}}));
  facts.observe(facts_item("item.completed", {{"type", "command_execution"}, {"status", "failed"}}));
  // The object form, with paths as keys: the relative name and the absolute path under ws are
  // inside, and the ../ path is outside. The sub directory does not exist, which must not matter.
  facts.observe(facts_item("item.completed", {{"type", "file_change"},
                                              {"changes", {{"figure.py", {{"kind", "update"}}},
                                                           {"../outside/x.py", Json::object()},
                                                           {(ws / "sub" / "a.py").string(), Json::object()}}}}));
  // The array form: one path outside, an empty one that is skipped and a string that is no object.
  // Together with the item above this makes two inside and two outside.
  facts.observe(facts_item("item.completed", {{"type", "patch_apply"},
                                              {"status", "failed"},
                                              {"changes", {{{"path", "/etc/figure.py"}}, {{"path", ""}}, "x"}}}));
  facts.observe(facts_item("item.completed", {{"type", "reasoning"}}));
  facts.observe(facts_item("item.completed", {{"type", "agent_message"}, {"text", "secret words"}}));
  facts.observe(facts_item("item.completed", {{"type", "error"}}));
  facts.observe(R"({"type":"error","message":"x"})");
  facts.observe(R"({"type":"turn.failed"})");
  // Neither name is known, so both last_event and last_item must read other and not repeat the
  // text.
  facts.observe(R"({"type":"made.up","item":{"type":"new_kind"}})");
  quorvel::atomicio::write_bytes(ws / "figure.py", "print(1)\n");
  clock.now += 1.0;
  const Json snap = facts.snapshot(true);
  std::vector<std::string> keys;
  for (const auto& [k, v] : snap.items()) keys.push_back(k);
  // Compares the keys in their order of insertion, so moving an assignment in snapshot breaks this
  // test.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "events", "commands", "commands_failed", "commands_declined", "commands_open", "file_changes",
                      "file_changes_failed", "files_inside", "files_outside", "target_touched", "target_on_disk",
                      "target_bytes", "target_tool_ok", "sandbox_mode", "reasoning", "messages", "errors",
                      "turns_failed", "last_event", "last_item", "first_event_ms", "max_gap_ms", "idle_end_ms",
                      "endpoint"}));
  EXPECT_EQ(snap["events"], 14);
  EXPECT_EQ(snap["commands"], 4);
  EXPECT_EQ(snap["commands_failed"], 2);
  EXPECT_EQ(snap["commands_declined"], 1);
  EXPECT_EQ(snap["commands_open"], 0);
  EXPECT_EQ(snap["file_changes"], 2);
  EXPECT_EQ(snap["file_changes_failed"], 1);
  EXPECT_EQ(snap["files_inside"], 2);
  EXPECT_EQ(snap["files_outside"], 2);
  EXPECT_EQ(snap["target_touched"], true);
  EXPECT_EQ(snap["target_on_disk"], true);
  // The eight characters of print(1) and the line break.
  EXPECT_EQ(snap["target_bytes"], 9);
  EXPECT_EQ(snap["reasoning"], 1);
  EXPECT_EQ(snap["messages"], 1);
  // The completed error item and the error event. The failed turn has its own counter and is not
  // added here.
  EXPECT_EQ(snap["errors"], 2);
  EXPECT_EQ(snap["turns_failed"], 1);
  EXPECT_EQ(snap["last_event"], "other");
  EXPECT_EQ(snap["last_item"], "other");
  EXPECT_EQ(snap["first_event_ms"], 500);
  EXPECT_EQ(snap["max_gap_ms"], 2000);
  EXPECT_EQ(snap["idle_end_ms"], 1000);
  EXPECT_EQ(snap["endpoint"], "relay");
  // The command text, the message text and the changed paths went in above; none of them may come
  // out again.
  const std::string dumped = snap.dump();
  EXPECT_EQ(dumped.find("rm -rf"), std::string::npos);
  EXPECT_EQ(dumped.find("secret"), std::string::npos);
  EXPECT_EQ(dumped.find("x.py"), std::string::npos);
}

TEST(CliRunFacts, SilentGenerationAndOpenCommands) {
  const fs::path ws = quorvel::core::test_temp_dir("facts-ws");
  FactsClock clock;
  ag::CliRunFacts facts(ws.string(), "figure.py", clock.fn());
  EXPECT_FALSE(facts.generating_silent(0));  // nothing seen yet
  facts.observe(facts_item("item.started", {{"type", "command_execution"}}));
  clock.now += 100;
  EXPECT_FALSE(facts.generating_silent(45000));  // waiting on its command
  // The completion closes the command and also resets the silence, so the 100 seconds before it no
  // longer count.
  facts.observe(facts_item("item.completed", {{"type", "command_execution"}}));
  EXPECT_FALSE(facts.generating_silent(45000));
  clock.now += 45;
  // Exactly 45 seconds after the last event: the limit itself already counts as silent.
  EXPECT_TRUE(facts.generating_silent(45000));
  facts.observe(facts_item("item.started", {{"type", "mcp_tool_call"}}));
  clock.now += 100;
  EXPECT_FALSE(facts.generating_silent(45000));  // a tool runs outside the model
  // last_item is still the tool call at this point, so the answer turns true through turn.started
  // alone.
  facts.observe(R"({"type":"turn.started"})");
  clock.now += 50;
  EXPECT_TRUE(facts.generating_silent(45000));
  // After the end of a turn, silence is expected, however long it lasts.
  facts.observe(R"({"type":"turn.completed"})");
  clock.now += 50;
  EXPECT_FALSE(facts.generating_silent(45000));
  // Left without a completion on purpose, so that the snapshot shows one command still open.
  facts.observe(facts_item("item.started", {{"type", "command_execution"}}));
  const Json snap = facts.snapshot(false);
  EXPECT_EQ(snap["commands_open"], 1);
  EXPECT_EQ(snap["endpoint"], "official");
  EXPECT_EQ(snap["target_on_disk"], false);
  EXPECT_EQ(snap["target_bytes"], nullptr);
  // A link in the target's place is not the target.
  fs::create_symlink("/etc/hostname", ws / "figure.py");
  EXPECT_EQ(facts.snapshot(false)["target_on_disk"], false);
}

TEST(CliRunFacts, MergesRuns) {
  EXPECT_EQ(ag::merge_run_facts({}), std::nullopt);
  // Leaves out several keys, among them errors and last_item, to show that runs with different
  // keys can be merged.
  const Json first = {{"events", 3},          {"commands", 1},         {"files_inside", 1},  {"target_touched", true},
                      {"target_tool_ok", nullptr}, {"first_event_ms", 120}, {"max_gap_ms", 900}, {"last_event", "error"},
                      {"target_on_disk", false}, {"endpoint", "official"}};
  const Json second = {{"events", 2},           {"commands", nullptr},  {"errors", 1},         {"target_touched", false},
                       {"target_tool_ok", false}, {"first_event_ms", 40}, {"max_gap_ms", 300},   {"last_event", "turn.completed"},
                       {"last_item", "agent_message"}, {"target_on_disk", true}, {"target_bytes", 12},
                       {"commands_open", 0}, {"endpoint", "relay"}, {"sandbox_mode", "workspace_write"}};
  const Json m = *ag::merge_run_facts({first, second});
  EXPECT_EQ(m["events"], 5);
  // 1 from the first run, and 0 for the null in the second.
  EXPECT_EQ(m["commands"], 1);
  EXPECT_EQ(m["errors"], 1);
  EXPECT_EQ(m["files_inside"], 1);
  EXPECT_EQ(m["target_touched"], true);
  // The first run's null is no answer, so the false of the second decides.
  EXPECT_EQ(m["target_tool_ok"], false);
  EXPECT_EQ(m["max_gap_ms"], 900);
  // The first run's 120 stands although the second run has the smaller 40.
  EXPECT_EQ(m["first_event_ms"], 120);
  EXPECT_EQ(m["last_event"], "turn.completed");
  EXPECT_EQ(m["target_on_disk"], true);
  EXPECT_EQ(m["target_bytes"], 12);
  EXPECT_EQ(m["endpoint"], "relay");
  EXPECT_EQ(m["sandbox_mode"], "workspace_write");
  Json with_true = second;
  with_true["target_tool_ok"] = true;
  // A true from an earlier run is not undone by a later false.
  EXPECT_EQ((*ag::merge_run_facts({with_true, second}))["target_tool_ok"], true);
  // With null in both runs the result stays null and does not turn into false.
  EXPECT_EQ((*ag::merge_run_facts({first, first}))["target_tool_ok"], nullptr);
}

// The other two adapters return an empty result, so callers have to test it before use. The /w
// directory need not exist, because building the facts merely resolves the path.
TEST(CliRunFacts, OnlyTheCodexAdapterCounts) {
  EXPECT_TRUE(ag::get_agent("codex")->run_facts("/w", "f.py"));
  EXPECT_FALSE(ag::get_agent("claude")->run_facts("/w", "f.py"));
  EXPECT_FALSE(ag::get_agent("builtin")->run_facts("/w", "f.py"));
}

}  // namespace
