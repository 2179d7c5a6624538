// Where a request that carries a credential may go over plain http: only to
// this machine (127.0.0.1, ::1, localhost) or to a private network (a
// laboratory's own model server). Every https address passes untouched;
// certificate checking belongs to tlstrust. The connection itself always
// rests on a fresh resolution whose every address was checked, and goes to
// the checked address (a name that moved to a public address between the
// pre-check and the connection is refused then).
#pragma once

#include "quorvel/base/httpsclient.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::netpolicy {

// The networks that may receive plain http with credentials besides the
// two loopback addresses.
extern const std::vector<std::string> ALLOWED_NETWORKS;
// Cloud instance-metadata addresses and host names: always refused.
extern const std::vector<std::string> METADATA_IPS;
extern const std::vector<std::string> METADATA_HOSTS;
constexpr double VERDICT_TTL_S = 30.0;

// A parsed IPv4 or IPv6 address.
struct IpAddress {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};  // IPv4 in the first four
  bool operator==(const IpAddress&) const = default;
};
// An address literal (no brackets, no zone); nothing when it is none.
std::optional<IpAddress> parse_ip(std::string_view text);
// The address's usual text ("10.0.0.1", "fd12::1").
std::string ip_text(const IpAddress& ip);

// Whether the address may receive plain http with credentials.
bool ip_allowed(const IpAddress& ip);

// The host trimmed, lower-cased, trailing dots stripped.
std::string normalise_host(std::string_view host);

// The addresses the system resolver gives for a stream socket: zone
// suffixes cut, duplicates dropped, IPv4 before IPv6, the resolver's order
// kept within each family. Empty on any failure. The only name resolution
// of the engine.
std::vector<std::string> resolve_host(const std::string& host);

// The resolver behind the verdicts (resolve_host unless replaced; a test
// plays resolutions that cannot be made here). Empty restores resolve_host.
using Resolver = std::function<std::vector<std::string>(const std::string&)>;
void set_resolver_for_tests(Resolver resolver);

// A fresh verdict for a host: the allowed addresses (loopback and private
// only, in resolver order), or nothing when refused.
std::optional<std::vector<std::string>> fresh_verdict(std::string_view host);

// Whether the host (address literal or name) may receive plain http with
// credentials; names are answered from a cache of VERDICT_TTL_S seconds.
bool plain_http_allowed(std::string_view host);
void clear_cache();

// The parts of a URL, as split by libcurl's URL parser. `host` is
// lower-cased and without the brackets of an IPv6 literal.
struct UrlParts {
  std::string scheme;
  std::string host;
  std::optional<int> port;
  std::string path;
  std::optional<std::string> query;     // without the "?"
  std::optional<std::string> fragment;  // without the "#"
  bool has_user = false;
  bool has_password = false;
};
// Nothing when the text is no URL or its port is out of range.
std::optional<UrlParts> split_url(std::string_view url);

// A plain http address that is allowed now and is not loopback: the
// connection list marks it as unencrypted.
bool is_insecure_lan(std::string_view base_url);

// The refusal of pin_url and pinned_connection (an invalid value).
class PlainHttpRefused : public std::invalid_argument {
 public:
  PlainHttpRefused() : std::invalid_argument("plain http not allowed") {}
};

// For a plain http URL: the same URL with its host replaced by the first
// allowed address of a fresh resolution, and the URL's own host (with its
// port when it names one) for the Host header. Throws PlainHttpRefused.
std::pair<std::string, std::string> pin_url(const std::string& url);

// A plain http request to the first allowed address of a fresh resolution
// and the URL's port (80 when none): the request keeps the URL and sends
// the URL's own Host (already among its headers), never uses a proxy,
// never follows a redirect, and reaches that address only (libcurl's
// resolve entry). Throws PlainHttpRefused.
struct PinnedConnection {
  httpsclient::Request request;
  std::string host_header;
  std::string address;
  int port = 80;
};
PinnedConnection pinned_connection(const std::string& url, long timeout_ms);

}  // namespace quorvel::netpolicy
