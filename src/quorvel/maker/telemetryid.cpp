/*
 * Reads the telemetry install id out of the configuration, passing the loaded `telemetry` section
 * through the validating reader, so a missing or malformed id becomes nothing.
 */
#include "quorvel/maker/telemetryid.h"

#include "quorvel/base/config.h"

namespace quorvel::telemetryid {

std::optional<std::string> from_settings(const core::Json& section) {
  if (!section.is_object()) return std::nullopt;
  auto it = section.find("install_id");
  if (it == section.end() || !it->is_string()) return std::nullopt;
  std::string id = it->get<std::string>();
  if (id.empty()) return std::nullopt;
  return id;
}

std::optional<std::string> current() {
  // A load that throws also counts as no id.
  try {
    core::Json cfg = config::load();
    auto it = cfg.find("telemetry");
    return it == cfg.end() ? std::nullopt : from_settings(*it);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace quorvel::telemetryid
