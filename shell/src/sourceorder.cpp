#include "sourceorder.h"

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

// zh with region CN and not in the traditional script ("zh-CN", "zh_Hans_CN").
bool simplified_chinese_cn(std::string tag) {
  tag = tag.substr(0, tag.find_first_of(".@"));
  for (char& c : tag)
    if (c == '_') c = '-';
  auto parts = core::split(core::to_lower_ascii(tag), '-');
  if (parts.empty() || parts[0] != "zh") return false;
  bool cn = false;
  for (size_t i = 1; i < parts.size(); ++i) {
    if (parts[i] == "hant") return false;
    if (parts[i] == "cn") cn = true;
  }
  return cn;
}

}  // namespace

std::array<Source, 2> system_source_order(std::string_view tz, const std::vector<std::string>& languages) {
  bool mirror = china_zone(tz);
  for (const auto& l : languages) mirror = mirror || simplified_chinese_cn(l);
  if (mirror) return {Source::Mirror, Source::Github};
  return {Source::Github, Source::Mirror};
}

std::string system_time_zone() {
  if (auto tz = core::env_nonempty("TZ")) return tz->front() == ':' ? tz->substr(1) : *tz;
  if (auto t = atomicio::try_read_file("/etc/timezone")) {
    std::string s = core::trim(*t);
    if (!s.empty()) return s;
  }
  std::error_code ec;
  std::string target = std::filesystem::read_symlink("/etc/localtime", ec).string();
  size_t z = target.find("zoneinfo/");
  if (!ec && z != std::string::npos) return target.substr(z + 9);
  return {};
}

}  // namespace quorvel::shell::sourceorder
