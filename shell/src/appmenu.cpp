/*
 * Builds the menu tree as plain data and carries out language changes, popup requests and picks on
 * it. Windows, the browser and the configuration folder are reached through the callbacks in
 * AppMenu::ops, while the current language is shared through AppState. A menu has to be installed
 * before show_app_menu will pop it up; a pick then comes back to on_menu_event as an id. The
 * "menu-" prefix of that id is the one rule that routing, greying and the list of forwarded items
 * all depend on, so renaming an id can change who handles it.
 */
#include "appmenu.h"

#include "acl.h"
#include "appcontext.h"
#include "launchstate.h"

#include "core/strutil.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace quorvel::shell::appmenu {

using commands::Answer;
using core::Json;
using menulocale::MenuLocale;
using Kind = MenuEntry::Kind;

namespace {

// Picks one of two literals by the flag fixed at construction. Both texts stand side by side at
// each call, so an entry cannot be added in one language only.
struct Labels {
  bool english;
  std::string operator()(const char* en, const char* zh) const { return english ? en : zh; }
};

// Without an accelerator the field stays nullopt, which is distinct from an empty string. The id
// is what on_menu_event later receives.
MenuEntry item(std::string id, std::string label, std::optional<std::string> accelerator = std::nullopt) {
  MenuEntry e;
  e.kind = Kind::Item;
  e.id = std::move(id);
  e.label = std::move(label);
  e.accelerator = std::move(accelerator);
  return e;
}

// Leaves the id empty: a standard entry is identified by its role, so collect_forwarded passes it
// over.
MenuEntry standard(Role role, std::string label) {
  MenuEntry e;
  e.kind = Kind::Standard;
  e.role = role;
  e.label = std::move(label);
  return e;
}

// Relies on MenuEntry's default kind being Separator; changing that default would change what this
// returns.
MenuEntry separator() { return MenuEntry{}; }

MenuEntry submenu(std::string label, std::vector<MenuEntry> entries) {
  MenuEntry e;
  e.kind = Kind::Submenu;
  e.label = std::move(label);
  e.entries = std::move(entries);
  return e;
}

}  // namespace

// Ids, roles, accelerators and order are written once and shared by both languages; only labels go
// through L. Any locale other than EnUS gets the Chinese labels.
std::vector<MenuEntry> build_menu(MenuLocale locale) {
  const Labels L{locale == MenuLocale::EnUS};
  auto file = submenu(L("File", "文件"), {
      item("menu-open-project", L("Open Project…", "打开项目…"), "CmdOrCtrl+O"),
      item("shell-connect-remote", L("Connect to Remote Instance…", "连接远程实例…")),
      separator(),
      item("menu-save", L("Save Layout", "保存排版"), "CmdOrCtrl+S"),
      item("menu-save-layout", L("Save Layout As…", "另存为新排版…"), "CmdOrCtrl+Shift+S"),
      separator(),
      item("menu-export", L("Export…", "导出…"), "CmdOrCtrl+E"),
      separator(),
      standard(Role::CloseWindow, L("Close Window", "关闭窗口")),
      separator(),
      item("menu-settings", L("Settings…", "设置…"), "CmdOrCtrl+Comma"),
      separator(),
      standard(Role::Quit, L("Quit", "退出")),
  });
  // Built ahead of the Edit menu because entries are held by value: the finished submenu is copied
  // into its parent, and later changes to this variable would not reach that copy.
  auto align = submenu(L("Align and Distribute", "对齐与分布"), {
      item("menu-align-left", L("Align Left", "左对齐")),
      item("menu-align-hcenter", L("Center Horizontally", "水平居中")),
      item("menu-align-right", L("Align Right", "右对齐")),
      separator(),
      item("menu-align-top", L("Align Top", "顶对齐")),
      item("menu-align-vcenter", L("Center Vertically", "垂直居中")),
      item("menu-align-bottom", L("Align Bottom", "底对齐")),
      separator(),
      item("menu-align-hdist", L("Distribute Horizontally", "水平等距")),
      item("menu-align-vdist", L("Distribute Vertically", "垂直等距")),
  });
  auto edit = submenu(L("Edit", "编辑"), {
      item("menu-undo", L("Undo", "撤销"), "CmdOrCtrl+Z"),
      item("menu-redo", L("Redo", "重做"), "CmdOrCtrl+Shift+Z"),
      separator(),
      standard(Role::Cut, L("Cut", "剪切")),
      standard(Role::Copy, L("Copy", "复制")),
      standard(Role::Paste, L("Paste", "粘贴")),
      item("menu-duplicate", L("Duplicate", "创建副本"), "CmdOrCtrl+D"),
      item("menu-delete", L("Delete", "删除")),
      standard(Role::SelectAll, L("Select All", "全选")),
      separator(),
      align,
  });
  auto view = submenu(L("View", "显示"), {
      item("menu-zoom-in", L("Zoom In", "放大"), "CmdOrCtrl+Equal"),
      item("menu-zoom-out", L("Zoom Out", "缩小"), "CmdOrCtrl+Minus"),
      item("menu-zoom-actual", L("Actual Size", "实际大小"), "CmdOrCtrl+0"),
      item("menu-zoom-fit", L("Fit Canvas", "适应画布"), "CmdOrCtrl+1"),
      separator(),
      item("menu-toggle-left", L("Show/Hide Left Panel", "显示/隐藏左栏")),
      item("menu-toggle-right", L("Show/Hide Right Panel", "显示/隐藏右栏")),
  });
  auto help = submenu(L("Help", "帮助"), {
      item("menu-shortcut-help", L("Keyboard Shortcuts", "快捷键帮助")),
      item("help-docs", L("Documentation", "使用文档")),
      item("help-report-issue", L("Report an Issue…", "报告问题…")),
      separator(),
      item("menu-diagnostics", L("Export Diagnostics…", "导出诊断包…")),
      separator(),
      item("menu-check-updates", L("Check for Updates…", "检查更新…")),
      standard(Role::About, L("About Quorvel", "关于 Quorvel")),
  });
  return {file, edit, view, help};
}

