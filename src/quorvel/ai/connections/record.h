// A provider record as the engine uses it: the members of one entry of
// the `ai` section's `providers`, read once where the record enters (the
// store's read of the section, a request body that carries a record) into
// named fields. Every text field is the member's trimmed string, empty
// when the member is absent or no string. `json` keeps the object as read,
// every member in its order (also those this version does not know), so a
// record written back is the record read.
#pragma once

#include "core/json.h"

#include <optional>
#include <string>
#include <vector>

namespace quorvel::ai_providers {

using core::Json;

// The account state of a record signed in by the device-code login.
struct OAuthState {
  std::string access, refresh, token_endpoint;
  std::optional<std::string> provider, region;  // when the member is a string
  Json expires_ms = nullptr;                     // the number as written, else null
};

struct Record {
  std::string id, label, agent, base_url, api_key, auth, default_model, wire_api, last_error, api_root_ok;
  std::vector<std::string> models;     // the list's non-empty strings, trimmed
  std::optional<OAuthState> oauth;     // when `oauth` is an object
  std::optional<std::string> key_store;  // the store of its secrets (set on read, never written)
  Json json = Json::object();          // the object as read

  static Record read(const Json& object);
  // Signed in by the device-code login: auth "oauth" with its state.
  bool is_account() const { return auth == "oauth" && oauth.has_value(); }
  // The account's access token, or "".
  std::string access() const { return oauth ? oauth->access : std::string(); }
  // The label, else the id.
  std::string name() const;
};

// The records of a list: its objects only.
std::vector<Record> read_records(const Json& list);
// The objects as read, for a write.
Json records_json(const std::vector<Record>& records);

}  // namespace quorvel::ai_providers
