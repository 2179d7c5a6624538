#include "quorvel/base/netpolicy.h"

#include "core/strutil.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

namespace quorvel::netpolicy {

const std::vector<std::string> ALLOWED_NETWORKS = {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16",
                                                   "100.64.0.0/10", "fc00::/7"};
const std::vector<std::string> METADATA_IPS = {
    "169.254.169.254", "169.254.170.2",     "169.254.169.123", "169.254.0.23",  "fd00:ec2::254",
    "fd20:ce::254",    "fd00:a9fe:a9fe::1", "100.100.100.200", "168.63.129.16", "192.0.0.192"};
const std::vector<std::string> METADATA_HOSTS = {"metadata", "instance-data", "metadata.google.internal",
                                                 "instance-data.ec2.internal", "metadata.tencentyun.com"};

namespace {

struct Network {
  IpAddress base;
  int prefix;
};

Network parse_network(const std::string& cidr) {
  auto slash = cidr.find('/');
  return Network{*parse_ip(cidr.substr(0, slash)), std::stoi(cidr.substr(slash + 1))};
}

bool in_network(const IpAddress& ip, const Network& net) {
  if (ip.v6 != net.base.v6) return false;
  int bits = net.prefix;
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((ip.bytes[i] & mask) != (net.base.bytes[i] & mask)) return false;
  }
  return true;
}

const std::vector<Network>& allowed_networks() {
  static const std::vector<Network> nets = [] {
    std::vector<Network> v;
    for (const auto& c : ALLOWED_NETWORKS) v.push_back(parse_network(c));
    return v;
  }();
  return nets;
}

const std::vector<IpAddress>& metadata_ips() {
  static const std::vector<IpAddress> ips = [] {
    std::vector<IpAddress> v;
    for (const auto& s : METADATA_IPS) v.push_back(*parse_ip(s));
    return v;
  }();
  return ips;
}

// ::ffff:a.b.c.d is judged as a.b.c.d.
IpAddress unmapped(const IpAddress& ip) {
  if (!ip.v6) return ip;
  for (int i = 0; i < 10; ++i)
    if (ip.bytes[i] != 0) return ip;
  if (ip.bytes[10] != 0xff || ip.bytes[11] != 0xff) return ip;
  IpAddress v4;
  std::copy(ip.bytes.begin() + 12, ip.bytes.end(), v4.bytes.begin());
  return v4;
}

bool is_metadata_host(const std::string& normalised) {
  return core::contains(METADATA_HOSTS, normalised);
}

std::mutex g_mutex;
Resolver g_resolver;  // guarded by g_mutex; empty means resolve_host
struct CacheEntry {
  double taken;
  std::optional<std::vector<std::string>> verdict;
};
std::map<std::string, CacheEntry> g_cache;

std::vector<std::string> resolve_with_current(const std::string& host) {
  Resolver r;
  {
    std::lock_guard<std::mutex> g(g_mutex);
    r = g_resolver;
  }
  return r ? r(host) : resolve_host(host);
}

std::string url_part(CURLU* u, CURLUPart part, bool* present) {
  char* out = nullptr;
  CURLUcode rc = curl_url_get(u, part, &out, 0);
  *present = rc == CURLUE_OK && out != nullptr;
  std::string s = *present ? std::string(out) : std::string();
  if (out) curl_free(out);
  return s;
}

std::string bracketed(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

}  // namespace

std::optional<IpAddress> parse_ip(std::string_view text) {
  std::string s(text);
  IpAddress ip;
  if (s.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) return ip;
    return std::nullopt;
  }
  ip.v6 = true;
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) return ip;
  return std::nullopt;
}

std::string ip_text(const IpAddress& ip) {
  char buf[INET6_ADDRSTRLEN] = {0};
  inet_ntop(ip.v6 ? AF_INET6 : AF_INET, ip.bytes.data(), buf, sizeof buf);
  return buf;
}

bool ip_allowed(const IpAddress& address) {
  IpAddress ip = unmapped(address);
  for (const auto& m : metadata_ips())
    if (m == ip) return false;
  if (!ip.v6 && ip.bytes[0] == 127 && ip.bytes[1] == 0 && ip.bytes[2] == 0 && ip.bytes[3] == 1) return true;
  if (ip.v6) {
    bool loop = ip.bytes[15] == 1;
    for (int i = 0; i < 15 && loop; ++i) loop = ip.bytes[i] == 0;
    if (loop) return true;
  }
  for (const auto& n : allowed_networks())
    if (in_network(ip, n)) return true;
  return false;
}

std::string normalise_host(std::string_view host) {
  std::string h = core::to_lower_ascii(core::trim(host));
  while (!h.empty() && h.back() == '.') h.pop_back();
  return h;
}

std::vector<std::string> resolve_host(const std::string& host) {
  // A host the resolver cannot take as it is (controls, blanks, non-ASCII
  // bytes) resolves to nothing: the policy fails closed.
  if (host.empty()) return {};
  for (unsigned char c : host)
    if (c <= 0x20 || c >= 0x7f) return {};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return {};
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
  std::vector<std::string> v4, v6;
  for (addrinfo* a = res; a; a = a->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {0};
    if (a->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, buf, sizeof buf);
      if (!core::contains(v4, buf)) v4.push_back(buf);
    } else if (a->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, buf, sizeof buf);
      std::string s(buf);
      s = s.substr(0, s.find('%'));
      if (!core::contains(v6, s)) v6.push_back(s);
    }
  }
  v4.insert(v4.end(), v6.begin(), v6.end());
  return v4;
}

