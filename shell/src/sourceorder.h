// The order in which the two update sources are tried: the maker's mirror
// first for the time zones of mainland China, a system locale or a page
// language of simplified Chinese for mainland China (`is_zh_cn`), the
// public code host first otherwise. The engine launch derives
// QUORVEL_NETWORK_REGION from the order taken without a page language.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::shell::sourceorder {

// In this order (the mirror demotion sorts by it).
enum class Source { Mirror, Github };

// Whether a language tag names Chinese of mainland China: zh with no
// traditional script and no region other than CN ("zh", "zh_CN",
// "zh-Hans-CN", "zh-CN.UTF-8"; not "zh-TW", "zh-Hant", "zh-SG").
bool is_zh_cn(std::string_view tag);

// The region order from its three inputs: the IANA time zone (empty when
// unknown), the system locale and the page's language.
std::array<Source, 2> region_order(std::string_view time_zone, const std::optional<std::string>& system_locale,
                                   const std::optional<std::string>& ui_language);
// The region order of this system and the page's language (none for the
// engine launch).
std::array<Source, 2> source_order(const std::optional<std::string>& ui_language);

// The system's IANA time zone: TZ, else /etc/timezone, else the target of
// /etc/localtime below a zoneinfo folder; empty when none is found.
std::string system_time_zone();
// The first of the user's preferred interface languages, when there is one.
std::optional<std::string> system_locale();

}  // namespace quorvel::shell::sourceorder
