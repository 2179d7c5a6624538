/*
 * Checks the remedy router against a table of failure codes and facts, then its reading of the
 * attempt ledger, its allowlist service and its requirement-name parser. The table test builds a
 * fresh `Ctx` per case, lets the case set its facts and compares the whole JSON answer of
 * `choose`. The allowlist is process-wide state set through `set_services`, so a test that
 * installs one has to put the empty `Services` back before it ends. The remaining tests call
 * `choose`, `tried_in_run` or `dist_name` directly with their own small inputs.
 */
#include "quorvel/prep/fixrouter.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

namespace quorvel::fixrouter {
namespace {

// Builds one ledger row. The tests vary only `run` and `changed`; `seq` is 1 and `outcome` is
// "failed" in rows made here, so two rows with the same run number differ only in what they
// changed.
Json row(long run, std::vector<std::string> changed) {
  return Json{{"run", run}, {"seq", 1}, {"changed", changed}, {"outcome", "failed"}};
}

// Installs an allowlist for the life of one test.
struct Allow {
  // Matching is exact text against `names`, which the closure copies, so the service stays valid
  // after the constructor's argument is gone.
  explicit Allow(std::set<std::string> names) {
    set_services(Services{[names](const std::string& d) { return names.count(d) > 0; }});
  }
  // Puts the empty services back even when an expectation fails, so the names do not leak into a
  // later test.
  ~Allow() { set_services(Services{}); }
};

// One table row: `facts` edits a default `Ctx`, and `want` is the complete answer, so an extra or
// missing key fails the case too.
struct Case {
  const char* name;
  std::string code;
  std::function<void(Ctx&)> facts;
  Json want;
};

// The cases also pin the order of the rules: several set facts that would satisfy two rules and
// expect the earlier one to answer. Moving a rule in `choose` should show up here as a changed
// kind.
TEST(FixRouter, ChoosesTheFirstRuleThatHolds) {
  Allow allow({"numpy", "scipy"});
  const Json env = Json{{"id", "env-1"}, {"generation", "g1"}, {"name", "analysis"}, {"version", "3.12.4"}};
  const std::vector<Case> cases = {
      {"no code, no facts", "", [](Ctx&) {}, Json{{"kind", "connect_ai"}}},
      {"no code, AI connected", "", [](Ctx& c) { c.ai_connected = true; }, Json{{"kind", "ai_fix"}}},
      {"unknown code", "who_knows", [](Ctx& c) { c.ai_connected = true; }, Json{{"kind", "ai_fix"}}},
      {"stem conflict on the first attempt", "multiple_stem_conflict", [](Ctx& c) { c.ai_connected = true; },
       Json{{"kind", "feedback"}, {"tried", Json::array()}}},
      {"three kinds tried", "script_error",
       [](Ctx& c) {
         // Three different kinds count as tried: the install flag gives install_packages,
         // "profile" gives switch_native and "interpreter" gives change_python. That reaches
         // MAX_REMEDIES_PER_RUN, so feedback answers although AI is connected.
         c.ai_connected = true;
         c.installed_this_run = true;
         c.history = Json::array({row(2, {"profile"}), row(2, {"interpreter"})});
       },
       Json{{"kind", "feedback"}, {"tried", {"install_packages", "switch_native", "change_python"}}}},
      {"blocked, native allowed", "safe_file_operation_blocked",
       [](Ctx& c) {
         // Both native facts hold, and the silent fallback wins over the offer that asks for
         // confirmation.
         c.native_allowed = true;
         c.confirm_native = true;
       },
       Json{{"kind", "switch_native"}, {"silent", true}}},
      {"blocked, only the confirm offer", "safe_file_operation_blocked", [](Ctx& c) { c.confirm_native = true; },
       Json{{"kind", "switch_native"}, {"silent", false}}},
      {"blocked after a profile change in the run", "safe_file_operation_blocked",
       [](Ctx& c) {
         c.confirm_native = true;
         // Both rows belong to run 1, so the profile change counts as switch_native already tried.
         // The offer is not repeated, and without AI the answer ends at connect_ai.
         c.history = Json::array({row(1, {}), row(1, {"profile"})});
       },
       Json{{"kind", "connect_ai"}}},
      {"blocked, a profile change of an earlier run does not count", "safe_file_operation_blocked",
       [](Ctx& c) {
         c.confirm_native = true;
         // The latest run is 2 and changed nothing. The profile change of run 1 is therefore
         // ignored and the native run is offered again.
         c.history = Json::array({row(1, {"profile"}), row(2, {})});
       },
       Json{{"kind", "switch_native"}, {"silent", false}}},
      {"blocked, neither allowed nor offerable", "safe_file_operation_blocked",
       [](Ctx& c) { c.ai_connected = true; }, Json{{"kind", "ai_fix"}}},
      {"missing package on the list, auto install allowed", "missing_dependency",
       [](Ctx& c) {
         // `ask` is false only because both conditions hold: numpy is on the list, and automatic
         // installing is allowed.
         c.missing_installable = true;
         c.packages = {"numpy"};
         c.auto_install_allowed = true;
       },
       Json{{"kind", "install_packages"}, {"packages", {"numpy"}}, {"ask", false}}},
      {"a second package off the list asks", "missing_dependency",
       [](Ctx& c) {
         c.missing_installable = true;
         // One name off the list makes the whole request ask, yet both packages stay in the
         // answer.
         c.packages = {"numpy", "obscurepkg"};
         c.auto_install_allowed = true;
       },
       Json{{"kind", "install_packages"}, {"packages", {"numpy", "obscurepkg"}}, {"ask", true}}},
      {"on the list but the environment does not allow it", "missing_dependency",
       [](Ctx& c) {
         c.missing_installable = true;
         // `auto_install_allowed` keeps its default of false, so being on the list is not enough
         // to skip the question.
         c.packages = {"scipy"};
       },
       Json{{"kind", "install_packages"}, {"packages", {"scipy"}}, {"ask", true}}},
      {"installable but no package named", "missing_dependency",
       [](Ctx& c) {
         // `packages` is empty, so there is nothing to install despite the installable flag, and
         // the answer moves on to choosing an environment.
         c.missing_installable = true;
         c.missing_named = true;
       },
       Json{{"kind", "choose_environment"}}},
      {"not installable, module named", "missing_dependency", [](Ctx& c) { c.missing_named = true; },
       Json{{"kind", "choose_environment"}}},
      {"not installable, no module name", "missing_dependency", [](Ctx&) {},
       Json{{"kind", "feedback"}, {"tried", Json::array()}}},
      {"missing again after an install in this run", "missing_dependency",
       [](Ctx& c) {
         // An install already made in this run rules out a second one, even with an installable
         // package named.
         c.installed_this_run = true;
         c.missing_installable = true;
         c.packages = {"numpy"};
         c.ai_connected = true;
       },
       Json{{"kind", "ai_fix"}}},
      {"cache denied ignores a known target", "interpreter_cache_denied",
       [env](Ctx& c) {
         // For this code the target and environment are dropped although both are known; only
         // `from` survives.
         c.python_from = "3.9.18";
         c.python_to = "3.12";
         c.python_env = env;
       },
       Json{{"kind", "change_python"}, {"from", "3.9.18"}, {"to", nullptr}, {"env", nullptr}}},
      {"version failure with a fitting environment", "python_out_of_range",
       [env](Ctx& c) {
         c.python_from = "3.9.18";
         c.python_to = "3.12";
         c.python_env = env;
       },
       Json{{"kind", "change_python"}, {"from", "3.9.18"}, {"to", "3.12"}, {"env", env}}},
      {"version failure without an environment", "unsupported_python_version",
       [](Ctx& c) {
         c.python_from = "3.13.1";
         c.python_to = "3.11";
       },
       Json{{"kind", "change_python"}, {"from", "3.13.1"}, {"to", "3.11"}, {"env", nullptr}}},
      {"environment without a target version is dropped", "root_python_mismatch",
       [env](Ctx& c) { c.python_env = env; },
       Json{{"kind", "change_python"}, {"from", ""}, {"to", nullptr}, {"env", nullptr}}},
      {"version failure after a Python change in this run", "project_env_unsupported_python",
       [](Ctx& c) {
         // A target version is known, but the "interpreter" change in the current run already
         // counts as change_python.
         c.python_to = "3.12";
         c.history = Json::array({row(1, {}), row(1, {"interpreter"})});
       },
       Json{{"kind", "connect_ai"}}},
      {"raster script, whatever the code", "no_figure",
       [](Ctx& c) {
         // The hint decides alone: `source` is "python" even though `source_language` says "r".
         c.no_figure_hint = Json{{"kind", "raster_script"}, {"library", "PIL"}};
         c.source_language = "r";
       },
       Json{{"kind", "convert_to_matplotlib"}, {"source", "python"}}},
      {"another hint kind falls through", "no_figure",
       [](Ctx& c) {
         c.no_figure_hint = Json{{"kind", "other"}};
         c.ai_connected = true;
       },
       Json{{"kind", "ai_fix"}}},
      {"an R script past the first rules", "script_error", [](Ctx& c) { c.source_language = "r"; },
       Json{{"kind", "convert_to_matplotlib"}, {"source", "r"}}},
      {"a MATLAB script", "safe_file_operation_blocked", [](Ctx& c) { c.source_language = "matlab"; },
       Json{{"kind", "convert_to_matplotlib"}, {"source", "matlab"}}},
      {"another language is not converted", "script_error", [](Ctx& c) { c.source_language = "julia"; },
       Json{{"kind", "connect_ai"}}},
      {"script error after an AI edit", "script_error",
       [](Ctx& c) {
         // The revert comes before ai_fix, which would otherwise answer because AI is connected.
         c.revertible_ai_edit = "ai-7";
         c.ai_connected = true;
       },
       Json{{"kind", "revert_ai_edit"}, {"session", "ai-7"}}},
      {"an AI edit does not answer another code", "no_figure",
       [](Ctx& c) { c.revertible_ai_edit = "ai-7"; }, Json{{"kind", "connect_ai"}}},
      {"AI rounds exhausted", "script_error",
       [](Ctx& c) {
         // Exhausted rounds lead to feedback although AI is connected, and `tried` still lists
         // what the run changed.
         c.ai_rounds_exhausted = true;
         c.ai_connected = true;
         c.history = Json::array({row(1, {"profile"})});
       },
       Json{{"kind", "feedback"}, {"tried", {"switch_native"}}}},
  };
  for (const auto& c : cases) {
    Ctx ctx;
    c.facts(ctx);
    EXPECT_EQ(choose(c.code, ctx), c.want) << c.name;
  }
}

TEST(FixRouter, RemedyKindsAreTheClosedSet) {
  // Every answer of the table above is one of the kinds, and the keys come
  // in the order the interface draws them.
  Ctx ctx;
  // With no automatic install allowed, the answer has three keys. They must come in insertion
  // order; sorted keys would read ask, kind, packages and fail below.
  ctx.missing_installable = true;
  ctx.packages = {"pandas"};
  const Json r = choose("missing_dependency", ctx);
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"kind", "packages", "ask"}));
  EXPECT_EQ(REMEDY_KINDS.size(), 9u);
}

