/*
 * Exercises the guards, the cutting steps of `fit`, and a `Store` from recording through retries,
 * eviction, expiry and amendment to the documents built from it. Time is injected: entries are
 * recorded at small offsets from one fixed base and read with an explicit `now`, so ages and
 * orderings do not depend on the machine's clock. Each test creates its own stores and leaves the
 * process-wide one alone, so the tests share no state.
 */
#include "quorvel/base/taskdiag.h"

#include <gtest/gtest.h>

#include <cmath>

namespace quorvel::taskdiag {
namespace {

// Offsets are whole seconds, so the rounding to three decimals leaves the times unchanged and they
// can be compared exactly.
constexpr double TASKDIAG_T0 = 1700000000.0;

// Holds core keys alone, so `fit` has nothing to drop until a test adds more. The id in here is
// separate from the one passed to `record`, and some tests let the two differ.
Json taskdiag_projection(const std::string& kind, const std::string& id, const std::string& outcome,
                         const char* code = nullptr) {
  Json p = Json{{"snapshot_version", SNAPSHOT_VERSION}, {"kind", kind}, {"attempt_id", id}, {"outcome", outcome}};
  if (code) p["error"] = Json{{"code", code}};
  return p;
}

RecordArgs taskdiag_args(const std::string& outcome, bool failed, Subject subject, double at) {
  return RecordArgs{outcome, failed, std::move(subject), TASKDIAG_T0 + at};
}

TEST(TaskDiag, ShapeGuards) {
  struct Case {
    Json (*guard)(const Json&);
    Json value;
    bool kept;
  };
  // Values sit on both sides of each boundary: 64 characters pass and 65 fail, six hexadecimal
  // digits pass and five fail. The booleans and 1.0 check that `count` and `number` go by the JSON
  // type and not by a converted value.
  const std::vector<Case> cases = {
      {code, "export_failed", true},  {code, "Export", false},       {code, "1abc", false},
      {code, std::string(65, 'a'), false}, {code, 5, false},
      {ident, "job-1_A", true},       {ident, "-job", false},        {ident, "a/b", false},
      {ident, std::string(64, 'x'), true},
      {digest, "abcdef", true},       {digest, "abcde", false},      {digest, "ABCDEF", false},
      {version, "3.11.4", true},      {version, "1.2.3.4", true},    {version, "1.26.0rc1", true},
      {version, "1.2.3.4.5", false},  {version, "1234", false},      {version, "1.12345", false},
      {version, "1.2-beta", false},   {version, "2.0b12", true},     {version, "2.0b1234", false},
      {count, 0, true},               {count, -1, false},            {count, true, false},
      {count, 1.0, false},
      {number, 3, true},              {number, 2.5, true},           {number, false, false},
      {number, "1", false},           {number, std::nan(""), false},
      {flag, true, true},             {flag, 1, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.guard(c.value).is_null(), !c.kept) << c.value.dump();
  EXPECT_EQ(number(1.23456), 1.235);
  EXPECT_EQ(closed("pdf", {"pdf", "png"}), "pdf");
  EXPECT_TRUE(closed("gif", {"pdf", "png"}).is_null());
  EXPECT_EQ(clean(Json{{"a", nullptr}, {"b", Json::array({1, nullptr, Json{{"c", nullptr}}})}}),
            (Json{{"b", Json::array({1, Json::object()})}}));
  static constexpr std::array<std::string_view, 2> phases = {"prepare", "publish"};
  // In the first event `Bad` fails the code guard for its capital, and `facts` is never read. The
  // second keeps its outcome and code although its phase is not listed. `clean` then removes the
  // nulls, so the expected value shows just what passed.
  Json st = stages(Json{{"events", Json::array({Json{{"phase", "prepare"}, {"at_ms", 1.23456}, {"outcome", "ok"},
                                                     {"code", "Bad"}, {"facts", {{"path", "/home/u"}}}},
                                                Json{{"phase", "other"}, {"outcome", "failed"}, {"code", "boom"}}})},
                        {"truncated", true}, {"dropped", 2}, {"failed_phase", "publish"}, {"failed_code", "boom"}},
                   phases);
  EXPECT_EQ(clean(st), (Json{{"events", Json::array({Json{{"phase", "prepare"}, {"at_ms", 1.235}, {"outcome", "ok"}},
                                                      Json{{"outcome", "failed"}, {"code", "boom"}}})},
                             {"truncated", true},
                             {"dropped", 2},
                             {"failed_phase", "publish"},
                             {"failed_code", "boom"}}));
  // A payload that is not an object gives three members, without failed_phase and failed_code.
  EXPECT_EQ(stages("junk", phases), (Json{{"events", Json::array()}, {"truncated", false}, {"dropped", 0}}));
  EXPECT_EQ(subject_of(Json{{"script", "a.py"}, {"doc", Json::array({"d1", 2})}, {"fig", 5}}),
            (Subject{{"script", "a.py"}, {"doc", "d1"}}));
}

TEST(TaskDiag, FitCutsStagesThenOutputsThenAllButTheCore) {
  Json p = taskdiag_projection("export", "job1", "failed", "export_failed");
  p["timing"] = {{"elapsed_ms", 5}};
  Json events = Json::array();
  // The padding alone makes 8000 bytes, above the limit of 6144. Eight events bring it down to
  // 3200, so this first step is enough and nothing else is cut.
  for (int i = 0; i < 20; ++i) events.push_back(Json{{"phase", "prepare"}, {"at_ms", i}, {"pad", std::string(400, 'p')}});
  p["stages"] = {{"events", events}};
  Fitted f = fit(p);
  EXPECT_LE(f.text.size(), MAX_ENTRY_BYTES);
  EXPECT_EQ(f.cut, (std::vector<std::string>{"stages"}));
  Json got = core::parse_json(f.text);
  ASSERT_EQ(got["stages"]["events"].size(), 8u);
  EXPECT_EQ(got["stages"]["omitted"], 12);
  EXPECT_EQ(got["stages"]["events"][3]["at_ms"], 3);
  EXPECT_EQ(got["stages"]["events"][4]["at_ms"], 16);
  EXPECT_EQ(got["truncated_fields"], Json::array({"stages"}));

  Json outputs = Json::array();
  // Adds 5000 bytes of padding to the 3200 left by the trimmed events, which is too much again.
  // Four outputs make it 5200 in total, and that fits with the remaining members.
  for (int i = 0; i < 10; ++i) outputs.push_back(Json{{"format", "pdf"}, {"pad", std::string(500, 'o')}});
  p["outputs"] = outputs;
  f = fit(p);
  EXPECT_EQ(f.cut, (std::vector<std::string>{"stages", "outputs"}));
  got = core::parse_json(f.text);
  EXPECT_EQ(got["outputs"].size(), 4u);
  EXPECT_EQ(got["outputs_omitted"], 6);

  // This member exceeds the limit by itself and no step trims it, so `fit` falls back to the core
  // keys. The cut list is now the sorted names of the dropped keys, no longer the order of the
  // steps.
  p["request"] = {{"pad", std::string(7000, 'r')}};
  f = fit(p);
  got = core::parse_json(f.text);
  EXPECT_EQ(f.cut, (std::vector<std::string>{"outputs", "request", "stages"}));
  EXPECT_EQ(got["truncated"], true);
  EXPECT_EQ(got["error"], (Json{{"code", "export_failed"}}));
  EXPECT_FALSE(got.contains("request"));

  // `error` is a core key, so dropping the others cannot help and just the identity, the outcome
  // and the flag remain.
  p["error"] = {{"code", "x"}, {"pad", std::string(7000, 'e')}};
  got = core::parse_json(fit(p).text);
  EXPECT_EQ(got, (Json{{"attempt_id", "job1"}, {"kind", "export"}, {"outcome", "failed"}, {"snapshot_version", 1},
                       {"truncated", true}}));
  // Sorted keys, ASCII only.
  EXPECT_EQ(fit(Json{{"b", "é"}, {"a", 1}}).text, "{\"a\":1,\"b\":\"\\u00e9\"}");
}

TEST(TaskDiag, RecordFreezesTheFirstTerminalRecord) {
  Store s;
  // Refused in turn for an unknown kind, an empty project and an id with characters outside the
  // ident set.
  EXPECT_TRUE(s.record("p1", "render", "a1", Json::object(), {}) == nullptr);
  EXPECT_TRUE(s.record("", "export", "a1", Json::object(), {}) == nullptr);
  EXPECT_TRUE(s.record("p1", "export", "bad id!", Json::object(), {}) == nullptr);
  auto first = s.record("p1", "export", "a1", taskdiag_projection("export", "a1", "done"),
                        taskdiag_args("done", false, {}, 0));
  ASSERT_TRUE(first);
  auto again = s.record("p1", "export", "a1", taskdiag_projection("export", "a1", "failed"),
                        taskdiag_args("failed", true, {}, 1));
  // The same pointer comes back, so neither the new projection nor the new outcome has replaced
  // anything.
  EXPECT_EQ(again, first);
  EXPECT_EQ(core::parse_json(s.get("p1", "export", "a1", TASKDIAG_T0 + 2).entry->blob)["outcome"], "done");
  EXPECT_EQ(s.get("p2", "export", "a1", TASKDIAG_T0 + 2).reason, REASON_NOT_FOUND);
  EXPECT_EQ(s.get("p1", "preparation", "a1", TASKDIAG_T0 + 2).reason, REASON_NOT_FOUND);
}

TEST(TaskDiag, RetriesLinkToTheFailedAttemptOnTheSameSubject) {
  Store s;
  const Subject script{{"script", "plot.py"}};
  s.record("p1", "preparation", "plan1", taskdiag_projection("preparation", "plan1", "error", "worker_error"),
           taskdiag_args("error", true, script, 0));
  auto retry = s.record("p1", "preparation", "plan2", taskdiag_projection("preparation", "plan2", "ready"),
                        taskdiag_args("ready", false, script, 10));
  EXPECT_EQ(retry->retry_of, std::optional<std::string>("plan1"));
  // The newest attempt on this script is now plan2, a success, so plan3 gets no link although
  // plan1 failed earlier.
  auto after_success = s.record("p1", "preparation", "plan3", taskdiag_projection("preparation", "plan3", "ready"),
                                taskdiag_args("ready", false, script, 20));
  EXPECT_FALSE(after_success->retry_of);
  auto other = s.record("p1", "preparation", "plan4", taskdiag_projection("preparation", "plan4", "ready"),
                        taskdiag_args("ready", false, {{"script", "other.py"}}, 30));
  EXPECT_FALSE(other->retry_of);
  // The temporary Lookup lives until the end of the full expression, so the entry stays valid
  // throughout the call.
  Json doc = document(s, *s.get("p1", "preparation", "plan1", TASKDIAG_T0 + 40).entry, TASKDIAG_T0 + 40);
  EXPECT_EQ(doc["later_attempts"], Json::array({Json{{"ref", "plan2"}, {"outcome", "ready"}, {"recorded_at", TASKDIAG_T0 + 10}}}));
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "schema_version", "available", "collection", "truncated",
                                            "truncated_fields", "retry_of", "later_attempts", "snapshot"}));
  EXPECT_EQ(doc["collection"], (Json{{"executed_anything", false}, {"current_state_included", false},
                                     {"captured_at", TASKDIAG_T0}, {"generated_at", TASKDIAG_T0 + 40}}));
  EXPECT_EQ(doc["snapshot"]["error"]["code"], "worker_error");
  // other.py ran last but comes second, because plot.py has a failed attempt that its two later
  // successes do not cancel.
  EXPECT_EQ(s.attempted_scripts("p1", std::nullopt, TASKDIAG_T0 + 40),
            (std::vector<std::pair<std::string, bool>>{{"plot.py", true}, {"other.py", false}}));
}

