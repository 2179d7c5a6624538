/*
 * Exercises the task-core side of a conversion without starting an agent: time limit, needs-input
 * text, correction prompt and envelope as plain calls, then pre-commit checks, staging, holds and
 * history against a workspace written by hand. Both fixtures put in an agent lookup that knows
 * just "builtin", which the envelopes here name as their agent. The staging tests share one
 * candidate, and most of them act on it in memory, then read the outcome back from its record on
 * disk or through `status`. The order of calls inside a test therefore matters, since a later step
 * builds on the record an earlier one wrote.
 */
#include "quorvel/ai/convert/convert_task.h"

#include "core/atomicio.h"
#include "core/hashing.h"
#include "quorvel/ai/convert/convert_candidates.h"
#include "quorvel/ai/figure/figure_edit.h"
#include "quorvel/ai/history/history.h"
#include "quorvel/base/testenv.h"

#include <gtest/gtest.h>

namespace quorvel::ai_convert {
namespace {

class ConvertTask : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lookup belongs to the task core and not to this fixture, so the installed one is kept
    // and TearDown puts it back.
    saved_ = ai_tasks::installed_agent_lookup();
    ai_tasks::set_agent_lookup([](const std::string& id) { return id == "builtin"; });
  }
  void TearDown() override { ai_tasks::set_agent_lookup(saved_); }
  std::function<bool(const std::string&)> saved_;
};

TEST_F(ConvertTask, WallTimeGrowsWithTheSourceUpToHalfAnHour) {
  EXPECT_EQ(source_line_count(""), 0);
  EXPECT_EQ(source_line_count("a\n"), 1);
  // Nine line feeds and an unterminated last line make 10 lines, hence 900 + 2 * 10 = 920 s in the
  // next check.
  EXPECT_EQ(source_line_count(std::string(9, '\n') + "x"), 10);
  EXPECT_EQ(convert_timeout_s(source_line_count(std::string(9, '\n') + "x")), 920);
  EXPECT_EQ(convert_timeout_s(0), 900);
  EXPECT_EQ(convert_timeout_s(-5), 900);
  // 450 lines reach the cap exactly (900 + 900); 451 would give 1,802 s and is held at 1,800.
  EXPECT_EQ(convert_timeout_s(450), 1800);
  EXPECT_EQ(convert_timeout_s(451), 1800);
}

TEST_F(ConvertTask, TheLastNeedsInputMarkerOfTheAgentsAnswersIsTheReason) {
  // Builds a transcript in the shape the reader expects, an array of objects with `kind` and
  // `text`, in the order given.
  auto answer = [](std::initializer_list<std::pair<const char*, std::string>> items) {
    Json t = Json::array();
    for (const auto& [kind, text] : items) t.push_back({{"kind", kind}, {"text", text}});
    return t;
  };
  struct Case {
    Json transcript;
    std::optional<std::string> reason;
  };
  // A quote sign, list dash or bold mark may stand before the marker, but other text may not. Bold
  // marks around the whole reason go, while those around a part of it stay. A bare marker yields
  // an empty text, which differs from no marker at all. A plain line break becomes a space,
  // whereas a fenced block keeps its lines, with CR LF turned into LF.
  const std::vector<Case> cases = {
      {answer({{"message", "done, no questions"}}), std::nullopt},
      {answer({{"message", "> QUORVEL_NEEDS_INPUT: **the font file is missing**"}}), "the font file is missing"},
      {answer({{"message", "** QUORVEL_NEEDS_INPUT: **bold** and more"}}), "**bold** and more"},
      {answer({{"message", "QUORVEL_NEEDS_INPUT:"}}), ""},
      {answer({{"message", "QUORVEL_NEEDS_INPUT: first"}, {"message", "- QUORVEL_NEEDS_INPUT: second\nline two"}}),
       "second line two"},
      // Tool output and thinking never count.
      {answer({{"tool", "QUORVEL_NEEDS_INPUT: from a file"}, {"thinking", "QUORVEL_NEEDS_INPUT: maybe"}}),
       std::nullopt},
      {answer({{"message", "text QUORVEL_NEEDS_INPUT: inside a line"}}), std::nullopt},
      {answer({{"message", "QUORVEL_NEEDS_INPUT: run\r\n```\npip install x\r\n```"}}), "run\n```\npip install x\n```"},
  };
  for (const auto& c : cases) EXPECT_EQ(needs_input_reason(c.transcript), c.reason) << c.transcript.dump();
}

