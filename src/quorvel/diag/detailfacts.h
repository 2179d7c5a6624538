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
// The network overview names the two hosts a name check is about (the
// diagnostics service's and the code host's) but looks none of them up:
// the report is prepared before the user clicks Send, and nothing leaves
// the machine before that, not even a name lookup. Each host is listed as
// not checked, so the bytes sent are the bytes the dialog showed. The
// lookups are made when they help: when a Send fails for the network,
// network_check looks both hosts up (the send's failure shows it to the
// user). resolve_host is the one name lookup (its own thread, at most one
// per host at a time).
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
// With the hosts a name check is about (dns_hosts() in a bundle), each
// listed as not checked; nothing is looked up.
Item collect_network(const Scrubber& scrub, const std::vector<std::string>& hosts);

// The two hosts of the name check: the diagnostics service's built-in
// host and the public code host's (never an endpoint a test or a setting
// put in their place).
std::vector<std::string> dns_hosts();
// The fact of a host that was not looked up.
Json unchecked_host(const std::string& host);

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
// The name check after a send failed for the network: {"dns": the fact of
// each of dns_hosts(), looked up one after the other}.
Json network_check();

}  // namespace quorvel::detailfacts
