/*
 * Runs a script's render session in a child process: commands go out as JSON lines on its stdin,
 * replies come back on its stdout, and its stderr is appended to a log file. The public commands
 * assemble a JSON object and pass it through request to send_request, which holds lock_ for the
 * exchange so that a reply is matched to its own command. Timeouts, lost replies and broken
 * framing set dead_, which nothing here clears, so such a session cannot be used again. proc_mu_
 * guards the process handle and may be taken while lock_ is held, but never the other way round.
 */
#include "quorvel/workers/session/direct_session.h"

#include "core/atomicio.h"
#include "core/log.h"
#include "core/strutil.h"
#include "quorvel/capture/previews.h"
#include "quorvel/workers/session/executionwatch.h"
#include "quorvel/workers/wire/worker_error.h"
#include "quorvel/workers/session/failures.h"
#include "quorvel/workers/wire/protocol.h"
#include "quorvel/workers/wire/sessionlog.h"
#include "quorvel/workers/session/worker_services.h"
#include "quorvel/base/logsafe.h"

#include <algorithm>
#include <cmath>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace quorvel::pool {

namespace {
constexpr const char* LOGGER = "quorvel.pool";
using Clock = std::chrono::steady_clock;

}  // namespace

// The order matters: the folders must exist before the log is opened, and the log before the
// launch that sends stderr to it.
EngineWorker::EngineWorker(WorkerOptions o) : WorkerSession(o) {
  const Services& svc = services();
  // 1, 2. Folders and records.
  prepare_folders(o);
  last_touch_ = core::now_seconds();
  // 3. A new log generation.
  log_offset_ = start_log_generation(log_path);
  // O_CLOEXEC keeps this descriptor out of the child, which gets its own through stderr_file. A
  // failed open throws before the try block, when there is nothing to close yet.
  log_fd_ = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (log_fd_ < 0) throw std::system_error(errno, std::generic_category(), "worker.log");
  // A constructor that throws never reaches its destructor, so the log descriptor has to be closed
  // here by hand.
  try {
    // 4 to 9. Interpreter, environment, description, command line.
    WorkerLaunch l = prepare_launch(o);
    // 10.
    log::info(LOGGER, "worker 启动: %s（entry=%s，解释器来源=%s）", script_name, entry, logsafe::known(python_source, PYTHON_SOURCES));
    // 11, 12. Launch.
    core::SpawnOptions so;
    timed("spawn_ms", [&] {
      so.env = svc.launch_env(python, l.child, l.bundled, env_overlay);
      so.argv = l.argv;
      so.stdin_mode = core::Stdio::Pipe;
      so.stdout_mode = core::Stdio::Pipe;
      // stdout carries only replies, so diagnostics go to the log. Its growth is also the sign of
      // life that read_reply watches during a build.
      so.stderr_mode = core::Stdio::AppendFile;
      so.stderr_file = log_path.string();
      // In a group of its own, the worker does not receive signals sent to the engine's group,
      // such as Ctrl-C in a terminal.
      so.new_process_group = true;
      proc_.emplace(core::Process::spawn(so));
    });
    reader_ = std::make_unique<core::LineReader>(proc_->stdout_fd());
  } catch (...) {
    ::close(log_fd_);
    log_fd_ = -1;
    throw;
  }
}

EngineWorker::~EngineWorker() {
  // An exception leaving a destructor would end the whole program. No shutdown command is sent
  // from here; a process still running is killed.
  try {
    terminate_and_reap(false);
  } catch (...) {
  }
}

bool EngineWorker::process_alive() {
  std::lock_guard<std::mutex> lk(proc_mu_);
  if (!proc_) return false;
  if (proc_->exited()) return false;
  return !proc_->poll().has_value();
}

// dead_ can be set while the process still runs, for instance after a broken reply, so both
// conditions are needed.
bool EngineWorker::alive() { return !dead_ && process_alive(); }

std::optional<long long> EngineWorker::child_pid() const {
  if (proc_ && proc_->pid() > 0) return proc_->pid();
  return std::nullopt;
}