TEST_F(ConvertTask, LongReasonsEndAtASentenceOrBecomeTheFixedText) {
  // The sentence has 21 bytes, so 390 repeats take 8,190 of the 8,192 allowed and a cut can end at
  // a full stop close to the limit.
  const std::string sentence = "Install the package. ";
  std::string long_text;
  while (long_text.size() < NEEDS_INPUT_REASON_MAX + 100) long_text += sentence;
  const std::string cut = clean_needs_input_reason(long_text);
  EXPECT_LE(cut.size(), NEEDS_INPUT_REASON_MAX);
  EXPECT_EQ(cut.back(), '.');
  // An odd number of backticks before the boundary would cut a command.
  EXPECT_EQ(clean_needs_input_reason("`" + long_text), NEEDS_INPUT_TOO_LONG);
  // One byte too long and without any sentence end, so there is no place to cut and the fixed text
  // takes over.
  EXPECT_EQ(clean_needs_input_reason(std::string(NEEDS_INPUT_REASON_MAX + 1, 'x')), NEEDS_INPUT_TOO_LONG);
  // The fence is opened and never closed; a shortened version would show half a command block.
  EXPECT_EQ(clean_needs_input_reason("```\n" + std::string(NEEDS_INPUT_REASON_MAX, 'x')), NEEDS_INPUT_TOO_LONG);
  // Control bytes vanish, and the run of spaces and a tab shrinks to one space.
  EXPECT_EQ(clean_needs_input_reason("a\x01\x02 \t b"), "a b");
}

TEST_F(ConvertTask, OnlyTheConversionsOwnFailuresAreCorrected) {
  using ai_tasks::CheckResult;
  // Makes a failed check in which id, reason code and observed values vary, the three things a fix
  // sentence is built from. The other arguments are fixed filler for these cases.
  auto failed = [](const char* id, const char* reason, Json observed = Json::object()) {
    CheckResult::Details d;
    d.reason_code = reason;
    d.observed = std::move(observed);
    return CheckResult(id, "L1", "precommit", "integrity", "failed", d);
  };
  // Two correctable failures are joined into one prompt; the file name in `observed` has to reach
  // the agent, or it could not tell what to restore.
  const auto both = correction_prompt("fig_matplotlib.py",
                                      {failed("candidate.syntax", "syntax_error", {{"lineno", 3}, {"detail", "bad"}}),
                                       failed("candidate.tree", "other_file_changed", {{"files", {"fig.py"}}})});
  ASSERT_TRUE(both);
  EXPECT_NE(both->find("fig.py"), std::string::npos);
  EXPECT_EQ(std::count(both->begin(), both->end(), '\n'), 2);
  // One failure that cannot be corrected makes the whole prompt empty, so no correction round is
  // spent on it.
  for (const char* reason : {"raster_drawing", "transient_resource_path"})
    EXPECT_FALSE(correction_prompt("fig_matplotlib.py", {failed("candidate.editable", reason)})) << reason;
  EXPECT_FALSE(correction_prompt("t.py", {failed("render.capture", "missing_dependency")}));
  EXPECT_FALSE(correction_prompt("t.py", {failed("candidate.target", "agent_write_denied")}));
  // Same check id as the missing dependency above, yet correctable: the reason code decides, not
  // the id.
  EXPECT_TRUE(correction_prompt("t.py", {failed("render.capture", "run_failed", {{"detail", "ZeroDivisionError"}})}));
}

