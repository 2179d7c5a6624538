/*
 * Runs the figure edit from the candidate workspace through pre-commit checks, commit and
 * post-commit render checks against small projects in temporary folders, without an agent or a
 * real render. Manifests are built by hand, and the hooks, runner results and sessions are
 * lambdas, so a test decides what a render "saw" and counts how often it was asked. Most tests
 * walk a table of cases whose whole list or map of verdicts is compared, which also catches a
 * check that appears or vanishes. Candidates share one fixed session id, so a test must remove its
 * candidate before it makes the next.
 */
#include "quorvel/ai/figure/figure_edit.h"

#include "core/atomicio.h"
#include "core/error.h"
#include "core/hashing.h"
#include "quorvel/ai/agents/agents.h"
#include "quorvel/base/testenv.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <fstream>
#include <functional>

namespace quorvel::ai_figure_edit {
namespace {

// Has one static output name, Fig1. Tests append lines to it to get an edit that still parses and
// keeps that name.
const std::string PLOT =
    "import matplotlib.pyplot as plt\nfig, ax = plt.subplots()\nax.set_title('T')\nfig.savefig('Fig1.pdf')\n";

// Gives each test a fresh project with a script, the shared style module and a data file. The
// script's mode is set to 0750, an unusual value, so a test can tell a kept mode from a default
// one.
class FigureEdit : public testing::TempFolders {
 protected:
  void SetUp() override {
    TempFolders::SetUp();
    project_ = root_ / "figs";
    fs::create_directories(project_);
    write(project_ / "plot.py", PLOT);
    write(project_ / "paper_style.py", "FONT = 'serif'\n");
    write(project_ / "data.csv", "1,2\n");
    ::chmod((project_ / "plot.py").c_str(), 0750);
    // The lookup is shared by the whole process, so the one in place is kept here and put back in
    // TearDown; otherwise it would leak into other tests.
    saved_lookup_ = ai_tasks::installed_agent_lookup();
    ai_tasks::set_agent_lookup([](const std::string& id) { return ai_agents::get_agent(id) != nullptr; });
  }
  void TearDown() override {
    ai_tasks::set_agent_lookup(saved_lookup_);
    TempFolders::TearDown();
  }
  std::function<bool(const std::string&)> saved_lookup_;
  static void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    // The stream is a temporary and closes at the end of the statement, so the bytes are in the
    // file before the next step reads it. An existing file is replaced.
    std::ofstream(p, std::ios::binary) << text;
  }
  static void touch_later(const fs::path& p) {
    struct stat st;
    ::stat(p.c_str(), &st);
    // Moves the time by 100 seconds, enough to show on file systems with coarse times, and leaves
    // the content alone.
    struct utimbuf t{st.st_atime, st.st_mtime + 100};
    ::utime(p.c_str(), &t);
  }
  // The session id is fixed, so a second call raises while the first folder still exists.
  CandidatePtr candidate() { return create_candidate("abcdef012345", project_ / "plot.py", project_, "plot.py"); }
  // Indexes the results by check id, which drops their order; a missing reason becomes an empty
  // string. Comparing the whole map also fails on a check that is not expected.
  static std::map<std::string, std::pair<std::string, std::string>> verdicts(const std::vector<ai_tasks::CheckResult>& c) {
    std::map<std::string, std::pair<std::string, std::string>> out;
    for (const auto& r : c) out[r.id] = {r.verdict, r.reason_code.value_or("")};
    return out;
  }
  fs::path project_;
};

// Follows one workspace through its life: what is copied, what is recorded about the start, that
// it cannot be taken twice, and what removal refuses.
TEST_F(FigureEdit, the_candidate_holds_a_copy_of_the_script_and_the_shared_style_only) {
  auto c = candidate();
  EXPECT_EQ(c->dir, candidate_root() / "abcdef012345");
  EXPECT_EQ(atomicio::read_file(c->target()), PLOT);
  EXPECT_EQ(atomicio::read_file(c->dir / "paper_style.py"), "FONT = 'serif'\n");
  // The data file stays behind in the project; the agent's folder gets the script and the style
  // module.
  EXPECT_FALSE(fs::exists(c->dir / "data.csv"));
  EXPECT_EQ(c->base_mode, 0750u);
  EXPECT_EQ(c->stems_before, std::vector<std::string>{"Fig1"});
  // The listing counts the script and the style module; the later tree check compares against it.
  EXPECT_EQ(c->tree_before.size(), 2u);
  // A second candidate of the same session is refused and the first stays.
  EXPECT_THROW(candidate(), std::runtime_error);
  // The refused second call must not clear the folder on its way out, since it belongs to the
  // first candidate.
  EXPECT_TRUE(fs::exists(c->target()));
  // Only folders directly inside the root are ever removed.
  remove_candidate(project_);
  // Removal reports nothing when it refuses a path, so the file that is still there is the only
  // proof.
  EXPECT_TRUE(fs::exists(project_ / "plot.py"));
  remove_candidate(c->dir);
  EXPECT_FALSE(fs::exists(c->dir));
}

// Takes one fingerprint at the start and compares it with a new one after each change.
TEST_F(FigureEdit, the_fingerprint_sees_content_changes_and_ignores_noise) {
  // 300 KiB is 307200 bytes, above the hashing limit of 262144. That is why a new time alone marks
  // this file as changed below, while the same on the small data file does not.
  write(project_ / "big.bin", std::string(300 * 1024, 'x'));
  // The pyvenv.cfg makes the folder a Python environment, and nothing below it may enter the
  // fingerprint.
  write(project_ / ".venv" / "pyvenv.cfg", "home = /usr\n");
  const Json before = project_fingerprint(project_, {"plot.py"});
  ASSERT_EQ(before["status"], "ok");
  EXPECT_FALSE(before["files"].contains(".venv/pyvenv.cfg"));
  struct Case {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> changes;
  };
  // The changes add up: none is undone and the start fingerprint is not taken again, so "big.bin"
  // stays in each later expectation. Reordering the cases would change the expected lists.
  const std::vector<Case> cases = {
      {"a new time on a hashed file", [&] { touch_later(project_ / "data.csv"); }, {}},
      {"the excluded script", [&] { write(project_ / "plot.py", "x"); }, {}},
      {"an environment's install", [&] { write(project_ / ".venv" / "lib" / "m.py", "x"); }, {}},
      {"a system file", [&] { write(project_ / ".DS_Store", "x"); }, {}},
      {"a new time on a large file", [&] { touch_later(project_ / "big.bin"); }, {"big.bin"}},
      {"a new file", [&] { write(project_ / "sub" / "result.tmp", "x"); }, {"big.bin", "sub/result.tmp"}},
      {"an edit", [&] { write(project_ / "data.csv", "9\n"); }, {"big.bin", "data.csv", "sub/result.tmp"}},
  };
  for (const auto& c : cases) {
    c.change();
    EXPECT_EQ(fingerprint_changes(before, project_fingerprint(project_, {"plot.py"})), c.changes) << c.what;
  }
  // A side that ran over its budget gives no answer at all. An empty list would wrongly read as
  // "nothing changed".
  EXPECT_EQ(fingerprint_changes(before, Json{{"status", "over_budget"}}), std::nullopt);
}

TEST_F(FigureEdit, a_project_past_the_entry_budget_is_over_budget) {
  const fs::path many = root_ / "many";
  // Spreads 20000 empty files over 20 folders of 1000. The status is still ok at exactly the
  // limit, so the folders themselves do not use up the budget; one more file tips it.
  for (size_t i = 0; i < FINGERPRINT_MAX_FILES; ++i) write(many / std::to_string(i / 1000) / std::to_string(i), "");
  EXPECT_EQ(project_fingerprint(many)["status"], "ok");
  write(many / "one-more", "");
  EXPECT_EQ(project_fingerprint(many)["status"], "over_budget");
}

// Each case lets a pretend agent work in the candidate, then compares the full set of verdicts and
// the correction note made of the failed ones.
TEST_F(FigureEdit, precommit_checks_judge_what_the_agent_did) {
  struct Case {
    const char* what;
    std::function<void(FigureCandidate&)> agent;
    std::map<std::string, std::pair<std::string, std::string>> expected;
  };
  // Changes the look of the title and nothing else, so the script parses and still writes Fig1.
  const std::string bold = "import matplotlib.pyplot as plt\nfig, ax = plt.subplots()\nax.set_title('T', "
                           "fontweight='bold')\nfig.savefig('Fig1.pdf')\n";
  const std::vector<Case> cases = {
      {"nothing changed",
       [](FigureCandidate&) {},
       {{"candidate.tree", {"verified", ""}}, {"candidate.target", {"not_applicable", "no_change"}},
        {"project.target", {"verified", ""}}, {"project.untouched", {"verified", ""}}}},
      {"a clean edit and a new helper file",
       [&](FigureCandidate& c) {
         // An added file is allowed: the tree check objects to changes in files that were there at
         // the start, not to new ones.
         write(c.target(), bold);
         write(c.dir / "notes.txt", "x");
       },
       {{"candidate.tree", {"verified", ""}}, {"candidate.target", {"verified", ""}},
        {"candidate.syntax", {"verified", ""}}, {"candidate.stems", {"verified", ""}},
        {"project.target", {"verified", ""}}, {"project.untouched", {"verified", ""}}}},
      {"the style edited and a syntax error",
       [&](FigureCandidate& c) {
         // Two faults at once, so that the correction note has to carry both. With a script that
         // does not parse the output names cannot be read, and that check is not applicable
         // instead of failed.
         write(c.dir / "paper_style.py", "FONT = 'sans'\n");
         write(c.target(), "def broken(:\n");
       },
       {{"candidate.tree", {"failed", "other_file_changed"}}, {"candidate.target", {"verified", ""}},
        {"candidate.syntax", {"failed", "syntax_error"}}, {"candidate.stems", {"not_applicable", "syntax_error"}},
        {"project.target", {"verified", ""}}, {"project.untouched", {"verified", ""}}}},
      {"another output name",
       [&](FigureCandidate& c) { write(c.target(), bold + "fig.savefig('Fig2.pdf')\n"); },
       {{"candidate.tree", {"verified", ""}}, {"candidate.target", {"verified", ""}},
        {"candidate.syntax", {"verified", ""}}, {"candidate.stems", {"failed", "stems_changed"}},
        {"project.target", {"verified", ""}}, {"project.untouched", {"verified", ""}}}},
      {"the target deleted and the project written",
       [&](FigureCandidate& c) {
         // The missing script is reported by the target check alone; the tree check watches the
         // other files and stays verified. Syntax and names have nothing to look at and are absent
         // from the expected map.
         fs::remove(c.target());
         write(project_ / "data.csv", "9\n");
       },
       {{"candidate.tree", {"verified", ""}}, {"candidate.target", {"failed", "target_missing"}},
        {"project.target", {"verified", ""}}, {"project.untouched", {"failed", "project_files_changed"}}}},
  };
  FigureEditAdapter adapter;
  for (const auto& c : cases) {
    // Puts back what a case may have written into the project, before the new candidate records
    // its start state.
    write(project_ / "data.csv", "1,2\n");
    auto cand = candidate();
    c.agent(*cand);
    const auto checks = precommit(*cand);
    EXPECT_EQ(verdicts(checks), c.expected) << c.what;
    std::vector<ai_tasks::CheckResult> failing;
    // The adapter gets the failed results only, as a correction expects them.
    for (const auto& r : checks)
      if (r.verdict == "failed") failing.push_back(r);
    ai_tasks::TaskRun run("t", envelope_for("codex", project_.string(), "plot.py", "x", std::nullopt, cand->base_sha256));
    const Json note = adapter.correction(run, failing);
    if (std::string(c.what) == "the style edited and a syntax error") {
      // The prompt pack speaks Chinese here: the first line names the other file that was changed,
      // the second the script line with the syntax error. The leading line break in the second
      // search shows that each finding has a line of its own.
      const std::string prompt = note["prompt"];
      EXPECT_NE(prompt.find("- 除目标脚本外还改了 ['paper_style.py']"), std::string::npos) << prompt;
      EXPECT_NE(prompt.find("\n- 目标脚本第 1 行有语法错误"), std::string::npos) << prompt;
    } else if (std::string(c.what) == "the target deleted and the project written") {
      // The deleted target alone could go back to the agent, but the changed project file rules
      // out a correction for the whole set.
      EXPECT_TRUE(note.is_null()) << "changes to the project are never corrected";
    }
    remove_candidate(cand->dir);
  }
}

// Commits once over an untouched script and once over one that the user changed in the meantime.
TEST_F(FigureEdit, the_commit_writes_only_over_the_start_bytes_and_keeps_the_mode) {
  const std::string bold = "import matplotlib.pyplot as plt\nfig, ax = plt.subplots()\nfig.savefig('Fig1.pdf')\n";
  struct Case {
    const char* what;
    bool user_edit;
    // Empty when the commit is expected to succeed.
    std::string error;
  };
  for (const Case& c : {Case{"untouched project", false, ""}, Case{"edited meanwhile", true, "script_changed_since_start"}}) {
    // The first case replaces the script, so bytes and mode are set again before the next
    // candidate copies them.
    write(project_ / "plot.py", PLOT);
    ::chmod((project_ / "plot.py").c_str(), 0750);
    auto cand = candidate();
    write(cand->target(), bold);
    precommit(*cand);
    // The edit comes after the pre-commit checks have passed, so nothing but the commit's own
    // second read of the script can notice it.
    if (c.user_edit) write(project_ / "plot.py", PLOT + "# mine\n");
    // Count the calls: a successful commit retires the old session once and refreshes once.
    int refreshed = 0, retired = 0;
    cand->hooks.retire = [&] { ++retired; };
    BridgeExecutor exec("codex", cand, [] {}, [&] {
      ++refreshed;
      return Json{{"status", "ok"}};
    });
    ai_tasks::TaskRun run("t", envelope_for("codex", project_.string(), "plot.py", "x", std::nullopt, cand->base_sha256));
    if (c.error.empty()) {
      exec.commit(run, cand);
      EXPECT_EQ(atomicio::read_file(project_ / "plot.py"), bold);
      struct stat st;
      ::stat((project_ / "plot.py").c_str(), &st);
      // The mask drops the file type bits from the mode, which leaves the permissions to compare
      // with 0750.
      EXPECT_EQ(st.st_mode & 07777, 0750u);
      EXPECT_TRUE(cand->committed);
      EXPECT_EQ((std::pair{refreshed, retired}), (std::pair{1, 1}));
      FigureEditAdapter adapter;
      const auto post = verdicts(adapter.verify("postcommit", run, cand));
      EXPECT_EQ(post.at("commit.refresh").first, "verified");
      // No `after` hook is set, so the figure was not looked at. That is reported as unknown,
      // which is neither a pass nor a failure.
      EXPECT_EQ(post.at("render.figure"), (std::pair<std::string, std::string>{"unknown", "render_not_wired"}));
    } else {
      // Caught by hand instead of with EXPECT_THROW, because the code and the detail of the error
      // are checked too.
      try {
        exec.commit(run, cand);
        ADD_FAILURE() << c.what;
      } catch (const ai_tasks::TaskError& e) {
        EXPECT_EQ(e.code(), c.error);
        EXPECT_EQ(e.detail(), "plot.py");
      }
      // The user's own line must survive a refused commit.
      EXPECT_EQ(atomicio::read_file(project_ / "plot.py"), PLOT + "# mine\n");
      EXPECT_FALSE(cand->committed);
    }
    remove_candidate(cand->dir);
  }
}

// Checks the fixed limits of a task envelope and that the switch accepts nothing but a JSON true.
TEST_F(FigureEdit, the_envelope_and_the_switch) {
  const auto e = envelope_for("builtin", "/p", "sub/plot.py", "x", "req-00000001", std::string(64, 'a'));
  FigureEditAdapter adapter;
  EXPECT_TRUE(adapter.validate(e).empty());
  EXPECT_EQ(e.allowed_writes, std::vector<std::string>{"sub/plot.py"});
  // Two agent runs: the first one and the single correction.
  EXPECT_EQ((std::pair{e.budget.max_agent_runs, e.budget.max_corrections}), (std::pair{2LL, 1LL}));
  // The string "true" and the number 1 look enabled but are not.
  const std::vector<std::pair<std::string, bool>> configs = {
      {"{}", false}, {R"({"ai":{"taf":{"enabled":"true"}}})", false}, {R"({"ai":{"taf":{"enabled":1}}})", false},
      {R"({"ai":{"taf":{"enabled":true}}})", true}};
  for (const auto& [text, on] : configs) {
    // The same file is rewritten for each case, so the answer has to follow the file as it is now
    // and not an earlier read.
    write(cfg_ / "config.json", text);
    EXPECT_EQ(enabled(), on) << text;
  }
}

// Adds the facts a render comparison needs one by one: the hook, the baseline, the retired
// session. Each missing one must give its own unknown reason before any comparison takes place.
TEST_F(FigureEdit, render_checks_report_every_missing_fact_as_unknown_and_compare_each_stem) {
  auto c = candidate();
  // Set by hand, since nothing is committed here; the hash given to the `after` hook is taken from
  // these bytes.
  c->new_bytes = std::string("x = 1\n");
  auto env = envelope_for("codex", project_.string(), "plot.py", "p", std::nullopt, c->base_sha256);
  const Json line{{"gid", "axes_0.lines_0"},
                  {"role", "line"},
                  {"identity", "i1"},
                  {"editable", Json::array({{{"prop", "color"}, {"value", "#000000"}}})},
                  {"data_fingerprint", {{"status", "ok"}, {"parts", {{"xy", {{"sha256", "s"}, {"shape", {1, 2}}}}}}}}};
  const Json fig{{"elements", Json::array({line})}};
  // Writes a result as id:verdict:reason, so a result without a reason ends in a colon.
  auto ids = [](const std::vector<ai_tasks::CheckResult>& v) {
    std::vector<std::string> out;
    for (const auto& r : v) out.push_back(r.id + ":" + r.verdict + ":" + r.reason_code.value_or(""));
    return out;
  };
  ai_tasks::TaskRun run("t1", env);
  EXPECT_EQ(ids(render_checks(run, *c, "postcommit")), std::vector<std::string>{"render.figure:unknown:render_not_wired"});
  c->hooks.after = [&](const std::string& sha) {
    // The hook is told which bytes the session must have executed.
    EXPECT_EQ(sha, core::sha256_hex("x = 1\n"));
    return Json{{"A", fig}, {"B", fig}};
  };
  EXPECT_EQ(ids(render_checks(run, *c, "postcommit")), std::vector<std::string>{"render.figure:unknown:no_baseline"});
  // C has a null baseline and D is not in the new render, which gives "no_baseline" as unknown but
  // a lost figure as failed.
  c->extras["before_manifests"] = Json{{"A", fig}, {"B", fig}, {"C", nullptr}, {"D", fig}};
  c->hooks.retire = [] {};
  // With a `retire` hook present the old session must be confirmed gone; otherwise the render
  // might come from it.
  c->extras["retired"] = false;
  EXPECT_EQ(ids(render_checks(run, *c, "postcommit")),
            std::vector<std::string>{"render.figure:unknown:session_not_retired"});
  c->extras["retired"] = true;
  c->extras["target"] = Json{{"stem", "A"}, {"gid", "axes_0.lines_0"}, {"scope", "element"}};
  // The three early answers above rendered nothing, so none of them was charged.
  EXPECT_EQ(run.used("renders"), 0);
  EXPECT_EQ(ids(render_checks(run, *c, "postcommit")),
            (std::vector<std::string>{"render.figure:verified:", "A.data.axes_0.lines_0:verified:",
                                      "A.scope.outside_target:verified:", "A.L3.no_new_layout_issues:verified:",
                                      "B.data.axes_0.lines_0:verified:", "B.scope.outside_target:verified:",
                                      "B.L3.no_new_layout_issues:verified:", "render.C:unknown:no_baseline",
                                      "render.D:failed:stem_not_rendered"}));
  EXPECT_EQ(run.used("renders"), 1);
  // A change in the other stem lies outside an element target of stem A.
  Json other = fig;
  // Changes a colour and leaves the data fingerprint alone, so the data checks still pass and only
  // the scope check can object.
  other["elements"][0]["editable"][0]["value"] = "#ff0000";
  c->hooks.after = [&](const std::string&) { return Json{{"A", other}, {"B", other}}; };
  c->extras["before_manifests"] = Json{{"A", fig}, {"B", fig}};
  // Index 5 is the scope result of B: one for the figure, three for A, then B's data at index 4.
  EXPECT_EQ(ids(render_checks(run, *c, "postcommit"))[5], "B.scope.outside_target:unknown:changes_outside_target");
  c->hooks.after = [](const std::string&) -> Json { throw StaleSession("old"); };
  // The first run has used both of its renders by now, so a new one is needed.
  ai_tasks::TaskRun run2("t2", env);
  // A stale session says nothing about the new script, so the outcome is unknown and not a
  // failure.
  EXPECT_EQ(ids(render_checks(run2, *c, "postcommit")), std::vector<std::string>{"render.figure:unknown:stale_session"});
  c->hooks.after = [](const std::string&) -> Json { throw Error("session_dead", "gone", 500); };
  const auto failed = render_checks(run2, *c, "postcommit");
  EXPECT_EQ(failed.front().reason_code, "render_failed");
  // The code of the hook's error is kept beside the general reason, so the cause can still be
  // told.
  EXPECT_EQ(failed.front().observed["code"], "session_dead");
  // The render budget is charged once a render: a third is refused.
  EXPECT_THROW(render_checks(run2, *c, "postcommit"), ai_tasks::BudgetExceeded);
  remove_candidate(c->dir);
}

// The checks complete the label findings in the extras while they read the
// baselines from it: whatever the extras held, each stem is judged against
// its own baseline. An object of 2, 4 or 8 members built one at a time is
// full, so a member added to it moves them all.
TEST_F(FigureEdit, render_checks_judge_each_stem_against_its_baseline_whatever_the_extras_hold) {
  const Json line{{"gid", "axes_0.lines_0"},
                  {"role", "line"},
                  {"identity", "i1"},
                  {"label", "Old"},
                  {"editable", Json::array({{{"prop", "label"}, {"value", "Old"}}})},
                  {"data_fingerprint", {{"status", "ok"}, {"parts", {{"xy", {{"sha256", "s"}, {"shape", {1, 2}}}}}}}}};
  const Json fig{{"elements", Json::array({line})}};
  struct Case {
    size_t members;
    bool with_target;
  };
  // The first case fills the extras with the two baseline keys. The second adds the target and the
  // retired flag, which makes four, and the third goes up to eight with filler keys.
  for (const Case k : {Case{2, false}, Case{4, true}, Case{8, true}}) {
    SCOPED_TRACE(k.members);
    auto c = candidate();
    c->new_bytes = std::string("x = 1\n");
    auto env = envelope_for("codex", project_.string(), "plot.py", "p", std::nullopt, c->base_sha256);
    ai_tasks::TaskRun run("t1", env);
    c->hooks.after = [&](const std::string&) { return Json{{"A", fig}, {"B", fig}}; };
    // Starts from an empty object so that the number of members is known exactly.
    c->extras = Json::object();
    if (k.with_target) {
      c->hooks.retire = [] {};
      // The scope is the whole figure, so nothing lies outside the target and the scope check does
      // not apply; the case without a target expects the same.
      c->extras["target"] = Json{{"stem", "A"}, {"gid", "axes_0.lines_0"}, {"scope", "figure"}};
    }
    c->extras["check_baseline"] = nullptr;
    c->extras["before_manifests"] = Json{{"A", fig}, {"B", fig}};
    // Needed because this case sets a `retire` hook; without the flag the checks would stop at
    // "session_not_retired".
    if (k.with_target) c->extras["retired"] = true;
    for (size_t i = 0; c->extras.size() < k.members; ++i) c->extras["note_" + std::to_string(i)] = i;
    // Guards the set-up: with another number of members the case would no longer test a full
    // object.
    ASSERT_EQ(c->extras.size(), k.members);
    std::vector<std::string> got;
    for (const auto& r : render_checks(run, *c, "postcommit")) got.push_back(r.id + ":" + r.verdict);
    // One expected list for all cases, because the size of the extras must not influence any
    // verdict.
    EXPECT_EQ(got, (std::vector<std::string>{"render.figure:verified", "A.data.axes_0.lines_0:verified",
                                             "A.scope.outside_target:not_applicable",
                                             "A.L3.no_new_layout_issues:verified", "B.data.axes_0.lines_0:verified",
                                             "B.scope.outside_target:not_applicable",
                                             "B.L3.no_new_layout_issues:verified"}));
    remove_candidate(c->dir);
  }
}

// Of the two renames of F/g1 the first counts, the one of g2 is dropped for its empty new
// identity, and G/g1 is kept because the stem is part of the key. Four checks thus leave two
// renames.
TEST_F(FigureEdit, renames_are_read_back_once_from_a_stored_verification) {
  auto rename = [](const std::string& stem, const std::string& gid, const std::string& to) {
    return Json{{"verdict", "verified"},
                {"stage", "postcommit"},
                {"observed", {{"stem", stem}, {"gid", gid}, {"relabeled", {{"from_identity", "a"}, {"to_identity", to}}},
                              {"run_config", "rc1"}}}};
  };
  const Json ver{{"figure", {{"checks", Json::array({rename("F", "g1", "b"), rename("F", "g1", "c"),
                                                     rename("F", "g2", ""), rename("G", "g1", "d")})}}}};
  const Json out = renamed_from_verification(ver);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], (Json{{"stem", "F"}, {"gid", "g1"}, {"from_identity", "a"}, {"to_identity", "b"}, {"run_config", "rc1"}}));
  EXPECT_EQ(out[1]["stem"], "G");
  EXPECT_TRUE(renamed_from_verification(nullptr).empty());
}

