#include "quorvel/prep/prepremedy.h"

#include <gtest/gtest.h>

namespace quorvel::prepremedy {
namespace {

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

TEST(PrepRemedy, FailureCode) {
  EXPECT_EQ(failure_code("blocked", "safe_file_operation_blocked", "script_error"), "safe_file_operation_blocked");
  EXPECT_EQ(failure_code("failed", "", "missing_dependency"), "missing_dependency");
  EXPECT_EQ(failure_code("execution_finished_no_figure", "", ""), "no_figure");
  EXPECT_EQ(failure_code("execution_finished_no_figure", "", "no_figures_captured"), "no_figures_captured");
  EXPECT_EQ(failure_code("failed", "", ""), "");
}

TEST(PrepRemedy, PackageOfAMissingDependency) {
  EXPECT_EQ(package_of(Json{{"requirement", Json{{"distribution", "scikit-learn"}, {"requirement", "x"}}}}),
            "scikit-learn");
  EXPECT_EQ(package_of(Json{{"requirement", Json{{"requirement", "  PyYAML>=6"}}}}), "PyYAML");
  EXPECT_EQ(package_of(Json{{"requirement", "seaborn==0.13"}}), "seaborn");
  EXPECT_EQ(package_of(Json{{"requirement", nullptr}}), "");
  EXPECT_EQ(package_of(Json{{"module", "yaml"}}), "");
  EXPECT_EQ(package_of(nullptr), "");
}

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
  EXPECT_EQ(j["tried"], Json({"switch_native"}));
  EXPECT_EQ(j["remedy"], remedy);
  EXPECT_EQ(j["last_error"], (Json{{"code", "script_error"}, {"message", nullptr}}));
  ASSERT_EQ(j["attempts"].size(), 3u);
  EXPECT_EQ(j["attempts"][0], (Json{{"run", 1}, {"seq", 1}, {"profile", "safe"}, {"changed", Json::array()},
                                    {"cause", ""}, {"outcome", "blocked"}, {"code", "safe_file_operation_blocked"}}));
  // The Python change row lacks most keys.
  EXPECT_EQ(j["attempts"][2]["seq"], nullptr);
  EXPECT_EQ(j["attempts"][2]["outcome"], "succeeded");
  EXPECT_FALSE(j["attempts"][2].contains("from"));
  EXPECT_EQ(j.dump().find("secret"), std::string::npos);

  const Json none = journey("", Json::array(), nullptr, nullptr);
  EXPECT_EQ(none["last_error"], nullptr);
  EXPECT_EQ(none["remedy"], nullptr);
  EXPECT_EQ(none["tried"], Json::array());
}

}  // namespace
}  // namespace quorvel::prepremedy
