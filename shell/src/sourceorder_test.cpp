// The region order of the update sources: the Chinese-mainland language
// test and the three inputs in their order.
#include "sourceorder.h"

#include <gtest/gtest.h>

namespace quorvel::shell::sourceorder {
namespace {

TEST(SourceOrder, IsZhCnTable) {
  struct Case {
    const char* tag;
    bool zh_cn;
  };
  // "zho-CN" fails because the first subtag must be exactly "zh", and "zh-Hant-CN" because the
  // script outweighs the region. " ZH_cn " passes only after trimming, lowering the case and
  // turning the underscore into a hyphen.
  const Case cases[] = {
      {"zh", true},           {"zh_CN", true},          {"zh-Hans", true},       {"zh-Hans-CN", true},
      {"zh-CN.UTF-8", true},  {"zh-CN-u-nu-hanidec", true}, {" ZH_cn ", true},   {"zh-CN@euro", true},
      {"zh-419", true},       {"zh-TW", false},         {"zh-HK", false},        {"zh-Hant", false},
      {"zh-Hant-CN", false},  {"zh-SG", false},         {"en-CN", false},        {"", false},
      {"zho-CN", false},      {"zh-Hans-TW", false},    {"zh-u-rg-twzzzz", true}, {"en", false},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, and the streamed tag tells which row failed.
  for (const Case& c : cases) EXPECT_EQ(is_zh_cn(c.tag), c.zh_cn) << c.tag;
}

TEST(SourceOrder, RegionOrderTable) {
  using S = std::array<Source, 2>;
  // Arrays compare element by element, so a row checks the fallback as well as the first choice.
  const S mirror{Source::Mirror, Source::Github}, github{Source::Github, Source::Mirror};
  struct Case {
    const char* tz;
    std::optional<std::string> locale, page;
    S order;
  };
  // The Berlin rows hold the zone neutral so that the locale or the page decides alone.
  // "asia/shanghai" expects github because zone names are compared with their case, while the
  // padded "PRC" matches once trimmed.
  const Case cases[] = {
      {"Asia/Shanghai", "en-US", "en", mirror},
      {"  PRC ", std::nullopt, std::nullopt, mirror},
      {"asia/shanghai", "en-US", std::nullopt, github},
      {"Asia/Urumqi", std::nullopt, std::nullopt, mirror},
      {"Asia/Taipei", std::nullopt, std::nullopt, github},
      {"Europe/Berlin", "en-US", "zh-CN", mirror},
      {"Europe/Berlin", "en-US", "zh-TW", github},
      {"Europe/Berlin", "zh-Hans", std::nullopt, mirror},
      {"", std::nullopt, std::nullopt, github},
  };
  for (const Case& c : cases) EXPECT_EQ(region_order(c.tz, c.locale, c.page), c.order) << c.tz;
}

}  // namespace
}  // namespace quorvel::shell::sourceorder
