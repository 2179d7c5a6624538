// The AI session bridge: which coding agents may take work and what each
// can do, and the agent flows of the settings page.
//
// Capabilities (bridge.cpp): every registered CLI agent measured on
// this machine (installed, version, readiness, models and efforts, whether
// an endpoint takes its calls over, whether its program is older than the
// model list it reads), cached under a generation counter; the user's
// per-agent switch and custom executable; CLI update plans; the last gate
// before a session starts (`require_usable`); the connection resolution of
// a request; the coding agent of an AI repair session.
//
// Installs and sign-ins (bridge_install.cpp): one background install
// job per agent (the managed install where one is offered, else a global
// npm install of the adapter's fixed package), decided by a fresh probe;
// the agent's official sign-in command in the background (its sign-in
// address picked from its output) or in the user's terminal. Package
// names, executables and sign-in commands come only from the adapters; no
// request field reaches a command line and nothing runs through a shell.
// Every refusal is an agenterror::AgentError.
//
// Sessions (bridge_session.cpp): one AI edit of a figure script, from
// the request to its end. The start checks the agent and endpoint, dedupes
// the client request id, refuses a script another session holds, keeps a
// snapshot of the script (cache/ai_snapshots), prepares the figure-edit
// candidate when the task core applies and starts the agent as a child in
// a process group of its own; a pump thread per session streams its output
// as events, answers the built-in agent's check requests, drives the task
// core through verification, correction and commit, and settles the
// session once (diff, status, refresh, history end write, one `ai.done`).
// The busy test counts a stopped session until its process group is seen
// gone. Lock order: the script's guard, then the bridge's request lock.
//
// Outcomes (bridge_outcome.cpp): the public view of a session, also
// from disk after a restart; the catch-up feed; the revert to the snapshot,
// refused when the script changed after the session; the undoable-edit
// test; the cancel, local or through a cancel intent that the owning
// engine executes on its heartbeat loop.
//
// Convert corrections (bridge_correct.cpp): the one correction session
// of a conversion whose resumed validation failed, with the first
// conversion's connection on the same candidate, and the bounded wait for
// it.
#pragma once

#include "core/childrecord.h"
#include "core/json.h"
#include "quorvel/ai/agents/agents.h"
#include "quorvel/ai/connections/record.h"
#include "quorvel/ai/convert/convert.h"
#include "quorvel/ai/figure/figure_edit.h"
#include "quorvel/base/exectrace.h"

#include <array>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quorvel::ai_bridge {

using core::Json;

inline constexpr std::array<std::string_view, 6> STATES = {"ready",  "installed", "needs_auth",
                                                           "broken", "not_installed", "disabled"};
inline constexpr std::array<std::string_view, 3> CLI_UPDATE_ACTIONS = {"switch", "install", "manual"};

// {"agent": agent}: the params of an error that names an assistant.
Json agent_param(std::string_view agent);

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
// (agent id, endpoint record or none) by the connection routing; throws
// ai_connections::ConnectionRefused.
std::pair<std::string, std::optional<ai_providers::Record>> resolve_connection(std::string_view connection_id);