TEST(TaskDiag, EvictionAndExpiryLeaveTombstones) {
  Store s;
  s.record("p1", "export", "fail0", taskdiag_projection("export", "fail0", "failed"), taskdiag_args("failed", true, {}, 0));
  // Fills the table to its 48 places: one failure, which is the oldest entry, and 47 successes.
  for (int i = 1; i < 48; ++i)
    s.record("p1", "export", "ok" + std::to_string(i), taskdiag_projection("export", "x", "done"),
             taskdiag_args("done", false, {}, i));
  EXPECT_EQ(s.stats()["entries"], 48);
  // The 49th entry forces one eviction. fail0 is older than ok1, but the first pass skips
  // failures, so ok1 goes.
  s.record("p1", "export", "new", taskdiag_projection("export", "new", "done"), taskdiag_args("done", false, {}, 100));
  EXPECT_EQ(s.stats()["entries"], 48);
  EXPECT_EQ(s.get("p1", "export", "ok1", TASKDIAG_T0 + 101).reason, REASON_EXPIRED);  // the oldest success
  EXPECT_TRUE(s.get("p1", "export", "fail0", TASKDIAG_T0 + 101).entry);                // failures stay longer
  EXPECT_EQ(s.get("p2", "export", "ok1", TASKDIAG_T0 + 101).reason, REASON_NOT_FOUND);

  // Without any success to evict, the second pass takes the first failed entry, d0.
  Store all_failed(Limits{.max_entries = 3});
  for (int i = 0; i < 4; ++i)
    all_failed.record("p1", "dependency", "d" + std::to_string(i), taskdiag_projection("dependency", "d", "failed"),
                      taskdiag_args("failed", true, {}, i));
  EXPECT_EQ(all_failed.get("p1", "dependency", "d0", TASKDIAG_T0 + 5).reason, REASON_EXPIRED);
  EXPECT_TRUE(all_failed.get("p1", "dependency", "d3", TASKDIAG_T0 + 5).entry);

  // One of these snapshots takes about 280 bytes, so the first fits into 300 and the second pushes
  // it out.
  Store by_bytes(Limits{.max_total_bytes = 300});
  Json big = taskdiag_projection("export", "b", "done");
  big["pad"] = std::string(200, 'x');
  by_bytes.record("p1", "export", "b1", big, taskdiag_args("done", false, {}, 0));
  by_bytes.record("p1", "export", "b2", big, taskdiag_args("done", false, {}, 1));
  EXPECT_EQ(by_bytes.stats()["entries"], 1);
  EXPECT_TRUE(by_bytes.get("p1", "export", "b2", TASKDIAG_T0 + 2).entry);

  // Expiry after six hours, with the injected clock.
  Store aging;
  aging.record("p1", "script_run", "r1", taskdiag_projection("script_run", "r1", "error", "boom"),
               taskdiag_args("error", true, {}, 0));
  // The limit is inclusive: at exactly RETENTION_S the entry is still found, and one second later
  // this read drops it. The tombstone left by that read is what `get` then reports as expired.
  EXPECT_TRUE(aging.latest_failure("p1", std::nullopt, TASKDIAG_T0 + RETENTION_S));
  EXPECT_FALSE(aging.latest_failure("p1", std::nullopt, TASKDIAG_T0 + RETENTION_S + 1));
  EXPECT_EQ(aging.get("p1", "script_run", "r1", TASKDIAG_T0 + RETENTION_S + 1).reason, REASON_EXPIRED);
  EXPECT_EQ(aging.stats()["tombstones"], 1);

  // With room for one entry, t0 to t3 are evicted in turn. Two tombstones remain, t2 and t3, so t0
  // is no longer known to have existed.
  Store few_tombs(Limits{.max_entries = 1, .max_tombstones = 2});
  for (int i = 0; i < 5; ++i)
    few_tombs.record("p1", "export", "t" + std::to_string(i), taskdiag_projection("export", "t", "done"),
                     taskdiag_args("done", false, {}, i));
  EXPECT_EQ(few_tombs.stats()["tombstones"], 2);
  EXPECT_EQ(few_tombs.get("p1", "export", "t0", TASKDIAG_T0 + 6).reason, REASON_NOT_FOUND);
  EXPECT_EQ(few_tombs.get("p1", "export", "t3", TASKDIAG_T0 + 6).reason, REASON_EXPIRED);
}