// A manifest element with editable values, for the text and label notes.
Json element(const std::string& gid, const std::string& role, Json editable, Json extra = Json::object()) {
  // The short form {prop: value} is spread into the list of {prop, value} maps that the code under
  // test searches.
  Json e{{"gid", gid}, {"role", role}, {"editable", Json::array()}};
  for (auto it = editable.begin(); it != editable.end(); ++it)
    e["editable"].push_back(Json{{"prop", it.key()}, {"value", it.value()}});
  for (auto it = extra.begin(); it != extra.end(); ++it) e[it.key()] = it.value();
  return e;
}
Json figure(std::vector<Json> elements) { return Json{{"elements", Json(std::move(elements))}}; }
// The id has to end in ".texts_<number>" below "axes_0.legend", and the source id has to name the
// line, or legend_entry_gid would not connect the two.
Json legend_text(int i, const std::string& source, const std::string& text, bool visible = true) {
  return element("axes_0.legend.texts_" + std::to_string(i), "legend_text", {{"text", text}, {"visible", visible}},
                 {{"legend_entry", {{"source_gid", source}}}});
}

// Changes one text of each kind, among them three that must stay out of the note: the automatic
// "_child" label, a tick label and the legend text that repeats the line's label.
TEST(FigureEditNotes, the_text_note_lists_each_visible_text_change_in_order) {
  const Json before = figure({element("axes_0.title", "title", {{"text", "Old"}}),
                              element("axes_0.lines_0", "line", {{"label", "A"}}),
                              element("axes_0.lines_1", "line", {{"label", "_child1"}}),
                              element("axes_0.xticklabels_0", "ticklabel", {{"text", "1"}}),
                              legend_text(0, "axes_0.lines_0", "A"),
                              element("figure.texts_0", "text", {{"text", "gone"}})});
  const Json after = figure({element("axes_0.title", "title", {{"text", "New"}}),
                             element("axes_0.lines_0", "line", {{"label", "B"}}),
                             element("axes_0.lines_1", "line", {{"label", "_child2"}}),
                             element("axes_0.xticklabels_0", "ticklabel", {{"text", "2"}}),
                             legend_text(0, "axes_0.lines_0", "B"),
                             element("axes_0.xlabel", "axis_label", {{"text", "x"}})});
  // The items follow the text order of the ids, so the line comes before the title, the x label
  // after it and the figure text last.
  EXPECT_EQ(text_changes_note(Json{{"F", after}}, Json{{"F", before}}),
            "text changes: line label axes_0.lines_0: \"A\" -> \"B\"; title of axes_0: \"Old\" -> \"New\"; "
            "xlabel of axes_0: added \"x\"; text figure.texts_0: removed \"gone\". Keep only the text changes the "
            "user asked for; revert the others.");
  EXPECT_EQ(text_changes_note(Json{{"F", before}}, Json{{"F", before}}), "no visible text changes.");
  // A stem without a baseline or missing from the new set is not compared;
  // with two stems every item names its stem.
  EXPECT_EQ(text_changes_note(Json{{"F", after}, {"G", after}}, Json{{"F", before}, {"G", nullptr}, {"H", before}}),
            text_changes_note(Json{{"F", after}}, Json{{"F", before}}));
  const std::string two = text_changes_note(Json{{"F", after}, {"G", after}}, Json{{"F", before}, {"G", before}});
  // The ids are the same in both figures; without the stem in brackets the agent could not tell
  // which one is meant.
  EXPECT_NE(two.find("[F] line label axes_0.lines_0"), std::string::npos) << two;
  EXPECT_NE(two.find("; [G] title of axes_0"), std::string::npos) << two;
}

