/*
 * Decides which update source is tried first by looking for signs of mainland China in the time
 * zone, the system locale and an optional page language. source_order reads the machine's settings
 * and hands them to region_order, which works from its arguments alone and so can be tested
 * without touching the environment. No state is kept here between calls.
 */
#include "sourceorder.h"

#include "menulocale.h"

#include "core/atomicio.h"
#include "core/process.h"
#include "core/strutil.h"

#include <filesystem>

namespace quorvel::shell::sourceorder {

namespace {

bool china_zone(std::string_view tz) {
  for (const char* z : {"PRC", "Asia/Shanghai", "Asia/Chongqing", "Asia/Chungking", "Asia/Harbin", "Asia/Urumqi",
                        "Asia/Kashgar"})
    if (tz == z) return true;
  return false;
}

bool ascii_letters(std::string_view s) {
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  return true;
}

}  // namespace

bool is_zh_cn(std::string_view raw) {
  std::string tag = core::to_lower_ascii(core::trim(std::string(raw)));
  for (char& c : tag)
    if (c == '_') c = '-';
  tag = tag.substr(0, tag.find_first_of("@."));
  // "zh-u-rg-twzzzz" is cut to "zh" here. Without the cut, the two-letter key "rg" would pass for
  // a region and turn the answer to false.
  if (size_t u = tag.find("-u-"); u != std::string::npos) tag = tag.substr(0, u);
  auto parts = core::split(tag, '-');
  if (parts.empty() || parts[0] != "zh") return false;
  std::optional<std::string> region;
  // The scan goes on after a region is found, because "hant" rules the tag out wherever it stands.
  // A region must be two letters, so "419" is passed over and "zh-419" still counts.
  for (size_t i = 1; i < parts.size(); ++i) {
    if (parts[i] == "hant") return false;
    if (!region && parts[i].size() == 2 && ascii_letters(parts[i])) region = parts[i];
  }
  return !region || *region == "cn";
}

std::array<Source, 2> region_order(std::string_view tz, const std::optional<std::string>& system_locale,
                                   const std::optional<std::string>& ui_language) {
  // One match among the three inputs is enough; a zone outside China doesn't outweigh a zh-CN
  // page.
  const bool mirror = china_zone(core::trim(std::string(tz))) || (system_locale && is_zh_cn(*system_locale)) ||
                      (ui_language && is_zh_cn(*ui_language));
  if (mirror) return {Source::Mirror, Source::Github};
  return {Source::Github, Source::Mirror};
}

std::array<Source, 2> source_order(const std::optional<std::string>& ui_language) {
  return region_order(system_time_zone(), system_locale(), ui_language);
}

std::string system_time_zone() {
  if (auto tz = core::env_nonempty("TZ")) return tz->front() == ':' ? tz->substr(1) : *tz;
  if (auto t = atomicio::try_read_file("/etc/timezone")) {
    std::string s = core::trim(*t);
    if (!s.empty()) return s;
  }
  std::error_code ec;
  // On failure, as when the path is not a symlink, ec is set and the path comes back empty,
  // without a throw.
  std::string target = std::filesystem::read_symlink("/etc/localtime", ec).string();
  size_t z = target.find("zoneinfo/");
  // 9 is the length of "zoneinfo/": "/usr/share/zoneinfo/Asia/Shanghai" gives "Asia/Shanghai".
  if (!ec && z != std::string::npos) return target.substr(z + 9);
  return {};
}

std::optional<std::string> system_locale() {
  auto langs = menulocale::system_languages();
  if (langs.empty()) return std::nullopt;
  return langs.front();
}

}  // namespace quorvel::shell::sourceorder
