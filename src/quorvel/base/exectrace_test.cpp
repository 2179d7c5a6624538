/*
 * Exercises trace recording from a single span up to the files on disk: attribute and usage
 * checks, the trace itself, its store, and the recorder that holds live traces. Most tests drive
 * an ExecTrace with a clock moved by hand and compare the Json of its snapshot, which makes
 * durations and offsets exact. With a store attached, a trace leaves an `.open.json` record while
 * it runs and a `.json` record once finished; the store tests read, write and age those files
 * directly. Vocabularies are shared by the whole process, so words registered in one test stay
 * known to those that run after it.
 */
#include "quorvel/base/exectrace.h"

#include "core/atomicio.h"
#include "core/process.h"
#include "core/strutil.h"
#include "core/testtemp.h"
#include "quorvel/base/testenv.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <thread>

namespace quorvel::exectrace {
namespace {

// A clock the test moves by hand.
class ExecTraceTestClock : public Clock {
 public:
  double wall() const override { return wall_.load(); }
  double mono() const override { return mono_.load(); }
  // Moves both clocks together, as time normally passes; set_mono moves the monotonic one alone
  // and can turn it back.
  void advance(double s) {
    wall_ = wall_.load() + s;
    mono_ = mono_.load() + s;
  }
  void set_mono(double m) { mono_ = m; }
  // Offsets count from the monotonic value at which a trace began, here 100: a reading of 102 is
  // an offset of 2000 ms. Wall time feeds `started_at` and `ended_at`.
  std::atomic<double> wall_{1700000000.0}, mono_{100.0};
};

// Gives each test an empty directory and a fresh clock, and makes sure that tracing is switched
// on.
struct ExecTraceFixture : ::testing::Test {
  void SetUp() override {
    ::unsetenv("QUORVEL_NO_EXEC_TRACE");
    root = core::test_temp_dir("exectrace");
    clock = std::make_shared<ExecTraceTestClock>();
  }
  // Starts a trace under task `job-1` and scope `scope-a`. The forced checkpoint writes the
  // running record at once if there is a store, and later checkpoints are spaced from it.
  std::shared_ptr<ExecTrace> make(std::shared_ptr<TraceStore> store = nullptr, std::string_view kind = "export") {
    auto t = std::make_shared<ExecTrace>(kind, "job-1", std::nullopt, "scope-a", std::nullopt, clock, store);
    t->checkpoint(true);
    return t;
  }
  // Returns a copy of the span, or null if the snapshot has none with this id. Later changes to
  // the trace do not reach the copy.
  static Json span_named(const Json& snap, const std::string& id) {
    for (const auto& s : snap["spans"])
      if (s["span_id"] == id) return s;
    return nullptr;
  }
  // A member, so it is constructed before SetUp removes the variable and destroyed after the test
  // body has run.
  testing::SavedEnv env{{"QUORVEL_NO_EXEC_TRACE"}};
  fs::path root;
  std::shared_ptr<ExecTraceTestClock> clock;
};

TEST_F(ExecTraceFixture, AttributeValuesAreCheckedByTheirKind) {
  register_vocabulary("tool", {"read_file"});
  struct Case {
    const char* key;
    Json value;
    Json kept;  // null: refused
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // No value is converted to fit: strings and booleans are not numbers, and 0 is not false.
  // Milliseconds are rounded to three decimals, so 1.23456 becomes 1.235. A list of checks loses
  // its malformed and repeated entries without a refusal as long as one good entry is left; with
  // none left the attribute is refused.
  std::vector<Case> cases = {
      {"turns", 3, 3},
      {"turns", "3", nullptr},
      {"turns", true, nullptr},
      {"turns", -1, nullptr},
      {"turns", 1000000001, nullptr},
      {"turns", 2.5, nullptr},
      {"reported_ms", 12, 12.0},
      {"reported_ms", 1.23456, 1.235},
      {"reported_ms", -0.5, nullptr},
      {"reported_ms", nan, nullptr},
      {"reported_ms", false, nullptr},
      {"exit_ok", false, false},
      {"exit_ok", 0, nullptr},
      {"tool", "read_file", "read_file"},
      {"tool", "rm_rf", nullptr},
      {"approved_by", "policy", "policy"},
      {"runner_detail", "http_429", "http_429"},
      {"no_such_key", 1, nullptr},
      {"unmet_checks", Json::array({"size.mm:too_small", "bad", "size.mm:too_small", "Font:x"}),
       Json::array({"size.mm:too_small"})},
      {"unmet_checks", Json::array({"nope"}), nullptr},
      {"unmet_checks", "size:x", nullptr},
  };
  for (const auto& c : cases) {
    Json in = Json::object();
    in[c.key] = c.value;
    auto p = project_attributes(in);
    // One attribute goes in per case, so the refusal count is either 0 or 1.
    if (c.kept.is_null()) {
      EXPECT_EQ(p.refused, 1) << c.key << " " << c.value.dump();
      EXPECT_TRUE(p.attributes.empty()) << c.key;
    } else {
      EXPECT_EQ(p.refused, 0) << c.key << " " << c.value.dump();
      EXPECT_EQ(p.attributes[c.key], c.kept) << c.key;
    }
  }
  // Twenty well-formed codes are cut to the first sixteen, `check0` to `check15`. The cut is no
  // refusal: the count of 1 below comes from `colour`, which is no attribute.
  Json twenty = Json::array();
  for (int i = 0; i < 20; ++i) twenty.push_back("check" + std::to_string(i) + ":bad_value");
  auto p = project_attributes(Json{{"unmet_checks", twenty}, {"turns", 1}, {"colour", "red"}});
  ASSERT_EQ(p.attributes["unmet_checks"].size(), MAX_CODES);
  EXPECT_EQ(p.attributes["unmet_checks"][15], "check15:bad_value");
  EXPECT_EQ(p.attributes["turns"], 1);
  EXPECT_EQ(p.refused, 1);
  // Null stands for no attributes and costs nothing, while a value of the wrong type counts as one
  // refusal.
  EXPECT_EQ(project_attributes(nullptr).refused, 0);
  EXPECT_EQ(project_attributes(Json::array({1})).refused, 1);
  // An unknown vocabulary is an error in the calling code and throws. An unfit word for a known
  // one is skipped in silence: here a capital letter, an empty word and one of 65 characters.
  EXPECT_THROW(register_vocabulary("colour", {"red"}), std::invalid_argument);
  register_vocabulary("tier", {"Listed", "user_env", "", std::string(65, 'a')});
  const auto tiers = vocabulary("tier");
  EXPECT_TRUE(tiers.count("user_env"));
  EXPECT_FALSE(tiers.count("Listed") || tiers.count("") || tiers.count(std::string(65, 'a')));
  // Registering words adds no vocabulary, so this number changes only when the set of vocabularies
  // itself does.
  EXPECT_EQ(vocabulary_names().size(), 19u);
}

TEST_F(ExecTraceFixture, UsageKeepsOnlyWhatItCanVouchFor) {
  // A cost is kept only under a pricing version that is already known.
  register_vocabulary("pricing_version", {"2026-01"});
  // Null comes back without a source, with an unknown source, and with a known source that has no
  // figure to go with it.
  EXPECT_TRUE(project_usage(Json{{"input_tokens", 5}}).is_null());
  EXPECT_TRUE(project_usage(Json{{"source", "guessed"}, {"input_tokens", 5}}).is_null());
  EXPECT_TRUE(project_usage(Json{{"source", "reported"}}).is_null());
  // The boolean is not read as 1. Fields that are missing or refused appear as null, so the result
  // has the same keys either way.
  Json u = project_usage(Json{{"source", "reported"}, {"input_tokens", 5}, {"output_tokens", true}});
  EXPECT_EQ(u, (Json{{"source", "reported"},
                     {"input_tokens", 5},
                     {"output_tokens", nullptr},
                     {"cached_input_tokens", nullptr},
                     {"cost", nullptr}}));
  // The amount is rounded to six decimals, 0.1234567 to 0.123457, and `estimated` is added to the
  // cost to match the source.
  Json cost_only = project_usage(
      Json{{"source", "estimated"}, {"cost", {{"amount", 0.1234567}, {"currency", "USD"}, {"pricing_version", "2026-01"}}}});
  EXPECT_EQ(cost_only["cost"], (Json{{"amount", 0.123457}, {"currency", "USD"}, {"pricing_version", "2026-01"},
                                     {"estimated", true}}));
  // An unknown pricing version removes the cost alone, because the token count still gives the
  // usage a content. Below, the refused amount was the only content, so the whole usage is null.
  Json unknown_version = project_usage(
      Json{{"source", "estimated"}, {"input_tokens", 1}, {"cost", {{"amount", 1}, {"currency", "USD"}, {"pricing_version", "x"}}}});
  EXPECT_TRUE(unknown_version["cost"].is_null());
  EXPECT_TRUE(project_usage(Json{{"source", "estimated"},
                                 {"cost", {{"amount", 1000000}, {"currency", "USD"}, {"pricing_version", "2026-01"}}}})
                  .is_null());
}

TEST_F(ExecTraceFixture, IdentifiersAndScopes) {
  EXPECT_FALSE(scope_for("").has_value());
  // Pins the result for one input. Records are found again by comparing scopes, so another
  // derivation would leave those already stored out of reach.
  EXPECT_EQ(scope_for("abc"), std::optional<std::string>("ba7816bf8f01cfea414140de5dae2223"));
  EXPECT_TRUE(is_trace_id(new_trace_id()));
  // Malformed references become null and a malformed trace id is replaced by a new one, so bad
  // input from outside does not stop a trace. An unknown operation kind does throw, as the last
  // check shows.
  auto t = std::make_shared<ExecTrace>("ai_task", "bad ref!", "ok-ref", "scope", "ABCDEF", clock, nullptr);
  Json s = t->snapshot();
  EXPECT_TRUE(s["task_ref"].is_null());
  EXPECT_EQ(s["session_ref"], "ok-ref");
  EXPECT_TRUE(is_trace_id(s["trace_id"].get<std::string>()));
  auto given = std::make_shared<ExecTrace>("ai_task", std::nullopt, std::nullopt, std::nullopt,
                                           std::string(32, 'a'), clock, nullptr);
  EXPECT_EQ(given->id(), std::string(32, 'a'));
  EXPECT_THROW(ExecTrace("render", std::nullopt, std::nullopt, std::nullopt, std::nullopt, clock, nullptr),
               std::invalid_argument);
}

TEST_F(ExecTraceFixture, SnapshotHasItsKeysInOrder) {
  auto t = make();
  Json s = t->snapshot();
  std::vector<std::string> keys;
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  // The order of the keys is part of the format. The scope is not among them: it is stored beside
  // the trace in the record and never enters the snapshot.
  EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "trace_id", "operation_kind", "started_at", "ended_at",
                                            "status", "error_code", "root_span_id", "task_ref", "session_ref",
                                            "first_failure", "truncated", "dropped_count", "rejected_count",
                                            "late_count", "clock_anomalies", "internal_errors", "complete", "spans",
                                            "events", "last_seq"}));
  std::vector<std::string> span_keys;
  for (auto it = s["spans"][0].begin(); it != s["spans"][0].end(); ++it) span_keys.push_back(it.key());
  EXPECT_EQ(span_keys, (std::vector<std::string>{"span_id", "parent_span_id", "name", "kind", "start_offset_ms",
                                                 "end_offset_ms", "duration_ms", "status", "error_code", "attempt",
                                                 "timing", "attributes", "usage"}));
  // The root span exists from the start, at index 0 and without a parent.
  EXPECT_EQ(s["spans"][0]["name"], "task");
  EXPECT_TRUE(s["spans"][0]["parent_span_id"].is_null());
  EXPECT_EQ(s["status"], "running");
}

