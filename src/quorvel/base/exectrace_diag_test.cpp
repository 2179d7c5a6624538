/*
 * Checks the diagnostic documents built from execution traces against snapshots written by hand,
 * so no recorder or clock is involved. One helper builds a finished span and another wraps a list
 * of spans in a full snapshot under a fixed root; the tests then override or spoil single fields.
 * A snapshot usually passes through export_projection and on into attribution, while other tests
 * hand it to document or bundle_section, and the resulting Json is compared by value. Attribute
 * values are filtered by shared vocabularies, so several tests register words before they project.
 */
#include "quorvel/base/exectrace_diag.h"

#include "quorvel/base/exectrace.h"

#include <gtest/gtest.h>

namespace quorvel::exectrace_diag {
namespace {

// The default parent of diag_span and the root id of diag_snapshot. Spans added by a test need
// other ids, or they would collide with the root at index 0.
const std::string DIAG_ROOT = "0000000000000001";

// Builds a measured, finished span of 10 ms below the root. Keys in `extra` replace the defaults
// whole: passing `attributes` sets the entire object and merges nothing.
Json diag_span(const std::string& id, const std::string& name, const std::string& kind, const std::string& status,
               Json extra = Json::object()) {
  Json s = Json{{"span_id", id},           {"parent_span_id", DIAG_ROOT}, {"name", name},       {"kind", kind},
                {"start_offset_ms", 0.0},  {"end_offset_ms", 10.0},        {"duration_ms", 10.0}, {"status", status},
                {"error_code", nullptr},   {"attempt", 1},                 {"timing", "measured"}, {"attributes", Json::object()},
                {"usage", nullptr}};
  for (auto it = extra.begin(); it != extra.end(); ++it) s[it.key()] = it.value();
  return s;
}

// Wraps the spans in a snapshot whose root is at index 0 and carries the same status as the trace.
// `first_failure` is taken as given and not worked out from the spans, so a test that wants an
// origin has to pass one. The references, the scope and the two extra counters are there to be
// left out by the projection.
Json diag_snapshot(const std::string& status, Json spans, Json first_failure = nullptr, std::string kind = "ai_task") {
  Json all = Json::array({diag_span(DIAG_ROOT, "task", "task", status, {{"parent_span_id", nullptr}})});
  for (auto& s : spans) all.push_back(s);
  return Json{{"schema_version", 1},
              {"trace_id", std::string(32, 'a')},
              {"operation_kind", kind},
              {"started_at", 1700000000.123},
              {"ended_at", 1700000001.0},
              {"status", status},
              {"error_code", status == "ok" ? Json(nullptr) : Json("task_failed")},
              {"root_span_id", DIAG_ROOT},
              {"task_ref", "secret-task"},
              {"session_ref", "secret-session"},
              {"first_failure", first_failure},
              {"truncated", false},
              {"dropped_count", 0},
              {"rejected_count", 3},
              {"late_count", 1},
              {"clock_anomalies", 0},
              {"internal_errors", 0},
              {"complete", true},
              {"spans", all},
              {"events", Json::array()},
              {"last_seq", 0},
              {"scope", "also-secret"}};
}

TEST(ExecTraceDiag, TheProjectionExportsOnlyCheckedFields) {
  // Attributes are checked against the vocabulary at the moment of projection, so the word must be
  // known before export_projection runs.
  exectrace::register_vocabulary("tool", {"read_file"});
  Json snap = diag_snapshot("ok", Json::array({diag_span("0000000000000002", "tool_call", "tool", "ok",
                                                    {{"attributes", {{"tool", "read_file"}, {"secret", "x"}}}}),
                                          diag_span("bad-id", "render", "phase", "ok"),
                                          diag_span("0000000000000003", "render", "phase", "ok",
                                                    {{"parent_span_id", "bad-id"}, {"name", "rm"}, {"attempt", true}}),
                                          diag_span("0000000000000004", "tool_call", "tool", "ok",
                                                    {{"attributes", {{"tool", "unknown_tool"}}}})}));
  // Of these five entries one survives, the `stage` event with seq 2. Its unknown phase costs it
  // the attribute but not its place in the list.
  snap["events"] = Json::array({Json{{"seq", 1}, {"name", "span_started"}, {"span_id", DIAG_ROOT}, {"at_offset_ms", 1}},
                                Json{{"seq", 2}, {"name", "stage"}, {"span_id", DIAG_ROOT}, {"at_offset_ms", 2},
                                     {"attributes", {{"phase", "nope"}}}},
                                Json{{"seq", 3}, {"name", "late_event"}},
                                Json{{"seq", 4}, {"name", "tool_requested"}}, "junk"});
  Json p = export_projection(snap);
  ASSERT_TRUE(p.is_object());
  // Comparing the keys as a list fixes their order as well as their presence. `recovered` is in
  // the result although the snapshot has no such key.
  std::vector<std::string> keys;
  for (auto it = p.begin(); it != p.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "trace_id", "operation_kind", "started_at", "ended_at",
                                            "status", "error_code", "root_span_id", "first_failure", "truncated",
                                            "dropped_count", "complete", "recovered", "spans", "events"}));
  // Searching the dumped text finds a leaked value at any depth, which a check of the top-level
  // keys would miss.
  const std::string text = p.dump();
  for (const char* hidden : {"secret-task", "secret-session", "also-secret", "rejected_count", "late_count"})
    EXPECT_EQ(text.find(hidden), std::string::npos) << hidden;
  ASSERT_EQ(p["spans"].size(), 4u);  // the span with a malformed id is gone
  // The dropped span leaves no gap: index 0 is the root, and 1, 2 and 3 are the spans whose ids
  // end in 2, 3 and 4.
  EXPECT_EQ(p["spans"][1]["attributes"], (Json{{"tool", "read_file"}}));
  // A bad field becomes null while its span stays: the parent has a malformed id, `rm` is no span
  // name, and the boolean `true` is not read as attempt 1.
  EXPECT_TRUE(p["spans"][2]["parent_span_id"].is_null());
  EXPECT_TRUE(p["spans"][2]["name"].is_null());
  EXPECT_TRUE(p["spans"][2]["attempt"].is_null());
  EXPECT_EQ(p["spans"][3]["attributes"], Json::object());
  ASSERT_EQ(p["events"].size(), 1u);
  EXPECT_EQ(p["events"][0]["name"], "stage");
  EXPECT_EQ(p["events"][0]["attributes"], Json::object());
  EXPECT_EQ(p["started_at"], 1700000000.123);