TEST(TaskDiag, AmendingAReadyPreparation) {
  Store s;
  s.record("p1", "preparation", "plan1", taskdiag_projection("preparation", "plan1", "ready"),
           taskdiag_args("ready", false, {}, 0));
  s.record("p1", "preparation", "plan2", taskdiag_projection("preparation", "plan2", "cancelled"),
           taskdiag_args("cancelled", false, {}, 0));
  EXPECT_FALSE(s.amend_post_terminal_failure("p1", "preparation", "plan1", "Not A Code"));
  EXPECT_FALSE(s.amend_post_terminal_failure("p1", "preparation", "plan2", "registration_failed"));
  auto amended = s.amend_post_terminal_failure("p1", "preparation", "plan1", "registration_failed");
  ASSERT_TRUE(amended);
  EXPECT_EQ(amended->outcome, "error");
  EXPECT_TRUE(amended->failed);
  // The original time is kept, so the amended entry expires when the first one would have.
  EXPECT_EQ(amended->recorded_at, TASKDIAG_T0);
  Json snap = core::parse_json(amended->blob);
  EXPECT_EQ(snap["outcome"], "error");
  EXPECT_EQ(snap["error"], (Json{{"code", "registration_failed"}}));
  EXPECT_FALSE(s.amend_post_terminal_failure("p1", "preparation", "plan1", "registration_failed"));
  // Pointer equality shows that the amended copy has taken the old entry's place in the table.
  EXPECT_EQ(s.latest_failure("p1", std::string("preparation"), TASKDIAG_T0 + 1), amended);
}