TEST_F(ExecTraceFixture, SpansEndOnceAndFinishClosesTheRest) {
  auto t = make();
  auto a = t->start_span("script_run", "process", {.attributes = Json{{"execution", "safe"}}});
  ASSERT_TRUE(a);
  clock->advance(0.5);
  // Ending with `ok` discards the error code that was passed.
  EXPECT_TRUE(t->end_span(a, "ok", {.error_code = "ignored_for_ok"}));
  EXPECT_FALSE(t->end_span(a, "failed"));
  auto b = t->start_span("render", "phase");
  // An unknown status ends nothing, so `b` is still open when finish runs and has to be closed
  // there.
  EXPECT_FALSE(t->end_span(b, "finished"));
  EXPECT_FALSE(t->end_span(std::nullopt));
  EXPECT_FALSE(t->end_span(std::string(16, 'f')));
  clock->advance(1.0);
  EXPECT_TRUE(t->finish("ok", {.attributes = Json{{"exit_ok", true}}}));
  Json s = t->snapshot();
  Json sa = span_named(s, *a);
  EXPECT_EQ(sa["status"], "ok");
  EXPECT_TRUE(sa["error_code"].is_null());
  EXPECT_EQ(sa["duration_ms"], 500.0);
  EXPECT_EQ(sa["attributes"], (Json{{"execution", "safe"}}));
  Json sb = span_named(s, *b);
  // Closed by finish and not by its owner: the result is not known, and the duration is marked as
  // unmeasured.
  EXPECT_EQ(sb["status"], "unknown");
  EXPECT_EQ(sb["error_code"], "unclosed");
  EXPECT_EQ(sb["timing"], "unmeasured");
  EXPECT_EQ(s["status"], "ok");
  EXPECT_TRUE(s["first_failure"].is_null());
  EXPECT_TRUE(s["complete"].get<bool>());
  EXPECT_EQ(s["spans"][0]["attributes"], (Json{{"exit_ok", true}}));
  // 0.5 s and 1.0 s passed, giving 1500 ms for the root and 1700000000 + 1.5 for the end of the
  // trace.
  EXPECT_EQ(s["spans"][0]["duration_ms"], 1500.0);
  EXPECT_EQ(s["ended_at"], 1700000001.5);

  // Every write after the end is late and changes nothing.
  EXPECT_FALSE(t->start_span("render", "phase"));
  EXPECT_FALSE(t->end_span(b, "failed"));
  EXPECT_EQ(t->event("stage"), 0);
  EXPECT_FALSE(t->point("verify", "verify", "ok"));
  EXPECT_FALSE(t->reported("model_request", "model", "ok", 5));
  EXPECT_FALSE(t->finish("failed"));
  Json after = t->snapshot();
  // Six writes were tried after the end, and each counts as late. Putting the old count back lets
  // the comparison below show that nothing else moved.
  EXPECT_EQ(after["late_count"], 6);
  after["late_count"] = s["late_count"];
  EXPECT_EQ(after, s);
}

