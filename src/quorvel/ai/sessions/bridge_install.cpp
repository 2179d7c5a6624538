// Installs and sign-ins of the coding-agent programs (see bridge.h).
#include "core/log.h"
#include "core/strutil.h"
#include "quorvel/ai/agents/agenterror.h"
#include "quorvel/ai/agents/managedcli.h"
#include "quorvel/ai/sessions/bridge.h"
#include "quorvel/base/logsafe.h"
#include "quorvel/base/netpolicy.h"

#include <cxxabi.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <typeinfo>

namespace quorvel::ai_bridge {

namespace {

using agenterror::AgentError;
constexpr const char* INSTALL_LOGGER = "quorvel.ai_bridge";
// Counted in code points, not bytes; tail_chars does the cutting.
constexpr size_t INSTALL_LOG_CHARS = 4000;
constexpr double LOGIN_TIMEOUT_GRACE_S = 5.0;

// Threads of this file: counted so tests can wait for them.
struct Threads {
  std::mutex m;
  std::condition_variable done;
  int running = 0;
};
// Allocated once and not destroyed, because the detached threads may still touch the mutex and the
// counter while the process is exiting. installs() and logins() do the same.
Threads& threads() {
  static Threads* t = new Threads;
  return *t;
}

// Runs the body on a detached thread. The count goes up in the caller, before the thread exists,
// so a wait that begins right after this returns cannot see zero while the body is still to run.
template <class F>
void run_thread(const std::string& name, F&& body) {
  {
    std::lock_guard<std::mutex> g(threads().m);
    ++threads().running;
  }
  std::thread([name, body = std::forward<F>(body)]() mutable {
    // Linux takes at most 15 characters plus the terminating null and refuses a longer name, hence
    // the cut: "ai-install-codex" shows up as "ai-install-code".
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    try {
      // An exception leaving a thread function would end the whole process, so it is dropped here.
      // A body that has a state to close must catch its own exceptions first.
      body();
    } catch (...) {
    }
    std::lock_guard<std::mutex> g(threads().m);
    --threads().running;
    threads().done.notify_all();
  }).detach();
}

// Gives the dynamic type of the exception, as typeid looks through the base reference. When
// demangling fails the mangled name is used; the buffer comes from malloc, so it goes back with
// free, which accepts null.
std::string type_name(const std::exception& e) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
  std::string out = status == 0 && demangled ? demangled : typeid(e).name();
  std::free(demangled);
  return out;
}

// ------------------------------------------------------------ install jobs

struct Job {
  std::string status;  // running, done, error
  double started = 0;
  std::optional<std::string> code;
  std::optional<std::string> log;
  std::optional<double> progress;
  std::optional<std::string> phase;
  std::optional<std::string> via;
};

// One entry per agent, holding its latest install. Entries are replaced by the next start and not
// erased, so a finished result stays readable until then.
struct Installs {
  std::mutex lock;
  std::map<std::string, Job> jobs;
};
Installs& installs() {
  static Installs* i = new Installs;
  return *i;
}

// An optional field without a value is left out of the object instead of being written as null.
Json job_json(const Job& j) {
  Json out = {{"status", j.status}};
  if (j.code) out["code"] = *j.code;
  if (j.log) out["log"] = *j.log;
  if (j.progress) out["progress"] = *j.progress;
  if (j.phase) out["phase"] = *j.phase;
  if (j.via) out["via"] = *j.via;
  return out;
}

// Closes the agent's job. The code is overwritten even with nothing, while the log and the
// progress change only when given, so a failed managed install keeps the progress it had reached.
// The phase and via stay as they were.
void finish_job(const std::string& agent, const std::string& status, const std::optional<std::string>& code,
                const std::optional<std::string>& log_text = std::nullopt, std::optional<double> progress = std::nullopt) {
  {
    std::lock_guard<std::mutex> g(installs().lock);
    Job& j = installs().jobs[agent];
    j.status = status;
    j.code = code;
    if (log_text) j.log = log_text;
    if (progress) j.progress = progress;
  }
  // The install's end shows in the next capabilities read.
  invalidate_capabilities();
  static const std::array<std::string_view, 2> agents = {"codex", "claude"};
  // A managed install can end with a code from managedcli, so the list of known codes joins both
  // sets.
  std::vector<std::string_view> codes(INSTALL_ERRORS.begin(), INSTALL_ERRORS.end());
  codes.insert(codes.end(), managedcli::ERROR_CODES.begin(), managedcli::ERROR_CODES.end());
  log::info(INSTALL_LOGGER, "CLI 安装结束: agent=%s status=%s code=%s", logsafe::known(agent, agents),
            logsafe::known(status, {"done", "error"}), logsafe::known(code.value_or("none"), std::span(codes)));
}

// The install counts only when a fresh probe finds the agent.
bool probe_installed(const std::string& agent) {
  invalidate_capabilities();
  return core::json_bool(agent_caps(agent), "installed");
}

// A phase's share of the whole progress bar, both values as fractions of 1.
struct Span {
  double start, width;
};
// Each start is the sum of the widths before it and the widths add up to 1 (0.80 + 0.06 + 0.09 +
// 0.05), so changing one means shifting those after it. A phase with another name is spread over
// the whole bar.
Span span_of(std::string_view phase) {
  if (phase == "download") return {0.0, 0.80};
  if (phase == "verify") return {0.80, 0.06};
  if (phase == "extract") return {0.86, 0.09};
  if (phase == "probe") return {0.95, 0.05};
  return {0.0, 1.0};
}

// Runs on the install thread: provision reports through the callback, and each way out goes
// through finish_job, which is what takes the job out of "running".
void managed_job(const std::string& agent) {
  auto progress = [agent](std::string_view phase, long long done, long long total) {
    // With no known total the bar stands at the start of the phase. A count beyond the total is
    // held at 1, so a phase cannot run into the next one's share.
    double fraction = total > 0 ? std::clamp(static_cast<double>(done) / static_cast<double>(total), 0.0, 1.0) : 0.0;
    const Span s = span_of(phase);
    std::lock_guard<std::mutex> g(installs().lock);
    Job& j = installs().jobs[agent];
    j.phase = std::string(phase);
    // Half of "verify" gives 0.80 + 0.06 * 0.5 = 0.83; a quarter of "download" gives 0.80 * 0.25 =
    // 0.2.
    const double next = core::round_places(s.start + s.width * fraction, 4);
    // The bar does not move back: if a download begins again after 0.83 was reached, its 0.4 is
    // ignored and 0.83 stays.
    j.progress = std::max(j.progress.value_or(0.0), next);
  };
  try {
    managedcli::provision(agent, std::nullopt, nullptr, progress);
  } catch (const managedcli::ManagedCliError& e) {
    finish_job(agent, "error", e.code());
    invalidate_capabilities();
    return;
  } catch (const std::exception& e) {
    // For an unexpected exception only its type name goes into the job's log, not its message.
    finish_job(agent, "error", "spawn_failed", type_name(e));
    invalidate_capabilities();
    return;
  }
  // Success sets the bar to 1.0 itself, without relying on the last progress call having reached
  // the end.
  if (probe_installed(agent)) finish_job(agent, "done", std::nullopt, std::nullopt, 1.0);
  else finish_job(agent, "error", "installed_but_not_found");
}

// Keeps the end of the text and cuts between code points, so a multi-byte character is not split.
std::string tail_chars(const std::string& text, size_t n) {
  const size_t count = core::utf8_code_points(text);
  if (count <= n) return text;
  return core::utf8_suffix(text, n);
}

void npm_job(const std::string& agent, const std::string& npm, const std::string& package) {
  core::SpawnOptions o;
  o.argv = {npm, "install", "-g", package};
  o.env = ai_agents::spawn_env(npm);
  // npm gets no input to wait for: a question it asks reads end of file instead of holding the job
  // until the timeout.
  o.stdin_mode = core::Stdio::Null;
  auto r = core::run_process(o, std::chrono::seconds(INSTALL_TIMEOUT_S));
  // The order of the checks matters: the exit status says something about npm only once it has
  // started and was not stopped by the time limit.
  if (!r.started) {
    finish_job(agent, "error", "spawn_failed", r.start_error);
    return;
  }
  if (r.timed_out) {
    finish_job(agent, "error", "timeout", "npm install timed out after " + std::to_string(INSTALL_TIMEOUT_S) + "s");
    return;
  }
  // Standard error is put after standard output, so when the text is too long the cut falls on the
  // output first. Decoding is lossy because a program's output need not be valid UTF-8.
  const std::string joined(core::py_strip(core::decode_utf8_lossy(r.out) + "\n" + core::decode_utf8_lossy(r.err)));
  const std::string log_text = tail_chars(joined, INSTALL_LOG_CHARS);
  if (r.status != 0) {
    finish_job(agent, "error", "npm_failed", log_text);
    return;
  }
  if (probe_installed(agent)) finish_job(agent, "done", std::nullopt, log_text);
  else finish_job(agent, "error", "installed_but_not_found", log_text);
}

// ------------------------------------------------------------ sign-ins

struct Login {
  std::shared_ptr<core::Process> proc;
  double started = 0;
  std::optional<std::string> auth_url;
};

struct Logins {
  std::mutex lock;
  std::map<std::string, Login> regs;
};
Logins& logins() {
  static Logins* l = new Logins;
  return *l;
}

// Null counts as not running.
bool running(const std::shared_ptr<core::Process>& p) { return p && !p->poll(); }

// Asks the process tree to end, waits up to the grace time and kills it if it is still there. A
// grace of 5.0 becomes 5000 ms; parts of a millisecond are dropped.
void end_login_proc(const std::shared_ptr<core::Process>& p, double grace_s) {
  if (!p || p->poll()) return;
  p->signal_tree(SIGTERM);
  if (!p->wait_for(std::chrono::milliseconds(static_cast<long long>(grace_s * 1000)))) p->kill_tree();
}

// A word made only of the listed characters stays bare; anything else, the empty string included,
// goes into single quotes. A single quote inside closes the quoting, is added in double quotes and
// opens it again: it's becomes 'it'"'"'s'.
std::string shell_quote(const std::string& s) {
  if (!s.empty() && s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789@%+=:,./-_") ==
                        std::string::npos)
    return s;
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\"'\"'";
    else out.push_back(c);
  }
  return out + "'";
}

