// Six collectors of a problem report's default detail files that write
// small documents of facts: the style changes of the panels being edited
// with their baked baselines (detail-overrides.zip), the shell and install
// facts (detail-shell.json), the storage facts (detail-storage.json), the
// front end's console ring (detail-frontend-console.json), the display
// facts (detail-display.json) and a network overview
// (detail-network.json: proxies, name resolution, time zone). Four pass on
// the validated front-end detail; the others read the machine. Every
// document is scrubbed structurally.
//
// Names are looked up only for the hosts of the endpoints in use (a
// loopback endpoint looks up a loopback name), and none while sending is
// off; each lookup runs on its own thread, at most one per host at a time.
#pragma once

#include "quorvel/diag/detailforms.h"

#include <optional>
#include <string>
#include <vector>

namespace quorvel::detailfacts {

using core::Json;
using detailforms::Item;
using detailforms::Scrubber;
namespace fs = std::filesystem;

constexpr size_t MAX_OVERRIDE_PANELS = 3;
constexpr double DNS_TIMEOUT_S = 2.0;

// `frontend` is the validated front-end detail map; `baked` the project's
// write-back baselines (stem -> entry).
std::vector<Item> collect_overrides(const Scrubber& scrub, const Json& frontend, const Json& baked);
Item collect_shell(const Scrubber& scrub, const Json& frontend);
Item collect_storage(const Scrubber& scrub, const std::optional<fs::path>& project_dir);
Item collect_console(const Scrubber& scrub, const Json& frontend);
Item collect_display(const Scrubber& scrub, const Json& frontend);
// With the hosts to look up (lookup_hosts() in a bundle).
Item collect_network(const Scrubber& scrub, const std::vector<std::string>& hosts);

// The hosts of the maker's endpoints in use: the diagnostics service's
// and the contact routes'; none while sending problem reports is off.
std::vector<std::string> lookup_hosts();

// The pieces, for their callers and tests.
std::string release_channel(const std::string& version);
std::vector<std::string> sync_providers(const std::string& path);
// A proxy value with scheme, host (lower case), port and path only, or
// "<redacted>" when it has no host or does not parse.
std::string strip_proxy_userinfo(const std::string& value);
// The proxy facts of an environment (name=value pairs).
Json proxy_facts(const std::vector<std::pair<std::string, std::string>>& environment);
// One name-resolution fact.
Json resolve_host(const std::string& host, double timeout_s = DNS_TIMEOUT_S);

}  // namespace quorvel::detailfacts