std::string EngineWorker::log_tail(int n) const { return log_tail_from(log_path, log_offset_, n); }

// Stamps the session folder's modification time, at most once per TOUCH_INTERVAL. last_touch_
// advances before the write and errors are dropped, so a failed stamp neither fails the request
// nor is retried until the interval has passed.
void EngineWorker::touch() {
  double now = core::now_seconds();
  if (now - last_touch_ < TOUCH_INTERVAL) return;
  last_touch_ = now;
  std::error_code ec;
  fs::last_write_time(base, fs::file_time_type::clock::now(), ec);
}

// Waits for a reply line under one or two limits: budget caps the total wait, and idle, when
// given, caps the time in which the log did not change. waited and silence are updated on every
// pass so the caller can explain a timeout.
EngineWorker::Read EngineWorker::read_reply(std::string& line, double budget, std::optional<double> idle,
                                            double& waited, double& silence) {
  const double start = core::monotonic_seconds();
  waited = silence = 0;
  double poll = budgets().progress_poll_s;
  long long last_size = idle ? log_size(log_path) : 0;
  double last_growth = start;
  for (;;) {
    double now = core::monotonic_seconds();
    waited = now - start;
    silence = idle ? now - last_growth : 0;
    if (waited >= budget || (idle && silence >= *idle)) return Read::Timeout;
    double slice = budget - waited;
    // The shortest limit wins. With 100 s of budget left, a poll step of 2 s and 29 of 30 idle
    // seconds used, the slice is 1 s. Without idle, one slice covers the whole budget.
    if (idle) slice = std::min({slice, poll, *idle - silence});
    // At least 1 ms: a remainder of 0.0002 s would otherwise round to a wait of zero.
    auto st = reader_->read_line(line, std::chrono::milliseconds(std::max<long long>(1, std::llround(slice * 1000))));
    if (st == core::LineReader::Status::Line) return Read::Line;
    if (st == core::LineReader::Status::TooLong) {
      line = std::string(1, '\x01');  // refused below as not JSON
      return Read::Line;
    }
    if (st != core::LineReader::Status::Timeout) return Read::Dead;
    if (idle) {
      long long size = log_size(log_path);
      // Any change in size counts as activity, a shrinking log included.
      if (size != last_size) {
        last_size = size;
        last_growth = core::monotonic_seconds();
        progress.note_growth();
      }
    }
  }
}

// Commands other than build get one general message. For a build, silence is tested first, so it
// is named even if the total limit was reached as well. Times are cut to whole units: 7250 s is
// reported as 2 hours.
WorkerError EngineWorker::timeout_error(const std::string& cmd, double waited, double silence) const {
  std::string tail = log_tail(30);
  if (cmd != "build")
    return WorkerError("渲染超时（等了 " + std::to_string(static_cast<long long>(waited)) +
                           " 秒）。脚本可能陷入死循环，或这一步本身极慢；渲染会话已重启，可以重试。若每次都卡在同一步，请检查 " +
                           script_name + " 里的耗时代码。",
                       tail, "worker_timeout", "", script_name);
  if (silence >= budgets().build_idle_s)
    return WorkerError(script_name + " 连着 " + std::to_string(static_cast<long long>(silence / 60)) +
                           " 分钟没有任何输出，当作卡住处理，渲染会话已重启。展开下面的输出看它最后停在哪一步；如果它本来就要静默算很久，"
                           "在那一段里打一行进度输出，Quorvel 就会一直等下去。",
                       tail, "worker_build_timeout", "", script_name);
  return WorkerError(script_name + " 已经跑了 " + std::to_string(static_cast<long long>(waited / 3600)) +
                         " 小时还没结束，到了上限，渲染会话已重启。它一直有输出，所以不是卡死——多半是循环停不下来。展开下面的输出看它在重复什么。",
                     tail, "worker_build_timeout", "", script_name);
}

