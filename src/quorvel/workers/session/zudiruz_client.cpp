/*
 * Runs one long-lived supervisor process and exchanges JSON lines with it, one request or answer
 * per line, over its stdin and stdout. A call makes sure the process has started and answered a
 * hello, registers a slot under a fresh request id, writes its line and sleeps until the reader
 * thread delivers the answer with that id. When the output ends, the reader fails every slot still
 * waiting. An unanswered call leads to a ping, and a supervisor that leaves that unanswered too is
 * killed and restarted. Repeated quick ends disable the client for good. One shared client serves
 * the whole process until it is reset.
 */
#include "quorvel/workers/session/zudiruz_client.h"

#include "core/log.h"
#include "core/makefolders.h"
#include "core/strutil.h"
#include "core/process.h"
#include "quorvel/base/config.h"
#include "quorvel/base/shutdown.h"

#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace quorvel::zudiruz_client {

namespace {

constexpr const char* LOGGER = "quorvel.zudiruz";
constexpr const char* DEAD_MESSAGE = "zudiruz 进程已退出（渲染会话需要重建）";
// Ordinary ids are "c-" plus a number, so this one never matches a pending call; the reader drops
// the answer to a shutdown as a late one.
constexpr const char* SHUTDOWN_ID = "c-shutdown";
using Clock = std::chrono::steady_clock;

// `request_sent` has three values that callers can tell apart: false when the request was not
// written, true when the whole line went out but no answer came, and null when the write failed
// and how much arrived is unknown. on_hang relies on the true value to recognise an unanswered
// ping.
ZudiruzError unavailable(const std::string& message, Json request_sent, bool retryable = false) {
  Json x = Json::object();
  x["request_sent"] = std::move(request_sent);
  return ZudiruzError(message, "zudiruz_unavailable", retryable, "", x);
}

// One pending call: the waiter sleeps on its own condition variable.
struct Slot {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Json answer;

  // The first answer wins and later ones are ignored, so a waiter never sees its answer change
  // after it woke.
  void deliver(Json a) {
    {
      std::lock_guard<std::mutex> g(mu);
      if (done) return;
      answer = std::move(a);
      done = true;
    }
    cv.notify_all();
  }
  // Gives the state of `done`, not whether the wait was cut short, so wait(0) is a plain check for
  // an answer that is already there.
  bool wait(double seconds) {
    std::unique_lock<std::mutex> g(mu);
    auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    return cv.wait_until(g, until, [&] { return done; });
  }
};

}  // namespace

// One started supervisor process with its reader thread and its pending
// calls. A call registered on one process is answered or failed only by
// that process's reader, so a late end of an old process never fails the
// calls of its successor.
struct SupervisorProc {
  std::mutex proc_mu;  // the process object: poll, kill, wait
  std::optional<core::Process> process;
  pid_t pid = -1;
  double started_wall = 0;
  // When its output ended: the supervisor's death as the reader saw it, so
  // that a quick death counts as quick however late the next start comes.
  std::atomic<double> ended_wall{0};
  std::atomic<bool> ready{false};
  std::atomic<bool> stop{false};
  std::thread reader;

  std::mutex pending_mu;
  std::map<std::string, std::shared_ptr<Slot>> pending;
  bool failed = false;  // the reader has ended and failed every pending call

  // The reader holds a shared_ptr to this object, so the last reference may be dropped on the
  // reader thread itself, where a join would wait for itself. Destroying a thread that is still
  // joinable would end the program, hence the detach.
  ~SupervisorProc() {
    if (reader.joinable()) reader.detach();
  }

  // Needs both a live process and a reader that has not ended: without the reader no answer could
  // be delivered. The lock order here is `proc_mu`, then `pending_mu`.
  bool running() {
    std::lock_guard<std::mutex> g(proc_mu);
    if (!process || process->exited()) return false;
    if (process->poll()) return false;
    std::lock_guard<std::mutex> p(pending_mu);
    return !failed;
  }