// The resolution of a request's `connection` field for the run and
// convert routes: without one (or null) the request's own agent, model and
// endpoint id. A refusal is logged and answered as its ConnectionRefused.
struct RequestTarget {
  std::string agent;
  std::optional<std::string> model;
  std::optional<std::string> endpoint_id;  // "" means the agent's own login
  std::optional<ai_providers::Record> endpoint = std::nullopt;  // the connection's record, when it named one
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

// ------------------------------------------------------------ sessions

constexpr double TIMEOUT_S = 900;
constexpr double STALL_AFTER_S = 120;
constexpr double STALL_POLL_S = 5;
constexpr double GROUP_REAP_S = 5;
constexpr double OWNER_TICK_S = 2;
constexpr int SNAP_KEEP = 20;
constexpr long long LONG_WRITE_IDLE_MS = 45000;
inline constexpr const char* REQUEST_HISTORY_DELETED = "history_deleted";
inline constexpr const char* REQUEST_SUPERSEDED = "superseded";
inline constexpr const char* CANCEL_LOCAL = "local";
inline constexpr const char* CANCEL_OWNER = "owner";
// `note` is the engine's own sentence; `note_key` names it for a page that
// words it in its own language (pruned_snapshot, restarted, revert_only).
inline constexpr std::array<std::string_view, 27> SESSION_DTO_KEYS = {
    "id",       "agent",     "provider", "script",      "prompt",  "status",           "final",
    "changed",  "diff",      "transcript", "refresh",   "model",   "effort",           "scope",
    "target",   "started",   "started_ms", "ended_ms",  "error",   "client_request_id", "revert_available",
    "pinned",   "note",      "note_key", "task",        "cancel_requested", "rev"};
inline constexpr std::array<std::string_view, 17> CHANGE_DTO_KEYS = {
    "id",         "rev",      "status",            "final",    "phase", "outcome", "changed", "error", "started_ms",
    "ended_ms",   "client_request_id", "provider", "scope",    "target", "script", "prompt",  "cancel_requested"};

// The request id is registered already; nothing was started.
class DuplicateRequest : public std::runtime_error {
 public:
  explicit DuplicateRequest(std::string sid) : std::runtime_error("duplicate request"), sid(std::move(sid)) {}
  std::string sid;
};

using EventSink = std::function<void(const std::string& name, const Json& payload)>;
// The sink of a route's session: every event published on the events
// stream with `pj` and, when given, the client request id.
EventSink project_events(const std::string& pj, const std::optional<std::string>& client_request_id);
// The project refresh after the script changed: {registry, assets,
// published}; raises to report a failed refresh.
using ChangeHandler = std::function<Json(const std::string& script)>;

// A conversion to an editable script: the new script's facts and the
// validation run's runner and dependency decision, from the route.
struct ConvertRequest {
  std::optional<std::string> library;
  std::string source_language = "python";
  std::optional<std::string> original_rel;
  std::vector<std::string> reference_files;
  convertrunner::RunnerPtr runner;
  convertrunner::DepsHook deps;
  int callback_port = 0;  // the port the engine's server bound; 0: unknown
  // A correction round on an existing candidate instead of a new one: the
  // candidate (its runner, dependency step and workspace stay its own; it
  // belongs to the first conversion) and the correction note that follows
  // the conversion prompt.
  ai_convert::CandidatePtr resume;
  std::string note;
};

struct RunArgs {
  std::string agent;
  std::string script;  // project-relative
  std::string user_prompt;
  std::filesystem::path figures_dir;
  Json context = Json::object();  // canvas, stem, gid, label, overrides, scope, target
  EventSink on_event;
  std::optional<std::string> model, effort, endpoint_id, client_request_id;
  // The record of endpoint_id when the request already resolved it; else
  // the start resolves it.
  std::optional<ai_providers::Record> endpoint;
  ChangeHandler on_changed;
  ai_figure_edit::Hooks task_hooks;
  std::optional<ConvertRequest> convert;
};

// Starts a session and returns its id at once. Throws AgentError,
// DuplicateRequest, or std::runtime_error for a start failure.
std::string run(const RunArgs& args);
// {session, status, changed, script} of a request of the project, or
// nothing.
std::optional<Json> find_request(const std::string& project, const std::string& client_request_id);
// The calling thread's mark that `run` started a child.
void reset_spawn_mark();
bool spawn_started();

// The session that still holds the script (running, or stopped with its
// process group not yet seen gone), or nothing.
std::optional<std::string> busy_session(const std::filesystem::path& script_path);
bool script_busy(const std::filesystem::path& script_path);
// Shutdown: stops every running session (a committing one is left alone);
// the number stopped.
int interrupt_all();
// Held figure edits (a figure edit that ended `needs_input` for a
// dependency decision keeps its candidate). Discarding clears the hold and
// removes the candidate; ai_candidate_unavailable for a session that is
// unknown, of another project, not held or already resuming.
void discard_held_figure_edit(const std::string& sid, const std::string& project);
// Checks that the held edit can resume (ai_candidate_unavailable,
// ai_candidate_changed when the candidate or the project's script changed
// since the hold, ai_script_busy) and answers the resume session's id; a
// repeated request answers the same id.
// The resume session installs or re-plans through `resolve` (the
// dependency step bound to the user's decision), validates the held
// candidate once more and commits it through the task core without running
// the model again.
struct ResumeArgs {
  convertrunner::DepsHook resolve;
  ChangeHandler on_changed;
  EventSink on_event;
};
std::string resume_figure_edit(const std::string& sid, const std::string& project, const ResumeArgs& args);
// The convert correction: one more agent session on a convert candidate
// whose resumed validation failed for a correctable reason, with the
// first conversion's connection (agent, model, effort and endpoint from the
// candidate's `ai` extra, else from the history row of its first session)
// and request label, the conversion prompt built again for the candidate
// followed by a blank line and `note`, one agent run, no further
// correction, one render. Blocks until that session is final, gone, or past
// its own time limit, asking once (until a request is accepted) to cancel
// it when `cancel` is set. Answers {session, status, outcome, final};
// what became of the candidate (ready, held, installed late) is read from
// the candidate. Throws AgentError, DuplicateRequest or std::runtime_error
// when the session cannot start.
constexpr double CORRECTION_POLL_S = 0.05;
Json correct_convert(const ai_convert::CandidatePtr& cand, const std::string& note, const std::filesystem::path& project,
                     const std::shared_ptr<ai_tasks::CancelEvent>& cancel, int callback_port = 0);
// The connection of a correction: the `ai` extra first, the history row's
// provider, model and effort (an empty one meaning none) for what it does
// not hold, the row's prompt as the request label. std::runtime_error
// "原转换会话的连接已不可考" without an agent.
struct CorrectionConnection {
  std::string agent, prompt;
  std::optional<std::string> model, effort, endpoint_id;
};
CorrectionConnection correction_connection(const Json& ai, const Json& row);
// The wait of a correction. `probe` tells whether the session is still
// known, whether it is final, its status and its task outcome; every
// CORRECTION_POLL_S it is asked again, for at most `limit_s` (the session's
// own time limit). While `cancel` is set, `ask_cancel` is called on each
// poll until it answers true. Answers {session, status, outcome, final}
// and `missing` or `waited_out` when the wait ended without a final
// session.
struct SessionProbe {
  bool found = false;
  bool final = false;
  std::string status;
  Json outcome = nullptr;
};
Json await_correction(const std::string& sid, const std::function<SessionProbe()>& probe,
                      const std::shared_ptr<ai_tasks::CancelEvent>& cancel, const std::function<bool()>& ask_cancel,
                      double limit_s);
// The refresh summary of a change.
Json refresh_outcome(const ChangeHandler& on_changed, const std::string& script, bool changed);
// cache/ai_snapshots of the data folder.
std::filesystem::path snap_dir();
// cache/ai_children: the records of the agent groups that run.
std::filesystem::path children_dir();
// Ends the agent groups that an engine which is gone left running (at
// start-up, before sessions start); how many it ended.
int end_left_agents();

// The public view of a session, from memory, sidecar or history.
std::optional<Json> get(const std::string& sid);
// {head, more, sessions} of the project's sessions above `since`.
Json changes(const std::string& project, long long since);
// {ok, script}; AgentError (ai_revert_not_applicable, ai_revert_conflict,
// script_path_outside_project) or std::runtime_error. A session without
// the digest of what it left is reverted only when the script still holds
// the snapshot or just what the session wrote, or `confirm_unverified` is
// true; then changes made after what the session wrote are kept where
// they do not touch the session's (the conflict's `keeps_other_changes`
// says whether they can be). Nothing is written where a project folder
// was.
Json revert(const std::string& sid, bool confirm_unverified = false);
// Lets the closing of a dead owner's row keep the change its session
// wrote (a diff against the snapshot), leave it unknown while the script
// cannot be read or the change cannot be told from the user's, and drop
// its leftovers (the snapshot only once the script was read and holds its
// bytes); called once at start-up, before the rows are closed.
void install_history_hooks();
// At start-up, after the rows of dead owners were closed: removes the
// working copies in cache/ai_candidates of closed sessions whose engine is
// gone (and of no session, once a day old; a session whose script could
// not be read keeps its copy); how many it removed. Standard-error logs
// and copies of what a session wrote in cache/ai_snapshots left without
// their session's sidecar go too.
int remove_left_candidates();
// {session, started_ms} of an AI change of the script that can be undone
// now, or nothing.
std::optional<Json> revertible_edit(const std::filesystem::path& project, const std::string& script);
// {ok, mode} or {ok: false, reason}.
Json cancel_detailed(const std::string& sid, const std::optional<std::string>& project = std::nullopt);
bool cancel(const std::string& sid, const std::optional<std::string>& project = std::nullopt);
void ensure_owner_loop();
void stop_owner_loop(double timeout_s = 5.0);

// Waits until every session pump of this process has settled its session
// (at most `timeout_s`); whether they all did.
bool wait_for_sessions(double timeout_s);

}  // namespace quorvel::ai_bridge