// Waits after the signal so the child is collected as well. Exceptions are swallowed because the
// callers are about to report an error of their own, which must not be replaced.
void EngineWorker::kill_now() {
  std::lock_guard<std::mutex> lk(proc_mu_);
  if (!proc_) return;
  try {
    proc_->signal_tree(SIGKILL);
    proc_->wait_for(std::chrono::milliseconds(static_cast<long long>(SHUTDOWN_JOIN_TIMEOUT * 1000)));
  } catch (...) {
  }
}

// Wraps a single exchange in its watch, which is finished on success and, with the failure code,
// on a WorkerError.
Json EngineWorker::request(Json command, std::optional<double> timeout_s) {
  std::string cmd = core::json_str(command, "cmd");
  // 1, 2. Whether this request enters the user's code is watched for its
  // whole life; the failure code tells whether it can have run.
  ExecutionWatch watch(*this, cmd);
  if (watch.key()) command["execution_watch"] = *watch.key();
  try {
    Json reply = send_request(std::move(command), cmd, timeout_s, watch);
    watch.finish();
    return reply;
  } catch (const WorkerError& e) {
    watch.finish(e.code());
    throw;
  }
}

// Builds the envelope, exchanges one line each way under lock_, then judges the reply after
// releasing it. Every failure leaves as an exception; a returned reply has ok set to true and
// echoes this request's id.
Json EngineWorker::send_request(Json command, const std::string& cmd, std::optional<double> timeout_s,
                                ExecutionWatch& watch) {
  const Services& svc = services();
  if (run) {
    Json r = Json::object();
    r["config_id"] = run->config_id();
    r["argv"] = run->argv();
    r["sensitive"] = run->sensitive();
    // The key is added only for a run marked sensitive.
    if (run->sensitive()) r["input_key"] = run->input_key();
    command["run"] = r;
  }
  if (artifact_source) command["artifact_source"] = *artifact_source;
  double budget = timeout_s ? *timeout_s : REQUEST_TIMEOUT;
  // 3, 4.
  note_dispatch(*this);
  touch();
  Json envelope = build_envelope(command, generation, rev.load());
  // Kept for the comparison below, where the reply must repeat exactly this id.
  std::string request_id = envelope["request_id"].get<std::string>();
  auto t0 = Clock::now();
  std::string line;
  bool got = false;
  std::optional<ExitReport> report;
  double queue_wait_ms = 0;
  {
    // 5.
    std::unique_lock<std::mutex> lk(lock_);
    // Time spent behind other requests is measured on its own and later merged into the reply's
    // timings.
    queue_wait_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    lease_until = 0;
    // 6.
    if (evicted && cmd != "shutdown") {
      Json x = Json::object();
      x["evicted"] = true;
      throw WorkerError("这条渲染会话刚被收掉（同时存活的会话超出上限），这一步还没有执行；重新取会话再来一次即可。", "",
                        "session_dead", "", script_name, x);
    }
    // A session the pool retired (its project's workers shut down) runs
    // nothing more: its graceful close would otherwise race this request
    // and end it as if the script had exited by itself.
    if (retired && cmd != "shutdown") throw retired_session_error(script_name);
    // 7.
    bool live = alive();
    // alive() locks proc_mu_ itself, and that mutex is not recursive, so it has to return before
    // the lock for the write is taken.
    if (live) {
      std::string text = core::dump_json(envelope) + "\n";
      // Noted ahead of the write, since a write that breaks off may already have delivered
      // something.
      watch.sent();
      std::lock_guard<std::mutex> plk(proc_mu_);
      // A failed write joins the path of a dead process below instead of waiting for a reply that
      // cannot come.
      live = proc_->write_stdin(text);
    }
    // 8.
    if (live) {
      double waited = 0, silence = 0;
      std::optional<double> idle;
      // Only a build has a silence limit; other commands are bound by their budget alone.
      if (cmd == "build") idle = budgets().build_idle_s;
      Read r = read_reply(line, budget, idle, waited, silence);
      if (r == Read::Timeout) {
        log::warning(LOGGER, "worker 请求超时（等了 %ss，静默 %ss），强制 kill: %s",
                     std::to_string(std::llround(waited)), std::to_string(std::llround(silence)), script_name);
        dead_ = true;
        // Killing comes before timeout_error, so the log tail quoted in the message includes what
        // the process wrote up to its end.
        kill_now();
        throw timeout_error(cmd, waited, silence);
      }
      got = r == Read::Line;
    }
    // 9.
    if (!got) {
      dead_ = true;
      std::lock_guard<std::mutex> plk(proc_mu_);
      if (proc_) report = exit_report(*proc_, EXIT_GRACE);
      // terminate_and_reap sets this flag before it kills, so a request cut off by that kill is
      // not reported as the script's own exit.
      if (report && killed_by_engine_) report->by_engine = true;
    }
  }
  // 10.
  if (!got) {
    std::string tail = log_tail(FATAL_TAIL_LINES);
    // Only the end of a session still in service may say the interpreter
    // broke; one the pool or the engine is closing ends by their doing.
    if (cmd != "shutdown" && !retired && !evicted && !killed_by_engine_) svc.forget_python_verdict(python);
    // A missing engine module in the log gets its own code, because a retry cannot help there; any
    // other end is reported as session_dead.
    std::string engine = missing_engine_module(tail);
    if (!engine.empty()) {
      WorkerError e("Quorvel 的程序文件不完整（缺少 " + engine + "），请重新安装。", tail, "engine_files_incomplete", "",
                    script_name);
      e.engine_module = engine;
      if (report) e.extra["exit"] = report->to_json();
      throw e;
    }
    Json x = Json::object();
    if (report) x["exit"] = report->to_json();
    throw WorkerError(session_dead_message(report, tail, log_path.string()), tail, "session_dead", "", script_name, x);
  }
  // 11. Framing and echo.
  auto violation = [&](const std::string& message, const std::string& traceback) {
    dead_ = true;
    kill_now();
    return WorkerError(message, traceback, "protocol_mismatch", "", script_name);
  };
  // Checked before parsing so the excerpt can be decoded leniently. The single 0x01 byte that
  // stands for an overlong line is valid UTF-8 and is therefore refused by the JSON parse instead.
  if (!core::is_valid_utf8(line))
    throw violation("渲染进程往协议管道里写了非 UTF-8 的字节，会话已重启。", core::utf8_prefix(core::decode_utf8_lossy(line), 400));
  auto parsed = core::try_parse_json(line);
  if (!parsed) throw violation("渲染进程往协议管道里写了非 JSON 的内容，会话已重启。", core::utf8_prefix(line, 400));
  if (!parsed->is_object())
    throw violation("渲染进程往协议管道里写了非 JSON 对象的内容，会话已重启。", core::utf8_prefix(line, 400));
  Json reply = std::move(*parsed);
  // A missing field becomes null and fails the type tests below, as does a version sent as a
  // string or a float.
  Json got_id = reply.value("request_id", Json(nullptr));
  Json got_version = reply.value("protocol_version", Json(nullptr));
  bool id_ok = got_id.is_string() && got_id.get<std::string>() == request_id;
  bool version_ok = got_version.is_number_integer() && got_version.get<long long>() == PROTOCOL_VERSION;
  if (!id_ok || !version_ok) {
    // When both fields are wrong, only the id is named.
    std::string detail = id_ok ? "protocol_version=" + core::dump_compact(got_version)
                               : "request_id=" + core::dump_compact(got_id) + "，期待 " + request_id;
    throw violation("渲染会话协议错乱（" + detail + "）。会话已重启，可以重试。", log_tail(30));
  }
  // The first reply says which process the worker is: what was recorded
  // of its interpreter is checked with it before the reply is taken.
  if (auto judged = interpreter_said(reply); judged && reply.value("ok", Json(nullptr)) != Json(true)) {
    watch.acknowledge(reply);
    if (reply.contains("error")) watch.acknowledge(reply["error"]);
    throw *judged;
  }
  // Whether the request ran the user's code, from the reply or its error object.
  watch.acknowledge(reply);
  if (reply.contains("error")) watch.acknowledge(reply["error"]);
  // A differing patch hash is only logged; the reply is still used.
  if (reply.value("hash_mismatch", Json(false)) == Json(true))
    log::warning(LOGGER, "worker 报告 patch 哈希不一致: %s → %s（%s）",
                 core::json_str(envelope, "canonical_patch_hash"), core::json_str(reply, "worker_patch_hash"),
                  script_name);
  // Only the JSON value true passes: a missing ok, the number 1 or the string "true" is treated as
  // a failure.
  if (reply.value("ok", Json(nullptr)) != Json(true)) throw error_of(reply);
  merge_timings(reply, queue_wait_ms, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  return reply;
}

// Turns a failed reply into the error to throw. The error may be an object with its own fields or
// a plain string whose traceback sits on the reply. Recognised failures return early, without the
// later refinement.
WorkerError EngineWorker::error_of(const Json& reply) {
  Json err = reply.value("error", Json(nullptr));
  std::string message, traceback, code;
  Json err_obj = Json::object();
  Json known = nullptr;
  if (err.is_object()) {
    err_obj = err;
    message = core::json_str(err, "message");
    traceback = core::json_str(err, "traceback");
    code = core::json_str(err, "code");
    if (err.contains("known")) known = err["known"];
  } else {
    if (err.is_string()) message = err.get<std::string>();
    traceback = core::json_str(reply, "traceback");
    if (reply.contains("known")) known = reply["known"];
  }
  if (message.empty()) message = "worker 错误";
  if (auto k = classify_known(message, traceback, err_obj, figures_dir, python, python_source)) {
    k->script_name = script_name;
    return *k;
  }
  // 6. A poisoned preview: nothing of this folder is served any more.
  if (code == "preview_poisoned") {
    // dead_ is set first, so alive() already answers false while the folder is being marked and
    // the process killed.
    dead_ = true;
    previews::poison_preview_dir(out_dir);
    kill_now();
  }
  // 7.
  WorkerError e(message, traceback, code, "", script_name, extra_of(err_obj));
  e.python_source = python_source;
  refine_worker_error(e, known, log_tail(30), figures_dir);
  return e;
}

Json EngineWorker::ensure_built() { return build_for(std::nullopt); }

// Builds every figure, or passes on the one stem that the caller will render itself right
// afterwards.
Json EngineWorker::build_for(const std::optional<std::string>& render_stem) {
  const FigureHold figure(*this);
  const bool first = !built;
  // Read before the build starts, so the floor lies ahead of anything this build adds to the
  // ledger. Only the first build stores it.
  const long long floor = previews::ledger_seq(out_dir);
  Json reply;
  try {
    services().serving_inputs(*this, [&] {
      Json c = Json::object();
      c["cmd"] = "build";
      if (render_stem) c["stem"] = *render_stem;
      reply = request(c, budgets().build_hard_s);
    });
  } catch (...) {
    // Called inside the handler, where the caught exception is still the current one.
    rethrow_build_failure();
  }
  record_build(reply);
  if (first) build_publish_floor = floor;
  figure.count_in(reply);
  return reply;
}


Json EngineWorker::override(const std::string& stem, const Json& patches, std::optional<int> preview_dpi,
                            bool inline_svg) {
  // The build leaves this stem to the render below: the two are one step.
  const FigureHold figure(*this);
  std::optional<Json> build;
  // build stays empty when the session was already built, so only a build made here has timings to
  // fold into the reply.
  if (!built) build = build_for(stem);
  Json c = render_args(patches, preview_dpi, inline_svg);
  c["cmd"] = "override";
  c["stem"] = stem;
  Json reply = request(c, REQUEST_TIMEOUT);
  // Reached only after success, since request throws otherwise; a failed render is not recorded.
  note_rendered(stem, patches);
  figure.count_in(reply);
  fold_build_timings(reply, build);
  return reply;
}

Json EngineWorker::export_(const std::string& stem, const Json& patches, const std::string& path,
                           const std::string& fmt, int dpi, const ExportOptions& opts) {
  // The export options take part in deciding about a build, unlike the plain test of built in the
  // PNG methods below.
  std::optional<Json> build = build_for_export(opts);
  Json c = export_args(patches, path, fmt, dpi, opts);
  c["cmd"] = "export";
  c["stem"] = stem;
  Json reply = request(c, EXPORT_TIMEOUT);
  fold_build_timings(reply, build);
  return reply;
}


fs::path EngineWorker::render_png(const std::string& stem, int width_px) {
  if (!built) ensure_built();
  Json c = Json::object();
  c["cmd"] = "render_png";
  c["stem"] = stem;
  c["width"] = width_px;
  return checked_png(request(c, REQUEST_TIMEOUT));
}

fs::path EngineWorker::preview_png(const std::string& stem, const Json& patches, int width_px, const std::string& tag) {
  if (!built) ensure_built();
  Json c = Json::object();
  c["cmd"] = "preview_png";
  c["stem"] = stem;
  c["patches"] = patches;
  c["width"] = width_px;
  c["tag"] = tag;
  return checked_png(request(c, REQUEST_TIMEOUT));
}

// Sends the same command as preview_png, but asks for the manifest instead of passing a tag, and
// returns the whole reply rather than a checked path.
Json EngineWorker::preview_png_snapshot(const std::string& stem, const Json& patches, int width_px) {
  if (!built) ensure_built();
  Json c = Json::object();
  c["cmd"] = "preview_png";
  c["stem"] = stem;
  c["patches"] = patches;
  c["width"] = width_px;
  c["with_manifest"] = true;
  return request(c, REQUEST_TIMEOUT);
}


// The caller must hold lock_, because a request may be reading the stdout descriptor closed here.
// It may run twice, as when the destructor follows shutdown.
void EngineWorker::close_handles() {
  std::lock_guard<std::mutex> lk(proc_mu_);
  if (proc_) {
    proc_->close_stdin();
    // Releasing passes ownership of the descriptor to this method, which then closes it exactly
    // once.
    int out = proc_->release_stdout();
    if (out >= 0) ::close(out);
  }
  if (log_fd_ >= 0) {
    ::close(log_fd_);
    log_fd_ = -1;
  }
}

void EngineWorker::terminate_and_reap(bool graceful) {
  // The shutdown command goes through request and so waits its turn for lock_. Its failure is
  // ignored because the steps below end the process anyway.
  if (graceful && alive()) {
    try {
      Json c = Json::object();
      c["cmd"] = "shutdown";
      request(c, SHUTDOWN_TIMEOUT);
    } catch (...) {
    }
  }
  // Requests still queued on lock_ now find alive() false and fail instead of writing to a process
  // that is going away.
  dead_ = true;
  {
    // The kill needs proc_mu_ only. Waiting for lock_ first could last as long as a running build;
    // killing the process ends that build's read and so frees lock_ for the close below.
    std::lock_guard<std::mutex> lk(proc_mu_);
    if (proc_ && !proc_->exited()) {
      std::optional<int> st;
      if (graceful) st = proc_->wait_for(std::chrono::milliseconds(static_cast<long long>(SHUTDOWN_TIMEOUT * 1000)));
      else st = proc_->poll();
      if (!st) {
        killed_by_engine_ = true;
        proc_->signal_tree(SIGKILL);
        st = proc_->wait_for(std::chrono::milliseconds(static_cast<long long>(REAP_TIMEOUT * 1000)));
        if (!st)
          log::warning(LOGGER, "worker 进程 kill 后 %ss 内仍未退出（pid=%s）: %s",
                       std::to_string(static_cast<long long>(REAP_TIMEOUT)), std::to_string(proc_->pid()), script_name);
      }
    }
  }
  // A request still in flight learns no more from this worker.
  stopped_execution(*this);
  // The handles close only once no request reads them any more.
  std::lock_guard<std::mutex> lk(lock_);
  close_handles();
}

// The true returned here and by force_kill means the call has finished. A process that outlasts
// the reap wait shows up only as a warning in the log.
bool EngineWorker::shutdown() {
  terminate_and_reap(true);
  return true;
}
bool EngineWorker::force_kill() {
  terminate_and_reap(false);
  return true;
}

}  // namespace quorvel::pool
