// The start of an AI edit session, its agent children and its pump: the
// output streamed as events, the built-in agent's check requests answered,
// the task core driven, and the session settled once.
#include "quorvel/ai/sessions/bridge.h"

#include "core/atomicio.h"
#include "core/hashing.h"
#include "core/log.h"
#include "core/makefolders.h"
#include "core/strutil.h"
#include "core/unidiff.h"
#include "quorvel/agentrunner/loop.h"
#include "quorvel/agentrunner/tools.h"
#include "quorvel/ai/agents/agenterror.h"
#include "quorvel/ai/connections/oauth.h"
#include "quorvel/ai/connections/providers.h"
#include "quorvel/ai/convert/convert.h"
#include "quorvel/ai/convert/convert_candidates.h"
#include "quorvel/ai/convert/convert_task.h"
#include "quorvel/ai/convert/convertwrite.h"
#include "quorvel/ai/history/history.h"
#include "quorvel/ai/sessions/sessiontrace.h"
#include "quorvel/ai/tasks/prompt_pack.h"
#include "quorvel/base/config.h"
#include "quorvel/base/envpaths.h"
#include "quorvel/base/logsafe.h"
#include "quorvel/http/events.h"
#include "quorvel/inputs/scriptlock.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <thread>

namespace quorvel::ai_bridge {

using agenterror::AgentError;
using detail::Session;
using detail::SessionPtr;
namespace fs = std::filesystem;

namespace {

const char* SESSION_LOG = "quorvel.ai";

// Process-wide and never destroyed: pump threads may still settle a
// session while the process exits.
std::mutex& g_table_mu = *new std::mutex;
// Maps a session id to its session. run adds an entry once the child is started,
// resume_figure_edit just before its thread starts. Readers copy the shared pointer under
// g_table_mu and release that lock before they take a session's own mutex, so the two are not
// nested.
std::map<std::string, SessionPtr>& g_sessions = *new std::map<std::string, SessionPtr>;
// Makes admission one step: the look for an earlier request, the busy check, the history row and
// the table entry happen under it, and so do changes to a held candidate's marks. run and
// resume_figure_edit take the script guard first and this lock second; a new path that needs both
// must keep that order.
std::recursive_mutex& g_request_lock = *new std::recursive_mutex;
// Tells a caller of run, even after run threw, whether a child had been started on this thread
// since reset_spawn_mark. It is per thread, so two requests handled at the same time do not see
// each other's mark.
thread_local bool t_spawn_mark = false;

std::mutex& g_pumps_mu = *new std::mutex;
std::condition_variable& g_pumps_cv = *new std::condition_variable;
// Number of pump threads not yet finished, guarded by g_pumps_mu. It is raised before the thread
// is created, so wait_for_sessions cannot see zero between a session's start and its thread's
// first step; each thread lowers it as its last piece of work.
int g_pumps = 0;

// Seconds since the epoch, for the recorded start time. Durations use mono_s instead, because the
// system clock can be set forward or back while a session runs.
double wall_s() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}
double mono_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Linux takes at most 15 bytes plus the terminator and refuses a longer name altogether, hence the
// cut: "ai-builtin-stdin" has 16 characters and becomes "ai-builtin-stdi".
void name_thread(const std::string& name) { ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str()); }

Json param_of(const char* key, const std::string& value) { return Json{{key, value}}; }

// Without a handler the event is dropped, and an exception from the handler is logged and goes no
// further, so a page that cannot be reached does not end the run. The callers here have released
// the session's mutex, so a handler that looks at the session does not block on it.
void publish(const Session& s, const std::string& name, const Json& payload) {
  if (!s.on_event) return;
  try {
    s.on_event(name, payload);
  } catch (const std::exception& e) {
    log::warning(SESSION_LOG, "AI 事件发送失败: %s", std::string(e.what()));
  }
}

// The closed sets of the session records, handed over once.
void register_trace_vocabularies() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The views pushed below point into these strings, so the list must live as long as the
    // registered vocabularies do; as a local it would leave them dangling once the lambda
    // returned.
    static const std::vector<std::string> agent_ids = ai_agents::agent_ids();
    static std::vector<std::string_view> agents, tools, stderr_codes;
    for (const auto& id : agent_ids) agents.push_back(id);
    for (const auto& t : tools::TOOL_NAMES) tools.push_back(t);
    for (const auto& c : loop::STDERR_CODES) stderr_codes.push_back(c);
    static constexpr std::string_view REFRESH[] = {"pending", "ok", "failed", "skipped", "not_wired"};
    sessiontrace::register_vocabularies({agents, tools, REFRESH, ai_agents::CLI_EVENT_TYPES,
                                         ai_agents::CLI_ITEM_TYPES, ai_agents::ENDPOINT_KINDS,
                                         ai_agents::SANDBOX_MODES, ai_agents::RUNNER_ERRORS, stderr_codes});
    ai_tasks::register_vocabularies();
  });
}

std::optional<std::string> nonblank(const std::string& v) {
  if (v.empty()) return std::nullopt;
  return v;
}

// Copies what the trace needs in one locked step. It takes the session's mutex itself, and that
// mutex is not recursive, so a caller that already holds it would block forever.
sessiontrace::SessionEnd session_end(const Session& s) {
  sessiontrace::SessionEnd e;
  std::lock_guard<std::mutex> g(s.mu);
  e.agent = s.agent;
  e.script = s.script;
  e.status = s.status;
  e.changed = s.changed;
  e.refresh = core::json_str(s.refresh, "status");
  e.error = s.error;
  e.runner_error = nonblank(s.runner_error);
  e.runner_detail = nonblank(s.runner_detail);
  e.failure_category = nonblank(s.failure_category);
  if (s.task.is_object()) {
    // The outcome is null from the start of a task session until its drive is settled, so anything
    // other than text is left out of the record.
    const Json& outcome = core::json_at(s.task, "outcome");
    if (outcome.is_string()) e.outcome = outcome.get<std::string>();
    e.task_summary = s.task;
  }
  // cli_runs gets an entry for each run of a CLI agent whose facts could be read, so a session
  // corrected once can hold two; the trace gets them merged into one.
  if (auto merged = ai_agents::merge_run_facts(s.cli_runs)) e.run_facts = *merged;
  return e;
}

// ------------------------------------------------------------ snapshots

