/*
 * Feeds hand-made events, traces, snapshots and details to the sanitising functions and checks
 * what survives. The event tests start from frontend_event, which supplies valid fixed keys, and
 * pass frontend_redact as the redaction, so a refusal comes from what the test added or changed.
 * The snapshot and detail tests put many malformed values into one input and check the default or
 * cut for each field. The last test needs a Python interpreter and the worker's sources, because
 * it compares the preview lists with the worker's own.
 */
#include "quorvel/diag/diagnostics_frontend.h"

#include "core/process.h"
#include "quorvel/maker/diagnostictext.h"
#include "testpaths.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

namespace quorvel::diagnostics_frontend {
namespace {

// Uses the project's text redaction with an invented home and user, so the tests can show that a
// well-formed token such as jdoe is refused when redaction would change it.
std::string frontend_redact(const std::string& t) {
  diagnostictext::Facts f;
  f.home = "/home/jdoe";
  f.user = "jdoe";
  return diagnostictext::redact_text(t, {}, f);
}

// With a known type this is accepted as it stands. fields is applied last, so an entry named like
// a fixed key would replace it.
Json frontend_event(const std::string& type, Json fields = Json::object()) {
  Json e = {{"seq", 1}, {"ts", 1769846709000LL}, {"t_ms", 20}, {"type", type}};
  for (auto it = fields.begin(); it != fields.end(); ++it) e[it.key()] = it.value();
  return e;
}

TEST(DiagFrontend, EventsKeepTheirFixedKeysFirst) {
  // duration_ms has seven decimals and must come back with six. file, duration_ms and rev must
  // keep their input order after the fixed keys.
  Json raw = frontend_event("render.success", {{"file", "file:0123abcd"}, {"duration_ms", 12.3456789}, {"rev", "r1"}});
  raw["seq"] = 7;  // the order of the payload does not matter for the fixed keys
  auto e = sanitize_event(raw, frontend_redact);
  ASSERT_TRUE(e);
  std::vector<std::string> keys;
  for (auto it = e->begin(); it != e->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, std::vector<std::string>({"seq", "ts", "t_ms", "type", "file", "duration_ms", "rev"}));
  EXPECT_DOUBLE_EQ((*e)["duration_ms"].get<double>(), 12.345679);
}

TEST(DiagFrontend, EventsThatFailAreDroppedWhole) {
  // why describes the input and is printed when such an event is accepted.
  struct Case {
    const char* why;
    Json raw;
  };
  // Several inputs sit just past a limit: a rev of 65 characters against 64, a seq of 1000000001
  // against 1000000000. The hex run and the user's name have a valid token shape, so only the
  // redaction can refuse them. The eight nested lists reach depth 7, one more than allowed.
  const std::vector<Case> dropped = {
      {"a blank", frontend_event("render.success", {{"rev", "two words"}})},
      {"a slash", frontend_event("render.success", {{"rev", "a/b"}})},
      {"a secret-shaped hex run", frontend_event("render.success", {{"rev", "0123456789abcdef0123456789abcdef"}})},
      {"a raw panel name", frontend_event("align.noop", {{"panel", "figure_1.pdf"}})},
      {"a boolean seq", [] {
         Json e = frontend_event("align.noop");
         e["seq"] = true;
         return e;
       }()},
      {"seq out of range", [] {
         Json e = frontend_event("align.noop");
         e["seq"] = 1000000001;
         return e;
       }()},
      {"no ts", [] {
         Json e = frontend_event("align.noop");
         e.erase("ts");
         return e;
       }()},
      {"an unknown type", frontend_event("secret.thing")},
      {"a field of another type", frontend_event("align.noop", {{"file", "file:0123abcd"}})},
      {"a key that is no field name", frontend_event("align.noop", {{"Mode", "x"}})},
      {"an enum outside its values", frontend_event("align.noop", {{"reason", "because"}})},
      {"a null enum", frontend_event("align.noop", {{"reason", nullptr}})},
      {"a mode with capitals", frontend_event("align.noop", {{"mode", "Left"}})},
      {"a text longer than 64", frontend_event("render.success", {{"rev", std::string(65, 'a')}})},
      {"an integer beyond the limit", frontend_event("render.success", {{"element_count", 2000000000}})},
      {"a patch with an extra key",
       frontend_event("document.commit", {{"patches", Json::array({{{"gid", "ax0"}, {"prop", "title"}, {"value", "x"}}})}})},
      {"an empty object", frontend_event("document.commit", {{"patches", Json::array({Json::object()})}})},
      {"a gid of the wrong shape", frontend_event("document.commit", {{"patches", Json::array({{{"gid", "Ax 0"}}})}})},
      {"an e-mail", frontend_event("render.success", {{"rev", "a@b.org"}})},
      {"a NaN", frontend_event("render.success", {{"duration_ms", std::nan("")}})},
      {"an infinity", frontend_event("render.success", {{"duration_ms", std::numeric_limits<double>::infinity()}})},
      {"the user's name", frontend_event("render.success", {{"rev", "jdoe"}})},
      {"too deep", frontend_event("render.success", {{"size_mm", Json::parse("[[[[[[[[1]]]]]]]]")}})},
  };
  // These are expectations, not assertions, so one wrongly accepted input does not hide the
  // others.
  for (const auto& c : dropped) EXPECT_FALSE(sanitize_event(c.raw, frontend_redact)) << c.why;
  Json many = frontend_event("align.noop");
  for (int i = 0; i < 33; ++i) many["f" + std::to_string(i)] = 1;
  EXPECT_FALSE(sanitize_event(many, frontend_redact));
}

TEST(DiagFrontend, ListsAreCutAndPatchObjectsKept) {
  Json patches = Json::array();
  // The keys are exactly the patch set gid, prop and domain; one key more would refuse the event,
  // as the test above shows.
  for (int i = 0; i < 100; ++i) patches.push_back({{"gid", "ax" + std::to_string(i)}, {"prop", "color"}, {"domain", "axes"}});
  auto e = sanitize_event(frontend_event("document.commit", {{"patches", patches}, {"txn_open", false}}), frontend_redact);
  ASSERT_TRUE(e);
  // Too many patches do not refuse the event; the first 64 stay.
  EXPECT_EQ((*e)["patches"].size(), 64u);
  // The geometry set is the other permitted object. bbox is a list inside an object inside a list,
  // so its numbers are at depth 3, well within the limit.
  auto g = sanitize_event(frontend_event("align.commit", {{"input_geometry", Json::array({{{"gid", "ax0"}, {"bbox", {0.1, 0.2, 0.3, 0.4}}}})},
                                                          {"mode", "left"}}),
                          frontend_redact);
  ASSERT_TRUE(g);
  EXPECT_EQ((*g)["input_geometry"][0]["bbox"].size(), 4u);
}

TEST(DiagFrontend, TraceCutsToTheNewestAndMarksDrops) {
  Json trace = Json::array();
  // One event more than the limit, numbered by seq. The oldest, seq 0, must go, which leaves seq 1
  // in front.
  for (int i = 0; i < 301; ++i) {
    Json e = frontend_event("render.stale", {{"variant_count", i}});
    e["seq"] = i;
    trace.push_back(e);
  }
  Trace t = sanitize_trace(trace, frontend_redact);
  EXPECT_EQ(t.events.size(), 300u);
  EXPECT_TRUE(t.truncated);
  EXPECT_EQ(t.events[0]["seq"], 1);
  Json ten = Json::array();
  // Ten events are far below the limit, so truncated can only come from the one with the unknown
  // type.
  for (int i = 0; i < 10; ++i) ten.push_back(frontend_event(i == 4 ? "unknown.type" : "render.stale"));
  t = sanitize_trace(ten, frontend_redact);
  EXPECT_EQ(t.events.size(), 9u);
  EXPECT_TRUE(t.truncated);
  // A value that is not a list is an empty trace, not a truncated one.
  t = sanitize_trace(Json::object(), frontend_redact);
  EXPECT_TRUE(t.events.empty());
  EXPECT_FALSE(t.truncated);
  // The mode here would not pass sanitize_event. trace_to_jsonl does not check it and writes the
  // character as UTF-8, not as an escape.
  const std::string lines = trace_to_jsonl(Json::array({frontend_event("align.noop", {{"mode", "左"}}), frontend_event("redo.request")}));
  EXPECT_EQ(lines, "{\"seq\":1,\"ts\":1769846709000,\"t_ms\":20,\"type\":\"align.noop\",\"mode\":\"左\"}\n"
                   "{\"seq\":1,\"ts\":1769846709000,\"t_ms\":20,\"type\":\"redo.request\"}\n");
}

TEST(DiagFrontend, SnapshotIsPulledByItsShape) {
  // Most sections carry a value of the wrong type: a boolean count, a text in place of the history
  // section, a list as status, a float as a byte count. The second panel is a text, not an object.
  Json raw = {{"schema_version", 1},
              {"session_ms", 5000},
              {"document", {{"document_hash", "doc:0123456789ab"}, {"object_count", true}, {"history", "bad"}}},
              {"preview", {{"settled", 1.5}, {"history_mode", "granular"}}},
              {"onboarding", {{"completed_steps", {"done", "secret_step", 3}}, {"status", Json::array()}}},
              {"preview_memory", {{"resident_svg_bytes", 1e300}}},
              {"extra_section", {{"leak", "/home/jdoe/x"}}},
              {"panels", Json::array({{{"panel", "panel:00aa11bb"}, {"kind", "matplotlib"}, {"preview_mode", "vector"},
                                       {"estimated_nodes", 12}, {"stale", "Jane Doe"}},
                                      "not a record"})}};
  // selection is added last but must come out fourth, after document, because the order follows
  // the shape. Bad Gid and the hex run both fail gid_shape, the latter on its leading digit.
  raw["selection"] = {{"element_gids", {"ax0", "Bad Gid", "0123456789abcdef0123456789abcdef", "line:1"}},
                      {"selection_kind", "element"}};
  auto s = sanitize_snapshot(raw, frontend_redact);
  ASSERT_TRUE(s);
  std::vector<std::string> keys;
  for (auto it = s->begin(); it != s->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, std::vector<std::string>({"schema_version", "session_ms", "document", "selection", "preview", "onboarding",
                                            "preview_memory", "panels"}));
  EXPECT_EQ((*s)["document"]["document_hash"], "doc:0123456789ab");
  EXPECT_EQ((*s)["document"]["object_count"], 0);
  EXPECT_EQ((*s)["document"]["history"]["past"], 0);
  EXPECT_TRUE((*s)["document"]["history"]["txn_label_key"].is_null());
  EXPECT_EQ((*s)["selection"]["element_gids"], Json({"ax0", "line:1"}));
  // settled is a Scalar leaf, so a number is kept although the name suggests a flag.
  EXPECT_EQ((*s)["preview"]["settled"], 1.5);
  EXPECT_EQ((*s)["onboarding"]["completed_steps"], Json({"done"}));
  EXPECT_TRUE((*s)["onboarding"]["status"].is_null());
  EXPECT_EQ((*s)["preview_memory"]["resident_svg_bytes"], 0);
  // The text among the panels becomes a second record made of defaults; its override_count of 0 is
  // checked below.
  EXPECT_EQ((*s)["panels"].size(), 2u);
  EXPECT_EQ((*s)["panels"][0]["estimated_nodes"], 12);
  // A missing IntOrNull leaf is null, where a missing Int leaf is 0.
  EXPECT_TRUE((*s)["panels"][0]["estimated_primitives"].is_null());
  EXPECT_TRUE((*s)["panels"][0]["stale"].is_null());
  EXPECT_EQ((*s)["panels"][1]["override_count"], 0);
  EXPECT_FALSE(s->contains("extra_section"));
  // A missing section still has its defaults; a list is no snapshot.
  auto empty = sanitize_snapshot(Json::object(), frontend_redact);
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)["selection"]["element_count"], 0);
  EXPECT_FALSE(sanitize_snapshot(Json::array(), frontend_redact));
}

