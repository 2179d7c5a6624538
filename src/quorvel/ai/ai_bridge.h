// The AI session bridge: which coding agents may take work and what each
// can do, and the agent flows of the settings page.
//
// Capabilities (ai_bridge.cpp): every registered CLI agent measured on
// this machine (installed, version, readiness, models and efforts, whether
// an endpoint takes its calls over, whether its program is older than the
// model list it reads), cached under a generation counter; the user's
// per-agent switch and custom executable; CLI update plans; the last gate
// before a session starts (`require_usable`); the connection resolution of
// a request; the coding agent of an AI repair session.
//
// Installs and sign-ins (ai_bridge_install.cpp): one background install
// job per agent (the managed install where one is offered, else a global
// npm install of the adapter's fixed package), decided by a fresh probe;
// the agent's official sign-in command in the background (its sign-in
// address picked from its output) or in the user's terminal. Package
// names, executables and sign-in commands come only from the adapters; no
// request field reaches a command line and nothing runs through a shell.
// Every refusal is an agenterror::AgentError.
#pragma once

#include "core/json.h"
#include "quorvel/ai/ai_agents.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::ai_bridge {

using core::Json;

inline constexpr std::array<std::string_view, 6> STATES = {"ready",  "installed", "needs_auth",
                                                           "broken", "not_installed", "disabled"};
inline constexpr std::array<std::string_view, 3> CLI_UPDATE_ACTIONS = {"switch", "install", "manual"};

// ------------------------------------------------------------ capabilities

// {agents, vendors, connections, locale_region, endpoints, presets, oauth,
// checked_at_ms}; measured unless cached (refresh measures again).
Json capabilities(bool refresh = false);
// The cached table, possibly empty; never measures.
Json cached_capabilities();
long long capabilities_generation();
// Clears the table and the adapters' resolutions; the generation grows.
void invalidate_capabilities();
// The agent's entry of the (cached) table, or null.
Json agent_caps(std::string_view agent);
// agent id -> entry, for the connection routing.
Json agents_info();

// The adapter, else AgentError ai_agent_unknown.
const ai_agents::AgentDefinition& require_agent(std::string_view agent);
// The agent's entry when it may take work now, else the first fitting
// AgentError.
Json require_usable(std::string_view agent);
// (agent id, endpoint record or null) by the connection routing; throws
// ai_connections::ConnectionRefused.
std::pair<std::string, Json> resolve_connection(std::string_view connection_id);

// The resolution of a request's `connection` field for the run and
// convert routes: without one (or null) the request's own agent, model and
// endpoint id. A refusal is logged and answered as its ConnectionRefused.
struct RequestTarget {
  std::string agent;
  std::optional<std::string> model;
  std::optional<std::string> endpoint_id;  // "" means the agent's own login
};
// Throws ai_connections::ConnectionRefused, or std::invalid_argument for a
// `connection` that is not a string (a plain 400).
RequestTarget resolve_request_connection(const Json& body, const RequestTarget& request);

// Store the switch or custom path, invalidate, and give a fresh table.
// Throws AgentError (ai_agent_unknown, ai_agent_not_installed,
// ai_agent_probe_timeout, ai_agent_executable_invalid).
Json set_agent_enabled(std::string_view agent, bool enabled);
Json set_agent_path_override(std::string_view agent, const std::optional<std::string>& path);

// The update plan {current, seen, source, action} or null; the switch
// target stays inside the engine.
Json cli_update_plan(const ai_agents::AgentDefinition& adapter, const ai_agents::Resolution& resolution);
// {status: done, via: switch} or the install status of a started managed
// install; AgentError ai_cli_update_unavailable otherwise.
Json start_cli_update(std::string_view agent);

// The coding agent an AI repair session uses, or nothing.
std::optional<std::string> fix_cli_agent();
// The repair command line and its extra environment. Throws AgentError.
ai_agents::SpawnSpec fix_cli_command(std::string_view agent, ai_agents::FixRunContext ctx);

// ------------------------------------------------------------ installs and sign-ins

constexpr int INSTALL_TIMEOUT_S = 600;
constexpr int LOGIN_TIMEOUT_S = 600;
constexpr size_t LOGIN_OUTPUT_CAP = 65536;
constexpr size_t LOGIN_LINE_MAX = 8192;
inline constexpr std::array<std::string_view, 5> INSTALL_ERRORS = {"npm_missing", "npm_failed", "installed_but_not_found",
                                                                   "timeout", "spawn_failed"};
// The variables a terminal sign-in carries (configuration folders, network
// route, certificate trust), in this order.
inline constexpr std::array<std::string_view, 17> TERMINAL_ENV = {
    "PATH",        "HOME",       "CLAUDE_CONFIG_DIR", "CODEX_HOME", "XDG_CONFIG_HOME", "HTTP_PROXY",
    "HTTPS_PROXY", "ALL_PROXY",  "NO_PROXY",          "http_proxy", "https_proxy",     "all_proxy",
    "no_proxy",    "NODE_EXTRA_CA_CERTS", "SSL_CERT_FILE", "LANG",   "LC_ALL"};
struct Terminal {
  const char* program;
  const char* argument;
};
inline constexpr std::array<Terminal, 5> LINUX_TERMINALS = {{{"x-terminal-emulator", "-e"},
                                                             {"gnome-terminal", "--"},
                                                             {"konsole", "-e"},
                                                             {"xfce4-terminal", "-x"},
                                                             {"xterm", "-e"}}};

// The npm executable: on PATH, else in the adapters' search folders of
// the name npm; nothing when none.
std::optional<std::string> find_npm();
Json start_install(std::string_view agent);
// {status: idle} or the job's status, code, log, progress, phase, via.
Json install_status(std::string_view agent);
Json start_login(std::string_view agent);
// {status: running|idle, auth_url while running once seen}.
Json login_status(std::string_view agent);
// Ends every running background sign-in (terminate, grace, kill); the count.
int stop_logins(double grace_s = 2.0);

// Opens argv in the first terminal of LINUX_TERMINALS found on env's PATH,
// with env as its environment; false when there is none. Throws when the
// terminal cannot be started.
bool open_in_terminal(const std::vector<std::string>& argv, const core::Environment& env);

// The first https address on an allowed host in one output line (ANSI
// sequences removed), or nothing.
std::optional<std::string> extract_auth_url(std::string_view line, const std::vector<std::string>& hosts);
// A URL's password replaced by "***" (other text unchanged).
std::string mask_url_password(std::string_view value);
// The command a user can run by hand: env NAME=value ... argv, shell-quoted,
// proxy passwords masked.
std::string manual_command(const std::vector<std::string>& argv, const core::Environment& env);

// Tests: waits for every install and sign-in thread of this process to end.
void wait_for_jobs_for_tests();

}  // namespace quorvel::ai_bridge