void set_resolver_for_tests(Resolver resolver) {
  std::lock_guard<std::mutex> g(g_mutex);
  g_resolver = std::move(resolver);
}

std::optional<std::vector<std::string>> fresh_verdict(std::string_view raw) {
  std::string host = normalise_host(raw);
  if (host.empty() || is_metadata_host(host)) return std::nullopt;
  if (host == "localhost") return std::vector<std::string>{"127.0.0.1"};
  if (auto ip = parse_ip(host)) {
    if (ip_allowed(*ip)) return std::vector<std::string>{host};
    return std::nullopt;
  }
  std::vector<std::string> addrs = resolve_with_current(host);
  if (addrs.empty()) return std::nullopt;
  for (const auto& a : addrs) {
    auto ip = parse_ip(a);
    if (!ip || !ip_allowed(*ip)) return std::nullopt;
  }
  return addrs;
}

bool plain_http_allowed(std::string_view raw) {
  std::string host = normalise_host(raw);
  if (host.empty()) return false;
  if (host == "localhost") return true;
  if (is_metadata_host(host)) return false;
  if (auto ip = parse_ip(host)) return ip_allowed(*ip);
  double now = core::monotonic_seconds();
  {
    std::lock_guard<std::mutex> g(g_mutex);
    auto it = g_cache.find(host);
    if (it != g_cache.end() && now - it->second.taken < VERDICT_TTL_S) return it->second.verdict.has_value();
  }
  auto verdict = fresh_verdict(host);
  std::lock_guard<std::mutex> g(g_mutex);
  g_cache[host] = CacheEntry{now, verdict};
  return verdict.has_value();
}

void clear_cache() {
  std::lock_guard<std::mutex> g(g_mutex);
  g_cache.clear();
}

std::optional<UrlParts> split_url(std::string_view url) {
  if (url.find('\0') != std::string_view::npos) return std::nullopt;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return std::nullopt;
  std::string text(url);
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) !=
      CURLUE_OK)
    return std::nullopt;
  UrlParts p;
  bool present = false;
  p.scheme = core::to_lower_ascii(url_part(u.get(), CURLUPART_SCHEME, &present));
  std::string host = url_part(u.get(), CURLUPART_HOST, &present);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  p.host = core::to_lower_ascii(host);
  std::string port = url_part(u.get(), CURLUPART_PORT, &present);
  if (present) {
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    int n = std::stoi(port);
    if (n > 65535) return std::nullopt;
    p.port = n;
  }
  p.path = url_part(u.get(), CURLUPART_PATH, &present);
  std::string q = url_part(u.get(), CURLUPART_QUERY, &present);
  if (present && !q.empty()) p.query = q;
  std::string f = url_part(u.get(), CURLUPART_FRAGMENT, &present);
  if (present && !f.empty()) p.fragment = f;
  url_part(u.get(), CURLUPART_USER, &present);
  p.has_user = present;
  url_part(u.get(), CURLUPART_PASSWORD, &present);
  p.has_password = present;
  return p;
}

bool is_insecure_lan(std::string_view base_url) {
  auto p = split_url(base_url);
  if (!p || p->scheme != "http" || p->host.empty() || !plain_http_allowed(p->host)) return false;
  std::string h = normalise_host(p->host);
  return h != "127.0.0.1" && h != "::1" && h != "localhost";
}

namespace {

struct Pin {
  UrlParts parts;
  std::string address;
  std::string host_header;
};

Pin pin(const std::string& url) {
  auto p = split_url(url);
  if (!p || p->scheme != "http") throw PlainHttpRefused();
  auto verdict = fresh_verdict(p->host);
  if (!verdict || verdict->empty()) throw PlainHttpRefused();
  Pin out{*p, verdict->front(), bracketed(p->host)};
  if (p->port) out.host_header += ":" + std::to_string(*p->port);
  return out;
}

}  // namespace

std::pair<std::string, std::string> pin_url(const std::string& url) {
  Pin p = pin(url);
  std::string netloc = bracketed(p.address);
  if (p.parts.port) netloc += ":" + std::to_string(*p.parts.port);
  std::string out = "http://" + netloc + p.parts.path;
  if (p.parts.query) out += "?" + *p.parts.query;
  if (p.parts.fragment) out += "#" + *p.parts.fragment;
  return {out, p.host_header};
}

PinnedConnection pinned_connection(const std::string& url, long timeout_ms) {
  Pin p = pin(url);
  PinnedConnection c;
  c.address = p.address;
  c.port = p.parts.port.value_or(80);
  c.host_header = p.host_header;
  c.request.url = url;
  c.request.timeout_ms = timeout_ms;
  c.request.no_proxy = true;
  c.request.follow_redirects = false;
  c.request.headers.push_back({"Host", c.host_header});
  // The connection goes to the checked address and nowhere else: libcurl
  // takes it from this entry and never asks the resolver for the name.
  // The name is entered as the URL gives it and without trailing dots, the
  // form libcurl looks up.
  if (!parse_ip(p.parts.host)) {
    std::string name = p.parts.host;
    const std::string tail = ":" + std::to_string(c.port) + ":" + bracketed(p.address);
    c.request.resolve.push_back(name + tail);
    while (!name.empty() && name.back() == '.') name.pop_back();
    if (name != p.parts.host && !name.empty()) c.request.resolve.push_back(name + tail);
  }
  return c;
}

}  // namespace quorvel::netpolicy