TEST(DiagFrontend, DetailIsABoundedCopy) {
  Json console = Json::array();
  // 50 records against a limit of 40 leave t 10 to 49. Even ones carry debug, which is not an
  // accepted level and turns into error; odd ones keep warn. The messages are 1000 characters too
  // long.
  for (int i = 0; i < 50; ++i) console.push_back({{"t", i}, {"level", i % 2 ? "warn" : "debug"}, {"message", std::string(5000, 'm')}});
  Json raw = {{"console", console},
              {"errors", Json::array({{{"kind", "unhandledrejection"}, {"message", 3}, {"stack", "at x"}}, "junk"})},
              {"display", {{"language", "zh-CN"}, {"languages", {"zh-CN", 7, "en"}}, {"window_width", 1280}, {"theme", 5}}},
              {"shell", {{"app_version", "0.21.1"}, {"desktop", "yes"}, {"update", {{"a", Json::array({1, 2, 3})}}}}},
              {"overrides", Json::array({{{"panel", "p1"}, {"overrides", Json::array({{{"gid", "ax0"}}})}}, 1, 2, 3, 4})},
              {"overrides_omitted", 2},
              {"client_truncated", {"console", std::string(50, 'c')}}};
  Json d = sanitize_detail(raw);
  EXPECT_EQ(d["console"].size(), 40u);
  EXPECT_EQ(d["console"][0]["t"], 10);
  EXPECT_EQ(d["console"][1]["level"], "warn");
  EXPECT_EQ(d["console"][0]["level"], "error");
  EXPECT_EQ(d["console"][0]["message"].get<std::string>().size(), 4000u);
  // The text junk is skipped. The remaining record has no level key, so its kind is used, and its
  // numeric message becomes the empty text.
  EXPECT_EQ(d["errors"].size(), 1u);
  EXPECT_EQ(d["errors"][0]["level"], "unhandledrejection");
  EXPECT_EQ(d["errors"][0]["message"], "");
  EXPECT_EQ(d["display"]["languages"], Json({"zh-CN", "en"}));
  EXPECT_FALSE(d["display"].contains("theme"));
  EXPECT_FALSE(d["shell"].contains("desktop"));
  // Of five entries the first three are looked at, and only one of those is an object. The other
  // two count as omitted, and with the 2 in the input the total is 4.
  EXPECT_EQ(d["overrides"].size(), 1u);
  EXPECT_EQ(d["overrides_omitted"], 4);
  EXPECT_EQ(d["client_truncated"][1].get<std::string>().size(), 40u);
  EXPECT_EQ(sanitize_detail(Json::array()), Json::object());
}

