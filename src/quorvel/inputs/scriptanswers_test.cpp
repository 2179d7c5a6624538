// Remembered answers: when an answer is reused as it is and when it only
// comes back as a suggestion (the recall table: context, run
// configuration, an answers file from another machine, an answer edited by
// hand or through `update`, a changed prompt); the files as written; and
// refusals that leave a damaged or newer answers file byte for byte.
#include "quorvel/inputs/scriptanswers.h"

#include "core/atomicio.h"
#include "core/hashing.h"
#include "quorvel/base/testenv.h"

#include <gtest/gtest.h>

#include <functional>

namespace quorvel::scriptanswers {
namespace {

// Any non-empty text would do; the tests need it to differ from having no run configuration.
const std::string RC = "rc_0123456789ab";

// Gives each test an empty project folder. The side table lies outside it, under the data folder
// of the base class, so the tests can remove or copy one file without the other.
class ScriptAnswers : public quorvel::testing::TempFolders {
 protected:
  fs::path proj;
  void SetUp() override {
    TempFolders::SetUp();
    proj = root_ / "figs";
    fs::create_directories(proj);
  }
  std::string bytes(const fs::path& p) { return atomicio::read_file(p); }
};

// The two answers differ in index, kind and configuration, so each row of the table can change one
// part of the question and show what that does to the result.
TEST_F(ScriptAnswers, RecallTable) {
  remember(proj, "plot.py", 1, "How many? ", "5", "input", "ctx1:C", std::nullopt);
  remember(proj, "plot.py", 2, "", "Growth", "readline", "ctx1:L", RC);
  // The same answers file on another machine: no context side table there.
  const fs::path other = root_ / "copied";
  // Only the answers file is copied. The side table belongs to the first project's path, so the
  // copy has none, and its entries can be suggestions at most.
  fs::create_directories(other / "quorvelfile");
  fs::copy_file(answers_path(proj), answers_path(other));

  // `context` and `run_config` are what recall is given; the last three members are what it must
  // return. At most one of answer and suggestion is set, and a recheck goes with a suggestion.
  struct Case {
    const char* what;
    fs::path project;
    long long index;
    const char* prompt;
    const char* kind;
    std::optional<std::string> context, run_config;
    std::optional<std::string> answer, suggestion, recheck;
  } cases[] = {
      {"same question, same context", proj, 1, "How many? ", "input", "ctx1:C", std::nullopt, "5", {}, {}},
      {"another context", proj, 1, "How many? ", "input", "ctx1:D", std::nullopt, {}, "5", "context_changed"},
      {"no context given", proj, 1, "How many? ", "input", std::nullopt, std::nullopt, {}, "5", "context_changed"},
      {"another run configuration", proj, 1, "How many? ", "input", "ctx1:C", RC, {}, "5", "config_changed"},
      {"a changed prompt is a new question", proj, 1, "How much? ", "input", "ctx1:C", std::nullopt, {}, {}, {}},
      {"another reading kind", proj, 1, "How many? ", "readline", "ctx1:C", std::nullopt, {}, {}, {}},
      {"its own run configuration", proj, 2, "", "readline", "ctx1:L", RC, "Growth", {}, {}},
      {"without the run configuration", proj, 2, "", "readline", "ctx1:L", std::nullopt, {}, "Growth",
       "config_changed"},
      {"on another machine", other, 1, "How many? ", "input", "ctx1:C", std::nullopt, {}, "5", "legacy_answer"},
      {"unknown script", proj, 1, "How many? ", "input", "ctx1:C", std::nullopt, {}, {}, {}},
  };
  for (const auto& c : cases) {
    // The label itself selects the other script, so rewording that row means changing this
    // comparison too.
    const std::string script = std::string(c.what) == "unknown script" ? "other.py" : "plot.py";
    Recall r = recall(c.project, script, c.index, c.prompt, c.kind, c.context, c.run_config);
    EXPECT_EQ(r.answer, c.answer) << c.what;
    EXPECT_EQ(r.suggestion, c.suggestion) << c.what;
    EXPECT_EQ(r.recheck, c.recheck) << c.what;
  }

  // An answer edited through `update` keeps its context; one edited by
  // hand in the file loses it.
  ASSERT_TRUE(update(proj, "plot.py", 1, "7", std::nullopt));
  // The same context still yields a direct answer, which shows that update() renewed the tag in
  // the side table.
  EXPECT_EQ(recall(proj, "plot.py", 1, "How many? ", "input", "ctx1:C", std::nullopt).answer, "7");
  std::string text = bytes(answers_path(proj));
  // Searches with the quotes so that only the whole value matches. The side table keeps the tag of
  // "7", which no longer fits "8".
  text.replace(text.find("\"7\""), 3, "\"8\"");
  atomicio::write_bytes(answers_path(proj), text);
  Recall edited = recall(proj, "plot.py", 1, "How many? ", "input", "ctx1:C", std::nullopt);
  EXPECT_FALSE(edited.answer);
  EXPECT_EQ(edited.suggestion, "8");
  EXPECT_EQ(edited.recheck, "legacy_answer");
}

// b.py is stored before a.py, and its configured entry before the plain one, so the expected text
// proves the sorting of scripts and of entries.
TEST_F(ScriptAnswers, FilesAsWritten) {
  remember(proj, "b.py", 2, "第二问", "二", "input", "ctx1:x", RC);
  remember(proj, "b.py", 2, "old prompt", "gone", "input", "ctx1:y", std::nullopt);
  remember(proj, "b.py", 2, "new prompt", "kept", "read", std::nullopt, std::nullopt);  // replaces the one above
  remember(proj, "a.py", 1, "n? ", "3", "input", "ctx1:z", std::nullopt);
  // Compares the whole file: key order, two-space indent, Chinese text unescaped, no `run_config`
  // key where there is none, and no newline at the end.
  EXPECT_EQ(bytes(answers_path(proj)),
            "{\n"
            "  \"version\": 2,\n"
            "  \"scripts\": {\n"
            "    \"a.py\": [\n"
            "      {\n"
            "        \"index\": 1,\n"
            "        \"prompt\": \"n? \",\n"
            "        \"answer\": \"3\",\n"
            "        \"kind\": \"input\"\n"
            "      }\n"
            "    ],\n"
            "    \"b.py\": [\n"
            "      {\n"
            "        \"index\": 2,\n"
            "        \"prompt\": \"new prompt\",\n"
            "        \"answer\": \"kept\",\n"
            "        \"kind\": \"read\"\n"
            "      },\n"
            "      {\n"
            "        \"index\": 2,\n"
            "        \"prompt\": \"第二问\",\n"
            "        \"answer\": \"二\",\n"
            "        \"kind\": \"input\",\n"
            "        \"run_config\": \"rc_0123456789ab\"\n"
            "      }\n"
            "    ]\n"
            "  }\n"
            "}");
  // Context digests stay in the data folder, never in the project.
  EXPECT_EQ(bytes(answers_path(proj)).find("ctx1:"), std::string::npos);
  EXPECT_EQ(contexts_path(proj).parent_path(), data_ / "scriptanswer-contexts");
  const Json sides = Json::parse(bytes(contexts_path(proj)));
  EXPECT_EQ(sides["version"], 1);
  // Rebuilds the key by hand in the order the module uses. The zero bytes are added as chars
  // because a string literal would end at the first one.
  const std::string key = std::string("b.py") + '\0' + RC + '\0' + "2" + '\0' + "input" + '\0' + "第二问";
  EXPECT_EQ(sides["entries"][key]["context"], "ctx1:x");
  EXPECT_EQ(sides["entries"][key]["answer"], core::sha256_hex("二").substr(0, 32));
  // What remains is ctx1:x and ctx1:z; ctx1:y left when "new prompt" was stored without a context.
  EXPECT_EQ(sides["entries"].size(), 2u);  // the replaced entry's context went with it

  // Exactly at the limit of 10000 characters is accepted; one more is refused below.
  EXPECT_NO_THROW(remember(proj, "a.py", 3, "long", std::string(10000, 'x'), "input", std::nullopt, std::nullopt));
  const std::string before = bytes(answers_path(proj));
  EXPECT_THROW(remember(proj, "a.py", 4, "long", std::string(10001, 'x'), "input", std::nullopt, std::nullopt),
               std::invalid_argument);
  // The length is checked before any file is read or written, so the bytes are the same.
  EXPECT_EQ(bytes(answers_path(proj)), before);

  // The digest changes with an answer or a prompt, not with a run
  // configuration alone.
  EXPECT_EQ(digest(proj, "none.py"), "");
  const std::string d = digest(proj, "b.py");
  EXPECT_EQ(d.rfind("sha256:", 0), 0u);
  remember(proj, "c.py", 1, "p", "v", "input", std::nullopt, std::nullopt);
  const std::string c1 = digest(proj, "c.py");
  // Needed for the comparison: entries with and without a configuration live side by side, so
  // without forgetting, the list would hold two triples and the digest would differ.
  forget(proj, "c.py", std::nullopt, std::nullopt);
  remember(proj, "c.py", 1, "p", "v", "input", std::nullopt, RC);
  EXPECT_EQ(digest(proj, "c.py"), c1);
  // Same index and configuration, so "w" replaces "v" and the single triple changes.
  remember(proj, "c.py", 1, "p", "w", "input", std::nullopt, RC);
  EXPECT_NE(digest(proj, "c.py"), c1);

  // Forgetting one entry, then the whole script.
  EXPECT_THROW(forget(proj, "b.py", std::nullopt, RC), std::invalid_argument);
  // No entry has index 9, and removing nothing is reported as false.
  EXPECT_FALSE(forget(proj, "b.py", 9, std::nullopt));
  // Both entries of b.py have index 2; the configuration decides that the one holding "二" goes and
  // "kept" stays.
  EXPECT_TRUE(forget(proj, "b.py", 2, RC));
  ASSERT_EQ(entries(proj, "b.py").size(), 1u);
  EXPECT_EQ(entries(proj, "b.py")[0]["answer"], "kept");
  EXPECT_TRUE(forget(proj, "b.py", std::nullopt, std::nullopt));
  EXPECT_FALSE(load(proj).contains("b.py"));
  // Updating does not create an entry for a script that has none.
  EXPECT_FALSE(update(proj, "b.py", 2, "x", std::nullopt));
}

TEST_F(ScriptAnswers, AnUnreadableOrNewerFileIsNeverRewritten) {
  const std::string entry = R"({"index": 1, "prompt": "n? ", "answer": "5", "kind": "input"})";
  // Each text fails the strict read for a different reason, and all but the first carry a usable
  // entry that a careless write would lose.
  struct Case {
    const char* what;
    std::string text;
    size_t listed;  // entries that reading for answering still sees
  } cases[] = {
      {"not JSON", "{\"version\": 2, \"scripts\": {", 0},
      {"NaN in it", "{\"version\": 2, \"scripts\": {\"plot.py\": [" + entry + "]}, \"x\": NaN}", 0},
      {"not an object", "[" + entry + "]", 0},
      {"scripts not an object", "{\"version\": 2, \"scripts\": [" + entry + "]}", 0},
      {"a newer format", "{\"version\": 3, \"scripts\": {\"plot.py\": [" + entry + "]}, \"layers\": {\"a\": 1}}", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes what the previous case left in the project, so that each case meets only its own
    // text.
    fs::remove_all(proj / "quorvelfile");
    atomicio::write_bytes(answers_path(proj), c.text);
    // The newer format still lists its one entry, because the lenient read does not look at the
    // version; the others list none.
    EXPECT_EQ(entries(proj, "plot.py").size(), c.listed);
    // The update and the forget aim at entry 1, which the newer file really holds, so the refusal
    // comes from the strict read and not from a missing entry.
    std::vector<std::function<void()>> writes = {
        [&] { remember(proj, "plot.py", 2, "m? ", "1", "input", "ctx1:a", std::nullopt); },
        [&] { update(proj, "plot.py", 1, "6", std::nullopt); },
        [&] { forget(proj, "plot.py", std::nullopt, std::nullopt); },
    };
    for (auto& w : writes) EXPECT_THROW(w(), AnswersUnreadable);
    EXPECT_EQ(bytes(answers_path(proj)), c.text);
    // The answers are checked before the side table is written, so a refused remember does not
    // leave a context behind either.
    EXPECT_FALSE(fs::exists(contexts_path(proj)));
  }
  // A damaged side table refuses a write too, and leaves the answers alone.
  fs::remove_all(proj / "quorvelfile");
  remember(proj, "plot.py", 1, "n? ", "5", "input", "ctx1:a", std::nullopt);
  const std::string answers = bytes(answers_path(proj));
  // Valid JSON with the right version, but `entries` is an array, so the shape check refuses it.
  atomicio::write_bytes(contexts_path(proj), "{\"version\": 1, \"entries\": []}");
  EXPECT_THROW(remember(proj, "plot.py", 2, "m? ", "1", "input", "ctx1:b", std::nullopt), AnswersUnreadable);
  // remember() had already prepared the new answer in memory when the side table was refused; the
  // file must not show it.
  EXPECT_EQ(bytes(answers_path(proj)), answers);
  // ... while recall takes it as empty: the answer is only a suggestion.
  EXPECT_EQ(recall(proj, "plot.py", 1, "n? ", "input", "ctx1:a", std::nullopt).recheck, "legacy_answer");
}

TEST_F(ScriptAnswers, TheSideTableKeepsTheNewestContexts) {
  // Fills the table exactly to its limit with times 1000 to 2999. The keys have two zero bytes
  // after the script because the run configuration between them is empty.
  Json entries = Json::object();
  for (int i = 0; i < 2000; ++i)
    entries["old.py" + std::string(1, '\0') + std::string(1, '\0') + std::to_string(i) + std::string(1, '\0') +
            "input" + std::string(1, '\0') + "p"] = Json{{"context", "ctx1:o"}, {"answer", "t"}, {"t", 1000 + i}};
  atomicio::write_json(contexts_path(proj), Json{{"version", 1}, {"entries", entries}});
  // Makes 2001 entries. The new one carries the current time, far above 2999, so the entry with
  // time 1000, index 0, is the one dropped.
  remember(proj, "plot.py", 1, "n? ", "5", "input", "ctx1:new", std::nullopt);
  const Json sides = Json::parse(bytes(contexts_path(proj)));
  EXPECT_EQ(sides["entries"].size(), MAX_CONTEXTS);
  EXPECT_FALSE(sides["entries"].contains(
      "old.py" + std::string(1, '\0') + std::string(1, '\0') + "0" + std::string(1, '\0') + "input" +
      std::string(1, '\0') + "p"));
  // A direct answer shows that the new context itself survived the trimming.
  EXPECT_EQ(recall(proj, "plot.py", 1, "n? ", "input", "ctx1:new", std::nullopt).answer, "5");
}

}  // namespace
}  // namespace quorvel::scriptanswers
