// Verification of a repair by the application's own run: which reports
// count as evidence, and how a verification run ends before, during and
// after its claim.
#include "quorvel/repair/fixverification.h"

#include <gtest/gtest.h>

namespace {

using namespace quorvel;
using core::Json;

// Builds a report that passes every evidence test when given a suitable phase and kind, so each
// case spoils one thing. It leaves out write_mode and workdir_decision on purpose of the fallback
// texts checked below.
Json report(const std::string& phase, const std::string& kind, bool finished = true) {
  return Json{{"session_id", "psess-1"},
              {"config_revision", 3},
              {"phase", phase},
              {"outcome", {{"kind", kind}}},
              {"facts", {{"execution_finished", finished}}},
              {"provider", {{"plan_id", "plan-1"}, {"attempt_id", "att-1"}}},
              {"actions", {{{"id", "act-1"}, {"kind", "run"}, {"impact", {{"executes_user_script", true}}}}}},
              {"plan", {{"launch_context", {{"profile", "safe"}, {"cwd_origin", "sandbox"}}}}}};
}

TEST(FixVerification, OnlyAFinishedRunThatSucceededOrDrewNoFigureIsEvidence) {
  EXPECT_EQ(fixverification::evidence(report("completed", "succeeded")),
            (Json{{"session_id", "psess-1"}, {"config_revision", 3}, {"plan_id", "plan-1"}, {"attempt_id", "att-1"}}));
  EXPECT_FALSE(fixverification::evidence(report("partial", "execution_finished_no_figure")).is_null());
  EXPECT_TRUE(fixverification::evidence(report("completed", "succeeded", false)).is_null());
  EXPECT_TRUE(fixverification::evidence(report("failed", "script_error")).is_null());
  // Phase, outcome and flag are all good here, so only the null attempt id can cause the refusal.
  Json no_attempt = report("completed", "succeeded");
  no_attempt["provider"]["attempt_id"] = nullptr;
  EXPECT_TRUE(fixverification::evidence(no_attempt).is_null());
}

TEST(FixVerification, ARunIsAskedForClaimedAndFollowedToItsEnd) {
  struct Case {
    const char* name;
    // The selected interpreter is "/env/bin/python". The verified case passes "/env/./bin/python"
    // to show that paths are normalised before they are compared.
    std::string python;
    bool approve, claim;
    // Reports handed out by successive reads; the last one repeats for as long as the loop polls.
    std::vector<Json> reads;
    std::string code;
    // Whether the approval question was reached, and whether stop was called. Only the timeout
    // case expects a stop.
    bool asked, stopped;
  } cases[] = {
      {"another environment", "/other/python", true, true, {}, "environment_not_selected", false, false},
      {"declined", "/env/bin/python", false, true, {}, "needs_approval", true, false},
      {"not claimed", "/env/bin/python", true, false, {}, "application_run_not_claimed", true, false},
      {"failed", "/env/bin/python", true, true, {report("failed", "script_error")}, "application_run_failed", true, false},
      {"verified", "/env/./bin/python", true, true, {report("running", "pending"), report("completed", "succeeded")}, "",
       true, false},
      {"timeout", "/env/bin/python", true, true, {report("running", "pending")}, "timeout", true, true},
  };
  for (const auto& c : cases) {
    // Simulated time, moved on only by the sleep callback, so the timeout case takes no real
    // waiting.
    double now = 0;
    bool asked = false, stopped = false;
    size_t read = 0;
    std::string summary;
    fixverification::Callbacks cb;
    cb.check = [] { return report("failed", "script_error"); };
    cb.selected_python = [] { return std::string("/env/bin/python"); };
    // Succeeds only for the id and revision in the checked report, which proves that both were
    // handed on unchanged.
    cb.claim = [&](const std::string& id, long long rev) { return c.claim && id == "act-1" && rev == 3; };
    // Cases with no reads must end before polling: size() - 1 would wrap to a huge value and at(0)
    // would throw.
    cb.read = [&](const std::string&) { return c.reads.at(std::min(read++, c.reads.size() - 1)); };
    cb.stop = [&](const std::string&) { stopped = true; };
    cb.clock = [&] { return now; };
    // Each wait advances at least 0.1 seconds, so rounding near the deadline cannot stall the
    // loop; a timeout of 5 takes about fifty polls.
    cb.sleep = [&](double s) { now += std::max(s, 0.1); };
    const Json r = fixverification::run_preparation(
        c.python, 5, nullptr,
        [&](const std::string& s, const std::string&) {
          asked = true;
          summary = s;
          return c.approve;
        },
        cb);
    EXPECT_EQ(r["code"], c.code) << c.name;
    EXPECT_EQ(asked, c.asked) << c.name;
    EXPECT_EQ(stopped, c.stopped) << c.name;
    // The verification key must be present exactly when the code is empty.
    EXPECT_EQ(r.contains("verification"), c.code.empty()) << c.name;
    if (asked) {
      // Searching backwards from position 0 makes this a prefix test, so the wording after the
      // question mark is free to change.
      EXPECT_EQ(summary.rfind("Verify the repair by running the real script in safe mode (working directory: sandbox; "
                              "writes: according to project settings)?",
                              0),
                0u)
          << summary;
    }
  }
}

}  // namespace
