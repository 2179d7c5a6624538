// The observe tools through run_tool with a hand-built context: a project
// with links into a private home folder's credentials, a 6,000-entry
// folder, patterns with regular-expression characters, a one-line file
// larger than the read cap; the environment probe of Debian's python3 in
// the trial sandbox; and the run-report projection of large reports.
#include "quorvel/base/testenv.h"
#include "quorvel/repair/fixtools/base.h"
#include "quorvel/repair/fixtools/observe.h"
#include "quorvel/repair/fixtools/registry.h"
#include "quorvel/repair/fixtools/runreport.h"
#include "quorvel/repair/fixtools/trial.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using namespace quorvel;
using namespace quorvel::fixtools;
using core::Json;
namespace fs = std::filesystem;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
bool core_ends(const std::string& s, const std::string& end) { return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0; }
bool core_starts(const std::string& s, const std::string& start) { return s.rfind(start, 0) == 0; }

class Observe : public quorvel::testing::TempFolders {
 protected:
  void SetUp() override {
    TempFolders::SetUp();
    home_ = root_ / "home";
    project_ = home_ / "paper";
    fs::create_directories(home_ / ".ssh");
    fs::create_directories(project_ / "big");
    std::ofstream(home_ / ".ssh" / "id_ed25519") << "PRIVATE";
    std::ofstream(home_ / "results.csv") << "a,b\n1,2\naxb\n";
    std::ofstream(project_ / ".env") << "API_KEY=1";
    std::ofstream(project_ / "key.pem") << "pem";
    std::ofstream(project_ / "plot.py") << "import numpy as np\nx = a.b\ny = 'axb'\n";
    fs::create_symlink(home_ / ".ssh" / "id_ed25519", project_ / "deploy");
    fs::create_symlink(home_ / "results.csv", project_ / "data.csv");
    fs::create_directory_symlink(home_, project_ / "homelink");
    for (int i = 0; i < 6000; ++i) std::ofstream(project_ / "big" / ("f" + std::to_string(100000 + i) + ".txt"));
    Init();
  }
  void Init() {
    FixContext::Init init;
    init.session_id = "fx_observe";
    init.project_root = project_;
    init.home = home_;
    ctx_ = FixContext::for_fix_session(init);
  }
  ToolResult call(const std::string& name, const Json& args) {
    const FixTool* t = find_tool(name);
    EXPECT_NE(t, nullptr) << name;
    return run_tool(*t, *ctx_, args);
  }
  fs::path home_, project_;
  std::shared_ptr<FixContext> ctx_;
};

TEST_F(Observe, TheObserveGroupOpensTheRegistryInItsOrder) {
  std::vector<std::string> names;
  for (const auto& t : registry()) names.push_back(t.name);
  const std::vector<std::string> first(names.begin(), names.begin() + 9);
  EXPECT_EQ(first, (std::vector<std::string>{"read_run_report", "read_file", "list_dir", "find_files", "grep_files",
                                             "inspect_environment", "list_environments", "read_logs",
                                             "lookup_package"}));
  EXPECT_EQ(find_tool("inspect_environment")->tier, "run");
  EXPECT_EQ(find_tool("grep_files")->schema["additionalProperties"], false);
}