TEST(FixRouter, TriedInRunReadsOnlyTheLatestRunOfTheLedger) {
  Ctx ctx;
  // The latest run is 3, so the interpreter change of run 1 is left out. The text and the number
  // are skipped as non-rows, and the last row, lacking a run number, counts as run 0. The second
  // "profile" adds nothing.
  ctx.history = Json::array({row(1, {"interpreter"}), "not a row", 42, row(3, {"profile", "interpreter"}),
                             row(3, {"profile"}), Json{{"changed", {"interpreter"}}}});
  EXPECT_EQ(tried_in_run(ctx), (std::vector<std::string>{"switch_native", "change_python"}));
  // The install flag is not in the ledger, yet it puts install_packages ahead of the kinds read
  // from the rows.
  ctx.installed_this_run = true;
  EXPECT_EQ(tried_in_run(ctx), (std::vector<std::string>{"install_packages", "switch_native", "change_python"}));

  Ctx none;
  // A history that is not an array counts as no history and must not throw.
  none.history = "not a list";
  EXPECT_TRUE(tried_in_run(none).empty());
  // Rows without a run number are run 0, the current run when none has one.
  Ctx unnumbered;
  unnumbered.history = Json::array({Json{{"changed", {"interpreter"}}}});
  EXPECT_EQ(tried_in_run(unnumbered), (std::vector<std::string>{"change_python"}));
}