std::string quoted_argv(const std::vector<std::string>& argv) {
  std::vector<std::string> q;
  for (const auto& a : argv) q.push_back(shell_quote(a));
  return core::join(q, " ");
}

// The argv holds the resolved program and is what runs; display is the short form for the page,
// with the plain command name and the same suffix.
struct LoginCommand {
  ai_agents::LoginSpec spec;
  std::vector<std::string> argv;
  core::Environment env;
  std::string display;
};

// Throws when the agent has no sign-in or its program is not found, so a caller that gets a result
// has a non-empty argv.
LoginCommand login_command(const ai_agents::AgentDefinition& adapter) {
  auto spec = adapter.login_spec();
  if (!spec) throw AgentError("ai_agent_login_unsupported", agent_param(adapter.id()));
  auto res = ai_agents::resolve(adapter);
  if (!res.argv || res.argv->empty()) throw AgentError("ai_agent_not_installed", agent_param(adapter.id()));
  LoginCommand c;
  c.spec = *spec;
  c.argv = *res.argv;
  c.argv.insert(c.argv.end(), spec->argv_suffix.begin(), spec->argv_suffix.end());
  c.env = ai_agents::spawn_env(res.path);
  std::vector<std::string> shown = {adapter.attr.command_names.empty() ? adapter.id() : adapter.attr.command_names[0]};
  shown.insert(shown.end(), spec->argv_suffix.begin(), spec->argv_suffix.end());
  c.display = core::join(shown, " ");
  return c;
}