// Only the description depends on the language; name, version and website are the same constants
// in both.
AboutDetails about_details(MenuLocale locale) {
  return {appcontext::PRODUCT_NAME, appcontext::VERSION,
          locale == MenuLocale::EnUS ? "Figure layout and parametric plot editing for papers"
                                     : "论文 Figure 排版 + 参数化图表编辑",
          appcontext::REPO_URL};
}

// Walks the '+'-separated parts in order and treats the last one as the key. "CmdOrCtrl+Shift+S"
// splits into three parts: the first two append "<Control>" and "<Shift>", the last appends "s".
std::string gtk_accelerator(std::string_view accelerator) {
  std::string out;
  std::vector<std::string> parts = core::split(accelerator, '+');
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& p = parts[i];
    const bool key = i + 1 == parts.size();
    if (!key) {
      // Four spellings lead to the same GTK modifier, so the tree can keep its platform-neutral
      // "CmdOrCtrl".
      if (p == "CmdOrCtrl" || p == "Ctrl" || p == "Control" || p == "CommandOrControl") out += "<Control>";
      else if (p == "Shift") out += "<Shift>";
      else if (p == "Alt") out += "<Alt>";
      continue;
    }
    // Punctuation keys need GTK's key names rather than their characters. Everything else is
    // lower-cased, which turns "O" into "o" and leaves "0" as it is.
    if (p == "Comma") out += "comma";
    else if (p == "Equal") out += "equal";
    else if (p == "Minus") out += "minus";
    else if (p == "Plus") out += "plus";
    else out += core::to_lower_ascii(p);
  }
  return out;
}

std::string help_link(std::string_view id) {
  // A null suffix marks an id without a link and must be tested before the append below.
  const char* suffix = id == "help-docs" ? "#readme" : id == "help-report-issue" ? "/issues/new/choose" : nullptr;
  if (!suffix) return "";
  std::string link = appcontext::REPO_URL;
  link.append(suffix);
  return link;
}

// Failures are only logged, as there is no caller to answer. A failed first install does not stop
// the attempt for en-US.
void install_at_start(AppMenu& menu) {
  if (auto error = menu.ops.install(MenuLocale::ZhCN))
    std::fprintf(stderr, "build menu for zh-CN: %s\n", error->c_str());
  if (menu.app.menu_locale.get() != MenuLocale::EnUS) return;
  if (auto error = menu.ops.install(MenuLocale::EnUS))
    std::fprintf(stderr, "rebuild menu for en-US: %s\n", error->c_str());
}

// Works in a fixed order: validate, swap the language in AppState, write the file, rebuild the
// menu. A failed rebuild is reported, but the new language stays in AppState and in the file.
Answer set_menu_locale(AppMenu& menu, const std::string& locale, bool explicit_choice) {
  auto wanted = menulocale::normalize_menu_locale(locale);
  // Returns before any state is touched, and quotes the tag exactly as the caller gave it.
  if (!wanted) return Answer::error("不支持的语言：" + locale);
  // Reads the old value and stores the new one under a single lock, so two concurrent calls cannot
  // both see the same earlier language and both take themselves for the change.
  const MenuLocale before = menu.app.menu_locale.with([&](MenuLocale& current) {
    MenuLocale old = current;
    current = *wanted;
    return old;
  });
  if (explicit_choice || *wanted != before) {
    // With no known folder the language still changes for this run; it is just not written.
    if (auto path = menulocale::menu_locale_path(menu.ops.config_dir())) {
      std::string text = menulocale::tag(*wanted) + "\n";
      // The text is built afresh each time, so an implicit change drops an earlier mark:
      // "en-US\nexplicit\n" followed by an implicit switch to Chinese leaves "zh-CN\n".
      if (explicit_choice) text += "explicit\n";
      (void)launchstate::replace_state_file(*path, text);
    }
  }
  // Choosing the current language explicitly ends here, with the file rewritten but no new
  // install.
  if (*wanted == before) return Answer::of(nullptr);
  if (auto error = menu.ops.install(*wanted)) return Answer::error(*error);
  // This platform never shows the menu as the main window's menu bar: there
  // is nothing to hide again.
  return Answer::of(nullptr);
}

