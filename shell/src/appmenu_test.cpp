/*
 * Checks the menu as data first: tree, accelerators, links and about texts. The Menu fixture then
 * runs the real functions with each MenuOps callback replaced by a lambda that records its call or
 * returns a value the test has set. Tests steer it through fields such as install_error, focused
 * and config, which the lambdas read at call time, so a change takes effect on the next call. The
 * locale file is really written, below a temporary folder. A table of page answers covers the
 * greying of a menu bar at the end.
 */
#include "appmenu.h"
#include "testsupport.h"

#include "core/testtemp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

namespace quorvel::shell::appmenu {
namespace {

using commands::Answer;
using core::Json;
using menulocale::MenuLocale;
namespace fs = std::filesystem;

// Kind, id, role and accelerator of every entry, depth first.
void shape_of(const std::vector<MenuEntry>& entries, std::vector<std::string>& out) {
  for (const MenuEntry& e : entries) {
    // Labels are left out because they differ by language. Save gives "0|menu-save|0|CmdOrCtrl+S"
    // and a separator "2||0|", the role being the default where it has no meaning.
    out.push_back(std::to_string(static_cast<int>(e.kind)) + "|" + e.id + "|" + std::to_string(static_cast<int>(e.role)) +
                  "|" + e.accelerator.value_or(""));
    if (e.kind == MenuEntry::Kind::Submenu) {
      shape_of(e.entries, out);
      // Closes the submenu in the flat list; without it, an entry moved from the end of a submenu
      // to just after it would give the same list.
      out.push_back("end");
    }
  }
}

void labels_of(const std::vector<MenuEntry>& entries, std::vector<std::string>& out) {
  for (const MenuEntry& e : entries) {
    // Separators have an empty label in both languages and would fail the comparison that expects
    // each pair to differ.
    if (e.kind != MenuEntry::Kind::Separator) out.push_back(e.label);
    labels_of(e.entries, out);
  }
}

// Equal shapes show that only labels vary, and unequal labels catch an entry left untranslated.
TEST(AppMenuTree, BothLanguagesBuildTheSameTree) {
  std::vector<std::string> zh, en;
  shape_of(build_menu(MenuLocale::ZhCN), zh);
  shape_of(build_menu(MenuLocale::EnUS), en);
  EXPECT_EQ(zh, en);
  std::vector<std::string> zh_labels, en_labels;
  labels_of(build_menu(MenuLocale::ZhCN), zh_labels);
  labels_of(build_menu(MenuLocale::EnUS), en_labels);
  // Has to be an ASSERT: the loop below indexes both lists by the length of the first.
  ASSERT_EQ(zh_labels.size(), en_labels.size());
  for (size_t i = 0; i < zh_labels.size(); ++i) EXPECT_NE(zh_labels[i], en_labels[i]) << en_labels[i];
  // Only submenus at the top; ids are unique.
  std::set<std::string> ids;
  // A std::function rather than auto, since the lambda calls itself by name.
  std::function<void(const std::vector<MenuEntry>&)> walk = [&](const std::vector<MenuEntry>& entries) {
    for (const MenuEntry& e : entries) {
      // insert reports false in second for an id already present, so a duplicate is named in the
      // failure.
      if (e.kind == MenuEntry::Kind::Item) EXPECT_TRUE(ids.insert(e.id).second) << e.id;
      walk(e.entries);
    }
  };
  walk(build_menu(MenuLocale::EnUS));
  // 26 forwarded items plus the three the shell handles itself. Adding an item means changing this
  // count, and for a "menu-" id also the 26 in the menu bar test.
  EXPECT_EQ(ids.size(), 29u);
  for (const MenuEntry& top : build_menu(MenuLocale::EnUS)) EXPECT_EQ(top.kind, MenuEntry::Kind::Submenu);
}

TEST(AppMenuTree, AcceleratorsInGtkNotation) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"CmdOrCtrl+O", "<Control>o"},         {"CmdOrCtrl+Shift+S", "<Control><Shift>s"},
      {"CmdOrCtrl+Comma", "<Control>comma"}, {"CmdOrCtrl+Equal", "<Control>equal"},
      {"CmdOrCtrl+Minus", "<Control>minus"}, {"CmdOrCtrl+0", "<Control>0"},
      {"CmdOrCtrl+Shift+Z", "<Control><Shift>z"},
  };
  for (const auto& [given, gtk] : cases) EXPECT_EQ(gtk_accelerator(given), gtk) << given;
  EXPECT_EQ(help_link("help-docs"), std::string(appcontext::REPO_URL) + "#readme");
  EXPECT_EQ(help_link("help-report-issue"), std::string(appcontext::REPO_URL) + "/issues/new/choose");
  EXPECT_EQ(about_details(MenuLocale::EnUS).description, "Figure layout and parametric plot editing for papers");
  EXPECT_EQ(about_details(MenuLocale::ZhCN).description, "论文 Figure 排版 + 参数化图表编辑");
  // Pinned to a literal, so it has to be updated together with appcontext::VERSION.
  EXPECT_EQ(about_details(MenuLocale::ZhCN).version, "0.21.1");
}

