// Credential files of running engines in the data folder's `session`
// folder (a local API secret per browser-mode port, a scoped render-status
// token per desktop sidecar port), and the loopback client that every
// credential-bearing local request uses.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::credentials {

namespace fs = std::filesystem;

constexpr const char* AUTH_HEADER = "X-Quorvel-Auth";
constexpr const char* STATUS_SCOPE = "handoff_render_status";
constexpr double STALE_AGE_S = 2592000;
constexpr size_t RELAUNCH_MAX_RESPONSE_BYTES = 65536;
constexpr size_t MAX_STATUS_FILE_BYTES = 4096;

fs::path session_dir();
fs::path session_file_path(int port);
fs::path status_file_path(int port);

// Write the file (0600, in a 0700 folder); throw std::system_error.
fs::path publish_secret(int port, const std::string& secret);
fs::path publish_status_token(int port, const std::string& token);
void remove_secret(int port);
void remove_status_token(int port);

std::optional<std::string> read_secret(int port);
std::map<std::string, std::string> auth_headers(int port);
std::vector<std::pair<int, std::string>> status_credentials();

struct LoopbackResponse {
  int status = 0;
  std::string body;
  std::map<std::string, std::string> headers;
};
// One request to 127.0.0.1:port, never through a proxy, never following a
// redirect. GET without a payload, else POST. Throws std::runtime_error on
// connection or protocol failure.
LoopbackResponse loopback_request(int port, const std::string& path_query,
                                  const std::optional<std::string>& payload = std::nullopt,
                                  const std::map<std::string, std::string>& headers = {}, double timeout_s = 3.0,
                                  std::optional<size_t> max_bytes = std::nullopt);

std::optional<std::string> relaunch_nonce(int port, double timeout_s = 3.0);

// Deletes credential files older than the staleness age and status files
// whose owner is known dead.
void prune_stale();

}  // namespace quorvel::credentials