  EXPECT_TRUE(export_projection(Json::array()).is_null());
  // Starts again from the good snapshot for each fault, so a null result can be put down to that
  // one change.
  Json bad = snap;
  bad["trace_id"] = std::string(32, 'A');
  EXPECT_TRUE(export_projection(bad).is_null());
  EXPECT_TRUE(document(bad).is_null());
  bad = snap;
  bad["spans"] = Json::object();
  EXPECT_TRUE(export_projection(bad).is_null());
  bad = snap;
  // A wrong type in a counter or flag does not cost the projection. The field falls back to 0 or
  // false, and the number 1 is not taken as true.
  bad["dropped_count"] = "many";
  bad["truncated"] = 1;
  EXPECT_EQ(export_projection(bad)["dropped_count"], 0);
  EXPECT_EQ(export_projection(bad)["truncated"], false);
}

TEST(ExecTraceDiag, AttributionCases) {
  const std::string A = "000000000000000a", B = "000000000000000b", C = "000000000000000c";
  // Expected answers for one snapshot. A null `origin` means that the trace as a whole did not
  // fail.
  struct Case {
    const char* what;
    Json snapshot;
    Json origin;
    Json cascade;
    Json recovered;
  };
  // In the first case A is the origin, the later timeout of B goes to the cascade, and the failed
  // root appears in neither. With the root alone failing no step can be pointed to, so the stage
  // is `unknown`, the code is kept and the attempt is null. In the last case the trace ended `ok`,
  // so its failed request counts as recovered.
  std::vector<Case> cases = {
      {"a failed tool call first",
       diag_snapshot("failed",
                     Json::array({diag_span(A, "tool_call", "tool", "failed", {{"error_code", "tool_failed"}, {"attempt", 2}}),
                                  diag_span(B, "model_request", "model", "timeout", {{"error_code", "slow"}}),
                                  diag_span(C, "verify", "verify", "ok")}),
                     Json{{"span_id", A}, {"name", "tool_call"}, {"error_code", "tool_failed"}, {"attempt", 2}}),
       Json{{"stage", "tool_call"}, {"error_code", "tool_failed"}, {"attempt", 2}},
       Json::array({Json{{"stage", "model_request"}, {"error_code", "slow"}}}), Json::array()},
      {"only the root failed",
       diag_snapshot("failed", Json::array({diag_span(C, "verify", "verify", "ok")}),
                     Json{{"span_id", DIAG_ROOT}, {"name", "task"}, {"error_code", "task_failed"}, {"attempt", 1}}),
       Json{{"stage", "unknown"}, {"error_code", "task_failed"}, {"attempt", nullptr}}, Json::array(), Json::array()},
      {"a success past a failed retried request",
       diag_snapshot("ok", Json::array({diag_span(A, "model_request", "model", "failed", {{"error_code", "http_500"}}),
                                        diag_span(B, "model_request", "model", "ok", {{"attempt", 2}})})),
       nullptr, Json::array(), Json::array({Json{{"stage", "model_request"}, {"error_code", "http_500"}}})},
  };
  for (const auto& c : cases) {
    Json a = attribution(export_projection(c.snapshot));
    EXPECT_EQ(a["origin"], c.origin) << c.what;
    EXPECT_EQ(a["cascade"], c.cascade) << c.what;
    EXPECT_EQ(a["recovered"], c.recovered) << c.what;
    // Each case has a step besides the root, so `slowest` is an object here and not null.
    EXPECT_EQ(a["slowest"]["is_cause"], false) << c.what;
  }
  // One span of this trace has attempt 2, which makes one retried span; the first attempt does not
  // count.
  Json ok = attribution(export_projection(cases[2].snapshot));
  EXPECT_EQ(ok["retried_spans"], 1);
  EXPECT_EQ(ok["final_status"], "ok");
  EXPECT_TRUE(ok["final_error_code"].is_null());
  EXPECT_EQ(attribution(export_projection(cases[0].snapshot))["timed_out"], true);
}