// The menu with its windows replaced by a record of what was asked.
class Menu : public ::testing::Test {
 protected:
  // The lambdas are matched to MenuOps by position and must stay in the order of its members. They
  // capture this before the later fields exist, which works because AppMenu's constructor only
  // stores them.
  Menu()
      : menu(app, MenuOps{[this](MenuLocale l) -> std::optional<std::string> {
                            // Recorded before the error is looked at, so a refused install is
                            // still listed, but it does not set installed.
                            installs.push_back(menulocale::tag(l));
                            if (install_error) return install_error;
                            installed = true;
                            return std::nullopt;
                          },
                          [this] { return installed; },
                          [this](const std::string& w, double x, double y,
                                 const std::set<std::string>& disabled) -> std::optional<std::string> {
                            // std::to_string writes six decimals, so 12.5 is recorded as
                            // "12.500000".
                            std::string line = w + " " + std::to_string(x) + " " + std::to_string(y);
                            // A std::set iterates in sorted order, so the recorded ids are
                            // alphabetical, not in the order the page gave them.
                            for (const std::string& id : disabled) line += " -" + id;
                            popups.push_back(line);
                            return popup_error;
                          },
                          [this] { return focused; },
                          [this](const std::string& w, const std::string& event, const Json& payload) {
                            events.push_back(w + " " + event + " " + core::dump_compact(payload));
                          },
                          [this](const std::string& url) -> std::optional<std::string> {
                            links.push_back(url);
                            return std::nullopt;
                          },
                          [this] { ++connect_windows; },
                          [this] { return config; }}) {}

  // Needs config to be set; a test that resets it cannot call this afterwards.
  std::string file() { return testsupport::slurp(*config / "menu-locale"); }

  // Declared ahead of menu, which keeps a reference to it and must be constructed after it and
  // destroyed before it.
  appstate::AppState app{std::nullopt};
  AppMenu menu;
  std::optional<fs::path> config = core::test_temp_dir("shell-menu") / "com.quorvel.quorvel";
  bool installed = false;
  std::optional<std::string> install_error, popup_error;
  std::vector<std::string> installs, popups, events, links, focused;
  int connect_windows = 0;
};

TEST_F(Menu, TheStartBuildsChineseFirstThenTheStoredLanguage) {
  install_at_start(menu);
  // A new AppState starts with ZhCN, so the second install is skipped.
  EXPECT_EQ(installs, (std::vector<std::string>{"zh-CN"}));
  app.menu_locale.set(MenuLocale::EnUS);
  installs.clear();
  install_at_start(menu);
  EXPECT_EQ(installs, (std::vector<std::string>{"zh-CN", "en-US"}));
}

TEST_F(Menu, SetMenuLocaleWritesTheFileOnlyOnAChangeOrAnExplicitChoice) {
  install_at_start(menu);
  installs.clear();
  // A change: the file and the menu follow.
  Answer a = set_menu_locale(menu, "en_GB", false);
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.value, nullptr);
  EXPECT_EQ(file(), "en-US\n");
  EXPECT_EQ(installs, (std::vector<std::string>{"en-US"}));
  EXPECT_EQ(app.menu_locale.get(), MenuLocale::EnUS);
  // The same language chosen explicitly: the mark, no new menu.
  EXPECT_EQ(set_menu_locale(menu, "en-US", true).value, nullptr);
  EXPECT_EQ(file(), "en-US\nexplicit\n");
  EXPECT_EQ(installs.size(), 1u);
  // The same language without a choice: nothing at all.
  EXPECT_EQ(set_menu_locale(menu, " EN ", false).value, nullptr);
  EXPECT_EQ(file(), "en-US\nexplicit\n");
  // Unsupported: the tag as given; nothing changes.
  Answer de = set_menu_locale(menu, "de", true);
  EXPECT_FALSE(de.ok);
  EXPECT_EQ(de.value, "不支持的语言：de");
  // The leading space is kept in the message, which shows the raw input is quoted rather than a
  // trimmed one.
  EXPECT_EQ(set_menu_locale(menu, " fr_FR", false).value, "不支持的语言： fr_FR");
  EXPECT_EQ(file(), "en-US\nexplicit\n");
  EXPECT_EQ(app.menu_locale.get(), MenuLocale::EnUS);
  // A change without a choice drops the earlier mark.
  EXPECT_EQ(set_menu_locale(menu, "zh-Hant-TW", false).value, nullptr);
  EXPECT_EQ(file(), "zh-CN\n");
  EXPECT_EQ(installs, (std::vector<std::string>{"en-US", "zh-CN"}));
  EXPECT_EQ(menulocale::read_menu_locale(*config / "menu-locale")->explicit_choice, false);
}