// The terminal found on the child's PATH, or nothing.
std::optional<std::pair<std::string, std::string>> find_terminal(const core::Environment& env) {
  // The search uses the PATH the child will get, not this process's own. The first program in the
  // order of LINUX_TERMINALS wins.
  auto path = env.find("PATH");
  for (const auto& t : LINUX_TERMINALS) {
    std::string found = core::which(t.program, path == env.end() ? std::nullopt : std::optional<std::string>(path->second));
    if (!found.empty()) return std::make_pair(found, std::string(t.argument));
  }
  return std::nullopt;
}

}  // namespace

// The terminal inherits the child environment (configuration folders,
// proxies, trust) through its own environment: no value is written into an
// argument list. Its process is reaped by a thread of its own.
bool open_in_terminal(const std::vector<std::string>& argv, const core::Environment& env) {
  auto term = find_terminal(env);
  // False means only that no terminal was found; a terminal that fails to start throws instead,
  // and start_login tells the two apart.
  if (!term) return false;
  core::SpawnOptions o;
  // The command becomes one quoted script for sh. The read after it keeps the window open until
  // Enter is pressed, so the outcome can still be seen when the program has ended.
  o.argv = {term->first, term->second, "sh", "-c", quoted_argv(argv) + "\nprintf '\\n'; read -r _\n"};
  o.env = env;
  o.stdin_mode = core::Stdio::Null;
  o.stdout_mode = core::Stdio::Null;
  o.stderr_mode = core::Stdio::Null;
  o.new_session = true;
  auto proc = std::make_shared<core::Process>(core::Process::spawn(o));
  run_thread("ai-term-reaper", [proc] { proc->wait(); });
  return true;
}