TEST_F(Observe, CredentialsAndPathsOutsideTheScopeAreRefusedAndALongLineIsCut) {
  const std::string denied = "That location holds credentials or private browser data and cannot be read.";
  for (const fs::path& p : {home_ / ".ssh" / "id_ed25519", project_ / "deploy", project_ / ".env"}) {
    const auto r = call("read_file", {{"path", p.string()}});
    EXPECT_EQ(r.code, "denied") << p;
    EXPECT_EQ(r.content, denied);
  }
  EXPECT_EQ(call("read_file", {{"path", "/opt/x"}}).code, "outside_scope");
  EXPECT_EQ(call("read_file", {{"path", ""}}).code, "bad_path");
  EXPECT_EQ(call("read_file", {{"path", "big"}}).code, "not_a_file");

  std::ofstream(project_ / "one.txt") << std::string(300 * 1024, 'z');
  const auto r = call("read_file", {{"path", "one.txt"}, {"start_line", 0}, {"max_lines", 5000000}});
  ASSERT_FALSE(r.is_error) << r.content;
  EXPECT_EQ(r.content.find_first_not_of('z'), readscope::MAX_READ_BYTES);
  EXPECT_TRUE(has(r.content.substr(readscope::MAX_READ_BYTES), "line 1")) << r.content.substr(readscope::MAX_READ_BYTES);
  EXPECT_EQ(r.summary, "read lines 1-1");
  // A read through a link into the home folder is recorded with its target.
  ASSERT_FALSE(call("read_file", {{"path", "data.csv"}, {"start_line", true}}).is_error);
  ASSERT_FALSE(ctx_->reads.empty());
  EXPECT_EQ(ctx_->reads.back()["path"], (home_ / "results.csv").string());
}

TEST_F(Observe, ListingsHideProtectedEntriesAndSayWhenTheyStoppedEarly) {
  auto r = call("list_dir", {{"path", project_.string()}});
  ASSERT_FALSE(r.is_error) << r.content;
  EXPECT_FALSE(has(r.content, ".env"));
  EXPECT_FALSE(has(r.content, "key.pem"));
  EXPECT_TRUE(has(r.content, "big/\n"));
  EXPECT_TRUE(has(r.content, "data.csv  (symlink)"));
  EXPECT_TRUE(has(r.content, "plot.py  ("));
  EXPECT_TRUE(core_ends(r.content, "\n(3 protected entries not shown)")) << r.content;

  r = call("list_dir", {{"path", "big"}});
  ASSERT_FALSE(r.is_error);
  EXPECT_EQ(r.summary, "listed 200 entries");
  EXPECT_TRUE(has(r.content, "\n... and 4800 more")) << r.content.substr(r.content.size() - 300);
  EXPECT_TRUE(core_ends(r.content, observe::PARTIAL_NOTE));

  r = call("find_files", {{"root", "."}, {"glob", "*"}, {"limit", 500}});
  EXPECT_FALSE(has(r.content, ".env"));
  EXPECT_FALSE(has(r.content, "key.pem"));
  EXPECT_FALSE(has(r.content, "homelink/"));  // folder links are never entered
  EXPECT_TRUE(has(r.content, "\n[showing the first 500; narrow the glob for more]"));
  EXPECT_TRUE(core_ends(r.content, observe::PARTIAL_NOTE));
  r = call("find_files", {{"root", "."}, {"glob", "*.py"}});
  EXPECT_TRUE(core_starts(r.content, "plot.py")) << r.content;
}

TEST_F(Observe, GrepMatchesLiteralTextOnlyAndRecordsALinkedFileOnce) {
  fs::remove_all(project_ / "big");
  auto r = call("grep_files", {{"root", "."}, {"pattern", "a.b"}});
  ASSERT_FALSE(r.is_error) << r.content;
  EXPECT_EQ(r.content, "plot.py:2: x = a.b");
  EXPECT_EQ(r.summary, "1 matches in 2 files");  // plot.py and the linked CSV; never .env or key.pem
  size_t home_reads = 0;
  for (const auto& read : ctx_->reads) home_reads += read["path"] == (home_ / "results.csv").string();
  EXPECT_EQ(home_reads, 1u);
  r = call("grep_files", {{"root", "."}, {"pattern", "AXB"}, {"ignore_case", true}});
  EXPECT_EQ(r.content, "data.csv:3: axb\nplot.py:3: y = 'axb'");
  for (const Json& bad : {Json(std::string(501, 'x')), Json("a\nb"), Json(""), Json(3)}) {
    r = call("grep_files", {{"root", "/opt/nothing"}, {"pattern", bad}});
    EXPECT_EQ(r.code, "bad_arguments") << bad;
  }
  EXPECT_EQ(call("grep_files", {{"root", "."}, {"pattern", "(["}}).content, "(no matches)");

  // A masked secret is no oracle: the search sees the text as read_file
  // shows it, so a guess of the secret's next character hits no more
  // than a wrong one, and the secret itself is not found.
  fs::create_directories(project_ / "conf");
  std::ofstream(project_ / "conf" / "settings.txt") << "host = db\npassword = hunter2\n";
  EXPECT_EQ(call("read_file", {{"path", "conf/settings.txt"}}).content.find("hunter2"), std::string::npos);
  for (const char* guess : {"password = h", "password = x", "password = hu", "hunter2", "= hunter", "HUNTER"}) {
    r = call("grep_files", {{"root", "conf"}, {"pattern", guess}, {"ignore_case", std::string(guess) == "HUNTER"}});
    EXPECT_EQ(r.content, "(no matches)") << guess;
  }
  EXPECT_EQ(call("grep_files", {{"root", "conf"}, {"pattern", "password = "}}).content, "settings.txt:2: password = ***");
  EXPECT_EQ(call("grep_files", {{"root", "conf"}, {"pattern", "host = d"}}).content, "settings.txt:1: host = db");
}