TEST(ExecTraceDiag, TheSlowestStepLeavesOutWaitsForTheUser) {
  const std::string A = "000000000000000a", W = "000000000000000b", B = "000000000000000c";
  // The wait is taken off the step that contains it: 6000 - 5000 leaves 1000 ms for the tool call,
  // so the render with 2000 ms is slowest. The agent run of 90000 ms and the unmeasured render of
  // 80000 ms are longer but do not compete.
  Json snap = diag_snapshot(
      "ok", Json::array({diag_span(A, "tool_call", "tool", "ok", {{"duration_ms", 6000.0}}),
                         diag_span(W, "user_wait", "wait", "ok",
                                   {{"parent_span_id", A}, {"duration_ms", 5000.0}, {"attributes", {{"approved_by", "denied"}}}}),
                         diag_span(B, "render", "phase", "ok", {{"duration_ms", 2000.0}}),
                         diag_span("000000000000000d", "agent_run", "agent", "ok", {{"duration_ms", 90000.0}}),
                         diag_span("000000000000000e", "render", "phase", "ok",
                                   {{"duration_ms", 80000.0}, {"timing", "unmeasured"}})}));
  Json a = attribution(export_projection(snap));
  EXPECT_EQ(a["slowest"], (Json{{"stage", "render"}, {"duration_ms", 2000.0}, {"is_cause", false}}));
  EXPECT_EQ(a["user_refused"], true);
  EXPECT_EQ(a["agent_runs"], 1);
  // The root is no step, so a trace without other spans has no slowest one.
  EXPECT_EQ(attribution(export_projection(diag_snapshot("ok", Json::array())))["slowest"], nullptr);
}

TEST(ExecTraceDiag, CountsAndVerdicts) {
  // The projection would drop these tiers, tools and outcomes if they were not registered first,
  // and the counts below are taken after it.
  exectrace::register_vocabulary("tier", {"quorvel", "listed", "user_env", "read"});
  exectrace::register_vocabulary("tool", {"edit_file", "read_file"});
  exectrace::register_vocabulary("outcome", {"completed", "fixed"});
  // Builds a tool call with its tool and tier. Without `approved` the `approved_by` key is left
  // out, not set to null.
  auto tool = [](const std::string& id, const std::string& name, const std::string& tier, const std::string& status,
                 const char* approved = nullptr) {
    Json attrs = {{"tool", name}, {"tier", tier}};
    if (approved) attrs["approved_by"] = approved;
    return diag_span(id, "tool_call", "tool", status, {{"attributes", attrs}});
  };
  Json snap = diag_snapshot("failed",
                            Json::array({tool("000000000000000a", "edit_file", "listed", "ok"),
                                         tool("000000000000000b", "edit_file", "quorvel", "cancelled"),
                                         tool("000000000000000c", "read_file", "read", "ok", "blocked"),
                                         tool("000000000000000d", "edit_file", "user_env", "failed"),
                                         diag_span("000000000000000e", "correct", "phase", "ok"),
                                         diag_span("000000000000000f", "script_run", "process", "ok",
                                                   {{"error_code", "token_budget_spent"}})}),
                            nullptr, "preparation");
  Json a = attribution(export_projection(snap));
  EXPECT_EQ(a["blocked_calls"], 1);
  // Not a plain sum: three `edit_file` calls and one `correct` phase make four spans, yet three
  // attempts are expected.
  EXPECT_EQ(a["repair_attempts"], 3);
  EXPECT_EQ(a["repair_attempted"], true);
  // Calls count whatever their status, so the cancelled and the failed edit are included.
  // `read_file` ran once and is not listed.
  EXPECT_EQ(a["repeated_tool_calls"], (Json{{"edit_file", 3}}));
  // The budget code sits on a span that ended `ok`, so the code decides here and not the status.
  EXPECT_EQ(a["budget_exhausted"], true);
  // The verdict is about execution and can be `verified` although the trace itself failed.
  EXPECT_EQ(a["verified_by_execution"], "verified");

  Json fix = diag_snapshot("ok", Json::array(), nullptr, "fix_session");
  // Index 0 is the root. Its outcome alone carries both answers below, since this trace has no
  // other span.
  fix["spans"][0]["attributes"] = {{"outcome", "fixed"}};
  Json af = attribution(export_projection(fix));
  EXPECT_EQ(af["repair_attempted"], true);
  EXPECT_EQ(af["verified_by_execution"], "verified");
  Json ai = diag_snapshot("ok", Json::array());
  // A status of `ok` proves nothing about execution; the verdict changes only once the root has
  // the outcome `completed`.
  EXPECT_EQ(attribution(export_projection(ai))["verified_by_execution"], "unknown");
  ai["spans"][0]["attributes"] = {{"outcome", "completed"}};
  EXPECT_EQ(attribution(export_projection(ai))["verified_by_execution"], "verified");
  Json failed_run = diag_snapshot("failed", Json::array({diag_span("000000000000000a", "script_run", "process", "timeout")}),
                                  nullptr, "export");
  EXPECT_EQ(attribution(export_projection(failed_run))["verified_by_execution"], "failed");
}

