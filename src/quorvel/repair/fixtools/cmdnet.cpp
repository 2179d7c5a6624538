#include "quorvel/repair/fixtools/cmdnet.h"

#include "core/hashing.h"
#include "core/makefolders.h"
#include "core/portrelay.h"
#include "core/strutil.h"
#include "core/urlencode.h"
#include "quorvel/deprepair/piprunner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

namespace quorvel::fixtools::cmdnet {

namespace {

using namespace std::chrono_literals;

constexpr size_t HEAD_MAX = 65536;
constexpr int HEAD_WAIT_MS = 30000;
constexpr int CONNECT_WAIT_MS = 30000;
constexpr int CONNECTIONS_MAX = 64;

std::string lower(std::string s) { return core::to_lower_ascii(std::move(s)); }

// host[:port] with an IPv6 address in brackets; nothing for a malformed one.
std::optional<Endpoint> parse_authority(const std::string& authority, int default_port) {
  Endpoint e;
  e.port = default_port;
  std::string rest = authority;
  const auto at = rest.rfind('@');
  if (at != std::string::npos) rest = rest.substr(at + 1);
  std::string port;
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string::npos) return std::nullopt;
    e.host = rest.substr(1, close - 1);
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':') return std::nullopt;
      port = rest.substr(close + 2);
    }
  } else {
    const auto colon = rest.rfind(':');
    e.host = rest.substr(0, colon);
    if (colon != std::string::npos) port = rest.substr(colon + 1);
  }
  if (!port.empty()) {
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    e.port = std::stoi(port);
  }
  e.host = lower(e.host);
  if (e.host.empty() || e.port <= 0 || e.port > 65535) return std::nullopt;
  return e;
}

struct Url {
  std::string scheme;
  std::string authority;  // with any user part
  std::string path;       // from the first `/` (or `/`)
};

std::optional<Url> parse_url(const std::string& text) {
  const auto sep = text.find("://");
  if (sep == std::string::npos) return std::nullopt;
  Url u;
  u.scheme = lower(text.substr(0, sep));
  const auto start = sep + 3;
  const auto slash = text.find_first_of("/?#", start);
  u.authority = text.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
  u.path = slash == std::string::npos ? "/" : text.substr(slash);
  if (!u.path.empty() && u.path.front() != '/') u.path = "/" + u.path;
  return u;
}

int default_port(const std::string& scheme) { return scheme == "https" ? 443 : 80; }

// A proxy setting (`http://user:pass@host:port`, or `host:port`).
std::optional<Upstream> upstream_of(const std::string& value) {
  std::string v = core::trim(value);
  if (v.empty()) return std::nullopt;
  if (v.find("://") == std::string::npos) v = "http://" + v;
  const auto u = parse_url(v);
  if (!u || u->scheme != "http") return std::nullopt;
  const auto e = parse_authority(u->authority, 80);
  if (!e) return std::nullopt;
  Upstream up{e->host, e->port, ""};
  const auto at = u->authority.rfind('@');
  if (at != std::string::npos)
    up.authorization = "Basic " + core::base64_encode(core::percent_decode(u->authority.substr(0, at)));
  return up;
}

std::optional<std::string> env_value(const core::Environment& env, const char* lower_name, const char* upper_name) {
  for (const char* k : {lower_name, upper_name}) {
    const auto it = env.find(k);
    if (it != env.end() && !core::trim(it->second).empty()) return it->second;
  }
  return std::nullopt;
}

bool bypasses_upstream(const Policy& p, const std::string& host) {
  for (const auto& entry : p.no_proxy) {
    if (entry == "*") return true;
    std::string e = entry;
    if (!e.empty() && e.front() == '.') e.erase(0, 1);
    if (host == e || (host.size() > e.size() && core::ends_with(host, "." + e))) return true;
  }
  return false;
}

std::vector<sockaddr_storage> resolve(const std::string& host, int port) {
  std::vector<sockaddr_storage> out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    sockaddr_storage s{};
    std::memcpy(&s, a->ai_addr, a->ai_addrlen);
    out.push_back(s);
  }
  ::freeaddrinfo(res);
  return out;
}

bool same_address(const sockaddr* a, const sockaddr* b) {
  if (a->sa_family != b->sa_family) return false;
  if (a->sa_family == AF_INET)
    return reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in*>(b)->sin_addr.s_addr;
  if (a->sa_family == AF_INET6)
    return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr,
                       &reinterpret_cast<const sockaddr_in6*>(b)->sin6_addr, sizeof(in6_addr)) == 0;
  return false;
}

bool local_v4(uint32_t host_order) {
  const uint32_t a = host_order;
  return (a >> 24) == 127 || (a >> 24) == 0 || (a >> 16) == 0xA9FE /* 169.254/16 */ || (a >> 28) == 0xE /* multicast */ ||
         a == 0xFFFFFFFFu;
}

