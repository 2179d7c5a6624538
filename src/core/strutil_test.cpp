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

// Every number of decimals from 0 to 9, over exact binary fractions (ties
// included), magnitudes up to the largest doubles and subnormals.
TEST(FixedTrimmed, EveryPrecisionAndMagnitude) {
  std::mt19937_64 rng(52);
  for (int i = 0; i < 200000; ++i) {
    const double m = static_cast<double>(static_cast<int64_t>(rng() % 4000001) - 2000000);
    double v = std::ldexp(m, static_cast<int>(rng() % 120) - 80);
    if (i % 5 == 0) v = std::ldexp(static_cast<double>(rng() >> 11), -static_cast<int>(rng() % 1100));
    if (i % 7 == 0) v = std::nextafter(std::round(v * 1e9) / 1e9, (rng() & 1) ? 1e300 : -1e300);
    if (!std::isfinite(v)) continue;
    const int decimals = static_cast<int>(rng() % 10);
    ASSERT_EQ(fixed(v, decimals, 511), by_printf(v, decimals, 512)) << v << " " << decimals;
    ASSERT_EQ(fixed(v, decimals, 63), by_printf(v, decimals, 64)) << v << " " << decimals;
  }
}

TEST(StrUtil, ParseU64DecimalTable) {
  const std::vector<std::pair<std::string, std::optional<uint64_t>>> cases = {
      {"0", 0},           {"+123", 123},       {"18446744073709551615", UINT64_MAX}, {"18446744073709551616", std::nullopt},
      {"", std::nullopt}, {"+", std::nullopt}, {"++1", std::nullopt},            {"-1", std::nullopt},
      {" 1", std::nullopt}, {"12a", std::nullopt},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(parse_u64_decimal(text), value) << text;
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

namespace {
// Texts of valid and broken pieces in every order: ASCII runs of every
// length around an eight-byte word, sequences of two to four bytes, a
// surrogate, stray and truncated lead bytes, an overlong form, a code point
// past the last.
template <class Check>
void for_mixed_texts(Check check) {
  const std::string pieces[] = {"a", "abcdefgh", "\xC3\xA9", "\xE6\xA0\xB7", "\xF0\x9F\x98\x80", "\xED\xA0\x80",
                                "\x80", "\xC3", "\xFF", "\xE6\xA0", "\xC0\xAF", "\xF4\x90\x80\x80", " 0.5 L1 2"};
  std::mt19937_64 rng(53);
  for (int i = 0; i < 20000; ++i) {
    std::string s;
    const int n = static_cast<int>(rng() % 12);
    for (int k = 0; k < n; ++k) s += pieces[rng() % std::size(pieces)];
    check(s, i);
  }
}
}  // namespace

// The validator skips ASCII eight bytes at a time: its verdict is the one of
// decoding every character, wherever a fault falls in or across those runs.
TEST(Utf8Check, SameVerdictAsDecodingEachCharacter) {
  using quorvel::core::decode_utf8;
  using quorvel::core::is_utf8;
  auto by_decoding = [](std::string_view s, bool surrogates) {
    size_t i = 0;
    while (i < s.size())
      if (decode_utf8(s, i, surrogates) < 0) return false;
    return true;
  };
  for_mixed_texts([&](const std::string& s, int i) {
    for (bool surrogates : {false, true}) ASSERT_EQ(is_utf8(s, surrogates), by_decoding(s, surrogates)) << i;
  });
}

// The count takes eight bytes at a time: it is the number of bytes that are
// no continuation byte, wherever the text's pieces fall across the words
// (broken sequences included).
TEST(Utf8Count, SameCountAsByteByByte) {
  using quorvel::core::utf8_code_points;
  for_mixed_texts([&](const std::string& s, int i) {
    size_t starts = 0;
    for (unsigned char c : s) starts += (c & 0xC0) != 0x80;
    ASSERT_EQ(utf8_code_points(s), starts) << i;
  });
  EXPECT_EQ(utf8_code_points(""), 0u);
  EXPECT_EQ(utf8_code_points("安装失败 of 12 bytes"), 16u);
}

// The lossy decoding copies valid runs whole; its text is the one made by
// decoding each character and putting U+FFFD for each broken sequence (its
// lead byte and the continuation bytes that follow it, as many as the lead
// byte announces).
TEST(Utf8Check, LossyDecodingSameAsCharacterByCharacter) {
  using quorvel::core::decode_utf8;
  auto by_character = [](std::string_view bytes) {
    std::string out;
    size_t i = 0;
    while (i < bytes.size()) {
      const size_t start = i;
      if (decode_utf8(bytes, i) >= 0) {
        out.append(bytes.substr(start, i - start));
        continue;
      }
      i = start + 1;
      const unsigned char c = static_cast<unsigned char>(bytes[start]);
      int want = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
      while (want-- > 0 && i < bytes.size() && (static_cast<unsigned char>(bytes[i]) & 0xC0) == 0x80) ++i;
      out += "\xEF\xBF\xBD";
    }
    return out;
  };
  for_mixed_texts([&](const std::string& s, int i) { ASSERT_EQ(quorvel::core::decode_utf8_lossy(s), by_character(s)) << i; });
  EXPECT_EQ(quorvel::core::decode_utf8_lossy("abcdefghij\xFFk"), "abcdefghij\xEF\xBF\xBDk");
  EXPECT_EQ(quorvel::core::decode_utf8_lossy(""), "");
}

namespace quorvel::core {
namespace {
TEST(StrUtil, ReplaceAllGoesLeftToRightWithoutRescanning) {
  EXPECT_EQ(replace_all("a\r\nb\r\n", "\r\n", "\n"), "a\nb\n");
  EXPECT_EQ(replace_all("aaa", "aa", "a"), "aa");
  EXPECT_EQ(replace_all("x{y}", "{y}", "{y}{y}"), "x{y}{y}");
  EXPECT_EQ(replace_all("abc", "", "z"), "abc");
}
}  // namespace
}  // namespace quorvel::core