TEST(FigureEditNotes, long_texts_are_clipped_and_a_long_list_says_how_many_are_left) {
  const std::string long_text = std::string(58, 'a') + "长长" + "tail";  // 64 characters
  const std::string note = text_changes_note(Json{{"F", figure({element("axes_0.title", "title", {{"text", long_text}})})}},
                                             Json{{"F", figure({})}});
  // Of 64 code points 59 stay, the 58 letters and the first wide character, and the ellipsis makes
  // 60.
  EXPECT_EQ(note.substr(0, note.find(". Keep")),
            "text changes: title of axes_0: added \"" + std::string(58, 'a') + "长…\"");
  std::vector<Json> b, a;
  for (int i = 0; i < 40; ++i) {
    // Starting at 100 keeps the numbers at three digits, so all items are equally long and their
    // text order is their number order.
    const std::string gid = "figure.texts_" + std::to_string(100 + i);
    b.push_back(element(gid, "text", {{"text", "x"}}));
    a.push_back(element(gid, "text", {{"text", "y"}}));
  }
  // Each item is 'text figure.texts_1NN: "x" -> "y"' (33 characters, 35
  // with its separator): 25 fit into 900.
  const std::string many = text_changes_note(Json{{"F", figure(a)}}, Json{{"F", figure(b)}});
  // Items 100 to 124 are listed, and the remaining 15 of the 40 are counted.
  EXPECT_NE(many.find("text figure.texts_124: \"x\" -> \"y\"; (+15 more). Keep"), std::string::npos) << many;
  EXPECT_EQ(many.find("texts_125"), std::string::npos);
}

