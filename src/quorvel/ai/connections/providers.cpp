/*
 * Keeps the connection records of the AI settings and turns a chosen record into the arguments and
 * environment of a child process. The configuration file holds references in place of secrets:
 * reading swaps them for values from the credential store, and `transact` swaps them back when it
 * writes. Operations that change records go through `transact`, which hands a callback the
 * resolved section and takes a patch from it, so a check made inside the callback sees the state
 * being changed. Records that are created, edited, migrated or signed in pass through `clean`,
 * which settles id, agent, models and URL. The last part works out wires, models and reasoning
 * efforts from a record.
 */
#include "quorvel/ai/connections/providers.h"

#include "core/strutil.h"
#include "quorvel/agentrunner/wires.h"
#include "quorvel/ai/agents/agents.h"
#include "quorvel/base/config.h"
#include "quorvel/base/credstore.h"
#include "quorvel/base/netpolicy.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>

namespace quorvel::ai_providers {

namespace {

// The record fields in their written order.
constexpr std::array<const char*, 12> FIELDS = {"auth",    "oauth",    "last_error", "api_root_ok",
                                                "id",      "label",    "agent",      "base_url",
                                                "api_key", "models",   "default_model", "wire_api"};
// The effort names let through for each wire. `EffortResolver::support` drops whatever is not
// listed here, even when the catalogue or the agent's program names it.
inline constexpr std::array<std::string_view, 5> ANTHROPIC_WIRE_EFFORTS = {"low", "medium", "high", "xhigh", "max"};
inline constexpr std::array<std::string_view, 5> RESPONSES_WIRE_EFFORTS = {"minimal", "low", "medium", "high",
                                                                           "xhigh"};
constexpr const char* KEY_STORE = "key_store";  // transient: set on read, never written

std::string strip_url(std::string_view url) {
  std::string s = core::trim(url);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Treats a blank string like a missing one, so callers can fall back with value_or.
std::optional<std::string> opt_text(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  std::string t = core::trim(*v);
  if (t.empty()) return std::nullopt;
  return t;
}

// The stored list: objects only; anything else reads as empty.
Json provider_list(const Json& section) {
  Json out = Json::array();
  const Json& list = core::json_at(section, "providers");
  if (!list.is_array()) return out;
  for (const auto& r : list)
    if (r.is_object()) out.push_back(r);
  return out;
}

// The stored records, each read once.
std::vector<Record> records_of(const Json& section) { return read_records(core::json_at(section, "providers")); }

// A patch that replaces the whole list, so the caller must pass the records it did not touch as
// well.
Json providers_patch(const std::vector<Record>& list) { return Json{{"providers", records_json(list)}}; }

Json active_map(const Json& section) {
  const Json& a = core::json_at(section, "active_provider");
  return a.is_object() ? a : Json::object();
}

// The ids that `clean` must not hand out again. A record being rewritten is named in `except`;
// otherwise its own id would count as taken and it would be renamed.
std::vector<std::string> ids_of(const std::vector<Record>& list, std::string_view except = {}) {
  std::vector<std::string> out;
  for (const auto& r : list) {
    if (!except.empty() && r.id == except) continue;
    out.push_back(r.id);
  }
  return out;
}

// The pointer leads into `list`, so it is valid only while that vector lives and is not changed.
const Record* find_in(const std::vector<Record>& list, std::string_view id) {
  for (const auto& r : list)
    if (r.id == id) return &r;
  return nullptr;
}

// Works on the stored JSON, where the id may still have spaces around it, hence the trim.
const Json* find_in(const Json& list, std::string_view id) {
  for (const auto& r : list)
    if (r.is_object() && core::trim(core::json_str(r, "id")) == id) return &r;
  return nullptr;
}

// ------------------------------------------------------------ secrets

const char* const SECRET_PATHS[][2] = {{nullptr, "api_key"}, {"oauth", "access"}, {"oauth", "refresh"}};

// Finds one secret of a record, at the top level when `holder` is null, else inside that object.
// Null when the holder is absent or not an object, or the key is missing, so callers can walk
// SECRET_PATHS over any record.
Json* secret_slot(Json& rec, const char* holder, const char* key) {
  Json* h = &rec;
  if (holder) {
    auto it = rec.find(holder);
    if (it == rec.end() || !it->is_object()) return nullptr;
    h = &*it;
  }
  auto it = h->find(key);
  return it == h->end() ? nullptr : &*it;
}

const Json* secret_slot(const Json& rec, const char* holder, const char* key) {
  // The cast lets both forms share one lookup, which changes nothing, and the result is const
  // again.
  return secret_slot(const_cast<Json&>(rec), holder, key);
}

// Gives a copy with each reference replaced by its secret. A store that gives no value leaves an
// empty string, which `externalise_record` later has to tell apart from a key the user removed.
// Plain text from an older file passes through unchanged.
Json resolve_record(const Json& raw) {
  Json r = raw;
  std::optional<std::string> store;
  for (const auto& path : SECRET_PATHS) {
    Json* slot = secret_slot(r, path[0], path[1]);
    if (!slot || !credstore::is_reference(*slot)) continue;
    // Taken before the slot is overwritten, since the store's name is read from the reference. The
    // first reference found decides.
    if (!store) store = credstore::store_of(*slot);
    *slot = credstore::get(*slot).value_or("");
  }
  // A value from the file is discarded; the field may only tell what this read found.
  r.erase(KEY_STORE);
  if (store) r[KEY_STORE] = *store;
  return r;
}

Json resolve_list(const Json& raw_list) {
  Json out = Json::array();
  for (const auto& r : raw_list) out.push_back(resolve_record(r));
  return out;
}

// Whether a secret still stands in the file as a non-empty string. References do not count,
// because a reference is not a string.
bool holds_plaintext(const Json& raw_list) {
  for (const auto& r : raw_list)
    for (const auto& path : SECRET_PATHS) {
      const Json* slot = secret_slot(r, path[0], path[1]);
      if (slot && slot->is_string() && !slot->get_ref<const std::string&>().empty()) return true;
    }
  return false;
}

// `transact` compares these lists from before and after a change to find store entries that are no
// longer used.
std::vector<Json> references_in(const Json& list) {
  std::vector<Json> out;
  for (const auto& r : list)
    for (const auto& path : SECRET_PATHS) {
      const Json* slot = secret_slot(r, path[0], path[1]);
      if (slot && credstore::is_reference(*slot)) out.push_back(*slot);
    }
  return out;
}

// The record as written: each secret replaced by a reference (the stored
// one when the value did not change, else a fresh entry).
Json externalise_record(const Json& rec, const Json& raw_list, std::vector<Json>& created) {
  Json out = rec;
  out.erase(KEY_STORE);
  const std::string id = core::trim(core::json_str(out, "id"));
  // The old record is found by id. One written under a new id therefore has no old references, and
  // its secrets get entries of their own.
  const Json* raw = find_in(raw_list, id);
  for (const auto& path : SECRET_PATHS) {
    Json* slot = secret_slot(out, path[0], path[1]);
    // A slot that is not a string, such as a reference, is written as it stands.
    if (!slot || !slot->is_string()) continue;
    const std::string value = slot->get<std::string>();
    const Json* old = raw ? secret_slot(*raw, path[0], path[1]) : nullptr;
    const bool old_ref = old && credstore::is_reference(*old);
    // An empty value clears the secret, with one exception for the top-level key: if the old
    // reference cannot be read now, the emptiness came from the store and not from the user, and
    // the reference is kept.
    if (value.empty()) {
      // A key whose store did not answer when it was read stays referenced.
      if (!path[0] && old_ref && !credstore::get(*old)) *slot = *old;
      continue;
    }
    // Reusing the reference of an unchanged value avoids a new store entry on each save of, say, a
    // label.
    if (old_ref && credstore::get(*old) == value) {
      *slot = *old;
      continue;
    }
    // For a record `acme` this gives `ai.acme.api_key` or `ai.acme.oauth.access`.
    std::string purpose = "ai." + id + "." + (path[0] ? std::string(path[0]) + "." : std::string()) + path[1];
    Json ref = credstore::put(value, purpose);
    // Noted for `transact`, which removes these entries again if the configuration cannot be
    // written.
    created.push_back(ref);
    *slot = ref;
  }
  return out;
}

// Limits the folder and the file to their owner. `transact` calls it after each completed write.
void private_modes() {
  ::chmod(config::config_dir().c_str(), 0700);
  ::chmod(config::config_path().c_str(), 0600);
}

// ------------------------------------------------------------ cleaning

bool is_reason(const std::string& s) {
  return std::find(ai_catalog::REASONS.begin(), ai_catalog::REASONS.end(), s) != ai_catalog::REASONS.end();
}

// Maps a model name the vendor has retired to its successor; other names come back unchanged.
std::string retired_name(const std::string& model) {
  for (const auto& [old_name, new_name] : RETIRED_MODELS)
    if (model == old_name) return std::string(new_name);
  return model;
}

// Lower case, so that it can be compared with the host constants; empty when the URL cannot be
// split.
std::string host_of(const Record& rec) {
  auto p = netpolicy::split_url(rec.base_url);
  return p ? core::to_lower_ascii(p->host) : std::string();
}

// The record of the list replaced by `rec` (same id) or appended.
std::vector<Record> with_record(const std::vector<Record>& list, const Record& rec) {
  // The replaced record keeps its place in the list. Only the first match is replaced.
  std::vector<Record> out;
  bool replaced = false;
  for (const auto& r : list) {
    if (!replaced && r.id == rec.id) {
      out.push_back(rec);
      replaced = true;
    } else {
      out.push_back(r);
    }
  }
  if (!replaced) out.push_back(rec);
  return out;
}

std::vector<Record> without_record(const std::vector<Record>& list, std::string_view id) {
  std::vector<Record> out;
  for (const auto& r : list)
    if (r.id != id) out.push_back(r);
  return out;
}

// An empty URL is accepted, since a record may do without one. `save` and `create` call this
// before the transaction, so a refused URL changes nothing.
void refuse_base_url(const Record& rec) {
  if (rec.base_url.empty()) return;
  if (auto reason = ai_catalog::url_refusal(rec.base_url)) throw UrlRefused(*reason);
}

// `save` and `create` must not set or change a sign-in; that is left to `store_oauth` and
// `update_oauth`. A record holds its fields both as JSON and as members, so both have to be
// cleared.
Record without_account(const Record& rec) {
  Record out = rec;
  out.json.erase("auth");
  out.json.erase("oauth");
  out.json.erase(KEY_STORE);
  out.auth.clear();
  out.oauth.reset();
  out.key_store.reset();
  return out;
}

// The stored record's fields with the incoming non-null values laid over
// them; an empty incoming key keeps the stored key.
Json merged_over(const Json& stored, const Json& incoming) {
  // Fields missing from the incoming record keep their stored value, which is how a sign-in
  // survives an edit. The blank key is skipped because the public view leaves the key out, so an
  // editor has nothing to send back for it.
  Json out = stored;
  for (auto it = incoming.begin(); it != incoming.end(); ++it) {
    if (it->is_null()) continue;
    if (it.key() == "api_key" && it->is_string() && core::trim(it->get<std::string>()).empty()) continue;
    out[it.key()] = it.value();
  }
  return out;
}

// The empty string means that no wire is known. `builtin_conn` then gives no connection and the
// effort resolver allows no effort.
std::string wire_of_family(const std::optional<std::string>& family) {
  if (family == "anthropic") return "anthropic";
  if (family == "openai") return "openai-responses";
  return "";
}

}  // namespace

// ------------------------------------------------------------ agents

std::vector<std::string> agents() { return ai_agents::endpoint_agents(); }

std::optional<std::string> family_of(std::string_view agent) {
  const auto* a = ai_agents::get_agent(agent);
  if (!a) return std::nullopt;
  return a->attr.endpoint_family;
}

// ------------------------------------------------------------ cleaning

std::string slug(std::string_view text) {
  // Runs of other characters become one dash and the outer dashes are cut: `Open AI (cn)` turns
  // into `Open-AI-cn-` and then `open-ai-cn`. The test goes byte by byte, so a name without ASCII
  // letters or digits, such as a Chinese one, collapses to a single dash and becomes `provider`.
  const std::string t = core::trim(text);
  std::string out;
  bool run = false;
  for (char c : t) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (keep) {
      out.push_back(c);
      run = false;
    } else if (!run) {
      out.push_back('-');
      run = true;
    }
  }
  size_t b = out.find_first_not_of('-');
  if (b == std::string::npos) return "provider";
  size_t e = out.find_last_not_of('-');
  out = core::to_lower_ascii(out.substr(b, e - b + 1)).substr(0, ID_MAX);
  return out.empty() ? "provider" : out;
}

// Rebuilds a record from known fields, so anything else in it is dropped. `taken` holds the ids of
// the other records; it must not contain the record's own id when that id is to be kept.
Record clean(const Record& rec, const std::vector<std::string>& taken) {
  const auto endpoint_agents = agents();
  std::string agent = rec.agent;
  // An agent that cannot take an endpoint is replaced by the first one that can.
  if (std::find(endpoint_agents.begin(), endpoint_agents.end(), agent) == endpoint_agents.end())
    agent = endpoint_agents.empty() ? "codex" : endpoint_agents.front();
  // The id comes from the given id, else the label, else the agent. While it is taken `-2` is
  // added: with `acme` and `acme-2` present, a new `acme` becomes `acme-2-2`.
  std::string id;
  if (!rec.id.empty()) id = slug(rec.id);
  else if (!rec.label.empty()) id = slug(rec.label);
  else id = slug(agent);
  while (std::find(taken.begin(), taken.end(), id) != taken.end()) id += "-2";

  // The default model has to be among the models; a missing one is put first.
  std::vector<std::string> models = rec.models;
  if (!rec.default_model.empty() && std::find(models.begin(), models.end(), rec.default_model) == models.end())
    models.insert(models.begin(), rec.default_model);
  const std::string base = strip_url(rec.base_url);
  std::string label = rec.label;
  if (label.empty()) label = id;
  label = core::utf8_prefix(label, LABEL_MAX);

  Json out = Json::object();
  if (rec.is_account()) {
    out["auth"] = "oauth";
    out["oauth"] = core::json_at(rec.json, "oauth");
  }
  if (is_reason(rec.last_error)) out["last_error"] = rec.last_error;
  // The mark says that exactly this address was checked. Once the base URL differs the mark is
  // dropped, and `ensure_api_root` checks again.
  if (!base.empty() && rec.api_root_ok == base) out["api_root_ok"] = base;
  out["id"] = id;
  out["label"] = label;
  out["agent"] = agent;
  out["base_url"] = base;
  out["api_key"] = rec.api_key;
  out["models"] = models;
  out["default_model"] = rec.default_model.empty() ? Json(nullptr) : Json(rec.default_model);
  // Set whatever came in, so a stored record that still says `chat` has not been through here, and
  // `incompatibility` can recognise it.
  out["wire_api"] = "responses";
  // Reading the JSON back keeps the members and the JSON of the record in step.
  return Record::read(out);
}

// ------------------------------------------------------------ the write path

Json section() {
  // The settings with secrets filled in, for use in memory. They must go back to the file only
  // through `transact`.
  Json ai = config::ai_settings();
  if (!ai.is_object()) ai = Json::object();
  ai["providers"] = resolve_list(provider_list(ai));
  return ai;
}

// Runs `fn` inside the configuration update and returns what it left in `result`. `fn` sees the
// secrets as values and answers with a patch; an empty object asks for no change. An exception
// from it stops the write and reaches the caller.
Json transact(const std::function<Json(const Json& section, Json& result)>& fn) {
  Json result;
  std::vector<Json> created, drop;
  try {
    config::update_ai_settings([&](Json raw) -> Json {
      // Cleared on entry, so that a repeated run of the callback does not carry over the lists of
      // the run before.
      created.clear();
      drop.clear();
      if (!raw.is_object()) raw = Json::object();
      const Json raw_list = provider_list(raw);
      Json resolved = raw;
      resolved["providers"] = resolve_list(raw_list);
      Json patch = fn(resolved, result);
      if (!patch.is_object()) patch = Json::object();
      // Even a patch that does not touch the records rewrites them when the file still holds a
      // secret as text, so any transaction moves such secrets into the store.
      if (!patch.contains("providers") && holds_plaintext(raw_list)) patch["providers"] = resolved["providers"];
      auto it = patch.find("providers");
      if (it != patch.end()) {
        Json written = Json::array();
        if (it->is_array())
          for (const auto& r : *it)
            if (r.is_object()) written.push_back(externalise_record(r, raw_list, created));
        if (!it->is_null()) *it = written;
        // An entry is dropped when no written record refers to it any more. Comparing the whole
        // list lets a reference survive even if it moved to another record.
        const auto kept = references_in(written);
        for (const auto& ref : references_in(raw_list))
          if (std::find(kept.begin(), kept.end(), ref) == kept.end()) drop.push_back(ref);
      }
      return patch;
    });
  } catch (...) {
    // The file still has its old references, so the new entries would be left in the store with
    // nothing pointing to them.
    for (const auto& ref : created) credstore::remove(ref);
    throw;
  }
  // Old entries go only after the write has succeeded. Removed earlier, a failed write would leave
  // the file with references to secrets that are gone.
  for (const auto& ref : drop) credstore::remove(ref);
  private_modes();
  return result;
}

// ------------------------------------------------------------ operations

std::vector<Record> list_providers() { return records_of(section()); }

std::optional<Record> get(std::string_view id) {
  if (core::trim(id).empty()) return std::nullopt;
  // `list` is local, so the record found in it is returned as a copy.
  const auto list = list_providers();
  const Record* r = find_in(list, core::trim(id));
  return r ? std::optional<Record>(*r) : std::nullopt;
}

// Edits the record whose id matches the slug of the incoming one, or appends a new record when
// there is no match or no id. Returns the full list after the change.
std::vector<Record> save(const Record& record) {
  const Record incoming = without_account(record);
  refuse_base_url(incoming);
  std::vector<Record> out;
  transact([&](const Json& sec, Json&) {
    auto list = records_of(sec);
    // Looked up by slug because stored ids have that form: an incoming `My Acme` finds `my-acme`.
    // The pointer is used before `list` changes.
    const Record* stored = incoming.id.empty() ? nullptr : find_in(list, slug(incoming.id));
    Record cleaned;
    if (stored) {
      const std::string id = slug(incoming.id);
      Json merged = merged_over(stored->json, incoming.json);
      merged["id"] = id;
      // The record's own id is left out of the taken ids, so an edit does not rename it.
      cleaned = clean(Record::read(merged), ids_of(list, id));
    } else {
      cleaned = clean(incoming, ids_of(list));
    }
    out = with_record(list, cleaned);
    return providers_patch(out);
  });
  return out;
}

// Adds a record even when its id is in use: a second `acme` is stored as `acme-2`. The caller has
// to read the final id from the result.
Record create(const Record& record) {
  const Record incoming = without_account(record);
  refuse_base_url(incoming);
  Record out;
  transact([&](const Json& sec, Json&) {
    auto list = records_of(sec);
    out = clean(incoming, ids_of(list));
    list.push_back(out);
    return providers_patch(list);
  });
  return out;
}

std::vector<Record> delete_provider(std::string_view id_in) {
  const std::string id = core::trim(id_in);
  std::vector<Record> out;
  transact([&](const Json& sec, Json&) {
    out = records_of(sec);
    // Deleting an unknown id is not an error; the list comes back as it was.
    if (!find_in(out, id)) return Json::object();
    out = without_record(out, id);
    Json active = active_map(sec);
    Json kept = Json::object();
    // Agents that had this record active lose their entry in the same write, so none is left
    // pointing to a deleted record.
    for (auto it = active.begin(); it != active.end(); ++it)
      if (!(it->is_string() && it->get<std::string>() == id)) kept[it.key()] = it.value();
    return Json{{"providers", records_json(out)}, {"active_provider", kept}};
  });
  return out;
}

// Makes a record active for an agent; a missing or blank id clears the choice. Returns the new map
// of all agents.
Json set_active(std::string_view agent, const std::optional<std::string>& id_in) {
  const auto endpoint_agents = agents();
  if (std::find(endpoint_agents.begin(), endpoint_agents.end(), agent) == endpoint_agents.end())
    throw ProviderError("未知 agent: " + std::string(agent));
  const std::string id = id_in ? core::trim(*id_in) : std::string();
  return transact([&](const Json& sec, Json& result) {
    // Checked inside the transaction, against the same list the write is based on. The record's
    // agent is not compared here; `resolve` does that when the choice is used.
    if (!id.empty() && !find_in(records_of(sec), id)) throw ProviderError("供应商不存在: " + id);
    Json active = active_map(sec);
    active[std::string(agent)] = id.empty() ? Json(nullptr) : Json(id);
    result = active;
    return Json{{"active_provider", active}};
  });
}

Json active_id(std::string_view agent) {
  // Reads the plain settings without touching the credential store, since ids are not secrets.
  Json active = active_map(config::ai_settings());
  auto it = active.find(std::string(agent));
  if (it == active.end() || !it->is_string()) return nullptr;
  return *it;
}

// Picks the record an agent should use. An empty id means expressly none, while a missing id means
// the active record.
std::optional<Record> resolve(std::string_view agent, const std::optional<std::string>& id) {
  if (id && id->empty()) return std::nullopt;
  // The built-in executor has no active record to fall back on, and it may use a record that
  // belongs to another agent, so the check at the end is skipped for it.
  if (agent == ai_agents::BUILTIN_ID) return id ? get(*id) : std::nullopt;
  std::optional<Record> rec;
  if (id) {
    rec = get(*id);
  } else {
    Json active = active_id(agent);
    if (!active.is_string()) return std::nullopt;
    rec = get(active.get<std::string>());
  }
  // A record made for another agent counts as no record.
  if (!rec || rec->agent != agent) return std::nullopt;
  return rec;
}

// An account record counts as having a secret only while it holds an access token, so after
// sign-out this is false.
bool has_secret(const Record& record) {
  if (!record.api_key.empty()) return true;
  return record.is_account() && !record.access().empty();
}

// The last four characters for display: `sk-12345678` gives `…5678`. Shorter keys give nothing.
std::string key_hint(const Record& record) {
  const std::string& key = record.api_key;
  if (key.size() < 4) return "";
  return "\u2026" + key.substr(key.size() - 4);
}

// The record for the user interface. Stored fields are copied without the secret ones, then
// computed fields are added, which override stored fields of the same name.
Json public_view(const Record& record) {
  Json out = Json::object();
  for (auto it = record.json.begin(); it != record.json.end(); ++it) {
    if (it.key() == "api_key" || it.key() == "oauth" || it.key() == KEY_STORE) continue;
    // Catches a reference under any other top-level field, so none is shown either.
    if (credstore::is_reference(it.value())) continue;
    out[it.key()] = it.value();
  }
  out["has_key"] = has_secret(record);
  out["key_hint"] = key_hint(record);
  out[KEY_STORE] = record.key_store ? Json(*record.key_store) : Json(nullptr);
  out["icon_key"] = ai_catalog::icon_for(record.agent, record.base_url);
  auto inc = incompatibility(record);
  out["incompatible"] = inc ? Json(*inc) : Json(nullptr);
  auto kind = migration_kind(record);
  out["migratable"] = kind ? Json(*kind) : Json(nullptr);
  // After sign-out the provider and region are still given, so the interface can offer the same
  // login again, but the expiry is null because there is no token it could belong to.
  if (record.auth == "oauth") {
    const bool signed_in = !record.access().empty();
    const auto& o = record.oauth;
    out["auth"] = "oauth";
    out["signed_in"] = signed_in;
    out["oauth_expires_ms"] = signed_in && o ? o->expires_ms : Json(nullptr);
    out["oauth_provider"] = o && o->provider ? Json(*o->provider) : Json(nullptr);
    out["oauth_region"] = o && o->region ? Json(*o->region) : Json(nullptr);
  }
  return out;
}

// ------------------------------------------------------------ migration

std::optional<std::string> incompatibility(const Record& record) {
  // The codex agent is given `responses` as its wire in `spawn_overrides`, so a record marked
  // `chat` does not fit it.
  if (record.agent == "codex" && record.wire_api == "chat") return std::string(INCOMPATIBLE_CODEX_CHAT);
  return std::nullopt;
}

// Only incompatible records on two known hosts can be moved. The host must match in full; a
// subdomain gives none.
std::optional<std::string> migration_kind(const Record& record) {
  if (!incompatibility(record)) return std::nullopt;
  const std::string host = host_of(record);
  if (host == DEEPSEEK_HOST) return std::string(MIGRATE_CODEX_RESPONSES);
  if (host == DASHSCOPE_HOST) return std::string(MIGRATE_CLAUDE);
  return std::nullopt;
}

Json migration_preset(const Record& record) {
  // Null either because the record cannot be migrated or because the catalogue has no such preset;
  // `migrate` refuses in both cases.
  auto kind = migration_kind(record);
  if (!kind) return nullptr;
  return ai_catalog::preset(*kind == MIGRATE_CODEX_RESPONSES ? DEEPSEEK_PRESET : DASHSCOPE_PRESET);
}

// Moves an incompatible record to an endpoint that works, keeping its id and key, or hands over to
// `migrate_to_claude`, which makes a new record.
Record migrate(std::string_view id_in) {
  const std::string id = core::trim(id_in);
  const std::string refusal = "该接口无法自动迁移: " + id;
  const auto record = get(id);
  auto kind = record ? migration_kind(*record) : std::nullopt;
  if (!kind || migration_preset(*record).is_null()) throw ProviderError(refusal);
  if (*kind == MIGRATE_CLAUDE) return migrate_to_claude(id);
  const Json preset = migration_preset(*record);
  Record out;
  transact([&](const Json& sec, Json&) {
    auto list = records_of(sec);
    const Record* stored = find_in(list, id);
    // Checked again, because the record may have been edited or deleted between the first look and
    // the transaction.
    if (!stored || migration_kind(*stored) != kind) throw ProviderError(refusal);
    Json models = Json::array();
    // The user's models come first, then those of the preset. Names are trimmed and retired ones
    // renamed before the duplicate test, so an old name and its successor end up as one entry.
    auto add = [&](const std::string& name) {
      std::string n = retired_name(core::trim(name));
      if (!n.empty() && std::find(models.begin(), models.end(), n) == models.end()) models.push_back(n);
    };
    for (const auto& m : stored->models) add(m);
    for (const auto& m : core::json_at(preset, "models"))
      if (m.is_string()) add(m.get<std::string>());
    // Starting from the stored fields keeps id, label and key. With id and key unchanged, the
    // store entry is reused.
    Json next = stored->json;
    next["agent"] = "codex";
    next["base_url"] = preset["base_url"];
    next["wire_api"] = "responses";
    next["models"] = models;
    next["default_model"] = stored->default_model.empty() ? Json(nullptr) : Json(retired_name(stored->default_model));
    out = clean(Record::read(next), ids_of(list, id));
    return providers_patch(with_record(list, out));
  });
  return out;
}

// Replaces the record by one built from the preset and takes over just the API key. The id changes
// to the preset's, so a caller holding the old id must use the returned one.
Record migrate_to_claude(std::string_view id_in) {
  const std::string id = core::trim(id_in);
  const std::string refusal = "该接口无法自动迁移: " + id;
  const auto record = get(id);
  if (!record || migration_kind(*record) != std::optional<std::string>(MIGRATE_CLAUDE)) throw ProviderError(refusal);
  const Json preset = migration_preset(*record);
  if (preset.is_null()) throw ProviderError(refusal);
  Record out;
  transact([&](const Json& sec, Json&) {
    auto list = records_of(sec);
    const Record* stored = find_in(list, id);
    if (!stored || migration_kind(*stored) != std::optional<std::string>(MIGRATE_CLAUDE)) throw ProviderError(refusal);
    Json fresh = {{"id", preset["id"]},   {"label", preset["label"]},  {"agent", preset["agent"]},
                  {"base_url", preset["base_url"]}, {"api_key", stored->api_key},
                  {"models", preset["models"]}};
    // Removed first, so that its own id is free for the new record and does not force a `-2`.
    list = without_record(list, id);
    out = clean(Record::read(fresh), ids_of(list));
    list.push_back(out);
    Json active = active_map(sec);
    // An agent that had the old record active is left without a choice; the new record is not
    // activated, since it carries the agent named by the preset.
    for (auto it = active.begin(); it != active.end(); ++it)
      if (it->is_string() && it->get<std::string>() == id) it.value() = nullptr;
    return Json{{"providers", records_json(list)}, {"active_provider", active}};
  });
  return out;
}

// ------------------------------------------------------------ account state

Record store_oauth(const Json& defaults, const Json& oauth) {
  const Record given = Record::read(defaults);
  const std::string id = slug(given.id);
  Record out;
  transact([&](const Json& sec, Json&) {
    auto list = records_of(sec);
    Json merged = given.json;
    // Stored fields win over the defaults, so a label or model list the user changed survives
    // signing in again. The assignments below then win over both.
    if (const Record* stored = find_in(list, id))
      for (auto it = stored->json.begin(); it != stored->json.end(); ++it) merged[it.key()] = it.value();
    merged["id"] = id;
    merged["api_key"] = "";
    merged["auth"] = "oauth";
    merged["oauth"] = oauth;
    out = clean(Record::read(merged), ids_of(list, id));
    return providers_patch(with_record(list, out));
  });
  return out;
}

// Replaces the tokens of an account record, or removes them when `oauth` is empty or not an
// object. None comes back when the record is gone or is no longer an account, so a late refresh
// cannot bring a deleted one back.
std::optional<Record> update_oauth(std::string_view id_in, const Json& oauth) {
  const std::string id = core::trim(id_in);
  std::optional<Record> out;
  transact([&](const Json& sec, Json&) {
    auto list = records_of(sec);
    const Record* stored = find_in(list, id);
    out.reset();
    if (!stored || stored->auth != "oauth") return Json::object();
    Json next = stored->json;
    if (oauth.is_object() && !oauth.empty()) {
      next["oauth"] = oauth;
    } else {
      // Only provider and region stay. The written record then has no token references, and
      // `transact` removes their entries from the credential store.
      Json kept = Json::object();
      const Json& old = core::json_at(stored->json, "oauth");
      for (const char* k : {"provider", "region"})
        if (old.is_object() && old.contains(k)) kept[k] = old[k];
      next["oauth"] = kept;
    }
    next["auth"] = "oauth";
    out = clean(Record::read(next), ids_of(list, id));
    return providers_patch(with_record(list, *out));
  });
  return out;
}

// ------------------------------------------------------------ API root

Record ensure_api_root(const Record& record) {
  // The check applies to records of the openai family with a key and a base URL that is not yet
  // marked. All others come back unchanged.
  if (record.auth == "oauth") return record;
  if (family_of(record.agent) != std::optional<std::string>("openai")) return record;
  if (incompatibility(record)) return record;
  const std::string base = strip_url(record.base_url);
  const std::string& key = record.api_key;
  if (base.empty() || key.empty() || record.api_root_ok == base) return record;
  // Asked before the transaction starts, so the configuration is not held during the check. The
  // verdict is one of two fixed words or else the corrected URL.
  const std::string verdict = ai_catalog::api_root_fix(base, key);
  if (verdict == ai_catalog::ROOT_UNKNOWN) return record;
  const std::string fixed = verdict == ai_catalog::ROOT_OK ? base : verdict;
  std::optional<Record> out;
  transact([&](const Json& sec, Json&) {
    auto list = records_of(sec);
    out.reset();
    for (auto& r : list) {
      // The verdict belongs to the address that was checked. If the user changed it in the
      // meantime, the record is left alone.
      if (r.id != record.id || strip_url(r.base_url) != base) continue;
      Json next = r.json;
      next["base_url"] = fixed;
      // Both fields get the same value, so the next call returns before it asks again.
      next["api_root_ok"] = fixed;
      r = Record::read(next);
      out = r;
      return providers_patch(list);
    }
    return Json::object();
  });
  // Without a matching stored record the caller goes on with what it passed in.
  return out ? *out : record;
}

// ------------------------------------------------------------ children

SpawnOverrides spawn_overrides(std::string_view agent, const std::optional<Record>& endpoint,
                               const std::optional<std::string>& model, const std::optional<std::string>& effort) {
  // Works out what a child needs to reach the endpoint. An empty result leaves the child with its
  // own settings, which is also the answer for a refused URL.
  SpawnOverrides out;
  if (!endpoint) return out;
  const Record& record = *endpoint;
  const std::string base = strip_url(record.base_url);
  // A key never travels in clear text, whatever an older file holds.
  if (!base.empty() && ai_catalog::url_refusal(base)) return out;
  if (agent == ai_agents::BUILTIN_ID) {
    auto conn = builtin_conn(record, model);
    if (!conn) return out;
    out.args = {"--wire", conn->wire, "--base-url", conn->base_url, "--model", conn->model};
    if (conn->auth == "bearer") {
      out.args.push_back("--auth");
      out.args.push_back("bearer");
    }
    for (auto& a : builtin_effort_args(record, effort, model)) out.args.push_back(std::move(a));
    // The key travels in the environment and not among the arguments, where process listings could
    // show it.
    out.env[ai_agents::BUILTIN_KEY_ENV] = conn->api_key;
    return out;
  }
  const auto family = family_of(agent);
  const std::string& key = record.api_key;
  if (family == "anthropic") {
    if (!base.empty()) out.env["ANTHROPIC_BASE_URL"] = base;
    // A signed-in account sends its token as ANTHROPIC_AUTH_TOKEN and sets ANTHROPIC_API_KEY to an
    // empty string, even without a token. A plain key is given under both names.
    if (record.auth == "oauth") {
      const std::string access = record.access();
      if (!access.empty()) out.env["ANTHROPIC_AUTH_TOKEN"] = access;
      out.env["ANTHROPIC_API_KEY"] = "";
    } else if (!key.empty()) {
      out.env["ANTHROPIC_AUTH_TOKEN"] = key;
      out.env["ANTHROPIC_API_KEY"] = key;
    }
    // One model is set for all four variables, so the child's sonnet, opus and haiku choices lead
    // to the same one. With no model given or stored, none of them is set.
    std::string m = opt_text(model).value_or(record.default_model);
    if (!m.empty())
      for (const char* var : {"ANTHROPIC_MODEL", "ANTHROPIC_DEFAULT_SONNET_MODEL", "ANTHROPIC_DEFAULT_OPUS_MODEL",
                              "ANTHROPIC_DEFAULT_HAIKU_MODEL"})
        out.env[var] = m;
    return out;
  }
  if (family == "openai") {
    if (base.empty()) return out;
    // Defines a provider in the child's configuration through `-c` pairs. `env_key` carries the
    // name of the variable that holds the key, not the key.
    const std::pair<const char*, std::string> settings[] = {
        {"model_provider", CODEX_PROVIDER_ID},
        {"model_providers.quorvel.name", record.label.empty() ? std::string(CODEX_PROVIDER_ID) : record.label},
        {"model_providers.quorvel.base_url", base},
        {"model_providers.quorvel.wire_api", "responses"},
        {"model_providers.quorvel.env_key", CODEX_KEY_ENV},
    };
    for (const auto& [k, v] : settings) {
      out.args.push_back("-c");
      out.args.push_back(std::string(k) + "=" + ai_agents::toml_string(v));
    }
    if (!key.empty()) out.env[CODEX_KEY_ENV] = key;
  }
  return out;
}

// The connection for the built-in executor, or none when wire, model, key or a usable base URL is
// missing. The model is the given one, else the default, else the first of the list.
std::optional<BuiltinConn> builtin_conn(const Record& record, const std::optional<std::string>& model) {
  if (incompatibility(record)) return std::nullopt;
  BuiltinConn c;
  c.wire = wire_of_family(family_of(record.agent));
  if (auto m = opt_text(model)) c.model = *m;
  else if (!record.default_model.empty()) c.model = record.default_model;
  else if (!record.models.empty()) c.model = record.models.front();
  if (record.auth == "oauth") {
    // An access token without a refresh token is not used; the key then stays empty and there is
    // no connection.
    if (record.oauth && !record.oauth->refresh.empty()) c.api_key = record.access();
    c.auth = "bearer";
  } else {
    c.api_key = record.api_key;
    c.auth = "key";
  }
  c.base_url = strip_url(record.base_url);
  if (c.wire.empty() || c.model.empty() || c.api_key.empty()) return std::nullopt;
  if (wires::check_base_url(c.base_url)) return std::nullopt;
  return c;
}

// Gathers the efforts that the agent's own program reports for each model. For an address that is
// not an effort origin nothing is gathered, and `support` gives an empty answer.
EffortResolver::EffortResolver(std::string agent, std::string base_url)
    : agent_(std::move(agent)), base_url_(std::move(base_url)) {
  wire_ = wire_of_family(family_of(agent_));
  official_ = ai_catalog::is_effort_origin(agent_, base_url_);
  if (!official_) return;
  const auto* a = ai_agents::get_agent(agent_);
  if (!a) return;
  try {
    for (const auto& d : a->model_capabilities().model_details)
      if (d.efforts_known) program_[core::trim(d.id)] = {d.efforts, d.default_effort};
  } catch (const std::exception&) {
    // A failing program is not an error. The partial map is emptied, so all models take their
    // efforts from the catalogue.
    program_.clear();
  }
}

ai_catalog::EffortSupport EffortResolver::support(const std::optional<std::string>& model) const {
  if (!official_) return {};
  ai_catalog::EffortSupport s;
  auto m = opt_text(model);
  // What the program says about a model goes before the catalogue.
  auto it = m ? program_.find(*m) : program_.end();
  if (it != program_.end()) s = it->second;
  else s = ai_catalog::effort_support(agent_, base_url_, m);
  // Stays empty for an unknown wire, which filters out everything. For `minimal`, `low` and `max`
  // the anthropic wire keeps `low` and `max`, the responses wire `minimal` and `low`.
  std::span<const std::string_view> allowed;
  if (wire_ == "anthropic") allowed = ANTHROPIC_WIRE_EFFORTS;
  else if (wire_ == "openai-responses") allowed = RESPONSES_WIRE_EFFORTS;
  ai_catalog::EffortSupport out;
  for (const auto& e : s.efforts)
    if (std::find(allowed.begin(), allowed.end(), e) != allowed.end()) out.efforts.push_back(e);
  // A default that was filtered out is not reported, so the default is always one of the listed
  // efforts.
  if (s.default_effort && std::find(out.efforts.begin(), out.efforts.end(), *s.default_effort) != out.efforts.end())
    out.default_effort = s.default_effort;
  return out;
}

std::vector<std::string> builtin_effort_args(const Record& record, const std::optional<std::string>& effort,
                                             const std::optional<std::string>& model) {
  auto e = opt_text(effort);
  if (!e) return {};
  std::string m;
  if (auto given = opt_text(model)) m = *given;
  else if (auto conn = builtin_conn(record)) m = conn->model;
  EffortResolver resolver(record.agent, record.base_url);
  auto s = resolver.support(m.empty() ? std::nullopt : std::optional<std::string>(m));
  // An effort the model does not support is left out without an error, and the child runs without
  // the argument.
  if (std::find(s.efforts.begin(), s.efforts.end(), *e) == s.efforts.end()) return {};
  std::vector<std::string> out = {"--effort", *e};
  if (wire_of_family(family_of(record.agent)) == "anthropic") {
    out.push_back("--thinking");
    out.push_back("adaptive");
  }
  return out;
}

Json live_models(const std::optional<std::string>& id, const std::optional<std::string>& base_url,
                 const std::optional<std::string>& key, bool refresh) {
  // A given URL or key goes before the stored one, so an edited form can be tried before it is
  // saved.
  const auto stored = id ? get(*id) : std::nullopt;
  std::string url = opt_text(base_url).value_or(stored ? stored->base_url : std::string());
  std::string k;
  if (auto given = opt_text(key)) {
    k = *given;
  } else if (stored && !stored->api_key.empty()) {
    auto a = ai_catalog::origin_of(url);
    auto b = ai_catalog::origin_of(stored->base_url);
    if (!a || !b || *a != *b)
      return Json{{"models", Json::array()}, {"source", "none"}, {"reason", "key_origin_mismatch"}};
    k = stored->api_key;
  }
  return ai_catalog::live_models(stored ? stored->id : std::string(), url, k, refresh);
}

Json models_for(std::string_view agent, const std::optional<std::string>& id) {
  // The stored model list of the record `resolve` picks, with no request to the vendor; empty when
  // there is none.
  const auto rec = resolve(agent, id);
  return rec ? Json(rec->models) : Json::array();
}

}  // namespace quorvel::ai_providers