TEST_F(Observe, AGuessAtAMaskedTokenCostsTheSameWorkAndGetsTheSameAnswerRightOrWrong) {
  fs::remove_all(project_ / "big");
  const fs::path logs = project_ / "logs";
  fs::create_directories(logs);
  const std::string token = "ghp_Q7fK2mZx9LpA4sWn8RtY3vBc6HdJ1eUoGi5T";
  for (int i = 0; i < 48; ++i) {
    std::ofstream out(logs / ("run" + std::to_string(i) + ".log"));
    for (int line = 0; line < 40; ++line)
      out << "2026-12-28 05:34:" << line << " INFO fetch " << (line == 17 ? "token=" + token : "step " + std::to_string(line))
          << "\n";
  }
  std::vector<std::pair<std::string, std::string>> answers;
  std::vector<Json> work;
  // The right next character, a wrong one, and the whole token.
  for (const std::string& guess : std::vector<std::string>{"token=ghp_Q7", "token=ghp_Q8", token}) {
    const auto r = call("grep_files", {{"root", "logs"}, {"pattern", guess}});
    ASSERT_FALSE(r.is_error) << r.content;
    answers.emplace_back(r.content, r.summary);
    work.push_back(ctx_->call_meta["grep_masked"]);
  }
  EXPECT_EQ(answers[0].first, "(no matches)");
  EXPECT_EQ(answers[0].second, "0 matches in 48 files");
  for (size_t i = 1; i < answers.size(); ++i) {
    EXPECT_EQ(answers[i], answers[0]) << i;
    EXPECT_EQ(work[i], work[0]) << i;
  }
  EXPECT_EQ(work[0]["files"], 48);
  EXPECT_EQ(work[0]["bytes"], fs::file_size(logs / "run0.log") * 48);
  // What the mask leaves is found as it is shown.
  const auto shown = call("grep_files", {{"root", "logs"}, {"pattern", "token="}, {"glob", "run7.log"}});
  EXPECT_EQ(shown.content, "run7.log:18: 2026-12-28 05:34:17 INFO fetch token=***");
}