TEST(FigureEditNotes, staged_figure_names_become_the_scripts_stems) {
  const Json m{{"_quorvel_convert_probe_abc", 1}, {"_quorvel_convert_probe_abc-2", 2},
               {"_quorvel_convert_probe_abcd", 3}, {"Other", 4}};
  // The name ending in "abcd" starts like the staged one but belongs to another session id, so it
  // keeps its name.
  EXPECT_EQ(map_legacy_stems(m, "abc", "sub/plot.py"),
            (Json{{"plot", 1}, {"plot-2", 2}, {"_quorvel_convert_probe_abcd", 3}, {"Other", 4}}));
  EXPECT_EQ(map_legacy_stems(Json::array({1}), "abc", "plot.py"), Json::array({1}));
}

// Follows one label from its first change in a check to the suggestion, then through each
// condition that prevents one, and last through the two limits on how many are kept and suggested.
TEST_F(FigureEdit, label_findings_of_the_checks_become_suggestions_only_when_put_back) {
  auto c = candidate();
  const Json legend = element("axes_0.legend", "legend", {{"visible", true}});
  // Gives the line and its legend text the same label, as a drawn legend would. Hiding the legend
  // leaves its text entry visible, so the test reaches the check of the parent legend.
  auto fig_with = [&](const std::string& label, bool legend_visible = true) {
    Json l = legend;
    l["editable"][0]["value"] = legend_visible;
    return figure({element("axes_0.lines_0", "line", {{"label", label}}), l, legend_text(0, "axes_0.lines_0", label)});
  };
  const Json base{{"F", fig_with("Old")}};
  // Renamed at a first check, renamed again at a second: one finding.
  record_label_findings(*c, base, Json{{"F", fig_with("Mid")}});
  record_label_findings(*c, base, Json{{"F", fig_with("New")}});
  ASSERT_EQ(c->extras["label_findings"].size(), 1u);
  // "from" stays the label of the original and "to" is the latest trial; the middle name leaves no
  // trace.
  EXPECT_EQ(c->extras["label_findings"][0],
            (Json{{"stem", "F"}, {"gid", "axes_0.lines_0"}, {"from", "Old"}, {"to", "New"}, {"visible", true}}));
  // The committed figure shows the first label again in its legend.
  record_final_labels(*c, Json{{"F", fig_with("Old")}});
  EXPECT_EQ(c->extras["label_findings"][0]["legend_gid"], "axes_0.legend.texts_0");
  EXPECT_TRUE(legend_label_suggestions(*c, "completed").empty());  // not committed
  c->committed = true;
  EXPECT_EQ(legend_label_suggestions(*c, "completed"),
            Json::array({{{"kind", "legend_label"}, {"stem", "F"}, {"gid", "axes_0.lines_0"},
                          {"legend_gid", "axes_0.legend.texts_0"}, {"from", "Old"}, {"to", "New"}}}));
  EXPECT_TRUE(legend_label_suggestions(*c, "partial").empty());
  // Kept the new label, or a hidden legend: nothing to suggest.
  record_final_labels(*c, Json{{"F", fig_with("New")}});
  // Here the final label is the new one, so nothing was put back and there is nothing left to
  // offer.
  EXPECT_TRUE(legend_label_suggestions(*c, "completed").empty());
  record_final_labels(*c, Json{{"F", fig_with("Old", false)}});
  // The label was put back but no shown legend entry carries it, so the finding gets a null legend
  // id.
  EXPECT_TRUE(legend_label_suggestions(*c, "completed").empty());
  EXPECT_FALSE(label_visible_in_legend(fig_with("Old", false), "axes_0.lines_0", "Old"));
  EXPECT_FALSE(label_visible_in_legend(fig_with("Old"), "axes_0.lines_1", "Old"));
  // A label longer than 200 characters is never suggested.
  c->extras.erase("label_findings");
  const std::string long_label(201, 'x');
  record_label_findings(*c, base, Json{{"F", fig_with(long_label)}});
  record_final_labels(*c, Json{{"F", fig_with("Old")}});
  EXPECT_TRUE(legend_label_suggestions(*c, "completed").empty());
  // 25 labels changed: the first 20 are kept; at most 3 are suggested, in
  // (stem, gid) order.
  c->extras.erase("label_findings");
  // b is the original with its legend texts, a the figure with renamed lines, and back the
  // original again, as if the agent had undone all its changes.
  std::vector<Json> b, a, back;
  for (int i = 0; i < 25; ++i) {
    const std::string gid = "axes_0.lines_" + std::to_string(10 + i);
    b.push_back(element(gid, "line", {{"label", "L" + std::to_string(i)}}));
    a.push_back(element(gid, "line", {{"label", "M" + std::to_string(i)}}));
    b.push_back(legend_text(10 + i, gid, "L" + std::to_string(i)));
    // The line was pushed just before its legend text, so it is the last but one element of b.
    back.push_back(b[b.size() - 2]);
    back.push_back(b.back());
  }
  record_label_findings(*c, Json{{"F", figure(b)}}, Json{{"F", figure(a)}});
  EXPECT_EQ(c->extras["label_findings"].size(), 20u);
  EXPECT_EQ(c->extras["label_findings"][19]["gid"], "axes_0.lines_29");
  record_final_labels(*c, Json{{"F", figure(back)}});
  const Json s = legend_label_suggestions(*c, "completed");
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ((std::vector<std::string>{s[0]["gid"], s[1]["gid"], s[2]["gid"]}),
            (std::vector<std::string>{"axes_0.lines_10", "axes_0.lines_11", "axes_0.lines_12"}));
  // A legend text has a "text" property but no "label", so there is no label to return.
  EXPECT_EQ(element_label(figure(b), "axes_0.legend.texts_10"), std::nullopt);
  remove_candidate(c->dir);
}

