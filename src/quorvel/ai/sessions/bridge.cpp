/*
 * Measures which AI agents are installed and what they can do, caches the result as one JSON
 * table, and answers from it whether an agent may run. Measuring happens outside the cache lock,
 * and a generation counter keeps a result that became stale meanwhile out of the cache. Changes to
 * an agent's settings are written first, then the cache is invalidated, then a new table is
 * measured and returned. Connections, CLI updates and the choice of a repair agent build on the
 * same table and on fresh resolutions of the executables.
 */
#include "quorvel/ai/sessions/bridge.h"

#include "core/log.h"
#include "core/strutil.h"
#include "quorvel/ai/agents/agenterror.h"
#include "quorvel/ai/agents/managedcli.h"
#include "quorvel/ai/connections/catalog.h"
#include "quorvel/ai/connections/connections.h"
#include "quorvel/ai/connections/oauth.h"
#include "quorvel/ai/connections/providers.h"
#include "quorvel/base/config.h"
#include "quorvel/base/logsafe.h"

#include <mutex>
#include <stdexcept>

namespace quorvel::ai_bridge {

namespace {

using agenterror::AgentError;
constexpr const char* LOGGER = "quorvel.ai_bridge";

// lock guards both table and generation. It is not held while a table is being measured.
struct Cache {
  std::mutex lock;
  Json table;  // null while empty
  // Raised by each refresh and each invalidation. A measurement remembers the value it started
  // with and may store its table only if the value is still the same.
  long long generation = 0;
};

Cache& cache() {
  // Allocated once and not freed, so a thread still running at program exit does not meet a
  // destroyed mutex.
  static Cache* c = new Cache;
  return *c;
}

Json detail_json(const ai_agents::ModelDetail& d) {
  return Json{{"id", d.id},
              {"display_name", d.display_name},
              {"description", d.description},
              {"efforts", d.efforts},
              {"efforts_known", d.efforts_known},
              {"default_effort", d.default_effort ? Json(*d.default_effort) : Json(nullptr)}};
}

Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

std::string version_text(const std::array<int, 3>& v) {
  // Rebuilt from the parsed numbers: {1, 4, 0} gives "1.4.0", without any extra text the CLI
  // printed around its version.
  return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]);
}

// The executable a plan would switch to, kept inside the engine.
struct Plan {
  Json view;  // null: no plan
  // Set only together with the action "switch". It stays out of view, which goes to clients.
  std::optional<std::string> switch_path;
};

// Compares the installed CLI with the client version its model catalog was seen with, and plans an
// update only when the CLI is older. It prefers a newer copy already on the machine, then a
// managed install, and otherwise leaves the update to the user.
Plan plan_for(const ai_agents::AgentDefinition& adapter, const ai_agents::Resolution& res) {
  Plan p;
  auto seen = adapter.catalog_client_version();
  if (!seen || !res.version) return p;
  auto current = ai_agents::version_key(*res.version);
  // Both versions must parse, or there is no plan. With 1.2.0 installed and 1.4.0 seen the code
  // goes on; with 1.4.0 installed it stops here.
  if (!current || !ai_agents::version_key(*seen) || !ai_agents::older_than(*res.version, *seen)) return p;
  std::string action;
  // An executable the user chose is not replaced by another one, so the update is left to the
  // user.
  if (res.source == std::optional<std::string>("custom")) {
    action = "manual";
  } else {
    for (const auto& c : ai_agents::candidates(adapter)) {
      auto argv = ai_agents::resolve_shim(c.path).value_or(std::vector<std::string>{c.path});
      // Skips the copy in use, also when it is reached through a shim whose last argument is that
      // same file. Otherwise the plan could offer a switch to itself.
      if (argv.empty() || c.path == res.path || argv.back() == res.path) continue;
      auto v = ai_agents::probe_version(argv);
      // A candidate has to reach the seen version, not merely beat the current one: with 1.2.0
      // installed and 1.4.0 seen, 1.3.0 is passed over and 1.4.0 taken. The first match in
      // candidate order wins.
      if (v && ai_agents::version_key(*v) && !ai_agents::older_than(*v, *seen)) {
        action = "switch";
        p.switch_path = c.path;
        break;
      }
    }
    if (action.empty() && adapter.attr.install_spec) {
      try {
        // A managed CLI older than the seen version would not settle the plan, so it is not
        // offered. An exception here leaves action empty, and the plan falls back to "manual".
        if (auto cli = managedcli::cli_for(adapter.id()); cli && !ai_agents::older_than(cli->version, *seen))
          action = "install";
      } catch (const std::exception&) {
      }
    }
    if (action.empty()) action = "manual";
  }
  p.view = Json{{"current", version_text(*current)}, {"seen", *seen}, {"source", opt(res.source)}, {"action", action}};
  return p;
}