bool interface_address(const sockaddr* address) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* i = list; i && !found; i = i->ifa_next)
    if (i->ifa_addr) {
      if (address->sa_family == AF_INET6 && i->ifa_addr->sa_family == AF_INET) {
        // A mapped address names the interface's IPv4 one.
        const auto* six = reinterpret_cast<const sockaddr_in6*>(address);
        if (IN6_IS_ADDR_V4MAPPED(&six->sin6_addr)) {
          uint32_t v4;
          std::memcpy(&v4, six->sin6_addr.s6_addr + 12, 4);
          found = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr == v4;
        }
      } else {
        found = same_address(address, i->ifa_addr);
      }
    }
  ::freeifaddrs(list);
  return found;
}

int connect_to(const sockaddr_storage& address, int stop) {
  const socklen_t len = address.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), len) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  pollfd p[2] = {{fd, POLLOUT, 0}, {stop, POLLIN, 0}};
  int r;
  do {
    r = ::poll(p, 2, CONNECT_WAIT_MS);
  } while (r < 0 && errno == EINTR);
  int err = 0;
  socklen_t el = sizeof err;
  if (r <= 0 || p[1].revents || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) != 0 || err != 0) {
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

int connect_host(const std::string& host, int port, int stop) {
  for (const auto& a : resolve(host, port))
    if (const int fd = connect_to(a, stop); fd >= 0) return fd;
  return -1;
}

bool send_text(int fd, const std::string& text) { return core::portrelay::send_all(fd, text.data(), text.size()); }

// Reads up to the end of a message head; `rest` keeps what came after it.
bool read_head(int fd, int stop, std::string& head, std::string& rest) {
  std::string buf;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(HEAD_WAIT_MS);
  char chunk[8192];
  while (buf.size() < HEAD_MAX) {
    const auto end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      head = buf.substr(0, end + 4);
      rest = buf.substr(end + 4);
      return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
    const int r = ::poll(p, 2, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0 || p[1].revents) return false;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
  }
  return false;
}

std::string answer(int code, const std::string& reason, const std::string& text) {
  return "HTTP/1.1 " + std::to_string(code) + " " + reason +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
         std::to_string(text.size()) + "\r\n\r\n" + text;
}

// The head's header lines without the proxy's own and the connection's,
// with `Connection: close` (one request per connection) and `extra`.
std::string forwarded_headers(const std::vector<std::string>& lines, const std::string& extra) {
  std::string out;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    if (l.empty()) continue;
    const std::string name = lower(core::trim(l.substr(0, l.find(':'))));
    if (name == "proxy-connection" || name == "proxy-authorization" || name == "connection" || name == "keep-alive")
      continue;
    out += l + "\r\n";
  }
  return out + extra + "Connection: close\r\n\r\n";
}