Answer show_app_menu(AppMenu& menu, const std::string& window, double x, double y,
                     const std::vector<std::string>& disabled) {
  // NaN and infinities are refused here, before the window layer is asked for anything. Negative
  // or very large finite values pass through.
  if (!std::isfinite(x) || !std::isfinite(y)) return Answer::error("菜单位置无效");
  if (!menu.ops.installed()) return Answer::error("应用菜单还没建好");
  // A set, so an id named twice is greyed once. From {"menu-undo", "help-docs"} only "menu-undo"
  // is kept.
  std::set<std::string> greyed;
  for (const std::string& id : disabled)
    if (id.rfind("menu-", 0) == 0) greyed.insert(id);
  if (auto error = menu.ops.popup(window, x, y, greyed)) return Answer::error(*error);
  return Answer::of(nullptr);
}

// Tests the shell's own ids first, because the prefix check further down would drop them.
void on_menu_event(AppMenu& menu, const std::string& id) {
  if (id == "shell-connect-remote") {
    menu.ops.open_connect_window();
    return;
  }
  if (id == "help-docs" || id == "help-report-issue") {
    if (auto error = menu.ops.open_link(help_link(id)))
      std::fprintf(stderr, "open help link %s: %s\n", id.c_str(), error->c_str());
    return;
  }
  // Matches at position 0 only and is case-sensitive: "menu-save" passes, while "menu" and
  // "Menu-save" are ignored.
  if (id.rfind("menu-", 0) != 0) return;
  // The main window is the fallback when nothing has the focus. If both windows are listed, the
  // remote one wins whatever their order.
  std::string target = acl::MAIN;
  for (const std::string& label : menu.ops.focused_windows())
    if (label == acl::REMOTE) target = acl::REMOTE;
  menu.ops.emit(target, "quorvel:menu", Json(id));
}

namespace {

// Visits depth first, so the alignment items follow "menu-delete" and come before the View items.
// The result is appended to out, which lets the recursion share one list.
void collect_forwarded(const std::vector<MenuEntry>& entries, std::vector<std::string>& out) {
  for (const MenuEntry& e : entries) {
    if (e.kind == Kind::Submenu) collect_forwarded(e.entries, out);
    else if (e.kind == Kind::Item && e.id.rfind("menu-", 0) == 0) out.push_back(e.id);
  }
}

}  // namespace

std::vector<std::string> forwarded_items(const std::vector<MenuEntry>& menu) {
  std::vector<std::string> out;
  collect_forwarded(menu, out);
  return out;
}

std::set<std::string> menu_bar_disabled(const std::vector<MenuEntry>& menu, const std::optional<std::string>& answer,
                                        bool page_hears_picks) {
  // The page's ids are checked against this tree, so an unknown id never reaches the result even
  // if it has the right prefix.
  const std::vector<std::string> items = forwarded_items(menu);
  std::optional<Json> parsed = answer ? core::try_parse_json(*answer) : std::nullopt;
  std::set<std::string> greyed;
  // An array is a full answer whatever page_hears_picks says. An empty one therefore greys
  // nothing, even for a page that hears no picks.
  if (parsed && parsed->is_array()) {
    for (const Json& id : *parsed)
      if (id.is_string() && std::find(items.begin(), items.end(), id.get<std::string>()) != items.end())
        greyed.insert(id.get<std::string>());
    return greyed;
  }
  // Reached without an answer, with text that does not parse, or with JSON that is not an array.
  if (!page_hears_picks) greyed.insert(items.begin(), items.end());
  return greyed;
}

void register_commands(AppMenu& menu, commands::Registry& registry) {
  using commands::ArgKind;
  // The handlers keep this raw pointer, so the AppMenu must outlive every call made through the
  // registry and must not be moved.
  AppMenu* m = &menu;
  registry.add("set_menu_locale", {commands::Runs::Inline,
                                   [m](const commands::Call& c) {
                                     // A missing "explicit" counts as false, so a page that merely
                                     // reports its language does not mark it as chosen.
                                     return set_menu_locale(*m, commands::text_arg(c, "locale"),
                                                            commands::optional_bool_arg(c, "explicit").value_or(false));
                                   },
                                   {{"locale", ArgKind::Text}, {"explicit", ArgKind::OptionalBool}}});
  registry.add("show_app_menu", {commands::Runs::Inline,
                                 [m](const commands::Call& c) {
                                   // The window comes from the call itself, not from an argument,
                                   // so a page can only pop the menu up in the window it called
                                   // from.
                                   return show_app_menu(*m, c.window, commands::number_arg(c, "x"),
                                                        commands::number_arg(c, "y"),
                                                        commands::optional_text_list_arg(c, "disabled"));
                                 },
                                 {{"x", ArgKind::Number}, {"y", ArgKind::Number},
                                  {"disabled", ArgKind::OptionalTextList}}});
}

}  // namespace quorvel::shell::appmenu
