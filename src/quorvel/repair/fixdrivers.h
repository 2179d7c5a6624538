// What drives a fix session, apart from the session registry itself: the
// choice between the built-in model-to-tool loop (a key connection) and a
// coding-agent program (Codex CLI, Claude Code) that reaches the tools
// through the fix-mode relay; the model the loop talks to and the redactor
// of its key; the coding agent's launch record; the prompts; the progress
// detail of a tool call; and the loop's toolset of a fix session.
#pragma once

#include "core/json.h"
#include "quorvel/agentrunner/loop.h"
#include "quorvel/agentrunner/redact.h"
#include "quorvel/agentrunner/tools.h"
#include "quorvel/ai/agents/agents.h"
#include "quorvel/ai/connections/connections.h"
#include "quorvel/repair/fixtools/base.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::fixdrivers {

using core::Json;

inline constexpr double ASK_TIMEOUT = 600.0;
inline constexpr size_t CLI_PROMPT_MAX = 12000;
inline constexpr const char* TASK_TYPE = "fix_environment";
inline constexpr const char* MCP_SERVER = "quorvel_fix";
inline constexpr const char* TOKEN_ENV = "QUORVEL_FIX_TOKEN";
inline constexpr int MCP_TOOL_TIMEOUT_S = 720;  // a card's wait plus two minutes

// 40 turns, 600,000 tokens, 1800 s, 4096 output tokens per turn.
tools::Limits fix_limits();

extern const char* const SYSTEM_PROMPT;
extern const char* const CLI_ADDENDUM;
extern const char* const TRUNCATION_LINE;

// What starting a coding-agent program needs; the token is only in `env`.
struct CliLaunch {
  std::vector<std::string> argv;
  core::Environment env;
  std::string cwd;
  std::shared_ptr<ai_agents::FixEventParser> parse;
};
using CliBuilder = std::function<CliLaunch(const std::string& session_id, const std::string& token,
                                           const std::string& prompt)>;

// The first key connection the built-in loop can use (accounts refreshed,
// which may use the network), or nothing.
std::optional<ai_connections::KeyConnection> connection();
// The first ready coding agent that supports repair, or nothing.
std::optional<std::string> cli_agent();
// Whether AI repair can run at all; never over the network.
bool available();

struct BuiltModel {
  std::shared_ptr<loop::Model> model;
  redact::Redactor redactor;
};
BuiltModel build_model(const ai_providers::BuiltinConn& conn);

// This engine's launcher followed by "fix-mcp".
std::vector<std::string> mcp_launcher();
// The builder of a coding agent's launch for one session.
CliBuilder cli_launcher(const std::string& agent, const std::string& callback_url, const std::string& project_root);

std::string language_rule(const Json& locale);
// The first message: the script, and the report `report_text` gives.
std::string first_message(const std::string& script, const std::optional<std::string>& report_text);
std::string cli_prompt(const std::string& first, const std::string& language);
std::string activity_detail(const Json& args);

// The loop's model of a fix session: once `finished` answers true, every
// request is answered locally with an empty final turn.
class FinishAware : public loop::Model {
 public:
  FinishAware(std::shared_ptr<loop::Model> inner, std::function<bool()> finished)
      : inner_(std::move(inner)), finished_(std::move(finished)) {}
  wires::Turn complete(const std::string& system, const std::vector<wires::ToolSpec>& tools,
                       const std::vector<wires::Msg>& history, int64_t max_output_tokens,
                       const loop::CancelEvent& cancel, double deadline) override;
  std::optional<int64_t> compress_history(std::vector<wires::Msg>& history) override;
  std::optional<wires::Turn> truncated_continuation(const wires::Turn& turn) override;
  int64_t release_recovery_state(std::vector<wires::Msg>& history) override;

 private:
  std::shared_ptr<loop::Model> inner_;
  std::function<bool()> finished_;
};

// The toolset of a fix session: the registry's tools, each reporting its
// activity before and after it runs.
class FixToolset : public tools::TaskToolset {
 public:
  using Activity = std::function<void(const std::string& tool, const std::string& phase, const std::string& detail)>;
  FixToolset(std::shared_ptr<fixtools::FixContext> ctx, std::string script,
             std::shared_ptr<const fixtools::AuditLog> audit, Activity activity, std::string language,
             std::function<std::string()> first);
  std::string task_type() const override { return TASK_TYPE; }
  tools::Limits default_limits() const override { return fix_limits(); }
  tools::Limits budget(const tools::RunEnvelope& env) const override { return env.limits; }
  std::vector<tools::Tool> tools(const tools::RunEnvelope& env) const override;
  std::string system_prompt(const tools::RunEnvelope& env) const override;
  std::string first_message(const tools::RunEnvelope& env) const override;

 private:
  std::shared_ptr<fixtools::FixContext> ctx_;
  std::string script_;
  std::shared_ptr<const fixtools::AuditLog> audit_;
  Activity activity_;
  std::string language_;
  std::function<std::string()> first_;
};

}  // namespace quorvel::fixdrivers