namespace {

// Looks for the sign-in address in the output and stores it for login_status. Owns fd and closes
// it when the output ends.
void watch_output(const std::string& agent, std::shared_ptr<core::Process> proc, int fd,
                  std::vector<std::string> hosts) {
  core::LineReader reader(fd, LOGIN_LINE_MAX);
  size_t total = 0;
  bool found = false;
  std::string line;
  while (true) {
    auto st = reader.read_line(line, std::chrono::milliseconds(-1));
    if (st == core::LineReader::Status::Eof || st == core::LineReader::Status::Error) break;
    if (st == core::LineReader::Status::TooLong) continue;
    // Reading goes on after the address is found or the cap is reached: a pipe nobody empties
    // fills up and would block the program in its next write.
    if (found || total >= LOGIN_OUTPUT_CAP) continue;
    // The added one stands for the line break, so empty lines count towards the cap too. The line
    // that crosses the cap is no longer searched.
    total += line.size() + 1;
    if (total > LOGIN_OUTPUT_CAP) continue;
    auto url = extract_auth_url(line, hosts);
    if (!url) continue;
    found = true;
    std::lock_guard<std::mutex> g(logins().lock);
    auto it = logins().regs.find(agent);
    // The agent may have been signed in anew or the entry cleared meanwhile; the address belongs
    // only to the process it was read from.
    if (it != logins().regs.end() && it->second.proc == proc) it->second.auth_url = url;
  }
  ::close(fd);
}

}  // namespace

// ------------------------------------------------------------ npm

std::optional<std::string> find_npm() {
  std::string on_path = core::which("npm");
  if (!on_path.empty()) return on_path;
  std::vector<std::string> dirs;
  for (const auto& d : ai_agents::search_dirs("npm")) {
    std::error_code ec;
    if (std::filesystem::is_directory(d, ec)) dirs.push_back(d);
  }
  if (dirs.empty()) return std::nullopt;
  std::string found = core::which("npm", core::join(dirs, ":"));
  if (found.empty()) return std::nullopt;
  return found;
}

// ------------------------------------------------------------ install

