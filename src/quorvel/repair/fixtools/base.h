// What every fix tool shares: the tiers, the tool record, the per-session
// context injected into every tool, the one entry through which a tool call
// runs (`run_tool`: tier check, call, scrub, trace span, audit line), the
// adapter to the built-in executor's tools, and the result and path
// helpers. Tools never reach the HTTP layer: what they need of the
// application comes through the context.
#pragma once

#include "core/json.h"
#include "quorvel/agentrunner/loop.h"
#include "quorvel/agentrunner/tools.h"
#include "quorvel/agentrunner/wires.h"
#include "quorvel/base/exectrace.h"
#include "quorvel/repair/fixtools/audit.h"
#include "quorvel/repair/fixtools/startmark.h"
#include "quorvel/repair/readscope.h"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace quorvel::fixtools {

namespace fs = std::filesystem;
using core::Json;
using wires::ToolResult;

// In order.
extern const std::vector<std::string> TIERS;
extern const std::set<std::string> FIX_SESSION_TIERS;
// Result codes that mean the call was refused rather than failed.
extern const std::set<std::string> BLOCKED_CODES;
// Tiers after whose calls a claimed fix needs a new verification run.
extern const std::set<std::string> EXECUTION_TIERS;

struct FixContext;
using Handler = std::function<ToolResult(FixContext& ctx, const Json& args)>;

struct FixTool {
  std::string name;
  std::string description;
  Json schema;
  Handler handler;
  std::string tier = "observe";
  bool waits_for_user = false;
};

// Everything a fix tool may use of its session and of the application.
struct FixContext {
  struct Init {
    std::string session_id;
    fs::path project_root;
    std::optional<fs::path> home;  // the current user's when absent
    std::vector<std::string> env_prefixes;
    std::optional<std::set<std::string>> allowed_tiers;  // observe only when absent
    std::optional<bool> case_insensitive;
    std::optional<std::vector<std::string>> extra_deny;
  };
  explicit FixContext(const Init& init);
  // A context whose allowed tiers are every tier unless given.
  static std::shared_ptr<FixContext> for_fix_session(Init init);

  std::string session_id;
  fs::path project_root;
  fs::path home;
  std::vector<std::string> env_prefixes;
  std::map<std::string, std::string> environments;  // environment id -> interpreter
  std::function<Json()> report;
  std::function<Json()> environment_source;
  Json current_environment = nullptr;  // {python, source, label}
  // The interpreter the project was switched to in this session
  // (select_environment, change_python); with `env_prefixes` it names the
  // one environment a sandboxed command may change.
  std::optional<std::string> active_python;
  std::map<std::string, fs::path> log_paths;
  std::optional<fs::path> script_path;
  std::function<Json(const Json&)> runner;
  // (python, timeout, cancel, approve(summary, details)) -> verification result.
  std::function<Json(const std::string& python, double timeout, const loop::CancelEvent* cancel,
                     const std::function<bool(const std::string&, const std::string&)>& approve)>
      application_runner;
  std::function<Json()> application_check;
  Json verification = nullptr;
  std::function<void()> on_workdir_changed;
  // Shows a card and gives the answer ({answer, text?}); empty: no card
  // can be shown.
  std::function<Json(const Json& card)> ask;
  const loop::CancelEvent* cancel = nullptr;
  std::function<Json(const Json&)> installer, uninstaller, freezer, python_changer;
  Json handoff = nullptr;  // {kind, script, library, path}
  std::function<void(const Json& state, const std::string& reason)> on_input_remap_changed;
  std::function<void()> on_ignored_paths_changed;
  std::function<void(const std::string& script)> on_registry_changed;
  Json environment_overlays = Json::object();
  Json call_meta = Json::object();
  std::set<std::string> allowed_tiers;
  std::map<std::pair<std::string, std::string>, long long> approved_installs;
  std::map<std::string, long long> user_chosen_paths;
  std::vector<std::pair<std::string, std::string>> leases;  // (interpreter, owner)
  std::vector<Json> reads;                                   // {tool, path, step}
  exectrace::TracePtr trace;
  std::optional<std::string> trace_parent;
  std::optional<std::string> trace_tool_span;
  std::optional<std::string> trace_wait_decision;
  long long step = 0;
  std::optional<bool> case_insensitive;
  std::optional<std::vector<std::string>> extra_deny;
  readscope::ReadScope scope;
  // The audit log of the call in progress (set by run_tool), for the line
  // a command writes when its program starts.
  const AuditLog* audit = nullptr;
  // What the session found when it started: which program files it made
  // or changed since (the hard block has not read those).
  std::shared_ptr<const startmark::StartMark> start_mark;

  // Without a list every lease is released and the list emptied; with one,
  // only those pairs this context holds. Idempotent.
  void release_leases(const std::optional<std::vector<std::pair<std::string, std::string>>>& pairs = std::nullopt);
  std::optional<std::string> python_of(const Json& env_id) const;
  void note_read(const std::string& real_path, const std::string& tool);
};

ToolResult ok(const std::string& text, const std::string& summary, std::optional<std::string> compact = std::nullopt);
ToolResult err(const std::string& code, const std::string& message);
Json obj(const Json& properties, const std::vector<std::string>& required = {});
// The resolved path, recorded as read, or the scope's refusal.
std::variant<std::string, ToolResult> resolve_or_error(FixContext& ctx, const Json& raw, const std::string& tool);
std::string home_relative(const FixContext& ctx, const std::string& real_path);

// A line break and "project_package_shadow: " with the shadow detector's
// note when a failed import was the project's own copy of a package, else
// empty text. Without roots: the script's folder before the installed
// packages and the project root after them. Nothing is run.
std::string shadow_note(const FixContext& ctx, const std::string& error_text, bool project_on_path,
                        const std::optional<std::vector<fs::path>>& roots = std::nullopt);

// The only way a fix tool runs; never throws.
ToolResult run_tool(const FixTool& tool, FixContext& ctx, const Json& args, const AuditLog* audit = nullptr);

}  // namespace quorvel::fixtools