std::vector<std::string> head_lines(const std::string& head) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < head.size()) {
    const auto end = head.find("\r\n", start);
    if (end == std::string::npos) break;
    lines.push_back(head.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

}  // namespace

struct Egress::State {
  Policy policy;
  int listener = -1;
  int stop[2] = {-1, -1};
  std::atomic<int> active{0};
  ~State() {
    for (int fd : {listener, stop[0], stop[1]})
      if (fd >= 0) ::close(fd);
  }
};

namespace {

void serve(const std::shared_ptr<Egress::State>& st, int client) {
  const int stop = st->stop[0];
  std::string head, rest;
  if (!read_head(client, stop, head, rest)) return;
  const auto lines = head_lines(head);
  if (lines.empty()) return;
  const auto& request = lines[0];
  const auto sp1 = request.find(' '), sp2 = request.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) {
    send_text(client, answer(400, "Bad Request", "The request could not be read.\n"));
    return;
  }
  const std::string method = request.substr(0, sp1), target = request.substr(sp1 + 1, sp2 - sp1 - 1),
                    version = request.substr(sp2 + 1);
  const bool tunnel = method == "CONNECT";
  std::optional<Endpoint> to;
  std::optional<Url> url;
  if (tunnel) {
    to = parse_authority(target, 443);
  } else if ((url = parse_url(target)) && url->scheme == "http") {
    to = parse_authority(url->authority, 80);
  }
  if (!to) {
    send_text(client, answer(400, "Bad Request", "Only CONNECT and plain http:// requests pass this proxy.\n"));
    return;
  }
  const Decision d = decide(st->policy, to->host, to->port, tunnel);
  if (!d.refused.empty()) {
    send_text(client, answer(403, "Forbidden", d.refused + "\n"));
    return;
  }
  const std::string shown = to->host + ":" + std::to_string(to->port);
  int up = -1;
  const std::optional<Upstream>& via = tunnel ? st->policy.https_upstream : st->policy.http_upstream;
  if (d.upstream) {
    up = connect_host(via->host, via->port, stop);
  } else {
    for (const auto& a : d.addresses)
      if ((up = connect_to(a, stop)) >= 0) break;
  }
  if (up < 0) {
    send_text(client, answer(502, "Bad Gateway", "Could not connect to " + shown + ".\n"));
    return;
  }
  const std::string auth = d.upstream && !via->authorization.empty()
                               ? "Proxy-Authorization: " + via->authorization + "\r\n"
                               : std::string();
  const std::string authority = to->host.find(':') != std::string::npos ? "[" + to->host + "]:" + std::to_string(to->port)
                                                                        : shown;
  bool ok = true;
  if (tunnel && d.upstream) {
    std::string uhead, urest;
    ok = send_text(up, "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n" + auth + "\r\n") &&
         read_head(up, stop, uhead, urest);
    const bool accepted = ok && uhead.size() > 12 && uhead[9] == '2';
    if (!accepted) {
      send_text(client, answer(502, "Bad Gateway", "The proxy did not connect to " + shown + ".\n"));
      ok = false;
    } else {
      ok = send_text(client, "HTTP/1.1 200 Connection established\r\n\r\n") && send_text(client, urest);
    }
  } else if (tunnel) {
    ok = send_text(client, "HTTP/1.1 200 Connection established\r\n\r\n");
  } else {
    const std::string line = d.upstream ? method + " " + target + " " + version : method + " " + url->path + " " + version;
    ok = send_text(up, line + "\r\n" + forwarded_headers(lines, auth));
  }
  if (ok && !rest.empty()) ok = send_text(up, rest);
  if (ok) core::portrelay::pump(client, up, stop);
  ::close(up);
}

}  // namespace

std::vector<Endpoint> endpoints_of(const std::vector<std::string>& urls) {
  std::vector<Endpoint> out;
  for (const auto& text : urls) {
    const auto u = parse_url(core::trim(text));
    if (!u || (u->scheme != "http" && u->scheme != "https")) continue;
    const auto e = parse_authority(u->authority, default_port(u->scheme));
    if (!e) continue;
    if (std::none_of(out.begin(), out.end(), [&](const Endpoint& o) { return o.host == e->host && o.port == e->port; }))
      out.push_back(*e);
  }
  return out;
}

Policy policy_for(const std::vector<Endpoint>& allowed, const std::optional<core::Environment>& env) {
  const core::Environment e = env ? *env : core::current_environment();
  Policy p;
  p.local_allowed = allowed;
  const auto all = env_value(e, "all_proxy", "ALL_PROXY");
  if (auto v = env_value(e, "http_proxy", "HTTP_PROXY")) p.http_upstream = upstream_of(*v);
  else if (all) p.http_upstream = upstream_of(*all);
  if (auto v = env_value(e, "https_proxy", "HTTPS_PROXY")) p.https_upstream = upstream_of(*v);
  else if (all) p.https_upstream = upstream_of(*all);
  if (auto v = env_value(e, "no_proxy", "NO_PROXY"))
    for (auto& part : core::split(*v, ',')) {
      std::string h = lower(core::trim(part));
      if (const auto colon = h.rfind(':'); colon != std::string::npos && h.find(']') == std::string::npos &&
                                          std::count(h.begin(), h.end(), ':') == 1)
        h = h.substr(0, colon);
      if (!h.empty()) p.no_proxy.push_back(h);
    }
  return p;
}

std::vector<std::string> package_index_urls(const std::vector<std::string>& pythons) {
  std::vector<std::string> urls;
  auto words = [&](const std::string& text) {
    for (const auto& w : core::split_unicode_space(text)) urls.push_back(w);
  };
  for (const char* k : {"PIP_INDEX_URL", "PIP_EXTRA_INDEX_URL", "PIP_FIND_LINKS"})
    if (auto v = core::env_nonempty(k)) words(*v);
  for (const auto& python : pythons) {
    try {
      if (const auto o = piprunner::pip_install_options(python)) {
        urls.push_back(o->index_url);
        urls.insert(urls.end(), o->extra_index_urls.begin(), o->extra_index_urls.end());
        urls.insert(urls.end(), o->find_links.begin(), o->find_links.end());
      }
    } catch (...) {
    }
  }
  urls.push_back(piprunner::pypi_default_index());
  urls.push_back(piprunner::pypi_mirror_url());
  return urls;
}