TEST(TaskDiag, ReadersAndDocuments) {
  Store s;
  s.record("p1", "export", "e1", taskdiag_projection("export", "e1", "failed", "export_failed"),
           taskdiag_args("failed", true, {}, 0));
  s.record("p1", "dependency", "d1", taskdiag_projection("dependency", "d1", "done"), taskdiag_args("done", false, {}, 5));
  s.record("p1", "script_run", "r1", taskdiag_projection("script_run", "r1", "error", "missing_dependency"),
           taskdiag_args("error", true, {{"script", "a.py"}}, 6));
  // `partial_ok` is not among RUN_OUTCOMES, so the summary below counts this run as `other`.
  Json run = taskdiag_projection("script_run", "r2", "partial_ok");
  run["execution"] = {{"captured_count", 3}};
  run["timing"] = {{"elapsed_ms", 120}};
  s.record("p1", "script_run", "r2", run, taskdiag_args("partial_ok", false, {}, 7));
  s.record("p2", "export", "other", taskdiag_projection("export", "other", "failed"), taskdiag_args("failed", true, {}, 8));
  const double now = TASKDIAG_T0 + 10;
  // Failures lead, newest first: r1 at 6, e1 at 0. The successes follow, r2 at 7 before d1 at 5,
  // and the entry of p2 does not appear.
  auto recent = s.recent("p1", 8, now);
  ASSERT_EQ(recent.size(), 4u);
  EXPECT_EQ(recent[0]->ref, "r1");
  EXPECT_EQ(recent[1]->ref, "e1");
  EXPECT_EQ(recent[2]->ref, "r2");
  EXPECT_EQ(s.failures("p1", std::set<std::string>{"export", "dependency"}, now).size(), 1u);
  EXPECT_EQ(s.latest_failure("p1", std::nullopt, now)->ref, "r1");
  EXPECT_EQ(unavailable("weird", std::string("nope")),
            (Json{{"schema", DOCUMENT_SCHEMA}, {"schema_version", 1}, {"available", false}, {"reason", "not_found"},
                  {"kind", nullptr}, {"collection", {{"executed_anything", false}, {"current_state_included", false}}}}));
  EXPECT_EQ(unavailable("expired", std::string("export"))["kind"], "export");

  // The export and the dependency job are not run kinds, which leaves two entries in the window.
  // Members without a value are absent from the rows: r2 has no error_code, r1 no captured_count
  // or elapsed_ms.
  Json summary = run_summary(s, "p1", RUN_SUMMARY_LIMIT, now);
  EXPECT_EQ(summary, (Json{{"window", {{"entries", 2}, {"retention_s", 21600}}},
                           {"counts", {{"error", 1}, {"other", 1}}},
                           {"by_error_code", {{"missing_dependency", 1}}},
                           {"recent", Json::array({Json{{"kind", "script_run"}, {"outcome", "other"},
                                                        {"captured_count", 3}, {"elapsed_ms", 120}, {"at", TASKDIAG_T0 + 7}},
                                                   Json{{"kind", "script_run"}, {"outcome", "error"},
                                                        {"error_code", "missing_dependency"}, {"at", TASKDIAG_T0 + 6}}})}}));
}

