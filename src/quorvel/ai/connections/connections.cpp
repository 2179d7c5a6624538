#include "quorvel/ai/connections/connections.h"

#include "core/process.h"
#include "core/strutil.h"
#include "quorvel/agentrunner/wires.h"
#include "quorvel/ai/connections/catalog.h"
#include "quorvel/ai/connections/oauth.h"
#include "quorvel/base/config.h"
#include "quorvel/base/netpolicy.h"

#include <algorithm>
#include <clocale>
#include <map>

namespace quorvel::ai_connections {

namespace {

using ai_providers::Record;

// A member of a catalogue row or an agents entry: its trimmed string, or "".
std::string text_of(const Json& rec, const char* key) {
  const Json& v = core::json_at(rec, key);
  return v.is_string() ? core::trim(v.get<std::string>()) : std::string();
}

std::string norm_url(std::string_view url) {
  std::string s = core::trim(url);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return core::to_lower_ascii(s);
}

bool flag(const Json& info, const char* key) {
  const Json& v = core::json_at(info, key);
  return v.is_boolean() && v.get<bool>();
}

const Json& agent_info(const Json& agents_info, std::string_view agent) {
  return core::json_at(agents_info, std::string(agent).c_str());
}

const Subscription* subscription(std::string_view id) {
  for (const auto& s : SUBSCRIPTIONS)
    if (id == s.id) return &s;
  return nullptr;
}

[[noreturn]] void invalid(const char* reason) {
  throw ConnectionRefused("endpoint_invalid", Json{{"reason", reason}}, 400);
}

[[noreturn]] void not_found() { throw ConnectionRefused("connection_not_found", Json::object(), 404); }

// ------------------------------------------------------------ catalogue groups

struct Group {
  std::string id;
  std::string vendor;
  std::vector<Json> rows;  // rows for claude first
};

std::vector<Group> catalogue_groups() {
  std::vector<Group> groups;
  std::map<std::string, size_t> index;  // brand + region -> group
  for (const auto& row : ai_catalog::load_vendors()) {
    const std::string region = text_of(row, "region");
    std::string key;
    if (region == "custom") key = "\ncustom";
    else if (text_of(row, "base_url").empty()) continue;
    else key = text_of(row, "brand") + "\n" + region;
    auto it = index.find(key);
    if (it == index.end()) {
      index[key] = groups.size();
      groups.push_back(Group{});
      groups.back().rows.push_back(row);
    } else {
      groups[it->second].rows.push_back(row);
    }
  }
  for (auto& g : groups) {
    std::stable_partition(g.rows.begin(), g.rows.end(), [](const Json& r) { return text_of(r, "agent") == "claude"; });
    const Json& first = g.rows.front();
    const bool custom = text_of(first, "region") == "custom";
    g.id = custom ? "custom" : text_of(first, "id");
    if (custom) g.vendor = "custom";
    else if (!text_of(first, "vendor").empty()) g.vendor = text_of(first, "vendor");
    else g.vendor = g.id;
  }
  return groups;
}

const Group* group_by_id(const std::vector<Group>& groups, std::string_view id) {
  for (const auto& g : groups)
    if (g.id == id) return &g;
  return nullptr;
}

// The key group of a record: the row with the same agent and base URL.
const Group* group_of_record(const std::vector<Group>& groups, const Record& rec) {
  const std::string base = norm_url(rec.base_url);
  if (base.empty()) return nullptr;
  for (const auto& g : groups) {
    if (g.id == "custom") continue;
    for (const auto& row : g.rows)
      if (text_of(row, "agent") == rec.agent && norm_url(text_of(row, "base_url")) == base) return &g;
  }
  return nullptr;
}

const Json* custom_row(const std::vector<Group>& groups, std::string_view agent) {
  const Group* g = group_by_id(groups, "custom");
  if (!g) return nullptr;
  for (const auto& r : g->rows)
    if (text_of(r, "agent") == agent) return &r;
  return nullptr;
}

bool is_account_record(const Record& rec) { return rec.auth == "oauth"; }

std::string provider_of(const Record& rec) { return rec.oauth ? rec.oauth->provider.value_or("") : std::string(); }

// The method id of a stored record (as the connection list shows it).
std::string method_of(const std::vector<Group>& groups, const Record& rec) {
  if (is_account_record(rec)) {
    const std::string p = provider_of(rec);
    return p.empty() ? "custom:key" : p + ":oauth";
  }
  const Group* g = group_of_record(groups, rec);
  return g ? g->id + ":key" : "custom:key";
}

struct VendorLook {
  std::string label;
  std::string logo;
};

// ------------------------------------------------------------ vendors

Json build_vendors(const Json& agents_info, const std::vector<Group>& groups) {
  struct Entry {
    Json head;
    Json front = Json::array();
    Json keys = Json::array();
  };
  std::vector<std::string> order;
  std::map<std::string, Entry> by_id;
  auto ensure = [&](const std::string& id, Json head) -> Entry& {
    auto it = by_id.find(id);
    if (it != by_id.end()) return it->second;
    order.push_back(id);
    Entry e;
    e.head = std::move(head);
    return by_id.emplace(id, std::move(e)).first->second;
  };
  for (const auto& g : groups) {
    const Json& row = g.rows.front();
    const bool custom = g.vendor == "custom";
    const std::string vendor_label = text_of(row, "vendor_label");
    Json head = {{"id", g.vendor},
                 {"label", !vendor_label.empty() ? vendor_label : custom ? std::string("Custom") : text_of(row, "brand")},
                 {"label_key", custom ? Json(nullptr)
                               : !vendor_label.empty() ? core::json_at(row, "vendor_label_key")
                                                       : core::json_at(row, "label_key")},
                 {"logo", text_of(row, "icon_key")},
                 {"region", custom ? std::string("custom") : text_of(row, "region")}};
    Entry& e = ensure(g.vendor, head);
    const std::string method_key = text_of(row, "method_key");
    Json m = {{"id", g.id + ":key"},
              {"kind", "key"},
              {"label_key", method_key.empty() ? std::string("method.apiKey") : method_key},
              {"catalog_id", g.id},
              {"available", true}};
    if (!text_of(row, "key_url").empty()) m["key_url"] = text_of(row, "key_url");
    if (!text_of(row, "key_hint_key").empty()) m["key_hint_key"] = text_of(row, "key_hint_key");
    if (custom) m["needs_base_url"] = true;
    e.keys.push_back(std::move(m));
  }
  for (const auto& s : SUBSCRIPTIONS) {
    Entry& e = ensure(s.vendor, Json{{"id", s.vendor}, {"label", s.label}, {"label_key", nullptr}, {"logo", s.logo},
                                     {"region", "global"}});
    e.front.push_back(Json{{"id", std::string(s.vendor) + ":login"},
                           {"kind", "login"},
                           {"label_key", "method.subscription"},
                           {"agent", s.agent},
                           {"connection_id", s.id},
                           {"available", flag(agent_info(agents_info, s.agent), "installed")}});
  }
  for (const auto& v : ai_oauth::vendors()) {
    if (!ai_oauth::login_available(v.id)) continue;
    const std::string region = v.default_region == "cn" || v.default_region == "global" ? v.default_region : "global";
    Entry& e = ensure(v.id, Json{{"id", v.id}, {"label", v.label}, {"label_key", nullptr}, {"logo", v.id},
                                 {"region", region}});
    e.front.push_back(Json{{"id", v.id + ":oauth"},
                           {"kind", "oauth"},
                           {"label_key", "method.account"},
                           {"connection_id", v.id + "-oauth"},
                           {"available", true}});
  }
  std::vector<Json> finished;
  for (const auto& id : order) {
    Entry& e = by_id[id];
    Json v = e.head;
    Json methods = e.front;
    for (const auto& m : e.keys) methods.push_back(m);
    v["methods"] = methods;
    v["connect"] = methods.empty() ? Json(nullptr) : methods[0]["kind"];
    bool any = false;
    for (const auto& m : methods) any = any || flag(m, "available");
    v["available"] = any;
    if (!e.keys.empty())
      for (const char* k : {"key_url", "key_hint_key", "needs_base_url"})
        if (e.keys[0].contains(k)) v[k] = e.keys[0][k];
    finished.push_back(std::move(v));
  }
  auto band = [](const Json& v) {
    const std::string region = text_of(v, "region");
    if (region == "cn") return 0;
    if (region == "global") {
      const Json& methods = v["methods"];
      return !methods.empty() && text_of(methods[0], "kind") == "login" ? 1 : 2;
    }
    return 3;
  };
  const bool cn_first = locale_region() == "cn";
  auto rank = [&](int b) {
    if (b == 3) return 3;
    if (cn_first) return b;
    return b == 0 ? 2 : b - 1;
  };
  std::stable_sort(finished.begin(), finished.end(),
                   [&](const Json& a, const Json& b) { return rank(band(a)) < rank(band(b)); });
  Json out = Json::array();
  for (auto& v : finished) out.push_back(std::move(v));
  return out;
}

std::string vendor_label(const Json& vendors_list, const std::string& id) {
  for (const auto& v : vendors_list)
    if (text_of(v, "id") == id) return text_of(v, "label");
  return "Custom";
}

std::string vendor_logo(const Json& vendors_list, const std::string& id) {
  for (const auto& v : vendors_list)
    if (text_of(v, "id") == id) return text_of(v, "logo");
  return "";
}

Json default_model_of(const Record& rec) {
  if (!rec.default_model.empty()) return rec.default_model;
  return rec.models.empty() ? Json(nullptr) : Json(rec.models.front());
}

Json id_details(const Json& models) {
  Json out = Json::array();
  for (const auto& m : models) out.push_back(Json{{"id", m}});
  return out;
}

std::optional<std::string> json_reason(const Json& transient, const std::string& id) {
  const Json& v = core::json_at(transient, id.c_str());
  if (v.is_string() && !v.get<std::string>().empty()) return v.get<std::string>();
  return std::nullopt;
}

bool key_text_ok(const std::string& key) {
  if (key.empty() || key.size() > KEY_MAX) return false;
  for (unsigned char c : key)
    if (c < 0x21 || c > 0x7E) return false;
  return true;
}

}  // namespace

// ------------------------------------------------------------ switches

std::optional<bool> builtin_forced() {
  auto v = core::env_get(SWITCH_ENV);
  if (!v) return std::nullopt;
  const std::string t = core::trim(*v);
  if (t == "1") return true;
  if (t == "0") return false;
  return std::nullopt;
}

bool builtin_default() {
  const Json settings = config::ai_settings();
  const Json& v = core::json_at(settings, "builtin_default");
  return !(v.is_boolean() && !v.get<bool>());
}

std::string locale_region() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    auto v = core::env_get(name);
    if (!v || v->empty()) continue;
    return core::starts_with(core::to_lower_ascii(*v), "zh") ? "cn" : "global";
  }
  const char* current = std::setlocale(LC_MESSAGES, nullptr);
  if (current && core::starts_with(core::to_lower_ascii(current), "zh")) return "cn";
  return "global";
}