Json start_install(std::string_view agent_in) {
  const auto& adapter = require_agent(agent_in);
  if (!adapter.attr.install_spec) throw AgentError("ai_agent_install_unsupported", agent_param(agent_in));
  const std::string agent = adapter.id();
  const std::string package = adapter.attr.install_spec->package;
  // Held until the return, so two starts at once cannot both find no running job. The new thread's
  // first progress or finish waits for it too, and so cannot come before the entry is stored.
  std::lock_guard<std::mutex> g(installs().lock);
  auto it = installs().jobs.find(agent);
  // A second start during an install gets the state of the one under way. A finished or failed job
  // is replaced by a fresh one, so none of its old code, log or progress remains.
  if (it != installs().jobs.end() && it->second.status == "running") return job_json(it->second);
  Job j;
  j.started = core::now_seconds();
  // The managed install goes first; npm is looked for only when the agent has none on offer.
  if (managedcli::offered(agent)) {
    j.status = "running";
    j.via = "managed";
    j.phase = "download";
    j.progress = 0.0;
    installs().jobs[agent] = j;
    run_thread("ai-install-" + agent, [agent] { managed_job(agent); });
    return job_json(j);
  }
  auto npm = find_npm();
  if (!npm) {
    j.status = "error";
    // The failure is stored as well as returned, so install_status gives the same answer
    // afterwards.
    j.code = "npm_missing";
    installs().jobs[agent] = j;
    return job_json(j);
  }
  j.status = "running";
  installs().jobs[agent] = j;
  const std::string npm_path = *npm;
  run_thread("ai-install-" + agent, [agent, npm_path, package] {
    try {
      npm_job(agent, npm_path, package);
    } catch (const std::exception& e) {
      // Without this, run_thread would swallow the exception and the job would stay "running",
      // which also turns away later starts for this agent.
      finish_job(agent, "error", "spawn_failed", std::string(e.what()));
    }
  });
  return job_json(j);
}

// The name is not checked against the known agents: one without a job, even an unknown one, is
// "idle".
Json install_status(std::string_view agent) {
  std::lock_guard<std::mutex> g(installs().lock);
  auto it = installs().jobs.find(std::string(agent));
  if (it == installs().jobs.end()) return Json{{"status", "idle"}};
  return job_json(it->second);
}

// ------------------------------------------------------------ sign-in