TEST_F(ExecTraceFixture, FinishPassesCancelTimeoutAndInterruptOnToOpenSpans) {
  for (const char* status : {"cancelled", "timeout", "interrupted", "failed"}) {
    auto t = make();
    auto a = t->start_span("agent_run", "agent");
    EXPECT_TRUE(t->finish(status, {.error_code = "budget_spent"}));
    Json s = t->snapshot();
    Json sa = span_named(s, *a);
    // The three statuses that cut work short are passed down to the open span. A failure of the
    // whole says nothing about this step, so there the span becomes `unknown`.
    EXPECT_EQ(sa["status"], std::string(status) == "failed" ? "unknown" : status) << status;
    EXPECT_EQ(sa["error_code"], "unclosed");
    const bool failing = is_failing(status);
    EXPECT_EQ(s["first_failure"].is_null(), !failing) << status;
    if (failing) {
      // With `timeout` the open span gets a failing status too, yet the root is named: a span that
      // finish has to close is not taken for the first failure.
      EXPECT_EQ(s["first_failure"]["span_id"], s["root_span_id"]);
    }
    EXPECT_EQ(s["error_code"], "budget_spent");
  }
  auto t = make();
  // An unknown status leaves the trace running, which is why the next finish still succeeds.
  EXPECT_FALSE(t->finish("done"));
  EXPECT_TRUE(t->finish("ok", {.error_code = "not_for_ok"}));
  EXPECT_TRUE(t->snapshot()["error_code"].is_null());
}

// The order of ending counts, not the order of starting: `a` began first, but `b` failed first and
// is the one reported.
TEST_F(ExecTraceFixture, FirstFailureIsTheFirstSpanThatFailed) {
  auto t = make();
  auto a = t->start_span("tool_call", "tool", {.attempt = 2});
  // Attempts are brought into range without counting as rejected: 0 becomes 1, and 5000 becomes
  // MAX_ATTEMPT.
  auto b = t->start_span("tool_call", "tool", {.attempt = 0});
  auto c = t->start_span("tool_call", "tool", {.attempt = 5000});
  EXPECT_TRUE(t->end_span(b, "timeout", {.error_code = "slow"}));
  // A code with capitals and a space is refused, but the span still ends as failed, with a null
  // code.
  EXPECT_TRUE(t->end_span(a, "failed", {.error_code = "Bad Code"}));
  EXPECT_TRUE(t->end_span(c, "cancelled"));
  Json s = t->snapshot();
  EXPECT_EQ(s["first_failure"], (Json{{"span_id", *b}, {"name", "tool_call"}, {"error_code", "slow"}, {"attempt", 1}}));
  EXPECT_EQ(span_named(s, *a)["attempt"], 2);
  EXPECT_EQ(span_named(s, *c)["attempt"], MAX_ATTEMPT);
  EXPECT_TRUE(span_named(s, *a)["error_code"].is_null());
  EXPECT_EQ(s["rejected_count"], 1);  // the failing span's refused code
}

TEST_F(ExecTraceFixture, UnknownNamesAreCountedNotRaised) {
  auto t = make();
  EXPECT_FALSE(t->start_span("shell", "process"));
  EXPECT_FALSE(t->start_span("render", "thread"));
  EXPECT_EQ(t->event("custom"), 0);
  auto a = t->start_span("render", "phase", {.parent = std::string(16, 'e'), .attributes = Json::array()});
  Json s = t->snapshot();
  // The three refused calls count one each. The last span has both an unknown parent and
  // attributes of the wrong type but adds only one more; it is still recorded, below the root.
  EXPECT_EQ(s["rejected_count"], 4);
  EXPECT_EQ(span_named(s, *a)["parent_span_id"], s["root_span_id"]);
}

TEST_F(ExecTraceFixture, TheSpanLimitRefusesThe513th) {
  auto t = make();
  // Counting from 1 leaves room for the root, which takes one of the 512 places, so 511 spans are
  // opened here.
  for (size_t i = 1; i < MAX_SPANS; ++i) ASSERT_TRUE(t->start_span("tool_call", "tool")) << i;
  EXPECT_FALSE(t->start_span("tool_call", "tool"));
  EXPECT_FALSE(t->point("verify", "verify", "ok"));
  Json s = t->snapshot();
  EXPECT_EQ(s["spans"].size(), MAX_SPANS);
  // The refused start and the refused point each count as dropped. Neither raises; the caller just
  // gets no id.
  EXPECT_EQ(s["dropped_count"], 2);
  EXPECT_TRUE(s["truncated"].get<bool>());
}

TEST_F(ExecTraceFixture, TheEventLimitKeepsTheFirstAndTheNewest) {
  auto t = make();
  // One event more than the 1024 that fit. Only the first carries attributes, which shows below
  // that it is the original first event that stays.
  for (int i = 0; i < 1025; ++i) t->event("stage", {.attributes = i == 0 ? Json{{"turns", 7}} : Json(nullptr)});
  t->finish("ok");
  Json s = t->snapshot();
  ASSERT_EQ(s["events"].size(), MAX_EVENTS);
  EXPECT_EQ(s["events"][0]["seq"], 1);
  EXPECT_EQ(s["events"][0]["attributes"], (Json{{"turns", 7}}));
  EXPECT_FALSE(s["events"][1].contains("attributes"));
  // Seq 2 was given up to make room, so the list jumps from 1 to 3. Numbers are not reused, and
  // the last is 1025 although 1024 events are held.
  EXPECT_EQ(s["events"][1]["seq"], 3);
  EXPECT_EQ(s["events"][1023]["seq"], 1025);
  EXPECT_EQ(s["dropped_count"], 1);
  EXPECT_TRUE(s["truncated"].get<bool>());
  // The trace did finish, but a truncated trace does not count as complete.
  EXPECT_FALSE(s["complete"].get<bool>());
  EXPECT_EQ(s["last_seq"], 1025);
}

