// Signing in to a model vendor's account by the OAuth 2.0 device
// authorisation grant, so that its models can be used without an API key.
// A vendor table drives two flavours: the standard device flow (RFC 8628)
// and MiniMax's user-code grant with PKCE (S256) and a `state` check. A
// login is a background flow the user interface polls; on success the
// tokens go into an account record of ai_providers (agent claude, auth
// oauth), whose secrets live in the credential store. Before a child uses
// such a record its token is refreshed when less than 10 minutes remain.
// Sign-out deletes only the local tokens.
//
// The application's client id is never built in: it comes only from
// QUORVEL_OAUTH_CLIENT_ID_<PROVIDER>; without it the vendor's account login
// does not exist for the rest of the engine. Requests go through the HTTPS
// client with the system trust, never follow a redirect, and no error or
// log line carries text from the vendor's answers.
//
// Locks: the start lock (taken first), the flow lock (re-entrant; held
// while a sign-in's tokens are written, so it comes before the
// configuration lock) and the refresh lock (refreshes and sign-outs, also
// before the configuration lock).
#pragma once

#include "core/error.h"
#include "core/json.h"
#include "quorvel/ai/connections/record.h"

#include <array>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::ai_oauth {

using core::Json;

constexpr long HTTP_TIMEOUT_S = 30;
constexpr size_t MAX_SUCCESS_BODY = 65536;
constexpr size_t MAX_ERROR_BODY = 8192;
constexpr long long REFRESH_MARGIN_MS = 600000;
constexpr double MIN_INTERVAL_S = 2.0;
constexpr double RFC_DEFAULT_INTERVAL_S = 5.0;
constexpr double SLOW_DOWN_STEP_S = 5.0;
constexpr long long RFC_MAX_LIFETIME_S = 3600;
constexpr long long RFC_DEFAULT_LIFETIME_S = 600;
constexpr int MAX_TRANSIENT_POLLS = 5;
constexpr size_t KEPT_FINISHED_FLOWS = 8;
constexpr const char* GRANT_DEVICE_CODE = "urn:ietf:params:oauth:grant-type:device_code";
constexpr const char* GRANT_USER_CODE = "urn:ietf:params:oauth:grant-type:user_code";
inline constexpr std::array<std::string_view, 6> STATES = {"waiting", "signed_in", "expired",
                                                           "denied",  "cancelled", "failed"};
inline constexpr std::array<std::string_view, 2> FLAVOURS = {"rfc8628", "minimax"};
inline constexpr std::array<std::string_view, 2> REGION_IDS = {"cn", "global"};

struct Region {
  std::string id;            // cn, global
  std::string account_base;  // https://host of the vendor's account service
  std::string api_base;      // the API base URL of account records
};

struct Vendor {
  std::string id;
  std::string flavour;  // one of FLAVOURS
  std::string label;
  std::string default_region;
  std::string device_path;
  std::string token_path;
  std::string scope;
  std::vector<Region> regions;
};

// The vendor table in force: the built-in one (account hosts may be
// replaced through the test seams QUORVEL_OAUTH_<VENDOR>_<REGION>_BASE),
// or one a unit test put in place.
std::vector<Vendor> vendors();
void set_vendors_for_tests(const std::optional<std::vector<Vendor>>& table);
// Scales every wait of the flows and refreshes (a unit test's 0.01 keeps
// the logical intervals while polling a hundred times faster); 1 restores.
void set_wait_scale_for_tests(double scale);
// Cancels every flow, waits for their threads and empties the table.
void reset_for_tests();

// "oauth_unavailable" (400, "该厂商暂不支持账号登录") or "oauth_start_failed"
// (502, "无法发起账号登录"); never vendor text.
class OAuthError : public Error {
 public:
  explicit OAuthError(const std::string& code);
};

// The caller must not start the child: the user has to sign in again.
class NeedsLogin : public std::runtime_error {
 public:
  NeedsLogin() : std::runtime_error("needs_login") {}
};

// The environment's trimmed client id, else the built-in one (none).
std::optional<std::string> client_id(std::string_view provider);
// provider -> {label, oauth_available, regions, default_region}.
Json available();
// Whether the provider's account login exists (a client id is configured).
bool login_available(std::string_view provider);

// Starts a flow or gives the waiting one of that provider and region; the
// flow's public view. Throws OAuthError.
Json start(std::string_view provider, const std::optional<std::string>& region = std::nullopt);
// The public view, or null for an unknown flow.
Json status(std::string_view flow_id);
// Cancels a waiting flow; the public view of any state, or null.
Json cancel(std::string_view flow_id);
// Called on the flow's thread once a flow has ended, however it ended (a
// sign-in may have added a connection); installed by the wiring.
void set_on_flow_end(std::function<void()> hook);

// The record to use now, refreshed when needed; records that are not
// account records come back unchanged. Throws NeedsLogin.
ai_providers::Record ensure_fresh(const ai_providers::Record& record);
// Deletes the tokens and keeps the record; the updated record. Throws
// ai_providers::ProviderError "该接口不是账号登录: " + id.
ai_providers::Record logout(std::string_view id);

// An expiry value as absolute milliseconds: below 1e9 seconds from now,
// below 1e12 absolute seconds, else absolute milliseconds; nothing for a
// boolean, a non-number, a value not above 0 or not finite.
std::optional<long long> resolve_expiry_ms(const Json& value, long long now_ms);
// The poll interval in seconds from the server's value.
double poll_interval_s(const Json& value, std::string_view flavour);

// PKCE: a verifier of 64 random bytes (86 characters) and its S256 challenge.
std::string pkce_verifier();
std::string pkce_challenge(std::string_view verifier);

}  // namespace quorvel::ai_oauth