TEST(TaskDiag, TheBundleSectionSkipsWhatDoesNotFitAndTriesTheNext) {
  // The limits are raised so that neither `fit` nor eviction touches the large paddings, and the
  // size check in bundle_section alone decides.
  Store s(Limits{.max_entry_bytes = 60000, .max_total_bytes = 1000000});
  Json huge = taskdiag_projection("export", "big", "failed");
  huge["pad"] = std::string(59000, 'x');
  Json mid = huge;
  mid["pad"] = std::string(20000, 'y');
  // All have failed and their times descend, so `recent` returns them in the order in which they
  // are recorded here.
  s.record("p1", "export", "small0", taskdiag_projection("export", "s", "failed"), taskdiag_args("failed", true, {}, 4));
  s.record("p1", "export", "mid", mid, taskdiag_args("failed", true, {}, 3));
  s.record("p1", "export", "big", huge, taskdiag_args("failed", true, {}, 2));
  s.record("p1", "export", "small1", taskdiag_projection("export", "s", "failed"), taskdiag_args("failed", true, {}, 1));
  // small0 and mid take a little over 20000 bytes together. Adding more than 59000 for big would
  // pass 65536, so it is skipped, and small1 still fits after it.
  Json section = bundle_section(s, "p1", BUNDLE_SNAPSHOTS, TASKDIAG_T0 + 5);
  EXPECT_EQ(section["omitted"], 1);
  ASSERT_EQ(section["snapshots"].size(), 3u);
  EXPECT_EQ(section["snapshots"][2]["snapshot"]["attempt_id"], "s");
  EXPECT_EQ(section["collection"], (Json{{"executed_anything", false}, {"current_state_included", false}}));
}

}  // namespace
}  // namespace quorvel::taskdiag
