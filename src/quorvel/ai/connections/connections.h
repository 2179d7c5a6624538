// One way for the user interface to speak about the AI the user has
// connected, without executors, programs or agent ids: the vendors that
// can be connected (each with its connection methods) and the connections
// that exist (the coding-agent programs' own subscription logins, key
// records and account records). It decides which route runs a key or
// account record (the program with the endpoint injected, `cli:codex` or
// `cli:claude`, or the built-in executor, `builtin`), resolves a
// connection id of an edit or convert request, adds and deletes key
// connections and tells which login a connection uses.
//
// The provider records of ai_providers stay the only store. Which agent
// programs are installed, enabled and usable is handed in as the agents
// information: agent id -> that agent's capabilities entry (installed,
// enabled, usable, efforts, default_effort, cli_update, models,
// default_model, model_details, diagnostics.readiness). Nothing here probes.
#pragma once

#include "core/error.h"
#include "core/json.h"
#include "quorvel/ai/connections/providers.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quorvel::ai_connections {

using core::Json;

struct Subscription {
  const char* id;
  const char* agent;
  const char* vendor;
  const char* label;
  const char* logo;
};
inline constexpr std::array<Subscription, 2> SUBSCRIPTIONS = {{
    {"sub:codex", "codex", "openai", "ChatGPT", "openai"},
    {"sub:claude", "claude", "anthropic", "Claude", "anthropic"},
}};
constexpr const char* ROUTE_BUILTIN = "builtin";
constexpr const char* SWITCH_ENV = "QUORVEL_AI_BUILTIN";
inline constexpr std::array<std::string_view, 11> ADD_REASONS = {
    "bad_body",       "unknown_vendor", "vendor_mismatch",     "api_key_invalid", "bad_base_url", "custom_needs_base_url_and_wire",
    "insecure_url",   "bad_response",   "key_origin_mismatch", "bad_model",       "bad_label"};
inline constexpr std::array<std::string_view, 6> ROUTE_REASONS = {
    "builtin_unavailable", "cli_unavailable", "no_model", "bad_base_url", "base_url_scheme", "insecure_url"};
constexpr size_t KEY_MAX = 4096;
constexpr size_t MODEL_MAX = 200;

// A refusal: `error` and `code` both the code, `params`, and the status.
class ConnectionRefused : public Error {
 public:
  ConnectionRefused(const std::string& code, Json params = Json::object(), int status = 400)
      : Error(code, code, status, std::move(params)) {}
};

Json vendors(const Json& agents_info);
// `transient`: connection id -> reason code of a just-failed trial fetch.
Json connections(const Json& agents_info, const Json& transient = Json::object());

struct Route {
  std::optional<std::string> route;   // builtin, cli:<agent>
  std::optional<std::string> reason;  // when there is no route
};
Route route_for(const ai_providers::Record& record, const Json& agents_info);

// (agent id, record or none). Throws ConnectionRefused
// connection_not_found (404) or ai_agent_not_usable (409, params.agent).
std::pair<std::string, std::optional<ai_providers::Record>> resolve_connection(std::string_view connection_id,
                                                                               const Json& agents_info);

struct KeyConnection {
  ai_providers::Record record;
  ai_providers::BuiltinConn conn;
};
// The first stored record usable by the built-in executor for AI repair
// (those named in active_provider first). With refresh, account tokens
// are refreshed and API roots checked: network, outside every lock.
std::optional<KeyConnection> first_key_connection(bool refresh = false);
bool builtin_usable();

// (connection id, reason of a failed trial model fetch or nothing).
// Throws ConnectionRefused.
std::pair<std::string, std::optional<std::string>> add_connection(const Json& body);
// Throws ConnectionRefused connection_not_deletable (409) or
// connection_not_found (404).
void delete_connection(std::string_view connection_id);
// ("cli", agent id) or ("oauth", provider id). Throws ConnectionRefused 404.
std::pair<std::string, std::string> login_target(std::string_view connection_id);

// "cn" or "global", a sorting hint from LC_ALL, LC_MESSAGES, LANG.
std::string locale_region();
// QUORVEL_AI_BUILTIN: "1" true, "0" false, else nothing.
std::optional<bool> builtin_forced();
// False only when ai.builtin_default is exactly false.
bool builtin_default();

}  // namespace quorvel::ai_connections
