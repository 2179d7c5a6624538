// The engine's own update check and self-upgrade, for runs without the
// desktop shell: asks the public code host's release feed for the latest
// release (at most once a day unless asked now), caches the answer in the
// `updates` configuration section, and upgrades with the package installer
// that fits the way the engine was installed. A source checkout is never
// upgraded. In desktop mode the caller keeps all of this off.
#pragma once

#include "core/json.h"

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::updater {

using core::Json;

constexpr long long CHECK_INTERVAL_S = 86400;
constexpr long NETWORK_TIMEOUT_S = 6;
constexpr long UPGRADE_TIMEOUT_S = 600;
constexpr size_t NOTES_MAX_CHARS = 4000;
constexpr size_t UPGRADE_LOG_MAX_CHARS = 8000;

// A version read as (major, minor, patch, release flag, rest); numbers are
// kept as digit texts without leading zeros and compare by value.
struct Version {
  std::string major, minor, patch;
  int release = 0;  // 1 for a release, 0 for anything with a rest
  std::string rest;
  std::strong_ordering operator<=>(const Version& other) const;
  bool operator==(const Version& other) const = default;
};

Version parse_version(std::string_view text);
bool is_newer(std::string_view latest, std::string_view current);


// The upgrade command for the latest release (or none known), as program
// and arguments; nothing for a source checkout.
std::optional<std::vector<std::string>> upgrade_command(const std::optional<Json>& release);

// {auto_check, auto_download, last_check_ms, last_result} with defaults.
Json settings();
// Merges the patch into the `updates` section (null values drop keys) and
// gives the settings afterwards.
Json set_settings(const Json& patch);

// The check answer; `force` for the user's explicit "check now". Unforced,
// it answers from the cache while automatic checks are off (the setting, or
// QUORVEL_NO_UPDATE_CHECK) or the cache is fresh. Never throws for a failed
// fetch: that is an answer with `update_check_failed`.
Json check(bool force);

// Starts the unforced start-up check on its own thread unless
// QUORVEL_NO_UPDATE_CHECK is set or automatic checks are off; gives whether
// it started one. Never fails the caller.
bool check_in_background();

// Runs the upgrade: {ok, command, restart_required, log}.
Json apply_upgrade();

// Tests only: another release feed address, and another installation
// (method and interpreter) than this process's own. Nothing restores.
void set_feed_url_for_testing(const std::optional<std::string>& url);
void set_installation_for_testing(const std::optional<std::string>& method,
                                  const std::optional<std::string>& python = std::nullopt);

}  // namespace quorvel::updater
