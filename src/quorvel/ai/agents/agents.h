// The coding agents the engine supports, behind one interface: the Codex
// CLI, Claude Code and the engine's own built-in executor. For each agent an
// adapter says how its program is found on this machine, how a candidate is
// proven to start, how readiness (signed in or not) is checked without side
// effects, which models and efforts it offers, the exact command line and
// extra environment of a task run and of a repair run, how its standard
// output becomes user-facing events and which run facts it counts. Callers
// iterate the registry and never branch on an agent id.
//
// Children start from argument lists, never through a shell; probes run
// with standard input from the null device and bounded time-outs; command
// lines carry variable NAMES only, values travel in the child environment.
// The adapters' sources: agents.cpp (base, registry, discovery, spawn
// environment, TOML quoting), agents_runfacts.cpp, agents_codex.cpp,
// agents_claude.cpp and agents_builtin.cpp.
#pragma once

#include "core/json.h"
#include "core/process.h"

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::ai_agents {

using core::Json;

// ------------------------------------------------------------------ records

inline constexpr std::array<std::string_view, 11> SOURCES = {
    "custom",        "managed",          "path",       "homebrew",       "common_location", "npm_global",
    "chatgpt_bundle", "codex_desktop_bundled", "windows_alias", "windows_store", "package_binary"};
inline constexpr std::array<std::string_view, 6> RESOLUTION_ERRORS = {"not_found",  "launch_failed", "timeout",
                                                                      "not_a_file", "not_executable", "not_this_agent"};
inline constexpr std::array<std::string_view, 5> READINESS_DETAILS = {
    "probe_failed", "cli_reports_signed_in", "cli_reports_signed_out", "unrecognised_output", "probe_unsupported"};
inline constexpr std::array<std::string_view, 4> EVENT_KINDS = {"delta", "message", "thinking", "action"};
inline constexpr std::array<std::string_view, 5> FIX_EVENT_KINDS = {"mcp_begin", "mcp_end", "approval", "denied",
                                                                    "output"};
constexpr int READINESS_TIMEOUT_S = 10;
constexpr int VERSION_TIMEOUT_S = 10;

struct SearchLocation {
  std::string path;
  std::string source;
};

struct CliCandidate {
  std::string path;
  std::string source;
};

struct ModelDetail {
  std::string id;
  std::string display_name;
  std::string description;
  std::vector<std::string> efforts;
  std::optional<std::string> default_effort;
  // False: not in the agent's own model catalogue (an empty `efforts` then
  // means unknown); true: `efforts` is the complete list.
  bool efforts_known = false;
};

struct ModelCapabilities {
  std::vector<std::string> models;
  std::optional<std::string> default_model;
  std::vector<std::string> efforts;
  std::optional<std::string> default_effort;
  std::vector<ModelDetail> model_details;  // parallel to `models`
};

struct ReadinessResult {
  std::string state = "unknown";  // ready, needs_auth, unknown
  std::optional<std::string> detail;
};

struct InstallSpec {
  std::string method;   // npm
  std::string package;  // fixed in the adapter, never from a request
};

struct LoginSpec {
  std::vector<std::string> argv_suffix;
  std::string mode;  // background, terminal
  std::string account;
  std::vector<std::string> url_hosts;
};

struct ConvertMcp {
  std::vector<std::string> command;
  std::string name;
  std::string token_env;  // the NAME of the variable that carries the token
  int tool_timeout_s = 120;
};

struct RunContext {
  std::vector<std::string> argv;  // the resolved start command; empty for the built-in executor
  std::string prompt;
  std::string cwd;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::vector<std::string> endpoint_args;
  std::map<std::string, std::string> endpoint_env;
  std::optional<std::string> target;
  std::string task = "figure_edit";
  std::optional<std::string> output;
  std::string resume_output_sha256;
  int checks_used = 0;
  bool check_ipc = false;
  std::optional<ConvertMcp> convert_mcp;
  bool convert_task = false;
  bool convert_unsandboxed = false;
};

struct SpawnSpec {
  std::vector<std::string> argv;
  std::map<std::string, std::string> env;  // added to the child's environment
};

struct FixRunContext {
  std::vector<std::string> argv;
  std::string prompt;
  std::string cwd;
  std::vector<std::string> mcp_command;
  std::string mcp_name;
  std::string token_env;
  int tool_timeout_s = 120;
  // home_relative, names, absolute: credential locations never to be read.
  Json deny = Json::object();
  std::vector<std::string> endpoint_args;
  std::map<std::string, std::string> endpoint_env;
  std::optional<std::string> model;
};

struct Resolution {
  std::optional<std::vector<std::string>> argv;  // inside the engine only, never published
  std::optional<std::string> path;
  std::optional<std::string> version;
  std::optional<std::string> source;
  std::optional<std::string> broken_path;
  std::vector<std::string> searched;
  ReadinessResult readiness;
  std::optional<std::string> error;
  // Everything but argv: path, version, source, broken_path, searched,
  // error, readiness {state, detail}.
  Json to_public_json() const;
};

// One user-facing event of an output line: kind (EVENT_KINDS) and text.
struct AgentEvent {
  std::string kind;
  std::string text;
  bool operator==(const AgentEvent&) const = default;
};

// One progress event of a repair run: kind (FIX_EVENT_KINDS) and the tool
// name without its server prefix.
struct FixEvent {
  std::string kind;
  std::string tool;
  bool operator==(const FixEvent&) const = default;
};

// Turns one standard-output line of a repair session into events; one
// parser per session.
class FixEventParser {
 public:
  virtual ~FixEventParser() = default;
  virtual std::vector<FixEvent> parse(std::string_view line) = 0;
};

// ------------------------------------------------------------------ run facts

inline constexpr std::array<std::string_view, 10> CLI_EVENT_TYPES = {
    "none",         "error",       "other",          "turn.failed",    "item.started",
    "item.updated", "turn.started", "item.completed", "thread.started", "turn.completed"};
inline constexpr std::array<std::string_view, 10> CLI_ITEM_TYPES = {
    "none",        "error",         "other",         "reasoning",     "todo_list",
    "web_search",  "file_change",   "agent_message", "mcp_tool_call", "command_execution"};
inline constexpr std::array<std::string_view, 2> ENDPOINT_KINDS = {"official", "relay"};
inline constexpr std::array<std::string_view, 12> SUM_FACTS = {
    "events",       "commands",      "commands_failed", "commands_declined", "file_changes", "file_changes_failed",
    "files_inside", "files_outside", "reasoning",       "messages",          "errors",       "turns_failed"};

// Counts what one coding-agent process did from its JSON event stream: only
// numbers, booleans and closed-set codes, never a command, path or text.
// observe() runs on the reader thread; generating_silent() may be asked
// from other threads at the same time.
class CliRunFacts {
 public:
  using Clock = std::function<double()>;  // seconds
  CliRunFacts(const std::string& workspace, const std::string& target, Clock clock = nullptr);
  ~CliRunFacts();
  CliRunFacts(const CliRunFacts&) = delete;
  CliRunFacts& operator=(const CliRunFacts&) = delete;

  // One standard-output line; never throws.
  void observe(std::string_view line);
  bool generating_silent(long long idle_ms) const;
  // The facts of the ended process, keys in their fixed order.
  Json snapshot(bool relay) const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// The runs of one session merged, oldest first; nothing for no runs.
std::optional<Json> merge_run_facts(const std::vector<Json>& runs);

// ------------------------------------------------------------------ adapters

struct AgentAttributes {
  std::string id;
  std::string display_name;
  std::string icon_key;
  std::vector<std::string> command_names;
  std::optional<std::string> endpoint_family;
  std::optional<InstallSpec> install_spec;
  bool supports_model_selection = false;
  bool supports_effort_selection = false;
  bool effort_official_only = false;
  bool supports_wire_api = false;
  bool supports_readiness_probe = false;
  bool internal = false;
  bool convert_write_tool = false;
};

class AgentDefinition {
 public:
  explicit AgentDefinition(AgentAttributes a) : attr(std::move(a)) {}
  virtual ~AgentDefinition() = default;
  AgentDefinition(const AgentDefinition&) = delete;
  AgentDefinition& operator=(const AgentDefinition&) = delete;

  const AgentAttributes attr;
  const std::string& id() const { return attr.id; }

  // Folders only this agent uses, searched after the common ones.
  virtual std::vector<SearchLocation> extra_search_locations() const { return {}; }
  // Executables only this agent has, found by a rule.
  virtual std::vector<CliCandidate> extra_candidates() const { return {}; }
  // Where extra_candidates looked, for `searched`.
  virtual std::vector<std::string> extra_searched() const { return {}; }
  virtual ModelCapabilities model_capabilities() const { return {}; }
  // The version of the program that wrote the machine's model cache.
  virtual std::optional<std::string> catalog_client_version() const { return std::nullopt; }
  // The official local status command only; the base runs nothing.
  virtual ReadinessResult readiness(const std::vector<std::string>& argv) const;
  virtual std::optional<LoginSpec> login_spec() const { return std::nullopt; }
  virtual SpawnSpec build_command(const RunContext& ctx) const = 0;
  virtual std::optional<SpawnSpec> build_fix_command(const FixRunContext& ctx) const;
  // A fresh parser for one repair session, or nothing.
  virtual std::unique_ptr<FixEventParser> fix_event_parser() const { return nullptr; }
  // The user-facing events of one output line; `state` is the session's
  // mutable parse state (an object) kept by the caller across lines.
  virtual std::vector<AgentEvent> classify_event(std::string_view line, Json& state) const = 0;
  virtual std::unique_ptr<CliRunFacts> run_facts(const std::string& cwd, const std::string& target) const {
    return nullptr;
  }
};

class CodexAgent : public AgentDefinition {
 public:
  CodexAgent();
  inline static const std::array<std::string_view, 5> EFFORTS = {"minimal", "low", "medium", "high", "max"};
  inline static const std::array<std::string_view, 2> WINDOWS_SANDBOX_ARGS = {"-c", "windows.sandbox=\"unelevated\""};

  std::vector<SearchLocation> extra_search_locations() const override;
  std::vector<CliCandidate> extra_candidates() const override;
  std::vector<std::string> extra_searched() const override;
  ModelCapabilities model_capabilities() const override;
  std::optional<std::string> catalog_client_version() const override;
  ReadinessResult readiness(const std::vector<std::string>& argv) const override;
  std::optional<LoginSpec> login_spec() const override;
  SpawnSpec build_command(const RunContext& ctx) const override;
  std::optional<SpawnSpec> build_fix_command(const FixRunContext& ctx) const override;
  std::unique_ptr<FixEventParser> fix_event_parser() const override;
  std::vector<AgentEvent> classify_event(std::string_view line, Json& state) const override;
  std::unique_ptr<CliRunFacts> run_facts(const std::string& cwd, const std::string& target) const override;

  // The Codex home: CODEX_HOME, else .codex under home.
  static std::string home();
  struct Config {
    std::vector<std::string> models;
    std::optional<std::string> default_model;
    std::optional<std::string> default_effort;
  };
  // config.toml of the Codex home (read, never written).
  static Config config();
  // The listed models of models_cache.json, by priority.
  static std::vector<ModelDetail> catalog();
};

class ClaudeAgent : public AgentDefinition {
 public:
  ClaudeAgent();
  inline static const std::array<std::string_view, 3> MODELS = {"sonnet", "opus", "haiku"};
  inline static const std::array<std::string_view, 12> FIX_READONLY_COMMANDS = {
      "ls", "pwd", "which", "file", "stat", "wc", "uname", "pip list", "pip freeze", "pip show", "conda list",
      "conda env list"};
  inline static const std::array<std::string_view, 4> FIX_READONLY_EXACT = {"python --version", "python3 --version",
                                                                            "python -V", "pip --version"};

  ModelCapabilities model_capabilities() const override;
  ReadinessResult readiness(const std::vector<std::string>& argv) const override;
  std::optional<LoginSpec> login_spec() const override;
  SpawnSpec build_command(const RunContext& ctx) const override;
  std::optional<SpawnSpec> build_fix_command(const FixRunContext& ctx) const override;
  std::unique_ptr<FixEventParser> fix_event_parser() const override;
  std::vector<AgentEvent> classify_event(std::string_view line, Json& state) const override;

  // The Claude home: CLAUDE_CONFIG_DIR, else .claude under home.
  static std::string home();
  struct Catalog {
    std::vector<ModelDetail> models;
    std::map<std::string, std::string> families;  // model id to family
    std::map<std::string, std::string> aliases;   // alias to model id
  };
  // The newest cache/model-catalog/*.json of the Claude home with main models.
  static Catalog catalog();
  // The `model` of settings.json, without a bracketed suffix.
  static std::optional<std::string> user_model();
  // The permissions of a repair run's settings: {"allow": [...], "deny": [...]}.
  static Json fix_permissions(const Json& deny, const std::string& server_name);
};

class BuiltinAgent : public AgentDefinition {
 public:
  BuiltinAgent();
  SpawnSpec build_command(const RunContext& ctx) const override;
  std::vector<AgentEvent> classify_event(std::string_view line, Json& state) const override;
};

constexpr const char* BUILTIN_ID = "builtin";
constexpr const char* BUILTIN_KEY_ENV = "QUORVEL_AGENT_API_KEY";
inline constexpr std::array<std::string_view, 11> RUNNER_ERRORS = {
    "agent_auth",     "agent_quota",     "agent_budget",        "agent_network",         "agent_refused",
    "no_done_event",  "agent_internal",  "agent_max_turns",     "agent_html_response",   "agent_tool_error_loop",
    "agent_output_truncated"};
inline constexpr std::array<std::string_view, 1> CLI_RUNNER_ERRORS = {"agent_model_unavailable"};
inline constexpr std::array<std::string_view, 3> SANDBOX_MODES = {"unelevated", "unsandboxed", "workspace_write"};

// The command prefix with which the engine starts its own subcommands as
// children: the console build quorvel-cli beside the running executable
// when it exists, else the running executable itself.
std::vector<std::string> quorvel_launcher();
// The same for a given running executable.
std::vector<std::string> quorvel_launcher(const std::string& executable);

// Codex: the sandbox of a run (danger-full-access only for a conversion on
// Windows with the unsandboxed switch on, else workspace-write), the
// sandbox level of a started command line, and the failure class of one
// parsed event.
std::string codex_sandbox_policy(const RunContext& ctx);
std::string sandbox_mode_of(const std::vector<std::string>& argv);
std::optional<std::string> codex_failure_class(const Json& event);
std::optional<std::string> claude_failure_class(const Json& event);

// The failure class of candidate values (first hit wins): integers from the
// HTTP status rows, texts (trimmed, lower-cased) from the code rows;
// booleans are skipped.
std::optional<std::string> failure_class(const std::vector<Json>& values);

// Whether an effort may be passed for a model on an adapter's own model
// catalogue: not when the model is listed there with known efforts that
// lack it (an empty list then allows none); no model, or one the catalogue
// does not list, keeps the requested effort.
bool effort_allowed(const std::vector<ModelDetail>& catalog, const std::optional<std::string>& model,
                    const std::string& effort);

// Helpers of the adapters' sources: appends a non-empty text not yet
// listed; a text that is present and not empty.
void add_once(std::vector<std::string>& list, const std::string& value);
std::optional<std::string> nonempty(const std::optional<std::string>& value);

// ------------------------------------------------------------------ registry

// The agents users choose (codex, claude), in this order.
const std::vector<const AgentDefinition*>& agents();
std::vector<std::string> agent_ids();
// Registry, then the internal agents; nothing for an unknown id.
const AgentDefinition* get_agent(std::string_view id);
// The registry agents with an endpoint family.
std::vector<std::string> endpoint_agents();

// ------------------------------------------------------------------ discovery

std::vector<SearchLocation> search_locations(const std::string& name);
std::vector<std::string> search_dirs(const std::string& name);
std::vector<SearchLocation> agent_search_locations(const AgentDefinition& agent);
std::vector<CliCandidate> candidates(const AgentDefinition& agent,
                                     const std::optional<std::string>& override_path = std::nullopt);
std::vector<std::string> managed_paths(const std::vector<std::string>& command_names);
std::optional<std::string> path_override(std::string_view agent_id);
std::string desktop_codex_glob(const std::optional<std::string>& local_app_data);
std::vector<std::string> desktop_codex_candidates(const std::optional<std::string>& local_app_data);

Resolution resolve(const AgentDefinition& agent, bool probe_readiness = true);
void clear_cache();
Resolution validate_executable(const AgentDefinition& agent, const std::string& path);
bool names_this_agent(const AgentDefinition& agent, const std::string& file_name);
std::optional<std::vector<std::string>> resolve_shim(const std::string& path);

// The whole environment of a coding-agent child: the process environment,
// PATH completed at its end, the managed-install variables, then `extra`.
core::Environment spawn_env(const std::optional<std::string>& executable,
                            const std::map<std::string, std::string>& extra = {});

struct VersionProbe {
  std::optional<std::string> version;
  std::optional<std::string> failure;  // timeout, launch_failed
};
VersionProbe probe_version_detailed(const std::vector<std::string>& argv);
std::optional<std::string> probe_version(const std::vector<std::string>& argv);
std::optional<std::array<int, 3>> version_key(std::string_view text);
bool older_than(std::string_view current, std::string_view other);

// Runs an official status command: (exit code, stdout + "\n" + stderr), or
// nothing when it did not start or timed out.
std::optional<std::pair<int, std::string>> run_readiness_probe(const std::vector<std::string>& argv);

// A TOML basic string, for `-c key=value` values; toml_value of a list is
// "[a, b]" of the items' strings.
std::string toml_string(std::string_view text);
std::string toml_value(const Json& value);  // text or list of texts; throws std::invalid_argument

}  // namespace quorvel::ai_agents
