// Fix sessions: one repair attempt the user starts from a failed
// preparation report. The process-wide registry (`SESSIONS`) keeps the last
// eight sessions in memory, lets at most one work at a time in the whole
// engine, and owns their records: state, the card on show and the check of
// the user's answers, the budgets and the stall watch, the callback token
// of a coding-agent session, the relayed tool calls, settlement with its
// outcome and the execution trace of each session. Every change notifies
// (the HTTP layer publishes `ai.fix`); windows re-read the public view.
#pragma once

#include "core/json.h"
#include "quorvel/agentrunner/loop.h"
#include "quorvel/agentrunner/redact.h"
#include "quorvel/agentrunner/tools.h"
#include "quorvel/base/exectrace.h"
#include "quorvel/repair/fixdrivers.h"
#include "quorvel/repair/fixtools/audit.h"
#include "quorvel/repair/fixtools/base.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::fixsession {

using core::Json;

inline constexpr double ASK_TIMEOUT = fixdrivers::ASK_TIMEOUT;
inline constexpr size_t KEEP_SESSIONS = 8;
inline constexpr double TOOL_TIMEOUT = 1800.0;
inline constexpr double DELIVER_WAIT = 20.0;
inline constexpr double STALL_IDLE = 120.0;
inline constexpr double STALL_HARD = 300.0;
inline constexpr double FORCE_SETTLE = 10.0;
inline constexpr double WATCH_TICK = 0.5;
inline constexpr double TOOL_DRAIN = 120.0;
inline constexpr double FINISH_GRACE = 20.0;
inline constexpr double ASK_POLL = 0.2;
extern const std::vector<std::string> CARD_KINDS;
extern const std::vector<std::string> OUTCOMES;

class FixError : public std::runtime_error {
 public:
  FixError(std::string code, int status = 400) : std::runtime_error(code), code(std::move(code)), status(status) {}
  std::string code;
  int status;
};

struct Pending {
  std::string card_id;
  std::string kind;
  std::set<std::string> options;
  bool allow_other = false;
  Json result = nullptr;
};

struct FixSession {
  std::string id, scope, script, prep_session_id;
  std::string state = "running";
  Json card = nullptr;
  std::optional<std::string> outcome;
  std::string summary, reason;
  std::optional<std::string> stderr_category;
  long long steps = 0, seq = 0;
  loop::CancelEvent cancel;
  std::atomic<bool> finished{false};
  std::shared_ptr<Pending> pending;
  std::optional<std::pair<std::string, std::string>> reported;
  std::string token;
  std::shared_ptr<fixtools::FixContext> ctx;
  std::shared_ptr<fixtools::AuditLog> audit;
  std::timed_mutex tool_lock;
  std::atomic<bool> closing{false};
  bool cli = false;
  std::atomic<bool> done{false};
  Json activity = nullptr, stalled = nullptr;
  std::optional<double> stall_since;
  std::string stall_code;
  std::string repair_token;
  // Written by several threads without the registry lock.
  std::atomic<double> last_progress{0};
  int inflight = 0;
  std::optional<double> tool_started;
  double tool_timeout = TOOL_TIMEOUT;
  double deadline = 0;
  double created = 0;
  std::optional<double> forced_at;
  std::vector<std::string> begin_order;
  std::map<std::string, std::vector<double>> begins;
  std::map<std::string, int> cbs;
  bool listed = false;
  std::optional<std::string> approval;
  std::set<std::string> denied;
  exectrace::TracePtr trace = std::make_shared<exectrace::NullTrace>();
  std::optional<std::string> trace_agent;
  // What the start gave and the drivers use.
  std::function<Json()> report;
  std::string failed_reason;
};
using SessionPtr = std::shared_ptr<FixSession>;

struct StartArgs {
  std::string scope, prep_session_id, script;
  std::filesystem::path project_root;
  std::shared_ptr<loop::Model> model;  // exactly one of model and cli
  fixdrivers::CliBuilder cli;
  std::function<Json()> report;
  redact::Redactor redactor;
  std::shared_ptr<fixtools::AuditLog> audit;
  std::optional<tools::Limits> limits;
  // Further context fields, copied onto the session's context.
  std::function<void(fixtools::FixContext&)> context;
  std::vector<std::string> env_prefixes;
  std::optional<std::filesystem::path> home;
  std::optional<std::filesystem::path> script_path;
  bool background = true;
  Json locale = nullptr;
};

class FixSessions {
 public:
  using Clock = std::function<double()>;
  explicit FixSessions(Clock clock = nullptr);
  // Cancels every session and waits until their threads have ended.
  ~FixSessions();
  FixSessions(const FixSessions&) = delete;
  FixSessions& operator=(const FixSessions&) = delete;

  // Throws FixError fix_busy (409).
  SessionPtr start(StartArgs args);
  Json get(const std::string& id, const std::string& project_id);
  Json public_view(const FixSession& s);
  SessionPtr active();
  std::set<std::string> ids_for(const std::string& project_id);
  Json answer(const std::string& id, const std::string& project_id, const Json& card_id, const Json& answer,
              const Json& text = nullptr);
  Json cancel(const std::string& id, const std::string& project_id);
  void cancel_all();
  bool token_valid(const std::string& id, const Json& token);
  Json tool_list(const std::string& id, const Json& token);
  // {content, is_error}
  Json call_tool(const std::string& id, const Json& token, const Json& name, const Json& arguments);

  // Called with (project id, session id) at every change; set once by the
  // HTTP layer.
  std::function<void(const std::string&, const std::string&)> notifier;

  // The stall watch's work of one tick; true when the watch goes on.
  bool watch_tick(const SessionPtr& s);
  // Waits until the session is settled; false on time-out.
  bool wait_done(const SessionPtr& s, double seconds);
  // Test seams: the relay events of a coding-agent program.
  void cli_event(const SessionPtr& s, const std::string& kind, const std::string& tool);
  void activity(const SessionPtr& s, const std::string& tool, const std::string& phase, const std::string& detail);
  void settle(const SessionPtr& s, const std::string& failure_reason);
  SessionPtr find_for_tests(const std::string& id);

 private:
  SessionPtr find(const std::string& id, const std::string& project_id);
  Json ask(const SessionPtr& s, const Json& card, const redact::Redactor& redactor);
  void notify(const SessionPtr& s);
  void audit_event(const SessionPtr& s, const std::string& code, const std::string& summary, const std::string& tool);
  void work_builtin(const SessionPtr& s, std::shared_ptr<loop::Model> model, tools::Limits limits,
                    std::shared_ptr<fixdrivers::FixToolset> toolset, redact::Redactor redactor);
  void work_cli(const SessionPtr& s, fixdrivers::CliBuilder builder, std::string prompt, double max_seconds);
  void drain_inflight(const SessionPtr& s);
  void watch(const SessionPtr& s);
  std::string folder_repair_token(const SessionPtr& s);
  void spawn(const SessionPtr& s, const std::string& name, std::function<void()> body);
  bool authorized_locked(const std::string& id, const Json& token, SessionPtr* out);
  double now() const { return clock_(); }

  Clock clock_;
  std::recursive_mutex lock_;
  std::condition_variable_any changed_;
  std::vector<SessionPtr> sessions_;  // insertion order
  std::mutex threads_mu_;
  std::condition_variable threads_cv_;
  int threads_ = 0;
};

// The engine's one registry.
FixSessions& SESSIONS();

// Registers the outcome vocabulary with the execution trace.
void register_vocabularies();

using fixtools::audit_tail;

}  // namespace quorvel::fixsession
