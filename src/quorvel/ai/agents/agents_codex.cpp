// The Codex CLI adapter (`codex`): its extra locations, the models of its
// own configuration and model cache (read, never written), readiness
// through `login status`, the command lines of `exec` task and repair runs,
// and the classification of its JSON event stream.
#include "quorvel/ai/agents/agents.h"

#include "core/atomicio.h"
#include "core/strutil.h"
#include "quorvel/ai/agents/agentplatform.h"

#include <toml++/toml.h>

#include <algorithm>
#include <regex>

namespace quorvel::ai_agents {

namespace ap = agentplatform;

namespace {

// Serves as the default server name in build_fix_command and as the one name whose calls
// CodexFixParser reports.
constexpr const char* FIX_SERVER = "quorvel_fix";

// Six `-c` pairs that declare one MCP server for this invocation only.
void add_mcp_server(std::vector<std::string>& argv, const std::string& name, const std::vector<std::string>& command,
                    const std::string& token_env, int tool_timeout_s) {
  // All settings share this prefix. For the name quorvel_fix the first pair reads
  // mcp_servers.quorvel_fix.command=... with the value written as TOML.
  const std::string key = "mcp_servers." + name;
  // The first element of the command is the program, so the arguments start at index 1. Starting
  // from an array keeps the value a list, [], when there are no arguments.
  Json rest = Json::array();
  for (size_t i = 1; i < command.size(); ++i) rest.push_back(command[i]);
  // env_vars receives the name of the token variable and not its value, which keeps the token out
  // of the argument list.
  const std::vector<std::string> settings = {
      key + ".command=" + toml_string(command.empty() ? std::string() : command.front()),
      key + ".args=" + toml_value(rest),
      key + ".env_vars=" + toml_value(Json::array({token_env})),
      key + ".tool_timeout_sec=" + std::to_string(tool_timeout_s),
      key + ".startup_timeout_sec=60",
      key + ".default_tools_approval_mode=\"approve\""};
  for (const auto& s : settings) {
    argv.push_back("-c");
    argv.push_back(s);
  }
}

// Adds the default sandbox arguments on Windows only, and leaves them out when the endpoint
// arguments already mention windows.sandbox, so that a choice made there is not contradicted.
void add_windows_sandbox(std::vector<std::string>& argv, const std::vector<std::string>& endpoint_args) {
  if (!ap::windows()) return;
  for (const auto& a : endpoint_args)
    if (a.find("windows.sandbox") != std::string::npos) return;
  for (auto a : CodexAgent::WINDOWS_SANDBOX_ARGS) argv.emplace_back(a);
}

std::string lower(std::string_view s) { return core::to_lower_ascii(s); }

class CodexFixParser : public FixEventParser {
 public:
  // Maps one output line to at most one event. Lines that are not a JSON object give nothing, and
  // objects that match no rule give an empty output event. The approval test comes before the MCP
  // test, so a request for approval of an MCP call is reported as an approval and not as a begin.
  std::vector<FixEvent> parse(std::string_view line) override {
    auto ev = core::try_parse_json(line);
    if (!ev || !ev->is_object()) return {};
    const std::string type = core::json_text(*ev, "type").value_or("");
    const Json* item = core::json_member(*ev, "item");
    // An item of another type is treated as absent, so the code below needs to test only the
    // pointer.
    if (item && !item->is_object()) item = nullptr;
    std::string itype, tool;
    if (item) itype = core::json_text(*item, "type").value_or(core::json_text(*item, "item_type").value_or(""));
    if (item) tool = core::json_text(*item, "tool").value_or("");
    if (tool.empty()) tool = core::json_text(*ev, "tool").value_or("");
    // The marker may stand in the event type or in the item type, so both are searched as one
    // lower-case string.
    const std::string both = lower(type + " " + itype);
    if (both.find("approval") != std::string::npos || both.find("elicitation") != std::string::npos)
      return {{"approval", tool}};
    if (lower(itype).find("mcp") != std::string::npos) {
      // An event that names no server is taken to belong to the repair server; calls to other
      // servers end up as plain output.
      const std::string server = item ? core::json_text(*item, "server").value_or(FIX_SERVER) : FIX_SERVER;
      if (server == FIX_SERVER) {
        // For an item type containing "mcp", item.started gives mcp_begin and item.completed gives
        // mcp_end. An event in between, such as item.updated, matches neither and falls through to
        // output.
        if (core::ends_with(type, ".started") || core::ends_with(type, "begin")) return {{"mcp_begin", tool}};
        if (core::ends_with(type, ".completed") || core::ends_with(type, "end")) return {{"mcp_end", tool}};
      }
    }
    return {{"output", ""}};
  }
};

}  // namespace

// effort_official_only is false, and build_command accordingly passes the effort without looking
// at whether an endpoint is set.
CodexAgent::CodexAgent()
    : AgentDefinition({.id = "codex",
                       .display_name = "Codex",
                       .icon_key = "codex",
                       .command_names = {"codex"},
                       .endpoint_family = "openai",
                       .install_spec = InstallSpec{"npm", "@openai/codex"},
                       .supports_model_selection = true,
                       .supports_effort_selection = true,
                       .effort_official_only = false,
                       .supports_wire_api = true,
                       .supports_readiness_probe = true,
                       .internal = false,
                       .convert_write_tool = true}) {}

// CODEX_HOME wins unless it is unset or empty; otherwise it is .codex below the home directory.
// The result is empty when neither is known, and callers must test for that before joining a file
// name to it.
std::string CodexAgent::home() {
  if (auto v = core::env_nonempty("CODEX_HOME")) return *v;
  const std::string h = ap::home();
  return h.empty() ? std::string() : ap::join(h, {".codex"});
}

std::vector<SearchLocation> CodexAgent::extra_search_locations() const {
  if (!ap::macos()) return {};
  std::vector<SearchLocation> out = {{"/Applications/ChatGPT.app/Contents/Resources", "chatgpt_bundle"}};
  const std::string h = ap::home();
  if (!h.empty()) out.push_back({ap::join(h, {"Applications", "ChatGPT.app", "Contents", "Resources"}), "chatgpt_bundle"});
  return out;
}

std::vector<CliCandidate> CodexAgent::extra_candidates() const {
  if (!ap::windows()) return {};
  std::vector<CliCandidate> out;
  for (auto& p : desktop_codex_candidates(core::env_nonempty("LOCALAPPDATA"))) out.push_back({p, "codex_desktop_bundled"});
  return out;
}

std::vector<std::string> CodexAgent::extra_searched() const {
  if (!ap::windows()) return {};
  return {desktop_codex_glob(core::env_nonempty("LOCALAPPDATA"))};
}

// Reads the default model and effort and collects the model names, with the top-level model first
// and those of the profiles after it. A missing home or file gives an empty Config. Broken TOML is
// not fatal: a line scan then recovers what it can.
CodexAgent::Config CodexAgent::config() {
  Config cfg;
  const std::string h = home();
  if (h.empty()) return cfg;
  auto text = atomicio::try_read_file(ap::join(h, {"config.toml"}));
  if (!text) return cfg;
  // Parsing is the step that throws, and it comes before cfg is touched, so the line scan below
  // starts from an empty Config.
  try {
    const toml::table doc = toml::parse(*text);
    // A key that is missing, holds something other than a string, or holds an empty string counts
    // as not set.
    auto text_of = [](const toml::node* n) -> std::optional<std::string> {
      if (!n) return std::nullopt;
      if (auto v = n->value<std::string>(); v && !v->empty()) return *v;
      return std::nullopt;
    };
    cfg.default_model = text_of(doc.get("model"));
    cfg.default_effort = text_of(doc.get("model_reasoning_effort"));
    if (cfg.default_model) add_once(cfg.models, *cfg.default_model);
    if (const toml::table* profiles = doc["profiles"].as_table())
      for (const auto& [k, v] : *profiles)
        if (const toml::table* t = v.as_table())
          if (auto m = text_of(t->get("model"))) add_once(cfg.models, *m);
    return cfg;
  } catch (const toml::parse_error&) {
  }
  // Not valid TOML: the quoted assignments of the two keys, line by line.
  static const std::regex model_re(R"re(^\s*model\s*=\s*(?:"([^"]*)"|'([^']*)'))re");
  // The equals sign must follow the key directly or after blanks, so the model pattern does not
  // match a model_reasoning_effort line. Double-quoted values land in group 1 and single-quoted
  // ones in group 2.
  static const std::regex effort_re(R"re(^\s*model_reasoning_effort\s*=\s*(?:"([^"]*)"|'([^']*)'))re");
  std::vector<std::string> efforts;
  for (const auto& line : core::split(*text, '\n')) {
    if (line.size() > 4096) continue;  // no setting line is that long
    std::smatch m;
    if (std::regex_search(line, m, model_re)) add_once(cfg.models, m[1].matched ? m[1].str() : m[2].str());
    else if (std::regex_search(line, m, effort_re)) add_once(efforts, m[1].matched ? m[1].str() : m[2].str());
  }
  // The scan does not track table headers, so the first match in the file becomes the default. In
  // TOML the top-level keys stand before the first table, which puts them ahead of the profiles.
  if (!cfg.models.empty()) cfg.default_model = cfg.models.front();
  if (!efforts.empty()) cfg.default_effort = efforts.front();
  return cfg;
}

namespace {
// Gives nullopt when there is no home, no readable file or no valid JSON. Valid JSON may still be
// something other than an object, so both callers test for that.
std::optional<Json> read_models_cache() {
  const std::string h = CodexAgent::home();
  if (h.empty()) return std::nullopt;
  auto text = atomicio::try_read_file(ap::join(h, {"models_cache.json"}));
  if (!text) return std::nullopt;
  return core::try_parse_json(*text);
}
}  // namespace

// Turns the model cache into details sorted by priority. An unusable cache gives an empty list,
// which callers treat as knowing no models, not as an error.
std::vector<ModelDetail> CodexAgent::catalog() {
  auto doc = read_models_cache();
  if (!doc || !doc->is_object()) return {};
  const Json* models = core::json_member(*doc, "models");
  if (!models || !models->is_array()) return {};
  struct Ranked {
    std::optional<double> priority;
    ModelDetail detail;
  };
  std::vector<Ranked> ranked;
  for (const auto& m : *models) {
    // Only entries marked "list" are offered; an entry without a visibility is left out as well.
    if (!m.is_object() || core::json_text(m, "visibility").value_or("") != "list") continue;
    auto slug = nonempty(core::json_text(m, "slug"));
    if (!slug) continue;
    ModelDetail d;
    d.id = *slug;
    d.display_name = nonempty(core::json_text(m, "display_name")).value_or(*slug);
    d.description = core::json_text(m, "description").value_or("");
    if (const Json* levels = core::json_member(m, "supported_reasoning_levels"); levels && levels->is_array())
      for (const auto& l : *levels) {
        // A level may be an object with an effort key or a plain string. The contains test has to
        // come first, because reading a missing key from a const Json is not allowed.
        const Json& v = l.is_object() && l.contains("effort") ? l["effort"] : l;
        if (v.is_string()) add_once(d.efforts, v.get<std::string>());
      }
    d.default_effort = nonempty(core::json_text(m, "default_reasoning_level"));
    // Set even when the cache names no levels, which sets these models apart from those known only
    // from the configuration; model_capabilities marks the latter false.
    d.efforts_known = true;
    std::optional<double> prio;
    if (const Json* p = core::json_member(m, "priority"); p && p->is_number()) prio = p->get<double>();
    ranked.push_back({prio, std::move(d)});
  }
  // Lower numbers come first and models without a priority last: 5, none, 1 becomes 1, 5, none.
  // The stable sort keeps the cache's order among equal priorities and among models that have
  // none.
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    if (a.priority.has_value() != b.priority.has_value()) return a.priority.has_value();
    return a.priority && *a.priority < *b.priority;
  });
  std::vector<ModelDetail> out;
  for (auto& r : ranked) out.push_back(std::move(r.detail));
  return out;
}

std::optional<std::string> CodexAgent::catalog_client_version() const {
  auto doc = read_models_cache();
  if (!doc || !doc->is_object()) return std::nullopt;
  auto v = core::json_text(*doc, "client_version");
  // A version that version_key cannot read is reported as absent, so callers get either a
  // comparable version or nothing.
  if (!v || !version_key(*v)) return std::nullopt;
  return v;
}

// Merges the configuration with the cache. Configured models come first, and a model found in both
// keeps that earlier place but takes its details from the cache. model_details runs parallel to
// models, one entry for each id in the same order.
ModelCapabilities CodexAgent::model_capabilities() const {
  const Config cfg = config();
  const std::vector<ModelDetail> cat = catalog();
  ModelCapabilities caps;
  caps.models = cfg.models;
  for (const auto& d : cat) add_once(caps.models, d.id);
  for (const auto& id : caps.models) {
    auto it = std::find_if(cat.begin(), cat.end(), [&](const ModelDetail& d) { return d.id == id; });
    if (it != cat.end()) caps.model_details.push_back(*it);
    else caps.model_details.push_back(ModelDetail{id, id, "", {}, std::nullopt, false});
  }
  // The built-in efforts fix the start of the list; the configured effort and those of the models
  // only add what is not there yet.
  for (auto e : EFFORTS) add_once(caps.efforts, std::string(e));
  if (cfg.default_effort) add_once(caps.efforts, *cfg.default_effort);
  for (const auto& d : caps.model_details)
    for (const auto& e : d.efforts) add_once(caps.efforts, e);
  caps.default_model = cfg.default_model;
  // The effort falls back to medium, whereas the default model stays empty when the configuration
  // names none.
  caps.default_effort = cfg.default_effort ? cfg.default_effort : std::optional<std::string>("medium");
  return caps;
}

ReadinessResult CodexAgent::readiness(const std::vector<std::string>& argv) const {
  std::vector<std::string> cmd = argv;
  cmd.push_back("login");
  cmd.push_back("status");
  auto r = run_readiness_probe(cmd);
  if (!r) return {"unknown", "probe_failed"};
  const std::string out = lower(r->second);
  // The negative phrases must be tested first, since "not logged in" contains "logged in". They
  // count whatever the exit code is, while a positive answer also needs exit code 0.
  if (out.find("not logged in") != std::string::npos || out.find("not signed in") != std::string::npos)
    return {"needs_auth", "cli_reports_signed_out"};
  if (r->first == 0 && (out.find("logged in") != std::string::npos || out.find("signed in") != std::string::npos))
    return {"ready", "cli_reports_signed_in"};
  return {"unknown", "unrecognised_output"};
}

std::optional<LoginSpec> CodexAgent::login_spec() const {
  return LoginSpec{{"login"}, "background", "ChatGPT", {"auth.openai.com"}};
}

// Full access takes all three conditions: Windows, a conversion task and the explicit unsandboxed
// flag. Any other run may write only in its workspace.
std::string codex_sandbox_policy(const RunContext& ctx) {
  return ap::windows() && ctx.convert_task && ctx.convert_unsandboxed ? "danger-full-access" : "workspace-write";
}

SpawnSpec CodexAgent::build_command(const RunContext& ctx) const {
  SpawnSpec spec;
  auto& a = spec.argv;
  a = ctx.argv;
  const std::string policy = codex_sandbox_policy(ctx);
  for (const std::string& x : {std::string("exec"), std::string("-C"), ctx.cwd, std::string("--json"),
                               std::string("--sandbox"), policy, std::string("--skip-git-repo-check")})
    a.push_back(x);
  // The Windows sandbox settings have no purpose once the policy has switched the sandbox off.
  if (policy != "danger-full-access") add_windows_sandbox(a, ctx.endpoint_args);
  if (ctx.convert_mcp)
    add_mcp_server(a, ctx.convert_mcp->name, ctx.convert_mcp->command, ctx.convert_mcp->token_env,
                   ctx.convert_mcp->tool_timeout_s);
  a.insert(a.end(), ctx.endpoint_args.begin(), ctx.endpoint_args.end());
  if (ctx.model) {
    a.push_back("-m");
    a.push_back(*ctx.model);
  }
  // The effort is checked against the cache, which is read again here. A refused effort is dropped
  // silently and the run goes ahead without it.
  if (ctx.effort && effort_allowed(catalog(), ctx.model, *ctx.effort)) {
    // Every -c value is TOML: a bare effort would be read as TOML too.
    a.push_back("-c");
    a.push_back("model_reasoning_effort=" + toml_string(*ctx.effort));
  }
  // The prompt is the positional argument, so it follows all the options.
  a.push_back(ctx.prompt);
  spec.env = ctx.endpoint_env;
  return spec;
}

// Builds a run whose sandbox is read-only; the MCP server declared here is what gives the agent
// its repair tools. Unlike build_command it never passes an effort.
std::optional<SpawnSpec> CodexAgent::build_fix_command(const FixRunContext& ctx) const {
  SpawnSpec spec;
  auto& a = spec.argv;
  a = ctx.argv;
  for (const std::string& x : {std::string("exec"), std::string("-C"), ctx.cwd, std::string("--json"),
                               std::string("--sandbox"), std::string("read-only"), std::string("--skip-git-repo-check")})
    a.push_back(x);
  add_mcp_server(a, ctx.mcp_name.empty() ? FIX_SERVER : ctx.mcp_name, ctx.mcp_command, ctx.token_env,
                 ctx.tool_timeout_s);
  // The run never stops to ask for approval. Calls to the declared server are still accepted,
  // because add_mcp_server sets their approval mode to approve.
  a.push_back("-c");
  a.push_back("approval_policy=\"never\"");
  add_windows_sandbox(a, ctx.endpoint_args);
  a.insert(a.end(), ctx.endpoint_args.begin(), ctx.endpoint_args.end());
  // With endpoint arguments the user's configuration is ignored, so the model has to be named
  // here. Without them ctx.model is not used and the program's own configuration decides.
  if (!ctx.endpoint_args.empty()) {
    a.push_back("--ignore-user-config");
    if (ctx.model) {
      a.push_back("-m");
      a.push_back(*ctx.model);
    }
  }
  a.push_back(ctx.prompt);
  spec.env = ctx.endpoint_env;
  return spec;
}

std::unique_ptr<FixEventParser> CodexAgent::fix_event_parser() const { return std::make_unique<CodexFixParser>(); }

std::unique_ptr<CliRunFacts> CodexAgent::run_facts(const std::string& cwd, const std::string& target) const {
  return std::make_unique<CliRunFacts>(cwd, target);
}

// Derives the mode from a finished command line, so it reflects what the builders put there. Full
// access is looked for first and wins over a windows.sandbox setting. The bound i + 1 also holds
// for an empty argv, where size() - 1 would wrap around.
std::string sandbox_mode_of(const std::vector<std::string>& argv) {
  for (size_t i = 0; i + 1 < argv.size(); ++i)
    if (argv[i] == "--sandbox" && argv[i + 1] == "danger-full-access") return "unsandboxed";
  for (const auto& a : argv)
    if (a.find("windows.sandbox") != std::string::npos && a.find("unelevated") != std::string::npos)
      return "unelevated";
  return "workspace_write";
}

// Reads the HTTP status out of the error text. "unexpected status 429 Too Many Requests" yields
// 429, while "unexpected status 4290" yields nothing because a digit follows the three.
std::optional<std::string> codex_failure_class(const Json& event) {
  const Json* err = core::json_member(event, "error");
  if (!err || !err->is_object()) return std::nullopt;
  const std::string message = core::json_text(*err, "message").value_or("");
  const std::string lead = "unexpected status ";
  if (!core::starts_with(message, lead) || message.size() < lead.size() + 3) return std::nullopt;
  const std::string code = message.substr(lead.size(), 3);
  // A word boundary after the three digits: the end, or no word character.
  const size_t after = lead.size() + 3;
  // The cast is needed because isalnum is undefined for negative values, which bytes of non-ASCII
  // text can have as plain char.
  const bool boundary = after == message.size() ||
                        (!std::isalnum(static_cast<unsigned char>(message[after])) && message[after] != '_');
  if (!std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }) || !boundary)
    return std::nullopt;
  // The checks above leave exactly three digits, so this conversion cannot throw.
  const int status = std::stoi(code);
  if (status == 404) return "agent_model_unavailable";
  return failure_class({Json(status)});
}

