// The order in which the two update sources are tried, as far as the
// system alone decides it (no user-interface language): the maker's mirror
// first for the time zones of mainland China or a simplified Chinese
// language of region CN, the public code host first otherwise. The engine
// launch derives QUORVEL_NETWORK_REGION from it.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::shell::sourceorder {

enum class Source { Mirror, Github };

std::array<Source, 2> system_source_order(std::string_view time_zone, const std::vector<std::string>& languages);
// The system's IANA time zone: TZ, else /etc/timezone, else the target of
// /etc/localtime below a zoneinfo folder; empty when none is found.
std::string system_time_zone();

}  // namespace quorvel::shell::sourceorder