// A figure with one labelled line whose data digest is `xy`.
Json plotted(const std::string& label, const std::string& xy, const std::string& identity = "") {
  // By default the identity follows the label, so a renamed line looks like another series; a test
  // passes an identity to set it apart from the label.
  Json line = element("axes_0.lines_0", "line", {{"label", label}},
                      {{"identity", identity.empty() ? "id-" + label : identity},
                       {"data_fingerprint", {{"status", "ok"}, {"parts", {{"xy", {{"sha256", xy}, {"shape", {3, 2}}}}}}}}});
  // A second series that does not change. The swap case needs it, because its label and identity
  // are what the first line takes over.
  Json other = element("axes_0.lines_1", "line", {{"label", "Other"}},
                       {{"identity", "id-Other"},
                        {"data_fingerprint", {{"status", "ok"}, {"parts", {{"xy", {{"sha256", "o"}, {"shape", {3, 2}}}}}}}}});
  return figure({line, other, element("axes_0.title", "title", {{"text", "T"}})});
}

// Each case feeds one validation result into the check and compares the exact report the agent
// would read.
TEST_F(FigureEdit, the_check_answer_runs_the_candidate_once_and_compares_its_data_with_the_figure_as_built) {
  auto c = candidate();
  const std::string edited = PLOT + "ax.set_xlabel('x')\n";
  write(c->target(), edited);
  // The validation result must name the hash of the edited bytes, which ties the figures to the
  // source that ran.
  const std::string digest = core::sha256_hex(edited);
  // The runner itself starts nothing here; it only has to be present, and the `validation` lambda
  // supplies the result.
  auto runner = std::make_shared<convertrunner::Runner>();
  runner->requires_source_identity = true;
  const Json baseline{{"Fig1", plotted("A", "a")}};
  int before_calls = 0;
  auto ok = [&](Json manifests) {
    return Json{{"status", "ok"}, {"stems", {"Fig1"}}, {"manifests", manifests}, {"source_sha256", digest}};
  };
  struct Case {
    std::string what;
    Json result;
    Json baseline;
    bool passed;
    std::string report;
  };
  const std::string tripwire =
      "rendering not measured: the script writes files outside the work directory (such as savefig/to_csv with a "
      "relative path); that is checked again after your change is applied";
  // A stop by the write-root tripwire counts as partly passed, even when it is just the cause
  // behind another code, because the edit itself was not shown to be wrong. A missing baseline
  // passes too, but the report says that the data was not measured.
  const std::vector<Case> cases = {
      {"cancelled", {{"status", "cancelled"}}, baseline, false, "check_cancelled"},
      {"no figure", {{"status", "no_figure"}, {"code", "no_figures_captured"}}, baseline, false,
       "check failed: the edited script ran but no Matplotlib figure was captured."},
      {"a run failure", {{"status", "error"}, {"code", "run_failed"}, {"message", " boom "}}, baseline, false,
       "check failed (the edited script does not run): run_failed  boom"},
      {"the tripwire as cause", {{"status", "error"}, {"code", "script_error"}, {"cause", "write_outside_roots"}},
       baseline, true, "check passed (partly): " + tripwire},
      {"unchanged data", ok(Json{{"Fig1", plotted("A", "a")}}), baseline, true,
       "check passed: 1 figure(s) rendered; data unchanged. no visible text changes."},
      {"a renamed series under a staged name", ok(Json{{"_quorvel_convert_probe_abcdef012345", plotted("B", "a", "id-B")}}),
       Json{{"plot", plotted("A", "a")}}, true,
       "check passed: 1 figure(s) rendered; data unchanged. text changes: line label axes_0.lines_0: \"A\" -> \"B\". "
       "Keep only the text changes the user asked for; revert the others."},
      {"changed data", ok(Json{{"Fig1", plotted("A", "z")}}), baseline, false,
       "check failed: data_changed in figure 'Fig1', element axes_0.lines_0 (parts: xy): the plotted data differs "
       "from the original. Only presentation may change; restore the data."},
      {"a label taken from another series", ok(Json{{"Fig1", plotted("Other", "a", "id-Other")}}), baseline, false,
       "check failed: label_swapped in figure 'Fig1', element axes_0.lines_0: this series now carries the label of "
       "another series (labels swapped or reused). Keep every series under its own label unless the user asked to "
       "rename it."},
      {"a figure no longer drawn", ok(Json{{"Fig2", plotted("A", "a")}}), baseline, false,
       "check failed: figure 'Fig1' was not produced any more; keep every figure the script drew."},
      {"no baseline", ok(Json{{"Fig1", plotted("A", "a")}}), nullptr, true,
       "check passed: 1 figure(s) rendered; data fingerprint not measured (no baseline render of the original in this "
       "session)"},
  };
  for (const auto& k : cases) {
    // Drops the baseline kept from the previous case; otherwise `check_before` would not be asked
    // again.
    c->extras = Json::object();
    const Json base = k.baseline;
    c->hooks.check_before = [&, base] {
      ++before_calls;
      return base;
    };
    c->hooks.runner = runner;
    int runs = 0;
    auto validation = [&](FigureCandidate& cand, const convertrunner::Runner& r, std::vector<media::Image>*) {
      ++runs;
      EXPECT_EQ(&cand, c.get());
      EXPECT_TRUE(r.requires_source_identity);
      return k.result;
    };
    const auto [passed, report] = agent_check(*c, validation);
    EXPECT_EQ(std::pair(passed, report), std::pair(k.passed, k.report)) << k.what;
    // Whatever the result, a check request costs exactly one validation run, with no silent retry.
    EXPECT_EQ(runs, 1) << k.what;
  }
  // The baseline is fetched once per candidate, also when it is none.
  c->extras = Json::object();
  before_calls = 0;
  auto unchanged = [&](FigureCandidate&, const convertrunner::Runner&, std::vector<media::Image>*) {
    return ok(Json{{"Fig1", plotted("A", "a")}});
  };
  c->hooks.check_before = [&] {
    ++before_calls;
    return Json(nullptr);
  };
  agent_check(*c, unchanged);
  agent_check(*c, unchanged);
  // Two checks, one fetch: the null answer is remembered as well, so a project without a baseline
  // is not asked again at each check.
  EXPECT_EQ(before_calls, 1);
  // Without a runner nothing is rendered.
  c->hooks.runner = nullptr;
  EXPECT_EQ(agent_check(*c, unchanged).second,
            "check passed: syntax, figure names and project integrity are fine; rendering is not available here.");
  remove_candidate(c->dir);
}