TEST_F(ExecTraceFixture, DeliveryKeysAndOffsets) {
  auto t = make();
  clock->advance(1.0);
  EXPECT_EQ(t->event("stage", {.delivery_key = "k"}), 1);
  // A delivery key that was seen before makes the event a repeat, which returns 0 and uses up no
  // sequence number.
  EXPECT_EQ(t->event("stage", {.delivery_key = "k"}), 0);
  const std::string long_key(200, 'x');
  EXPECT_EQ(t->event("stage", {.delivery_key = long_key}), 2);
  // Differs from the long key only after 128 characters and still counts as a repeat, so a key
  // must be distinct before that point.
  EXPECT_EQ(t->event("stage", {.delivery_key = long_key.substr(0, 128) + "different tail"}), 0);
  EXPECT_EQ(t->event("stage", {.offset_ms = 5000}), 3);   // in the future: now
  EXPECT_EQ(t->event("stage", {.offset_ms = "10"}), 4);   // not a number: now
  EXPECT_EQ(t->event("stage", {.offset_ms = 250.5}), 5);  // in the past: kept
  Json s = t->snapshot();
  // One second has passed, so "now" is 1000 ms. The two unusable offsets both fall back to it.
  EXPECT_EQ(s["events"][2]["at_offset_ms"], 1000.0);
  EXPECT_EQ(s["events"][3]["at_offset_ms"], 1000.0);
  EXPECT_EQ(s["events"][4]["at_offset_ms"], 250.5);
  // Neither repeats nor unusable offsets are treated as faults of the caller, so both counters
  // stay at 0.
  EXPECT_EQ(s["rejected_count"], 0);
  EXPECT_EQ(s["late_count"], 0);
}

// The clock reads 102, 101, 100.5 and 103. The two steps back are held at the highest offset so
// far, 2000 ms, so `b` starts and ends there and lasts 0 ms. At 103 time moves on, and `a` lasts
// 1000 ms. Each held reading counts as one anomaly.
TEST_F(ExecTraceFixture, OffsetsNeverGoBackwards) {
  auto t = make();
  clock->set_mono(102.0);
  auto a = t->start_span("render", "phase");
  clock->set_mono(101.0);
  auto b = t->start_span("render", "phase");
  clock->set_mono(100.5);
  t->end_span(b);
  clock->set_mono(103.0);
  t->end_span(a);
  Json s = t->snapshot();
  EXPECT_EQ(span_named(s, *a)["start_offset_ms"], 2000.0);
  EXPECT_EQ(span_named(s, *b)["start_offset_ms"], 2000.0);
  EXPECT_EQ(span_named(s, *b)["duration_ms"], 0.0);
  EXPECT_EQ(span_named(s, *a)["duration_ms"], 1000.0);
  EXPECT_EQ(s["clock_anomalies"], 2);
}

TEST_F(ExecTraceFixture, ReportedDurations) {
  auto t = make();
  clock->advance(2.0);
  auto parent = t->start_span("agent_run", "agent");
  clock->advance(1.0);
  // Longer than the parent has existed: clamped to the parent's start.
  auto r = t->reported("model_request", "model", "ok", 5000, {.parent = parent});
  // A duration that is no number does not lose the span; it is recorded as a point with no length.
  auto none = t->reported("model_request", "model", "ok", "x", {.parent = parent});
  auto a = t->start_span("tool_call", "tool");
  clock->advance(0.2);
  EXPECT_TRUE(t->end_span(a, "ok", {.reported_ms = 900}));  // longer than observed: ignored
  auto b = t->start_span("tool_call", "tool");
  clock->advance(0.2);
  // 50 ms fits inside the 200 ms observed, so the reported value replaces the measured one and the
  // timing says so.
  EXPECT_TRUE(t->end_span(b, "ok", {.reported_ms = 50}));
  Json s = t->snapshot();
  Json sr = span_named(s, *r);
  // Ending at 3000 ms with a length of 5000 ms, the span would start at -2000. It is held at the
  // parent's start of 2000 ms, which leaves 1000 ms.
  EXPECT_EQ(sr["start_offset_ms"], 2000.0);
  EXPECT_EQ(sr["end_offset_ms"], 3000.0);
  EXPECT_EQ(sr["duration_ms"], 1000.0);
  EXPECT_EQ(sr["timing"], "reported");
  EXPECT_EQ(span_named(s, *none)["timing"], "point");
  EXPECT_EQ(span_named(s, *none)["duration_ms"], 0.0);
  EXPECT_EQ(span_named(s, *a)["timing"], "measured");
  EXPECT_EQ(span_named(s, *a)["duration_ms"], 200.0);
  EXPECT_EQ(span_named(s, *b)["timing"], "reported");
  EXPECT_EQ(span_named(s, *b)["duration_ms"], 50.0);
  auto p = t->point("verify", "verify", "failed", {.error_code = "mismatch"});
  Json sp = span_named(t->snapshot(), *p);
  EXPECT_EQ(sp["timing"], "point");
  EXPECT_EQ(sp["duration_ms"], 0.0);
  EXPECT_EQ(sp["error_code"], "mismatch");
}

