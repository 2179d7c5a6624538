// The vendor catalogue of AI connections and the engine's access to the
// vendors' live model lists. The catalogue is data (resources/ai_catalog.json
// beside the engine): one row per vendor entry (endpoint, key page, model
// hints, icon, the source of its facts) and the official API origins that
// take a reasoning-effort setting. It is read anew on every call and a
// missing or malformed file raises CatalogError, never an empty list.
//
// Live model lists: one GET of the vendor's models path with the user's
// key (5 s, both key headers, no redirect, no proxy for plain http), at
// most 300 names, a success cached one day in ai_models_cache.json of the
// data folder under a key that holds only a slow fingerprint of the API
// key. Failures give a stable reason code and never raise; logs name only
// the endpoint id and the reason.
//
// Also the address checks the provider and connection code share: where a
// request that carries a key may go (`url_refusal`), the origin of an
// address and the test of an API root given without its /v1 part.
#pragma once

#include "core/json.h"

#include <array>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::ai_catalog {

namespace fs = std::filesystem;
using core::Json;

inline constexpr std::array<std::string_view, 3> REGIONS = {"cn", "global", "custom"};
// The reasons of live model lists; also the only values a provider
// record's last_error keeps.
inline constexpr std::array<std::string_view, 7> REASONS = {"no_key",  "key_origin_mismatch", "insecure_url",
                                                            "timeout", "unauthorized",        "bad_response",
                                                            "network"};
// The required fields of a row, in the order a missing-field message lists them.
inline constexpr std::array<std::string_view, 11> REQUIRED_FIELDS = {
    "id", "label_key", "icon_key", "brand", "region", "agent", "base_url", "key_url", "models_hint", "oauth",
    "source"};
inline constexpr std::array<std::string_view, 5> CLAUDE_EFFORTS = {"low", "medium", "high", "xhigh", "max"};
inline constexpr std::array<std::string_view, 3> CODEX_EFFORTS = {"low", "medium", "high"};

constexpr double TIMEOUT_S = 5.0;
constexpr double CACHE_TTL_S = 86400.0;
constexpr size_t MAX_MODELS = 300;
constexpr size_t MAX_BODY_BYTES = 2097152;
constexpr const char* GENERIC_ICON_KEY = "custom";
constexpr const char* ROOT_OK = "ok";
constexpr const char* ROOT_UNKNOWN = "unknown";
constexpr const char* CACHE_FILE = "ai_models_cache.json";
constexpr int FINGERPRINT_ITERATIONS = 20000;

class CatalogError : public std::runtime_error {
 public:
  explicit CatalogError(const std::string& message) : std::runtime_error(message) {}
};

// The catalogue file in force: the shipped resources/ai_catalog.json, or
// the one a test put in its place.
fs::path catalog_path();
void set_catalog_path_for_tests(const std::optional<fs::path>& path);

// The rows of the catalogue; throws CatalogError.
Json load_vendors(const std::optional<fs::path>& path = std::nullopt);
// The presets of the rows whose `preset` is not false, in file order.
Json presets();
// The preset with this id, or null.
Json preset(std::string_view id);
// The icon of the first row with this agent and the same normalised base
// address, else GENERIC_ICON_KEY. Throws CatalogError.
std::string icon_for(std::string_view agent, std::string_view base_url);
// Whether the address's origin is an official effort origin for the agent
// (an unreadable catalogue is no entry).
bool is_effort_origin(std::string_view agent, std::string_view base_url);

struct EffortSupport {
  std::vector<std::string> efforts;
  std::optional<std::string> default_effort;
  bool operator==(const EffortSupport&) const = default;
};
// Throws CatalogError for a listed support that breaks the agent's values.
EffortSupport effort_support(std::string_view agent, std::string_view base_url,
                             const std::optional<std::string>& model = std::nullopt);
std::vector<std::string> efforts_for(std::string_view agent, std::string_view base_url,
                                     const std::optional<std::string>& model = std::nullopt);

// Nothing when a request carrying a key may go to the address; else
// "insecure_url" (plain http outside loopback and private networks) or
// "bad_response" (no URL, no host, another scheme).
std::optional<std::string> url_refusal(std::string_view base_url);

struct Origin {
  std::string scheme;
  std::string host;
  int port = 0;
  bool operator==(const Origin&) const = default;
};
// Scheme and host lower-cased, the port with the scheme's default filled
// in; nothing for an unparsable address, another scheme or no host.
std::optional<Origin> origin_of(std::string_view url);

// The models path of an address: "/models" after a trailing "/v1", else
// "/v1/models".
std::string models_url(std::string_view base_url);

// ROOT_OK, ROOT_UNKNOWN (the network failed) or the corrected address
// (the address with "/v1" appended). At most two requests, both to the
// address's own origin.
std::string api_root_fix(std::string_view base_url, std::string_view key);

struct Fetched {
  std::vector<std::string> models;
  std::optional<std::string> reason;  // set on failure
};
// One live list; never throws.
Fetched fetch_models(std::string_view base_url, std::string_view key);

// {models, source: live|cache|none, reason: code or null}; never throws.
Json live_models(std::string_view endpoint_id, std::string_view base_url, std::string_view key,
                 bool refresh = false);

// The first 12 hex digits of PBKDF2-HMAC-SHA256 of the trimmed key.
std::string key_fingerprint(std::string_view key);
// The cache file in the data folder.
fs::path cache_path();

}  // namespace quorvel::ai_catalog