  // Setting `failed` and emptying the map happen under one lock, and call_on checks `failed` under
  // the same lock before it registers. A slot is therefore either in the swapped map and failed
  // here, or refused there; none is left waiting for a reader that is gone. Delivery happens after
  // the lock is released. A second call finds an empty map and does nothing.
  void fail_all(const std::string& message) {
    std::map<std::string, std::shared_ptr<Slot>> taken;
    {
      std::lock_guard<std::mutex> g(pending_mu);
      failed = true;
      taken.swap(pending);
    }
    for (auto& [id, slot] : taken) {
      Json a = Json::object();
      a["request_id"] = id;
      a["ok"] = false;
      Json e = Json::object();
      e["code"] = "zudiruz_dead";
      e["retryable"] = true;
      e["message"] = message;
      e["traceback"] = "";
      a["error"] = e;
      slot->deliver(std::move(a));
    }
  }
};

// Locks are taken in this order: `start_mu` outermost, then `write_mu`, then a process's
// `proc_mu`, then its `pending_mu`. `state_mu` is held only for short reads and writes of the
// fields, with no other lock taken inside it.
struct ZudiruzClient::Impl {
  std::string exe;
  Tuning tuning;

  mutable std::mutex state_mu;  // the process reference, the sequence
  std::mutex start_mu;          // starts and restarts
  std::mutex write_mu;          // each request line whole
  std::shared_ptr<SupervisorProc> proc;
  long long seq = 0;
  // Counts ends in a row after a short uptime; a process that lasted long enough sets it back to
  // 1, not 0, since its own end is counted.
  int restart_count = 0;
  int starts = 0;
  // Once set it stays set for the life of this client; only a new client can start a supervisor
  // again.
  std::atomic<bool> disabled{false};
  Json hello_answer = nullptr;
  // Read and written under `start_mu`, by ensure_started and tell_capacity.
  long long told_sessions = 0;  // the max_sessions the running supervisor was told

  fs::path log_path() const {
    if (!tuning.log_path.empty()) return tuning.log_path;
    return config::data_dir() / "cache" / "zudiruz.log";
  }

  // Hands out a shared reference, so a caller can go on using its process object while another
  // thread replaces `proc`.
  std::shared_ptr<SupervisorProc> current() const {
    std::lock_guard<std::mutex> g(state_mu);
    return proc;
  }

  static void read_loop(std::shared_ptr<SupervisorProc> p, core::SpawnOptions so,
                        std::promise<std::string> started);
  void start_locked();
  void kill_and_reap(SupervisorProc& p);
  void retire(const std::shared_ptr<SupervisorProc>& p);
  Json call_on(const std::shared_ptr<SupervisorProc>& p, const std::string& op, const CallOptions& o, bool probe);
  void on_hang(const std::shared_ptr<SupervisorProc>& p, const std::string& op, double budget);
  void ensure_started(long long max_sessions, long long max_queue, long long lease_ms);
  void tell_capacity(long long max_sessions);
  void close();
};

// An `extra_` that is not an object becomes an empty one, so that callers can look up and set keys
// such as `request_sent` without checking its type first.
ZudiruzError::ZudiruzError(const std::string& message, std::string code, bool retryable, std::string traceback,
                           Json extra_, std::string session)
    : Error(std::move(code), message, 503, nullptr, retryable),
      traceback_text(std::move(traceback)),
      extra(extra_.is_object() ? std::move(extra_) : Json::object()),
      session_id(std::move(session)) {}

// ------------------------------------------------------------- finding

