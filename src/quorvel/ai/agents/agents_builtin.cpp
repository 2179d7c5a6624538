// The built-in executor as an agent: the engine's own console build started
// with `agent-run`, and the classification of its event lines. The prompt
// goes to the child's standard input and the key into its environment; the
// command line carries only folders, names and the endpoint's arguments.
#include "quorvel/ai/agents/agents.h"

#include "core/process.h"
#include "core/strutil.h"
#include "quorvel/ai/agents/agentplatform.h"
#include "quorvel/base/exectrace.h"

#include <sys/stat.h>

#include <algorithm>

namespace quorvel::ai_agents {

namespace ap = agentplatform;

namespace {

// Maps a `reason` from the child's `done` event to the text shown to the user. Both views point at
// string literals, so they stay valid for the whole program.
struct Failure {
  std::string_view reason;
  std::string_view message;
};
// Looked up by exact `reason`, so row order is free. The size has to match the rows: a missing row
// would leave an entry with an empty reason, which an empty `reason` would then match.
constexpr std::array<Failure, 8> FAILURES = {{{"auth", "密钥无效或已过期"},
                                              {"quota", "额度不足或被限流"},
                                              {"refused", "模型拒绝了这次请求"},
                                              {"network", "连不上模型服务"},
                                              {"budget", "这次修改用量超出上限，已停止"},
                                              {"max_turns", "这次修改步骤过多，已停止"},
                                              {"tool_error_loop", "反复失败，已停止"},
                                              {"internal", "出错"}}};

}  // namespace

// Command names and install spec stay empty because build_command() finds the executable through
// quorvel_launcher() and does not use `ctx.argv`.
BuiltinAgent::BuiltinAgent()
    : AgentDefinition({.id = BUILTIN_ID,
                       .display_name = "Quorvel",
                       .icon_key = "",
                       .command_names = {},
                       .endpoint_family = std::nullopt,
                       .install_spec = std::nullopt,
                       .supports_model_selection = true,
                       .internal = true}) {}

// Prefers the console build in the same folder: `/opt/q/Quorvel` gives `/opt/q/quorvel-cli` if
// that is a regular file, else `/opt/q/Quorvel` itself. `executable` is not checked for existence.
std::vector<std::string> quorvel_launcher(const std::string& executable) {
  const std::string cli = ap::join(ap::dirname(executable), {ap::windows() ? "quorvel-cli.exe" : "quorvel-cli"});
  struct stat st {};
  if (::stat(cli.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return {cli};
  return {executable};
}

std::vector<std::string> quorvel_launcher() { return quorvel_launcher(core::self_executable()); }

SpawnSpec BuiltinAgent::build_command(const RunContext& ctx) const {
  SpawnSpec spec;
  auto& a = spec.argv;
  a = quorvel_launcher();
  // `--target` is followed by a value even without a target; the empty string keeps the next
  // option from being taken as its value.
  for (const std::string& x : {std::string("agent-run"), std::string("--cwd"), ctx.cwd, std::string("--target"),
                               ctx.target.value_or("")})
    a.push_back(x);
  a.insert(a.end(), ctx.endpoint_args.begin(), ctx.endpoint_args.end());
  // A conversion passes `--check-ipc` whatever `ctx.check_ipc` says; the `else if` below covers
  // other tasks, so the flag is added at most once here.
  if (ctx.task == "convert_to_editable") {
    for (const std::string& x : {std::string("--task"), ctx.task, std::string("--output"), ctx.output.value_or(""),
                                 std::string("--check-ipc")})
      a.push_back(x);
    if (!ctx.resume_output_sha256.empty()) {
      a.push_back("--resume-output-sha256");
      a.push_back(ctx.resume_output_sha256);
    }
    if (ctx.checks_used != 0) {
      a.push_back("--checks-used");
      a.push_back(std::to_string(ctx.checks_used));
    }
  } else if (ctx.check_ipc) {
    a.push_back("--check-ipc");
  }
  spec.env = ctx.endpoint_env;
  return spec;
}

// Turns one line into at most one event. Lines that are not JSON objects, and unknown types, give
// none. `state` carries the failure class out to the caller and is written only for a failed
// `done`.
std::vector<AgentEvent> BuiltinAgent::classify_event(std::string_view line, Json& state) const {
  auto parsed = core::try_parse_json(line);
  if (!parsed || !parsed->is_object()) return {};
  const Json& ev = *parsed;
  if (!state.is_object()) state = Json::object();
  const std::string type = core::json_text(ev, "type").value_or("");
  if (type == "text") {
    const std::string t = core::json_text(ev, "text").value_or("");
    if (t.empty()) return {};
    return {{"message", t}};
  }
  if (type == "thinking") return {{"thinking", "思考中…"}};
  if (type == "tool") {
    std::string name = core::json_text(ev, "name").value_or("");
    if (name.empty()) name = "工具";
    std::string summary = core::json_text(ev, "summary").value_or("");
    // Counts code points, so no multi-byte character is split. 81 or more become 77 plus the
    // ellipsis, 78 in all.
    if (core::utf8_code_points(summary) > 80) summary = core::utf8_prefix(summary, 77) + "…";
    return {{"action", core::trim_unicode_end("✎ " + name + " " + summary)}};
  }
  if (type == "done") {
    const Json* ok = core::json_member(ev, "ok");
    if (ok && ok->is_boolean() && ok->get<bool>()) return {};
    const auto reason = core::json_text(ev, "reason");
    if (!reason || *reason == "completed" || *reason == "cancelled") return {};
    const std::string detail = core::json_text(ev, "detail").value_or("");
    // Has to come before the table lookup, where the `network` row would match and record
    // `agent_network` instead.
    if (*reason == "network" && detail == "html_response") {
      state["runner_error"] = "agent_html_response";
      return {{"message", "连接地址打开的是网页，不是接口"}};
    }
    auto it = std::find_if(FAILURES.begin(), FAILURES.end(), [&](const Failure& f) { return f.reason == *reason; });
    if (it == FAILURES.end()) return {{"message", "出错"}};
    // The class is normally `agent_` plus the reason, so `auth` gives `agent_auth`; a budget stop
    // caused by truncated output gets its own class.
    state["runner_error"] =
        *reason == "budget" && detail == "output_truncated" ? std::string("agent_output_truncated") : "agent_" + *reason;
    // Only details from the fixed list are stored; free text from the child, such as a host
    // address, stays out of `state`.
    if (std::find(exectrace::RUNNER_DETAILS.begin(), exectrace::RUNNER_DETAILS.end(), detail) !=
        exectrace::RUNNER_DETAILS.end())
      state["runner_detail"] = detail;
    return {{"message", std::string(it->message)}};
  }
  return {};
}

}  // namespace quorvel::ai_agents
