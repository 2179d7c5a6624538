/*
 * Runs a table of variable and locale pairs through region_is_cn, changing the process environment
 * before each call, since the function reads the variable afresh.
 */
#include "quorvel/base/netregion.h"

#include "quorvel/base/testenv.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace {

TEST(NetRegion, VariableOrLocale) {
  quorvel::testing::SavedEnv saved({"QUORVEL_NETWORK_REGION"});
  using quorvel::netregion::region_is_cn;
  struct Case {
    const char* env;  // nullptr: unset
    std::optional<std::string> locale;
    bool cn;
  };
  // " CN " needs both trimming and lower-casing to match, while "china" shows that the whole word
  // is compared, not a prefix.
  const Case cases[] = {{nullptr, std::nullopt, false}, {nullptr, "zh-CN", true},   {nullptr, "zh-TW", false},
                        {" CN ", std::nullopt, true},   {"cn", "en-US", true},      {"global", "zh-CN", true},
                        {"global", std::nullopt, false}, {"china", std::nullopt, false}};
  for (const auto& c : cases) {
    if (c.env) setenv("QUORVEL_NETWORK_REGION", c.env, 1);
    else unsetenv("QUORVEL_NETWORK_REGION");
    EXPECT_EQ(region_is_cn(c.locale), c.cn) << (c.env ? c.env : "(unset)") << " " << c.locale.value_or("-");
  }
}

}  // namespace
