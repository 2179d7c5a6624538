// The signed index of the remote journal catalogue: Ed25519 verification of
// its envelope against the trusted keys of this build, the index checks,
// and the catalogue assembled from an index without downloaded packs.
#pragma once

#include "core/error.h"
#include "core/json.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::journalremote {

using core::Json;

constexpr const char* INDEX_KIND = "quorvel-journal-catalog-index";
constexpr size_t MAX_BUNDLE_BYTES = 4194304;

// Key id to a 32-byte Ed25519 public key as standard Base64 with padding.
using KeyTable = std::map<std::string, std::string>;
// The trusted keys of this build (key id "prod-1"), a configuration value.
const KeyTable& trusted_keys();

class RemoteCatalogError : public Error {
 public:
  RemoteCatalogError(const std::string& code, const std::string& message)
      : Error(code, message.empty() ? code : message, 502) {}
};

// True only for a valid signature with a 32-byte key and a 64-byte
// signature; never throws.
bool ed25519_verify(std::string_view public_key, std::string_view message, std::string_view signature);

// Verifies the raw bytes of a signed index envelope and checks the index;
// gives the index. Throws RemoteCatalogError.
Json verify_envelope(std::string_view raw, const KeyTable& keys = trusted_keys());

// The catalogue assembled from an index and no packs: schema 1, the
// index's catalog_rev, its publishers (labels) and journal skeletons.
Json assemble_without_packs(const Json& index);

// The start-up self-test of the signature library: the first RFC 8032
// vector, a tampered message, and optionally an index file. Prints its
// lines to standard output; throws std::runtime_error on failure.
void selftest(const std::optional<std::string>& index_path, const KeyTable& keys = trusted_keys());

}  // namespace quorvel::journalremote