Json features(const ai_agents::AgentDefinition& a) {
  return Json{{"third_party_endpoints", a.attr.endpoint_family.has_value()},
              {"model_selection", a.attr.supports_model_selection},
              {"effort_selection", a.attr.supports_effort_selection},
              {"wire_api_selection", a.attr.supports_wire_api},
              {"readiness_probe", a.attr.supports_readiness_probe},
              {"login", a.login_spec().has_value()}};
}

// Combines the resolved executable, the CLI's own model list, the provider record and the stored
// settings into one entry. A provider can replace the models or take over the spawn, and both
// change what is said about efforts, login and updates.
Json agent_entry(const ai_agents::AgentDefinition& adapter, const Json& settings, bool npm_found) {
  const auto res = ai_agents::resolve(adapter);
  const bool installed = res.argv.has_value() && !res.argv->empty();
  ai_agents::ModelCapabilities caps;
  // Asked only of an installed agent; otherwise caps stays empty and the entry lists no models or
  // efforts.
  if (installed) caps = adapter.model_capabilities();
  Json models = caps.models;
  Json default_model = opt(caps.default_model);
  Json details = Json::array();
  for (const auto& d : caps.model_details) details.push_back(detail_json(d));
  Json endpoint = nullptr;
  bool takes_over = false, replaced = false;
  if (installed && adapter.attr.endpoint_family) {
    const auto rec = ai_providers::resolve(adapter.id());
    if (rec) {
      endpoint = ai_providers::public_view(*rec);
      // The record's models replace the CLI's list as a whole. The details are cleared because
      // they describe the CLI's own models, and the default falls back to the first model of the
      // record.
      if (!rec->models.empty()) {
        models = rec->models;
        default_model = rec->default_model.empty() ? rec->models.front() : rec->default_model;
        details = Json::array();
        replaced = true;
      }
      // True when the record changes the arguments or the environment of the spawned CLI. A record
      // can do this without replacing the model list, so the two flags are kept apart.
      takes_over = ai_providers::spawn_overrides(adapter.id(), rec).any();
    }
  }
  // An agent whose effort setting holds only for the official service loses it as soon as a
  // provider takes over or replaces the models.
  const bool effort_applies = adapter.attr.supports_effort_selection && !caps.efforts.empty() &&
                              !(adapter.attr.effort_official_only && (takes_over || replaced));
  const Json& stored = core::json_at(settings, adapter.id().c_str());
  const Json& stored_enabled = core::json_at(stored, "enabled");
  // Without a stored boolean an agent is enabled exactly when it is installed, so a newly found
  // CLI is on until the user turns it off.
  const bool enabled = stored_enabled.is_boolean() ? stored_enabled.get<bool>() : installed;
  std::string state;
  // The first match decides, so an agent that is both missing and disabled is reported as missing.
  // A missing login does not count once a provider takes over the spawn: needs_auth then falls
  // through to "installed", which is usable.
  if (!installed) state = res.broken_path ? "broken" : "not_installed";
  else if (!enabled) state = "disabled";
  else if (res.readiness.state == "ready") state = "ready";
  else if (res.readiness.state == "needs_auth" && !takes_over) state = "needs_auth";
  else state = "installed";
  const bool usable = enabled && installed && (state == "ready" || state == "installed");
  Json cli_update = nullptr;
  // With a provider in charge, the version seen in the CLI's own catalog is no measure, so no
  // update is offered.
  if (installed && !takes_over && !replaced) cli_update = plan_for(adapter, res).view;
  const auto login = adapter.login_spec();
  const std::string override_text = core::json_str(stored, "path_override");

  Json e = Json::object();
  e["id"] = adapter.id();
  e["display_name"] = adapter.attr.display_name;
  e["icon_key"] = adapter.attr.icon_key;
  e["state"] = state;
  e["installed"] = installed;
  e["enabled"] = enabled;
  e["usable"] = usable;
  e["version"] = opt(res.version);
  e["executable_path"] = opt(res.path);
  e["detection_source"] = opt(res.source);
  // A blank override counts as none; any other is shown exactly as it is stored, not trimmed.
  e["path_override"] = core::trim(override_text).empty() ? Json(nullptr) : Json(override_text);
  e["models"] = models;
  e["default_model"] = default_model;
  e["model_details"] = details;
  e["efforts"] = effort_applies ? Json(caps.efforts) : Json::array();
  e["default_effort"] = effort_applies ? opt(caps.default_effort) : Json(nullptr);
  e["endpoint"] = endpoint;
  e["cli_update"] = cli_update;
  e["active_endpoint_id"] = adapter.attr.endpoint_family ? ai_providers::active_id(adapter.id()) : Json(nullptr);
  e["features"] = features(adapter);
  e["login_account"] = login ? Json(login->account) : Json(nullptr);
  e["diagnostics"] = Json{{"searched", res.searched},
                          {"broken_path", opt(res.broken_path)},
                          {"readiness", res.readiness.state},
                          {"readiness_detail", opt(res.readiness.detail)}};
  if (adapter.attr.install_spec) {
    const bool managed = managedcli::offered(adapter.id());
    Json install = {{"method", adapter.attr.install_spec->method},
                    {"package", adapter.attr.install_spec->package},
                    {"managed", managed},
                    {"available", npm_found || managed}};
    Json status = install_status(adapter.id());
    // Laid over the static fields, so a key of the same name in the status wins.
    for (auto it = status.begin(); it != status.end(); ++it) install[it.key()] = it.value();
    e["install"] = install;
  }
  return e;
}