// Pins the order inside set_menu_locale: state and file are updated before the install that can
// fail.
TEST_F(Menu, AFailedMenuKeepsTheNewLanguageStoredAndAnUnknownFolderWritesNothing) {
  install_at_start(menu);
  install_error = "menu refused";
  Answer a = set_menu_locale(menu, "en", false);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, "menu refused");
  EXPECT_EQ(app.menu_locale.get(), MenuLocale::EnUS);
  EXPECT_EQ(file(), "en-US\n");
  install_error.reset();
  // From here config_dir returns nothing, so even an explicit choice skips the file and still
  // succeeds.
  config.reset();
  EXPECT_EQ(set_menu_locale(menu, "zh", true).value, nullptr);
  EXPECT_EQ(app.menu_locale.get(), MenuLocale::ZhCN);
}

TEST_F(Menu, ShowAppMenuChecksItsPositionAndTheMenu) {
  // No install has run yet, so a valid position gets as far as the check for a menu.
  EXPECT_EQ(show_app_menu(menu, "main", 40, 12).value, "应用菜单还没建好");
  install_at_start(menu);
  EXPECT_EQ(show_app_menu(menu, "main", NAN, 12).value, "菜单位置无效");
  EXPECT_EQ(show_app_menu(menu, "main", 1, INFINITY).value, "菜单位置无效");
  // Neither refusal reached the popup callback.
  EXPECT_TRUE(popups.empty());
  Answer a = show_app_menu(menu, "main", 40, 12.5);
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(popups, (std::vector<std::string>{"main 40.000000 12.500000"}));
  // The fixture records a popup before returning this error, so the list has to be cleared before
  // the next comparison.
  popup_error = "no grab";
  EXPECT_EQ(show_app_menu(menu, "main", 40, 12).value, "no grab");
  popup_error.reset();
  // The page greys out what it cannot do now; the shell's own items are
  // never the page's to grey out.
  popups.clear();
  EXPECT_TRUE(show_app_menu(menu, "main", 1, 2, {"menu-undo", "help-docs", "menu-zoom-in", "shell-connect-remote"}).ok);
  EXPECT_EQ(popups, (std::vector<std::string>{"main 1.000000 2.000000 -menu-undo -menu-zoom-in"}));
}

TEST_F(Menu, PicksGoToTheFocusedWindowOrToTheShell) {
  // Nothing has the focus at this point, so the pick falls back to the main window.
  on_menu_event(menu, "menu-save");
  focused = {"main"};
  on_menu_event(menu, "menu-export");
  // Both labels are listed, main first, and remote is still chosen.
  focused = {"main", "remote"};
  on_menu_event(menu, "menu-save");
  EXPECT_EQ(events, (std::vector<std::string>{"main quorvel:menu \"menu-save\"", "main quorvel:menu \"menu-export\"",
                                              "remote quorvel:menu \"menu-save\""}));
  events.clear();
  on_menu_event(menu, "shell-connect-remote");
  on_menu_event(menu, "help-docs");
  on_menu_event(menu, "help-report-issue");
  // None of these passes the prefix test: "menu" lacks the hyphen and "Menu-save" differs in case.
  // They must cause no event, link or window.
  for (const char* other : {"quit", "about", "", "menu", "Menu-save"}) on_menu_event(menu, other);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(connect_windows, 1);
  EXPECT_EQ(links, (std::vector<std::string>{std::string(appcontext::REPO_URL) + "#readme",
                                             std::string(appcontext::REPO_URL) + "/issues/new/choose"}));
}

TEST(AppMenuBar, GreysWhatThePageSaysItCannotDo) {
  const auto menu = build_menu(MenuLocale::EnUS);
  const std::vector<std::string> items = forwarded_items(menu);
  // An ASSERT, because front() on an empty list would be undefined.
  ASSERT_EQ(items.size(), 26u);
  EXPECT_EQ(items.front(), "menu-open-project");
  const std::set<std::string> all(items.begin(), items.end());
  using Answer = std::optional<std::string>;
  struct Case {
    Answer answer;
    bool hears;
    std::set<std::string> greyed;
  };
  // The first row mixes in two shell ids and a number, and all three are dropped. In the second,
  // an empty array outweighs a page that hears no picks, so nothing is greyed.
  const std::vector<Case> cases = {
      // The page's own list; ids not forwarded (the shell's own) stay as they are.
      {Answer(R"(["menu-save","menu-undo","help-docs","shell-connect-remote",3])"), true, {"menu-save", "menu-undo"}},
      {Answer("[]"), false, {}},
      // No answer: a page that hears no pick can act on none.
      {std::nullopt, false, all},
      {Answer("null"), false, all},
      {Answer("not json"), false, all},
      {Answer(R"({"menu-save":true})"), false, all},
      // An older page that hears picks but cannot say: nothing is greyed.
      {std::nullopt, true, {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(menu_bar_disabled(menu, c.answer, c.hears), c.greyed) << c.answer.value_or("(none)") << " " << c.hears;
}

}  // namespace
}  // namespace quorvel::shell::appmenu