// Feeds a payload of stage events into a trace twice, as happens when a report is delivered again.
TEST_F(ExecTraceFixture, StageTracesAreObservedOnce) {
  static constexpr std::array<std::string_view, 3> phases = {"prepare", "source", "publish"};
  static constexpr std::array<std::string_view, 3> outcomes = {"ok", "failed", "cancelled"};
  auto t = make();
  Json payload = Json{{"events",
                       Json::array({Json{{"phase", "prepare"}, {"at_ms", 1.0}, {"outcome", "ok"}, {"code", "x"},
                                         {"facts", {{"formats", 2}}}},
                                    Json{{"phase", "source"}, {"at_ms", 2.0}, {"outcome", "failed"}},
                                    "not an event",
                                    Json{{"phase", "publish"}, {"at_ms", 3.0}, {"outcome", "weird"}}})}};
  // Three of the four entries are events. The one with the unknown outcome is kept and loses only
  // that attribute, and the string is passed over.
  EXPECT_EQ(observe_stage_trace(*t, payload, phases, outcomes), 3);
  // The same payload adds nothing the second time, so a caller may repeat the delivery.
  EXPECT_EQ(observe_stage_trace(*t, payload, phases, outcomes), 0);
  // A payload without a list of events, or one that is no object at all, yields 0 and leaves the
  // trace as it was.
  EXPECT_EQ(observe_stage_trace(*t, Json{{"events", "none"}}, phases, outcomes), 0);
  EXPECT_EQ(observe_stage_trace(*t, Json::array(), phases, outcomes), 0);
  Json s = t->snapshot();
  ASSERT_EQ(s["events"].size(), 3u);
  // `code` and `facts` are not carried over; phase and outcome are what an event takes from its
  // entry.
  EXPECT_EQ(s["events"][0]["attributes"], (Json{{"phase", "prepare"}, {"outcome", "ok"}}));
  EXPECT_EQ(s["events"][2]["attributes"], (Json{{"phase", "publish"}}));
  EXPECT_EQ(s["rejected_count"], 1);
  // The phases passed by the caller were registered on the way, since the words would otherwise be
  // refused as attributes.
  EXPECT_TRUE(vocabulary("phase").count("publish"));
  NullTrace null;
  EXPECT_EQ(observe_stage_trace(null, payload, phases, outcomes), 0);
}

TEST_F(ExecTraceFixture, StagePointsKeepTheirOwnInstants) {
  static constexpr std::array<std::string_view, 1> phases = {"prepare"};
  static constexpr std::array<std::string_view, 1> outcomes = {"ok"};
  // No clock is passed in, so the trace runs on the real one. The test compares against
  // steady_clock and needs both to share a time base.
  Recorder rec(nullptr);
  auto t = rec.begin("export");
  // begin returns the general trace type, and mono_origin is reached through the concrete one. The
  // cast gives null for a trace that records nothing.
  auto* et = dynamic_cast<ExecTrace*>(t.get());
  ASSERT_NE(et, nullptr);
  // Taken after the trace has begun, so an instant 2 ms later lies inside the trace.
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Json payload = Json{{"events", Json::array({Json{{"phase", "prepare"}, {"at_ms", 2.0}, {"outcome", "ok"}}})}};
  ASSERT_EQ(observe_stage_trace(*t, payload, phases, outcomes, std::nullopt, t0), 1);
  // At the stage's own instant (t0 + 2 ms on the trace's clock), not at the
  // moment of observation 50 ms later.
  const double expected =
      (std::chrono::duration<double>(t0.time_since_epoch()).count() + 0.002 - et->mono_origin()) * 1000.0;
  // The tolerance of 5 ms is far below the 50 ms slept, so an event placed at the moment of
  // observation would miss the mark.
  EXPECT_NEAR(t->snapshot()["events"][0]["at_offset_ms"].get<double>(), expected, 5.0);
  // A stage instant before the trace began is placed at the observation.
  auto later = rec.begin("export");
  Json early = Json{{"events", Json::array({Json{{"phase", "prepare"}, {"at_ms", 0.0}, {"outcome", "ok"}}})}};
  ASSERT_EQ(observe_stage_trace(*later, early, phases, outcomes, std::nullopt, t0), 1);
  // This trace began at least 50 ms after t0, so the stage's own instant would give a negative
  // offset.
  EXPECT_GE(later->snapshot()["events"][0]["at_offset_ms"].get<double>(), 0.0);
}

TEST_F(ExecTraceFixture, TracingSwitchedOff) {
  // The value is trimmed but matched by case: ` true ` switches tracing off, while `TRUE`, `Yes`
  // and `on` do not. The loop also relies on the variable being read anew and not once per
  // process.
  for (const char* v : {"1", " true ", "yes"}) {
    ::setenv("QUORVEL_NO_EXEC_TRACE", v, 1);
    EXPECT_FALSE(enabled()) << v;
    Recorder rec(std::make_shared<TraceStore>(root));
    // The caller still gets a trace it can call. It has no id, refuses its writes and gives a null
    // snapshot, so code that records needs no check of its own.
    auto t = rec.begin("export", {.task_ref = "j"});
    EXPECT_FALSE(t->trace_id());
    EXPECT_FALSE(t->start_span("render", "phase"));
    EXPECT_EQ(t->event("stage"), 0);
    EXPECT_FALSE(t->finish("ok"));
    EXPECT_TRUE(t->snapshot().is_null());
    EXPECT_EQ(recover_on_startup(), 0);
  }
  for (const char* v : {"0", "TRUE", "Yes", "on", ""}) {
    ::setenv("QUORVEL_NO_EXEC_TRACE", v, 1);
    EXPECT_TRUE(enabled()) << v;
  }
  EXPECT_FALSE(fs::exists(root / "cache"));
  // A recorder with a store was made in each round of the first loop, and still nothing reached
  // the disk.
  EXPECT_TRUE(fs::is_empty(root));
}

TEST_F(ExecTraceFixture, ManyThreadsRecordIntoOneTrace) {
  // With the second argument set, records may reach the disk after the call returns, so the test
  // has to flush before it looks at the files.
  auto store = std::make_shared<TraceStore>(root, true);
  Recorder rec(store);
  auto t = rec.begin("ai_task", {.task_ref = "t1", .scope = "s1"});
  std::vector<std::thread> threads;
  for (int k = 0; k < 8; ++k)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto id = t->start_span("tool_call", "tool");
        // Once the span limit is reached `id` is empty, and the event is still accepted; this is
        // why 1600 events are numbered below.
        t->event("tool_requested", {.span_id = id});
        t->end_span(id, i % 7 ? "ok" : "failed", {.error_code = "tool_failed"});
      }
    });
  // The threads must be done before finish, or their remaining writes would be counted as late and
  // the totals would vary.
  for (auto& th : threads) th.join();
  t->finish("ok");
  ASSERT_TRUE(store->flush(30));
  Json s = t->snapshot();
  EXPECT_EQ(s["spans"].size(), MAX_SPANS);
  // 1600 spans were asked for and 511 fit beside the root, which drops 1089. Of 1600 events 1024
  // fit, which drops 576, so the sum is 1665 however the threads interleave.
  EXPECT_EQ(s["dropped_count"].get<long long>(), 1600 - 511 + 1600 - 1024);
  EXPECT_EQ(s["last_seq"], 1600);
  EXPECT_EQ(s["internal_errors"], 0);
  EXPECT_EQ(rec.get(*t->trace_id(), "s1"), s);
  EXPECT_TRUE(fs::exists(root / (*t->trace_id() + ".json")));
  EXPECT_FALSE(fs::exists(root / (*t->trace_id() + ".open.json")));
}

