// The shell's one application menu: a fixed tree of four submenus labelled
// in zh-CN or en-US. The main window shows no menu bar: the engine's page
// draws its own menu button and pops the whole menu up there with
// `show_app_menu`; the remote window shows it as its menu bar. A pick of an
// item whose id begins with "menu-" is handed to the page of the focused
// window (`remote` when it has the focus, else `main`) as `quorvel:menu`;
// three ids the shell carries out itself (the connect window, the
// documentation and the issue page); standard items (About, Quit, Close
// Window, the edit commands) are the window layer's. The page tells the
// shell its language with `set_menu_locale`, which keeps it in AppState and
// in the file `menu-locale`, and rebuilds the menu when it changes.
#pragma once

#include "appstate.h"
#include "commands.h"
#include "menulocale.h"

#include "core/json.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::shell::appmenu {

// The standard items the menu uses.
enum class Role { About, Quit, CloseWindow, Cut, Copy, Paste, SelectAll };

struct MenuEntry {
  enum class Kind { Item, Standard, Separator, Submenu };
  Kind kind = Kind::Separator;
  std::string id;                          // Item
  std::string label;                       // Item, Standard, Submenu
  std::optional<std::string> accelerator;  // Item: "CmdOrCtrl+Shift+S"
  Role role = Role::About;                 // Standard
  std::vector<MenuEntry> entries;          // Submenu
};

struct AboutDetails {
  std::string name, version, description, website;
};

// The whole tree in one language: File, Edit, View, Help.
std::vector<MenuEntry> build_menu(menulocale::MenuLocale locale);
AboutDetails about_details(menulocale::MenuLocale locale);
// An accelerator in GTK's notation ("CmdOrCtrl+Shift+S" gives
// "<Control><Shift>s", "CmdOrCtrl+Comma" "<Control>comma"); "CmdOrCtrl" is Ctrl.
std::string gtk_accelerator(std::string_view accelerator);
// The repository page's address with "#readme" (help-docs) or
// "/issues/new/choose" (help-report-issue); empty for any other id.
std::string help_link(std::string_view id);

// What the menu needs of the windows. Every member must be set; all are
// called on the event loop.
struct MenuOps {
  // Builds the menu in the language and installs it in place of the
  // current one: nothing, or the error's text.
  std::function<std::optional<std::string>(menulocale::MenuLocale locale)> install;
  std::function<bool()> installed;
  // Pops the installed menu up in the window at a logical position of its
  // content area, the items of `disabled` greyed out: nothing, or the
  // error's text.
  std::function<std::optional<std::string>(const std::string& window, double x, double y,
                                           const std::set<std::string>& disabled)>
      popup;
  // The labels of the windows that have the keyboard focus.
  std::function<std::vector<std::string>()> focused_windows;
  std::function<void(const std::string& window, const std::string& event, const core::Json& payload)> emit;
  // Opens an address in the default browser: nothing, or the error's text.
  std::function<std::optional<std::string>(const std::string& url)> open_link;
  std::function<void()> open_connect_window;
  // The configuration folder of `menu-locale`, none when it is not known.
  std::function<std::optional<std::filesystem::path>()> config_dir;
};

struct AppMenu {
  AppMenu(appstate::AppState& a, MenuOps o) : app(a), ops(std::move(o)) {}
  appstate::AppState& app;
  MenuOps ops;
};

// At set-up, after the language is in AppState: the zh-CN menu, then the
// stored language's when that is en-US.
void install_at_start(AppMenu& menu);
commands::Answer set_menu_locale(AppMenu& menu, const std::string& locale, bool explicit_choice);
// `disabled` names forwarded items ("menu-…") that the page cannot carry
// out now; they are shown greyed out. Other ids in it are ignored: the
// shell's own items stay as they are.
commands::Answer show_app_menu(AppMenu& menu, const std::string& window, double x, double y,
                               const std::vector<std::string>& disabled = {});
// A picked item's id.
void on_menu_event(AppMenu& menu, const std::string& id);

// The forwarded items ("menu-…") of the tree, in order.
std::vector<std::string> forwarded_items(const std::vector<MenuEntry>& menu);
// The forwarded items a window's menu bar greys out, from its page's answer
// to which items it cannot carry out now (a JSON array of ids; anything
// else counts as no answer). Without an answer, a page that hears no pick
// (no listener of `quorvel:menu`) can act on none of them; one that hears
// them keeps them all.
std::set<std::string> menu_bar_disabled(const std::vector<MenuEntry>& menu, const std::optional<std::string>& answer,
                                        bool page_hears_picks);

// The commands set_menu_locale and show_app_menu.
void register_commands(AppMenu& menu, commands::Registry& registry);

}  // namespace quorvel::shell::appmenu