// Settings and npm are read once and shared by all entries, so one table cannot mix two states of
// them. The connection lists are derived from the finished entries and therefore come last.
Json measure() {
  const Json settings = config::ai_agent_settings();
  const bool npm_found = find_npm().has_value();
  Json agents = Json::array();
  Json info = Json::object();
  for (const auto* a : ai_agents::agents()) {
    Json e = agent_entry(*a, settings, npm_found);
    // The copy has to be made before the move in the next line, which empties e.
    info[a->id()] = e;
    agents.push_back(std::move(e));
  }
  Json endpoints = Json::array();
  for (const auto& r : ai_providers::list_providers()) endpoints.push_back(ai_providers::public_view(r));
  return Json{{"agents", agents},
              {"vendors", ai_connections::vendors(info)},
              {"connections", ai_connections::connections(info)},
              {"locale_region", ai_connections::locale_region()},
              {"endpoints", endpoints},
              {"presets", ai_catalog::presets()},
              {"oauth", ai_oauth::available()},
              {"checked_at_ms", core::now_ms()}};
}

// Turns the agents array back into a map keyed by id, the form that the connection functions take.
// A table without agents gives an empty object.
Json info_of(const Json& table) {
  Json info = Json::object();
  for (const auto& e : core::json_at(table, "agents"))
    if (e.is_object()) info[core::json_str(e, "id")] = e;
  return info;
}

}  // namespace

Json agent_param(std::string_view agent) { return Json{{"agent", std::string(agent)}}; }

// ------------------------------------------------------------ the cache

Json capabilities(bool refresh) {
  Cache& c = cache();
  // Two callers may find the cache empty and measure at the same time. Both get a valid table, and
  // the later one to finish stays in the cache.
  long long gen;
  {
    std::lock_guard<std::mutex> g(c.lock);
    if (refresh) {
      // Raising the generation keeps a measurement already under way from storing its older table
      // after this refresh.
      ++c.generation;
      c.table = nullptr;
      // The resolutions are dropped too; otherwise the new table would be built from remembered
      // executables.
      ai_agents::clear_cache();
    } else if (!c.table.is_null()) {
      return c.table;
    }
    gen = c.generation;
  }
  Json table = measure();
  std::lock_guard<std::mutex> g(c.lock);
  // If gen was 5 and an invalidation during the measurement made it 6, the table is not stored.
  // The caller still gets it, and the next call measures again.
  if (c.generation == gen) c.table = table;
  return table;
}

// Does not measure: an empty cache gives an empty object, so callers must not read a missing agent
// as not installed.
Json cached_capabilities() {
  Cache& c = cache();
  std::lock_guard<std::mutex> g(c.lock);
  return c.table.is_null() ? Json::object() : c.table;
}