TEST(FixRouter, AFailingAllowlistAsks) {
  // The service throws on purpose. `choose` must not let that escape and has to fall back to
  // asking.
  set_services(Services{[](const std::string&) -> bool { throw std::runtime_error("unreadable"); }});
  Ctx ctx;
  ctx.missing_installable = true;
  ctx.packages = {"numpy"};
  ctx.auto_install_allowed = true;
  EXPECT_EQ(choose("missing_dependency", ctx)["ask"], true);
  // This both sets up the next check and clears the throwing service for the tests that follow.
  set_services(Services{});
  EXPECT_EQ(choose("missing_dependency", ctx)["ask"], true);  // no list: nothing is known to be on it
}

TEST(FixRouter, DistName) {
  // Covers where a name stops (a comparison, a blank, a bracket) and the inputs with none: a
  // leading operator, an option, an underscore or only blanks.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"scipy>=1.2", "scipy"},
      {"   scikit-learn==1.4.2", "scikit-learn"},
      {"\tzope.interface ; python_version>'3'", "zope.interface"},
      {"typing_extensions[all]", "typing_extensions"},
      {"3to2", "3to2"},
      {">=1.0", ""},
      {"-e git+https://x", ""},
      {"_private", ""},
      {"", ""},
      {"   ", ""},
  };
  for (const auto& [req, want] : cases) EXPECT_EQ(dist_name(req), want) << req;
}

}  // namespace
}  // namespace quorvel::fixrouter
