/*
 * Checks the execution policy module, from the stored project mode and the operator switch through
 * cause classes and digests to the attempt ledger and its gates. The policy tests write
 * configuration through a transaction and read it back, while the others work on objects in
 * memory. Tables drive the switch and fallback cases, and small builders give inputs that differ
 * only in the field under test. The gate tests open a run and record attempts before asking for a
 * verdict, because a ruling depends on what the ledger holds for the current run.
 */
#include "quorvel/prep/execpolicy.h"

#include "quorvel/base/config.h"
#include "quorvel/base/testenv.h"

#include <gtest/gtest.h>

namespace quorvel::execpolicy {
namespace {

using testing::SavedEnv;

class Policy : public quorvel::testing::TempFolders {};

// Writes a raw value straight into the project's setting, past the check in set_mode, so a test
// can plant values that set_mode would refuse.
void store(const fs::path& project, const Json& value) {
  config::transaction([&](Json& cfg) {
    cfg["projects"][config::normal_path(project.string())][SETTINGS_KEY] = value;
  });
}

TEST_F(Policy, UnknownStoredValuesReadAsCompatible) {
  const fs::path p = root_ / "proj";
  fs::create_directories(p);
  // Null must stay first: it stands for a project with nothing stored, and later in the list it
  // would meet the value planted before it. The bare string "safe_only" names a known mode but is
  // no mapping, so it does not count either.
  for (const Json& v : {Json(nullptr), Json{{"mode", "native"}}, Json("safe_only"), Json{{"mode", 3}}}) {
    if (!v.is_null()) store(p, v);
    EXPECT_EQ(mode_for(p), MODE_COMPATIBLE) << v.dump();
    EXPECT_FALSE(decided(p)) << v.dump();
  }
  EXPECT_THROW(set_mode(p, "safe"), std::invalid_argument);
  // The last value the loop planted is still there, which shows that the refused mode wrote
  // nothing.
  EXPECT_EQ(config::project_settings(p.string())[SETTINGS_KEY], (Json{{"mode", 3}}));
  Json st = set_mode(p, MODE_SAFE_ONLY);
  EXPECT_EQ(st["mode"], MODE_SAFE_ONLY);
  EXPECT_TRUE(st["decided"].get<bool>());
  EXPECT_EQ(st["modes"], Json::array({"compatible", "safe_only"}));
  forget(p);
  EXPECT_FALSE(decided(p));
}

TEST_F(Policy, OperatorSwitch) {
  SavedEnv env({FALLBACK_ENV});
  // Takes Json rather than a string, because the type of the stored value matters to the cases
  // below.
  auto global = [&](const Json& v) { config::transaction([&](Json& cfg) { cfg["worker"]["execution_fallback"] = v; }); };
  struct Case {
    const char* env;  // nullptr: unset
    Json global;
    bool enabled;
  };
  // " OFF " shows that blanks and letter case are ignored, "1" beats a global "false", and a blank
  // variable gives way to the global setting. The text "false" or "no" turns fallback off, while
  // the JSON values false and 0 are expected to leave it on.
  const std::vector<Case> cases = {
      {" OFF ", nullptr, false}, {"1", "false", true},  {"  ", "false", false}, {nullptr, "no", false},
      {nullptr, false, true},    {nullptr, 0, true},    {nullptr, "yes", true}, {"0", nullptr, false},
      {nullptr, nullptr, true},
  };
  for (const auto& c : cases) {
    if (c.env) setenv(FALLBACK_ENV, c.env, 1);
    else unsetenv(FALLBACK_ENV);
    // Written in every case, null included, so that no case inherits the setting of the one
    // before.
    global(c.global);
    EXPECT_EQ(fallback_enabled(), c.enabled) << (c.env ? c.env : "(unset)") << " " << c.global.dump();
  }
}

TEST(Classification, CausesAndDigests) {
  EXPECT_TRUE(may_fall_back("blocked"));
  EXPECT_TRUE(may_fall_back("safe_file_operation_blocked"));
  for (const char* v : {"cancelled", "preparation_plan_stale", "script_error", ""}) EXPECT_FALSE(may_fall_back(v)) << v;
  EXPECT_FALSE(may_fall_back(std::nullopt));
  EXPECT_EQ(cause_of(std::string("cancelled")), "cancelled");
  EXPECT_EQ(cause_of(std::nullopt), "other");
  // Absent, empty and non-empty parts stay apart.
  const std::string a = digest({std::nullopt}), b = digest({std::string()}), c = digest({std::string("x")});
  EXPECT_NE(a, b);
  EXPECT_NE(b, c);
  EXPECT_EQ(a.size(), 12u);
  // Both lists join to "abc", so the digest has to mark where each part ends.
  EXPECT_NE(digest({std::string("ab"), std::string("c")}), digest({std::string("a"), std::string("bc")}));
}

// The defaults make two keys equal except in the fields a test names, so a refusal or a listed
// change can be traced to that field.
SpecKey key(const char* profile, const char* interp = "i1", const char* launch = "l1") {
  return SpecKey{profile, interp, launch};
}

TEST(Ledger, RecordsRunsAndBounds) {
  AttemptLedger l;
  l.begin_run();
  // The first attempt of a run has no predecessor, so the given cause is dropped and no change is
  // listed.
  auto first = l.record("prep-a", key("safe"), "ignored");
  EXPECT_EQ(first.cause, "");
  EXPECT_TRUE(first.changed.empty());
  // Compared with prep-a, the profile goes from safe to native and the launch from l1 to l2, while
  // i1 stays, so interpreter is missing from the list.
  auto second = l.record("prep-b", key("native", "i1", "l2"), "safe_file_operation_blocked");
  EXPECT_EQ(second.changed, (std::vector<std::string>{"profile", "launch_context"}));
  EXPECT_EQ(second.cause, "safe_file_operation_blocked");
  EXPECT_EQ(second.seq, 2);
  EXPECT_THROW(l.close("prep-a", "weird"), std::invalid_argument);
  EXPECT_THROW(l.decline("prep-a", "because"), std::invalid_argument);
  l.close("prep-a", "blocked", "safe_file_operation_blocked");
  // A new run empties what count sees, but history still holds both attempts of the former run.
  l.begin_run();
  EXPECT_EQ(l.count(), 0u);
  EXPECT_EQ(l.history().size(), 2u);
  // Two earlier records and these 17 make 19. The bound of 16 drops the oldest three, prep-a,
  // prep-b and prep-0, which leaves prep-1 in front. Recording does not apply the limit of three
  // attempts per run; that is left to the gate.
  for (int i = 0; i < 17; i++) l.record("prep-" + std::to_string(i), key("safe"));
  EXPECT_EQ(l.history().size(), MAX_RECORDS);
  EXPECT_EQ(l.history()[0]["attempt_id"], "prep-1");
  l.discard("prep-16");
  EXPECT_EQ(l.history().size(), MAX_RECORDS - 1);
}

TEST(Ledger, PythonChangesUpdateThePendingOne) {
  AttemptLedger l;
  l.begin_run();
  l.record("prep-a", key("safe"));
  l.note_python_change("3.11", "3.12", "system", 0, "pending");
  // A pending entry exists, so this call settles it instead of adding one: the outcome becomes
  // succeeded, but the target stays 3.12 although 3.13 is passed.
  l.note_python_change("3.11", "3.13", "other", 5, "succeeded");
  auto ch = l.python_changes();
  ASSERT_EQ(ch.size(), 1u);
  EXPECT_EQ((ch[0]["to"]), "3.12");
  EXPECT_EQ((ch[0]["outcome"]), "succeeded");
  // Nothing is pending now, so the same call adds a second entry.
  l.note_python_change("3.12", "3.13", "system", 7, "failed", "python_change_failed");
  EXPECT_EQ(l.python_changes().size(), 2u);
  auto h = l.history();
  EXPECT_EQ(h[0]["attempt_id"], "prep-a");
  EXPECT_EQ(h[1]["kind"], "python_changed");
}

TEST(Ledger, APendingPythonChangeIsClosedInTheRunItWasNotedIn) {
  AttemptLedger l;
  const long first = l.begin_run();
  l.note_python_change("3.9", "3.11", "system", 0, "pending");
  EXPECT_EQ(l.history().back()["outcome"], "pending");
  l.begin_run();  // a later run began while the change ran
  EXPECT_TRUE(l.close_python_change(first, "failed", "python_change_failed"));
  // Closing edits the entry in place: there is still one, and it keeps the number of the run it
  // was noted in.
  const Json h = l.history();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ((std::vector<Json>{h[0]["run"], h[0]["outcome"], h[0]["code"]}),
            (std::vector<Json>{first, "failed", "python_change_failed"}));
  EXPECT_FALSE(l.close_python_change(first, "succeeded"));  // nothing pending any more
  EXPECT_THROW(l.close_python_change(first, "pending"), std::invalid_argument);
  EXPECT_THROW(l.close_python_change(first, "done"), std::invalid_argument);
}

TEST(Gate, AdmitAndFallbackTable) {
  struct Case {
    std::string name;
    std::vector<std::pair<SpecKey, std::string>> records;  // key, closing code
    FallbackArgs args;
    // Empty means the fallback is allowed; the expected ok flag is derived from this.
    std::string reason;
  };
  // Builds arguments that pass the checks on their own flags, so each case spoils only what it
  // tests. The desktop flag must be set here because it defaults to false.
  auto fb = [](SpecKey nxt, std::string cause = "safe_file_operation_blocked") {
    FallbackArgs a;
    a.nxt = std::move(nxt);
    a.cause_code = std::move(cause);
    a.desktop_initiated = true;
    return a;
  };
  // Edits a copy of the arguments inside an expression, which lets a table row state its deviation
  // in place.
  auto with = [](FallbackArgs a, auto f) {
    f(a);
    return a;
  };
  // Where two refusals apply, the expected reason fixes the order of the checks: the first row is
  // both not desktop initiated and safe only, and the former must be reported. The row for the
  // fourth attempt uses three different interpreters, so its records are distinct specs and the
  // limit of three is what refuses.
  const std::vector<Case> cases = {
      {"order: not desktop before policy",
       {{key("safe"), "safe_file_operation_blocked"}},
       with(fb(key("native")), [](FallbackArgs& a) {
         a.desktop_initiated = false;
         a.mode = MODE_SAFE_ONLY;
       }),
       "not_desktop_initiated"},
      {"confirmed stands in for desktop",
       {{key("safe"), "safe_file_operation_blocked"}},
       with(fb(key("native")), [](FallbackArgs& a) {
         a.desktop_initiated = false;
         a.user_confirmed = true;
       }),
       ""},
      {"switch off", {}, with(fb(key("native")), [](FallbackArgs& a) { a.enabled = false; }), "fallback_disabled"},
      {"safe only", {}, with(fb(key("native")), [](FallbackArgs& a) { a.mode = MODE_SAFE_ONLY; }), "policy_safe_only"},
      {"cancelled", {}, with(fb(key("native")), [](FallbackArgs& a) { a.cancelled = true; }), "cancelled"},
      {"stale", {}, with(fb(key("native")), [](FallbackArgs& a) { a.stale = true; }), "plan_stale"},
      {"not blocked", {}, fb(key("native"), "script_error"), "not_blocked"},
      {"next not native", {}, fb(key("safe")), "native_to_safe"},
      {"fourth attempt",
       {{key("safe", "a"), "x"}, {key("safe", "b"), "y"}, {key("safe", "c"), "z"}},
       fb(key("native")),
       "attempt_cap"},
      {"one fallback per run",
       {{key("safe"), "safe_file_operation_blocked"}, {key("native", "i1", "l2"), "safe_file_operation_blocked"}},
       fb(key("native", "i1", "l3")),
       "already_fell_back"},
      {"native after native, whatever the cause",
       {{key("native"), ""}},
       fb(key("native", "i2")),
       "already_fell_back"},
      {"blocked safe, native allowed", {{key("safe"), "safe_file_operation_blocked"}}, fb(key("native")), ""},
  };
  // Each case is copied because its arguments receive a pointer to a ledger that lives for one
  // pass only.
  for (auto c : cases) {
    AttemptLedger l;
    l.begin_run();
    int i = 0;
    for (const auto& [k, code] : c.records) {
      const std::string id = "prep-" + std::to_string(i++);
      l.record(id, k);
      // An empty code leaves the attempt pending, as the row with a native attempt still open
      // needs.
      if (!code.empty()) l.close(id, "failed", code);
    }
    c.args.ledger = &l;
    Decision d = decide_fallback(c.args);
    EXPECT_EQ(d.reason, c.reason) << c.name;
    EXPECT_EQ(d.ok, c.reason.empty()) << c.name;
  }
}

TEST(Gate, AdmitRules) {
  AttemptLedger l;
  l.begin_run();
  l.record("prep-a", key("safe"));
  // A record with the same key and no code yet refuses whatever the cause.
  EXPECT_EQ(RetryGuard::admit(l, key("safe"), "anything").reason, "no_new_root_cause");
  l.close("prep-a", "failed", "missing_dependency");
  EXPECT_EQ(RetryGuard::admit(l, key("safe"), "missing_dependency").reason, "no_new_root_cause");
  // The same spec may run again once the cause differs from the recorded one. Asking does not
  // record anything, so the ledger still holds prep-a alone.
  EXPECT_TRUE(RetryGuard::admit(l, key("safe"), "other_code").ok);
  l.record("prep-b", key("native"));
  // i9 is an interpreter not used before, yet the step back from native to safe is refused all the
  // same.
  EXPECT_EQ(RetryGuard::admit(l, key("safe", "i9"), "x").reason, "native_to_safe");
  // A new run starts the budget afresh.
  l.begin_run();
  EXPECT_TRUE(RetryGuard::admit(l, key("native"), "x").ok);
}

}  // namespace
}  // namespace quorvel::execpolicy