TEST(ExecTraceDiag, RecoveredTracesReadAsInterrupted) {
  Json snap = diag_snapshot("interrupted", Json::array(),
                            Json{{"span_id", DIAG_ROOT}, {"name", "task"}, {"error_code", "interrupted"}, {"attempt", 1}});
  // Replaces the `task_failed` that the helper sets for a status other than `ok`.
  snap["error_code"] = "interrupted";
  snap["complete"] = false;
  Json d = document(snap);
  std::vector<std::string> keys;
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "version", "note", "attribution", "trace"}));
  EXPECT_EQ(d["schema"], DOCUMENT_SCHEMA);
  EXPECT_EQ(d["note"], "interrupted");
  EXPECT_EQ(d["attribution"]["interrupted"], true);
  // The first failure names the root with attempt 1, but the root is no step: stage `unknown`,
  // attempt null.
  EXPECT_EQ(d["attribution"]["origin"], (Json{{"stage", "unknown"}, {"error_code", "interrupted"}, {"attempt", nullptr}}));
  EXPECT_EQ(d["trace"]["recovered"], true);

  // Shows which note wins: `truncated` covers `incomplete`, just as `interrupted` did above for a
  // trace that was also incomplete.
  Json whole = diag_snapshot("ok", Json::array());
  EXPECT_TRUE(document(whole)["note"].is_null());
  whole["complete"] = false;
  EXPECT_EQ(document(whole)["note"], "incomplete");
  whole["truncated"] = true;
  EXPECT_EQ(document(whole)["note"], "truncated");
}

TEST(ExecTraceDiag, TheBundleSectionIsBounded) {
  std::vector<Json> nine(9, diag_snapshot("ok", Json::array()));
  nine[3]["trace_id"] = "not-an-id";
  Json section = bundle_section(nine);
  EXPECT_EQ(section["truncated"], true);
  EXPECT_EQ(section["traces"].size(), 7u);  // eight places, one without a document
  // Exactly eight snapshots fit the default limit, so nothing is reported as cut.
  EXPECT_EQ(bundle_section(std::vector<Json>(8, diag_snapshot("ok", Json::array())))["truncated"], false);

  // Spans heavy enough that eight documents pass the section's size.
  Json spans = Json::array();
  // Ids start at 16 to keep clear of the root's id. A span of this shape takes over 200
  // characters, so 300 of them pass 60000 per document and eight documents pass 480000, well over
  // the 196608 allowed.
  for (int i = 0; i < 300; ++i) {
    char id[17];
    std::snprintf(id, sizeof id, "%016x", i + 16);
    spans.push_back(diag_span(id, "render", "phase", "ok"));
  }
  std::vector<Json> heavy(8, diag_snapshot("ok", spans));
  Json big = bundle_section(heavy);
  EXPECT_EQ(big["truncated"], true);
  EXPECT_LT(big["traces"].size(), 8u);
  // At least one document must be left, so an empty section would not pass as a bounded one.
  EXPECT_GT(big["traces"].size(), 0u);
  EXPECT_LE(core::dump_json(big["traces"]).size(), MAX_SECTION_BYTES);
  EXPECT_EQ(bundle_section({})["traces"], Json::array());
}

}  // namespace
}  // namespace quorvel::exectrace_diag
