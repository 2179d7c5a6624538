/*
 * Checks the pure helpers of the start-up update run: the two switch readers and the log form of
 * the attempts. None of the cases starts a run, touches the environment or goes to the network,
 * since the readers take the value as an optional text.
 */
#include "startup_update.h"

#include <gtest/gtest.h>

namespace quorvel::shell::startup_update {
namespace {

using app_update::Attempt;
using app_update::AttemptKind;
using app_update::AttemptStage;
using app_update::UpdateSource;
using O = std::optional<std::string>;

// An unset variable and near misses such as "01" or "1 " count as off, so neither trimming nor
// number parsing may creep in.
TEST(StartupUpdate, SwitchesAreExact) {
  for (const auto& [value, on] : std::vector<std::pair<O, bool>>{
           {O("1"), true}, {O("true"), false}, {O("01"), false}, {O(" 1"), false}, {O("1 "), false}, {O("0"), false},
           {O(), false}})
    EXPECT_EQ(switch_on(value), on) << value.value_or("(unset)");
  using S = std::optional<UpdateSource>;
  // Case and spaces matter here too; a value that is not exact pins nothing instead of failing.
  for (const auto& [value, source] : std::vector<std::pair<O, S>>{{O("mirror"), S(UpdateSource::Mirror)},
                                                                  {O("github"), S(UpdateSource::Github)},
                                                                  {O("Mirror"), S()},
                                                                  {O(" mirror"), S()},
                                                                  {O(""), S()},
                                                                  {O(), S()}})
    EXPECT_EQ(pinned_source(value), source) << value.value_or("(unset)");
}

TEST(StartupUpdate, AttemptsAreWrittenInTheLogForm) {
  EXPECT_EQ(attempts_log({}), "[]");
  EXPECT_EQ(attempts_log({{UpdateSource::Github, AttemptStage::Check, AttemptKind::Timeout}}),
            "[Attempt { source: Github, stage: Check, kind: Timeout }]");
  // Two attempts keep their order and are joined by a comma and a space inside one pair of
  // brackets.
  EXPECT_EQ(attempts_log({{UpdateSource::Mirror, AttemptStage::Download, AttemptKind::Signature},
                          {UpdateSource::Github, AttemptStage::Install, AttemptKind::Other}}),
            "[Attempt { source: Mirror, stage: Download, kind: Signature }, "
            "Attempt { source: Github, stage: Install, kind: Other }]");
}

}  // namespace
}  // namespace quorvel::shell::startup_update