TEST_F(Observe, HardLinksToFilesDeniedByNameAreNeitherReadNorSearchedNorListed) {
  fs::remove_all(project_ / "big");
  fs::create_directories(home_ / "notes");
  std::ofstream(project_ / ".env") << "API_KEY=sk-live-SECRETVALUE\n";
  std::ofstream(home_ / "password.txt") << "SECRETVALUE hunter2\n";
  fs::create_hard_link(project_ / ".env", project_ / "settings.txt");
  fs::create_hard_link(home_ / "password.txt", project_ / "readme-copy.txt");
  fs::create_hard_link(home_ / "password.txt", home_ / "notes" / "todo.txt");
  fs::create_hard_link(home_ / ".ssh" / "id_ed25519", home_ / "notes" / "key.txt");
  for (const fs::path& p : {project_ / "settings.txt", project_ / "readme-copy.txt", home_ / "notes" / "todo.txt",
                            home_ / "notes" / "key.txt"}) {
    EXPECT_EQ(call("read_file", {{"path", p.string()}}).code, "denied") << p;
  }
  for (const auto& root : {project_, home_ / "notes"}) {
    SCOPED_TRACE(root.string());
    for (const char* pattern : {"SECRETVALUE", "PRIVATE"})
      EXPECT_EQ(call("grep_files", {{"root", root.string()}, {"pattern", pattern}}).content, "(no matches)");
    const auto listed = call("list_dir", {{"path", root.string()}}).content;
    const auto found = call("find_files", {{"root", root.string()}, {"glob", "*.txt"}}).content;
    for (const char* name : {"settings.txt", "readme-copy.txt", "todo.txt", "key.txt"}) {
      EXPECT_FALSE(has(listed, name)) << listed;
      EXPECT_FALSE(has(found, name)) << found;
    }
  }
  EXPECT_TRUE(core_ends(call("list_dir", {{"path", (home_ / "notes").string()}}).content,
                        "(empty)\n(2 protected entries not shown)"));
}

TEST_F(Observe, ASliceOfAKeyFileShowsNothingOfTheKeyWhereverItStarts) {
  const std::vector<std::string> body = {"b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW",
                                         "QyNTUxOQAAACDh4mYk0Zr1dGx1y2w0k2l0a3NlcnZlcgAAAAtzc2gtZWQyNTUxOQAAAC",
                                         "Zx9Qe3w==", "-----END OPENSSH PRIVATE KEY-----"};
  {
    std::ofstream out(project_ / "deploy_notes.txt");
    out << "-----BEGIN OPENSSH PRIVATE KEY-----\n";
    for (const auto& line : body) out << line << "\n";
    out << "after the key\n";
  }
  struct Case {
    long start;
    std::optional<long> max;
    bool tail;  // the line after the key is shown
  };
  for (const Case& c : {Case{1, {}, true}, Case{2, {}, true}, Case{3, 1, false}, Case{4, {}, true},
                        Case{5, {}, true}, Case{2, 2, false}, Case{5, 1, false}}) {
    SCOPED_TRACE(std::to_string(c.start));
    Json args{{"path", "deploy_notes.txt"}, {"start_line", c.start}};
    if (c.max) args["max_lines"] = *c.max;
    const auto r = call("read_file", args);
    ASSERT_FALSE(r.is_error) << r.content;
    for (const auto& line : body) EXPECT_FALSE(has(r.content, line.substr(0, 6))) << r.content;
    EXPECT_TRUE(has(r.content, "[redacted private key]")) << r.content;
    EXPECT_EQ(has(r.content, "after the key"), c.tail) << r.content;
  }
  EXPECT_EQ(call("read_file", {{"path", "deploy_notes.txt"}, {"start_line", 6}}).content, "after the key\n");
}

