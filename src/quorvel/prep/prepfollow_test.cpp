/*
 * Checks the outcome table, the confirmation tokens and the default callbacks directly, with no
 * session and no wiring.
 */
#include "quorvel/prep/prepfollow.h"

#include <gtest/gtest.h>

#include <set>

namespace quorvel::prepfollow {
namespace {

TEST(PrepFollow, OutcomeOfAResult) {
  struct Case {
    std::string status;
    Json error, registration;
    bool may_fall_back;
    std::pair<std::string, std::string> want;
  };
  const Json blocked = Json{{"code", "safe_file_operation_blocked"}};
  // The registration rows pin the order of code sources: no code gives the default, an own code
  // replaces it, and a nested error code wins over the own code "x". The last row shows that a
  // status other than cancelled, ready or error ends as failed with its error's code.
  const std::vector<Case> cases = {
      {"cancelled", nullptr, nullptr, false, {"cancelled", "cancelled"}},
      {"ready", nullptr, nullptr, false, {"succeeded", ""}},
      {"ready", nullptr, Json{{"registered", true}}, false, {"succeeded", ""}},
      {"ready", nullptr, Json{{"registered", false}}, false, {"failed", "registration_failed"}},
      {"ready", nullptr, Json{{"registered", false}, {"code", "stem_conflict"}}, false, {"failed", "stem_conflict"}},
      {"ready", nullptr,
       Json{{"registered", false}, {"code", "x"}, {"error", Json{{"code", "multiple_stem_conflict"}}}}, false,
       {"failed", "multiple_stem_conflict"}},
      {"error", blocked, nullptr, true, {"blocked", "safe_file_operation_blocked"}},
      {"error", Json{{"code", "script_error"}}, nullptr, false, {"failed", "script_error"}},
      {"error", nullptr, nullptr, false, {"failed", ""}},
      {"needs_input", Json{{"code", "workdir_confirmation_required"}}, nullptr, false,
       {"failed", "workdir_confirmation_required"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome_of(c.status, c.error, c.registration, c.may_fall_back), c.want) << c.status << c.error.dump();
}

TEST(PrepFollow, ConfirmTokens) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    const std::string t = new_confirm_token();
    // 32 bytes are 256 bits, and at 6 bits a character that takes 43 characters once the padding
    // is dropped.
    ASSERT_EQ(t.size(), 43u);
    for (char c : t) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << t;
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 20u);
  const std::string t = new_confirm_token();
  EXPECT_TRUE(token_matches(t, t));
  // A prefix one character short must not match.
  EXPECT_FALSE(token_matches(t, t.substr(0, 42)));
  EXPECT_FALSE(token_matches(t, std::nullopt));
  // Both sides are empty and equal here, yet the result is false, because an action without a
  // token cannot be confirmed.
  EXPECT_FALSE(token_matches("", std::string()));
}

TEST(PrepFollow, WithoutLaterSubsystemsNothingChangesBehindTheUsersBack) {
  // Sees the defaults as long as no earlier code in the same process called set_services, since
  // the snapshot is shared process-wide.
  const Services s = services();
  EXPECT_THROW(s.repair_offer("/p", "a.py", "yaml"), std::exception);
  EXPECT_TRUE(s.python_failure("a.py", Json{{"code", "python_out_of_range"}}, Json::array()).is_null());
  // Null callbacks are fine here because the default throws before using its arguments.
  EXPECT_THROW(s.apply_python_change(Json::object(), nullptr, nullptr), std::exception);
}

}  // namespace
}  // namespace quorvel::prepfollow