TEST_F(ConvertTask, TheAdapterRefusesAnyOtherThanOneNewTopLevelFile) {
  ConvertAdapter a;
  // No workspace exists on disk here; the envelope is computed from these fields alone.
  ConvertCandidate c;
  c.sid = "0123456789ab";
  c.script_rel = "plots/fig.R";
  c.base_bytes = "plot(1)\n";
  c.original_rel = "plots/fig.png";
  const auto e = envelope_for("builtin", "/p", c, "生成可编辑的 Matplotlib 版本（R）", std::nullopt);
  // The write is named relative to the workspace, so the `plots/` of the source script does not
  // appear in it.
  EXPECT_EQ(e.allowed_writes, std::vector<std::string>{"fig_matplotlib.py"});
  EXPECT_EQ(e.budget.max_renders, 3);
  // One source line adds 2 s to the base of 900. The part above the base is also stored in the
  // candidate's extras, as the next line checks.
  EXPECT_EQ(e.budget.max_wall_s, 902);
  EXPECT_EQ(c.extras["timeout_extra_s"], 2);
  EXPECT_EQ(e.input_refs.size(), 2u);
  EXPECT_TRUE(a.validate(e).empty());
  // A correction round points to the session as its parent and has one agent run and no
  // corrections of its own, so it cannot lead to a further round by itself.
  const auto round = envelope_for("builtin", "/p", c, "x", std::string("rid-12345678"), true);
  EXPECT_EQ(round.parent_task_id, c.sid);
  EXPECT_EQ(round.budget.max_agent_runs, 1);
  EXPECT_EQ(round.budget.max_corrections, 0);
  auto bad = e;
  bad.allowed_writes = {"sub/fig_matplotlib.py"};
  EXPECT_EQ(a.validate(bad), std::vector<std::string>{"exactly_one_new_file"});
  // `bad` still carries the path with a folder, so both codes must come back, in this order:
  // validation collects its findings instead of stopping at the first.
  bad.executor = ai_tasks::DETERMINISTIC;
  EXPECT_EQ(a.validate(bad), (std::vector<std::string>{"executor_must_be_agent", "exactly_one_new_file"}));
  // The message key is built from task type and outcome. The item's first argument lands in the
  // `unmet` list and its last becomes the reason.
  EXPECT_EQ(a.explain("needs_input", {ai_tasks::UnmetItem("intent", "needs_input", "font")}),
            (Json{{"message_key", "task.convert_to_editable.needs_input"},
                  {"params", {{"unmet", {"intent"}}, {"reason", "font"}}}}));
}

// A candidate workspace made by hand, as the run would leave it.
class ConvertStaging : public testing::TempFolders {
 protected:
  void SetUp() override {
    TempFolders::SetUp();
    saved_ = ai_tasks::installed_agent_lookup();
    ai_tasks::set_agent_lookup([](const std::string& id) { return id == "builtin"; });
    project_ = root_ / "proj";
    fs::create_directories(project_);
    atomicio::write_bytes(project_ / "pil.py", "from PIL import Image\n");
    cand_ = std::make_shared<ConvertCandidate>();
    auto& c = *cand_;
    c.sid = "00000000abcd";
    c.dir = convert_root() / c.sid;
    fs::create_directories(c.dir);
    c.project_root = project_;
    c.script_rel = "pil.py";
    c.script_path = project_ / "pil.py";
    c.base_bytes = "from PIL import Image\n";
    c.base_sha256 = core::sha256_hex(c.base_bytes);
    c.library = "pillow";
    c.context = Json::object();
    atomicio::write_bytes(c.dir / "pil.py", c.base_bytes);
    // Both snapshots are taken after the source copy is in place and before a test adds anything.
    // Whatever a test writes later, such as `extra.txt` or `new.csv`, then counts as a change. The
    // workspace folder must exist by now, because the optional is dereferenced unchecked.
    c.tree_before = *ai_figure_edit::tree(c.dir);
    c.project_before = ai_figure_edit::project_fingerprint(project_, {"pil.py"});
    c.context = nullptr;
  }
  // Flattens checks to `id:verdict:reason` in their order, with an empty reason when there is
  // none, so that a comparison covers which checks ran and in what sequence.
  std::vector<std::string> codes(const std::vector<ai_tasks::CheckResult>& checks) {
    std::vector<std::string> out;
    for (const auto& c : checks) out.push_back(c.id + ":" + c.verdict + ":" + c.reason_code.value_or(""));
    return out;
  }
  void TearDown() override {
    ai_tasks::set_agent_lookup(saved_);
    TempFolders::TearDown();
  }
  fs::path project_;
  CandidatePtr cand_;
  std::function<bool(const std::string&)> saved_;
};

TEST_F(ConvertStaging, ChecksThatFailStopBeforeAnyRun) {
  auto& c = *cand_;
  ai_tasks::TaskEnvelope env = envelope_for("builtin", project_.string(), c, "x", std::nullopt);
  ai_tasks::TaskRun run("00000000abcd", env);
  // Without a target the checks that read the new script are left out of the list, but the project
  // checks still run.
  EXPECT_EQ(codes(precommit(run, c)),
            (std::vector<std::string>{"candidate.tree:verified:", "candidate.target:failed:target_missing",
                                      "project.target:verified:", "project.untouched:verified:"}));
  atomicio::write_bytes(c.target(), "import matplotlib.pyplot as plt\nfrom PIL import ImageDraw\n"
                                    "d = ImageDraw.Draw(img)\nd.text((0, 0), 'x')\n");
  atomicio::write_bytes(c.dir / "extra.txt", "x");
  atomicio::write_bytes(project_ / "new.csv", "a\n");
  // A failure does not end the list: tree, editable and project problems are reported together, so
  // one correction can address several of them.
  EXPECT_EQ(codes(precommit(run, c)),
            (std::vector<std::string>{"candidate.tree:failed:other_file_changed", "candidate.target:verified:",
                                      "candidate.syntax:verified:", "candidate.matplotlib:verified:",
                                      "candidate.editable:failed:raster_drawing", "project.target:verified:",
                                      "project.untouched:failed:project_files_changed"}));
  // The render is charged to the run and comes last, after the other checks hold; here it must not
  // have been reached.
  EXPECT_EQ(run.used("renders"), 0);
  atomicio::write_bytes(c.target(), "def f(:\n");
  const auto checks = precommit(run, c);
  // Tree and target come first, so index 2 is the syntax check; a parse error reports its line in
  // `observed`.
  EXPECT_EQ(checks[2].id, "candidate.syntax");
  EXPECT_EQ(checks[2].observed["lineno"], 1);
}

