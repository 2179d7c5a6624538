// Session security: a one-time launch nonce redeemed for an HttpOnly,
// SameSite=Strict session cookie; Host and Origin checked on every request;
// the local API secret (browser mode) and the scoped status token.
#pragma once

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::http {

class App;
struct Request;

constexpr const char* COOKIE_NAME = "quorvel_session";
constexpr const char* BOOTSTRAP_PATH = "/api/session/bootstrap";
constexpr const char* LEGACY_BOOTSTRAP_PATH = "/api/desktop/bootstrap";
constexpr const char* RELAUNCH_PATH = "/api/session/relaunch";
constexpr const char* PING_PATH = "/api/session/ping";
constexpr const char* HANDOFF_STATUS_PATH = "/api/handoff/render-status";
constexpr const char* AUTH_HEADER = "X-Quorvel-Auth";
constexpr const char* FIX_TOKEN_HEADER = "X-Quorvel-Fix-Token";
constexpr const char* CONVERT_TOKEN_HEADER = "X-Quorvel-Convert-Token";
constexpr long BROWSER_COOKIE_MAX_AGE = 2592000;
constexpr size_t MAX_COOKIE_TOKENS = 8;
constexpr size_t MAX_PENDING_NONCES = 8;
constexpr double RELAUNCH_NONCE_LIFETIME_S = 300;

// 32 random bytes, URL-safe Base64 without padding.
std::string new_token();

class SessionState {
 public:
  // The monotonic clock in seconds; replaceable for tests.
  using Clock = std::function<double()>;
  SessionState(std::string launch_nonce, std::optional<std::string> api_secret = std::nullopt,
               bool persistent_cookie = false, Clock clock = nullptr);

  std::optional<std::string> redeem(const std::string& submitted);
  std::string issue_nonce(double lifetime_s = RELAUNCH_NONCE_LIFETIME_S);
  bool valid_cookie(const std::string& value) const;
  bool valid_api_secret(const std::string& value) const;
  bool valid_status_token(const std::string& value) const;
  size_t pending_count() const;
  // Every credential this state honours now (the local API secret, the
  // status token, the nonces not yet redeemed, the session cookies): what
  // must never reach a log.
  std::vector<std::string> live_secrets() const;

  std::optional<int> port;  // set once the listener is bound
  const std::string& status_token() const { return status_token_; }
  const std::optional<std::string>& api_secret() const { return api_secret_; }
  bool persistent_cookie() const { return persistent_cookie_; }

 private:
  void drop_expired_locked(double now);
  mutable std::mutex lock_;
  std::list<std::pair<std::string, std::optional<double>>> pending_;
  std::vector<std::string> cookies_;
  std::string status_token_;
  std::optional<std::string> api_secret_;
  bool persistent_cookie_;
  Clock clock_;
};

// Token checks of the AI callback routes, registered by their owners; both
// answer false until then.
struct CallbackTokens {
  std::function<bool(const std::string& id, const std::string& token)> fix_valid;
  std::function<bool(const std::string& id, const std::string& token)> convert_valid;
};

// Installs the guard (the first before-request hook) and the bootstrap,
// relaunch and ping routes. The state is read through `state` on every
// request; it may be installed after the routes (browser start-up).
void install_session_security(App& app, std::function<std::shared_ptr<SessionState>()> state,
                              CallbackTokens tokens = {});

// The browser-mode state for a port: new launch nonce and local API secret,
// persistent cookies, the secret published in the credential file. Gives
// the state and the nonce.
std::pair<std::shared_ptr<SessionState>, std::string> new_browser_state(int port);

// A request from the page the user clicked in: session security is active,
// the request carries no local credential header and a valid session
// cookie. Requests of the MCP server, the command line or an engine
// without session security fail.
bool page_authenticated(const Request& req, const std::shared_ptr<SessionState>& state);

// The value of the request's session cookie, empty when it carries none.
std::string session_cookie(const Request& req);

// Whether a path is admitted without a credential.
bool is_public_path(const std::string& path);

}  // namespace quorvel::http