// Starts each case with a check run that misses a module, then lets the pre-commit verification
// try the dependency path and looks at verdict, hold and commit together.
TEST_F(FigureEdit, a_missing_module_holds_the_commit_until_the_same_bytes_pass_a_validation_with_the_dependency_step) {
  auto env = envelope_for("builtin", project_.string(), "plot.py", "p", std::nullopt, "");
  const std::string edited = PLOT + "import seaborn\n";
  const std::string digest = core::sha256_hex(edited);
  auto runner = std::make_shared<convertrunner::Runner>();
  runner->requires_source_identity = true;
  // What the agent's own check run meets in every case; the cases differ in what the second
  // validation returns.
  const Json missing{{"status", "error"}, {"code", "missing_dependency"}, {"module", "seaborn"}, {"message", "m"}};
  struct Case {
    std::string what;
    bool wired;
    Json second;  // the dependency-path validation's result
    bool sets_card;
    std::string reason;  // candidate.render's reason, empty: admitted
    std::string notice;  // the hold's notice
  };
  // The second case is the one that may be committed. Success with another source hash does not
  // help, because the bytes that ran are not the ones to be written.
  const std::vector<Case> cases = {
      {"not wired", false, nullptr, false, "missing_dependency", ""},
      {"installed, then the same bytes run", true, {{"status", "ok"}, {"stems", {"Fig1"}}, {"source_sha256", digest}},
       false, "", ""},
      {"another source ran", true, {{"status", "ok"}, {"stems", {"Fig1"}}, {"source_sha256", "other"}}, false,
       "candidate_changed_since_validation", ""},
      {"the user must decide", true, {{"status", "error"}, {"code", "convert_dependency_decision"}}, true,
       "missing_dependency", "card"},
      {"installed after a stop", true, {{"status", "installed_stopped"}}, false, "missing_dependency",
       "dependency_installed_late"},
  };
  FigureEditAdapter adapter;
  for (const auto& k : cases) {
    auto c = candidate();
    write(c->target(), edited);
    c->hooks.runner = runner;
    // Tells the candidate which status word means that packages were installed after the task had
    // been stopped.
    c->dependency_installed_stopped = "installed_stopped";
    std::vector<std::vector<std::string>> modules;
    if (k.wired) {
      // An empty plan is enough: the check is that it reaches the validation run as its dependency
      // step, and the lambda below does not call it.
      c->hooks.dependency_plan = [](const fs::path&, const std::string&, const convertdeps::CancelSignal&,
                                    const std::vector<std::string>&) { return Json::object(); };
      c->dependency_validation = [&](FigureCandidate& cand, const convertrunner::Runner&, std::vector<media::Image>*) {
        // The dependency step is in place during this run; the check after the verification shows
        // that it is cleared again.
        EXPECT_TRUE(static_cast<bool>(cand.dep.deps));
        modules.push_back(cand.dep.runtime_modules);
        cand.dep.installed = {"seaborn"};
        if (k.sets_card) cand.hold = Json{{"notice", "card"}, {"impact_digest", "d1"}};
        return k.second;
      };
    }
    // The check run meets the missing module: recorded, not passed.
    const auto [passed, report] = agent_check(*c, [&](FigureCandidate&, const convertrunner::Runner&,
                                                      std::vector<media::Image>*) { return missing; });
    EXPECT_FALSE(passed) << k.what;
    // The record holds the hash of the bytes beside the module, so the refusal applies to exactly
    // this version of the script.
    EXPECT_EQ(c->extras["missing_dependency_check"], (Json{{"sha256", digest}, {"module", "seaborn"}})) << k.what;
    ai_tasks::TaskRun run("t-" + std::to_string(&k - cases.data()), env);
    ai_tasks::CandidatePtr base = c;
    const auto checks = verdicts(adapter.verify("precommit", run, base));
    EXPECT_FALSE(c->dep.deps) << k.what;
    // One dependency run, and it was given the module that the check run had missed.
    if (k.wired) EXPECT_EQ(modules, (std::vector<std::vector<std::string>>{{"seaborn"}})) << k.what;
    if (k.reason.empty()) {
      EXPECT_EQ(checks.count("candidate.render"), 0u) << k.what;
      EXPECT_EQ(c->extras["dependency_validated_sha256"], digest) << k.what;
      // A successful run removes the entry for these bytes; if it stayed, the commit would still
      // refuse them.
      EXPECT_FALSE(c->extras["missing_dependency_checks"].contains(digest)) << k.what;
    } else {
      EXPECT_EQ(checks.at("candidate.render"), (std::pair<std::string, std::string>{"failed", k.reason})) << k.what;
    }
    // Just two cases stop for the user: the one that needs a decision and the one whose packages
    // arrived after the stop. A plain failure holds nothing.
    const auto held = adapter.hold(base);
    EXPECT_EQ(held.has_value(), !k.notice.empty()) << k.what;
    if (held) EXPECT_EQ(core::json_str(c->hold, "notice"), k.notice) << k.what;
    if (k.notice == "dependency_installed_late")
      EXPECT_EQ(c->hold["packages"], Json::array({"seaborn"})) << k.what;
    // The commit refuses bytes that failed for a missing module, and bytes
    // other than the validated ones.
    BridgeExecutor exec("builtin", c, [] {}, [] { return Json{{"status", "ok"}}; });
    if (k.reason.empty()) {
      // One added comment line is enough to make the bytes differ from the validated ones, and the
      // commit must refuse them. The validated bytes then go through with the same run and
      // candidate.
      c->new_bytes = edited + "# more\n";
      try {
        exec.commit(run, base);
        ADD_FAILURE() << k.what;
      } catch (const ai_tasks::TaskError& e) {
        EXPECT_EQ(e.code(), "candidate_changed_since_validation");
      }
      c->new_bytes = edited;
      exec.commit(run, base);
      EXPECT_EQ(atomicio::read_file(project_ / "plot.py"), edited);
      // The next candidate copies the project's script, so the committed version must not stay
      // there.
      write(project_ / "plot.py", PLOT);
    } else if (k.reason == "missing_dependency") {
      try {
        exec.commit(run, base);
        ADD_FAILURE() << k.what;
      } catch (const ai_tasks::TaskError& e) {
        EXPECT_EQ(std::pair(e.code(), e.detail()), std::pair(std::string("missing_dependency"), std::string("candidate")));
      }
    }
    c->hold = nullptr;
    remove_candidate(c->dir);
  }
}

// Without a runner the check gives the guards alone: an unchanged script, a syntax error and a
// clean edit, one after the other in the same candidate.
TEST_F(FigureEdit, the_check_answer_gives_the_guards_of_the_commit_early) {
  auto c = candidate();
  auto [ok, report] = agent_check(*c);
  EXPECT_FALSE(ok);
  // An untouched script is not a pass, even though no guard failed; the agent has to make its
  // change first.
  EXPECT_EQ(report, "no_change: the target script is not modified yet.");
  write(c->target(), "def broken(:\n");
  std::tie(ok, report) = agent_check(*c);
  EXPECT_FALSE(ok);
  // Only the start is compared, because the rest of the message depends on the syntax error.
  EXPECT_EQ(report.rfind("check failed: ", 0), 0u) << report;
  write(c->target(), PLOT + "ax.set_xlabel('x')\n");
  std::tie(ok, report) = agent_check(*c);
  EXPECT_TRUE(ok) << report;
  EXPECT_EQ(report, "check passed: syntax, figure names and project integrity are fine; rendering is not available here.");
  remove_candidate(c->dir);
}

}  // namespace
}  // namespace quorvel::ai_figure_edit
