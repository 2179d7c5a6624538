/*
 * Looks at the environment variable first and falls back to the caller's locale; an unset variable
 * counts as empty text.
 */
#include "quorvel/base/netregion.h"

#include "core/process.h"
#include "core/strutil.h"

namespace quorvel::netregion {

bool region_is_cn(const std::optional<std::string>& locale) {
  const std::string v = core::to_lower_ascii(core::trim(core::env_get("QUORVEL_NETWORK_REGION").value_or("")));
  if (v == "cn") return true;
  return locale && *locale == "zh-CN";
}

}  // namespace quorvel::netregion