// Lets a caller notice that the table it used was invalidated or refreshed in the meantime.
long long capabilities_generation() {
  Cache& c = cache();
  std::lock_guard<std::mutex> g(c.lock);
  return c.generation;
}

// Drops the table without measuring; the cost falls on the next call of capabilities(). A
// measurement under way returns to its caller but is not stored.
void invalidate_capabilities() {
  Cache& c = cache();
  std::lock_guard<std::mutex> g(c.lock);
  c.table = nullptr;
  ++c.generation;
  ai_agents::clear_cache();
}

Json agent_caps(std::string_view agent) {
  const Json info = info_of(capabilities());
  const Json& e = core::json_at(info, std::string(agent).c_str());
  // Returns a copy, since e points into the local info. An agent absent from the table gives null,
  // which require_usable turns into ai_agent_unknown.
  return e.is_object() ? e : Json(nullptr);
}

Json agents_info() { return info_of(capabilities()); }

// ------------------------------------------------------------ gates

const ai_agents::AgentDefinition& require_agent(std::string_view agent) {
  const auto* a = ai_agents::get_agent(agent);
  if (!a) throw AgentError("ai_agent_unknown", agent_param(agent));
  return *a;
}

// The checks run from the most basic obstacle to the least, so the user is told first what has to
// be fixed first: installation, then enabling, then login.
Json require_usable(std::string_view agent) {
  const auto& adapter = require_agent(agent);
  // An internal agent does not go through the table. Its entry holds just id and usable, so
  // callers must not expect models or a state in it.
  if (adapter.attr.internal) {
    if (!ai_connections::builtin_usable()) throw AgentError("ai_agent_not_usable", agent_param(agent));
    return Json{{"id", adapter.id()}, {"usable", true}};
  }
  Json e = agent_caps(agent);
  if (!e.is_object()) throw AgentError("ai_agent_unknown", agent_param(agent));
  if (!core::json_bool(e, "installed")) throw AgentError("ai_agent_not_installed", agent_param(agent));
  if (!core::json_bool(e, "enabled")) throw AgentError("ai_agent_disabled", agent_param(agent));
  if (core::json_str(e, "state") == "needs_auth") throw AgentError("ai_agent_needs_auth", agent_param(agent));
  if (!core::json_bool(e, "usable")) throw AgentError("ai_agent_not_usable", agent_param(agent));
  return e;
}

std::pair<std::string, std::optional<ai_providers::Record>> resolve_connection(std::string_view connection_id) {
  return ai_connections::resolve_connection(connection_id, agents_info());
}

// A request without a connection keeps its own agent, model and endpoint. A connection overrides
// the agent and the endpoint, while a model named in the request still wins.
RequestTarget resolve_request_connection(const Json& body, const RequestTarget& request) {
  const Json& conn = core::json_at(body, "connection");
  if (conn.is_null()) return request;
  // The run route catches this exception and answers 400.
  if (!conn.is_string()) throw std::invalid_argument("connection must be a string");
  std::pair<std::string, std::optional<ai_providers::Record>> resolved;
  try {
    resolved = resolve_connection(conn.get<std::string>());
  } catch (const ai_connections::ConnectionRefused& e) {
    // The code is passed through a list of known values, so the log line does not carry arbitrary
    // text.
    log::warning(LOGGER, "AI 任务被拒: 连接解析失败 (%s)",
                 logsafe::known(e.code(), {"connection_not_found", "ai_agent_not_usable"}));
    throw;
  }
  RequestTarget out;
  out.agent = resolved.first;
  const auto& rec = resolved.second;
  // An empty id marks a connection that has no provider record.
  out.endpoint_id = rec ? rec->id : std::string();
  out.model = request.model;
  // The record's default fills in only when the request named no model. If the record has none
  // either, the model stays unset.
  if (rec && !request.model && !rec->default_model.empty()) out.model = rec->default_model;
  out.endpoint = rec;
  return out;
}

// ------------------------------------------------------------ settings

Json set_agent_enabled(std::string_view agent, bool enabled) {
  const auto& adapter = require_agent(agent);
  // Only enabling needs an executable; an agent whose CLI has gone can still be disabled. The
  // throw comes before anything is written.
  if (enabled && !ai_agents::resolve(adapter, false).argv)
    throw AgentError("ai_agent_not_installed", agent_param(agent));
  config::set_ai_agent_settings(adapter.id(), Json{{"enabled", enabled}});
  // Has to stand between the write and the call below, which would otherwise return the cached
  // table with the old setting.
  invalidate_capabilities();
  return capabilities();
}

