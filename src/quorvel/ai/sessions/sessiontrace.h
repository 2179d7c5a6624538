// The record an AI editing session leaves for diagnosis without exposing
// user content: its execution trace (one root per session, a span per agent
// run, the built-in agent's model requests and tool calls) and the one log
// line at its end, whose arguments are closed-set codes and numbers. A
// coding-agent program's raw text never enters the trace, and no prompt,
// path, script name or free text enters either record in clear (the
// diagnostics log hashes every argument that is not a known code).
//
// The session bridge calls these at the session's start, per agent run,
// at each built-in agent line, at the run's exit and at settlement. The
// closed sets these records check values against belong to the modules
// that define them (agent registry, executor tools, run facts, adapters,
// the executor's standard-error codes); the bridge hands them over once,
// at load, with register_vocabularies. No trace operation here raises.
#pragma once

#include "core/json.h"
#include "core/log.h"
#include "quorvel/ai/connections/record.h"
#include "quorvel/base/exectrace.h"

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::sessiontrace {

using core::Json;
namespace fs = std::filesystem;

inline constexpr const char* LOGGER = "quorvel.ai";
// How much of a standard-error log the end facts and the failure category
// read, from its end.
constexpr size_t STDERR_TAIL_BYTES = 65536;
constexpr size_t END_UNMET_ITEMS = 6;
constexpr size_t STDERR_CODES_MAX = 4;

// The closed sets the records check against, each the owning module's
// constant table (spans over static storage).
struct KnownSets {
  std::span<const std::string_view> agents;            // the agent registry's ids; "builtin" is added
  std::span<const std::string_view> tools;             // the built-in executor's tool names
  std::span<const std::string_view> refresh_statuses;  // pending, ok, failed, skipped, not_wired
  std::span<const std::string_view> cli_events;        // the run facts' CLI event types
  std::span<const std::string_view> cli_items;         // the run facts' CLI item types
  std::span<const std::string_view> endpoint_kinds;    // official, relay
  std::span<const std::string_view> sandbox_modes;     // unelevated, unsandboxed, workspace_write
  std::span<const std::string_view> runner_errors;     // the built-in agent's runner errors
  std::span<const std::string_view> stderr_codes;      // the executor's standard-error codes
};
// Keeps the sets and registers agent, tool, refresh, cli_event, cli_item,
// endpoint_kind and sandbox_mode with the execution trace.
void register_vocabularies(const KnownSets& sets);

// The session's state at its end, as the bridge holds it.
struct SessionEnd {
  std::string agent;
  std::string script;
  std::string status;  // the session status
  bool changed = false;
  std::string refresh;  // the refresh status; empty when none
  std::optional<std::string> error;  // the error text of a failed session
  std::optional<std::string> runner_error;
  std::optional<std::string> runner_detail;
  std::optional<std::string> failure_category;
  std::optional<std::string> outcome;  // the task outcome, when a task ran
  Json task_summary = nullptr;         // a mapping with `unmet`, or null
  Json run_facts = nullptr;            // the merged run facts of the CLI runs, or null
};

// ------------------------------------------------------------- the trace

// The root of a session: operation kind ai_task, the session id as task
// reference, the client request id as session reference, the scope of the
// project root; then the point `accept` with the agent.
exectrace::TracePtr open_session(const std::string& session_id, const std::optional<std::string>& client_request_id,
                                 const std::string& project_root, const std::string& agent);
// The span of one agent run (attempt = the run's number from 1); opaque for
// the coding-agent programs, not for the built-in agent.
std::optional<std::string> start_agent_run(exectrace::Trace& trace, int run_number, const std::string& agent,
                                           bool opaque);
// One standard-output line of the built-in agent: `usage` lines become
// model requests (with the price table's usage and cost), `tool` lines tool
// calls; anything else is ignored.
void trace_runner_event(exectrace::Trace& trace, const std::optional<std::string>& run_span, std::string_view line,
                        const Json& model, const std::optional<ai_providers::Record>& endpoint);
// The end of an agent run's span: by the session's status, the exit code
// and the run's facts (null when none).
void trace_agent_exit(exectrace::Trace& trace, const std::optional<std::string>& run_span, const SessionEnd& session,
                      std::optional<int> exit_code, const Json& run_facts);
// The run facts as trace attributes (cli_ plus the fact's name, endpoint as
// endpoint_kind, sandbox_mode as cli_sandbox_mode); facts without a value
// are left out.
Json run_fact_attributes(const Json& run_facts);
// Finishes the root: once, from the single writer of the terminal fields.
void settle_session(exectrace::Trace& trace, const SessionEnd& session);
void note_cancel(exectrace::Trace& trace);
void note_spawn_failure(exectrace::Trace& trace);
// done -> ok, failed, cancelled, timeout, interrupted as themselves; any
// other status -> unknown.
std::string trace_end_status(const std::string& session_status);

// ---------------------------------------------------------- the log line

// The failure category of a CLI run that exited non-zero: the classifier
// over this run's part of the standard-error log (from `run_offset`), at
// most its last 65,536 bytes; "other" when the log cannot be read.
std::string failure_category(const fs::path& stderr_log, long long run_offset = 0);

// exit, runner, runner_detail, unmet, unmet_reasons, stderr_bytes,
// stderr_codes.
std::vector<log::Arg> end_facts(const SessionEnd& session, std::optional<int> exit_code, bool builtin,
                                const fs::path& stderr_log);
std::vector<log::Arg> cli_log_facts(const SessionEnd& session);
// The 21 CLI facts of the merged run facts.
extern const std::vector<std::string_view> END_KEYS;
// "AI 会话结束: %s %s status=%s changed=%s ...": each value an argument of
// its own, so that the diagnostics log decides value by value.
std::string end_template();
// The agent, the script, then one value per END_KEYS key.
std::vector<log::Arg> end_args(const SessionEnd& session, std::optional<int> exit_code, bool builtin,
                               const fs::path& stderr_log);
// Writes the line at info level on quorvel.ai.
void log_session_end(const SessionEnd& session, std::optional<int> exit_code, bool builtin,
                     const fs::path& stderr_log);

}  // namespace quorvel::sessiontrace