TEST_F(ConvertStaging, StagedRecordsKeepFieldsTheyDoNotKnowAndDropAnOldFailure) {
  auto& c = *cand_;
  // The candidate has no new bytes yet, so there is nothing to stage.
  EXPECT_THROW(stage(c), ai_tasks::TaskError);
  c.new_bytes = "import matplotlib\n";
  c.hold = Json{{"impact_digest", "d1"}};
  c.extras["ai"] = Json{{"agent", "builtin"}};
  stage_hold(c);
  auto rec = *read_meta_file(c.dir / META_FILE);
  EXPECT_EQ(rec["state"], STATE_AWAITING);
  EXPECT_EQ(rec["dependency_card"], c.hold);
  EXPECT_EQ(rec["ai"], c.extras["ai"]);
  // Edits the record on disk between the two stages: `failure` has to go when the candidate
  // becomes ready, while the unknown `later_key` must survive the rewrite.
  rec["failure"] = Json{{"reason", "x"}};
  rec["later_key"] = 7;
  write_record(c.dir, rec);
  c.preview_svg = "<svg/>";
  c.comparison = Json{{"verification", "unknown"}};
  stage(c);
  rec = *read_meta_file(c.dir / META_FILE);
  EXPECT_EQ(rec["state"], STATE_READY);
  EXPECT_EQ(rec["later_key"], 7);
  EXPECT_FALSE(rec.contains("failure"));
  EXPECT_EQ(rec["candidate_sha256"], core::sha256_hex("import matplotlib\n"));
  EXPECT_EQ(rec["project"], project_key(project_));
  EXPECT_TRUE(c.ready);
  const Json s = status(c.sid, project_key(project_));
  EXPECT_TRUE(s["has_preview"]);
  EXPECT_EQ(s["adopt_adds"], Json::array({"pil_matplotlib.py"}));
  // Release leaves a staged workspace alone, since adopting it later still needs the files. The
  // next test shows the opposite for one that was never staged.
  release(c);
  EXPECT_TRUE(fs::exists(c.dir));
}

TEST_F(ConvertStaging, AFailedAttemptIsKeptOnlyWithATargetAndOutOfReach) {
  auto& c = *cand_;
  // With no target file there is nothing worth keeping, and the following release removes the
  // folder.
  EXPECT_FALSE(keep_failed(c));
  release(c);
  EXPECT_FALSE(fs::exists(c.dir));
  SetUp();
  // SetUp has replaced `cand_`, so `c` must not be used any more and a new reference is taken.
  auto& d = *cand_;
  atomicio::write_bytes(d.target(), "import matplotlib\n");
  fs::create_directories(d.dir / "redirected" / "sub");
  EXPECT_TRUE(keep_failed(d));
  EXPECT_FALSE(fs::exists(d.dir / "redirected"));
  const auto rec = *read_meta_file(d.dir / META_FILE);
  EXPECT_EQ(rec["state"], STATE_FAILED_KEPT);
  EXPECT_FALSE(rec.contains("context"));
  EXPECT_TRUE(rec["failed_kept_at"].is_number());
  // A kept failure stays on disk for diagnostics, but `status` refuses it as if it were no
  // candidate on offer.
  EXPECT_THROW(status(d.sid, project_key(project_)), ConvertError);
  release(d);
  EXPECT_TRUE(fs::exists(d.target()));
}