TEST_F(Observe, ASecretValueThatGoesOnPastItsLineIsMaskedWhereverAReadStartsAndIsNeverFound) {
  fs::remove_all(project_ / "big");
  const std::vector<std::string> lines = {
      "user: ana",
      "password: |",
      "  blocksecret-one",
      "  blocksecret-two",
      "host: db.local",
      "PASSWORD = (",
      "    \"parensecret-a\"",
      "    \"parensecret-b\"",
      ")",
      "TOKEN = \"joinsecret-a\" \\",
      "    \"joinsecret-b\"",
      "SECRET_TEXT = \"\"\"",
      "triplesecret-a",
      "triplesecret-b",
      "\"\"\"",
      "mysql --password \\",
      "  optsecret --user ana",
      "done = 1",
  };
  {
    std::ofstream out(project_ / "settings.py");
    for (const auto& l : lines) out << l << "\n";
  }
  const std::vector<std::string> secrets = {"blocksecret", "parensecret", "joinsecret", "triplesecret", "optsecret"};
  for (long start = 1; start <= static_cast<long>(lines.size()); ++start) {
    SCOPED_TRACE(start);
    const auto r = call("read_file", {{"path", "settings.py"}, {"start_line", start}});
    ASSERT_FALSE(r.is_error) << r.content;
    for (const auto& secret : secrets) EXPECT_FALSE(has(r.content, secret)) << r.content;
    EXPECT_EQ(has(r.content, "host: db.local"), start <= 5) << r.content;
    EXPECT_TRUE(core_ends(r.content, "done = 1\n")) << r.content;
    EXPECT_EQ(std::count(r.content.begin(), r.content.end(), '\n'), static_cast<long>(lines.size()) - start + 1);
  }
  for (const char* half : {"secret-b", "secret-two", "optsecret"})
    EXPECT_EQ(call("grep_files", {{"root", "."}, {"pattern", half}, {"glob", "settings.py"}}).content, "(no matches)");
  EXPECT_EQ(call("grep_files", {{"root", "."}, {"pattern", "db.local"}, {"glob", "settings.py"}}).content,
            "settings.py:5: host: db.local");
}

TEST_F(Observe, LogsPackagesAndEnvironmentIdsAnswerWithoutRunningAnything) {
  observe::set_services({[](const fs::path&) { return std::optional<fs::path>(); }});
  auto r = call("read_logs", {{"source", "worker"}});
  EXPECT_EQ(r.code, "no_log");
  EXPECT_TRUE(has(r.content, "use read_run_report for the error instead."));
  EXPECT_EQ(call("read_logs", {{"source", "both"}}).code, "bad_arguments");
  std::ofstream(root_ / "w.log") << "one\ntwo\nthree token=sk-abcdefghijklmnopqrstuvwx\n";
  ctx_->log_paths["worker"] = root_ / "w.log";
  r = call("read_logs", {{"source", "worker"}, {"lines", 2}});
  EXPECT_EQ(r.summary, "2 log lines");
  EXPECT_TRUE(core_starts(r.content, "two\nthree")) << r.content;

  EXPECT_EQ(call("lookup_package", {{"name", "yaml.x"}}).code, "bad_arguments");
  const Json known = Json::parse(call("lookup_package", {{"name", "yaml"}}).content);
  EXPECT_EQ(known["distribution"], "PyYAML");
  const Json unknown = Json::parse(call("lookup_package", {{"name", "quorvel_nowhere"}}).content);
  EXPECT_TRUE(unknown["distribution"].is_null());

  EXPECT_EQ(call("inspect_environment", {{"env", "env_nope"}}).code, "env_unknown");
  Json many = Json::array();
  for (int i = 0; i < 45; ++i)
    many.push_back({{"python", "/envs/e" + std::to_string(i) + "/bin/python"}, {"source", "conda"}, {"label", "e" + std::to_string(i)}});
  many.push_back({{"python", "/usr/bin/python3"}, {"source", "system"}, {"label", "system"}, {"current", true}});
  ctx_->environment_source = [many] { return many; };
  r = call("list_environments", Json::object());
  const auto cut = r.content.find("\n[");
  const Json rows = Json::parse(r.content.substr(0, cut));
  ASSERT_EQ(rows.size(), 30u);
  EXPECT_EQ(rows[0]["label"], "system");
  EXPECT_TRUE(has(r.content, "[showing 30 of 46 environments; the others are not listed"));
  EXPECT_EQ(ctx_->environments.size(), 30u);
  r = call("list_environments", {{"match", "E44"}});
  EXPECT_TRUE(has(r.content, "[1 of 46 environments match `E44`]")) << r.content;
  EXPECT_EQ(call("list_environments", {{"match", "zzz"}}).content, "(none of the 46 environments matches `zzz`)");
}

