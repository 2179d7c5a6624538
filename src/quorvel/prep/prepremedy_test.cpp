/*
 * Checks the remedy rules with small literal inputs and no service behind them. The first tests
 * cover single decisions: whether a remedy is due, which failure code to show, which package to
 * name and whether a native run may be proposed. The later ones cover the summary of past attempts
 * and the choice of another Python environment, where row builds the candidate records and a
 * lambda plays the version constraint.
 */
#include "quorvel/prep/prepremedy.h"

#include <gtest/gtest.h>

namespace quorvel::prepremedy {
namespace {

// Kind and phase decide together. The kind "failed" is due a remedy in phase "completed" but not
// in "running", and "needs_dependencies" is due one in "action_required" but not while the script
// waits for input.
TEST(PrepRemedy, WhenAReportCarriesARemedy) {
  struct Case {
    std::string kind, phase;
    bool want;
  };
  const std::vector<Case> cases = {
      {"failed", "completed", true},
      {"execution_finished_no_figure", "completed", true},
      {"blocked", "failed", true},
      {"needs_dependencies", "action_required", true},
      {"failed", "running", false},  // a new attempt runs after a failed one
      {"needs_dependencies", "awaiting_runtime_input", false},
      {"succeeded", "completed", false},
      {"pending", "ready_to_run", false},
      {"cancelled", "cancelled", false},
  };
  for (const auto& c : cases) EXPECT_EQ(remedy_due(c.kind, c.phase), c.want) << c.kind << " " << c.phase;
}

// The second argument wins over the third, and the third is used when the second is empty. With
// both empty, the no-figure kind still yields "no_figure", while plain "failed" yields an empty
// code.
TEST(PrepRemedy, FailureCode) {
  EXPECT_EQ(failure_code("blocked", "safe_file_operation_blocked", "script_error"), "safe_file_operation_blocked");
  EXPECT_EQ(failure_code("failed", "", "missing_dependency"), "missing_dependency");
  EXPECT_EQ(failure_code("execution_finished_no_figure", "", ""), "no_figure");
  EXPECT_EQ(failure_code("execution_finished_no_figure", "", "no_figures_captured"), "no_figures_captured");
  EXPECT_EQ(failure_code("failed", "", ""), "");
}

// A distribution name wins over the requirement text beside it. Requirement text loses its leading
// blanks and its version part, so "  PyYAML>=6" gives "PyYAML". A null requirement, a record
// without one and a null record give an empty string.
TEST(PrepRemedy, PackageOfAMissingDependency) {
  EXPECT_EQ(package_of(Json{{"requirement", Json{{"distribution", "scikit-learn"}, {"requirement", "x"}}}}),
            "scikit-learn");
  EXPECT_EQ(package_of(Json{{"requirement", Json{{"requirement", "  PyYAML>=6"}}}}), "PyYAML");
  EXPECT_EQ(package_of(Json{{"requirement", "seaborn==0.13"}}), "seaborn");
  EXPECT_EQ(package_of(Json{{"requirement", nullptr}}), "");
  EXPECT_EQ(package_of(Json{{"module", "yaml"}}), "");
  EXPECT_EQ(package_of(nullptr), "");
}

// Three conditions must hold together: the flag is true, the word is "compatible", and no history
// row has a non-empty declined reason. An empty history counts as not declined.
TEST(PrepRemedy, NativeAllowed) {
  const Json declined = Json::array({Json{{"run", 1}, {"declined", "not_desktop_initiated"}}});
  const Json clean = Json::array({Json{{"run", 1}, {"declined", ""}}});
  EXPECT_TRUE(native_allowed(true, "compatible", clean));
  EXPECT_TRUE(native_allowed(true, "compatible", Json::array()));
  EXPECT_FALSE(native_allowed(true, "compatible", declined));
  EXPECT_FALSE(native_allowed(false, "compatible", clean));
  EXPECT_FALSE(native_allowed(true, "safe_only", clean));
}

TEST(PrepRemedy, JourneyKeepsOnlyTheCodeOfTheLastError) {
  const Json history = Json::array({
      Json{{"run", 1}, {"seq", 1}, {"attempt_id", "prep-a"}, {"profile", "safe"}, {"changed", Json::array()},
           {"cause", ""}, {"outcome", "blocked"}, {"code", "safe_file_operation_blocked"},
           {"declined", "not_desktop_initiated"}},
      Json{{"run", 1}, {"seq", 2}, {"profile", "native"}, {"changed", {"profile"}}, {"outcome", "failed"},
           {"code", "script_error"}},
      Json{{"run", 1}, {"kind", "python_change"}, {"from", "3.9"}, {"to", "3.12"}, {"outcome", "succeeded"}},
  });
  const Json remedy = Json{{"kind", "ai_fix"}};
  // A message may hold the argument values of a sensitive run configuration.
  const Json error = Json{{"code", "script_error"}, {"message", "open('/home/u/secret-token-abc'): denied"}};
  const Json j = journey("plot.py", history, remedy, error);
  EXPECT_EQ(j["script"], "plot.py");
  // Three history rows give one tried entry: the second row lists "profile" as changed and ran as
  // native. The first row changed nothing.
  EXPECT_EQ(j["tried"], Json({"switch_native"}));
  EXPECT_EQ(j["remedy"], remedy);
  EXPECT_EQ(j["last_error"], (Json{{"code", "script_error"}, {"message", nullptr}}));
  ASSERT_EQ(j["attempts"].size(), 3u);
  // The copied row loses attempt_id and declined, so a key added to the history does not show up
  // here by itself.
  EXPECT_EQ(j["attempts"][0], (Json{{"run", 1}, {"seq", 1}, {"profile", "safe"}, {"changed", Json::array()},
                                    {"cause", ""}, {"outcome", "blocked"}, {"code", "safe_file_operation_blocked"}}));
  // The Python change row lacks most keys.
  EXPECT_EQ(j["attempts"][2]["seq"], nullptr);
  EXPECT_EQ(j["attempts"][2]["outcome"], "succeeded");
  EXPECT_FALSE(j["attempts"][2].contains("from"));
  // Searching the whole dump proves that the message text did not slip out under some other key.
  EXPECT_EQ(j.dump().find("secret"), std::string::npos);

  const Json none = journey("", Json::array(), nullptr, nullptr);
  EXPECT_EQ(none["last_error"], nullptr);
  EXPECT_EQ(none["remedy"], nullptr);
  EXPECT_EQ(none["tried"], Json::array());
}

// A candidate row as the environment recommendation lists it.
Json row(const std::string& id, const std::string& source, const std::string& name, const std::string& status,
         const std::string& version, const std::string& support = "verified", bool current = false) {
  // An empty source gives an empty list and an empty version gives null health, as for a candidate
  // that was not probed. The id "rel" alone gets a relative path, and the generation follows from
  // the id, which the final check relies on.
  return Json{{"id", id},
              {"name", name},
              {"sources", source.empty() ? Json::array() : Json::array({source})},
              {"python_relative", id == "rel" ? Json("envs/a/bin/python") : Json(nullptr)},
              {"generation", "gen-" + id},
              {"status", status},
              {"health", version.empty() ? Json(nullptr) : Json{{"python_version", version}, {"support", support}}},
              {"current", current}};
}

TEST(PrepRemedy, SwitchEnvironmentPicksTheBestHealthyFittingOne) {
  // Fits 3.11 and 3.12, but not the patch 3.12.0.
  const VersionFits fits = [](int major, int minor, const std::string& full) {
    return major == 3 && (minor == 11 || minor == 12) && full != "3.12.0";
  };
  struct Case {
    const char* what;
    std::vector<Json> rows;
    Json locked_by;
    Json want;  // {to, id, name} or null
  };
  const Json none = nullptr;
  // In the first case each row fails for its own reason: not checked, unsupported version, 3.13
  // outside the range, the excluded patch 3.12.0, a version without a minor part, no source, no
  // id, and being the current environment already. The later cases test one preference at a time.
  const std::vector<Case> cases = {
      {"nothing healthy or fitting", {row("a", "pyenv", "a", "unchecked", ""), row("b", "pyenv", "b", "unsupported_python", "3.9.1"),
                                      row("c", "pyenv", "c", "healthy", "3.13.1"), row("d", "pyenv", "d", "healthy", "3.12.0"),
                                      row("e", "pyenv", "e", "healthy", "3"), row("builtin", "", "", "healthy", "3.11.4"),
                                      row("", "pyenv", "x", "healthy", "3.11.4"),
                                      row("cur", "project_venv", "cur", "healthy", "3.11.4", "verified", true)},
       nullptr, none},
      {"a project venv before a pyenv one", {row("p", "pyenv", "3.12.1", "healthy", "3.12.1"),
                                             row("v", "project_venv", ".venv", "healthy", "3.11.2")},
       nullptr, Json{{"to", "3.11"}, {"id", "v"}, {"name", ".venv"}}},
      {"verified support before untested", {row("u", "pyenv", "u", "healthy", "3.12.1", "untested"),
                                            row("w", "pyenv", "w", "healthy", "3.11.2")},
       nullptr, Json{{"to", "3.11"}, {"id", "w"}, {"name", "w"}}},
      {"the newer Python, then the first of equals", {row("o", "pyenv", "o", "healthy", "3.11.2"),
                                                      row("n", "pyenv", "", "healthy", "3.12.3"),
                                                      row("n2", "pyenv", "n2", "healthy", "3.12.3")},
       nullptr, Json{{"to", "3.12"}, {"id", "n"}, {"name", "Python 3.12.3"}}},
      {"the relative path names an unnamed one", {row("rel", "vscode", "", "healthy", "3.11.9")},
       nullptr, Json{{"to", "3.11"}, {"id", "rel"}, {"name", "envs/a/bin/python"}}},
      {"a global explicit interpreter pins the choice", {row("v", "project_venv", ".venv", "healthy", "3.11.2")},
       Json{{"source", "env"}}, none},
  };
  for (const auto& c : cases) {
    Json rec{{"decision", {{"locked_by", c.locked_by}}}, {"candidates", c.rows}};
    const Json got = switch_environment(rec, fits, "proj");
    if (c.want.is_null()) {
      EXPECT_TRUE(got.is_null()) << c.what << ": " << got.dump();
      continue;
    }
    // A fatal assertion is needed because the lines below index into the result. It ends the whole
    // test, so later cases do not run after it fails.
    ASSERT_TRUE(got.is_object()) << c.what;
    EXPECT_EQ(got["to"], c.want["to"]) << c.what;
    EXPECT_EQ(got["env"]["id"], c.want["id"]) << c.what;
    EXPECT_EQ(got["env"]["name"], c.want["name"]) << c.what;
    EXPECT_EQ(got["env"]["generation"], "gen-" + c.want["id"].get<std::string>()) << c.what;
  }
  EXPECT_TRUE(switch_environment(nullptr, fits, "proj").is_null());
}


}  // namespace
}  // namespace quorvel::prepremedy
