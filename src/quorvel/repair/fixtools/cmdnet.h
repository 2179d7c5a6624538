// The network of a command in the hardened bubblewrap sandbox. The sandbox
// has a network namespace of its own, so nothing that listens on this
// computer is reachable from inside: no abstract Unix socket (an X server,
// a session bus on an abstract address) and no service on its loopback.
// The command's programs reach the network through their proxy setting:
// the relay inside (`core/portrelay`) carries each connection to `Egress`,
// an HTTP proxy of the engine's (CONNECT and plain requests), which
// connects for them, through the user's own proxy when the engine has one.
// Where a connection may go is decided by what the address it resolves to
// is: anywhere but this computer itself (loopback, an unspecified,
// link-local or multicast address, an address of one of its interfaces),
// where only the package indexes that pip is configured with may be
// reached.
#pragma once

#include "core/process.h"
#include "quorvel/repair/fixtools/base.h"

#include <sys/socket.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::fixtools::cmdnet {

namespace fs = std::filesystem;

// The relay's port inside the sandbox, the folder where the proxy's socket
// is seen there, and the socket's name.
inline constexpr int RELAY_PORT = 3128;
inline constexpr const char* SANDBOX_DIR = "/run/quorvel-net";
inline constexpr const char* SOCKET_NAME = "proxy.sock";

struct Endpoint {
  std::string host;  // as the address names it, lower case, without brackets
  int port = 0;
};
// The user's proxy for one kind of request: where it listens and the
// Proxy-Authorization value its address carries (empty for none).
struct Upstream {
  std::string host;
  int port = 0;
  std::string authorization;
};

struct Policy {
  // The endpoints on this computer that stay reachable (package indexes).
  std::vector<Endpoint> local_allowed;
  std::optional<Upstream> http_upstream, https_upstream;
  std::vector<std::string> no_proxy;  // hosts and domains that bypass the upstream
};

// The host and port of each http(s) address (a scheme's default port when
// none is written); other words are passed over.
std::vector<Endpoint> endpoints_of(const std::vector<std::string>& urls);
// The upstream proxies and their exceptions from an environment (the
// engine's by default), with the given endpoints allowed.
Policy policy_for(const std::vector<Endpoint>& allowed,
                  const std::optional<core::Environment>& env = std::nullopt);
// The package index addresses that pip would use for the given
// interpreters: the engine's environment, pip's own configuration as each
// interpreter's pip reads it, and the engine's index settings.
std::vector<std::string> package_index_urls(const std::vector<std::string>& pythons);

// Whether an address belongs to this computer or its link.
bool local_address(const sockaddr* address);

// Where a request for host:port goes: refused (with the reason shown to
// the command), to these addresses, or to the upstream proxy.
struct Decision {
  std::string refused;
  std::vector<sockaddr_storage> addresses;
  bool upstream = false;
};
Decision decide(const Policy& policy, const std::string& host, int port, bool tunnel);

class Egress {
 public:
  // Listens on <dir>/proxy.sock (the folder is made 0700); throws
  // std::system_error when it cannot.
  Egress(const fs::path& dir, Policy policy);
  // No new connection; every open one is closed.
  ~Egress();
  Egress(const Egress&) = delete;
  Egress& operator=(const Egress&) = delete;
  fs::path socket_path() const { return socket_; }
  // What the connections share (they may outlive the proxy by a moment).
  struct State;

 private:
  std::shared_ptr<State> state_;
  fs::path socket_;
  std::thread accept_;
};

// The variables that send every request of the command's programs to the
// relay (pip, conda, R, git and curl read them); none bypasses it.
core::Environment proxy_env();

}  // namespace quorvel::fixtools::cmdnet