// ---------------------------------------------- shared by the sources

// The session table of this process and one session's state, shared by
// the bridge's sources. Not for other callers.
namespace quorvel::ai_bridge::detail {

namespace fs = std::filesystem;

// Set once a session's child and its process group are gone.
class ExitFlag {
 public:
  void set();
  void clear();
  bool is_set() const;
  bool wait_for(double seconds) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ = false;
};

struct Session {
  std::string id, agent, script, prompt, project;
  fs::path script_path, snapshot, log_path, cwd;
  Json context = Json::object();
  std::optional<std::string> model, effort, endpoint_id, client_request_id;
  std::optional<ai_providers::Record> endpoint;  // the endpoint record in use, or none
  double started = 0;       // seconds since the epoch
  double started_mono = 0;  // steady clock seconds
  std::string first_prompt;
  ai_agents::SpawnSpec spec;
  core::Environment env;
  EventSink on_event;
  ChangeHandler on_changed;
  ai_figure_edit::CandidatePtr cand;
  ai_convert::CandidatePtr conv;  // a conversion's candidate (then cand is none)
  int callback_port = 0;
  int checks_used = 0;            // check requests a conversion's built-in agent made
  ai_tasks::TaskRunPtr task_run;
  std::shared_ptr<ExitFlag> exited = std::make_shared<ExitFlag>();
  exectrace::TracePtr trace = exectrace::null_trace();
  std::optional<std::string> run_span;  // the current agent run's span
  int runs = 0;                         // agent runs started
  long long log_offset = 0;             // where the current run's standard error begins
  std::vector<Json> cli_runs;           // the run facts of finished CLI runs