Json set_agent_path_override(std::string_view agent, const std::optional<std::string>& path) {
  const auto& adapter = require_agent(agent);
  const std::string text = path ? core::trim(*path) : std::string();
  // No path and a blank path both clear the override and skip the validation.
  if (text.empty()) {
    config::set_ai_agent_settings(adapter.id(), Json{{"path_override", nullptr}});
  } else {
    // Validated before it is stored, so a path that fails leaves the earlier override in place. A
    // timeout gets its own code because the file may be fine and merely slow.
    auto res = ai_agents::validate_executable(adapter, text);
    if (!res.argv || res.argv->empty()) {
      const bool timed_out = res.error == std::optional<std::string>("timeout");
      throw AgentError(timed_out ? "ai_agent_probe_timeout" : "ai_agent_executable_invalid", Json{{"path", text}});
    }
    config::set_ai_agent_settings(adapter.id(), Json{{"path_override", text}});
  }
  invalidate_capabilities();
  return capabilities();
}

// ------------------------------------------------------------ updates

Json cli_update_plan(const ai_agents::AgentDefinition& adapter, const ai_agents::Resolution& resolution) {
  // Hands out the view alone; the path of a switch stays in the engine.
  return plan_for(adapter, resolution).view;
}

Json start_cli_update(std::string_view agent) {
  const auto& adapter = require_agent(agent);
  const auto res = ai_agents::resolve(adapter);
  if (!res.argv) throw AgentError("ai_cli_update_unavailable", agent_param(agent));
  // Planned anew instead of taken from the cached table, since the installed copies may have
  // changed after the page was drawn.
  Plan p = plan_for(adapter, res);
  // Without a plan the view is null and action is empty. That case and "manual" both end in the
  // throw at the bottom, as there is nothing to start.
  const std::string action = core::json_str(p.view, "action");
  if (action == "switch" && p.switch_path) {
    // Goes through the normal setter, so the new path is validated again and the table is measured
    // anew.
    set_agent_path_override(agent, *p.switch_path);
    return Json{{"status", "done"}, {"via", "switch"}};
  }
  if (action == "install") return start_install(agent);
  throw AgentError("ai_cli_update_unavailable", agent_param(agent));
}

// ------------------------------------------------------------ repair

std::optional<std::string> fix_cli_agent() {
  const Json info = info_of(capabilities());
  for (const auto* a : ai_agents::agents()) {
    // Built with an empty context just to learn whether the agent can repair at all; nothing is
    // started. The first usable one in registry order is chosen.
    if (!a->build_fix_command(ai_agents::FixRunContext{})) continue;
    if (core::json_bool(core::json_at(info, a->id().c_str()), "usable")) return a->id();
  }
  return std::nullopt;
}

// Fills the caller's context with the executable and the provider's arguments and environment,
// then lets the adapter build the command. ctx is taken by value, so the caller's own stays as it
// was.
ai_agents::SpawnSpec fix_cli_command(std::string_view agent, ai_agents::FixRunContext ctx) {
  const auto& adapter = require_agent(agent);
  const auto res = ai_agents::resolve(adapter);
  if (!res.argv || res.argv->empty()) throw AgentError("ai_agent_not_installed", agent_param(agent));
  const auto rec = ai_providers::resolve(adapter.id());
  std::optional<std::string> model;
  // The record's default comes first, then its first model; with neither, model stays unset.
  if (rec && !rec->default_model.empty()) model = rec->default_model;
  else if (rec && !rec->models.empty()) model = rec->models.front();
  auto overrides = ai_providers::spawn_overrides(adapter.id(), rec, model);
  ctx.argv = *res.argv;
  ctx.endpoint_args = overrides.args;
  ctx.endpoint_env = overrides.env;
  // Without overrides the CLI runs against its own service, where a model name from the record
  // need not exist, so none is passed.
  ctx.model = overrides.any() ? model : std::nullopt;
  auto spec = adapter.build_fix_command(ctx);
  if (!spec) throw AgentError("ai_agent_not_usable", agent_param(agent));
  return *spec;
}

}  // namespace quorvel::ai_bridge