std::optional<std::string> find_zudiruz() {
  // The variable has three effects: an "off" word turns the supervisor off, a path to a regular
  // file is used as it is, and a blank value falls through to the search beside the engine. A path
  // that names no regular file gives nothing; the search is not tried in its place.
  if (auto raw = core::env_get("QUORVEL_ZUDIRUZ")) {
    std::string v = core::trim(*raw);
    std::string l = core::to_lower_ascii(v);
    if (l == "0" || l == "off" || l == "false" || l == "no") return std::nullopt;
    if (!v.empty()) {
      std::error_code ec;
      if (fs::is_regular_file(v, ec)) return v;
      // Warn once per value: the probe runs at every acquisition.
      static std::mutex warned_mu;
      static std::set<std::string> warned;
      std::lock_guard<std::mutex> g(warned_mu);
      if (warned.insert(v).second)
        log::warning(LOGGER, "QUORVEL_ZUDIRUZ 指向的文件不存在，回退到 Python 渲染池: %s", v);
      return std::nullopt;
    }
  }
  std::string self = core::self_executable();
  if (self.empty()) return std::nullopt;
  for (const auto& candidate : zudiruz_places(self)) {
    std::error_code ec;
    // A candidate found by the search must also be executable, otherwise the next place is tried.
    if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

// The order is the priority, as the caller takes the first match. For an engine at /opt/app/engine
// the folders are /opt/app/resources, /opt/app and /opt/app/_internal.
std::vector<fs::path> zudiruz_places(const fs::path& engine_exe) {
  const fs::path dir = engine_exe.parent_path();
  return {dir / "resources" / EXE_NAME, dir / EXE_NAME, dir / "_internal" / EXE_NAME};
}

// ------------------------------------------------------------- process

// The reader thread spawns the supervisor itself: the process is started
// with die-with-parent, and that signal fires when the spawning thread ends.
// This thread lives exactly as long as the supervisor's output, so the
// supervisor is killed with the engine but never with a short-lived request
// thread that happened to start it.
void ZudiruzClient::Impl::read_loop(std::shared_ptr<SupervisorProc> p, core::SpawnOptions so,
                                    std::promise<std::string> started) {
  pthread_setname_np(pthread_self(), "zr-zudiruz-read");
  int out_fd = -1;
  try {
    core::Process proc = core::Process::spawn(so);
    out_fd = proc.release_stdout();
    std::lock_guard<std::mutex> g(p->proc_mu);
    p->pid = proc.pid();
    p->process.emplace(std::move(proc));
  } catch (const std::exception& e) {
    p->fail_all(DEAD_MESSAGE);
    started.set_value(e.what()[0] ? e.what() : "spawn failed");
    return;
  }
  // Fulfilled only after `pid` and `process` are set, so the starting thread finds both in place
  // once its future is ready.
  started.set_value("");
  core::LineReader reader(out_fd);
  std::string line;
  while (!p->stop) {
    // The timeout bounds how long the reader takes to notice `stop` when the output stays open and
    // silent, for instance because a descendant still holds the pipe.
    auto st = reader.read_line(line, std::chrono::milliseconds(250));
    if (st == core::LineReader::Status::Timeout) continue;
    if (st == core::LineReader::Status::TooLong) {
      log::warning(LOGGER, "zudiruz 写了非 JSON 的一行，丢弃: %s", "<too long>");
      continue;
    }
    if (st != core::LineReader::Status::Line) break;
    std::string text = core::trim(line);
    if (text.empty()) continue;
    auto parsed = core::try_parse_json(text);
    if (!parsed || !parsed->is_object()) {
      log::warning(LOGGER, "zudiruz 写了非 JSON 的一行，丢弃: %s", core::utf8_prefix(text, 200));
      continue;
    }
    std::shared_ptr<Slot> slot;
    // A missing id reads as null here, and the line is then dropped like an answer nobody waits
    // for.
    const Json& id = (*parsed)["request_id"];
    if (id.is_string()) {
      std::lock_guard<std::mutex> g(p->pending_mu);
      auto it = p->pending.find(id.get<std::string>());
      if (it != p->pending.end()) {
        slot = it->second;
        // Removing the slot before the delivery means that fail_all can no longer reach it, so one
        // call gets one outcome.
        p->pending.erase(it);
      }
    }
    if (!slot) {
      log::debug(LOGGER, "zudiruz 的迟到响应，丢弃: %s", core::utf8_prefix(text, 200));
      continue;
    }
    slot->deliver(std::move(*parsed));
  }
  ::close(out_fd);
  // Left at 0 when the reader was told to stop; ensure_started then uses the current time as the
  // end.
  if (!p->stop) p->ended_wall.store(core::now_seconds());
  p->fail_all(DEAD_MESSAGE);
}

// Holds `proc_mu` through the kill and the wait, so running() on the same process may block for up
// to `reap_timeout_s`. A process that already exited is left alone.
void ZudiruzClient::Impl::kill_and_reap(SupervisorProc& p) {
  std::lock_guard<std::mutex> g(p.proc_mu);
  if (!p.process || p.process->exited()) return;
  try {
    p.process->signal_tree(SIGKILL);
    auto ms = std::chrono::milliseconds(static_cast<long long>(tuning.reap_timeout_s * 1000));
    if (!p.process->wait_for(ms))
      log::warning(LOGGER, "zudiruz 进程 kill 后 %ss 内仍未退出（pid=%s）——它占着的日志句柄可能还没还回来",
                   std::to_string(std::llround(tuning.reap_timeout_s)), std::to_string(p.pid));
  } catch (...) {
  }
}

// Ends a process that is no longer wanted and lets its reader finish.
void ZudiruzClient::Impl::retire(const std::shared_ptr<SupervisorProc>& p) {
  // The kill comes before the join and before `write_mu` is taken: it ends the output the reader
  // waits on, and it releases a writer blocked on a full stdin pipe, who would otherwise keep
  // `write_mu`.
  kill_and_reap(*p);
  p->stop = true;
  if (p->reader.joinable() && p->reader.get_id() != std::this_thread::get_id()) p->reader.join();
  {
    // Taking `write_mu` keeps stdin from being closed, and its descriptor number from being
    // reused, while a request line is being written to it.
    std::lock_guard<std::mutex> g(write_mu);
    std::lock_guard<std::mutex> pg(p->proc_mu);
    if (p->process) p->process->close_stdin();
  }
  p->fail_all(DEAD_MESSAGE);
}

// The caller holds `start_mu`. The reader thread does the spawn, and this thread waits for its
// result.
void ZudiruzClient::Impl::start_locked() {
  auto p = std::make_shared<SupervisorProc>();
  core::SpawnOptions so;
  so.argv = {exe};
  so.stdin_mode = core::Stdio::Pipe;
  so.stdout_mode = core::Stdio::Pipe;
  so.stderr_mode = core::Stdio::AppendFile;
  fs::path lp = log_path();
  std::error_code ec;
  core::makefolders::make(lp.parent_path(), ec);
  so.stderr_file = lp.string();
  so.new_process_group = true;
  so.die_with_parent = true;
  p->started_wall = core::now_seconds();
  std::promise<std::string> started;
  auto fut = started.get_future();
  p->reader = std::thread(read_loop, p, so, std::move(started));
  std::string error = fut.get();
  {
    std::lock_guard<std::mutex> g(state_mu);
    // The new process is stored even when the spawn failed. The next ensure_started then finds one
    // that is not ready, retires it and counts the failure towards `max_restarts`.
    proc = p;
    ++starts;
  }
  if (!error.empty()) throw unavailable("zudiruz 启动失败: " + error, false);
  log::info(LOGGER, "zudiruz 启动: %s（pid=%s）", exe, std::to_string(p->pid));
}

// Returns at once when a ready supervisor is running; the arguments matter only for a new one.
// Otherwise it retires what is left of the old process, starts another and greets it. Callers that
// arrive meanwhile wait on `start_mu` and then find the finished result.
void ZudiruzClient::Impl::ensure_started(long long max_sessions, long long max_queue, long long lease_ms) {
  std::lock_guard<std::mutex> start(start_mu);
  std::shared_ptr<SupervisorProc> p = current();
  if (p && p->ready && p->running()) return;
  if (disabled) throw unavailable("zudiruz 已在本次进程内禁用", false);
  if (p) {
    retire(p);
    const double ended = p->ended_wall.load();
    // Example with `min_uptime_s` 10 and `max_restarts` 3: a process started at 100 that ended at
    // 102 had 2 s of uptime, even if the next call comes at 900. The first end makes the count 1
    // and three more quick ends make it 4, which is above 3 and disables the client.
    if ((ended > 0 ? ended : core::now_seconds()) - p->started_wall < tuning.min_uptime_s) ++restart_count;
    else restart_count = 1;
    if (restart_count > tuning.max_restarts) {
      disabled = true;
      {
        std::lock_guard<std::mutex> g(state_mu);
        proc.reset();
      }
      log::error(LOGGER, "zudiruz 连续 %d 次起来就崩，本次进程改用 Python 渲染池（日志见 %s）", restart_count,
                 log_path().string());
      throw unavailable("zudiruz 反复崩溃，已停用", false);
    }
    log::warning(LOGGER, "zudiruz 已退出（第 %d 次），重启", restart_count);
  }
  start_locked();
  p = current();
  CallOptions h;
  h.payload = Json::object();
  h.payload["max_sessions"] = max_sessions;
  h.payload["max_queue"] = max_queue;
  h.payload["acquire_lease_ms"] = lease_ms;
  // The hello goes out without the hang probe, because on_hang calls ensure_started, which would
  // lock `start_mu` a second time on this thread.
  h.timeout_s = tuning.hello_timeout_s;
  // The hello round trip takes no lock the reader needs to deliver it.
  Json answer = call_on(p, "hello", h, false);
  const Json& v = answer["supervisor_protocol_version"];
  // On a mismatch the process stays not ready, so no ordinary call reaches it and the next
  // ensure_started retires it. `request_sent` is false because only the hello went out, not the
  // caller's request.
  if (!(v.is_number_integer() && v.get<long long>() == SUPERVISOR_PROTOCOL_VERSION)) {
    throw ZudiruzError("zudiruz 说的是 supervisor 协议 v" + (v.is_null() ? std::string("None") : core::dump_compact(v)) +
                           "，本版 Quorvel 说 v1",
                       "protocol_mismatch", false, "", Json{{"request_sent", false}});
  }
  {
    std::lock_guard<std::mutex> g(state_mu);
    hello_answer = answer;
  }
  told_sessions = max_sessions;
  // Set last, so that the early return above and ready() accept only a process whose hello was
  // answered with the right version.
  p->ready = true;
}

// A running supervisor takes a new session limit from another hello; it
// evicts idle sessions beyond it at its next open.
void ZudiruzClient::Impl::tell_capacity(long long max_sessions) {
  // `start_mu` keeps a restart from swapping the process during the hello and guards
  // `told_sessions`. A failure is only logged and leaves `told_sessions` unchanged, so the next
  // call tries again while the caller's own request goes ahead.
  std::lock_guard<std::mutex> start(start_mu);
  std::shared_ptr<SupervisorProc> p = current();
  if (!p || !p->ready || !p->running() || told_sessions == max_sessions) return;
  CallOptions h;
  h.payload = Json::object();
  h.payload["max_sessions"] = max_sessions;
  h.timeout_s = tuning.hello_timeout_s;
  try {
    Json answer = call_on(p, "hello", h, false);
    std::lock_guard<std::mutex> g(state_mu);
    hello_answer = answer;
    told_sessions = max_sessions;
  } catch (const ZudiruzError& e) {
    log::warning(LOGGER, "zudiruz 会话上限未能更新为 %s: %s", std::to_string(max_sessions), e.what());
  }
}

namespace {
std::atomic<long long> g_session_capacity{-1};
}  // namespace

void set_session_capacity(std::optional<long long> sessions) {
  // -1 stands for "not set", so real limits are raised to at least 1: 0 and -5 both become 1.
  g_session_capacity = sessions ? std::max(1LL, *sessions) : -1;
}

std::optional<long long> session_capacity() {
  const long long v = g_session_capacity.load();
  return v < 0 ? std::nullopt : std::optional<long long>(v);
}

namespace {

std::string request_line(const std::string& id, const std::string& op, const CallOptions& o) {
  Json req = Json::object();
  req["supervisor_protocol_version"] = SUPERVISOR_PROTOCOL_VERSION;
  req["request_id"] = id;
  req["op"] = op;
  req["payload"] = o.payload.is_object() ? o.payload : Json::object();
  if (o.session_id) req["session_id"] = *o.session_id;
  if (o.stem) req["stem"] = *o.stem;
  // Budgets are rounded down to whole milliseconds, and one that comes to 0 is left out: 1.5 s is
  // sent as 1500, while 0.0004 s sends no field at all.
  auto ms = [](double s) { return static_cast<long long>(std::floor(s * 1000.0)); };
  if (o.timeout_s && ms(*o.timeout_s) > 0) req["timeout_ms"] = ms(*o.timeout_s);
  if (o.idle_timeout_s && ms(*o.idle_timeout_s) > 0) req["idle_timeout_ms"] = ms(*o.idle_timeout_s);
  return core::dump_compact(req) + "\n";
}

ZudiruzError error_of_answer(const Json& answer) {
  Json err = answer.contains("error") && answer["error"].is_object() ? answer["error"] : Json::object();
  std::string message = core::json_str(err, "message");
  if (message.empty()) message = "zudiruz 错误";
  Json extra = Json::object();
  for (const auto& [k, v] : err.items())
    if (k != "code" && k != "retryable" && k != "message" && k != "traceback") extra[k] = v;
  // Set after the copy, so it overrides a field of the same name in the answer: an error that came
  // back as an answer proves that the request went out.
  extra["request_sent"] = true;
  std::string session;
  if (answer.contains("session_id") && answer["session_id"].is_string()) session = answer["session_id"];
  return ZudiruzError(message, core::json_str(err, "code"), core::json_bool(err, "retryable"),
                      core::json_str(err, "traceback"), extra, session);
}

}  // namespace

// Sends one request and waits for its answer; throws ZudiruzError for every other outcome. `probe`
// says whether a timeout may lead to the hang check; the hello and the ping pass false.
Json ZudiruzClient::Impl::call_on(const std::shared_ptr<SupervisorProc>& p, const std::string& op,
                                  const CallOptions& o, bool probe) {
  std::string id;
  {
    std::lock_guard<std::mutex> g(state_mu);
    id = "c-" + std::to_string(++seq);
  }
  std::string line = request_line(id, op, o);
  auto slot = std::make_shared<Slot>();
  {
    std::lock_guard<std::mutex> g(p->pending_mu);
    if (p->failed) throw ZudiruzError(DEAD_MESSAGE, "zudiruz_dead", true, "", Json{{"request_sent", false}});
    // Registered before the line is written, because the answer may arrive before the write
    // returns.
    p->pending[id] = slot;
  }
  auto drop_slot = [&] {
    std::lock_guard<std::mutex> g(p->pending_mu);
    p->pending.erase(id);
  };
  bool written;
  int err = 0;
  {
    std::lock_guard<std::mutex> g(write_mu);
    int fd = -1;
    {
      // `proc_mu` is held only to fetch the descriptor, not during the write, so a write that
      // blocks cannot keep kill_and_reap from killing the process.
      std::lock_guard<std::mutex> pg(p->proc_mu);
      if (p->process) fd = p->process->stdin_fd();
    }
    written = core::write_no_sigpipe(fd, line);
    if (!written) err = errno;
  }
  if (!written) {
    drop_slot();
    throw unavailable(std::string("写 zudiruz 失败: ") + ::strerror(err), nullptr, true);
  }
  // The slack is added only to the local wait; the supervisor is sent `timeout_s` alone. With 300
  // s and a slack of 5 s it is told 300000 ms while this side waits 305 s, which leaves time for
  // its own timeout error to arrive. Without `timeout_s` the default applies here and no limit is
  // sent.
  double budget = (o.timeout_s ? *o.timeout_s : DEFAULT_CALL_TIMEOUT) + (o.slack_s ? *o.slack_s : tuning.slack_s);
  if (!slot->wait(budget)) {
    drop_slot();
    // A late answer may have been delivered between the wait and the drop.
    if (!slot->wait(0)) {
      if (probe) on_hang(p, op, budget);
      throw unavailable("zudiruz 在 " + std::to_string(std::llround(std::floor(budget))) + " 秒内没有回应（op=" + op +
                            "）",
                        true, true);
    }
  }
  Json answer;
  {
    std::lock_guard<std::mutex> g(slot->mu);
    answer = std::move(slot->answer);
  }
  // Only a literal true counts as success; an answer without `ok` is treated as an error.
  if (answer.value("ok", Json(nullptr)) == Json(true)) return answer;
  throw error_of_answer(answer);
}

// A call ran out of budget. The budget of a request starts when its session
// takes it, so a long wait on a busy session proves nothing: a sessionless
// ping, which the supervisor answers at once, tells. Only a supervisor that
// cannot answer that either is killed and restarted.
void ZudiruzClient::Impl::on_hang(const std::shared_ptr<SupervisorProc>& p, const std::string& op, double budget) {
  CallOptions ping;
  ping.timeout_s = tuning.ping_probe_s;
  ping.slack_s = 0;
  try {
    call_on(p, "ping", ping, false);
    return;  // alive and answering: only this request is slow
  } catch (const ZudiruzError& e) {
    // Only a ping that went unanswered marks a hang; a supervisor that ended
    // meanwhile is restarted by the next call anyway.
    if (e.code() != "zudiruz_unavailable" || e.extra.value("request_sent", Json(nullptr)) != Json(true)) return;
  }
  // Several calls may time out on the same process. If another thread has already replaced or
  // ended it, there is nothing to kill, and the successor must not be touched.
  if (current() != p || !p->running()) return;
  log::warning(LOGGER, "zudiruz 连 ping 都不回（op=%s 等了 %ss），判定卡死，杀掉重启（pid=%s）", op,
               std::to_string(std::llround(budget)), std::to_string(p->pid));
  // The kill ends the output, so the reader fails the other waiting calls with `zudiruz_dead` at
  // once instead of leaving each to use up its own budget. The call that led here still ends with
  // its timeout error, even when the restart works.
  kill_and_reap(*p);
  try {
    ensure_started(session_capacity().value_or(3), 32, ACQUIRE_LEASE_MS);
  } catch (const std::exception& e) {
    log::warning(LOGGER, "zudiruz 卡死后重启失败: %s", e.what());
  }
}

void ZudiruzClient::Impl::close() {
  std::lock_guard<std::mutex> start(start_mu);
  std::shared_ptr<SupervisorProc> p;
  {
    std::lock_guard<std::mutex> g(state_mu);
    // Taking the process out first makes current() give null from here on. A later ensure_started
    // finds no old process and starts a new one without counting a restart.
    p.swap(proc);
  }
  if (!p) return;
  p->ready = false;
  if (p->running()) {
    {
      std::lock_guard<std::mutex> g(write_mu);
      int fd = -1;
      {
        std::lock_guard<std::mutex> pg(p->proc_mu);
        if (p->process) fd = p->process->stdin_fd();
      }
      CallOptions o;
      Json req = Json::object();
      req["supervisor_protocol_version"] = SUPERVISOR_PROTOCOL_VERSION;
      req["request_id"] = SHUTDOWN_ID;
      req["op"] = "shutdown";
      req["payload"] = Json::object();
      core::write_no_sigpipe(fd, core::dump_compact(req) + "\n");
    }
    std::lock_guard<std::mutex> pg(p->proc_mu);
    // Gives the supervisor up to `reap_timeout_s` to end by itself after the shutdown request;
    // retire then kills it if it is still running.
    if (p->process && !p->process->exited())
      p->process->wait_for(std::chrono::milliseconds(static_cast<long long>(tuning.reap_timeout_s * 1000)));
  }
  retire(p);
}

// ------------------------------------------------------------- client

ZudiruzClient::ZudiruzClient(std::string exe, Tuning tuning) : impl_(std::make_shared<Impl>()) {
  impl_->exe = std::move(exe);
  impl_->tuning = std::move(tuning);
}

ZudiruzClient::~ZudiruzClient() {
  // Exceptions are swallowed because one that left a destructor would end the program.
  try {
    impl_->close();
  } catch (...) {
  }
}

const std::string& ZudiruzClient::exe() const { return impl_->exe; }

void ZudiruzClient::ensure_started(long long max_sessions, long long max_queue, long long lease_ms) {
  impl_->ensure_started(max_sessions, max_queue, lease_ms);
}

// Without a configured capacity a new supervisor is started with a limit of 3, and a running one
// keeps the limit it was last told.
Json ZudiruzClient::call(const std::string& op, const CallOptions& options) {
  const std::optional<long long> capacity = session_capacity();
  try {
    impl_->ensure_started(capacity.value_or(3), 32, ACQUIRE_LEASE_MS);
  } catch (ZudiruzError& e) {
    // A failed start may carry true here, for instance when the hello timed out. That speaks of
    // the hello; the caller's own request was never written, so the flag is set to false.
    e.extra["request_sent"] = false;
    throw;
  }
  if (capacity) impl_->tell_capacity(*capacity);
  auto p = impl_->current();
  // The supervisor may have ended, or been closed by another thread, since ensure_started
  // returned. Nothing was sent yet, so the error is marked retryable.
  if (!p || !p->running()) throw unavailable("zudiruz 进程不可用", false, true);
  return impl_->call_on(p, op, options, true);
}

void ZudiruzClient::close() { impl_->close(); }

bool ZudiruzClient::disabled() const { return impl_->disabled; }

bool ZudiruzClient::ready() const {
  auto p = impl_->current();
  return p && p->ready && p->running();
}

// A copy of the latest hello answer, null before the first one. It is not cleared when the
// supervisor ends.
Json ZudiruzClient::hello() const {
  std::lock_guard<std::mutex> g(impl_->state_mu);
  return impl_->hello_answer;
}

std::optional<pid_t> ZudiruzClient::pid() const {
  auto p = impl_->current();
  if (!p || p->pid <= 0) return std::nullopt;
  return p->pid;
}

// Counts start attempts, including those whose spawn failed.
int ZudiruzClient::starts() const {
  std::lock_guard<std::mutex> g(impl_->state_mu);
  return impl_->starts;
}

// ------------------------------------------------------------- process-wide

namespace {
std::mutex g_client_mu;
std::shared_ptr<ZudiruzClient> g_client;
}  // namespace

std::shared_ptr<ZudiruzClient> client() {
  std::lock_guard<std::mutex> g(g_client_mu);
  if (g_client) {
    // A disabled client stays in place, so callers keep getting null instead of a new client that
    // would begin the crash count again; reset_client removes it.
    if (g_client->disabled()) return nullptr;
    return g_client;
  }
  auto exe = find_zudiruz();
  if (!exe) return nullptr;
  g_client = std::make_shared<ZudiruzClient>(*exe);
  // The supervisor ends with the engine's ordered shutdown. The first
  // client appears with the first supervised session, so this step comes
  // after the step that shuts the sessions down.
  static std::once_flag registered;
  std::call_once(registered, [] { shutdown::register_step("zudiruz", [] { reset_client(); }); });
  return g_client;
}

void reset_client() {
  std::shared_ptr<ZudiruzClient> c;
  {
    std::lock_guard<std::mutex> g(g_client_mu);
    // The client is taken out under the lock but closed outside it, because close can wait for the
    // process to end and client() would block for that long.
    c.swap(g_client);
  }
  if (c) c->close();
}

}  // namespace quorvel::zudiruz_client