TEST_F(Observe, InspectionRunsTheProbeInTheSandboxAndSaysWhichRan) {
  ctx_->environment_source = [] { return Json::array({{{"python", "/usr/bin/python3"}, {"source", "system"}, {"label", "system"}}}); };
  const Json rows = Json::parse(call("list_environments", Json::object()).content);
  const std::string id = rows[0]["id"];
  for (const bool hide : {false, true}) {
    quorvel::testing::SavedEnv saved({"PATH"});
    if (hide) setenv("PATH", (root_ / "nobin").c_str(), 1);
    const auto r = call("inspect_environment", {{"env", id}});
    ASSERT_FALSE(r.is_error) << r.content;
    const auto end = r.content.rfind('}');
    const Json o = Json::parse(r.content.substr(0, end + 1));
    EXPECT_EQ(o["os_sandbox"], hide ? "none" : "bwrap");
    EXPECT_TRUE(o["matplotlib_version"].is_string()) << r.content;
    EXPECT_EQ(o["matplotlib_backend"], "agg");
    EXPECT_FALSE(o.contains("package_total"));
    EXPECT_GT(o["package_count"].get<int>(), 0);
  }
}

// ------------------------------------------------------------ run report

class RunReport : public Observe {};

TEST_F(RunReport, TheProjectionKeepsTheFailureAndBoundsEverythingElse) {
  std::string tb;
  for (int i = 0; i < 10000; ++i) tb += "  File \"x.py\", line " + std::to_string(i) + "\n";
  Json attempts = Json::array();
  for (int i = 0; i < 50; ++i) attempts.push_back({{"n", i}});
  const Json report{{"phase", "run"}, {"outcome", "failed"}, {"attempt_history", attempts},
                    {"result", {{"error", {{"code", "E"}, {"message", "boom"}, {"module", "m"}, {"params", Json::object()}, {"traceback", tb}}}}},
                    {"ai_edit", {{"session", "s1"}, {"succeeded_before", true}}}};
  auto r = runreport::project_run_report(report, *ctx_);
  ASSERT_FALSE(r.is_error);
  const Json o = Json::parse(r.content);
  EXPECT_EQ(o["error"], (Json{{"code", "E"}, {"message", "boom"}, {"module", "m"}}));
  const std::string tail = o["error_tail"];
  EXPECT_LE(tail.size(), 1200u);
  EXPECT_TRUE(has(tail, "line 9999"));
  EXPECT_EQ(o["attempt_history"].size(), 12u);
  EXPECT_EQ(o["attempt_history"][0]["n"], 38);
  EXPECT_TRUE(has(o["recent_ai_edit"]["meaning"].get<std::string>(), "The edit most likely caused this failure"));
  std::vector<std::string> keys;
  for (auto it = o.begin(); it != o.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"phase", "outcome", "recent_ai_edit", "error", "error_tail",
                                            "attempt_history"}));
  EXPECT_EQ(r.summary, "report with 6 sections");

  r = runreport::project_run_report(Json{{"error", "plain failure"}, {"ai_edit", {{"succeeded_before", true}}}}, *ctx_);
  EXPECT_EQ(Json::parse(r.content), (Json{{"error", "plain failure"}}));

  Json wide = Json::object();
  for (int i = 0; i < 30; ++i) {
    std::string words;
    for (int w = 0; words.size() < 1000; ++w) words += "word" + std::to_string(w) + " ";
    wide["k" + std::to_string(i)] = words;
  }
  r = runreport::project_run_report(Json{{"facts", wide}}, *ctx_);
  EXPECT_TRUE(core_ends(r.content, "\n[truncated]"));
  EXPECT_EQ(r.content.size(), runreport::REPORT_MAX_CHARS + std::string("\n[truncated]").size());

  EXPECT_EQ(runreport::project_run_report(nullptr, *ctx_).code, "no_report");
  ctx_->report = [] { return Json(nullptr); };
  EXPECT_EQ(call("read_run_report", Json::object()).code, "no_report");
}

}  // namespace