// ------------------------------------------------------------ routing

Route route_for(const Record& record, const Json& agents_info) {
  const std::string& base = record.base_url;
  // A stored record whose address would carry the key in clear text runs nowhere.
  if (!base.empty())
    if (auto refusal = ai_catalog::url_refusal(base); refusal == std::optional<std::string>("insecure_url"))
      return {std::nullopt, "insecure_url"};
  const std::string& agent = record.agent;
  const Json& info = agent_info(agents_info, agent);
  const bool cli = is_account_record(record) ? flag(info, "installed") && flag(info, "enabled") : flag(info, "usable");
  const std::string cli_route = "cli:" + agent;
  const bool viable = ai_providers::builtin_conn(record).has_value();
  if (auto forced = builtin_forced()) {
    if (*forced) return viable ? Route{ROUTE_BUILTIN, std::nullopt} : Route{std::nullopt, "builtin_unavailable"};
    return cli ? Route{cli_route, std::nullopt} : Route{std::nullopt, "cli_unavailable"};
  }
  if (cli && !builtin_default()) return {cli_route, std::nullopt};
  if (viable) return {ROUTE_BUILTIN, std::nullopt};
  if (cli) return {cli_route, std::nullopt};
  if (record.default_model.empty() && record.models.empty()) return {std::nullopt, "no_model"};
  if (auto code = wires::check_base_url(base)) return {std::nullopt, *code};
  return {std::nullopt, "cli_unavailable"};
}

