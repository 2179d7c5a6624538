#include "quorvel/workers/pool/supervised_session.h"
#include "quorvel/workers/session/failures.h"
#include "quorvel/workers/wire/worker_error.h"
#include "quorvel/workers/session/worker_services.h"
#include "quorvel/workers/wire/sessionlog.h"

#include "core/process.h"
#include "core/strutil.h"
#include "core/log.h"
#include "quorvel/workers/session/executionwatch.h"
#include "quorvel/capture/previews.h"
#include "quorvel/workers/pool/pool.h"
#include "quorvel/base/logsafe.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <thread>

namespace quorvel::pool {

namespace {

constexpr const char* SUPERVISED_LOGGER = "quorvel.pool";
using Clock = std::chrono::steady_clock;
using zudiruz_client::CallOptions;
using zudiruz_client::ZudiruzError;

// The count of workers the supervisor has started in the session, from the
// envelope of its answer.
std::optional<long long> answer_generation(const Json& answer) {
  auto it = answer.find("generation");
  if (it == answer.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<long long>();
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }


std::mutex g_checks_mu;
SupervisedLaunchChecks g_checks;

SupervisedLaunchChecks launch_checks() {
  std::lock_guard<std::mutex> g(g_checks_mu);
  return g_checks;
}

// The supervisor's exit object as an exit report; nothing when it is not one.
std::optional<ExitReport> exit_of(const Json& x) {
  if (!x.is_object()) return std::nullopt;
  ExitReport r;
  if (x.contains("code") && x["code"].is_number_integer()) r.code = x["code"].get<long long>();
  if (x.contains("signal") && x["signal"].is_number_integer()) r.signal = x["signal"].get<long long>();
  r.lingered = x.value("lingered", Json(false)) == Json(true);
  return r;
}

// Turns log growth into build progress while a supervised build runs. The
// supervisor's own watchdog decides about silence; this only reports.
class ProgressRelay {
 public:
  ProgressRelay(const fs::path& log, ProgressListeners& listeners) {
    thread_ = std::thread([this, log, &listeners] {
      pthread_setname_np(pthread_self(), "zr-zudiruz-prog");
      long long last = log_size(log);
      std::unique_lock<std::mutex> g(mu_);
      auto poll = std::chrono::duration<double>(budgets().progress_poll_s);
      while (!cv_.wait_for(g, poll, [this] { return stop_; })) {
        long long size = log_size(log);
        if (size != last) {
          last = size;
          listeners.note_growth();
        }
      }
    });
  }
  ~ProgressRelay() {
    {
      std::lock_guard<std::mutex> g(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

Json run_payload(const execsetup::RunSelection& run) {
  Json r = Json::object();
  r["config_id"] = run.config_id();
  r["argv"] = run.argv();
  r["sensitive"] = run.sensitive();
  if (run.sensitive()) r["input_key"] = run.input_key();
  return r;
}

}  // namespace

const std::vector<std::string> ZUDIRUZ_FATAL_CODES = {
    "session_dead",   "spawn_failed",         "handshake_timeout", "protocol_mismatch", "worker_timeout",
    "worker_build_timeout", "zudiruz_dead", "zudiruz_unavailable", "preview_poisoned"};

void set_supervised_launch_checks(SupervisedLaunchChecks checks) {
  std::lock_guard<std::mutex> g(g_checks_mu);
  g_checks = std::move(checks);
}

SupervisedLaunchChecks installed_launch_checks() {
  std::lock_guard<std::mutex> g(g_checks_mu);
  return g_checks;
}

bool zudiruz_close_confirmed(const Json& answer) {
  if (!answer.is_object()) return false;
  return answer.value("closed", Json(nullptr)) == Json(true) || answer.value("known", Json(nullptr)) == Json(false);
}

ZudiruzWorker::ZudiruzWorker(WorkerOptions o, std::shared_ptr<zudiruz_client::ZudiruzClient> client,
                             std::map<std::string, std::string> extra_env)
    : WorkerSession(o), client_(std::move(client)), extra_env_(std::move(extra_env)) {
  // 1. The same folders and records as the direct session.
  prepare_folders(o);
  last_touch_ = core::now_seconds();
  // 2. The client.
  if (!client_) client_ = zudiruz_client::client();
  if (!client_) throw ZudiruzUnavailable("zudiruz 不可用");
  // 3, 5. Interpreter, environment delta, description, command line: the
  // very command line the direct session would start.
  launch_ = prepare_launch(o);
  // 4. What the supervisor cannot start.
  SupervisedLaunchChecks checks = launch_checks();
  if (checks.needs_conda_activation && checks.needs_conda_activation(python, python_source))
    throw ZudiruzUnavailable("该解释器需要 Conda 激活启动，zudiruz 不接");
  if (!env_overlay.is_null() || (checks.has_root_overlay && checks.has_root_overlay(figures_dir, python)))
    throw ZudiruzUnavailable("该解释器需要叠加 ROOT 环境启动，zudiruz 不接");
  // 6.
  open();
}

ZudiruzWorker::~ZudiruzWorker() {
  // A session that nobody closed is closed now, so its worker does not
  // outlive its last holder.
  if (!dead_) {
    try {
      force_kill();
    } catch (...) {
    }
  }
}

Json ZudiruzWorker::spawn_spec() const {
  Json env = Json::object();
  std::map<std::string, std::string> merged;
  if (launch_.delta) merged = *launch_.delta;
  for (const auto& [k, v] : extra_env_) merged[k] = v;
  for (const auto& [k, v] : merged) env[k] = v;
  Json spec = Json::object();
  spec["argv"] = launch_.argv;
  spec["env"] = env;
  spec["log_path"] = log_path.string();
  spec["handshake_timeout_ms"] = static_cast<long long>(HANDSHAKE_TIMEOUT * 1000);
  spec["label"] = script_name + "::" + entry;
  return spec;
}

std::string ZudiruzWorker::session_id() const {
  std::lock_guard<std::mutex> g(mu_);
  return session_id_;
}

std::optional<long long> ZudiruzWorker::child_pid() const {
  std::lock_guard<std::mutex> g(mu_);
  return child_pid_;
}

std::string ZudiruzWorker::log_tail(int n) const {
  long long offset;
  {
    std::lock_guard<std::mutex> g(mu_);
    offset = log_offset_;
  }
  return log_tail_from(log_path, offset, n);
}

void ZudiruzWorker::touch() {
  double now = core::now_seconds();
  if (now - last_touch_ < TOUCH_INTERVAL) return;
  last_touch_ = now;
  std::error_code ec;
  fs::last_write_time(base, fs::file_time_type::clock::now(), ec);
}

void ZudiruzWorker::open() {
  log::info(SUPERVISED_LOGGER, "zudiruz 会话打开: %s（entry=%s，解释器来源=%s）", script_name, entry, logsafe::known(python_source, PYTHON_SOURCES));
  {
    std::lock_guard<std::mutex> g(mu_);
    log_offset_ = start_log_generation(log_path);
  }
  Json answer;
  try {
    timed("handshake_ms", [&] {
      CallOptions c;
      c.payload = spawn_spec();
      c.timeout_s = HANDSHAKE_TIMEOUT;
      answer = client_->call("open_session", c);
    });
  } catch (const ZudiruzError& e) {
    dead_ = true;
    // The supervisor made a session whose worker failed: close it by force.
    if (!e.session_id.empty()) {
      try {
        CallOptions c;
        c.session_id = e.session_id;
        c.payload = Json::object();
        c.payload["force"] = true;
        c.timeout_s = 5;
        client_->call("close_session", c);
      } catch (const std::exception&) {
        log::debug(SUPERVISED_LOGGER, "open 失败后清理会话 %s 也没成功", e.session_id);
      }
    }
    throw to_worker_error(e, false);
  }
  {
    std::lock_guard<std::mutex> g(mu_);
    session_id_ = core::json_str(answer, "session_id");
    opened_in_start_ = client_->starts();
    child_pid_.reset();
    const Json& pid = answer["pid"];
    if (pid.is_number_integer() && pid.get<long long>() > 0) child_pid_ = pid.get<long long>();
    opened_generation_ = answer_generation(answer);
    built = false;
    last_build_descriptors = Json::array();
    last_build_pdf_pages = Json::array();
  }
  dead_ = false;
}

WorkerError ZudiruzWorker::to_worker_error(const ZudiruzError& e, bool build) {
  const Services& svc = services();
  // 1, 2.
  std::string code = e.code();
  if (build && code == "worker_timeout") code = "worker_build_timeout";
  bool fatal = core::contains(ZUDIRUZ_FATAL_CODES, code);
  if (fatal) dead_ = true;
  if (code == "preview_poisoned") previews::poison_preview_dir(out_dir);
  // 3.
  std::string traceback = e.traceback_text;
  if (traceback.empty() && fatal) traceback = log_tail(FATAL_TAIL_LINES);
  // 4.
  std::string message = e.message();
  Json extra = e.extra;
  if (code == "session_dead") {
    // A session the pool took out of service (closed at exit, for its
    // project or as idle) ends by the engine's doing: its end says nothing
    // of the interpreter, whose recorded verdict stays.
    if (!retired && !evicted && !closing && !force_closing_.load()) svc.forget_python_verdict(python);
    if (extra.contains("exit") && extra["exit"].is_object()) {
      // The engine itself closed the session under the request: its end is
      // no fault of the script or the machine.
      if (force_closing_.load()) extra["exit"]["by_engine"] = true;
      auto report = exit_of(extra["exit"]);
      if (report && force_closing_.load()) report->by_engine = true;
      message = session_dead_message(report, traceback, log_path.string());
    }
  }
  // 5. The one classification chain of worker failures.
  WorkerError w = worker_error(message, code, traceback, extra, figures_dir, python);
  w.script_name = script_name;
  w.python_source = python_source;
  // The supervisor's further facts stay with the error, request_sent among them.
  for (const auto& [k, v] : extra.items())
    if (!w.extra.contains(k)) w.extra[k] = v;
  // 6.
  refine_worker_error(w, e.extra.value("known", Json(nullptr)), log_tail(30), figures_dir);
  return w;
}

Json ZudiruzWorker::call(const std::string& op, double timeout_s, const std::optional<std::string>& stem, Json payload,
                         std::optional<double> idle_timeout_s, bool build) {
  if (!payload.is_object()) payload = Json::object();
  // 1. The execution watch, under the engine's name of the command, for the
  // whole call (a reopened session's retry included). The supervisor's own
  // code of the last failure tells whether the request can have run.
  ExecutionWatch watch(*this, op == "render" ? "override" : op);
  if (watch.key()) payload["execution_watch"] = *watch.key();
  std::optional<std::string> failure;
  try {
    Json answer = call_watched(op, timeout_s, stem, std::move(payload), idle_timeout_s, build, watch, failure);
    watch.finish();
    return answer;
  } catch (const WorkerError& e) {
    watch.finish(failure ? *failure : e.code());
    throw;
  }
}

Json ZudiruzWorker::call_watched(const std::string& op, double timeout_s, const std::optional<std::string>& stem,
                                 Json payload, std::optional<double> idle_timeout_s, bool build, ExecutionWatch& watch,
                                 std::optional<std::string>& failure) {
  // A session the pool retired is neither asked nor reopened: its close
  // has been sent, and a reopened worker would run the script again under
  // what the retirement replaced.
  if (retired) throw retired_session_error(script_name);
  // 2.
  if (run) payload["run"] = run_payload(*run);
  if (artifact_source) payload["artifact_source"] = *artifact_source;
  // Only foreground work counts as use: background renders must not keep a
  // session from being the least recently used one.
  note_dispatch(*this);
  touch();
  auto t0 = Clock::now();
  // 3.
  for (int attempt = 0;; ++attempt) {
    auto attempt_start = Clock::now();
    std::string sid = session_id();
    Json answer;
    try {
      CallOptions c;
      c.session_id = sid;
      c.stem = stem;
      c.payload = payload;
      c.timeout_s = timeout_s;
      c.idle_timeout_s = idle_timeout_s;
      watch.sent();
      answer = client_->call(op, c);
    } catch (const ZudiruzError& e) {
      // 4. The worker's error object reaches us as the error's extra data.
      watch.acknowledge(e.extra);
      failure = e.code();
      // What was recorded of the interpreter is checked with what the
      // worker's first reply says of itself before its error is taken.
      if (auto judged = interpreter_said(Json{{"error", e.extra}})) throw *judged;
      if (e.code() != "unknown_session" || attempt > 0) throw to_worker_error(e, build);
      // The supervisor no longer knows the session (evicted, restarted or
      // closed). A reopened worker would run the script again.
      if (payload.value("require_built", Json(false)) == Json(true) ||
          payload.value("snapshot_only", Json(false)) == Json(true)) {
        dead_ = true;
        throw WorkerError("The existing Figure session expired; SVG capture cannot rerun it.", "",
                          "svg_source_unavailable", "", script_name);
      }
      if (artifact_source) {
        dead_ = true;
        Json x = Json::object();
        x["reason"] = "source_changed";
        x["retryable"] = true;
        throw WorkerError("The selected source session expired; reopen it.", "", "artifact_source_unavailable", "",
                          script_name, x);
      }
      if (force_closing_) throw to_worker_error(e, build);
      if (retired) throw retired_session_error(script_name);
      log::warning(SUPERVISED_LOGGER, "zudiruz 会话已失效，重开: %s", script_name);
      {
        // Two calls that both found the session gone reopen it once.
        std::lock_guard<std::mutex> g(open_mu_);
        if (session_id() == sid) open();
      }
      continue;
    }
    // 5.
    failure.reset();
    interpreter_said(answer);
    note_worker_generation(answer);
    watch.acknowledge(answer);
    if (answer.value("hash_mismatch", Json(false)) == Json(true))
      log::warning(SUPERVISED_LOGGER, "worker 报告 patch 哈希不一致: %s → %s（%s）", core::json_str(answer, "canonical_patch_hash"),
                   core::json_str(answer, "worker_patch_hash"), script_name);
    const Json& qw = answer.contains("queue_wait_ms") ? answer["queue_wait_ms"] : Json(nullptr);
    double queue_wait = (qw.is_number() && !qw.is_boolean())
                            ? qw.get<double>()
                            : std::chrono::duration<double, std::milli>(attempt_start - t0).count();
    merge_timings(answer, queue_wait, ms_since(t0));
    return answer;
  }
}

Json ZudiruzWorker::ensure_built() { return build_for(std::nullopt); }

Json ZudiruzWorker::build_for(const std::optional<std::string>& render_stem) {
  const FigureHold figure(*this);
  const bool first = !built;
  const long long floor = previews::ledger_seq(out_dir);
  Json reply;
  try {
    services().serving_inputs(*this, [&] {
      ProgressRelay relay(log_path, progress);
      reply = call("build", budgets().build_hard_s, render_stem, Json::object(), budgets().build_idle_s, true);
    });
  } catch (...) {
    rethrow_build_failure();
  }
  record_build(reply);
  if (first) build_publish_floor = floor;
  figure.count_in(reply);
  return reply;
}

Json ZudiruzWorker::override(const std::string& stem, const Json& patches, std::optional<int> preview_dpi,
                             bool inline_svg) {
  // The build leaves this stem to the render below: the two are one step.
  const FigureHold figure(*this);
  std::optional<Json> build;
  if (!built) build = build_for(stem);
  Json reply = call("render", REQUEST_TIMEOUT, stem, render_args(patches, preview_dpi, inline_svg));
  {
    std::lock_guard<std::mutex> g(mu_);
    note_rendered(stem, patches);
  }
  figure.count_in(reply);
  fold_build_timings(reply, build);
  return reply;
}

Json ZudiruzWorker::export_(const std::string& stem, const Json& patches, const std::string& path,
                            const std::string& fmt, int dpi, const ExportOptions& opts) {
  std::optional<Json> build = build_for_export(opts);
  Json reply = call("export", EXPORT_TIMEOUT, stem, export_args(patches, path, fmt, dpi, opts));
  fold_build_timings(reply, build);
  return reply;
}

fs::path ZudiruzWorker::render_png(const std::string& stem, int width_px) {
  if (!built) ensure_built();
  Json p = Json::object();
  p["width"] = width_px;
  return checked_png(call("render_png", REQUEST_TIMEOUT, stem, p));
}

fs::path ZudiruzWorker::preview_png(const std::string& stem, const Json& patches, int width_px,
                                    const std::string& tag) {
  if (!built) ensure_built();
  Json p = Json::object();
  p["patches"] = patches;
  p["width"] = width_px;
  p["tag"] = tag;
  return checked_png(call("preview_png", REQUEST_TIMEOUT, stem, p));
}

Json ZudiruzWorker::preview_png_snapshot(const std::string& stem, const Json& patches, int width_px) {
  if (!built) ensure_built();
  Json p = Json::object();
  p["patches"] = patches;
  p["width"] = width_px;
  p["with_manifest"] = true;
  return call("preview_png", REQUEST_TIMEOUT, stem, p);
}

void ZudiruzWorker::note_worker_generation(const Json& answer) {
  std::optional<long long> now = answer_generation(answer);
  std::lock_guard<std::mutex> g(mu_);
  if (!now || now == opened_generation_) return;
  // The supervisor replaced the worker it had started (that one ended
  // between two requests) and ran this request on the new one, whose
  // process id it does not send: the old id says nothing about the session
  // any more, and an end of the new worker is seen by the next call.
  child_pid_.reset();
  opened_generation_ = now;
}

bool ZudiruzWorker::alive() {
  if (dead_) return false;
  std::optional<long long> pid = child_pid();
  if (supervisor_gone() || (pid && core::pid_alive(*pid) == false)) {
    dead_ = true;
    return false;
  }
  return true;
}

bool ZudiruzWorker::supervisor_gone() const {
  int opened;
  {
    std::lock_guard<std::mutex> g(mu_);
    opened = opened_in_start_;
  }
  return client_->disabled() || (opened >= 0 && client_->starts() != opened);
}

std::optional<bool> ZudiruzWorker::close_session(bool force, double slack_s) {
  std::string sid = session_id();
  if (sid.empty()) return std::nullopt;
  // The supervisor that held the session has ended, and its sessions with
  // it: nothing is left to close, and asking again would wake a new one.
  if (supervisor_gone()) {
    log::info(SUPERVISED_LOGGER, "zudiruz 会话 %s 随其 zudiruz 进程一起结束，视为已关闭", sid);
    return true;
  }
  try {
    CallOptions c;
    c.session_id = sid;
    if (force) c.payload = Json{{"force", true}};
    c.timeout_s = SHUTDOWN_TIMEOUT;
    c.slack_s = slack_s;
    return zudiruz_close_confirmed(client_->call("close_session", c));
  } catch (const std::exception&) {
    return supervisor_gone();
  }
}

bool ZudiruzWorker::shutdown() {
  bool confirmed = close_session(false, 5).value_or(true);
  dead_ = true;
  stopped_execution(*this);
  return confirmed;
}

bool ZudiruzWorker::force_kill() {
  force_closing_ = true;
  auto closed = close_session(true, 2);
  if (closed) fenced = !*closed;
  dead_ = true;
  stopped_execution(*this);
  return closed.value_or(true);
}

void install_supervised_sessions() {
  set_zudiruz_path_probe([] { return zudiruz_client::find_zudiruz(); });
  set_supervised_factory([](const WorkerOptions& options, const std::map<std::string, std::string>& extra_env)
                             -> std::shared_ptr<WorkerSession> {
    return std::make_shared<ZudiruzWorker>(options, nullptr, extra_env);
  });
  // A shutdown of every session also closes the supervisor they ran in.
  PoolHooks h = pool_hooks();
  h.reset_supervisor_client = [] { zudiruz_client::reset_client(); };
  set_pool_hooks(h);
}

}  // namespace quorvel::pool