// ------------------------------------------------------------------ store

struct ExecTraceStoreFixture : ExecTraceFixture {
  fs::path file(const std::string& name) { return root / name; }
  // Reads the record from disk without the store, so the tests see what was really written and not
  // an answer filtered by scope.
  Json read(const std::string& name) {
    std::ifstream f(file(name));
    std::stringstream ss;
    ss << f.rdbuf();
    return core::parse_json(ss.str());
  }
  void write(const std::string& name, const Json& v) { atomicio::write_bytes(file(name), v.dump()); }
  // Sets the file's times back by `seconds`. prune judges the age of a record by its file, so this
  // stands in for waiting.
  void age(const std::string& name, double seconds) {
    struct stat st {};
    ::stat(file(name).c_str(), &st);
    struct utimbuf t {};
    t.actime = t.modtime = static_cast<time_t>(core::now_seconds() - seconds);
    ::utime(file(name).c_str(), &t);
  }
  // A running record as an engine that died would leave it.
  Json open_record(const std::string& id, long pid, const std::string& token) {
    // Holds the three kinds of span that recovery treats differently: the running root, a running
    // step and a step already finished.
    Json snap = Json{{"schema_version", 1},
                     {"trace_id", id},
                     {"operation_kind", "preparation"},
                     {"started_at", 1.0},
                     {"ended_at", nullptr},
                     {"status", "running"},
                     {"error_code", nullptr},
                     {"root_span_id", "1111111111111111"},
                     {"first_failure", nullptr},
                     {"complete", false},
                     {"spans", Json::array({Json{{"span_id", "1111111111111111"},
                                                 {"kind", "task"},
                                                 {"name", "task"},
                                                 {"status", "running"},
                                                 {"timing", "measured"},
                                                 {"end_offset_ms", nullptr}},
                                            Json{{"span_id", "2222222222222222"},
                                                 {"kind", "process"},
                                                 {"name", "script_run"},
                                                 {"status", "running"},
                                                 {"timing", "measured"}},
                                            Json{{"span_id", "3333333333333333"},
                                                 {"kind", "phase"},
                                                 {"name", "render"},
                                                 {"status", "ok"},
                                                 {"timing", "measured"}}})},
                     {"events", Json::array()}};
    return Json{{"store_version", 1}, {"scope", "sc"}, {"owner_pid", pid}, {"owner_token", token}, {"trace", snap}};
  }
  // The id of a process that has ended.
  static long dead_pid() {
    // The child leaves through _exit, so it runs neither the test framework nor the exit handlers
    // inherited from the parent. Waiting for it is needed: an ended child that was not reaped
    // still holds its process id and would look alive.
    pid_t p = ::fork();
    if (p == 0) ::_exit(0);
    int status = 0;
    ::waitpid(p, &status, 0);
    return p;
  }
};

