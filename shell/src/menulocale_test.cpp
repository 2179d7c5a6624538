/*
 * Checks the language choice in three layers: tag spelling, the stored file, and the fallback from
 * file to system languages. The file tests write real files into a temporary folder and read them
 * back through read_menu_locale or initial_menu_locale. Within a test the cases share one path, so
 * each write replaces the previous content and the order of the steps matters.
 */
#include "menulocale.h"
#include "testsupport.h"

#include "core/testtemp.h"

#include <gtest/gtest.h>

#include <fstream>

namespace quorvel::shell::menulocale {
namespace {

namespace fs = std::filesystem;
using L = MenuLocale;

TEST(MenuLocaleTags, PrimarySubtagDecides) {
  // The ideographic space U+3000 is in the table because trimming covers Unicode blanks, not just
  // ASCII ones. "e n" fails since only the ends are trimmed, and "-en" since its primary subtag is
  // empty.
  const std::vector<std::pair<std::string, std::optional<MenuLocale>>> cases = {
      {"zh-CN", L::ZhCN}, {"zh_Hant", L::ZhCN}, {" ZH-tw \t", L::ZhCN}, {"zh", L::ZhCN},    {"zh-", L::ZhCN},
      {"en-US", L::EnUS}, {"EN_gb", L::EnUS},   {"en", L::EnUS},        {"\u3000en\u3000", L::EnUS},
      {"fr-FR", std::nullopt}, {"", std::nullopt}, {"-en", std::nullopt}, {"zhx", std::nullopt},
      {"english", std::nullopt}, {"e n", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(normalize_menu_locale(text), expected) << "[" << text << "]";
}

TEST(MenuLocaleFile, ReadsTheTagAndTheExplicitMark) {
  const fs::path dir = core::test_temp_dir("shell-menulocale");
  const fs::path file = dir / "menu-locale";
  struct Case {
    std::string text;
    std::optional<MenuLocale> locale;
    bool explicit_choice = false;
  };
  // The mark may stand on any line after the first and may have blanks around it, but it must
  // match in case and in full: "Explicit" and "explicitly" leave the flag false. A blank first
  // line voids the file even when a good tag follows.
  const std::vector<Case> cases = {
      {"en-US\n", L::EnUS},
      {"zh-CN\nexplicit\n", L::ZhCN, true},
      {"  EN-us \r\n explicit \r\n", L::EnUS, true},
      {"en-US", L::EnUS},
      {"en-US\n\nexplicit", L::EnUS, true},
      {"en-US\nExplicit\n", L::EnUS},
      {"en-US\nexplicitly\n", L::EnUS},
      {"\nzh-CN\n", std::nullopt},
      {"", std::nullopt},
      {"de\nexplicit\n", std::nullopt},
      {"en-US\xff\n", std::nullopt},
  };
  for (const Case& c : cases) {
    testsupport::write(file, c.text);
    auto stored = read_menu_locale(file);
    ASSERT_EQ(stored.has_value(), c.locale.has_value()) << c.text;
    // Both sides are empty here, so there is no value to compare.
    if (!stored) continue;
    EXPECT_EQ(stored->locale, *c.locale) << c.text;
    EXPECT_EQ(stored->explicit_choice, c.explicit_choice) << c.text;
  }
  EXPECT_FALSE(read_menu_locale(dir / "missing"));
  EXPECT_FALSE(read_menu_locale(std::nullopt));
  EXPECT_EQ(menu_locale_path(dir), dir / "menu-locale");
  EXPECT_FALSE(menu_locale_path(std::nullopt));
}

TEST(MenuLocaleFile, TheStartLanguageFromTheFileElseTheSystem) {
  const fs::path dir = core::test_temp_dir("shell-menulocale-start");
  const fs::path file = dir / "menu-locale";
  // The file does not exist yet, so the system list decides, and only its first entry: "fr-FR"
  // gives en-US although zh-CN comes second.
  EXPECT_EQ(initial_menu_locale(file, {"fr-FR", "zh-CN"}), L::EnUS);
  EXPECT_EQ(initial_menu_locale(file, {"zh-Hans-CN"}), L::ZhCN);
  EXPECT_EQ(initial_menu_locale(file, {}), L::ZhCN);
  EXPECT_EQ(initial_menu_locale(file, {"  "}), L::ZhCN);
  EXPECT_EQ(initial_menu_locale(std::nullopt, {"en"}), L::EnUS);
  testsupport::write(file, "zh-CN\n");
  EXPECT_EQ(initial_menu_locale(file, {"en-US"}), L::ZhCN);
  // The blank first line makes the file unreadable as a setting, so the result comes from the
  // system language.
  testsupport::write(file, "\nen-US\n");
  EXPECT_EQ(initial_menu_locale(file, {"en-US"}), L::EnUS);
}

TEST(MenuLocale, NormaliseAndRead) {
  for (const char* zh : {"zh_Hant", " ZH-tw ", "zh", "zh-", "zh-CN"})
    EXPECT_EQ(normalize_menu_locale(zh), MenuLocale::ZhCN) << zh;
  EXPECT_EQ(normalize_menu_locale("EN_gb"), MenuLocale::EnUS);
  for (const char* no : {"fr-FR", "", "-en"}) EXPECT_FALSE(normalize_menu_locale(no)) << no;

  auto dir = core::test_temp_dir("shell-locale");
  auto path = dir / "menu-locale";
  // Binary mode writes the bytes as given, so the "\r\n" cases reach the reader unchanged.
  auto write = [&](const std::string& text) { std::ofstream(path, std::ios::binary) << text; };
  write("en-US\r\nexplicit\r\n");
  auto s = read_menu_locale(path);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->locale, MenuLocale::EnUS);
  EXPECT_TRUE(s->explicit_choice);
  write("zh-CN\n");
  s = read_menu_locale(path);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->explicit_choice);
  write("\xff\n");
  EXPECT_FALSE(read_menu_locale(path));
  write("");
  EXPECT_FALSE(read_menu_locale(path));
  EXPECT_FALSE(read_menu_locale(std::nullopt));
  // The path still holds the empty file written above, so these three calls take the fallback.
  EXPECT_EQ(initial_menu_locale(path, {"de-DE"}), MenuLocale::EnUS);
  EXPECT_EQ(initial_menu_locale(path, {"zh-TW"}), MenuLocale::ZhCN);
  EXPECT_EQ(initial_menu_locale(path, {}), MenuLocale::ZhCN);
}

}  // namespace
}  // namespace quorvel::shell::menulocale