// ------------------------------------------------------------ views

Json vendors(const Json& agents_info) { return build_vendors(agents_info, catalogue_groups()); }

Json connections(const Json& agents_info, const Json& transient) {
  const auto groups = catalogue_groups();
  const Json vendor_list = build_vendors(agents_info, groups);
  Json out = Json::array();
  for (const auto& s : SUBSCRIPTIONS) {
    const Json& info = agent_info(agents_info, s.agent);
    if (!flag(info, "installed") || !flag(info, "enabled")) continue;
    const bool needs_auth = text_of(core::json_at(info, "diagnostics"), "readiness") == "needs_auth";
    Json models = core::json_at(info, "models").is_array() ? info["models"] : Json::array();
    Json details = Json::array();
    const Json& agent_details = core::json_at(info, "model_details");
    if (agent_details.is_array() && !agent_details.empty()) {
      for (const auto& d : agent_details) {
        Json item = {{"id", core::json_at(d, "id")}};
        if (!text_of(d, "display_name").empty()) item["display_name"] = text_of(d, "display_name");
        details.push_back(std::move(item));
      }
    } else {
      details = id_details(models);
    }
    const Json& efforts = core::json_at(info, "efforts");
    out.push_back(Json{{"id", s.id},
                       {"vendor", s.vendor},
                       {"label", s.label},
                       {"logo", s.logo},
                       {"state", needs_auth ? "needs_auth" : "ready"},
                       {"models", models},
                       {"model_details", details},
                       {"default_model", core::json_at(info, "default_model")},
                       {"efforts", efforts.is_array() ? efforts : Json::array()},
                       {"default_effort", core::json_at(info, "default_effort")},
                       {"route", std::string("cli:") + s.agent},
                       {"method", std::string(s.vendor) + ":login"},
                       {"cli_update", core::json_at(info, "cli_update")}});
  }
  std::vector<Json> others;
  std::vector<Record> records;  // parallel to others
  for (const auto& rec : ai_providers::list_providers()) {
    const bool account = is_account_record(rec);
    if (!account && rec.base_url.empty()) continue;
    const std::string& id = rec.id;
    const std::string& agent = rec.agent;
    std::string vendor = "custom", method = "custom:key", logo;
    if (account) {
      const std::string p = provider_of(rec);
      if (!p.empty()) {
        vendor = p;
        method = p + ":oauth";
      }
    } else if (const Group* g = group_of_record(groups, rec)) {
      vendor = g->vendor;
      method = g->id + ":key";
      logo = text_of(g->rows.front(), "icon_key");
    }
    if (logo.empty()) logo = vendor_logo(vendor_list, vendor);
    if (logo.empty()) logo = ai_catalog::GENERIC_ICON_KEY;
    std::string label = vendor_label(vendor_list, vendor);
    if (!account && (vendor == "openai" || vendor == "anthropic")) label += " API";

    const Route route = route_for(rec, agents_info);
    std::optional<std::string> error = ai_providers::incompatibility(rec);
    if (!error) {
      if (account) {
        if (rec.access().empty()) error = "needs_auth";
        else if (!route.route) error = route.reason;
      } else if (rec.api_key.empty()) {
        error = "needs_auth";
      } else if (auto t = json_reason(transient, id)) {
        error = t;
      } else if (!rec.last_error.empty()) {
        error = rec.last_error;
      } else if (!route.route) {
        error = route.reason;
      } else if (route.route == std::optional<std::string>(ROUTE_BUILTIN) && default_model_of(rec).is_null()) {
        error = "no_model";
      }
    }
    const Json models = rec.models;
    const Json default_model = default_model_of(rec);
    Json c = {{"id", id},
              {"vendor", vendor},
              {"label", label},
              {"logo", logo},
              {"state", !error ? "ready" : *error == "needs_auth" ? "needs_auth" : "error"},
              {"models", models}};
    Json efforts = Json::array();
    Json default_effort = nullptr;
    Json details = id_details(models);
    if (route.route == std::optional<std::string>("cli:codex")) {
      const Json& info = agent_info(agents_info, "codex");
      if (core::json_at(info, "efforts").is_array()) efforts = info["efforts"];
      default_effort = core::json_at(info, "default_effort");
    } else if (route.route == std::optional<std::string>(ROUTE_BUILTIN)) {
      ai_providers::EffortResolver resolver(agent, rec.base_url);
      auto s = resolver.support(default_model.is_string() ? std::optional<std::string>(default_model.get<std::string>())
                                                          : std::nullopt);
      efforts = s.efforts;
      default_effort = s.default_effort ? Json(*s.default_effort) : Json(nullptr);
      details = Json::array();
      for (const auto& m : models) {
        auto ms = resolver.support(m.is_string() ? std::optional<std::string>(m.get<std::string>()) : std::nullopt);
        details.push_back(Json{{"id", m},
                               {"efforts", ms.efforts},
                               {"default_effort", ms.default_effort ? Json(*ms.default_effort) : Json(nullptr)}});
      }
    }
    c["model_details"] = details;
    c["default_model"] = default_model;
    c["efforts"] = efforts;
    c["default_effort"] = default_effort;
    c["route"] = route.route ? *route.route : "cli:" + agent;
    c["method"] = method;
    if (error && *error != "needs_auth") c["error"] = *error;
    c["insecure_lan"] = netpolicy::is_insecure_lan(rec.base_url);
    others.push_back(std::move(c));
    records.push_back(rec);
  }
  // Two or more connections of one vendor: tell them apart.
  std::map<std::string, int> per_vendor;
  for (const auto& c : others) per_vendor[text_of(c, "vendor")]++;
  for (size_t i = 0; i < others.size(); ++i) {
    Json& c = others[i];
    if (per_vendor[text_of(c, "vendor")] < 2) continue;
    const std::string& own = records[i].label;
    const std::string shown = text_of(c, "label");
    std::string extra = !own.empty() && own != shown ? own : ai_providers::key_hint(records[i]);
    if (!extra.empty()) c["label"] = shown + " \u00B7 " + extra;
  }
  for (auto& c : others) out.push_back(std::move(c));
  return out;
}