TEST(DiagFrontend, PreviewListsEqualTheWorkersBudget) {
  core::SpawnOptions o;
  // Python puts the arguments after the -c program into sys.argv from index 1, so sys.argv[1] is
  // the worker directory. The program prints both lists as one JSON array.
  o.argv = {QUORVEL_TEST_PYTHON, "-c",
            "import json, sys; sys.path.insert(0, sys.argv[1]); import previewbudget as p; "
            "print(json.dumps([list(p.MODES), list(p.REASONS)]))",
            std::string(QUORVEL_SOURCE_DIR) + "/worker"};
  o.stdin_mode = core::Stdio::Null;
  auto r = core::run_process(o, std::chrono::seconds(60));
  // Stops here if the script failed, showing its error output, since there would be no JSON to
  // parse.
  ASSERT_EQ(r.status, 0) << r.err;
  const Json lists = Json::parse(r.out);
  // Vectors are compared element by element, so the order must match too. A change to the worker's
  // lists has to be repeated in PREVIEW_MODES or PREVIEW_REASONS.
  EXPECT_EQ(lists[0].get<std::vector<std::string>>(), PREVIEW_MODES);
  EXPECT_EQ(lists[1].get<std::vector<std::string>>(), PREVIEW_REASONS);
}

}  // namespace
}  // namespace quorvel::diagnostics_frontend