// Turns one line into events for display. The caller must pass the same state for all lines of a
// run: msg_buf holds the message text already sent, runner_error keeps the failure class, and
// endpoint_backed is only read here.
std::vector<AgentEvent> CodexAgent::classify_event(std::string_view line, Json& state) const {
  auto parsed = core::try_parse_json(line);
  if (!parsed || !parsed->is_object()) return {};
  const Json& ev = *parsed;
  if (!state.is_object()) state = Json::object();
  const std::string type = core::json_text(ev, "type").value_or("");
  const Json* item = core::json_member(ev, "item");
  if (item && !item->is_object()) item = nullptr;
  std::string itype;
  if (item) itype = core::json_text(*item, "type").value_or(core::json_text(*item, "item_type").value_or(""));
  const bool completed = type == "item.completed";
  if (itype == "agent_message") {
    const std::string text = core::json_text(*item, "text").value_or("");
    if (completed) {
      // The buffer is cleared even when the text is empty, so the next message is not compared
      // with this one. The completed event carries the whole text, including what went out as
      // deltas.
      state.erase("msg_buf");
      if (text.empty()) return {};
      return {{"message", text}};
    }
    const std::string buf = core::json_text(state, "msg_buf").value_or("");
    // Each update repeats the message from its start, so only the new tail is sent: after "Hel",
    // the text "Hello" gives the delta "lo". Text that does not extend the buffer gives no event
    // and leaves the buffer as it is.
    if (text.size() > buf.size() && core::starts_with(text, buf)) {
      state["msg_buf"] = text;
      return {{"delta", text.substr(buf.size())}};
    }
    return {};
  }
  if (itype == "reasoning") {
    // Reasoning is reported once, on completion, from text or else summary, with a fixed
    // placeholder when both are empty.
    if (!completed) return {};
    std::string t = core::json_text(*item, "text").value_or("");
    if (t.empty()) t = core::json_text(*item, "summary").value_or("");
    if (t.empty()) t = "思考中…";
    return {{"thinking", t}};
  }
  if (itype == "command_execution" || itype == "local_shell_call") {
    if (!completed) return {};
    return {{"action", "$ " + core::json_text(*item, "command").value_or("")}};
  }
  if (itype == "file_change" || itype == "patch_apply") return {{"action", "✎ 修改文件"}};
  if (type == "error" || type == "turn.failed") {
    // Only turn.failed sets a failure class; a plain error event is shown as a message and leaves
    // runner_error alone.
    if (type == "turn.failed") {
      auto cls = codex_failure_class(ev);
      // With a configured endpoint a 404 is not recorded as an unavailable model. Other classes
      // are recorded either way.
      if (cls && !(*cls == "agent_model_unavailable" && core::json_bool(state, "endpoint_backed"))) state["runner_error"] = *cls;
    }
    // The text is taken from error.message, then from error itself if it is a string, then from
    // the event's own message, and last from a fixed word, so the message is never empty.
    const Json* err = core::json_member(ev, "error");
    std::string msg;
    if (err && err->is_object()) msg = core::json_text(*err, "message").value_or("");
    else if (err && err->is_string()) msg = err->get<std::string>();
    if (msg.empty()) msg = core::json_text(ev, "message").value_or("");
    if (msg.empty()) msg = "出错";
    return {{"message", msg}};
  }
  return {};
}

}  // namespace quorvel::ai_agents