// ------------------------------------------------------------ resolution

std::pair<std::string, std::optional<Record>> resolve_connection(std::string_view connection_id,
                                                                 const Json& agents_info) {
  if (const Subscription* s = subscription(connection_id)) return {s->agent, std::nullopt};
  auto rec = ai_providers::get(connection_id);
  if (!rec) not_found();
  Route r = route_for(*rec, agents_info);
  if (!r.route) throw ConnectionRefused("ai_agent_not_usable", Json{{"agent", rec->agent}}, 409);
  if (*r.route == ROUTE_BUILTIN) return {ROUTE_BUILTIN, rec};
  return {r.route->substr(4), rec};
}

std::optional<KeyConnection> first_key_connection(bool refresh) {
  const auto records = ai_providers::list_providers();
  const Json active = core::json_at(config::ai_settings(), "active_provider");
  std::vector<std::string> named;
  if (active.is_object())
    for (auto it = active.begin(); it != active.end(); ++it)
      if (it->is_string()) named.push_back(it->get<std::string>());
  std::vector<Record> ordered;
  for (const auto& r : records)
    if (core::contains(named, r.id)) ordered.push_back(r);
  for (const auto& r : records)
    if (!core::contains(named, r.id)) ordered.push_back(r);
  for (Record rec : ordered) {
    if (rec.last_error == "unauthorized") continue;
    if (!ai_providers::builtin_conn(rec)) continue;
    if (refresh) {
      if (is_account_record(rec)) {
        try {
          rec = ai_oauth::ensure_fresh(rec);
        } catch (const ai_oauth::NeedsLogin&) {
          continue;
        }
      } else {
        rec = ai_providers::ensure_api_root(rec);
      }
    }
    if (auto conn = ai_providers::builtin_conn(rec)) return KeyConnection{rec, *conn};
  }
  return std::nullopt;
}

