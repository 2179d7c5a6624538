// The network region of this machine as the desktop shell reports it: the
// engine's one reading of QUORVEL_NETWORK_REGION. Download orders and
// service addresses that differ in mainland China ask it.
#pragma once

#include <optional>
#include <string>

namespace quorvel::netregion {

// Mainland China when QUORVEL_NETWORK_REGION, trimmed and in any letter
// case, is "cn", or when the given user-interface locale is exactly
// "zh-CN" (the value "global" does not override such a locale).
bool region_is_cn(const std::optional<std::string>& locale = std::nullopt);

}  // namespace quorvel::netregion
