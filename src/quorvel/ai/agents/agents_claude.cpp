// The Claude Code adapter (`claude`): models from its own model catalogue
// cache and the user's setting (read, never written), readiness through
// `auth status`, the print-mode command lines of task and repair runs and
// the classification of its stream-json events.
#include "quorvel/ai/agents/agents.h"

#include "core/atomicio.h"
#include "core/strutil.h"
#include "quorvel/ai/agents/agentplatform.h"

#include <algorithm>
#include <filesystem>

namespace quorvel::ai_agents {

namespace ap = agentplatform;
namespace fs = std::filesystem;

namespace {

// Contains the default server name from build_fix_command(), `quorvel_fix`; the two have to change
// together, or the parser no longer recognises the tools.
constexpr const char* FIX_PREFIX = "mcp__quorvel_fix__";

// `mcp__quorvel_fix__apply` becomes `apply`; names without the prefix, such as `Bash`, come back
// unchanged.
std::string without_prefix(const std::string& name) {
  return core::starts_with(name, FIX_PREFIX) ? name.substr(std::string(FIX_PREFIX).size()) : name;
}

// The text of a tool result's content; anything else as JSON, cut to 400.
std::string content_text(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  return core::utf8_prefix(core::dump_compact(content), 400);
}

// Returns a pointer into `ev`, valid only while `ev` lives, or null unless `message.content` is an
// array. Shared by the repair parser and classify_event().
const Json* content_blocks(const Json& ev) {
  const Json* msg = core::json_member(ev, "message");
  if (!msg || !msg->is_object()) return nullptr;
  const Json* content = core::json_member(*msg, "content");
  return content && content->is_array() ? content : nullptr;
}

// Keeps state between lines: a tool result carries only the id of its call, so the name has to be
// remembered from the earlier `tool_use` block. Use one parser for one run and feed it the lines
// in order.
class ClaudeFixParser : public FixEventParser {
 public:
  // Gives no events for a line that is not a JSON object, and at least one for any other line.
  std::vector<FixEvent> parse(std::string_view line) override {
    auto ev = core::try_parse_json(line);
    if (!ev || !ev->is_object()) return {};
    const std::string type = core::json_text(*ev, "type").value_or("");
    std::vector<FixEvent> out;
    if (const Json* blocks = content_blocks(*ev)) {
      for (const auto& b : *blocks) {
        if (!b.is_object()) continue;
        const std::string btype = core::json_text(b, "type").value_or("");
        if (type == "assistant" && btype == "tool_use") {
          const std::string name = core::json_text(b, "name").value_or("");
          // Recorded for every tool and not just the prefixed ones, so that a later refusal of,
          // say, `Bash` can still be reported by name.
          if (auto id = core::json_text(b, "id")) tools_[*id] = name;
          if (core::starts_with(name, FIX_PREFIX)) out.push_back({"mcp_begin", without_prefix(name)});
        } else if (type == "user" && btype == "tool_result") {
          std::string name;
          if (auto id = core::json_text(b, "tool_use_id"))
            if (auto it = tools_.find(*id); it != tools_.end()) name = it->second;
          const Json* content = core::json_member(b, "content");
          const std::string text = content ? content_text(*content) : "";
          // The refusal test comes first; a refused repair tool would otherwise be reported as a
          // normal `mcp_end`. An error without the word "permission" still ends the call as
          // `mcp_end`.
          if (core::json_bool(b, "is_error") && core::to_lower_ascii(text).find("permission") != std::string::npos)
            out.push_back({"denied", without_prefix(name)});
          else if (core::starts_with(name, FIX_PREFIX))
            out.push_back({"mcp_end", without_prefix(name)});
        }
      }
    }
    // Read from any event that has the list, independently of its content blocks.
    if (const Json* denials = core::json_member(*ev, "permission_denials"); denials && denials->is_array())
      for (const auto& d : *denials)
        if (d.is_object()) out.push_back({"denied", without_prefix(core::json_text(d, "tool_name").value_or(""))});
    // Shows the caller that the run produced something even when the line held nothing of
    // interest.
    if (out.empty()) out.push_back({"output", ""});
    return out;
  }

