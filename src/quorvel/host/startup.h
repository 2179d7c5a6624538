// Server start-up: parses the engine's options, runs the start-up steps
// in order, claims a loopback port and serves the HTTP application in
// browser mode (or hands the browser to an engine already serving).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quorvel::startup {

constexpr int DEFAULT_PORT = 5089;
constexpr int MAX_PORT = 65535;
constexpr int PORT_SEARCH_WIDTH = 20;
constexpr int CLAIM_ATTEMPTS = 3;
constexpr double REUSE_PROBE_TIMEOUT_S = 1.5;
constexpr double BROWSER_OPEN_DELAY_S = 0.8;

struct Options {
  std::optional<std::string> figures;
  int port = DEFAULT_PORT;
  bool no_browser = false;
  std::optional<std::string> open_stem;
  std::optional<std::string> open_pick;
  bool desktop_sidecar = false;
  bool insecure_no_auth = false;
};

// Parses the options; nothing on a malformed line (after printing usage
// and the error), or when help was printed (`exit_status` then says 0).
std::optional<Options> parse_options(const std::vector<std::string>& args, int& exit_status);

bool port_is_free(int port);
bool quorvel_is_serving(int port);
// The port to serve on, or nothing when this data folder's own engine
// already serves the preferred one: its credential file's secret is
// accepted there, and the one-time relaunch nonce it gave back goes to
// `nonce`. Any other server on the port (another user's engine, an engine
// of another data folder, a foreign program) gives the next free port.
std::optional<int> resolve_port(int preferred, int width = PORT_SEARCH_WIDTH, std::string* nonce = nullptr);
std::string landing_address(int port, const Options& o);

int main(const std::vector<std::string>& args);

}  // namespace quorvel::startup