Json start_login(std::string_view agent_in) {
  const auto& adapter = require_agent(agent_in);
  const std::string agent = adapter.id();
  LoginCommand cmd = login_command(adapter);
  // A terminal sign-in is not registered: login_status does not report it and stop_logins does not
  // end it. "started" says that the window was opened, not that the sign-in succeeded.
  if (cmd.spec.mode == "terminal") {
    bool opened = false;
    try {
      opened = open_in_terminal(cmd.argv, cmd.env);
    } catch (const std::exception& e) {
      log::warning(INSTALL_LOGGER, "登录终端打不开: %s", std::string(e.what()));
      throw AgentError("ai_agent_login_failed", agent_param(agent));
    }
    if (!opened)
      return Json{{"started", false},
                  {"mode", "terminal"},
                  {"reason", "terminal_unavailable"},
                  {"command", manual_command(cmd.argv, cmd.env)}};
    return Json{{"started", true}, {"mode", "terminal"}, {"command", cmd.display}};
  }
  // Covers the check, the spawn and the registration, so one agent cannot get two sign-ins from
  // simultaneous calls. The threads started below wait for it before they touch the registration.
  std::lock_guard<std::mutex> g(logins().lock);
  auto it = logins().regs.find(agent);
  // An entry whose process has ended but which its thread has not erased yet does not block a new
  // sign-in; it is overwritten.
  if (it != logins().regs.end() && running(it->second.proc))
    return Json{{"started", false}, {"mode", cmd.spec.mode}, {"already_running", true}};
  // The output is piped only when there are hosts to look for, as only then does a thread read it.
  // Otherwise it is discarded.
  const bool watch = !cmd.spec.url_hosts.empty();
  core::SpawnOptions o;
  o.argv = cmd.argv;
  o.env = cmd.env;
  o.stdin_mode = core::Stdio::Null;
  o.stdout_mode = watch ? core::Stdio::Pipe : core::Stdio::Null;
  o.stderr_mode = watch ? core::Stdio::Pipe : core::Stdio::Null;
  // Both streams share one pipe, so a single reader finds the address whichever stream it is
  // printed on.
  o.stderr_to_stdout = watch;
  // The program's sign-in ends with the engine, its children too.
  o.contain_descendants = true;
  std::shared_ptr<core::Process> proc;
  try {
    proc = std::make_shared<core::Process>(core::Process::spawn(o));
  } catch (const std::exception& e) {
    log::warning(INSTALL_LOGGER, "登录命令启动失败: %s", std::string(e.what()));
    throw AgentError("ai_agent_login_failed", agent_param(agent));
  }
  Login reg;
  reg.proc = proc;
  reg.started = core::now_seconds();
  logins().regs[agent] = reg;
  if (watch) {
    // The descriptor passes to watch_output, which closes it.
    const int fd = proc->release_stdout();
    run_thread("ai-login-out-" + agent, [agent, proc, fd, hosts = cmd.spec.url_hosts] { watch_output(agent, proc, fd, hosts); });
  }
  // Follows the process to its end or to the time limit, whichever comes first, then removes the
  // registration and lets the next capabilities read see the new sign-in state.
  run_thread("ai-login-" + agent, [agent, proc] {
    auto status = proc->wait_for(std::chrono::seconds(LOGIN_TIMEOUT_S));
    if (!status) {
      end_login_proc(proc, LOGIN_TIMEOUT_GRACE_S);
      status = proc->status();
    }
    log::info(INSTALL_LOGGER, "CLI 登录进程结束: agent=%s exit=%d", logsafe::known(agent, {"codex", "claude"}), status.value_or(-1));
    {
      std::lock_guard<std::mutex> g(logins().lock);
      auto it = logins().regs.find(agent);
      // Erases only its own entry: stop_logins may have cleared it, or a new sign-in replaced it.
      if (it != logins().regs.end() && it->second.proc == proc) logins().regs.erase(it);
    }
    invalidate_capabilities();
  });
  return Json{{"started", true}, {"mode", cmd.spec.mode}};
}

Json login_status(std::string_view agent_in) {
  const auto& adapter = require_agent(agent_in);
  std::lock_guard<std::mutex> g(logins().lock);
  auto it = logins().regs.find(adapter.id());
  // The process is asked as well, since an entry outlives its process for a moment until the
  // following thread erases it.
  if (it == logins().regs.end() || !running(it->second.proc)) return Json{{"status", "idle"}};
  Json out = {{"status", "running"}};
  if (it->second.auth_url) out["auth_url"] = *it->second.auth_url;
  return out;
}

// Ends the running sign-ins one after another and returns how many there were. The wait can reach
// grace_s for each of them.
int stop_logins(double grace_s) {
  std::vector<std::shared_ptr<core::Process>> procs;
  {
    std::lock_guard<std::mutex> g(logins().lock);
    for (auto& [agent, reg] : logins().regs)
      if (running(reg.proc)) procs.push_back(reg.proc);
    // The processes are ended after the lock is released: the wait may be long, and the sign-in
    // threads and login_status need the same lock.
    logins().regs.clear();
  }
  for (auto& p : procs) end_login_proc(p, grace_s);
  return static_cast<int>(procs.size());
}

// ------------------------------------------------------------ helpers

