// Fixed-notation numbers against printf: the writers' number text must not
// change when they stop going through printf.
#include "core/strutil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>

namespace quorvel::core {
namespace {

// What the writers did before: "%.*f" into a buffer of `buffer` bytes,
// trailing zeros and point removed, "-0" as "0".
std::string by_printf(double v, int decimals, size_t buffer) {
  std::vector<char> buf(buffer);
  std::snprintf(buf.data(), buf.size(), "%.*f", decimals, v);
  std::string s = buf.data();
  if (s.find('.') != std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
  }
  if (s.empty() || s == "-0") s = "0";
  return s;
}

std::string fixed(double v, int decimals, size_t max_chars) {
  std::string s = "x";
  append_fixed_trimmed(s, v, decimals, max_chars);
  return s.substr(1);
}

TEST(FixedTrimmed, Table) {
  struct Case {
    double v;
    int decimals;
    const char* text;
  } cases[] = {
      {0, 4, "0"},         {-0.0, 4, "0"},        {-0.00004, 4, "0"},       {1.5, 4, "1.5"},
      {100, 4, "100"},     {0.03125, 4, "0.0312"}, {0.09375, 4, "0.0938"},  {-12.34565, 4, "-12.3456"},
      {595.275590551181, 9, "595.275590551"},     {1e-10, 9, "0"},          {2.5e-9, 9, "0.000000003"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fixed(c.v, c.decimals, 511), c.text) << c.v;
    EXPECT_EQ(by_printf(c.v, c.decimals, 512), c.text) << c.v;
  }
  // Cut as a 64-byte printf buffer cuts.
  EXPECT_EQ(fixed(1e70, 9, 63), by_printf(1e70, 9, 64));
  EXPECT_EQ(fixed(-1.7e308, 4, 511), by_printf(-1.7e308, 4, 512));
}

TEST(FixedTrimmed, SameTextAsPrintf) {
  std::mt19937_64 rng(51);
  for (int i = 0; i < 300000; ++i) {
    double v;
    switch (i % 4) {
      case 0: v = static_cast<double>(static_cast<int64_t>(rng() % 20000000) - 10000000) / 10000.0; break;
      case 1: {
        uint64_t bits = rng();
        std::memcpy(&v, &bits, sizeof v);
        if (!std::isfinite(v)) continue;
        break;
      }
      case 2: v = std::ldexp(static_cast<double>(static_cast<int64_t>(rng() % 2000001) - 1000000), -static_cast<int>(rng() % 30)); break;
      default: v = std::uniform_real_distribution<double>(-3000, 3000)(rng); break;
    }
    ASSERT_EQ(fixed(v, 4, 511), by_printf(v, 4, 512)) << v;
    ASSERT_EQ(fixed(v, 3, 511), by_printf(v, 3, 512)) << v;
    ASSERT_EQ(fixed(v, 9, 63), by_printf(v, 9, 64)) << v;
  }
}

}  // namespace
}  // namespace quorvel::core

TEST(Utf8Cuts, SuffixKeepsWholeCharacters) {
  using quorvel::core::utf8_suffix;
  EXPECT_EQ(utf8_suffix("abc", 5), "abc");
  EXPECT_EQ(utf8_suffix("abcdef", 2), "ef");
  EXPECT_EQ(utf8_suffix("安装失败", 2), "失败");
  EXPECT_EQ(utf8_suffix("x\xF0\x9F\x98\x80y", 2), "\xF0\x9F\x98\x80y");
  EXPECT_EQ(utf8_suffix("abc", 0), "");
}