void prune_snapshots() {
  std::error_code ec;
  std::vector<std::pair<fs::file_time_type, std::string>> sidecars;
  for (fs::directory_iterator it(snap_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The sidecar stands for its session, and its name without the extension is the session id. A
    // file called just ".json" has no id and is passed over; an empty id would match every file as
    // a prefix below.
    if (name.size() <= 5 || name.substr(name.size() - 5) != ".json") continue;
    // A separate error code, because the loop stops on ec: one file that vanishes between listing
    // and reading its time is skipped without ending the scan.
    std::error_code e2;
    auto t = fs::last_write_time(it->path(), e2);
    if (!e2) sidecars.emplace_back(t, name.substr(0, name.size() - 5));
  }
  if (sidecars.size() <= static_cast<size_t>(SNAP_KEEP)) return;
  std::sort(sidecars.begin(), sidecars.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (size_t i = SNAP_KEEP; i < sidecars.size(); ++i) {
    const std::string& sid = sidecars[i].second;
    // A session's files share its id as prefix: the snapshot, the sidecar, the stderr log and the
    // written bytes. A new kind of file in this folder is cleaned up with the others as long as
    // its name starts with the id.
    for (fs::directory_iterator it(snap_dir(), ec), end; !ec && it != end; it.increment(ec))
      if (core::starts_with(it->path().filename().string(), sid)) {
        std::error_code e2;
        fs::remove(it->path(), e2);
      }
  }
}

// Undoes a start that failed before a child ran. Callers pass only the candidates this attempt
// created: a correction round passes no conversion and a resume no figure candidate, since those
// belong to an earlier session and must outlive the failure. Files that were never written are no
// error.
void drop_attempt_files(const std::string& sid, const fs::path& snapshot, const ai_figure_edit::CandidatePtr& cand,
                        const ai_convert::CandidatePtr& conv = nullptr) {
  std::error_code ec;
  convertwrite::close(sid);
  if (conv) ai_convert::remove_dir(conv->dir);
  fs::remove(snapshot, ec);
  fs::remove(snap_dir() / (sid + ".json"), ec);
  fs::remove(snap_dir() / (sid + ".stderr.log"), ec);
  fs::remove(detail::written_path(sid), ec);
  if (cand) ai_figure_edit::remove_candidate(cand->dir);
}

// After a step the agent reported (a file change, a command, a tool): what
// the script holds is recorded as the agent's write, when it moved.
void note_agent_step(Session& s, std::string& last) {
  const auto now = atomicio::try_read_file(s.script_path);
  // A script that cannot be read at this moment gives no record; the next reported step tries
  // again.
  if (!now) return;
  const std::string digest = core::sha256_hex(*now);
  if (digest == last) return;
  try {
    detail::note_written(s.id, *now);
    // Set only after the record was written, so a write that failed is tried again at the next
    // step even if the script has not moved since.
    last = digest;
  } catch (const std::exception& e) {
    log::warning(SESSION_LOG, "AI 会话 %s 的快照说明写不进: %s", s.id, std::string(e.what()));
  }
}

// ------------------------------------------------------------ children

// SIGKILL to the current child's process group and to the child; the
// caller holds the session's lock.
void kill_group_locked(Session& s) {
  // Zero means that no child is running. Without this check kill would be called with 0, which
  // signals the engine's own process group.
  if (s.pid <= 0) return;
  ::kill(-s.pid, SIGKILL);
  ::kill(s.pid, SIGKILL);
}

// Starts one agent run of a session.
void spawn_child(Session& s, core::Process*& out, std::unique_ptr<core::Process>& holder) {
  core::SpawnOptions o;
  o.argv = s.spec.argv;
  o.env = s.env;
  o.cwd = s.cwd.string();
  const bool builtin = s.agent == ai_agents::BUILTIN_ID;
  // The built-in agent gets its prompt and the check replies through this pipe. Other agents have
  // the prompt in their command and read end of file at once, so they cannot sit waiting for
  // input.
  o.stdin_mode = builtin ? core::Stdio::Pipe : core::Stdio::Null;
  o.stdout_mode = core::Stdio::Pipe;
  o.stderr_mode = core::Stdio::AppendFile;
  o.stderr_file = s.log_path.string();
  // The agent and all it starts end with it and with the engine, and it is
  // recorded so that a restarted engine ends what a keeper could not.
  o.contain_descendants = true;
  std::error_code size_ec;
  const auto size = fs::file_size(s.log_path, size_ec);
  // Runs of one session append to the same stderr file, so the size before the start marks where
  // this run's output begins. If the first run left 1200 bytes, a respawn gets the offset 1200,
  // and the failure category is then looked up from there; a file that does not exist yet gives 0.
  s.log_offset = size_ec ? 0 : static_cast<long long>(size);
  holder = std::make_unique<core::Process>(core::Process::spawn(o));
  out = holder.get();
  auto record = std::make_shared<core::ChildRecord>(children_dir(), holder->pid());
  {
    // The pid, the serial and the input descriptor change together, so the timer and terminate see
    // either the old run or the new one. The raised serial makes a timer that belongs to an
    // earlier run give up.
    std::lock_guard<std::mutex> g(s.mu);
    s.child_record = std::move(record);
    s.pid = holder->pid();
    ++s.run_serial;
    s.stdin_fd = builtin ? holder->stdin_fd() : -1;
  }
  if (builtin) {
    // The prompt may exceed the pipe buffer and the child reads it when it
    // pleases; the pipe stays open for the check replies.
    const std::string line = Json{{"prompt", s.first_prompt}}.dump(-1, ' ', true) + "\n";
    const int fd = holder->stdin_fd();
    // The thread has its own copies of the descriptor number and the line, so spawn_child can
    // return and the pump can begin reading output while a long prompt is still being written.
    std::thread([fd, line] {
      name_thread("ai-builtin-stdin");
      // The JSON dump escapes line breaks inside the prompt, so the message is one line and the
      // appended newline marks its end for the child.
      core::write_no_sigpipe(fd, line);
    }).detach();
  }
}

// Waits for the child, then kills its group until it is gone (at most
// GROUP_REAP_S); the exit flag is set in every case.
int await_exit(Session& s, core::Process& proc) {
  // Stays -1 when waiting itself fails, which the callers treat like any other nonzero exit.
  int code = -1;
  try {
    code = proc.wait();
  } catch (...) {
  }
  pid_t pgid;
  {
    std::lock_guard<std::mutex> g(s.mu);
    // The group id equals the child's pid and remains in use while any member lives, so what the
    // agent started can still be reached after the agent itself was reaped.
    pgid = s.pid;
  }
  if (pgid > 0) {
    const double end = mono_s() + GROUP_REAP_S;
    // The signal is repeated because a member may have started another process since the last
    // round. With 20 ms between rounds, a limit of one second would mean about 50 tries.
    while (mono_s() < end) {
      if (::kill(-pgid, SIGKILL) != 0) break;  // ESRCH: the group is gone
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  {
    // The pid is cleared before the exit flag is set. From here on terminate finds nothing to
    // signal, so it cannot hit a process that was given the same number later.
    std::lock_guard<std::mutex> g(s.mu);
    s.pid = 0;
    s.stdin_fd = -1;
    s.child_record.reset();
  }
  s.exited->set();
  return code;
}

// ------------------------------------------------------------ command

std::string masked(const std::vector<std::string>& argv, const std::string& prompt) {
  // Joins the command for the log with the prompt replaced. An argument is compared as a whole:
  // for the arguments agent, -p and "fix axis" with the prompt "fix axis" the result is "agent -p
  // <prompt>".
  std::string out;
  for (const auto& a : argv) out += (out.empty() ? "" : " ") + (a == prompt ? std::string("<prompt>") : a);
  return out;
}

// Needs first_prompt, cwd, endpoint and the candidate to be in place, as it copies from all of
// them. run calls it for the first start and respawn_run for each correction. Its refusals are
// thrown before a process exists, so the caller has only files to clean up.
ai_agents::SpawnSpec build_command(Session& s) {
  const auto* adapter = ai_agents::get_agent(s.agent);
  if (!adapter) throw AgentError("ai_agent_unknown", param_of("agent", s.agent));
  ai_agents::RunContext ctx;
  ctx.prompt = s.first_prompt;
  ctx.cwd = s.cwd.string();
  ctx.model = s.model;
  ctx.effort = s.effort;
  if (adapter->attr.internal) {
    auto o = ai_providers::spawn_overrides(s.agent, s.endpoint, s.model, s.effort);
    // The built-in agent needs settings from an endpoint to work at all. A CLI agent takes them
    // when there are any and otherwise runs with its own setup.
    if (!o.any()) throw AgentError("ai_agent_not_usable", param_of("agent", s.agent));
    ctx.endpoint_args = o.args;
    ctx.endpoint_env = o.env;
    // A figure edit names the candidate's file, so the agent works on the copy. For a conversion
    // this is replaced below: the script is the source and the candidate's file is the output.
    ctx.target = s.cand ? s.cand->target_name() : fs::path(s.script).filename().string();
    ctx.check_ipc = true;
    if (s.conv) {
      ctx.target = fs::path(s.script).filename().string();
      ctx.task = ai_convert::TASK_TYPE;
      ctx.output = s.conv->target_name();
      // Hands on the checks answered in earlier runs, so a correction goes on counting: after two
      // answered checks the next command is built with 2.
      ctx.checks_used = s.checks_used;
      // A correction (a respawn, or the correction round of a resumed
      // candidate) goes on with the output the agent left.
      if (s.runs > 0 || core::json_bool(s.conv->extras, "resume"))
        ctx.resume_output_sha256 = core::sha256_hex(atomicio::try_read_file(s.conv->target()).value_or(""));
    }
  } else {
    const auto res = ai_agents::resolve(*adapter);
    if (!res.argv || res.argv->empty()) throw AgentError("ai_agent_not_installed", param_of("agent", s.agent));
    ctx.argv = *res.argv;
    auto o = ai_providers::spawn_overrides(s.agent, s.endpoint, s.model);
    ctx.endpoint_args = o.args;
    ctx.endpoint_env = o.env;
    if (s.conv) {
      ctx.convert_task = true;
      const Json& unsandboxed = core::json_at(core::json_at(config::load(), "ai"), "convert_unsandboxed_windows");
      // Only a real JSON true switches this on; a missing setting or the text "true" leaves it
      // off.
      ctx.convert_unsandboxed = unsandboxed.is_boolean() && unsandboxed.get<bool>();
      if (adapter->attr.convert_write_tool) {
        // The write tool reaches the engine through its HTTP port. Without one the agent would
        // start with no way to deliver its output, so the start is refused here.
        if (s.callback_port <= 0) throw std::runtime_error("转换写入工具需要引擎的端口");
        ai_agents::ConvertMcp mcp;
        mcp.command = ai_agents::quorvel_launcher();
        for (const std::string& x : {std::string("fix-mcp"), std::string("--url"),
                                     convertwrite::callback_url(s.callback_port), std::string("--convert-id"), s.id})
          mcp.command.push_back(x);
        mcp.name = "quorvel_convert";
        // Only the variable's name goes into the tool's setup. run stores the value under the same
        // name in the child's environment, so the two spellings must stay equal.
        mcp.token_env = "QUORVEL_CONVERT_TOKEN";
        ctx.convert_mcp = mcp;
      }
    }
  }
  return adapter->build_command(ctx);
}

void log_command(const Session& s) {
  const std::string label = s.endpoint ? s.endpoint->name() : std::string("CLI 默认");
  log::info(SESSION_LOG, "AI 会话 %s 启动: %s (接口: %s)", s.id, masked(s.spec.argv, s.first_prompt), label);
}

// ------------------------------------------------------------ silence watch and timer

// Publishes ai.stalled after STALL_AFTER_S without a line, and its reset
// on the next line; never touches the process.
class SilenceWatch {
 public:
  // The watch thread looks at the clock every STALL_POLL_S, so a stall is reported up to one poll
  // late: with a threshold of 60 s and a poll of 5 s, between 60 and 65 s after the last line.
  // stalled_ keeps it to one event per silence.
  SilenceWatch(const Session& s) : s_(s), last_(mono_s()) {
    thread_ = std::thread([this] {
      name_thread("ai-silence-" + s_.id);
      std::unique_lock<std::mutex> g(mu_);
      while (!done_) {
        cv_.wait_for(g, std::chrono::duration<double>(STALL_POLL_S));
        if (done_) break;
        const double idle = mono_s() - last_;
        if (idle >= STALL_AFTER_S && !stalled_) {
          stalled_ = true;
          // The lock is released while publishing, because touch needs it for every line of output
          // and a slow event handler would hold up the reader. After relocking, the loop checks
          // done_ again.
          g.unlock();
          publish(s_, "ai.stalled", Json{{"session", s_.id}, {"stalled", true}, {"idle_s", static_cast<long long>(idle)}});
          g.lock();
        }
      }
    });
  }
  // Setting the flag under the mutex means the thread cannot miss it between its check and its
  // wait. The join ensures that no stall event of this watch comes after the destructor.
  ~SilenceWatch() {
    {
      std::lock_guard<std::mutex> g(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void touch() {
    bool was;
    {
      std::lock_guard<std::mutex> g(mu_);
      last_ = mono_s();
      // The reset event is sent only if a stall had been announced, so ordinary output lines cost
      // no event.
      was = stalled_;
      stalled_ = false;
    }
    if (was) publish(s_, "ai.stalled", Json{{"session", s_.id}, {"stalled", false}, {"idle_s", 0}});
  }

 private:
  const Session& s_;
  std::mutex mu_;
  std::condition_variable cv_;
  double last_;
  bool stalled_ = false, done_ = false;
  // Started in the constructor's body, when the mutex, the condition variable and the flags
  // already exist; the thread uses them at once.
  std::thread thread_;
};

// Ends the run with status timeout when the session's time is up.
class Timer {
 public:
  // The limit counts from the start of the session, not of the run, so corrections share one
  // budget. With a limit of 600 s and a respawn after 450 s, the new run has 150 s; once the
  // budget is spent, the time left is 0 and the run is ended at once.
  Timer(Session& s, int serial) : s_(s) {
    double limit = TIMEOUT_S;
    if (s.conv) {
      const Json& extra = core::json_at(s.conv->extras, "timeout_extra_s");
      if (extra.is_number()) limit += extra.get<double>();
    }
    const double left = std::max(0.0, limit - (mono_s() - s.started_mono));
    thread_ = std::thread([this, serial, left] {
      std::unique_lock<std::mutex> g(mu_);
      // True means the destructor asked the thread to stop, as the run ended in time; only a real
      // expiry goes on.
      if (cv_.wait_for(g, std::chrono::duration<double>(left), [this] { return done_; })) return;
      // The thread now holds the timer's mutex and waits for the session's. The destructor takes
      // the timer's mutex, so a timer must not be destroyed by code that holds the session's lock,
      // or both sides would wait forever.
      std::lock_guard<std::mutex> sg(s_.mu);
      // An expiry that comes late must not touch a newer run or overwrite a status already given.
      // The status is set before the kill, so wait_run finds "timeout" when the output ends and
      // does not take the killed child for an ordinary failure.
      if (s_.run_serial != serial || s_.status != "running") return;
      s_.status = "timeout";
      kill_group_locked(s_);
    });
  }
  ~Timer() {
    {
      std::lock_guard<std::mutex> g(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  Session& s_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// ------------------------------------------------------------ pump

// The convert validation run, for figure-edit candidates.
ai_figure_edit::ValidationRun validation_run() {
  return [](ai_figure_edit::FigureCandidate& c, const convertrunner::Runner& runner, std::vector<media::Image>* evidence) {
    return ai_convert::run_validation(c, runner, evidence);
  };
}

// A line of the built-in agent that asks for a check: exactly an object
// whose type is check_request (a text that merely says so is no request).
bool is_check_request(std::string_view line) {
  // A line such as {"type":"check_request"} passes; {"type":"text","text":"check_request"} does
  // not, as its type differs, and a line that is not JSON is no request either.
  auto parsed = core::try_parse_json(line);
  return parsed && parsed->is_object() && core::json_str(*parsed, "type") == "check_request";
}

// Runs on the pump's thread between two output lines, so no output is read until the reply is out,
// while the session's timer goes on counting. The reply is prepared as a failure and filled in on
// success, so the waiting child gets an answer even if the check throws.
void answer_check(Session& s) {
  // The checks that guard the commit, asked early; a failure of the
  // answer itself is a failed check.
  Json reply{{"ok", false}, {"report", "check_failed"}, {"images", Json::array()}};
  if (s.conv) {
    // Counted before the check runs, so a check that fails or throws uses up one as well.
    ++s.checks_used;
    try {
      std::vector<media::Image> evidence;
      const auto [passed, report] = ai_convert::agent_check(*s.conv, &evidence);
      reply["ok"] = passed;
      reply["report"] = report;
      for (const auto& image : evidence) reply["images"].push_back(image.as_dict());
    } catch (const std::exception&) {
    }
  } else if (s.cand) {
    try {
      std::vector<media::Image> evidence;
      const auto [passed, report] = ai_figure_edit::agent_check(*s.cand, s.cand->dependency_validation, &evidence);
      reply["ok"] = passed;
      reply["report"] = report;
      for (const auto& image : evidence) reply["images"].push_back(image.as_dict());
    } catch (const std::exception& e) {
      log::warning(SESSION_LOG, "AI 会话 %s 的检查请求答不出: %s", s.id, std::string(e.what()));
    }
  }
  int fd;
  {
    std::lock_guard<std::mutex> g(s.mu);
    fd = s.stdin_fd;
  }
  // One line of JSON, as the child reads replies line by line from the pipe that brought its
  // prompt. A negative descriptor means there is no open input, and the reply is dropped.
  if (fd >= 0) core::write_no_sigpipe(fd, reply.dump(-1, ' ', true) + "\n");
}

// Reads one agent run's output to its end and reaps the child; the exit
// status.
int consume(Session& s, core::Process& proc) {
  const auto* adapter = ai_agents::get_agent(s.agent);
  // Lives for the whole run: the adapter's classifier gets it with each line and leaves the
  // runner's error code and detail in it, which are read after the last line.
  Json state = Json::object();
  state["endpoint_backed"] = ai_providers::spawn_overrides(s.agent, s.endpoint, s.model, s.effort).any();
  int serial;
  {
    std::lock_guard<std::mutex> g(s.mu);
    // The failure of an earlier run must not settle a corrected one, so these start empty each
    // time. The serial read here is the one spawn_child gave this run.
    s.runner_error.clear();
    s.runner_detail.clear();
    s.failure_category.clear();
    serial = s.run_serial;
  }
  const bool builtin = s.agent == ai_agents::BUILTIN_ID;
  // The raised count also tells build_command, on its next call, that it is building a correction.
  s.run_span = sessiontrace::start_agent_run(*s.trace, ++s.runs, s.agent, !builtin);
  std::unique_ptr<ai_agents::CliRunFacts> facts =
      adapter && !builtin ? adapter->run_facts(s.cwd.string(), s.conv   ? s.conv->target_name()
                                                               : s.cand ? s.cand->target_name()
                                                                        : fs::path(s.script).filename().string())
                          : nullptr;
  const Json model = s.model ? Json(*s.model) : Json(nullptr);
  // An agent that edits the project's script itself: what the script holds
  // after each step it reports tells its writes from the user's.
  const bool edits_in_place = !builtin && !s.cand && !s.conv;
  // Empty at the start of each run, so the first step the agent reports is recorded even if the
  // script is unchanged; after that only new contents are.
  std::string agent_digest;
  int code = -1;
  {
    // The timer and the watch stay alive until await_exit has returned. An agent that closes its
    // output but does not end can therefore still be stopped by the time limit, instead of
    // blocking the pump in its wait.
    Timer timer(s, serial);
    SilenceWatch watch(s);
    core::LineReader reader(proc.stdout_fd());
    std::string line;
    while (true) {
      const auto st = reader.read_line(line, std::chrono::milliseconds(250));
      if (st == core::LineReader::Status::Timeout) {
        // A grandchild may hold the pipe after the agent ended.
        if (proc.poll()) break;
        continue;
      }
      if (st != core::LineReader::Status::Line) break;
      // Comes before the blank-line test, so any line, even an empty one, counts as a sign of
      // life.
      watch.touch();
      line = core::decode_utf8_lossy(line);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (core::trim(line).empty()) continue;
      // A request is answered and goes no further: it is not traced, shown on the page or kept in
      // the transcript.
      if (builtin && is_check_request(line)) {
        answer_check(s);
        continue;
      }
      if (builtin) sessiontrace::trace_runner_event(*s.trace, s.run_span, line, model, s.endpoint);
      if (facts) facts->observe(line);
      std::vector<ai_agents::AgentEvent> events;
      // A line the adapter cannot classify yields no events; the run itself goes on.
      try {
        events = adapter ? adapter->classify_event(line, state) : std::vector<ai_agents::AgentEvent>{};
      } catch (const std::exception&) {
      }
      // Done before the events are published, so when the page hears of a step, the bytes the
      // agent wrote have already been recorded.
      if (edits_in_place && std::any_of(events.begin(), events.end(), [](const auto& e) { return e.kind == "action"; }))
        note_agent_step(s, agent_digest);
      for (const auto& e : events) {
        if (e.text.empty()) continue;
        publish(s, "ai.delta", Json{{"session", s.id}, {"kind", e.kind}, {"text", e.text}});
        // Pieces of streaming text go to the page only; the transcript keeps the other kinds,
        // which is what the history stores.
        if (e.kind != "delta") {
          std::lock_guard<std::mutex> g(s.mu);
          s.transcript.push_back(Json{{"kind", e.kind}, {"text", e.text}});
        }
      }
    }
    code = await_exit(s, proc);
  }
  {
    std::lock_guard<std::mutex> g(s.mu);
    if (s.conv && !s.target_tool.is_null()) s.conv->extras["target_tool"] = s.target_tool;
    s.runner_error = core::json_str(state, "runner_error");
    s.runner_detail = core::json_str(state, "runner_detail");
  }
  if (!builtin && code != 0) {
    // Reads the log file before taking the lock, so the file access does not hold up others who
    // need the session.
    const std::string category = sessiontrace::failure_category(s.log_path, s.log_offset);
    std::lock_guard<std::mutex> g(s.mu);
    s.failure_category = category;
  }
  Json snapshot = nullptr;
  if (facts) {
    try {
      snapshot = facts->snapshot(s.endpoint && !s.endpoint->base_url.empty());
      snapshot["sandbox_mode"] = ai_agents::sandbox_mode_of(s.spec.argv);
      std::lock_guard<std::mutex> g(s.mu);
      // The session collects the facts of its runs, while a conversion's extras keep only those of
      // the latest. If anything before this line throws, neither gets a partial entry and the
      // trace receives null.
      s.cli_runs.push_back(snapshot);
      if (s.conv) s.conv->extras["run_facts"] = snapshot;
    } catch (const std::exception&) {
      snapshot = nullptr;
    }
  }
  sessiontrace::trace_agent_exit(*s.trace, s.run_span, session_end(s), code, snapshot);
  return code;
}

// One per session, reused for each respawn. holder owns the process and proc points to the same
// one. consumed means that the current child's output was read to its end and the child reaped;
// respawn_run resets it for the next child, and last_code is empty until a first run has ended.
struct RunState {
  std::unique_ptr<core::Process> holder;
  core::Process* proc = nullptr;
  std::optional<int> last_code;
  bool consumed = false;
};

// The figure-edit executor's wait: this run's output, then its verdict.
void wait_run(Session& s, RunState& rs) {
  // The core may wait more than once for the same run. Reading its output and reaping it can
  // happen only once, so a further wait returns at once.
  if (rs.consumed) return;
  rs.last_code = consume(s, *rs.proc);
  rs.consumed = true;
  std::string status, runner_error;
  {
    std::lock_guard<std::mutex> g(s.mu);
    status = s.status;
    runner_error = s.runner_error;
  }
  // Killed children also exit nonzero, so the reasons for a kill are tested before the exit code.
  // A timeout is an error of its own, and a cancelled or interrupted run returns quietly. Only
  // then does a code such as 2 without a runner error become "agent_exit_nonzero" with the detail
  // "2".
  if (status == "timeout") throw ai_tasks::TaskError("timeout", "agent");
  if ((s.task_run && s.task_run->cancelled()) || status == "cancelled" || status == "interrupted") return;
  if (*rs.last_code != 0)
    throw ai_tasks::TaskError(runner_error.empty() ? "agent_exit_nonzero" : runner_error, std::to_string(*rs.last_code));
}

void respawn_run(Session& s, RunState& rs, const std::string& note) {
  if (s.task_run && s.task_run->cancelled()) return;
  Json task;
  {
    std::lock_guard<std::mutex> g(s.mu);
    if (s.task.is_object()) s.task["phase"] = "correcting";
    task = s.task;
  }
  publish(s, "ai.task", Json{{"session", s.id},
                             {"task_type", s.conv ? ai_convert::TASK_TYPE : ai_figure_edit::TASK_TYPE},
                             {"phase", "correcting"}});
  // build_command and spawn_child both read first_prompt, so the correction note is put in for
  // each of them and taken out again. The base prompt stays as it was, and notes do not pile up: a
  // third run gets the base and the second note, not both notes.
  const std::string base_prompt = s.first_prompt;
  s.first_prompt = base_prompt + "\n\n" + note;
  // Only the arguments of the new spec are used by the spawn. The environment stays the one run
  // prepared in s.env, including a conversion's write token.
  s.spec = build_command(s);
  s.first_prompt = base_prompt;
  // The built-in agent reads its prompt from its standard input.
  const std::string prompt_for_run = base_prompt + "\n\n" + note;
  log::info(SESSION_LOG, "AI 会话 %s 修正重跑: %s", s.id, masked(s.spec.argv, prompt_for_run));
  // Cleared before the spawn, so the script counts as busy while the new child runs. If the spawn
  // fails the flag is set again, or the script would go on looking busy.
  s.exited->clear();
  const std::string keep = s.first_prompt;
  s.first_prompt = prompt_for_run;
  try {
    spawn_child(s, rs.proc, rs.holder);
  } catch (...) {
    s.first_prompt = keep;
    s.exited->set();
    throw;
  }
  s.first_prompt = keep;
  rs.consumed = false;
  // A cancel that arrived between the first test and the spawn found no child to kill, so it is
  // looked for once more now that there is one.
  if (s.task_run && s.task_run->cancelled()) detail::terminate(s);
}

Json task_summary_after(const Session& s, const Json& drive) {
  // Starts from the summary the session already has, which keeps its task type, and drops the
  // phase since the work is over. A missing list of unmet points becomes an empty array and a
  // missing or non-integer correction count becomes 0, so readers find these fields in any case.
  Json task = s.task.is_object() ? s.task : Json{{"task_type", ai_figure_edit::TASK_TYPE}};
  task.erase("phase");
  const Json& tr = core::json_at(drive, "task_result");
  const Json& ver = core::json_at(tr, "verification");
  task["outcome"] = core::json_at(drive, "outcome");
  task["unmet"] = ver.contains("unmet") ? ver["unmet"] : Json::array();
  task["explain"] = core::json_at(ver, "explain");
  long long corrections = 0;
  const Json& used = core::json_at(tr, "budget_used");
  if (core::json_at(used, "corrections").is_number_integer()) corrections = used["corrections"].get<long long>();
  task["corrections"] = corrections;
  const Json renamed = ai_figure_edit::renamed_from_verification(ver);
  if (!renamed.empty()) task["renamed"] = renamed;
  if (s.cand) {
    const Json suggestions = ai_figure_edit::legend_label_suggestions(*s.cand, core::json_str(drive, "outcome"));
    if (!suggestions.empty()) task["suggestions"] = suggestions;
  }
  return task;
}

// The history row's fields from the request context: canvas, the stem as
// panel, the gid as element, scope and target (non-empty texts only).
void context_fields(ai_history::StartRecord& rec, const Json& context) {
  auto text = [&](const char* k) -> std::optional<std::string> {
    const Json& v = core::json_at(context, k);
    if (v.is_string() && !v.get_ref<const std::string&>().empty()) return v.get<std::string>();
    return std::nullopt;
  };
  rec.canvas = text("canvas");
  rec.panel = text("stem");
  rec.element = text("gid");
  rec.scope = text("scope");
  rec.target = text("target");
}

// What the history keeps of a drive's task result.
ai_history::TaskResult task_result_of(const Json& drive) {
  const Json& tr = core::json_at(drive, "task_result");
  ai_history::TaskResult t;
  t.outcome = core::json_at(tr, "outcome");
  t.verification = core::json_at(tr, "verification");
  t.budget_used = core::json_at(tr, "budget_used");
  return t;
}

// The status, error and task summary of a task-core session after its
// drive; the caller holds the session's lock.
void settle_status_locked(Session& s, const Json& drive, bool delivered) {
  const std::string outcome = core::json_str(drive, "outcome");
  const Json& err = core::json_at(drive, "error");
  // A result that was committed or staged counts as done even if the time ran out or a cancel came
  // just afterwards. Otherwise only "running" is replaced, so a status set by the timer or by
  // interrupt_all stands.
  if (delivered) {
    s.status = "done";
  } else if (s.status == "running") {
    // The order matters: a drive with the outcome "failed" and the error "timeout" must end as
    // "timeout", so the time limit is tested before the failure.
    if (outcome == "cancelled") s.status = "cancelled";
    else if (core::json_bool(drive, "timed_out") || (err.is_string() && err.get<std::string>() == "timeout"))
      s.status = "timeout";
    else if (outcome == "failed") s.status = "failed";
    else s.status = "done";
  }
  if (err.is_string() && s.status != "done") s.error = err.get<std::string>();
  s.task = task_summary_after(s, drive);
}

// One history end write and the terminal fields; the only writer of them.
void finish_session(Session& s, const std::optional<ai_history::TaskResult>& task_result) {
  // Copies the result under the lock, writes the history without it, then locks again to set the
  // end fields. final comes with them, and resume_figure_edit accepts a held session only once it
  // is set.
  ai_history::EndRecord end;
  std::string status;
  {
    std::lock_guard<std::mutex> g(s.mu);
    end.diff = s.diff;
    // Unknown outranks the flag: when the script could not be read, changed is false only for want
    // of knowledge.
    end.changed = s.change_unknown ? ai_history::CHANGE_UNKNOWN : s.changed ? 1 : 0;
    end.error = s.error;
    end.transcript = s.transcript;
    end.refresh = s.refresh;
    status = s.status;
  }
  end.task = task_result;
  std::optional<long long> rev;
  // If the history cannot be written, the revision stays empty and ai.done reports it as null; the
  // session is still settled, so the page does not wait forever.
  try {
    rev = ai_history::record_end(s.id, status, end);
  } catch (const std::exception& e) {
    log::warning(SESSION_LOG, "AI 会话 %s 的结束记录写不进历史库: %s", s.id, std::string(e.what()));
  }
  // A session that ended in any other way than cancelled records "finished" as the result of a
  // cancel. A failure to store this is dropped so that settling goes on.
  if (status != "cancelled") {
    try {
      ai_history::record_cancel_result(s.id, "finished");
    } catch (const std::exception&) {
    }
  }
  {
    std::lock_guard<std::mutex> g(s.mu);
    s.rev = rev;
    s.ended_ms = core::now_ms();
    s.final = true;
  }
  sessiontrace::settle_session(*s.trace, session_end(s));
}

// Takes the session's mutex, so callers must have released it. changed may be null for an unknown
// result, and error and task are present only when there is something to tell.
Json done_payload(const Session& s) {
  std::lock_guard<std::mutex> g(s.mu);
  Json p{{"session", s.id},
         {"status", s.status},
         {"changed", detail::changed_value(s)},
         {"diff", s.diff},
         {"script", s.script},
         {"refresh", s.refresh},
         {"rev", s.rev ? Json(*s.rev) : Json(nullptr)}};
  if (s.error) p["error"] = *s.error;
  if (s.task.is_object()) p["task"] = s.task;
  return p;
}

// A conversion's end, before ai.done: the grant closes and the candidate
// is kept (staged, held, kept for diagnostics) or removed, so that what the
// page reads after ai.done is settled.
void release_conversion(Session& s) {
  if (!s.conv) return;
  convertwrite::close(s.id);
  try {
    ai_convert::release(*s.conv);
  } catch (const std::exception& e) {
    log::warning(SESSION_LOG, "转换候选的收尾失败: %s", std::string(e.what()));
  }
}

// The session's thread; `rs` holds the first run's child, started by `run`.
void pump(SessionPtr sp, RunState& rs) {
  // sp is the thread's own share of the session, so this reference stays valid until the function
  // returns.
  Session& s = *sp;
  name_thread("ai-" + s.id);
  std::optional<ai_history::TaskResult> task_result;
  try {
    Json drive = nullptr;
    // Without a task core there is one run, read here directly. With one, the drive decides when
    // to wait for the child and when to ask for a correction, through callbacks that borrow s and
    // rs from this thread; the drive returns before either goes away.
    if (!s.task_run) {
      rs.last_code = consume(s, *rs.proc);
      rs.consumed = true;
    } else if (s.conv) {
      ai_convert::ConvertExecutor executor(
          s.agent, s.conv, [&] { wait_run(s, rs); }, [] { return Json{{"status", "skipped"}}; },
          [&](const std::string& note) { respawn_run(s, rs, note); },
          [&] {
            std::lock_guard<std::mutex> g(s.mu);
            return s.transcript;
          });
      drive = ai_tasks::drive_registered(s.task_run, executor);
    } else {
      ai_figure_edit::BridgeExecutor executor(
          s.agent, s.cand, [&] { wait_run(s, rs); },
          [&] { return refresh_outcome(s.on_changed, s.script, true); },
          [&](const std::string& note) { respawn_run(s, rs, note); });
      drive = ai_tasks::drive_registered(s.task_run, executor);
      // A drive may end before it has waited for the child. Its output is then read and the
      // process reaped here, so the exit code is known and no child is left behind.
      if (!rs.consumed && rs.proc) {
        rs.last_code = consume(s, *rs.proc);
        rs.consumed = true;
      }
    }
    std::optional<std::string> before = atomicio::try_read_file(s.snapshot);
    std::optional<std::string> after = atomicio::try_read_file(s.script_path);
    // Past the dependency path the result is the candidate's own bytes.
    if (s.cand && (s.cand->extras.contains("missing_dependency_check") ||
                   s.cand->extras.contains("dependency_validated_sha256"))) {
      // An edit that was not committed gets the base bytes on both sides, so it shows no change
      // and an empty diff; a committed one is compared with exactly the bytes written, even if the
      // script has moved on since.
      before = s.cand->base_bytes;
      after = s.cand->committed && s.cand->new_bytes ? *s.cand->new_bytes : s.cand->base_bytes;
    }
    // A script that cannot be read (its project folder moved away) is no
    // empty script: what the session left cannot be told, and neither a
    // diff nor the digest a revert checks against is recorded; the
    // snapshot stays, and the history settles the change once the script
    // can be read again.
    const bool unknown = !before || !after;
    bool changed = false;
    std::string diff;
    if (!unknown) {
      // The flag is taken from the same decoded text the diff is built from, so the two agree.
      changed = core::decode_utf8_lossy(*before) != core::decode_utf8_lossy(*after);
      if (changed)
        diff = core::unified_diff(core::decode_utf8_lossy(*before), core::decode_utf8_lossy(*after),
                                  s.script + " (修改前)", s.script + " (修改后)");
    } else {
      log::warning(SESSION_LOG, "AI 会话 %s 结束时读不到脚本 %s：改动未知，快照留着", s.id, s.script);
    }
    {
      std::lock_guard<std::mutex> g(s.mu);
      if (!unknown) s.after_sha256 = core::sha256_hex(*after);
      s.changed = changed;
      s.change_unknown = unknown;
      s.diff = diff;
    }
    if (!unknown) {
      try {
        Json side = detail::read_sidecar(s.id);
        // If the sidecar is gone it is not created anew; the digest then lives only in the
        // session.
        if (side.is_object()) {
          side["after_sha256"] = core::sha256_hex(*after);
          detail::write_sidecar(s.id, side);
        }
      } catch (const std::exception& e) {
        log::warning(SESSION_LOG, "AI 会话 %s 的快照说明写不进结果摘要: %s", s.id, std::string(e.what()));
      }
    }
    if (s.task_run) {
      task_result = task_result_of(drive);
      const bool committed = s.cand && s.cand->committed;
      const bool staged = s.conv && s.conv->ready;
      std::lock_guard<std::mutex> g(s.mu);
      // Without a commit the refresh is "skipped", as refresh_outcome gives that for an unchanged
      // script. A commit takes the result kept on the candidate, or "not_wired" when there is
      // none.
      settle_status_locked(s, drive, committed || staged);
      s.refresh = committed ? (s.cand->refresh.is_object() ? s.cand->refresh : Json{{"status", "not_wired"}})
                            : refresh_outcome(nullptr, s.script, false);
    } else {
      {
        std::lock_guard<std::mutex> g(s.mu);
        // Only a session still running takes its status from the exit code: 0 is done, any other
        // or no code is failed. A timeout, cancel or interruption set meanwhile stays.
        if (s.status == "running") s.status = rs.last_code && *rs.last_code == 0 ? "done" : "failed";
        if (s.status == "failed" && !s.error && !s.runner_error.empty()) s.error = s.runner_error;
      }
      // Called without the session's lock, as the handler may take its time or look at the
      // session.
      const Json refresh = refresh_outcome(s.on_changed, s.script, changed);
      std::lock_guard<std::mutex> g(s.mu);
      s.refresh = refresh;
    }
    sessiontrace::log_session_end(session_end(s), rs.last_code, s.agent == ai_agents::BUILTIN_ID, s.log_path);
    finish_session(s, task_result);
    release_conversion(s);
    publish(s, "ai.done", done_payload(s));
  } catch (...) {
    std::string what = "unknown";
    try {
      throw;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    // The child is killed first, so the wait in await_exit has an end. It is skipped when the
    // output was already consumed, because that child has been reaped.
    detail::terminate(s);
    if (rs.proc && !rs.consumed) {
      try {
        await_exit(s, *rs.proc);
      } catch (...) {
      }
    }
    {
      std::lock_guard<std::mutex> g(s.mu);
      s.status = "failed";
      s.changed = false;
      s.change_unknown = false;
      s.diff.clear();
      // A refresh that already has a result is kept; one still pending will not come any more and
      // is closed as skipped.
      if (!s.refresh.is_object() || core::json_str(s.refresh, "status") == "pending") s.refresh = Json{{"status", "skipped"}};
      s.error = what;
    }
    log::warning(SESSION_LOG, "AI 会话 %s 出错: %s", s.id, what);
    finish_session(s, task_result);
    release_conversion(s);
    publish(s, "ai.done", done_payload(s));
  }
  // A candidate waiting for a dependency decision stays on disk, as resume_figure_edit or
  // discard_held_figure_edit still needs its files.
  if (s.cand && s.cand->hold.is_null()) ai_figure_edit::remove_candidate(s.cand->dir);
  s.exited->set();
  {
    std::lock_guard<std::mutex> g(g_pumps_mu);
    --g_pumps;
  }
  g_pumps_cv.notify_all();
}

}  // namespace

// ------------------------------------------------------------ detail

namespace detail {

void ExitFlag::set() {
  {
    // Changed under the mutex, so a waiter cannot test the flag, miss the change and then sleep
    // through the notification.
    std::lock_guard<std::mutex> g(mu_);
    set_ = true;
  }
  cv_.notify_all();
}
void ExitFlag::clear() {
  std::lock_guard<std::mutex> g(mu_);
  set_ = false;
}
bool ExitFlag::is_set() const {
  std::lock_guard<std::mutex> g(mu_);
  return set_;
}
// Returns the flag's state: true at once if it is already set, false if the time ran out first.
bool ExitFlag::wait_for(double seconds) const {
  std::unique_lock<std::mutex> g(mu_);
  return cv_.wait_for(g, std::chrono::duration<double>(seconds), [this] { return set_; });
}

SessionPtr find(const std::string& sid) {
  std::lock_guard<std::mutex> g(g_table_mu);
  auto it = g_sessions.find(sid);
  return it == g_sessions.end() ? nullptr : it->second;
}

// Gives a copy, so callers can walk it and lock each session without holding the table. Sessions
// added later are not in it.
std::vector<SessionPtr> all() {
  std::lock_guard<std::mutex> g(g_table_mu);
  std::vector<SessionPtr> out;
  for (const auto& [_, s] : g_sessions) out.push_back(s);
  return out;
}

// Sends the stop signals and returns: it neither waits nor changes the status. Reaping the child
// and settling the session remain the work of the pump's thread. It takes the session's mutex, so
// the caller must not hold it.
void terminate(Session& s) {
  // A validation run or a dependency install of the candidate stops too.
  if (s.cand && s.cand->dep.cancel) s.cand->dep.cancel->store(true);
  std::lock_guard<std::mutex> g(s.mu);
  kill_group_locked(s);
}

// A missing file, broken JSON and JSON that is not an object all give null, so callers test
// is_object before they change and write it back.
Json read_sidecar(const std::string& sid) {
  const auto text = atomicio::try_read_file(snap_dir() / (sid + ".json"));
  if (!text) return nullptr;
  auto parsed = core::try_parse_json(*text);
  return parsed && parsed->is_object() ? *parsed : Json(nullptr);
}

void write_sidecar(const std::string& sid, const Json& sidecar) {
  atomicio::write_bytes(snap_dir() / (sid + ".json"), sidecar.dump(-1, ' ', false));
}

fs::path written_path(const std::string& sid) { return snap_dir() / (sid + ".written"); }

// The bytes are written before the digest that vouches for them. If the engine stops in between,
// the sidecar still has the old digest, and written_bytes finds a mismatch and returns nothing
// rather than bytes nobody recorded. A sidecar that is gone is an error for the caller to handle.
void note_written(const std::string& sid, const std::string& bytes) {
  Json side = read_sidecar(sid);
  if (!side.is_object()) throw std::runtime_error("AI 会话的快照说明不在了");
  atomicio::write_bytes(written_path(sid), bytes);
  side[WRITTEN_DIGEST_KEY] = core::sha256_hex(bytes);
  write_sidecar(sid, side);
}

// Returns the bytes the agent last wrote, or nothing when no write was recorded, the file is
// missing, or its digest differs from the one in the sidecar.
std::optional<std::string> written_bytes(const std::string& sid) {
  const std::string digest = core::json_str(read_sidecar(sid), WRITTEN_DIGEST_KEY);
  if (digest.empty()) return std::nullopt;
  auto bytes = atomicio::try_read_file(written_path(sid));
  if (!bytes || core::sha256_hex(*bytes) != digest) return std::nullopt;
  return bytes;
}

Json changed_value(const Session& s) { return s.change_unknown ? Json(nullptr) : Json(s.changed); }

}  // namespace detail

// ------------------------------------------------------------ public

fs::path snap_dir() { return config::data_path({"cache", "ai_snapshots"}); }

fs::path children_dir() { return config::data_path({"cache", "ai_children"}); }

// Works from the records spawn_child leaves on disk, because the session table is empty after a
// restart. Returns how many process groups were ended.
int end_left_agents() {
  const auto ended = core::end_stale_children(children_dir());
  for (long pid : ended) log::warning(SESSION_LOG, "结束了上一次运行留下的 AI 代理进程组 %s", std::to_string(pid));
  return static_cast<int>(ended.size());
}

void reset_spawn_mark() { t_spawn_mark = false; }
bool spawn_started() { return t_spawn_mark; }

// A script is busy while its session is running and also until the exit flag is set. After a
// timeout the status has already changed, but processes of the group may still be writing, so a
// new session must wait. Returns the id of the first session found.
std::optional<std::string> busy_session(const fs::path& script_path) {
  const std::string key = scriptlock::script_key(script_path);
  for (const auto& s : detail::all()) {
    bool counts;
    {
      std::lock_guard<std::mutex> g(s->mu);
      counts = s->status == "running";
    }
    counts = counts || !s->exited->is_set();
    if (counts && scriptlock::script_key(s->script_path) == key) return s->id;
  }
  return std::nullopt;
}

bool script_busy(const fs::path& script_path) { return busy_session(script_path).has_value(); }

int interrupt_all() {
  int n = 0;
  for (const auto& s : detail::all()) {
    {
      std::lock_guard<std::mutex> g(s->mu);
      if (s->status != "running") continue;
    }
    // The task core is asked first: if it refuses the cancel, the session is left to finish by
    // itself, with its child untouched and not counted in the result.
    if (s->task_run && !ai_tasks::cancel(s->task_run->task_id)) continue;
    detail::terminate(*s);
    {
      std::lock_guard<std::mutex> g(s->mu);
      s->status = "interrupted";
    }
    try {
      ai_history::update_status(s->id, "interrupted");
    } catch (const std::exception& e) {
      log::warning(SESSION_LOG, "AI 会话 %s 的中断写不进历史库: %s", s->id, std::string(e.what()));
    }
    ++n;
  }
  return n;
}

Json refresh_outcome(const ChangeHandler& on_changed, const std::string& script, bool changed) {
  // An unchanged script is tested before the missing handler, so it reads "skipped" whether or not
  // a handler exists. The handler's failure becomes a status with a code and is not thrown, as the
  // edit itself has already been made.
  if (!changed) return Json{{"status", "skipped"}};
  if (!on_changed) return Json{{"status", "not_wired"}};
  Json r;
  try {
    r = on_changed(script);
  } catch (const Error& e) {
    log::warning(SESSION_LOG, "AI 修改后的刷新失败: %s", e.code());
    return Json{{"status", "failed"}, {"code", e.code()}};
  } catch (const std::exception&) {
    log::warning(SESSION_LOG, "AI 修改后的刷新失败: %s", "refresh_failed");
    return Json{{"status", "failed"}, {"code", "refresh_failed"}};
  }
  // True when at least one of the named lists has an entry. With only assets.added holding one
  // file, assets_changed is true and registry_changed false; a missing group or a value that is no
  // list counts as unchanged.
  auto any = [&](const char* group, std::initializer_list<const char*> keys) {
    const Json& g = core::json_at(r, group);
    for (const char* k : keys) {
      const Json& l = core::json_at(g, k);
      if (l.is_array() && !l.empty()) return true;
    }
    return false;
  };
  const Json& published = core::json_at(r, "published");
  return Json{{"status", "ok"},
              {"registry_changed", any("registry", {"added_scripts", "removed_scripts", "changed_scripts"})},
              {"assets_changed", any("assets", {"added", "removed", "changed"})},
              {"published", published.is_array() ? published : Json::array()}};
}

// Looks in three places from the freshest to the oldest: the sessions of this process, the history
// rows, and the bare request records. A live session comes first, as its status may be newer than
// its row.
std::optional<Json> find_request(const std::string& project, const std::string& rid) {
  for (const auto& s : detail::all()) {
    if (s->client_request_id != rid || s->project != project) continue;
    std::lock_guard<std::mutex> g(s->mu);
    return Json{{"session", s->id}, {"status", s->status}, {"changed", detail::changed_value(*s)}, {"script", s->script}};
  }
  if (auto row = ai_history::find_by_request(project, rid))
    return Json{{"session", core::json_at(*row, "id")},
                {"status", core::json_at(*row, "status")},
                {"changed", core::json_bool(*row, "changed")},
                {"script", core::json_at(*row, "script")}};
  // The request record can still be there when the history row is gone. Answering from it keeps a
  // repeated request from starting a second session; a superseded request has no session and gives
  // an empty id.
  if (auto rec = ai_history::find_request_record(project, rid)) {
    const std::string sid = core::json_str(*rec, "session");
    if (sid == ai_history::SUPERSEDED)
      return Json{{"session", ""}, {"status", REQUEST_SUPERSEDED}, {"changed", false}, {"script", nullptr}};
    return Json{{"session", sid}, {"status", REQUEST_HISTORY_DELETED}, {"changed", false}, {"script", nullptr}};
  }
  return std::nullopt;
}

// ------------------------------------------------------------ held edits

namespace {

// The held figure-edit session of the project, or ai_candidate_unavailable.
SessionPtr held_session(const std::string& sid, const std::string& project) {
  auto s = detail::find(sid);
  // The project is compared as well as the id, so an id from one project cannot be used to act on
  // a candidate through another.
  if (!s || s->project != project || !s->cand) throw AgentError("ai_candidate_unavailable");
  return s;
}

// resume_figure_edit puts the id of the new session here, and it is erased when that session ends.
// While it stands, the candidate can be neither discarded nor resumed a second time.
bool resume_running(const ai_figure_edit::FigureCandidate& c) {
  return !core::json_str(c.extras, "resume_sid").empty();
}

}  // namespace

void discard_held_figure_edit(const std::string& sid, const std::string& project) {
  std::lock_guard<std::recursive_mutex> request_lock(g_request_lock);
  auto s = held_session(sid, project);
  auto& c = *s->cand;
  // The test and the clearing of the hold happen under one request lock, so a resume and a discard
  // cannot both win the same candidate.
  if (!c.hold.is_object() || resume_running(c)) throw AgentError("ai_candidate_unavailable");
  c.hold = nullptr;
  ai_figure_edit::remove_candidate(c.dir);
  log::info(SESSION_LOG, "AI 会话 %s 等待依赖决定的改图已丢弃", sid);
}

namespace {

// The dependency wait of a resumed edit: install or re-plan, validate the
// held candidate once more and check it as a check request would; the
// commit then takes only the bytes that passed.
void resume_wait(Session& s, const convertrunner::DepsHook& resolve) {
  auto& c = *s.cand;
  const Json card = c.hold;
  // The decision is taken off the candidate, with a copy in card. If the hold is an object again
  // after the validation, another decision is needed.
  c.hold = nullptr;
  // The digest noted when the missing dependency was found. The file on disk and the bytes to be
  // committed must both still match it.
  const std::string expected = core::json_str(core::json_at(c.extras, "missing_dependency_check"), "sha256");
  c.dep.runtime_modules.clear();
  const Json& modules = core::json_at(card, "runtime_modules");
  if (modules.is_array())
    for (const auto& m : modules)
      if (m.is_string()) c.dep.runtime_modules.push_back(m.get<std::string>());
  if (!c.hooks.runner || !c.dependency_validation) throw ai_tasks::TaskError("candidate_validation_failed");
  // A cancel that came before this point may not have reached the candidate's own stop flag, so it
  // is carried over before the long validation begins.
  if (s.task_run && s.task_run->cancelled()) c.dep.cancel->store(true);
  const Json result = ai_figure_edit::validate_with_deps(c, resolve);
  const std::string status = core::json_str(result, "status");
  if (s.task_run && s.task_run->cancelled()) {
    // The install finished although the user had cancelled. The edit is held again with a notice,
    // so that work is not lost; in other cases the function returns and leaves the cancel to the
    // core.
    if (status == c.dependency_installed_stopped) {
      Json late = card.is_object() ? card : Json::object();
      late["notice"] = "dependency_installed_late";
      c.hold = late;
      throw ai_tasks::NeedsInput("", "dependency_decision", late);
    }
    return;
  }
  if (c.hold.is_object()) throw ai_tasks::NeedsInput("", "dependency_decision", c.hold);
  if (status != "ok") {
    const std::string code = core::json_str(result, "code");
    throw ai_tasks::TaskError(code.empty() ? "candidate_validation_failed" : code);
  }
  struct stat st;
  const auto target = atomicio::try_read_file(c.target());
  // lstat does not follow links, so a symbolic link put in the file's place is refused even if it
  // leads to the same bytes. The source digest reported by the validation is compared only when
  // the runner asks for it.
  const bool same = ::lstat(c.target().c_str(), &st) == 0 && !S_ISLNK(st.st_mode) && target &&
                    core::sha256_hex(*target) == expected &&
                    (!c.hooks.runner->requires_source_identity || core::json_str(result, "source_sha256") == expected);
  if (!same) throw ai_tasks::TaskError("candidate_changed_since_validation");
  // The check is handed the validation result from above in place of a new run, so the figure
  // script is not run a second time for it.
  const auto [passed, _] = ai_figure_edit::agent_check(
      c, [&](ai_figure_edit::FigureCandidate&, const convertrunner::Runner&, std::vector<media::Image>*) { return result; });
  if (!passed || !c.new_bytes || core::sha256_hex(*c.new_bytes) != expected)
    throw ai_tasks::TaskError("candidate_validation_failed");
  c.extras["dependency_validated_sha256"] = expected;
}

// Clears this session's mark on the candidate and removes the candidate
// unless it is held again.
void release_resumed(Session& s) {
  std::lock_guard<std::recursive_mutex> request_lock(g_request_lock);
  auto& c = *s.cand;
  // Erases the mark only if it is this session's own, so the mark of a later resume stays.
  if (core::json_str(c.extras, "resume_sid") == s.id) c.extras.erase("resume_sid");
  if (c.hold.is_null()) ai_figure_edit::remove_candidate(c.dir);
}

void resume_pump(SessionPtr sp, convertrunner::DepsHook resolve) {
  Session& s = *sp;
  // Does the work of pump for a resumed edit, without a child process: the executor's wait is the
  // dependency validation, there is no correction callback, and the end is logged without an exit
  // code.
  name_thread("ai-resume-" + s.id);
  std::optional<ai_history::TaskResult> task_result;
  auto& c = *s.cand;
  try {
    ai_figure_edit::BridgeExecutor executor(s.agent, s.cand, [&] { resume_wait(s, resolve); },
                                            [&] { return refresh_outcome(s.on_changed, s.script, true); });
    const Json drive = ai_tasks::drive_registered(s.task_run, executor);
    // Without a commit nothing was written to the script, so the base digest set at the start
    // stays and there is no diff.
    if (c.committed && c.new_bytes) {
      const std::string before = core::decode_utf8_lossy(c.base_bytes), after = core::decode_utf8_lossy(*c.new_bytes);
      const std::string digest = core::sha256_hex(*c.new_bytes);
      {
        std::lock_guard<std::mutex> g(s.mu);
        s.after_sha256 = digest;
        s.changed = before != after;
        s.diff = s.changed ? core::unified_diff(before, after, s.script + " (修改前)", s.script + " (修改后)") : "";
      }
      try {
        Json side = detail::read_sidecar(s.id);
        if (side.is_object()) {
          side["after_sha256"] = digest;
          detail::write_sidecar(s.id, side);
        }
      } catch (const std::exception& e) {
        log::warning(SESSION_LOG, "AI 会话 %s 的快照说明写不进结果摘要: %s", s.id, std::string(e.what()));
      }
    }
    task_result = task_result_of(drive);
    const std::string outcome = core::json_str(drive, "outcome");
    {
      std::lock_guard<std::mutex> g(s.mu);
      // A status set meanwhile, such as "cancelled", would be kept by settle_status_locked. Put
      // back to "running", it is settled from the outcome "needs_input" and becomes "done", so the
      // card offering the finished install is reached.
      if (outcome == "needs_input" && core::json_str(c.hold, "notice") == "dependency_installed_late")
        s.status = "running";
      settle_status_locked(s, drive, c.committed);
      s.refresh = c.committed && c.refresh.is_object() ? c.refresh : Json{{"status", "skipped"}};
    }
    {
      // The mark goes before ai.done is published. A page that answers the event with a new
      // decision at once would otherwise be refused because a resume still seems to be running.
      std::lock_guard<std::recursive_mutex> request_lock(g_request_lock);
      if (core::json_str(c.extras, "resume_sid") == s.id) c.extras.erase("resume_sid");
    }
    sessiontrace::log_session_end(session_end(s), std::nullopt, false, s.log_path);
    finish_session(s, task_result);
    publish(s, "ai.done", done_payload(s));
  } catch (const std::exception& e) {
    {
      std::lock_guard<std::mutex> g(s.mu);
      // A commit made before the exception has changed the script, so it is reported as done and
      // changed; only without one did the resume fail.
      s.status = c.committed ? "done" : "failed";
      s.changed = c.committed;
      s.refresh = c.committed && c.refresh.is_object() ? c.refresh : Json{{"status", "skipped"}};
      s.error = "RuntimeError";
    }
    log::warning(SESSION_LOG, "AI 会话 %s 继续改图时出错: %s", s.id, std::string(e.what()));
    finish_session(s, task_result);
    publish(s, "ai.done", done_payload(s));
  }
  release_resumed(s);
  s.exited->set();
  {
    std::lock_guard<std::mutex> g(g_pumps_mu);
    --g_pumps;
  }
  g_pumps_cv.notify_all();
}

}  // namespace

// Starts a new session on the held session's candidate, with the held one as its parent. It checks
// that nothing has moved, writes its own snapshot and history row, marks the candidate and hands
// over to resume_pump. A decision sent twice returns the id of the session it already started.
std::string resume_figure_edit(const std::string& sid, const std::string& project, const ResumeArgs& a) {
  auto held = held_session(sid, project);
  auto s = std::make_shared<Session>();
  {
    scriptlock::ScriptGuard guard(held->script_path);
    std::lock_guard<std::recursive_mutex> request_lock(g_request_lock);
    // Looked up again, because waiting for the script guard may have taken long enough for the
    // table to change.
    if (detail::find(sid) != held) throw AgentError("ai_candidate_unavailable");
    {
      std::lock_guard<std::mutex> g(held->mu);
      if (!held->final) throw AgentError("ai_candidate_unavailable");
    }
    auto& c = *held->cand;
    // Maps each held session to the one that resumed it. If A was resumed as B, held again and
    // resumed as C, the map holds A to B and B to C, and asking for A once more returns B.
    const std::string already = core::json_str(core::json_at(c.extras, "resume_refs"), sid.c_str());
    if (!already.empty()) return already;
    if (!c.hold.is_object() || resume_running(c) || !held->task_run) throw AgentError("ai_candidate_unavailable");
    struct stat st;
    const auto target = atomicio::try_read_file(c.target());
    const auto script = atomicio::try_read_file(c.script_path);
    const std::string digest = core::json_str(core::json_at(c.extras, "missing_dependency_check"), "sha256");
    // The candidate must be a regular file with the bytes that were checked, and the script must
    // still hold the bytes the edit started from; otherwise the commit would overwrite the user's
    // later changes.
    bool unchanged = ::lstat(c.target().c_str(), &st) == 0 && S_ISREG(st.st_mode) && target &&
                     core::sha256_hex(*target) == digest && script && *script == c.base_bytes;
    if (unchanged) unchanged = ai_tasks::precommit_admits(ai_figure_edit::precommit(c));
    if (!unchanged) throw AgentError("ai_candidate_changed");
    if (auto busy = busy_session(c.script_path))
      throw AgentError("ai_script_busy", Json{{"script", c.script_rel}, {"session", *busy}});

    s->id = ai_history::new_session_id();
    s->agent = held->agent;
    s->model = held->model;
    s->effort = held->effort;
    s->context = held->context;
    s->prompt = held->prompt;
    s->script = held->script;
    s->script_path = held->script_path;
    s->project = held->project;
    s->endpoint_id = held->endpoint_id;
    s->on_event = a.on_event;
    s->on_changed = a.on_changed;
    s->started = wall_s();
    s->started_mono = mono_s();
    s->cand = held->cand;
    s->snapshot = snap_dir() / (s->id + "__" + s->script_path.filename().string());
    s->log_path = snap_dir() / (s->id + ".stderr.log");
    s->after_sha256 = c.base_sha256;
    core::makefolders::make(snap_dir());
    try {
      // Written from the candidate's base bytes, which were just compared with the script, so the
      // snapshot is what the script holds before this session.
      atomicio::write_bytes(s->snapshot, c.base_bytes);
      detail::write_sidecar(
          s->id, Json{{"id", s->id},
                      {"agent", s->agent},
                      {"script", s->script},
                      {"script_path", s->script_path.string()},
                      {"project", s->project},
                      {"snapshot", s->snapshot.string()},
                      {"after_sha256", c.base_sha256},
                      {"prompt", s->prompt},
                      {"started", s->started},
                      {"model", s->model ? Json(*s->model) : Json(nullptr)},
                      {"effort", s->effort ? Json(*s->effort) : Json(nullptr)}});
    } catch (...) {
      // The candidate is not passed, as it belongs to the held session and must survive a resume
      // that could not start.
      drop_attempt_files(s->id, s->snapshot, nullptr);
      throw;
    }
    ai_tasks::TaskEnvelope envelope = held->task_run->envelope;
    // The request id belongs to the session that first ran the edit; the resumed one is found
    // through resume_refs.
    envelope.client_request_id = std::nullopt;
    ensure_owner_loop();
    ai_history::StartRecord rec;
    rec.id = s->id;
    rec.provider = s->agent;
    rec.project = s->project;
    rec.prompt = s->prompt;
    context_fields(rec, s->context);
    rec.model = s->model;
    rec.effort = s->effort;
    rec.script = s->script;
    rec.snapshot_path = s->snapshot.string();
    rec.task_type = ai_figure_edit::TASK_TYPE;
    rec.phase = "executing";
    rec.parent_task_id = sid;
    rec.envelope = envelope.to_json(false);
    bool registered = false;
    try {
      registered = ai_history::record_start(rec).first;
      if (!registered) throw std::runtime_error("resume session id taken");
      s->task_run = ai_tasks::begin_registered(s->id, envelope);
    } catch (...) {
      // Only a row that this call wrote is closed as failed. If the id was already taken, the row
      // is someone else's.
      if (registered) {
        ai_history::EndRecord end;
        end.error = "resume_start_failed";
        try {
          ai_history::record_end(s->id, "failed", end);
        } catch (const std::exception&) {
        }
      }
      drop_attempt_files(s->id, s->snapshot, nullptr);
      // Throws the caught exception again to sort it: a busy script becomes the error callers
      // know, and others pass through unchanged.
      try {
        throw;
      } catch (const ai_history::ScriptBusy&) {
        throw AgentError("ai_script_busy", Json{{"script", s->script}});
      }
    }
    register_trace_vocabularies();
    s->trace = sessiontrace::open_session(s->id, std::nullopt, s->project, s->agent);
    s->task_run->trace = s->trace;
    s->task = Json{{"task_type", ai_figure_edit::TASK_TYPE}, {"outcome", nullptr}};
    // A new flag, because a cancel of the earlier session may have left the old one set, and the
    // validation would stop at once.
    c.dep.cancel = std::make_shared<std::atomic<bool>>(false);
    // Points the candidate's hook to the new session; otherwise the written bytes would be noted
    // under the held session's id.
    c.before_write = [sid = s->id](const std::string& bytes) { detail::note_written(sid, bytes); };
    c.extras["resume_sid"] = s->id;
    if (!c.extras["resume_refs"].is_object()) c.extras["resume_refs"] = Json::object();
    c.extras["resume_refs"][sid] = s->id;
    {
      std::lock_guard<std::mutex> g(g_table_mu);
      g_sessions[s->id] = s;
    }
    {
      std::lock_guard<std::mutex> g(g_pumps_mu);
      ++g_pumps;
    }
    try {
      // Creating a thread can fail when the system has none left. The handler then takes back the
      // count, the task registration and both marks on the candidate, so the held edit can be
      // resumed again later.
      std::thread([s, resolve = a.resolve] { resume_pump(s, resolve); }).detach();
    } catch (const std::exception&) {
      {
        std::lock_guard<std::mutex> g(g_pumps_mu);
        --g_pumps;
      }
      ai_tasks::discard_registered(s->id);
      c.extras.erase("resume_sid");
      c.extras["resume_refs"].erase(sid);
      {
        std::lock_guard<std::mutex> g(s->mu);
        s->status = "failed";
        s->changed = false;
        s->diff.clear();
        s->refresh = Json{{"status", "skipped"}};
        s->error = "resume_start_failed";
      }
      finish_session(*s, std::nullopt);
      s->exited->set();
      throw;
    }
  }
  // Called after the locks are released and when the session can already be found in the table.
  detail::execute_cancel_intent(s->id);
  return s->id;
}

EventSink project_events(const std::string& pj, const std::optional<std::string>& rid) {
  // Captures copies, because the handler is used by the session's threads long after the request
  // that made it has returned.
  return [pj, rid](const std::string& name, const Json& payload) {
    Json p = payload;
    p["pj"] = pj;
    if (rid) p["client_request_id"] = *rid;
    http::sse_publish(name, p);
  };
}

// Checks and network access come first, without locks. Under the script guard and the request lock
// it then admits the request, writes the snapshot, prepares the candidate and the command, records
// the start and spawns the child; a detached thread takes over from there. A failure before the
// history row removes this attempt's files, a later one closes the row as failed.
std::string run(const RunArgs& a) {
  const auto& adapter = require_agent(a.agent);
  const std::optional<std::string> endpoint_id = a.endpoint_id && !a.endpoint_id->empty() ? a.endpoint_id : std::nullopt;
  // The record is read once; a token refresh or an API root correction gives it anew.
  std::optional<ai_providers::Record> record = a.endpoint ? a.endpoint : ai_providers::resolve(a.agent, endpoint_id);
  try {
    require_usable(a.agent);
  } catch (const AgentError& e) {
    // A CLI agent without a login of its own may still run when the chosen endpoint supplies the
    // settings it needs; other refusals stand.
    const bool taken_over = e.code() == "ai_agent_needs_auth" && endpoint_id &&
                            ai_providers::spawn_overrides(a.agent, record, a.model, a.effort).any();
    if (!taken_over) throw;
  }
  // Outside the locks: a token refresh or an API root check may use the
  // network.
  std::optional<std::string> login_refusal;
  if (record) {
    if (record->auth == "oauth") {
      try {
        record = ai_oauth::ensure_fresh(*record);
      } catch (const ai_oauth::NeedsLogin&) {
        // Only remembered here and thrown after the look for an earlier request, so a repeated
        // request gets its existing session and not a login error.
        login_refusal = record->name();
      }
    } else {
      try {
        record = ai_providers::ensure_api_root(*record);
      } catch (const std::exception& e) {
        // A failed check does not stop the start; the record is used as it was read.
        log::warning(SESSION_LOG, "接口地址检查失败: %s", std::string(e.what()));
      }
    }
  }
  const bool task_core = adapter.attr.internal || ai_figure_edit::enabled() || a.convert.has_value();
  std::error_code ec;
  // The resolved path is stored as the session's project and compared as text later, so different
  // spellings of the same folder must come out equal.
  const fs::path project = fs::weakly_canonical(a.figures_dir, ec);
  const fs::path script_path = project / a.script;

  // A correction round works on the first conversion's candidate: a failed
  // start removes only this attempt's own files.
  const bool correction = a.convert && a.convert->resume;
  auto s = std::make_shared<Session>();
  {
    scriptlock::ScriptGuard guard(script_path);
    std::lock_guard<std::recursive_mutex> request_lock(g_request_lock);
    if (a.client_request_id) {
      // Looked up under the request lock, so two requests with the same id cannot both find
      // nothing and both start.
      if (auto hit = find_request(project.string(), *a.client_request_id)) {
        if (core::json_str(*hit, "status") == REQUEST_SUPERSEDED) throw AgentError("ai_request_superseded");
        throw DuplicateRequest(core::json_str(*hit, "session"));
      }
    }
    if (record && ai_providers::incompatibility(*record))
      throw AgentError("ai_endpoint_incompatible", param_of("endpoint", record->id));
    if (login_refusal) throw AgentError("ai_endpoint_needs_login", param_of("endpoint", *login_refusal));
    if (adapter.attr.internal && !ai_providers::spawn_overrides(a.agent, record, a.model, a.effort).any())
      throw AgentError("ai_agent_not_usable", param_of("agent", a.agent));
    if (!fs::is_regular_file(script_path, ec)) throw std::runtime_error("脚本不存在: " + script_path.string());
    if (auto busy = busy_session(script_path))
      throw AgentError("ai_script_busy", Json{{"script", a.script}, {"session", *busy}});

    s->id = ai_history::new_session_id();
    s->agent = a.agent;
    s->script = a.script;
    s->prompt = a.user_prompt;
    s->project = project.string();
    s->script_path = script_path;
    s->context = a.context.is_object() ? a.context : Json::object();
    s->model = a.model;
    s->effort = a.effort;
    s->endpoint_id = endpoint_id;
    s->client_request_id = a.client_request_id;
    s->endpoint = record;
    s->on_event = a.on_event;
    s->on_changed = a.on_changed;
    s->started = wall_s();
    s->started_mono = mono_s();
    s->snapshot = snap_dir() / (s->id + "__" + script_path.filename().string());
    s->log_path = snap_dir() / (s->id + ".stderr.log");

    core::makefolders::make(snap_dir());
    prune_snapshots();
    // Copied before the agent exists; the pump compares the script with this copy at the end.
    fs::copy_file(script_path, s->snapshot, fs::copy_options::overwrite_existing);
    fs::permissions(s->snapshot, fs::status(script_path).permissions());
    fs::last_write_time(s->snapshot, fs::last_write_time(script_path));
    Json side{{"id", s->id},          {"agent", s->agent},           {"script", s->script},
              {"script_path", script_path.string()}, {"project", s->project}, {"snapshot", s->snapshot.string()},
              {"prompt", s->prompt},  {"started", s->started},       {"model", a.model ? Json(*a.model) : Json(nullptr)},
              {"effort", a.effort ? Json(*a.effort) : Json(nullptr)}};
    if (a.convert) {
      side["kind"] = "convert";
      side["source_language"] = a.convert->source_language;
    }
    detail::write_sidecar(s->id, side);

    std::optional<ai_tasks::TaskEnvelope> envelope;
    try {
      if (correction) {
        ai_convert::ensure_registered();
        s->conv = a.convert->resume;
        s->conv->extras["write_tool"] = adapter.attr.convert_write_tool;
        s->callback_port = a.convert->callback_port;
        envelope = ai_convert::envelope_for(a.agent, s->project, *s->conv, a.user_prompt, a.client_request_id, true);
        const auto problems = ai_convert::adapter()->validate(*envelope);
        if (!problems.empty()) {
          std::string joined;
          for (const auto& p : problems) joined += (joined.empty() ? "" : ", ") + p;
          throw std::runtime_error("转换任务契约不合格: " + joined);
        }
        s->first_prompt = ai_convert::prompt_for(*s->conv) + "\n\n" + a.convert->note;
      } else if (a.convert) {
        ai_convert::ensure_registered();
        ai_convert::CreateArgs ca;
        ca.library = a.convert->library;
        ca.source_language = a.convert->source_language;
        // A path that leads out of the project is not taken over; the conversion then goes on
        // without an original.
        if (a.convert->original_rel && envpaths::contained_path(project, *a.convert->original_rel)) {
          ca.original_rel = a.convert->original_rel;
          ca.original_path = project / *a.convert->original_rel;
        }
        ca.reference_files = a.convert->reference_files;
        s->conv = ai_convert::create_candidate(s->id, script_path, project, a.script, ca);
        s->conv->runner = a.convert->runner;
        s->conv->dep.deps = a.convert->deps;
        s->conv->extras["ai"] = Json{{"agent", a.agent},
                                     {"model", a.model ? Json(*a.model) : Json(nullptr)},
                                     {"effort", a.effort ? Json(*a.effort) : Json(nullptr)},
                                     {"endpoint_id", endpoint_id ? Json(*endpoint_id) : Json(nullptr)}};
        s->conv->extras["write_tool"] = adapter.attr.convert_write_tool;
        s->callback_port = a.convert->callback_port;
        envelope = ai_convert::envelope_for(a.agent, s->project, *s->conv, a.user_prompt, a.client_request_id);
        const auto problems = ai_convert::adapter()->validate(*envelope);
        if (!problems.empty()) {
          std::string joined;
          for (const auto& p : problems) joined += (joined.empty() ? "" : ", ") + p;
          throw std::runtime_error("转换任务契约不合格: " + joined);
        }
        s->first_prompt = ai_convert::prompt_for(*s->conv);
      } else if (task_core) {
        ai_figure_edit::ensure_registered();
        s->cand = ai_figure_edit::create_candidate(s->id, script_path, project, a.script);
        s->cand->hooks = a.task_hooks;
        s->cand->dependency_validation = validation_run();
        s->cand->dependency_installed_stopped = ai_convert::STATUS_INSTALLED_STOPPED;
        s->cand->dep.cancel = std::make_shared<std::atomic<bool>>(false);
        // Captures the id and not the session: the session owns the candidate, so a shared pointer
        // stored in it would keep both alive forever.
        s->cand->before_write = [sid = s->id](const std::string& bytes) { detail::note_written(sid, bytes); };
        const std::string scope = core::json_str(s->context, "scope");
        // Any scope other than "element" or "axes" is treated as the whole figure, also a missing
        // one.
        s->cand->extras["target"] = Json{{"stem", core::json_at(s->context, "stem")},
                                         {"gid", core::json_at(s->context, "gid")},
                                         {"scope", scope == "element" || scope == "axes" ? scope : "figure"}};
        envelope = ai_figure_edit::envelope_for(a.agent, s->project, a.script, a.user_prompt, a.client_request_id,
                                                s->cand->base_sha256);
        ai_figure_edit::FigureEditAdapter check;
        const auto problems = check.validate(*envelope);
        if (!problems.empty()) {
          std::string joined;
          for (const auto& p : problems) joined += (joined.empty() ? "" : ", ") + p;
          throw std::runtime_error("改图任务契约不合格: " + joined);
        }
      }
      // With a candidate the agent works in the candidate's folder; only a plain edit runs in the
      // project itself.
      s->cwd = s->conv ? s->conv->dir : s->cand ? s->cand->dir : project;
      if (!s->conv) {
        std::error_code e2;
        s->first_prompt = ai_prompt_pack::figure_edit_prompt(
            ai_prompt_pack::default_pack(), s->cand ? s->cand->target_name() : a.script, a.user_prompt, s->context,
            fs::exists(project / ai_figure_edit::SHARED_STYLE, e2));
        if (s->cand) s->first_prompt += "\n\n" + ai_figure_edit::prompt_note(*s->cand);
      }
      // Comes after the prompt, the folder and the candidate are set, as the command is built from
      // them.
      s->spec = build_command(*s);
      if (s->conv && adapter.attr.convert_write_tool) {
        // The token travels only in the child's environment.
        // The record arrives on the callback route's thread; the session's
        // own thread moves it onto the candidate when a run has ended.
        const std::weak_ptr<Session> weak = s;
        // Placed before spawn_env, which builds the child's environment from this map; a token
        // added later would not reach the agent.
        s->spec.env["QUORVEL_CONVERT_TOKEN"] =
            convertwrite::open_grant(s->id, s->conv->target(), [weak](const Json& record) {
              // The grant holds the session weakly, so it does not keep a finished one alive, and
              // a record that comes after the session is gone is dropped.
              if (auto live = weak.lock()) {
                std::lock_guard<std::mutex> g(live->mu);
                live->target_tool = record;
              }
            });
      }
      log_command(*s);
      std::optional<std::string> exe;
      if (!s->spec.argv.empty()) exe = s->spec.argv[0];
      s->env = ai_agents::spawn_env(exe, s->spec.env);
    } catch (...) {
      drop_attempt_files(s->id, s->snapshot, s->cand, correction ? nullptr : s->conv);
      throw;
    }
    ensure_owner_loop();

    ai_history::StartRecord rec;
    rec.id = s->id;
    rec.provider = a.agent;
    rec.project = s->project;
    rec.prompt = a.user_prompt;
    context_fields(rec, s->context);
    rec.model = a.model;
    rec.effort = a.effort;
    rec.script = a.script;
    rec.snapshot_path = s->snapshot.string();
    rec.client_request_id = a.client_request_id;
    if (envelope) {
      rec.task_type = s->conv ? ai_convert::TASK_TYPE : ai_figure_edit::TASK_TYPE;
      rec.phase = "executing";
      rec.envelope = envelope->to_json(false);
      rec.parent_task_id = envelope->parent_task_id;
    }
    std::pair<bool, std::string> started;
    try {
      started = ai_history::record_start(rec);
    } catch (const ai_history::ScriptBusy&) {
      drop_attempt_files(s->id, s->snapshot, s->cand, correction ? nullptr : s->conv);
      throw AgentError("ai_script_busy", Json{{"script", a.script}});
    } catch (...) {
      drop_attempt_files(s->id, s->snapshot, s->cand, correction ? nullptr : s->conv);
      throw;
    }
    // The history has the last word on duplicates: when it refuses the row, it names the session
    // that already has this request, or says that the request was superseded.
    if (!started.first) {
      drop_attempt_files(s->id, s->snapshot, s->cand, correction ? nullptr : s->conv);
      if (started.second == ai_history::SUPERSEDED) throw AgentError("ai_request_superseded");
      throw DuplicateRequest(started.second);
    }

    register_trace_vocabularies();
    s->trace = sessiontrace::open_session(s->id, a.client_request_id, s->project, a.agent);
    // On the heap because the detached thread outlives this call. The failure path below deletes
    // it; once the thread runs, its unique_ptr owns it.
    RunState* first = new RunState();
    try {
      if (envelope) {
        s->task_run = ai_tasks::begin_registered(s->id, *envelope);
        s->task_run->trace = s->trace;
      }
      spawn_child(*s, first->proc, first->holder);
      t_spawn_mark = true;
    } catch (const std::exception& e) {
      delete first;
      sessiontrace::note_spawn_failure(*s->trace);
      if (s->task_run) ai_tasks::discard_registered(s->id);
      ai_history::EndRecord end;
      end.error = e.what();
      try {
        // The row exists by now, so it is closed as failed with the reason. Of this attempt's
        // files only the candidates are removed below; the snapshot and its sidecar stay.
        ai_history::record_end(s->id, "failed", end);
        ai_history::record_cancel_result(s->id, "failed");
      } catch (const std::exception&) {
      }
      if (s->cand) ai_figure_edit::remove_candidate(s->cand->dir);
      if (s->conv) {
        convertwrite::close(s->id);
        if (!correction) ai_convert::remove_dir(s->conv->dir);
      }
      throw;
    }
    // Set before the session enters the table, while no other request can find it yet, hence
    // without the lock.
    if (s->cand) s->task = Json{{"task_type", ai_figure_edit::TASK_TYPE}, {"outcome", nullptr}};
    if (s->conv) s->task = Json{{"task_type", ai_convert::TASK_TYPE}, {"outcome", nullptr}};
    {
      std::lock_guard<std::mutex> g(g_table_mu);
      g_sessions[s->id] = s;
    }
    {
      std::lock_guard<std::mutex> g(g_pumps_mu);
      ++g_pumps;
    }
    std::thread([s, first] {
      std::unique_ptr<RunState> owned(first);
      pump(s, *owned);
    }).detach();
  }
  detail::execute_cancel_intent(s->id);
  return s->id;
}

// Returns true once no pump is left and false if the time runs out first; with a timeout of 0 it
// merely tells the present state. It starts no cancel itself.
bool wait_for_sessions(double timeout_s) {
  std::unique_lock<std::mutex> g(g_pumps_mu);
  return g_pumps_cv.wait_for(g, std::chrono::duration<double>(timeout_s), [] { return g_pumps == 0; });
}

}  // namespace quorvel::ai_bridge