 private:
  // Tool name by call id. Entries stay for the parser's lifetime.
  std::map<std::string, std::string> tools_;
};

}  // namespace

// The effort flags match build_command(), which passes `--effort` only when no endpoint arguments
// or environment are set.
ClaudeAgent::ClaudeAgent()
    : AgentDefinition({.id = "claude",
                       .display_name = "Claude Code",
                       .icon_key = "claude",
                       .command_names = {"claude"},
                       .endpoint_family = "anthropic",
                       .install_spec = InstallSpec{"npm", "@anthropic-ai/claude-code"},
                       .supports_model_selection = true,
                       .supports_effort_selection = true,
                       .effort_official_only = true,
                       .supports_wire_api = false,
                       .supports_readiness_probe = true,
                       .internal = false,
                       .convert_write_tool = false}) {}

// `CLAUDE_CONFIG_DIR` wins over `.claude` in the home folder. An empty result means that no home
// is known, and callers have to test for it before joining paths.
std::string ClaudeAgent::home() {
  if (auto v = core::env_nonempty("CLAUDE_CONFIG_DIR")) return *v;
  const std::string h = ap::home();
  return h.empty() ? std::string() : ap::join(h, {".claude"});
}

// Reads the cached catalogue files, picks the most recently fetched usable one and takes its
// `main` models, families and aliases. Every failure leads to an empty or smaller catalogue and
// not to an error; model_capabilities() treats an empty model list as "no catalogue".
ClaudeAgent::Catalog ClaudeAgent::catalog() {
  Catalog out;
  const std::string h = home();
  if (h.empty()) return out;
  std::vector<std::string> files;
  std::error_code ec;
  for (fs::directory_iterator it(ap::join(h, {"cache", "model-catalog"}), ec), end; !ec && it != end;
       it.increment(ec))
    if (it->path().extension() == ".json") files.push_back(it->path().string());
  // A missing folder ends up here, and so does an error halfway through the listing, which
  // discards the names already collected.
  if (ec) return out;
  // Directory order is unspecified. Sorting, together with the strict `>` below, makes the first
  // path win when two files have the same `fetchedAt`.
  std::sort(files.begin(), files.end());
  std::optional<Json> chosen;
  double best = 0;
  for (const auto& f : files) {
    auto text = atomicio::try_read_file(f);
    if (!text) continue;
    auto doc = core::try_parse_json(*text);
    if (!doc || !doc->is_object()) continue;
    const Json* cat = core::json_member(*doc, "catalog");
    if (!cat || !cat->is_object()) continue;
    const Json* cfg = core::json_member(*cat, "config");
    if (!cfg || !cfg->is_object()) continue;
    const Json* models = core::json_member(*cfg, "models");
    if (!models || !models->is_array()) continue;
    const Json* fetched = core::json_member(*doc, "fetchedAt");
    if (!fetched || fetched->is_boolean()) continue;
    double at = 0;
    if (fetched->is_number()) {
      at = fetched->get<double>();
    } else if (fetched->is_string()) {
      // `std::stod` throws on text without a number and on values out of range, and `used` exposes
      // trailing text: `1700` is accepted, `1700abc` skips the file.
      try {
        size_t used = 0;
        const std::string t = core::trim(fetched->get<std::string>());
        at = std::stod(t, &used);
        if (used != t.size()) continue;
      } catch (...) {
        continue;
      }
    } else {
      continue;
    }
    const bool has_main = std::any_of(models->begin(), models->end(), [](const Json& m) {
      return m.is_object() && core::json_text(m, "section").value_or("") == "main";
    });
    // Without this a newer file lacking `main` models would displace an older one that has them,
    // and the result would be empty.
    if (!has_main) continue;
    // `!chosen` lets the first usable file in even if its time is zero or negative.
    if (!chosen || at > best) {
      // A copy, because `doc` is destroyed at the end of this iteration.
      chosen = *cfg;
      best = at;
    }
  }
  if (!chosen) return out;
  for (const auto& m : (*chosen)["models"]) {
    if (!m.is_object() || core::json_text(m, "section").value_or("") != "main") continue;
    auto id = nonempty(core::json_text(m, "id"));
    // Models without an id are dropped, and for a repeated id the first entry wins.
    if (!id || std::any_of(out.models.begin(), out.models.end(), [&](const ModelDetail& d) { return d.id == *id; }))
      continue;
    ModelDetail d;
    d.id = *id;
    d.display_name = nonempty(core::json_text(m, "name")).value_or(*id);
    d.description = core::json_text(m, "description").value_or("");
    // Set even if no levels follow: an empty list from the catalogue means "none", unlike the
    // built-in fallback models, whose efforts are unknown.
    d.efforts_known = true;
    if (const Json* rt = core::json_member(m, "runtime"); rt && rt->is_object()) {
      if (const Json* levels = core::json_member(*rt, "effort_levels"); levels && levels->is_array())
        for (const auto& l : *levels)
          if (l.is_string()) add_once(d.efforts, l.get<std::string>());
      d.default_effort = nonempty(core::json_text(*rt, "default_effort"));
      if (auto fam = nonempty(core::json_text(*rt, "family"))) out.families[*id] = *fam;
    }
    out.models.push_back(std::move(d));
  }
  // Targets are stored as found; model_capabilities() checks that one names a listed model before
  // using it.
  if (const Json* aliases = core::json_member(*chosen, "provider_alias_targets"); aliases && aliases->is_object())
    for (const auto& [alias, v] : aliases->items())
      if (v.is_object())
        if (auto target = core::json_text(v, "default")) out.aliases[alias] = *target;
  return out;
}

// The model named in the user's `settings.json`, without its bracketed suffix. A missing file,
// broken JSON or blank value gives `nullopt`, and the name is not checked against the catalogue
// here.
std::optional<std::string> ClaudeAgent::user_model() {
  const std::string h = home();
  if (h.empty()) return std::nullopt;
  auto text = atomicio::try_read_file(ap::join(h, {"settings.json"}));
  if (!text) return std::nullopt;
  auto doc = core::try_parse_json(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto m = core::json_text(*doc, "model");
  if (!m) return std::nullopt;
  std::string t = core::trim(*m);
  // One trailing bracketed suffix, such as a context-size marker.
  if (!t.empty() && t.back() == ']') {
    const size_t open = t.rfind('[');
    // Cuts only if the next bracket after the last `[` is the final character. `opus[1m]` has `[`
    // at 4 and `]` at 7, the last index, so `opus` remains; `a[b]c]` is left alone because its
    // first `]` is at 3, not 5. A bare `[x]` becomes empty and yields no model.
    if (open != std::string::npos && t.find_first_of("[]", open + 1) == t.size() - 1) t = core::trim(t.substr(0, open));
  }
  if (t.empty()) return std::nullopt;
  return t;
}

// Reads the disk on each call, so changes to the catalogue or the user's setting show up the next
// time. The default is the first catalogue model unless the user's setting can be resolved to a
// listed one.
ModelCapabilities ClaudeAgent::model_capabilities() const {
  const Catalog cat = catalog();
  ModelCapabilities caps;
  if (cat.models.empty()) {
    for (auto m : MODELS) {
      std::string id(m), name(m);
      // Turns `sonnet` into `Sonnet`. The cast is needed because `std::toupper` is undefined for
      // negative values, and entries of `MODELS` must not be empty.
      name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
      caps.models.push_back(id);
      caps.model_details.push_back(ModelDetail{id, name, "", {}, std::nullopt, false});
    }
    caps.default_model = "sonnet";
    return caps;
  }
  for (const auto& d : cat.models) caps.models.push_back(d.id);
  caps.model_details = cat.models;
  const std::optional<std::string> user = user_model();
  std::string def = cat.models.front().id;
  if (user) {
    // The setting is tried as an exact id, then as an alias whose target is listed, then as a
    // family name, where the first model in catalogue order wins. If nothing matches, the first
    // model stays the default.
    if (core::contains(caps.models, *user)) {
      def = *user;
    } else if (auto it = cat.aliases.find(*user); it != cat.aliases.end() && core::contains(caps.models, it->second)) {
      def = it->second;
    } else {
      for (const auto& d : cat.models)
        if (auto f = cat.families.find(d.id); f != cat.families.end() && f->second == *user) {
          def = d.id;
          break;
        }
    }
  }
  caps.default_model = def;
  // The general list is the union over all models in order of first appearance, while the default
  // effort below comes from the default model alone.
  for (const auto& d : cat.models)
    for (const auto& e : d.efforts) add_once(caps.efforts, e);
  for (const auto& d : cat.models)
    if (d.id == def) caps.default_effort = d.default_effort;
  return caps;
}

// Runs `auth status` and trusts a boolean `loggedIn` first, then known phrases in the text, then
// the exit code. `ready` comes only from `loggedIn` being true; a zero exit code alone leaves the
// result `unknown`.
ReadinessResult ClaudeAgent::readiness(const std::vector<std::string>& argv) const {
  std::vector<std::string> cmd = argv;
  cmd.push_back("auth");
  cmd.push_back("status");
  auto r = run_readiness_probe(cmd);
  if (!r) return {"unknown", "probe_failed"};
  const std::string& out = r->second;
  // Only `loggedIn` is read; the account fields of the same answer never leave here.
  const size_t open = out.find('{'), close = out.rfind('}');
  // Takes the span from the first `{` to the last `}`, so that text printed before or after the
  // JSON does not stop it from parsing.
  if (open != std::string::npos && close != std::string::npos && close > open) {
    auto doc = core::try_parse_json(std::string_view(out).substr(open, close - open + 1));
    if (doc && doc->is_object())
      if (const Json* li = core::json_member(*doc, "loggedIn"); li && li->is_boolean())
        return li->get<bool>() ? ReadinessResult{"ready", "cli_reports_signed_in"}
                               : ReadinessResult{"needs_auth", "cli_reports_signed_out"};
  }
  // Checked before the exit code, so a signed-out program that also exits with an error is
  // reported as `needs_auth` and not as `probe_unsupported`.
  const std::string lower = core::to_lower_ascii(out);
  if (lower.find("not logged in") != std::string::npos || lower.find("not authenticated") != std::string::npos)
    return {"needs_auth", "cli_reports_signed_out"};
  if (r->first != 0) return {"unknown", "probe_unsupported"};
  return {"unknown", "unrecognised_output"};
}

std::optional<LoginSpec> ClaudeAgent::login_spec() const {
  return LoginSpec{{"auth", "login"}, "background", "Claude", {"claude.ai", "console.anthropic.com", "claude.com"}};
}

SpawnSpec ClaudeAgent::build_command(const RunContext& ctx) const {
  SpawnSpec spec;
  auto& a = spec.argv;
  a = ctx.argv;
  // `stream-json` produces the lines that classify_event() reads, and the partial messages supply
  // its `delta` events. Print mode requires `--verbose` with this format.
  for (const std::string& x : {std::string("-p"), ctx.prompt, std::string("--permission-mode"),
                               std::string("acceptEdits"), std::string("--output-format"), std::string("stream-json"),
                               std::string("--include-partial-messages"), std::string("--verbose")})
    a.push_back(x);
  a.insert(a.end(), ctx.endpoint_args.begin(), ctx.endpoint_args.end());
  if (ctx.model) {
    a.push_back("--model");
    a.push_back(*ctx.model);
  }
  // Effort is sent only without a custom endpoint and if effort_allowed() accepts it for the
  // model. The catalogue check stands last because it reads files, which the cheaper tests often
  // spare.
  if (ctx.effort && ctx.endpoint_args.empty() && ctx.endpoint_env.empty() &&
      effort_allowed(catalog().models, ctx.model, *ctx.effort)) {
    a.push_back("--effort");
    a.push_back(*ctx.effort);
  }
  spec.env = ctx.endpoint_env;
  return spec;
}

// Builds the `permissions` object for a repair run. A missing or non-array key in `deny_spec` adds
// no rules, and entries that are not strings are skipped.
Json ClaudeAgent::fix_permissions(const Json& deny_spec, const std::string& server) {
  auto list = [&](const char* key) {
    std::vector<std::string> out;
    if (const Json* v = core::json_member(deny_spec, key); v && v->is_array())
      for (const auto& x : *v)
        if (x.is_string()) out.push_back(x.get<std::string>());
    return out;
  };
  Json deny = Json::array();
  for (const auto& r : list("home_relative")) {
    deny.push_back("Read(~/" + r + ")");
    deny.push_back("Read(~/" + r + "/**)");
  }
  // A leading `//` anchors a rule at the filesystem root, so the second rule reaches files of that
  // name outside the working folder.
  for (const auto& p : list("names")) {
    deny.push_back("Read(**/" + p + ")");
    deny.push_back("Read(//**/" + p + ")");
  }
  for (auto a : list("absolute")) {
    std::replace(a.begin(), a.end(), '\\', '/');
    // Drops the leading slashes so that the rule has exactly two: `/etc/x` becomes `Read(//etc/x)`
    // and `C:\x` becomes `Read(//C:/x)`.
    size_t i = 0;
    while (i < a.size() && a[i] == '/') ++i;
    deny.push_back("Read(//" + a.substr(i) + ")");
  }
  // The Bash patterns are needed because a command allowed below could still write through a
  // redirection, `tee`, `sed -i` or `-exec`; deny rules take precedence over allow rules.
  for (const char* t : {"Edit", "Write", "NotebookEdit", "WebFetch", "WebSearch", "Bash(*>*)", "Bash(*tee *)",
                        "Bash(*sed -i*)", "Bash(*-exec*)"})
    deny.push_back(t);
  Json allow = Json::array({"mcp__" + server + "__*", "Read", "Grep", "Glob"});
  // The first form allows the bare command and the second the command with arguments. The exact
  // commands after this loop get only the first form, so adding arguments to them is not covered.
  for (auto c : FIX_READONLY_COMMANDS) {
    allow.push_back("Bash(" + std::string(c) + ")");
    allow.push_back("Bash(" + std::string(c) + " *)");
  }
  for (auto c : FIX_READONLY_EXACT) allow.push_back("Bash(" + std::string(c) + ")");
  return Json{{"allow", allow}, {"deny", deny}};
}

// Puts settings and server description inline on the command line, so no configuration file has to
// be written or removed. This agent always returns a command.
std::optional<SpawnSpec> ClaudeAgent::build_fix_command(const FixRunContext& ctx) const {
  const std::string server = ctx.mcp_name.empty() ? "quorvel_fix" : ctx.mcp_name;
  Json args = Json::array();
  for (size_t i = 1; i < ctx.mcp_command.size(); ++i) args.push_back(ctx.mcp_command[i]);
  Json entry = Json::object();
  entry["type"] = "stdio";
  entry["command"] = ctx.mcp_command.empty() ? std::string() : ctx.mcp_command.front();
  entry["args"] = args;
  // Writes the placeholder `${NAME}` and not the token, which keeps the value off the command
  // line. The program expands it from its own environment, so the caller has to supply that
  // variable; it is not set in `spec.env` here unless the endpoint's variables include it.
  entry["env"] = Json{{ctx.token_env, "${" + ctx.token_env + "}"}};
  const Json mcp = Json{{"mcpServers", Json{{server, entry}}}};
  const Json settings = Json{{"permissions", fix_permissions(ctx.deny, server)}};
  SpawnSpec spec;
  auto& a = spec.argv;
  a = ctx.argv;
  // With `dontAsk`, a tool that no rule allows is refused without a prompt, which an unattended
  // run could not answer. `--strict-mcp-config` ignores servers from the user's own configuration.
  for (const std::string& x :
       {std::string("-p"), ctx.prompt, std::string("--output-format"), std::string("stream-json"),
        std::string("--verbose"), std::string("--permission-mode"), std::string("dontAsk"),
        "--allowedTools=mcp__" + server + "__*", std::string("--settings"), core::dump_compact(settings),
        std::string("--mcp-config"), core::dump_compact(mcp), std::string("--strict-mcp-config")})
    a.push_back(x);
  a.insert(a.end(), ctx.endpoint_args.begin(), ctx.endpoint_args.end());
  // Unlike build_command(), passes the model only when the endpoint supplies environment
  // variables; otherwise the program's own choice applies.
  if (ctx.model && !ctx.endpoint_env.empty()) {
    a.push_back("--model");
    a.push_back(*ctx.model);
  }
  // Seconds to milliseconds: 120 becomes `120000`. The endpoint's variables are copied afterwards
  // and replace this value if they use the same name.
  spec.env["MCP_TOOL_TIMEOUT"] = std::to_string(static_cast<long long>(ctx.tool_timeout_s) * 1000);
  for (const auto& [k, v] : ctx.endpoint_env) spec.env[k] = v;
  return spec;
}

std::unique_ptr<FixEventParser> ClaudeAgent::fix_event_parser() const { return std::make_unique<ClaudeFixParser>(); }

// The failure sits in a different field for each type: `error` in an `assistant` event,
// `api_error_status` in a `result` marked as an error. Gives `nullopt` if the field is absent or
// the type is another one.
std::optional<std::string> claude_failure_class(const Json& event) {
  const std::string type = core::json_text(event, "type").value_or("");
  if (type == "assistant") {
    const Json* e = core::json_member(event, "error");
    return e ? failure_class({*e}) : std::nullopt;
  }
  if (type == "result" && core::json_bool(event, "is_error")) {
    const Json* s = core::json_member(event, "api_error_status");
    return s ? failure_class({*s}) : std::nullopt;
  }
  return std::nullopt;
}

// Turns one output line into zero or more events in block order. `state` keeps the last failure
// class found; later lines without one do not clear it.
std::vector<AgentEvent> ClaudeAgent::classify_event(std::string_view line, Json& state) const {
  auto parsed = core::try_parse_json(line);
  if (!parsed || !parsed->is_object()) return {};
  const Json& ev = *parsed;
  if (!state.is_object()) state = Json::object();
  const std::string type = core::json_text(ev, "type").value_or("");
  if (type == "assistant" || type == "result")
    if (auto cls = claude_failure_class(ev)) state["runner_error"] = *cls;
  // Only text deltas become events; other stream events, such as partial tool input, are dropped,
  // as the complete `assistant` event carries the tool call.
  if (type == "stream_event") {
    const Json* inner = core::json_member(ev, "event");
    if (!inner || !inner->is_object() || core::json_text(*inner, "type").value_or("") != "content_block_delta")
      return {};
    const Json* delta = core::json_member(*inner, "delta");
    if (!delta || !delta->is_object() || core::json_text(*delta, "type").value_or("") != "text_delta") return {};
    const std::string text = core::json_text(*delta, "text").value_or("");
    if (text.empty()) return {};
    return {{"delta", text}};
  }
  if (type == "assistant") {
    std::vector<AgentEvent> out;
    const Json* blocks = content_blocks(ev);
    if (!blocks) return out;
    for (const auto& b : *blocks) {
      if (!b.is_object()) continue;
      const std::string btype = core::json_text(b, "type").value_or("");
      if (btype == "text") {
        const std::string t = core::json_text(b, "text").value_or("");
        if (!t.empty()) out.push_back({"message", t});
      } else if (btype == "tool_use") {
        std::string name = core::json_text(b, "name").value_or("");
        if (name.empty()) name = "工具";
        std::string target;
        // The first non-empty field in this order describes the call, so a path is preferred to a
        // pattern when a tool has both.
        if (const Json* input = core::json_member(b, "input"); input && input->is_object())
          for (const char* k : {"file_path", "path", "command", "pattern"}) {
            target = core::json_text(*input, k).value_or("");
            if (!target.empty()) break;
          }
        // Keeps the end, where a path has its file name. 61 or more code points become the
        // ellipsis plus the last 57.
        if (core::utf8_code_points(target) > 60) target = "…" + core::utf8_suffix(target, 57);
        out.push_back({"action", core::trim_unicode_end("✎ " + name + " " + target)});
      } else if (btype == "thinking") {
        const std::string t = core::json_text(b, "thinking").value_or(core::json_text(b, "text").value_or(""));
        if (!t.empty()) out.push_back({"thinking", t});
      }
    }
    return out;
  }
  // A successful result yields no event; a failed one without text still gets a generic message,
  // so that the user sees the failure.
  if (type == "result" && core::json_bool(ev, "is_error")) {
    std::string r = core::json_text(ev, "result").value_or("");
    if (r.empty()) r = "出错";
    return {{"message", r}};
  }
  return {};
}

}  // namespace quorvel::ai_agents
