#include "quorvel/base/filenames.h"

#include <gtest/gtest.h>

using quorvel::filenames::check_filename;

TEST(Filenames, ReasonsInOrder) {
  struct {
    std::string name;
    const char* want;  // "" for a valid name
  } cases[] = {
      {"", "empty"},
      {"Fig 1", ""},
      {"图一 最终版", ""},
      {" Fig", "whitespace_edge"},
      {"Fig ", "whitespace_edge"},
      {"\tFig", "whitespace_edge"},
      {"Fig\n", "whitespace_edge"},
      {"\xC2\xA0" "Fig", "whitespace_edge"},          // no-break space
      {"Fig\xE3\x80\x80", "whitespace_edge"},          // ideographic space
      {"\xEF\xBB\xBF" "Fig", "whitespace_edge"},       // byte order mark
      {"Fig\xE2\x80\x8A", "whitespace_edge"},          // hair space
      {"Fig\xE2\x80\xAF", "whitespace_edge"},          // narrow no-break space
      {"\xE2\x80\x8B" "Fig", ""},                      // zero-width space is not a blank
      {"F\tg", "control_char"},                        // a tab inside is a control character
      {"F\x7Fg", "control_char"},
      {"F\x01?", "control_char"},                      // control characters come before illegal ones
      {"Fig?", "illegal_char"},
      {"a<b", "illegal_char"}, {"a>b", "illegal_char"}, {"a:b", "illegal_char"},
      {"a\"b", "illegal_char"}, {"a/b", "illegal_char"}, {"a\\b", "illegal_char"},
      {"a|b", "illegal_char"}, {"a*b", "illegal_char"},
      {"a\xFF" "b", "illegal_char"},                   // not UTF-8
      {"...", "dot_only"},
      {".", "dot_only"},
      {"Fig.", "trailing_dot"},
      {"?.", "illegal_char"},
      {".hidden", ""},
      {"lpt3.final", "reserved_name"},
      {"con.backup", "reserved_name"},
      {"CON", "reserved_name"}, {"nul", "reserved_name"}, {"Aux", "reserved_name"}, {"prn", "reserved_name"},
      {"COM1", "reserved_name"}, {"com9", "reserved_name"}, {"LPT1", "reserved_name"},
      {"CON1", ""}, {"COM0", ""}, {"LPT0", ""}, {"CONSOLE", ""}, {"COM10", ""}, {"my con", ""},
      {"CON .x", ""},
      {std::string(120, 'a'), ""},
      {std::string(121, 'a'), "too_long"},
      {std::string(121, 'a') + "?", "too_long"},       // length comes before characters
      {" " + std::string(130, 'a'), "whitespace_edge"},
  };
  for (const auto& c : cases) {
    auto got = check_filename(c.name);
    EXPECT_EQ(got.value_or(""), c.want) << "name: " << c.name;
  }
}

TEST(Filenames, LengthCountsCharactersNotBytes) {
  std::string accents;
  for (int i = 0; i < 120; ++i) accents += "é";  // 240 bytes, 120 characters
  EXPECT_FALSE(check_filename(accents).has_value());
  EXPECT_EQ(check_filename(accents + "é").value_or(""), "too_long");
}

// A file name holds 255 bytes: 120 characters of three bytes each do not
// fit, and neither does a name that its longest suffix pushes past them.
TEST(Filenames, EncodedNamesMustFitAFileName) {
  auto cjk = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "图";
    return s;
  };
  struct Case {
    std::string name;
    size_t suffix;
    const char* want;
  } cases[] = {
      {cjk(85), 0, ""},                       // 255 bytes
      {cjk(86), 0, "too_long"},               // 258 bytes
      {cjk(120), 0, "too_long"},              // 360 bytes, 120 characters
      {cjk(77), 24, ""},                      // 231 + 24
      {cjk(78), 24, "too_long"},              // 234 + 24
      {std::string(120, 'a'), 135, ""},       // exactly 255
      {std::string(120, 'a'), 136, "too_long"},
      {cjk(100) + "\ta", 0, "too_long"},      // length comes before characters
  };
  for (const auto& c : cases)
    EXPECT_EQ(check_filename(c.name, c.suffix).value_or(""), c.want) << c.name.size() << " + " << c.suffix;
}