bool local_address(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    if (local_v4(ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr))) return true;
  } else if (address->sa_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_UNSPECIFIED(&a) || IN6_IS_ADDR_LINKLOCAL(&a) ||
        IN6_IS_ADDR_MULTICAST(&a))
      return true;
    if (IN6_IS_ADDR_V4MAPPED(&a) || IN6_IS_ADDR_V4COMPAT(&a)) {
      uint32_t v4;
      std::memcpy(&v4, a.s6_addr + 12, 4);
      if (local_v4(ntohl(v4))) return true;
    }
  } else {
    return true;
  }
  return interface_address(address);
}

Decision decide(const Policy& policy, const std::string& host, int port, bool tunnel) {
  Decision d;
  const std::string h = lower(host);
  const auto addresses = resolve(h, port);
  auto allowed = [&](const sockaddr_storage& a) {
    for (const auto& e : policy.local_allowed) {
      if (e.port != port) continue;
      if (e.host == h) return true;
      for (const auto& b : resolve(e.host, e.port))
        if (same_address(reinterpret_cast<const sockaddr*>(&a), reinterpret_cast<const sockaddr*>(&b))) return true;
    }
    return false;
  };
  bool any_local = false;
  for (const auto& a : addresses) {
    if (local_address(reinterpret_cast<const sockaddr*>(&a)) && !allowed(a)) {
      any_local = true;
      continue;
    }
    d.addresses.push_back(a);
  }
  const std::string shown = (h.find(':') != std::string::npos ? "[" + h + "]" : h) + ":" + std::to_string(port);
  const auto refuse = [&] {
    d.addresses.clear();
    d.refused = "Quorvel's sandbox keeps commands away from the services of this computer, and " + shown +
                " is one of them. Only the internet and the package indexes set up for pip can be reached.";
    return d;
  };
  // A name this computer resolves to itself is refused whichever way it
  // would go; one it cannot resolve may be the user's proxy's to resolve.
  if (any_local && d.addresses.empty()) return refuse();
  const bool allowed_here = std::any_of(d.addresses.begin(), d.addresses.end(), [&](const sockaddr_storage& a) {
    return local_address(reinterpret_cast<const sockaddr*>(&a));
  });
  const auto& via = tunnel ? policy.https_upstream : policy.http_upstream;
  if (via && !allowed_here && !bypasses_upstream(policy, h)) {
    d.addresses.clear();
    d.upstream = true;
    return d;
  }
  if (d.addresses.empty()) d.refused = "Quorvel's sandbox could not find the address of " + shown + ".";
  return d;
}

Egress::Egress(const fs::path& dir, Policy policy) : state_(std::make_shared<State>()) {
  state_->policy = std::move(policy);
  std::error_code ec;
  core::makefolders::make(dir, ec);
  if (ec) throw std::system_error(ec, "proxy folder");
  ::chmod(dir.c_str(), 0700);
  socket_ = dir / SOCKET_NAME;
  fs::remove(socket_, ec);
  if (::pipe2(state_->stop, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  sockaddr_un addr;
  socklen_t len = 0;
  int dir_fd = -1;
  if (!core::portrelay::unix_address(socket_.string(), addr, len, dir_fd))
    throw std::system_error(ENAMETOOLONG, std::generic_category(), "proxy socket");
  state_->listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool bound = state_->listener >= 0 && ::bind(state_->listener, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
                     ::listen(state_->listener, 64) == 0;
  const int e = errno;
  if (dir_fd >= 0) ::close(dir_fd);
  if (!bound) throw std::system_error(e, std::generic_category(), "proxy socket");
  auto st = state_;
  accept_ = std::thread([st] {
    while (true) {
      pollfd p[2] = {{st->listener, POLLIN, 0}, {st->stop[0], POLLIN, 0}};
      const int r = ::poll(p, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || p[1].revents) return;
      const int client = ::accept4(st->listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      if (st->active.load() >= CONNECTIONS_MAX) {
        ::close(client);
        continue;
      }
      ++st->active;
      // Each connection holds the state; the last one closes it.
      std::thread([st, client] {
        try {
          serve(st, client);
        } catch (...) {
        }
        ::close(client);
        --st->active;
      }).detach();
    }
  });
}

Egress::~Egress() {
  const char c = 'x';
  ssize_t w = ::write(state_->stop[1], &c, 1);
  (void)w;
  if (accept_.joinable()) accept_.join();
  ::close(state_->listener);
  state_->listener = -1;
  std::error_code ec;
  fs::remove(socket_, ec);
}

core::Environment proxy_env() {
  const std::string relay = "http://127.0.0.1:" + std::to_string(RELAY_PORT);
  core::Environment env;
  for (const char* k : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "PIP_PROXY"})
    env[k] = relay;
  env["no_proxy"] = "";
  env["NO_PROXY"] = "";
  return env;
}

}  // namespace quorvel::fixtools::cmdnet