  mutable std::mutex mu;  // guards everything below
  std::string status = "running";
  Json transcript = Json::array();
  std::string diff;
  bool changed = false;
  // The script (or its snapshot) could not be read at the end: whether the
  // session changed it cannot be told (`changed` null), and its snapshot
  // stays for the revert.
  bool change_unknown = false;
  Json refresh = Json{{"status", "pending"}};
  bool final = false;
  Json task = nullptr;
  std::optional<long long> rev, ended_ms;
  std::optional<std::string> error, after_sha256;
  std::string runner_error, runner_detail, failure_category;
  Json target_tool = nullptr;  // a conversion write grant's record, set on the callback route's thread
  pid_t pid = 0;          // the current child's process group; 0 once gone
  std::shared_ptr<core::ChildRecord> child_record;  // names that group while it runs
  int run_serial = 0;     // which agent run is current
  int stdin_fd = -1;      // the built-in agent's open standard input
};
using SessionPtr = std::shared_ptr<Session>;

// Sidecar keys: the digest of what the session last wrote into the script
// (the script at its agent's last reported step when the agent edits the
// project's script itself, the bytes a commit is about to write for a
// candidate), and the mark of a change that could not be told from the
// user's.
inline constexpr const char* WRITTEN_DIGEST_KEY = "agent_sha256";
inline constexpr const char* UNATTRIBUTED_KEY = "change_unattributed";

// Records what the session writes into the script: its bytes beside the
// snapshot (`<sid>.written`), then their digest in the sidecar. Raises when
// either cannot be written.
void note_written(const std::string& sid, const std::string& bytes);
// The bytes the session last wrote, when the sidecar names them; else
// nothing.
std::optional<std::string> written_bytes(const std::string& sid);
fs::path written_path(const std::string& sid);
// `changed` as the session views give it: null when it cannot be told.
Json changed_value(const Session& s);

SessionPtr find(const std::string& sid);
std::vector<SessionPtr> all();
// Sends SIGKILL to the session's process group and child; does not wait.
void terminate(Session& s);
// The sidecar of a session id, or null.
Json read_sidecar(const std::string& sid);
void write_sidecar(const std::string& sid, const Json& sidecar);
// Executes a cancel intent of another process for a session held here.
bool execute_cancel_intent(const std::string& sid);
// Stops a running session of this process; false when the task refused.
bool cancel_local(Session& s);

}  // namespace quorvel::ai_bridge::detail
