/*
 * Chooses the interface language at start: the stored file decides, and the first system language
 * stands in only when the file yields nothing. Tags from the file and from the language list are
 * both read by normalize_menu_locale, so one spelling rule covers both. No state is kept between
 * calls, and the file is read again each time.
 */
#include "menulocale.h"

#include "core/atomicio.h"
#include "core/process.h"
#include "core/strutil.h"

namespace quorvel::shell::menulocale {

std::string tag(MenuLocale l) { return l == MenuLocale::EnUS ? "en-US" : "zh-CN"; }

std::optional<MenuLocale> normalize_menu_locale(std::string_view text) {
  std::string t = core::to_lower_ascii(core::trim_unicode(text));
  for (char& c : t)
    if (c == '_') c = '-';
  // Only the part before the first "-" counts: "zh_Hant" has become "zh-hant" and gives "zh",
  // while "zhx" stays whole and matches nothing.
  std::string primary = t.substr(0, t.find('-'));
  if (primary == "zh") return MenuLocale::ZhCN;
  if (primary == "en") return MenuLocale::EnUS;
  return std::nullopt;
}

std::optional<std::filesystem::path> menu_locale_path(const std::optional<std::filesystem::path>& dir) {
  if (!dir) return std::nullopt;
  return *dir / "menu-locale";
}

std::optional<Stored> read_menu_locale(const std::optional<std::filesystem::path>& path) {
  if (!path) return std::nullopt;
  auto text = atomicio::try_read_file(*path);
  if (!text || !core::is_utf8(*text)) return std::nullopt;
  std::vector<std::string> lines = core::split(*text, '\n');
  for (auto& l : lines)
    if (!l.empty() && l.back() == '\r') l.pop_back();
  auto locale = normalize_menu_locale(lines[0]);
  if (!locale) return std::nullopt;
  Stored s{*locale, false};
  for (size_t i = 1; i < lines.size(); ++i)
    if (core::trim_unicode(lines[i]) == "explicit") s.explicit_choice = true;
  return s;
}

MenuLocale initial_menu_locale(const std::optional<std::filesystem::path>& path, const std::vector<std::string>& langs) {
  if (auto s = read_menu_locale(path)) return s->locale;
  if (langs.empty() || core::trim_unicode(langs[0]).empty()) return MenuLocale::ZhCN;
  auto l = normalize_menu_locale(langs[0]);
  // An unsupported tag gives an empty optional, which is unequal to ZhCN, so "fr-FR" ends as
  // en-US.
  return l == MenuLocale::ZhCN ? MenuLocale::ZhCN : MenuLocale::EnUS;
}

std::vector<std::string> system_languages() {
  std::vector<std::string> raw;
  if (auto v = core::env_nonempty("LANGUAGE"))
    for (auto& part : core::split(*v, ':')) raw.push_back(part);
  // The first of these variables that is set wins, and the later ones are not read.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (auto v = core::env_nonempty(name)) {
      raw.push_back(*v);
      break;
    }
  }
  std::vector<std::string> out;
  for (std::string s : raw) {
    // The cut comes before the comparison, so "C.UTF-8" is skipped like "C", and "zh_CN.UTF-8"
    // becomes "zh-CN".
    s = s.substr(0, s.find_first_of(".@"));
    if (s.empty() || s == "C" || s == "POSIX") continue;
    for (char& c : s)
      if (c == '_') c = '-';
    out.push_back(s);
  }
  return out;
}

}  // namespace quorvel::shell::menulocale
