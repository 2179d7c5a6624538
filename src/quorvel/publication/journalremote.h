// The remote journal catalogue: the built-in catalogue extended with the
// maker's catalogue service. The service publishes a signed index (every
// publisher's label, every journal's id, label, ISSN, aliases and the
// SHA-256 and size of its journal pack), journal packs fetched when a journal
// is selected (guaranteed by the hash in the signed index), and
// content-addressed snapshot images. Data is used in this order: the
// service (verified and validated), the local cache in
// <data>/journal-catalog, the built-in seed. A step that fails voids its
// whole fetch and leaves the cache as it was; sync, ensure_journal and
// snapshot_path turn every catalogue, signature, network and service
// failure into a state and a code instead of raising.
#pragma once

#include "core/error.h"
#include "core/json.h"

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::journalremote {

using core::Json;
namespace fs = std::filesystem;

inline constexpr long SYNC_INTERVAL_S = 86400;
inline constexpr long RETRY_AFTER_FAILURE_S = 3600;
inline constexpr long SNAPSHOT_RETRY_S = 600;
inline constexpr long NETWORK_TIMEOUT_S = 15;
inline constexpr size_t MAX_INDEX_BYTES = 16777216;
inline constexpr size_t MAX_BUNDLE_BYTES = 4194304;
inline constexpr size_t MAX_SNAPSHOT_BYTES = 4194304;
inline constexpr size_t MAX_ERROR_BODY_BYTES = 65536;
inline constexpr size_t MAX_DEVICE_BYTES = 4096;
inline constexpr long LOCK_STALE_S = 30;
inline constexpr const char* INDEX_NAME = "index.signed.json";
inline constexpr const char* INDEX_KIND = "quorvel-journal-catalog-index";
inline constexpr const char* CLIENT_TYPE = "app";

// The closed set of codes of RemoteCatalogError, and the quota codes.
inline constexpr const char* ERROR_CODES[] = {
    "disabled",      "network",        "signature_missing", "signature_invalid", "key_unknown", "index_invalid",
    "rev_rollback",  "bundle_invalid", "catalog_invalid",   "device_unknown",    "unknown_journal", "stale_rev",
    "quota_hour",    "quota_day",      "ip_day",            "ip_tokens",         "server_error"};
inline constexpr const char* QUOTA_CODES[] = {"quota_hour", "quota_day", "ip_day", "ip_tokens"};

// Key id to a 32-byte Ed25519 public key as standard Base64 with padding.
using KeyTable = std::map<std::string, std::string>;
// The trusted keys of this build (key id "prod-1"), a configuration value.
const KeyTable& trusted_keys();
// The two service bases of this build (mainland China first, then global),
// configuration values.
const std::vector<std::string>& catalog_urls();

class RemoteCatalogError : public Error {
 public:
  RemoteCatalogError(const std::string& code, const std::string& message,
                     std::optional<long long> retry_after_s = std::nullopt)
      : Error(code, message.empty() ? code : message, 502), retry_after_s_(retry_after_s) {}
  std::optional<long long> retry_after_s() const { return retry_after_s_; }

 private:
  std::optional<long long> retry_after_s_;
};

// One request to the service: (method, URL, byte cap, headers) to
// (status, body). It reads at most the cap plus one byte of an answer, and
// at most MAX_ERROR_BODY_BYTES of an error answer. A transport failure is
// RemoteCatalogError `network` with the failure's type name as message.
struct TransportReply {
  long status = 0;
  std::string body;
};
using Headers = std::vector<std::pair<std::string, std::string>>;
using Transport =
    std::function<TransportReply(const std::string& method, const std::string& url, size_t cap, const Headers&)>;

// What the host supplies, and what tests replace.
struct Services {
  // Whether the network region is mainland China for a UI locale. Empty:
  // netregion::region_is_cn.
  std::function<bool(const std::optional<std::string>& locale)> region_is_cn;
  // Empty: the HTTPS client against the system trust store.
  Transport transport;
  // Empty: trusted_keys().
  std::optional<KeyTable> keys;
};
void set_services(Services services);

// The transport over the engine's HTTPS client; `ca_file` replaces the
// system trust store when given (tests).
Transport https_transport(const std::string& ca_file = "");

// True only for a valid signature with a 32-byte key and a 64-byte
// signature; never throws.
bool ed25519_verify(std::string_view public_key, std::string_view message, std::string_view signature);

// Verifies the raw bytes of a signed index envelope and checks the index;
// gives the index. Throws RemoteCatalogError.
Json verify_envelope(std::string_view raw, const KeyTable& keys);
Json verify_envelope(std::string_view raw);

// The catalogue assembled from an index and no packs: schema 1, the
// index's catalog_rev, its publishers (labels) and journal skeletons.
Json assemble_without_packs(const Json& index);

// The checked pack of a journal of the index. Throws RemoteCatalogError.
Json check_bundle(const Json& index, const std::string& journal_id, std::string_view raw);
// The validated catalogue from the index skeleton, the seed and the packs
// (journal id to pack). Throws RemoteCatalogError `catalog_invalid`.
Json assemble(const Json& index, const std::map<std::string, Json>& packs);

// The usable cached catalogue.
struct Cached {
  Json index;
  std::map<std::string, Json> bundles;  // journal id to checked pack
  Json catalog;
  long long rev = 0;
  std::vector<std::string> loaded_ids;  // seed journals and downloaded packs, sorted
};
// Builds and validates; throws RemoteCatalogError `catalog_invalid`.
Cached make_cached(const Json& index, const std::map<std::string, Json>& packs);

// QUORVEL_NO_JOURNAL_SYNC set to anything but empty, 0, false or no.
bool disabled();
// The ordered service bases for a UI locale (or the remembered one).
std::vector<std::string> base_urls(const std::optional<std::string>& locale = std::nullopt);
// Stores a locale of the form xx or xx-YYYY in state.json; others ignored.
void remember_locale(const std::optional<std::string>& locale);
// `app`, `agent-<host>` from QUORVEL_JOURNAL_CLIENT or set_client_type.
std::string client_type();
void set_client_type(const std::optional<std::string>& value);

fs::path cache_dir();
// The seed catalogue, or an empty one when it cannot be loaded; its
// catalog_rev, or 0.
Json seed_catalog();
long long seed_rev();
// The lowest catalog_rev that may be accepted.
long long rev_floor();
std::optional<Cached> load_cached();
std::map<std::string, Json> bundles_on_disk(const Json& index);

// {fetch, code, rev, catalog, loaded}.
Json sync(long long have, bool force, double now, const std::optional<std::string>& locale = std::nullopt);
// {state, code, retry_after_s, bundle}.
Json ensure_journal(const Json& journal_id, const std::optional<std::string>& locale = std::nullopt);
// The local path of a snapshot image, downloading it when needed.
std::optional<fs::path> snapshot_path(const std::string& file);

// For AI agents: the cached catalogue after a throttled sync, or null.
Json agent_catalog(const std::optional<std::string>& locale = std::nullopt);
// The ensure result plus `catalog`, the cached catalogue after the download.
Json agent_resolve(const Json& journal_id, const std::optional<std::string>& locale = std::nullopt);
std::vector<std::string> loaded_ids();

// The start-up self-test of the signature library: the first RFC 8032
// vector, a tampered message, and optionally an index file. Prints its
// lines to standard output; throws std::runtime_error on failure.
void selftest(const std::optional<std::string>& index_path, const KeyTable& keys = trusted_keys());

}  // namespace quorvel::journalremote