std::optional<std::string> extract_auth_url(std::string_view line_in, const std::vector<std::string>& hosts) {
  // ANSI control sequences: ESC [ digits ; ? then a letter.
  std::string line;
  // Drops colour and similar sequences so they do not become part of the address: ESC[1m before it
  // and ESC[0m after it both vanish. An incomplete sequence stays in the text, where its ESC ends
  // an address like other control characters.
  for (size_t i = 0; i < line_in.size(); ++i) {
    if (line_in[i] == '\x1b' && i + 1 < line_in.size() && line_in[i + 1] == '[') {
      size_t j = i + 2;
      while (j < line_in.size() && ((line_in[j] >= '0' && line_in[j] <= '9') || line_in[j] == ';' || line_in[j] == '?')) ++j;
      if (j < line_in.size() && ((line_in[j] >= 'a' && line_in[j] <= 'z') || (line_in[j] >= 'A' && line_in[j] <= 'Z'))) {
        i = j;
        continue;
      }
    }
    line.push_back(line_in[i]);
  }
  size_t pos = 0;
  // Tries each https address in the line until one fits. The search goes on from the end of the
  // rejected one, so the loop moves forward each time.
  while ((pos = line.find("https://", pos)) != std::string::npos) {
    size_t end = pos;
    while (end < line.size()) {
      const unsigned char c = static_cast<unsigned char>(line[end]);
      if (c <= 0x20 || c == 0x7f || c == '"' || c == '\'' || c == '<' || c == '>') break;
      ++end;
    }
    const std::string candidate = line.substr(pos, end - pos);
    pos = end;
    bool ascii = true;
    for (unsigned char c : candidate)
      if (c >= 0x80) ascii = false;
    // An address with a non-ASCII byte is passed over whole, not cut at that byte.
    if (!ascii) continue;
    auto parts = netpolicy::split_url(candidate);
    // A user or password part is refused because a familiar name can stand there, before the @,
    // while the real host follows it.
    if (!parts || parts->scheme != "https" || parts->has_user || parts->has_password) continue;
    // The host must equal a listed one; a subdomain of it does not match.
    if (std::find(hosts.begin(), hosts.end(), parts->host) != hosts.end()) return candidate;
  }
  return std::nullopt;
}

std::string mask_url_password(std::string_view value) {
  const std::string v(value);
  auto parts = netpolicy::split_url(v);
  if (!parts || !parts->has_password) return v;
  const size_t scheme_end = v.find("://");
  if (scheme_end == std::string::npos) return v;
  const size_t auth_start = scheme_end + 3;
  const size_t at = v.find('@', auth_start);
  const size_t slash = v.find('/', auth_start);
  // An @ behind the first slash belongs to the path, not to the sign-in part.
  if (at == std::string::npos || (slash != std::string::npos && slash < at)) return v;
  const size_t colon = v.find(':', auth_start);
  if (colon == std::string::npos || colon > at) return v;
  return v.substr(0, colon + 1) + "***" + v.substr(at);
}

// Builds the line a user can paste when no terminal opens: env, the settings from TERMINAL_ENV
// that are set, then the command. HOME, LANG, PATH and LC_ALL are left to the user's own shell.
std::string manual_command(const std::vector<std::string>& argv, const core::Environment& env) {
  std::vector<std::string> parts;
  for (auto name : TERMINAL_ENV) {
    if (name == "HOME" || name == "LANG" || name == "PATH" || name == "LC_ALL") continue;
    auto it = env.find(std::string(name));
    if (it == env.end()) continue;
    // Masking comes before quoting, and the whole NAME=value is quoted as one word. The stars are
    // outside the bare characters, so a masked value ends up in single quotes; the password itself
    // has to be filled in by hand.
    parts.push_back(shell_quote(std::string(name) + "=" + mask_url_password(it->second)));
  }
  const std::string cmd = quoted_argv(argv);
  if (parts.empty()) return cmd;
  return "env " + core::join(parts, " ") + " " + cmd;
}

// Waits for the sign-in and terminal threads too, so it does not return while one of those
// programs is still running.
void wait_for_jobs_for_tests() {
  std::unique_lock<std::mutex> g(threads().m);
  threads().done.wait(g, [] { return threads().running == 0; });
}

}  // namespace quorvel::ai_bridge
