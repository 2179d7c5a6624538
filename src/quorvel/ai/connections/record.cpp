/*
 * Turns provider entries from JSON into records with trimmed fields, and back again. The way back
 * writes only the json member, so a change made to a named field alone is lost at the next write.
 * Members of the wrong type count as absent and do not make the read fail.
 */
#include "quorvel/ai/connections/record.h"

#include "core/strutil.h"

namespace quorvel::ai_providers {

namespace {

std::string text(const Json& obj, const char* key) {
  const Json& v = core::json_at(obj, key);
  return v.is_string() ? core::trim(v.get<std::string>()) : std::string();
}

// Unlike text, keeps a blank string apart from a missing one: "  " gives "", while a number gives
// nullopt.
std::optional<std::string> given_text(const Json& obj, const char* key) {
  const Json& v = core::json_at(obj, key);
  if (!v.is_string()) return std::nullopt;
  return core::trim(v.get<std::string>());
}

}  // namespace

Record Record::read(const Json& object) {
  Record r;
  // The result then has empty fields and an empty object as json.
  if (!object.is_object()) return r;
  r.json = object;
  r.id = text(object, "id");
  r.label = text(object, "label");
  r.agent = text(object, "agent");
  r.base_url = text(object, "base_url");
  r.api_key = text(object, "api_key");
  r.auth = text(object, "auth");
  r.default_model = text(object, "default_model");
  r.wire_api = text(object, "wire_api");
  r.last_error = text(object, "last_error");
  r.api_root_ok = text(object, "api_root_ok");
  r.key_store = core::json_text(object, "key_store");
  const Json& models = core::json_at(object, "models");
  if (models.is_array())
    for (const auto& m : models)
      if (m.is_string() && !core::trim(m.get<std::string>()).empty()) r.models.push_back(core::trim(m.get<std::string>()));
  const Json& o = core::json_at(object, "oauth");
  // Even an empty object sets the state, so its presence alone does not mean there is a token.
  if (o.is_object()) {
    OAuthState s;
    s.access = text(o, "access");
    s.refresh = text(o, "refresh");
    s.token_endpoint = text(o, "token_endpoint");
    s.provider = given_text(o, "provider");
    s.region = given_text(o, "region");
    const Json& exp = core::json_at(o, "expires_ms");
    if (exp.is_number()) s.expires_ms = exp;
    r.oauth = std::move(s);
  }
  return r;
}

std::string Record::name() const { return label.empty() ? id : label; }

// Indexes can shift: in [7, {...}] the object becomes record 0.
std::vector<Record> read_records(const Json& list) {
  std::vector<Record> out;
  if (!list.is_array()) return out;
  for (const auto& r : list)
    if (r.is_object()) out.push_back(Record::read(r));
  return out;
}

Json records_json(const std::vector<Record>& records) {
  Json out = Json::array();
  for (const auto& r : records) out.push_back(r.json);
  return out;
}

}  // namespace quorvel::ai_providers