bool builtin_usable() {
  if (builtin_forced() == std::optional<bool>(false)) return false;
  return first_key_connection(false).has_value();
}

// ------------------------------------------------------------ adding and deleting

std::pair<std::string, std::optional<std::string>> add_connection(const Json& body) {
  if (!body.is_object()) invalid("bad_body");
  const auto groups = catalogue_groups();
  std::optional<Record> stored;
  if (body.contains("id")) {
    if (!body["id"].is_string()) not_found();
    stored = ai_providers::get(body["id"].get<std::string>());
    if (!stored || is_account_record(*stored)) not_found();
  }
  const bool updating = stored.has_value();

  // The method.
  std::string method;
  const bool names_method = body.contains("method") || body.contains("vendor");
  if (body.contains("method")) {
    const Json& m = body["method"];
    if (!m.is_string() || !core::ends_with(m.get<std::string>(), ":key")) invalid("unknown_vendor");
    const std::string gid = m.get<std::string>().substr(0, m.get<std::string>().size() - 4);
    if (!group_by_id(groups, gid)) invalid("unknown_vendor");
    method = m.get<std::string>();
  } else if (body.contains("vendor")) {
    const Json& v = body["vendor"];
    if (!v.is_string()) invalid("unknown_vendor");
    const std::string name = v.get<std::string>();
    if (group_by_id(groups, name)) {
      method = name + ":key";
    } else {
      for (const auto& g : groups)
        if (g.vendor == name) {
          method = g.id + ":key";
          break;
        }
    }
    if (method.empty()) invalid("unknown_vendor");
  } else if (!updating) {
    invalid("unknown_vendor");
  }
  if (updating) {
    const std::string own = method_of(groups, *stored);
    if (!names_method) method = own;
    else if (own != "custom:key" && method != own) invalid("vendor_mismatch");
  }
  const std::string gid = method.substr(0, method.size() - 4);
  const Group* group = group_by_id(groups, gid);
  if (!group) invalid("unknown_vendor");

  // The key.
  const bool key_given = body.contains("api_key");
  std::string key;
  if (key_given) {
    if (!body["api_key"].is_string()) invalid("api_key_invalid");
    key = core::trim(body["api_key"].get<std::string>());
  } else if (updating) {
    key = stored->api_key;
  }
  if (!key_text_ok(key)) invalid("api_key_invalid");

  // The base URL and the catalogue row.
  std::optional<std::string> given_url;
  if (body.contains("base_url")) {
    if (!body["base_url"].is_string()) invalid("bad_base_url");
    std::string u = core::trim(body["base_url"].get<std::string>());
    if (!u.empty() && u.back() == '/') u.pop_back();
    given_url = u;
  }
  const Json* row = nullptr;
  std::string url;
  const bool custom = gid == "custom";
  if (custom) {
    std::string agent;
    const Json& wire = core::json_at(body, "wire");
    if (wire.is_string() && wire.get<std::string>() == "anthropic") agent = "claude";
    else if (wire.is_string() && wire.get<std::string>() == "openai-responses") agent = "codex";
    else if (!body.contains("wire") && updating) agent = stored->agent;
    url = given_url && !given_url->empty() ? *given_url : updating ? stored->base_url : std::string();
    if (agent.empty() || url.empty()) invalid("custom_needs_base_url_and_wire");
    row = custom_row(groups, agent);
    if (!row) invalid("custom_needs_base_url_and_wire");
  } else {
    if (updating)
      for (const auto& r : group->rows)
        if (text_of(r, "agent") == stored->agent) {
          row = &r;
          break;
        }
    if (!row) row = &group->rows.front();
    if (given_url && !given_url->empty()) url = *given_url;
    else if (updating && !stored->base_url.empty()) url = stored->base_url;
    else url = text_of(*row, "base_url");
  }
  if (auto refusal = ai_catalog::url_refusal(url)) invalid(refusal->c_str());
  if (!key_given && updating) {
    auto a = ai_catalog::origin_of(url), b = ai_catalog::origin_of(stored->base_url);
    if (!a || !b || *a != *b) invalid("key_origin_mismatch");
  }

  // Model and label.
  std::optional<std::string> model;
  if (body.contains("model") && !body["model"].is_null()) {
    const Json& m = body["model"];
    if (!m.is_string() || core::utf8_code_points(m.get<std::string>()) > MODEL_MAX) invalid("bad_model");
    std::string t = core::trim(m.get<std::string>());
    if (!t.empty()) model = t;
  } else if (updating && !stored->default_model.empty()) {
    model = stored->default_model;
  }
  std::string label;
  if (body.contains("label") && !body["label"].is_null()) {
    if (!body["label"].is_string()) invalid("bad_label");
    label = core::utf8_prefix(core::trim(body["label"].get<std::string>()), ai_providers::LABEL_MAX);
  }
  if (label.empty() && updating) label = stored->label;
  if (label.empty()) label = custom ? "Custom" : text_of(*row, "brand");

  // The trial model list (a cached list counts).
  Json live = ai_providers::live_models(std::nullopt, url, key);
  std::optional<std::string> trial_reason;
  if (core::json_at(live, "reason").is_string()) trial_reason = live["reason"].get<std::string>();
  std::vector<std::string> live_names = core::json_strings(core::json_at(live, "models"));
  std::vector<std::string> hints = custom ? std::vector<std::string>{} : core::json_strings(core::json_at(*row, "models_hint"));
  std::vector<std::string> models;
  std::optional<std::string> def;
  if (!live_names.empty()) {
    models = live_names;
    if (model) def = model;
    else {
      for (const auto& h : hints)
        if (core::contains(live_names, h)) {
          def = h;
          break;
        }
      if (!def) def = live_names.front();
    }
  } else {
    models = hints;
    if (models.empty() && model) models = {*model};
    def = model ? model : hints.empty() ? std::nullopt : std::optional<std::string>(hints.front());
  }
  if (def && !core::contains(models, *def)) models.insert(models.begin(), *def);

  Json rec = {{"label", label},
              {"agent", text_of(*row, "agent")},
              {"base_url", url},
              {"api_key", key},
              {"models", models},
              {"default_model", def ? Json(*def) : Json(nullptr)},
              {"wire_api", "responses"},
              {"last_error", trial_reason == std::optional<std::string>("unauthorized") ? "unauthorized" : ""}};
  std::optional<Record> saved;
  if (updating) {
    rec["id"] = stored->id;
    ai_providers::save(Record::read(rec));
    saved = ai_providers::get(stored->id);
  } else {
    rec["id"] = gid;
    saved = ai_providers::get(ai_providers::create(Record::read(rec)).id);
  }
  if (!saved) return {std::string(), trial_reason};
  ai_providers::ensure_api_root(*saved);
  return {saved->id, trial_reason};
}

void delete_connection(std::string_view connection_id) {
  if (subscription(connection_id)) throw ConnectionRefused("connection_not_deletable", Json::object(), 409);
  if (!ai_providers::get(connection_id)) not_found();
  ai_providers::delete_provider(connection_id);
}

std::pair<std::string, std::string> login_target(std::string_view connection_id) {
  std::string id(connection_id);
  for (const auto& s : SUBSCRIPTIONS)
    if (id == std::string(s.vendor) + ":login") id = s.id;
  if (const Subscription* s = subscription(id)) return {"cli", s->agent};
  for (const auto& v : ai_oauth::vendors()) {
    if (!ai_oauth::login_available(v.id)) continue;
    if (id == v.id + "-oauth" || id == v.id + ":oauth") return {"oauth", v.id};
  }
  not_found();
}

}  // namespace quorvel::ai_connections