TEST_F(ConvertStaging, AStopForADependencyDecisionOrALateInstallKeepsTheCandidate) {
  auto& c = *cand_;
  c.new_bytes = "import matplotlib\n";
  ai_tasks::TaskEnvelope env = envelope_for("builtin", project_.string(), c, "x", std::nullopt);
  ai_tasks::TaskRun run(c.sid, env);
  // Neither a card nor a late install is present, so hold returns nothing and writes no record.
  EXPECT_FALSE(adapter()->hold(cand_));
  EXPECT_FALSE(fs::exists(c.dir / META_FILE));
  c.hold = Json{{"impact_digest", "d1"}, {"missing", {"scipy"}}};
  auto stop = adapter()->hold(cand_);
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->reason_code(), "dependency_decision");
  EXPECT_EQ(stop->data(), c.hold);
  const std::string key = project_key(project_);
  // Hold writes the record itself, so the card can be read through `status` before any commit.
  EXPECT_EQ(status(c.sid, key)["dependency_card"], c.hold);
  // Dropped on cancel: the card is cleared and the discard removes it.
  EXPECT_FALSE(adapter()->settle_hold_on_cancel(cand_));
  EXPECT_TRUE(c.hold.is_null());
  c.late_installed = true;
  c.dep.installed = {"scipy"};
  stop = adapter()->hold(cand_);
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->reason_code(), "dependency_installed_late");
  EXPECT_EQ(status(c.sid, key)["state"], STATE_DEPS_INSTALLED);
  EXPECT_EQ(status(c.sid, key)["installed"], Json::array({"scipy"}));
  // True means the candidate outlives the cancel: packages were already installed for it. For the
  // open decision above the answer was false.
  EXPECT_TRUE(adapter()->settle_hold_on_cancel(cand_));
  // Discard needs no agent, so wait and refresh are stubs; the null respawn means this executor
  // offers no correction.
  ConvertExecutor ex("builtin", cand_, [] {}, [] { return Json(); }, nullptr, nullptr);
  ex.discard(run, cand_);
  EXPECT_TRUE(fs::exists(c.dir));
  // Without the late install, discard takes the path of a failed attempt, which is kept because a
  // target now exists.
  c.late_installed = false;
  atomicio::write_bytes(c.target(), *c.new_bytes);
  ex.discard(run, cand_);  // not cancelled: kept for diagnostics
  ASSERT_TRUE(read_meta_file(c.dir / META_FILE));
  EXPECT_EQ(read_meta_file(c.dir / META_FILE)->at("state"), STATE_FAILED_KEPT);
}

TEST_F(ConvertStaging, RecentAttemptsOfferOnlyTheAgentsScriptOfALiveRecord) {
  const std::string key = project_key(project_);
  // Writes a start and an end record to the history. The outcome of the task and the end status
  // are separate values: "failed" and "completed" both end as "done".
  auto row = [&](const std::string& sid, const char* outcome) {
    ai_history::StartRecord r;
    r.id = sid;
    r.provider = "builtin";
    r.project = key;
    r.prompt = "生成可编辑的 Matplotlib 版本（pillow）";
    r.script = "pil.py";
    r.task_type = TASK_TYPE;
    ai_history::record_start(r);
    ai_history::EndRecord end;
    end.task = ai_history::TaskResult{outcome, nullptr, nullptr};
    ai_history::record_end(sid, std::string(outcome) == "cancelled" ? "cancelled" : "done", end);
  };
  auto& c = *cand_;
  atomicio::write_bytes(c.target(), "import matplotlib\n");
  ASSERT_TRUE(keep_failed(c));
  row(c.sid, "failed");
  row("0000000000aa", "completed");
  row("0000000000bb", "cancelled");
  const auto attempts = recent_attempts(key);
  ASSERT_EQ(attempts.size(), 3u);
  // Indexed by session id, so the test does not depend on the order of the list.
  std::map<std::string, Attempt> by;
  for (const auto& a : attempts) by[a.sid] = a;
  EXPECT_TRUE(by[c.sid].failed);
  // Of the three rows, this one alone has a workspace with a record and a script; the others get
  // no candidate path.
  EXPECT_EQ(by[c.sid].candidate, c.target());
  EXPECT_FALSE(by["0000000000aa"].failed);
  EXPECT_FALSE(by["0000000000aa"].candidate);
  EXPECT_FALSE(by["0000000000bb"].failed);
  // A kept attempt past its six hours is offered no more.
  auto rec = *read_meta_file(c.dir / META_FILE);
  // A time of 1 s after the epoch is long past the retention, although the folder and its script
  // are still there.
  rec["failed_kept_at"] = 1.0;
  write_record(c.dir, rec);
  for (const auto& a : recent_attempts(key))
    if (a.sid == c.sid) EXPECT_FALSE(a.candidate);
  EXPECT_TRUE(recent_attempts((root_ / "other").string()).empty());
}

}  // namespace
}  // namespace quorvel::ai_convert