TEST_F(ExecTraceStoreFixture, RunningThenFinishedFiles) {
  auto store = std::make_shared<TraceStore>(root);
  auto t = make(store, "export");
  const std::string id = t->id();
  // Written by the checkpoint in make. This store was made without the second argument, so the
  // file is there when the call returns and no flush is needed.
  Json open = read(id + ".open.json");
  std::vector<std::string> keys;
  for (auto it = open.begin(); it != open.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"store_version", "scope", "owner_pid", "owner_token", "trace"}));
  EXPECT_EQ(open["owner_pid"], static_cast<long long>(::getpid()));
  // The process id alone could belong to a later process, so the record also names its owner by a
  // token.
  EXPECT_EQ(open["owner_token"], process_token());
  EXPECT_EQ(process_token().size(), 16u);
  EXPECT_EQ(open["scope"], "scope-a");
  // Kept so that it can be handed to the store after the end, like a write that was overtaken.
  Json running = t->snapshot();
  t->finish("ok");
  EXPECT_FALSE(fs::exists(file(id + ".open.json")));
  EXPECT_EQ(read(id + ".json")["trace"]["status"], "ok");
  // A running snapshot that reaches the writer after the end is dropped.
  store->save(t, running);
  EXPECT_EQ(read(id + ".json")["trace"]["status"], "ok");
  EXPECT_FALSE(fs::exists(file(id + ".open.json")));
  // Compact UTF-8 JSON.
  std::ifstream f(file(id + ".json"));
  // Neither a comma nor a colon may be followed by a space, which shows that the record was
  // written without padding.
  std::string text((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(text.find(", "), std::string::npos);
  EXPECT_EQ(text.find(": "), std::string::npos);
}

TEST_F(ExecTraceStoreFixture, CheckpointsAreThrottled) {
  auto store = std::make_shared<TraceStore>(root);
  auto t = make(store, "export");
  const fs::path open = file(t->id() + ".open.json");
  auto a = t->start_span("render", "phase");
  t->end_span(a);
  EXPECT_EQ(read(t->id() + ".open.json")["trace"]["spans"].size(), 1u);  // within 2 s: not written
  // Past the interval of 2 s since the forced checkpoint, so the next span to end may write again.
  clock->advance(2.5);
  auto b = t->start_span("render", "phase");
  EXPECT_EQ(read(t->id() + ".open.json")["trace"]["spans"].size(), 1u);  // starting never writes
  t->end_span(b);
  // A checkpoint writes the whole snapshot, so the span that was skipped earlier is now on disk
  // too: the root, `a` and `b`.
  EXPECT_EQ(read(t->id() + ".open.json")["trace"]["spans"].size(), 3u);
}

TEST_F(ExecTraceStoreFixture, LoadAnswersOnlyUnderItsScope) {
  auto store = std::make_shared<TraceStore>(root);
  auto t = make(store);
  t->finish("failed", {.error_code = "boom"});
  EXPECT_EQ(store->load(t->id(), "scope-a")["error_code"], "boom");
  // A wrong scope gives the same null as an unknown or malformed id, so the answer does not reveal
  // that the trace exists.
  EXPECT_TRUE(store->load(t->id(), "scope-b").is_null());
  EXPECT_TRUE(store->load(new_trace_id(), "scope-a").is_null());
  EXPECT_TRUE(store->load("../etc", "scope-a").is_null());
  EXPECT_TRUE(store->find("export", "job-1", {"scope-b"}).is_null());
  // Scopes that do not match are passed over and the search goes on. Kind and task reference have
  // to match as well.
  EXPECT_EQ(store->find("export", "job-1", {"scope-b", "scope-a"})["trace_id"], t->id());
  EXPECT_TRUE(store->find("preparation", "job-1", {"scope-a"}).is_null());
  EXPECT_EQ(store->scan({"scope-a"}).size(), 1u);
  // Garbage beside the records is counted as corrupt, never raised.
  std::ofstream(file("zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz.json")) << "{not json";
  std::ofstream(file("notes.txt")) << "x";
  EXPECT_EQ(store->scan({"scope-a"}).size(), 1u);
  // Only the broken `.json` file counts; `notes.txt` does not have the name of a record and is
  // ignored.
  EXPECT_EQ(store->corrupt(), 1);
}

TEST_F(ExecTraceStoreFixture, OversizedRecordsLoseTheMiddleEventsThenSpansFromTheEnd) {
  Json events = Json::array();
  // 3000 events of more than 200 characters each pass 600000 characters, far too much for one
  // record.
  for (int i = 0; i < 3000; ++i)
    events.push_back(Json{{"seq", i + 1}, {"name", "stage"}, {"pad", std::string(200, 'e')}});
  Json trace = Json{{"trace_id", std::string(32, 'a')}, {"dropped_count", 3}, {"truncated", false},
                    {"complete", true}, {"spans", Json::array({Json{{"span_id", "root"}}})}, {"events", events}};
  std::string text = TraceStore::encode_record(Json{{"store_version", 1}, {"trace", trace}});
  EXPECT_LE(text.size(), MAX_RECORD_BYTES);
  Json rec = core::parse_json(text);
  const Json& ev = rec["trace"]["events"];
  // The first and the newest event are both kept, so the cut lies between them.
  EXPECT_EQ(ev.front()["seq"], 1);
  EXPECT_EQ(ev.back()["seq"], 3000);
  // Adds to the 3 already dropped while recording. If 1000 events were left, the count would be 3
  // + 2000 = 2003.
  EXPECT_EQ(rec["trace"]["dropped_count"].get<long long>(), 3 + 3000 - static_cast<long long>(ev.size()));
  EXPECT_TRUE(rec["trace"]["truncated"].get<bool>());
  EXPECT_FALSE(rec["trace"]["complete"].get<bool>());

  Json spans = Json::array();
  // Here the spans carry the weight, 400 times 1000 characters, and cutting two events could not
  // help.
  for (int i = 0; i < 400; ++i) spans.push_back(Json{{"span_id", std::to_string(i)}, {"pad", std::string(1000, 's')}});
  Json big = Json{{"trace_id", std::string(32, 'b')}, {"dropped_count", 0}, {"complete", true}, {"spans", spans},
                  {"events", Json::array({1, 2})}};
  rec = core::parse_json(TraceStore::encode_record(Json{{"trace", big}}));
  EXPECT_EQ(rec["trace"]["events"].size(), 2u);
  EXPECT_EQ(rec["trace"]["spans"].front()["span_id"], "0");
  const size_t kept = rec["trace"]["spans"].size();
  EXPECT_LT(kept, 400u);
  // Spans go from the end, which keeps the root at the front and the rest in one run: with 250
  // left the last id is 249 and 150 are counted as dropped.
  EXPECT_EQ(rec["trace"]["spans"].back()["span_id"], std::to_string(kept - 1));
  EXPECT_EQ(rec["trace"]["dropped_count"].get<size_t>(), 400 - kept);

  Json small = Json{{"trace", Json{{"spans", Json::array()}, {"truncated", false}}}};
  // A record that fits is written as it is; not even missing fields are added.
  EXPECT_EQ(TraceStore::encode_record(small), "{\"trace\":{\"spans\":[],\"truncated\":false}}");
  // JSON has no form for NaN, so encoding throws and does not write a record that could not be
  // read back.
  EXPECT_THROW(TraceStore::encode_record(Json{{"x", std::nan("")}}), core::NonFiniteNumber);
}

TEST_F(ExecTraceStoreFixture, PruneRemovesExpiredAndSurplusFinishedRecordsOnly) {
  TraceStore store(root);
  write("a.json", Json{{"trace", Json::object()}});
  write("b.json", Json{{"trace", Json::object()}});
  write("old.open.json", Json{{"trace", Json::object()}});
  // One minute past the limit is enough for a finished record. The running one is ten times over
  // it and stays, because its trace may still be going on.
  age("a.json", RETENTION_S + 60);
  age("old.open.json", RETENTION_S * 10);
  EXPECT_EQ(store.prune(), 1);
  EXPECT_FALSE(fs::exists(file("a.json")));
  EXPECT_TRUE(fs::exists(file("b.json")));
  EXPECT_TRUE(fs::exists(file("old.open.json")));

  // Over the budget: oldest finished first, running ones counted but kept.
  const std::string pad(3 * 1024 * 1024, 'x');
  write("big.open.json", Json{{"trace", Json::object()}, {"pad", pad}});
  // With the running record there are now four of 3 MiB, 12 MiB in all. The files are 300, 200 and
  // 100 seconds old, so f0 goes first and f1 second; two removals leave about 6 MiB, which is
  // within the budget.
  for (int i = 0; i < 3; ++i) {
    write("f" + std::to_string(i) + ".json", Json{{"trace", Json::object()}, {"pad", pad}});
    age("f" + std::to_string(i) + ".json", 300 - i * 100);
  }
  EXPECT_EQ(store.prune(), 2);
  EXPECT_FALSE(fs::exists(file("f0.json")));
  EXPECT_FALSE(fs::exists(file("f1.json")));
  EXPECT_TRUE(fs::exists(file("f2.json")));
  EXPECT_TRUE(fs::exists(file("big.open.json")));
  EXPECT_TRUE(fs::exists(file("b.json")));  // newest
}

TEST_F(ExecTraceStoreFixture, RecoveryClosesRecordsOfGoneOwnersOnly) {
  TraceStore store(root);
  const std::string dead(32, 'd'), reused(32, 'e'), mine(32, 'f'), foreign(32, 'c');
  write(dead + ".open.json", open_record(dead, dead_pid(), "0123456789abcdef"));
  // This process's own id with another token: the id was given out again, so the earlier owner is
  // gone and the record is to be closed.
  write(reused + ".open.json", open_record(reused, ::getpid(), "0000000000000000"));
  write(mine + ".open.json", open_record(mine, ::getpid(), process_token()));
  // A live engine elsewhere: a real process that is still running.
  core::SpawnOptions o;
  // The child must still be running when recover looks at its process id. Its token is not ours,
  // but a living process with another id is left alone.
  o.argv = {"sleep", "60"};
  o.stdin_mode = o.stdout_mode = o.stderr_mode = core::Stdio::Null;
  auto child = core::Process::spawn(o);
  write(foreign + ".open.json", open_record(foreign, child.pid(), "fedcba9876543210"));
  // The owner is gone, but the trace id is malformed, so the record is counted as corrupt and its
  // file stays where it is.
  Json malformed = open_record("NOT-AN-ID", dead_pid(), "0123456789abcdef");
  write("bad.open.json", malformed);
  write("unreadable.open.json", Json("text"));

  // Two records are closed, the one with the dead owner and the one with the reused process id.
  EXPECT_EQ(store.recover(), 2);
  child.kill_tree();

  Json r = read(dead + ".json");
  EXPECT_FALSE(fs::exists(file(dead + ".open.json")));
  EXPECT_TRUE(r["recovered"].get<bool>());
  EXPECT_EQ(r["trace"]["status"], "interrupted");
  EXPECT_EQ(r["trace"]["error_code"], "interrupted");
  // Nobody saw the trace end, so no time is made up for it.
  EXPECT_TRUE(r["trace"]["ended_at"].is_null());
  EXPECT_FALSE(r["trace"]["complete"].get<bool>());
  const Json& spans = r["trace"]["spans"];
  EXPECT_EQ(spans[0]["status"], "interrupted");
  EXPECT_EQ(spans[0]["error_code"], "interrupted");
  EXPECT_EQ(spans[0]["timing"], "unmeasured");
  EXPECT_TRUE(spans[0]["end_offset_ms"].is_null());
  // The root carries the interruption, while a step left open only becomes `unknown`. The finished
  // step below keeps its result and its measured time.
  EXPECT_EQ(spans[1]["status"], "unknown");
  EXPECT_EQ(spans[1]["error_code"], "unclosed");
  EXPECT_EQ(spans[1]["timing"], "unmeasured");
  EXPECT_EQ(spans[2]["status"], "ok");
  EXPECT_EQ(spans[2]["timing"], "measured");
  EXPECT_EQ(r["trace"]["first_failure"], (Json{{"span_id", "1111111111111111"}, {"name", "task"},
                                               {"error_code", "interrupted"}, {"attempt", 1}}));
  EXPECT_TRUE(fs::exists(file(reused + ".json")));
  // The record of this very process must come through unchanged, since its trace is still being
  // recorded.
  EXPECT_EQ(read(mine + ".open.json"), open_record(mine, ::getpid(), process_token()));
  EXPECT_EQ(read(foreign + ".open.json")["trace"]["status"], "running");
  EXPECT_TRUE(fs::exists(file("bad.open.json")));
  EXPECT_GE(store.corrupt(), 2);
  // A recovered record answers to the same scope as before, so the interrupted trace can still be
  // looked up.
  EXPECT_EQ(store.load(dead, "sc")["status"], "interrupted");
}

// -------------------------------------------------------------- recorder

TEST_F(ExecTraceFixture, RecorderReadsLiveTracesFirst) {
  auto store = std::make_shared<TraceStore>(root);
  Recorder rec(store, clock);
  auto a = rec.begin("export", {.task_ref = "job-a", .scope = "s1"});
  // The advances give the three traces different start times, on which the order of the results
  // below depends.
  clock->advance(1);
  auto b = rec.begin("export", {.task_ref = "job-a", .scope = "s1"});
  clock->advance(1);
  auto c = rec.begin("preparation", {.task_ref = "plan-1", .scope = "s2"});
  a->finish("failed", {.error_code = "x"});
  b->finish("ok");
  EXPECT_EQ(rec.get(*a->trace_id(), "s1")["status"], "failed");
  EXPECT_TRUE(rec.get(*a->trace_id(), "s2").is_null());
  // Without a scope nothing is answered, even for a trace that is live in the table.
  EXPECT_TRUE(rec.get(*a->trace_id(), std::nullopt).is_null());
  // Two traces share kind and task reference, and the one started later is returned. The extra
  // scope does no harm.
  EXPECT_EQ(rec.find("export", "job-a", {"s1", "s2"})["trace_id"], *b->trace_id());
  EXPECT_TRUE(rec.find("export", "job-a", {"s2"}).is_null());
  EXPECT_TRUE(rec.find("render", "job-a", {"s1"}).is_null());
  EXPECT_TRUE(rec.find("export", "bad ref", {"s1"}).is_null());
  // The malformed scope is ignored and does not spoil the others.
  auto recent = rec.recent({"s1", "s2", "not a scope!"}, 9);
  ASSERT_EQ(recent.size(), 3u);
  // `a` is the oldest but comes first because it failed. The others follow by start time: `c` at 2
  // s, then `b` at 1 s.
  EXPECT_EQ(recent[0]["trace_id"], *a->trace_id());  // failing first
  EXPECT_EQ(recent[1]["trace_id"], *c->trace_id());  // then the latest started
  EXPECT_EQ(recent[2]["trace_id"], *b->trace_id());
  EXPECT_EQ(rec.recent({"s1"}, 0).size(), 0u);
  EXPECT_EQ(rec.recent({"s1", "s2"}, 1).size(), 1u);

  // A trace that left the table is read from the store.
  Recorder other(store, clock);
  EXPECT_EQ(other.get(*a->trace_id(), "s1")["status"], "failed");
  EXPECT_EQ(other.find("export", "job-a", {"s1"})["trace_id"], *b->trace_id());
  // `c` was never finished, yet another recorder sees it: its running record is already in the
  // store.
  EXPECT_EQ(other.recent({"s1", "s2"}).size(), 3u);
  // An unknown kind gives a trace that records nothing, whereas the constructor of ExecTrace
  // throws for it.
  EXPECT_FALSE(rec.begin("render")->trace_id());
}

TEST_F(ExecTraceFixture, TheTableKeepsSixtyFourAndPrefersToDropFinishedOnes) {
  // There is no store behind the table, so a trace that leaves it can no longer be read through
  // the recorder.
  Recorder rec(nullptr, clock);
  std::vector<TracePtr> traces;
  for (int i = 0; i < 64; ++i) traces.push_back(rec.begin("export", {.task_ref = "j" + std::to_string(i), .scope = "s"}));
  // The only finished trace, and not the oldest, so its removal below shows that being finished
  // counts before age.
  traces[10]->finish("ok");
  auto extra = rec.begin("export", {.task_ref = "extra", .scope = "s"});
  EXPECT_EQ(rec.live_count(), 64u);
  EXPECT_TRUE(rec.get(*traces[10]->trace_id(), "s").is_null());  // no store: gone
  EXPECT_FALSE(rec.get(*traces[0]->trace_id(), "s").is_null());
  // No finished trace is left in the table, so a place is made by removing the oldest, `j0`.
  rec.begin("export", {.task_ref = "extra2", .scope = "s"});
  EXPECT_TRUE(rec.get(*traces[0]->trace_id(), "s").is_null());  // none finished: the oldest
  // A trace out of the table goes on recording.
  EXPECT_TRUE(traces[0]->start_span("render", "phase"));
}

}  // namespace
}  // namespace quorvel::exectrace
