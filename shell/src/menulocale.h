// The shell's user-interface language, zh-CN (the default) or en-US, and
// its small file `menu-locale` in the configuration folder: the tag on the
// first line and, after an explicit choice of the user, "explicit".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::shell::menulocale {

enum class MenuLocale { ZhCN, EnUS };

std::string tag(MenuLocale locale);
// "zh..." gives zh-CN, "en..." en-US (blanks trimmed, case and "_" folded);
// anything else nothing.
std::optional<MenuLocale> normalize_menu_locale(std::string_view text);

std::optional<std::filesystem::path> menu_locale_path(const std::optional<std::filesystem::path>& config_dir);

struct Stored {
  MenuLocale locale;
  bool explicit_choice = false;
};
// Nothing when there is no path or file, the file is not UTF-8, or its
// first line is no supported tag.
std::optional<Stored> read_menu_locale(const std::optional<std::filesystem::path>& path);

// The stored language, else the first of the system's languages (zh gives
// zh-CN, any other en-US), else zh-CN.
MenuLocale initial_menu_locale(const std::optional<std::filesystem::path>& path,
                               const std::vector<std::string>& system_languages);
// The user's preferred languages from the environment (LANGUAGE, LC_ALL,
// LC_MESSAGES, LANG; "C" and "POSIX" skipped), as tags ("zh-CN").
std::vector<std::string> system_languages();

}  // namespace quorvel::shell::menulocale
