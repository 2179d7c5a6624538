#include "quorvel/publication/labelpattern.h"

#include <gtest/gtest.h>

namespace quorvel::testing {
namespace {

namespace lp = quorvel::labelpattern;
using lp::Outcome;

TEST(LabelPattern, AnchoredAtTheStartOnly) {
  struct Case {
    const char* pattern;
    std::string label;
    Outcome want;
  };
  const Case cases[] = {
      {"[^()]+( \\(.+\\))?$", "Time (s)", Outcome::Match},
      {"[^()]+( \\(.+\\))?$", "Time [s]", Outcome::Match},
      {"[^()]+ \\(.+\\)$", "Time [s]", Outcome::NoMatch},
      {"Time", "Time (s)", Outcome::Match},     // the match need not reach the end
      {"ime", "Time (s)", Outcome::NoMatch},    // but it starts at the start
      {"温度 \\(.\\)", "温度 (K)", Outcome::Match},
      {"^.{3}$", "温度计", Outcome::Match},       // characters, not bytes
      {"(a)\\1", "aa", Outcome::BadPattern},    // back-references are not RE2
      {"(?=T)", "Time", Outcome::BadPattern},   // nor look-ahead
      {"[", "x", Outcome::BadPattern},
      {"((((a{100}){100}){100}){100})", "a", Outcome::BadPattern},  // over the program budget
  };
  for (const auto& c : cases) EXPECT_EQ(lp::match_start(c.pattern, c.label), c.want) << c.pattern << " / " << c.label;
}

TEST(LabelPattern, CatastrophicPatternsFinishAtOnce) {
  // Exponential under a backtracking engine (30 characters already take
  // minutes there); linear here.
  const std::string label = std::string(lp::MAX_LABEL_CHARS - 1, 'a') + "!";
  for (const char* pattern : {"(a+)+$", "(a|a)*$", "(a|aa)+$", "(.*a){20}$"}) {
    auto p = lp::Pattern::compile(pattern);
    ASSERT_TRUE(p.ok()) << pattern << ": " << p.error();
    EXPECT_EQ(p.match_start(label), Outcome::NoMatch) << pattern;
  }
}

TEST(LabelPattern, LongLabelsAreJudgedOnTheirCappedPrefix) {
  const std::string label = std::string(lp::MAX_LABEL_CHARS, 'x') + "END";
  EXPECT_EQ(lp::match_start("x+END", label), Outcome::NoMatch);
  EXPECT_EQ(lp::match_start("x+$", label), Outcome::Match);
  EXPECT_EQ(lp::match_start(std::string(lp::MAX_PATTERN_BYTES + 1, 'a'), "a"), Outcome::BadPattern);
  EXPECT_FALSE(lp::Pattern::compile("(").error().empty());
}

}  // namespace
}  // namespace quorvel::testing
